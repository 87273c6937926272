// Bounded pointer FIFO with an eventfd that is readable exactly while the FIFO holds entries.
//
// A channel sits between two threads on every event, so it shares as little as it can between
// them. The ring takes no lock: each slot carries a sequence number that says whose turn it is
// (the putter of lap n, or the getter of lap n), and putters and getters claim positions with one
// compare-and-swap each, on indexes that only their own side writes. There is no shared entry
// counter: the count is tail - head.
//
// The eventfd: `raised` mirrors its counter (0 or 1) and changes only under signal_mu, in
// sync_signal, which re-reads the indexes after every change and goes on until the descriptor
// agrees with them. Outside the lock, a putter whose entry is visible looks at `raised` and has
// nothing to do when it is set; a getter that may have emptied the channel looks at it and has
// nothing to do when it is clear. Each of them changed an index before that look and
// sync_signal changes `raised` before it re-reads the indexes (all sequentially consistent), so
// whichever of the two comes second sees the other's change: at rest the descriptor is readable
// exactly while the FIFO holds entries. A putter writes the descriptor only when it finds it
// silent, a getter reads it only when it may have taken the last entry.
//
// Until somebody asks for the descriptor (an event loop attaching the channel), there is no
// watcher to tell: the channel keeps it silent and its puts and gets make no syscall. A free
// list that no loop watches then costs its users nothing beyond the ring. Asking for it sets
// `watched` and syncs the descriptor; both sides look at `watched` after changing an index, so
// the same argument as for `raised` covers a first watcher that arrives while they work.
#include "vitc.h"
#include "vitc_spin.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Larger rings are a caller's mistake (a negative int passed as capacity), not a real need: with
// a line a slot, this one already takes 64 MiB.
constexpr uint32_t kMaxCapacity = 1u << 20;
// Apart by two cache lines: processors fetch lines in adjacent pairs.
constexpr size_t kApart = 128;
// A few microseconds of polling: less than sleeping in the loop and being woken again costs.
constexpr int kDrainSpins = 128;
// After a poll that an entry ended, the next one may last about as long as that sleep and
// wake-up (the putter's write, the loop's wait, the read that settles the descriptor), which on
// a virtual machine takes tens of microseconds at 25-30 ns a pause: a putter that is producing
// then never makes its consumer sleep. A poll that runs out goes back to the short one, so a
// putter that shares the consumer's CPU, and cannot run while it polls, is kept waiting only
// the short time.
constexpr int kDrainSpinsLong = 1024;

// Spinning only pays when the putter can run meanwhile: not when this process has one CPU.
int drain_spins() { return vitc_spin_pays() ? kDrainSpins : 0; }

// Asks for the line holding p in order to write it. Both sides read a slot and then write it,
// and the slot was last written by the other side: asked for once, for ownership, it crosses
// between the caches once instead of twice (a copy to read, then the ownership to write).
// Asked for a line ahead, its transfer overlaps the work of the operations before it instead of
// stalling the one that needs it.
inline void fetch_for_write(const void *p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char *>(p)));
#else
    __builtin_prefetch(p, 1);
#endif
}

struct alignas(16) Slot {
    // 2 pos: free for the putter of position pos; 2 pos + 1: holds the entry put at pos. Doubled
    // so that laps stay apart in a ring of one slot, where the entry of lap n would otherwise read
    // as the free slot of lap n + 1 and a second put would go over it.
    std::atomic<uint64_t> seq;
    void *rec;
};

// Slots are a line each: a putter filling one slot and a getter taking the one before it would
// otherwise pass the same line to and fro on every entry. A packed channel (vitc_handle_pack)
// uses the same memory four slots to a line: a free list that one side refills in runs and the
// other empties an entry at a time, far behind, then moves a line per four entries instead of
// one per entry, and the two sides meet in a line only at the edge of a run. Its price is the
// nearly full list: a giver one entry behind the taker writes into the line the taker reads
// next (for the sets' pools: single events, each posted once the one before has run).
constexpr uint32_t kSlotsPerLine = 64 / sizeof(Slot);
struct alignas(64) Line {
    Slot slot[kSlotsPerLine];
};

}  // namespace

