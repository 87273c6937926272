// The simulation's own pieces: register-model framework, scenario descriptions, state and card
// files, the fake tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "inv.h"
#include "regmodel.h"
#include "vtrace.h"
#include "simtool.h"
#include "swd_seams.h"
#include "swd_sim_chassis.h"
#include "swd_sim_model.h"

namespace fs = std::filesystem;

namespace {

// ---- Register-model framework -------------------------------------------------------------

void start_timer(swd_sim::RegModel &m, uint32_t, uint32_t, uint32_t val) {
    // The lambda takes val by copy, since the parameter is gone when the action runs, but m by
    // reference, so the model must still exist then. A write of 0xAB to 0x14 shows up at 0x18 only
    // 1000 us later.
    m.after_us(1000, [&m, val] { m.set(0x18, val); });
}

// Each row gives a block offset, a reset value, the kind flags and an optional write hook.
// REG_KEEP rows hold their contents across reset_registers(), the others go back to the reset
// value; only 0x14 has a hook.
constexpr swd_sim::RegSpec kTestRegs[] = {
    {0x00, 0x11, swd_sim::REG_RO | swd_sim::REG_KEEP, nullptr},
    {0x04, 0, swd_sim::REG_W1C, nullptr},
    {0x08, 0, swd_sim::REG_CLR_ONLY | swd_sim::REG_KEEP, nullptr},
    {0x0C, 0, swd_sim::REG_KEEP, nullptr},
    {0x10, 5, swd_sim::REG_RW, nullptr},
    {0x14, 0, swd_sim::REG_SELF_CLR, start_timer},
    {0x18, 0, swd_sim::REG_RW, nullptr},
};

// Drives one model through the register window calls: first the write rule of each kind, then a
// narrow store, the timed action, the reset, and last a second model over part of the same block.
// The steps share one memory, so their order matters.
TEST(RegModel, RegisterKindsResetAndTimedActions) {
    swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
    // The array is indexed in words and the registers by byte offset, so mem[1] is 0x04 and mem[4]
    // is 0x10. The starting contents count: 0x04 begins as 0xF0, so writing 0x30 there leaves
    // 0xC0.
    alignas(8) static uint32_t mem[16] = {0x11, 0xF0, 0xFF, 0, 5};
    auto *m = new swd_sim::RegModel(sizeof mem, 0, kTestRegs);
    ASSERT_EQ(swd_win_attach_model(mem, sizeof mem, &swd_sim::RegModel::ops, m), 0);
    struct Case { uint32_t off, write, expect; };
    // The rows run in order and build on each other. The two at 0x08 start from 0xFF: writing 0x0F
    // leaves 0x0F, then writing 0xF0 leaves 0x0F & 0xF0 = 0, which shows that a cleared bit can't
    // be set again.
    const Case cases[] = {
        {0x00, 0x99, 0x11},  // read-only
        {0x04, 0x30, 0xC0},  // write 1 to clear
        {0x08, 0x0F, 0x0F},  // clear only
        {0x08, 0xF0, 0x00},
        {0x0C, 0x77, 0x77},
        {0x10, 0x12, 0x12},
        {0x14, 0xAB, 0x00},  // trigger reads back 0
    };
    // The last row also starts the timer through the hook on 0x14, which the checks on 0x18 below
    // depend on.
    for (const auto &c : cases) {
        swd_wr32(mem, c.off, c.write);
        EXPECT_EQ(swd_rd32(mem, c.off), c.expect) << std::hex << c.off;
    }
    // 0x04 holds 0xC0 here. Were this store handled as write 1 to clear, the register would read
    // 0; instead the low half simply becomes 0xFFFF.
    swd_wr16(mem, 0x04, 0xFFFF); // narrow stores reach memory and trigger nothing
    EXPECT_EQ(swd_rd32(mem, 0x04), 0xFFFFu);
    EXPECT_EQ(swd_rd32(mem, 0x18), 0u);
    // The timer was set for 1000 us, so a sleep of 1 ms is just enough to make it due.
    swd_sleep_ms(1);
    EXPECT_EQ(swd_rd32(mem, 0x18), 0xABu); // the action ran at the first access after its time
    // 0x10 was last written 0x12 and returns to its reset value 5, while 0x0C is a REG_KEEP
    // register and still holds 0x77 rather than its reset value 0.
    m->reset_registers();
    EXPECT_EQ(swd_rd32(mem, 0x10), 5u);
    EXPECT_EQ(swd_rd32(mem, 0x0C), 0x77u);
    EXPECT_EQ(swd_rd32(mem, 0x00), 0x11u);
    EXPECT_EQ(swd_win_detach_model(mem), 0);
    // A window that starts inside the block sees only its own registers.
    alignas(8) static uint32_t part[2];
    // The second argument is the block offset where the window starts. Eight bytes from 0x10 cover
    // 0x10 and 0x14 only, so 0x0C lies before the window and 0x18 after it.
    auto *p = new swd_sim::RegModel(sizeof part, 0x10, kTestRegs);
    ASSERT_EQ(swd_win_attach_model(part, sizeof part, &swd_sim::RegModel::ops, p), 0);
    EXPECT_FALSE(p->in_window(0x0C));
    // Accesses use offsets from the start of the window: 0x4 + 0x10 = 0x14, the self-clearing
    // trigger, hence the 0 read back. The window is detached without a sleep for the timer this
    // starts.
    swd_wr32(part, 0x4, 0xAB); // block offset 0x14
    EXPECT_EQ(swd_rd32(part, 0x4), 0u);
    EXPECT_EQ(swd_win_detach_model(part), 0);
}

// ---- Scenario descriptions ----------------------------------------------------------------

const std::string kHead = "name t\nplatform brenik\n";

TEST(Scenario, RejectsBadDescriptionsWithTheLine) {
    struct Case { std::string text, error; };
    const Case cases[] = {
        {kHead + "cardx 1 LC\n", "line 3: unknown keyword 'cardx'"},
        {kHead + "card 32 LC\n", "line 3: slot '32' is not 0..31"},
        {kHead + "card -1 LC\n", "line 3: slot '-1' is not 0..31"},
        {kHead + "card 1 LC\ncard 1 FC\n", "line 4: slot 1 described twice"},
        {kHead + "card 1 XX\n", "line 3: unknown card kind 'XX'"},
        {kHead + "card 1 LC fpga_id=12z\n", "line 3: bad number '12z' for fpga_id"},
        {kHead + "card 1 LC colour=1\n", "line 3: unknown key 'colour'"},
        {kHead + "card 1 LC fpga_id\n", "line 3: 'fpga_id' is not key=value"},
        {kHead + "card 1 LC bar=0x10000800\n", "line 3: bar must be page-aligned"},
        {kHead + "card 1 LC bar=0xF7000000\n", "line 3: bar must be page-aligned"},
        {kHead + "card 1 LC bar=0x100000000\n", "line 3: bad number '0x100000000' for bar"},
        {kHead + "card 1 LC devid=0x102\n", "line 3: devid must be 0x100 or 0x101"},
        {kHead + "card 1 LC bar3=0xFFFF0000\n", "line 3: bar3 must be page-aligned and fit below 4 GiB"},
        {kHead + "card 1 LC\nuio 1 0x1000 0x1000 a/b\n", "line 4: uio name must be 1..63 characters without '/'"},
        {kHead + "card 1 LC\nuio 1 0x1000 0 X\n", "line 4: bad uio address or size"},
        {kHead + "card 1 LC\nuio 2 0x1000 0x1000 X\n", "line 0: uio for slot 2 which has no card"},
        {"platform p\ncard 1 LC\n", "line 0: no name"},
        {"name a b\n", "line 1: name takes one plain word"},
        {"name t\nplatform $(reboot)\n", "line 2: platform takes one plain word"},
        {kHead, "line 0: no card"},
        {kHead + std::string(500, 'x') + "\n", "line 3: line too long"},
        {kHead + "card 1 LC\ninv 1 sensor hot 1 name=x\n", "line 4: 'hot' is not temp, volt or curr"},
        {kHead + "card 1 LC\ninv 1 fan 1\n", "line 4: 'fan': an entry starts with 'sensor'"},
        {kHead + "card 1 LC\ninv 1\n", "line 4: inv takes SLOT sensor"},
        {kHead + "card 1 LC\ninv 32 sensor temp 1 name=x\n", "line 4: slot '32' is not 0..31"},
        {kHead + "card 1 LC\ninv 2 sensor temp 1 name=x\n", "line 0: inv for slot 2 which has no card"},
        {kHead + "card 1 LC\n" + [] {
             std::string t;
             for (int i = 0; i <= INV_SENSOR_ENTRIES_MAX; i++) t += "inv 1 sensor temp " + std::to_string(i) + " name=T\n";
             return t;
         }(),
         "line 1028: more than 1024 inv lines for slot 1"},
    };
    // Each case gets a fresh Scenario and error string, so nothing left by one refused text can
    // affect the next.
    for (const auto &c : cases) {
        swd_sim::Scenario sc;
        std::string err;
        EXPECT_FALSE(swd_sim::parse_scenario(c.text, sc, err)) << c.text;
        // rfind with position 0 can only match at the start, so this is a prefix test: the message
        // may go on after the expected text, but it must begin with the line number and reason.
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    }
    std::string path, err;
    // Scenarios are looked up by name: a name that climbs out through .. is refused, just as an
    // unknown one is.
    EXPECT_FALSE(swd_sim::scenario_path("../etc/passwd", path, err));
    EXPECT_FALSE(swd_sim::scenario_path("nosuch", path, err));
    ASSERT_TRUE(swd_sim::scenario_path("modular", path, err)) << err;
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    swd_sim::Scenario sc;
    // The named scenario must get through the same parser that refused the texts above. The counts
    // below only pin its rough shape: exactly two RP cards and at least five cards in all.
    ASSERT_TRUE(swd_sim::parse_scenario(text, sc, err)) << err;
    int rps = 0;
    for (const auto &c : sc.cards) rps += c.kind == SWD_SIM_KIND_RP;
    EXPECT_EQ(rps, 2);
    EXPECT_GE(sc.cards.size(), 5u);
}

// ---- State, card files and the fake tools ------------------------------------------------

class SimRoot : public ::testing::Test {
protected:
    // Gives every SimRoot test its own chassis in dir_/c with a single card in slot 3, and points
    // the environment at that card's view. Programs started by a test inherit the variable. A
    // failed ASSERT here keeps the test body from running.
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/swd_sim_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string err;
        ASSERT_TRUE(swd_sim::parse_scenario(kHead + "card 3 LC devid=0x101 fpga_id=0x42\n", sc_, err)) << err;
        ASSERT_TRUE(swd_sim::create_chassis(dir_ + "/c", sc_, SWD_SIM_TOOL, err)) << err;
        setenv(SWD_SIM_ROOT_ENV, (dir_ + "/c/slot3").c_str(), 1);
    }
    // The variable belongs to the whole process, so it is cleared before the folder it names is
    // removed; otherwise later tests would see a view that no longer exists.
    void TearDown() override {
        unsetenv(SWD_SIM_ROOT_ENV);
        fs::remove_all(dir_);
    }
    std::string dir_;
    swd_sim::Scenario sc_;
};

