// OIR, card-information, FPD-bookkeeping and role actions, and the notice helpers every action
// shares.
//
// Insertion, removal and the role actions run on the main loop; the card-information actions on
// the "Rack CAPI" thread; the platform-management disconnect on the "FPD Client" thread. None
// takes the card's fsm_mutex: the library runs one machine's transitions one at a time.
#include <cstdio>
#include <cstring>

#include "slotwarden_fsm.h"
#include "slotwarden_fsm_callbacks.h"
#include "swd_core.h"
#include "swd_fsm_actions.h"
#include "swd_hal.h"
#include "swd_plugin.h"
#include "swd_trace.h"
#include "swd_util.h"
#include "vtrace.h"
#include "iofpga_lib.h"

// Keeps the daemon's record of the cards in step with insertion, removal, arriving card data and
// changes of the RP's role. Insertion and discovery mark a slot as present and remember how the
// card was found, which its initial notice later passes on; removal wipes the record for the next
// card. The master and slave role handlers start and stop the rack services in opposite
// directions. The swd_act helpers serve the handlers of the host actions as well and decide
// through initial_notif_sent which kind of notice goes out. Hardware functions are fetched through
// hal_slot and skipped when absent.
#define TP (SWD_TP_BASE_FSM_OIR + __COUNTER__)

using namespace swd_act;

namespace {

using post_code_fn = int (*)(swd_card_info_t *card, uint32_t post_code, char *text, uint32_t size);
using peer_slot_fn = int (*)(uint32_t slot, uint32_t *peer);
using peer_presence_fn = int (*)(uint8_t *present, char *text, uint32_t size);
using flash_pwm_fn = int (*)(uint32_t local_board, uint32_t board, uint32_t slot, uint32_t enable);
using rp_mix_fn = int (*)(swd_rack_db_t *db, char *text, uint32_t size);

// The table holds untyped pointers, so F must match the real signature of the slot; the cast hides
// a mismatch from the compiler. The result is null when no hardware layer is loaded or the slot is
// empty, and the callers here test it before calling.
template <typename F> F hal_slot(void *swd_hal_vft_t::*slot) {
    return swd_hal ? reinterpret_cast<F>(swd_hal->*slot) : nullptr;
}

// Needs a non-null sm->card. The stored type is later passed to swd_notify_initial_card_state, so
// clients can tell an inserted card from one that was already there.
void set_present(swd_card_sm_data_t *sm, uint32_t oir_type) {
    mark_slot_present(sm->card, true);
    sm->oir_event_type = oir_type;
}

// pthread calls return their error code instead of setting errno, hence strerror on rc.
void lock_rack_clients() {
    int rc = pthread_mutex_lock(&swd_cb.rack_capi_client_info_lock);
    if (rc)
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "Failed to lock mutext on rack_capi_client_info_lock: %s\n",
                    strerror(rc));
}
void unlock_rack_clients() {
    int rc = pthread_mutex_unlock(&swd_cb.rack_capi_client_info_lock);
    if (rc)
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "Failed to unlock mutext on rack_capi_client_info_lock: %s\n",
                    strerror(rc));
}

