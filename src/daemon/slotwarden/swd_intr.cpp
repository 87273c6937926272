// Card polling and interrupt threads, and the MTS client.
#include "swd_intr.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "iofpga_lib.h"
#include "slotwarden_fsm.h"
#include "slotwarden_rack_capi.h"
#include "swd_core.h"
#include "swd_daemon.h"
#include "swd_hal.h"
#include "swd_msgs.h"
#include "swd_seams.h"
#include "swd_util.h"
#include "vtrace.h"

// Each expansion takes the next value of __COUNTER__, so a trace added in the middle shifts the
// numbers of the traces below it. The static_assert at the end of the file keeps the block below
// 900.
#define TP (SWD_TP_BASE_INTR + __COUNTER__)

namespace {

constexpr uint32_t kReasonLen = SWD_ERRBUF_LEN;

// The hardware abstraction's slots this part calls, in their call forms.
using inst_fn = int (*)(swd_card_info_t *, uint32_t, char *, uint32_t);
using word_fn = int (*)(swd_card_info_t *, uint32_t *, char *, uint32_t);
using dispatch_fn = int (*)(swd_card_info_t *, const uint8_t *, uint32_t, char *, uint32_t);
using post_fsm_fn = int (*)(swd_card_info_t *, uint32_t, char *, uint32_t);
using poll_fn = int (*)(swd_card_info_t *);
// The cast checks nothing: F must be the real signature of the function stored in the slot, or the
// call is undefined. An optional slot is tested for null before it gets here.
template <typename F> F slot_fn(void *p) { return reinterpret_cast<F>(p); }

// The once-flag of a self-reporting master RP's first presence report.
std::atomic<bool> first_presence_reported{false};
// A presence map handed to the rack-scope service and not yet taken there (-1: none).
std::atomic<int64_t> presence_in_flight{-1};

mts_server_handle_t mts_handle;

// The poll thread is kept joinable: it is waited for at shutdown before the card gives up
// mastership (its arbitration check would otherwise race the release and could ask for the
// mastership again). The per-instance threads are detached (they end only when their handler
// returns) and counted, so that whoever needs it (tests) can wait for them to end.
std::mutex started_mu;
// Allocated and not freed on purpose: a detached handler thread may still notify it while the
// process exits, and a static object's destructor would by then have destroyed it.
std::condition_variable &handlers_done = *new std::condition_variable;  // signalled until the process ends
// Guarded by started_mu. default_thread_create adds to it, and swd_intr_stop_polling takes the
// whole list.
std::vector<pthread_t> poll_threads;
// Guarded by started_mu. Raised before a handler thread is created, lowered when its creation
// fails or as the thread's last step.
int handlers_running = 0;

// The lock is held from the creation to the push_back, so swd_intr_stop_polling cannot take the
// list while a running thread is still missing from it.
int default_thread_create(void *(*body)(void *), void *arg) {
    std::lock_guard<std::mutex> g(started_mu);
    pthread_t t;
    int rc = pthread_create(&t, nullptr, body, arg);
    if (rc != 0) return rc;
    // The body alone decides the kind. Another body passed here is joined at shutdown, so it has
    // to watch the shutdown flag as the two poll loops do, or the join does not return.
    if (body == iofpga_brd_interrupt_handler_thread) pthread_detach(t);
    else poll_threads.push_back(t);
    return 0;
}

// n is +1 or -1. The notification is sent with the lock held, so a waiter cannot miss it between
// testing the count and going to sleep.
void handler_started(int n) {
    std::lock_guard<std::mutex> g(started_mu);
    handlers_running += n;
    if (handlers_running <= 0) handlers_done.notify_all();
}

int real_sync_my_cardinfo(void *client, const vidl_cardinfo *msg) {
    return slotwarden_rack_sync_my_cardinfo(static_cast<slotwarden_rack_handle *>(client), msg, nullptr);
}

bool shutting_down() { return swd_atomic_load_u8(&swd_cb.shutdown) == 1; }

using post_fn = int (*)(slotwarden_fsm *, int, int);
// A card without a state machine is handled like a refused event: rc becomes -1 and the failure is
// traced. The caller is not told.
void post_event(swd_card_info_t *card, post_fn post, const char *event) {
    slotwarden_fsm *m = card->sm_data.machine;
    int rc = m ? post(m, 0, m->id) : -1;
    if (rc < 0)
        vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to schedule async %s event\n",
                    card->location_name, event);
}

