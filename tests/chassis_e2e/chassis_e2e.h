// What the chassis end-to-end tests share: a simulated chassis created from a scenario in a
// directory of its own and run under `swd_sim run`, what its processes wrote, the client tool run
// as a card's operator, and a gtest base for a suite whose scenarios share one chassis in order.
#ifndef SWD_TESTS_CHASSIS_E2E_H
#define SWD_TESTS_CHASSIS_E2E_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../sim/tests/chassis_run.h"

namespace chassis_e2e {

using chassis_run::cat;
using chassis_run::slurp;
using ToolRun = chassis_run::Captured;

// The route processor that wins the first arbitration.
constexpr int kMaster = 27;
// Every card of the modular chassis, and every one but the master.
inline const std::vector<int> kAll = {1, 2, 5, 21, 27, 28, 29};
inline const std::vector<int> kRemote = {1, 2, 5, 21, 28, 29};
inline const std::string kSlotLine = "  Slot                     = ";

inline bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

inline size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

inline std::string card_address(int slot) { return cat("127.0.0.", slot + 2); }
// What the master's traces say when the card syncs its card information, and when its machine
// there reaches CARD_READY.
inline std::string sync_trace(int slot) { return cat("0/", slot, " - CAPI swd_rack_sync_my_cardinfo_cb"); }
inline std::string ready_trace(int slot) { return cat("0/", slot, " - In state CARD_READY"); }

// Every given card has been at CARD_READY in the master's state-machine events (a history; for a
// card's state now, Chassis::wait_state and Chassis::status).
inline bool every_ready(const std::string &events, const std::vector<int> &slots = kRemote) {
    for (int s : slots)
        if (!has(events, ready_trace(s))) return false;
    return true;
}

// The client tool started afresh by the operator of the card in slot.
inline ToolRun tool(int slot, const std::vector<std::string> &args, int timeout_ms = 90000) {
    std::vector<std::string> argv{"swd_client_tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return chassis_run::run_captured(SWD_CLIENT_TOOL, argv, nullptr, timeout_ms, {{"SWD_NODE_ADDR", card_address(slot)}});
}
inline ToolRun oir_list() { return tool(kMaster, {"-r", "-c", "reg_oirinfo"}); }
// Another operator tool of this build (name in its bin/), started afresh on the card in slot.
inline ToolRun op_tool(const std::string &name, int slot, const std::vector<std::string> &args,
                       std::vector<std::pair<std::string, std::string>> env = {}, int timeout_ms = 90000) {
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace_back("SWD_NODE_ADDR", card_address(slot));
    return chassis_run::run_captured((std::string(SWD_TOOL_DIR) + "/" + name).c_str(), argv, nullptr, timeout_ms, env);
}

struct Launch {
    const char *name;                        // of the directory: /tmp/<name>.XXXXXX
    const char *scenario = "modular";        // swd_sim create --scenario
    std::vector<std::string> run_args = {};  // to `swd_sim run` after this build's programs
};

class Chassis {
public:
    // Created and started, the launcher's output in run.log beside the chassis; this process's
    // tools find the chassis's directory daemon. Fatal failures say what did not happen.
    void start(const Launch &l) {
        char tmpl[64];
        snprintf(tmpl, sizeof tmpl, "/tmp/%s.XXXXXX", l.name);
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        top_ = tmpl;
        root_ = top_ + "/chassis";
        ASSERT_EQ(0, system(cat(SWD_SIM_TOOL, " create ", root_, " --scenario ", l.scenario, " >/dev/null").c_str()));
        for (const char *v : {"SWD_TEST_HAL", "SWD_SIM_ROOT", "SWD_RUN_DIR", "SWD_NODE_ADDR", "SWD_CLOCK_SCALE"}) unsetenv(v);
        setenv("SWD_DS_SOCKET", (root_ + "/run/swd_dsd.sock").c_str(), 1);
        launcher_ = chassis_run::spawn_logged(top_ + "/run.log", chassis_run::sim_run_args(root_, l.run_args), true);
        ASSERT_GT(launcher_, 0);
    }
    // The launcher's exit status (-1 when it was not running).
    int stop() {
        const int status = chassis_run::stop_process(launcher_);
        launcher_ = -1;
        return status;
    }
    // Only once everything passed: a failure leaves the chassis to look at.
    void remove() const {
        if (!top_.empty()) (void)!system(cat("rm -rf '", top_, "'").c_str());
    }

    const std::string &root() const { return root_; }
    // The launcher's log: which daemons it started and what became of the cards.
    std::string diag() const { return slurp(top_ + "/run.log"); }
    std::string run_file(int slot, const std::string &name) const { return slurp(cat(root_, "/slot", slot, "/run/", name)); }
    std::string ring(int slot, const char *name) const { return run_file(slot, cat("slotwarden.", name, ".ring")); }
    bool in_main_loop(int slot) const { return has(run_file(slot, "slotwarden.log"), "start-up complete, entering main loop"); }
    // "card N (KIND): slotwarden pid P on ...": the last such line names the running daemon.
    int daemon_pid(int slot) const {
        const std::string text = diag(), key = cat("card ", slot, " (");
        int pid = -1;
        for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1)) {
            size_t q = text.find(" pid ", p);
            if (q != std::string::npos) pid = atoi(text.c_str() + q + 5);
        }
        return pid;
    }
    // The launcher started another daemon for the card than old_pid.
    bool restarted(int slot, int old_pid) const {
        const int pid = daemon_pid(slot);
        return pid != old_pid && pid > 0;
    }
    // The system controller runs its own build (the 32-bit ARM one under qemu-arm): only that
    // build forwards presence and POST codes to the master.
    bool sc_own_build() const { return has(diag(), "card 29 (SC): slotwarden (32-bit ARM"); }
    // A chassis operation on a card: remove, insert, ...
    bool sim(const char *verb, int slot) const {
        return system(cat(SWD_SIM_TOOL, " ", verb, " ", root_, " ", slot, " >/dev/null 2>&1").c_str()) == 0;
    }
#ifdef SWD_MGMT_TOOL
    // The card's operational data under path, as the management agent's show prints it.
    ToolRun mgmt(int slot, const std::string &path) const {
        return chassis_run::run_captured(SWD_MGMT_TOOL, {"swd_mgmt", root_, cat(slot), path}, nullptr, 60000);
    }
#endif
    // Each card's state as the master records it (`swd_sim status`).
    std::string status() const {
        return chassis_run::run_captured(SWD_SIM_TOOL, {"swd_sim", "status", root_}, nullptr, 10000).out;
    }
    // The route processor holding the mastership now, as `swd_sim status` names it; -1 for none.
    int master() const {
        const std::string s = status(), key = "master: slot ";
        return s.rfind(key, 0) == 0 ? atoi(s.c_str() + key.size()) : -1;
    }
    // Until the card (which: a slot, or "all": every present card but the master's own) is in
    // state at the master (`swd_sim wait`); false, with what it saw on standard error, at the end.
    bool wait_state(const std::string &which, const char *state, int seconds = 60) const {
        const ToolRun r = chassis_run::run_captured(SWD_SIM_TOOL, {"swd_sim", "wait", root_, which, state, "--timeout", cat(seconds)},
                                                    nullptr, (seconds + 10) * 1000);
        if (r.status != 0) fprintf(stderr, "%s%s", r.out.c_str(), r.err.c_str());
        return r.status == 0;
    }

private:
    std::string top_, root_;
    pid_t launcher_ = -1;
};

