// The modular chassis under `swd_sim run` with the system controller's daemon and its own
// hardware-abstraction build from the 32-bit ARM build under qemu-arm, and every other card's from
// this build.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../sim/tests/chassis_run.h"

namespace {

using chassis_run::eventually;
using chassis_run::slurp;

std::string arm_build() {
    const char *e = getenv("SWD_ARM_BUILD");
    return e && *e ? e : SWD_ARM_BUILD_DIR;
}

bool arm_built() { return access((arm_build() + "/bin/slotwarden").c_str(), X_OK) == 0; }

class ScArm : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/swd_sc_arm.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        top_ = tmpl;
        root_ = top_ + "/chassis";
        ASSERT_EQ(0, system((std::string(SWD_SIM_TOOL) + " create " + root_ + " --scenario modular >/dev/null").c_str()));
        unsetenv("SWD_SIM_ROOT");
        unsetenv("SWD_RUN_DIR");
        unsetenv("SWD_TEST_HAL");
        unsetenv("SWD_HAL_ARM_BUILDS"); // the launcher's own choice of the system controller's build
    }
    void TearDown() override {
        stop();
        (void)!system(("rm -rf '" + top_ + "'").c_str());
    }
    pid_t run(const std::vector<std::string> &extra) {
        launcher_ = chassis_run::spawn_logged(top_ + "/run.log", chassis_run::sim_run_args(root_, extra));
        return launcher_;
    }
    // SIGTERM to the launcher; its exit status.
    int stop() {
        const int status = chassis_run::stop_process(launcher_);
        launcher_ = -1;
        return status;
    }
    std::string log(uint32_t slot) const { return slurp(root_ + "/slot" + std::to_string(slot) + "/run/slotwarden.log"); }
    std::string top_, root_;
    pid_t launcher_ = -1;
};

// Runs a command line; its standard output and error, and its exit status.
std::string run_tool(const std::string &cmd, int *status) {
    std::string out;
    *status = -1;
    if (FILE *p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        *status = pclose(p);
    }
    return out;
}

std::string exe_of(pid_t pid) {
    char buf[PATH_MAX];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

} // namespace

