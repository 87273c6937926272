// Fixed-chassis I/O FPGA table: the slots that do not depend on the board's slice and fabric
// layout. The instance-mapping slot is filled by the installed build.
#include <cstring>

#include "board_ops.h"
#include "family_count.h"
#include "iofpga_access.h"
#include "iofpga_common.h"
#include "iofpga_hal_vft.h"
#include "halvorn_boards.h"
#include "swd_seams.h"

using iofpga::set_text;
namespace board = iofpga::board;

namespace {

// Implements the board-dependent slots of the I/O FPGA function table and hands that table out. A
// slot call looks up the board's row, checks the slice or device number, then either copies a
// register record to the caller or works on the hardware through register access, lspci counts,
// bus rescans and retimer writes. Most slots return 0 or an error number and put the reason in the
// caller's text buffer. The table is built once at load time, and iofpga_hal_common_init gives
// callers a pointer to it. Apart from the table, the state kept here is two mutexes, one for slice
// and one for fabric retimers.
constexpr uint32_t kBoardStatus = 0x308, kDipBit = 28, kDipOverrideBit = 27;
constexpr uint32_t kPwrCycleCtrl = 0x74;


// Types 4 and 5 belong to instance 1, types 6 and 7 to instance 2; any other value, known or not,
// falls to instance 0.
uint32_t get_iofpga_inst(uint32_t t) { return t == 4 || t == 5 ? 1 : t == 6 || t == 7 ? 2 : 0; }
// Gives the lower type of each pair, so it does not undo get_iofpga_inst for the upper one: type 5
// gives instance 1, which gives type 4.
uint32_t get_iofpga_dev_type(uint32_t inst) { return inst == 1 ? 4 : inst == 2 ? 6 : 0; }
// One base address serves every type and instance.
uint32_t get_iofpga_spi_base(uint32_t, uint32_t) { return 0x1005000; }
int flash_dev_type_check(uint32_t t) { return t == 1 || t == 5 || t == 7; }

// Does nothing and reports success; text stays as the caller left it.
int inject_power_up_failure(uint32_t, uint32_t, char *, uint32_t) { return 0; }
// The result is the access library's own error code, not the 22 used for refusals elsewhere.
int system_wide_reset() { return iofpga_pci_write_memory_v2(kPwrCycleCtrl, 1, 0); }

// Overrides the flash write-protect DIP switch of the CPU flash. Without a text buffer the caller
// does not want to hear about failures.
int toggle_dip_switch(uint32_t t, uint8_t close, char *text, uint32_t size) {
    // Other flash types have no switch to override, so they succeed with neither the register nor
    // the text touched.
    if (t != 1) return 0;
    uint32_t v = 0;
    int rc = iofpga_pci_read_memory_v2(kBoardStatus, &v, 0);
    if (rc == 0) {
        // Changes bit 27 only and keeps the rest: closing turns 0x10000000 into 0x18000000,
        // opening turns it back. Bit 28, which the position query reads, is written back as it was
        // read.
        v = close ? v | (1u << kDipOverrideBit) : v & ~(1u << kDipOverrideBit);
        int wrc = iofpga_pci_write_memory_v2(kBoardStatus, v, 0);
        if (wrc) {
            if (!text) return 0;
            set_text(text, size, "Unable to toggle the DIP %s", std::strerror(wrc));
            return 22;
        }
        // Reads the register again so that the final text shows what it holds now, not what was
        // written.
        rc = iofpga_pci_read_memory_v2(kBoardStatus, &v, 0);
    }
    // Reached by a failure of either read, so 22 with this text can also mean that the write has
    // already been done.
    if (rc) {
        if (!text) return 0;
        set_text(text, size, " Unable to read the Board status register @0x%x: %s", kBoardStatus, std::strerror(rc));
        return 22;
    }
    // Safe without a buffer, since set_text leaves a null one alone.
    set_text(text, size, "DIP Switch  %s Reg [0x%x]", close ? "Closed" : "Opened", v);
    return 0;
}

// Slice or device number that asks for all of them at once.
constexpr uint32_t kAll = IOFPGA_ALL_DEVS;

// Shared by all callers of slice_pre_pci_scan; the static initializer makes it usable before any
// constructor has run.
pthread_mutex_t g_slice_phy_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_fabric_phy_mu = PTHREAD_MUTEX_INITIALIZER;

// Null for an unknown board type; callers must test it before use.
const halvorn::Board *row(uint32_t b) { return halvorn::find_board(b); }
const halvorn::SliceLayout *layout(uint32_t b) {
    const halvorn::Board *r = row(b);
    return r ? r->layout : nullptr;
}
// An unknown board counts as not having the flag, so slots guarded by this alone return 0 for it
// instead of refusing.
bool has(uint32_t b, uint32_t flag) {
    const halvorn::Board *r = row(b);
    return r && (r->flags & flag);
}

// The 0 for an unknown board makes slice_pre_pci_scan refuse every slice number.
uint32_t get_slice_count(uint32_t b) {
    const halvorn::SliceLayout *l = layout(b);
    return l ? l->slices : 0;
}

// Power records: G5 only for all slices at once, the others only one slice at a time.
template <typename Rec>
int power_record(uint32_t b, uint32_t slice, const Rec (halvorn::SliceLayout::*recs)[8], Rec *out, const char *all_only_text,
                 bool name_board, const char *unknown_text, char *text, uint32_t size) {
    // recs is a pointer to member that selects the power or the status array, so one body serves
    // both slots. The two texts are used as printf formats with the board type as their argument;
    // a text without a conversion just ignores it.
    const halvorn::SliceLayout *l = layout(b);
    if (!out) return 22;
    if (!l) {
        set_text(text, size, unknown_text, b);
        return 22;
    }
    // Such a layout keeps its one record at index 0, and a single slice is refused even if its
    // number is valid.
    if (l->all_only) {
        if (slice != kAll) {
            set_text(text, size, all_only_text, b);
            return 22;
        }
        *out = (l->*recs)[0];
        return 0;
    }
    // The limit is the layout's slice count, not the array size of 8: the entries behind it are
    // zero-filled. On a kG3 board slice 2 is refused although the array has a slot for it.
    if (slice >= l->slices) {
        if (name_board) set_text(text, size, "Unsupported slice instance %d for boardtype 0x%x", static_cast<int>(slice), b);
        else set_text(text, size, "Unsupported slice instance %d", static_cast<int>(slice));
        return 22;
    }
    *out = (l->*recs)[slice];
    return 0;
}

// Hands out the description of the control bits only; no power is switched here.
int slice_power_ctrl(uint32_t b, uint32_t slice, iofpga_pwr_ctrl_t *rec, char *text, uint32_t size) {
    return power_record(b, slice, &halvorn::SliceLayout::power, rec,
                        "power up/down of single slice is not yet supported for boardtype 0x%x", true,
                        "board type 0x%x not supported for getting slice power control register info", text, size);
}

// For example, board 0x60020106 with slice 1 gets instance 1, register 0x3FC, mask 0x2.
int slice_get_power_status(uint32_t b, uint32_t slice, iofpga_pwr_status_t *rec, char *text, uint32_t size) {
    return power_record(b, slice, &halvorn::SliceLayout::status, rec, "getting power status of single slice is not yet supported",
                        false, "board type 0x%x not supported for getting slice power status register info", text, size);
}

// Copies the reset record and leaves the register alone. A null rec is refused without a text,
// before the board's layout is used.
int slice_reset_ctrl(uint32_t b, uint32_t slice, iofpga_reset_ctrl_t *rec, char *text, uint32_t size) {
    const halvorn::SliceLayout *l = layout(b);
    if (!rec) return 22;
    if (!l) {
        set_text(text, size, "board type 0x%x not supported for getting slice control register info", b);
        return 22;
    }
    // Comes before the range check on purpose: these boards accept every slice number, even kAll,
    // and get record 0.
    if (l->any_slice) {
        *rec = l->reset[0];
        return 0;
    }
    // Also keeps the zero-filled records behind the last slice from being handed out as real
    // registers.
    if (slice >= l->slices) {
        if (l->logical) set_text(text, size, "Invalid logical slice instance of %d", static_cast<int>(slice));
        else set_text(text, size, "Unsupported slice instance %d", static_cast<int>(slice));
        return 22;
    }
    *rec = l->reset[slice];
    return 0;
}

// Same steps as slice_reset_ctrl, on the health records. Board 0x60020204 with slice 2 gets masks
// 0x10000 and 0x20000 and the ROV field 0x700000 with shift 20.
int slice_check_health(uint32_t b, uint32_t slice, iofpga_slice_health_t *rec, char *text, uint32_t size) {
    const halvorn::SliceLayout *l = layout(b);
    if (!rec) return 22;
    if (!l) {
        set_text(text, size, "board type 0x%x not supported for getting slice status register info", b);
        return 22;
    }
    if (l->any_slice) {
        *rec = l->health[0];
        return 0;
    }
    if (slice >= l->slices) {
        if (l->logical) set_text(text, size, "Invalid logical slice instance of %d", static_cast<int>(slice));
        else set_text(text, size, "board type 0x%x slice %d invalid", b, static_cast<int>(slice));
        return 22;
    }
    *rec = l->health[slice];
    return 0;
}

// The board type is only checked for being known; the command is the same for all of them. Its
// pattern matches the vendor id and the first two digits of the device id, so it covers 8600 to
// 86ff.
int slice_get_pci_dev_count(uint32_t b, uint32_t *count, char *text, uint32_t size) {
    if (!count) return 22;
    if (!row(b)) {
        set_text(text, size, "Board type 0x%x not supported for getting slice count from PCI bus", b);
        return 22;
    }
    return board::device_count("lspci -nn | grep 14e4:86 | cut -d' ' -f 1 | wc -l", 2, "slice_count", count, text, size);
}

int slice_pci_rescan_required(uint32_t b, uint32_t, char *text, uint32_t size) {
    uint32_t found = 0;
    char why[board::kWhy] = "";
    // A count that fails is treated as no slices found, so the decision is still made by comparing
    // with the expected number. The reason stays in why and does not reach the caller.
    if (slice_get_pci_dev_count(b, &found, why, sizeof why)) found = 0;
    return board::rescan_required(get_slice_count(b), found, text, size);
}

int slice_pre_pci_scan(uint32_t b, uint32_t slice, char *text, uint32_t size) {
    // Checked before the flag, so a bad slice number is refused even on boards that need no
    // workaround. The workaround handles one slice per call, hence no kAll.
    if (slice == kAll || slice >= get_slice_count(b)) {
        set_text(text, size, "Slice inst 0x%x not supported for performing PCI workaround", slice);
        return 22;
    }
    // Nothing to do on this board, which is a success.
    if (!has(b, halvorn::F_PRE_SCAN)) return 0;
    uint32_t failed = 0;
    return board::phy_workaround(halvorn::kSlicePhy, slice, &g_slice_phy_mu, true, &failed, text, size);
}

int slice_pci_rescan(uint32_t b, uint32_t slice, char *text, uint32_t size) {
    const halvorn::Board *r = row(b);
    if (!r) {
        set_text(text, size, "Board type 0x%x not supported for performing PCI rescan operation", b);
        return 22;
    }
    auto buses = r->buses.list();
    if (slice != kAll) {
        // The slice number is tested before it indexes one, which has 8 entries; larger numbers
        // are treated like a refused slice.
        int8_t i = slice < 8 ? r->one[slice] : halvorn::kNone;
        // Three refusals: no bus known for the slice, an index past the bus list, or a slice the
        // layout lacks. On board 0x60020101 slice 3 maps to index 0, bus "09", while slice 0 is
        // kNone. On a kG2 board slice 1 maps to index 1 of a one-entry list.
        if (i < 0 || static_cast<size_t>(i) >= buses.size() || slice >= r->layout->slices) {
            set_text(text, size, "Invalid slice instance %d", static_cast<int>(slice));
            return 22;
        }
        // Narrows the list to the one bus of this slice; with kAll the whole list is rescanned.
        buses = buses.subspan(static_cast<size_t>(i), 1);
    }
    if (board::rescan_buses(buses, true, slice, text, size)) return 22;
    uint32_t found = 0;
    char why[board::kWhy] = "";
    int rc = slice_get_pci_dev_count(b, &found, why, sizeof why);
    // With 0 expected the comparison below can never be true, which is how F_NO_SHORTFALL turns
    // the check off. The count covers the whole board even when only one slice was rescanned.
    uint32_t expected = (r->flags & halvorn::F_NO_SHORTFALL) ? 0 : r->layout->slices;
    // A shortfall is reported through the text only; the return value stays 0.
    if (rc == 0 && found < expected)
        set_text(text, size, "Failed to discover all the slices after PCI rescan (expected slice count = %d, found slice count = %d)",
                 static_cast<int>(expected), static_cast<int>(found));
    return rc;
}

int slice_pci_inband(uint32_t b, uint32_t slice, uint8_t create, char *text, uint32_t size) {
    const halvorn::Board *r = row(b);
    // An unknown board and a board without an in-band interface are both answered with 0 and no
    // text.
    if (!r || r->inband.n == 0) return 0;
    // Must come before bus is indexed: only the first n entries are filled.
    if (slice >= r->inband.n) {
        set_text(text, size, "Invalid slice instance %d", static_cast<int>(slice));
        return 22;
    }
    char cmd[256], why[board::kWhy] = "";
    const char *bus = r->inband.bus[slice];
    // cmd is just working space for the helper; its reason in why goes into the text below.
    if (board::inband("/usr/sbin/create_npu_inband.sh", "ps-inb", create, bus, slice, cmd, sizeof cmd, why, sizeof why) == 0)
        return 0;
    set_text(text, size, "Failed to %s PCI inband i/f %s for discoverying device %d: %s", create ? "start" : "stop", bus,
             static_cast<int>(slice), why);
    return 22;
}

// Also serves as the range limit in fabric_post_reset, where 0 stands for an unknown board as well
// as for one without a fabric device.
uint32_t get_fabric_dev_count(uint32_t b) {
    const halvorn::Board *r = row(b);
    return r && r->fabric ? r->fabric->n : 0;
}

// The fabric layout of a board; 1 (no dedicated device) or 22 (unknown board) with the text.
int fabric(uint32_t b, const halvorn::FabricLayout **f, const char *unknown_text, char *text, uint32_t size) {
    // Callers return at once on a non-zero result, so after it *f is set. Board 0x60020200 is
    // known but has no fabric and gives 1; a type without a row gives 22 and the caller's own
    // text, which must take the board type as its one argument.
    const halvorn::Board *r = row(b);
    if (r && r->fabric) {
        *f = r->fabric;
        return 0;
    }
    if (r) {
        set_text(text, size, "Dedicated fabric device is not supported by board type 0x%x", b);
        return 1;
    }
    set_text(text, size, unknown_text, b);
    return 22;
}

// One record covers all fabric devices of the board, so there is no device number to check.
int fabric_power_ctrl(uint32_t b, iofpga_pwr_ctrl_t *rec, char *text, uint32_t size) {
    const halvorn::FabricLayout *f = nullptr;
    if (!rec) return 22;
    if (int rc = fabric(b, &f, "board type 0x%x not supported for getting fabric device power control register info", text, size))
        return rc;
    *rec = f->power;
    return 0;
}

// Never fills the record. Even a board with fabric devices gets 1, because there is no status
// register to read; the text tells this apart from a board that has none.
int fabric_get_power_status(uint32_t b, iofpga_pwr_status_t *, char *text, uint32_t size) {
    const halvorn::FabricLayout *f = nullptr;
    if (int rc = fabric(b, &f, "board type 0x%x not supported for getting fabric device power status register info", text, size))
        return rc;
    set_text(text, size, "Fabric device is UP by default on board type 0x%x", b);
    return 1;
}

int fabric_reset_ctrl(uint32_t b, uint32_t dev, iofpga_reset_ctrl_t *rec, char *text, uint32_t size) {
    const halvorn::FabricLayout *f = nullptr;
    if (!rec) return 22;
    if (int rc = fabric(b, &f, "board type 0x%x not supported for getting fabric device control register info", text, size))
        return rc;
    // kFabricG7 has one device, so its second record is zero-filled and must not be handed out.
    if (dev >= f->n) {
        set_text(text, size, "Unsupported fabric device instance %d for boardtype 0x%x", static_cast<int>(dev), b);
        return 22;
    }
    *rec = f->reset[dev];
    return 0;
}

// The 64-bit argument is not used. On board 0x60020100 device 1 gets the fields in the upper half
// of register 0x3F4.
int fabric_check_health(uint32_t b, uint64_t, uint32_t dev, iofpga_fabric_health_t *rec, char *text, uint32_t size) {
    const halvorn::FabricLayout *f = nullptr;
    if (!rec) return 22;
    if (int rc = fabric(b, &f, "board type 0x%x not supported for getting fabric device status register info", text, size))
        return rc;
    if (dev >= f->n) {
        set_text(text, size, "Unsupported fabric device instance %d", static_cast<int>(dev));
        return 22;
    }
    *rec = f->health[dev];
    return 0;
}

// The caller applies mask and shift itself: for device 1 of kFabricG1, 0x700000 and 20 give a
// value from 0 to 7.
int fabric_get_rov_cfg(uint32_t b, uint32_t dev, iofpga_fabric_rov_t *rec, char *text, uint32_t size) {
    const halvorn::FabricLayout *f = nullptr;
    if (!rec) return 22;
    if (int rc = fabric(b, &f, "board type 0x%x not supported for getting fabric device ROV register info", text, size)) return rc;
    if (dev >= f->n) {
        set_text(text, size, "Unsupported fabric device instance %d for board_type 0x%x", static_cast<int>(dev), b);
        return 22;
    }
    *rec = f->rov[dev];
    return 0;
}

int fabric_get_pci_dev_count(uint32_t b, uint32_t *count, char *text, uint32_t size) {
    const halvorn::FabricLayout *f = nullptr;
    if (!count) return 22;
    if (int rc = fabric(b, &f, "Board type 0x%x not supported for getting fabric devices from PCI bus", text, size)) return rc;
    // Counts lspci lines, not devices. The result is halved at the end, so 4 lines give 2 devices
    // and 3 lines give 1.
    uint32_t n = 0;
    int err = 0;
    // The narrower pattern leaves out the 86xx ids that slice_get_pci_dev_count looks for.
    int rc = board::read_count(f->count == halvorn::FabricCount::any ? "lspci -nn | grep 14e4:8 | cut -d' ' -f 1 | wc -l"
                                                                      : "lspci -nn | grep 14e4:87 | cut -d' ' -f 1 | wc -l",
                               &n, &err);
    // err carries a reason only for -2, so this text does without one. *count is left unset on
    // both failures.
    if (rc == -1) {
        set_text(text, size, "Failed to get fabric_count - error returned by popen() for boardtype 0x%x", b);
        return 22;
    }
    if (rc == -2) {
        set_text(text, size, "Failed to parse lscpi output: %s for boardtype 0x%x", std::strerror(err), b);
        return 22;
    }
    *count = n / 2;
    return 0;
}

int fabric_post_reset(uint32_t b, uint32_t dev, char *text, uint32_t size) {
    const halvorn::Board *r = row(b);
    // The order matters: for an unknown board or one without fabric the count is 0, the first test
    // is true for every dev, and r->fabric is not followed through a null pointer.
    if (dev >= get_fabric_dev_count(b) || !r->fabric->phy) {
        set_text(text, size, "Fabric inst 0x%x not supported for performing PCI workaround", dev);
        return 22;
    }
    char why[board::kWhy] = "";
    int rc = board::phy_write(*r->fabric->phy, dev, &g_fabric_phy_mu, 31, 0xF700, why, sizeof why);
    if (rc) set_text(text, size, "Fabric inst 0x%x i2c phy reg write to 0xF700 failed:%d", dev, rc);
    rc = board::phy_write(*r->fabric->phy, dev, &g_fabric_phy_mu, 25, 0x1000, why, sizeof why);
    if (rc) set_text(text, size, "Fabric inst 0x%x i2c phy reg write to 0x1000 failed:%d", dev, rc);
    return rc;
}

int fabric_pci_rescan(uint32_t b, uint32_t dev, char *text, uint32_t size) {
    const halvorn::FabricLayout *f = nullptr;
    if (int rc = fabric(b, &f, "Board type 0x%x not supported for performing PCI rescan operation", text, size)) return rc;
    // first needs a list of at least n buses, which the fabric layouts provide.
    auto buses = f->buses.list().first(f->n);
    if (dev != kAll) {
        if (dev >= f->n) {
            set_text(text, size, "Invalid fabric device instance %d", static_cast<int>(dev));
            return 22;
        }
        // A fabric device number is itself the bus index; there is no mapping like the slices' one
        // array.
        buses = buses.subspan(dev, 1);
    }
    if (board::rescan_buses(buses, true, dev, text, size)) return 22;
    uint32_t found = 0;
    int polls = 0;
    // Counts repeatedly, as devices may show up some time after the rescan. The callback writes
    // its own reason into text, so its error is returned as it is.
    if (int rc = board::poll_count([&](uint32_t *n) { return fabric_get_pci_dev_count(b, n, text, size); }, &found, &polls))
        return rc;
    // Compares with all devices of the board, even when a single one was rescanned. Too few is an
    // error here, unlike in slice_pci_rescan.
    if (found >= f->n) return 0;
    set_text(text, size,
             "Failed to discover all the fabric devices after PCI rescan (expected device count = %d, found device count = %d, rescan count = %d)",
             static_cast<int>(f->n), static_cast<int>(found), polls);
    return 22;
}

int stats_reset_ctrl(uint32_t b, uint32_t, iofpga_reg_scratch_t *scratch, char *text, uint32_t size) {
    // Returns before scratch is touched, so the caller's record is unchanged on other boards.
    if (!has(b, halvorn::F_STATS_FPGA)) return 0;
    iofpga_reg_scratch_t local{};
    // The sequence keeps its current register in s; with a caller's scratch the caller can see
    // which one was used last.
    iofpga_reg_scratch_t &s = scratch ? *scratch : local;
    s = {1, 0x3F8};
    // Reads s.reg when called, not when defined, so after the switch to 0x84 the messages name
    // that register.
    auto failed = [&](const char *fmt, int rc) { set_text(text, size, fmt, s.reg, std::strerror(rc)); };
    uint32_t v = 0;
    // Without this value there is nothing to set the bit in, so the sequence stops before changing
    // anything.
    if (int rc = iofpga_pci_read_memory_v2(s.reg, &v, 1)) {
        failed("FPGA read operation to  0x%x failed due to IOFPGA access error: %s", rc);
        return rc;
    }
    // Sets bit 0x20 and keeps the others: 0x1 becomes 0x21.
    if (int rc = iofpga_pci_write_memory_v2(s.reg, v | 0x20, 1))
        failed("FPGA write operation to  0x%x failed due to IOFPGA access error: %s", rc);
    // Gives the change time to take effect before the second register is used. With the later wait
    // the call blocks for about six seconds.
    swd_sleep_ms(2000);
    s.reg = 0x84;
    if (int rc = iofpga_pci_read_memory_v2(s.reg, &v, 1))
        failed("FPGA read operation to  0x%x failed due to IOFPGA access error: %s", rc);
    // Keeps two bits and clears the rest: 0x6013 becomes 0x6000.
    if (int rc = iofpga_pci_write_memory_v2(s.reg, v & 0x6000, 1))
        failed("FPGA write operation to  0x%x failed due to IOFPGA access error: %s", rc);
    // The rescan below would miss a device that is not yet ready to answer on the bus.
    swd_sleep_ms(4000);
    // Fixed here because the board row lists slice buses only.
    static constexpr const char *kStatsBus[] = {"09"};
    char why[board::kWhy] = "";
    int rc = board::rescan_buses(kStatsBus, true, 0, why, sizeof why);
    if (rc) set_text(text, size, "STAT's FPGA scan failed err :%d", rc);
    return rc;
}

int set_plx_port_capability(char *text, uint32_t size, uint32_t b, uint8_t cap) {
    const halvorn::Board *r = row(b);
    // The flag is per board: 0x60020101 shares its layouts with 0x60020100 but has no F_PLX and
    // returns 0 here.
    if (!r || !(r->flags & halvorn::F_PLX)) return 0;
    int rc = 0;
    char why[board::kWhy] = "";
    // Applies the same capability for every slice bus in the row; "05" is the same for all of
    // them.
    for (const char *bus : r->buses.list()) rc = board::set_port_capability("05", bus, cap, why, sizeof why);
    if (rc) set_text(text, size, "Failed to set port capability:%d err:%d: %s", static_cast<int>(cap), rc, why);
    return rc;
}

// Built by a function called on the spot when the library loads. It is not const because the
// installed build adds its mapping slots later.
iofpga_hal_vft_t g_table = [] {
    iofpga_hal_vft_t t{};
    // Runs before the assignments below, so that a slot set in both places ends up with this
    // family's function.
    iofpga::fill_count_slots(t);
    t.iofpga_hal_get_iofpga_inst = get_iofpga_inst;
    t.iofpga_hal_get_iofpga_dev_type = get_iofpga_dev_type;
    t.iofpga_hal_get_iofpga_spi_base = get_iofpga_spi_base;
    t.iofpga_hal_flash_dev_type_check = flash_dev_type_check;
    t.iofpga_hal_get_dip_switch_position = halvorn_hal_get_dip_switch_position;
    t.iofpga_hal_inject_power_up_failure = inject_power_up_failure;
    t.iofpga_hal_system_wide_reset = system_wide_reset;
    t.iofpga_hal_toggle_dip_switch = toggle_dip_switch;
    t.iofpga_hal_get_slice_count = get_slice_count;
    // Two slot names for the same count; they share one function so that they cannot disagree. The
    // fabric count below does the same.
    t.iofpga_hal_get_num_slices = get_slice_count;
    t.iofpga_hal_slice_power_ctrl = slice_power_ctrl;
    t.iofpga_hal_slice_get_power_status = slice_get_power_status;
    t.iofpga_hal_slice_reset_ctrl = slice_reset_ctrl;
    t.iofpga_hal_slice_check_health = slice_check_health;
    t.iofpga_hal_slice_get_pci_dev_count = slice_get_pci_dev_count;
    t.iofpga_hal_slice_pre_pci_scan = slice_pre_pci_scan;
    t.iofpga_hal_slice_pci_rescan = slice_pci_rescan;
    t.iofpga_hal_slice_pci_inband = slice_pci_inband;
    t.iofpga_hal_get_fabric_dev_count = get_fabric_dev_count;
    t.iofpga_hal_get_num_fabric_devs = get_fabric_dev_count;
    t.iofpga_hal_fabric_power_ctrl = fabric_power_ctrl;
    t.iofpga_hal_fabric_get_power_status = fabric_get_power_status;
    t.iofpga_hal_fabric_reset_ctrl = fabric_reset_ctrl;
    t.iofpga_hal_fabric_check_health = fabric_check_health;
    t.iofpga_hal_fabric_get_rov_cfg = fabric_get_rov_cfg;
    t.iofpga_hal_fabric_get_pci_dev_count = fabric_get_pci_dev_count;
    t.iofpga_hal_fabric_post_reset = fabric_post_reset;
    t.iofpga_hal_fabric_pci_rescan = fabric_pci_rescan;
    t.iofpga_hal_stats_reset_ctrl = stats_reset_ctrl;
    t.iofpga_hal_set_plx_port_capability = set_plx_port_capability;
    t.iofpga_hal_slice_pci_rescan_required = slice_pci_rescan_required;
    t.name = "HALVORN IOFPGA HAL VFT ";
    return t;
}();

} // namespace

