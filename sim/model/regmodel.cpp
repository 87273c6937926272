/*
 * Turns plain mapped memory into registers with side effects. The window layer enters through ops:
 * a read hook runs before memory is read, a write hook after the store has landed. Both take the
 * model's lock, bind the window address on first use, run timed actions that are due and only then
 * handle the access. Because a store has already replaced the old value in memory, last_ carries
 * the previous value of each listed register, and apply_write works from it. A thread can keep the
 * lock across hooks with begin_hold and end_hold.
 */
#include "regmodel.h"

#include <algorithm>

namespace swd_sim {

RegModel::RegModel(size_t size, uint64_t win_off, std::span<const RegSpec> regs)
    : size_(size), win_off_(win_off), regs_(regs), last_(regs.size()), has_last_(regs.size()) {
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (size_t i = 0; i < regs_.size(); ++i) v.emplace_back(regs_[i].off, static_cast<uint32_t>(i));
    // The first spec of an offset wins, as the linear search it replaces did.
    std::stable_sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[off, i] : v) {
        // sorted_ holds (offset, index) pairs, so size() - 2 is the offset pushed last; a repeated
        // offset is dropped here.
        if (!sorted_.empty() && sorted_[sorted_.size() - 2] == off) continue;
        sorted_.push_back(off);
        sorted_.push_back(i);
    }
    // With no specs idx_lo_ stays above idx_hi_, which makes find_idx answer -1 for every offset.
    if (sorted_.empty()) return;
    idx_lo_ = sorted_.front();
    idx_hi_ = sorted_[sorted_.size() - 2];
    bool aligned = true;
    for (size_t k = 0; k < sorted_.size(); k += 2) aligned = aligned && ((sorted_[k] - idx_lo_) & 3) == 0;
    constexpr uint32_t kDirectMax = 16384;
    if (aligned && (idx_hi_ - idx_lo_) / 4 < kDirectMax) {
        // One slot per 32-bit word of the span, -1 for gaps: specs at 0x10, 0x14 and 0x20 give
        // five slots holding 0, 1, -1, -1, 2.
        direct_.assign((idx_hi_ - idx_lo_) / 4 + 1, -1);
        for (size_t k = 0; k < sorted_.size(); k += 2) direct_[(sorted_[k] - idx_lo_) / 4] = static_cast<int32_t>(sorted_[k + 1]);
    }
}

// The first hook call tells the window's address; a register being written already holds the
// new value, so its earlier value is the model's own idea of it.
void RegModel::bind_first(void *base, int64_t written_off) {
    // Must come first: in_window and get depend on base_.
    base_ = static_cast<volatile uint8_t *>(base);
    for (const auto &r : regs_)
        if (in_window(r.off)) {
            const int i = find_idx(r.off);
            last_[i] = int64_t{r.off} == written_off ? initial_value(r) : get(r.off);
            has_last_[i] = 1;
        }
    // Pairs with the acquire load in quiet(): a thread that sees the flag without the lock also
    // sees base_.
    bound_.store(true, std::memory_order_release);
}

RegModel::~RegModel() {
    // A transaction still open when the window goes: its thread gives the lock back here.
    if (held_by_me()) {
        holding_.store(false, std::memory_order_relaxed);
        mu_.unlock();
    }
}

void RegModel::begin_hold() {
    if (holding_.load(std::memory_order_relaxed)) return;
    // Within a hook that locked, this raises the recursive count, so the hook's own unlock still
    // leaves the mutex held.
    mu_.lock();
    hold_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // Published after the owner, so held_by_me never pairs a true flag with an owner not yet
    // stored.
    holding_.store(true, std::memory_order_release);
}

void RegModel::end_hold() {
    if (!holding_.load(std::memory_order_relaxed)) return;
    // Fast accesses run without locking, so the grant has to end while the mutex is still held.
    swd_win_fast_revoke();
    holding_.store(false, std::memory_order_relaxed);
    // Inside a hook that did not lock (its thread held the model) the lock goes when the hook ends.
    if (in_hook_) release_pending_ = true;
    else mu_.unlock();
}

