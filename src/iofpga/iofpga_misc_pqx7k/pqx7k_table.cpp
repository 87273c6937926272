// Modular-family I/O FPGA table: the slots that do not depend on the board's slice and fabric
// layout. The instance-mapping slots are filled by the installed build.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "board_ops.h"
#include "family_count.h"
#include "iofpga_access.h"
#include "iofpga_common.h"
#include "iofpga_hal_vft.h"
#include "pqx7k_boards.h"
#include "swd_seams.h"
#include "vtrace.h"

// The access library's trace buffer, where the process has it.
extern "C" vtrace_hdl_t iofpga_lib_vtrace __attribute__((weak));

using iofpga::set_text;
namespace board = iofpga::board;

namespace {

// Bit 28 of this register is the DIP switch. The power status records below name the same
// register, 0x304, with another mask.
constexpr uint32_t kBoardStatus = 0x304, kDipBit = 28;
constexpr uint32_t kFaultInj = 0x80, kResetControl = 0x84;


// Device types 8 to 13 belong to instance 1 and the rest to instance 0. get_iofpga_dev_type goes
// back to the first type of the instance, so instance 1 gives 8, and 8 gives 1 again.
uint32_t get_iofpga_inst(uint32_t t) { return t >= 8 && t <= 13 ? 1 : 0; }
uint32_t get_iofpga_dev_type(uint32_t inst) { return inst == 1 ? 8 : 0; }

// Only instance 1 depends on the board. Any other instance number, not just 0, gets 0x9005000.
uint32_t get_iofpga_spi_base(uint32_t inst, uint32_t board) {
    if (inst != 1) return 0x9005000;
    return board == 0x69BA || board == 0x69BB ? 0x1005000 : 0x15000;
}

int flash_dev_type_check(uint32_t t) { return t == 1 || t == 9 || t == 11 || t == 13; }

// The result of the write is dropped, so 0 means that the fault code was known, not that the
// register took it.
int inject_power_up_failure(uint32_t, uint32_t fault, char *text, uint32_t size) {
    // Whole-word write, as the FPGA takes the fault code (the register also carries LED bits).
    if (fault == 1) (void)iofpga_pci_write_memory(kFaultInj, 0x21);
    else if (fault == 4) (void)iofpga_pci_write_memory(kFaultInj, 0x0B);
    else {
        set_text(text, size, "Unsupported failure type of %d", static_cast<int>(fault));
        return 22;
    }
    return 0;
}

// Unlike inject_power_up_failure, this passes the register write's own result back to the caller.
int system_wide_reset() { return iofpga_pci_write_memory(kResetControl, 0x20); }

// Accepts the request and changes nothing; the text buffer is left as it was.
int toggle_dip_switch(uint32_t, uint8_t, char *, uint32_t) { return 0; }

// Reads no register: the answer is fixed at locked, so it says nothing about the state of the
// hardware. A null text is refused here, as the message is part of the answer.
int check_pll_lock(uint32_t, uint32_t, uint32_t, uint8_t *locked, char *text, uint16_t size) {
    if (!text || !locked) return 22;
    set_text(text, size, "SI5346 PLL lock - default action !");
    *locked = 1;
    return 0;
}

constexpr uint32_t kAll = IOFPGA_ALL_DEVS;
constexpr uint32_t kTpTable = 15; // the access library's trace point for table notes

// The symbol is weak, so its address is null in a process without the access library. The address
// must be tested before the handle is read; the other order would read through a null pointer.
template <typename... A> void trace(const char *fmt, A... args) {
    if (&iofpga_lib_vtrace && iofpga_lib_vtrace) vtrace_line(iofpga_lib_vtrace, kTpTable, fmt, args...);
}

const pqx7k::Board *row(uint32_t b) { return pqx7k::find_board(b); }
// A board without a row has no flags, so callers fall through to their default branch without a
// null check of their own.
bool has(uint32_t b, uint32_t flag) {
    const pqx7k::Board *r = row(b);
    return r && (r->flags & flag);
}

// Slice and fabric workarounds take separate locks, matching the separate I2C sets in their
// tables, so one does not wait for the other here.
pthread_mutex_t g_slice_phy_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_fabric_phy_mu = PTHREAD_MUTEX_INITIALIZER;

// Both a missing row and a stored 0 give 6. The fabric-only rows store 0, so 0x697C also answers 6
// here.
uint32_t get_slice_count(uint32_t b) {
    const pqx7k::Board *r = row(b);
    return r && r->slices ? r->slices : 6;
}
// Always six, whatever the board: 0x699A answers 1 from get_slice_count and 6 from here.
uint32_t get_num_slices(uint32_t) { return 6; }

// Only fills in the record; no register is touched here. Power is switched for the slices
// together, so a single slice number is refused. The mask 0x81 is bits 7 and 0.
int slice_power_ctrl(uint32_t b, uint32_t slice, iofpga_pwr_ctrl_t *rec, char *text, uint32_t size) {
    if (!rec) return 22;
    if (slice != kAll) {
        set_text(text, size, "power up/down of individual slice is not supported");
        return 22;
    }
    *rec = {0, 0x300, has(b, pqx7k::F_POWER_MASK_81) ? 0x81u : 0x1u, 2};
    return 0;
}

int slice_get_power_status(uint32_t, uint32_t slice, iofpga_pwr_status_t *rec, char *text, uint32_t size) {
    if (!rec) return 22;
    if (slice != kAll) {
        set_text(text, size, "getting power status of single slice is not supported");
        return 22;
    }
    *rec = {0, 0x304, 0x80000, 0xFF};
    return 0;
}

// Reset and health bits of slices 0 to 5 (4 and 5 in the second register of each pair).
struct SliceBits {
    // mask1 and mask2 go into the reset record, the other fields into the health record. rov_shift
    // is the lowest bit of rov_mask: for slice 1, 0x7000 shifted right by 12 gives 0x7.
    uint32_t mask1, mask2, cpll, ucpll, rov_mask, rov_shift;
};
// Each slice sits 8 bits above the one before, four to a register. Slice 4 starts again with the
// values of slice 0 because slice_reset_ctrl and slice_check_health switch to the next register
// for s > 3.
constexpr SliceBits kSliceBits[6] = {
    {0x8, 0x10, 0x1, 0x2, 0x70, 4},
    {0x800, 0x1000, 0x100, 0x200, 0x7000, 12},
    {0x80000, 0x100000, 0x10000, 0x20000, 0x700000, 20},
    {0x8000000, 0x10000000, 0x1000000, 0x2000000, 0x70000000, 28},
    {0x8, 0x10, 0x1, 0x2, 0x70, 4},
    {0x800, 0x1000, 0x100, 0x200, 0x7000, 12},
};

// The wired slice number, or false with the refusal.
bool wired_slice(uint32_t b, uint32_t slice, uint32_t *s, char *text, uint32_t size) {
    *s = has(b, pqx7k::F_AS_SLICE1) ? 1 : slice;
    // The limit is the size of kSliceBits, not the board's slice count, so slice 3 passes on a
    // two-slice board. With F_AS_SLICE1 the number is already 1 and the test cannot fail. The
    // refusal names the slice the caller asked for.
    if (*s < 6) return true;
    set_text(text, size, "Unsupported slice instance %d", static_cast<int>(slice));
    return false;
}

int slice_reset_ctrl(uint32_t b, uint32_t slice, iofpga_reset_ctrl_t *rec, char *text, uint32_t size) {
    uint32_t s = 0;
    if (!rec) return 22;
    if (!wired_slice(b, slice, &s, text, size)) return 22;
    const SliceBits &bits = kSliceBits[s];
    uint32_t pcie = 0;
    // Only wired slices 0 and 1 have a PCIe-reset bit; others get 0. Board 0x69B6 gets 0x2000 even
    // for slice 0, because wired_slice has turned it into slice 1.
    if (has(b, pqx7k::F_PCIE_RESET)) pcie = s == 0 ? 0x20 : s == 1 ? 0x2000 : 0;
    *rec = {has(b, pqx7k::F_INST1) ? 1u : 0u, s > 3 ? 0x3A4u : 0x3A0u, bits.mask1, 0, bits.mask2, pcie, 0};
    return 0;
}

// Picks the bits as slice_reset_ctrl does, so both agree on the wired slice and the instance;
// slices 4 and 5 move from register 0x3A8 to 0x3AC.
int slice_check_health(uint32_t b, uint32_t slice, iofpga_slice_health_t *rec, char *text, uint32_t size) {
    uint32_t s = 0;
    if (!rec) return 22;
    if (!wired_slice(b, slice, &s, text, size)) return 22;
    const SliceBits &bits = kSliceBits[s];
    *rec = {has(b, pqx7k::F_INST1) ? 1u : 0u, s > 3 ? 0x3ACu : 0x3A8u, bits.cpll, bits.ucpll, bits.rov_mask, bits.rov_shift};
    return 0;
}

int slice_get_pci_dev_count(uint32_t b, uint32_t *count, char *text, uint32_t size) {
    if (!count) return 22;
    // The shell returns the status of the last command in the pipe, so when grep matches nothing
    // wc still prints 0 and the command succeeds.
    const char *cmd = has(b, pqx7k::F_LSPCI_88) ? "lspci -nn | grep 14e4:88 | cut -d' ' -f 1 | wc -l"
                                                 : "lspci -nn | grep 14e4:86 | cut -d' ' -f 1 | wc -l";
    return board::device_count(cmd, has(b, pqx7k::F_PCIE_RESET) ? 1 : 2, "slice_count", count, text, size);
}

int slice_pci_rescan_required(uint32_t b, uint32_t, char *text, uint32_t size) {
    uint32_t found = 0;
    char why[board::kWhy] = "";
    // A failed count is treated as no slices found. The reason stays in the local buffer, which
    // leaves the caller's text to rescan_required.
    if (slice_get_pci_dev_count(b, &found, why, sizeof why)) found = 0;
    return board::rescan_required(get_slice_count(b), found, text, size);
}

int per_slice_pre_scan(uint32_t b, uint32_t slice, char *text, uint32_t size) {
    const pqx7k::Board *r = row(b);
    // A board without a slice PHY table, such as 0x69B4, gets a message but still returns 0, so
    // the scan is not held up.
    if (!r || !r->slice_phy) {
        set_text(text, size, "%s, Board type 0x%x not supported for per slice pre pci scan", "pqx7k_hal_per_slice_pre_pci_scan", b);
        return 0;
    }
    // The limit is the length of the PHY table, which can exceed the slice count: 0x6986 has two
    // slices but its table has six entries. The loop in slice_pre_pci_scan stops at the slice
    // count instead.
    if (slice >= r->slice_phy->entries.size()) {
        set_text(text, size, "Slice inst 0x%x not supported for performing PCI workaround", slice);
        return 22;
    }
    char why[board::kWhy] = "";
    uint32_t failed = 0;
    int rc = board::phy_workaround(*r->slice_phy, slice, &g_slice_phy_mu, true, &failed, why, sizeof why);
    // The register number in the message is derived: 0x1F when the failed write was to 0xF700,
    // otherwise 0x19.
    if (rc)
        set_text(text, size, "%s, Board type 0x%x failed for bcm_i2c_phy_reg_wr at 0x%x, rc = %d, error msg: %s",
                 "pqx7k_hal_per_slice_pre_pci_scan", b, failed == 0xF700 ? 0x1Fu : 0x19u, rc, why);
    return rc;
}

int slice_pre_pci_scan(uint32_t b, uint32_t slice, char *text, uint32_t size) {
    uint32_t count = get_slice_count(b);
    // Done before the one-second wait, so a bad number is refused at once. On 0x698F, the one row
    // with this flag, slice 4 is refused because the count is 4.
    if (has(b, pqx7k::F_PRE_SCAN_CHECK) && slice != kAll && slice >= count) {
        set_text(text, size, "Slice inst 0x%x not supported for performing PCI workaround", slice);
        return 22;
    }
    // Not needing the workaround is no error: the caller gets 0 and a note in text.
    if (!has(b, pqx7k::F_PRE_SCAN)) {
        set_text(text, size, "%s, Board type 0x%x not support pre scan.", "pqx7k_hal_slice_pre_pci_scan", b);
        return 0;
    }
    // One wait per call, before the first PHY access, and not repeated for each slice in the loop
    // below.
    swd_sleep_ms(1000);
    if (slice != kAll) return per_slice_pre_scan(b, slice, text, size);
    int rc = 0;
    bool failed = false;
    // A failing slice does not stop the loop, so the later ones still get the workaround. A
    // failure is remembered in its own flag because the next pass overwrites rc; the result is
    // then 22, not the slice's own code.
    for (uint32_t s = 0; s < count; ++s) {
        rc = per_slice_pre_scan(b, s, text, size);
        failed = failed || rc;
    }
    return failed ? 22 : rc;
}

// Polls the PCI count after a rescan and reports a shortfall.
template <typename F>
int discover(F count_fn, uint32_t expected, const char *what, const char *unit, char *text, uint32_t size) {
    // count_fn writes its own reason into text if it fails, so the 22 after polling adds no
    // message. Finding more devices than expected counts as success.
    uint32_t found = 0;
    int polls = 0;
    if (board::poll_count([&](uint32_t *n) { return count_fn(n, text, size); }, &found, &polls)) return 22;
    if (found >= expected) return 0;
    set_text(text, size, "Failed to discover all the %s after PCI rescan (expected %s count = %d, found %s count = %d, rescan count = %d)",
             what, unit, static_cast<int>(expected), unit, static_cast<int>(found), polls);
    return 22;
}

int slice_pci_rescan(uint32_t b, uint32_t slice, char *text, uint32_t size) {
    const pqx7k::Board *r = row(b);
    // Fabric-only rows have an empty rescan list and are refused here, in the same way as unknown
    // boards.
    if (!r || r->rescan.n == 0) {
        set_text(text, size, "Board type 0x%x not supported for performing PCI rescan operation", b);
        return 22;
    }
    auto buses = r->rescan.list();
    const bool stop_first = b == 0x6978;
    if (slice != kAll) {
        // The test against 6 keeps the index inside rescan_one; a larger slice number is handled
        // as kNone.
        int8_t i = slice < 6 ? r->rescan_one[slice] : pqx7k::kNone;
        // The map gives an index into the bus list, not a bus number. On 0x6979 slice 2 maps to 0,
        // which is bus 0b, while slice 0 maps to kNone and is refused. An index beyond the list is
        // refused too.
        if (i == pqx7k::kNone || (i >= 0 && static_cast<size_t>(i) >= buses.size())) {
            set_text(text, size, "Invalid slice instance %d", static_cast<int>(slice));
            return 22;
        }
        // kEvery is negative, so it skips this step and leaves the whole list in place.
        if (i >= 0) buses = buses.subspan(static_cast<size_t>(i), 1);
    }
    if (int rc = board::rescan_buses(buses, stop_first, slice, text, size)) return rc;
    // The expected number is the board's full slice count even when one slice was asked for, so a
    // single-slice rescan returns 22 while another slice is still absent.
    return discover([b](uint32_t *n, char *t, uint32_t sz) { return slice_get_pci_dev_count(b, n, t, sz); },
                    get_slice_count(b), "slices", "slice", text, size);
}

int slice_pci_inband(uint32_t b, uint32_t slice, uint8_t create, char *text, uint32_t size) {
    const pqx7k::Board *r = row(b);
    // A board without in-band buses is not an error; the call is only traced, and text stays
    // untouched.
    if (!r || r->inband.n == 0) {
        trace("[IOFPGA]: pqx7k_hal_slice_pci_inband slice (%d) not supported on card %d\n", static_cast<int>(slice),
              static_cast<int>(b));
        return 0;
    }
    // The limit is the number of in-band buses, not the slice count: 0x69AA has one slice but two
    // buses, so slice 1 is accepted.
    if (slice >= r->inband.n) {
        set_text(text, size, "Invalid slice instance %d", static_cast<int>(slice));
        return 22;
    }
    trace("[IOFPGA]: Got pqx7k_hal_slice_pci_inband slice (%d), create (%d) proceeding to next step\n",
          static_cast<int>(slice), static_cast<int>(create));
    char cmd[256] = "", why[board::kWhy] = "";
    const char *bus = r->inband.bus[slice];
    int rc = board::inband("/usr/sbin/create_npu_pcie_inband.sh", "spp-inb", create, bus, slice, cmd, sizeof cmd, why, sizeof why);
    trace("[IOFPGA]: Ran IOFGPA PCI inband script (%s), err return (%d)  proceeding to next step\n", cmd, rc);
    // A failed script is reported through text and the trace only; the return value stays 0.
    if (rc)
        set_text(text, size, "Failed to %s PCI inband i/f %s for discoverying device %d: %s", create ? "start" : "stop", bus,
                 static_cast<int>(slice), why);
    return 0;
}

// A stored 0 means 2 here, which is how the two-device rows 0x697B and 0x69A2 get their count.
uint32_t get_fabric_dev_count(uint32_t b) {
    const pqx7k::Board *r = row(b);
    return r && r->fabric ? r->fabric : 2;
}

int fabric_power_ctrl(uint32_t, iofpga_pwr_ctrl_t *rec, char *, uint32_t) {
    if (!rec) return 22;
    *rec = {0, 0x300, 0x1, 2};
    return 0;
}

// Only 0x69BA and 0x69BB carry F_INST1 and so name instance 1; the register and masks are the same
// for other boards.
int fabric_get_power_status(uint32_t b, iofpga_pwr_status_t *rec, char *, uint32_t) {
    if (!rec) return 22;
    *rec = {has(b, pqx7k::F_INST1) ? 1u : 0u, 0x304, 0x80000, 0xFF};
    return 0;
}

int fabric_reset_ctrl(uint32_t b, uint32_t dev, iofpga_reset_ctrl_t *rec, char *text, uint32_t size) {
    const pqx7k::Board *r = row(b);
    if (!rec) return 22;
    if (!r || !r->fabric_reset) {
        set_text(text, size, "Unsupported fabric board_type 0x%x", b);
        return 22;
    }
    // The limit is the length of the reset list, as places past n hold zero masks. On 0x697C
    // device 4 gives 0x4001 for register 0x90 and 0x200000 for 0x84.
    if (dev >= r->fabric_reset->n) {
        set_text(text, size, "Unsupported fabric device instance %d", static_cast<int>(dev));
        return 22;
    }
    *rec = {0, 0x90, r->fabric_reset->mask1[dev], 0x84, r->fabric_reset->mask2[dev], 0, 1};
    return 0;
}

int fabric_check_health(uint32_t b, uint64_t hw, uint32_t dev, iofpga_fabric_health_t *rec, char *text, uint32_t size) {
    const pqx7k::Board *r = row(b);
    if (!rec) return 22;
    if (!r || !r->fabric_health) {
        set_text(text, size, "Unsupported fabric device 0x%x", b);
        return 22;
    }
    const pqx7k::FabricHealth &h = *r->fabric_health;
    // Both bits must be set: a value of 0x10 alone leaves 0x10 after the mask and is refused. The
    // answer 1 means not supported, as opposed to 22 for a bad argument, and comes before the
    // device number is checked.
    if (h.needs_hw_bits && (hw & 0x30) != 0x30) {
        set_text(text, size, "LCPLL and PCUPLL bits are not supported by IOFPGA of BOARD_TYPE_BRENIK_FC_6xFE3200 with hw_changes_bits : 0x%llx\n",
                 static_cast<unsigned long long>(hw));
        return 1;
    }
    if (dev >= h.n) {
        set_text(text, size, "Unsupported fabric device instance %d", static_cast<int>(dev));
        return 22;
    }
    const pqx7k::FabricPll &p = h.dev[dev];
    *rec = {0, p.reg, p.cpll, p.pcupll, {p.lcpll[0], p.lcpll[1], p.lcpll[2], p.lcpll[3]}};
    return 0;
}

// The record is never filled, on either path. The result only separates boards known to lack the
// setting (1) from the rest (22).
int fabric_get_rov_cfg(uint32_t b, uint32_t, iofpga_fabric_rov_t *, char *text, uint32_t size) {
    if (has(b, pqx7k::F_FABRIC_NO_ROV)) {
        set_text(text, size, "ROV cfg is not supported by IOFPGA for board type 0x%x", b);
        return 1;
    }
    set_text(text, size, "Unsupported fabric device 0x%x", b);
    return 22;
}

int fabric_get_pci_dev_count(uint32_t b, uint32_t *count, char *text, uint32_t size) {
    const pqx7k::Board *r = row(b);
    if (!count) return 22;
    if (!r || r->fabric_count == pqx7k::FabricCount::none) {
        set_text(text, size, "Board type 0x%x not supported for performing get_pci_bus_fabric_count operation", b);
        return 22;
    }
    // The wider pattern matches any 14e4 device whose id starts with 8, so it also takes in the
    // ids that the slice count looks for; the other one matches only ids starting with 87.
    const bool any = r->fabric_count == pqx7k::FabricCount::any_halved;
    return board::device_count(any ? "lspci -nn | grep 14e4:8 | cut -d' ' -f 1 | wc -l"
                                   : "lspci -nn | grep 14e4:87 | cut -d' ' -f 1 | wc -l",
                               any ? 2 : 1, "fabric_count", count, text, size);
}

int fabric_post_reset(uint32_t b, uint32_t dev, char *text, uint32_t size) {
    const pqx7k::Board *r = row(b);
    if (dev >= get_fabric_dev_count(b)) {
        set_text(text, size, "Fabric inst 0x%x not supported for performing PCI workaround", dev);
        return 22;
    }
    // The device count and the PHY table are separate limits. 0x699D has three devices but no
    // table, so device 0 passes the first test and stops here.
    if (!r || !r->fabric_phy || dev >= r->fabric_phy->entries.size()) {
        set_text(text, size, "Board type 0x%x not supported for performing PCI rescan operation", b);
        return 22;
    }
    uint32_t failed = 0;
    char why[board::kWhy] = "";
    int rc = board::phy_workaround(*r->fabric_phy, dev, &g_fabric_phy_mu, false, &failed, why, sizeof why);
    // The reason is copied only when a failed register is reported; rc goes back to the caller
    // either way.
    if (failed) set_text(text, size, "%s", why);
    return rc;
}

int fabric_pci_rescan(uint32_t b, uint32_t dev, char *text, uint32_t size) {
    const pqx7k::Board *r = row(b);
    if (!r || r->fabric_buses.n == 0) {
        set_text(text, size, "Board type 0x%x not supported for performing PCI rescan operation", b);
        return 22;
    }
    auto buses = r->fabric_buses.list();
    if (dev != kAll) {
        if (dev >= buses.size()) {
            set_text(text, size, "Invalid fabric device instance %d", static_cast<int>(dev));
            return 22;
        }
        // Here the device number is the index itself, with no map as for slices: device 2 on
        // 0x697C rescans bus 03 only. The count that follows still expects the board's full number
        // of devices.
        buses = buses.subspan(dev, 1);
    }
    if (int rc = board::rescan_buses(buses, true, dev, text, size)) return rc;
    return discover([b](uint32_t *n, char *t, uint32_t sz) { return fabric_get_pci_dev_count(b, n, t, sz); },
                    get_fabric_dev_count(b), "fabric devices", "device", text, size);
}

int set_plx_port_capability(char *text, uint32_t size, uint32_t b, uint8_t cap) {
    const pqx7k::Board *r = row(b);
    // A board without listed switch buses has nothing to set, so this is success.
    if (!r || r->plx.n == 0) return 0;
    // The shorter of the two limits is used, so the loop neither passes the slice count nor reads
    // beyond the bus list.
    uint32_t n = std::min<uint32_t>(get_slice_count(b), r->plx.n);
    int rc = 0;
    char why[board::kWhy] = "";
    for (uint32_t i = 0; i < n; ++i) rc = board::set_port_capability("04", r->plx.bus[i], cap, why, sizeof why);
    if (rc) set_text(text, size, "Failed to set port capability:%d err:%d: %s", static_cast<int>(cap), rc, why);
    return rc;
}

// Filled once during static initialisation. The table starts zeroed, so a slot not set here or by
// fill_count_slots stays null, and since fill_count_slots runs first, the assignments after it
// win. It is not const because iofpga_hal_common_init hands out a writable pointer to it.
iofpga_hal_vft_t g_table = [] {
    iofpga_hal_vft_t t{};
    iofpga::fill_count_slots(t);
    t.iofpga_hal_get_iofpga_inst = get_iofpga_inst;
    t.iofpga_hal_get_iofpga_dev_type = get_iofpga_dev_type;
    t.iofpga_hal_get_iofpga_spi_base = get_iofpga_spi_base;
    t.iofpga_hal_flash_dev_type_check = flash_dev_type_check;
    t.iofpga_hal_get_dip_switch_position = pqx7k_hal_get_dip_switch_position;
    t.iofpga_hal_inject_power_up_failure = inject_power_up_failure;
    t.iofpga_hal_system_wide_reset = system_wide_reset;
    t.iofpga_hal_toggle_dip_switch = toggle_dip_switch;
    t.iofpga_hal_check_pll_lock = check_pll_lock;
    t.iofpga_hal_get_slice_count = get_slice_count;
    t.iofpga_hal_get_num_slices = get_num_slices;
    t.iofpga_hal_slice_power_ctrl = slice_power_ctrl;
    t.iofpga_hal_slice_get_power_status = slice_get_power_status;
    t.iofpga_hal_slice_reset_ctrl = slice_reset_ctrl;
    t.iofpga_hal_slice_check_health = slice_check_health;
    t.iofpga_hal_slice_get_pci_dev_count = slice_get_pci_dev_count;
    t.iofpga_hal_slice_pre_pci_scan = slice_pre_pci_scan;
    t.iofpga_hal_slice_pci_rescan = slice_pci_rescan;
    t.iofpga_hal_slice_pci_inband = slice_pci_inband;
    t.iofpga_hal_get_fabric_dev_count = get_fabric_dev_count;
    // Both fabric count slots share one function, whereas the two slice slots differ: one follows
    // the board and the other is fixed at six.
    t.iofpga_hal_get_num_fabric_devs = get_fabric_dev_count;
    t.iofpga_hal_fabric_power_ctrl = fabric_power_ctrl;
    t.iofpga_hal_fabric_get_power_status = fabric_get_power_status;
    t.iofpga_hal_fabric_reset_ctrl = fabric_reset_ctrl;
    t.iofpga_hal_fabric_check_health = fabric_check_health;
    t.iofpga_hal_fabric_get_rov_cfg = fabric_get_rov_cfg;
    t.iofpga_hal_fabric_get_pci_dev_count = fabric_get_pci_dev_count;
    t.iofpga_hal_fabric_post_reset = fabric_post_reset;
    t.iofpga_hal_fabric_pci_rescan = fabric_pci_rescan;
    t.iofpga_hal_pcie_reset_ctrl = pqx7k_hal_pcie_reset_ctrl;
    t.iofpga_hal_set_plx_port_capability = set_plx_port_capability;
    t.iofpga_hal_slice_pci_rescan_required = slice_pci_rescan_required;
    t.name = "PQX7K IOFPGA HAL VFT ";
    return t;
}();

} // namespace

