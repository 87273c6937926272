// Instances, initialisation and the flash operations with progress.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "flash_trace.h"
#include "internal.h"
#include "spiflash_parts.h"
#include "swd_seams.h"

#ifndef SWD_BUILD_ID
// Maps an instance's register window, records its flash geometry and carries out identification,
// reads, erases and writes on that flash. altera_fpga_spi_lib_init must run first, because it
// fills the shared g_inst record that the other operations work from. Range erases and writes go
// through block_walk, which cuts the range into one piece per block; rewrite_block then erases a
// block and puts back what lay beside the piece, and compare checks the result by reading. Around
// this, bp_mode decides whether block protection is lifted before and set again afterwards.
#define SWD_BUILD_ID "altera_epcs"
#endif

using namespace alt_epcs;

vtrace_hdl_t altera_spi_lib_vtrace;

namespace alt_epcs {
// Shared with the command engine, which checks every register access against the window and size
// kept here.
alt_epcs_inst_t g_inst[ALT_EPCS_INSTANCES];
}

namespace {

// A compare reads up to a block per command: an unchanged image costs only compares, and each
// command has a fixed cost (the busy check before it, the transmitter wait after it) that
// 32-byte reads would pay half a million times on 16 MiB. The core clocks any length.
constexpr uint32_t kCompareRun = ALT_EPCS_BLOCK_SIZE;

bool valid(const alt_fpga_block_t *blk) { return blk && blk->instance < ALT_EPCS_INSTANCES; }

// The index is not checked here, so valid() has to have passed for blk.
alt_epcs_inst_t &rec_of(const alt_fpga_block_t *blk) { return g_inst[blk->instance]; }

// Offset and length inside the instance's flash (and inside the 3-byte address space).
bool in_flash(const alt_epcs_inst_t *rec, uint32_t offset, uint32_t length) {
    // A record without regions has not been through initialisation, so every range is refused.
    if (!rec || rec->num_regions == 0) return false;
    const alt_epcs_region_t &r = rec->regions[0];
    // Comparing length with what is left avoids an overflow of offset + length. In a flash of
    // 0x800000 bytes, offset 0x7FFF00 leaves 0x100. An offset equal to the size is refused even
    // for length 0.
    return offset >= r.offset && offset - r.offset < r.size && length <= r.size - (offset - r.offset);
}

// Checks a single address against the end of the flash, without a length; for 0x800000 bytes the
// last address accepted is 0x7FFFFF.
bool addr_ok(const alt_epcs_inst_t *rec, uint32_t offset) {
    return rec && rec->num_regions && offset <= rec->regions[0].offset + rec->regions[0].size - 1;
}

// Opens /dev/mem once just to test access, so that a missing permission is reported apart from a
// failed mapping. The old window is given up only after the new mapping has succeeded, so a
// failure leaves the record as it was.
int map_window(alt_fpga_block_t *blk, char *reason, uint32_t size) {
    trace(TP_MAP, "[SPI DBG]: In spi_fpga_pci_init (%d, %x, %d)\n", blk->instance, blk->phys_base, blk->win_size);
    if (blk->win_size == 0) return -1;
    int fd = swd_open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC, 0);
    if (fd < 0) {
        // errno is copied at once because the trace and reason calls may change it.
        const int e = errno;
        trace(TP_MAP, "[SPI ERR]: Failed to open /dev/mem: %s\n", std::strerror(e));
        swd_flash_reason(reason, size, "Failed to open /dev/mem: %s", std::strerror(e));
        return -1;
    }
    ::close(fd);
    int map_fd = -1;
    void *w = swd_win_map("/dev/mem", blk->phys_base, blk->win_size, &map_fd);
    if (!w) {
        const int e = errno;
        trace(TP_MAP, "[SPI ERR]: Failed to mmap /dev/mem: %s for base 0%x size = %d\n", std::strerror(e), blk->phys_base,
              blk->win_size);
        swd_flash_reason(reason, size, "Failed to mmap /dev/mem: %s for base 0%x size = %d", std::strerror(e),
                         blk->phys_base, blk->win_size);
        return -1;
    }
    alt_epcs_inst_t &r = rec_of(blk);
    // A second initialisation maps again: the earlier mapping is not used any more.
    if (r.window) swd_win_unmap(const_cast<void *>(r.window), r.win_size);
    // The unmap above needs the old window and its old size, so both are replaced only after it.
    r.window = w;
    r.win_size = blk->win_size;
    r.map_fd = map_fd;
    return 0;
}

