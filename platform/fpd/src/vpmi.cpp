/*
 * Plays the service behind the vpmi client calls inside the process and lets a driver script its
 * behaviour. A client call is checked, recorded in the shared Service and answered by an Item
 * posted to the handle's loop, where run_item turns it into the matching callback. The
 * vpmi_drive_* calls read back the records, set the coming answers and post events of their own
 * through deliver. Registering, reporting and answering queries need a connected handle. The
 * Service's mutex guards its requests and answer settings.
 */
#include "vpmi.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <vector>

#include "levm.h"
#include "swd_standin.h"
#include "swd_standin_ds.h"

struct vpmi_handle {
    // Items carry this number instead of the pointer, so one that runs after its handle is gone
    // finds nothing and calls nobody.
    uint64_t id = 0;
    levm_t *loop = nullptr;
    // Each callback may stay null; run_item then drops that event.
    vpmi_connect_cb_t connect_cb = nullptr;
    vpmi_disconnect_cb_t disconnect_cb = nullptr;
    vpmi_error_cb_t error_cb = nullptr;
    vpmi_resp_register_eid_cb_t register_cb = nullptr;
    vpmi_ds_endpoint_filter_cb_t filter_cb = nullptr;
    vpmi_get_fpga_data_cb_t query_cb = nullptr;
    vpmi_resp_report_fpga_data_cb_t report_cb = nullptr;
    bool connected = false;
    bool ever_connected = false;
    uint32_t ip = VPMI_DEFAULT_IP;  // remote endpoint
    uint16_t port = VPMI_DEFAULT_PORT;
};

namespace {

enum class Op { Connect, Register, Report, Disconnect, Error, Query, Filter };

// An EID with its own copy of its levels.
struct OwnedEid {
    vpmi_eid_t eid{};
    std::vector<vpmi_eid_level_t> levels;
    explicit OwnedEid(const vpmi_eid_t &e) : eid(e) {
        // A null array counts as no levels whatever level_count says, and longer lists are cut to
        // VPMI_EID_LEVELS_MAX.
        const uint32_t n = e.levels ? std::min<uint32_t>(e.level_count, VPMI_EID_LEVELS_MAX) : 0;
        levels.assign(e.levels, e.levels + n);
        fix();
    }
    // A memberwise copy would leave eid.levels pointing into the source's vector. This also
    // matters when a vector of OwnedEid grows and copies its elements.
    OwnedEid(const OwnedEid &o) : eid(o.eid), levels(o.levels) { fix(); }
    OwnedEid &operator=(const OwnedEid &) = delete;
    void fix() {
        // Run after any change to levels; it also brings level_count down to what was really
        // stored.
        eid.levels = levels.empty() ? nullptr : levels.data();
        eid.level_count = uint32_t(levels.size());
    }
};

// One event waiting for a handle's loop. op decides which of the fields run_item reads, and
// run_item deletes the item.
struct Item {
    uint64_t handle_id = 0;
    Op op = Op::Connect;
    int code = 0;  // connect rc, error code, transport error
    std::vector<OwnedEid> eids;
    std::vector<uint32_t> acks;
    vpmi_report_fpga_data_resp_t report{};
    std::vector<vpmi_eid_level_t> report_levels;
    uint32_t req_id = 0;
    // Tells a query without an EID, delivered as a null pointer, from one whose EID is in eids.
    bool has_query = false;
    swd_standin::AdvertList<vpmi_ds_entry_t> entries;
};

// Adds the recorded requests and the prepared answers to the handle registry, which supplies the
// lock.
struct Service : swd_standin::Registry<vpmi_handle> {
    std::vector<vpmi_drive_request_t> requests;
    // One entry is used per vpmi_register_eid call; the three values below stay in force until
    // changed.
    std::deque<vpmi_drive_ack_t> script;
    uint32_t report_ack = 1;
    int report_capi = 0;
    int connect_rc = 0;
};
Service &svc() { return swd_standin::instance<Service>(); }

// Runs one item for its handle. The pointers passed to the callback lead into the item, so they
// are good only until the callback returns.
void run_item(void *arg) {
    Item *it = static_cast<Item *>(arg);
    if (vpmi_handle *h = svc().find(it->handle_id)) {
        switch (it->op) {
        case Op::Connect:
            if (h->connect_cb) h->connect_cb(h, it->code);
            break;
        case Op::Register: {
            std::vector<vpmi_eid_t> list;
            // These are shallow copies whose levels still belong to it->eids.
            for (auto &e : it->eids) list.push_back(e.eid);
            // The two counts are independent: three EIDs may come back with a single ack if the
            // script says so.
            vpmi_register_eid_resp_t resp{list.data(), uint32_t(list.size()), it->acks.data(), uint32_t(it->acks.size())};
            // With a nonzero code the callback gets a null response and must not read it.
            if (h->register_cb) h->register_cb(h, it->code ? nullptr : &resp, it->code);
            break;
        }
        case Op::Report:
            // Pointed here, at delivery, because until now report.eid may still hold the client's
            // pointer, whose array can be gone.
            it->report.eid.levels = it->report_levels.empty() ? nullptr : it->report_levels.data();
            if (h->report_cb) h->report_cb(h, it->code ? nullptr : &it->report, it->code);
            break;
        case Op::Disconnect:
            if (h->disconnect_cb) h->disconnect_cb(h);
            break;
        case Op::Error:
            if (h->error_cb) h->error_cb(h, it->code);
            break;
        case Op::Query:
            if (h->query_cb) h->query_cb(h, it->has_query ? &it->eids.front().eid : nullptr, it->req_id);
            break;
        case Op::Filter:
            if (h->filter_cb) h->filter_cb(h, it->entries.data(), it->entries.size());
            break;
        }
    }
    // Also reached when the handle wasn't found, so the item doesn't leak.
    delete it;
}

bool enqueue(vpmi_handle *h, Item *it) {
    it->handle_id = h->id;
    return swd_standin::post(h->loop, run_item, it);
}

// make runs once per picked handle, since each posted item is deleted on its own. Returns how many
// were queued, not how many callbacks ran.
template <typename Pick, typename Make> int deliver(Pick pick, Make make) {
    int n = 0;
    for (vpmi_handle *h : svc().select(pick)) n += enqueue(h, make()) ? 1 : 0;
    return n;
}

bool connected(vpmi_handle_t h) { return swd_standin::is_connected(svc(), h); }

// Records a request; the caller holds the lock.
void record_locked(vpmi_drive_kind_t kind, const vpmi_eid_t &eid, const vpmi_fpga_data_t *data, uint32_t req_id,
                   int status) {
    vpmi_drive_request_t r{};
    r.kind = kind;
    r.eid = eid;
    const uint32_t n = eid.levels ? std::min<uint32_t>(eid.level_count, VPMI_EID_LEVELS_MAX) : 0;
    // The levels go into the record's own store. It serves data.eid as well, because callers that
    // pass data also pass data->eid as eid.
    std::copy(eid.levels, eid.levels + n, r.level_store);
    r.eid.level_count = n;
    r.eid.levels = nullptr;  // the copy's storage moves with the record: the reader points it
    if (data) r.data = *data;
    r.data.eid.levels = nullptr;
    r.req_id = req_id;
    r.status = status;
    svc().requests.push_back(r);
}

} // namespace