// ---- Sends to the master RP, run on the main loop ---------------------------------------------

struct RackSend {
    // The kind gives a and b their meaning: Sync has the new role in a, Presence the map in a,
    // PostCode the slot in a and the code in b.
    enum Kind { Sync, Presence, PostCode } kind;
    uint32_t a, b;
};

// Runs some time after post_rack_send queued it, so the connection is tested again here and a
// message that no longer has a receiver is dropped. It owns r: each case leaves by break, not
// return, to reach the delete.
void run_rack_send(void *arg) {
    RackSend *r = static_cast<RackSend *>(arg);
    switch (r->kind) {
    case RackSend::Sync: {
        // The client as it is now: the master-role action may have stopped it meanwhile.
        void *client = __atomic_load_n(&swd_cb.rack_client_hdl, __ATOMIC_ACQUIRE);
        // This card may have become master RP since the message was queued, and then there is no
        // other master to inform.
        if (!client || swd_is_rp_master()) break;
        vidl_cardinfo msg{};
        vidl_iofpga_info iofpga[SWD_IOFPGA_INST_MAX] = {};
        // The message is built from the card's state at this moment, not from the time of queuing;
        // the queued role in r->a serves the trace alone. msg and iofpga stay on this stack until
        // the send has returned.
        swd_build_cardinfo_msg(&local_card_info, &msg, iofpga);
        vtrace_line(slotwarden_vtrace_main, TP,
                    "[MAIN]: Sending sync_my_cardinfo message to master RP with new %s role\n",
                    swd_get_role_name_str(r->a));
        swd_intr_rack_sends.sync_my_cardinfo(client, &msg);
        break;
    }
    case RackSend::Presence:
        if (swd_atomic_load_u8(&swd_cb.rack_client_connected)) swd_intr_rack_sends.presence_change(r->a);
        break;
    case RackSend::PostCode:
        if (swd_atomic_load_u8(&swd_cb.rack_client_connected)) swd_intr_rack_sends.post_code_change(r->a, r->b);
        break;
    }
    delete r;
}

// Once the enqueue returns 0, r belongs to run_rack_send. Without a loop, without memory or after
// a refused enqueue it is still owned here and deleted; deleting a null r does nothing.
void post_rack_send(RackSend::Kind kind, uint32_t a, uint32_t b = 0) {
    levm_t *loop = swd_cb.main_levm;
    RackSend *r = new (std::nothrow) RackSend{kind, a, b};
    if (!loop || !r || levm_delayed_ev_item_enqueue(loop, run_rack_send, r) != 0) {
        vtrace_line(slotwarden_vtrace_isr, TP, "[ISR] ERROR: %s\n", "Unable to queue a message to the master RP");
        delete r;
    }
}

// ---- Presence hand-off to the rack-scope service ----------------------------------------------

void run_presence_handoff(void *arg) {
    auto *msg = static_cast<vidl_card_presence_map_msg *>(arg);
    swd_rack_notify_card_presence_change_cb(nullptr, msg);
    // Cleared after the callback, not before. Otherwise the poll thread could find the map neither
    // stored nor in flight and hand it over a second time.
    presence_in_flight.store(-1);
    delete msg;
}

// The rack-scope handler writes the map and posts synchronous events: it runs on the service's
// loop (the main loop while the service has none), never on the poll thread.
void hand_presence_to_rack_service(uint32_t map) {
    auto *msg = new (std::nothrow) vidl_card_presence_map_msg{};
    // Nothing has been marked as in flight yet, so the map is not held back from a later poll.
    if (!msg) return;
    msg->rec.sender_slot = local_card_info.slot;
    msg->rec.presence_map = map;
    // Flags the two fields filled in above as present in the message.
    msg->rec.present[0] = (1u << VIDL_CARD_PRESENCE_MAP_SENDER_SLOT_BIT) | (1u << VIDL_CARD_PRESENCE_MAP_PRESENCE_MAP_BIT);
    // Set before the post, because the hand-off may run on the other thread before the post
    // returns. Set afterwards, the map could overwrite the -1 of run_presence_handoff and stay
    // marked as in flight with nothing left to clear it.
    presence_in_flight.store(int64_t(map));
    // The post holds the service's loop against its withdrawal: a stopping service still runs it.
    int rc = swd_rack_service_post(run_presence_handoff, msg);
    // A result of 1 means that the service has no loop, so the main loop takes the message. Other
    // nonzero results, and a missing main loop, end in the failure branch below.
    if (rc == 1) {
        levm_t *loop = swd_cb.main_levm;
        rc = loop ? levm_delayed_ev_item_enqueue(loop, run_presence_handoff, msg) : -1;
    }
    // Nobody took the message, so it is still owned here. Removing the mark lets a later poll hand
    // over the same map again.
    if (rc != 0) {
        presence_in_flight.store(-1);
        vtrace_line(slotwarden_vtrace_isr, TP, "[ISR] ERROR: %s\n", "Unable to hand the presence map to the rack service");
        delete msg;
    }
}

