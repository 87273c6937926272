// The statistics FPGA's window: version words and a 16-bit AMD-command-set parallel NOR flash
// (1024 x 128 KiB sectors, 32-word write buffer), busy times on the simulation clock.
#include "swd_sim_stats_nor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "regmodel.h"
#include "swd_seams.h"

namespace swd_sim {
namespace {

constexpr uint32_t kSectorWords = SWD_SIM_STATS_SECTOR_SIZE / 2;
constexpr uint32_t kBufWords = 32;
constexpr size_t kLogMax = 200000;

// Status bits of a read while the device is busy or aborted.
enum : uint16_t { DQ1 = 1u << 1, DQ2 = 1u << 2, DQ3 = 1u << 3, DQ5 = 1u << 5, DQ6 = 1u << 6, DQ7 = 1u << 7 };

// The version words form one 32-bit register (minor in the low half); writes never change it.
constexpr RegSpec kRegs[] = {{0, 0, REG_RO | REG_KEEP, nullptr}};

struct Settings {
    uint32_t program_us = SWD_SIM_STATS_PROGRAM_US;
    uint32_t erase_us = SWD_SIM_STATS_ERASE_US;
    uint32_t faults = 0;
};

class StatsNor;

// Lock order: current model, then a model's own lock, then settings or the log.
std::mutex g_cur_mu;
StatsNor *g_current = nullptr;
std::mutex g_set_mu;
Settings g_set;

std::mutex g_log_mu;
std::vector<swd_sim_nor_write_t> g_log;
uint64_t g_bad = 0, g_reads = 0;

void log_access(uint32_t off, uint16_t v, bool bad) {
    std::lock_guard<std::mutex> g(g_log_mu);
    if (bad) ++g_bad;
    else if (g_log.size() < kLogMax) g_log.push_back({off, v, swd_now_us()});
}

// Takes the armed faults of one kind (they apply once).
uint32_t take_faults(uint32_t mask) {
    std::lock_guard<std::mutex> g(g_set_mu);
    uint32_t f = g_set.faults & mask;
    g_set.faults &= ~mask;
    return f;
}

class StatsNor : public RegModel {
public:
    StatsNor(size_t size, uint32_t version) : RegModel(size, 0, kRegs), win_size_(size), version_(version) {}

    void read_hook(void *base, uint64_t off, unsigned width) {
        std::lock_guard<std::mutex> g(mu_);
        RegModel::before_read(base, off, width); // runs completions that fell due
        auto *b = static_cast<volatile uint8_t *>(base);
        if (off < 4) {
            set(0, version_);
            return;
        }
        if (off < SWD_SIM_STATS_FLASH_OFF) return;
        {
            std::lock_guard<std::mutex> lg(g_log_mu);
            ++g_reads;
        }
        // Every word the access covers answers as the device would (a narrow or wide read sees
        // the byte lanes of those words).
        for (uint64_t w = off & ~1ull; w < off + width; w += 2) {
            if (w + 2 > size()) break;
            const uint16_t v = answer(static_cast<uint32_t>(w - SWD_SIM_STATS_FLASH_OFF));
            *reinterpret_cast<volatile uint16_t *>(b + w) = v;
        }
    }

    void write_hook(void *base, uint64_t off, unsigned width, uint64_t value) {
        std::lock_guard<std::mutex> g(mu_);
        RegModel::after_write(base, off, width, value);
        if (off < 4) {
            set(0, version_);
            return;
        }
        if (off < SWD_SIM_STATS_FLASH_OFF) return;
        // The device decodes 16-bit bus cycles only.
        if (width != 2 || (off & 1)) {
            log_access(static_cast<uint32_t>(off), 0, true);
            return;
        }
        const auto v = static_cast<uint16_t>(value);
        log_access(static_cast<uint32_t>(off), v, false);
        command(static_cast<uint32_t>(off - SWD_SIM_STATS_FLASH_OFF), v);
    }

