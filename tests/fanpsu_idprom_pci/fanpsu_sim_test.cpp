// Fan-tray and power-supply IDPROM copies of the modular chassis's system controller, refreshed by
// the simulated auto-poll controller: images, absent and refusing devices, a refresh that never ends.
#include <sstream>

#include "fanpsu_idprom_pci.h"
#include "iofpga_fixture.h"

namespace {

// Reads fan-tray and power-supply IDPROM copies through a simulated card in slot 29 and checks
// bytes, return codes and error texts. SetUp brings up the card first and the fan and PSU library
// second; after that read() fills out_ and err_ for the test to inspect. A derived fixture changes
// the controller's behaviour by putting words into words_ in its constructor, which gtest runs
// before SetUp.
class AutoPollSim : public SimChassis {
protected:
    std::string scenario_text() override {
        return one_card(SimChassis::scenario_text(), 29, "autopoll.psu9=0x40 autopoll.psu0=0x10 autopoll.fan1=0x20 autopoll.psu2=nack" + words_);
    }
    void SetUp() override {
        SimChassis::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(init(29), 0) << trace();
        ASSERT_EQ(swd_pci_fan_psu_lib_init(err_, sizeof err_), 0) << err_;
    }
    void TearDown() override {
        // The window pointer is a global that outlives the fixture, so it is cleared too;
        // otherwise it would still point at unmapped memory in the next test.
        if (iofpga_base_pci_fan_psu) swd_win_unmap(const_cast<uint8_t *>(iofpga_base_pci_fan_psu), FAN_PSU_WINDOW_SIZE);
        iofpga_base_pci_fan_psu = nullptr;
        SimChassis::TearDown();
    }
    int read(uint32_t dev, uint32_t board) { return swd_read_fan_psu_idprom(dev, board, out_, sizeof out_, err_, sizeof err_); }
    std::string words_;
    uint8_t out_[256];
    char err_[512] = "";
};

TEST_F(AutoPollSim, CopiesArriveAfterTheRefresh) {
    ASSERT_EQ(read(9, FAN_PSU_BOARD_PSU), 0) << err_;
    EXPECT_EQ(0x40, out_[0]);
    // The image counts up from its seed and wraps at a byte: 0x40 + 255 = 0x13F, stored as 0x3F.
    EXPECT_EQ(0x3F, out_[255]);
    ASSERT_EQ(read(0, FAN_PSU_BOARD_PSU), 0) << err_;
    EXPECT_EQ(0x10, out_[0]);
    ASSERT_EQ(read(1, FAN_PSU_BOARD_FAN), 0) << err_;
    const uint8_t hdr[] = {0xAB, 0xAB, 0x03, 0xA0};
    EXPECT_EQ(0, std::memcmp(out_, hdr, 4));
    EXPECT_EQ(0x24, out_[4]);
    EXPECT_EQ(0x0u, reg(0x2E4) & 0x3FF) << "no refresh left running";
}

TEST_F(AutoPollSim, AbsentOrRefusingDevicesAreNacked) {
    // PSU 2 is set to nack in the scenario words, while PSU 5 and fan 0 are not named there.
    for (auto [dev, board] : {std::pair{2u, FAN_PSU_BOARD_PSU}, {5u, FAN_PSU_BOARD_PSU}, {0u, FAN_PSU_BOARD_FAN}}) {
        EXPECT_EQ(read(dev, board), 16) << dev;
        EXPECT_NE(std::string(err_).find("Repeated NACK for device"), std::string::npos) << err_;
    }
    // The NACK stays until the next start: the next read sees it first and copies nothing.
    std::memset(out_, 0x5A, sizeof out_);
    EXPECT_EQ(read(2, FAN_PSU_BOARD_PSU), 16);
    EXPECT_NE(std::string(err_).find("NACK in first try"), std::string::npos) << err_;
    // Zeros instead of the 0x5A fill show that the failed read cleared the buffer.
    for (uint8_t b : out_) ASSERT_EQ(0, b);
}

class AutoPollStuck : public AutoPollSim {
protected:
    AutoPollStuck() { words_ = " autopoll.polls=never"; }
};
TEST_F(AutoPollStuck, RefreshThatNeverEndsGivesUp) {
    EXPECT_EQ(read(9, FAN_PSU_BOARD_PSU), 16);
    // The whole text is compared, spelling and trailing space included, so the library's message
    // and this literal must change together.
    EXPECT_STREQ(err_, "SWD_FAN_PSU_LIB-: 11 retries exhanusted: Cannnot read device:0x9 IDPROM ");
}

} // namespace
