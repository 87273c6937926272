// The rack-scope service on its "Rack CAPI" thread. Everything that touches the server handle or a
// connection record runs on the service's loop, the stop included: a callback never holds a record
// the stop has just destroyed.
#include "swd_rack_service.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "inv.h"
#include "slotwarden_fsm.h"
#include "swd_capi_service.h"
#include "swd_core.h"
#include "swd_daemon.h"
#include "swd_hal.h"
#include "swd_intr.h"
#include "swd_lifecycle.h"
#include "swd_trace.h"
#include "swd_util.h"
#include "vtrace.h"

// __COUNTER__ grows by one at each expansion, so two uses of TP in this file do not share a
// trace-point number. Adding or moving a trace shifts the numbers after it; the static_assert at
// the end of the file checks that they stay inside the block.
#define TP (SWD_TP_BASE_RACK + __COUNTER__)

namespace {

using client_t = slotwarden_rack_client_handle;
// Also serves as the "not found" result of swd_rack_find_client_index, so an index has to be
// compared with it before it is used on rack_clients.
constexpr uint32_t kMax = SWD_RACK_CLIENTS_MAX;
constexpr uint32_t kTextLen = 256;
// Does two jobs: the PID text sent when the chassis record has none, and the PID value that makes
// swd_check_card_inventory fall back to the card type.
const char kUnknown[] = "UNKNOWN";

// Null until the server is activated and again once the thread has left its loop. Non-null
// therefore also means that the listening endpoint has been filled in.
std::atomic<levm_t *> service_loop{nullptr};
// Held by whoever posts to the service's loop and by the service thread while it withdraws the
// loop: a poster never holds a loop that is being destroyed.
std::mutex post_mu;
// Covers the whole life of the thread, from just before its creation to its last step, so it is
// already true while service_loop is still null.
std::atomic<bool> thread_running{false};
// Set by the first stop and cleared by the next start, once the old thread has ended. It keeps a
// second stop from posting stop_on_loop again.
std::atomic<bool> stopping{false};
// The service thread is detached; its last act is to clear thread_running under this lock and
// signal. Never destroyed: that signal may come while the process exits.
std::mutex ended_mu;
std::condition_variable &ended = *new std::condition_variable;
// Written once per thread start, before service_loop is stored; readers look at service_loop first
// and so see it complete.
vidl_vipc_endpoint listening{};
// Counts the used entries of rack_clients. It changes together with the table, but is atomic so
// that swd_rack_connected_clients can read it without the lock.
std::atomic<int> connected{0};
// Set once a presence map reached the service from where presence is seen (a system controller, or
// the master's own poll on boards that have one): from then on the map says which cards are there.
// A map the card read of itself at start-up does not count.
std::atomic<bool> presence_reported{false};
// The rack lock. The code here holds it around the client table, the cards' card_daemon_client
// links and reads of the chassis record. Functions named _locked expect it to be held already.
void lock() {
    if (int rc = pthread_mutex_lock(&swd_cb.rack_capi_client_info_lock))
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "Failed to lock mutext on rack_capi_client_info_lock: %s\n",
                    strerror(rc));
}
void unlock() {
    if (int rc = pthread_mutex_unlock(&swd_cb.rack_capi_client_info_lock))
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "Failed to unlock mutext on rack_capi_client_info_lock: %s\n",
                    strerror(rc));
}

// Tests a field's bit in the message's present bytes, lowest bit first: bit 10 is byte 1, shift 2.
// The bit must lie within the record's present array, as nothing checks it here.
template <typename R> bool has(const R &r, unsigned bit) { return (r.present[bit / 8] >> (bit % 8)) & 1u; }
// Counterpart of has(): a field that is filled in but not marked counts as absent for a reader
// that tests the bits.
template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }

using Who = swd_rack_who;

void trace_call(const char *cb, client_t *c) {
    Who w(c);
    vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: %s - CAPI %s, client %s (PID=%ld,hdl=%p)\n", w.loc.c_str(),
                cb, w.name.c_str(), w.pid, static_cast<void *>(c));
}

