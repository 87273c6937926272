// Slice and fabric sequences of the access library over a stand-in table and a recorded window:
// argument checks, register write order, settle times, fault injection and failure texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iofpga_lib.h"
#include "iofpga_slice.h"
#include "swd_seams.h"
#include "swd_util.h"

namespace {

struct Write {
    uint32_t off, value;
    bool operator==(const Write &) const = default;
};
std::vector<Write> g_writes;
// One page of 32-bit registers: 1024 words make 4096 bytes, aligned like a mapped page. Slots and
// tests give byte offsets, so an index is the offset divided by 4.
alignas(4096) uint32_t g_win[1024];

// What the stand-in table answers; every slot call is counted.
struct TableState {
    uint32_t count = 6, fabric = 2;
    // Fields run instance, register 1, mask 1, register 2, mask 2, PCIe reset mask, active high.
    // Register 2 is 0 here, which makes mask 2 act on register 1 as well.
    iofpga_reset_ctrl_t reset{0, 0x3A0, 0x8, 0, 0x10, 0, 0};
    iofpga_slice_health_t health{0, 0x3A8, 0x1, 0x2, 0x70, 4};
    // CPLL is 0x80, PCUPLL 0x100 and the four LCPLL bits 0x1 to 0x8, so a fully locked device
    // reads 0x18F.
    iofpga_fabric_health_t fhealth{0, 0x3F4, 0x80, 0x100, {0x1, 0x2, 0x4, 0x8}};
    int inband_rc = 0, calls = 0, pre_scan_calls = 0;
    std::vector<uint32_t> rescans;
} g_t;

// Counts the call before judging it, so refused calls are counted too. The limit of 6 is fixed and
// does not follow g_t.count, which lets a test lower the count and see the library's own check
// refuse first.
int refuse_past(uint32_t slice, char *text, uint32_t size) {
    ++g_t.calls;
    if (slice != IOFPGA_ALL_DEVS && slice >= 6) {
        std::snprintf(text, size, "Unsupported slice instance %d", static_cast<int>(slice));
        return 22;
    }
    return 0;
}

// The slots are plain function pointers, so these lambdas cannot capture; that is why what they
// answer and count lives in g_t. Slots not set here stay null.
iofpga_hal_vft_t make_table() {
    iofpga_hal_vft_t t{};
    t.iofpga_hal_get_num_slices = [](uint32_t) { return g_t.count; };
    t.iofpga_hal_get_num_fabric_devs = [](uint32_t) { return g_t.fabric; };
    t.iofpga_hal_slice_power_ctrl = [](uint32_t, uint32_t s, iofpga_pwr_ctrl_t *r, char *text, uint32_t size) {
        *r = {0, 0x300, 0x1, 2};
        return refuse_past(s, text, size);
    };
    t.iofpga_hal_slice_get_power_status = [](uint32_t, uint32_t s, iofpga_pwr_status_t *r, char *text, uint32_t size) {
        *r = {0, 0x304, 0x80000, 0xFF};
        return refuse_past(s, text, size);
    };
    t.iofpga_hal_slice_reset_ctrl = [](uint32_t, uint32_t s, iofpga_reset_ctrl_t *r, char *text, uint32_t size) {
        *r = g_t.reset;
        return refuse_past(s, text, size);
    };
    t.iofpga_hal_slice_check_health = [](uint32_t, uint32_t s, iofpga_slice_health_t *r, char *text, uint32_t size) {
        *r = g_t.health;
        return refuse_past(s, text, size);
    };
    t.iofpga_hal_slice_pre_pci_scan = [](uint32_t, uint32_t, char *, uint32_t) { return ++g_t.pre_scan_calls, 0; };
    t.iofpga_hal_slice_pci_rescan = [](uint32_t, uint32_t s, char *, uint32_t) { return g_t.rescans.push_back(s), 0; };
    t.iofpga_hal_slice_pci_inband = [](uint32_t, uint32_t, uint8_t, char *text, uint32_t size) {
        // Leaves a text even when the code is 0, which makes the return code the thing that
        // decides between success and failure.
        std::snprintf(text, size, "no host");
        return g_t.inband_rc;
    };
    t.iofpga_hal_inject_power_up_failure = [](uint32_t, uint32_t, char *, uint32_t) { return 0; };
    t.iofpga_hal_fabric_power_ctrl = [](uint32_t, iofpga_pwr_ctrl_t *r, char *, uint32_t) { return *r = {0, 0x300, 0x1, 2}, 0; };
    t.iofpga_hal_fabric_check_health = [](uint32_t, uint64_t, uint32_t, iofpga_fabric_health_t *r, char *, uint32_t) {
        return *r = g_t.fhealth, 0;
    };
    t.iofpga_hal_fabric_reset_ctrl = [](uint32_t, uint32_t, iofpga_reset_ctrl_t *r, char *, uint32_t) {
        return *r = {0, 0x3F0, 0, 0, 0x1, 0, 0}, 0;
    };
    return t;
}
iofpga_hal_vft_t g_table = make_table();

// Just the write hook is set. Reads come from the window memory, where the written values also
// land, as the checks through reg() rely on.
const swd_win_model_ops_t kRecorder = {
    nullptr, [](void *, void *, uint64_t off, unsigned, uint64_t v) { g_writes.push_back({uint32_t(off), uint32_t(v)}); },
    nullptr};

class Sequences : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(g_win, 0, sizeof g_win);
        g_writes.clear();
        g_t = TableState{};
        std::memset(iofpga_pci_inst_list, 0, sizeof iofpga_pci_inst_list);
        // Instance 0 alone is marked valid and points at the window. Clearing that mark makes
        // access fail with 6, which PowerStatusAndDomains uses.
        iofpga_pci_inst_list[0] = {0, 1, 0, "", nullptr, -1, sizeof g_win, 0, 0, g_win};
        ASSERT_EQ(swd_win_attach_model(g_win, sizeof g_win, &kRecorder, nullptr), 0);
        iofpga_hal = &g_table;
        cb_ = swd_cb_t{};
        // Index 2 is the domain named by the power records above, so the name and start state must
        // be set up at that index.
        swd_init_pwrdm_info(&pwrdm_, 2, "slices", SWD_PWRDM_ON);
        cb_.pwrdm_info = &pwrdm_;
        swd_cb_ptr = &cb_;
        // With a scale of 0 the waits take no real time but are still recorded, so the tests can
        // check them exactly.
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
        swd_clock_record(1);
        swd_clock_clear_recorded();
    }
    // The control block and domain belong to this fixture object, so the global pointers to them
    // must be cleared before it goes away.
    void TearDown() override {
        swd_win_detach_model(g_win);
        std::memset(iofpga_pci_inst_list, 0, sizeof iofpga_pci_inst_list);
        iofpga_hal = nullptr;
        swd_cb_ptr = nullptr;
    }
    // The first call asks for the number of entries, the second fills the vector. Entries are in
    // microseconds, so 50000 becomes 50. The record is cleared at the end, so a call returns just
    // the waits since the previous one and can also be used to discard them.
    std::vector<uint64_t> waits_ms() {
        std::vector<uint64_t> w(swd_clock_recorded(nullptr, 0));
        swd_clock_recorded(w.data(), w.size());
        for (auto &x : w) x /= 1000;
        swd_clock_clear_recorded();
        return w;
    }
    uint32_t &reg(uint32_t off) { return g_win[off / 4]; }
    swd_cb_t cb_{};
    swd_pwrdm_info_t pwrdm_{};
    char text[256] = "";
};

