// Block protection: the status register's BP bits (with SRWD when the write-protect switch is in
// use) and the vendor fix-ups that make those bits mean what the part database says.
#include <cstring>

#include "internal.h"
#include "spiflash_parts.h"
#include "swd_seams.h"

using namespace alt_epcs;

namespace {

// Bit 7 of the status register. While the chip's write-protect pin is asserted, this bit makes the
// chip refuse status writes, so it is only added when hw_protect is 1.
constexpr uint8_t SR_SRWD = 0x80;
// The bits that decide protection: BP and top/bottom bits (2-6) and SRWD. WIP and WEL are not.
constexpr uint8_t kProtBits = 0xFC;

// Must pass before core() or any other use of blk->instance: it rules out a null block and an
// index beyond g_inst.
bool valid(const alt_fpga_block_t *blk) { return blk && blk->instance < ALT_EPCS_INSTANCES; }
uint32_t core(const alt_fpga_block_t *blk) { return g_inst[blk->instance].spi_base; }

// Reads one register through a wrapper; 0 or 22/14.
int read_one(alt_fpga_block_t *blk, uint8_t *out, int (*fn)(uint32_t, uint32_t), const char *null_text) {
    // Tested before the block, so a null out is traced even when blk is null as well; both cases
    // answer 22.
    if (!out) {
        trace(TP_STATUS, "[SPI ERR]: %s\n", null_text);
        return 22;
    }
    if (!valid(blk)) return 22;
    // fn answers the register byte or a negative code, so the sign alone tells them apart. On
    // failure *out is not written and the caller keeps its preset value.
    const int v = fn(blk->instance, core(blk));
    if (v < 0) return ALT_EPCS_ETIMEDOUT;
    *out = static_cast<uint8_t>(v);
    return 0;
}

// The chip drops its write-enable latch after each completed status write, so each one needs a
// fresh write enable. If the enable fails, the status write is not attempted.
int write_status(alt_fpga_block_t *blk, uint8_t v) {
    if (epcs_write_enable(blk->instance, core(blk)) != 0) return ALT_EPCS_ETIMEDOUT;
    return epcs_write_status_register(blk->instance, core(blk), v);
}

} // namespace

