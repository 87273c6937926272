// Management data export in the daemon's process: the Manageability thread and the two scopes,
// driven through the agent stand-in as the agent drives them (key ranges, key paths, exactly one
// answer per request), over a rack of card records and an I/O FPGA of plain memory.
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "iofpga_lib.h"
#include "slotwarden_fsm.h"
#include "swd_core.h"
#include "swd_hal.h"
#include "swd_lifecycle.h"
#include "swd_mgbl.h"
#include "swd_spiflash.h"
#include "flash_metadata.h"
#include "swd_trace.h"
#include "vtrace.h"

namespace {

// Runs the management export inside one process and checks its answers as an agent would see them.
// Kp builds key paths, Reply holds one answer, and the helpers around them send requests and
// collect walks. An environment sets up trace buffers, a HAL, card records and two register
// windows once and then starts the export. The fixtures bring handles and flash fakes back to a
// known state before each test. Many tests also count trace lines, comparing before and after
// because the trace ring outlives a single test.
constexpr uint32_t kMs = 10000;
const char *const kSummary = "/controller/slotwarden/inventory/summary/slotwarden_inv_summary";
const char *const kDetail = "/controller/slotwarden/inventory/detail/slotwarden_inv_detail";
const char *const kEventBrief = "/controller/slotwarden/event-history/brief/location";
const char *const kEventDetail = "/controller/slotwarden/event-history/detail/location";
const char *const kNotifBrief = "/controller/slotwarden/notif-history/brief/location";
const char *const kNotifDetail = "/controller/slotwarden/notif-history/detail/location";
const char *const kOir = "/controller/slotwarden/oir-history/rack";
const char *const kRegCpu = "/controller/slotwarden/iofpga/register/cpu/register_location";
const char *const kRegMb = "/controller/slotwarden/iofpga/register/mb/register_location";

// These must equal the tags the register views switch on; a differing one would send the request
// to their default case.
enum : uint32_t {
    kTagLoc = 0x70bdee7d, kTagBlock = 0x3f87ef23, kTagRegNum = 0x5dbfc79c, kTagRegData = 0x35303f68,
    kTagRegAddr = 0x073f2a2e, kTagRangeAddr = 0x1893d021, kTagRangeData = 0x69f19aba, kTagOffAddr = 0x64023268,
    kTagOffData = 0x5c01f1bc,
};

std::string mgbl_ring() {
    std::string out(1 << 21, '\0');
    // The returned length is capped at one below the buffer size, so the resize stays within the
    // string even if more text was available than fitted.
    size_t n = vtrace_read_text(slotwarden_vtrace_mgbl, out.data(), out.size());
    out.resize(std::min(n, out.size() - 1));
    return out;
}
size_t mgbl_count(const std::string &needle) {
    const std::string t = mgbl_ring();
    size_t n = 0;
    // Moves on by one character per hit, so overlapping matches count too.
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) n++;
    return n;
}

// A key path built from the root down, as the agent sends it (location keys as unterminated
// buffers: the bytes behind a key's length are not its own). Buffers point into the builder only
// in what get() returns, so that builders copy freely.
struct Kp {
    // Levels are kept from the root down; get() turns them round.
    std::vector<std::vector<mgmtdb_value_t>> levels;
    std::vector<std::vector<int>> buffer_of;  // per value: index into bytes, -1 for no buffer
    std::deque<std::string> bytes;

    // The tags of every component of a path of the model.
    Kp &path(const std::string &p) {
        // Adds one tag per prefix: for /controller/slotwarden first /controller, then the whole.
        // The final round has no further slash, so substr yields the full path and the loop
        // breaks.
        for (size_t i = p.find('/', 1);; i = p.find('/', i + 1)) {
            tag(odl_model_tag(p.substr(0, i).c_str()));
            if (i == std::string::npos) break;
        }
        return *this;
    }
    Kp &level(std::vector<mgmtdb_value_t> values, std::vector<int> bufs = {}) {
        // Fills up with -1, so values given without a buffer index are left alone by get().
        bufs.resize(values.size(), -1);
        levels.push_back(std::move(values));
        buffer_of.push_back(std::move(bufs));
        return *this;
    }
    Kp &tag(uint32_t t) {
        mgmtdb_value_t v{};
        v.type = MGMTDB_T_XMLTAG;
        v.v.tag = t;
        return level({v});
    }
    mgmtdb_value_t bufv(const std::string &s, int *index) {
        // The added bytes lie behind the stated length: a reader that ignores the length picks up
        // "#garbage" and fails to parse the key.
        bytes.push_back(s + "#garbage");
        *index = int(bytes.size() - 1);
        mgmtdb_value_t v{};
        v.type = MGMTDB_T_BUF;
        v.v.buf.len = uint32_t(s.size());
        return v;
    }
    Kp &buf(const std::string &s) {
        int i = -1;
        mgmtdb_value_t v = bufv(s, &i);
        return level({v}, {i});
    }
    // Puts two buffers on one level, the shape of a start and end address key.
    Kp &bufs(const std::string &a, const std::string &b) {
        int i = -1, j = -1;
        mgmtdb_value_t va = bufv(a, &i), vb = bufv(b, &j);
        return level({va, vb}, {i, j});
    }
    Kp &u32(uint32_t n) {
        mgmtdb_value_t v{};
        v.type = MGMTDB_T_UINT32;
        v.v.u32 = n;
        return level({v});
    }
    Kp &i64(int64_t n) {
        mgmtdb_value_t v{};
        v.type = MGMTDB_T_INT64;
        v.v.i64 = n;
        return level({v});
    }
    mgmtdb_keypath_t get() const {
        mgmtdb_keypath_t kp{};
        kp.len = uint32_t(levels.size());
        for (size_t i = 0; i < levels.size(); i++)
            for (size_t j = 0; j < levels[i].size(); j++) {
                // Reverses the order, because a key path counts from the leaf: of three levels the
                // first one added lands at index 2.
                mgmtdb_value_t &v = kp.v[levels.size() - 1 - i][j];
                v = levels[i][j];
                // Pointers are set here, on the builder actually in use, so a copied Kp refers to
                // its own strings. The builder has to outlive the returned path.
                if (buffer_of[i][j] >= 0) v.v.buf.ptr = reinterpret_cast<uint8_t *>(const_cast<char *>(bytes[size_t(buffer_of[i][j])].data()));
            }
        return kp;
    }
};

// Frees the answer when it leaves scope, which lets a test declare several and return early.
struct Reply : odl_reply_t {
    Reply() : odl_reply_t{} {}
    ~Reply() { odl_reply_free(this); }
    std::string text() const {
        std::string s;
        // Each list entry gets a newline, so a text of n lines ends in a newline; a plain string
        // is returned as it is, and other answers give an empty text.
        if (kind == ODL_REPLY_VALUE && value.type == MGMTDB_T_LIST)
            for (uint32_t i = 0; i < value.v.list.n; i++) s += std::string(value.v.list.ptr[i].v.s) + "\n";
        else if (kind == ODL_REPLY_VALUE && value.type == MGMTDB_T_STR)
            s = value.v.s;
        return s;
    }
    size_t lines() const { return kind == ODL_REPLY_VALUE && value.type == MGMTDB_T_LIST ? value.v.list.n : 0; }
    // The element of an object answer, as text.
    std::string elem(uint32_t tag) const {
        for (int i = 0; i < nelems; i++)
            if (elems[i].tag == tag) {
                const mgmtdb_value_t &v = elems[i].v;
                if (v.type == MGMTDB_T_STR) return v.v.s;
                if (v.type == MGMTDB_T_UINT32) return std::to_string(v.v.u32);
            }
        return "<none>";
    }
    bool not_found() const { return kind == ODL_REPLY_NOT_FOUND; }
    std::string key() const {
        // Anything that is not a key reads as the end, a not-found answer included, so walk_keys
        // stops on both.
        if (kind != ODL_REPLY_NEXT_KEY || nkeys < 1) return "<end>";
        std::string s;
        // Several keys are joined with commas: an address pair of 1 and 1 becomes "1,1".
        for (int i = 0; i < nkeys; i++) {
            if (i) s += ",";
            const mgmtdb_value_t &v = keys[i];
            s += v.type == MGMTDB_T_STR ? std::string(v.v.s) : v.type == MGMTDB_T_UINT32 ? std::to_string(v.v.u32)
                                                                                       : std::to_string(v.v.i64);
        }
        return s;
    }
};