// The peer route processor: failed over when present, else removed from the presence map and its
// machine taken to IDLE, both to completion before the rack-scope duties start.
void check_peer_rp(swd_card_info_t *local) {
    auto presence = hal_slot<peer_presence_fn>(&swd_hal_vft_t::hal_chk_peer_presence);
    if (!presence) return;
    uint8_t present = 0;
    char text[kTextSize] = {};
    // A failed query leaves the presence unknown, so neither failover nor removal is scheduled;
    // taking it for absence could drop a peer that is running.
    if (presence(&present, text, sizeof text) != 0) {
        text[sizeof text - 1] = '\0';
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Unable to check the presence of peer RP: %s\n", text);
    } else if (auto peer_slot = hal_slot<peer_slot_fn>(&swd_hal_vft_t::hal_get_peer_slot)) {
        uint32_t peer = 0;
        if (peer_slot(local->slot, &peer) != 0) {
            vtrace_line(slotwarden_vtrace_main, TP,
                        "[MAIN ERROR]: Unable to get peer RP slot number based on local RP slot number of %d\n",
                        int(local->slot));
        } else if (swd_card_info_t *pc = peer == local->slot ? local : swd_get_card_info(peer)) {
            // Only reached with a card record: the local one when the peer slot equals the local
            // slot, otherwise the one found for the peer's slot.
            slotwarden_fsm *m = pc->sm_data.machine;
            if (present) {
                slotwarden_fsm_schedule_on_ev_sysadmin_vm_failover(m);
            } else {
                // The map has one bit per slot in 32 bits, and shifting by 32 or more would be
                // undefined, hence the guard. For peer 27 the mask clears bit 27 and leaves the
                // others alone. The update is atomic, so changes to other slots made at the same
                // time are not lost.
                if (peer < 32) __atomic_fetch_and(&swd_cb.card_presence_map, ~(1u << peer), __ATOMIC_ACQ_REL);
                slotwarden_fsm_schedule_on_ev_removed(m);
            }
        }
    }
    // Runs even when the presence query failed or the peer's slot could not be found.
    if (local->flags & SWD_CARD_FLAG_SC_PRESENCE_CHECK) swd_check_sc_presence(false);
}

} // namespace

namespace swd_act {

// The single place where a slot number is checked against the table. A missing rack table, a null
// card or a slot equal to SWD_MAX_SLOTS or above gives null, so callers need no range check of
// their own.
swd_rack_slot_t *rack_entry(const swd_card_info_t *card) {
    if (!rack_db || !card || card->slot >= SWD_MAX_SLOTS) return nullptr;
    return &rack_db->slot[card->slot];
}

// A card without a table entry counts as not present.
bool slot_marked_present(const swd_card_info_t *card) {
    const swd_rack_slot_t *e = rack_entry(card);
    return e && swd_atomic_load_u8(&e->present);
}

// Does nothing for a card without a table entry. The flag is stored atomically to match the atomic
// loads elsewhere.
void mark_slot_present(const swd_card_info_t *card, bool present) {
    if (swd_rack_slot_t *e = rack_entry(card)) swd_atomic_store_u8(&e->present, present ? 1 : 0);
}

// Sends exactly one notice. The initial path has no parameter for the reason, so reason reaches
// clients only when the card was reported before. The caller must have checked sm->card.
void first_notice(swd_card_sm_data_t *sm, uint32_t event, uint32_t reason, const char *text) {
    if (!sm->initial_notif_sent) {
        swd_notify_initial_card_state(sm->card, sm->oir_event_type, event, text);
        sm->initial_notif_sent = 1;
    } else {
        swd_fsm_notify_state_change(sm->card, event, reason, text);
    }
}

// Sends two notices for a card not reported before, first CE_BOOTED and then the given event,
// otherwise just the event. It suits failures that can only happen after the card came up, and
// unlike first_notice it always delivers the reason.
void card_ok_then_notice(swd_card_sm_data_t *sm, uint32_t event, uint32_t reason, const char *text) {
    if (!sm->initial_notif_sent) {
        swd_notify_initial_card_state(sm->card, sm->oir_event_type, CE_BOOTED, "remote card ok");
        sm->initial_notif_sent = 1;
    }
    swd_fsm_notify_state_change(sm->card, event, reason, text);
}

// Names the local card and this daemon as the source of the record, not the card that was reset.
void reboot_record(swd_card_info_t *card, const char *text) {
    swd_fsm_notify_reset_record(card, local_card_info.location_name, "slotwarden", text);
}

// An atomic store because the role handlers, which may run for the same card, load the role
// atomically.
void clear_role(swd_card_info_t *card) { swd_atomic_store_u32(&card->hw_arb_role, SWD_HW_ARB_ROLE_NONE); }

} // namespace swd_act

