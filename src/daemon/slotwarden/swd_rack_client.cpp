// The rack-scope client of every card but the master RP: it keeps the master's view of this card
// current after every (re)connection and carries the system controller's presence map and POST
// codes there. All of it runs on the main loop.
#include "swd_rack_client.h"

#include <cstdio>
#include <cstring>

#include "iofpga_access.h"
#include "levm.h"
#include "mgd_timer.h"
#include "slotwarden_fsm.h"
#include "swd_core.h"
#include "swd_daemon.h"
#include "swd_hal.h"
#include "swd_intr.h"
#include "swd_lifecycle.h"
#include "swd_plugin.h"
#include "swd_trace.h"
#include "swd_util.h"
#include "vtrace.h"

// Each expansion takes the next id, as the counter never repeats within a translation unit. The
// assertion at the end of the file uses the same counter to check that the ids fit their block.
#define TP (SWD_TP_BASE_RACK_CLIENT + __COUNTER__)

namespace {

using handle_t = slotwarden_rack_handle;
// Size of the error text buffers that local_access fills; a caller has to provide at least this
// much room.
constexpr uint32_t kTextLen = 128;

// Tests a field's bit in the record's presence bitmap, lowest bit first: bit 10 is found in byte 1
// under mask 0x04. A field whose bit is clear counts as not sent, whatever its value.
template <typename R> bool has(const R &r, unsigned bit) { return (r.present[bit / 8] >> (bit % 8)) & 1u; }
// Sets the bit that has() tests. Assigning a field is not enough: without its mark a receiver that
// checks the bitmap treats it as absent.
template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }

// Written here on the main loop; the poll thread reads it to decide whether a send is due.
handle_t *hdl() { return static_cast<handle_t *>(__atomic_load_n(&swd_cb.rack_client_hdl, __ATOMIC_ACQUIRE)); }

using pwm_fn = int (*)(uint32_t, uint32_t, uint32_t, uint8_t);

// Does nothing when the hardware layer has no such operation. A failure is traced and not
// returned, so the OIR handling that calls this goes on.
void set_pwm(swd_card_info_t *card, uint32_t slot, uint8_t enable) {
    if (!swd_hal || !swd_hal->hal_set_flash_clock_pwm) return;
    // The operation is cast to the pwm_fn signature before the call, so the argument list is not
    // checked against the member's declared type. pwm_fn has to match the function installed
    // there.
    int rc = reinterpret_cast<pwm_fn>(swd_hal->hal_set_flash_clock_pwm)(local_card_info.board_type, card->board_type,
                                                                        slot, enable);
    if (rc)
        vtrace_line(slotwarden_vtrace_sm_err, TP,
                    enable ? "[SM ERR]: Set LC %d PWM Enable failed rc = %d.\n" : "[SM ERR]: Set LC %d PWM Disable failed rc = %d.\n",
                    int(slot), rc);
}

// The margining relay reaches only what the local I/O FPGA window holds: the library refuses the rest.
int local_access(bool write, uint32_t offset, uint32_t *value, char *text) {
    // For a write *value is the input and stays unchanged; for a read it receives the result. The
    // library's error number is turned into text here, and the caller gets just 0 or 1.
    int rc = write ? iofpga_pci_write_memory(offset, *value) : iofpga_pci_read_memory(offset, value);
    if (rc == 0) return 0;
    snprintf(text, kTextLen, write ? "PCI memory write failed: %s" : "PCI memory read failed: %s", strerror(rc));
    return 1;
}

