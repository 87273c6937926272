// Recording definitions of the daemon's state-machine callbacks, for tests. Every call is
// appended to one log as a line of text ("name arg arg ..."); guards answer what the test set
// (0 by default); a test can attach behaviour to any callback (a nested post, a check).
#ifndef FSM_RECORDER_H
#define FSM_RECORDER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "slotwarden_fsm.h"

namespace fsm_rec {

void reset();                                  // log, guard answers, behaviours, counters
void set_guard(const std::string &name, int answer);
void on(const std::string &name, std::function<void(void **user)> fn);
void set_recording(bool on);                   // off: callbacks do nothing but the record write
std::vector<std::string> log();
std::vector<std::string> log_of(void **user);  // only the calls for one machine
int free_count(void *data);
uint64_t state_changes();                      // counted also while not recording                    // swd_fsm_free_event_data / taking actions per block

slotwarden_fsm *machine_of(void **user);

// Called by the generated definitions.
int guard(const char *name, void **user);
void call(const char *name, void **user, void *data);
void data_call(const char *name, void **user, void *data);
void log_event(void **user, uint32_t tid, uint32_t from, uint32_t to, uint32_t ev);
void log_async_event(void **user, void *data, uint32_t tid, uint32_t from, uint32_t to, uint32_t ev);
void log_transition(void **user, uint32_t tid, uint32_t from, uint32_t to);
void state_change(void **user, uint32_t tid, uint32_t to, bool transient);
void unhandled_request(void **user, uint32_t ev, uint32_t state, int rc);

} // namespace fsm_rec

#endif
