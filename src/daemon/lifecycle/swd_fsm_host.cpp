// Host, CPU, watchdog and boot-failure actions: notices about what a card's boot loader, host,
// CPU and I/O FPGA watchdog report, and the recovery that only the master RP carries out.
// All run on the main loop (the hardware abstraction queues their events).
#include <cstdio>
#include <cstring>

#include "iofpga_lib.h"
#include "slotwarden_fsm.h"
#include "slotwarden_fsm_callbacks.h"
#include "swd_core.h"
#include "swd_fsm_actions.h"
#include "swd_trace.h"
#include "vtrace.h"

// Turns events about a card into notices, syslog messages and reboot records and, where the event
// calls for it, resets or powers off the card. Handlers get the state-machine data or the card
// from the user pointer, return quietly when either is missing, and mostly pass fixed texts to the
// shared helpers in front of them. The notice helpers share initial_notif_sent: a card's first
// notice describes its initial state, later ones a state change. Helpers that operate on the
// hardware announce the result only after the operation succeeded. TP yields a new number at each
// expansion, so no two trace lines share one.
#define TP (SWD_TP_BASE_FSM_HOST + __COUNTER__)

using namespace swd_act;

namespace {

// Only printed, in the trace and the syslog text of a finished core dump; nothing here opens the
// directory.
constexpr char kCoreDir[] = "/var/scratch/core";

// A warm reset or power-off of the card; false (traced with fmt, location and reason) on failure.
bool remote_op(swd_card_info_t *card, int (*op)(uint32_t, char *, uint32_t), const char *fmt) {
    // Starts zero-filled so that an operation that fails without writing a reason leaves an empty
    // string to print.
    char text[kTextSize] = {};
    if (op(card->slot, text, sizeof text) == 0) return true;
    // The last byte is forced to zero in case the operation filled the whole buffer, since the
    // text is printed with %s next.
    text[sizeof text - 1] = '\0';
    // The caller's fmt must hold exactly two %s, the location first and the reason second. The
    // compiler cannot check this for a format passed in as a variable. Callers share this one
    // trace-point number, so the text of fmt is what tells them apart.
    vtrace_line(slotwarden_vtrace_sm_err, TP, fmt, loc(card), text);
    return false;
}

// Shared body of the boot-failure handlers. While retries remain, the master warm resets the card;
// once they are used up, it reports the failure and, with power_off set, also powers the card off.
// A GRUB signature failure therefore ends in a power-off, while an EOBC initialization failure
// ends with the CE_HW_FAILED notice and this function leaves the power alone.
void recovery(void **user, const char *failure, const char *recovery_text, bool power_off) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_card_info_t *card = sm->card;
    // Tested before the retry check, so an RP without mastership neither consults the retries nor
    // sends a notice. The trace names the C entry point even when one of the boot-failure handlers
    // called this function directly.
    if (!swd_is_rp_master()) {
        vtrace_line(slotwarden_vtrace_sm_dbg, TP, "[SM DBG]: Skipping %s as %s doesn't have mastership\n",
                    "swd_fsm_recovery_warm_reset_handler", loc(card));
        return;
    }
    // Asked once per event and only after the guards above; its answer alone decides between
    // another warm reset and giving up.
    if (swd_fsm_if_recovery_reset_retry_exhausted(user)) {
        // The failure text is reported only here. During earlier attempts clients hear at most
        // about the reset, through recovery_text.
        first_notice(sm, CE_HW_FAILED, RS_HW_OTHER, failure);
        if (!power_off) return;
        char text[kTextSize] = {};
        // Zero means success. On failure the card may still be running, so the branch only traces
        // and sends no power-off notice.
        if (iofpga_remote_power_off(card->slot, text, sizeof text) != 0) {
            text[sizeof text - 1] = '\0';
            vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to Power-off card after %s: %s\n",
                        loc(card), failure, text);
        } else {
            // The state-change call can be used directly because first_notice above has already
            // made sure that the initial notice went out. The failure text is sent again, so the
            // power-off carries its cause.
            swd_fsm_notify_state_change(card, CE_POWERED_OFF, RS_HW_OTHER, failure);
        }
        return;
    }
    char text[kTextSize] = {};
    // A failed reset ends the attempt with a trace. Nothing is announced or recorded, because no
    // reset took place.
    if (iofpga_remote_warm_reset(card->slot, text, sizeof text) != 0) {
        text[sizeof text - 1] = '\0';
        vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to %s: %s\n", loc(card), recovery_text, text);
        return;
    }
    // Before the initial notice has gone out, a successful reset stays silent, with neither notice
    // nor reboot record. The next report about the card can then still be its initial state
    // instead of a change to a card that clients have not heard of.
    if (sm->initial_notif_sent) {
        swd_fsm_notify_state_change(card, CE_RESET, RS_HW_OTHER, recovery_text);
        reboot_record(card, recovery_text);
    }
}

