// The library's interface: register 0x68 (selection, write protect, boot source), identification,
// status and block-protection of both instances, and the initialisation that checks protection.
#include <cstring>

#include "flash_trace.h"
#include "internal.h"
#include "iofpga_access.h"
#include "spiflash_parts.h"
#include "swd_seams.h"

using namespace bootflash;

namespace {

// Register 0x68 bits.
enum : uint32_t {
    // BOOT_SEL has no effect on its own: brd_spi_select sets BOOT_SW_SEL with it for either
    // instance.
    BOOT_SEL = 1u << 10,    // instance routed to the controller while SW_SEL is set
    BOOT_SW_SEL = 1u << 11, // software selects
    BOOT_SRC = 1u << 12,    // instance the boot loader started from
    BOOT_WP0 = 1u << 13,    // write protect of instance 0 (1 = protected)
    BOOT_WP1 = 1u << 14,
};

// Status-register bits that carry protection. WIP and WEL follow the cycle, not the setting: the
// chipset's atomic cycles leave WEL set on every read.
constexpr uint8_t kProtBits = 0xFC;

// Guards the two-element arrays indexed by instance. The argument is unsigned, so a negative
// number from a caller arrives as a huge one and is refused as well.
bool valid_instance(uint32_t i) { return i <= 1; }

// One slot per instance. The valid flag tells "nothing read yet" from a real mask of 0.
struct KeptMask {
    uint8_t mask = 0;
    bool valid = false;
} g_kept[2];

} // namespace

// A later call overwrites the earlier mask; an instance above 1 is dropped without a report.
void bootflash::keep_mask(uint32_t instance, uint8_t mask) {
    if (instance < 2) g_kept[instance] = {mask, true};
}

// On false, mask is left as the caller had it, so the result has to be tested before mask is used.
bool bootflash::kept_mask(uint32_t instance, uint8_t &mask) {
    if (instance >= 2 || !g_kept[instance].valid) return false;
    mask = g_kept[instance].mask;
    return true;
}

