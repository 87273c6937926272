// Status decode of one supply: the PMBus status registers turned into the record's four words
// through soak counters, recovery by CLEAR_FAULTS or power cycles, standby detection, and the
// report of a change. Runs on the plug-in's loop only (leaf 2 and the OIR refresh).
#include <cstring>
#include <initializer_list>

#include "psu_internal.h"
#include "psu_part2.h"
#include "psu_status.h"

namespace psu {
namespace {

// PMBus command codes of the status registers; 0x80 falls between kOther and kFans and is not in
// the read table.
enum : uint32_t { kByte = 0x78, kWord = 0x79, kVout = 0x7A, kIout = 0x7B, kInput = 0x7C, kTemp = 0x7D, kCml = 0x7E,
                  kOther = 0x7F, kFans = 0x81 };
constexpr uint32_t kFaultFan = 0x100, kFaultIoc = 0x200, kFaultVov = 0x400, kFaultOt = 0x1000, kFaultOring = 0x20000,
                   kFaultInput = 0x40000, kFaultOutput = 0x80000, kFaultReadErr = 0x8000000;
constexpr uint32_t kHwOff = 0x8, kHwPowerBad = 0x40, kHwInputOff = 0x40000;
constexpr uint32_t kWarnOt = 0x1, kWarnComm = 0x8, kWarnIinOc = 0x400, kWarnPinOp = 0x800;
// The last three have the same bit values as kFaultInput, kFaultOutput and kFaultReadErr.
// fold_presence ORs them from misc into fault without translating, so the two sets must stay
// equal.
constexpr uint32_t kMiscVolt = 0x2, kMiscFan = 0x100, kMiscInputBad = 0x40000, kMiscOutputBad = 0x80000,
                   kMiscReadErr = 0x8000000;
constexpr uint32_t kOldFpga = 0x2019;
constexpr uint8_t kMaxCycles = 3;

// Outlives the passes, unlike the words: a Pass starts with its words at zero, and a latched row
// sets its bit again from the counter. The first index is the row's counter number, the second the
// supply.
uint8_t g_soak[kSoakCounters][PSU_MAX];
bool g_first_pass = true;

// Indexes Pass::old and Pass::now; the order must match the list that initialises old: faults,
// hw_events, warnings, misc.
enum Word { kFault, kHw, kWarn, kMisc, kWords };

// One pass over one supply: its inputs, the words it builds, its flags.
struct Pass {
    uint32_t p;
    psu_pem_info_t &pm;
    uint32_t ct;
    // daxel, h7 and delta_psu are asked of the supply, mirrow, lumbo and vorra of the chassis.
    // More than one may hold, so the order of the else-if chains in decode decides which rows run.
    bool daxel, h7, mirrow, lumbo, vorra, delta_psu;
    // The words as the last reported pass stored them: they tell a row whether its bit is new, and
    // report whether anything changed.
    uint32_t old[kWords];
    uint32_t now[kWords] = {};
    // cycle and soaking gather over the whole pass; changed is cleared before each register and
    // decides only whether that register is traced.
    bool cycle = false, soaking = false, changed = false;

