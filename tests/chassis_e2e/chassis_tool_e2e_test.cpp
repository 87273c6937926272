// The default modular chassis under `swd_sim run`, every card running the real daemon, driven
// and watched through swd_client_tool as an operator would: bring-up, the line cards' card
// information at the master, a remote warm reset, removal and re-insertion, and a card daemon
// killed and started again. One chassis serves the scenarios in order.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../sim/tests/chassis_run.h"

namespace {

using chassis_run::cat;
using chassis_run::slurp;

bool eventually(const std::function<bool()> &pred, int seconds = 60) { return chassis_run::eventually(pred, seconds, 100); }

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

const int kCards[] = {1, 2, 5, 21, 27, 28, 29};
constexpr int kMaster = 27;

std::string card_address(int slot) { return cat("127.0.0.", slot + 2); }

using ToolRun = chassis_run::Captured;

class ChassisToolE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/swd_tool_e2e.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        top_ = tmpl;
        root_ = top_ + "/chassis";
        ASSERT_EQ(0, system(cat(SWD_SIM_TOOL, " create ", root_, " --scenario modular >/dev/null").c_str()));
        for (const char *v : {"SWD_TEST_HAL", "SWD_SIM_ROOT", "SWD_RUN_DIR", "SWD_NODE_ADDR", "SWD_CLOCK_SCALE"}) unsetenv(v);
        setenv("SWD_DS_SOCKET", (root_ + "/run/swd_dsd.sock").c_str(), 1);
        launcher_ = chassis_run::spawn_logged(top_ + "/run.log", chassis_run::sim_run_args(root_), true);
    }
    static void TearDownTestSuite() {
        chassis_run::stop_process(launcher_);
        if (!::testing::UnitTest::GetInstance()->Failed()) (void)!system(cat("rm -rf '", top_, "'").c_str());
    }

    static std::string log(int slot) { return slurp(cat(root_, "/slot", slot, "/run/slotwarden.log")); }
    static std::string ring(int slot, const char *name) {
        return slurp(cat(root_, "/slot", slot, "/run/slotwarden.", name, ".ring"));
    }
    static bool in_main_loop(int slot) { return has(log(slot), "start-up complete, entering main loop"); }
    static std::string diag() { return slurp(top_ + "/run.log"); }

    // The tool as the given card's operator runs it.
    static ToolRun tool(int slot, const std::vector<std::string> &args) {
        std::vector<std::string> argv{"swd_client_tool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return chassis_run::run_captured(SWD_CLIENT_TOOL, argv, nullptr, 90000, {{"SWD_NODE_ADDR", card_address(slot)}});
    }
    static ToolRun oir_list() { return tool(kMaster, {"-r", "-c", "reg_oirinfo"}); }
    static int daemon_pid(int slot) {
        // "card N (KIND): slotwarden pid P on ..." - the last such line is the running daemon.
        const std::string text = diag(), key = cat("card ", slot, " (");
        int pid = -1;
        for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1)) {
            size_t q = text.find(" pid ", p);
            if (q != std::string::npos) pid = atoi(text.c_str() + q + 5);
        }
        return pid;
    }
    static bool sim(const std::string &args) {
        return system(cat(SWD_SIM_TOOL, " ", args, " >/dev/null 2>&1").c_str()) == 0;
    }

    static std::string top_, root_;
    static pid_t launcher_;
};
std::string ChassisToolE2e::top_, ChassisToolE2e::root_;
pid_t ChassisToolE2e::launcher_ = -1;

const std::string kSlotLine = "  Slot                     = ";

TEST_F(ChassisToolE2e, EveryCardComesUpAndTheMasterShowsTheChassis) {
    for (int s : kCards) EXPECT_TRUE(eventually([&] { return in_main_loop(s); }, 120)) << "slot " << s << "\n" << diag();
    ToolRun r = tool(kMaster, {"-r", "-c", "chassisinfo"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "  Chassis PID           : ")) << r.out;
    // Each card's node-scope service answers for its own card.
    for (int s : {1, 27}) {
        ToolRun n = tool(s, {"-n", "-c", "cardinfo"});
        EXPECT_EQ(0, n.status) << n.out << n.err;
        EXPECT_TRUE(has(n.out, cat(kSlotLine, s, "\n"))) << n.out;
    }
}

TEST_F(ChassisToolE2e, OperatorReadsCardsThroughTheirOwnServices) {
    // The line card's I/O FPGA as the scenario made it: revision, then id.
    ToolRun p = tool(1, {"-n", "-c", "peek", "-a", "0", "-v", "1"});
    EXPECT_EQ(0, p.status) << p.err;
    EXPECT_TRUE(has(p.out, " => Address 0x0: 0x20001\n => Address 0x4: 0x1601000\n")) << p.out;
    EXPECT_TRUE(has(tool(27, {"-n", "-c", "reg_hwarb"}).out, "Slot 27 HW arbitration result = Master\n"));
    EXPECT_TRUE(has(tool(28, {"-n", "-c", "reg_hwarb"}).out, "Slot 28 HW arbitration result = Slave\n"));
}

