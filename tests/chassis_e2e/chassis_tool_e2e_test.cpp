// The default modular chassis under `swd_sim run`, every card running the real daemon, driven
// and watched through swd_client_tool as an operator would: bring-up, the line cards' card
// information at the master, a remote warm reset, removal and re-insertion, and a card daemon
// killed and started again. One chassis serves the scenarios in order.
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "chassis_e2e.h"

namespace {

using namespace chassis_e2e;

class ChassisToolE2e : public SharedChassis<ChassisToolE2e> {
public:
    static constexpr int kWaitS = 60;

protected:
    static void SetUpTestSuite() { chassis_.start({"swd_tool_e2e"}); }
};

TEST_F(ChassisToolE2e, EveryCardComesUpAndTheMasterShowsTheChassis) {
    for (int s : kAll) EXPECT_TRUE(eventually([&] { return in_main_loop(s); }, 120)) << "slot " << s << "\n" << diag();
    // The master publishes its rack service once its node address is known, after its main loop
    // began; a tool that finds none says so at once.
    ToolRun r;
    EXPECT_TRUE(eventually([&] { return (r = tool(kMaster, {"-r", "-c", "chassisinfo"})).status == 0; })) << r.out << r.err;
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
    if (sc_own_build()) printf("system controller: ARM daemon under qemu-arm\n");
    EXPECT_TRUE(eventually([&] { return has(ring(kMaster, "swd_rack_capi"), sync_trace(29)); }));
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
    const size_t syncs = count(ring(kMaster, "swd_rack_capi"), sync_trace(2));
    ASSERT_TRUE(sim("remove", 2));
    EXPECT_TRUE(eventually([&] { return daemon_pid(2) > 0 && has(diag(), "card 2: removed"); })) << diag();
    ASSERT_TRUE(sim("insert", 2));
    EXPECT_TRUE(eventually([&] { return count(ring(kMaster, "swd_rack_capi"), sync_trace(2)) > syncs; }, 120)) << diag();
    EXPECT_TRUE(eventually([&] { return has(oir_list().out, cat(kSlotLine, "2\n")); }));
}

TEST_F(ChassisToolE2e, KilledCardDaemonIsRestartedAndPeersReconnect) {
    const int pid = daemon_pid(1);
    ASSERT_GT(pid, 0) << diag();
    const size_t syncs = count(ring(kMaster, "swd_rack_capi"), sync_trace(1));
    const std::string before = oir_list().out;
    ASSERT_EQ(0, kill(pid, SIGKILL));
    EXPECT_TRUE(eventually([&] { return has(diag(), "card 1: FAILED"); })) << diag();
    // The operator's way to start a card's daemon again: out and back in.
    ASSERT_TRUE(sim("remove", 1));
    // A card without a daemon leaves no line when it goes: give the launcher's 10 ms presence
    // watch a few rounds to see it out before it comes back.
    usleep(300000);
    ASSERT_TRUE(sim("insert", 1));
    EXPECT_TRUE(eventually([&] { return restarted(1, pid); })) << diag();
    EXPECT_TRUE(eventually([&] { return count(ring(kMaster, "swd_rack_capi"), sync_trace(1)) > syncs; }, 120)) << diag();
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
