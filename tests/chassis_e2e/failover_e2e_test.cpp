// Master failover in the default modular chassis under `swd_sim run`, every card on its card-type
// build: the master route processor's daemon is killed, the standby takes mastership through the
// chassis arbitration and starts the rack service, the directory sends every card and a restarted
// client tool to it, the cards sync again and reach CARD_READY there; the old master, started
// again, is a standby without rack service. Then the new master is pulled out and mastership
// moves back. One chassis serves the scenarios in order.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chassis_e2e.h"

namespace {

using namespace chassis_e2e;

// Every card but the route processors: each syncs with whichever RP is master.
const std::vector<int> kOthers = {1, 2, 5, 21, 29};
const char kServiceStart[] = "[RACK CAPI]: Starting Slotwarden Rack Scope CAPI Server\n";

// The address a rack client traces when the directory hands it the service's endpoint.
std::string endpoint_trace(int slot) {
    char b[96];
    snprintf(b, sizeof b, "Connected to slotwarden rack scope endpoint: ip 0x%x,", 0x7f000000u + unsigned(slot + 2));
    return b;
}

class Failover : public SharedChassis<Failover> {
public:
    static constexpr int kWaitS = 40;

protected:
    static void SetUpTestSuite() { chassis_.start({"swd_failover_e2e"}); }

    // Lines of a ring written by the given thread (a daemon's main thread has the process's id).
    static size_t count_by(int slot, const char *name, int tid, const std::string &needle) {
        const std::string text = ring(slot, name), tag = cat("[", tid, "] #");
        size_t n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) {
            const size_t from = p > 64 ? p - 64 : 0;
            const size_t t = text.rfind(tag, p);
            if (t != std::string::npos && t >= from && text.find('\n', t) >= p) ++n;
        }
        return n;
    }
    static bool lists_every_card(const ToolRun &r, int out_slot) {
        if (r.status != 0) return false;
        for (int s : kAll)
            if (s != out_slot && !has(r.out, cat(kSlotLine, s, "\n"))) return false;
        return true;
    }
    static std::string master_in_show() {
        const std::string out = chassis_run::run_captured(SWD_SIM_TOOL, {"swd_sim", "show", chassis_.root()}, nullptr, 10000).out;
        for (size_t p = 0; p < out.size();) {
            size_t e = out.find('\n', p);
            if (e == std::string::npos) e = out.size();
            const std::string line = out.substr(p, e - p);
            if (line.size() > 7 && line.compare(line.size() - 7, 7, " master") == 0) return line.substr(0, line.find(' '));
            p = e + 1;
        }
        return "";
    }

    // What the cards have told a master so far, to see the syncs that follow a change.
    struct Marks {
        std::map<int, size_t> syncs, ready, endpoint;
    };
    static Marks mark(int master) {
        Marks m;
        const std::string rack = ring(master, "swd_rack_capi"), sm = ring(master, "swd_sm_event");
        for (int s : kAll) {
            m.syncs[s] = count(rack, sync_trace(s));
            m.ready[s] = count(sm, ready_trace(s));
            m.endpoint[s] = count(ring(s, "swd_main"), endpoint_trace(master));
        }
        return m;
    }
    // Every given card found the new master through the directory, synced its card information
    // with it and was taken to CARD_READY there.
    static void expect_cards_moved_to(int master, const Marks &before, const std::vector<int> &cards) {
        for (int s : cards) {
            EXPECT_TRUE(eventually([&] { return count(ring(s, "swd_main"), endpoint_trace(master)) > before.endpoint.at(s); }))
                << "slot " << s << " never connected to the master in slot " << master;
            EXPECT_TRUE(eventually([&] { return count(ring(master, "swd_rack_capi"), sync_trace(s)) > before.syncs.at(s); }))
                << "slot " << s << "\n" << diag();
            EXPECT_TRUE(eventually([&] { return count(ring(master, "swd_sm_event"), ready_trace(s)) > before.ready.at(s); }))
                << "slot " << s;
        }
    }
    // A restarted operator tool reaches the rack service wherever it now runs and sees every card
    // (but one pulled out).
    static void expect_tool_reaches(int master, int out_slot = -1) {
        const size_t connects = count(ring(master, "swd_rack_capi"), "client swd_client_tool");
        ToolRun c = tool(1, {"-r", "-c", "chassisinfo"});
        EXPECT_EQ(0, c.status) << c.out << c.err;
        EXPECT_TRUE(has(c.out, "  Chassis Serial Number : SIMCHASSIS1")) << c.out;
        ToolRun r;
        EXPECT_TRUE(eventually([&] { return lists_every_card(r = tool(2, {"-r", "-c", "reg_oirinfo"}), out_slot); })) << r.out << r.err;
        EXPECT_GT(count(ring(master, "swd_rack_capi"), "client swd_client_tool"), connects) << "answered by another card";
        EXPECT_TRUE(has(tool(master, {"-n", "-c", "reg_hwarb"}).out, cat("Slot ", master, " HW arbitration result = Master\n")));
    }
    // The card's daemon (started again) took the standby's role and no rack service of its own.
    static void expect_standby(int slot, int pid, size_t services_before) {
        EXPECT_TRUE(eventually([&] { return count_by(slot, "swd_main", pid, "[MAIN]: HW Arbitration Result = Slave Role\n") == 1; }))
            << ring(slot, "swd_hal_rp");
        EXPECT_TRUE(eventually([&] { return count_by(slot, "swd_main", pid, "Connected to slotwarden rack scope CAPI service") > 0; }));
        EXPECT_EQ(1u, count_by(slot, "swd_hal_rp", pid, "[PQX7K RP]: Peer RP has the mastership\n"));
        EXPECT_TRUE(has(tool(slot, {"-n", "-c", "reg_hwarb"}).out, cat("Slot ", slot, " HW arbitration result = Slave\n")));
        // As a standby it hears of the line cards from the master.
        EXPECT_TRUE(eventually([&] {
            return count_by(slot, "swd_main", pid, "0/5 - OIR event EV_INSERTED synced to slave RP") > 0;
        })) << ring(slot, "swd_main");
        EXPECT_EQ(services_before, count(ring(slot, "swd_rack_capi"), kServiceStart));
    }
};