std::vector<std::string> walk_keys(const char *cp, const Kp &kp) {
    std::vector<std::string> out;
    int64_t next = -1;
    // The cap of 300 ends a walk whose handler keeps giving keys, so the comparison fails and the
    // test does not hang.
    for (int i = 0; i < 300; i++) {
        Reply r;
        // Built from kp, which the caller keeps alive for the whole walk.
        mgmtdb_keypath_t k = kp.get();
        EXPECT_EQ(0, odl_drive_get_next(cp, &k, next, &r, kMs));
        if (r.key() == "<end>") break;
        out.push_back(r.key());
        // Hands back the number from the previous answer, as the agent does; the first request
        // carries -1.
        next = r.next;
    }
    return out;
}

int elem(const char *cp, const Kp &kp, Reply *r) {
    // The path is a local of this call, so a request may use it only until the drive function
    // returns.
    mgmtdb_keypath_t k = kp.get();
    return odl_drive_get_elem(cp, &k, r, kMs);
}
int object(const char *cp, const Kp &kp, Reply *r) {
    mgmtdb_keypath_t k = kp.get();
    return odl_drive_get_object(cp, &k, r, kMs);
}

// ---- The card's world -------------------------------------------------------------------------

const swd_iofpga_reg_name_t kCtrlRegs[] = {{"CARD_CTRL", 0x20, 0}, {"MB_CTRL", 0x24, 1}, {"FAR_AWAY", 0x2000, 0},
                                           {nullptr, 0, 0}};
int reg_ctrl(const swd_iofpga_reg_name_t **out, swd_card_info_t *) {
    *out = kCtrlRegs;
    return 0;
}
// Returns a text that contains the raw bits, so a test can see that the card's own value reached
// the hook.
char *reset_reason(uint32_t, uint32_t reasons, char *buf, int size) {
    snprintf(buf, size_t(size), "reasons %x", reasons);
    return buf;
}

swd_hal_vft_t g_hal{};
swd_card_info_t g_cards[SWD_MAX_SLOTS];
// Plain arrays take the place of mapped registers: 4096 bytes for instance 0 and 1024 for instance
// 1.
alignas(4096) uint8_t g_win0[0x1000], g_win1[0x400];

void make_card(uint32_t slot, uint32_t type, const char *pid, bool present = true) {
    // Slot 27 is the daemon's own card and uses its global record; the others live in the test's
    // array.
    swd_card_info_t *c = slot == 27 ? &local_card_info : &g_cards[slot];
    c->slot = slot;
    c->card_type = type;
    snprintf(c->pid, sizeof c->pid, "%s", pid);
    // Nine digits with leading zeros: slot 1 becomes SN000000001.
    snprintf(c->serial_num, sizeof c->serial_num, "SN%09u", slot);
    snprintf(c->location_name, sizeof c->location_name, "0/%u", slot);
    c->idprom_read = 1;
    // Cards start with their identity read and version 1.2; a test that needs otherwise changes
    // the record afterwards.
    c->hw_version = 0x10002;
    pthread_mutex_init(&c->sm_data.fsm_mutex, nullptr);
    c->sm_data.card = c;
    // The first number marks the entry as valid and the second as present, which lets a slot be
    // known and yet empty.
    rack_db->slot[slot] = {1, uint8_t(present ? 1 : 0), c};
}

class MgblEnv : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp writes the chosen name into this array, so it cannot be a constant string.
        char tmpl[] = "/tmp/swd_mgbl_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // Set ahead of the trace buffers and the rest of the start, so that whatever reads it
        // finds the test's directory.
        setenv("SWD_RUN_DIR", dir_.c_str(), 1);
        // Makes time texts independent of the machine's zone.
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_EQ(0, swd_create_trace_buffers());
        g_hal.hal_get_iofpga_reg_card_ctrl = reinterpret_cast<void *>(reg_ctrl);
        g_hal.hal_decode_reset_reason = reinterpret_cast<void *>(reset_reason);
        // The HAL, the rack and the windows are all in place before swd_mgbl_init at the end; keep
        // that order when adding to this set-up.
        swd_hal = &g_hal;
        // Zeroed memory leaves the slots that no make_card call fills without a card.
        rack_db = static_cast<swd_rack_db_t *>(calloc(1, sizeof(swd_rack_db_t)));
        make_card(27, SWD_CARD_TYPE_RP, "RP-PID");
        // The arbitration roles of this card and of slot 28 are what puts "(Master)" and "(Slave)"
        // behind their PIDs.
        local_card_info.hw_arb_role = SWD_HW_ARB_ROLE_MASTER;
        make_card(1, SWD_CARD_TYPE_LC, "LC-PID");
        make_card(2, SWD_CARD_TYPE_LC, "GONE", false);  // valid but absent
        make_card(28, SWD_CARD_TYPE_RP, "RP-PID");
        g_cards[28].hw_arb_role = SWD_HW_ARB_ROLE_SLAVE;
        make_card(31, 14, "SC-PID");
        // Slot 31 plays the card whose identity has not been read yet.
        g_cards[31].idprom_read = 0;
        iofpga_pci_inst_list[0] = iofpga_pci_inst_t{0, 1, 0, "uio0", nullptr, 3, sizeof g_win0, 0, 0, g_win0};
        iofpga_pci_inst_list[1] = iofpga_pci_inst_t{1, 1, 0, "uio1", nullptr, 4, sizeof g_win1, 0, 0, g_win1};
        // Each word of window 0 holds its own offset, so a read at 0x100 must give 0x100 and a
        // wrong address or instance shows in the value.
        for (uint32_t off = 0; off < sizeof g_win0; off += 4) memcpy(g_win0 + off, &off, 4);
        const uint32_t mb = 0xB0B0B0B0;
        // Marks the last word of window 1, at 1024 - 4 = 0x3fc, to prove that the edge of the
        // window can be read.
        memcpy(g_win1 + 0x3fc, &mb, 4);
        // This address appears in hexadecimal at the end of the rack handle's name.
        swd_cb.node_ip_addr = 0x7F00091B;
        swd_cb.rack_num = 0;
        ASSERT_EQ(0, swd_mgbl_init());
    }
    // The negation and the cast discard the result without a compiler warning about an unused
    // value.
    void TearDown() override { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};
// A static initialiser registers the environment before main runs the tests; the framework then
// owns and deletes it.
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new MgblEnv);

class Mgbl : public ::testing::Test {
protected:
    void SetUp() override {
        // Handles left by the previous test are closed first, and the sync comes before the flags
        // are set, so that a test starts with no scope open.
        swd_mgbl_odl_handles_destroy();
        swd_mgbl_sync();
        // Both flags are set for each test, because one of them clears the address flag.
        swd_atomic_store_u8(&swd_cb.nodeid_valid, 1);
        swd_atomic_store_u8(&swd_cb.node_ip_valid, 1);
    }
    // Launches the rack scope and checks that it opened. A fatal failure here leaves just this
    // helper; the calling test carries on.
    static void rack_up() {
        swd_mgbl_rack_scope_launch();
        swd_mgbl_sync();
        ASSERT_TRUE(mgbl_ctx->rack_hdl) << mgbl_ring();
    }
};

TEST_F(Mgbl, RackScopeOpensOnItsLoopOnceAndOnlyWithANodeAddress) {
    // Without the node address nothing opens.
    swd_atomic_store_u8(&swd_cb.node_ip_valid, 0);
    // Taken before the launch, so that the check is for one more line and not for a total.
    const size_t missing = mgbl_count("Don't have node IP address yet to launch MGBL");
    swd_mgbl_rack_scope_launch();
    swd_mgbl_sync();
    EXPECT_EQ(missing + 1, mgbl_count("Don't have node IP address yet to launch MGBL"));
    EXPECT_EQ(nullptr, mgbl_ctx->rack_hdl);
    swd_atomic_store_u8(&swd_cb.node_ip_valid, 1);

    odl_drive_reset();
    rack_up();
    // The two strings bound the scope's keys in byte order: "0/27" sorts after "0" and before "0a"
    // because a slash precedes a letter, while "1/1" lies outside.
    EXPECT_STREQ("0", mgbl_ctx->rack_key);
    EXPECT_STREQ("0a", mgbl_ctx->rack_key_end);
    char names[8][64];
    ASSERT_EQ(1u, odl_drive_handles(names, 8));
    EXPECT_STREQ("slotwarden_daemon_rack-7f00091b", names[0]);
    const size_t skips = mgbl_count("Skipping MGBL rack scope launch");
    // The handle is already open, so this launch leaves it alone and says so.
    rack_up();
    EXPECT_EQ(skips + 1, mgbl_count("Skipping MGBL rack scope launch"));
    // Every call of the data layer came from the Manageability thread, on the handle's loop.
    char calls[256][96];
    const size_t n = odl_drive_calls(calls, 256);
    // Makes sure there is something to look at: with no calls recorded the loop below would pass
    // without checking anything.
    ASSERT_GT(n, 10u);
    // Bounded twice, since the count returned may exceed the 256 entries the array holds.
    for (size_t i = 0; i < n && i < 256; i++) {
        EXPECT_NE(nullptr, strstr(calls[i], "Manageability")) << calls[i];
        EXPECT_EQ(nullptr, strstr(calls[i], "off-loop")) << calls[i];
    }
    EXPECT_STREQ("SC", swd_get_card_type_str(14));
    EXPECT_STREQ("SC", swd_get_card_type_str(2));
    EXPECT_STREQ("UNKNOWN", swd_get_card_type_str(10));
    EXPECT_STREQ("UNKNOWN", swd_get_card_type_str(0x116));  // taken as a byte: 22
}

