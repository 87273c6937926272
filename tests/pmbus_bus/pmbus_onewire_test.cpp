// One-wire IDPROM reads through the simulated DS2482-800 (0x18 on the first controller) and the
// one-wire EEPROMs on its channels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pmbus_fixture.h"

namespace {

constexpr uint32_t kBridge = 0x18;
// The bridge's contents: presence per channel, busy reads, ROM id, memory per channel from 32.
constexpr uint32_t kBusyAt = 8, kRomAt = 9, kMemAt = 32;

class OneWire : public Bus {
protected:
    void SetUp() override {
        Bus::SetUp();
        if (HasFatalFailure()) return;
        for (uint32_t ch = 0; ch < 8; ++ch) {
            std::vector<uint8_t> m(256);
            for (uint32_t i = 0; i < 256; ++i) m[i] = static_cast<uint8_t>(ch * 16 + i);
            put_mem(kBridge, kMemAt + ch * 256, m);
        }
        put_mem(kBridge, kRomAt, {0x2D, 1, 2, 3, 4, 5, 6, 0xAA});
        clear();
    }
    pmbio_dev_t bridge() { return dev(kBridge, 0, 1); }
    pmbio_dev_t fan(uint32_t ch) {
        pmbio_dev_t d = dev(0, 0, 1);
        d.sel_type = PMB_DS2482_800_TYPE;
        d.sel_addr = kBridge;
        d.sel_channel = ch;
        return d;
    }
    // One-wire commands the bridge took (0xB4 resets, 0xA5 writes with their byte), in order.
    std::vector<std::string> ow_log(uint32_t addr = kBridge) {
        std::vector<std::string> v;
        for (const auto &x : xfers()) {
            if (x.addr != addr || x.nwr == 0) continue;
            char b[16];
            if (x.wr[0] == 0xB4) v.push_back("reset");
            else if (x.wr[0] == 0xA5 && x.nwr > 1) std::snprintf(b, sizeof b, "w%02X", x.wr[1]), v.push_back(b);
        }
        return v;
    }
};

TEST_F(OneWire, GenericReadLeavesTheRomIdAndReadsFromZero) {
    pmbio_dev_t d = bridge();
    std::vector<uint8_t> out(40);
    ASSERT_EQ(pmbio_read_idprom_ow(&d, out.data(), out.size(), err_, sizeof err_), 0) << err_;
    EXPECT_STREQ(err_, "ROM ID 45 1 2 3 4 5 6 170");
    for (uint32_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i) << i;
    EXPECT_EQ(ow_log(), (std::vector<std::string>{"reset", "reset", "w33", "wF0", "w00", "w00"}));
    EXPECT_EQ(d.command, 0u);
}

TEST_F(OneWire, GenericReadWithoutPresenceOrWithABusyBridge) {
    pmbio_dev_t d = bridge();
    uint8_t out[8];
    put_mem(kBridge, 0, {0}); // nothing on channel 0
    EXPECT_EQ(pmbio_read_idprom_ow(&d, out, sizeof out, err_, sizeof err_), 22);
    EXPECT_STREQ(err_, "pmbus_ow_pulse_reset: Presence-Pulse Detect bit is not set(0x0)");

    // Busy for a few reads only: the wait rides it out.
    put_mem(kBridge, 0, {1});
    put_mem(kBridge, kBusyAt, {3});
    d = bridge();
    EXPECT_EQ(pmbio_read_idprom_ow(&d, out, sizeof out, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(out[7], 7);

    put_mem(kBridge, kBusyAt, {0xFF}); // 1-Wire busy for ever after a command
    d = bridge();
    EXPECT_EQ(pmbio_read_idprom_ow(&d, out, sizeof out, err_, sizeof err_), 22);
    EXPECT_STREQ(err_, "1-Wire-Busy bit is not cleared, status = 0x3.");
}

TEST_F(OneWire, FanReadShiftsPagesEveryThirtyTwoBytes) {
    pmbio_dev_t d = fan(3);
    std::vector<uint8_t> out(64);
    ASSERT_EQ(pmbio_vorra_fan_read_idprom_ow(&d, out.data(), out.size(), err_, sizeof err_), 0) << err_;
    for (uint32_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(3 * 16 + 32 + i)) << i;
    EXPECT_EQ(ow_log(), (std::vector<std::string>{"reset", "wCC", "wF0", "w20", "w00", "reset", "wCC", "wF0", "w40", "w00"}));
}

TEST_F(OneWire, FanReadFailures) {
    uint8_t out[224];
    // Channel read-back of a part that is no DS2482: 1 and no one-wire reset.
    pmbio_dev_t d = fan(2);
    d.sel_addr = 0x19;
    EXPECT_EQ(pmbio_vorra_fan_read_idprom_ow(&d, out, 8, err_, sizeof err_), 1);
    EXPECT_STREQ(err_, " pmbio_DS2482_OneWire_read_page_shift - channel selection failed");
    EXPECT_TRUE(ow_log(0x19).empty());

    put_mem(kBridge, 2, {0}); // nothing on channel 2
    d = fan(2);
    EXPECT_EQ(pmbio_vorra_fan_read_idprom_ow(&d, out, 8, err_, sizeof err_), 1);

    // Past 224 bytes the one-byte address would wrap to the image's start: refused.
    d = fan(1);
    clear();
    EXPECT_EQ(pmbio_vorra_fan_read_idprom_ow(&d, out, 225, err_, sizeof err_), 22);
    EXPECT_TRUE(xfers().empty());
}

} // namespace