bool RegModel::grant_fast(uint32_t first, std::span<const uint8_t> modes, uint64_t *accesses,
                          void (*write)(void *ctx, void *base, uint64_t win_rel, uint32_t value)) {
    if (!held_by_me() || !in_window(first) || modes.size() > SWD_WIN_FAST_MAX) return false;
    const swd_win_fast_t f{first - win_off_, static_cast<unsigned>(modes.size()), modes.data(), write, this, accesses};
    return swd_win_fast_grant(&f) == 0;
}

void RegModel::fast_write(void *ctx, void *, uint64_t win_rel, uint32_t value) {
    auto &m = *static_cast<RegModel *>(ctx);
    if (m.in_hook_) return;
    m.in_hook_ = true;
    m.run_due();
    // The seam passes window offsets, while the table uses block offsets.
    m.apply_write(static_cast<uint32_t>(win_rel + m.win_off_), value);
    m.in_hook_ = false;
    m.give_back_ended_hold();  // as at the end of a hook
}

void RegModel::give_back_ended_hold() {
    if (release_pending_) {
        release_pending_ = false;
        mu_.unlock();
    }
}

// The lock of one hook call: taken unless the calling thread holds the model already; a hold
// that ended inside the hook is given back with it.
class RegModel::HookLock {
public:
    // The decision is stored because a hold may begin or end during the hook; the destructor must
    // undo exactly what was done here.
    explicit HookLock(RegModel &m) : m_(m), locked_(!m.held_by_me()) {
        if (locked_) m_.mu_.lock();
    }
    ~HookLock() {
        if (locked_) m_.mu_.unlock();
        m_.give_back_ended_hold();
    }
    HookLock(const HookLock &) = delete;
    HookLock &operator=(const HookLock &) = delete;

private:
    RegModel &m_;
    bool locked_;
};

int RegModel::search_idx(uint32_t off) const {
    // Binary search over pairs in the half-open range [lo, hi); entry mid has its offset at 2 *
    // mid and its index right after.
    size_t lo = 0, hi = sorted_.size() / 2;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const uint32_t o = sorted_[2 * mid];
        if (o == off) return static_cast<int>(sorted_[2 * mid + 1]);
        if (o < off) lo = mid + 1;
        else hi = mid;
    }
    return -1;
}

uint32_t RegModel::get(uint32_t off) const {
    if (!in_window(off)) return 0;
    return *reinterpret_cast<volatile const uint32_t *>(base_ + (off - win_off_));
}

void RegModel::set(uint32_t off, uint32_t v) {
    if (!in_window(off)) return;
    *reinterpret_cast<volatile uint32_t *>(base_ + (off - win_off_)) = v;
    if (const int i = find_idx(off); i >= 0) {
        // Keeps the next write's old value in step with what the model itself stored.
        last_[i] = v;
        has_last_[i] = 1;
    }
}

void RegModel::after_us(uint64_t delay_us, std::function<void()> fn) {
    timers_.push_back({swd_now_us() + delay_us, std::move(fn)});
    has_timers_.store(true, std::memory_order_release);
}

void RegModel::run_timers() {
    if (timers_.empty()) {
        has_timers_.store(false, std::memory_order_relaxed);
        return;
    }
    // Read once: an action that schedules another with zero delay leaves it for a later access.
    uint64_t now = swd_now_us();
    // Actions may schedule further actions: take the due ones out first.
    std::vector<Timed> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->due_us <= now) {
            due.push_back(std::move(*it));
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
    // Stable, so actions due at the same time run in the order they were scheduled.
    std::stable_sort(due.begin(), due.end(), [](const Timed &a, const Timed &b) { return a.due_us < b.due_us; });
    for (auto &t : due) t.fn();
    // Recomputed after the actions, which may have added timers; while the flag is set, quiet()
    // sends accesses through the lock.
    has_timers_.store(!timers_.empty(), std::memory_order_release);
}

void RegModel::reset_registers() {
    // Goes through set, so the on_write callbacks do not run.
    for (const auto &r : regs_)
        if (!(r.flags & REG_KEEP)) set(r.off, r.reset_value);
}

