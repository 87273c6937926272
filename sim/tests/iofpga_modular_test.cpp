// The I/O FPGA libraries (modular table build) driving the simulated modular chassis.
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "iofpga_fixture.h"
#include "iofpga_retimer.h"
#include "iofpga_wdog.h"

namespace {

using Chassis = SimChassis;

// Runs the modular build of the library against simulated cards and compares three views of each
// action: the return code and text, the register writes and waits that were recorded, and the
// state the model keeps per slot. Tests usually bind a slot with init(), call clear_observations()
// so that setup writes do not count, and then issue one command. Chassis state outlives a second
// init() in the same test, so a test can command one card from another and then bind the target to
// see the effect. Derived fixtures swap the FPGA identity to reach other code paths.
bool saw_write(const std::vector<swd_sim_write_t> &w, uint32_t slot, uint32_t off, uint32_t value) {
    for (const auto &x : w)
        if (x.slot == slot && x.off == off && x.value == value) return true;
    return false;
}

TEST_F(Chassis, DiscoveryMapsTheCpuWindowAndTheMainBoardUio) {
    ASSERT_EQ(init(27), 0) << trace();
    const auto &i0 = iofpga_pci_inst_list[0], &i1 = iofpga_pci_inst_list[1];
    EXPECT_TRUE(i0.valid && i1.valid);
    EXPECT_STREQ(i0.dev_name, "/dev/mem");
    EXPECT_EQ(i0.dev_id, 0x100u);
    EXPECT_EQ(i0.pci_base, 0x10000000u);
    // The register block starts 0x8000000 into the BAR: 0x10000000 + 0x8000000 = 0x18000000.
    EXPECT_EQ(i0.map_offset, 0x18000000u);
    EXPECT_EQ(i0.map_size, 1024u);
    EXPECT_STREQ(i1.dev_name, "/dev/uio0");
    EXPECT_EQ(i1.pci_base, 0xa0000000u);
    EXPECT_EQ(cb_.iofpga_inst[0].pci_base, 0x10000000u);
    EXPECT_GE(cb_.iofpga_inst[1].fd, 0);
    EXPECT_EQ(cb_.iofpga_inst[2].fd, -1);
    EXPECT_EQ(cb_.iofpga_inst[3].fd, -1);
    EXPECT_EQ(iofpga_hal->iofpga_hal_get_inst_count(), 2u);
    EXPECT_STREQ(iofpga_hal->name, "PQX7K IOFPGA HAL VFT ");
    EXPECT_EQ(reg(0x004), 0x1573247u);
    // The low five bits hold the slot number, here 27 (0x1B).
    EXPECT_EQ(reg(0x00C) & 0x1F, 27u);
    EXPECT_EQ(reg(0x088), 0x80000000u); // power-on reset
}

// Each outcome uses a slot of its own, because the damage done to a view stays on disk for the
// rest of the test. init() unmaps the previous slot first, so no window carries over from one case
// to the next.
TEST_F(Chassis, DiscoveryOutcomes) {
    // Card without the main-board UIO: instance 0 only.
    ASSERT_EQ(init(29), 0);
    EXPECT_FALSE(iofpga_pci_inst_list[1].valid);
    EXPECT_EQ(cb_.iofpga_inst[1].fd, -1);
    EXPECT_EQ(iofpga_hal->iofpga_hal_get_inst_count(), 1u);
    EXPECT_EQ(iofpga_pci_inst_list[0].dev_id, 0x101u);

    // A UIO device that exists but cannot be opened fails the init.
    std::filesystem::remove(view(1) + "/dev/uio0");
    std::filesystem::remove(view(1) + "/dev/uio0.irq"); // its interrupt side would open instead
    EXPECT_EQ(init(1), 1);
    EXPECT_NE(trace().find("Reason(FAIL opn_dev:/dev/uio0 inst:1 fd:-1)"), std::string::npos);

    // A window the device file cannot hold is not mapped, and later instances are left alone.
    std::filesystem::resize_file(view(5) + "/dev/mem", 0x1000);
    EXPECT_EQ(init(5), -1);
    EXPECT_NE(trace().find("[IOFPGA ERROR]: Failed to mmap /dev/mem: "), std::string::npos);
    EXPECT_EQ(iofpga_pci_inst_list[0].base, nullptr);

    // No I/O FPGA on the bus at all.
    std::ofstream(view(2) + "/card.conf", std::ios::app) << "devid 0x1ff\n";
    EXPECT_EQ(init(2), 1);
    EXPECT_NE(trace().find("Reason(PCI-FAIL(Failure to find device ID for IOFPGA))"), std::string::npos);
}

// The instance record keeps 32-bit addresses: a BAR whose register block lies past 4 GiB is refused,
// never wrapped into a window at a low address.
TEST_F(Chassis, BarsOutsideTheWindowRangeAreRefused) {
    // With the block 0x8000000 into the BAR, 0xf8000000 puts it at exactly 0x100000000, the first
    // address that 32 bits cannot hold. The second BAR is already there itself.
    for (const char *bar : {"0xf8000000", "0x100000000"}) {
        // The temporary stream closes at the end of this statement, so the line is on disk before
        // init() reads the file. The second pass appends below the first, and the later bar line
        // is the one that counts.
        std::ofstream(view(28) + "/card.conf", std::ios::app) << "bar " << bar << "\n";
        EXPECT_EQ(init(28), 1) << bar;
        EXPECT_NE(trace().find(std::string("PCI base address ") + bar + " of IOFPGA is outside the 32-bit window range"),
                  std::string::npos)
            << bar;
        EXPECT_FALSE(iofpga_pci_inst_list[0].valid);
    }
}

// The trust-anchor window is bound by a separate call after init(), and the board type passed in
// decides whether it is supported. Success adds a third instance at index 3 while index 2 stays
// empty.
TEST_F(Chassis, TrustAnchorWindow) {
    ASSERT_EQ(init(27), 0);
    EXPECT_EQ(swd_iofpga_pci_init_mendoro(0x69A4, &cb_), 95);
    EXPECT_NE(trace().find("Reason(Mendoro not supported on 0x69a4 )"), std::string::npos);
    ASSERT_EQ(swd_iofpga_pci_init_mendoro(0x69B9, &cb_), 0) << trace();
    const auto &i3 = iofpga_pci_inst_list[3];
    EXPECT_TRUE(i3.valid);
    EXPECT_EQ(i3.pci_base, 0x30000000u);
    EXPECT_EQ(i3.map_offset, 0x30000000u);
    EXPECT_EQ(i3.map_size, 1000000u);
    EXPECT_EQ(cb_.iofpga_inst[3].pci_base, 0x30000000u);
    EXPECT_EQ(iofpga_hal->iofpga_hal_get_inst_count(), 3u);
    // 999996 is the last whole word of the 1000000-byte window (999996 + 4 = 1000000); the next
    // offset is refused.
    EXPECT_EQ(iofpga_pci_write_memory_v2(999996, 0xA5A5A5A5, 3), 0);
    EXPECT_EQ(iofpga_pci_write_memory_v2(1000000, 1, 3), 22);
    // A card without the third address.
    ASSERT_EQ(init(1), 0);
    EXPECT_EQ(swd_iofpga_pci_init_mendoro(0x69B9, &cb_), 6);
}

// The hybrid route processor's supplies sit past the modular window: its instance 0 is the page.
class HybridRpWindow : public SimChassis {
    // The qualified call fetches the default modular text; an unqualified one would call this
    // override again without end.
    std::string scenario_text() override { return one_card(SimChassis::scenario_text(), 27, "fpga_id=0x986FEB"); }
};

TEST_F(HybridRpWindow, CoversThePowerSupplyRegisters) {
    ASSERT_EQ(init(27), 0) << trace();
    const uint32_t page = uint32_t(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(iofpga_pci_inst_list[0].map_size, page);
    uint32_t v = 0;
    // 0x620 is 1568, beyond the 1024 bytes that the other modular cards map for instance 0, so
    // this read succeeds only with the page-sized window.
    EXPECT_EQ(iofpga_pci_read_memory_v2(0x620, &v, 0), 0);
    EXPECT_EQ(iofpga_pci_read_memory_v2(0x618, &v, 0), 0);
    EXPECT_EQ(iofpga_pci_read_memory_v2(page, &v, 0), 22);
}

// Offsets come from clients: whatever does not name a register of the window touches nothing.
TEST_F(Chassis, BadOffsetsAndInstancesAreRefused) {
    ASSERT_EQ(init(27), 0);
    clear_observations();
    struct Case { uint32_t off; uint8_t inst; int rc; };
    // 0x3FC is the last word of the 1024-byte window and 0x400 the first offset outside it. 0x3FE
    // and 0x3FD are not word aligned. 0xFFFFFFFC is aligned, but adding 4 wraps to 0, so a bound
    // check on the sum would let it through. Instances 2 and 3 exist in the table without a window
    // and give 6, whereas 4 and 255 are no instances at all and give 22.
    const Case cases[] = {
        {0x3FC, 0, 0},    {0x400, 0, 22},  {0x3FE, 0, 22},   {0x3FD, 0, 22},      {0xFFFFFFFC, 0, 22},
        {0xFFC, 1, 0},    {0x1000, 1, 22}, {0x10, 2, 6},     {0x10, 3, 6},        {0x10, 4, 22},
        {0x10, 255, 22},
    };
    for (const auto &c : cases) {
        uint32_t v = 0xDEAD;
        EXPECT_EQ(iofpga_pci_write_memory_v2(c.off, 0x5A5A5A5A, c.inst), c.rc) << std::hex << c.off << " inst " << int(c.inst);
        EXPECT_EQ(iofpga_pci_read_memory_v2(c.off, &v, c.inst), c.rc) << std::hex << c.off;
        // A refused read must leave the caller's variable as it was.
        if (c.rc) {
            EXPECT_EQ(v, 0xDEADu);
        }
        // The calls without an instance argument go to instance 0 and must apply the same limits.
        if (c.inst == 0) {
            EXPECT_EQ(iofpga_pci_write_memory(c.off, 0x5A5A5A5A), c.rc);
        }
    }
    auto w = writes();
    ASSERT_EQ(w.size(), 2u); // the two good writes of instance 0 only
    EXPECT_EQ(w[0].off, 0x3FCu);
    EXPECT_NE(trace().find("Refused access to offset 0x400 of instance 0"), std::string::npos);
}

// One row gives the slot to bind, the call with its card type, the single register write it must
// cause, and the operation and reset cause the model must show afterwards.
struct LocalCase {
    int slot;
    uint32_t card_type;
    int (*fn)(uint32_t, char *, uint32_t);
    uint32_t reg, value;
    uint32_t op;
    uint32_t cause;
};

TEST_F(Chassis, LocalResetsAndPower) {
    const LocalCase cases[] = {
        {27, IOFPGA_CARD_RP, iofpga_local_cold_reset, 0x74, 2, SWD_SIM_OP_COLD, 0x1},
        {27, IOFPGA_CARD_RP, iofpga_local_warm_reset, 0x74, 1, SWD_SIM_OP_WARM, 0x8},
        {27, IOFPGA_CARD_RP, iofpga_local_power_off, 0x78, 1, SWD_SIM_OP_POWER_OFF, 0},
        {1, IOFPGA_CARD_LC, iofpga_local_cold_reset, 0x300, 0x80000000u, SWD_SIM_OP_COLD, 0x1000},
        {21, IOFPGA_CARD_FC, iofpga_local_warm_reset, 0x300, 2, SWD_SIM_OP_WARM, 0x8},
        {29, IOFPGA_CARD_SC, iofpga_local_power_off, 0x300, 4, SWD_SIM_OP_POWER_OFF, 0},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(init(c.slot), 0);
        reg(0x088);
        ASSERT_EQ(iofpga_pci_write_memory(0x088, 0), 0); // clear the power-on cause
        clear_observations();
        // Slot 27 appears in three rows and its counter runs on across init(), so the count is
        // checked against its value before the call.
        uint32_t before = swd_sim_load(&st_->slots[c.slot].reset_count);
        char text[256] = "";
        EXPECT_EQ(c.fn(c.card_type, text, sizeof text), 0) << text;
        auto w = writes();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].off, c.reg);
        EXPECT_EQ(w[0].value, c.value);
        EXPECT_EQ(swd_sim_load(&st_->slots[c.slot].last_op), c.op);
        // Powering off is no reset: the count stays, the power flag drops to 0 and the cause
        // register remains clear.
        bool off = c.op == SWD_SIM_OP_POWER_OFF;
        EXPECT_EQ(swd_sim_load(&st_->slots[c.slot].power), off ? 0u : 1u);
        EXPECT_EQ(swd_sim_load(&st_->slots[c.slot].reset_count), before + (off ? 0 : 1));
        EXPECT_EQ(reg(0x088), c.cause);
    }
    // Unsupported card types touch nothing.
    clear_observations();
    char text[256] = "";
    EXPECT_EQ(iofpga_local_cold_reset(7, text, sizeof text), 22);
    EXPECT_STREQ(text, "Received reset request with unsupported card type of 7");
    EXPECT_EQ(iofpga_local_power_off(255, text, sizeof text), 22);
    EXPECT_STREQ(text, "Received power-off request with unsupported card type of 255");
    EXPECT_EQ(iofpga_local_set_bios_boot_mode(IOFPGA_CARD_SC, 1, text, sizeof text), 22);
    EXPECT_TRUE(writes().empty());
    // Boot mode: LC/FC register 0x40, RP 0x50, survives a card reset.
    ASSERT_EQ(iofpga_local_set_bios_boot_mode(IOFPGA_CARD_LC, 3, text, sizeof text), 0);
    // Slot 29 is still bound from the last row of the table. The card type passed in picks the
    // register, so LC leads to 0x40 even though the cold reset below addresses the same card as
    // SC.
    EXPECT_TRUE(saw_write(writes(), 29, 0x40, 3));
    ASSERT_EQ(iofpga_local_cold_reset(IOFPGA_CARD_SC, text, sizeof text), 0);
    EXPECT_EQ(reg(0x040), 3u);
    ASSERT_EQ(init(27), 0);
    ASSERT_EQ(iofpga_local_set_bios_boot_mode(IOFPGA_CARD_RP, 1, text, sizeof text), 0);
    EXPECT_EQ(reg(0x050), 1u);
}