// Programs a piece page by page; 0, −5 or the command's failure (14).
int program_piece(uint32_t inst, alt_epcs_inst_t *rec, uint32_t offset, const uint8_t *data, uint32_t n) {
    // Only the start is checked, so callers must pass a piece that fits. The area must also be
    // erased already: a page of 0xFF is skipped on the assumption that the flash holds 0xFF there.
    if (!addr_ok(rec, offset)) return ALT_EPCS_ADDR_ERR;
    while (n) {
        // A program must stay inside one page, so the first part ends at the next page boundary.
        // With 256-byte pages, offset 0x1F0 gives page_end 0x200 and a first part of at most 16
        // bytes.
        const uint32_t page_end = (offset / ALT_EPCS_PAGE_SIZE + 1) * ALT_EPCS_PAGE_SIZE;
        const uint32_t part = std::min(n, page_end - offset);
        // Pages that hold only erased bytes need no program.
        if (std::any_of(data, data + part, [](uint8_t b) { return b != 0xFF; })) {
            if (offset <= 0x3FFFFF)
                trace(TP_WRITE, "[SPI DBG]: Inst(%d) Wr: data- 0x%x buff- 0x%x length- %d\n", inst, offset,
                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)), part);
            // The call sends its own write enable and waits for the flash, so the pages can follow
            // one another directly.
            if (epcs_write_buffer(inst, rec->spi_base, offset, data, part) != static_cast<int>(part)) return ALT_EPCS_ETIMEDOUT;
            swd_sleep_us(5);
        }
        offset += part;
        data += part;
        n -= part;
    }
    return 0;
}

// 1 equal, 0 different (a failed read counts as different).
bool compare(uint32_t inst, alt_epcs_inst_t *rec, const uint8_t *image, uint32_t offset, uint32_t n) {
    // The buffer is no larger than the piece. For n = 0 the loop does not run and the result is
    // equal.
    std::vector<uint8_t> buf(std::min(kCompareRun, n));
    for (uint32_t done = 0; done < n;) {
        const uint32_t c = std::min(kCompareRun, n - done);
        if (alt_epcs_flash_read(inst, rec, offset + done, buf.data(), c) != 0) {
            trace(TP_WRITE, "[SPI ERR]: Mem cpm failed for addr 0x%x chunk size %d\n", offset + done, c);
            return false;
        }
        if (std::memcmp(buf.data(), image + done, c) != 0) return false;
        done += c;
    }
    return true;
}

// What the walk does with one piece (the part of a block inside the range).
struct Piece {
    // block_start and offset are flash addresses, and offset to offset + length stays inside the
    // block that begins at block_start.
    uint32_t block_index, block_start, offset, length;
};

// Visits the blocks the range touches, in order; stops at the first failure.
template <typename F> int block_walk(const alt_epcs_inst_t &rec, uint32_t offset, uint32_t length, F &&fn) {
    for (uint32_t ri = 0; ri < rec.num_regions && length; ++ri) {
        const alt_epcs_region_t &r = rec.regions[ri];
        // Regions that do not hold the current offset are passed over.
        if (offset < r.offset || offset - r.offset >= r.size) continue;
        for (uint32_t b = (offset - r.offset) / r.block_size; b < r.num_blocks && length; ++b) {
            const uint32_t start = r.offset + b * r.block_size;
            // With 64 KiB blocks, offset 0x1FF00 and length 0x300, block 1 gets 0x20000 - 0x1FF00
            // = 0x100 bytes, and block 2 the remaining 0x200.
            const uint32_t piece = std::min(start + r.block_size - offset, length);
            if (int rc = fn(Piece{b, start, offset, piece})) return rc;
            length -= piece;
            // From the second piece on, each one starts at the start of its block, so only the
            // first and last can be partial.
            offset = start + r.block_size;
        }
    }
    // What reaches beyond the regions is dropped without an error, which is why callers check the
    // range with in_flash first.
    return 0;
}

// Gives the number of pieces block_walk will produce. Offset 0x1FF00 and length 0x300 with 64 KiB
// blocks give 2 - 1 + 1 = 2. Length 0 returns early because offset + length - 1 would wrap at
// offset 0.
uint32_t blocks_touched(uint32_t offset, uint32_t length, uint32_t block_size) {
    if (!length) return 0;
    return (offset + length - 1) / block_size - offset / block_size + 1;
}

