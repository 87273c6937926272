// The fixed-chassis family's I/O FPGA instances 1 and 2 (UIO windows "IOFPGA-BASE" and
// "IOFPGA-MEZZ"): the power, reset, PLL-lock and ROV signals of the board's slices and fabric
// devices, wired as the board's group wires them. A modular card's main-board window
// ("DB-IOFPGA", instance 1) gets the model only for the bus masters a scenario puts on it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "block_device.h"
#include "i2c_bus.h"
#include "regmodel.h"
#include "swd_sim_model.h"

namespace swd_sim {
namespace {

// One slice or fabric device. Powered: every bit of the enable mask set, and (when the board has a
// status register for it) the status bit that follows 20 ms later. Out of reset: the release bit set
// (or, active-high, the reset bit clear). Lock bits show while powered and out of reset, ROV 3 while
// powered; both in the health register.
struct Dev {
    bool fabric;
    uint32_t idx;
    uint32_t pwr_reg, pwr_mask;
    uint32_t st_reg, st_mask; // st_reg 0: powered as soon as enabled
    uint32_t rst_reg, rst_mask;
    bool active_high;
    uint32_t health_reg, locks, rov;
};

constexpr uint64_t kPowerUpUs = 20000;
constexpr uint32_t kRevision = 0x000;

// Board groups by how their slices and fabric devices are wired.
enum Group { none, G1, G2, G3, G4, G5, G6, G7 };
Group group_of(uint32_t board) {
    static constexpr struct { uint32_t board; Group g; } kBoards[] = {
        {0x60020100, G1}, {0x60020101, G1}, {0x60020102, G1}, {0x60020103, G2}, {0x60020104, G2}, {0x60020105, G2},
        {0x60020108, G2}, {0x60020109, G2}, {0x60020106, G3}, {0x60020202, G4}, {0x60020208, G4}, {0x60020200, G5},
        {0x60020201, G5}, {0x60020206, G5}, {0x60020207, G5}, {0x60020209, G5}, {0x6002020A, G5}, {0x6002020B, G6},
        {0x6002020D, G6}, {0x60020204, G7}, {0x60020205, G7},
    };
    for (const auto &b : kBoards)
        if (b.board == board) return b.g;
    return none;
}

// A slice whose reset and health signals sit in byte lane q of the register pair (reset, health).
Dev lane_slice(uint32_t idx, uint32_t pwr_mask, uint32_t st_mask, uint32_t rst_reg, uint32_t health_reg, uint32_t q) {
    return {false, idx, 0x3F8, pwr_mask, 0x3FC, st_mask, rst_reg, 0x10u << (8 * q), false, health_reg, 0x3u << (8 * q), 0x30u << (8 * q)};
}

// The devices behind instance inst of a board.
std::vector<Dev> devices(uint32_t board, uint32_t inst) {
    std::vector<Dev> d;
    const Group g = group_of(board);
    if (g == G1) {
        // Slices 0-3 behind instance 1, 4-7 and both fabric devices behind instance 2; slice n
        // sits at position 1, 3, 4, 5 (by n mod 4) of the reset and health register pairs.
        static constexpr uint32_t kPos[4] = {1, 3, 4, 5};
        for (uint32_t s = inst == 1 ? 0 : 4; s < (inst == 1 ? 4u : 8u); ++s) {
            uint32_t p = kPos[s % 4];
            d.push_back(lane_slice(s, 1u << (s % 4), 1u << (s % 4), p > 3 ? 0x3A4 : 0x3A0, p > 3 ? 0x3AC : 0x3A8, p & 3));
        }
        if (inst == 2) {
            d.push_back({true, 0, 0x300, 0x1, 0, 0, 0x3F0, 0x1, false, 0x3F4, 0x18F, 0x30});
            d.push_back({true, 1, 0x300, 0x1, 0, 0, 0x3F0, 0x10000, false, 0x3F4, 0x18F0000, 0x300000});
        }
        return d;
    }
    if (inst != 1) return d;
    switch (g) {
    case G2: d.push_back(lane_slice(0, 0x1, 0x1, 0x3A0, 0x3A8, 0)); break;
    case G6: d.push_back(lane_slice(0, 0x300403, 0x1, 0x3A0, 0x3A8, 0)); break;
    case G3:
    case G4:
        for (uint32_t s = 0; s < 2; ++s) d.push_back(lane_slice(s, g == G3 ? 0x300403 : 1u << s, 1u << s, 0x3A0, 0x3A8, s));
        break;
    case G5: d.push_back({false, 0, 0x300, 0x1, 0x004, 0x1, 0x084, 0x10, true, 0x304, 0x18, 0x3}); break;
    case G7:
        for (uint32_t s = 0; s < 4; ++s) d.push_back(lane_slice(s, 1u << s, 1u << s, 0x3A0, 0x3A8, s));
        d.push_back({true, 0, 0x300, 0x1, 0, 0, 0x3F0, 0x1, false, 0x3F4, 0x18F, 0x30});
        break;
    default: break;
    }
    return d;
}

void w_power(RegModel &, uint32_t, uint32_t, uint32_t);
void w_reset(RegModel &, uint32_t, uint32_t, uint32_t);

// Control registers take writes; status and health registers are the model's alone.
constexpr RegSpec kRegs[] = {
    {kRevision, 0, REG_RO | REG_KEEP, nullptr}, {0x004, 0, REG_RO, nullptr}, {0x084, 0, REG_RW, w_reset},
    {0x300, 0, REG_RW, w_power},                {0x304, 0, REG_RO, nullptr}, {0x3A0, 0, REG_RW, w_reset},
    {0x3A4, 0, REG_RW, w_reset},                {0x3A8, 0, REG_RO, nullptr}, {0x3AC, 0, REG_RO, nullptr},
    {0x3F0, 0, REG_RW, w_reset},                {0x3F4, 0, REG_RO, nullptr}, {0x3F8, 0, REG_RW, w_power},
    {0x3FC, 0, REG_RO, nullptr},
};

class FixedModel : public RegModel {
public:
    FixedModel(size_t size, std::shared_ptr<Chassis> ch, uint32_t inst, std::vector<Dev> devs, std::shared_ptr<BlockDeviceSet> blk)
        : RegModel(size, 0, inst ? std::span<const RegSpec>(kRegs) : std::span<const RegSpec>()), ch_(std::move(ch)), inst_(inst), devs_(std::move(devs)), gen_(devs_.size(), 0),
          block_devs_(std::move(blk)) {}

