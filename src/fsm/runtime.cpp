// Catalogue getters, record accessors, chart channels, machine locks and initialisation.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "kovl_engine.h"

extern "C" {
// Null until fsa_initialize_vtrace_handle opens the channel. active_channel() checks this handle,
// and msc() writes nothing for a null one.
vtrace_hdl_t fsa_vtrace_handle = nullptr;
vtrace_hdl_t fsa_vtrace_infra_handle = nullptr;
}

namespace kovl {
namespace {

constexpr const char *kComponent = "lib_slotwarden_fsm_kovl";
constexpr const char *kBuildId = "4b4f564c2d46534d2d5441424c455301";
constexpr uint32_t kMainSize = 65536, kInfraSize = 32768;

// These lines bring their own format strings instead of looking them up in kTraceFormat. Their
// numbers still lie below kTracePoints, the count both channels are opened with.
constexpr uint32_t kTpEntryIllegal = 357, kTpEntity = 361, kTpInitIllegal = 362, kTpBirthSource = 363,
                   kTpBirthSink = 364;
constexpr const char *kFmtEntryIllegal =
    "@msc_event entity_id=\"$n/$p/$T/slotwarden_fsm:%d\" label=\"Illegal state value\" time=\"$S\" type=\"Error\" "
    "note=\"Illegal state value %d. Potential memory corruption\"\n";
constexpr const char *kFmtEntity =
    "@msc_entity id=\"$n/$p/$T/slotwarden_fsm:%d\" display_name=\"slotwarden_fsm:%d\" description=\"%s\" \n";
constexpr const char *kFmtInitIllegal =
    "@msc_event entity_id=\"$n/$p/$T/\" label=\"Illegal state value\" time=\"$S\" type=\"Error\" "
    "note=\"Illegal state value %d.\"\n";
constexpr const char *kFmtBirthSource =
    "@msc_event entity_id=\"$n/$p/$T\" time=\"$S\" type=\"CircleEvent\" color=\"FFFFFF\" radius=\"0\" "
    "@msc_source pairing_id=\"$n_$p_%p\" type=\"BirthInteraction\"\n";
constexpr const char *kFmtBirthSink =
    "@msc_event entity_id=\"$n/$p/$T/slotwarden_fsm:%d\" time=\"$S\" type=\"Birth\" "
    "@msc_sink pairing_id=\"$n_$p_%p\" type=\"BirthInteraction\"\n";

// Writers on every thread read the handles without the opening lock: publish them atomically.
vtrace_hdl_t load(vtrace_hdl_t &h) { return __atomic_load_n(&h, __ATOMIC_ACQUIRE); }
// The release store pairs with the acquire loads here and in main_channel().
void store(vtrace_hdl_t &h, vtrace_hdl_t v) { __atomic_store_n(&h, v, __ATOMIC_RELEASE); }

pthread_mutex_t g_open_lock = PTHREAD_MUTEX_INITIALIZER;
vtrace_hdl_t g_parent = nullptr;  // under g_open_lock

// Remembers whether locking succeeded, so the destructor never unlocks a mutex it does not hold.
// Callers must check ok() before touching g_parent or opening channels.
class OpenLock {
public:
    OpenLock() : ok_(pthread_mutex_lock(&g_open_lock) == 0) {}
    ~OpenLock() {
        if (ok_) pthread_mutex_unlock(&g_open_lock);
    }
    bool ok() const { return ok_; }

private:
    bool ok_;
};
std::atomic<int32_t> g_next_id{0};

} // namespace

// Zero-initialised at load and never destroyed: transitions may run while the process exits.
constinit LockTable g_machine_locks;

// Linear probing from the hash slot, wrapping at the end: from h = 4095 the next slot tried is 0.
// Since keys are never removed, the first empty slot proves that m is not further along and can be
// claimed.
RecursiveLock &LockTable::claim(const void *m, size_t h) {
    for (size_t i = 0; i < kSlots; ++i) {
        Slot &s = slots_[(h + i) & (kSlots - 1)];
        const void *k = s.key.load(std::memory_order_acquire);
        // When another thread wins the slot, the failed exchange loads its key into k. If that
        // thread was claiming for the same machine, the next check returns the same lock to both.
        if (k == nullptr && s.key.compare_exchange_strong(k, m, std::memory_order_acq_rel, std::memory_order_acquire))
            return s.lock;
        if (k == m) return s.lock;
    }
    return overflow_;  // more machines than slots: still serialised, only more coarsely
}

// c is the word as the failed exchange in lock() saw it, 1 or 2. If the swap to 2 returns 0, the
// holder left in between and the lock is already ours, without sleeping.
void RecursiveLock::wait(uint32_t c) {
    // Mark the word contended before sleeping, so that the holder's release wakes a sleeper.
    if (c != 2) c = word_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        // Retakes the word as 2, not 1, because others may still be asleep. At worst this costs
        // one needless wake at unlock; with 1, a remaining sleeper could be left waiting.
        c = word_.exchange(2, std::memory_order_acquire);
    }
}

// Waking one thread is enough: it takes the word as 2, so its own unlock wakes the next.
void RecursiveLock::wake() { syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

} // namespace kovl

using namespace kovl;