TEST_F(Sequences, ArgumentsAreCheckedBeforeTheTable) {
    struct Case { uint32_t op, slice; int rc; const char *text; int calls; };
    // The calls column shows how far a request got: a bad operation or slice number is refused
    // before a slot is asked, so 0, while an operation that is known but not a power operation is
    // refused after one.
    const Case cases[] = {
        {16, 0, 22, "Invalid slice operation = 16", 0},
        {4, 7, 22, "Invalid slice number of 7 (max instance = 6)", 0},
        {4, 6, 22, "Invalid slice number of 6 (max instance = 6)", 0}, // equal to the count: refused too
        {1, 9, 0, "", 1},                                                // all slices: no number to check
        {7, 0, 22, "Slice 0 operation 'get all power status' is not a supported operation for controlling slice power", 1},
    };
    for (const auto &c : cases) {
        g_t.calls = 0;
        text[0] = '\0';
        EXPECT_EQ(iofpga_slice_power_ctrl(0x6982, c.op, c.slice, text, sizeof text), c.rc) << c.op;
        EXPECT_EQ(g_t.calls, c.calls) << c.op;
        if (c.op != 7) {
            EXPECT_STREQ(text, c.text);
        }
    }
    EXPECT_EQ(iofpga_slice_power_ctrl(0x6982, 4, 0, nullptr, 8), 22);
    EXPECT_EQ(iofpga_slice_power_ctrl(0x6982, 4, 0, text, 0), 22);
    uint8_t b = 0;
    // Numbers run from 0 to one below the count, so with two fabric devices 2 is the first one
    // refused.
    EXPECT_EQ(iofpga_fabric_get_reset_status(0x697C, 2, &b, text, sizeof text), 22);
    EXPECT_STREQ(text, "Invalid fabric device instance number of 2 (max instance = 2)");
    EXPECT_EQ(iofpga_fabric_power_ctrl(0x697C, 4, text, sizeof text), 22);
    EXPECT_STREQ(text, "Fabric device operation 'reset' is not a supported operation for controlling fabric device power");
    // The slot's own code comes back unchanged, and its text is placed behind the library's
    // prefix. Operation 14 has no name, hence the wording below.
    g_t.inband_rc = 5;
    EXPECT_EQ(iofpga_slice_pci_inband(0x6982, 14, 0, text, sizeof text), 5);
    EXPECT_STREQ(text, "Slice operation 'Unknown slice operation' failed. pci inband error: no host");
    // Without a bound table nothing is touched and the reason says so.
    iofpga_hal = nullptr;
    g_writes.clear();
    EXPECT_EQ(iofpga_slice_reset_ctrl(0x6982, 9, 0, text, sizeof text), 22);
    EXPECT_EQ(iofpga_fabric_reset_ctrl(0x697C, 0, 4, 0, text, sizeof text), 22);
    EXPECT_EQ(iofpga_fabric_power_ctrl(0x697C, 1, text, sizeof text), 95);
    EXPECT_STREQ(text, "Fabric operation 'power-on all' failed due to missing IOFPGA access info: not provided by the I/O FPGA table");
    EXPECT_TRUE(g_writes.empty());
}

