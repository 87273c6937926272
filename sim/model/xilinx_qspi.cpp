// The Xilinx FPGA's registers and its QSPI register-block controller driving the SPI-NOR chip.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <new>
#include <unistd.h>
#include <vector>

#include "device_conf.h"
#include "regmodel.h"
#include "swd_sim_model.h"
#include "xilinx_qspi_sim.h"

namespace swd_sim {

namespace {

// Emulates two SPI-NOR flash controllers in one register window and runs their transactions on a
// simulated chip. factory matches a mapping against the view's xqspi settings and builds a
// XilinxFpga for it. Register writes then reach run or mpa_start through the small hook functions;
// these assemble the bytes to send, call the chip and post data and completion back into
// registers. Settings pass through set_one both when checked singly and when loaded, so the two
// agree on what is valid.
constexpr uint32_t CTL = 0x20, ADDR = 0x24, OP = 0x28, RFIFO = 0x2C, WRRAM = 0x22C, RAM = 512;
constexpr uint32_t kRead = 1u << 31, kWrite = 1u << 30;
// The MPA FPGA's own controller, at fixed window offsets.
constexpr uint32_t M_CTL = 0x3E030, M_STATUS = 0x3E034, M_LEN = 0x3E038, M_FIFO = 0x3E03C, M_ADDR = 0x3E040;
constexpr uint32_t M_BUSY = 1u << 14, M_DONE = 1u << 15, M_START = 1u << 10, M_ADDR_BITS = 0x301, M_WRITE = 1u << 1;

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" is 8. A leading sign is refused
// because strtoull would wrap "-1" to a huge value. v is untouched on failure.
bool parse_u64(const std::string &s, uint64_t max, uint64_t &v) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long r = std::strtoull(s.c_str(), &end, 0);
    if (errno || *end || r > max) return false;
    v = r;
    return true;
}

// A known key with a bad value fails its condition and falls to the same error as an unknown key,
// leaving c unchanged. The limit on bar keeps later sums of bar and the control window from
// wrapping. Each fault value replaces the other kind: "drop:3" also turns hang off.
bool set_one(XqspiConf &c, const std::string &k, const std::string &v, std::string &err) {
    uint64_t x = 0;
    if (k == "uio" && !v.empty() && v.size() < 64) c.uio = v;
    else if (k == "bar" && parse_u64(v, UINT64_MAX - kXqspiCtlOff - 0x1000, x)) c.bar = x;
    else if (k == "block" && parse_u64(v, 0x100000, x) && !(x & 3)) c.block = static_cast<uint32_t>(x);
    else if (k == "fpga_id" && parse_u64(v, UINT32_MAX, x)) c.fpga_id = static_cast<uint32_t>(x);
    else if (k == "version" && parse_u64(v, UINT32_MAX, x)) c.version = static_cast<uint32_t>(x);
    else if (k == "version_off" && parse_u64(v, 0x100000, x) && !(x & 3)) c.version_off = static_cast<uint32_t>(x);
    else if (k == "pwm_off" && parse_u64(v, 0x100000, x) && !(x & 3)) c.pwm_off = static_cast<uint32_t>(x);
    else if (k == "chip" && spi_nor_profile(v)) c.chip = v;
    else if (k == "fault" && (v == "hang" || v == "none")) c.hang = v == "hang", c.drop_at = 0;
    else if (k == "fault" && v.rfind("drop:", 0) == 0 && parse_u64(v.substr(5), UINT32_MAX, x) && x >= 1)
        c.hang = false, c.drop_at = static_cast<uint32_t>(x);
    else if (k == "time_div" && parse_u64(v, 1000000, x) && x >= 1) c.time_div = static_cast<uint32_t>(x);
    else {
        err = "xqspi." + k + "=" + v + ": not a setting of the Xilinx FPGA flash";
        return false;
    }
    return true;
}

// Declared ahead because specs() stores their addresses, while their bodies need the complete
// class.
void w_ctl(RegModel &m, uint32_t off, uint32_t old, uint32_t val);
void w_mctl(RegModel &m, uint32_t off, uint32_t old, uint32_t val);
void w_mfifo(RegModel &m, uint32_t off, uint32_t old, uint32_t val);

// The register list is per window (the block's place differs by FPGA kind), so it lives in a base
// that is built before the framework's.
struct Specs {
    std::vector<RegSpec> v;
};

// Specs must stay the first base: bases are built in declaration order, and RegModel's constructor
// is given the vector held there.
class XilinxFpga : private Specs, public RegModel {
public:
    XilinxFpga(size_t size, const XqspiConf &c, uint32_t block, std::unique_ptr<SpiNorChip> chip, std::string mem,
               uint64_t mux_at)
        : Specs{specs(c, block, size)}, RegModel(size, 0, Specs::v), b_(block), hang_(c.hang), chip_(std::move(chip)),
          mem_(std::move(mem)), mux_at_(mux_at), id_(c.fpga_id), ver_(c.version), ver_off_(c.version_off),
          drop_at_(c.drop_at) {}

