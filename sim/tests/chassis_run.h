// Helpers of the end-to-end tests that run real programs against a chassis under `swd_sim run`:
// reading what the processes wrote, waiting for it in real time, and starting the launcher with
// its output in a log. Header only: each test gets the program paths as its own definitions.
#ifndef SWD_SIM_TESTS_CHASSIS_RUN_H
#define SWD_SIM_TESTS_CHASSIS_RUN_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace chassis_run {

inline std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Real processes: their progress is waited for in real time, bounded.
inline bool eventually(const std::function<bool()> &pred, int seconds = 60, int poll_ms = 50) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return pred();
}

template <typename... A> std::string cat(const A &...a) {
    std::ostringstream o;
    (o << ... << a);
    return o.str();
}

// argv[0] started with stdout and stderr in log; die_with_parent stops it with a test killed
// half-way. The child's pid (-1 when fork fails).
inline pid_t spawn_logged(const std::string &log, std::vector<std::string> argv, bool die_with_parent = false) {
    pid_t pid = fork();
    if (pid == 0) {
        if (die_with_parent) prctl(PR_SET_PDEATHSIG, SIGTERM);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> av;
        for (auto &a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    return pid;
}

// SIGTERM and reap; the exit status (128 + signal when killed), -1 when nothing runs.
inline int stop_process(pid_t pid) {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

struct Captured {
    bool started = false;    // the pipes were made
    bool timed_out = false;  // killed after a silence of timeout_ms
    int status = -1;         // exit status, 128 + signal when killed
    std::string out, err;
};

// The program at path (argv[0] its name) run to its end with stdout and stderr captured: stdin is
// in (nullptr: /dev/null), env is set in the child only.
inline Captured run_captured(const char *path, const std::vector<std::string> &argv, const std::string *in, int timeout_ms,
                             const std::vector<std::pair<std::string, std::string>> &env = {}) {
    Captured r;
    int o[2], e[2], i[2] = {-1, -1};
    if (pipe(o) != 0 || pipe(e) != 0 || (in != nullptr && pipe(i) != 0)) return r;
    r.started = true;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in != nullptr ? i[0] : open("/dev/null", O_RDONLY), 0);
        dup2(o[1], 1);
        dup2(e[1], 2);
        for (int fd : {o[0], o[1], e[0], e[1], i[0], i[1]})
            if (fd >= 0) close(fd);
        for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char *> av;
        for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(path, av.data());
        _exit(127);
    }
    close(o[1]);
    close(e[1]);
    if (in != nullptr) {
        close(i[0]);
        (void)!write(i[1], in->data(), in->size());
        close(i[1]);
    }
    pollfd p[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
    for (int open_fds = 2; open_fds > 0;) {
        if (poll(p, 2, timeout_ms) <= 0) {
            kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        for (auto &f : p) {
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(f.fd, buf, sizeof buf);
            if (n <= 0) {
                close(f.fd);
                f.fd = -1;
                --open_fds;
            } else {
                (&f == &p[0] ? r.out : r.err).append(buf, size_t(n));
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

#if defined(SWD_SIM_TOOL) && defined(SLOTWARDEN_BIN) && defined(SWD_TEST_HAL_DIR) && defined(SWD_VFT_BUILDS) && \
    defined(SWD_DSD)
// `swd_sim run` of the chassis at root with this build's daemon, test HAL, I/O FPGA builds and
// directory daemon, then extra.
inline std::vector<std::string> sim_run_args(const std::string &root, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args{SWD_SIM_TOOL, "run",   root,           "--daemon", SLOTWARDEN_BIN, "--hal-dir",
                                  SWD_TEST_HAL_DIR, "--vft-dir", SWD_VFT_BUILDS, "--dsd",   SWD_DSD};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}
#endif

}  // namespace chassis_run

#endif
