/*
 * Statistics-FPGA flash library: reads, erases and programs the 16-bit parallel NOR flash behind
 * the statistics FPGA's 256 MB window (found as a UIO device, mapped through "/dev/mem"), with the
 * AMD-compatible command set: unlock cycles, sector erase, 32-word write buffer, DQ6/DQ2 toggle
 * status. One statistics FPGA per process; callers run one operation at a time.
 */
#ifndef STATSFLASH_H
#define STATSFLASH_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "flash_conventions.h"
#include "swd_records.h"
#include "swd_seams.h"
#include "vtrace.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATS_WINDOW_SIZE 0x10000000u
#define STATS_FLASH_BASE 0x8000000u /* window offset of flash byte 0 */
#define STATS_FLASH_SIZE 0x8000000u
#define STATS_FLASH_SECTOR_SIZE 0x20000u
#define STATS_FLASH_SECTORS 1024u
#define STATS_FLASH_PARTITION_SIZE 0x2000000u
#define STATS_FLASH_IMAGE_PARTITION 0x2000000u /* the partition the image erase clears */
#define STATS_FLASH_BUFFER_WORDS 32u
#define STATS_CTRL_REG_OFFSET 0x400u
#define STATS_VER_MINOR_REG 0u
#define STATS_VER_MAJOR_REG 2u
#define STATS_UIO_NAME "STATS_FPGA"
#define STATS_UIO_NAME_ALT "STATS_FPGA_0"

#define STATS_SPI_LIB_VTRACE_NAME "stats_spi_lib_vtrace"
#define STATS_SPI_LIB_VTRACE_SIZE 50000u
#define STATS_SPI_LIB_VTRACE_TPS 22u

/* Polls give up after this long on the clock (the device sets DQ5 well before). */
#define STATS_POLL_ERASE_LIMIT_US 4000000u
#define STATS_POLL_PROGRAM_LIMIT_US 10000u

/* Device status codes of the low-level layer. */
enum stats_dev_status {
    DEV_STATUS_UNKNOWN = 0,
    DEV_NOT_BUSY = 1,
    DEV_BUSY = 2,
    DEV_EXCEEDED_TIME_LIMITS = 3,
    DEV_SUSPEND = 4,
    DEV_WRITE_BUFFER_ABORT = 5,
    DEV_STATUS_GET_PROBLEM = 6,
    DEV_VERIFY_ERROR = 7,
    DEV_BYTES_PER_OP_WRONG = 8,
    DEV_ERASE_ERROR = 9,
    DEV_PROGRAM_ERROR = 10,
    DEV_SECTOR_LOCK = 11,
    DEV_PROGRAM_SUSPEND = 12,
    DEV_PROGRAM_SUSPEND_ERROR = 13,
    DEV_ERASE_SUSPEND = 14,
    DEV_ERASE_SUSPEND_ERROR = 15,
    DEV_BUSY_IN_OTHER_BANK = 16,
    DEV_CONTINUITY_CHECK_PATTERN_ERROR = 17,
    DEV_CONTINUITY_CHECK_NO_PATTERN_ERROR = 18,
    DEV_CONTINUITY_CHECK_PATTERN_DETECTED = 19,
};
#define STATS_DEV_STATUS_COUNT 20
/* Name of a status code ("DEV_NOT_BUSY", ...); out-of-range codes are named like code 0. */
const char *stats_dev_status_name(int status);

/* Kind of the last command issued, which the status decoder needs. */
enum { STATS_CMD_NONE = 0, STATS_CMD_SECTOR_ERASE = 1, STATS_CMD_WRITE_BUFFER = 2 };

/* The library's ring and the UIO device found at discovery. */
extern vtrace_hdl_t stats_spi_lib_vtrace;
extern swd_uio_info_t info;

void stats_spi_library_vtrace_init(struct levm *loop, vtrace_hdl_t parent);