TEST_F(Mgbl, NodeScopeGivesWayToTheRackScopeAfterTheReconnectTimer) {
    swd_mgbl_node_scope_launch();
    swd_mgbl_sync();
    ASSERT_TRUE(mgbl_ctx->node_hdl) << mgbl_ring();
    // The node scope serves the own location's register views only.
    Reply r;
    // The OIR history is not registered on this scope, so the request finds no handler and returns
    // ENOENT.
    EXPECT_EQ(ENOENT, elem(kOir, Kp().path(kOir).buf("0").tag(0x0df942da), &r));
    EXPECT_EQ((std::vector<std::string>{"0/27"}), walk_keys(kRegCpu, Kp().path(kRegCpu)));
    // The first rack launch closes the node scope and leaves the rest to the timer's.
    swd_mgbl_rack_scope_launch();
    // After this sync both handles are expected to be closed: the node scope has gone and the rack
    // scope waits.
    swd_mgbl_sync();
    EXPECT_EQ(nullptr, mgbl_ctx->node_hdl);
    EXPECT_EQ(nullptr, mgbl_ctx->rack_hdl);
    // Launches a second time in the timer's place, and now the rack scope opens.
    rack_up();
}

TEST_F(Mgbl, TearDownWhileRequestsRunNeverFreesAHandleUnderItsCallback) {
    rack_up();
    std::atomic<bool> stop{false};
    // Sends requests without pause while the main thread closes and opens handles, so some of them
    // meet a handle being torn down.
    std::thread agent([&] {
        while (!stop) {
            Reply r;
            // The key path points into its builder: kept while the request runs.
            Kp kp;
            kp.path(kEventDetail).buf("0/1").tag(odl_model_tag("/controller/slotwarden/event-history/detail/location/history")).tag(0x1343fcd3);
            mgmtdb_keypath_t k = kp.get();
            const int rc = odl_drive_get_elem(kEventDetail, &k, &r, kMs);
            // ENOENT is acceptable for a request that falls between the closing of one handle and
            // the opening of the next.
            EXPECT_TRUE(rc == 0 || rc == ENOENT) << rc;
        }
    });
    // Tear-down and launch from this (the main) thread, as the role actions do.
    for (int i = 0; i < 30; i++) {
        swd_mgbl_odl_handles_destroy();
        swd_mgbl_rack_scope_launch();
    }
    swd_mgbl_sync();
    // The thread is stopped and joined before the last check; a joinable thread object that is
    // destroyed ends the process.
    stop = true;
    agent.join();
    EXPECT_TRUE(mgbl_ctx->rack_hdl);
}

TEST_F(Mgbl, LocationsOfTheRackStayInsideTheRackKeyRange) {
    rack_up();
    // Slot 2 is valid but absent; slot 31 is listed.
    EXPECT_EQ((std::vector<std::string>{"0/1", "0/27", "0/28", "0/31"}), walk_keys(kSummary, Kp().path(kSummary)));
    Reply in, out;
    ASSERT_EQ(0, object(kSummary, Kp().path(kSummary).buf("0/1"), &in));
    EXPECT_EQ(ODL_REPLY_TAG_VALUES, in.kind);
    // A location of rack 1 lies outside "0".."0a": the agent answers it without the daemon.
    ASSERT_EQ(0, object(kSummary, Kp().path(kSummary).buf("1/1"), &out));
    // by_agent shows who gave the answer: not found from the daemon would look the same otherwise.
    EXPECT_TRUE(out.not_found() && out.by_agent);
}

TEST_F(Mgbl, InventorySummaryAndDetail) {
    rack_up();
    struct {
        const char *loc;
        std::string pid, serial, hw;
    } rows[] = {{"0/1", "LC-PID", "SN000000001", "1.2"},
                {"0/28", "RP-PID (Slave)", "SN000000028", "1.2"},
                {"0/27", "RP-PID (Master)", "SN000000027", "1.2"},
                {"0/31", "N/A", "N/A", "N/A"}};
    for (auto &row : rows) {
        Reply r;
        ASSERT_EQ(0, object(kSummary, Kp().path(kSummary).buf(row.loc), &r)) << row.loc;
        EXPECT_EQ(row.pid, r.elem(0x01790444)) << row.loc;
        EXPECT_EQ(row.serial, r.elem(0x634189fb)) << row.loc;
        EXPECT_EQ(row.hw, r.elem(0x1e535515)) << row.loc;
        // Drops the leading "0/" so that the slot number is left.
        EXPECT_EQ(std::string(row.loc).substr(2), r.elem(0x6eb349c5));
    }
    // Key paths of another shape, bad locations, absent cards: not found.
    Reply wrong_tag, bad_loc, absent, no_level;
    Kp other = Kp().path(kSummary);
    // Alters the last tag before the key is added, so the location is good and the list tag alone
    // is wrong.
    other.levels.back()[0].v.tag = 0x1234;
    ASSERT_EQ(0, object(kSummary, other.buf("0/1"), &wrong_tag));
    ASSERT_EQ(0, object(kSummary, Kp().path(kSummary).buf("0/zz"), &bad_loc));
    // No card was made for slot 5, so the location parses but leads nowhere.
    ASSERT_EQ(0, object(kSummary, Kp().path(kSummary).buf("0/5"), &absent));
    // A path of one level, with nothing where the list's tag would be.
    ASSERT_EQ(0, object(kSummary, Kp().buf("0/1"), &no_level));
    EXPECT_TRUE(wrong_tag.not_found() && bad_loc.not_found() && absent.not_found() && no_level.not_found());

    const Kp detail = Kp().path(kDetail);
    // The detail text hangs below this extra level, whereas the location leaf further down is
    // asked for directly under the key.
    const uint32_t card = odl_model_tag("/controller/slotwarden/inventory/detail/slotwarden_inv_detail/card");
    // A revision other than 0 is needed for the version line to appear.
    local_card_info.iofpga[0].revision = 0x00010003;
    snprintf(local_card_info.iofpga[0].name, sizeof local_card_info.iofpga[0].name, "CPU IOFPGA");
    local_card_info.iofpga[0].reset_reason = 0x40;
    Reply text, synced, loc;
    // Copies the prefix, since the builder's calls change the object they are made on.
    ASSERT_EQ(0, elem(kDetail, Kp(detail).buf("0/27").tag(card).tag(0x3012bea6), &text));
    EXPECT_NE(std::string::npos, text.text().find("Card PID                    = RP-PID (Master)\n")) << text.text();
    // The label has 28 characters, one more than its column, so a single space separates it from
    // the equals sign.
    EXPECT_NE(std::string::npos, text.text().find("CPU IOFPGA Last Reset Reason = reasons 40 (0x40)")) << text.text();
    ASSERT_EQ(0, elem(kDetail, Kp(detail).buf("0/31").tag(card).tag(0x3012bea6), &synced));
    EXPECT_EQ(std::string(55, '-') + "\n(Card detail info not yet synced)\n", synced.text());
    ASSERT_EQ(0, elem(kDetail, Kp(detail).buf("0/31").tag(0x6cec49f6), &loc));
    EXPECT_EQ("0/31", loc.text());
}