TEST_F(ScArm, SystemControllerRunsTheArmDaemonToItsMainLoop) {
    if (!arm_built())
        GTEST_SKIP() << "no ARM build at " << arm_build() << " (build it with scripts/build.sh arm, or set SWD_ARM_BUILD)";
    ASSERT_GT(run({"--arm-build", arm_build()}), 0);
    const std::string sc_up = "slotwarden: slot 29: start-up complete, entering main loop";
    // A daemon that dies is reported at once: no need to wait out the time limit.
    auto sc_done = [&] {
        return log(29).find(sc_up) != std::string::npos || slurp(top_ + "/run.log").find("card 29: FAILED") != std::string::npos;
    };
    ASSERT_TRUE(eventually(sc_done, 180) && log(29).find(sc_up) != std::string::npos)
        << slurp(top_ + "/run.log") << "\n--- slot 29:\n" << log(29);
    ASSERT_TRUE(eventually([&] { return log(27).find("slot 27: start-up complete") != std::string::npos; }, 60))
        << slurp(top_ + "/run.log");

    // The launcher names the emulated card, and the process is the emulator running the ARM program.
    const std::string run_log = slurp(top_ + "/run.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run_log, m, std::regex("card 29 \\(SC\\): slotwarden \\(32-bit ARM, qemu-arm\\) pid ([0-9]+)")))
        << run_log;
    const pid_t sc = pid_t(std::stol(m[1]));
    EXPECT_NE(std::string::npos, exe_of(sc).find("qemu-arm")) << exe_of(sc);
    EXPECT_NE(std::string::npos, slurp("/proc/" + std::to_string(sc) + "/cmdline").find(arm_build() + "/bin/slotwarden"));
    ASSERT_TRUE(std::regex_search(run_log, m, std::regex("card 27 \\(RP\\): slotwarden pid ([0-9]+)"))) << run_log;
    EXPECT_EQ(std::string::npos, exe_of(pid_t(std::stol(m[1]))).find("qemu")) << "only the system controller is emulated";

    // Its library folder holds the ARM builds of the table and the hardware abstraction.
    char target[PATH_MAX];
    ssize_t n = readlink((root_ + "/slot29/lib/libiofpga_vft.so").c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(0, std::string(target, size_t(n)).rfind(arm_build(), 0)) << std::string(target, size_t(n));
    // The hardware abstraction is the system controller's own build, not the test build.
    n = readlink((root_ + "/slot29/lib/libslotwarden_hal.so").c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    char own[PATH_MAX];
    ASSERT_NE(nullptr, realpath((arm_build() + "/lib/hal/libslotwarden_hal_pqx7k_sc.so").c_str(), own));
    EXPECT_EQ(std::string(own), std::string(target, size_t(n)));
    // Every start-up step is built in the ARM daemon too: no development record names one missing.
    EXPECT_EQ(std::string::npos, slurp(root_ + "/slot29/run/syslog.log").find("STARTUP_COMPLETE"));
    // Its own build read its IDPROM from the simulated trust-anchor chip, and the master took it to
    // CARD_READY with the card information it synced.
    EXPECT_NE(std::string::npos, slurp(root_ + "/slot29/run/slotwarden.swd_hal_idprom.ring")
                                     .find("Reading Secure local card IDPROM Succeeded!"));
    auto master_ring = [&] { return slurp(root_ + "/slot27/run/slotwarden.swd_sm_event.ring"); };
    EXPECT_TRUE(eventually([&] { return master_ring().find("0/29 - In state CARD_READY") != std::string::npos; }, 60))
        << slurp(top_ + "/run.log");
    EXPECT_NE(std::string::npos, master_ring().find("0/29 - Received ev_card_info_synced"));

    // The flash engine and the FPD driver binding of the ARM daemon. The driver lists the system
    // controller's FPDs; its upgrade request of the I/O FPGA goes through the queue and the FPD
    // Upgrade thread to the engine, whose image check (the metadata read by the 32-bit library)
    // refuses a corrupted object before the flash is touched, and the driver hears start and result.
    const std::string drv = std::string(SWD_FPD_DRV) + " " + root_ + " 29 ";
    int st = -1;
    std::string out;
    ASSERT_TRUE(eventually([&] { return (out = run_tool(drv + "list", &st)).find("IOFPGA board=") != std::string::npos; }, 60))
        << out;
    EXPECT_NE(std::string::npos, out.find("Bootloader board=")) << out;
    // The system controller's unsigned primary: region from 4 MiB of the 8 MiB chip, metadata at
    // 0x7E0000; one byte of the object changed after its record was made.
    const std::string image = root_ + "/slot29/images/iofpga_1.7.bin";
    mkdir((root_ + "/slot29/images").c_str(), 0755);
    out = run_tool(std::string(SWD_FPD_IMAGE) + " " + image +
                       " object=2 version=1.7 start=0x400000 size=0x400000 metadata=0x7E0000 body=0x1000", &st);
    ASSERT_EQ(0, st) << out;
    {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(0x400010);
        const int byte = f.get();
        f.seekp(0x400010);
        f.put(char(~byte));
    }
    out = run_tool(drv + "upgrade IOFPGA " + image + " 600 1 7", &st);
    ASSERT_EQ(0, st) << out;
    out = run_tool(drv + "wait IOFPGA 120", &st);
    EXPECT_EQ(0, st) << out;
    EXPECT_NE(std::string::npos, out.find("code=6 text=")) << out << slurp(root_ + "/slot29/run/slotwarden.swd_fpd.ring");
    out = run_tool(drv + "downloads", &st);
    EXPECT_NE(std::string::npos, out.find("IOFPGA code=3 thread=Upg-")) << out;
    EXPECT_NE(std::string::npos, slurp(root_ + "/slot29/run/slotwarden.swd_fpd.ring")
                                     .find("Upgrade image file is invalid due to CRC check failure"));
    // A node-scope client's flash information request: the engine identifies the simulated chip
    // behind the I/O FPGA's core through the Altera EPCS library.
    out = run_tool("SWD_DS_SOCKET=" + root_ + "/run/swd_dsd.sock SWD_NODE_ADDR=127.0.0.31 " + SPIFLASH_SHOW_TOOL + " -m", &st);
    EXPECT_NE(std::string::npos, out.find("Manufacturer ID: 0x20")) << out;
    EXPECT_NE(std::string::npos, out.find("Device Size: 8 MB")) << out;

    // The emulated daemon ends on SIGTERM like the others: the chassis stops cleanly.
    EXPECT_EQ(0, stop()) << slurp(top_ + "/run.log");
    EXPECT_NE(std::string::npos, slurp(top_ + "/run.log").find("chassis stopped, every daemon cleanly"));
}

TEST_F(ScArm, NamedArmBuildOrEmulatorThatIsNotThereStopsTheRun) {
    ASSERT_GT(run({"--arm-build", top_ + "/nowhere"}), 0);
    int st = 0;
    ASSERT_EQ(launcher_, waitpid(launcher_, &st, 0));
    launcher_ = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
    EXPECT_NE(std::string::npos, slurp(top_ + "/run.log").find("no ARM build of the daemon at " + top_ + "/nowhere/bin/slotwarden"));

    if (!arm_built()) GTEST_SKIP() << "no ARM build at " << arm_build() << ": the emulator case needs one";
    ASSERT_GT(run({"--arm-build", arm_build(), "--qemu", top_ + "/no-qemu-arm"}), 0);
    ASSERT_EQ(launcher_, waitpid(launcher_, &st, 0));
    launcher_ = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
    EXPECT_NE(std::string::npos, slurp(top_ + "/run.log").find("no emulator " + top_ + "/no-qemu-arm"));
}
