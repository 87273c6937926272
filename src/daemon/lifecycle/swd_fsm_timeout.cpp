// State timeouts (ev_timer_expired, always on the main loop) and the guards the transitions ask.
#include <cstdio>
#include <cstring>

#include "iofpga_lib.h"
#include "slotwarden_fsm.h"
#include "slotwarden_fsm_callbacks.h"
#include "swd_core.h"
#include "swd_fsm_actions.h"
#include "swd_trace.h"
#include "vtrace.h"

// Decides what happens when a card stays too long in a state, and answers the yes-or-no questions
// that guard transitions. The handlers get the machine's user pointer and reach the card through
// it. One group reports the timeout to clients through notice_only; the other resets the card from
// the RP master and reports the reset once the hardware call has succeeded. Both depend on
// initial_notif_sent, the first directly and the host-halted handler to decide whether a reset is
// announced. The guards change no card state, so a transition may ask them repeatedly.
#define TP (SWD_TP_BASE_FSM_TIMEOUT + __COUNTER__)

using namespace swd_act;

namespace {

// These modes are nonzero, so the zeroed request that pending_of returns for a missing card
// matches none of them.
enum : uint32_t { MODE_COLD = 1, MODE_POWER_OFF = 4, MODE_POWER_ON = 5 };
enum : uint32_t { OBFL_SCOPE_LOCAL = 3 };
enum : uint32_t { BIOS_INTERNAL_PXE = 1 };

// The initial notice (event0, the same text) when none went out yet, then the state change.
void notice_only(void **user, uint32_t event0, uint32_t event, uint32_t reason, const char *text) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    // Clients must learn of the card before they hear of a change to it. The first notice also
    // creates a placeholder IDPROM if none was read, without which swd_fsm_notify_state_change
    // would drop the second notice.
    if (!sm->initial_notif_sent) {
        // A card that had booted is first announced as "remote card ok"; the timeout text then
        // appears in the state change alone. For other first events both notices carry the timeout
        // text.
        const bool ok = event0 == CE_BOOTED;
        swd_notify_initial_card_state(sm->card, sm->oir_event_type, event0, ok ? "remote card ok" : text);
        sm->initial_notif_sent = 1;
    }
    swd_fsm_notify_state_change(sm->card, event, reason, text);
}

void recovery_timeout(void **user, const char *text, const char *fail_fmt) {
    swd_card_sm_data_t *sm = sm_of(user);
    // Nodes without mastership do nothing here, so a card is not reset from two places for one
    // timeout.
    if (!sm || !sm->card || !swd_is_rp_master()) return;
    char why[kTextSize] = {};
    if (iofpga_remote_warm_reset(sm->card->slot, why, sizeof why) != 0) {
        // The text was filled by another module, so it is terminated by force before it is
        // printed. No notice goes out on this path, as no reset took place.
        why[sizeof why - 1] = '\0';
        vtrace_line(slotwarden_vtrace_sm_err, TP, fail_fmt, loc(sm->card), why);
        return;
    }
    swd_fsm_notify_state_change(sm->card, CE_RESET, RS_HW_OTHER, text);
    reboot_record(sm->card, text);
}

// The pending request's fields, read under its lock: the card-reset callback of the rack-scope
// thread writes them under the same lock.
swd_pending_reset_req_t pending_of(void **user) {
    swd_pending_reset_req_t copy;
    memset(&copy, 0, sizeof copy);
    swd_card_info_t *card = card_of(user);
    if (!card) return copy;
    pthread_mutex_lock(&card->reset_capi_lock);
    copy = card->pending_reset;
    pthread_mutex_unlock(&card->reset_capi_lock);
    return copy;
}

} // namespace

