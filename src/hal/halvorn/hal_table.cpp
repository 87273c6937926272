// The fixed build's one static table, its binding, trace buffers, plug-in list and syslog
// records, and the interrupt slots' dispatch by system size.
#include "halvorn_internal.h"
#include "halvorn_irq.h"
#include "iofpga_access.h"

extern "C" {
// These start out null as globals, and swd_hal_vft_init opens only the ones that are still null.
vtrace_hdl_t swd_halvorn_vtrace_main;
vtrace_hdl_t swd_halvorn_vtrace_idprom;
vtrace_hdl_t swd_halvorn_vtrace_vdui;
vtrace_hdl_t swd_halvorn_vtrace_isr;
vtrace_hdl_t swd_halvorn_vtrace_mgbl;

// Outside plug-ins: reached through their init functions only. Weak: a plug-in whose library is
// not in the daemon's process has no init, and the registry skips that entry.
__attribute__((weak)) uint64_t ledmgr_plugin_init(swd_plugin_ctx_t *ctx);
__attribute__((weak)) uint64_t slice_mgr_lib_init(swd_plugin_ctx_t *ctx);
__attribute__((weak)) uint64_t halvorn_fan_swd_plugin_init(swd_plugin_ctx_t *ctx);
__attribute__((weak)) uint64_t halvorn_psu_swd_plugin_init(swd_plugin_ctx_t *ctx);
__attribute__((weak)) uint64_t sfe_swd_plugin_init(swd_plugin_ctx_t *ctx);

// The statistics-FPGA flash library's set-up, placed in the table as it is.
__attribute__((weak)) void pqx7k_hal_init_stats_spiflash(swd_card_info_t *card);

// The daemon's own records of the CPU board interrupts.
__attribute__((weak)) const ysm_msg_rec_t *ysm_msg_rec_slotwarden_cpu_board_intr_getfn(void);
__attribute__((weak)) const ysm_msg_rec_t *ysm_msg_rec_slotwarden_cpu_err_intr_getfn(void);
}

