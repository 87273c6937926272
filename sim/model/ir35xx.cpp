// Infineon IR35xx digital regulator: 16 pages of 256 byte registers selected through register 0xFF
// (page 0 holds the configuration and the identity), byte and word access (word little-endian from
// the register up), the OTP write pointer in the low nibble of 0xA7, and the OTP save: 0x71 := 0x24
// opens the programming clock, then 0xD0 := pointer | 0x40 copies page 0 into the OTP image,
// advances 0xA7, refreshes the checksum in 0xB7 and reads back the pointer (high nibble 0 = done).
// Keys: 0xNN=value / 0xPNN=value (power-on bytes, P the page), otp=0..15, stuck=0xPNN:value (a
// register that ignores writes and reads value), otp_fail=1 (the save reports failure in 0xD0).
#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "i2c_bus.h"

namespace swd_sim {
namespace {

class Ir35xx : public I2cDevice {
public:
    static constexpr size_t kRegs = 16 * 256, kHdr = 4;
    Ir35xx(std::map<uint16_t, uint8_t> init, uint8_t otp, int stuck_reg, uint8_t stuck_val, bool otp_fail)
        : init_(std::move(init)), otp_(otp), stuck_reg_(stuck_reg), stuck_val_(stuck_val), otp_fail_(otp_fail) {}
    size_t state_size() const override { return kHdr + kRegs + 256; }
    void power_on(std::span<uint8_t> st) const override {
        for (const auto &[r, v] : init_) st[kHdr + r] = v;
        st[kHdr + 0xA7] = static_cast<uint8_t>((st[kHdr + 0xA7] & 0xF0) | otp_);
        if (stuck_reg_ >= 0) st[kHdr + stuck_reg_] = stuck_val_;
    }
    // Registers of all pages, then the OTP image.
    std::span<uint8_t> contents(std::span<uint8_t> st) const override { return st.subspan(kHdr); }
    bool transfer(I2cCtx &c, std::span<const uint8_t> wr, std::span<uint8_t> rd) override {
        auto &st = c.st;
        const uint32_t page = st[1] & 0xF;
        uint32_t r = st[0];
        if (!wr.empty()) {
            r = wr[0];
            for (size_t i = 1; i < wr.size(); ++i, r = (r + 1) & 0xFF) store(st, page, r, wr[i]);
            if (wr.size() > 1) r = wr[0];
        }
        for (auto &b : rd) {
            b = r == 0xFF ? static_cast<uint8_t>(st[1] & 0xF) : st[kHdr + (st[1] & 0xF) * 256 + r];
            r = (r + 1) & 0xFF;
        }
        st[0] = static_cast<uint8_t>(wr.empty() ? r : wr[0]);
        return true;
    }

private:
    void store(std::span<uint8_t> st, uint32_t page, uint32_t r, uint8_t v) const {
        if (r == 0xFF) {
            st[1] = v & 0xF;
            return;
        }
        const uint32_t at = page * 256 + r;
        if (static_cast<int>(at) == stuck_reg_) return;
        auto regs = st.subspan(kHdr, kRegs);
        if (page == 0 && r == 0xD0 && regs[0x71] == 0x24 && (v & 0x40)) {
            const uint8_t ptr = v & 0xF;
            auto otp = st.subspan(kHdr + kRegs, 256);
            std::copy_n(regs.begin(), 256, otp.begin());
            regs[0xA7] = static_cast<uint8_t>((regs[0xA7] & 0xF0) | ptr);
            regs[0xB7] = static_cast<uint8_t>(std::accumulate(regs.begin(), regs.begin() + 0x70, 0u));
            regs[0xD0] = otp_fail_ ? static_cast<uint8_t>(0x10 | ptr) : ptr;
            regs[0x71] = 0;
            return;
        }
        regs[at] = v;
    }

    std::map<uint16_t, uint8_t> init_;
    uint8_t otp_;
    int stuck_reg_;
    uint8_t stuck_val_;
    bool otp_fail_;
};

bool reg_key(const std::string &k, uint16_t &r) {
    if (k.size() < 4 || k.size() > 5 || k.compare(0, 2, "0x") != 0) return false;
    char *end = nullptr;
    const unsigned long v = std::strtoul(k.c_str() + 2, &end, 16);
    if (!end || *end || v >= Ir35xx::kRegs || (v & 0xFF) == 0xFF) return false;
    r = static_cast<uint16_t>(v);
    return true;
}

std::unique_ptr<I2cDevice> make_ir35xx(Params &p, std::string &err) {
    std::map<uint16_t, uint8_t> init;
    for (const auto &[k, v] : p.kv) {
        uint16_t r = 0;
        if (k.compare(0, 2, "0x") != 0) continue;
        if (!reg_key(k, r)) return err = "bad register key '" + k + "'", nullptr;
        uint64_t x = 0;
        if (!p.num(k, 0, 0xFF, x, err)) return nullptr;
        init[r] = static_cast<uint8_t>(x);
    }
    uint64_t otp = 0, fail = 0;
    if (!p.num("otp", 15, 15, otp, err) || !p.num("otp_fail", 0, 1, fail, err)) return nullptr;
    int stuck = -1;
    uint8_t stuck_val = 0;
    if (p.has("stuck")) {
        const std::string s = p.str("stuck");
        const auto colon = s.find(':');
        uint16_t r = 0;
        char *end = nullptr;
        const unsigned long v = colon == std::string::npos ? 0x100 : std::strtoul(s.c_str() + colon + 1, &end, 0);
        if (colon == std::string::npos || !reg_key(s.substr(0, colon), r) || !end || *end || v > 0xFF)
            return err = "stuck must be 0xREG:value", nullptr;
        stuck = r;
        stuck_val = static_cast<uint8_t>(v);
    }
    return std::make_unique<Ir35xx>(std::move(init), static_cast<uint8_t>(otp), stuck, stuck_val, fail != 0);
}

[[maybe_unused]] const bool kRegistered = [] {
    register_i2c_device_type("ir35xx", make_ir35xx);
    return true;
}();

} // namespace
} // namespace swd_sim