extern "C" {

void swd_fsm_wait_first_event_timer_expired_handler(void **user) {
    notice_only(user, CE_POWERED_OFF, CE_HW_FAILED, RS_HW_POWER_FAIL, "Timeout waiting for card first event");
}
void swd_fsm_wait_card_info_timer_expired_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    // Must come before notice_only, which sets initial_notif_sent and would make this test fail.
    // The first notice sent here already says the card is ok, so card_ok_notif_sent records that.
    if (sm && !sm->initial_notif_sent) sm->card_ok_notif_sent = 1;
    notice_only(user, CE_BOOTED, CE_ADMIN_VM_FAILURE, RS_SW_SYSADMIN_FAIL, "Timeout waiting for card info");
}
void swd_fsm_inserted_timer_expired_handler(void **user) {
    // The first event tells how far the card had come: powered off here and in reset, powered on
    // from the I/O FPGA stages onward, booted once an image is being installed.
    notice_only(user, CE_POWERED_OFF, CE_HW_FAILED, RS_HW_POWER_FAIL, "Timeout waiting for card to power up");
}
void swd_fsm_card_in_reset_timer_expired_handler(void **user) {
    notice_only(user, CE_POWERED_OFF, CE_HW_FAILED, RS_HW_POWER_FAIL, "Timeout waiting for card to come out of reset");
}
void swd_fsm_iofpga_booted_timer_expired_handler(void **user) {
    notice_only(user, CE_POWERED_ON, CE_HW_FAILED, RS_HW_POWER_FAIL, "Timeout waiting for I/O FPGA to start initialization");
}
void swd_fsm_iofpga_pcie_intf_init_timer_expired_handler(void **user) {
    notice_only(user, CE_POWERED_ON, CE_HW_FAILED, RS_HW_POWER_FAIL,
                "Timeout waiting for I/O FPGA PCIe interface initialization to complete");
}
void swd_fsm_card_powering_up_timer_expired_handler(void **user) {
    notice_only(user, CE_POWERED_ON, CE_HW_FAILED, RS_HW_POWER_FAIL,
                "Timeout waiting for I/O FPGA to power up the main power domain");
}
void swd_fsm_bootldr_started_timer_expired_handler(void **user) {
    notice_only(user, CE_POWERED_ON, CE_HW_FAILED, RS_SW_BIOS_FAIL, "Timeout waiting for bootloader to boot ZT image");
}
void swd_fsm_bootldr_netbooting_timer_expired_handler(void **user) {
    notice_only(user, CE_POWERED_ON, CE_HW_FAILED, RS_SW_BIOS_FAIL, "Timeout waiting for netbooting to complete");
}
void swd_fsm_installing_image_timer_expired_handler(void **user) {
    // If no notice went out yet, clients get two in a row: CE_BOOTED with "remote card ok", then
    // CE_SW_FAILED with this text.
    notice_only(user, CE_BOOTED, CE_SW_FAILED, RS_SW_HOST_FAIL, "Timeout waiting for image installation to complete");
}
void swd_fsm_image_installed_timer_expired_handler(void **user) {
    notice_only(user, CE_BOOTED, CE_SW_FAILED, RS_SW_HOST_FAIL,
                "Timeout waiting for next event after image installation completed");
}
void swd_fsm_booting_ysm_image_timer_expired_handler(void **user) {
    notice_only(user, CE_POWERED_ON, CE_SW_FAILED, RS_SW_HOST_FAIL, "Timeout waiting for booting of YSM image");
}

// This and the other recovery handlers reset the card, unlike the expired handlers above, which
// just report.
void swd_fsm_ev_bootldr_started_timeout_handler(void **user) {
    recovery_timeout(user, "Warm reset to recover from bootloader started timeout condition",
                     "[SM ERR]: %s - Failed to warm reset card for recovery of bootloader started timeout condition: %s\n");
}
void swd_fsm_ev_bootldr_netbooting_timeout_handler(void **user) {
    recovery_timeout(user, "Warm reset to recover from bootloader netbooting timeout condition",
                     "[SM ERR]: %s - Failed to warm reset card for recovery of bootloader netbooting timeout condition: %s\n");
}
void swd_fsm_ev_image_installed_timeout_handler(void **user) {
    recovery_timeout(user, "Warm reset to recover from image installed timeout condition",
                     "[SM ERR]: %s - Failed to warm reset card for recovery of image installed timeout condition: %s\n");
}

void swd_fsm_ev_booting_ysm_image_timeout_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card || !swd_is_rp_master()) return;
    swd_card_info_t *card = sm->card;
    char why[kTextSize] = {};
    // The boot mode is set before the reset because the BIOS reads it while starting. If it cannot
    // be set, the reset is skipped: the card would otherwise boot as before and run into the same
    // timeout.
    if (swd_set_card_bios_boot_mode(card, BIOS_INTERNAL_PXE, why, sizeof why) != 0) {
        why[sizeof why - 1] = '\0';
        vtrace_line(slotwarden_vtrace_sm_err, TP,
                    "[SM ERR]: %s - Failed to set BIOS boot mode for recovery of booting YSM image timeout condition: %s\n",
                    loc(card), why);
        return;
    }
    if (iofpga_remote_warm_reset(card->slot, why, sizeof why) != 0) {
        why[sizeof why - 1] = '\0';
        vtrace_line(slotwarden_vtrace_sm_err, TP,
                    "[SM ERR]: %s - Failed to warm reset card for recovery of booting YSM image timeout condition: %s\n",
                    loc(card), why);
        return;
    }
    const char *text = "Reimage to recover from booting YSM image timeout condition";
    // Sent after both hardware steps have succeeded, so clients are not told of a reset that did
    // not happen.
    swd_fsm_notify_state_change(card, CE_RESET, RS_HW_OTHER, text);
    reboot_record(card, text);
}

