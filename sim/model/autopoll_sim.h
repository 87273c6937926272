// The simulated auto-poll controller's card words ("autopoll.<key>=<value>", see autopoll.cpp).
#pragma once

#include <string>

namespace swd_sim {

// Whether one setting is well formed; err says why not.
bool autopoll_check_setting(const std::string &key, const std::string &value, std::string &err);

} // namespace swd_sim
