// The simulated trust-anchor chips' scenario words ("trz.KEY=VALUE" card words, kept in the card
// view's devices.conf as "trz.KEY VALUE").
#pragma once

#include <string>

namespace swd_sim {

// Checks one setting (key without the "trz." prefix); false with the reason.
bool trz_check_setting(const std::string &key, const std::string &value, std::string &err);

} // namespace swd_sim
