// swd_sim run against a stand-in daemon: every card's daemon reaches its main loop in its own
// environment, a daemon that dies is reported, removal and insertion stop and start a card, and
// a stop leaves no process of the chassis behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "simtool.h"
#include "swd_sim_chassis.h"

namespace fs = std::filesystem;

namespace {

const char kChassis[] =
    "name three\nplatform brenik\n"
    "card 27 RP board=0x6981 fpga_id=0x1573247 rev=0x0001000A devid=0x100 bar3=0x30000000\n"
    "card 1 LC board=0x6982 fpga_id=0x1601000 rev=0x00020001 devid=0x101\n"
    "card 21 FC board=0x6990 fpga_id=0x1466281 rev=0x0001000D devid=0x101\n";

std::string slurp(const std::string &p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void nap() {
    timespec t{0, 10 * 1000 * 1000};
    nanosleep(&t, nullptr);
}

// Real processes take real time: waits are bounded, never fixed sleeps.
template <class F>
bool eventually(F f, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i, nap())
        if (f()) return true;
    return f();
}

bool gone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/swd_launcher_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        root_ = dir_ + "/chassis";
        swd_sim::Scenario sc;
        std::string err;
        ASSERT_TRUE(swd_sim::parse_scenario(kChassis, sc, err)) << err;
        ASSERT_TRUE(swd_sim::create_chassis(root_, sc, SWD_SIM_TOOL, err)) << err;
        fs::create_directories(dir_ + "/hal");
        std::ofstream(dir_ + "/hal/libslotwarden_hal.so") << "HAL build stand-in";
    }
    void TearDown() override {
        if (launcher_ > 0 && waitpid(launcher_, nullptr, WNOHANG) == 0) {
            kill(launcher_, SIGKILL);
            waitpid(launcher_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void start(const std::string &daemon = SWD_STANDIN, std::string hal = "", const std::vector<std::string> &extra = {}) {
        if (hal.empty()) hal = dir_ + "/hal";
        launcher_ = fork();
        ASSERT_GE(launcher_, 0);
        if (launcher_ == 0) {
            int fd = open((dir_ + "/launcher.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<std::string> args{"swd_sim", "run", root_, "--daemon", daemon, "--dsd", SWD_DSD, "--hal-dir", hal,
                                          "--vft-dir", SWD_VFT_BUILDS};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(SWD_SIM_TOOL, argv.data());
            _exit(127);
        }
    }
    std::string out() const { return slurp(dir_ + "/launcher.out"); }
    std::string view(int slot) const { return root_ + "/slot" + std::to_string(slot); }
    // What the stand-in of slot reported, once it is in its main loop.
    std::map<std::string, std::string> card(int slot) const {
        std::map<std::string, std::string> kv;
        std::istringstream in(slurp(view(slot) + "/run/standin.state"));
        std::string k, v;
        while (in >> k && std::getline(in >> std::ws, v)) kv[k] = v;
        return kv;
    }
    pid_t pid_of(int slot) const {
        auto kv = card(slot);
        return kv.count("pid") ? std::atoi(kv["pid"].c_str()) : 0;
    }
    bool said_main_loop(int slot) const {
        return slurp(view(slot) + "/run/slotwarden.log").find("slotwarden: slot " + std::to_string(slot) +
                                                             ": start-up complete, entering main loop") != std::string::npos;
    }
    bool in_main_loop(int slot) const { return said_main_loop(slot) && pid_of(slot) > 0; }
    // The daemon pid the launcher reported last for slot.
    pid_t launched(int slot) const {
        const std::string o = out(), key = "card " + std::to_string(slot) + " (";
        auto at = o.rfind(key);
        if (at == std::string::npos) return 0;
        auto p = o.find(" pid ", at);
        return p == std::string::npos ? 0 : std::atoi(o.c_str() + p + 5);
    }
    // `swd_sim run` of this chassis with args, to its end: its exit status and what it printed.
    std::pair<int, std::string> run_to_end(const std::string &args) const {
        std::string text;
        FILE *p = popen((std::string(SWD_SIM_TOOL) + " run " + root_ + " " + args + " 2>&1").c_str(), "r");
        if (p == nullptr) {
            ADD_FAILURE() << "popen: " << std::strerror(errno);
            return {-1, text};
        }
        char line[512];
        while (fgets(line, sizeof line, p)) text += line;
        return {WEXITSTATUS(pclose(p)), text};
    }
    int stop(int sig) {
        kill(launcher_, sig);
        int st = 0;
        EXPECT_EQ(waitpid(launcher_, &st, 0), launcher_);
        launcher_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::string dir_, root_;
    pid_t launcher_ = -1;
};

TEST_F(Launcher, ThreeCardsKilledDaemonReportedRemovalInsertionAndNoOrphans) {
    start();
    const int slots[] = {1, 21, 27};
    ASSERT_TRUE(eventually([&] { return in_main_loop(1) && in_main_loop(21) && in_main_loop(27); })) << out();

    std::vector<pid_t> pids;
    for (int s : slots) {
        SCOPED_TRACE(s);
        auto kv = card(s);
        EXPECT_EQ(kv["node"], "127.0.0." + std::to_string(s + 2));
        EXPECT_EQ(kv["hal"], view(s) + "/lib");
        EXPECT_EQ(kv["libs"], view(s) + "/lib");
        EXPECT_TRUE(fs::is_regular_file(kv["models"])) << kv["models"];
        EXPECT_EQ(kv["ds"], root_ + "/run/swd_dsd.sock");
        EXPECT_EQ(kv["syslog"], view(s) + "/run/syslog.log");
        // The card's library folder holds its family's builds under the installed names.
        EXPECT_EQ(fs::canonical(view(s) + "/lib/libslotwarden_hal.so"), fs::canonical(dir_ + "/hal/libslotwarden_hal.so"));
        EXPECT_EQ(fs::canonical(view(s) + "/lib/libiofpga_vft.so"),
                  fs::canonical(std::string(SWD_VFT_BUILDS) + "/iofpga_vft_pqx7k/libiofpga_vft.so"));
        pids.push_back(std::atoi(kv["pid"].c_str()));
        pids.push_back(std::atoi(kv["child"].c_str()));
    }
    EXPECT_TRUE(fs::exists(root_ + "/run/swd_dsd.sock"));

    // The chassis clock runs and the state names its runner.
    swd_sim_state_t *st = nullptr;
    ASSERT_EQ(swd_sim_state_open((root_ + "/" SWD_SIM_STATE_FILE).c_str(), &st), 0);
    EXPECT_EQ(swd_sim_load(&st->run_pid), static_cast<uint32_t>(launcher_));
    const uint32_t t = swd_sim_load(&st->clock_ms);
    EXPECT_TRUE(eventually([&] { return swd_sim_load(&st->clock_ms) > t; }));

    // A second launcher on the same chassis is refused.
    const auto [refused, second] = run_to_end("--daemon " SWD_STANDIN " --dsd " SWD_DSD);
    EXPECT_EQ(refused, 1);
    EXPECT_NE(second.find("already run by process " + std::to_string(launcher_)), std::string::npos) << second;

    // Removal stops the card's daemon (not a failure); insertion boots it again.
    const pid_t fc = pid_of(21);
    ASSERT_EQ(system((std::string(SWD_SIM_TOOL) + " remove " + root_ + " 21 >/dev/null").c_str()), 0);
    EXPECT_TRUE(eventually([&] { return out().find("card 21: removed") != std::string::npos; })) << out();
    EXPECT_TRUE(gone(fc));
    fs::remove(view(21) + "/run/standin.state");
    ASSERT_EQ(system((std::string(SWD_SIM_TOOL) + " insert " + root_ + " 21 >/dev/null").c_str()), 0);
    ASSERT_TRUE(eventually([&] { return pid_of(21) > 0 && pid_of(21) != fc; })) << out();
    pids.push_back(pid_of(21));
    pids.push_back(std::atoi(card(21)["child"].c_str()));

    // A card's daemon that dies is reported at once.
    const pid_t lc = pid_of(1);
    ASSERT_EQ(kill(lc, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] {
        return out().find("card 1: FAILED: its daemon (pid " + std::to_string(lc) + ") was killed by signal 9") !=
               std::string::npos;
    })) << out();

    // A crash is reported the same way.
    std::ofstream(view(27) + "/run/standin.crash") << "";
    EXPECT_TRUE(eventually([&] { return out().find("card 27: FAILED") != std::string::npos; })) << out();

    EXPECT_EQ(stop(SIGTERM), 1);  // a card failed
    EXPECT_NE(out().find("chassis stopped: a daemon failed"), std::string::npos) << out();
    for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
    EXPECT_EQ(swd_sim_load(&st->run_pid), 0u);
    EXPECT_FALSE(fs::exists(root_ + "/run/swd_dsd.sock"));
    swd_sim_state_close(st);
}

TEST_F(Launcher, InterruptStopsEveryCardCleanly) {
    start();
    ASSERT_TRUE(eventually([&] { return in_main_loop(1) && in_main_loop(21) && in_main_loop(27); })) << out();
    std::vector<pid_t> pids;
    for (int s : {1, 21, 27}) pids.push_back(std::atoi(card(s)["child"].c_str()));
    // Without --reboot a card's daemon runs on through a reset.
    swd_sim_state_t *st = nullptr;
    ASSERT_EQ(swd_sim_state_open((root_ + "/" SWD_SIM_STATE_FILE).c_str(), &st), 0);
    const pid_t lc = pid_of(1);
    ASSERT_EQ(swd_sim_deliver(st, 27, 1, 0, SWD_SIM_OP_WARM, 0), 0);
    const uint32_t at = swd_sim_load(&st->clock_ms);
    EXPECT_TRUE(eventually([&] { return swd_sim_load(&st->clock_ms) > at + 200; }));
    EXPECT_FALSE(gone(lc));
    EXPECT_EQ(launched(1), lc);
    swd_sim_state_close(st);
    EXPECT_EQ(stop(SIGINT), 0) << out();
    EXPECT_NE(out().find("chassis stopped, every daemon cleanly"), std::string::npos) << out();
    for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
}

// Whoever holds the chassis state's lock runs the chassis, whatever run_pid says: a run that
// finds it taken is refused at once, and of two runs started together exactly one goes on.
TEST_F(Launcher, OneRunPerChassisByTheStateLock) {
    const std::string state = root_ + "/" SWD_SIM_STATE_FILE;
    int fd = open(state.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    // run_pid is still 0 here: only the lock can refuse. A run that goes ahead instead is stopped
    // after a while and fails the test rather than holding it.
    start();
    const pid_t held_out = launcher_;
    EXPECT_TRUE(eventually([&] { return waitpid(held_out, nullptr, WNOHANG) == held_out; }, 5000)) << out();
    if (waitpid(held_out, nullptr, WNOHANG) == 0) stop(SIGTERM);
    launcher_ = -1;
    EXPECT_NE(out().find("it is already run by another process"), std::string::npos) << out();
    close(fd);

    // Two runs at once, each with its own output.
    pid_t runs[2];
    for (int i = 0; i < 2; ++i) {
        runs[i] = fork();
        ASSERT_GE(runs[i], 0);
        if (runs[i] == 0) {
            int o = open((dir_ + "/run" + std::to_string(i) + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(o, 2);
            execl(SWD_SIM_TOOL, "swd_sim", "run", root_.c_str(), "--daemon", SWD_STANDIN, "--dsd", SWD_DSD, "--hal-dir",
                  (dir_ + "/hal").c_str(), "--vft-dir", SWD_VFT_BUILDS, static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    auto said = [&](int i) { return slurp(dir_ + "/run" + std::to_string(i) + ".out"); };
    auto refused = [&](int i) { return said(i).find("already run by") != std::string::npos; };
    EXPECT_TRUE(eventually([&] { return refused(0) || refused(1); })) << said(0) << "\n---\n" << said(1);
    const int winner = refused(0) ? 1 : 0;
    EXPECT_TRUE(eventually([&] { return said(winner).find("cards; stop with SIGINT") != std::string::npos; }))
        << said(winner);
    EXPECT_FALSE(refused(winner)) << said(winner);
    // The refused run ends on its own: reap it before stopping the winner, so that on a loaded
    // machine the signal cannot overtake the exit that follows its refusal.
    int st[2] = {};
    const int loser = 1 - winner;
    const bool ended = eventually([&] { return waitpid(runs[loser], &st[loser], WNOHANG) == runs[loser]; });
    EXPECT_TRUE(ended) << said(loser);
    for (int i = 0; i < 2; ++i) {
        if (i == loser && ended) continue;
        kill(runs[i], SIGTERM);
        waitpid(runs[i], &st[i], 0);
    }
    EXPECT_TRUE(WIFEXITED(st[loser])) << said(loser);
    EXPECT_EQ(WEXITSTATUS(st[loser]), 1);
}

// A reset the card takes stops its processor at once, daemon and all, and the daemon starts again
// when the card's boot script has played again; a power-off keeps it down until power comes back.
// The script plays on the chassis clock, which runs as many times real time as the cards' clocks.
TEST_F(Launcher, ResetCardRebootsOnItsScriptAndPowerOffKeepsItDown) {
    constexpr uint32_t kBootMs = 3000;
    swd_sim_state_t *st = nullptr;
    ASSERT_EQ(swd_sim_state_open((root_ + "/" SWD_SIM_STATE_FILE).c_str(), &st), 0);
    swd_sim_slot_t &lc = st->slots[1];
    char why[96];
    ASSERT_EQ(swd_sim_post_parse("0xE0@0,0xF5@1000,0xA0@3000", lc.post_script, &lc.post_len, why, sizeof why), 0) << why;
    setenv("SWD_CLOCK_SCALE", "step", 1);  // the launcher's scale, not this, reaches the cards
    start(SWD_STANDIN, "", {"--clock-scale", "10", "--reboot"});
    unsetenv("SWD_CLOCK_SCALE");
    ASSERT_TRUE(eventually([&] { return in_main_loop(1) && in_main_loop(27); })) << out();
    EXPECT_GE(swd_sim_load(&st->clock_ms), kBootMs);  // not before its boot was done
    EXPECT_EQ(card(1)["clock"], "10");
    EXPECT_EQ(card(27)["clock"], "10");
    EXPECT_NE(out().find("chassis clock started, 10 times real time"), std::string::npos) << out();

    struct Step {
        uint32_t op;
        const char *said;
    } steps[] = {{SWD_SIM_OP_WARM, "card 1: warm-reset: its processor stops with its daemon (pid "},
                 {SWD_SIM_OP_COLD, "card 1: cold-reset: its processor stops with its daemon (pid "},
                 {SWD_SIM_OP_POWER_OFF, "card 1: power-off: its processor stops with its daemon (pid "}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.said);
        const pid_t old = pid_of(1), child = std::atoi(card(1)["child"].c_str());
        const pid_t rp = pid_of(27);
        fs::remove(view(1) + "/run/standin.state");
        const uint32_t at = swd_sim_load(&st->clock_ms);
        ASSERT_EQ(swd_sim_deliver(st, 27, 1, 0, s.op, 0), 0);
        EXPECT_TRUE(eventually([&] { return gone(old) && gone(child); })) << out();
        EXPECT_NE(out().find(s.said + std::to_string(old) + ")"), std::string::npos) << out();
        if (s.op == SWD_SIM_OP_POWER_OFF) {
            // Down until powered on: a while of chassis time later it still has no daemon.
            EXPECT_TRUE(eventually([&] { return swd_sim_load(&st->clock_ms) > at + 2 * kBootMs; })) << out();
            EXPECT_EQ(pid_of(1), 0);
            EXPECT_EQ(launched(1), old);
            ASSERT_EQ(swd_sim_deliver(st, 27, 1, 0, SWD_SIM_OP_POWER_ON, 0), 0);
        }
        ASSERT_TRUE(eventually([&] { return pid_of(1) > 0; })) << out();
        EXPECT_NE(pid_of(1), old);
        EXPECT_EQ(launched(1), pid_of(1));
        EXPECT_GE(swd_sim_load(&st->clock_ms), at + kBootMs);
        EXPECT_EQ(pid_of(27), rp);  // the other cards run on
    }
    EXPECT_EQ(stop(SIGTERM), 0) << out();  // a reset is no failure
    EXPECT_EQ(out().find("FAILED"), std::string::npos) << out();
    swd_sim_state_close(st);
}

// A card whose boot fails never runs its daemon under --reboot: the launcher says so, once.
TEST_F(Launcher, FailedBootIsSaidOnceAndItsDaemonDoesNotStart) {
    swd_sim_state_t *st = nullptr;
    ASSERT_EQ(swd_sim_state_open((root_ + "/" SWD_SIM_STATE_FILE).c_str(), &st), 0);
    swd_sim_slot_t &lc = st->slots[1];
    char why[96];
    ASSERT_EQ(swd_sim_post_parse("0xE0@0,0xF5@100!", lc.post_script, &lc.post_len, why, sizeof why), 0) << why;
    start(SWD_STANDIN, "", {"--clock-scale", "10", "--reboot"});
    ASSERT_TRUE(eventually([&] { return in_main_loop(27) && in_main_loop(21); })) << out();
    const std::string said = "card 1: its boot failed (POST code 0xf5): its daemon will not start";
    ASSERT_TRUE(eventually([&] { return out().find(said) != std::string::npos; })) << out();
    const uint32_t at = swd_sim_load(&st->clock_ms);
    EXPECT_TRUE(eventually([&] { return swd_sim_load(&st->clock_ms) > at + 2000; })) << out();
    EXPECT_EQ(pid_of(1), 0);
    const std::string o = out();
    EXPECT_EQ(o.find(said), o.rfind(said)) << o;  // once
    EXPECT_EQ(stop(SIGTERM), 0) << out();
    swd_sim_state_close(st);
}

TEST_F(Launcher, BadClockScaleIsAUsageError) {
    for (const char *scale : {"0", "-2", "abc", "2x", "nan", "inf", "1001", ""}) {
        SCOPED_TRACE(scale);
        const auto [status, text] = run_to_end(std::string("--clock-scale '") + scale + "'");
        EXPECT_EQ(status, 2);
        EXPECT_NE(text.find(std::string("clock scale '") + scale + "' is not a number above 0"), std::string::npos) << text;
    }
    swd_sim_state_t *st = nullptr;
    ASSERT_EQ(swd_sim_state_open((root_ + "/" SWD_SIM_STATE_FILE).c_str(), &st), 0);
    EXPECT_EQ(swd_sim_load(&st->run_pid), 0u);  // nothing was run
    swd_sim_state_close(st);
}

TEST_F(Launcher, MissingDaemonIsAClearFailure) {
    const auto [status, text] = run_to_end("--daemon " + dir_ + "/nothing --dsd " SWD_DSD);
    EXPECT_EQ(status, 1);
    EXPECT_NE(text.find("no card daemon at " + dir_ + "/nothing"), std::string::npos) << text;
}

// A route processor holding mastership whose daemon dies, or which is pulled out, leaves the
// arbitration: its request, mastership and HA status go, so that its peer can take over. A line
// card's death touches nobody's arbitration.
TEST_F(Launcher, DeadOrPulledOutMasterLeavesTheArbitration) {
    start();
    ASSERT_TRUE(eventually([&] { return in_main_loop(1) && in_main_loop(27); })) << out();
    swd_sim_state_t *st = nullptr;
    ASSERT_EQ(swd_sim_state_open((root_ + "/" SWD_SIM_STATE_FILE).c_str(), &st), 0);
    auto hold = [&] {
        swd_sim_store(&st->slots[27].arb, 0x1);
        swd_sim_store(&st->slots[27].ha_status, 2);
        swd_sim_store(&st->arb_owner[0], 27);
    };
    auto released = [&] {
        return swd_sim_load(&st->arb_owner[0]) == 0 && swd_sim_load(&st->slots[27].arb) == 0 &&
               swd_sim_load(&st->slots[27].ha_status) == 0;
    };
    hold();
    const pid_t lc = pid_of(1);
    ASSERT_EQ(kill(lc, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return out().find("card 1: FAILED") != std::string::npos; })) << out();
    EXPECT_EQ(swd_sim_load(&st->arb_owner[0]), 27u);
    EXPECT_EQ(swd_sim_load(&st->slots[27].ha_status), 2u);

    ASSERT_EQ(kill(pid_of(27), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return out().find("card 27: FAILED") != std::string::npos; })) << out();
    EXPECT_TRUE(released()) << swd_sim_load(&st->arb_owner[0]);

    hold();
    ASSERT_EQ(system((std::string(SWD_SIM_TOOL) + " remove " + root_ + " 27 >/dev/null").c_str()), 0);
    EXPECT_TRUE(released());
    EXPECT_EQ(stop(SIGTERM), 1);
    swd_sim_state_close(st);
}

#ifdef SWD_SLOTWARDEN
// The real daemon on every card: each reaches its main loop (its mark on standard error and the
// trace line in its main ring, with no start-up step left unbuilt), a killed one is reported, the
// rest stop cleanly.
TEST_F(Launcher, RealDaemonOnThreeCards) {
    start(SWD_SLOTWARDEN, SWD_TEST_HAL_DIR);
    ASSERT_TRUE(eventually([&] { return said_main_loop(1) && said_main_loop(21) && said_main_loop(27); })) << out();
    for (int s : {1, 21, 27}) {
        SCOPED_TRACE(s);
        EXPECT_NE(slurp(view(s) + "/run/slotwarden.swd_main.ring").find("[MAIN]: Slotwarden start-up complete, entering main loop"),
                  std::string::npos);
        EXPECT_EQ(slurp(view(s) + "/run/syslog.log").find("STARTUP_COMPLETE"), std::string::npos);
    }
    const pid_t lc = launched(1), fc = launched(21), rp = launched(27);
    ASSERT_GT(lc, 0);
    ASSERT_EQ(kill(lc, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] {
        return out().find("card 1: FAILED: its daemon (pid " + std::to_string(lc) + ") was killed by signal 9") !=
               std::string::npos;
    })) << out();
    EXPECT_EQ(stop(SIGTERM), 1) << out();
    EXPECT_EQ(out().find("card 21: FAILED"), std::string::npos) << out();
    EXPECT_EQ(out().find("card 27: FAILED"), std::string::npos) << out();
    for (pid_t pid : {lc, fc, rp}) EXPECT_TRUE(gone(pid)) << pid;
}
#endif

} // namespace
