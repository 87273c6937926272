// Reset and power requests of remote cards: carried out through the I/O FPGA, answered to the
// waiting rack-scope client, announced by reboot record and state-change notice. Also the
// deferral of a request that arrives while the card goes down, the refusal during a kernel dump,
// the answer to a request the current state does not take, and the warm-reset overlap window.
//
// Lock order: a card's reset_capi_lock, then rack_capi_client_info_lock; never the other way.
#include <cstdio>
#include <cstring>

#include "iofpga_lib.h"
#include "slotwarden_fsm.h"
#include "slotwarden_fsm_callbacks.h"
#include "slotwarden_rack_capi_server.h"
#include "swd_core.h"
#include "swd_fsm_actions.h"
#include "swd_msgs.h"
#include "swd_seams.h"
#include "swd_trace.h"
#include "vtrace.h"
#include "ysm.h"

// Carries a card request from a state-machine action to an I/O FPGA call and then to one reply.
// Each request action hands a constant description to a common runner, which performs the
// operation, sends the reboot record, answers the client and publishes the notice. All of them
// share the card's pending_reset, which names the waiting client, and answering with the clear
// flag empties it, so whatever needs the requester or boot mode must run before that. A deferred
// request is answered early but stays pending, and the later run then sends no second reply. The
// overlap guard at the end relies on the flag and start time that the warm-reset action stores.
#define TP (SWD_TP_BASE_FSM_RESET + __COUNTER__)

using namespace swd_act;

