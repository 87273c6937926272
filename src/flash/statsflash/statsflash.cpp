// Statistics-FPGA flash: discovery of the window and the AMD command set of its parallel NOR flash.
#include "statsflash.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

#include "flash_trace.h"

#ifndef SWD_BUILD_ID
// The build can define its own identifier. This fallback is what stats_spi_library_vtrace_init
// hands to the trace ring when it does not.
#define SWD_BUILD_ID "statsflash"
#endif

// The daemon's progress callback, resolved in its process; absent elsewhere.
extern "C" void swd_process_iofpga_flash_progress_cb(void *ctx, uint32_t type, uint32_t done, uint32_t total)
    __attribute__((weak));

vtrace_hdl_t stats_spi_lib_vtrace;
// Filled once, together with g_win, after the first successful mapping. Later discoveries copy the
// address and size from here, so the records keep describing the window that is really mapped.
swd_uio_info_t info;

namespace {

// Trace points of this library.
enum : uint32_t {
    // Numbering starts at 1 and runs on by one. A new point goes before TP_POLL_TIMEOUT, or the
    // assertion below must name the new last one, because it compares the highest number with the
    // ring's size.
    TP_NO_CARD = 1,
    TP_NOT_UPGRADEABLE,
    TP_ALLOC,
    TP_INIT_FAIL,
    TP_NO_DEVICE,
    TP_DEVICE_INFO,
    TP_DEVMEM_OPEN,
    TP_DEVMEM_MAP,
    TP_DISCOVERED,
    TP_BOARD_OK,
    TP_BOARD_NO,
    TP_NO_WORDS,
    TP_CHUNKS,
    TP_ERASE,
    TP_ERASE_FAIL,
    TP_UPDATE,
    TP_UPDATE_ERASED,
    TP_UPDATE_DONE,
    TP_UPDATE_FAIL,
    TP_RANGE,
    TP_POLL_TIMEOUT,
};
static_assert(TP_POLL_TIMEOUT < STATS_SPI_LIB_VTRACE_TPS, "trace points of the ring");

template <typename... A> void trace(uint32_t tp, const char *fmt, A... a) { vtrace_line(stats_spi_lib_vtrace, tp, fmt, a...); }

// Indexed directly by the status code, so the order must match enum stats_dev_status. A missing
// entry would still compile and leave a null pointer at the end of the table.
constexpr const char *kStatusNames[STATS_DEV_STATUS_COUNT] = {
    "DEV_STATUS_UNKNOWN",
    "DEV_NOT_BUSY",
    "DEV_BUSY",
    "DEV_EXCEEDED_TIME_LIMITS",
    "DEV_SUSPEND",
    "DEV_WRITE_BUFFER_ABORT",
    "DEV_STATUS_GET_PROBLEM",
    "DEV_VERIFY_ERROR",
    "DEV_BYTES_PER_OP_WRONG",
    "DEV_ERASE_ERROR",
    "DEV_PROGRAM_ERROR",
    "DEV_SECTOR_LOCK",
    "DEV_PROGRAM_SUSPEND",
    "DEV_PROGRAM_SUSPEND_ERROR",
    "DEV_ERASE_SUSPEND",
    "DEV_ERASE_SUSPEND_ERROR",
    "DEV_BUSY_IN_OTHER_BANK",
    "DEV_CONTINUITY_CHECK_PATTERN_ERROR",
    "DEV_CONTINUITY_CHECK_NO_PATTERN_ERROR",
    "DEV_CONTINUITY_CHECK_PATTERN_DETECTED",
};

// Command cycles: byte offsets of word addresses 0x555 and 0x2AA.
constexpr uint32_t kUnlockAddr1 = 0xAAA, kUnlockAddr2 = 0x554;
// Command values sit in the low byte of the 16-bit bus. Erase setup needs an unlock pair before it
// and a second pair after it, while the program confirm (0x29) goes out with no unlock of its own.
enum : uint16_t {
    CMD_UNLOCK1 = 0xAA,
    CMD_UNLOCK2 = 0x55,
    CMD_ERASE_SETUP = 0x80,
    CMD_SECTOR_ERASE = 0x30,
    CMD_WRITE_TO_BUFFER = 0x25,
    CMD_PROGRAM_BUFFER = 0x29,
    CMD_RESET = 0xF0,
};
// Status bits a read returns during an embedded operation: DQ6 toggles while the device works, DQ2
// toggles for a sector in erase or erase suspend, DQ5 reports an exceeded internal time limit and
// DQ1 an aborted write buffer.
enum : uint16_t { DQ1 = 1u << 1, DQ2 = 1u << 2, DQ5 = 1u << 5, DQ6 = 1u << 6 };

// Microseconds: the wait before the first status read, the wait between further reads, and the
// pause after each successfully erased sector.
constexpr uint32_t kPollFirstUs = 50, kPollStepUs = 10, kEraseGapUs = 100;

// Process-wide, kept for the life of the process once discovery has mapped the window.
volatile void *g_win;
// Stays -1 until the window is mapped; the descriptor is then kept open alongside the mapping.
int g_mem_fd = -1;
uint32_t g_flash_base_cell = STATS_FLASH_BASE; // what the low-level layer's base points to

struct Geometry {
    bool set;
    uint32_t flash_base, sector_size, sectors, flash_size, partition_size;
};
// Filled by set_geometry at the end of a successful discovery and left alone afterwards.
// erase_range takes its step from sector_size here and falls back to the constant of the same
// value.
Geometry g_geo;

// Written by the two command functions and read in two places: lld_Poll picks its time limit from
// it, and lld_StatusGet uses it to decide whether DQ1 can mean a buffer abort. A command must
// therefore be issued before polling for it.
uint32_t g_last_cmd = STATS_CMD_NONE;
// Lets lld_StatusGet accept an abort only at an address in the same 64 KB block as the last buffer
// load. For offset 0x2B0040 the tag is 0x2B.
uint32_t g_wb_tag; // flash offset >> 16 of the last write-buffer command

constexpr uint32_t kStatsBoards[] = {0x699B, 0x60020103, 0x60020109, 0x60030103, 0x60030109};

// Window offset of a flash offset under base; the odd byte of a word addresses the word.
uint64_t win_off(const uint32_t *base, uint32_t offset) {
    // The sum is 64-bit so that a large offset cannot wrap back into the window. With base
    // 0x8000000 and offset 0xF8000000 it gives 0x100000000, which wr drops and rd answers with
    // 0xFFFF, instead of touching window offset 0.
    return uint64_t(base ? *base : STATS_FLASH_BASE) + (offset & ~1u);
}

void wr(const uint32_t *base, uint32_t offset, uint16_t v) {
    const uint64_t off = win_off(base, offset);
    if (off <= UINT32_MAX) FlashWriteUserCmd(static_cast<uint32_t>(off), v);
}

uint16_t rd(const uint32_t *base, uint32_t offset) {
    const uint64_t off = win_off(base, offset);
    return off <= UINT32_MAX ? FlashReadUserCmd(static_cast<uint32_t>(off)) : 0xFFFF;
}

// The two cycles must reach the device in this order, directly before the command they open. Their
// addresses are relative to the flash base, so they go through wr like data does.
void unlock(const uint32_t *base) {
    wr(base, kUnlockAddr1, CMD_UNLOCK1);
    wr(base, kUnlockAddr2, CMD_UNLOCK2);
}

// [offset, offset + len) lies inside the flash; 64-bit so that nothing wraps.
bool in_flash(uint64_t offset, uint64_t len) { return offset <= STATS_FLASH_SIZE && len <= STATS_FLASH_SIZE - offset; }

// Programs the bytes of an image through the write buffer: chunks never cross a 64-byte line of
// the flash, and each chunk's words are assembled from the bytes given, so that an odd length
// reads no byte past the image (its last word keeps an erased high byte).
int program_bytes(const uint32_t *base, uint32_t offset, const uint8_t *bytes, uint64_t nbytes) {
    offset &= ~1u;
    // Rounded up to whole words: 5 bytes give 3 words, the last one holding byte 4 and a high byte
    // of 0xFF, which leaves those erased bits unprogrammed.
    uint64_t left = (nbytes + 1) / 2;
    uint64_t done = 0; // words
    bool traced = false;
    while (left) {
        // Words left in the current 64-byte line. At offset 0x3C the position in the line is 60
        // bytes, or word 30, so the first chunk takes 2 words and the next starts aligned at 0x40
        // with up to 32.
        const uint32_t line_words = STATS_FLASH_BUFFER_WORDS - (offset % (2 * STATS_FLASH_BUFFER_WORDS)) / 2;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, line_words));
        // Traced once per call, at the first full chunk; the number shown is the words still to be
        // written at that moment. An image made up of partial chunks leaves no such line.
        if (n == STATS_FLASH_BUFFER_WORDS && !traced) {
            trace(TP_CHUNKS, "[STATSFPGA DBG]: no of word to flash to buffer %x \n\n", static_cast<uint32_t>(left));
            traced = true;
        }
        uint16_t chunk[STATS_FLASH_BUFFER_WORDS];
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t b = 2 * (done + i);
            const uint8_t lo = bytes[b], hi = b + 1 < nbytes ? bytes[b + 1] : 0xFF;
            // The low address goes into the low byte of the word, the same order in which
            // stats_flash_read takes words apart.
            chunk[i] = static_cast<uint16_t>(lo | hi << 8);
        }
        const int st = lld_WriteBufferProgramOp(base, offset, n, chunk);
        // Stops at the first failing chunk. Earlier chunks stay programmed, and lld_Poll has
        // already issued the matching reset.
        if (st != DEV_NOT_BUSY) return st;
        offset += 2 * n;
        done += n;
        left -= n;
    }
    return DEV_NOT_BUSY;
}