    // One row: returns whether its word bit is set after the step.
    bool row(uint32_t value, uint32_t mask, Word w, uint32_t bit, uint32_t counter, uint8_t length = 5) {
        psu_soak_status_bit(value, mask, g_soak[counter][p], now[w], bit, pm.alarm_soaking, soaking, changed, length, old[w]);
        return (now[w] & bit) != 0;
    }
    // A row whose latched bit asks for a power cycle (when pc holds).
    void row_pc(uint32_t value, uint32_t mask, Word w, uint32_t bit, uint32_t counter, bool pc, uint8_t length = 5) {
        // row must stay on the left of the &&, or a supply with pc false would no longer step its
        // counter.
        if (row(value, mask, w, bit, counter, length) && pc) cycle = true;
    }
};

// OFF and POWER_GOOD# soaking or latched hold the supply's FPD items; once both are idle again a
// held item's versions are read anew, the supply may have come back with other firmware.
void update_fpd_blocked(uint32_t p) {
    psu_pem_info_t &pm = psu_cb.pem[p];
    // Any non-zero counter holds, so an item is blocked from the first pass that sees the bit,
    // well before the bit latches.
    const bool hold = g_soak[0][p] || g_soak[1][p];
    bool released = false;
    {
        // The lock covers the flags alone; its scope ends before the version reads below.
        FpdLock fpd;
        for (uint32_t i = 0; i < pm.fpd_cnt && pm.fpd; ++i) {
            psu_fpd_info_t &f = pm.fpd[i];
            if (hold) f.blocked = 1;
            else if (f.blocked) f.blocked = 0, released = true;
        }
    }
    if (!released) return;
    if (delta_group(chassis())) halvorn_psu_read_mfr_revision(p);
    halvorn_pem_get_fw_version(p, 0);
}

// Steps the rows of one register. A row must run on every pass in which its register was read, bit
// set or not, because the clear bit is what returns the counter to idle. No counter may be stepped
// twice in a pass, or its soak time would halve.
void decode(Pass &s, uint32_t reg, uint32_t v, bool byte_read) {
    const psu_pem_info_t &pm = s.pm;
    switch (reg) {
    case kByte:
        s.row(v, 0x40, kHw, kHwOff, 0);
        break;
    case kWord:
        // STATUS_WORD's low byte is STATUS_BYTE: OFF is stepped once a pass, from here only when
        // STATUS_BYTE could not be read.
        if (!byte_read) s.row(v, 0x40, kHw, kHwOff, 0);
        s.row(v, 0x800, kHw, kHwPowerBad, 1);
        break;
    case kVout:
        s.row_pc(v, 0x80, kFault, kFaultVov, 2, true);
        if (s.daxel) {
            s.row_pc(v, 0x10, kFault, kFaultOutput, 3, pm.dc && pm.vendor == 2);
            s.row(v, 0x04, kHw, kHwPowerBad, 4);
        } else if (s.mirrow) {
            s.row(v, 0x10, kFault, kFaultOutput, 3);
            s.row(v, 0x04, kHw, kHwPowerBad, 4);
        } else if (s.lumbo || s.vorra) {
            // Length 10 instead of 5: the output fault latches on the eleventh pass in a row, not
            // the sixth, and asks for a power cycle from then on.
            s.row_pc(v, 0x10, kFault, kFaultOutput, 3, true, 10);
            s.row(v, 0x40, kMisc, kMiscVolt, 5);
            s.row(v, 0x20, kMisc, kMiscVolt, 6);
        } else if (s.delta_psu) {
            s.row(v, 0x10, kFault, kFaultOutput, 3);
            s.row(v, 0x40, kMisc, kMiscVolt, 5);
            s.row(v, 0x20, kMisc, kMiscVolt, 6);
        }
        break;
    case kIout:
        if (s.daxel || s.mirrow) s.row_pc(v, 0x80, kFault, kFaultIoc, 7, s.daxel && ((pm.dc && pm.vendor == 2) || pm.vendor == 1));
        else if (s.lumbo) s.row_pc(v, 0x80, kFault, kFaultIoc, 7, true, 10);
        else s.row(v, 0x80, kFault, kFaultIoc, 7);
        if (!s.daxel && !s.mirrow && !s.delta_psu) s.row(v, 0x40, kFault, kFaultIoc, 8);
        if (!s.daxel && !s.mirrow && (s.lumbo || s.delta_psu)) s.row(v, 0x20, kMisc, kMiscVolt, 9);
        break;
    case kInput:
        if (s.daxel) {
            s.row(v, 0x08, kHw, kHwPowerBad, 10);
            if (s.h7) s.row(v, 0x80, kFault, kFaultInput, 11);
        } else if (s.mirrow) {
            s.row(v, 0x08, kHw, kHwPowerBad, 12);
            s.row(v, 0x02, kWarn, kWarnIinOc, 13);
            s.row(v, 0x01, kWarn, kWarnPinOp, 14);
        } else {
            s.row(v, 0x80, kFault, kFaultInput, 15);
            s.row(v, 0x10, kFault, kFaultInput, 16);
            if (s.lumbo || s.vorra) s.row(v, 0x08, kHw, kHwInputOff, 10);
            if (s.lumbo || s.vorra || s.delta_psu) {
                s.row(v, 0x40, kMisc, kMiscVolt, 17);
                s.row(v, 0x20, kMisc, kMiscVolt, 18);
            }
            // Excluding lumbo and vorra keeps counter 10 to one step a pass, since their row above
            // uses it too.
            if (!s.lumbo && !s.vorra && s.delta_psu) s.row(v, 0x08, kHw, kHwPowerBad, 10);
        }
        break;
    case kTemp:
        s.row(v, 0x80, kFault, kFaultOt, 19);
        s.row(v, 0x40, kWarn, kWarnOt, 20);
        break;
    case kCml:
        // On vorra and mirrow the register is read but steps no row; lumbo looks at one of the
        // three bits the others take.
        if (!s.vorra && !s.mirrow) s.row(v, s.lumbo ? 0x20 : 0xE0, kWarn, kWarnComm, 21);
        break;
    case kOther:
        s.row(v, 0x02, kFault, kFaultOring, 22);
        break;
    case kFans:
        if (s.daxel) {
            s.row_pc(v, 0x80, kFault, kFaultFan, 23, pm.vendor == 3 || pm.vendor == 2);
            s.row(v, 0x20, kMisc, kMiscFan, 24);
            if (pm.vendor != 3) s.now[kMisc] &= ~kMiscFan;
        }
        s.row(v, 0x80, kFault, kFaultFan, 25);
        if (!s.mirrow) {
            s.row(v, 0x40, kFault, kFaultFan, 26);
            // Both fans' warnings soak on one counter: the OR of the two bits, so that one fan's
            // warning is not restarted every pass by the other's absence.
            s.row(v, s.delta_psu ? 0x30 : 0x20, kMisc, kMiscFan, 27);
        }
        break;
    default: break;
    }
}

// CLEAR_FAULTS, or up to three power cycles and then the persistent fault, for the supplies the
// chassis lets the plug-in recover.
void recover(Pass &s) {
    const uint32_t p = s.p;
    psu_pem_info_t &pm = s.pm;
    const bool words = s.now[kFault] || s.now[kWarn] || s.now[kMisc];
    const bool allowed = !delta_group(s.ct) || s.delta_psu || is_new_2kw_bellpower_fw(p);
    if (words && allowed) {
        const uint32_t pec = pm.vendor == 1 || pm.vendor == 4 || pm.vendor == 5;
        if (!s.cycle) {
            halvorn_psu_clear_fault(p, pec);
        } else if (pm.cycles < kMaxCycles) {
            halvorn_psu_power_cycle(p, pec, 2);
            pm.skip_decode = 1;
            ++pm.cycles;
        } else if (pm.cycles == kMaxCycles) {
            emit(&ysm_msg_rec_psu_pm_under_persistent_fault, int(p));
            tmain("PEM %d reached max power cycle cnt\n", p);
            ++pm.cycles;
        }
    }
    // While a cycle is still wanted, the count and the skip mark set above must survive. The first
    // decoded pass that wants none resets both.
    if (s.cycle) return;
    if (pm.cycles > kMaxCycles) tmain("PEM %d recovered from persistent fault\n", p);
    pm.skip_decode = 0;
    pm.cycles = 0;
}

void detect_standby(Pass &s) {
    psu_pem_info_t &pm = s.pm;
    const uint32_t p = s.p;
    // Needs the words before fold_presence: once a bad output is folded into misc, this test would
    // end the standby that the bad output is meant to reveal.
    if (!pm.input_ok || pm.alarm_soaking || s.now[kFault] || s.now[kWarn] || s.now[kMisc]) {
        pm.standby = 0;
        return;
    }
    if (pm.standby) {
        if (pm.output_ok) {
            tmain("PEM %d clearing stby mode\n", p);
            pm.standby = 0;
        }
        return;
    }
    // Doubles as the decision and as the trace format. Supplies that are neither daxel nor on a
    // mirrow or lumbo chassis leave it null and do not enter standby.
    const char *what = nullptr;
    if (s.daxel && (!pm.output_ok || (s.now[kHw] & kHwOff))) what = "PEM %d (1100W) in stby mode.\n";
    else if (s.mirrow && ((s.now[kHw] & kHwPowerBad) || !pm.output_ok)) what = "PEM %d (400W) in stby mode\n";
    else if (s.lumbo && !pm.output_ok) what = "PEM %d (1200W/930W) in stby mode\n";
    if (!what) return;
    tmain(what, p);
    emit(&ysm_msg_rec_psu_pm_not_inserted_properly, int(p));
    // Keeps the message to one per standby: later passes take the branch above until the output is
    // good or the first test fails.
    pm.standby = 1;
}

void fold_presence(Pass &s) {
    const psu_pem_info_t &pm = s.pm;
    // Only the low 24 bits of the version are compared, so the top byte has no influence on the
    // choice.
    if ((fpga_version & 0xFFFFFF) > kOldFpga || !four_slot_group(s.ct)) {
        if (!pm.input_ok) s.now[kMisc] |= kMiscInputBad;
        if (!pm.output_ok) s.now[kMisc] |= kMiscOutputBad;
    } else if (!(pm.dc ? pm.output_ok : pm.input_ok)) {
        // The old four-slot FPGA shows one OK bit: the output's on a DC supply, the input's else.
        s.now[kMisc] |= kMiscInputBad;
    }
    // Has to come before the fold below, which puts the bad input into the fault word and would
    // make this condition false. The bit is set at once, without a soak.
    if (s.mirrow && !pm.input_ok && !pm.alarm_soaking && !s.now[kFault] && !s.now[kWarn]) s.now[kHw] |= kHwOff;
    s.now[kFault] |= s.now[kMisc] & (kMiscReadErr | kMiscInputBad | kMiscOutputBad);
}

void report(Pass &s, uint32_t notify) {
    psu_pem_info_t &pm = s.pm;
    const uint32_t p = s.p;
    const bool ready = notify && pm.soak == 0 && pm.reported && (pm.flags & PSU_F_SW_READY);
    // post_fpd forces the store and the report even when the four words are unchanged, since the
    // upgrade interrupted an earlier pass.
    if (std::memcmp(s.old, s.now, sizeof s.old) != 0 || pm.post_fpd) {
        pm.faults = s.now[kFault], pm.hw_events = s.now[kHw], pm.warnings = s.now[kWarn], pm.misc = s.now[kMisc];
        tmain("%s: PEM(%d) Update fault: 0x%x/0x%x, hw event 0x%x/0x%x, warnings 0x%x/0x%x, misc 0x%x/0x%x. Post FPD Update:(%s)\n",
              "halvorn_psu_update_pem_fault_status", p, s.old[kFault], s.now[kFault], s.old[kHw], s.now[kHw], s.old[kWarn],
              s.now[kWarn], s.old[kMisc], s.now[kMisc], pm.post_fpd ? "Yes" : "No");
        pm.post_fpd = 0;
        if (ready) {
            halvorn_psu_vdui_capi_notify_pem_eid_data(p);
            tmain("PEM(%d) fault/warning status sent.\n", p);
        }
    }
    // Runs on each ready pass, changed or not, but waits while any row still soaks.
    if (ready && !pm.alarm_soaking) halvorn_psu_plugin_sync_led_state(p, 0);
}

} // namespace

// The modulo keeps any index inside the array: counter 28 wraps to 0.
uint8_t &soak_counter(uint32_t counter, uint32_t p) { return g_soak[counter % kSoakCounters][p % PSU_MAX]; }

void status_reset() {
    std::memset(g_soak, 0, sizeof g_soak);
    g_first_pass = true;
}

// The bit appears once the condition has lasted length + 1 passes. With length 5 the counter goes
// 0, 5, 4, 3, 2, 1, and the sixth pass latches it at 255 and sets the bit; one pass without the
// condition starts over. word is only added to, so the caller must pass it in cleared. length must
// lie in 1..254: 0 would never latch and 255 would latch at once.
void psu_soak_status_bit(uint32_t status, uint32_t mask, uint8_t &counter, uint32_t &word, uint32_t bit,
                         uint8_t &alarm_soaking, bool &soaking, bool &changed, uint8_t length, uint32_t prev) {
    if (!(status & mask)) {
        counter = 0;
        if (prev & bit) changed = true;
        return;
    }
    if (!(prev & bit)) changed = true;
    switch (counter) {
    case 0:
        counter = length;
        alarm_soaking = 1;
        soaking = true;
        break;
    case kSoakLatched: word |= bit; break;
    case 1:
        word |= bit;
        counter = kSoakLatched;
        break;
    default:
        --counter;
        soaking = true;
        break;
    }
}

} // namespace psu

