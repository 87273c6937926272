// swd_client_tool against a scriptable fake of the node-scope and rack-scope services: the real
// program runs as a child process (found through a directory daemon of the test's own), and each
// case checks the requests the fake received, what the tool printed and its exit status.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../sim/tests/chassis_run.h"
#include "../../client_session/testing/fake_directory.h"
#include "loop_fixture.h"
#include "slotwarden_node_capi_server.h"
#include "slotwarden_rack_capi_server.h"

namespace {

// Field n is bit n % 8 of byte n / 8, so bit 10 is mask 0x04 in byte 1. A value set in a reply
// without its bit counts as absent for a reader that tests presence.
template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }
template <typename R> bool has(const R &r, unsigned bit) { return (r.present[bit / 8] >> (bit % 8)) & 1u; }

// What the fake answers; reset before every case.
struct Script {
    // Looked at by the card information handler alone; the other handlers answer regardless.
    bool silent = false;
    bool hang_up = false;      // the node service drops the connection instead of answering
    const char *iofpga_name = "IOFPGA";
    // 0 refuses nothing, because the counter is incremented before it is compared and so starts at
    // 1.
    int peek_fail_at = 0;      // the Nth peek (from 1) is refused
    // 0 acknowledges the reset; the cases that want a refusal set 16.
    int reset_status = 0;      // acknowledgement status of a reset
    bool full_cardinfo = true; // MACs, I/O FPGA list and boot-loader version present
    // Bits for slots 1, 5 and 27, the same slots whose cards r_reg_oir sends, so map and entries
    // agree.
    uint32_t presence = (1u << 1) | (1u << 5) | (1u << 27);
};
// Set by the test before it starts the tool, and only read by the handlers after that.
Script script;
// Guards requests, which the handlers fill on the service thread while the test body reads it.
std::mutex mu;
// One line of text for each request, in order of arrival; the cases compare the whole list.
std::vector<std::string> requests;
int peeks = 0;

void record(const std::string &r) {
    std::lock_guard<std::mutex> g(mu);
    requests.push_back(r);
}

using chassis_run::cat;

// Shows an absent field as "-", so that a case can tell "not sent" from a value of 0.
std::string opt(bool present, uint32_t v) { return present ? std::to_string(v) : std::string(1, '-'); }

// ci ends up pointing into the three vectors of keep, so the caller has to hold them until the
// reply has been sent.
void fill_card(vidl_cardinfo &ci, uint32_t slot, bool full, std::vector<uint8_t> *keep) {
    ci.slot = slot;
    // Slot 27 gets card type 1, which the card information case expects to see printed as RP.
    ci.card_type = slot == 27 ? 1 : 0;
    ci.board_type = 0x6981;
    ci.pid = const_cast<char *>("PQX-RP");
    ci.serial = const_cast<char *>("SN0001");
    ci.hw_ver_major = 1;
    ci.hw_ver_minor = 2;
    for (unsigned b : {VIDL_CARDINFO_SLOT_BIT, VIDL_CARDINFO_CARD_TYPE_BIT, VIDL_CARDINFO_BOARD_TYPE_BIT,
                       VIDL_CARDINFO_PID_BIT, VIDL_CARDINFO_SERIAL_BIT, VIDL_CARDINFO_HW_VER_MAJOR_BIT,
                       VIDL_CARDINFO_HW_VER_MINOR_BIT})
        mark(ci, b);
    keep[0] = {0xaa, 0xbb, 0xcc, 0xdd};  // short: padded
    keep[1] = {1, 2, 3, 4, 5, 6, 7, 8};  // long: cut
    // Sixteen bytes of the slot number make each image recognisable: the hex dump of slot 5 starts
    // with 05 05. The vector is filled before its data pointer is taken, since filling may
    // reallocate.
    keep[2].assign(16, uint8_t(slot));
    ci.idprom = keep[2].data();
    ci.idprom_size = keep[2].size();
    mark(ci, VIDL_CARDINFO_IDPROM_BIT);
    // The reduced card stops here: MACs and boot-loader version stay zero and, more to the point,
    // unmarked.
    if (!full) return;
    ci.mac_start = keep[0].data();
    ci.mac_start_size = keep[0].size();
    ci.mac_end = keep[1].data();
    ci.mac_end_size = keep[1].size();
    // The card information case expects this value to be printed as 1.2.3.
    ci.bootloader_ver = 0x03000102;
    mark(ci, VIDL_CARDINFO_MAC_START_BIT);
    mark(ci, VIDL_CARDINFO_MAC_END_BIT);
    mark(ci, VIDL_CARDINFO_BOOTLOADER_VER_BIT);
}