    // True when this transaction is the one the fault drops.
    bool dropped() { return drop_at_ && ++runs_ == drop_at_; }

    // Runs one transaction of the block controller within the register write itself. The bytes go
    // out as opcode, address, dummy bytes, then write data; received bytes land in the RFIFO
    // words.
    void run(uint32_t ctl) {
        if (!(ctl & (kRead | kWrite))) return;
        // Must be called once per transaction, since it advances the count. A dropped one never
        // reaches the chip and its request bits are not cleared here.
        if (dropped()) return;
        const uint8_t op = static_cast<uint8_t>(get(b_ + OP) >> 24);
        const uint32_t addr = get(b_ + ADDR), count = ctl & 0x3FF;
        // The dummy field counts clocks and is rounded up to whole bytes: 8 gives (8+7)/8 = 1, 9
        // gives 2, and 0 gives none.
        const unsigned ab = (ctl >> 13) & 7, dummy = ((ctl >> 16) & 0xF) ? (((ctl >> 16) & 0xF) + 7) / 8 : 0;
        std::vector<uint8_t> out{op};
        for (unsigned i = ab; i > 0; --i) out.push_back(static_cast<uint8_t>(addr >> (8 * (i - 1))));
        out.insert(out.end(), dummy, 0);
        std::vector<uint8_t> in;
        // Read wins if both request bits are set. The count is capped at RAM bytes either way.
        // Write data is taken low byte first: byte 5 is bits 8 to 15 of the second word.
        if (ctl & kRead) in.assign(count > RAM ? RAM : count, 0xFF);
        else
            for (uint32_t i = 0; i < count && i < RAM; ++i)
                out.push_back(static_cast<uint8_t>(get(b_ + WRRAM + (i & ~3u)) >> (8 * (i % 4))));
        // When the multiplexer points elsewhere the transaction still completes, and a read
        // returns the 0xFF fill.
        if (muxed()) chip_->transfer(out.data(), out.size(), in.data(), in.size());
        for (uint32_t i = 0; i < in.size(); i += 4) {
            uint32_t w = 0;
            for (uint32_t k = 0; k < 4 && i + k < in.size(); ++k) w |= uint32_t{in[i + k]} << (8 * k);
            set(b_ + RFIFO + i, w);
        }
        // Clearing the request bits signals completion, so it comes after the data is in place.
        // With hang the chip has already acted; only this signal is withheld.
        if (!hang_) set(b_ + CTL, ctl & ~(kRead | kWrite));
    }

