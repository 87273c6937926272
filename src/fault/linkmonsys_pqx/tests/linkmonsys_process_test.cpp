// linkmonsys_pqx as a process against the event server stand-in: its faults are read back with
// swd_fm, its shutdown comes from the process-manager stand-in's socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs the built monitor and the scripted event server as child processes and judges them from
// outside, through the fault tool's output, log and trace files and exit codes. The fixture gives
// each test its own temporary tree, which the processes write to and the checks read back. Since
// the processes run on their own time, eventually() polls for an effect before the checks that
// depend on it. The remaining tests cover command lines and script errors and need only an exit
// status and output.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool eventually(const std::function<bool()> &pred, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try after the deadline, so a condition met during the final sleep still counts.
    return pred();
}

// A child process, stopped and reaped whatever the test's outcome.
struct Child {
    pid_t pid = -1;
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &out) {
        pid = fork();
        // The parent leaves here, as it does with pid -1 when fork fails; the rest of the
        // constructor runs in the child.
        if (pid != 0) return;
        // putenv keeps the pointer it is given, so each string is duplicated and left allocated
        // until execv replaces the process.
        for (const std::string &e : env) putenv(strdup(e.c_str()));
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> av;
        for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    // With WNOHANG, waitpid returns 0 while the child is alive. Once it has exited, this call
    // reaps it and gives false.
    bool running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    ~Child() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        // Waits without a limit, so the child must end on SIGTERM.
        waitpid(pid, nullptr, 0);
    }
};

// Returns the exit status, or -1 if the command could not be started or was ended by a signal.
// Output is appended to *out, not assigned.
int run_status(const std::string &cmd, std::string *out = nullptr) {
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        if (out) *out += buf;
    const int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class LinkmonProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/linkmonsys_process_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        run_ = root_ + "/slot0/run";
        ASSERT_EQ(0, system(("mkdir -p " + run_).c_str()));
    }
    void TearDown() override { system(("rm -rf " + root_).c_str()); }
    // Without an option the output also holds faults that were later cleared; "--active" narrows
    // it to those still raised.
    std::string faults(const char *opt = "") {
        std::string out;
        run_status(std::string(SWD_FM_TOOL) + " " + root_ + " 0 " + opt, &out);
        return out;
    }
    std::string root_, run_;
};

