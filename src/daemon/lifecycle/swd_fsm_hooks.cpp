// State-change hooks, the card's state timer and the state entry handlers.
//
// Hooks and entry handlers run on the thread of the transition (main loop, or a thread posting a
// synchronous event). Only the hooks' bookkeeping is under fsm_mutex; the entry handlers' flag and
// counter updates are not: the library runs one machine's transitions one at a time, whichever
// thread posts them, so those updates do not race each other.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iofpga_lib.h"
#include "slotwarden_fsm.h"
#include "slotwarden_fsm_callbacks.h"
#include "slotwarden_rack_capi_server.h"
#include "swd_core.h"
#include "swd_hal.h"
#include "swd_lifecycle.h"
#include "swd_tracepoints.h"
#include "vtrace.h"

// Drives what happens when a card's machine changes state: the hook records the new state and
// stops the old state's timer, then the entry handler of the new state does its work. Handlers arm
// a timeout, post an asynchronous event that moves the machine on, or send the notices still owed
// to clients. The hook has to run before the handler, because many handlers take a running timer
// as a sign of re-entry and return at once. The notice flags in the card's swd_card_sm_data_t make
// each notice go out once per boot; reset, power-down and idle clear them.
#define TP (SWD_TP_BASE_FSM_HOOKS + __COUNTER__)

namespace {

using check_fpga_image_fn = int (*)(swd_card_info_t *card, uint32_t inst, uint8_t *running_backup, char *text,
                                    uint32_t size);
using check_bootldr_image_fn = int (*)(swd_card_info_t *card, uint8_t *running_backup, char *text, uint32_t size);

// Gives NULL for an unset user slot as well as an empty one, so the callers need a single test
// before they return quietly.
swd_card_sm_data_t *sm_of(void **user) { return user ? static_cast<swd_card_sm_data_t *>(*user) : nullptr; }

const char *loc(const swd_card_sm_data_t *sm) { return sm->card ? sm->card->location_name : ""; }

// There is no range check, so word must be one of the SWD_CFG_ indexes.
int32_t cfg(int word) { return swd_fsm_cfg.word[word]; }

// Copies src into a field shorter than the texts that fill it: cut and terminated.
template <size_t N> void put_cut(char (&dst)[N], const char *src) {
    // Looks at no more than N - 1 bytes of src, leaving room for the terminator: with N 8, a text
    // of ten characters is stored as its first seven.
    const size_t n = strnlen(src, N - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool timer_running(const swd_card_sm_data_t *sm) {
    // A card without a timer leaf counts as not running, so its handlers go past their guard and
    // swd_fsm_timer_start then does nothing.
    return sm->state_timer && mgd_timer_leaf_running(sm->state_timer);
}

void state_change(void **user, uint32_t to, bool transient) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm) return;
    swd_fsm_lock(sm);
    // A transient state is passed through within a transition, so it is recorded in cur_state but
    // not set as the library machine's state.
    if (!transient && sm->machine) slotwarden_fsm_set_state(sm->machine, to);
    sm->cur_state = to;
    // A transition back to the same state skips this whole block, so the retry counts and the
    // running timer survive. The polling states depend on that: each timer expiry can bring them
    // back in with their count intact.
    if (to != sm->last_traced_state) {
        if (transient)
            vtrace_line(slotwarden_vtrace_sm_event, TP, "[SM EVENT]: %s - In transient state %s\n", loc(sm),
                        slotwarden_fsm_get_state_name(to));
        else
            vtrace_line(slotwarden_vtrace_sm_event, TP, "[SM EVENT]: %s - In state %s\n", loc(sm),
                        slotwarden_fsm_get_state_name(to));
        // Each visit of a retry state gets its full budget: a count kept over the daemon's life
        // would make every later wait time out at once.
        if (sm->last_traced_state == slotwarden_fsm_state_WAIT_FPD_DEV_READY) sm->fpd_dev_ready_retries = 0;
        // Like the test before it, this looks at the state being left, so both must come before
        // last_traced_state is overwritten.
        if (sm->last_traced_state == slotwarden_fsm_state_WAIT_FPD_EID_REG) sm->fpd_eid_reg_retries = 0;
        sm->last_traced_state = to;
        // The insertion action has just armed INSERTED's timeout.
        if (to != slotwarden_fsm_state_INSERTED) swd_fsm_timer_stop(sm);
    }
    swd_fsm_unlock(sm);
}

void notify_powered_on_once(swd_card_sm_data_t *sm) {
    // Before the initial notice has gone out nothing is sent and the flag stays 0, so a later
    // handler can still announce the power-on.
    if (sm->initial_notif_sent != 1 || sm->powered_on_notif_sent) return;
    // Event 2 and reason 100 are CE_POWERED_ON and RS_HW_OTHER of swd_fsm_actions.h, written as
    // plain numbers here.
    swd_fsm_notify_state_change(sm->card, 2, 100, "card powered-on");
    sm->powered_on_notif_sent = 1;
}

void notify_booted_once(swd_card_sm_data_t *sm) {
    // A board type of 0 holds the notice back without marking it sent, so the next handler that
    // calls this tries again. The card pointer is used unchecked: callers test it first.
    if (sm->initial_notif_sent != 1 || sm->card->board_type == 0 || sm->card_ok_notif_sent == 1) return;
    // Event 1 with reason 1 stands for CE_BOOTED with RS_HW_OPERATIONAL.
    swd_fsm_notify_state_change(sm->card, 1, 1, "remote card ok");
    sm->card_ok_notif_sent = 1;
}

// The plain timed states: arm the state's timeout unless it already runs (a self-transition).
void arm_word(void **user, int word) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || timer_running(sm)) return;
    swd_fsm_timer_start(sm, uint32_t(cfg(word)));
}

