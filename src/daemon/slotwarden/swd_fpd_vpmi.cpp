// FPD registration and reporting with the platform-management service. The client and all of its
// callbacks live on the "FPD Client" loop; the entry handlers that send run on the main loop. The
// connection state and handle are atomics, and the FPD fields both sides write (registered flag,
// init state, re-registration count) are written under one lock. A failed acknowledgement is
// retried on a timer of the client's loop, never by sleeping in its callback.
#include "swd_fpd_vpmi.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mgd_timer.h"
#include "slotwarden_fsm.h"
#include "swd_ds_filter.h"
#include "swd_core.h"
#include "swd_trace.h"
#include "swd_util.h"
#include "vpmi.h"
#include "vtrace.h"

// Each use of TP takes the next __COUNTER__ value, so the trace points of this file count up from
// its base. Adding or removing a trace line shifts the numbers of the ones below it.
#define TP (SWD_TP_BASE_FPD_VPMI + __COUNTER__)

// Null until the client thread has created its loop, and null again when the first connection
// attempt cannot be started.
levm_t *swd_fpd_levm;

namespace {

// Inventory entity of the FPDs: class 9, subtype 35, one instance per FPD.
constexpr uint32_t kFpdEidType = INV_EID_TYPE_FPD, kFpdEidClass = INV_EID_CLASS_FPD,
                   kFpdEidSubtype = INV_EID_SUBTYPE_FPD;

std::atomic<uint32_t> vpmi_state{SWD_VPMI_NONE};
// Keeps its value when the connection is lost, because a reconnect goes through the same handle. A
// non-null handle therefore says nothing about the link, and senders must test vpmi_state as well.
std::atomic<vpmi_handle_t> vpmi_hdl{nullptr};
// Not recursive. find_by_vpmi_eid, fill_fpga_data and swd_fpd_card_info_by_eid take it themselves,
// so none of them may be called with it held, whether directly or through swd_fpd_data_lock.
std::mutex fpd_mu;  // the FPD fields the client's callbacks and the entry handlers share
// Made once, by the first swd_fpd_vpmi_connect, with one leaf per pending retry. While it is null
// no retry is armed.
mgd_timer_tree_t *rereg_tree;

// What a retry timer remembers: numbers instead of pointers, so the card is looked up again and
// the index checked again when the timer fires. The leaf carries it as context, and on_rereg_timer
// deletes it.
struct Rereg {
    uint32_t slot;
    uint32_t index;
};

// The local card goes by two numbers, the SWD_FPD_LOCAL_CARD_INDEX marker and its real slot, and
// both must be accepted.
bool is_local(uint32_t card_index) { return card_index == SWD_FPD_LOCAL_CARD_INDEX || card_index == local_card_info.slot; }

const char *loc_of(uint32_t card_index) {
    return swd_get_slot_location_str(card_index == SWD_FPD_LOCAL_CARD_INDEX ? local_card_info.slot : card_index);
}

// The administration-plane form of an FPD's EID, through the inventory's own conversion; level is
// its storage. false (traced) when the inventory cannot convert it.
bool to_vpmi_eid(const fpd_data_t *fpd, vpmi_eid_t *out, vpmi_eid_level_t *level) {
    inv_frwl_eid_t frwl;
    const inv_eid_t own = swd_fpd_inv_eid(fpd);
    // The conversion works on a copy of the record's EID. On failure neither out nor level has
    // been written.
    const int rc = inv_util_convert_eid_to_frwl_eid(&own, uint16_t(fpd->card_index), &frwl);
    if (rc != INV_EID_CONVERT_OK) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: inv_util_convert_eid_to_frwl_eid failed with error code 0x%x\n",
                    unsigned(rc));
        return false;
    }
    *level = vpmi_eid_level_t{frwl.cls, frwl.subtype, frwl.index};
    vpmi_eid_t e{};
    e.type = frwl.type;
    e.node = SWD_FPD_LOCAL_CARD_INDEX;
    e.card_index = frwl.card;
    // The EID points at the caller's level and does not hold a copy, so level must live as long as
    // out is in use. Callers keep both on the same stack frame.
    e.levels = level;
    e.level_count = 1;
    e.present = 1;
    *out = e;
    return true;
}

