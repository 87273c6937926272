// Plumbing shared by the client stand-ins (pm, platform_local, mts, sm): the process-wide handle
// registry, "fail the next step" injection, items run on a handle's loop, and the driver's
// datagram socket in the run directory.
//
// Header-only and compiled into each stand-in: every stand-in keeps its own registry, and the
// export lists keep these names inside the library that carries them.
#ifndef SWD_STANDIN_H
#define SWD_STANDIN_H

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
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

enum SocketResult { SOCKET_OPEN = 0, SOCKET_NO_PATH = -1, SOCKET_NONE = -2, SOCKET_BIND_FAILED = -3 };

// A datagram socket bound at path (replacing a stale one) and read on loop; *fd_out is set when
// SOCKET_OPEN is returned.
inline SocketResult open_run_socket(levm_t *loop, const std::string &path, levm_fd_cb on_read, void *ctx,
                                    int *fd_out) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return SOCKET_NO_PATH;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return SOCKET_NONE;
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        levm_attach_fd(loop, fd, EPOLLIN, on_read, ctx) != 0) {
        close(fd);
        return SOCKET_BIND_FAILED;
    }
    *fd_out = fd;
    return SOCKET_OPEN;
}

inline void close_run_socket(levm_t *loop, int fd, const std::string &path) {
    levm_detach_fd(loop, fd);
    close(fd);
    unlink(path.c_str());
}

} // namespace swd_standin

#endif
