// The Avalon-MM SPI master core of each I/O FPGA instance and the configuration flash behind it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "altera_epcs_sim.h"
#include "device_conf.h"
#include "regmodel.h"
#include "swd_sim_model.h"

namespace swd_sim {

namespace {

constexpr uint32_t RXDATA = kEpcsCoreOffset + 0x00, TXDATA = kEpcsCoreOffset + 0x04, STATUS = kEpcsCoreOffset + 0x08,
                   CONTROL = kEpcsCoreOffset + 0x0C, SLAVESEL = kEpcsCoreOffset + 0x14;
constexpr uint32_t ST_ROE = 1u << 3, ST_TMT = 1u << 5, ST_TRDY = 1u << 6, ST_RRDY = 1u << 7, CTL_SSO = 1u << 10;

// Signs are refused because strtoull accepts them and wraps negative numbers. v is written only on
// success.
bool parse_u64(const std::string &s, uint64_t max, uint64_t &v) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long r = std::strtoull(s.c_str(), &end, 0);
    if (errno || *end || r > max) return false;
    v = r;
    return true;
}

// Applies one setting, or fills err and returns false. Key and value are tested together, so a
// known key with a bad value ends in the same error as an unknown key.
bool set_one(EpcsConf &c, const std::string &k, const std::string &v, std::string &err) {
    uint64_t x = 0;
    // The last digit picks the instance: "base1" becomes name "base" with i = 1. A digit of
    // kEpcsInstances or more does not count as an index, and the key then matches nothing.
    const bool indexed = k.size() >= 2 && k.back() >= '0' && k.back() < static_cast<char>('0' + kEpcsInstances);
    const uint32_t i = indexed ? static_cast<uint32_t>(k.back() - '0') : 0;
    const std::string name = indexed ? k.substr(0, k.size() - 1) : k;
    // The base must be a multiple of 0x800 and not 0, because 0 marks an instance that is not
    // there.
    if (indexed && name == "base" && parse_u64(v, 0xFFFFF000ull, x) && x && !(x & 0x7FF)) c.base[i] = x;
    else if (indexed && name == "chip" && spi_nor_profile(v)) c.chip[i] = v;
    else if (indexed && name == "arch" && parse_u64(v, 1, x)) c.arch[i] = static_cast<uint32_t>(x);
    else if (indexed && name == "wp" && parse_u64(v, 1, x)) c.wp[i] = x != 0;
    else if (indexed && name == "fault" && (v == "trdy" || v == "rrdy" || v == "tmt" || v == "none"))
        c.fault[i] = v == "trdy" ? uint32_t{EPCS_FAULT_TRDY} : v == "rrdy" ? EPCS_FAULT_RRDY : v == "tmt" ? EPCS_FAULT_TMT : 0u;
    else if (!indexed && k == "time_div" && parse_u64(v, 1000000, x) && x >= 1) c.time_div = static_cast<uint32_t>(x);
    else {
        err = "epcs." + k + "=" + v + ": not a setting of the FPGA configuration flashes";
        return false;
    }
    return true;
}

class EpcsCore;
void w_tx(RegModel &m, uint32_t off, uint32_t old, uint32_t val);
void w_select(RegModel &m, uint32_t off, uint32_t old, uint32_t val);

// Granted to the thread that holds the chip selected: rxdata still hooked, txdata straight to
// the model's write, status from the window memory.
constexpr uint8_t kFastModes[] = {0, SWD_WIN_FAST_CALL, SWD_WIN_FAST_READ};

// Control and slave select share one handler because the chip select depends on both, so software
// may write them in either order.
constexpr RegSpec kRegs[] = {
    {RXDATA, 0, REG_RO, nullptr},
    {TXDATA, 0, REG_RW, w_tx},
    {STATUS, 0, REG_RO, nullptr},
    {CONTROL, 0, REG_RW, w_select},
    {SLAVESEL, 0, REG_RW, w_select},
};

// One SPI master with the flash chip it owns. Register writes arrive through w_tx and w_select;
// the chip sees only select, exchange and deselect.
class EpcsCore : public RegModel {
public:
    EpcsCore(size_t size, uint32_t slot, uint32_t inst, uint32_t faults, std::unique_ptr<SpiNorChip> chip)
        : RegModel(size, 0, kRegs), slot_(slot), inst_(inst), faults_(faults), chip_(std::move(chip)) {}
    // A window closed in the middle of a command still ends that command at the chip.
    ~EpcsCore() override {
        if (selected_) chip_->deselect();
    }

