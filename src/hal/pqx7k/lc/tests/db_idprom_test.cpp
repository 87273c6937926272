// Daughter-board IDPROM of line and fabric cards, by board type.
#include <cstring>

#include "lcfc_fixture.h"
#include "swd_seams.h"

using namespace lcfc_test;

namespace {
using Calls = std::vector<std::string>;
}

// The board type decides the road: 27000, 27013 and 27018 must go through the show reader, 27023,
// 27050, 27062 and 27068 through the 8-bit EEPROM reader, and 27001 and 27065 are refused with 22
// before any reader is called. Codes 5, 11 and 16 are retried up to three attempts in all; -1 ends
// the read at once.
TEST_F(LcFcTest, LcDaughterBoardByBoardType) {
    struct Case {
        uint32_t board;
        // Return codes the fake readers give, call by call. An empty list means success, and a
        // single code stands for every attempt: {5} on board 27018 has to fail three times.
        std::vector<int> show, eeprom;
        int rc;
        int32_t sec;
        uint8_t read;
        Calls calls;
        // Null where the message is not compared.
        const char *why;
    };
    const Case cases[] = {
        {27000, {}, {}, 0, 2, 1, {"show 1 1 0 676"}, "DB IDPROM Unsecured region success from DB  Device!!"},
        {27013, {5, 5, 0}, {}, 0, 2, 1, {"show 1 1 0 676", "show 1 1 0 676", "show 1 1 0 676"}, nullptr},
        {27018, {5}, {}, 5, 0, 0, {"show 1 1 0 676", "show 1 1 0 676", "show 1 1 0 676"},
         "Failed reading the unsecured region DB IDPROM data rc:5 (Input/output error)"},
        {27023, {}, {}, 0, 2, 1, {"eeprom8 676"}, "DB IDPROM  Unsecured region Success from DB  Device!!"},
        {27062, {}, {16, 11, 0}, 0, 2, 1, {"eeprom8 676", "eeprom8 676", "eeprom8 676"}, nullptr},
        {27068, {}, {16}, 16, 0, 0, {"eeprom8 676", "eeprom8 676", "eeprom8 676"},
         "Failed reading the unsecured region DB IDPROM data rc:16 (no acknowledge at 0x50)"},
        {27050, {}, {-1, 0}, -1, 0, 0, {"eeprom8 676"}, nullptr}, // not a retry code
        {27001, {}, {}, 22, 0, 0, {}, "LC does not support  DC idprom read "},
        {27065, {}, {}, 22, 0, 0, {}, "LC does not support  DC idprom read "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.board);
        readers = Readers{};
        readers.show_rc = c.show;
        readers.eeprom_rc = c.eeprom;
        card_.board_type = c.board;
        // 9 is neither of the expected values, so the check below proves that the call itself
        // wrote 0 or 1.
        card_.db_idprom_read = 9;
        int32_t sec = 0;
        char why[256] = "";
        EXPECT_EQ(c.rc, pqx7k_hal_lc_get_card_db_idprom(why, sizeof why, &card_, &sec));
        EXPECT_EQ(c.sec, sec);
        // For the two refused boards the flag is not checked, so the read column of their rows has
        // no effect.
        if (c.board != 27001 && c.board != 27065) {
            EXPECT_EQ(c.read, card_.db_idprom_read);
        }
        EXPECT_EQ(c.calls, readers.calls);
        if (c.why) {
            EXPECT_STREQ(c.why, why);
        }
        if (c.board == 27023) {
            const pmbio_dev_t &d = readers.eeprom_dev;
            EXPECT_EQ(0, d.iofpga_inst);
            EXPECT_EQ(0xF0u, d.dev_ctrl_reg);
            EXPECT_EQ(0xF4u, d.dev_data_reg);
            EXPECT_EQ(0x50u, d.dev_add);
            EXPECT_EQ(4u, d.dlen);
            EXPECT_EQ(1u, d.dev_id);
        }
    }
}

// The refusals must come before any access to hardware. The readers are not reset between rows, so
// a call made for one board would also fail the check for those after it.
TEST_F(LcFcTest, FcDaughterCardByBoardType) {
    struct Case {
        uint32_t board;
        const char *why;
    };
    const Case refused[] = {
        {0x697A, "For TXM-4104-FC card DC idprom read is not valid \n"},
        {0x697B, "DC idprom read is not valid for 0x697b"},
        {0x69A2, "DC idprom read is not valid for 0x69a2"},
        {0x6990, "Unknown Fabric board type: 0x6990, cannot read DC IDPROM \n"},
    };
    for (const Case &c : refused) {
        card_.board_type = c.board;
        int32_t sec = 0;
        char why[256] = "";
        EXPECT_EQ(22, pqx7k_hal_fc_get_card_db_idprom(why, sizeof why, &card_, &sec));
        EXPECT_STREQ(c.why, why);
        EXPECT_TRUE(readers.calls.empty());
    }
}