    int state() {
        std::lock_guard<std::mutex> g(mu_);
        switch (st_) {
        case St::Busy: return failed_ ? SWD_SIM_NOR_FAILED : SWD_SIM_NOR_BUSY;
        case St::Abort:
        case St::AbortU1:
        case St::AbortU2: return SWD_SIM_NOR_ABORT;
        default: return SWD_SIM_NOR_READ;
        }
    }
    uint16_t peek(uint32_t f) {
        std::lock_guard<std::mutex> g(mu_);
        return data(f);
    }
    size_t used() {
        std::lock_guard<std::mutex> g(mu_);
        return sectors_.size();
    }
    void wipe() {
        std::lock_guard<std::mutex> g(mu_);
        sectors_.clear();
        st_ = St::Read;
        failed_ = stuck_ = false;
        ++gen_;
    }

private:
    enum class St { Read, Unlock1, Unlock2, EraseSetup, EraseU1, EraseU2, WbCount, WbData, WbConfirm, Busy, Abort, AbortU1, AbortU2 };

    size_t size() const { return win_size_; }

    static uint32_t sector_of(uint32_t f) { return f / SWD_SIM_STATS_SECTOR_SIZE; }
    // Unlock cycles decode the low word-address bits only, in any sector.
    static bool at(uint32_t f, uint32_t word_addr) { return ((f >> 1) & 0x7FF) == word_addr; }

    uint16_t data(uint32_t f) const {
        auto it = sectors_.find(sector_of(f));
        if (it == sectors_.end()) return 0xFFFF;
        return (*it->second)[(f % SWD_SIM_STATS_SECTOR_SIZE) >> 1];
    }

    // What a read at flash offset f returns now.
    uint16_t answer(uint32_t f) {
        switch (st_) {
        case St::Busy: {
            toggle_ ^= DQ6;
            uint16_t s = toggle_;
            if (erasing_) {
                s |= DQ3;
                if (sector_of(f) == op_sector_) s |= (dq2_ ^= DQ2); // only the erasing sector toggles DQ2
            } else {
                s |= (~last_data_) & DQ7;
            }
            if (failed_) s |= DQ5;
            return s;
        }
        case St::Abort:
        case St::AbortU1:
        case St::AbortU2:
            toggle_ ^= DQ6;
            return static_cast<uint16_t>(toggle_ | DQ1 | ((~last_data_) & DQ7));
        default: return data(f);
        }
    }

    void abort_buffer() {
        buf_.clear();
        st_ = St::Abort;
    }

    void command(uint32_t f, uint16_t v) {
        const uint8_t cmd = static_cast<uint8_t>(v);
        switch (st_) {
        case St::Read: st_ = cmd == 0xAA && at(f, 0x555) ? St::Unlock1 : St::Read; break;
        case St::Unlock1: st_ = cmd == 0x55 && at(f, 0x2AA) ? St::Unlock2 : St::Read; break;
        case St::Unlock2:
            if (cmd == 0x80 && at(f, 0x555)) {
                st_ = St::EraseSetup;
            } else if (cmd == 0x25) {
                op_sector_ = sector_of(f);
                buf_.clear();
                st_ = St::WbCount;
            } else {
                st_ = St::Read; // 0xF0 and anything this device does not take
            }
            break;
        case St::EraseSetup: st_ = cmd == 0xAA && at(f, 0x555) ? St::EraseU1 : St::Read; break;
        case St::EraseU1: st_ = cmd == 0x55 && at(f, 0x2AA) ? St::EraseU2 : St::Read; break;
        case St::EraseU2:
            if (cmd == 0x30) start_erase(sector_of(f));
            else st_ = St::Read;
            break;
        case St::WbCount:
            // The count goes to the buffer's sector and may not exceed the buffer.
            if (sector_of(f) != op_sector_ || v >= kBufWords) {
                last_data_ = 0;
                abort_buffer();
                break;
            }
            count_ = v + 1u;
            loaded_ = 0;
            st_ = St::WbData;
            break;
        case St::WbData: {
            const uint32_t word = f >> 1;
            // Every word of one buffer lies in its sector and in the 32-word page of the first.
            if (sector_of(f) != op_sector_ || (loaded_ && (word & ~(kBufWords - 1)) != page_)) {
                abort_buffer();
                break;
            }
            if (!loaded_) page_ = word & ~(kBufWords - 1);
            buf_[word] = v; // loading an address twice keeps the later word
            last_data_ = v;
            if (++loaded_ == count_) st_ = St::WbConfirm;
            break;
        }
        case St::WbConfirm:
            if (cmd != 0x29 || sector_of(f) != op_sector_ || take_faults(SWD_SIM_NOR_FAULT_WB_ABORT)) {
                abort_buffer();
                break;
            }
            start_program();
            break;
        case St::Busy:
            // A running operation ignores the bus; one that failed or hung is left by a reset.
            if (cmd == 0xF0 && (failed_ || stuck_)) {
                ++gen_;
                failed_ = stuck_ = false;
                buf_.clear();
                st_ = St::Read;
            }
            break;
        case St::Abort: st_ = cmd == 0xAA && at(f, 0x555) ? St::AbortU1 : St::Abort; break;
        case St::AbortU1: st_ = cmd == 0x55 && at(f, 0x2AA) ? St::AbortU2 : St::Abort; break;
        case St::AbortU2: st_ = cmd == 0xF0 ? St::Read : St::Abort; break;
        }
    }

