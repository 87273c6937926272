// Board-dependent slots of the modular family table, and the self-test of its board rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "fake_access.h"
#include "iofpga_hal_vft.h"
#include "pqx7k_boards.h"
#include "swd_seams.h"

namespace {

// Checks what the table answers for particular board types: reset, health and power descriptions,
// PCI counts, rescans, in-band setup and retimer writes. The descriptions are plain records filled
// by the slots, while the PCI slots read a faked lspci listing and issue shell commands that the
// fake records. The fixture resets the fake and fetches the table before a test; tests then change
// the listing, the failing command or the failing PHY write between calls. A separate test walks
// the board rows directly and needs no table.
class Pqx7kSlots : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        ASSERT_EQ(iofpga_hal_common_init(&t), 0);
    }
    // Reading the waits does not clear them: PcieResetHook reads the same three twice. A test that
    // wants just the later ones clears the recorder first.
    static std::vector<uint64_t> waits_ms() { return fake::waits_ms(); }
    iofpga_hal_vft_t *t = nullptr;
    char text[256] = "";
};

// Shows up as 65535 in the refusal text when a slot takes a single slice only.
constexpr uint32_t kAll = IOFPGA_ALL_DEVS;

TEST(Pqx7kBoardRows, SelfTest) {
    // insert reports false in second when the board type is already present, which is how a
    // repeated row is found.
    std::set<uint32_t> seen;
    for (const auto &r : pqx7k::kBoards) {
        SCOPED_TRACE(testing::Message() << std::hex << r.board);
        EXPECT_TRUE(seen.insert(r.board).second) << "duplicate row";
        EXPECT_LE(r.slices, 6);
        EXPECT_LE(r.fabric, 6);
        for (auto *b : {&r.rescan, &r.inband, &r.fabric_buses, &r.plx}) {
            EXPECT_LE(b->n, 8);
            // The name is tested for null before its length is taken. Two characters are required
            // because the name is put straight after "0000:" in the sysfs path.
            for (uint8_t i = 0; i < b->n; ++i) ASSERT_TRUE(b->bus[i] && std::strlen(b->bus[i]) == 2);
        }
        // An entry is either one of the two markers or an index into this row's own rescan list,
        // so shortening that list can leave an index past its end.
        for (int8_t i : r.rescan_one) EXPECT_TRUE(i == pqx7k::kEvery || i == pqx7k::kNone || (i >= 0 && i < r.rescan.n));
        // The retimer table is indexed by slice, so it needs an entry for each of them; a row that
        // leaves its slice count at 0 is held to six.
        if (r.flags & pqx7k::F_PRE_SCAN && r.slice_phy) {
            EXPECT_GE(r.slice_phy->entries.size(), r.slices ? r.slices : 6u);
        }
        // A fabric count of 0 in a row is taken as two devices, and the per-device tables below
        // must have exactly that many entries.
        uint32_t fabric = r.fabric ? r.fabric : 2;
        if (r.fabric_reset) {
            EXPECT_EQ(r.fabric_reset->n, fabric);
            // The two masks may not share a bit, even where they go to different registers as on
            // 0x697C.
            for (int d = 0; d < r.fabric_reset->n; ++d) EXPECT_EQ(r.fabric_reset->mask1[d] & r.fabric_reset->mask2[d], 0u);
        }
        if (r.fabric_health) {
            EXPECT_EQ(r.fabric_health->n, fabric);
            for (int d = 0; d < r.fabric_health->n; ++d) {
                const auto &p = r.fabric_health->dev[d];
                // The sum equals the OR only when no bit occurs twice. Two masks of 0x8 would give
                // an OR of 0x8 but a sum of 0x10, so the comparison below finds the overlap.
                uint32_t all = p.cpll | p.pcupll, sum = p.cpll + p.pcupll;
                for (uint32_t m : p.lcpll) all |= m, sum += m;
                EXPECT_EQ(all, sum) << "overlapping PLL bits of device " << d;
                EXPECT_TRUE(p.reg == 0x308 || p.reg == 0x314);
            }
        }
        if (r.fabric_buses.n) {
            EXPECT_EQ(r.fabric_buses.n, fabric);
        }
        if (r.fabric_phy) {
            EXPECT_EQ(r.fabric_phy->entries.size(), fabric);
        }
    }
}