// For resets and shutdowns that the host or its watchdog carries out itself: it tells clients and
// starts no hardware operation. The event is CE_POWERED_OFF for resets too, so only the text tells
// the cases apart. A null record means that no reboot record is written.
void announced(void **user, const char *text, const char *record) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_fsm_notify_state_change(sm->card, CE_POWERED_OFF, RS_HW_OTHER, text);
    if (record) reboot_record(sm->card, record);
}

// For failures that imply the card's software had been running. If nothing was reported yet,
// card_ok_then_notice first sends a CE_BOOTED notice, so clients see the card come up and then
// fail. The role is cleared last, so the failed card no longer counts as holding one.
void sw_failure(void **user, uint32_t event, uint32_t reason, const char *text) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    card_ok_then_notice(sm, event, reason, text);
    clear_role(sm->card);
}

// MCERR, IERR and THERMTRIP: report, then on the master recover (reset or power-off) and announce
// it. A card that is not the master performs nothing, so it announces nothing either.
struct CpuError {
    // Called on the master only, with the card's location name.
    void (*syslog)(const char *location);
    // Goes into both the failure notice and the completion notice, so it has to fit the error
    // itself and not the recovery.
    uint32_t reason;
    // Event sent once op has succeeded; it must match what op does, CE_RESET for a warm reset and
    // CE_POWERED_OFF for a power-off.
    uint32_t done_event;
    // t1 is the text of the failure notice, sent with or without mastership. t2 is used for both
    // the completion notice and the reboot record. t3 is the trace format for a failed op and
    // needs two %s, as remote_op expects.
    const char *t1, *t2, *t3;
    // Returns zero on success, otherwise nonzero with a reason in the buffer.
    int (*op)(uint32_t, char *, uint32_t);
};

// For a thermal trip on the master the sequence is a CE_HW_FAILED notice with the over-temperature
// reason, the syslog message, the role cleared, the power-off, and then a CE_POWERED_OFF notice
// and a reboot record. Without mastership only the first notice and the clearing of the role
// remain.
void cpu_error(void **user, const CpuError &e) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_card_info_t *card = sm->card;
    first_notice(sm, CE_HW_FAILED, e.reason, e.t1);
    // Read once and kept, so the syslog message and the recovery follow the same answer even if
    // mastership changes in between.
    const bool master = swd_is_rp_master();
    if (master) e.syslog(card->location_name);
    // Comes before the mastership return because every RP holds its own copy of the card's role
    // and has to drop it, whether or not it recovers the card.
    clear_role(card);
    if (!master) return;
    // A failed operation has already been traced by remote_op. Returning here keeps the completion
    // notice and the reboot record from claiming a recovery that did not happen.
    if (!remote_op(card, e.op, e.t3)) return;
    swd_fsm_notify_state_change(card, e.done_event, e.reason, e.t2);
    reboot_record(card, e.t2);
}

// Unlike cpu_error, this tests mastership before doing anything, so other RPs send no notice at
// all. The syslog message names the dump failure; the later notice and record describe the reset
// that recovers from it.
void kdump_failure(void **user, void (*syslog)(const char *), const char *text, const char *fail_fmt) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card || !swd_is_rp_master()) return;
    swd_card_info_t *card = sm->card;
    syslog(card->location_name);
    // The syslog message is already out at this point, so a failing reset still leaves the dump
    // failure on record, together with the trace from remote_op.
    if (!remote_op(card, iofpga_remote_warm_reset, fail_fmt)) return;
    swd_fsm_notify_state_change(card, CE_RESET, RS_HW_OTHER, text);
    reboot_record(card, text);
}

} // namespace

