// The default modular chassis under `swd_sim run`, every card on its own build, watched at the
// master RP: a line card taken out and put back, a line card's daemon shut down by the process
// manager (the shutdown update event, then SIGTERM), and a line card's daemon killed with SIGKILL
// and started again (the cached reset reason reported, the master's record of the card kept); last,
// the chassis stopped, every daemon sent the shutdown update event first. One chassis serves the
// scenarios in order.
//
// The master learns of insertions, removals and POST codes from the system controller, which reads
// them from its I/O FPGA; only the system controller's own build (the 32-bit ARM build beside this
// one, under qemu-arm) does so: where the test build stands in for it, those checks are skipped.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chassis_e2e.h"

namespace {

using namespace chassis_e2e;

// The lines of a trace ring that hold needle (a ring file is text lines between fill bytes).
std::vector<std::string> lines_with(const std::string &ring, const std::string &needle) {
    std::vector<std::string> out;
    std::istringstream in(ring);
    for (std::string line; std::getline(in, line);) {
        line.erase(0, line.find_first_not_of('\0'));
        if (has(line, needle)) out.push_back(line);
    }
    return out;
}

// The first I/O FPGA reset reason of a card's information ("(0x...)"), whatever the instance's
// label: a daemon that names its instances labels the line by that name.
std::string first_reset_reason(const std::string &info) {
    for (const std::string &line : lines_with(info, " Reset Reason ")) {
        const size_t eq = line.find("= ");
        if (eq != std::string::npos) return line.substr(eq + 2);
    }
    return "";
}

// The card's entry in the master's OIR information, up to its separator line.
std::string card_entry(const std::string &oir, int slot) {
    const size_t p = oir.find(cat(kSlotLine, slot, "\n"));
    if (p == std::string::npos) return "";
    return oir.substr(p, oir.find("-----", p) - p);
}

class OirHistoryE2e : public SharedChassis<OirHistoryE2e> {
public:
    static constexpr int kWaitS = 40;

protected:
    static void SetUpTestSuite() { chassis_.start({"swd_oir_e2e"}); }

    static std::string events() { return ring(kMaster, "swd_sm_event"); }
    static bool ready_at_master(int slot) { return has(events(), ready_trace(slot)); }
    // Every other card ready at the master, the system controller (the slowest) included.
    static bool chassis_up() { return every_ready(events()); }
    static bool listed(int slot) { return has(oir_list().out, cat(kSlotLine, slot, "\n")); }
    // A one-line command to the card's process-manager stand-in, as the process manager sends it.
    static bool pm_send(int slot, const std::string &line) {
        const std::string path = cat(chassis_.root(), "/slot", slot, "/run/pm_slotwarden.sock");
        sockaddr_un a{};
        if (path.size() >= sizeof a.sun_path) return false;
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool ok = sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
                        ssize_t(line.size());
        close(fd);
        return ok;
    }
};

TEST_F(OirHistoryE2e, EveryCardIsReadyAtTheMaster) {
    ASSERT_TRUE(eventually(chassis_up, 120)) << diag();
    if (!sc_own_build()) printf("system controller on the test build: presence and POST codes do not reach the master\n");
}

// The line of a text that begins with prefix ("" when none).
std::string line_starting(const std::string &text, const std::string &prefix) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return line;
    return "";
}