TEST_F(Mgbl, EventAndNotificationHistoriesNewestFirst) {
    rack_up();
    swd_card_sm_data_t &sm = g_cards[1].sm_data;
    const uint32_t hist = odl_model_tag("/controller/slotwarden/event-history/brief/location/history");
    // Returns the line count of one history text, for the checks where the number of records
    // matters more than their wording.
    auto lines = [&](const char *cp, uint32_t tag, const char *loc) {
        Reply r;
        EXPECT_EQ(0, elem(cp, Kp().path(cp).buf(loc).tag(hist).tag(tag), &r));
        return r.lines();
    };
    auto text = [&](const char *cp, uint32_t tag, const char *loc) {
        Reply r;
        EXPECT_EQ(0, elem(cp, Kp().path(cp).buf(loc).tag(hist).tag(tag), &r));
        return r.text();
    };
    // Empty, then one transition record (no EVENT DESC, no separator) and one event with an error.
    EXPECT_NE(std::string::npos, text(kEventBrief, 0x3b87a3ae, "0/1").find("\nEmpty event history buffer\n"));
    // A transition without an event has no description, hence the three absences checked below.
    swd_fsm_event_hist_add(&sm, 0, 1, nullptr);
    std::string detail = text(kEventDetail, 0x1343fcd3, "0/1");
    EXPECT_NE(std::string::npos, detail.find("Number of events available for display: 1\n")) << detail;
    EXPECT_EQ(std::string::npos, detail.find("EVENT DESC"));
    EXPECT_EQ(std::string::npos, detail.find("\n \n"));
    EXPECT_EQ(std::string::npos, detail.find("ERROR INFO"));
    swd_card_event_t ev{};
    snprintf(ev.text, sizeof ev.text, "it broke");
    // Passes an event with a text, which has to come back as the error information of the record.
    swd_fsm_event_hist_add(&sm, 2, 0, &ev);
    detail = text(kEventDetail, 0x1343fcd3, "0/1");
    EXPECT_NE(std::string::npos, detail.find("ERROR INFO: it broke")) << detail;
    // Event 1 was added after event 0 and must stand before it.
    EXPECT_LT(detail.find("EVENT #: 1 "), detail.find("EVENT #: 0 ")) << detail;
    // A full ring: head 0, tail 1, records 255 down to 1.
    sm.event_hist_first = 1;
    sm.event_hist_next = 0;
    // Title, current state, header and dashes, then the records.
    EXPECT_EQ(4u + 255u, lines(kEventBrief, 0x3b87a3ae, "0/1"));
    EXPECT_NE(std::string::npos, text(kEventDetail, 0x1343fcd3, "0/1").find("available for display: 255\n"));
    // Equal indexes empty the ring again for whatever follows.
    sm.event_hist_first = sm.event_hist_next = 0;

    // Notifications: one without clients, one with two.
    EXPECT_NE(std::string::npos, text(kNotifDetail, 0x717fc6cb, "0/1").find("\nEmpty state notification history buffer\n"));
    swd_notif_hist_add(&sm, EV_INSERTED, 1, "", 0, nullptr);
    // Slot 27 has a location to print; 40 has none and is expected as SLOT40.
    swd_notif_client_t clients[2] = {{nullptr, "fabric_mgr", 27}, {nullptr, "far_client", 40}};
    swd_notif_hist_add(&sm, EV_STATE_CHANGE, 2, "moved", 2, clients);
    const std::string notif = text(kNotifDetail, 0x717fc6cb, "0/1");
    // Counts the client heading, spelled as the view prints it. Two notifications were added but
    // one had no clients, so it may appear once.
    EXPECT_EQ(1u, [&] { size_t n = 0; for (size_t p = notif.find("CLIENTS NOTFIED"); p != std::string::npos; p = notif.find("CLIENTS NOTFIED", p + 1)) n++; return n; }());
    EXPECT_NE(std::string::npos, notif.find("\t 01. fabric_mgr - 0/27\n\t 02. far_client - SLOT40\n")) << notif;
    // An element of no known tag; a location that does not parse.
    EXPECT_EQ("unknown case\n", text(kNotifBrief, 0x42, "0/1"));
    Reply bad;
    ASSERT_EQ(0, elem(kEventBrief, Kp().path(kEventBrief).buf("0/x").tag(hist).tag(0x3b87a3ae), &bad));
    EXPECT_TRUE(bad.not_found());
    EXPECT_GT(mgbl_count("swd_mgbl_get_object_event_history_oper(): Invalid Location string 0/x"), 0u);
}

TEST_F(Mgbl, OirHistoryHoldsTheNewest255AndChecksTheRackKey) {
    rack_up();
    // Adds more events than the ring keeps. The last one has type 7, so its odd text marks the
    // newest record.
    for (uint32_t i = 0; i < 300; i++) {
        g_cards[1].slot = 1;
        swd_oir_hist_add(&g_cards[1], i == 299 ? 7 : SWD_OIR_INSERTED);
    }
    Reply text, key;
    ASSERT_EQ(0, elem(kOir, Kp().path(kOir).buf("0").tag(0x0df942da), &text));
    // Three lines of heading plus the 255 records kept out of 300.
    EXPECT_EQ(3u + 255u, text.lines());
    // Stops here if the list is short, since the next check indexes entry 3, the first record
    // after the heading.
    ASSERT_GT(text.lines(), 3u);
    EXPECT_NE(nullptr, strstr(text.value.v.list.ptr[3].v.s, "(Unknown OIR Event Type)"));
    ASSERT_EQ(0, elem(kOir, Kp().path(kOir).buf("0").tag(0x550c5d61), &key));
    EXPECT_EQ("0", key.text());
    // The agent would not pass rack "1" through the range; the daemon refuses it on its own too.
    Kp rack1;
    rack1.path(kOir).buf("1").tag(0x550c5d61);
    mgmtdb_keypath_t k = rack1.get();
    mgmtdb_data_ctx_t ctx{};
    // Calls the handler directly, because through the agent the key range would stop rack 1 before
    // the daemon saw it.
    swd_mgbl_get_object_oir_history(&ctx, &k);  // no request: the answer goes nowhere
    EXPECT_GT(mgbl_count("Invalid rack string: 1, expected: 0"), 0u);
    EXPECT_EQ((std::vector<std::string>{"0"}), walk_keys(kOir, Kp().path(kOir)));
    // The answer the agent could not take is said, not repeated.
    odl_drive_fail_next("reply_value");
    Reply refused;
    EXPECT_EQ(0, elem(kOir, Kp().path(kOir).buf("0").tag(0x0df942da), &refused));
    EXPECT_GT(mgbl_count("swd_mgbl_get_object_oir_history(): mgmtdb_data_reply failed"), 0u);
}