extern "C" {

// C entry point to the same recovery for callers that bring their own texts. The int flag is
// turned into a bool, so any nonzero value asks for the power-off once retries are used up.
void swd_fsm_recovery_warm_reset_handler(void **user, const char *failure, const char *recovery_text, int power_off) {
    recovery(user, failure, recovery_text, power_off != 0);
}

// Each use defines one complete handler. F is the failure text, R the text of the warm reset, and
// P says whether used-up retries end in a power-off. The uses must stay inside the extern "C"
// block so that the handlers get C linkage. The trace points sit in recovery(), so adding a
// handler here uses up no trace-point number.
#define SWD_BOOT_FAILURE(name, F, R, P) \
    void name(void **user) { recovery(user, F, R, P); }

// The three signature failures and the missing boot media pass true: when resets have not helped,
// the card is powered off. The interface, download and server failures that follow pass false, so
// after the last retry they end with the failure notice alone.
SWD_BOOT_FAILURE(swd_fsm_ev_grub_sb_err_handler, "Secure boot validation failed on GRUB image",
                 "Warm reset to recover from secure boot validation failure on GRUB image", true)
SWD_BOOT_FAILURE(swd_fsm_ev_kernel_sb_err_handler, "Secure boot validation failed on kernel image",
                 "Warm reset to recover from secure boot validation failure on kernel image", true)
SWD_BOOT_FAILURE(swd_fsm_ev_initrd_sb_err_handler, "Secure boot validation failed on initrd image",
                 "Warm reset to recover from secure boot validation failure on initrd image", true)
SWD_BOOT_FAILURE(swd_fsm_ev_boot_media_not_found_handler,
                 "Bootloader could not detect valid boot media to boot ZT YSM image",
                 "Warm reset to recover from boot media not found condition", true)
SWD_BOOT_FAILURE(swd_fsm_ev_bootldr_eobc_init_err_handler, "Bootloader could not initialize EOBC interface",
                 "Warm reset to recover from bootloader not able to initialize EOBC interface condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_initrd_rp_not_reach_handler, "Mini initrd could not reach RP to download ZT YSM image",
                 "Warm reset to recover from mini-initrd not able to reach RP condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_initrd_img_not_found_handler,
                 "Mini initrd could not find ZT YSM image to download from RP",
                 "Warm reset to recover from mini-initrd not able to find image to download condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_initrd_img_zero_size_handler,
                 "Mini initrd failed to download ZT YSM image from RP due to image with zero size",
                 "Warm reset to recover from mini-initrd finding image of zero size to download condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_initrd_img_dwnld_err_handler,
                 "Mini initrd failed to download ZT YSM image from RP due to incomplete image",
                 "Warm reset to recover from mini-initrd downloading partial image condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_initrd_wget_oper_err_handler,
                 "Mini initrd failed to download ZT YSM image from RP due to wget operation error",
                 "Warm reset to recover from mini-initrd wget operation error condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_rp_httpd_not_running_handler, "Mini initrd detected HTTPD server on RP not running failure",
                 "Warm reset to recover from RP HTTPD server not running condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_host_no_eobc0_intf_handler, "Host has detected missing EOBC0 interface",
                 "Warm reset to recover from host missing EOBC0 interface condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_host_no_eobc1_intf_handler, "Host has detected missing EOBC1 interface",
                 "Warm reset to recover from host missing EOBC1 interface condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_host_no_epc0_intf_handler, "Host has detected missing EPC0 interface",
                 "Warm reset to recover from host missing EPC0 interface condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_host_no_epc1_intf_handler, "Host has detected missing EPC1 interface",
                 "Warm reset to recover from host missing EPC1 interface condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_host_eobc0_intf_not_up_handler, "Host has detected EOBC0 interface cannot come up",
                 "Warm reset to recover from host EOBC0 interface down condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_host_eobc1_intf_not_up_handler, "Host has detected EOBC1 interface cannot come up",
                 "Warm reset to recover from host EOBC1 interface down condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_host_epc0_intf_not_up_handler, "Host has detected EPC0 interface cannot come up",
                 "Warm reset to recover from host EPC0 interface down condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_host_epc1_intf_not_up_handler, "Host has detected EPC1 interface cannot come up",
                 "Warm reset to recover from host EPC1 interface down condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_host_eobc0_no_rx_pkt_handler, "Host has detected EOBC0 interface is not receving any packets",
                 "Warm reset to recover from host EOBC0 interface not receiving packets condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_host_eobc1_no_rx_pkt_handler, "Host has detected EOBC1 interface is not receving any packets",
                 "Warm reset to recover from host EOBC1 interface not receiving packets condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_host_epc0_no_rx_pkt_handler, "Host has detected EPC0 interface is not receving any packets",
                 "Warm reset to recover from host EPC0 interface not receiving packets condition", false)
SWD_BOOT_FAILURE(swd_fsm_ev_host_epc1_no_rx_pkt_handler, "Host has detected EPC1 interface is not receving any packets",
                 "Warm reset to recover from host EPC1 interface not receiving packets condition", false)

void swd_fsm_ev_host_wdog_timeout_handler(void **user) {
    // Reported as an admin VM failure, not a host failure. The card-info-synced handler looks for
    // this event and for CE_SW_FAILED as the card's last one before it announces that the admin VM
    // has booted again.
    sw_failure(user, CE_ADMIN_VM_FAILURE, RS_SW_ADMIN_VM_FAIL,
               "I/O FPGA watchdog timeout due to Admin VM no longer responsive");
}
void swd_fsm_ev_host_wdog_timeout_in_host_handler(void **user) {
    // The same watchdog expiring during bootup is charged to the host, because the host was still
    // coming up at that point.
    sw_failure(user, CE_SW_FAILED, RS_SW_HOST_FAIL, "I/O FPGA watchdog timeout during host bootup");
}
void swd_fsm_ev_host_kernel_panic_handler(void **user) {
    sw_failure(user, CE_SW_FAILED, RS_SW_HOST_FAIL, "Host kernel panic");
}

void swd_fsm_ev_host_wdog_resetting_handler(void **user) {
    // The only one of these announcements with a reboot record: this reset follows a failure,
    // while the others report a requested or planned step and pass nullptr.
    announced(user, "Resetting to recover from a software failure",
              "Reset by host due to I/O FPGA stage-1 watchdog timeout to recover from software failure");
}
void swd_fsm_ev_host_cold_resetting_handler(void **user) {
    announced(user, "Cold resetting locally after graceful host shutdown operation", nullptr);
}
void swd_fsm_ev_host_warm_resetting_handler(void **user) {
    announced(user, "Warm resetting locally after graceful host shutdown operation", nullptr);
}
void swd_fsm_ev_host_powering_off_handler(void **user) {
    announced(user, "Powered off locally after graceful host shutdown operation", nullptr);
}
// A reset that belongs to the installation, so it is announced without a reboot record.
void swd_fsm_ev_ysm_install_reset_handler(void **user) { announced(user, "Resetting after image installation", nullptr); }

// Reports the open ejector, then asks the shelf manager to shut the card down, gracefully when the
// card's daemon is connected and directly otherwise. The results of the requests are ignored, so a
// refused one leaves no trace here.
void swd_fsm_ev_host_ejector_open_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_card_info_t *card = sm->card;
    // Sent before the debug flag is tested, so clients learn about the ejector even when the
    // shutdown is suppressed.
    first_notice(sm, CE_EJECTOR_OPEN, RS_EJECTOR_OPEN, "Card ejector in open position");
    if (swd_atomic_load_u32(&swd_cb.debug_flags) & DBG_NO_EJECTOR_SHUTDOWN) {
        vtrace_line(slotwarden_vtrace_sm_event, TP,
                    "[SM EVENT]: %s - Debug mode to ignore handling of graceful shutdown due to ejector open "
                    "condition is enabled, skip handling of this event!\n",
                    loc(card));
        return;
    }
    // The pointer is shared with the removal handler, which nulls it under the same lock. Only the
    // fact that a client exists is kept, so the lock is not held during the shelf manager call and
    // the pointer is not used outside it.
    pthread_mutex_lock(&swd_cb.rack_capi_client_info_lock);
    const bool connected = card->card_daemon_client != nullptr;
    pthread_mutex_unlock(&swd_cb.rack_capi_client_info_lock);
    const char *text = "card shutdown due to ejector open condition";
    // A graceful shutdown is requested only while the card's daemon is connected; without a client
    // the plain shutdown is requested instead.
    if (connected) (void)swd_shelfmgr_req_card_graceful_shutdown(card, RS_EJECTOR_OPEN, text);
    else (void)swd_shelfmgr_req_card_shutdown(card, RS_EJECTOR_OPEN, text);
}