// Fills in the acknowledgement without copying the text: error_text points to the caller's buffer,
// which has to live until the reply is sent. With a null or empty text the error field stays
// unmarked. The const_cast is needed because the message field is not const.
void ack_reply(vidl_swd_req_ack &ack, int32_t rc, const char *text) {
    ack.status = rc;
    mark(ack, VIDL_SWD_REQ_ACK_STATUS_BIT);
    if (text && *text) {
        ack.error_text = const_cast<char *>(text);
        mark(ack, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
    }
}

// The disconnect needs a live handle, so the destroy comes second; the caller must not use c
// afterwards. The callers here do this for connections that got no entry in rack_clients.
void close_client(client_t *c) {
    slotwarden_rack_client_disconnect(c, nullptr);
    slotwarden_rack_client_handle_destroy(c);
}

bool is_sc_slot(uint32_t slot) { return slot >= SWD_SC_SLOT_FIRST && slot <= SWD_SC_SLOT_LAST; }

// The card a connection speaks for: the slot whose card information it synced, else the slot its
// address names.
uint32_t peer_slot(client_t *c) {
    // SWD_MAX_SLOTS means "none found", and the loop below goes on only while the value is still
    // that. This function takes the rack lock itself, so its callers call it without holding it.
    uint32_t slot = SWD_MAX_SLOTS;
    lock();
    // A null rack_db gives no iterations, which leaves the address to decide. The first slot
    // linked to this connection wins over the address.
    for (uint32_t s = 0; rack_db && s < SWD_MAX_SLOTS && slot == SWD_MAX_SLOTS; s++)
        if (rack_db->slot[s].valid == 1 && rack_db->slot[s].card && rack_db->slot[s].card->card_daemon_client == c)
            slot = s;
    unlock();
    return slot != SWD_MAX_SLOTS ? slot : swd_rack_client_slot_from_ip(c);
}

// Parked chassis-information requests get a reply: the record once the serial is known, else the
// refusal (the service is going away). Lock held.
void answer_parked_locked(bool refuse) {
    // One message serves every waiting client. It points into chassis_info, which is why the lock
    // has to stay held until the last reply is out.
    vidl_chassisinfo msg{};
    if (!refuse) swd_build_chassisinfo_msg(&msg);
    for (swd_rack_client_entry_t &e : swd_cb.rack_clients) {
        // Skips free entries and clients that have no chassis-information request waiting.
        if (!e.client_hdl || !e.chassisinfo_pending) continue;
        // A refusal carries an empty record with status -4, the same answer
        // swd_rack_get_chassisinfo_cb gives to a client without an entry.
        vidl_chassisinfo empty{};
        slotwarden_rack_chassisinfo(static_cast<client_t *>(e.client_hdl), refuse ? &empty : &msg, 1, refuse ? -4 : 0,
                                    e.chassisinfo_req_id);
        // Cleared once the reply is sent, so that a later pass, such as the one in the stop, does
        // not answer the same request twice.
        e.chassisinfo_pending = 0;
        e.chassisinfo_req_id = 0;
    }
}

// Runs on the loop because it uses client handles. If the serial is still empty it does nothing
// and the requests stay parked for the next post or for the stop.
void answer_parked_on_loop(void *) {
    lock();
    if (chassis_info.serial_num[0]) answer_parked_locked(false);
    unlock();
}

// The stop, run on the service's loop: nothing else touches the handle or a record meanwhile.
void stop_on_loop(void *) {
    vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: Stopping Slotwarden Rack Scope CAPI Server ...\n");
    // Every connection goes with the server: no waiting request keeps a handle that a later
    // connection could be given again.
    swd_rack_forget_client_requests(nullptr);
    // Taken only after the waiting requests were dropped, since that step takes card locks and
    // those must not be taken inside the rack lock.
    lock();
    vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: Cleaning up Rack Scope CAPI clients info ...\n");
    // Has to come before the table is wiped and the server destroyed: the replies need both the
    // entries and the live client handles.
    answer_parked_locked(true);
    // Drops the links from cards to connections, so that peer_slot and the check for a live
    // connection in the card sync do not compare against a handle of the old server.
    for (uint32_t s = 0; rack_db && s < SWD_MAX_SLOTS; s++) {
        swd_rack_slot_t &e = rack_db->slot[s];
        if (e.valid == 1 && e.present && e.card) e.card->card_daemon_client = nullptr;
    }
    // Wiping the table also removes OIR registrations and request ids, so the next service starts
    // with free entries; the counter is reset with it to stay in step.
    memset(swd_cb.rack_clients, 0, sizeof swd_cb.rack_clients);
    connected.store(0);
    vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: Destroying Slotwarden Rack Scope CAPI Handler ...\n");
    auto *s = static_cast<slotwarden_rack_server_handle *>(swd_cb.rack_server_hdl);
    if (s && slotwarden_rack_server_handle_destroy(s) == -1)
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: Unable to destroy connection handler to Slotwarden Rack Scope service (error = "
                    "0x%lx)\n",
                    0xFFFFFFFFul);
    // Tells the service thread that the handle is gone: its own destroy after levm_block runs only
    // when this is still set.
    swd_cb.rack_server_hdl = nullptr;
    unlock();
    vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: Exiting Slotwarden Rack Scope LEVM ...\n");
    // Makes levm_block return in the service thread. The loop pointer is still set at this point,
    // because the thread withdraws it only after that return.
    levm_exit_from_block(service_loop.load(), 0);
}

// The previous service thread, once told to stop, is waited for so that it cannot clear the state
// of the next one.
void join_previous() {
    // Returns at once if no service thread is running, as on the very first start. The condition
    // is tested under ended_mu, the lock the thread holds while clearing the flag, so the signal
    // cannot slip in between test and wait.
    std::unique_lock<std::mutex> lk(ended_mu);
    ended.wait(lk, [] { return !thread_running.load(); });
}

using pwm_fn = int (*)(uint32_t, uint32_t, uint32_t, uint8_t);
using post_fsm_fn = int (*)(swd_card_info_t *, uint32_t, char *, uint32_t);

} // namespace

extern "C" {

// Gives a bare pointer without holding post_mu. To queue work use swd_rack_service_post, which
// keeps the loop from being withdrawn during the enqueue.
levm_t *swd_rack_service_loop(void) { return service_loop.load(); }
int swd_rack_connected_clients(void) { return connected.load(); }
// Returns -1 for a null ep or while no loop is published; listening is filled before that
// publication, so a 0 comes with a complete endpoint.
int swd_rack_service_endpoint(vidl_vipc_endpoint *ep) {
    if (!service_loop.load() || !ep) return -1;
    *ep = listening;
    return 0;
}
// Still reports 1 during start-up and while a stop is under way; it turns 0 only at the very end
// of the service thread.
int swd_rack_service_is_running(void) { return thread_running.load() ? 1 : 0; }

} // extern "C"

// Collects what the traces say about a peer. The name is the last part of argv0: "/usr/bin/tool"
// gives "tool", and a text without a slash is used whole. A null client stands for this process:
// name "unknown", PID 0 and the local card's slot. It asks the handle for its data, so it has to
// be built before the handle is destroyed.
swd_rack_who::swd_rack_who(client_t *c) {
    const char *argv0 = c ? slotwarden_rack_client_get_client_argv0(c) : nullptr;
    const char *slash = argv0 ? strrchr(argv0, '/') : nullptr;
    name = argv0 ? (slash ? slash + 1 : argv0) : "unknown";
    pid = c ? long(slotwarden_rack_client_get_pid(c)) : 0;
    // Taken from the address only, unlike peer_slot, which prefers the synced card. It is
    // SWD_MAX_SLOTS when the address cannot be read.
    slot = c ? swd_rack_client_slot_from_ip(c) : local_card_info.slot;
    loc = swd_get_slot_location_str(slot);
}

