// Client side: one handle per connection to a service, found through the directory service or
// given an endpoint, with the handshake, replies to its requests and reconnection.
#include "peer.h"
#include "vtrace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace swd_capi {

namespace {
// Every automatic reconnection waits this long, so a server that is down or refuses us costs one
// attempt a second, not a busy loop.
constexpr uint32_t kReconnectDelayMs = 1000;
}  // namespace

// A client goes from connect to handshake to open: connection_event sends our init message and
// arms hs_timer, and handshake_done reports success or drops the connection. Failures are reported
// through the Connect, Error or Disconnect callback, and most paths then go through reconnect,
// which redials the stored endpoint. The pending table belongs to one connection, so it is drained
// whenever that connection goes away. State shared with the transport's event handling is changed
// under Lock, which is let go before application callbacks run.
struct Client final : Peer {
    ferrowel_ds_handle_t *ds = nullptr;
    // Last endpoint given to client_connect_with_endpoint; reconnect does nothing until
    // have_stored is set.
    vidl_vipc_endpoint stored{};
    bool have_stored = false;
    // Handed to the Connect and Disconnect callbacks; each connect or disconnect call replaces it.
    void *cb_ctx = nullptr;
    ferrowel_ds_endpoint_factory_fn factory = nullptr;
    void *factory_ctx = nullptr;
    char *instance = nullptr;
    uint32_t registration = 0;
    mgd_timer_tree_t *timers = nullptr;
    mgd_timer_leaf_t *hs_timer = nullptr;

    // Frees the timer tree that client_destroy only detached, so the tree lives as long as the
    // Client its leaf points to.
    ~Client() override {
        free(instance);
        deadlines_free(timers);
    }
    void *app_handle() override { return this; }
    const Direction &incoming() const override { return svc->s2c; }

    // Takes the lock itself, so callers release theirs first. It gives up when the handle is being
    // destroyed, the user asked to disconnect, or no endpoint is known yet; otherwise it dials
    // after the one-second delay.
    void reconnect(vipc_handle_t *tr) {
        Lock lk(tr);
        if (destroying.load() || user_disc || !have_stored || t == nullptr) return;
        vipc_set_connect_delay(tr, kReconnectDelayMs);
        vipc_connect(tr, 0, &stored, this);
    }
    // Pending requests are drained between the drop and the new attempt, because their replies
    // could only have come over the old connection.
    void drop_and_reconnect(vipc_handle_t *tr) {
        vipc_silent_disconnect(tr);
        {
            Lock lk(tr);
            drain_pending(&pending);
        }
        reconnect(tr);
    }
    void connect_cb(int32_t code) { call_generic(Generic::Connect, code, cb_ctx); }
    void error_cb(int32_t code) { call_generic(Generic::Error, code, nullptr); }

    // A server that accepts the connection but never sends its handshake would hold the handle
    // in the handshake for good; it is dropped and tried again like a refused one.
    void handshake_overdue() {
        vipc_handle_t *tr = t;
        if (tr == nullptr || destroying.load()) return;
        // The deadline can fire just as the handshake ends another way. Under the lock, a cleared
        // hs_pending means the outcome is already settled, so nothing is reported or dropped.
        Lock lk(tr);
        if (!hs_pending || destroying.load()) return;
        hs_pending = false;
        error = -ETIMEDOUT;
        lk.unlock();
        connect_cb(-ETIMEDOUT);
        drop_and_reconnect(tr);
    }

    // Success reaches the application only here, not when the transport connects. Accepting also
    // lifts the small message limit that connection_event set for the handshake; without that,
    // ordinary messages would still be held to the header's size.
    void handshake_done(vipc_handle_t *tr, bool accepted) override {
        mgd_timer_leaf_stop(hs_timer);
        if (accepted) {
            vipc_set_max_message_size(tr, VIPC_MAX_MESSAGE_DEFAULT);
            connect_cb(0);
        } else {
            drop_and_reconnect(tr);
        }
    }
    // A repeated server handshake is checked again; a refusal drops the connection.
    bool repeats_handshake() const override { return true; }
    void handshake_repeated(vipc_handle_t *) override {}
    void early_message(vipc_handle_t *tr) override {
        connect_cb(-18);
        drop_and_reconnect(tr);
    }
    void bad_header(vipc_handle_t *tr, bool was_pending) override {
        if (was_pending) {
            connect_cb(-7);
            drop_and_reconnect(tr);
        } else {
            error_cb(-7);
            vipc_disconnect(tr, this);  // the loss handling reconnects
        }
    }
    void bad_payload(vipc_handle_t *tr) override {
        error_cb(-8);
        drop_and_reconnect(tr);
    }
    void transfer_failed(vipc_handle_t *, int32_t code) override { error_cb(code); }
    // Clearing hs_pending under the lock decides which callback gets the -4: Connect while the
    // handshake was still open, Error afterwards. The connection itself is left as it is.
    void no_receive_buffer(vipc_handle_t *tr) override {
        Lock lk(tr);
        bool was_pending = hs_pending;
        hs_pending = false;
        lk.unlock();
        if (was_pending) connect_cb(-4);
        else error_cb(-4);
    }
    void receive_gone(vipc_handle_t *) override {}