using namespace psu;

extern "C" {

uint64_t halvorn_psu_update_pem_fault_status(uint32_t p, uint32_t notify) {
    const char *fn = "halvorn_psu_update_pem_fault_status";
    if (!valid_psu(p)) return PSU_RC_INVALID;
    psu_pem_info_t &pm = psu_cb.pem[p];
    if (!(pm.flags & PSU_F_IDPROM_TRIED)) return PSU_RC_SKIPPED;
    // The pass after a power cycle is dropped whole: counters and stored words stay as they were.
    if (pm.skip_decode) {
        pm.skip_decode = 0;
        return PSU_RC_SKIPPED;
    }
    const uint32_t ct = chassis();
    Pass s{p, pm, ct, is_psu_daxel_family_type(p) != 0, is_psu_daxel_family_H7_type(p) != 0, mirrow_group(ct),
           lumbo_group(ct), vorra_group(ct), is_halvorn_oc_delta_psu(p) != 0, {pm.faults, pm.hw_events, pm.warnings, pm.misc}};
    static const struct {
        uint32_t reg, len;
    } kRegs[] = {{kByte, 1}, {kWord, 2}, {kVout, 1}, {kIout, 1}, {kInput, 1}, {kTemp, 1}, {kCml, 1}, {kOther, 1}, {kFans, 1}};
    uint64_t rc = 0;
    bool byte_read = false;
    for (uint32_t i = 0; i < sizeof kRegs / sizeof kRegs[0]; ++i) {
        const uint32_t reg = kRegs[i].reg;
        if (reg == kOther && !s.mirrow) continue;
        uint32_t v = 0;
        rc = halvorn_psu_read_hw_register(p, 40, reg, kRegs[i].len, &v);
        if (rc == PSU_RC_FPD_BUSY) {
            // The upgrade holds the bus: nothing decoded, and the next pass reports whatever it finds.
            pm.post_fpd = 1;
            return PSU_RC_SKIPPED;
        }
        // A failed read steps no row, so its counters keep their place and a latched fault stays
        // latched, though its bit is missing from this pass's words.
        if (rc) {
            terr("%s: Failed to read fault reg. PEM[%d] index %d 0x%x.\n", fn, p, i, reg);
            s.now[kMisc] |= kMiscReadErr;
        } else {
            s.changed = false;
            decode(s, reg, v, byte_read);
            if (reg == kByte) byte_read = true;
            if (s.changed || g_first_pass) tmain("PEM %d register [0x%x] Fault status :0x%x.\n", p, reg, v);
            // 0x94 is 0x80, 0x10 and 0x04 together, the bits behind counters 2, 3 and 4. The power
            // dump is taken while one of them is still counting, once a pass at most.
            if (reg == kVout && (v & 0x94))
                for (uint32_t c : {2u, 3u, 4u})
                    if (g_soak[c][p] && g_soak[c][p] != kSoakLatched) {
                        tmain("%s: PEM %d VOUT alarm in soaking mode. Fault:0x%x.\n", fn, p, v);
                        halvorn_psu_dump_pem_power(p);
                        break;
                    }
            if (reg == kCml && (s.now[kWarn] & kWarnComm)) tmain("PEM %d PEC error observed 0x%x.\n", p, v);
        }
        // Follows both registers because OFF steps counter 0 and POWER_GOOD# counter 1.
        if (reg == kByte || reg == kWord) update_fpd_blocked(p);
    }
    // One flag serves all supplies: the first pass that reaches this point ends the full trace for
    // every one of them.
    g_first_pass = false;
    if (s.soaking)
        tmain("%s: PEM %d under alarm soaking condition. fault 0x%x, hw_event 0x%x, warning 0x%x MISC 0x%x.\n", fn, p,
              s.now[kFault], s.now[kHw], s.now[kWarn], s.now[kMisc]);
    else
        pm.alarm_soaking = 0;
    // The order matters: recovery and standby judge the words before the presence bits are folded
    // in, and the report must come last to store the finished words.
    recover(s);
    detect_standby(s);
    fold_presence(s);
    report(s, notify);
    return rc;
}

uint64_t halvorn_psu_decode_status(uint32_t p, uint32_t notify) { return halvorn_psu_update_pem_fault_status(p, notify); }

} // extern "C"