// What the master exports to the management agent, read as an operator reads it: the inventory,
// the OIR and event histories; and a line card's own register views (its node scope).
TEST_F(OirHistoryE2e, MasterExportsInventoryAndHistoriesAndCardsTheirRegisters) {
    ASSERT_TRUE(eventually(chassis_up, 120)) << diag();
    ToolRun inv;
    EXPECT_TRUE(eventually([&] {
        inv = mgmt(kMaster, "/controller/slotwarden/inventory/summary/slotwarden_inv_summary");
        return has(line_starting(inv.out, "0/2 "), "CARD_READY");
    })) << inv.out << inv.err;
    EXPECT_TRUE(has(line_starting(inv.out, "0/2 "), "PQX7K-LC36-FH")) << inv.out;
    EXPECT_TRUE(has(inv.out, "key   slot  pid")) << inv.out;
    const ToolRun oir = mgmt(kMaster, "/controller/slotwarden/oir-history");
    EXPECT_EQ(0, oir.status) << oir.err;
    EXPECT_TRUE(has(oir.out, "OIR Events as seen by Master (0/27)")) << oir.out;
    EXPECT_TRUE(has(oir.out, "   0/2     PQX7K-LC36-FH")) << oir.out;
    const ToolRun events = mgmt(kMaster, "/controller/slotwarden/event-history/brief/location[0/1]");
    EXPECT_TRUE(has(events.out, "Card Event History as seen by Master (0/27)")) << events.out << events.err;
    EXPECT_TRUE(has(events.out, "CARD_READY")) << events.out;
    // A line card's node scope: its own registers, named and read.
    const ToolRun regs = mgmt(1, "/controller/slotwarden/iofpga/register/cpu/register_location[0/1]/block[0]");
    EXPECT_EQ(0, regs.status) << regs.err;
    EXPECT_TRUE(has(regs.out, "IOFPGA_CARD_INFO")) << regs.out;
    EXPECT_TRUE(has(line_starting(regs.out, "3 "), "SLOT_ID")) << regs.out;
    // Its slot register, read by offset (12): the slot in its low bits.
    const ToolRun slot = mgmt(1, "/controller/slotwarden/iofpga/register/cpu/register_location[0/1]/offset[0xc]/data");
    const std::string row = line_starting(slot.out, "0 ");
    EXPECT_TRUE(has(row, " 12 ") && has(row, "0x")) << slot.out << slot.err;
    EXPECT_EQ(1ul, std::strtoul(row.substr(row.find("0x")).c_str(), nullptr, 16) & 0x1F) << row;
    // The master holds no other card's registers, and no card answers past its window.
    const ToolRun other = mgmt(kMaster, "/controller/slotwarden/iofpga/register/cpu/register_location[0/1]/block[0]");
    EXPECT_TRUE(has(line_starting(other.out, "0 "), "(not found)")) << other.out << other.err;
    const ToolRun far = mgmt(1, "/controller/slotwarden/iofpga/register/mb/register_location[0/1]/offset[17ffc]/data");
    EXPECT_TRUE(has(far.out, "(not found)")) << far.out << far.err;
}

