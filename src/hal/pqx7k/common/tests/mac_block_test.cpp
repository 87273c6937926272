// Chassis MAC block and slot ranges: every address assigned once, all inside the chassis's block.
#include "fakes.h"
#include "swd_util.h"

namespace {

// Puts the first byte highest, so addresses can be compared and subtracted as plain numbers:
// 00:11:22:33:40:00 becomes 0x001122334000.
uint64_t mac64(const uint8_t m[6]) {
    uint64_t v = 0;
    for (int i = 0; i < 6; i++) v = (v << 8) | m[i];
    return v;
}
// The inverse of mac64, filled from the last byte backwards. Bits above the lowest 48 are dropped.
void buf(uint64_t v, uint8_t m[6]) {
    for (int i = 5; i >= 0; i--, v >>= 8) m[i] = uint8_t(v);
}

// The slots take per_slot addresses each, starting at want_lo; the chassis keeps everything from
// chassis_first to want_hi.
struct MacCase {
    uint32_t type;
    uint64_t base;
    int count;
    uint64_t want_lo, want_hi; // the addresses that may be handed out
    uint32_t slots, per_slot;
    uint64_t chassis_first;
};

class MacBlock : public HalTest, public ::testing::WithParamInterface<MacCase> {};

TEST_P(MacBlock, RangesPerChassisType) {
    const MacCase c = GetParam();
    // Static storage keeps its content from one parameter to the next, so it must be cleared or an
    // earlier row's slots would still look valid.
    static swd_chassis_info_t ch;
    memset(&ch, 0, sizeof ch);
    ch.chassis_type = c.type;
    uint8_t base[6];
    buf(c.base, base);
    char why[128] = "";
    ASSERT_EQ(0, pqx7k_hal_process_bp_mac_addr_blk(base, c.count, "SER123", &ch, why, sizeof why)) << why;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    // Slots are numbered from 1.
    for (uint32_t i = 1; i <= c.slots; i++) {
        const auto &r = ch.slot_mac[i];
        ASSERT_EQ(1, r.valid);
        EXPECT_EQ(c.per_slot, r.count);
        EXPECT_EQ(c.want_lo + (i - 1) * c.per_slot, mac64(r.first)) << "slot " << i;
        EXPECT_EQ(mac64(r.first) + r.count - 1, mac64(r.last));
        ranges.push_back({mac64(r.first), mac64(r.last)});
    }
    // The entry after the last slot has to stay unused, so a smaller chassis gets no extra ranges.
    EXPECT_EQ(0, ch.slot_mac[c.slots + 1].valid);
    EXPECT_EQ(c.chassis_first, mac64(ch.mac_base));
    EXPECT_EQ(c.want_hi, mac64(ch.mac_end));
    // Both ends are inclusive, hence the 1: in the first row 8 slots of 144 use 1152 of 2048
    // addresses and leave 896.
    EXPECT_EQ(c.want_hi - c.chassis_first + 1, ch.mac_count);
    ranges.push_back({mac64(ch.mac_base), mac64(ch.mac_end)});
    // The chassis's own range was added to the list, so the pairwise check covers slot against
    // slot as well as slot against chassis.
    for (size_t i = 0; i < ranges.size(); i++) {
        EXPECT_LE(c.want_lo, ranges[i].first);
        EXPECT_GE(c.want_hi, ranges[i].second);
        for (size_t j = i + 1; j < ranges.size(); j++)
            EXPECT_TRUE(ranges[i].second < ranges[j].first || ranges[j].second < ranges[i].first)
                << "ranges " << i << " and " << j << " overlap";
    }
}

// Where a block crosses a 4096 boundary, only the larger side is used. From ...4F00, 2048
// addresses split into 256 below and 1792 above, so the slots start at ...5000; with 36 per slot
// they take 288 and the chassis keeps 1504.
INSTANTIATE_TEST_SUITE_P(
    Types, MacBlock,
    ::testing::Values(
        MacCase{0x60010000, 0x001122334000, 2048, 0x001122334000, 0x0011223347FF, 8, 144, 0x001122334000 + 1152},
        MacCase{0x60010001, 0x001122334000, 4096, 0x001122334000, 0x001122334FFF, 16, 144, 0x001122334000 + 2304},
        MacCase{0x60010002, 0x001122334000, 1500, 0x001122334000, 0x0011223345DB, 4, 144, 0x001122334000 + 576},
        // 64-address chassis: the slot range shrinks so the chassis keeps its own share
        MacCase{0x60010107, 0x001122334000, 64, 0x001122334000, 0x00112233403F, 1, 32, 0x001122334020},
        MacCase{0x6001010B, 0x001122334100, 64, 0x001122334100, 0x00112233413F, 1, 32, 0x001122334120},
        // crossing a 4096 boundary from ...F00: the 1792 addresses above it, 36 per slot
        MacCase{0x60010000, 0x001122334F00, 2048, 0x001122335000, 0x0011223356FF, 8, 36, 0x001122335000 + 288},
        // below the boundary larger: 3840 of 4096
        MacCase{0x60010001, 0x001122334100, 4096, 0x001122334100, 0x001122334FFF, 16, 36, 0x001122334100 + 576}));

// With 300 addresses programmed the given base is dropped and 1024 are generated from the serial.
// Four slots of 144 take 576, leaving 448 for the chassis.
TEST_F(HalTest, MacBlockGeneratedFromSerialWhenTooFewProgrammed) {
    static swd_chassis_info_t ch;
    memset(&ch, 0, sizeof ch);
    ch.chassis_type = 0x60010002;
    uint8_t base[6] = {0, 1, 2, 3, 4, 5}, want[6];
    char why[128] = "";
    ASSERT_EQ(0, pqx7k_hal_process_bp_mac_addr_blk(base, 300, "FOX1234ABCD", &ch, why, sizeof why));
    swd_generate_base_mac_address(want, "FOX1234ABCD", true);
    EXPECT_EQ(mac64(want), mac64(ch.slot_mac[1].first));
    EXPECT_EQ(1024 - 576, ch.mac_count);
    EXPECT_EQ(mac64(want) + 1023, mac64(ch.mac_end));
    EXPECT_NE(std::string::npos,
              ring_since(pqx7k_hal_vtrace_idprom, idprom_mark_)
                  .find("Chassis IDPROM only has 300 MAC address programmed, auto-generating 1024 MAC addresses based "
                        "on chassis FOX1234ABCD serial number."));
}

TEST_F(HalTest, MacBlockRefusals) {
    static swd_chassis_info_t ch;
    memset(&ch, 0, sizeof ch);
    // Only 1024 addresses remain from this base up to the last one, so a block of 2048 cannot fit.
    // It is the same in all three calls, which shows that the type and the serial are checked
    // before the range.
    uint8_t base[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFC, 0x00};
    char why[128] = "";
    ch.chassis_type = 0x60019999;
    EXPECT_EQ(22, pqx7k_hal_process_bp_mac_addr_blk(base, 2048, "S", &ch, why, sizeof why));
    EXPECT_STREQ("invalid chassis type of 0x60019999", why);
    ch.chassis_type = 0x60010000;
    EXPECT_EQ(22, pqx7k_hal_process_bp_mac_addr_blk(base, 2048, nullptr, &ch, why, sizeof why));
    EXPECT_STREQ("NULL chassis serial number", why);
    EXPECT_EQ(22, pqx7k_hal_process_bp_mac_addr_blk(base, 2048, "S", &ch, why, sizeof why)) << "past FF:FF:...";
    EXPECT_NE(std::string::npos, std::string(why).find("passes the last MAC address"));
    // A refusal must leave the chassis record without any ranges.
    EXPECT_EQ(0, ch.slot_mac[1].valid);
    EXPECT_EQ(0, ch.mac_count);
}

} // namespace