// 5 times the reset wait for the chassis's only system controller: the rack has no other to ask.
uint32_t reset_wait(const swd_card_info_t *card) {
    uint32_t secs = uint32_t(cfg(SWD_CFG_CARD_IN_RESET_TMO));
    // With a configured wait of 60 seconds, the only system controller present gets 300; a second
    // one present, or any other card type, leaves it at 60.
    if (card->card_type == SWD_CARD_TYPE_SC && swd_count_present_cards_of_type(SWD_CARD_TYPE_SC) == 1) secs *= 5;
    return secs;
}

void post_failed(const swd_card_sm_data_t *sm, const char *event) {
    // Only traces: the machine stays in its state and the post is not repeated.
    vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to schedule async %s event\n", loc(sm), event);
}

uint32_t iofpga_inst_count() {
    // A missing HAL or hook counts as no instances, which makes the caller's loop do nothing.
    return iofpga_hal && iofpga_hal->iofpga_hal_get_inst_count ? iofpga_hal->iofpga_hal_get_inst_count() : 0;
}

} // namespace

extern "C" {

// Both hooks ignore the state they are told the machine came from; state_change compares with
// last_traced_state instead, which also covers transient states.
void swd_fsm_state_change_trace(void **user, uint32_t, uint32_t to) { state_change(user, to, false); }
void swd_fsm_trans_state_change_trace(void **user, uint32_t, uint32_t to) { state_change(user, to, true); }

void swd_fsm_timer_start(swd_card_sm_data_t *sm, uint32_t seconds) {
    // A running timer is left alone, not restarted, so a caller wanting a new period must stop it
    // first.
    if (!sm || !sm->state_timer || mgd_timer_leaf_running(sm->state_timer)) return;
    vtrace_line(slotwarden_vtrace_sm_dbg, TP, "[SM DBG]: %s - Start timer of %d seconds\n", loc(sm), int(seconds));
    const uint64_t ms = uint64_t(seconds) * 1000u;
    // The product is formed in 64 bits and capped because the timer takes 32-bit milliseconds:
    // 4294967 seconds still fits, while 4294968 would give 4294968000 and becomes 4294967295.
    const uint32_t period = ms > UINT32_MAX ? UINT32_MAX : uint32_t(ms);
    mgd_timer_leaf_start(sm->state_timer, &period);
}

void swd_fsm_timer_stop(swd_card_sm_data_t *sm) {
    if (!sm) return;
    if (timer_running(sm)) {
        vtrace_line(slotwarden_vtrace_sm_dbg, TP, "[SM DBG]: %s - Stop timer\n", loc(sm));
        mgd_timer_leaf_stop(sm->state_timer);
    } else {
        vtrace_line(slotwarden_vtrace_sm_dbg, TP, "[SM DBG]: %s - Timer not running\n", loc(sm));
    }
}

// Makes the next boot announce power-on and card-ok again. It leaves initial_notif_sent alone, so
// clients that already know the card get state changes and not a second initial notice.
void swd_fsm_clear_card_flags(swd_card_info_t *card) {
    if (!card) return;
    card->sm_data.powered_on_notif_sent = 0;
    card->sm_data.card_ok_notif_sent = 0;
    swd_atomic_store_u32(&card->hw_arb_role, SWD_HW_ARB_ROLE_NONE);
}

// ---- Entry handlers ----------------------------------------------------------------------------

void swd_fsm_idle_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_fsm_clear_card_flags(sm->card);
    // Unlike a reset, idle also forgets the initial notice, so the card's next appearance starts
    // with one.
    sm->initial_notif_sent = 0;
    sm->recovery_reset_count = 0;
    // The hook has already stopped the timer on a real state change; this covers a transition from
    // idle to idle.
    swd_fsm_timer_stop(sm);
}

