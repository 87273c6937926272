// Card reset and power requests and the voltage-margining relay of the rack-scope service, on the
// "Rack CAPI" thread. A request for a remote card is handed to that card's state machine, whose
// action answers it; everything else is answered here.
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "iofpga_access.h"
#include "levm.h"
#include "mgd_timer.h"
#include "iofpga_lib.h"
#include "slotwarden_fsm.h"
#include "swd_core.h"
#include "swd_daemon.h"
#include "swd_lifecycle.h"
#include "swd_msgs.h"
#include "swd_rack_service.h"
#include "swd_seams.h"
#include "swd_trace.h"
#include "swd_util.h"
#include "vtrace.h"

// Validates reset, power, boot-mode and margining requests and keeps, per card, the record of who
// waits for an answer. A reset runs from swd_rack_card_reset_cb through chassis_wide for modes 6
// to 10, or through card->pending_reset and an event posted to the card. A margining request runs
// from vmarg_request through card->vmarg_client to the card's daemon, and comes back through
// vmarg_answer or, on silence, relay_expired. Each record holds one request, a non-null client
// handle marks it busy, and its own mutex guards it. Time-outs work only between
// swd_rack_relay_timers_attach and swd_rack_relay_timers_detach.
#define TP (SWD_TP_BASE_RACK_RESET + __COUNTER__)

namespace {

using client_t = slotwarden_rack_client_handle;
using Who = swd_rack_who;
// Size of the error-text buffers here. chassis_wide gets a bare pointer and assumes this size, so
// its caller's buffer must be at least this large.
constexpr uint32_t kTextLen = 256;
// Stands for a request that named no boot mode. It is compared before a boot mode is written, and
// it also goes into the reply as it is.
constexpr uint32_t kNoBootMode = 8;

// Optional fields carry a presence bit, lowest bit first in each byte: bit 10 is tested in
// present[1] with mask 4. A field's value means nothing until its bit has been tested here.
template <typename R> bool has(const R &r, unsigned bit) { return (r.present[bit / 8] >> (bit % 8)) & 1u; }
// Counterpart of has(). A field filled in without its bit marked reads as absent to anyone who
// tests it with has().
template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }

using post_fn = int (*)(slotwarden_fsm *, int, int);

// One row of the table in swd_rack_card_reset_cb, found by reset mode. A null op means that the
// mode is refused there; a null post is allowed only for a mode that is answered before the
// posting step.
struct Mode {
    const char *op, *event;
    post_fn post;
};

// Builds and sends the one answer to a reset request. The error text is added only when rc is
// non-zero and the text is not empty, so callers may pass a stale or null text with rc 0. The
// message borrows the pointer, so the buffer must live until the send call has returned.
void reply(client_t *c, uint32_t xid, int rc, const char *text, uint32_t mode, bool has_slot, uint32_t slot,
           uint32_t boot) {
    vidl_card_reset_done d{};
    d.ack.status = rc;
    mark(d.ack, VIDL_SWD_REQ_ACK_STATUS_BIT);
    if (rc && text && *text) {
        d.ack.error_text = const_cast<char *>(text);
        mark(d.ack, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
    }
    mark(d, VIDL_CARD_RESET_DONE_ACK_BIT);
    d.reset_mode = mode;
    mark(d, VIDL_CARD_RESET_DONE_RESET_MODE_BIT);
    if (has_slot) {
        d.slot = slot;
        mark(d, VIDL_CARD_RESET_DONE_SLOT_BIT);
    }
    d.boot_mode = boot;
    mark(d, VIDL_CARD_RESET_DONE_BOOT_MODE_BIT);
    slotwarden_rack_card_reset_done(c, &d, 1, 0, xid);
}

// The card locks of this service: a failure is traced and the step is done all the same.
void lock_card(pthread_mutex_t *m, const swd_card_info_t *card, const char *name) {
    // pthread calls return the error number instead of setting errno, so rc itself goes to
    // strerror.
    if (int rc = pthread_mutex_lock(m))
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s - Failed to lock mutext on %s: %s\n",
                    card->location_name, name, strerror(rc));
}
void unlock_card(pthread_mutex_t *m, const swd_card_info_t *card, const char *name) {
    if (int rc = pthread_mutex_unlock(m))
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s - Failed to unlock mutext on %s: %s\n",
                    card->location_name, name, strerror(rc));
}

// Takes back a reset record whose event could not be posted. The client is compared under the
// lock, so a record that by now belongs to another client is left alone.
void clear_pending(swd_card_info_t *card, client_t *c) {
    lock_card(&card->reset_capi_lock, card, "reset_capi_lock");
    if (card->pending_reset.client_hdl == c) card->pending_reset = swd_pending_reset_req_t{};
    unlock_card(&card->reset_capi_lock, card, "reset_capi_lock");
}

// The relay's waiting client of a card is the one stored; the answering connection must be the card's own.
swd_card_info_t *card_of_connection(client_t *c) {
    swd_card_info_t *found = nullptr;
    pthread_mutex_lock(&swd_cb.rack_capi_client_info_lock);
    for (uint32_t s = 0; rack_db && s < SWD_MAX_SLOTS && !found; s++)
        if (rack_db->slot[s].valid == 1 && rack_db->slot[s].card && rack_db->slot[s].card->card_daemon_client == c)
            found = rack_db->slot[s].card;
    pthread_mutex_unlock(&swd_cb.rack_capi_client_info_lock);
    return found;
}

// The Done type picks the reply call through the two specializations below. This primary template
// has no body, so any other type fails at link time.
template <typename Done> void send_done(client_t *to, const Done &d, uint32_t xid, bool set);

