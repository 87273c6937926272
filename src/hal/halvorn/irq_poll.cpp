// The 100 ms poll of both system sizes: the host's event in the CPU I/O FPGA, and on 2RU systems
// the slices' power status, the slice manager's "power up all", the health of monitored slices
// and fabric devices, and the slices' power-glitch detection.
#include <cstring>
#include <utility>

#include "halvorn_irq.h"
#include "iofpga_lib.h"
#include "iofpga_slice.h"
#include "swd_seams.h"
#include "swd_util.h"

extern "C" {
// Does one round of polling per call, from registers read afresh. Both exported pollers begin with
// the host event, which is cleared only once it has been handled, so an unfinished one comes back
// in the next round. The 2RU poller then reads both boards' slice status, waits for the plug-ins,
// powers the slices up when everything is stable and checks slices and fabric devices.
// Power-domain states carry the progress from round to round, and g_enabled_slices remembers which
// slices have glitch detection on.
__attribute__((weak)) int asic_mac_plus_startup_fix(uint32_t index, char *errbuf, uint32_t size);
}

namespace halvorn::irq {
namespace {

enum : uint32_t {
    HOST_EVENT = 0x18, SLICE_STATUS = 0x3FC, SLICE_POWER = 0x3F8, CONTROL = 0x150,
    GLITCH_EN1 = 0x15C, GLITCH_EN2 = 0x178, GLITCH_SRC1 = 0x11C, GLITCH_SRC2 = 0x174,
    ALL_STABLE = 0xFFFF000F, GLITCH_DETECT = 0x800,
};
// The two board instances that carry slices (never the trust-anchor window).
constexpr uint8_t kSliceBoards[] = {BASE_INST, MEZZ_INST};
// A domain number is the slice number plus 2, so these are slices 0 to 7. The same offset appears
// as d - 2 and s + 2 below.
constexpr uint32_t kFirstSliceDomain = 2, kLastSliceDomain = 9;

// Glitch bits per switch ASIC (slices 0/4, 1/5, 2/6, 3/7), in enable registers 1 and 2.
constexpr uint32_t kAsicBits[4][2] = {
    {0x01818820, 0x04444014}, {0x06061080, 0x02222022}, {0x18182100, 0x01111041}, {0xE0604200, 0x00888880}};
// Bits no single ASIC owns. The four rows above do not overlap; together they give 0xFFFFFBA0 and
// 0x07FFF8F7, and these two fill the gaps to 0xFFFFFFFF and 0x07FFFFFF, the values the 2RU enable
// tables write to 0x15C and 0x178.
constexpr uint32_t kCommon1 = 0x45F, kCommon2 = 0x708;

// Bit s set while slice s has glitch detection on (changed on the polling thread only).
uint8_t g_enabled_slices = 0;

// Reads 0x150, sets or clears the glitch-detection bit (bit 0x20 off on early boards), writes it.
void set_detect(swd_card_info_t *card, uint8_t inst, bool on) {
    // Without a good read nothing is written, since a value built from 0 would wipe the register's
    // other bits.
    uint32_t v = 0;
    if (reg_rd(CONTROL, &v, inst) != 0) {
        trace_isr("[HALVORN ISR ERROR]: Failed to read IOFPGA %s board reg:0x%x\n", board_name(inst), unsigned(CONTROL));
        return;
    }
    // From 0x1A0, turning detection on gives 0x9A0, or 0x980 on an early board.
    v = on ? (v | GLITCH_DETECT) : (v & ~GLITCH_DETECT);
    if (early_hw(card)) v &= ~0x20u;
    if (reg_wr(CONTROL, v, inst) != 0)
        trace_isr("[HALVORN ISR ERROR]: Failed to write reg:0x%x data:0x%x for IOFPGA %s board\n", unsigned(CONTROL), v,
                  board_name(inst));
}

void zero(uint32_t reg, uint8_t inst) {
    // A failure is traced and the caller goes on, so one bad register does not stop the rest of
    // the sequence.
    if (reg_wr(reg, 0, inst) != 0)
        trace_isr("[HALVORN ISR ERROR]: Failed to write to reg: 0x%x data:0 for IOFPGA %s board\n", reg, board_name(inst));
}

void set_domains(swd_card_info_t *card, int32_t state) {
    // Results of the state changes are not looked at.
    for (uint32_t d = kFirstSliceDomain; d <= kLastSliceDomain; d++) swd_set_pwrdm_state(&card->pwrdm, d, state, nullptr);
}

// True when the event was handled (the register is then cleared).
bool slices_shutting_down(swd_card_info_t *card, bool ru2) {
    trace_isr("[HALVORN ISR]: Got notification from host about Slice Power Domain being shutting down\n");
    if (ru2) {
        // Marked first, so the rest of this round sees no slice as on and skips the health checks.
        // Powering down is also not one of the states that count as off, so the power-up-all
        // request is held back until the domains move on.
        set_domains(card, SWD_PWRDM_POWERING_DOWN);
        for (uint8_t inst : kSliceBoards) {
            // The enable bits of a board go to 0 before its detection bit is switched off.
            zero(GLITCH_EN1, inst);
            zero(GLITCH_EN2, inst);
            set_detect(card, inst, false);
        }
    } else if (asic_mac_plus_startup_fix) {
        // Reached on 1RU systems when the weak fix function is linked in. Board types not named
        // here get 0 and the loop does not run.
        const uint32_t asics = card->board_type == 0x60020109 ? 2 : (card->board_type == 0x60020105 || card->board_type == 0x60020108) ? 1 : 0;
        for (uint32_t a = 0; a < asics; a++) {
            char why[256] = "";
            if (asic_mac_plus_startup_fix(a, why, sizeof why) != 0)
                trace_isr("[HALVORN ISR ERROR]: ASIC %d MAC start-up fix failed: %s\n", int(a), why);
        }
    }
    // Holds up the whole polling thread for a second before the plug-ins are told.
    swd_sleep_ms(1000);
    send_host_event(1, nullptr);
    send_slice_event(1, 0, "Powerdown all slices");
    return true;
}

bool host_starting(swd_card_info_t *card, bool ru2) {
    trace_isr("[HALVORN ISR]: Got notification from host about starting of ZT VM\n");
    if (ru2) {
        uint32_t base = 0, mezz = 0;
        // Both boards' slices powered first: until then the event stays for the next poll.
        if (reg_rd(SLICE_POWER, &base, BASE_INST) != 0 || reg_rd(SLICE_POWER, &mezz, MEZZ_INST) != 0 || base != 0xF ||
            mezz != 0xF)
            return false;
        // Old glitch bits are cleared before detection is turned on, or they would pass for new
        // ones.
        for (uint8_t inst : kSliceBoards) {
            zero(GLITCH_SRC1, inst);
            zero(GLITCH_SRC2, inst);
        }
        // Without the hook the count is 0 and no slice is enabled one by one.
        const uint32_t slices =
            iofpga_hal && iofpga_hal->iofpga_hal_get_slice_count ? iofpga_hal->iofpga_hal_get_slice_count(card->board_type) : 0;
        for (uint32_t s = 0; s < slices; s++) {
            char why[256] = "";
            // A failure leaves the event in place, and the next round repeats the start from the
            // beginning. Slices already enabled are not harmed, as their bits are simply set
            // again.
            if (halvorn_set_slice_pwr_glitch(s, true, why, sizeof why) != 0) {
                trace_isr("[HALVORN ISR ERROR]: Err: %s\n", why);
                return false;
            }
        }
        // The detection bit comes last, when the per-slice enable bits are in place.
        for (uint8_t inst : kSliceBoards) set_detect(card, inst, true);
    }
    send_host_event(0, nullptr);
    return true;
}

void host_event(swd_card_info_t *card, bool ru2) {
    uint32_t ev = 0;
    if (int rc = reg_rd(HOST_EVENT, &ev, CPU_INST)) {
        trace_isr("[HALVORN ISR]: Unable to read the local host event register: %d\n", rc);
        return;
    }
    if (ev == 0) return;
    bool handled = false;
    if (ev == 1) handled = slices_shutting_down(card, ru2);
    else if (ev == 2) handled = host_starting(card, ru2);
    else trace_isr("[HALVORN ISR ERROR]: Invalid local host event %d received\n", int(ev));
    // An unknown or unfinished event is left in the register and read again next round.
    if (!handled) return;
    // If this write fails, the same event is handled a second time.
    if (int rc = reg_wr(HOST_EVENT, 0, CPU_INST))
        trace_isr("[HALVORN ISR ERROR]: Unable to write to the LC local host event register: %s\n", strerror(rc));
}

void slice_health(swd_card_info_t *card, uint32_t s) {
    // One load serves both tests below, so a change by another thread cannot fall between them.
    // Relaxed order is enough because no other data depends on the mask.
    const uint32_t mask = __atomic_load_n(&swd_cb.slice_hmon_enable_mask, __ATOMIC_RELAXED);
    if (!mask || !(mask & (1u << s))) return;
    char why[256] = "";
    // Starts as healthy, so a check that does not fill it in raises no alarm.
    uint8_t in_reset = 0, healthy = 1;
    if (iofpga_slice_get_reset_status(card->board_type, s, &in_reset, why, sizeof why) != 0) {
        trace_isr("[HALVORN ISR ERROR]: Failed to get reset status while checking slice health: %s\n", why);
        return;
    }
    // A slice held in reset is not judged.
    if (in_reset) return;
    if (iofpga_slice_check_health(card->board_type, s, &healthy, why, sizeof why) != 0) {
        trace_isr("[HALVORN ISR ERROR]: Failed to check slice #%d health: %s\n", int(s), why);
        return;
    }
    if (healthy) return;
    trace_isr("[HALVORN ISR ERROR]: Slice #%d health not ok: %s\n", int(s), why);
    send_slice_event(9, s, why);
    // The domain is no longer on after this, so the next round skips the slice and the fault is
    // reported once.
    swd_set_pwrdm_state(&card->pwrdm, s + 2, SWD_PWRDM_POWERING_DOWN, nullptr);
}

void fabric_health(swd_card_info_t *card) {
    const uint32_t mask = __atomic_load_n(&swd_cb.fabric_hmon_enable_mask, __ATOMIC_RELAXED);
    if (!mask) return;
    const uint32_t devs = iofpga_hal && iofpga_hal->iofpga_hal_get_num_fabric_devs
                              ? iofpga_hal->iofpga_hal_get_num_fabric_devs(card->board_type) : 0;
    // The limit of 32 keeps the shift within the mask; a device beyond it cannot be monitored.
    for (uint32_t d = 0; d < devs && d < 32; d++) {
        if (!(mask & (1u << d))) continue;
        char why[256] = "";
        uint8_t in_reset = 0, healthy = 1;
        if (iofpga_fabric_get_reset_status(card->board_type, d, &in_reset, why, sizeof why) != 0) {
            trace_isr("[HALVORN ISR ERROR]: Failed to get reset status while checking fabric device health: %s\n", why);
            continue;
        }
        if (in_reset) continue;
        const int rc = iofpga_fabric_check_health(card->board_type, card->hw_change_bits[0], d, &healthy, 1, why, sizeof why);
        // An answer of 1 is accepted like 0, and healthy then decides.
        if (rc != 0 && rc != 1) {
            trace_isr("[HALVORN ISR ERROR]: Failed to check fabric device #%d health: %s\n", int(d), why);
            continue;
        }
        if (healthy) continue;
        trace_isr("[HALVORN ISR ERROR]: Fabric device #%d health not ok: %s\n", int(d), why);
        // No state changes here, so a device that stays unhealthy is reported again in each round
        // while its mask bit is set.
        send_fabric_event(4, d, why);
    }
}

} // namespace

} // namespace halvorn::irq

