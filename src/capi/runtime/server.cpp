// Server side: a listening handle published in the directory service, and one record per
// accepted connection. A connection that has not completed its handshake belongs to the stubs
// (the application never hears of it); once established it belongs to the application.
#include "peer.h"
#include "swd_seams.h"
#include "vtrace.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace swd_capi {

namespace {
// A connection must say something within this time of its handshake once its server is crowded:
// one that holds a slot and never speaks is closed so that the slot serves someone. A quiet
// server leaves silent connections alone (an operator's menu session waits for its user), and a
// connection that spoke once is never closed for silence (a card's daemon keeps its connection to
// the master silent for hours).
constexpr uint32_t kSilenceMs = 30000;
constexpr uint32_t kCrowdedConnections = 50;  // half of the daemon's 100 clients per service
// Connections one peer address may hold on a listener of chassis reach (rack and trust-anchor
// services): a third of the daemon's 100 clients, so that one card, or anything at one address,
// always leaves room for the other cards' daemons and the local tools. The simulated chassis,
// whose cards all reach the master from 127.0.0.1, stays well below it.
constexpr uint32_t kPerAddressQuota = 32;
}  // namespace

// What an accepted connection knows of its server: null once the server handle is destroyed, so
// that a connection outliving it (established ones are the application's) never reaches it.
using Home = std::shared_ptr<std::atomic<Server *>>;

struct Server {
    const ServiceDesc *svc = nullptr;
    Home home;
    Callbacks cb;
    vidl_ds_service_publish_info *published = nullptr;
    ferrowel_ds_handle_t *ds = nullptr;
    vipc_handle_t *listener = nullptr;
    levm_t *loop = nullptr;
    void *user_ctx = nullptr;
    ferrowel_ds_endpoint_factory_fn factory = nullptr;
    void *factory_ctx = nullptr;
    char *instance = nullptr;
    Conn *awaiting = nullptr;  // connections in their handshake, newest first (loop thread only)
    mgd_timer_tree_t *timers = nullptr;
    // Loop thread only: open connections (in their handshake or established) in all and by peer
    // address, and the established ones that have not spoken yet with their silence deadlines.
    uint32_t open = 0;
    std::map<uint32_t, uint32_t> by_addr;
    Conn *silent = nullptr;
    mgd_timer_tree_t *silence_timers = nullptr;
    uint64_t quota_said_ms = 0;
    uint32_t quota_refused = 0;
    bool destroying = false;
};

struct Conn final : Peer {
    Home home;
    Conn *next = nullptr;
    bool listed = false;  // on the server's list of connections awaiting their handshake
    mgd_timer_leaf_t *hs_timer = nullptr;
    uint32_t peer_addr = 0;
    bool counted = false;  // in the server's open counts
    Conn *silent_next = nullptr;
    mgd_timer_leaf_t *silence_timer = nullptr;  // set while on the server's silent list

    void *app_handle() override { return this; }
    const Direction &incoming() const override { return svc->c2s; }

    Server *server() const { return home != nullptr ? home->load() : nullptr; }
    void call(Generic which, int32_t code) { call_generic(which, code, nullptr, server()); }
    void handshake_done(vipc_handle_t *, bool accepted) override;
    bool repeats_handshake() const override { return false; }
    // Another handshake on an established connection: a protocol error that closes it the usual
    // way (the disconnect callback follows), never a second connect.
    void handshake_repeated(vipc_handle_t *) override {
        fprintf(stderr, "%s server: handshake repeated on an established connection (pid %llu); closing it\n",
                svc->name, static_cast<unsigned long long>(peer_pid));
        conn_disconnect(this);
    }
    void early_message(vipc_handle_t *) override { drop(); }
    void bad_header(vipc_handle_t *, bool was_pending) override {
        if (was_pending) {
            drop();
            return;
        }
        call(Generic::Error, -7);
        conn_disconnect(this);
    }
    void bad_payload(vipc_handle_t *tr) override {
        call(Generic::Error, -8);
        vipc_disconnect(tr, this);
    }
    void transfer_failed(vipc_handle_t *, int32_t code) override {
        call(Generic::Error, code);
        conn_disconnect(this);
    }
    void no_receive_buffer(vipc_handle_t *tr) override {
        Lock lk(tr);
        bool was_pending = hs_pending;
        lk.unlock();
        if (was_pending) {
            drop();
            return;
        }
        call(Generic::Error, -4);
        conn_disconnect(this);
    }
    void receive_gone(vipc_handle_t *) override { conn_disconnect(this); }
    void connection_event(vipc_handle_t *tr, Lock &lk, int err) override {
        if (err == 0) return;
        int32_t code = vipc_get_error(tr);
        error = code != 0 ? code : -1;
        code = error;
        lk.unlock();
        call(Generic::Connect, code);
    }
    void lost(vipc_handle_t *, Lock &lk, int err, uint32_t) override {
        drain_pending(&pending);
        bool was_pending = hs_pending;
        lk.unlock();
        if (was_pending) {
            drop();
            return;
        }
        unsilence();
        uncount();
        call(Generic::Disconnect, err != 0 ? -1 : 0);
        user_disc = false;
    }
    void spoke() override { unsilence(); }
    // Takes a record still in its handshake off the server's list and destroys it, silently.
    void drop();
    void unlist();
    void uncount();
    void unsilence();
};

