/*
 * PMBus/I2C access through the I/O FPGA's bus-master controllers: single transfers of 1 to 4
 * bytes, the forwarded read, block transfers through a data window, the opening of a bus path
 * behind arbiters and multiplexers, EEPROM/IDPROM transfers and regions. All register traffic
 * goes through the I/O FPGA register access (instance, byte offset).
 *
 * Every operation returns 0, 22 (bad argument), 14 (BUSY did not clear, or the control word read
 * back differently), 16 (NACK that could not be cleared, or a block count mismatch), -1 (NACK
 * again after recovery; path set-up failures) or the register access's code, and writes one
 * reason line into the caller's buffer.
 *
 * Locking: one recursive lock per controller, keyed by (instance, control register), shared by
 * every library and thread of the process (pmb_controller_mutex). Every transfer attempt takes it,
 * then the descriptor's own mutex; callers that open a path and then transfer hold it over the
 * whole sequence. Descriptors filled with pmbio_dev_use_controller_lock() use it as their mutexes.
 */
#ifndef PMBUS_BUS_H
#define PMBUS_BUS_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PMB_PCA9541_TYPE 51u
#define PMB_LTC4306_TYPE 39u
#define PMB_DS2482_800_TYPE 41u
#define PMB_SEL148_TYPE 148u
#define PMB_BLOCK_MAX_LEN 73u   /* the limit callers are told */
#define PMB_BLOCK_FIELD_MAX 31u /* what the controller's length field carries without touching bit 30 */

/* Block-read flags. */
#define PMB_MULTI_CHECK_COUNT 0x1u
#define PMB_MULTI_NO_CMD 0x2u

/* One descriptor per target device, filled by the caller. */
typedef struct pmbio_dev {
    uint8_t iofpga_inst;       /* instance holding the controller, 0..3 */
    uint8_t rsvd0;
    uint8_t i2c_mux_info;      /* low nibble: bus of the second-control-register path; high nibble: path 0 or 1 */
    uint8_t send_recv_byte;    /* single byte without command phase */
    uint32_t dev_ctrl_reg;
    uint32_t dev_2nd_ctrl_reg; /* path 1 only */
    uint32_t dev_data_reg;
    uint32_t dev_rd_data_reg;  /* path 1 only */
    uint32_t command;
    uint32_t dev_id;           /* printed in failure texts only */
    uint32_t dev_add;
    uint32_t rsvd1;
    uint32_t dlen;
    uint32_t data;
    pthread_mutex_t *rd_mutex;
    pthread_mutex_t *wr_mutex;
    char last_op[256];
    uint32_t pca_type, pca_addr;
    uint32_t ltc_type, ltc_addr, ltc_channel;
    uint32_t sel_type, sel_addr, sel_channel;
} pmbio_dev_t;

/* PCA9541 control value to write by the low nibble of its control register; 0xFF: owned. */
extern const uint8_t table12[16];

/* ---- The controller lock ---------------------------------------------------------------- */
/* The process's one lock of the controller at (inst, ctrl_reg), created on first use, never freed;
 * recursive. NULL only when out of memory. */
pthread_mutex_t *pmb_controller_mutex(uint8_t inst, uint32_t ctrl_reg);
/* 0 or the mutex call's result (12 without memory). */
int pmb_controller_lock(uint8_t inst, uint32_t ctrl_reg);
int pmb_controller_unlock(uint8_t inst, uint32_t ctrl_reg);
/* rd_mutex and wr_mutex := the lock of the descriptor's controller. 0, 22 (NULL) or 12. */
int pmbio_dev_use_controller_lock(pmbio_dev_t *dev);

int pmb_mutex_lock_read(pmbio_dev_t *dev);
int pmb_mutex_unlock_read(pmbio_dev_t *dev);
int pmb_mutex_lock_write(pmbio_dev_t *dev);
int pmb_mutex_unlock_write(pmbio_dev_t *dev);

