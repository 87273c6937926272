// Board-dependent slots of the fixed-chassis family table, and the self-test of its board rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "fake_access.h"
#include "halvorn_boards.h"
#include "iofpga_hal_vft.h"
#include "swd_seams.h"

namespace {

constexpr uint32_t kAll = IOFPGA_ALL_DEVS;
// Between them these boards cover the cases below: kG1 has 8 slices and 2 fabric devices, kG7 has
// 4 slices and 1, and kG2, kG3 and kG5 have no dedicated fabric device. 0x60020300 serves as a
// board the table does not know.
constexpr uint32_t kG1 = 0x60020100, kG2 = 0x60020104, kG3 = 0x60020106, kG5 = 0x60020200, kG7 = 0x60020204;

class HalvornSlots : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes first so that the simulation root and the recording clock are in place
        // when the table is initialised, and nothing injected by an earlier test remains.
        fake::reset();
        ASSERT_EQ(iofpga_hal_common_init(&t), 0);
    }
    static std::vector<uint64_t> waits_ms() { return fake::waits_ms(); }
    iofpga_hal_vft_t *t = nullptr;
    char text[256] = "";
};

// Every register a layout names fits the window and every mask stays inside one register's
// bits without overlapping the other masks of the same register and instance.
TEST(HalvornBoardRows, SelfTest) {
    std::set<uint32_t> seen;
    for (const auto &r : halvorn::kBoards) {
        SCOPED_TRACE(testing::Message() << std::hex << r.board);
        EXPECT_TRUE(seen.insert(r.board).second) << "duplicate row";
        ASSERT_NE(r.layout, nullptr);
        const auto &l = *r.layout;
        EXPECT_LE(l.slices, 8);
        EXPECT_LE(r.buses.n, 8);
        EXPECT_LE(r.inband.n, l.slices);
        // Boards without this flag must list one bus per slice, or a single bus when the layout is
        // handled only as a whole.
        if (!(r.flags & halvorn::F_NO_SHORTFALL)) {
            EXPECT_EQ(r.buses.n, l.all_only ? 1 : l.slices);
        }
        for (int8_t i : r.one) EXPECT_TRUE(i == halvorn::kNone || i >= 0);
        for (int s = 0; s < (l.all_only ? 1 : l.slices); ++s) {
            EXPECT_TRUE(l.power[s].mask && l.status[s].powered_mask);
            const auto &rs = l.reset[s];
            EXPECT_EQ(rs.mask1 & rs.mask2, 0u);
            EXPECT_TRUE(rs.reg1 || rs.reg2) << "slice " << s;
            EXPECT_EQ(l.health[s].cpll_mask & l.health[s].ucpll_mask, 0u);
            EXPECT_EQ((l.health[s].cpll_mask | l.health[s].ucpll_mask) & l.health[s].rov_mask, 0u);
            for (uint32_t reg : {l.power[s].reg, l.status[s].reg, rs.reg1, rs.reg2, l.health[s].reg}) EXPECT_LT(reg, 0x1000u);
            // Slice s is compared with the earlier ones only, so each pair is met once: slice 3
            // against 0, 1 and 2. Slices may share a register, but a shared bit would make
            // resetting one slice reset the other.
            for (int o = 0; o < s; ++o) {
                if (l.reset[o].inst == rs.inst && l.reset[o].reg2 == rs.reg2 && l.reset[o].reg1 == rs.reg1) {
                    EXPECT_EQ(l.reset[o].mask2 & rs.mask2, 0u) << "slices " << o << " and " << s;
                }
                if (l.health[o].inst == l.health[s].inst && l.health[o].reg == l.health[s].reg) {
                    EXPECT_EQ(l.health[o].cpll_mask & l.health[s].cpll_mask, 0u) << "slices " << o << " and " << s;
                }
            }
        }
        if (r.fabric) {
            EXPECT_EQ(r.fabric->buses.n, r.fabric->n);
            ASSERT_NE(r.fabric->phy, nullptr);
            EXPECT_EQ(r.fabric->phy->entries.size(), r.fabric->n);
        }
    }
}