// The cards' own SPI-flash views, read as an operator reads them: the route processors' boot-loader
// flashes (the standby boots from its backup copy) and a line card's I/O FPGA flashes (the second
// instance's chip does not answer its identification).
TEST_F(OirHistoryE2e, CardsShowTheirSpiFlashes) {
    ASSERT_TRUE(eventually(chassis_up, 120)) << diag();
    const ToolRun info = mgmt(kMaster, "/controller/slotwarden/bootloader/flash/info/flash_location[0/27]");
    EXPECT_EQ(0, info.status) << info.err;
    EXPECT_TRUE(has(info.out, "\n Primary SPI Flash : \n\nHW Info:\n    Manufacturer ID: Winbond (0xEF)\n")) << info.out;
    EXPECT_TRUE(has(info.out, "\n Backup SPI Flash : \n\nHW Info:\n    Manufacturer ID: Macronix (0xC2)\n")) << info.out;
    EXPECT_TRUE(has(info.out, "    Device Size    : 16 MB\n")) << info.out;
    EXPECT_TRUE(has(info.out, "       Image Name          Version   Build Date   (bytes)   Enabled   Note\n")) << info.out;
    EXPECT_TRUE(has(line_starting(info.out, "Bootloader  "), "YES    Active")) << info.out;
    EXPECT_FALSE(has(line_starting(info.out, "Bootloader (Backup)"), "Active")) << info.out;
    const ToolRun standby = mgmt(28, "/controller/slotwarden/bootloader/flash/info/flash_location[0/28]");
    EXPECT_TRUE(has(line_starting(standby.out, "Bootloader (Backup)"), "Active")) << standby.out << standby.err;
    EXPECT_FALSE(has(line_starting(standby.out, "Bootloader  "), "Active")) << standby.out;
    const ToolRun status = mgmt(kMaster, "/controller/slotwarden/bootloader/flash/status/flash_location[0/27]");
    EXPECT_EQ(0, status.status) << status.err;
    EXPECT_TRUE(has(status.out, "\n Backup SPI Flash: \n\n    Block Protection        : ")) << status.out;
    EXPECT_TRUE(has(status.out, "    Protected Region        : Full\n")) << status.out;
    EXPECT_TRUE(has(line_starting(status.out, "    Write to Status Register: "), "abled")) << status.out;
    EXPECT_TRUE(has(line_starting(status.out, "    Status Register         : "), "0x")) << status.out;
    const ToolRun lc = mgmt(1, "/controller/slotwarden/iofpga/flash/info/flash_location[0/1]");
    EXPECT_TRUE(has(lc.out, "\nIOFPGA: \n\nHW Info:\n    Manufacturer ID: Micron (0x20)\n")) << lc.out << lc.err;
    EXPECT_TRUE(has(lc.out, "    Device Size    : 8 MB\n")) << lc.out;
    EXPECT_TRUE(has(lc.out, "\nDB FPGA                   (Failed to read meta data for DB FPGA image)\n")) << lc.out;
    // The second instance has no title and no HW Info block: its content follows the first's.
    const size_t second = lc.out.find("Programmed Content:", lc.out.find("Programmed Content:") + 1);
    EXPECT_TRUE(second != std::string::npos && lc.out.find("HW Info:", second) == std::string::npos) << lc.out;
    // The views leave no block held: a second reading finds the flashes free.
    const ToolRun again = mgmt(kMaster, "/controller/slotwarden/bootloader/flash/status/flash_location[0/27]");
    EXPECT_FALSE(has(again.out, "busy")) << again.out;
}

TEST_F(OirHistoryE2e, RemovedCardLeavesTheMastersListAndComesBackToCardReady) {
    if (!sc_own_build()) GTEST_SKIP() << "the system controller runs the test build (no ARM build beside this one)";
    ASSERT_TRUE(eventually([] { return chassis_up() && listed(2); }, 120)) << diag();
    const size_t readies = count(events(), "0/2 - In state CARD_READY");
    ASSERT_TRUE(sim("remove", 2));
    // The system controller's presence map reaches the master, whose machine for the card runs the
    // removal: the card leaves the list every client gets.
    EXPECT_TRUE(eventually([] { return has(events(), "0/2 - Received ev_removed"); })) << diag();
    EXPECT_TRUE(eventually([] { return !listed(2); })) << oir_list().out;
    const std::string after_removal = events();
    const size_t removed_at = after_removal.rfind("0/2 - Received ev_removed");
    EXPECT_NE(std::string::npos, after_removal.find("0/2 - In state IDLE", removed_at)) << after_removal;
    EXPECT_TRUE(has(run_file(kMaster, "syslog.log"), "OIR_REMOVED: PQX7K-LC36-FH removed from location 0/2"));
    for (int s : {1, 5, 21, 28, 29}) EXPECT_TRUE(listed(s)) << "slot " << s;
    // The standby RP hears it from the master and runs the removal on its own machine for the card.
    EXPECT_TRUE(eventually([] { return has(ring(28, "swd_main"), "0/2 - OIR event EV_REMOVED synced to slave RP"); }));
    EXPECT_TRUE(eventually([] { return has(ring(28, "swd_sm_event"), "0/2 - Received ev_removed"); }));

    ASSERT_TRUE(sim("insert", 2));
    EXPECT_TRUE(eventually([&] { return count(events(), "0/2 - In state CARD_READY") > readies; })) << diag();
    // (The restarted daemon's card information may reach the master before the system controller's
    // next presence map: the card then comes back without an insertion event.)
    EXPECT_TRUE(eventually([] { return listed(2); })) << oir_list().out;
    // The master's histories as the management agent reads them: the removal, newest first, and
    // the machine's event for it.
    const ToolRun oir = mgmt(kMaster, "/controller/slotwarden/oir-history/rack[0]/text");
    const size_t removed = oir.out.find("   REMOVED      0/2 ");
    EXPECT_NE(std::string::npos, removed) << oir.out << oir.err;
    const size_t discovered = oir.out.rfind("0/2 ");
    EXPECT_LE(removed, discovered) << oir.out;
    const ToolRun ev = mgmt(kMaster, "/controller/slotwarden/event-history/detail/location[0/2]");
    EXPECT_TRUE(has(ev.out, "EVENT: ev_removed")) << ev.out << ev.err;
}