/* ---- Transfers ---------------------------------------------------------------------------- */
int pmbio_read(pmbio_dev_t *dev, char *err, uint32_t err_len);
int pmbio_write(pmbio_dev_t *dev, char *err, uint32_t err_len);
int pmbio_master_slave_read(pmbio_dev_t *dev, char *err, uint32_t err_len);
/* out receives 4 bytes per window register (nwin * 4 bytes): the count byte, then the data.
 * dlen + 1 bytes (+1 more with a two-byte command) must fit in the window. */
int pmbio_read_multi_byte(pmbio_dev_t *dev, uint8_t *out, const uint32_t *win_regs, uint8_t nwin, char *err,
                          uint32_t err_len, uint32_t flags);
/* vals[i] goes to win_regs[i]; the caller lays out the count byte and the dlen data bytes. */
int pmbio_write_multi_byte(pmbio_dev_t *dev, const uint32_t *vals, const uint32_t *win_regs, uint8_t nwin, char *err,
                           uint32_t err_len);
/* Opens the path of pca_*, ltc_*, sel_* (overwrites dev_add, command, dlen and data). */
int pmbus_pca_ltc_setup(pmbio_dev_t *dev, char *err, uint32_t err_len);
/* Waits (budget_us / 10 polls of 10 us) until (reg & mask) == expected; see the results above. */
int wait_for_pmbio_status(uint32_t reg, uint32_t mask, uint32_t expected, uint32_t budget_us, int ignore_nack,
                          char *scratch, uint32_t scratch_len, uint8_t inst);

/* ---- EEPROM and IDPROM -------------------------------------------------------------------- */
/* Back-to-back reads of the control register until BUSY clears (at most 10000): 0, 16 busy,
 * -1 NACK (cleared by writing 0), or the register access's code. */
int pmbio_idprom_poll_idle(uint32_t ctrl_reg, uint8_t inst);
/* dlen 1..4 bytes at offset `command` (16-bit form unless eight_bit and the offset is below 256). */
int pmbio_read_base_mezz_idprom(pmbio_dev_t *dev, char *err, uint32_t err_len, int eight_bit);
/* dlen 1..2 bytes of data at offset `command`. */
int pmbio_write_base_mezz_idprom(pmbio_dev_t *dev, char *err, uint32_t err_len, int eight_bit);
/* Regions from offset 0 in chunks of dlen bytes; err_len at least 9. */
int read_eeprom_idprom(pmbio_dev_t *dev, uint8_t *out, uint32_t len, char *err, uint32_t err_len);
int write_eeprom_idprom(pmbio_dev_t *dev, const uint8_t *src, uint32_t len, char *err, uint32_t err_len);
/* 8-bit offsets in 256-byte blocks on consecutive bus addresses from dev_add (command 0 first). */
int read_eeprom_idprom_8_bit_addr(pmbio_dev_t *dev, uint8_t *out, uint32_t len, char *err, uint32_t err_len);
int write_eeprom_idprom_8_bit_addr(pmbio_dev_t *dev, const uint8_t *src, uint32_t len, char *err, uint32_t err_len);

/* ---- One-wire IDPROM behind a DS2482 bridge (dev_add the bridge) ---------------------------- */
/* Reset, ROM id, then length bytes from memory address 0. 0 (err then holds "ROM ID ..."), 22
 * (busy or no presence) or a transfer's code. */
int pmbio_read_idprom_ow(pmbio_dev_t *dev, uint8_t *out, uint32_t length, char *err, uint32_t err_len);
/* Channel sel_channel of the DS2482-800 at bridge, reset, Skip ROM, Read Memory at mem_addr (one
 * address byte). 0, 1 on channel or presence failure, or the last transfer's code. */
int pmbio_DS2482_OneWire_read_page_shift(pmbio_dev_t *dev, uint32_t bridge, uint32_t mem_addr, char *err,
                                         uint32_t err_len);
/* The next one-wire byte into data; index is not used. */
int pmbio_DS2482_OneWire_read(pmbio_dev_t *dev, uint32_t bridge, uint32_t index, char *err, uint32_t err_len);
/* Fan IDPROM from memory address 32 on, through the bridge at sel_addr; length at most 224. */
int pmbio_vorra_fan_read_idprom_ow(pmbio_dev_t *dev, uint8_t *out, uint32_t length, char *err, uint32_t err_len);

#ifdef __cplusplus
}
#endif
#endif
