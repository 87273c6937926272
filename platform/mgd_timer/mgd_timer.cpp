// One-shot timer leaves ordered by deadline on the clock seam. The tree's lock is never held
// while reading the clock: a stepped clock tells its listeners while it moves, and the listener
// below takes tree locks, so reading the clock under one could deadlock against an advance.
#include "mgd_timer.h"

#include "swd_seams.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <new>
#include <set>
#include <unordered_set>

namespace {

struct ByDeadline {
    bool operator()(const mgd_timer_leaf *a, const mgd_timer_leaf *b) const;
};

}  // namespace

struct mgd_timer_leaf {
    mgd_timer_tree *tree;
    uint16_t type;
    void *context;
    bool armed = false;
    uint64_t deadline_ms = 0;
    uint64_t seq = 0;  // orders leaves with equal deadlines by arming order
};

struct mgd_timer_tree {
    std::mutex mu;
    std::set<mgd_timer_leaf *, ByDeadline> armed;
    std::unordered_set<mgd_timer_leaf *> leaves;
    uint64_t next_seq = 0;
    mgd_timer_tree_notify_fn notify = nullptr;
    void *notify_ctx = nullptr;

    void tell_loop() {
        if (notify != nullptr) notify(notify_ctx);
    }
    void disarm(mgd_timer_leaf *leaf) {
        if (leaf->armed) armed.erase(leaf);
        leaf->armed = false;
    }
};

namespace {

bool ByDeadline::operator()(const mgd_timer_leaf *a, const mgd_timer_leaf *b) const {
    if (a->deadline_ms != b->deadline_ms) return a->deadline_ms < b->deadline_ms;
    return a->seq < b->seq;
}

// Every live tree hears about clock moves through one process-wide listener that is registered
// once and never removed, so freeing a tree never races a listener call in flight.
//
// A scaled clock moves only by the waits taken on it, so waiting for a deadline is itself a wait:
// a driver thread sleeps on the seam toward the earliest armed deadline of all trees, in short
// steps so that a leaf armed meanwhile for an earlier deadline is not overslept by much. Each
// step moves the clock, whose listener then wakes the loops.
struct Registry {
    std::mutex mu;
    std::condition_variable changed;
    uint64_t generation = 0;  // bumped on every arm and clock move; the driver waits for a change
    std::unordered_set<mgd_timer_tree *> trees;
    bool listening = false;
    bool driver_started = false;

    void kick_locked();
    void kick() {
        std::lock_guard lock(mu);
        kick_locked();
    }
};

constexpr uint64_t kScaledStepMs = 10;

Registry &registry() {
    static Registry *r = new Registry;  // outlives every static destructor that might free a tree
    return *r;
}

void on_clock_moved(void *) {
    Registry &r = registry();
    std::lock_guard lock(r.mu);
    r.kick_locked();
    for (mgd_timer_tree *t : r.trees) {
        std::lock_guard tl(t->mu);
        if (!t->armed.empty()) t->tell_loop();
    }
}

[[noreturn]] void drive_scaled_clock() {
    Registry &r = registry();
    for (;;) {
        uint64_t step = 0;
        {
            std::unique_lock lock(r.mu);
            uint64_t seen = r.generation;
            if (swd_clock_get_mode() == SWD_CLOCK_SCALED) {
                uint64_t now = swd_now_ms();
                for (mgd_timer_tree *t : r.trees) {
                    std::lock_guard tl(t->mu);
                    if (t->armed.empty()) continue;
                    uint64_t d = (*t->armed.begin())->deadline_ms;
                    if (d > now) step = step == 0 ? d - now : std::min(step, d - now);
                }
            }
            if (step == 0) {
                r.changed.wait(lock, [&] { return r.generation != seen; });
                continue;
            }
        }
        swd_sleep_ms(uint32_t(std::min(step, kScaledStepMs)));
    }
}

// The driver starts the first time a scaled clock is seen, and then stays for the process.
void Registry::kick_locked() {
    generation++;
    if (!driver_started && swd_clock_get_mode() == SWD_CLOCK_SCALED) {
        try {
            std::thread(drive_scaled_clock).detach();
            driver_started = true;
        } catch (...) {
            // Without a driver a scaled clock stalls; leaves still fire on any other clock move.
        }
    }
    changed.notify_all();
}

}  // namespace