TEST_F(Chassis, RemoteWarmResetThroughConsoleRedirect) {
    swd_sim_store(&st_->redirect_latency_ms, 15); // taken at the third poll
    ASSERT_EQ(init(27), 0);
    clear_observations();
    char text[256] = "";
    ASSERT_EQ(iofpga_remote_warm_reset(5, text, sizeof text), 0) << text;
    auto w = writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].off, 0xFCu);
    // The command word is the busy bit 0x80000000, the slot in bits 16 and up (5 << 16 = 0x50000)
    // and the command byte 0xEC.
    EXPECT_EQ(w[0].value, 0x800500ECu);
    EXPECT_EQ(w[1].value, 0x80000000u); // saved low byte 0: restored with the busy bit
    // Polls at 0, 10 and 20 ms explain the two short waits, since a latency of 15 ms is first seen
    // as over at 20. The 600 ms wait follows once the command is taken.
    EXPECT_EQ(waits_ms(), (std::vector<uint64_t>{10, 10, 600}));
    EXPECT_EQ(reg(0xFC), 0u); // the restore is no command and never stays busy
    EXPECT_EQ(swd_sim_load(&st_->slots[5].last_op), uint32_t{SWD_SIM_OP_WARM});
    // The reset stays pending until slot 5 touches its own registers, so this has to be checked
    // before init(5) below.
    EXPECT_EQ(swd_sim_load(&st_->slots[5].pending), 1u);
    // The line card's own window sees the reset at its next access.
    ASSERT_EQ(init(5), 0);
    EXPECT_EQ(reg(0x088), 0x80000000u | 0x100u);
    EXPECT_EQ(swd_sim_load(&st_->slots[5].pending), 0u);
}

