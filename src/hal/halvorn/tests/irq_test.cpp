// Interrupt handling of the fixed build against the fake register file: each board's dispatch
// (every source raises exactly its handler), the walk of pending bits, enabling, the loop on the
// interrupt descriptor and the 100 ms poll.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "fakes.h"
#include "halvorn_irq.h"
#include "vtrace.h"

namespace {

using namespace halvorn::irq;

class HalvornIrqTest : public HalvornTest {
protected:
    void SetUp() override {
        HalvornTest::SetUp();
        for (uint32_t s = 0; s < 8; s++) halvorn_set_slice_pwr_glitch(s, false, nullptr, 0);
        fake::regs.log.clear();
        for (uint32_t d = 0; d < SWD_PWRDM_MAX; d++) local_card_info.pwrdm.entry[d].state = SWD_PWRDM_OFF;
    }
    // The whole ring (the handlers fill it past any mark a test could keep).
    static std::string isr_trace() {
        std::string s(40000, '\0');
        s.resize(vtrace_read_text(swd_halvorn_vtrace_isr, s.data(), s.size()));
        return s;
    }
    // Writes to one register of an instance, in order.
    static std::vector<uint32_t> writes_to(uint32_t off, uint8_t inst) {
        std::vector<uint32_t> out;
        for (const fake::Access &a : fake::regs.log)
            if (a.op == 'W' && a.inst == inst && a.off == off) out.push_back(a.value);
        return out;
    }
    static bool written(uint32_t off, uint8_t inst) { return !writes_to(off, inst).empty(); }
    static std::string joined(const std::vector<std::string> &v) {
        std::string s;
        for (const std::string &x : v) s += x + "\n";
        return s;
    }
    void board(uint32_t type, uint32_t hw = 0x10000) {
        local_card_info.board_type = type;
        local_card_info.hw_version = hw;
    }
};

using IrqRegs = std::vector<std::pair<uint32_t, uint32_t>>; // (offset, value) on the row's instance

struct IrqRow {
    const char *what;
    uint32_t board;
    uint8_t inst;
    IrqRegs regs;          // the top register 0x100 and the source's registers
    const char *syslog; // the one message expected ("" for none)
    const char *event;  // the one plug-in or fault-manager call expected ("" for none)
};

void run_irq_row(const IrqRow &r) {
    for (auto [off, v] : r.regs) fake::reg(off, r.inst) = v;
    if (r.inst == 0) cpu_board_irq(&local_card_info, 0, 1);
    else if (halvorn::is_2ru(r.board)) base_mezz_irq(&local_card_info, r.inst, 1);
    else one_ru_base_irq(&local_card_info, r.inst, 1);
}

TEST_F(HalvornIrqTest, EverySourceRaisesExactlyItsHandler) {
    const IrqRow rows[] = {
        {"CPU alert", 0x60020100, 0, {{0x100, 0x8}, {0x120, 0x2}}, "CPU IOFPGA Alert Pin interrupt: CPU_CPUVR_ALRT_INT", ""},
        {"CPU error corr", 0x60020100, 0, {{0x100, 0x80}, {0x160, 0x4}}, "CPU Board ERR_CORR CPU_ERROR_0 interrupt reported. No action required", ""},
        {"CPU thermal", 0x60020203, 0, {{0x100, 0x80}, {0x160, 0x20}}, "critical interrupt reported : CPU_THERMAL_TRIP", ""},
        {"CPU FIVR", 0x60020100, 0, {{0x100, 0x80}, {0x160, 0x8}}, "CPU_FIVR_FAULT", "reload 0 CPU_FIVR_FAULT error. Triggering cold reset to recover."},
        {"CPU power fail", 0x60020100, 0, {{0x100, 0x100}, {0x158, 0x1000}}, "CPU IOFPGA Power Fail interrupt event: P5V", ""},
        {"CPU fan", 0x60020100, 0, {{0x100, 0x400}, {0x170, 0x4}}, "", "ft 0 2 "},
        {"CPU fan fatal", 0x60020100, 0, {{0x100, 0x800}, {0x178, 0x1}}, "CPU_INTERRUPT: SLOTWARDEN CPU IOFPGA Interrupt (CPU Board Fan Fatal", ""},
        {"CPU rail fault", 0x60020100, 0, {{0x100, 0x800}, {0x178, 0x2}}, "CPU-IOFPGA Board shutdown Interrupt (CPU Board Power Rail Fault", ""},
        {"CPU temperature", 0x60020100, 0, {{0x100, 0x1000}, {0x180, 0x1}}, "CPU Board Temp sensor has exceeded the threshold value...", ""},
        {"MB alert", 0x60020100, 1, {{0x100, 0x8}, {0x110, 0x20}}, "MB-IOFPGA Board shutdown Interrupt (Alert Pin interrupt event: TEMP_INTR2_L)", ""},
        {"DC alert", 0x60020100, 2, {{0x100, 0x8}, {0x110, 0x100}}, "DC-IOFPGA Board shutdown Interrupt (Alert Pin interrupt event: PMOD_P1V_FE0", ""},
        {"MB PSU presence", 0x60020100, 1, {{0x100, 0x80}, {0x130, 0x18}}, "", "psu 1 0 "},
        {"MB slice status", 0x60020100, 1, {{0x100, 0x100}, {0x3FC, 0x00000000}}, "", ""},
        {"MB glitch bank A", 0x60020100, 1, {{0x100, 0x200}, {0x11C, 0x20}}, "PWR SIGNAL GLITCH interrupt event: MB-PMOD_JER1_DVDD", ""},
        {"DC glitch bank B", 0x60020100, 2, {{0x100, 0x200}, {0x174, 0x4}}, "PWR SIGNAL GLITCH interrupt event: DC-P0V9_VDDA_TCAM01", ""},
        {"MB glitch code 59", 0x60020100, 1, {{0x100, 0x200}, {0x174, 1u << 27}}, "", ""},
        {"MB power off", 0x60020100, 1, {{0x100, 0x2000}}, "MB-IOFPGA Board shutdown Interrupt (BRD PWR OFF Interrupt)", ""},
        {"1RU A slice", 0x60020103, 1, {{0x100, 0x100}, {0x13C, 0x2}, {0x3FC, 0x0}, {0x400, 7u << 5}}, "Green Mode Power Interrupt (Slice 1 DOWN:PWR_INT_JER_1:1P8V_JER_BAD)", "slice 7 1 Slice 1 DOWN:PWR_INT_JER_1:1P8V_JER_BAD"},
        {"1RU A APM", 0x60020103, 1, {{0x100, 0x100}, {0x13C, 0x800}, {0x3FC, 0x0}, {0x408, 2u << 5}}, "(APM 1 DOWN:PWR_INT_APM_1:RT_VDCC_BAD)", ""},
        {"1RU A fabric", 0x60020204, 1, {{0x100, 0x100}, {0x13C, 0x40000000}, {0x3FC, 0x0}, {0x404, 0x3}}, "(FE3600 0 DOWN:PWR_INT_FE3600_0:FE_3P3V_BAD)", "fabric 3 0 FE3600 0 DOWN:PWR_INT_FE3600_0:FE_3P3V_BAD"},
        {"1RU A slice up", 0x60020103, 1, {{0x100, 0x100}, {0x13C, 0x1}, {0x3FC, 0x1}}, "", ""},
        {"1RU A glitch", 0x60020105, 1, {{0x100, 0x400}, {0x138, 0x200}}, "PWR Glitch interrupt event : P1V0_FAILURE", ""},
        {"1RU A door", 0x60020202, 1, {{0x100, 0x800}, {0x128, 0x12}}, "Ext Alarm Interrupt (IOFPGA Door Open Alarm interrupt: DOOR_ALARM)", ""},
        {"1RU MX", 0x60020201, 1, {{0x100, 0x80}, {0x134, 0x44}}, "", "psu 2 1 "},
        {"1RU CRC", 0x6002020D, 1, {{0x100, 0x200}}, "SEU_ERROR: SLOTWARDEN MB - SEU Event detected : MIFPGA CRC Critcal error", ""},
        {"1RU B glitch", 0x60020206, 1, {{0x100, 0x100}, {0x138, 0x1}}, "PWR SIGNAL GLITCH interrupt event: P12V)", ""},
        {"1RU B alarm", 0x6002020A, 1, {{0x100, 0x800}, {0x128, 0x80}}, "(Pin:#3 External Alarm Declare detected but CLI not configured)", ""},
        {"1RU B retimer", 0x60020200, 1, {{0x100, 0x400}, {0x13C, 0x4}}, "", ""},
    };
    for (const IrqRow &r : rows) {
        SCOPED_TRACE(r.what);
        fake::reset();
        board(r.board);
        run_irq_row(r);
        const std::string log = joined(fake::syslog);
        if (*r.syslog) {
            EXPECT_EQ(1u, fake::syslog.size()) << log;
            EXPECT_NE(std::string::npos, log.find(r.syslog)) << log;
        } else {
            EXPECT_TRUE(fake::syslog.empty()) << log;
        }
        if (*r.event) {
            ASSERT_EQ(1u, fake::irq.events.size()) << joined(fake::irq.events);
            EXPECT_EQ(r.event, fake::irq.events[0]);
        } else {
            EXPECT_TRUE(fake::irq.events.empty() || std::string(r.what) == "MB slice status") << joined(fake::irq.events);
        }
        // The top source is acknowledged on the boards that take it.
        if (r.inst == 0 || halvorn::is_2ru(r.board)) {
            EXPECT_EQ(0u, fake::reg(0x100, r.inst));
        }
    }
}

TEST_F(HalvornIrqTest, TopBitsLowestFirstEachAcknowledgedAndEnabledAgain) {
    board(0x60020100);
    fake::reg(0x100, 1) = 0x108;
    base_mezz_irq(&local_card_info, 1, 1);
    // The alert source and the slice status write registers of their own; the top set's are these.
    std::vector<uint32_t> ack108 = writes_to(0x108, 1), ack100 = writes_to(0x100, 1), mask = writes_to(0x140, 1);
    EXPECT_EQ((std::vector<uint32_t>{0x100, 0x0}), ack108);
    EXPECT_EQ((std::vector<uint32_t>{0x100, 0x0}), ack100);
    EXPECT_EQ((std::vector<uint32_t>{~0x108u & 0x2388, (~0x108u & 0x2388) | 0x8, 0x2388}), mask);
    // 0x108 before 0x100 each time.
    auto first = [&](uint32_t off) {
        return std::find_if(fake::regs.log.begin(), fake::regs.log.end(),
                            [&](const fake::Access &a) { return a.op == 'W' && a.inst == 1 && a.off == off; });
    };
    EXPECT_LT(first(0x108) - fake::regs.log.begin(), first(0x100) - fake::regs.log.begin());
}

TEST_F(HalvornIrqTest, CpuBoardSourceEdges) {
    board(0x60020100);
    // CPU error 0x12: the mask is not written first; 0x2 masked by the script, reported and
    // acknowledged; 0x10 reported and left latched.
    fake::reg(0x100, 0) = 0x80;
    fake::reg(0x160, 0) = 0x12;
    cpu_board_irq(&local_card_info, 0, 1);
    EXPECT_EQ((std::vector<uint32_t>{0x2}), writes_to(0x164, 0));
    EXPECT_EQ(0x10u, fake::reg(0x160, 0));
    EXPECT_EQ((std::vector<std::string>{"/etc/rc.d/init.d/cpu_intr_mask.sh 2"}), fake::irq.shell);
    ASSERT_EQ(2u, fake::syslog.size());
    EXPECT_NE(std::string::npos, fake::syslog[0].find("ERR_NONFATAL CPU_ERROR_1")) << fake::syslog[0];
    EXPECT_NE(std::string::npos, fake::syslog[1].find("CPU_CATERROR")) << fake::syslog[1];

    // Alert pin 0x11: 0x1 skipped, 0x10 invalid: the mask goes back to 0xE, nothing acknowledged.
    fake::reset();
    fake::reg(0x100, 0) = 0x8;
    fake::reg(0x120, 0) = 0x11;
    cpu_board_irq(&local_card_info, 0, 1);
    EXPECT_EQ((std::vector<uint32_t>{0xE, 0xE}), writes_to(0x140, 0));
    EXPECT_FALSE(written(0x120, 0));
    EXPECT_TRUE(fake::syslog.empty());

    // Fan status 0x9: fan 0's presence event, then 0x8 invalid: mask 0x7; the fan-fatal bit is
    // enabled again after fan 0.
    fake::reset();
    fake::reg(0x100, 0) = 0x400;
    fake::reg(0x170, 0) = 0x9;
    fake::reg(0x17C, 0) = 0x6;
    cpu_board_irq(&local_card_info, 0, 1);
    EXPECT_EQ((std::vector<std::string>{"ft 0 0 "}), fake::irq.events);
    EXPECT_EQ(0x7u, fake::reg(0x174, 0));
    EXPECT_EQ(0x7u, fake::reg(0x17C, 0));

    // Power fail 0x3: two messages, P3V3 first; the mirror gets the remaining bits.
    fake::reset();
    fake::reg(0x100, 0) = 0x100;
    fake::reg(0x158, 0) = 0x3;
    cpu_board_irq(&local_card_info, 0, 1);
    ASSERT_EQ(2u, fake::syslog.size());
    EXPECT_NE(std::string::npos, fake::syslog[0].find("P3V3")) << fake::syslog[0];
    EXPECT_NE(std::string::npos, fake::syslog[1].find("P1V7")) << fake::syslog[1];
    EXPECT_EQ((std::vector<uint32_t>{0x2, 0x0}), writes_to(0x190, 0));

    // Hardware fatal: the mask is written once and never regains the bits.
    fake::reset();
    fake::reg(0x100, 0) = 0x800;
    fake::reg(0x178, 0) = 0x3;
    cpu_board_irq(&local_card_info, 0, 1);
    EXPECT_EQ((std::vector<uint32_t>{0x4}), writes_to(0x17C, 0));

    // A dead FPGA (every source 0xFFFFFFFF): each source ends on its invalid bit, nothing hangs.
    fake::reset();
    for (uint32_t off : {0x100u, 0x120u, 0x160u, 0x158u, 0x170u, 0x178u, 0x180u}) fake::reg(off, 0) = 0xFFFFFFFF;
    cpu_board_irq(&local_card_info, 0, 1);
    EXPECT_EQ(0xEu, fake::reg(0x140, 0));
    EXPECT_EQ(0x7u, fake::reg(0x174, 0));
}

TEST_F(HalvornIrqTest, TwoRuBoardEdges) {
    board(0x60020100);
    // Base status 0xFF0F0000: slice 0 stable, 1 off, 2 and 3 stable.
    fake::reg(0x100, 1) = 0x100;
    fake::reg(0x3FC, 1) = 0xFF0F0000;
    base_mezz_irq(&local_card_info, 1, 1);
    const int32_t want[] = {SWD_PWRDM_ON, SWD_PWRDM_OFF, SWD_PWRDM_ON, SWD_PWRDM_ON};
    for (int s = 0; s < 4; s++) EXPECT_EQ(want[s], local_card_info.pwrdm.entry[s + 2].state) << s;
    ASSERT_EQ(4u, fake::irq.events.size());
    EXPECT_EQ("slice 4 0 Slice 0 domain Power Stable condition: (code: Jericho Power Stable 0xf)", fake::irq.events[0]);
    EXPECT_EQ("slice 5 1 Slice 1 domain Power OFF condition: (code: Jericho Power Off 0x0)", fake::irq.events[1]);
    EXPECT_STREQ("Slice 1 domain Power OFF condition: (code: Jericho Power Off 0x0)", local_card_info.pwrdm.entry[3].fail_desc);

    // Mezzanine slice 5 reports 13: slice 4 done, the rest left as they were.
    fake::reset();
    for (uint32_t d = 6; d <= 9; d++) local_card_info.pwrdm.entry[d].state = SWD_PWRDM_ERROR;
    fake::reg(0x100, 2) = 0x100;
    fake::reg(0x3FC, 2) = 0x00D20000;
    base_mezz_irq(&local_card_info, 2, 1);
    EXPECT_EQ(SWD_PWRDM_ERROR, local_card_info.pwrdm.entry[6].state);
    EXPECT_EQ((std::vector<std::string>{"slice 6 4 Slice 4 domain error condition: (error code: TCAM1_VDD Not Good 0x2)"}),
              fake::irq.events);
    for (uint32_t d = 7; d <= 9; d++) EXPECT_EQ(SWD_PWRDM_ERROR, local_card_info.pwrdm.entry[d].state);

    // Mezzanine presence bit 0x2: no valid bits there.
    fake::reset();
    fake::reg(0x100, 2) = 0x80;
    fake::reg(0x130, 2) = 0x2;
    base_mezz_irq(&local_card_info, 2, 1);
    EXPECT_EQ((std::vector<uint32_t>{0x0, 0x0}), writes_to(0x170, 2));
    EXPECT_TRUE(fake::irq.events.empty());

    // Base alert 0x40: not valid on the base board.
    fake::reset();
    fake::reg(0x100, 1) = 0x8;
    fake::reg(0x110, 1) = 0x40;
    base_mezz_irq(&local_card_info, 1, 1);
    EXPECT_EQ((std::vector<uint32_t>{0x20, 0x20}), writes_to(0x150, 1));
    EXPECT_TRUE(fake::syslog.empty());
}

TEST_F(HalvornIrqTest, OneRuBoardEdges) {
    // Door alarm without a change: no message, the registers rearmed all the same.
    board(0x60020103);
    fake::reg(0x100, 1) = 0x800;
    fake::reg(0x128, 1) = 0x03;
    one_ru_base_irq(&local_card_info, 1, 1);
    EXPECT_TRUE(fake::syslog.empty());
    EXPECT_EQ((std::vector<uint32_t>{0x0, 0xF0}), writes_to(0x168, 1));
    EXPECT_EQ((std::vector<uint32_t>{0xF0}), writes_to(0x128, 1));
    EXPECT_EQ((std::vector<uint32_t>{0x0}), writes_to(0x528, 1));
    EXPECT_EQ((std::vector<uint64_t>{40}), fake::waits_ms());

    // Power-signal glitch on bit 27: invalid, mask back to 0x7FFFFFF, nothing acknowledged.
    fake::reset();
    board(0x60020207);
    fake::reg(0x100, 1) = 0x100;
    fake::reg(0x138, 1) = 1u << 27;
    one_ru_base_irq(&local_card_info, 1, 1);
    EXPECT_EQ((std::vector<uint32_t>{0x7FFFFFF, 0x7FFFFFF}), writes_to(0x198, 1));
    EXPECT_FALSE(written(0x138, 1));
    EXPECT_FALSE(written(0x100, 1)); // the top source is never acknowledged here

    // Alarm inputs 0 cleared and 1 declared, neither configured: two messages, no fault call.
    fake::reset();
    fake::reg(0x100, 1) = 0x800;
    fake::reg(0x128, 1) = 0x31;
    one_ru_base_irq(&local_card_info, 1, 1);
    ASSERT_EQ(2u, fake::syslog.size());
    EXPECT_NE(std::string::npos, fake::syslog[0].find("Pin:#0 External Alarm Clear detected but CLI not configured"));
    EXPECT_NE(std::string::npos, fake::syslog[1].find("Pin:#1 External Alarm Declare detected but CLI not configured"));
    EXPECT_TRUE(fake::irq.events.empty());

    // The CRC bit is enabled where the board enables it and stays masked where it does not.
    struct { uint32_t board, mask_after; } rows[] = {{0x6002020D, 0x784}, {0x60020106, 0x584}};
    for (auto r : rows) {
        fake::reset();
        board(r.board);
        fake::reg(0x100, 1) = 0x4;
        one_ru_base_irq(&local_card_info, 1, 1);
        EXPECT_EQ(r.mask_after, fake::reg(0x160, 1)) << std::hex << r.board;
    }
}

TEST_F(HalvornIrqTest, Enabling) {
    char why[256] = "";
    // The CPU board's previous error is named, and the enabling goes on.
    board(0x60020100);
    fake::reg(0x164, 0) = 0x5;
    EXPECT_EQ(0, halvorn_hal_enable_interrupts(&local_card_info, 0, why, sizeof why));
    EXPECT_STREQ("CPU Error Register shows previous error condition (0x5): CPU_ERROR_2,CPU_ERROR_0 ", why);
    EXPECT_EQ(0x1D88u, fake::reg(0x104, 0));
    EXPECT_EQ(0x1FFFu, fake::reg(0x15C, 0));

    // An early 2RU board: 0x150 written without 0x20, the shared table left as it is.
    board(0x60020101, 0x3);
    EXPECT_EQ(0, two_RU_enable_interrupt(&local_card_info, 1, why, sizeof why));
    EXPECT_EQ((std::vector<uint32_t>{0x0}), writes_to(0x150, 1));
    EXPECT_EQ(0x20u, halvorn_fmly_interrupt_base_enable_writes[6].val);
    board(0x60020101, 0x4);
    EXPECT_EQ(0, two_RU_enable_interrupt(&local_card_info, 1, why, sizeof why));
    EXPECT_EQ((std::vector<uint32_t>{0x0, 0x20}), writes_to(0x150, 1));

    struct { uint32_t board, inst; int rc; const char *reason; } rows[] = {
        {0x60020203, 1, 0, "Unsupported board type 0x60020203 to enable base interrupt"},
        {0x60020103, 2, 22, "Incorrect board instance: 2"},
        {0x60020103, 3, 0, ""}, // the trust-anchor window: nothing to enable
    };
    for (auto r : rows) {
        why[0] = '\0';
        EXPECT_EQ(r.rc, one_RU_enable_interrupt(r.board, r.inst, why, sizeof why));
        EXPECT_STREQ(r.reason, why);
    }
    // A failed write names the pair.
    fake::regs.fail_write[{1, 0x164}] = 5;
    EXPECT_EQ(0, one_RU_enable_interrupt(0x60020106, 1, why, sizeof why));
    EXPECT_STREQ("Failed to write reg:0x164 mask: 0x0. for IOFPGA BASE board platform:0x60020106. Tbl index# 6", why);
    EXPECT_EQ(22, halvorn_hal_enable_interrupts(&local_card_info, 5, why, sizeof why));
    EXPECT_EQ(0, halvorn_hal_enable_interrupts(&local_card_info, 3, why, sizeof why));
}

TEST_F(HalvornIrqTest, LoopEndsReportedOnAClosedOrBadDescriptor) {
    board(0x60020103);
    int p[2];
    ASSERT_EQ(0, pipe(p));
    const uint32_t counts[2] = {1, 2};
    ASSERT_EQ(ssize_t(sizeof counts), write(p[1], counts, sizeof counts));
    close(p[1]);
    fake::reg(0x100, 0) = 0x400;
    fake::reg(0x170, 0) = 0x1;
    swd_cb.iofpga_inst[0].fd = p[0];
    char why[256] = "";
    EXPECT_EQ(0, halvorn_hal_board_interrupt_handler(&local_card_info, 0, why, sizeof why));
    close(p[0]);
    EXPECT_EQ((std::vector<std::string>{"ft 0 0 "}), fake::irq.events); // the second count found nothing pending
    ASSERT_EQ(1u, fake::syslog.size());
    EXPECT_NE(std::string::npos, fake::syslog[0].find("IOFPGA_INTERRUPT: SLOTWARDEN CPU-IOFPGA Interrupt (interrupt device read returned 0 bytes"));

    fake::syslog.clear();
    swd_cb.iofpga_inst[1].fd = -1;
    EXPECT_EQ(-1, one_RU_interrupt_hdlr(&local_card_info, 1, why, sizeof why));
    ASSERT_EQ(1u, fake::syslog.size());
    EXPECT_NE(std::string::npos, fake::syslog[0].find("interrupt device read failed: Bad file descriptor"));
    EXPECT_EQ(22, one_RU_interrupt_hdlr(&local_card_info, 3, why, sizeof why));
    EXPECT_STREQ("Incorrect board instance: 3", why);
}

TEST_F(HalvornIrqTest, HostEvents) {
    // 2RU shutting down: domains 2-9 powering down, detection off on both boards (never the
    // trust-anchor window), then the plug-ins told.
    board(0x60020100);
    fake::reg(0x18, 0) = 1;
    fake::reg(0x150, 1) = 0x820;
    fake::reg(0x150, 2) = 0x9A0;
    local_card_info.pwrdm.entry[1].state = SWD_PWRDM_ON;
    halvorn_interrupt_polling_hdlr(&local_card_info);
    for (uint32_t d = 2; d <= 9; d++) EXPECT_EQ(SWD_PWRDM_POWERING_DOWN, local_card_info.pwrdm.entry[d].state) << d;
    EXPECT_EQ(SWD_PWRDM_ON, local_card_info.pwrdm.entry[1].state);
    EXPECT_EQ(0x20u, fake::reg(0x150, 1));
    EXPECT_EQ(0x1A0u, fake::reg(0x150, 2));
    EXPECT_EQ((std::vector<uint32_t>{0}), writes_to(0x15C, 1));
    EXPECT_EQ(0u, fake::reg(0x18, 0));
    EXPECT_EQ((std::vector<std::string>{"host 1 ", "slice 1 0 Powerdown all slices"}), fake::irq.events);
    EXPECT_EQ((std::vector<uint64_t>{1000}), fake::waits_ms());
    for (const fake::Access &a : fake::regs.log) EXPECT_NE(3, a.inst) << std::hex << a.off;

    // Host start while the mezzanine's slices are not all powered: nothing written, event kept.
    fake::reset();
    fake::reg(0x18, 0) = 2;
    fake::reg(0x3F8, 1) = 0xF;
    fake::reg(0x3F8, 2) = 0x7;
    halvorn_interrupt_polling_hdlr(&local_card_info);
    EXPECT_EQ(2u, fake::reg(0x18, 0));
    EXPECT_TRUE(std::none_of(fake::regs.log.begin(), fake::regs.log.end(), [](const fake::Access &a) { return a.op == 'W'; }));
    // Both powered: glitch detection on for every slice, then the plug-ins told.
    fake::reg(0x3F8, 2) = 0xF;
    halvorn_interrupt_polling_hdlr(&local_card_info);
    EXPECT_EQ(0u, fake::reg(0x18, 0));
    EXPECT_EQ(0xFFFFFFFFu, fake::reg(0x15C, 1) | 0x0);
    EXPECT_EQ(0x800u, fake::reg(0x150, 2) & 0x800);
    EXPECT_EQ((std::vector<std::string>{"host 0 "}), fake::irq.events);

    // An unknown event stays; a 1RU board with two ASICs runs the MAC fix for both.
    fake::reset();
    fake::reg(0x18, 0) = 7;
    halvorn_interrupt_polling_hdlr(&local_card_info);
    EXPECT_EQ(7u, fake::reg(0x18, 0));
    EXPECT_NE(std::string::npos, isr_trace().find("Invalid local host event 7 received"));
    board(0x60020109);
    fake::reg(0x18, 0) = 1;
    one_RU_interrupt_polling_hdlr(&local_card_info);
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), fake::flash.asic_fix);
    EXPECT_EQ(0u, fake::reg(0x18, 0));
}

