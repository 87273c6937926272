/*
 * The I/O FPGA's generic I2C controller: 1 to 4 register-address bytes and 1 to 4 data bytes per
 * transfer, its own status register (bit 8 busy, bit 9 NACK), and the indirect register write of a
 * Broadcom PHY/retimer behind it.
 *
 * Results: 0, 22 (bad argument or a lock that could not be taken), 14 (time-out), -1 (NACK), or
 * the register access's code; one reason line in the caller's buffer.
 */
#ifndef GENI2C_BUS_H
#define GENI2C_BUS_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef GEN_I2C_DEV_T_DEFINED
#define GEN_I2C_DEV_T_DEFINED
/* Controller register offsets: control, read data, write data, status, command. */
typedef struct gen_i2c_regs {
    uint32_t ctrl, rd_data, wr_data, status, command;
} gen_i2c_regs_t;

typedef struct gen_i2c_dev {
    uint8_t iofpga_inst;
    const gen_i2c_regs_t *regs;
    uint8_t bus;      /* low nibble used */
    uint8_t dev_addr; /* 7-bit */
    uint8_t data_len; /* 1..4 */
    uint8_t addr_len; /* 1..4 */
    uint32_t data;
    uint32_t command; /* the device's register address */
    pthread_mutex_t *rd_mutex;
    pthread_mutex_t *wr_mutex;
    char last_op[256];
} gen_i2c_dev_t;
#endif

/* Control word fields. */
#define GEN_I2C_CW_GO 0x80000000u
#define GEN_I2C_CW_READ 0x00000100u
#define GEN_I2C_ST_BUSY 0x100u
#define GEN_I2C_ST_NACK 0x200u

/* budget_us / 10 polls of the status register until not busy: 0, -1 NACK (unless ignored), 14,
 * or the access code. */
int wait_for_i2c_status(uint8_t inst, uint32_t status_reg, uint32_t budget_us, int ignore_nack, char *scratch,
                        uint32_t scratch_len);
int gen_i2c_read(gen_i2c_dev_t *dev, char *err, uint32_t err_len);
int gen_i2c_write(gen_i2c_dev_t *dev, char *err, uint32_t err_len);
int gen_i2c_mutex_lock_read(gen_i2c_dev_t *dev);
int gen_i2c_mutex_unlock_read(gen_i2c_dev_t *dev);
int gen_i2c_mutex_lock_write(gen_i2c_dev_t *dev);
int gen_i2c_mutex_unlock_write(gen_i2c_dev_t *dev);
/* PHY register reg := value, through the PHY's own 32-bit registers; data_len and addr_len 4. */
int bcm_i2c_phy_reg_wr(gen_i2c_dev_t *dev, uint32_t value, uint32_t reg, char *err, uint32_t len);

#ifdef __cplusplus
}
#endif
#endif
