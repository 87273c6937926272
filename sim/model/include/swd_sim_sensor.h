/*
 * Sensor values the simulated card controller answers (sim/model/sensor_dev.cpp): a running
 * card's next sensor read sees a value set here. key: "CLASS.INDEX" or "CLASS.INDEX.SUB".
 * 0, EINVAL for a bad key or value (reason in why), or the error of writing the view's settings.
 */
#ifndef SWD_SIM_SENSOR_H
#define SWD_SIM_SENSOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int swd_sim_sensor_set(const char *view, const char *key, const char *value, char *why, size_t why_size);

/* The card processor's I2C bus 0 (sim/model/cpu_i2c_bus.cpp): writes seen in this process, in
 * order. Copies write `index` (its address, then its bytes) into out (at most max bytes) and
 * returns its length; 0 past the last one. */
size_t swd_sim_cpu_i2c_writes(uint8_t *out, size_t max, size_t index);

#ifdef __cplusplus
}
#endif
#endif
