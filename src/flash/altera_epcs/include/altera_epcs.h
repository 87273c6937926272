/*
 * Altera EPCS flash library: the configuration flashes (SPI NOR, 3-byte addresses) of the Altera
 * FPGAs behind a card's I/O FPGA instances, reached through each instance's Avalon-MM SPI master
 * core in a window mapped from "/dev/mem". Up to four instances; callers run one operation at a
 * time per instance.
 *
 * Results: 0 or a positive errno-style code (22 invalid argument, 14 timed out or read-back
 * mismatch, 6 not mapped), −5 for an address beyond the flash and −1 for a failed
 * initialisation, as each function says. Functions that answer a count or a register byte answer
 * a negative code instead when the command did not complete (ALT_EPCS_CMD_TIMEOUT).
 */
#ifndef ALTERA_EPCS_H
#define ALTERA_EPCS_H

#include <stddef.h>
#include <stdint.h>

#include "flash_conventions.h"
#include "vtrace.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ALT_EPCS_INSTANCES 4u
#define ALT_EPCS_BLOCK_SIZE 0x10000u
#define ALT_EPCS_PAGE_SIZE 256u
#define ALT_EPCS_ADDR_ERR (-5)
/* A command whose core never finished (no TRDY/RRDY within the poll budget, no TMT). */
#define ALT_EPCS_CMD_TIMEOUT (-14)
#define ALT_EPCS_ETIMEDOUT 14

/* Engine flags. */
#define ALT_SPI_KEEP_SELECT 0x1u  /* the next command continues the same flash transaction */
#define ALT_SPI_KEEP_SSO 0x2u     /* leave the force-select bit as it is at the start */

/* The engine's view of one instance's flash block (built and owned by the firmware-upgrade
 * engine, one per I/O FPGA instance; read only here). */
typedef struct alt_fpga_block {
    uint32_t spi_base;      /* SPI core offset in the window (1024) */
    uint32_t phys_base;     /* physical address of the window */
    uint32_t win_size;      /* 2048 */
    uint32_t dev_id;        /* traced only */
    uint32_t instance;      /* 0-3 */
    char name[20];          /* empty: the library names instances by number */
    swd_flash_progress_cb progress_cb;
    bp_region_type bp_region;
    uint8_t hw_protect;     /* 1: set SRWD with the protection (write-protect DIP switch in use) */
} alt_fpga_block_t;

typedef struct alt_epcs_region {
    uint32_t offset;
    uint32_t size;
    uint32_t num_blocks;
    uint32_t block_size;
} alt_epcs_region_t;

/* Instance record: zero until initialised, kept for the process. */
typedef struct alt_epcs_inst {
    volatile void *window;  /* NULL until mapped */
    uint32_t spi_base;
    uint32_t flash_size;
    uint32_t silicon_id;
    uint32_t page_size;
    uint32_t num_regions;
    alt_epcs_region_t regions[1];
    uint32_t win_size;      /* register accesses stay inside the mapping */
    int map_fd;
} alt_epcs_inst_t;

extern vtrace_hdl_t altera_spi_lib_vtrace;

void altera_spi_library_vtrace_init(struct levm *loop, vtrace_hdl_t parent);

/* ---- Register access and the command engine ---------------------------------------------- */

int brd_ctrl_rd(uint32_t inst, uint32_t offset, uint32_t *value);
int brd_ctrl_wr(uint32_t inst, uint32_t offset, uint32_t value);
/* The read length, ALT_EPCS_CMD_TIMEOUT when the core did not finish the command, or −6 for an
 * instance that is not mapped. */
int alt_avalon_spi_command(uint32_t inst, uint32_t base, uint32_t slave, uint32_t write_length,
                           const uint8_t *write_data, uint32_t read_length, uint8_t *read_data, uint32_t flags);

/* Register reads: the byte read, or ALT_EPCS_CMD_TIMEOUT. */
int epcs_read_status_register(uint32_t inst, uint32_t base);
int epcs_read_config_register(uint32_t inst, uint32_t base);
int epcs_read_function_register(uint32_t inst, uint32_t base);
int epcs_unprotect_sector_register(uint32_t inst, uint32_t base);
int epcs_read_electronic_signature(uint32_t inst, uint32_t base);
int epcs_read_device_id(uint32_t inst, uint32_t base);
/* 0 or ALT_EPCS_CMD_TIMEOUT. */
int epcs_write_enable(uint32_t inst, uint32_t base);
/* 0, or 14 when the command did not complete or the flash stayed busy. */
int epcs_write_status_register(uint32_t inst, uint32_t base, uint8_t status);
int epcs_write_config_register(uint32_t inst, uint32_t base, uint8_t status, uint8_t config);
int epcs_write_function_register(uint32_t inst, uint32_t base, uint8_t function);
int epcs_sector_erase(uint32_t inst, uint32_t base, uint32_t address);
int epcs_bulk_erase(uint32_t inst, uint32_t base);
/* n, or ALT_EPCS_CMD_TIMEOUT (flash still busy before a read, command not completed, program
 * not finished); a program of more than one page, or crossing one, is refused with −22. */
