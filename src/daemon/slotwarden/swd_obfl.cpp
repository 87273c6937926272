// The on-board failure logging client, on the main loop. The FPD driver's failure-log callback
// sends lines from its own thread: the sequence counter is atomic and the slot table and every
// send are taken under one lock, so a line never reads a half-written registration.
#include "swd_obfl.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "obfl_mgr.h"
#include "slotwarden_fsm.h"
#include "swd_ds_filter.h"
#include "swd_core.h"
#include "swd_records.h"
#include "swd_trace.h"
#include "vtrace.h"

// Keeps a connection to the failure-logging manager, registers slots with its FPD and FMEA
// services and sends text lines to them. swd_obfl_connect creates the handle and hooks up the
// callbacks; on_connect then registers the local slot, and on_regn_done stores the client id
// without which swd_obfl_log_str refuses a line. on_endpoints feeds the manager's endpoint lists
// to ObflFilter, which can drop or move the connection. Losing it clears the local slot's entries,
// so its lines are refused until a new registration is answered. Trace points are numbered in
// textual order, so an added trace line shifts those after it.
#define TP (SWD_TP_BASE_OBFL + __COUNTER__)

namespace {

// Serves twice: as a field of the ids that slot_eid builds, and as the card index that
// swd_obfl_log_fpd turns into the local slot.
constexpr uint32_t kLocalCardIndex = 0xFFFE;
constexpr uint32_t kClientNum = 4436;
constexpr const char *kClientName = "slotwarden";

// Set by swd_obfl_init before the first connect, because the handle is created on this loop.
levm_t *obfl_loop;
// Null until swd_obfl_connect has made a handle, and again after a connect call that failed at
// once. Non-null does not mean connected: conn_state tells that.
obfl_mgr_handle_t obfl_handle;
// Atomic because it is read and changed without obfl_mu.
std::atomic<uint32_t> conn_state{SWD_OBFL_CONN_NONE};
std::atomic<uint32_t> next_msn{1};
// Guards the slot tables' failure-logging entries and every use of the handle.
std::mutex obfl_mu;

// The manager's error codes: class << 60 | 0x01012C << 32 | 0xCA1 << 20 | code.
constexpr uint64_t err_code(uint64_t cls, uint64_t code) {
    // The parts are widened to 64 bits before shifting, since a shift by 32 or 60 would not fit a
    // 32-bit value. The code must stay below 1 << 20 to keep clear of the 0xCA1 field. Example:
    // class 4 with code 0x813 gives 0x4001012CCA100813.
    return (cls << 60) | (uint64_t(0x01012C) << 32) | (uint64_t(0xCA1) << 20) | code;
}
// The one answer code on which on_regn_done puts the entry back to unregistered, so that the slot
// can be registered again.
constexpr uint64_t kNoDeviceConnected = err_code(4, 0x813);

// Pairs a complete 64-bit code with its trace text.
struct ErrorText {
    uint64_t code;
    const char *text;
};
// Matched on the whole value, because low codes repeat across classes: 0x801 means bad arguments
// in class 3 but no more resources in class 4. Zero has no row here; swd_obfl_error_text answers
// it before searching.
constexpr ErrorText kErrorTexts[] = {
    {err_code(1, 0x80B), "OBFL error EAGAIN "},
    {err_code(1, 0x810), "OBFL error EBUSY "},
    {err_code(4, 0x816), "OBFL error EINVAL "},
    {err_code(4, 0x805), "OBFL error EIO "},
    {err_code(3, 0x802), "OBFL error ENOENT "},
    {err_code(3, 0x83D), "OBFL error ENODATA "},
    {err_code(5, 0x80C), "OBFL error ENOMEM "},
    {err_code(5, 0x826), "OBFL error ENOSYS "},
    {err_code(3, 0x83E), "OBFL error ETIME "},
    {err_code(3, 0x800), "OBFL error in vtrace open "},
    {err_code(3, 0x801), "OBFL error in args from CAPI "},
    {err_code(4, 0x803), "OBFL error in args num_sensors zero "},
    {err_code(4, 0x804), "OBFL error partial args no sensor entry "},
    {err_code(2, 0x809), "OBFL info to client: no update is needed "},
    {err_code(5, 0x80A), "OBFL CRIT-ERR: required plugin not inited "},
    {err_code(4, 0x806), "OBFL error enqueue fail "},
    {err_code(4, 0x807), "OBFL error bad rec_type passed "},
    {err_code(4, 0x808), "OBFL error bad rack scope for this slot "},
    {err_code(4, 0x801), "OBFL error no more resources "},
    {err_code(4, 0x802), "OBFL error bad service type passed "},
    {err_code(4, 0x813), "OBFL error no device connected for svc "},
    {err_code(4, 0x809), "OBFL error no service context created "},
    {err_code(4, 0x810), "OBFL error no service conn setup "},
    {err_code(4, 0x811), "OBFL error no EID rx from INV "},
    {err_code(4, 0x812), "OBFL error file read failed "},
    {err_code(4, 0x821), "OBFL error in connecting to INV MGR "},
    {err_code(4, 0x822), "OBFL error in connecting to KMB "},
    {err_code(4, 0x823), "OBFL error in connecting to PM "},
    {err_code(4, 0x824), "OBFL error in connecting to CM "},
    {err_code(4, 0x825), "OBFL error in connecting to mgr "},
    {err_code(4, 0x826), "OBFL error not connected to KMB "},
    {err_code(2, 0x841), "OBFL reader empty data "},
    {err_code(4, 0x844), "OBFL error reader data bad checksum "},
    {err_code(4, 0x843), "OBFL error reader data all zeros "},
    {err_code(4, 0x845), "OBFL error reader data bad magic "},
    {err_code(4, 0x846), "OBFL error reader bad bmd magic "},
    {err_code(4, 0x84C), "OBFL error reader bad bmd-uci magic "},
    {err_code(4, 0x847), "OBFL error reader bad block "},
    {err_code(4, 0x848), "OBFL error reader bad length "},
    {err_code(4, 0x849), "OBFL error reader bad block size "},
    {err_code(4, 0x84A), "OBFL error reader bad slot "},
    {err_code(4, 0x84B), "OBFL error reader MGBL processing in progress "},
    {err_code(4, 0x862), "OBFL error BDI Block full "},
    {err_code(4, 0x863), "OBFL error BDI update request invalid "},
    {err_code(4, 0x864), "OBFL error BDI bad access rate "},
    {err_code(4, 0x866), "OBFL unknown set_type passed "},
    {err_code(4, 0x867), "OBFL update_block bad block number computed "},
    {err_code(4, 0x868), "OBFL no block_info context found "},
    {err_code(4, 0x880), "OBFL slot's writer not ready "},
    {err_code(4, 0x901), "OBFL error MGBL No Data "},
    {err_code(4, 0x902), "OBFL error MGBL dequeue failed "},
    {err_code(2, 0x903), "OBFL MGBL wait for response "},
    {err_code(4, 0x904), "OBFL error No MGBL Context waiting "},
    {err_code(4, 0x905), "OBFL error Retrieving Inventory "},
    {err_code(4, 0x906), "OBFL error not connected to MGBL client "},
    {err_code(3, 0x907), "OBFL erase op for this slot is in progress "},
    {err_code(3, 0x908), "OBFL init_read op for this slot is in progress "},
    {err_code(3, 0x909), "OBFL mgbl unknown set_type passed "},
    {err_code(4, 0x90A), "OBFL inv_register_fru_event failed "},
};

// The service number is used directly as an index into a card's obfl array, so this check must
// come before any such access.
bool supported(uint32_t svc_type) { return svc_type == SWD_OBFL_SVC_FPD || svc_type == SWD_OBFL_SVC_FMEA; }

// The slot's entry of a service; the caller holds obfl_mu.
swd_obfl_entry_t *entry_locked(uint32_t slot, uint32_t svc_type) {
    // svc_type may come straight from a manager's answer, so both the card and the service are
    // checked before indexing. The pointer is good for reading or writing only while the caller
    // keeps the lock.
    swd_card_info_t *card = swd_get_card_info(slot);
    return card && supported(svc_type) ? &card->obfl[svc_type] : nullptr;
}

// Target and requester ids differ in the slot alone; the other three fields are fixed.
obfl_mgr_eid_t slot_eid(uint32_t slot) { return obfl_mgr_eid_t{1, kLocalCardIndex, slot, 0}; }

// Sends one registration and moves the entry to SENT; on_regn_done completes it later. Must be
// called without obfl_mu, which is not recursive and is taken here. Failures are traced, not
// returned.
void register_service(uint32_t slot, uint32_t svc_type, const char *svc_name, const char *kind) {
    // Zeroed first, so fields not set below go out as zero.
    obfl_mgr_svc_regn_req_t req{};
    req.version = 1;
    req.tod_sec = int64_t(time(nullptr));
    req.target = slot_eid(slot);
    req.requester = slot_eid(local_card_info.slot);
    req.msn = next_msn.fetch_add(1);
    snprintf(req.svc_name, sizeof req.svc_name, "%s", svc_name);
    req.svc_type = svc_type;
    snprintf(req.client_name, sizeof req.client_name, "%s", kClientName);
    req.client_num = kClientNum;

    std::lock_guard<std::mutex> g(obfl_mu);
    swd_obfl_entry_t *e = entry_locked(slot, svc_type);
    if (!e) {
        vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL] ERROR: No card in slot %d to register %s OBFL\n", slot, kind);
        return;
    }
    // A request in flight or already answered is not repeated. NONE and UNREG pass, which is how a
    // slot registers again after a lost connection or an unregistration.
    if (e->reg_state == SWD_OBFL_REG_SENT || e->reg_state == SWD_OBFL_REG_DONE) {
        vtrace_line(slotwarden_vtrace_obfl, TP,
                    "[OBFL] ERROR: Skipping %s OBFL registration for card in slot %d that is already in %d state\n",
                    kind, slot, e->reg_state);
        return;
    }
    // Without a handle the request counts as failed with -ENOTCONN. On any failure the entry keeps
    // its state, so a later call can try again.
    const long rc = obfl_handle ? obfl_mgr_svc_registration(obfl_handle, &req, slot) : -ENOTCONN;
    if (rc != 0) {
        vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL] ERROR: %s OBFL registration failed for card in slot %d, rc = 0x%x\n",
                    kind, slot, unsigned(rc));
        return;
    }
    vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL]: %s OBFL registration request sent for card in slot %d\n", kind, slot);
    // Written before the lock is released. on_regn_done needs the same lock, so its DONE cannot be
    // overwritten by this SENT.
    e->reg_state = SWD_OBFL_REG_SENT;
}