// Erases every sector that [start, start + len) touches; 0 or 1 with the reason written.
int erase_range(uint32_t start, uint64_t len, char *reason, uint32_t reason_size) {
    const uint32_t sector = g_geo.set ? g_geo.sector_size : STATS_FLASH_SECTOR_SIZE;
    // Rounds down to the sector start. Start 0x30000 with length 0x20000 gives first 0x20000 and
    // end 0x50000, so sectors 0x20000 and 0x40000 are erased whole, including the bytes outside
    // the range.
    const uint64_t first = start / sector * uint64_t(sector);
    const uint64_t end = uint64_t(start) + len;
    for (uint64_t s = first; s < end; s += sector) {
        const auto off = static_cast<uint32_t>(s);
        const int st = lld_SectorEraseOp(&g_flash_base_cell, off);
        if (st != DEV_NOT_BUSY) {
            trace(TP_ERASE_FAIL, "[STATSFPGA ERR]: Program sector offset 0x%x status = %s\n\n", off, stats_dev_status_name(st));
            swd_flash_reason(reason, reason_size, "Program sector offset 0x%x status = %s\n", off, stats_dev_status_name(st));
            return 1;
        }
        swd_sleep_us(kEraseGapUs);
    }
    return 0;
}

void set_geometry() {
    if (g_geo.set) return;
    g_geo = Geometry{true, STATS_FLASH_BASE, STATS_FLASH_SECTOR_SIZE, STATS_FLASH_SECTORS, STATS_FLASH_SIZE,
                     STATS_FLASH_PARTITION_SIZE};
}

} // namespace

