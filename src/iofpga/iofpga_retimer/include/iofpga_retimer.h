/*
 * Raw 32-bit access to the first 900 bytes of the I/O FPGA's register block, for retimer
 * registers, through the device node "/dev/retimer_mem".
 */
#ifndef IOFPGA_RETIMER_H
#define IOFPGA_RETIMER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IOFPGA_RETIMER_WINDOW 900u

extern volatile void *rt_iofpga_base;

/* 0, or 19 with the reason in text. */
int swd_iofpga_retimer_mmap(char *text, uint32_t size);
/* 0; 6 when not mapped; 22 for an offset outside the window or not 4-byte aligned. */
int swd_iofpga_retimer_read(uint32_t offset, uint32_t *value);
int swd_iofpga_retimer_write(uint32_t offset, uint32_t value);

#ifdef __cplusplus
}
#endif
#endif