// Builds the answer for both peek and poke, whose records share field names and bit positions. The
// request's address is echoed, and the value is included on failure as well, so a receiver has to
// look at the status first.
template <typename Req, typename Done>
void fill_done(Done &d, const Req &req, int rc, const char *text, uint32_t value) {
    d.ack.status = rc;
    mark(d.ack, VIDL_SWD_REQ_ACK_STATUS_BIT);
    if (rc && text[0]) {
        // Only the pointer is stored, so the caller's buffer has to outlive the send. Both callers
        // keep it on their stack and send before they return.
        d.ack.error_text = const_cast<char *>(text);
        mark(d.ack, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
    }
    mark(d, 0);  // the acknowledgement
    d.slot = local_card_info.slot;
    mark(d, 2);
    d.address = req.address;
    mark(d, 3);
    d.data = value;
    mark(d, 4);
}

// A refused sync is sent again a little later. A fresh daemon syncs within milliseconds of its
// start, while the master learns that the card is there from the system controller's presence
// poll: a card whose first sync came too early would otherwise stay unknown to the master until it
// next reconnects. Bounded, since most refusals do not go away.
constexpr uint32_t kSyncRetryMs = 1000;
// With one second between attempts this gives about half a minute of retries per connection. The
// count is restored on every successful connect.
constexpr uint32_t kSyncRetries = 30;
// Either the timer is fully set up or the struct is back at its defaults; a null leaf means
// retries are off. The loop is remembered because detaching the tree needs it.
struct SyncRetry {
    levm_t *loop = nullptr;
    mgd_timer_tree_t *tree = nullptr;
    mgd_timer_leaf_t *leaf = nullptr;
    uint32_t left = 0;
} sync_retry;

// The outcome arrives in swd_rack_client_sync_my_cardinfo_done_cb, which decides about a retry.
// The message is built afresh each time, so a retry carries the card's current state.
void send_sync(handle_t *h) {
    vidl_cardinfo info{};
    vidl_iofpga_info iofpga[SWD_IOFPGA_INST_MAX] = {};
    swd_build_cardinfo_msg(&local_card_info, &info, iofpga);
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Sending sync_my_cardinfo message to master RP\n");
    slotwarden_rack_sync_my_cardinfo(h, &info, nullptr);
}

void sync_retry_expired(mgd_timer_tree_t *tree, void *) {
    while (mgd_timer_leaf_t *leaf = mgd_timer_tree_first_expired(tree)) {
        // A leaf that is not stopped remains expired, and the loop would get it again without end.
        // Stopping it also makes the timer one-shot: the next refusal starts it anew.
        mgd_timer_leaf_stop(leaf);
        handle_t *h = hdl();
        // If the connection went away in the meantime the retry is dropped, because the next
        // connect sends a sync of its own.
        if (h && swd_atomic_load_u8(&swd_cb.rack_client_connected)) send_sync(h);
    }
}

// May be called with no timer set up, as happens when attaching it failed.
void sync_retry_stop() {
    if (sync_retry.leaf) mgd_timer_leaf_stop(sync_retry.leaf);
}

// Without its timer the client only loses the retry, so a failure here is not fatal.
void sync_retry_attach(levm_t *loop) {
    if (sync_retry.tree) return;
    sync_retry.tree = mgd_timer_tree_new(0, 0);
    if (!sync_retry.tree) return;
    sync_retry.leaf = mgd_timer_leaf_new(sync_retry.tree, 0, 0, nullptr);
    // On failure the leaf is freed before the tree that holds it. Resetting the struct then turns
    // retries off and lets a later start try again.
    if (!sync_retry.leaf || levm_attach_tree_timer(loop, sync_retry.tree, sync_retry_expired, 0, 0, 0, nullptr) < 0) {
        if (sync_retry.leaf) mgd_timer_leaf_free(sync_retry.leaf);
        mgd_timer_tree_free(sync_retry.tree);
        sync_retry = SyncRetry{};
        return;
    }
    sync_retry.loop = loop;
}

void sync_retry_detach() {
    if (!sync_retry.tree) return;
    // A null handler takes the tree off the loop. This has to come before the frees, or the loop
    // could still look at a tree that is gone.
    levm_attach_tree_timer(sync_retry.loop, sync_retry.tree, nullptr, 0, 0, 0, nullptr);
    mgd_timer_leaf_stop(sync_retry.leaf);
    mgd_timer_leaf_free(sync_retry.leaf);
    mgd_timer_tree_free(sync_retry.tree);
    sync_retry = SyncRetry{};
}

} // namespace