extern "C" {

// The slot sits in bits 10 to 15 of the address. For low bits 0x2C01 the shift by 10 gives 11, so
// the slot is 11. The result can be anything from 0 to 63 and is not checked against SWD_MAX_SLOTS
// here.
uint32_t swd_rack_slot_from_addr(uint32_t addr) { return ((addr & 0xFFFFu) >> 10) & 0x3Fu; }

// SWD_MAX_SLOTS is the answer for a null client, a connection without a transport and a failed
// endpoint query alike.
uint32_t swd_rack_client_slot_from_ip(client_t *c) {
    vidl_vipc_endpoint ep{};
    vipc_handle_t *t = c ? slotwarden_rack_client_get_transport(c) : nullptr;
    if (!t || vipc_get_remote_endpoint(t, &ep) != 0) return SWD_MAX_SLOTS;
    return swd_rack_slot_from_addr(ep.ip_addr);
}

// Returns kMax when the client has no entry. Callers hold the rack lock, and keep it for as long
// as they use the index, since entries are reused after a disconnect.
uint32_t swd_rack_find_client_index(void *client) {
    uint32_t found = kMax;
    // Needed because free entries have a null client_hdl: without this test a null client would
    // match one of them.
    if (!client) return found;
    for (uint32_t i = 0; i < kMax; i++)
        if (swd_cb.rack_clients[i].client_hdl == client) found = i;
    return found;
}

// The message borrows its texts and byte arrays from chassis_info. The rack lock has to be held
// from here until the message has been sent, or the record could change under it.
void swd_build_chassisinfo_msg(vidl_chassisinfo *msg) {
    // Clears the present bits as well, so a field that is skipped below reads as absent.
    memset(msg, 0, sizeof *msg);
    msg->pi_chassis_type = chassis_info.chassis_type;
    mark(*msg, VIDL_CHASSISINFO_PI_CHASSIS_TYPE_BIT);
    // The record's texts are stored terminated (swd_set_chassis_info): nothing is written here,
    // where the record is only read.
    msg->serial = chassis_info.serial_num;
    mark(*msg, VIDL_CHASSISINFO_SERIAL_BIT);
    msg->pd_chassis_type = chassis_info.pd_chassis_type;
    mark(*msg, VIDL_CHASSISINFO_PD_CHASSIS_TYPE_BIT);
    // The version packs the major number in the upper 16 bits and the minor in the lower:
    // 0x00020001 is sent as major 2, minor 1.
    msg->hw_ver_major = chassis_info.hw_version >> 16;
    mark(*msg, VIDL_CHASSISINFO_HW_VER_MAJOR_BIT);
    msg->hw_ver_minor = chassis_info.hw_version & 0xFFFFu;
    mark(*msg, VIDL_CHASSISINFO_HW_VER_MINOR_BIT);
    // An empty PID is sent as "UNKNOWN" and not left out, so this field is marked in either case.
    msg->pid = chassis_info.pid[0] ? chassis_info.pid : const_cast<char *>(kUnknown);
    mark(*msg, VIDL_CHASSISINFO_PID_BIT);
    // Set by the main thread once the chassis IDPROM is read (the master-role action reads it).
    if (swd_atomic_load_u8(&chassis_info.idprom_read)) {
        // The size tells how many bytes the pointer covers, while idprom_len is a field of its own
        // with its own bit; both carry SWD_IDPROM_SIZE.
        msg->idprom = chassis_info.raw_idprom;
        msg->idprom_size = SWD_IDPROM_SIZE;
        mark(*msg, VIDL_CHASSISINFO_IDPROM_BIT);
        msg->idprom_len = SWD_IDPROM_SIZE;
        mark(*msg, VIDL_CHASSISINFO_IDPROM_LEN_BIT);
    }
    // With a count of zero there is no range to report: start, end and count are left out
    // together.
    if (chassis_info.mac_count != 0) {
        msg->mac_start = chassis_info.mac_base;
        msg->mac_start_size = SWD_MAC_LEN;
        mark(*msg, VIDL_CHASSISINFO_MAC_START_BIT);
        msg->mac_end = chassis_info.mac_end;
        msg->mac_end_size = SWD_MAC_LEN;
        mark(*msg, VIDL_CHASSISINFO_MAC_END_BIT);
        msg->mac_count = chassis_info.mac_count;
        mark(*msg, VIDL_CHASSISINFO_MAC_COUNT_BIT);
    }
}

// Decides whether a freshly synced card is supported: true leads to the card-information event in
// swd_rack_sync_my_cardinfo_cb, false to the unsupported-card event. The lookup key is hardware
// type, board and PID.
bool swd_check_card_inventory(swd_card_info_t *card) {
    uint32_t board = card->board_type, hw_type;
    // The strcmp below and the inventory lookup need a terminated text, so the last byte is forced
    // to zero first.
    card->pid[SWD_PID_LEN - 1] = '\0';
    if (strcmp(card->pid, kUnknown) == 0) {
        // Without a usable PID the board type is dropped too, and the generic type of the card is
        // looked up: a line card is searched as type 4, board 0, PID "UNKNOWN". An unlisted card
        // type is searched as 0.
        board = 0;
        switch (card->card_type) {
        case SWD_CARD_TYPE_RP: hw_type = 3; break;
        case SWD_CARD_TYPE_LC: hw_type = 4; break;
        case SWD_CARD_TYPE_FC: hw_type = 6; break;
        case SWD_CARD_TYPE_SC: hw_type = 16; break;
        default: hw_type = 0; break;
        }
    } else {
        hw_type = platform_get_inv_hwtype_from_pd_hwtype(board);
    }
    if (platform_get_inv_hwinfo(hw_type, board, card->pid)) return true;
    // The PID is what the card's daemon synced.
    char pid[SWD_TRACE_TEXT_ROOM(SWD_PID_LEN)];
    vtrace_line(slotwarden_vtrace_rack_capi, TP,
                "[RACK CAPI ERROR]: Cannot find inventory HW info for card in slot %d: board_type=0x%x, PID=%s\n",
                int(card->slot), card->board_type, swd_trace_text(card->pid, sizeof card->pid, pid, sizeof pid));
    // With this debug flag an unknown card is reported as supported, after the trace above, so the
    // caller raises the ordinary synced event.
    if (swd_cb.debug_flags & DISABLE_FAILURE_POWER_OFF) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI]: %s - Skipping powering off of unsupported card as debug mode has disabled this "
                    "feature\n",
                    card->location_name);
        return true;
    }
    return false;
}

// Queues fn to run later on the service's loop. Returns 0 when queued, 1 when there is no loop and
// -1 when the enqueue fails. The call does not wait for fn, so arg has to stay valid until fn has
// run.
int swd_rack_service_post(void (*fn)(void *), void *arg) {
    std::lock_guard<std::mutex> g(post_mu);
    levm_t *loop = service_loop.load();
    if (!loop) return 1;
    return levm_delayed_ev_item_enqueue(loop, fn, arg) == 0 ? 0 : -1;
}

// The result can be ignored: if the loop does not exist yet, the service thread makes this same
// call itself as soon as it has published the loop.
void swd_rack_answer_parked_chassisinfo(void) { swd_rack_service_post(answer_parked_on_loop, nullptr); }

// ---- Connections ------------------------------------------------------------------------------