namespace {

enum : uint32_t { MODE_COLD = 1, MODE_WARM = 2, MODE_POWER_OFF = 4, MODE_POWER_ON = 5 };
// Seconds after a warm reset starts during which the overlap guard answers 0.
constexpr int64_t kOverlapWindowS = 120;
// Buffer size with the terminator, so a client's program name is cut after 63 characters.
constexpr size_t kRequesterLen = 64;

// The window is measured on the clock seam like every other wait of the daemon, so that it
// scales with the simulation clock; a monotonic clock also keeps a wall-clock step from closing
// or stretching it.
int64_t wall_clock_now() { return int64_t(swd_now_ms() / 1000); }

// A deferred request was answered with success before its operation ran; when that operation
// fails the operator still has to hear of it. Outside the SLOTWARDEN catalogue's numbers.
constexpr char kDeferredFmt[] = "%s operation on %s failed after its request had been acknowledged: %s";
// The format takes three strings in this order: operation, card location, error text. The call in
// run_request passes them as three arguments, so the format and that call must change together.
const ysm_msg_rec_t kDeferredFailedRec = {0,
                                          uint64_t(reinterpret_cast<uintptr_t>(kDeferredFmt)),
                                          0,
                                          uint64_t(reinterpret_cast<uintptr_t>("SLOTWARDEN")),
                                          uint64_t(reinterpret_cast<uintptr_t>("DRIVER")),
                                          uint64_t(reinterpret_cast<uintptr_t>("RESET_REQ_FAILED")),
                                          uint64_t(3) << 16,
                                          0,
                                          SWD_MSG_ID_BASE + 100};

// Holds one card's reset_capi_lock for a scope, so that early returns release it too. The trace
// handle and tag let a mutex error appear in the caller's own trace.
class ResetLock {
public:
    ResetLock(swd_card_info_t *card, vtrace_hdl_t h, const char *tag) : card_(card), h_(h), tag_(tag) {
        int rc = pthread_mutex_lock(&card_->reset_capi_lock);
        if (rc)
            vtrace_line(h_, TP, "%s: %s - Failed to lock mutext on reset_capi_lock: %s\n", tag_, loc(card_),
                        strerror(rc));
    }
    ~ResetLock() {
        int rc = pthread_mutex_unlock(&card_->reset_capi_lock);
        if (rc)
            vtrace_line(h_, TP, "%s: %s - Failed to unlock mutext on reset_capi_lock: %s\n", tag_, loc(card_),
                        strerror(rc));
    }
    // A copy would unlock the same mutex a second time when it is destroyed.
    ResetLock(const ResetLock &) = delete;
    ResetLock &operator=(const ResetLock &) = delete;

private:
    swd_card_info_t *card_;
    vtrace_hdl_t h_;
    const char *tag_;
};

// Scope lock for the rack client table. Where a card's lock is needed as well, declare the
// ResetLock first; destruction then releases the two in reverse order.
class RackClientsLock {
public:
    RackClientsLock() {
        int rc = pthread_mutex_lock(&swd_cb.rack_capi_client_info_lock);
        if (rc)
            vtrace_line(slotwarden_vtrace_rack_capi, TP, "Failed to lock mutext on rack_capi_client_info_lock: %s\n",
                        strerror(rc));
    }
    ~RackClientsLock() {
        int rc = pthread_mutex_unlock(&swd_cb.rack_capi_client_info_lock);
        if (rc)
            vtrace_line(slotwarden_vtrace_rack_capi, TP,
                        "Failed to unlock mutext on rack_capi_client_info_lock: %s\n", strerror(rc));
    }
    RackClientsLock(const RackClientsLock &) = delete;
    RackClientsLock &operator=(const RackClientsLock &) = delete;
};

// "/usr/bin/tool" gives "tool", and a path without a slash comes back whole. A path ending in a
// slash gives an empty string, which the caller has to check for. The result points into the
// argument and lives no longer than it.
const char *base_name(const char *path) {
    if (!path) return nullptr;
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The program name of the pending client, looked up while the client table cannot change under
// it; "slotwarden" when none waits (or it has gone). Also the pending BIOS boot mode.
void pending_requester(swd_card_info_t *card, char (&name)[kRequesterLen], int32_t *boot_mode) {
    // The default is written first, so each early return below leaves a usable name.
    snprintf(name, sizeof name, "%s", "slotwarden");
    ResetLock g(card, slotwarden_vtrace_sm_err, "[SM ERR]");
    // Copied before the client checks, because the boot mode is still wanted when the client has
    // gone.
    if (boot_mode) *boot_mode = card->pending_reset.boot_mode;
    void *client = card->pending_reset.client_hdl;
    // The gone marker only records that a client existed; it is not a handle and must not reach
    // the lookup or the argv0 call.
    if (!client || client == SWD_RACK_CLIENT_GONE) return;
    RackClientsLock r;
    if (swd_rack_find_client_index(client) >= SWD_RACK_CLIENTS_MAX) return;
    // The name is copied out while both locks are held, so the caller never keeps a pointer into
    // client data.
    const char *argv0 = base_name(slotwarden_rack_client_get_client_argv0(static_cast<slotwarden_rack_client_handle *>(client)));
    if (argv0 && *argv0) snprintf(name, sizeof name, "%s", argv0);
}

// True for a request that was deferred and acknowledged. A client that has since disconnected
// still counts, since its handle was replaced by the gone marker and not by null. Must be asked
// before the reply clears the pending request.
bool answered_before(swd_card_info_t *card) {
    ResetLock g(card, slotwarden_vtrace_sm_err, "[SM ERR]");
    return card->pending_reset.client_hdl && card->pending_reset.answered;
}

// Selects how the reboot record's reason is made: RESET builds it from the boot mode or the
// operation, POWER_OFF passes the given text on unchanged.
enum class Record { NONE, RESET, POWER_OFF };

// Everything that differs between the request actions, so that run_request can keep one order of
// steps for all of them.
struct Request {
    const char *operation;  // for the deferred-failure message
    int (*op)(uint32_t slot, char *text, uint32_t size);
    // Trace formats: start and done take the card location, failed takes the location and then the
    // error text. A wrong number of conversions here would break the trace call.
    const char *start, *done, *failed;
    Record record;
    // For RESET an operation that gets " by user request" appended, for POWER_OFF the complete
    // reason; unused with NONE.
    const char *record_arg;
    const char *notice;  // NULL: none
};

// Runs the FPGA operation without holding a card lock; the helpers before and after it each take
// the lock for themselves. On success the order is hook, record, reply, notice. On failure there
// is no record or notice, and the error text goes to the client, or to the operator when the
// client already had its answer.
void run_request(swd_card_sm_data_t *sm, const Request &r, void (*on_success)(swd_card_info_t *) = nullptr) {
    swd_card_info_t *card = sm->card;
    vtrace_line(slotwarden_vtrace_sm_event, TP, r.start, loc(card));
    // Read now because the reply below wipes the answered flag along with the rest of the request.
    const bool deferred = answered_before(card);
    char text[kTextSize] = {};
    int failed = 0;
    if (r.op(card->slot, text, sizeof text) != 0) {
        // Guarantees a terminated string for the trace, the operator message and the reply,
        // whatever the operation wrote.
        text[sizeof text - 1] = '\0';
        vtrace_line(slotwarden_vtrace_sm_err, TP, r.failed, loc(card), text);
        failed = 1;
        if (deferred) ysm_errmsg(&kDeferredFailedRec, 3, r.operation, loc(card), text);
    } else {
        vtrace_line(slotwarden_vtrace_sm_event, TP, r.done, loc(card));
        if (on_success) on_success(card);
        // The records must precede the reply: they look up requester and boot mode in the pending
        // request. After clearing, the requester would read "slotwarden" and the boot mode 0.
        if (r.record == Record::RESET) swd_fsm_send_reset_record(card, r.record_arg);
        if (r.record == Record::POWER_OFF) swd_fsm_send_power_off_record(card, r.record_arg);
    }
    // For a deferred request this sends nothing and just clears the pending entry, which frees the
    // card for its next request.
    swd_fsm_reply_reset_capi_req(card, failed, text, 1);
    if (!failed && r.notice) swd_fsm_notify_state_change(card, CE_POWERED_OFF, RS_HW_OTHER, r.notice);
}

const Request kCold = {"COLD_RESET", iofpga_remote_cold_reset, "[SM EVENT]: %s - Card COLD_RESET started\n",
                       "[SM EVENT]: %s - Card COLD_RESET done\n", "[SM ERR]: %s - COLD_RESET operation failed: %s\n",
                       Record::RESET, "COLD_RESET", "cold reset requested by user"};
const Request kWarm = {"WARM_RESET", iofpga_remote_warm_reset, "[SM EVENT]: %s - Card WARM_RESET started\n",
                       "[SM EVENT]: %s - Card WARM_RESET done\n", "[SM ERR]: %s - WARM_RESET operation failed: %s\n",
                       Record::RESET, "WARM_RESET", "warm reset requested by user"};
const Request kPowerOff = {"POWER_OFF", iofpga_remote_power_off, "[SM EVENT]: %s - Card POWER_OFF started\n",
                           "[SM EVENT]: %s - Card POWER_OFF done\n", "[SM ERR]: %s - POWER_OFF operation failed: %s\n",
                           Record::RESET, "POWER_OFF", "power off requested by user"};
// Powering on writes no reboot record and publishes no state-change notice.
const Request kPowerOn = {"POWER_ON", iofpga_remote_power_on, "[SM EVENT]: %s - Card POWER_ON started\n",
                          "[SM EVENT]: %s - Card POWER_ON done\n", "[SM ERR]: %s - POWER_ON operation failed: %s\n",
                          Record::NONE, nullptr, nullptr};
// Shares the operation name with the plain power-on but calls the power-on-reset entry of the FPGA
// library.
const Request kPowerOnReset = {"POWER_ON", iofpga_remote_power_on_reset, "[SM EVENT]: %s - Card POWER_ON started\n",
                               "[SM EVENT]: %s - Card POWER_ON reset done\n",
                               "[SM ERR]: %s - POWER_ON reset operation failed: %s\n", Record::NONE, nullptr, nullptr};
const Request kParityOff = {"POWER_OFF", iofpga_remote_power_off,
                            "[SM EVENT]: %s - Card POWER_OFF started due to slot parity error\n",
                            "[SM EVENT]: %s - Card POWER_OFF done on slot parity error \n",
                            "[SM ERR]: %s - POWER_OFF operation failed: %s\n", Record::RESET, "POWER_OFF",
                            "power off due to slot parity error"};
// The FPGA operation is a warm reset, so success here means that the zapdisk has started, not that
// it has finished. The end is logged by the power-off action that follows the cleanup.
const Request kZapdisk = {"ZAPDISK", iofpga_remote_warm_reset, "[SM EVENT]: %s - Trigger Card ZAPDISK.\n",
                          "[SM EVENT]: %s - Card ZAPDISK started\n", "[SM ERR]: %s - ZAPDISK operation failed: %s\n",
                          Record::RESET, "ZAPDISK", "zapdisk warm reset requested by user"};
// With no reimage boot mode pending, the record's reason reads "Power off after cleanup by user
// request".
const Request kZapdiskOff = {"POWER_OFF", iofpga_remote_power_off, "[SM EVENT]: %s - Card POWER_OFF started\n",
                             "[SM EVENT]: %s - After cleanup power off done\n",
                             "[SM ERR]: %s - After cleanup power off operation failed: %s\n", Record::RESET,
                             "Power off after cleanup", "factory reset requested by user"};
// The one request with a POWER_OFF record: its reason goes out word for word, with no boot-mode
// text and no "by user request".
const Request kSjtagOff = {"POWER_OFF", iofpga_remote_power_off, "[SM EVENT]: %s - Card SJTAG_POWER_OFF started\n",
                           "[SM EVENT]: %s - Card SJTAG_POWER_OFF done\n",
                           "[SM ERR]: %s - POWER_OFF operation failed: %s\n", Record::POWER_OFF,
                           "FPGA_SJTAG_FAULT: Powering off board", "power off due to Secure JTAG fault"};

// Common part of the delayed handlers: traces, then acknowledges the request and leaves it
// pending. The format must take exactly one string, the card location.
void delayed(void **user, const char *trace_fmt) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    vtrace_line(slotwarden_vtrace_sm_event, TP, trace_fmt, loc(sm->card));
    swd_fsm_defer_reset_capi_req(sm->card);
}

} // namespace

