/*
 * Records the registrations and log lines clients send and answers each on the handle's event loop
 * as the driver has scripted. Those two calls check arguments, connection and injected failures in
 * that order, then store the request and queue an Item; run_item later finds the handle by id and
 * calls its callback. The scripted answer is copied into the Item when the request is made, so
 * changing the script affects later requests only. Requests, texts and answers sit in one Service
 * shared by client and driver calls, guarded by its mutex.
 */
#include "obfl_mgr.h"

#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "levm.h"
#include "swd_standin.h"
#include "swd_standin_ds.h"

struct obfl_mgr_handle {
    uint64_t id = 0;
    levm_t *loop = nullptr;
    // Any callback may stay null; run_item then drops the event without a trace.
    obfl_mgr_connect_cb_t connect_cb = nullptr;
    obfl_mgr_disconnect_cb_t disconnect_cb = nullptr;
    obfl_mgr_error_cb_t error_cb = nullptr;
    obfl_mgr_svc_regn_done_cb_t regn_cb = nullptr;
    obfl_mgr_svc_unregn_done_cb_t unregn_cb = nullptr;
    obfl_mgr_log_str_done_cb_t log_cb = nullptr;
    obfl_mgr_ds_endpoint_filter_cb_t filter_cb = nullptr;
    bool connected = false;
    bool ever_connected = false;
    uint32_t ip = OBFL_MGR_DEFAULT_IP;  // remote endpoint
    uint16_t port = OBFL_MGR_DEFAULT_PORT;
};

namespace {

enum class Op { Connect, Regn, Log, Disconnect, Error, Endpoints };

// One queued event, allocated by the sender and freed by run_item; op decides which fields count.
// In a Regn or Log item a non-zero code means that the callback gets no answer record.
struct Item {
    uint64_t handle_id = 0;
    Op op = Op::Connect;
    uint32_t code = 0;  // connect code, disconnect status, error code, transport error
    uint32_t slot = 0;
    obfl_mgr_svc_regn_done_t regn{};
    obfl_mgr_log_str_done_t log{};
    swd_standin::AdvertList<obfl_mgr_ds_entry_t> entries;
};

// The manager's constant part of its 64-bit error codes.
constexpr uint64_t kCodeBase = (uint64_t(0x01012C) << 32) | (uint64_t(0xCA1) << 20);

struct Service : swd_standin::Registry<obfl_mgr_handle> {
    std::vector<obfl_drive_request_t> requests;
    // A deque keeps existing elements in place when it grows at the end. In a vector, short
    // strings could move and leave the text pointers in requests dangling.
    std::deque<std::string> texts;  // owners of the recorded lines' texts (stable addresses)
    // Goes up by one for each recorded registration: 0x100, then 0x101. A reset does not put it
    // back, so ids are not reused afterwards.
    uint32_t next_client_id = 0x100;
    // The err values travel inside the answer record, while a non-zero capi value replaces the
    // record altogether.
    uint64_t regn_err = 0;
    uint32_t regn_capi = 0;
    uint64_t log_err = 0;
    uint32_t log_capi = 0;
    uint32_t connect_code = 0;
};
Service &svc() { return swd_standin::instance<Service>(); }

void run_item(void *arg) {
    Item *it = static_cast<Item *>(arg);
    // The handle may have been destroyed while the item waited. Looking it up by id turns that
    // case into a plain delete.
    if (obfl_mgr_handle *h = svc().find(it->handle_id)) {
        switch (it->op) {
        case Op::Connect:
            if (h->connect_cb) h->connect_cb(h, it->code);
            break;
        case Op::Regn:
            if (h->regn_cb) h->regn_cb(h, it->code ? nullptr : &it->regn, it->code, it->slot);
            break;
        case Op::Log:
            if (h->log_cb) h->log_cb(h, it->code ? nullptr : &it->log, it->code, it->slot);
            break;
        case Op::Disconnect:
            if (h->disconnect_cb) h->disconnect_cb(h, it->code);
            break;
        case Op::Error:
            // Undoes the cast made in obfl_drive_error, so a negative code arrives unchanged.
            if (h->error_cb) h->error_cb(h, int(it->code));
            break;
        case Op::Endpoints:
            // The list belongs to the item and goes away with it, so the callback must copy what
            // it keeps.
            if (h->filter_cb) h->filter_cb(h, it->entries.data(), it->entries.size());
            break;
        }
    }
    delete it;
}

bool enqueue(obfl_mgr_handle *h, Item *it) {
    it->handle_id = h->id;
    return swd_standin::post(h->loop, run_item, it);
}

// Calls make once per picked handle, since each item is freed on its own, and returns how many
// were posted rather than how many callbacks have run.
template <typename Pick, typename Make> int deliver(Pick pick, Make make) {
    int n = 0;
    for (obfl_mgr_handle *h : svc().select(pick)) n += enqueue(h, make(h)) ? 1 : 0;
    return n;
}

bool connected(obfl_mgr_handle_t h) { return swd_standin::is_connected(svc(), h); }

} // namespace

