// The I/O FPGA register block of one simulated card (instance 0), acting on the chassis state.
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "block_device.h"
#include "regmodel.h"
#include "swd_sim_model.h"

namespace swd_sim {
namespace {

// Register offsets of the block.
enum : uint32_t {
    R_REVISION = 0x000, R_FPGA_ID = 0x004, R_SLOT = 0x00C, R_RESET_LATCH = 0x02C, R_BOOT_MODE = 0x040,
    R_BOOT_MODE_RP = 0x050, R_WDOG_CTRL = 0x060, R_WDOG_KICK = 0x064, R_PWR_CYCLE = 0x074,
    R_PWR_SHUTDOWN = 0x078, R_FAULT_INJ = 0x080, R_RESET_CTRL = 0x084, R_RESET_CAUSE = 0x088,
    R_CONSOLE_REDIRECT = 0x0FC, R_BOARD_CTRL = 0x300, R_BOARD_STATUS = 0x304, R_BOARD_STATUS2 = 0x308,
    R_S2S_CMD = 0x334, R_FABRIC_RESET1 = 0x090, R_FABRIC_PLL2 = 0x314, R_SLICE_RESET = 0x3A0, R_SLICE_RESET2 = 0x3A4,
    R_SLICE_HEALTH = 0x3A8, R_SLICE_HEALTH2 = 0x3AC,
};

// Slices and fabric devices: power (board control bit 0, for all of them), the powered bit and
// rail code of the board status, reset lines and PLL-lock bits.
constexpr uint32_t kPowerEnable = 0x1, kPowered = 0x80000, kRailCode = 0xFF;
constexpr uint64_t kPowerUpUs = 20000;
constexpr uint32_t kFaultSlicePower = 0x21, kFaultFabricPower = 0x0B;
// Slice n: reset line (active-low, set = released) and CPLL/UCPLL bits; 4 and 5 in the second
// register of each pair. ROV 3 is shown while powered.
constexpr uint32_t kSliceRelease[6] = {0x10, 0x1000, 0x100000, 0x10000000, 0x10, 0x1000};
constexpr uint32_t kSliceLocks[6] = {0x3, 0x300, 0x30000, 0x3000000, 0x3, 0x300};
constexpr uint32_t kSliceRov[6] = {0x30, 0x3000, 0x300000, 0x30000000, 0x30, 0x3000};
// Fabric device n: reset line in the reset-control register (active-high) and its six PLL bits.
constexpr uint32_t kFabricReset[6] = {0x10000, 0x20000, 0x40000, 0x80000, 0x200000, 0x800000};
constexpr struct { uint32_t reg, locks; } kFabricLocks[6] = {
    {R_BOARD_STATUS2, 0x3F}, {R_BOARD_STATUS2, 0xFC0}, {R_FABRIC_PLL2, 0x3F},
    {R_FABRIC_PLL2, 0xFC0},  {R_FABRIC_PLL2, 0x3F000}, {R_FABRIC_PLL2, 0xFC0000},
};

// Reset-cause bits the model sets (names as the card builds decode them).
enum : uint32_t {
    RC_CPU_POWER_CYCLE = 0x1, RC_BY_PEER_RP = 0x10, RC_RP_SYSTEM_RESET = 0x20, RC_SYSTEM_RESET = 0x80,
    RC_RP_REMOTE = 0x100, RC_POWER_DOWN_UP = 0x800, RC_LOCAL_BOARD_CTRL = 0x1000, RC_CPU_SYSTEM = 0x8,
    RC_POWER_ON = 0x80000000,
};

constexpr uint32_t kBusy = 0x80000000u;
constexpr uint32_t kWdogDisabled = 0xFF;
constexpr uint32_t kWdogExpired = 0x100;
constexpr uint64_t kWdogUnitUs = 2000000;

std::mutex g_log_mu;
std::vector<swd_sim_write_t> g_log;
// Set while the log is at its cap: register writes then skip the lock (bulk transfers make
// millions of them).
std::atomic<bool> g_log_full{false};

std::mutex g_ch_mu;
std::shared_ptr<Chassis> g_chassis;

class CardModel;
void w_pwr_cycle(RegModel &, uint32_t, uint32_t, uint32_t);
void w_pwr_shutdown(RegModel &, uint32_t, uint32_t, uint32_t);
void w_board_ctrl(RegModel &, uint32_t, uint32_t, uint32_t);
void w_reset_ctrl(RegModel &, uint32_t, uint32_t, uint32_t);
void w_console_redirect(RegModel &, uint32_t, uint32_t, uint32_t);
void w_s2s(RegModel &, uint32_t, uint32_t, uint32_t);
void w_wdog_ctrl(RegModel &, uint32_t, uint32_t, uint32_t);
void w_wdog_kick(RegModel &, uint32_t, uint32_t, uint32_t);
void w_devices(RegModel &, uint32_t, uint32_t, uint32_t);
void w_fault_inj(RegModel &, uint32_t, uint32_t, uint32_t);

// Identity and the reset-cause defaults are written from the slot record at power-on.
constexpr RegSpec kRegs[] = {
    {R_REVISION, 0, REG_RO | REG_KEEP, nullptr},
    {R_FPGA_ID, 0, REG_RO | REG_KEEP, nullptr},
    {R_SLOT, 0, REG_RO | REG_KEEP, nullptr},
    {R_RESET_LATCH, 0, REG_KEEP, nullptr},
    {R_BOOT_MODE, 0, REG_KEEP, nullptr},
    {R_BOOT_MODE_RP, 0, REG_KEEP, nullptr},
    {R_WDOG_CTRL, kWdogDisabled, REG_RW, w_wdog_ctrl},
    {R_WDOG_KICK, 0, REG_SELF_CLR, w_wdog_kick},
    {R_PWR_CYCLE, 0, REG_SELF_CLR, w_pwr_cycle},
    {R_PWR_SHUTDOWN, 0, REG_SELF_CLR, w_pwr_shutdown},
    {R_FAULT_INJ, 0, REG_RW, w_fault_inj},
    {R_FABRIC_RESET1, 0, REG_RW, nullptr},
    {R_RESET_CTRL, 0, REG_RW, w_reset_ctrl},
    {R_RESET_CAUSE, RC_POWER_ON, REG_CLR_ONLY | REG_KEEP, nullptr},
    {R_CONSOLE_REDIRECT, 0, REG_RW, w_console_redirect},
    {R_BOARD_CTRL, 0, REG_RW, w_board_ctrl},
    {R_BOARD_STATUS, 0, REG_KEEP, nullptr},
    {R_BOARD_STATUS2, 0, REG_KEEP, nullptr},
    {R_S2S_CMD, 0, REG_RW, w_s2s},
    {R_FABRIC_PLL2, 0, REG_RO, nullptr},
    {R_SLICE_RESET, 0, REG_RW, w_devices},
    {R_SLICE_RESET2, 0, REG_RW, w_devices},
    {R_SLICE_HEALTH, 0, REG_RO, nullptr},
    {R_SLICE_HEALTH2, 0, REG_RO, nullptr},
};

class CardModel : public RegModel {
public:
    CardModel(size_t size, uint64_t win_off, std::shared_ptr<Chassis> ch)
        : RegModel(size, win_off, kRegs), ch_(std::move(ch)), slot_(ch_->card.slot), devices_(block_devices_for(ch_, 0)) {}