extern "C" {

// Returns -1 without a handle, otherwise the result of the send. The connected flag is not checked
// here, so a caller has to be ready for a failed send.
int swd_rack_client_send_presence_change(uint32_t map) {
    handle_t *h = hdl();
    if (!h) return -1;
    vidl_card_presence_map msg{};
    msg.sender_slot = local_card_info.slot;
    mark(msg, VIDL_CARD_PRESENCE_MAP_SENDER_SLOT_BIT);
    msg.presence_map = map;
    mark(msg, VIDL_CARD_PRESENCE_MAP_PRESENCE_MAP_BIT);
    return slotwarden_rack_notify_card_presence_change(h, &msg);
}

// Here sender_slot is this card, while slot is the card that the code belongs to.
int swd_rack_client_send_post_code_change(uint32_t slot, uint32_t code) {
    handle_t *h = hdl();
    if (!h) return -1;
    vidl_card_post_code msg{};
    msg.sender_slot = local_card_info.slot;
    mark(msg, VIDL_CARD_POST_CODE_SENDER_SLOT_BIT);
    msg.slot = slot;
    mark(msg, VIDL_CARD_POST_CODE_SLOT_BIT);
    msg.post_code = code;
    mark(msg, VIDL_CARD_POST_CODE_POST_CODE_BIT);
    return slotwarden_rack_notify_card_post_code_change(h, &msg);
}

// Runs after every connection, the first and later ones alike, and sends everything again, since
// the master may be a different one now. A failed attempt returns early and leaves the connected
// flag and the retry budget as they were.
void swd_rack_client_connect_cb(handle_t *h, int32_t status, void *) {
    if (status != 0) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Failed to connect to slotwarden rack scope CAPI service\n");
        return;
    }
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Connected to slotwarden rack scope CAPI service\n");
    // Set before the sync goes out, because the done callback starts a retry only while this flag
    // is set.
    swd_atomic_store_u8(&swd_cb.rack_client_connected, 1);
    // A retry left over from the previous connection would send a second sync beside the one
    // below.
    sync_retry_stop();
    sync_retry.left = kSyncRetries;
    send_sync(h);
    vidl_get_chassisinfo gc{};
    if (int32_t rc = slotwarden_rack_get_chassisinfo(h, &gc, nullptr))
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: trying to get chassis info from master RP, rc = 0x%x\n",
                    unsigned(rc));
    // The reply supplies the board type that swd_rack_client_cardinfo_cb keeps for the RP.
    vidl_get_cardinfo gi{};
    slotwarden_rack_get_cardinfo(h, &gi, nullptr);
    // Registers an RP for the card events that arrive in swd_rack_client_oir_info_cb; other card
    // types do not ask for them.
    if (local_card_info.card_type == SWD_CARD_TYPE_RP) {
        vidl_register_oir_info reg{};
        reg.event_mask = 23;
        mark(reg, VIDL_REGISTER_OIR_INFO_EVENT_MASK_BIT);
        reg.slot = local_card_info.slot;
        mark(reg, VIDL_REGISTER_OIR_INFO_SLOT_BIT);
        slotwarden_rack_register_oir_info(h, &reg, nullptr);
    }
    // Two kinds of card report presence: the master system controller, and a master RP whose board
    // type finds presence out by itself.
    if (swd_is_sc_master() || (swd_is_rp_master() && local_card_info.board_type == SWD_BOARD_TYPE_SELF_PRESENCE)) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Sending notify_card_presence_change message to master RP\n");
        // Read once, so that the map sent and the slots walked below agree even if it changes
        // meanwhile.
        const uint32_t map = swd_atomic_load_u32(&swd_cb.card_presence_map);
        swd_rack_client_send_presence_change(map);
        for (uint32_t s = 0; s < SWD_MAX_SLOTS; s++) {
            // Empty slots and this card's own are passed over. With map 0x5 on the card in slot 0,
            // just slot 2 is looked at.
            if (!(map & (1u << s)) || s == local_card_info.slot) continue;
            swd_card_info_t *card = swd_get_card_info(s);
            // A card without a record counts as code 0, and 0 is not sent: the master hears only
            // of codes that were really seen.
            const uint32_t code = card ? swd_atomic_load_u32(&card->post_code) : 0;
            if (!code) continue;
            vtrace_line(slotwarden_vtrace_isr, TP,
                        "[ISR]: Sending initial POST Code message for slot %d to master RP (post code = 0x%x)\n", int(s),
                        code);
            swd_rack_client_send_post_code_change(s, code);
        }
    }
}