struct vitc_channel {
    alignas(kApart) std::atomic<uint64_t> tail{0};  // next position to put; putters write it
    alignas(kApart) std::atomic<uint64_t> head{0};  // next position to take; getters write it
    // Read by both sides, written at creation (and `raised`, rarely).
    alignas(kApart) std::unique_ptr<Line[]> ring;
    uint32_t stride = kSlotsPerLine;  // slots from one position to the next: a line, or 1 packed
    uint32_t capacity = 0;
    uint64_t mask = 0;  // capacity - 1 when capacity is a power of two (above 1), else 0
    int efd = -1;
    int spins = 0;  // of a draining consumer at the empty edge: 0, or the short poll
    std::atomic<int> poll{0};  // the next poll's length (getters' only; relaxed)
    std::atomic<bool> raised{false};
    std::atomic<bool> watched{false};
    std::mutex signal_mu;

    // The ring's shape, copied into registers once per operation: read through the channel, every
    // acquire load of a slot's sequence would have the compiler fetch it again, and that was a
    // third of a batched operation's instructions.
    struct Ring {
        Slot *base;
        uint64_t mask;
        uint32_t capacity;
        uint32_t stride;
        Slot &slot(uint64_t pos) const { return base[(mask ? (pos & mask) : (pos % capacity)) * stride]; }
        bool published(uint64_t pos) const { return slot(pos).seq.load(std::memory_order_acquire) == full(pos); }
        static uint64_t free_for(uint64_t pos) { return 2 * pos; }
        static uint64_t full(uint64_t pos) { return 2 * pos + 1; }
    };
    Ring shape() const { return {ring[0].slot, mask, capacity, stride}; }

    // Numbers the slots for the first lap, in the layout that stride says.
    void number_slots() {
        const Ring r = shape();
        for (uint32_t i = 0; i < capacity; ++i) r.slot(i).seq.store(Ring::free_for(i), std::memory_order_relaxed);
    }