int epcs_read_buffer(uint32_t inst, uint32_t base, uint32_t address, uint8_t *data, uint32_t n);
int epcs_write_buffer(uint32_t inst, uint32_t base, uint32_t address, const uint8_t *data, uint32_t n);
/* Status register 1, or ALT_EPCS_CMD_TIMEOUT. */
int epcs_read_status_register_winbond(uint32_t inst, uint32_t base, uint8_t *sr1, uint8_t *sr2, uint8_t *sr3);
int epcs_write_status_register_winbond(uint32_t inst, uint32_t base, uint8_t sr1, uint8_t sr2, uint8_t sr3);

/* ---- Instances and flash operations ------------------------------------------------------ */

int altera_fpga_spi_lib_init(alt_fpga_block_t *blk, char *reason, uint32_t size, uint8_t arch);
int fpga_alt_epcs_read_identification(alt_fpga_block_t *blk, uint8_t *id);
int fpga_alt_get_flash_status_info(alt_fpga_block_t *blk, uint32_t inst, uint8_t *status, uint8_t *mask,
                                   char *reason, uint32_t size);
int fpga_alt_epcs_flash_erase_progress(alt_fpga_block_t *blk, void *ctx, uint8_t bp_mode, uint32_t offset,
                                       uint32_t length, char *reason, uint32_t size);
int fpga_alt_epcs_flash_write_progress(alt_fpga_block_t *blk, void *ctx, uint8_t bp_mode, uint32_t offset,
                                       const uint8_t *image, uint32_t length, char *reason, uint32_t size);
int fpga_alt_epcs_flash_read_progress(alt_fpga_block_t *blk, void *ctx, uint32_t offset, uint32_t length,
                                      uint8_t *data, char *reason, uint32_t size);
int fpga_alt_epcs_flash_erase_block(alt_fpga_block_t *blk, uint8_t bp_mode, uint32_t block_offset);
int fpga_alt_epcs_spi_read_page(alt_fpga_block_t *blk, uint32_t offset, uint32_t length, uint8_t *data);
int fpga_alt_epcs_flash_read(alt_fpga_block_t *blk, uint32_t offset, uint32_t length, uint8_t *data);
int alt_epcs_flash_read(uint32_t inst, alt_epcs_inst_t *rec, uint32_t offset, uint8_t *data, uint32_t length);
int alt_epcs_flash_erase_block(uint32_t inst, alt_epcs_inst_t *rec, uint32_t block_offset);
int alt_epcs_flash_write(uint32_t inst, alt_epcs_inst_t *rec, uint32_t offset, const uint8_t *data, uint32_t length);

/* The instance record of inst (NULL above 3). */
alt_epcs_inst_t *alt_epcs_instance(uint32_t inst);

/* ---- Block protection -------------------------------------------------------------------- */

/* 0, 22 for a NULL block, 14 when the protection bits read back differ from those written. */
int altera_spi_cfg_block_protect(alt_fpga_block_t *blk, uint32_t inst, uint8_t set, uint8_t value, char *reason,
                                 uint32_t size);
void altera_spi_flash_correct_bp(alt_fpga_block_t *blk, char *reason, uint32_t size);
void altera_spi_vendor_bp_fixup(alt_fpga_block_t *blk);
int fpga_alt_epcs_read_status_register(alt_fpga_block_t *blk, uint8_t *out);
int fpga_alt_epcs_read_config_register(alt_fpga_block_t *blk, uint8_t *out);
int fpga_alt_epcs_read_function_register(alt_fpga_block_t *blk, uint8_t *out);
int fpga_alt_epcs_read_status_register_winbond(alt_fpga_block_t *blk, uint8_t *sr1, uint8_t *sr2, uint8_t *sr3);
int fpga_alt_epcs_write_status_register_winbond(alt_fpga_block_t *blk, uint8_t sr1, uint8_t sr2, uint8_t sr3);
void fpga_alt_epcs_adjust_status_register_winbond(uint8_t *sr2, uint8_t *sr3);

#ifdef __cplusplus
}
#endif

#endif