extern "C" {

const char *slotwarden_fsm_get_state_name(uint32_t s) {
    // Ids past the end marker are clamped to it, the last entry of the table: with 58 states, 60
    // reads index 59.
    return kStateNames[s <= kStateCount + 1 ? s : kStateCount + 1];
}
const char *slotwarden_fsm_get_state_description(uint32_t s) {
    return s <= kStateCount + 1 ? kStateDescriptions[s] : "";
}
const char *slotwarden_fsm_get_event_name(uint32_t e) {
    return kEventNames[e <= kEventCount + 1 ? e : kEventCount + 1];
}
const char *slotwarden_fsm_get_event_description(uint32_t e) {
    return e <= kEventCount + 1 ? kEventDescriptions[e] : "";
}
const char *slotwarden_fsm_get_transition_name(uint32_t t) {
    return kTransitionNames[t <= kTransitionCount + 1 ? t : kTransitionCount + 1];
}
const char *slotwarden_fsm_get_transition_description(uint32_t t) {
    return t <= kTransitionCount + 1 ? kTransitionDescriptions[t] : "";
}

void **slotwarden_fsm_user(slotwarden_fsm *m) { return user_of(m); }

int slotwarden_fsm_set_state(slotwarden_fsm *m, uint32_t state) {
    store_state(m, state);
    return 0;
}

void slotwarden_fsm_set_release_function(slotwarden_fsm *m, slotwarden_fsm_release_fn fn) { m->release = fn; }

// Relaxed order suffices, since the atomic addition alone keeps ids distinct.
int32_t fsa_get_unique_id(void) { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

// Takes effect only when the main channel is next opened; one already open keeps its parent.
void fsa_set_vtrace_parent_handle(vtrace_hdl_t parent) {
    OpenLock g;
    if (g.ok()) g_parent = parent;
}

// Opens only the channels that are still null, so repeated calls are cheap and return 0. The
// parent applies to the main channel alone.
int fsa_initialize_vtrace_handle(void) {
    OpenLock g;
    if (!g.ok()) return -1;
    vtrace_hdl_t opened_main = nullptr;
    if (!load(fsa_vtrace_handle)) {
        vtrace_hdl_t h = nullptr;
        if (vtrace_open_internal(&h, "kovl_msc", kMainSize, kTracePoints, kComponent, kBuildId, g_parent) != 0 || !h)
            return -1;
        store(fsa_vtrace_handle, h);
        opened_main = h;
    }
    if (!load(fsa_vtrace_infra_handle)) {
        vtrace_hdl_t h = nullptr;
        if (vtrace_open_internal(&h, "kovl_infra_msc", kInfraSize, kTracePoints, kComponent, kBuildId, nullptr) != 0 ||
            !h) {
            // Leave the handles as they were before the call, so that the next call opens both.
            if (opened_main) {
                // Cleared before closing, so that later loads do not pick up a closed handle. A
                // main channel opened by an earlier call is left alone.
                store(fsa_vtrace_handle, nullptr);
                vtrace_close(opened_main);
            }
            return -1;
        }
        store(fsa_vtrace_infra_handle, h);
    }
    return 0;
}

int fsa_enable_configuration(struct levm *loop) {
    vtrace_enable_configuration(load(fsa_vtrace_handle), loop);
    vtrace_enable_configuration(load(fsa_vtrace_infra_handle), loop);
    return 0;
}

// The range check guards the kStates lookup in enter_state. The record's state is not changed
// here.
void slotwarden_fsm_enter_state(slotwarden_fsm *m, uint32_t tid, uint32_t state) {
    if (state >= 1 && state <= kStateCount)
        enter_state(m, tid, state);
    else
        vtrace_line(main_channel(), kTpEntryIllegal, kFmtEntryIllegal, m->id, state);
}

// The entry step comes first, so its callbacks see the record's earlier state and id, and they
// have already run when -2 or -3 is returned. The lock is recursive, so a callback may post to
// this machine.
int slotwarden_fsm_init_sm(slotwarden_fsm *m, uint32_t state) {
    if (!m) return SLOTWARDEN_FSM_NO_MACHINE;
    MachineLock lock(m);
    slotwarden_fsm_enter_state(m, slotwarden_fsm_transition___none, state);
    if (fsa_initialize_vtrace_handle() != 0) return SLOTWARDEN_FSM_NO_TRACE;
    const uint32_t requested = state;
    if (requested != slotwarden_fsm_state_IDLE) {
        vtrace_line(main_channel(), kTpInitIllegal, kFmtInitIllegal, requested);
        return SLOTWARDEN_FSM_ILLEGAL_STATE;
    }
    m->state = requested;
    m->id = fsa_get_unique_id();
    // Anything stored here or in set before initialisation is dropped; user is left as it was.
    m->release = nullptr;
    m->set = nullptr;
    // Both birth lines print the address of the same local as pairing id, which ties source to
    // sink.
    vtrace_line(main_channel(), kTpBirthSource, kFmtBirthSource, static_cast<const void *>(&requested));
    vtrace_line(main_channel(), kTpBirthSink, kFmtBirthSink, m->id, static_cast<const void *>(&requested));
    return SLOTWARDEN_FSM_OK;
}

// Call after slotwarden_fsm_init_sm, which assigns the id printed here. A null name becomes an
// empty description.
int slotwarden_fsm_set_name(slotwarden_fsm *m, const char *name) {
    if (!m) return SLOTWARDEN_FSM_NO_MACHINE;
    if (fsa_initialize_vtrace_handle() != 0) return SLOTWARDEN_FSM_NO_TRACE;
    vtrace_line(load(fsa_vtrace_infra_handle), kTpEntity, kFmtEntity, m->id, m->id, name ? name : "");
    return SLOTWARDEN_FSM_OK;
}

} // extern "C"
