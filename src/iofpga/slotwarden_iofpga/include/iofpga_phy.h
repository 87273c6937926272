/*
 * The generic I2C device descriptor and PHY write of the power-device bus library, as the I/O
 * FPGA family tables call them (resolved in the process; a process without that library gets
 * a clear failure from the tables instead of a call).
 */
#ifndef IOFPGA_PHY_H
#define IOFPGA_PHY_H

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
    uint8_t bus;
    uint8_t dev_addr;
    uint8_t data_len;
    uint8_t addr_len;
    uint32_t data;
    uint32_t command;
    pthread_mutex_t *rd_mutex;
    pthread_mutex_t *wr_mutex;
    char last_op[256];
} gen_i2c_dev_t;
#endif

/* Writes value into PHY register reg behind the descriptor's controller. 0 or a code. */
int bcm_i2c_phy_reg_wr(gen_i2c_dev_t *dev, uint32_t value, uint32_t reg, char *err, uint32_t len);

#ifdef __cplusplus
}
#endif
#endif