// The card and FPD an EID from the service names, checked before anything is indexed.
fpd_data_t *find_by_vpmi_eid(const vpmi_eid_t *eid, swd_card_info_t **card_out) {
    // Cleared before the checks so that every early return leaves a defined value. A caller that
    // gets no FPD can then tell an unknown card (null) from a known card without such an FPD.
    if (card_out) *card_out = nullptr;
    // A level count of 0 would make the index of the last level wrap around, and one above the
    // maximum would read past the levels an EID may have.
    if (!eid || !eid->levels || eid->level_count == 0 || eid->level_count > VPMI_EID_LEVELS_MAX) return nullptr;
    swd_card_info_t *card = swd_fpd_get_card_info(eid->card_index);
    if (card_out) *card_out = card;
    if (!card) return nullptr;
    // Only the last level names the FPD; levels above it are not compared.
    const vpmi_eid_level_t &last = eid->levels[eid->level_count - 1];
    if (eid->type != kFpdEidType || last.type != kFpdEidClass || last.subtype != kFpdEidSubtype) return nullptr;
    // Held for the search alone. The returned pointer outlives the lock, so a caller that touches
    // the shared fields has to take fpd_mu again.
    std::lock_guard<std::mutex> g(fpd_mu);
    const uint32_t n = std::min(card->fpd_count, SWD_FPD_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        // The record's inventory EID is compared with what the service sent back, field by field.
        // A match relies on the inventory's conversion leaving type, class, subtype and index as
        // they were.
        const inv_eid_t e = swd_fpd_inv_eid(&card->fpd[i]);
        if (e.type == eid->type && e.cls == last.type && e.subtype == last.subtype && e.index == last.instance)
            return &card->fpd[i];
    }
    return nullptr;
}

// An EID as the traces show it.
struct EidText {
    // Used as a temporary inside a trace call: the buffer lives until the end of that full
    // expression, so its pointer must not be kept beyond it.
    char buf[SWD_FPD_EID_TEXT_MAX];
    explicit EidText(const vpmi_eid_t *eid) { swd_fpd_eid_text(eid, buf, sizeof buf); }
};

// false when the EID cannot be converted.
bool fill_fpga_data(const fpd_data_t *fpd, vpmi_fpga_data_t *out, vpmi_eid_level_t *level) {
    // Filled in a local and copied to out at the end, so a failed conversion leaves out untouched.
    // The result's EID points into level, which the caller must keep until the data has been sent.
    vpmi_fpga_data_t d{};
    if (!to_vpmi_eid(fpd, &d.eid, level)) return false;
    // One lock over all the copies gives a snapshot that no writer holding fpd_mu can change
    // halfway. It is released on return, so the callers send without it.
    std::lock_guard<std::mutex> g(fpd_mu);
    d.image_size = fpd->image_size;
    d.present = fpd->present;
    d.hw_major = fpd->hw_major;
    d.hw_minor = fpd->hw_minor;
    d.run_major = fpd->run_major;
    d.run_minor = fpd->run_minor;
    d.reserved = 0;
    d.state = fpd->state;
    d.inst_major = fpd->inst_major;
    d.inst_minor = fpd->inst_minor;
    d.attr_flags = fpd->attr_flags;
    *out = d;
    return true;
}

// Arms one delayed retry. The index is the distance from the start of the card's array, so fpd
// must be an element of card->fpd: &card->fpd[2] is stored as 2.
void schedule_rereg(swd_card_info_t *card, fpd_data_t *fpd) {
    if (!rereg_tree) return;
    Rereg *r = new Rereg{card->slot, uint32_t(fpd - card->fpd)};
    mgd_timer_leaf_t *leaf = mgd_timer_leaf_new(rereg_tree, 0, 0, r);
    const uint32_t period = SWD_FPD_REREG_DELAY_MS;
    // When the timer cannot be armed nothing else will free the leaf or its context, so both go
    // here. The retry is then dropped, not tried again.
    if (!leaf || mgd_timer_leaf_start(leaf, &period) != 0) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Cannot arm the re-registration timer of %s\n", fpd->name);
        if (leaf) mgd_timer_leaf_free(leaf);
        delete r;
    }
}

// Handles every leaf that has expired by now, since several FPDs refused in one answer can fall
// due together.
void on_rereg_timer(mgd_timer_tree_t *tree, void *) {
    while (mgd_timer_leaf_t *leaf = mgd_timer_tree_first_expired(tree)) {
        Rereg *r = static_cast<Rereg *>(mgd_timer_leaf_get_context(leaf));
        // The context was read out first, because the leaf is gone after the free. Stopping and
        // freeing it before the next query lets the loop move on to another leaf.
        mgd_timer_leaf_stop(leaf);
        mgd_timer_leaf_free(leaf);
        swd_card_info_t *card = r ? swd_get_card_info(r->slot) : nullptr;
        // The card or its FPD count may have changed during the delay, so the stored index is
        // checked against the present count before use.
        if (card && r->index < std::min(card->fpd_count, SWD_FPD_MAX)) {
            fpd_data_t *fpd = &card->fpd[r->index];
            // With the link down the retry ends here and is not armed again. With it up, the
            // answer to this request comes to on_register_resp, which decides whether another
            // retry follows.
            if (swd_fpd_vpmi_is_connected(fpd->card_index)) {
                vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: VPMI Re-register %s in %s (retry #%d)\n", fpd->name,
                            loc_of(fpd->card_index), int(fpd->rereg_count));
                swd_fpd_register_eid(fpd, fpd->card_index);
            } else {
                vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: No VPMI connection to do re-registration of %s for %s (retry #%d)\n",
                            fpd->name, loc_of(fpd->card_index), int(fpd->rereg_count));
            }
        }
        delete r;
    }
}