extern "C" {

// The slot is marked before the timer starts, so the presence is on record by the time the timeout
// can fire. Only the master writes the syslog message; the timer runs with or without mastership.
void swd_fsm_ev_inserted_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    set_present(sm, SWD_OIR_INSERTED);
    if (swd_is_rp_master()) swd_syslog_oir_inserted(sm->card->location_name);
    swd_fsm_timer_start(sm, uint32_t(cfg(SWD_CFG_INSERTED_TMO)));
}

// For a card that was already in its slot: recorded as discovered, without a syslog message or a
// timer.
void swd_fsm_ev_present_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (sm && sm->card) set_present(sm, SWD_OIR_DISCOVERED);
}

// The order matters: the syslog message, the notice and the clock call still need the card's old
// data, so the wiping comes after them.
void swd_fsm_ev_removed_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_card_info_t *card = sm->card;
    if (swd_is_rp_master()) swd_syslog_oir_removed(card->pid, card->location_name);
    // Passes the removal type directly, because sm->oir_event_type still says how the card
    // arrived.
    swd_notify_initial_card_state(card, SWD_OIR_REMOVED, CE_NONE, nullptr);
    if (auto pwm = hal_slot<flash_pwm_fn>(&swd_hal_vft_t::hal_set_flash_clock_pwm)) {
        // The last argument, 0, turns the clock off. It needs the card's board type, which is
        // zeroed further down.
        int rc = pwm(local_card_info.board_type, card->board_type, card->slot, 0);
        if (rc) vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: Set LC %d PWM Disable failed rc = %d.\n",
                            int(card->slot), rc);
    }
    mark_slot_present(card, false);
    clear_role(card);
    // Everything that describes the removed card is cleared, so a different card put into this
    // slot does not inherit its identity, versions or last event.
    card->board_type = 0;
    card->hw_version = 0;
    memset(card->pid, 0, sizeof card->pid);
    memset(card->serial_num, 0, sizeof card->serial_num);
    memset(card->mac_start, 0, sizeof card->mac_start);
    memset(card->mac_end, 0, sizeof card->mac_end);
    memset(card->iofpga, 0, sizeof card->iofpga);
    memset(&card->bootldr, 0, sizeof card->bootldr);
    memset(card->raw_idprom, 0, sizeof card->raw_idprom);
    card->idprom_read = 0;
    memset(&card->last_card_event, 0, sizeof card->last_card_event);
    // A client still waiting for a reset of this card hears that the card went, rather than
    // waiting for a reply that would never come.
    {
        int rc = pthread_mutex_lock(&card->reset_capi_lock);
        if (rc)
            vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to lock mutext on reset_capi_lock: %s\n",
                        loc(card), strerror(rc));
        // The reply takes this lock itself; while the client stays stored no other request can
        // take its place, so answering after the unlock answers this one.
        const bool waiting = card->pending_reset.client_hdl && !card->pending_reset.answered;
        // With nobody waiting, the request is wiped while the lock is held. A waiting client's
        // entry is left in place, since the reply below still needs it.
        if (!waiting) memset(&card->pending_reset, 0, sizeof card->pending_reset);
        rc = pthread_mutex_unlock(&card->reset_capi_lock);
        if (rc)
            vtrace_line(slotwarden_vtrace_sm_err, TP,
                        "[SM ERR]: %s - Failed to unlock mutext on reset_capi_lock: %s\n", loc(card), strerror(rc));
        if (waiting) swd_fsm_reply_reset_capi_req(card, 1, "card removed", 1);
    }
    lock_rack_clients();
    // Cleared under the lock that the ejector handler takes to decide between a graceful and a
    // plain shutdown.
    card->card_daemon_client = nullptr;
    unlock_rack_clients();
    card->post_code = 0;
}