// Marks the connection up before registering, so that code started by the registration step
// already sees it connected.
void on_connect(obfl_mgr_handle_t, uint32_t code) {
    if (code != 0) {
        vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL] ERROR: Failed to connect to node scope OBFL service, return code = %u\n",
                    code);
        return;
    }
    vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL]: Successful connection to node scope OBFL service\n");
    conn_state = SWD_OBFL_CONN_CONNECTED;
    swd_obfl_register_slot(local_card_info.slot);
}

// The connection is gone, whether the manager or the client itself closed it: the local slot's
// registrations go, so that the next connect makes them again.
void connection_lost() {
    // Resetting to NONE matters because register_service would skip an entry still marked DONE.
    // Client id 0 makes swd_obfl_log_str refuse lines for the local slot meanwhile. The caller
    // must not hold obfl_mu.
    conn_state = SWD_OBFL_CONN_DISCONNECTED;
    std::lock_guard<std::mutex> g(obfl_mu);
    for (uint32_t svc : {uint32_t(SWD_OBFL_SVC_FPD), uint32_t(SWD_OBFL_SVC_FMEA)})
        local_card_info.obfl[svc] = swd_obfl_entry_t{0, SWD_OBFL_REG_NONE};
}

// Reached when the manager reports the disconnect; ObflFilter::drop does the same clean-up for a
// disconnect made here.
void on_disconnect(obfl_mgr_handle_t, uint32_t status) {
    vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL]: Disconnected from node scope OBFL service with status %u\n", status);
    connection_lost();
}