void swd_rack_connect_cb(client_t *c, slotwarden_rack_server_handle *, int32_t status) {
    // A failed connection has no entry and was not counted, so there is nothing to undo here.
    if (status != 0) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: failure in client %p connection with error %d\n",
                    static_cast<void *>(c), int(status));
        return;
    }
    Who w(c);
    // Tested before the table is searched: at kMax connections the new one is closed at once and
    // neither the count nor the table changes.
    if (connected.load() >= int(kMax)) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: %s - CAPI %s, client %s (PID=%ld,hdl=%p) connection rejected due to max "
                    "connection of %d reached\n",
                    w.loc.c_str(), "swd_rack_connect_cb", w.name.c_str(), w.pid, static_cast<void *>(c), int(kMax));
        close_client(c);
        return;
    }
    lock();
    // A null client_hdl marks an entry as free; the first such entry is taken.
    swd_rack_client_entry_t *free_entry = nullptr;
    for (swd_rack_client_entry_t &e : swd_cb.rack_clients)
        if (!e.client_hdl) {
            free_entry = &e;
            break;
        }
    if (!free_entry) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: %s - No free rack client entry left: client %s (PID=%ld,hdl=%p) connection "
                    "rejected\n",
                    w.loc.c_str(), w.name.c_str(), w.pid, static_cast<void *>(c));
        close_client(c);
        unlock();
        return;
    }
    // A new connection must not inherit a parked request or an OIR registration from the entry's
    // last user.
    memset(free_entry, 0, sizeof *free_entry);
    free_entry->client_hdl = c;
    free_entry->client_slot = w.slot;
    // fetch_add returns the count before the addition, hence the + 1. The total is kept in n while
    // the lock is held, so the trace below shows the number that belongs to this connection.
    const int n = connected.fetch_add(1) + 1;
    unlock();
    vtrace_line(slotwarden_vtrace_rack_capi, TP,
                "[RACK CAPI]: %s - CAPI %s, client %s (PID=%ld,hdl=%p) connection accepted (total clients connected = "
                "%d)\n",
                w.loc.c_str(), "swd_rack_connect_cb", w.name.c_str(), w.pid, static_cast<void *>(c), n);
}

// Removes every trace of the connection before its handle goes: waiting requests first, then the
// card links, then the table entry, and the handle last. The peer's name and PID are read at the
// start, while the handle can still be asked.
void swd_rack_disconnect_cb(client_t *c, int32_t) {
    Who w(c);
    vtrace_line(slotwarden_vtrace_rack_capi, TP,
                "[RACK CAPI]: CAPI %s, client %s (PID=%ld,hdl=%p) disconnected from rack CAPI service\n",
                "swd_rack_disconnect_cb", w.name.c_str(), w.pid, static_cast<void *>(c));
    // Card locks first, never inside the rack lock.
    swd_rack_forget_client_requests(c);
    lock();
    // Does not stop at the first match, since one connection may have synced more than one slot.
    for (uint32_t s = 0; rack_db && s < SWD_MAX_SLOTS; s++) {
        swd_rack_slot_t &e = rack_db->slot[s];
        // A link held by another connection is left alone, so this disconnect does not cut off a
        // card that somebody else speaks for.
        if (e.valid != 1 || !e.present || !e.card || e.card->card_daemon_client != c) continue;
        e.card->card_daemon_client = nullptr;
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI]: %s - client %s (PID=%ld,hdl=%p) card info connection info removed\n",
                    e.card->location_name, w.name.c_str(), w.pid, static_cast<void *>(c));
    }
    bool found = false;
    for (swd_rack_client_entry_t &e : swd_cb.rack_clients) {
        if (e.client_hdl != c) continue;
        found = true;
        // The count is not taken below zero, because swd_rack_connect_cb compares it with the
        // limit.
        int n = connected.load();
        if (n > 0) connected.store(--n);
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI]: %s - client %s (PID=%ld,hdl=%p) rack CAPI connection info removed (total clients "
                    "remained = %d)\n",
                    w.loc.c_str(), w.name.c_str(), w.pid, static_cast<void *>(c), n);
        // Frees the entry for the next connection and ends its OIR registration and any parked
        // request.
        memset(&e, 0, sizeof e);
    }
    if (!found)
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: Could not find client %s (PID=%ld,hdl=%p) rack CAPI connection info\n",
                    w.name.c_str(), w.pid, static_cast<void *>(c));
    // Comes after the links and the entry are cleared and still under the lock, so whoever takes
    // the lock next finds no reference to the destroyed handle.
    slotwarden_rack_client_handle_destroy(c);
    unlock();
}

// Only records the error. The entry and the count stay as they are; swd_rack_disconnect_cb is
// where they are removed.
void swd_rack_error_cb(client_t *c, slotwarden_rack_server_handle *, int32_t code) {
    Who w(c);
    vtrace_line(slotwarden_vtrace_rack_capi, TP,
                "[RACK CAPI ERROR]: %s - CAPI %s, client %s (PID=%ld,hdl=%p) connection received error code 0x%x\n",
                w.loc.c_str(), "swd_rack_error_cb", w.name.c_str(), w.pid, static_cast<void *>(c), unsigned(code));
}

// ---- Information requests ---------------------------------------------------------------------

void swd_rack_get_rp_cardinfo_cb(client_t *c, vidl_get_cardinfo_msg *, uint32_t xid) {
    // The reply describes this daemon's own card, whichever slot the client sits in.
    trace_call("swd_rack_get_rp_cardinfo_cb", c);
    vidl_cardinfo msg{};
    // Room for the builder's IOFPGA entries, kept beside msg so that both are alive when the reply
    // is sent.
    vidl_iofpga_info iofpga[SWD_IOFPGA_INST_MAX] = {};
    swd_build_cardinfo_msg(&local_card_info, &msg, iofpga);
    slotwarden_rack_cardinfo(c, &msg, 1, 0, xid);
}

// Answers at once when the chassis serial is known, otherwise parks the request in the client's
// entry. answer_parked_locked sends the reply later, either from a post after the serial was read
// or as a refusal when the service stops.
void swd_rack_get_chassisinfo_cb(client_t *c, vidl_get_chassisinfo_msg *, uint32_t xid) {
    trace_call("swd_rack_get_chassisinfo_cb", c);
    lock();
    if (chassis_info.serial_num[0]) {
        // Sent under the lock: the message points into the record, which the main thread may replace.
        vidl_chassisinfo msg{};
        swd_build_chassisinfo_msg(&msg);
        slotwarden_rack_chassisinfo(c, &msg, 1, 0, xid);
        unlock();
        return;
    }
    vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: %s - Caching client %p as SN is not available yet\n",
                "swd_rack_get_chassisinfo_cb", static_cast<void *>(c));
    const uint32_t i = swd_rack_find_client_index(c);
    // Without an entry there is nowhere to park the request, so it is refused now and the client
    // is not left waiting.
    if (i == kMax) {
        Who w(c);
        vidl_chassisinfo empty{};
        slotwarden_rack_chassisinfo(c, &empty, 1, -4, xid);
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: %s - CAPI client info not found: client %s (PID=%ld,hdl=%p) registration "
                    "rejected\n",
                    w.loc.c_str(), w.name.c_str(), w.pid, static_cast<void *>(c));
    } else {
        // The posted answer runs on this same loop, so it cannot fall between the serial check
        // above and this store: it comes later and finds the request. The id is what ties that
        // late reply to the client's call.
        swd_cb.rack_clients[i].chassisinfo_pending = 1;
        swd_cb.rack_clients[i].chassisinfo_req_id = xid;
    }
    unlock();
}