    // Claims the run of up to max free slots at the tail with one compare-and-swap, fills and
    // publishes them in order. EAGAIN when the channel had room for fewer (*put says how many).
    int put_run(void *const *recs, uint32_t max, uint32_t *put) {
        const Ring r = shape();
        uint64_t pos = tail.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < max && i < capacity; ++i) fetch_for_write(&r.slot(pos + i));
        uint32_t n;
        for (;;) {
            n = 0;
            while (n < max && r.slot(pos + n).seq.load(std::memory_order_acquire) == Ring::free_for(pos + n)) ++n;
            if (n == 0) {
                const int64_t dif =
                    static_cast<int64_t>(r.slot(pos).seq.load(std::memory_order_acquire) - Ring::free_for(pos));
                if (dif < 0) break;  // the slot still holds the entry of the previous lap: full
                pos = tail.load(std::memory_order_relaxed);
                continue;
            }
            if (tail.compare_exchange_weak(pos, pos + n, std::memory_order_seq_cst, std::memory_order_relaxed))
                break;
        }
        for (uint32_t i = 0; i < n; ++i) {
            Slot &s = r.slot(pos + i);
            s.rec = recs[i];
            s.seq.store(Ring::full(pos + i), std::memory_order_release);
        }
        *put = n;
        if (n > 0 && watched.load(std::memory_order_seq_cst) && !raised.load(std::memory_order_seq_cst)) sync_signal();
        return n == max ? 0 : EAGAIN;
    }

    // put_run() of one entry, without its loops: the putter's side of every post.
    int put_one(void *rec) {
        const Ring r = shape();
        uint64_t pos = tail.load(std::memory_order_relaxed);
        Slot *s;
        for (;;) {
            s = &r.slot(pos);
            fetch_for_write(s);
            const int64_t dif = static_cast<int64_t>(s->seq.load(std::memory_order_acquire) - Ring::free_for(pos));
            if (dif == 0) {
                if (tail.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst, std::memory_order_relaxed))
                    break;
            } else if (dif < 0) {
                return EAGAIN;  // the slot still holds the entry of the previous lap: full
            } else {
                pos = tail.load(std::memory_order_relaxed);
            }
        }
        s->rec = rec;
        s->seq.store(Ring::full(pos), std::memory_order_release);
        if (watched.load(std::memory_order_seq_cst) && !raised.load(std::memory_order_seq_cst)) sync_signal();
        return 0;
    }

    // Claims the run of up to max entries at the head with one compare-and-swap: nobody else can
    // take a position below the head we moved, so the run we saw published stays ours.
    // A draining caller (keep_signal) leaves the descriptor raised when it empties the channel and
    // settles it when it next finds the channel empty, after a short wait for a late entry.
    int take(void **recs, uint32_t max, uint32_t *got, bool keep_signal) {
        const Ring r = shape();
        uint64_t pos = head.load(std::memory_order_relaxed);
        // A draining consumer follows its putters closely: asking for lines they are still
        // filling would take them away from the putters.
        if (!keep_signal) fetch_for_write(&r.slot(pos));
        bool waited = false;
        uint32_t n;
        for (;;) {
            n = 0;
            while (n < max && r.published(pos + n)) ++n;
            if (n == 0) {
                const uint64_t seq = r.slot(pos).seq.load(std::memory_order_acquire);
                if (static_cast<int64_t>(seq - Ring::full(pos)) < 0) {  // nothing put here yet: empty
                    if (!keep_signal || !watched.load(std::memory_order_seq_cst)) return -1;
                    if (!waited && raised.load(std::memory_order_relaxed)) {
                        waited = true;
                        if (wait_for_entry(pos)) {
                            pos = head.load(std::memory_order_relaxed);
                            continue;
                        }
                    }
                    sync_signal();
                    return -1;
                }
                pos = head.load(std::memory_order_relaxed);  // another getter took it
                continue;
            }
            if (head.compare_exchange_weak(pos, pos + n, std::memory_order_seq_cst, std::memory_order_relaxed))
                break;
        }
        for (uint32_t i = 0; i < n; ++i) {
            Slot &s = r.slot(pos + i);
            recs[i] = s.rec;
            s.seq.store(Ring::free_for(pos + i + capacity), std::memory_order_release);
        }
        if (!keep_signal) fetch_for_write(&r.slot(pos + n));
        *got = n;
        // Nothing published after our run: this may have been the last entry.
        if (!keep_signal && watched.load(std::memory_order_seq_cst) && raised.load(std::memory_order_seq_cst) &&
            !r.published(pos + n))
            sync_signal();
        return 0;
    }

    // take() of one entry for the only getter of a channel that no loop watches: nobody else
    // moves the head, so a plain store moves it, and there is no descriptor to settle.
    int take_alone(void **rec) {
        const Ring r = shape();
        const uint64_t pos = head.load(std::memory_order_relaxed);
        Slot &s = r.slot(pos);
        if (s.seq.load(std::memory_order_acquire) != Ring::full(pos)) return -1;
        *rec = s.rec;
        s.seq.store(Ring::free_for(pos + r.capacity), std::memory_order_release);
        head.store(pos + 1, std::memory_order_release);
        fetch_for_write(&r.slot(pos + 1));
        return 0;
    }

    // A consumer that has just drained the channel spins briefly before it lets the descriptor
    // drop: a putter that is still producing then makes no syscall, and the consumer takes the
    // entry without a trip through its event loop. Bounded in iterations, not time, so that it
    // needs no clock. True when an entry (or another getter) showed up.
    bool wait_for_entry(uint64_t pos) {
        const Ring r = shape();
        const int n = poll.load(std::memory_order_relaxed);
        for (int i = 0; i < n; ++i) {
            if (r.published(pos) || head.load(std::memory_order_relaxed) != pos) {
                if (n != kDrainSpinsLong) poll.store(kDrainSpinsLong, std::memory_order_relaxed);
                return true;
            }
            vitc_cpu_relax();
        }
        if (n != spins) poll.store(spins, std::memory_order_relaxed);
        return false;
    }

    // Entries put, a putter's claim in progress included; exact at rest.
    uint64_t size() {
        const uint64_t h = head.load(std::memory_order_seq_cst);
        const uint64_t t = tail.load(std::memory_order_seq_cst);
        return t > h ? t - h : 0;
    }

    // Makes the descriptor agree with the indexes (see the head of the file).
    void sync_signal() {
        std::lock_guard lock(signal_mu);
        for (;;) {
            const bool want = size() > 0;
            if (want == raised.load(std::memory_order_relaxed)) return;
            uint64_t v = 1;
            ssize_t n;
            if (want) {
                do n = write(efd, &v, sizeof v);
                while (n < 0 && errno == EINTR);
            } else {
                do n = read(efd, &v, sizeof v);
                while (n < 0 && errno == EINTR);
            }
            raised.store(want, std::memory_order_seq_cst);
        }
    }
};