// The handle stays published, so a later endpoint can be connected through it. The retry budget
// needs no reset here, as the connect callback does that.
void swd_rack_client_disconnect_cb(handle_t *, int32_t, void *) {
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Disconnected from slotwarden rack scope service\n");
    swd_atomic_store_u8(&swd_cb.rack_client_connected, 0);
    sync_retry_stop();
}

void swd_rack_client_error_cb(handle_t *, int32_t code) {
    vtrace_line(slotwarden_vtrace_main, TP,
                "[MAIN ERROR]: Error callback invoked for slotwarden rack scope CAPI service with error code = %d\n",
                int(code));
}

// Receives the service's current endpoints and picks the one to use. An empty list ends the
// connection. Otherwise the first usable rack-scope entry is kept if it equals the current
// endpoint; if not, the old connection is dropped and the entries are tried in order until one is
// accepted.
void swd_rack_ds_ep_filter_cb(handle_t *h, const vidl_ds_service_entry *entries, uint32_t count) {
    vipc_handle_t *t = slotwarden_rack_get_transport(h);
    // Stays zeroed when there is no transport.
    vidl_vipc_endpoint cur{};
    if (t) vipc_get_remote_endpoint(t, &cur);
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: DS endpoint filter callback: curr_ip 0x%x, curr_port %u, info_count %d\n",
                cur.ip_addr, cur.port, int(count));
    // A connection still being set up counts as well, so that it is not left running towards a
    // service that is gone.
    const bool busy = swd_atomic_load_u8(&swd_cb.rack_client_connected) || (t && (vipc_is_connected(t) || vipc_is_connecting(t)));
    if (count == 0 || !entries) {
        if (!busy || !t) return;
        if (vipc_disconnect(t, nullptr) != 0)
            vtrace_line(slotwarden_vtrace_main, TP,
                        "[MAIN ERROR]: %s(): failed to disconnect from slotwarden rack scope service after receiving "
                        "info_count = 0 value\n",
                        "swd_rack_ds_ep_filter_cb");
        else
            vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: No info_count, disconnecting from slotwarden rack scope service\n");
        return;
    }
    bool first = true;
    for (uint32_t i = 0; i < count; i++) {
        const vidl_ds_service_entry &e = entries[i];
        vidl_vipc_endpoint ep{};
        // An entry that has no endpoint or cannot be decoded is skipped and leaves first
        // untouched, so the next good one still gets the comparison below.
        if (!e.endpoint || vidl_vipc_endpoint_decode_ext(&ep, e.endpoint, e.endpoint_size, nullptr, nullptr, 0) != 0) continue;
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: %s(): scope %d, ip 0x%x, port %u, attr_count %u, cl_name %u\n",
                    "swd_rack_ds_ep_filter_cb", int(e.scope), ep.ip_addr, ep.port, e.attributes_count,
                    e.class_names_count);
        if (e.scope != VIPC_SCOPE_RACK) continue;
        // Only the first rack-scope entry is compared. With entries A and B and a connection to B,
        // the client moves to A although B is still listed.
        if (first && vipc_endpoint_equals(&ep, &cur)) {
            vtrace_line(slotwarden_vtrace_main, TP,
                        "[MAIN]: Slotwarden rack scope service still have same endpoint, no connection change is "
                        "required\n");
            return;
        }
        // Done once, ahead of the first attempt. With entries A and B and a connection to C, C is
        // dropped, A is tried, and B follows only if A is refused.
        if (first && t && (vipc_is_connected(t) || vipc_is_connecting(t))) {
            if (vipc_disconnect(t, nullptr) == 0)
                vtrace_line(slotwarden_vtrace_main, TP,
                            "[MAIN]: Successful disconnected from old outdated slotwarden rack scope endpoint\n");
            else
                vtrace_line(slotwarden_vtrace_main, TP,
                            "[MAIN ERROR]: %s(): failed to disconnect from outdated slotwarden rack scope endpoint\n",
                            "swd_rack_ds_ep_filter_cb");
        }
        first = false;
        // Zero means that the attempt was accepted; the connected flag is set later, by the
        // connect callback. On failure the loop goes on to the next rack-scope entry.
        if (slotwarden_rack_connect_with_endpoint(h, &ep, nullptr) == 0) {
            vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Connected to slotwarden rack scope endpoint: ip 0x%x, port %u\n",
                        ep.ip_addr, ep.port);
            return;
        }
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Failed to connect to slotwarden rack scope endpoint: ip 0x%x, port %u\n",
                    ep.ip_addr, ep.port);
    }
}

