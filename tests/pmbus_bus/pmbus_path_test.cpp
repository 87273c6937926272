// Opening the bus path: PCA9541 arbitration, LTC4306 channels, the DS2482-800 channel and the
// second selector, against the gating devices of the simulated bus.
#include "pmbus_fixture.h"

namespace {

using PmbusPath = Bus;

constexpr uint32_t kPca = 0x71, kLtc = 0x40;

pmbio_dev_t behind_ltc(Bus &, pmbio_dev_t d, uint32_t channel) {
    d.pca_type = PMB_PCA9541_TYPE;
    d.pca_addr = kPca;
    d.ltc_type = PMB_LTC4306_TYPE;
    d.ltc_addr = kLtc;
    d.ltc_channel = channel;
    return d;
}

TEST_F(PmbusPath, DevicesBehindTheArbiterAndMultiplexerAnswerOnlyOnTheirChannel) {
    auto d = dev(0x5A, 0x8B, 2);
    EXPECT_EQ(pmbio_read(&d, err_, sizeof err_), -1); // the arbiter has not given us the bus
    d = behind_ltc(*this, dev(0x5A, 0x8B, 2), 1);
    ASSERT_EQ(pmbus_pca_ltc_setup(&d, err_, sizeof err_), 0) << err_;
    // Arbitration from nibble 0: one write of 0x04; then the multiplexer off, then bus 1.
    auto pca_writes = 0;
    for (const auto &x : xfers())
        if (x.addr == kPca && x.nwr == 2) {
            ++pca_writes;
            EXPECT_EQ(x.wr[1], 0x04);
        }
    EXPECT_EQ(pca_writes, 1);
    EXPECT_EQ(mem(kLtc, 3, 1)[0], 0x8F);
    d = dev(0x5A, 0x8B, 2);
    ASSERT_EQ(pmbio_read(&d, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(d.data, 0x5A5Au);
    d = dev(0x5B, 0x8B, 2);
    EXPECT_EQ(pmbio_read(&d, err_, sizeof err_), -1);

    d = behind_ltc(*this, dev(0x5B, 0x8B, 2), 2);
    ASSERT_EQ(pmbus_pca_ltc_setup(&d, err_, sizeof err_), 0) << err_;
    d = dev(0x5B, 0x8B, 2);
    ASSERT_EQ(pmbio_read(&d, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(d.data, 0x5B5Bu);
    d = behind_ltc(*this, dev(0x5B, 0x8B, 2), 0); // 0: every bus off
    ASSERT_EQ(pmbus_pca_ltc_setup(&d, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(mem(kLtc, 3, 1)[0], 0x00);
}

TEST_F(PmbusPath, NothingToOpenWithoutAnArbiter) {
    auto d = dev(0x5A, 0x8B, 2);
    d.ltc_type = PMB_LTC4306_TYPE;
    d.ltc_addr = kLtc;
    d.ltc_channel = 1;
    d.sel_type = PMB_SEL148_TYPE;
    EXPECT_EQ(pmbus_pca_ltc_setup(&d, err_, sizeof err_), 0);
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(xfers().empty());
}

// Control register nibbles that mean "ours already": no write; others: one write, and with the
// bus on a bus initialisation (0x10) and the wait for it.
TEST_F(PmbusPath, ArbitrationByControlNibble) {
    const struct {
        uint8_t ctrl;
        int writes;
        uint8_t written;
    } cases[] = {{0x4, 0, 0}, {0x7, 0, 0}, {0x8, 0, 0}, {0xB, 0, 0}, {0x0, 1, 0x04}, {0x2, 1, 0x05}, {0x5, 1, 0x14}, {0xA, 1, 0x11}, {0xE, 1, 0x01}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ctrl));
        put_mem(kPca, 1, {c.ctrl});
        clear();
        auto d = behind_ltc(*this, dev(0x5A, 0x8B, 2), 1);
        d.ltc_type = 0;
        ASSERT_EQ(pmbus_pca_ltc_setup(&d, err_, sizeof err_), 0) << err_;
        int writes = 0;
        for (const auto &x : xfers())
            if (x.addr == kPca && x.nwr == 2) {
                ++writes;
                EXPECT_EQ(x.wr[0], 1);
                EXPECT_EQ(x.wr[1], c.written);
            }
        EXPECT_EQ(writes, c.writes);
        d = dev(0x5A, 0x8B, 2);
        EXPECT_EQ(pmbio_read(&d, err_, sizeof err_), -1) << "the multiplexer is still off";
    }
}

TEST_F(PmbusPath, PathFailures) {
    // The other master keeps the bus: five rounds, then -1.
    char e[256];
    ASSERT_EQ(swd_sim_buses_write(view(27).c_str(),
                                  "pmbus 27 0 0x218 data=0x21C\n"
                                  "i2c 27 0 0x218 pca9541 0x71 locked=1\n",
                                  e, sizeof e),
              0)
        << e;
    ASSERT_EQ(init(27), 0);
    clear();
    auto d = behind_ltc(*this, dev(0x5A, 0x8B, 2), 1);
    EXPECT_EQ(pmbus_pca_ltc_setup(&d, err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "PMB_LIB-pmbus_pca_ltc_setup: PCA9541 access failed rc = 0xffffffff");
    size_t writes = 0;
    for (const auto &x : xfers()) writes += x.nwr == 2;
    EXPECT_EQ(writes, 5u);
}

TEST_F(PmbusPath, LtcChannelAndSelectorFailures) {
    auto d = behind_ltc(*this, dev(0x5A, 0x8B, 2), 6);
    EXPECT_EQ(pmbus_pca_ltc_setup(&d, err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "Invalid channel value of 0x6");

    // DS2482-800: the channel reads back as the part's code; a part answering otherwise fails.
    d = behind_ltc(*this, dev(0x5A, 0x8B, 2), 1);
    d.sel_type = PMB_DS2482_800_TYPE;
    d.sel_addr = 0x18;
    d.sel_channel = 5;
    ASSERT_EQ(pmbus_pca_ltc_setup(&d, err_, sizeof err_), 0) << err_;
    d.sel_addr = 0x19; // not a DS2482
    d.sel_channel = 5;
    d.dev_add = 0x5A;
    EXPECT_NE(pmbus_pca_ltc_setup(&d, err_, sizeof err_), 0);
    EXPECT_NE(std::string(err_).find("failure to perform selecting channel = 165"), std::string::npos) << err_;
    d.sel_channel = 8;
    EXPECT_EQ(pmbus_pca_ltc_setup(&d, err_, sizeof err_), 22);

    // Second selector: channel 2 connects the device behind it.
    d = behind_ltc(*this, dev(0x30, 0x8B, 2), 1);
    d.sel_type = PMB_SEL148_TYPE;
    d.sel_addr = 0x20;
    d.sel_channel = 2;
    ASSERT_EQ(pmbus_pca_ltc_setup(&d, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(mem(0x20, 0, 1)[0], 0xC2);
    EXPECT_EQ(mem(0x20, 0x14, 2), (std::vector<uint8_t>{0x0F, 0x19}));
    d = dev(0x30, 0x8B, 2);
    ASSERT_EQ(pmbio_read(&d, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(d.data, 0x3030u);
    ASSERT_EQ(fault(0x20, "absent"), 0);
    d = behind_ltc(*this, dev(0x30, 0x8B, 2), 1);
    d.sel_type = PMB_SEL148_TYPE;
    d.sel_addr = 0x20;
    d.sel_channel = 2;
    EXPECT_EQ(pmbus_pca_ltc_setup(&d, err_, sizeof err_), -1);
    EXPECT_NE(std::string(err_).find("failure to perform channel= 2 selection"), std::string::npos) << err_;
}

} // namespace