TEST_F(Chassis, RemoteCommandsByConsoleRedirect) {
    ASSERT_EQ(init(27), 0);
    struct Case { int (*fn)(uint32_t, char *, uint32_t); uint32_t slot, cmd, op; };
    const Case cases[] = {
        {iofpga_remote_cold_reset, 1, 0xAC, SWD_SIM_OP_COLD},
        {iofpga_remote_power_off, 2, 0xC0, SWD_SIM_OP_POWER_OFF},
        {iofpga_remote_power_on, 2, 0xC1, SWD_SIM_OP_POWER_ON},
        {iofpga_remote_power_on_reset, 21, 0xC1, SWD_SIM_OP_POWER_ON},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(iofpga_pci_write_memory(0xFC, 0x12), 0); // a saved value with a command byte stays as it is
        clear_observations();
        char text[256] = "";
        ASSERT_EQ(c.fn(c.slot, text, sizeof text), 0) << text;
        auto w = writes();
        ASSERT_EQ(w.size(), 2u);
        // For slot 21 with command 0xC1 this gives 0x80000000 | 0x150000 | 0xC1 = 0x801500C1.
        EXPECT_EQ(w[0].value, 0x80000000u | (c.slot << 16) | c.cmd);
        EXPECT_EQ(w[1].value, 0x12u);
        EXPECT_EQ(swd_sim_load(&st_->slots[c.slot].last_op), c.op);
    }
    // The table powers slot 2 off and then on, so this result depends on the order of the rows.
    EXPECT_EQ(swd_sim_load(&st_->slots[2].power), 1u);
    char text[256] = "";
    ASSERT_EQ(iofpga_remote_set_bios_boot_mode(1, IOFPGA_CARD_LC, 1, text, sizeof text), 0);
    EXPECT_EQ(swd_sim_load(&st_->slots[1].boot_mode), 1u);
    clear_observations();
    // Mode 2 is refused for the FC, 0x10 is not a valid mode for the LC, and the SC has no remote
    // boot mode. None of them may get as far as a register write.
    EXPECT_EQ(iofpga_remote_set_bios_boot_mode(21, IOFPGA_CARD_FC, 2, text, sizeof text), 22);
    EXPECT_STREQ(text, "Do not support external PXE boot mode for FC");
    EXPECT_EQ(iofpga_remote_set_bios_boot_mode(1, IOFPGA_CARD_LC, 0x10, text, sizeof text), 22);
    EXPECT_EQ(iofpga_remote_set_bios_boot_mode(1, IOFPGA_CARD_SC, 1, text, sizeof text), 22);
    EXPECT_EQ(iofpga_remote_cold_reset(32, text, sizeof text), 22); // would reach the busy bit
    // 0x8000 << 16 is exactly 0x80000000, so an unchecked slot number would merge into the busy
    // bit.
    EXPECT_EQ(iofpga_remote_warm_reset(0x8000, text, sizeof text), 22);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Chassis, RemoteCommandTimesOutWhenNeverTaken) {
    swd_sim_store(&st_->redirect_latency_ms, SWD_SIM_LATENCY_NEVER);
    ASSERT_EQ(init(27), 0);
    clear_observations();
    char text[256] = "";
    EXPECT_EQ(iofpga_remote_warm_reset(5, text, sizeof text), 11);
    EXPECT_STREQ(text, "Timeout waiting for IOFPGA to process request to send 0xec command");
    auto w = writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].value, 0x80000000u); // restored all the same
    // The parentheses matter: they make ten elements of value 10, while braces would make two.
    EXPECT_EQ(waits_ms(), std::vector<uint64_t>(10, 10)); // ten polls, no settling wait
    EXPECT_EQ(swd_sim_load(&st_->slots[5].reset_count), 0u);
}

