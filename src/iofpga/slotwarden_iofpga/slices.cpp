// Slice power, reset, health and PCI sequences over the table's access descriptions.
#include <cstring>

#include "iofpga_slice.h"
#include "iofpga_trace.h"
#include "sequence.h"
#include "swd_seams.h"

using iofpga::set_text;
namespace seq = iofpga::seq;

namespace {

// Must name the highest operation number, because check refuses anything above it.
constexpr uint32_t kMaxOp = IOFPGA_SLICE_OP_INBAND_STOP;

// For these operations the caller's slice number is ignored: check skips it, and the sequences
// that accept them address all devices instead.
bool addresses_all(uint32_t op) {
    return op == IOFPGA_SLICE_OP_POWER_ON_ALL || op == IOFPGA_SLICE_OP_POWER_OFF_ALL ||
           op == IOFPGA_SLICE_OP_POWER_CYCLE_ALL || op == IOFPGA_SLICE_OP_GET_ALL_POWER_STATUS ||
           op == IOFPGA_SLICE_OP_PCI_RESCAN_ALL;
}

// Without a table the count is 0, which makes check refuse every single-slice operation.
uint32_t slice_count(uint32_t board) {
    auto f = seq::slot(&iofpga_hal_vft_t::iofpga_hal_get_num_slices);
    return f ? f(board) : 0;
}

// A slice number equal to the count is refused here too: the tables index lists by it.
int check(uint32_t board, uint32_t op, uint32_t slice, char *text, uint32_t size) {
    // The buffer is tested first because each later refusal writes its reason there; without a
    // usable buffer the caller gets just the 22.
    if (!seq::text_ok(text, size)) return 22;
    if (op > kMaxOp) {
        set_text(text, size, "Invalid slice operation = %d", static_cast<int>(op));
        return 22;
    }
    if (addresses_all(op)) return 0;
    uint32_t count = slice_count(board);
    // With a count of 4, slices 0 to 3 pass and 4 is refused.
    if (slice >= count) {
        set_text(text, size, "Invalid slice number of %d (max instance = %d)", static_cast<int>(slice),
                 static_cast<int>(count));
        return 22;
    }
    return 0;
}

// Reports that the table gave no access description. Leaves out the slice number when all slices
// are addressed, since 0xFFFF would read like a real one.
void missing(char *text, uint32_t size, uint32_t slice, uint32_t op, const char *why) {
    if (slice == seq::kAll)
        set_text(text, size, "Slice operation '%s' failed due to missing IOFPGA access info: %s", iofpga_slice_op_name(op), why);
    else
        set_text(text, size, "Slice %d operation '%s' failed due to missing IOFPGA access info: %s", static_cast<int>(slice),
                 iofpga_slice_op_name(op), why);
}

// Reports a failed register access, with rc turned into text through a local buffer so that
// threads do not share one.
void access_error(char *text, uint32_t size, uint32_t slice, uint32_t op, int rc) {
    char e[64];
    const char *es = seq::err_text(rc, e, sizeof e);
    if (slice == seq::kAll)
        set_text(text, size, "Slice operation '%s' failed due to IOFPGA access error: %s", iofpga_slice_op_name(op), es);
    else
        set_text(text, size, "Slice %d operation '%s' failed due to IOFPGA access error: %s", static_cast<int>(slice),
                 iofpga_slice_op_name(op), es);
}

// Writes the reset target and lets the table's PCIe-reset hook adjust the value first.
void pcie_hook(uint32_t board, uint32_t reg2_read, const iofpga_reset_ctrl_t &r, uint32_t &value, uint8_t clearing) {
    // The hook receives the address of the value, so it can change what is written next; without a
    // hook the value stays as computed. clearing is 1 when the mask 2 bits are being cleared and 0
    // when they are being set.
    if (auto f = seq::slot(&iofpga_hal_vft_t::iofpga_hal_pcie_reset_ctrl)) f(board, reg2_read, &r, &value, clearing);
}

} // namespace

