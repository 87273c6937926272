// Line and fabric cards polling the simulated chassis: host events, power domain 2's causes of
// going down, the ejector timer (line card) and interrupt (fabric card), with the plug-in events
// that reach a plug-in through the real registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "iofpga_lib.h"
#include "lcfc_ops.h"
#include "plugin_recorder.h"
#include "simtool.h"
#include "swd_seams.h"
#include "swd_sim_chassis.h"
#include "swd_sim_lcfc.h"
#include "swd_sim_model.h"
#include "swd_util.h"

namespace {

using Events = std::vector<std::string>;
constexpr uint32_t kBit19 = 0x80000;

const char *kScenario =
    "name lcfc\n"
    "platform brenik\n"
    "card 1 LC board=0x6982 fpga_id=0x1601000 rev=0x00020001 devid=0x101 bar=0x10000000 slices=2 lcfc.ejector_tick_ms=10\n"
    "card 21 FC board=0x6990 fpga_id=0x1466281 rev=0x0001000D devid=0x101 bar=0x10000000 fabric=2 "
    "lcfc.ejector_tick_ms=10 lcfc.cpu_error=0x3\n"
    "uio 1 0xa0000000 0x1000 DB-IOFPGA\n";

class LcFcChassis : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = recorder::prepare();
        if (!why.empty()) GTEST_SKIP() << why;
        char tmpl[] = "/tmp/swd_lcfc_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        swd_sim::Scenario sc;
        std::string err;
        ASSERT_TRUE(swd_sim::parse_scenario(kScenario, sc, err)) << err;
        ASSERT_TRUE(swd_sim::create_chassis(dir_ + "/c", sc, SWD_SIM_TOOL, err)) << err;
        ASSERT_EQ(swd_sim_state_open((dir_ + "/c/" SWD_SIM_STATE_FILE).c_str(), &st_), 0);
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0); // waits advance the clock, none is slept
        swd_sim_model_clear_writes();
        static bool traces = [] {
            pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.lc, "swd_hal_lc_main", 30000, 27, "lc", nullptr);
            pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.lc_isr, "swd_hal_lc_isr", 30000, 27, "lc", nullptr);
            pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.fc, "swd_hal_fc_main", 30000, 24, "fc", nullptr);
            pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.fc_isr, "swd_hal_fc_isr", 30000, 24, "fc", nullptr);
            return true;
        }();
        (void)traces;
        pqx7k_hal_lc_reset_poll_state();
    }
    void TearDown() override {
        recorder::stop();
        for (auto &in : iofpga_pci_inst_list) {
            if (in.base) swd_win_unmap(in.base, in.map_size);
            if (in.fd >= 0 && in.valid) ::close(in.fd);
        }
        std::memset(iofpga_pci_inst_list, 0, sizeof iofpga_pci_inst_list);
        swd_cb_ptr = nullptr;
        if (st_) swd_sim_state_close(st_);
        unsetenv(SWD_SIM_ROOT_ENV);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // The card of slot as its daemon sees it, with the event threads of the plug-ins running.
    void card(uint32_t slot, uint32_t board) {
        slot_ = slot;
        setenv(SWD_SIM_ROOT_ENV, view().c_str(), 1);
        cb_ = swd_cb_t{};
        ASSERT_EQ(0, swd_iofpga_pci_init(&cb_));
        card_ = swd_card_info_t{};
        card_.slot = slot;
        card_.board_type = board;
        swd_init_pwrdm_info(&card_.pwrdm, 2, "DM2", 0);
        hal_swd_cb = &cb_;
        pqx7k_hal_lc_iofpga_hal = iofpga_hal;
        pqx7k_hal_fc_iofpga_hal = iofpga_hal;
        recorder::start(&card_, &cb_, true);
    }
    std::string view() const { return dir_ + "/c/slot" + std::to_string(slot_); }
    void fault(const char *key, const char *value) {
        char why[256] = "";
        ASSERT_EQ(0, swd_sim_lcfc_fault(view().c_str(), key, value, why, sizeof why)) << why;
    }
    uint32_t reg(uint32_t off) {
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(0, iofpga_pci_read_memory_v2(off, &v, 0));
        return v;
    }
    void poll() {
        if (card_.slot == 21) pqx7k_hal_fc_interrupt_polling(&card_);
        else pqx7k_hal_lc_interrupt_polling(&card_);
    }
    swd_sim_lcfc_status_t status() {
        swd_sim_lcfc_status_t s{};
        EXPECT_EQ(0, swd_sim_lcfc_status(view().c_str(), &s));
        return s;
    }
    int32_t pd2() const { return card_.pwrdm.entry[2].state; }
    uint32_t writes_to(uint32_t off) {
        std::vector<swd_sim_write_t> w(swd_sim_model_writes(nullptr, 0));
        swd_sim_model_writes(w.data(), w.size());
        uint32_t n = 0;
        for (const auto &x : w) n += x.slot == slot_ && x.inst == 0 && x.off == off;
        return n;
    }
    // The slices or fabric devices powered through the board control register.
    void power_devices() {
        ASSERT_EQ(0, iofpga_pci_write_memory_v2(0x300, 1, 0));
        swd_sleep_ms(30);
        (void)reg(0x300);
    }

    std::string dir_;
    swd_sim_state_t *st_ = nullptr;
    uint32_t slot_ = 0;
    swd_cb_t cb_{};
    swd_card_info_t card_{};
};