// Erases a block and writes back the bytes outside the piece that the block held, so that a
// range which starts or ends inside a block loses nothing beside it. content: the block's new
// content where the range lies (NULL: erased). What the block must hold afterwards is read back,
// as far as the caller does not compare it itself (a whole block with content): a flash that
// ignored the erase, or the program that restores the bytes beside the range, fails with 14 and
// *mismatch set.
int rewrite_block(uint32_t inst, alt_epcs_inst_t *rec, const Piece &p, const uint8_t *content, bool *mismatch) {
    const uint32_t bs = rec->regions[0].block_size;
    // A piece that starts at the block but ends early is not whole: the bytes behind it must be
    // kept as well.
    const bool whole = p.offset == p.block_start && p.length == bs;
    std::vector<uint8_t> block;
    if (!whole) {
        block.resize(bs);
        // The read must come before the erase, since from then until the program ends this buffer
        // is the only copy of the neighbouring bytes. If it fails, the block has not been touched
        // yet.
        if (alt_epcs_flash_read(inst, rec, p.block_start, block.data(), bs) != 0) return ALT_EPCS_ETIMEDOUT;
        if (content) std::memcpy(block.data() + (p.offset - p.block_start), content, p.length);
        else std::memset(block.data() + (p.offset - p.block_start), 0xFF, p.length);
    }
    int rc = alt_epcs_flash_erase_block(inst, rec, p.block_start);
    if (rc != 0) return rc;
    if (whole) {
        // No check is made here, so a caller that passes content must compare the piece
        // afterwards, as both write functions do.
        if (content) return program_piece(inst, rec, p.offset, content, p.length);
        // For a whole block without content, the expected image for the check below is all erased
        // bytes.
        block.assign(bs, 0xFF);
    } else if ((rc = program_piece(inst, rec, p.block_start, block.data(), bs)) != 0) {
        return rc;
    }
    // The check covers the whole block, so lost neighbours are found as well as a wrong piece.
    if (!compare(inst, rec, block.data(), p.block_start, bs)) {
        trace(TP_ERASE, "[SPI ERR]: Inst (%d) block at 0x%x does not read back as erased and kept\n", inst, p.block_start);
        *mismatch = true;
        return ALT_EPCS_ETIMEDOUT;
    }
    return 0;
}

} // namespace