namespace {

// Runs on the server's loop, where the open counts and the silent list live.
void release_conn(void *p) {
    auto *c = static_cast<Conn *>(p);
    c->unsilence();
    c->uncount();
    delete c;
}

void release_server(void *p) {
    auto *s = static_cast<Server *>(p);
    deadlines_free(s->timers);
    deadlines_free(s->silence_timers);
    free(s->instance);
    delete s;
}

void conn_event(vipc_handle_t *t, int ev, int err, void *buf, uint32_t len, uint32_t flags) {
    auto *c = static_cast<Conn *>(vipc_handle_get_user_context(t));
    if (c == nullptr) {
        if (ev == VIPC_EV_SENT || ev == VIPC_EV_RECEIVED) free(buf);
        return;
    }
    c->on_event(t, ev, err, buf, len, flags);
}

// A client that stays silent must not hold a connection slot.
void handshake_overdue(void *conn) { static_cast<Conn *>(conn)->drop(); }

void silence_overdue(void *conn) {
    auto *c = static_cast<Conn *>(conn);
    Server *s = c->server();
    if (s == nullptr || c->silence_timer == nullptr || c->destroying.load()) return;
    if (s->open < kCrowdedConnections) {
        uint32_t period = kSilenceMs;
        mgd_timer_leaf_start(c->silence_timer, &period);
        return;
    }
    fprintf(stderr,
            "%s server: closing the connection of pid %llu: silent for %u ms since its handshake while the server "
            "holds %u connections\n",
            c->svc->name, static_cast<unsigned long long>(c->peer_pid), kSilenceMs, s->open);
    c->unsilence();
    conn_disconnect(c);  // the disconnect callback follows
}

const char *text_of(uint32_t addr, char *buf, size_t len) {
    snprintf(buf, len, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF);
    return buf;
}

// A peer address that holds its quota of connections already gets no more: said on standard error
// at most once a second, with how many were turned away meanwhile.
bool over_quota(Server *s, uint32_t addr) {
    uintptr_t reach = VIPC_REACH_LOOPBACK;
    if (vipc_get_option(s->listener, VIPC_OPT_REACH, &reach) != 0 || reach != VIPC_REACH_CHASSIS) return false;
    auto it = s->by_addr.find(addr);
    if (it == s->by_addr.end() || it->second < kPerAddressQuota) return false;
    s->quota_refused++;
    const uint64_t now = swd_now_ms();
    if (s->quota_said_ms == 0 || now - s->quota_said_ms >= 1000) {
        char text[16];
        fprintf(stderr, "%s server: refused %u connection(s) from %s: it holds %u already (at most %u per address)\n",
                s->svc->name, s->quota_refused, text_of(addr, text, sizeof text), it->second, kPerAddressQuota);
        s->quota_said_ms = now != 0 ? now : 1;
        s->quota_refused = 0;
    }
    return true;
}

void accept_conn(Server *s, vipc_handle_t *t) {
    Lock lk(t);
    vidl_vipc_endpoint local{};
    uint32_t own_ip = vipc_get_local_endpoint(t, &local) == 0 ? local.ip_addr : 0;
    if (own_ip != 0 && (vtrace_get_node_id() == 0 || vtrace_get_node_id() == 0x7F000001u))
        vtrace_set_node_id(own_ip);
    vipc_set_option(t, VIPC_OPT_MODE, 1);
    vipc_set_option(t, VIPC_OPT_KIND, 4);
    vidl_vipc_endpoint remote{};
    const uint32_t peer_addr = vipc_get_remote_endpoint(t, &remote) == 0 ? remote.ip_addr : 0;
    auto *c = over_quota(s, peer_addr) ? nullptr : new (std::nothrow) Conn;
    mgd_timer_leaf_t *leaf = c != nullptr && s->timers != nullptr ? mgd_timer_leaf_new(s->timers, 0, 1, c) : nullptr;
    if (leaf == nullptr) {
        // No record for it: close it rather than leave a connection nobody serves.
        delete c;
        lk.unlock();
        levm_attach_vipc_handle(s->loop, t, nullptr, 0, 0, 0);
        vipc_handle_destroy(t);
        return;
    }
    c->svc = s->svc;
    c->cb = s->cb;
    c->home = s->home;
    c->t = t;
    c->loop = vipc_get_levm(t);
    capi_table_init(&c->pending);
    c->user_ctx = nullptr;
    vipc_handle_set_user_context(t, c);
    levm_attach_vipc_handle(s->loop, t, nullptr, 0, 0, 0);
    levm_attach_vipc_handle(s->loop, t, conn_event, 0, 0, 0);
    c->own_ip = own_ip;
    c->next = s->awaiting;
    s->awaiting = c;
    c->listed = true;
    c->hs_pending = true;
    c->hs_timer = leaf;
    c->peer_addr = peer_addr;
    c->counted = true;
    s->open++;
    s->by_addr[peer_addr]++;
    // Until its handshake is in, the peer may send no more than a handshake frame: a longer one is
    // cut off by the transport before anything is allocated for it.
    vipc_set_max_message_size(t, 4 + CAPI_HEADER_MAX_ENCODED);
    uint32_t period = kHandshakeTimeoutMs;
    mgd_timer_leaf_start(leaf, &period);
    capi_send_init_msg(t, c->expected_name(), CAPI_INIT_MSG_ID, capi_get_unique_id_in_process(), own_ip,
                       SWD_CAPI_VERSION);
}

void listener_event(vipc_handle_t *t, int ev, int err, void *buf, uint32_t, uint32_t) {
    if (ev == VIPC_EV_SENT || ev == VIPC_EV_RECEIVED) free(buf);
    if (ev != VIPC_EV_CONNECTED) return;
    auto *s = static_cast<Server *>(vipc_handle_get_user_context(t));
    if (s == nullptr || s->destroying) {
        if (err == 0) vipc_handle_destroy(t);
        return;
    }
    if (err != 0) {
        if (GenFn fn = s->cb.generic[int(Generic::Connect)]) {
            GenericArgs a{nullptr, s, -1, nullptr, nullptr, 0};
            s->svc->generic(Generic::Connect, fn, a);
        }
        return;
    }
    accept_conn(s, t);
}

void free_published(Server *s) {
    if (s->published == nullptr) return;
    vidl_ds_service_publish_info_free_ext(s->published, free_fn, nullptr, 0);
    free(s->published);
    s->published = nullptr;
}

void ds_connected(ferrowel_ds_handle_t *ds, int32_t status, void *ctx) {
    auto *s = static_cast<Server *>(ctx);
    if (status == 0 && s != nullptr && s->published != nullptr) ferrowel_ds_publish_service(ds, s->published, nullptr);
}

// Builds (first time) or refreshes the published record; false when the endpoint does not fit.
bool build_published(Server *s, const vidl_vipc_endpoint &bound, const ferrowel_ds_activation *act) {
    if (s->published == nullptr) {
        auto *p = static_cast<vidl_ds_service_publish_info *>(calloc(1, sizeof(vidl_ds_service_publish_info)));
        auto *e = static_cast<vidl_ds_service_entry *>(calloc(1, sizeof(vidl_ds_service_entry)));
        auto *buf = static_cast<uint8_t *>(malloc(16));
        char *name = strdup(s->svc->name);
        if (p == nullptr || e == nullptr || buf == nullptr || name == nullptr) {
            free(p);
            free(e);
            free(buf);
            free(name);
            return false;
        }
        p->service_name = name;
        vidl_bit_set(p->present, 0);
        p->entries = e;
        p->entries_count = 1;
        vidl_bit_set(p->present, 2);
        e->endpoint = buf;
        s->published = p;
    }
    vidl_ds_service_entry &e = s->published->entries[0];
    e.scope = act->scope;
    vidl_bit_set(e.present, 2);
    if (s->instance != nullptr) {
        char *copy = strdup(s->instance);
        if (copy == nullptr) return false;
        free(e.instance);
        e.instance = copy;
        vidl_bit_set(e.present, 4);
    }
    uint64_t n = vidl_vipc_endpoint_encode_ext(&bound, e.endpoint, 16, nullptr, nullptr, 0);
    if (n > 15) return false;
    e.endpoint_size = n;
    vidl_bit_set(e.present, 1);
    for (uint32_t i = 0; i < e.attributes_count; ++i) vidl_ds_attribute_free_ext(&e.attributes[i], free_fn, nullptr, 0);
    free(e.attributes);
    e.attributes = nullptr;
    e.attributes_count = 0;
    vidl_bit_clear(e.present, 3);
    if (act->attributes != nullptr && act->attributes_count != 0) {
        auto *copy = static_cast<vidl_ds_attribute *>(calloc(act->attributes_count, sizeof(vidl_ds_attribute)));
        if (copy == nullptr) return false;
        e.attributes = copy;
        e.attributes_count = act->attributes_count;
        vidl_bit_set(e.present, 3);
        for (uint32_t i = 0; i < act->attributes_count; ++i)
            if (vidl_ds_attribute_duplicate(&copy[i], &act->attributes[i], alloc_fn, nullptr) != 0) return false;
    }
    return true;
}

void teardown(Server *s) {
    {
        Lock lk(s->listener);
        s->destroying = true;
        server_deactivate(s);
        while (s->awaiting != nullptr) s->awaiting->drop();
        while (s->silent != nullptr) s->silent->unsilence();
        s->home->store(nullptr);
    }
    deadlines_detach(s->loop, s->timers);
    deadlines_detach(s->loop, s->silence_timers);
    if (s->listener != nullptr) {
        levm_attach_vipc_handle(s->loop, s->listener, nullptr, 0, 0, 0);
        vipc_handle_destroy(s->listener);
        s->listener = nullptr;
    }
    release_later(s->loop, release_server, s);
}

// A destroy from another thread runs on the server's own loop and waits for it there, so that no
// handler of the server is half-way through a record being torn down.
struct CrossThreadTeardown {
    Server *s;
    std::mutex mu;
    std::condition_variable cv;
    bool claimed = false;
    bool done = false;
    bool claim() {
        std::lock_guard g(mu);
        if (claimed) return false;
        claimed = true;
        return true;
    }
    void finish() {
        std::lock_guard g(mu);
        done = true;
        cv.notify_all();
    }
};

void run_cross_thread(void *p) {
    auto *holder = static_cast<std::shared_ptr<CrossThreadTeardown> *>(p);
    std::shared_ptr<CrossThreadTeardown> job = *holder;
    delete holder;
    if (job->claim()) {
        teardown(job->s);
        job->finish();
    }
}

}  // namespace