namespace halvorn {
// Searches from the front, so with a duplicate board type the first row wins. The result points
// into static data and must not be freed.
const Board *find_board(uint32_t b) {
    for (const Board &r : kBoards)
        if (r.board == b) return &r;
    return nullptr;
}
} // namespace halvorn

extern "C" {

// Returns 1 when the position was read and 0 when not, the reverse of the usual 0 for success.
int halvorn_hal_get_dip_switch_position(uint32_t, uint8_t *position, uint32_t t, char *text, uint32_t size) {
    uint8_t pos = 0;
    int found = 0;
    // Other types report not found without a text, as no read is tried.
    if (t == 0 || t == 1) {
        uint32_t v = 0;
        int rc = iofpga_pci_read_memory_v2(kBoardStatus, &v, 0);
        if (rc) {
            set_text(text, size, "DIP switch status read failed as  Unable to read the Board status register @0x%x: %d",
                     kBoardStatus, rc);
        } else {
            // Bit 28 alone decides: 0x18000000 gives 1, and 0x08000000, with only the override bit
            // set, gives 0.
            pos = static_cast<uint8_t>((v >> kDipBit) & 1);
            found = 1;
        }
    }
    // Written even when nothing was read, then as 0; only the return value tells this from a real
    // 0.
    if (position) *position = pos;
    return found;
}

// Every caller gets the same table, not a copy, so a slot changed through the pointer changes for
// all of them.
int iofpga_hal_common_init(iofpga_hal_vft_t **table) {
    if (!table) return 22;
    *table = &g_table;
    return 0;
}

} // extern "C"
