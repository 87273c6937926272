/*
 * The statistics FPGA's 256 MB window: its version words and the 16-bit parallel NOR flash behind
 * it (AMD command set, 1024 sectors of 128 KiB, 32-word write buffer). Loading the library
 * registers a window-model factory: a window mapped from a card view's "/dev/mem" at the address
 * of the UIO device "STATS_FPGA" (or "STATS_FPGA_0") gets the model. The flash is kept per
 * process in sparse storage: a sector costs memory only once something is programmed into it.
 */
#ifndef SWD_SIM_STATS_NOR_H
#define SWD_SIM_STATS_NOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SWD_SIM_STATS_WIN_SIZE 0x10000000ull
#define SWD_SIM_STATS_FLASH_OFF 0x8000000ull /* window offset of flash byte 0 */
#define SWD_SIM_STATS_FLASH_SIZE 0x8000000ull
#define SWD_SIM_STATS_SECTOR_SIZE 0x20000u
#define SWD_SIM_STATS_SECTORS 1024u
/* Version words: minor at window offset 0, major at 2. */
#define SWD_SIM_STATS_VER_MINOR_OFF 0u
#define SWD_SIM_STATS_VER_MAJOR_OFF 2u

/* Default busy times on the simulation clock. */
#define SWD_SIM_STATS_PROGRAM_US 240u /* one write-buffer program */
#define SWD_SIM_STATS_ERASE_US 150000u /* one sector erase */

/* Registers the factory (also done when the library is loaded); safe to call again. */
int swd_sim_stats_nor_init(void);

/* Makes the memory file mem_path cover the window [addr, addr + size) (it only grows, sparsely)
 * and writes the version words at addr. 0 or an errno value. */
int swd_sim_stats_window_init(const char *mem_path, uint64_t addr, uint64_t size, uint16_t major, uint16_t minor);

/* Faults, each armed for the next operation it applies to (and then cleared):
 * EXCEED   the next program or erase never completes and sets DQ5 (exceeded time limits);
 * STUCK    the next program or erase stays busy until a reset, without DQ5;
 * WB_ABORT the next write-buffer sequence aborts (DQ1) at its confirm, as if a word was lost. */
enum {
    SWD_SIM_NOR_FAULT_EXCEED_PROGRAM = 1u << 0,
    SWD_SIM_NOR_FAULT_EXCEED_ERASE = 1u << 1,
    SWD_SIM_NOR_FAULT_STUCK_PROGRAM = 1u << 2,
    SWD_SIM_NOR_FAULT_STUCK_ERASE = 1u << 3,
    SWD_SIM_NOR_FAULT_WB_ABORT = 1u << 4,
};
void swd_sim_stats_nor_inject(uint32_t faults);
/* Busy times of later operations (0 keeps the current value). */
void swd_sim_stats_nor_set_times(uint32_t program_us, uint32_t erase_us);

/* Device state, as a test sees it. */
enum {
    SWD_SIM_NOR_READ = 0,  /* read mode (also inside an unfinished command sequence) */
    SWD_SIM_NOR_BUSY = 1,  /* programming or erasing */
    SWD_SIM_NOR_ABORT = 2, /* write-buffer abort: only the abort reset leaves it */
    SWD_SIM_NOR_FAILED = 3 /* an operation exceeded its time limits: only a reset leaves it */
};
/* State of the last model created in this process, or -1 when there is none. */
int swd_sim_stats_nor_state(void);

/* Every 16-bit write the models of this process saw, oldest first (window offsets). */
typedef struct swd_sim_nor_write {
    uint32_t off;
    uint16_t value;
    uint64_t at_us; /* simulation clock */
} swd_sim_nor_write_t;
size_t swd_sim_stats_nor_writes(swd_sim_nor_write_t *out, size_t max);
void swd_sim_stats_nor_clear_writes(void);
/* Accesses that were not 16-bit and aligned (ignored by the device) and flash reads, since the
 * last clear. */
uint64_t swd_sim_stats_nor_bad_accesses(void);
uint64_t swd_sim_stats_nor_reads(void);

/* Flash contents without going through the bus (flash byte offsets; erased words read 0xFFFF).
 * 0, ENOENT without a model, EINVAL out of range. */
int swd_sim_stats_nor_peek(uint32_t flash_off, uint16_t *value);
/* Sectors holding programmed data. */
size_t swd_sim_stats_nor_sectors_used(void);
/* Back to a fresh device: all erased, read mode, no faults, default times, logs cleared. */
void swd_sim_stats_nor_reset(void);

#ifdef __cplusplus
}
#endif
#endif
