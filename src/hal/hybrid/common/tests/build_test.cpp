// Binding of the build under test (HAL_BUILD names it: rp, lc, fc, sc, hybrid_rp, hybrid_lc): the
// slots it writes, its plug-in list and its register-name groups.
#include <dlfcn.h>

#include <cstring>
#include <set>

#include "card_fakes.h"

namespace {

// HAL_BUILD expands to one of these enumerator names, so kBuild is a compile-time constant and
// each test program checks exactly one build.
enum Build { rp, lc, fc, sc, hybrid_rp, hybrid_lc };
constexpr Build kBuild = HAL_BUILD;

using BuildTest = CardBuildTest;
using group_fn = int (*)(const swd_iofpga_reg_name_t **, swd_card_info_t *);

// Counts entries up to the one whose name is null. A null group counts as 0, so a slot that hands
// back no group shows up as a size mismatch, not a crash.
size_t count(const swd_iofpga_reg_name_t *g) {
    size_t n = 0;
    while (g && g[n].name) n++;
    return n;
}
// Linear search that returns the first entry with this name. A null group or an absent name gives
// ~0u, which the tests below use to show that a board's group lacks a register.
uint32_t offset_of(const swd_iofpga_reg_name_t *g, const char *name) {
    for (size_t i = 0; g && g[i].name; i++)
        if (!strcmp(g[i].name, name)) return g[i].offset;
    return ~0u;
}
const swd_iofpga_reg_name_t *group(void *slot, uint32_t board = 27000, int *rc = nullptr) {
    swd_card_info_t card{};
    card.board_type = board;
    // Starts as a non-null dummy address so that a slot which returns without writing its output
    // can be told apart from one that sets it to null. The FC case for board 27001 depends on
    // this.
    const swd_iofpga_reg_name_t *g = reinterpret_cast<const swd_iofpga_reg_name_t *>(1);
    int r = reinterpret_cast<group_fn>(slot)(&g, &card);
    if (rc) *rc = r;
    return g;
}

// The list is compared index by index, so the order of the plug-ins matters as well as their
// names.
TEST_F(BuildTest, PlugInList) {
    const std::vector<std::string> want = [] {
        switch (kBuild) {
        case rp: return std::vector<std::string>{"LED Mgr"};
        case lc: case hybrid_lc: return std::vector<std::string>{"Slice Mgr", "LED Mgr"};
        case fc: return std::vector<std::string>{"LED Mgr", "SFE Plugin"};
        case sc: return std::vector<std::string>{"Fan Tray", "PSU", "LED Mgr"};
        case hybrid_rp: return std::vector<std::string>{"LED Mgr", "Hybrid Fan Tray", "Hybrid PSU"};
        }
        return std::vector<std::string>{};
    }();
    ASSERT_NE(table_->hal_get_plugin_list, nullptr);
    swd_plugin_entry_t *list = nullptr;
    uint32_t n = 0;
    reinterpret_cast<swd_hal_get_plugin_list_fn>(table_->hal_get_plugin_list)(&list, &n);
    // Has to be a fatal check: the loop below indexes want by the build's own count.
    ASSERT_EQ(n, want.size());
    for (uint32_t i = 0; i < n; i++) {
        EXPECT_EQ(want[i], list[i].name);
        EXPECT_EQ(list[i].ctx, nullptr);
    }
}

TEST_F(BuildTest, SlotsOfTheBuild) {
    const bool is_rp = kBuild == rp || kBuild == hybrid_rp;
    EXPECT_EQ(table_->hal_init_rack_db != nullptr, is_rp || kBuild == sc);
    EXPECT_EQ(table_->hal_send_post_code_to_fsm != nullptr, is_rp);
    // Trust-anchor slots the build clears.
    if (kBuild == fc || kBuild == sc) {
        EXPECT_EQ(table_->hal_trz_reset_device, nullptr);
        EXPECT_EQ(table_->hal_trz_platform_write, nullptr);
    }
    // This check and the next overlap on purpose. fc and sc pass through both and so must have
    // neither read slot, while rp and lc keep only hal_trz_platform_read and the hybrid builds
    // only hal_trz_mailbox_read.
    if (kBuild != hybrid_rp && kBuild != hybrid_lc) {
        EXPECT_EQ(table_->hal_trz_mailbox_read, nullptr);
    }
    if (kBuild != rp && kBuild != lc) {
        EXPECT_EQ(table_->hal_trz_platform_read, nullptr);
    }
    // The transport the others set: I2C on RP and LC, the mailbox on the hybrid builds.
    if (kBuild != fc && kBuild != sc) {
        EXPECT_NE(table_->hal_trz_reset_device, nullptr);
        EXPECT_NE(table_->hal_trz_platform_write, nullptr);
        EXPECT_EQ(table_->hal_trz_platform_read != nullptr, kBuild == rp || kBuild == lc);
        EXPECT_EQ(table_->hal_trz_mailbox_read != nullptr, kBuild == hybrid_rp || kBuild == hybrid_lc);
    }
    // Power-sequencer firmware slots: only the hybrid RP has them.
    EXPECT_EQ(table_->hal_seq_get_fw_ver != nullptr, kBuild == hybrid_rp);
    EXPECT_EQ(table_->hal_seq_set_fw != nullptr, kBuild == hybrid_rp);
    // The family's table.
    EXPECT_EQ(std::string(table_->name).find("Hybrid") != std::string::npos, kBuild == hybrid_rp || kBuild == hybrid_lc);
}

// The hybrid builds open their shared library's buffers (its handles are exported); every build's
// operations run the same with the buffers closed (this program runs once each way).
TEST_F(BuildTest, TraceBuffersFollowTheFlag) {
    // The lookup works because bind() loads the library with RTLD_GLOBAL, and SetUp has already
    // called it by now. A null result means the build does not export the symbol, and the test is
    // skipped.
    auto *t = static_cast<pqx7k_card_ops_traces_t *>(dlsym(RTLD_DEFAULT, "pqx7k_card_ops_traces"));
    if (!t) GTEST_SKIP() << "the build keeps its trace handles to itself";
    // The exported record has one handle per card family, and a build opens its own. The handles
    // checked further down must all be null when the flag is off.
    vtrace_hdl_t mine = kBuild == hybrid_rp ? t->rp : t->lc;
    EXPECT_EQ(mine != nullptr, traces_on());
    if (!traces_on()) {
        EXPECT_EQ(t->rp_trz_info, nullptr);
        EXPECT_EQ(t->lc_trz_err, nullptr);
    }
}

// The count covers the whole process, and reset_card() leaves it alone. The result is therefore
// the same whether this test runs first or after others that reuse the already bound table.
TEST_F(BuildTest, BindsTheIofpgaTableWhenItPollsCards) {
    EXPECT_EQ(fake::vft_binds > 0, kBuild == lc || kBuild == fc || kBuild == hybrid_lc);
}

TEST_F(BuildTest, RegisterNameGroups) {
    // The order here is shared by everything below: want[i] holds the size for slots[i], and the
    // later checks pick groups by index, with 0 for card specific, 1 for control and 4 for device
    // access.
    void *slots[] = {table_->hal_get_iofpga_reg_card_specific, table_->hal_get_iofpga_reg_card_ctrl,
                     table_->hal_get_iofpga_reg_card_interrupt, table_->hal_get_iofpga_reg_card_scratch,
                     table_->hal_get_iofpga_reg_card_dev_acc};
    for (void *s : slots) {
        ASSERT_NE(s, nullptr);
    }
    std::vector<size_t> want;
    switch (kBuild) {
    case rp: case hybrid_rp: want = {53, 21, 9, 17, 10}; break;
    case lc: case hybrid_lc: want = {35, 12, 16, 14, 24}; break;
    case fc: want = {7, 14, 17, 13, 15}; break;
    case sc: want = {9, 15, 33, 13, 37}; break;
    }
    // The FC control slot chooses its group by board type and refuses some boards, so that build
    // is asked with 27002, for which the 14-entry form is expected.
    const uint32_t board = kBuild == fc ? 27002 : 27000;
    for (size_t i = 0; i < 5; i++) {
        const swd_iofpga_reg_name_t *g = group(slots[i], board);
        EXPECT_EQ(count(g), want[i]) << "slot " << 22 + i;
        // Register offsets are unique in a group; names need not be (the SC interrupt group shows
        // FAN_PSU_AUTO_POLL_DONE_EN at 0x148 and 0x1A8).
        std::set<uint32_t> offsets;
        // Each entry must have instance 0 and an offset that is a multiple of 4. The set's insert
        // reports false for an offset it already holds, which catches two names bound to one
        // register.
        for (size_t k = 0; k < count(g); k++) {
            EXPECT_EQ(g[k].instance, 0u);
            EXPECT_EQ(g[k].offset % 4, 0u) << g[k].name;
            EXPECT_TRUE(offsets.insert(g[k].offset).second) << "twice: " << g[k].name;
        }
    }
    switch (kBuild) {
    case rp: case hybrid_rp:
        EXPECT_EQ(offset_of(group(slots[0]), "CAPTURE_PLUSE"), 0x350u);
        EXPECT_EQ(offset_of(group(slots[0]), "HW_CLCK_2_LC16"), 0x39Cu);
        EXPECT_EQ(offset_of(group(slots[0]), "STA_PTP_CLOCK_LO"), 0x3ECu);
        EXPECT_EQ(offset_of(group(slots[1]), "S2S_STATUS"), 0x338u);
        EXPECT_EQ(offset_of(group(slots[1]), "SUP_SC_PRST_ERR_CODE"), 0x250u);
        break;
    case lc: case hybrid_lc: {
        EXPECT_EQ(offset_of(group(slots[0]), "CFG_PTP_ADJ_ACC_CTRL_STATUS"), 0x3C8u);
        // Board 27050 gets the shorter device-access group: the 24 entries of the default board
        // less the three names looked up below, which leaves 21.
        const auto *brume = group(slots[4], 27050);
        EXPECT_EQ(count(brume), 21u);
        for (const char *gone : {"ONE_WR_INT_TX_CODE", "ENVMON_ACC_CTRL_STATUS", "ENVMON_ACC_DATA"})
            EXPECT_EQ(offset_of(brume, gone), ~0u) << gone;
        // Boards that share the 21-entry group. The loop after this one lists boards that keep all
        // 24, so a new board type belongs in one of the two lists.
        for (uint32_t b : {27023u, 27044u, 27046u, 27055u, 27061u, 27063u, 27068u}) {
            EXPECT_EQ(count(group(slots[4], b)), 21u) << b;
        }
        for (uint32_t b : {27000u, 27060u, 27064u}) {
            EXPECT_EQ(count(group(slots[4], b)), 24u) << b;
        }
        EXPECT_EQ(offset_of(group(slots[4]), "QSC7_UPPER32_ACC_DATA"), 0x29Cu);
        break;
    }
    case fc: {
        // Starts at -1 so that the 0 expected below must have come from the slot itself.
        int rc = -1;
        // Board 27037 gets 13 control entries where 27002 gets 14, and FIRST_EVENT_RESET_CAUSE is
        // not among them.
        const auto *oss = group(slots[1], 27037, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(count(oss), 13u);
        EXPECT_EQ(offset_of(oss, "FIRST_EVENT_RESET_CAUSE"), ~0u);
        EXPECT_EQ(count(group(slots[1], 27004)), 13u);
        for (uint32_t b : {27003u, 27042u, 27043u}) {
            EXPECT_EQ(count(group(slots[1], b)), 14u) << b;
        }
        // Another board: no group, and the pointer is not left as it was.
        EXPECT_EQ(group(slots[1], 27001, &rc), nullptr);
        EXPECT_EQ(rc, 22);
        EXPECT_EQ(offset_of(group(slots[0]), "MVL_CPU_SAR_CNFG"), 0x30Cu);
        break;
    }
    case sc:
        EXPECT_EQ(offset_of(group(slots[4]), "FAN_AUTO_POLL_CRTL_STATUS"), 0x2E0u);
        EXPECT_EQ(offset_of(group(slots[4]), "PSU_AUTO_POLL_CRTL_STATUS"), 0x2E4u);
        EXPECT_EQ(offset_of(group(slots[4]), "EYE_OPENER_I2C_DATA"), 0x2DCu);
        EXPECT_EQ(offset_of(group(slots[1]), "SC2SC_STATUS"), 0x338u);
        break;
    }
}

// Arbitration, peers and shutdown on the route processors and system controllers; the chassis view
// (presence map, POST codes of other slots) on the system controller and the hybrid RP only.
TEST_F(BuildTest, PairAndChassisSlots) {
    const bool pair = kBuild == rp || kBuild == hybrid_rp || kBuild == sc;
    const bool chassis_view = kBuild == sc || kBuild == hybrid_rp;
    if (pair) {
        EXPECT_NE(table_->hal_init_hw_arb, nullptr);
        EXPECT_NE(table_->hal_chk_hw_arb_state, nullptr);
        EXPECT_NE(table_->hal_card_shutting_down_hdlr, nullptr);
        EXPECT_NE(table_->hal_get_peer_slot, nullptr);
        EXPECT_NE(table_->hal_chk_peer_presence, nullptr);
        EXPECT_NE(table_->hal_send_post_code_to_sc, nullptr);
        using peer_fn = int (*)(uint32_t, int32_t *);
        // Starts at -1 so that a call which returns 0 without writing the peer is still caught by
        // the comparison below.
        int32_t peer = -1;
        // Asks for the partner of the lower slot of each pair: 29 must give 30 on sc, and 27 must
        // give 28 on the route-processor builds.
        EXPECT_EQ(reinterpret_cast<peer_fn>(table_->hal_get_peer_slot)(kBuild == sc ? 29 : 27, &peer), 0);
        EXPECT_EQ(peer, kBuild == sc ? 30 : 28);
    } else {
        EXPECT_EQ(table_->hal_init_hw_arb, nullptr);
        EXPECT_EQ(table_->hal_chk_hw_arb_state, nullptr);
        EXPECT_EQ(table_->hal_get_peer_slot, nullptr);
    }
    EXPECT_EQ(table_->hal_get_card_presence_map != nullptr, chassis_view);
    EXPECT_EQ(table_->hal_get_card_post_code != nullptr, chassis_view);
    EXPECT_EQ(table_->hal_dispatch_interrupt != nullptr, kBuild == sc);
    EXPECT_EQ(table_->hal_supported_card_check_in_chassis != nullptr, kBuild == rp || kBuild == hybrid_rp);
    // The slot must be set on sc and null on the two route-processor builds. The other builds
    // match neither branch, so nothing is asserted about it for them.
    if (kBuild == sc) {
        EXPECT_NE(table_->hal_enable_interrupts, nullptr);
    } else if (kBuild == rp || kBuild == hybrid_rp) {
        EXPECT_EQ(table_->hal_enable_interrupts, nullptr);
    }
    // The route-processor build knows the VORRA route processor; the hybrid RP takes the shared copy.
    if (kBuild == rp || kBuild == hybrid_rp) {
        // Two route processors with different board types, of which the first holds the master
        // role. In decimal the types are 27065 (0x69B9) and 27024 (0x6990), the same numbering as
        // the board values used above.
        swd_card_info_t rp0{}, rp1{};
        rp0.hw_arb_role = SWD_HW_ARB_ROLE_MASTER;
        rp0.board_type = 0x69B9;
        rp1.board_type = 0x6990;
        // Only slots 27 and 28 are filled and the others stay null, so the check sees a chassis
        // holding just this pair. The static database points at two locals, so those pointers are
        // good only inside this block.
        static swd_rack_db_t db{};
        db.slot[27].card = &rp0;
        db.slot[28].card = &rp1;
        using check_fn = int (*)(swd_rack_db_t *, char *, uint32_t);
        char text[256] = "";
        // The same chassis must give 14 on the rp build and 0 on hybrid_rp. The text the check
        // wrote is printed if the result differs.
        EXPECT_EQ(reinterpret_cast<check_fn>(table_->hal_supported_card_check_in_chassis)(&db, text, sizeof text),
                  kBuild == rp ? 14 : 0)
            << text;
    }
}

} // namespace