// Notice and reboot record are sent with or without mastership; only the warm reset is left to the
// master. They come before the reset, so they stand even if it fails, which then shows only in the
// trace.
void swd_fsm_unexpected_cpu_reset_event_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_card_info_t *card = sm->card;
    const char *text = "Unexpected CPU reset event detected, performing card warm reset to recover from this condition";
    swd_fsm_notify_state_change(card, CE_POWERED_OFF, RS_HW_OTHER, text);
    swd_fsm_clear_card_flags(card);
    reboot_record(card, text);
    if (swd_is_rp_master())
        (void)remote_op(card, iofpga_remote_warm_reset,
                        "[SM ERR]: %s - Failed to warm reset card for unexpected CPU reset condition: %s\n");
}

// The card has already gone through a reset by itself, so nothing is triggered here. Clients get a
// powered-off notice followed by a powered-on one, which makes the reset visible as a complete
// cycle.
void swd_fsm_unexpected_card_reset_event_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_card_info_t *card = sm->card;
    const char *text = "Unexpected card reset event detected";
    swd_fsm_notify_state_change(card, CE_POWERED_OFF, RS_HW_OTHER, text);
    // The flags are cleared between the two notices, so those from before the reset do not carry
    // over into the new power-up.
    swd_fsm_clear_card_flags(card);
    reboot_record(card, text);
    swd_fsm_notify_state_change(card, CE_POWERED_ON, RS_HW_OTHER, "power up after unexpected card reset");
    // Notes that the power-on just announced has been sent. The flag goes back to zero in
    // swd_fsm_ev_bootldr_started_failed_kpanic_handler.
    sm->powered_on_notif_sent = 1;
}