TEST_F(Sequences, ResetWriteOrderAndSettleTimes) {
    struct Case {
        const char *name;
        iofpga_reset_ctrl_t rec;
        uint32_t op;
        std::vector<Write> writes;
        std::vector<uint64_t> waits;
    };
    // Operation 9 is the writes of 10, a 1 ms wait, then the writes of 11. Going in raises mask 1
    // (0x8), waits 50 ms and writes 0x0; coming out drops mask 1 (0x0) and writes the release
    // value 0x10 twice. That gives 8, 0, 0, 10, 10 with waits of 50, 1 and 50. Without register 1
    // both mask 1 writes and the first 50 ms disappear.
    const Case cases[] = {
        // Mask 1 is a 50 ms pulse ahead of an active-low reset in the same register.
        {"in-reset", {0, 0x3A0, 0x8, 0, 0x10, 0, 0}, 10, {{0x3A0, 0x8}, {0x3A0, 0x0}}, {50}},
        {"out-reset", {0, 0x3A0, 0x8, 0, 0x10, 0, 0}, 11, {{0x3A0, 0x0}, {0x3A0, 0x10}, {0x3A0, 0x10}}, {50}},
        {"reset", {0, 0x3A0, 0x8, 0, 0x10, 0, 0}, 9,
         {{0x3A0, 0x8}, {0x3A0, 0x0}, {0x3A0, 0x0}, {0x3A0, 0x10}, {0x3A0, 0x10}}, {50, 1, 50}},
        // Mask 1 without a register: no step, the revision register (offset 0) is never written.
        {"no register 1", {0, 0, 0x8, 0x3A0, 0x10, 0, 0}, 9, {{0x3A0, 0x0}, {0x3A0, 0x10}, {0x3A0, 0x10}}, {1, 50}},
        {"active-high", {0, 0, 0, 0x84, 0x10, 0, 1}, 10, {{0x84, 0x10}}, {}},
    };
    reg(0x3A8) = 0x3; // both locks: healthy
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both registers start at 0, because the sequences read a register and change bits in it;
        // leftovers from the last case would show up in the written values.
        reg(0x3A0) = reg(0x84) = 0;
        g_writes.clear();
        waits_ms();
        g_t.reset = c.rec;
        EXPECT_EQ(iofpga_slice_reset_ctrl(0x6982, c.op, 1, text, sizeof text), 0) << text;
        EXPECT_EQ(g_writes, c.writes);
        EXPECT_EQ(waits_ms(), c.waits);
    }
    // Three of the five cases release the slice, one with operation 11 and two with 9; the two
    // with operation 10 add nothing.
    EXPECT_EQ(g_t.pre_scan_calls, 3); // after each release of a healthy slice

    uint8_t in_reset = 9;
    ASSERT_EQ(iofpga_slice_get_reset_status(0x6982, 1, &in_reset, text, sizeof text), 0);
    EXPECT_EQ(in_reset, 1); // active-high record, bit set
    g_t.reset = {0, 0x3A0, 0x8, 0, 0x10, 0, 0};
    // CPLL is locked but UCPLL (0x2) is not. The release is reported as failed and the pre-scan
    // step is skipped, so the count stays at 3.
    reg(0x3A8) = 0x1;
    EXPECT_EQ(iofpga_slice_reset_ctrl(0x6982, 11, 2, text, sizeof text), 22);
    EXPECT_STREQ(text, "Slice 2 failed to get out of reset due to UCPLL signal not getting locked");
    EXPECT_EQ(g_t.pre_scan_calls, 3);
}