extern "C" {

// Replaceable clock, in seconds. The start of the overlap window and its later check both read it,
// so a replacement has to serve both or the difference means nothing.
swd_fsm_wall_clock_fn swd_fsm_wall_clock = wall_clock_now;

// Sends the pending client its result, at most once per request, and with clear set empties the
// request. Takes reset_capi_lock itself, so callers must not hold it. Returns -1 only for a null
// card; a missing or departed client is traced and still gives 0.
int swd_fsm_reply_reset_capi_req(swd_card_info_t *card, int result, const char *text, int clear) {
    if (!card) return -1;
    ResetLock g(card, slotwarden_vtrace_sm_err, "[SM ERR]");
    swd_pending_reset_req_t &p = card->pending_reset;
    // A deferred request already had its reply, so only the clearing below is left to do.
    if (!p.answered) {
        vidl_card_reset_done rec;
        // Fields count for the receiver through their present bits, so the record starts with none
        // set and each field filled in below sets its own.
        memset(&rec, 0, sizeof rec);
        char err[kTextSize] = {};
        rec.ack.status = result;
        vidl_bit_set(rec.ack.present, VIDL_SWD_REQ_ACK_STATUS_BIT);
        // Error text accompanies a failure only. The record merely points at the local buffer,
        // which therefore has to stay in scope until the send has returned.
        if (result && text) {
            snprintf(err, sizeof err, "%s", text);
            rec.ack.error_text = err;
            vidl_bit_set(rec.ack.present, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
        }
        vidl_bit_set(rec.present, VIDL_CARD_RESET_DONE_ACK_BIT);
        rec.reset_mode = p.reset_mode;
        vidl_bit_set(rec.present, VIDL_CARD_RESET_DONE_RESET_MODE_BIT);
        rec.slot = card->slot;
        vidl_bit_set(rec.present, VIDL_CARD_RESET_DONE_SLOT_BIT);
        rec.boot_mode = uint32_t(p.boot_mode);
        vidl_bit_set(rec.present, VIDL_CARD_RESET_DONE_BOOT_MODE_BIT);
        if (p.client_hdl) {
            // Held over both the lookup and the send, so that the handle found in the table is
            // still listed when it is used. Taken after the card's lock, as the lock order
            // demands.
            RackClientsLock r;
            if (p.client_hdl == SWD_RACK_CLIENT_GONE || swd_rack_find_client_index(p.client_hdl) >= SWD_RACK_CLIENTS_MAX)
                vtrace_line(slotwarden_vtrace_sm_err, TP,
                            "[SM ERR]: %s - RESET CAPI client handler %p no longer connected. Skipping sending of "
                            "RESET CAPI reply message\n",
                            loc(card), p.client_hdl);
            else
                (void)slotwarden_rack_card_reset_done(static_cast<slotwarden_rack_client_handle *>(p.client_hdl), &rec,
                                                      1, 0, p.req_id);
        } else {
            vtrace_line(slotwarden_vtrace_sm_err, TP,
                        "[SM ERR]: %s - Missing CAPI client handler for sending RESET CAPI reply message\n", loc(card));
        }
    }
    // Runs whether or not a message went out; otherwise a request whose client has gone would stay
    // pending on the card.
    if (clear) memset(&p, 0, sizeof p);
    return 0;
}

// Reports success and drops the request without running any operation.
void swd_fsm_ack_reset_capi_req(void **user) {
    if (swd_card_info_t *card = card_of(user)) swd_fsm_reply_reset_capi_req(card, 0, nullptr, 1);
}

// Returns 1 if this card's pending request belonged to the client, otherwise 0. It takes the
// card's reset_capi_lock, so by the lock order the caller must not hold the rack client lock.
int swd_fsm_reset_req_client_gone(swd_card_info_t *card, void *client) {
    if (!card || !client || client == SWD_RACK_CLIENT_GONE) return 0;
    ResetLock g(card, slotwarden_vtrace_sm_err, "[SM ERR]");
    if (card->pending_reset.client_hdl != client) return 0;
    // Kept, not cleared: the machine still carries the request out when the card leaves its
    // going-down state, and the card takes no other request until then.
    card->pending_reset.client_hdl = SWD_RACK_CLIENT_GONE;
    vtrace_line(slotwarden_vtrace_sm_dbg, TP,
                "[SM DBG]: %s - RESET CAPI client %p disconnected; its mode %u request stays pending\n", loc(card), client,
                card->pending_reset.reset_mode);
    return 1;
}

// Acknowledges with success but keeps the request, then marks it answered. The mark has to come
// second: set first, it would suppress this very reply. Later it stops run_request from replying
// twice and makes a failure go to the operator.
void swd_fsm_defer_reset_capi_req(swd_card_info_t *card) {
    if (!card) return;
    swd_fsm_reply_reset_capi_req(card, 0, nullptr, 0);
    ResetLock g(card, slotwarden_vtrace_sm_dbg, "[SM DBG]");
    card->pending_reset.answered = 1;
}

// Builds the reason and reports the reset under the requester's name. Call it while the request is
// still pending, since both the name and the boot mode come from there.
void swd_fsm_send_reset_record(swd_card_info_t *card, const char *operation) {
    if (!card) return;
    char requester[kRequesterLen];
    int32_t boot_mode = 0;
    pending_requester(card, requester, &boot_mode);
    // Requests from the shelf manager produce no record; the power-off variant below applies the
    // same rule.
    if (strcmp(requester, "shelf_mgr") == 0) return;
    char reason[kTextSize];
    // A reimage boot mode takes precedence over the operation name. Mode 2 gives "Reset for
    // reimage via External PXE Boot", whatever the operation; mode 0 with COLD_RESET gives
    // "COLD_RESET by user request".
    switch (boot_mode) {
    case 1: snprintf(reason, sizeof reason, "Reset for reimage via %s", "Internal PXE Boot"); break;
    case 2: snprintf(reason, sizeof reason, "Reset for reimage via %s", "External PXE Boot"); break;
    case 4: snprintf(reason, sizeof reason, "Reset for reimage via %s", "USB Boot"); break;
    default: snprintf(reason, sizeof reason, "%s by user request", operation ? operation : ""); break;
    }
    swd_fsm_notify_reset_record(card, local_card_info.location_name, requester, reason);
}

void swd_fsm_send_power_off_record(swd_card_info_t *card, const char *reason) {
    if (!card) return;
    char requester[kRequesterLen];
    pending_requester(card, requester, nullptr);
    if (strcmp(requester, "shelf_mgr") == 0) return;
    swd_fsm_notify_reset_record(card, local_card_info.location_name, requester, reason);
}

void swd_fsm_ev_cold_reset_req_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    run_request(sm, kCold);
    // A requested cold reset restarts the count of recovery resets, whatever the outcome of the
    // operation.
    sm->recovery_reset_count = 0;
}

void swd_fsm_ev_warm_reset_req_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    vtrace_line(slotwarden_vtrace_sm_event, TP, "[SM EVENT]: %s: Setting ev_overlap flag\n", loc(sm->card));
    // Flag and start time are set before the reset is issued, so the overlap window already covers
    // the time the operation itself takes.
    sm->warm_reset_in_progress = 1;
    sm->warm_reset_start = swd_fsm_wall_clock();
    run_request(sm, kWarm);
}