extern "C" {

mgd_timer_tree_t *mgd_timer_tree_new(int, int) {
    auto tree = new (std::nothrow) mgd_timer_tree;
    if (tree == nullptr) return nullptr;
    Registry &r = registry();
    std::lock_guard lock(r.mu);
    if (!r.listening) {
        if (swd_clock_add_listener(on_clock_moved, nullptr) != 0) {
            delete tree;
            return nullptr;
        }
        r.listening = true;
    }
    r.trees.insert(tree);
    return tree;
}

void mgd_timer_tree_free(mgd_timer_tree_t *tree) {
    if (tree == nullptr) return;
    {
        std::lock_guard lock(tree->mu);
        if (tree->notify != nullptr) {
            // The loop would keep asking a freed tree for its deadline.
            fprintf(stderr, "mgd_timer: free of a tree still attached to an event loop refused\n");
            return;
        }
    }
    {
        Registry &r = registry();
        std::lock_guard lock(r.mu);
        r.trees.erase(tree);
    }
    for (mgd_timer_leaf *leaf : tree->leaves) delete leaf;
    delete tree;
}

mgd_timer_leaf_t *mgd_timer_leaf_new(mgd_timer_tree_t *tree, int, uint16_t type, void *context) {
    if (tree == nullptr) return nullptr;
    auto leaf = new (std::nothrow) mgd_timer_leaf{tree, type, context};
    if (leaf == nullptr) return nullptr;
    std::lock_guard lock(tree->mu);
    tree->leaves.insert(leaf);
    return leaf;
}

void mgd_timer_leaf_free(mgd_timer_leaf_t *leaf) {
    if (leaf == nullptr) return;
    mgd_timer_tree *tree = leaf->tree;
    {
        std::lock_guard lock(tree->mu);
        tree->disarm(leaf);
        tree->leaves.erase(leaf);
    }
    delete leaf;
}

int mgd_timer_leaf_start(mgd_timer_leaf_t *leaf, const uint32_t *period_ms) {
    if (leaf == nullptr || period_ms == nullptr) return EINVAL;
    uint64_t now = swd_now_ms();
    mgd_timer_tree *tree = leaf->tree;
    {
        std::lock_guard lock(tree->mu);
        tree->disarm(leaf);
        leaf->deadline_ms = now + *period_ms;
        leaf->seq = tree->next_seq++;
        leaf->armed = true;
        tree->armed.insert(leaf);
        tree->tell_loop();
    }
    registry().kick();
    return 0;
}

int mgd_timer_leaf_stop(mgd_timer_leaf_t *leaf) {
    if (leaf == nullptr) return EINVAL;
    std::lock_guard lock(leaf->tree->mu);
    leaf->tree->disarm(leaf);
    return 0;
}

int mgd_timer_leaf_running(mgd_timer_leaf_t *leaf) {
    if (leaf == nullptr) return 0;
    std::lock_guard lock(leaf->tree->mu);
    return leaf->armed ? 1 : 0;
}

uint16_t mgd_timer_leaf_get_type(mgd_timer_leaf_t *leaf) { return leaf == nullptr ? 0 : leaf->type; }

void *mgd_timer_leaf_get_context(mgd_timer_leaf_t *leaf) {
    if (leaf == nullptr) return nullptr;
    std::lock_guard lock(leaf->tree->mu);
    return leaf->context;
}

void mgd_timer_leaf_set_context(mgd_timer_leaf_t *leaf, void *context) {
    if (leaf == nullptr) return;
    std::lock_guard lock(leaf->tree->mu);
    leaf->context = context;
}

mgd_timer_leaf_t *mgd_timer_tree_first_expired(mgd_timer_tree_t *tree) {
    if (tree == nullptr) return nullptr;
    uint64_t now = swd_now_ms();
    std::lock_guard lock(tree->mu);
    if (tree->armed.empty()) return nullptr;
    mgd_timer_leaf *first = *tree->armed.begin();
    return first->deadline_ms <= now ? first : nullptr;
}

int64_t mgd_timer_tree_next_deadline_ms(mgd_timer_tree_t *tree) {
    if (tree == nullptr) return -1;
    uint64_t now = swd_now_ms();
    std::lock_guard lock(tree->mu);
    if (tree->armed.empty()) return -1;
    uint64_t d = (*tree->armed.begin())->deadline_ms;
    return d <= now ? 0 : int64_t(d - now);
}

int mgd_timer_tree_set_notify(mgd_timer_tree_t *tree, mgd_timer_tree_notify_fn fn, void *ctx) {
    if (tree == nullptr) return EINVAL;
    std::lock_guard lock(tree->mu);
    if (fn != nullptr && tree->notify != nullptr && (tree->notify != fn || tree->notify_ctx != ctx))
        return EBUSY;
    tree->notify = fn;
    tree->notify_ctx = fn != nullptr ? ctx : nullptr;
    if (fn != nullptr && !tree->armed.empty()) tree->tell_loop();
    return 0;
}

}  // extern "C"
