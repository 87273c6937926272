// reimage_chassis_tool against a scriptable fake of the master's rack service, run in a card view
// of a simulated chassis (its kernel command line gives the platform family, its card.conf the
// card the tool runs on, its bin/ the fake lspci and pcimemwrite): each case checks the requests
// the fake received, the output, the exit status and the register writes recorded.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../client_session/testing/fake_rack.h"

namespace {

using chassis_run::cat;
using fake_rack::Card;
using fake_rack::Script;
using fake_rack::Server;

// Master RP 27, standby RP 28, line cards 1 and 5, fabric card 21; slot 2 present, not yet listed.
Script modular(uint32_t own_board = 0x6981, uint32_t major = 1, uint32_t minor = 0) {
    Script s;
    // In this fixture the values after the slot are a kind (0 for the line cards, 1 for the RPs, 3
    // for the fabric card), the board type and the name. The RPs add a hardware major and minor
    // version and a last value that is 1 only for the master. The own_board, major and minor
    // parameters change just the slot 27 card, so a case can vary the board the tool runs on and
    // leave the rest alone.
    s.cards = {{1, 0, 0x6982, "PQX-LC36"},           {5, 0, 0x6989, "PQX-LC24"},
               {21, 3, 0x6990, "PQX-FC"},            {27, 1, own_board, "PQX-RP", major, minor, 1},
               {28, 1, 0x6981, "PQX-RP", 1, 0, 0}};
    // Bit n stands for slot n. Bits 1, 5, 21, 27 and 28 match the listed cards; bit 2 has no card
    // entry, which gives the "1 card has not yet synced" warning and the "0/2: UNKNOWN" line.
    s.presence = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 21) | (1u << 27) | (1u << 28);
    return s;
}
// A fixed system is a single card in slot 0 that is its own master, so its USB reset is expected
// to carry slot 0.
Script fixed() {
    Script s;
    s.cards = {{0, 1, 0x60020100, "HVN-RP", 1, 0, 1}};
    return s;
}

// A run whose options are accepted sends this first; rejected option combinations are expected to
// send nothing.
const std::string kList = "oir mask=1";
// Gives the text form of a reset request. The cases pair mode 7 with the whole system, 8 with the
// remote cards, 2 with one card, 9 with USB and 10 with the diagnostic image. Boot is 1 for -i and
// 2 for -e, and "-" stands where a case expects no slot or boot choice.
std::string reset(int mode, const char *slot = "-", const char *boot = "-") {
    return cat("reset mode=", mode, " slot=", slot, " boot=", boot);
}