bool self_presence_board() { return local_card_info.board_type == SWD_BOARD_TYPE_SELF_PRESENCE; }

// trace and reason are both printf formats with one %s for the board name. A null trace means that
// the caller has already traced the failure.
void intr_thread_failure(const char *trace, const char *reason, const char *inst_name) {
    if (trace) vtrace_line(slotwarden_vtrace_main, TP, trace, inst_name);
    char text[128];
    snprintf(text, sizeof text, reason, inst_name);
    swd_fatal_init_failure(text);
}

} // namespace

extern "C" {

// run_rack_send makes its sends through this table, so replacing an entry redirects that kind of
// message.
swd_intr_rack_sends_t swd_intr_rack_sends = {real_sync_my_cardinfo, swd_rack_client_send_presence_change,
                                             swd_rack_client_send_post_code_change};
// Returns 0 for a started thread. A replacement bypasses default_thread_create, so its threads are
// not in poll_threads and swd_intr_stop_polling does not join them.
swd_intr_thread_create_fn swd_intr_thread_create = default_thread_create;

// ---- Polls ------------------------------------------------------------------------------------

void swd_poll_hw_arb(void) {
    if (!swd_hal || !swd_hal->hal_chk_hw_arb_state) return;
    char reason[kReasonLen] = "";
    uint32_t role = 0;
    if (slot_fn<word_fn>(swd_hal->hal_chk_hw_arb_state)(&local_card_info, &role, reason, kReasonLen) != 0) {
        vtrace_line(slotwarden_vtrace_isr, TP, "[ISR] ERROR: %s\n", reason);
        return;
    }
    if (role == swd_atomic_load_u32(&local_card_info.hw_arb_role)) return;
    // Stored before the event is posted, so that whatever the event sets off already finds the new
    // role.
    swd_atomic_store_u32(&local_card_info.hw_arb_role, role);
    vtrace_line(slotwarden_vtrace_isr, TP, "[ISR]: New HW Arbitration Result = %s Role\n", swd_get_role_name_str(role));
    // A role other than master, whatever its value, is posted as the slave event.
    if (role == SWD_HW_ARB_ROLE_MASTER)
        post_event(&local_card_info, slotwarden_fsm_asynchronous_schedule_on_ev_master_role, "ev_master_role");
    else
        post_event(&local_card_info, slotwarden_fsm_asynchronous_schedule_on_ev_slave_role, "ev_slave_role");
    // A master RP has no one to inform, and without a client there is no way to send.
    // run_rack_send repeats both tests when the message's turn comes.
    if (swd_is_rp_master() || !__atomic_load_n(&swd_cb.rack_client_hdl, __ATOMIC_ACQUIRE)) return;
    post_rack_send(RackSend::Sync, role);
}

// Takes one of two paths for a changed map. A self-presence board leaves storing it to the
// rack-scope service and hands it over if it is master RP; other boards store it here and, as
// connected SC master, send it to the master RP.
void swd_poll_presence_map(void) {
    if (!swd_hal || !swd_hal->hal_get_card_presence_map) return;
    char reason[kReasonLen] = "";
    uint32_t map = 0;
    if (swd_hal->hal_get_card_presence_map(&local_card_info, &map, reason, kReasonLen) != 0) {
        vtrace_line(slotwarden_vtrace_isr, TP, "[ISR] ERROR: %s\n", reason);
        return;
    }
    const bool self_master = self_presence_board() && swd_is_rp_master();
    // An empty map does not count as the first report, so the flag stays clear until a card is
    // seen.
    if (self_master && !first_presence_reported.load() && map != 0) {
        // The lowest present slot that has a record decides; a bit without a record is skipped.
        for (uint32_t slot = 0; slot < SWD_MAX_SLOTS; slot++) {
            if (!(map & (1u << slot))) continue;
            swd_card_info_t *card = swd_get_card_info(slot);
            if (!card) continue;
            // With map 0x6 and no record for slot 1, slot 2 decides. If the deciding card is
            // itself a self-presence board, nothing is sent and the flag stays clear, so the next
            // poll looks again.
            if (card->board_type != SWD_BOARD_TYPE_SELF_PRESENCE) {
                vtrace_line(slotwarden_vtrace_isr, TP,
                            "[ISR]: Sending notify_card_presence_change message to master RP from slot:%d\n", int(slot));
                // Starting from 0 makes the present cards count as new: with a map of 0x6,
                // swd_apply_presence_diff then finds a difference of 0x6 and posts insertions for
                // slots 1 and 2.
                swd_atomic_store_u32(&swd_cb.card_presence_map, 0);
                hand_presence_to_rack_service(map);
                first_presence_reported.store(true);
            }
            break;
        }
    }
    // Read after the possible reset above. A map just handed over is then caught by the next test,
    // either as still in flight or as already stored, and is not handed over twice in one poll.
    const uint32_t old = swd_atomic_load_u32(&swd_cb.card_presence_map);
    if (map == old || presence_in_flight.load() == int64_t(map)) return;
    vtrace_line(slotwarden_vtrace_isr, TP, "[ISR]: Card presence map change detected: new value = 0x%x (old value = 0x%x)\n",
                map, old);
    if (self_presence_board()) {
        if (swd_is_rp_master()) {
            vtrace_line(slotwarden_vtrace_isr, TP,
                        "[ISR]: Sending notify_card_presence_change message to Active RP callback slot:%d\n",
                        int(local_card_info.slot));
            hand_presence_to_rack_service(map);
        }
        return;
    }
    // Stored whether or not a master RP can be told, since swd_poll_post_codes reads this map to
    // choose its slots.
    swd_atomic_store_u32(&swd_cb.card_presence_map, map);
    if (swd_is_sc_master() && swd_atomic_load_u8(&swd_cb.rack_client_connected)) {
        vtrace_line(slotwarden_vtrace_isr, TP, "[ISR]: Sending notify_card_presence_change message to master RP\n");
        post_rack_send(RackSend::Presence, map);
    }
}

// Visits the slots of the stored presence map except this card's own. A failed read of one card is
// traced and the loop goes on with the next.
void swd_poll_post_codes(void) {
    if (!swd_hal || !swd_hal->hal_get_card_post_code) return;
    const uint32_t map = swd_atomic_load_u32(&swd_cb.card_presence_map);
    char reason[kReasonLen] = "";
    for (uint32_t slot = 0; slot < SWD_MAX_SLOTS; slot++) {
        if (!(map & (1u << slot)) || slot == local_card_info.slot) continue;
        swd_card_info_t *card = swd_get_card_info(slot);
        if (!card) continue;
        uint32_t code = 0;
        if (slot_fn<word_fn>(swd_hal->hal_get_card_post_code)(card, &code, reason, kReasonLen) != 0) {
            vtrace_line(slotwarden_vtrace_isr, TP, "[ISR] ERROR: %s\n", reason);
            continue;
        }
        // A code of 0 is ignored and does not replace the stored one: after the readings 0x12, 0,
        // 0x12 just the first is reported.
        if (code == 0 || code == swd_atomic_load_u32(&card->post_code)) continue;
        vtrace_line(slotwarden_vtrace_isr, TP, "[ISR]: POST Code for slot %d changed to 0x%x\n", int(slot), code);
        // Stored before the code is passed on, so a failed delivery is traced but the same code is
        // not announced again at the next poll.
        swd_atomic_store_u32(&card->post_code, code);
        if (self_presence_board() && swd_is_rp_master() && swd_hal->hal_send_post_code_to_fsm) {
            vtrace_line(slotwarden_vtrace_isr, TP,
                        "[ISR]: Sending POST Code Change message for slot %d to FSM of master RP (post code = 0x%x)\n",
                        int(slot), code);
            if (slot_fn<post_fsm_fn>(swd_hal->hal_send_post_code_to_fsm)(card, code, reason, kReasonLen) != 0)
                vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to send POST code 0x%x to slave FSM: %s\n",
                            card->location_name, code, reason);
        }
        if (swd_is_sc_master() && swd_atomic_load_u8(&swd_cb.rack_client_connected)) {
            vtrace_line(slotwarden_vtrace_isr, TP,
                        "[ISR]: Sending POST Code Change message for slot %d to master RP (post code = 0x%x)\n", int(slot),
                        code);
            post_rack_send(RackSend::PostCode, slot, code);
        }
    }
}