extern "C" {

// Out-of-range arguments are masked, not refused. Class 2 with code 5 gives 0x2001012CCA100005.
uint64_t obfl_drive_error_code(uint32_t cls, uint32_t code) {
    return (uint64_t(cls & 0xF) << 60) | kCodeBase | (code & 0xFFFFF);
}

long obfl_mgr_handle_create(obfl_mgr_handle_t *out, struct levm *loop, int flags) {
    return swd_standin::create_handle(svc(), out, loop, flags);
}

void obfl_mgr_handle_destroy(obfl_mgr_handle_t h) { swd_standin::destroy_handle(svc(), h); }

// The field named here is the one run_item calls for the event. The connect and disconnect
// callback types have the same signature, so the compiler would not notice those two being
// swapped.
SWD_STANDIN_SETTER(long, obfl_mgr_set_connect_callback, obfl_mgr_handle_t, connect_cb, obfl_mgr_connect_cb_t)
SWD_STANDIN_SETTER(long, obfl_mgr_set_disconnect_callback, obfl_mgr_handle_t, disconnect_cb, obfl_mgr_disconnect_cb_t)
SWD_STANDIN_SETTER(long, obfl_mgr_set_error_callback, obfl_mgr_handle_t, error_cb, obfl_mgr_error_cb_t)
SWD_STANDIN_SETTER(long, obfl_mgr_set_svc_regn_done_callback, obfl_mgr_handle_t, regn_cb, obfl_mgr_svc_regn_done_cb_t)
SWD_STANDIN_SETTER(long, obfl_mgr_set_svc_unregn_done_callback, obfl_mgr_handle_t, unregn_cb, obfl_mgr_svc_unregn_done_cb_t)
SWD_STANDIN_SETTER(long, obfl_mgr_set_ds_endpoint_filter_callback, obfl_mgr_handle_t, filter_cb, obfl_mgr_ds_endpoint_filter_cb_t)
SWD_STANDIN_SETTER(long, obfl_mgr_set_log_str_done_callback, obfl_mgr_handle_t, log_cb, obfl_mgr_log_str_done_cb_t)

long obfl_mgr_connect(obfl_mgr_handle_t h, int flags) {
    // A scripted connect code does not show in the return value: the call still returns 0, and the
    // callback reports the code.
    if (!h || flags != 0) return -EINVAL;
    if (int err = svc().take_failure("connect")) return -err;
    Item *it = new Item;
    it->op = Op::Connect;
    // Built before the connect code is known, so that the endpoint and the code are read under one
    // lock; it is deleted again if the connect does not succeed.
    Item *listed = new Item;
    listed->op = Op::Endpoints;
    {
        std::lock_guard<std::mutex> g(svc().mu);
        it->code = svc().connect_code;
        listed->entries.add_endpoint(obfl_mgr_ds_entry_t{3, nullptr, 0, 0, 1}, h->ip, h->port);
    }
    // Read before the item is posted, because the loop may run and delete it at any moment after
    // that.
    const bool up = it->code == 0;
    if (!enqueue(h, it)) {
        delete listed;
        return -EIO;
    }
    swd_standin::mark_connected(svc(), h, up);
    // Posted after the connect item, so that the client hears of the connection before it gets the
    // endpoint list.
    if (up) enqueue(h, listed);
    else delete listed;
    return 0;
}

int obfl_mgr_is_connected(obfl_mgr_handle_t h) { return h && connected(h) ? 1 : 0; }

int obfl_mgr_get_remote_endpoint(obfl_mgr_handle_t h, uint32_t *ip, uint16_t *port) {
    return swd_standin::remote_endpoint(svc(), h, ip, port);
}

long obfl_mgr_disconnect(obfl_mgr_handle_t h) { return swd_standin::client_disconnect(svc(), h); }

long obfl_mgr_connect_with_endpoint(obfl_mgr_handle_t h, uint32_t ip, uint16_t port, int flags) {
    return swd_standin::connect_endpoint(svc(), h, ip, port, flags, [](obfl_mgr_handle *hh) {
        // The item keeps its default code 0. This lambda does not read the scripted connect code,
        // and it queues no endpoint list.
        Item *it = new Item;
        it->op = Op::Connect;
        return enqueue(hh, it);
    });
}

long obfl_mgr_svc_registration(obfl_mgr_handle_t h, const obfl_mgr_svc_regn_req_t *req, uint32_t slot) {
    if (!h || !req) return -EINVAL;
    // Checked before take_failure, so a call on an unconnected handle does not use up an injected
    // failure. Calls refused here or by that failure are not recorded.
    if (!connected(h)) return -ENOTCONN;
    if (int err = svc().take_failure("registration")) return -err;
    Item *it = new Item;
    it->op = Op::Regn;
    it->slot = slot;
    {
        // One lock covers the record, the new client id and the scripted answer, so a driver call
        // on another thread cannot change the script halfway.
        std::lock_guard<std::mutex> g(svc().mu);
        obfl_drive_request_t r{};
        r.slot = slot;
        r.regn = *req;
        svc().requests.push_back(r);
        it->code = svc().regn_capi;
        // The id is used up even when regn_capi is non-zero and the callback gets a null answer.
        // The service type and msn are echoed from the request.
        it->regn = {svc().next_client_id++, req->svc_type, svc().regn_err, req->msn};
    }
    return enqueue(h, it) ? 0 : -EIO;
}

long obfl_mgr_log_str(obfl_mgr_handle_t h, const obfl_mgr_log_str_req_t *req, uint32_t slot) {
    // A null text must be refused here, since building a std::string from a null pointer is
    // undefined.
    if (!h || !req || !req->text) return -EINVAL;
    if (!connected(h)) return -ENOTCONN;
    if (int err = svc().take_failure("log")) return -err;
    Item *it = new Item;
    it->op = Op::Log;
    it->slot = slot;
    {
        std::lock_guard<std::mutex> g(svc().mu);
        svc().texts.emplace_back(req->text);
        obfl_drive_request_t r{};
        r.is_log = 1;
        r.slot = slot;
        r.log = *req;
        // The struct copy above still points at the caller's text, which may be gone after this
        // call, so the record is pointed at the stored string.
        r.log.text = svc().texts.back().c_str();
        svc().requests.push_back(r);
        it->code = svc().log_capi;
        it->log.err_code = svc().log_err;
    }
    return enqueue(h, it) ? 0 : -EIO;
}

size_t obfl_drive_request_count(void) {
    std::lock_guard<std::mutex> g(svc().mu);
    return svc().requests.size();
}

int obfl_drive_request(size_t index, obfl_drive_request_t *out) {
    std::lock_guard<std::mutex> g(svc().mu);
    if (!out || index >= svc().requests.size()) return -1;
    *out = svc().requests[index];
    return 0;
}

// Stays in force for all later registrations until it is set again or reset.
void obfl_drive_set_regn_answer(uint64_t err_code, uint32_t capi_err) {
    std::lock_guard<std::mutex> g(svc().mu);
    svc().regn_err = err_code;
    svc().regn_capi = capi_err;
}

void obfl_drive_set_log_answer(uint64_t err_code, uint32_t capi_err) {
    std::lock_guard<std::mutex> g(svc().mu);
    svc().log_err = err_code;
    svc().log_capi = capi_err;
}

void obfl_drive_set_connect_code(uint32_t code) {
    std::lock_guard<std::mutex> g(svc().mu);
    svc().connect_code = code;
}

int obfl_drive_wait_connected(size_t n, uint32_t timeout_ms) {
    return svc().wait_count([](const obfl_mgr_handle *h) { return h->connected; }, n, timeout_ms);
}

int obfl_drive_disconnect(uint32_t status) {
    return deliver(swd_standin::pick_to_disconnect<obfl_mgr_handle>,
                   [status](obfl_mgr_handle *) {
                       Item *it = new Item;
                       it->op = Op::Disconnect;
                       it->code = status;
                       return it;
                   });
}

int obfl_drive_reconnect(void) {
    int n = deliver(swd_standin::pick_to_reconnect<obfl_mgr_handle>,
                    [](obfl_mgr_handle *) {
                        Item *it = new Item;
                        it->op = Op::Connect;
                        return it;
                    });
    // Wakes threads waiting on the registry's condition variable, so they can look at the handles
    // again.
    svc().cv.notify_all();
    return n;
}

int obfl_drive_error(int code) {
    return deliver([](obfl_mgr_handle *h) { return h->connected; }, [code](obfl_mgr_handle *) {
        Item *it = new Item;
        it->op = Op::Error;
        it->code = uint32_t(code);
        return it;
    });
}

int obfl_drive_endpoints(const obfl_mgr_ds_entry_t *entries, uint32_t count) {
    // Built once from the caller's array and then copied into every item, as each item is freed
    // separately and may run after this call returns.
    const swd_standin::AdvertList<obfl_mgr_ds_entry_t> list(entries, count);
    // Picks every handle, connected or not, unlike obfl_drive_error.
    return deliver([](obfl_mgr_handle *) { return true; }, [&list](obfl_mgr_handle *) {
        Item *it = new Item;
        it->op = Op::Endpoints;
        it->entries = list;
        return it;
    });
}

int obfl_drive_endpoint(uint32_t *ip, uint16_t *port) { return swd_standin::newest_endpoint(svc(), ip, port); }

void obfl_drive_fail_next(const char *step, int err) { svc().set_failure(step, err); }

void obfl_drive_reset(void) {
    std::lock_guard<std::mutex> g(svc().mu);
    // Requests and texts are cleared together under one lock, because the records point into the
    // texts. Handles and their connections are left as they are.
    svc().requests.clear();
    svc().texts.clear();
    svc().regn_err = svc().log_err = 0;
    svc().regn_capi = svc().log_capi = svc().connect_code = 0;
    svc().fail_next.clear();
}

} // extern "C"
