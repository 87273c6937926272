// The scripted transport, loop and directory service (see fake_transport.h). The definitions here
// take the place of the platform's for every caller in the test program.
#include "fake_transport.h"
#include "swd_seams.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <malloc.h>
#include <utility>

namespace fake {
namespace {

// One callback queued by levm_delayed_ev_item_enqueue. Nothing runs it until run_delayed drains
// the queue, so a test decides when deferred work happens.
struct Item {
    void (*fn)(void *);
    void *arg;
};
struct Tree {
    mgd_timer_tree *tree;
    levm_tree_timer_cb cb;
    void *ctx;
};

// Owns every Transport in creation order. vipc_handle_destroy only marks an entry, so tests can
// still inspect a destroyed handle until reset deletes it.
std::vector<Transport *> g_handles;
std::deque<Item> g_items;
std::vector<Tree> g_trees;
Ds g_ds;
ferrowel_ds_handle_t *const kDs = reinterpret_cast<ferrowel_ds_handle_t *>(&g_ds);
// A non-null token standing for the loop. It points at no object, so it may be passed around and
// compared but must not be dereferenced.
levm_t *const kLoop = reinterpret_cast<levm_t *>(0x1000);

// T and H only relabel the same pointer: a vipc_handle_t here is really a Transport, so handles
// must come from this file's vipc_handle_create.
Transport *T(vipc_handle_t *h) { return reinterpret_cast<Transport *>(h); }
vipc_handle_t *H(Transport *t) { return reinterpret_cast<vipc_handle_t *>(t); }

struct Deferred {
    Transport *t;
    int ev;
};
// Reading d->t is valid even after the handle was destroyed, because the Transport's memory lasts
// until reset. A destroyed handle gets no event, but the Deferred is deleted either way.
void run_deferred(void *p) {
    auto *d = static_cast<Deferred *>(p);
    if (!d->t->destroyed) event(d->t, d->ev);
    delete d;
}

}  // namespace

std::vector<Transport *> &handles() { return g_handles; }
Transport *last() { return g_handles.empty() ? nullptr : g_handles.back(); }
levm_t *loop() { return kLoop; }
Ds *ds() { return &g_ds; }

void reset() {
    // Must come before the deletes below: queued Deferred items still hold pointers to these
    // transports.
    run_delayed();
    for (Transport *t : g_handles) {
        // A buffer accepted by vipc_receive but not yet taken by deliver is still owned by the
        // transport.
        free(t->rx);
        pthread_mutex_destroy(&t->mu);
        delete t;
    }
    g_handles.clear();
    g_trees.clear();
    g_ds = Ds{};
}

void event(Transport *t, int ev, int err, uint32_t flags) {
    if (t->handler != nullptr && !t->destroyed) t->handler(H(t), ev, err, nullptr, 0, flags);
}

void connected(Transport *t) {
    // The state and local endpoint are set before the event, so a handler that queries the
    // connection or sends from inside VIPC_EV_CONNECTED finds it up.
    t->connecting = false;
    t->connected = true;
    vipc_endpoint_set(&t->local, 0x7F000002u, 40000);
    event(t, VIPC_EV_CONNECTED);
}

// Plays one incoming message in two steps. The handler first hears the size and must answer by
// calling vipc_receive from inside that call, which parks its buffer in rx; the bytes are then
// copied in and handed back with VIPC_EV_RECEIVED. Returns false if there is no live handler or no
// buffer was posted.
bool deliver(Transport *t, const std::vector<uint8_t> &message) {
    if (t->handler == nullptr || t->destroyed) return false;
    t->offering = true;
    t->handler(H(t), VIPC_EV_MSG_WAITING, 0, nullptr, uint32_t(message.size()), 0);
    t->offering = false;
    // Taking the buffer out of rx leaves the slot empty for the next offer and passes ownership
    // back to the handler with the event.
    void *buf = std::exchange(t->rx, nullptr);
    if (buf == nullptr) return false;
    // The size given to vipc_receive is not recorded, so the handler's buffer must hold at least
    // the announced message size.
    memcpy(buf, message.data(), message.size());
    t->handler(H(t), VIPC_EV_RECEIVED, 0, buf, uint32_t(message.size()), 0);
    return true;
}

Transport *accept(Transport *listener) {
    vipc_handle_t *h = nullptr;
    vipc_handle_create(0, &h);
    Transport *c = T(h);
    // The new handle inherits the listener's context, handler and loop before the event fires;
    // without the handler, event would drop VIPC_EV_CONNECTED.
    c->user = listener->user;
    c->handler = listener->handler;
    c->loop = listener->loop;
    c->connected = true;
    vipc_endpoint_set(&c->local, 0x7F000001u, 5000);
    vipc_endpoint_set(&c->remote, 0x7F000001u, 41000);
    c->have_remote = true;
    event(c, VIPC_EV_CONNECTED);
    return c;
}

// Runs until the queue is empty, including items added by the callbacks themselves: if one queued
// item enqueues another, both run and the result is 2. A callback that always requeues itself
// would keep this from returning.
int run_delayed() {
    int n = 0;
    while (!g_items.empty()) {
        Item it = g_items.front();
        // Removed before the call, so the callback can enqueue more work without disturbing the
        // item being run.
        g_items.pop_front();
        it.fn(it.arg);
        n++;
    }
    return n;
}

void fire_timers() {
    // The clock moves first so that timers due within the next 60 seconds have expired when the
    // callbacks look.
    swd_clock_advance_ms(60000);
    // Iterates over a copy because a callback may attach or detach a timer, which changes g_trees.
    for (Tree t : std::vector<Tree>(g_trees)) t.cb(t.tree, t.ctx);
}

// Builds a message as a 4-byte big-endian header length, the header, then the payload. A header of
// 300 bytes gives the prefix 0, 0, 1, 44. The present bits tell the encoder which fields count, so
// each field set here has its bit set too. A null desc means no payload.
std::vector<uint8_t> frame(const Hdr &h, const vidl_record_desc_t *desc, const void *rec) {
    vidl_capi_header hdr;
    vidl_capi_header_clear(&hdr);
    hdr.msg_id = h.msg_id;
    vidl_bit_set(hdr.present, VIDL_CAPI_HEADER_MSG_ID_BIT);
    if (h.with_xid) {
        hdr.xid = h.xid;
        vidl_bit_set(hdr.present, VIDL_CAPI_HEADER_XID_BIT);
    }
    if (h.reply) {
        hdr.status = h.status;
        hdr.last = h.last;
        vidl_bit_set(hdr.present, VIDL_CAPI_HEADER_STATUS_BIT);
        vidl_bit_set(hdr.present, VIDL_CAPI_HEADER_LAST_BIT);
    }
    // Encoding into a null buffer only measures; the second pass below writes into space of
    // exactly that size.
    uint64_t hl = vidl_capi_header_encode_ext(&hdr, nullptr, 0, nullptr, nullptr, 0);
    uint64_t pl = desc != nullptr ? vidl_engine_encode(desc, rec, nullptr, 0, nullptr, nullptr, 0) : 0;
    std::vector<uint8_t> out(4 + hl + pl);
    out[0] = uint8_t(hl >> 24);
    out[1] = uint8_t(hl >> 16);
    out[2] = uint8_t(hl >> 8);
    out[3] = uint8_t(hl);
    vidl_capi_header_encode_ext(&hdr, out.data() + 4, hl, nullptr, nullptr, 0);
    if (pl != 0) vidl_engine_encode(desc, rec, out.data() + 4 + hl, pl, nullptr, nullptr, 0);
    return out;
}

std::vector<uint8_t> handshake(const char *service) {
    vidl_capi_header hdr;
    vidl_capi_header_clear(&hdr);
    hdr.msg_id = CAPI_INIT_MSG_ID;
    hdr.xid = 99;
    hdr.service_name = const_cast<char *>(service);
    hdr.pid = 4242;
    hdr.ip_addr = 0x7F000009u;
    hdr.version = const_cast<char *>("0.0.1");
    hdr.argv0 = const_cast<char *>("/usr/bin/peer");
    for (unsigned b : {0u, 1u, 4u, 5u, 6u, 7u, 8u}) vidl_bit_set(hdr.present, b);
    uint64_t hl = vidl_capi_header_encode_ext(&hdr, nullptr, 0, nullptr, nullptr, 0);
    std::vector<uint8_t> out(4 + hl);
    // The two upper length bytes stay zero from the vector's initialisation, which is enough for a
    // header shorter than 65536 bytes.
    out[3] = uint8_t(hl);
    out[2] = uint8_t(hl >> 8);
    vidl_capi_header_encode_ext(&hdr, out.data() + 4, hl, nullptr, nullptr, 0);
    return out;
}

// Splits a message laid out as frame builds it. Returns false for a short or undecodable one,
// leaving payload untouched. Memory the decoder requests comes from malloc and is not released
// here.
bool parse(const std::vector<uint8_t> &m, vidl_capi_header *hdr, std::vector<uint8_t> *payload) {
    if (m.size() < 4) return false;
    uint32_t hl = uint32_t(m[0]) << 24 | uint32_t(m[1]) << 16 | uint32_t(m[2]) << 8 | m[3];
    // Comparing against size minus 4 cannot wrap, since the size is already known to be at least
    // 4. With 10 bytes in all, a header length of 6 passes with an empty payload and 7 is refused.
    if (hl > m.size() - 4) return false;
    auto alloc = [](uint64_t n, void *) { return malloc(n); };
    if (vidl_capi_header_decode_ext(hdr, m.data() + 4, hl, alloc, nullptr, 0) != 0) return false;
    if (payload != nullptr) payload->assign(m.begin() + 4 + hl, m.end());
    return true;
}

}  // namespace fake

