// The real program on every card of the modular chassis under `swd_sim run`: the line cards', the
// standby RP's and the system controller's rack-scope clients reach the master RP's service in
// another process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "../../../../sim/tests/chassis_run.h"

namespace {

using chassis_run::eventually;
using chassis_run::slurp;

class RackE2e : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/swd_rack_e2e.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        top_ = tmpl;
        root_ = top_ + "/chassis";
        ASSERT_EQ(0, system((std::string(SWD_SIM_TOOL) + " create " + root_ + " --scenario modular >/dev/null").c_str()));
        unsetenv("SWD_TEST_HAL");
        unsetenv("SWD_SIM_ROOT");
        unsetenv("SWD_RUN_DIR");
        launcher_ = chassis_run::spawn_logged(top_ + "/run.log", chassis_run::sim_run_args(root_));
        ASSERT_GT(launcher_, 0);
    }
    void TearDown() override {
        chassis_run::stop_process(launcher_);
        (void)!system(("rm -rf '" + top_ + "'").c_str());
    }
    std::string ring(int slot, const char *name) const {
        return slurp(root_ + "/slot" + std::to_string(slot) + "/run/slotwarden." + name + ".ring");
    }
    std::string top_, root_;
    pid_t launcher_ = -1;
};

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

} // namespace

TEST_F(RackE2e, EveryCardSyncsToTheMasterRp) {
    const std::string sync = " - CAPI swd_rack_sync_my_cardinfo_cb, client slotwarden";
    for (const char *loc : {"0/1", "0/5", "0/28", "0/29"})
        EXPECT_TRUE(eventually([&] { return has(ring(27, "swd_rack_capi"), std::string("[RACK CAPI]: ") + loc + sync); }))
            << loc << "\n" << slurp(top_ + "/run.log");
    // The line card heard the chassis information; the standby RP registered for OIR information and
    // got the initial one.
    EXPECT_TRUE(eventually([&] { return has(ring(1, "swd_main"), "[MAIN]: Got chassis info from master RP"); }));
    EXPECT_TRUE(eventually([&] { return has(ring(27, "swd_rack_capi"), "Initial OIR info sent to client"); }));
    EXPECT_TRUE(eventually([&] { return has(ring(28, "swd_main"), "[MAIN]: Received inital OIR info sync from Master RP"); }));
    // The master's own card takes no client and syncs nothing.
    EXPECT_FALSE(has(ring(27, "swd_main"), "Connection to Slotwarden Rack Scope service"));
}
