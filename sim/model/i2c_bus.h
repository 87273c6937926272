// I2C/PMBus devices behind the I/O FPGA's bus masters. A device type is one class: it says how much
// shared state it keeps, what that state is at power-on, how it answers a bus message and (for
// arbiters, multiplexers and selectors) which downstream channel it connects. Its state lives in
// the card view's bus state file, so every process mapping the card sees the same device; the
// object itself holds only its scenario parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>

namespace swd_sim {

// key=value words of a scenario line. A key no one asked for is an error of the line.
class Params {
public:
    std::map<std::string, std::string> kv;
    // Number (decimal or 0x hex) up to max; def when the key is absent. False with err set.
    bool num(const std::string &key, uint64_t def, uint64_t max, uint64_t &out, std::string &err);
    bool has(const std::string &key) const { return kv.count(key) != 0; }
    std::string str(const std::string &key) {
        used.insert(key);
        auto it = kv.find(key);
        return it == kv.end() ? std::string() : it->second;
    }
    // The first key that was given but never asked for, or "".
    std::string unused() const;
    std::set<std::string> used;
};

// What a device sees of the bus and its own state during one message.
struct I2cCtx {
    std::span<uint8_t> st;  // the device's shared state
    uint32_t sub = 0;       // which of its bus addresses was used (0 = the first)
    uint64_t now_us = 0;
    uint64_t busy_until_us = 0; // a device sets it to refuse messages for a while (write cycle)
};

class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    virtual size_t state_size() const = 0;
    virtual void power_on(std::span<uint8_t> st) const { (void)st; }
    // Consecutive bus addresses it answers on (EEPROMs of several 256-byte blocks).
    virtual uint32_t addresses() const { return 1; }
    // One message: the bytes written after the address byte, then (rd not empty) a repeated start
    // and a read of rd.size() bytes. False: the device does not acknowledge.
    virtual bool transfer(I2cCtx &c, std::span<const uint8_t> wr, std::span<uint8_t> rd) = 0;
    // Gates: whether downstream channel ch is connected to the upstream bus now.
    virtual bool connects(std::span<const uint8_t> st, uint32_t ch) const {
        (void)st;
        (void)ch;
        return false;
    }
    // A setting changed while the chassis runs (a supply's reading, say). False with err set when
    // the key is the device's but the value is not; false with err empty when the key is not its.
    virtual bool configure(std::span<uint8_t> st, const std::string &key, const std::string &value, std::string &err) {
        (void)st;
        (void)key;
        (void)value;
        (void)err;
        return false;
    }
    // Device contents as tests and tools see them (EEPROM bytes, register bytes); none by default.
    virtual std::span<uint8_t> contents(std::span<uint8_t> st) const {
        (void)st;
        return {};
    }
};

// Registration of a device type under its scenario name, from a static initialiser.
using I2cDeviceMaker = std::unique_ptr<I2cDevice> (*)(Params &p, std::string &err);
void register_i2c_device_type(const char *name, I2cDeviceMaker make);
I2cDeviceMaker find_i2c_device_type(const std::string &name);

// The card view's scenario places a bus master (or a supply's presence or OK bits) on the I/O FPGA
// instance.
bool buses_on_instance(const std::string &view, uint32_t inst);

} // namespace swd_sim
