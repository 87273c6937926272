// Plumbing shared by the client stand-ins (pm, platform_local, mts, sm): the process-wide handle
// registry, "fail the next step" injection, items run on a handle's loop, and the driver's
// datagram socket in the run directory.
//
// Header-only and compiled into each stand-in: every stand-in keeps its own registry, and the
// export lists keep these names inside the library that carries them.
#ifndef SWD_STANDIN_H
#define SWD_STANDIN_H

#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "levm.h"

namespace swd_standin {

// Handles by id. Items queued on a loop carry the id, never the pointer: the handle may be
// destroyed before its loop runs them.
template <typename Handle> struct Registry {
    std::mutex mu;
    std::condition_variable cv;
    std::map<uint64_t, Handle *> handles;
    uint64_t next_handle = 1;
    std::map<std::string, int> fail_next;

    // Gives h its id; the caller holds mu.
    void add_locked(Handle *h) {
        h->id = next_handle++;
        handles[h->id] = h;
    }
    void remove(uint64_t id) {
        std::lock_guard<std::mutex> g(mu);
        handles.erase(id);
    }
    Handle *find(uint64_t id) {
        std::lock_guard<std::mutex> g(mu);
        auto found = handles.find(id);
        return found == handles.end() ? nullptr : found->second;
    }
    // The error the driver asked the next call of step to fail with (once), or 0.
    int take_failure(const char *step) {
        std::lock_guard<std::mutex> g(mu);
        auto it = fail_next.find(step);
        if (it == fail_next.end()) return 0;
        int err = it->second;
        fail_next.erase(it);
        return err;
    }
    void set_failure(const char *step, int err) {
        std::lock_guard<std::mutex> g(mu);
        if (step && err > 0) fail_next[step] = err;
    }
    // The handles select picks, taken under the lock so that deliveries queue without it.
    template <typename Pred> std::vector<Handle *> select(Pred pick) {
        std::vector<Handle *> out;
        std::lock_guard<std::mutex> g(mu);
        for (auto &entry : handles)
            if (pick(entry.second)) out.push_back(entry.second);
        return out;
    }
    // Waits (real time) until n handles satisfy pred; callers notify cv when it may have changed.
    template <typename Pred> int wait_count(Pred pred, size_t n, uint32_t timeout_ms) {
        std::unique_lock<std::mutex> g(mu);
        auto count = [&] {
            size_t c = 0;
            for (auto &entry : handles) c += pred(entry.second) ? 1 : 0;
            return c;
        };
        return cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return count() >= n; }) ? 0 : -1;
    }
};

// The handle life and connection marks of the client stand-ins whose handles carry id, loop,
// connected and ever_connected (obfl, vpmi).
template <typename Handle, typename Service> long create_handle(Service &svc, Handle **out, levm_t *loop, int flags) {
    if (!out || !loop || flags != 0) return -EINVAL;
    if (int err = svc.take_failure("create")) return -err;
    Handle *h = new (std::nothrow) Handle;
    if (!h) return -ENOMEM;
    h->loop = loop;
    std::lock_guard<std::mutex> g(svc.mu);
    svc.add_locked(h);
    *out = h;
    return 0;
}
template <typename Handle, typename Service> void destroy_handle(Service &svc, Handle *h) {
    if (!h) return;
    svc.remove(h->id);
    delete h;
}
template <typename Handle, typename Service> bool is_connected(Service &svc, const Handle *h) {
    std::lock_guard<std::mutex> g(svc.mu);
    return h->connected;
}
// After a connect item is queued: up when the connect succeeds, for the driver's waits.
template <typename Handle, typename Service> void mark_connected(Service &svc, Handle *h, bool up) {
    std::lock_guard<std::mutex> g(svc.mu);
    h->connected = up;
    h->ever_connected = h->ever_connected || up;
    svc.cv.notify_all();
}
// Picks for the driver, under the registry's lock: the connected handles, which a disconnect
// marks down, and the ones that were up once and are down now, which a reconnect marks up.
template <typename Handle> bool pick_to_disconnect(Handle *h) { return h->connected ? (h->connected = false, true) : false; }
template <typename Handle> bool pick_to_reconnect(Handle *h) {
    return h->ever_connected && !h->connected ? (h->connected = true, true) : false;
}

// The transport calls the client stand-ins whose handles also carry the remote ip and port fold
// into the handle (obfl, vpmi). The remote endpoint while connected: 0, or -ENOTCONN.
template <typename Handle, typename Service>
int remote_endpoint(Service &svc, const Handle *h, uint32_t *ip, uint16_t *port) {
    if (!h || !ip || !port) return -EINVAL;
    std::lock_guard<std::mutex> g(svc.mu);
    if (!h->connected) return -ENOTCONN;
    *ip = h->ip;
    *port = h->port;
    return 0;
}
// A disconnect the client makes: no disconnect callback follows (the client knows).
template <typename Handle, typename Service> int client_disconnect(Service &svc, Handle *h) {
    if (!h) return -EINVAL;
    if (int err = svc.take_failure("disconnect")) return -err;
    mark_connected(svc, h, false);
    return 0;
}
// A connect to another endpoint: 0 when connected, and queue_connect(h) queues the connect
// callback (rc 0), false when the loop did not take it.
template <typename Handle, typename Service, typename Queue>
int connect_endpoint(Service &svc, Handle *h, uint32_t ip, uint16_t port, int flags, Queue queue_connect) {
    if (!h || flags != 0) return -EINVAL;
    if (int err = svc.take_failure("connect_endpoint")) return -err;
    {
        std::lock_guard<std::mutex> g(svc.mu);
        h->ip = ip;
        h->port = port;
    }
    if (!queue_connect(h)) return -EIO;
    mark_connected(svc, h, true);
    return 0;
}
// The remote endpoint of the newest connected handle, for the driver: 0, or -1 with none.
template <typename Service> int newest_endpoint(Service &svc, uint32_t *ip, uint16_t *port) {
    std::lock_guard<std::mutex> g(svc.mu);
    for (auto it = svc.handles.rbegin(); it != svc.handles.rend(); ++it) {
        if (!it->second->connected) continue;
        if (ip) *ip = it->second->ip;
        if (port) *port = it->second->port;
        return 0;
    }
    return -1;
}

