// Bus masters in the fixed family's UIO windows: instance 1 (IOFPGA-BASE) and instance 0
// (IOFPGA-CPU, otherwise plain storage).
#include "iofpga_fixture.h"
#include "pmbus_bus.h"

namespace {

// Each instance gets one bus master with a single device: 0x5A behind control register 0x230 on
// instance 1, and 0x58 behind 0x218 on instance 0. The differing values at command 0x8B show which
// of the two answered.
class FixedBus : public SimChassis {
protected:
    std::string scenario_text() override {
        return "name fixed\nplatform halvorn\n"
               "card 27 RP board=0x60020100 fpga_id=0x1 rev=0x10002 devid=0x100 bar=0x10000000\n"
               "uio 27 0xb0000000 0x1000 IOFPGA-CPU\n"
               "uio 27 0xb1000000 0x1000 IOFPGA-BASE\n"
               "uio 27 0xb2000000 0xF5000 IOFPGA-CPU BAR 2\n"
               "pmbus 27 1 0x230 data=0x290\n"
               "i2c 27 1 0x230 pmbus 0x5A 0x8B=0x4321\n"
               "pmbus 27 0 0x218 data=0x21C busy_reads=0\n"
               "i2c 27 0 0x218 pmbus 0x58 0x8B=0x0101\n";
    }
};

TEST_F(FixedBus, ControllersOnBothInstancesAnswer) {
    ASSERT_EQ(init(27), 0) << trace();
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    char err[256] = "";
    pmbio_dev_t d{};
    d.iofpga_inst = 1;
    d.dev_ctrl_reg = 0x230;
    d.dev_data_reg = 0x290;
    d.dev_add = 0x5A;
    d.command = 0x8B;
    d.dlen = 2;
    d.rd_mutex = d.wr_mutex = &mu;
    ASSERT_EQ(pmbio_read(&d, err, sizeof err), 0) << err;
    EXPECT_EQ(d.data, 0x4321u);
    // The scenario has no device at 0x5B, so this read must fail although the controller itself
    // works.
    d.dev_add = 0x5B;
    EXPECT_EQ(pmbio_read(&d, err, sizeof err), -1);

    // Resetting the descriptor also drops its mutex pointers, so pmbio_dev_use_controller_lock has
    // to supply them before the read.
    d = pmbio_dev_t{};
    d.iofpga_inst = 0;
    d.dev_ctrl_reg = 0x218;
    d.dev_data_reg = 0x21C;
    d.dev_add = 0x58;
    d.command = 0x8B;
    d.dlen = 2;
    ASSERT_EQ(pmbio_dev_use_controller_lock(&d), 0);
    ASSERT_EQ(pmbio_read(&d, err, sizeof err), 0) << err;
    EXPECT_EQ(d.data, 0x0101u);
    // The rest of instance 0 stays plain storage.
    ASSERT_EQ(iofpga_pci_write_memory_v2(0x300, 0x5, 0), 0);
    // Starting from 0 means the 5 can come only from the register read.
    uint32_t v = 0;
    ASSERT_EQ(iofpga_pci_read_memory_v2(0x300, &v, 0), 0);
    EXPECT_EQ(v, 0x5u);
}

} // namespace
