// Card reset and power requests and the voltage-margining relay of the rack-scope service, on the
// "Rack CAPI" thread. A request for a remote card is handed to that card's state machine, whose
// action answers it; everything else is answered here.
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "iofpga_access.h"
#include "iofpga_lib.h"
#include "slotwarden_fsm.h"
#include "swd_core.h"
#include "swd_daemon.h"
#include "swd_lifecycle.h"
#include "swd_msgs.h"
#include "swd_rack_service.h"
#include "swd_trace.h"
#include "swd_util.h"
#include "vtrace.h"

#define TP (SWD_TP_BASE_RACK_RESET + __COUNTER__)

namespace {

using client_t = slotwarden_rack_client_handle;
constexpr uint32_t kTextLen = 256;
constexpr uint32_t kNoBootMode = 8;

template <typename R> bool has(const R &r, unsigned bit) { return (r.present[bit / 8] >> (bit % 8)) & 1u; }
template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }

using post_fn = int (*)(slotwarden_fsm *, int, int);

struct Mode {
    const char *op, *event;
    post_fn post;
};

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

// 0, or 2 with the text when another request for the card waits.
int store_pending(swd_card_info_t *card, client_t *c, uint32_t xid, uint32_t mode, uint32_t boot, const char *op,
                  char *text) {
    pthread_mutex_lock(&card->reset_capi_lock);
    int rc = 0;
    if (card->pending_reset.client_hdl) {
        snprintf(text, kTextLen, "Already processing a RESET request, %s operation not allowed at this moment", op);
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: %s - Already processing a RESET request for same node, %s operation not allowed "
                    "at this moment\n",
                    card->location_name, op);
        rc = 2;
    } else {
        card->pending_reset.client_hdl = c;
        card->pending_reset.req_id = xid;
        card->pending_reset.reset_mode = mode;
        card->pending_reset.boot_mode = int32_t(boot);
    }
    pthread_mutex_unlock(&card->reset_capi_lock);
    return rc;
}

void clear_pending(swd_card_info_t *card, client_t *c) {
    pthread_mutex_lock(&card->reset_capi_lock);
    if (card->pending_reset.client_hdl == c) card->pending_reset = swd_pending_reset_req_t{};
    pthread_mutex_unlock(&card->reset_capi_lock);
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

template <typename Done> void send_done(client_t *to, const Done &d, uint32_t xid, bool set);
template <> void send_done(client_t *to, const vidl_dev_peek_done &d, uint32_t xid, bool) {
    slotwarden_rack_get_vmarg_cfg_done(to, &d, 1, 0, xid);
}
template <> void send_done(client_t *to, const vidl_dev_poke_done &d, uint32_t xid, bool) {
    slotwarden_rack_set_vmarg_cfg_done(to, &d, 1, 0, xid);
}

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
    const uint32_t slot = has_slot ? req.slot : local_card_info.slot;
    uint32_t value = set ? in_value : 0;
    int rc = 0;
    swd_card_info_t *card = slot < SWD_MAX_SLOTS ? swd_get_card_info(slot) : nullptr;
    if (!card) {
        snprintf(text, sizeof text, "Invalid slot value of %d received", int(slot));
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
            if (!set) value = 0;
        }
    } else {
        pthread_mutex_lock(&swd_cb.rack_capi_client_info_lock);
        auto *daemon = static_cast<client_t *>(card->card_daemon_client);
        pthread_mutex_unlock(&swd_cb.rack_capi_client_info_lock);
        if (!daemon) {
            snprintf(text, sizeof text,
                     "CAPI connection to remote slotwarden in %s is not available for %s voltage margining config info",
                     card->location_name, set ? "setting" : "getting");
            rc = 1;
        } else {
            pthread_mutex_lock(&card->vmarg_capi_lock);
            const bool busy = card->vmarg_client.client_hdl != nullptr;
            if (!busy) card->vmarg_client = swd_vmarg_client_t{c, xid};
            pthread_mutex_unlock(&card->vmarg_capi_lock);
            if (busy) {
                snprintf(text, sizeof text,
                         "Already processing remote CAPI request for %s, requested voltage margining config operation "
                         "not allowed at this moment",
                         card->location_name);
                rc = 1;
            } else {
                const int32_t sent = set ? slotwarden_rack_remote_dev_poke(daemon, reinterpret_cast<const vidl_dev_poke *>(&req), nullptr)
                                         : slotwarden_rack_remote_dev_peek(daemon, reinterpret_cast<const vidl_dev_peek *>(&req), nullptr);
                if (sent == 0) return;
                // Nothing will answer a request that never left: the client hears it now.
                pthread_mutex_lock(&card->vmarg_capi_lock);
                card->vmarg_client = swd_vmarg_client_t{};
                pthread_mutex_unlock(&card->vmarg_capi_lock);
                snprintf(text, sizeof text, "Failed to relay the voltage margining request to %s", card->location_name);
                rc = 1;
            }
        }
    }
    if (rc)
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s - Failed to %s VMARG CFG CAPI for client %p: %s\n",
                    card ? card->location_name : "", set ? "set" : "get", static_cast<void *>(c), text);
    vmarg_reply<Done>(c, xid, rc, text, slot, req.address, value);
}