    void connection_event(vipc_handle_t *tr, Lock &lk, int err) override {
        if (err != 0) {
            int32_t code = vipc_get_error(tr);
            // A failed attempt always leaves a nonzero error: if the transport reports 0, -1 is
            // stored and passed on instead.
            error = code != 0 ? code : -1;
            code = error;
            lk.unlock();
            connect_cb(code);
            reconnect(tr);
            return;
        }
        vidl_vipc_endpoint local{};
        if (vipc_get_local_endpoint(tr, &local) == 0) own_ip = local.ip_addr;
        if (own_ip != 0 && (vtrace_get_node_id() == 0 || vtrace_get_node_id() == 0x7F000001u))
            vtrace_set_node_id(own_ip);
        // The flag, the size limit and the deadline are all in place before the init message goes
        // out, so an early answer or a silent server meets a prepared handshake state.
        hs_pending = true;
        // Nothing but a handshake frame may come first: a longer one is cut off unread.
        vipc_set_max_message_size(tr, 4 + CAPI_HEADER_MAX_ENCODED);
        uint32_t period = kHandshakeTimeoutMs;
        mgd_timer_leaf_start(hs_timer, &period);
        capi_send_init_msg(tr, expected_name(), CAPI_INIT_MSG_ID, capi_get_unique_id_in_process(), own_ip,
                           SWD_CAPI_VERSION);
    }

    // Loss during the handshake counts as a failed connect (-1); later it is a Disconnect, with -1
    // on error and 0 otherwise. When bit 0 of flags is set, the table is drained but there is no
    // callback and no reconnection.
    void lost(vipc_handle_t *tr, Lock &lk, int err, uint32_t flags) override {
        drain_pending(&pending);
        bool was_pending = hs_pending;
        hs_pending = false;
        lk.unlock();
        if (flags & 1u) return;
        if (was_pending) connect_cb(-1);
        else call_generic(Generic::Disconnect, err != 0 ? -1 : 0, cb_ctx);
        lk.lock();
        // Tested after the callback, so a client_disconnect made inside it still stops the
        // reconnection. The flag is used up here, which lets a later connection reconnect again.
        if (user_disc) {
            user_disc = false;
            return;
        }
        lk.unlock();
        reconnect(tr);
    }
};