extern "C" {

int vpmi_handle_create(vpmi_handle_t *out, struct levm *loop, int flags) {
    return int(swd_standin::create_handle(svc(), out, loop, flags));
}

void vpmi_handle_destroy(vpmi_handle_t h) { swd_standin::destroy_handle(svc(), h); }

SWD_STANDIN_SETTER(int, vpmi_set_connect_callback, vpmi_handle_t, connect_cb, vpmi_connect_cb_t)
SWD_STANDIN_SETTER(int, vpmi_set_disconnect_callback, vpmi_handle_t, disconnect_cb, vpmi_disconnect_cb_t)
SWD_STANDIN_SETTER(int, vpmi_set_error_callback, vpmi_handle_t, error_cb, vpmi_error_cb_t)
SWD_STANDIN_SETTER(int, vpmi_set_resp_register_eid_callback, vpmi_handle_t, register_cb, vpmi_resp_register_eid_cb_t)
SWD_STANDIN_SETTER(int, vpmi_set_ds_endpoint_filter_callback, vpmi_handle_t, filter_cb, vpmi_ds_endpoint_filter_cb_t)
SWD_STANDIN_SETTER(int, vpmi_set_get_fpga_data_callback, vpmi_handle_t, query_cb, vpmi_get_fpga_data_cb_t)
SWD_STANDIN_SETTER(int, vpmi_set_resp_report_fpga_data_callback, vpmi_handle_t, report_cb, vpmi_resp_report_fpga_data_cb_t)

int vpmi_connect(vpmi_handle_t h, int flags) {
    if (!h || flags != 0) return -EINVAL;
    // Injected errors are kept positive and returned negated, like the errno results around them.
    if (int err = svc().take_failure("connect")) return -err;
    Item *it = new Item;
    Item *listed = new Item;
    listed->op = Op::Filter;
    {
        std::lock_guard<std::mutex> g(svc().mu);
        // A nonzero connect_rc doesn't fail this call: it returns 0 and the code arrives through
        // the connect callback.
        it->code = svc().connect_rc;
        listed->entries.add_endpoint(vpmi_ds_entry_t{VPMI_DS_SCOPE_NODE, nullptr, 0, 0, VPMI_DS_CL_NAME_VPMI}, h->ip, h->port);
    }
    // Read before posting, because the loop may run and delete the item as soon as enqueue hands
    // it over.
    const bool up = it->code == 0;
    if (!enqueue(h, it)) {
        delete listed;
        return -EIO;
    }
    swd_standin::mark_connected(svc(), h, up);
    // Posted after the connect item, and only for a successful connection, so the endpoint list
    // follows the connect result.
    if (up) enqueue(h, listed);
    else delete listed;
    return 0;
}

int vpmi_get_remote_endpoint(vpmi_handle_t h, uint32_t *ip, uint16_t *port) {
    return swd_standin::remote_endpoint(svc(), h, ip, port);
}

int vpmi_is_connected(vpmi_handle_t h) { return h && connected(h) ? 1 : 0; }

int vpmi_disconnect(vpmi_handle_t h) { return swd_standin::client_disconnect(svc(), h); }

int vpmi_connect_with_endpoint(vpmi_handle_t h, uint32_t ip, uint16_t port, int flags) {
    // A default Item is a Connect with code 0, which reports success.
    return swd_standin::connect_endpoint(svc(), h, ip, port, flags, [](vpmi_handle *hh) { return enqueue(hh, new Item); });
}

int vpmi_register_eid(vpmi_handle_t h, const vpmi_eid_t *eids, uint32_t count, int flags) {
    (void)flags;
    if (!h || !eids || count == 0) return -EINVAL;
    if (!connected(h)) return -ENOTCONN;
    if (int err = svc().take_failure("register")) return -err;
    Item *it = new Item;
    it->op = Op::Register;
    {
        std::lock_guard<std::mutex> g(svc().mu);
        vpmi_drive_ack_t a{1, 0, 1, 0};
        // One scripted answer covers the whole call, however many EIDs it names; an empty script
        // keeps the default above.
        if (!svc().script.empty()) {
            a = svc().script.front();
            svc().script.pop_front();
        }
        for (uint32_t i = 0; i < count; ++i) {
            // Each EID becomes a request of its own, so registering three adds three to
            // vpmi_drive_request_count.
            record_locked(VPMI_DRIVE_REGISTER, eids[i], nullptr, 0, 0);
            it->eids.emplace_back(eids[i]);
        }
        // Adds an EID nobody asked for, the first one with another card_index. Two registered EIDs
        // then come back as three, while only two requests are recorded.
        if (a.extra_eid) {
            vpmi_eid_t stranger = eids[0];
            stranger.card_index = 0x7777;
            it->eids.emplace_back(stranger);
        }
        it->code = a.capi_err;
        // Repeats one ack value up to 64 times, independent of the number of EIDs.
        it->acks.assign(std::min<uint32_t>(a.ack_count, 64), a.ack);
    }
    return enqueue(h, it) ? 0 : -EIO;
}

int vpmi_report_fpga_data(vpmi_handle_t h, const vpmi_fpga_data_t *data, int flags) {
    (void)flags;
    if (!h || !data) return -EINVAL;
    if (!connected(h)) return -ENOTCONN;
    if (int err = svc().take_failure("report")) return -err;
    Item *it = new Item;
    it->op = Op::Report;
    {
        std::lock_guard<std::mutex> g(svc().mu);
        // The report is recorded even when the prepared answer is an error.
        record_locked(VPMI_DRIVE_REPORT, data->eid, data, 0, 0);
        it->code = svc().report_capi;
        it->report.ack = svc().report_ack;
    }
    it->report.eid = data->eid;
    const uint32_t n = data->eid.levels ? std::min<uint32_t>(data->eid.level_count, VPMI_EID_LEVELS_MAX) : 0;
    // Copies the levels while the client's array is still valid; run_item points the report at
    // this copy.
    it->report_levels.assign(data->eid.levels, data->eid.levels + n);
    it->report.eid.level_count = n;
    return enqueue(h, it) ? 0 : -EIO;
}

int vpmi_resp_fpga_data(vpmi_handle_t h, const vpmi_fpga_data_t *data, int last, int status, uint32_t req_id) {
    (void)last;
    if (!h || !data) return -EINVAL;
    if (!connected(h)) return -ENOTCONN;
    std::lock_guard<std::mutex> g(svc().mu);
    // Only recorded, under its req_id and status; no item is queued, so no callback follows.
    record_locked(VPMI_DRIVE_QUERY_ANSWER, data->eid, data, req_id, status);
    return 0;
}

size_t vpmi_drive_request_count(void) {
    std::lock_guard<std::mutex> g(svc().mu);
    return svc().requests.size();
}

int vpmi_drive_request(size_t index, vpmi_drive_request_t *out) {
    std::lock_guard<std::mutex> g(svc().mu);
    if (!out || index >= svc().requests.size()) return -1;
    *out = svc().requests[index];
    // Points at the store inside *out itself, so a plain copy of *out would still refer to the
    // original's levels.
    out->eid.levels = out->eid.level_count ? out->level_store : nullptr;
    out->data.eid.levels = out->data.eid.level_count ? out->level_store : nullptr;
    return 0;
}

void vpmi_drive_script_register(const vpmi_drive_ack_t *answers, size_t n) {
    std::lock_guard<std::mutex> g(svc().mu);
    svc().script.clear();
    // Replaces the old script and keeps at most 64 answers; a null array just clears it.
    for (size_t i = 0; answers && i < n && i < 64; ++i) svc().script.push_back(answers[i]);
}

// Applies to every later report until changed or reset, unlike the register script, which is used
// up.
void vpmi_drive_set_report_answer(uint32_t ack, int capi_err) {
    std::lock_guard<std::mutex> g(svc().mu);
    svc().report_ack = ack;
    svc().report_capi = capi_err;
}

void vpmi_drive_set_connect_rc(int rc) {
    std::lock_guard<std::mutex> g(svc().mu);
    svc().connect_rc = rc;
}

int vpmi_drive_wait_connected(size_t n, uint32_t timeout_ms) {
    return svc().wait_count([](const vpmi_handle *h) { return h->connected; }, n, timeout_ms);
}

int vpmi_drive_disconnect(void) {
    return deliver(swd_standin::pick_to_disconnect<vpmi_handle>, [] {
        Item *it = new Item;
        it->op = Op::Disconnect;
        return it;
    });
}

int vpmi_drive_reconnect(void) {
    int n = deliver(swd_standin::pick_to_reconnect<vpmi_handle>,
                    [] { return new Item; });
    svc().cv.notify_all();
    return n;
}

int vpmi_drive_error(int code) {
    return deliver([](vpmi_handle *h) { return h->connected; }, [code] {
        Item *it = new Item;
        it->op = Op::Error;
        it->code = code;
        return it;
    });
}

int vpmi_drive_query(const vpmi_eid_t *eid, uint32_t req_id) {
    // The EID is copied into a separate item for each connected handle, so the caller may free it
    // after the return.
    return deliver([](vpmi_handle *h) { return h->connected; }, [eid, req_id] {
        Item *it = new Item;
        it->op = Op::Query;
        it->req_id = req_id;
        it->has_query = eid != nullptr;
        if (eid) it->eids.emplace_back(*eid);
        return it;
    });
}

int vpmi_drive_advertise(const vpmi_ds_entry_t *entries, uint32_t count) {
    const swd_standin::AdvertList<vpmi_ds_entry_t> list(entries, count);
    // Goes to all handles, connected or not; each item takes its own copy of the list.
    return deliver([](vpmi_handle *) { return true; }, [&list] {
        Item *it = new Item;
        it->op = Op::Filter;
        it->entries = list;
        return it;
    });
}

int vpmi_drive_endpoint(uint32_t *ip, uint16_t *port) { return swd_standin::newest_endpoint(svc(), ip, port); }

void vpmi_drive_fail_next(const char *step, int err) { svc().set_failure(step, err); }

// Restores the default answers and drops records, script and injected failures; handles and their
// connections stay as they are.
void vpmi_drive_reset(void) {
    std::lock_guard<std::mutex> g(svc().mu);
    svc().requests.clear();
    svc().script.clear();
    svc().report_ack = 1;
    svc().report_capi = 0;
    svc().connect_rc = 0;
    svc().fail_next.clear();
}

} // extern "C"