extern "C" {

int vitc_handle_create(uint32_t capacity, int flags, int a, int b, vitc_handle_t *h) {
    if (h == nullptr) return EINVAL;
    *h = nullptr;
    if (capacity == 0 || capacity > kMaxCapacity || flags != 0 || a != 0 || b != 0) return EINVAL;
    auto ch = new (std::nothrow) vitc_channel;
    if (ch == nullptr) return ENOMEM;
    ch->ring.reset(new (std::nothrow) Line[capacity]);
    if (!ch->ring) {
        delete ch;
        return ENOMEM;
    }
    ch->capacity = capacity;
    ch->mask = (capacity & (capacity - 1)) == 0 ? capacity - 1 : 0;
    ch->number_slots();
    ch->spins = drain_spins();
    ch->poll.store(ch->spins, std::memory_order_relaxed);
    ch->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ch->efd < 0) {
        int err = errno;
        delete ch;
        return err;
    }
    *h = ch;
    return 0;
}

int vitc_handle_pack(vitc_handle_t h) {
    if (h == nullptr) return EINVAL;
    if (h->tail.load(std::memory_order_relaxed) != 0 || h->watched.load(std::memory_order_relaxed)) return EBUSY;
    h->stride = 1;
    h->number_slots();
    return 0;
}

int vitc_put(vitc_handle_t h, void *rec) {
    if (h == nullptr) return EINVAL;
    return h->put_one(rec);
}

int vitc_put_many(vitc_handle_t h, void *const *recs, uint32_t n, uint32_t *put) {
    if (put != nullptr) *put = 0;
    if (h == nullptr || recs == nullptr || put == nullptr || n == 0) return EINVAL;
    return h->put_run(recs, n, put);
}

int vitc_get(vitc_handle_t h, void **rec) {
    if (h == nullptr || rec == nullptr) return EINVAL;
    uint32_t got = 0;
    return h->take(rec, 1, &got, false);
}

int vitc_get_exclusive(vitc_handle_t h, void **rec) {
    if (h == nullptr || rec == nullptr) return EINVAL;
    if (h->watched.load(std::memory_order_relaxed)) {
        uint32_t got = 0;
        return h->take(rec, 1, &got, false);
    }
    return h->take_alone(rec);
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
    const uint64_t n = h->size();
    return n >= h->capacity ? h->capacity : static_cast<uint32_t>(n);
}

uint32_t vitc_capacity(vitc_handle_t h) { return h == nullptr ? 0 : h->capacity; }

int vitc_event_fd(vitc_handle_t h) {
    if (h == nullptr) return -1;
    if (!h->watched.exchange(true, std::memory_order_seq_cst)) h->sync_signal();
    return h->efd;
}

}  // extern "C"