TEST_F(HalvornIrqTest, SliceGlitchDetection) {
    char why[256] = "";
    EXPECT_EQ(0, halvorn_set_slice_pwr_glitch(0, true, why, sizeof why));
    EXPECT_EQ(0x01818820u, fake::reg(0x15C, 1));
    EXPECT_EQ(0x04444014u, fake::reg(0x178, 1));
    for (uint32_t s = 1; s < 3; s++) halvorn_set_slice_pwr_glitch(s, true, why, sizeof why);
    EXPECT_EQ(0u, fake::reg(0x15C, 1) & 0x45F);
    halvorn_set_slice_pwr_glitch(3, true, why, sizeof why);
    EXPECT_EQ(0x45Fu, fake::reg(0x15C, 1) & 0x45F);
    EXPECT_EQ(0x708u, fake::reg(0x178, 1) & 0x708);
    for (uint32_t s = 0; s < 4; s++) halvorn_set_slice_pwr_glitch(s, false, why, sizeof why);

    // Slice 7 alone on, then off: ASIC 5's bits and the common bits go on the mezzanine.
    fake::reg(0x15C, 2) = 0x0;
    halvorn_set_slice_pwr_glitch(7, true, why, sizeof why);
    fake::reg(0x15C, 2) |= 0x45F;
    fake::reg(0x178, 2) |= 0x708;
    EXPECT_EQ(0, halvorn_set_slice_pwr_glitch(7, false, why, sizeof why));
    EXPECT_EQ(0u, fake::reg(0x15C, 2));
    EXPECT_EQ(0u, fake::reg(0x178, 2));

    EXPECT_EQ(22, halvorn_set_slice_pwr_glitch(8, true, why, sizeof why));
    EXPECT_STREQ("Invalid logical slice_inst: 8 hw_inst: 255", why);
    fake::regs.fail_read[{2, 0x178}] = 5;
    EXPECT_EQ(22, halvorn_set_slice_pwr_glitch(4, true, why, sizeof why));
    EXPECT_STREQ("Failed to read from reg:0x178 for IOFPGA DC board", why);
}