TEST_F(Chassis, RpToRpCommands) {
    ASSERT_EQ(init(27), 0);
    ASSERT_EQ(iofpga_pci_write_memory(0x334, 0x81), 0); // HA status 1 with bit 7 set
    clear_observations();
    char text[256] = "";
    ASSERT_EQ(iofpga_remote_cold_reset(28, text, sizeof text), 0) << text;
    auto w = writes();
    ASSERT_EQ(w.size(), 2u);
    // The command 0x61 goes out and 0x01 is put back, so the HA status survives but the bit 7 set
    // above does not.
    EXPECT_EQ(std::make_tuple(w[0].off, w[0].value, w[1].value), std::make_tuple(0x334u, 0x61u, 0x01u));
    EXPECT_EQ(waits_ms(), std::vector<uint64_t>{10});
    EXPECT_EQ(swd_sim_load(&st_->slots[28].last_op), uint32_t{SWD_SIM_OP_COLD});
    EXPECT_EQ(swd_sim_load(&st_->slots[27].ha_status), 1u);

    clear_observations();
    uint32_t requests = swd_sim_load(&st_->slots[28].peer_warm_req);
    ASSERT_EQ(iofpga_remote_warm_reset(28, text, sizeof text), 0);
    w = writes();
    ASSERT_EQ(w.size(), 1u);
    // 0x81 is the restored 0x01 with bit 7 set. The warm request is this one write, with no poll
    // and no restore, and the peer's request counter rises by one.
    EXPECT_EQ(w[0].value, 0x81u);
    EXPECT_TRUE(waits_ms().empty());
    EXPECT_EQ(swd_sim_load(&st_->slots[28].peer_warm_req), requests + 1);

    clear_observations();
    ASSERT_EQ(iofpga_remote_set_bios_boot_mode(28, IOFPGA_CARD_RP, 3, text, sizeof text), 0);
    // The low digit carries the mode: 0x50 | 3 = 0x53.
    EXPECT_TRUE(saw_write(writes(), 27, 0x334, 0x53));
    EXPECT_EQ(swd_sim_load(&st_->slots[28].boot_mode), 3u);

    // Power-on reset of the other RP on a card without the power-cycle FPGA: power on only.
    clear_observations();
    ASSERT_EQ(iofpga_remote_power_on_reset(28, text, sizeof text), 0);
    EXPECT_TRUE(saw_write(writes(), 27, 0x334, 0x69));
    EXPECT_FALSE(saw_write(writes(), 27, 0x334, 0x68));
}