/* Hardware-abstraction slot 53 of the fixed-chassis family. */
void pqx7k_hal_init_stats_spiflash(swd_card_info_t *card);
bool is_board_type_with_stats_fpga_upgradeable(uint32_t board_type);
bool is_board_type_with_stats_fpga(uint32_t board_type);
/* 0, 22 (no UIO device or unreadable information), 2 ("/dev/mem" not opened), 12 (not mapped). */
int xlnx_discover_stats_fpga(fpga_block_t *blk, swd_fpga_flash_info_t *rec);

/* Version registers of the window (the library's own when window is NULL). 0, or 19 when not
 * mapped, 22 for a NULL output. */
int stats_fpga_get_ver_info(uint32_t *major, uint32_t *minor, volatile void *window);
/* The fixed identification bytes 00 00 19 into id[0..2]. 0, or 22 for NULL. */
int stats_flash_read_identification(uint8_t *id);

/* Reads len bytes from flash offset (byte-exact, any alignment). 0; 12 not mapped; 22 for a NULL
 * buffer or a range past the flash. A zero length reads nothing. */
int stats_flash_read(uint8_t *buf, uint32_t offset, uint32_t len);
int sfpga_flash_read_progress(uint32_t offset, uint32_t len, uint8_t *buf);
/* Byte copy of the window for the metadata record: 0, or 12 when not mapped, without a buffer or
 * when offset + len does not stay below the flash size. */
int fpga_stats_epcs_spi_read_page(fpga_block_t *blk, uint32_t offset, uint32_t len, uint8_t *buf);
/* Copies len bytes out of a window one byte access at a time; the bytes copied. */
size_t sfpga_cpy(void *dst, const volatile void *src, size_t len);

/* Erases the sectors covering [start, start + len) of the flash; len 0 erases the image partition
 * (0x2000000-0x4000000). 0; 1 an erase failed; 12 not mapped; 22 a range past the flash. */
int stats_fpga_image_erase(uint32_t start, uint32_t len, char *reason, uint32_t reason_size);
/* Erases the sectors the image covers and programs it at an even flash offset. len is the image
 * length in bytes (an odd last byte is programmed with an erased high byte). 0; 1 an erase failed;
 * 16 programming failed; 12 not mapped; 22 a NULL image, an odd offset or a range past the flash. */
int stats_fpga_image_update(uint32_t offset, const void *data, uint32_t len, char *reason, uint32_t reason_size);

/* Low-level layer: base points to the cell holding the flash base (STATS_FLASH_BASE); offsets
 * are flash byte offsets (odd ones rounded down). Accesses outside the window are dropped (reads
 * answer 0xFFFF); before discovery nothing reaches the bus. */
void FlashWriteUserCmd(uint32_t win_off, uint16_t value);
uint16_t FlashReadUserCmd(uint32_t win_off);
uint32_t lld_GetSecBaseAddr(uint32_t offset);
uint16_t lld_ReadOp(const uint32_t *base, uint32_t offset);
void lld_ResetCmd(const uint32_t *base);
void lld_SectorEraseCmd(const uint32_t *base, uint32_t offset);
int lld_SectorEraseOp(const uint32_t *base, uint32_t offset);
void lld_WriteToBufferCmd(const uint32_t *base, uint32_t offset);
void lld_ProgramBufferToFlashCmd(const uint32_t *base, uint32_t offset);
/* 1 to 32 words: their status; 0 words: 1 with no command; more than 32 or no data: 8. */
int lld_WriteBufferProgramOp(const uint32_t *base, uint32_t offset, uint32_t words, const uint16_t *data);
int lld_memcpy(const uint32_t *base, uint32_t offset, uint32_t words, const uint16_t *data);
void lld_WriteBufferAbortResetCmd(const uint32_t *base);
/* Codes 1 to 5; 6 before discovery. */
int lld_StatusGet(const uint32_t *base, uint32_t offset);
/* Waits while busy, bounded on the clock (a time-out answers 3); a final status other than 1
 * has issued the reset (the abort reset after a write-buffer abort). */
int lld_Poll(const uint32_t *base, uint32_t offset, uint32_t unused1, uint32_t unused2, uint32_t unused3);

#ifdef __cplusplus
}
#endif
#endif