// On a synced card, notes its presence if needed, checks the RP combination in the chassis when
// the card is an RP, and reports a recovered admin VM when the last event was a software failure.
void swd_fsm_ev_card_info_synced_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_card_info_t *card = sm->card;
    // Card data can arrive before the slot was marked. Running the discovery handler also sets the
    // event type that the initial notice needs.
    if (!slot_marked_present(card)) swd_fsm_ev_present_handler(user);
    if (card->card_type == SWD_CARD_TYPE_RP) {
        // Without a rack table the word is zero, so the first branch is taken and the check below
        // is never handed a null table. One of bits 27 and 28 is enough to run the check: a word
        // with only bit 27 set already passes.
        const uint32_t words = rack_db ? swd_atomic_load_u32(&rack_db->presence) : 0;
        if (!(words & (1u << 27)) && !(words & (1u << 28))) {
            vtrace_line(slotwarden_vtrace_sm_dbg, TP,
                        "[SM DBG]: Both RP's found but  idprom not found for RP0 and RP1\n");
        } else if (auto check = hal_slot<rp_mix_fn>(&swd_hal_vft_t::hal_supported_card_check_in_chassis)) {
            char text[kTextSize] = {};
            int rc = check(rack_db, text, sizeof text);
            // Terminated for both outcomes, because the text is printed on success too.
            text[sizeof text - 1] = '\0';
            if (rc) {
                vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s\n", text);
                swd_syslog_unsupported_config(text);
            } else {
                vtrace_line(slotwarden_vtrace_sm_dbg, TP, "[SM DBG]: %s\n", text);
            }
        }
    }
    // A failure as last event means that clients still see the card as failed, so a CE_BOOTED
    // event is sent to replace it. After any other event nothing is sent.
    const uint32_t last = card->last_card_event.event;
    if (last == CE_SW_FAILED || last == CE_ADMIN_VM_FAILURE) {
        swd_card_event_t ev;
        // Zeroed first, so fields that are not set below go out as zero and not as stack contents.
        memset(&ev, 0, sizeof ev);
        ev.event = CE_BOOTED;
        ev.reason = RS_HW_OTHER;
        ev.time = uint64_t(swd_get_time());
        snprintf(ev.text, sizeof ev.text, "%s", "Admin VM booted after a previous SW failure condition");
        swd_notify_oir_event(card, 2, EV_FSM_STATE_SYNC, &ev);
    }
}

// Sets the notice flags to match the card's last event, so that notices which that event implies
// are not sent again. CE_POWERED_ON sets only the power-on flag. CE_BOOTED sets both, and so do
// the two software failures, since a card must have come up before its software could fail.
void swd_fsm_ev_cardinfo_from_master_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    if (!slot_marked_present(sm->card)) mark_slot_present(sm->card, true);
    switch (sm->card->last_card_event.event) {
    case CE_BOOTED:
    case CE_SW_FAILED:
    case CE_ADMIN_VM_FAILURE:
        sm->powered_on_notif_sent = 1;
        sm->card_ok_notif_sent = 1;
        break;
    case CE_POWERED_ON: sm->powered_on_notif_sent = 1; break;
    default: break;
    }
    // Set whatever the last event was, so first_notice reports the next event as a state change.
    sm->initial_notif_sent = 1;
    swd_oir_hist_add(sm->card, sm->oir_event_type);
}

// These events need no work, but the callbacks must exist for the state machine to call.
void swd_fsm_ev_get_iofpga_info_done_handler(void **) {}
void swd_fsm_ev_get_fpd_info_done_handler(void **) {}
void swd_fsm_ev_host_disk_error_event_handler(void **) {}

void swd_fsm_ev_fpd_data_init_done_handler(void **user) {
    if (swd_card_sm_data_t *sm = sm_of(user)) sm->fpd_data_init_done = 1;
}