TEST_F(Pqx7kSlots, SliceDescriptions) {
    struct Case { uint32_t board, slice; int rc; iofpga_reset_ctrl_t reset; uint32_t health_reg, cpll; const char *text; };
    // A slice owns one byte of the register and four slices share a register. Slice 3 shifts 0x8
    // and 0x10 left by 24, giving 0x8000000 and 0x10000000; slice 5 is the second byte of the next
    // register, so 0x3A4 with 0x800 and 0x1000. The health register moves on the same way, from
    // 0x3A8 to 0x3AC. The sixth reset field is the PCIe reset bit, which stays 0 on slices that
    // have none.
    const Case cases[] = {
        {0x6982, 0, 0, {0, 0x3A0, 0x8, 0, 0x10, 0, 0}, 0x3A8, 0x1, ""},
        {0x6978, 3, 0, {0, 0x3A0, 0x8000000, 0, 0x10000000, 0, 0}, 0x3A8, 0x1000000, ""},
        {0x6978, 5, 0, {0, 0x3A4, 0x800, 0, 0x1000, 0, 0}, 0x3AC, 0x100, ""},
        {0x69B6, 0, 0, {0, 0x3A0, 0x800, 0, 0x1000, 0x2000, 0}, 0x3A8, 0x100, ""}, // wired as slice 1
        {0x69A4, 0, 0, {0, 0x3A0, 0x8, 0, 0x10, 0x20, 0}, 0x3A8, 0x1, ""},
        {0x69A4, 2, 0, {0, 0x3A0, 0x80000, 0, 0x100000, 0, 0}, 0x3A8, 0x10000, ""},
        {0x69BA, 0, 0, {1, 0x3A0, 0x8, 0, 0x10, 0x20, 0}, 0x3A8, 0x1, ""},
        {0x6982, 6, 22, {}, 0, 0, "Unsupported slice instance 6"},
        {0x6982, kAll, 22, {}, 0, 0, "Unsupported slice instance 65535"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.board << " slice " << c.slice);
        iofpga_reset_ctrl_t r{};
        text[0] = '\0';
        ASSERT_EQ(t->iofpga_hal_slice_reset_ctrl(c.board, c.slice, &r, text, sizeof text), c.rc);
        EXPECT_STREQ(text, c.text);
        iofpga_slice_health_t h{};
        ASSERT_EQ(t->iofpga_hal_slice_check_health(c.board, c.slice, &h, text, sizeof text), c.rc);
        // A refused slice has no description to compare.
        if (c.rc) continue;
        EXPECT_TRUE(fake::same_reset(r, c.reset)) << r.inst << " " << r.reg1 << " " << r.mask1 << " " << r.mask2 << " " << r.pcie_reset_mask;
        EXPECT_EQ(h.inst, c.reset.inst);
        EXPECT_EQ(h.reg, c.health_reg);
        EXPECT_EQ(h.cpll_mask, c.cpll);
        // The masks keep their places within the slice's byte: for a CPLL bit of 0x100 the UCPLL
        // bit is 0x200 and the ROV field 0x7000.
        EXPECT_EQ(h.ucpll_mask, c.cpll << 1);
        EXPECT_EQ(h.rov_mask, c.cpll * 0x70);
    }

    // Power is described for the slices as a group, so a single slice number is refused with 22
    // and the callers must pass kAll.
    iofpga_pwr_ctrl_t p{};
    EXPECT_EQ(t->iofpga_hal_slice_power_ctrl(0x6982, 3, &p, text, sizeof text), 22);
    EXPECT_STREQ(text, "power up/down of individual slice is not supported");
    ASSERT_EQ(t->iofpga_hal_slice_power_ctrl(0x6984, kAll, &p, text, sizeof text), 0);
    EXPECT_EQ(p.mask, 0x81u);
    ASSERT_EQ(t->iofpga_hal_slice_power_ctrl(0x6982, kAll, &p, text, sizeof text), 0);
    EXPECT_TRUE(p.inst == 0 && p.reg == 0x300 && p.mask == 0x1 && p.pwrdm_idx == 2);
    iofpga_pwr_status_t s{};
    EXPECT_EQ(t->iofpga_hal_slice_get_power_status(0x6982, 0, &s, text, sizeof text), 22);
    EXPECT_STREQ(text, "getting power status of single slice is not supported");
    ASSERT_EQ(t->iofpga_hal_slice_get_power_status(0x6982, kAll, &s, text, sizeof text), 0);
    EXPECT_TRUE(s.reg == 0x304 && s.powered_mask == 0x80000 && s.failure_mask == 0xFF);

    EXPECT_EQ(t->iofpga_hal_get_slice_count(0x697A), 6u);
    // The two counts are not interchangeable: the same board answers 3 here and 6 on the next
    // line.
    EXPECT_EQ(t->iofpga_hal_get_slice_count(0x6982), 3u);
    EXPECT_EQ(t->iofpga_hal_get_num_slices(0x6982), 6u);
    EXPECT_EQ(t->iofpga_hal_get_fabric_dev_count(0x697C), 6u);
    EXPECT_EQ(t->iofpga_hal_get_num_fabric_devs(0x6990), 2u);
}