// Takes the service's verdict on each EID sent by swd_fpd_register_eid: marks the FPD registered,
// arms a retry, or gives up. One answer may cover several EIDs, each judged alone.
void on_register_resp(vpmi_handle_t, const vpmi_register_eid_resp_t *resp, int capi_err) {
    if (capi_err != 0 || !resp) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: register EID resp failed, capi error = %d\n", capi_err);
        return;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Received response for EID Reg: eid_cnt %d, ack_cnt %d\n",
                int(resp->eid_count), int(resp->ack_count));
    // EIDs and codes are paired by position, so only the part both arrays cover is read: 3 EIDs
    // with 2 codes gives n = 2. A missing array gives 0 and the loop does not run.
    const uint32_t n = resp->eids && resp->acks ? std::min(resp->eid_count, resp->ack_count) : 0;
    if (resp->eid_count != resp->ack_count)
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: EID registration answer with %d EIDs and %d codes: %d taken\n",
                    int(resp->eid_count), int(resp->ack_count), int(n));
    for (uint32_t i = 0; i < n; ++i) {
        swd_card_info_t *card = nullptr;
        // Must come before the lock below, as the search takes fpd_mu itself.
        fpd_data_t *fpd = find_by_vpmi_eid(&resp->eids[i], &card);
        if (!fpd) {
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: EID registration answer for unknown EID %s (ack = %u)\n",
                        EidText(&resp->eids[i]).buf, resp->acks[i]);
            continue;
        }
        const char *loc = loc_of(fpd->card_index);
        // A unique_lock because the retry path releases it early; the paths that continue release
        // it at the end of the iteration.
        std::unique_lock<std::mutex> g(fpd_mu);
        // Zero means this answers the first registration; a higher value is the number of the
        // retry being answered.
        const uint32_t rereg = fpd->rereg_count;
        // Codes 1 and 4 both count as registered; any other code is a refusal.
        if (resp->acks[i] == 1 || resp->acks[i] == 4) {
            if (rereg > 0)
                vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: VPMI EID re-registration #%d went OK for %s in %s\n", int(rereg),
                            fpd->name, loc);
            else
                vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: VPMI EID registration went OK for %s in %s\n", fpd->name, loc);
            // Written under the lock against other writers, and with release order for readers
            // that load the flag without taking the lock.
            __atomic_store_n(&fpd->eid_registered, uint8_t(1), __ATOMIC_RELEASE);
            continue;
        }
        if (rereg > 0)
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: VPMI EID re-registration #%d failed for %s in %s (ack = %d)\n",
                        int(rereg), fpd->name, loc, int(resp->acks[i]));
        else
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: VPMI EID registration failed for %s in %s (ack = %d)\n",
                        fpd->name, loc, int(resp->acks[i]));
        // The first refusal sees a count of 0 and each retry adds 1, so SWD_FPD_REREG_MAX retries
        // can follow the first attempt before the count meets the limit. A lost connection ends
        // them sooner, as a retry could not be sent.
        if (rereg >= SWD_FPD_REREG_MAX || vpmi_state.load() == SWD_VPMI_DISCONNECTED) {
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: VPMI Re-registration attempt of %s in %s exhausted.\n",
                        fpd->name, loc);
            continue;
        }
        // The count is raised while the lock is held, then the lock is dropped so that it does not
        // cover the allocation and the timer calls.
        fpd->rereg_count = rereg + 1;
        g.unlock();
        schedule_rereg(card, fpd);
    }
}

