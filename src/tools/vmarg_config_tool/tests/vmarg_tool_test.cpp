// vmarg_config_tool against a scriptable fake of the master's rack service: each case gives the
// card list and the answers, and checks the requests in order, what the tool printed and its
// exit status.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../client_session/testing/fake_rack.h"

namespace {

using fake_rack::Card;
using fake_rack::Script;
using fake_rack::Server;

// RP 27 (master), SC 29, line cards 1 and 5, fabric card 21.
Script chassis(uint32_t rp_board = 0x6981) {
    Script s;
    // The cards are deliberately out of slot order, with 27 first, so the ascending requests
    // expected below come from the tool and not from the list.
    s.cards = {{27, 1, rp_board, "PQX-RP", 1, 0, 1}, {1, 0, 0x6982, "PQX-LC36"}, {5, 0, 0x6989, "PQX-LC24"},
               {21, 3, 0x6990, "PQX-FC"}, {29, 14, 0x6985, "PQX-SC"}};
    // Gives slots 1, 5, 21, 27 and 29 the values 1, 2, 0, 0 and 2, which the expected output lines
    // repeat.
    for (uint32_t slot : {1u, 5u, 21u, 27u, 29u}) s.values[slot] = slot % 3;
    return s;
}

// These helpers build the text the fake records for a request. The tool fills in neither dev nor
// boot, and both are expected as "-".
std::string get(int slot) { return "get dev=- slot=" + std::to_string(slot) + " addr=60"; }
std::string set(int slot, int v) { return "set dev=- slot=" + std::to_string(slot) + " addr=60 data=" + std::to_string(v); }
std::string reset(int slot) { return "reset mode=2 slot=" + std::to_string(slot) + " boot=-"; }
// Comes first in every run that reaches the service, since the tool chooses its cards from this
// list.
const std::string kList = "oir mask=1";

// One server serves the whole suite; each case of the table loads its own script into it before
// the tool starts.
class VmargTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_.start(); }
    static void TearDownTestSuite() { server_.stop(); }
    static chassis_run::Captured run(const std::vector<std::string> &args) {
        // The tool takes its name in the usage text from this first argument, which HelpAndUsage
        // checks.
        std::vector<std::string> argv{"vmarg_config_tool"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = chassis_run::run_captured(VMARG_TOOL, argv, nullptr, 30000);
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    static inline Server server_;
};

TEST_F(VmargTool, CommandLinesToRequestsAndOutput) {
    Script rp6990 = chassis(0x6990);
    Script unsynced = chassis();
    // Bit 2 is set though no card is listed in slot 2: six present against five listed. Showing
    // all cards gives a warning, while naming 0/2 is an error.
    unsynced.presence = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 21) | (1u << 27) | (1u << 29);
    Script set_refused = chassis();
    // Only slot 5 refuses, in the middle of the walk, so the case can show that 21, 27 and 29 are
    // still handled.
    set_refused.refuse[5] = {3, "remote card busy"};
    Script get_refused = chassis();
    get_refused.refuse[21] = {1, ""};
    Script odd_reply = chassis();
    // The answer to the request for slot 1 names slot 40, which must be caught before it is used
    // as an index.
    odd_reply.reply_slot[1] = 40;
    // On board 0x6990 the RP in slot 27 is listed but not selected, so a reply naming it passes
    // the first two checks of answered_card and fails the third.
    Script unselected_reply = chassis(0x6990);
    unselected_reply.reply_slot[1] = 27;
    Script wide_entry = chassis();
    // An entry in the list with slot 40 is only skipped with a warning and the run succeeds,
    // unlike a reply with that slot, which ends it.
    wide_entry.cards.push_back({40, 0, 0x6982, "PQX-LC36"});
    Script overlisted = chassis();
    // Two slots present against five listed: the tool must give up after the list, with no get
    // request.
    overlisted.presence = (1u << 1) | (1u << 27);
    Script none_supported;
    // RP board 0x69B9 rules out both card types present here, so nothing is left to select.
    none_supported.cards = {{27, 1, 0x69B9, "PQX-RP", 1, 0, 1}, {29, 14, 0x6985, "PQX-SC"}};

    // An empty requests list is a check too: the tool must end before it asks the service for
    // anything. The status is 1 also when only one card was refused.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        Script script;
        int status;
        std::vector<std::string> requests;
        std::vector<std::string> out;  // each found in standard output, in this order
        std::string err;               // found in standard error ("" : none at all)
    } cases[] = {
        {"set out of range", {"-m", "6"}, chassis(), 1, {}, {}, "ERROR: out of range voltage margining value. Use value between -5 to +5.\n"},
        {"not a number", {"-m", "2x"}, chassis(), 1, {}, {}, "ERROR: out of range voltage margining value"},
        {"-6 is no option", {"-6"}, chassis(), 1, {}, {}, "Sorry, unrecognized option '6'\n"},
        {"reset alone", {"-r"}, chassis(), 1, {}, {}, "ERROR: warm reset option '-r' used without '-m' option\n"},
        {"bad location", {"-l", "zero/1"}, chassis(), 1, {}, {}, "ERROR: Invalid location of \"zero/1\"\n"},
        {"location past the backplane", {"-l", "0/40"}, chassis(), 1, {}, {},
         "ERROR: Failed to extract backplane slot ID from location \"0/40\"\n"},
        {"show all, ascending", {}, chassis(), 0, {kList, get(1), get(5), get(21), get(27), get(29)},
         {"Retrieving voltage margining value of the following supported cards:\n"
          "  Location  Card Type           Value (%) \n  --------  ------------------  ---------\n"
          "  0/1       PQX-LC36               1\n  0/5       PQX-LC24               2\n"},
         ""},
        {"show, then set ignored", {"-s", "-m", "3"}, chassis(), 0, {kList, get(1), get(5), get(21), get(27), get(29)},
         {"  0/29      PQX-SC                 2\n"}, "ERROR: other operation is already set, ignoring this option\n"},
        {"set all, then reset in order", {"-m", "-5", "-r"}, chassis(), 0,
         {kList, set(1, -5), set(5, -5), set(21, -5), set(27, -5), set(29, -5), reset(1), reset(5), reset(21), reset(27), reset(29)},
         {"Configuring the following cards with voltage margining value of -5%:\n", "  0/1 [PQX-LC36]: Configuring ... DONE\n",
          "  0/1 [PQX-LC36]: Resetting ... DONE\n", "  0/29 [PQX-SC]: Resetting ... DONE\n"},
         ""},
        {"one card", {"-l", "0/5", "-m", "4"}, chassis(), 0, {kList, set(5, 4)},
         {"Configuring the following card with voltage margining value of 4%:\n", "  0/5 [PQX-LC24]: Configuring ... DONE\n"}, ""},
        {"RP and SC left out on 0x6990", {"-s"}, rp6990, 0, {kList, get(1), get(5), get(21)}, {"0/21"}, ""},
        {"RP named on 0x6990", {"-l", "0/27", "-s"}, rp6990, 1, {kList}, {},
         "ERROR: Indicated location doesn't support voltage margining configuration feature.\n"},
        {"nothing supported", {}, none_supported, 1, {kList}, {},
         "ERROR: There are no cards in the system that support the voltage margining configuration feature\n"},
        {"present, not listed", {}, unsynced, 0, {kList, get(1), get(5), get(21), get(27), get(29)},
         {"WARNING: getting partial OIR list, 1 card has not yet synced its IDPROM data to Slotwarden. Depending on the "
          "state of the card, it might not be ready to perform voltage margining operation\n"},
         ""},
        {"named, present, not listed", {"-l", "0/2"}, unsynced, 1, {kList}, {},
         "ERROR: Indicated location doesn't appear to be reachable. Please try again later after the card boots\n"},
        {"named, absent", {"-l", "0/3"}, chassis(), 1, {kList}, {},
         "ERROR: Indicated location doesn't appear to have a card inserted\n"},
        {"more listed than present", {}, overlisted, 1, {kList}, {},
         "ERROR: getting more cards in OIR list than presence map. Exiting!\n"},
        // The walk goes on past a refused card, which is not reset; the run fails at its end.
        {"failed set", {"-m", "1", "-r"}, set_refused, 1,
         {kList, set(1, 1), set(5, 1), set(21, 1), set(27, 1), set(29, 1), reset(1), reset(21), reset(27), reset(29)},
         {"  0/5 [PQX-LC24]: Configuring ... (remote card busy)\n", "  0/21 [PQX-FC]: Configuring ... DONE\n"}, ""},
        {"failed get", {}, get_refused, 1, {kList, get(1), get(5), get(21), get(27), get(29)},
         {"  0/21      PQX-FC              (status = 1)\n", "  0/27      PQX-RP                 0\n"}, ""},
        {"reply slot past the table", {}, odd_reply, 1, {kList, get(1)}, {}, "ERROR: Invalid slot number of 40 received\n"},
        {"reply for an unselected card", {}, unselected_reply, 1, {kList, get(1)}, {},
         "ERROR: Card was not selected on received slot number 27\n"},
        {"list entry past the table", {}, wide_entry, 0, {kList, get(1), get(5), get(21), get(27), get(29)}, {},
         "WARNING: OIR list entry with invalid slot number of 40 ignored\n"},
    };
    for (const Case &c : cases) {
        // Loaded before the tool starts, so that the requests seen afterwards belong to this case
        // alone.
        Server::reset(c.script);
        auto r = run(c.args);
        fake_services::expect_run(c.name, r, c.status, c.out, c.err);
        // Compares the whole sequence, so an extra, missing or reordered request fails the case.
        EXPECT_EQ(c.requests, Server::seen()) << c.name;
    }
}

