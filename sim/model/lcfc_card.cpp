// Line-card and fabric-card registers of the I/O FPGA block: the host's event register, power
// domain 2's board status, the CPU error latch, the ejector with its power-down timer and (fabric
// cards) its interrupt bit. Registers are plain storage of the window; the ejector switch and what
// the card did are kept in the view's "lcfc.state". The trust-anchor bus select (0x380) belongs
// to the trust-anchor chip's model.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "block_device.h"
#include "device_conf.h"
#include "regmodel.h"
#include "swd_sim_lcfc.h"
#include "swd_sim_model.h"

namespace swd_sim {
namespace {

// Byte offsets into the register block; code that indexes 32-bit words divides them by 4. The
// lowest and the highest of them are also the bounds given at registration, so a register added
// outside 0x18..0x340 needs those bounds moved too.
enum : uint32_t {
    R_LOCAL_HOST_EVENT = 0x18, R_EJTR_TIMER = 0x6C, R_GLOBAL_INT_STATUS = 0x100, R_BOARD_STATUS = 0x304,
    R_CPU_ERROR = 0x340,
};
// The first two are cleared together when the domain goes down, leaving the other board status
// bits alone; kIntEjector is only ever ORed in here.
constexpr uint32_t kPd2Enabled = 0x80000, kCode = 0xFF, kIntEjector = 0x100;
constexpr uint32_t kMagic = 0x4C434643; // "LCFC"

// The view's shared words; changed with atomics only.
struct State {
    // Zero in a new file, then kMagic from the first process that maps it.
    uint32_t magic;
    // Goes from 0 to 1 once, so the settings are not written again over values that changed later.
    uint32_t applied;       // scenario settings written into the registers
    uint32_t ejector_open;
    uint32_t ejector_seq;   // bumped at every open: a timer belongs to one opening
    // While this is set, poll() starts no new timer.
    uint32_t powered_off;
    // Copy of the last timer write for the status call; the countdown itself takes its value from
    // the register.
    uint32_t timer_value;
    // Counts of requests rather than flags: each accepted ejector request adds one.
    uint32_t intr_en, shut_en;
    uint32_t spare[8];
};

// Maps the state file shared by the card's processes, or returns null. The caller owns the mapping
// and must munmap sizeof(State). Without create a missing file is a failure, so a mere query
// leaves no file behind.
State *map_state(const std::string &view, bool create) {
    const std::string path = view + "/" SWD_SIM_LCFC_STATE_FILE;
    int fd = ::open(path.c_str(), (create ? O_RDWR | O_CREAT : O_RDWR) | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    struct stat sb {};
    // A short file is grown, and the added bytes read as zero, which is the valid starting state
    // of every field. A file that is already long enough keeps its contents.
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || (sb.st_size < off_t(sizeof(State)) && ftruncate(fd, sizeof(State)) != 0)) {
        ::close(fd);
        return nullptr;
    }
    void *p = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    auto *s = static_cast<State *>(p);
    uint32_t zero = 0;
    // In a new file one process wins the exchange from 0 and the others then find kMagic. Any
    // other value means the file holds something else, and it is refused without being changed.
    __atomic_compare_exchange_n(&s->magic, &zero, kMagic, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&s->magic, __ATOMIC_SEQ_CST) != kMagic) {
        munmap(p, sizeof(State));
        return nullptr;
    }
    return s;
}

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" gives 8. The whole text
// must be used up, and out keeps its old value on failure.
bool parse_u32(const std::string &s, uint32_t &out) {
    if (s.empty() || s[0] == '-') return false;
    char *end = nullptr;
    // strtoull reports overflow through errno and does not clear it on success, so an old error
    // would otherwise look like a bad number.
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (errno || *end || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

// The ejector and its timer as the card sees them: checked at every access to the card's
// registers, on this process's clock. The card is switched off when the timer, started by an
// opening (or written while open), runs out before the ejector closes.
class LcFcDevice : public BlockDevice {
public:
    // Takes over the st mapping, which the destructor unmaps. The Chassis is held by reference and
    // must outlive the device.
    LcFcDevice(Chassis &ch, State *st, uint32_t tick_ms) : ch_(ch), st_(st), tick_ms_(tick_ms) {}
    ~LcFcDevice() override { munmap(st_, sizeof(State)); }

    // Polling before the read lets an expired timer change the board status first, so the reader
    // already sees the card switched off.
    void before_read(RegModel &m, uint32_t) override { poll(m); }
    void after_write(RegModel &m, uint32_t off, uint32_t, uint32_t val) override {
        if (off == R_EJTR_TIMER) {
            __atomic_store_n(&st_->timer_value, val, __ATOMIC_SEQ_CST);
            // The poll below then counts the full new time from this write if the ejector is open.
            // Writing 0 stops the countdown, because poll() does not start a timer of 0.
            running_ = false; // a new value starts again
        }
        poll(m);
    }

private:
    void apply_settings(RegModel &m) {
        uint32_t zero = 0;
        // One process wins this exchange and writes the settings. The flag is taken before the
        // file is read, so the attempt is made once whatever its outcome.
        if (!__atomic_compare_exchange_n(&st_->applied, &zero, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
        std::map<std::string, std::string> kv;
        std::string err;
        if (!device_conf(ch_.root, "lcfc", kv, err)) return;
        uint32_t v = 0;
        // A setting that is missing or does not parse leaves its register as it stands.
        if (kv.count("host_event") && parse_u32(kv["host_event"], v)) m.set(R_LOCAL_HOST_EVENT, v);
        if (kv.count("board_status") && parse_u32(kv["board_status"], v)) m.set(R_BOARD_STATUS, v);
        if (kv.count("cpu_error") && parse_u32(kv["cpu_error"], v)) m.set(R_CPU_ERROR, v);
        if (kv.count("ejector") && kv["ejector"] == "open") {
            __atomic_store_n(&st_->ejector_open, 1, __ATOMIC_SEQ_CST);
            __atomic_fetch_add(&st_->ejector_seq, 1, __ATOMIC_SEQ_CST);
            if (ch_.card.kind == SWD_SIM_KIND_FC) m.set(R_GLOBAL_INT_STATUS, m.get(R_GLOBAL_INT_STATUS) | kIntEjector);
        }
    }

    // The open flag and the opening number are shared, but the deadline belongs to this object.
    // Settings come first so that an ejector opened by the scenario counts from the first access.
    void poll(RegModel &m) {
        apply_settings(m);
        const bool open = __atomic_load_n(&st_->ejector_open, __ATOMIC_SEQ_CST);
        const uint32_t seq = __atomic_load_n(&st_->ejector_seq, __ATOMIC_SEQ_CST);
        // A changed number means the ejector was closed and opened again between two accesses. The
        // flag alone would look unchanged, and the old deadline would be applied to the new
        // opening.
        if (!open || seq != seq_) {
            running_ = false;
            seq_ = seq;
        }
        if (!open) return;
        const uint32_t timer = m.get(R_EJTR_TIMER);
        const uint64_t now = swd_now_us();
        if (!running_ && timer != 0 && !__atomic_load_n(&st_->powered_off, __ATOMIC_SEQ_CST)) {
            running_ = true;
            // The cast keeps the product in 64 bits. A timer of 5 with a tick of 1000 ms gives 5 *
            // 1000 * 1000 = 5000000 microseconds from now.
            deadline_us_ = now + uint64_t(timer) * tick_ms_ * 1000;
        }
        if (!running_ || now < deadline_us_) return;
        running_ = false;
        __atomic_store_n(&st_->powered_off, 1, __ATOMIC_SEQ_CST);
        // Drops the enable bit and the code byte and keeps the rest: 0x180012 becomes 0x100000.
        m.set(R_BOARD_STATUS, m.get(R_BOARD_STATUS) & ~(kPd2Enabled | kCode));
        // Sent last, when the shared state and the board status already show the card as off.
        swd_sim_deliver(ch_.st, ch_.card.slot, ch_.card.slot, 0, SWD_SIM_OP_POWER_OFF, 0);
    }

    Chassis &ch_;
    State *st_;
    uint32_t tick_ms_;
    bool running_ = false;
    // Last opening number seen. A device created after an opening finds a different number and
    // starts counting at its own first access.
    uint32_t seq_ = 0;
    // Meaningful only while running_ is true.
    uint64_t deadline_us_ = 0;
};

// Read once, when the device is made. A missing, malformed or out-of-range tick falls back to 1000
// ms without an error.
uint32_t tick_of(const std::string &view) {
    std::map<std::string, std::string> kv;
    std::string err;
    uint32_t v = 0;
    if (device_conf(view, "lcfc", kv, err) && kv.count("ejector_tick_ms") && parse_u32(kv["ejector_tick_ms"], v) && v >= 1 &&
        v <= 60000)
        return v;
    return 1000;
}

std::unique_ptr<BlockDevice> make(Chassis &ch, uint32_t inst) {
    // Only instance 0 of a line or fabric card has these registers; null tells the caller there is
    // no such device.
    if (inst != 0 || (ch.card.kind != SWD_SIM_KIND_LC && ch.card.kind != SWD_SIM_KIND_FC)) return nullptr;
    State *st = map_state(ch.root, true);
    if (!st) return nullptr;
    return std::make_unique<LcFcDevice>(ch, st, tick_of(ch.root));
}

[[maybe_unused]] const bool g_registered = [] {
    register_block_device({"lcfc", R_LOCAL_HOST_EVENT, R_CPU_ERROR, make});
    return true;
}();

// The register block of a view's card in its memory file, for the tool's changes.
struct Block {
    // Points at the first register, which may lie inside the mapping; munmap needs the
    // page-aligned start in map instead.
    volatile uint32_t *w = nullptr;
    void *map = nullptr;
    size_t len = 0;
    ~Block() {
        if (map) munmap(map, len);
    }
};

// Returns 0 or an errno value. On success b owns the mapping and releases it when it goes out of
// scope.
int map_block(const std::string &view, const swd_sim_card_t &card, Block &b) {
    int fd = ::open((view + "/dev/mem").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    const uint64_t off = card.bar + SWD_SIM_REG_BLOCK_OFF;
    const long page = sysconf(_SC_PAGESIZE);
    // mmap takes only page-aligned file offsets. With 4096-byte pages, an offset of 0x12340 maps
    // from 0x12000, and the registers start 0x340 bytes into the mapping, which is made that much
    // longer.
    const uint64_t base = off & ~uint64_t(page - 1);
    b.len = size_t(off - base) + SWD_SIM_REG_BLOCK_SIZE;
    void *p = mmap(nullptr, b.len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(base));
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (p == MAP_FAILED) return err;
    b.map = p;
    b.w = reinterpret_cast<volatile uint32_t *>(static_cast<char *>(p) + (off - base));
    return 0;
}

void say(char *why, size_t n, const std::string &s) {
    if (why && n) snprintf(why, n, "%s", s.c_str());
}

} // namespace
} // namespace swd_sim

extern "C" {

int swd_sim_lcfc_check_setting(const char *key, const char *value, char *why, size_t why_size) {
    using namespace swd_sim;
    // Null arguments become empty strings and so fail like any other bad setting. The accepted
    // ranges match those used when the settings are applied.
    const std::string k = key ? key : "", v = value ? value : "";
    uint32_t n = 0;
    if (k == "host_event" || k == "board_status" || k == "cpu_error") {
        if (parse_u32(v, n)) return 0;
        say(why, why_size, std::string("lcfc.") + k + " takes a 32-bit number, not '" + v + "'");
        return EINVAL;
    }
    if (k == "ejector") {
        if (v == "open" || v == "closed") return 0;
        say(why, why_size, std::string("lcfc.ejector is open or closed, not '") + v + "'");
        return EINVAL;
    }
    if (k == "ejector_tick_ms") {
        if (parse_u32(v, n) && n >= 1 && n <= 60000) return 0;
        say(why, why_size, std::string("lcfc.ejector_tick_ms is 1..60000, not '") + v + "'");
        return EINVAL;
    }
    say(why, why_size, std::string("unknown setting 'lcfc.") + k + "'");
    return EINVAL;
}

int swd_sim_lcfc_fault(const char *view_c, const char *key_c, const char *value_c, char *why, size_t why_size) {
    using namespace swd_sim;
    // Key and value are checked in full before the registers are mapped, so a refused request
    // changes nothing on the card.
    if (!view_c || !key_c || !value_c) return EINVAL;
    const std::string view = view_c, key = key_c, value = value_c;
    swd_sim_card_t card{};
    if (swd_sim_card_load((view + "/" SWD_SIM_CARD_FILE).c_str(), &card, nullptr) != 0) {
        say(why, why_size, view + " is no card view");
        return ENOENT;
    }
    if (card.kind != SWD_SIM_KIND_LC && card.kind != SWD_SIM_KIND_FC) {
        say(why, why_size, std::string("slot ") + std::to_string(card.slot) + " is not a line or fabric card");
        return ENODEV;
    }
    uint32_t n = 0;
    const bool number = parse_u32(value, n);
    if (key == "ejector") {
        if (value != "open" && value != "close") {
            say(why, why_size, std::string("ejector takes open or close, not '") + value + "'");
            return EINVAL;
        }
    } else if (key == "host_event" || key == "board_status" || key == "pd2_error" || key == "cpu_error") {
        // pd2_error is held to one byte because it replaces the code byte of the board status;
        // more bits would spill into the other fields.
        if (!number || (key == "pd2_error" && n > 0xFF)) {
            say(why, why_size, key + " takes a number" + (key == "pd2_error" ? " 0..255" : "") + ", not '" + value + "'");
            return EINVAL;
        }
    } else {
        say(why, why_size, std::string("unknown key '") + key + "' (host_event, board_status, pd2_error, cpu_error, ejector)");
        return EINVAL;
    }
    Block b;
    if (int rc = map_block(view, card, b)) {
        say(why, why_size, view + "/dev/mem: " + strerror(rc));
        return rc;
    }
    // Turns a byte offset into a word address: 0x304 / 4 is word 0xC1. The volatile is dropped
    // because each access goes through an atomic operation.
    auto reg = [&](uint32_t off) { return reinterpret_cast<uint32_t *>(const_cast<uint32_t *>(b.w + off / 4)); };
    if (key == "host_event") __atomic_store_n(reg(R_LOCAL_HOST_EVENT), n, __ATOMIC_SEQ_CST);
    else if (key == "board_status") __atomic_store_n(reg(R_BOARD_STATUS), n, __ATOMIC_SEQ_CST);
    else if (key == "cpu_error") __atomic_fetch_or(reg(R_CPU_ERROR), n, __ATOMIC_SEQ_CST);
    else if (key == "pd2_error") {
        uint32_t old = __atomic_load_n(reg(R_BOARD_STATUS), __ATOMIC_SEQ_CST);
        // A failed exchange reloads old, so bits changed by another process in the meantime are
        // kept. With n = 0x12, a status of 0x180000 becomes 0x100012.
        while (!__atomic_compare_exchange_n(reg(R_BOARD_STATUS), &old, (old & ~(kPd2Enabled | kCode)) | n, false,
                                            __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        }
    } else {
        State *st = map_state(view, true);
        if (!st) {
            int rc = errno ? errno : EIO;
            say(why, why_size, view + "/" SWD_SIM_LCFC_STATE_FILE ": " + strerror(rc));
            return rc;
        }
        const bool open = value == "open";
        // Opening an ejector that is already open is no new opening: the number stays, a running
        // timer goes on and no interrupt is raised. The number is bumped before the flag is set
        // because poll() loads them the other way round, so a poll that sees this opening also
        // sees its number.
        if (open && !__atomic_load_n(&st->ejector_open, __ATOMIC_SEQ_CST)) {
            __atomic_fetch_add(&st->ejector_seq, 1, __ATOMIC_SEQ_CST);
            if (card.kind == SWD_SIM_KIND_FC) __atomic_fetch_or(reg(R_GLOBAL_INT_STATUS), kIntEjector, __ATOMIC_SEQ_CST);
        }
        __atomic_store_n(&st->ejector_open, open ? 1u : 0u, __ATOMIC_SEQ_CST);
        munmap(st, sizeof(State));
    }
    return 0;
}

int swd_sim_lcfc_status(const char *view, swd_sim_lcfc_status_t *out) {
    using namespace swd_sim;
    if (!view || !out) return EINVAL;
    // Does not create the file, so a view whose state was never set up gives ENOENT. The words are
    // loaded one by one and need not belong to the same instant.
    State *st = map_state(view, false);
    if (!st) return ENOENT;
    out->ejector_open = __atomic_load_n(&st->ejector_open, __ATOMIC_SEQ_CST);
    out->powered_off = __atomic_load_n(&st->powered_off, __ATOMIC_SEQ_CST);
    out->timer_value = __atomic_load_n(&st->timer_value, __ATOMIC_SEQ_CST);
    out->ejector_intr_en = __atomic_load_n(&st->intr_en, __ATOMIC_SEQ_CST);
    out->ejector_shut_en = __atomic_load_n(&st->shut_en, __ATOMIC_SEQ_CST);
    munmap(st, sizeof(State));
    return 0;
}

int swd_sim_lcfc_cardctl_ejector(const char *view, uint32_t what) {
    using namespace swd_sim;
    // 1 counts an interrupt enable and 3 a shutdown enable; other codes are refused.
    if (!view || (what != 1 && what != 3)) return EINVAL;
    State *st = map_state(view, true);
    if (!st) return EIO;
    __atomic_fetch_add(what == 1 ? &st->intr_en : &st->shut_en, 1, __ATOMIC_SEQ_CST);
    munmap(st, sizeof(State));
    return 0;
}

} // extern "C"