// Checks that broken inputs are told apart by error code: a file that isn't a chassis gives EINVAL
// and a missing one ENOENT. A card file that can't be used gives EINVAL too, with the line of a
// bad value reported through the last argument.
TEST_F(SimRoot, StateAndCardFilesAreChecked) {
    std::string err;
    // SetUp has already made a chassis in this folder, so a second create must refuse it and not
    // overwrite it.
    EXPECT_FALSE(swd_sim::create_chassis(dir_ + "/c", sc_, SWD_SIM_TOOL, err));
    EXPECT_NE(err.find("already holds a chassis"), std::string::npos);
    swd_sim_state_t *st = nullptr;
    std::ofstream(dir_ + "/junk") << "not a chassis";
    EXPECT_EQ(swd_sim_state_open((dir_ + "/junk").c_str(), &st), EINVAL);
    EXPECT_EQ(swd_sim_state_open((dir_ + "/none").c_str(), &st), ENOENT);
    swd_sim_card_t card;
    int line = 0;
    ASSERT_EQ(swd_sim_card_load((dir_ + "/c/slot3/card.conf").c_str(), &card, &line), 0);
    EXPECT_EQ(card.slot, 3u);
    EXPECT_EQ(card.pci_dev_id, 0x101u);
    std::ofstream(dir_ + "/bad.conf") << "slot 3\nbar 0x10zz\n";
    EXPECT_EQ(swd_sim_card_load((dir_ + "/bad.conf").c_str(), &card, &line), EINVAL);
    EXPECT_EQ(line, 2);
    // Its one line is well formed, so what gets this file refused is what it lacks.
    std::ofstream(dir_ + "/short.conf") << "slot 3\n";
    EXPECT_EQ(swd_sim_card_load((dir_ + "/short.conf").c_str(), &card, &line), EINVAL);
    std::string out;
    ASSERT_TRUE(swd_sim::show_chassis(dir_ + "/c", out, err)) << err;
    EXPECT_NE(out.find("chassis t "), std::string::npos);
    // The row shows the fpga_id given in SetUp, 0x42, padded to eight hex digits.
    EXPECT_NE(out.find("3    LC   yes     on    0x00000042"), std::string::npos) << out;
}

