// Fakes of what the fixed build resolves in the daemon's process: the I/O FPGA register file (an
// access log, failures per register, read scripts, absent instances), the board EEPROM reads, the
// trust-anchor library (scripted results, the lock each call held), the flash libraries, the I/O
// ports and the daemon's records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "halvorn_hal.h"

namespace fake {

struct Access {
    uint8_t inst;
    uint32_t off;
    char op; // 'R' or 'W'
    uint32_t value;
};
struct Regs {
    std::map<std::pair<uint8_t, uint32_t>, uint32_t> value;
    std::map<std::pair<uint8_t, uint32_t>, int> fail_read, fail_write;
    std::map<std::pair<uint8_t, uint32_t>, std::deque<uint32_t>> script; // successive reads
    bool absent[4] = {};
    std::vector<Access> log;
};
extern Regs regs;
uint32_t &reg(uint32_t off, uint8_t inst = 0);
// Writes to one instance, in order, as "off=value".
std::vector<std::string> writes(uint8_t inst);

struct Eeprom {
    std::deque<int> results; // per call; empty: 0
    std::vector<std::pair<uint8_t, uint32_t>> calls; // (instance, data register)
    std::vector<uint32_t> addrs;
};
extern Eeprom eeprom;

struct Trz {
    std::deque<int> secured, unsecured, reset; // per call; empty: 0
    std::vector<std::string> calls;            // "secured", "unsecured", "reset", "read", "write"
    std::vector<pthread_mutex_t *> locks;      // the descriptor's lock of each call
};
extern Trz trz;

struct Flash {
    int init_rc = 0;
    uint32_t init_calls = 0;
    bool stats_upgradeable = false;
    std::vector<uint32_t> asic_fix;
};
extern Flash flash;

// What the interrupt handling told others: plug-in events ("slice 4 2 text", "psu 1 3 ",
// "ft 0 0 ", "host 1 ", "fabric 3 0 text") and fault-manager calls ("reload 0 text",
// "ext 2 1 3 desc"), in order; shell commands run.
struct Irq {
    std::vector<std::string> events;
    std::vector<std::string> shell; // commands run through the shell runner
    int shell_rc = 0;
    int fm_result = 0;
    bool isr_started = true;
    uint32_t slices = 8, fabric_devs = 2;
    uint32_t unhealthy_slices = 0, unhealthy_fabric = 0, slices_in_reset = 0;
};
extern Irq irq;

extern uint32_t inst_count;
extern std::vector<std::string> syslog; // captured messages: "MNEMONIC: text"

void reset();
// Waits asked of the clock seam since the test began, in ms.
std::vector<uint64_t> waits_ms();

} // namespace fake

class HalvornTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string trace(struct vtrace_ring *h) const; // what the buffer gained since SetUp
    std::string main_trace() const { return trace(swd_halvorn_vtrace_main); }
    std::string idprom_trace() const { return trace(swd_halvorn_vtrace_idprom); }
    swd_hal_vft_t *table_ = nullptr;
    std::map<struct vtrace_ring *, size_t> marks_;
};