void swd_fsm_wait_first_event_st_entry_hndlr(void **user) { arm_word(user, SWD_CFG_WAIT_FIRST_EVENT_TMO); }
void swd_fsm_wait_card_info_st_entry_hndlr(void **user) { arm_word(user, SWD_CFG_WAIT_CARD_INFO_TMO); }

// Records whether each I/O FPGA and the boot loader run from their backup image. The two checks
// are independent and optional, and a failed one is traced and leaves the earlier result in place.
// The handler posts no event and arms no timer.
void swd_fsm_check_iofpga_status_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_card_info_t *card = sm->card;
    const uint32_t count = iofpga_inst_count();
    char text[256];
    if (swd_hal && swd_hal->hal_check_fpga_primary_image) {
        // The HAL table stores the hook under another pointer type, so the compiler cannot check
        // this signature against the implementation; the two must be changed together.
        auto check = reinterpret_cast<check_fpga_image_fn>(swd_hal->hal_check_fpga_primary_image);
        for (uint32_t inst = 0; inst < count && inst < SWD_IOFPGA_INST_MAX; inst++) {
            const uint32_t dev_type = iofpga_hal && iofpga_hal->iofpga_hal_get_iofpga_dev_type
                                          ? iofpga_hal->iofpga_hal_get_iofpga_dev_type(inst)
                                          : 0;
            const char *image = swd_spiflash_image_name(card->slot, dev_type);
            uint8_t backup = 0;
            // Cleared for each instance so that a check failing without a message does not trace
            // the previous instance's text.
            text[0] = '\0';
            if (check(card, inst, &backup, text, sizeof text) != 0) {
                text[sizeof text - 1] = '\0';
                vtrace_line(slotwarden_vtrace_sm_dbg, TP, "[SM DBG]: %s - Failed to check for backup %s loaded condition (%s)\n",
                            loc(sm), image, text);
                continue;
            }
            text[sizeof text - 1] = '\0';
            card->iofpga[inst].running_backup = backup;
            // Without a backup the text keeps its old content, so it has meaning only while
            // running_backup is set.
            if (backup) {
                char joined[2 * sizeof text];
                snprintf(joined, sizeof joined, "%s on %s", text, image);
                put_cut(card->iofpga[inst].backup_text, joined);
            }
        }
    }
    if (swd_hal && swd_hal->hal_check_bootldr_primary_image) {
        auto check = reinterpret_cast<check_bootldr_image_fn>(swd_hal->hal_check_bootldr_primary_image);
        uint8_t backup = 0;
        text[0] = '\0';
        const int rc = check(card, &backup, text, sizeof text);
        text[sizeof text - 1] = '\0';
        if (rc != 0) {
            vtrace_line(slotwarden_vtrace_sm_dbg, TP, "[SM DBG]: %s - Failed to check for backup %s loaded condition (%s)\n",
                        loc(sm), (card->flags & SWD_CARD_FLAG_UBOOT) ? "UBOOT" : "BIOS", text);
        } else {
            card->bootldr.running_backup = backup;
            if (backup) put_cut(card->bootldr.backup_text, text);
        }
    }
}

