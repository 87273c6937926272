// Register-name groups of the system controller's I/O FPGA (slots 22 to 26): every register is on instance 0. The eye-opener
// I2C data register (0x2DC) is named after its access register, as the others of its group are.
#include "pqx7k_card_ops.h"

extern "C" {

// Holds the system controller's five tables of register names and the getters that return them, in
// the same row format and with the same null-name end row as the route processor's, so one reader
// can walk either. Offsets do not mean the same on both cards: 0x120 is a line-card presence
// source here and PMB_ALRT_INT_SRC there, so the table has to be picked by card kind before a name
// or offset is looked up. The registers that sc_ops.cpp reads for POST codes are named in the
// first group, those for presence in the interrupt group.
const swd_iofpga_reg_name_t iofpga_fpga_sc_register_group[] = {
    {"PWR_DEBUG", 0x50, 0},
    {"TO_OTHER_SC_PRST_SIG_ERR_TRANSMIT", 0x30C, 0},
    {"SUP_OTHER_SC_PRST_SIG_ERR", 0x310, 0},
    {"LC_1_4_PRST_SIG_ERR", 0x314, 0},
    {"LC_5_8_PRST_SIG_ERR", 0x318, 0},
    {"LC_9_12_PRST_SIG_ERR", 0x31C, 0},
    {"LC_13_16_PRST_SIG_ERR", 0x320, 0},
    {"FC_1_4_PRST_SIG_ERR", 0x324, 0},
    {"FC_5_6_PRST_SIG_ERR", 0x328, 0},
    {nullptr, 0, 0},
};

// The arbitration registers keep the offsets they have on the route processor, 0x330 to 0x338,
// which lets sup_arb.cpp run one procedure for both pairs. Other rows differ: 0x68 is
// SPI_BOOT_TMR_CTRL_STATUS here and BIOS_CONTROL there, and 0x300 is SC_CONTROL here and SUP_OK
// there.
const swd_iofpga_reg_name_t iofpga_fpga_card_ctrl_register_group_sc[] = {
    {"WDOG_CONTROL_STATUS", 0x60, 0},
    {"WDOG_RESET", 0x64, 0},
    {"SPI_BOOT_TMR_CTRL_STATUS", 0x68, 0},
    {"EJTR_PWD_DN_TMR_CTRL", 0x6C, 0},
    {"STATUS_LED_CTRL", 0x80, 0},
    {"RESET_CONTROL", 0x84, 0},
    {"RESET_CAUSE", 0x88, 0},
    {"FPGA_RMT_UP_STATUS", 0x8C, 0},
    {"TEST_CONTROL", 0xF8, 0},
    {"SC_CONTROL", 0x300, 0},
    {"SC_STATUS", 0x304, 0},
    {"MVL_CPU_SAR_CNFG", 0x308, 0},
    {"SC_ARBITRATION_CONTROL", 0x330, 0},
    {"SC2SC_COMMAND", 0x334, 0},
    {"SC2SC_STATUS", 0x338, 0},
    {nullptr, 0, 0},
};

// From 0x110 to 0x144 a source register has its enable 0x60 higher, so SUP_OK_INT_SRC at 0x130
// pairs with SUP_OK_INT_EN at 0x190. The sources at 0x120 to 0x12C carry state as well as causes:
// sc_ops.cpp takes the presence bits of the cards from them.
const swd_iofpga_reg_name_t iofpga_fpga_card_interrupt_register_group_sc[] = {
    {"GLOBAL_INT_STATUS", 0x100, 0},
    {"GLOBAL_INT_TEST", 0x108, 0},
    {"PMB_ALERT_INT_SRC", 0x110, 0},
    {"PMB_ACC_DONE_INT_SRC", 0x114, 0},
    {"FAN_PRST_INT_SRC", 0x118, 0},
    {"PSU_PRST_INT_SRC", 0x11C, 0},
    {"LC_1_8_PRST_SIG_INT_SRC", 0x120, 0},
    {"LC_9_16_PRST_SIG_INT_SRC", 0x124, 0},
    {"FC_PRST_INT_SRC", 0x128, 0},
    {"SUP_OTHER_SC_PRST_INT_SRC", 0x12C, 0},
    {"SUP_OK_INT_SRC", 0x130, 0},
    {"SC_STATUS_INT_SRC", 0x134, 0},
    {"PWR_MODULE_GLITCH_INT_SRC", 0x138, 0},
    {"MVL_INT_SUMMARY", 0x13C, 0},
    {"MVL11_LINK_CHANGE_INT_SRC", 0x140, 0},
    {"MVL41_LINK_CHANGE_INT_SRC", 0x144, 0},
    {"FAN_PSU_AUTO_POLL_DONE_EN", 0x148, 0},
    {"GLOBAL_INT_EN", 0x160, 0},
    {"PMB_ALRT_INT_EN", 0x170, 0},
    {"PMB_ACC_TRAN_DONE_INT", 0x174, 0},
    {"FAN_PRST_INT_EN", 0x178, 0},
    {"PSU_PRST_INT_EN", 0x17C, 0},
    {"LC_1_8_PRST_SIG_INT_EN", 0x180, 0},
    {"LC_9_16_PRST_SIG_INT_EN", 0x184, 0},
    {"FC_PRST_SIG_INT_EN", 0x188, 0},
    {"SUP_OTHER_SC_PRST_SIG_INT_EN", 0x18C, 0},
    {"SUP_OK_INT_EN", 0x190, 0},
    {"SC_STATUS_INT_EN", 0x194, 0},
    {"PWR_MODULE_GLITCH_INT_EN", 0x198, 0},
    {"MVL_INT_SUMM_EN", 0x19C, 0},
    {"MVL_11_LINK_CHANGE_INT_EN", 0x1A0, 0},
    {"MVL_41_LINK_CHANGE_INT_EN", 0x1A4, 0},
    {"FAN_PSU_AUTO_POLL_DONE_EN", 0x1A8, 0},
    {nullptr, 0, 0},
};

// Ends at 0x40 with the boot mode, four registers earlier than on the route processor. From 0x18
// to 0x3C the names and offsets are the same on both cards; 0x14 is SCR_REG_2 here and
// RESET_CARD_PRESENCE_MAP there.
const swd_iofpga_reg_name_t iofpga_fpga_scratch_register_group_sc[] = {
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
    {nullptr, 0, 0},
};

// A device's data register lies 0x60 above its command register: PSU4 has its command at 0x260 and
// its data at 0x2C0. Power supply n has its command at 0x254 + 4 * (n - 1), so PSU10 lands on
// 0x278. The supplies do not follow directly on the fans, which end at 0x22C, so one formula
// cannot cover both.
const swd_iofpga_reg_name_t iofpga_fpga_card_dev_acc_group_sc[] = {
    {"ONE_WR_INT_CTRL_VDD_CORE", 0x200, 0},
    {"ONE_WR_INT_CTRL_VDD_CPU", 0x204, 0},
    {"ONE_WR_INT_CTRL_1_5V", 0x208, 0},
    {"MVL11_MDIO_MSTR", 0x218, 0},
    {"MVL41_MDIO_MSTR", 0x21C, 0},
    {"HOT_SWAP_PMB_ACCESS_CMD_STATUS", 0x220, 0},
    {"FAN1_PMB_ACCESS_CMD_STATUS", 0x224, 0},
    {"FAN2_PMB_ACCESS_CMD_STATUS", 0x228, 0},
    {"FAN3_PMB_ACCESS_CMD_STATUS", 0x22C, 0},
    {"PSU1_PMB_ACCESS_CMD_STATUS", 0x254, 0},
    {"PSU2_PMB_ACCESS_CMD_STATUS", 0x258, 0},
    {"PSU3_PMB_ACCESS_CMD_STATUS", 0x25C, 0},
    {"PSU4_PMB_ACCESS_CMD_STATUS", 0x260, 0},
    {"PSU5_PMB_ACCESS_CMD_STATUS", 0x264, 0},
    {"PSU6_PMB_ACCESS_CMD_STATUS", 0x268, 0},
    {"PSU7_PMB_ACCESS_CMD_STATUS", 0x26C, 0},
    {"PSU8_PMB_ACCESS_CMD_STATUS", 0x270, 0},
    {"PSU9_PMB_ACCESS_CMD_STATUS", 0x274, 0},
    {"PSU10_PMB_ACCESS_CMD_STATUS", 0x278, 0},
    {"EYE_OPENER_I2C_ACCESS_CMD_STATUS", 0x27C, 0},
    {"HOT_SWAP_PMB_DATA", 0x280, 0},
    {"FAN1_PMB_DATA", 0x284, 0},
    {"FAN2_PMB_DATA", 0x288, 0},
    {"FAN3_PMB_DATA", 0x28C, 0},
    {"PSU1_PMB_DATA", 0x2B4, 0},
    {"PSU2_PMB_DATA", 0x2B8, 0},
    {"PSU3_PMB_DATA", 0x2BC, 0},
    {"PSU4_PMB_DATA", 0x2C0, 0},
    {"PSU5_PMB_DATA", 0x2C4, 0},
    {"PSU6_PMB_DATA", 0x2C8, 0},
    {"PSU7_PMB_DATA", 0x2CC, 0},
    {"PSU8_PMB_DATA", 0x2D0, 0},
    {"PSU9_PMB_DATA", 0x2D4, 0},
    {"PSU10_PMB_DATA", 0x2D8, 0},
    {"EYE_OPENER_I2C_DATA", 0x2DC, 0},
    {"FAN_AUTO_POLL_CRTL_STATUS", 0x2E0, 0},
    {"PSU_AUTO_POLL_CRTL_STATUS", 0x2E4, 0},
    {nullptr, 0, 0},
};

// Needs a valid out pointer, while a null card does no harm because the parameter is unnamed and
// unused.
int pqx7k_hal_sc_get_iofpga_reg_card_specific(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_sc_register_group;
    return 0;
}
int pqx7k_hal_sc_get_iofpga_reg_card_ctrl(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_card_ctrl_register_group_sc;
    return 0;
}
// The caller gets the table itself and not a copy, so it must not write through the pointer or
// free it.
int pqx7k_hal_sc_get_iofpga_reg_card_interrupt(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_card_interrupt_register_group_sc;
    return 0;
}
int pqx7k_hal_sc_get_iofpga_reg_card_scratch(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_scratch_register_group_sc;
    return 0;
}
int pqx7k_hal_sc_get_iofpga_reg_card_dev_acc(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_card_dev_acc_group_sc;
    return 0;
}

} // extern "C"
