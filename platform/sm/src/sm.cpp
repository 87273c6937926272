/*
 * Plays the shelf manager inside the client's own process. A call checks its arguments, takes any
 * injected failure, and queues an Item that run_item later delivers on the handle's loop. Requests
 * are recorded, and the preset answer is copied, under the registry's mutex. Callbacks run without
 * that mutex held, so they may call back into these functions.
 */
#include "sm.h"

#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

#include "levm.h"
#include "swd_standin.h"

struct sm_handle {
    // Stays 0 until the registry assigns an id; those start at 1, so 0 matches no handle.
    uint64_t id = 0;
    levm_t *loop = nullptr;
    sm_connect_cb_t connect_cb = nullptr;
    sm_disconnect_cb_t disconnect_cb = nullptr;
    sm_error_cb_t error_cb = nullptr;
    sm_response_cb_t graceful_cb = nullptr;
    sm_response_cb_t forced_cb = nullptr;
    // Set by sm_connect once the connect callback is queued, so it can be true before that
    // callback has run.
    bool connected = false;
};

namespace {

enum class Op { Connect, Response, Disconnect, Error };

// One shape for the four operations: graceful picks the response callback, and status holds the
// callback status for a Response but the error code for an Error.
struct Item {
    uint64_t handle_id;
    Op op;
    bool graceful;
    sm_card_shutdown_resp_t resp;
    int status;
    void *ctx;
};

struct Service : swd_standin::Registry<sm_handle> {
    std::vector<sm_drive_request_t> requests;
    sm_card_shutdown_resp_t result{1, 0};
    int capi_status = 0;
};
Service &svc() { return swd_standin::instance<Service>(); }

int take_failure(const char *step) { return svc().take_failure(step); }

// Runs on the loop and owns the item, which is freed even when its handle is gone or has no
// callback set.
void run_item(void *arg) {
    Item *it = static_cast<Item *>(arg);
    if (sm_handle *h = svc().find(it->handle_id)) {
        switch (it->op) {
        case Op::Connect:
            if (h->connect_cb) h->connect_cb(h, 0, nullptr);
            break;
        case Op::Response: {
            sm_response_cb_t cb = it->graceful ? h->graceful_cb : h->forced_cb;
            // The record lives inside the item and is freed after the callback returns, so a
            // client that needs it longer must copy it. The last flag is 1 because a request gets
            // a single response.
            if (cb) cb(h, it->status ? nullptr : &it->resp, 1, it->status, it->ctx);
            break;
        }
        case Op::Disconnect:
            // Cleared before the callback, so a request made from inside it already gets
            // -ENOTCONN.
            h->connected = false;
            if (h->disconnect_cb) h->disconnect_cb(h);
            break;
        case Op::Error:
            if (h->error_cb) h->error_cb(h, it->status);
            break;
        }
    }
    delete it;
}

// Takes over the item: post frees it when the loop refuses it, so callers must not touch it
// afterwards. The id is filled in here, which is why items are built with 0.
bool enqueue(sm_handle *h, Item *it) {
    it->handle_id = h->id;
    return swd_standin::post(h->loop, run_item, it);
}

// Calls make once per connected handle, because each delivery frees its own item, and returns how
// many were queued.
template <typename Make> int deliver_all(Make make) {
    int n = 0;
    for (sm_handle *h : svc().select([](const sm_handle *c) { return c->connected; })) n += enqueue(h, make()) ? 1 : 0;
    return n;
}

long request(sm_handle_t h, const sm_card_shutdown_req_t *req, void *ctx, bool graceful) {
    if (!h || !req) return -EINVAL;
    if (!h->connected) return -ENOTCONN;
    // Taken after the checks above, so a call refused for its arguments or connection leaves the
    // injected failure for the next one.
    if (int err = take_failure("request")) return -err;
    Item *it = new Item{0, Op::Response, graceful, {}, 0, ctx};
    {
        // The answer is fixed now, not at delivery: a later sm_drive_set_result does not change a
        // response still waiting on the loop.
        std::lock_guard<std::mutex> g(svc().mu);
        svc().requests.push_back({graceful ? 1 : 0, *req});
        it->resp = svc().result;
        it->status = svc().capi_status;
    }
    // If the loop refuses the item the request stays recorded, though the caller gets -EIO.
    return enqueue(h, it) ? 0 : -EIO;
}

} // namespace

