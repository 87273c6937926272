// A client tool's session with one of the daemon's services: the directory is asked first (a
// missing service is reported at once), then the stubs connect, and the tool's work runs on a
// worker thread of its own while the event loop runs the reply callbacks. The work sends a request,
// waits for its reply (61 s on the clock seam), and the callbacks end each exchange.
#ifndef SWD_TOOL_SESSION_H
#define SWD_TOOL_SESSION_H

#include <cstdint>
#include <functional>

#include "slotwarden_node_capi.h"
#include "slotwarden_rack_capi.h"

enum { SWD_SCOPE_NONE = 0, SWD_SCOPE_NODE = 1, SWD_SCOPE_RACK = 2 };

struct swd_session_hooks {
    const char *prog_name;
    int scope;
    // "Connected to slotwarden via ... Scoped CAPI Service." once connected.
    bool announce;
    // On the new handle, before it connects: the tool's reply callbacks.
    void (*register_cbs)(void *handle);
    // On the worker thread once connected (once, also after a reconnection); the session ends
    // when it returns.
    void (*work)(void *handle);
};

// Runs the session and exits with its status: 0 unless an exchange failed, timed out or was cut
// short by a disconnect.
[[noreturn]] void swd_session_run(const swd_session_hooks &hooks);
const char *swd_scope_name(int scope);
// The environment lines of a tool's --help (where the services are found).
void swd_session_env_help();
// Flushes and exits at once, whatever thread calls it.
[[noreturn]] void swd_leave(int status);
int swd_exit_status();

// Opens an exchange; swd_reply_finish ends it (failed marks the run as failed).
void swd_reply_begin();
void swd_reply_finish(bool failed);
bool swd_reply_pending();
// Marks the run as failed without ending the exchange.
void swd_mark_failed();
// Until the running exchange ends; 61 s without a reply fail the run.
void swd_wait_for_reply();
// A progress reply of the running exchange: its 61 s start again.
void swd_reply_progress();
void swd_discard_input();

void prompt_dec(const char *label, int *value);
void prompt_hex(const char *label, int *value);
// 1 for yes, 0 for no; the end of the input ends the tool.
int prompt_yes_no(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// getopt over the command line with the tool's option letters: each option goes to take; a
// missing value, an unknown letter and a word left over print their reason, then usage_error ends
// the tool.
void swd_parse_options(int argc, char **argv, const char *opts, const std::function<void(int, const char *)> &take,
                       void (*usage_error)());

// Presence bits of a record.
template <typename R> bool has(const R &r, unsigned bit) { return (r.present[bit / 8] >> (bit % 8)) & 1u; }
template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }

// Reason text of a refused request, or "status = N".
const char *ack_reason(const vidl_swd_req_ack &ack, char *buf, size_t len);
// A request the stub would not send ends the exchange as failed; what names it in the message.
void swd_send_checked(int rc, const char *what);
// Opens an exchange and has the event loop send its request (send gives the stub's result), then
// waits for the reply. False when the request was not sent or its reply did not come.
bool swd_exchange(std::function<int()> send, const char *what);
// Whether a reply callback got nothing usable (text printed on stderr when so).
bool swd_reply_lost(int32_t status, const void *msg, const char *text = "ERROR: Failure receiving service end point\n");


// Backplane slots of the chassis: the card tables of the tools have one entry per slot.
constexpr int kSwdSlots = 32;
// Location text of a backplane slot ("0/%d" when the node-id libraries cannot form it).
void swd_slot_location(int slot, char *buf, size_t len);
// The backplane slot a location text names; -1, with the reason printed, when it names none.
int swd_location_slot(const char *text);
// The master's card list against its presence word: more cards present than listed gives the
// partial-list warning (what such a card may miss in consequence), more listed than present the
// error (false).
bool swd_check_partial_list(uint32_t presence, int listed, const char *consequence);
// The OIR entry's slot, or -1 with a warning for a slot outside the card tables.
int swd_listed_slot(const vidl_cardinfo &ci);
// A product id as the card tables keep it: at most 18 characters.
void swd_copy_pid(char (&dst)[19], const vidl_cardinfo &ci);

#endif
