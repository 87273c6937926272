// Test doubles of the daemon parts the core calls, and a fixture that restores the records.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "swd_core.h"
#include "swd_hal.h"
#include "vtrace.h"
#include "ysm.h"

struct CoreFakes {
    std::vector<uint32_t> timers_started;
    std::vector<std::pair<uint32_t, void *>> timer_contexts;
    std::vector<uint32_t> warm_resets;
    int warm_reset_rc = 0;
    struct Msg {
        uint64_t id;
        int severity;
        std::string text;
    };
    std::vector<Msg> syslog;
};
extern CoreFakes fakes;

// Resets every record, the fakes and the syslog capture; installs an empty HAL table.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    swd_hal_vft_t hal{};
    std::vector<swd_card_info_t *> remote_cards;
    // Makes a rack database with the given slots valid; each remote slot gets a card of card_type.
    void make_rack(std::initializer_list<std::pair<uint32_t, uint32_t>> slots_and_types);
    size_t count_msgs(uint64_t id) const;
    static std::string trace_text(vtrace_hdl_t h);
};
