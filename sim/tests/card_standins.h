// What the process of a card resolves elsewhere and the I/O FPGA sequences call: the generic I2C
// PHY write (recorded), the platform's host address and the daemon's syslog record.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

// Every PHY write so far: (value, PHY register).
std::vector<std::pair<uint32_t, uint32_t>> &phy_writes();
