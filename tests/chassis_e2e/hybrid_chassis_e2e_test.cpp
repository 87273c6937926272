// The hybrid chassis (platform word "vorra") under `swd_sim run`: two hybrid route processors and
// two line cards, each on its hybrid card-type build, identified from their EEPROMs, the outside
// plug-ins their builds list starting with them; the power-supply plug-in of the hybrid route
// processor finds the chassis's supplies behind their arbiter and multiplexer; a killed master
// hands mastership to the standby, which takes the line cards and the supplies' service. One
// chassis serves the scenarios in order.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chassis_e2e.h"

namespace {

using namespace chassis_e2e;

const std::vector<int> kHybridCards = {1, 2, 27, 28};
const std::vector<int> kHybridLcs = {1, 2};

class HybridChassis : public SharedChassis<HybridChassis> {
public:
    static constexpr int kWaitS = 40;

protected:
    static void SetUpTestSuite() { chassis_.start({"swd_hybrid_e2e", "hybrid"}); }

    // The card-type build the launcher gave the card (its lib/libslotwarden_hal.so link).
    static std::string hal_build_of(int slot) {
        char target[PATH_MAX] = {};
        const ssize_t n = readlink(cat(chassis_.root(), "/slot", slot, "/lib/libslotwarden_hal.so").c_str(), target,
                                   sizeof target - 1);
        return n > 0 ? std::string(target, size_t(n)) : "";
    }
    static std::string psu(int slot) { return ring(slot, "psu_main"); }
};

TEST_F(HybridChassis, EveryCardComesUpOnItsHybridBuildToCardReady) {
    for (int s : kHybridCards) ASSERT_TRUE(eventually([&] { return in_main_loop(s); }, 60)) << "slot " << s << "\n" << diag();
    const std::map<int, std::string> builds = {
        {1, "libslotwarden_hal_hybrid_lc.so"}, {2, "libslotwarden_hal_hybrid_lc.so"},
        {27, "libslotwarden_hal_hybrid_rp.so"}, {28, "libslotwarden_hal_hybrid_rp.so"}};
    const std::map<int, std::string> pids = {
        {1, "PQX7K-LC-VOR-A"}, {2, "PQX7K-LC-VOR-B"}, {27, "PQX7K-RP-E1"}, {28, "PQX7K-RP-E1"}};
    for (int s : kHybridCards) {
        EXPECT_TRUE(has(hal_build_of(s), builds.at(s))) << "slot " << s << ": " << hal_build_of(s);
        EXPECT_TRUE(has(ring(s, "swd_idprom"), cat("Local card PID:", pids.at(s), " \n"))) << "slot " << s;
    }
    // Every start-up step is built (no development record names one missing), and the cards'
    // devices answer their set-up.
    for (int s : kHybridCards) {
        EXPECT_FALSE(has(run_file(s, "syslog.log"), "STARTUP_COMPLETE")) << "slot " << s << "\n" << run_file(s, "syslog.log");
        EXPECT_FALSE(has(run_file(s, "syslog.log"), "INIT_FAILURE")) << "slot " << s << "\n" << run_file(s, "syslog.log");
    }
    // The line cards' daughter boards answer from the main-board instance.
    for (int s : kHybridLcs) EXPECT_TRUE(has(ring(s, "swd_idprom"), "Local Card DB-IDPROM read in")) << ring(s, "swd_idprom");
    EXPECT_TRUE(has(ring(27, "swd_main"), "[MAIN]: HW Arbitration Result = Master Role\n"));
    EXPECT_TRUE(has(ring(28, "swd_main"), "[MAIN]: HW Arbitration Result = Slave Role\n"));
    EXPECT_EQ(27, chassis_.master());
    // The master reads the chassis IDPROM from its EEPROM and the line cards' presence itself.
    EXPECT_TRUE(wait_state("all", "CARD_READY")) << status();
    for (int s : kHybridLcs) EXPECT_TRUE(has(ring(27, "swd_rack_capi"), sync_trace(s))) << "slot " << s;
    const ToolRun c = tool(1, {"-r", "-c", "chassisinfo"});
    EXPECT_TRUE(has(c.out, "  Chassis Serial Number : SIMHYBRID1")) << c.out << c.err;
    // The outside plug-ins each build lists started beside its daemon: the registry notifies only
    // a plug-in whose init function ran.
    const std::map<int, std::vector<const char *>> outside = {
        {1, {"Slice Mgr", "LED Mgr"}}, {2, {"Slice Mgr", "LED Mgr"}},
        {27, {"LED Mgr", "Hybrid Fan Tray"}}, {28, {"LED Mgr", "Hybrid Fan Tray"}}};
    for (const auto &[s, names] : outside)
        for (const char *name : names)
            EXPECT_TRUE(eventually([&] { return has(ring(s, "plugin_lib_vtrace"), cat("to ", name, " plugin\n")); }))
                << "slot " << s << ": " << name << "\n" << ring(s, "plugin_lib_vtrace");
}

TEST_F(HybridChassis, PowerSupplyPluginFindsBothSuppliesBehindTheMultiplexer) {
    ASSERT_TRUE(eventually([&] { return has(psu(27), "PSU HW init done"); })) << psu(27) << ring(27, "psu_err");
    const std::string text = psu(27);
    for (const char *line : {"PSU 0 IOFPGA val 0x3, pem_pres_bit_i 0x1 present:Yes, AC OK:Yes, DC OK:Yes",
                             "PSU 1 IOFPGA val 0x3, pem_pres_bit_i 0x2 present:Yes, AC OK:Yes, DC OK:Yes",
                             "PEM[0] card_type = 0xab010100, SN=POG0000HYB1, PID=PWR-2KW-AC-HVN",
                             "PEM[1] card_type = 0xab010100, SN=POG0000HYB2, PID=PWR-2KW-AC-HVN"})
        EXPECT_TRUE(has(text, line)) << line << "\n" << text;
    EXPECT_EQ(2u, count(text, "Done with halvorn_psu_plugin_init_pem_lvl_inv")) << text;
    EXPECT_TRUE(eventually([&] { return has(psu(27), "VDUI PSU CAPI service activated!"); })) << psu(27);
}

TEST_F(HybridChassis, KilledMasterDaemonHandsMastershipToTheStandby) {
    const int pid = daemon_pid(27);
    ASSERT_GT(pid, 0) << diag();
    std::map<int, size_t> syncs, ready;
    for (int s : kHybridLcs) {
        syncs[s] = count(ring(28, "swd_rack_capi"), sync_trace(s));
        ready[s] = count(ring(28, "swd_sm_event"), ready_trace(s));
    }
    ASSERT_EQ(0, kill(pid, SIGKILL));
    EXPECT_TRUE(eventually([&] { return has(diag(), "card 27: FAILED"); })) << diag();
    ASSERT_TRUE(eventually([&] { return has(ring(28, "swd_isr"), "[ISR]: New HW Arbitration Result = Master Role\n"); }))
        << ring(28, "swd_hal_rp");
    EXPECT_TRUE(has(ring(28, "swd_hal_rp"), "take over the mastership due to: Peer RP HA state no active"));
    EXPECT_TRUE(eventually([&] { return chassis_.master() == 28; })) << status();
    for (int s : kHybridLcs) {
        EXPECT_TRUE(eventually([&] { return count(ring(28, "swd_rack_capi"), sync_trace(s)) > syncs[s]; })) << "slot " << s;
        EXPECT_TRUE(eventually([&] { return count(ring(28, "swd_sm_event"), ready_trace(s)) > ready[s]; })) << "slot " << s;
    }
    // The plug-in of the new master hears of its role and reads the supplies again.
    EXPECT_TRUE(eventually([&] { return has(psu(28), "halvorn_psu_swd_plugin_role_notif:pre_role:2 role:1"); })) << psu(28);
    EXPECT_TRUE(eventually([&] { return has(psu(28), "PEM[1] card_type = 0xab010100, SN=POG0000HYB2"); })) << psu(28);
}

} // namespace
