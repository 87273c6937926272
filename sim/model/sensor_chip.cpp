// A monitoring chip as the sensor chip drivers reach it (platform/devobj): PAGE (0x00) selects one
// of 16 channels; READ_VOUT (0x8B), READ_IOUT (0x8C) and READ_TEMPERATURE_1 (0x8D) answer the
// channel's word (little-endian; a temperature is a signed 16-bit number of degrees, voltages in
// mV, currents in mA, raw ADC counts as the board's converter gives them); a word written to 0xD0
// is the channel's margin setting, kept and counted. Keys: chN.v, chN.i, chN.t (N 0..15) at
// power-on and at run time (`swd_sim fault ROOT SLOT i2c INST CTRL ADDR chN.t=VALUE`). Contents:
// page, then per channel its voltage, current, temperature and margin words and the margin count.
#include <cstdlib>
#include <map>

#include "i2c_bus.h"

namespace swd_sim {
namespace {

class SensorChip : public I2cDevice {
public:
    static constexpr size_t kChannels = 16, kWords = 5, kHdr = 4;
    enum Word { V = 0, I = 1, T = 2, MARGIN = 3, MARGINS = 4 };
    explicit SensorChip(std::map<std::pair<uint32_t, int>, uint16_t> init) : init_(std::move(init)) {}
    size_t state_size() const override { return kHdr + kChannels * kWords * 2; }
    void power_on(std::span<uint8_t> st) const override {
        for (const auto &[k, v] : init_) put(st, k.first, k.second, v);
    }
    std::span<uint8_t> contents(std::span<uint8_t> st) const override { return st; }
    bool transfer(I2cCtx &c, std::span<const uint8_t> wr, std::span<uint8_t> rd) override {
        auto st = c.st;
        uint8_t cmd = st[1];
        if (!wr.empty()) {
            cmd = wr[0];
            st[1] = cmd;
            if (cmd == 0x00 && wr.size() > 1) {
                if (wr[1] >= kChannels) return false;  // no such page: the chip refuses it
                st[0] = wr[1];
            } else if (cmd == 0xD0 && wr.size() > 2) {
                put(st, st[0], MARGIN, uint16_t(wr[1] | wr[2] << 8));
                put(st, st[0], MARGINS, uint16_t(get(st, st[0], MARGINS) + 1));
            }
        }
        const int w = cmd == 0x8B ? V : cmd == 0x8C ? I : cmd == 0x8D ? T : cmd == 0xD0 ? MARGIN : -1;
        const uint16_t v = w < 0 ? 0xFFFF : get(st, st[0], w);
        for (size_t i = 0; i < rd.size(); ++i) rd[i] = i < 2 ? uint8_t(v >> (8 * i)) : 0xFF;
        return true;
    }
    bool configure(std::span<uint8_t> st, const std::string &key, const std::string &value, std::string &err) override {
        uint32_t ch = 0;
        int w = 0;
        uint16_t v = 0;
        if (!parse(key, value, ch, w, v, err)) return false;
        put(st, ch, w, v);
        return true;
    }
    // "chN.v|i|t" and a value (a temperature may be negative); false with err otherwise.
    static bool parse(const std::string &key, const std::string &value, uint32_t &ch, int &w, uint16_t &v, std::string &err) {
        char *end = nullptr;
        if (key.size() < 5 || key.compare(0, 2, "ch") != 0) return err = "sensor key '" + key + "' is not chN.v, chN.i or chN.t", false;
        const unsigned long n = strtoul(key.c_str() + 2, &end, 10);
        if (end == key.c_str() + 2 || n >= kChannels || end[0] != '.' || !end[1] || end[2])
            return err = "sensor key '" + key + "' is not chN.v, chN.i or chN.t (N 0..15)", false;
        w = end[1] == 'v' ? V : end[1] == 'i' ? I : end[1] == 't' ? T : -1;
        if (w < 0) return err = "sensor key '" + key + "' is not chN.v, chN.i or chN.t", false;
        const long x = strtol(value.c_str(), &end, 0);
        const long lo = w == T ? -32768 : 0, hi = w == T ? 32767 : 65535;
        if (value.empty() || *end || x < lo || x > hi)
            return err = "sensor value '" + value + "' of " + key + " is not " + std::to_string(lo) + ".." + std::to_string(hi), false;
        ch = uint32_t(n);
        v = uint16_t(x);
        return true;
    }

private:
    static size_t at(uint32_t ch, int w) { return kHdr + (ch * kWords + size_t(w)) * 2; }
    static uint16_t get(std::span<const uint8_t> st, uint32_t ch, int w) { return uint16_t(st[at(ch, w)] | st[at(ch, w) + 1] << 8); }
    static void put(std::span<uint8_t> st, uint32_t ch, int w, uint16_t v) {
        st[at(ch, w)] = uint8_t(v);
        st[at(ch, w) + 1] = uint8_t(v >> 8);
    }
    std::map<std::pair<uint32_t, int>, uint16_t> init_;
};

std::unique_ptr<I2cDevice> make_sensor_chip(Params &p, std::string &err) {
    std::map<std::pair<uint32_t, int>, uint16_t> init;
    for (const auto &[k, v] : p.kv) {
        if (k.compare(0, 2, "ch") != 0) continue;
        uint32_t ch = 0;
        int w = 0;
        uint16_t x = 0;
        if (!SensorChip::parse(k, v, ch, w, x, err)) return nullptr;
        p.used.insert(k);
        init[{ch, w}] = x;
    }
    return std::make_unique<SensorChip>(std::move(init));
}

[[maybe_unused]] const bool kRegistered = [] {
    register_i2c_device_type("sensor", make_sensor_chip);
    return true;
}();

} // namespace
} // namespace swd_sim
