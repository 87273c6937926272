// The flash operations the firmware-upgrade engine calls: erase, program and read with progress,
// short reads, one-sector erase, the identification bytes and the status with its expected
// block-protection mask.
#include "internal.h"
#include "spiflash_parts.h"

using namespace xq;

namespace {

// Index of the image byte that tells the SPI mode; an image needs at least 0x140 bytes to contain
// it.
constexpr uint32_t kModeByte = 0x13F;

// Picks the controller for nearly all operations here. The flag is set during
// xlnx_fpga_spi_lib_init(), so calls made before that go to the register-block controller.
bool mpa() { return mpafpga_mode == 1; }
// Accepts a null block, which the progress read depends on since it does not reject one.
swd_flash_progress_cb progress_of(const fpga_block_t *blk) { return blk ? blk->progress_cb : nullptr; }

// Falls back to 64 KiB while no sector size is known, which also keeps the block-count traces from
// dividing by zero.
uint32_t sector_size() { return g.sector_size ? g.sector_size : 0x10000; }

} // namespace

extern "C" {

// Copies the bytes cached in the library state and starts no flash transaction, so it reflects the
// last identification. id must have room for four bytes.
int xlnx_flash_read_identification(fpga_block_t *, uint8_t *id) {
    if (!id) {
        trace(TP_OPS, "Data ptr passed is NULL, return error \n");
        return XLNX_QSPI_EINVAL;
    }
    for (int i = 0; i < 4; ++i) id[i] = g.id_bytes[i];
    trace(TP_OPS, "Vendor ID = 0x%x, Type = 0x%x, size = 0x%x, CFD length = %d\n", id[0], id[1], id[2], id[3]);
    return 0;
}

// Combines two independent results, the live status register and the protection mask from the part
// database. Either one failing gives XLNX_QSPI_EINVAL, except on the register-block MPA variant,
// where only the status read counts. On a failed read *status keeps the caller's value, so callers
// should preset it.
int xlnx_flash_get_flash_status_info(fpga_block_t *blk, uint8_t *status, uint8_t *bp_mask, char *reason, uint32_t size) {
    if (!blk || !status || !bp_mask) {
        swd_flash_reason(reason, size, "null fpga block for FPGA");
        return XLNX_QSPI_EINVAL;
    }
    int rc = 0;
    int read_rc = 0;
    if (mpa()) {
        uint32_t w = 0;
        read_rc = QspiRDSRRead_mpa(&w);
        // The MPA read returns four status bytes in one word; the low one is used.
        if (read_rc == 0) *status = static_cast<uint8_t>(w);
    } else {
        read_rc = QspiRDSRRead(status);
    }
    trace(TP_OPS, "RC = %d after QspiRDSRRead()\n", read_rc);
    // No early return: the mask lookup does not depend on the status read, so the caller can still
    // get a mask.
    if (read_rc != 0) {
        swd_flash_reason(reason, size, "failed to read status register for FPGA SPI flash");
        rc = XLNX_QSPI_EINVAL;
    }
    char text[1024];
    // The first identification byte goes lowest: 01 02 03 04 becomes 0x04030201, the key for the
    // database lookup.
    const uint32_t word = uint32_t{g.id_bytes[0]} | uint32_t{g.id_bytes[1]} << 8 | uint32_t{g.id_bytes[2]} << 16 |
                          uint32_t{g.id_bytes[3]} << 24;
    const int found = spiflash_db_lookup_mask(word, bp_mask, blk->bp_type, text, sizeof text);
    if (found != 1) {
        trace(TP_OPS, "Flash vendor not found in flash_db...\n");
        if (rc == 0) rc = XLNX_QSPI_EINVAL;
    }
    trace(TP_OPS, "spiflash_db_lookup_mask() exeucted and rc = %d\n", rc);
    trace(TP_OPS, rc ? "[XLNX ERR]: %s\n" : "[XLNX DBG]: %s\n", text);
    // The MPA FPGA's register-block variant does not know its part in the database; its status
    // is still only as good as the read.
    uint32_t fpga_id = 0;
    if (rd(4, &fpga_id) == 0 && fpga_id == XLNX_MPA_REGBLOCK_ID) return read_rc ? XLNX_QSPI_EINVAL : 0;
    return rc;
}

// Erases the range, programs the image, then selects the SPI mode named inside the image. The
// return value is that of the erase if it failed, otherwise that of the program step.
int fpga_xlnx_epcs_flash_write_progress(fpga_block_t *blk, void *context, uint32_t bp_mode, uint32_t offset,
                                        const uint8_t *image, uint32_t length, char *reason, uint32_t size) {
    if (!blk) return XLNX_QSPI_EINVAL;
    if (!image && length) return XLNX_QSPI_EINVAL;
    uint8_t status = 0, mask = 0;
    // The result is ignored on purpose of control flow: status and mask serve the trace below, and
    // an unknown part does not stop the write. Both start at 0 for the case where they are not
    // filled.
    xlnx_flash_get_flash_status_info(blk, &status, &mask, reason, size);
    trace(TP_OPS, "Write: %s Unprotecting the flash Current Status reg (0x%x) Mask (0x%x)\n",
          bp_mode == 2 ? "Skipping " : " ", status, mask);
    trace(TP_OPS, "Write: Number of blocks %d\n", length / sector_size());
    // An image too short to hold the mode byte leaves the mode as it is.
    const bool have_mode = length > kModeByte;
    // Guarded by have_mode, so a short or empty image, which may also be a null pointer, is not
    // read.
    const uint8_t spi_mode = have_mode ? image[kModeByte] : 0;

    // The erase gets no callback, so the caller's progress reports cover the programming phase
    // alone.
    trace(TP_OPS, "ERASE started offset 0x%x, length 0x%x \n", offset, length);
    // The erase's sectors are not read back here: the program reads back every page it writes.
    int rc = bulk({mpa(), ERASE, offset, length, nullptr, nullptr, nullptr, nullptr, false});
    // Programming is skipped after a failed erase, because NOR programming can only turn 1 bits
    // into 0 and needs erased cells.
    if (rc != 0) {
        trace(TP_OPS, "Erase failed with ret = 0x%x before write\n", rc);
    } else {
        trace(TP_OPS, "Write started offset 0x%x, length 0x%x \n", offset, length);
        rc = bulk({mpa(), PROGRAM, offset, length, nullptr, image, progress_of(blk), context, false});
        if (rc != 0) trace(TP_OPS, "Write failed with ret = 0x%x\n", rc);
    }
    // The two accepted values equal the read opcodes in the lane table: 0x6C reads data on four
    // lanes, 0x0C on one. Another value is only traced and does not change rc.
    if (!have_mode) trace(TP_OPS, "Image of 0x%x bytes has no SPI mode byte: mode left as it is\n", length);
    else if (spi_mode == 0x6C) QspiFlashSetSpiMode(1);
    else if (spi_mode == 0x0C) QspiFlashSetSpiMode(0);
    else trace(TP_OPS, "ERROR!!! This SPI mode is not supported  spi_mod: 0x%x\n", spi_mode);
    return rc;
}

// Differs from the erase inside the write: progress is reported to the caller, and the final
// argument is true, so the erased sectors are read back, there being no program step to do it.
int fpga_xlnx_epcs_flash_erase_progress(fpga_block_t *blk, void *context, uint32_t bp_mode, uint32_t offset,
                                        uint32_t length, char *reason, uint32_t size) {
    if (!blk) return XLNX_QSPI_EINVAL;
    trace(TP_OPS, "****ERASE STARTED***\n");
    uint8_t status = 0, mask = 0;
    // Used for the trace only; its failure does not stop the erase, though it may already have put
    // a text into reason.
    xlnx_flash_get_flash_status_info(blk, &status, &mask, reason, size);
    trace(TP_OPS, "ERASE: %s Unprotecting the flash Current Status reg (0x%x) Mask (0x%x)\n",
          bp_mode == 2 ? "Skipping " : " ", status, mask);
    trace(TP_OPS, "Inst  Write: Number of blocks %d\n", length / sector_size());
    const int rc = bulk({mpa(), ERASE, offset, length, nullptr, nullptr, progress_of(blk), context, true});
    if (rc != 0) {
        trace(TP_OPS, "Flash erase failed\n");
        swd_flash_reason(reason, size, "Flash erase failed");
    } else {
        trace(TP_OPS, "ERASE opertion is complete\n");
    }
    return rc;
}

// A null block is allowed and just means no progress callback. On failure reason names the
// requested offset and length, not the place where the read stopped.
int fpga_xlnx_epcs_flash_read_progress(fpga_block_t *blk, void *context, uint32_t offset, uint32_t length,
                                       uint8_t *data, char *reason, uint32_t size) {
    const int rc = bulk({mpa(), FLASH_READ, offset, length, data, nullptr, progress_of(blk), context, false});
    if (rc != 0) {
        trace(TP_OPS, "Read from 0x%x for %d bytes failed \n", offset, length);
        swd_flash_reason(reason, size, "Read from 0x%x for %d bytes failed ", offset, length);
    }
    return rc;
}

// Direct read for short pieces, with no progress callback; the chosen controller's error code is
// passed on unchanged.
int fpga_xlnx_epcs_spi_read_page(fpga_block_t *, uint32_t offset, uint32_t length, uint8_t *data) {
    trace(TP_OPS, "Read FPGA from offset: 0x%x and length: 0x%x\n", offset, length);
    const int rc = mpa() ? QspiFlashRead_mpa(offset, length, data) : QspiFlashRead(offset, length, data);
    if (rc != 0) trace(TP_OPS, "Read failed with ret = 0x%x\n", rc);
    return rc;
}

// The length handed to the erase depends on the controller, 256 or 4096 bytes. Both are below the
// 64 KiB fallback of sector_size(), so this call is meant for one sector at offset, not for a
// range.
int fpga_xlnx_epcs_flash_erase_block(fpga_block_t *, uint32_t offset) {
    trace(TP_OPS, "Erase: Erase offset 0x%x\n", offset);
    trace(TP_OPS, "Unprotect the flash region\n");
    int rc;
    if (mpa()) {
        QspiWriteEnable_mpa();
        rc = QspiFlashErase_mpa(offset, 256);
    } else {
        QspiDevWren();
        rc = QspiFlashErase(offset, 4096);
    }
    if (rc != 0) trace(TP_OPS, "Erase failed with ret = 0x%x\n", rc);
    return rc;
}

// Erase and program without progress or reason text. Every failure is folded into -1, so the
// detailed code is found only in the trace.
int fpga_xlnx_epcs_flash_write(fpga_block_t *, uint32_t offset, const uint8_t *image, uint32_t length) {
    int rc = mpa() ? QspiFlashErase_mpa(offset, length) : QspiFlashErase(offset, length);
    if (rc != 0) {
        trace(TP_OPS, "Erase failed with ret = 0x%x before write\n", rc);
        return -1;
    }
    // Reached only when the erase succeeded, as the pages must be blank before they are
    // programmed.
    rc = mpa() ? QspiFlashWrite_mpa(offset, length, image) : QspiFlashWrite(offset, length, image);
    if (rc != 0) {
        trace(TP_OPS, "Write failed with ret = 0x%x\n", rc);
        return -1;
    }
    return 0;
}

// Goes straight to the MPA controller without asking mpa(), whatever mode the library was
// initialised in. The context and protection arguments are unused, and no progress is reported.
int fpga_xlnx_epcs_barefoot_flash_erase_progress(fpga_block_t *blk, void *, uint32_t, uint32_t offset, uint32_t length,
                                                 char *reason, uint32_t size) {
    if (!blk) return XLNX_QSPI_EINVAL;
    trace(TP_OPS, "****ERASE STARTED***\n");
    const int rc = QspiFlashErase_mpa(offset, length);
    if (rc != 0) {
        trace(TP_OPS, "Flash erase failed\n");
        swd_flash_reason(reason, size, "Flash erase failed");
        return rc;
    }
    trace(TP_OPS, "****ERASE COMPLETED***\n");
    return 0;
}

} // extern "C"