extern "C" {

void altera_spi_library_vtrace_init(struct levm *loop, vtrace_hdl_t parent) {
    swd_flash_vtrace_open(&altera_spi_lib_vtrace, "altera_spi_lib_vtrace", 200000, kTracePoints, "src/flash/altera_epcs",
                          SWD_BUILD_ID, loop, parent);
}

// Hands out the live shared record rather than a copy, so changes made through it affect later
// operations.
alt_epcs_inst_t *alt_epcs_instance(uint32_t inst) { return inst < ALT_EPCS_INSTANCES ? &g_inst[inst] : nullptr; }

// Checks the block description, maps the window, reads the device id and sets the geometry. Bad
// arguments and a failed mapping give -1. A failed id read or a failed protection step does not:
// initialisation still returns 0.
int altera_fpga_spi_lib_init(alt_fpga_block_t *blk, char *reason, uint32_t size, uint8_t arch) {
    trace(TP_INIT, "[SPI DBG]: In altera_fpga_spi_lib_init fpga_blk %p : %d\n", static_cast<void *>(blk),
          blk ? blk->instance : 0);
    if (!blk) {
        trace(TP_INIT, "[SPI ERR]: FPGA blk pointer passed to init is NULL\n");
        return -1;
    }
    if (blk->instance >= ALT_EPCS_INSTANCES) {
        trace(TP_INIT, "[SPI ERR]: FPGA blk passed with invalid instance\n");
        return -1;
    }
    if (blk->phys_base == 0) {
        trace(TP_INIT, "[SPI ERR]: PCI FPGA base address passed to init is NULL\n");
        return -1;
    }
    // The core's registers must lie inside the window the block describes.
    if (blk->win_size < 0x18 || blk->spi_base > blk->win_size - 0x18) {
        // The limit 0x18 is the end of the core's last register used here, 0x14 plus 4 bytes. The
        // size is tested first, so that win_size - 0x18 cannot wrap.
        trace(TP_INIT, "[SPI ERR]: SPI core offset 0x%x outside the window of %d bytes\n", blk->spi_base, blk->win_size);
        swd_flash_reason(reason, size, "SPI core offset 0x%x outside the window of %d bytes", blk->spi_base, blk->win_size);
        return -1;
    }
    if (map_window(blk, reason, size) != 0) {
        trace(TP_INIT, "[SPI ERR]: Pci init failed for device %d fpga_base 0x%x size = %d\n", blk->instance,
              blk->phys_base, blk->win_size);
        return -1;
    }
    alt_epcs_inst_t &r = rec_of(blk);
    r.spi_base = blk->spi_base;
    const int id = epcs_read_device_id(blk->instance, r.spi_base);
    // An id that could not be read is stored as 0, so 0 does not identify a flash.
    r.silicon_id = id < 0 ? 0 : static_cast<uint32_t>(id) & 0xFF;
    trace(TP_INIT, "[SPI DBG]: BASE 0x%x, id 0x%x \n", blk->phys_base, r.silicon_id);
    // The size follows from arch alone, 16 MiB for 1 and 8 MiB otherwise; the id that was read
    // plays no part.
    r.flash_size = arch == 1 ? 0x1000000u : 0x800000u;
    r.page_size = ALT_EPCS_PAGE_SIZE;
    r.num_regions = 1;
    // The whole flash is one region starting at 0. The range checks and rewrite_block look at
    // region 0 alone, so adding a second region means changing them too.
    r.regions[0] = {0, r.flash_size, r.flash_size / ALT_EPCS_BLOCK_SIZE, ALT_EPCS_BLOCK_SIZE};
    if (blk->bp_region == BP_REGION_NONE) {
        const int rc = altera_spi_cfg_block_protect(blk, blk->instance, 0, 0, reason, size);
        trace(TP_INIT, "[SPI DBG]: Skipping Block protection, no region selected rc = %d\n", rc);
    } else {
        altera_spi_flash_correct_bp(blk, reason, size);
    }
    trace(TP_INIT, "[SPI DBG]: Altera FPGA driver Lib init done \n");
    return 0;
}

int fpga_alt_epcs_read_identification(alt_fpga_block_t *blk, uint8_t *id) {
    if (!id) {
        trace(TP_ID, "[SPI ERR]: Data ptr passed is NULL, return error \n");
        return 22;
    }
    if (!valid(blk)) return 22;
    const uint8_t op = 0x9F;
    // The reply goes into a local buffer first, so id stays unchanged when the command fails.
    uint8_t raw[4] = {};
    if (alt_avalon_spi_command(blk->instance, rec_of(blk).spi_base, 0, 1, &op, 4, raw, 0) != 4) return ALT_EPCS_ETIMEDOUT;
    std::memcpy(id, raw, 4);
    trace(TP_ID, "[SPI DBG]: Raw ID data : %x %x %x %x\n", raw[0], raw[1], raw[2], raw[3]);
    trace(TP_ID, "[SPI DBG]: Vendor ID = 0x%x, Type = 0x%x, size = 0x%x, CFD length = %d\n", raw[0], raw[1], raw[2], raw[3]);
    return 0;
}

// Reads the status register and identification, then looks up the protection mask for that flash
// and the block's bp_region. The unnamed instance argument is ignored in favour of blk->instance.
// The mask is cleared first, so it is 0 when either read fails.
int fpga_alt_get_flash_status_info(alt_fpga_block_t *blk, uint32_t, uint8_t *status, uint8_t *mask, char *reason,
                                   uint32_t size) {
    if (!valid(blk) || !status || !mask) {
        swd_flash_reason(reason, size, "null fpga block for FPGA");
        return 22;
    }
    *mask = 0;
    int rc = fpga_alt_epcs_read_status_register(blk, status);
    uint8_t id[4] = {};
    if (rc == 0) rc = fpga_alt_epcs_read_identification(blk, id);
    if (rc != 0) {
        swd_flash_reason(reason, size, "Inst (%d) flash status or identification not read (%d)", blk->instance, rc);
    } else {
        const uint32_t word = spiflash_id_word(id[0], id[1], id[2], id[3]);
        if (!spiflash_db_lookup_mask(word, mask, blk->bp_region, reason, size)) rc = 22;
    }
    if (rc) trace(TP_STATUS, "[SPI ERR]: %s\n", reason ? reason : "");
    else trace(TP_STATUS, "[SPI DBG]: %s\n", reason ? reason : "");
    return rc;
}

// Erases exactly the given range; bytes beside it in the first and last block are kept. With
// bp_mode 0 protection is lifted and set again, with 2 only the vendor fix-up runs, with 3
// protection is left alone, and any other value lifts it without setting it again. Returns 0, 22
// for a bad block or range, 6 before initialisation, or the code of the failing step.
int fpga_alt_epcs_flash_erase_progress(alt_fpga_block_t *blk, void *ctx, uint8_t bp_mode, uint32_t offset,
                                       uint32_t length, char *reason, uint32_t size) {
    if (!valid(blk)) return 22;
    const uint32_t inst = blk->instance;
    alt_epcs_inst_t *rec = &rec_of(blk);
    if (!rec->window) {
        swd_flash_reason(reason, size, "Inst (%d) flash not initialised", inst);
        return 6;
    }
    if (!in_flash(rec, offset, length)) {
        swd_flash_reason(reason, size, "Inst (%d) erase of 0x%x bytes at 0x%x is beyond the flash of 0x%x bytes", inst,
                         length, offset, rec->flash_size);
        trace(TP_ERASE, "[SPI ERR]: %s\n", reason ? reason : "");
        return 22;
    }
    uint8_t status = 0, mask = 0;
    // The result is not checked, so a failure here does not stop the erase; status and mask start
    // at 0 for that case.
    fpga_alt_get_flash_status_info(blk, inst, &status, &mask, reason, size);
    trace(TP_ERASE, "[SPI DBG]: Write: Unprotecting the flash Current Status reg (0x%x) Mask (0x%x) bp_option = 0x%x\n",
          status, mask, bp_mode);
    int rc = 0;
    if (bp_mode == 2) altera_spi_vendor_bp_fixup(blk);
    else if (bp_mode != 3) rc = altera_spi_cfg_block_protect(blk, inst, 0, 0, reason, size);
    const uint32_t bs = rec->regions[0].block_size;
    const uint32_t blocks = blocks_touched(offset, length, bs);
    trace(TP_ERASE, "[SPI DBG]: Erase: Number of blocks %d\n", blocks);
    uint32_t count = 0;
    if (rc == 0)
        rc = block_walk(*rec, offset, length, [&](const Piece &p) {
            trace(TP_ERASE, "[SPI DBG]: Erase: remain length 0x%x, data to erase 0x%x\n", length - (p.offset - offset),
                  p.length);
            bool mismatch = false;
            // No content is passed, so the piece is filled with 0xFF and the rest of the block is
            // restored.
            if (int e = rewrite_block(inst, rec, p, nullptr, &mismatch)) {
                // The flag separates a flash that took the commands but reads back wrong from a
                // command that failed.
                if (mismatch)
                    swd_flash_reason(reason, size, "Block # %d erase verify failed at offset 0x%x", p.block_index, p.block_start);
                else
                    swd_flash_reason(reason, size, "Block # %d erase failed at offset 0x%x with ret_code = 0x%x", p.block_index,
                                     p.block_start, static_cast<uint32_t>(e));
                return e;
            }
            trace(TP_ERASE, "[SPI DBG]: Erase: block %d, offset 0x%x\n", p.block_index, p.block_start);
            if (blk->progress_cb) {
                ++count;
                trace(TP_PROGRESS, "[SPI DBG]: Callback to process the progress with type ERASE, block = %d, iter = %d no_of_blocks = %d\n",
                      p.block_index, count, blocks);
                swd_flash_progress(blk->progress_cb, ctx, ERASE, count, blocks);
            }
            return 0;
        });
    // The last step is reported twice: three blocks give 1, 2, 3 and then 3 of 3 again. A range of
    // length 0 still gets this one final call.
    if (rc == 0 && blk->progress_cb) {
        trace(TP_PROGRESS, "[SPI DBG]: Callback to process the progress with type ERASE, block = %d, no_of_blocks = %d\n",
              blocks, blocks);
        swd_flash_progress(blk->progress_cb, ctx, ERASE, blocks, blocks);
    }
    // Protection comes back also after a failure: the flash is not left open.
    if (bp_mode == 0) {
        trace(TP_PROTECT, "[SPI DBG]: Protect the flash region\n");
        // A separate buffer keeps the text of an earlier failure in reason from being overwritten.
        // The outcome of setting protection again is not returned either.
        char own[128];
        altera_spi_cfg_block_protect(blk, inst, 1, mask, own, sizeof own);
    }
    trace(TP_ERASE, "[SPI DBG]: ERASE opertion is complete\n");
    return rc;
}

// Compares every piece with the flash first and rewrites a block only where it differs, so writing
// an unchanged image causes no erase. With bp_mode 2 only the vendor fix-up runs; every other
// value lifts protection before and sets it again afterwards. The walk stops at the first failure,
// and blocks written before it keep their new content.
int fpga_alt_epcs_flash_write_progress(alt_fpga_block_t *blk, void *ctx, uint8_t bp_mode, uint32_t offset,
                                       const uint8_t *image, uint32_t length, char *reason, uint32_t size) {
    if (!valid(blk)) return 22;
    const uint32_t inst = blk->instance;
    alt_epcs_inst_t *rec = &rec_of(blk);
    if (!rec->window) {
        swd_flash_reason(reason, size, "Inst (%d) flash not initialised", inst);
        return 6;
    }
    if ((length && !image) || !in_flash(rec, offset, length)) {
        swd_flash_reason(reason, size, "Inst (%d) write of 0x%x bytes at 0x%x is beyond the flash of 0x%x bytes", inst,
                         length, offset, rec->flash_size);
        trace(TP_WRITE, "[SPI ERR]: %s\n", reason ? reason : "");
        return 22;
    }
    uint8_t status = 0, mask = 0;
    fpga_alt_get_flash_status_info(blk, inst, &status, &mask, reason, size);
    trace(TP_WRITE, "[SPI DBG]: Write: %s Unprotecting the flash Current Status reg (0x%x) Mask (0x%x)\n",
          bp_mode == 2 ? "Skipping " : " ", status, mask);
    int rc = 0;
    if (bp_mode == 2) altera_spi_vendor_bp_fixup(blk);
    else rc = altera_spi_cfg_block_protect(blk, inst, 0, 0, reason, size);
    const uint32_t blocks = blocks_touched(offset, length, rec->regions[0].block_size);
    trace(TP_WRITE, "[SPI DBG]: Inst (%d) Write: Number of blocks %d\n", inst, blocks);
    uint32_t count = 0;
    if (rc == 0)
        rc = block_walk(*rec, offset, length, [&](const Piece &p) {
            // Image byte i belongs at flash address offset + i, so a piece's source lies as far
            // into the image as the piece lies into the range.
            const uint8_t *src = image + (p.offset - offset);
            trace(TP_WRITE, "[SPI DBG]: Inst (%d) write: remain length 0x%x, data to write 0x%x\n", inst,
                  length - (p.offset - offset), p.length);
            if (!compare(inst, rec, src, p.offset, p.length)) {
                trace(TP_WRITE, "[SPI DBG]: Inst (%d) Erase-Write:  curr_offset: 0x%x  src_addr: 0x%x data_to_write: 0x%x  block: %d offset: 0x%x \n",
                      inst, p.offset, static_cast<uint32_t>(p.offset - offset), p.length, p.block_index, p.block_start);
                bool mismatch = false;
                if (int e = rewrite_block(inst, rec, p, src, &mismatch)) {
                    if (mismatch)
                        swd_flash_reason(reason, size, "Inst (%d) Block # %d verify failed at offset 0x%x", inst,
                                         p.block_index, p.offset);
                    else
                        swd_flash_reason(reason, size, "Inst (%d) Block # %d write failed at offset 0x%x with ret_code = 0x%x",
                                         inst, p.block_index, p.offset, static_cast<uint32_t>(e));
                    return e;
                }
                // A flash that ignored the program (protected, worn) shows here, not later.
                if (!compare(inst, rec, src, p.offset, p.length)) {
                    swd_flash_reason(reason, size, "Inst (%d) Block # %d verify failed at offset 0x%x", inst,
                                     p.block_index, p.offset);
                    trace(TP_WRITE, "[SPI ERR]: %s\n", reason ? reason : "");
                    return ALT_EPCS_ETIMEDOUT;
                }
            }
            // Blocks that already matched are counted too, so the count reaches the total however
            // little was written.
            if (blk->progress_cb) {
                ++count;
                trace(TP_PROGRESS, "[SPI DBG]: Inst (%d) Callback to process the progress withType PROGRAM, block = %d, iter = %d no_of_blocks = %d\n",
                      inst, p.block_index, count, blocks);
                swd_flash_progress(blk->progress_cb, ctx, PROGRAM, count, blocks);
            }
            return 0;
        });
    if (rc == 0 && blk->progress_cb) {
        trace(TP_PROGRESS, "[SPI DBG]: Inst (%d) Callback to process the progress withType PROGRAM, block = %d, no_of_blocks = %d\n",
              inst, blocks, blocks);
        swd_flash_progress(blk->progress_cb, ctx, PROGRAM, blocks, blocks);
    }
    if (bp_mode != 2) {
        trace(TP_PROTECT, "[SPI DBG]: Inst (%d) Protect the flash region\n", inst);
        char own[256];
        // After a failed write the message goes to a local buffer, so that reason still explains
        // the first failure. After a good write, failing to set protection again becomes the
        // result.
        const int prc = altera_spi_cfg_block_protect(blk, inst, 1, mask, rc ? own : reason, rc ? sizeof own : size);
        if (rc == 0) rc = prc;
    }
    trace(TP_WRITE, "[SPI DBG]: Inst (%d) write opertion is complete\n", inst);
    return rc;
}

// Reads page-sized chunks and then the remainder. Progress counts full pages from 0, and the
// remainder is not part of it: two and a half pages report 0 of 2, 1 of 2 and finally 2 of 2. On
// failure, the pages already read stay in data.
int fpga_alt_epcs_flash_read_progress(alt_fpga_block_t *blk, void *ctx, uint32_t offset, uint32_t length,
                                      uint8_t *data, char *reason, uint32_t size) {
    if (!valid(blk) || (length && !data)) return 22;
    const uint32_t chunks = length / ALT_EPCS_PAGE_SIZE;
    for (uint32_t c = 0; c < chunks; ++c) {
        const uint32_t at = offset + c * ALT_EPCS_PAGE_SIZE;
        if (int rc = fpga_alt_epcs_spi_read_page(blk, at, ALT_EPCS_PAGE_SIZE, data + c * ALT_EPCS_PAGE_SIZE)) {
            trace(TP_READ, "[SPI ERR]: Flash read failed at 0x%x\n", at);
            swd_flash_reason(reason, size, "Page read failed at 0x%x", at);
            return rc;
        }
        swd_flash_progress(blk->progress_cb, ctx, FLASH_READ, c, chunks);
        // Each full page adds at least 1 ms, which dominates the time of a long read.
        swd_sleep_ms(1);
    }
    const uint32_t rest = length % ALT_EPCS_PAGE_SIZE;
    if (rest) {
        const uint32_t at = offset + chunks * ALT_EPCS_PAGE_SIZE;
        if (int rc = fpga_alt_epcs_spi_read_page(blk, at, rest, data + chunks * ALT_EPCS_PAGE_SIZE)) {
            trace(TP_READ, "[SPI ERR]: Flash read failed at 0x%x size %d \n", at, rest);
            swd_flash_reason(reason, size, "Remaining page read failed at 0x%x with size of %d bytes", at, rest);
            return rc;
        }
    }
    if (blk->progress_cb) {
        trace(TP_PROGRESS, "[SPI DBG]: Callback to process the progress with type FLASH_READ, chunk = %d, no_of_chunks = %d\n",
              chunks, chunks);
        swd_flash_progress(blk->progress_cb, ctx, FLASH_READ, chunks, chunks);
    }
    return 0;
}

// Erases the whole block holding block_offset, without saving any of it, unlike the range erase.
// Unless bp_mode is 2, protection is lifted first and set again at the end, also when the erase
// failed.
int fpga_alt_epcs_flash_erase_block(alt_fpga_block_t *blk, uint8_t bp_mode, uint32_t block_offset) {
    if (!valid(blk)) return 22;
    trace(TP_ERASE, "[SPI DBG]: Erase: Erase offset 0x%x\n", block_offset);
    uint8_t status = 0, mask = 0;
    if (bp_mode != 2) {
        trace(TP_PROTECT, "[SPI DBG]: Unprotect the flash region\n");
        char own[128];
        fpga_alt_get_flash_status_info(blk, blk->instance, &status, &mask, own, sizeof own);
        altera_spi_cfg_block_protect(blk, blk->instance, 0, 0, own, sizeof own);
    }
    alt_epcs_inst_t *rec = &rec_of(blk);
    int rc = alt_epcs_flash_erase_block(blk->instance, rec, block_offset);
    // The block the flash erased (the one holding the offset) must read back erased.
    if (rc == 0) {
        const uint32_t bs = rec->regions[0].block_size;
        const std::vector<uint8_t> erased(bs, 0xFF);
        // The division rounds down to the block start; with 64 KiB blocks 0x12345 becomes 0x10000,
        // the same block the flash picked.
        if (!compare(blk->instance, rec, erased.data(), block_offset / bs * bs, bs)) rc = ALT_EPCS_ETIMEDOUT;
    }
    if (rc != 0) trace(TP_ERASE, "[SPI ERR]: Erase Failed for block 0x%x\n", block_offset);
    if (bp_mode != 2) {
        trace(TP_PROTECT, "[SPI DBG]: Protect the flash region\n");
        char own[128];
        altera_spi_cfg_block_protect(blk, blk->instance, 1, mask, own, sizeof own);
    }
    return rc;
}

// A null block gives -1 while other bad arguments give 22. An address error from the lower read is
// turned into 22 as well, and a time-out is passed on.
int fpga_alt_epcs_spi_read_page(alt_fpga_block_t *blk, uint32_t offset, uint32_t length, uint8_t *data) {
    if (!blk) {
        trace(TP_READ, "[SPI ERR]: FPGA blk pointer passed to init is NULL\n");
        return -1;
    }
    if (!valid(blk) || (length && !data)) return 22;
    const int rc = alt_epcs_flash_read(blk->instance, &rec_of(blk), offset, data, length);
    if (rc == ALT_EPCS_ADDR_ERR) {
        trace(TP_READ, "[SPI ERR]: Read from 0x%x for %d bytes failed \n", offset, length);
        return 22;
    }
    return rc;
}

// Splits the range like the read with progress, but without callbacks or a reason, and every
// failure becomes 22, a time-out included.
int fpga_alt_epcs_flash_read(alt_fpga_block_t *blk, uint32_t offset, uint32_t length, uint8_t *data) {
    if (!valid(blk) || (length && !data)) return 22;
    const uint32_t chunks = length / ALT_EPCS_PAGE_SIZE;
    trace(TP_READ, "[SPI DBG]: Reading with chunks = 0x%x len = 0x%xoffset = 0x%x address = 0x%x \n", chunks, length,
          offset, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)));
    for (uint32_t c = 0; c < chunks; ++c) {
        if (fpga_alt_epcs_spi_read_page(blk, offset + c * ALT_EPCS_PAGE_SIZE, ALT_EPCS_PAGE_SIZE,
                                        data + c * ALT_EPCS_PAGE_SIZE) != 0) {
            trace(TP_READ, "[SPI ERR]: Failed Reading with chunks = 0x%x \n", c);
            return 22;
        }
        swd_sleep_ms(1);
    }
    const uint32_t rest = length % ALT_EPCS_PAGE_SIZE;
    if (rest && fpga_alt_epcs_spi_read_page(blk, offset + chunks * ALT_EPCS_PAGE_SIZE, rest,
                                            data + chunks * ALT_EPCS_PAGE_SIZE) != 0) {
        trace(TP_READ, "[SPI ERR]: Failed Reading with chunks = 0x%x len = %d \n", chunks, rest);
        return 22;
    }
    return 0;
}