// XOR leaves the slots that changed, and the bit in current tells the direction. With previous 0x6
// and current 0xA the difference is 0xC: slot 2 was removed and slot 3 inserted, while slot 1
// stays as it was.
void swd_apply_presence_diff(uint32_t current) {
    const uint32_t previous = swd_atomic_load_u32(&swd_cb.card_presence_map);
    const uint32_t diff = current ^ previous;
    vtrace_line(slotwarden_vtrace_isr, TP, "[ISR]: Presence difference:0x%08x previous:0x%08x current:0x%08x\n", diff,
                previous, current);
    for (uint32_t slot = 0; slot < SWD_MAX_SLOTS; slot++) {
        if (!(diff & (1u << slot))) continue;
        swd_card_info_t *card = swd_get_card_info(slot);
        if (!card) continue;
        if (current & (1u << slot)) {
            vtrace_line(slotwarden_vtrace_isr, TP, "[ISR]: Detected card insertion event on slot %d\n", int(slot));
            post_event(card, slotwarden_fsm_asynchronous_schedule_on_ev_inserted, "ev_inserted");
        } else {
            vtrace_line(slotwarden_vtrace_isr, TP, "[ISR]: Detected card removal event on slot %d\n", int(slot));
            post_event(card, slotwarden_fsm_asynchronous_schedule_on_ev_removed, "ev_removed");
        }
    }
    // With the new map stored, a second call with the same value finds a difference of 0 and posts
    // nothing.
    swd_atomic_store_u32(&swd_cb.card_presence_map, current);
}