extern "C" {

// Indexed by instance and refreshed by bootldr_flash_read_identification. On the SoC path that
// function passes on just the found field; the chipset path hands over the whole entry.
bootldr_flash_info_t flash_info[2];
// One object serves both instances and does not record which chip it talks to: that depends on the
// current selection in register 0x68. It can be null, so users test it first.
spi_flash *flash;
vtrace_hdl_t bootldr_lib_vtrace;

void bootldr_spi_library_vtrace_init(struct levm *loop, vtrace_hdl_t parent) {
    swd_flash_vtrace_open(&bootldr_lib_vtrace, BOOTLDR_VTRACE_NAME, BOOTLDR_VTRACE_SIZE, BOOTLDR_VTRACE_TPS, "src/flash/bootflash",
                          "bootflash", loop, parent);
}

// Any value other than 0 gives "Backup", which lets the functions below name an instance in an
// error text before its range is checked.
const char *bootldr_inst_name(uint32_t instance) { return instance == 0 ? "Primary" : "Backup"; }
static const char *trace_name(uint32_t instance) { return instance == 0 ? "Primary" : "Alternate"; }

int32_t fpga_brd_ctrl_rd(uint32_t offset, uint32_t *value) {
    int32_t rc = iofpga_pci_read_memory(offset, value);
    if (rc) BL_ERR("Unable to read register: 0x%x error %s\n", offset, strerror(rc));
    return rc;
}

// Replaces the whole register. Callers that change one or two bits read it first and write the
// other bits back, or they would drop the write protects or the selection.
int32_t fpga_brd_ctrl_wr(uint32_t offset, uint32_t value) {
    int32_t rc = iofpga_pci_write_memory(offset, value);
    if (rc) BL_ERR("Unable to write to register: 0x%x val : 0x%x error %s\n", offset, value, strerror(rc));
    return rc;
}

// The answer comes from BOOT_SRC, which the selection code leaves alone, so it stays the same
// while another instance is selected. A failed read gives 0, the same as a clear bit.
uint32_t bootldr_get_running_inst(void) {
    uint32_t v = 0;
    if (fpga_brd_ctrl_rd(BOOTLDR_BOOT_INFO_REG, &v) != 0) return 0;
    return (v & BOOT_SRC) ? 1 : 0;
}

// Changes the two selection bits and keeps the rest. With 0x7000 in the register, instance 1 gives
// 0x7C00 and instance 0 gives 0x7800.
int32_t brd_spi_select(uint32_t instance) {
    uint32_t v = 0;
    int32_t rc = fpga_brd_ctrl_rd(BOOTLDR_BOOT_INFO_REG, &v);
    if (rc) return rc;
    v &= ~(BOOT_SEL | BOOT_SW_SEL);
    // BOOT_SW_SEL is set for instance 0 too, because without it the hardware would not follow
    // BOOT_SEL. Going back to the running instance also takes this path, so software selection
    // stays on afterwards.
    v |= BOOT_SW_SEL | ((instance & 1) ? uint32_t{BOOT_SEL} : 0u);
    rc = fpga_brd_ctrl_wr(BOOTLDR_BOOT_INFO_REG, v);
    BL_DBG("BIOS_BOOT_INFO: %s reg_val 0x%x \n\n", "brd_spi_select", v);
    if (rc == 0) swd_sleep_ms(3); // the bus switch settles
    return rc;
}

// The chipset selection's result is handed on: an operation must not go on with the flash that
// happened to be selected before.
int32_t bios_select_flash(uint32_t instance, uint8_t soc) {
    // Compares with exactly 1, which is why callers turn soc_spi into 0 or 1 before passing it.
    if (soc == 1) return brd_spi_select(instance);
    return sup_x86_spi_flash_select(instance);
}

// The bits are protect bits, so enabling writes means clearing one. With 0x6000 in the register,
// instance 0 and enable 1 give 0x4000; any enable other than 1 sets the bit again.
int32_t brd_spi_write_enable(uint32_t instance, uint32_t enable) {
    uint32_t v = 0;
    int32_t rc = fpga_brd_ctrl_rd(BOOTLDR_BOOT_INFO_REG, &v);
    if (rc) return rc;
    const uint32_t bit = instance == 0 ? BOOT_WP0 : BOOT_WP1;
    v &= ~bit;
    if (enable != 1) v |= bit;
    rc = fpga_brd_ctrl_wr(BOOTLDR_BOOT_INFO_REG, v);
    BL_DBG("BIOS_BOOT_INFO: %s: reg_val 0x%x \n\n", "brd_spi_write_enable", v);
    return rc;
}

// Stops at the first failure: instance 1 is not touched when instance 0 could not be enabled.
int32_t set_bios_we(void) {
    int32_t rc = brd_spi_write_enable(0, 1);
    if (rc) {
        BL_ERR("Failed to enable the write on SPI instance 0!\n\n");
        return rc;
    }
    rc = brd_spi_write_enable(1, 1);
    if (rc) BL_ERR("Failed to enable the write on SPI instance 1!\n\n");
    return rc;
}

// Unlike set_bios_we, this goes on to instance 1 after a failure on instance 0, so that one fault
// does not leave both writable.
int32_t unset_bios_we(void) {
    if (brd_spi_write_enable(0, 0)) BL_ERR("Failed to disable the write on SPI instance 0!\n");
    int32_t rc = brd_spi_write_enable(1, 0);
    if (rc) BL_ERR("Failed to disable the write on SPI instance 1!\n");
    return rc;
}

// The caller's id must hold four bytes, since both paths fill four on success. The interface has
// to be initialised first; otherwise the call ends before the selection is touched.
int32_t bootldr_flash_read_identification(bootldr_spidrv_cb_t *cb, uint32_t instance, uint8_t *id, char *buf, uint32_t size) {
    if (!cb) {
        swd_flash_reason(buf, size, "null bootldr_spidrv_cb_t for %s SPI flash", bootldr_inst_name(instance));
        return kEINVAL;
    }
    if (!valid_instance(instance) || !id) return kEINVAL;
    if (cb->initialised != 1) {
        swd_flash_reason(buf, size, "%s SPI flash interface not initialized", bootldr_inst_name(instance));
        return kEINVAL;
    }
    // sel lives until the function returns, so the identification below runs while the instance is
    // still routed.
    Selection sel(cb, instance);
    if (sel.rc()) {
        swd_flash_reason(buf, size, "faile to select %s SPI flash", bootldr_inst_name(instance));
        return kEINVAL;
    }
    int32_t rc;
    if (cb->soc_spi) {
        rc = spi_flash_read_id(id, &flash_info[instance].found);
    } else {
        rc = _arch_identify_flash(instance, &flash_info[instance], buf, size);
        // A zero return code is not enough: the back end must also have marked the part as found.
        if (rc != 0 || flash_info[instance].found != 1) {
            rc = kEINVAL;
        } else {
            const bootldr_flash_info_t &fi = flash_info[instance];
            // Lays the chipset's numbers out in the byte order of a raw ID read. Vendor 0x20 with
            // device 0xBA18 becomes 20 BA 18 00; the chipset result has no fourth byte, hence the
            // 0.
            id[0] = static_cast<uint8_t>(fi.vendor_id);
            id[1] = static_cast<uint8_t>(fi.device_id >> 8);
            id[2] = static_cast<uint8_t>(fi.device_id & 0xFF);
            id[3] = 0;
        }
    }
    if (rc)
        swd_flash_reason(buf, size, "failed to read identification register for %s SPI flash (rc = %d)", bootldr_inst_name(instance),
                         rc);
    return rc;
}

// Works in two rounds: the status byte is read under one selection, then the part is identified
// under another and its ID looked up for the expected protection mask. The status is handed out
// raw, with WIP and WEL still in it.
int32_t bootldr_flash_read_status_register(bootldr_spidrv_cb_t *cb, uint32_t instance, uint8_t *status, uint8_t *exp_mask,
                                           char *buf, uint32_t size) {
    if (!cb) {
        swd_flash_reason(buf, size, "null bootldr_spidrv_cb_t for %s SPI flash", bootldr_inst_name(instance));
        return kEINVAL;
    }
    if (!valid_instance(instance) || !status || !exp_mask) return kEINVAL;
    if (cb->initialised != 1) {
        swd_flash_reason(buf, size, "%s SPI flash interface not initialized", bootldr_inst_name(instance));
        return kEINVAL;
    }
    {
        // The inner scope ends this selection before bootldr_flash_read_identification makes its
        // own, so the two follow each other instead of nesting.
        Selection sel(cb, instance);
        if (sel.rc()) {
            swd_flash_reason(buf, size, "faile to select %s SPI flash", bootldr_inst_name(instance));
            return kEINVAL;
        }
        int32_t rc;
        uint32_t st = 0;
        if (cb->soc_spi) {
            int32_t s = 0;
            rc = flash && flash->status_get ? flash->status_get(flash, &s) : kEINVAL;
            st = static_cast<uint32_t>(s);
        } else {
            rc = _sw_read_status(instance, &st);
        }
        // *status is written after a good read only; otherwise the caller's starting value stands.
        if (rc == 0) *status = static_cast<uint8_t>(st);
        else swd_flash_reason(buf, size, "failed to read status register for %s SPI flash (rc = %d)", bootldr_inst_name(instance), rc);
    }
    uint8_t id[4] = {};
    int32_t rc = bootldr_flash_read_identification(cb, instance, id, buf, size);
    if (rc) BL_ERR("%s\n", buf ? buf : "");
    char text[256] = "";
    // The expected mask depends on both the chip's ID and the configured bp_type. Any result other
    // than 1 counts as no match.
    if (spiflash_db_lookup_mask(spiflash_id_word(id[0], id[1], id[2], id[3]), exp_mask, cb->bp_type, text, sizeof text) != 1)
        rc = kEINVAL;
    if (rc) BL_ERR("%s\n", text);
    else BL_DBG("%s\n", text);
    // Stored only when identification and lookup both succeeded, so a failed lookup cannot replace
    // a good mask kept earlier.
    if (rc == 0) keep_mask(instance, *exp_mask);
    return rc;
}

// With select set, this routes the instance and goes back to the running one at the end; with 0,
// it works on whatever is selected and leaves the routing alone. The result is that of the status
// write; the value read back goes to the trace.
int32_t bootldr_spi_cfg_block_protect(bootldr_spidrv_cb_t *cb, uint32_t instance, uint8_t select, uint8_t reserved, uint8_t mask,
                                      char *buf, uint32_t size) {
    (void)reserved;
    if (!cb) {
        swd_flash_reason(buf, size, "null bootldr_spidrv_cb_t for %s SPI flash", bootldr_inst_name(instance));
        return kEINVAL;
    }
    if (!valid_instance(instance)) return kEINVAL;
    // Returns success before any register is touched, yet puts a text in buf. Callers must judge
    // by the return code, not by whether buf is filled.
    if (cb->bp_type == BP_REGION_NONE) {
        swd_flash_reason(buf, size, "Skip BP for %s SPI flash", bootldr_inst_name(instance));
        BL_DBG("%s\n", buf ? buf : "");
        return 0;
    }
    const uint32_t running = bootldr_get_running_inst();
    if (select) {
        int32_t rc = bios_select_flash(instance, cb->soc_spi ? 1 : 0);
        if (rc) {
            swd_flash_reason(buf, size, "failed to select %s SPI flash", bootldr_inst_name(instance));
            if (running != instance) bios_select_flash(running, cb->soc_spi ? 1 : 0);
            return kEINVAL;
        }
    }
    // Lifted before the status write, because a chip whose status register is locked by its
    // write-protect pin ignores the write silently.
    if (brd_spi_write_enable(instance, 1)) {
        swd_flash_reason(buf, size, "Failed to disable the write for %s", bootldr_inst_name(instance));
        BL_ERR("%s\n", buf ? buf : "");
    }
    int32_t rc = cb->soc_spi ? status_set(flash, mask) : _sw_write_status(instance, mask);
    uint32_t back = 0, boot = 0;
    if (cb->soc_spi) {
        int32_t s = 0;
        if (flash && flash->status_get) flash->status_get(flash, &s);
        back = static_cast<uint32_t>(s);
    } else {
        _sw_read_status(instance, &back);
    }
    fpga_brd_ctrl_rd(BOOTLDR_BOOT_INFO_REG, &boot);
    BL_DBG(" status value read back for %s val  = 0x%x boot_sel = 0x%x \n\n", trace_name(instance), back, boot);
    if (rc) swd_flash_reason(buf, size, "failed to write status register for %s SPI flash (rc = %d)", bootldr_inst_name(instance), rc);
    if (select && running != instance) bios_select_flash(running, cb->soc_spi ? 1 : 0);
    return rc;
}

// Compares bits 2 to 7 only. Status 0x9E against expected 0x9C matches, as both give 0x9C under
// kProtBits; status 0x02 gives 0 and counts as unprotected.
int32_t bootldr_check_block_protect(bootldr_spidrv_cb_t *cb, char *buf, uint32_t size) {
    int32_t rc = 0;
    bool correct = false; // once asked for, kept for the next instance
    for (uint32_t inst = 0; inst < 2; ++inst) {
        uint8_t status = 0, expected = 0;
        rc = bootldr_flash_read_status_register(cb, inst, &status, &expected, buf, size);
        if ((status & kProtBits) == 0) {
            BL_ERR("Detected unprotected flash for %s, attempting to enable the block protection feature ...\n", trace_name(inst));
            correct = true;
        } else if ((status & kProtBits) != (expected & kProtBits)) {
            swd_flash_reason(buf, size,
                             "Detected wrong flash Block Protection config of 0x%x(exp 0x%x). Attempting to correct the configuration for %s",
                             status, expected, bootldr_inst_name(inst));
            BL_ERR("%s\n", buf ? buf : "");
            correct = true;
        }
        // The rc test keeps a mask that was never looked up from being written to the chip.
        if (rc == 0 && correct) {
            // A buffer of its own, because the text is formatted into buf below and source and
            // destination must not overlap.
            char reason[256] = "";
            if (bootldr_spi_cfg_block_protect(cb, inst, 1, 1, expected, reason, sizeof reason) != 0) {
                swd_flash_reason(buf, size, "Failed to enable flash block protection for %s: %s", bootldr_inst_name(inst), reason);
                BL_ERR("%s\n", buf ? buf : "");
            }
        }
    }
    return rc;
}

// Sets up the back end, marks the control block as initialised, then checks protection. A back end
// that fails leaves the mark unset, so later reads are refused.
int32_t bootldr_spi_lib_init(bootldr_spidrv_cb_t *cb, char *buf, uint32_t size) {
    if (!cb) return kEINVAL;
    BL_DBG("BootLoader FPGA driver Lib init started with pch_type = %x \n", cb->chipset_type);
    if (cb->soc_spi) {
        const uint32_t running = bootldr_get_running_inst();
        int32_t rc = arm_uboot_access_init();
        if (rc) {
            BL_ERR("Failed to Init UBOOT. rc: %d\n", rc);
            return rc;
        }
        // Each instance is routed before its probe, since spi_flash_init takes no instance and
        // talks to whichever chip is selected.
        if (brd_spi_select(1)) {
            BL_ERR("Failed to select SPI flash instance 1!\n");
            return kEINVAL;
        }
        spi_flash_init(cb->spi_mode);
        if (brd_spi_select(0)) {
            BL_ERR("Failed to select SPI flash instance 0\n");
            brd_spi_select(running);
            return kEINVAL;
        }
        spi_flash_init(cb->spi_mode);
        brd_spi_select(running);
    } else {
        bootldr_set_x86_type(cb->chipset_type);
        int32_t rc = x86_bios_access_init();
        if (rc) {
            BL_ERR("Failed to Init BIOS. rc: %d\n", rc);
            return rc;
        }
    }
    // Must come before the check: the status and identification reads refuse a control block whose
    // initialised is not 1.
    cb->initialised = 1;
    int32_t rc = bootldr_check_block_protect(cb, buf, size);
    BL_DBG("BootLoader FPGA driver Lib init done \n");
    return rc;
}

} // extern "C"