int alt_epcs_flash_read(uint32_t inst, alt_epcs_inst_t *rec, uint32_t offset, uint8_t *data, uint32_t length) {
    if (inst >= ALT_EPCS_INSTANCES || !rec || !addr_ok(rec, offset) || !in_flash(rec, offset, length) || (length && !data))
        return ALT_EPCS_ADDR_ERR;
    // A length of 0 succeeds without a command, but only after the range check, so a bad offset
    // still fails.
    if (!length) return 0;
    // The engine's byte count is turned into 0 for a full read; anything else counts as a
    // time-out.
    return epcs_read_buffer(inst, rec->spi_base, offset, data, length) == static_cast<int>(length) ? 0 : ALT_EPCS_ETIMEDOUT;
}

// The offset need not be aligned, since the flash erases the block that holds it. A null record is
// refused by addr_ok. Success means that the flash went idle in time, not that the block reads as
// erased; callers check that.
int alt_epcs_flash_erase_block(uint32_t inst, alt_epcs_inst_t *rec, uint32_t block_offset) {
    if (inst >= ALT_EPCS_INSTANCES || !addr_ok(rec, block_offset)) return ALT_EPCS_ADDR_ERR;
    if (epcs_write_enable(inst, rec->spi_base) != 0) return ALT_EPCS_ETIMEDOUT;
    return epcs_sector_erase(inst, rec->spi_base, block_offset);
}