// A relayed margining request waits at most this long for the card's answer; then its client hears
// the failure and the card takes requests again.
constexpr uint32_t kRelayTimeoutMs = 10000;

// Per slot, what the waiting client asked, for the reply a time-out sends. Touched on the service's
// loop only (request, answer, expiry and attach/detach all run there).
struct Relay {
    // Null until the timers are attached and again after they are detached. relay_arm and
    // relay_disarm test it and do nothing without it.
    mgd_timer_leaf_t *leaf = nullptr;
    bool set = false;
    // Echoed in the failure reply, because a time-out has no answer message to take them from.
    uint32_t address = 0, value = 0;
};
// Null means not attached; attach and detach use it to make a repeated call harmless.
mgd_timer_tree_t *relay_tree = nullptr;
Relay relays[SWD_MAX_SLOTS];

// Called once the request has left. It records what was asked before starting the timer, so
// relay_failed can rebuild the reply from the slot number alone.
void relay_arm(uint32_t slot, bool set, uint32_t address, uint32_t value) {
    if (slot >= SWD_MAX_SLOTS || !relays[slot].leaf) return;
    relays[slot].set = set, relays[slot].address = address, relays[slot].value = value;
    mgd_timer_leaf_start(relays[slot].leaf, &kRelayTimeoutMs);
}

// Stops the timer but keeps set, address and value, which relay_failed reads after take_waiting
// has come through here.
void relay_disarm(uint32_t slot) {
    if (slot < SWD_MAX_SLOTS && relays[slot].leaf) mgd_timer_leaf_stop(relays[slot].leaf);
}
template <> void send_done(client_t *to, const vidl_dev_peek_done &d, uint32_t xid, bool) {
    slotwarden_rack_get_vmarg_cfg_done(to, &d, 1, 0, xid);
}
template <> void send_done(client_t *to, const vidl_dev_poke_done &d, uint32_t xid, bool) {
    slotwarden_rack_set_vmarg_cfg_done(to, &d, 1, 0, xid);
}

// Builds a margining answer made by this service, whether for a local access, a refusal or a
// failed relay. Answers from a remote card do not pass here: vmarg_answer forwards their record
// unchanged. As in reply(), the text is borrowed and sent only with a non-zero rc.
template <typename Done> void vmarg_reply(client_t *c, uint32_t xid, int rc, const char *text, uint32_t slot,
                                          uint32_t offset, uint32_t value) {
    Done d{};
    d.ack.status = rc;
    mark(d.ack, VIDL_SWD_REQ_ACK_STATUS_BIT);
    if (rc && text && *text) {
        d.ack.error_text = const_cast<char *>(text);
        mark(d.ack, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
    }
    mark(d, 0);
    d.slot = slot;
    mark(d, 2);
    d.address = offset;
    mark(d, 3);
    d.data = value;
    mark(d, 4);
    send_done(c, d, xid, false);
}

// The margining request of a client: answered here for the local card, relayed to a remote card's
// daemon otherwise.
template <typename Req, typename Done>
void vmarg_request(client_t *c, const Req &req, uint32_t xid, bool set, bool has_slot, bool has_dev, uint32_t in_value) {
    char text[kTextLen] = "";
    // A request without a slot means the local card, and the reply then names the local slot.
    const uint32_t slot = has_slot ? req.slot : local_card_info.slot;
    uint32_t value = set ? in_value : 0;
    int rc = 0;
    // The range is tested before the lookup, so a slot of SWD_MAX_SLOTS or more becomes a null
    // card and is refused below.
    swd_card_info_t *card = slot < SWD_MAX_SLOTS ? swd_get_card_info(slot) : nullptr;
    if (!card) {
        snprintf(text, sizeof text, "Invalid slot value of %d received", int(slot));
        // Only device 0 is accepted; a request that names no device is treated the same way.
        rc = 1;
    } else if (has_dev && req.device != 0) {
        snprintf(text, sizeof text, "Device %d is not supported", int(req.device));
        rc = 1;
    } else if (slot == local_card_info.slot) {
        // The library bounds the offset to the I/O FPGA window.
        int err = set ? iofpga_pci_write_memory(req.address, value) : iofpga_pci_read_memory(req.address, &value);
        if (err) {
            snprintf(text, sizeof text, set ? "PCI memory write failed: %s" : "PCI memory read failed: %s", strerror(err));
            rc = 1;
            // A failed read answers with 0 and not with whatever the call may have left in value.
            if (!set) value = 0;
        }
    } else {
        // The lock covers the read of the pointer only; the send further down uses the copy after
        // the lock is released.
        pthread_mutex_lock(&swd_cb.rack_capi_client_info_lock);
        auto *daemon = static_cast<client_t *>(card->card_daemon_client);
        pthread_mutex_unlock(&swd_cb.rack_capi_client_info_lock);
        if (!daemon) {
            snprintf(text, sizeof text,
                     "CAPI connection to remote slotwarden in %s is not available for %s voltage margining config info",
                     card->location_name, set ? "setting" : "getting");
            // The client is stored before the send, so an answer has someone to go to. A true
            // result means that another relay holds the card, and its record must not be touched
            // on the way out.
            rc = 1;
        } else if (swd_store_pending_vmarg_req(card, c, xid, text, sizeof text)) {
            rc = 1;
        } else {
            {
                Who w(c);
                if (set)
                    vtrace_line(slotwarden_vtrace_rack_capi, TP,
                                "[RACK CAPI]: %s - Handling SET_VMARG_CFG CAPI for client %s (PID=%ld,hdl=%p): value = %d%%\n",
                                card->location_name, w.name.c_str(), w.pid, static_cast<void *>(c), int(value));
                else
                    vtrace_line(slotwarden_vtrace_rack_capi, TP,
                                "[RACK CAPI]: %s - Handling GET_VMARG_CFG CAPI for client %s (PID=%ld,hdl=%p)\n",
                                card->location_name, w.name.c_str(), w.pid, static_cast<void *>(c));
            }
            {
                // Both casts exist only so that each instantiation compiles. The value of set
                // picks the branch whose type is Req itself, so set must agree with Req.
                const int32_t sent = set ? slotwarden_rack_remote_dev_poke(daemon, reinterpret_cast<const vidl_dev_poke *>(&req), nullptr)
                                         : slotwarden_rack_remote_dev_peek(daemon, reinterpret_cast<const vidl_dev_peek *>(&req), nullptr);
                if (sent == 0) {
                    // The reply is now owed by vmarg_answer or the timer. Returning here matters,
                    // as going on would answer the client a second time. Arming after the send is
                    // in time because answers are handled on this same loop.
                    relay_arm(slot, set, req.address, value);
                    return;
                }
                // Nothing will answer a request that never left: the client hears it now.
                lock_card(&card->vmarg_capi_lock, card, "vmarg_capi_lock");
                // Frees the card again; left in place, the record would make each later request
                // look busy. The timer has not been started yet, so there is none to stop.
                card->vmarg_client = swd_vmarg_client_t{};
                unlock_card(&card->vmarg_capi_lock, card, "vmarg_capi_lock");
                snprintf(text, sizeof text, "Failed to relay the voltage margining request to %s", card->location_name);
                rc = 1;
            }
        }
    }
    if (rc) {
        Who w(c);
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    set ? "[RACK CAPI ERROR]: %s - Failed to set VMARG CFG CAPI for client %s (PID=%ld,hdl=%p): %s\n"
                        : "[RACK CAPI ERROR]: %s - Failed to get GET_VMARG_CFG CAPI for client %s (PID=%ld,hdl=%p): %s\n",
                    card ? card->location_name : swd_get_slot_location_str(slot), w.name.c_str(), w.pid,
                    static_cast<void *>(c), text);
    }
    // Reached for local accesses and for all failures; a relay that was sent has returned above.
    vmarg_reply<Done>(c, xid, rc, text, slot, req.address, value);
}