    // MPA controller: a write that sets the start bit runs one transaction. Opcode from the
    // address register's top byte; with the address start bits, the address (top byte from the
    // control register) as 4 bytes for the 4-byte opcodes, else 3; one dummy byte for the fast
    // reads. A write transaction (bit 1) sends every byte pushed into the FIFO since the last
    // start and ignores the length; a read clocks length + 1 bytes into the FIFO.
    void mpa_start(uint32_t old, uint32_t ctl) {
        // Only a 0 to 1 change of the start bit counts, so the bit must be cleared before the next
        // transaction.
        if (!(ctl & M_START) || (old & M_START)) return;
        const uint32_t a = get(M_ADDR);
        const uint8_t op = static_cast<uint8_t>(a >> 24);
        std::vector<uint8_t> out{op};
        if (ctl & M_ADDR_BITS) {
            // With opcode 0x13, address register 0x13345678 and control top byte 0x12, the address
            // is 0x12345678. A 3-byte opcode sends only 34 56 78.
            const uint32_t addr = (ctl & 0xFF000000u) | (a & 0xFFFFFFu);
            const bool four = op == 0x0C || op == 0x12 || op == 0xDC || op == 0x13 || op == 0x21 || op == 0x34;
            for (unsigned i = four ? 4 : 3; i > 0; --i) out.push_back(static_cast<uint8_t>(addr >> (8 * (i - 1))));
        }
        if (op == 0x0B || op == 0x0C) out.push_back(0);
        std::vector<uint8_t> in;
        // A length of 0 reads one byte; the cap keeps the largest read at 65536 bytes.
        if (ctl & M_WRITE) out.insert(out.end(), tx_.begin(), tx_.end());
        else in.assign(std::min<uint32_t>(get(M_LEN), 0xFFFF) + 1, 0xFF);
        // Cleared before the drop check, so bytes of a dropped write cannot leak into the next
        // one.
        tx_.clear();
        rx_.clear();
        rx_at_ = 0;
        set(M_STATUS, (get(M_STATUS) | M_BUSY) & ~M_DONE);
        // Busy is already set and done cleared, so a dropped transaction looks stuck to a polling
        // driver.
        if (dropped()) return;
        if (muxed()) chip_->transfer(out.data(), out.size(), in.data(), in.size());
        rx_ = std::move(in);
        if (!hang_) set(M_STATUS, (get(M_STATUS) & ~M_BUSY) | M_DONE);
    }
    // High byte first, the reverse of the block controller's RAM: 0x11223344 queues 11 22 33 44.
    void mpa_push(uint32_t w) {
        for (int k = 3; k >= 0; --k) tx_.push_back(static_cast<uint8_t>(w >> (8 * k)));
    }

protected:
    // Each read of the FIFO register takes the next four received bytes, first byte highest.
    void on_read(uint32_t off) override {
        if (off != M_FIFO) return;
        uint32_t w = 0;
        // Reads past the end give zeros: after five bytes AA BB CC DD EE, the second read returns
        // 0xEE000000.
        for (int k = 0; k < 4; ++k, ++rx_at_) w = w << 8 | (rx_at_ < rx_.size() ? rx_[rx_at_] : 0u);
        set(M_FIFO, w);
    }
    // The FPGA's read-only identity, as the loaded image shows it from the first access on.
    void on_access() override {
        if (seeded_) return;
        seeded_ = true;
        set(4, id_);
        // Same condition as in specs(); without it the version would overwrite the identity or
        // control register.
        if (ver_off_ != b_ + CTL && ver_off_ != 4) set(ver_off_, ver_);
    }

private:
    static std::vector<RegSpec> specs(const XqspiConf &c, uint32_t block, size_t size) {
        std::vector<RegSpec> v{{4, c.fpga_id, REG_RO | REG_KEEP, nullptr}, {block + CTL, 0, REG_RW, w_ctl}};
        // M_ADDR is the highest of these registers, so its end is the size the window needs.
        if (block != 0 && size >= M_ADDR + 4) {
            v.push_back({M_CTL, 0, REG_RW, w_mctl});
            v.push_back({M_STATUS, 0, REG_W1C, nullptr});
            v.push_back({M_LEN, 0, REG_RW, nullptr});
            v.push_back({M_FIFO, 0, REG_RW, w_mfifo});
            v.push_back({M_ADDR, 0, REG_RW, nullptr});
        }
        if (c.version_off != block + CTL && c.version_off != 4) v.push_back({c.version_off, c.version, REG_RO | REG_KEEP, nullptr});
        return v;
    }
    // The corvid FPGA's flash is reachable only through its SPI multiplexer.
    bool muxed() const {
        // No backing file means the window has no multiplexer in front of the flash.
        if (mem_.empty()) return true;
        uint32_t v = 0;
        int fd = ::open(mem_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // Read afresh for each transaction, so a switch made in between takes effect. A failed
        // open or short read counts as not routed.
        const bool ok = ::pread(fd, &v, 4, static_cast<off_t>(mux_at_)) == 4;
        ::close(fd);
        return ok && v == kXqspiMuxFlash;
    }

    uint32_t b_;
    bool hang_;
    std::unique_ptr<SpiNorChip> chip_;
    std::string mem_;
    uint64_t mux_at_;
    uint32_t id_, ver_, ver_off_;
    bool seeded_ = false;
    std::vector<uint8_t> tx_, rx_;
    size_t rx_at_ = 0;
    // drop_at_ is 1-based and 0 disables it; runs_ counts both controllers together.
    uint32_t drop_at_ = 0, runs_ = 0;
};

// The downcasts hold because only XilinxFpga's own register list installs these hooks.
void w_ctl(RegModel &m, uint32_t, uint32_t, uint32_t val) { static_cast<XilinxFpga &>(m).run(val); }
void w_mctl(RegModel &m, uint32_t, uint32_t old, uint32_t val) { static_cast<XilinxFpga &>(m).mpa_start(old, val); }
void w_mfifo(RegModel &m, uint32_t, uint32_t, uint32_t val) { static_cast<XilinxFpga &>(m).mpa_push(val); }

// ENOENT means this model does not take the mapping; ops and ctx are set only on success.
int factory(const char *dev_path, uint64_t offset, size_t size, const swd_win_model_ops_t **ops, void **ctx) {
    const char *root = swd_sim_root();
    if (!root || !dev_path || !ops || !ctx) return ENOENT;
    XqspiConf c;
    std::string err;
    if (!xqspi_conf(root, c, err)) return ENOENT;
    uint32_t block = c.block;
    std::string mem;
    uint64_t mux_at = 0;
    if (std::strcmp(dev_path, "/dev/mem") == 0) {
        if (!c.bar || offset != c.bar + kXqspiCtlOff) return ENOENT;
        // This window starts at the controller itself, so c.block does not apply, and 0 also
        // leaves the MPA registers out.
        block = 0;
        mem = std::string(root) + "/dev/mem";
        mux_at = c.bar + kXqspiMuxOff + kXqspiMuxReg;
    } else {
        int n = -1;
        if (std::sscanf(dev_path, "/dev/uio%d", &n) != 1 || n < 0 || offset != 0) return ENOENT;
        swd_uio_info_t info{};
        // Matched by the device's name, as its number alone does not tell which device it is.
        if (swd_uio_get_info(n, &info) != 0 || c.uio != info.name) return ENOENT;
    }
    auto chip = xqspi_open_chip(root, err);
    if (!chip) {
        std::fprintf(stderr, "Xilinx FPGA model: %s\n", err.c_str());
        return ENOENT;
    }
    auto *m = new (std::nothrow) XilinxFpga(size, c, block, std::move(chip), mem, mux_at);
    if (!m) return ENOMEM;
    *ops = &RegModel::ops;
    *ctx = m;
    return 0;
}

// The initializer registers the factory during static initialization; the value itself is not
// read.
[[maybe_unused]] const bool g_registered = [] {
    swd_win_model_register_factory(factory);
    return true;
}();

} // namespace

bool xqspi_check_setting(const std::string &key, const std::string &value, std::string &err) {
    XqspiConf c;
    return set_one(c, key, value, err);
}

bool xqspi_setup_view(const std::string &view, std::string &err) {
    XqspiConf c;
    if (!xqspi_conf(view, c, err)) return false;
    std::map<std::string, std::string> kv;
    if (!device_conf(view, "xqspi", kv, err)) return false;
    // Without xqspi settings there is no flash to prepare, so no chip is opened.
    if (kv.empty()) return true;
    // The chip is closed again at once; opening it here reports a bad chip during setup rather
    // than at the first mapping.
    if (!xqspi_open_chip(view, err)) return false;
    if (!c.bar) return true;
    const uint64_t end = c.bar + kXqspiCtlOff + 0x1000;
    const std::string mem = view + "/dev/mem";
    std::error_code ec;
    const auto have = std::filesystem::file_size(mem, ec);
    // The file is only ever extended, never shrunk. A missing one is an error, not created.
    if (!ec && have >= end) return true;
    if (ec || ::truncate(mem.c_str(), static_cast<off_t>(end)) != 0) {
        err = mem + ": " + (ec ? ec.message() : std::string(std::strerror(errno)));
        return false;
    }
    return true;
}

// c is reset first, so keys not given keep their defaults. After a failure it may hold some of the
// settings.
bool xqspi_conf(const std::string &view, XqspiConf &c, std::string &err) {
    c = XqspiConf{};
    std::map<std::string, std::string> kv;
    if (!device_conf(view, "xqspi", kv, err)) return false;
    for (const auto &[k, v] : kv)
        if (!set_one(c, k, v, err)) return false;
    return true;
}

std::string xqspi_chip_path(const std::string &view) { return view + "/flash/xqspi.nor"; }

std::unique_ptr<SpiNorChip> xqspi_open_chip(const std::string &view, std::string &err) {
    XqspiConf c;
    if (!xqspi_conf(view, c, err)) return nullptr;
    std::error_code ec;
    // The error is ignored here, as a missing directory shows up when the chip file is opened.
    std::filesystem::create_directories(view + "/flash", ec);
    const SpiNorProfile *p = spi_nor_profile(c.chip);
    auto chip = p ? SpiNorChip::open(xqspi_chip_path(view), *p, err) : nullptr;
    if (chip) chip->set_time_div(c.time_div);
    return chip;
}

} // namespace swd_sim
