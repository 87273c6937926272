/*
 * The Xilinx QSPI and statistics-FPGA flash entry points as the system-controller card's build
 * carries them: that card drives neither flash, so every entry does nothing and reports success.
 */
#ifndef FLASH_STUBS_ARM_H
#define FLASH_STUBS_ARM_H

#include <stdint.h>

#include "flash_conventions.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Both structs are declared at file scope on purpose. In C, a struct first named inside a
   parameter list is local to that prototype, and the pointers callers pass would then have an
   incompatible type. */
struct levm;
struct vtrace_ring;

void xlnx_spi_library_vtrace_init(struct levm *loop, struct vtrace_ring *parent);
void stats_spi_library_vtrace_init(struct levm *loop, struct vtrace_ring *parent);
int xlnx_flash_read_identification(fpga_block_t *blk, uint8_t *id);
int xlnx_flash_get_flash_status_info(fpga_block_t *blk, uint8_t *status, uint8_t *bp_mask, char *reason,
                                     uint32_t reason_len);
/* The context is an untyped pointer; the unit test passes the address of a swd_flash_progress_cb
   variable in it. */
int fpga_xlnx_epcs_flash_write_progress(fpga_block_t *blk, void *context, uint32_t bp_mode, uint32_t offset,
                                        const uint8_t *image, uint32_t length, char *reason, uint32_t reason_len);
int fpga_xlnx_epcs_flash_read_progress(fpga_block_t *blk, void *context, uint32_t offset, uint32_t length,
                                       uint8_t *data, char *reason, uint32_t reason_len);
int fpga_xlnx_epcs_flash_erase_progress(fpga_block_t *blk, void *context, uint32_t bp_mode, uint32_t offset,
                                        uint32_t length, char *reason, uint32_t reason_len);
/* With no reason buffer in the signature, the return value is the only result a caller gets. */
int fpga_xlnx_epcs_flash_erase_block(fpga_block_t *blk, uint32_t offset);
int fpga_xlnx_epcs_spi_read_page(fpga_block_t *blk, uint32_t offset, uint32_t length, uint8_t *data);
int fpga_stats_epcs_spi_read_page(fpga_block_t *blk, uint32_t offset, uint32_t length, uint8_t *data);
/* Unlike the other read entries, this one takes no flash descriptor, only the range and the
   buffer. */
int sfpga_flash_read_progress(uint32_t offset, uint32_t length, uint8_t *buf);

#ifdef __cplusplus
}
#endif

#endif
