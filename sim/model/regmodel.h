// Register-model framework: a window's memory is the register storage (so every process mapping
// the same file sees the same values); the model adds what plain memory cannot do: read-only
// registers, latches cleared by writing, values that survive a card reset or not, write side
// effects and actions timed on the simulation clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "swd_seams.h"
#include "swd_sim_chassis.h"

namespace swd_sim {

enum RegFlags : uint32_t {
    REG_RW = 0,
    REG_RO = 1u << 0,       // writes are undone
    REG_W1C = 1u << 1,      // writing a 1 clears that bit
    REG_CLR_ONLY = 1u << 2, // a write can only clear bits (new = old & written)
    REG_KEEP = 1u << 3,     // survives a card reset
    REG_SELF_CLR = 1u << 4, // trigger register: reads back 0 after its action
};

class RegModel;
using WriteFn = void (*)(RegModel &, uint32_t off, uint32_t old, uint32_t val);

struct RegSpec {
    uint32_t off;
    uint32_t reset_value;
    uint32_t flags;
    WriteFn on_write; // may be null
};

class RegModel {
public:
    // size: of the mapped window; win_off: offset of the window inside the register block. The
    // window's address arrives with every hook call (a factory runs before the map exists).
    RegModel(size_t size, uint64_t win_off, std::span<const RegSpec> regs);
    virtual ~RegModel();
    RegModel(const RegModel &) = delete;
    RegModel &operator=(const RegModel &) = delete;

    void before_read(void *base, uint64_t win_rel, unsigned width);
    void after_write(void *base, uint64_t win_rel, unsigned width, uint64_t value);

    // Register access by block offset; registers outside the window read 0 and ignore writes.
    uint32_t get(uint32_t off) const;
    void set(uint32_t off, uint32_t v);
    bool in_window(uint32_t off) const { return base_ && off >= win_off_ && off - win_off_ + 4 <= size_; }

    // Runs fn once the simulation clock reaches now + delay_us (checked at every access).
    void after_us(uint64_t delay_us, std::function<void()> fn);
    // Card reset: every register not marked REG_KEEP goes back to its reset value.
    void reset_registers();