    swd_sim_state_t *st() const { return ch_->st; }
    swd_sim_slot_t &rec() const { return ch_->st->slots[slot_]; }
    uint32_t slot() const { return slot_; }
    bool is_rp() const { return swd_sim_load(&rec().kind) == SWD_SIM_KIND_RP; }

    // This card resets itself: chassis first (so a watcher sees it), then its own registers.
    void local_reset(uint32_t op, uint32_t cause) {
        on_access(); // earlier commands first, so the one taken below is this one
        swd_sim_deliver(st(), slot_, slot_, 0, op, cause);
        swd_sim_take_pending(st(), slot_, nullptr);
        apply_reset(op);
    }

    // The reset-cause bits the chassis gathered for this card move into its register.
    void apply_reset(uint32_t op) {
        uint32_t cause = __atomic_exchange_n(&rec().reset_cause, 0u, __ATOMIC_SEQ_CST);
        if (op == SWD_SIM_OP_BOOT_MODE) {
            set(is_rp() ? R_BOOT_MODE_RP : R_BOOT_MODE, swd_sim_load(&rec().boot_mode));
            return;
        }
        if (op == SWD_SIM_OP_POWER_OFF) {
            wdog_gen_++;
            return;
        }
        reset_registers();
        wdog_gen_++;
        set(R_RESET_CAUSE, get(R_RESET_CAUSE) | cause);
        power_changed(false);
    }