// ---- Threads ----------------------------------------------------------------------------------

void *swd_iofpga_intr_poll_thread(void *) {
    swd_set_thread_name("IOFPGA Interrupt");
    // A failure here is traced and the thread goes on, since the polls below do not wait for
    // interrupts. In iofpga_brd_interrupt_handler_thread the same failure is fatal.
    if (swd_hal->hal_enable_interrupts) {
        char reason[kReasonLen] = "";
        if (slot_fn<inst_fn>(swd_hal->hal_enable_interrupts)(&local_card_info, 0, reason, kReasonLen) != 0)
            vtrace_line(slotwarden_vtrace_isr, TP, "[ISR] ERROR: Failed to enable interrupt: %s\n", reason);
        else
            vtrace_line(slotwarden_vtrace_isr, TP, "[ISR]: I/O FPGA interrupt enabled\n");
    }
    while (!shutting_down()) {
        swd_poll_hw_arb();
        // Runs before the POST codes, which are read for the slots of the stored map: on a board
        // that stores the map here, a newly inserted card gets its code read in the same round.
        swd_poll_presence_map();
        swd_poll_post_codes();
        if (swd_hal->hal_interrupt_polling) slot_fn<poll_fn>(swd_hal->hal_interrupt_polling)(&local_card_info);
        // The shutdown flag is tested once per round, so joining this thread can take a full poll
        // period plus the work of the round.
        swd_sleep_ms(SWD_POLL_PERIOD_MS);
    }
    return nullptr;
}

// Used on cards without the MTS interrupt flag. It does not poll arbitration, presence or POST
// codes, and without a polling hook it just sleeps until shutdown.
void *swd_intr_polling_thread(void *) {
    swd_set_thread_name("INTR POLLING");
    while (!shutting_down()) {
        if (swd_hal->hal_interrupt_polling) slot_fn<poll_fn>(swd_hal->hal_interrupt_polling)(&local_card_info);
        swd_sleep_ms(SWD_POLL_PERIOD_MS);
    }
    return nullptr;
}