// A later entry (after a device-busy wait, or a role change) reads the versions again: only that
// read posts the event that leaves the state.
void swd_fsm_get_fpd_info_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_card_info_t *card = sm->card;
    const uint32_t count = card->iofpga_inst_count < SWD_IOFPGA_INST_MAX ? card->iofpga_inst_count : SWD_IOFPGA_INST_MAX;
    vtrace_line(slotwarden_vtrace_sm_dbg, TP, "[SM DBG]: Intialize the IOFPGA SPI Flash accessfor %d instances \n",
                int(card->iofpga_inst_count));
    for (uint32_t inst = 0; inst < count; inst++) {
        // On a later entry only the instances that are not yet accessible are initialised again.
        if (card->iofpga[inst].spi_access_ready == 1) continue;
        vtrace_line(slotwarden_vtrace_sm_dbg, TP, "[SM DBG]: Initialize the SPI Flash for IOFPGA inst %d\n", int(inst));
        swd_init_spiflash_hw_info(card, inst);
    }
    // Discovery is done once; after a failure the flag stays 0, so a later entry tries it again.
    if (sm->fpd_eid_parsed) {
        swd_fpd_read_versions(card);
        return;
    }
    char err[256] = "";
    if (swd_fpd_discover_eids(card, err, sizeof err) == 0) {
        sm->fpd_eid_parsed = 1;
        swd_fpd_read_versions(card);
        return;
    }
    err[sizeof err - 1] = '\0';
    // Allocated with calloc because the actions that consume event data release it with free; the
    // event number stays 0 and only the text is filled in.
    auto *ev = static_cast<swd_card_event_t *>(calloc(1, sizeof(swd_card_event_t)));
    if (!ev) return;
    char joined[2 * sizeof err];
    snprintf(joined, sizeof joined, "FPD EID parsing failed: %s", err);
    put_cut(ev->text, joined);
    if (slotwarden_fsm_asynchronous_schedule_on_ev_parse_fpd_eid_error(sm->machine, ev, 0, swd_fsm_get_machine_id(sm)) != 0) {
        // A post that queued nothing leaves the data with the poster.
        free(ev);
        post_failed(sm, "ev_parse_fpd_eid_error");
    }
}

void swd_fsm_wait_fpd_dev_ready_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || timer_running(sm)) return;
    const int32_t limit = cfg(SWD_CFG_FPD_DEV_READY_RETRIES);
    // Comparing as signed 64-bit makes a limit of 0 or less time out on the first entry. With a
    // limit of 30 the state waits 30 times 2 seconds, and the 31st entry posts the timeout after
    // about 60 seconds.
    if (int64_t(sm->fpd_dev_ready_retries) < limit) {
        swd_fsm_timer_start(sm, 2);
        sm->fpd_dev_ready_retries++;
        return;
    }
    vtrace_line(slotwarden_vtrace_sm_err, TP,
                "[SM ERR]: %s - Timeout waiting for FPD device to be ready for access after %d retries\n", loc(sm),
                int(limit));
    if (slotwarden_fsm_asynchronous_schedule_on_ev_wait_fpd_ready_timeout(sm->machine, 0, swd_fsm_get_machine_id(sm)) < 0)
        post_failed(sm, "ev_wait_fpd_ready_timeout");
}

void swd_fsm_obfl_init_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    vtrace_line(slotwarden_vtrace_sm_event, TP, "[SM EVENT]: %s - Registering for OBFL service\n",
                swd_get_slot_location_str(sm->card->slot));
    swd_obfl_register_slot(sm->card->slot);
}