// With the connection gone, the registrations no longer hold, so the overall flag and the state of
// each device are reset.
void swd_fsm_ev_vpmi_disconnected_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    sm->fpd_data_init_done = 0;
    // The count is capped at the array size, so a larger value cannot lead the loop past the end
    // of fpd.
    const uint32_t n = sm->card->fpd_count < SWD_FPD_MAX ? sm->card->fpd_count : SWD_FPD_MAX;
    for (uint32_t i = 0; i < n; i++) {
        sm->card->fpd[i].eid_registered = 0;
        sm->card->fpd[i].init_state = 0;
    }
}

// Replays a card's last known event into its state machine, so the machine catches up with the
// card. A power-on is scheduled as power-up, while power-off and reset both become power-down.
// Other events, such as CE_BOOTED, schedule nothing. A failed schedule is traced and not retried.
void swd_fsm_resync_card_power_state(swd_card_info_t *card) {
    if (!card) return;
    slotwarden_fsm *m = card->sm_data.machine;
    switch (card->last_card_event.event) {
    case CE_POWERED_ON:
        if (slotwarden_fsm_asynchronous_schedule_on_ev_dm1_power_up_ok(m, 0, swd_fsm_get_machine_id(&card->sm_data)) < 0)
            vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to schedule async ev_dm1_power_up_ok event\n",
                        loc(card));
        break;
    case CE_POWERED_OFF:
    case CE_RESET:
        if (slotwarden_fsm_asynchronous_schedule_on_ev_dm1_power_down_done(m, 0, swd_fsm_get_machine_id(&card->sm_data)) < 0)
            vtrace_line(slotwarden_vtrace_sm_err, TP,
                        "[SM ERR]: %s - Failed to schedule async ev_dm1_power_down_done event\n", loc(card));
        break;
    case CE_HW_FAILED:
        // A hardware failure has no single matching event, so the stored POST code is handed to
        // the hardware layer for the state machine.
        if (auto send = hal_slot<post_code_fn>(&swd_hal_vft_t::hal_send_post_code_to_fsm)) {
            char text[kTextSize] = {};
            if (send(card, card->post_code, text, sizeof text) != 0) {
                text[sizeof text - 1] = '\0';
                vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to send POST code 0x%x to slave FSM: %s\n",
                            loc(card), card->post_code, text);
            }
        }
        break;
    default: break;
    }
}

void swd_fsm_resync_remote_cards(void) {
    if (!rack_db) return;
    for (uint32_t slot = 0; slot < SWD_MAX_SLOTS; slot++) {
        const swd_rack_slot_t &e = rack_db->slot[slot];
        // Skips unused entries, the local card, empty slots and slots without a card record, so
        // only remote cards that are present are replayed.
        if (!e.valid || slot == local_card_info.slot || !swd_atomic_load_u8(&e.present) || !e.card) continue;
        swd_fsm_resync_card_power_state(e.card);
    }
}

// On an RP the old services stop first, then the card machines and the peer are brought up to
// date, and only then do the services of the master start. Changing this order would let them work
// on outdated card states.
void swd_fsm_ev_master_role_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_card_info_t *card = sm->card;
    if (card->card_type == SWD_CARD_TYPE_RP) {
        swd_rack_client_stop();
        slotwarden_rack_service_stop();
        char text[kTextSize] = {};
        // A failed read is logged and the takeover goes on.
        if (swd_read_chassis_idprom(local_card_info.slot, text, sizeof text) != 0) {
            text[sizeof text - 1] = '\0';
            swd_fsm_syslog_idprom_init_failure(text);
        }
        swd_fsm_resync_remote_cards();
        check_peer_rp(card);
        // Without a valid node address the service is not started here; the rest of the takeover
        // does not wait for it.
        if (swd_atomic_load_u8(&swd_cb.node_ip_valid)) slotwarden_rack_service_start();
        swd_mgbl_rack_scope_launch();
        swd_notify_hw_arb_change(card);
        swd_shelfmgr_start(swd_cb.main_levm);
    }
    // Runs for cards of any type, with the role already stored in the card.
    swd_plugins_role_notif(swd_atomic_load_u32(&card->hw_arb_role));
    // Raised last, once the steps above are done.
    swd_atomic_store_u8(&swd_cb.became_master, 1);
}