TEST_F(OirHistoryE2e, ShutdownUpdateEventIsRecordedByTheMaster) {
    if (!sc_own_build()) GTEST_SKIP() << "the system controller runs the test build (no ARM build beside this one)";
    ASSERT_TRUE(eventually(chassis_up, 120)) << diag();
    const int pid = daemon_pid(5);
    ASSERT_GT(pid, 0) << diag();
    // The process manager's orderly stop: the shutdown update event, its answer, then SIGTERM.
    ASSERT_TRUE(pm_send(5, "update 1"));
    EXPECT_TRUE(eventually([] { return has(run_file(5, "pm_slotwarden.log"), "type=1 result=1"); })) << run_file(5, "pm_slotwarden.log");
    EXPECT_TRUE(has(ring(5, "swd_pm"), "[PM]: Update evt: CARD_SHUTDOWN from PM Id: "));
    // What led to the shutdown stays readable after the process.
    EXPECT_TRUE(has(run_file(5, "slotwarden.swd_main.dump"), "start-up complete, entering main loop"));
    // The card tells the system controller that its Admin VM goes down (POST code 0xA1); the
    // master's machine for the card records it.
    EXPECT_TRUE(eventually([] { return has(events(), "0/5 - Received ev_sysadmin_vm_shutdown"); })) << diag();
    EXPECT_TRUE(eventually([] { return has(events(), "0/5 - In state SYSADMIN_VM_GOING_DOWN"); }));
    const std::string rack = ring(kMaster, "swd_rack_capi");
    EXPECT_TRUE(has(rack, "0/5 - Received initial card POST code of 0xa1") || has(rack, "0/5 - Received updated card POST code of 0xa1"));

    ASSERT_EQ(0, kill(pid, SIGTERM));
    // The card's connection goes; the master keeps the card (it is still in its slot).
    EXPECT_TRUE(eventually([&] {
        for (const std::string &line : lines_with(ring(kMaster, "swd_rack_capi"), cat("0/5 - client slotwarden (PID=", pid, ",")))
            if (has(line, "card info connection info removed")) return true;
        return false;
    })) << diag();
    EXPECT_TRUE(listed(5));
}