void on_error(obfl_mgr_handle_t, int code) {
    vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL]: Error returned from node scope OBFL service error_code = %d\n", code);
}

// Completes what register_service began: the answer's service type and the slot select the entry.
void on_regn_done(obfl_mgr_handle_t, const obfl_mgr_svc_regn_done_t *answer, uint32_t capi_err, uint32_t slot) {
    if (capi_err != 0 || !answer) {
        vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL] ERROR: OBFL registration done callback for slot %d returned CAPI error %u\n",
                    slot, capi_err);
        return;
    }
    std::lock_guard<std::mutex> g(obfl_mu);
    swd_obfl_entry_t *e = entry_locked(slot, answer->svc_type);
    if (!e) return;  // a service this client never asked for, or a slot without a card
    if (answer->err_code == kNoDeviceConnected) {
        vtrace_line(slotwarden_vtrace_obfl, TP,
                    "[OBFL] ERROR: OBFL registration failed for slot %d: client_id 0x%x, svc_type %d, msn %d, err_code %ld[%s]\n",
                    slot, answer->client_id, answer->svc_type, answer->msn, long(answer->err_code),
                    swd_obfl_error_text(answer->err_code));
        // NONE rather than SENT, so that register_service does not skip the next attempt.
        e->reg_state = SWD_OBFL_REG_NONE;
        return;
    }
    vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL]: OBFL registration done for slot %d: client_id 0x%x, svc_type %d, msn %d\n",
                slot, answer->client_id, answer->svc_type, answer->msn);
    // Id and state change under one lock, so swd_obfl_entry cannot return the new id with the old
    // state.
    e->client_id = answer->client_id;
    e->reg_state = SWD_OBFL_REG_DONE;
}