    // Shifts one byte out and one in, at once: the reply is in rxdata and RRDY is set when the
    // write returns.
    void tx(uint32_t val) {
        if (faults_ & EPCS_FAULT_TRDY) return; // the holding register never empties: nothing shifts
        // Without SSO the chip is selected around this byte alone, so a command of several bytes
        // needs SSO held.
        const bool byte_select = !selected_ && slave0();
        if (byte_select) chip_->select();
        // With no chip selected nothing drives the line, and the byte reads as 0xFF.
        const uint8_t miso = selected_ || byte_select ? chip_->exchange(static_cast<uint8_t>(val)) : 0xFF;
        if (byte_select) chip_->deselect();
        uint32_t st = get(STATUS);
        // RRDY still set means the previous byte was not read; the new one overwrites it and ROE
        // records the loss.
        if (st & ST_RRDY) st |= ST_ROE;
        set(RXDATA, miso);
        // Under the RRDY fault the data arrives but the status stays as it was, so software
        // polling for RRDY keeps waiting.
        if (!(faults_ & EPCS_FAULT_RRDY)) set(STATUS, st | ST_RRDY);
    }
    // Compares the wanted select with the current one and calls the chip on a change only. Writing
    // the same value again therefore does not start a new command.
    void update_select() {
        const bool want = (get(CONTROL) & CTL_SSO) && slave0();
        if (want && !selected_) {
            chip_->select();
            // A command makes four accesses a byte: they keep the lock, and only the data read
            // (which clears RRDY) needs a hook.
            begin_hold();
        }
        if (!want && selected_) {
            chip_->deselect();
            // Pairs with begin_hold at the select, so the hold lasts as long as the chip stays
            // selected.
            end_hold();
        }
        selected_ = want;
        // Also when already selected: a grant lost to a change of the windows is granted again.
        if (want) {
            // While selected, status reads may come straight from window memory, so that word has
            // to be right before fast access is granted.
            settle_status();
            grant_fast(RXDATA, kFastModes, nullptr);
        }
    }

protected:
    // Reading rxdata uses up the received byte and so clears RRDY, while ROE stays.
    void on_read(uint32_t off) override {
        if (off == RXDATA) set(STATUS, get(STATUS) & (ST_TMT | ST_TRDY | ST_ROE));
        else if (off == STATUS) settle_status();
    }
    void on_write_logged(uint32_t off, uint32_t val) override { log_write(slot_, kEpcsLogInst + inst_, off, val); }

private:
    bool slave0() const { return get(SLAVESEL) & 1; }
    // The status as a read shows it. Kept in the window memory while selected, so that the
    // byte loop's status polls read it there without a hook.
    void settle_status() {
        // Only RRDY and ROE are carried over; TMT and TRDY are worked out anew from the faults.
        // With no fault and a byte waiting the result is 0xE0, and with the TMT fault 0xC0.
        uint32_t st = get(STATUS) & (ST_RRDY | ST_ROE);
        if (!(faults_ & EPCS_FAULT_TMT)) st |= ST_TMT;
        if (!(faults_ & EPCS_FAULT_TRDY)) st |= ST_TRDY;
        set(STATUS, st);
    }

    uint32_t slot_, inst_, faults_;
    std::unique_ptr<SpiNorChip> chip_;
    // True while SSO holds the chip selected; the select around a single byte does not set it.
    bool selected_ = false;
};

// The cast holds because kRegs, which names these handlers, is given only to EpcsCore.
void w_tx(RegModel &m, uint32_t, uint32_t, uint32_t val) { static_cast<EpcsCore &>(m).tx(val); }
void w_select(RegModel &m, uint32_t, uint32_t, uint32_t) { static_cast<EpcsCore &>(m).update_select(); }

// ENOENT says that this model does not serve the window: another device, too large a size, or an
// offset that is no configured base.
int factory(const char *dev_path, uint64_t offset, size_t size, const swd_win_model_ops_t **ops, void **ctx) {
    const char *root = swd_sim_root();
    if (!root || !dev_path || !ops || !ctx || std::strcmp(dev_path, "/dev/mem") != 0 || size > kEpcsWindowSize)
        return ENOENT;
    EpcsConf c;
    std::string err;
    if (!epcs_conf(root, c, err)) return ENOENT;
    uint32_t inst = 0;
    while (inst < kEpcsInstances && (!c.base[inst] || c.base[inst] != offset)) ++inst;
    if (inst == kEpcsInstances) return ENOENT;
    auto chip = epcs_open_chip(root, inst, err);
    // The return code cannot tell a chip that failed to open from a window that is not ours, so
    // the reason goes to stderr.
    if (!chip) {
        std::fprintf(stderr, "EPCS core model: %s\n", err.c_str());
        return ENOENT;
    }
    auto ch = chassis_for_root(root);
    // The slot is used for the write log; it is 0 when the root has no chassis.
    auto *m = new (std::nothrow) EpcsCore(size, ch ? ch->card.slot : 0, inst, c.fault[inst], std::move(chip));
    if (!m) return ENOMEM;
    *ops = &RegModel::ops;
    *ctx = m;
    return 0;
}

// The initializer runs at program start and registers the factory without a call from elsewhere.
[[maybe_unused]] const bool g_registered = [] {
    swd_win_model_register_factory(factory);
    return true;
}();

} // namespace