// An acknowledged report is what makes an FPD READY for its driver. Unlike a registration, a
// refused report is traced and not retried here.
void on_report_resp(vpmi_handle_t, const vpmi_report_fpga_data_resp_t *resp, int capi_err) {
    if (capi_err != 0 || !resp) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: VPMI report_fpga_data_cb response CAPI returned failure (rc = 0x%x)\n",
                    unsigned(capi_err));
        return;
    }
    const EidText text(&resp->eid);
    const char *loc = loc_of(resp->eid.card_index);
    if (resp->ack != 1) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: VPMI report_fpga_data_cb response ack with failure code %d for %s's EID %s\n",
                    int(resp->ack), loc, text.buf);
        return;
    }
    swd_card_info_t *card = nullptr;
    fpd_data_t *fpd = find_by_vpmi_eid(&resp->eid, &card);
    if (!card) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Cannot find card info for %s's EID %s\n", loc, text.buf);
        return;
    }
    if (!fpd) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Cannot find FPD data for %s's EID %s\n", loc, text.buf);
        return;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: VPMI report_fpga_data_cb response ack OK for %s FPD in %s\n", fpd->name, loc);
    std::lock_guard<std::mutex> g(fpd_mu);
    // Reports may be sent again after the driver took the FPD. Their acknowledgement must not move
    // a finished FPD back to READY, which would make it look like one still waiting for its
    // driver.
    if (fpd->init_state == SWD_FPD_DRV_INIT_DONE) return;
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: FPD %s init state = READY\n", loc, fpd->name);
    __atomic_store_n(&fpd->init_state, uint32_t(SWD_FPD_INIT_READY), __ATOMIC_RELEASE);
}

// Answers the service's own question about one FPD. A null, unknown or unconvertible EID gets a
// trace but no response.
void on_get_fpga_data(vpmi_handle_t h, const vpmi_eid_t *eid, uint32_t req_id) {
    if (!eid) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: NULL message\n");
        return;
    }
    fpd_data_t *fpd = find_by_vpmi_eid(eid, nullptr);
    if (!fpd) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Failed to get FPD data for %s (EDI = %s)\n", loc_of(eid->card_index),
                    EidText(eid).buf);
        return;
    }
    vpmi_eid_level_t level;
    vpmi_fpga_data_t data;
    // The level must still be in scope here, because data.eid points at it. req_id is handed back
    // so that the answer can be matched to its request.
    if (fill_fpga_data(fpd, &data, &level)) vpmi_resp_fpga_data(h, &data, 1, 0, req_id);
}

void on_connect(vpmi_handle_t h, int rc) {
    if (rc != 0) {
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD] ERROR: ns_connect_cb: Failed to connect to VPMI in code scope (rc = 0x%x), vpmi hdl %p\n",
                    unsigned(rc), static_cast<void *>(h));
        return;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP,
                "[FPD]: Connected to VPMI for node scope for FPD EID registration, vpmi hdl(old=%p) %p\n",
                static_cast<void *>(vpmi_hdl.load()), static_cast<void *>(h));
    // The handle is stored before the state: swd_fpd_register_eid tests the state first and then
    // loads the handle, so once it sees CONNECTED it also finds this handle.
    vpmi_hdl = h;
    vpmi_state = SWD_VPMI_CONNECTED;
    slotwarden_fsm *m = local_card_info.sm_data.machine;
    // The event is scheduled on the state machine instead of being handled in this callback on the
    // client's loop. Without a machine the state is still updated but no event is raised.
    if (m && slotwarden_fsm_asynchronous_schedule_on_ev_vpmi_connected(m, 0, int(m->id)) != 0)
        vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to schedule async ev_vpmi_connected event\n",
                    local_card_info.location_name);
}

// The connection is gone, whether the service or the client itself closed it.
void connection_lost() {
    // Set before the event is scheduled, so that a handler asking swd_fpd_vpmi_is_disconnected
    // already gets the new answer. The handle stays, for VpmiFilter::connect to use again.
    vpmi_state = SWD_VPMI_DISCONNECTED;
    if (slotwarden_fsm *m = local_card_info.sm_data.machine) slotwarden_fsm_schedule_on_ev_vpmi_disconnected(m);
}

void on_disconnect(vpmi_handle_t h) {
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Disconnecting from VPMI (node scope), vpmi hdl %p\n",
                static_cast<void *>(h));
    connection_lost();
}

void on_error(vpmi_handle_t, int code) {
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: VPMI CAPI Error callback (node scope). Error code: %d.\n", code);
}

