/*
 * The simulated power supply ("psu" device on a PMBus controller): what tests see of it through
 * swd_sim_bus_mem. Its contents begin with this control block (fault counters that tests may
 * change while it runs, and what it received), followed by the firmware image it keeps at
 * SWD_SIM_PSU_IMAGE_AT.
 */
#ifndef SWD_SIM_PSU_H
#define SWD_SIM_PSU_H

#include <stdint.h>

#define SWD_SIM_PSU_IMAGE_AT 256u
#define SWD_SIM_PSU_IMAGE_MAX 131072u

typedef struct swd_sim_psu_ctl {
    /* what the supply received */
    uint32_t image_len;   /* highest image byte written + 1 */
    uint32_t blocks;      /* boot loader: blocks of this pass; controller: flash writes; script: block writes */
    uint32_t mode;        /* boot loader: 0 application, 1 boot loader, 2 programming */
    uint32_t passes;      /* programming passes started */
    uint32_t boot_flag;   /* controller selector of the last boot flag, 0 none */
    uint32_t write_protect;
    uint32_t pec_errors;  /* writes refused for a wrong PEC */
    uint32_t unlocked;
    /* faults */
    uint32_t refuse_unlock;  /* the unlock code is never taken */
    uint32_t bad_crc_block;  /* k: the k-th block (1-based) always reports a wrong CRC */
    uint32_t bad_image_crc;  /* the whole-image CRC is wrong */
    uint32_t computing;      /* block CRC requests whose first read answers "still computing" */
    uint32_t computing_all;  /* whole-image CRC reads still to answer "still computing" */
    uint32_t last_fail;      /* boot loader: passes whose image check fails */
    uint32_t cml_fail;       /* boot loader: STATUS_CML reports an error from the k-th block to the next */
    uint32_t f6;             /* script compare register */
} swd_sim_psu_ctl_t;

#endif