TEST_F(Mgbl, RegisterViewsWalkAndReadInsideTheWindowOnly) {
    rack_up();
    const Kp loc = Kp().path(kRegCpu).buf("0/27");
    // Walks the six groups; the unnamed entry behind them must not show up as 6.
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "3", "4", "5"}), walk_keys(kRegCpu, Kp(loc).tag(kTagBlock)));
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "3"}), walk_keys(kRegCpu, Kp(loc).tag(kTagBlock).u32(0).tag(kTagRegNum)));
    // Three registers, the ones reg_ctrl hands out, so the table of group 1 did come from the HAL
    // hook.
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), walk_keys(kRegCpu, Kp(loc).tag(kTagBlock).u32(1).tag(kTagRegNum)));
    // Objects: block 6 out of range; a register index past the table; a register out of the window.
    Reply block, block6, reg, past, data, far;
    ASSERT_EQ(0, object(kRegCpu, Kp(loc).tag(kTagBlock).u32(0), &block));
    EXPECT_EQ("IOFPGA_CARD_INFO", block.elem(0x7f640ceb));
    ASSERT_EQ(0, object(kRegCpu, Kp(loc).tag(kTagBlock).u32(6), &block6));
    EXPECT_TRUE(block6.not_found());
    ASSERT_EQ(0, object(kRegCpu, Kp(loc).tag(kTagBlock).u32(0).tag(kTagRegNum).u32(3), &reg));
    EXPECT_EQ("SLOT_ID", reg.elem(0x05fda80f));
    ASSERT_EQ(0, object(kRegCpu, Kp(loc).tag(kTagBlock).u32(0).tag(kTagRegNum).u32(4), &past));
    EXPECT_TRUE(past.not_found());
    ASSERT_EQ(0, object(kRegCpu, Kp(loc).tag(kTagBlock).u32(1).tag(kTagRegNum).u32(1).tag(kTagRegData).i64(0), &data));
    EXPECT_EQ("36", data.elem(0x753642f9));  // MB_CTRL: 0x24 on instance 1, whatever the scope
    // Window 1 is zero here, while window 0 holds 36 at this offset, so the value tells which
    // instance was read.
    EXPECT_EQ("0", data.elem(0x3385324d));
    ASSERT_EQ(0, object(kRegCpu, Kp(loc).tag(kTagBlock).u32(1).tag(kTagRegNum).u32(2).tag(kTagRegData).i64(0), &far));
    EXPECT_TRUE(far.not_found());  // 0x2000 lies past instance 0's one-page window

    // Range walks: the default, a swapped pair, the window's last word and past it.
    struct {
        const char *start, *end;
        std::vector<std::string> keys;
    } ranges[] = {{"1", "1", {"0", "4"}},
                  {"0x10", "0x8", {"8", "12", "16"}},
                  {"3fc", "400", {"1020", "1024"}},
                  {"3fc", "404", {}}};
    // Walking to the end matters: it puts the shared cursor back to 0, and the following range
    // then starts at its own first address.
    for (auto &r : ranges)
        EXPECT_EQ(r.keys, walk_keys(kRegMb, Kp().path(kRegMb).buf("0/27").tag(kTagRegAddr).bufs(r.start, r.end).tag(kTagRangeAddr)))
            << r.start << ".." << r.end;
    const Kp mb = Kp().path(kRegMb).buf("0/27");
    Reply last, beyond;
    ASSERT_EQ(0, object(kRegMb, Kp(mb).tag(kTagRegAddr).bufs("3fc", "400").tag(kTagRangeAddr).u32(0x3fc).tag(kTagRangeData).i64(0), &last));
    EXPECT_EQ("0xB0B0B0B0", last.elem(0x49be47dc));
    // 0x400 is within the view's inclusive limit, so the refusal comes from the access library and
    // not from the range check.
    ASSERT_EQ(0, object(kRegMb, Kp(mb).tag(kTagRegAddr).bufs("3fc", "400").tag(kTagRangeAddr).u32(0x400).tag(kTagRangeData).i64(0), &beyond));
    EXPECT_TRUE(beyond.not_found());  // the word just past the 1024-byte window

    // Offsets: inside, past the window, past the view's end, unaligned, wider than 32 bits, not hex.
    struct {
        const char *cp, *offset;
        std::string value;  // "" when refused
    } offsets[] = {{kRegCpu, "0x100", "0x100"}, {kRegCpu, "ffc", "0xFFC"}, {kRegMb, "17ffc", ""},
                   {kRegCpu, "18000", ""},      {kRegCpu, "3", ""},         {kRegCpu, "100000004", ""},
                   {kRegCpu, "0xzz", ""},       {kRegCpu, "", ""}};
    for (auto &o : offsets) {
        Reply r;
        ASSERT_EQ(0, object(o.cp, Kp().path(o.cp).buf("0/27").tag(kTagOffAddr).buf(o.offset).tag(kTagOffData).i64(0), &r));
        if (o.value.empty())
            EXPECT_TRUE(r.not_found()) << o.offset;
        else
            EXPECT_EQ(o.value, r.elem(0x283807e8)) << o.offset;
    }
    // Missing levels and keys of the wrong type are refused, never read past.
    Reply no_levels, wrong_type, bad_loc;
    // The path has no offset list at all, so the handler finds no key to read.
    ASSERT_EQ(0, object(kRegCpu, Kp(loc).tag(kTagOffData).i64(0), &no_levels));
    // The key is a number where a text is expected. Its type is the 12 in the trace checked below;
    // a missing key would be traced as 0.
    ASSERT_EQ(0, object(kRegCpu, Kp(loc).tag(kTagOffAddr).u32(0x100).tag(kTagOffData).i64(0), &wrong_type));
    ASSERT_EQ(0, object(kRegCpu, Kp().path(kRegCpu).buf("0/27/9/9").tag(kTagOffAddr).buf("100").tag(kTagOffData).i64(0), &bad_loc));
    EXPECT_TRUE(no_levels.not_found() && wrong_type.not_found());
    EXPECT_GT(mgbl_count("reg_off_data: invalid type from mgmtdb, expected C_BUF, got 12"), 0u);
}

// ---- SPI-flash views -----------------------------------------------------------------------------

const char *const kFlashIofpgaInfo = "/controller/slotwarden/iofpga/flash/info/flash_location";
const char *const kFlashIofpgaStatus = "/controller/slotwarden/iofpga/flash/status/flash_location";
const char *const kFlashBootInfo = "/controller/slotwarden/bootloader/flash/info/flash_location";
const char *const kFlashBootStatus = "/controller/slotwarden/bootloader/flash/status/flash_location";
// Leaf tags of the four flash texts, and one for the location that the same lists can return.
enum : uint32_t { kTagSfIofpgaInfo = 0x194677ce, kTagSfIofpgaStatus = 0x675182f3, kTagSfBootInfo = 0x57c9ca63,
                  kTagSfBootStatus = 0x46b9db34, kTagSfLocation = 0x19896d29 };
// A made-up board type that sf_map answers with the oversized map.
constexpr uint32_t kBoardBigMap = 0xB16;

// The third field is the device type. The last entry stands for all devices at once and must not
// appear in the information text.
const spiflash_map_entry_t kSfIofpgaMap[] = {
    {"IOFPGA", 2, 0, 0, 0x400000, 117, 0x3F0000, 256, 0x3E0000, "IoFpga", 0},
    {"IOFPGA-GOLDEN", 1, 1, 0x400000, 0x400000, 117, 0x7F0000, 256, 0x7E0000, "IoFpgaGolden", 0},
    {"EVERY-DEVICE", 0, SWD_SFOP_DEV_ALL, 0, 0, 0, 0, 0, 0, "All", 0}};
const spiflash_map_entry_t kSfMbMap[] = {{"MB-IOFPGA", 4, 4, 0, 0x80000, 117, 0x7F000, 0, 0, "MbIoFpga", 0},
                                         {"MB-IOFPGA-GOLDEN", 0, 5, 0x80000, 0x80000, 117, 0xFF000, 0, 0, "MbGolden", 0}};
const spiflash_map_entry_t kSfDcMap[] = {{"DC-IOFPGA", 6, 6, 0, 0x80000, 117, 0x7F000, 0, 0, "DcIoFpga", 0}};
const spiflash_map_entry_t kSfBootMap[] = {{"BIOS", 0, 2, 0, 0x200000, 0, 0, 0, 0, "Bios", 0},
                                           {"BIOS-GOLDEN", 0, 3, 0, 0x200000, 0, 0, 0, 0, "BiosGolden", 0}};
// Its 130 entries exceed the 128 lines of the information text.
std::vector<spiflash_map_entry_t> g_sf_big_map(130, spiflash_map_entry_t{"MANY", 2, 0, 0, 0x1000, 117, 0, 0, 0, "Many", 0});

uint32_t sf_spmap_type(uint32_t dev) {
    // Indexed by device type: the I/O FPGA pair, the boot loader and its backup, then the mb and
    // dc pairs. From 8 on there is no map.
    static const uint32_t kinds[] = {SWD_SPMAP_IOFPGA, SWD_SPMAP_IOFPGA, SWD_SPMAP_BOOTLDR, SWD_SPMAP_BOOTLDR_BACKUP,
                                     SWD_SPMAP_MBFPGA, SWD_SPMAP_MBFPGA, SWD_SPMAP_DCFPGA, SWD_SPMAP_DCFPGA};
    return dev < 8 ? kinds[dev] : uint32_t(SWD_SPMAP_NONE);
}
const spiflash_map_entry_t *sf_map(uint32_t, uint32_t board, uint32_t kind, uint32_t *n, uint8_t *sig, uint32_t *fpds) {
    *sig = 0;
    *fpds = 0;
    // Tested before the kind, so the large map is served whatever device is asked for. The comma
    // expression sets the count and returns the map in one statement.
    if (board == kBoardBigMap) return *n = uint32_t(g_sf_big_map.size()), g_sf_big_map.data();
    switch (kind) {
    case SWD_SPMAP_IOFPGA: return *n = 3, kSfIofpgaMap;
    case SWD_SPMAP_MBFPGA: return *n = 2, kSfMbMap;
    case SWD_SPMAP_DCFPGA: return *n = 1, kSfDcMap;
    case SWD_SPMAP_BOOTLDR: case SWD_SPMAP_BOOTLDR_BACKUP: return *n = 2, kSfBootMap;
    default: return *n = 0, nullptr;
    }
}
uint32_t sf_bp_type(uint32_t, uint32_t, char *, uint32_t) { return SWD_BP_UPPER_HALF; }

