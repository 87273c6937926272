// Both route processors of a simulated chassis running the real daemon with the route-processor
// build under `swd_sim run`: they arbitrate to one master through the chassis, a master that shuts
// down hands mastership to its peer, a lone RP on a first start recovers an offline bit left set,
// and a slave takes over from a master pulled out of the chassis.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "../../../../../sim/tests/chassis_run.h"
#include "swd_sim_chassis.h"

namespace {

namespace fs = std::filesystem;

using chassis_run::eventually;
using chassis_run::slurp;

// The two RP lines differ only in the slot number, so a difference in role between the cards can
// come only from their slots and the chassis state, not from their identity.
constexpr const char *kScenario =
    "name pair\nplatform brenik\n"
    "card 27 RP board=27000 fpga_id=0x1234567 rev=0x0001000A devid=0x100 bar=0x10000000 bar3=0x30000000 "
    "trz.pid=PQX7K-RP-E2 trz.board=27024\n"
    "card 28 RP board=27000 fpga_id=0x1234567 rev=0x0001000A devid=0x100 bar=0x10000000 bar3=0x30000000 "
    "trz.pid=PQX7K-RP-E2 trz.board=27024\n"
    "uio 27 0xa0000000 0x1000 DB-IOFPGA\nuio 28 0xa0000000 0x1000 DB-IOFPGA\n";

// Builds a throwaway chassis per test and watches the daemons from outside, through their ring
// files and the chassis state that st_ gives access to. SetUp() does not start them: a test may
// first change the state and then call run().
class RpPair : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sup_pair_e2e.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        top_ = tmpl;
        root_ = top_ + "/chassis";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool reads it.
        std::ofstream(top_ + "/pair.scn") << kScenario;
        ASSERT_EQ(0, system((std::string(SWD_SIM_TOOL) + " create " + root_ + " --scenario-file " + top_ +
                            "/pair.scn >/dev/null")
                               .c_str()));
        // Every card of this chassis is a route processor: the one build under the common name.
        fs::create_directory(top_ + "/hal");
        fs::create_symlink(RP_HAL_BUILD, top_ + "/hal/libslotwarden_hal.so");
        // The state file lies under the chassis root, so this has to follow the create command
        // above.
        ASSERT_EQ(swd_sim_state_open((root_ + "/chassis.state").c_str(), &st_), 0);
    }
    // The daemons are stopped first, since they work in the directory removed last. TearDown()
    // also runs when an ASSERT in SetUp() failed, hence the null check on st_.
    void TearDown() override {
        stop();
        if (st_) swd_sim_state_close(st_);
        fs::remove_all(top_);
    }
    void run() {
        // Both variables are dropped before the spawn, so that values from the caller's
        // environment do not reach the launcher.
        unsetenv("SWD_SIM_ROOT");
        unsetenv("SWD_RUN_DIR");
        launcher_ = chassis_run::spawn_logged(top_ + "/run.log", {SWD_SIM_TOOL, "run", root_, "--daemon", SLOTWARDEN_BIN,
                                                                   "--hal-dir", top_ + "/hal", "--vft-dir", SWD_VFT_BUILDS,
                                                                   "--dsd", SWD_DSD});
        ASSERT_GT(launcher_, 0);
    }
    void stop() {
        chassis_run::stop_process(launcher_);
        launcher_ = -1;
    }
    // Reads the whole file afresh on each call: ring(27, "swd_main") gives
    // slot27/run/slotwarden.swd_main.ring under the chassis root.
    std::string ring(int slot, const char *name) const {
        return slurp(root_ + "/slot" + std::to_string(slot) + "/run/slotwarden." + name + ".ring");
    }
    // Polls the ring until the text turns up or the time is over. Since the whole ring is
    // searched, a line written before the call matches as well; a text that must be new has to
    // differ from earlier ones.
    bool saw(int slot, const char *name, const char *text, int seconds = 60) const {
        return eventually([&] { return ring(slot, name).find(text) != std::string::npos; }, seconds);
    }
    std::string why() const { return slurp(top_ + "/run.log"); }
    // The process manager tells the card's daemon to shut down.
    void pm_shutdown(int slot) const {
        // For slot 27 this is slot27/run/pm_slotwarden.sock. The daemon must have created it
        // already, or the sendto below fails.
        const std::string path = root_ + "/slot" + std::to_string(slot) + "/run/pm_slotwarden.sock";
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Strictly less, so that at least one zero byte of the cleared address is left to end the
        // path.
        ASSERT_LT(path.size(), sizeof a.sun_path);
        std::memcpy(a.sun_path, path.c_str(), path.size());
        const char cmd[] = "update 1\n";
        // One datagram is the whole command: 9 bytes, without the string's closing zero.
        EXPECT_EQ(sendto(s, cmd, sizeof cmd - 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), ssize_t(sizeof cmd - 1));
        close(s);
    }
    uint32_t owner() const { return swd_sim_load(&st_->arb_owner[0]); }

    std::string top_, root_;
    // Stays null until SetUp() has opened the state.
    swd_sim_state_t *st_ = nullptr;
    pid_t launcher_ = -1;
};

