// A remote warm reset round trip on the modular chassis whose line cards boot through POST-code
// scripts, on a clock 20 times real time: the master resets the card and answers the operator once
// it has; the chassis stops the card's processor (its daemon) and replays its boot script; the
// master follows the boot from the POST codes the system controller forwards and takes the card
// back to CARD_READY when the restarted daemon syncs its card information after the warm-reset
// overlap window.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chassis_e2e.h"

namespace {

using namespace chassis_e2e;

constexpr int kCard = 1;
constexpr int kToolMs = 30000;

class WarmResetE2e : public ::testing::Test {
protected:
    void SetUp() override {
        chassis_.start({"swd_warm_reset_e2e", "modular_reboot", {"--clock-scale", "20", "--reboot"}});
    }
    void TearDown() override {
        chassis_.stop();
        if (!HasFailure()) chassis_.remove();
    }

    std::string ring(int slot, const char *name) const { return chassis_.ring(slot, name); }
    // The master's state-machine events in order, as swd_trace prints its ring.
    std::string events() const {
        const ToolRun t = chassis_run::run_captured(SWD_TRACE_TOOL, {"swd_trace", "swd_sm_event"}, nullptr, 10000,
                                                    {{"SWD_RUN_DIR", cat(chassis_.root(), "/slot", master_, "/run")}});
        return t.out;
    }
    std::string diag() const { return chassis_.diag(); }

    Chassis chassis_;
    // Whichever route processor won the first arbitration: on a loaded machine, with the system
    // controller emulated, not always the first one.
    int master_ = kMaster;
};

TEST_F(WarmResetE2e, WarmResetCardRebootsThroughItsBootAndComesBackToCardReady) {
    ASSERT_TRUE(chassis_.wait_state("all", "CARD_READY")) << chassis_.status() << diag();
    master_ = chassis_.master();
    ASSERT_GT(master_, 0) << chassis_.status();
    const bool forwarded = chassis_.sc_own_build();
    const int pid = chassis_.daemon_pid(kCard);
    ASSERT_GT(pid, 0) << diag();
    const std::string sync = sync_trace(kCard);
    const size_t syncs = count(ring(master_, "swd_rack_capi"), sync);
    const size_t from = events().size();
    auto since = [&] { return events().substr(from); };
    const std::string loc = cat("0/", kCard, " - ");

    ToolRun r = tool(master_, {"-r", "-c", "reset", "-m", "warm", "-s", cat(kCard)}, kToolMs);
    const std::string at_reply = since();
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, cat(" => Reset operation completed on slot ", kCard, "!"))) << r.out << r.err;
    // The answer went out once the master had reset the card, long before the card is back.
    EXPECT_TRUE(has(at_reply, loc + "Received ev_warm_reset_req")) << at_reply;
    EXPECT_TRUE(has(at_reply, loc + "Card WARM_RESET done")) << at_reply;
    EXPECT_FALSE(has(at_reply, loc + "In state CARD_READY")) << at_reply;

    // The reset stops the card's processor: its daemon goes, and a new one starts once the card
    // has booted again.
    EXPECT_TRUE(chassis_run::eventually([&] { return has(diag(), cat("card ", kCard, ": warm-reset: its processor stops")); }, 10))
        << diag();
    EXPECT_TRUE(chassis_run::eventually([&] { return kill(pid, 0) != 0; }, 10)) << pid;
    ASSERT_TRUE(chassis_run::eventually([&] { return has(since(), loc + "In state CARD_READY"); }, 40)) << since() << diag();
    EXPECT_NE(pid, chassis_.daemon_pid(kCard)) << diag();
    EXPECT_GT(count(ring(master_, "swd_rack_capi"), sync), syncs);
    // The new daemon serves the card again.
    ToolRun n = tool(kCard, {"-n", "-c", "cardinfo"}, kToolMs);
    EXPECT_EQ(0, n.status) << n.out << n.err;
    EXPECT_TRUE(has(n.out, cat(kSlotLine, kCard, "\n"))) << n.out;

    // Through the reset and the boot its POST codes tell, back to CARD_READY after the window.
    const std::string seen = since();
    std::vector<std::string> states{"CARD_IN_RESET"};
    if (forwarded) states.insert(states.end(), {"BOOTLDR_STARTED", "BOOTING_YSM_IMAGE", "HOST_OS_RUNNING", "WAIT_CARD_INFO"});
    else printf("system controller on the test build: it forwards no POST codes, the boot states are not seen\n");
    states.push_back("CARD_READY");
    size_t at = 0;
    for (const std::string &s : states) {
        const size_t p = seen.find(loc + "In state " + s, at);
        EXPECT_NE(std::string::npos, p) << s << "\n" << seen;
        if (p != std::string::npos) at = p;
    }
    EXPECT_TRUE(has(seen, cat("[", "0/", kCard, "]: clearning ev_warm_reset_in_progress flag."))) << seen;
    EXPECT_FALSE(has(seen, "Ignore ev_card_info_sync")) << seen;
    EXPECT_FALSE(has(seen, loc + "In state POWER_UP_FAILED")) << seen;
    // The master's event history of the card as the management agent reads it, newest first: back
    // at CARD_READY above the reset request.
    const ToolRun h = chassis_.mgmt(master_, cat("/controller/slotwarden/event-history/brief/location[0/", kCard, "]"));
    const size_t table = h.out.find("-----  "), req = h.out.find("ev_warm_reset_req");
    EXPECT_NE(std::string::npos, req) << h.out << h.err;
    EXPECT_LT(h.out.find("CARD_READY", table), req) << h.out;

    EXPECT_EQ(0, chassis_.stop()) << diag();
}

}  // namespace