void Conn::unlist() {
    Server *s = server();
    if (listed && s != nullptr) {
        for (Conn **p = &s->awaiting; *p != nullptr; p = &(*p)->next) {
            if (*p == this) {
                *p = next;
                break;
            }
        }
    }
    listed = false;
    next = nullptr;
    if (hs_timer != nullptr) {
        mgd_timer_leaf_free(hs_timer);
        hs_timer = nullptr;
    }
}

void Conn::uncount() {
    Server *s = server();
    if (!counted || s == nullptr) return;
    counted = false;
    s->open--;
    auto it = s->by_addr.find(peer_addr);
    if (it != s->by_addr.end() && --it->second == 0) s->by_addr.erase(it);
}

void Conn::unsilence() {
    if (silence_timer == nullptr) return;
    Server *s = server();
    if (s != nullptr) {
        for (Conn **p = &s->silent; *p != nullptr; p = &(*p)->silent_next) {
            if (*p == this) {
                *p = silent_next;
                break;
            }
        }
    }
    silent_next = nullptr;
    mgd_timer_leaf_free(silence_timer);
    silence_timer = nullptr;
}

void Conn::drop() {
    unlist();
    uncount();
    conn_destroy(svc, this);
}

void Conn::handshake_done(vipc_handle_t *tr, bool accepted) {
    // A refused handshake closes at once: a peer that named another service gets no slot.
    if (!accepted) {
        drop();
        return;
    }
    unlist();
    vipc_set_max_message_size(tr, VIPC_MAX_MESSAGE_DEFAULT);
    Server *s = server();
    mgd_timer_leaf_t *leaf = s != nullptr && s->silence_timers != nullptr
                                 ? mgd_timer_leaf_new(s->silence_timers, 0, 1, this)
                                 : nullptr;
    if (leaf != nullptr) {
        silence_timer = leaf;
        silent_next = s->silent;
        s->silent = this;
        uint32_t period = kSilenceMs;
        mgd_timer_leaf_start(leaf, &period);
    }
    call(Generic::Connect, 0);
}