using namespace halvorn;
using namespace halvorn::irq;

extern "C" {

void one_RU_interrupt_polling_hdlr(swd_card_info_t *card) {
    if (card) host_event(card, false);
}

void halvorn_interrupt_polling_hdlr(swd_card_info_t *card) {
    if (!card) return;
    // Comes before the status reads, so a host event is served even when one of them fails and
    // ends the round.
    host_event(card, true);
    uint32_t base = 0, mezz = 0;
    if (reg_rd(SLICE_STATUS, &base, BASE_INST) != 0) {
        trace_isr("[HALVORN ISR ERROR]: Failed to read IOFPGA BASE board reg:0x%x\n", unsigned(SLICE_STATUS));
        return;
    }
    if (reg_rd(SLICE_STATUS, &mezz, MEZZ_INST) != 0) {
        trace_isr("[HALVORN ISR ERROR]: Failed to read IOFPGA MEZZ board reg:0x%x\n", unsigned(SLICE_STATUS));
        return;
    }
    // Until the plug-ins are ready no slice or fabric work is done, since their events would have
    // no receiver.
    if (!swd_check_plugins_isr_hdlr_init_done()) return;
    bool none_on = true;
    for (uint32_t d = kFirstSliceDomain; d <= kLastSliceDomain; d++) {
        const int32_t st = swd_get_pwrdm_state(&card->pwrdm, d);
        // One domain in any other state, such as on or powering down, is enough to make this
        // false.
        none_on = none_on && (st == SWD_PWRDM_DISABLED || st == SWD_PWRDM_OFF || st == SWD_PWRDM_ERROR);
    }
    // Both registers must match the whole value; a single differing bit on either board puts the
    // power-up off.
    if (none_on && base == ALL_STABLE && mezz == ALL_STABLE) {
        trace_isr("[HALVORN ISR]: Update Slice_mgr to power up all the slices\n");
        send_slice_event(0, 0, nullptr);
        // Makes the request a one-time one: with the domains on, none_on is false in the next
        // round.
        set_domains(card, SWD_PWRDM_ON);
    }
    for (uint32_t d = kFirstSliceDomain; d <= kLastSliceDomain; d++) {
        // Domains 2 to 5 use the base register and 6 to 9 the MEZZ one, each with bits 0 to 3.
        // Domain 7 is slice 5 and tests MEZZ bit 1.
        const uint32_t bits = d < 6 ? base : mezz;
        if ((bits & (1u << ((d - 2) % 4))) && swd_get_pwrdm_state(&card->pwrdm, d) == SWD_PWRDM_ON) slice_health(card, d - 2);
    }
    fabric_health(card);
}

int halvorn_set_slice_pwr_glitch(uint32_t slice, bool on, char *errbuf, uint32_t size) {
    if (slice > 7) {
        set_reason(errbuf, size, "Invalid logical slice_inst: %u hw_inst: %u", slice, 255u);
        return 22;
    }
    // Slice 6 is on the MEZZ board and uses row 2, the same row as slice 2 on the base board.
    const uint8_t inst = slice < 4 ? BASE_INST : MEZZ_INST;
    const uint32_t *bits = kAsicBits[slice % 4];
    uint32_t r1 = 0, r2 = 0;
    // Both registers are read before the slice mask changes, so a failed read leaves everything as
    // it was.
    for (auto [reg, v] : {std::pair<uint32_t, uint32_t *>{GLITCH_EN1, &r1}, {GLITCH_EN2, &r2}})
        if (reg_rd(reg, v, inst) != 0) {
            set_reason(errbuf, size, "Failed to read from reg:0x%x for IOFPGA %s board", reg, board_name(inst));
            return 22;
        }
    uint8_t &slices = g_enabled_slices;
    if (on) {
        r1 |= bits[0];
        r2 |= bits[1];
        slices = uint8_t(slices | (1u << slice));
        // The common bits come with a board's last slice when slices are enabled in ascending
        // order, as host_starting does: the mask is 0x0F after slice 3, which adds them on the
        // base board, and 0xFF after slice 7, which adds them on MEZZ.
        if ((slices == 0x0F && inst == BASE_INST) || slices == 0xFF) r1 |= kCommon1, r2 |= kCommon2;
    } else {
        r1 &= ~bits[0];
        r2 &= ~bits[1];
        slices = uint8_t(slices & ~(1u << slice));
        // Disabling in ascending order from 0xFF mirrors this: 0xF0 after slice 3 removes the base
        // board's common bits, and 0 after slice 7 those of MEZZ.
        if ((slices == 0xF0 && inst == BASE_INST) || slices == 0) r1 &= ~kCommon1, r2 &= ~kCommon2;
    }
    trace_isr("[HALVORN ISR]: Slice_inst: %d is_set: %d hw_inst: %d slice_mask: 0x%x reg1_mask: 0x%x reg2_mask: 0x%x "
              "iofpga_inst: %d\n",
              int(slice), int(on), int(slice % 4), unsigned(slices), r1, r2, int(inst));
    // Register 1 goes first; if it fails, register 2 is not written.
    for (auto [reg, v] : {std::pair<uint32_t, uint32_t>{GLITCH_EN1, r1}, {GLITCH_EN2, r2}})
        if (reg_wr(reg, v, inst) != 0) {
            set_reason(errbuf, size, "Failed to write to reg:0x%x data:0x%x for IOFPGA %s board", reg, v, board_name(inst));
            return 22;
        }
    return 0;
}

} // extern "C"