// Calls the fake tools directly with argument lists, in the view that SetUp put in the
// environment. The steps build on each other: the logs read back hold what the earlier calls left,
// and the variable is unset last because the tools refuse to work without it.
TEST_F(SimRoot, FakeToolsAnswerOnlyForTheirView) {
    std::string out;
    EXPECT_EQ(swd_sim::fake_lspci({"lspci", "-d", "5357:101"}, out), 0);
    EXPECT_NE(out.find("Device 5357:101"), std::string::npos);
    // Assigning within the argument empties out and still passes the same string, so text from the
    // call before can't satisfy or spoil the check. The only card has device ID 101: a filter for
    // 100 finds nothing, which is still success.
    EXPECT_EQ(swd_sim::fake_lspci({"lspci", "-vd", "5357:100"}, out = ""), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(swd_sim::fake_lspci({"lspci", "-d", "zz:1"}, out), 1);
    // The selector attached, its vendor left out: the memory lines the reimage tool cuts its base from.
    EXPECT_EQ(swd_sim::fake_lspci({"lspci", "-vd:101"}, out = ""), 0);
    EXPECT_NE(out.find("\tMemory at 10000000 (32-bit"), std::string::npos) << out;
    // pcimemwrite writes nothing: it checks and records its words.
    EXPECT_EQ(swd_sim::fake_pcimemwrite({"pcimemwrite", "0x18000084", "4", "0x20"}, out), 0);
    // Refused in turn: a width of 3, a value of 0x100 that doesn't fit in one byte, an address
    // that isn't a number, and a missing value. Each row has at least three words, which bad[2] in
    // the message relies on.
    for (std::vector<std::string> bad : {std::vector<std::string>{"pcimemwrite", "0x10", "3", "1"},
                                         {"pcimemwrite", "0x10", "1", "0x100"}, {"pcimemwrite", "x", "4", "1"},
                                         {"pcimemwrite", "0x10", "4"}})
        EXPECT_EQ(swd_sim::fake_pcimemwrite(bad, out), 1) << bad[2];
    std::ifstream writes(dir_ + "/c/slot3/pcimemwrite.log");
    std::string written((std::istreambuf_iterator<char>(writes)), {});
    // Exactly one line: the four refused calls must leave no trace in the log.
    EXPECT_EQ(written, "0x18000084 4 0x20\n");
    EXPECT_EQ(swd_sim::fake_setpci({"setpci", "-s", "01:00.0", "CAP_EXP+0x10.w=0x20"}, out), 0);
    std::ifstream log(dir_ + "/c/slot3/setpci.log");
    std::string line;
    std::getline(log, line);
    // The log keeps the arguments as given, without the program name.
    EXPECT_EQ(line, "-s 01:00.0 CAP_EXP+0x10.w=0x20");
    // Device nodes are never made outside the view, and never as real devices.
    EXPECT_EQ(swd_sim::fake_mknod({"mknod", "/dev/mem", "c", "1", "1"}, out), 1);
    // This path starts with the view's own folder but resolves to dir_/c/x, one level above the
    // view, so comparing only the beginning of the path would let it through.
    EXPECT_EQ(swd_sim::fake_mknod({"mknod", dir_ + "/c/slot3/dev/../../x", "c", "1", "1"}, out), 1);
    EXPECT_EQ(swd_sim::fake_mknod({"mknod", dir_ + "/c/slot3/dev/sda", "b", "8", "0"}, out), 1);
    EXPECT_EQ(swd_sim::fake_mknod({"mknod", dir_ + "/c/slot3/dev/mem", "c", "1", "1"}, out), 1); // exists
    fs::remove(dir_ + "/c/slot3/dev/mem");
    // The same request that was refused while the file existed works once it is gone. Although it
    // asks for a character device, the result is a regular file.
    EXPECT_EQ(swd_sim::fake_mknod({"mknod", dir_ + "/c/slot3/dev/mem", "c", "1", "1"}, out), 0) << out;
    EXPECT_TRUE(fs::is_regular_file(dir_ + "/c/slot3/dev/mem"));
    unsetenv(SWD_SIM_ROOT_ENV);
    EXPECT_EQ(swd_sim::fake_lspci({"lspci", "-d", "5357:101"}, out), 1);
    EXPECT_NE(out.find("SWD_SIM_ROOT is not set"), std::string::npos);
}

struct Ran {
    int rc;
    std::string out, err;
};

// Runs the tool through the shell and collects both output streams. args is pasted in unquoted, so
// the shell splits it into words and paths in it must not contain spaces. The two output files are
// reused, so each call replaces the text of the last.
Ran run_tool(const std::string &args, const std::string &dir) {
    const std::string o = dir + "/tool.out", e = dir + "/tool.err";
    std::string cmd = std::string(SWD_SIM_TOOL) + " " + args + " >" + o + " 2>" + e;
    int st = std::system(cmd.c_str());
    auto slurp = [](const std::string &p) {
        std::ifstream f(p);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    // system() returns a wait status, not an exit code. It is decoded only after a normal exit; -1
    // marks the rest and can't be confused with a real code, which is 0 to 255.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(o), slurp(e)};
}

// Pins the exit codes that scripts can rely on: 0 for success, 1 when a valid command fails, 2
// when the command line itself is wrong.
TEST_F(SimRoot, ProgramCommandLine) {
    auto run = [&](const std::string &args) { return run_tool(args, dir_).rc; };
    EXPECT_EQ(run("show " + dir_ + "/c"), 0);
    EXPECT_EQ(run("create " + dir_ + "/d --scenario modular"), 0);
    EXPECT_TRUE(fs::exists(dir_ + "/d/slot27/bin/lspci"));
    EXPECT_EQ(run("create " + dir_ + "/e --scenario nosuch"), 1);
    EXPECT_EQ(run("show " + dir_ + "/nothing"), 1);
    EXPECT_EQ(run("frobnicate"), 2);
}

// Help on standard output with 0; usage errors on standard error with 2; failures 1 with a reason.
TEST_F(SimRoot, HelpUsageErrorsAndFailures) {
    for (const char *h : {"--help", "-h"}) {
        Ran r = run_tool(h, dir_);
        EXPECT_EQ(r.rc, 0);
        EXPECT_NE(r.out.find("usage: swd_sim create ROOT --scenario NAME"), std::string::npos) << r.out;
        // The list in the help must match what the library reports, so a scenario that is added
        // shows up here without a change to the test.
        EXPECT_NE(r.out.find("scenarios: " + swd_sim::scenario_list() + ")"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("modular"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // A bad command line gets its reason and a pointer to the help, not the whole usage.
    for (const char *bad : {"", "frobnicate", "create", "create x --scenery modular", "show", "show a b",
                            "insert x", "remove x 32", "remove x -1", "run", "run x --daemon", "run x --bogus y",
                            "status", "wait x", "wait x 32 CARD_READY", "wait x 5 ready", "wait x all IDLE --timeout -1",
                            "wait x all IDLE --wait 1"}) {
        // The empty string in the list runs the tool with no arguments at all. Slot 32 and slot -1
        // are there because slots run from 0 to 31.
        Ran r = run_tool(bad, dir_);
        EXPECT_EQ(r.rc, 2) << bad;
        EXPECT_EQ(r.out, "") << bad;
        EXPECT_EQ(r.err.rfind("swd_sim: ", 0), 0u) << bad << ": " << r.err;
        EXPECT_NE(r.err.find("; see swd_sim --help\n"), std::string::npos) << bad << ": " << r.err;
        // One newline means one line: the reason and the pointer to the help share it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << bad << ": " << r.err;
    }
    Ran r = run_tool("create " + dir_ + "/e --scenario nosuch", dir_);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "swd_sim: no scenario 'nosuch'; scenarios: " + swd_sim::scenario_list() + "\n");
    // A regular file stands where a parent folder is needed, which makes the creation fail with
    // the system's own reason.
    std::ofstream(dir_ + "/file") << "x";
    r = run_tool("create " + dir_ + "/file/sub --scenario modular", dir_);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("cannot make " + dir_ + "/file/sub: Not a directory"), std::string::npos) << r.err;
    // Slot 4 is a valid number, so this is a failure with code 1 and not a usage error like slot
    // 32 above.
    r = run_tool("insert " + dir_ + "/c 4", dir_);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "swd_sim: slot 4 has no card in this chassis\n");
    // dir_ is the folder that holds the chassis, not the chassis itself, so the command must stop
    // before it starts anything.
    r = run_tool("run " + dir_ + " --daemon /bin/true", dir_);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("not a chassis made by swd_sim create"), std::string::npos) << r.err;
}

// A scenario file is a regular file of bounded size: a device or a FIFO is never read from.
TEST_F(SimRoot, ScenarioFilesAreBounded) {
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test; the
    // file type has to be checked without waiting for a writer.
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    // One byte over the limit, the smallest size that must be refused.
    std::ofstream(dir_ + "/big") << std::string(swd_sim::kMaxScenarioBytes + 1, '#');
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/zero", "not a regular file"},
        {dir_ + "/fifo", "not a regular file"},
        {dir_ + "/big", "larger than 1048576 bytes"},
        {dir_ + "/none", "No such file or directory"},
    };
    for (const auto &[file, why] : cases) {
        Ran r = run_tool("create " + dir_ + "/x --scenario-file " + file, dir_);
        EXPECT_EQ(r.rc, 1) << file;
        EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    }
    // All four refusals share the target dir_/x, and none of them may leave a state file behind.
    EXPECT_FALSE(fs::exists(dir_ + "/x/" SWD_SIM_STATE_FILE));
}

// Nothing already in a root is written through: a link inside it (dangling or not) stops create
// with nothing written outside.
TEST_F(SimRoot, CreateNeverFollowsALinkInsideTheRoot) {
    // This path is never created by the test, so the links below dangle, and if it exists
    // afterwards something was written through a link.
    const std::string outside = dir_ + "/outside";
    // Each of these names stands in the way of something create would put in the root, so each is
    // tried alone in a root of its own.
    for (const char *inside : {SWD_SIM_STATE_FILE, SWD_SIM_ROOT_MARKER, "slot3", "scenario"}) {
        SCOPED_TRACE(inside);
        const std::string root = dir_ + "/r_" + std::string(inside);
        fs::create_directories(root);
        fs::create_symlink(outside, root + "/" + inside);
        std::string err;
        EXPECT_FALSE(swd_sim::create_chassis(root, sc_, SWD_SIM_TOOL, err));
        EXPECT_FALSE(fs::exists(outside)) << err;
        // A refused root must not end up marked as a chassis. exists() follows links, so the
        // is_symlink test leaves out the round where the marker name is itself the planted link.
        EXPECT_FALSE(fs::exists(root + "/" SWD_SIM_ROOT_MARKER) && !fs::is_symlink(root + "/" SWD_SIM_ROOT_MARKER));
    }
    std::string err;
    EXPECT_FALSE(swd_sim::create_chassis("/", sc_, SWD_SIM_TOOL, err));
    EXPECT_NE(err.find("the machine's own root"), std::string::npos) << err;
}

// create marks the root and every card view: each view is a root the seams accept, the chassis
// folder itself too, while a copy without the marker is not.
TEST_F(SimRoot, CreateMarksTheRootAndItsViews) {
    EXPECT_TRUE(fs::is_regular_file(dir_ + "/c/" SWD_SIM_ROOT_MARKER));
    EXPECT_TRUE(fs::is_regular_file(dir_ + "/c/slot3/" SWD_SIM_ROOT_MARKER));
    // The environment still names slot 3's view. The answer changes as soon as the marker is
    // removed, so the marker is looked at on every call and not remembered from the first.
    EXPECT_NE(swd_sim_root(), nullptr);
    fs::remove(dir_ + "/c/slot3/" SWD_SIM_ROOT_MARKER);
    EXPECT_EQ(swd_sim_root(), nullptr);
    std::string out;
    EXPECT_EQ(swd_sim::fake_lspci({"lspci", "-d", "5357:101"}, out), 1);
    EXPECT_NE(out.find("is not a card view made by swd_sim create"), std::string::npos) << out;
}

// A daemon's ring written as the daemon writes it, under the card's run directory (by a child: a
// process keeps one ring per name).
void write_ring(const std::string &view, const char *ring, const std::vector<std::string> &lines) {
    // Flush first, so the child doesn't inherit a copy of output that the parent has still to
    // write.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Set in the child only, so the ring lands in the given view while the parent's own
        // environment stays as it was.
        setenv("SWD_RUN_DIR", (view + "/run").c_str(), 1);
        vtrace_set_process_name("slotwarden");
        vtrace_hdl_t h = nullptr;
        if (vtrace_open_internal(&h, ring, 64 * 1024, 1, "./t", "0123456789abcdef0123456789abcdef", nullptr) != 0) _exit(1);
        for (const auto &l : lines) vtrace_line(h, 1, "%s\n", l.c_str());
        // _exit leaves without running the exit handlers inherited from the test program. The code
        // tells the parent whether the ring could be opened.
        _exit(0);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    // A failed ASSERT in a helper returns from the helper only; the calling test is marked as
    // failed but carries on.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << ring;
}

// show words a card's boot by what the chassis knows (out, off) and its role by what its daemon
// traced; status and wait read each card's state from the master's ring.
TEST_F(SimRoot, ShowStatusAndWaitFromTheChassisAndTheDaemons) {
    std::string err;
    swd_sim::Scenario sc;
    // Three LC and two RP cards, with slot 4 left empty for the wait case that needs a slot
    // without a card.
    ASSERT_TRUE(swd_sim::parse_scenario(kHead + "card 0 LC\ncard 3 LC\ncard 5 LC\ncard 27 RP\ncard 28 RP\n", sc, err)) << err;
    const std::string root = dir_ + "/m";
    ASSERT_TRUE(swd_sim::create_chassis(root, sc, SWD_SIM_TOOL, err)) << err;
    swd_sim_state_t *st = nullptr;
    ASSERT_EQ(0, swd_sim_state_open((root + "/" SWD_SIM_STATE_FILE).c_str(), &st));
    // Slot 3 is now pulled and slot 5 present but without power. The tool runs as a separate
    // process and finds these changes in the state file.
    swd_sim_store(&st->slots[3].present, 0u);
    swd_sim_store(&st->slots[5].power, 0u);
    swd_sim_state_close(st);
    write_ring(root + "/slot0", "swd_main", {"[MAIN]: HW Arbitration Result = Slave Role"});
    write_ring(root + "/slot28", "swd_main", {"[MAIN]: HW Arbitration Result = Slave Role"});
    // Slot 28 has now traced both roles, in two different rings. This one must be written second:
    // the expected role is the one from the newest line over both rings.
    write_ring(root + "/slot28", "swd_isr", {"[ISR]: New HW Arbitration Result = Master Role"});

    Ran r = run_tool("show " + root, dir_);
    ASSERT_EQ(r.rc, 0) << r.err;
    // Picks one slot's row out of the last output. The leading newline and the padding to five
    // columns keep the number from matching elsewhere. r is captured by reference, so the same
    // lambda serves the later show run too; a slot without a row gives an empty string.
    auto row = [&](int slot) {
        const std::string key = "\n" + std::to_string(slot) + (slot < 10 ? "    " : "   ");
        size_t p = r.out.find(key);
        return p == std::string::npos ? std::string() : r.out.substr(p + 1, r.out.find('\n', p + 1) - p - 1);
    };
    EXPECT_NE(row(0).find(" slave  0x00 booted"), std::string::npos) << r.out;  // no "master" on slot 0
    EXPECT_EQ(row(3).substr(row(3).size() - 4), " out") << r.out;
    EXPECT_EQ(row(5).substr(row(5).size() - 4), " off") << r.out;
    EXPECT_NE(row(27).find(" -      0x00 booted"), std::string::npos) << r.out;
    EXPECT_NE(row(28).find(" master 0x00 booted"), std::string::npos) << r.out;  // the newer line wins
    EXPECT_NE(r.out.find("legend: "), std::string::npos) << r.out;
    // The role column is followed by the boot column, so slot 28's traced role doesn't match here.
    // The word at the end of a row marks the holder recorded in the chassis state, and none is set
    // yet.
    EXPECT_EQ(r.out.find(" master\n"), std::string::npos) << r.out;  // nobody holds the mastership

    // No route processor holds the mastership: status says so, wait times out.
    r = run_tool("status " + root, dir_);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("no master"), std::string::npos) << r.err;
    r = run_tool("wait " + root + " 0 CARD_READY --timeout 0.2", dir_);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("no master"), std::string::npos) << r.err;

    ASSERT_EQ(0, swd_sim_state_open((root + "/" SWD_SIM_STATE_FILE).c_str(), &st));
    // Makes slot 27 the holder of the mastership, so that status and wait now have a master whose
    // ring they can read.
    swd_sim_store(&st->arb_owner[0], 27u);
    swd_sim_state_close(st);
    // The number after the slash is the slot that a line is about, so this one ring describes
    // several cards. For slot 0 the last state counts, giving CARD_READY and not IDLE, and the
    // received event between them is no state.
    write_ring(root + "/slot27", "swd_sm_event",
               {"[SM EVENT]: 0/0 - In state IDLE", "[SM EVENT]: 0/0 - Received ev_card_info", "[SM EVENT]: 0/0 - In state CARD_READY",
                "[SM EVENT]: 0/5 - In state WAIT_CARD_INFO", "[SM EVENT]: 0/28 - In state CARD_READY",
                "[SM EVENT]: 0/27 - In transient state MASTER_RP"});
    r = run_tool("show " + root, dir_);
    // Slot 27 has traced no arbitration result, so its role stays "-" even though it holds the
    // mastership.
    EXPECT_NE(row(27).find(" -      0x00 booted master"), std::string::npos) << r.out;  // the chassis's holder
    r = run_tool("status " + root, dir_);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("master: slot 27"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n0    LC   yes     CARD_READY\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n3    LC   no      -\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n5    LC   yes     WAIT_CARD_INFO\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n27   RP   yes     MASTER_RP (transient) (the master's own card)\n"), std::string::npos) << r.out;

    struct Case {
        std::string args;
        int rc;
        const char *said;
    };
    // The short timeouts are for waits that can't succeed, since slot 5 is still in
    // WAIT_CARD_INFO. Slot 4 needs none: without a card there is nothing to wait for.
    const Case cases[] = {
        {"0 CARD_READY", 0, "slot 0: CARD_READY at the master (slot 27)"},
        {"5 CARD_READY --timeout 0.2", 1, "slot 5 is in WAIT_CARD_INFO"},
        {"all CARD_READY --timeout 0.2", 1, "slot 5 is in WAIT_CARD_INFO"},  // slot 3 is out, 27 the master
        {"4 CARD_READY", 1, "holds no card"},
    };
    for (const Case &c : cases) {
        r = run_tool("wait " + root + " " + c.args, dir_);
        EXPECT_EQ(r.rc, c.rc) << c.args << "\n" << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << c.args << "\n" << r.out << r.err;
    }
    // Slot 5 was the only card holding up "all". The states of slots 0 and 28 come from the
    // earlier lines of the same ring, which must still count after this second write.
    write_ring(root + "/slot27", "swd_sm_event", {"[SM EVENT]: 0/5 - In state CARD_READY"});
    r = run_tool("wait " + root + " all CARD_READY --timeout 5", dir_);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("every card: CARD_READY"), std::string::npos) << r.out;
}