// ---- node-scope fake ----
void n_cardinfo(slotwarden_node_client_handle *c, vidl_get_cardinfo_msg *, uint32_t xid) {
    // Recorded before the script is consulted, so a case can show that the request arrived even
    // when no answer follows.
    record("cardinfo");
    if (script.silent) return;
    // Closing the connection in place of a reply lets the cases check that the tool ends with a
    // failure instead of waiting.
    if (script.hang_up) {
        slotwarden_node_client_disconnect(c, nullptr);
        return;
    }
    vidl_cardinfo ci{};
    // Declared in the handler so that the bytes outlive the send below.
    std::vector<uint8_t> keep[3];
    fill_card(ci, 27, script.full_cardinfo, keep);
    vidl_iofpga_info f{};
    f.name = const_cast<char *>(script.iofpga_name);
    f.version = 0x10002;
    f.backup = 1;
    f.reset_reason = 0x4;
    for (unsigned b : {VIDL_IOFPGA_INFO_NAME_BIT, VIDL_IOFPGA_INFO_VERSION_BIT, VIDL_IOFPGA_INFO_BACKUP_BIT,
                       VIDL_IOFPGA_INFO_RESET_REASON_BIT})
        mark(f, b);
    if (script.full_cardinfo) {
        // Points at the local f, which is fine because the reply is sent before the handler
        // returns.
        ci.iofpga = &f;
        ci.iofpga_count = 1;
        mark(ci, VIDL_CARDINFO_IOFPGA_BIT);
    }
    // The request's xid is handed back in the reply, as in the other handlers.
    slotwarden_node_cardinfo(c, &ci, 1, 0, xid);
}
// Answers the registration with an arbitration result straight away. Role 1 is what the hwarb case
// expects to read as Master.
void n_reg_arb(slotwarden_node_client_handle *c, vidl_register_hw_arb_notif_msg *, uint32_t xid) {
    record("reg_hwarb");
    vidl_hw_arb_info a{};
    a.slot = 27;
    a.role = 1;
    mark(a, VIDL_HW_ARB_INFO_SLOT_BIT);
    mark(a, VIDL_HW_ARB_INFO_ROLE_BIT);
    slotwarden_node_hw_arb_info(c, &a, 1, 0, xid);
}
void n_unreg_arb(slotwarden_node_client_handle *c, vidl_unregister_hw_arb_notif_msg *, uint32_t xid) {
    record("unreg_hwarb");
    // Left all zero with no bit marked; the tool is expected to take that as success and exit with
    // 0.
    vidl_swd_req_ack ack{};
    slotwarden_node_unregistered_hw_arb_notif(c, &ack, 1, 0, xid);
}
void n_peek(slotwarden_node_client_handle *c, vidl_dev_peek_msg *m, uint32_t xid) {
    const auto &r = m->rec;
    // Device and slot go through opt because the tool may leave them out; the address is recorded
    // in decimal, which peeks_from has to match.
    record(cat("peek dev=", opt(has(r, VIDL_DEV_PEEK_DEVICE_BIT), r.device), " slot=", opt(has(r, VIDL_DEV_PEEK_SLOT_BIT), r.slot),
               " addr=", r.address));
    vidl_dev_peek_done d{};
    d.address = r.address;
    // Derived from the address so that each register reads differently: 0x100 gives 0x5a5a0100. A
    // value printed beside the wrong address would show.
    d.data = r.address ^ 0x5a5a0000u;
    for (unsigned b : {VIDL_DEV_PEEK_DONE_ACK_BIT, VIDL_DEV_PEEK_DONE_ADDRESS_BIT, VIDL_DEV_PEEK_DONE_DATA_BIT}) mark(d, b);
    mark(d.ack, VIDL_SWD_REQ_ACK_STATUS_BIT);
    // Counts peeks since the last SetUp. With peek_fail_at at 3, the first two succeed and the
    // third carries status 5 and its text.
    if (++peeks == script.peek_fail_at) {
        d.ack.status = 5;
        d.ack.error_text = const_cast<char *>("bus error");
        mark(d.ack, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
    }
    slotwarden_node_dev_peek_done(c, &d, 1, 0, xid);
}
// The reply echoes address and data, so the tool has matching values to report.
void n_poke(slotwarden_node_client_handle *c, vidl_dev_poke_msg *m, uint32_t xid) {
    const auto &r = m->rec;
    record(cat("poke dev=", opt(has(r, VIDL_DEV_POKE_DEVICE_BIT), r.device), " addr=", r.address, " data=", r.data));
    vidl_dev_poke_done d{};
    d.address = r.address;
    d.data = r.data;
    for (unsigned b : {VIDL_DEV_POKE_DONE_ACK_BIT, VIDL_DEV_POKE_DONE_ADDRESS_BIT, VIDL_DEV_POKE_DONE_DATA_BIT}) mark(d, b);
    mark(d.ack, VIDL_SWD_REQ_ACK_STATUS_BIT);
    slotwarden_node_dev_poke_done(c, &d, 1, 0, xid);
}
// A reset request of either scope recorded, and the acknowledgement the script asks for.
vidl_card_reset_done reset_reply(const vidl_card_reset &r) {
    record(cat("reset mode=", r.reset_mode, " slot=", opt(has(r, VIDL_CARD_RESET_SLOT_BIT), r.slot), " boot=",
               opt(has(r, VIDL_CARD_RESET_BOOT_MODE_BIT), r.boot_mode)));
    vidl_card_reset_done d{};
    d.ack.status = script.reset_status;
    // The text is present even when the status is 0, so a tool that took the text alone for a
    // refusal would fail the successful reset cases.
    d.ack.error_text = const_cast<char *>("busy");
    mark(d.ack, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
    mark(d.ack, VIDL_SWD_REQ_ACK_STATUS_BIT);
    mark(d, VIDL_CARD_RESET_DONE_ACK_BIT);
    return d;
}
// The node reply names no slot; r_reset adds one to the same acknowledgement.
void n_reset(slotwarden_node_client_handle *c, vidl_card_reset_msg *m, uint32_t xid) {
    vidl_card_reset_done d = reset_reply(m->rec);
    slotwarden_node_card_reset_done(c, &d, 1, 0, xid);
}

// ---- rack-scope fake ----
void r_chassis(slotwarden_rack_client_handle *c, vidl_get_chassisinfo_msg *, uint32_t xid) {
    record("chassisinfo");
    vidl_chassisinfo ci{};
    ci.pi_chassis_type = 3;
    ci.pd_chassis_type = 0x44;
    // Thirteen characters, two more than the tool prints, so the case checks the cut to
    // FOX12345678.
    ci.serial = const_cast<char *>("FOX1234567890");
    ci.pid = const_cast<char *>("PQX-CHASSIS");
    for (unsigned b : {VIDL_CHASSISINFO_PI_CHASSIS_TYPE_BIT, VIDL_CHASSISINFO_PD_CHASSIS_TYPE_BIT,
                       VIDL_CHASSISINFO_SERIAL_BIT, VIDL_CHASSISINFO_PID_BIT})
        mark(ci, b);
    // Only the start address is sent. The missing end address must come out as zeros.
    uint8_t mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    ci.mac_start = mac;
    ci.mac_start_size = 6;
    mark(ci, VIDL_CHASSISINFO_MAC_START_BIT);
    slotwarden_rack_chassisinfo(c, &ci, 1, 0, xid);
}
// Sends the same three cards whatever was asked, so picking one slot is left to the tool. The
// recorded slot shows that the tool sent none.
void r_reg_oir(slotwarden_rack_client_handle *c, vidl_register_oir_info_msg *m, uint32_t xid) {
    record(cat("oir mask=", m->rec.event_mask, " slot=", opt(has(m->rec, VIDL_REGISTER_OIR_INFO_SLOT_BIT), m->rec.slot)));
    vidl_oir_info oi{};
    vidl_oir_info_entry e[3]{};
    // One row of backing vectors for each card; a shared row would be overwritten by the next
    // fill_card.
    std::vector<uint8_t> keep[3][3];
    const uint32_t slots[3] = {1, 5, 27};
    for (int i = 0; i < 3; ++i) {
        fill_card(e[i].cardinfo, slots[i], true, keep[i]);
        mark(e[i], VIDL_OIR_INFO_ENTRY_CARDINFO_BIT);
    }
    oi.entries = e;
    oi.entries_count = 3;
    oi.presence_map = script.presence;
    mark(oi, VIDL_OIR_INFO_ENTRIES_BIT);
    mark(oi, VIDL_OIR_INFO_PRESENCE_MAP_BIT);
    slotwarden_rack_oir_info(c, &oi, 1, 0, xid);
}
void r_unreg_oir(slotwarden_rack_client_handle *c, vidl_unregister_oir_info_msg *, uint32_t xid) {
    record("unreg_oir");
    vidl_swd_req_ack ack{};
    slotwarden_rack_unregistered_oir_info(c, &ack, 1, 0, xid);
}
void r_reset(slotwarden_rack_client_handle *c, vidl_card_reset_msg *m, uint32_t xid) {
    const auto &r = m->rec;
    vidl_card_reset_done d = reset_reply(r);
    // Echoes the requested slot, which the tool prints for a warm reset; 0 stands in when the
    // request had none.
    d.slot = has(r, VIDL_CARD_RESET_SLOT_BIT) ? r.slot : 0;
    mark(d, VIDL_CARD_RESET_DONE_SLOT_BIT);
    slotwarden_rack_card_reset_done(c, &d, 1, 0, xid);
}
void r_mac(slotwarden_rack_client_handle *c, vidl_get_chassis_assigned_mac_msg *m, uint32_t xid) {
    record(cat("mac slot=", m->rec.slot));
    vidl_chassis_assigned_mac d{};
    // The last bytes run from 0x00 to 0x23, which is 35, so the block holds the 36 addresses given
    // as mac_count.
    uint8_t s[6] = {0, 1, 2, 3, 4, 0}, e[6] = {0, 1, 2, 3, 4, 0x23};
    d.slot = m->rec.slot;
    d.mac_start = s;
    d.mac_start_size = 6;
    d.mac_end = e;
    d.mac_end_size = 6;
    d.mac_count = 36;
    for (unsigned b : {VIDL_CHASSIS_ASSIGNED_MAC_SLOT_BIT, VIDL_CHASSIS_ASSIGNED_MAC_MAC_START_BIT,
                       VIDL_CHASSIS_ASSIGNED_MAC_MAC_END_BIT, VIDL_CHASSIS_ASSIGNED_MAC_MAC_COUNT_BIT})
        mark(d, b);
    slotwarden_rack_chassis_assigned_mac(c, &d, 1, 0, xid);
}

using Result = chassis_run::Captured;

using fake_services::loopback_activation;

// The directory, the service thread and both fakes are started once and shared by all cases, hence
// the static members. Only the script and the recorded requests are reset between cases.
class ClientTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory comes up before the fakes are activated, since the tool finds them through
        // it.
        dsd_.start("swd_client_tool_test");
        dir_ = dsd_.dir();
        loop_ = new ipc_test::LoopThread("fake-services");
        // The servers are created on the loop thread that will run their handlers, and
        // TearDownTestSuite destroys them there too.
        loop_->run([] {
            ASSERT_EQ(0, slotwarden_node_server_handle_create(&ns_, loop_->loop(), nullptr));
            // Each finished tool run leaves a client handle behind; it is released here when the
            // connection goes.
            slotwarden_node_server_set_disconnect_callback(ns_, [](slotwarden_node_client_handle *c, int32_t) {
                slotwarden_node_client_handle_destroy(c);
            });
            slotwarden_node_server_set_get_cardinfo_callback(ns_, n_cardinfo);
            slotwarden_node_server_set_register_hw_arb_notif_callback(ns_, n_reg_arb);
            slotwarden_node_server_set_unregister_hw_arb_notif_callback(ns_, n_unreg_arb);
            slotwarden_node_server_set_dev_peek_callback(ns_, n_peek);
            slotwarden_node_server_set_dev_poke_callback(ns_, n_poke);
            slotwarden_node_server_set_card_reset_callback(ns_, n_reset);
            ferrowel_ds_activation act = loopback_activation(VIPC_SCOPE_NODE);
            ASSERT_EQ(0, slotwarden_node_server_activate(ns_, &act));

            ASSERT_EQ(0, slotwarden_rack_server_handle_create(&rs_, loop_->loop(), nullptr));
            slotwarden_rack_server_set_disconnect_callback(rs_, [](slotwarden_rack_client_handle *c, int32_t) {
                slotwarden_rack_client_handle_destroy(c);
            });
            slotwarden_rack_server_set_get_chassisinfo_callback(rs_, r_chassis);
            slotwarden_rack_server_set_register_oir_info_callback(rs_, r_reg_oir);
            slotwarden_rack_server_set_unregister_oir_info_callback(rs_, r_unreg_oir);
            slotwarden_rack_server_set_card_reset_callback(rs_, r_reset);
            slotwarden_rack_server_set_get_chassis_assigned_mac_callback(rs_, r_mac);
            ferrowel_ds_activation ract = loopback_activation(VIPC_SCOPE_RACK);
            ASSERT_EQ(0, slotwarden_rack_server_activate(rs_, &ract));
        });
    }
    // Reverse order of the setup: the servers go while their loop still runs, then the loop, then
    // the directory.
    static void TearDownTestSuite() {
        if (loop_ != nullptr) loop_->run([] {
            slotwarden_node_server_handle_destroy(ns_);
            slotwarden_rack_server_handle_destroy(rs_);
        });
        delete loop_;
        dsd_.stop();
    }
    // Also called by hand for each row of the command table, so it must restore everything a row
    // can change.
    void SetUp() override {
        script = Script{};
        std::lock_guard<std::mutex> g(mu);
        requests.clear();
        peeks = 0;
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    static std::vector<std::string> seen() {
        std::lock_guard<std::mutex> g(mu);
        return requests;
    }

    // Runs the tool with args (and stdin text), bounded in real time.
    static Result run(const std::vector<std::string> &args, const std::string &in = "", const char *clock_scale = nullptr,
                      const char *node_addr = nullptr) {
        // The first element is the program name, argv[0]; the options under test follow it.
        std::vector<std::string> argv{"swd_client_tool"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::pair<std::string, std::string>> env;
        if (clock_scale) env.emplace_back("SWD_CLOCK_SCALE", clock_scale);
        if (node_addr) env.emplace_back("SWD_NODE_ADDR", node_addr);
        // The limit is 30000 ms of real time. A start failure or a timeout is recorded without
        // aborting, so the caller's own checks still run and show the output.
        Result r = chassis_run::run_captured(SWD_CLIENT_TOOL, argv, &in, 30000, env);
        EXPECT_TRUE(r.started);
        if (r.timed_out) ADD_FAILURE() << "tool did not end";
        return r;
    }

    static std::string dir_;
    static fake_services::Directory dsd_;
    static ipc_test::LoopThread *loop_;
    static slotwarden_node_server_handle *ns_;
    static slotwarden_rack_server_handle *rs_;
};
std::string ClientTool::dir_;
fake_services::Directory ClientTool::dsd_;
ipc_test::LoopThread *ClientTool::loop_ = nullptr;
slotwarden_node_server_handle *ClientTool::ns_ = nullptr;
slotwarden_rack_server_handle *ClientTool::rs_ = nullptr;

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// Expected records for n registers, the start included, 4 bytes apart: peeks_from(0x100, 3) lists
// 256, 260 and 264. Unsigned arithmetic lets a range pass 0x80000000.
std::vector<std::string> peeks_from(uint32_t start, int n) {
    std::vector<std::string> v;
    for (int k = 0; k < n; ++k) v.push_back(cat("peek dev=0 slot=- addr=", start + 4u * uint32_t(k)));
    return v;
}

// One run of the tool. The requests must match exactly, so an empty list demands that nothing was
// sent; out and err are only searched for the given pieces.
struct Case {
    const char *name;
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> requests;
    std::vector<std::string> out;  // substrings of stdout
    std::vector<std::string> err;  // substrings of stderr
    // Changes the script for this row, after the defaults have been restored.
    void (*tweak)() = nullptr;
};

TEST_F(ClientTool, OneShotCommandTable) {
    // In the peek rows -v counts further registers after the start, so "-v 2" gives three
    // requests. The limit of 512 applies to those too: from 0x100 to 0x900 is 2048 bytes, or 512
    // further registers, hence 513 peeks, while 0x904 is one too many. Rows with bad options
    // expect no request at all, which shows that the tool checks them before it sends.
    const std::vector<Case> cases = {
        // peek ranges: the start register and then the counted or ranged further ones
        {"single", {"-n", "-c", "peek", "-a", "0x100"}, 0, peeks_from(0x100, 1), {" => Address 0x100: 0x5a5a0100\n"}, {}},
        {"end equal start", {"-n", "-c", "peek", "-a", "100", "-e", "100"}, 1, {}, {"USAGE:"}, {"invalid end_addr of 0x100"}},
        {"end +8", {"-n", "-c", "peek", "-a", "100", "-e", "108"}, 0, peeks_from(0x100, 3), {" => Address 0x108:"}, {}},
        {"count 0", {"-n", "-c", "peek", "-a", "100", "-v", "0"}, 0, peeks_from(0x100, 1), {}, {}},
        {"count 2", {"-n", "-c", "peek", "-a", "100", "-v", "2"}, 0, peeks_from(0x100, 3), {}, {}},
        {"count 513", {"-n", "-c", "peek", "-a", "100", "-v", "513"}, 1, {}, {}, {"exceeded the maximum number of registers (512)"}},
        {"end +2048", {"-n", "-c", "peek", "-a", "100", "-e", "900"}, 0, peeks_from(0x100, 513), {" => Address 0x900:"}, {}},
        {"end +2052", {"-n", "-c", "peek", "-a", "100", "-e", "904"}, 1, {}, {}, {"please correct then end_addr"}},
        // addresses compare unsigned: a range across 0x80000000 is no "end below start"
        {"across 2^31", {"-n", "-c", "peek", "-a", "7FFFFFFC", "-e", "80000004"}, 0, peeks_from(0x7FFFFFFCu, 3),
         {" => Address 0x80000004:"}, {}},
        {"end below start", {"-n", "-c", "peek", "-a", "80000004", "-e", "7FFFFFFC"}, 1, {}, {}, {"invalid end_addr of 0x7ffffffc"}},
        {"negative count", {"-n", "-c", "peek", "-a", "100", "-v", "-1"}, 1, {}, {"USAGE:"}, {"invalid value '-1' for option '-v'"}},
        {"e and v", {"-n", "-c", "peek", "-a", "100", "-v", "1", "-e", "108"}, 1, {}, {}, {"'-e' and '-v' options at the same time"}},
        {"no address", {"-n", "-c", "peek"}, 1, {}, {}, {"address for the device memory not specified"}},
        {"third fails", {"-n", "-c", "peek", "-a", "100", "-v", "5"}, 1, peeks_from(0x100, 3), {" => Address 0x104:"},
         {"ERROR: Failure to peek at device address 0x108 (bus error)"}, [] { script.peek_fail_at = 3; }},
        {"target prefix", {"-n", "-c", "peek", "-a", "4", "-t", "iofpgaGARBAGE"}, 0, peeks_from(4, 1), {}, {}},
        {"bad target", {"-n", "-c", "peek", "-a", "4", "-t", "fpga"}, 1, {}, {}, {"wrong target device name of 'fpga'"}},
        // poke: 0xFFFFFFFF is a value like any other
        {"poke", {"-n", "-c", "poke", "-a", "10", "-d", "ffffffff"}, 0, {"poke dev=0 addr=16 data=4294967295"},
         {" => Address 0x10 set to 0xffffffff"}, {}},
        {"poke no data", {"-n", "-c", "poke", "-a", "10"}, 1, {}, {}, {"data to write on device memory not specified"}},
        // node reset
        {"warm", {"-n", "-c", "reset", "-m", "warm"}, 0, {"reset mode=2 slot=- boot=-"}, {" => Reset operation completed!"}, {}},
        {"power-off prefix", {"-n", "-c", "reset", "-m", "power-offXYZ"}, 0, {"reset mode=4 slot=- boot=-"}, {}, {}},
        {"node boot mode", {"-n", "-c", "reset", "-m", "warm", "-b", "default"}, 1, {}, {}, {"only with CPU_RESET operation"}},
        {"node reset refused", {"-n", "-c", "reset", "-m", "cold"}, 1, {"reset mode=1 slot=- boot=-"}, {},
         {"ERROR: Failure to perform cold operation on local node (busy)"}, [] { script.reset_status = 16; }},
        // card information
        {"cardinfo", {"-n", "-c", "cardinfo"}, 0, {"cardinfo"},
         {"  Slot                     = 27\n", "  Card Type                = RP\n", "  Board Type               = 0x00006981\n",
          "  DOM/VF Start MAC Address = aa:bb:cc:dd:00:00\n", "  DOM/VF End MAC Address   = 01:02:03:04:05:06\n",
          "  IOFPGA Version           = 0x00010002 (BACKUP)\n", "  IOFPGA Reset Reason      = (0x4)\n",
          "  Bootloader Version       = 1.2.3 \n"},
         {}},
        {"unnamed iofpga", {"-n", "-c", "cardinfo"}, 0, {"cardinfo"},
         {"  IOFPGA0 Version          = 0x00010002 (BACKUP)\n", "  IOFPGA0 Reset Reason     = (0x4)\n"}, {},
         [] { script.iofpga_name = "UNKNOWN"; }},
        {"hwarb", {"-n", "-c", "reg_hwarb"}, 0, {"reg_hwarb", "unreg_hwarb"}, {"Slot 27 HW arbitration result = Master\n"}, {}},
        // rack
        {"chassisinfo", {"-r", "-c", "chassisinfo"}, 0, {"chassisinfo"},
         {"  Chassis Serial Number : FOX12345678\n", "  PD Chassis Type       : 0x44\n",
          "  Virtual Interface Start MAC Addr\t=  00:11:22:33:44:55\n", "  Virtual Interface End MAC Addr\t=  00:00:00:00:00:00\n"},
         {}},
        {"oir list", {"-r", "-c", "reg_oirinfo"}, 0, {"oir mask=3 slot=-", "unreg_oir"}, {"  Slot                     = 5\n"}, {}},
        {"card slot 0", {"-r", "-c", "dump_idprom", "-t", "card", "-s", "0"}, 1, {}, {}, {"invalid backplane slot number of '0'"}},
        {"card slot 32", {"-r", "-c", "dump_idprom", "-t", "card", "-s", "32"}, 1, {}, {}, {"invalid backplane slot number of '32'"}},
        {"absent card", {"-r", "-c", "dump_idprom", "-t", "card", "-s", "3"}, 1, {"oir mask=3 slot=-", "unreg_oir"}, {},
         {"ERROR: No card found in specified slot 3"}},
        {"one card hex", {"-r", "-c", "dump_idprom", "-t", "card", "-s", "5", "-x"}, 0, {"oir mask=3 slot=-", "unreg_oir"},
         {"\nSLOT 5 IDPROM DATA:\n0000: 05 05"}, {}},
        {"system", {"-r", "-c", "reset", "-m", "system"}, 0, {"reset mode=6 slot=- boot=-"}, {}, {}},
        {"cold without slot", {"-r", "-c", "reset", "-m", "cold"}, 1, {}, {}, {"backplane slot number not specified"}},
        {"warm external", {"-r", "-c", "reset", "-m", "warm", "-s", "5", "-b", "external"}, 0, {"reset mode=2 slot=5 boot=2"},
         {" => Reset operation completed on slot 5!"}, {}},
        {"boot-mode internal", {"-r", "-c", "reset", "-m", "boot-mode", "-s", "5", "-b", "internal"}, 0,
         {"reset mode=11 slot=5 boot=1"}, {}, {}},
        {"cold with boot mode", {"-r", "-c", "reset", "-m", "cold", "-s", "5", "-b", "default"}, 1, {}, {},
         {"only with card WARM_RESET and ONLY_SET_BOOT_MODE"}},
        {"warm refused", {"-r", "-c", "reset", "-m", "warm", "-s", "5"}, 1, {"reset mode=2 slot=5 boot=-"}, {},
         {"ERROR: Failure to perform warm operation on slot 5 (busy)"}, [] { script.reset_status = 16; }},
        {"cold refused", {"-r", "-c", "reset", "-m", "cold", "-s", "5"}, 1, {"reset mode=1 slot=5 boot=-"}, {},
         {"ERROR: Failure to perform cold operation (busy)"}, [] { script.reset_status = 16; }},
        {"negative slot", {"-r", "-c", "chassis_mac", "-s", "-3"}, 1, {}, {}, {"invalid value '-3' for option '-s'"}},
        {"chassis mac", {"-r", "-c", "chassis_mac", "-s", "7"}, 0, {"mac slot=7"},
         {"Slot 7 Chassis Assigned MAC Addresses Info:\n", "  End MAC Addrress       = 00:01:02:03:04:23\n"}, {}},
        // core
        {"scope first", {"-c", "cardinfo", "-n"}, 1, {}, {}, {"specified rack/node scope option first"}},
        {"unknown command", {"-n", "-c", "chassisinfo"}, 1, {}, {"USAGE:"},
         {"invalid command name of 'chassisinfo' for Node Scope CAPI service"}},
        {"no scope", {}, 1, {}, {"USAGE:"}, {"need to specify a service type"}},
        {"option o", {"-n", "-o", "x"}, 1, {}, {"USAGE:"}, {"Sorry, unrecognized option 'o'"}},
        {"help", {"-h"}, 0, {}, {"Slotwarden Client Tool - v0.1.0", "\"chassis_mac\"", "SWD_DS_SOCKET", "SWD_NODE_ADDR",
                                 "-h -c <cmd>"}, {}},
        {"server hangs up", {"-n", "-c", "cardinfo"}, 1, {"cardinfo"}, {"Disconnecting from slotwarden process"}, {},
         [] { script.hang_up = true; }},
        {"help command without usage", {"-n", "-c", "cardinfo", "-h"}, 0, {}, {"-n: connecto to slotwarden node scope"}, {}},
        {"help peek", {"-n", "-c", "peek", "-h"}, 0, {}, {"-v <reg_count>: number of register to dumping in decimal (MAX=512)"}, {}},
    };
    for (const Case &c : cases) {
        // gtest calls SetUp once for the whole test, so each row needs its own call, and before
        // the tweak, which it would otherwise undo.
        SetUp();
        if (c.tweak) c.tweak();
        Result r = run(c.args);
        // EXPECT rather than ASSERT lets the remaining rows run after a failure; the row's name
        // tells them apart.
        EXPECT_EQ(c.exit, r.status) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(c.requests, seen()) << c.name;
        for (const auto &s : c.out) EXPECT_NE(std::string::npos, r.out.find(s)) << c.name << ": " << s << "\n" << r.out;
        for (const auto &s : c.err) EXPECT_NE(std::string::npos, r.err.find(s)) << c.name << ": " << s << "\n" << r.err;
    }
}

TEST_F(ClientTool, CardInfoWithoutOptionalFieldsPrintsOnlyPresentLines) {
    // Drops the MACs, the I/O FPGA list and the boot-loader version from the reply and keeps the
    // other fields.
    script.full_cardinfo = false;
    Result r = run({"-n", "-c", "cardinfo"});
    EXPECT_EQ(0, r.status);
    // Shows that the card was printed at all; otherwise the three absence checks below would pass
    // on empty output.
    EXPECT_NE(std::string::npos, r.out.find("  Card Serial Num          = SN0001\n"));
    EXPECT_EQ(std::string::npos, r.out.find("MAC"));
    EXPECT_EQ(std::string::npos, r.out.find("IOFPGA"));
    EXPECT_EQ(std::string::npos, r.out.find("Bootloader"));
}

// The fake sends three cards and no filter applies, so three dumps need exactly two separators
// between them.
TEST_F(ClientTool, EveryCardIsSeparatedOnce) {
    Result r = run({"-r", "-c", "dump_idprom", "-t", "allcards", "-x"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(3u, count(r.out, "IDPROM DATA:"));
    EXPECT_EQ(2u, count(r.out, "------------------------------------------------------------\n\n"));
}

TEST_F(ClientTool, SilentServerTimesOutWithFailure) {
    script.silent = true;
    // 61 s on the clock seam, a twentieth of it in real time (the stubs' 5 s handshake limit
    // shrinks with it, so not less on a loaded machine).
    Result r = run({"-n", "-c", "cardinfo"}, "", "20");
    // The scaled wait is 61 / 20, about 3 s, well inside the 30 s bound of run, so the failure
    // comes from the tool's own timeout.
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("ERROR: Timeout waiting for Slotwarden CAPI server reply"));
}

TEST_F(ClientTool, NodeScopeTakesOnlyTheServiceOfItsOwnCard) {
    // The fake listens at 127.0.0.1; a tool on another card's address must not talk to it.
    Result r = run({"-n", "-c", "cardinfo"}, "", "100", "127.0.0.9");
    EXPECT_EQ(1, r.status);
    // The error text alone would not show that the other card's service was left alone; the empty
    // list does.
    EXPECT_TRUE(seen().empty());
    EXPECT_NE(std::string::npos, r.err.find("Unable to connect to Slotwarden Node Scope service")) << r.err;
    // What was tried and where the service is: known from the directory at once.
    EXPECT_NE(std::string::npos, r.err.find("at 127.0.0.9")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("set SWD_NODE_ADDR to a card's address: the directory lists 127.0.0.1")) << r.err;
}

// Without a service to reach the tool ends at once (real time here: the run is bounded to 30 s, the
// reply wait is 61 s), saying what it tried and what to set.
TEST_F(ClientTool, MissingDirectoryOrServiceFailsAtOnce) {
    // Socket of a second directory daemon that knows no services, used by the last two probes.
    const std::string empty_sock = dir_ + "/empty.sock";
    pid_t empty = fork();
    if (empty == 0) {
        // If the test process dies early, the kernel sends the child SIGTERM, so no daemon is left
        // running.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Keeps the daemon's output out of the test's own.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(SWD_DSD_PROGRAM, "swd_dsd", "--socket", empty_sock.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and buffers inherited from
        // the test process.
        _exit(127);
    }
    // Waits for the daemon's socket to appear, at most 500 steps of 10 ms, so 5 s; probing earlier
    // would meet a missing socket instead of an empty directory.
    for (int i = 0; i < 500 && access(empty_sock.c_str(), F_OK) != 0; ++i) usleep(10000);
    // Like Case, but with environment variables for each run, which the run helper does not offer.
    struct Probe {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> err;
    };
    const std::vector<Probe> probes = {
        {"socket missing", {"-n", "-c", "cardinfo"}, {{"SWD_DS_SOCKET", dir_ + "/none.sock"}},
         {dir_ + "/none.sock", "from SWD_DS_SOCKET", "no directory service socket there", "set SWD_DS_SOCKET"}},
        {"socket unset", {"-r", "-c", "chassisinfo"}, {{"SWD_DS_SOCKET", ""}, {"SWD_RUN_DIR", dir_ + "/norun"}},
         {dir_ + "/norun/swd_dsd.sock", "SWD_DS_SOCKET unset", "set SWD_DS_SOCKET"}},
        {"not a socket", {"-n", "-c", "cardinfo"}, {{"SWD_DS_SOCKET", dir_}}, {"that is no socket"}},
        {"no master", {"-r", "-c", "chassisinfo"}, {{"SWD_DS_SOCKET", empty_sock}},
         {"Rack Scope service: there is no master", empty_sock}},
        {"no card", {"-n", "-c", "cardinfo"}, {{"SWD_DS_SOCKET", empty_sock}},
         {"no card's daemon serves it at 127.0.0.1 (SWD_NODE_ADDR unset)", "the directory lists no card's node-scope"}},
    };
    for (const Probe &p : probes) {
        std::vector<std::string> argv{"swd_client_tool"};
        argv.insert(argv.end(), p.args.begin(), p.args.end());
        Result r = chassis_run::run_captured(SWD_CLIENT_TOOL, argv, nullptr, 30000, p.env);
        // The real-time bound is below the reply wait, so a tool that fell into that wait would be
        // caught here.
        EXPECT_FALSE(r.timed_out) << p.name;
        EXPECT_EQ(1, r.status) << p.name << "\n" << r.err;
        for (const auto &s : p.err) EXPECT_NE(std::string::npos, r.err.find(s)) << p.name << ": " << s << "\n" << r.err;
        // Common to all probes: whatever went wrong, the message must point the operator to the
        // help on both variables.
        EXPECT_NE(std::string::npos, r.err.find("--help for SWD_DS_SOCKET and SWD_NODE_ADDR")) << p.name;
    }
    // None of the probes may reach the suite's own fakes, which are running all the while.
    EXPECT_TRUE(seen().empty());
    kill(empty, SIGTERM);
    // Reaps the daemon after the signal so that it does not stay behind as a zombie.
    waitpid(empty, nullptr, 0);
}

// The input is 1 for cardinfo, an empty line that repeats it, 7 which is refused, and 0 to leave.
// Two requests must arrive, and the refused choice does not spoil the exit status.
TEST_F(ClientTool, MenuRepeatsTheLastChoiceAndRefusesOthers) {
    Result r = run({"-n"}, "1\n\n7\n0\n");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ((std::vector<std::string>{"cardinfo", "cardinfo"}), seen());
    EXPECT_NE(std::string::npos, r.err.find("ERROR: Invalid CAPI command of '7' was selected"));
    // Checks that the node menu goes up to entry 6, which makes 7 the first number out of range.
    EXPECT_NE(std::string::npos, r.out.find("\t 6 ] Dump local card IDPROM \n"));
}

// The empty line in the second pass answers the slot prompt and keeps the 5 typed in the first.
TEST_F(ClientTool, MenuColdResetAfterBootModeSendsNoBootMode) {
    // reset -> boot-mode -> internal -> slot 5; reset -> cold -> slot 5; exit.
    Result r = run({"-r"}, "3\n6\n2\n5\n3\n1\n\n0\n");
    EXPECT_EQ(0, r.status) << r.err;
    // The slot carries over between passes but the boot mode must not: the cold reset is recorded
    // with boot=-.
    EXPECT_EQ((std::vector<std::string>{"reset mode=11 slot=5 boot=1", "reset mode=1 slot=5 boot=-"}), seen());
}

// Addresses are typed in hexadecimal, so 20 to 28 covers 32, 36 and 40.
TEST_F(ClientTool, MenuPeekRangeCountsFromTheAddressOfItsPass) {
    // peek -> target 1 -> option 2 from 0x20 to 0x28; option 1 at the last address; back; exit.
    Result r = run({"-n"}, "3\n1\n2\n20\n28\n1\n\n0\n0\n");
    EXPECT_EQ(0, r.status) << r.err;
    auto want = peeks_from(0x20, 3);
    // The single peek with an empty answer goes to 32, the start that was typed, and not to 40,
    // where the range ended.
    want.push_back("peek dev=0 slot=- addr=32");
    EXPECT_EQ(want, seen());
}

// The input still offers 0 for a normal exit, yet the lost connection must decide the status.
TEST_F(ClientTool, MenuFailsWhenTheServerHangsUpMidExchange) {
    script.hang_up = true;
    Result r = run({"-n"}, "1\n0\n");
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_EQ((std::vector<std::string>{"cardinfo"}), seen());
    EXPECT_NE(std::string::npos, r.out.find("Disconnecting from slotwarden process"));
}

// The input stops after one command without the closing 0. End of input has to count as leaving
// the menu, with success, after the command has been carried out.
TEST_F(ClientTool, MenuEndsAtTheEndOfItsInput) {
    Result r = run({"-r"}, "1\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ((std::vector<std::string>{"chassisinfo"}), seen());
}

}  // namespace