int32_t server_create(const ServiceDesc *svc, Server **out, levm_t *loop) {
    if (out == nullptr) return -1;
    *out = nullptr;
    auto *s = new (std::nothrow) Server;
    if (s == nullptr || loop == nullptr) {
        delete s;
        return -1;
    }
    s->svc = svc;
    s->loop = loop;
    try {
        s->home = std::make_shared<std::atomic<Server *>>(s);
    } catch (const std::bad_alloc &) {
        delete s;
        return -1;
    }
    s->timers = deadlines_attach(loop, handshake_overdue);
    s->silence_timers = s->timers != nullptr ? deadlines_attach(loop, silence_overdue) : nullptr;
    if (s->silence_timers == nullptr || vipc_handle_create(0, &s->listener) != 0) {
        deadlines_detach(loop, s->timers);
        deadlines_free(s->timers);
        deadlines_detach(loop, s->silence_timers);
        deadlines_free(s->silence_timers);
        delete s;
        return -1;
    }
    vipc_handle_set_user_context(s->listener, s);
    std::string name = std::string(svc->name) + "_server";
    vipc_handle_set_name(s->listener, name.c_str());
    if (levm_attach_vipc_handle(loop, s->listener, listener_event, 0, 0, 0) != 0) {
        vipc_handle_destroy(s->listener);
        deadlines_detach(loop, s->timers);
        deadlines_free(s->timers);
        deadlines_detach(loop, s->silence_timers);
        deadlines_free(s->silence_timers);
        delete s;
        return -1;
    }
    *out = s;
    return 0;
}

