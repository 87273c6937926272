// Schedulable sets: queues of event records on an event loop, and the asynchronous entry points.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fsa_set.h"
#include "kovl_engine.h"
#include "vitc_spin.h"

namespace kovl {
namespace {

constexpr int32_t kCardClass = 1;
constexpr int kAttachMode = 2;

constexpr uint32_t kTpVitcError = 0, kTpInvalidEvent = 227, kTpInvalidClass = 228, kTpFreeError = 229,
                   kTpDestroyed = 230, kTpCreated = 239, kTpLockError = 240, kTpPoolGetError = 241,
                   kTpPutError = 242, kTpUnlockError = 243;
// Creation errors, in the order of the creation steps.
enum CreateStep : uint32_t { kSetAlloc = 231, kLevelAlloc, kMutexInit, kQueueCreate, kPoolCreate, kRecordAlloc,
                             kPoolAdd, kAttach };

const char *create_error(uint32_t tp) {
    switch (tp) {
    case kSetAlloc: return "@msc_event entity_id=\"$n/$p/$T/\" label=\"Set allocation error\" time=\"$S\" type=\"Error\"\n";
    case kLevelAlloc:
        return "@msc_event entity_id=\"$n/$p/$T/\" label=\"Set channel allocation error\" time=\"$S\" type=\"Error\"\n";
    case kMutexInit:
        return "@msc_event entity_id=\"$n/$p/$T/\" label=\"Mutex initialization error\" time=\"$S\" type=\"Error\"\n";
    case kQueueCreate:
        return "@msc_event entity_id=\"$n/$p/$T/\" label=\"Set transport queue creation error\" time=\"$S\" "
               "type=\"Error\"\n";
    case kPoolCreate:
        return "@msc_event entity_id=\"$n/$p/$T/\" label=\"Set memory pool creation error\" time=\"$S\" type=\"Error\"\n";
    case kRecordAlloc:
        return "@msc_event entity_id=\"$n/$p/$T/\" label=\"Set memory pool data allocation error\" time=\"$S\" "
               "type=\"Error\"\n";
    case kPoolAdd:
        return "@msc_event entity_id=\"$n/$p/$T/\" label=\"Set memory pool data add error\" time=\"$S\" type=\"Error\"\n";
    default: return "@msc_event entity_id=\"$n/$p/$T/\" label=\"Set attach to LEVM error\" time=\"$S\" type=\"Error\"\n";
    }
}

constexpr const char *kFmtCreated = "KOVL: set %p created\n";
constexpr const char *kFmtDestroyed = "KOVL: set %p destroyed\n";
constexpr const char *kFmtVitcError =
    "@msc_event entity_id=\"$n/$p/$T/\" label=\"VITC error\" time=\"$S\" type=\"Error\" note=\"VITC error %d for set %p\"\n";
constexpr const char *kFmtInvalidEvent =
    "@msc_event entity_id=\"$n/$p/$T/\" label=\"Invalid event\" time=\"$S\" type=\"Error\" "
    "note=\"Invalid event value %d. Potential memory corruption\"\n";
constexpr const char *kFmtInvalidClass =
    "@msc_event entity_id=\"$n/$p/$T/\" label=\"Invalid state machine class id\" time=\"$S\" type=\"Error\" "
    "note=\"Invalid state machine class id %d. Potential memory corruption\"\n";
constexpr const char *kFmtFreeError =
    "@msc_event entity_id=\"$n/$p/$T/\" label=\"Free event error\" time=\"$S\" type=\"Error\" "
    "note=\"Error while freeing event data structure.\"\n";
constexpr const char *kFmtLockError = "@msc_event entity_id=\"$n/$p/$T/\" label=\"Mutex lock error\" time=\"$S\" "
                                      "note=\"Error locking mutex in set %p\" type=\"Error\"\n";
constexpr const char *kFmtPoolGetError = "@msc_event entity_id=\"$n/$p/$T/\" label=\"Memory pool get error\" "
                                         "time=\"$S\" note=\"Error getting data from memory pool in set %p\" "
                                         "type=\"Error\"\n";
constexpr const char *kFmtPutError = "@msc_event entity_id=\"$n/$p/$T/\" label=\"Transport put error\" time=\"$S\" "
                                     "note=\"Error putting data to transport in set %p\" type=\"Error\"\n";
constexpr const char *kFmtUnlockError = "@msc_event entity_id=\"$n/$p/$T/\" label=\"Mutex unlock error\" "
                                        "time=\"$S\" note=\"Error unlocking mutex in set %p\" type=\"Error\"\n";

template <typename... A> void line(uint32_t tp, const char *fmt, A... args) {
    vtrace_line(main_channel(), tp, fmt, args...);
}

// A level's records, zeroed, in one block that starts a cache line: a record then never straddles
// two lines, so the poster filling one and the dispatcher reading its neighbour share at most one.
fsa_event_record *alloc_records(int32_t depth) {
    const size_t count = static_cast<size_t>(depth);
    if (count > SIZE_MAX / sizeof(fsa_event_record)) return nullptr;
    void *p = nullptr;
    if (posix_memalign(&p, 64, count * sizeof(fsa_event_record)) != 0) return nullptr;
    memset(p, 0, count * sizeof(fsa_event_record));
    return static_cast<fsa_event_record *>(p);
}

// Undoes a partial creation: every level, reached or not, in index order.
void unwind(fsa_schedulable_set *set, bool mutex_ready) {
    if (set->level) {
        for (int32_t i = 0; i < set->levels; ++i) {
            fsa_set_level &l = set->level[i];
            free(l.records);
            if (l.pool) vitc_handle_destroy(l.pool);
            if (l.queue) {
                levm_attach_vitc_handle(set->loop, l.queue, nullptr, 0, 0, nullptr, nullptr);
                vitc_handle_destroy(l.queue);
            }
        }
    }
    if (mutex_ready) pthread_mutex_destroy(&set->mutex);
    free(set->level);
    free(set);
}

// A drain that meets a stream of posts takes each run as soon as it is published: a record or two
// at a time, every one of them a line that the poster has only just written and the dispatcher's
// next look takes away from it again, so that the two threads hand lines to and fro on every event.
// Waiting a little after a short run lets the poster fill a longer one undisturbed, which the
// dispatcher then reads at once. The wait (about 7 us at 25-30 ns a pause) starts only once a run
// of two or more shows that records are arriving faster than they are taken, and stops for the
// rest of the drain when the run it waited for stays short (single events: each waits for the one
// before it to run). Pointless with one CPU, where the poster cannot run meanwhile.
constexpr int kGatherPauses = 256;
constexpr uint32_t kGatherMin = 4;

// Whether the process has more than one CPU, judged when a set is made, on its creator's thread:
// the loop's own thread may be pinned to one CPU of several.
std::atomic<bool> g_gather_pays{true};

// Runs one record (a copy: the record itself is back in the pool already); addr is where it was
// queued, which pairs the sink line with the poster's source line. held: the caller holds the
// record's machine's lock (the machine is not null).
void dispatch_one(const fsa_event_record &r, const void *addr, vtrace_hdl_t ch, bool held) {
    const uint32_t e = r.event_id;
    if (r.class_id != kCardClass) {
        line(kTpInvalidClass, kFmtInvalidClass, r.class_id);
    } else if (e == 0 || e > kEventCount) {
        line(kTpInvalidEvent, kFmtInvalidEvent, e);
    } else {
        slotwarden_fsm *m = r.machine;
        const int32_t id = m ? m->id : -1;
        msc(ch, 2 * e - 1, id, addr);
        const int rc = held ? run_event_held(m, e, r.data, ch) : run_event(m, e, r.data, ch);
        if (rc < 0) msc(ch, 2 * e, id, rc);
    }
}

} // namespace

int async_entry(slotwarden_fsm *m, uint32_t e, void *data, int priority, int arg) {
    fsa_event_record *rec = nullptr;
    const int rc = m ? fsa_set_post_event(m, data, priority, arg, m->set, kCardClass, e, &rec)
                     : SLOTWARDEN_FSM_NO_MACHINE;
    msc(active_channel(), 243 + e, priority, static_cast<const void *>(rec));
    return rc;
}

} // namespace kovl