// Tells two failures apart. A non-zero status or a missing message means the call itself failed
// and is not retried; a non-zero status inside the message is the master's refusal and is.
void swd_rack_client_sync_my_cardinfo_done_cb(handle_t *, vidl_swd_req_ack_msg *m, uint8_t, int32_t status, void *) {
    if (status != 0 || !m) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Failure receiving service end point\n");
        return;
    }
    if (m->rec.status == 0) return;
    // Each refusal uses up one retry, so after 30 on one connection the client gives up until it
    // reconnects. The timer is started, not the sync sent directly, to leave the master time to
    // learn of the card.
    if (sync_retry.leaf && sync_retry.left > 0 && swd_atomic_load_u8(&swd_cb.rack_client_connected)) {
        sync_retry.left--;
        mgd_timer_leaf_start(sync_retry.leaf, &kSyncRetryMs);
    }
    if (m->rec.error_text) {
        // The text comes from the peer, so it passes through swd_trace_text with a length limit
        // before it is traced; the buffer is sized for the converted form.
        char why[SWD_TRACE_TEXT_ROOM(kTextLen)];
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Failure to sync my local cardinfo (%s)\n",
                    swd_trace_text(m->rec.error_text, kTextLen, why, sizeof why));
    } else
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Failure to sync my local cardinfo (status = %d)\n",
                    int(m->rec.status));
}

void swd_rack_client_cardinfo_cb(handle_t *, vidl_cardinfo_msg *m, uint8_t, int32_t status, void *) {
    if (status != 0 || !m) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Failed to get RP card info, err: %u\n", unsigned(status));
        // Zero stands for unknown. The old value is not kept, since it may describe a previous
        // master's board.
        swd_cb.rp_board_type = 0;
        return;
    }
    if (has(m->rec, VIDL_CARDINFO_BOARD_TYPE_BIT)) {
        swd_cb.rp_board_type = m->rec.board_type;
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: RP PD board type 0x%x.\n", m->rec.board_type);
    } else {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: RP cardinfo does not have board type.\n");
        swd_cb.rp_board_type = 0;
    }
}

void swd_rack_client_chassisinfo_cb(handle_t *, vidl_chassisinfo_msg *m, uint8_t, int32_t status, void *) {
    if (status != 0 || !m) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Failed to get chassis info, err: %u\n", unsigned(status));
        return;
    }
    const vidl_chassisinfo &r = m->rec;
    // Changed aside and published whole, as every writer of the chassis record does.
    swd_chassis_info_t ch;
    // Starting from the current record keeps the chassis type and PID when the reply lacks them.
    // The hardware version is different: it is rebuilt each time.
    swd_get_chassis_info(&ch);
    if (has(r, VIDL_CHASSISINFO_PD_CHASSIS_TYPE_BIT)) ch.pd_chassis_type = r.pd_chassis_type;
    // 18 characters, as the chassis PID is everywhere else.
    if (has(r, VIDL_CHASSISINFO_PID_BIT) && r.pid) {
        // Clearing the field and copying at most size - 1 characters leaves a terminator and no
        // rest of a longer old PID.
        memset(ch.pid, 0, sizeof ch.pid);
        strncpy(ch.pid, r.pid, sizeof ch.pid - 1);
    }
    const uint32_t major = has(r, VIDL_CHASSISINFO_HW_VER_MAJOR_BIT) ? r.hw_ver_major : 0;
    const uint32_t minor = has(r, VIDL_CHASSISINFO_HW_VER_MINOR_BIT) ? r.hw_ver_minor : 0;
    // Major goes in the upper half and minor in the lower: 2 and 3 give 0x20003. A missing part
    // counts as 0, and a minor above 0xFFFF is cut so that it cannot spill into the major.
    ch.hw_version = (major << 16) | (minor & 0xFFFFu);
    swd_set_chassis_info(&ch);
    char pid[SWD_TRACE_TEXT_ROOM(sizeof ch.pid)];
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Got chassis info from master RP: pd chassis type 0x%x, pid %s, hw ver 0x%x\n",
                ch.pd_chassis_type, swd_trace_text(ch.pid, sizeof ch.pid, pid, sizeof pid), ch.hw_version);
    // Comes after the publication above, because the plugins are handed the shared record and not
    // the local copy.
    swd_plugins_update_chassisinfo(&chassis_info);
}