void swd_fsm_host_halted_exit_timeout_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_card_info_t *card = sm->card;
    if (!swd_is_rp_master()) {
        vtrace_line(slotwarden_vtrace_sm_dbg, TP, "[SM DBG]: Skipping %s as %s doesn't have mastership\n",
                    "swd_fsm_host_halted_exit_timeout_handler", loc(card));
        return;
    }
    // Once the retries are used up, or recovery is switched off for debugging, the failure is
    // reported and the card is left as it is.
    if (swd_fsm_if_recovery_reset_retry_exhausted(user)) {
        first_notice(sm, CE_HW_FAILED, RS_HW_OTHER, "Timeout to exit from HOST_HALTED state");
        return;
    }
    char why[kTextSize] = {};
    // A cold reset is used here, where the handlers above use a warm one.
    if (iofpga_remote_cold_reset(card->slot, why, sizeof why) != 0) {
        why[sizeof why - 1] = '\0';
        vtrace_line(slotwarden_vtrace_sm_err, TP,
                    "[SM ERR]: %s - Failed to power-off the card for handling of host halted exit timeout condition: %s\n",
                    loc(card), why);
        return;
    }
    // If clients have not been told about the card yet, there is no state for them to update, so
    // neither the notice nor the reboot record is made.
    if (sm->initial_notif_sent) {
        const char *text = "Cold reset to recover from timeout to exit from HOST_HALTED state";
        swd_fsm_notify_state_change(card, CE_RESET, RS_HW_OTHER, text);
        reboot_record(card, text);
    }
}

// ---- Guards ---------------------------------------------------------------------------------

int swd_fsm_if_card_is_local_node(void **user) {
    // A missing card counts as not local.
    swd_card_info_t *card = card_of(user);
    return card && card->slot == local_card_info.slot;
}

int swd_fsm_if_oir_insert_notif_not_done(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    // Missing card data gives 0, so a transition does not try to send a first notice for nothing.
    return sm && sm->initial_notif_sent == 0;
}

// A request counts as pending while it has a client handle; the three guards below look at its
// mode alone.
int swd_fsm_if_pending_capi_reset_req(void **user) { return pending_of(user).client_hdl != nullptr; }
int swd_fsm_if_pending_capi_rst_req_is_pwr_off_oper(void **user) { return pending_of(user).reset_mode == MODE_POWER_OFF; }
int swd_fsm_if_pending_capi_rst_req_is_pwr_on_oper(void **user) { return pending_of(user).reset_mode == MODE_POWER_ON; }
int swd_fsm_if_pending_capi_rst_req_is_cold_rst_oper(void **user) { return pending_of(user).reset_mode == MODE_COLD; }

// The two OBFL guards are opposites, but each asks afresh, so a connection made between the two
// calls can change the answer.
int swd_fsm_if_need_obfl_connected(void **) { return swd_obfl_is_connected(OBFL_SCOPE_LOCAL) ? 1 : 0; }
int swd_fsm_if_need_obfl_not_connected(void **) { return swd_obfl_is_connected(OBFL_SCOPE_LOCAL) ? 0 : 1; }

int swd_fsm_if_vpmi_connected(void **user) {
    swd_card_info_t *card = card_of(user);
    return card && swd_fpd_vpmi_is_connected(card->slot) ? 1 : 0;
}

// Answers for the whole daemon and not for a card; the flag is read atomically because other
// threads may set it.
int swd_fsm_if_valid_nodeid_ready(void **) { return swd_atomic_load_u8(&swd_cb.nodeid_valid) ? 1 : 0; }

int swd_fsm_if_fpd_data_init_not_done(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    return sm && sm->fpd_data_init_done == 0;
}

int swd_fsm_if_recovery_reset_retry_exhausted(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    // Missing data answers "exhausted", which keeps callers from starting a reset.
    if (!sm) return 1;
    // With recovery disabled the answer is also 1, whatever the count, so callers need no debug
    // check of their own.
    if (swd_atomic_load_u32(&swd_cb.debug_flags) & DBG_NO_RECOVERY) {
        vtrace_line(slotwarden_vtrace_sm_event, TP,
                    "[SM EVENT]: %s - Skipping card recovery reset operation as debug mode has disabled this feature\n",
                    loc(sm->card));
        return 1;
    }
    const int32_t limit = cfg(SWD_CFG_RECOVERY_RESET_RETRIES);
    // The comparison is strict: with a limit of 3, counts 0 to 3 still permit a reset and 4 does
    // not.
    if (sm->recovery_reset_count > uint32_t(limit)) {
        vtrace_line(slotwarden_vtrace_sm_event, TP,
                    "[SM EVENT]: %s - Exhausted all retries (%d) for card recovery reset operation\n", loc(sm->card),
                    int(limit));
        return 1;
    }
    return 0;
}

} // extern "C"

// Each use of TP above advanced __COUNTER__, so here it stands past the last trace point. The
// build fails if the numbers outgrow the range kept for them.
static_assert(SWD_TP_BASE_FSM_TIMEOUT + __COUNTER__ <= SWD_TP_END_FSM_ACTIONS, "trace-point block of the timeouts");
