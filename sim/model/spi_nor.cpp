#include "spi_nor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "swd_seams.h"

namespace swd_sim {

namespace {

constexpr char kMagic[8] = {'S', 'W', 'D', 'N', 'O', 'R', '0', '1'};
constexpr uint64_t kPage = 4096;      // storage granule
constexpr uint8_t SR_WIP = 0x01, SR_WEL = 0x02, SR_SRWD = 0x80;
constexpr uint8_t SP_E_ERR = 0x20, SP_P_ERR = 0x40;                             // Spansion status bits
constexpr uint8_t FSR_READY = 0x80, FSR_ERASE = 0x20, FSR_PROG = 0x10, FSR_PROT = 0x02; // Micron flag status
constexpr uint8_t kVcrDefault = 0xFB;
constexpr size_t kLogMax = 500000;

// The chip's lock: a word of the header page past the header (files of older builds hold 0
// there: free), owned by one chip object of one process at a time, as an flock on the file was,
// without two system calls per command. A holder that died leaves its word behind: the next
// process finds its pid gone and takes the lock over.
constexpr size_t kLockWordOff = 2048;
static_assert(std::atomic<uint64_t>::is_always_lock_free);
std::atomic<uint32_t> g_chip_serial{0};

bool owner_alive(uint64_t token) {
    const pid_t pid = static_cast<pid_t>(token >> 32);
    return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::mutex g_log_mu;
std::map<std::string, std::vector<SpiNorLogEntry>> g_log;
uint64_t g_log_gen = 1; // under g_log_mu; bumped when the log's entries go away

} // namespace

// The chip file's header; the page bitmap follows at 4096, the data at data_off.
struct SpiNorChip::Header {
    char magic[8];
    char part[32];
    uint64_t size;
    uint64_t data_off;
    uint8_t sr1, sr2, cr, vcr, fsr, addr4, dead, bar; // bar: Spansion bank register (older files: 0)
    uint64_t busy_until_us;
    uint32_t stuck;       // the current busy time never ends
    uint32_t faults, fault_arg;
    uint32_t last_op;     // opcode of the running busy operation
    uint32_t time_div;    // 0 or 1: datasheet typical times
    uint8_t sr3, fr;      // Winbond status register 3, ISSI function register (files of older builds: 0)
};

SpiNorChip::Header *SpiNorChip::h() const { return reinterpret_cast<Header *>(map_); }

std::unique_ptr<SpiNorChip> SpiNorChip::open(const std::string &path, const SpiNorProfile &p, std::string &err) {
    std::unique_ptr<SpiNorChip> c(new SpiNorChip());
    c->p_ = &p;
    c->path_ = path;
    const uint64_t pages = (p.size + kPage - 1) / kPage;
    const uint64_t bitmap = ((pages + 7) / 8 + kPage - 1) / kPage * kPage;
    c->data_off_ = kPage + bitmap;
    c->map_len_ = static_cast<size_t>(c->data_off_ + p.size);
    c->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (c->fd_ < 0) {
        err = path + ": " + std::strerror(errno);
        return nullptr;
    }
    ::flock(c->fd_, LOCK_EX);
    struct stat sb {};
    bool fresh = ::fstat(c->fd_, &sb) == 0 && sb.st_size == 0;
    if (fresh && ::ftruncate(c->fd_, static_cast<off_t>(c->map_len_)) != 0) {
        err = path + ": " + std::strerror(errno);
        ::flock(c->fd_, LOCK_UN);
        return nullptr;
    }
    if (!fresh && static_cast<uint64_t>(sb.st_size) != c->map_len_) {
        err = path + ": holds another part than " + p.name;
        ::flock(c->fd_, LOCK_UN);
        return nullptr;
    }
    void *m = ::mmap(nullptr, c->map_len_, PROT_READ | PROT_WRITE, MAP_SHARED, c->fd_, 0);
    if (m == MAP_FAILED) {
        err = path + ": " + std::strerror(errno);
        ::flock(c->fd_, LOCK_UN);
        return nullptr;
    }
    c->map_ = static_cast<uint8_t *>(m);
    c->token_ = uint64_t{static_cast<uint32_t>(::getpid())} << 32 | (g_chip_serial.fetch_add(1, std::memory_order_relaxed) + 1);
    Header *hd = c->h();
    if (fresh) {
        std::memcpy(hd->magic, kMagic, sizeof kMagic);
        std::snprintf(hd->part, sizeof hd->part, "%s", p.name);
        hd->size = p.size;
        hd->data_off = c->data_off_;
        hd->vcr = kVcrDefault;
        hd->fsr = FSR_READY;
    } else if (std::memcmp(hd->magic, kMagic, sizeof kMagic) != 0 || std::strncmp(hd->part, p.name, sizeof hd->part) != 0 ||
               hd->size != p.size || hd->data_off != c->data_off_) {
        err = path + ": holds another part than " + p.name;
        ::flock(c->fd_, LOCK_UN);
        return nullptr;
    }
    ::flock(c->fd_, LOCK_UN);
    return c;
}

SpiNorChip::~SpiNorChip() {
    if (lock_depth_) {
        uint64_t mine = token_;
        lock_word()->compare_exchange_strong(mine, 0, std::memory_order_release);
    }
    if (map_) ::munmap(map_, map_len_);
    if (fd_ >= 0) ::close(fd_);
}

bool SpiNorChip::page_present(uint64_t page) const { return map_[kPage + page / 8] & (1u << (page % 8)); }

void SpiNorChip::page_materialise(uint64_t page) {
    if (page_present(page)) return;
    std::memset(map_ + data_off_ + page * kPage, 0xFF, kPage);
    map_[kPage + page / 8] |= static_cast<uint8_t>(1u << (page % 8));
}

void SpiNorChip::erase_range(uint64_t addr, uint64_t len) {
    for (uint64_t pg = addr / kPage; pg < (addr + len) / kPage; ++pg) map_[kPage + pg / 8] &= static_cast<uint8_t>(~(1u << (pg % 8)));
    // Give the disk space back; the bitmap alone decides what reads back.
    ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(data_off_ + addr), static_cast<off_t>(len));
}

uint8_t SpiNorChip::read_byte(uint64_t addr) {
    // Every read byte comes here: the sizes of all parts are powers of two, a mask spares the division.
    addr = (p_->size & (p_->size - 1)) == 0 ? addr & (p_->size - 1) : addr % p_->size;
    uint8_t v = page_present(addr / kPage) ? map_[data_off_ + addr] : 0xFF;
    if ((h()->faults & SPI_NOR_FAULT_BITFLIP) && addr == h()->fault_arg) v ^= 1;
    return v;
}

void SpiNorChip::program_byte(uint64_t addr, uint8_t v) {
    page_materialise(addr / kPage);
    map_[data_off_ + addr] &= v;
}

// The protected range [lo, hi) the status bits select now (lo == hi: nothing).
void SpiNorChip::prot_range(uint64_t &lo, uint64_t &hi) {
    const Header &s = *h();
    const uint64_t size = p_->size;
    lo = hi = 0;
    if (p_->prot == SpiNorProt::None) return;
    if (p_->prot == SpiNorProt::Global) {
        if ((s.sr1 & 0x0C) == 0x0C) hi = size;
        return;
    }
    uint32_t n = (s.sr1 >> 2) & 7;
    if (p_->prot == SpiNorProt::Blocks && (p_->bp_mask & ~0x1Cu)) n |= (s.sr1 & p_->bp_mask & ~0x1Cu) ? 8 : 0;
    uint64_t len = 0;
    if (n == 0) len = 0;
    else if (p_->prot == SpiNorProt::Blocks) len = n - 1 >= 20 ? size : std::min<uint64_t>(size, uint64_t{0x10000} << (n - 1));
    else if (n == 7) len = size;
    else if (p_->prot == SpiNorProt::Winbond && (s.sr1 & p_->sec_sr1)) len = std::min<uint64_t>(0x8000, uint64_t{0x1000} << (n - 1));
    else len = std::min<uint64_t>(size, (size / 64) << (n - 1));
    const bool bottom = (p_->tb_sr1 && (s.sr1 & p_->tb_sr1)) || (p_->tb_cr && (s.cr & p_->tb_cr)) ||
                        (p_->tb_fr && (s.fr & p_->tb_fr));
    lo = bottom ? 0 : size - len;
    hi = bottom ? len : size;
    if (p_->prot == SpiNorProt::Winbond && p_->cmp_sr2 && (s.sr2 & p_->cmp_sr2)) {
        if (len == 0) { lo = 0; hi = size; }
        else if (len == size) lo = hi = 0;
        else if (bottom) { lo = len; hi = size; }
        else { lo = 0; hi = size - len; }
    }
}

bool SpiNorChip::range_protected(uint64_t addr, uint64_t len) {
    uint64_t lo, hi;
    prot_range(lo, hi);
    return lo < hi && addr < hi && addr + len > lo;
}

bool SpiNorChip::protected_at(uint64_t addr) { return range_protected(addr, 1); }

void SpiNorChip::start_busy(uint64_t us, uint8_t op) {
    Header &s = *h();
    s.sr1 |= SR_WIP;
    s.fsr &= static_cast<uint8_t>(~FSR_READY);
    s.busy_until_us = swd_now_us() + us / (s.time_div ? s.time_div : 1);
    s.stuck = (s.faults & SPI_NOR_FAULT_STUCK_BUSY) ? 1 : 0;
    s.last_op = op;
}

void SpiNorChip::complete() {
    Header &s = *h();
    s.sr1 &= static_cast<uint8_t>(~(SR_WIP | SR_WEL));
    s.fsr |= FSR_READY;
    s.busy_until_us = 0;
}

void SpiNorChip::settle() {
    Header &s = *h();
    if ((s.sr1 & SR_WIP) && !s.stuck && swd_now_us() >= s.busy_until_us) complete();
}

bool SpiNorChip::busy() {
    settle();
    return h()->sr1 & SR_WIP;
}

unsigned SpiNorChip::addr_bytes(uint8_t op) const {
    switch (op) {
    case 0x13: case 0x0C: case 0x12: case 0x21: case 0xDC: return 4;
    case 0x03: case 0x0B: case 0x02: case 0x20: case 0x52: case 0xD8: return h()->addr4 ? 4 : 3;
    default: return 0;
    }
}

void SpiNorChip::log(uint8_t op, bool done) {
    std::lock_guard<std::mutex> g(g_log_mu);
    if (log_gen_ != g_log_gen) {
        log_ = &g_log[path_];
        log_gen_ = g_log_gen;
    }
    auto &v = *log_;
    if (v.size() >= kLogMax) return;
    // Room for the whole bound at once: a log that grows by doubling copies itself over and over
    // and touches fresh pages at every step (address space only until entries are written).
    if (v.capacity() == 0) v.reserve(kLogMax);
    v.push_back({op, addr_, data_len_, done, swd_now_us()});
}

std::atomic<uint64_t> *SpiNorChip::lock_word() const { return reinterpret_cast<std::atomic<uint64_t> *>(map_ + kLockWordOff); }

void SpiNorChip::lock() {
    if (lock_depth_++) return;
    std::atomic<uint64_t> *w = lock_word();
    for (unsigned tries = 1;; ++tries) {
        uint64_t seen = 0;
        if (w->compare_exchange_weak(seen, token_, std::memory_order_acquire, std::memory_order_relaxed)) return;
        if (seen == 0) continue;
        // Commands are short: spin a little, then give the holder the processor, then sleep.
        if (tries % 256 == 0 && !owner_alive(seen) &&
            w->compare_exchange_strong(seen, token_, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        if (tries > 4096) {
            timespec ts{0, 20000};
            ::nanosleep(&ts, nullptr);
        } else if (tries > 16) {
            ::sched_yield();
        }
    }
}

void SpiNorChip::unlock() {
    if (lock_depth_ && --lock_depth_ == 0) lock_word()->store(0, std::memory_order_release);
}

void SpiNorChip::select() {
    if (selected_) deselect();
    lock();
    selected_ = true;
    dead_ = h()->dead;
    cmd_len_ = 0;
    data_at_ = kNoData;
    data_ = Data::None;
    addr_ = 0;
    data_len_ = 0;
    settle();
}

// Dummy bytes of a FAST READ as the chip is configured now.
unsigned SpiNorChip::read_dummy(const Header &s) const {
    unsigned dummy = p_->fast_dummy;
    // Micron: the volatile configuration's dummy-clock field, when set away from its default.
    if (p_->flag_status) {
        unsigned clocks = s.vcr >> 4;
        if (clocks != 0 && clocks != 0xF) dummy = (clocks + 7) / 8;
    }
    if (p_->lc_dummy && (s.cr & 0xC0) == 0xC0) dummy = 0;
    return dummy;
}

// Byte i of a read (counted from its opcode, its address bytes in): a FAST READ's dummy bytes
// answer nothing, the rest come from the array.
inline uint8_t SpiNorChip::read_data(const Header &s, size_t i, bool fast) {
    const unsigned skip = fast ? read_dummy(s) : 0;
    if (i <= ab_ + skip) return 0xFF;
    ++data_len_;
    return read_byte(addr_ + (i - 1 - ab_ - skip));
}

uint8_t SpiNorChip::exchange(uint8_t mosi) {
    if (!selected_ || p_->size == 0) return 0xFF; // nobody drives MISO
    Header &s = *h();
    const size_t i = cmd_len_;
    // The data bytes of a read or a page program on an idle chip, nearly all of the traffic, take
    // this path without a call; anything else, faults included, takes the whole decode.
    if (i >= data_at_ && !(s.faults & SPI_NOR_FAULT_DIE) && !s.dead && !(s.sr1 & SR_WIP)) [[likely]] {
        if (data_ == Data::Program) {
            if (i < cmd_.size()) [[likely]] {
                cmd_[i] = mosi;
                cmd_len_ = i + 1;
                ++data_len_;
                return 0xFF;
            }
        } else {
            cmd_len_ = i + 1;
            return read_data(s, i, data_ == Data::FastRead);
        }
    }
    return exchange_decode(mosi);
}

__attribute__((noinline)) uint8_t SpiNorChip::exchange_decode(uint8_t mosi) {
    Header &s = *h();
    if (s.faults & SPI_NOR_FAULT_DIE) {
        if (s.fault_arg == 0) s.dead = 1;
        else --s.fault_arg;
    }
    if (s.dead) {
        dead_ = true;
        return 0xFF;
    }
    const size_t i = cmd_len_;
    // The bytes that take effect at the end of the command are kept (a page program's, a status
    // write's); a read's after its opcode are only counted, so a long read needs no room.
    if (i == 0 || (data_ != Data::Read && data_ != Data::FastRead)) {
        if (i >= cmd_.size()) cmd_.resize(std::max<size_t>(2 * i, 64));
        cmd_[i] = mosi;
    }
    cmd_len_ = i + 1;
    const uint8_t op = cmd_[0];
    if (i == 0) {
        // The address length cannot change inside a command: decoded once, at its opcode.
        ab_ = addr_bytes(op);
        switch (op) {
        case 0x03: case 0x13: data_ = Data::Read; break;
        case 0x0B: case 0x0C: data_ = Data::FastRead; break;
        case 0x02: case 0x12: data_ = Data::Program; break;
        default: data_ = Data::None; break;
        }
        data_at_ = data_ == Data::None ? kNoData : 1 + ab_;
        return 0xFF;
    }
    if (s.sr1 & SR_WIP) settle();
    // A busy chip answers status reads only.
    if ((s.sr1 & SR_WIP) && op != 0x05 && op != 0x70) return 0xFF;
    const unsigned ab = ab_;
    if (ab && i <= ab) {
        addr_ = (addr_ << 8) | mosi;
        return 0xFF;
    }
    switch (op) {
    case 0x9F: {
        if (s.faults & SPI_NOR_FAULT_FLOAT_ID) return 0xFF;
        if (p_->id_repeat && p_->id_len) return p_->id[(i - 1) % p_->id_len];
        return i - 1 < p_->id_len ? p_->id[i - 1] : 0x00;
    }
    case 0x05: return s.sr1;
    case 0x35:
        if (p_->cr_kind == 1) return s.sr2;
        if (p_->cr_kind == 2 && p_->cr_read_op == 0x35) return s.cr;
        return 0xFF;
    case 0x15:
        if (p_->sr3_writable) return s.sr3;
        return p_->cr_kind == 2 && p_->cr_read_op == 0x15 ? s.cr : 0x00;
    case 0x48: return p_->fr_otp ? s.fr : 0xFF;
    case 0x70: return p_->flag_status ? s.fsr : 0xFF;
    case 0x85: return p_->flag_status ? s.vcr : 0xFF;
    case 0x16: return p_->bank_reg ? s.bar : 0xFF;
    case 0x03:
    case 0x13: return read_data(s, i, false);
    case 0x0B:
    case 0x0C: return read_data(s, i, true);
    default:
        if (i > ab) ++data_len_;
        return 0xFF;
    }
}

void SpiNorChip::deselect() {
    if (!selected_) return;
    selected_ = false;
    Header &s = *h();
    const bool have = cmd_len_ != 0 && p_->size != 0 && !dead_;
    if (have) {
        const uint8_t op = cmd_[0];
        settle();
        const bool busy_now = s.sr1 & SR_WIP;
        const bool wel = s.sr1 & SR_WEL;
        const unsigned ab = addr_bytes(op);
        const bool whole_addr = cmd_len_ >= 1 + ab;
        const bool wp = wp_pin_ || (s.faults & SPI_NOR_FAULT_WP);
        bool done = false;
        const bool spansion_err = p_->err_sr1;
        auto fail_bits = [&](uint8_t fsr_bit, uint8_t sr_bit) {
            if (p_->flag_status) s.fsr |= fsr_bit;
            if (spansion_err) s.sr1 |= sr_bit;
        };
        if (busy_now && op != 0x05 && op != 0x70) {
            // ignored while busy
        } else {
            switch (op) {
            case 0x06:
                if (!(s.faults & SPI_NOR_FAULT_REFUSE_WEL)) s.sr1 |= SR_WEL;
                done = !(s.faults & SPI_NOR_FAULT_REFUSE_WEL);
                break;
            case 0x04: s.sr1 &= static_cast<uint8_t>(~SR_WEL); done = true; break;
            case 0x01:
            case 0x31: {
                if (!wel || cmd_len_ < 2) break;
                if ((s.sr1 & SR_SRWD) && wp) {
                    // hardware-protected status register: the write is ignored
                    break;
                }
                if (op == 0x31) {
                    if (p_->cr_kind == 1) s.sr2 = static_cast<uint8_t>((s.sr2 & ~p_->cr_writable) | (cmd_[1] & p_->cr_writable));
                } else if (p_->prot == SpiNorProt::Global) {
                    const uint8_t v = cmd_[1];
                    if ((v & 0x0C) == 0x0C) s.sr1 |= 0x0C;
                    else if ((v & 0x3C) == 0) s.sr1 &= static_cast<uint8_t>(~0x0C);
                    s.sr1 = static_cast<uint8_t>((s.sr1 & ~(p_->sr1_writable & ~0x3Cu)) | (v & p_->sr1_writable & ~0x3Cu));
                } else {
                    s.sr1 = static_cast<uint8_t>((s.sr1 & ~p_->sr1_writable) | (cmd_[1] & p_->sr1_writable));
                    if (cmd_len_ >= 3 && p_->cr_kind == 1)
                        s.sr2 = static_cast<uint8_t>((s.sr2 & ~p_->cr_writable) | (cmd_[2] & p_->cr_writable));
                    else if (cmd_len_ >= 3 && p_->cr_kind == 2)
                        s.cr = static_cast<uint8_t>((s.cr & ~p_->cr_writable) | (cmd_[2] & p_->cr_writable) |
                                                    (cmd_[2] & p_->cr_otp));
                }
                start_busy(p_->t_w_us, op);
                done = true;
                break;
            }
            case 0x11:
                // Locked with status register 1 (SRWD and WP#), as status register 2 is.
                if (!p_->sr3_writable || !wel || cmd_len_ < 2 || ((s.sr1 & SR_SRWD) && wp)) break;
                s.sr3 = static_cast<uint8_t>((s.sr3 & ~p_->sr3_writable) | (cmd_[1] & p_->sr3_writable));
                start_busy(p_->t_w_us, op);
                done = true;
                break;
            case 0x42:
                // One-time bits: a write sets them, nothing clears them.
                if (!p_->fr_otp || !wel || cmd_len_ < 2) break;
                s.fr = static_cast<uint8_t>(s.fr | (cmd_[1] & p_->fr_otp));
                start_busy(p_->t_w_us, op);
                done = true;
                break;
            case 0x02:
            case 0x12: {
                const size_t n = cmd_len_ > 1 + ab ? cmd_len_ - 1 - ab : 0;
                if (!wel || !whole_addr || n == 0) break;
                const uint64_t a = addr_ % p_->size;
                const uint32_t pp = prog_page();
                if (range_protected(a & ~uint64_t{pp - 1}, pp)) {
                    fail_bits(FSR_PROT | FSR_PROG, 0);
                    s.sr1 &= static_cast<uint8_t>(~SR_WEL);
                    break;
                }
                if (s.faults & SPI_NOR_FAULT_PROGRAM) {
                    fail_bits(FSR_PROG, SP_P_ERR);
                } else {
                    // Only the last page's worth is kept; the address wraps inside its page.
                    const size_t skip = n > pp ? n - pp : 0;
                    const uint64_t base = a & ~uint64_t{pp - 1};
                    for (size_t j = skip; j < n; ++j)
                        program_byte(base + ((a + (j - skip)) & (pp - 1)), cmd_[1 + ab + j]);
                }
                start_busy(p_->t_pp_us, op);
                done = true;
                break;
            }
            case 0x20:
            case 0x21:
            case 0x52:
            case 0xD8:
            case 0xDC: {
                if (!wel || !whole_addr) break;
                const uint64_t big = p_->big_sector ? p_->big_sector : 0x10000;
                const uint64_t gran = op == 0x20 || op == 0x21 ? 0x1000 : op == 0x52 ? 0x8000 : big;
                const uint64_t a = (addr_ % p_->size) & ~(gran - 1);
                const uint64_t len = std::min(gran, p_->size - a);
                if (range_protected(a, len)) {
                    fail_bits(FSR_PROT | FSR_ERASE, 0);
                    s.sr1 &= static_cast<uint8_t>(~SR_WEL);
                    break;
                }
                if (s.faults & SPI_NOR_FAULT_ERASE) fail_bits(FSR_ERASE, SP_E_ERR);
                else erase_range(a, len);
                start_busy(gran == 0x1000 ? p_->t_se4k_us : gran == 0x8000 ? p_->t_be64k_us / 2 : p_->t_be64k_us * (gran / 0x10000), op);
                done = true;
                break;
            }
            case 0xC7:
            case 0x60: {
                if (!wel) break;
                uint64_t lo, hi;
                prot_range(lo, hi);
                if (lo < hi) {
                    fail_bits(FSR_PROT | FSR_ERASE, 0);
                    s.sr1 &= static_cast<uint8_t>(~SR_WEL);
                    break;
                }
                if (s.faults & SPI_NOR_FAULT_ERASE) fail_bits(FSR_ERASE, SP_E_ERR);
                else erase_range(0, p_->size);
                start_busy(uint64_t{p_->t_ce_ms} * 1000, op);
                done = true;
                break;
            }
            case 0xB7:
                if (p_->four_byte) s.addr4 = 1, done = true;
                break;
            case 0xE9:
                if (p_->four_byte) s.addr4 = 0, done = true;
                break;
            case 0x50:
                if (p_->flag_status) s.fsr &= static_cast<uint8_t>(~(FSR_ERASE | FSR_PROG | FSR_PROT)), done = true;
                break;
            case 0x17:
                // No write enable needed, as on the Spansion parts.
                if (p_->bank_reg && cmd_len_ >= 2) {
                    s.bar = static_cast<uint8_t>(cmd_[1] & 0x83);
                    s.addr4 = (s.bar & 0x80) ? 1 : 0;
                    done = true;
                }
                break;
            case 0xF0:
                // Spansion software reset: volatile state back to power-on, the bank register
                // (and with it 4-byte addressing) included; the configuration register is kept.
                if (p_->bank_reg) {
                    s.bar = 0;
                    s.addr4 = 0;
                    s.sr1 &= static_cast<uint8_t>(~(SR_WEL | SP_E_ERR | SP_P_ERR));
                }
                done = true;
                break;
            case 0x30:
                if (spansion_err) s.sr1 &= static_cast<uint8_t>(~(SP_E_ERR | SP_P_ERR | SR_WEL)), done = true;
                break;
            case 0x81:
                if (p_->flag_status && wel && cmd_len_ >= 2) {
                    s.vcr = cmd_[1];
                    s.sr1 &= static_cast<uint8_t>(~SR_WEL);
                    done = true;
                }
                break;
            case 0x99:
                s.sr1 &= static_cast<uint8_t>(~SR_WEL);
                s.addr4 = 0;
                s.vcr = kVcrDefault;
                done = true;
                break;
            default:
                done = true; // reads took effect as they were clocked
                break;
            }
        }
        log(op, done);
    }
    cmd_len_ = 0;
    data_at_ = kNoData;
    data_ = Data::None;
    unlock();
}

void SpiNorChip::transfer(const uint8_t *out, size_t out_len, uint8_t *in, size_t in_len) {
    select();
    for (size_t i = 0; i < out_len; ++i) exchange(out[i]);
    for (size_t i = 0; i < in_len; ++i) in[i] = exchange(0);
    deselect();
}

void SpiNorChip::raw_read(uint64_t addr, void *dst, size_t len) {
    auto *d = static_cast<uint8_t *>(dst);
    if (p_->size == 0) {
        std::memset(d, 0xFF, len);
        return;
    }
    for (size_t i = 0; i < len; ++i) {
        uint64_t a = (addr + i) % p_->size;
        d[i] = page_present(a / kPage) ? map_[data_off_ + a] : 0xFF;
    }
}

void SpiNorChip::raw_write(uint64_t addr, const void *src, size_t len) {
    auto *s = static_cast<const uint8_t *>(src);
    if (p_->size == 0) return;
    for (size_t i = 0; i < len; ++i) {
        uint64_t a = (addr + i) % p_->size;
        page_materialise(a / kPage);
        map_[data_off_ + a] = s[i];
    }
}

void SpiNorChip::raw_erase() { erase_range(0, p_->size); }
uint8_t SpiNorChip::sr1() {
    settle();
    return h()->sr1;
}
uint8_t SpiNorChip::sr2() { return h()->sr2; }
uint8_t SpiNorChip::sr3() { return h()->sr3; }
uint8_t SpiNorChip::cr() { return h()->cr; }
uint8_t SpiNorChip::fr() { return h()->fr; }
void SpiNorChip::set_sr1(uint8_t v) { h()->sr1 = v; }
uint8_t SpiNorChip::vcr() { return h()->vcr; }
void SpiNorChip::set_vcr(uint8_t v) { h()->vcr = v; }
uint8_t SpiNorChip::bank() { return h()->bar; }
void SpiNorChip::inject(uint32_t faults, uint32_t arg) {
    Header &s = *h();
    s.faults = faults;
    s.fault_arg = arg;
    if (!(faults & SPI_NOR_FAULT_DIE)) s.dead = 0;
    if (!(faults & SPI_NOR_FAULT_STUCK_BUSY) && s.stuck) {
        s.stuck = 0;
        settle();
    }
}
uint32_t SpiNorChip::faults() { return h()->faults; }
void SpiNorChip::set_time_div(uint32_t div) { h()->time_div = div; }

std::vector<SpiNorLogEntry> spi_nor_log(const std::string &path) {
    std::lock_guard<std::mutex> g(g_log_mu);
    auto it = g_log.find(path);
    return it == g_log.end() ? std::vector<SpiNorLogEntry>{} : it->second;
}

std::vector<SpiNorLogEntry> spi_nor_take_log(const std::string &path) {
    std::vector<SpiNorLogEntry> taken;
    std::lock_guard<std::mutex> g(g_log_mu);
    // The entry stays: chip objects keep a pointer to it for this generation.
    if (auto it = g_log.find(path); it != g_log.end()) taken.swap(it->second);
    return taken;
}

void spi_nor_clear_log() {
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.clear();
    ++g_log_gen;
}

} // namespace swd_sim
