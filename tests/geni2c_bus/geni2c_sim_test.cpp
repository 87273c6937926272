// The indirect PHY write through the simulated generic I2C controller of a route processor: the
// PHY's applied writes, a PHY nobody answers for, a controller stuck busy and a PHY never done.
#include <fstream>
#include <sstream>

#include "geni2c_bus.h"
#include "iofpga_fixture.h"

namespace {

// Sends indirect PHY writes through a simulated I2C controller in slot 27 and judges them by
// return code, error text and the simulator's geni2c.log. Descriptors from phy() point at this one
// register set and at the fixture's mutex. The derived fixtures add a fault to the scenario line
// from their constructors, before SetUp brings up the card.
constexpr gen_i2c_regs_t kSetA{0x2B0, 0x2BC, 0x2B8, 0x2C0, 0x2B4};

class GenI2cSim : public SimChassis {
protected:
    // Slot 27 with the controller's card words added to its line.
    std::string scenario_text() override {
        // The words put a PHY on bus 1 at 0x44 and one on bus 2 at 0x45. words_ is appended
        // directly, so it must begin with a space.
        return one_card(SimChassis::scenario_text(), 27, "geni2c.regs=A geni2c.phy0=1:0x44 geni2c.phy1=2:0x45" + words_);
    }
    void SetUp() override {
        SimChassis::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(init(27), 0) << trace();
    }
    // Reads and writes share one lock here, and the descriptor borrows the fixture's mutex, so it
    // must not outlive the test.
    gen_i2c_dev_t phy(uint8_t bus, uint8_t addr) {
        gen_i2c_dev_t d{};
        d.regs = &kSetA;
        d.bus = bus;
        d.dev_addr = addr;
        d.data_len = 4;
        d.addr_len = 4;
        d.rd_mutex = d.wr_mutex = &mu_;
        return d;
    }
    // A log that was never created reads as an empty string, the same as an empty one.
    std::string log() {
        std::ifstream f(view(27) + "/geni2c.log");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string words_;
    pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
    char err_[256] = "";
};

TEST_F(GenI2cSim, WorkaroundWritesReachEachPhy) {
    gen_i2c_dev_t a = phy(1, 0x44), b = phy(2, 0x45);
    ASSERT_EQ(bcm_i2c_phy_reg_wr(&a, 31, 0xF700, err_, sizeof err_), 0) << err_;
    ASSERT_EQ(bcm_i2c_phy_reg_wr(&a, 25, 0x1000, err_, sizeof err_), 0) << err_;
    ASSERT_EQ(bcm_i2c_phy_reg_wr(&b, 31, 0xF700, err_, sizeof err_), 0) << err_;
    // Value and register come last, in hex: register 31 shows as 1f and register 25 as 19.
    EXPECT_EQ("0 1 44 f700 1f\n0 1 44 1000 19\n0 2 45 f700 1f\n", log());
    // The done bit was cleared at the end of each write.
    a.command = 0x31090;
    ASSERT_EQ(gen_i2c_read(&a, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(0u, a.data & 1);
}

TEST_F(GenI2cSim, NobodyAtTheAddressIsANack) {
    // Bus 1 exists, but its only PHY in the scenario words sits at 0x44.
    gen_i2c_dev_t d = phy(1, 0x46);
    EXPECT_EQ(bcm_i2c_phy_reg_wr(&d, 31, 0xF700, err_, sizeof err_), -1);
    EXPECT_NE(std::string(err_).find("NACK's in 2nd try giving up"), std::string::npos) << err_;
    EXPECT_EQ("", log());
}

class GenI2cStuck : public GenI2cSim {
protected:
    GenI2cStuck() { words_ = " geni2c.fault=busy_forever"; }
};
TEST_F(GenI2cStuck, BusyForeverTimesOut) {
    gen_i2c_dev_t d = phy(1, 0x44);
    EXPECT_EQ(bcm_i2c_phy_reg_wr(&d, 31, 0xF700, err_, sizeof err_), 14);
    EXPECT_NE(std::string(err_).find("busy check failed"), std::string::npos) << err_;
}

class GenI2cNeverDone : public GenI2cSim {
protected:
    GenI2cNeverDone() { words_ = " geni2c.fault=phy_never_done geni2c.busy_reads=0"; }
};
TEST_F(GenI2cNeverDone, PhyThatNeverFinishesFails) {
    gen_i2c_dev_t d = phy(2, 0x45);
    // A NACK also returns -1, so only the error text tells the two failures apart.
    EXPECT_EQ(bcm_i2c_phy_reg_wr(&d, 31, 0xF700, err_, sizeof err_), -1);
    EXPECT_NE(std::string(err_).find("not done after 1000 reads"), std::string::npos) << err_;
    EXPECT_EQ("0 2 45 f700 1f\n", log()) << "the write was taken, only its done bit is missing";
}

} // namespace
