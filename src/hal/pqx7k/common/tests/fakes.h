// Fakes of what the common part resolves in the daemon's process: the I/O FPGA register file,
// slice sequences, flash and bus libraries, the card-control library and the daemon's records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bootflash.h"
#include "pqx7k_hal_common.h"

namespace fake {

struct Regs {
    std::map<std::pair<uint8_t, uint32_t>, uint32_t> value;
    std::set<std::pair<uint8_t, uint32_t>> fail_read, fail_write;
    std::vector<std::pair<uint32_t, uint32_t>> writes; // instance 0: (offset, value)
};
extern Regs regs;
uint32_t &reg(uint32_t off, uint8_t inst = 0);

struct Flash {
    int init_rc = 0, info_rc = 0, xlnx_rc = 0, pwm_rc = 0;
    uint32_t major = 0, minor = 0;
    std::vector<uint32_t> info_instances, unlocked, pwm_calls;
    uint32_t init_calls = 0, xlnx_mode = 0;
    bootldr_spidrv_cb_t seen{};
};
extern Flash flash;

struct Bus {
    int rc = 0;
    std::string calls;
};
extern Bus bus;

struct Sse {
    int rc = 0;
    uint32_t command = 0;
    uint8_t record[32] = {};
};
extern Sse sse;

extern uint32_t inst_count;
extern int slice_power_status_rc;
extern uint8_t slices_powered;
extern std::vector<std::string> slice_ops;

void reset();

} // namespace fake

// The text the library's main trace buffer gained since the fixture started.
class HalTest : public ::testing::Test {
protected:
    void SetUp() override;
    std::string main_trace() const;
    std::string ring_since(struct vtrace_ring *h, size_t from) const;
    size_t main_mark_ = 0, idprom_mark_ = 0, sensor_mark_ = 0;
    swd_hal_vft_t *table_ = nullptr;
};