// Picks the register by card type, checks the mode, then writes it. No answer goes back to the
// sender: a refused mode or a failed write shows only in the trace.
void swd_rack_client_set_bios_boot_mode_cb(handle_t *, vidl_bios_boot_mode_msg *m) {
    uint32_t reg;
    if (local_card_info.card_type == SWD_CARD_TYPE_RP)
        reg = 0x50;
    else if (local_card_info.card_type == SWD_CARD_TYPE_LC || local_card_info.card_type == SWD_CARD_TYPE_FC)
        reg = 0x40;
    else {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Local card not supporting BIOS boot modesetting. Ignoring request\n");
        return;
    }
    // The all-ones value gives the trace below something to print when there is no message; it
    // also lies above the highest accepted mode.
    const uint32_t mode = m ? m->rec.boot_mode : ~0u;
    // Only a mode the card can boot in reaches the register.
    const bool ok = m && has(m->rec, VIDL_BIOS_BOOT_MODE_BOOT_MODE_BIT) && mode <= 4 &&
                    (mode != 4 || (local_card_info.flags & SWD_CARD_FLAG_USB_BOOT)) &&
                    (mode != 3 || (local_card_info.flags & SWD_CARD_FLAG_DIAG_BOOT));
    // Modes 0 to 2 need no flag, 3 needs the diagnostic boot flag, 4 the USB one, and anything
    // above is refused. Mode 4 on a card without the USB flag therefore never reaches the write.
    if (!ok) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: BIOS boot mode %u not supported by local node. Ignoring request\n",
                    mode);
        return;
    }
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Setting BIOS boot mode to %d for local node\n", int(mode));
    if (iofpga_pci_write_memory(reg, mode) != 0)
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: No access to IOFPGA for setting BIOS boot mode\n");
}