// The route processors of the power-cycle FPGA turn their peer off before powering it on.
class PowerCycleRps : public SimChassis {
protected:
    std::string scenario_text() override {
        std::string s = SimChassis::scenario_text();
        // The search resumes at the position just replaced and still ends, because the new text no
        // longer matches. 17 is the length of the identity being replaced; a different one needs a
        // different count.
        for (size_t at = 0; (at = s.find("fpga_id=0x1573247", at)) != std::string::npos;) s.replace(at, 17, "fpga_id=0x986FEB");
        return s;
    }
};

TEST_F(PowerCycleRps, PowerOnResetOfThePeerPowersItOffFirst) {
    ASSERT_EQ(init(27), 0);
    char text[256] = "";
    ASSERT_EQ(iofpga_remote_power_on_reset(28, text, sizeof text), 0) << text;
    std::vector<uint32_t> commands;
    for (const auto &w : writes())
        if (w.off == 0x334) commands.push_back(w.value);
    // 0x68 powers the peer off and 0x69 powers it on, each followed by a restore of the earlier 0.
    // The 2000 ms wait between the two commands keeps the peer off for a while before it comes
    // back.
    EXPECT_EQ(commands, (std::vector<uint32_t>{0x68, 0, 0x69, 0}));
    EXPECT_EQ(waits_ms(), (std::vector<uint64_t>{10, 2000, 10}));
    EXPECT_EQ(swd_sim_load(&st_->slots[28].last_op), static_cast<uint32_t>(SWD_SIM_OP_POWER_ON));
    EXPECT_EQ(swd_sim_load(&st_->slots[28].power), 1u);
}