TEST_F(Pqx7kSlots, PcieResetHook) {
    // The hook is also a named export of the family library, the same function as the slot.
    EXPECT_EQ(t->iofpga_hal_pcie_reset_ctrl, &pqx7k_hal_pcie_reset_ctrl);
    iofpga_reset_ctrl_t r{};
    ASSERT_EQ(t->iofpga_hal_slice_reset_ctrl(0x69A4, 1, &r, text, sizeof text), 0);
    // The hook edits the caller's copy of the register value rather than the register. With 1 it
    // clears the slice's PCIe reset bit, 0x2000 for slice 1, so 0xFFFF becomes 0xDFFF; with 0 it
    // sets the bit again.
    uint32_t v = 0xFFFF;
    t->iofpga_hal_pcie_reset_ctrl(0x69A4, 0, &r, &v, 1);
    EXPECT_EQ(v, 0xFFFFu & ~0x2000u);
    t->iofpga_hal_pcie_reset_ctrl(0x69A4, 0, &r, &v, 0);
    EXPECT_EQ(v, 0xFFFFu);
    // Slice 2 has a zero PCIe reset mask, so the value stays as it is, yet the call still waits
    // its 150 ms and adds the third entry below.
    ASSERT_EQ(t->iofpga_hal_slice_reset_ctrl(0x69A4, 2, &r, text, sizeof text), 0);
    t->iofpga_hal_pcie_reset_ctrl(0x69A4, 0, &r, &v, 1);
    EXPECT_EQ(v, 0xFFFFu);
    EXPECT_EQ(waits_ms(), (std::vector<uint64_t>{150, 150, 150}));
    t->iofpga_hal_pcie_reset_ctrl(0x6982, 0, &r, &v, 1); // not in the set: no wait
    EXPECT_EQ(waits_ms().size(), 3u);
}

