// The table against the build's slot list, the plug-in list, syslog records, register groups,
// group types and the small text slots.
#include <cstddef>
#include <set>

#include "fakes.h"
#include "halvorn_internal.h"

namespace {

// Views the table as an array of pointers, which requires its first SWD_HAL_SLOT_COUNT members to
// be pointer-sized and without gaps. The comparison works both ways: filling a slot listed as
// empty fails just as clearing a filled one does, so the set must change together with the table.
TEST_F(HalvornTest, EverySlotAsTheBuildFillsIt) {
    ASSERT_NE(nullptr, table_);
    const std::set<size_t> empty = {5, 7, 8, 9, 10, 32, 33, 34, 39, 54, 55, 60, 61, 63, 64};
    void *const *slots = reinterpret_cast<void *const *>(table_);
    for (size_t i = 0; i < SWD_HAL_SLOT_COUNT; i++)
        EXPECT_EQ(empty.count(i) == 0, slots[i] != nullptr) << "slot " << i;
    EXPECT_STREQ("HALVORN Slotwarden HAL VFT ", table_->name);
    EXPECT_EQ(reinterpret_cast<void *>(halvorn_hal_get_card_idprom), reinterpret_cast<void *>(table_->hal_get_card_idprom));
    EXPECT_EQ(reinterpret_cast<void *>(halvorn_hal_trz_platform_read), table_->hal_trz_platform_read);
}

TEST_F(HalvornTest, FiveTraceBuffersOnlyWhenAsked) {
    for (vtrace_hdl_t h : {swd_halvorn_vtrace_main, swd_halvorn_vtrace_idprom, swd_halvorn_vtrace_vdui,
                           swd_halvorn_vtrace_isr, swd_halvorn_vtrace_mgbl})
        EXPECT_NE(nullptr, h);
}

TEST_F(HalvornTest, PluginListInOrder) {
    swd_plugin_entry_t *list = nullptr;
    uint32_t n = 0;
    halvorn_hal_get_plugin_list(&list, &n);
    // An ASSERT, since n also bounds the index into names below.
    ASSERT_EQ(5u, n);
    const char *names[] = {"HALVORN LED Mgr", "slice_mgr Plugin", "HALVORN Fan Tray", "HALVORN PSU", "SFE Plugin"};
    for (uint32_t i = 0; i < n; i++) {
        EXPECT_STREQ(names[i], list[i].name);
        EXPECT_EQ(nullptr, list[i].ctx);
    }
}

// The row order is part of the expectation. Message ids count up from 0x19200000 in this order, so
// SEU_ERROR at index 8 must be 0x19200008, and a record added in the middle shifts the ids of
// those after it.
TEST_F(HalvornTest, SyslogRecordsByIndex) {
    struct Row {
        const ysm_msg_rec_t *(*get)(void);
        const char *mnemonic;
        int severity;
    } rows[] = {
        {ysm_msg_rec_slotwarden_chassis_idprom_read_fail_getfn, "CHASSIS_IDPROM_READ_FAIL", 3},
        {ysm_msg_rec_slotwarden_cpu_interrupt_getfn, "CPU_INTERRUPT", 3},
        {ysm_msg_rec_slotwarden_iofpga_board_shut_getfn, "IOFPGA_BOARD_SHUT", 3},
        {ysm_msg_rec_slotwarden_iofpga_ext_alarm_getfn, "IOFPGA_EXT_ALARM", 6},
        {ysm_msg_rec_slotwarden_iofpga_green_mode_pwr_updt_getfn, "IOFPGA_GREEN_MODE_PWR_UPDT", 4},
        {ysm_msg_rec_slotwarden_iofpga_interrupt_getfn, "IOFPGA_INTERRUPT", 3},
        {ysm_msg_rec_slotwarden_iofpga_pwr_glitch_getfn, "IOFPGA_PWR_GLITCH", 4},
        {ysm_msg_rec_slotwarden_local_card_idprom_read_fail_getfn, "LOCAL_CARD_IDPROM_READ_FAIL", 3},
        {ysm_msg_rec_slotwarden_seu_error_getfn, "SEU_ERROR", 3},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const ysm_msg_rec_t *r = rows[i].get();
        EXPECT_STREQ(rows[i].mnemonic, YSM_REC_TEXT(r, mnemonic));
        EXPECT_EQ(rows[i].severity, YSM_REC_SEVERITY(r));
        EXPECT_EQ(0x19200000u + i, r->msg_id);
    }
}

// A board that is not known still gets groups and status 1, falling back to the halvorn set. The
// trace line is then the only sign of the fallback, so its presence or absence is compared for
// each row.
TEST_F(HalvornTest, RegisterGroupsByBoard) {
    struct Row {
        uint32_t board;
        const swd_iofpga_reg_name_t *ctrl, *intr, *acc;
        bool traced;
    } rows[] = {
        {0x60020101, iofpga_fpga_card_ctrl_register_group_halvorn, iofpga_fpga_card_interrupt_register_group_halvorn,
         iofpga_fpga_card_dev_acc_group_halvorn, false},
        {0x6002020d, iofpga_fpga_card_ctrl_register_group_daxel, iofpga_fpga_card_interrupt_register_group_daxel,
         iofpga_fpga_card_dev_acc_group_daxel, false},
        {0x12345678, iofpga_fpga_card_ctrl_register_group_halvorn, iofpga_fpga_card_interrupt_register_group_halvorn,
         iofpga_fpga_card_dev_acc_group_halvorn, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.board);
        local_card_info.board_type = r.board;
        const swd_iofpga_reg_name_t *t = nullptr;
        EXPECT_EQ(1, halvorn_hal_get_iofpga_reg_card_ctrl(&t, &local_card_info));
        EXPECT_EQ(r.ctrl, t);
        EXPECT_EQ(1, halvorn_hal_get_iofpga_reg_card_interrupt(&t, &local_card_info));
        EXPECT_EQ(r.intr, t);
        EXPECT_EQ(1, halvorn_hal_get_iofpga_reg_card_dev_acc(&t, &local_card_info));
        EXPECT_EQ(r.acc, t);
        // The text is matched byte for byte, so its double space and its spelling belong to the
        // expectation.
        EXPECT_EQ(r.traced, trace(swd_halvorn_vtrace_mgbl).find("Unknown board_type 0x12345678  to choose card "
                                                                "interrrupt register group . Defaulting to board "
                                                                "type 0x60020100") != std::string::npos);
    }
    // Sizes as the groups are described; each ends with a NULL name.
    struct Size {
        const swd_iofpga_reg_name_t *t;
        size_t n;
    } sizes[] = {{iofpga_fpga_cpu_register_group, 20}, {iofpga_fpga_scratch_register_group_halvorn, 17},
                 {iofpga_fpga_card_ctrl_register_group_halvorn, 21}, {iofpga_fpga_card_ctrl_register_group_daxel, 13},
                 {iofpga_fpga_card_interrupt_register_group_halvorn, 28},
                 {iofpga_fpga_card_interrupt_register_group_daxel, 17}, {iofpga_fpga_card_dev_acc_group_halvorn, 9},
                 {iofpga_fpga_card_dev_acc_group_daxel, 7}};
    for (const Size &s : sizes) {
        // Counts entries up to the NULL name and leaves that terminator out of the size. A group
        // without one would send this loop past its end.
        size_t n = 0;
        while (s.t[n].name) n++;
        EXPECT_EQ(s.n, n) << s.t[0].name;
    }
}

// Group type and system size are separate lookups. 0x60020100 and 0x60020200 share group 4
// although one is 2RU and the other 1RU, and 0x60030105 has group 2 while belonging to neither
// size. A change to one mapping therefore does not carry over to the other.
TEST_F(HalvornTest, GroupTypeAndSystemByBoard) {
    struct Row {
        uint32_t board;
        int group;
        bool ru1, ru2;
    } rows[] = {{0x60020100, 4, false, true}, {0x60020103, 2, true, false}, {0x60020200, 4, true, false},
                {0x60020202, 0, true, false}, {0x60020204, 3, true, false}, {0x6002020d, 0, true, false},
                {0x6002020b, 2, true, false}, {0x60030105, 2, false, false}, {0x60020107, 0, false, false}};
    for (const Row &r : rows) {
        EXPECT_EQ(r.group, halvorn_hal_get_group_type(r.board)) << std::hex << r.board;
        EXPECT_EQ(r.ru1, halvorn::is_1ru(r.board)) << std::hex << r.board;
        EXPECT_EQ(r.ru2, halvorn::is_2ru(r.board)) << std::hex << r.board;
    }
    EXPECT_NE(std::string::npos, main_trace().find("[HALVORN MAIN]: GROUP TYPE = 4\n"));
}

TEST_F(HalvornTest, InstancesOfABoardNeverIncludeTheTrustAnchorWindow) {
    struct Row {
        uint32_t board;
        std::vector<uint8_t> insts;
    } rows[] = {{0x60020102, {0, 1, 2}}, {0x60020105, {0, 1}}, {0, {0, 1, 2}}, {0x60030103, {0, 1, 2}}};
    // Board 0 and 0x60030103 get three instances like 0x60020102, while 0x60020105 has just 0 and
    // 1. The order is compared as well as the contents.
    for (const Row &r : rows) {
        const halvorn::Instances in = halvorn::board_instances(r.board);
        EXPECT_EQ(r.insts, std::vector<uint8_t>(in.begin(), in.end())) << std::hex << r.board;
    }
}

// Each set bit adds one name, lowest bit first: 0x21 is bits 0 and 5, giving "Chassis Power Cycle"
// and then "System Reset". A bit without a name, and any bit for card type 0 here, gives
// "Unknown". The size includes the terminator, so 8 bytes hold the seven letters of "Chassis".
// "Chassis Power Cycle" takes 19 characters: at size 22 there is room for a comma, one letter and
// the terminator, while at size 21 the comma is dropped and the letter follows directly.
TEST_F(HalvornTest, ResetReasonNames) {
    struct Row {
        uint32_t card_type, reasons;
        int size;
        const char *text;
    } rows[] = {
        {1, 0x21, 256, "Chassis Power Cycle,System Reset"},
        {1, 0, 256, ""},
        {0, 0x3, 256, "Unknown,Unknown"},
        {1, 0x80000000u, 256, "Power-On Reset"},
        {1, 0x10, 256, "Unknown"},
        {1, 0x21, 1, ""},
        {1, 0x1, 8, "Chassis"},
        {1, 0x21, 21, "Chassis Power CycleS"}, // no room for the comma and a letter
        {1, 0x21, 22, "Chassis Power Cycle,S"},
    };
    for (const Row &r : rows) {
        char buf[256];
        // Filled with a non-zero byte so that a missing terminator shows up as trailing x
        // characters in the comparison.
        memset(buf, 'x', sizeof buf);
        EXPECT_STREQ(r.text, halvorn_hal_decode_reset_reason(r.card_type, r.reasons, buf, r.size));
    }
    // Size 0 leaves no room even for a terminator, so the buffer must not be written at all.
    char untouched[4] = {'a', 'b', 'c', 'd'};
    halvorn_hal_decode_reset_reason(1, 0x1, untouched, 0);
    EXPECT_EQ('a', untouched[0]);
}

TEST_F(HalvornTest, BootLoaderTextAndVersionSplit) {
    char buf[32];
    // The low two bytes hold the version, each printed in decimal: 0xc01 is 12 and 1. With the
    // U-Boot flag the top byte follows as a third number, so 0x05000c01 ends in .5.
    EXPECT_STREQ("BIOS 12.1", halvorn_hal_get_bootldr_info_str(0xc01, 0, buf, sizeof buf));
    EXPECT_STREQ("BIOS 12.1.5", halvorn_hal_get_bootldr_info_str(0x05000c01, SWD_CARD_FLAG_UBOOT, buf, sizeof buf));
    uint16_t major = 0, minor = 0;
    // The major number is bits 16 to 23 and the minor number the low 16 bits; the top byte, 0x12
    // here, is dropped.
    halvorn_hal_iofpga_get_version(0x12345678, &major, &minor);
    EXPECT_EQ(0x34, major);
    EXPECT_EQ(0x5678, minor);
}

TEST_F(HalvornTest, InterruptSlotsRefuseBoardsOfNoSystem) {
    char text[256] = "";
    local_card_info.board_type = 0x60030103;
    EXPECT_EQ(22, halvorn_hal_enable_interrupts(&local_card_info, 0, text, sizeof text));
    EXPECT_STREQ("Incorrect board type: 0x60030103 to enablebase board interrupts", text);
    EXPECT_EQ(22, halvorn_hal_board_interrupt_handler(&local_card_info, 0, text, sizeof text));
    // The same board number as in the message above, printed in decimal here: 0x60030103 is
    // 1610809603. Reusing the buffer also shows that the second call replaced the text.
    EXPECT_STREQ("Incorrect board type: 1610809603", text);
    for (uint32_t board : {0x60020100u, 0x60020105u}) {
        local_card_info.board_type = board;
        EXPECT_EQ(0, halvorn_hal_enable_interrupts(&local_card_info, 1, text, sizeof text));
        EXPECT_EQ(0, halvorn_hal_board_interrupt_handler(&local_card_info, 1, text, sizeof text));
    }
}

TEST_F(HalvornTest, RackHoldsTheLocalSlotOnly) {
    static swd_rack_db_t db;
    // Fills the slots with garbage so that init has to clear them itself. An untouched slot would
    // still pass the valid comparison, as it does not equal 1, but its card pointer would not be
    // null.
    memset(&db, 0xFF, sizeof db.slot);
    local_card_info.slot = 3;
    EXPECT_EQ(0, halvorn_hal_init_rack_db(&db));
    for (uint32_t s = 0; s < SWD_MAX_SLOTS; s++) {
        EXPECT_EQ(s == 3, db.slot[s].valid == 1) << s;
        EXPECT_EQ(s == 3 ? &local_card_info : nullptr, db.slot[s].card) << s;
    }
    uint32_t map = 0;
    // The map has one bit for each slot, so local slot 3 alone gives 8. This call and the next
    // pass no error buffer, which the success path has to accept.
    EXPECT_EQ(0, halvorn_hal_get_card_presence_map(&local_card_info, &map, nullptr, 0));
    EXPECT_EQ(1u << 3, map);
    EXPECT_EQ(0, halvorn_hal_init_hw_arb(&local_card_info, &swd_cb, nullptr, 0));
    EXPECT_EQ(uint32_t(SWD_HW_ARB_ROLE_MASTER), local_card_info.hw_arb_role);
}

} // namespace