// The directory's list of service endpoints: follow the node-scope service where it moves, drop
// the connection when none is advertised, and connect again when one is advertised while down. A
// disconnect of the client's own does what the service's does.
class VpmiFilter final : public SwdDsFilterClient {
public:
    // Lives for one on_endpoints call. It borrows the handle and never destroys it.
    explicit VpmiFilter(vpmi_handle_t h) : h_(h) {}
    bool wanted(const swd_ds_advert &e) const override {
        return e.cl_name == VPMI_DS_CL_NAME_VPMI && e.scope == VPMI_DS_SCOPE_NODE;
    }
    // CONNECTING counts as live, so that an attempt under way is not mistaken for a link that is
    // down.
    bool live() const override {
        const uint32_t st = vpmi_state.load();
        return st == SWD_VPMI_CONNECTED || st == SWD_VPMI_CONNECTING;
    }
    bool drop() override {
        // A refused disconnect leaves the state alone and raises no event, as the old connection
        // is still taken to be there.
        if (vpmi_disconnect(h_) != 0) return false;
        connection_lost();
        return true;
    }
    bool connect(uint32_t ip, uint16_t port) override {
        // Set before the call, so that a state stored by on_connect cannot be overwritten
        // afterwards. The exchange keeps the earlier value for the failure path: DISCONNECTED
        // becomes CONNECTING and, if the call fails, DISCONNECTED again.
        const uint32_t before = vpmi_state.exchange(SWD_VPMI_CONNECTING);
        if (vpmi_connect_with_endpoint(h_, ip, port, 0) == 0) return true;
        vpmi_state = before;
        return false;
    }
    // Turns the filter's events into trace lines and changes no state. The entry pointer is read
    // for kEntry alone, so it may be null for the other events.
    void say(Event ev, const swd_ds_advert *e, int err, uint32_t ip, uint16_t port) override {
        vtrace_hdl_t t = slotwarden_vtrace_fpd;
        switch (ev) {
        case kNoneLeft: vtrace_line(t, TP, "[FPD]: No info_count, disconnecting from VPMI node scope service\n"); break;
        case kNoneLeftFailed:
            vtrace_line(t, TP,
                        "[FPD] ERROR: failed to disconnect from VPMI node scope service after receiving info_count = 0 value\n");
            break;
        case kDecodeFailed:
            vtrace_line(t, TP, "[FPD] ERROR: Get VIPC endpoint failed with error code = 0x%x\n", unsigned(err));
            break;
        case kEntry:
            vtrace_line(t, TP, "[FPD]: VPMI filter: scope %d, ip 0x%x, port %u, attr_count %u, cl_name %u\n", int(e->scope),
                        ip, unsigned(port), e->attr_count, e->cl_name);
            break;
        case kSame:
            vtrace_line(t, TP, "[FPD]: VPMI nodes scope service still have same endpoint, no connection change is required\n");
            break;
        case kOldDropped: vtrace_line(t, TP, "[FPD]: Successful disconnected from old outdated VPMI node scope endpoint\n"); break;
        case kOldDropFailed:
            vtrace_line(t, TP, "[FPD] ERROR: failed to disconnect from outdated VPMI node scope endpoint\n");
            break;
        case kConnected:
            vtrace_line(t, TP, "[FPD]: Connected to VPMI node scope endpoint: ip 0x%x, port %u\n", ip, unsigned(port));
            break;
        case kConnectFailed:
            vtrace_line(t, TP, "[FPD] ERROR: Failed to connect to VPMI node scope endpoint: ip 0x%x, port %u\n", ip,
                        unsigned(port));
            break;
        }
    }

private:
    vpmi_handle_t h_;
};

void on_endpoints(vpmi_handle_t h, const vpmi_ds_entry_t *entries, uint32_t count) {
    // Start at zero because the result of the endpoint query is not checked; if it writes nothing,
    // the filter is given 0 and port 0 as the current endpoint.
    uint32_t cur_ip = 0;
    uint16_t cur_port = 0;
    vpmi_get_remote_endpoint(h, &cur_ip, &cur_port);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: VPMI node scope callback: curr_ip 0x%x, curr_port %u, info_count %d, vpmi hdl %p\n",
                cur_ip, unsigned(cur_port), int(count), static_cast<void *>(h));
    VpmiFilter f(h);
    // The filter gets a bare pointer into this vector, so the vector has to stay alive for the
    // whole run.
    const std::vector<swd_ds_advert> list = swd_ds_adverts(entries, count);
    swd_ds_filter_run(f, list.data(), uint32_t(list.size()), cur_ip, cur_port);
}

// Body of the client thread. The loop is created, connected and run on this one thread, which is
// why the callbacks above never run beside each other.
void *fpd_client_thread(void *) {
    swd_set_thread_name("FPD Client");
    levm_t *loop = levm_create("swd-fpd-levm", 0);
    if (!loop) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Failed to create Slotwarden FPD LEVM\n");
        return nullptr;
    }
    swd_fpd_levm = loop;
    if (swd_fpd_vpmi_connect(loop) != 0) {
        // The global is cleared before the loop is destroyed, so that it does not keep pointing at
        // a dead loop.
        swd_fpd_levm = nullptr;
        levm_destroy(loop);
        return nullptr;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Slotwarden FPD done. Blocking on levm\n");
    // Dispatches the connection's callbacks and the retry timer, and comes back only when the loop
    // ends.
    levm_block(loop);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Slotwarden FPD levm block exit\n");
    return nullptr;
}

} // namespace

