/*
 * Sensor records and device objects as the modular sensor slots see them. The sensor service
 * owns the record and the device-object layer owns the objects; until they land here, these are
 * their layouts (fields in the owners' order), guarded so that the owners' headers take over.
 */
#ifndef PQX7K_SENSOR_H
#define PQX7K_SENSOR_H

#include <stdint.h>

#include "swd_devobj.h"
#include "swd_sensor_service.h"
#include "swd_records.h"

#ifdef __cplusplus
extern "C" {
#endif



/* Slot 16: a sensor's value (temperatures in degrees Celsius, voltages in mV, currents in mA). */
int pqx7k_hal_get_sensor_val(swd_sensor_ctx *rec, uint32_t card_type, swd_cb_t *cb, uint32_t *value);

/* Slot 17: voltage margining (op 1 up, 2 down, 3 nominal; pct 1..8). */
int pqx7k_hal_set_sensor_val(swd_sensor_ctx *rec, uint32_t card_type, int op, swd_cb_t *cb, int pct);

/* ROV translation of a margin request; false when the combination is refused. */
int pqx7k_rov_translate(const char *name, uint32_t hw_model, int op, int pct, uint32_t rov_op, uint32_t rov_pct,
                        int *out_op, int *out_pct);
void pqx7k_devobj_fill_cfg(swd_devobj_t *obj, const swd_sensor_ctx *rec);

/* Platform CPU-attached I2C read (bus, command byte, device, buffer, length, errbuf, size). */
int arm_cpu_i2c_port_rd(uint32_t bus, uint32_t cmd, uint32_t dev, uint8_t *buf, uint32_t len, char *errbuf,
                        uint32_t size);
/* Platform CPU-attached I2C (bus, 0, device, data, length, errbuf, size) -> 0 or an error. */
int arm_cpu_i2c_port_wr(uint32_t bus, uint32_t flags, uint32_t dev, uint8_t *data, uint32_t len, char *errbuf,
                        uint32_t size);

#ifdef __cplusplus
}
#endif
#endif
