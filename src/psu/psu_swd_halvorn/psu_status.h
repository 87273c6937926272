// The status decode's soak counters and step, and the LED rules' input-voltage state: shared by
// psu_status.cpp, psu_leds.cpp and the tests that drive them pass by pass.
#pragma once

#include <cstdint>

#include "psu_swd_halvorn.h"

namespace psu {

constexpr uint32_t kSoakCounters = 28;
constexpr uint8_t kSoakLatched = 255;

// The soak counter of one status row of one supply (0 idle, 1..254 soaking, 255 latched).
uint8_t &soak_counter(uint32_t counter, uint32_t psu);
// Every counter idle and the first-pass trace armed again, as at start-up.
void status_reset();

// One soak step of one status row: bits of mask seen in status drive the counter and, once it has
// latched, set bit in word. prev is the word as the last pass stored it.
void psu_soak_status_bit(uint32_t status, uint32_t mask, uint8_t &counter, uint32_t &word, uint32_t bit,
                         uint8_t &alarm_soaking, bool &soaking, bool &changed, uint8_t length, uint32_t prev);

// The supply's input as its "Input" voltage reading shows it, for the mirrow LED rules: 1 normal,
// 2 lost, 3 out of the normal band, 4 above the highest edge, 5 no voltage records.
uint32_t mirrow_psu_input_voltage_state(uint32_t psu);

} // namespace psu