TEST_F(OirHistoryE2e, KilledDaemonReportsTheCachedResetReasonAndTheMasterKeepsTheCardsRecord) {
    ASSERT_TRUE(eventually(chassis_up, 120)) << diag();
    const int pid = daemon_pid(1);
    ASSERT_GT(pid, 0) << diag();
    // The reset-cause register was cleared when the daemon took it at start-up; the reason it
    // reports lives on in the cache register. A reason of our own there shows where a restarted
    // daemon takes it from.
    ToolRun peek = tool(1, {"-n", "-c", "peek", "-a", "0x88"});
    EXPECT_TRUE(has(peek.out, " => Address 0x88: 0x0\n")) << peek.out << peek.err;
    ASSERT_EQ(0, tool(1, {"-n", "-c", "poke", "-a", "0x2c", "-d", "0x80000040"}).status);
    const std::string card_events_before = events();
    const std::vector<std::string> before = lines_with(card_events_before, "[SM EVENT]: 0/1 - ");
    ASSERT_FALSE(before.empty());
    const size_t syncs = count(ring(kMaster, "swd_rack_capi"), sync_trace(1));

    ASSERT_EQ(0, kill(pid, SIGKILL));
    EXPECT_TRUE(eventually([] { return has(diag(), "card 1: FAILED"); })) << diag();
    // The operator's way to start a card's daemon again: out and back in, once the master saw it
    // out (without the system controller's build, once the launcher's 10 ms presence watch did).
    ASSERT_TRUE(sim("remove", 1));
    if (sc_own_build()) {
        EXPECT_TRUE(eventually([] { return has(events(), "0/1 - Received ev_removed"); })) << diag();
    } else {
        usleep(300000);
    }
    ASSERT_TRUE(sim("insert", 1));
    EXPECT_TRUE(eventually([&] { return restarted(1, pid); })) << diag();
    EXPECT_TRUE(eventually([&] { return count(ring(kMaster, "swd_rack_capi"), sync_trace(1)) > syncs; })) << diag();

    // The restarted daemon reports the cached reason, on its own service and through the master.
    ToolRun info = tool(1, {"-n", "-c", "cardinfo"});
    EXPECT_EQ(0, info.status) << info.err;
    EXPECT_EQ("(0x80000040)", first_reset_reason(info.out)) << info.out;
    std::string entry;
    EXPECT_TRUE(eventually([&] {
        entry = card_entry(oir_list().out, 1);
        return first_reset_reason(entry) == "(0x80000040)";
    })) << entry;

    // Every record the master had of the card is still there, the new ones after them.
    EXPECT_TRUE(!sc_own_build() || eventually([] { return count(events(), "0/1 - In state CARD_READY") >= 2; })) << diag();
    const std::vector<std::string> after = lines_with(events(), "[SM EVENT]: 0/1 - ");
    const std::set<std::string> now(after.begin(), after.end());
    for (const std::string &line : before) EXPECT_TRUE(now.count(line)) << "lost: " << line;
    EXPECT_GE(after.size(), before.size());
    if (sc_own_build()) {
        EXPECT_TRUE(has(run_file(kMaster, "syslog.log"), "OIR_REMOVED: PQX7K-LC36-FH removed from location 0/1"));
    }
}

// Last: the chassis stopped as the process manager stops a node, every card's daemon hearing the
// shutdown update event before SIGTERM.
TEST_F(OirHistoryE2e, ChassisStopSendsEveryDaemonTheShutdownUpdateEvent) {
    ASSERT_TRUE(eventually([] { return daemon_pid(1) > 0 && ready_at_master(1); })) << diag();
    const size_t answered_5 = count(run_file(5, "pm_slotwarden.log"), " type=1 result=1");
    chassis_.stop();
    const std::string text = diag();
    EXPECT_TRUE(has(text, "chassis stopped")) << text;
    EXPECT_FALSE(has(text, "did not stop within")) << text;
    for (int s : {1, 2, 21, 27, 28, 29})
        EXPECT_TRUE(has(ring(s, "swd_pm"), "[PM]: Update evt: CARD_SHUTDOWN from PM Id: ")) << "slot " << s;
    // Every card but the route processors answers at once. A master RP answers once it gave up its
    // mastership and its rack service; the standby, going down too, may take the mastership over
    // meanwhile and wait for its own: the stop goes on without their answers.
    for (int s : {1, 2, 21, 29})
        EXPECT_TRUE(has(run_file(s, "pm_slotwarden.log"), " type=1 result=1")) << "slot " << s << "\n" << text;
    // A card whose daemon the test stopped earlier is sent nothing more.
    if (has(text, "card 5: FAILED")) {
        EXPECT_EQ(answered_5, count(run_file(5, "pm_slotwarden.log"), " type=1 result=1"));
    }
}

} // namespace