    static const swd_win_model_ops_t ops;

protected:
    virtual void on_access() {}
    // An access that skipped the lock (set_quiet_unlisted): on_access unless the model keeps work
    // that needs the lock for its locked accesses.
    virtual void on_quiet_access() { on_access(); }
    // Value of a register before the model has seen it (a first access may be a write).
    virtual uint32_t initial_value(const RegSpec &r) const { return r.reset_value; }
    virtual void on_write_logged(uint32_t off, uint32_t val) { (void)off; (void)val; }
    // Every aligned 32-bit read, before the window memory is read (a device may update it first).
    virtual void on_read(uint32_t off) { (void)off; }
    void run_due() {
        if (has_timers_.load(std::memory_order_relaxed)) run_timers();
    }
    // From a hook: the calling thread keeps the model's lock past the hook until end_hold() (a
    // hook of the same thread), so that the accesses of one transaction (a chip-select assertion,
    // say) take it without an atomic operation each. Other threads' accesses wait for the end of
    // the transaction, as another master on the bus would.
    void begin_hold();
    void end_hold();
    // The write function of a grant by default: a write as after_write makes it, without the lock
    // (the thread holds the model) and without on_access (the seam counts).
    static void fast_write(void *ctx, void *base, uint64_t win_rel, uint32_t value);
    // From a hook of the thread that holds the model: its further accesses to count registers
    // from block offset first complete in the window seam, per modes (SWD_WIN_FAST_*; CALL writes
    // go to write), each counted in
    // *accesses, until end_hold(). The model keeps the window memory true for the READ registers
    // meanwhile. False when the seam refused (the accesses then take the hooks as before).
    bool grant_fast(uint32_t first, std::span<const uint8_t> modes, uint64_t *accesses,
                    void (*write)(void *ctx, void *base, uint64_t win_rel, uint32_t value) = fast_write);
    // Stores to a register outside the table (plain storage: nothing to record).
    void put(uint32_t off, uint32_t v) {
        if (in_window(off)) *reinterpret_cast<volatile uint32_t *>(base_ + (off - win_off_)) = v;
    }
    // For a model whose registers outside its table are plain storage, and whose on_quiet_access,
    // on_read and on_write_logged are safe without the model's lock: accesses to those registers
    // then skip the lock while no timed action is pending.
    void set_quiet_unlisted() { quiet_unlisted_ = true; }

private:
    // Index into regs_ of the register at off, or -1. Every access looks one up: a direct table
    // over the table's span (a sorted index when the span is large or has unaligned offsets)
    // keeps that a few instructions.
    int find_idx(uint32_t off) const {
        if (off < idx_lo_ || off > idx_hi_) return -1;
        if (!direct_.empty()) return (off - idx_lo_) & 3 ? -1 : direct_[(off - idx_lo_) / 4];
        return search_idx(off);
    }
    int search_idx(uint32_t off) const;
    // An access to a register outside the table of a model that says such accesses have no side
    // effect, with nothing bound to happen on the clock: nothing to serialise.
    bool quiet(uint64_t win_rel) const {
        if (!quiet_unlisted_ || !bound_.load(std::memory_order_acquire) || has_timers_.load(std::memory_order_acquire))
            return false;
        const uint64_t off64 = win_rel + win_off_;
        return off64 <= UINT32_MAX && find_idx(static_cast<uint32_t>(off64)) < 0;
    }
    void run_timers();
    // A 32-bit write at block offset off, as after_write makes it once bound and locked.
    void apply_write(uint32_t off, uint32_t val);
    // The lock of a hold that ended inside a hook which did not take it, given back at its end.
    void give_back_ended_hold();
    const RegSpec *find(uint32_t off) const {
        const int i = find_idx(off);
        return i < 0 ? nullptr : &regs_[static_cast<size_t>(i)];
    }
    void bind(void *base, int64_t written_off) {
        if (!base_) bind_first(base, written_off);
    }
    void bind_first(void *base, int64_t written_off);
    volatile uint8_t *base_ = nullptr;
    size_t size_;
    uint64_t win_off_;
    std::span<const RegSpec> regs_;
    std::vector<uint32_t> sorted_; // (offset, index) pairs flattened: offsets ascending
    uint32_t idx_lo_ = 1, idx_hi_ = 0; // offsets the table spans (none when lo > hi)
    std::vector<int32_t> direct_;      // by (off - idx_lo_) / 4; empty: search sorted_
    bool quiet_unlisted_ = false;
    std::atomic<bool> bound_{false};
    std::atomic<bool> has_timers_{false};
    // Value before the current write, per register (by index); has_last_ says whether one is known.
    std::vector<uint32_t> last_;
    std::vector<uint8_t> has_last_;
    struct Timed {
        uint64_t due_us;
        std::function<void()> fn;
    };
    std::vector<Timed> timers_;
    bool in_hook_ = false;
    std::recursive_mutex mu_; // card threads share a window; a hook's own accesses re-enter
    // Written under mu_ by the holder; read without it, so that the holder's own accesses skip
    // the lock calls (no other thread can see itself as the holder).
    std::atomic<bool> holding_{false}; // begin_hold took mu_ once more
    std::atomic<std::thread::id> hold_owner_{};
    bool release_pending_ = false; // under mu_: a hold ended inside a hook that did not lock
    class HookLock;
    bool held_by_me() const {
        return holding_.load(std::memory_order_acquire) && hold_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
};

// What the card models of one process share: the chassis state of its simulation root (one
// card per root), the log of the writes they saw, and their window-model factories.
struct Chassis {
    std::string root;
    swd_sim_card_t card{};
    swd_sim_state_t *st = nullptr;
    ~Chassis() { swd_sim_state_close(st); }
};
std::shared_ptr<Chassis> chassis_for_root(const char *root);
void log_write(uint32_t slot, uint32_t inst, uint32_t off, uint32_t val);
int fixed_factory(const char *dev_path, uint64_t offset, size_t size, const swd_win_model_ops_t **ops, void **ctx);

} // namespace swd_sim