// show maps the state read-only: a user who may only read the chassis can look at it.
TEST_F(SimRoot, ShowNeedsOnlyReadAccess) {
    const swd_sim_state_t *st = nullptr;
    ASSERT_EQ(swd_sim_state_open_ro((dir_ + "/c/" SWD_SIM_STATE_FILE).c_str(), &st), 0);
    EXPECT_EQ(swd_sim_load(&st->slots[3].present), 1u);
    swd_sim_state_close(st);
    // Permission bits don't hold root back, so the rest would prove nothing when run as root. The
    // read-only open above is checked for every user.
    if (geteuid() == 0) GTEST_SKIP() << "root reads and writes whatever the mode says";
    // This replaces the whole mode, leaving the owner nothing but read permission; a show that
    // opened the state for writing would fail here.
    fs::permissions(dir_ + "/c/" SWD_SIM_STATE_FILE, fs::perms::owner_read);
    Ran r = run_tool("show " + dir_ + "/c", dir_);
    EXPECT_EQ(r.rc, 0) << r.err;
}

// ---- UIO interrupts with their source registers ------------------------------------------

TEST(UioIrq, SourcesLatchBeforeTheTopBitsAndBadOnesChangeNothing) {
    char tmpl[] = "/tmp/swd_sim_irq.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string root = std::string(tmpl) + "/chassis";
    // This test doesn't use SimRoot, so it makes its own chassis, through the tool, and removes it
    // at the end.
    ASSERT_EQ(0, system((std::string(SWD_SIM_TOOL) + " create " + root + " --scenario fixed >/dev/null").c_str()));
    const std::string view = root + "/slot0";
    uint32_t uio = 0, count = 0;
    ASSERT_EQ(0, swd_sim_uio_find(view.c_str(), "IOFPGA-CPU", &uio));
    // Reads one 32-bit word of the device's register file. The file is opened afresh on every
    // call, so a change made by the tool's process is seen, and v stays 0 if nothing can be read.
    auto word = [&](uint32_t off) {
        uint32_t v = 0;
        std::ifstream f(view + "/dev/uio" + std::to_string(uio), std::ios::binary);
        f.seekg(off);
        f.read(reinterpret_cast<char *>(&v), sizeof v);
        return v;
    };
    struct Row {
        std::vector<swd_sim_irq_source_t> src;
        // After the good row come an offset that isn't a multiple of 4, the word at 0x100 where
        // the top bits themselves are latched, a source with no bits set, and an offset beyond the
        // range.
        int rc;
    } rows[] = {
        {{{0x170, 0x1}, {0x160, 0x12}}, EPIPE}, // nobody reads the device: latched and counted
        {{{0x172, 0x1}}, EINVAL},
        {{{0x100, 0x1}}, EINVAL},
        {{{0x174, 0x0}}, EINVAL},
        {{{0x1000, 0x1}}, ERANGE},
    };
    // Every row raises the same top bit, 0x400. EPIPE still means the raise took effect, while the
    // four refused rows must leave both the registers and count alone.
    for (const Row &r : rows) EXPECT_EQ(r.rc, swd_sim_raise_irq_sources(view.c_str(), uio, 0x400, r.src.data(), r.src.size(), &count));
    EXPECT_EQ(0x1u, word(0x170));
    EXPECT_EQ(0x12u, word(0x160));
    EXPECT_EQ(0x400u, word(0x100));
    EXPECT_EQ(0u, word(0x174));
    // Five calls but one interrupt: only the first row counted.
    EXPECT_EQ(1u, count);
    // The tool takes the same sources after the bits.
    EXPECT_EQ(0, system((std::string(SWD_SIM_TOOL) + " fault " + root + " 0 irq IOFPGA-CPU 0x8 0x120=0x2 >/dev/null").c_str()));
    EXPECT_EQ(0x2u, word(0x120));
    EXPECT_NE(0, system((std::string(SWD_SIM_TOOL) + " fault " + root + " 0 irq IOFPGA-CPU 0x8 0x121=0x2 2>/dev/null").c_str()));
    // Polled inputs are set, not latched, and raise nothing.
    EXPECT_EQ(0, system((std::string(SWD_SIM_TOOL) + " fault " + root + " 0 reg IOFPGA-CPU 0x18=2 0x120=0 >/dev/null").c_str()));
    // The reg command replaces a register's value, so it can also clear one: 0x120 goes from the
    // latched 2 back to 0.
    EXPECT_EQ(2u, word(0x18));
    EXPECT_EQ(0u, word(0x120));
    // Top bits add up: 0x400 from the direct call and 0x8 from the tool give 0x408. The refused
    // command and the reg command left the word as it was.
    EXPECT_EQ(0x408u, word(0x100));
    const swd_sim_irq_source_t unaligned{0x19, 1};
    EXPECT_EQ(EINVAL, swd_sim_uio_set_regs(view.c_str(), uio, &unaligned, 1));
    fs::remove_all(tmpl);
}

} // namespace
