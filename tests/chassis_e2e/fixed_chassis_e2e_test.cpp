// The fixed chassis (scenario "fixed") under `swd_sim run`: its one card runs the real daemon on
// the fixed family's build, with the outside plug-ins its package carries, reads its IDPROMs and
// answers the operator on its node-scope service.
#include <string>

#include <gtest/gtest.h>

#include "chassis_e2e.h"

namespace {

using namespace chassis_e2e;

class FixedChassisE2e : public SharedChassis<FixedChassisE2e> {
public:
    static constexpr int kWaitS = 60;

protected:
    static void SetUpTestSuite() { chassis_.start({"swd_fixed_e2e", "fixed"}); }
};

TEST_F(FixedChassisE2e, TheCardComesUpOnTheFixedBuild) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag() << run_file(0, "slotwarden.log");
    EXPECT_TRUE(has(diag(), "card 0 (RP): slotwarden pid")) << diag();
    const std::string hal = ring(0, "swd_hal_idprom");
    EXPECT_TRUE(has(hal, "RP IDPROM read Success from Base Board EEPROM Device!!")) << hal;
    EXPECT_TRUE(has(hal, "DB IDPROM read Success from Mezz Board EEPROM Device!!")) << hal;
    EXPECT_TRUE(has(hal, "Chassis Secured IDPROM read Success from QSC7 Device!!")) << hal;
    EXPECT_TRUE(has(hal, "Found right PID HVN-2RU-CH for IOFPGA 0x10171fd3")) << hal;
    const std::string idprom = ring(0, "swd_idprom");
    EXPECT_TRUE(has(idprom, "Local card board_type 0x60020100")) << idprom;
    EXPECT_TRUE(has(idprom, "Local card DOM MAC Address End: 02:5a:0f:00:00:2f")) << idprom;
    EXPECT_TRUE(has(ring(0, "swd_main"), "HW Arbitration Result = Master Role"));
    // The plug-ins the build lists start (the power-supply plug-in is not there).
    EXPECT_TRUE(eventually([&] { return has(ring(0, "plugin_lib_vtrace"), "to SFE Plugin plugin"); }));
}

TEST_F(FixedChassisE2e, OperatorReadsTheCardThroughItsService) {
    ToolRun r;
    EXPECT_TRUE(eventually([&] { return (r = tool(0, {"-n", "-c", "cardinfo"})).status == 0; })) << r.out << r.err;
    EXPECT_TRUE(has(r.out, cat(kSlotLine, 0, "\n"))) << r.out;
    EXPECT_TRUE(has(r.out, "HVN-2RU-RP")) << r.out;
    EXPECT_TRUE(has(r.out, "SIMFIX0RP")) << r.out;
    EXPECT_TRUE(has(r.out, "  Board Type               = 0x60020100\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  DOM/VF End MAC Address   = 02:5a:0f:00:00:2f\n")) << r.out;
    // The I/O FPGA as the scenario made it: the CPU block's revision, then its id.
    ToolRun p = tool(0, {"-n", "-c", "peek", "-a", "0", "-v", "1"});
    EXPECT_EQ(0, p.status) << p.err;
    EXPECT_TRUE(has(p.out, " => Address 0x4: 0x10171fd3\n")) << p.out;
}

} // namespace