// Takes ownership of arg, a malloc'd int with the instance number, and frees it at the end. It
// does not look at the shutdown flag: it ends when the board's handler returns.
void *iofpga_brd_interrupt_handler_thread(void *arg) {
    int *inst_p = static_cast<int *>(arg);
    const uint32_t inst = uint32_t(*inst_p);
    const char *name = iofpga_get_instance_name_str(inst);
    // Room for 14 characters and the terminator, within Linux's limit of 16 bytes for a thread
    // name. The suffix takes 8, so an instance name longer than 6 characters cuts into it.
    char tname[15];
    snprintf(tname, sizeof tname, "%s_INTR_TH", name);
    vtrace_line(slotwarden_vtrace_isr, TP, "[ISR]: Start Interrupt handler thread %s\n", tname);
    swd_set_thread_name(tname);
    char reason[kReasonLen] = "";
    if (swd_hal->hal_enable_interrupts) {
        if (slot_fn<inst_fn>(swd_hal->hal_enable_interrupts)(&local_card_info, inst, reason, kReasonLen) != 0) {
            vtrace_line(slotwarden_vtrace_isr, TP, "[ISR] ERROR: Failed to enable interrupt for IOFPGA %s board : %s\n",
                        name, reason);
            swd_fatal_init_failure("Slotwarden interrupt enable failure");
        }
        vtrace_line(slotwarden_vtrace_isr, TP, "[ISR]: IOFPGA %s interrupt enabled\n", name);
    }
    vtrace_line(slotwarden_vtrace_isr, TP, "[ISR]: Invoking the Interrupt handler for %s \n", name);
    // The thread spends its working life inside this call. The slot needs no test here, because
    // slotwarden_init_iofpga_interrupt_thread starts no such thread without a handler.
    if (slot_fn<inst_fn>(swd_hal->hal_board_interrupt_handler)(&local_card_info, inst, reason, kReasonLen) != 0) {
        vtrace_line(slotwarden_vtrace_isr, TP, "[ISR] ERROR: ERROR: %s \n", reason);
        swd_fatal_init_failure("Slotwarden interrupt handler thread init failure");
    }
    free(inst_p);
    handler_started(-1);  // last: nothing of the process is touched after it
    return nullptr;
}

// The MTS flag selects one thread that does the polls, and the function returns. Otherwise it
// starts the plain polling thread and then one handler thread for each FPGA instance that has an
// interrupt descriptor.
void slotwarden_init_iofpga_interrupt_thread(swd_cb_t *cb, uint32_t flags) {
    if (flags & SWD_CARD_FLAG_MTS_INTR) {
        if (swd_intr_thread_create(swd_iofpga_intr_poll_thread, nullptr) != 0) {
            vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Failed to start Interrupt handler thread. Exiting ...\n");
            swd_fatal_init_failure("Slotwarden interrupt thread creation failure");
        }
        return;
    }
    if (swd_intr_thread_create(swd_intr_polling_thread, nullptr) != 0) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Failed to start Interrupt Polling thread. Exiting ...\n");
        swd_fatal_init_failure("Slotwarden interrupt Polling thread creation failure");
    }
    const uint32_t count = iofpga_hal && iofpga_hal->iofpga_hal_get_inst_count ? iofpga_hal->iofpga_hal_get_inst_count() : 0;
    // A build without a handler cannot serve an interrupt descriptor: no thread would run one.
    if (!swd_hal->hal_board_interrupt_handler) return;
    // The second limit keeps n inside cb->iofpga_inst should the hardware abstraction report more
    // instances than the table holds.
    for (uint32_t n = 0; n < count && n < SWD_IOFPGA_INST_MAX; n++) {
        // Descriptor 0 also counts as none, so a zeroed entry gets no thread.
        if (cb->iofpga_inst[n].fd <= 0) continue;
        vtrace_line(slotwarden_vtrace_isr, TP, "[ISR]: Interrupt instance :%d loop :%d \n", int(n), int(n));
        const char *name = iofpga_get_instance_name_str(n);
        // Each thread gets its own copy of the number. A pointer to n would show a later value, or
        // a dead variable, by the time the thread reads it.
        int *arg = static_cast<int *>(malloc(sizeof(int)));
        if (!arg) {
            vtrace_line(slotwarden_vtrace_main, TP,
                        "[MAIN ERROR]: Failed to allocate memory for interrupt handlerthread argument\n");
            intr_thread_failure(nullptr, "Slotwarden interrupt thread creation failure for %s board", name);
        }
        *arg = int(n);
        // Counted before the thread exists: otherwise swd_intr_join_handler_threads could see 0
        // and return while a thread just created is still running.
        handler_started(1);
        // On failure no thread took over arg or the count, so both are undone here.
        if (swd_intr_thread_create(iofpga_brd_interrupt_handler_thread, arg) != 0) {
            handler_started(-1);
            free(arg);
            intr_thread_failure("[MAIN ERROR]: Failed to start Interrupt handler thread for %s board. Exiting ...\n",
                                "Slotwarden interrupt thread creation failure for %s board", name);
        }
    }
}

