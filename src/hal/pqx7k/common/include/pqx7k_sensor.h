/*
 * Sensor records and device objects as the modular sensor slots see them. The sensor service
 * owns the record and the device-object layer owns the objects; until they land here, these are
 * their layouts (fields in the owners' order), guarded so that the owners' headers take over.
 */
#ifndef PQX7K_SENSOR_H
#define PQX7K_SENSOR_H

#include <stdint.h>

#include "swd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef SWD_SENSOR_CTX_DEFINED
#define SWD_SENSOR_CTX_DEFINED
typedef struct swd_sensor_ctx {
    uint8_t eid[40];
    char name[56];
    uint32_t poll_interval, delta, value;
    int32_t readings[5];
    uint32_t report_type, last_value, hw_event, last_hw_event, poll_state, sensor_type;
    uint16_t tick, poll_count;
    uint32_t board_type, fault_flags, last_fault_flags, fail_bits, min_high, min_low;
    uint16_t min_high_count, min_low_count;
    uint32_t hw_model, pd_data, ratio_word;
    uint16_t instance, channel, direction;
    uint16_t multiplier, divider;
    uint32_t dev_instance, ctrl_reg, data_reg, ctrl2_reg, data2_reg, address;
    uint32_t power_domain;
    uint16_t rov_flag, rov_pending;
    uint32_t rov_op, rov_pct;
    uint32_t rov_data;
    uint8_t i2c_mux;
    void *description;
    uint16_t scale_word;
    uint8_t skip;
    uint16_t hi_thres_count, lo_thres_count, hi_delta_count, lo_delta_count;
    uint16_t dm2_poll;
    uint32_t dm2_flag, confirm;
    struct swd_sensor_ctx *next;
} swd_sensor_ctx;
#endif

#ifndef SWD_DEVOBJ_DEFINED
#define SWD_DEVOBJ_DEFINED
/* A device object's configuration, filled from the sensor record before every operation. */
typedef struct swd_devobj_cfg {
    uint32_t kind; /* 0 voltage, 1 current, 2 temperature, 3 other */
    uint8_t i2c_mux;
    uint16_t scale_word;
    uint32_t dev_instance, ctrl_reg, ctrl2_reg, data_reg, data2_reg, address;
    uint8_t direct; /* 1 when the sensor's direction is 0 */
    uint16_t channel, multiplier, divider;
    uint32_t pd_data, ratio_word;
    uint8_t rov_active;
} swd_devobj_cfg_t;

struct swd_devobj;
/* The chip driver behind an object; an operation it lacks is NULL. */
typedef struct swd_devobj_ops {
    int (*read)(struct swd_devobj *obj, uint32_t *value);
    int (*margin)(struct swd_devobj *obj, uint32_t value);
    int (*set_nominal)(struct swd_devobj *obj, uint32_t millivolts);
} swd_devobj_ops_t;

typedef struct swd_devobj {
    uint32_t hw_model;
    uint8_t instance, i2c_mux;
    uint32_t ctrl_reg, data_reg, ctrl2_reg, data2_reg, address, reserved;
    uint16_t path;
    uint8_t eid[40];
    void *lock;
    const swd_devobj_ops_t *ops;
    struct swd_devobj *next;
    uint16_t nominal;
    swd_devobj_cfg_t cfg;
} swd_devobj_t;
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