TEST_F(HalvornSlots, SliceDescriptions) {
    // A refused call has to leave the zeroed record alone, so the rows with rc 22 expect zeros.
    struct Case { uint32_t board, slice; int rc; uint32_t inst, reg, mask; const char *text; };
    const Case power[] = {
        {kG1, 5, 0, 2, 0x3F8, 0x2, ""},
        {kG1, kAll, 22, 0, 0, 0, "Unsupported slice instance 65535 for boardtype 0x60020100"},
        {kG3, 1, 0, 1, 0x3F8, 0x300403, ""},
        {kG5, 0, 22, 0, 0, 0, "power up/down of single slice is not yet supported for boardtype 0x60020200"},
        {kG5, kAll, 0, 1, 0x300, 0x1, ""},
        {0x60020300, 0, 22, 0, 0, 0, "board type 0x60020300 not supported for getting slice power control register info"},
    };
    for (const auto &c : power) {
        iofpga_pwr_ctrl_t r{};
        // Cleared for each row because a successful call is expected to leave text empty; the
        // message of the row before would otherwise still be there.
        text[0] = '\0';
        EXPECT_EQ(t->iofpga_hal_slice_power_ctrl(c.board, c.slice, &r, text, sizeof text), c.rc);
        EXPECT_STREQ(text, c.text);
        EXPECT_TRUE(r.inst == c.inst && r.reg == c.reg && r.mask == c.mask && r.pwrdm_idx == 0) << std::hex << c.board;
    }
    const Case status[] = {
        {kG2, 1, 22, 0, 0, 0, "Unsupported slice instance 1"},
        {kG7, 3, 0, 1, 0x3FC, 0x8, ""},
        {kG5, kAll, 0, 1, 0x004, 0x1, ""},
        {kG5, 0, 22, 0, 0, 0, "getting power status of single slice is not yet supported"},
    };
    for (const auto &c : status) {
        iofpga_pwr_status_t r{};
        text[0] = '\0';
        EXPECT_EQ(t->iofpga_hal_slice_get_power_status(c.board, c.slice, &r, text, sizeof text), c.rc);
        EXPECT_STREQ(text, c.text);
        EXPECT_TRUE(r.inst == c.inst && r.reg == c.reg && r.powered_mask == c.mask && r.failure_mask == 0);
    }
    struct Reset { uint32_t board, slice; int rc; iofpga_reset_ctrl_t rec; const char *text; };
    // Reset does not follow the all-slices rule of power and status: kG5 gives a record for slice
    // 3, though the two tables above refuse a single slice on that board.
    const Reset resets[] = {
        {kG1, 6, 0, {2, 0x3A4, 0x8, 0, 0x10, 0, 0}, ""},
        {kG1, 1, 0, {1, 0x3A0, 0x8000000, 0, 0x10000000, 0, 0}, ""},
        {kG1, 8, 22, {}, "Invalid logical slice instance of 8"},
        {kG7, 2, 0, {1, 0, 0x80000, 0x3A0, 0x100000, 0, 0}, ""},
        {kG5, 3, 0, {1, 0, 0, 0x84, 0x10, 0, 1}, ""},
        {kG2, 1, 22, {}, "Unsupported slice instance 1"},
    };
    for (const auto &c : resets) {
        iofpga_reset_ctrl_t r{};
        text[0] = '\0';
        EXPECT_EQ(t->iofpga_hal_slice_reset_ctrl(c.board, c.slice, &r, text, sizeof text), c.rc);
        EXPECT_STREQ(text, c.text);
        EXPECT_TRUE(fake::same_reset(r, c.rec)) << std::hex << c.board << " " << c.slice;
    }
    iofpga_slice_health_t h{};
    ASSERT_EQ(t->iofpga_hal_slice_check_health(kG1, 7, &h, text, sizeof text), 0);
    EXPECT_TRUE(h.inst == 2 && h.reg == 0x3AC && h.cpll_mask == 0x100 && h.rov_shift == 12);
    // kG3 has slices 0 and 1, so 2 is the first number out of range. The record still holds the
    // kG1 values here, which is why only the result and text are checked.
    EXPECT_EQ(t->iofpga_hal_slice_check_health(kG3, 2, &h, text, sizeof text), 22);
    EXPECT_STREQ(text, "board type 0x60020106 slice 2 invalid");
    // An unknown board counts 0 slices instead of giving an error code.
    for (auto [b, n] : {std::pair{kG1, 8u}, {kG2, 1u}, {kG3, 2u}, {kG5, 1u}, {kG7, 4u}, {0x60020300u, 0u}})
        EXPECT_EQ(t->iofpga_hal_get_slice_count(b), n) << std::hex << b;
}