// Defines an action that ignores a missing machine or card and otherwise runs the given request.
// The optional extra argument is the success hook; ## drops the comma when there is none.
#define SWD_REQUEST_ACTION(name, spec, ...)             \
    void name(void **user) {                            \
        swd_card_sm_data_t *sm = sm_of(user);           \
        if (sm && sm->card) run_request(sm, spec, ##__VA_ARGS__); \
    }

// Only the zapdisk action passes a hook, so its start is logged to syslog after the FPGA call has
// succeeded and before the reboot record is sent.
SWD_REQUEST_ACTION(swd_fsm_ev_power_off_req_handler, kPowerOff)
SWD_REQUEST_ACTION(swd_fsm_ev_power_on_req_handler, kPowerOn)
SWD_REQUEST_ACTION(swd_fsm_ev_power_on_reset_handler, kPowerOnReset)
SWD_REQUEST_ACTION(swd_fsm_slot_parity_power_off_req_handler, kParityOff)
SWD_REQUEST_ACTION(swd_fsm_ev_zapdisk_req_handler, kZapdisk,
                   [](swd_card_info_t *card) { swd_syslog_zapdisk_started(card->location_name); })
SWD_REQUEST_ACTION(ev_sjtag_power_off_handler, kSjtagOff)

void swd_fsm_ev_zapdisk_power_off_req_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    vtrace_line(slotwarden_vtrace_sm_event, TP, "[SM EVENT]: %s - Card cleanup done, powering off card\n",
                loc(sm->card));
    // Logged ahead of the power-off because it reports the finished cleanup, which holds even if
    // the power-off then fails.
    swd_syslog_zapdisk_done(sm->card->location_name);
    run_request(sm, kZapdiskOff);
}

