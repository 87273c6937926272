// Slice and fabric-device sequences of the I/O FPGA library with the modular table build, on the
// simulated cards' power, reset and PLL-lock registers and their devices on the PCI bus.
#include <cstdio>
#include <string>

#include "card_standins.h"
#include "iofpga_fixture.h"
#include "iofpga_slice.h"
#include "swd_util.h"
#include "ysm.h"

namespace {

constexpr uint32_t kAll = IOFPGA_ALL_DEVS;

// One parameter row: the slot to open, the board id passed to the library calls, and how many
// slices or fabric devices the test loops over. Board and count must agree with the card's line in
// scenario_text(), since the expected PCI counts are computed from devices.
struct Card {
    int slot;
    uint32_t board, devices;
    bool fabric;
    // Passed on only in the fabric calls for reset, health and rescan; the slice calls take no
    // such argument.
    uint64_t hw_change;
};
// One card per board kind: retimers and a PCI function pair per slice; the PCIe-reset kind with
// one function per slice; fabric cards with fabric retimers and the six-device one.
const Card kCards[] = {
    {1, 0x6982, 3, false, 0}, {2, 0x69A4, 2, false, 0}, {3, 0x6978, 6, false, 0},
    {21, 0x697C, 6, true, 0x30}, {22, 0x697B, 2, true, 0}, {23, 0x697A, 1, true, 0},
};

// Runs each test body once per card. The helpers pick the fabric or slice entry point from
// c.fabric, take slice operation codes for resets, and leave the library's last message in text,
// so a test can compare it straight after the call.
class Slices : public SimChassis, public ::testing::WithParamInterface<Card> {
protected:
    std::string scenario_text() override {
        return "name slices\nplatform brenik\n"
               "card 1 LC board=0x6982 devid=0x101 slices=3\n"
               "card 2 LC board=0x69A4 devid=0x101 slices=2 slice_fns=1\n"
               "card 3 LC board=0x6978 devid=0x101 slices=6\n"
               "card 21 FC board=0x697C devid=0x101 fabric=6\n"
               "card 22 FC board=0x697B devid=0x101 fabric=2\n"
               "card 23 FC board=0x697A devid=0x101 fabric=1\n"
               "card 27 RP board=0x6981 devid=0x100\n";
    }
    void SetUp() override {
        SimChassis::SetUp();
        c = GetParam();
        ASSERT_EQ(init(c.slot), 0) << trace();
        // Every power domain starts as on, so the powering-down state checked after a power-off
        // must come from that power-off.
        for (uint32_t i = 0; i < SWD_PWRDM_MAX; ++i) swd_init_pwrdm_info(&pwrdm_, i, "domain", SWD_PWRDM_ON);
        cb_.pwrdm_info = &pwrdm_;
        // Drops the PHY writes made during init; the retimer check at the end of the first test
        // then sees only writes caused by the test itself.
        phy_writes().clear();
        // The callback captures nothing and reaches syslog_ through the context pointer. Each
        // entry is the severity, a space and the text, which is why expected messages start with
        // "4 ".
        ysm_set_capture(
            [](const ysm_msg_rec_t *, int sev, const char *t, void *ctx) {
                static_cast<std::vector<std::string> *>(ctx)->push_back(std::to_string(sev) + " " + t);
            },
            &syslog_);
    }
    void TearDown() override {
        // The capture holds a pointer to syslog_, so it is removed before the fixture and that
        // vector are destroyed.
        ysm_set_capture(nullptr, nullptr);
        SimChassis::TearDown();
    }
    // Arms a fault with failure option 1. The count is how many further failures follow the first:
    // 0 gives one failure, 1 gives two.
    void inject(uint32_t type, uint32_t count) { cb_.bootup_fault_inj_cfg = {type, 1, count, 0}; }