void on_unregn_done(obfl_mgr_handle_t, const obfl_mgr_svc_unregn_done_t *answer, uint32_t capi_err, uint32_t slot) {
    if (capi_err != 0 || !answer) return;
    std::lock_guard<std::mutex> g(obfl_mu);
    // Id 0 stops further lines for this service, while UNREG, unlike SENT or DONE, still lets
    // register_service send a new request.
    if (swd_obfl_entry_t *e = entry_locked(slot, answer->svc_type)) *e = swd_obfl_entry_t{0, SWD_OBFL_REG_UNREG};
    vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL]: Received response svc_unregn_done for slot %d svc_type %d\n", slot,
                answer->svc_type);
}

void on_log_done(obfl_mgr_handle_t, const obfl_mgr_log_str_done_t *answer, uint32_t capi_err, uint32_t slot) {
    // A failed call or a missing answer has no code of its own, so it is reported as the manager's
    // EIO code. One test against zero then covers both kinds of failure.
    const uint64_t code = capi_err != 0 || !answer ? err_code(4, 0x805) : answer->err_code;
    if (code != 0)
        vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL] ERROR: Failed to log string in OBFL forslot %d: %s\n", slot,
                    swd_obfl_error_text(code));
    else
        vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL]: Successfully logged string in OBFL for slot %d\n", slot);
}

