// The CPU board's interrupts (instance 0 of either system size): regulator alert pins, CPU
// errors, power-rail failures, fan-tray status, hardware-fatal conditions, board temperature.
#include "halvorn_irq.h"
#include "swd_seams.h"
#include "swd_util.h"

extern "C" {
// Serves one CPU board interrupt in two levels. cpu_board_irq reads the top source register and,
// for each known pending bit, calls the handler of that group, which reads its own source register
// and deals with the bits found there. A handler starts from a mask without the pending bits. Five
// of the seven routines leave the bit-by-bit work to walk and answer with an Act; cpu_error and
// fan_status loop themselves because they need extra register writes or exceptions. Handlers share
// no variables: state lives in the registers.
__attribute__((weak)) int slotwarden_self_reload_via_fm(uint32_t fault, const char *reason);
}

namespace halvorn::irq {
namespace {

// A VALID constant holds the bits a group may enable. TOP_VALID 0x1D88 is 0x1000, 0x800, 0x400,
// 0x100, 0x80 and 0x8, exactly the cases cpu_board_irq dispatches. The fixed unsigned type keeps
// expressions such as ~pending & VALID unsigned.
enum : uint32_t {
    TOP_SRC = 0x100, TOP_MASK = 0x104, TOP_ACK = 0x108, TOP_VALID = 0x1D88,
    ALERT_SRC = 0x120, ALERT_MASK = 0x140, ALERT_VALID = 0xE,
    ERR_SRC = 0x160, ERR_MASK = 0x164, ERR_MIRROR = 0x194, ERR_VALID = 0x7F,
    PF_SRC = 0x158, PF_MASK = 0x15C, PF_MIRROR = 0x190, PF_VALID = 0x1FFF,
    FAN_SRC = 0x170, FAN_MASK = 0x174, FAN_VALID = 0x7,
    HWF_SRC = 0x178, HWF_MASK = 0x17C, HWF_MIRROR = 0x19C, HWF_VALID = 0x7,
    TEMP_SRC = 0x180, TEMP_MASK = 0x184, TEMP_MIRROR = 0x1A0, TEMP_VALID = 0x1,
};

const char *alert_name(uint32_t bit) {
    switch (bit) {
    case 0x2: return "CPU_CPUVR_ALRT_INT";
    case 0x4: return "CPU_MEMVR_ALRT_INT";
    case 0x8: return "CPU_ADMVR_ALRT_INT";
    default: return "Invalid CPU Alert Pin Event";
    }
}

// Takes a bit index, unlike the name functions around it, which take a mask. The 13 names match
// the 13 bits of PF_VALID, so the order must follow the bits: 0x200 is index 9, CPUVCC.
const char *rail_name(uint32_t index) {
    static const char *const kRails[] = {"P3V3", "P1V7",   "P1V3", "P1V05", "P1V5", "PCH_3V3", "P2V5",
                                         "P1V2", "P0V6",   "CPUVCC", "P1V8", "P0V9", "P5V"};
    return index < sizeof kRails / sizeof kRails[0] ? kRails[index] : "Invalid Power Rail";
}

const char *top_name(uint32_t bit) {
    switch (bit) {
    case 0: return "None";
    case 0x8: return "SMBus/PMBus Alert Pin Interrupt";
    case 0x80: return "CPU ERROR Interrupt";
    case 0x100: return "Power Fail Interrupt";
    case 0x400: return "Fan Status Interrupt";
    case 0x800: return "HW Fatal Interrupt";
    case 0x1000: return "CPU BRD Over Temp Interrupt";
    default: return "Unknown Event";
    }
}

// The joined text is cut at 255 characters.
void board_shut(const char *prefix, const char *name) {
    char text[256];
    snprintf(text, sizeof text, "%s%s", prefix, name);
    emit_iofpga_board_shut("CPU", text);
}

void alert_pin() {
    const Source s{CPU_INST, ALERT_SRC, ALERT_MASK};
    const uint32_t pending = read_source(ALERT_SRC, CPU_INST);
    // With 0x2 pending the starting mask is 0xC, so the two other alerts stay enabled meanwhile.
    walk(s, pending, ~pending & ALERT_VALID, [](uint32_t m, uint32_t b) {
        if (m == 0x1) return Act::skip;
        // A bit above the three known alerts ends the walk, after the full mask 0xE has been put
        // back so that the known alerts are not left off.
        if (m > 0x8) {
            trace_isr("[HALVORN ISR ERROR]: CPU board  Alert Pin interrupt invalid %d bit is received...\n", int(b));
            swd_write_iofpga_intr_reg(ALERT_MASK, CPU_INST, ALERT_VALID);
            return Act::stop;
        }
        board_shut("CPU IOFPGA Alert Pin interrupt: ", alert_name(m));
        return Act::ack;
    });
}

void cpu_error() {
    const uint32_t pending = read_source(ERR_SRC, CPU_INST);
    // Bits 0x10 and up stay latched: the mask is left as it is while one of them is pending.
    uint32_t mask = 0;
    // With 0x5 pending the mask starts as 0x7A. Bit 0x1 is served first: 0x4 is written to the
    // source and the mask becomes 0x7B; after bit 0x4 the source gets 0 and the mask is 0x7F
    // again.
    if (pending <= 0xF) {
        mask = ~pending & ERR_VALID;
        swd_write_iofpga_intr_reg(ERR_MASK, CPU_INST, mask);
    }
    for (uint32_t left = pending; left;) {
        // Isolates the lowest set bit: 0x6 gives 0x2. It is taken out of left at once, so the
        // continue paths below cannot loop forever.
        const uint32_t m = left & (~left + 1);
        left &= ~m;
        // Latched conditions: reported, never acknowledged.
        if (m >= 0x10 && m <= 0x40) {
            emit_cpu_err_intr(cpu_error_name(m));
            continue;
        }
        switch (m) {
        case 0x1:
        case 0x2:
        case 0x4: {
            // Starts empty so that the trace has a valid string even if the command puts nothing
            // there.
            char why[128] = "";
            // The script gets the bit itself (1, 2 or 4), not an index. Its failure is traced and
            // the event is still sent and acknowledged.
            if (swd_run_shell_cmd(why, sizeof why, "/etc/rc.d/init.d/cpu_intr_mask.sh %d", int(m)) != 0)
                trace_isr("[HALVORN ISR ERROR]: Failed to mask %s interrupt err:%s, anyways move ahead with rest of the "
                          "action it may help\n",
                          cpu_error_name(m), why);
            if (m == 0x4) emit_cpu_board_intr("ERR_CORR CPU_ERROR_0", "No action required");
            else if (m == 0x2) emit_cpu_board_intr("ERR_NONFATAL CPU_ERROR_1", "No action required");
            else emit_cpu_board_intr("ERR_FATAL CPU_ERROR_2", "No action required");
            break;
        }
        case 0x8: {
            // Reported before the reload is asked for, with a second in between, because a reload
            // that succeeds may leave no chance to report afterwards.
            emit_cpu_err_intr("CPU_FIVR_FAULT");
            swd_sleep_ms(1000);
            // The reload function is a weak symbol and null when nothing defines it; 14 then takes
            // the failure path. If the call returns, the bit is acknowledged like the others.
            const int rc = slotwarden_self_reload_via_fm
                               ? slotwarden_self_reload_via_fm(0, "CPU_FIVR_FAULT error. Triggering cold reset to recover.")
                               : 14;
            if (rc) trace_isr("[HALVORN ISR ERROR]: CPU board: Reset failed : 0x%x\n", unsigned(rc));
            break;
        }
        // Bits above 0x40 come here; continue skips the acknowledge and the mask write.
        default:
            trace_isr("[HALVORN ISR]: 0x%x interrupt mask on CPU ERR Source Reg is Unused\n", m);
            continue;
        }
        // left no longer holds the served bit, so this write clears it and keeps those still to be
        // served. The mask follows last: enabling the bit while its source is still set could
        // raise the interrupt again.
        swd_write_iofpga_intr_reg(ERR_SRC, CPU_INST, left);
        if (debug()) swd_write_iofpga_intr_reg(ERR_MIRROR, CPU_INST, left);
        mask |= m;
        swd_write_iofpga_intr_reg(ERR_MASK, CPU_INST, mask);
    }
}

void power_fail() {
    const Source s{CPU_INST, PF_SRC, PF_MASK, PF_MIRROR};
    const uint32_t pending = read_source(PF_SRC, CPU_INST);
    walk(s, pending, ~pending & PF_VALID, [](uint32_t m, uint32_t b) {
        // Bits beyond the last rail are traced and acknowledged without a report.
        if (m > 0x1000) {
            trace_isr("[HALVORN ISR]: 0x%x insterrupt mask on PWR FAIL Source Reg is Unused\n", m);
            return Act::ack;
        }
        trace_isr("[HALVORN ISR]: CPU board Power Fail interrupt event rcvd: %s\n", rail_name(b));
        board_shut("CPU IOFPGA Power Fail interrupt event: ", rail_name(b));
        return Act::ack;
    });
}

void fan_status() {
    const uint32_t pending = read_source(FAN_SRC, CPU_INST);
    // With fan 1 changed (0x2) the mask is 0x5 during handling and 0x7 afterwards.
    uint32_t mask = ~pending & FAN_VALID;
    swd_write_iofpga_intr_reg(FAN_MASK, CPU_INST, mask);
    for (uint32_t left = pending; left;) {
        const uint32_t m = left & (~left + 1);
        // The count of trailing zeros is undefined for 0; the loop condition rules that out.
        const uint32_t b = uint32_t(__builtin_ctz(m));
        left &= ~m;
        // Bits are taken lowest first, so valid fans have been served by now. The full mask is
        // restored and the invalid bit stays unacknowledged.
        if (m > 0x4) {
            trace_isr("[HALVORN ISR ERROR]: CPU board FAN Status interrupt invalid %d bit is received...\n", int(b));
            swd_write_iofpga_intr_reg(FAN_MASK, CPU_INST, FAN_VALID);
            return;
        }
        trace_isr("[HALVORN ISR]: Notifying the Fan Tray plugin for Fan %d presence change event\n", int(b));
        send_ft_event(0, b, nullptr);
        swd_write_iofpga_intr_reg(FAN_SRC, CPU_INST, left);
        mask |= m;
        swd_write_iofpga_intr_reg(FAN_MASK, CPU_INST, mask);
        // A fan presence change enables the fan-fatal interrupt again.
        uint32_t fatal = 0;
        // Sets bit 0x1 alone and keeps the rest, 0x6 becoming 0x7. Nothing is written if the read
        // failed or the bit is already on.
        if (reg_rd(HWF_MASK, &fatal, CPU_INST) == 0 && !(fatal & 0x1))
            swd_write_iofpga_intr_reg(HWF_MASK, CPU_INST, fatal | 0x1);
    }
}

void hw_fatal() {
    Source s{CPU_INST, HWF_SRC, HWF_MASK, HWF_MIRROR};
    // The conditions are not to be enabled again after the acknowledge, as they would if they went
    // on holding; fan_status gives the fan bit back.
    s.reenable = false;
    const uint32_t pending = read_source(HWF_SRC, CPU_INST);
    walk(s, pending, ~pending & HWF_VALID, [](uint32_t m, uint32_t) {
        if (m == 0x1) {
            trace_isr("[HALVORN ISR]: CPU Board Fan Fatal Error interrupt has occurred\n");
            emit_cpu_interrupt("CPU Board Fan Fatal Error interrupt has occurred");
        } else if (m == 0x2) {
            trace_isr("[HALVORN ISR]: CPU Board Power Rail Fault interrupt has occurred\n");
            emit_iofpga_board_shut("CPU", "CPU Board Power Rail Fault interrupt has occurred");
        } else {
            trace_isr("[HALVORN ISR]: 0x%x interrupt Mask on CPU HW Fatal Source Reg is Unused\n", m);
        }
        return Act::ack;
    });
}

// A single bit is known here; others are traced and acknowledged too.
void board_temp() {
    const Source s{CPU_INST, TEMP_SRC, TEMP_MASK, TEMP_MIRROR};
    const uint32_t pending = read_source(TEMP_SRC, CPU_INST);
    walk(s, pending, ~pending & TEMP_VALID, [](uint32_t m, uint32_t) {
        if (m == 0x1) {
            trace_isr("[HALVORN ISR]: CPU Board Temp sensor has exceeded the threshold value...For system protection the "
                      "system shall be shut down\n");
            emit_iofpga_board_shut("CPU", "CPU Board Temp sensor has exceeded the threshold value...");
        } else {
            trace_isr("[HALVORN ISR]:  0x%x interrupt Mask on CPU BRD Source Reg is Unused\n", m);
        }
        return Act::ack;
    });
}

} // namespace

void cpu_board_irq(swd_card_info_t *, uint8_t, uint32_t) {
    Source top{CPU_INST, TOP_SRC, TOP_MASK};
    // The top level alone is given an acknowledge register; the handlers below work with source
    // and mask.
    top.ack_first = TOP_ACK;
    const uint32_t pending = read_source(TOP_SRC, CPU_INST);
    // Several groups can be served in one call: 0x180 pending runs cpu_error and power_fail,
    // starting from mask 0x1C08.
    walk(top, pending, ~pending & TOP_VALID, [](uint32_t m, uint32_t b) {
        trace_isr("[HALVORN ISR]: CPU board int : %s recieved\n", top_name(m));
        switch (m) {
        case 0x8: alert_pin(); break;
        case 0x80: cpu_error(); break;
        case 0x100: power_fail(); break;
        case 0x400: fan_status(); break;
        case 0x800: hw_fatal(); break;
        case 0x1000: board_temp(); break;
        // An unknown bit is acknowledged as well, after the trace.
        default:
            trace_isr("[HALVORN ISR ERROR]: CPU board cannot handle UNKNOWN INTERRUPT bit: %d mask: 0x%x\n", int(b), m);
        }
        return Act::ack;
    });
}

} // namespace halvorn::irq
