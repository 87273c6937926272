// The master RP's shelf-manager client on the main loop: orderly shutdowns of a card whose ejector
// was opened, gracefully while the card's daemon is connected, forcibly otherwise.
#include "swd_shelfmgr.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "nodeid.h"
#include "swd_daemon.h"
#include "swd_trace.h"
#include "swd_util.h"
#include "vtrace.h"

// Keeps one handle to the shelf manager and turns shutdown requests for a card into messages sent
// on it. swd_shelfmgr_start creates the handle, registers the callbacks and begins connecting;
// connect_cb later sets the flag that request() demands before it sends. Both public request
// functions go through request(), and both reply callbacks through response(), which only traces
// the outcome. A caller's 0 therefore means that the request was sent, not that the card went
// down.
#define TP (SWD_TP_BASE_SHELFMGR + __COUNTER__)

namespace {

// Null while stopped or after a failed start. Non-null does not mean connected, since it is set
// before the connection is made. Unlike the flag below it is not atomic.
sm_handle_t handle;
// Written on the main loop, read by whoever asks (swd_shelfmgr_is_connected).
std::atomic<uint8_t> connected{0};

int request(swd_card_info_t *card, uint32_t reason, const char *text, bool graceful) {
    const char *kind = graceful ? "graceful shutdown" : "force shutdown";
    // Worked out before the checks because the first error trace prints it even when card is null.
    const char *loc = card ? card->location_name : "";
    if (!handle || !connected || !card) {
        vtrace_line(slotwarden_vtrace_shelfmgr, TP,
                    "[SHELFMGR] ERROR: %s - CAPI service connection to shelfmgr is not yet established to send %s "
                    "request\n",
                    loc, kind);
        return 22;
    }
    nodeid_t id{};
    if (nodeid_from_str_external(card->location_name, &id) != 0) {
        vtrace_line(slotwarden_vtrace_shelfmgr, TP, "[SHELFMGR] ERROR: %s - Failed to convert nodeid string to nodeid\n", loc);
        return 22;
    }
    uint32_t first = 0, second = 0, third = 0;
    const int rc = nodeid_extract_fields(id, &first, &second, &third);
    // Released before rc is looked at, so the failure return below does not leak the id.
    nodeid_destroy(&id);
    if (rc != 0) {
        vtrace_line(slotwarden_vtrace_shelfmgr, TP, "[SHELFMGR] ERROR: %s - Failed to extract nodeid info\n", loc);
        return 22;
    }
    // Zeroed first, so any field not filled in below goes out as 0; the snprintf calls cut longer
    // texts to the size of their fields.
    sm_card_shutdown_req_t req{};
    req.rack_num = first;
    req.slot_num = second;
    req.reason_code = reason;
    snprintf(req.reason, sizeof req.reason, "%s", text ? text : "");
    snprintf(req.requester_name, sizeof req.requester_name, "%s", "slotwarden");
    snprintf(req.requester_location, sizeof req.requester_location, "%s", local_card_info.location_name);
    vtrace_line(slotwarden_vtrace_shelfmgr, TP, "[SHELFMGR]: %s - Sending card %s request to shelfmgr with reason: %s\n", loc,
                kind, req.reason);
    // The context is the card's location text: card records live as long as the process.
    const long sent = graceful ? sm_card_graceful_shutdown(handle, &req, card->location_name)
                               : sm_card_shutdown(handle, &req, card->location_name);
    if (sent != 0) {
        vtrace_line(slotwarden_vtrace_shelfmgr, TP, "[SHELFMGR] ERROR: %s - Failed returned by %s() call, ret = %d\n", loc,
                    graceful ? "sm_card_graceful_shutdown" : "sm_card_shutdown", int(sent));
        return 22;
    }
    return 0;
}

// Tests from the outside in: a call error in status first, then a reply that is absent or carries
// no status, and only then the shelf manager's own verdict. For example, status 0 with
// resp->status 5 is traced as a failure with status 5. ctx is the location text that request()
// handed over.
void response(const sm_card_shutdown_resp_t *resp, int status, void *ctx, const char *kind) {
    const char *loc = ctx ? static_cast<const char *>(ctx) : "";
    if (status != 0)
        vtrace_line(slotwarden_vtrace_shelfmgr, TP, "[SHELFMGR] ERROR: %s - shelfmgr %s callback CAPI error = %d\n", loc, kind,
                    status);
    else if (!resp || !resp->has_status)
        vtrace_line(slotwarden_vtrace_shelfmgr, TP,
                    "[SHELFMGR] ERROR: %s - Did not receive status reply for shelfmgr %s request\n", loc, kind);
    else if (resp->status == 0)
        vtrace_line(slotwarden_vtrace_shelfmgr, TP, "[SHELFMGR]: %s - shelfmgr %s request completed\n", loc, kind);
    else
        vtrace_line(slotwarden_vtrace_shelfmgr, TP,
                    "[SHELFMGR] ERROR: %s - Failure returned by shelfmgr %s request, status = %d\n", loc, kind,
                    int(resp->status));
}

// A failed attempt leaves the flag as it was and keeps the handle, so requests go on returning 22
// until a later call reports 0.
void connect_cb(sm_handle_t, int result, void *) {
    if (result != 0) {
        vtrace_line(slotwarden_vtrace_shelfmgr, TP, "[SHELFMGR] ERROR: Failed to connect to shelfmgr CAPI service (rc = 0x%x)\n",
                    unsigned(result));
        return;
    }
    vtrace_line(slotwarden_vtrace_shelfmgr, TP, "[SHELFMGR]: Connected to shelfmgr CAPI service\n");
    connected = 1;
}

// Only the flag drops; the handle stays for swd_shelfmgr_stop to destroy.
void disconnect_cb(sm_handle_t) {
    vtrace_line(slotwarden_vtrace_shelfmgr, TP, "[SHELFMGR] ERROR: Disconnecting from shelfmgr CAPI service\n");
    connected = 0;
}

void error_cb(sm_handle_t, int code) {
    vtrace_line(slotwarden_vtrace_shelfmgr, TP, "[SHELFMGR] ERROR: shelfmgr CAPI Error callback. Error code: %d\n", code);
}

} // namespace

