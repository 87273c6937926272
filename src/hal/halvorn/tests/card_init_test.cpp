// Card initialisation on the family's boards, the reset-reason latch, the going-down slot and the
// image and fault-injection slots.
#include "fakes.h"
#include "swd_util.h"

namespace {

using fake::reg;

// Each row sets up one kind of board and expects the flags and the number of named slice power
// domains that go with it. The fakes and the card record are cleared for every row, so nothing
// carries over except the trace.
TEST_F(HalvornTest, CardInitOnEachKindOfBoard) {
    struct Row {
        const char *what;
        uint32_t board;
        bool mezz_absent;
        uint32_t fpga_id;
        uint32_t flags;
        uint32_t slice_domains;
    } rows[] = {
        {"2RU", 0x60020100, false, 0x10171fd3, 0x72, 8},
        {"1RU without mezzanine", 0x60020105, true, 0x20171fd3, 0x32, 1},
        {"1RU of four slices", 0x60020204, true, 0xe0763b90, 0x72, 4},
        {"not known yet", 0, false, 0x1, 0x32, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fake::reset();
        memset(&local_card_info, 0, sizeof local_card_info);
        // The count and the absent flag have to agree. An absent instance answers 6 (ENXIO), and
        // its text "No such device or address" is what the trace check below looks for.
        fake::inst_count = r.mezz_absent ? 2 : 3;
        fake::regs.absent[2] = r.mezz_absent;
        reg(0x4) = r.fpga_id;
        // The upper half of the revision is the major number and the lower half the minor, so
        // instance 1 gets 0x00020004, which is expected back as 2 and 4.
        for (uint8_t i = 0; i < 3; i++) reg(0x0, i) = 0x00020003u + i;
        local_card_info.board_type = r.board;
        // Trace marks are taken once in SetUp, so the text grows from row to row. Searching from
        // this offset keeps an earlier row's mezzanine message from satisfying a later one.
        const size_t traced = main_trace().size();
        EXPECT_EQ(0, halvorn_hal_init_card(&local_card_info));
        EXPECT_EQ(1u, local_card_info.card_type);
        EXPECT_EQ(0u, local_card_info.board_type);
        EXPECT_EQ(fake::inst_count, local_card_info.iofpga_inst_count);
        EXPECT_EQ(r.flags, local_card_info.flags);
        EXPECT_EQ(2u, local_card_info.iofpga[0].ver_major);
        EXPECT_EQ(4u, local_card_info.iofpga[1].ver_minor);
        EXPECT_EQ(r.mezz_absent ? 0u : 5u, local_card_info.iofpga[2].ver_minor);
        EXPECT_EQ(r.mezz_absent, main_trace().substr(traced).find("Unable to read the IOFPGA revision register: No such device or "
                                                   "address for MEZZ_IOFPGA_INST") != std::string::npos);
        EXPECT_STREQ("standby power domain", local_card_info.pwrdm.entry[0].name);
        EXPECT_EQ(1, swd_get_pwrdm_state(&local_card_info.pwrdm, 1));
        // Slice domains start at entry 2. In the row with one domain only entry 2 may have a name,
        // and entries 3 to 9 must stay empty.
        for (uint32_t s = 0; s < 8; s++)
            EXPECT_EQ(s < r.slice_domains, local_card_info.pwrdm.entry[2 + s].name[0] != '\0') << s;
        if (r.slice_domains) {
            EXPECT_STREQ("Slice 0 Power Domain", local_card_info.pwrdm.entry[2].name);
            EXPECT_EQ(0, swd_get_pwrdm_state(&local_card_info.pwrdm, 2));
        }
        // Instance 3 is never touched.
        for (const fake::Access &a : fake::regs.log) EXPECT_NE(3, a.inst);
    }
}

// Live causes sit in each board's own FPGA, at 0x88 on instance 0 and 0x90 on instances 1 and 2.
// The cached copies are all on instance 0: 0x2c for the CPU board, 0x24 for the base board and
// 0x28 for the mezzanine.
TEST_F(HalvornTest, ResetReasonsLatchedAndKeptOverARestart) {
    reg(0x88, 0) = 0x21;  // CPU board: a new cause
    reg(0x90, 1) = 0;     // base board: none new, cached earlier
    reg(0x24, 0) = 0x40;
    reg(0x90, 2) = 0x800; // mezzanine: a new cause
    EXPECT_EQ(0, halvorn_hal_init_card(&local_card_info));
    EXPECT_EQ(0x21u, local_card_info.iofpga[0].reset_reason);
    EXPECT_EQ(0x40u, local_card_info.iofpga[1].reset_reason);
    EXPECT_EQ(0x800u, local_card_info.iofpga[2].reset_reason);
    // The register fake simply stores what is written, so reading 0 here means that 0 itself was
    // written to the live register once its cause was cached.
    EXPECT_EQ(0u, reg(0x88, 0));
    EXPECT_EQ(0u, reg(0x90, 2));
    EXPECT_EQ(0x21u, reg(0x2c, 0));
    EXPECT_EQ(0x800u, reg(0x28, 0));
    // The restarted daemon finds the live causes cleared and reports the cached ones.
    memset(&local_card_info, 0, sizeof local_card_info);
    // Dropping the log makes the final check cover the second initialisation alone, which must not
    // write to instance 0 again.
    fake::regs.log.clear();
    EXPECT_EQ(0, halvorn_hal_init_card(&local_card_info));
    EXPECT_EQ(0x21u, local_card_info.iofpga[0].reset_reason);
    EXPECT_EQ(0x40u, local_card_info.iofpga[1].reset_reason);
    EXPECT_EQ(0x800u, local_card_info.iofpga[2].reset_reason);
    EXPECT_TRUE(fake::writes(0).empty());
}

// The CPU board fails while storing a new cause. The base board has no live cause, since unset
// registers read 0, so it fails while reading its cached one. Neither error may stop the
// mezzanine's 0x2 from reaching 0x28 or change the return value.
TEST_F(HalvornTest, ResetReasonLatchFailuresAreTracedAndTheNextBoardFollows) {
    reg(0x88, 0) = 0x1;
    fake::regs.fail_write[{0, 0x2c}] = 5;
    fake::regs.fail_read[{0, 0x24}] = 5;
    reg(0x90, 2) = 0x2;
    EXPECT_EQ(0, halvorn_hal_init_card(&local_card_info));
    const std::string t = main_trace();
    EXPECT_NE(std::string::npos, t.find("Unable to write the cached reset reason register: Input/output error"));
    EXPECT_NE(std::string::npos, t.find("Unable to read the cached reset reason register: Input/output error"));
    EXPECT_EQ(0x2u, reg(0x28, 0));
}

TEST_F(HalvornTest, GoingDownActsOnTheBoardInstancesOnly) {
    local_card_info.board_type = 0x60020100;
    // With this version both bit 11 and bit 5 of 0x150 are cleared: 0xFFF becomes 0x7DF, and 0x821
    // becomes 0x1.
    local_card_info.hw_version = 0x00000003; // major 0, minor 3: bit 5 cleared too
    reg(0x150, 1) = 0xFFF;
    reg(0x150, 2) = 0x821;
    fake::regs.absent[3] = true;
    char text[256] = "";
    EXPECT_EQ(0, halvorn_hal_card_shutting_down_hdlr(&local_card_info, text, sizeof text));
    EXPECT_EQ((std::vector<std::string>{"0x15c=0x0", "0x178=0x0", "0x150=0x7df"}), fake::writes(1));
    EXPECT_EQ((std::vector<std::string>{"0x15c=0x0", "0x178=0x0", "0x150=0x1"}), fake::writes(2));
    for (const fake::Access &a : fake::regs.log) EXPECT_NE(3, a.inst);

    // A later hardware version keeps bit 5; a failing write ends with 22 and names the board.
    fake::reset();
    // fake::reset leaves local_card_info alone, so the board type set above still applies. Only
    // bit 11 is cleared now, which turns 0xFFF into 0x7FF.
    local_card_info.hw_version = 0x00010000;
    reg(0x150, 1) = 0xFFF;
    fake::regs.fail_write[{2, 0x178}] = 5;
    // The register error was 5 but the slot answers 22. Instance 1 still gets its full sequence of
    // writes.
    EXPECT_EQ(22, halvorn_hal_card_shutting_down_hdlr(&local_card_info, text, sizeof text));
    EXPECT_STREQ("Failed to write to reg: 0x178 data:0 for IOFPGA MEZZ board", text);
    EXPECT_EQ((std::vector<std::string>{"0x15c=0x0", "0x178=0x0", "0x150=0x7ff"}), fake::writes(1));

    // A board instance that is not there is left out, and the slot still succeeds.
    fake::reset();
    fake::regs.absent[2] = true;
    reg(0x150, 1) = 0xFFF;
    EXPECT_EQ(0, halvorn_hal_card_shutting_down_hdlr(&local_card_info, text, sizeof text));
    EXPECT_EQ((std::vector<std::string>{"0x15c=0x0", "0x178=0x0", "0x150=0x7ff"}), fake::writes(1));

    // Boards of the smaller system do nothing.
    fake::reset();
    local_card_info.board_type = 0x60020105;
    EXPECT_EQ(0, halvorn_hal_card_shutting_down_hdlr(&local_card_info, text, sizeof text));
    // An empty log rules out reads as well as writes.
    EXPECT_TRUE(fake::regs.log.empty());
}

TEST_F(HalvornTest, PrimaryImageChecks) {
    local_card_info.card_type = 1;
    // Starting from 9, a value neither outcome produces, shows that the call really stores 0 for a
    // good image.
    uint8_t bad = 9;
    char text[256] = "";
    reg(0x8c, 1) = 0x20;
    EXPECT_EQ(0, halvorn_hal_check_fpga_primary_image(&local_card_info, 1, &bad, text, sizeof text));
    EXPECT_EQ(0, bad);
    reg(0x8c, 2) = 0x1;
    EXPECT_EQ(0, halvorn_hal_check_fpga_primary_image(&local_card_info, 2, &bad, text, sizeof text));
    EXPECT_EQ(1, bad);
    // The length of 34 compares exactly this prefix, so any text that follows it is left
    // unchecked.
    EXPECT_EQ(0, strncmp("primary image invalid(@0x8c = 0x1)", text, 34));
    fake::regs.fail_read[{0, 0x8c}] = 5;
    // Unlike the shutdown slot, this one passes the register error 5 through. The 22 further down
    // comes from a card type of 0.
    EXPECT_EQ(5, halvorn_hal_check_fpga_primary_image(&local_card_info, 0, &bad, text, sizeof text));
    EXPECT_STREQ("Unable to read the FPGA0  system update status register @0x8c: Input/output error", text);
    local_card_info.card_type = 0;
    EXPECT_EQ(22, halvorn_hal_check_fpga_primary_image(&local_card_info, 1, &bad, text, sizeof text));

    // The card type is still 0 here, and the boot loader check works regardless.
    reg(0x68) = 0x1000;
    EXPECT_EQ(0, halvorn_hal_check_bootldr_primary_image(&local_card_info, &bad, text, sizeof text));
    EXPECT_EQ(1, bad);
    EXPECT_EQ(0, strncmp("primary BIOS image invalid(@0x68 = 0x1000)", text, 42));
}

TEST_F(HalvornTest, FaultInjectionConfigurationAsFourBytes) {
    // Each field takes one byte of the register, the first in the lowest. The count 0x104 does not
    // fit and keeps only its low byte, so it reads back as 4.
    swd_bootup_fault_inj_cfg_t cfg{1, 2, 3, 0x104};
    char text[256] = "";
    EXPECT_EQ(0, halvorn_hal_set_bootup_fault_injection_cfg(&local_card_info, &cfg, text, sizeof text));
    EXPECT_EQ(0x04030201u, reg(0x34));
    swd_bootup_fault_inj_cfg_t back{};
    EXPECT_EQ(0, halvorn_hal_get_bootup_fault_injection_cfg(&local_card_info, &back, text, sizeof text));
    EXPECT_EQ(4u, back.failure_after_reload_count);
    fake::regs.fail_read[{0, 0x34}] = 5;
    EXPECT_EQ(22, halvorn_hal_get_bootup_fault_injection_cfg(&local_card_info, &back, text, sizeof text));
    EXPECT_STREQ("Unable to read the Board Bootup Fault Injection Configuration register: Input/output error", text);
}

} // namespace
