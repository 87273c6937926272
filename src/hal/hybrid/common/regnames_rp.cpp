// Register-name groups of the route processor's I/O FPGA (slots 22 to 26): every register is on instance 0.
#include "pqx7k_card_ops.h"

extern "C" {

// Supplies the tables that tie register names to FPGA offsets for one kind of card, split into
// five groups, with one getter per group that hands out the table's address. A row holds a name,
// an offset and the instance number, and a row with a null name ends the table. No length travels
// with the pointer, so a reader has to stop at that row, and new rows must go above it. The tables
// are constant and live as long as the program, so a caller borrows the pointer and frees nothing.
// The getters keep no state and may be called in any order.
const swd_iofpga_reg_name_t iofpga_fpga_rp_register_group[] = {
    {"SB_GLD_IMG_SIGN_RESULT", 0xA0, 0},
    {"SB_GLD_IMG_SIGN_KEY_IDX", 0xA4, 0},
    {"SB_GLD_IMG_SIGN_KEY_TYPE", 0xA8, 0},
    {"SB_GLD_IMG_BLDR_TYPE_VAL", 0xAC, 0},
    {"SB_GLD_IMG_SIGN_ENV_ADDR", 0xB0, 0},
    {"SB_GLD_IMG_SIGN_ENV_SIZE", 0xB4, 0},
    {"SB_GLD_FPGA_IMG_VALIDATION", 0xB8, 0},
    {"SB_GLD_IMG_BLDR_MON", 0xBC, 0},
    {"SB_UPGD_IMG_SIGN_RESULT", 0xC0, 0},
    {"SB_UPGD_IMG_SIGN_KEY_IDX", 0xC4, 0},
    {"SB_UPGD_IMG_SIGN_KEY_TYPE", 0xC8, 0},
    {"SB_UPGD_IMG_BLDR_TYPE_VAL", 0xCC, 0},
    {"SB_UPGD_IMG_SIGN_ENV_ADDR", 0xD0, 0},
    {"SB_UPGD_IMG_SIGN_ENV_SIZE", 0xD4, 0},
    {"SB_UPGD_FPGA_IMG_VALIDATION", 0xD8, 0},
    {"SB_UPGD_IMG_BLDR_MON", 0xDC, 0},
    {"SB_SYS_STATUS", 0xE0, 0},
    {"RTC_EVENT_LOG_TRIGGER", 0x340, 0},
    {"INTERNAL_TIMER", 0x344, 0},
    {"CAPTURE_PLUSE", 0x350, 0},
    {"HW_CLCK", 0x354, 0},
    {"HW_CLCK_2_SUP", 0x358, 0},
    {"HW_CLCK_2_LC1", 0x360, 0},
    {"HW_CLCK_2_LC2", 0x364, 0},
    {"HW_CLCK_2_LC3", 0x368, 0},
    {"HW_CLCK_2_LC4", 0x36C, 0},
    {"HW_CLCK_2_LC5", 0x370, 0},
    {"HW_CLCK_2_LC6", 0x374, 0},
    {"HW_CLCK_2_LC7", 0x378, 0},
    {"HW_CLCK_2_LC8", 0x37C, 0},
    {"HW_CLCK_2_LC9", 0x380, 0},
    {"HW_CLCK_2_LC10", 0x384, 0},
    {"HW_CLCK_2_LC11", 0x388, 0},
    {"HW_CLCK_2_LC12", 0x38C, 0},
    {"HW_CLCK_2_LC13", 0x390, 0},
    {"HW_CLCK_2_LC14", 0x394, 0},
    {"HW_CLCK_2_LC15", 0x398, 0},
    {"HW_CLCK_2_LC16", 0x39C, 0},
    {"DHS_PTP_CLK_ACC_CTRL_STATUS", 0x3B0, 0},
    {"DHS_PTP_CLK_HI_CTRL_STATUS", 0x3B4, 0},
    {"DHS_PTP_CLK_MD_CTRL_STATUS", 0x3B8, 0},
    {"DHS_PTP_CLK_LO_CTRL_STATUS", 0x3BC, 0},
    {"CFG_PTP_CLOCK_ACC_CTRL_STATUS", 0x3C0, 0},
    {"CFG_PTP_CLOCK_SEC", 0x3C4, 0},
    {"CFG_PTP_CLOCK_BASE", 0x3C8, 0},
    {"CFG_PTP_ADJ_ACC_CTRL_STATUS", 0x3D0, 0},
    {"CFG_PTP_ADJ_SEC_HI", 0x3D4, 0},
    {"CFG_PTP_ADJ_SEC_LO", 0x3D8, 0},
    {"CFG_PTP_ADJ_SEC_NANOSEC", 0x3DC, 0},
    {"STA_PTP_CLOCK_ACC_CTRL_STATUS", 0x3E0, 0},
    {"STA_PTP_CLOCK_HI", 0x3E4, 0},
    {"STA_PTP_CLOCK_MD", 0x3E8, 0},
    {"STA_PTP_CLOCK_LO", 0x3EC, 0},
    {nullptr, 0, 0},
};

// Offsets 0x330, 0x334 and 0x338 are the three registers that sup_arb.cpp uses for arbitration,
// and 0x250 is where it writes this card's POST code. The offsets are repeated there as constants,
// so a change has to be made in both places or a name will point at another register than the one
// the code drives.
const swd_iofpga_reg_name_t iofpga_fpga_card_ctrl_register_group_rp[] = {
    {"WDOG_CONTROL_STATUS", 0x60, 0},
    {"WDOG_RESET", 0x64, 0},
    {"BIOS_CONTROL", 0x68, 0},
    {"EJECTOR_PWR_DOWN_CTRL", 0x6C, 0},
    {"EJECTOR_STATUS", 0x70, 0},
    {"PWR_CYCLE_CTRL_REG", 0x74, 0},
    {"PWR_SHUTDOWN_CTRL_REG", 0x78, 0},
    {"SUP_LED_CTRL", 0x80, 0},
    {"RESET_CONTROL", 0x84, 0},
    {"RESET_CAUSE", 0x88, 0},
    {"SYS_LED_CTRL", 0x8C, 0},
    {"DBG_LED", 0x90, 0},
    {"TEST_CONTROL", 0xF8, 0},
    {"CONSOLE_REDIRECT", 0xFC, 0},
    {"SUP_SC_PRST_ERR_CODE", 0x250, 0},
    {"SUP_OK", 0x300, 0},
    {"SUP_STATUS", 0x304, 0},
    {"SUP_CONTROL", 0x308, 0},
    {"SUP_ARBITRATION_CONTROL", 0x330, 0},
    {"S2S_COMMAND", 0x334, 0},
    {"S2S_STATUS", 0x338, 0},
    {nullptr, 0, 0},
};

// The source registers from 0x120 to 0x128 have their enable registers 0x20 higher: MISC_INT_SRC
// at 0x128 pairs with MISC_INT_EN at 0x148. The summary status at 0x100 does not follow that step,
// as its enable is the next register, 0x104.
const swd_iofpga_reg_name_t iofpga_fpga_card_interrupt_register_group_rp[] = {
    {"SUP_INT_STATUS", 0x100, 0},
    {"SUP_INT_EN", 0x104, 0},
    {"SUP_INT_TST", 0x108, 0},
    {"PMB_ALRT_INT_SRC", 0x120, 0},
    {"PMB_RDY_INT_SRC_REG", 0x124, 0},
    {"MISC_INT_SRC", 0x128, 0},
    {"PMB_ALRT_INT_EN", 0x140, 0},
    {"PMB_RD_READY_INT_EN", 0x144, 0},
    {"MISC_INT_EN", 0x148, 0},
    {nullptr, 0, 0},
};

// Runs without a gap from 0x10 to 0x50 in steps of 4. The boot mode is at 0x50 here but at 0x40 on
// the system controller, where 0x50 is PWR_DEBUG, so the scratch tables of the two cards cannot be
// shared.
const swd_iofpga_reg_name_t iofpga_fpga_scratch_register_group_rp[] = {
    {"BOOTLOADER_RUNNING_VERSION", 0x10, 0},
    {"RESET_CARD_PRESENCE_MAP", 0x14, 0},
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
    {"PSCR_REG_5", 0x40, 0},
    {"PSCR_REG_6", 0x44, 0},
    {"PSCR_REG_7", 0x48, 0},
    {"PSCR_REG_8", 0x4C, 0},
    {"BOOTLOADER_BOOT_MODE", 0x50, 0},
    {nullptr, 0, 0},
};

// IDPROM data takes two registers, DATA and UDATA 4 bytes higher, placed well away from the
// control register: the card's are at 0x2A8 and 0x2AC, its control at 0x20C.
const swd_iofpga_reg_name_t iofpga_fpga_card_dev_acc_group_rp[] = {
    {"CHS_IDPROM_CTRL_STATUS", 0x200, 0},
    {"HOT_SW_TMP_ACC_CTRL_STATUS", 0x204, 0},
    {"PWR_VLT_CTRL_STATUS", 0x208, 0},
    {"CRD_IDPROM_ACC_CTRL_STATUS", 0x20C, 0},
    {"HOT_SW_TMP_ACC_REG", 0x244, 0},
    {"PWR_SEQ_TMP_ACC_REG", 0x248, 0},
    {"CHS_IDPROM_ACC_DATA", 0x2A0, 0},
    {"CHS_IDPROM_ACC_UDATA", 0x2A4, 0},
    {"CRD_IDPROM_ACC_DATA", 0x2A8, 0},
    {"CRD_IDPROM_ACC_UDATA", 0x2AC, 0},
    {nullptr, 0, 0},
};

// The out pointer is written without a check, so it must not be null. The card is not looked at
// and may be null.
int pqx7k_hal_rp_get_iofpga_reg_card_specific(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_rp_register_group;
    return 0;
}
// There is no failing path: the result is 0 whatever card is passed, so it does not tell whether
// the card is of this kind.
int pqx7k_hal_rp_get_iofpga_reg_card_ctrl(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_card_ctrl_register_group_rp;
    return 0;
}
int pqx7k_hal_rp_get_iofpga_reg_card_interrupt(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_card_interrupt_register_group_rp;
    return 0;
}
int pqx7k_hal_rp_get_iofpga_reg_card_scratch(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_scratch_register_group_rp;
    return 0;
}
int pqx7k_hal_rp_get_iofpga_reg_card_dev_acc(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = iofpga_fpga_card_dev_acc_group_rp;
    return 0;
}

} // extern "C"