using namespace kovl;

extern "C" {

fsa_schedulable_set *fsa_schedulable_set_create(levm_t *loop, int levels, int depth) {
    if (fsa_initialize_vtrace_handle() != 0) return nullptr;
    fsa_enable_configuration(loop);
    g_gather_pays.store(vitc_spin_pays() != 0, std::memory_order_relaxed);
    if (levels < 1 || depth < 1) {
        line(kTpCreated, kFmtCreated, static_cast<const void *>(nullptr));
        return nullptr;
    }
    uint32_t failed = 0;
    bool mutex_ready = false;
    auto *set = static_cast<fsa_schedulable_set *>(calloc(1, sizeof(fsa_schedulable_set)));
    if (!set) {
        line(kSetAlloc, create_error(kSetAlloc));
        line(kTpCreated, kFmtCreated, static_cast<const void *>(nullptr));
        return nullptr;
    }
    set->loop = loop;
    set->levels = levels;
    set->depth = depth;
    set->level = static_cast<fsa_set_level *>(calloc(static_cast<size_t>(levels), sizeof(fsa_set_level)));
    if (!set->level) {
        failed = kLevelAlloc;
    } else if (pthread_mutex_init(&set->mutex, nullptr) != 0) {
        failed = kMutexInit;
    } else {
        mutex_ready = true;
        for (int32_t i = 0; i < levels && !failed; ++i) {
            fsa_set_level &l = set->level[i];
            if (vitc_handle_create(static_cast<uint32_t>(depth), 0, 0, 0, &l.queue) != 0) {
                l.queue = nullptr;
                failed = kQueueCreate;
            } else if (vitc_handle_create(static_cast<uint32_t>(depth), 0, 0, 0, &l.pool) != 0) {
                l.pool = nullptr;
                failed = kPoolCreate;
            } else if (vitc_handle_pack(l.pool) != 0) {  // refilled a run at a time by the dispatcher
                failed = kPoolCreate;
            } else if (!(l.records = alloc_records(depth))) {
                failed = kRecordAlloc;
            } else {
                for (int32_t r = 0; r < depth && !failed; ++r)
                    if (vitc_put(l.pool, &l.records[r]) != 0) failed = kPoolAdd;
                l.set = set;
                if (!failed && levm_attach_vitc_handle(loop, l.queue, fsa_set_dispatch, kAttachMode, i, &l, nullptr) < 0)
                    failed = kAttach;
            }
        }
    }
    if (failed) {
        line(failed, create_error(failed));
        unwind(set, mutex_ready);
        line(kTpCreated, kFmtCreated, static_cast<const void *>(nullptr));
        return nullptr;
    }
    line(kTpCreated, kFmtCreated, static_cast<const void *>(set));
    return set;
}

int fsa_schedulable_set_destroy(fsa_schedulable_set *set) {
    if (!set) return 0;
    pthread_mutex_lock(&set->mutex);
    for (int32_t i = 0; i < set->levels; ++i) {
        fsa_set_level &l = set->level[i];
        levm_attach_vitc_handle(set->loop, l.queue, nullptr, 0, 0, nullptr, nullptr);
        free(l.records);
        vitc_handle_destroy(l.pool);
        vitc_handle_destroy(l.queue);
    }
    pthread_mutex_unlock(&set->mutex);
    pthread_mutex_destroy(&set->mutex);
    free(set->level);
    line(kTpDestroyed, kFmtDestroyed, static_cast<const void *>(set));
    free(set);
    return 0;
}

int slotwarden_fsm_add_to_set(slotwarden_fsm *m, fsa_schedulable_set *set) {
    if (!m) return SLOTWARDEN_FSM_NO_MACHINE;
    m->set = set;
    return 0;
}

fsa_schedulable_set *slotwarden_fsm_get_set(slotwarden_fsm *m) { return m ? m->set : nullptr; }

void slotwarden_fsm_remove_from_set(slotwarden_fsm *m) {
    if (m) m->set = nullptr;
}

int fsa_set_post_event(slotwarden_fsm *m, void *data, int priority, int arg, fsa_schedulable_set *set,
                       int32_t class_id, uint32_t event_id, fsa_event_record **rec) {
    if (rec) *rec = nullptr;
    if (!m) return SLOTWARDEN_FSM_NO_MACHINE;
    if (!set || priority < 0 || priority >= set->levels) return -1;
    fsa_set_level &l = set->level[priority];
    if (pthread_mutex_lock(&set->mutex) != 0) {
        line(kTpLockError, kFmtLockError, static_cast<const void *>(set));
        return -1;
    }
    void *p = nullptr;
    // Under the mutex this post is the pool's only getter (the dispatcher only gives back).
    if (vitc_get_exclusive(l.pool, &p) != 0 || !p) {
        line(kTpPoolGetError, kFmtPoolGetError, static_cast<const void *>(set));
        pthread_mutex_unlock(&set->mutex);
        return -1;
    }
    auto *r = static_cast<fsa_event_record *>(p);
    *r = {class_id, event_id, m, data, arg};
    // The pool hands the block's records out in turn: ask now for the line the next post will
    // write, which the dispatcher last read, so that its transfer overlaps this post.
    const fsa_event_record *next = r + 1 < l.records + set->depth ? r + 1 : l.records;
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetchw %0" : : "m"(*reinterpret_cast<const char *>(next)));
#else
    __builtin_prefetch(next, 1);
#endif
    if (vitc_put(l.queue, r) != 0) {
        line(kTpPutError, kFmtPutError, static_cast<const void *>(set));
        vitc_put(l.pool, r);
        pthread_mutex_unlock(&set->mutex);
        return -1;
    }
    if (rec) *rec = r;
    // Once queued the record will run and its data belongs to the transition: whatever the unlock
    // says, the post has happened.
    if (pthread_mutex_unlock(&set->mutex) != 0) line(kTpUnlockError, kFmtUnlockError, static_cast<const void *>(set));
    return 0;
}

void fsa_set_dispatch(vitc_handle_t queue, void *ctx) {
    auto *l = static_cast<fsa_set_level *>(ctx);
    // Records are taken from the queue a run at a time, copied, and given back to the pool as one
    // run before their transitions start: the channels' shared bookkeeping is paid once per run,
    // and the pool is never shorter than when each record went back after its own transition.
    // The queue's descriptor stays raised until the drain ends, so posts that land meanwhile make
    // no syscall.
    void *batch[FSA_SET_DISPATCH_RUN];
    fsa_event_record copy[FSA_SET_DISPATCH_RUN];
    const bool can_gather = g_gather_pays.load(std::memory_order_relaxed);
    bool gather = false, waited = false;
    for (;;) {
        uint32_t n = 0;
        const int got = vitc_get_many(queue, batch, FSA_SET_DISPATCH_RUN, &n);
        if (got == -1) return;
        if (got != 0) {
            line(kTpVitcError, kFmtVitcError, got, static_cast<const void *>(l->set));
            return;
        }
        uint32_t kept = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (!batch[i]) {  // no post queues one: the channel returned garbage
                line(kTpVitcError, kFmtVitcError, 0, static_cast<const void *>(l->set));
                continue;
            }
            copy[kept] = *static_cast<const fsa_event_record *>(batch[i]);
            batch[kept++] = batch[i];
        }
        uint32_t back = 0;
        if (kept > 0 && vitc_put_many(l->pool, batch, kept, &back) != 0)
            for (uint32_t i = back; i < kept; ++i) line(kTpFreeError, kFmtFreeError);
        const vtrace_hdl_t ch = active_channel();  // looked up once a run, not once a line
        for (uint32_t i = 0; i < kept;) {
            // Consecutive records of one machine run under one hold of its lock, which their
            // transitions do not take again: taking and releasing it per transition was most of a
            // short transition's cost. Another thread's synchronous post to that machine waits for
            // the stretch instead of for one transition.
            slotwarden_fsm *const m = copy[i].machine;
            uint32_t end = i + 1;
            while (end < kept && copy[end].machine == m) ++end;
            if (m) {
                MachineLock hold(m);
                for (; i < end; ++i) dispatch_one(copy[i], batch[i], ch, true);
            } else {
                for (; i < end; ++i) dispatch_one(copy[i], batch[i], ch, false);
            }
        }
        if (waited) {
            waited = false;
            if (n < kGatherMin) gather = false;
        } else if (n >= 2) {
            gather = can_gather;
        }
        if (gather && n < FSA_SET_DISPATCH_RUN) {
            for (int k = 0; k < kGatherPauses; ++k) vitc_cpu_relax();
            waited = true;
        }
    }
}

} // extern "C"
