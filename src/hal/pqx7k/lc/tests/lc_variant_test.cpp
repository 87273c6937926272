// What differs between the line-card build and the hybrid builds' shared library.
#include "lcfc_fixture.h"
#include "swd_seams.h"
#include "swd_util.h"

using namespace lcfc_test;
using pqx7k::lcops::Build;

// The host's shutting-down notice holds the polling thread for its wait before the event goes.
TEST_F(LcFcTest, HostShutdownNoticeWaitsThenSendsEvent) {
    plugins(true);
    for (Build b : {Build::shared, Build::lc}) {
        const bool lc = b == Build::lc;
        swd_set_pwrdm_state(&card_.pwrdm, 2, 1, nullptr);
        fake::reg(0x18) = 1;
        fake::reg(0x304) = 0x00;
        const uint64_t t0 = swd_now_ms();
        pqx7k::lcops::interrupt_polling(b, &card_);
        const uint64_t waited = swd_now_ms() - t0;
        EXPECT_GE(waited, lc ? 1000u : 2000u);
        EXPECT_LT(waited, lc ? 2000u : 3000u);
        EXPECT_EQ((std::vector<std::string>{"H1", "S1/0"}), events());
        EXPECT_EQ(0u, fake::reg(0x18));
    }
}

// Boards 27066 and 27067: the line-card build reads 676 bytes over the 8-bit path of instance 0,
// the shared library 512 bytes over instance 1.
TEST_F(LcFcTest, SharedDaughterBoardRoadByBuild) {
    for (Build b : {Build::shared, Build::lc}) {
        for (uint32_t board : {27066u, 27067u}) {
            const bool lc = b == Build::lc;
            readers = Readers{};
            card_.board_type = board;
            card_.db_idprom_read = 0;
            int32_t sec = 0;
            char why[256] = "";
            EXPECT_EQ(0, pqx7k::lcops::get_card_db_idprom(b, why, sizeof why, &card_, &sec)) << why;
            EXPECT_EQ(2, sec);
            EXPECT_EQ(1, card_.db_idprom_read);
            EXPECT_STREQ("DB IDPROM  Unsecured region Success from DB  Device!!", why);
            const pmbio_dev_t &d = readers.eeprom_dev;
            EXPECT_EQ(lc ? 676u : 512u, readers.eeprom_len);
            EXPECT_EQ(lc ? 0 : 1, d.iofpga_inst);
            EXPECT_EQ(lc ? 0xF0u : 0x2D0u, d.dev_ctrl_reg);
            EXPECT_EQ(lc ? 0xF4u : 0x2D8u, d.dev_data_reg);
            EXPECT_EQ(0x50u, d.dev_add);
            EXPECT_EQ(4u, d.dlen);
            EXPECT_EQ(1u, d.dev_id);
            EXPECT_EQ(std::vector<std::string>{lc ? "eeprom8 676" : "eeprom16 512"}, readers.calls);
        }
    }
}
