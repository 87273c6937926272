// Slice and fabric-device sequences of the I/O FPGA library with the fixed-chassis table build, on
// the simulated instance 1 and 2 windows of one board of each wiring group.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "card_standins.h"
#include "iofpga_fixture.h"
#include "iofpga_slice.h"

namespace {

constexpr uint32_t kRev = 0x10002; // revision register of every instance, from the scenario

struct Board {
    uint32_t board, slices, fabric;
    bool all_only;  // power only for all slices at once
    bool pre_scan;  // retimer writes after each slice release
};
const Board kBoards[] = {
    {0x60020100, 8, 2, false, false}, // slices and fabric split over instances 1 and 2
    {0x60020103, 1, 0, false, true},  // reset record without a register for mask 1
    {0x60020106, 2, 0, false, false}, // one power mask for both slices
    {0x60020200, 1, 0, true, false},  // power for all, active-high reset
    {0x60020204, 4, 1, false, true},
};

// The checked-in fixed chassis with the card line of the board under test.
std::string fixed_scenario(const Board &b) {
    std::ifstream f(SWD_SIM_SCENARIO_DIR "/fixed.scn");
    std::string line, out;
    while (std::getline(f, line)) {
        if (line.rfind("card ", 0) == 0) {
            char card[160];
            std::snprintf(card, sizeof card, "card 0 RP board=0x%x fpga_id=0x1 rev=0x%x devid=0x100 slices=%u fabric=%u",
                          b.board, kRev, b.slices, b.fabric);
            line = card;
        }
        out += line + "\n";
    }
    return out;
}

class FixedBoard : public SimChassis {
protected:
    virtual Board board() const = 0;
    std::string scenario_text() override { return fixed_scenario(board()); }
    void SetUp() override {
        SimChassis::SetUp();
        b = board();
        ASSERT_EQ(init(0), 0) << trace();
        ASSERT_TRUE(iofpga_pci_inst_list[1].valid && iofpga_pci_inst_list[2].valid);
        phy_writes().clear();
        clear_observations();
    }