extern "C" {

const char *stats_dev_status_name(int status) {
    return status >= 0 && status < STATS_DEV_STATUS_COUNT ? kStatusNames[status] : kStatusNames[0];
}

// Opens the ring behind the handle that trace() uses, so it belongs before the other calls if
// their trace lines are to be kept.
void stats_spi_library_vtrace_init(struct levm *loop, vtrace_hdl_t parent) {
    swd_flash_vtrace_open(&stats_spi_lib_vtrace, STATS_SPI_LIB_VTRACE_NAME, STATS_SPI_LIB_VTRACE_SIZE,
                          STATS_SPI_LIB_VTRACE_TPS, "src/flash/statsflash", SWD_BUILD_ID, loop, parent);
}

bool is_board_type_with_stats_fpga_upgradeable(uint32_t board_type) {
    (void)board_type;
    return false;
}

// Exact match against the table, with no masking of the board type; both outcomes leave a trace
// line.
bool is_board_type_with_stats_fpga(uint32_t board_type) {
    if (std::find(std::begin(kStatsBoards), std::end(kStatsBoards), board_type) != std::end(kStatsBoards)) {
        trace(TP_BOARD_OK, "[STATSFPGA DBG]: 0x%x supports stats fpga upgrade\n\n", board_type);
        return true;
    }
    trace(TP_BOARD_NO, "[STATSFPGA ERR]: 0x%x does not support stats fpga upgrade\n\n", board_type);
    return false;
}

// Returns nothing to the caller. Success shows in flash_access_ready of the card's record, which
// discovery sets, and failures show in the trace.
void pqx7k_hal_init_stats_spiflash(swd_card_info_t *card) {
    if (!card) {
        trace(TP_NO_CARD, "[STATSFPGA ERR]: card_info val is null %p\n", static_cast<void *>(card));
        return;
    }
    if (!is_board_type_with_stats_fpga_upgradeable(card->board_type)) {
        trace(TP_NOT_UPGRADEABLE, "[STATSFPGA ERR]:  0x%x is not supports for stats fpga \n\n", card->board_type);
        return;
    }
    auto *blk = static_cast<fpga_block_t *>(calloc(1, sizeof(fpga_block_t)));
    if (!blk) {
        trace(TP_ALLOC, "[STATSFPGA ERR]: failed to allocate the memory %p\n", static_cast<void *>(blk));
        return;
    }
    // The card's record holds the block from here on, and it stays attached when discovery fails,
    // so it must not be freed on that path without clearing this pointer.
    card->stats_flash.flash_blk = blk;
    snprintf(blk->uio_name, sizeof blk->uio_name, "%s", STATS_UIO_NAME);
    blk->bp_type = BP_REGION_NONE;
    blk->instance = STATS_CTRL_REG_OFFSET; // the block's first word: the controller's register offset
    // The callback is a weak symbol and is null in a process that does not define it, so a user of
    // the block must test it before calling.
    blk->progress_cb = swd_process_iofpga_flash_progress_cb;
    if (xlnx_discover_stats_fpga(blk, &card->stats_flash) != 0)
        trace(TP_INIT_FAIL, "[STATSFPGA ERR]: failed for board_type 0x%x\n", card->board_type);
}

// Finds the device, maps the window if this process has not done so yet, then fills both records.
// The lookup runs on every call, so a repeated discovery still fails when the device can no longer
// be found, even though the window is mapped.
int xlnx_discover_stats_fpga(fpga_block_t *blk, swd_fpga_flash_info_t *rec) {
    if (!blk || !rec) return 22;
    char name[sizeof blk->uio_name + 1];
    // The precision bounds the copy to the field's size, so a name that fills uio_name without a
    // terminator is still read within its bounds; the local buffer has one byte more for the
    // terminator.
    snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof blk->uio_name), blk->uio_name);
    swd_uio_info_t found{};
    int rc = swd_uio_find_by_name(name, &found);
    // A name that is not found or not accepted leads to the second name. Other errors skip it and
    // are reported below, as is EINVAL from the second lookup.
    if (rc == ENOENT || rc == EINVAL) {
        trace(TP_NO_DEVICE, "[STATSFPGA ERR]: no device file found with name %s \n\n", name);
        // Some boards name the device with its instance number.
        snprintf(name, sizeof name, "%s", STATS_UIO_NAME_ALT);
        rc = swd_uio_find_by_name(name, &found);
        if (rc == ENOENT) {
            trace(TP_NO_DEVICE, "[STATSFPGA ERR]: no device file found with name %s \n\n", name);
            return 22;
        }
    }
    if (rc != 0) {
        trace(TP_DEVICE_INFO, "[STATSFPGA ERR]:  got an error while finding the device  name %s, 0x%x \n\n", name, rc);
        return 22;
    }
    // Once mapped, the window stays: a second discovery fills the records from it.
    if (!g_win) {
        // Rejects an address so high that adding the 256 MB window would wrap past 64 bits.
        if (found.map_addr > UINT64_MAX - STATS_WINDOW_SIZE) {
            trace(TP_DEVICE_INFO, "[STATSFPGA ERR]:  got an error while finding the device  name %s, 0x%x \n\n", name, EINVAL);
            return 22;
        }
        // A trial open, closed again at once, because swd_win_map takes the path and opens it
        // itself. It separates "cannot open" (2) from "cannot map" (12) in the result.
        int fd = swd_open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC, 0);
        if (fd < 0) {
            trace(TP_DEVMEM_OPEN, "[STATSFPGA ERR]:  not able to open the in /dev/mem/ 0x%x , fd %d \n\n", errno, fd);
            return 2;
        }
        close(fd);
        int map_fd = -1;
        void *w = swd_win_map("/dev/mem", found.map_addr, STATS_WINDOW_SIZE, &map_fd);
        if (!w) {
            trace(TP_DEVMEM_MAP, "[STATSFPGA ERR]:  not able to map the file in  /dev/mem/ 0x%x , fd %d \n\n", errno, map_fd);
            return 12;
        }
        // The globals change only after the mapping has succeeded, so a failed attempt leaves the
        // library undiscovered and a later call can try again.
        g_win = w;
        g_mem_fd = map_fd;
        info = found;
    }
    blk->pci_base = info.map_addr;
    blk->pci_size = info.map_size;
    // The block borrows the process-wide mapping; it must not be unmapped through this pointer,
    // because the low-level layer uses the same window.
    blk->mapped_base = g_win;
    rec->flash_access_ready = 1;
    rec->version = 0;
    uint32_t major = 0, minor = 0;
    // The result can be ignored: the window is mapped and both outputs are given, so neither error
    // return applies. The registers are read 16 bits wide, so the narrowing below loses nothing.
    stats_fpga_get_ver_info(&major, &minor, g_win);
    rec->ver_major = static_cast<uint16_t>(major);
    rec->ver_minor = static_cast<uint16_t>(minor);
    trace(TP_DISCOVERED,
          "[STATSFPGA DBG]:  fpga_blk->name %s, dev_name: %s fd: %x pci_base_addr: %x spi_ctrl_size: %x, major_ver %x, minor_ver %x\n",
          name, info.dev_path, g_mem_fd, static_cast<uint32_t>(info.map_addr), static_cast<uint32_t>(info.map_size), major,
          minor);
    set_geometry();
    return 0;
}