// All these runs end during option handling, before the tool connects, so no script is loaded.
TEST_F(VmargTool, HelpAndUsage) {
    auto r = run({"-h"});
    EXPECT_EQ(0, r.status);
    // Position 0 means the output begins with this text; the match stops at the bracket, leaving
    // the rest of the version line free.
    EXPECT_EQ(0u, r.out.find("\nVoltage Margining Configuration Tool - v1.0.0 (")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nUSAGE: vmarg_config_tool [-h] [-s | -m <val> [-r]] [-l <location>] \n\n"));
    EXPECT_NE(std::string::npos, r.out.find("\t-m: specify the voltage margining value to configure in % (e.g. 5 or -5)\n"));
    r = run({"--help"});
    EXPECT_EQ(0, r.status);
    // Only --help adds the session's environment variables; -h prints the usage text alone.
    EXPECT_NE(std::string::npos, r.out.find("SWD_DS_SOCKET"));
    r = run({"-m"});
    EXPECT_EQ(1, r.status);
    // The parser's own message must come first, followed by the usage text on standard error and
    // status 1.
    EXPECT_EQ(0u, r.err.find("ERROR: option '-m' needs a value\n\nVoltage Margining Configuration Tool")) << r.err;
    r = run({"-s", "extra"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find("ERROR: unexpected argument 'extra'\n")) << r.err;
}

}  // namespace