TEST_F(HalvornSlots, FabricAnswers) {
    EXPECT_EQ(t->iofpga_hal_get_fabric_dev_count(kG1), 2u);
    EXPECT_EQ(t->iofpga_hal_get_num_fabric_devs(kG7), 1u);
    EXPECT_EQ(t->iofpga_hal_get_fabric_dev_count(kG2), 0u);
    iofpga_pwr_ctrl_t p{};
    iofpga_pwr_status_t s{};
    iofpga_reset_ctrl_t r{};
    iofpga_fabric_health_t h{};
    iofpga_fabric_rov_t rov{};
    ASSERT_EQ(t->iofpga_hal_fabric_power_ctrl(kG1, &p, text, sizeof text), 0);
    EXPECT_TRUE(p.inst == 2 && p.reg == 0x300 && p.mask == 1 && p.pwrdm_idx == 1);
    // A result of 1 means that the request does not apply, as opposed to the 22 for bad arguments:
    // kG7 has a fabric device, but no power status to describe.
    EXPECT_EQ(t->iofpga_hal_fabric_get_power_status(kG7, &s, text, sizeof text), 1);
    EXPECT_STREQ(text, "Fabric device is UP by default on board type 0x60020204");
    ASSERT_EQ(t->iofpga_hal_fabric_reset_ctrl(kG1, 1, &r, text, sizeof text), 0);
    EXPECT_TRUE(r.inst == 2 && r.reg1 == 0x3F0 && r.mask1 == 0 && r.reg2 == 0 && r.mask2 == 0x10000 && !r.active_high);
    ASSERT_EQ(t->iofpga_hal_fabric_check_health(kG1, 0, 1, &h, text, sizeof text), 0);
    EXPECT_TRUE(h.reg == 0x3F4 && h.cpll_mask == 0x800000 && h.lcpll_mask[3] == 0x80000);
    ASSERT_EQ(t->iofpga_hal_fabric_get_rov_cfg(kG7, 0, &rov, text, sizeof text), 0);
    // The mask covers bits 4 to 6, so a register value of 0x50 would give (0x50 & 0x70) >> 4 = 5.
    EXPECT_TRUE(rov.inst == 1 && rov.mask == 0x70 && rov.shift == 4);
    EXPECT_EQ(t->iofpga_hal_fabric_reset_ctrl(kG7, 1, &r, text, sizeof text), 22);
    EXPECT_STREQ(text, "Unsupported fabric device instance 1 for boardtype 0x60020204");
    // Boards without dedicated fabric devices answer 1; unknown boards 22.
    for (uint32_t b : {kG2, kG3, kG5}) {
        EXPECT_EQ(t->iofpga_hal_fabric_power_ctrl(b, &p, text, sizeof text), 1);
        EXPECT_EQ(t->iofpga_hal_fabric_check_health(b, 0, 0, &h, text, sizeof text), 1);
        EXPECT_EQ(t->iofpga_hal_fabric_pci_rescan(b, kAll, text, sizeof text), 1);
        EXPECT_EQ(std::string(text), "Dedicated fabric device is not supported by board type 0x" + [&] {
            char h[16];
            std::snprintf(h, sizeof h, "%x", b);
            return std::string(h);
        }());
        // Post-reset differs from the fabric calls above: without fabric devices it answers 22,
        // not 1.
        EXPECT_EQ(t->iofpga_hal_fabric_post_reset(b, 0, text, sizeof text), 22);
    }
    EXPECT_EQ(t->iofpga_hal_fabric_get_rov_cfg(0x60020300, 0, &rov, text, sizeof text), 22);
    EXPECT_STREQ(text, "board type 0x60020300 not supported for getting fabric device ROV register info");
    // The calls above only describe registers, so none of them may have written one.
    EXPECT_EQ(fake::writes, 0);
}

std::string lspci_lines(const char *id, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "0%d:00.0 Ethernet controller [0200]: Device [14e4:%s] (rev 01)\n", i, id);
        s += line;
    }
    return s;
}