// Uses the initial-state notice whether or not one was sent before, then sets the flag so that
// later notices go out as state changes.
void swd_fsm_ev_slot_parity_err_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_notify_initial_card_state(sm->card, sm->oir_event_type, CE_HW_FAILED,
                                  "Slot parity error detected. Card not seated properly or backplane connection damaged.");
    sm->initial_notif_sent = 1;
}

// Only reports the failed backup image; the card is neither reset nor powered off for it.
void swd_fsm_ev_iofpga_sb_valid_fail_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (sm && sm->card) first_notice(sm, CE_HW_FAILED, RS_HW_OTHER, "Secure boot validation failed on Backup I/O FPGA image");
}

// With both images rejected there is none left to boot, so the card is powered off at once instead
// of going through warm-reset retries. The failure notice goes first and the power-off notice
// follows only if the operation succeeded.
void swd_fsm_ev_bios_sb_valid_fail_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    const char *text = "Secure boot validation failed on both primary and backup BIOS image";
    first_notice(sm, CE_HW_FAILED, RS_HW_OTHER, text);
    if (remote_op(sm->card, iofpga_remote_power_off,
                  "[SM ERR]: %s - Failed to Power-off due to secure boot validation failure on BIOS: %s\n"))
        swd_fsm_notify_state_change(sm->card, CE_POWERED_OFF, RS_HW_OTHER, text);
}