    uint32_t devs() const { return swd_sim_load(&rec().devs); }

    // Board control bit 0 switches every slice and fabric device; they report powered a little
    // later, or a rail code at once when a power-up fault was armed.
    void power_changed(bool on) {
        uint32_t gen = ++power_gen_;
        if (SWD_SIM_DEV_SLICES(devs()) + SWD_SIM_DEV_FABRIC(devs()) == 0) return;
        uint32_t st = get(R_BOARD_STATUS) & ~(kPowered | kRailCode);
        if (on) {
            if (uint32_t code = __atomic_exchange_n(&rec().fault_armed, 0u, __ATOMIC_SEQ_CST)) {
                set(R_BOARD_STATUS, st | (code & kRailCode));
            } else {
                set(R_BOARD_STATUS, st);
                after_us(kPowerUpUs, [this, gen] {
                    if (gen != power_gen_) return;
                    set(R_BOARD_STATUS, (get(R_BOARD_STATUS) & ~kRailCode) | kPowered);
                    refresh_devices();
                });
            }
        } else {
            set(R_BOARD_STATUS, st);
        }
        refresh_devices();
    }

    // PLL-lock bits follow power and reset; the ready mask tells the fake lspci who can show up.
    void refresh_devices() {
        const uint32_t d = devs();
        const uint32_t slices = std::min<uint32_t>(SWD_SIM_DEV_SLICES(d), 6), fabric = std::min<uint32_t>(SWD_SIM_DEV_FABRIC(d), 6);
        if (slices + fabric == 0) return;
        const bool powered = get(R_BOARD_STATUS) & kPowered;
        uint32_t ready = 0;
        uint32_t health[2] = {0, 0};
        for (uint32_t i = 0; i < slices; ++i) {
            uint32_t reset_reg = i < 4 ? R_SLICE_RESET : R_SLICE_RESET2;
            bool up = powered && (get(reset_reg) & kSliceRelease[i]);
            if (powered) health[i / 4] |= kSliceRov[i];
            if (up) {
                health[i / 4] |= kSliceLocks[i];
                ready |= 1u << i;
            }
        }
        if (slices) {
            set(R_SLICE_HEALTH, health[0]);
            set(R_SLICE_HEALTH2, health[1]);
        }
        uint32_t locks2 = get(R_BOARD_STATUS2) & ~0xFFFu, locks3 = 0;
        for (uint32_t i = 0; i < fabric; ++i) {
            if (!powered || (get(R_RESET_CTRL) & kFabricReset[i])) continue;
            (kFabricLocks[i].reg == R_BOARD_STATUS2 ? locks2 : locks3) |= kFabricLocks[i].locks;
            ready |= 0x100u << i;
        }
        if (fabric) {
            set(R_BOARD_STATUS2, locks2);
            set(R_FABRIC_PLL2, locks3);
        }
        swd_sim_store(&rec().dev_ready, ready);
    }

    void send_remote(uint32_t to_slot, uint32_t cmd, uint32_t op, uint32_t cause) {
        if (to_slot < SWD_SIM_SLOTS) swd_sim_deliver(st(), slot_, to_slot, cmd, op, cause);
    }

