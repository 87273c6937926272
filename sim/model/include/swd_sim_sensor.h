/*
 * Sensor values the simulated card controller answers (sim/model/sensor_dev.cpp): a running
 * card's next sensor read sees a value set here. key: "CLASS.INDEX" or "CLASS.INDEX.SUB".
 * 0, EINVAL for a bad key or value (reason in why), or the error of writing the view's settings.
 */
#ifndef SWD_SIM_SENSOR_H
#define SWD_SIM_SENSOR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int swd_sim_sensor_set(const char *view, const char *key, const char *value, char *why, size_t why_size);

#ifdef __cplusplus
}
#endif
#endif