TEST_F(LinkmonProcess, RecordsBecomeFaultsAcrossReconnectsUntilShutdown) {
    const std::string script = root_ + "/events.txt", go = root_ + "/go";
    {
        // The inner scope closes the script before the server starts, so it is complete on disk.
        // The first event differs from its fls by 0x2000 and raises a link fault. The second has
        // nls equal to fls and clears it, arriving in two pieces to exercise the partial read. The
        // BAR event follows a reconnect, and the last event is held back until the go file exists.
        std::ofstream f(script);
        f << "# link down, then back in two pieces; the server restarts; a BAR error\n"
             "event flags=1 fls=0x2041 nls=0x0041 vendor=0x8086 device=0x1521 bus=3 name=eth0\n"
             "split 100\n"
             "event flags=1 fls=0x2041 ls=0x0041 nls=0x2041 vendor=0x8086 device=0x1521 bus=3 name=eth0\n"
             "close\n"
             "event flags=4 vendor=0x10de device=0x1 bus=2 hwid=GPU name=gpu0\n"
             "wait " + go + "\n"
             "event flags=8 nicerr=1 vendor=0x15b3 device=0x1017 name=pnic0\n";
    }
    // Port 0 lets the kernel choose a free port, which the server reports in the port file, so
    // parallel runs do not collide.
    Child server({SWD_AER_SERVER, "-p", "0", "--port-file", root_ + "/port", "--log", root_ + "/server.log", script}, {},
                 root_ + "/server.out");
    ASSERT_TRUE(eventually([&] { return access((root_ + "/port").c_str(), F_OK) == 0; })) << slurp(root_ + "/server.out");
    const std::string port = std::to_string(std::atoi(slurp(root_ + "/port").c_str()));
    // Declared after the server, so it is destroyed first and the monitor stops while its server
    // is still up.
    Child mon({LINKMONSYS_BIN, "-a", "127.0.0.1", "-p", port, "-l", run_ + "/linkmonsys.log"},
              {"SWD_RUN_DIR=" + run_, "SWD_CLOCK_SCALE=100"}, run_ + "/linkmonsys.out");

    // Tag 141 belongs to the BAR event, the last one before the wait. Records are handled in
    // order, so once it shows, the link fault has been both raised and cleared.
    ASSERT_TRUE(eventually([&] { return faults().find("tag=141") != std::string::npos; }))
        << faults() << slurp(run_ + "/linkmonsys.out") << slurp(root_ + "/server.log");
    const std::string all = faults();
    EXPECT_NE(std::string::npos, all.find("component=linkmonsys_pqx declare type=59 tag=117")) << all;
    EXPECT_NE(std::string::npos, all.find("component=linkmonsys_pqx clear type=59 tag=117")) << all;
    EXPECT_NE(std::string::npos, faults("--active").find("tag=141")) << faults("--active");
    EXPECT_EQ(std::string::npos, faults("--active").find("tag=117")) << faults("--active");
    const std::string slog = slurp(root_ + "/server.log");
    // Two registrations show that the monitor came back by itself after the server closed the
    // first connection.
    EXPECT_NE(std::string::npos, slog.find("client 1 registered 00 00 00 00 00 00 34 12")) << slog;
    EXPECT_NE(std::string::npos, slog.find("client 2 registered 00 00 00 00 00 00 34 12")) << slog;

    // The process manager starts the card's shutdown: the next record is logged, not declared.
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const std::string sock = run_ + "/pm_linkmonsys_pqx.sock";
    // Strictly less, because the copy below includes the terminating zero.
    ASSERT_LT(sock.size(), sizeof to.sun_path);
    memcpy(to.sun_path, sock.c_str(), sock.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    // Repeated until the whole 8-byte datagram is accepted, as sendto fails while the monitor's
    // socket is not there.
    ASSERT_TRUE(eventually([&] { return sendto(fd, "update 1", 8, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == 8; }));
    close(fd);
    // The go file may be created only after the shutdown event shows in the trace; otherwise the
    // PNIC record could arrive first and be declared.
    ASSERT_TRUE(eventually([&] {
        std::string t;
        run_status("cat " + run_ + "/linkmonsys_pqx.linkmon.* 2>/dev/null", &t);
        return t.find("Update evt: CARD_SHUTDOWN") != std::string::npos;
    }));
    std::ofstream(go.c_str()).put('\n');
    // Records are logged during a shutdown too, so this text proves that the last one arrived.
    ASSERT_TRUE(eventually([&] { return slurp(run_ + "/linkmonsys.log").find("NICERR:00000001") != std::string::npos; }))
        << slurp(run_ + "/linkmonsys.log");
    EXPECT_EQ(std::string::npos, faults().find("tag=142")) << faults();
    // A shutdown event silences the faults but does not end the process.
    EXPECT_TRUE(mon.running());
}

TEST(LinkmonCommandLine, HelpAndBadArguments) {
    std::string out;
    EXPECT_EQ(0, run_status(std::string(LINKMONSYS_BIN) + " --help", &out));
    EXPECT_NE(std::string::npos, out.find("usage: linkmonsys_pqx")) << out;
    // 0 is a number but not an accepted port, so this exercises the range check, not the digit
    // parsing.
    EXPECT_EQ(2, run_status(std::string(LINKMONSYS_BIN) + " -p 0 2>/dev/null"));
    EXPECT_EQ(2, run_status(std::string(LINKMONSYS_BIN) + " --bogus 2>/dev/null"));
    EXPECT_EQ(0, run_status(std::string(SWD_AER_SERVER) + " -h >/dev/null"));
    EXPECT_EQ(2, run_status(std::string(SWD_AER_SERVER) + " 2>/dev/null"));
    EXPECT_EQ(2, run_status(std::string(SWD_AER_SERVER) + " -a 1.2.3 /dev/null 2>/dev/null"));
}

TEST(AerServerScript, BadLinesAreRefusedWithTheirPlace) {
    char tmpl[] = "/tmp/aer_script.XXXXXX";
    const int fd = mkstemp(tmpl);
    const char bad[] = "event flags=1\nevent bogus=3\n";
    // sizeof counts the terminating zero, which must not end up in the script.
    ASSERT_EQ(ssize_t(sizeof bad - 1), write(fd, bad, sizeof bad - 1));
    close(fd);
    std::string out;
    EXPECT_EQ(2, run_status(std::string(SWD_AER_SERVER) + " -p 0 " + tmpl + " 2>&1", &out));
    // The fault is on the second line, so the message has to carry the file name and ":2:".
    EXPECT_NE(std::string::npos, out.find(std::string(tmpl) + ":2: unknown field bogus=3")) << out;
    unlink(tmpl);
}

} // namespace
