// Shared fixtures of the state-machine tests: chart lines, open-failure injection, a machine.
#ifndef FSM_TEST_SUPPORT_H
#define FSM_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "fsm_recorder.h"
#include "slotwarden_fsm.h"

namespace fsm_test {

struct Line {
    unsigned tp;
    std::string text;  // as rendered, without the ring's time/thread prefix
};

// Marks both chart channels; lines() then returns what was written after the mark.
void mark();
std::vector<Line> lines(bool infra = false);

// The next opening of the channel of this name fails (once).
void fail_next_open(const char *channel);

// Fault injection in the channel and loop calls the library makes: the n-th call from now of fn
// ("vitc_handle_create", "vitc_put", "levm_attach_vitc_handle") fails. calls() counts the calls
// of fn since the last arm_failure/count_calls (also "vitc_handle_destroy" and detaches, named
// "levm_detach").
void arm_failure(const char *fn, int nth);
void count_calls();
int calls(const char *fn);

// A machine record with a user slot pointing at a per-card word, as the daemon lays it out.
struct Machine {
    slotwarden_fsm m{};
    int card = 0;
    explicit Machine(uint32_t state = 0, int32_t id = 7) {
        m.state = state;
        m.id = id;
        m.user = &card;
    }
    void **user() { return slotwarden_fsm_user(&m); }
};

// The transition function, or the synchronous entry point, of event e (data ignored for events
// without data). -100 for an event that does not exist.
int post_internal(uint32_t e, slotwarden_fsm *m, void *data = nullptr);
int post_sync(uint32_t e, slotwarden_fsm *m, void *data = nullptr);

// Model files, read independently of the generator.
struct Row {
    uint32_t id;
    std::string name, event, from, guard, to;
    std::vector<std::string> actions;
};
struct StateRow {
    uint32_t id;
    std::string name, entry;
    bool transient_hook, transient;
};
struct EventRow {
    uint32_t id;
    std::string name;
    bool data;
};
struct Model {
    std::vector<StateRow> states;   // index = id - 1
    std::vector<EventRow> events;   // index = id - 1
    std::vector<Row> rows;          // file order: per event and state, in evaluation order
    uint32_t state_id(const std::string &n) const;
    uint32_t event_id(const std::string &n) const;
};
const Model &model();

} // namespace fsm_test

#endif
