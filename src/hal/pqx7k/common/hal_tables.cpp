// The two common operations tables, their binding, the trace buffers and the syslog records.
#include <cstdarg>

#include "hal_internal.h"
#include "iofpga_access.h"
#include "pqx7k_sensor.h"

extern "C" {
// The trace helpers in hal_internal.h write through these handles. They start out null, which is
// how open_traces knows what is still to be opened.
vtrace_hdl_t pqx7k_hal_vtrace_main;
vtrace_hdl_t pqx7k_hal_vtrace_idprom;
vtrace_hdl_t pqx7k_hal_vtrace_sensor;
}

namespace pqx7k {

// The default instance 0 comes from the declaration in hal_internal.h. The library's result is
// returned as is, and callers treat nonzero as an errno value for strerror.
int reg_rd(uint32_t off, uint32_t *v, uint8_t inst) { return iofpga_pci_read_memory_v2(off, v, inst); }
int reg_wr(uint32_t off, uint32_t v, uint8_t inst) { return iofpga_pci_write_memory_v2(off, v, inst); }

// Both ends of a range are included, so {27012, 27013} matches exactly two boards. An empty list
// matches none.
bool board_in(uint32_t board, std::initializer_list<BoardRange> list) {
    for (const auto &r : list)
        if (board >= r.lo && board <= r.hi) return true;
    return false;
}

namespace {

// For table fields typed as plain pointers. The cast hides the signature, so the compiler will not
// catch a function whose parameters no longer fit its caller; fields assigned without slot() are
// still checked.
template <typename F> void *slot(F *fn) { return reinterpret_cast<void *>(fn); }

// Slots both tables share; 29 and 31 (IDPROM access) differ between the modular and hybrid tables.
swd_hal_vft_t make_table(const char *name) {
    // Value-initialised, so a slot not assigned below is null. That includes the two IDPROM
    // readers until the g_modular and g_hybrid initialisers set them.
    swd_hal_vft_t t{};
    t.hal_init_card = pqx7k_hal_init_card;
    t.hal_check_fpga_primary_image = slot(pqx7k_hal_check_fpga_primary_image);
    t.hal_check_bootldr_primary_image = slot(pqx7k_hal_check_bootldr_primary_image);
    t.hal_get_bootldr_info_str = slot(pqx7k_hal_get_bootldr_info_str);
    t.hal_get_spiflash_map = slot(pqx7k_hal_get_spiflash_map);
    t.hal_get_spmap_type = slot(pqx7k_hal_get_spmap_type);
    t.hal_init_bootldr_flash = pqx7k_hal_init_bootldr_flash;
    t.hal_get_common_callout_vft = slot(pqx7k_hal_get_common_callout_vft);
    t.hal_process_bp_mac_addr_blk = pqx7k_hal_process_bp_mac_addr_blk;
    t.hal_process_card_idprom = pqx7k_hal_process_card_idprom;
    t.hal_check_chassis_idprom = pqx7k_hal_check_chassis_idprom;
    t.hal_get_sensor_value = slot(pqx7k_hal_get_sensor_val);
    t.hal_set_sensor_value = slot(pqx7k_hal_set_sensor_val);
    t.hal_sensor_supported = slot(pqx7k_hal_sensor_supported);
    t.hal_set_card_capability = pqx7k_hal_set_card_capability;
    t.hal_get_upgradable_list = slot(pqx7k_hal_get_upgradable_list);
    t.hal_get_flash_bp_type = slot(pqx7k_hal_get_flash_bp_type);
    t.hal_get_vmarg_config = slot(pqx7k_hal_get_vmarg_config);
    t.hal_get_bootup_fault_injection_cfg = pqx7k_hal_get_bootup_fault_injection_cfg;
    t.hal_set_bootup_fault_injection_cfg = pqx7k_hal_set_bootup_fault_injection_cfg;
    t.hal_decode_reset_reason = slot(pqx7k_hal_decode_reset_reasons);
    t.hal_flash_wp_by_dip_switch = slot(pqx7k_hal_flash_wp_by_dip_switch);
    t.hal_iofpga_get_version = slot(pqx7k_hal_iofpga_get_version);
    t.hal_auto_fpd_upgrade_on_reload = slot(pqx7k_hal_auto_fpd_upgrade_on_reload);
    t.hal_unlock_me_region = slot(pqx7k_hal_unlock_me_region);
    t.hal_skip_me_region = slot(pqx7k_hal_skip_me_region);
    t.hal_controller_fw_supported = slot(pqx7k_hal_controller_fw_supported);
    t.hal_init_stats_spiflash = pqx7k_hal_mod_init_stats_spiflash;
    t.hal_set_flash_clock_pwm = slot(pqx7k_hal_set_flash_clock_pwm);
    t.hal_get_group_type = slot(pqx7k_hal_get_group_type);
    t.name = name;
    return t;
}

// Filled when this library's static objects are constructed, so a static constructor elsewhere
// must not count on finding it ready. Every caller is handed this one writable object, and a
// change through the pointer is seen by all.
swd_hal_vft_t g_modular = [] {
    swd_hal_vft_t t = make_table("PQX7K Slotwarden HAL VFT ");
    t.hal_get_card_idprom = pqx7k_hal_get_card_idprom;
    t.hal_get_chassis_idprom = pqx7k_hal_get_chassis_idprom;
    return t;
}();
swd_hal_vft_t g_hybrid = [] {
    swd_hal_vft_t t = make_table("PQX7K Slotwarden Hybrid HAL VFT ");
    t.hal_get_card_idprom = hybrid_hal_get_card_idprom;
    t.hal_get_chassis_idprom = hybrid_hal_get_chassis_idprom;
    return t;
}();

// Tests each handle separately: a repeated init leaves open buffers alone and retries only those
// still null.
void open_traces() {
    // Each under the daemon's buffer of the same concern; a failed open leaves the handle NULL,
    // which the trace library ignores.
    if (!pqx7k_hal_vtrace_main)
        vtrace_open_internal(&pqx7k_hal_vtrace_main, "swd_hal_main", 50000, 133, "src/hal/pqx7k/common",
                             "pqx7k_common", slotwarden_vtrace_main);
    if (!pqx7k_hal_vtrace_idprom)
        vtrace_open_internal(&pqx7k_hal_vtrace_idprom, "swd_hal_idprom", 10000, 133, "src/hal/pqx7k/common",
                             "pqx7k_common", slotwarden_vtrace_idprom);
    if (!pqx7k_hal_vtrace_sensor)
        vtrace_open_internal(&pqx7k_hal_vtrace_sensor, "swd_hal_sensor", 3000, 133, "src/hal/pqx7k/common",
                             "pqx7k_common", slotwarden_vtrace_vdui);
}

// The three steps are independent, and a null out, zero traces or null cb skips just its own. Both
// tables share the trace handles and the single lock pointer, so the last bind with a control
// block decides which mutex is used.
void bind(swd_hal_vft_t *table, swd_hal_vft_t **out, uint8_t traces, swd_cb_t *cb) {
    if (out) *out = table;
    // The parameter is called traces because one named open_traces, as in the init functions
    // below, would hide this function.
    if (traces) open_traces();
    if (cb) pqx7k_hal_set_hw_access_lock(cb);
}

// Syslog records: facility SLOTWARDEN, category DRIVER, id 0x19200000 + index.
#define PQX7K_MSG(idx, MNEMONIC, lower, sev, fmt)                                                                   \
    const ysm_msg_rec_t rec_##lower = {0, uint64_t(uintptr_t(fmt)), 0, uint64_t(uintptr_t("SLOTWARDEN")),           \
                                       uint64_t(uintptr_t("DRIVER")), uint64_t(uintptr_t(#MNEMONIC)),                \
                                       uint64_t(sev) << 16, 0, 0x19200000u + (idx)};
// Each use defines one constant record, with its string addresses stored as 64-bit integers; the
// strings are literals and stay valid. The severity sits above bit 16: index 0 with severity 3
// gives 0x30000 and id 0x19200000, index 3 with severity 4 gives 0x40000 and id 0x19200003.
// Indexes must stay unique, or two messages would share an id.
PQX7K_MSG(0, BAD_CHASSIS_MAC_ADDR, bad_chassis_mac_addr, 3,
          "MAC addresses programmed in chassis IDPROM does not have same 36-MSB. Number of usable MACs in the system "
          "will be reduced.")
PQX7K_MSG(1, NMI_ERROR, nmi_error, 3, "Detected non-maskable interrupt (NMI) : %s on card %s.")
PQX7K_MSG(2, POWER_DOMAIN_2_FAILURE, power_domain_2_failure, 3, "Detected power rail failure on power domain 2 in %s: %s")
PQX7K_MSG(3, PRIMARY_BOOTLOADER_SB_FAIL, primary_bootloader_sb_fail, 4,
          "Detected Primary Secure Boot failure for Bootloader on card %s. FPGA switching to Golden Bootloader.")
PQX7K_MSG(4, SEU_ERROR, seu_error, 3, "Detected Single Event Upset (SEU) : %s on card %s.")
PQX7K_MSG(5, SJTAG_FAILURE, sjtag_failure, 3, "Detected Secure JTAG (SJTAG) fault on card %s.Powering off the card")

} // namespace
} // namespace pqx7k

extern "C" {

// Hands out the modular table, which reads the IDPROMs through the pqx7k_ functions.
void pqx7k_hal_common_init(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb) {
    pqx7k::bind(&pqx7k::g_modular, out, open_traces, cb);
}

// Differs from the modular init only in the card and chassis IDPROM readers; all other slots come
// from the same make_table.
void hybrid_hal_common_init(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb) {
    pqx7k::bind(&pqx7k::g_hybrid, out, open_traces, cb);
}

// The records have internal linkage, so these getters are the way to them from other sources. They
// return pointers to static constants, which the caller must neither free nor modify.
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_bad_chassis_mac_addr_getfn(void) { return &pqx7k::rec_bad_chassis_mac_addr; }
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_nmi_error_getfn(void) { return &pqx7k::rec_nmi_error; }
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_power_domain_2_failure_getfn(void) {
    return &pqx7k::rec_power_domain_2_failure;
}
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_primary_bootloader_sb_fail_getfn(void) {
    return &pqx7k::rec_primary_bootloader_sb_fail;
}
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_seu_error_getfn(void) { return &pqx7k::rec_seu_error; }
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_sjtag_failure_getfn(void) { return &pqx7k::rec_sjtag_failure; }

} // extern "C"