// The waiting client of a card's relay, taken (the card takes requests again).
swd_vmarg_client_t take_waiting(swd_card_info_t *card) {
    lock_card(&card->vmarg_capi_lock, card, "vmarg_capi_lock");
    swd_vmarg_client_t waiting = card->vmarg_client;
    card->vmarg_client = swd_vmarg_client_t{};
    unlock_card(&card->vmarg_capi_lock, card, "vmarg_capi_lock");
    relay_disarm(card->slot);
    return waiting;
}

// The relay ended for a client that has disconnected meanwhile: nobody to tell.
bool waiting_gone(const swd_card_info_t *card, const swd_vmarg_client_t &waiting) {
    // SWD_RACK_CLIENT_GONE is a marker put in by swd_rack_forget_client_requests, not a
    // connection, so it must be filtered out before the handle is cast and used for a reply.
    if (waiting.client_hdl != SWD_RACK_CLIENT_GONE) return false;
    vtrace_line(slotwarden_vtrace_rack_capi, TP,
                "[RACK CAPI ERROR]: %s - VMARG CAPI client disconnected before the answer, answer dropped\n",
                card->location_name);
    return true;
}

// A relay that ended without the card's record: its client is answered with the failure.
void relay_failed(swd_card_info_t *card, const char *why) {
    swd_vmarg_client_t waiting = take_waiting(card);
    if (!waiting.client_hdl || waiting_gone(card, waiting)) return;
    const Relay &r = relays[card->slot];
    char text[kTextLen];
    snprintf(text, sizeof text, "%s", why);
    vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s - voltage margining relay failed: %s\n",
                card->location_name, text);
    auto *to = static_cast<client_t *>(waiting.client_hdl);
    // The client must get the kind of reply that fits its request, and only the Relay entry still
    // knows which it was. A failed set echoes the value asked for, a failed get reports 0.
    if (r.set)
        vmarg_reply<vidl_dev_poke_done>(to, waiting.req_id, 1, text, card->slot, r.address, r.value);
    else
        vmarg_reply<vidl_dev_peek_done>(to, waiting.req_id, 1, text, card->slot, r.address, 0);
}

// Runs when the relay timers expire and handles all that are due in one call. Each becomes a
// failure reply through relay_failed.
void relay_expired(mgd_timer_tree_t *tree, void *) {
    while (mgd_timer_leaf_t *leaf = mgd_timer_tree_first_expired(tree)) {
        // Stopped before anything else, so the next turn finds the next expired leaf. Without this
        // the continue below would meet the same leaf again and the loop would not end.
        mgd_timer_leaf_stop(leaf);
        // The slot number was stored as the leaf's context when the timers were attached; nothing
        // is dereferenced here.
        const auto slot = uint32_t(reinterpret_cast<uintptr_t>(mgd_timer_leaf_get_context(leaf)));
        swd_card_info_t *card = slot < SWD_MAX_SLOTS ? swd_get_card_info(slot) : nullptr;
        if (!card) continue;
        char why[kTextLen];
        // With the limit of 10000 ms the text says 10 seconds. The division drops fractions, so a
        // limit of 1500 would read as 1.
        snprintf(why, sizeof why, "No answer from remote slotwarden in %s within %u seconds", card->location_name,
                 kRelayTimeoutMs / 1000);
        relay_failed(card, why);
    }
}