namespace {

void client_event(vipc_handle_t *t, int ev, int err, void *buf, uint32_t len, uint32_t flags) {
    auto *c = static_cast<Client *>(vipc_handle_get_user_context(t));
    if (c == nullptr) {
        // With no Client attached, nobody else will take the buffer of a sent or received message,
        // so it is freed here.
        if (ev == VIPC_EV_SENT || ev == VIPC_EV_RECEIVED) free(buf);
        return;
    }
    c->on_event(t, ev, err, buf, len, flags);
}

void release_client(void *p) { delete static_cast<Client *>(p); }
void client_handshake_overdue(void *p) { static_cast<Client *>(p)->handshake_overdue(); }

// Default choice among published endpoints. An empty list drops the connection and clears the
// endpoint. An idle client takes the first entry. A busy one looks for its current remote:
// connected to A with [B, A] published, it stays; with [B, C], it disconnects and connects to C,
// the last one decoded. An entry that cannot be decoded ends the call with the connection
// untouched.
void builtin_filter(Client *c, const vidl_ds_service_entry *entries, uint32_t count) {
    vipc_handle_t *t = c->t;
    if (t == nullptr) return;
    if (entries == nullptr || count == 0) {
        if (vipc_is_connected(t) || vipc_is_connecting(t)) vipc_disconnect(t, c);
        vipc_handle_endpoint_init(t);
        return;
    }
    bool busy = vipc_is_connected(t) || vipc_is_connecting(t);
    vidl_vipc_endpoint remote{};
    // Without the current remote there is nothing to compare, so a working connection is kept
    // rather than dropped.
    if (busy && vipc_get_remote_endpoint(t, &remote) != 0) return;
    vidl_vipc_endpoint chosen{};
    for (uint32_t i = 0; i < count; ++i) {
        vidl_vipc_endpoint ep{};
        if (entries[i].endpoint == nullptr ||
            vidl_vipc_endpoint_decode_ext(&ep, entries[i].endpoint, entries[i].endpoint_size, alloc_fn, nullptr,
                                          0) != 0)
            return;
        chosen = ep;
        if (!busy) break;
        if (vipc_endpoint_equals(&ep, &remote)) return;  // still published: keep the connection
    }
    if (busy) vipc_disconnect(t, c);
    client_connect_with_endpoint(c, &chosen, c->cb_ctx);
}

// Runs once the directory connection is up and subscribes to the service by name. Each field
// filled in also needs its presence bit: 0 for the name, 2 for the instance, which is sent only
// when one was set.
void ds_connected(ferrowel_ds_handle_t *ds, int32_t status, void *ctx) {
    auto *c = static_cast<Client *>(ctx);
    if (status != 0 || c == nullptr) return;
    vidl_ds_service_query q{};
    q.service_name = const_cast<char *>(c->svc->name);
    vidl_bit_set(q.present, 0);
    if (c->instance != nullptr) {
        q.instance = c->instance;
        vidl_bit_set(q.present, 2);
    }
    ferrowel_ds_register_service_notification(ds, &q, c);
}

void ds_registered(ferrowel_ds_handle_t *, const vidl_ds_registration *, int32_t id, int32_t status, void *ctx) {
    auto *c = static_cast<Client *>(ctx);
    if (c == nullptr) return;
    if (status == 0) c->registration = uint32_t(id);
    else c->error_cb(-13);
}

void ds_notify(ferrowel_ds_handle_t *ds, const vidl_ds_service_publish_info *rec) {
    auto *c = static_cast<Client *>(ferrowel_ds_get_user_context(ds));
    if (c == nullptr || c->destroying.load()) return;
    const vidl_ds_service_entry *entries = rec != nullptr ? rec->entries : nullptr;
    uint32_t count = rec != nullptr ? rec->entries_count : 0;
    // An application filter replaces the built-in choice entirely, so it must then connect to an
    // endpoint itself. A null record arrives as zero entries.
    if (GenFn fn = c->cb.generic[int(Generic::Filter)]) {
        GenericArgs a{c, nullptr, 0, nullptr, entries, count};
        c->svc->generic(Generic::Filter, fn, a);
    } else {
        builtin_filter(c, entries, count);
    }
}

void destroy_ds(Client *c) {
    if (c->ds != nullptr) {
        ferrowel_ds_handle_destroy(c->ds);
        c->ds = nullptr;
    }
}

}  // namespace

// Returns -1 without an out pointer, -4 when an allocation or handle creation fails, and -6 when
// the loop is missing or refuses the handle. *out stays null unless everything succeeded.
int32_t client_create(const ServiceDesc *svc, Client **out, levm_t *loop, void *ctx) {
    if (out == nullptr) return -1;
    *out = nullptr;
    auto *c = new (std::nothrow) Client;
    if (c == nullptr) return -4;
    c->svc = svc;
    c->user_ctx = c->cb_ctx = ctx;
    capi_table_init(&c->pending);
    if (loop == nullptr) {
        delete c;
        return -6;
    }
    c->timers = deadlines_attach(loop, client_handshake_overdue);
    c->hs_timer = c->timers != nullptr ? mgd_timer_leaf_new(c->timers, 0, 1, c) : nullptr;
    if (c->hs_timer == nullptr || vipc_handle_create(0, &c->t) != 0) {
        // Both failures share this exit, so c->timers may be null here.
        deadlines_detach(loop, c->timers);
        delete c;
        return -4;
    }
    vipc_handle_set_name(c->t, svc->name);
    vipc_handle_set_user_context(c->t, c);
    if (levm_attach_vipc_handle(loop, c->t, client_event, 0, 0, 0) != 0) {
        vipc_handle_destroy(c->t);
        deadlines_detach(loop, c->timers);
        delete c;
        return -6;
    }
    c->loop = loop;
    *out = c;
    return 0;
}

int32_t client_destroy(const ServiceDesc *svc, Client *c) {
    if (c == nullptr) {
        print_null(svc, "handle_destroy");
        return -1;
    }
    // The exchange lets only the first call tear down; the flag also turns away late directory
    // notices, deadlines and reconnections.
    if (c->destroying.exchange(true)) return 0;
    vipc_handle_t *t = c->t;
    {
        Lock lk(t);
        if (!c->user_disc) {
            destroy_ds(c);
            c->user_disc = true;
            if (t != nullptr) vipc_disconnect(t, c);
            drain_pending(&c->pending);
        }
        c->release_texts();
        free(c->instance);
        // Nulled because the destructor frees this field again.
        c->instance = nullptr;
        c->t = nullptr;
    }
    destroy_ds(c);
    if (t != nullptr) {
        // The event handler is taken off the loop before the handle it serves is destroyed.
        levm_attach_vipc_handle(c->loop, t, nullptr, 0, 0, 0);
        vipc_handle_destroy(t);
    }
    deadlines_detach(c->loop, c->timers);
    drain_pending(&c->pending);
    // The Client is handed over for later deletion instead of being deleted here, so it must not
    // be touched after this point.
    release_later(c->loop, release_client, c);
    return 0;
}

