// The chipset's SPI controller (software-sequenced cycles) in its 4 KiB window of the card's
// "/dev/mem", driving the boot-loader flash that register 0x68 routes to it.
//
// Registers from the controller base (the window start on kinds 1 and 3, window + 0x800
// otherwise): 0x08 flash address, 0x10-0x4F data, then status/control (dword 0x90), prefix
// opcodes (0x94) with the opcode types (0x96), opcode menu (0x98-0x9F); Denverton has the last
// four at 0xA0/0xA4/0xA6/0xA8. A control write with cycle-go (bit 9) runs one cycle: the prefix
// opcode first when the atomic bit (10) is set, then the menu entry's opcode, a 3-byte address
// for types 2 and 3, and data bytes (bits 16-21 + 1) when bit 22 is set. The status byte shows
// cycle in progress (bit 0) while an atomic cycle waits for the flash, then cycle done (bit 2);
// an address-bearing write cycle while the chipset's BIOS write enable (config 0xDC bit 0) is
// clear fails with bit 3 instead. Bits 2-4 are cleared by writing 1.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bootflash_sim.h"
#include "regmodel.h"
#include "swd_sim_model.h"

namespace swd_sim {

void count_access();

namespace {

constexpr uint32_t SCIP = 0x1, CDS = 0x4, FCERR = 0x8, AEL = 0x10, SCGO = 0x200, ACS = 0x400, DS = 0x400000;

void w_control(RegModel &m, uint32_t off, uint32_t old, uint32_t val);

// The control dword sits at one place per kind (window-relative).
constexpr RegSpec kCtlK1[] = {{0x90, 0, REG_RW, w_control}};
constexpr RegSpec kCtlK2[] = {{0x890, 0, REG_RW, w_control}};
constexpr RegSpec kCtlK3[] = {{0xA0, 0, REG_RW, w_control}};

std::span<const RegSpec> specs_for(uint32_t kind) {
    if (kind == 1) return kCtlK1;
    if (kind == 3) return kCtlK3;
    return kCtlK2;
}

class ChipsetSpi : public RegModel {
public:
    ChipsetSpi(size_t size, const BootflashConf &c, std::shared_ptr<Chassis> ch, std::unique_ptr<SpiNorChip> c0,
               std::unique_ptr<SpiNorChip> c1, int mem_fd, uint64_t board_at, std::string cfg_path)
        : RegModel(size, 0, specs_for(c.chipset)), ch_(std::move(ch)), boot_(c.boot), mem_fd_(mem_fd),
          board_at_(board_at), cfg_path_(std::move(cfg_path)) {
        chips_[0] = std::move(c0);
        chips_[1] = std::move(c1);
        // Address and data registers are plain storage: a cycle's sixteen data accesses and its
        // address write skip the lock.
        set_quiet_unlisted();
        const uint32_t base = c.chipset == 1 || c.chipset == 3 ? 0 : 0x800;
        const bool dnv = c.chipset == 3;
        faddr_ = base + 0x08;
        fdata_ = base + 0x10;
        ctl_ = base + (dnv ? 0xA0 : 0x90);
        preop_ = base + (dnv ? 0xA4 : 0x94);
        opmenu_ = base + (dnv ? 0xA8 : 0x98);
    }
    ~ChipsetSpi() override {
        if (mem_fd_ >= 0) ::close(mem_fd_);
        if (cfg_fd_ >= 0) ::close(cfg_fd_);
    }

