/*
 * Turns a board status word into a state change of power domain 2 on a line or fabric card and
 * tells the plug-ins about it. pd2_pass compares the status's enabled bit with the state kept in
 * the card record: a rise goes to domain_up, a loss to analyse_down, and a domain already on leads
 * to the health checks. That stored state keeps a lasting outage from being announced on every
 * pass. Events leave through notify; post_code_to_sc stands apart from this path and writes a code
 * to a register.
 */
#include "pd2_poll.h"

#include <cstdio>
#include <cstring>

#include "iofpga_access.h"
#include "iofpga_slice.h"
#include "pqx7k_card_ops.h"
#include "swd_plugin.h"
#include "swd_util.h"

namespace lcfc {
namespace {

constexpr uint32_t TP = 1;
constexpr uint32_t kTextMax = 255;

template <typename... A> void trace(const Pd2Ctx &c, const char *fmt, A... a) {
    vtrace_line(*c.kind.isr, TP, fmt, a...);
}

const char *tag(const Pd2Ctx &c) { return c.kind.fabric ? "FC" : "LC"; }

int32_t state(const Pd2Ctx &c) { return swd_get_pwrdm_state(&c.card->pwrdm, kPd2); }
void set_state(const Pd2Ctx &c, int32_t s, const char *failure) { swd_set_pwrdm_state(&c.card->pwrdm, kPd2, s, failure); }

void domain_up(const Pd2Ctx &c, bool send) {
    trace(c, "[%s ISR]: Detected DM2 enabled\n", tag(c));
    set_state(c, PD_ON, nullptr);
    if (send) notify(c.kind.fabric, EV_PD2_UP, 0, nullptr);
}

// What the domain's power-down means, the new state set; false when it gives no event.
bool analyse_down(const Pd2Ctx &c, uint32_t status, int32_t s, uint32_t *event) {
    // The low byte of the status is the code: a status ending in 0x25 gives 37, an error if the
    // threshold is 32. This test precedes the state checks, so an error code wins even when the
    // power-down was requested.
    const uint32_t code = status & 0xFF;
    const char *all = c.kind.fabric ? "fabric devices" : "slices";
    if (code >= c.kind.threshold) {
        trace(c, "[%s ISR ERROR]: Detected DM2 power error condition with error code 0x%x\n", tag(c), code);
        char text[128];
        snprintf(text, sizeof text,
                 "all %s are being powered off due to power domain 2 error condition (error code = 0x%x)", all, code);
        set_state(c, PD_ERROR, text);
        *event = EV_PD2_POWER_ERROR;
        return true;
    }
    // Only a line card can end a requested power-down quietly; a fabric card in the same state
    // falls through to the unexpected case.
    if (s == PD_POWERING_DOWN && !c.kind.fabric) {
        trace(c, "[LC ISR]: DM2 powering down successful\n");
        set_state(c, PD_OFF, nullptr);
        *event = EV_PD2_DOWN_DONE;
        return true;
    }
    if (s == PD_DISABLED) {
        // Nothing was running on the domain: no event to give.
        trace(c, "[%s ISR]: Detected DM2 disabled\n", tag(c));
        set_state(c, PD_OFF, nullptr);
        return false;
    }
    trace(c, "[%s ISR ERROR]: Unexpected powering down of DM2\n", tag(c));
    char text[128];
    snprintf(text, sizeof text, "unexpected powering down of all %s", all);
    set_state(c, PD_OFF, text);
    *event = EV_PD2_UNEXPECTED_DOWN;
    return true;
}

// Nothing here remembers a report, so a slice that stays unhealthy gives an event on every pass
// while its mask bit is set. Mask 0x5 checks slices 0 and 2.
void slice_health(const Pd2Ctx &c) {
    const uint32_t mask = swd_atomic_load_u32(&c.cb->slice_hmon_enable_mask);
    if (!mask || !c.iofpga->iofpga_hal_get_num_slices) return;
    const uint32_t board = c.card->board_type;
    const uint32_t count = c.iofpga->iofpga_hal_get_num_slices(board);
    // The bound of 32 keeps the shift within the mask's width, whatever count the board gives.
    for (uint32_t i = 0; i < count && i < 32; i++) {
        if (!(mask & (1u << i))) continue;
        char text[256] = "";
        uint8_t in_reset = 0, healthy = 0;
        if (iofpga_slice_get_reset_status(board, i, &in_reset, text, sizeof text) != 0) {
            trace(c, "[LC ISR ERROR]: Failed to get reset status while checking slice health: %s\n", (const char *)text);
            continue;
        }
        // A device held in reset is skipped, so its health is neither read nor reported.
        if (in_reset) continue;
        if (iofpga_slice_check_health(board, i, &healthy, text, sizeof text) != 0) {
            trace(c, "[LC ISR ERROR]: Failed to check slice #%d health: %s\n", i, (const char *)text);
            continue;
        }
        if (healthy) continue;
        trace(c, "[LC ISR ERROR]: Slice #%d health not ok: %s\n", i, (const char *)text);
        notify(false, EV_SLICE_HEALTH, i, text);
    }
}

void fabric_health(const Pd2Ctx &c) {
    const uint32_t mask = swd_atomic_load_u32(&c.cb->fabric_hmon_enable_mask);
    if (!mask || !c.iofpga->iofpga_hal_get_num_fabric_devs) return;
    const uint32_t board = c.card->board_type;
    const uint64_t hw_change = c.card->hw_change_bits[0];
    const uint32_t count = c.iofpga->iofpga_hal_get_num_fabric_devs(board);
    for (uint32_t i = 0; i < count && i < 32; i++) {
        if (!(mask & (1u << i))) continue;
        char text[256] = "";
        // Healthy starts at 1 here, unlike in slice_health, so a device counts as bad only if the
        // check clears the flag.
        uint8_t in_reset = 0, healthy = 1;
        if (iofpga_fabric_get_reset_status(board, i, &in_reset, text, sizeof text) != 0) {
            trace(c, "[FC ISR ERROR]: Failed to get reset status while checking fabric device health: %s\n",
                  (const char *)text);
            continue;
        }
        if (in_reset) continue;
        const int rc = iofpga_fabric_check_health(board, hw_change, i, &healthy, 1, text, sizeof text);
        if (rc == 1) continue; // the board has no such check
        if (rc != 0) {
            trace(c, "[FC ISR ERROR]: Failed to check fabric device #%d health: %s\n", i, (const char *)text);
            continue;
        }
        if (healthy) continue;
        trace(c, "[FC ISR ERROR]: Fabric device #%d health not ok: %s\n", i, (const char *)text);
        notify(true, EV_FABRIC_HEALTH, i, text);
    }
}

void health(const Pd2Ctx &c) {
    if (!c.cb || !c.iofpga) return;
    if (c.kind.fabric) fabric_health(c);
    else slice_health(c);
}

} // namespace

void notify(bool fabric, uint32_t event, uint32_t instance, const char *text) {
    swd_plugin_isr_event_t ev;
    // Zeroing the event also ends the text: the copy below takes at most 255 bytes and no
    // terminator, so the text field needs room for at least 256.
    memset(&ev, 0, sizeof ev);
    ev.event = event;
    ev.instance = instance;
    if (text) {
        const size_t n = strnlen(text, kTextMax);
        memcpy(ev.text, text, n);
    }
    if (fabric) swd_plugins_notif_fabric_isr_event(&ev);
    else swd_plugins_notif_slice_isr_event(&ev);
}

void pd2_pass(const Pd2Ctx &c, uint32_t status, bool threads_running) {
    const int32_t s = state(c);
    const bool enabled = status & kStatusPd2Enabled;
    if (!threads_running) {
        // Before the plug-ins listen only the initial state is learnt, silently.
        if (s != PD_DISABLED) return;
        if (enabled) {
            domain_up(c, false);
        } else {
            trace(c, "[%s ISR]: Board status = 0x%x\n", tag(c), status);
            // The event is dropped, but analyse_down still stores PD_ERROR or PD_OFF, which the
            // later passes start from.
            uint32_t ev = 0;
            analyse_down(c, status, s, &ev);
        }
        return;
    }
    if (enabled) {
        // Coming up is announced only from these states; a domain already on gets its health check
        // instead, and other states cause no action.
        const bool from_down = s == PD_OFF || s == PD_ERROR || (s == PD_POWERING_DOWN && !c.kind.fabric);
        if (from_down) domain_up(c, true);
        else if (s == PD_ON) health(c);
        return;
    }
    // The loss was already recorded, so a domain that stays down is not reported again.
    if (s == PD_OFF || s == PD_ERROR) return;
    uint32_t ev = 0;
    if (!analyse_down(c, status, s, &ev)) return;
    char text[256] = "";
    // analyse_down has just stored this description with the new state, so it must run before the
    // copy.
    swd_copy_pwrdm_failure_desc(&c.card->pwrdm, kPd2, text, sizeof text);
    notify(c.kind.fabric, ev, 0, ev == EV_PD2_DOWN_DONE ? nullptr : text);
}

int post_code_to_sc(uint32_t reg, uint32_t code, char *errbuf, uint32_t size) {
    // Only the low byte of the code is sent, with bit 31 set beside it: code 0x1B is written as
    // 0x8000001B.
    int rc = iofpga_pci_write_memory_v2(reg, (code & 0xFF) | 0x80000000u, 0);
    if (rc) pqx7k::ops::reason(errbuf, size, "failed to write to register 0x%x ", reg);
    return rc;
}

} // namespace lcfc