TEST_F(ChassisToolE2e, LineCardsCardInfoReachesTheMaster) {
    ToolRun r;
    EXPECT_TRUE(eventually([&] {
        r = oir_list();
        return r.status == 0 && has(r.out, cat(kSlotLine, "1\n")) && has(r.out, cat(kSlotLine, "2\n")) && has(r.out, cat(kSlotLine, "5\n"));
    })) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "  Card Type                = LC\n"));
    // The IDPROM the line card synced, as the master hands it out.
    ToolRun d = tool(kMaster, {"-r", "-c", "dump_idprom", "-t", "card", "-s", "5"});
    EXPECT_EQ(0, d.status) << d.err;
    EXPECT_TRUE(has(d.out, "\nSLOT 5 IDPROM DATA:\n")) << d.out;
    EXPECT_TRUE(has(d.out, "PQX7K-LC24-QH")) << d.out;
}

TEST_F(ChassisToolE2e, StandbyRpHearsEveryLineCardsInsertion) {
    for (int s : {1, 2, 5})
        EXPECT_TRUE(eventually([&] {
            return has(ring(28, "swd_main"), cat("0/", s, " - OIR event EV_INSERTED synced to slave RP"));
        })) << "slot " << s;
}

// With the ARM build beside this one (as make test builds it), the system controller runs the
// 32-bit ARM daemon under qemu-arm; else the daemon of the other cards.
TEST_F(ChassisToolE2e, SystemControllerSyncsAndAnswersOnItsOwnService) {
    if (has(diag(), "card 29 (SC): slotwarden (32-bit ARM")) printf("system controller: ARM daemon under qemu-arm\n");
    EXPECT_TRUE(eventually([&] { return has(ring(kMaster, "swd_rack_capi"), "0/29 - CAPI swd_rack_sync_my_cardinfo_cb"); }));
    ToolRun n = tool(29, {"-n", "-c", "cardinfo"});
    EXPECT_EQ(0, n.status) << n.err;
    EXPECT_TRUE(has(n.out, cat(kSlotLine, "29\n", "  Card Type                = SC\n"))) << n.out;
}

TEST_F(ChassisToolE2e, RemoteWarmResetRoundTrip) {
    ToolRun r = tool(kMaster, {"-r", "-c", "reset", "-m", "warm", "-s", "5"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, " => Reset operation completed on slot 5!")) << r.out << r.err;
    // The master's machine for the card took the request before the reply went out.
    EXPECT_TRUE(has(ring(kMaster, "swd_sm_event"), "0/5 - Received ev_warm_reset_req"));
    // The card is still served afterwards.
    EXPECT_TRUE(eventually([&] { return has(oir_list().out, cat(kSlotLine, "5\n")); }));
}

TEST_F(ChassisToolE2e, RemovedCardLeavesAndComesBack) {
    const size_t syncs = count(ring(kMaster, "swd_rack_capi"), "0/2 - CAPI swd_rack_sync_my_cardinfo_cb");
    ASSERT_TRUE(sim(cat("remove ", root_, " 2")));
    EXPECT_TRUE(eventually([&] { return daemon_pid(2) > 0 && has(diag(), "card 2: removed"); })) << diag();
    ASSERT_TRUE(sim(cat("insert ", root_, " 2")));
    EXPECT_TRUE(eventually([&] {
        return count(ring(kMaster, "swd_rack_capi"), "0/2 - CAPI swd_rack_sync_my_cardinfo_cb") > syncs;
    }, 120)) << diag();
    EXPECT_TRUE(eventually([&] { return has(oir_list().out, cat(kSlotLine, "2\n")); }));
}

TEST_F(ChassisToolE2e, KilledCardDaemonIsRestartedAndPeersReconnect) {
    const int pid = daemon_pid(1);
    ASSERT_GT(pid, 0) << diag();
    const size_t syncs = count(ring(kMaster, "swd_rack_capi"), "0/1 - CAPI swd_rack_sync_my_cardinfo_cb");
    const std::string before = oir_list().out;
    ASSERT_EQ(0, kill(pid, SIGKILL));
    EXPECT_TRUE(eventually([&] { return has(diag(), "card 1: FAILED"); })) << diag();
    // The operator's way to start a card's daemon again: out and back in.
    ASSERT_TRUE(sim(cat("remove ", root_, " 1")));
    // A card without a daemon leaves no line when it goes: give the launcher's 10 ms presence
    // watch a few rounds to see it out before it comes back.
    usleep(300000);
    ASSERT_TRUE(sim(cat("insert ", root_, " 1")));
    EXPECT_TRUE(eventually([&] { return daemon_pid(1) != pid && daemon_pid(1) > 0; })) << diag();
    EXPECT_TRUE(eventually([&] {
        return count(ring(kMaster, "swd_rack_capi"), "0/1 - CAPI swd_rack_sync_my_cardinfo_cb") > syncs;
    }, 120)) << diag();
    // The master still knows every card it knew.
    ToolRun after;
    EXPECT_TRUE(eventually([&] {
        after = oir_list();
        for (int s : {1, 2, 5}) if (!has(after.out, cat(kSlotLine, s, "\n"))) return false;
        return true;
    })) << before << "\n----\n" << after.out;
    ToolRun n = tool(1, {"-n", "-c", "cardinfo"});
    EXPECT_EQ(0, n.status) << n.err;
}

}  // namespace