    // Power on every device and wait for the powered bit.
    void power_on() {
        int rc = c.fabric ? iofpga_fabric_power_ctrl(c.board, IOFPGA_FABRIC_OP_POWER_ON_ALL, text, sizeof text)
                          : iofpga_slice_power_ctrl(c.board, IOFPGA_SLICE_OP_POWER_ON_ALL, 0, text, sizeof text);
        ASSERT_EQ(rc, 0) << text;
        // A zero return from the power-on call only means it was accepted. The powered bit is read
        // after the simulated clock has moved on.
        swd_clock_advance_ms(20);
        EXPECT_EQ(powered(), 1);
    }
    // With rc_out the caller receives the return code and judges it, as when a rail failure is
    // expected; without it, anything but 0 fails the test. Starting p at 9 keeps a call that never
    // writes its result from passing as 0 or 1, and the other status helpers do likewise.
    int powered(int *rc_out = nullptr) {
        uint8_t p = 9;
        int rc = c.fabric ? iofpga_fabric_get_power_status(c.board, &p, text, sizeof text)
                          : iofpga_slice_get_power_status(c.board, IOFPGA_SLICE_OP_GET_ALL_POWER_STATUS, 0, &p, text, sizeof text);
        if (rc_out) *rc_out = rc;
        else EXPECT_EQ(rc, 0) << text;
        return p;
    }
    // Takes the slice code for either kind of card. For fabric it keeps the offset from the RESET
    // code and adds it to the fabric RESET code, so both enumerations must list their reset
    // operations in the same order.
    int reset(uint32_t op, uint32_t dev) {
        return c.fabric ? iofpga_fabric_reset_ctrl(c.board, c.hw_change, op - IOFPGA_SLICE_OP_RESET + IOFPGA_FABRIC_OP_RESET,
                                                   dev, text, sizeof text)
                        : iofpga_slice_reset_ctrl(c.board, op, dev, text, sizeof text);
    }
    int healthy(uint32_t dev) {
        uint8_t h = 9;
        int rc = c.fabric ? iofpga_fabric_check_health(c.board, c.hw_change, dev, &h, 1, text, sizeof text)
                          : iofpga_slice_check_health(c.board, dev, &h, text, sizeof text);
        EXPECT_EQ(rc, 0) << text;
        return h;
    }
    int in_reset(uint32_t dev) {
        uint8_t r = 9;
        int rc = c.fabric ? iofpga_fabric_get_reset_status(c.board, dev, &r, text, sizeof text)
                          : iofpga_slice_get_reset_status(c.board, dev, &r, text, sizeof text);
        EXPECT_EQ(rc, 0) << text;
        return r;
    }
    uint32_t on_pci() {
        uint32_t n = 99;
        int rc = c.fabric ? iofpga_fabric_get_pci_dev_count(c.board, &n, text, sizeof text)
                          : iofpga_slice_get_pci_dev_count(c.board, &n, text, sizeof text);
        EXPECT_EQ(rc, 0) << text;
        return n;
    }
    int rescan_all() {
        return c.fabric ? iofpga_fabric_pci_rescan(c.board, c.hw_change, IOFPGA_FABRIC_OP_PCI_RESCAN_ALL, 0, text, sizeof text)
                        : iofpga_slice_pci_rescan(c.board, IOFPGA_SLICE_OP_PCI_RESCAN_ALL, 0, text, sizeof text);
    }

