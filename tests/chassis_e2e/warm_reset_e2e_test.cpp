// A remote warm reset round trip on the modular chassis whose line cards boot through POST-code
// scripts, on a clock 20 times real time: the master resets the card and answers the operator once
// it has; the chassis stops the card's processor (its daemon) and replays its boot script; the
// master follows the boot from the POST codes the system controller forwards and takes the card
// back to CARD_READY when the restarted daemon syncs its card information after the warm-reset
// overlap window.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../sim/tests/chassis_run.h"

namespace {

using chassis_run::cat;
using chassis_run::slurp;

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

constexpr int kMaster = 27, kCard = 1;
const int kRemote[] = {1, 2, 5, 21, 28, 29};

class WarmResetE2e : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/swd_warm_reset_e2e.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        top_ = tmpl;
        root_ = top_ + "/chassis";
        ASSERT_EQ(0, system(cat(SWD_SIM_TOOL, " create ", root_, " --scenario modular_reboot >/dev/null").c_str()));
        for (const char *v : {"SWD_TEST_HAL", "SWD_SIM_ROOT", "SWD_RUN_DIR", "SWD_NODE_ADDR", "SWD_CLOCK_SCALE"}) unsetenv(v);
        setenv("SWD_DS_SOCKET", (root_ + "/run/swd_dsd.sock").c_str(), 1);
        launcher_ = chassis_run::spawn_logged(top_ + "/run.log",
                                              chassis_run::sim_run_args(root_, {"--clock-scale", "20", "--reboot"}), true);
        ASSERT_GT(launcher_, 0);
    }
    void TearDown() override {
        if (launcher_ > 0) chassis_run::stop_process(launcher_);
        if (!HasFailure()) (void)!system(cat("rm -rf '", top_, "'").c_str());
    }

    std::string ring(int slot, const char *name) const {
        return slurp(cat(root_, "/slot", slot, "/run/slotwarden.", name, ".ring"));
    }
    // The master's state-machine events in order, as swd_trace prints its ring.
    std::string events() const {
        const chassis_run::Captured t = chassis_run::run_captured(SWD_TRACE_TOOL, {"swd_trace", "swd_sm_event"}, nullptr, 10000,
                                                                  {{"SWD_RUN_DIR", cat(root_, "/slot", kMaster, "/run")}});
        return t.out;
    }
    std::string diag() const { return slurp(top_ + "/run.log"); }
    // "card N (KIND): slotwarden pid P on ...": the last such line names the running daemon.
    int daemon_pid(int slot) const {
        const std::string text = diag(), key = cat("card ", slot, " (");
        int pid = -1;
        for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1)) {
            size_t q = text.find(" pid ", p);
            if (q != std::string::npos) pid = atoi(text.c_str() + q + 5);
        }
        return pid;
    }
    // The tool as the operator of the card in slot runs it.
    chassis_run::Captured tool(const std::vector<std::string> &args, int slot = kMaster) const {
        std::vector<std::string> argv{"swd_client_tool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return chassis_run::run_captured(SWD_CLIENT_TOOL, argv, nullptr, 30000, {{"SWD_NODE_ADDR", cat("127.0.0.", slot + 2)}});
    }

    std::string top_, root_;
    pid_t launcher_ = -1;
};

TEST_F(WarmResetE2e, WarmResetCardRebootsThroughItsBootAndComesBackToCardReady) {
    ASSERT_TRUE(chassis_run::eventually([&] {
        const std::string r = events();
        for (int s : kRemote)
            if (!has(r, cat("0/", s, " - In state CARD_READY"))) return false;
        return true;
    })) << diag();
    const bool forwarded = has(diag(), "card 29 (SC): slotwarden (32-bit ARM");
    const int pid = daemon_pid(kCard);
    ASSERT_GT(pid, 0) << diag();
    const std::string sync = cat("0/", kCard, " - CAPI swd_rack_sync_my_cardinfo_cb");
    const size_t syncs = count(ring(kMaster, "swd_rack_capi"), sync);
    const size_t from = events().size();
    auto since = [&] { return events().substr(from); };
    const std::string loc = cat("0/", kCard, " - ");

    chassis_run::Captured r = tool({"-r", "-c", "reset", "-m", "warm", "-s", cat(kCard)});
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
    EXPECT_NE(pid, daemon_pid(kCard)) << diag();
    EXPECT_GT(count(ring(kMaster, "swd_rack_capi"), sync), syncs);
    // The new daemon serves the card again.
    chassis_run::Captured n = tool({"-n", "-c", "cardinfo"}, kCard);
    EXPECT_EQ(0, n.status) << n.out << n.err;
    EXPECT_TRUE(has(n.out, cat("  Slot                     = ", kCard, "\n"))) << n.out;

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

    EXPECT_EQ(0, chassis_run::stop_process(launcher_)) << diag();
    launcher_ = -1;
}

}  // namespace