// Handles a remote card's answer to a peek or poke. A failed call ends the relay with an error. A
// proper answer is checked against the connection and passed on to the waiting client with its
// record unchanged.
template <typename Done> void vmarg_answer(client_t *c, const Done &d, int32_t status, bool set) {
    const char *what = set ? "remote_dev_poke_done" : "remote_dev_peek_done";
    if (status != 0) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s callback received CAPI failure status = 0x%x\n",
                    what, unsigned(status));
        // The card is known by its connection: its waiting client hears the failure.
        if (swd_card_info_t *card = card_of_connection(c)) {
            char why[kTextLen];
            snprintf(why, sizeof why, "status = %d", int(status));
            relay_failed(card, why);
        }
        return;
    }
    swd_card_info_t *card = card_of_connection(c);
    // An answer counts only from the connection registered for that card, and a slot named in it
    // must match. A dropped answer leaves the waiting record and its timer alone, so the right
    // answer or the time-out can still end the relay.
    if (!card || (has(d, 2) && d.slot != card->slot)) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: %s for slot %d from a connection that is not that card's dropped\n", what,
                    int(d.slot));
        return;
    }
    // A refusal by the card is only traced here. It does not return: the client still gets the
    // card's record, with its status and error text, at the end of the function.
    if (d.ack.status != 0) {
        char why[kTextLen];
        // The card's own words, written out: they go into this service's trace.
        if (d.ack.error_text)
            swd_trace_text(d.ack.error_text, sizeof why, why, sizeof why);
        else
            snprintf(why, sizeof why, "status = %d", int(d.ack.status));
        if (set)
            vtrace_line(slotwarden_vtrace_rack_capi, TP,
                        "[RACK CAPI ERROR]: %s - failure to poke at device address 0x%x with value 0x%x (%s)\n",
                        card->location_name, d.address, d.data, why);
        else
            vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s - failure to peek at device address 0x%x (%s)\n",
                        card->location_name, d.address, why);
    }
    swd_vmarg_client_t waiting = take_waiting(card);
    if (waiting_gone(card, waiting)) return;
    if (!waiting.client_hdl) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s - missing VMARG CAPI client info\n",
                    card->location_name);
        return;
    }
    // The reply carries the client's own request id, saved when the relay was stored, since that
    // is what the client matches its request by.
    send_done(static_cast<client_t *>(waiting.client_hdl), d, waiting.req_id, set);
}

// Every valid card (present ones only once the presence map is known) that takes a BIOS boot mode,
// in slot order.
template <typename Fn> int for_each_boot_card(bool skip_local, Fn fn) {
    for (uint32_t s = 0; rack_db && s < SWD_MAX_SLOTS; s++) {
        const swd_rack_slot_t &e = rack_db->slot[s];
        // A presence map of 0 is taken as not known yet, and then the per-slot present flag is not
        // used to leave cards out.
        if (e.valid != 1 || !e.card || (swd_cb.card_presence_map != 0 && !e.present)) continue;
        if (skip_local && s == local_card_info.slot) continue;
        if (!(e.card->flags & SWD_CARD_FLAG_BIOS_BOOT_MODE)) continue;
        if (int rc = fn(e.card)) return rc;
    }
    return 0;
}

// The other cards boot the internal PXE image through a warm reset. The pending record is complete
// (mode and request id too), as the machine's guards read it; nobody is answered per card.
int reimage_other_cards(client_t *c, uint32_t xid, char *text, uint32_t size) {
    return for_each_boot_card(true, [&](swd_card_info_t *card) {
        auto busy = [&] {
            if (!card->pending_reset.client_hdl) return false;
            snprintf(text, size, "Already processing a RESET request, WARM_RESET operation not allowed at this moment");
            return true;
        };
        // The first look spares a busy card the boot-mode write. The lock is released before that
        // write, because the write can take a while and ends in a sleep for a remote card.
        lock_card(&card->reset_capi_lock, card, "reset_capi_lock");
        bool refused = busy();
        unlock_card(&card->reset_capi_lock, card, "reset_capi_lock");
        if (refused) return 16;
        if (int rc = swd_set_card_bios_boot_mode(card, 1, text, size)) return rc;
        // Another request may have come in while the boot mode was set: it keeps the card.
        lock_card(&card->reset_capi_lock, card, "reset_capi_lock");
        refused = busy();
        // Mode 2 with boot mode 1 is a warm reset into internal PXE. The last field is 1 here,
        // where swd_store_pending_reset_req writes 0 for a request with its own answer. The record
        // must be in place before the event is posted below.
        if (!refused) card->pending_reset = swd_pending_reset_req_t{c, xid, 2, 1, 1};
        unlock_card(&card->reset_capi_lock, card, "reset_capi_lock");
        if (refused) return 16;
        slotwarden_fsm *sm = card->sm_data.machine;
        // A negative result means that the event was not scheduled. The record is then taken back,
        // or the card would refuse later resets as busy.
        if (!sm || slotwarden_fsm_asynchronous_schedule_on_ev_warm_reset_req(sm, 0, sm->id) < 0) {
            clear_pending(card, c);
            vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to schedule async ev_warm_reset_req event\n",
                        card->location_name);
            snprintf(text, size, "Failed to schedule async ev_warm_reset_req event to FSM");
            return 22;
        }
        return 0;
    });
}

