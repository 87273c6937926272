// The default modular chassis under `swd_sim run` with every card on its card-type build (the
// system controller on the test build where its own is missing): the master takes every other
// card through its lifecycle to CARD_READY, none of them as unsupported.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "../../sim/tests/chassis_run.h"

namespace {

using chassis_run::cat;
using chassis_run::slurp;

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

TEST(ChassisReady, EveryCardReachesCardReadyAtTheMaster) {
    char tmpl[] = "/tmp/swd_ready_e2e.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string top = tmpl, root = top + "/chassis";
    ASSERT_EQ(0, system(cat(SWD_SIM_TOOL, " create ", root, " --scenario modular >/dev/null").c_str()));
    for (const char *v : {"SWD_TEST_HAL", "SWD_SIM_ROOT", "SWD_RUN_DIR", "SWD_NODE_ADDR", "SWD_CLOCK_SCALE"}) unsetenv(v);
    const pid_t launcher = chassis_run::spawn_logged(top + "/run.log", chassis_run::sim_run_args(root), true);
    auto ring = [&] { return slurp(root + "/slot27/run/slotwarden.swd_sm_event.ring"); };
    const int remote[] = {1, 2, 5, 21, 28, 29};
    const bool ready = chassis_run::eventually([&] {
        const std::string r = ring();
        for (int s : remote)
            if (!has(r, cat("0/", s, " - In state CARD_READY"))) return false;
        return true;
    });
    const std::string r = ring();
    EXPECT_TRUE(ready) << slurp(top + "/run.log");
    for (int s : remote) EXPECT_TRUE(has(r, cat("0/", s, " - In state CARD_READY"))) << "slot " << s;
    EXPECT_FALSE(has(r, "In state UNSUPPORTED_CARD"));
    EXPECT_EQ(0, chassis_run::stop_process(launcher)) << slurp(top + "/run.log");
    if (!::testing::Test::HasFailure()) (void)!system(cat("rm -rf '", top, "'").c_str());
}

} // namespace