// The directory's list for one scope: the first entry of that scope decides where the client
// connects. A disconnect of the client's own does what the manager's does.
class ObflFilter final : public SwdDsFilterClient {
public:
    // Built afresh for each endpoint list and used within that one call. The name points at a
    // string constant, so nothing has to be freed.
    ObflFilter(obfl_mgr_handle_t h, uint32_t scope) : h_(h), scope_(scope), name_(swd_obfl_scope_name(scope)) {}
    bool wanted(const swd_ds_advert &e) const override { return e.scope == scope_; }
    // A connection still being set up counts as live, not just an established one.
    bool live() const override {
        const uint32_t st = conn_state.load();
        return st == SWD_OBFL_CONN_CONNECTED || st == SWD_OBFL_CONN_CONNECTING;
    }
    bool drop() override {
        // If the disconnect fails, the state and the registrations are left alone, as the
        // connection is then taken to be still in use.
        if (obfl_mgr_disconnect(h_) != 0) return false;
        connection_lost();
        return true;
    }
    bool connect(uint32_t ip, uint16_t port) override {
        // CONNECTING is set before the call, so that it cannot overwrite the CONNECTED that
        // on_connect stores. If the call fails at once, the earlier state is put back; for
        // example, DISCONNECTED returns to DISCONNECTED.
        const uint32_t before = conn_state.exchange(SWD_OBFL_CONN_CONNECTING);
        if (obfl_mgr_connect_with_endpoint(h_, ip, port, 0) == 0) return true;
        conn_state = before;
        return false;
    }
    // Turns the filter's events into trace lines and changes no state. The entry pointer is read
    // for kEntry alone, so it must be non-null there.
    void say(Event ev, const swd_ds_advert *e, int err, uint32_t ip, uint16_t port) override {
        vtrace_hdl_t t = slotwarden_vtrace_obfl;
        // Text for the trace lines; no function here bears this name.
        const char *fn = "slotwarden_obfl_ds_ep_filter";
        switch (ev) {
        case kNoneLeft: vtrace_line(t, TP, "[OBFL]: No info_count, disconnecting from OBFL %s scope service\n", name_); break;
        case kNoneLeftFailed:
            vtrace_line(t, TP,
                        "[OBFL] ERROR: %s(): failed to disconnect from OBFL %s scope service after receiving info_count = 0 "
                        "value\n",
                        fn, name_);
            break;
        case kDecodeFailed:
            vtrace_line(t, TP, "[OBFL] ERROR: %s(): Get VIPC endpoint failed with error code = 0x%x\n", fn, unsigned(err));
            break;
        case kEntry:
            vtrace_line(t, TP, "[OBFL]: %s(): scope %d, ip 0x%x, port %u, attr_count %u, cl_name %u\n", fn, int(e->scope), ip,
                        unsigned(port), e->attr_count, e->cl_name);
            break;
        case kSame:
            vtrace_line(t, TP, "[OBFL]: OBFL %s scope service still have same endpoint, no connection change is required\n",
                        name_);
            break;
        case kOldDropped:
            vtrace_line(t, TP, "[OBFL]: Successful disconnected from old outdated OBFL %s scope endpoint\n", name_);
            break;
        case kOldDropFailed:
            vtrace_line(t, TP, "[OBFL] ERROR: %s(): failed to disconnect from outdated OBFL %s scope endpoint\n", fn, name_);
            break;
        case kConnected:
            vtrace_line(t, TP, "[OBFL]: Connected to OBFL %s scope endpoint: ip 0x%x, port %u\n", name_, ip, unsigned(port));
            break;
        case kConnectFailed:
            vtrace_line(t, TP, "[OBFL] ERROR: Failed to connect to OBFL %s scope endpoint: ip 0x%x, port %u\n", name_, ip,
                        unsigned(port));
            break;
        }
    }

private:
    obfl_mgr_handle_t h_;
    uint32_t scope_;
    const char *name_;
};