extern "C" {

int fpga_alt_epcs_read_status_register(alt_fpga_block_t *blk, uint8_t *out) {
    return read_one(blk, out, epcs_read_status_register, "Status ptr passed is NULL, return error ");
}

int fpga_alt_epcs_read_config_register(alt_fpga_block_t *blk, uint8_t *out) {
    return read_one(blk, out, epcs_read_config_register, "Config ptr passed is NULL, return error ");
}

int fpga_alt_epcs_read_function_register(alt_fpga_block_t *blk, uint8_t *out) {
    return read_one(blk, out, epcs_read_function_register, "status ptr passed is NULL, return error ");
}

int fpga_alt_epcs_read_status_register_winbond(alt_fpga_block_t *blk, uint8_t *sr1, uint8_t *sr2, uint8_t *sr3) {
    if (!sr1 || !sr2 || !sr3) {
        trace(TP_STATUS, "[SPI ERR]: status ptr passed is NULL, return error \n");
        return 22;
    }
    if (!valid(blk)) return 22;
    // The wrapper's non-negative answer is status register 1, which the caller already gets
    // through sr1, so only the sign is used here.
    return epcs_read_status_register_winbond(blk->instance, core(blk), sr1, sr2, sr3) < 0 ? ALT_EPCS_ETIMEDOUT : 0;
}

int fpga_alt_epcs_write_status_register_winbond(alt_fpga_block_t *blk, uint8_t sr1, uint8_t sr2, uint8_t sr3) {
    if (!valid(blk)) return 22;
    return epcs_write_status_register_winbond(blk->instance, core(blk), sr1, sr2, sr3);
}

// Each mask clears two bits and keeps the rest: bits 0 and 6 of sr2, bits 2 and 7 of sr3. For
// example sr2 0x43 becomes 0x02 and sr3 0x64 becomes 0x60. Either pointer may be null.
void fpga_alt_epcs_adjust_status_register_winbond(uint8_t *sr2, uint8_t *sr3) {
    // Status-register lock and complement off; write-protect selection back to the BP bits.
    if (sr2) *sr2 &= 0xBE;
    if (sr3) *sr3 &= 0x7B;
}

void altera_spi_vendor_bp_fixup(alt_fpga_block_t *blk) {
    if (!valid(blk)) return;
    const uint32_t inst = blk->instance, base = core(blk);
    uint8_t s = 0, id[4] = {};
    // s is written back to the chip in two of the branches below, so it has to be a real reading:
    // a leftover 0 would erase the protection bits just set.
    if (fpga_alt_epcs_read_status_register(blk, &s) != 0 || fpga_alt_epcs_read_identification(blk, id) != 0) {
        trace(TP_FIXUP, "[SPI ERR]: Inst (%d) status or identification not read: no vendor fix-up\n", inst);
        return;
    }
    const uint8_t v = is_spi_new_flash(spiflash_id_word(id[0], id[1], id[2], id[3]));
    if (v == 0xC2) {
        uint8_t c = 0;
        fpga_alt_epcs_read_config_register(blk, &c);
        trace(TP_FIXUP, "[SPI DBG]: config reg value read before for FPGA 0x%x status_reg: 0x%x\n", c, s);
        epcs_write_enable(inst, base);
        // The status byte travels with the config byte, so s is sent again to keep the BP bits.
        // Only bit 3 of the config value is added: 0x40 becomes 0x48.
        epcs_write_config_register(inst, base, s, static_cast<uint8_t>(c | 0x08));
        fpga_alt_epcs_read_config_register(blk, &c);
        trace(TP_FIXUP, "[SPI DBG]: config reg value read after for FPGA 0x%x status_reg: 0x%x\n", c, s);
    } else if (v == 0xEF) {
        uint8_t s1 = 0, s2 = 0, s3 = 0;
        fpga_alt_epcs_read_status_register_winbond(blk, &s1, &s2, &s3);
        trace(TP_FIXUP, "[SPI DBG]: Status reg value read before for FPGA 0x%x 0x%x 0x%x\n", s1, s2, s3);
        fpga_alt_epcs_adjust_status_register_winbond(&s2, &s3);
        trace(TP_FIXUP, "[SPI DBG]: Writing following to Status reg of FPGA 0x%x 0x%x 0x%x\n", s, s2, s3);
        epcs_write_enable(inst, base);
        // Register 1 gets s, read at the start of this function; s1 serves the trace only.
        // Registers 2 and 3 get the adjusted values.
        fpga_alt_epcs_write_status_register_winbond(blk, s, s2, s3);
        fpga_alt_epcs_read_status_register_winbond(blk, &s1, &s2, &s3);
        trace(TP_FIXUP, "[SPI DBG]: Status reg value read after for FPGA 0x%x 0x%x 0x%x\n", s1, s2, s3);
    } else if (v == 0x9D) {
        uint8_t f = 0;
        fpga_alt_epcs_read_function_register(blk, &f);
        trace(TP_FIXUP, "[SPI DBG]: Function reg value read before for FPGA 0x%x status_reg: 0x%x\n", f, s);
        epcs_write_enable(inst, base);
        // Sets bit 1 and keeps the other bits. This register is written alone, so s is only traced
        // in this branch.
        epcs_write_function_register(inst, base, static_cast<uint8_t>(f | 0x02));
        fpga_alt_epcs_read_function_register(blk, &f);
        trace(TP_FIXUP, "[SPI DBG]: Function reg value read after for FPGA 0x%x status_reg: 0x%x\n", f, s);
    } else {
        trace(TP_FIXUP, "[SPI DBG]: No operation required to perform for vendor_id 0x%x\n", id[0]);
    }
}

// Writes the protection bits, reads them back and judges by the comparison at the end. The
// instance comes from blk; the second parameter is ignored.
int altera_spi_cfg_block_protect(alt_fpga_block_t *blk, uint32_t, uint8_t set, uint8_t value, char *reason,
                                 uint32_t size) {
    if (!valid(blk)) {
        swd_flash_reason(reason, size, "null fpga_block_t for FPGA SPI flash");
        return 22;
    }
    const uint32_t inst = blk->instance;
    trace(TP_PROTECT, "[SPI DBG]: Invoking block protect with status_reg: 0x%x set: %d inst: %d\n", value, set, inst);
    uint8_t rb = 0;
    if (!set) {
        trace(TP_PROTECT, "[SPI DBG]:  Unprotect the FPGA flash \n");
        // The final comparison uses value, so it must be 0 here whatever the caller passed.
        value = 0;
        write_status(blk, 0);
        fpga_alt_epcs_read_status_register(blk, &rb);
        trace(TP_PROTECT, "[SPI DBG]: status value read back for FPGA 0x%x \n", rb);
    } else {
        // Two writes: the first drops SRWD and keeps the other bits, the second sets the new mask
        // with SRWD. With status 0x9C and value 0x1C, the chip is sent 0x1C and then 0x9C.
        if (blk->hw_protect == 1) {
            uint8_t s = 0;
            fpga_alt_epcs_read_status_register(blk, &s);
            write_status(blk, static_cast<uint8_t>(s & ~SR_SRWD));
            value |= SR_SRWD;
            trace(TP_PROTECT, "[SPI DBG]: Status register value with SRWD (HW Protection) 0x%x\n", value);
        }
        write_status(blk, value);
        // Read before the vendor fix-up, so the verdict below covers the status write alone; the
        // fix-up reports through its traces.
        fpga_alt_epcs_read_status_register(blk, &rb);
        trace(TP_PROTECT, "[SPI DBG]:  status value read back for FPGA 0x%x \n", rb);
        altera_spi_vendor_bp_fixup(blk);
    }
    // Bits 0 and 1 are masked out because they change with the write cycle: 0x1E read back for
    // 0x1C passes, while 0x00 gives 14.
    if ((rb & kProtBits) != (value & kProtBits)) {
        swd_flash_reason(reason, size, "Inst (%d) block protection read back 0x%x, expected 0x%x", inst, rb, value);
        trace(TP_PROTECT, "[SPI ERR]: Inst (%d) block protection read back 0x%x, expected 0x%x\n", inst, rb, value);
        return ALT_EPCS_ETIMEDOUT;
    }
    return 0;
}

void altera_spi_flash_correct_bp(alt_fpga_block_t *blk, char *reason, uint32_t size) {
    uint8_t s = 0, m = 0;
    // Called even for a null block, with instance 0, so that the query can answer through reason
    // before this function returns.
    const int rc = fpga_alt_get_flash_status_info(blk, blk ? blk->instance : 0, &s, &m, reason, size);
    if (!valid(blk)) return;
    // Makes a missing SRWD count as wrong: with m 0x1C raised to 0x9C, a status of 0x1C no longer
    // matches and is rewritten.
    if (blk->hw_protect == 1) m |= SR_SRWD;
    bool correct = false;
    if ((s & kProtBits) == 0) {
        trace(TP_CORRECT, "[SPI DBG]: Detected unprotected flash attempting to enable the block protection feature on FPGA flash ...\n");
        correct = true;
    } else if ((s & kProtBits) != m) {
        swd_flash_reason(reason, size,
                         "Detected wrong flash Block Protection config of 0x%x(exp 0x%x). Attempting to correct the configuration for FPGA flash",
                         s, m);
        trace(TP_CORRECT, "[SPI ERR]: %s\n", reason ? reason : "");
        correct = true;
    }
    // A failed query leaves no dependable mask, so nothing is written to the chip, although the
    // messages above may already have been issued.
    if (rc != 0 || !correct) return;
    // A separate buffer, because its text is formatted into reason below; source and destination
    // must not be the same memory.
    char own[256] = "";
    if (altera_spi_cfg_block_protect(blk, blk->instance, 1, m, own, sizeof own) != 0) {
        swd_flash_reason(reason, size, "Failed to enable flash block protection : %s on FPGA flash", own);
        trace(TP_CORRECT, "[SPI ERR]: %s\n", reason ? reason : "");
    }
}

} // extern "C"