void swd_fsm_wait_card_eid_reg_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || timer_running(sm)) return;
    // Polls every 2 seconds, with no retry limit of its own, unlike the two FPD retry states.
    swd_fsm_timer_start(sm, 2);
}

void swd_fsm_register_fpd_eid_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (sm && sm->card) swd_fpd_register_eids(sm->card);
}

// The first unregistered FPD decides the outcome, so one entry uses one retry however many are
// missing. With none missing, or no FPDs at all, the loop falls through and the done event is
// posted.
void swd_fsm_wait_fpd_eid_reg_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card || timer_running(sm)) return;
    const swd_card_info_t *card = sm->card;
    const uint32_t count = card->fpd_count < SWD_FPD_MAX ? card->fpd_count : SWD_FPD_MAX;
    for (uint32_t i = 0; i < count; i++) {
        if (card->fpd[i].eid_registered == 1) continue;
        const int32_t limit = cfg(SWD_CFG_FPD_EID_REG_RETRIES);
        if (int64_t(sm->fpd_eid_reg_retries) < limit) {
            swd_fsm_timer_start(sm, 1);
            sm->fpd_eid_reg_retries++;
            return;
        }
        vtrace_line(slotwarden_vtrace_sm_err, TP,
                    "[SM ERR]: %s - Timeout waiting for FPD EID registration to be completed after %d retries\n", loc(sm),
                    int(limit));
        if (slotwarden_fsm_asynchronous_schedule_on_ev_wait_fpd_eid_reg_timeout(sm->machine, 0,
                                                                                swd_fsm_get_machine_id(sm)) < 0)
            post_failed(sm, "ev_wait_fpd_eid_reg_timeout");
        return;
    }
    if (slotwarden_fsm_asynchronous_schedule_on_ev_fpd_eid_reg_done(sm->machine, 0, swd_fsm_get_machine_id(sm)) < 0)
        post_failed(sm, "ev_fpd_eid_reg_done");
    sm->fpd_eid_reg_retries = 0;
}

void swd_fsm_fpd_data_init_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (sm && sm->card) swd_fpd_report_all_data(sm->card);
}

// Looks again each second until every FPD is ready, without a limit here; a card with no FPDs is
// done at once.
void swd_fsm_wait_fpd_data_init_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card || timer_running(sm)) return;
    const swd_card_info_t *card = sm->card;
    const uint32_t count = card->fpd_count < SWD_FPD_MAX ? card->fpd_count : SWD_FPD_MAX;
    for (uint32_t i = 0; i < count; i++) {
        if (card->fpd[i].init_state != SWD_FPD_INIT_READY) {
            swd_fsm_timer_start(sm, 1);
            return;
        }
    }
    if (slotwarden_fsm_asynchronous_schedule_on_ev_fpd_data_init_done(sm->machine, 0, swd_fsm_get_machine_id(sm)) < 0)
        post_failed(sm, "ev_fpd_data_init_done");
}

void swd_fsm_wait_valid_nodeid_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || timer_running(sm)) return;
    // Tested before arming the timer, so a node ID that is already valid costs no one-second wait.
    if (swd_atomic_load_u8(&swd_cb.nodeid_valid) == 1) {
        if (slotwarden_fsm_asynchronous_schedule_on_ev_valid_nodeid_ready(sm->machine, 0, swd_fsm_get_machine_id(sm)) < 0)
            post_failed(sm, "ev_valid_nodeid_ready");
        return;
    }
    swd_fsm_timer_start(sm, 1);
}