// The secured region is tried up to three times, with a device reset and a 2000 ms wait after each
// failure, the third included. Only then is the unsecured region read. With code 7 throughout,
// that makes three resets and 6000 ms before the sprom call. A failed reset ends everything at
// once, with no wait and no unsecured read.
TEST_F(LcFcTest, FcDaughterCardTrustAnchorRoads) {
    const std::string reset = "reset 132 256 16777216 1", secured = "secured 676", sprom = "sprom 5 676 14 113";
    struct Case {
        std::vector<int> secured;
        int reset_rc, sprom_rc;
        int rc;
        // 1 for the secured region, 2 for the unsecured one. It is 2 even when the unsecured read
        // fails with 0x10, so success shows in rc and the read flag, not here.
        int32_t sec;
        uint8_t read;
        Calls calls;
        uint64_t waited_ms;
        const char *why;
    };
    const Case cases[] = {
        {{0}, 0, 0, 0, 1, 1, {secured}, 0, "Reading of Secure region of Fabric card DC IDPROM Succeeded!"},
        {{7, 0}, 0, 0, 0, 1, 1, {secured, reset, secured}, 2000, nullptr},
        {{7}, 0, 0, 0, 2, 1, {secured, reset, secured, reset, secured, reset, sprom}, 6000,
         "Reading of Un-Secured region of Fabric card DC IDPROM Succeeded!"},
        {{7}, 0, 0x10, 0x10, 2, 0, {secured, reset, secured, reset, secured, reset, sprom}, 6000,
         "Failed reading Un-Secured region of Fabric card DC IDPROM err:0x10"},
        {{7}, 3, 0, 3, 0, 0, {secured, reset}, 0,
         "Failed set-reset on Fabric card DC QSC7 device cannot read Secured IDPROM rc:3 (reset line stuck)"},
    };
    for (uint32_t board : {0x697Cu, 0x699Du}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(board) + " " + std::to_string(c.calls.size()));
            readers = Readers{};
            readers.secured_rc = c.secured;
            readers.reset_rc = c.reset_rc;
            readers.sprom_rc = c.sprom_rc;
            card_.board_type = board;
            // The selector checked at the end is 0x0E, so the 0x100 bit must not reach it. The
            // same value is the 14 in the expected sprom call, next to 113, which is address 0x71.
            card_.flags = 0x10E;
            card_.db_idprom_read = 9;
            int32_t sec = 0;
            char why[256] = "";
            const uint64_t t0 = swd_now_ms();
            EXPECT_EQ(c.rc, pqx7k_hal_fc_get_card_db_idprom(why, sizeof why, &card_, &sec));
            const uint64_t waited = swd_now_ms() - t0;
            EXPECT_GE(waited, c.waited_ms);
            // The 1000 ms of slack is less than one 2000 ms wait, so one wait too many fails the
            // test.
            EXPECT_LT(waited, c.waited_ms + 1000);
            EXPECT_EQ(c.sec, sec);
            EXPECT_EQ(c.read, card_.db_idprom_read);
            EXPECT_EQ(c.calls, readers.calls);
            if (c.why) {
                EXPECT_STREQ(c.why, why);
            }
        }
    }
    // The chip of the daughter card: address 0x71, selector from the capability flags, I2C wiring,
    // no register fields and no lock; the register functions of the access library.
    const uint8_t *d = readers.desc;
    // The readers are reset for each case, so these bytes come from the last one, board 0x699D
    // with the failed reset. They are copied out because a byte buffer need not be aligned for
    // wider types. The offsets are fixed here and must follow any change in the descriptor's
    // layout.
    uint32_t w[5];
    memcpy(w, d, sizeof w);
    EXPECT_EQ(0u, w[0]);
    EXPECT_EQ(0u, w[1]);
    EXPECT_EQ(0u, w[2]);
    EXPECT_EQ(0x71u, w[3]);
    EXPECT_EQ(0x0E, d[16]);
    EXPECT_EQ(0, d[17]);
    void *lock = nullptr;
    memcpy(&lock, d + 32, sizeof lock);
    EXPECT_EQ(nullptr, lock);
}
