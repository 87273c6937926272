// Directory-service client. Both modes produce the same items and hand them to one delivery
// routine on the handle's loop: the daemon mode from its transport handler, the in-process mode
// through the loop's delayed items.
#include "ds_internal.h"
#include "vtrace.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

using namespace ferrowel_ds_impl;

namespace {

// Runs directory handles that publish services and watch them, against either the daemon or the
// registry in this process. ferrowel_ds_connect settles which, and request then refuses work until
// the handle is connected. A daemon request leaves the caller's ctx in pending under its sequence
// number, and the answer with that number collects it. The handle's mutex guards its fields but is
// released before a user callback runs, so callbacks may call back into the handle. A reference
// count keeps the handle alive while posted items and transport events still use it.
constexpr uint32_t kReconnectDelayMs = 1000;
// Read only while a handle connects, so a later change does not move one that has started.
std::atomic<bool> g_in_process{false};

enum class Kind { Connected, Disconnected, Error, Published, Registered, Unregistered, Notify, NotifyDeleted };

// One event on its way to a callback. Copying an Item copies the pointers in info, not what they
// point to, so just one holder may free the record; deliver only borrows it.
struct Item {
    Kind kind;
    int32_t status = 0;
    uint32_t id = 0;
    void *ctx = nullptr;
    vidl_ds_service_publish_info info{};  // owned (Notify, NotifyDeleted)
};

}  // namespace

struct ferrowel_ds_handle final : Sink {
    std::mutex mu;
    // One reference belongs to the creator until destroy, one to each posted item, and one to each
    // transport event while it is handled.
    std::atomic<int> refs{1};
    levm_t *loop = nullptr;
    void *user_ctx = nullptr;
    // Given to ferrowel_ds_connect and passed to the connect and disconnect callbacks; separate
    // from user_ctx, which is only stored and returned.
    void *cb_ctx = nullptr;
    ferrowel_ds_status_cb on_connect = nullptr, on_disconnect = nullptr;
    ferrowel_ds_error_cb on_error = nullptr;
    ferrowel_ds_result_cb on_published = nullptr, on_registered = nullptr, on_unregistered = nullptr;
    ferrowel_ds_notify_cb on_notify = nullptr, on_deleted = nullptr;
    std::string address;
    ferrowel_ds_endpoint_factory_fn factory = nullptr;
    void *factory_ctx = nullptr;

    // Blocks a second connect. Unlike connected, it stays set while a lost connection is being
    // retried.
    bool started = false;
    // Set once and not cleared; from then on deliver drops items and request refuses calls.
    bool destroyed = false;
    bool in_process = false;
    bool connected = false;
    std::string path;
    // Null in in-process mode, before connecting and after destroy.
    vipc_handle_t *vh = nullptr;
    uint32_t next_seq = 1;
    // An entry leaves when its answer comes or its send fails, and all of them go when the
    // connection is lost.
    std::map<uint32_t, void *> pending;  // request sequence -> the caller's ctx

    void ref() { refs.fetch_add(1); }
    // May delete the handle, so a caller must not touch it afterwards unless it holds another
    // reference.
    void unref() {
        if (refs.fetch_sub(1) == 1) delete this;
    }

    int notify(uint32_t reg_id, const vidl_ds_service_publish_info &info) override;
    int notify_deleted(uint32_t reg_id, const char *service) override;
};