int stats_fpga_get_ver_info(uint32_t *major, uint32_t *minor, volatile void *window) {
    volatile void *w = window ? window : g_win;
    if (!w) return 19;
    if (!major || !minor) return 22;
    *major = swd_rd16(w, STATS_VER_MAJOR_REG);
    *minor = swd_rd16(w, STATS_VER_MINOR_REG);
    return 0;
}

int stats_flash_read_identification(uint8_t *id) {
    if (!id) return 22;
    // The device has no identification command here: it answers as a 32 MB part (one partition).
    id[0] = 0x00;
    id[1] = 0x00;
    id[2] = 0x19;
    return 0;
}

// Works in whole words. Offset 5 with length 4 takes the high byte of word 4, both bytes of word 6
// and the low byte of word 8. The mapping is tested first, so an unmapped window answers 12
// whatever the other arguments are.
int stats_flash_read(uint8_t *buf, uint32_t offset, uint32_t len) {
    if (!g_win) return 12;
    if (!buf) return 22;
    if (!in_flash(offset, len)) {
        trace(TP_RANGE, "[STATSFPGA ERR]: read of 0x%x bytes at offset 0x%x is past the flash\n\n", len, offset);
        return 22;
    }
    uint32_t i = 0;
    if (len && (offset & 1)) { // an odd start takes the high byte of its word
        buf[i++] = static_cast<uint8_t>(lld_ReadOp(&g_flash_base_cell, offset) >> 8);
    }
    for (; i < len; i += 2) {
        const uint16_t w = lld_ReadOp(&g_flash_base_cell, offset + i);
        buf[i] = static_cast<uint8_t>(w);
        // The last word may be needed for its low byte alone; without this test an even start with
        // an odd length would write one byte past buf.
        if (i + 1 < len) buf[i + 1] = static_cast<uint8_t>(w >> 8);
    }
    return 0;
}

