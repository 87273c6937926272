// Texas Instruments TPS40422 dual-channel PMBus controller: PAGE (0x00) selects channel 0, 1 or both
// (0xFF); every other command is a word register per channel (little-endian, a byte read gives the
// low byte); STORE_USER_ALL (0x15, send byte) copies both channels' registers into NVM and counts.
// Keys: 0xNN=value (both channels), c1_0xNN=value (channel 1 only), stuck=0xNN (a register that
// ignores writes). Contents: header (command, page, stores lo/hi), channel 0 and 1 registers
// (512 bytes each), then the NVM copy of both.
#include <algorithm>
#include <cstdlib>

#include "i2c_bus.h"

namespace swd_sim {
namespace {

class Tps40422 : public I2cDevice {
public:
    static constexpr size_t kHdr = 4, kPage = 512;
    Tps40422(std::map<uint32_t, uint16_t> init, int stuck) : init_(std::move(init)), stuck_(stuck) {}
    size_t state_size() const override { return kHdr + 4 * kPage; }
    void power_on(std::span<uint8_t> st) const override {
        for (const auto &[k, v] : init_) {
            const size_t at = kHdr + (k >> 8) * kPage + (k & 0xFF) * 2;
            st[at] = static_cast<uint8_t>(v);
            st[at + 1] = static_cast<uint8_t>(v >> 8);
        }
    }
    std::span<uint8_t> contents(std::span<uint8_t> st) const override { return st; }
    bool transfer(I2cCtx &c, std::span<const uint8_t> wr, std::span<uint8_t> rd) override {
        auto st = c.st;
        if (!wr.empty()) {
            st[0] = wr[0];
            if (wr[0] == 0x00) {
                if (wr.size() > 1) st[1] = wr[1];
            } else if (wr[0] == 0x15 && wr.size() == 1 && rd.empty()) {
                std::copy_n(st.begin() + kHdr, 2 * kPage, st.begin() + kHdr + 2 * kPage);
                const uint16_t n = static_cast<uint16_t>((st[2] | st[3] << 8) + 1);
                st[2] = static_cast<uint8_t>(n);
                st[3] = static_cast<uint8_t>(n >> 8);
            } else if (wr.size() > 1 && wr[0] != stuck_) {
                for (uint32_t ch = 0; ch < 2; ++ch) {
                    if (st[1] != 0xFF && st[1] != ch) continue;
                    const size_t at = kHdr + ch * kPage + wr[0] * 2;
                    for (size_t i = 1; i < wr.size() && i <= 2; ++i) st[at + i - 1] = wr[i];
                }
            }
        }
        const uint32_t ch = st[1] == 1 ? 1 : 0;
        for (size_t i = 0; i < rd.size(); ++i)
            rd[i] = st[0] == 0x00 ? st[1] : i < 2 ? st[kHdr + ch * kPage + st[0] * 2 + i] : 0xFF;
        return true;
    }

private:
    std::map<uint32_t, uint16_t> init_;
    int stuck_;
};

std::unique_ptr<I2cDevice> make_tps40422(Params &p, std::string &err) {
    std::map<uint32_t, uint16_t> init;
    for (const auto &[k, v] : p.kv) {
        const bool c1 = k.compare(0, 5, "c1_0x") == 0;
        if (!c1 && k.compare(0, 2, "0x") != 0) continue;
        char *end = nullptr;
        const unsigned long r = std::strtoul(k.c_str() + (c1 ? 5 : 2), &end, 16);
        if (!end || *end || r == 0 || r > 0xFF) return err = "bad register key '" + k + "'", nullptr;
        uint64_t x = 0;
        if (!p.num(k, 0, 0xFFFF, x, err)) return nullptr;
        init[(c1 ? 0x100u : 0u) | static_cast<uint32_t>(r)] = static_cast<uint16_t>(x);
        if (!c1 && !init.count(0x100u | r)) init[0x100u | static_cast<uint32_t>(r)] = static_cast<uint16_t>(x);
    }
    uint64_t stuck = 0;
    if (!p.num("stuck", 0, 0xFF, stuck, err)) return nullptr;
    return std::make_unique<Tps40422>(std::move(init), p.has("stuck") ? static_cast<int>(stuck) : -1);
}

[[maybe_unused]] const bool kRegistered = [] {
    register_i2c_device_type("tps40422", make_tps40422);
    return true;
}();

} // namespace
} // namespace swd_sim