    void control(uint32_t off, uint32_t old, uint32_t val) {
        uint32_t st = old & 0xFF & ~(val & (CDS | FCERR | AEL));
        st = (st & ~SCIP) | (old & SCIP);
        uint32_t now = (val & ~0xFFu & ~SCGO) | st;
        if ((val & SCGO) && !(old & SCIP)) now = (now & ~0xFFu) | run(val, st);
        set(off, now);
    }

protected:
    // The end of an atomic cycle shows in the control dword only, which is always accessed under
    // the lock: the unlocked accesses to the other registers just count.
    void on_quiet_access() override { count_access(); }
    // An atomic cycle ends when the flash is no longer busy. The flag lives in the window, so a
    // process that did not start the cycle sees it end too.
    void on_access() override {
        count_access();
        const uint32_t v = get(ctl_);
        if (!(v & SCIP)) return;
        SpiNorChip *chip = routed();
        if (chip && chip->busy()) return;
        set(ctl_, (v & ~SCIP) | CDS);
    }
    void on_write_logged(uint32_t off, uint32_t val) override { log_write(ch_->card.slot, kChipsetSpiLogInst, off, val); }

private:
    uint32_t board_reg() { return board_.read(mem_fd_, board_at_); }
    // Asked at every write cycle: the configuration file stays open once found and its BIOS
    // control byte is read from a mapping (the file is rewritten in place, as /dev/mem is), not
    // with a system call per cycle.
    bool bios_write_enabled() {
        if (cfg_fd_ < 0) cfg_fd_ = ::open(cfg_path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (cfg_fd_ < 0) return false;
        return bios_cntl_.read(cfg_fd_, kBiosCntl) & 1;
    }

    SpiNorChip *routed() {
        const uint32_t r = board_reg();
        return chips_[(r & (1u << 11)) ? (r >> 10) & 1 : boot_].get();
    }

    uint32_t run(uint32_t val, uint32_t st) {
        const uint32_t r = board_reg();
        const uint32_t inst = (r & (1u << 11)) ? (r >> 10) & 1 : boot_;
        SpiNorChip *chip = chips_[inst].get();
        const uint32_t cop = (val >> 12) & 7, spop = (val >> 11) & 1;
        const uint64_t menu = get(opmenu_) | uint64_t{get(opmenu_ + 4)} << 32;
        const uint8_t opcode = static_cast<uint8_t>(menu >> (8 * cop));
        const uint32_t pre = get(preop_);
        const uint32_t type = (pre >> 16 >> (2 * cop)) & 3;
        const uint8_t prefix = static_cast<uint8_t>(pre >> (8 * spop));
        if (!chip || (type == 3 && !bios_write_enabled())) return st | FCERR;
        chip->set_wp(r & (inst ? 0x4000u : 0x2000u));
        // One lock of the chip for the whole cycle: the prefix and its command are atomic.
        SpiNorChip::Hold hold(*chip);
        if (val & ACS) chip->transfer(&prefix, 1, nullptr, 0);
        chip->select();
        chip->exchange(opcode);
        if (type & 2) {
            const uint32_t a = get(faddr_) & 0xFFFFFF;
            chip->exchange(static_cast<uint8_t>(a >> 16));
            chip->exchange(static_cast<uint8_t>(a >> 8));
            chip->exchange(static_cast<uint8_t>(a));
        }
        if (val & DS) {
            const uint32_t n = ((val >> 16) & 0x3F) + 1;
            uint8_t buf[64];
            for (uint32_t i = 0; i < n; i += 4) {
                const uint32_t w = get(fdata_ + i);
                for (uint32_t b = 0; b < 4 && i + b < n; ++b) buf[i + b] = static_cast<uint8_t>(w >> (8 * b));
            }
            for (uint32_t i = 0; i < n; ++i) {
                uint8_t in = chip->exchange((type & 1) ? buf[i] : 0);
                if (!(type & 1)) buf[i] = in;
            }
            if (!(type & 1))
                for (uint32_t i = 0; i < n; i += 4) {
                    uint32_t w = get(fdata_ + i);
                    for (uint32_t b = 0; b < 4 && i + b < n; ++b) w = (w & ~(0xFFu << (8 * b))) | uint32_t{buf[i + b]} << (8 * b);
                    set(fdata_ + i, w);
                }
        }
        chip->deselect();
        if ((val & ACS) && chip->busy()) return st | SCIP;
        return st | CDS;
    }

    std::shared_ptr<Chassis> ch_;
    uint32_t boot_;
    int mem_fd_;  // the file holding register 0x68, at board_at_
    uint64_t board_at_ = 0;
    BoardReg board_;
    std::string cfg_path_;
    int cfg_fd_ = -1;
    static constexpr uint64_t kBiosCntl = 0xDC; // its dword: the byte is the low one
    BoardReg bios_cntl_;
    std::unique_ptr<SpiNorChip> chips_[2];
    uint32_t faddr_, fdata_, ctl_, preop_, opmenu_;
};

void w_control(RegModel &m, uint32_t off, uint32_t old, uint32_t val) { static_cast<ChipsetSpi &>(m).control(off, old, val); }

int factory(const char *dev_path, uint64_t offset, size_t size, const swd_win_model_ops_t **ops, void **ctx) {
    const char *root = swd_sim_root();
    if (!root || !dev_path || !ops || !ctx || std::strcmp(dev_path, "/dev/mem") != 0) return ENOENT;
    BootflashConf c;
    std::string err;
    if (!bootflash_conf(root, c, err) || !c.chipset || offset != c.spibase || size > 0x1000) return ENOENT;
    auto ch = chassis_for_root(root);
    if (!ch) return ENOENT;
    auto c0 = bootflash_open_chip(root, 0, err);
    auto c1 = c0 ? bootflash_open_chip(root, 1, err) : nullptr;
    if (!c1) {
        std::fprintf(stderr, "chipset SPI model: %s\n", err.c_str());
        return ENOENT;
    }
    uint64_t at = 0;
    const int fd = bootflash_open_board_reg(root, ch->card.bar, at);
    if (fd < 0) return ENOENT;
    auto *m = new (std::nothrow) ChipsetSpi(size, c, std::move(ch), std::move(c0), std::move(c1), fd, at,
                                            std::string(root) + "/sys/bus/pci/devices/" + c.pci_fn + "/config");
    if (!m) {
        ::close(fd);
        return ENOMEM;
    }
    *ops = &RegModel::ops;
    *ctx = m;
    return 0;
}

[[maybe_unused]] const bool g_registered = [] {
    swd_win_model_register_factory(factory);
    return true;
}();

} // namespace

} // namespace swd_sim
