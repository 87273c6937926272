// Board-independent slots of the modular family table.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_access.h"
#include "iofpga_hal_vft.h"

namespace {

// Checks the answers that hold for the family as a whole: instance and flash type maps, SPI bases,
// the DIP switch position and the board control registers. The fixture resets the fake registers
// and fetches the table before a test. The slots then read or write that fake window, where a test
// can preset a register or make reads and writes fail to see which slots report it.
class Pqx7kTable : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        ASSERT_EQ(iofpga_hal_common_init(&t), 0);
    }
    iofpga_hal_vft_t *t = nullptr;
};

TEST_F(Pqx7kTable, FixedAnswers) {
    EXPECT_STREQ(t->name, "PQX7K IOFPGA HAL VFT ");
    EXPECT_EQ(t->iofpga_hal_pci_init, nullptr); // the installed build fills the mapping slots
    EXPECT_EQ(t->iofpga_hal_stats_reset_ctrl, nullptr);
    // A count of 7 does not take effect and reads back as 4, while 2 is kept, so code should use
    // the getter and not the number it passed in.
    t->iofpga_hal_set_inst_count(7);
    EXPECT_EQ(t->iofpga_hal_get_inst_count(), 4u);
    t->iofpga_hal_set_inst_count(2);
    EXPECT_EQ(t->iofpga_hal_get_inst_count(), 2u);
    for (uint32_t type = 0; type < 16; ++type) {
        bool on_mb = type >= 8 && type <= 13;
        EXPECT_EQ(t->iofpga_hal_get_iofpga_inst(type), on_mb ? 1u : 0u) << type;
        EXPECT_EQ(t->iofpga_hal_flash_dev_type_check(type), type == 1 || type == 9 || type == 11 || type == 13) << type;
    }
    // Gives the first type of an instance, 8 for instance 1 in line with the map above; the
    // unknown instance 2 falls back to 0.
    EXPECT_EQ(t->iofpga_hal_get_iofpga_dev_type(1), 8u);
    EXPECT_EQ(t->iofpga_hal_get_iofpga_dev_type(2), 0u);
    // The base depends on both arguments: instance 1 differs between the two boards, and the same
    // board differs between instances 1 and 0.
    EXPECT_EQ(t->iofpga_hal_get_iofpga_spi_base(1, 0x69BA), 0x1005000u);
    EXPECT_EQ(t->iofpga_hal_get_iofpga_spi_base(1, 0x6982), 0x15000u);
    EXPECT_EQ(t->iofpga_hal_get_iofpga_spi_base(0, 0x69BA), 0x9005000u);
    // A second call hands out the same table, so pointers already held stay equal to new ones. A
    // null result pointer is refused with 22.
    iofpga_hal_vft_t *again = nullptr;
    ASSERT_EQ(iofpga_hal_common_init(&again), 0);
    EXPECT_EQ(again, t);
    EXPECT_EQ(iofpga_hal_common_init(nullptr), 22);
}

TEST_F(Pqx7kTable, DipSwitchPosition) {
    // Bit 28 of the status register holds the position that the supported rows report as 1.
    fake::regs[0][0x304 / 4] = 1u << 28;
    struct Case { uint32_t board, type; int rc; uint8_t pos; const char *text; };
    // A type that does not carry the switch gives 0 and leaves the text alone, while an
    // unsupported board gives 0 with a message.
    const Case cases[] = {
        {0x6982, 0, 1, 1, ""},
        {0x69BC, 11, 1, 1, ""},
        {0x6982, 2, 0, 0, "untouched"},
        {0x6990, 8, 0, 0, "DIP switch is not supported for thisboardtype "},
    };
    for (const auto &c : cases) {
        char text[128] = "untouched";
        if (!std::strcmp(c.text, "")) text[0] = '\0';
        // Starts at 7, which is no valid position, so a 0 must have been stored by the slot.
        uint8_t pos = 7;
        EXPECT_EQ(t->iofpga_hal_get_dip_switch_position(c.board, &pos, c.type, text, sizeof text), c.rc);
        EXPECT_EQ(pos, c.pos);
        EXPECT_STREQ(text, c.text) << std::hex << c.board << " " << c.type;
    }
    fake::fail_reads = 6;
    char text[128] = "";
    uint8_t pos = 7;
    // A failed read also looks like position 0; the text alone tells them apart.
    EXPECT_EQ(pqx7k_hal_get_dip_switch_position(0x6982, &pos, 0, text, sizeof text), 0);
    EXPECT_EQ(pos, 0);
    EXPECT_STREQ(text, "DIP switch status read failed as  Unable to read the Board status register @0x304: "
                       "No such device or address");
}

TEST_F(Pqx7kTable, BoardControls) {
    char text[128] = "";
    EXPECT_EQ(t->iofpga_hal_inject_power_up_failure(0x6982, 1, text, sizeof text), 0);
    EXPECT_EQ(fake::regs[0][0x80 / 4], 0x21u);
    EXPECT_EQ(t->iofpga_hal_inject_power_up_failure(0x6982, 4, text, sizeof text), 0);
    // The second code replaces the first: merging them would have left 0x2B, since 0x21 and 0x0B
    // together make that.
    EXPECT_EQ(fake::regs[0][0x80 / 4], 0x0Bu);
    EXPECT_EQ(t->iofpga_hal_inject_power_up_failure(0x6982, 2, text, sizeof text), 22);
    EXPECT_STREQ(text, "Unsupported failure type of 2");
    fake::fail_writes = 6;
    EXPECT_EQ(t->iofpga_hal_inject_power_up_failure(0x6982, 1, text, sizeof text), 0); // whatever the write gave
    // Unlike the injection above, the reset passes the failed write's code on to its caller.
    EXPECT_EQ(t->iofpga_hal_system_wide_reset(), 6);
    fake::fail_writes = 0;
    EXPECT_EQ(t->iofpga_hal_system_wide_reset(), 0);
    EXPECT_EQ(fake::regs[0][0x84 / 4], 0x20u);
    int before = fake::writes;
    EXPECT_EQ(t->iofpga_hal_toggle_dip_switch(1, 1, text, sizeof text), 0);
    EXPECT_EQ(fake::writes, before);
    uint8_t locked = 0;
    // Eight bytes hold seven characters and the terminator, so the message is cut but the call
    // still succeeds. With no buffer it is refused with 22.
    char small[8];
    EXPECT_EQ(t->iofpga_hal_check_pll_lock(0x6982, 0, 0, &locked, small, sizeof small), 0);
    EXPECT_EQ(locked, 1);
    EXPECT_STREQ(small, "SI5346 ");
    EXPECT_EQ(t->iofpga_hal_check_pll_lock(0x6982, 0, 0, &locked, nullptr, 0), 22);
}

} // namespace
