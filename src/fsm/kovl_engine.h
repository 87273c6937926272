// Internal: the shapes of the generated tables and the engine that runs them.
#ifndef KOVL_ENGINE_H
#define KOVL_ENGINE_H

#include <atomic>
#include <cstdint>

#include "slotwarden_fsm.h"
#include "slotwarden_fsm_callbacks.h"

// The entry step of state s: its state-change hook, then its entry handler; no completion runs,
// also for a transient state. A state outside 1..58 runs nothing and is traced.
extern "C" void slotwarden_fsm_enter_state(slotwarden_fsm *m, uint32_t tid, uint32_t s);

// Internal to the library: calls and table reads stay direct, not through the symbol tables.
namespace kovl __attribute__((visibility("hidden"))) {

using Guard = int (*)(void **);
using Callback = void (*)(void **);
using DataCallback = void (*)(void **, void *);

constexpr uint32_t kStateCount = slotwarden_fsm_state___last - 1;
constexpr uint32_t kEventCount = slotwarden_fsm_event___last - 1;
constexpr uint32_t kTransitionCount = slotwarden_fsm_transition___last - 1;
constexpr uint32_t kTracePoints = 3339;

struct ActionRef {
    Callback plain;
    DataCallback data;
};
struct Alternative {
    uint16_t tid;
    uint8_t to;
    uint8_t log;       // 0: the transition adds nothing to the card's event history
    Guard guard;       // null: taken unconditionally
    uint16_t act_first;
    uint8_t act_count;
    uint16_t tp;       // its source line; the lines that follow it are numbered on from there
};
struct Completion {
    uint16_t tid;
    uint8_t to;
    Guard guard;
    uint16_t act_first;
    uint8_t act_count;
    uint16_t offset;   // of its completion line within the state's block of lines
};
struct StateInfo {
    Callback entry;
    uint8_t transient_hook;
    uint8_t transient;
    uint16_t comp_first;
    uint8_t comp_count;
};
struct EventInfo {
    uint8_t has_data;
    uint8_t is_request;
    uint16_t tp_illegal;
    uint16_t tp_nomatch;
};
struct AltSpan {
    uint16_t first;
    uint16_t count;
};

extern const char *const kStateNames[kStateCount + 2];
extern const char *const kStateDescriptions[kStateCount + 2];
extern const char *const kEventNames[kEventCount + 2];
extern const char *const kEventDescriptions[kEventCount + 2];
extern const char *const kTransitionNames[kTransitionCount + 2];
extern const char *const kTransitionDescriptions[kTransitionCount + 2];
extern const ActionRef kActions[];
extern const Completion kCompletions[];
extern const Alternative kAlternatives[];
extern const StateInfo kStates[kStateCount + 2];
extern const EventInfo kEvents[kEventCount + 2];
extern const AltSpan kIndex[kEventCount + 1][kStateCount + 1];
extern const char *const kTraceFormat[kTracePoints];

// The transition function of event e (1..kEventCount).
// ch: the main chart channel as active_channel() gives it.
int run_event(slotwarden_fsm *m, uint32_t e, void *data, vtrace_hdl_t ch);
// run_event for a caller that already holds m's lock (MachineLock), m not null: the dispatcher,
// which takes it once for a stretch of one machine's records.
int run_event_held(slotwarden_fsm *m, uint32_t e, void *data, vtrace_hdl_t ch);
// The synchronous entry point of event e: its message lines, then the transition function.
int sync_entry(slotwarden_fsm *m, uint32_t e, void *data);

// The entry step of state s (1..kStateCount): its state-change hook, then its entry handler.
void enter_state(slotwarden_fsm *m, uint32_t tid, uint32_t s);

// The asynchronous entry point of event e: queues it on the machine's set.
int async_entry(slotwarden_fsm *m, uint32_t e, void *data, int priority, int arg);

// The record accessors behind slotwarden_fsm_user and slotwarden_fsm_set_state, for the engine to
// use without a call through the symbol table on every transition.
inline void **user_of(slotwarden_fsm *m) { return &m->user; }
inline void store_state(slotwarden_fsm *m, uint32_t state) {
    // A self-transition leaves the record's line clean: posters on other threads read the set
    // pointer beside the state on every post.
    if (m->state != state) m->state = state;
}

// The main chart channel (null while not open).
inline vtrace_hdl_t main_channel() { return __atomic_load_n(&fsa_vtrace_handle, __ATOMIC_ACQUIRE); }
// The main chart channel when it stores lines, else null. Looked up once per transition, not
// per line: its lines are written all or none.
inline vtrace_hdl_t active_channel() {
    vtrace_hdl_t h = main_channel();
    return vtrace_writes(h) ? h : nullptr;
}
template <typename... A> inline void msc(vtrace_hdl_t ch, uint32_t tp, A... args) {
    if (ch) vtrace_line(ch, tp, kTraceFormat[tp], args...);
}
inline int run_event(slotwarden_fsm *m, uint32_t e, void *data) { return run_event(m, e, data, active_channel()); }

// A recursive lock of one futex word: a callback may post a synchronous event to its own
// machine. Taking and leaving it uncontended is one atomic operation each and no call, which
// matters on the dispatcher's path where every event takes it.
class RecursiveLock {
public:
    void lock() {
        const uintptr_t self = thread_id();
        if (owner_.load(std::memory_order_relaxed) == self) {  // only we can have stored self
            ++depth_;
            return;
        }
        uint32_t c = 0;
        if (!word_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
            wait(c);
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }
    void unlock() {
        if (--depth_ > 0) return;
        owner_.store(0, std::memory_order_relaxed);
        if (word_.exchange(0, std::memory_order_release) == 2) wake();
    }

private:
    // Distinct for every live thread, and read without a call.
    static uintptr_t thread_id() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }
    void wait(uint32_t c);
    void wake();
    std::atomic<uint32_t> word_{0};  // 0 free, 1 held, 2 held and somebody may sleep on it
    std::atomic<uintptr_t> owner_{0};
    uint32_t depth_ = 0;             // the owner's alone
};

// Machine locks live beside the records, keyed by record address: the record itself has no
// room. Records live as long as the process, so entries are never removed.
class LockTable {
public:
    RecursiveLock &of(const void *m) {
        const size_t h = ((reinterpret_cast<uintptr_t>(m) >> 4) * 0x9E3779B97F4A7C15ull >> 20) & (kSlots - 1);
        Slot &s = slots_[h];
        if (s.key.load(std::memory_order_acquire) == m) return s.lock;  // the usual case
        return claim(m, h);
    }

private:
    RecursiveLock &claim(const void *m, size_t h);
    static constexpr size_t kSlots = 4096;
    struct alignas(64) Slot {  // a line each: two machines' transitions on two threads do not meet
        std::atomic<const void *> key{nullptr};
        RecursiveLock lock;
    };
    Slot slots_[kSlots];
    RecursiveLock overflow_;
};
extern LockTable g_machine_locks;

inline RecursiveLock &machine_lock(const slotwarden_fsm *m) { return g_machine_locks.of(m); }

// Every transition of one machine runs under its lock, wherever it is posted from.
class MachineLock {
public:
    explicit MachineLock(const slotwarden_fsm *m) : lock_(machine_lock(m)) { lock_.lock(); }
    ~MachineLock() { lock_.unlock(); }
    MachineLock(const MachineLock &) = delete;
    MachineLock &operator=(const MachineLock &) = delete;

private:
    RecursiveLock &lock_;
};

} // namespace kovl

#endif
