// Register-name groups of the fixed family (slots 22 to 26): the 2RU tables and the 1RU ones
// (the "daxel" tables), chosen by board type; an unknown board gets the 2RU tables with a trace.
#include "halvorn_internal.h"

extern "C" {

// The null name ends the table, as in the other tables here, so a reader needs no length and a new
// entry must go before it. This group is handed out for every board.
const swd_iofpga_reg_name_t iofpga_fpga_cpu_register_group[] = {
    {"SB_GLD_IMG_SIGN_RESULT", 0xa0, 0}, {"SB_GLD_IMG_SIGN_KEY_IDX", 0xa4, 0}, {"SB_GLD_IMG_SIGN_KEY_TYPE", 0xa8, 0},
    {"SB_GLD_IMG_BLDR_TYPE_VAL", 0xac, 0}, {"SB_GLD_IMG_SIGN_ENV_ADDR", 0xb0, 0},
    {"SB_GLD_IMG_SIGN_ENV_SIZE", 0xb4, 0}, {"SB_GLD_FPGA_IMG_VALIDATION", 0xb8, 0}, {"SB_GLD_IMG_BLDR_MON", 0xbc, 0},
    {"SB_UPGD_IMG_SIGN_RESULT", 0xc0, 0}, {"SB_UPGD_IMG_SIGN_KEY_IDX", 0xc4, 0},
    {"SB_UPGD_IMG_SIGN_KEY_TYPE", 0xc8, 0}, {"SB_UPGD_IMG_BLDR_TYPE_VAL", 0xcc, 0},
    {"SB_UPGD_IMG_SIGN_ENV_ADDR", 0xd0, 0}, {"SB_UPGD_IMG_SIGN_ENV_SIZE", 0xd4, 0},
    {"SB_UPGD_FPGA_IMG_VALIDATION", 0xd8, 0}, {"SB_UPGD_IMG_BLDR_MON", 0xdc, 0}, {"SB_SYS_STATUS", 0xe0, 0},
    {"RTC_EVENT_LOG_TRIGGER", 0x340, 0}, {"INTERNAL_TIMER", 0x344, 0}, {"CAPTURE_PLUSE", 0x350, 0},
    {nullptr, 0, 0},
};

// The offsets run without a gap from 0x10 to 0x50 in steps of 4. BOARD_VOLTAGE_MARG_CFG at 0x3c is
// the register that halvorn_hal_get_vmarg_config reads.
const swd_iofpga_reg_name_t iofpga_fpga_scratch_register_group_halvorn[] = {
    {"BOOTLOADER_RUNNING_VERSION", 0x10, 0}, {"RESET_CARD_PRESENCE_MAP", 0x14, 0}, {"LOCAL_HOST_EVENT", 0x18, 0},
    {"SCR_REG_4", 0x1c, 0}, {"SCR_REG_5", 0x20, 0}, {"SCR_REG_6", 0x24, 0}, {"SCR_REG_7", 0x28, 0},
    {"LAST_RESET_REASON", 0x2c, 0}, {"PSCR_REG_1", 0x30, 0}, {"BOOTUP_FAILURE_INJECTION_CFG", 0x34, 0},
    {"PSCR_REG_3", 0x38, 0}, {"BOARD_VOLTAGE_MARG_CFG", 0x3c, 0}, {"PSCR_REG_5", 0x40, 0}, {"PSCR_REG_6", 0x44, 0},
    {"PSCR_REG_7", 0x48, 0}, {"PSCR_REG_8", 0x4c, 0}, {"BOOTLOADER_BOOT_MODE", 0x50, 0},
    {nullptr, 0, 0},
};

// Holds the control entries that both board families share, so a change here reaches both tables.
// It has no trailing comma and no end entry; each table that expands it supplies both.
#define HALVORN_CTRL_COMMON                                                                                          \
    {"WDOG_CONTROL_STATUS", 0x60, 0}, {"WDOG_RESET", 0x64, 0}, {"BIOS_CONTROL", 0x68, 0},                           \
        {"PWR_CYCLE_CTRL_REG", 0x74, 0}, {"PWR_SHUTDOWN_CTRL_REG", 0x78, 0}, {"RESET_CONTROL", 0x84, 0},            \
        {"RESET_CAUSE", 0x88, 0}, {"FPGA_RSU_STS_CPU", 0x8c, 0}, {"MISC_CONTROL_REG", 0x308, 0}

// An offset alone does not identify a register: 0x8c appears with third values 0, 1 and 2, under
// three different names. Any lookup by offset has to compare both numbers.
const swd_iofpga_reg_name_t iofpga_fpga_card_ctrl_register_group_halvorn[] = {
    HALVORN_CTRL_COMMON,
    {"FPGA_RSU_STS(MB)", 0x8c, 1}, {"RST_CAUSE(MB)", 0x90, 1}, {"TEST_CONTROL(MB)", 0xf8, 1}, {"PWR_DBG(MB)", 0x50, 1},
    {"FPGA_RSU_STS(DC)", 0x8c, 2}, {"JERICHO_CTRL_0(MB)", 0x3a0, 1}, {"JERICHO_CTRL_1(MB)", 0x3a4, 1},
    {"GREEN_MODE_POWER_REG(MB)", 0x3f8, 1}, {"JERICHO_CTRL_0(DC)", 0x3a0, 2}, {"JERICHO_CTRL_1(DC)", 0x3a4, 2},
    {"FE3200_CTRL_REG(DC)", 0x3f0, 2}, {"GREEN_MODE_POWER_REG(DC)", 0x3f8, 2},
    {nullptr, 0, 0},
};

// Has no entries with third value 2. The entries after the common ones also stand in another order
// than in the 2RU table, so an index found in one table must not be used in the other.
const swd_iofpga_reg_name_t iofpga_fpga_card_ctrl_register_group_daxel[] = {
    HALVORN_CTRL_COMMON,
    {"PWR_DBG(MB)", 0x50, 1}, {"FPGA_RSU_STS(MB)", 0x8c, 1}, {"RST_CAUSE(MB)", 0x90, 1}, {"TEST_CONTROL(MB)", 0xf8, 1},
    {nullptr, 0, 0},
};
#undef HALVORN_CTRL_COMMON

// Offset 0x140 has two names in this list, PMB_ALRT_INT_EN first and PMB_ALRT_EN later, so a
// search by offset that stops at the first match reports the former.
#define HALVORN_INTR_COMMON                                                                                          \
    {"GLOBAL_INT_STATUS_REG", 0x100, 0}, {"GLOBAL_INT_EN", 0x104, 0}, {"GLOBAL_INT_TEST", 0x108, 0},                \
        {"PMB_ALRT_INT_SRC", 0x120, 0}, {"PMB_RDY_INT_SRC_REG", 0x124, 0}, {"PMB_ALRT_INT_EN", 0x140, 0},           \
        {"PMB_RD_READY_INT_EN", 0x144, 0}, {"MISC_INT_EN", 0x148, 0}, {"PMB_ALRT_EN", 0x140, 0},                    \
        {"PWR_RAIL_EN", 0x150, 0}, {"PWR_RAIL_STS", 0x154, 0}, {"PWR_GLITCH_INT_EN", 0x158, 0},                     \
        {"CPU_ERR_STA", 0x160, 0}

// After the common entries, the third value again separates registers at equal offsets: 0x164 is
// CPU_ERR_INT_EN with 0, JERICHO_INT_EN(MB) with 1 and JERICHO_INT_EN(DC) with 2.
const swd_iofpga_reg_name_t iofpga_fpga_card_interrupt_register_group_halvorn[] = {
    HALVORN_INTR_COMMON,
    {"CPU_ERR_INT_EN", 0x164, 0}, {"JER_INT_SRC_REGMB", 0x124, 1}, {"GBL_INT_EN(MB)", 0x140, 1},
    {"GBL_INT_EN(MB)", 0x140, 1}, {"PMB_AL_INT_EN(MB)", 0x150, 1}, {"I2C_SMBUS_ACC_TRANS_INT_EN(MB)", 0x154, 1},
    {"PM_GLITCH_INT_EN(MB)", 0x15c, 1}, {"MVL_INT_EN", 0x160, 1}, {"JERICHO_INT_EN(MB)", 0x164, 1},
    {"JER_INT_SRC_REG(DC)", 0x124, 2}, {"GBL_INT_EN(DC)", 0x140, 2}, {"PMB_AL_INT_EN(DC)", 0x150, 2},
    {"I2C_SMBUS_ACC_TRANS_INT_EN(DC)", 0x154, 2}, {"PM_GLITCH_INT_EN(DC)", 0x15c, 2},
    {"JERICHO_INT_EN(DC)", 0x164, 2},
    {nullptr, 0, 0},
};

// The 1RU set adds only four entries to the common ones. MVL_INT_EN shares offset 0x160 with the
// common CPU_ERR_STA and differs from it by its third value, 1 against 0.
const swd_iofpga_reg_name_t iofpga_fpga_card_interrupt_register_group_daxel[] = {
    HALVORN_INTR_COMMON,
    {"MVL_INT_EN", 0x160, 1}, {"CPU_ERR_INT_EN", 0x164, 0}, {"JER_INT_SRC_REG(MB)", 0x124, 1},
    {"JERICHO_INT_EN(MB)", 0x164, 1},
    {nullptr, 0, 0},
};
#undef HALVORN_INTR_COMMON

// As with the other two macros, this is a bare entry list that works only inside an array
// initializer, and it is undefined after its last use.
#define HALVORN_DEV_ACC_COMMON                                                                                       \
    {"TEMP_FAN_DA_CTRL", 0x204, 0}, {"PWR_VLT_CTRL_STATUS", 0x208, 0}, {"CRD_IDPROM_ACC_CTRL_STATUS", 0x20c, 0},    \
        {"PMB_DATA_FAN_PSU", 0x244, 0}, {"PWR_SEQ_TMP_ACC_REG", 0x248, 0}, {"CRD_IDPROM_ACC_DATA", 0x2a8, 0},       \
        {"CRD_IDPROM_ACC_UDATA", 0x2ac, 0}

// Adds the voltage control register at 0x208 for third values 1 and 2; the common list already has
// it for 0.
const swd_iofpga_reg_name_t iofpga_fpga_card_dev_acc_group_halvorn[] = {
    HALVORN_DEV_ACC_COMMON,
    {"PWR_VLT_CTRL_STATUS(MB)", 0x208, 1}, {"PWR_VLT_CTRL_STATUS(DC)", 0x208, 2},
    {nullptr, 0, 0},
};

// Nothing beyond the common entries, but the end entry is still needed because the macro does not
// bring one.
const swd_iofpga_reg_name_t iofpga_fpga_card_dev_acc_group_daxel[] = {
    HALVORN_DEV_ACC_COMMON,
    {nullptr, 0, 0},
};
#undef HALVORN_DEV_ACC_COMMON

} // extern "C"

