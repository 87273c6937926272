// The I/O FPGA library with the fixed-chassis table build (all instances through UIO), and the
// power-supply register access check.
#include <dlfcn.h>
#include <thread>

#include "iofpga_fixture.h"

namespace {

// Binds the fixed-chassis build of the library to a one-card scenario and checks three things:
// which UIO windows discovery finds, what the controls in the function table do, and how
// power-supply register accesses are traced. Each test starts with init(27), which fills the
// instance list and the control block that the later register calls depend on. The scenario text
// replaces the checked-in one and names three UIO devices, so one of the four instances is left
// without a window.
class FixedChassis : public SimChassis {
protected:
    std::string scenario_text() override {
        return "name fixed\nplatform halvorn\n"
               "card 27 RP board=0x60020100 fpga_id=0x1 rev=0x10002 devid=0x100 bar=0x10000000\n"
               "uio 27 0xb0000000 0x1000 IOFPGA-CPU\n"
               "uio 27 0xb1000000 0x1000 IOFPGA-BASE\n"
               "uio 27 0xb2000000 0xF5000 IOFPGA-CPU BAR 2\n";
    }
};

// The windows land in instances 0, 1 and 3, so an instance number is not a UIO number. Instance 3
// maps 1000000 bytes, which fits in the 0xF5000 (1003520) bytes its device offers.
TEST_F(FixedChassis, DiscoveryFindsTheUioInstancesThatExist) {
    ASSERT_EQ(init(27), 0) << trace();
    const auto *l = iofpga_pci_inst_list;
    EXPECT_STREQ(iofpga_hal->name, "HALVORN IOFPGA HAL VFT ");
    EXPECT_TRUE(l[0].valid && l[1].valid && l[3].valid);
    EXPECT_FALSE(l[2].valid);
    EXPECT_EQ(cb_.iofpga_inst[2].fd, -1);
    EXPECT_EQ(l[0].pci_base, 0xb0000000u);
    EXPECT_STREQ(l[1].dev_name, "/dev/uio1");
    EXPECT_EQ(l[3].map_size, 1000000u);
    EXPECT_EQ(iofpga_hal->iofpga_hal_get_inst_count(), 3u);
    EXPECT_EQ(iofpga_pci_read_memory_v2(0x10, nullptr, 2), 6);
    // Binding again gives the same table, whose discovery slot is this build's own.
    auto vft_init = reinterpret_cast<int (*)(iofpga_hal_vft_t **)>(dlsym(RTLD_DEFAULT, "iofpga_hal_vft_init"));
    ASSERT_NE(vft_init, nullptr);
    iofpga_hal_vft_t *again = nullptr;
    ASSERT_EQ(vft_init(&again), 0);
    EXPECT_EQ(again, iofpga_hal);
    EXPECT_EQ(reinterpret_cast<void *>(again->iofpga_hal_pci_init), dlsym(RTLD_DEFAULT, "halvorn_iohal_pci_init"));
    EXPECT_EQ(again->iofpga_hal_pci_init_mendoro, nullptr);
    // No trust-anchor slot in this family.
    EXPECT_EQ(swd_iofpga_pci_init_mendoro(0x60020100, &cb_), 95);
    EXPECT_NE(trace().find("Skipping Mendoro PCI init for board_type:0x60020100  platforms"), std::string::npos);
}

// Switch 1 is bit 27, reported as 0x8000000, and switch 0 is bit 28, which the test sets in
// register 0x308 before it reads the position back.
TEST_F(FixedChassis, BoardControlsOfTheTable) {
    ASSERT_EQ(init(27), 0);
    char text[128] = "";
    ASSERT_EQ(iofpga_hal->iofpga_hal_toggle_dip_switch(1, 1, text, sizeof text), 0);
    EXPECT_STREQ(text, "DIP Switch  Closed Reg [0x8000000]");
    uint8_t pos = 9;
    ASSERT_EQ(iofpga_pci_write_memory_v2(0x308, 1u << 28, 0), 0);
    EXPECT_EQ(iofpga_hal->iofpga_hal_get_dip_switch_position(0, &pos, 1, text, sizeof text), 1);
    EXPECT_EQ(pos, 1);
    ASSERT_EQ(iofpga_system_wide_reset(text, sizeof text), 0);
    uint32_t v = 0;
    ASSERT_EQ(iofpga_pci_read_memory_v2(0x74, &v, 0), 0);
    EXPECT_EQ(v, 1u);
}

TEST_F(FixedChassis, PowerSupplyAccessCheckOnlyTraces) {
    ASSERT_EQ(init(27), 0);
    uint32_t me = static_cast<uint32_t>(pthread_self());
    EXPECT_EQ(iofpga_pci_access_check(me, 1), 1);
    EXPECT_EQ(static_cast<uint32_t>(cb_.iofpga_access_tid), me);
    ASSERT_EQ(iofpga_pci_write_memory_v2(0x230, 0x77, 1), 0);
    size_t mark = trace().size();
    uint32_t v = 0;
    // Starting from -1 makes the OR below zero only if all three reads ran and succeeded, which
    // shows that the check traces an access without refusing it.
    int rc0 = -1, rc1 = -1, rc2 = -1;
    std::thread([&] {
        rc0 = iofpga_pci_read_memory_v2(0x230, &v, 1);
        rc1 = iofpga_pci_read_memory_v2(0x230, &v, 0);
        rc2 = iofpga_pci_read_memory_v2(0x238, &v, 1);
    }).join();
    EXPECT_EQ(rc0 | rc1 | rc2, 0);
    std::string t = trace().substr(mark);
    EXPECT_NE(t.find("[IOFPGA]: Unexpected PSU READ access to (230)"), std::string::npos) << t;
    EXPECT_EQ(t.find("(238)"), std::string::npos);
    // The search restarts one character after the first hit, so a second trace line, such as one
    // from the read of instance 0, would fail here.
    EXPECT_EQ(t.find("Unexpected PSU READ access to (230)", t.find("(230)") + 1), std::string::npos);
    iofpga_pci_read_memory_v2(0x230, &v, 1); // the power-supply thread itself
    EXPECT_EQ(trace().size(), mark + t.size());

    EXPECT_EQ(iofpga_pci_access_check(me, 0), 0);
    EXPECT_EQ(static_cast<uint32_t>(cb_.iofpga_access_tid), 0xDEADBEEFu);

    swd_cb_ptr = nullptr; // a tool: no control block, every access is traced
    EXPECT_EQ(iofpga_pci_access_check(me, 1), 0);
    mark = trace().size();
    iofpga_pci_write_memory_v2(0x294, 1, 1);
    EXPECT_NE(trace().substr(mark).find("[IOFPGA]: PSU WRITE access to (294)"), std::string::npos);
}

} // namespace