// The card's flashes: what the views read, and whether each read found its device held.
struct SfFlash {
    int id_rc = 0, status_rc = 0;
    uint8_t id[4] = {0x20, 0xBA, 0x18, 0};
    uint8_t status = 0, mask = 0x1c;
    std::map<uint32_t, swd_fpga_flash_metadata> md;
    // Keyed by device type, like the metadata above it.
    std::map<uint32_t, fpd_data_t> installed;  // absent: the query fails
    int dip_rc = 0;
    uint8_t dip_pos = 0;
    int reads = 0, unheld = 0;
    void read(const sfop_cb_t *blk) {
        reads++;
        // Held: neither an FPD request of the device nor a node-scope client can start.
        swd_card_info_t *card = swd_get_card_info(blk->slot);
        // Both conditions are needed: the first keeps requests for this device out, the second
        // keeps node-scope clients of the card out. A read with either one missing counts as
        // unheld.
        if (!card || !swd_spiflash_fpd_busy(card, blk->dev_type) || !swd_spiflash_card_busy_locked(card, nullptr)) unheld++;
    }
} g_sf;

// Builds metadata that passes as valid: signature, version and size are fixed, and a test varies
// the parts that are displayed.
swd_fpga_flash_metadata sf_md(uint8_t format, uint32_t version, uint32_t date, uint32_t size, uint32_t sig) {
    swd_fpga_flash_metadata m{};
    m.signature = SWD_FPGA_FLASH_MDATA_SIGNATURE;
    m.mdata_version = 1;
    m.mdata_size = 117;
    m.object_ver_format = format;
    m.object_version = version;
    m.build_date = date;
    m.object_size = size;
    m.sb_signature_size = sig;
    return m;
}
// dev_type stays 0 here; the query fake puts the requested type back.
fpd_data_t sf_installed(uint32_t major, uint32_t minor, uint32_t date, uint32_t size) {
    fpd_data_t f{};
    f.inst_major = major;
    f.inst_minor = minor;
    f.build_date = date;
    f.image_size = size;
    return f;
}

int sf_read_id(sfop_cb_t *blk, uint8_t id[4], char *err, uint32_t size) {
    // Recorded before the error is looked at, so failed reads count as well.
    g_sf.read(blk);
    memcpy(id, g_sf.id, 4);
    if (g_sf.id_rc) snprintf(err, size, "Failed to get SPI flash identification info");
    return g_sf.id_rc;
}
int sf_read_id_status(sfop_cb_t *blk, swd_spiflash_id_info *info, char *err, uint32_t size) {
    g_sf.read(blk);
    *info = swd_spiflash_id_info{g_sf.id[0], g_sf.id[1], 16u << 20, g_sf.status, g_sf.mask};
    if (g_sf.status_rc) snprintf(err, size, "Failed to get SPI flash status register value");
    return g_sf.status_rc;
}
int sf_read_md(sfop_cb_t *blk, uint32_t, uint8_t out[117], char *err, uint32_t size) {
    g_sf.read(blk);
    auto it = g_sf.md.find(blk->dev_type);
    // A device without an entry fails with a text and 22, which lets a test simulate unreadable
    // metadata by erasing the entry.
    if (it == g_sf.md.end()) return snprintf(err, size, "meta data unreadable"), 22;
    memcpy(out, &it->second, 117);
    return 0;
}
int sf_installed_query(swd_card_info_t *, fpd_data_t *fpd, char *err, uint32_t size) {
    auto it = g_sf.installed.find(fpd->dev_type);
    if (it == g_sf.installed.end()) return snprintf(err, size, "no version of device %u", fpd->dev_type), 8;
    // Saved first, because the assignment that follows overwrites the whole structure, the
    // requested type included.
    const uint32_t dev = fpd->dev_type;
    *fpd = it->second;
    fpd->dev_type = dev;
    return 0;
}
// Devices 4 and 5 give instance 1, 6 and 7 give 2, and the rest give 0.
uint32_t sf_inst_of(uint32_t dev) { return dev < 4 || dev > 7 ? 0 : dev / 2 - 1; }
// The way back yields the first device of the pair: instance 1 gives 4 and instance 2 gives 6.
uint32_t sf_dev_of(uint32_t inst) { return inst == 0 ? 0 : inst * 2 + 2; }
// Here 0 means that there is no switch, and then the text says so; another value means that the
// position counts.
int sf_dip(uint32_t, uint8_t *pos, uint32_t, char *text, uint32_t size) {
    *pos = g_sf.dip_pos;
    if (!g_sf.dip_rc) snprintf(text, size, "no DIP switch on this card");
    return g_sf.dip_rc;
}

// Copies the lines from the first index up to but not including the second.
std::vector<std::string> sf_lines(const char (*buf)[SWD_MGBL_SF_LINE], uint32_t from, uint32_t to) {
    return std::vector<std::string>(buf + from, buf + to);
}
// Five lines that precede the image entries; the tests below use that number as an offset.
const std::vector<std::string> kSfHeader = {
    "Programmed Content:", "                                                            Secure",
    "                                                   Size     Boot",
    "       Image Name          Version   Build Date   (bytes)   Enabled   Note",
    "========================  =========  ==========  =========  =======  ======"};

// Adds flash maps, fake reads and an FPGA hook table to the base fixture and takes them away
// again, since the HAL and the card record are global to the process.
class SpiflashViews : public Mgbl {
protected:
    void SetUp() override {
        Mgbl::SetUp();
        g_sf = SfFlash{};
        // The version is packed into one number: with format 1, 3 in the top byte and 1 and 2 in
        // the low ones read as 1.02.3. The date packs year, month and day, here 03/04/2026.
        g_sf.md[0] = sf_md(1, 3u << 24 | 1u << 8 | 2, 2026u << 16 | 3u << 8 | 4, 65536, 256);
        // With format 2 the halves are major and minor: 1 and 5 read as 1.05. The signature size 0
        // makes the secure boot column NO.
        g_sf.md[1] = sf_md(2, 1u << 16 | 5, 2025u << 16 | 12u << 8 | 1, 4096, 0);
        // Taken before the hooks below are changed, so TearDown can put the plain HAL back.
        saved_hal_ = g_hal;
        g_hal.hal_get_spiflash_map = reinterpret_cast<void *>(sf_map);
        g_hal.hal_get_spmap_type = reinterpret_cast<void *>(sf_spmap_type);
        g_hal.hal_get_flash_bp_type = reinterpret_cast<void *>(sf_bp_type);
        saved_iofpga_hal_ = iofpga_hal;
        iofpga_vft_ = iofpga_hal_vft_t{};
        iofpga_vft_.iofpga_hal_get_iofpga_inst = sf_inst_of;
        iofpga_vft_.iofpga_hal_get_iofpga_dev_type = sf_dev_of;
        iofpga_vft_.iofpga_hal_get_dip_switch_position = sf_dip;
        iofpga_hal = &iofpga_vft_;
        saved_io_ = swd_mgbl_sf_io;
        swd_mgbl_sf_io = {sf_read_id, sf_read_id_status, sf_read_md, sf_installed_query};
        // One instance gives one device per I/O FPGA text; the overflow test raises the count.
        card().iofpga_inst_count = 1;
    }
    void TearDown() override {
        swd_mgbl_sf_io = saved_io_;
        iofpga_hal = saved_iofpga_hal_;
        g_hal = saved_hal_;
        // The own card's record is shared with the other tests, so the fields that flash tests
        // change are set back one by one.
        swd_card_info_t &c = card();
        c.board_type = 0;
        c.iofpga_inst_count = 0;
        c.bootldr.running_backup = 0;
        for (auto &f : c.iofpga) f.running_backup = 0;
        // Clears leftover commands and clients, which would make the card look busy to the next
        // test.
        for (auto &b : c.sfop) b = sfop_cb_t{};
    }
    static swd_card_info_t &card() { return local_card_info; }
    // The text of a view of the own location, as the agent asks for it.
    static std::vector<std::string> view(const char *cp, uint32_t tag) {
        Reply r;
        // The leaf sits below a flash level whose tag is taken from the model path of the view.
        EXPECT_EQ(0, elem(cp, Kp().path(cp).buf("0/27").tag(odl_model_tag((std::string(cp) + "/flash").c_str())).tag(tag), &r));
        std::vector<std::string> out;
        if (r.kind == ODL_REPLY_VALUE && r.value.type == MGMTDB_T_LIST)
            for (uint32_t i = 0; i < r.value.v.list.n; i++) out.push_back(r.value.v.list.ptr[i].v.s);
        return out;
    }
    swd_hal_vft_t saved_hal_{};
    iofpga_hal_vft_t *saved_iofpga_hal_ = nullptr;
    iofpga_hal_vft_t iofpga_vft_{};
    swd_mgbl_sf_io_t saved_io_{};
};