namespace {

using DS = ferrowel_ds_handle;

// Picks the callback under the lock and calls it after the lock is released. An item whose
// callback is unset, or whose handle is destroyed, is dropped silently; freeing its record stays
// with the caller in both cases.
void deliver(DS *ds, Item &it) {
    ferrowel_ds_status_cb status_cb = nullptr;
    ferrowel_ds_error_cb error_cb = nullptr;
    ferrowel_ds_result_cb result_cb = nullptr;
    ferrowel_ds_notify_cb notify_cb = nullptr;
    void *cb_ctx;
    {
        std::lock_guard g(ds->mu);
        if (ds->destroyed) return;
        cb_ctx = ds->cb_ctx;
        switch (it.kind) {
        case Kind::Connected: status_cb = ds->on_connect; break;
        case Kind::Disconnected: status_cb = ds->on_disconnect; break;
        case Kind::Error: error_cb = ds->on_error; break;
        case Kind::Published: result_cb = ds->on_published; break;
        case Kind::Registered: result_cb = ds->on_registered; break;
        case Kind::Unregistered: result_cb = ds->on_unregistered; break;
        case Kind::Notify: notify_cb = ds->on_notify; break;
        case Kind::NotifyDeleted: notify_cb = ds->on_deleted; break;
        }
    }
    if (status_cb != nullptr) status_cb(ds, it.status, cb_ctx);
    if (error_cb != nullptr) error_cb(ds, it.status);
    if (result_cb != nullptr) {
        // Lives on this stack frame, so a result callback must copy what it wants to keep.
        vidl_ds_registration rec{};
        rec.id = it.id;
        vidl_bit_set(rec.present, 0);
        result_cb(ds, &rec, int32_t(it.id), it.status, it.ctx);
    }
    if (notify_cb != nullptr) notify_cb(ds, &it.info);
}

struct Posted {
    DS *ds;
    Item item;
};

// Frees the record whether or not a callback saw it. The reference taken by post is dropped only
// after delivery, as it may be the last one.
void run_posted(void *arg) {
    auto *p = static_cast<Posted *>(arg);
    deliver(p->ds, p->item);
    record_free(&vidl_ds_service_publish_info_desc, &p->item.info);
    p->ds->unref();
    delete p;
}

// In-process mode: the item reaches the callbacks later, on the handle's loop.
int post(DS *ds, Item item) {
    // The item's record belongs to this function from here on: it is freed on both failure paths
    // and otherwise by run_posted.
    auto *p = new (std::nothrow) Posted{ds, item};
    if (p == nullptr) {
        record_free(&vidl_ds_service_publish_info_desc, &item.info);
        return -ENOMEM;
    }
    // Taken before the enqueue, because the loop may run the item, and drop this reference, before
    // the enqueue call returns.
    ds->ref();
    if (levm_delayed_ev_item_enqueue(ds->loop, run_posted, p) != 0) {
        record_free(&vidl_ds_service_publish_info_desc, &p->item.info);
        delete p;
        ds->unref();
        return -EAGAIN;
    }
    return 0;
}

// Copies the record because delivery happens later, when the source may be gone. If the copy
// fails, the item becomes an Error with -ENOMEM, so the client still hears that something was
// missed.
Item notify_item(Kind kind, uint32_t reg_id, const vidl_ds_service_publish_info &info) {
    Item it{kind};
    it.id = reg_id;
    if (vidl_ds_service_publish_info_duplicate(&it.info, &info, alloc_fn, nullptr) != VIDL_OK) {
        record_free(&vidl_ds_service_publish_info_desc, &it.info);
        it.kind = Kind::Error;
        it.status = -ENOMEM;
    }
    return it;
}

// Removes the entry as it returns it. An unknown sequence number gives null, which looks the same
// as a request made with a null ctx.
void *take_pending(DS *ds, uint32_t seq) {
    std::lock_guard g(ds->mu);
    auto f = ds->pending.find(seq);
    if (f == ds->pending.end()) return nullptr;
    void *ctx = f->second;
    ds->pending.erase(f);
    return ctx;
}

// Daemon mode: one message from the directory.
void on_message(DS *ds, const void *buf, uint32_t len) {
    WireMsg m;
    if (!wire_parse(buf, len, &m)) {
        Item e{Kind::Error, -EBADMSG};
        return deliver(ds, e);
    }
    Item it{Kind::Error};
    switch (m.op) {
    case kPublished:
    case kRegistered:
    case kUnregistered: {
        it.kind = m.op == kPublished ? Kind::Published : m.op == kRegistered ? Kind::Registered : Kind::Unregistered;
        it.status = m.status;
        // In answers, arg repeats the sequence number of the request; in notifications it holds
        // the registration id instead.
        it.ctx = take_pending(ds, m.arg);
        vidl_ds_registration r{};
        // An answer without a body keeps its own status and id 0. A body that does not decode
        // turns the status into -EBADMSG, even if the directory reported success.
        if (m.body_len != 0 && wire_decode(m, &vidl_ds_registration_desc, &r) != 0) it.status = -EBADMSG;
        it.id = r.id;
        break;
    }
    case kWithdrawn:
        // Taken only to clear the entry. A successful withdrawal is not reported, and a refused
        // one reaches the error callback, which has no ctx parameter.
        take_pending(ds, m.arg);
        if (m.status == 0) return;
        it.status = m.status;
        break;
    case kUndelivered:  // a change of ours did not reach every registered party
        it.status = -EPIPE;
        break;
    case kNotify:
    case kNotifyDeleted:
        it.kind = m.op == kNotify ? Kind::Notify : Kind::NotifyDeleted;
        it.id = m.arg;
        if (wire_decode(m, &vidl_ds_service_publish_info_desc, &it.info) != 0) {
            it.kind = Kind::Error;
            it.status = -EBADMSG;
        }
        break;
    default: it.status = -EBADMSG; break;
    }
    deliver(ds, it);
    // Delivery is direct here, with no posted item to own the record, so it is freed once the
    // callback has returned.
    record_free(&vidl_ds_service_publish_info_desc, &it.info);
}

void reconnect(DS *ds) {
    vipc_handle_t *vh;
    std::string path;
    {
        std::lock_guard g(ds->mu);
        // The disconnect callback may have destroyed the handle just before this, in which case
        // there is nothing to connect again.
        if (ds->destroyed || ds->vh == nullptr) return;
        vh = ds->vh;
        path = ds->path;
    }
    // Set on retries only; the first attempt, in ferrowel_ds_connect, does not ask for this delay.
    vipc_set_connect_delay(vh, kReconnectDelayMs);
    vipc_connect_path(vh, path.c_str(), ds);
}

void on_transport(vipc_handle_t *h, int ev, int err, void *buf, uint32_t len, uint32_t) {
    auto *ds = static_cast<DS *>(vipc_handle_get_user_context(h));
    // A callback run below may destroy the handle; this reference keeps it valid up to the last
    // line.
    ds->ref();
    // Messages are passed to on_message from inside this call, and a true result means the event
    // needs no more handling here.
    if (wire_buffer_event(h, ev, err, buf, len, [&](const void *b, uint32_t n) { on_message(ds, b, n); })) {
        ds->unref();
        return;
    }
    switch (ev) {
    case VIPC_EV_CONNECTED:
    case VIPC_EV_DISCONNECTED: {
        // A connected event with an error is a failed attempt, so it counts as down and leads to a
        // retry.
        bool up = ev == VIPC_EV_CONNECTED && err == 0;
        {
            std::lock_guard g(ds->mu);
            ds->connected = up;
            // Answers to these requests can no longer arrive, so their ctx values are dropped and
            // no result callback runs for them.
            if (!up) ds->pending.clear();
        }
        Item it{ev == VIPC_EV_CONNECTED ? Kind::Connected : Kind::Disconnected};
        // A failed attempt passes its error on unchanged, while a lost connection is reduced to
        // -1, or 0 when it closed without an error.
        it.status = ev == VIPC_EV_CONNECTED ? err : (err != 0 ? -1 : 0);
        deliver(ds, it);
        // Comes after delivery so that the client hears of the loss before the next attempt
        // begins.
        if (!up) reconnect(ds);
        break;
    }
    default: break;
    }
    ds->unref();
}

// The first source that gives an address wins: the factory, the handle's option, the in-process
// default, the environment variable, then the run directory.
std::string resolve_address(DS *ds) {
    ferrowel_ds_endpoint_factory_fn factory;
    void *fctx;
    std::string addr;
    {
        // Copied out so that the factory runs without the lock and may call functions on this
        // handle.
        std::lock_guard g(ds->mu);
        factory = ds->factory;
        fctx = ds->factory_ctx;
        addr = ds->address;
    }
    if (factory != nullptr) {
        char buf[256] = {};
        // The factory is told one byte less than the buffer holds, which keeps the final zero in
        // place. A failure or an empty answer falls through to the next source.
        if (factory(ds, buf, sizeof buf - 1, fctx) == 0 && buf[0] != 0) return buf;
    }
    if (!addr.empty()) return addr;
    if (g_in_process.load()) return FERROWEL_DS_INPROC;
    const char *env = getenv("SWD_DS_SOCKET");
    if (env != nullptr && *env != 0) return env;
    return std::string(vtrace_run_dir()) + "/" + FERROWEL_DS_SOCKET_NAME;
}

// A request to the directory: in-process it is answered at once, else it goes on the wire.
template <class InProc>
int request(DS *ds, Op op, const vidl_record_desc_t *desc, const void *rec, void *ctx, InProc in_proc) {
    vipc_handle_t *vh = nullptr;
    uint32_t seq = 0;
    {
        std::lock_guard g(ds->mu);
        if (ds->destroyed) return -EINVAL;
        // Requests made while the connection is down are refused, not queued, so a client has to
        // publish and register again after a reconnection.
        if (!ds->connected) return -ENOTCONN;
        if (!ds->in_process) {
            vh = ds->vh;
            seq = ds->next_seq++;
            // Stored before sending, since the answer can arrive on the loop's thread before
            // wire_send returns.
            ds->pending[seq] = ctx;
        }
    }
    if (vh == nullptr) return in_proc();
    int rc = wire_send(vh, op, seq, 0, desc, rec);
    // The caller learns of a failed send from the return value, so the waiting ctx is taken back
    // and no callback follows.
    if (rc != 0) take_pending(ds, seq);
    return rc;
}

}  // namespace