void swd_rack_reg_oir_info_cb(client_t *c, vidl_register_oir_info_msg *m, uint32_t xid) {
    Who w(c);
    lock();
    const uint32_t i = swd_rack_find_client_index(c);
    if (i == kMax) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: %s - CAPI client info not found: client %s (PID=%ld,hdl=%p) registration "
                    "rejected\n",
                    w.loc.c_str(), w.name.c_str(), w.pid, static_cast<void *>(c));
        vidl_oir_info empty{};
        slotwarden_rack_oir_info(c, &empty, 1, -4, xid);
        unlock();
        return;
    }
    swd_rack_client_entry_t &e = swd_cb.rack_clients[i];
    // The registration is stored before it is decided whether to send now, because the delayed
    // send for the first presence map picks its receivers by this flag and replies with this
    // request id.
    e.oir_registered = 1;
    e.oir_req_id = xid;
    // A client that names no mask, or sends no message, gets 3, that is the two lowest event bits.
    e.oir_event_mask = m && has(m->rec, VIDL_REGISTER_OIR_INFO_EVENT_MASK_BIT) ? m->rec.event_mask : 3u;
    trace_call("swd_rack_reg_oir_info_cb", c);
    // After a restart or a change to master, a map of 0 means that the cards are not known yet,
    // and initial information built now would rest on no map. The first map that
    // swd_rack_notify_card_presence_change_cb accepts sends it instead. In any other state the
    // information goes out right away.
    if ((swd_atomic_load_u8(&swd_cb.respawned) || swd_atomic_load_u8(&swd_cb.became_master)) &&
        swd_atomic_load_u32(&swd_cb.card_presence_map) == 0) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI]: %s - slotwarden was restarted and haven't got card presence map from SC, delay "
                    "sending of OIR info to client %s (PID=%ld,hdl=%p)\n",
                    w.loc.c_str(), w.name.c_str(), w.pid, static_cast<void *>(c));
    } else {
        // Static buffers shared by all registrations; the rack lock, held from the build to the
        // send, keeps them to one user at a time.
        static vidl_oir_info info;
        static vidl_oir_info_entry entries[SWD_MAX_SLOTS];
        static vidl_iofpga_info iofpga[SWD_MAX_SLOTS][SWD_IOFPGA_INST_MAX];
        swd_send_initial_oir_info(&info, entries, iofpga);
        slotwarden_rack_oir_info(c, &info, 0, 0, xid);
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: %s - Initial OIR info sent to client %s (PID=%ld,hdl=%p)\n",
                    w.loc.c_str(), w.name.c_str(), w.pid, static_cast<void *>(c));
    }
    unlock();
}

void swd_rack_unreg_oir_info_cb(client_t *c, vidl_unregister_oir_info_msg *, uint32_t xid) {
    trace_call("swd_rack_unreg_oir_info_cb", c);
    Who w(c);
    lock();
    // A client that never registered passes through without a change and still gets the successful
    // acknowledgement below.
    for (swd_rack_client_entry_t &e : swd_cb.rack_clients) {
        if (e.client_hdl != c) continue;
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI]: %s - Unregistered client %s (PID=%ld,hdl=%p) from OIR notifications\n", w.loc.c_str(),
                    w.name.c_str(), w.pid, static_cast<void *>(c));
        e.oir_registered = 0;
        e.oir_req_id = 0;
        e.oir_event_mask = 0;
        break;
    }
    unlock();
    vidl_swd_req_ack ack{};
    ack_reply(ack, 0, nullptr);
    slotwarden_rack_unregistered_oir_info(c, &ack, 1, 0, xid);
}

