// Event loop on epoll. Handlers are known to epoll only by a 64-bit id that is looked up under the
// loop's lock right before each call, so a handler detached from any thread (or from its own
// callback) is simply not found any more: no event of a stale batch can reach it. The loop's
// thread calls the handler it called last again without that look while no attachment changed.
#include "levm.h"

#include "mgd_timer.h"
#include "swd_seams.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

enum class Kind { Fd, Channel, Tree };

struct Handler {
    Kind kind;
    int fd = -1;  // the attached descriptor, or the channel's eventfd; -1 for a tree
    uint32_t events = 0;
    levm_fd_cb fd_cb = nullptr;
    levm_vitc_cb chan_cb = nullptr;
    levm_tree_timer_cb tree_cb = nullptr;
    vitc_handle_t chan = nullptr;
    mgd_timer_tree *tree = nullptr;
    int mode = 0;
    int prio = 0;
    void *ctx = nullptr;
};

struct Ready {
    uint64_t id;
    uint32_t revents;
    int rank;  // channels by priority first, then descriptors, then timer trees
};

constexpr uint64_t kWakeId = 0;
constexpr uint32_t kFdEvents = EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLRDHUP | EPOLLET;
constexpr int kMaxEvents = 64;
constexpr int kRankFd = INT_MAX - 1;
constexpr int kRankTree = INT_MAX;