int sfpga_flash_read_progress(uint32_t offset, uint32_t len, uint8_t *buf) { return stats_flash_read(buf, offset, len); }

int fpga_stats_epcs_spi_read_page(fpga_block_t *blk, uint32_t offset, uint32_t len, uint8_t *buf) {
    (void)blk;
    // Stricter than stats_flash_read: a range that ends exactly at the end of the flash is refused
    // too. Offset 0x7FFFFFF with length 1 sums to 0x8000000 and gives 12. The copy bypasses
    // FlashReadUserCmd, so this is its only bounds check.
    if (!buf || !g_win || uint64_t(offset) + len >= STATS_FLASH_SIZE) return 12;
    sfpga_cpy(buf, static_cast<const volatile uint8_t *>(g_win) + STATS_FLASH_BASE + offset, len);
    return 0;
}

size_t sfpga_cpy(void *dst, const volatile void *src, size_t len) {
    if (!dst || !src) return 0;
    auto *d = static_cast<uint8_t *>(dst);
    // One volatile read per byte keeps the access width fixed, which memcpy would not promise on
    // device memory.
    for (size_t i = 0; i < len; ++i) d[i] = swd_rd8(const_cast<volatile void *>(src), i);
    return len;
}

int stats_fpga_image_erase(uint32_t start, uint32_t len, char *reason, uint32_t reason_size) {
    if (!g_win) return 12;
    // No length: the image partition, as callers that name no range have always had it.
    uint64_t s = start, n = len;
    // With no length, start is ignored as well, and the range becomes 0x2000000 to 0x4000000.
    if (len == 0) {
        s = STATS_FLASH_IMAGE_PARTITION;
        n = STATS_FLASH_PARTITION_SIZE;
    }
    if (!in_flash(s, n)) {
        trace(TP_RANGE, "[STATSFPGA ERR]: erase of 0x%x bytes at offset 0x%x is past the flash\n\n", len, start);
        swd_flash_reason(reason, reason_size, "Erase of 0x%x bytes at offset 0x%x is past the flash\n", len, start);
        return 22;
    }
    trace(TP_ERASE, "[STATSFPGA DBG]: Sector erase ...\n\n");
    return erase_range(static_cast<uint32_t>(s), n, reason, reason_size);
}