extern "C" {

int swd_shelfmgr_is_connected(void) { return connected.load(); }

void swd_shelfmgr_card_graceful_shutdown_cb(sm_handle_t, const sm_card_shutdown_resp_t *resp, int, int status,
                                            void *ctx) {
    response(resp, status, ctx, "card graceful shutdown");
}

void swd_shelfmgr_card_shutdown_cb(sm_handle_t, const sm_card_shutdown_resp_t *resp, int, int status, void *ctx) {
    response(resp, status, ctx, "card shutdown");
}

// Does nothing without a handle, so a repeated stop is harmless. The flag is cleared here as well,
// without relying on disconnect_cb being called.
void swd_shelfmgr_stop(void) {
    if (!handle) return;
    vtrace_line(slotwarden_vtrace_shelfmgr, TP,
                "[SHELFMGR]: Disconnecting from shelfmgr CAPI service and destroying the CAPI handler\n");
    sm_disconnect(handle, 0);
    sm_handle_destroy(handle);
    handle = nullptr;
    connected = 0;
}

void swd_shelfmgr_start(levm_t *loop) {
    // A second start replaces the old connection instead of leaking its handle.
    if (handle) swd_shelfmgr_stop();
    sm_handle_t h = nullptr;
    if (long rc = sm_handle_create(&h, loop, 0)) {
        vtrace_line(slotwarden_vtrace_shelfmgr, TP, "[SHELFMGR] ERROR: Unable to instantiate shelfmgr handle, error: 0x%lx\n",
                    static_cast<unsigned long>(rc));
        return;
    }
    // All callbacks are registered before sm_connect, so no connection result or reply can arrive
    // without a receiver.
    sm_set_connect_callback(h, connect_cb);
    sm_set_disconnect_callback(h, disconnect_cb);
    sm_set_error_callback(h, error_cb);
    sm_set_response_card_graceful_shutdown_callback(h, swd_shelfmgr_card_graceful_shutdown_cb);
    sm_set_response_card_shutdown_callback(h, swd_shelfmgr_card_shutdown_cb);
    vtrace_line(slotwarden_vtrace_shelfmgr, TP, "[SHELFMGR]: Connecting to shelfmgr ...\n");
    handle = h;
    if (long rc = sm_connect(h, 0)) {
        sm_handle_destroy(h);
        // Cleared along with the destroy, otherwise a later stop would destroy the same handle
        // again.
        handle = nullptr;
        vtrace_line(slotwarden_vtrace_shelfmgr, TP, "[SHELFMGR] ERROR: Failed connecting to shelfmgr, error: 0x%lx\n",
                    static_cast<unsigned long>(rc));
    }
}

int swd_shelfmgr_req_card_graceful_shutdown(swd_card_info_t *card, uint32_t reason, const char *text) {
    return request(card, reason, text, true);
}

int swd_shelfmgr_req_card_shutdown(swd_card_info_t *card, uint32_t reason, const char *text) {
    return request(card, reason, text, false);
}

} // extern "C"

// Each TP takes one __COUNTER__ value, so here the counter is one past the last used. With base
// 1760 and end 1800, 40 values fit (0 to 39, the last point being 1799); one more breaks the build
// instead of running into the next block.
static_assert(SWD_TP_BASE_SHELFMGR + __COUNTER__ <= SWD_TP_END_SHELFMGR, "trace-point block");