    bool enabled(const Dev &d) const { return (get(d.pwr_reg) & d.pwr_mask) == d.pwr_mask; }
    bool powered(const Dev &d) const { return enabled(d) && (!d.st_reg || (get(d.st_reg) & d.st_mask)); }
    bool released(const Dev &d) const {
        bool bit = get(d.rst_reg) & d.rst_mask;
        return d.active_high ? !bit : bit;
    }

    // A device switched on reports powered a little later; switched off, at once.
    void power_write(uint32_t off, uint32_t old) {
        for (size_t i = 0; i < devs_.size(); ++i) {
            const Dev &d = devs_[i];
            if (d.pwr_reg != off || !d.st_reg) continue;
            const bool was = (old & d.pwr_mask) == d.pwr_mask, now = enabled(d);
            if (was == now) continue;
            uint32_t gen = ++gen_[i];
            set(d.st_reg, get(d.st_reg) & ~d.st_mask);
            if (now)
                after_us(kPowerUpUs, [this, i, gen] {
                    if (gen != gen_[i]) return;
                    set(devs_[i].st_reg, get(devs_[i].st_reg) | devs_[i].st_mask);
                    refresh();
                });
        }
        refresh();
    }

    // Health bits of this instance's devices, and which of them the fake lspci may show.
    void refresh() {
        std::vector<std::pair<uint32_t, uint32_t>> health; // register, value
        auto slot_of = [&](uint32_t reg) -> uint32_t & {
            for (auto &h : health)
                if (h.first == reg) return h.second;
            health.emplace_back(reg, get(reg));
            return health.back().second;
        };
        uint32_t mine = 0, ready = 0;
        for (const Dev &d : devs_) slot_of(d.health_reg) &= ~(d.locks | d.rov);
        for (const Dev &d : devs_) {
            const uint32_t bit = d.fabric ? 0x100u << d.idx : 1u << d.idx;
            mine |= bit;
            if (!powered(d)) continue;
            uint32_t &h = slot_of(d.health_reg);
            h |= d.rov;
            if (released(d)) {
                h |= d.locks;
                ready |= bit;
            }
        }
        for (const auto &h : health) set(h.first, h.second);
        uint32_t *w = &ch_->st->slots[ch_->card.slot].dev_ready;
        uint32_t cur = __atomic_load_n(w, __ATOMIC_ACQUIRE);
        while (!__atomic_compare_exchange_n(w, &cur, (cur & ~mine) | ready, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        }
    }

protected:
    // Status and health always answer for the control registers as they are now (another process
    // may have written them).
    void on_access() override {
        if (!devs_.empty()) refresh();
    }
    void on_write_logged(uint32_t off, uint32_t val) override {
        log_write(ch_->card.slot, inst_, off, val);
        block_devs_->after_write(*this, off, val);
    }
    void on_read(uint32_t off) override { block_devs_->before_read(*this, off); }

private:
    std::shared_ptr<Chassis> ch_;
    uint32_t inst_;
    std::vector<Dev> devs_;
    std::vector<uint32_t> gen_; // per device: power-up actions older than the last power write are void
    std::shared_ptr<BlockDeviceSet> block_devs_;
};

FixedModel &fixed(RegModel &m) { return static_cast<FixedModel &>(m); }
void w_power(RegModel &m, uint32_t off, uint32_t old, uint32_t) { fixed(m).power_write(off, old); }
void w_reset(RegModel &m, uint32_t, uint32_t, uint32_t) { fixed(m).refresh(); }

constexpr uint32_t kNoInstance = UINT32_MAX, kMainBoard = UINT32_MAX - 1;

// Instance of a UIO device by its name: 0 (devices of the register block only), 1 and 2; the
// modular main board (DB-IOFPGA, instance 1) apart.
uint32_t uio_instance(const char *dev_path) {
    unsigned n = 0;
    char tail = 0;
    if (std::sscanf(dev_path, "/dev/uio%u%c", &n, &tail) != 1 || n > 255) return kNoInstance;
    char path[64], name[64] = "";
    std::snprintf(path, sizeof path, "/sys/class/uio/uio%u/name", n);
    FILE *f = swd_fopen(path, "r");
    if (!f) return kNoInstance;
    bool ok = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    if (!ok) return kNoInstance;
    name[std::strcspn(name, "\n")] = '\0';
    return std::strcmp(name, "IOFPGA-CPU") == 0    ? 0
           : std::strcmp(name, "IOFPGA-BASE") == 0 ? 1
           : std::strcmp(name, "IOFPGA-MEZZ") == 0 ? 2
           : std::strcmp(name, "DB-IOFPGA") == 0   ? kMainBoard
                                                   : kNoInstance;
}

} // namespace

int fixed_factory(const char *dev_path, uint64_t offset, size_t size, const swd_win_model_ops_t **ops, void **ctx) {
    const char *root = swd_sim_root();
    if (!root || !dev_path || !ops || !ctx || offset != 0) return ENOENT;
    uint32_t inst = uio_instance(dev_path);
    if (inst == kNoInstance) return ENOENT;
    // The modular family's main board keeps its window plain storage but for a scenario's buses.
    if (inst == kMainBoard) {
        if (!buses_on_instance(root, 1)) return ENOENT;
        inst = 1;
    }
    auto ch = chassis_for_root(root);
    if (!ch) return ENOENT;
    auto devs = inst ? devices(swd_sim_load(&ch->st->slots[ch->card.slot].board_type), inst) : std::vector<Dev>{};
    auto blk = block_devices_for(ch, inst);
    if (devs.empty() && blk->empty()) return ENOENT;
    auto *m = new (std::nothrow) FixedModel(size, std::move(ch), inst, std::move(devs), std::move(blk));
    if (!m) return ENOMEM;
    *ops = &RegModel::ops;
    *ctx = m;
    return 0;
}

} // namespace swd_sim

extern "C" void swd_sim_fixed_block_init(void *block, size_t size, uint32_t inst, uint32_t board, uint32_t rev) {
    using namespace swd_sim;
    if (!block || size < 0x400) return;
    auto *w = static_cast<volatile uint32_t *>(block);
    w[kRevision / 4] = rev;
    for (const Dev &d : devices(board, inst)) {
        if (!d.fabric) continue; // fabric devices are up from power-on
        w[d.pwr_reg / 4] = w[d.pwr_reg / 4] | d.pwr_mask;
        w[d.rst_reg / 4] = w[d.rst_reg / 4] | d.rst_mask;
    }
}
