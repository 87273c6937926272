// The simulated generic I2C controller's card words ("geni2c.<key>=<value>", see geni2c_ctrl.cpp).
#pragma once

#include <string>

namespace swd_sim {

// Whether one setting is well formed; err says why not.
bool geni2c_check_setting(const std::string &key, const std::string &value, std::string &err);

} // namespace swd_sim