    Card c{};
    swd_pwrdm_info_t pwrdm_{};
    std::vector<std::string> syslog_;
    // Shared by all the helpers, so each call may overwrite the message of the one before.
    char text[256] = "";
};

TEST_P(Slices, PowerResetHealthAndPciOfEveryDevice) {
    EXPECT_EQ(powered(), 0);
    power_on();
    for (uint32_t d = 0; d < c.devices; ++d) {
        SCOPED_TRACE(d);
        // Powered devices come out of reset held there at power-on (slices) or free (fabric).
        ASSERT_EQ(reset(IOFPGA_SLICE_OP_IN_RESET, d), 0) << text;
        EXPECT_EQ(in_reset(d), 1);
        EXPECT_EQ(healthy(d), 0);
        // Clears the message of the unhealthy reading above, so a later failure does not print it
        // as its own reason.
        text[0] = '\0';
        ASSERT_EQ(reset(IOFPGA_SLICE_OP_OUT_RESET, d), 0) << text;
        EXPECT_EQ(in_reset(d), 0);
        EXPECT_EQ(healthy(d), 1) << text;
        if (!c.fabric) {
            uint32_t rov = 0;
            ASSERT_EQ(iofpga_slice_get_rov_cfg(c.board, d, &rov, text, sizeof text), 0);
            EXPECT_EQ(rov, 3u);
        }
    }
    // The bus shows them only after a rescan.
    EXPECT_EQ(on_pci(), 0u);
    if (!c.fabric) {
        // Devices that are out of reset but absent from the bus make this return 22; after the
        // rescan the same query returns 0.
        EXPECT_EQ(iofpga_slice_pci_rescan_required(c.board, text, sizeof text), 22) << text;
    }
    ASSERT_EQ(rescan_all(), 0) << text;
    EXPECT_EQ(on_pci(), c.devices);
    if (!c.fabric) {
        EXPECT_EQ(iofpga_slice_pci_rescan_required(c.board, text, sizeof text), 0) << text;
    }

    // A full reset cycle, then power off: the domain is marked going down and the bus empties.
    ASSERT_EQ(reset(IOFPGA_SLICE_OP_RESET, 0), 0) << text;
    EXPECT_EQ(healthy(0), 1);
    int rc = c.fabric ? iofpga_fabric_power_ctrl(c.board, IOFPGA_FABRIC_OP_POWER_OFF_ALL, text, sizeof text)
                      : iofpga_slice_power_ctrl(c.board, IOFPGA_SLICE_OP_POWER_OFF_ALL, 0, text, sizeof text);
    ASSERT_EQ(rc, 0) << text;
    EXPECT_EQ(swd_get_pwrdm_state(&pwrdm_, 2), SWD_PWRDM_POWERING_DOWN);
    EXPECT_EQ(powered(), 0);
    // No reset was asked for here: losing power alone must make device 0 unhealthy and empty the
    // bus.
    EXPECT_EQ(healthy(0), 0);
    EXPECT_EQ(on_pci(), 0u);
    // Retimer workaround after each release, on the boards that have one.
    if (c.board == 0x6982 || c.board == 0x6978 || c.fabric) {
        EXPECT_FALSE(phy_writes().empty());
    }
}

TEST_P(Slices, NumbersOutOfRangeAreRefused) {
    // Instances count from 0, so the count itself is the first bad number: 2 on the two-device
    // fabric card. A three-slice card is tested with 6, not 3.
    const uint32_t count = c.fabric ? c.devices : 6; // slices are checked against six on this family
    int rc = reset(IOFPGA_SLICE_OP_OUT_RESET, count);
    EXPECT_EQ(rc, 22);
    char want[128];
    if (c.fabric)
        std::snprintf(want, sizeof want, "Invalid fabric device instance number of %u (max instance = %u)", count, count);
    else
        std::snprintf(want, sizeof want, "Invalid slice number of %u (max instance = %u)", count, count);
    EXPECT_STREQ(text, want);
    uint8_t r = 0;
    EXPECT_EQ(c.fabric ? iofpga_fabric_get_reset_status(c.board, 0xFFFF, &r, text, sizeof text)
                       : iofpga_slice_get_reset_status(c.board, 0xFFFF, &r, text, sizeof text),
              22);
    // Refusal has to come before any register is written.
    EXPECT_TRUE(writes().empty());
}

TEST_P(Slices, InjectedPowerUpFailureLeavesARailCode) {
    inject(c.fabric ? SWD_BOOTUP_FI_FABRIC_POWER_UP : SWD_BOOTUP_FI_SLICE_POWER_UP, 1);
    // The values are the counts expected after each call: 1 drops to 0, then stays 0 while the
    // second failure clears the type. Both calls return 0 and each logs one message.
    for (uint32_t left : {0u, 0u}) { // the first power-on counts down, the second ends the injection
        int rc = c.fabric ? iofpga_fabric_power_ctrl(c.board, IOFPGA_FABRIC_OP_POWER_ON_ALL, text, sizeof text)
                          : iofpga_slice_power_ctrl(c.board, IOFPGA_SLICE_OP_POWER_ON_ALL, 0, text, sizeof text);
        ASSERT_EQ(rc, 0) << text;
        EXPECT_EQ(cb_.bootup_fault_inj_cfg.consecutive_failure_count, left);
    }
    EXPECT_EQ(cb_.bootup_fault_inj_cfg.type, 0u);
    ASSERT_EQ(syslog_.size(), 2u);
    EXPECT_EQ(syslog_[0], c.fabric ? "4 Applying bootup fault injection for fabric device power up failure during fabric devices power on operation"
                                   : "4 Applying bootup fault injection for slice power up failure during slice power on operation");
    EXPECT_NE(trace().find("(failure option = 1, consecutive failure count = 1)"), std::string::npos);
    swd_clock_advance_ms(20);
    EXPECT_EQ(powered(), 0); // the register was never touched

    // The fault armed in the FPGA makes the next real power-up fail with its rail code.
    int rc = c.fabric ? iofpga_fabric_power_ctrl(c.board, IOFPGA_FABRIC_OP_POWER_ON_ALL, text, sizeof text)
                      : iofpga_slice_power_ctrl(c.board, IOFPGA_SLICE_OP_POWER_ON_ALL, 0, text, sizeof text);
    ASSERT_EQ(rc, 0);
    swd_clock_advance_ms(20);
    // The power-on itself returned 0, so the rail failure shows only in this status read, whose
    // return code replaces the one in rc.
    EXPECT_EQ(powered(&rc), 0);
    EXPECT_EQ(rc, 22);
    EXPECT_STREQ(text, c.fabric ? "Fabric device power domain has failure: power rail error code = 0xb"
                                : "Slice power domain has failure: power rail error code = 0x21");
}

TEST_P(Slices, InjectedResetAndScanFailures) {
    power_on();
    inject(c.fabric ? SWD_BOOTUP_FI_FABRIC_OUT_OF_RESET : SWD_BOOTUP_FI_SLICE_OUT_OF_RESET, 0);
    EXPECT_EQ(reset(IOFPGA_SLICE_OP_OUT_RESET, 0), 22);
    EXPECT_STREQ(text, c.fabric ? "Fabric device 0 failed to get out of reset due to following PLL signal(s) not getting locked: CPLL"
                                : "Slice 0 failed to get out of reset due to CPLL signal not getting locked");
    EXPECT_EQ(cb_.bootup_fault_inj_cfg.type, 0u);
    // The single injected failure is used up, so device 0 now succeeds too. Every device must be
    // out of reset here for the counts after the rescan to hold.
    for (uint32_t d = 0; d < c.devices; ++d) ASSERT_EQ(reset(IOFPGA_SLICE_OP_OUT_RESET, d), 0) << text;

    // A scan failure holds devices in reset first: slices 0 to 3, fabric device 0.
    inject(c.fabric ? SWD_BOOTUP_FI_FABRIC_PCI_SCAN : SWD_BOOTUP_FI_SLICE_PCI_SCAN, 0);
    EXPECT_EQ(rescan_all(), 22);
    uint32_t held = c.fabric ? 1 : std::min<uint32_t>(4, c.devices);
    // The failed rescan still lists the devices that were not held: six slices leave 2, three
    // slices leave 0, and six fabric devices leave 5.
    EXPECT_EQ(on_pci(), c.devices - held);
    for (uint32_t d = 0; d < c.devices; ++d) EXPECT_EQ(in_reset(d), d < held ? 1 : 0) << d;
}

// Names each instance after its board id in hex, such as board_6982. Test names must be unique, so
// two rows of kCards cannot share a board.
INSTANTIATE_TEST_SUITE_P(Boards, Slices, ::testing::ValuesIn(kCards), [](const auto &info) {
    char name[32];
    std::snprintf(name, sizeof name, "board_%x", info.param.board);
    return std::string(name);
});

} // namespace