namespace pqx7k {
// The result points into the static table, so it stays valid and must not be freed. Null is an
// ordinary answer that callers turn into defaults or a refusal.
const Board *find_board(uint32_t b) {
    for (const Board &r : kBoards)
        if (r.board == b) return &r;
    return nullptr;
}
} // namespace pqx7k

extern "C" {

// Changes only the register value held by the caller and writes nothing to the hardware. With mask
// 0x2000, clearing turns 0x2008 into 0x8 and setting turns it back. A board without the PCIe-reset
// line leaves the value alone and skips the wait.
int pqx7k_hal_pcie_reset_ctrl(uint32_t b, uint32_t, const iofpga_reset_ctrl_t *rec, uint32_t *value, uint8_t clearing) {
    if (!has(b, pqx7k::F_PCIE_RESET) || !rec || !value) return 0;
    swd_sleep_ms(150);
    *value = clearing ? *value & ~rec->pcie_reset_mask : *value | rec->pcie_reset_mask;
    return 0;
}

// Returns 1 when the switch was read and 0 otherwise, so unlike its neighbours 0 is not success
// here. An unlisted device type gives 0 without any message.
int pqx7k_hal_get_dip_switch_position(uint32_t board, uint8_t *position, uint32_t t, char *text, uint32_t size) {
    static constexpr uint32_t kTypes[] = {0, 1, 8, 9, 10, 11};
    static constexpr uint32_t kBoards[] = {0x6982, 0x6983, 0x6989, 0x69A4, 0x69A6, 0x69B5, 0x69B6, 0x69B7, 0x69BC};
    uint8_t pos = 0;
    int found = 0;
    if (std::find(std::begin(kTypes), std::end(kTypes), t) != std::end(kTypes)) {
        if (std::find(std::begin(kBoards), std::end(kBoards), board) == std::end(kBoards)) {
            set_text(text, size, "DIP switch is not supported for thisboardtype ");
        } else {
            uint32_t v = 0;
            int rc = iofpga_pci_read_memory(kBoardStatus, &v);
            if (rc) {
                set_text(text, size, "DIP switch status read failed as  Unable to read the Board status register @0x%x: %s",
                         kBoardStatus, std::strerror(rc));
            } else {
                pos = static_cast<uint8_t>((v >> kDipBit) & 1);
                found = 1;
            }
        }
    }
    // Written on each path, so the caller gets 0 when nothing was read; the return value tells
    // that from a switch in position 0.
    if (position) *position = pos;
    return found;
}

// Gives out the address of the one shared table, not a copy, so a slot changed through it changes
// for each user of the table.
int iofpga_hal_common_init(iofpga_hal_vft_t **table) {
    if (!table) return 22;
    *table = &g_table;
    return 0;
}

} // extern "C"