extern "C" {

long sm_handle_create(sm_handle_t *out, struct levm *loop, int flags) {
    if (!out || !loop || flags != 0) return -EINVAL;
    if (int err = take_failure("create")) return -err;
    sm_handle *h = new (std::nothrow) sm_handle;
    if (!h) return -ENOMEM;
    h->loop = loop;
    std::lock_guard<std::mutex> g(svc().mu);
    svc().add_locked(h);
    *out = h;
    return 0;
}

void sm_handle_destroy(sm_handle_t h) {
    if (!h) return;
    // Unregistered before the delete, so items still queued for this id find no handle and are
    // dropped.
    svc().remove(h->id);
    delete h;
}

// A null callback is accepted and turns that notification off, since run_item tests each one
// before calling it.
#define SM_SET(fn, field, type)                                                                                    \
    long fn(sm_handle_t h, type cb) {                                                                              \
        if (!h) return -EINVAL;                                                                                    \
        h->field = cb;                                                                                             \
        return 0;                                                                                                  \
    }
SM_SET(sm_set_connect_callback, connect_cb, sm_connect_cb_t)
SM_SET(sm_set_disconnect_callback, disconnect_cb, sm_disconnect_cb_t)
SM_SET(sm_set_error_callback, error_cb, sm_error_cb_t)
SM_SET(sm_set_response_card_graceful_shutdown_callback, graceful_cb, sm_response_cb_t)
SM_SET(sm_set_response_card_shutdown_callback, forced_cb, sm_response_cb_t)
#undef SM_SET

long sm_connect(sm_handle_t h, int flags) {
    if (!h || flags != 0) return -EINVAL;
    if (int err = take_failure("connect")) return -err;
    // Queued before anything the driver may send once it sees the handle connected.
    if (!enqueue(h, new Item{0, Op::Connect, false, {}, 0, nullptr})) return -EIO;
    std::lock_guard<std::mutex> g(svc().mu);
    h->connected = true;
    svc().cv.notify_all();
    return 0;
}

// No disconnect callback follows. Responses already queued are still delivered, because run_item
// does not look at connected.
long sm_disconnect(sm_handle_t h, int flags) {
    (void)flags;
    if (!h) return -EINVAL;
    std::lock_guard<std::mutex> g(svc().mu);
    h->connected = false;
    return 0;
}

long sm_card_graceful_shutdown(sm_handle_t h, const sm_card_shutdown_req_t *req, void *ctx) {
    return request(h, req, ctx, true);
}
long sm_card_shutdown(sm_handle_t h, const sm_card_shutdown_req_t *req, void *ctx) { return request(h, req, ctx, false); }

size_t sm_drive_request_count(void) {
    std::lock_guard<std::mutex> g(svc().mu);
    return svc().requests.size();
}

int sm_drive_request(size_t index, sm_drive_request_t *out) {
    std::lock_guard<std::mutex> g(svc().mu);
    if (!out || index >= svc().requests.size()) return -1;
    *out = svc().requests[index];
    return 0;
}

void sm_drive_set_result(int has_status, int status, int capi_status) {
    std::lock_guard<std::mutex> g(svc().mu);
    svc().result = sm_card_shutdown_resp_t{uint8_t(has_status ? 1 : 0), status};
    svc().capi_status = capi_status;
}

int sm_drive_wait_connected(size_t n, uint32_t timeout_ms) {
    return svc().wait_count([](const sm_handle *h) { return h->connected; }, n, timeout_ms);
}

// Handles are marked down when the item runs, so requests are still taken until the loop gets to
// it.
int sm_drive_disconnect(void) { return deliver_all([] { return new Item{0, Op::Disconnect, false, {}, 0, nullptr}; }); }
int sm_drive_error(int code) { return deliver_all([code] { return new Item{0, Op::Error, false, {}, code, nullptr}; }); }

// An err of 0 or below is ignored by set_failure; pass EBUSY to get -EBUSY back.
void sm_drive_fail_next(const char *step, int err) { svc().set_failure(step, err); }

// Handles stay registered and keep their connected state.
void sm_drive_reset(void) {
    std::lock_guard<std::mutex> g(svc().mu);
    svc().requests.clear();
    svc().result = sm_card_shutdown_resp_t{1, 0};
    svc().capi_status = 0;
    svc().fail_next.clear();
}

} // extern "C"
