// Board-independent slots of the fixed-chassis family table.
#include <gtest/gtest.h>

#include "fake_access.h"
#include "iofpga_hal_vft.h"

namespace {

// Calls the slots of the table that iofpga_hal_common_init hands out and compares return codes,
// message texts and register contents with fixed expectations. The fixture resets the fake access
// layer before it fetches the table, so a test starts from a known window and write count. Slots
// then act on the fake registers, which the tests preset, read back or make fail.
class HalvornTable : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        ASSERT_EQ(iofpga_hal_common_init(&t), 0);
    }
    iofpga_hal_vft_t *t = nullptr;
};

TEST_F(HalvornTable, FixedAnswers) {
    EXPECT_STREQ(t->name, "HALVORN IOFPGA HAL VFT ");
    EXPECT_EQ(t->iofpga_hal_pci_init_mendoro, nullptr);
    EXPECT_EQ(t->iofpga_hal_check_pll_lock, nullptr);
    EXPECT_EQ(t->iofpga_hal_pcie_reset_ctrl, nullptr);
    // Types 4 and 5 sit on instance 1, types 6 and 7 on instance 2; the rest, including 8 and 9
    // past the end, fall back to instance 0.
    const uint32_t inst_of[] = {0, 0, 0, 0, 1, 1, 2, 2, 0, 0};
    for (uint32_t type = 0; type < 10; ++type) {
        EXPECT_EQ(t->iofpga_hal_get_iofpga_inst(type), inst_of[type]) << type;
        EXPECT_EQ(t->iofpga_hal_flash_dev_type_check(type), type == 1 || type == 5 || type == 7) << type;
    }
    // Goes the other way from inst_of: instance 1 gives its first type, 4, instance 2 gives 6, and
    // the unknown instance 3 gives 0.
    EXPECT_EQ(t->iofpga_hal_get_iofpga_dev_type(1), 4u);
    EXPECT_EQ(t->iofpga_hal_get_iofpga_dev_type(2), 6u);
    EXPECT_EQ(t->iofpga_hal_get_iofpga_dev_type(3), 0u);
    EXPECT_EQ(t->iofpga_hal_get_iofpga_spi_base(2, 0), 0x1005000u);
    char text[128] = "";
    EXPECT_EQ(t->iofpga_hal_inject_power_up_failure(0, 2, text, sizeof text), 0);
    EXPECT_EQ(fake::writes, 0);
    EXPECT_EQ(t->iofpga_hal_system_wide_reset(), 0);
    EXPECT_EQ(fake::regs[0][0x74 / 4], 1u);
}

TEST_F(HalvornTable, DipSwitchOverride) {
    char text[128] = "";
    EXPECT_EQ(t->iofpga_hal_toggle_dip_switch(0, 1, text, sizeof text), 0); // not the CPU flash: nothing
    EXPECT_EQ(fake::writes, 0);
    // The override is bit 27: closing turns 0x10000001 into 0x18000001 and opening clears that bit
    // again, leaving the other bits alone.
    fake::regs[0][0x308 / 4] = 0x10000001;
    EXPECT_EQ(t->iofpga_hal_toggle_dip_switch(1, 1, text, sizeof text), 0);
    EXPECT_STREQ(text, "DIP Switch  Closed Reg [0x18000001]");
    EXPECT_EQ(t->iofpga_hal_toggle_dip_switch(1, 0, text, sizeof text), 0);
    EXPECT_STREQ(text, "DIP Switch  Opened Reg [0x10000001]");
    uint8_t pos = 0;
    // The position is both stored and returned. Bit 27 is clear by now, so the 1 does not come
    // from the override bit.
    EXPECT_EQ(t->iofpga_hal_get_dip_switch_position(0, &pos, 1, text, sizeof text), 1);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(t->iofpga_hal_get_dip_switch_position(0, &pos, 2, text, sizeof text), 0);
    EXPECT_EQ(pos, 0);

    fake::fail_writes = 5;
    EXPECT_EQ(t->iofpga_hal_toggle_dip_switch(1, 1, text, sizeof text), 22);
    EXPECT_STREQ(text, "Unable to toggle the DIP Input/output error");
    EXPECT_EQ(t->iofpga_hal_toggle_dip_switch(1, 1, nullptr, 0), 0); // no buffer: failures are not wanted
    // Writes still fail here too, yet the text names the read, which shows that the register is
    // read before it is written.
    fake::fail_reads = 6;
    EXPECT_EQ(t->iofpga_hal_toggle_dip_switch(1, 1, text, sizeof text), 22);
    EXPECT_STREQ(text, " Unable to read the Board status register @0x308: No such device or address");
    // A failed read returns 0, the same as an open switch, so a caller can tell them apart only by
    // the text.
    EXPECT_EQ(t->iofpga_hal_get_dip_switch_position(0, &pos, 0, text, sizeof text), 0);
    EXPECT_STREQ(text, "DIP switch status read failed as  Unable to read the Board status register @0x308: 6");
}

} // namespace