TEST_F(HalvornIrqTest, PollPowersUpAllOnceAndFollowsHealth) {
    board(0x60020100);
    for (uint32_t d = 2; d <= 9; d++) local_card_info.pwrdm.entry[d].state = SWD_PWRDM_OFF;
    fake::reg(0x3FC, 1) = 0xFFFF000F;
    fake::reg(0x3FC, 2) = 0xFFFF000F;
    fake::irq.isr_started = false;
    halvorn_interrupt_polling_hdlr(&local_card_info);
    EXPECT_TRUE(fake::irq.events.empty()); // plug-ins not listening yet
    fake::irq.isr_started = true;
    swd_cb.slice_hmon_enable_mask = 0x2;
    fake::irq.unhealthy_slices = 0x2;
    halvorn_interrupt_polling_hdlr(&local_card_info);
    halvorn_interrupt_polling_hdlr(&local_card_info);
    ASSERT_EQ(2u, fake::irq.events.size()) << joined(fake::irq.events);
    EXPECT_EQ("slice 0 0 ", fake::irq.events[0]);
    EXPECT_EQ("slice 9 1 PLL of 1 not locked", fake::irq.events[1]);
    EXPECT_EQ(SWD_PWRDM_POWERING_DOWN, local_card_info.pwrdm.entry[3].state);
    EXPECT_EQ(SWD_PWRDM_ON, local_card_info.pwrdm.entry[2].state);

    // Fabric devices: only monitored ones, each unhealthy one reported.
    fake::irq.events.clear();
    swd_cb.fabric_hmon_enable_mask = 0x2;
    fake::irq.unhealthy_fabric = 0x3;
    halvorn_interrupt_polling_hdlr(&local_card_info);
    EXPECT_EQ((std::vector<std::string>{"fabric 4 1 PLL of 1 not locked"}), fake::irq.events);
}

} // namespace