// Modes 6 to 10: the system-wide reset and the reimages that end in it. The result is the reply's
// return code, with the text; the reply carries the USB target slot when it was defaulted.
int chassis_wide(client_t *c, uint32_t xid, uint32_t mode, uint32_t boot, bool has_slot, uint32_t slot,
                 bool &reply_has_slot, uint32_t &reply_slot, char *text) {
    const uint32_t local = local_card_info.slot;
    int rc = 0;
    switch (mode) {
    case 6:
        if (boot != kNoBootMode) {
            vtrace_line(slotwarden_vtrace_rack_capi, TP,
                        "[RACK CAPI ERROR]: BIOS boot mode setting not supported for SYSTEM_RESET mode\n");
            snprintf(text, kTextLen, "BIOS boot mode not supported for SYSTEM_RESET mode");
            return 2;
        }
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: System-wide reset started\n");
        break;
    case 7:
        // Boot mode 2 goes to the local card and internal PXE to the others. A failure stops here,
        // before any reset.
        if (swd_system_reimage(local, 2, text, kTextLen) != 0) return 1;
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: System reimage reset started\n");
        break;
    case 8:
        if (reimage_other_cards(c, xid, text, kTextLen) != 0) {
            vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: Failure detected while reimage other cards: %s\n",
                        text);
            return 1;
        }
        // Returns past the system-wide reset: the other cards restart through their own state
        // machines while this one keeps running.
        return 0;
    case 9: {
        // The slot to boot from USB. With no slot given and the local card in slot 0, the target
        // is 0 and the reply reports slot 0 as if it had been asked for.
        uint32_t target = slot;
        if (!has_slot) {
            target = local;
            vtrace_line(slotwarden_vtrace_rack_capi, TP,
                        "[RACK CAPI]: Target RP to perform USB reimage from is not specified, default to local master RP "
                        "slot %d\n",
                        int(local));
            reply_has_slot = true;
            reply_slot = local;
        }
        swd_card_info_t *card = target < SWD_MAX_SLOTS ? swd_get_card_info(target) : nullptr;
        if (!card) {
            vtrace_line(slotwarden_vtrace_rack_capi, TP,
                        "[RACK CAPI ERROR]: Received reset request with invalid slot value of %d\n", int(target));
            snprintf(text, kTextLen, "Invalid slot value");
            return 2;
        }
        if (card->card_type != SWD_CARD_TYPE_RP) {
            vtrace_line(slotwarden_vtrace_rack_capi, TP,
                        "[RACK CAPI ERROR]: Indicated slot %d does not have a RP card type. Only RP has USB to perform USB "
                        "reimage\n",
                        int(target));
            snprintf(text, kTextLen, "Indicate location does is not a RP card type");
            return 2;
        }
        if (!(card->flags & SWD_CARD_FLAG_USB_BOOT)) {
            vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: USB Boot Mode not supported\n");
            snprintf(text, kTextLen,
                     " Current Bootloader version does not support USB Boot Mode setting. Please upgrade to latest version ");
            return 1;
        }
        // The target gets boot mode 4 and the others internal PXE. The card type and the USB flag
        // are checked first, so an unsuitable target leaves all boot modes untouched.
        if (swd_system_reimage(target, 4, text, kTextLen) != 0) return 1;
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: USB system reimage reset started\n");
        break;
    }
    case 10:
        if (!(local_card_info.flags & SWD_CARD_FLAG_DIAG_BOOT)) {
            vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: Diag boot mode not supported\n");
            snprintf(text, kTextLen,
                     " Current Bootloader version does not support Diag Boot Mode setting. Please upgrade to latest version ");
            return 1;
        }
        // Boot mode 3 goes to every card visited, not just the local one, though the flag tested
        // above is that of the local card alone.
        if (swd_system_reimage(local, 3, text, kTextLen) != 0) return 1;
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI]: System reset started for booting manufacturing diagnostic image\n");
        break;
    }
    // On a card the reset takes this daemon down; a return is a failure, or the simulated chassis
    // taking the reset, which is answered as done.
    rc = iofpga_system_wide_reset(text, kTextLen);
    if (rc) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s\n", text);
        return 1;
    }
    text[0] = '\0';
    return 0;
}

} // namespace

extern "C" {

void swd_syslog_card_pwr_oper_failed(const char *location) {
    ysm_errmsg(ysm_msg_rec_slotwarden_card_pwr_oper_failed_getfn(), 4, location ? location : "");
}

// Returns 0 or an error code with the reason in text. The caller may pass no buffer; a private one
// then takes its place, so the helpers and traces below always have somewhere to write.
int swd_set_card_bios_boot_mode(swd_card_info_t *card, uint32_t mode, char *text, uint32_t size) {
    char own[kTextLen] = "";
    if (!text || !size) text = own, size = sizeof own;
    if (!card) {
        snprintf(text, size, "%s", "No card to set the BIOS boot mode of");
        return 22;
    }
    // Matched by address or by slot number, so a separate record for the local slot also takes the
    // local path.
    if (card == &local_card_info || card->slot == local_card_info.slot) {
        // Without a boot-loader record only the internal PXE boot is known to work.
        if (local_card_info.bootldr.version == 0) {
            // Overrides the caller's choice: with no version recorded, a request for mode 2 is
            // carried out as mode 1 and still reports success.
            mode = 1;
            vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: Setting BIOS boot mode to internal PXE for local node\n");
        }
        int rc = iofpga_local_set_bios_boot_mode(local_card_info.card_type, mode, text, size);
        if (rc) vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s\n", text);
        return rc;
    }
    vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: %s - Setting BIOS boot mode to internal PXE from RP\n",
                card->location_name);
    if (int rc = iofpga_remote_set_bios_boot_mode(card->slot, card->card_type, mode, text, size)) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: %s - Failed to set BIOS boot mode to internal PXE from RP: %s\n",
                    card->location_name, text);
        return rc;
    }
    // Blocks the calling thread after each successful remote write. A pass over ten remote cards
    // therefore adds about half a second.
    swd_sleep_ms(50);
    return 0;
}