int32_t server_destroy(const ServiceDesc *svc, Server *s) {
    if (s == nullptr) {
        print_null(svc, "server_handle_destroy");
        return -1;
    }
    if (s->destroying) return 0;
    if (levm_on_loop_thread(s->loop)) {
        teardown(s);
        return 0;
    }
    auto job = std::make_shared<CrossThreadTeardown>();
    job->s = s;
    auto *holder = new std::shared_ptr<CrossThreadTeardown>(job);
    if (levm_delayed_ev_item_enqueue(s->loop, run_cross_thread, holder) != 0) {
        delete holder;
        teardown(s);
        return 0;
    }
    std::unique_lock lk(job->mu);
    // A loop that nobody runs never takes the item: then the teardown is ours after a while.
    if (!job->cv.wait_for(lk, std::chrono::seconds(2), [&] { return job->done; })) {
        if (!job->claimed) {
            job->claimed = true;
            lk.unlock();
            teardown(s);
            return 0;
        }
        job->cv.wait(lk, [&] { return job->done; });
    }
    return 0;
}

int32_t server_bind(Server *s, vidl_vipc_endpoint *ep) {
    if (s == nullptr || ep == nullptr || s->listener == nullptr) return -1;
    vipc_set_option(s->listener, VIPC_OPT_MODE, 1);
    vipc_set_option(s->listener, VIPC_OPT_KIND, 4);
    return vipc_bind(s->listener, 0, ep, s) == 0 ? 0 : -1;
}

int32_t server_unbind(Server *s) {
    if (s == nullptr || s->listener == nullptr) return 0;
    return vipc_unbind(s->listener);
}

