// Fabric-device power, reset, health and PCI sequences over the table's access descriptions. A
// table answer of 1 is soft (no such device, check or setting on the board) and passes through.
#include <cstring>

#include "iofpga_slice.h"
#include "iofpga_trace.h"
#include "sequence.h"
#include "swd_seams.h"

using iofpga::set_text;
namespace seq = iofpga::seq;

namespace {

// Runs each fabric operation in the same pattern: validate the arguments, let a table slot fill a
// zeroed description of registers and masks, then read or write those registers through the seq
// helpers. A reset that ends in release goes on to the health check and then to the board's
// post-reset slot, so one call covers the whole bring-up. The PCI rescan is handed to the table
// whole, after an optional injected fault that uses the reset path. Errors come back as a code
// plus a text in the caller's buffer.
constexpr uint32_t kMaxOp = IOFPGA_FABRIC_OP_PCI_RESCAN;
// All six PLL names joined by commas take 39 characters, so the list fits with room to spare.
constexpr size_t kPllList = 128;

// For these operations check() ignores the device number, so callers may pass any value with them.
bool addresses_all(uint32_t op) {
    return op == IOFPGA_FABRIC_OP_POWER_ON_ALL || op == IOFPGA_FABRIC_OP_POWER_OFF_ALL ||
           op == IOFPGA_FABRIC_OP_POWER_CYCLE_ALL || op == IOFPGA_FABRIC_OP_PCI_RESCAN_ALL;
}

// Shared argument test: 0 to go on, 22 with a text otherwise, except when the text buffer itself
// is unusable and nothing can be written.
int check(uint32_t board, uint32_t op, uint32_t dev, char *text, uint32_t size) {
    if (!seq::text_ok(text, size)) return 22;
    if (op > kMaxOp) {
        set_text(text, size, "Invalid fabric device operation = %d", static_cast<int>(op));
        return 22;
    }
    if (addresses_all(op)) return 0;
    auto f = seq::slot(&iofpga_hal_vft_t::iofpga_hal_get_num_fabric_devs);
    // With a count of 6, devices 0 to 5 pass and 6 is refused. With a slot that answers 0, device
    // 0 passes and 1 is refused. With no slot at all, device 0 is refused too.
    uint32_t count = f ? f(board) : 0;
    // A number equal to the count would only reach the table to be refused there, so it is
    // refused here, except on a board without dedicated fabric devices: there device 0 goes to
    // the table, whose soft answer (1, no such device) the callers take as "nothing to do".
    if (dev > count || (dev == count && (count > 0 || !f))) {
        set_text(text, size, "Invalid fabric device instance number of %d (max instance = %d)", static_cast<int>(dev),
                 static_cast<int>(count));
        return 22;
    }
    return 0;
}

} // namespace