// Checks everything, erases the whole range, then programs. The order matters because programming
// NOR flash can turn ones into zeros but not back. A failure part-way leaves the range erased or
// partly written.
int stats_fpga_image_update(uint32_t offset, const void *data, uint32_t len, char *reason, uint32_t reason_size) {
    if (!g_win) return 12;
    trace(TP_UPDATE, "[STATSFPGA DBG]: image_length %x, offset %x \n\n", len, offset);
    // The image is counted in bytes; its last word may be half of one.
    const uint64_t span = (uint64_t(len) + 1) & ~1ull;
    if ((len && !data) || (offset & 1)) {
        trace(TP_RANGE, "[STATSFPGA ERR]: no image, or odd offset 0x%x\n\n", offset);
        swd_flash_reason(reason, reason_size, "Image needs data and an even offset (offset 0x%x)\n", offset);
        return 22;
    }
    if (!in_flash(offset, span)) {
        trace(TP_RANGE, "[STATSFPGA ERR]: image of 0x%x bytes at offset 0x%x does not fit the flash\n\n", len, offset);
        swd_flash_reason(reason, reason_size, "Image of 0x%x bytes at offset 0x%x does not fit the flash\n", len, offset);
        return 22;
    }
    trace(TP_ERASE, "[STATSFPGA DBG]: Sector erase ...\n\n");
    // A zero length erases nothing here, unlike in stats_fpga_image_erase; programming then has no
    // words to write and the call returns 0.
    if (span && erase_range(offset, span, reason, reason_size) != 0) return 1;
    trace(TP_UPDATE_ERASED, "[STATSFPGA DBG]:  Sector erase succ'l flash programimg len %x \n\n", static_cast<uint32_t>(span));
    const int st = program_bytes(&g_flash_base_cell, offset, static_cast<const uint8_t *>(data), len);
    if (st == DEV_NOT_BUSY) {
        trace(TP_UPDATE_DONE, "[STATSFPGA DBG]: image update total words succ'ly written  = 0x%x \n\n",
              static_cast<uint32_t>(span / 2));
        return 0;
    }
    trace(TP_UPDATE_FAIL, "[STATSFPGA ERR]: Programming failed ,status = %s \n\n", stats_dev_status_name(st));
    swd_flash_reason(reason, reason_size, "Programming failed status = %s\n", stats_dev_status_name(st));
    return 16;
}