TEST_F(Sequences, PowerStatusAndDomains) {
    // The powered bit 0x80000 is clear and the failure bits 0xFF hold 0x12, so the result is 22
    // with that code in the text.
    reg(0x304) = 0x12;
    uint8_t powered = 9;
    EXPECT_EQ(iofpga_slice_get_power_status(0x6982, 8, 3, &powered, text, sizeof text), 22);
    EXPECT_EQ(powered, 0);
    EXPECT_STREQ(text, "Slice 3 power domain has failure: power rail error code = 0x12");
    // Same failure bits, but with the powered bit set the slices count as powered and the call
    // succeeds.
    reg(0x304) = 0x80012;
    EXPECT_EQ(iofpga_slice_get_power_status(0x6982, 7, 3, &powered, text, sizeof text), 0);
    EXPECT_EQ(powered, 1);

    // Only bit 0 belongs to this control: the cycle writes 0xF0, waits 2000 ms and writes 0xF1,
    // keeping the upper bits.
    reg(0x300) = 0xF1;
    ASSERT_EQ(iofpga_slice_power_ctrl(0x6982, 3, 0, text, sizeof text), 0);
    EXPECT_EQ(g_writes, (std::vector<Write>{{0x300, 0xF0}, {0x300, 0xF1}}));
    EXPECT_EQ(waits_ms(), (std::vector<uint64_t>{2000}));
    // The mark made for the power-down is still there after the register has been switched on
    // again; the sequence itself does not set the domain back to on.
    EXPECT_EQ(swd_get_pwrdm_state(&pwrdm_, 2), SWD_PWRDM_POWERING_DOWN);
    // The domain is marked before the register is read, so a failed read still leaves the mark.
    swd_set_pwrdm_state(&pwrdm_, 2, SWD_PWRDM_ON, nullptr);
    iofpga_pci_inst_list[0].valid = 0;
    EXPECT_EQ(iofpga_slice_power_ctrl(0x6982, 5, 0, text, sizeof text), 6);
    EXPECT_STREQ(text, "Slice 0 operation 'power-off' failed due to IOFPGA access error: No such device or address");
    EXPECT_EQ(swd_get_pwrdm_state(&pwrdm_, 2), SWD_PWRDM_POWERING_DOWN);
}