// A callback setter of a client stand-in: ret fn(handle, cb), -EINVAL without a handle.
#define SWD_STANDIN_SETTER(ret, fn, handle_t, field, cb_t)                                                         \
    ret fn(handle_t h, cb_t cb) {                                                                                  \
        if (!h) return -EINVAL;                                                                                    \
        h->field = cb;                                                                                             \
        return 0;                                                                                                  \
    }

// Lives past static destruction: loops may still deliver while the process exits.
template <typename Service> Service &instance() {
    static Service *s = new Service;
    return *s;
}

// Queues it to run on loop; an item the loop does not take is freed here.
template <typename Item> bool post(levm_t *loop, void (*run)(void *), Item *it) {
    if (levm_delayed_ev_item_enqueue(loop, run, it) != 0) {
        delete it;
        return false;
    }
    return true;
}

// The sockets a stand-in bound are its own to remove: when its handle goes, and when the process
// ends without that, at exit or through a terminating signal (SIGTERM, SIGINT, SIGHUP) whose
// action was the default one, which then ends the process as it would have. Only the process that
// bound a socket removes it (a forked child that exits leaves its parent's alone). Fixed storage:
// the signal handler does nothing but unlink.
struct BoundSockets {
    static constexpr int kMax = 16;
    static constexpr int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};
    char paths[kMax][sizeof(sockaddr_un::sun_path)] = {};
    std::atomic<pid_t> owner[kMax] = {};
    struct sigaction old[3] = {};
};

inline BoundSockets &bound_sockets() {
    static BoundSockets *b = new BoundSockets;
    return *b;
}

inline void unlink_bound_sockets() {
    BoundSockets &b = bound_sockets();
    const pid_t me = getpid();
    for (int i = 0; i < BoundSockets::kMax; ++i)
        if (b.owner[i].load() == me) unlink(b.paths[i]);
}

inline void bound_sockets_on_signal(int sig) {
    unlink_bound_sockets();
    for (int k = 0; k < 3; ++k) {
        if (BoundSockets::kSignals[k] != sig) continue;
        const struct sigaction &o = bound_sockets().old[k];
        if (o.sa_flags & SA_SIGINFO) {
            if (o.sa_sigaction) o.sa_sigaction(sig, nullptr, nullptr);
        } else if (o.sa_handler != SIG_DFL && o.sa_handler != SIG_IGN) {
            o.sa_handler(sig);
        } else {
            signal(sig, SIG_DFL);
            raise(sig);  // delivered once this handler returns: the default action, as before
        }
    }
}

inline void remember_bound_socket(const std::string &path) {
    static std::once_flag once;
    std::call_once(once, [] {
        atexit(unlink_bound_sockets);
        for (int k = 0; k < 3; ++k) {
            struct sigaction &o = bound_sockets().old[k];
            if (sigaction(BoundSockets::kSignals[k], nullptr, &o) != 0 || o.sa_handler == SIG_IGN) continue;
            struct sigaction sa{};
            sa.sa_handler = bound_sockets_on_signal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            sigaction(BoundSockets::kSignals[k], &sa, nullptr);
        }
    });
    BoundSockets &b = bound_sockets();
    for (int i = 0; i < BoundSockets::kMax; ++i) {
        pid_t free_slot = 0;
        if (!b.owner[i].compare_exchange_strong(free_slot, -1)) continue;  // taken while it is written
        memcpy(b.paths[i], path.c_str(), path.size() + 1);
        b.owner[i].store(getpid());
        return;
    }
}

inline void forget_bound_socket(const std::string &path) {
    BoundSockets &b = bound_sockets();
    for (int i = 0; i < BoundSockets::kMax; ++i)
        if (b.owner[i].load() == getpid() && path == b.paths[i]) b.owner[i].store(0);
}

enum SocketResult { SOCKET_OPEN = 0, SOCKET_NO_PATH = -1, SOCKET_NONE = -2, SOCKET_BIND_FAILED = -3 };

// A datagram socket bound at path (replacing a stale one) and read on loop; *fd_out is set when
// SOCKET_OPEN is returned.
inline SocketResult open_run_socket(levm_t *loop, const std::string &path, levm_fd_cb on_read, void *ctx,
                                    int *fd_out) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // No run directory, no socket: never one at the file system's top.
    if (path.empty() || path.size() >= sizeof addr.sun_path || path[0] != '/' || path.rfind('/') == 0) return SOCKET_NO_PATH;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return SOCKET_NONE;
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        levm_attach_fd(loop, fd, EPOLLIN, on_read, ctx) != 0) {
        close(fd);
        return SOCKET_BIND_FAILED;
    }
    remember_bound_socket(path);
    *fd_out = fd;
    return SOCKET_OPEN;
}

inline void close_run_socket(levm_t *loop, int fd, const std::string &path) {
    levm_detach_fd(loop, fd);
    close(fd);
    forget_bound_socket(path);
    unlink(path.c_str());
}

} // namespace swd_standin

#endif