// ---- Low-level layer ----------------------------------------------------------------------

void FlashWriteUserCmd(uint32_t off, uint16_t value) {
    // Both bytes of the word must lie in the window, so the highest offset accepted is 0xFFFFFFE.
    if (g_win && uint64_t(off) + 2 <= STATS_WINDOW_SIZE) swd_wr16(g_win, off, value);
}

uint16_t FlashReadUserCmd(uint32_t off) {
    if (g_win && uint64_t(off) + 2 <= STATS_WINDOW_SIZE) return swd_rd16(g_win, off);
    return 0xFFFF;
}

// The mask works because the sector size is a power of two: 0x2B0040 becomes 0x2A0000.
uint32_t lld_GetSecBaseAddr(uint32_t offset) { return offset & ~(STATS_FLASH_SECTOR_SIZE - 1); }

uint16_t lld_ReadOp(const uint32_t *base, uint32_t offset) { return rd(base, offset); }

void lld_ResetCmd(const uint32_t *base) { wr(base, 0, CMD_RESET); }

// Six write cycles; the last one selects the sector through any address inside it. It returns
// without waiting, so lld_Poll must follow before the flash is used again.
void lld_SectorEraseCmd(const uint32_t *base, uint32_t offset) {
    unlock(base);
    wr(base, kUnlockAddr1, CMD_ERASE_SETUP);
    unlock(base);
    wr(base, offset, CMD_SECTOR_ERASE);
    g_last_cmd = STATS_CMD_SECTOR_ERASE;
}

int lld_SectorEraseOp(const uint32_t *base, uint32_t offset) {
    lld_SectorEraseCmd(base, offset);
    return lld_Poll(base, offset, 0, 0, 0);
}

void lld_WriteToBufferCmd(const uint32_t *base, uint32_t offset) {
    unlock(base);
    wr(base, lld_GetSecBaseAddr(offset), CMD_WRITE_TO_BUFFER);
    g_last_cmd = STATS_CMD_WRITE_BUFFER;
    g_wb_tag = offset >> 16;
}

void lld_ProgramBufferToFlashCmd(const uint32_t *base, uint32_t offset) {
    wr(base, lld_GetSecBaseAddr(offset), CMD_PROGRAM_BUFFER);
}

// Sends the command, the word count, the data and the confirm, then waits. The words should stay
// within one 64-byte line, which program_bytes ensures and this function does not check.
int lld_WriteBufferProgramOp(const uint32_t *base, uint32_t offset, uint32_t words, const uint16_t *data) {
    if (words == 0) {
        trace(TP_NO_WORDS, "[STATSFPGA ERR]: no word to write in to flash is inavlid \n");
        return DEV_NOT_BUSY;
    }
    // More than the buffer holds would make the device abort half-way through the sequence.
    if (words > STATS_FLASH_BUFFER_WORDS || !data) return DEV_BYTES_PER_OP_WRONG;
    offset &= ~1u;
    const uint32_t last = offset + 2 * (words - 1);
    lld_WriteToBufferCmd(base, offset);
    // The device expects the count less one, so 32 words are announced as 31.
    wr(base, offset, static_cast<uint16_t>(words - 1));
    for (uint32_t i = 0; i < words; ++i) wr(base, offset + 2 * i, data[i]);
    lld_ProgramBufferToFlashCmd(base, last);
    // Status is polled at the last word loaded, for 32 words at offset 0x40 that is 0x7E.
    return lld_Poll(base, last, 0, 0, 0);
}