// The same event has two meanings. As the first news about a card it merely states that the main
// power is off; after an earlier notice it is an unexpected loss of power and carries
// RS_HW_POWER_FAIL. The differing texts are why first_notice is not used. The event can also come
// from swd_fsm_resync_card_power_state, which schedules it for cards last seen off or reset.
void swd_fsm_ev_dm1_power_down_done_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    if (!sm->initial_notif_sent) {
        swd_notify_initial_card_state(sm->card, sm->oir_event_type, CE_POWERED_OFF, "Main power domain was powered off");
        sm->initial_notif_sent = 1;
    } else {
        swd_fsm_notify_state_change(sm->card, CE_POWERED_OFF, RS_HW_POWER_FAIL, "Unexpected power-off of main power domain");
    }
}

// The I/O FPGA performs this reset itself, so no operation is called; the notice goes out with or
// without mastership, the reboot record only from the master.
void swd_fsm_ev_wdog_stage2_timeout_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    first_notice(sm, CE_RESET, RS_HW_OTHER,
                 "I/O FPGA stage-2 watchdog timed out. Card will be reset to recover from failure condition");
    if (swd_is_rp_master()) reboot_record(sm->card, "Reset by I/O FPGA stage-2 watchdog timeout");
}

// Writes a syslog message on the master and nothing more: no notice, no role change and no
// recovery, unlike the other CPU errors.
void swd_fsm_ev_cpu_error2_assert_handler(void **user) {
    swd_card_info_t *card = card_of(user);
    if (card && swd_is_rp_master()) swd_syslog_cpu_error(card->location_name);
}

void swd_fsm_ev_cpu_mcerr_assert_handler(void **user) {
    // The values are positional and must follow the field order of CpuError. The three texts have
    // the same type, so swapping them would still compile, yet the last one is used as a format
    // with two arguments.
    static const CpuError e = {swd_syslog_cpu_mcerr, RS_HW_OTHER, CE_RESET,
                               "CPU machine check error detected - card will be reset to recover from this condition",
                               "Warm reset to recover from CPU machine check error condition",
                               "[SM ERR]: %s - Failed to warm reset card for CPU MCERR condition: %s\n",
                               iofpga_remote_warm_reset};
    cpu_error(user, e);
}

void swd_fsm_ev_cpu_ierr_assert_handler(void **user) {
    // Takes the same path as the machine check, differing only in the syslog call and the texts.
    static const CpuError e = {swd_syslog_cpu_ierr, RS_HW_OTHER, CE_RESET,
                               "CPU internal error detected - card will be reset to recover from this condition",
                               "Warm reset to recover from CPU internal error condition",
                               "[SM ERR]: %s - Failed to warm reset card for CPU IERR condition: %s\n",
                               iofpga_remote_warm_reset};
    cpu_error(user, e);
}

void swd_fsm_ev_cpu_thermtrip_assert_handler(void **user) {
    // Differs from the other two in three linked fields: the over-temperature reason, the
    // power-off operation and CE_POWERED_OFF as the completion event. Change the operation and the
    // event together, or clients will be told the wrong outcome.
    static const CpuError e = {swd_syslog_cpu_thermtrip, RS_HW_OVER_TEMP, CE_POWERED_OFF,
                               "CPU thermal trip condition detected - card will be power-off to prevent compoent damage "
                               "from overtemp condition",
                               "Powered-off due to CPU thermal trip condition",
                               "[SM ERR]: %s - Failed to Power-off card for thermal trip condition: %s\n",
                               iofpga_remote_power_off};
    cpu_error(user, e);
}

// Reports where the core file went, then announces and records the warm reset that follows the
// dump. This function calls no reset itself, unlike the dump failures below.
void swd_fsm_ev_host_kdump_done_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_card_info_t *card = sm->card;
    char where[4096];
    // The flag decides where the core file lies. With it set, the file was uploaded to the RP
    // running this code, so the text names the local card; otherwise it stayed on the failed host,
    // and the text names that card.
    if (card->flags & SWD_CARD_FLAG_UBOOT) {
        vtrace_line(slotwarden_vtrace_sm_event, TP, "[SM EVENT]: %s - Host kernel core file uploaded to %s host %s directory\n",
                    loc(card), local_card_info.location_name, kCoreDir);
        // The text is cut off at the buffer size instead of overrunning it, and it is always
        // terminated.
        snprintf(where, sizeof where, "uploaded to %s host under %s directory", local_card_info.location_name, kCoreDir);
    } else {
        vtrace_line(slotwarden_vtrace_sm_event, TP, "[SM EVENT]: %s - Host kernel core file created in local host %s directory\n",
                    loc(card), kCoreDir);
        snprintf(where, sizeof where, "saved in %s host under %s directory", loc(card), kCoreDir);
    }
    swd_syslog_kdump_file(card->location_name, where);
    const char *text = "Warm reset after completing host kernel core dump operation";
    swd_fsm_notify_state_change(card, CE_RESET, RS_HW_OTHER, text);
    reboot_record(card, text);
}