extern "C" {

const char *iofpga_slice_op_name(uint32_t op) {
    static constexpr const char *kNames[] = {"none",      "power-on all",        "power-off all",       "power-cycle all",
                                             "power-on",  "power-off",           "power-cycle",         "get all power status",
                                             "get power status", "reset",        "in-reset",            "out-reset",
                                             "pci rescan all",   "pci rescan"};
    return op < sizeof kNames / sizeof kNames[0] ? kNames[op] : "Unknown slice operation";
}

// Validates the arguments, fetches the power-control record from the table, maps the operation to
// on, off or cycle and leaves the register work to seq::power. Operations of another kind, such as
// a reset, pass check but are refused with 22 before any register is touched.
int iofpga_slice_power_ctrl(uint32_t board, uint32_t op, uint32_t slice, char *text, uint32_t size) {
    if (int rc = check(board, op, slice, text, size)) return rc;
    // From here on the table and the error texts see 0xFFFF instead of whatever slice number was
    // passed.
    if (addresses_all(op)) slice = seq::kAll;
    iofpga_pwr_ctrl_t r{};
    char why[seq::kSlotText] = "";
    if (int rc = seq::describe(&iofpga_hal_vft_t::iofpga_hal_slice_power_ctrl, why, board, slice, &r)) {
        missing(text, size, slice, op, why);
        return rc;
    }
    seq::Power p;
    if (op == IOFPGA_SLICE_OP_POWER_OFF_ALL || op == IOFPGA_SLICE_OP_POWER_OFF) p = seq::Power::off;
    else if (op == IOFPGA_SLICE_OP_POWER_CYCLE_ALL || op == IOFPGA_SLICE_OP_POWER_CYCLE) p = seq::Power::cycle;
    else if (op == IOFPGA_SLICE_OP_POWER_ON_ALL || op == IOFPGA_SLICE_OP_POWER_ON) p = seq::Power::on;
    else {
        set_text(text, size, "Slice operation '%s' is not a supported operation for controlling slice power",
                 iofpga_slice_op_name(op));
        return 22;
    }
    // The fault type passed here is the one that turns a slice power-on into an injected failure.
    int rc = seq::power(p, r, board, SWD_BOOTUP_FI_SLICE_POWER_UP, "slice", "slice power on operation", text, size);
    if (rc) access_error(text, size, slice, op, rc);
    return rc;
}

// Reads one status register and takes both the power state and the rail error code from it. Being
// off is not an error in itself: the call fails with 22 only when the power is off and failure
// bits are set, and *powered is already 0 by then.
int iofpga_slice_get_power_status(uint32_t board, uint32_t op, uint32_t slice, uint8_t *powered, char *text,
                                  uint32_t size) {
    if (int rc = check(board, op, slice, text, size)) return rc;
    if (!powered) return 22;
    if (addresses_all(op)) slice = seq::kAll;
    iofpga_pwr_status_t r{};
    char why[seq::kSlotText] = "";
    if (int rc = seq::describe(&iofpga_hal_vft_t::iofpga_hal_slice_get_power_status, why, board, slice, &r)) {
        missing(text, size, slice, op, why);
        return rc;
    }
    if (op != IOFPGA_SLICE_OP_GET_ALL_POWER_STATUS && op != IOFPGA_SLICE_OP_GET_POWER_STATUS) {
        set_text(text, size, "Slice operation '%s' is not a supported operation for getting power status",
                 iofpga_slice_op_name(op));
        return 22;
    }
    uint32_t v = 0;
    if (int rc = seq::read(r.inst, r.reg, &v)) {
        access_error(text, size, slice, op, rc);
        return rc;
    }
    *powered = (v & r.powered_mask) ? 1 : 0;
    // With powered mask 0x01 and failure mask 0xF0, a value of 0x31 counts as powered and returns
    // 0, while 0x30 returns 22 with code 0x30 in the text.
    uint32_t code = v & r.failure_mask;
    if (*powered || code == 0) return 0;
    if (slice == seq::kAll)
        set_text(text, size, "Slice power domain has failure: power rail error code = 0x%x", code);
    else
        set_text(text, size, "Slice %d power domain has failure: power rail error code = 0x%x", static_cast<int>(slice), code);
    return 22;
}

// Works in two phases, assert and release. RESET runs both, IN_RESET only the first and OUT_RESET
// only the second. After a release the slice must also pass the health check, so a successful
// register write alone does not make the call succeed.
int iofpga_slice_reset_ctrl(uint32_t board, uint32_t op, uint32_t slice, char *text, uint32_t size) {
    if (int rc = check(board, op, slice, text, size)) return rc;
    iofpga_reset_ctrl_t r{};
    char why[seq::kSlotText] = "";
    if (int rc = seq::describe(&iofpga_hal_vft_t::iofpga_hal_slice_reset_ctrl, why, board, slice, &r)) {
        set_text(text, size, "Slice %d operation '%s' failed due to missing IOFPGA access info: %s", static_cast<int>(slice),
                 iofpga_slice_op_name(op), why);
        return rc;
    }
    if (op != IOFPGA_SLICE_OP_RESET && op != IOFPGA_SLICE_OP_IN_RESET && op != IOFPGA_SLICE_OP_OUT_RESET) {
        set_text(text, size, "Slice %d operation '%s' is not a reset operation", static_cast<int>(slice),
                 iofpga_slice_op_name(op));
        return 22;
    }
    // A table without a register for mask 1 has no mask-1 step: offset 0 (the revision) is never written.
    const bool step1 = r.mask1 != 0 && r.reg1 != 0;
    // The skip is traced because the sequence otherwise carries on with mask 2 alone.
    if (r.mask1 && !r.reg1)
        IOFPGA_TRACE(TP_SLICE, "[IOFPGA]: Slice %d reset record has mask 1 0x%x without a register: step skipped\n",
                     static_cast<int>(slice), r.mask1);
    // The mask 2 bits live in reg2, or in reg1 when the record describes a single register.
    uint32_t v1 = 0, v2 = 0, target = r.reg2 ? r.reg2 : r.reg1;
    if (target == 0) {
        set_text(text, size, "Slice %d operation '%s' failed due to missing IOFPGA access info: %s", static_cast<int>(slice),
                 iofpga_slice_op_name(op), "no reset register");
        return 22;
    }
    // Both registers are read before anything is written, because the values for both phases are
    // built from these readings. With a single register v2 starts as a copy of v1.
    int rc = step1 ? seq::read(r.inst, r.reg1, &v1) : 0;
    if (rc == 0) {
        if (r.reg2) rc = seq::read(r.inst, r.reg2, &v2);
        else v2 = v1;
    }
    bool released = false;
    // Assert phase. An error in any step skips all later steps and ends in the common error exit
    // below.
    if (rc == 0 && (op == IOFPGA_SLICE_OP_RESET || op == IOFPGA_SLICE_OP_IN_RESET)) {
        // The mask 1 bits are set first and get 50 ms before the slice's reset bits change.
        if (step1) {
            rc = seq::write(r.inst, r.reg1, v1 | r.mask1);
            if (rc == 0) swd_sleep_ms(50);
        }
        if (rc == 0) {
            uint8_t clearing = r.active_high ? 0 : 1;
            // The polarity decides how reset is asserted: with mask 0x04, active high turns 0x01
            // into 0x05, and active low turns 0x05 into 0x01.
            uint32_t nv = r.active_high ? v2 | r.mask2 : v2 & ~r.mask2;
            // The hook runs before the write, so the register sees only the adjusted value in this
            // phase.
            pcie_hook(board, v2, r, nv, clearing);
            rc = seq::write(r.inst, target, nv);
        }
        // Keeps the slice in reset for 1 ms before the release phase begins.
        if (rc == 0 && op == IOFPGA_SLICE_OP_RESET) swd_sleep_ms(1);
    }
    // Release phase. For RESET it starts from the values read at the beginning, not from those
    // written while asserting.
    if (rc == 0 && (op == IOFPGA_SLICE_OP_RESET || op == IOFPGA_SLICE_OP_OUT_RESET)) {
        if (step1) {
            uint32_t w = v1 & ~r.mask1;
            rc = seq::write(r.inst, r.reg1, w);
            // With a single register, v2 has to follow this write, or the write below would set
            // the mask 1 bits again. For example, 0x3 with mask 1 of 0x1 becomes 0x2, and mask 2
            // is then applied to 0x2.
            if (rc == 0 && r.reg2 == 0) v2 = w;
        }
        if (rc == 0) {
            uint8_t clearing = r.active_high ? 1 : 0;
            uint32_t nv = r.active_high ? v2 & ~r.mask2 : v2 | r.mask2;
            // Release writes the target twice: first the plain value, then the value as adjusted
            // by the hook. Without a hook both writes carry the same value. Only when both succeed
            // does the slice count as released.
            rc = seq::write(r.inst, target, nv);
            pcie_hook(board, v2, r, nv, clearing);
            if (rc == 0) rc = seq::write(r.inst, target, nv);
            released = rc == 0;
        }
    }
    if (rc) {
        access_error(text, size, slice, op, rc);
        return rc;
    }
    // A slice that was only put into reset is done here; its PLLs are checked only after a
    // release.
    if (!released) return 0;
    char reason[seq::kSlotText] = "";
    // Allows 50 ms after the release before the lock bits are read.
    swd_sleep_ms(50);
    uint8_t healthy = 0;
    // The health check returns 0 even for a slice that is not locked, so the code and the healthy
    // flag both have to be tested.
    rc = iofpga_slice_check_health(board, slice, &healthy, reason, sizeof reason);
    if (rc) {
        set_text(text, size, "Slice %d operation '%s' failed due to iofpga_slice_check_health failed, err = %d, err msg: %s",
                 static_cast<int>(slice), iofpga_slice_op_name(op), rc, reason);
        return rc;
    }
    if (!healthy) {
        set_text(text, size, "%s", reason);
        return 22;
    }
    // Emptied so that text from the health check cannot appear in the message of the next step.
    reason[0] = '\0';
    auto pre = seq::slot(&iofpga_hal_vft_t::iofpga_hal_slice_pre_pci_scan);
    // The table may supply a step to run before the PCI scan. If it fails, its message is left in
    // text, but the call still returns 0.
    int prc = pre ? pre(board, slice, reason, sizeof reason) : 0;
    if (prc)
        set_text(text, size, "Slice %d operation '%s' failed due to slice_pre_pci_scan failed, err = %d, err msg: %s",
                 static_cast<int>(slice), iofpga_slice_op_name(op), prc, reason);
    return 0;
}

// Uses the same record as the reset itself, so both agree on register and polarity. OP_NONE does
// not address all slices, so check tests the slice number.
int iofpga_slice_get_reset_status(uint32_t board, uint32_t slice, uint8_t *in_reset, char *text, uint32_t size) {
    if (int rc = check(board, IOFPGA_SLICE_OP_NONE, slice, text, size)) return rc;
    if (!in_reset) return 22;
    iofpga_reset_ctrl_t r{};
    char why[seq::kSlotText] = "";
    if (int rc = seq::describe(&iofpga_hal_vft_t::iofpga_hal_slice_reset_ctrl, why, board, slice, &r)) {
        set_text(text, size, "Slice %d get reset status failed due to missing IOFPGA access info: %s", static_cast<int>(slice), why);
        return rc;
    }
    uint32_t v = 0;
    // Picks the register by the same rule as the reset sequence: reg2 if there is one, otherwise
    // reg1.
    if (int rc = seq::read(r.inst, r.reg2 ? r.reg2 : r.reg1, &v)) {
        char e[64];
        set_text(text, size, "Getting slice %d reset status failed due to IOFPGA access error: %s", static_cast<int>(slice),
                 seq::err_text(rc, e, sizeof e));
        return rc;
    }
    // The slice is in reset when the bit matches the polarity: a set bit with active high, a clear
    // bit with active low.
    bool bit = (v & r.mask2) != 0;
    *in_reset = bit == (r.active_high != 0) ? 1 : 0;
    return 0;
}

// Reads one register and looks for the two PLL lock signals. A return of 0 only means that the
// check was carried out; the verdict is in *healthy, which starts at 0 so that every early exit
// leaves the slice reported as unhealthy.
int iofpga_slice_check_health(uint32_t board, uint32_t slice, uint8_t *healthy, char *text, uint32_t size) {
    if (!healthy) return 22;
    *healthy = 0;
    iofpga_slice_health_t r{};
    char why[seq::kSlotText] = "";
    if (int rc = seq::describe(&iofpga_hal_vft_t::iofpga_hal_slice_check_health, why, board, slice, &r)) {
        set_text(text, size, "Slice %d status check failed due to missing IOFPGA access info: %s", static_cast<int>(slice), why);
        return rc;
    }
    uint32_t v = 0;
    if (int rc = seq::read(r.inst, r.reg, &v)) return rc;
    // The injected fault clears the CPLL bits in the value just read, not in the register, so a
    // healthy slice is reported as having no CPLL lock.
    if (seq::fault_type() == SWD_BOOTUP_FI_SLICE_OUT_OF_RESET) {
        seq::fault_step(SWD_BOOTUP_FI_SLICE_OUT_OF_RESET, "slice status check");
        v &= ~r.cpll_mask;
    }
    // One set bit within a mask is enough to count as locked; a record with a zero mask can never
    // report a lock.
    bool cpll = v & r.cpll_mask, ucpll = v & r.ucpll_mask;
    const int s = static_cast<int>(slice);
    if (!cpll && !ucpll)
        set_text(text, size, "Slice %d failed to get out of reset due to CPLL and UCPLL signals not getting locked", s);
    else if (!cpll)
        set_text(text, size, "Slice %d failed to get out of reset due to CPLL signal not getting locked", s);
    else if (!ucpll)
        set_text(text, size, "Slice %d failed to get out of reset due to UCPLL signal not getting locked", s);
    else
        *healthy = 1;
    return 0;
}

// The ROV field shares its register with the lock bits, so the health record supplies its mask and
// shift. With mask 0x700 and shift 8, a value of 0x512 gives 5. The shift is limited to 31 because
// shifting a 32-bit value further is undefined.
int iofpga_slice_get_rov_cfg(uint32_t board, uint32_t slice, uint32_t *rov, char *text, uint32_t size) {
    if (int rc = check(board, IOFPGA_SLICE_OP_NONE, slice, text, size)) return rc;
    if (!rov) return 22;
    iofpga_slice_health_t r{};
    char why[seq::kSlotText] = "";
    if (int rc = seq::describe(&iofpga_hal_vft_t::iofpga_hal_slice_check_health, why, board, slice, &r)) {
        set_text(text, size, "Slice %d get ROV config failed due to missing IOFPGA access info: %s", static_cast<int>(slice), why);
        return rc;
    }
    uint32_t v = 0;
    if (int rc = seq::read(r.inst, r.reg, &v)) {
        char e[64];
        set_text(text, size, "Getting slice %d ROV config failed due to IOFPGA access error: %s", static_cast<int>(slice),
                 seq::err_text(rc, e, sizeof e));
        return rc;
    }
    *rov = (v & r.rov_mask) >> (r.rov_shift & 31);
    return 0;
}

int iofpga_slice_get_pci_dev_count(uint32_t board, uint32_t *count, char *text, uint32_t size) {
    return seq::pci_count(&iofpga_hal_vft_t::iofpga_hal_slice_get_pci_dev_count, board, count, "slices", text, size);
}

// Passes on the table's answer: 0 means the slices are fine, anything else is returned as a
// failure. Text is written in both cases, so a filled buffer does not indicate an error.
int iofpga_slice_pci_rescan_required(uint32_t board, char *text, uint32_t size) {
    if (!seq::text_ok(text, size)) return 22;
    char why[seq::kSlotText] = "";
    auto f = seq::slot(&iofpga_hal_vft_t::iofpga_hal_slice_pci_rescan_required);
    int rc = f ? f(board, 0, why, sizeof why) : seq::kNoSlot;
    // Without a table entry nothing has filled why, so the reason is put in here before it is used
    // below.
    if (!f) set_text(why, sizeof why, "%s", seq::kNoSlotText);
    if (rc) set_text(text, size, "Slice rescan required failed due to error: %s", why);
    else set_text(text, size, "Slices are ok , %s ", why);
    return rc;
}

// Turns the operation into a target, one slice or 0xFFFF for all, and has the table do the scan.
// If a scan fault is configured, the slices are first put into reset and the normal scan then runs
// into the failure.
int iofpga_slice_pci_rescan(uint32_t board, uint32_t op, uint32_t slice, char *text, uint32_t size) {
    if (int rc = check(board, op, slice, text, size)) return rc;
    IOFPGA_TRACE(TP_SLICE, "[IOFPGA]: IOFGPA PCI INBAND pci rescan on this board slice (%d), oper (%d)\n",
                 static_cast<int>(slice), static_cast<int>(op));
    uint32_t target;
    if (op == IOFPGA_SLICE_OP_PCI_RESCAN_ALL) target = seq::kAll;
    else if (op == IOFPGA_SLICE_OP_PCI_RESCAN) target = slice;
    else {
        set_text(text, size, "Slice %d operation '%s' is not a reset operation", static_cast<int>(slice), iofpga_slice_op_name(op));
        return 22;
    }
    if (seq::fault_type() == SWD_BOOTUP_FI_SLICE_PCI_SCAN) {
        seq::fault_step(SWD_BOOTUP_FI_SLICE_PCI_SCAN, "slice pci scan operation");
        // Held in reset, the slices cannot be found by the scan; four, whatever the board has.
        const bool all = target == seq::kAll;
        // A single target runs the loop once. For all slices it covers 0 to 3; on a board with
        // two, slices 2 and 3 are refused by check inside the reset call.
        for (uint32_t s = all ? 0 : target; s < (all ? 4 : target + 1); ++s) {
            char reason[seq::kSlotText] = "";
            // A failed reset only leaves its message in text. The loop continues and the scan
            // still runs, and the scan's code is what the caller gets.
            if (iofpga_slice_reset_ctrl(board, IOFPGA_SLICE_OP_IN_RESET, s, reason, sizeof reason) == 0) continue;
            set_text(text, size, all ? "All Slice %d operation iofpga_slice_reset_ctrl failed due to error: %s"
                                     : "Slice %d operation iofpga_slice_reset_ctrl failed due to error: %s",
                     static_cast<int>(s), reason);
        }
    }
    char why[seq::kSlotText] = "";
    auto f = seq::slot(&iofpga_hal_vft_t::iofpga_hal_slice_pci_rescan);
    int rc = f ? f(board, target, why, sizeof why) : seq::kNoSlot;
    if (rc)
        set_text(text, size, "Slice operation '%s' failed due to PCI rescan error: %s", iofpga_slice_op_name(op),
                 f ? why : seq::kNoSlotText);
    return rc;
}

// Start and stop share one table call and differ only in the create flag, 1 or 0. Neither
// addresses all slices, so the slice number is range checked for both.
int iofpga_slice_pci_inband(uint32_t board, uint32_t op, uint32_t slice, char *text, uint32_t size) {
    if (int rc = check(board, op, slice, text, size)) return rc;
    IOFPGA_TRACE(TP_SLICE, "[IOFPGA]: IOFGPA PCI INBAND inband level3 on this board slice (%d), oper (%d)\n",
                 static_cast<int>(slice), static_cast<int>(op));
    uint8_t create;
    if (op == IOFPGA_SLICE_OP_INBAND_START) create = 1;
    else if (op == IOFPGA_SLICE_OP_INBAND_STOP) create = 0;
    else {
        set_text(text, size, "Slice %d operation '%s' is not a reset operation", static_cast<int>(slice), iofpga_slice_op_name(op));
        return 22;
    }
    char why[seq::kSlotText] = "";
    auto f = seq::slot(&iofpga_hal_vft_t::iofpga_hal_slice_pci_inband);
    int rc = f ? f(board, slice, create, why, sizeof why) : seq::kNoSlot;
    if (rc)
        set_text(text, size, "Slice operation '%s' failed. pci inband error: %s", iofpga_slice_op_name(op),
                 f ? why : seq::kNoSlotText);
    return rc;
}

// A board whose table has no PLL check is reported as locked with code 0, so callers can ask on
// any board. In that case locked may be null.
int iofpga_check_pll_lock(uint32_t board, uint32_t arg, uint8_t *locked, char *text, uint16_t size) {
    auto f = seq::slot(&iofpga_hal_vft_t::iofpga_hal_check_pll_lock);
    if (f) {
        // Without a control block the RP board type is passed as 0.
        swd_cb_t *cb = swd_cb_ptr;
        return f(board, cb ? cb->rp_board_type : 0, arg, locked, text, size);
    }
    if (locked) *locked = 1;
    return 0;
}

// A missing table entry counts as success, not as 95. The scratch record starts zeroed and lives
// only for this call, so the table must not keep its address.
int fpga_stats_reset_ctrl(uint32_t board, char *text, uint32_t size) {
    auto f = seq::slot(&iofpga_hal_vft_t::iofpga_hal_stats_reset_ctrl);
    iofpga_reg_scratch_t scratch{};
    return f ? f(board, 0, &scratch, text, size) : 0;
}

// A table without this service gives 0, so a return of 0 does not prove that the capability was
// set.
int iofpga_set_plx_port_capability(char *text, uint32_t size, uint32_t board, uint8_t capability) {
    auto f = seq::slot(&iofpga_hal_vft_t::iofpga_hal_set_plx_port_capability);
    return f ? f(text, size, board, capability) : 0;
}

} // extern "C"