TEST_F(Sequences, FaultInjectionSteps) {
    // A consecutive count of 2 makes three calls fail: the first leaves 1, the second 0, and the
    // third, finding 0, clears the type. The fourth then writes the power bit. The failed calls
    // still return 0, so a caller sees no error from them.
    cb_.bootup_fault_inj_cfg = {SWD_BOOTUP_FI_SLICE_POWER_UP, 0, 2, 0};
    for (uint32_t left : {1u, 0u}) {
        ASSERT_EQ(iofpga_slice_power_ctrl(0x6982, 1, 0, text, sizeof text), 0);
        EXPECT_EQ(cb_.bootup_fault_inj_cfg.consecutive_failure_count, left);
        EXPECT_EQ(cb_.bootup_fault_inj_cfg.type, uint32_t{SWD_BOOTUP_FI_SLICE_POWER_UP});
    }
    ASSERT_EQ(iofpga_slice_power_ctrl(0x6982, 1, 0, text, sizeof text), 0);
    EXPECT_EQ(cb_.bootup_fault_inj_cfg.type, 0u);
    EXPECT_TRUE(g_writes.empty()); // the slices stayed off
    ASSERT_EQ(iofpga_slice_power_ctrl(0x6982, 1, 0, text, sizeof text), 0);
    EXPECT_EQ(reg(0x300), 0x1u);

    // A reload count keeps the type once the consecutive count is used up.
    cb_.bootup_fault_inj_cfg = {SWD_BOOTUP_FI_SLICE_OUT_OF_RESET, 0, 0, 1};
    // Both locks are present, so the CPLL failure reported below comes from the injected fault and
    // not from the register.
    reg(0x3A8) = 0x3;
    uint8_t healthy = 9;
    ASSERT_EQ(iofpga_slice_check_health(0x6982, 0, &healthy, text, sizeof text), 0);
    EXPECT_EQ(healthy, 0);
    EXPECT_STREQ(text, "Slice 0 failed to get out of reset due to CPLL signal not getting locked");
    EXPECT_EQ(cb_.bootup_fault_inj_cfg.type, uint32_t{SWD_BOOTUP_FI_SLICE_OUT_OF_RESET});

    // A scan failure on a two-slice board: slices 0 to 3 are asked, 2 and 3 are refused.
    g_t.count = 2;
    cb_.bootup_fault_inj_cfg = {SWD_BOOTUP_FI_SLICE_PCI_SCAN, 0, 0, 0};
    g_writes.clear();
    ASSERT_EQ(iofpga_slice_pci_rescan(0x6982, 12, 0, text, sizeof text), 0);
    // Slices 2 and 3 are both refused and write to the same buffer, so the text of the last one
    // remains. The rescan still goes on and returns 0.
    EXPECT_STREQ(text, "All Slice 3 operation iofpga_slice_reset_ctrl failed due to error: Invalid slice number of 3 (max instance = 2)");
    EXPECT_EQ(g_writes.size(), 4u); // two writes for each of slices 0 and 1
    EXPECT_EQ(g_t.rescans, std::vector<uint32_t>{IOFPGA_ALL_DEVS});

    // Type numbers past the last named one, up to the largest value, must give a fixed text and
    // not index beyond the names.
    for (uint32_t t : {7u, 255u, 0xFFFFFFFFu}) EXPECT_STREQ(iofpga_fault_inj_type_name(t), "unknown");
    EXPECT_STREQ(iofpga_fault_inj_type_name(6), "fabric device pci scan failure");
}

TEST_F(Sequences, FabricPllList) {
    struct Case { uint32_t value, cpll; uint8_t lcpll; const char *text; uint8_t healthy; };
    // 0x180 is CPLL and PCUPLL together and the low four bits are LCPLL0 to 3. 0x5 has LCPLL0 and
    // 2 locked, so 1 and 3 are listed. A zero CPLL mask and a zero LCPLL flag leave those signals
    // out, so the third row names PCUPLL alone although nothing is locked. An unlocked device is
    // reported through healthy, with a return code of 0.
    const Case cases[] = {
        {0x180 | 0xF, 0x80, 1, "", 1},
        {0x180 | 0x5, 0x80, 1, "Fabric device 1 failed to get out of reset due to following PLL signal(s) not getting locked: LCPLL1,LCPLL3", 0},
        {0x0, 0, 0, "Fabric device 1 failed to get out of reset due to following PLL signal(s) not getting locked: PCUPLL", 0},
        {0x0, 0x80, 1, "Fabric device 1 failed to get out of reset due to following PLL signal(s) not getting locked: "
                       "CPLL,PCUPLL,LCPLL0,LCPLL1,LCPLL2,LCPLL3", 0},
    };
    for (const auto &c : cases) {
        reg(0x3F4) = c.value;
        g_t.fhealth.cpll_mask = c.cpll;
        text[0] = '\0';
        uint8_t h = 9;
        ASSERT_EQ(iofpga_fabric_check_health(0x697C, 0, 1, &h, c.lcpll, text, sizeof text), 0);
        EXPECT_EQ(h, c.healthy);
        EXPECT_STREQ(text, c.text);
    }
    // A reset that only names register 1 with no mask 1 touches just its mask-2 bit.
    reg(0x3F0) = 0xFFFF0000;
    // All locks present, as the CPLL mask is back at 0x80 after the last case, so the health check
    // after the release passes.
    reg(0x3F4) = 0x18F;
    g_writes.clear();
    ASSERT_EQ(iofpga_fabric_reset_ctrl(0x697C, 0, 4, 1, text, sizeof text), 0) << text;
    // Register 1 is named, so the mask 1 steps still run, and with an empty mask they write
    // 0xFFFF0000 back unchanged. The second write would clear bit 0, which is already clear, and
    // the fourth sets it, giving 0xFFFF0001. Unlike the slice sequence, the release value is
    // written once.
    EXPECT_EQ(g_writes, (std::vector<Write>{{0x3F0, 0xFFFF0000}, {0x3F0, 0xFFFF0000}, {0x3F0, 0xFFFF0000}, {0x3F0, 0xFFFF0001}}));
    EXPECT_EQ(waits_ms(), (std::vector<uint64_t>{50, 1, 50}));
}

} // namespace