// Returns 0 when the record is stored and 2 when another request holds the card. Test and store
// happen under one lock, so two requests cannot both succeed. The client handle doubles as the
// busy mark and must not be null. When ack is given it keeps a pointer to text, so text must
// outlive it.
int swd_store_pending_reset_req(swd_card_info_t *card, const char *op, char *text, uint32_t size, vidl_swd_req_ack *ack,
                                void *client, uint32_t req_id, uint32_t reset_mode, int32_t boot_mode) {
    lock_card(&card->reset_capi_lock, card, "reset_capi_lock");
    int rc = 0;
    if (card->pending_reset.client_hdl) {
        snprintf(text, size, "Already processing a RESET request, %s operation not allowed at this moment", op);
        if (ack) {
            ack->status = 2;
            mark(*ack, VIDL_SWD_REQ_ACK_STATUS_BIT);
            ack->error_text = text;
            mark(*ack, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
        }
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: %s - Already processing a RESET request for same node, %s operation not allowed "
                    "at this moment\n",
                    card->location_name, op);
        rc = 2;
    } else {
        // The whole record: a request that was answered early and has gone leaves nothing behind
        // that would silence this one's answer.
        card->pending_reset = swd_pending_reset_req_t{client, req_id, reset_mode, boot_mode, 0};
    }
    unlock_card(&card->reset_capi_lock, card, "reset_capi_lock");
    return rc;
}

// Returns true when the request was refused, not when it was stored. SWD_RACK_CLIENT_GONE also
// counts as busy, so a card stays closed until the abandoned relay has ended.
bool swd_store_pending_vmarg_req(swd_card_info_t *card, void *client, uint32_t req_id, char *text, uint32_t size) {
    lock_card(&card->vmarg_capi_lock, card, "vmarg_capi_lock");
    const bool busy = card->vmarg_client.client_hdl != nullptr;
    if (!busy) card->vmarg_client = swd_vmarg_client_t{client, req_id};
    unlock_card(&card->vmarg_capi_lock, card, "vmarg_capi_lock");
    if (busy)
        snprintf(text, size,
                 "Already processing remote CAPI request for %s, requested voltage margining config operation not "
                 "allowed at this moment",
                 card->location_name);
    return busy;
}

// Called with a client that has disconnected, or with null when the service itself goes and all
// waiting clients are to be dropped. Resets and margining relays are treated differently: a reset
// is still carried out, a relay only has its client replaced or removed.
void swd_rack_forget_client_requests(client_t *c) {
    for (uint32_t s = 0; rack_db && s < SWD_MAX_SLOTS; s++) {
        swd_card_info_t *card = rack_db->slot[s].valid == 1 ? rack_db->slot[s].card : nullptr;
        // Requests for the local slot are answered at once by the handlers here and leave no
        // record to clean up.
        if (!card || card == &local_card_info) continue;
        void *who = c;
        if (!who) {  // the service goes: whoever waits
            // With no client given, the one on record is looked up for this card, so who may
            // differ from slot to slot and is null where nobody waits.
            lock_card(&card->reset_capi_lock, card, "reset_capi_lock");
            who = card->pending_reset.client_hdl;
            unlock_card(&card->reset_capi_lock, card, "reset_capi_lock");
        }
        if (swd_fsm_reset_req_client_gone(card, who))
            vtrace_line(slotwarden_vtrace_rack_capi, TP,
                        "[RACK CAPI]: %s - RESET CAPI client %p gone, its pending request stays to be carried out\n",
                        card->location_name, who);
        lock_card(&card->vmarg_capi_lock, card, "vmarg_capi_lock");
        const void *waiting = card->vmarg_client.client_hdl;
        // With a client given, only its own relay matches; with null, any relay that waits does.
        const bool mine = waiting && (!c || waiting == c);
        // The relay stays the card's until its answer or time-out, so that a late answer is never
        // taken for the next client's; once the service goes neither can come.
        if (mine && c) card->vmarg_client.client_hdl = SWD_RACK_CLIENT_GONE;
        if (mine && !c) card->vmarg_client = swd_vmarg_client_t{};
        unlock_card(&card->vmarg_capi_lock, card, "vmarg_capi_lock");
        if (mine && !c) relay_disarm(s);
    }
}

// Creates one timer leaf for each slot and hooks the tree to the loop. Returns 0 on success or if
// already attached, 12 if there is no tree and 5 if the loop refuses it.
int swd_rack_relay_timers_attach(levm_t *loop) {
    if (relay_tree) return 0;
    relay_tree = mgd_timer_tree_new(0, 0);
    if (!relay_tree) return 12;
    for (uint32_t s = 0; s < SWD_MAX_SLOTS; s++)
        relays[s] = Relay{mgd_timer_leaf_new(relay_tree, 0, 0, reinterpret_cast<void *>(uintptr_t(s))), false, 0, 0};
    if (levm_attach_tree_timer(loop, relay_tree, relay_expired, 0, 0, 0, nullptr) < 0) {
        // Null is passed because the loop never accepted the tree, so there is only memory to
        // release and nothing to unhook.
        swd_rack_relay_timers_detach(nullptr);
        return 5;
    }
    return 0;
}