TEST_F(HalvornSlots, RescansAndShortfalls) {
    fake::set_lspci(lspci_lines("8690", 2));
    struct Case { uint32_t board, slice; int rc; std::vector<std::string> buses; const char *text; };
    // Slice numbers need not be contiguous: 0x60020101 refuses 2 but takes 4. A shortfall is
    // reported in text while the result stays 0: the listing set above counts as one slice for
    // kG7, which expects 4. kG2 has just one slice and so reports nothing.
    const Case cases[] = {
        {0x60020101, 2, 22, {}, "Invalid slice instance 2"},
        {0x60020101, kAll, 0, {"09", "0d"}, ""},  // no shortfall on this board
        {0x60020101, 4, 0, {"0d"}, ""},
        {kG7, 2, 0, {"0c"}, "Failed to discover all the slices after PCI rescan (expected slice count = 4, found slice count = 1)"},
        {kG2, kAll, 0, {"02"}, ""},
        {kG2, 1, 22, {}, "Invalid slice instance 1"},
    };
    for (const auto &c : cases) {
        fake::commands.clear();
        text[0] = '\0';
        EXPECT_EQ(t->iofpga_hal_slice_pci_rescan(c.board, c.slice, text, sizeof text), c.rc) << std::hex << c.board;
        EXPECT_STREQ(text, c.text);
        // Asserted so that the indexing below stays in range. For a refused slice the list is
        // empty, so no rescan may have been sent.
        ASSERT_EQ(fake::commands.size(), c.buses.size());
        for (size_t i = 0; i < c.buses.size(); ++i)
            EXPECT_NE(fake::commands[i].find("/sys/class/pci_bus/0000:" + c.buses[i] + "/rescan"), std::string::npos);
    }
    // Fabric of G7 with no device on the bus: five polls 50 ms apart, then 22.
    fake::set_lspci("");
    // Drops the waits of the rescans above so that only this call is measured. Five polls have
    // four gaps between them, hence four entries of 50, or 200 ms in all.
    swd_clock_clear_recorded();
    EXPECT_EQ(t->iofpga_hal_fabric_pci_rescan(kG7, kAll, text, sizeof text), 22);
    EXPECT_STREQ(text, "Failed to discover all the fabric devices after PCI rescan (expected device count = 1, found device count = 0, "
                       "rescan count = 5)");
    EXPECT_EQ(waits_ms(), std::vector<uint64_t>(4, 50));
    // The shell runner now fails any command that names bus 0f. Just the start of text is compared
    // below, because the runner's own reason follows the colon.
    fake::fail_command = "0000:0f";
    EXPECT_EQ(t->iofpga_hal_fabric_pci_rescan(kG1, kAll, text, sizeof text), 22);
    EXPECT_EQ(std::string(text).rfind("Failed to rescan PCI bus 0f for discoverying all devices: ", 0), 0u) << text;
}