// Takes over a peer's description of its card. The checks come first and change nothing; the first
// one that fails sets refused, which is sent back with status 3. After that the record is parsed,
// the connection becomes the card's link, the state machine gets its event and the peer its
// acknowledgement.
void swd_rack_sync_my_cardinfo_cb(client_t *c, vidl_cardinfo_msg *m, uint32_t xid) {
    vidl_swd_req_ack ack{};
    const vidl_cardinfo &rec = m->rec;
    const char *refused = nullptr;
    // The order of the tests matters: the slot is read only if present, and it is known to be at
    // most 31 before it indexes rack_db and, further down, shifts 1u.
    if (!has(rec, VIDL_CARDINFO_SLOT_BIT))
        refused = "Missing slot value";
    else if (rec.slot > 31)
        refused = "Provided slot number is greater than maximum supported slots";
    // The master's own record is its own: a peer never overwrites it.
    else if (!rack_db || rack_db->slot[rec.slot].valid != 1 || !rack_db->slot[rec.slot].card ||
             rec.slot == local_card_info.slot)
        refused = "Provided slot number not valid";
    // A peer speaks only for a card that is there, and never in place of the connection that card's
    // own daemon holds: no phantom cards, no relay taken over. (Who the peer is stays unproven.)
    char busy[kTextLen];
    // The map is used only once it came from a presence source and is not 0. With map 0x5 slot 2
    // passes, as bit 2 is set, while slot 1 is refused.
    if (!refused && presence_reported.load()) {
        const uint32_t map = swd_atomic_load_u32(&swd_cb.card_presence_map);
        if (map != 0 && !(map & (1u << rec.slot))) refused = "Provided slot number has no card present";
    }
    // A card without a link may be claimed, and the connection that already holds it may sync
    // again; only a different live connection is turned away.
    if (!refused) {
        lock();
        if (const void *held = rack_db->slot[rec.slot].card->card_daemon_client; held && held != c) {
            snprintf(busy, sizeof busy, "Card information of %s is synced by another live connection",
                     rack_db->slot[rec.slot].card->location_name);
            // busy is declared outside this block because refused points into it until the
            // acknowledgement has been sent.
            refused = busy;
        }
        // The lock may be released here: syncs and disconnects run on the same loop, so no other
        // one can change the link before it is set below.
        unlock();
    }
    if (refused) {
        Who w(c);
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: %s - CAPI %s, client %s (PID=%ld,hdl=%p) refused for slot %d: %s\n", w.loc.c_str(),
                    "swd_rack_sync_my_cardinfo_cb", w.name.c_str(), w.pid, static_cast<void *>(c),
                    has(rec, VIDL_CARDINFO_SLOT_BIT) ? int(rec.slot) : -1, refused);
        ack_reply(ack, 3, refused);
        slotwarden_rack_sync_my_cardinfo_done(c, &ack, 1, 0, xid);
        return;
    }
    swd_card_info_t *card = rack_db->slot[rec.slot].card;
    {
        Who w(c);
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: %s - CAPI %s, client %s (PID=%ld,hdl=%p)\n",
                    card->location_name, "swd_rack_sync_my_cardinfo_cb", w.name.c_str(), w.pid, static_cast<void *>(c));
    }
    // Readers of the record (OIR information built for clients) hold the same lock.
    lock();
    swd_parse_cardinfo_msg(card, &rec);
    // From here on peer_slot finds this card by its connection, and swd_rack_disconnect_cb knows
    // which link to clear.
    card->card_daemon_client = c;
    unlock();
    // A card without a state machine keeps its new record but gets no event. The event is
    // scheduled after the lock is released.
    slotwarden_fsm *sm = card->sm_data.machine;
    if (sm) {
        int rc = swd_check_card_inventory(card) ? slotwarden_fsm_schedule_on_ev_card_info_synced(sm)
                                                : slotwarden_fsm_schedule_on_ev_unsupported_card(sm);
        if (rc < 0)
            vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to run the card information event\n",
                        card->location_name);
    }
    // The hook is optional. It is kept under a different function type, so pwm_fn has to match the
    // real signature of the function behind it.
    if (swd_hal && swd_hal->hal_set_flash_clock_pwm) {
        int rc = reinterpret_cast<pwm_fn>(swd_hal->hal_set_flash_clock_pwm)(local_card_info.board_type, card->board_type,
                                                                            rec.slot, 1);
        vtrace_line(slotwarden_vtrace_node_capi, TP,
                    rc ? "[NODE CAPI]: Set LC %d PWM failed rc = %d.\n" : "[NODE CAPI]: Set LC %d PWM OK rc = %d.\n",
                    int(rec.slot), rc);
    }
    // The sync counts as done once the record is stored: a failed event or PWM call above is
    // traced but does not change this status.
    ack_reply(ack, 0, nullptr);
    slotwarden_rack_sync_my_cardinfo_done(c, &ack, 1, 0, xid);
}

// ---- Presence maps and POST codes from the system controller ----------------------------------

// Weak: the poll thread's tests put a recorder in its place.
__attribute__((weak)) void swd_rack_notify_card_presence_change_cb(client_t *c, vidl_card_presence_map_msg *m) {
    // A missing message is treated as map 0 and so ends at the check for 0 below.
    const uint32_t map = m ? m->rec.presence_map : 0;
    const char *me = local_card_info.location_name;
    // A null client means a call from inside this daemon, such as the master's own poll; there is
    // no sender to check then.
    if (c) {
        trace_call("swd_rack_notify_card_presence_change_cb", c);
        // Only a system controller sees the chassis's presence lines: nobody else may fabricate
        // insertions and removals.
        const uint32_t from = peer_slot(c);
        if (!is_sc_slot(from)) {
            vtrace_line(slotwarden_vtrace_rack_capi, TP,
                        "[RACK CAPI ERROR]: %s - Card presence map from %s refused: not a system controller\n", me,
                        swd_get_slot_location_str(from));
            return;
        }
    }
    // 0 is kept for "no map received yet". Were it stored, the next map would be taken for the
    // initial one and the present events posted again.
    if (map == 0) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s - Unexpected 0 value received for card presence map\n",
                    me);
        return;
    }
    const uint32_t old = swd_atomic_load_u32(&swd_cb.card_presence_map);
    // Set only for a map that passed the checks; from now on the card sync compares slots with the
    // map.
    presence_reported.store(true);
    // The map is stored before the events are posted, so that whoever handles them already reads
    // the new value.
    if (old == 0) {
        swd_atomic_store_u32(&swd_cb.card_presence_map, map);
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: %s - Received initial IOFPGA card presence map of 0x%x\n",
                    me, map);
        swd_post_present_events(map);
        // Without a restart or change of master, registered clients got their initial information
        // at registration, so nothing was held back for them.
        if (!swd_atomic_load_u8(&swd_cb.respawned) && !swd_atomic_load_u8(&swd_cb.became_master)) return;
        static vidl_oir_info info;
        static vidl_oir_info_entry entries[SWD_MAX_SLOTS];
        static vidl_iofpga_info iofpga[SWD_MAX_SLOTS][SWD_IOFPGA_INST_MAX];
        swd_notif_client_t notified[SWD_RACK_CLIENTS_MAX] = {};
        uint32_t n = 0;
        // Held from the build to the last send: it covers the client table, the static buffers and
        // the card records behind them.
        lock();
        bool built = false;
        for (swd_rack_client_entry_t &e : swd_cb.rack_clients) {
            if (!e.client_hdl || !e.oir_registered) continue;
            // Built at most once and only if a client is registered; every receiver gets the same
            // content, sent with its own request id.
            if (!built) {
                swd_send_initial_oir_info(&info, entries, iofpga);
                built = true;
            }
            auto *cl = static_cast<client_t *>(e.client_hdl);
            Who w(cl);
            slotwarden_rack_oir_info(cl, &info, 0, 0, e.oir_req_id);
            // The name is copied because the list is used after the lock is released and w ends
            // with this pass of the loop.
            snprintf(notified[n].name, sizeof notified[n].name, "%s (PID=%ld)", w.name.c_str(), w.pid);
            notified[n].client_hdl = cl;
            notified[n].client_slot = e.client_slot;
            n++;
            vtrace_line(slotwarden_vtrace_rack_capi, TP,
                        "[RACK CAPI]: %s - Delayed initial OIR info sent to client %s (PID=%ld,hdl=%p)\n", w.loc.c_str(),
                        w.name.c_str(), w.pid, static_cast<void *>(cl));
        }
        unlock();
        // Called without the lock, and also with n of 0 when no client was registered.
        swd_record_presence_change(notified, n);
    } else if (map != old) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI]: %s - Received updated IOFPGA card presence map of 0x%x (old value = 0x%x)\n", me, map,
                    old);
        // Going from 0x3 to 0x6, for example, bit 0 went away and bit 2 is new. This branch does
        // not store the map; it hands it on.
        swd_apply_presence_diff(map);
    } else {
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s - Received same card presence map value\n", me);
    }
}