template <typename Done> void vmarg_answer(client_t *c, const Done &d, int32_t status, bool set) {
    const char *what = set ? "remote_dev_poke_done" : "remote_dev_peek_done";
    if (status != 0) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s callback received CAPI failure status = 0x%x\n",
                    what, unsigned(status));
        return;
    }
    swd_card_info_t *card = card_of_connection(c);
    if (!card || (has(d, 2) && d.slot != card->slot)) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: %s for slot %d from a connection that is not that card's dropped\n", what,
                    int(d.slot));
        return;
    }
    if (d.ack.status != 0)
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s - failure at device address 0x%x (%s)\n",
                    card->location_name, d.address, d.ack.error_text ? d.ack.error_text : "no text");
    pthread_mutex_lock(&card->vmarg_capi_lock);
    swd_vmarg_client_t waiting = card->vmarg_client;
    card->vmarg_client = swd_vmarg_client_t{};
    pthread_mutex_unlock(&card->vmarg_capi_lock);
    if (!waiting.client_hdl) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s - missing VMARG CAPI client info\n",
                    card->location_name);
        return;
    }
    send_done(static_cast<client_t *>(waiting.client_hdl), d, waiting.req_id, set);
}

} // namespace

extern "C" {

void swd_syslog_card_pwr_oper_failed(const char *location) {
    ysm_errmsg(ysm_msg_rec_slotwarden_card_pwr_oper_failed_getfn(), 4, location ? location : "");
}

void swd_rack_card_reset_cb(client_t *c, vidl_card_reset_msg *m, uint32_t xid) {
    const vidl_card_reset &r = m->rec;
    const uint32_t mode = r.reset_mode;
    const bool has_slot = has(r, VIDL_CARD_RESET_SLOT_BIT);
    const uint32_t slot = r.slot;
    const uint32_t boot = has(r, VIDL_CARD_RESET_BOOT_MODE_BIT) ? r.boot_mode : kNoBootMode;
    char text[kTextLen] = "";
    vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: %s - CAPI %s for reset mode %d, client %p\n",
                local_card_info.location_name, "swd_rack_card_reset_cb", int(mode), static_cast<void *>(c));
    auto done = [&](int rc, const char *t) { reply(c, xid, rc, t, mode, has_slot, slot, boot); };
    if (local_card_info.card_type != SWD_CARD_TYPE_RP) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: Received reset request to do remote reset from unsupported card type of %d\n",
                    int(local_card_info.card_type));
        return done(2, "Can't run remote card reset operation from non-RP card type");
    }
    if (swd_atomic_load_u32(&local_card_info.hw_arb_role) != SWD_HW_ARB_ROLE_MASTER) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: Received reset request to do remote reset from RP without mastership\n");
        return done(2, "Can't run remote card reset operation from RP without mastership");
    }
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
        // System-wide resets and reimages take the whole chassis down: not carried out by this daemon yet.
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: Reset mode %d is not available yet\n", int(mode));
        return done(1, "Reset mode not available on this system yet");
    }
    if (mode >= sizeof modes / sizeof modes[0] || !modes[mode].op) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: Received reset request with unsupported reset mode of %d\n", int(mode));
        return done(2, "Reset mode not supported");
    }
    const Mode &md = modes[mode];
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
    if (mode == 5 && local) {
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    "[RACK CAPI ERROR]: Invalid requirest to power-on local node that is already running\n");
        return done(1, "Invalid requirest to power-on local node that is already running");
    }
    if (mode != 1 && mode != 5 && boot != kNoBootMode && (card->flags & SWD_CARD_FLAG_BIOS_BOOT_MODE)) {
        if (swd_set_card_bios_boot_mode(card, boot, text, kTextLen) != 0) return done(1, text);
    }
    if (mode == 11) return done(0, nullptr);
    if (local) {  // modes 2 and 4 on the master itself
        vtrace_line(slotwarden_vtrace_rack_capi, TP,
                    mode == 2 ? "[RACK CAPI]: %s - Card WARM_RESET started\n" : "[RACK CAPI]: Card POWER_OFF started on local node\n",
                    card->location_name);
        sync();
        int rc = mode == 2 ? iofpga_local_warm_reset(local_card_info.card_type, text, kTextLen)
                           : iofpga_local_power_off(local_card_info.card_type, text, kTextLen);
        if (rc) vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI ERROR]: %s\n", text);
        return done(rc ? (mode == 2 ? 2 : 1) : 0, text);
    }
    if (store_pending(card, c, xid, mode, boot, md.op, text) != 0) {
        if (mode == 5) swd_syslog_card_pwr_oper_failed(card->location_name);
        return done(2, text);
    }
    slotwarden_fsm *sm = card->sm_data.machine;
    if (!sm || md.post(sm, 0, sm->id) < 0) {
        // Nothing will answer a request the machine never got: it is forgotten and answered now.
        clear_pending(card, c);
        vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to schedule async %s event\n", card->location_name,
                    md.event);
        snprintf(text, sizeof text, "Failed to schedule async %s event to FSM", md.event);
        return done(1, text);
    }
    if (mode == 12)
        vtrace_line(slotwarden_vtrace_rack_capi, TP, "[RACK CAPI]: Posted ev_zapdisk_req to FSM for slot = %d\n", int(slot));
}