TEST_F(Pqx7kSlots, FabricDescriptions) {
    iofpga_reset_ctrl_t r{};
    // Fabric device 5 uses a different register for each mask and is active high, unlike the
    // slices above, whose second register is 0.
    ASSERT_EQ(t->iofpga_hal_fabric_reset_ctrl(0x697C, 5, &r, text, sizeof text), 0);
    EXPECT_TRUE(r.reg1 == 0x90 && r.mask1 == 0x4001 && r.reg2 == 0x84 && r.mask2 == 0x800000 && r.active_high);
    // 0x697A has a single fabric device, so instance 1 is already past the end; 0x6982 has no
    // fabric description and is refused by board type.
    EXPECT_EQ(t->iofpga_hal_fabric_reset_ctrl(0x697A, 1, &r, text, sizeof text), 22);
    EXPECT_STREQ(text, "Unsupported fabric device instance 1");
    EXPECT_EQ(t->iofpga_hal_fabric_reset_ctrl(0x6982, 0, &r, text, sizeof text), 22);
    EXPECT_STREQ(text, "Unsupported fabric board_type 0x6982");

    struct Case { uint32_t board; uint64_t hw; uint32_t dev; int rc; uint32_t reg, cpll, lcpll3; };
    // In the good rows the LCPLL3 bit lies two below the CPLL bit: 0x20000 gives 0x8000, 0x800
    // gives 0x200 and 0x20 gives 0x8. Result 1 means the board is known but this hardware value
    // has no PLL bits, while 22 means the board or device is unknown. In both cases the record
    // keeps the zeros it started with.
    const Case cases[] = {
        {0x697C, 0x30, 4, 0, 0x314, 0x20000, 0x8000}, {0x697C, 0x30, 1, 0, 0x308, 0x800, 0x200},
        {0x699D, 0, 2, 0, 0x308, 0x20, 0x8},           {0x697B, 0, 1, 0, 0x308, 0x800, 0x200},
        {0x697C, 0x10, 4, 1, 0, 0, 0},                 {0x699D, 0, 3, 22, 0, 0, 0},
        {0x6982, 0, 0, 22, 0, 0, 0},
    };
    for (const auto &c : cases) {
        iofpga_fabric_health_t h{};
        EXPECT_EQ(t->iofpga_hal_fabric_check_health(c.board, c.hw, c.dev, &h, text, sizeof text), c.rc) << std::hex << c.board;
        EXPECT_EQ(h.reg, c.reg);
        EXPECT_EQ(h.cpll_mask, c.cpll);
        EXPECT_EQ(h.lcpll_mask[3], c.lcpll3);
    }
    iofpga_fabric_health_t h{};
    t->iofpga_hal_fabric_check_health(0x697C, 0x10, 0, &h, text, sizeof text);
    // This text ends in a newline, unlike the other messages checked here, so code that appends to
    // it or compares it must allow for that.
    EXPECT_STREQ(text, "LCPLL and PCUPLL bits are not supported by IOFPGA of BOARD_TYPE_BRENIK_FC_6xFE3200 with hw_changes_bits : 0x10\n");
    iofpga_fabric_rov_t rov{};
    // As with the health slot, 1 stands for a fabric board without the feature and 22 for a board
    // that has no fabric.
    EXPECT_EQ(t->iofpga_hal_fabric_get_rov_cfg(0x69A3, 0, &rov, text, sizeof text), 1);
    EXPECT_STREQ(text, "ROV cfg is not supported by IOFPGA for board type 0x69a3");
    EXPECT_EQ(t->iofpga_hal_fabric_get_rov_cfg(0x6982, 0, &rov, text, sizeof text), 22);
    iofpga_pwr_status_t s{};
    ASSERT_EQ(t->iofpga_hal_fabric_get_power_status(0x69BB, &s, text, sizeof text), 0);
    EXPECT_EQ(s.inst, 1u);
}

// Makes n listing lines that carry the same device id, so a test can choose how many devices of
// one kind are present.
std::string lspci_lines(const char *id, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "0%d:00.0 Ethernet controller [0200]: Device [14e4:%s] (rev 01)\n", i, id);
        s += line;
    }
    return s;
}

TEST_F(Pqx7kSlots, PciCountsFromLspci) {
    uint32_t n = 99;
    fake::set_lspci(lspci_lines("8690", 6) + lspci_lines("8790", 2));
    struct Case { uint32_t board; bool fabric; int rc; uint32_t count; };
    // The same listing is counted differently per board: the six 8690 lines are three slices on
    // 0x6982 but six on 0x69A4, and 0x69BA counts neither id and gets 0.
    const Case cases[] = {
        {0x6982, false, 0, 3}, {0x69A4, false, 0, 6}, {0x69BA, false, 0, 0},
        {0x697C, true, 0, 4},  {0x699D, true, 0, 2},  {0x6982, true, 22, 0},
    };
    for (const auto &c : cases) {
        // Starts from a value no case expects, so a slot that returns 0 without storing a count is
        // caught instead of passing on the previous result.
        n = 99;
        int rc = c.fabric ? t->iofpga_hal_fabric_get_pci_dev_count(c.board, &n, text, sizeof text)
                          : t->iofpga_hal_slice_get_pci_dev_count(c.board, &n, text, sizeof text);
        EXPECT_EQ(rc, c.rc) << std::hex << c.board << " " << text;
        if (rc == 0) {
            EXPECT_EQ(n, c.count) << std::hex << c.board;
        }
    }
    EXPECT_STREQ(text, "Board type 0x6982 not supported for performing get_pci_bus_fabric_count operation");
    unsetenv(SWD_SIM_ROOT_ENV); // the shell runner refuses: no pipe
    EXPECT_EQ(t->iofpga_hal_slice_get_pci_dev_count(0x6982, &n, text, sizeof text), 22);
    EXPECT_STREQ(text, "Failed to get slice_count - error returned by popen()");

    // Starts over after the variable was removed, before a new listing is installed.
    fake::reset();
    fake::set_lspci(lspci_lines("8690", 4));
    // Here 22 means that a rescan is needed and 0 that it is not. Four lines make two slices on
    // 0x6983, short of its four, while 0x697E does not ask for one with the same listing.
    EXPECT_EQ(t->iofpga_hal_slice_pci_rescan_required(0x6983, 0, text, sizeof text), 22);
    EXPECT_STREQ(text, "Slice count not matching so out of reset required slc_cnt/exp_slc_cnt = (2/4)");
    EXPECT_EQ(t->iofpga_hal_slice_pci_rescan_required(0x697E, 0, text, sizeof text), 0);
}

