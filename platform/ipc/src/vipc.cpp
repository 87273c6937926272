// Message transport on non-blocking stream sockets, served by the owning thread's event loop.
//
// Each handle keeps an internal lock (never the callers' mutex) and a reference count: queued loop
// items hold a reference, and a destroyed handle is released by an item on its loop, so a handler
// call that is still running on the loop thread never sees freed memory. Handlers are always
// called with no lock held.
#include "vipc.h"

#include "mgd_timer.h"
#include "swd_seams.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMinAttemptGapMs = 100;
constexpr size_t kRxBuffer = 16384;  // read-ahead per connection; larger bodies skip it
constexpr int kReadsPerWake = 8;
constexpr size_t kStagedSend = 4096;  // frames up to this size leave in one plain send of a copy
constexpr int kAcceptsPerWake = 16;
constexpr uint32_t kFrameMin = 4;  // every message carries at least its frame's header-length word
// A listener out of descriptors stops watching its socket for this long (or until the transport
// closes one of its own), rather than being woken at once for the same pending connection.
constexpr uint32_t kAcceptBackoffMs = 100;
// A message must be whole this long after its first byte came in. A peer that trickles a message
// (or its length word) would otherwise hold its connection, and the receive buffer of the length
// it announced, for good; a correct peer writes a message at once, in milliseconds.
constexpr uint32_t kMessageDeadlineMs = 30000;

enum class State { Idle, Waiting, Connecting, Connected, Listening };
enum class Rx { Header, Body, Skip };

struct Out {
    void *buf;
    uint32_t len;
    uint8_t hdr[4];
    uint32_t done;    // bytes of header and body written so far
    uint64_t charge;  // what the entry holds: the buffer's whole allocation and the entry itself
};

// A queued buffer counts against the send limits at what it holds, not at the length sent from
// it: a small message in a large allocation must not let a peer that does not read pin memory
// many times the limit.
uint64_t held_by(void *buf, uint32_t len) {
    return std::max<uint64_t>(len, malloc_usable_size(buf)) + sizeof(Out);
}

struct Sent {
    void *buf;
    uint32_t len;
};

uint32_t load_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool in_range(uint32_t addr, uint32_t net, uint32_t prefix) {
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
    return (addr & mask) == (net & mask);
}

bool is_loopback(uint32_t addr) { return in_range(addr, 0x7F000000u, 8); }

bool parse_ipv4(const char *text, uint32_t *out) {
    in_addr a{};
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
    *out = ntohl(a.s_addr);
    return true;
}

struct ChassisRange {
    std::mutex mu;
    bool loaded = false;
    uint32_t net = 0x7F000000u;
    uint32_t prefix = 8;

    void load_locked() {
        if (loaded) return;
        loaded = true;
        const char *env = getenv("SWD_CHASSIS_INTERNAL_NET");
        if (env == nullptr || *env == 0) return;
        std::string s(env);
        size_t slash = s.find('/');
        uint32_t n = 0;
        char *end = nullptr;
        unsigned long p = slash == std::string::npos ? 99 : strtoul(s.c_str() + slash + 1, &end, 10);
        if (slash == std::string::npos || end == nullptr || *end != 0 || p > 32 ||
            !parse_ipv4(s.substr(0, slash).c_str(), &n)) {
            fprintf(stderr, "vipc: SWD_CHASSIS_INTERNAL_NET \"%s\" is not a.b.c.d/n; using 127.0.0.0/8\n",
                    env);
            return;
        }
        net = n;
        prefix = uint32_t(p);
    }
};

ChassisRange &chassis_range() {
    static ChassisRange r;
    return r;
}

}  // namespace

struct vipc_handle {
    std::mutex mu;
    pthread_mutex_t user_mu;
    std::atomic<int> refs{1};

    levm_t *loop = nullptr;
    bool attached = false;
    vipc_event_handler_t handler = nullptr;
    mgd_timer_tree_t *tree = nullptr;
    mgd_timer_leaf_t *leaf = nullptr;

    std::string name;
    // Read by every event's handler: written under mu, read without it.
    std::atomic<void *> user_ctx{nullptr};
    bool destroyed = false;

    int fd = -1;
    bool unix_sock = false;
    State state = State::Idle;  // written through set_state
    // Mirrors state == Connected: vipc_is_connected, asked before every message a stub sends,
    // reads it without the lock (a snapshot either way).
    std::atomic<bool> connected{false};
    uint64_t gen = 0;  // moves on every close, so work begun on an older socket stops
    int error = 0;

    bool have_target = false;
    vidl_vipc_endpoint target{};
    std::string target_path;
    std::string bound_path;
    dev_t bound_dev = 0;  // the socket file made by our bind: removed at close only if still there
    ino_t bound_ino = 0;
    vidl_vipc_endpoint local{};
    uint32_t connect_delay_ms = 0;
    bool attempted = false;
    uint64_t last_attempt_ms = 0;

    std::string text1, text2;
    uintptr_t opt_mode = 0, opt_kind = 0, user_timeout = 0, reach = VIPC_REACH_LOOPBACK;
    uint32_t max_msg = VIPC_MAX_MESSAGE_DEFAULT;
    uint32_t high = 1u << 20, low = 256u << 10;
    uint64_t refused = 0;
    bool accept_paused = false;  // out of descriptors: the socket is not watched until the retry
    bool starved = false;        // in an episode of failed accepts, reported once

    std::deque<Out> outq;
    uint64_t queued = 0;
    bool blocked = false;
    uint32_t armed = 0;          // the events the loop watches for fd
    std::vector<Sent> sent;      // written, waiting for event 0 on the loop thread
    bool sent_item = false;      // a loop item will hand them back

    Rx rx = Rx::Header;
    std::unique_ptr<uint8_t[]> rbuf;  // bytes read ahead of the frame being parsed: [rpos, rend)
    size_t rpos = 0, rend = 0;
    uint32_t rxhave = 0;
    uint32_t rxlen = 0;
    uint8_t *rxbuf = nullptr;
    bool offering = false;  // inside the handler's event 6: vipc_receive may answer
    uint64_t rx_whole = 0;     // messages taken off the wire
    bool rx_timed = false;     // a message is partly in and its deadline runs (on leaf)
    uint64_t rx_timed_at = 0;  // rx_whole when it started: a later message starts a new deadline
    uint64_t rx_began_ms = 0;

    vipc_handle() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&user_mu, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~vipc_handle() {
        for (Sent &s : sent) free(s.buf);
        if (tree != nullptr) mgd_timer_tree_free(tree);  // frees the leaf too
        pthread_mutex_destroy(&user_mu);
    }