    // Busy until the time has passed on the simulation clock, unless a fault holds it.
    void go_busy(bool erase, uint32_t us, uint32_t exceed, uint32_t stuck) {
        erasing_ = erase;
        failed_ = take_faults(exceed) != 0;
        stuck_ = !failed_ && take_faults(stuck) != 0;
        st_ = St::Busy;
        const uint64_t gen = ++gen_;
        if (failed_ || stuck_) return;
        after_us(us, [this, gen] {
            if (gen != gen_) return;
            finish();
        });
    }

    void start_erase(uint32_t sector) {
        op_sector_ = sector;
        uint32_t us;
        {
            std::lock_guard<std::mutex> g(g_set_mu);
            us = g_set.erase_us;
        }
        go_busy(true, us, SWD_SIM_NOR_FAULT_EXCEED_ERASE, SWD_SIM_NOR_FAULT_STUCK_ERASE);
    }

    void start_program() {
        uint32_t us;
        {
            std::lock_guard<std::mutex> g(g_set_mu);
            us = g_set.program_us;
        }
        go_busy(false, us, SWD_SIM_NOR_FAULT_EXCEED_PROGRAM, SWD_SIM_NOR_FAULT_STUCK_PROGRAM);
    }

    // An erase frees its sector; a program can only clear bits, as in the cells.
    void finish() {
        if (erasing_) {
            sectors_.erase(op_sector_);
        } else {
            auto &sec = sectors_[op_sector_];
            if (!sec) {
                sec = std::make_unique<std::array<uint16_t, kSectorWords>>();
                sec->fill(0xFFFF);
            }
            for (const auto &[word, val] : buf_) (*sec)[word % kSectorWords] &= val;
        }
        buf_.clear();
        st_ = St::Read;
    }

