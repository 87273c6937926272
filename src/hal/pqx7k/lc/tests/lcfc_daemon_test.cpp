// The real daemon with the line-card and fabric-card builds on the simulated modular chassis: its
// polling thread takes the host's events and the ejector the chassis is told about.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "daemon_fixture.h"
#include "swd_sim_lcfc.h"

namespace {

// Each test runs one daemon as a forked child. pid_ is above zero just while there is a child to
// signal and reap, and stop() and wait_for() both set it to -1 once they have reaped it.
class LcFcDaemon : public DaemonChassis {
protected:
    void TearDown() override {
        // The daemon goes before the HAL directory it was started with and before the chassis. The
        // error_code form keeps a failed removal from throwing out of TearDown.
        stop();
        std::error_code ec;
        if (!hal_dir_.empty()) std::filesystem::remove_all(hal_dir_, ec);
        DaemonChassis::TearDown();
    }
    // The card's daemon with build as its libslotwarden_hal.so, left running.
    void start(int slot, const char *build) {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/swd_lcfc_hal.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        hal_dir_ = tmpl;
        std::filesystem::create_symlink(build, hal_dir_ + "/libslotwarden_hal.so");
        // Set before fork() so that the child inherits it through execl.
        setenv("SWD_HAL_DIR", hal_dir_.c_str(), 1);
        use_card(slot);
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(SLOTWARDEN_BIN, "slotwarden", static_cast<char *>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and the stdio buffers
            // copied from the test process.
            _exit(127);
        }
        ASSERT_GT(pid_, 0);
    }
    void stop() {
        // Makes a second call, or one after wait_for() has reaped the child, do nothing. kill()
        // with -1 would signal every process it may reach.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Waits (real time, bounded) until the ring holds text.
    bool wait_for(const char *ring, const std::string &text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // Read before the child is checked, so text already in the ring counts even if the
            // daemon has exited since.
            if (trace(ring).find(text) != std::string::npos) return true;
            int status = 0;
            // With WNOHANG this gives 0 while the daemon runs. Once it has exited there is no
            // point in waiting out the 60 seconds, and the reaped pid must not be used again.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool wait_powered_off() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        swd_sim_lcfc_status_t s{};
        while (std::chrono::steady_clock::now() < deadline) {
            // A failed status query counts as not yet off and is tried again.
            if (swd_sim_lcfc_status(card_.c_str(), &s) == 0 && s.powered_off) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void fault(const char *key, const char *value) {
        char why[256] = "";
        // A fatal assertion in a helper leaves only the helper, so the test goes on after it.
        ASSERT_EQ(0, swd_sim_lcfc_fault(card_.c_str(), key, value, why, sizeof why)) << why;
    }
    std::string hal_dir_;
    pid_t pid_ = -1;
};

TEST_F(LcFcDaemon, LineCardTakesHostEventsAndItsEjectorSwitchesItOff) {
    start(1, LC_BUILD);
    // This line comes from a polling pass, so the thread is known to run before the host event is
    // set.
    ASSERT_TRUE(wait_for("swd_hal_lc_isr", "[LC ISR]: Ejector power down timer register configured with 0x1e value\n"))
        << trace("swd_hal_lc_isr") << main_trace();
    fault("host_event", "2");
    EXPECT_TRUE(wait_for("swd_hal_lc_isr", "[LC ISR]: Got notification from host about starting of ZT VM\n"))
        << trace("swd_hal_lc_isr");
    swd_sim_lcfc_status_t s{};
    ASSERT_EQ(0, swd_sim_lcfc_status(card_.c_str(), &s));
    // Checked before the ejector opens, which tells a missing enable apart from a power-off that
    // never came.
    EXPECT_EQ(1u, s.ejector_intr_en);
    EXPECT_EQ(1u, s.ejector_shut_en);
    fault("ejector", "open");
    EXPECT_TRUE(wait_powered_off());
}

// The chassis's fabric card is a 27003 whose I/O FPGA is at 0.13: the graceful power-down timer is
// set and the ejector LED left alone, yet its ejector interrupt is still handled.
TEST_F(LcFcDaemon, FabricCardReportsItsEjectorToTheSystemController) {
    start(21, FC_BUILD);
    ASSERT_TRUE(wait_for("swd_hal_fc_main", "[FC MAIN]: Skipping set of ejector LED to green color due to running "
                                            "IOFPGA of version 0.13 having not working ejector functionality\n"))
        << trace("swd_hal_fc_main") << main_trace();
    // The timer is set before the LED step, so one look is enough once the LED line has arrived.
    EXPECT_NE(std::string::npos, trace("swd_hal_fc_main").find("[FC MAIN]: Configuring graceful power down timer for "
                                                              "IOFPGA version less or equal than 0.13\n"));
    fault("ejector", "open");
    EXPECT_TRUE(wait_for("swd_hal_fc_isr", "[FC ISR]: Sending EJECTOR_OPEN POST code to SC\n")) << trace("swd_hal_fc_isr");
    EXPECT_TRUE(wait_powered_off());
    EXPECT_EQ(std::string::npos, trace("swd_hal_fc_isr").find("ERROR")) << trace("swd_hal_fc_isr");
}

} // namespace