namespace halvorn {
namespace {

// Used only in the trace text. The fallback itself is the 2RU table returned at the end of pick,
// so changing this number alone would make the trace disagree with the result.
constexpr uint32_t kDefaultBoard = 0x60020100;

// The 2RU or the 1RU table by board; any other board takes the 2RU one, traced with its group.
const swd_iofpga_reg_name_t *pick(const swd_card_info_t *card, const swd_iofpga_reg_name_t *ru2,
                                  const swd_iofpga_reg_name_t *ru1, const char *group) {
    // A null card is treated as board type 0 and goes through the same tests as a real one, so it
    // is never dereferenced.
    const uint32_t b = card ? card->board_type : 0;
    // The 2RU test comes first, so it would win if a board type ever satisfied both.
    if (is_2ru(b)) return ru2;
    if (is_1ru(b)) return ru1;
    trace_mgbl("[HALVORN MGBL ERROR]: Unknown board_type 0x%x  to choose card %s register group . Defaulting to board "
               "type 0x%x\n",
               b, group, kDefaultBoard);
    return ru2;
}

// The result is 1 even when out is null, so it does not tell whether a table was stored. The
// tables are constant and static: the caller gets a plain pointer that stays valid and must not be
// freed.
int answer(const swd_iofpga_reg_name_t **out, const swd_iofpga_reg_name_t *table) {
    if (out) *out = table;
    return 1;
}

} // namespace
} // namespace halvorn