void write_wake(int fd) {
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace

struct levm {
    std::string name;
    int epfd = -1;
    int wakefd = -1;

    std::mutex mu;
    std::unordered_map<uint64_t, Handler> handlers;
    std::unordered_map<int, uint64_t> by_fd;  // descriptors and channel eventfds alike
    std::unordered_map<vitc_handle_t, uint64_t> by_chan;
    std::unordered_map<mgd_timer_tree *, uint64_t> by_tree;
    std::deque<std::pair<void (*)(void *), void *>> delayed;
    uint64_t next_id = kWakeId + 1;
    bool blocked = false;
    std::thread::id owner;
    bool exit_requested = false;
    // Mirrors of delayed.size() and exit_requested (written under mu): the loop's thread looks at
    // them on every round and takes the lock only when there is something to take.
    std::atomic<size_t> delayed_count{0};
    std::atomic<bool> exit_pending{false};
    int exit_code = 0;
    // Cleared before each look at the trees and set again by any arming they report, so while no
    // leaf is armed the loop does not ask every tree (and the clock) for a deadline on each round.
    std::atomic<bool> trees_armed{true};
    // Moves (under mu) whenever an attached handler is changed or forgotten. The loop's thread keeps
    // a copy of the last handler it called and uses it again, without the lock and the lookup, while
    // nothing moved: a detach that completed before the look is always seen.
    std::atomic<uint64_t> epoch{0};
    uint64_t cached_id = kWakeId;
    uint64_t cached_epoch = 0;
    Handler cached{Kind::Fd};

    void wake() { write_wake(wakefd); }

    // Reports taken from epoll but not dispatched, the loop leaving first: an edge-triggered
    // descriptor's would not come again, so it is registered anew for the next block to see.
    void rearm_undispatched(const std::vector<Ready> &ready, size_t from) {
        std::lock_guard lock(mu);
        for (size_t i = from; i < ready.size(); ++i) {
            auto it = handlers.find(ready[i].id);
            if (it != handlers.end() && it->second.kind == Kind::Fd && (it->second.events & EPOLLET))
                epoll_replace(it->second.fd, it->second.events, it->first);
        }
    }

    int epoll_set(int op, int fd, uint32_t events, uint64_t id) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        return epoll_ctl(epfd, op, fd, &ev) == 0 ? 0 : -errno;
    }

    // A descriptor closed without a detach left epoll on its own; re-adding covers that case.
    int epoll_replace(int fd, uint32_t events, uint64_t id) {
        int rc = epoll_set(EPOLL_CTL_MOD, fd, events, id);
        return rc == -ENOENT ? epoll_set(EPOLL_CTL_ADD, fd, events, id) : rc;
    }

    void forget(uint64_t id) {
        auto it = handlers.find(id);
        if (it == handlers.end()) return;
        epoch.fetch_add(1);
        const Handler &h = it->second;
        if (h.fd >= 0) {
            epoll_set(EPOLL_CTL_DEL, h.fd, 0, id);  // fails harmlessly for a closed descriptor
            by_fd.erase(h.fd);
        }
        if (h.kind == Kind::Channel) by_chan.erase(h.chan);
        if (h.kind == Kind::Tree) {
            mgd_timer_tree_set_notify(h.tree, nullptr, nullptr);
            by_tree.erase(h.tree);
        }
        handlers.erase(it);
    }

    // Detaches, updates an attachment in place, or makes a new one (add registers it with epoll or
    // the tree and returns 0 or a negative errno). Called with mu held.
    template <class Key, class Fill, class Add>
    int attach_keyed(std::unordered_map<Key, uint64_t> &index, Key key, Kind kind, bool detach,
                     Fill fill, Add add) {
        auto found = index.find(key);
        if (detach) {
            if (found == index.end()) return -ENOENT;
            forget(found->second);
            return 0;
        }
        if (found != index.end()) {
            epoch.fetch_add(1);
            fill(handlers[found->second]);
            return 0;
        }
        uint64_t id = next_id++;
        Handler hd{kind};
        fill(hd);
        if (int rc = add(hd, id)) return rc;
        handlers.emplace(id, hd);
        index[key] = id;
        if (hd.fd >= 0) by_fd[hd.fd] = id;
        return 0;
    }

    using Item = std::pair<void (*)(void *), void *>;
    bool pop_delayed(Item *item) {
        std::lock_guard lock(mu);
        if (delayed.empty()) return false;
        *item = delayed.front();
        delayed.pop_front();
        delayed_count.store(delayed.size(), std::memory_order_relaxed);
        return true;
    }

    // Runs the delayed items queued so far; items they queue wait for the next round, so a
    // self-requeueing item cannot starve the loop.
    void run_delayed() {
        size_t n = delayed_count.load(std::memory_order_acquire);
        if (n == 0) return;
        Item item;
        while (n-- > 0 && pop_delayed(&item)) item.first(item.second);
    }

    bool take_exit(int *code) {
        if (!exit_pending.load(std::memory_order_acquire)) return false;
        std::lock_guard lock(mu);
        if (!exit_requested) return false;
        exit_requested = false;
        exit_pending.store(false, std::memory_order_relaxed);
        *code = exit_code;
        return true;
    }

    // Milliseconds to wait in epoll, or -1. Only the real clock reaches a deadline by waiting;
    // a simulated clock is moved by someone else, and the tree's notify wakes the loop then.
    int timeout_ms() {
        int64_t next = -1;
        if (delayed_count.load(std::memory_order_acquire) != 0) return 0;
        // Nothing armed since the last look: no deadline to ask the trees for. An arming after this
        // load wakes the loop through tree_notify.
        if (!trees_armed.load()) return -1;
        {
            std::lock_guard lock(mu);
            if (!delayed.empty()) return 0;
            if (trees_armed.exchange(false)) {
                for (auto &[tree, id] : by_tree) {
                    int64_t d = mgd_timer_tree_next_deadline_ms(tree);
                    if (d >= 0 && (next < 0 || d < next)) next = d;
                }
                if (next >= 0) trees_armed.store(true);
            }
        }
        if (next <= 0) return int(next);
        if (swd_clock_get_mode() != SWD_CLOCK_REAL) return -1;
        return int(std::min<int64_t>(next, INT_MAX));
    }

    void collect(const epoll_event *evs, int n, std::vector<Ready> &ready) {
        ready.clear();
        // The usual round, one descriptor and no timer armed: nothing to order, and dispatch looks
        // the handler up under the lock anyway.
        if (n == 1 && evs[0].data.u64 != kWakeId && !trees_armed.load()) {
            ready.push_back({evs[0].data.u64, evs[0].events, kRankFd});
            return;
        }
        std::lock_guard lock(mu);
        for (int i = 0; i < n; ++i) {
            uint64_t id = evs[i].data.u64;
            if (id == kWakeId) {
                uint64_t v;
                while (read(wakefd, &v, sizeof v) < 0 && errno == EINTR) {
                }
                continue;
            }
            auto it = handlers.find(id);
            if (it == handlers.end()) continue;
            int rank = it->second.kind == Kind::Channel ? it->second.prio : kRankFd;
            ready.push_back({id, evs[i].events, rank});
        }
        if (trees_armed.load())
            for (auto &[tree, id] : by_tree)
                if (mgd_timer_tree_next_deadline_ms(tree) == 0) ready.push_back({id, 0, kRankTree});
        // Ids grow with attach order, so equal priorities run in the order they were attached.
        std::sort(ready.begin(), ready.end(), [](const Ready &a, const Ready &b) {
            return a.rank != b.rank ? a.rank < b.rank : a.id < b.id;
        });
    }

    void dispatch(const Ready &r) {
        if (r.id != cached_id || epoch.load() != cached_epoch) {
            std::lock_guard lock(mu);
            auto it = handlers.find(r.id);
            if (it == handlers.end()) return;
            cached = it->second;
            cached_id = r.id;
            cached_epoch = epoch.load(std::memory_order_relaxed);
        }
        // Only this thread writes the copy, and no dispatch runs inside a handler.
        const Handler &h = cached;
        switch (h.kind) {
        case Kind::Fd:
            h.fd_cb(h.fd, r.revents, h.ctx);
            break;
        case Kind::Channel:
            // An earlier handler of this round may have drained it already.
            if (vitc_count(h.chan) > 0) h.chan_cb(h.chan, h.ctx);
            break;
        case Kind::Tree:
            h.tree_cb(h.tree, h.ctx);
            break;
        }
    }
};