TEST_F(Pqx7kSlots, RescansAndTheirBuses) {
    // Lists enough devices of both ids that the rescans meant to succeed find the slices they
    // expect.
    fake::set_lspci(lspci_lines("8690", 12) + lspci_lines("8880", 2));
    struct Case { uint32_t board, slice; int rc; std::vector<std::string> buses; const char *text; };
    // A single slice does not always mean a single bus: slice 3 of 0x6978 takes just the fourth
    // entry, 0b, while slice 1 of 0x6984 rescans both 05 and 06. On 0x697E slice 2 is valid
    // although slice 1 is refused, so a valid number cannot be judged by range alone.
    const Case cases[] = {
        {0x6978, kAll, 0, {"05", "06", "08", "0b", "0d", "0f"}, ""},
        {0x6978, 3, 0, {"0b"}, ""},
        {0x6984, 1, 0, {"05", "06"}, ""},
        {0x697E, 2, 0, {"0b"}, ""},
        {0x697E, 1, 22, {}, "Invalid slice instance 1"},
        {0x69BA, 0, 0, {"02"}, ""},
        {0x6990, kAll, 22, {}, "Board type 0x6990 not supported for performing PCI rescan operation"},
    };
    for (const auto &c : cases) {
        fake::commands.clear();
        text[0] = '\0';
        EXPECT_EQ(t->iofpga_hal_slice_pci_rescan(c.board, c.slice, text, sizeof text), c.rc) << std::hex << c.board;
        EXPECT_STREQ(text, c.text);
        // Must be fatal, because the loop below indexes the commands by the expected buses.
        ASSERT_EQ(fake::commands.size(), c.buses.size());
        for (size_t i = 0; i < c.buses.size(); ++i) {
            // rfind with position 0 is a prefix test. The path is searched for rather than
            // compared whole, since other text may stand between the opening quote and /sys.
            EXPECT_EQ(fake::commands[i].rfind("echo 1 > '", 0), 0u) << fake::commands[i];
            EXPECT_NE(fake::commands[i].find("/sys/class/pci_bus/0000:" + c.buses[i] + "/rescan'"), std::string::npos);
        }
    }
    // A failing bus: the rescan of all of 0x6978 stops there; 0x6985 tries every bus.
    fake::commands.clear();
    fake::fail_command = "0000:06";
    EXPECT_EQ(t->iofpga_hal_slice_pci_rescan(0x6978, kAll, text, sizeof text), 22);
    // Bus 05 succeeds, 06 fails, and the remaining four are not tried.
    EXPECT_EQ(fake::commands.size(), 2u);
    EXPECT_EQ(std::string(text).rfind("Failed to rescan PCI bus 06 for discoverying all devices: fake failure", 0), 0u) << text;
    fake::commands.clear();
    EXPECT_EQ(t->iofpga_hal_slice_pci_rescan(0x6985, 1, text, sizeof text), 22);
    EXPECT_EQ(fake::commands.size(), 3u);
    // Nothing shows up: five polls 50 ms apart, then the shortfall.
    fake::fail_command.clear();
    fake::set_lspci("");
    // Drops waits recorded by the earlier rescans, so that the check below sees just the polling.
    swd_clock_clear_recorded();
    EXPECT_EQ(t->iofpga_hal_slice_pci_rescan(0x6983, kAll, text, sizeof text), 22);
    EXPECT_STREQ(text, "Failed to discover all the slices after PCI rescan (expected slice count = 4, found slice count = 0, rescan count = 5)");
    // Five polls have four gaps between them, so four waits of 50 ms and none after the last poll.
    EXPECT_EQ(waits_ms(), (std::vector<uint64_t>(4, 50)));

    fake::set_lspci(lspci_lines("8790", 4));
    fake::commands.clear();
    EXPECT_EQ(t->iofpga_hal_fabric_pci_rescan(0x697B, 1, text, sizeof text), 0) << text;
    // Asking for fabric device 1 touches that device's bus alone and leaves device 0 out.
    ASSERT_EQ(fake::commands.size(), 1u);
    EXPECT_NE(fake::commands[0].find("0000:02/rescan"), std::string::npos);
    EXPECT_EQ(t->iofpga_hal_fabric_pci_rescan(0x697B, 2, text, sizeof text), 22);
    EXPECT_STREQ(text, "Invalid fabric device instance 2");
}