TEST_F(Chassis, SystemWideResetResetsEveryCard) {
    ASSERT_EQ(init(27), 0);
    char text[256] = "";
    ASSERT_EQ(iofpga_system_wide_reset(text, sizeof text), 0) << text;
    // This build writes 0x20 to register 0x84, where the fixed-chassis build writes 1 to 0x74 for
    // the same call.
    EXPECT_TRUE(saw_write(writes(), 27, 0x84, 0x20));
    EXPECT_EQ(swd_sim_load(&st_->system_resets), 1u);
    for (int s : {1, 2, 5, 21, 27, 28, 29}) EXPECT_EQ(swd_sim_load(&st_->slots[s].reset_count), 1u) << s;
    // The cause is added to the power-on bit, which nothing in this test has cleared.
    EXPECT_EQ(reg(0x088), 0x80000000u | 0x20u);
}

TEST_F(Chassis, WatchdogArmKickExpiry) {
    use_slot(27);
    std::filesystem::remove(view(27) + "/dev/mem"); // the library makes the node first
    char text[256] = "";
    ASSERT_EQ(swd_iofpga_wdog_lib_init(text, sizeof text), 0) << text;
    auto state = [] {
        int s = -1;
        EXPECT_EQ(swd_iofpga_get_wdog_state(&s), 0);
        return std::string(swd_iofpga_get_wdog_state_str(s));
    };
    EXPECT_EQ(state(), "Disabled");
    // The kick at 4 s restarts the 6 s period. At 8 s the watchdog still runs, which it would not
    // without the kick, and at 10.5 s, 6.5 s after the kick, it has expired. The clock scale of 0
    // set in SetUp() means none of this takes real time.
    ASSERT_EQ(swd_iofpga_wdog_setup(3), 0); // 6 s
    swd_sleep_ms(4000);
    EXPECT_EQ(state(), "Running");
    ASSERT_EQ(swd_iofpga_wdog_kick(), 0);
    swd_sleep_ms(4000);
    EXPECT_EQ(state(), "Running");
    swd_sleep_ms(2500);
    EXPECT_EQ(state(), "Stage-1 Timeout");
    // 255 switches the watchdog off and 0 expires it at once, without any sleep in between. 256 is
    // past the range and must not write anything.
    ASSERT_EQ(swd_iofpga_wdog_setup(255), 0);
    EXPECT_EQ(state(), "Disabled");
    ASSERT_EQ(swd_iofpga_wdog_setup(0), 0);
    EXPECT_EQ(state(), "Stage-1 Timeout");
    clear_observations();
    EXPECT_EQ(swd_iofpga_wdog_setup(256), 22);
    EXPECT_TRUE(writes().empty());
    EXPECT_STREQ(swd_iofpga_get_wdog_state_str(7), "Unknown");
}