TEST_F(LcFcChassis, LineCardHostEventsAndPowerDownCauses) {
    card(1, 0x6982);
    const std::string err25 = "S2/0:all slices are being powered off due to power domain 2 error condition (error code = 0x25)";
    poll(); // not powered yet: learnt as disabled, nothing to tell
    EXPECT_EQ(2, pd2());
    EXPECT_EQ(Events{}, recorder::events());
    power_devices();
    poll();
    EXPECT_EQ(Events{"S0/0"}, recorder::events());
    struct Step {
        const char *key, *value;
        int32_t state;
        Events events;
    };
    const Step steps[] = {
        {"pd2_error", "0x25", 4, {err25}},
        {"board_status", "0x80000", 1, {"S0/0"}},
        {"pd2_error", "0x05", 2, {"S3/0:unexpected powering down of all slices"}},
        {"board_status", "0x80000", 1, {"S0/0"}},
        {"host_event", "2", 1, {"H0"}},
        {"host_event", "3", 1, {}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.key) + " " + s.value);
        fault(s.key, s.value);
        poll();
        EXPECT_EQ(s.state, pd2());
        EXPECT_EQ(s.events, recorder::events());
    }
    EXPECT_EQ(3u, reg(0x18)); // not an event the card knows: left for the next pass
    // The host powers the slices down: its notice, then the domain going off as it said.
    fault("host_event", "1");
    fault("pd2_error", "0x02");
    poll();
    EXPECT_EQ(2, pd2());
    EXPECT_EQ((Events{"H1", "S1/0"}), recorder::events());
    EXPECT_EQ(0u, reg(0x18));
}

// The chassis's own power-up failure of the slices shows as a power error of the domain.
TEST_F(LcFcChassis, SlicePowerUpFailureIsAPowerError) {
    card(1, 0x6982);
    poll();
    power_devices();
    poll();
    EXPECT_EQ(Events{"S0/0"}, recorder::events());
    ASSERT_EQ(0, iofpga_pci_write_memory_v2(0x300, 0, 0));
    ASSERT_EQ(0, iofpga_pci_write_memory_v2(0x80, 0x21, 0));
    ASSERT_EQ(0, iofpga_pci_write_memory_v2(0x300, 1, 0));
    poll();
    EXPECT_EQ(4, pd2());
    EXPECT_EQ(Events{"S2/0:all slices are being powered off due to power domain 2 error condition (error code = 0x21)"},
              recorder::events());
}

// The line card arms the ejector's power-down timer once the board lets it; an opened ejector then
// switches the card off when the timer runs out, unless it is closed first.
TEST_F(LcFcChassis, LineCardEjectorTimer) {
    card(1, 0x6982);
    fault("board_status", "0x20000");
    poll();
    EXPECT_EQ(0u, status().timer_value);
    fault("board_status", "0x0");
    poll();
    EXPECT_EQ(30u, status().timer_value);
    EXPECT_EQ(0x28000000u, reg(0x80) & 0x3C000000u);
    // Closed again before the 300 ms (30 ticks of 10 ms) are over: nothing happens.
    fault("ejector", "open");
    poll();
    swd_sleep_ms(200);
    poll();
    fault("ejector", "close");
    swd_sleep_ms(500);
    poll();
    EXPECT_EQ(0u, status().powered_off);
    EXPECT_EQ(1u, swd_sim_load(&st_->slots[1].power));
    // Left open: switched off when the timer runs out, counted from the opening.
    fault("ejector", "open");
    poll();
    swd_sleep_ms(250);
    poll();
    EXPECT_EQ(0u, status().powered_off);
    swd_sleep_ms(60);
    poll();
    EXPECT_EQ(1u, status().powered_off);
    EXPECT_EQ(0u, swd_sim_load(&st_->slots[1].power));
    EXPECT_EQ(1u, writes_to(0x6C)); // armed once only
}