TEST_F(RpPair, OneMasterAndAHandOverAtShutdown) {
    run();
    ASSERT_TRUE(saw(27, "swd_main", "[MAIN]: HW Arbitration Result = Master Role\n")) << why();
    ASSERT_TRUE(saw(28, "swd_main", "[MAIN]: HW Arbitration Result = Slave Role\n")) << why();
    // Read once without polling: the line has to be in the ring by the time slot 28 has reported
    // its role.
    EXPECT_NE(ring(28, "swd_hal_rp").find("[PQX7K RP]: Peer RP has the mastership\n"), std::string::npos);
    EXPECT_EQ(owner(), 27u);
    // In these checks ha_status 2 goes with the master, 1 with the slave and, further down, 0 with
    // the card that was shut down.
    EXPECT_EQ(swd_sim_load(&st_->slots[27].ha_status), 2u);
    EXPECT_EQ(swd_sim_load(&st_->slots[28].ha_status), 1u);
    // Both daemons must be past their start before the shutdown, so that the peer is there to take
    // over and the roles change at run time.
    ASSERT_TRUE(saw(28, "swd_main", "entering main loop")) << why();
    ASSERT_TRUE(saw(27, "swd_main", "entering main loop")) << why();
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ + "/slot27/run/pm_slotwarden.sock"); })) << why();

    pm_shutdown(27);
    ASSERT_TRUE(saw(27, "swd_hal_rp", "[PQX7K RP]: Mastership released\n")) << why();
    // The [ISR] "New HW" wording differs from the [MAIN] line of the start, so this cannot match
    // the first arbitration.
    ASSERT_TRUE(saw(28, "swd_isr", "[ISR]: New HW Arbitration Result = Master Role\n")) << ring(28, "swd_hal_rp");
    EXPECT_NE(ring(28, "swd_hal_rp").find("take over the mastership due to: Peer RP in offline state"), std::string::npos);
    EXPECT_TRUE(saw(27, "swd_isr", "[ISR]: New HW Arbitration Result = Slave Role\n")) << ring(27, "swd_hal_rp");
    EXPECT_EQ(owner(), 28u);
    EXPECT_EQ(swd_sim_load(&st_->slots[28].ha_status), 2u);
    EXPECT_EQ(swd_sim_load(&st_->slots[27].ha_status), 0u);
    EXPECT_EQ(swd_sim_post_at(st_, 27).code, 0xA1u); // told the system controller
}

TEST_F(RpPair, LoneRouteProcessorRecoversAnOfflineBitAndKeepsMastershipUntilPulledOut) {
    // Both stores come before run(), so slot 28's daemon finds an absent peer and the preset
    // arbitration value when it starts.
    swd_sim_store(&st_->slots[27].present, 0);
    swd_sim_store(&st_->slots[28].arb, 0x21);
    run();
    ASSERT_TRUE(saw(28, "swd_main", "[MAIN]: HW Arbitration Result = Master Role\n")) << why();
    // One snapshot serves the three checks below; they test that each step was logged, not in
    // which order.
    const std::string t = ring(28, "swd_hal_rp");
    EXPECT_NE(t.find("Delay of RP1 HW arbitration for 2 seconds to give preference to RP0"), std::string::npos) << t;
    EXPECT_NE(t.find("with OFFLINE bit being set. Resetting HW arbitration register"), std::string::npos) << t;
    EXPECT_NE(t.find("due to: CARDCTL KLM not configuring im_active bit on single RP case"), std::string::npos) << t;
    EXPECT_EQ(owner(), 28u);

    // Slot 28 logged itself as RP1 and waited in favour of RP0, yet an RP0 that arrives later
    // becomes slave: a sitting master is not displaced.
    ASSERT_EQ(0, system((std::string(SWD_SIM_TOOL) + " insert " + root_ + " 27 >/dev/null").c_str()));
    ASSERT_TRUE(saw(27, "swd_main", "[MAIN]: HW Arbitration Result = Slave Role\n")) << why();
    EXPECT_EQ(owner(), 28u);
    EXPECT_EQ(swd_sim_load(&st_->slots[27].ha_status), 1u);

    // The master pulled out: the slave's arbitration poll takes over.
    ASSERT_EQ(0, system((std::string(SWD_SIM_TOOL) + " remove " + root_ + " 28 >/dev/null").c_str()));
    ASSERT_TRUE(saw(27, "swd_isr", "[ISR]: New HW Arbitration Result = Master Role\n")) << ring(27, "swd_hal_rp");
    // The reason tells the two takeovers apart: here the peer is gone, while after a shutdown it
    // is reported as offline.
    EXPECT_NE(ring(27, "swd_hal_rp").find("take over the mastership due to: Peer RP no longer present"), std::string::npos);
    EXPECT_EQ(owner(), 27u);
}

} // namespace