    void set_state(State s) {
        state = s;
        connected.store(s == State::Connected, std::memory_order_release);
    }

    void ref() { refs.fetch_add(1); }
    void unref() {
        if (refs.fetch_sub(1) == 1) delete this;
    }

    uint32_t fd_events() const {
        switch (state) {
        case State::Connecting: return EPOLLOUT;
        // Edge-triggered: do_read stops only on a drained socket (or re-arms), and writes go on to
        // EAGAIN, so the loop's wait is spared a second look at a socket it has just emptied.
        case State::Connected:
            return EPOLLIN | EPOLLRDHUP | EPOLLET | (outq.empty() ? 0u : uint32_t(EPOLLOUT));
        case State::Listening: return accept_paused ? 0u : uint32_t(EPOLLIN);
        default: return 0;
        }
    }
};

namespace {

using H = vipc_handle;

void on_fd(int fd, uint32_t revents, void *ctx);
void on_tree(mgd_timer_tree_t *tree, void *ctx);

// Hands the event to the attached handler; a buffer nobody can take back is freed here. False
// when no handler took the event.
// The handler to call, read under h->mu by a caller that holds it already.
vipc_event_handler_t handler_locked(const H *h) { return !h->destroyed && h->attached ? h->handler : nullptr; }

// As emit, with the handler its caller read under the lock it then released.
bool deliver(H *h, vipc_event_handler_t fn, int ev, int err, void *buf, uint32_t len, uint32_t flags) {
    if (fn != nullptr) {
        fn(h, ev, err, buf, len, flags);
        return true;
    }
    if (ev == VIPC_EV_SENT || ev == VIPC_EV_RECEIVED) free(buf);
    return false;
}

bool emit(H *h, int ev, int err, void *buf, uint32_t len, uint32_t flags) {
    vipc_event_handler_t fn = nullptr;
    {
        std::lock_guard g(h->mu);
        fn = handler_locked(h);
    }
    return deliver(h, fn, ev, err, buf, len, flags);
}

// The answer to event 6 given from inside the handler, on the loop's thread: it needs no lock,
// as the pump that offered the message takes it over once the handler returns.
struct Offer {
    H *h;
    uint32_t len;
    void *buf;
};
[[gnu::tls_model("initial-exec")]] thread_local Offer *tls_offer = nullptr;

// The handle whose descriptor this thread is serving: a buffer it sends from inside its own
// handler goes back with event 0 once that handler has returned, without a loop item.
[[gnu::tls_model("initial-exec")]] thread_local H *tls_serving = nullptr;

struct Deferred {
    H *h;
    int ev;
    int err;
};

void run_deferred(void *arg) {
    auto *d = static_cast<Deferred *>(arg);
    emit(d->h, d->ev, d->err, nullptr, 0, 0);
    d->h->unref();
    delete d;
}

// Events that must not reach the handler from inside the call that caused them go through the
// loop. Called with h->mu held.
void defer_locked(H *h, int ev, int err) {
    if (h->loop == nullptr) return;
    auto *d = new (std::nothrow) Deferred{h, ev, err};
    if (d == nullptr) return;
    h->ref();
    if (levm_delayed_ev_item_enqueue(h->loop, run_deferred, d) != 0) {
        h->refs.fetch_sub(1);
        delete d;
    }
}

// Registers h's socket with its loop for the events its state needs.
int watch_fd_locked(H *h) {
    h->armed = h->fd_events();
    return levm_attach_fd(h->loop, h->fd, h->armed, on_fd, h);
}

// Only a change reaches epoll: EPOLLOUT is on only while a backlog waits. again: the socket may
// still be readable, which the edge-triggered wait reports only on a modify.
void sync_fd_locked(H *h, bool again = false) {
    if (!h->attached || h->fd < 0 || (!again && h->fd_events() == h->armed)) return;
    if (levm_modify_fd(h->loop, h->fd, h->fd_events()) == 0) h->armed = h->fd_events();
}

// Takes the written buffers out (h->mu held) and gives them back with event 0 once the lock is
// released, in the order they were written.
void give_back_sent(H *h, std::unique_lock<std::mutex> &lk) {
    Sent one{};
    std::vector<Sent> batch;
    // The usual batch is the one message just written: taken out alone, the list keeps its
    // storage, where handing the list over would cost an allocation per message.
    if (h->sent.size() == 1) {
        one = h->sent.front();
        h->sent.clear();
    } else {
        batch.swap(h->sent);
    }
    vipc_event_handler_t fn = handler_locked(h);
    lk.unlock();
    // One look at the handler for a single message.
    if (one.buf != nullptr) deliver(h, fn, VIPC_EV_SENT, 0, one.buf, one.len, 0);
    else
        for (const Sent &s : batch) emit(h, VIPC_EV_SENT, 0, s.buf, s.len, 0);
}

// Gives buffers written off the loop thread (or outside the handle's own handler) back on the loop.
void run_sent(void *arg) {
    H *h = static_cast<H *>(arg);
    {
        std::unique_lock lk(h->mu);
        h->sent_item = false;
        give_back_sent(h, lk);
    }
    h->unref();
}

void hand_back_locked(H *h) {
    if (h->sent.empty() || h->sent_item || h->loop == nullptr) return;
    h->ref();
    if (levm_delayed_ev_item_enqueue(h->loop, run_sent, h) == 0) h->sent_item = true;
    else h->refs.fetch_sub(1);
}

int attach_locked(H *h) {
    if (h->tree == nullptr) {
        h->tree = mgd_timer_tree_new(0, 0);
        h->leaf = h->tree == nullptr ? nullptr : mgd_timer_leaf_new(h->tree, 0, 1, h);
        if (h->leaf == nullptr) return -ENOMEM;
    }
    if (int rc = levm_attach_tree_timer(h->loop, h->tree, on_tree, 0, 0, 0, h)) return rc;
    if (h->fd >= 0) {
        if (int rc = watch_fd_locked(h)) {
            levm_attach_tree_timer(h->loop, h->tree, nullptr, 0, 0, 0, nullptr);
            return rc;
        }
    }
    h->attached = true;
    return 0;
}

void detach_locked(H *h) {
    if (!h->attached) return;
    if (h->fd >= 0) levm_detach_fd(h->loop, h->fd);
    levm_attach_tree_timer(h->loop, h->tree, nullptr, 0, 0, 0, nullptr);
    h->attached = false;
}

// Listeners waiting for a free descriptor. A handle is in the set only while its lock-holders
// keep it alive (close_locked takes it out), and the set's lock is taken inside a handle's.
std::mutex g_paused_mu;
std::vector<H *> g_paused;
std::atomic<int> g_paused_count{0};

void unpause_locked(H *h) {
    if (!h->accept_paused) return;
    h->accept_paused = false;
    std::lock_guard g(g_paused_mu);
    g_paused.erase(std::remove(g_paused.begin(), g_paused.end(), h), g_paused.end());
    g_paused_count.store(int(g_paused.size()));
}

void resume_accept_locked(H *h) {
    unpause_locked(h);
    if (h->leaf != nullptr) mgd_timer_leaf_stop(h->leaf);
    sync_fd_locked(h);
}

void run_resume(void *arg) {
    H *h = static_cast<H *>(arg);
    {
        std::lock_guard g(h->mu);
        if (!h->destroyed && h->state == State::Listening) resume_accept_locked(h);
    }
    h->unref();
}

// One of our descriptors went back: paused listeners try again now instead of after their delay.
void descriptor_freed(H *closing) {
    if (g_paused_count.load() == 0) return;
    std::lock_guard g(g_paused_mu);
    for (H *l : g_paused) {
        if (l == closing || l->loop == nullptr) continue;
        l->ref();
        if (levm_delayed_ev_item_enqueue(l->loop, run_resume, l) != 0) l->refs.fetch_sub(1);
    }
}

// Closes the socket and frees what the transport still holds for it.
void close_locked(H *h) {
    unpause_locked(h);
    h->starved = false;
    if (h->fd >= 0) {
        if (h->attached) levm_detach_fd(h->loop, h->fd);
        close(h->fd);
        h->fd = -1;
        descriptor_freed(h);
    }
    if (!h->bound_path.empty()) {
        // Another listener may have taken the path over since: its socket is not ours to remove.
        struct stat st{};
        if (lstat(h->bound_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == h->bound_dev &&
            st.st_ino == h->bound_ino)
            unlink(h->bound_path.c_str());
        h->bound_path.clear();
    }
    if (h->leaf != nullptr) mgd_timer_leaf_stop(h->leaf);
    for (Out &o : h->outq) free(o.buf);
    h->outq.clear();
    h->queued = 0;
    h->blocked = false;
    free(h->rxbuf);
    h->rxbuf = nullptr;
    h->rx = Rx::Header;
    h->rxhave = 0;
    h->rpos = h->rend = 0;
    h->armed = 0;
    h->offering = false;
    h->rx_timed = false;
    h->set_state(State::Idle);
    h->gen++;
}

void lost(H *h, std::unique_lock<std::mutex> &lk, int err) {
    close_locked(h);
    if (err != 0) h->error = err;
    lk.unlock();
    emit(h, VIPC_EV_DISCONNECTED, err, nullptr, 0, 0);
}

void apply_socket_options(H *h, int fd) {
    if (h->unix_sock) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    unsigned ms = unsigned(h->user_timeout & 0xff) * 1000u;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

vidl_vipc_endpoint endpoint_of(const sockaddr_in &sa) {
    vidl_vipc_endpoint ep{};
    vipc_endpoint_set(&ep, ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
    return ep;
}

sockaddr_in sockaddr_of(uint32_t addr, uint32_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(uint16_t(port));
    return sa;
}

bool unix_address(const std::string &path, sockaddr_un *sa) {
    if (path.empty() || path.size() >= sizeof sa->sun_path) return false;
    *sa = sockaddr_un{};
    sa->sun_family = AF_UNIX;
    memcpy(sa->sun_path, path.c_str(), path.size());
    return true;
}

void read_local_locked(H *h) {
    h->local = vidl_vipc_endpoint{};
    if (h->unix_sock || h->fd < 0) return;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(h->fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0) h->local = endpoint_of(sa);
}

// One connection attempt now. A failure to start comes back as event 4 through the loop.
void attempt_locked(H *h) {
    h->attempted = true;
    h->last_attempt_ms = swd_now_ms();
    int fd = socket(h->unix_sock ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int rc = fd < 0 ? -errno : 0;
    if (rc == 0) {
        apply_socket_options(h, fd);
        int r;
        if (h->unix_sock) {
            sockaddr_un sa;
            r = unix_address(h->target_path, &sa) ? connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa)
                                                  : (errno = ENAMETOOLONG, -1);
        } else {
            sockaddr_in sa = sockaddr_of(h->target.ip_addr, h->target.port);
            r = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        }
        if (r != 0 && errno != EINPROGRESS) rc = -errno;
    }
    if (rc != 0) {
        if (fd >= 0) close(fd);
        h->set_state(State::Idle);
        h->error = rc;
        defer_locked(h, VIPC_EV_CONNECTED, rc);
        return;
    }
    h->fd = fd;
    h->set_state(State::Connecting);
    if (h->attached && watch_fd_locked(h) != 0) {
        close_locked(h);
        h->error = -EIO;
        defer_locked(h, VIPC_EV_CONNECTED, -EIO);
    }
}

void on_tree(mgd_timer_tree_t *tree, void *ctx) {
    H *h = static_cast<H *>(ctx);
    std::unique_lock lk(h->mu);
    bool overdue = false;
    while (mgd_timer_leaf_t *leaf = mgd_timer_tree_first_expired(tree)) {
        mgd_timer_leaf_stop(leaf);
        if (leaf != h->leaf || h->destroyed) continue;
        if (h->state == State::Waiting) attempt_locked(h);
        else if (h->state == State::Listening && h->accept_paused) resume_accept_locked(h);
        else if (h->state == State::Connected && h->rx_timed) overdue = true;
    }
    if (!overdue) return;
    char peer[INET_ADDRSTRLEN + 8] = "a local peer";
    if (h->have_target) {
        in_addr a{htonl(h->target.ip_addr)};
        inet_ntop(AF_INET, &a, peer, sizeof peer);
    }
    fprintf(stderr, "vipc %s: a message from %s was not whole %u ms after it began (%u of %u bytes); closing the "
                    "connection\n",
            h->name.c_str(), peer, unsigned(swd_now_ms() - h->rx_began_ms), h->rx == Rx::Header ? 0u : h->rxhave,
            h->rx == Rx::Header ? 0u : h->rxlen);
    h->ref();
    lost(h, lk, -ETIMEDOUT);
    h->unref();
}

// Starts the deadline of a message that is partly in, and stops it once none is.
void time_partial_locked(H *h) {
    if (h->state != State::Connected || h->leaf == nullptr) return;
    const bool partial = h->rx != Rx::Header || h->rend > h->rpos;
    if (!partial) {
        if (h->rx_timed) mgd_timer_leaf_stop(h->leaf);
        h->rx_timed = false;
        return;
    }
    if (h->rx_timed && h->rx_timed_at == h->rx_whole) return;
    h->rx_timed = true;
    h->rx_timed_at = h->rx_whole;
    h->rx_began_ms = swd_now_ms();
    uint32_t period = kMessageDeadlineMs;
    mgd_timer_leaf_start(h->leaf, &period);
}

void finish_connect(H *h, std::unique_lock<std::mutex> &lk) {
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(h->fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) {
        close_locked(h);
        h->error = -soerr;
        lk.unlock();
        emit(h, VIPC_EV_CONNECTED, -soerr, nullptr, 0, 0);
        return;
    }
    h->set_state(State::Connected);
    h->connect_delay_ms = 0;  // a delay holds back retries only until one succeeds
    read_local_locked(h);
    sync_fd_locked(h);
    lk.unlock();
    emit(h, VIPC_EV_CONNECTED, 0, nullptr, 0, 0);
}

bool peer_allowed(H *h, int fd, const sockaddr_storage &ss) {
    if (h->unix_sock) {
        ucred cred{};
        socklen_t len = sizeof cred;
        return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
               (cred.uid == geteuid() || cred.uid == 0);
    }
    if (ss.ss_family != AF_INET) return false;
    uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in &>(ss).sin_addr.s_addr);
    if (h->reach == VIPC_REACH_LOOPBACK) return is_loopback(addr);
    uint32_t net, prefix;
    vipc_get_chassis_range(&net, &prefix);
    return in_range(addr, net, prefix);
}

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The pending connection stays in the backlog, and a level-triggered socket would wake the loop
// for it again at once: stop watching until a descriptor is free or the delay has passed. The
// episode is logged and reported once, however many retries it takes.
bool pause_accept_locked(H *h, int err) {
    bool first = !h->starved;
    h->starved = true;
    if (h->leaf == nullptr) {
        h->tree = h->tree != nullptr ? h->tree : mgd_timer_tree_new(0, 0);
        h->leaf = h->tree == nullptr ? nullptr : mgd_timer_leaf_new(h->tree, 0, 1, h);
    }
    if (h->leaf != nullptr && h->attached) {
        if (!h->accept_paused) {
            h->accept_paused = true;
            std::lock_guard g(g_paused_mu);
            g_paused.push_back(h);
            g_paused_count.store(int(g_paused.size()));
        }
        sync_fd_locked(h);
        uint32_t period = kAcceptBackoffMs;
        mgd_timer_leaf_start(h->leaf, &period);
    }
    if (first)
        fprintf(stderr, "vipc %s: cannot accept connections (%s); retrying when a descriptor is free\n",
                h->name.c_str(), strerror(err));
    return first;
}

void do_accept(H *h, std::unique_lock<std::mutex> &lk) {
    std::vector<H *> fresh;
    int failure = 0;
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int c = accept4(h->fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) {
            int err = errno;
            if (err == EINTR || err == ECONNABORTED) continue;
            if (out_of_descriptors(err)) {
                if (pause_accept_locked(h, err)) failure = -err;
            } else if (err != EAGAIN && err != EWOULDBLOCK) {
                failure = -err;
            } else if (h->starved) {  // the backlog is served: the episode is over
                h->starved = false;
                fprintf(stderr, "vipc %s: accepting connections again\n", h->name.c_str());
            }
            break;
        }
        if (!peer_allowed(h, c, ss)) {
            h->refused++;
            if (ss.ss_family == AF_INET) {
                char text[INET_ADDRSTRLEN] = "?";
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in &>(ss).sin_addr, text, sizeof text);
                fprintf(stderr, "vipc %s: refused a peer from %s (outside the service's reach)\n",
                        h->name.c_str(), text);
            }
            close(c);
            continue;
        }
        auto *n = new (std::nothrow) H;
        if (n == nullptr) {
            close(c);
            failure = -ENOMEM;
            break;
        }
        n->loop = h->loop;
        n->handler = h->handler;
        n->user_ctx.store(h->user_ctx.load());
        n->name = h->name;
        n->unix_sock = h->unix_sock;
        n->text1 = h->text1;
        n->text2 = h->text2;
        n->opt_mode = h->opt_mode;
        n->opt_kind = h->opt_kind;
        n->user_timeout = h->user_timeout;
        n->max_msg = h->max_msg;
        n->high = h->high;
        n->low = h->low;
        n->fd = c;
        n->set_state(State::Connected);
        apply_socket_options(n, c);
        read_local_locked(n);
        if (!n->unix_sock) {
            n->target = endpoint_of(reinterpret_cast<sockaddr_in &>(ss));
            n->have_target = true;
        }
        int rc;
        {
            std::lock_guard g(n->mu);
            rc = attach_locked(n);
        }
        if (rc != 0) {
            close(c);
            n->fd = -1;
            n->unref();
            failure = rc;
            break;
        }
        fresh.push_back(n);
    }
    if (failure != 0) h->error = failure;
    lk.unlock();
    for (H *n : fresh) emit(n, VIPC_EV_CONNECTED, 0, nullptr, 0, 0);
    if (failure != 0) emit(h, VIPC_EV_CONNECTED, failure, nullptr, 0, 0);
}

// Counts w bytes written off the front of the queue; completed buffers move to h->sent. False when
// the queue is left with a message partly written (the socket is full).
bool took_locked(H *h, size_t w) {
    while (w > 0 && !h->outq.empty()) {
        Out &o = h->outq.front();
        size_t take = std::min<size_t>(w, size_t(4) + o.len - o.done);
        o.done += uint32_t(take);
        w -= take;
        if (o.done < 4 + o.len) return false;
        h->sent.push_back({o.buf, o.len});
        h->queued -= o.charge;
        h->outq.pop_front();
    }
    return true;
}

// A frame of up to kStagedSend bytes as one plain send of a copy, which costs this virtual machine
// less than sendmsg's message and vector import. What send returned (EINTR retried).
ssize_t send_staged(int fd, const uint8_t hdr[4], const void *body, uint32_t len) {
    uint8_t frame[kStagedSend];
    memcpy(frame, hdr, 4);
    memcpy(frame + 4, body, len);
    ssize_t w;
    do {
        w = send(fd, frame, 4 + size_t(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (w < 0 && errno == EINTR);
    return w;
}

// Writes what the socket takes of the queue, in order; completed buffers move to h->sent. A
// negative errno on a broken connection, else 0.
int flush_locked(H *h) {
    while (!h->outq.empty()) {
        // One small message with nothing of it written yet: one send of a copy.
        if (const Out &o = h->outq.front(); h->outq.size() == 1 && o.done == 0 && o.len <= kStagedSend - 4) {
            ssize_t w = send_staged(h->fd, o.hdr, o.buf, o.len);
            if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
            if (!took_locked(h, size_t(w))) return 0;
            continue;
        }
        iovec iov[64];
        int n = 0;
        for (auto it = h->outq.begin(); it != h->outq.end() && n + 2 <= 64; ++it) {
            if (it->done < 4) iov[n++] = {it->hdr + it->done, size_t(4 - it->done)};
            uint32_t body_done = it->done > 4 ? it->done - 4 : 0;
            if (it->len > body_done)
                iov[n++] = {static_cast<uint8_t *>(it->buf) + body_done, size_t(it->len - body_done)};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(n);
        ssize_t w = sendmsg(h->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
        }
        took_locked(h, size_t(w));
    }
    return 0;
}

// The loop's turn at a backlog: completed buffers go back with event 0, then event 7 once the
// queue has drained below the low mark after a refusal.
void do_write(H *h, std::unique_lock<std::mutex> &lk) {
    int fail = flush_locked(h);
    std::vector<Sent> done;
    done.swap(h->sent);  // earlier ones written by vipc_send go first; their loop item finds none
    bool resume = false;
    if (fail == 0) {
        sync_fd_locked(h);
        if (h->blocked && h->queued <= h->low) {
            h->blocked = false;
            resume = true;
        }
    }
    uint64_t gen = h->gen;
    lk.unlock();
    for (const Sent &s : done) emit(h, VIPC_EV_SENT, 0, s.buf, s.len, 0);
    if (resume) emit(h, VIPC_EV_FLOW_RESUME, 0, nullptr, 0, 0);
    if (fail != 0) {
        lk.lock();
        if (h->gen == gen) lost(h, lk, fail);
        else lk.unlock();
    }
    if (!lk.owns_lock()) lk.lock();
}

// Delivers the whole frames the read-ahead buffer holds, and moves a frame body's bytes to the
// caller's buffer. False when the connection went away or its handler was detached meanwhile;
// the lock may then be released.
bool pump(H *h, std::unique_lock<std::mutex> &lk, uint64_t gen) {
    for (;;) {
        if (h->gen != gen || h->destroyed || !h->attached) return false;
        size_t avail = h->rend - h->rpos;
        if (h->rx == Rx::Header) {
            if (avail < 4) return true;
            uint32_t len = load_be32(h->rbuf.get() + h->rpos);
            if (len > h->max_msg || len < kFrameMin) {
                lost(h, lk, len < kFrameMin ? -EPROTO : -EMSGSIZE);
                return false;
            }
            h->rxlen = len;
            h->rpos += 4;
            h->rxhave = 0;
            h->offering = true;
            vipc_event_handler_t fn = handler_locked(h);
            lk.unlock();
            Offer *const outer = tls_offer;
            Offer offer{h, len, nullptr};
            tls_offer = &offer;
            bool heard = deliver(h, fn, VIPC_EV_MSG_WAITING, 0, nullptr, len, 0);
            tls_offer = outer;
            lk.lock();
            if (h->gen != gen) {
                free(offer.buf);  // closed meanwhile: the answer is the transport's to free
                return false;
            }
            h->offering = false;
            if (offer.buf != nullptr) {
                if (h->rxbuf == nullptr) h->rxbuf = static_cast<uint8_t *>(offer.buf);
                else free(offer.buf);  // another thread answered as well; one buffer is filled
            }
            if (!heard && h->rxbuf == nullptr && !h->destroyed) {
                h->rpos -= 4;  // detached meanwhile: the message waits for the next handler
                return false;
            }
            h->rx = h->rxbuf != nullptr ? Rx::Body : Rx::Skip;
            continue;
        }
        size_t take = std::min<size_t>(avail, h->rxlen - h->rxhave);
        if (h->rx == Rx::Body) memcpy(h->rxbuf + h->rxhave, h->rbuf.get() + h->rpos, take);
        h->rpos += take;
        h->rxhave += uint32_t(take);
        if (h->rxhave < h->rxlen) return true;
        Rx was = h->rx;
        h->rx = Rx::Header;
        h->rx_whole++;
        if (was == Rx::Body) {
            void *buf = h->rxbuf;
            uint32_t len = h->rxlen;
            h->rxbuf = nullptr;
            vipc_event_handler_t fn = handler_locked(h);
            lk.unlock();
            deliver(h, fn, VIPC_EV_RECEIVED, 0, buf, len, 0);
            lk.lock();
        }
    }
}

// Reads ahead into the connection's buffer (a body's bytes straight into the caller's buffer)
// and delivers every whole frame found. A short read means the socket is drained, so no read is
// spent on EAGAIN; a bounded number of reads per wake keeps a flooding peer from starving the loop.
// Every return with data left in the socket is one the loop hears about again: the connection is
// closed or detached (attaching again re-registers the socket, which reports it), or re-armed.
// ended: the wait reported the peer's close or an error. A read then returns the data before it,
// short, and the close only on the next read, which no later report would ask for.
void do_read(H *h, std::unique_lock<std::mutex> &lk, bool ended) {
    const uint64_t gen = h->gen;
    if (h->rbuf == nullptr) {
        h->rbuf.reset(new (std::nothrow) uint8_t[kRxBuffer]);
        if (h->rbuf == nullptr) return lost(h, lk, -ENOMEM);
    }
    for (int reads = 0; reads < kReadsPerWake;) {
        if (!pump(h, lk, gen)) return;
        size_t keep = h->rend - h->rpos;  // part of a frame word at most
        if (keep != 0 && h->rpos != 0) memmove(h->rbuf.get(), h->rbuf.get() + h->rpos, keep);
        h->rpos = 0;
        h->rend = keep;
        iovec iov[2];
        int n = 0;
        size_t body_room = 0;
        if (h->rx == Rx::Body) {
            body_room = h->rxlen - h->rxhave;
            iov[n++] = {h->rxbuf + h->rxhave, body_room};
        }
        iov[n++] = {h->rbuf.get() + h->rend, kRxBuffer - h->rend};
        size_t room = body_room + (kRxBuffer - h->rend);
        // Only a body read straight into its buffer needs the vector: recv costs less.
        ssize_t r;
        if (n == 1) {
            r = recv(h->fd, iov[0].iov_base, iov[0].iov_len, MSG_DONTWAIT);
        } else {
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = size_t(n);
            r = recvmsg(h->fd, &msg, MSG_DONTWAIT);
        }
        if (r == 0) return lost(h, lk, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return lost(h, lk, -errno);
        }
        reads++;
        size_t to_body = std::min(size_t(r), body_room);
        h->rxhave += uint32_t(to_body);
        h->rend += size_t(r) - to_body;
        if (size_t(r) < room && !ended) {
            pump(h, lk, gen);
            return;
        }
    }
    if (pump(h, lk, gen)) sync_fd_locked(h, true);
}

// Buffers the handler sent from inside this round's calls, given back now that they returned,
// unless a loop item carries them already or the handle moved to another loop meanwhile.
void hand_back_served(H *h, std::unique_lock<std::mutex> &lk, levm_t *served_on) {
    if (!lk.owns_lock()) lk.lock();
    if (h->sent.empty() || h->sent_item) return;
    if (h->loop != served_on) return hand_back_locked(h);
    give_back_sent(h, lk);
}

void on_fd(int fd, uint32_t revents, void *ctx) {
    H *h = static_cast<H *>(ctx);
    h->ref();
    {
        std::unique_lock lk(h->mu);
        if (h->fd == fd && !h->destroyed && h->state == State::Connected) {
            H *const outer = tls_serving;
            levm_t *const served_on = h->loop;
            tls_serving = h;
            uint64_t gen = h->gen;
            if (revents & EPOLLOUT) do_write(h, lk);
            if (h->gen == gen && (revents & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)))
                do_read(h, lk, (revents & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0);
            if (lk.owns_lock() && h->gen == gen && !h->destroyed) time_partial_locked(h);
            tls_serving = outer;
            hand_back_served(h, lk, served_on);
        } else if (h->fd == fd && !h->destroyed) {
            switch (h->state) {
            case State::Listening: do_accept(h, lk); break;
            case State::Connecting: finish_connect(h, lk); break;
            default: break;
            }
        }
    }
    h->unref();
}

void release_item(void *arg) { static_cast<H *>(arg)->unref(); }

// Frames read ahead while the handle was detached are delivered once a handler is back.
void run_drain(void *arg) {
    H *h = static_cast<H *>(arg);
    int fd;
    {
        std::lock_guard g(h->mu);
        fd = h->fd;
    }
    if (fd >= 0) on_fd(fd, EPOLLIN, h);
    h->unref();
}

int start_connect(H *h, void *ctx) {
    std::lock_guard g(h->mu);
    if (h->destroyed || h->loop == nullptr) return -EINVAL;
    switch (h->state) {
    case State::Connected: return -EISCONN;
    case State::Waiting:
    case State::Connecting: return -EALREADY;
    case State::Listening: return -EINVAL;
    default: break;
    }
    if (ctx != nullptr) h->user_ctx = ctx;
    h->error = 0;
    uint64_t now = swd_now_ms();
    uint64_t wait = h->connect_delay_ms;
    if (h->attempted && h->last_attempt_ms + kMinAttemptGapMs > now)
        wait = std::max<uint64_t>(wait, h->last_attempt_ms + kMinAttemptGapMs - now);
    if (wait == 0) {
        attempt_locked(h);
        return 0;
    }
    if (h->leaf == nullptr) {
        h->tree = h->tree != nullptr ? h->tree : mgd_timer_tree_new(0, 0);
        h->leaf = h->tree == nullptr ? nullptr : mgd_timer_leaf_new(h->tree, 0, 1, h);
        if (h->leaf == nullptr) return -ENOMEM;
    }
    uint32_t period = uint32_t(std::min<uint64_t>(wait, UINT32_MAX));
    h->set_state(State::Waiting);
    mgd_timer_leaf_start(h->leaf, &period);
    return 0;
}

int start_listen(H *h, const sockaddr *sa, socklen_t salen, void *ctx) {
    int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    int one = 1;
    if (sa->sa_family == AF_INET) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, sa, salen) != 0 || listen(fd, 128) != 0) {
        int rc = -errno;
        close(fd);
        return rc;
    }
    h->fd = fd;
    h->set_state(State::Listening);
    if (ctx != nullptr) h->user_ctx = ctx;
    read_local_locked(h);
    if (h->attached && watch_fd_locked(h) != 0) {
        close_locked(h);
        return -EIO;
    }
    return 0;
}

template <class F>
auto with_handle(vipc_handle_t *h, F f) -> decltype(f()) {
    if (h == nullptr) return -EINVAL;
    std::lock_guard g(h->mu);
    if (h->destroyed) return -EINVAL;
    return f();
}

}  // namespace

extern "C" {

void vipc_endpoint_set(vidl_vipc_endpoint *ep, uint32_t ip_addr, uint32_t port) {
    if (ep == nullptr) return;
    ep->ip_addr = ip_addr;
    ep->port = port;
    ep->present[0] = 0;
    vidl_bit_set(ep->present, VIDL_VIPC_ENDPOINT_IP_ADDR_BIT);
    vidl_bit_set(ep->present, VIDL_VIPC_ENDPOINT_PORT_BIT);
}

int levm_attach_vipc_handle(levm_t *loop, vipc_handle_t *h, vipc_event_handler_t handler, int, int,
                            int) {
    if (loop == nullptr || h == nullptr) return -EINVAL;
    std::lock_guard g(h->mu);
    if (h->destroyed) return -EINVAL;
    if (handler == nullptr) {
        if (!h->attached || h->loop != loop) return -ENOENT;
        detach_locked(h);
        h->handler = nullptr;
        return 0;
    }
    if (h->attached && h->loop != loop) detach_locked(h);
    h->handler = handler;
    if (h->attached) return 0;
    h->loop = loop;
    if (int rc = attach_locked(h)) return rc;
    if (h->state == State::Connected && h->rend > h->rpos) {
        h->ref();
        if (levm_delayed_ev_item_enqueue(loop, run_drain, h) != 0) h->refs.fetch_sub(1);
    }
    return 0;
}

int vipc_handle_create(int flags, vipc_handle_t **out) {
    if (out == nullptr) return -EINVAL;
    *out = nullptr;
    if (flags != 0) return -EINVAL;
    *out = new (std::nothrow) vipc_handle;
    return *out == nullptr ? -ENOMEM : 0;
}

int vipc_handle_destroy(vipc_handle_t *h) {
    if (h == nullptr) return -EINVAL;
    levm_t *loop;
    {
        std::lock_guard g(h->mu);
        if (h->destroyed) return -EINVAL;
        h->destroyed = true;
        close_locked(h);
        bool was_attached = h->attached;
        detach_locked(h);
        loop = was_attached ? h->loop : nullptr;
    }
    if (loop == nullptr || levm_delayed_ev_item_enqueue(loop, release_item, h) != 0) h->unref();
    return 0;
}

int vipc_handle_set_name(vipc_handle_t *h, const char *name) {
    return with_handle(h, [&] {
        h->name = name != nullptr ? name : "";
        return 0;
    });
}

const char *vipc_handle_get_name(vipc_handle_t *h) { return h == nullptr ? "" : h->name.c_str(); }

int vipc_handle_set_user_context(vipc_handle_t *h, void *ctx) {
    return with_handle(h, [&] {
        h->user_ctx = ctx;
        return 0;
    });
}

void *vipc_handle_get_user_context(vipc_handle_t *h) { return h == nullptr ? nullptr : h->user_ctx.load(); }

pthread_mutex_t *vipc_get_mutex(vipc_handle_t *h) { return h == nullptr ? nullptr : &h->user_mu; }

levm_t *vipc_get_levm(vipc_handle_t *h) {
    if (h == nullptr) return nullptr;
    std::lock_guard g(h->mu);
    return h->loop;
}

int vipc_get_error(vipc_handle_t *h) {
    if (h == nullptr) return -EINVAL;
    std::lock_guard g(h->mu);
    return h->error;
}

int vipc_set_option(vipc_handle_t *h, int option, uintptr_t value) {
    return with_handle(h, [&]() -> int {
        switch (option) {
        case VIPC_OPT_TEXT1:
        case VIPC_OPT_TEXT2: {
            const char *text = reinterpret_cast<const char *>(value);
            (option == VIPC_OPT_TEXT1 ? h->text1 : h->text2) = text != nullptr ? text : "";
            return 0;
        }
        case VIPC_OPT_MODE: h->opt_mode = value; return 0;
        case VIPC_OPT_KIND: h->opt_kind = value; return 0;
        case VIPC_OPT_USER_TIMEOUT:
            h->user_timeout = value & 0xff;
            if (h->fd >= 0) apply_socket_options(h, h->fd);
            return 0;
        case VIPC_OPT_REACH:
            if (value != VIPC_REACH_LOOPBACK && value != VIPC_REACH_CHASSIS) return -EINVAL;
            h->reach = value;
            return 0;
        default: return -EINVAL;
        }
    });
}

int vipc_get_option(vipc_handle_t *h, int option, uintptr_t *value) {
    if (value == nullptr) return -EINVAL;
    return with_handle(h, [&]() -> int {
        switch (option) {
        case VIPC_OPT_TEXT1: *value = reinterpret_cast<uintptr_t>(h->text1.c_str()); return 0;
        case VIPC_OPT_TEXT2: *value = reinterpret_cast<uintptr_t>(h->text2.c_str()); return 0;
        case VIPC_OPT_MODE: *value = h->opt_mode; return 0;
        case VIPC_OPT_KIND: *value = h->opt_kind; return 0;
        case VIPC_OPT_USER_TIMEOUT: *value = h->user_timeout; return 0;
        case VIPC_OPT_REACH: *value = h->reach; return 0;
        default: return -EINVAL;
        }
    });
}

int vipc_reach_for_scope(int32_t scope) {
    return scope == VIPC_SCOPE_RACK || scope == VIPC_SCOPE_TRUST_ANCHOR ? VIPC_REACH_CHASSIS
                                                                        : VIPC_REACH_LOOPBACK;
}

int vipc_set_chassis_range(uint32_t network, uint32_t prefix_len) {
    if (prefix_len > 32) return -EINVAL;
    ChassisRange &r = chassis_range();
    std::lock_guard g(r.mu);
    r.loaded = true;
    r.net = network;
    r.prefix = prefix_len;
    return 0;
}

void vipc_get_chassis_range(uint32_t *network, uint32_t *prefix_len) {
    ChassisRange &r = chassis_range();
    std::lock_guard g(r.mu);
    r.load_locked();
    if (network != nullptr) *network = r.net;
    if (prefix_len != nullptr) *prefix_len = r.prefix;
}

uint32_t vipc_node_addr(void) {
    uint32_t addr = 0;
    const char *env = getenv("SWD_NODE_ADDR");
    if (env != nullptr && *env != 0 && !parse_ipv4(env, &addr))
        fprintf(stderr, "vipc: SWD_NODE_ADDR \"%s\" is not an IPv4 address; using 127.0.0.1\n", env);
    return addr != 0 ? addr : 0x7F000001u;
}

uint64_t vipc_get_refused_count(vipc_handle_t *h) {
    if (h == nullptr) return 0;
    std::lock_guard g(h->mu);
    return h->refused;
}

int vipc_set_max_message_size(vipc_handle_t *h, uint32_t bytes) {
    if (bytes < kFrameMin || bytes > VIPC_MAX_MESSAGE_DEFAULT) return -EINVAL;
    return with_handle(h, [&] {
        h->max_msg = bytes;
        return 0;
    });
}

int vipc_set_send_water_marks(vipc_handle_t *h, uint32_t high, uint32_t low) {
    if (high == 0 || low > high) return -EINVAL;
    return with_handle(h, [&] {
        h->high = high;
        h->low = low;
        return 0;
    });
}

int vipc_bind(vipc_handle_t *h, int flags, vidl_vipc_endpoint *ep, void *ctx) {
    if (ep == nullptr || flags != 0 || ep->port > 0xFFFF) return -EINVAL;
    return with_handle(h, [&]() -> int {
        if (h->state != State::Idle) return -EISCONN;
        uint32_t addr = ep->ip_addr != 0 ? ep->ip_addr : vipc_node_addr();
        // A node-scope service must not be reachable from off the card.
        if (h->reach == VIPC_REACH_LOOPBACK && !is_loopback(addr)) return -EADDRNOTAVAIL;
        h->unix_sock = false;
        sockaddr_in sa = sockaddr_of(addr, ep->port);
        if (int rc = start_listen(h, reinterpret_cast<sockaddr *>(&sa), sizeof sa, ctx)) return rc;
        vipc_endpoint_set(ep, h->local.ip_addr, h->local.port);
        return 0;
    });
}

// Whether a listener answers on the socket file at sa: a connection taken, or a full backlog.
static bool socket_answers(const sockaddr_un &sa) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // cannot tell: leave the file alone
    int r = connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
    int err = r == 0 ? 0 : errno;
    close(fd);
    return err != ECONNREFUSED && err != ENOENT;
}

int vipc_bind_path(vipc_handle_t *h, const char *path, void *ctx) {
    sockaddr_un sa;
    if (path == nullptr || !unix_address(path, &sa)) return -EINVAL;
    return with_handle(h, [&]() -> int {
        if (h->state != State::Idle) return -EISCONN;
        struct stat st{};
        if (lstat(path, &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) return -EEXIST;  // never remove what is not ours to remove
            // A live listener keeps its path; only a socket nobody answers on is stale.
            if (socket_answers(sa)) return -EADDRINUSE;
            unlink(path);
        }
        h->unix_sock = true;
        mode_t old = umask(0077);
        int rc = start_listen(h, reinterpret_cast<sockaddr *>(&sa), sizeof sa, ctx);
        umask(old);
        if (rc == 0) {
            h->bound_path = path;
            if (lstat(path, &st) == 0) {
                h->bound_dev = st.st_dev;
                h->bound_ino = st.st_ino;
            }
        }
        return rc;
    });
}

int vipc_unbind(vipc_handle_t *h) {
    return with_handle(h, [&]() -> int {
        if (h->state != State::Listening) return 0;
        close_locked(h);
        return 0;
    });
}

int vipc_connect(vipc_handle_t *h, int flags, const vidl_vipc_endpoint *ep, void *ctx) {
    if (h == nullptr || ep == nullptr || flags != 0 || ep->port == 0 || ep->port > 0xFFFF) return -EINVAL;
    {
        std::lock_guard g(h->mu);
        if (h->destroyed || h->loop == nullptr) return -EINVAL;
        if (h->state != State::Idle) return h->state == State::Connected ? -EISCONN : -EALREADY;
        h->unix_sock = false;
        vipc_endpoint_set(&h->target, ep->ip_addr, ep->port);
        h->have_target = true;
    }
    return start_connect(h, ctx);
}

int vipc_connect_path(vipc_handle_t *h, const char *path, void *ctx) {
    sockaddr_un sa;
    if (h == nullptr || path == nullptr || !unix_address(path, &sa)) return -EINVAL;
    {
        std::lock_guard g(h->mu);
        if (h->destroyed || h->loop == nullptr) return -EINVAL;
        if (h->state != State::Idle) return h->state == State::Connected ? -EISCONN : -EALREADY;
        h->unix_sock = true;
        h->target_path = path;
        h->have_target = false;
    }
    return start_connect(h, ctx);
}

int vipc_set_connect_delay(vipc_handle_t *h, uint32_t delay_ms) {
    return with_handle(h, [&] {
        h->connect_delay_ms = delay_ms;
        return 0;
    });
}

int vipc_disconnect(vipc_handle_t *h, void *) {
    return with_handle(h, [&]() -> int {
        if (h->state == State::Listening) return -EINVAL;
        close_locked(h);
        defer_locked(h, VIPC_EV_DISCONNECTED, 0);
        return 0;
    });
}

int vipc_silent_disconnect(vipc_handle_t *h) {
    return with_handle(h, [&]() -> int {
        if (h->state == State::Listening) return -EINVAL;
        close_locked(h);
        return 0;
    });
}

int vipc_is_connected(vipc_handle_t *h) {
    return h != nullptr && h->connected.load(std::memory_order_acquire) ? 1 : 0;
}

int vipc_is_connecting(vipc_handle_t *h) {
    if (h == nullptr) return 0;
    std::lock_guard g(h->mu);
    return h->state == State::Waiting || h->state == State::Connecting ? 1 : 0;
}

int vipc_get_local_endpoint(vipc_handle_t *h, vidl_vipc_endpoint *ep) {
    if (ep == nullptr) return -EINVAL;
    return with_handle(h, [&]() -> int {
        if (h->fd < 0 || h->unix_sock) return -ENOTCONN;
        *ep = h->local;
        return 0;
    });
}

int vipc_get_remote_endpoint(vipc_handle_t *h, vidl_vipc_endpoint *ep) {
    if (ep == nullptr) return -EINVAL;
    return with_handle(h, [&]() -> int {
        if (!h->have_target) return -ENOTCONN;
        *ep = h->target;
        return 0;
    });
}

int vipc_endpoint_equals(const vidl_vipc_endpoint *a, const vidl_vipc_endpoint *b) {
    if (a == nullptr || b == nullptr) return 0;
    return a->ip_addr == b->ip_addr && a->port == b->port ? 1 : 0;
}

int vipc_handle_endpoint_init(vipc_handle_t *h) {
    return with_handle(h, [&] {
        h->have_target = false;
        h->target = vidl_vipc_endpoint{};
        return 0;
    });
}

int vipc_send(vipc_handle_t *h, void *buffer, uint32_t length, int flags, uint32_t) {
    if (buffer == nullptr || length < kFrameMin || flags != 0) return -EINVAL;
    if (length > VIPC_MAX_MESSAGE_DEFAULT) return -EMSGSIZE;  // the peer would drop us for it
    return with_handle(h, [&]() -> int {
        if (h->state != State::Connected) return -ENOTCONN;
        if (h->queued >= h->high) {
            h->blocked = true;
            return -EAGAIN;
        }
        Out o{buffer, length, {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                               uint8_t(length)}, 0, 0};
        // Nothing ahead of it: written now, on the caller's thread. What the socket does not take,
        // or a failure, is queued for the loop (EPOLLOUT), which reports a broken connection.
        const bool lone = h->outq.empty() && h->attached;
        if (lone && length <= kStagedSend - 4) {
            ssize_t w = send_staged(h->fd, o.hdr, buffer, length);
            if (w == ssize_t(4 + length)) {
                h->sent.push_back({buffer, length});
                if (tls_serving != h) hand_back_locked(h);
                return 0;
            }
            if (w > 0) o.done = uint32_t(w);
        }
        o.charge = held_by(buffer, length);
        h->outq.push_back(o);
        h->queued += o.charge;
        if (lone && length > kStagedSend - 4) {
            flush_locked(h);
            if (tls_serving != h) hand_back_locked(h);
        }
        sync_fd_locked(h);
        return 0;
    });
}

int vipc_receive(vipc_handle_t *h, void *buffer, uint32_t length, int flags, uint32_t) {
    if (buffer == nullptr || flags != 0) return -1;
    if (h == nullptr) return -2;
    if (Offer *o = tls_offer; o != nullptr && o->h == h) {
        // A close from another thread meanwhile makes the pump free the buffer.
        if (!h->connected.load(std::memory_order_acquire)) return -2;
        if (o->buf != nullptr || length != o->len) return -1;
        o->buf = buffer;
        return 0;
    }
    std::lock_guard g(h->mu);
    if (h->destroyed || h->state != State::Connected) return -2;
    if (!h->offering || h->rxbuf != nullptr || length != h->rxlen) return -1;
    h->rxbuf = static_cast<uint8_t *>(buffer);
    return 0;
}

}  // extern "C"