// The reverse of taking mastership: the rack service, the handles and the shelf manager go down
// before the rack client starts, so the master's services and the client do not overlap.
void swd_fsm_ev_slave_role_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_card_info_t *card = sm->card;
    if (card->card_type == SWD_CARD_TYPE_RP) {
        slotwarden_rack_service_stop();
        swd_mgbl_odl_handles_destroy();
        swd_shelfmgr_stop();
        // During a shutdown the client stays off, since it would only have to be stopped again.
        if (!swd_atomic_load_u8(&swd_cb.shutdown)) swd_rack_client_start(swd_cb.main_levm);
        swd_notify_hw_arb_change(card);
    }
    swd_plugins_role_notif(swd_atomic_load_u32(&card->hw_arb_role));
    swd_atomic_store_u8(&swd_cb.became_master, 0);
}

// A lost heartbeat implies that the VM had been running, hence the helper that reports a booted
// card first if nothing was sent before.
void swd_fsm_ev_sysadmin_vm_down_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    card_ok_then_notice(sm, CE_ADMIN_VM_FAILURE, RS_SW_ADMIN_VM_FAIL, "Admin VM heartbeat loss");
    clear_role(sm->card);
}

// Only drops the card's role and sends no notice. check_peer_rp schedules the matching event for a
// peer that is present when this RP takes over.
void swd_fsm_ev_sysadmin_vm_failover_handler(void **user) {
    if (swd_card_info_t *card = card_of(user)) clear_role(card);
}

void swd_fsm_ev_unsupported_card_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_card_info_t *card = sm->card;
    char text[kTextSize] = {};
    // A failed power-off is traced, but the notice below still goes out.
    if (iofpga_remote_power_off(card->slot, text, sizeof text) != 0) {
        text[sizeof text - 1] = '\0';
        vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to Power-off UNSUPPORTED card: %s\n", loc(card),
                    text);
    }
    // A slot that is already marked keeps its recorded event type; otherwise the type is set here,
    // because the notice below passes it on.
    if (!slot_marked_present(card)) set_present(sm, SWD_OIR_DISCOVERED);
    char notice[kTextSize];
    // The PID is what the card's daemon synced: the notice is traced and handed to clients.
    char pid[SWD_TRACE_TEXT_ROOM(sizeof card->pid)];
    snprintf(notice, sizeof notice, "Unsupported card type %s", swd_trace_text(card->pid, sizeof card->pid, pid, sizeof pid));
    // Sent as an initial notice even if one went out before, so clients get the unsupported type
    // along with the way the card was found.
    swd_notify_initial_card_state(card, sm->oir_event_type, CE_POWERED_OFF, notice);
    sm->initial_notif_sent = 1;
}

// Replaces the running timeout with the one for the upgrade, counted from now. Only the timer is
// touched, so no card is needed.
void swd_fsm_ev_mifpga_upgrade_handler(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm) return;
    swd_fsm_timer_stop(sm);
    swd_fsm_timer_start(sm, uint32_t(cfg(SWD_CFG_MIFPGA_UPGRADE_TMO)));
}

// Marks the power-on notice as not sent, so the next power-up can be announced again.
void swd_fsm_ev_bootldr_started_failed_kpanic_handler(void **user) {
    if (swd_card_sm_data_t *sm = sm_of(user)) sm->powered_on_notif_sent = 0;
}

} // extern "C"

// Must stay below the last TP, as only then does the counter cover every number taken from this
// block.
static_assert(SWD_TP_BASE_FSM_OIR + __COUNTER__ <= SWD_TP_BASE_FSM_RESET, "trace-point block of the OIR actions");
