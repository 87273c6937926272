// iofpga_wdog_test_tool run as a program against a card view of a simulated chassis (no daemon):
// each case checks its output, exit status and the watchdog control register the card model kept.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../sim/tests/chassis_run.h"

namespace {

using chassis_run::cat;

// The scenario's RP: its I/O FPGA register block at BAR 0x10000000 + 0x8000000 of dev/mem.
constexpr off_t kWdogCtrl = 0x18000060;

// Runs the real tool as a child process and then reads the watchdog register straight from the
// simulated card's dev/mem file, so the tool's words are checked against what it did. One chassis
// is created for the whole suite in a temporary folder and removed at the end. The register
// therefore keeps its value from one tool run to the next, and the command-line test relies on
// that. run decides through SWD_SIM_ROOT whether the tool sees a card at all.
class WdogTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/swd_wdog_tool_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        top_ = tmpl;
        ASSERT_EQ(0, system(cat(SWD_SIM_TOOL, " create ", top_, "/c --scenario modular >/dev/null").c_str()));
    }
    // The folder goes away with whatever the tests left in it; the result is dropped on purpose,
    // so a failed removal does not fail the suite.
    static void TearDownTestSuite() { (void)!system(cat("rm -rf '", top_, "'").c_str()); }

    static std::string view() { return top_ + "/c/slot27"; }
    static chassis_run::Captured run(const std::vector<std::string> &args, bool on_card = true) {
        // The bare name becomes argv[0], which the tool prints in its usage text; HelpAndUsage
        // expects exactly this name.
        std::vector<std::string> argv{"iofpga_wdog_test_tool"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::pair<std::string, std::string>> env{{"SWD_SIM_MODEL_LIBS", SWD_SIM_MODEL_LIB}};
        // Without a simulation root the library finds no I/O FPGA (no lspci is run at all).
        if (on_card) env.push_back({"SWD_SIM_ROOT", view()});
        else unsetenv("SWD_SIM_ROOT");
        return chassis_run::run_captured(WDOG_TOOL, argv, nullptr, 30000, env);
    }
    static uint32_t ctrl() {
        // If the read fails, the low byte stays 0xEF, or 239, a count that no case expects.
        uint32_t v = 0xDEADBEEF;
        int fd = open((view() + "/dev/mem").c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(4, pread(fd, &v, 4, kWdogCtrl));
        close(fd);
        return v;
    }
    static inline std::string top_;
};

// The rows form one sequence on one register, so their order matters. A refused command expects
// the count the row before it left: "-s 3" sets 1, and "-s 1", which is refused, must still find
// 1. Adding or moving a row can change what the following rows should expect.
TEST_F(WdogTool, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out, *err;
        int64_t count;  // low byte of the control register afterwards
        // Whether the usage text is expected on standard error after the message.
        bool usage = false;
    } cases[] = {
        {{"-d"}, 0, "Watchdog successfully disabled\n", "", 255},
        {{"-s", "2"}, 0, "Watchdog successfully configured\n", "", 1},
        {{"-s", "508"}, 0, "Watchdog successfully configured\n", "", 254},
        {{"-s", "3"}, 0, "Watchdog successfully configured\n", "", 1},
        {{"-s", "1"}, 1, "", "ERROR: invalid timeout value of 1 seconds\n", 1},
        {{"-s", "509"}, 1, "", "ERROR: invalid timeout value of 509 seconds\n", 1},
        {{"-s", "12abc"}, 1, "", "ERROR: invalid timeout value '12abc'\n", 1},
        {{"-s"}, 1, "", "ERROR: option '-s' needs a value\n", 1, true},
        {{"-k", "-g"}, 0, "Watchdog successfully kicked\n", "", 1},
        {{"-g"}, 0, "Watchdog state: Running\n", "", 1},
        {{"-d"}, 0, "Watchdog successfully disabled\n", "", 255},
        {{"-g"}, 0, "Watchdog state: Disabled\n", "", 255},
        {{"-t"}, 0, "Watchdog successfully triggered\n", "", 0},
        {{"-g"}, 0, "Watchdog state: Stage-1 Timeout\n", "", 0},
        {{"-d", "-t"}, 0, "Watchdog successfully disabled\n", "", 255},
        {{}, 0, "", "", 255},
        {{"-x"}, 1, "", "Sorry, unrecognized option 'x'\n", 255, true},
        {{"word"}, 1, "", "ERROR: unexpected argument 'word'\n", 255, true},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const auto &a : c.args) what += a + " ";
        auto r = run(c.args);
        EXPECT_EQ(c.status, r.status) << what << r.out << r.err;
        EXPECT_EQ(c.out, r.out) << what;
        // The expected text only has to open standard error, because usage may follow it; standard
        // output is compared whole.
        EXPECT_EQ(0u, r.err.find(c.err)) << what << r.err;
        // Checked both ways: usage must also stay away where the row does not ask for it.
        EXPECT_EQ(c.usage, r.err.find("USAGE: ") != std::string::npos) << what << r.err;
        // Just the low byte holds the count. Timeouts appear halved, 508 as 254 and 3 as 1, while
        // 255 is disabled and 0 is fired.
        EXPECT_EQ(uint32_t(c.count), ctrl() & 0xFF) << what;
    }
}

TEST_F(WdogTool, HelpAndUsage) {
    // Both spellings take different paths in the tool, getopt for one and a search of the
    // arguments for the other, and must print the same.
    for (const char *h : {"-h", "--help"}) {
        auto r = run({h});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        // The comparison ends at the bracket, so the date behind the version can change without
        // breaking the test.
        EXPECT_EQ(0u, r.out.find("\nIOFPGA Watchdog Library Test Tool - v0.1.0 (")) << r.out;
        EXPECT_NE(std::string::npos,
                  r.out.find("\nUSAGE: iofpga_wdog_test_tool -h | -s <timeout> | -k | -d | -t | -g \n\n\t-h: "));
        EXPECT_NE(std::string::npos, r.out.find("\t-s: set watchdog timeout value in seconds (2 ~ 508 seconds)\n"));
        // The expected line is 33 characters long: a tab, 30 characters of text and two newlines.
        // Comparing the tail shows that nothing is printed after it.
        EXPECT_EQ("\t-g: get current watchdog state\n\n", r.out.substr(r.out.size() - 33));
    }
}

TEST_F(WdogTool, WithoutAnIoFpgaEveryOperationFailsWithNoDevice) {
    // The tool goes on after the library fails to start, so two errors are expected, in this
    // order: the start, then the operation itself.
    auto r = run({"-g"}, false);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("ERROR: Failed to initialize IOFPGA watchdog library: Failure to find device ID for IOFPGA\n"
              "ERROR: failed to get watchdog state: No such device or address\n",
              r.err);
    r = run({"-k"}, false);
    EXPECT_EQ(1, r.status);
    // Searched for anywhere, since the library's start error is printed before it.
    EXPECT_NE(std::string::npos, r.err.find("ERROR: failed to kick watchdog: No such device or address\n"));
}

} // namespace