// Applies the setting to a scratch configuration that is then dropped, so the check follows the
// same rules as the real load.
bool epcs_check_setting(const std::string &key, const std::string &value, std::string &err) {
    EpcsConf c;
    return set_one(c, key, value, err);
}

// Starts from the defaults, so settings left out do not keep values from an earlier call. It stops
// at the first bad setting, leaving c partly filled.
bool epcs_conf(const std::string &view, EpcsConf &c, std::string &err) {
    c = EpcsConf{};
    std::map<std::string, std::string> kv;
    if (!device_conf(view, "epcs", kv, err)) return false;
    for (const auto &[k, v] : kv)
        if (!set_one(c, k, v, err)) return false;
    return true;
}

// An explicit chip setting wins over the default for the arch. An instance out of range gives an
// empty name.
std::string epcs_chip_name(const EpcsConf &c, uint32_t inst) {
    if (inst >= kEpcsInstances) return "";
    if (!c.chip[inst].empty()) return c.chip[inst];
    return c.arch[inst] == 1 ? "N25Q128" : "M25PX64";
}

std::string epcs_chip_path(const std::string &view, uint32_t inst) {
    return view + "/flash/epcs" + std::to_string(inst) + ".nor";
}

// Reads the configuration afresh on each call, so the time divisor and write protection in force
// are those set when the chip is opened.
std::unique_ptr<SpiNorChip> epcs_open_chip(const std::string &view, uint32_t inst, std::string &err) {
    EpcsConf c;
    if (!epcs_conf(view, c, err)) return nullptr;
    if (inst >= kEpcsInstances || !c.base[inst]) {
        err = "no FPGA configuration flash on instance " + std::to_string(inst);
        return nullptr;
    }
    const SpiNorProfile *p = spi_nor_profile(epcs_chip_name(c, inst));
    auto chip = p ? SpiNorChip::open(epcs_chip_path(view, inst), *p, err) : nullptr;
    if (chip) {
        chip->set_time_div(c.time_div);
        chip->set_wp(c.wp[inst]);
    }
    return chip;
}

// Opens each configured chip once, then makes the view's dev/mem file long enough for the highest
// window.
bool epcs_setup_view(const std::string &view, std::string &err) {
    EpcsConf c;
    if (!epcs_conf(view, c, err)) return false;
    uint64_t end = 0;
    for (uint32_t i = 0; i < kEpcsInstances; ++i) {
        if (!c.base[i]) continue;
        std::error_code ec;
        std::filesystem::create_directories(view + "/flash", ec);
        // The chip is closed again at once; opening it here brings a bad one to light during
        // setup.
        if (!epcs_open_chip(view, i, err)) return false;
        end = std::max(end, c.base[i] + kEpcsWindowSize);
    }
    if (!end) return true;
    const std::string mem = view + "/dev/mem";
    int fd = ::open(mem.c_str(), O_RDWR | O_CLOEXEC);
    struct stat sb {};
    // The file is only ever lengthened: one that already reaches the end of the last window keeps
    // its size and contents.
    if (fd < 0 || ::fstat(fd, &sb) != 0 ||
        (static_cast<uint64_t>(sb.st_size) < end && ::ftruncate(fd, static_cast<off_t>(end)) != 0)) {
        // The message is built before the close, which could change errno.
        err = mem + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace swd_sim