void swd_fsm_fpd_drv_init_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_card_info_t *card = sm->card;
    // The full driver initialisation runs on the first entry only. Later entries just put the FPDs
    // back to the driver-done state, so swd_fsm_wait_fpd_data_init_st_entry_hndlr waits for each
    // of them to become ready again.
    if (!sm->fpd_drv_init_done) {
        swd_fpd_drv_init_all(card);
        sm->fpd_drv_init_done = 1;
        return;
    }
    const uint32_t count = card->fpd_count < SWD_FPD_MAX ? card->fpd_count : SWD_FPD_MAX;
    vtrace_line(slotwarden_vtrace_sm_event, TP,
                "[SM EVENT]: %s - Reset FPD driver init state back to SWD_FPD_DRV_INIT_DONE for %d FPDs\n", loc(sm),
                int(card->fpd_count));
    // The index is 8 bits wide, so SWD_FPD_MAX must stay at or below 255; with a count of 256 the
    // index would wrap to 0 and the loop would never end.
    for (uint8_t i = 0; i < count; i++) {
        fpd_data_t &fpd = card->fpd[i];
        if (fpd.init_state == SWD_FPD_DRV_INIT_DONE) {
            vtrace_line(slotwarden_vtrace_sm_dbg, TP,
                        "[SM DBG]: %s - %s FPD driver init state already set to SWD_FPD_DRV_INIT_DONE\n", loc(sm), fpd.name);
        } else {
            vtrace_line(slotwarden_vtrace_sm_dbg, TP,
                        "[SM DBG]: %s - Reset %s FPD driver init state to SWD_FPD_DRV_INIT_DONE from state = %d\n", loc(sm),
                        fpd.name, int(fpd.init_state));
            fpd.init_state = SWD_FPD_DRV_INIT_DONE;
        }
    }
}

void swd_fsm_oir_insert_notif_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    swd_notify_initial_card_state(sm->card, sm->oir_event_type, sm->card->last_card_event.event, nullptr);
    sm->initial_notif_sent = 1;
    // The initial notice already carries the card's state, so both follow-up notices are marked as
    // sent to keep later handlers from repeating it.
    sm->card_ok_notif_sent = 1;
    sm->powered_on_notif_sent = 1;
}

void swd_fsm_card_ready_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card) return;
    notify_powered_on_once(sm);
    notify_booted_once(sm);
    // The card came up, so its next boot failure starts with the full number of recovery resets.
    sm->recovery_reset_count = 0;
}

void swd_fsm_card_in_reset_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    // Besides protecting the timer, this keeps a repeated entry from disconnecting the client a
    // second time.
    if (!sm || !sm->card || timer_running(sm)) return;
    swd_card_info_t *card = sm->card;
    swd_fsm_clear_card_flags(card);
    {
        // The handle is written under this lock by the rack-scope service; its disconnect
        // callback clears it later.
        pthread_mutex_lock(&swd_cb.rack_capi_client_info_lock);
        // Read and used under one hold of the lock, so the handle cannot be cleared between the
        // test and the disconnect.
        auto *h = static_cast<slotwarden_rack_client_handle *>(card->card_daemon_client);
        if (h) {
            vtrace_line(slotwarden_vtrace_rack_capi, TP,
                        "[RACK CAPI]: %s - Node already down, force slotwarden client (PID=%ld,hdl=%p) CAPI disconnection\n",
                        loc(sm), long(slotwarden_rack_client_get_pid(h)), static_cast<void *>(h));
            slotwarden_rack_client_disconnect(h, nullptr);
        }
        pthread_mutex_unlock(&swd_cb.rack_capi_client_info_lock);
    }
    uint32_t secs = reset_wait(card);
    // Added after the multiplication, so the extra 180 seconds are never scaled: a 60-second wait
    // for a lone system controller with an empty presence map gives 300 + 180 = 480.
    if (swd_atomic_load_u32(&swd_cb.card_presence_map) == 0) secs += 180;
    swd_fsm_timer_start(sm, secs);
}

void swd_fsm_iofpga_reset_check_st_entry_hndlr(void **user) { arm_word(user, SWD_CFG_IOFPGA_RESET_CHECK_TMO); }
void swd_fsm_iofpga_booted_st_entry_hndlr(void **user) { arm_word(user, SWD_CFG_IOFPGA_BOOTED_TMO); }
void swd_fsm_iofpga_pcie_intf_init_st_entry_hndlr(void **user) { arm_word(user, SWD_CFG_IOFPGA_PCIE_INTF_INIT_TMO); }
void swd_fsm_card_powering_up_st_entry_hndlr(void **user) { arm_word(user, SWD_CFG_CARD_POWERING_UP_TMO); }

