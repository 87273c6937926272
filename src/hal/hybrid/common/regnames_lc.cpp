// Register-name groups of the line card's I/O FPGA (slots 22 to 26): every register is on instance 0.
#include "pqx7k_card_ops.h"

extern "C" {

// Each entry gives a name, a register offset and an instance, and the null name ends the list, so
// it must stay last. Entries are not sorted by offset: 0x3AC is followed by 0x360, so a lookup has
// to scan. The CFG_PTP_ADJ control register is at 0x3C8, away from its data at 0x384 to 0x38C,
// because 0x380 belongs to FPGA_CONFIG; its offset cannot be derived from its neighbours as with
// the other PTP blocks.
const swd_iofpga_reg_name_t iofpga_fpga_lc_register_group[] = {
    {"PWR_DEBUG", 0x50, 0},
    {"QSFP_CTRL_STATUS_1", 0x310, 0},
    {"QSFP_CTRL_STATUS_2", 0x314, 0},
    {"CPU_ERROR_SIGNALS", 0x340, 0},
    {"FPGA_CONFIG", 0x380, 0},
    {"JERICHO_CTRL_0", 0x3A0, 0},
    {"JERICHO_CTRL_1", 0x3A4, 0},
    {"JERICHO_STATUS_0", 0x3A8, 0},
    {"JERICHO_STATUS_1", 0x3AC, 0},
    {"DHS_PTP_CLOCK_ACC_CTRL_STATUS", 0x360, 0},
    {"DHS_PTP_CLOCK_HI", 0x364, 0},
    {"DHS_PTP_CLOCK_MD", 0x368, 0},
    {"DHS_PTP_CLOCK_LO", 0x36C, 0},
    {"CFG_PTP_CLOCK_ACC_CTRL_STATUS", 0x370, 0},
    {"CFG_PTP_CLOCK_SEC", 0x374, 0},
    {"CFG_PTP_CLOCK_BASE", 0x378, 0},
    {"CFG_PTP_ADJ_ACC_CTRL_STATUS", 0x3C8, 0},
    {"CFG_PTP_ADJ_SEC_HI", 0x384, 0},
    {"CFG_PTP_ADJ_SEC_LO", 0x388, 0},
    {"CFG_PTP_ADJ_SEC_NANOSEC", 0x38C, 0},
    {"STA_PTP_CLOCK_ACC_CTRL_STATUS", 0x390, 0},
    {"STA_PTP_CLOCK_HI", 0x394, 0},
    {"STA_PTP_CLOCK_MD", 0x398, 0},
    {"STA_PTP_CLOCK_LO", 0x39C, 0},
    {"CREATION_TIME", 0x3B0, 0},
    {"CFG_BSYNC_HB_HI_PERIOD", 0x3B4, 0},
    {"CFG_BSYNC_HB_LO_PERIOD", 0x3B8, 0},
    {"CFG_BSYNC_LOCK_STATUS", 0x3BC, 0},
    {"CFG_BSYNC_CLOCK_ACCURACY", 0x3C0, 0},
    {"CFG_BSYNC_FORCE_CRC_ERROR", 0x3C4, 0},
    {"CFG_BSYNC_SW_RESET", 0x3CC, 0},
    {"CFG_BSYNC_INPUT_EN", 0x3D0, 0},
    {"CFG_BSYNC_OUTPUT_EN", 0x3D4, 0},
    {"CFG_BSYNC_BIT_CLOCK_PERIOD", 0x3D8, 0},
    {"CFG_BSYNC_PULSE_WIDTH", 0x3DC, 0},
    {nullptr, 0, 0},
};

// Offsets rise but with gaps, such as from 0x90 to 0xF8 and on to 0x300, so an entry's position
// says nothing about its address.
const swd_iofpga_reg_name_t iofpga_fpga_card_ctrl_register_group_lc[] = {
    {"WD_CTRL_STATUS", 0x60, 0},
    {"WD_RST", 0x64, 0},
    {"SPI_BOOT_TMR_CTRL_STATUS", 0x68, 0},
    {"EJTR_PWD_DN_TMR_CTRL", 0x6C, 0},
    {"STATUS_LED_CONTROL", 0x80, 0},
    {"RESET_CONTROL", 0x84, 0},
    {"RESET_CAUSE", 0x88, 0},
    {"FPGA_RMT_UP_STATUS", 0x8C, 0},
    {"FIRST_EVENT_RST_CAUSE", 0x90, 0},
    {"TEST_CONTROL", 0xF8, 0},
    {"BOARD_CONTROL", 0x300, 0},
    {"BOARD_STATUS", 0x304, 0},
    {nullptr, 0, 0},
};

// An enable register lies 0x40 above its source: JERICHO_INT_SRC at 0x124 pairs with
// JERICHO_INT_EN at 0x164. GBL_INT_TST and CPU_NON_FATAL_ERROR have no enable entry in this list.
const swd_iofpga_reg_name_t iofpga_fpga_card_interrupt_register_group_lc[] = {
    {"GBL_INT_STATUS", 0x100, 0},
    {"GBL_INT_TST", 0x108, 0},
    {"PMB_ALERT_INT_SRC", 0x110, 0},
    {"SMB_I2C_INT_SRC", 0x114, 0},
    {"SUP_OK_WHICH_ACT", 0x118, 0},
    {"PM_GLITCH_INT", 0x11C, 0},
    {"MVL_INT_SRC", 0x120, 0},
    {"JERICHO_INT_SRC", 0x124, 0},
    {"CPU_NON_FATAL_ERROR", 0x128, 0},
    {"GBL_INT_EN", 0x140, 0},
    {"PMB_AL_INT_EN", 0x150, 0},
    {"I2C_SMBUS_ACC_TRANS_INT_EN", 0x154, 0},
    {"SUP_OK_INT_EN", 0x158, 0},
    {"PM_GLITCH_INT_EN", 0x15C, 0},
    {"MVL_INT_EN", 0x160, 0},
    {"JERICHO_INT_EN", 0x164, 0},
    {nullptr, 0, 0},
};

// The fourteen registers are contiguous, so entry i is at 0x10 + 4 * i: LAST_RESET_REASON is entry
// 7, at 0x2C. Registers with a descriptive name still take up a number, which is why SCR_REG_2 is
// followed by SCR_REG_4.
const swd_iofpga_reg_name_t iofpga_fpga_scratch_register_group_lc[] = {
    {"BOOTLOADER_RUNNING_VERSION", 0x10, 0},
    {"SCR_REG_2", 0x14, 0},
    {"LOCAL_HOST_EVENT", 0x18, 0},
    {"SCR_REG_4", 0x1C, 0},
    {"SCR_REG_5", 0x20, 0},
    {"SCR_REG_6", 0x24, 0},
    {"SCR_REG_7", 0x28, 0},
    {"LAST_RESET_REASON", 0x2C, 0},
    {"PSCR_REG_1", 0x30, 0},
    {"BOOTUP_FAILURE_INJECTION_CFG", 0x34, 0},
    {"PSCR_REG_3", 0x38, 0},
    {"BOARD_VOLTAGE_MARG_CFG", 0x3C, 0},
    {"BOOTLOADER_BOOT_MODE", 0x40, 0},
    {"PSCR_REG_6", 0x44, 0},
    {nullptr, 0, 0},
};

// From HOT_SWAP_SMB to DS100BR210 the data register is 0x30 above its control register, as with
// ENVMON at 0x22C and 0x25C. QSC7 breaks the pattern, with control at 0x244 and two data words at
// 0x298 and 0x29C.
const swd_iofpga_reg_name_t iofpga_fpga_card_dev_acc_group_lc[] = {
    {"ONE_WR_INT_CTRL_VDD_CORE", 0x200, 0},
    {"ONE_WR_INT_CTRL_1V5", 0x208, 0},
    {"ONE_WR_INT_CTRL_1V2", 0x20C, 0},
    {"ONE_WR_INT_TX_CODE", 0x210, 0},
    {"98DX240_MDIO_MASTER", 0x21C, 0},
    {"HOT_SWAP_SMB_ACC_CTRL_STATUS", 0x220, 0},
    {"JERICHO_GRP0_ACC_CTRL_STATUS", 0x224, 0},
    {"JERICHO_GRP1_ACC_CTRL_STATUS", 0x228, 0},
    {"ENVMON_ACC_CTRL_STATUS", 0x22C, 0},
    {"PMOD_GRP0_ACC_CTRL_STATUS", 0x230, 0},
    {"PMOD_GRP1_ACC_CTRL_STATUS", 0x234, 0},
    {"DS100BR210_ACC_CTRL_STATUS", 0x238, 0},
    {"QSC7_ACC_CTRL_STATUS", 0x244, 0},
    {"HOT_SWAP_SMB_ACC_DATA", 0x250, 0},
    {"JERICHO_GRP0_ACC_DATA", 0x254, 0},
    {"JERICHO_GRP1_ACC_DATA", 0x258, 0},
    {"ENVMON_ACC_DATA", 0x25C, 0},
    {"PMOD_GRP0_ACC_DATA", 0x260, 0},
    {"PMOD_GRP1_ACC_DATA", 0x264, 0},
    {"DS100BR210_ACC_DATA", 0x268, 0},
    {"JERICHO_TEMP_ACC_DATA", 0x26C, 0},
    {"I2C_STATUS", 0x270, 0},
    {"QSC7_LOWER32_ACC_DATA", 0x298, 0},
    {"QSC7_UPPER32_ACC_DATA", 0x29C, 0},
    {nullptr, 0, 0},
};

// The same list and offsets as the group above, less the entries at 0x210, 0x22C and 0x25C. The
// two are separate copies, so a change to a shared register has to be made in both.
const swd_iofpga_reg_name_t iofpga_fpga_card_dev_acc_group_brume_lc[] = {
    {"ONE_WR_INT_CTRL_VDD_CORE", 0x200, 0},
    {"ONE_WR_INT_CTRL_1V5", 0x208, 0},
    {"ONE_WR_INT_CTRL_1V2", 0x20C, 0},
    {"98DX240_MDIO_MASTER", 0x21C, 0},
    {"HOT_SWAP_SMB_ACC_CTRL_STATUS", 0x220, 0},
    {"JERICHO_GRP0_ACC_CTRL_STATUS", 0x224, 0},
    {"JERICHO_GRP1_ACC_CTRL_STATUS", 0x228, 0},
    {"PMOD_GRP0_ACC_CTRL_STATUS", 0x230, 0},
    {"PMOD_GRP1_ACC_CTRL_STATUS", 0x234, 0},
    {"DS100BR210_ACC_CTRL_STATUS", 0x238, 0},
    {"QSC7_ACC_CTRL_STATUS", 0x244, 0},
    {"HOT_SWAP_SMB_ACC_DATA", 0x250, 0},
    {"JERICHO_GRP0_ACC_DATA", 0x254, 0},
    {"JERICHO_GRP1_ACC_DATA", 0x258, 0},
    {"PMOD_GRP0_ACC_DATA", 0x260, 0},
    {"PMOD_GRP1_ACC_DATA", 0x264, 0},
    {"DS100BR210_ACC_DATA", 0x268, 0},
    {"JERICHO_TEMP_ACC_DATA", 0x26C, 0},
    {"I2C_STATUS", 0x270, 0},
    {"QSC7_LOWER32_ACC_DATA", 0x298, 0},
    {"QSC7_UPPER32_ACC_DATA", 0x29C, 0},
    {nullptr, 0, 0},
};

// Like the other getters here, it hands out a pointer to a constant static table: the caller frees
// nothing and walks it up to the null name. The out pointer is written without a test, so it must
// be valid. The card is ignored, so null will do.
int pqx7k_hal_lc_get_iofpga_reg_card_specific(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_lc_register_group;
    return 0;
}
int pqx7k_hal_lc_get_iofpga_reg_card_ctrl(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_card_ctrl_register_group_lc;
    return 0;
}
int pqx7k_hal_lc_get_iofpga_reg_card_interrupt(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_card_interrupt_register_group_lc;
    return 0;
}
int pqx7k_hal_lc_get_iofpga_reg_card_scratch(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_scratch_register_group_lc;
    return 0;
}

// The boards without the one-wire transmit code and the environment monitor.
int pqx7k_hal_lc_get_iofpga_reg_card_dev_acc(const swd_iofpga_reg_name_t **out, swd_card_info_t *card) {
    // Of the getters here, only this one looks at the card. A null card gives board type 0, which
    // matches no listed board and so selects the full group.
    const uint32_t b = card ? card->board_type : 0;
    // The range includes both ends, so 27061, 27062 and 27063 get the shorter list while 27060
    // gets the full one. A board type not named here also gets the full list, including the
    // registers the shorter one leaves out.
    const bool brume = b == 27023 || b == 27044 || b == 27046 || b == 27050 || b == 27055 || (b >= 27061 && b <= 27063) ||
                       b == 27068;
    *out = brume ? iofpga_fpga_card_dev_acc_group_brume_lc : iofpga_fpga_card_dev_acc_group_lc;
    return 0;
}

} // extern "C"