void swd_rack_relay_timers_detach(levm_t *loop) {
    if (!relay_tree) return;
    // Attaching with a null handler takes the tree off the loop. This has to come before the free,
    // or the loop would be left with a pointer to freed memory.
    if (loop) levm_attach_tree_timer(loop, relay_tree, nullptr, 0, 0, 0, nullptr);
    mgd_timer_tree_free(relay_tree);
    relay_tree = nullptr;
    // The leaves were made in the freed tree, so their pointers are dropped with it. A later
    // relay_arm or relay_disarm then finds null and does nothing.
    for (Relay &r : relays) r = Relay{};
}

int swd_system_reimage(uint32_t slot, uint32_t mode, char *text, uint32_t size) {
    return for_each_boot_card(false, [&](swd_card_info_t *card) {
        // Mode 3 is for every card; any other mode is for the given slot, and the rest get 1. With
        // slot 5 and mode 4, card 5 gets 4 and the others 1. Only boot modes are written here, the
        // reset is left to the caller.
        return swd_set_card_bios_boot_mode(card, mode == 3 || card->slot == slot ? mode : 1u, text, size);
    });
}

int swd_reimage_other_cards(void *client, char *text, uint32_t size) {
    // There is no request to refer to on this path, so the pending records get request id 0.
    return reimage_other_cards(static_cast<client_t *>(client), 0, text, size);
}

// Checks go from the general to the particular: this card's role, the mode, the slot, then what
// the local card may not do. Each early exit answers the client exactly once. The one path that
// ends without an answer is a successful post, where the pending record lets the card's machine
// reply later.
void swd_rack_card_reset_cb(client_t *c, vidl_card_reset_msg *m, uint32_t xid) {
    const vidl_card_reset &r = m->rec;
    const uint32_t mode = r.reset_mode;
    const bool has_slot = has(r, VIDL_CARD_RESET_SLOT_BIT);
    const uint32_t slot = r.slot;
    // An absent boot mode becomes kNoBootMode, so the value of an unmarked field is never acted
    // on.
    const uint32_t boot = has(r, VIDL_CARD_RESET_BOOT_MODE_BIT) ? r.boot_mode : kNoBootMode;
    char text[kTextLen] = "";
    {
        Who w(c);
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: %s - CAPI %s for reset mode %d, client %s (PID=%ld,hdl=%p)\n",
                    w.loc.c_str(), "swd_rack_card_reset_cb", int(mode), w.name.c_str(), w.pid, static_cast<void *>(c));
    }
    auto done = [&](int rc, const char *t) { reply(c, xid, rc, t, mode, has_slot, slot, boot); };
    if (local_card_info.card_type != SWD_CARD_TYPE_RP) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: Received reset request to do remote reset from unsupported card type of %d\n",
                    int(local_card_info.card_type));
        return done(2, "Can't run remote card reset operation from non-RP card type");
    }
    // The role is read afresh for each request, so an RP that has lost mastership refuses from
    // then on.
    if (swd_atomic_load_u32(&local_card_info.hw_arb_role) != SWD_HW_ARB_ROLE_MASTER) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: Received reset request to do remote reset from RP without mastership\n");
        return done(2, "Can't run remote card reset operation from RP without mastership");
    }
    // The position of a row is its mode number, so rows must not be moved or left out. Rows 6 to
    // 10 are empty because those modes branch off to chassis_wide first; 0 and 3 are empty because
    // they are refused.
    static const Mode modes[] = {
        {nullptr, nullptr, nullptr},
        {"COLD_RESET", "ev_cold_reset_req", slotwarden_fsm_asynchronous_schedule_on_ev_cold_reset_req},
        {"WARM_RESET", "ev_warm_reset_req", slotwarden_fsm_asynchronous_schedule_on_ev_warm_reset_req},
        {nullptr, nullptr, nullptr},
        {"POWER_OFF", "ev_power_off_req", slotwarden_fsm_asynchronous_schedule_on_ev_power_off_req},
        {"POWER_ON", "ev_power_on_req", slotwarden_fsm_asynchronous_schedule_on_ev_power_on_req},
        {nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr},
        {"SET_BIOS_BOOT_MODE", nullptr, nullptr},
        {"ZAPDISK", "ev_zapdisk_req", slotwarden_fsm_asynchronous_schedule_on_ev_zapdisk_req},
    };
    if (mode >= 6 && mode <= 10) {
        uint32_t reply_slot = slot;
        bool reply_has_slot = has_slot;
        // Gets copies of the slot fields, as mode 9 may fill in a default that the reply has to
        // show. The done helper is not used because it would send the original ones.
        int rc = chassis_wide(c, xid, mode, boot, has_slot, slot, reply_has_slot, reply_slot, text);
        if (rc >= 0) reply(c, xid, rc, text, mode, reply_has_slot, reply_slot, boot);
        return;
    }
    // The table has 13 rows, so mode 13 and above fail the size test, which must come first to
    // keep the index in range.
    if (mode >= sizeof modes / sizeof modes[0] || !modes[mode].op) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: Received reset request with unsupported reset mode of %d\n", int(mode));
        return done(2, "Reset mode not supported");
    }
    const Mode &md = modes[mode];
    if (mode == 12)
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: Card ZAPDISK started for slot = %d\n", int(slot));
    const char *kind = mode == 4 ? "power-off request" : mode == 5 ? "power-on request" : "reset request";
    if (!has_slot) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: Received %s with missing slot value\n", kind);
        return done(2, "Missing slot value");
    }
    swd_card_info_t *card = slot < SWD_MAX_SLOTS ? swd_get_card_info(slot) : nullptr;
    if (!card) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: Received %s with invalid slot value of %d\n", kind,
                    int(slot));
        return done(2, "Invalid slot value");
    }
    const bool local = slot == local_card_info.slot;
    if (mode == 1 && local) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: Cannot do COLD_RESET on local node (slot = %d)\n",
                    int(slot));
        return done(2, "Cannot do COLD_RESET on local node");
    }
    // A zapdisk ends in a power-off: never of the card that runs the rack (and its machine's
    // remote reset would reach the other RP, not this one).
    if (mode == 12 && local) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: Cannot do ZAPDISK on local node (slot = %d)\n",
                    int(slot));
        return done(2, "Cannot do ZAPDISK on local node");
    }
    if (mode == 5 && local) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: Invalid requirest to power-on local node that is already running\n");
        return done(1, "Invalid requirest to power-on local node that is already running");
    }
    // Modes 1 and 5 leave the boot mode alone even when one is given. For a card without the flag
    // the wish is passed over and the request goes on.
    if (mode != 1 && mode != 5 && boot != kNoBootMode && (card->flags & SWD_CARD_FLAG_BIOS_BOOT_MODE)) {
        if (swd_set_card_bios_boot_mode(card, boot, text, kTextLen) != 0) return done(1, text);
    }
    // Mode 11 has nothing left to do once the boot mode is written. It must end here, as its row
    // has no post function to call further down.
    if (mode == 11) return done(0, nullptr);
    if (local && mode != 2 && mode != 4) {  // nothing else acts on the master itself
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: Cannot do %s on local node (slot = %d)\n", md.op,
                    int(slot));
        snprintf(text, sizeof text, "Cannot do %s on local node", md.op);
        return done(2, text);
    }
    if (local) {  // modes 2 and 4 on the master itself
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    mode == 2 ? "[RACK CAPI]: %s - Card WARM_RESET started\n" : "[RACK CAPI]: Card POWER_OFF started on local node\n",
                    card->location_name);
        // Flushes file data to disk first, since the next call may take this card down before it
        // returns.
        sync();
        int rc = mode == 2 ? iofpga_local_warm_reset(local_card_info.card_type, text, kTextLen)
                           : iofpga_local_power_off(local_card_info.card_type, text, kTextLen);
        if (rc) vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s\n", text);
        // A return code of 0 makes reply() leave the text out. On failure a warm reset reports 2
        // and a power-off reports 1.
        return done(rc ? (mode == 2 ? 2 : 1) : 0, text);
    }
    // Stored before the event is posted, because the machine's action finds the client and request
    // id in this record and could run as soon as the event is queued.
    if (swd_store_pending_reset_req(card, md.op, text, sizeof text, nullptr, c, xid, mode, int32_t(boot)) != 0) {
        if (mode == 5) swd_syslog_card_pwr_oper_failed(card->location_name);
        return done(2, text);
    }
    slotwarden_fsm *sm = card->sm_data.machine;
    // A missing machine is treated like a failed post, and the test order keeps post from being
    // called with a null one.
    if (!sm || md.post(sm, 0, sm->id) < 0) {
        // Nothing will answer a request the machine never got: it is forgotten and answered now.
        clear_pending(card, c);
        vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to schedule async %s event\n", card->location_name,
                    md.event);
        if (mode == 12)
            snprintf(text, sizeof text, "Failed to schedule %s event to FSM", md.event);
        else
            snprintf(text, sizeof text, "Failed to schedule async %s event to FSM", md.event);
        return done(1, text);
    }
    if (mode == 12)
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: Posted ev_zapdisk_req to FSM for slot = %d\n", int(slot));
}

