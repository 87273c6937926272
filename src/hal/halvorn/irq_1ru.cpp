// The 1RU base board's interrupts (instance 1): the sources both board groups share (alert pin,
// power-supply auto-poll and status, MIFPGA CRC), group A's slice power status with rail codes,
// power glitches, door alarm and switch ASICs, group B's power-signal glitches, retimer, Qumron
// and external alarm contacts.
#include "halvorn_irq.h"
#include "swd_seams.h"
#include "swd_util.h"

extern "C" {
// Weak, so its address is null when no definition is linked. external_alarms tests the address
// before calling, because a call through a null address would crash.
__attribute__((weak)) int slotwarden_ext_fm_fault(uint32_t alarm, uint32_t declare, uint32_t severity, const char *desc,
                                                  void *inv_handle);
}

namespace halvorn::irq {
namespace {

// Groups A and B read some of the same offsets for different hardware: 0x13C is slice power in
// group A and the retimer in group B, 0x124 is the switch ASICs or Qumron, and 0x128 is the door
// or the external contacts. A change to one of these values therefore affects both groups.
enum : uint32_t {
    TOP_SRC = 0x100, TOP_MASK = 0x160, TOP_MIRROR = 0x108,
    ALERT_SRC = 0x110, ALERT_MASK = 0x170,
    AUTOPOLL_SRC = 0x148, AUTOPOLL_MASK = 0x1A8,
    MX_SRC = 0x134, MX_MASK = 0x194, MX_MIRROR = 0x534, MX_VALID = 0x3F,
    SLICE_SRC = 0x13C, SLICE_MASK = 0x19C, POWER_VALUE = 0x3FC,
    GLITCH_SRC = 0x138, GLITCH_MASK = 0x198, GLITCH_MIRROR = 0x538,
    ALARM_SRC = 0x128, ALARM_MASK = 0x168, ALARM_MIRROR = 0x528,
    ASIC_SRC = 0x124, ASIC_MASK = 0x164, ASIC_MIRROR = 0x524,
};

// Decides which handler receives the top bits whose meaning differs by board. A board in neither
// group reaches just the shared handlers.
enum class Group { A, B, other };
Group group_of(uint32_t board) {
    // This list and the one in top_valid are separate, so a new board type has to be added to
    // both. If it is only here, its handlers run but its valid mask is 0. Board type 0, used when
    // there is no card, gives Group::other.
    switch (board) {
    case 0x60020103: case 0x60020104: case 0x60020105: case 0x60020106: case 0x60020108: case 0x60020109:
    case 0x60020202: case 0x60020204: case 0x60020205: case 0x60020208: case 0x6002020B: case 0x6002020D:
        return Group::A;
    case 0x60020200: case 0x60020201: case 0x60020206: case 0x60020207: case 0x60020209: case 0x6002020A:
        return Group::B;
    default: return Group::other;
    }
}

// Valid top bits by board type; 0 for a type not listed.
uint32_t top_valid(uint32_t board) {
    // Each value is the sum of the top bits in use. For example 0xD84 is 0x800 door alarm, 0x400
    // power glitch, 0x100 slice status, 0x80 MX status and 0x4 PCI switch. The 0x584 boards lack
    // the door alarm, and 0x784 adds the CRC bit 0x200.
    switch (board) {
    case 0x60020103: case 0x60020104: case 0x60020105: case 0x60020108: case 0x60020109: return 0xD84;
    case 0x60020106: case 0x60020202: case 0x60020204: case 0x60020205: case 0x60020208: case 0x6002020B: return 0x584;
    case 0x60020200: case 0x60020201: return 0x180;
    case 0x60020206: case 0x60020207: case 0x60020209: case 0x6002020A: return 0x980;
    case 0x6002020D: return 0x784;
    default: return 0;
    }
}

// Names follow group B's meaning of the bits, and the dispatcher logs them for group B alone. In
// group A, 0x100 is slice status and 0x400 is the power glitch, so these texts would mislead
// there.
const char *top_name(uint32_t bit) {
    switch (bit) {
    case 0: return "None";
    case 0x8: return "SMBus/PMBus Alert Pin Interrupt";
    case 0x20: return "PSU Auto-Poll Interrupt";
    case 0x80: return "MX Status Change Interrupt";
    case 0x100: return "PWR Signal Glitch Interrupt";
    case 0x200: return "MIFPGA CRC ERR Interrupt";
    case 0x400: return "Retimer Interrupt";
    case 0x800: return "External Alarm Interrupt";
    case 0x4000: return "Qumron Interrupt";
    default: return "Unknown Event";
    }
}

// The code is unsigned, so one comparison bounds the index. The fallback may be nullptr, which
// power_glitch_a uses to detect a code without a name.
const char *name_in(const char *const *names, size_t n, uint32_t code, const char *other) {
    return code < n ? names[code] : other;
}
// The table must be a real array. With a pointer, sizeof would give the pointer's size and the
// bound would be wrong.
#define NAME_IN(table, code, other) name_in(table, sizeof table / sizeof table[0], code, other)

// Indexed by the 5-bit rail code read in slice_status, so the order is fixed by the hardware
// codes. Codes 0 to 13 have names here, and 14 to 31 give the unknown-rail text.
const char *const kJerRails[] = {"PWR_OFF", "LKG_DET", "P8V_LVA_KBP_BAD", "P8V_CORE_KBP_BAD", "P85V_SRAM_KBP_BAD",
                                 "3P3V_JER_BAD", "1P2V_HVA_KBP_BAD", "1P8V_JER_BAD", "1P0V_CORE_JER_BAD",
                                 "1P0V_AVDD_JER_BAD", "1P0V_DDR_JER_BAD", "1P35V_JER_BAD", "1P25V_AVDD_JER_BAD",
                                 "1P8V_KBP_BAD"};
const char *const kFeRails[] = {"PWR_OFF", "LKG_DET_3P3V", "LKG_DET_1P8V", "FE_3P3V_BAD", "FE_1P8V_BAD",
                                "P1P0_CORE_FE_BAD", "1P0_AVDD_FE_BAD", "1P25_AVDD_FE_BAD"};
const char *const kApmRails[] = {"PWR_OFF", "LKG_DET", "RT_VDCC_BAD", "RT_AVDD_BAD", "RT_VDDIO_BAD"};
// Indexed by bit number. The ten names match the ten bits of the 0x3FF mask in power_glitch_a, so
// both must grow together.
const char *const kGlitchA[] = {"P12V_FAILURE", "P5V0_FAILURE",    "P3V3_SFP_FAILURE", "P1V2_FAILURE", "P2V5_FAILURE",
                                "P3V3_FAILURE", "P1V8_HV_FAILURE", "P0V9_FAILURE",     "P1V8_FAILURE", "P1V0_FAILURE"};
// Also indexed by bit number: 27 names for the 27 bits of 0x7FFFFFF in power_signal_glitch.
const char *const kGlitchB[] = {"P12V", "P1V8_FPGA", "P6V0_DM2_PG_FPGA", "P5V", "P2V5", "PMOD_2V5B", "PMOD_1V2",
                                "PWR_PHY_P1V", "P3V3", "P3V3_DM2", "P1V8_HV", "P1V8_DM2", "RT_P1V25", "PMOD_JER0_DVDD",
                                "PMOD_P1V_JER0_AVDD", "PMOD_P1V_JER_DDR0", "RT_P1V", "PMOD_P1V35_JER0_DDR",
                                "PMOD_P1V25_JER_AVDD0", "PMOD_TCAM1_VDD1A", "PMOD_TCAM2_VDD1A", "TCAM0_VDDS",
                                "TCAM1_VDDS", "TCAM0_VDDA", "TCAM1_VDDA", "P1V8_TCAM1", "P1V8_TCAM2"};

// ---- Shared by both groups --------------------------------------------------------------------

void alert_pin() {
    // The mask is cleared before the source is read, so the pin is already masked while its state
    // is examined. The log names just the lowest offending bit: a source of 0x6 reports bit 1.
    swd_write_iofpga_intr_reg(ALERT_MASK, BASE_INST, 0);
    // Bit 0x1 is skipped; any other bit is invalid.
    if (const uint32_t other = read_source(ALERT_SRC, BASE_INST) & ~1u) {
        trace_isr("[HALVORN ISR ERROR]: BASE board Alert Pin interrupt invalid %d bit is received...\n", __builtin_ctz(other));
        swd_write_iofpga_intr_reg(ALERT_MASK, BASE_INST, 0);
    }
}

// A source that is switched off: its mask cleared, and cleared again when something is pending.
void switched_off(uint32_t src, uint32_t mask, const char *what) {
    swd_write_iofpga_intr_reg(mask, BASE_INST, 0);
    const uint32_t pending = read_source(src, BASE_INST);
    // This return also protects the trace below, since __builtin_ctz has no defined result for 0.
    if (!pending) return;
    trace_isr("[HALVORN ISR ERROR]: BASE board %s interrupt invalid %d bit is received...\n", what, __builtin_ctz(pending));
    swd_write_iofpga_intr_reg(mask, BASE_INST, 0);
}

void mx_status() {
    // Indexed by bit number, with the event code and supply number passed to send_psu_event.
    // Pending 0x4 is bit 2, which sends event 2 for supply 1. Odd bits belong to supply 0 and even
    // bits to supply 1.
    static const struct { const char *name; uint32_t event, psu; } kBits[6] = {
        {"PSU1 Presence Change event", 1, 1}, {"PSU0 Presence Change event", 1, 0}, {"PSU1_IN_OK Change event", 2, 1},
        {"PSU0_IN_OK Change event", 2, 0},    {"PSU1_DC_OK Change event", 3, 1},   {"PSU0_DC_OK Change event", 3, 0}};
    const uint32_t pending = read_source(MX_SRC, BASE_INST) & MX_VALID;
    // The fourth argument leaves out the sources now pending: with pending 0x4 it is 0x3B. The
    // other second-level handlers that pass ~pending follow the same pattern.
    walk(Source{BASE_INST, MX_SRC, MX_MASK, MX_MIRROR}, pending, ~pending & MX_VALID, [](uint32_t m, uint32_t b) {
        if (b >= 6) {
            trace_isr("[HALVORN ISR]: 0x%x interrupt mask on MX Status interrupt is Unused\n", m);
            return Act::ack;
        }
        trace_isr("[HALVORN ISR]: BASE board %s\n", kBits[b].name);
        send_psu_event(kBits[b].event, kBits[b].psu, nullptr);
        return Act::ack;
    });
}

void mifpga_crc() {
    // There is no second-level register to read here. The top bit alone is the event, and the
    // dispatcher acknowledges it after this returns.
    trace_isr("[HALVORN ISR]: MIFPGA CRCERR Interrupt recieved for BASE board\n");
    emit_seu_error("MB", "MIFPGA CRC Critcal error has occured. This error can corrupt data/ctrl path.");
}

// ---- Group A ----------------------------------------------------------------------------------

void slice_status() {
    const uint32_t pending = read_source(SLICE_SRC, BASE_INST);
    // 0x40F00C0F joins the four kinds decoded below: bits 0-3 for JER, 10-11 for APM, 20-23 for
    // SFP and 30 for FE.
    walk(Source{BASE_INST, SLICE_SRC, SLICE_MASK}, pending, ~pending & 0x40F00C0Fu, [](uint32_t m, uint32_t) {
        // The source bit tells that something changed, and the same bit in this register tells the
        // present state, set meaning up. It is read again for each event bit, so a later bit sees
        // the newer value.
        const uint32_t power = read_source(POWER_VALUE, BASE_INST);
        const bool up = power & m;
        enum { JER, APM, SFP, FE, NONE } kind = NONE;
        uint32_t idx = 0, code = 0;
        // Rail codes are packed five bits per unit. For unit 2 the shift is 10, so a register
        // value of 0xC00 gives code 3, P8V_CORE_KBP_BAD in the JER table.
        auto rail = [](uint32_t reg, uint32_t field) { return (read_source(reg, BASE_INST) >> (5 * field)) & 0x1F; };
        if (m & 0xF) kind = JER, idx = uint32_t(__builtin_ctz(m)), code = rail(0x400, idx);
        else if (m & 0xC00) kind = APM, idx = uint32_t(__builtin_ctz(m)) - 10, code = rail(0x408, idx);
        else if (m & 0xF00000) kind = SFP, idx = uint32_t(__builtin_ctz(m)) - 20;
        else if (m == 0x40000000) kind = FE, code = rail(0x404, 0);
        // Must come before the tables below are used: kGroup and kFmt have four entries, indexed
        // by kind in the enum's order, and NONE would read past their end.
        if (kind == NONE) {
            trace_isr("[HALVORN ISR ERROR]: BASE IOFPGA: Unexpected green mode interupt recieved : 0x%x\n", m);
            return Act::ack;
        }
        static const char *const kGroup[] = {"PWR_INT_JER", "PWR_INT_APM", "PWR_INT_SFP_JER", "PWR_INT_FE3600"};
        const char *rail_name = kind == JER   ? NAME_IN(kJerRails, code, "UNKWN_RAIL_CODE_JER")
                                : kind == APM ? NAME_IN(kApmRails, code, "UNKWN_RAIL_CODE_APM")
                                : kind == FE  ? NAME_IN(kFeRails, code, "UNKWN_RAIL_CODE_FE")
                                              : "PWR_OFF";
        char status[40] = "UP";
        // For mask 0x4 with its power bit clear and rail code 3, the final text becomes "Slice 2
        // DOWN:PWR_INT_JER_2:P8V_CORE_KBP_BAD".
        if (!up) snprintf(status, sizeof status, "DOWN:%s_%d:%s", kGroup[kind], int(idx), rail_name);
        // Used as format strings, so each entry has to take one int and then one string, as passed
        // to snprintf below.
        static const char *const kFmt[] = {"Slice %d %s", "APM %d %s", "JER%d_P_SFP_PWR %s", "FE3600 %d %s"};
        char text[256];
        snprintf(text, sizeof text, kFmt[kind], int(idx), status);
        trace_isr("[HALVORN ISR]: %s (up %d)\n", text, int(up));
        // Power-up and every SFP change end with the trace. Just a loss of power on JER, APM or FE
        // is published, and of those APM sends no plugin event beyond the board message.
        if (up || kind == SFP) return Act::ack;
        emit_iofpga_green_mode_pwr_updt("MB", text);
        if (kind == JER) {
            trace_isr("[HALVORN ISR]: slice plugin notified \n");
            send_slice_event(7, idx, text);
        } else if (kind == APM) {
            trace_isr("[HALVORN ISR]: APM plugin notified \n");
        } else {
            trace_isr("[HALVORN ISR]: SFE plugin notified \n");
            send_fabric_event(3, 0, text);
        }
        return Act::ack;
    });
}

void power_glitch_a() {
    const uint32_t pending = read_source(GLITCH_SRC, BASE_INST);
    walk(Source{BASE_INST, GLITCH_SRC, GLITCH_MASK, GLITCH_MIRROR}, pending, ~pending & 0x3FFu, [](uint32_t, uint32_t b) {
        const char *name = NAME_IN(kGlitchA, b, nullptr);
        // Bits 10 and above have no name. They are logged and acknowledged without an emitted
        // message. As a normal case, pending 0x20 is bit 5, P3V3_FAILURE.
        if (!name) {
            trace_isr("[HALVORN ISR ERROR]: BASE board: Invalid event received: 0x%x\n", b);
            return Act::ack;
        }
        trace_isr("[HALVORN ISR]: BASE IOFPGA PWR Glitch interrupt event :%s\n", name);
        char text[128];
        snprintf(text, sizeof text, "PWR Glitch interrupt event : %s", name);
        emit_iofpga_pwr_glitch("MB", text);
        return Act::ack;
    });
}

// Register 0x128: change flags of inputs 0-3 in bits 7..4, their states in bits 3..0.
void rearm_alarm_inputs() {
    // Order matters: the change flags are written first and the mask is restored last. Both
    // callers have written mask 0 before this, so the inputs stay masked until the final write.
    swd_write_iofpga_intr_reg(ALARM_SRC, BASE_INST, 0xF0);
    if (debug()) swd_write_iofpga_intr_reg(ALARM_MIRROR, BASE_INST, 0);
    swd_write_iofpga_intr_reg(ALARM_MASK, BASE_INST, 0xF0);
}

void door_alarm() {
    // Blocks the calling thread for 40 ms, so the register read below shows the inputs as they
    // stand after the wait rather than at the first edge.
    swd_sleep_ms(40);
    const uint32_t v = read_source(ALARM_SRC, BASE_INST);
    swd_write_iofpga_intr_reg(ALARM_MASK, BASE_INST, 0);
    // The four inputs are treated as one door: any change flag triggers a message and any high
    // state means open. So 0x11 reports open, 0x10 reports closed, and 0x01 reports nothing
    // because no change flag is set.
    if (v & 0xF0) {
        char text[128];
        snprintf(text, sizeof text, (v & 0xF) ? "IOFPGA Door Open Alarm interrupt: %s" : "IOFPGA Door Closed Alarm interrupt: %s",
                 "DOOR_ALARM");
        emit_iofpga_ext_alarm("Chassis", text);
    }
    rearm_alarm_inputs();
}

void switch_asic_fabric() {
    const uint32_t pending = read_source(ASIC_SRC, BASE_INST);
    // Passes 0 as the mask where other handlers pass ~pending, so no ASIC source is listed there.
    // Events are logged by name and acknowledged without further action.
    walk(Source{BASE_INST, ASIC_SRC, ASIC_MASK, ASIC_MIRROR}, pending, 0, [](uint32_t m, uint32_t b) {
        // Relies on m being a single bit: once 1, 2 and 4 are ruled out, the last choice up to 0x8
        // can only be 0x8. Bits 0x10 to 0x80 and those above 0x100 get no name.
        const char *name = m <= 0x8 ? (m == 1 ? "JER0_INT" : m == 2 ? "JER1_INT" : m == 4 ? "JER2_INT" : "JER3_INT")
                           : m == 0x100 ? "FE3_INT" : nullptr;
        if (name) trace_isr("[HALVORN ISR]: BASE board Jericho+ and FEbit: %d Mask: 0x%x event: %s -not handled\n", int(b), m, name);
        else trace_isr("[HALVORN ISR]: 0x%x interrupt mask on JE_FE interrupt is Unused\n", m);
        return Act::ack;
    });
}

// ---- Group B ----------------------------------------------------------------------------------

void power_signal_glitch() {
    // Same registers as power_glitch_a, but with mirror_first set and 27 bits in use instead of
    // ten.
    Source s{BASE_INST, GLITCH_SRC, GLITCH_MASK, GLITCH_MIRROR};
    s.mirror_first = true;
    const uint32_t pending = read_source(GLITCH_SRC, BASE_INST);
    walk(s, pending, ~pending & 0x7FFFFFFu, [](uint32_t m, uint32_t b) {
        // True for bit 27 and above. The full 27-bit mask is written here because the one handed
        // to walk left out the pending bits, and Act::stop is returned instead of an
        // acknowledgement.
        if (m > 0x4000000) {
            trace_isr("[HALVORN ISR ERROR]: BASE board PWR MOD Glitch interrupt invalid %d bit is received...\n", int(b));
            swd_write_iofpga_intr_reg(GLITCH_MASK, BASE_INST, 0x7FFFFFF);
            return Act::stop;
        }
        const char *name = NAME_IN(kGlitchB, b, "Invalid Event");
        trace_isr("[HALVORN ISR]: BASE IOFPGA PWR SIGNAL GLITCH interrupt event: %s\n", name);
        char text[128];
        snprintf(text, sizeof text, "PWR SIGNAL GLITCH interrupt event: %s", name);
        emit_iofpga_pwr_glitch("MB", text);
        return Act::ack;
    });
}

// Unlike door_alarm, each contact is judged on its own and has its own configuration and fault
// report. A null card is accepted and gives a null inventory handle.
void external_alarms(swd_card_info_t *card) {
    swd_sleep_ms(40);
    const uint32_t v = read_source(ALARM_SRC, BASE_INST);
    for (uint32_t input = 0; input < 4; input++) {
        if (!(v & (0x10u << input))) continue;
        const AlarmPin pin = alarm_pin(input);
        // A high state bit means the alarm has cleared. For input 1 the change flag is 0x20 and
        // the state is 0x2, so 0x22 is a clear and 0x20 a declare.
        const bool cleared = v & (1u << input);
        char text[128];
        // An input without configuration still produces a message and a trace, but no fault is
        // raised for it.
        if (!pin.configured) {
            snprintf(text, sizeof text,
                     cleared ? "Pin:#%u External Alarm Clear detected but CLI not configured"
                             : "Pin:#%u External Alarm Declare detected but CLI not configured",
                     unsigned(input));
            emit_iofpga_ext_alarm("Chassis", text);
            trace_isr("[HALVORN ISR ERROR]: %s\n", text);
            continue;
        }
        snprintf(text, sizeof text, cleared ? "Pin#%u External Alarm Cleared" : "Pin:#%u External Alarm Declared",
                 unsigned(input));
        emit_iofpga_ext_alarm("Chassis", text);
        // The fault call numbers alarms from 1 while the messages number pins from 0, so pin 0 is
        // alarm 1. When the weak function is not linked, the result is 14, which takes the error
        // path below.
        const int rc = slotwarden_ext_fm_fault
                           ? slotwarden_ext_fm_fault(input + 1, cleared ? 0 : 1, pin.severity, pin.desc,
                                                     card ? card->inv_handle : nullptr)
                           : 14;
        // A failure is logged and not retried. The loop goes on to the next input, and the inputs
        // are rearmed afterwards either way.
        if (rc) {
            trace_isr("[HALVORN ISR ERROR]: FM raise Ext alm failed :0x%x\n", unsigned(rc));
            trace_isr(cleared ? "[HALVORN ISR ERROR]: FM CLEAR failed : 0x%x\n" : "[HALVORN ISR ERROR]: FM DECLARE failed : 0x%x\n",
                      unsigned(rc));
        }
    }
    // rearm_alarm_inputs expects the mask to be 0 on entry. door_alarm does this right after its
    // read, while here it waits until the contacts have been reported.
    swd_write_iofpga_intr_reg(ALARM_MASK, BASE_INST, 0);
    rearm_alarm_inputs();
}

// Holds the mask computed for the last known board type. An unknown type reuses it, or 0 if no
// known type has come through yet.
uint32_t g_top_mask = 0; // kept for a board type without valid bits (base board's thread only)

} // namespace

// Top-level entry: reads the pending bits, works out the mask for the board type and lets walk
// call a handler per bit. Each handler deals with its own second-level register before the top bit
// is acknowledged. The instance argument is unnamed because every access uses BASE_INST.
void one_ru_base_irq(swd_card_info_t *card, uint8_t, uint32_t count) {
    const uint32_t board = card ? card->board_type : 0;
    uint32_t pending = 0;
    if (reg_rd(TOP_SRC, &pending, BASE_INST) != 0) {
        trace_isr("[HALVORN ISR ERROR]: Failed to read iofpga %s board reg:0x%x\n", board_name(BASE_INST), unsigned(TOP_SRC));
        // After a failed read nothing counts as pending, so no handler is chosen, but walk is
        // still called with the mask for the board.
        pending = 0;
    }
    trace_isr("[HALVORN ISR]: BASE board ISR bit mask: 0x%x IRQ count %d\n", pending, int(count));
    const uint32_t valid = top_valid(board);
    // For a 0xD84 board with 0x100 pending the mask is 0xC84: the valid bits without the one being
    // handled.
    if (valid) g_top_mask = ~pending & valid;
    else trace_isr("[HALVORN ISR]: Unknown platform:0x%x  to clear int enable mask\n", board);
    Source top{BASE_INST, TOP_SRC, TOP_MASK, TOP_MIRROR};
    top.ack_src = false;
    // The full valid set, including the bits that the mask argument leaves out because they are
    // pending.
    top.reenable_bits = valid;
    const Group g = group_of(board);
    walk(top, pending, g_top_mask, [&](uint32_t m, uint32_t b) {
        if (g == Group::B) trace_isr("[HALVORN ISR]: BASE board int : %s recieved\n", top_name(m));
        // The group's own meaning of a bit is tried first and returns at once. Bits it does not
        // claim fall through to the shared switch below, so 0x80 reaches mx_status on every board
        // type.
        if (g == Group::A) {
            switch (m) {
            case 0x4: trace_isr("[HALVORN ISR]: PCI Switch Interrupt recieved - no handling present \n"); return Act::ack;
            case 0x100: slice_status(); return Act::ack;
            case 0x400: power_glitch_a(); return Act::ack;
            case 0x800: door_alarm(); return Act::ack;
            case 0x4000: switch_asic_fabric(); return Act::ack;
            default: break;
            }
        } else if (g == Group::B) {
            switch (m) {
            case 0x100: power_signal_glitch(); return Act::ack;
            case 0x400: switched_off(SLICE_SRC, SLICE_MASK, "Retimer"); return Act::ack;
            case 0x800: external_alarms(card); return Act::ack;
            case 0x4000: switched_off(ASIC_SRC, ASIC_MASK, "Qumron"); return Act::ack;
            default: break;
            }
        }
        switch (m) {
        case 0x8: alert_pin(); break;
        case 0x20: switched_off(AUTOPOLL_SRC, AUTOPOLL_MASK, "Auto Poll"); break;
        case 0x80: mx_status(); break;
        case 0x200: mifpga_crc(); break;
        // Bits without a handler are logged and still acknowledged. For a board in neither group
        // this includes 0x100, 0x400, 0x800 and 0x4000.
        default:
            trace_isr("[HALVORN ISR ERROR]: BASE board cannot handle UNKNOWN INTERRUPT bit: %d mask:0x%x\n", int(b), m);
        }
        return Act::ack;
    });
}

} // namespace halvorn::irq
