/*
 * Register models of the simulated chassis. Loading this library registers a window-model factory
 * with platform/base: every window a process of the sim target maps from its card view's
 * "/dev/mem" at the I/O FPGA register block gets the card model of that view's slot, acting on the
 * shared chassis state. Tests read back what the models saw.
 */
#ifndef SWD_SIM_MODEL_H
#define SWD_SIM_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include "swd_sim_chassis.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The I/O FPGA register block lies this far above the card's first PCI memory address. */
#define SWD_SIM_REG_BLOCK_OFF 0x8000000ull
#define SWD_SIM_REG_BLOCK_SIZE 0x1000u
/* Windows past the register block that a card view's "/dev/mem" must also hold. */
#define SWD_SIM_SPI_OFF 0x9005000ull
#define SWD_SIM_FANPSU_OFF 0x9008000ull
#define SWD_SIM_FANPSU_SIZE 0xF00u
#define SWD_SIM_BAR3_SIZE 1000000u

/* Registers the factory (also done when the library is loaded); safe to call again. */
int swd_sim_model_init(void);

/* Writes the power-on contents of a card's register block (identity from the slot record). */
void swd_sim_card_block_init(void *block, size_t size, uint32_t slot, const swd_sim_slot_t *rec);

/* Power-on contents of a fixed-family UIO window of instance inst (1 or 2) on board (revision in
 * its first register, the fabric devices powered and out of reset); nothing for other boards. */
void swd_sim_fixed_block_init(void *block, size_t size, uint32_t inst, uint32_t board, uint32_t rev);

/* Every register write a model of this process saw, oldest first. */
typedef struct swd_sim_write {
    uint32_t slot;
    uint32_t off;     /* offset in the register block */
    uint32_t value;
    uint32_t inst;    /* I/O FPGA instance: 0 the register block, 1 and 2 the fixed family's UIO windows */
    uint64_t at_us;   /* simulation clock at the write */
} swd_sim_write_t;
size_t swd_sim_model_writes(swd_sim_write_t *out, size_t max);
void swd_sim_model_clear_writes(void);

#ifdef __cplusplus
}
#endif
#endif
