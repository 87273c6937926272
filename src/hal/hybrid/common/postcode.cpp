// POST-code decoding on the master RP: a card's 8-bit POST code becomes an asynchronous event of
// that card's state machine, a syslog message, a fault report or a refusal. One implementation;
// the modular RP build's variant adds codes 22 and 172, clears the card's faults on 27, reports
// SEU faults for 96 to 98 and takes 17 and 19 as power-rail failures.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "pqx7k_card_ops.h"
#include "slotwarden_fsm.h"

// Fault reporting lives in the daemon's process; a daemon without it reports nothing.
extern "C" {
// An unresolved weak function has a null address, so each call to these two must be guarded by a
// test of the name.
int slotwarden_seu_fm_fault(uint32_t fault, const char *reason, uint32_t slot, const char *location) __attribute__((weak));
int slotwarden_seu_fm_fault_clear(uint32_t slot, const char *location) __attribute__((weak));
}

namespace pqx7k::ops {
namespace {

using post_fn = int (*)(slotwarden_fsm *, int, int);

// Both bounds are inclusive. The code compared with them is 32 bits wide and is not masked, so 283
// (0x11B) matches nothing instead of passing for 27.
struct EventRange {
    uint8_t lo, hi;
    post_fn post;
};

// Pastes the name onto the scheduler's prefix, so an entry whose event has no such function fails
// to build.
#define EV(name) slotwarden_fsm_asynchronous_schedule_on_ev_##name
// Codes that become events; 172 only in the RP build.
constexpr EventRange kEvents[] = {
    {23, 23, EV(back_bootldr_selected)},   {24, 24, EV(wdog_stage1_timeout)},    {25, 25, EV(wdog_stage2_timeout)},
    {26, 26, EV(dm1_power_down_done)},     {27, 27, EV(dm1_power_up_ok)},        {28, 28, EV(bios_sb_valid_fail)},
    {29, 29, EV(iofpga_sb_valid_fail)},    {30, 30, EV(iofpga_pcie_init)},       {31, 31, EV(slot_parity_err)},
    {80, 80, EV(host_os_started)},         {81, 81, EV(ysm_install_started)},    {82, 82, EV(ysm_install_done)},
    {83, 83, EV(ysm_install_reset)},       {84, 84, EV(sysadmin_vm_started)},    {85, 85, EV(host_shutdown_started)},
    {86, 86, EV(host_kdump_started)},      {87, 87, EV(host_kdump_done)},        {88, 88, EV(host_kdump_mnt_err)},
    {89, 89, EV(host_kdump_create_err)},   {90, 90, EV(host_mtd_format_started)}, {91, 91, EV(host_mtd_format_ended)},
    {92, 92, EV(host_mtd_format_failed)},  {93, 93, EV(host_mtd_mkvol_failed)},  {94, 94, EV(host_disk_fatal_event)},
    {95, 95, EV(host_disk_error_event)},   {99, 102, EV(nmi_cold_reload_req)},   {112, 112, EV(host_powering_off)},
    {113, 113, EV(host_warm_resetting)},   {114, 114, EV(host_cold_resetting)},  {115, 115, EV(host_halting_os)},
    {116, 116, EV(host_wdog_resetting)},   {117, 117, EV(host_wdog_timeout)},    {118, 118, EV(host_kernel_panic)},
    {119, 119, EV(host_ejector_open)},     {120, 120, EV(host_no_eobc0_intf)},   {121, 121, EV(host_no_eobc1_intf)},
    {122, 122, EV(host_no_epc0_intf)},     {123, 123, EV(host_no_epc1_intf)},    {124, 124, EV(host_eobc0_intf_not_up)},
    {125, 125, EV(host_eobc1_intf_not_up)}, {126, 126, EV(host_epc0_intf_not_up)}, {127, 127, EV(host_epc1_intf_not_up)},
    {128, 128, EV(host_eobc0_no_rx_pkt)},  {129, 129, EV(host_eobc1_no_rx_pkt)}, {130, 130, EV(host_epc0_no_rx_pkt)},
    {131, 131, EV(host_epc1_no_rx_pkt)},   {145, 145, EV(sysadmin_vm_down)},     {160, 160, EV(sysadmin_vm_booted)},
    {161, 161, EV(sysadmin_vm_shutdown)},  {170, 171, EV(sjtag_power_off_req)},  {172, 172, EV(mifpga_upgrade_start)},
    {192, 192, EV(initrd_rp_not_reach)},   {193, 193, EV(initrd_img_not_found)}, {194, 194, EV(initrd_img_zero_size)},
    {195, 195, EV(initrd_img_dwnld_err)},  {196, 196, EV(initrd_wget_oper_err)}, {197, 197, EV(rp_httpd_not_running)},
    {198, 198, EV(initrd_init_start)},     {199, 199, EV(initrd_img_dwnld_start)}, {200, 200, EV(initrd_img_dwnld_end)},
    {208, 208, EV(cpu_error2_assert)},     {209, 209, EV(cpu_mcerr_assert)},     {210, 210, EV(cpu_ierr_assert)},
    {211, 211, EV(cpu_thermtrip_assert)},  {224, 227, EV(bootldr_started)},      {228, 228, EV(bootldr_enter_bootmgr)},
    {230, 230, EV(bootldr_exit_bootmgr)},  {231, 231, EV(bootldr_netboot_retry)}, {232, 232, EV(bootldr_pxe_connected)},
    {234, 235, EV(bootldr_started)},       {236, 236, EV(bootldr_int_netboot)},  {237, 237, EV(bootldr_ext_netboot)},
    {239, 239, EV(bootldr_ssd_boot)},      {240, 240, EV(bootldr_usb_boot)},     {241, 241, EV(bootldr_stopped)},
    {242, 242, EV(grub_sb_err)},           {243, 243, EV(kernel_sb_err)},        {244, 244, EV(initrd_sb_err)},
    {245, 245, EV(boot_kernel)},           {246, 246, EV(boot_media_not_found)}, {247, 247, EV(bootldr_eobc_init_err)},
    {248, 248, EV(bootldr_no_eobc_reset)},
};
#undef EV

// Rail codes end at 32 on cards with the U-Boot flag and at 79 on others. Event codes inside those
// ranges, such as 23 to 31, never count as rail failures because the event table is searched
// first.
constexpr uint32_t kUbootRailLimit = 32, kRailLimit = 79, kFirstEventCode = 80;
constexpr uint32_t kCardEventHwFailed = 4, kCardEventHwInvalid = 0, kPowerRailSubCode = 5;

// The attribute makes the compiler check the arguments against the format; it sits on a separate
// declaration because GCC does not accept it there on a definition.
void say(char *buf, uint32_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void say(char *buf, uint32_t size, const char *fmt, ...) {
    if (!buf || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

post_fn event_of(Variant v, uint32_t code) {
    // Outside the RP build 172 has no event and no later case takes it, so it ends as an unknown
    // code.
    if (code == 172 && v != Variant::rp_build) return nullptr;
    for (const auto &e : kEvents)
        if (code >= e.lo && code <= e.hi) return e.post;
    return nullptr;
}

// Power domain 2 starts at this power-rail code on line and fabric cards; other cards have none.
uint32_t domain2_threshold(uint32_t card_type) {
    if (card_type == SWD_CARD_TYPE_LC) return 32;
    if (card_type == SWD_CARD_TYPE_FC) return 11;
    // Zero means no second domain, and the caller must test for it first, since every code is at
    // least zero.
    return 0;
}

// Schedules the power-rail event with a heap record that describes the failure. Returns 0 once the
// machine has taken the record, and 22 when memory runs out, the card has no machine or the event
// is refused.
int power_rail_failure(swd_card_info_t *card, slotwarden_fsm *sm, uint32_t code, char *errbuf, uint32_t size) {
    auto *rec = static_cast<swd_card_event_t *>(calloc(1, sizeof(swd_card_event_t)));
    if (!rec) {
        say(errbuf, size, "Out of memory to schedule async event for post code 0x%x", code);
        return 22;
    }
    rec->event = kCardEventHwFailed;
    rec->reason = kPowerRailSubCode;
    snprintf(rec->text, sizeof rec->text, "Power rail failure detected with error code 0x%x", code);
    const uint32_t threshold = domain2_threshold(card->card_type);
    // On a line card code 40 reaches the threshold of 32, so the event changes from 4 to 0 and a
    // syslog message is sent; code 20 keeps 4 and logs nothing here. The message goes out before
    // scheduling, so it appears even if the event is then refused.
    if (threshold && code >= threshold) {
        rec->event = kCardEventHwInvalid;
        ysm_errmsg(ysm_msg_rec_slotwarden_power_domain_2_failure_getfn(), 3, card->location_name, rec->text);
    }
    // The machine owns the record once it takes the event; a refused one stays ours.
    if (!sm || slotwarden_fsm_asynchronous_schedule_on_ev_power_rail_failed(sm, rec, 0, sm->id) < 0) {
        free(rec);
        say(errbuf, size, "failed to schedule async event for post code 0x%x", code);
        return 22;
    }
    return 0;
}

} // namespace

// Returns string literals, which the caller must not free or change. Only 96 to 98 differ between
// the variants.
const char *post_error_string(Variant v, uint32_t code) {
    const bool rp = v == Variant::rp_build;
    switch (code) {
    case 96: return rp ? "IOFPGA CRC / SEU" : "IOFPGA CRC";
    case 97: return rp ? "DBFPGA CRC / SEU" : "DBFPGA CRC";
    case 98: return rp ? "MIFPGA CRC / SEU" : "MIFPGA CRC";
    case 99: return "DIMM THERMAL";
    case 100: return "CPU CATERR";
    case 101: return "CPU THREMAL TRIP";
    case 102: return "VR HOT";
    default: return "UNKNOWN";
    }
}

// The one caller here passes 96 to 98, so the default serves other users of the function.
uint32_t post_fault_tag(uint32_t code) {
    switch (code) {
    case 96: return 6; // MOD_IOFPGA_SEU
    case 97: return 7; // MOD_DBFPGA_SEU
    case 98: return 8; // MOD_MIFPGA_SEU
    default: return 9; // no fault
    }
}

// Tries the cases in a fixed order: event table, SEU codes, code 22, power rails, then refusal.
// The order matters because the rail range overlaps the earlier codes: 27 must be taken as an
// event before the rail test could claim it. Returns 0 when the code was handled or deliberately
// ignored, and 22 otherwise, with the reason in errbuf.
int post_code_to_fsm(Variant v, swd_card_info_t *card, uint32_t code, char *errbuf, uint32_t size) {
    if (!card) {
        say(errbuf, size, "no card record for post code 0x%x", code);
        return 22;
    }
    const bool rp = v == Variant::rp_build;
    slotwarden_fsm *sm = card->sm_data.machine;
    const char *loc = card->location_name;

    if (post_fn post = event_of(v, code)) {
        // Messages and the fault clearing come before scheduling, so they take effect even when
        // the machine is absent or refuses the event.
        if (code >= 99 && code <= 102)
            ysm_errmsg(ysm_msg_rec_slotwarden_nmi_error_getfn(), 3, post_error_string(v, code), loc);
        else if (code == 170 || code == 171)
            ysm_errmsg(ysm_msg_rec_slotwarden_sjtag_failure_getfn(), 3, loc);
        else if (code == 27 && rp && slotwarden_seu_fm_fault_clear)
            slotwarden_seu_fm_fault_clear(card->slot, loc);
        // A card without a machine is treated like a refused event; the null test must come first
        // because the call reads the machine's id.
        if (!sm || post(sm, 0, sm->id) < 0) {
            say(errbuf, size, "failed to schedule async event for post code 0x%x", code);
            return 22;
        }
        return 0;
    }
    if (code >= 96 && code <= 98) {
        const char *name = post_error_string(v, code);
        if (rp) {
            char text[256];
            snprintf(text, sizeof text, "Detected Single Event Upset (SEU) : %s on card %s ", name, loc);
            // The text is written although the call returns 0, so a filled errbuf does not by
            // itself mean failure.
            say(errbuf, size, "%s", text);
            if (slotwarden_seu_fm_fault) slotwarden_seu_fm_fault(post_fault_tag(code), text, card->slot, loc);
        }
        ysm_errmsg(ysm_msg_rec_slotwarden_seu_error_getfn(), 3, name, loc);
        return 0;
    }
    // Only the RP build stops here; in the others 22 goes on to the rail test and is scheduled as
    // a power-rail failure.
    if (code == 22 && rp) {
        ysm_errmsg(ysm_msg_rec_slotwarden_primary_bootloader_sb_fail_getfn(), 4, loc);
        return 0;
    }
    const uint32_t limit = (card->flags & SWD_CARD_FLAG_UBOOT) ? kUbootRailLimit : kRailLimit;
    if (code >= 1 && code <= limit) {
        // The other builds accept 17 and 19 silently: no event, no message, and a result of 0.
        if (!rp && (code == 17 || code == 19)) return 0;
        return power_rail_failure(card, sm, code, errbuf, size);
    }
    // With the U-Boot flag this covers 33 to 79, so code 50 is refused here, while on a card
    // without the flag it was already taken as a rail failure. Code 0, and codes from 80 up that
    // no earlier case took, reach the refusal below.
    if (code > limit && code < kFirstEventCode && (card->flags & SWD_CARD_FLAG_UBOOT)) {
        say(errbuf, size, "received U-Boot debug LED POST CODE of 0x%x, ignoring the event for state machine", code);
        return 22;
    }
    say(errbuf, size, "unknown POST code of 0x%x", code);
    return 22;
}

} // namespace pqx7k::ops