// Hands the current endpoint and the new list to the shared filter, which acts through
// ObflFilter's overrides. Only entries of LOCAL scope are wanted.
void on_endpoints(obfl_mgr_handle_t h, const obfl_mgr_ds_entry_t *entries, uint32_t count) {
    uint32_t cur_ip = 0;
    uint16_t cur_port = 0;
    obfl_mgr_get_remote_endpoint(h, &cur_ip, &cur_port);
    ObflFilter f(h, SWD_OBFL_SCOPE_LOCAL);
    vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL]: OBFL %s scope callback: curr_ip 0x%x, curr_port %u, info_count %d\n",
                swd_obfl_scope_name(SWD_OBFL_SCOPE_LOCAL), cur_ip, unsigned(cur_port), int(count));
    // The converted list must outlive the filter run, which gets a bare pointer into it. A count
    // of zero is passed on too, as an empty list is what leads to a disconnect.
    const std::vector<swd_ds_advert> list = swd_ds_adverts(entries, count);
    swd_ds_filter_run(f, list.data(), uint32_t(list.size()), cur_ip, cur_port);
}

} // namespace

extern "C" {

const char *swd_obfl_scope_name(uint32_t scope) {
    switch (scope) {
    case SWD_OBFL_SCOPE_RACK: return "RACK";
    case SWD_OBFL_SCOPE_SYSTEM: return "SYSTEM";
    case SWD_OBFL_SCOPE_LOCAL: return "LOCAL";
    default: return "UNKNOWN";
    }
}

// Never returns null, so the result can go straight to a %s. The strings are constants that the
// caller must not free.
const char *swd_obfl_error_text(uint64_t code) {
    if (code == 0) return "OBFL no error ";
    for (const ErrorText &e : kErrorTexts)
        if (e.code == code) return e.text;
    return "OBFL no str version for this error ";
}

int swd_obfl_init(levm_t *loop) {
    obfl_loop = loop;
    // Needs obfl_loop, so the loop is stored first. A failed connect is traced and does not change
    // the 0 returned; swd_obfl_conn_state shows the outcome.
    swd_obfl_connect();
    return 0;
}

// Makes the handle once. If connecting fails at once everything is undone, so a later call starts
// from the beginning; while a handle exists, further calls do nothing.
void swd_obfl_connect(void) {
    if (obfl_handle) {
        vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL]: OBFL NODE SCOPE handle, already created returning\n");
        return;
    }
    obfl_mgr_handle_t h = nullptr;
    long rc = obfl_mgr_handle_create(&h, obfl_loop, 0);
    if (rc != 0) {
        vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL] ERROR: Failed to create OBFL node scope handle, rc = %ld \n", rc);
        return;
    }
    // The callbacks go in before obfl_mgr_connect, so that no event of the new connection can
    // arrive without a receiver.
    obfl_mgr_set_connect_callback(h, on_connect);
    obfl_mgr_set_disconnect_callback(h, on_disconnect);
    obfl_mgr_set_error_callback(h, on_error);
    obfl_mgr_set_svc_regn_done_callback(h, on_regn_done);
    obfl_mgr_set_svc_unregn_done_callback(h, on_unregn_done);
    obfl_mgr_set_ds_endpoint_filter_callback(h, on_endpoints);
    obfl_mgr_set_log_str_done_callback(h, on_log_done);
    vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL]: Connecting to node scope OBFL ...\n");
    // Set ahead of the connect call, because setting it afterwards could hide the CONNECTED stored
    // by on_connect.
    conn_state = SWD_OBFL_CONN_CONNECTING;
    {
        std::lock_guard<std::mutex> g(obfl_mu);
        // Published before connecting: on_connect registers the local slot through obfl_handle,
        // and with a null there both requests would fail with -ENOTCONN.
        obfl_handle = h;
    }
    rc = obfl_mgr_connect(h, 0);
    if (rc != 0) {
        vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL] ERROR: Failed to connect to node scope OBFL service, rc = %ld\n", rc);
        {
            std::lock_guard<std::mutex> g(obfl_mu);
            // Cleared under the lock before the handle is destroyed. A thread in swd_obfl_log_str
            // has then either finished with it or finds null.
            obfl_handle = nullptr;
        }
        obfl_mgr_handle_destroy(h);
        conn_state = SWD_OBFL_CONN_NONE;
    }
}

