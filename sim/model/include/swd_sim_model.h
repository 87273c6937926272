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

/* Interrupts of a view's UIO devices. The pending bits of a device are latched (ORed) into its
 * interrupt source register at window offset SWD_SIM_IRQ_SOURCE_REG; a handler acknowledges by
 * writing the register. Each raise counts one interrupt and, like a UIO device, hands the count
 * (4 bytes) to the process blocked reading the device: the device's "dev/uioN.irq" FIFO, which
 * the path seam opens in place of the device for everyone but the window mapping.
 * find: 0, ENOENT or EINVAL. raise: 0 once a reader has the count; EPIPE when nobody reads the
 * device (the bits stay latched), EAGAIN when the reader is that far behind, ENODEV for a device
 * without a window, EINVAL, or the failing call's errno. */
#define SWD_SIM_IRQ_SOURCE_REG 0x100u
int swd_sim_uio_find(const char *view, const char *name, uint32_t *uio_num);
int swd_sim_raise_irq(const char *view, uint32_t uio_num, uint32_t bits, uint32_t *count);
/* The same, latching bits into the device's own source registers first (a board whose top
 * register names a source register set: the fixed family's CPU, base and mezzanine boards).
 * Offsets aligned, inside the window and not the top register itself: EINVAL, ERANGE. */
typedef struct swd_sim_irq_source {
    uint32_t off;
    uint32_t bits;
} swd_sim_irq_source_t;
int swd_sim_raise_irq_sources(const char *view, uint32_t uio_num, uint32_t bits, const swd_sim_irq_source_t *src,
                              size_t n, uint32_t *count);
/* Stores each value (the bits field) at its offset of the device's window, raising nothing: the
 * inputs a board's software polls (the fixed family's host event 0x18, say). 0, EINVAL (an
 * unaligned offset), ERANGE, ENODEV or the failing call's errno. */
int swd_sim_uio_set_regs(const char *view, uint32_t uio_num, const swd_sim_irq_source_t *words, size_t n);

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

/* ---- PMBus/I2C bus masters and the devices on their buses ----------------------------------
 * A card view's "buses.conf" holds the scenario's "pmbus" and "i2c" lines (sim/README.md); the
 * controllers and devices keep their state in the view's "buses.state", shared by every process of
 * the card. Tests and tools inspect and change them through these calls. */
#define SWD_SIM_BUSES_FILE "buses.conf"
#define SWD_SIM_BUSES_STATE_FILE "buses.state"

/* 0, or EINVAL with "line N: reason" in err. */
int swd_sim_buses_check(const char *text, char *err, size_t errlen);
/* Checks text and makes it the view's bus description; the devices start again from power-on
 * (processes that already map the card keep the old devices). 0, EINVAL or EIO. */
int swd_sim_buses_write(const char *view, const char *text, char *err, size_t errlen);
/* Arms faults ("nack[:N|always]", "none", controller only: "nack_sticky", "busy_forever",
 * "readback[:N]", "count[:N]"; device only: "absent"; comma-separated) on the controller at
 * register ctrl of instance inst (addr < 0) or on the device answering at addr on it.
 * 0, ENOENT (no such controller or device) or EINVAL. */
int swd_sim_bus_fault(const char *view, uint32_t inst, uint32_t ctrl, int32_t addr, const char *fault);
/* Reads or writes a device's contents (EEPROM bytes, a PMBus device's command table, a register
 * bank) from offset off. 0, ENOENT, ERANGE or EINVAL. */
int swd_sim_bus_mem(const char *view, uint32_t inst, uint32_t ctrl, uint32_t addr, uint32_t off, void *buf, size_t len, int write);
/* A power supply of the card (its devices carry "psu=N"): "remove" (its devices stop answering,
 * its presence and OK bits clear), "insert" (back, from power-on), "ok=0" / "ok=1" (its OK bits
 * drop or come back while it stays in), or KEY=VALUE that one of its devices takes (a supply's
 * command 0xNN=NUMBER or 0xNN=s:TEXT). 0, ENOENT or EINVAL with the reason in err. */
int swd_sim_psu_set(const char *view, uint32_t psu, const char *what, char *err, size_t errlen);
/* A run-time setting of the device at addr (a sensor chip's "ch0.t" say): 0, ENOENT (no such
 * controller or device), EINVAL (the device refuses it; reason in why). */
int swd_sim_bus_set(const char *view, uint32_t inst, uint32_t ctrl, uint32_t addr, const char *key, const char *value,
                    char *why, size_t why_size);
/* GO written while the controller was BUSY (transfers interleaved), and transfers started. */
int swd_sim_bus_violations(const char *view, uint32_t inst, uint32_t ctrl, uint32_t *violations, uint32_t *transactions);

/* Every bus message a model of this process ran, oldest first. */
typedef struct swd_sim_bus_xfer {
    uint32_t inst, ctrl, bus, addr;
    uint8_t wr[8];     /* first bytes written after the address (command first) */
    uint32_t nwr;      /* bytes written */
    uint32_t nrd;      /* bytes read after them */
    int32_t acked;     /* 0: NACK */
    int32_t violation; /* a GO refused because the controller was BUSY */
    uint64_t at_us;
} swd_sim_bus_xfer_t;
size_t swd_sim_bus_log(swd_sim_bus_xfer_t *out, size_t max);
void swd_sim_bus_clear_log(void);

#ifdef __cplusplus
}
#endif
#endif
