// The real program on the master RP of a created chassis runs its card machines with the lifecycle
// callbacks: its own card goes from GET_IOFPGA_INFO through failure logging and the FPD states to
// CARD_READY, and every other card of the rack has a machine in IDLE.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "daemon_fixture.h"

using ProgramLifecycle = DaemonChassis;

TEST_F(ProgramLifecycle, MasterRpRunsItsOwnCardAndTheRacksMachines) {
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 2);
        close(out[0]);
        execl(SLOTWARDEN_BIN, "slotwarden", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // The test build has no flash maps: FPD discovery fails and takes the card on to CARD_READY
    // through FPD_INIT_FAILED, where the platform-management connection has it register (no FPDs).
    const std::string want = "0/27 - In state CARD_READY";
    std::string err;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (trace("swd_sm_event").find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[512];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0) err.append(buf, size_t(n));
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << "\n" << err;
    const std::string t = trace("swd_sm_event");
    EXPECT_TRUE(in_order(t, {"0/27 - In state GET_IOFPGA_INFO", "0/27 - Received ev_get_iofpga_info_done",
                             "0/27 - In state READ_IDPROM", "0/27 - Received ev_idprom_available",
                             "0/27 - In transient state CHECK_IOFPGA_STATUS", "0/27 - In state GET_FPD_INFO",
                             "0/27 - Received ev_parse_fpd_eid_error", "0/27 - In transient state FPD_INIT_FAILED",
                             want.c_str()}));
    EXPECT_NE(std::string::npos, trace("swd_fpd").find("0/27: Failed to get FPD EID for TEST-CARD-27")) << trace("swd_fpd");
    for (const char *idle : {"0/28 - In state IDLE", "0/29 - In state IDLE", "0/1 - In state IDLE"})
        EXPECT_NE(std::string::npos, t.find(idle)) << idle << "\n" << t;
    EXPECT_EQ(std::string::npos, trace("swd_sm_err").find("[SM ERR]")) << trace("swd_sm_err");
}