// Mirrors the master's card state on this RP. Trigger 1 is the full state after registering and 2
// a later change; any other value is dropped before something is stored. Each entry then updates
// its card's record and, for an insertion or removal, drives that card's state machine.
void swd_rack_client_oir_info_cb(handle_t *, vidl_oir_info_msg *m, uint8_t, int32_t status, void *) {
    if (status != 0 || !m) return;
    const vidl_oir_info &r = m->rec;
    if (r.trigger == 1)
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Received inital OIR info sync from Master RP\n");
    else if (r.trigger == 2)
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Received new OIR info sync from Master RP\n");
    else {
        vtrace_line(slotwarden_vtrace_main, TP,
                    "[MAIN ERROR]: Invalid trigger type of %d received in OIR info message. Ignoring the message\n",
                    int(r.trigger));
        return;
    }
    // Replaces the map as a whole, so the master's view wins over what was there, for later
    // changes too.
    swd_atomic_store_u32(&swd_cb.card_presence_map, r.presence_map);
    // Only the initial sync posts these events; later changes reach the state machines through the
    // entries below.
    if (r.trigger == 1) swd_post_present_events(r.presence_map);
    for (uint32_t i = 0; r.entries && i < r.entries_count; i++) {
        const vidl_oir_info_entry &e = r.entries[i];
        const uint32_t slot = e.cardinfo.slot;
        if (slot >= SWD_MAX_SLOTS) {
            vtrace_line(slotwarden_vtrace_main, TP,
                        "[MAIN ERROR]: Invalid slot of %d received in OIR info message. Ignoring the message\n", int(slot));
            // Skips just this entry; those after it are still handled.
            continue;
        }
        // This card's own record is left alone: the master's copy of it is no newer than what is
        // held here.
        swd_card_info_t *card = slot == local_card_info.slot ? nullptr : swd_get_card_info(slot);
        if (!card) continue;
        swd_card_event_t &ev = card->last_card_event;
        // Fields missing from the message become 0, so nothing from the slot's previous event
        // mixes with the new one.
        ev.event = has(e, VIDL_OIR_INFO_ENTRY_CARD_EVENT_BIT) ? e.card_event : 0;
        ev.reason = has(e, VIDL_OIR_INFO_ENTRY_REASON_BIT) ? e.reason : 0;
        // Kept written out: this card traces the text and hands it on once it is master.
        memset(ev.text, 0, sizeof ev.text);
        if (has(e, VIDL_OIR_INFO_ENTRY_TEXT_BIT) && e.text) swd_trace_text(e.text, sizeof ev.text, ev.text, sizeof ev.text);
        ev.time = has(e, VIDL_OIR_INFO_ENTRY_TIME_BIT) ? e.time : 0;
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: %s - OIR event %s synced to slave RP: event %s\n",
                    card->location_name, swd_get_event_name_str(e.event), swd_get_card_event_str(ev.event));
        // Has to precede the scheduling below: the state machine handles its event later and
        // should then find the new card data in the record.
        swd_parse_cardinfo_msg(card, &e.cardinfo);
        slotwarden_fsm *sm = card->sm_data.machine;
        if (e.event == EV_INSERTED) {
            // A missing machine and a failed scheduling are traced alike. The flash clock is
            // switched on regardless, as it does not depend on the state machine.
            if (!sm || slotwarden_fsm_asynchronous_schedule_on_ev_cardinfo_from_master(sm, 0, sm->id) < 0)
                vtrace_line(slotwarden_vtrace_sm_err, TP,
                            "[SM ERR]: %s - Failed to schedule async ev_cardinfo_from_master event\n", card->location_name);
            // Events other than insertion and removal stop at the updated record, with no state
            // machine event and no clock change.
            set_pwm(card, slot, 1);
        } else if (e.event == EV_REMOVED) {
            if (!sm || slotwarden_fsm_asynchronous_schedule_on_ev_removed(sm, 0, sm->id) < 0)
                vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to schedule async ev_removed event\n",
                            card->location_name);
            set_pwm(card, slot, 0);
        }
    }
}

// Relays a register read asked for by the master and answers in every case, with an error text
// when it failed, so the caller is not left waiting. The xid pairs the answer with the request.
void swd_rack_client_remote_dev_peek_cb(handle_t *h, vidl_dev_peek_msg *m, uint32_t xid) {
    const vidl_dev_peek &req = m->rec;
    char text[kTextLen] = "";
    uint32_t value = 0;
    int rc = 0;
    // An absent device field means device 0, the local I/O FPGA. Any other device is refused
    // without touching the hardware.
    if (has(req, VIDL_DEV_PEEK_DEVICE_BIT) && req.device != 0) {
        snprintf(text, sizeof text, "Device %d is not supported", int(req.device));
        rc = 1;
    } else {
        rc = local_access(false, req.address, &value, text);
    }
    vidl_dev_peek_done done{};
    fill_done(done, req, rc, text, value);
    slotwarden_rack_remote_dev_peek_done(h, &done, 1, 0, xid);
}

// The write counterpart of the peek handler, with the same device rule and the same kind of
// answer.
void swd_rack_client_remote_dev_poke_cb(handle_t *h, vidl_dev_poke_msg *m, uint32_t xid) {
    const vidl_dev_poke &req = m->rec;
    char text[kTextLen] = "";
    // The answer echoes the data that was to be written; it is not read back from the register.
    uint32_t value = req.data;
    int rc = 0;
    if (has(req, VIDL_DEV_POKE_DEVICE_BIT) && req.device != 0) {
        snprintf(text, sizeof text, "Device %d is not supported", int(req.device));
        rc = 1;
    } else {
        rc = local_access(true, req.address, &value, text);
    }
    vidl_dev_poke_done done{};
    fill_done(done, req, rc, text, value);
    slotwarden_rack_remote_dev_poke_done(h, &done, 1, 0, xid);
}