TEST_F(Pqx7kSlots, InbandAndPortCapability) {
    // The bus comes from the board's list and the interface number from the slice: slice 1 of
    // 0x69A4 and slice 0 of 0x69B6 both use bus 09, but with spp-inb1 and spp-inb0.
    EXPECT_EQ(t->iofpga_hal_slice_pci_inband(0x69A4, 1, 1, text, sizeof text), 0);
    ASSERT_EQ(fake::commands.size(), 1u);
    EXPECT_EQ(fake::commands[0], "ssh 10.0.0.1 /usr/sbin/create_npu_pcie_inband.sh start 09 spp-inb1");
    EXPECT_EQ(t->iofpga_hal_slice_pci_inband(0x69B6, 0, 0, text, sizeof text), 0);
    EXPECT_EQ(fake::commands.back(), "ssh 10.0.0.1 /usr/sbin/create_npu_pcie_inband.sh stop 09 spp-inb0");
    // Never past the board's list; never a host text that is not an address.
    EXPECT_EQ(t->iofpga_hal_slice_pci_inband(0x69B5, 1, 1, text, sizeof text), 22);
    EXPECT_STREQ(text, "Invalid slice instance 1");
    // The host text ends up in a shell command, so a trailing command, an octet above 255, an
    // empty text and a missing octet must each stop the call before anything runs.
    for (const char *bad : {"1.2.3.4;reboot", "256.1.1.1", "", "1.2.3"}) {
        fake::commands.clear();
        fake::host = bad;
        text[0] = '\0';
        // The call still returns 0, so the message is the caller's sole sign that no interface was
        // started. The text is emptied above to make sure it comes from this round.
        EXPECT_EQ(t->iofpga_hal_slice_pci_inband(0x69A4, 0, 1, text, sizeof text), 0);
        EXPECT_TRUE(fake::commands.empty()) << bad;
        EXPECT_EQ(std::string(text).rfind("Failed to start PCI inband i/f 07 for discoverying device 0: ", 0), 0u) << text;
    }
    fake::commands.clear();
    EXPECT_EQ(t->iofpga_hal_slice_pci_inband(0x6990, 0, 1, text, sizeof text), 0); // only traced
    EXPECT_TRUE(fake::commands.empty());

    EXPECT_EQ(t->iofpga_hal_set_plx_port_capability(text, sizeof text, 0x6982, 3), 0);
    // One setpci command goes out per port, in list order, with the capability value as its last
    // digit.
    EXPECT_EQ(fake::commands, (std::vector<std::string>{"setpci -s 04:02.0 98.B=3", "setpci -s 04:0a.0 98.B=3",
                                                         "setpci -s 04:0c.0 98.B=3"}));
    fake::commands.clear();
    EXPECT_EQ(t->iofpga_hal_set_plx_port_capability(text, sizeof text, 0x6978, 1), 0);
    EXPECT_EQ(fake::commands.size(), 6u);
    fake::fail_command = "04:0f";
    // A failing port command gives -1 here, not the 22 used by most slots above, and the text
    // repeats that number.
    EXPECT_EQ(t->iofpga_hal_set_plx_port_capability(text, sizeof text, 0x6978, 1), -1);
    EXPECT_EQ(std::string(text).rfind("Failed to set port capability:1 err:-1: fake failure", 0), 0u) << text;
    // A board with no ports listed is a success with nothing to do, which is why the command
    // failure still armed above does not show.
    EXPECT_EQ(t->iofpga_hal_set_plx_port_capability(text, sizeof text, 0x6990, 1), 0);
}

