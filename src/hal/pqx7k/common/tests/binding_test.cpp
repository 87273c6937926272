// The real daemon on cards of a simulated modular chassis, bound to a thin build over the common
// table: it reaches its main loop on a route processor and a line card, and the common part's
// card initialisation and boot-loader set-up run against the card's simulated registers.
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "daemon_fixture.h"
#include "sse.h"
#include "swd_seams.h"
#include "swd_sim_chassis.h"
#include "swd_sim_model.h"
#include "swd_sim_trz.h"

extern "C" uint32_t swd_sim_sprom_cleanups(void);

namespace {

class Binding : public DaemonChassis {
protected:
    void SetUp() override {
        DaemonChassis::SetUp();
        setenv("SWD_HAL_DIR", PQX7K_TEST_HAL_DIR, 1);
    }
    // Runs the daemon on the current card until its main loop; false when it never got there.
    bool run_to_main_loop(int slot, std::string *err_out) {
        int out[2];
        if (pipe(out) != 0) return false;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 2);
            close(out[0]);
            execl(SLOTWARDEN_BIN, "slotwarden", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string err;
        const std::string want =
            "slotwarden: slot " + std::to_string(slot) + ": start-up complete, entering main loop\n";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (err.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char buf[512];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            err.append(buf, size_t(n));
        }
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        close(out[0]);
        *err_out = err;
        return err.find(want) != std::string::npos;
    }
    // A register of the current card's I/O FPGA block, read through its model as the card would.
    uint32_t card_reg(uint32_t off) {
        swd_sim_card_t card{};
        EXPECT_EQ(0, swd_sim_card_load((card_ + "/card.conf").c_str(), &card, nullptr));
        void *w = swd_win_map("/dev/mem", card.bar + SWD_SIM_REG_BLOCK_OFF, SWD_SIM_REG_BLOCK_SIZE, nullptr);
        EXPECT_NE(nullptr, w);
        if (!w) return 0xDEADBEEF;
        uint32_t v = swd_rd32(w, off);
        swd_win_unmap(w, SWD_SIM_REG_BLOCK_SIZE);
        return v;
    }
};

TEST_F(Binding, RouteProcessorReachesItsMainLoopWithTheCommonTable) {
    std::string err;
    ASSERT_TRUE(run_to_main_loop(27, &err)) << err << "\n" << main_trace();
    EXPECT_EQ(std::string::npos, main_trace().find("HAL binding failure")) << main_trace();
    const std::string hal = trace("swd_hal_main");
    // The daemon carries the boot-loader flash library: the set-up initialises it against the
    // card's simulated boot flashes.
    EXPECT_EQ(std::string::npos, hal.find("[PQX7K MAIN ERROR]: BootLdr flash driver init failed")) << hal;
    EXPECT_EQ(std::string::npos, hal.find("Power Debug Register")) << "route processors have none";
}

TEST_F(Binding, LineCardReachesItsMainLoopAndReadsItsPowerDebugRegister) {
    use_card(1);
    setenv("SWD_HAL_DIR", PQX7K_TEST_HAL_DIR, 1);
    std::string err;
    ASSERT_TRUE(run_to_main_loop(1, &err)) << err << "\n" << main_trace();
    const std::string hal = trace("swd_hal_main");
    EXPECT_NE(std::string::npos, hal.find("[PQX7K MAIN]: Power Debug Register: 0x0")) << hal;
    EXPECT_NE(std::string::npos, hal.find("[PQX7K MAIN ERROR]: Failed to get Bootloader running version")) << hal;
    EXPECT_EQ(std::string::npos, hal.find("Unable to read")) << hal;
    // The reset reason moved from the hardware register into the scratch register, where a
    // restarted daemon finds it.
    const uint32_t latched = card_reg(0x2C);
    EXPECT_NE(0u, latched);
    EXPECT_EQ(0u, card_reg(0x88));
    ASSERT_TRUE(run_to_main_loop(1, &err)) << err;
    EXPECT_EQ(latched, card_reg(0x2C));
}

} // namespace