TEST_F(Chassis, RetimerWindow) {
    uint32_t v = 0;
    // This has to come before any mapping: without a window the read answers 6.
    EXPECT_EQ(swd_iofpga_retimer_read(0, &v), 6);
    use_slot(27); // its I/O FPGA is device 0x100
    char text[256] = "";
    EXPECT_EQ(swd_iofpga_retimer_mmap(text, sizeof text), 19);
    EXPECT_STREQ(text, "Failure to find device ID for IOFPGA");
    use_slot(1);
    ASSERT_EQ(swd_iofpga_retimer_mmap(text, sizeof text), 0) << text;
    EXPECT_TRUE(std::filesystem::is_symlink(view(1) + "/dev/retimer_mem"));
    ASSERT_EQ(swd_iofpga_retimer_read(0x4, &v), 0);
    EXPECT_EQ(v, 0x1601000u);
    EXPECT_EQ(swd_iofpga_retimer_write(0x380, 8), 0);
    EXPECT_EQ(swd_iofpga_retimer_read(0x380, &v), 0);
    EXPECT_EQ(v, 8u);
    // 900 is word aligned, so it is refused for range alone: 0x380 (896) is the last word that
    // fits. 0x382 is refused as it is not a multiple of four.
    EXPECT_EQ(swd_iofpga_retimer_read(900, &v), 22);
    EXPECT_EQ(swd_iofpga_retimer_write(0x382, 1), 22);
}

} // namespace