TEST_F(SpiflashViews, InformationTextNamesTheChipAndEveryImageReadUnderTheHold) {
    uint32_t n = 0;
    // Line numbers start from the counter passed in, and the text goes into a global array that
    // the checks read.
    EXPECT_EQ(0, swd_mgbl_spiflash_info_lines(27, 0, &n, "IoFpga"));
    std::vector<std::string> want = {"\nIoFpga: \n", "HW Info:", "    Manufacturer ID: Micron (0x20)",
                                     "    Device Type    : 0xba", "    Device Size    : 16 MB\n"};
    want.insert(want.end(), kSfHeader.begin(), kSfHeader.end());
    // The device-type-15 entry is never shown; a signature size 0 is "NO".
    want.push_back("IOFPGA                      1.02.3   03/04/2026     65536     YES    Active");
    want.push_back("IOFPGA-GOLDEN               1.05     12/01/2025      4096     NO     ");
    EXPECT_EQ(want, sf_lines(swd_mgbl_sf_info_text, 0, n));
    // One read identifies the chip and two fetch the metadata of the images shown; the entry for
    // all devices causes none.
    EXPECT_EQ(3, g_sf.reads);
    EXPECT_EQ(0, g_sf.unheld) << "a read ran while an operation of its device could start";
    // The hold is a command set in a block, so when the view is done the blocks must be back at 0.
    for (const sfop_cb_t &b : card().sfop) EXPECT_EQ(0u, b.cmd) << "the hold outlived the view";
    // The counter goes on from where it was: a second device follows the first.
    const uint32_t first = n;
    // Without a title the text begins directly with the hardware lines.
    EXPECT_EQ(0, swd_mgbl_spiflash_info_lines(27, 1, &n, nullptr));
    EXPECT_EQ("HW Info:", std::string(swd_mgbl_sf_info_text[first]));
}

TEST_F(SpiflashViews, InformationTextEdgeCases) {
    // One variation of the information text: set changes the world that SetUp built, and entries
    // are the lines expected after the heading.
    struct Case {
        const char *what;
        uint32_t dev;
        std::function<void()> set;
        std::vector<std::string> entries;  // the lines after the header
        bool hw_info = true;
        int rc = 0;
    };
    const std::vector<Case> cases = {
        {"identification fails: no title, no HW Info", 0, [] { g_sf.id_rc = 16; },
         {"IOFPGA                      1.02.3   03/04/2026     65536     YES    Active",
          "IOFPGA-GOLDEN               1.05     12/01/2025      4096     NO     "}, false},
        {"the backup boot loader runs: its copy is the active one", 2,
         [] {
             // With the backup running, the Active note has to move from BIOS to BIOS-GOLDEN.
             local_card_info.bootldr.running_backup = 1;
             // Boot loader entries take version, date and size from this query instead of from
             // metadata in flash.
             g_sf.installed[2] = sf_installed(7, 8, 2024u << 16 | 11u << 8 | 22, 2097152);
             g_sf.installed[3] = sf_installed(7, 1, 2023u << 16 | 1u << 8 | 2, 2097152);
         },
         {"BIOS                        7.08.0   11/22/2024   2097152     YES    ",
          "BIOS-GOLDEN                 7.01.0   01/02/2023   2097152     YES    Active"}},
        {"no build date: N/A with the image size; a failed query says so", 2,
         [] { g_sf.installed[2] = sf_installed(4, 4, 0, 512); },
         {"BIOS                        4.04.0   N/A              512     YES    Active",
          "ERROR: Failed to get installed version info - no version of device 3"}},
        {"trust-anchor card: installed versions, its primary always active", 0,
         [] {
             local_card_info.board_type = 27043;
             // Set on purpose: on this board the primary image must still be the one marked
             // active.
             local_card_info.iofpga[0].running_backup = 1;
             g_sf.installed[0] = sf_installed(2, 3, 0, 0);
             g_sf.installed[1] = sf_installed(2, 1, 0, 0);
         },
         {"IOFPGA                      2.03.0   N/A         N/A          YES    Active",
          "IOFPGA-GOLDEN               2.01.0   N/A         N/A          YES    "}},
        {"unreadable and invalid metadata: a line only for an entry with an object", 4,
         [] { g_sf.md[5] = g_sf.md[4] = swd_fpga_flash_metadata{}; },
         {"MB-IOFPGA                 (Image meta data is missing, it might not be properly programmed due to previous "
          "upgrade failure)"}},
        {"metadata not read", 1, [] { g_sf.md.erase(1); },
         {"IOFPGA                      1.02.3   03/04/2026     65536     YES    Active",
          "IOFPGA-GOLDEN             (meta data unreadable)"}},
    };
    for (const Case &c : cases) {
        // Tearing down first matters: it restores the plain HAL before SetUp saves it again. In
        // the other order the saved copy would hold the fakes.
        TearDown();
        SetUp();
        c.set();
        uint32_t n = 0;
        EXPECT_EQ(c.rc, swd_mgbl_spiflash_info_lines(27, c.dev, &n, "Title")) << c.what;
        std::vector<std::string> got = sf_lines(swd_mgbl_sf_info_text, 0, n);
        // The title and hardware lines take five places, or none when the identification failed.
        const size_t head = c.hw_info ? 5 : 0;
        // Must stop the test on failure, because the iterators below would otherwise run past the
        // vector.
        ASSERT_GE(got.size(), head + kSfHeader.size()) << c.what;
        EXPECT_EQ(c.hw_info, got[0] == "\nTitle: \n") << c.what;
        EXPECT_EQ(kSfHeader, std::vector<std::string>(got.begin() + long(head), got.begin() + long(head + 5))) << c.what;
        EXPECT_EQ(c.entries, std::vector<std::string>(got.begin() + long(head + 5), got.end())) << c.what;
    }
}

TEST_F(SpiflashViews, StatusTextProtectionRegisterAndSwitch) {
    // The status byte, the mask of its protection bits, the switch data and the text they should
    // give.
    struct Case {
        uint8_t status, mask;
        int dip_rc, dip_pos;
        std::vector<std::string> lines;
        int rc = 0;
    };
    const std::string wsr = "    Write to Status Register: ", reg = "    Status Register         : ";
    // Protection follows from status and mask: 0x0c under 0x1c sets just some of the bits and is
    // reported as wrong, 0x9c sets all three, 0x80 none. A mask of 0 means not supported. Bit 0x80
    // by itself disables writes to the register. A line for the switch appears when dip_rc is not
    // 0.
    const std::vector<Case> cases = {
        {0x00, 0x00, 0, 0,
         {"    Block Protection        : Disabled (Not Supported)", "    Protected Region        : N/A", wsr + "Enabled",
          reg + "0x0"}},
        {0x0c, 0x1c, 0, 0,
         {"    Block Protection        : Enabled (Mask:0x1c wrong block protection config of 0xc)",
          "    Protected Region        : Upper Half", wsr + "Enabled", reg + "0xc"}},
        {0x9c, 0x1c, 1, 1,
         {"    Block Protection        : Enabled ", "    Protected Region        : Upper Half", wsr + "Disabled",
          reg + "0x9c", "    DIP Switch Position     : OPEN"}},
        {0x80, 0x1c, 1, 0,
         {"    Block Protection        : Disabled ", "    Protected Region        : N/A", wsr + "Disabled", reg + "0x80",
          "    DIP Switch Position     : CLOSE"}},
    };
    for (const Case &c : cases) {
        g_sf.status = c.status;
        g_sf.mask = c.mask;
        g_sf.dip_rc = c.dip_rc;
        g_sf.dip_pos = uint8_t(c.dip_pos);
        uint32_t n = 0;
        EXPECT_EQ(0, swd_mgbl_spiflash_status_lines(27, 2, &n, nullptr)) << int(c.status);
        EXPECT_EQ(c.lines, sf_lines(swd_mgbl_sf_status_text, 0, n)) << int(c.status);
    }
    // The failed read leaves one error line and the result -1; even the title passed in is absent.
    g_sf.status_rc = 28;
    uint32_t n = 0;
    EXPECT_EQ(-1, swd_mgbl_spiflash_status_lines(27, 2, &n, "Bios"));
    EXPECT_EQ(std::vector<std::string>{"ERROR: Failed to get SPI flash status register value"},
              sf_lines(swd_mgbl_sf_status_text, 0, n));
    EXPECT_EQ(0, g_sf.unheld);
}