extern "C" {

const char *swd_fpd_state_name(uint32_t code) {
    // The position in the table is the state code, so the order must not change: 3 gives
    // UPGRADING. There are 16 names, and a code of 16 or more falls back to UNKNOWN.
    static const char *const names[] = {"NOT READY", "CURRENT",  "IN QUEUE",  "UPGRADING", "DNLD DONE", "RLOAD REQ",
                                        "UPGD FAIL", "TIMEOUT",  "MISMATCH",  "NEED UPGD", "NO RESOUR", "ABORT",
                                        "UPGD PREP", "UPGD SKIP", "BACK IMG", "UNKNOWN"};
    return code < sizeof names / sizeof names[0] ? names[code] : "UNKNOWN";
}

// Accepts the local marker or a slot number. The result can be null and the callers here test it.
swd_card_info_t *swd_fpd_get_card_info(uint32_t card_index) {
    return swd_get_card_info(card_index == SWD_FPD_LOCAL_CARD_INDEX ? local_card_info.slot : card_index);
}

// Both helpers below copy by size, one by the EID's and the other by the record field's, so a
// difference would cut an EID short or read past it.
static_assert(sizeof(inv_eid_t) == sizeof(fpd_data_t::eid), "an FPD record holds a whole inventory EID");

inv_eid_t swd_fpd_inv_eid(const fpd_data_t *fpd) {
    inv_eid_t e;
    // Copied out bytewise, so the record's storage is never accessed through an inv_eid_t pointer.
    memcpy(&e, fpd->eid, sizeof e);
    return e;
}

void swd_fpd_set_inv_eid(fpd_data_t *fpd, const inv_eid_t *eid) { memcpy(fpd->eid, eid, sizeof fpd->eid); }

// Lets code elsewhere hold the same mutex over several field accesses. Between these two calls do
// not call swd_fpd_report_data, swd_fpd_card_info_by_eid or swd_fpd_eid_location: they take it too
// and would deadlock.
void swd_fpd_data_lock(void) { fpd_mu.lock(); }
void swd_fpd_data_unlock(void) { fpd_mu.unlock(); }

// Takes no lock, unlike swd_fpd_card_info_by_eid. A null EID or an unknown card leaves n at 0 and
// ends in the same error trace as an EID that is not found.
fpd_data_t *swd_fpd_find_data_by_eid(uint32_t card_index, const inv_eid_t *eid) {
    swd_card_info_t *card = eid ? swd_fpd_get_card_info(card_index) : nullptr;
    const uint32_t n = card ? std::min(card->fpd_count, SWD_FPD_MAX) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const inv_eid_t own = swd_fpd_inv_eid(&card->fpd[i]);
        if (inv_eid_compare(&own, eid) == 0) return &card->fpd[i];
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Cannot find FPD data from provided EID\n");
    return nullptr;
}

// Finds the card that holds an EID when the caller has no card index. The lock is held over the
// whole scan, and an EID that no card holds gives null without a trace.
swd_card_info_t *swd_fpd_card_info_by_eid(const inv_eid_t *eid) {
    if (!eid) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Received NULL EID\n");
        return nullptr;
    }
    std::lock_guard<std::mutex> g(fpd_mu);
    auto holds = [eid](const swd_card_info_t *card) {
        const uint32_t n = card ? std::min(card->fpd_count, SWD_FPD_MAX) : 0;
        for (uint32_t i = 0; i < n; ++i) {
            const inv_eid_t own = swd_fpd_inv_eid(&card->fpd[i]);
            if (inv_eid_compare(&own, eid) == 0) return true;
        }
        return false;
    };
    // The local card is tried first, from its own record. The loop then passes null for its slot,
    // which holds() answers with false, so it is not searched twice.
    if (holds(&local_card_info)) return &local_card_info;
    for (uint32_t slot = 0; slot < SWD_MAX_SLOTS; ++slot) {
        swd_card_info_t *card = slot == local_card_info.slot ? nullptr : swd_get_card_info(slot);
        if (holds(card)) return card;
    }
    return nullptr;
}