// Accepts a POST code for a card, stores it and passes it to the state machine through the
// platform hook. The checks run from the value to the card to the sender, and a refused message
// leaves the card's stored code as it was.
void swd_rack_notify_card_post_code_change_cb(client_t *c, vidl_card_post_code_msg *m) {
    const vidl_card_post_code &rec = m->rec;
    Who w(c);
    vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: %s - CAPI %s, client %s (PID=%ld,hdl=%p,slot=%d)\n",
                w.loc.c_str(), "swd_rack_notify_card_post_code_change_cb", w.name.c_str(), w.pid,
                static_cast<void *>(c), int(rec.sender_slot));
    // 0 stands for "no code seen yet" in the card record, which is how the trace below tells an
    // initial code from an updated one.
    if (rec.post_code == 0) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s - Unexpected 0 value received for card post_code\n",
                    w.loc.c_str());
        return;
    }
    // A missing slot field and a slot without a record both end in the null case.
    swd_card_info_t *card = has(rec, VIDL_CARD_POST_CODE_SLOT_BIT) ? swd_get_card_info(rec.slot) : nullptr;
    if (!card) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s - POST code for slot %d without a card record ignored\n",
                    w.loc.c_str(), int(rec.slot));
        return;
    }
    // A card's POST code comes from that card itself or from a system controller that reads it.
    const uint32_t from = c ? peer_slot(c) : local_card_info.slot;
    // The decision rests on the slot of the connection; the sender_slot in the message is only
    // traced. A call without a client is this daemon's own and passes.
    if (c && from != rec.slot && !is_sc_slot(from)) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: %s - POST code for %s from %s refused: neither that card nor a system "
                    "controller\n",
                    w.loc.c_str(), card->location_name, swd_get_slot_location_str(from));
        return;
    }
    const uint32_t old = swd_atomic_load_u32(&card->post_code);
    if (old == 0)
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: %s - Received initial card POST code of 0x%x\n",
                    card->location_name, rec.post_code);
    else if (old != rec.post_code)
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI]: %s - Received updated card POST code of 0x%x (old value = 0x%x)\n", card->location_name,
                    rec.post_code, old);
    else
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s - Received same card POST code of 0x%x\n",
                    card->location_name, rec.post_code);
    // A repeated code is also stored and passed on: the branches above differ only in what they
    // trace.
    swd_atomic_store_u32(&card->post_code, rec.post_code);
    if (swd_hal && swd_hal->hal_send_post_code_to_fsm) {
        // Starts empty so that the trace below has a valid text even if the hook writes no reason.
        char text[kTextLen] = "";
        if (reinterpret_cast<post_fsm_fn>(swd_hal->hal_send_post_code_to_fsm)(card, rec.post_code, text, kTextLen) != 0)
            vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s - Failed to send POST code 0x%x to FSM: %s\n",
                        card->location_name, rec.post_code, text);
    }
}

// Sends one reply in every case. A bad slot or one without a range is reported through the
// acknowledgement inside the message, with status 1 and a text, while the MAC fields stay
// unmarked.
void swd_rack_get_chassis_assigned_mac_cb(client_t *c, vidl_get_chassis_assigned_mac_msg *m, uint32_t xid) {
    trace_call("swd_rack_get_chassis_assigned_mac_cb", c);
    const uint32_t slot = m->rec.slot;
    char text[kTextLen] = "";
    vidl_chassis_assigned_mac msg{};
    msg.slot = slot;
    mark(msg, VIDL_CHASSIS_ASSIGNED_MAC_SLOT_BIT);
    int rc = 0;
    // A copy of the slot's range: the main thread may replace the chassis record meanwhile.
    swd_slot_mac_range_t r{};
    // The range check guards the array index. The same condition is tested again below to choose
    // the error text.
    if (slot < SWD_MAX_SLOTS) {
        lock();
        r = chassis_info.slot_mac[slot];
        unlock();
    }
    if (slot >= SWD_MAX_SLOTS) {
        rc = 1;
        snprintf(text, sizeof text, "invalid slot number of %d", int(slot));
    } else if (r.valid != 1) {
        rc = 1;
        snprintf(text, sizeof text, "%s does not support chassis assigned MAC addresses", swd_get_slot_location_str(slot));
    } else {
        // The pointers lead into the local copy r, which lives until the send at the end, so the
        // lock is not needed any more.
        msg.mac_start = r.first;
        msg.mac_start_size = SWD_MAC_LEN;
        mark(msg, VIDL_CHASSIS_ASSIGNED_MAC_MAC_START_BIT);
        msg.mac_end = r.last;
        msg.mac_end_size = SWD_MAC_LEN;
        mark(msg, VIDL_CHASSIS_ASSIGNED_MAC_MAC_END_BIT);
        msg.mac_count = r.count;
        mark(msg, VIDL_CHASSIS_ASSIGNED_MAC_MAC_COUNT_BIT);
    }
    ack_reply(msg.ack, rc, rc ? text : nullptr);
    mark(msg, VIDL_CHASSIS_ASSIGNED_MAC_ACK_BIT);
    slotwarden_rack_chassis_assigned_mac(c, &msg, 1, 0, xid);
}

// ---- Thread, start and stop -------------------------------------------------------------------

int swd_rack_server_activate(void) {
    // The handle comes from swd_cb, so the service thread has to store it there before it calls
    // this. Returns 0, or 22 if there is no handle or the activation fails.
    auto *s = static_cast<slotwarden_rack_server_handle *>(swd_cb.rack_server_hdl);
    if (!s) return 22;
    // Ties the server to the node address of this moment; a later change of node_ip_addr takes a
    // restart of the service.
    SwdActivation a(VIPC_SCOPE_RACK, true, swd_cb.node_ip_addr);
    if (slotwarden_rack_server_activate(s, &a.act) != 0) return 22;
    vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: Slotwarden Rack Scope CAPI Server Activated\n");
    return 0;
}