int32_t server_activate(Server *s, const ferrowel_ds_activation *act) {
    if (s == nullptr || act == nullptr || s->destroying) return -1;
    // Who may reach the listener follows the service's scope: loopback for the node's own clients.
    vipc_set_option(s->listener, VIPC_OPT_REACH, uintptr_t(vipc_reach_for_scope(act->scope)));
    vidl_vipc_endpoint bound = act->endpoint;
    if (server_bind(s, &bound) != 0) return -1;
    auto fail = [&] {
        server_unbind(s);
        free_published(s);
        return -1;
    };
    if (!build_published(s, bound, act)) return fail();
    if (s->ds != nullptr) {
        ferrowel_ds_publish_service(s->ds, s->published, nullptr);
        return 0;
    }
    if (ferrowel_ds_handle_create(&s->ds, s->loop, s) != 0) {
        s->ds = nullptr;
        return fail();
    }
    if (s->factory != nullptr) ferrowel_ds_set_ds_endpoint_factory(s->ds, s->factory, s->factory_ctx);
    ferrowel_ds_set_connect_callback(s->ds, ds_connected);
    if (ferrowel_ds_connect(s->ds, s) != 0) {
        ferrowel_ds_handle_destroy(s->ds);
        s->ds = nullptr;
        return fail();
    }
    return 0;
}

int32_t server_deactivate(Server *s) {
    if (s == nullptr) return 0;
    if (s->ds != nullptr) {
        ferrowel_ds_handle_destroy(s->ds);
        s->ds = nullptr;
    }
    server_unbind(s);
    free_published(s);
    return 0;
}

void server_set_generic(Server *s, Generic which, GenFn fn) {
    if (s != nullptr) s->cb.generic[int(which)] = fn;
}
void server_set_cell(Server *s, uint32_t id, uint32_t op, GenFn fn) {
    if (s != nullptr && id <= kMaxIds && op <= kMaxIds) s->cb.cells[id][op] = fn;
}
void server_set_user_context(Server *s, void *ctx) {
    if (s != nullptr) s->user_ctx = ctx;
}
void *server_get_user_context(Server *s) { return s != nullptr ? s->user_ctx : nullptr; }

int32_t server_set_service_instance(Server *s, const char *text) {
    if (s == nullptr || text == nullptr) return -1;
    char *copy = strdup(text);
    if (copy == nullptr) return -1;
    free(s->instance);
    s->instance = copy;
    return 0;
}

int64_t server_set_tcp_user_timeout(Server *s, uint32_t value) {
    if (s == nullptr || s->listener == nullptr) return -1;
    return vipc_set_option(s->listener, VIPC_OPT_USER_TIMEOUT, value & 0xff) == 0 ? 0 : -1;
}

void server_set_ds_endpoint_factory(Server *s, ferrowel_ds_endpoint_factory_fn fn, void *ctx) {
    if (s == nullptr) return;
    s->factory = fn;
    s->factory_ctx = ctx;
}

vipc_handle_t *server_get_transport(Server *s) { return s != nullptr ? s->listener : nullptr; }

int32_t conn_destroy(const ServiceDesc *svc, Conn *c) {
    if (c == nullptr) {
        print_null(svc, "client_handle_destroy");
        return -1;
    }
    if (c->destroying.exchange(true)) return 0;
    vipc_handle_t *t = c->t;
    {
        Lock lk(t);
        c->release_texts();
        if (t != nullptr) levm_attach_vipc_handle(c->loop, t, nullptr, 0, 0, 0);
        c->t = nullptr;
    }
    if (t != nullptr) vipc_handle_destroy(t);
    drain_pending(&c->pending);
    release_later(c->loop, release_conn, c);
    return 0;
}

int32_t conn_disconnect(Conn *c) {
    if (c == nullptr) return -1;
    c->user_disc = true;
    vipc_handle_t *t = c->t;
    if (t != nullptr) {
        if (vipc_disconnect(t, c) != 0) return -1;
        Lock lk(t);
        drain_pending(&c->pending);
    }
    return 0;
}

Peer *as_peer(Conn *c) { return c; }

int32_t conn_send(Conn *c, uint32_t id, const void *rec, uint8_t last, int32_t status, uint32_t xid,
                  void *req_ctx) {
    if (c == nullptr) return -1;
    bool backlog_full = false;
    int32_t rc = c->send(id, rec, last, status, xid, req_ctx, c->svc->s2c, &backlog_full);
    if (backlog_full) {
        // A client that does not read would have the server hold its backlog for good, and drop
        // what it cannot queue without anyone knowing: it is closed instead (the disconnect
        // callback follows), and reconnects to find the current state.
        fprintf(stderr, "%s server: client (pid %llu) does not take its messages; closing its connection\n",
                c->svc->name, static_cast<unsigned long long>(c->peer_pid));
        conn_disconnect(c);
    }
    return rc;
}

}  // namespace swd_capi