void swd_fsm_card_powered_on_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (sm && sm->card) notify_powered_on_once(sm);
}

// The booting states announce the power-on before arming their timeout; a running timeout means a
// self-transition that changes nothing.
static void booting_state(void **user, int word) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card || timer_running(sm)) return;
    // Sent at most once per boot, so passing through several booting states still gives a single
    // power-on notice.
    notify_powered_on_once(sm);
    swd_fsm_timer_start(sm, uint32_t(cfg(word)));
}

void swd_fsm_bootldr_started_st_entry_hndlr(void **user) { booting_state(user, SWD_CFG_BOOTLDR_STARTED_TMO); }
void swd_fsm_bootldr_netbooting_st_entry_hndlr(void **user) { booting_state(user, SWD_CFG_BOOTLDR_NETBOOTING_TMO); }
void swd_fsm_booting_ysm_image_st_entry_hndlr(void **user) { booting_state(user, SWD_CFG_BOOTING_YSM_IMAGE_TMO); }

void swd_fsm_host_os_running_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    // No timeout is armed here, so this handler sets no limit on how long the host may stay in
    // this state.
    if (!sm || !sm->card || timer_running(sm)) return;
    notify_powered_on_once(sm);
    notify_booted_once(sm);
}

void swd_fsm_installing_image_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card || timer_running(sm)) return;
    // Only the booted notice is sent here; a power-on notice still owed is left to other handlers.
    notify_booted_once(sm);
    swd_fsm_timer_start(sm, uint32_t(cfg(SWD_CFG_INSTALLING_IMAGE_TMO)));
}

void swd_fsm_image_installed_st_entry_hndlr(void **user) { arm_word(user, SWD_CFG_IMAGE_INSTALLED_TMO); }

void swd_fsm_card_powering_down_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card || timer_running(sm)) return;
    swd_fsm_clear_card_flags(sm->card);
    swd_fsm_timer_start(sm, uint32_t(cfg(SWD_CFG_CARD_POWERING_DOWN_TMO)));
}

void swd_fsm_card_powered_off_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    // Repeats the clearing done on the way down, for a card that reaches this state without
    // passing through powering-down.
    if (sm && sm->card) swd_fsm_clear_card_flags(sm->card);
}

void swd_fsm_wait_sysadmin_vm_ready_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (sm && sm->card) notify_booted_once(sm);
}

void swd_fsm_sysadmin_vm_going_down_st_entry_hndlr(void **user) { arm_word(user, SWD_CFG_SYSADMIN_VM_GOING_DOWN_TMO); }
void swd_fsm_host_going_down_st_entry_hndlr(void **user) { arm_word(user, SWD_CFG_HOST_GOING_DOWN_TMO); }
void swd_fsm_host_halted_st_entry_hndlr(void **user) { arm_word(user, SWD_CFG_HOST_HALTED_TMO); }

void swd_fsm_recovery_reset_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || !sm->card || timer_running(sm)) return;
    // Counted after the timer guard, so re-entering during the wait does not use up another
    // recovery attempt. Idle and card-ready set the count back to 0.
    sm->recovery_reset_count++;
    swd_fsm_clear_card_flags(sm->card);
    // Uses the same wait as an ordinary reset, including the factor of 5, but without the extra
    // 180 seconds or the client disconnect.
    swd_fsm_timer_start(sm, reset_wait(sm->card));
}

void swd_fsm_host_kdump_st_entry_hndlr(void **user) { arm_word(user, SWD_CFG_HOST_KDUMP_TMO); }

void swd_fsm_zapdisk_reset_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm || timer_running(sm)) return;
    vtrace_line(slotwarden_vtrace_sm_dbg, TP, "[SM DBG]: Entered in zapdisk state handler.\n");
    // Shares the card-info timeout word, so changing that setting changes this wait too.
    swd_fsm_timer_start(sm, uint32_t(cfg(SWD_CFG_WAIT_CARD_INFO_TMO)));
}

void swd_fsm_zapdisk_powered_on_st_entry_hndlr(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (sm && sm->card) notify_powered_on_once(sm);
}

} // extern "C"