void swd_rack_get_vmarg_cfg_cb(client_t *c, vidl_dev_peek_msg *m, uint32_t xid) {
    vmarg_request<vidl_dev_peek, vidl_dev_peek_done>(c, m->rec, xid, false, has(m->rec, VIDL_DEV_PEEK_SLOT_BIT),
                                                     has(m->rec, VIDL_DEV_PEEK_DEVICE_BIT), 0);
}

void swd_rack_set_vmarg_cfg_cb(client_t *c, vidl_dev_poke_msg *m, uint32_t xid) {
    vmarg_request<vidl_dev_poke, vidl_dev_poke_done>(c, m->rec, xid, true, has(m->rec, VIDL_DEV_POKE_SLOT_BIT),
                                                     has(m->rec, VIDL_DEV_POKE_DEVICE_BIT), m->rec.data);
}

void swd_rack_remote_dev_peek_done_cb(client_t *c, vidl_dev_peek_done_msg *m, uint8_t, int32_t status, void *) {
    if (m) vmarg_answer(c, m->rec, status, false);
}

void swd_rack_remote_dev_poke_done_cb(client_t *c, vidl_dev_poke_done_msg *m, uint8_t, int32_t status, void *) {
    if (m) vmarg_answer(c, m->rec, status, true);
}

} // extern "C"

static_assert(SWD_TP_BASE_RACK_RESET + __COUNTER__ <= SWD_TP_END_RACK_RESET, "trace-point block");