// Works on a record without a block description: no progress and no reason text. It writes 0 to
// the status register to clear the protection bits and does not set them again.
int alt_epcs_flash_write(uint32_t inst, alt_epcs_inst_t *rec, uint32_t offset, const uint8_t *data, uint32_t length) {
    if (inst >= ALT_EPCS_INSTANCES || !rec || (length && !data) || !in_flash(rec, offset, length)) return ALT_EPCS_ADDR_ERR;
    // The status write uses up this write enable; the later erases and page programs each send
    // their own.
    if (epcs_write_enable(inst, rec->spi_base) != 0 || epcs_write_status_register(inst, rec->spi_base, 0) != 0)
        return ALT_EPCS_ETIMEDOUT;
    trace(TP_WRITE, "[SPI DBG]: Write: Number of blocks %d\n", blocks_touched(offset, length, rec->regions[0].block_size));
    return block_walk(*rec, offset, length, [&](const Piece &p) {
        const uint8_t *src = data + (p.offset - offset);
        trace(TP_WRITE, "[SPI DBG]: write: remain length 0x%x, data to write 0x%x\n", length - (p.offset - offset), p.length);
        // A piece that already matches is left alone, which saves an erase cycle.
        if (compare(inst, rec, src, p.offset, p.length)) return 0;
        trace(TP_WRITE, "[SPI DBG]: Write: Erase offset 0x%x\n", p.block_start);
        bool mismatch = false;
        if (int e = rewrite_block(inst, rec, p, src, &mismatch)) return e;
        trace(TP_WRITE, "[SPI DBG]: Write: block %d, offset 0x%x\n", p.block_index, p.block_start);
        // For a whole block this is the only check of the programmed content, because
        // rewrite_block leaves that case to its caller.
        return compare(inst, rec, src, p.offset, p.length) ? 0 : ALT_EPCS_ETIMEDOUT;
    });
}

} // extern "C"