TEST_F(Pqx7kSlots, RetimerWorkarounds) {
    ASSERT_EQ(t->iofpga_hal_slice_pre_pci_scan(0x6983, 1, text, sizeof text), 0);
    // Must be fatal, because the entries are indexed below. One slice takes two writes, value 31
    // to 0xF700 and value 25 to 0x1000, with a single wait of 1000 ms.
    ASSERT_EQ(fake::phy_writes.size(), 2u);
    const auto &w = fake::phy_writes[0];
    EXPECT_TRUE(w.inst == 0 && w.bus == 2 && w.addr == 0x44 && w.ctrl_reg == 0x224 && w.locked);
    EXPECT_TRUE(w.value == 31 && w.reg == 0xF700);
    EXPECT_TRUE(fake::phy_writes[1].value == 25 && fake::phy_writes[1].reg == 0x1000);
    EXPECT_EQ(waits_ms(), (std::vector<uint64_t>{1000}));

    fake::phy_writes.clear();
    // Writes are numbered from 1. When the first one fails, the second is skipped and the write's
    // own -1 comes back.
    fake::phy_fail_on = 1;
    EXPECT_EQ(t->iofpga_hal_slice_pre_pci_scan(0x6983, 1, text, sizeof text), -1);
    EXPECT_EQ(fake::phy_writes.size(), 1u);
    // The 0x1f in the text is the value being written, 31, and not the register, which is 0xF700.
    EXPECT_STREQ(text, "pqx7k_hal_per_slice_pre_pci_scan, Board type 0x6983 failed for bcm_i2c_phy_reg_wr at 0x1f, rc = -1, "
                       "error msg: I2C_LIB-fake: NACK");
    fake::phy_writes.clear();
    // With all slices asked for, a failure in one does not stop the rest: three slices with two
    // writes make six, and the result is 22 instead of the -1 given for a single slice.
    fake::phy_fail_on = 4; // second slice's second write
    EXPECT_EQ(t->iofpga_hal_slice_pre_pci_scan(0x6982, kAll, text, sizeof text), 22);
    EXPECT_EQ(fake::phy_writes.size(), 6u);

    struct Case { uint32_t board, slice; int rc; const char *text; };
    // Two of these rows return 0 and still leave a text, so a filled buffer alone is no proof of
    // failure; the return code decides.
    const Case cases[] = {
        {0x698F, 4, 22, "Slice inst 0x4 not supported for performing PCI workaround"},
        {0x69B4, 0, 0, "pqx7k_hal_per_slice_pre_pci_scan, Board type 0x69b4 not supported for per slice pre pci scan"},
        {0x6990, 0, 0, "pqx7k_hal_slice_pre_pci_scan, Board type 0x6990 not support pre scan."},
        {0x699A, 1, 22, "Slice inst 0x1 not supported for performing PCI workaround"}, // past its one retimer
    };
    for (const auto &c : cases) {
        EXPECT_EQ(t->iofpga_hal_slice_pre_pci_scan(c.board, c.slice, text, sizeof text), c.rc);
        EXPECT_STREQ(text, c.text);
    }

    fake::phy_writes.clear();
    fake::phy_fail_on = 1; // the second write is made whatever the first gave
    // Returns 0 although the first write failed, so a caller learns nothing of a lost write from
    // this slot.
    EXPECT_EQ(t->iofpga_hal_fabric_post_reset(0x697C, 3, text, sizeof text), 0);
    ASSERT_EQ(fake::phy_writes.size(), 2u);
    EXPECT_TRUE(fake::phy_writes[0].bus == 2 && fake::phy_writes[0].addr == 0x44 && fake::phy_writes[0].ctrl_reg == 0x2B0);
    EXPECT_EQ(t->iofpga_hal_fabric_post_reset(0x697A, 1, text, sizeof text), 22);
    EXPECT_STREQ(text, "Fabric inst 0x1 not supported for performing PCI workaround");
    // 0x699D has two fabric devices but no post-reset step; asking for one is an error here,
    // whereas the slice slot above returns 0 for a board without a pre-scan.
    EXPECT_EQ(t->iofpga_hal_fabric_post_reset(0x699D, 0, text, sizeof text), 22);
    EXPECT_STREQ(text, "Board type 0x699d not supported for performing PCI rescan operation");
}

} // namespace
