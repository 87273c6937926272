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
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../platform/ipc/tests/loop_fixture.h"
#include "../../../../sim/tests/chassis_run.h"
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

// A fake service's home: its directory and the loop it serves on.
class Home {
public:
    // setup runs on the loop once the directory is there.
    void start(const char *name, const std::function<void(levm_t *)> &setup) {
        dsd_.start(name);
        loop_ = new ipc_test::LoopThread(name);
        loop_->run([&] { setup(loop_->loop()); });
    }
    void stop(const std::function<void()> &teardown) {
        if (loop_ != nullptr) loop_->run(teardown);
        delete loop_;
        loop_ = nullptr;
        dsd_.stop();
    }
    const std::string &dir() const { return dsd_.dir(); }

private:
    Directory dsd_;
    ipc_test::LoopThread *loop_ = nullptr;
};

// A tool's run against what its case expects: the exit status, texts found in standard output in
// the order given, a text found in standard error ("" : nothing at all there).
inline void expect_run(const std::string &name, const chassis_run::Captured &r, int status,
                       const std::vector<std::string> &out, const std::string &err) {
    EXPECT_EQ(status, r.status) << name << "\n" << r.out << r.err;
    size_t at = 0;
    for (const auto &o : out) {
        const size_t p = r.out.find(o, at);
        EXPECT_NE(std::string::npos, p) << name << ": " << o << "\n--- in ---\n" << r.out;
        if (p != std::string::npos) at = p + o.size();
    }
    if (err.empty())
        EXPECT_EQ("", r.err) << name;
    else
        EXPECT_NE(std::string::npos, r.err.find(err)) << name << "\n" << r.err;
}

}  // namespace fake_services
