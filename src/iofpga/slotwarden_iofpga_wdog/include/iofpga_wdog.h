/*
 * The I/O FPGA's host watchdog, on a window of its own (no daemon, no instance list).
 */
#ifndef IOFPGA_WDOG_H
#define IOFPGA_WDOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum iofpga_wdog_state {
    IOFPGA_WDOG_DISABLED = 0,
    IOFPGA_WDOG_RUNNING = 1,
    IOFPGA_WDOG_STAGE1_TIMEOUT = 2,
} iofpga_wdog_state_t;

extern volatile void *iofpga_base;

/* 0, or 19 with the reason in text. */
int swd_iofpga_wdog_lib_init(char *text, uint32_t size);
/* Timeout count in 2-second units; 255 disables, 0 expires at once. 22 for 256 and up; 6 unmapped. */
int swd_iofpga_wdog_setup(uint32_t count);
int swd_iofpga_wdog_kick(void);
int swd_iofpga_get_wdog_state(int *state);
const char *swd_iofpga_get_wdog_state_str(int state);

#ifdef __cplusplus
}
#endif
#endif
