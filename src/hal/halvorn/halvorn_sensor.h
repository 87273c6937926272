// The fixed build's sensor data (sensor_tables.cpp) as its sensor slots (sensors.cpp) use it: ADC
// divider tables by board group and ADC address, DS4424 level tables and the rules that pick one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace halvorn::sensor {

// Upper and lower resistor of a divider; lower 0 means no divider (never divided by).
struct Divider {
    uint16_t upper, lower;
};

// One LTC2497 table: the boards it serves at one ADC address, 16 channels.
struct AdcTable {
    uint32_t address;
    uint32_t boards[5];  // 0 ends the list
    Divider ch[16];
};
std::span<const AdcTable> ltc2497_tables();
// MAX1161x tables by ADC address (0x33: 16 channels, 0x35: 12).
std::span<const Divider> max1161x_table(uint32_t address);

// A DS4424 level table: the output-register code of margin levels 0..20 (10 nominal).
struct LevelTable {
    const char *name;
    uint8_t code[21];
};
std::span<const LevelTable> ds4424_tables();
const LevelTable *ds4424_table(const char *name);

// One rule of the DS4424 table choice, tried in order. A rule matches its boards (none listed: any),
// its control register (kAnyCtrl, kOtherCtrl: neither 0x228 nor 0x24c, or the value) and its DAC
// address and channel (kAny: any). A match with a NULL table ends the search without a table.
constexpr uint32_t kAny = 0xFFFFFFFFu, kAnyCtrl = 0xFFFFFFFFu, kOtherCtrl = 0xFFFFFFFEu;
struct LevelRule {
    uint32_t boards[7];  // 0 ends the list
    uint32_t ctrl, address, channel;
    const char *table;
};
std::span<const LevelRule> ds4424_rules();

// The level of a margin operation code (255: none), the table a rule picks (NULL: none) and the code.
uint8_t ds4424_level(uint32_t op_code);
const LevelTable *ds4424_pick(uint32_t board, uint32_t ctrl, uint32_t address, uint32_t channel);

} // namespace halvorn::sensor
