// Analog Devices ADM1166 and ADM1266 sequencers. The ADM1166 as its upgrade sees it: registers (8-bit form) and the 1 KiB
// configuration EEPROM at 0xF800..0xFBFF (two address bytes). A message [hi lo] sets the EEPROM
// address pointer, [hi lo byte] programs one byte, the send byte 0xFE erases the 32-byte page at the
// pointer. Programming and erasing take effect only while page erase/write is enabled (0x90 = 0x05)
// and the black box is off (0x9C = 1); otherwise they are counted as rejected, so a sequence in the
// wrong order shows. Programming clears bits only, as flash does: an unerased byte keeps its zeros.
// 0xD8 := 1 counts a download to RAM. Keys: data=HEX (bytes from 0xF800), fill (power-on byte of
// the rest), bb_stuck=1 (0x9C ignores writes), stuck=0xADDR (an EEPROM byte that ignores writes).
// Contents: the 8-byte header (pointer lo/hi, mode, register, rejected lo/hi, downloads lo/hi), the
// 256 registers, then the EEPROM.
#include <algorithm>
#include <cstdlib>

#include "i2c_bus.h"

namespace swd_sim {
namespace {

class Adm1166 : public I2cDevice {
public:
    static constexpr uint32_t kBase = 0xF800, kSize = 1024, kHdr = 8, kRegs = 256;
    Adm1166(std::string data, uint8_t fill, bool bb_stuck, int stuck) : data_(std::move(data)), fill_(fill), bb_stuck_(bb_stuck), stuck_(stuck) {}
    size_t state_size() const override { return kHdr + kRegs + kSize; }
    void power_on(std::span<uint8_t> st) const override {
        auto mem = st.subspan(kHdr + kRegs);
        std::fill(mem.begin(), mem.end(), fill_);
        std::copy_n(data_.begin(), std::min<size_t>(data_.size(), kSize), mem.begin());
    }
    std::span<uint8_t> contents(std::span<uint8_t> st) const override { return st; }
    bool transfer(I2cCtx &c, std::span<const uint8_t> wr, std::span<uint8_t> rd) override {
        auto st = c.st;
        auto regs = st.subspan(kHdr, kRegs);
        auto mem = st.subspan(kHdr + kRegs, kSize);
        const bool enabled = regs[0x90] == 0x05 && regs[0x9C] == 0x01;
        uint32_t ptr = static_cast<uint32_t>(st[0] | st[1] << 8);
        if (!wr.empty()) {
            const uint8_t b0 = wr[0];
            if (b0 >= 0xF8 && b0 <= 0xFB) {
                ptr = static_cast<uint32_t>(b0 << 8 | (wr.size() > 1 ? wr[1] : 0));
                st[2] = 1;
                if (wr.size() > 2) {
                    const uint32_t at = ptr - kBase;
                    if (!enabled) bump(st, 4);
                    else if (static_cast<int>(ptr) != stuck_) mem[at] &= wr[2];
                }
            } else if (b0 == 0xFE && wr.size() == 1 && rd.empty()) {
                if (!enabled || st[2] != 1) bump(st, 4);
                else std::fill_n(mem.begin() + ((ptr - kBase) & ~31u), 32, 0xFF);
            } else {
                st[2] = 0;
                st[3] = b0;
                if (wr.size() > 1) {
                    if (b0 == 0x9C && bb_stuck_) {
                    } else {
                        regs[b0] = wr[1];
                    }
                    if (b0 == 0xD8 && wr[1] == 1) bump(st, 6);
                }
            }
        }
        for (auto &b : rd) b = st[2] == 1 ? mem[(ptr - kBase) % kSize] : regs[st[3]];
        st[0] = static_cast<uint8_t>(ptr);
        st[1] = static_cast<uint8_t>(ptr >> 8);
        return true;
    }

private:
    static void bump(std::span<uint8_t> st, size_t at) {
        const uint16_t v = static_cast<uint16_t>((st[at] | st[at + 1] << 8) + 1);
        st[at] = static_cast<uint8_t>(v);
        st[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    std::string data_;
    uint8_t fill_;
    bool bb_stuck_;
    int stuck_;
};

// ADM1266 as the status read sees it: byte registers; the CRC status (0xED) and compatibility
// (0x80) bytes read 0 until 0xF9 := 0x01 has been written, so a read without that step shows.
// Keys: crc=, compat= (the bytes then). State: register pointer, armed flag, the 256 registers.
class Adm1266 : public I2cDevice {
public:
    Adm1266(uint8_t crc, uint8_t compat) : crc_(crc), compat_(compat) {}
    size_t state_size() const override { return 2 + 256; }
    std::span<uint8_t> contents(std::span<uint8_t> st) const override { return st; }
    bool transfer(I2cCtx &c, std::span<const uint8_t> wr, std::span<uint8_t> rd) override {
        auto st = c.st;
        auto regs = st.subspan(2);
        if (!wr.empty()) {
            st[0] = wr[0];
            if (wr.size() > 1) {
                regs[wr[0]] = wr[1];
                if (wr[0] == 0xF9 && wr[1] == 0x01) {
                    st[1] = 1;
                    regs[0xED] = crc_;
                    regs[0x80] = compat_;
                }
            }
        }
        for (auto &b : rd) b = regs[st[0]];
        return true;
    }

private:
    uint8_t crc_, compat_;
};

std::unique_ptr<I2cDevice> make_adm1266(Params &p, std::string &err) {
    uint64_t crc = 0, compat = 0;
    if (!p.num("crc", 0, 0xFF, crc, err) || !p.num("compat", 0, 0xFF, compat, err)) return nullptr;
    return std::make_unique<Adm1266>(static_cast<uint8_t>(crc), static_cast<uint8_t>(compat));
}

std::unique_ptr<I2cDevice> make_adm1166(Params &p, std::string &err) {
    uint64_t fill = 0, bb = 0, stuck = 0;
    if (!p.num("fill", 0xFF, 0xFF, fill, err) || !p.num("bb_stuck", 0, 1, bb, err) || !p.num("stuck", 0, 0xFBFF, stuck, err)) return nullptr;
    if (p.has("stuck") && stuck < Adm1166::kBase) return err = "stuck must be an EEPROM address", nullptr;
    const std::string h = p.str("data");
    std::string data;
    if (h.size() % 2 || h.size() / 2 > Adm1166::kSize) return err = "data must be hex bytes that fit the EEPROM", nullptr;
    for (size_t i = 0; i < h.size(); i += 2) {
        char *end = nullptr;
        const std::string two = h.substr(i, 2);
        const long v = std::strtol(two.c_str(), &end, 16);
        if (!end || *end) return err = "data must be hex bytes that fit the EEPROM", nullptr;
        data.push_back(static_cast<char>(v));
    }
    return std::make_unique<Adm1166>(std::move(data), static_cast<uint8_t>(fill), bb != 0, p.has("stuck") ? static_cast<int>(stuck) : -1);
}

[[maybe_unused]] const bool kRegistered = [] {
    register_i2c_device_type("adm1166", make_adm1166);
    register_i2c_device_type("adm1266", make_adm1266);
    return true;
}();

} // namespace
} // namespace swd_sim