// The text belongs to the card record or is a literal, so the caller must not free it. A null or
// unknown EID and an empty name all give the fallback.
const char *swd_fpd_eid_location(const inv_eid_t *eid) {
    const swd_card_info_t *card = swd_fpd_card_info_by_eid(eid);
    return card && card->location_name[0] ? card->location_name : "unknown location";
}

// Writes node/card and then type/subtype/instance for each level, for example "0/3 TSI: 9/35/2".
// Text that does not fit is cut, and a null EID gives a lone newline.
char *swd_fpd_eid_text(const vpmi_eid_t *eid, char *buf, uint32_t size) {
    if (!buf || size == 0) return buf;
    if (!eid) {
        snprintf(buf, size, "\n");
        return buf;
    }
    size_t len = 0;
    // snprintf returns the length it wanted, which can exceed the room left, so len is held at
    // size - 1. With size 10, a head of 8 and a level of 7 would make 15; len becomes 9 and the
    // loop stops. An error also sets size - 1, to the same effect.
    auto took = [&](int n) { len = n < 0 ? size - 1 : std::min<size_t>(size - 1, len + size_t(n)); };
    took(snprintf(buf, size, "%u/%u TSI:", eid->node, eid->card_index));
    const uint32_t n = eid->levels ? std::min<uint32_t>(eid->level_count, VPMI_EID_LEVELS_MAX) : 0;
    for (uint32_t i = 0; i < n && len + 1 < size; ++i)
        took(snprintf(buf + len, size - len, " %u/%u/%u", eid->levels[i].type, eid->levels[i].subtype,
                      eid->levels[i].instance));
    return buf;
}

// Returns the first FPD of that type, so a type is expected once per card. Takes no lock.
fpd_data_t *swd_fpd_find_data_by_dev_type(uint32_t card_index, uint32_t dev_type) {
    swd_card_info_t *card = swd_fpd_get_card_info(card_index);
    const uint32_t n = card ? std::min(card->fpd_count, SWD_FPD_MAX) : 0;
    for (uint32_t i = 0; i < n; ++i)
        if (card->fpd[i].dev_type == dev_type) return &card->fpd[i];
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Cannot find FPD data from provided %s and device_type %d\n",
                loc_of(card_index), int(dev_type));
    return nullptr;
}

// Not the opposite of swd_fpd_vpmi_is_disconnected: for another card, and while the state is NONE
// or CONNECTING, both are false.
bool swd_fpd_vpmi_is_connected(uint32_t card_index) {
    return is_local(card_index) && vpmi_state.load() == SWD_VPMI_CONNECTED;
}

bool swd_fpd_vpmi_is_disconnected(uint32_t card_index) {
    return is_local(card_index) && vpmi_state.load() == SWD_VPMI_DISCONNECTED;
}

uint32_t swd_fpd_vpmi_state(void) { return vpmi_state.load(); }

int swd_fpd_vpmi_connect(levm_t *loop) {
    // The retry timer hangs on the loop given to the first call; later calls keep the existing
    // tree.
    if (!rereg_tree) {
        rereg_tree = mgd_timer_tree_new(0, 0);
        if (rereg_tree) levm_attach_tree_timer(loop, rereg_tree, on_rereg_timer, 0, 0, 0, nullptr);
    }
    vpmi_handle_t h = nullptr;
    int rc = vpmi_handle_create(&h, loop, 0);
    if (rc != 0) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Unable to instantiate VPMI handle (node scope), error: %d\n", rc);
        return rc;
    }
    // All callbacks are set before vpmi_connect, so that no event of the new connection can arrive
    // without its handler.
    vpmi_set_connect_callback(h, on_connect);
    vpmi_set_disconnect_callback(h, on_disconnect);
    vpmi_set_error_callback(h, on_error);
    vpmi_set_resp_register_eid_callback(h, on_register_resp);
    vpmi_set_ds_endpoint_filter_callback(h, on_endpoints);
    vpmi_set_get_fpga_data_callback(h, on_get_fpga_data);
    vpmi_set_resp_report_fpga_data_callback(h, on_report_resp);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Connecting to VPMI (node scope) ...\n");
    // Set before the attempt so that on_connect has the last word. When this function returns 0
    // the state may still be CONNECTING, and senders are refused until on_connect sets CONNECTED.
    vpmi_state = SWD_VPMI_CONNECTING;
    vpmi_hdl = h;
    rc = vpmi_connect(h, 0);
    if (rc != 0) {
        // The handle is withdrawn before it is destroyed, so that a sender loading it from now on
        // gets null.
        vpmi_hdl = nullptr;
        vpmi_handle_destroy(h);
        vpmi_state = SWD_VPMI_NONE;
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Failed connecting to VPMI (node scope), error: %d\n", rc);
        return rc;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Connected to %p\n", static_cast<void *>(h));
    return 0;
}