    void arm_wdog(uint32_t count) {
        uint32_t gen = ++wdog_gen_;
        if (count == kWdogDisabled) return;
        // A count of 0 expires at the write itself, seen by the next reader in any process: the
        // writer may be a tool that exits at once, with its timers.
        if (count == 0) {
            set(R_WDOG_CTRL, get(R_WDOG_CTRL) | kWdogExpired);
            return;
        }
        after_us(count * kWdogUnitUs, [this, gen] {
            if (gen == wdog_gen_) set(R_WDOG_CTRL, get(R_WDOG_CTRL) | kWdogExpired);
        });
    }
    void kick_wdog() {
        uint32_t v = get(R_WDOG_CTRL) & ~kWdogExpired;
        set(R_WDOG_CTRL, v);
        arm_wdog(v & 0xFF);
    }

protected:
    uint32_t initial_value(const RegSpec &r) const override {
        const swd_sim_slot_t &s = rec();
        if (r.off == R_REVISION) return s.fpga_rev;
        if (r.off == R_FPGA_ID) return s.fpga_id;
        if (r.off == R_SLOT) return slot_ & 0x1F;
        return r.reset_value;
    }
    // Commands other processes queued for this card take effect at its next register access.
    void on_access() override {
        swd_sim_cmd_t c;
        while (swd_sim_take_pending(st(), slot_, &c) == 0) apply_reset(c.op);
    }
    void on_write_logged(uint32_t off, uint32_t val) override {
        log_write(slot_, 0, off, val);
        devices_->after_write(*this, off, val);
    }
    void on_read(uint32_t off) override { devices_->before_read(*this, off); }

private:
    std::shared_ptr<Chassis> ch_;
    uint32_t slot_;
    std::shared_ptr<BlockDeviceSet> devices_;
    uint32_t wdog_gen_ = 0;
    uint32_t power_gen_ = 0;
};

CardModel &card(RegModel &m) { return static_cast<CardModel &>(m); }

void w_pwr_cycle(RegModel &m, uint32_t, uint32_t, uint32_t val) {
    CardModel &c = card(m);
    if (!c.is_rp()) return;
    if (val == 2) c.local_reset(SWD_SIM_OP_COLD, RC_CPU_POWER_CYCLE);
    else if (val == 1) c.local_reset(SWD_SIM_OP_WARM, RC_CPU_SYSTEM);
}

void w_pwr_shutdown(RegModel &m, uint32_t, uint32_t, uint32_t val) {
    CardModel &c = card(m);
    if (c.is_rp() && val == 1) c.local_reset(SWD_SIM_OP_POWER_OFF, 0);
}

// Bit 0 is the power enable of the board's devices; bits 31, 1 and 2 are one-shot triggers.
void w_board_ctrl(RegModel &m, uint32_t off, uint32_t old, uint32_t val) {
    CardModel &c = card(m);
    if (c.is_rp()) return;
    c.set(off, val & ~(0x80000000u | 0x6u));
    if ((old ^ val) & kPowerEnable) c.power_changed(val & kPowerEnable);
    if (val & 0x80000000u) c.local_reset(SWD_SIM_OP_COLD, RC_LOCAL_BOARD_CTRL);
    else if (val & 0x2u) c.local_reset(SWD_SIM_OP_WARM, RC_CPU_SYSTEM);
    else if (val & 0x4u) c.local_reset(SWD_SIM_OP_POWER_OFF, 0);
}

void w_reset_ctrl(RegModel &m, uint32_t off, uint32_t, uint32_t val) {
    CardModel &c = card(m);
    c.refresh_devices(); // fabric reset lines
    if (!(val & 0x20u)) return;
    c.set(off, val & ~0x20u);
    swd_sim_fetch_add(&c.st()->system_resets, 1);
    for (uint32_t s = 0; s < SWD_SIM_SLOTS; ++s) {
        const swd_sim_slot_t &r = c.st()->slots[s];
        if (s == c.slot() || !swd_sim_load(&r.present)) continue;
        uint32_t kind = swd_sim_load(&r.kind);
        c.send_remote(s, 0x20, SWD_SIM_OP_SYSTEM_RESET, kind == SWD_SIM_KIND_RP ? RC_RP_SYSTEM_RESET : RC_SYSTEM_RESET);
    }
    c.local_reset(SWD_SIM_OP_SYSTEM_RESET, c.is_rp() ? RC_RP_SYSTEM_RESET : RC_SYSTEM_RESET);
}

// The chassis takes a console-redirect command after the scenario's latency and clears the busy
// bit; command byte 0 is no command and is never left pending.
void w_console_redirect(RegModel &m, uint32_t off, uint32_t, uint32_t val) {
    CardModel &c = card(m);
    if (!(val & kBusy)) return;
    uint32_t cmd = val & 0xFF;
    uint32_t to = (val >> 16) & 0x7FFF;
    if (cmd == 0) {
        c.set(off, val & ~kBusy);
        return;
    }
    uint32_t latency = swd_sim_load(&c.st()->redirect_latency_ms);
    if (latency == SWD_SIM_LATENCY_NEVER) return;
    auto take = [&c, off, val, cmd, to] {
        if (c.get(off) != val) return; // overwritten before it was taken
        c.set(off, val & ~kBusy);
        if (cmd == 0xAC) c.send_remote(to, cmd, SWD_SIM_OP_COLD, RC_RP_REMOTE);
        else if (cmd == 0xEC) c.send_remote(to, cmd, SWD_SIM_OP_WARM, RC_RP_REMOTE);
        else if (cmd == 0xC0) c.send_remote(to, cmd, SWD_SIM_OP_POWER_OFF, 0);
        else if (cmd == 0xC1) c.send_remote(to, cmd, SWD_SIM_OP_POWER_ON, RC_POWER_DOWN_UP);
        else if ((cmd & 0xF0) == 0xB0) c.send_remote(to, cmd, SWD_SIM_OP_BOOT_MODE, 0);
    };
    if (latency == 0) take();
    else c.after_us(uint64_t{latency} * 1000, take);
}

// RP-to-RP: transient command bytes are latched at the write (they stay in the register ~10 ms
// only); other low-7-bit values are this RP's HA status; a rising bit 7 asks the peer to warm-reset.
void w_s2s(RegModel &m, uint32_t, uint32_t old, uint32_t val) {
    CardModel &c = card(m);
    uint32_t self = c.slot();
    uint32_t peer = self == 27 ? 28 : self == 28 ? 27 : UINT32_MAX;
    uint32_t low = val & 0x7F;
    if (low == 0x61) c.send_remote(peer, low, SWD_SIM_OP_COLD, RC_BY_PEER_RP);
    else if (low == 0x68) c.send_remote(peer, low, SWD_SIM_OP_POWER_OFF, 0);
    else if (low == 0x69) c.send_remote(peer, low, SWD_SIM_OP_POWER_ON, RC_POWER_DOWN_UP);
    else if ((low & 0x70) == 0x50) c.send_remote(peer, low, SWD_SIM_OP_BOOT_MODE, 0);
    else swd_sim_store(&c.rec().ha_status, low);
    if ((val & 0x80) && !(old & 0x80) && peer < SWD_SIM_SLOTS) {
        swd_sim_fetch_add(&c.st()->slots[peer].peer_warm_req, 1);
        c.send_remote(peer, 0x80, SWD_SIM_OP_WARM, RC_BY_PEER_RP);
    }
}

void w_devices(RegModel &m, uint32_t, uint32_t, uint32_t) { card(m).refresh_devices(); }

// The fault codes of a slice or fabric power-up failure arm the next power-up; the register
// keeps what was written (it also carries LED bits).
void w_fault_inj(RegModel &m, uint32_t, uint32_t, uint32_t val) {
    CardModel &c = card(m);
    if (val == kFaultSlicePower || val == kFaultFabricPower) swd_sim_store(&c.rec().fault_armed, val);
}

void w_wdog_ctrl(RegModel &m, uint32_t off, uint32_t, uint32_t val) {
    CardModel &c = card(m);
    c.set(off, val & 0xFF);
    c.arm_wdog(val & 0xFF);
}

void w_wdog_kick(RegModel &m, uint32_t, uint32_t, uint32_t val) {
    if (val & 0x80000000u) card(m).kick_wdog();
}

int factory(const char *dev_path, uint64_t offset, size_t size, const swd_win_model_ops_t **ops, void **ctx) {
    const char *root = swd_sim_root();
    // "/dev/retimer_mem" is the same memory device under another node.
    if (!root || !dev_path || !ops || !ctx ||
        (std::strcmp(dev_path, "/dev/mem") != 0 && std::strcmp(dev_path, "/dev/retimer_mem") != 0))
        return ENOENT;
    auto ch = chassis_for_root(root);
    if (!ch || ch->card.bar > UINT64_MAX - SWD_SIM_REG_BLOCK_OFF) return ENOENT;
    uint64_t block = ch->card.bar + SWD_SIM_REG_BLOCK_OFF;
    if (offset < block || offset - block >= SWD_SIM_REG_BLOCK_SIZE) return ENOENT;
    auto *m = new (std::nothrow) CardModel(size, offset - block, std::move(ch));
    if (!m) return ENOMEM;
    *ops = &RegModel::ops;
    *ctx = m;
    return 0;
}

} // namespace

std::shared_ptr<Chassis> chassis_for_root(const char *root) {
    std::lock_guard<std::mutex> g(g_ch_mu);
    if (g_chassis && g_chassis->root == root) return g_chassis;
    auto c = std::make_shared<Chassis>();
    c->root = root;
    std::string conf = c->root + "/" SWD_SIM_CARD_FILE;
    if (swd_sim_card_load(conf.c_str(), &c->card, nullptr) != 0) return nullptr;
    if (swd_sim_state_open(c->card.chassis, &c->st) != 0) return nullptr;
    g_chassis = c;
    return c;
}

void log_write(uint32_t slot, uint32_t inst, uint32_t off, uint32_t val) {
    if (g_log_full.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> g(g_log_mu);
    if (g_log.size() < 100000) g_log.push_back({slot, off, val, inst, swd_now_us()});
    else g_log_full.store(true, std::memory_order_relaxed);
}

} // namespace swd_sim

extern "C" {

int swd_sim_model_init(void) {
    // Newest first: the UIO windows' factory is asked after the register block's.
    static const int rc = swd_win_model_register_factory(swd_sim::fixed_factory) |
                          swd_win_model_register_factory(swd_sim::factory);
    return rc;
}

__attribute__((constructor)) static void swd_sim_model_load() { swd_sim_model_init(); }

void swd_sim_card_block_init(void *block, size_t size, uint32_t slot, const swd_sim_slot_t *rec) {
    using namespace swd_sim;
    if (!block || !rec) return;
    auto *w = static_cast<volatile uint32_t *>(block);
    auto put = [&](uint32_t off, uint32_t v) {
        if (off + 4 <= size) w[off / 4] = v;
    };
    for (const auto &r : kRegs) put(r.off, r.reset_value);
    put(R_REVISION, rec->fpga_rev);
    put(R_FPGA_ID, rec->fpga_id);
    put(R_SLOT, slot & 0x1F);
    put(R_RESET_CAUSE, rec->reset_cause);
}

size_t swd_sim_model_writes(swd_sim_write_t *out, size_t max) {
    std::lock_guard<std::mutex> g(swd_sim::g_log_mu);
    size_t n = std::min(max, swd_sim::g_log.size());
    if (out) std::copy_n(swd_sim::g_log.begin(), n, out);
    return swd_sim::g_log.size();
}

void swd_sim_model_clear_writes(void) {
    std::lock_guard<std::mutex> g(swd_sim::g_log_mu);
    swd_sim::g_log.clear();
    swd_sim::g_log_full.store(false, std::memory_order_relaxed);
}

} // extern "C"