void swd_obfl_register_slot(uint32_t slot) {
    register_service(slot, SWD_OBFL_SVC_FPD, "obfl_svc_fpd", "FPD");
    register_service(slot, SWD_OBFL_SVC_FMEA, "obfl_svc_fmea", "FMEA");
    // Goes to the local card's machine whichever slot was registered, and whether or not the two
    // requests were sent. Skipped while no machine exists.
    if (local_card_info.sm_data.machine) slotwarden_fsm_schedule_on_ev_obfl_connected(local_card_info.sm_data.machine);
}

bool swd_obfl_is_connected(uint32_t scope) {
    // The client connects to the LOCAL scope alone, so RACK and SYSTEM give false even while it is
    // connected.
    return scope == SWD_OBFL_SCOPE_LOCAL && conn_state.load() == SWD_OBFL_CONN_CONNECTED;
}

uint32_t swd_obfl_conn_state(void) { return conn_state.load(); }

// Copies both values under one lock; either output pointer may be null. State 0 equals
// SWD_OBFL_REG_NONE, so an unknown slot or service looks the same as one not registered.
void swd_obfl_entry(uint32_t slot, uint32_t svc_type, uint32_t *client_id, uint32_t *reg_state) {
    std::lock_guard<std::mutex> g(obfl_mu);
    const swd_obfl_entry_t *e = entry_locked(slot, svc_type);
    if (client_id) *client_id = e ? e->client_id : 0;
    if (reg_state) *reg_state = e ? e->reg_state : 0;
}

// Sends one line if the slot holds a client id for the service. Otherwise the line is traced and
// dropped, not queued for later. The manager's verdict arrives in on_log_done.
void swd_obfl_log_str(uint32_t slot, uint32_t svc_type, const char *text) {
    if (!text) text = "";
    char shown[512];
    vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL]: Logging OBFL svc_type %d for slot %d log '%s'\n", svc_type, slot,
                swd_trace_text(text, 256, shown, sizeof shown));
    if (!supported(svc_type)) {
        vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL] ERROR: Unsupported obfl service type %d\n", svc_type);
        return;
    }
    std::lock_guard<std::mutex> g(obfl_mu);
    const swd_obfl_entry_t *e = entry_locked(slot, svc_type);
    // The id decides, not the registration state: it is 0 before the first answer, after a lost
    // connection for the local slot, and after an unregistration.
    if (!e || e->client_id == 0) {
        vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL] ERROR: Invalid client_id for svc_type %d with slot=%d\n", svc_type, slot);
        return;
    }
    obfl_mgr_log_str_req_t req{};
    req.version = 1;
    req.tod_sec = int64_t(time(nullptr));
    req.eid = slot_eid(slot);
    req.client_id = e->client_id;
    // Taken under the lock that also covers the send, so lines from several threads go out in the
    // order of their numbers.
    req.msn = next_msn.fetch_add(1);
    req.svc_type = svc_type;
    // The caller's full text, not the copy prepared for the trace. The request holds just the
    // pointer, so the text must stay valid during the call.
    req.text = text;
    const long rc = obfl_handle ? obfl_mgr_log_str(obfl_handle, &req, slot) : -ENOTCONN;
    if (rc != 0)
        vtrace_line(slotwarden_vtrace_obfl, TP, "[OBFL] ERROR: obfl_log_fpd_info failed for slot %d: rc=0x%x\n", slot,
                    unsigned(rc));
}

void swd_obfl_log_fpd(uint32_t card_index, const char *text) {
    swd_obfl_log_str(card_index == kLocalCardIndex ? local_card_info.slot : card_index, SWD_OBFL_SVC_FPD, text);
}

// Takes a slot number as it is: 0xFFFE is not translated here, unlike in swd_obfl_log_fpd.
void swd_obfl_log_fmea(uint32_t slot, const char *text) { swd_obfl_log_str(slot, SWD_OBFL_SVC_FMEA, text); }

} // extern "C"