// Returns 0 once the thread exists. Failures inside it, such as a loop that cannot be created,
// reach the trace but not this caller.
int swd_fpd_client_start(void) {
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Starting Slotwarden FPD Client thread ...\n");
    pthread_t t;
    const int rc = pthread_create(&t, nullptr, fpd_client_thread, nullptr);
    if (rc != 0) {
        // pthread_create returns its error number and does not set errno, hence strerror(rc).
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Failed to created Slotwarden FPD client thread - %s\n", strerror(rc));
        return rc;
    }
    // Nobody joins the thread, so it is detached to free its resources when it ends.
    pthread_detach(t);
    return 0;
}

// Sends one registration; fpd must not be null. -1 means nothing was sent, other values come from
// the service call. A 0 does not mean registered: on_register_resp sets that once the answer
// arrives.
int swd_fpd_register_eid(fpd_data_t *fpd, uint32_t card_index) {
    const char *loc = loc_of(card_index);
    if (!swd_fpd_vpmi_is_connected(card_index)) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Not connected to VPMI service to register %s FPD EID for %s\n",
                    fpd->name, loc);
        return -1;
    }
    vpmi_handle_t h = vpmi_hdl.load();
    if (!h) {
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD] ERROR: EID registration failed due to vpmi hdl %p or vpmi not connected  = %d\n",
                    static_cast<void *>(h), int(vpmi_state.load()));
        return -1;
    }
    vpmi_eid_level_t level;
    vpmi_eid_t eid;
    if (!to_vpmi_eid(fpd, &eid, &level)) return -1;
    const int rc = vpmi_register_eid(h, &eid, 1, 0);
    if (rc != 0)
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s FPD VPMI registration failed on %s, error rc = %d\n", fpd->name,
                    loc, rc);
    return rc;
}

void swd_fpd_register_eids(swd_card_info_t *card) {
    if (!card) return;
    const char *loc = card->location_name;
    const uint32_t count = std::min(card->fpd_count, SWD_FPD_MAX);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: Start registration of %d EID\n", loc, int(count));
    // Runs from the highest sequence down: a count of 3 gives 2, 1, 0, and a count of 0 gives no
    // pass, as the test reads seq before it is lowered. Sequences are expected to be unique and
    // below count; a gap is traced and skipped.
    for (uint32_t seq = count; seq-- > 0;) {
        fpd_data_t *found = nullptr;
        for (uint32_t i = 0; i < count && !found; ++i) {
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: %s [%d] upg_seq = %d\n", loc, card->fpd[i].name, int(i),
                        int(card->fpd[i].upg_seq));
            if (card->fpd[i].upg_seq == seq) found = &card->fpd[i];
        }
        if (!found) {
            vtrace_line(slotwarden_vtrace_fpd, TP,
                        "[FPD] ERROR: %s: Could not find FPD image with upgrade sequence of %d to register EID with inventory DB\n",
                        loc, int(seq));
            continue;
        }
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Registering EID for %s on %s with seq# %d\n", found->name, loc, int(seq));
        // The result is ignored so that one failed FPD does not keep the rest from being
        // registered.
        swd_fpd_register_eid(found, found->card_index);
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: Finished sending EID registration to inventory\n", loc);
}

// Sends the FPD's present data. A return of 0 means it was sent; the move to READY waits for
// on_report_resp.
int swd_fpd_report_data(fpd_data_t *fpd) {
    if (!fpd) return -1;
    vpmi_handle_t h = vpmi_hdl.load();
    // Both are tested, since the handle outlives a lost connection and the state alone does not
    // supply one.
    if (!swd_fpd_vpmi_is_connected(fpd->card_index) || !h) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Cannot report FPD data due to missing VPMI connection\n");
        return -1;
    }
    vpmi_eid_level_t level;
    vpmi_fpga_data_t data;
    if (!fill_fpga_data(fpd, &data, &level)) return -1;
    const int rc = vpmi_report_fpga_data(h, &data, 0);
    if (rc != 0)
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: failed to report FPD data for EID %s (rc = 0x%x) in %s\n",
                    EidText(&data.eid).buf, unsigned(rc), loc_of(fpd->card_index));
    return rc;
}

void swd_fpd_report_all_data(swd_card_info_t *card) {
    if (!card) return;
    const uint32_t count = std::min(card->fpd_count, SWD_FPD_MAX);
    // Goes in array order, not by upgrade sequence, and carries on after a failed report.
    for (uint32_t i = 0; i < count; ++i) swd_fpd_report_data(&card->fpd[i]);
}

} // extern "C"