int ferrowel_ds_handle::notify(uint32_t reg_id, const vidl_ds_service_publish_info &info) {
    return post(this, notify_item(Kind::Notify, reg_id, info));
}

// Builds a record that holds just the service name. The cast is harmless because notify_item
// copies the record and does not write to the name.
int ferrowel_ds_handle::notify_deleted(uint32_t reg_id, const char *service) {
    vidl_ds_service_publish_info info{};
    info.service_name = const_cast<char *>(service);
    vidl_bit_set(info.present, 0);
    return post(this, notify_item(Kind::NotifyDeleted, reg_id, info));
}

extern "C" {

void ferrowel_ds_set_in_process(int on) { g_in_process.store(on != 0); }

// Only allocates; no connection is made until ferrowel_ds_connect. The loop pointer is kept and
// must stay valid as long as the handle. On failure with a non-null out, *out is null.
int ferrowel_ds_handle_create(ferrowel_ds_handle_t **out, levm_t *loop, void *ctx) {
    if (out == nullptr) return -EINVAL;
    *out = nullptr;
    if (loop == nullptr) return -EINVAL;
    auto *ds = new (std::nothrow) ferrowel_ds_handle;
    if (ds == nullptr) return -ENOMEM;
    ds->loop = loop;
    ds->user_ctx = ctx;
    *out = ds;
    return 0;
}

int ferrowel_ds_handle_destroy(ferrowel_ds_handle_t *ds) {
    if (ds == nullptr) return -EINVAL;
    vipc_handle_t *vh;
    bool in_process;
    {
        std::lock_guard g(ds->mu);
        if (ds->destroyed) return -EINVAL;
        // Set before anything is torn down, so items already queued find the flag and are dropped
        // instead of reaching the client.
        ds->destroyed = true;
        vh = ds->vh;
        ds->vh = nullptr;
        in_process = ds->in_process;
    }
    // Done after the lock is released, as is the transport's destruction below.
    if (in_process) Registry::in_process().drop_owner(ds);
    if (vh != nullptr) vipc_handle_destroy(vh);  // the daemon withdraws what went through it
    // The creator's reference is dropped from the loop, so a callback in progress there finishes
    // before the handle can go. If the loop takes no more items, it is dropped at once.
    if (levm_delayed_ev_item_enqueue(ds->loop, [](void *p) { static_cast<DS *>(p)->unref(); }, ds) != 0)
        ds->unref();
    return 0;
}

int ferrowel_ds_set_user_context(ferrowel_ds_handle_t *ds, void *ctx) {
    if (ds == nullptr) return -EINVAL;
    std::lock_guard g(ds->mu);
    ds->user_ctx = ctx;
    return 0;
}

void *ferrowel_ds_get_user_context(ferrowel_ds_handle_t *ds) {
    if (ds == nullptr) return nullptr;
    std::lock_guard g(ds->mu);
    return ds->user_ctx;
}

int ferrowel_ds_set_option(ferrowel_ds_handle_t *ds, int option, const char *value) {
    if (ds == nullptr || option != FERROWEL_DS_OPT_ADDRESS || value == nullptr) return -EINVAL;
    std::lock_guard g(ds->mu);
    // Takes effect at the next ferrowel_ds_connect; a handle that is already started keeps its
    // path, also when it reconnects.
    ds->address = value;
    return 0;
}

int ferrowel_ds_set_ds_endpoint_factory(ferrowel_ds_handle_t *ds, ferrowel_ds_endpoint_factory_fn fn, void *ctx) {
    if (ds == nullptr) return -EINVAL;
    std::lock_guard g(ds->mu);
    ds->factory = fn;
    ds->factory_ctx = ctx;
    return 0;
}

int ferrowel_ds_connect(ferrowel_ds_handle_t *ds, void *ctx) {
    if (ds == nullptr) return -EINVAL;
    // Resolved before the lock is taken, because resolve_address takes the same mutex and may run
    // the client's factory.
    std::string addr = resolve_address(ds);
    vipc_handle_t *vh = nullptr;
    {
        std::lock_guard g(ds->mu);
        if (ds->destroyed) return -EINVAL;
        if (ds->started) return -EALREADY;
        ds->cb_ctx = ctx;
        if (addr == FERROWEL_DS_INPROC) {
            // The handle counts as connected at once, so in-process requests work even before the
            // connect callback has run.
            ds->started = ds->in_process = ds->connected = true;
        } else {
            if (vipc_handle_create(0, &vh) != 0) return -ENOMEM;
            vipc_handle_set_name(vh, "ferrowel_ds");
            // Must be set before the handle is attached, as on_transport finds its ds through this
            // context.
            vipc_handle_set_user_context(vh, ds);
            if (int rc = levm_attach_vipc_handle(ds->loop, vh, on_transport, 0, 0, 0)) {
                vipc_handle_destroy(vh);
                return rc;
            }
            ds->vh = vh;
            // Kept for reconnect, which goes back to the same path without resolving the address
            // again.
            ds->path = addr;
            ds->started = true;
        }
    }
    // Posted rather than called here, so the connect callback runs on the loop, as it does with
    // the daemon.
    if (vh == nullptr) return post(ds, Item{Kind::Connected});
    int rc = vipc_connect_path(vh, addr.c_str(), ds);
    if (rc != 0) {
        // Undone so that ferrowel_ds_connect can be called again; leaving started set would make
        // it answer -EALREADY.
        std::lock_guard g(ds->mu);
        ds->started = false;
        ds->vh = nullptr;
    }
    if (rc != 0) vipc_handle_destroy(vh);
    return rc;
}

#define DS_SETTER(fn, member, type)                \
    void fn(ferrowel_ds_handle_t *ds, type cb) {   \
        if (ds == nullptr) return;                 \
        std::lock_guard g(ds->mu);                 \
        ds->member = cb;                           \
    }
// deliver looks the callback up at delivery time, so a change also applies to items already
// queued, and null turns a callback off. Setting them before ferrowel_ds_connect avoids missing
// the first connected event.
DS_SETTER(ferrowel_ds_set_connect_callback, on_connect, ferrowel_ds_status_cb)
DS_SETTER(ferrowel_ds_set_disconnect_callback, on_disconnect, ferrowel_ds_status_cb)
DS_SETTER(ferrowel_ds_set_error_callback, on_error, ferrowel_ds_error_cb)
DS_SETTER(ferrowel_ds_set_published_service_callback, on_published, ferrowel_ds_result_cb)
DS_SETTER(ferrowel_ds_set_registered_service_callback, on_registered, ferrowel_ds_result_cb)
DS_SETTER(ferrowel_ds_set_unregistered_service_callback, on_unregistered, ferrowel_ds_result_cb)
DS_SETTER(ferrowel_ds_set_notify_service_callback, on_notify, ferrowel_ds_notify_cb)
DS_SETTER(ferrowel_ds_set_notify_deleted_service_callback, on_deleted, ferrowel_ds_notify_cb)
#undef DS_SETTER

int ferrowel_ds_publish_service(ferrowel_ds_handle_t *ds, const vidl_ds_service_publish_info *info, void *ctx) {
    if (ds == nullptr || info == nullptr) return -EINVAL;
    // Checked before the mode matters, so a malformed record fails at once, in the return value,
    // with either directory.
    if (int rc = check_publish(*info)) return rc;
    return request(ds, kPublish, &vidl_ds_service_publish_info_desc, info, ctx, [&] {
        Item it{Kind::Published};
        it.ctx = ctx;
        it.id = Registry::in_process().next_id();
        // A refusal travels as the item's status: the call itself returns 0 once the item is
        // posted, and the callback gets the error.
        it.status = Registry::in_process().publish(ds, *info);
        return post(ds, it);
    });
}

int ferrowel_ds_withdraw_service(ferrowel_ds_handle_t *ds, const char *service_name, void *ctx) {
    if (ds == nullptr || service_name == nullptr || *service_name == 0) return -EINVAL;
    vidl_ds_service_query q{};
    q.service_name = const_cast<char *>(service_name);
    vidl_bit_set(q.present, 0);
    // In-process the registry's result is returned directly and no callback runs.
    return request(ds, kWithdraw, &vidl_ds_service_query_desc, &q, ctx,
                   [&] { return Registry::in_process().withdraw(ds, service_name); });
}

int ferrowel_ds_register_service_notification(ferrowel_ds_handle_t *ds, const vidl_ds_service_query *query,
                                              void *ctx) {
    if (ds == nullptr || query == nullptr) return -EINVAL;
    if (int rc = check_query(*query)) return rc;
    return request(ds, kRegister, &vidl_ds_service_query_desc, query, ctx, [&] {
        Registry &r = Registry::in_process();
        Item it{Kind::Registered};
        it.ctx = ctx;
        it.id = r.next_id();
        // Posted before the registration is added, because adding it can bring a notification at
        // once, and the registered callback has to come first. If posting fails, nothing has been
        // registered.
        if (int rc = post(ds, it)) return rc;
        r.add_registration(it.id, ds, ds, *query);
        return 0;
    });
}

int ferrowel_ds_unregister_service_notification(ferrowel_ds_handle_t *ds, uint32_t id, void *ctx) {
    if (ds == nullptr || id == 0) return -EINVAL;
    vidl_ds_registration reg{};
    reg.id = id;
    vidl_bit_set(reg.present, 0);
    return request(ds, kUnregister, &vidl_ds_registration_desc, &reg, ctx, [&] {
        Item it{Kind::Unregistered};
        it.ctx = ctx;
        it.id = id;
        // A failed removal is reported in the callback's status, not in this call's return value.
        it.status = Registry::in_process().remove_registration(ds, id);
        return post(ds, it);
    });
}

}  // extern "C"