    std::mutex mu_;
    size_t win_size_;
    uint32_t version_;
    St st_ = St::Read;
    std::unordered_map<uint32_t, std::unique_ptr<std::array<uint16_t, kSectorWords>>> sectors_;
    std::map<uint32_t, uint16_t> buf_; // word address -> word loaded into the write buffer
    uint32_t op_sector_ = 0, count_ = 0, loaded_ = 0, page_ = 0;
    uint16_t last_data_ = 0, toggle_ = 0, dq2_ = 0;
    bool erasing_ = false, failed_ = false, stuck_ = false;
    uint64_t gen_ = 0; // completions of an operation that a reset ended are void
};

void op_read(void *ctx, void *base, uint64_t off, unsigned width) {
    static_cast<StatsNor *>(ctx)->read_hook(base, off, width);
}
void op_write(void *ctx, void *base, uint64_t off, unsigned width, uint64_t value) {
    static_cast<StatsNor *>(ctx)->write_hook(base, off, width, value);
}
void op_release(void *ctx) {
    auto *m = static_cast<StatsNor *>(ctx);
    {
        std::lock_guard<std::mutex> g(g_cur_mu);
        if (g_current == m) g_current = nullptr;
    }
    delete m;
}
const swd_win_model_ops_t kOps = {op_read, op_write, op_release};

// The window of a UIO device of that name, if the view has one.
bool stats_uio(uint64_t offset, size_t size) {
    for (const char *name : {"STATS_FPGA", "STATS_FPGA_0"}) {
        swd_uio_info_t info;
        if (swd_uio_find_by_name(name, &info) == 0 && info.map_addr == offset && size <= info.map_size) return true;
    }
    return false;
}

int factory(const char *dev_path, uint64_t offset, size_t size, const swd_win_model_ops_t **ops, void **ctx) {
    if (!swd_sim_root() || !dev_path || !ops || !ctx || std::strcmp(dev_path, "/dev/mem") != 0 || size < 4 ||
        size > SWD_SIM_STATS_WIN_SIZE || !stats_uio(offset, size))
        return ENOENT;
    // The version words are what the chassis was made with.
    uint32_t version = 0;
    int fd = swd_open("/dev/mem", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return ENOENT;
    const bool ok = ::pread(fd, &version, 4, static_cast<off_t>(offset)) == 4;
    ::close(fd);
    if (!ok) return ENOENT;
    auto *m = new (std::nothrow) StatsNor(size, version);
    if (!m) return ENOMEM;
    {
        std::lock_guard<std::mutex> g(g_cur_mu);
        g_current = m;
    }
    *ops = &kOps;
    *ctx = m;
    return 0;
}

} // namespace
} // namespace swd_sim

using namespace swd_sim;

extern "C" {

int swd_sim_stats_nor_init(void) {
    static const int rc = swd_win_model_register_factory(swd_sim::factory);
    return rc;
}

__attribute__((constructor)) static void swd_sim_stats_nor_load() { swd_sim_stats_nor_init(); }

int swd_sim_stats_window_init(const char *mem_path, uint64_t addr, uint64_t size, uint16_t major, uint16_t minor) {
    if (!mem_path || size < 4 || addr > UINT64_MAX - size || addr + size > uint64_t(INT64_MAX)) return EINVAL;
    int fd = ::open(mem_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int rc = 0;
    if (::fstat(fd, &st) != 0) rc = errno;
    else if (uint64_t(st.st_size) < addr + size && ::ftruncate(fd, static_cast<off_t>(addr + size)) != 0) rc = errno;
    const uint16_t words[2] = {minor, major};
    if (!rc && ::pwrite(fd, words, sizeof words, static_cast<off_t>(addr)) != sizeof words) rc = errno ? errno : EIO;
    ::close(fd);
    return rc;
}

void swd_sim_stats_nor_inject(uint32_t faults) {
    std::lock_guard<std::mutex> g(g_set_mu);
    g_set.faults |= faults;
}

void swd_sim_stats_nor_set_times(uint32_t program_us, uint32_t erase_us) {
    std::lock_guard<std::mutex> g(g_set_mu);
    if (program_us) g_set.program_us = program_us;
    if (erase_us) g_set.erase_us = erase_us;
}

int swd_sim_stats_nor_state(void) {
    std::lock_guard<std::mutex> g(g_cur_mu);
    return g_current ? g_current->state() : -1;
}

size_t swd_sim_stats_nor_writes(swd_sim_nor_write_t *out, size_t max) {
    std::lock_guard<std::mutex> g(g_log_mu);
    if (out) std::copy_n(g_log.begin(), std::min(max, g_log.size()), out);
    return g_log.size();
}

void swd_sim_stats_nor_clear_writes(void) {
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.clear();
    g_bad = g_reads = 0;
}

uint64_t swd_sim_stats_nor_bad_accesses(void) {
    std::lock_guard<std::mutex> g(g_log_mu);
    return g_bad;
}

uint64_t swd_sim_stats_nor_reads(void) {
    std::lock_guard<std::mutex> g(g_log_mu);
    return g_reads;
}

int swd_sim_stats_nor_peek(uint32_t flash_off, uint16_t *value) {
    if (!value || flash_off >= SWD_SIM_STATS_FLASH_SIZE) return EINVAL;
    std::lock_guard<std::mutex> g(g_cur_mu);
    if (!g_current) return ENOENT;
    *value = g_current->peek(flash_off & ~1u);
    return 0;
}

size_t swd_sim_stats_nor_sectors_used(void) {
    std::lock_guard<std::mutex> g(g_cur_mu);
    return g_current ? g_current->used() : 0;
}

void swd_sim_stats_nor_reset(void) {
    {
        std::lock_guard<std::mutex> g(g_set_mu);
        g_set = Settings{};
    }
    {
        std::lock_guard<std::mutex> g(g_cur_mu);
        if (g_current) g_current->wipe();
    }
    swd_sim_stats_nor_clear_writes();
}

} // extern "C"