namespace {

void tree_notify(void *ctx) {
    auto *loop = static_cast<levm *>(ctx);
    loop->trees_armed.store(true);
    loop->wake();
}

int attach_checked(levm *loop, void *what) { return loop == nullptr || what == nullptr ? -EINVAL : 0; }

}  // namespace

extern "C" {

levm_t *levm_create(const char *name, int flags) {
    if (flags != 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto loop = new (std::nothrow) levm;
    if (loop == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    loop->name = name != nullptr ? name : "";
    loop->epfd = epoll_create1(EPOLL_CLOEXEC);
    loop->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (loop->epfd < 0 || loop->wakefd < 0 ||
        loop->epoll_set(EPOLL_CTL_ADD, loop->wakefd, EPOLLIN, kWakeId) != 0) {
        int err = errno;
        if (loop->epfd >= 0) close(loop->epfd);
        if (loop->wakefd >= 0) close(loop->wakefd);
        delete loop;
        errno = err;
        return nullptr;
    }
    return loop;
}

int levm_block(levm_t *loop) {
    if (loop == nullptr) return -EINVAL;
    {
        std::lock_guard lock(loop->mu);
        if (loop->blocked) return -EBUSY;
        loop->blocked = true;
        loop->owner = std::this_thread::get_id();
    }
    epoll_event evs[kMaxEvents];
    std::vector<Ready> ready;
    int code = 0;
    for (;;) {
        loop->run_delayed();
        if (loop->take_exit(&code)) break;
        int n = epoll_wait(loop->epfd, evs, kMaxEvents, loop->timeout_ms());
        if (n < 0) {
            if (errno == EINTR) continue;
            code = -errno;
            fprintf(stderr, "levm %s: epoll_wait failed (%d)\n", loop->name.c_str(), errno);
            break;
        }
        loop->collect(evs, n, ready);
        bool leave = false;
        for (size_t i = 0; i < ready.size(); ++i) {
            loop->dispatch(ready[i]);
            loop->run_delayed();
            if (loop->take_exit(&code)) {
                loop->rearm_undispatched(ready, i + 1);
                leave = true;
                break;
            }
        }
        if (leave) break;
    }
    std::lock_guard lock(loop->mu);
    loop->blocked = false;
    loop->owner = std::thread::id();
    return code;
}

int levm_exit_from_block(levm_t *loop, int code) {
    if (loop == nullptr) return -EINVAL;
    {
        std::lock_guard lock(loop->mu);
        loop->exit_requested = true;
        loop->exit_code = code;
        loop->exit_pending.store(true, std::memory_order_release);
    }
    loop->wake();
    return 0;
}

void levm_destroy(levm_t *loop) {
    if (loop == nullptr) return;
    {
        std::lock_guard lock(loop->mu);
        if (loop->blocked) {
            // Freeing under a running loop would pull its state from under the handler.
            fprintf(stderr, "levm %s: destroy refused while the loop is blocked\n",
                    loop->name.c_str());
            return;
        }
    }
    // Queued items were promised a run; they are typically the deferred release of a handle.
    levm::Item item;
    while (loop->pop_delayed(&item)) item.first(item.second);
    {
        std::lock_guard lock(loop->mu);
        while (!loop->handlers.empty()) loop->forget(loop->handlers.begin()->first);
    }
    close(loop->epfd);
    close(loop->wakefd);
    delete loop;
}

const char *levm_name(levm_t *loop) { return loop == nullptr ? "" : loop->name.c_str(); }

int levm_on_loop_thread(levm_t *loop) {
    if (loop == nullptr) return 0;
    std::lock_guard lock(loop->mu);
    return loop->blocked && loop->owner == std::this_thread::get_id() ? 1 : 0;
}

int levm_attach_vitc_handle(levm_t *loop, vitc_handle_t h, levm_vitc_cb cb, int mode, int prio,
                            void *ctx, void *) {
    if (int rc = attach_checked(loop, h)) return rc;
    std::lock_guard lock(loop->mu);
    auto fill = [&](Handler &hd) {
        hd.chan_cb = cb;
        hd.chan = h;
        hd.mode = mode;
        hd.prio = prio;
        hd.ctx = ctx;
    };
    auto add = [&](Handler &hd, uint64_t id) {
        hd.fd = vitc_event_fd(h);
        hd.events = EPOLLIN;
        if (hd.fd < 0) return -EINVAL;
        if (loop->by_fd.count(hd.fd) != 0) return -EEXIST;
        return loop->epoll_set(EPOLL_CTL_ADD, hd.fd, EPOLLIN, id);
    };
    return loop->attach_keyed(loop->by_chan, h, Kind::Channel, cb == nullptr, fill, add);
}

int levm_attach_tree_timer(levm_t *loop, struct mgd_timer_tree *tree, levm_tree_timer_cb cb, int,
                           int, int, void *ctx) {
    if (int rc = attach_checked(loop, tree)) return rc;
    std::lock_guard lock(loop->mu);
    auto fill = [&](Handler &hd) {
        hd.tree_cb = cb;
        hd.tree = tree;
        hd.ctx = ctx;
    };
    // Refused when another loop drives the tree already.
    auto add = [&](Handler &, uint64_t) { return -mgd_timer_tree_set_notify(tree, tree_notify, loop); };
    return loop->attach_keyed(loop->by_tree, tree, Kind::Tree, cb == nullptr, fill, add);
}

int levm_delayed_ev_item_enqueue(levm_t *loop, void (*fn)(void *), void *arg) {
    if (loop == nullptr || fn == nullptr) return -EINVAL;
    {
        std::lock_guard lock(loop->mu);
        loop->delayed.emplace_back(fn, arg);
        loop->delayed_count.store(loop->delayed.size(), std::memory_order_release);
        // The blocked thread itself runs its items after the current handler and never waits in
        // epoll while some are queued: waking it would only cost syscalls.
        if (loop->blocked && loop->owner == std::this_thread::get_id()) return 0;
    }
    loop->wake();
    return 0;
}

int levm_attach_fd(levm_t *loop, int fd, uint32_t events, levm_fd_cb cb, void *ctx) {
    if (loop == nullptr || fd < 0 || cb == nullptr || (events & ~kFdEvents) != 0) return -EINVAL;
    std::lock_guard lock(loop->mu);
    if (fd == loop->epfd || fd == loop->wakefd) return -EINVAL;
    auto found = loop->by_fd.find(fd);
    if (found != loop->by_fd.end()) {
        Handler &existing = loop->handlers[found->second];
        if (existing.kind != Kind::Fd) return -EEXIST;
        if (int rc = loop->epoll_replace(fd, events, found->second)) return rc;
        loop->epoch.fetch_add(1);
        existing.events = events;
        existing.fd_cb = cb;
        existing.ctx = ctx;
        return 0;
    }
    uint64_t id = loop->next_id++;
    if (int rc = loop->epoll_set(EPOLL_CTL_ADD, fd, events, id)) return rc;
    Handler hd{Kind::Fd};
    hd.fd = fd;
    hd.events = events;
    hd.fd_cb = cb;
    hd.ctx = ctx;
    loop->handlers.emplace(id, hd);
    loop->by_fd[fd] = id;
    return 0;
}

int levm_modify_fd(levm_t *loop, int fd, uint32_t events) {
    if (loop == nullptr || (events & ~kFdEvents) != 0) return -EINVAL;
    std::lock_guard lock(loop->mu);
    auto found = loop->by_fd.find(fd);
    if (found == loop->by_fd.end() || loop->handlers[found->second].kind != Kind::Fd) return -ENOENT;
    if (int rc = loop->epoll_replace(fd, events, found->second)) return rc;
    loop->handlers[found->second].events = events;
    return 0;
}

int levm_detach_fd(levm_t *loop, int fd) {
    if (loop == nullptr) return -EINVAL;
    std::lock_guard lock(loop->mu);
    auto found = loop->by_fd.find(fd);
    if (found == loop->by_fd.end() || loop->handlers[found->second].kind != Kind::Fd) return -ENOENT;
    loop->forget(found->second);
    return 0;
}

}  // extern "C"
