// Sensor values the simulated card controller answers (sensor_dev.cpp): "sensor.CLASS.INDEX"
// settings of the card view, from the scenario's card words or `swd_sim fault ROOT SLOT sensor`.
#pragma once

#include <cstdint>
#include <string>

namespace swd_sim {

// Checks one setting (key without "sensor."): CLASS.INDEX or CLASS.INDEX.SUB, a 32-bit value.
bool sensor_check_setting(const std::string &key, const std::string &value, std::string &err);
// Answers a sensor read {class, op, index, sub} of the card whose view is root: the value goes
// to cmd[3]. False when nothing is set for it (the request is left as it came).
bool sensor_answer(const char *root, uint32_t cmd[4]);
// Checks one "cpui2c." setting of the CPU's I2C bus 0: ADDR "on", or ADDR.CMD with the hex bytes
// a read answers (addresses and commands in 0x form, as the settings are looked up).
bool cpu_i2c_check_setting(const std::string &key, const std::string &value, std::string &err);

} // namespace swd_sim