namespace halvorn {

// The result is 0 on success, and callers in this family pass any other value to strerror. Many of
// them leave out the instance, so the default in the declaration decides which FPGA they reach.
int reg_rd(uint32_t off, uint32_t *v, uint8_t inst) { return iofpga_pci_read_memory_v2(off, v, inst); }
int reg_wr(uint32_t off, uint32_t v, uint8_t inst) { return iofpga_pci_write_memory_v2(off, v, inst); }

namespace {

// Drops the function's type for table members declared as plain pointers. The compiler can then no
// longer check the signature, so a function changed behind such a slot must be matched by hand
// with what its callers cast to. Members assigned without this helper are still checked.
template <typename F> void *slot(F *fn) { return reinterpret_cast<void *>(fn); }

// The statistics library's set-up returns nothing; the slot's type answers 0.
int init_stats_spiflash(swd_card_info_t *card) {
    // An absent library also answers 0, so the caller cannot tell it from a completed set-up.
    if (pqx7k_hal_init_stats_spiflash) pqx7k_hal_init_stats_spiflash(card);
    return 0;
}

// Built once, during static initialisation. It is not const because swd_hal_vft_init hands out a
// writable pointer, and every caller shares this one object.
swd_hal_vft_t g_table = [] {
    // The empty braces zero the table, so a slot not assigned below is null.
    swd_hal_vft_t t{};
    t.hal_init_card = halvorn_hal_init_card;
    t.hal_enable_interrupts = slot(halvorn_hal_enable_interrupts);
    t.hal_board_interrupt_handler = slot(halvorn_hal_board_interrupt_handler);
    t.hal_init_rack_db = halvorn_hal_init_rack_db;
    t.hal_init_hw_arb = halvorn_hal_init_hw_arb;
    t.hal_get_card_presence_map = halvorn_hal_get_card_presence_map;
    t.hal_check_fpga_primary_image = slot(halvorn_hal_check_fpga_primary_image);
    t.hal_check_bootldr_primary_image = slot(halvorn_hal_check_bootldr_primary_image);
    t.hal_get_bootldr_info_str = slot(halvorn_hal_get_bootldr_info_str);
    t.hal_process_bp_mac_addr_blk = halvorn_hal_process_bp_mac_addr_blk;
    t.hal_get_plugin_list = slot(halvorn_hal_get_plugin_list);
    t.hal_card_shutting_down_hdlr = halvorn_hal_card_shutting_down_hdlr;
    t.hal_get_peer_slot = slot(halvorn_hal_get_peer_slot);
    t.hal_chk_peer_presence = slot(halvorn_hal_chk_peer_presence);
    t.hal_interrupt_polling = slot(halvorn_hal_interrupt_polling);
    t.hal_get_iofpga_reg_card_specific = slot(halvorn_hal_get_iofpga_reg_card_specific);
    t.hal_get_iofpga_reg_card_ctrl = slot(halvorn_hal_get_iofpga_reg_card_ctrl);
    t.hal_get_iofpga_reg_card_interrupt = slot(halvorn_hal_get_iofpga_reg_card_interrupt);
    t.hal_get_iofpga_reg_card_scratch = slot(halvorn_hal_get_iofpga_reg_card_scratch);
    t.hal_get_iofpga_reg_card_dev_acc = slot(halvorn_hal_get_iofpga_reg_card_dev_acc);
    // The map and its kind lookup go together: the value that hal_get_spmap_type returns is the
    // kind that this slot expects.
    t.hal_get_spiflash_map = slot(halvorn_hal_get_spiflash_map);
    t.hal_get_spmap_type = slot(halvorn_hal_get_spmap_type);
    t.hal_get_card_idprom = halvorn_hal_get_card_idprom;
    t.hal_get_card_db_idprom = halvorn_hal_get_card_db_idprom;
    t.hal_get_chassis_idprom = halvorn_hal_get_chassis_idprom;
    t.hal_check_chassis_idprom = halvorn_hal_check_chassis_idprom;
    t.hal_init_bootldr_flash = halvorn_hal_init_bootldr_flash;
    t.hal_get_upgradable_list = slot(halvorn_hal_get_upgradable_list);
    t.hal_start_a_timer = halvorn_hal_start_a_timer;
    t.hal_get_flash_bp_type = slot(halvorn_hal_get_flash_bp_type);
    t.hal_get_bootup_fault_injection_cfg = halvorn_hal_get_bootup_fault_injection_cfg;
    t.hal_set_bootup_fault_injection_cfg = halvorn_hal_set_bootup_fault_injection_cfg;
    t.hal_decode_reset_reason = slot(halvorn_hal_decode_reset_reason);
    t.hal_flash_wp_by_dip_switch = slot(halvorn_hal_flash_wp_by_dip_switch);
    t.hal_iofpga_get_version = slot(halvorn_hal_iofpga_get_version);
    t.hal_auto_fpd_upgrade_on_reload = slot(halvorn_hal_auto_fpd_upgrade_on_reload);
    // This slot and the next decide by the same version test, so with equal arguments and no skip
    // request or force, a region that is not unlocked is reported as one to skip.
    t.hal_unlock_me_region = slot(halvorn_hal_unlock_me_region);
    t.hal_skip_me_region = slot(halvorn_hal_skip_me_region);
    t.hal_controller_fw_supported = slot(halvorn_hal_controller_fw_supported);
    // Points to the local wrapper and not to the weak function, so the slot is filled even when
    // the statistics library is absent.
    t.hal_init_stats_spiflash = init_stats_spiflash;
    t.hal_asic_mac_startup_fix = halvorn_hal_asic_mac_startup_fix;
    t.hal_trz_reset_device = slot(halvorn_hal_trz_reset_device);
    t.hal_trz_platform_read = slot(halvorn_hal_trz_platform_read);
    t.hal_trz_platform_write = slot(halvorn_hal_trz_platform_write);
    t.hal_get_group_type = slot(halvorn_hal_get_group_type);
    t.hal_get_sensor_value = slot(halvorn_hal_get_sensor_value);
    t.hal_set_sensor_value = slot(halvorn_hal_set_sensor_value);
    t.hal_get_common_callout_vft = slot(halvorn_hal_get_common_callout_vft);
    t.hal_sensor_supported = slot(halvorn_hal_sensor_supported);
    t.hal_get_vmarg_config = slot(halvorn_hal_get_vmarg_config);
    t.name = "HALVORN Slotwarden HAL VFT ";
    return t;
}();

// Describes one trace buffer to open, with the daemon's buffer that it belongs under.
struct Buffer {
    vtrace_hdl_t *handle;
    const char *name;
    uint32_t size;
    // The address of the parent's handle, not its value: this table is constant data, and the
    // handle is read only when the buffer is opened.
    vtrace_hdl_t *parent;
};
const Buffer kBuffers[] = {
    {&swd_halvorn_vtrace_main, "swd_hal_main", 30000, &slotwarden_vtrace_main},
    {&swd_halvorn_vtrace_idprom, "swd_hal_idprom", 10000, &slotwarden_vtrace_idprom},
    {&swd_halvorn_vtrace_vdui, "swd_hal_vdui", 30000, &slotwarden_vtrace_vdui},
    {&swd_halvorn_vtrace_isr, "swd_hal_isr", 30000, &slotwarden_vtrace_isr},
    {&swd_halvorn_vtrace_mgbl, "swd_hal_mgbl", 5000, &slotwarden_vtrace_mgbl},
};

// An absent plug-in keeps its entry with a null init function, so the count is five in every
// process. The array is writable and is handed out directly.
swd_plugin_entry_t g_plugins[] = {
    {"HALVORN LED Mgr", ledmgr_plugin_init, nullptr},       {"slice_mgr Plugin", slice_mgr_lib_init, nullptr},
    {"HALVORN Fan Tray", halvorn_fan_swd_plugin_init, nullptr}, {"HALVORN PSU", halvorn_psu_swd_plugin_init, nullptr},
    {"SFE Plugin", sfe_swd_plugin_init, nullptr},
};

// Syslog records: facility SLOTWARDEN, category DRIVER, id 0x19200000 + index (alphabetical).
#define HALVORN_MSG(idx, MNEMONIC, lower, sev, fmt)                                                                 \
    const ysm_msg_rec_t rec_##lower = {0, uint64_t(uintptr_t(fmt)), 0, uint64_t(uintptr_t("SLOTWARDEN")),           \
                                       uint64_t(uintptr_t("DRIVER")), uint64_t(uintptr_t(#MNEMONIC)),                \
                                       uint64_t(sev) << 16, 0, 0x19200000u + (idx)};
// Each record holds its strings as integer addresses, which stay valid because literals live as
// long as the process. The compiler cannot check such a format against its arguments, so the
// number of %s must match what the emit function passes. The severity sits 16 bits up: 3 is stored
// as 0x30000.
HALVORN_MSG(0, CHASSIS_IDPROM_READ_FAIL, chassis_idprom_read_fail, 3,
            "CHASSIS  IDPROM READ FAILURE using FAKE backup file (%s)")
HALVORN_MSG(1, CPU_INTERRUPT, cpu_interrupt, 3, "SLOTWARDEN CPU IOFPGA Interrupt (%s)")
HALVORN_MSG(2, IOFPGA_BOARD_SHUT, iofpga_board_shut, 3, "SLOTWARDEN %s-IOFPGA Board shutdown Interrupt (%s)")
HALVORN_MSG(3, IOFPGA_EXT_ALARM, iofpga_ext_alarm, 6, "SLOTWARDEN %s-IOFPGA Ext Alarm Interrupt (%s)")
HALVORN_MSG(4, IOFPGA_GREEN_MODE_PWR_UPDT, iofpga_green_mode_pwr_updt, 4,
            "SLOTWARDEN %s-IOFPGA Green Mode Power Interrupt (%s)")
HALVORN_MSG(5, IOFPGA_INTERRUPT, iofpga_interrupt, 3, "SLOTWARDEN %s-IOFPGA Interrupt (%s)")
HALVORN_MSG(6, IOFPGA_PWR_GLITCH, iofpga_pwr_glitch, 4, "SLOTWARDEN %s-IOFPGA Power Glitch Interrupt (%s)")
HALVORN_MSG(7, LOCAL_CARD_IDPROM_READ_FAIL, local_card_idprom_read_fail, 3,
            "Local card IDPROM READ FAILURE using FAKE backup file (%s)")
HALVORN_MSG(8, SEU_ERROR, seu_error, 3,
            "SLOTWARDEN %s - SEU Event detected : %s . If other problems follow after thiserror, please contact "
            "support.")
#undef HALVORN_MSG

// One interrupt dispatch: the board's system size picks the operations.
const irq::Ops *irq_ops(const swd_card_info_t *card) {
    // Null stands for a missing card as well as for a board of neither size, so callers test the
    // result once and may then use the card.
    if (!card) return nullptr;
    if (is_2ru(card->board_type)) return &irq::ops_2ru();
    if (is_1ru(card->board_type)) return &irq::ops_1ru();
    return nullptr;
}

// Takes the severity from the record, so changing it in the table is enough. A null record is
// dropped silently.
template <typename... A> void emit(const ysm_msg_rec_t *rec, A... a) {
    if (rec) ysm_errmsg(rec, YSM_REC_SEVERITY(rec), a...);
}

} // namespace

namespace irq {
void emit_cpu_board_intr(const char *a, const char *b) {
    // Two things can be absent: the getter, tested here because it is weak, and the record that it
    // returns, tested in emit.
    if (ysm_msg_rec_slotwarden_cpu_board_intr_getfn) emit(ysm_msg_rec_slotwarden_cpu_board_intr_getfn(), a, b);
}
void emit_cpu_err_intr(const char *d) {
    if (ysm_msg_rec_slotwarden_cpu_err_intr_getfn) emit(ysm_msg_rec_slotwarden_cpu_err_intr_getfn(), d);
}
// Uses the record defined above, so unlike the two before it this one does not depend on the
// daemon's getters.
void emit_cpu_interrupt(const char *d) { emit(&rec_cpu_interrupt, d); }
// In this record and the next four, the first string lands just before "-IOFPGA" or the dash and
// the second holds the detail. Swapping them would still compile, as both have the same type.
void emit_iofpga_board_shut(const char *b, const char *d) { emit(&rec_iofpga_board_shut, b, d); }
void emit_iofpga_ext_alarm(const char *b, const char *d) { emit(&rec_iofpga_ext_alarm, b, d); }
void emit_iofpga_green_mode_pwr_updt(const char *b, const char *d) { emit(&rec_iofpga_green_mode_pwr_updt, b, d); }
void emit_iofpga_interrupt(const char *b, const char *d) { emit(&rec_iofpga_interrupt, b, d); }
void emit_iofpga_pwr_glitch(const char *b, const char *d) { emit(&rec_iofpga_pwr_glitch, b, d); }
void emit_seu_error(const char *b, const char *d) { emit(&rec_seu_error, b, d); }
} // namespace irq

} // namespace halvorn

using namespace halvorn;

extern "C" {

// May be called again: the table is the same one, and only buffers that are not yet open are
// tried, so a failed open gets another chance. The parent handles are read during this call, so a
// parent opened later has no effect on a buffer already open. A null out skips the binding but not
// the traces.
void swd_hal_vft_init(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *) {
    if (out) *out = &g_table;
    if (!open_traces) return;
    // Each under the daemon's buffer of the same role; a failed open leaves the handle NULL, which
    // the trace library ignores.
    for (const Buffer &b : kBuffers)
        if (!*b.handle) vtrace_open_internal(b.handle, b.name, b.size, 64, "src/hal/halvorn", "halvorn_misc", *b.parent);
}

// Either pointer may be null. The list is static and must not be freed.
void halvorn_hal_get_plugin_list(swd_plugin_entry_t **list, uint32_t *count) {
    if (list) *list = g_plugins;
    if (count) *count = sizeof g_plugins / sizeof g_plugins[0];
}

// Answers 22, which is EINVAL, when no operations match the card, and the message then shows board
// type 0 for a null card.
int halvorn_hal_enable_interrupts(swd_card_info_t *card, uint32_t inst, char *errbuf, uint32_t size) {
    const irq::Ops *ops = irq_ops(card);
    if (!ops) {
        set_reason(errbuf, size, "Incorrect board type: 0x%x to enablebase board interrupts", card ? card->board_type : 0);
        return 22;
    }
    // The card cannot be null from here on, since irq_ops gives no operations for a null one.
    const int rc = ops->enable(card, inst, errbuf, size);
    // The larger system reports any failure as 22; the smaller one's result is its own.
    return (is_2ru(card->board_type) && rc) ? 22 : rc;
}

// Returns 22 only when no operations match. What the loop itself answers is not passed on, so 0
// means just that the loop came back.
int halvorn_hal_board_interrupt_handler(swd_card_info_t *card, uint32_t inst, char *errbuf, uint32_t size) {
    const irq::Ops *ops = irq_ops(card);
    if (!ops) {
        // The type is printed in decimal here but in hexadecimal by the enable function:
        // 0x60020201 appears as 1610744321.
        set_reason(errbuf, size, "Incorrect board type: %d", card ? int(card->board_type) : 0);
        return 22;
    }
    ops->loop(card, inst, errbuf, size);
    return 0;
}

// A null card or a board of neither size gives 0 without a message, so the caller sees it as a
// poll that returned 0.
int halvorn_hal_interrupt_polling(swd_card_info_t *card) {
    const irq::Ops *ops = irq_ops(card);
    return ops ? ops->poll(card) : 0;
}

// The records have internal linkage, so code elsewhere reaches them by these C functions. Each
// returns the address of a static constant, which is not null and must not be freed.
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_chassis_idprom_read_fail_getfn(void) { return &rec_chassis_idprom_read_fail; }
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_cpu_interrupt_getfn(void) { return &rec_cpu_interrupt; }
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_iofpga_board_shut_getfn(void) { return &rec_iofpga_board_shut; }
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_iofpga_ext_alarm_getfn(void) { return &rec_iofpga_ext_alarm; }
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_iofpga_green_mode_pwr_updt_getfn(void) {
    return &rec_iofpga_green_mode_pwr_updt;
}
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_iofpga_interrupt_getfn(void) { return &rec_iofpga_interrupt; }
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_iofpga_pwr_glitch_getfn(void) { return &rec_iofpga_pwr_glitch; }
// This record and the chassis one have no emit function here and are reached only through their
// getters. Both formats take a single string, the name of the backup file.
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_local_card_idprom_read_fail_getfn(void) {
    return &rec_local_card_idprom_read_fail;
}
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_seu_error_getfn(void) { return &rec_seu_error; }

} // extern "C"