// The four delayed handlers differ only in their trace text. None of them touches the FPGA; the
// mode and client stay in pending_reset for the action that later carries the request out.
void swd_fsm_ev_cold_reset_req_delayed_handler(void **user) {
    delayed(user, "[SM EVENT]: %s - Card COLD_RESET request will be delayed after exiting current state\n");
}
void swd_fsm_ev_warm_reset_req_delayed_handler(void **user) {
    delayed(user, "[SM EVENT]: %s - Card WARM_RESET request will be delayed after exiting current state\n");
}
void swd_fsm_ev_power_off_req_delayed_handler(void **user) {
    delayed(user, "[SM EVENT]: %s - Card POWER_OFF request will be delayed after exiting current state\n");
}
void swd_fsm_ev_power_on_req_delayed_handler(void **user) {
    delayed(user, "[SM EVENT]: %s - Card POWER_ON request will be delayed after exiting current state\n");
}

void swd_fsm_warm_reset_not_allowed_in_kdump_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    vtrace_line(slotwarden_vtrace_sm_err, TP,
                "[SM ERR]: %s - Card WARM_RESET is not being allowed due to KDUMP operation\n", loc(sm->card));
    // Refuses with status 1 and clears the request, so nothing is left pending when the event
    // scheduled below is handled.
    swd_fsm_reply_reset_capi_req(sm->card, 1,
                                 "warm reset operaiton not allowed at this moment due to ongoing kernel dumping "
                                 "operation on the target card",
                                 1);
    // Tells the machine of the refusal through a scheduled event instead of from within this
    // action. If scheduling fails, that is only traced; the client has its answer already.
    if (slotwarden_fsm_asynchronous_schedule_on_ev_warm_reset_not_allowed(sm->machine, 0, swd_fsm_get_machine_id(sm)) < 0)
        vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to schedule async ev_warm_reset_not_allowed event\n",
                    loc(sm->card));
}