// The flag goes up before the joins, because the poll loops end on nothing else. The list is
// swapped out under the lock and joined without it, so handler threads that need the lock to
// finish are not held up; a second call finds the list empty.
void swd_intr_stop_polling(void) {
    swd_atomic_store_u8(&swd_cb.shutdown, 1);
    std::vector<pthread_t> mine;
    {
        std::lock_guard<std::mutex> g(started_mu);
        mine.swap(poll_threads);
    }
    for (pthread_t t : mine) {
        // Reached when a poll thread itself calls this function. It cannot join itself, so it is
        // detached and ends once its loop sees the flag.
        if (pthread_equal(t, pthread_self())) pthread_detach(t);
        else pthread_join(t, nullptr);
    }
}

// Waits without a time limit and does not make the handlers stop; it returns at once when none is
// counted.
void swd_intr_join_handler_threads(void) {
    std::unique_lock<std::mutex> lk(started_mu);
    handlers_done.wait(lk, [] { return handlers_running <= 0; });
}

// ---- MTS client (main loop) -------------------------------------------------------------------

void swd_mts_connect_cb(mts_server_handle_t h, int error) {
    if (error != 0) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Failed to connect to MTS driver, err: %u\n\n",
                    unsigned(error));
        return;
    }
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Connected to MTS driver\n\n");
    mts_bind_req_t req{SWD_MTS_SAP};
    if (long rc = mts_server_bind_req(h, &req, 0))
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Failed to bind MTS SAP %u, error: %ld\n", SWD_MTS_SAP, rc);
}

void swd_mts_disconnect_cb(mts_server_handle_t) {
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Disconnecting from MTS Driver\n\n");
}

void swd_mts_error_cb(mts_server_handle_t, int code) {
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: MTS CAPI Error callback occurred. Error code: %d.\n\n", code);
}

// Checks the message before the build's dispatcher sees it: the right SAP, a payload present, and
// a size from 1 to MTS_PAYLOAD_MAX. A refused message is traced and dropped.
void swd_mts_recv_info_cb(mts_server_handle_t, const mts_recv_info_msg_t *msg) {
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: MTS Recv info callback\n");
    if (!msg) return;
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: MTS SAP %d, size - %d\n", int(msg->sap), int(msg->payload_size));
    // The build's dispatcher sees only what this card bound for, with a payload it can hold.
    if (msg->sap != SWD_MTS_SAP || !msg->payload || msg->payload_size == 0 || msg->payload_size > MTS_PAYLOAD_MAX) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: MTS payload refused: SAP %u, size %u\n", msg->sap,
                    msg->payload_size);
        return;
    }
    if (!swd_hal || !swd_hal->hal_dispatch_interrupt) return;
    char reason[kReasonLen] = "";
    if (slot_fn<dispatch_fn>(swd_hal->hal_dispatch_interrupt)(&local_card_info, msg->payload, msg->payload_size, reason,
                                                             kReasonLen) != 0)
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Failed to handle MTS payload: %s\n", reason);
}

void swd_mts_client_start(levm_t *loop) {
    mts_server_handle_t h = nullptr;
    if (long rc = mts_server_handle_create(&h, loop, 0)) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Unable to instantiate MTS driver handle, error: %d\n\n",
                    int(rc));
        return;
    }
    mts_server_callbacks_t cbs{swd_mts_connect_cb, swd_mts_disconnect_cb, swd_mts_error_cb, swd_mts_recv_info_cb};
    // Set before the connect, so that its outcome finds swd_mts_connect_cb in place.
    mts_server_set_callbacks(h, &cbs);
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Connecting to MTS driver ...\n\n");
    // A result of 0 says that the attempt was started, not that the connection stands. On an error
    // the handle is destroyed here and mts_handle is left as it was.
    if (long rc = mts_server_connect(h, 0)) {
        mts_server_handle_destroy(h);
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Failed to connect to MTS driver, error: %d\n\n", int(rc));
        return;
    }
    mts_handle = h;
}

} // extern "C"

// Every call site above took a number of this area's block (the node-scope service's starts at 900).
static_assert(SWD_TP_BASE_INTR + __COUNTER__ < 900, "trace-point block of polling and interrupts");