int lld_memcpy(const uint32_t *base, uint32_t offset, uint32_t words, const uint16_t *data) {
    if (words && !data) return DEV_BYTES_PER_OP_WRONG;
    // The words are viewed as bytes and put together again low byte first, which gives back the
    // same values on a little-endian host. Zero words send no command and return DEV_NOT_BUSY.
    return program_bytes(base, offset, reinterpret_cast<const uint8_t *>(data), uint64_t(words) * 2);
}

// After a buffer abort the device ignores the plain reset, so the reset needs the unlock cycles in
// front of it.
void lld_WriteBufferAbortResetCmd(const uint32_t *base) {
    unlock(base);
    wr(base, kUnlockAddr1, CMD_RESET);
}

int lld_StatusGet(const uint32_t *base, uint32_t offset) {
    if (!g_win) return DEV_STATUS_GET_PROBLEM; // nothing to read a status from: never "not busy"
    const uint16_t d1 = rd(base, offset), d2 = rd(base, offset), d3 = rd(base, offset);
    // Two changes in a row are required, because a single one can be the switch from status to
    // array data. Bit values 1, 0, 1 count as busy; 1, 0, 0 do not.
    const bool dq6 = ((d1 ^ d2) & DQ6) && ((d2 ^ d3) & DQ6);
    const bool dq2 = ((d1 ^ d2) & DQ2) && ((d2 ^ d3) & DQ2);
    if (dq6) {
        // DQ1 counts as an abort just when the last command loaded the buffer near this address;
        // otherwise the bit is ignored and DQ5 decides.
        if (!dq2 && (d1 & DQ1) && g_last_cmd == STATS_CMD_WRITE_BUFFER && (offset >> 16) == g_wb_tag)
            return DEV_WRITE_BUFFER_ABORT;
        return (d1 & DQ5) ? DEV_EXCEEDED_TIME_LIMITS : DEV_BUSY;
    }
    // With DQ6 steady, two fresh reads tell a suspended sector, where DQ2 still toggles, from
    // plain array data, which reads the same twice.
    const uint16_t d4 = rd(base, offset), d5 = rd(base, offset);
    return ((d4 ^ d5) & DQ2) ? DEV_SUSPEND : DEV_NOT_BUSY;
}

// Returns as soon as the status is anything but busy. The limit follows the last command: 4
// seconds for an erase, 10 milliseconds for everything else. The three unnamed arguments have no
// effect.
int lld_Poll(const uint32_t *base, uint32_t offset, uint32_t, uint32_t, uint32_t) {
    // Bounded by the clock: an erase may take seconds, a buffer program milliseconds.
    const uint64_t limit = g_last_cmd == STATS_CMD_SECTOR_ERASE ? STATS_POLL_ERASE_LIMIT_US : STATS_POLL_PROGRAM_LIMIT_US;
    swd_sleep_us(kPollFirstUs);
    const uint64_t start = swd_now_us();
    int st = DEV_STATUS_UNKNOWN;
    for (uint32_t reads = 0; reads < 0xFFFFFFFFu; ++reads) {
        st = lld_StatusGet(base, offset);
        if (st != DEV_BUSY) break;
        // The clock is tested after a busy status, so at least one status is read before a
        // time-out can be declared.
        if (swd_now_us() - start >= limit) {
            trace(TP_POLL_TIMEOUT, "[STATSFPGA ERR]: still busy at offset 0x%x after %u us\n\n", offset,
                  static_cast<uint32_t>(limit));
            st = DEV_EXCEEDED_TIME_LIMITS;
            break;
        }
        swd_sleep_us(kPollStepUs);
    }
    if (st == DEV_NOT_BUSY) return st;
    // The reset returns the device to reading array data after a failure or time-out. Before
    // discovery its writes are dropped, since no window exists.
    if (st == DEV_WRITE_BUFFER_ABORT) lld_WriteBufferAbortResetCmd(base);
    else lld_ResetCmd(base);
    return st;
}

} // extern "C"