void swd_rack_get_vmarg_cfg_cb(client_t *c, vidl_dev_peek_msg *m, uint32_t xid) {
    // A get has no input value, so 0 is passed; has_slot and has_dev tell vmarg_request which
    // optional fields it may trust.
    vmarg_request<vidl_dev_peek, vidl_dev_peek_done>(c, m->rec, xid, false, has(m->rec, VIDL_DEV_PEEK_SLOT_BIT),
                                                     has(m->rec, VIDL_DEV_PEEK_DEVICE_BIT), 0);
}

void swd_rack_set_vmarg_cfg_cb(client_t *c, vidl_dev_poke_msg *m, uint32_t xid) {
    vmarg_request<vidl_dev_poke, vidl_dev_poke_done>(c, m->rec, xid, true, has(m->rec, VIDL_DEV_POKE_SLOT_BIT),
                                                     has(m->rec, VIDL_DEV_POKE_DEVICE_BIT), m->rec.data);
}

void swd_rack_remote_dev_peek_done_cb(client_t *c, vidl_dev_peek_done_msg *m, uint8_t, int32_t status, void *) {
    // Without a message there is nothing to match, so the call is ignored. The waiting client
    // stays on record until the relay timer ends it.
    if (m) vmarg_answer(c, m->rec, status, false);
}

void swd_rack_remote_dev_poke_done_cb(client_t *c, vidl_dev_poke_done_msg *m, uint8_t, int32_t status, void *) {
    if (m) vmarg_answer(c, m->rec, status, true);
}

} // extern "C"

// Each TP in the source takes the next counter value, and this line takes one more. The check
// therefore holds when the last trace point lies below the end of the block, and adding too many
// traces stops the build.
static_assert(SWD_TP_BASE_RACK_RESET + __COUNTER__ <= SWD_TP_END_RACK_RESET, "trace-point block");