TEST_F(SpiflashViews, AnOperationOfTheCardLeavesOneBusyLinePerDeviceAndReadsNothing) {
    swd_mgbl_node_scope_launch();
    swd_mgbl_sync();
    // Its address serves as a client handle that differs from null; nothing is stored in the
    // variable.
    int other = 0;
    const std::string busy = "ERROR: SPI flash is busy handling another operation, please retry later.";
    for (int how = 0; how < 2; how++) {
        // A node-scope client holds another device's block; an FPD request runs a command.
        if (how == 0)
            card().sfop[6].client_hdl = &other;
        else
            card().sfop[1].cmd = SWD_SFOP_CMD_PROGRAM;
        // The boot loader views cover two devices and so give two lines; the I/O FPGA view has one
        // instance and gives one.
        EXPECT_EQ((std::vector<std::string>{busy, busy}), view(kFlashBootStatus, kTagSfBootStatus)) << how;
        EXPECT_EQ((std::vector<std::string>{busy, busy}), view(kFlashBootInfo, kTagSfBootInfo)) << how;
        EXPECT_EQ(std::vector<std::string>{busy}, view(kFlashIofpgaInfo, kTagSfIofpgaInfo)) << how;
        // Finding the card busy has to come before the first access to the flash.
        EXPECT_EQ(0, g_sf.reads);
        // The operation's own block is as it was.
        EXPECT_TRUE(how == 0 ? card().sfop[6].client_hdl == &other && card().sfop[6].cmd == 0
                             : card().sfop[1].cmd == uint32_t(SWD_SFOP_CMD_PROGRAM));
        // Frees both blocks, so that the second round tests the running command alone.
        card().sfop[6] = card().sfop[1] = sfop_cb_t{};
    }
}

TEST_F(SpiflashViews, TextsEndWithTheOverflowLineWhenFull) {
    const std::string full = "ERROR: Not enough buffer to display all entries";
    // Three instances of six status lines each: the third does not fit in twelve.
    swd_mgbl_node_scope_launch();
    swd_mgbl_sync();
    card().iofpga_inst_count = 3;
    // Turns on the switch line, which together with the title makes six lines per instance.
    g_sf.dip_rc = 1;
    std::vector<std::string> st = view(kFlashIofpgaStatus, kTagSfIofpgaStatus);
    // The text stops at twelve: six lines of the first instance, five of the second, and the
    // overflow line in the last place.
    ASSERT_EQ(12u, st.size());
    EXPECT_EQ("\nIoFpga: \n", st[0]);
    EXPECT_EQ("\nMbIoFpga: \n", st[6]);
    EXPECT_EQ(full, st[11]);
    // Information: a map longer than the text, and a text already full.
    card().iofpga_inst_count = 1;
    card().board_type = kBoardBigMap;
    uint32_t n = 0;
    EXPECT_EQ(-1, swd_mgbl_spiflash_info_lines(27, 0, &n, nullptr));
    // Nine heading lines, 118 of the 130 entries and the overflow line fill the 128 places
    // exactly.
    EXPECT_EQ(128u, n);
    EXPECT_EQ(full, std::string(swd_mgbl_sf_info_text[127]));
    // The line before the message is still a whole entry: the overflow line takes the last place
    // and damages nothing else.
    EXPECT_EQ("MANY                        1.02.3   03/04/2026     65536     YES    Active",
              std::string(swd_mgbl_sf_info_text[126]));
    const int reads = g_sf.reads;
    // Starts once exactly at the limit and once beyond it; the counter has to come back as the
    // limit in both cases.
    for (uint32_t at : {128u, 500u}) {
        n = at;
        EXPECT_EQ(-1, swd_mgbl_spiflash_info_lines(27, 1, &n, "More"));
        EXPECT_EQ(128u, n);
        // Gives 12 for 128 and, with integer division, 36 for 500: at and beyond the limit of the
        // status text.
        n = at / 128 * 12;
        EXPECT_EQ(-1, swd_mgbl_spiflash_status_lines(27, 1, &n, "More"));
        EXPECT_EQ(12u, n);
    }
    // The count was taken after the big map, so it covers the calls made with a full text.
    EXPECT_EQ(reads, g_sf.reads) << "a full text reads no flash";
    for (const sfop_cb_t &b : card().sfop) EXPECT_EQ(0u, b.cmd);
}

TEST_F(SpiflashViews, ViewsOfTheOwnLocationOnBothScopes) {
    const std::string unsupported = "\nThis CLI is not supported for this card\n";
    for (int rack = 0; rack < 2; rack++) {
        // Closes the scope of the previous round, so that each round opens its own from nothing.
        swd_mgbl_odl_handles_destroy();
        swd_mgbl_sync();
        if (rack)
            rack_up();
        else
            swd_mgbl_node_scope_launch();
        swd_mgbl_sync();
        // Even on the rack scope these lists contain one location, the daemon's own card.
        for (const char *cp : {kFlashIofpgaInfo, kFlashIofpgaStatus, kFlashBootInfo, kFlashBootStatus})
            EXPECT_EQ((std::vector<std::string>{"0/27"}), walk_keys(cp, Kp().path(cp))) << cp;
        Reply loc;
        ASSERT_EQ(0, elem(kFlashBootInfo, Kp().path(kFlashBootInfo).buf("0/27").tag(kTagSfLocation), &loc));
        EXPECT_EQ("0/27", loc.text());
        // The boot-loader texts: both copies under their titles.
        const std::vector<std::string> boot = view(kFlashBootStatus, kTagSfBootStatus);
        // Two copies of five lines each: a title and four status lines, as the fake reports no
        // switch.
        ASSERT_EQ(10u, boot.size());
        EXPECT_EQ("\n Primary SPI Flash: \n", boot[0]);
        EXPECT_EQ("\n Backup SPI Flash: \n", boot[5]);
        const std::vector<std::string> info = view(kFlashBootInfo, kTagSfBootInfo);
        EXPECT_EQ("\n Primary SPI Flash : \n", info.at(0));
        // One I/O FPGA instance: no title.
        EXPECT_EQ("HW Info:", view(kFlashIofpgaInfo, kTagSfIofpgaInfo).at(0));
        // A board the flash views do not serve: its I/O FPGA texts say so, its boot loader is shown.
        card().board_type = 27065;
        EXPECT_EQ(std::vector<std::string>{unsupported}, view(kFlashIofpgaInfo, kTagSfIofpgaInfo));
        EXPECT_EQ(std::vector<std::string>{unsupported}, view(kFlashIofpgaStatus, kTagSfIofpgaStatus));
        EXPECT_EQ(10u, view(kFlashBootStatus, kTagSfBootStatus).size());
        // Put back before the remaining checks and before the second round.
        card().board_type = 0;
        // Another tag answers "unknown case"; a location key that is no text is not found.
        EXPECT_EQ(std::vector<std::string>{"unknown case"}, view(kFlashBootInfo, 0x1234));
        // Taken inside the loop, because the first round leaves lines of the same wording in the
        // ring.
        const size_t invalid = mgbl_count("Invalid Location string");
        Reply bad_text, bad_loc;
        const uint32_t flash_tag = odl_model_tag((std::string(kFlashBootInfo) + "/flash").c_str());
        // The location key is a number and not a text, with the flash level present here and
        // absent in the next request.
        ASSERT_EQ(0, elem(kFlashBootInfo, Kp().path(kFlashBootInfo).u32(27).tag(flash_tag).tag(kTagSfBootInfo), &bad_text));
        ASSERT_EQ(0, elem(kFlashBootInfo, Kp().path(kFlashBootInfo).u32(27).tag(kTagSfLocation), &bad_loc));
        EXPECT_TRUE(bad_text.not_found() && bad_loc.not_found());
        // One trace for each of the two refused requests.
        EXPECT_EQ(invalid + 2, mgbl_count("Invalid Location string"));
    }
    EXPECT_GT(mgbl_count("swd_mgbl_go_sf_info: default unknown case"), 0u);
}

} // namespace