// Connects through the directory: ds_connected subscribes, and ds_notify later picks an endpoint.
// If a directory handle already exists, only the context changes and 0 is returned. A return of 0
// means the attempt started, not that the service is connected.
int32_t client_connect(Client *c, void *ctx) {
    if (c == nullptr || c->destroying.load()) return -1;
    c->cb_ctx = ctx;
    if (c->ds != nullptr) return 0;
    if (ferrowel_ds_handle_create(&c->ds, c->loop, c) != 0) {
        c->ds = nullptr;
        return -1;
    }
    if (c->factory != nullptr) ferrowel_ds_set_ds_endpoint_factory(c->ds, c->factory, c->factory_ctx);
    ferrowel_ds_set_user_context(c->ds, c);
    ferrowel_ds_set_connect_callback(c->ds, ds_connected);
    ferrowel_ds_set_registered_service_callback(c->ds, ds_registered);
    ferrowel_ds_set_notify_service_callback(c->ds, ds_notify);
    // The address, like the factory and callbacks, is set before ferrowel_ds_connect so that the
    // attempt uses it.
    if (c->opt_text != nullptr) ferrowel_ds_set_option(c->ds, FERROWEL_DS_OPT_ADDRESS, c->opt_text);
    return ferrowel_ds_connect(c->ds, c) == 0 ? 0 : -1;
}

int32_t client_connect_with_endpoint(Client *c, const vidl_vipc_endpoint *ep, void *ctx) {
    if (c == nullptr || ep == nullptr || c->t == nullptr || c->destroying.load()) return -1;
    {
        // Locked because reconnect reads the stored endpoint under the same lock.
        Lock lk(c->t);
        c->cb_ctx = ctx;
        vipc_endpoint_set(&c->stored, ep->ip_addr, ep->port);
        c->have_stored = true;
    }
    vipc_set_option(c->t, VIPC_OPT_MODE, 1);
    vipc_set_option(c->t, VIPC_OPT_KIND, 4);
    return vipc_connect(c->t, 0, ep, c) == 0 ? 0 : -1;
}

int32_t client_disconnect(Client *c, void *ctx) {
    if (c == nullptr || c->destroying.load()) return -1;
    c->cb_ctx = ctx;
    // The directory handle goes first, so no new notice can start a connection; user_disc is set
    // before the disconnect so that lost sees it and does not redial.
    destroy_ds(c);
    c->user_disc = true;
    if (c->t != nullptr) {
        if (vipc_disconnect(c->t, c) != 0) return -1;
        Lock lk(c->t);
        drain_pending(&c->pending);
    }
    return 0;
}

// Passing null removes a callback; for Filter, this brings back builtin_filter.
void client_set_generic(Client *c, Generic which, GenFn fn) {
    if (c != nullptr) c->cb.generic[int(which)] = fn;
}

void client_set_cell(Client *c, uint32_t id, uint32_t op, GenFn fn) {
    if (c != nullptr && id <= kMaxIds && op <= kMaxIds) c->cb.cells[id][op] = fn;
}

Peer *as_peer(Client *c) { return c; }

int32_t client_set_service_instance(Client *c, const char *text) {
    if (c == nullptr || text == nullptr) return -1;
    c->set_text(&c->instance, text);
    return 0;
}

int64_t client_set_tcp_user_timeout(Client *c, uint32_t value) {
    if (c == nullptr || c->t == nullptr) return -1;
    return vipc_set_option(c->t, VIPC_OPT_USER_TIMEOUT, value & 0xff) == 0 ? 0 : -1;
}

// Only remembered here; client_connect passes it on when it creates the directory handle, so it
// must be set before that.
void client_set_ds_endpoint_factory(Client *c, ferrowel_ds_endpoint_factory_fn fn, void *ctx) {
    if (c == nullptr) return;
    c->factory = fn;
    c->factory_ctx = ctx;
}

// Ids are looked up in the client-to-server direction, the opposite of the one incoming() returns.
int32_t client_send(Client *c, uint32_t id, const void *rec, uint8_t last, int32_t status, uint32_t xid,
                    void *req_ctx) {
    if (c == nullptr) return -1;
    return c->send(id, rec, last, status, xid, req_ctx, c->svc->c2s);
}

}  // namespace swd_capi