TEST_F(Failover, ChassisComesUpWithTheFirstRouteProcessorAsMaster) {
    for (int s : kAll) ASSERT_TRUE(eventually([&] { return in_main_loop(s); }, 60)) << "slot " << s << "\n" << diag();
    EXPECT_TRUE(has(ring(27, "swd_main"), "[MAIN]: HW Arbitration Result = Master Role\n"));
    EXPECT_TRUE(has(ring(28, "swd_main"), "[MAIN]: HW Arbitration Result = Slave Role\n"));
    for (int s : kRemote) EXPECT_TRUE(eventually([&] { return has(ring(27, "swd_sm_event"), ready_trace(s)); })) << "slot " << s;
    EXPECT_EQ(1u, count(ring(27, "swd_rack_capi"), kServiceStart));
    EXPECT_EQ(0u, count(ring(28, "swd_rack_capi"), kServiceStart));
    EXPECT_EQ("27", master_in_show());
}

TEST_F(Failover, KilledMasterDaemonHandsMastershipToTheStandby) {
    const int pid = daemon_pid(27);
    ASSERT_GT(pid, 0) << diag();
    const Marks before = mark(28);
    ASSERT_EQ(0, kill(pid, SIGKILL));
    EXPECT_TRUE(eventually([&] { return has(diag(), "card 27: FAILED"); })) << diag();
    ASSERT_TRUE(eventually([&] { return has(ring(28, "swd_isr"), "[ISR]: New HW Arbitration Result = Master Role\n"); }))
        << ring(28, "swd_hal_rp");
    EXPECT_TRUE(has(ring(28, "swd_hal_rp"), "take over the mastership due to: Peer RP HA state no active"));
    EXPECT_TRUE(eventually([&] { return count(ring(28, "swd_rack_capi"), kServiceStart) == 1; }));
    EXPECT_EQ("28", master_in_show());
    // The new master took the dead one's machine out of its running states.
    EXPECT_TRUE(eventually([&] { return has(ring(28, "swd_sm_event"), "0/27 - Received ev_sysadmin_vm_failover"); }));
    expect_cards_moved_to(28, before, kOthers);
    expect_tool_reaches(28);
}

TEST_F(Failover, OldMasterStartedAgainIsAStandbyWithoutRackService) {
    const int old = daemon_pid(27);
    const size_t services = count(ring(27, "swd_rack_capi"), kServiceStart);
    const Marks before = mark(28);
    // Started again through the chassis: the card out and back in.
    ASSERT_TRUE(sim("remove", 27));
    usleep(300000);  // the launcher's presence watch sees it out before it comes back
    ASSERT_TRUE(sim("insert", 27));
    ASSERT_TRUE(eventually([&] { return restarted(27, old); })) << diag();
    const int pid = daemon_pid(27);
    expect_standby(27, pid, services);
    expect_cards_moved_to(28, before, {27});
    EXPECT_EQ("28", master_in_show());
    expect_tool_reaches(28);
}

TEST_F(Failover, PulledOutMasterHandsMastershipBack) {
    const Marks before = mark(27);
    const size_t services = count(ring(27, "swd_rack_capi"), kServiceStart);
    const char *won = "[ISR]: New HW Arbitration Result = Master Role\n";
    const size_t wins = count(ring(27, "swd_isr"), won);
    ASSERT_TRUE(sim("remove", 28));
    ASSERT_TRUE(eventually([&] { return count(ring(27, "swd_isr"), won) > wins; })) << ring(27, "swd_hal_rp");
    EXPECT_TRUE(has(ring(27, "swd_hal_rp"), "take over the mastership due to: Peer RP no longer present"));
    EXPECT_TRUE(eventually([&] { return count(ring(27, "swd_rack_capi"), kServiceStart) == services + 1; }));
    EXPECT_EQ("27", master_in_show());
    expect_cards_moved_to(27, before, kOthers);
    expect_tool_reaches(27, 28);

    // Back in, the pulled-out card is the standby.
    const size_t services28 = count(ring(28, "swd_rack_capi"), kServiceStart);
    const int old28 = daemon_pid(28);
    ASSERT_TRUE(sim("insert", 28));
    ASSERT_TRUE(eventually([&] { return restarted(28, old28); })) << diag();
    expect_standby(28, daemon_pid(28), services28);
    EXPECT_TRUE(eventually([&] { return count(ring(27, "swd_sm_event"), ready_trace(28)) > before.ready.at(28); }));
    EXPECT_EQ("27", master_in_show());
}

} // namespace