extern "C" {

const char *iofpga_fabric_op_name(uint32_t op) {
    // Indexed by the operation value, so the order must follow the IOFPGA_FABRIC_OP_ constants; a
    // value past the end gets the fallback text.
    static constexpr const char *kNames[] = {"none",   "power-on all", "power-off all",  "power-cycle all", "reset",
                                             "in-reset", "out-reset",  "pci rescan all", "pci rescan"};
    return op < sizeof kNames / sizeof kNames[0] ? kNames[op] : "Unknown fabric device operation";
}

int iofpga_fabric_power_ctrl(uint32_t board, uint32_t op, char *text, uint32_t size) {
    if (!seq::text_ok(text, size)) return 22;
    iofpga_pwr_ctrl_t r{};
    char why[seq::kSlotText] = "";
    // The description is fetched before the operation is judged, so a board without fabric power
    // control gives the table's answer even for an unsupported operation.
    if (int rc = seq::describe(&iofpga_hal_vft_t::iofpga_hal_fabric_power_ctrl, why, board, &r)) {
        set_text(text, size, "Fabric operation '%s' failed due to missing IOFPGA access info: %s", iofpga_fabric_op_name(op), why);
        return rc;
    }
    seq::Power p;
    if (op == IOFPGA_FABRIC_OP_POWER_OFF_ALL) p = seq::Power::off;
    else if (op == IOFPGA_FABRIC_OP_POWER_CYCLE_ALL) p = seq::Power::cycle;
    else if (op == IOFPGA_FABRIC_OP_POWER_ON_ALL) p = seq::Power::on;
    else {
        set_text(text, size, "Fabric device operation '%s' is not a supported operation for controlling fabric device power",
                 iofpga_fabric_op_name(op));
        return 22;
    }
    int rc = seq::power(p, r, board, SWD_BOOTUP_FI_FABRIC_POWER_UP, "fabric", "fabric devices power on operation", text, size);
    if (rc) {
        char e[64];
        set_text(text, size, "Fabric device operation '%s' failed due to IOFPGA access error: %s", iofpga_fabric_op_name(op),
                 seq::err_text(rc, e, sizeof e));
    }
    return rc;
}

int iofpga_fabric_get_power_status(uint32_t board, uint8_t *powered, char *text, uint32_t size) {
    if (!seq::text_ok(text, size) || !powered) return 22;
    iofpga_pwr_status_t r{};
    char why[seq::kSlotText] = "";
    if (int rc = seq::describe(&iofpga_hal_vft_t::iofpga_hal_fabric_get_power_status, why, board, &r)) {
        set_text(text, size, "Get power status of fabric device failed due to missing IOFPGA access info: %s", why);
        return rc;
    }
    uint32_t v = 0;
    if (int rc = seq::read(r.inst, r.reg, &v)) {
        char e[64];
        set_text(text, size, "Get power status of fabric device failed due to IOFPGA access error: %s", seq::err_text(rc, e, sizeof e));
        return rc;
    }
    *powered = (v & r.powered_mask) ? 1 : 0;
    // Failure bits count only while no powered bit is set. With powered_mask 0x1 and failure_mask
    // 0xF0, a register of 0x31 is powered and returns 0, 0x30 returns 22 with code 0x30, and 0x00
    // is plainly off and returns 0.
    uint32_t code = v & r.failure_mask;
    if (*powered || code == 0) return 0;
    set_text(text, size, "Fabric device power domain has failure: power rail error code = 0x%x", code);
    return 22;
}

// Asserts the reset, releases it, or does both for the full reset. With mask1 0x2, mask2 0x4,
// active_high set and both registers at 0, a full reset writes 0x2 to reg1, waits 50 ms, writes
// 0x4 to reg2, waits 1 ms, then writes 0 to reg1 and 0 to reg2. With active_high clear and reg2 at
// 0x4, the reg2 writes are 0x0 and then 0x4.
int iofpga_fabric_reset_ctrl(uint32_t board, uint64_t hw_change, uint32_t op, uint32_t dev, char *text, uint32_t size) {
    if (int rc = check(board, op, dev, text, size)) return rc;
    iofpga_reset_ctrl_t r{};
    char why[seq::kSlotText] = "";
    if (int rc = seq::describe(&iofpga_hal_vft_t::iofpga_hal_fabric_reset_ctrl, why, board, dev, &r)) {
        set_text(text, size, "Fabric device %d operation '%s' failed due to missing IOFPGA access info: %s", static_cast<int>(dev),
                 iofpga_fabric_op_name(op), why);
        return rc;
    }
    if (op != IOFPGA_FABRIC_OP_RESET && op != IOFPGA_FABRIC_OP_IN_RESET && op != IOFPGA_FABRIC_OP_OUT_RESET) {
        set_text(text, size, "Fabric %d operation '%s' is not a reset operation", static_cast<int>(dev), iofpga_fabric_op_name(op));
        return 22;
    }
    // As for slices: register 1 at offset 0 would be the revision register, never a reset line.
    const bool step1 = r.reg1 != 0;
    // The reset line is in reg2 when the board has one, otherwise in reg1; mask2 and active_high
    // describe it in both cases.
    uint32_t v1 = 0, v2 = 0, target = r.reg2 ? r.reg2 : r.reg1;
    if (target == 0) {
        set_text(text, size, "Fabric device %d operation '%s' failed due to missing IOFPGA access info: %s",
                 static_cast<int>(dev), iofpga_fabric_op_name(op), "no reset register");
        return 22;
    }
    // Both registers are read once, before anything is written, and the later writes are built
    // from these values. A failed read skips every write below.
    int rc = step1 ? seq::read(r.inst, r.reg1, &v1) : 0;
    if (rc == 0) {
        if (r.reg2) rc = seq::read(r.inst, r.reg2, &v2);
        else v2 = v1;
    }
    bool released = false;
    if (rc == 0 && (op == IOFPGA_FABRIC_OP_RESET || op == IOFPGA_FABRIC_OP_IN_RESET)) {
        int wrc = step1 ? seq::write(r.inst, r.reg1, v1 | r.mask1) : 0;
        (void)wrc; // the settle time and the reset line follow whatever the write gave
        swd_sleep_ms(50);
        rc = seq::write(r.inst, target, r.active_high ? v2 | r.mask2 : v2 & ~r.mask2);
        // The 1 ms hold is needed only when the release follows in this same call.
        if (rc == 0 && op == IOFPGA_FABRIC_OP_RESET) swd_sleep_ms(1);
    }
    // Not an else branch: a full reset runs both halves, and a failed assertion keeps it from
    // releasing.
    if (rc == 0 && (op == IOFPGA_FABRIC_OP_RESET || op == IOFPGA_FABRIC_OP_OUT_RESET)) {
        if (step1) {
            uint32_t w = v1 & ~r.mask1;
            rc = seq::write(r.inst, r.reg1, w);
            // When one register holds both masks, the next write has to start from the value just
            // written, or it would set the mask1 bits again.
            if (rc == 0 && r.reg2 == 0) v2 = w;
        }
        if (rc == 0) {
            rc = seq::write(r.inst, target, r.active_high ? v2 & ~r.mask2 : v2 | r.mask2);
            // Set only after the last release write succeeded; it decides whether the health check
            // and post-reset step run.
            released = rc == 0;
        }
    }
    if (rc) {
        char e[64];
        set_text(text, size, "Fabric device %d operation '%s' failed due to IOFPGA access error: %s", static_cast<int>(dev),
                 iofpga_fabric_op_name(op), seq::err_text(rc, e, sizeof e));
        return rc;
    }
    // A device left in reset has no locked PLLs to wait for, so asserting alone ends here.
    if (!released) return 0;
    swd_sleep_ms(50);
    uint8_t healthy = 0;
    rc = iofpga_fabric_check_health(board, hw_change, dev, &healthy, 0, text, size);
    // Answer 1 means that the board has no such check; it comes with healthy set to 1, so the
    // sequence goes on to the post-reset step.
    if (rc != 0 && rc != 1) return rc;
    // Unlocked PLLs are reported as 0 with healthy at 0, so the return code alone would let a dead
    // device through.
    if (healthy != 1) return 22;
    auto post = seq::slot(&iofpga_hal_vft_t::iofpga_hal_fabric_post_reset);
    return post ? post(board, dev, text, size) : 0;
}

// Reads the line that iofpga_fabric_reset_ctrl drives, using the same slot. With mask2 0x4 and
// active_high clear, a register of 0x4 means out of reset and 0x0 means in reset; with active_high
// set it is the other way round.
int iofpga_fabric_get_reset_status(uint32_t board, uint32_t dev, uint8_t *in_reset, char *text, uint32_t size) {
    // The "none" operation is passed so that the device number is still range-checked.
    if (int rc = check(board, IOFPGA_FABRIC_OP_NONE, dev, text, size)) return rc;
    if (!in_reset) return 22;
    iofpga_reset_ctrl_t r{};
    char why[seq::kSlotText] = "";
    if (int rc = seq::describe(&iofpga_hal_vft_t::iofpga_hal_fabric_reset_ctrl, why, board, dev, &r)) {
        set_text(text, size, "Fabric device %d get reset status failed due to missing IOFPGA access info: %s",
                 static_cast<int>(dev), why);
        return rc;
    }
    uint32_t v = 0;
    if (int rc = seq::read(r.inst, r.reg2 ? r.reg2 : r.reg1, &v)) {
        char e[64];
        set_text(text, size, "Getting fabric device %d reset status failed due to IOFPGA access error: %s",
                 static_cast<int>(dev), seq::err_text(rc, e, sizeof e));
        return rc;
    }
    *in_reset = ((v & r.mask2) != 0) == (r.active_high != 0) ? 1 : 0;
    return 0;
}

// The return code tells whether the check could be made and healthy tells its result, so callers
// need both. Unlocked PLLs give 0 with healthy at 0 and their names in the text.
int iofpga_fabric_check_health(uint32_t board, uint64_t hw_change, uint32_t dev, uint8_t *healthy, uint8_t lcpll,
                               char *text, uint32_t size) {
    if (!healthy) return 22;
    *healthy = 0;
    iofpga_fabric_health_t r{};
    char why[seq::kSlotText] = "";
    int rc = seq::describe(&iofpga_hal_vft_t::iofpga_hal_fabric_check_health, why, board, hw_change, dev, &r);
    // A board without this check counts as healthy, so that it does not block a reset.
    if (rc == 1) {
        *healthy = 1;
        set_text(text, size, "%s: %s", "iofpga_fabric_check_health", why);
        return 1;
    }
    if (rc) {
        set_text(text, size, "Fabric device %d status check failed due to missing IOFPGA access info: %s", static_cast<int>(dev), why);
        return rc;
    }
    uint32_t v = 0;
    if ((rc = seq::read(r.inst, r.reg, &v))) return rc;
    // Fault injection: clearing the CPLL bits in the value read makes the PLL look unlocked, so
    // the ordinary failure path runs without touching the hardware. With a zero cpll_mask nothing
    // changes.
    if (seq::fault_type() == SWD_BOOTUP_FI_FABRIC_OUT_OF_RESET) {
        seq::fault_step(SWD_BOOTUP_FI_FABRIC_OUT_OF_RESET, "fabric device status check");
        v &= ~r.cpll_mask;
    }
    char list[kPllList] = "";
    // Adds a name when none of its mask bits is set. An optional PLL with a zero mask is taken as
    // not fitted and skipped, while a zero mask on a required one can never match and is reported
    // as unlocked.
    auto note = [&](const char *name, uint32_t mask, bool optional) {
        if ((optional && mask == 0) || (v & mask)) return;
        if (std::strlen(list) >= sizeof list - 1) return;
        iofpga::append_text(list, sizeof list, sizeof list, list[0] ? ",%s" : "%s", name);
    };
    note("CPLL", r.cpll_mask, true);
    note("PCUPLL", r.pcupll_mask, true);
    // The LCPLLs are judged only on request; the check after a reset passes 0 and leaves them out.
    if (lcpll) {
        static constexpr const char *kLc[] = {"LCPLL0", "LCPLL1", "LCPLL2", "LCPLL3"};
        for (int i = 0; i < 4; ++i) note(kLc[i], r.lcpll_mask[i], false);
    }
    if (list[0]) {
        set_text(text, size, "Fabric device %d failed to get out of reset due to following PLL signal(s) not getting locked: %s",
                 static_cast<int>(dev), list);
        return 0;
    }
    *healthy = 1;
    return 0;
}

int iofpga_fabric_get_rov_cfg(uint32_t board, uint32_t dev, uint32_t *rov, char *text, uint32_t size) {
    if (int rc = check(board, IOFPGA_FABRIC_OP_NONE, dev, text, size)) return rc;
    if (!rov) return 22;
    *rov = 0;
    iofpga_fabric_rov_t r{};
    char why[seq::kSlotText] = "";
    int rc = seq::describe(&iofpga_hal_vft_t::iofpga_hal_fabric_get_rov_cfg, why, board, dev, &r);
    // The soft answer leaves rov at 0, as set above, and the caller sees 1 rather than an error.
    if (rc == 1) {
        set_text(text, size, "Fabric device %d get ROV config failed due IOFPGA access info: %s", static_cast<int>(dev), why);
        return 1;
    }
    if (rc) {
        set_text(text, size, "Fabric device %d get ROV config failed due to missing IOFPGA access info: %s", static_cast<int>(dev), why);
        return rc;
    }
    // The field is masked in place and then shifted down: mask 0x700 and shift 8 turn 0x5A3 into
    // 0x500 and then 5. The shift is limited to 0 to 31, because shifting a 32-bit value by 32 or
    // more is undefined in C++.
    uint32_t v = 0;
    if ((rc = seq::read(r.inst, r.reg, &v))) {
        char e[64];
        set_text(text, size, "Getting fabric device %d ROV config failed due to IOFPGA access error: %s", static_cast<int>(dev),
                 seq::err_text(rc, e, sizeof e));
        return rc;
    }
    *rov = (v & r.mask) >> (r.shift & 31);
    return 0;
}

int iofpga_fabric_get_pci_dev_count(uint32_t board, uint32_t *count, char *text, uint32_t size) {
    return seq::pci_count(&iofpga_hal_vft_t::iofpga_hal_fabric_get_pci_dev_count, board, count, "fabric devices", text, size);
}

int iofpga_fabric_pci_rescan(uint32_t board, uint64_t hw_change, uint32_t op, uint32_t dev, char *text, uint32_t size) {
    if (int rc = check(board, op, dev, text, size)) return rc;
    uint32_t target;
    // The table's slot takes a single number, so "all" travels as a reserved value in place of a
    // device number.
    if (op == IOFPGA_FABRIC_OP_PCI_RESCAN_ALL) target = seq::kAll;
    else if (op == IOFPGA_FABRIC_OP_PCI_RESCAN) target = dev;
    else {
        set_text(text, size, "Fabric device %d operation '%s' is not a reset operation", static_cast<int>(dev),
                 iofpga_fabric_op_name(op));
        return 22;
    }
    // Fault injection: the device is held in reset just before the scan, device 0 standing in when
    // all are addressed. The outcome is ignored and its text goes to a local buffer, leaving the
    // caller's text to the scan.
    if (seq::fault_type() == SWD_BOOTUP_FI_FABRIC_PCI_SCAN) {
        seq::fault_step(SWD_BOOTUP_FI_FABRIC_PCI_SCAN, "fabric device pci scan operation");
        char reason[seq::kSlotText] = "";
        (void)iofpga_fabric_reset_ctrl(board, hw_change, IOFPGA_FABRIC_OP_IN_RESET, target == seq::kAll ? 0 : target, reason,
                                       sizeof reason);
    }
    char why[seq::kSlotText] = "";
    auto f = seq::slot(&iofpga_hal_vft_t::iofpga_hal_fabric_pci_rescan);
    // A missing slot becomes an error code with a fixed text, since nothing would have filled the
    // reason buffer.
    int rc = f ? f(board, target, why, sizeof why) : seq::kNoSlot;
    if (rc)
        set_text(text, size, "Fabric device operation '%s' failed due to PCI rescan error: %s", iofpga_fabric_op_name(op),
                 f ? why : seq::kNoSlotText);
    return rc;
}

} // extern "C"
