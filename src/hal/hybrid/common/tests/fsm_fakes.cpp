// The card state machine's posting functions, recording what the build posts.
#include "card_fakes.h"
#include "slotwarden_fsm.h"

namespace {
// Shared tail of the posting functions below: it either refuses with the configured code or stores
// the post and answers 0.
int record(uint32_t event, void *m, int prio, int arg, void *data) {
    // A refusal comes before anything is stored, so the data stays with the caller, who has to
    // free it. Only negative values refuse: -1 is returned as it is, while a post_rc of 5 would
    // still record the post and answer 0.
    if (fake::card.post_rc < 0) return fake::card.post_rc;
    // From here the record owns the data, and reset_card() releases it with free(), so it must be
    // null or come from malloc or calloc.
    fake::card.posted.push_back({event, m, prio, arg, static_cast<swd_card_event_t *>(data)});
    return 0;
}
} // namespace

extern "C" {
// Written out by hand because it alone carries data. Note the argument order: data comes before
// the priority here but last in record().
int slotwarden_fsm_asynchronous_schedule_on_ev_power_rail_failed(slotwarden_fsm *m, void *data, int prio, int arg) {
    return record(slotwarden_fsm_event_ev_power_rail_failed, m, prio, arg, data);
}

// Pastes the name into both the function and the event id, so FAKE_EV(boot_kernel) defines the
// poster ending in ev_boot_kernel and records slotwarden_fsm_event_ev_boot_kernel with null data.
// A name without a matching event id does not compile.
#define FAKE_EV(name)                                                                                          \
    int slotwarden_fsm_asynchronous_schedule_on_ev_##name(slotwarden_fsm *m, int prio, int arg) {                \
        return record(slotwarden_fsm_event_ev_##name, m, prio, arg, nullptr);                                    \
    }
// One entry per event posted without data. If a build calls a poster that nothing in the process
// defines, dlopen in bind() fails, and with it every test of that build.
FAKE_EV(back_bootldr_selected) FAKE_EV(wdog_stage1_timeout) FAKE_EV(wdog_stage2_timeout) FAKE_EV(dm1_power_down_done)
FAKE_EV(dm1_power_up_ok) FAKE_EV(bios_sb_valid_fail) FAKE_EV(iofpga_sb_valid_fail) FAKE_EV(iofpga_pcie_init)
FAKE_EV(slot_parity_err) FAKE_EV(host_os_started) FAKE_EV(ysm_install_started) FAKE_EV(ysm_install_done)
FAKE_EV(ysm_install_reset) FAKE_EV(sysadmin_vm_started) FAKE_EV(host_shutdown_started) FAKE_EV(host_kdump_started)
FAKE_EV(host_kdump_done) FAKE_EV(host_kdump_mnt_err) FAKE_EV(host_kdump_create_err) FAKE_EV(host_mtd_format_started)
FAKE_EV(host_mtd_format_ended) FAKE_EV(host_mtd_format_failed) FAKE_EV(host_mtd_mkvol_failed)
FAKE_EV(host_disk_fatal_event) FAKE_EV(host_disk_error_event) FAKE_EV(nmi_cold_reload_req) FAKE_EV(host_powering_off)
FAKE_EV(host_warm_resetting) FAKE_EV(host_cold_resetting) FAKE_EV(host_halting_os) FAKE_EV(host_wdog_resetting)
FAKE_EV(host_wdog_timeout) FAKE_EV(host_kernel_panic) FAKE_EV(host_ejector_open) FAKE_EV(host_no_eobc0_intf)
FAKE_EV(host_no_eobc1_intf) FAKE_EV(host_no_epc0_intf) FAKE_EV(host_no_epc1_intf) FAKE_EV(host_eobc0_intf_not_up)
FAKE_EV(host_eobc1_intf_not_up) FAKE_EV(host_epc0_intf_not_up) FAKE_EV(host_epc1_intf_not_up)
FAKE_EV(host_eobc0_no_rx_pkt) FAKE_EV(host_eobc1_no_rx_pkt) FAKE_EV(host_epc0_no_rx_pkt) FAKE_EV(host_epc1_no_rx_pkt)
FAKE_EV(sysadmin_vm_down) FAKE_EV(sysadmin_vm_booted) FAKE_EV(sysadmin_vm_shutdown) FAKE_EV(sjtag_power_off_req)
FAKE_EV(mifpga_upgrade_start) FAKE_EV(initrd_rp_not_reach) FAKE_EV(initrd_img_not_found) FAKE_EV(initrd_img_zero_size)
FAKE_EV(initrd_img_dwnld_err) FAKE_EV(initrd_wget_oper_err) FAKE_EV(rp_httpd_not_running) FAKE_EV(initrd_init_start)
FAKE_EV(initrd_img_dwnld_start) FAKE_EV(initrd_img_dwnld_end) FAKE_EV(cpu_error2_assert) FAKE_EV(cpu_mcerr_assert)
FAKE_EV(cpu_ierr_assert) FAKE_EV(cpu_thermtrip_assert) FAKE_EV(bootldr_started) FAKE_EV(bootldr_enter_bootmgr)
FAKE_EV(bootldr_exit_bootmgr) FAKE_EV(bootldr_netboot_retry) FAKE_EV(bootldr_pxe_connected) FAKE_EV(bootldr_int_netboot)
FAKE_EV(bootldr_ext_netboot) FAKE_EV(bootldr_ssd_boot) FAKE_EV(bootldr_usb_boot) FAKE_EV(bootldr_stopped)
FAKE_EV(grub_sb_err) FAKE_EV(kernel_sb_err) FAKE_EV(initrd_sb_err) FAKE_EV(boot_kernel) FAKE_EV(boot_media_not_found)
FAKE_EV(bootldr_eobc_init_err) FAKE_EV(bootldr_no_eobc_reset)
#undef FAKE_EV
} // extern "C"