// A request the card's state does not take still has a client waiting for its answer.
void swd_fsm_unhandled_request(void **user, uint32_t event, uint32_t state, int result) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    char text[kTextSize];
    snprintf(text, sizeof text, "%s not allowed in state %s", slotwarden_fsm_get_event_name(event),
             slotwarden_fsm_get_state_name(state));
    vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Request %s refused (%d): %s\n", loc(sm->card),
                slotwarden_fsm_get_event_name(event), result, text);
    // The client gets status 1 and the text naming event and state; the machine's own result code
    // goes to the trace only.
    swd_fsm_reply_reset_capi_req(sm->card, 1, text, 1);
}

// Guard for the card-info sync event: 1 lets it through, 0 ignores it because a warm reset started
// recently. Without a machine or a running window the answer is 1. It also closes the window,
// since the flag is cleared here once the time is up.
int swd_fsm_if_ev_card_reset_overlap(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm) return 1;
    if (!sm->warm_reset_in_progress) return 1;
    const int64_t elapsed = swd_fsm_wall_clock() - sm->warm_reset_start;
    // With a start at 1000, a check at 1119 gives 119 and the event is ignored; at 1120 the window
    // closes. The unsigned comparison turns a negative difference into a huge value, so a clock
    // reading earlier than the start closes the window too instead of holding it open.
    if (uint64_t(elapsed) >= uint64_t(kOverlapWindowS)) {
        sm->warm_reset_in_progress = 0;
        sm->warm_reset_start = 0;
        vtrace_line(slotwarden_vtrace_sm_event, TP, "[SM EVENT]: [%s]: clearning ev_warm_reset_in_progress flag.\n",
                    loc(sm->card));
        return 1;
    }
    vtrace_line(slotwarden_vtrace_sm_event, TP,
                "[SM EVENT]: [%s]: Ignore ev_card_info_sync,as ev_warm_reset_in_progress flag is set.\n", loc(sm->card));
    return 0;
}

} // extern "C"

// The counter grows with each use, so its value here exceeds that of every trace point above. If
// this sum does not pass the start of the next block, no number used above can reach into that
// block.
static_assert(SWD_TP_BASE_FSM_RESET + __COUNTER__ <= SWD_TP_BASE_FSM_HOST, "trace-point block of the request actions");
