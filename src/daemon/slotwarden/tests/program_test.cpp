// The real program on a card of a created chassis: it reaches its main loop and stops on SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "daemon_fixture.h"


using Program = DaemonChassis;

TEST_F(Program, ReachesItsMainLoopOnASimulatedCardAndStopsOnSigterm) {
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 2);
        close(out[0]);
        execl(SLOTWARDEN_BIN, "slotwarden", "-r", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string err;
    char want[128];
    // The launcher waits for this exact line (SWD_MAIN_LOOP_STDERR).
    snprintf(want, sizeof want, "slotwarden: slot %d: start-up complete, entering main loop\n", 27);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (err.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        char buf[512];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        err.append(buf, size_t(n));
    }
    EXPECT_NE(std::string::npos, err.find(want)) << err;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(in_order(main_trace(), {"[MAIN]: DISABLE_RECOVER_RESET debug flag enabled", "[MAIN]: My slot id = 27",
                                        "[MAIN]: Slotwarden start-up complete, entering main loop"}));
    // Every start-up step is built: the development record that named the missing ones is gone.
    EXPECT_EQ(std::string::npos, syslog().find("STARTUP_COMPLETE")) << syslog();
}