namespace {

// The simulated card's side of what the common part reads: fixed registers from the card view's
// settings, the chipset's ports and the card controller.
TEST_F(Binding, SimulatedCardAnswersPortsRegistersAndTheCardController) {
    use_card(1);
    {
        FILE *f = fopen((card_ + "/devices.conf").c_str(), "a");
        ASSERT_NE(nullptr, f);
        fputs("cardmgmt.rsu_status 0x0\ncardmgmt.me_ver 0x1234\n", f);
        fclose(f);
    }
    EXPECT_EQ(0u, card_reg(0x8C)) << "the FPGA runs its backup image";
    EXPECT_EQ(0x1234u, card_reg(0x20));
    EXPECT_EQ(0u, card_reg(0xD8));

    EXPECT_EQ(0, swd_ioperm(0x80, 1, 1));
    swd_outb(0x55, 0x80);
    EXPECT_EQ(0x55, swd_inb(0x80));
    swd_outb(0xE0, 0xB2);
    EXPECT_EQ(0xAA, swd_inb(0x80));
    EXPECT_EQ(0xE0, swd_inb(0xB2));
    FILE *f = fopen((card_ + "/devices.conf").c_str(), "a");
    ASSERT_NE(nullptr, f);
    fputs("cardmgmt.me_unlock stuck\n", f);
    fclose(f);
    swd_outb(0xE0, 0xB2);
    EXPECT_EQ(0xFF, swd_inb(0x80));

    int fd = swd_open("/dev/klm_sse", O_RDWR, 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct {
        uint32_t status, pad;
        void *cmd;
    } req{7, 0, nullptr};
    int cmd = 0;
    req.cmd = &cmd;
    EXPECT_EQ(0, swd_ioctl(fd, 1341, &req));
    EXPECT_EQ(0u, req.status);
    EXPECT_EQ(-1, swd_ioctl(fd, 99, &req));
    EXPECT_EQ(ENOTTY, errno);
    close(fd);

    // The card-control library's serial-PROM clean-up reaches the same controller.
    uint8_t rec[32] = {};
    const uint16_t prom_size = 676;
    memcpy(rec + 8, &prom_size, 2);
    const uint32_t before = swd_sim_sprom_cleanups();
    EXPECT_EQ(0, sse_call(100, rec));
    EXPECT_EQ(before + 1, swd_sim_sprom_cleanups());
    EXPECT_EQ(EINVAL, sse_call(7, rec));
}

} // namespace

TEST_F(Binding, RouteProcessorReadsItsIdpromFromItsTrustAnchorChip) {
    std::string err;
    ASSERT_TRUE(run_to_main_loop(27, &err)) << err << "\n" << main_trace();
    const std::string hal = trace("swd_hal_idprom"), core = trace("swd_idprom");
    EXPECT_NE(std::string::npos, hal.find("[PQX7K IDPROM]: Reading Secure local card IDPROM Succeeded!")) << hal;
    // The scenario's board word differs from what the FPGA id says the card is: corrected.
    EXPECT_NE(std::string::npos, hal.find("expected board type of 0x6990, but IDPROM is programmed with 0x6981")) << hal;
    EXPECT_NE(std::string::npos, core.find("Local card board_type 0x6990")) << core;
    EXPECT_NE(std::string::npos, core.find("Local card PID:PQX7K-RP-E2 ")) << core;
    EXPECT_NE(std::string::npos, core.find("Local card SN# SIM27RP ")) << core;
}

TEST_F(Binding, LineCardFallsBackToItsUnsecuredCopyAndStopsWhenNeitherAnswers) {
    use_card(1);
    setenv("SWD_HAL_DIR", PQX7K_TEST_HAL_DIR, 1);
    std::ofstream(card_ + "/devices.conf", std::ios::app) << "trz.fail 3\ntrz.pid PQX-LC36-FH\n";
    std::string err;
    ASSERT_TRUE(run_to_main_loop(1, &err)) << err << "\n" << main_trace();
    std::string hal = trace("swd_hal_idprom");
    EXPECT_NE(std::string::npos, hal.find("Falling back to unsecured IDPROM")) << hal;
    // The older PID of this line card is renamed, in the record and in the image.
    EXPECT_NE(std::string::npos, trace("swd_idprom").find("Local card PID:PQX7K-LC36-FH ")) << trace("swd_idprom");

    std::ofstream(card_ + "/devices.conf", std::ios::app) << "trz.mute card\ntrz.sprom_fail 0\n";
    EXPECT_FALSE(run_to_main_loop(1, &err)) << "a card without a readable IDPROM must not come up";
    hal = trace("swd_hal_idprom");
    EXPECT_NE(std::string::npos, hal.find("Failed reading Secure IDPROM for Local card:5 - Falling back")) << hal;
}