using namespace halvorn;

extern "C" {

// The card is ignored because there is one table for all boards, so no board check is made and no
// unknown-board trace can come from here.
int halvorn_hal_get_iofpga_reg_card_specific(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    return answer(out, iofpga_fpga_cpu_register_group);
}
// Board-independent like the group above; a null card is fine.
int halvorn_hal_get_iofpga_reg_card_scratch(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    return answer(out, iofpga_fpga_scratch_register_group_halvorn);
}
// pick runs before answer looks at out, so an unknown board is traced even when the caller passes
// no place for the table.
int halvorn_hal_get_iofpga_reg_card_ctrl(const swd_iofpga_reg_name_t **out, swd_card_info_t *card) {
    return answer(out, pick(card, iofpga_fpga_card_ctrl_register_group_halvorn,
                            iofpga_fpga_card_ctrl_register_group_daxel, "control"));
}
// Takes the same board decision as the control group. Each call decides anew, so an unknown board
// is traced once per group asked for.
int halvorn_hal_get_iofpga_reg_card_interrupt(const swd_iofpga_reg_name_t **out, swd_card_info_t *card) {
    return answer(out, pick(card, iofpga_fpga_card_interrupt_register_group_halvorn,
                            iofpga_fpga_card_interrupt_register_group_daxel, "interrrupt"));
}
// The last string only names the group in the trace; it has no part in choosing the table.
int halvorn_hal_get_iofpga_reg_card_dev_acc(const swd_iofpga_reg_name_t **out, swd_card_info_t *card) {
    return answer(out, pick(card, iofpga_fpga_card_dev_acc_group_halvorn, iofpga_fpga_card_dev_acc_group_daxel,
                            "dev access"));
}

} // extern "C"