// One chassis serves the suite's scenarios in order; the suite starts it in its SetUpTestSuite
// and names how long a scenario waits for the chassis unless it says otherwise (kWaitS).
template <typename Suite> class SharedChassis : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        chassis_.stop();
        if (!::testing::UnitTest::GetInstance()->Failed()) chassis_.remove();
    }

    static bool eventually(const std::function<bool()> &pred, int seconds = Suite::kWaitS) {
        return chassis_run::eventually(pred, seconds, 100);
    }
    static std::string diag() { return chassis_.diag(); }
    static std::string run_file(int slot, const std::string &name) { return chassis_.run_file(slot, name); }
    static std::string ring(int slot, const char *name) { return chassis_.ring(slot, name); }
    static bool in_main_loop(int slot) { return chassis_.in_main_loop(slot); }
    static int daemon_pid(int slot) { return chassis_.daemon_pid(slot); }
    static bool restarted(int slot, int old_pid) { return chassis_.restarted(slot, old_pid); }
    static bool sc_own_build() { return chassis_.sc_own_build(); }
    static bool sim(const char *verb, int slot) { return chassis_.sim(verb, slot); }
    static std::string status() { return chassis_.status(); }
#ifdef SWD_MGMT_TOOL
    static ToolRun mgmt(int slot, const std::string &path) { return chassis_.mgmt(slot, path); }
#endif
    static bool wait_state(const std::string &which, const char *state, int seconds = Suite::kWaitS) {
        return chassis_.wait_state(which, state, seconds);
    }

    static inline Chassis chassis_;
};

}  // namespace chassis_e2e

#endif