// The simulated trees and the fake server are built once and shared by the tests, so whatever a
// run leaves behind has to be cleared between cases: Server::reset() does it for the server and
// writes() for the register log.
class ReimageTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp() overwrites the X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/swd_reimage_tool_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        top_ = tmpl;
        for (const char *sc : {"modular", "fixed"})
            ASSERT_EQ(0, system(cat(SWD_SIM_TOOL, " create ", top_, "/", sc, " --scenario ", sc, " >/dev/null").c_str()));
        server_.start();
    }
    static void TearDownTestSuite() {
        // The server stops before its directory tree goes. The "!" on the system() call below uses
        // the result, as GCC still warns about an ignored one after a bare void cast.
        server_.stop();
        (void)!system(cat("rm -rf '", top_, "'").c_str());
    }
    // The tool in a card's view ("" : none), answering the prompt with in.
    static chassis_run::Captured run(const std::string &view, const std::vector<std::string> &args,
                                     const std::string &in = "") {
        // The cases list only the real arguments, so the program name is put in front here as
        // argv[0].
        std::vector<std::string> argv{"reimage_chassis_tool"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::pair<std::string, std::string>> env{{"SWD_CLOCK_SCALE", "10"}};
        // With no view the variable is removed from the test's own environment too, because a
        // child process inherits that by default and would otherwise find a simulated root.
        if (!view.empty()) env.push_back({"SWD_SIM_ROOT", top_ + "/" + view});
        else unsetenv("SWD_SIM_ROOT");
        auto r = chassis_run::run_captured(REIMAGE_TOOL, argv, &in, 30000, env);
        // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile
        // in a function that returns one.
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // The register writes pcimemwrite recorded in a view, taken away.
    static std::string writes(const std::string &view) {
        const std::string path = top_ + "/" + view + "/pcimemwrite.log";
        // A log that does not exist reads as empty text, which is how a case shows that no
        // register was written. Removing the file afterwards keeps one case's writes out of the
        // next case in the same view.
        std::ifstream f(path);
        std::string text((std::istreambuf_iterator<char>(f)), {});
        std::remove(path.c_str());
        return text;
    }
    static inline std::string top_;
    static inline Server server_;
};

// Runs one table of command lines through the same steps: load the script, run the tool, then
// compare status, output, requests and register writes. The rows cover prompts, option conflicts,
// slot checks, service failures and the choice between a reset request and a direct register
// write.
TEST_F(ReimageTool, CommandLinesToRequestsAndOutput) {
    const std::string rp = "modular/slot27", fx = "fixed/slot0";
    Script refused = modular();
    // A nonzero status with its text; the text must come back at the end of the tool's error
    // message, and the run must exit with 1.
    refused.reset = {16, "busy"};
    // Slot 1 gets the board type and version 0.2 that trigger the register path when the tool's
    // own card has them. Slot 27 stays at 1.0, so a tool that looked at the first listed card
    // would write registers and fail this case.
    Script first_listed_early = modular();
    first_listed_early.cards[0].board_type = 0x60020101;
    first_listed_early.cards[0].hw_major = 0, first_listed_early.cards[0].hw_minor = 2;
    // Slot 40 has no bit in a 32-bit presence mask. The tool must warn, ignore the entry and still
    // send its reset.
    Script wide = modular();
    wide.cards.push_back({40, 0, 0x6982, "PQX-LC36"});
    // Both writes are compared, in this order. The second is the one the tool announces: offset
    // 0x84 with value 0x20.
    const std::string kWrites = "0x18000050 4 0x2\n0x18000084 4 0x20\n";

    struct Case {
        const char *name;
        std::string view;
        std::vector<std::string> args;
        std::string in;
        Script script;
        int status;
        // Compared whole and in order, so an empty list asserts that nothing reached the service,
        // and {kList} that the run stopped before any reset.
        std::vector<std::string> requests;
        std::vector<std::string> out;  // each found in standard output, in this order
        std::string err;               // found in standard error ("" : none at all)
        // Left empty, it asserts that there were no register writes; only the early own board
        // expects some.
        std::string writes = "";
        std::string not_out = "";      // found nowhere in standard output
    } cases[] = {
        {"no platform", "", {"-n"}, "", modular(), 1, {}, {}, "ERROR: failed to find platform type from /proc/cmdline\n"},
        {"whole system, asked", rp, {}, "y\n", modular(), 0, {kList, reset(7)},
         {"Connecting to slotwarden rack scope CAPI service ...\nGetting a list of cards in the system ...\n",
          "WARNING: getting partial OIR list, 1 card has not yet synced its IDPROM data to Slotwarden. Depending on the "
          "state of the card, it might not get reimaged\n",
          "Following cards will be reset to restart reimage operation (only cards with SSD will go through reimage "
          "operation after boot up):\n  *   0/1: PQX-LC36\n  *   0/5: PQX-LC24\n",
          "  *  0/27: PQX-RP\n  *  0/28: PQX-RP\n  *   0/2: UNKNOWN\n",
          "\nProceed with the reimage operation of the system?  [y/n] \n", "\nPlease wait for cards to be reloaded ...\n"},
         ""},
        {"answered no", rp, {}, "n\n", modular(), 0, {kList}, {"Proceed with the reimage operation of the system? "}, ""},
        {"remote cards, the master left out", rp, {"-o", "-n"}, "", modular(), 0, {kList, reset(8)},
         {"  *   0/1: PQX-LC36\n", "  *  0/28: PQX-RP\n"}, "", "", "0/27"},
        {"one card, external PXE", rp, {"-n", "-l", "0/1", "-e"}, "", modular(), 0, {kList, reset(2, "1", "2")},
         {"Sending request to perform external PXE booting on 0/1 ...\n", "Card in 0/1 is being reloaded to start reimage operation\n"},
         ""},
        {"one card, prompt", rp, {"-l", "0/5", "-i"}, "y\n", modular(), 0, {kList, reset(2, "5", "1")},
         {"Proceed with the reimage operation of the card on 0/5? "}, ""},
        {"-l without -i or -e", rp, {"-l", "0/1"}, "", modular(), 1, {}, {},
         "ERROR: missing -i or -e option to indicate internal or external PXE boot option\n\nReimage Chassis Tool - v1.2.0"},
        {"-i without -l", rp, {"-i"}, "", modular(), 1, {}, {},
         "ERROR: option -i or -e option can only be used when location is provided with -l option\n"},
        {"-l with -o", rp, {"-o", "-l", "0/1", "-i"}, "", modular(), 1, {}, {},
         "ERROR: cannot combine '-l' options with either '-o' or '-u' option\n"},
        {"-o after -d", rp, {"-d", "-o"}, "", modular(), 1, {}, {}, "ERROR: cannot combine '-o' options with other boot mode\n"},
        {"-l names an empty slot", rp, {"-n", "-l", "0/3", "-i"}, "", modular(), 1, {kList}, {},
         "ERROR: Indicated location doesn't appear to have a card inserted\n"},
        {"-u the master", rp, {"-u", "0/27"}, "y\n", modular(), 0, {kList, reset(9, "27")},
         {"Please insert the USB media in 0/27 and confirm to proceed with the reimage operation of the system? "}, ""},
        {"-u the standby", rp, {"-u", "0/28"}, "", modular(), 1, {kList}, {},
         "ERROR: Indicated slot: 28 is not master RP\nReimage of whole chassis is not supported from secondary RP. Try from "
         "Master RP.\n"},
        {"-u a line card", rp, {"-u", "0/1"}, "", modular(), 1, {kList}, {},
         "ERROR: Indicate location is not a valid RP card type. Exiting!\n"},
        {"-u an absent slot", rp, {"-u", "0/4"}, "", modular(), 1, {kList}, {},
         "ERROR: Indicated location 0/4 is not present in system card list. Exiting!\n"},
        {"diag image", rp, {"-d"}, "y\n", modular(), 0, {kList, reset(10)},
         {"Proceed with reloading the system to boot manufacturing diagnostic image? "}, ""},
        // A refused reset is a failure of the run.
        {"reset refused", rp, {"-n"}, "", refused, 1, {kList, reset(7)}, {},
         "ERROR: Failure to perform system-wide reimage operation: busy\n"},
        {"list entry past the table", rp, {"-n", "-o"}, "", wide, 0, {kList, reset(8)}, {},
         "WARNING: OIR list entry with invalid slot number of 40 ignored\n"},
        // The card the tool runs on decides the register path, not the first card listed.
        {"own board early: register path", rp, {"-n"}, "", modular(0x60020101, 0, 2), 1, {kList},
         {"Board type 0x60020101 with HW version 0.2: resetting it through CPU-IOFPGA register 0x84 with value 0x20\n"},
         "ERROR: the board did not reset after its reset register was written\n", kWrites},
        {"own board 0.4: request", rp, {"-n"}, "", modular(0x60020101, 0, 4), 0, {kList, reset(7)}, {}, ""},
        {"own board 1.0: request", rp, {"-n"}, "", modular(0x60020100, 1, 0), 0, {kList, reset(7)}, {}, ""},
        {"first listed early, own not", rp, {"-n"}, "", first_listed_early, 0, {kList, reset(7)}, {}, ""},
        {"fixed: -u then -d", fx, {"-u", "-d"}, "", fixed(), 1, {}, {}, "ERROR: cannot combine '-d' options with other boot mode\n"},
        {"fixed: -d then -u", fx, {"-n", "-d", "-u"}, "", fixed(), 0, {kList, reset(9, "0")},
         {"\nPlease wait for system to be reloaded ...\n"}, ""},
        {"fixed: no -l there", fx, {"-l", "0/1"}, "", fixed(), 1, {}, {}, "Sorry, unrecognized option 'l'\n\nReimage Chassis Tool"},
    };
    for (const Case &c : cases) {
        // Has to come before the run: the expected lists name only the requests of the case
        // itself.
        Server::reset(c.script);
        auto r = run(c.view, c.args, c.in);
        fake_services::expect_run(c.name, r, c.status, c.out, c.err);
        EXPECT_EQ(c.requests, Server::seen()) << c.name;
        // Without a view there is no simulated card directory to hold a log.
        if (!c.view.empty()) {
            EXPECT_EQ(c.writes, writes(c.view)) << c.name;
        }
        // Guarded because find("") matches at position 0 and would fail each case that leaves
        // not_out empty.
        if (!c.not_out.empty()) {
            EXPECT_EQ(std::string::npos, r.out.find(c.not_out)) << c.name << "\n" << r.out;
        }
    }
}

TEST_F(ReimageTool, HelpPerFamily) {
    auto r = run("modular/slot27", {"-h"});
    EXPECT_EQ(0, r.status);
    // Position 0 means the banner opens the output. The match ends at the bracket, so the text
    // inside it can change without breaking the test.
    EXPECT_EQ(0u, r.out.find("\nReimage Chassis Tool - v1.2.0 (")) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("\nUSAGE: reimage_chassis_tool [-h | -n] [-o | -d] [-l <location> {-i | -e}]\n       "
                         "reimage_chassis_tool -u <rp_location>\n\n"));
    r = run("fixed/slot0", {"--help"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("\nUSAGE: reimage_chassis_tool [-h | -n] [-u] [-d] \n\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\t-u: reimage the system with USB media\n"));
    EXPECT_NE(std::string::npos, r.out.find("SWD_DS_SOCKET"));
    // Help has to work where no platform can be found, although a real run fails there; the text
    // then has the fixed family's options.
    r = run("", {"--help"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("[-u] [-d]")) << r.out;
    // The option itself is valid here, so the failure can only come from the stray word after it.
    r = run("modular/slot27", {"-n", "extra"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find("ERROR: unexpected argument 'extra'\n")) << r.err;
}

}  // namespace
