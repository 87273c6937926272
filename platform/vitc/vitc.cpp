// Bounded pointer FIFO with an eventfd that is readable exactly while the FIFO holds entries.
//
// The ring takes no lock: each slot carries a sequence number that says whose turn it is (the
// putter of lap n, or the getter of lap n), and putters and getters claim positions with one
// compare-and-swap each. A channel sits between two threads on every event, so a lock here was
// the hot spot: the putter and the getter queued behind each other, and behind the eventfd
// syscall made under that lock.
//
// The eventfd follows a separate entry count. Only a count change across zero (0 -> 1 on a put,
// 1 -> 0 on a get) touches the descriptor, and then under a small lock that re-reads the count and
// writes or reads only when the descriptor disagrees with it: the last such step after the last
// crossing sees the final count, so at rest the descriptor is readable exactly while the FIFO
// holds entries. A refill that lands before the emptying getter takes that lock costs no syscall.
#include "vitc.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Larger rings are a caller's mistake (a negative int passed as capacity), not a real need.
constexpr uint32_t kMaxCapacity = 1u << 24;
constexpr size_t kLine = 64;

struct Slot {
    // pos: free for the putter of position pos; pos + 1: holds the entry put at pos.
    std::atomic<uint64_t> seq;
    void *rec;
};

}  // namespace

struct vitc_channel {
    // Putters, getters and the count each on their own cache line: they are written by different
    // threads.
    alignas(kLine) std::atomic<uint64_t> tail{0};
    alignas(kLine) std::atomic<uint64_t> head{0};
    // Entries put minus entries taken; raised after the entry is visible and lowered after it is
    // taken, so it may dip below zero for a moment while a getter overtakes a putter.
    alignas(kLine) std::atomic<int64_t> count{0};
    alignas(kLine) std::unique_ptr<Slot[]> ring;
    uint32_t capacity = 0;
    uint64_t mask = 0;  // capacity - 1 when capacity is a power of two (above 1), else 0
    int efd = -1;
    std::mutex signal_mu;
    bool signalled = false;  // under signal_mu: the eventfd counter is 1

    Slot &slot(uint64_t pos) { return ring[mask ? (pos & mask) : (pos % capacity)]; }

    // Claims the run of up to max entries at the head with one compare-and-swap: nobody else can
    // take a position below the head we moved, so the run we saw published stays ours.
    // A draining caller (keep_signal) leaves the descriptor raised when it empties the channel and
    // settles it when it next finds the channel empty.
    int take(void **recs, uint32_t max, uint32_t *got, bool keep_signal) {
        uint64_t pos = head.load(std::memory_order_relaxed);
        uint32_t n;
        for (;;) {
            n = 0;
            while (n < max && slot(pos + n).seq.load(std::memory_order_acquire) == pos + n + 1) ++n;
            if (n == 0) {
                const uint64_t seq = slot(pos).seq.load(std::memory_order_acquire);
                if (static_cast<int64_t>(seq - (pos + 1)) < 0) {  // nothing put here yet: empty
                    if (keep_signal) sync_signal();
                    return -1;
                }
                pos = head.load(std::memory_order_relaxed);  // another getter took it
                continue;
            }
            if (head.compare_exchange_weak(pos, pos + n, std::memory_order_relaxed)) break;
        }
        for (uint32_t i = 0; i < n; ++i) {
            Slot &s = slot(pos + i);
            recs[i] = s.rec;
            s.seq.store(pos + i + capacity, std::memory_order_release);
        }
        *got = n;
        const int64_t before = count.fetch_sub(n, std::memory_order_acq_rel);
        if (!keep_signal && before > 0 && before <= static_cast<int64_t>(n)) sync_signal();
        return 0;
    }

    // Makes the descriptor agree with the count (see the head of the file).
    void sync_signal() {
        std::lock_guard lock(signal_mu);
        const bool want = count.load(std::memory_order_acquire) > 0;
        if (want == signalled) return;
        uint64_t v = 1;
        ssize_t n;
        do {
            n = want ? write(efd, &v, sizeof v) : read(efd, &v, sizeof v);
        } while (n < 0 && errno == EINTR);
        signalled = want;
    }
};

extern "C" {

int vitc_handle_create(uint32_t capacity, int flags, int a, int b, vitc_handle_t *h) {
    if (h == nullptr) return EINVAL;
    *h = nullptr;
    if (capacity == 0 || capacity > kMaxCapacity || flags != 0 || a != 0 || b != 0) return EINVAL;
    auto ch = new (std::nothrow) vitc_channel;
    if (ch == nullptr) return ENOMEM;
    ch->ring.reset(new (std::nothrow) Slot[capacity]);
    if (!ch->ring) {
        delete ch;
        return ENOMEM;
    }
    for (uint32_t i = 0; i < capacity; ++i) ch->ring[i].seq.store(i, std::memory_order_relaxed);
    ch->capacity = capacity;
    ch->mask = (capacity & (capacity - 1)) == 0 ? capacity - 1 : 0;
    ch->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ch->efd < 0) {
        int err = errno;
        delete ch;
        return err;
    }
    *h = ch;
    return 0;
}

int vitc_put(vitc_handle_t h, void *rec) {
    if (h == nullptr) return EINVAL;
    uint64_t pos = h->tail.load(std::memory_order_relaxed);
    Slot *s;
    for (;;) {
        s = &h->slot(pos);
        const uint64_t seq = s->seq.load(std::memory_order_acquire);
        const int64_t dif = static_cast<int64_t>(seq - pos);
        if (dif == 0) {
            if (h->tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (dif < 0) {
            return EAGAIN;  // the slot still holds the entry of the previous lap: full
        } else {
            pos = h->tail.load(std::memory_order_relaxed);
        }
    }
    s->rec = rec;
    s->seq.store(pos + 1, std::memory_order_release);
    if (h->count.fetch_add(1, std::memory_order_acq_rel) == 0) h->sync_signal();
    return 0;
}

int vitc_get(vitc_handle_t h, void **rec) {
    if (h == nullptr || rec == nullptr) return EINVAL;
    uint32_t got = 0;
    return h->take(rec, 1, &got, false);
}

int vitc_get_many(vitc_handle_t h, void **recs, uint32_t max, uint32_t *got) {
    if (got != nullptr) *got = 0;
    if (h == nullptr || recs == nullptr || got == nullptr || max == 0) return EINVAL;
    return h->take(recs, max, got, true);
}

void vitc_handle_destroy(vitc_handle_t h) {
    if (h == nullptr) return;
    close(h->efd);
    delete h;
}

uint32_t vitc_count(vitc_handle_t h) {
    if (h == nullptr) return 0;
    const int64_t n = h->count.load(std::memory_order_acquire);
    return n <= 0 ? 0 : n >= h->capacity ? h->capacity : static_cast<uint32_t>(n);
}

uint32_t vitc_capacity(vitc_handle_t h) { return h == nullptr ? 0 : h->capacity; }

int vitc_event_fd(vitc_handle_t h) { return h == nullptr ? -1 : h->efd; }

}  // extern "C"