void swd_fsm_ev_host_kdump_mnt_err_handler(void **user) {
    // The second text serves as both notice and reboot record; the last one is a format for
    // remote_op with the location and the reason.
    kdump_failure(user, swd_syslog_kdump_mnt_failed,
                  "Warm reset to recover from kernel dump fileystem mount error condition",
                  "[SM ERR]: %s - Failed to warm reset card for kernel core dump filesystem mount error condition: %s\n");
}
void swd_fsm_ev_host_kdump_create_err_handler(void **user) {
    kdump_failure(user, swd_syslog_kdump_create_failed,
                  "Warm reset to recover from kernel core file creation error condition",
                  "[SM ERR]: %s - Failed to warm reset card for kernel core file creation error condition: %s\n");
}
void swd_fsm_ev_host_kdump_timer_expired_handler(void **user) {
    // A dump that never finishes is treated like a failed one: the master resets the card, so it
    // does not stay stuck in the dump.
    kdump_failure(user, swd_syslog_kdump_timeout,
                  "Warm reset to recover from kernel core file creation timeout condition",
                  "[SM ERR]: %s - Failed to warm reset card for kernel core file creation timeout condition: %s\n");
}

// Formatting takes longer than the normal boot timeout allows for, so the timer is started afresh
// with the whole configured time plus 300 seconds. With a configured value of 600 the card would
// get 900 seconds from this moment, whatever part of the old timeout had already passed.
void swd_fsm_ev_host_mtd_format_started_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    constexpr int kExtraS = 300;
    vtrace_line(slotwarden_vtrace_sm_err, TP,
                "[SM ERR]: %s - Extending timeout for additional %d seconds due to start of MTD device format operation\n",
                loc(sm->card), kExtraS);
    // The running timer is stopped first, so the old deadline cannot expire while the device is
    // being formatted.
    swd_fsm_timer_stop(sm);
    swd_fsm_timer_start(sm, uint32_t(cfg(SWD_CFG_BOOTING_YSM_IMAGE_TMO) + kExtraS));
}

// Like the two handlers after it, this only writes a syslog message and a trace; it sends no
// notice and leaves the card running.
void swd_fsm_ev_host_mtd_format_failed_handler(void **user) {
    swd_card_info_t *card = card_of(user);
    if (!card) return;
    swd_syslog_mtd_format_failed(card->location_name);
    vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failure detected while formatting the MTD device\n", loc(card));
}

void swd_fsm_ev_host_mtd_mkvol_failed_handler(void **user) {
    swd_card_info_t *card = card_of(user);
    if (!card) return;
    swd_syslog_mtd_mkvol_failed(card->location_name);
    vtrace_line(slotwarden_vtrace_sm_err, TP,
                "[SM ERR]: %s - Failure detected while creating new volume on the MTD device\n", loc(card));
}

// The event is fatal for the disk, but the card is neither reset nor powered off from here.
void swd_fsm_ev_host_disk_fatal_event_handler(void **user) {
    swd_card_info_t *card = card_of(user);
    if (!card) return;
    swd_syslog_disk_fatal_event(card->location_name);
    vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Fatal disk failure detected by diskmon process\n", loc(card));
}

} // extern "C"

// Checked after the last TP, when the counter equals the number of values taken so far. After 40
// uses the numbers run from base to base + 39, and base + 40 may at most equal the base of the
// next block. This line must therefore stay below every use of TP.
static_assert(SWD_TP_BASE_FSM_HOST + __COUNTER__ <= SWD_TP_BASE_FSM_TIMEOUT, "trace-point block of the host actions");
