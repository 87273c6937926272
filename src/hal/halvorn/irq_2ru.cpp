// The 2RU base (instance 1, "MB") and mezzanine (instance 2, "DC") boards' interrupts: alert
// pins, power-supply presence, slice power status, power-module glitches, board power-off and
// the switch ASICs.
#include "halvorn_irq.h"
#include "swd_util.h"

namespace halvorn::irq {
namespace {

// TOP_VALID is 0x2000 + 0x200 + 0x100 + 0x80 + 0x8. The Jericho bit 0x4000 is not part of it,
// although the dispatcher has a case for it. GLITCH_B_VALID covers the 27 bits of bank B that have
// names.
enum : uint32_t {
    TOP_SRC = 0x100, TOP_MASK = 0x140, TOP_ACK = 0x108, TOP_VALID = 0x2388,
    ALERT_SRC = 0x110, ALERT_MASK = 0x150,
    PSU_SRC = 0x130, PSU_MASK = 0x170,
    SLICE_STATUS = 0x3FC,
    GLITCH_A_SRC = 0x11C, GLITCH_A_MASK = 0x15C, GLITCH_B_SRC = 0x174, GLITCH_B_MASK = 0x178, GLITCH_B_VALID = 0x7FFFFFF,
    ASIC_SRC = 0x124, ASIC_MASK = 0x164,
};

const char *top_name(uint32_t bit) {
    switch (bit) {
    case 0: return "None";
    case 0x8: return "PMBus Alert Pin Interrupt";
    case 0x80: return "PSU Present Interrupt";
    case 0x100: return "Slice power stable Interrupt";
    case 0x200: return "Power Module Power Good Signal Glitch Interrupt";
    case 0x2000: return "Board Power Off Interrupt";
    case 0x4000: return "Jericho Interrupt";
    default: return "Unknown Event";
    }
}

// Expects a single bit. alert_pin lets 0x20 through on the base board, and 0x20, 0x80 and 0x100 on
// the mezzanine.
const char *alert_name(uint32_t bit) {
    switch (bit) {
    case 0x20: return "TEMP_INTR2_L";
    case 0x40: return "TEMP_INTR_L";
    case 0x80: return "PMOD_P1V_FE1_DVDD_PMB_ALERT_L";
    case 0x100: return "PMOD_P1V_FE0_DVDD_PMB_ALERT_L";
    case 0x200: return "PSU1_I2C_ALERT_L";
    case 0x400: return "PSU0_I2C_ALERT_L";
    case 0x800: return "PMOD_GRP0_ALERT_L";
    default: return "Invalid Alert Pin intr event";
    }
}

const char *status_name(uint32_t code) {
    // Code 0 is off, 1 to 12 name the rail at fault, 13 and 14 are invalid and 15 is stable.
    // slice_status draws its limits at the same places, so the two must agree.
    static const char *const kCodes[16] = {
        "Jericho Power Off",   "TCAM0_VDD Not Good", "TCAM1_VDD Not Good", "TCAM0_VDDS Not Good", "TCAM1_VDDS Not Good",
        "TCAM01_VDDA Not Good", "P3V3_DM2 Not Good", "P1V8_DM2 Not Good",  "JER_DVDD Not Good",   "JER_DDR Not Good",
        "P1V_AVDD Not Good",   "P1V35_DDR Not Good", "P1V25_AVDD Not Good", "Invalid Event",      "Invalid Event",
        "Jericho Power Stable"};
    return kCodes[code & 0xF];
}

// Power-module glitch names by code (bank A: bit index; bank B: bit index + 32).
const char *glitch_name(uint32_t code) {
    // One table serves both banks, so bank A must fill exactly 32 entries. Bank B's bit 3 is code
    // 35, PMOD_BASE_P1V8_DM2, and a missing bank A name would shift each bank B name by one.
    static const char *const kNames[] = {
        "P12V_PWR", "P6V0_PWR", "P3V3_DM2C", "PMOD_BASE_P1V_RT", "PMOD_BASE_P3V3_DM2", "PMOD_JER1_DVDD",
        "PMOD_BASE_P1V_JER_DDR0", "PMOD_JER3_DVDD", "PMOD_JER4_DVDD", "PMOD_JER5_DVDD", "PMOD_BASE_P1V_JER_DDR2",
        "PMOD_BASE_P1V35_JER1_DDR", "PMOD_BASE_P1V35_JER3_DDR", "PMOD_BASE_P1V35_JER4_DDR", "PMOD_BASE_P1V35_JER5_DDR",
        "PMOD_TCAM0_VDD", "PMOD_TCAM1_VDD", "PMOD_TCAM2_VDD", "PMOD_TCAM3_VDD", "PMOD_TCAM4_VDD", "PMOD_TCAM5_VDD",
        "PMOD_TCAM6_VDD", "PMOD_TCAM7_VDD", "PMOD_P0V9_VDDS_TCAM0", "PMOD_P0V9_VDDS_TCAM1", "PMOD_P0V9_VDDS_TCAM2",
        "PMOD_P0V9_VDDS_TCAM3", "PMOD_P0V9_VDDS_TCAM4", "PMOD_P0V9_VDDS_TCAM5", "PMOD_P0V9_VDDS_TCAM6",
        "PMOD_P0V9_VDDS_TCAM7", "P0V9_VDDA_TCAM67",
        // bank B
        "P0V9_VDDA_TCAM45", "P0V9_VDDA_TCAM23", "P0V9_VDDA_TCAM01", "PMOD_BASE_P1V8_DM2", "PMOD_BASE_P1V_JER1_AVDD",
        "PMOD_BASE_P1V_JER3_AVDD", "PMOD_BASE_P1V_JER4_AVDD", "PMOD_BASE_P1V_JER5_AVDD", "PMOD_BASE_P1V25_JER_AVDD0",
        "PMOD_BASE_P1V25_JER_AVDD2", "PMOD_BASE_P3V3_SPI", "P1V_JER5", "P1V_JER4", "P1V_JER3", "P1V_JER1", "P1V25_JER5",
        "P1V25_JER4", "P1V25_JER3", "P1V25_JER1", "P3V3_DM2_JER5", "P3V3_DM2_JER4", "P3V3_DM2_JER3", "P3V3_DM2_JER1",
        "P1V8_DM2_JER5", "P1V8_DM2_JER4", "P1V8_DM2_JER3", "P1V8_DM2_JER1"};
    // 32 names for bank A plus 27 for bank B. This catches a lost or extra name but not a wrong
    // order.
    static_assert(sizeof kNames / sizeof kNames[0] == 59, "glitch codes 0 to 58");
    return code < 59 ? kNames[code] : nullptr;
}

void alert_pin(uint8_t inst) {
    // 0x1A0 is 0x100 + 0x80 + 0x20, so the two FE alerts are accepted on the mezzanine alone. On
    // the base board the same bits count as invalid.
    const uint32_t valid = inst == BASE_INST ? 0x20 : 0x1A0;
    const uint32_t pending = read_source(ALERT_SRC, inst);
    walk(Source{inst, ALERT_SRC, ALERT_MASK}, pending, ~pending & valid, [&](uint32_t m, uint32_t b) {
        // Bits 0 to 4 are passed over on both boards before the validity check, so they do not end
        // the walk as an invalid bit would.
        if (m <= 0x10) return Act::skip;
        if (!(m & valid)) {
            trace_isr("[HALVORN ISR ERROR]: %s board Alert Pin interrupt invalid %d bit is received...\n", board_name(inst), int(b));
            // The mask given to walk left out the pending bits. Writing the full valid set here
            // puts them back before the walk is stopped.
            swd_write_iofpga_intr_reg(ALERT_MASK, inst, valid);
            return Act::stop;
        }
        char text[128];
        snprintf(text, sizeof text, "Alert Pin interrupt event: %s", alert_name(m));
        // Alerts go out through the same call that the dispatcher uses for a board power-off.
        emit_iofpga_board_shut(board_name(inst), text);
        return Act::ack;
    });
}

void psu_presence(uint8_t inst) {
    // The mezzanine has no supplies of its own: every bit is invalid there.
    const uint32_t valid = inst == BASE_INST ? 0xF : 0x0;
    const uint32_t pending = read_source(PSU_SRC, inst) & 0xF;
    // On the base board, pending 0x2 gives 0xD. On the mezzanine the result is 0 whatever is
    // pending.
    const uint32_t mask = ~pending & valid;
    trace_isr("[HALVORN ISR]: %s board PSU Present interrupt mask rcvd: 0x%x\n", board_name(inst), pending);
    walk(Source{inst, PSU_SRC, PSU_MASK}, pending, mask, [&](uint32_t m, uint32_t b) {
        if (!(m & valid)) {
            trace_isr("[HALVORN ISR ERROR]: %s board PSU Present interrupt invalid %d bit is received...\n", board_name(inst),
                      int(b));
            swd_write_iofpga_intr_reg(PSU_MASK, inst, valid);
            return Act::stop;
        }
        // Supply numbers do not follow bit order: bit 0 is supply 3 and bit 3 is supply 0, while
        // bits 1 and 2 keep their own number. The index stays within the table because pending was
        // cut to four bits.
        static const uint32_t kPsu[4] = {3, 1, 2, 0};
        send_psu_event(1, kPsu[b], nullptr);
        return Act::ack;
    });
}

// Reads a status register rather than event bits, so each interrupt reports the state of the four
// slices in turn, including those that did not change.
void slice_status(swd_card_info_t *card, uint8_t inst) {
    const uint32_t v = read_source(SLICE_STATUS, inst);
    trace_isr("[HALVORN ISR]: %s board PWR Stable Interrupt rcvd, Read the Green Mode ISR: 0x%x\n", board_name(inst), v);
    // Jericho numbers for the trace text. They differ from the slice numbers: on the base board
    // slice 2 is Jericho 4.
    static const int kAsic[4] = {1, 3, 4, 5};
    for (uint32_t i = 0; i < 4; i++) {
        // The codes sit in bits 16 to 31, four bits each. With 0x030F0000, slice 0 reads 15 and is
        // stable, slices 1 and 3 read 0 and are off, and slice 2 reads 3, an error on TCAM0_VDDS.
        const uint32_t code = (v >> (16 + 4 * i)) & 0xF;
        // The mezzanine's slices continue the numbering as 4 to 7.
        const uint32_t slice = i + (inst == MEZZ_INST ? 4 : 0);
        char text[256];
        int32_t state;
        uint32_t event;
        if (code == 15) {
            snprintf(text, sizeof text, "Slice %d domain Power Stable condition: (code: %s 0x%x)", int(slice), status_name(code), code);
            state = SWD_PWRDM_ON;
            event = 4;
        } else if (code == 0) {
            snprintf(text, sizeof text, "Slice %d domain Power OFF condition: (code: %s 0x%x)", int(slice), status_name(code), code);
            state = SWD_PWRDM_OFF;
            event = 5;
        } else if (code <= 12) {
            snprintf(text, sizeof text, "Slice %d domain error condition: (error code: %s 0x%x)", int(slice), status_name(code), code);
            state = SWD_PWRDM_ERROR;
            event = 6;
        } else {
            // Code 13 or 14 ends the whole function. Slices earlier in the loop have already been
            // reported, and later ones are not examined.
            trace_isr("[HALVORN ISR ERROR]: Invalid pwr_status_code rcvd: 0x%x\n", code);
            trace_isr("[HALVORN ISR ERROR]: Green Mode processing  failed\n");
            return;
        }
        // Slice domains start at index 2, so the base board uses 2 to 5 and the mezzanine 6 to 9.
        // Without a card the state is not stored, but the event below is still sent.
        if (card) swd_set_pwrdm_state(&card->pwrdm, slice + 2, state, text);
        trace_isr("[HALVORN ISR]: %s board Jericho %d Green Mode Status: %s\n", board_name(inst), kAsic[i], text);
        send_slice_event(event, slice, text);
    }
}

void power_glitch(uint8_t inst) {
    uint32_t pending = read_source(GLITCH_A_SRC, inst);
    Source s{inst, GLITCH_A_SRC, GLITCH_A_MASK};
    // Bank A uses all 32 bits, so its mask needs no valid set. The base of 0 makes the code equal
    // to the bit number.
    uint32_t mask = ~pending, base = 0;
    // One bank per interrupt: bank B waits while bank A has pending bits.
    if (!pending) {
        pending = read_source(GLITCH_B_SRC, inst);
        // The source has to be switched together with pending, mask and base. Otherwise walk would
        // work on bank A's registers with bank B's bits.
        s = Source{inst, GLITCH_B_SRC, GLITCH_B_MASK};
        mask = ~pending & GLITCH_B_VALID;
        base = 32;
    }
    trace_isr("[HALVORN ISR]: %s board PWR SIG Glitch Interrupt rcvd: 0x%x Reg: 0x%x\n", board_name(inst), pending, s.src);
    walk(s, pending, mask, [&](uint32_t, uint32_t b) {
        const uint32_t code = b + base;
        const char *name = glitch_name(code);
        // Can be true for bank B alone, for bits 27 to 31, since each bank A bit has a name.
        if (!name) {
            trace_isr("[HALVORN ISR ERROR]: %s board: Invalid event received: 0x%x\n", board_name(inst), code);
            return Act::ack;
        }
        const char *side = inst == BASE_INST ? "MB" : "DC";
        trace_isr("%s IOFPGA PWR SIGNAL GLITCH interrupt event: %s-%s\n", board_name(inst), side, name);
        char text[160];
        snprintf(text, sizeof text, "PWR SIGNAL GLITCH interrupt event: %s-%s", side, name);
        emit_iofpga_pwr_glitch(board_name(inst), text);
        return Act::ack;
    });
}

void switch_asic(uint8_t inst) {
    // The source is read before the mask is cleared, and the loop works on that copy, so bits
    // arriving later are not seen in this call.
    const uint32_t pending = read_source(ASIC_SRC, inst);
    swd_write_iofpga_intr_reg(ASIC_MASK, inst, 0);
    for (uint32_t left = pending; left;) {
        // Isolates the lowest set bit: 0x6 gives 0x2. Clearing it from left on the next line makes
        // the loop end after at most 32 passes.
        const uint32_t m = left & (~left + 1);
        left &= ~m;
        if (m == 0x1) continue;
        trace_isr("[HALVORN ISR ERROR]: %s board Jericho interrupt invalid %d bit is received...\n", board_name(inst),
                  __builtin_ctz(m));
        // The first bit other than 0x1 is logged, the mask is written as 0 once more, and any
        // higher bits are left unreported.
        swd_write_iofpga_intr_reg(ASIC_MASK, inst, 0);
        return;
    }
}

} // namespace

// Serves both boards: inst selects the registers, the board name in messages and the valid bits in
// the handlers. A null card is accepted, as slice_status is the one handler that uses it and it
// checks first.
void base_mezz_irq(swd_card_info_t *card, uint8_t inst, uint32_t count) {
    uint32_t pending = 0;
    if (reg_rd(TOP_SRC, &pending, inst) != 0) {
        trace_isr("[HALVORN ISR ERROR]: Failed to read iofpga %s board reg:0x%x\n", board_name(inst), unsigned(TOP_SRC));
        // A failed read counts as nothing pending, so no handler runs, though walk is still called
        // with the full TOP_VALID mask.
        pending = 0;
    }
    trace_isr("[HALVORN ISR]: %s board ISR bit mask: 0x%x IRQ count %d\n", board_name(inst), pending, int(count));
    Source top{inst, TOP_SRC, TOP_MASK};
    top.ack_first = TOP_ACK;
    // With 0x100 pending the mask is 0x2288, the valid bits without the slice interrupt being
    // handled.
    walk(top, pending, ~pending & TOP_VALID, [&](uint32_t m, uint32_t b) {
        trace_isr("[HALVORN ISR]: %s board int : %s recieved\n", board_name(inst), top_name(m));
        switch (m) {
        case 0x8: alert_pin(inst); break;
        case 0x80: psu_presence(inst); break;
        case 0x100: slice_status(card, inst); break;
        case 0x200: power_glitch(inst); break;
        // The top bit is the whole event, with no second-level register to read or acknowledge.
        case 0x2000:
            trace_isr("[HALVORN ISR]: BRD PWR OFF  Interrupt recieved for %s board\n", board_name(inst));
            emit_iofpga_board_shut(board_name(inst), "BRD PWR OFF Interrupt");
            break;
        case 0x4000: switch_asic(inst); break;
        // An unknown bit is logged and then acknowledged like the handled ones.
        default:
            trace_isr("[HALVORN ISR ERROR]: %s board cannot handle UNKNOWN INTERRUPT bit: %d mask:0x%x\n", board_name(inst),
                      int(b), m);
        }
        return Act::ack;
    });
}

} // namespace halvorn::irq