// Runs one life of the service: create loop and handle, set the callbacks, activate, publish the
// loop, then block until stop_on_loop ends it. Afterwards the loop is withdrawn before it is
// destroyed, and the end is signalled last. A failure to create or activate aborts the daemon.
void *slotwarden_rack_capi_server_thread(void *) {
    swd_set_thread_name("Rack CAPI");
    levm_t *loop = levm_create("slotwarden_rack_capi", 0);
    if (!loop) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: Unable to instantiate rack server levm. Exiting ...\n");
        swd_dump_and_abort();
    }
    slotwarden_rack_server_handle *s = nullptr;
    if (int32_t rc = slotwarden_rack_server_handle_create(&s, loop, nullptr)) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: Unable to instantiate rack slotwarden server.exited handle (err=0x%x). Exiting "
                    "...\n",
                    unsigned(rc));
        swd_dump_and_abort();
    }
    vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: Starting Slotwarden Rack Scope CAPI Server\n");
    // The callbacks are set before the activation, so the first client to connect finds its
    // handlers in place.
    slotwarden_rack_server_set_connect_callback(s, swd_rack_connect_cb);
    slotwarden_rack_server_set_disconnect_callback(s, swd_rack_disconnect_cb);
    slotwarden_rack_server_set_error_callback(s, swd_rack_error_cb);
    slotwarden_rack_server_set_get_chassisinfo_callback(s, swd_rack_get_chassisinfo_cb);
    slotwarden_rack_server_set_get_cardinfo_callback(s, swd_rack_get_rp_cardinfo_cb);
    slotwarden_rack_server_set_register_oir_info_callback(s, swd_rack_reg_oir_info_cb);
    slotwarden_rack_server_set_unregister_oir_info_callback(s, swd_rack_unreg_oir_info_cb);
    slotwarden_rack_server_set_card_reset_callback(s, swd_rack_card_reset_cb);
    slotwarden_rack_server_set_sync_my_cardinfo_callback(s, swd_rack_sync_my_cardinfo_cb);
    slotwarden_rack_server_set_notify_card_presence_change_callback(s, swd_rack_notify_card_presence_change_cb);
    slotwarden_rack_server_set_notify_card_post_code_change_callback(s, swd_rack_notify_card_post_code_change_cb);
    slotwarden_rack_server_set_get_chassis_assigned_mac_callback(s, swd_rack_get_chassis_assigned_mac_cb);
    slotwarden_rack_server_set_remote_dev_peek_done_callback(s, swd_rack_remote_dev_peek_done_cb);
    slotwarden_rack_server_set_remote_dev_poke_done_callback(s, swd_rack_remote_dev_poke_done_cb);
    slotwarden_rack_server_set_get_vmarg_cfg_callback(s, swd_rack_get_vmarg_cfg_cb);
    slotwarden_rack_server_set_set_vmarg_cfg_callback(s, swd_rack_set_vmarg_cfg_cb);
    // Has to be stored first, because swd_rack_server_activate reads it from here.
    swd_cb.rack_server_hdl = s;
    if (swd_rack_server_activate() != 0) {
        levm_destroy(loop);
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: Unable to activate Slotwarden Rack Scope Server. Exiting ...\n");
        swd_dump_and_abort();
    }
    // Filled before the loop is published, which is what swd_rack_service_endpoint relies on.
    vipc_get_local_endpoint(slotwarden_rack_server_get_transport(s), &listening);
    // Not fatal: without the timers the service still runs, only relayed requests get no time-out.
    if (swd_rack_relay_timers_attach(loop) != 0)
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: No time-out for relayed voltage margining requests: timers not available\n");
    {
        // From here on posts are accepted, and a stop that is waiting for the loop can go ahead.
        std::lock_guard<std::mutex> g(post_mu);
        service_loop.store(loop);
    }
    // A serial read while the thread started is not missed (the loop looks under the lock).
    swd_rack_answer_parked_chassisinfo();
    // Callbacks and posted items run inside this call; it returns after stop_on_loop has asked the
    // loop to exit.
    levm_block(loop);
    lock();
    // After a regular stop the handle is already null and this is skipped; it covers the case that
    // the loop ended in another way.
    if (swd_cb.rack_server_hdl) {
        slotwarden_rack_server_handle_destroy(static_cast<slotwarden_rack_server_handle *>(swd_cb.rack_server_hdl));
        swd_cb.rack_server_hdl = nullptr;
    }
    unlock();
    {
        // Items posted until here run in the destroy below; later posts find no loop.
        std::lock_guard<std::mutex> g(post_mu);
        service_loop.store(nullptr);
    }
    // The timers belong to this loop, so they are detached while it still exists.
    swd_rack_relay_timers_detach(loop);
    levm_destroy(loop);
    vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: Exiting Slotwarden Rack Scope Server thread\n");
    {
        std::lock_guard<std::mutex> g(ended_mu);
        // Changed under the lock so that join_previous cannot test the flag, miss this change and
        // then sleep through the signal.
        thread_running.store(false);
    }
    ended.notify_all();
    return nullptr;
}

// Starts the service, or restarts it if it runs. If a stop is already under way it only waits for
// that one to finish. Must not be called on the service's own loop: join_previous would wait for
// the very thread it runs on.
void slotwarden_rack_service_start(void) {
    // A running service listens on the old node address: it makes way for one on the new address.
    if (thread_running.load() && !stopping.load()) slotwarden_rack_service_stop();
    join_previous();
    // Cleared only after the old thread has ended; otherwise another stop could be posted to a
    // loop that is already going away.
    stopping.store(false);
    // Set before the thread exists. Set afterwards, it could overwrite the false of a thread that
    // had already ended, and the next join_previous would wait for good.
    thread_running.store(true);
    pthread_t t;
    if (pthread_create(&t, nullptr, slotwarden_rack_capi_server_thread, nullptr) != 0) {
        thread_running.store(false);
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: Failed to created Slotwarden Rack Scope CAPI server thread!. Exiting ...\n");
        swd_dump_and_abort();
    }
    pthread_detach(t);
}

// Asks the service to end and returns without waiting for it; swd_rack_service_is_running turns 0
// later. The exchange lets only the first of several callers post the stop, and without a running
// service nothing happens.
void slotwarden_rack_service_stop(void) {
    if (!thread_running.load() || stopping.exchange(true)) return;
    // Until the loop runs there is nothing to post to: wait for it (start-up of the thread is short).
    while (thread_running.load() && !service_loop.load()) sched_yield();
    if (swd_rack_service_post(stop_on_loop, nullptr) != 0)
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: Unable to stop Slotwarden Rack Scope server\n");
}

} // extern "C"

// This use of __COUNTER__ comes after every TP above and so yields a higher number than they did.
// If it still fits the block, they do too; it has to stay the last use in the file.
static_assert(SWD_TP_BASE_RACK + __COUNTER__ <= SWD_TP_END_RACK, "trace-point block");
