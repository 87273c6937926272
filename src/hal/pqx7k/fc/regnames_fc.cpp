// Register-name groups of the fabric card's I/O FPGA (slots 22 to 26): every register is on instance 0.
#include "pqx7k_card_ops.h"

extern "C" {

// Supplies the register names and offsets of the card's FPGA, split into groups that the getters
// at the end hand out. A getter passes back a bare pointer with no length, so the closing row with
// the null name is the only end mark a reader gets, and a new row has to go before it. The tables
// are constant and static, so the pointers stay valid and nobody frees them. Four getters give the
// same table for every card, while the card-control one chooses by board type and can refuse. Rows
// need not rise by offset: 0x310 stands before 0x30C here.
const swd_iofpga_reg_name_t iofpga_fpga_fc_register_group[] = {
    {"PSCR_REG", 0x30, 0},
    {"PWR_DBG_REG", 0x50, 0},
    {"FE3200_CONTROL", 0x90, 0},
    {"FE3200_SCAN_MODE_ASSERT_DURATION", 0x94, 0},
    {"FE3200_STATUS", 0x308, 0},
    {"FE3200_REGULATION_OF_VOLTAGE", 0x310, 0},
    {"MVL_CPU_SAR_CNFG", 0x30C, 0},
    {nullptr, 0, 0},
};

const swd_iofpga_reg_name_t iofpga_fpga_card_ctrl_register_group_fc[] = {
    {"WDOG_CONTROL_STATUS", 0x60, 0},
    {"WDOG_RESET", 0x64, 0},
    {"SPI_BOOT_TMR_CTRL_STATUS", 0x68, 0},
    {"EJTR_PWD_DN_TMR_CTRL", 0x6C, 0},
    {"GRACEFUL_PWR_DOWN_TIMER", 0x70, 0},
    {"STATUS_LED_CTRL", 0x80, 0},
    {"RESET_CONTROL", 0x84, 0},
    {"RESET_CAUSE", 0x88, 0},
    {"FIRST_EVENT_RESET_CAUSE", 0x98, 0},
    {"TEST_CONTROL", 0xF8, 0},
    {"ONE_WR_FC_SC_PRST_SIG_ERR", 0x214, 0},
    {"FC_CONTROL", 0x300, 0},
    {"FC_STATUS", 0x304, 0},
    {"FE3200_CONTROL_REG", 0x308, 0},
    {nullptr, 0, 0},
};

// Same rows as the table above except FIRST_EVENT_RESET_CAUSE at 0x98, which is left out. A change
// to a shared register has to be made in both tables.
const swd_iofpga_reg_name_t iofpga_fpga_card_ctrl_register_group_fc_Ossam16[] = {
    {"WDOG_CONTROL_STATUS", 0x60, 0},
    {"WDOG_RESET", 0x64, 0},
    {"SPI_BOOT_TMR_CTRL_STATUS", 0x68, 0},
    {"EJTR_PWD_DN_TMR_CTRL", 0x6C, 0},
    {"GRACEFUL_PWR_DOWN_TIMER", 0x70, 0},
    {"STATUS_LED_CTRL", 0x80, 0},
    {"RESET_CONTROL", 0x84, 0},
    {"RESET_CAUSE", 0x88, 0},
    {"TEST_CONTROL", 0xF8, 0},
    {"ONE_WR_FC_SC_PRST_SIG_ERR", 0x214, 0},
    {"FC_CONTROL", 0x300, 0},
    {"FC_STATUS", 0x304, 0},
    {"FE3200_CONTROL_REG", 0x308, 0},
    {nullptr, 0, 0},
};

// Each _INT_SRC row has its _INT_EN row 0x40 higher, for example PEX_INT_SRC at 0x124 and
// PEX_INT_EN at 0x164. GLOBAL_INT_STATUS and GLOBAL_INT_EN keep the same distance, 0x100 and
// 0x140.
const swd_iofpga_reg_name_t iofpga_fpga_card_interrupt_register_group_fc[] = {
    {"GLOBAL_INT_STATUS", 0x100, 0},
    {"GLOBAL_INT_TEST", 0x108, 0},
    {"PMB_ALERT_INT_SRC", 0x110, 0},
    {"SMBUS_I2C_RD_DATA_READY_INT_SRC", 0x114, 0},
    {"SUP_OK_INT_SRC", 0x118, 0},
    {"PWR_MODULE_GLITCH_INT_SRC", 0x11C, 0},
    {"MVL_INT_SRC", 0x120, 0},
    {"PEX_INT_SRC", 0x124, 0},
    {"FE3200_INT_SRC", 0x128, 0},
    {"GLOBAL_INT_EN", 0x140, 0},
    {"PMB_ALERT_INT_EN", 0x150, 0},
    {"SMBUS_I2C_RD_DATA_READY_INT_EN", 0x154, 0},
    {"SUP_OK_INT_EN", 0x158, 0},
    {"PWR_MODULE_GLITCH_INT_EN", 0x15C, 0},
    {"MVL_INT_EN", 0x160, 0},
    {"PEX_INT_EN", 0x164, 0},
    {"FE3200_INT_EN", 0x168, 0},
    {nullptr, 0, 0},
};

const swd_iofpga_reg_name_t iofpga_fpga_scratch_register_group_fc[] = {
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

// The SMB data registers lie 0x30 above their control registers, as 0x234 and 0x264 for P1VEF.
const swd_iofpga_reg_name_t iofpga_fpga_card_dev_acc_group_fc[] = {
    {"98DX11_MDIO_MASTER", 0x218, 0},
    {"PEX_I2C_CTRL_STATUS_1", 0x220, 0},
    {"HOT_SWAP_SMB_ACC_CTRL_STATUS", 0x228, 0},
    {"SMB_ACCESS_CTRL_STATUS_P1VEF", 0x234, 0},
    {"SMB_ACCESS_CTRL_STATUS_P1VGH", 0x238, 0},
    {"HOT_SWAP_SMB_ACCESS_DATA", 0x258, 0},
    {"SMB_ACCESS_DATA_P1VEF", 0x264, 0},
    {"SMB_ACCESS_DATA_P1VGH", 0x268, 0},
    {"PEX_I2C_LOWER_DATA_1", 0x2A0, 0},
    {"PEX_I2C_UPPER_DATA_1", 0x2A4, 0},
    {"I2C_CONTROL", 0x2B0, 0},
    {"I2C_COMMAND", 0x2B4, 0},
    {"I2C_WRITE_DATA", 0x2B8, 0},
    {"I2C_READ_DATA", 0x2BC, 0},
    {"I2C_STATUS", 0x2C0, 0},
    {nullptr, 0, 0},
};

// The card argument is unnamed and unused in this getter and the next three, so it may be null;
// out is written unconditionally and must not be.
int pqx7k_hal_fc_get_iofpga_reg_card_specific(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_fc_register_group;
    return 0;
}
int pqx7k_hal_fc_get_iofpga_reg_card_interrupt(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_card_interrupt_register_group_fc;
    return 0;
}
int pqx7k_hal_fc_get_iofpga_reg_card_scratch(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_scratch_register_group_fc;
    return 0;
}
int pqx7k_hal_fc_get_iofpga_reg_card_dev_acc(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_card_dev_acc_group_fc;
    return 0;
}

// Boards of neither layout have no card-control group: NULL, so that a caller never reads a stale
// pointer.
int pqx7k_hal_fc_get_iofpga_reg_card_ctrl(const swd_iofpga_reg_name_t **out, swd_card_info_t *card) {
    // A null card counts as board type 0, which matches no list below and so ends in the refusal.
    const uint32_t b = card ? card->board_type : 0;
    // Tests elsewhere write these types in hex: 27002 is 0x697A and 27004 is 0x697C. Type 0x6990,
    // which is 27024, is in neither list and gets null and 22.
    if (b == 27002 || b == 27003 || b == 27042 || b == 27043) *out = iofpga_fpga_card_ctrl_register_group_fc;
    else if (b == 27004 || b == 27037) *out = iofpga_fpga_card_ctrl_register_group_fc_Ossam16;
    else {
        *out = nullptr;
        // 22 is EINVAL on Linux.
        return 22;
    }
    return 0;
}

} // extern "C"