namespace {

// A board instance the access library reports not mapped (6): its sources read as nothing
// pending, its enabling names the first write, the poll ends at its status register.
TEST_F(HalvornIrqTest, AnAbsentInstanceHandlesNothingAndBreaksNothing) {
    board(0x60020100);
    fake::regs.absent[2] = true;
    char why[256] = "";
    EXPECT_EQ(0, two_RU_enable_interrupt(&local_card_info, 2, why, sizeof why));
    EXPECT_STREQ("Failed to write reg:0x100 mask: 0x0. for IOFPGA Mezz board platform:0x60020100. Tbl index# 0", why);
    base_mezz_irq(&local_card_info, 2, 1);
    EXPECT_TRUE(fake::syslog.empty());
    EXPECT_TRUE(fake::irq.events.empty());
    // The host's shutdown notice still reaches the base board and the plug-ins.
    fake::reg(0x18, 0) = 1;
    fake::reg(0x150, 1) = 0x800;
    halvorn_interrupt_polling_hdlr(&local_card_info);
    EXPECT_EQ(0u, fake::reg(0x150, 1));
    EXPECT_EQ((std::vector<std::string>{"host 1 ", "slice 1 0 Powerdown all slices"}), fake::irq.events);
    EXPECT_NE(std::string::npos, HalvornIrqTest::isr_trace().find("Failed to read IOFPGA MEZZ board reg:0x3fc"));
}

} // namespace