TEST_F(LcFcChassis, LineCardInterruptEnablingReachesTheCardController) {
    card(1, 0x6982);
    fault("cpu_error", "0x9");
    char why[256] = "";
    EXPECT_EQ(0, pqx7k_hal_lc_enable_interrupt(&card_, 0, why, sizeof why)) << why;
    const swd_sim_lcfc_status_t s = status();
    EXPECT_EQ(1u, s.ejector_intr_en);
    EXPECT_EQ(1u, s.ejector_shut_en);
    char text[4096] = "";
    vtrace_read_text(pqx7k_card_ops_traces.lc, text, sizeof text);
    EXPECT_NE(nullptr, strstr(text, "[LC MAIN ERROR]: CPU Error Register shows previous CPU error condition (0x9): "
                                    "ERROR2,MCERROR\n"))
        << text;
}

// The fabric card sees the ejector as its interrupt bit: handled once per opening, the timer armed
// then, and the card switched off when it runs out.
TEST_F(LcFcChassis, FabricCardEjectorInterrupt) {
    card(21, 0x6990);
    EXPECT_EQ(3u, reg(0x340)); // the scenario's latched CPU errors
    char why[256] = "";
    ASSERT_EQ(0, pqx7k_hal_fc_enable_interrupts(&card_, 0, why, sizeof why)) << why;
    EXPECT_EQ(0x100u, reg(0x140) & 0x100u);
    EXPECT_EQ(0x100000u, reg(0x80) & 0xF00000u);
    poll(); // not powered yet
    EXPECT_EQ(2, pd2());
    power_devices();
    poll();
    EXPECT_EQ(Events{"F0/0"}, recorder::events());
    EXPECT_EQ(0u, writes_to(0x214));
    fault("ejector", "open");
    poll();
    EXPECT_EQ(0u, reg(0x100) & 0x100u);
    EXPECT_EQ(0x800000u, reg(0x80) & 0xF00000u);
    EXPECT_EQ(0x80000077u, reg(0x214));
    EXPECT_EQ(40u, status().timer_value);
    poll();
    EXPECT_EQ(1u, writes_to(0x214)); // once per opening
    swd_sleep_ms(350);
    poll();
    EXPECT_EQ(0u, status().powered_off);
    swd_sleep_ms(60);
    poll();
    EXPECT_EQ(1u, status().powered_off);
    EXPECT_EQ(0u, swd_sim_load(&st_->slots[21].power));
    // The domain went down with the card: an unexpected power-down for the plug-ins.
    EXPECT_EQ(Events{"F3/0:unexpected powering down of all fabric devices"}, recorder::events());
}

TEST_F(LcFcChassis, FabricCardEjectorClosedInTime) {
    card(21, 0x6990);
    fault("ejector", "open");
    poll();
    EXPECT_EQ(0x80000077u, reg(0x214));
    swd_sleep_ms(300);
    poll();
    fault("ejector", "close");
    swd_sleep_ms(300);
    poll();
    EXPECT_EQ(0u, status().powered_off);
    EXPECT_EQ(1u, swd_sim_load(&st_->slots[21].power));
}

TEST_F(LcFcChassis, FaultsAreChecked) {
    card(1, 0x6982);
    char why[256] = "";
    EXPECT_EQ(EINVAL, swd_sim_lcfc_fault(view().c_str(), "ejector", "ajar", why, sizeof why));
    EXPECT_STREQ("ejector takes open or close, not 'ajar'", why);
    EXPECT_EQ(EINVAL, swd_sim_lcfc_fault(view().c_str(), "pd2_error", "0x100", why, sizeof why));
    EXPECT_EQ(EINVAL, swd_sim_lcfc_fault(view().c_str(), "host_event", "-1", why, sizeof why));
    EXPECT_EQ(EINVAL, swd_sim_lcfc_fault(view().c_str(), "fan", "1", why, sizeof why));
    EXPECT_EQ(ENOENT, swd_sim_lcfc_fault((dir_ + "/c/slot9").c_str(), "host_event", "1", why, sizeof why));
    EXPECT_EQ(EINVAL, swd_sim_lcfc_check_setting("ejector_tick_ms", "0", why, sizeof why));
    EXPECT_EQ(0, swd_sim_lcfc_check_setting("ejector", "open", why, sizeof why));
    swd_sim::Scenario sc;
    std::string err;
    EXPECT_FALSE(swd_sim::parse_scenario("card 3 LC board=0x6982 lcfc.ejector=ajar\n", sc, err));
    EXPECT_NE(std::string::npos, err.find("lcfc.ejector is open or closed, not 'ajar'")) << err;
}

} // namespace