using fake::Transport;
using fake::T;

extern "C" {

int vipc_handle_create(int, vipc_handle_t **out) {
    auto *t = new Transport;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Recursive, so a thread that already holds the handle's mutex can lock it again without
    // deadlocking.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&t->mu, &a);
    pthread_mutexattr_destroy(&a);
    fake::g_handles.push_back(t);
    *out = fake::H(t);
    return 0;
}
int vipc_handle_destroy(vipc_handle_t *h) {
    T(h)->destroyed = true;
    T(h)->connected = T(h)->connecting = false;
    return 0;
}
int vipc_handle_set_name(vipc_handle_t *h, const char *name) {
    T(h)->name = name;
    return 0;
}
int vipc_handle_set_user_context(vipc_handle_t *h, void *ctx) {
    T(h)->user = ctx;
    return 0;
}
void *vipc_handle_get_user_context(vipc_handle_t *h) { return T(h)->user; }
pthread_mutex_t *vipc_get_mutex(vipc_handle_t *h) { return &T(h)->mu; }
levm_t *vipc_get_levm(vipc_handle_t *h) { return T(h)->loop; }
int vipc_get_error(vipc_handle_t *) { return -ECONNREFUSED; }
int vipc_set_option(vipc_handle_t *h, int option, uintptr_t value) {
    // Options 1 to 6 are accepted; 0 and 7 are refused before the array is indexed.
    if (option < 1 || option > 6) return -EINVAL;
    T(h)->options[option] = value;
    return 0;
}
int vipc_get_option(vipc_handle_t *h, int option, uintptr_t *value) {
    if (option < 1 || option > 6) return -EINVAL;
    *value = T(h)->options[option];
    return 0;
}
int vipc_set_max_message_size(vipc_handle_t *h, uint32_t bytes) {
    T(h)->max_message = bytes;
    return 0;
}
int vipc_bind(vipc_handle_t *h, int, vidl_vipc_endpoint *ep, void *ctx) {
    // A reserved address that lets a test provoke a bind failure; the handle is left unchanged.
    if (ep->ip_addr == 0xDEAD) return -EADDRNOTAVAIL;
    T(h)->listening = true;
    if (ctx != nullptr) T(h)->user = ctx;
    // Port 0 asks for any port, so the chosen one is written back into the caller's endpoint.
    if (ep->port == 0) ep->port = 5000;
    return 0;
}
int vipc_unbind(vipc_handle_t *h) {
    T(h)->listening = false;
    return 0;
}
// Only records the attempt. The handle stays connecting until the test calls connected or the
// attempt is dropped, and a repeated call meanwhile gets -EALREADY.
int vipc_connect(vipc_handle_t *h, int, const vidl_vipc_endpoint *ep, void *ctx) {
    Transport *t = T(h);
    if (t->connected) return -EISCONN;
    if (t->connecting) return -EALREADY;
    t->connecting = true;
    t->connects++;
    // Keeps the delay in force at each attempt: connecting with 100 ms set, dropping that, then
    // connecting with 200 ms leaves 100, 200.
    t->connect_delays.push_back(t->delay);
    vipc_endpoint_set(&t->remote, ep->ip_addr, ep->port);
    t->have_remote = true;
    if (ctx != nullptr) t->user = ctx;
    return 0;
}
int vipc_set_connect_delay(vipc_handle_t *h, uint32_t ms) {
    T(h)->delay = ms;
    return 0;
}
int vipc_disconnect(vipc_handle_t *h, void *) {
    Transport *t = T(h);
    t->connected = t->connecting = false;
    t->disconnects++;
    // The state changes at once but the event waits for run_delayed, so the handler is not
    // re-entered from within its own disconnect call. vipc_silent_disconnect queues no event.
    levm_delayed_ev_item_enqueue(t->loop, fake::run_deferred, new fake::Deferred{t, VIPC_EV_DISCONNECTED});
    return 0;
}
int vipc_silent_disconnect(vipc_handle_t *h) {
    T(h)->connected = T(h)->connecting = false;
    T(h)->silent_disconnects++;
    return 0;
}
int vipc_is_connected(vipc_handle_t *h) { return T(h)->connected ? 1 : 0; }
int vipc_is_connecting(vipc_handle_t *h) { return T(h)->connecting ? 1 : 0; }
int vipc_get_local_endpoint(vipc_handle_t *h, vidl_vipc_endpoint *ep) {
    *ep = T(h)->local;
    return 0;
}
int vipc_get_remote_endpoint(vipc_handle_t *h, vidl_vipc_endpoint *ep) {
    if (!T(h)->have_remote) return -ENOTCONN;
    *ep = T(h)->remote;
    return 0;
}
int vipc_handle_endpoint_init(vipc_handle_t *h) {
    // The stored address remains, but vipc_get_remote_endpoint now answers -ENOTCONN until a new
    // connect sets one.
    T(h)->have_remote = false;
    return 0;
}
// On success the buffer, which must come from malloc, is consumed; on an error return it still
// belongs to the caller. A nonzero send_rc makes a connected handle fail with that code.
int vipc_send(vipc_handle_t *h, void *buffer, uint32_t length, int, uint32_t) {
    Transport *t = T(h);
    if (!t->connected) return -ENOTCONN;
    if (t->send_rc != 0) return t->send_rc;
    auto *p = static_cast<uint8_t *>(buffer);
    t->sent.emplace_back(p, p + length);
    // Measured before the free, and in step with sent. This is the allocation's usable size, which
    // can exceed length, so a test can see how much memory a send held.
    t->held.push_back(malloc_usable_size(buffer));
    free(buffer);  // as if event 0 had handed it back at once
    return 0;
}
int vipc_receive(vipc_handle_t *h, void *buffer, uint32_t, int, uint32_t) {
    Transport *t = T(h);
    if (!t->connected) return -2;
    // One buffer is taken per offer, and only while deliver is announcing a message. A refused
    // buffer stays with the caller.
    if (!t->offering || t->rx != nullptr) return -1;
    t->rx = buffer;
    return 0;
}
int levm_attach_vipc_handle(levm_t *loop, vipc_handle_t *h, vipc_event_handler_t handler, int, int, int) {
    T(h)->handler = handler;
    T(h)->loop = loop;
    return 0;
}
int levm_delayed_ev_item_enqueue(levm_t *, void (*fn)(void *), void *arg) {
    fake::g_items.push_back({fn, arg});
    return 0;
}
// Any calling thread counts as the loop thread.
int levm_on_loop_thread(levm_t *) { return 1; }
// Keyed by tree: attaching again replaces the earlier entry, so each tree has at most one, and a
// null cb just detaches it.
int levm_attach_tree_timer(levm_t *, mgd_timer_tree *tree, levm_tree_timer_cb cb, int, int, int, void *ctx) {
    auto &trees = fake::g_trees;
    for (size_t i = 0; i < trees.size(); ++i)
        if (trees[i].tree == tree) trees.erase(trees.begin() + long(i));
    if (cb != nullptr) trees.push_back({tree, cb, ctx});
    return 0;
}

int ferrowel_ds_handle_create(ferrowel_ds_handle_t **out, levm_t *, void *ctx) {
    // There is a single directory object, wiped on each create. The scripted result is carried
    // across the wipe, or the test's setting would be lost before ferrowel_ds_connect returns it.
    int connect_rc = fake::g_ds.connect_rc;  // set by the test before the handle is made
    fake::g_ds = fake::Ds{};
    fake::g_ds.connect_rc = connect_rc;
    fake::g_ds.user = ctx;
    *out = fake::kDs;
    return 0;
}
int ferrowel_ds_handle_destroy(ferrowel_ds_handle_t *) {
    fake::g_ds.destroyed = true;
    return 0;
}
int ferrowel_ds_set_user_context(ferrowel_ds_handle_t *, void *ctx) {
    fake::g_ds.user = ctx;
    return 0;
}
void *ferrowel_ds_get_user_context(ferrowel_ds_handle_t *) { return fake::g_ds.user; }
int ferrowel_ds_set_option(ferrowel_ds_handle_t *, int, const char *) { return 0; }
int ferrowel_ds_set_ds_endpoint_factory(ferrowel_ds_handle_t *, ferrowel_ds_endpoint_factory_fn, void *) { return 0; }
// Records the call and returns the scripted code; the connect callback is not invoked here.
int ferrowel_ds_connect(ferrowel_ds_handle_t *, void *ctx) {
    fake::g_ds.connect_ctx = ctx;
    fake::g_ds.connect_calls++;
    return fake::g_ds.connect_rc;
}
void ferrowel_ds_set_connect_callback(ferrowel_ds_handle_t *, ferrowel_ds_status_cb cb) { fake::g_ds.connect_cb = cb; }
void ferrowel_ds_set_registered_service_callback(ferrowel_ds_handle_t *, ferrowel_ds_result_cb cb) {
    fake::g_ds.registered_cb = cb;
}
void ferrowel_ds_set_notify_service_callback(ferrowel_ds_handle_t *, ferrowel_ds_notify_cb cb) {
    fake::g_ds.notify_cb = cb;
}
int ferrowel_ds_register_service_notification(ferrowel_ds_handle_t *, const vidl_ds_service_query *q, void *) {
    // A query without a service name is recorded as an empty string, so the list still has one
    // entry per call.
    fake::g_ds.queries.push_back(q->service_name != nullptr ? q->service_name : "");
    return 0;
}
int ferrowel_ds_publish_service(ferrowel_ds_handle_t *, const vidl_ds_service_publish_info *info, void *) {
    fake::g_ds.published++;
    // Keeps the caller's pointer, so it can be read only while the caller's info is alive.
    fake::g_ds.last_published = info;
    return 0;
}

}  // extern "C"
