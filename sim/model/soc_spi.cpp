// The SoC's SPI controller in its 1 MiB window of the card's "/dev/mem" (physical 0xF1000000),
// driving the boot-loader flash that register 0x68 routes to it.
//
// Registers (interface 0): 0x10600 control, whose bit 0 asserts the chip select (CS# low: a new
// command starts; cleared: the command ends and takes effect on the chip); 0x10604 configuration
// (plain storage); 0x10608 data out, whose write exchanges one byte with the chip and raises the
// interrupt cause; 0x1060C data in, the byte received (0xFF with no chip selected); 0x10610
// interrupt cause, written 0 by software before each byte. Its register writes show in the write log
// as instance 9, but for those the window seam completes alone while a thread holds the chip select
// (control rewritten unchanged, configuration, cause). The chip that answers, and the WP# it
// sees, are taken from register 0x68 when the chip select is asserted. A fault keeps the cause at
// 0 for every byte ("flash/soc_spi.ctl", bootflash_soc_fault).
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

// Also counted by the window seam for the accesses it completes alone (swd_win_fast_t).
uint64_t g_bootflash_reg_accesses = 0;

// A statistic: a load and a store instead of a locked add at every access (threads counting at
// the same moment may lose a count).
void count_access() {
    __atomic_store_n(&g_bootflash_reg_accesses, __atomic_load_n(&g_bootflash_reg_accesses, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
}

namespace {

constexpr uint32_t R_CTRL = 0x10600, R_DOUT = 0x10608, R_DIN = 0x1060C, R_CAUSE = 0x10610;
constexpr uint32_t CTRL_CS_ACT = 1u << 0;
// The accesses of a byte exchange that the thread holding the chip select makes without the
// model's hooks: control (rewritten with its select unchanged), configuration, data out (straight
// to the exchange), data in and cause, whose values the data-out write leaves in the window.
constexpr uint8_t kFastModes[] = {SWD_WIN_FAST_READ | SWD_WIN_FAST_CHANGE, SWD_WIN_FAST_READ | SWD_WIN_FAST_WRITE,
                                  SWD_WIN_FAST_CALL, SWD_WIN_FAST_READ, SWD_WIN_FAST_READ | SWD_WIN_FAST_WRITE};

void w_ctrl(RegModel &m, uint32_t off, uint32_t old, uint32_t val);
void w_dout(RegModel &m, uint32_t off, uint32_t old, uint32_t val);
constexpr RegSpec kRegs[] = {{R_CTRL, 0, REG_RW, w_ctrl}, {R_DOUT, 0, REG_RW, w_dout}};

std::string ctl_path(const std::string &view) { return view + "/flash/soc_spi.ctl"; }

class SocSpi : public RegModel {
public:
    SocSpi(size_t size, const BootflashConf &c, std::shared_ptr<Chassis> ch, std::unique_ptr<SpiNorChip> c0,
           std::unique_ptr<SpiNorChip> c1, int mem_fd, uint64_t board_at, volatile uint32_t *faults)
        : RegModel(size, 0, kRegs), ch_(std::move(ch)), boot_(c.boot), mem_fd_(mem_fd), board_at_(board_at), faults_(faults) {
        chips_[0] = std::move(c0);
        chips_[1] = std::move(c1);
        // Cause, data in and configuration are plain storage: the byte loop's polls skip the lock.
        set_quiet_unlisted();
    }
    ~SocSpi() override {
        if (cur_) cur_->deselect();
        if (faults_) ::munmap(const_cast<uint32_t *>(faults_), sizeof(uint32_t));
        if (mem_fd_ >= 0) ::close(mem_fd_);
    }

    void ctrl(uint32_t old, uint32_t val) {
        if ((val & CTRL_CS_ACT) && !(old & CTRL_CS_ACT) && !cur_) {
            const uint32_t r = board_reg();
            const uint32_t inst = (r & (1u << 11)) ? (r >> 10) & 1 : boot_;
            cur_ = chips_[inst].get();
            cur_->set_wp(r & (inst ? 0x4000u : 0x2000u));
            cur_->select();
            // The byte loop of the command makes six accesses a byte: they keep the lock, and most
            // need no hook.
            begin_hold();
            grant_fast(R_CTRL, kFastModes, &g_bootflash_reg_accesses, fast_dout);
        } else if ((val & CTRL_CS_ACT) && cur_) {
            // A grant lost to a change of the windows (the accesses reached the hooks): again.
            grant_fast(R_CTRL, kFastModes, &g_bootflash_reg_accesses, fast_dout);
        } else if (!(val & CTRL_CS_ACT) && cur_) {
            cur_->deselect();
            cur_ = nullptr;
            end_hold();
        }
    }
    uint8_t exchange(uint32_t val) { return cur_ ? cur_->exchange(static_cast<uint8_t>(val)) : 0xFF; }
    bool cause_stuck() const { return faults_ && (*faults_ & SOC_SPI_FAULT_CAUSE_STUCK); }
    void dout(uint32_t val) {
        put(R_DIN, exchange(val));
        if (!cause_stuck()) put(R_CAUSE, 1);
    }
    // Data out written by the thread that holds the chip select: what after_write does for it
    // (logged, exchanged; a plain register otherwise), without the lookups. The grant holds data
    // in and cause, the next two registers, so they are in the window.
    static void fast_dout(void *ctx, void *base, uint64_t off, uint32_t value) {
        auto &m = *static_cast<SocSpi *>(static_cast<RegModel *>(ctx));
        m.run_due();
        m.on_write_logged(R_DOUT, value);
        auto *r = reinterpret_cast<volatile uint32_t *>(static_cast<uint8_t *>(base) + off);
        r[(R_DIN - R_DOUT) / 4] = m.exchange(value);
        if (!m.cause_stuck()) r[(R_CAUSE - R_DOUT) / 4] = 1;
    }

protected:
    void on_access() override { count_access(); }
    void on_write_logged(uint32_t off, uint32_t val) override { log_write(ch_->card.slot, kSocSpiLogInst, off, val); }

private:
    uint32_t board_reg() { return board_.read(mem_fd_, board_at_); }

    std::shared_ptr<Chassis> ch_;
    uint32_t boot_;
    int mem_fd_;  // the file holding register 0x68, at board_at_
    uint64_t board_at_ = 0;
    BoardReg board_;
    volatile uint32_t *faults_;
    std::unique_ptr<SpiNorChip> chips_[2];
    SpiNorChip *cur_ = nullptr;
};

void w_ctrl(RegModel &m, uint32_t, uint32_t old, uint32_t val) { static_cast<SocSpi &>(m).ctrl(old, val); }
void w_dout(RegModel &m, uint32_t, uint32_t, uint32_t val) { static_cast<SocSpi &>(m).dout(val); }

volatile uint32_t *map_ctl(const std::string &view) {
    int fd = ::open(ctl_path(view).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    void *m = MAP_FAILED;
    if (::ftruncate(fd, sizeof(uint32_t)) == 0) m = ::mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return m == MAP_FAILED ? nullptr : static_cast<volatile uint32_t *>(m);
}

int factory(const char *dev_path, uint64_t offset, size_t size, const swd_win_model_ops_t **ops, void **ctx) {
    const char *root = swd_sim_root();
    if (!root || !dev_path || !ops || !ctx || std::strcmp(dev_path, "/dev/mem") != 0) return ENOENT;
    if (offset != kSocSpiBase || size > kSocSpiSize) return ENOENT;
    BootflashConf c;
    std::string err;
    if (!bootflash_conf(root, c, err) || !c.soc) return ENOENT;
    auto ch = chassis_for_root(root);
    if (!ch) return ENOENT;
    auto c0 = bootflash_open_chip(root, 0, err);
    auto c1 = c0 ? bootflash_open_chip(root, 1, err) : nullptr;
    if (!c1) {
        std::fprintf(stderr, "SoC SPI model: %s\n", err.c_str());
        return ENOENT;
    }
    uint64_t at = 0;
    const int fd = bootflash_open_board_reg(root, ch->card.bar, at);
    if (fd < 0) return ENOENT;
    auto *m = new (std::nothrow) SocSpi(size, c, std::move(ch), std::move(c0), std::move(c1), fd, at, map_ctl(root));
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

bool bootflash_soc_fault(const std::string &view, uint32_t faults, std::string &err) {
    volatile uint32_t *f = map_ctl(view);
    if (!f) {
        err = ctl_path(view) + ": " + std::strerror(errno);
        return false;
    }
    *f = faults;
    ::munmap(const_cast<uint32_t *>(f), sizeof(uint32_t));
    return true;
}

uint64_t bootflash_reg_accesses() {
    swd_win_fast_flush(); // the calling thread's own count, should it hold a chip select
    return __atomic_load_n(&g_bootflash_reg_accesses, __ATOMIC_RELAXED);
}

} // namespace swd_sim