void RegModel::before_read(void *base, uint64_t win_rel, unsigned width) {
    if (quiet(win_rel)) {
        on_quiet_access();
        const uint64_t off64 = win_rel + win_off_;
        if (width == 4 && (off64 & 3) == 0) on_read(static_cast<uint32_t>(off64));
        return;
    }
    HookLock g(*this);
    // The mutex is recursive, so an access made by a callback gets this far; it then acts as plain
    // memory instead of recursing.
    if (in_hook_) return;
    bind(base, -1);
    in_hook_ = true;
    on_access();
    run_due();
    uint64_t off64 = win_rel + win_off_;
    if (width == 4 && off64 <= UINT32_MAX && (off64 & 3) == 0) on_read(static_cast<uint32_t>(off64));
    if (off64 <= UINT32_MAX && (off64 & 3) == 0)
        if (const int i = find_idx(static_cast<uint32_t>(off64)); i >= 0) {
            // Memory may have changed without a hook here, for instance through another process's
            // mapping, so the value about to be read becomes the next write's old value.
            last_[i] = get(static_cast<uint32_t>(off64));
            has_last_[i] = 1;
        }
    in_hook_ = false;
}

void RegModel::after_write(void *base, uint64_t win_rel, unsigned width, uint64_t value) {
    if (quiet(win_rel)) {
        on_quiet_access();
        const uint64_t off64 = win_rel + win_off_;
        if (width == 4 && (off64 & 3) == 0) on_write_logged(static_cast<uint32_t>(off64), static_cast<uint32_t>(value));
        return;
    }
    HookLock g(*this);
    if (in_hook_) return;
    uint64_t off64 = win_rel + win_off_;
    bind(base, width == 4 && off64 <= UINT32_MAX ? static_cast<int64_t>(off64) : -1);
    in_hook_ = true;
    on_access();
    // Actions due earlier take effect before this write: if one sets the same register, its value
    // becomes old and apply_write then stores the new result over it.
    run_due();
    // Registers are 32-bit: narrower or unaligned stores reach the storage but trigger nothing.
    if (width == 4 && (off64 & 3) == 0 && off64 <= UINT32_MAX) apply_write(static_cast<uint32_t>(off64), static_cast<uint32_t>(value));
    in_hook_ = false;
}

void RegModel::apply_write(uint32_t off, uint32_t val) {
    on_write_logged(off, val);
    if (const int i = find_idx(off); i >= 0) {
        const RegSpec *r = &regs_[static_cast<size_t>(i)];
        // Memory already holds val here, so the old value cannot be read from it.
        uint32_t old = has_last_[i] ? last_[i] : r->reset_value;
        uint32_t now = val;
        // The first matching flag wins. With old 0xE and val 0x3, RO stores 0xE, W1C 0xC, CLR_ONLY
        // 0x2 and a plain register 0x3.
        if (r->flags & REG_RO) now = old;
        else if (r->flags & REG_W1C) now = old & ~val;
        else if (r->flags & REG_CLR_ONLY) now = old & val;
        set(off, now);
        // Runs whatever the flags, with the raw written value; get(off) gives the stored result.
        if (r->on_write) r->on_write(*this, off, old, val);
        // Comes after the callback, so anything it stored in this register is replaced by 0.
        if (r->flags & REG_SELF_CLR) set(off, 0);
    }
}

static void ops_before_read(void *ctx, void *base, uint64_t off, unsigned width) {
    static_cast<RegModel *>(ctx)->before_read(base, off, width);
}
static void ops_after_write(void *ctx, void *base, uint64_t off, unsigned width, uint64_t value) {
    static_cast<RegModel *>(ctx)->after_write(base, off, width, value);
}
// The model must come from new, and ctx must have been converted from a RegModel pointer, since
// the cast back assumes that type.
static void ops_release(void *ctx) { delete static_cast<RegModel *>(ctx); }

const swd_win_model_ops_t RegModel::ops = {ops_before_read, ops_after_write, ops_release};

} // namespace swd_sim