TEST_F(HalvornSlots, BoardWorkAndCommands) {
    // Retimer workaround: slice PHYs on instance 1, register set A.
    EXPECT_EQ(t->iofpga_hal_slice_pre_pci_scan(kG7, 3, text, sizeof text), 0);
    // Slice 3 takes two PHY writes. The refused slice 4 and kG1, which has no such work, must
    // leave the count at 2.
    ASSERT_EQ(fake::phy_writes.size(), 2u);
    EXPECT_TRUE(fake::phy_writes[0].inst == 1 && fake::phy_writes[0].addr == 0x47 && fake::phy_writes[0].ctrl_reg == 0x2B0);
    EXPECT_EQ(t->iofpga_hal_slice_pre_pci_scan(kG7, 4, text, sizeof text), 22);
    EXPECT_STREQ(text, "Slice inst 0x4 not supported for performing PCI workaround");
    EXPECT_EQ(t->iofpga_hal_slice_pre_pci_scan(kG1, 0, text, sizeof text), 0);
    EXPECT_EQ(fake::phy_writes.size(), 2u);
    // Emptied first because phy_fail_on counts from the start of the list, so 1 means the first
    // write of the next call. That failure does not stop the work: the second write still follows,
    // the result is 0 and only text tells of the -1.
    fake::phy_writes.clear();
    fake::phy_fail_on = 1;
    EXPECT_EQ(t->iofpga_hal_fabric_post_reset(kG1, 1, text, sizeof text), 0);
    ASSERT_EQ(fake::phy_writes.size(), 2u);
    EXPECT_TRUE(fake::phy_writes[0].inst == 0 && fake::phy_writes[0].bus == 8 && fake::phy_writes[0].ctrl_reg == 0x224);
    EXPECT_STREQ(text, "Fabric inst 0x1 i2c phy reg write to 0xF700 failed:-1");

    // In-band: the bus of the slice and the host's address.
    EXPECT_EQ(t->iofpga_hal_slice_pci_inband(kG7, 1, 1, text, sizeof text), 0);
    EXPECT_EQ(fake::commands.back(), "ssh 10.0.0.1 /usr/sbin/create_npu_inband.sh start 09 ps-inb1");
    EXPECT_EQ(t->iofpga_hal_slice_pci_inband(0x6002020B, 0, 0, text, sizeof text), 0);
    EXPECT_EQ(fake::commands.back(), "ssh 10.0.0.1 /usr/sbin/create_npu_inband.sh stop 04 ps-inb0");
    EXPECT_EQ(t->iofpga_hal_slice_pci_inband(kG2, 1, 1, text, sizeof text), 22);
    // The host string becomes part of a shell command line, so text that is not an address has to
    // be refused before the runner is called. The last command logged is therefore still the
    // earlier stop.
    fake::host = "$(reboot)";
    EXPECT_EQ(t->iofpga_hal_slice_pci_inband(kG7, 0, 1, text, sizeof text), 22);
    EXPECT_EQ(fake::commands.back(), "ssh 10.0.0.1 /usr/sbin/create_npu_inband.sh stop 04 ps-inb0");
    fake::commands.clear();
    // The unusable host is still set, so the 0 also shows that kG1 does not depend on an address.
    EXPECT_EQ(t->iofpga_hal_slice_pci_inband(kG1, 0, 1, text, sizeof text), 0); // nothing to do
    EXPECT_TRUE(fake::commands.empty());

    EXPECT_EQ(t->iofpga_hal_set_plx_port_capability(text, sizeof text, kG1, 3), 0);
    ASSERT_EQ(fake::commands.size(), 8u);
    EXPECT_EQ(fake::commands[0], "setpci -s 05:0c.0 98.B=3");
    EXPECT_EQ(fake::commands[7], "setpci -s 05:08.0 98.B=3");

    // Statistics FPGA reset: only on its boards.
    fake::commands.clear();
    swd_clock_clear_recorded();
    EXPECT_EQ(t->iofpga_hal_stats_reset_ctrl(kG2, 0, nullptr, text, sizeof text), 0);
    EXPECT_EQ(fake::writes, 0);
    // The presets tell kept bits from changed ones: 0x1 becomes 0x21, so bit 0 survives while bit
    // 5 is set, and 0xFFFF ends as 0x6000, with only bits 13 and 14 left. The index is the byte
    // offset divided by 4, so 0x84 is word 33.
    fake::regs[1][0x3F8 / 4] = 0x1;
    fake::regs[1][0x84 / 4] = 0xFFFF;
    iofpga_reg_scratch_t scratch{};
    EXPECT_EQ(t->iofpga_hal_stats_reset_ctrl(0x60020103, 0, &scratch, text, sizeof text), 0);
    EXPECT_EQ(fake::regs[1][0x3F8 / 4], 0x21u);
    EXPECT_EQ(fake::regs[1][0x84 / 4], 0x6000u);
    // The clock only records, so these 2 s and 4 s waits cost the test no time.
    EXPECT_EQ(waits_ms(), (std::vector<uint64_t>{2000, 4000}));
    ASSERT_EQ(fake::commands.size(), 1u);
    EXPECT_NE(fake::commands[0].find("0000:09/rescan"), std::string::npos);
    // Register reads now return 5, which has to come back unchanged as the result, with its errno
    // wording in text.
    fake::fail_reads = 5;
    EXPECT_EQ(t->iofpga_hal_stats_reset_ctrl(0x60020109, 0, &scratch, text, sizeof text), 5);
    EXPECT_STREQ(text, "FPGA read operation to  0x3f8 failed due to IOFPGA access error: Input/output error");
}

} // namespace