// Sets up the handle fully, publishes it, then connects. If creation fails nothing is published,
// so a later start can try again.
void swd_rack_client_start(levm_t *loop) {
    // One client: a second start keeps the one that is already there.
    if (hdl()) return;
    handle_t *h = nullptr;
    if (int32_t rc = slotwarden_rack_handle_create(&h, loop, nullptr)) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Unable to instantiate Slotwarden Rack handle (error = 0x%lx)\n",
                    static_cast<unsigned long>(static_cast<uint32_t>(rc)));
        return;
    }
    // All callbacks are set before the connect below, so no early event goes unhandled.
    slotwarden_rack_set_connect_callback(h, swd_rack_client_connect_cb);
    slotwarden_rack_set_disconnect_callback(h, swd_rack_client_disconnect_cb);
    slotwarden_rack_set_error_callback(h, swd_rack_client_error_cb);
    slotwarden_rack_set_ds_endpoint_filter_callback(h, swd_rack_ds_ep_filter_cb);
    slotwarden_rack_set_sync_my_cardinfo_done_callback(h, swd_rack_client_sync_my_cardinfo_done_cb);
    slotwarden_rack_set_set_bios_boot_mode_callback(h, swd_rack_client_set_bios_boot_mode_cb);
    slotwarden_rack_set_oir_info_callback(h, swd_rack_client_oir_info_cb);
    slotwarden_rack_set_remote_dev_peek_callback(h, swd_rack_client_remote_dev_peek_cb);
    slotwarden_rack_set_remote_dev_poke_callback(h, swd_rack_client_remote_dev_poke_cb);
    slotwarden_rack_set_chassisinfo_callback(h, swd_rack_client_chassisinfo_cb);
    slotwarden_rack_set_cardinfo_callback(h, swd_rack_client_cardinfo_cb);
    sync_retry_attach(loop);
    // The release store pairs with the acquire load in hdl(): a thread that sees the pointer also
    // sees the setup done before it. Publishing earlier would expose a handle without its
    // callbacks.
    __atomic_store_n(&swd_cb.rack_client_hdl, static_cast<void *>(h), __ATOMIC_RELEASE);
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Connection to Slotwarden Rack Scope service ...\n");
    // A failure here is only traced. The handle stays, so the endpoint filter callback can still
    // connect it later.
    if (slotwarden_rack_connect(h, nullptr) == -1)
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Unable to connect to Slotwarden Rack Scope service (error = 0x%lx)\n",
                    static_cast<unsigned long>(static_cast<uint32_t>(slotwarden_rack_get_error_code(h))));
}

// Does nothing when the client was never started or is already stopped.
void swd_rack_client_stop(void) {
    handle_t *h = hdl();
    if (!h) return;
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Disconnecting from Slotwarden Rack Scope CAPI Server ...\n");
    if (slotwarden_rack_handle_destroy(h) == -1)
        vtrace_line(slotwarden_vtrace_main, TP,
                    "[MAIN ERROR]: Unable to destroy client connection handler to Slotwarden Rack Scope service (error = "
                    "0x%lx)\n",
                    0xFFFFFFFFul);
    // Cleared even if the destroy call reported an error, so that a later start creates a new
    // client.
    __atomic_store_n(&swd_cb.rack_client_hdl, static_cast<void *>(nullptr), __ATOMIC_RELEASE);
    // Cleared here as well, so that it does not depend on the disconnect callback being run during
    // the destroy.
    swd_atomic_store_u8(&swd_cb.rack_client_connected, 0);
    sync_retry_detach();
}

} // extern "C"

// Has to stay below the last use of TP. The counter has passed all of them by then, so the build
// breaks when a new trace call no longer fits the block; placed higher up, it would miss the ones
// that follow.
static_assert(SWD_TP_BASE_RACK_CLIENT + __COUNTER__ <= SWD_TP_END_RACK_CLIENT, "trace-point block");
