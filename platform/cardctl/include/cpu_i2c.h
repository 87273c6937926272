/*
 * CPU-attached I2C port (stand-in): transfers on the card processor's own I2C buses through the
 * kernel's I2C device "/dev/i2c-N" (opened through the path seam; in the simulation its model
 * answers). A read sends the command byte and reads len bytes in one combined transfer; a write
 * sends the len bytes. 0, or an errno value with a one-line reason: 22 bad argument, the open's
 * error, or the transfer's (6 when the device did not acknowledge).
 */
#ifndef CPU_I2C_H
#define CPU_I2C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CPU_I2C_MAX_LEN 256u

int arm_cpu_i2c_port_rd(uint32_t bus, uint32_t cmd, uint32_t dev, uint8_t *buf, uint32_t len, char *errbuf,
                        uint32_t size);
int arm_cpu_i2c_port_wr(uint32_t bus, uint32_t flags, uint32_t dev, uint8_t *data, uint32_t len, char *errbuf,
                        uint32_t size);

#ifdef __cplusplus
}
#endif
#endif