    int power(bool on, uint32_t slice) {
        uint32_t op = b.all_only ? (on ? IOFPGA_SLICE_OP_POWER_ON_ALL : IOFPGA_SLICE_OP_POWER_OFF_ALL)
                                 : (on ? IOFPGA_SLICE_OP_POWER_ON : IOFPGA_SLICE_OP_POWER_OFF);
        return iofpga_slice_power_ctrl(b.board, op, slice, text, sizeof text);
    }
    int powered(uint32_t slice) {
        uint8_t p = 9;
        uint32_t op = b.all_only ? IOFPGA_SLICE_OP_GET_ALL_POWER_STATUS : IOFPGA_SLICE_OP_GET_POWER_STATUS;
        EXPECT_EQ(iofpga_slice_get_power_status(b.board, op, slice, &p, text, sizeof text), 0) << text;
        return p;
    }
    int healthy(bool fabric, uint32_t dev) {
        uint8_t h = 9;
        int rc = fabric ? iofpga_fabric_check_health(b.board, 0, dev, &h, 1, text, sizeof text)
                        : iofpga_slice_check_health(b.board, dev, &h, text, sizeof text);
        EXPECT_EQ(rc, 0) << text;
        return h;
    }
    // A per-device answer of the fabric or the slice sequence, expected to succeed.
    template <typename T> using Query = int (*)(uint32_t, uint32_t, T *, char *, uint32_t);
    template <typename T> T ask(bool fabric, uint32_t dev, Query<T> fabric_fn, Query<T> slice_fn) {
        T v = 99;
        EXPECT_EQ((fabric ? fabric_fn : slice_fn)(b.board, dev, &v, text, sizeof text), 0) << text;
        return v;
    }
    int in_reset(bool fabric, uint32_t dev) {
        return ask<uint8_t>(fabric, dev, iofpga_fabric_get_reset_status, iofpga_slice_get_reset_status);
    }
    int reset(bool fabric, bool out, uint32_t dev) {
        return fabric ? iofpga_fabric_reset_ctrl(b.board, 0, out ? IOFPGA_FABRIC_OP_OUT_RESET : IOFPGA_FABRIC_OP_IN_RESET, dev,
                                                 text, sizeof text)
                      : iofpga_slice_reset_ctrl(b.board, out ? IOFPGA_SLICE_OP_OUT_RESET : IOFPGA_SLICE_OP_IN_RESET, dev, text,
                                                sizeof text);
    }
    uint32_t rov(bool fabric, uint32_t dev) { return ask<uint32_t>(fabric, dev, iofpga_fabric_get_rov_cfg, iofpga_slice_get_rov_cfg); }
    uint32_t slices_on_pci() {
        uint32_t n = 99;
        EXPECT_EQ(iofpga_slice_get_pci_dev_count(b.board, &n, text, sizeof text), 0) << text;
        return n;
    }
    // Reset both ways and check what the model shows in between.
    void cycle_reset(bool fabric, uint32_t dev) {
        SCOPED_TRACE(std::string(fabric ? "fabric " : "slice ") + std::to_string(dev));
        ASSERT_EQ(reset(fabric, false, dev), 0) << text;
        EXPECT_EQ(in_reset(fabric, dev), 1);
        EXPECT_EQ(healthy(fabric, dev), 0);
        text[0] = '\0';
        ASSERT_EQ(reset(fabric, true, dev), 0) << text;
        EXPECT_EQ(in_reset(fabric, dev), 0);
        EXPECT_EQ(healthy(fabric, dev), 1) << text;
        EXPECT_EQ(rov(fabric, dev), 3u);
    }
    bool wrote(uint32_t inst, uint32_t off) {
        for (const auto &w : writes())
            if (w.inst == inst && w.off == off) return true;
        return false;
    }
    std::string view_log(const char *name) {
        std::ifstream f(view(0) + "/" + name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    Board b{};
    char text[256] = "";
};

class FixedSlices : public FixedBoard, public ::testing::WithParamInterface<Board> {
protected:
    Board board() const override { return GetParam(); }
};

TEST_P(FixedSlices, PowerResetHealthAndPciOfEveryDevice) {
    const uint32_t first = b.all_only ? IOFPGA_ALL_DEVS : 0;
    EXPECT_EQ(powered(first), 0);
    for (uint32_t s = 0; s < (b.all_only ? 1 : b.slices); ++s) ASSERT_EQ(power(true, b.all_only ? 0 : s), 0) << text;
    EXPECT_EQ(powered(first), 0) << "powered before the rails settled";
    swd_clock_advance_ms(20);
    for (uint32_t s = 0; s < (b.all_only ? 1 : b.slices); ++s) EXPECT_EQ(powered(b.all_only ? 0 : s), 1) << s;

    for (uint32_t s = 0; s < b.slices; ++s) cycle_reset(false, s);
    for (uint32_t d = 0; d < b.fabric; ++d) cycle_reset(true, d);
    // No write ever reaches the revision register of a slice instance.
    EXPECT_FALSE(wrote(1, 0) || wrote(2, 0));
    uint32_t v = 0;
    ASSERT_EQ(iofpga_pci_read_memory_v2(0, &v, 1), 0);
    EXPECT_EQ(v, kRev);
    EXPECT_EQ(!phy_writes().empty(), b.pre_scan || b.fabric > 0);

    // The bus shows the slices after a rescan, the fabric devices after their own.
    EXPECT_EQ(slices_on_pci(), 0u);
    EXPECT_EQ(iofpga_slice_pci_rescan_required(b.board, text, sizeof text), 22) << text;
    ASSERT_EQ(iofpga_slice_pci_rescan(b.board, IOFPGA_SLICE_OP_PCI_RESCAN_ALL, 0, text, sizeof text), 0) << text;
    EXPECT_EQ(slices_on_pci(), b.slices);
    EXPECT_EQ(iofpga_slice_pci_rescan_required(b.board, text, sizeof text), 0) << text;
    if (b.fabric) {
        uint8_t p = 0;
        EXPECT_EQ(iofpga_fabric_get_power_status(b.board, &p, text, sizeof text), 1) << text;
        ASSERT_EQ(iofpga_fabric_pci_rescan(b.board, 0, IOFPGA_FABRIC_OP_PCI_RESCAN_ALL, 0, text, sizeof text), 0) << text;
        // Fabric power off takes the devices down and off the bus.
        ASSERT_EQ(iofpga_fabric_power_ctrl(b.board, IOFPGA_FABRIC_OP_POWER_OFF_ALL, text, sizeof text), 0) << text;
        EXPECT_EQ(healthy(true, 0), 0);
    }

    for (uint32_t s = 0; s < (b.all_only ? 1 : b.slices); ++s) ASSERT_EQ(power(false, b.all_only ? 0 : s), 0) << text;
    EXPECT_EQ(powered(first), 0);
    EXPECT_EQ(healthy(false, 0), 0);
    EXPECT_EQ(slices_on_pci(), 0u);
}

TEST_P(FixedSlices, NumbersOutOfRangeAreRefused) {
    EXPECT_EQ(reset(false, true, b.slices), 22);
    char want[96];
    std::snprintf(want, sizeof want, "Invalid slice number of %u (max instance = %u)", b.slices, b.slices);
    EXPECT_STREQ(text, want);
    uint8_t r = 0;
    uint32_t rov = 9;
    // A device number equal to the count is refused where the board has fabric devices; past
    // the count everywhere.
    for (uint32_t dev : {b.fabric + 1, b.fabric ? b.fabric : 1}) {
        SCOPED_TRACE(dev);
        EXPECT_EQ(iofpga_fabric_get_reset_status(b.board, dev, &r, text, sizeof text), 22) << text;
        std::snprintf(want, sizeof want, "Invalid fabric device instance number of %u (max instance = %u)", dev, b.fabric);
        EXPECT_STREQ(text, want);
        EXPECT_EQ(reset(true, true, dev), 22) << text;
        EXPECT_EQ(iofpga_fabric_get_rov_cfg(b.board, dev, &rov, text, sizeof text), 22) << text;
        EXPECT_EQ(iofpga_fabric_pci_rescan(b.board, 0, IOFPGA_FABRIC_OP_PCI_RESCAN, dev, text, sizeof text), 22) << text;
    }
    EXPECT_TRUE(writes().empty());
}

// A board without dedicated fabric devices answers every fabric sequence for device 0 softly:
// the lifecycle and the fixed-family builds run them on every board and must see no error.
TEST_P(FixedSlices, NoFabricDeviceIsASoftAnswer) {
    if (b.fabric) GTEST_SKIP() << "board has fabric devices";
    char soft[96];
    std::snprintf(soft, sizeof soft, "Dedicated fabric device is not supported by board type 0x%x", b.board);
    auto says_soft = [&] { return std::string(text).find(soft) != std::string::npos; };
    uint8_t r = 9, p = 9, h = 9;
    uint32_t rov = 9;
    EXPECT_EQ(iofpga_fabric_get_power_status(b.board, &p, text, sizeof text), 1) << text;
    EXPECT_EQ(iofpga_fabric_check_health(b.board, 0, 0, &h, 1, text, sizeof text), 1) << text;
    EXPECT_EQ(h, 1);
    for (uint32_t op : {IOFPGA_FABRIC_OP_RESET, IOFPGA_FABRIC_OP_IN_RESET, IOFPGA_FABRIC_OP_OUT_RESET}) {
        text[0] = '\0';
        EXPECT_EQ(iofpga_fabric_reset_ctrl(b.board, 0, op, 0, text, sizeof text), 1) << op;
        EXPECT_TRUE(says_soft()) << text;
    }
    text[0] = '\0';
    EXPECT_EQ(iofpga_fabric_get_reset_status(b.board, 0, &r, text, sizeof text), 1);
    EXPECT_TRUE(says_soft()) << text;
    text[0] = '\0';
    EXPECT_EQ(iofpga_fabric_get_rov_cfg(b.board, 0, &rov, text, sizeof text), 1);
    EXPECT_TRUE(says_soft()) << text;
    EXPECT_EQ(rov, 0u);
    text[0] = '\0';
    EXPECT_EQ(iofpga_fabric_pci_rescan(b.board, 0, IOFPGA_FABRIC_OP_PCI_RESCAN, 0, text, sizeof text), 1);
    EXPECT_TRUE(says_soft()) << text;
    text[0] = '\0';
    EXPECT_EQ(iofpga_fabric_pci_rescan(b.board, 0, IOFPGA_FABRIC_OP_PCI_RESCAN_ALL, 0, text, sizeof text), 1);
    EXPECT_TRUE(says_soft()) << text;
    EXPECT_TRUE(writes().empty());
}

INSTANTIATE_TEST_SUITE_P(Boards, FixedSlices, ::testing::ValuesIn(kBoards), [](const auto &info) {
    char name[32];
    std::snprintf(name, sizeof name, "board_%x", info.param.board);
    return std::string(name);
});

// A board with the statistics FPGA and the in-band interface.
class FixedStatsBoard : public FixedBoard {
protected:
    Board board() const override { return kBoards[1]; }
};

TEST_F(FixedStatsBoard, StatisticsFpgaResetInbandAndInjectedPowerFailure) {
    ASSERT_EQ(fpga_stats_reset_ctrl(b.board, text, sizeof text), 0) << text;
    auto w = writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].inst, 1u);
    EXPECT_EQ(w[0].off, 0x3F8u);
    EXPECT_EQ(w[0].value & 0x20, 0x20u);
    EXPECT_EQ(w[1].off, 0x84u);
    EXPECT_EQ(waits_ms(), (std::vector<uint64_t>{2000, 4000}));

    ASSERT_EQ(iofpga_slice_pci_inband(b.board, IOFPGA_SLICE_OP_INBAND_START, 0, text, sizeof text), 0) << text;
    EXPECT_EQ(view_log("ssh.log"), "127.0.0.2 /usr/sbin/create_npu_inband.sh start 02 ps-inb0\n");

    // This family has no power-up fault to arm: the injection only keeps the slice off.
    cb_.bootup_fault_inj_cfg = {SWD_BOOTUP_FI_SLICE_POWER_UP, 1, 0, 0};
    clear_observations();
    ASSERT_EQ(power(true, 0), 0) << text;
    swd_clock_advance_ms(20);
    EXPECT_EQ(powered(0), 0);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(cb_.bootup_fault_inj_cfg.type, 0u);
}

} // namespace
