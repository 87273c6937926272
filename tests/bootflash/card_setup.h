// A simulated chassis for the tests, kept apart from the daemon's records (which name a control
// block of their own): made from the modular scenario, with the I/O FPGA library mapped on a card.
#pragma once

#include <string>
#include <vector>

#include "swd_sim_model.h"

namespace bootflash_test {

// Makes a chassis under dir ("<dir>/c") from the checked-in modular scenario.
bool make_chassis(const std::string &dir, std::string &err);
// Makes a chassis at root from a scenario text.
bool make_chassis_text(const std::string &root, const std::string &text, std::string &err);
// Plays the card of view: the simulation root, the I/O FPGA library mapped (0 or its code).
int card_init(const std::string &view);
// Unmaps what card_init mapped (register 0x68 can no longer be read).
void card_release();
int read_reg(uint32_t off, uint32_t *v);
int write_reg(uint32_t off, uint32_t v);

} // namespace bootflash_test
