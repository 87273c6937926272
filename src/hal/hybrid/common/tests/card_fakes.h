// What a card build resolves in the daemon's process beyond the common part's fakes: the state
// machine's posting functions (recording what is posted), the fault-reporting glue, the I/O FPGA
// table binding and the interrupt trace handle. One build is bound per test process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pqx7k_card_ops.h"

namespace fake {

struct Posted {
    uint32_t event;
    void *machine;
    int priority, arg;
    swd_card_event_t *data; // owned by the fake once posted
};
struct Fault {
    bool clear;
    uint32_t tag;
    std::string text;
    uint32_t slot;
    std::string location;
};
struct Msg {
    std::string mnemonic;
    int severity;
    std::string text;
};

struct Card {
    std::vector<Posted> posted;
    int post_rc = 0; // what the posting functions answer
    std::vector<Fault> faults;
    std::vector<Msg> syslog;
};
extern Card card;
extern int vft_binds; // I/O FPGA table bindings since the process started
void reset_card();

} // namespace fake

// Binds the build under test (once per process) and resets the fakes before each test. The
// build's trace buffers are opened unless SWD_HAL_TEST_TRACES is 0.
class CardBuildTest : public ::testing::Test {
protected:
    static bool traces_on();
    static swd_hal_vft_t *bind();
    void SetUp() override;
    void TearDown() override;
    swd_hal_vft_t *table_ = nullptr;
};
