// The directory daemon a client tool's test runs its fake services behind: a program of the build
// (SWD_DSD_PROGRAM) on a socket in a folder of the test's own, named to the tools through
// SWD_DS_SOCKET, and the loopback activation the fakes publish with.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "ferrowel_ds.h"

namespace fake_services {

inline ferrowel_ds_activation loopback_activation(int scope) {
    ferrowel_ds_activation act = FERROWEL_DS_ACTIVATION_INIT;
    vipc_endpoint_set(&act.endpoint, 0x7F000001u, 0);
    act.scope = scope;
    return act;
}

class Directory {
public:
    // Started, SWD_DS_SOCKET naming it; SWD_NODE_ADDR and SWD_CLOCK_SCALE cleared for the tools.
    void start(const char *name) {
        std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        dir_ = tmpl;
        const std::string sock = dir_ + "/dsd.sock";
        setenv("SWD_DS_SOCKET", sock.c_str(), 1);
        unsetenv("SWD_NODE_ADDR");
        unsetenv("SWD_CLOCK_SCALE");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test killed half-way leaves no directory behind
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(SWD_DSD_PROGRAM, "swd_dsd", "--socket", sock.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; ++i) usleep(10000);
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (!dir_.empty()) (void)!system(("rm -rf '" + dir_ + "'").c_str());
    }
    // The test's folder (the socket is dsd.sock there).
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace fake_services
