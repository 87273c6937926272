// A fixed-chassis power supply on a PMBus controller ("psu" device): monitoring registers from a
// command table, the vendor's firmware-version block, and one of three firmware engines:
//   boot   - boot loader: unlock code (0xD1), boot control and status (0xD2), 16-byte image blocks
//            (0xD4), STATUS_CML (0x7E);
//   mcu    - micro-controller: WRITE_PROTECT (0x10), prepare (0xF0), 16-byte chunks (0xF2), flash
//            write (0xF3), CRC-16 requests and reads (0xF4) with "still computing", boot flag (0xF1);
//            single writes and the flash write carry a PEC that the supply checks;
//   script - the compare register (0xF6) and block writes (0xF7); other writes are stored.
// Each engine keeps the image it was sent, so tests compare it with the flat image they expect.
// Keys: vendor=bel2ru|bel1ru|flex|liteon|delta|sony|liteon1ru version=A.B.C.D fw=boot|mcu|script
// unlock=TEXT pec=0|1 pec_addr=ADDR full_crc=all|a|b f6=N serial=TEXT 0xNN=N|s:TEXT, and the
// faults of swd_sim_psu_ctl_t by their names.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "i2c_bus.h"
#include "swd_sim_psu.h"

namespace swd_sim {
namespace {

// Simulates a PMBus power supply whose whole run-time state lives in a byte span handed to each
// call, so the device object holds little beyond its configuration. make_psu turns the parameters
// into a Cfg, power_on writes the starting state from it, and transfer then serves the bus. A
// write goes first to the chosen firmware engine and falls back to the command table when the
// engine does not claim it. Reads take the engine's live answer for a few commands and the table
// row for the rest. The engines share the control block and the image, which contents exposes.
constexpr size_t kCmdBytes = 32, kTableAt = 4, kCtlAt = kTableAt + 256 * kCmdBytes;
// The state is laid out as the latched command at byte 0, 256 table rows of 32 bytes from byte 4,
// the control block, the image, the chunk buffer and 16 bytes of pending answers. The offsets are
// chained, so a changed size moves everything behind it.
constexpr size_t kImageAt = kCtlAt + SWD_SIM_PSU_IMAGE_AT;
constexpr size_t kChunkAt = kImageAt + SWD_SIM_PSU_IMAGE_MAX, kChunkMax = 2048;
// Beyond the fields named here, byte 9 marks that prepare was seen and byte 10 makes the next read
// of a flash-write CRC answer busy.
constexpr size_t kPendAt = kChunkAt + kChunkMax; // pending CRC answer: kind, lo, hi; chunk length u32; cml byte
constexpr size_t kStateSize = kPendAt + 16;

// CRC-8 with polynomial 0x07, high bit first, as SMBus uses for its PEC. The running value comes
// in as a parameter so pec_ok can chain the header and the data without joining them. From 0, the
// single byte 0x01 shifts up to 0x80 and then folds to 0x07.
uint8_t crc8(uint8_t crc, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}
// Reflected CRC-16 with polynomial 0xA001, low bit first, starting from 0. The single byte 0x01
// gives 0xC0C1, and an empty range gives 0.
uint16_t crc16(const uint8_t *p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

enum class Engine { none, boot, mcu, script };

// Apart from ack_, nothing here changes after construction. Anything that must survive from one
// transfer to the next belongs in the state span.
class PmbusPsu : public I2cDevice {
public:
    struct Cfg {
        std::string vendor;
        uint32_t ver[4] = {};
        Engine engine = Engine::none;
        std::string unlock;
        bool pec = false;
        uint8_t pec_addr = 0x58;
        // Range of the full-image CRC: 'w' is everything written so far, 'a' the first 0x3800
        // bytes, 'b' the bytes from 0x3800 up to 0x7000.
        char full_crc = 'w';
        // Starting table rows by command code, each at most kCmdBytes long, already in wire order.
        std::map<uint8_t, std::string> table;
        swd_sim_psu_ctl_t faults{};
    };
    explicit PmbusPsu(Cfg c) : c_(std::move(c)) {}
    size_t state_size() const override { return kStateSize; }
    // Contents: the control block, the image from SWD_SIM_PSU_IMAGE_AT.
    std::span<uint8_t> contents(std::span<uint8_t> st) const override { return st.subspan(kCtlAt, SWD_SIM_PSU_IMAGE_AT + SWD_SIM_PSU_IMAGE_MAX); }

    // The version block goes in first, so a table entry for the same command overrides the bytes
    // it covers. Assigning the whole control block sets the faults and also zeroes the progress
    // counters, since Cfg value-initialises them. The image is filled with 0xFF, like erased
    // flash, so gaps between writes stay visible.
    void power_on(std::span<uint8_t> st) const override {
        auto tab = st.subspan(kTableAt, 256 * kCmdBytes);
        put_version(tab);
        for (const auto &[cmd, bytes] : c_.table) std::copy_n(bytes.begin(), std::min(bytes.size(), kCmdBytes), tab.begin() + cmd * kCmdBytes);
        ctl(st) = c_.faults;
        auto img = image(st);
        std::fill(img.begin(), img.end(), 0xFF);
    }

    // Serves one bus transaction. False means the supply did not acknowledge, which here happens
    // only when an engine rejects a write.
    bool transfer(I2cCtx &c, std::span<const uint8_t> wr, std::span<uint8_t> rd) override {
        auto &st = c.st;
        auto tab = st.subspan(kTableAt, 256 * kCmdBytes);
        // The command code is latched in the state, so a read without a write part answers for the
        // last command sent.
        uint8_t cmd = st[0];
        if (!wr.empty()) cmd = st[0] = wr[0];
        auto data = wr.empty() ? wr : wr.subspan(1);
        if (rd.empty()) {
            if (wr.empty()) return true;
            bool handled = false;
            if (c_.engine == Engine::boot) handled = boot_write(st, cmd, data);
            else if (c_.engine == Engine::mcu) handled = mcu_write(st, cmd, data);
            else if (c_.engine == Engine::script) handled = script_write(st, cmd, data);
            if (handled) return ack_;
            // Writes no engine claims are stored for reading back. Bytes past the 32-byte row are
            // dropped, and a short write leaves the rest of the row as it was.
            for (size_t i = 0; i < data.size() && i < kCmdBytes; ++i) tab[cmd * kCmdBytes + i] = data[i];
            return true;
        }
        // Zeroing first lets the engine branches below fill in only the bytes they mean, so a
        // longer read is padded with zeros.
        std::fill(rd.begin(), rd.end(), 0);
        if (c_.engine == Engine::boot && (cmd == 0xD2 || cmd == 0x7E)) {
            auto &k = ctl(st);
            if (cmd == 0xD2) {
                // Success needs an image pass in progress, at least one block in it, and more
                // passes than last_fail. With last_fail=1 the first pass reads 0x40 and the second
                // 0x41; with 0 the first already succeeds.
                const bool good = k.mode == 2 && k.blocks > 0 && k.passes > k.last_fail;
                rd[0] = static_cast<uint8_t>((k.mode ? 0x40 : 0) | (good ? 0x01 : 0));
            } else {
                rd[0] = st[kPendAt + 8];
            }
            return true;
        }
        if (c_.engine == Engine::mcu && cmd == 0xF4) {
            auto &k = ctl(st);
            const uint8_t kind = st[kPendAt];
            // The two busy forms count differently: a flash-write CRC is busy for one read per
            // armed request, while computing_all is used up read by read, so 3 gives three busy
            // reads in a row.
            if ((kind == 1 && st[kPendAt + 10]) || (kind == 2 && k.computing_all)) {
                if (kind == 1) st[kPendAt + 10] = 0;
                else --k.computing_all;
                rd[0] = 1;
                return true;
            }
            // Byte 0 stays 0 to say the CRC is ready, followed by the low and high bytes. A read
            // shorter than three bytes gets zeros only.
            if (rd.size() > 2) rd[1] = st[kPendAt + 1], rd[2] = st[kPendAt + 2];
            return true;
        }
        if (c_.engine == Engine::script && cmd == 0xF6) {
            const uint32_t v = ctl(st).f6;
            rd[0] = static_cast<uint8_t>(v);
            if (rd.size() > 1) rd[1] = static_cast<uint8_t>(v >> 8);
            return true;
        }
        // A read longer than the row gets 0xFF for the bytes past 32.
        for (size_t i = 0; i < rd.size(); ++i) rd[i] = i < kCmdBytes ? tab[cmd * kCmdBytes + i] : 0xFF;
        return true;
    }

    // A reading or status register changed while the chassis runs: 0xNN=NUMBER (up to four bytes,
    // lowest first) or 0xNN=s:TEXT (a block with its count byte).
    bool configure(std::span<uint8_t> st, const std::string &key, const std::string &value, std::string &err) override {
        std::string bytes;
        if (!command_bytes(key, value, bytes, err)) return false;
        // The key can be parsed again without checks because command_bytes has accepted it.
        auto tab = st.subspan(kTableAt + static_cast<uint8_t>(std::strtoul(key.c_str() + 2, nullptr, 16)) * kCmdBytes, kCmdBytes);
        // Clearing the row keeps the tail of a longer earlier block from showing behind a shorter
        // new value.
        std::fill(tab.begin(), tab.end(), 0);
        std::copy(bytes.begin(), bytes.end(), tab.begin());
        return true;
    }

    // The bytes a command key and value stand for; false with err set when the value is bad, err
    // empty when the key is not a command.
    static bool command_bytes(const std::string &k, const std::string &val, std::string &bytes, std::string &err) {
        char *end = nullptr;
        if (k.size() != 4 || k.compare(0, 2, "0x") != 0 || (std::strtoul(k.c_str() + 2, &end, 16), !end || *end)) return false;
        if (val.compare(0, 2, "s:") == 0) {
            const std::string t = val.substr(2);
            // The count byte takes one of the 32 bytes, so the text may have at most 31. "s:AB"
            // becomes 02 41 42.
            if (t.size() + 1 > kCmdBytes) return err = "block of command " + k + " too long", false;
            bytes = std::string(1, static_cast<char>(t.size())) + t;
            return true;
        }
        // strtoull reports overflow only through errno, so it must be cleared first or an old
        // error would reject a good value. Base 0 accepts decimal, 0x and leading-zero octal.
        errno = 0;
        const unsigned long long v = std::strtoull(val.c_str(), &end, 0);
        if (val.empty() || !end || *end || errno || v > 0xFFFFFFFFull) return err = "bad number '" + val + "' for " + k, false;
        bytes.clear();
        // Numbers always fill four bytes, lowest first: 0x1234 becomes 34 12 00 00.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
        return true;
    }

private:
    // Returns a reference into the span, so changes through it are changes to the device state.
    static swd_sim_psu_ctl_t &ctl(std::span<uint8_t> st) { return *reinterpret_cast<swd_sim_psu_ctl_t *>(st.data() + kCtlAt); }
    static std::span<uint8_t> image(std::span<uint8_t> st) { return st.subspan(kImageAt, SWD_SIM_PSU_IMAGE_MAX); }
    static uint32_t &chunk_len(std::span<uint8_t> st) { return *reinterpret_cast<uint32_t *>(st.data() + kPendAt + 4); }

    // The vendor's version block under 0xF5 (Bel 2RU) or 0xD5, from version=A.B.C.D.
    void put_version(std::span<uint8_t> tab) const {
        const auto &v = c_.ver;
        // Keeps only the last decimal digit, as ASCII: 12 becomes '2'.
        auto dg = [](uint32_t x) { return static_cast<uint8_t>('0' + x % 10); };
        uint8_t b[20] = {};
        uint8_t cmd = 0xD5;
        const std::string &n = c_.vendor;
        if (n == "bel2ru") {
            cmd = 0xF5;
            b[0] = 6, b[1] = static_cast<uint8_t>(v[0]), b[4] = static_cast<uint8_t>(v[1]), b[2] = static_cast<uint8_t>(v[2]),
            b[5] = static_cast<uint8_t>(v[3]);
        } else if (n == "bel1ru") {
            b[0] = 7, b[3] = dg(v[0]), b[6] = dg(v[1]), b[4] = dg(v[2]), b[7] = dg(v[3]);
        } else if (n == "flex") {
            b[0] = 7, b[1] = dg(v[0]), b[6] = dg(v[1]), b[4] = dg(v[2]), b[7] = dg(v[3]);
        } else if (n == "liteon") {
            b[0] = 19, b[5] = dg(v[1]), b[6] = dg(v[2]), b[7] = dg(v[3]);
        } else if (n == "delta") {
            // The first two parts take two digits each, so 12 becomes '1' '2'; the last two parts
            // are not reported.
            b[0] = 8, b[1] = dg(v[0] / 10), b[2] = dg(v[0]), b[5] = dg(v[1] / 10), b[6] = dg(v[1]);
        } else if (n == "sony" || n == "liteon1ru") {
            b[0] = 8, b[3] = dg(v[0]), b[4] = dg(v[1]), b[6] = dg(v[2]), b[7] = dg(v[3]);
        } else {
            return;
        }
        std::copy_n(b, sizeof b, tab.begin() + cmd * kCmdBytes);
    }

    // Whether the n data bytes before the last one carry a good PEC; counts a bad one.
    bool pec_ok(std::span<uint8_t> st, uint8_t cmd, std::span<const uint8_t> data, size_t n) {
        if (!c_.pec) return data.size() >= n;
        if (data.size() < n + 1) return ++ctl(st).pec_errors, false;
        // The PEC also covers the address byte with its write bit clear and the command code, so
        // address 0x58 enters as 0xB0.
        uint8_t head[2] = {static_cast<uint8_t>(c_.pec_addr << 1), cmd};
        if (crc8(crc8(0, head, 2), data.data(), n) == data[n]) return true;
        ++ctl(st).pec_errors;
        return false;
    }

    // Returns whether the command belongs to this engine; acknowledgement is reported separately
    // through ack_. Mode goes from 0 to 1 (boot loader entered) to 2 (receiving an image).
    bool boot_write(std::span<uint8_t> st, uint8_t cmd, std::span<const uint8_t> d) {
        auto &k = ctl(st);
        ack_ = true;
        if (cmd == 0xD1) {
            // A wrong code is still acknowledged, but it locks a supply that was unlocked before.
            k.unlocked = !k.refuse_unlock && d.size() >= 4 && c_.unlock.size() == 4 && std::memcmp(d.data(), c_.unlock.data(), 4) == 0;
            return true;
        }
        if (cmd == 0xD2) {
            if (d.empty()) return true; // send byte: the Liteon form's confirmation
            // A step out of order is acknowledged and ignored, so the host learns of it only from
            // the status read. Starting a pass sets blocks to 0, so the next image overwrites from
            // offset 0; leaving also drops the unlock.
            if (d[0] == 0x02 && k.unlocked) k.mode = 1;
            else if (d[0] == 0x01 && k.mode) k.mode = 2, ++k.passes, k.blocks = 0;
            else if (d[0] == 0x03 && k.mode) k.mode = 0, k.unlocked = 0;
            return true;
        }
        if (cmd == 0xD4) {
            // Blocks carry no address: the position follows from the count, so the third block
            // lands at 32.
            const size_t at = size_t{k.blocks} * 16;
            if (k.mode != 2 || at + 16 > SWD_SIM_PSU_IMAGE_MAX) return ack_ = false, true;
            auto img = image(st);
            std::copy_n(d.begin(), std::min<size_t>(16, d.size()), img.begin() + static_cast<long>(at));
            ++k.blocks;
            // Keeps the furthest end reached by any pass, so a shorter second pass does not shrink
            // the length.
            k.image_len = std::max<uint32_t>(k.image_len, static_cast<uint32_t>(at + 16));
            // cml_fail counts from 1 within a pass: with 3, the error shows after the third block
            // and goes away with the fourth.
            st[kPendAt + 8] = k.cml_fail && k.blocks == k.cml_fail ? 0x40 : 0; // until the next block
            return true;
        }
        return false;
    }

    // Same contract as boot_write. A failed PEC check returns true with ack_ false, which keeps
    // the rejected write out of the command table.
    bool mcu_write(std::span<uint8_t> st, uint8_t cmd, std::span<const uint8_t> d) {
        auto &k = ctl(st);
        ack_ = true;
        switch (cmd) {
        case 0x10:
            if (!(ack_ = pec_ok(st, cmd, d, 1))) return true;
            k.write_protect = d[0];
            return true;
        case 0xF0:
            if (!(ack_ = pec_ok(st, cmd, d, 2))) return true;
            // Preparing discards chunks collected but not yet flashed.
            chunk_len(st) = 0;
            st[kPendAt + 9] = 1; // prepared
            return true;
        case 0xF2: {
            uint32_t &n = chunk_len(st);
            // Chunks are refused before the first prepare and once 2048 bytes, or 128 chunks, are
            // waiting. No PEC is checked here.
            if (!st[kPendAt + 9] || n + 16 > kChunkMax || d.size() < 16) return ack_ = false, true;
            std::copy_n(d.begin(), 16, st.begin() + static_cast<long>(kChunkAt + n));
            n += 16;
            return true;
        }
        case 0xF3: {
            if (!(ack_ = pec_ok(st, cmd, d, 4))) return true;
            const uint32_t off = d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24;
            uint32_t &n = chunk_len(st);
            // Subtracting n from the limit, instead of adding it to off, keeps a huge offset from
            // wrapping past the check. A refused flash write leaves the chunks in place, so the
            // host can repeat it.
            if (!n || off > SWD_SIM_PSU_IMAGE_MAX - n) return ack_ = false, true;
            auto img = image(st);
            std::copy_n(st.begin() + kChunkAt, n, img.begin() + off);
            uint16_t crc = crc16(st.data() + kChunkAt, n);
            // The block number comes from the offset divided by this write's length, so it assumes
            // equal-sized writes: 1024 bytes at offset 2048 is block 3. Only the reported CRC is
            // spoiled; the image keeps the right data.
            if (k.bad_crc_block && off / n + 1 == k.bad_crc_block) crc ^= 0xFFFF;
            st[kPendAt] = 1, st[kPendAt + 1] = static_cast<uint8_t>(crc), st[kPendAt + 2] = static_cast<uint8_t>(crc >> 8);
            k.image_len = std::max(k.image_len, off + n);
            ++k.blocks;
            // Collecting starts over for the next flash write; the prepared mark stays set, so no
            // new prepare is needed.
            n = 0;
            return true;
        }
        case 0xF4: {
            if (d.empty()) return true; // send byte before a read
            if (!(ack_ = pec_ok(st, cmd, d, 2))) return true;
            // The second byte selects the answer: 0 for the last flash write, anything else for
            // the image.
            if (d[1] == 0) {
                // The last flash write's CRC; the first read after the request may find it busy.
                if (k.computing) --k.computing, st[kPendAt + 10] = 1;
                return true;
            }
            auto img = image(st);
            uint32_t from = 0, len = k.image_len;
            if (c_.full_crc == 'a') len = std::min<uint32_t>(len, 0x3800);
            else if (c_.full_crc == 'b') from = 0x3800, len = len > 0x3800 ? std::min<uint32_t>(len, 0x7000) - 0x3800 : 0;
            uint16_t crc = crc16(img.data() + from, len);
            if (k.bad_image_crc) crc ^= 0x5A5A;
            // The answer is fixed at request time and stays until another CRC replaces it.
            st[kPendAt] = 2, st[kPendAt + 1] = static_cast<uint8_t>(crc), st[kPendAt + 2] = static_cast<uint8_t>(crc >> 8);
            return true;
        }
        case 0xF1:
            if (!(ack_ = pec_ok(st, cmd, d, 1))) return true;
            k.boot_flag = d[0];
            return true;
        default: return false;
        }
    }

    bool script_write(std::span<uint8_t> st, uint8_t cmd, std::span<const uint8_t> d) {
        if (cmd != 0xF7) return false;
        auto &k = ctl(st);
        // The first byte counts the data behind it, and all of it must have arrived and fit in the
        // image. Bytes beyond the count are ignored.
        ack_ = !d.empty() && d[0] < d.size() && k.image_len + d[0] <= SWD_SIM_PSU_IMAGE_MAX;
        if (!ack_) return true;
        auto img = image(st);
        // Blocks are appended at the current end, so their order on the bus is their order in the
        // image.
        std::copy_n(d.begin() + 1, d[0], img.begin() + k.image_len);
        k.image_len += d[0];
        ++k.blocks;
        return true;
    }

    Cfg c_;
    // Acknowledgement of the last write an engine claimed. Each engine sets it before returning
    // true, and transfer reads it right after.
    bool ack_ = true;
};

// Builds a supply from its parameters, or returns null with err set at the first bad one.
std::unique_ptr<I2cDevice> make_psu(Params &p, std::string &err) {
    PmbusPsu::Cfg c;
    c.vendor = p.str("vendor");
    static const char *kVendors[] = {"", "bel2ru", "bel1ru", "flex", "liteon", "delta", "sony", "liteon1ru"};
    if (std::find_if(std::begin(kVendors), std::end(kVendors), [&](const char *v) { return c.vendor == v; }) == std::end(kVendors))
        return err = "unknown psu vendor '" + c.vendor + "'", nullptr;
    if (p.has("version")) {
        std::istringstream vs(p.str("version"));
        std::string part;
        for (int i = 0; i < 4; ++i) {
            // At most three digits per part keeps stoul from throwing.
            if (!std::getline(vs, part, '.') || part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
                return err = "psu version must be A.B.C.D", nullptr;
            c.ver[i] = static_cast<uint32_t>(std::stoul(part));
        }
    }
    const std::string fw = p.str("fw");
    c.engine = fw == "boot" ? Engine::boot : fw == "mcu" ? Engine::mcu : fw == "script" ? Engine::script : Engine::none;
    if (!fw.empty() && c.engine == Engine::none) return err = "psu fw must be boot, mcu or script", nullptr;
    // The default depends on the vendor. The length check that follows matters because boot_write
    // compares exactly four bytes.
    c.unlock = p.has("unlock") ? p.str("unlock") : c.vendor == "flex" ? "kRop" : "UzHa";
    if (c.unlock.size() != 4) return err = "psu unlock code must be 4 characters", nullptr;
    uint64_t v = 0;
    // PEC defaults to on for the mcu engine only, so the engine has to be chosen before this.
    if (!p.num("pec", c.engine == Engine::mcu, 1, v, err)) return nullptr;
    c.pec = v != 0;
    if (!p.num("pec_addr", 0x58, 0x7F, v, err)) return nullptr;
    c.pec_addr = static_cast<uint8_t>(v);
    const std::string full = p.has("full_crc") ? p.str("full_crc") : "all";
    if (full != "all" && full != "a" && full != "b") return err = "psu full_crc must be all, a or b", nullptr;
    c.full_crc = full == "all" ? 'w' : full[0];
    // Pairs each fault key with the control-block field it sets, so a new fault needs just one
    // more row.
    struct F {
        const char *key;
        uint32_t swd_sim_psu_ctl_t::*field;
    } faults[] = {{"refuse_unlock", &swd_sim_psu_ctl_t::refuse_unlock}, {"bad_crc_block", &swd_sim_psu_ctl_t::bad_crc_block},
                  {"bad_image_crc", &swd_sim_psu_ctl_t::bad_image_crc}, {"computing", &swd_sim_psu_ctl_t::computing},
                  {"computing_all", &swd_sim_psu_ctl_t::computing_all}, {"last_fail", &swd_sim_psu_ctl_t::last_fail},
                  {"cml_fail", &swd_sim_psu_ctl_t::cml_fail}, {"f6", &swd_sim_psu_ctl_t::f6}};
    for (const auto &f : faults) {
        if (!p.num(f.key, 0, 0xFFFFFFFF, v, err)) return nullptr;
        c.faults.*f.field = static_cast<uint32_t>(v);
    }
    if (p.has("serial")) {
        std::string s = p.str("serial");
        if (s.size() + 1 > kCmdBytes) return err = "psu serial too long", nullptr;
        // Stored before the 0xNN keys are read, so an explicit 0x9E entry replaces it.
        c.table[0x9E] = std::string(1, static_cast<char>(s.size())) + s;
    }
    for (const auto &[k, val] : p.kv) {
        // Other keys are left alone here; only four-character keys starting with 0x name a
        // command.
        if (k.size() != 4 || k.compare(0, 2, "0x") != 0) continue;
        char *end = nullptr;
        const auto cmd = static_cast<uint8_t>(std::strtoul(k.c_str() + 2, &end, 16));
        if (!end || *end) return err = "bad command key '" + k + "'", nullptr;
        if (val.compare(0, 2, "s:") == 0) {
            std::string s = val.substr(2);
            if (s.size() + 1 > kCmdBytes) return err = "block of command " + k + " too long", nullptr;
            c.table[cmd] = std::string(1, static_cast<char>(s.size())) + s;
            // Text values bypass p.num, so the key is marked as used here.
            p.used.insert(k);
            continue;
        }
        if (!p.num(k, 0, 0xFFFFFFFF, v, err)) return nullptr;
        std::string bytes;
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
        c.table[cmd] = bytes;
    }
    return std::make_unique<PmbusPsu>(std::move(c));
}

// The initialiser runs during static initialisation, which makes the "psu" type known without any
// explicit call.
[[maybe_unused]] const bool kRegistered = [] {
    register_i2c_device_type("psu", make_psu);
    return true;
}();

} // namespace
} // namespace swd_sim
