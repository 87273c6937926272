// Card, daughter-board and chassis IDPROMs, the chassis PID check and its timer, the trust-anchor
// slots' lock, and the MAC block.
#include <numeric>

#include "fakes.h"
#include "swd_seams.h"

namespace {

using fake::reg;

// Results are the codes of successive EEPROM reads, with success once the queue is empty. Codes 11
// and 16 (EAGAIN and EBUSY on Linux) are tried again, up to five reads in all: {16, 11, 16}
// succeeds on the fourth, six 16s end with 16 after the fifth. Code 5 ends the reading at once.
// The FPGA id selects the data register and EEPROM address.
TEST_F(HalvornTest, CardIdpromEepromByFpgaIdAndRetries) {
    struct Row {
        uint32_t fpga_id;
        std::deque<int> results;
        int rc;
        uint32_t data_reg, addr;
        size_t calls;
    } rows[] = {
        {0x10171fd3, {}, 0, 0x268, 0x53, 1},
        {0x40171fd3, {16, 11, 16}, 0, 0x268, 0x53, 4},
        {0x20171fd3, {16, 16, 16, 16, 16, 16}, 16, 0x298, 0x52, 5},
        {0x20171fd3, {11, 5}, 5, 0x298, 0x52, 2},
    };
    for (const Row &r : rows) {
        fake::reset();
        reg(0x4) = r.fpga_id;
        fake::eeprom.results = r.results;
        char text[256] = "";
        int32_t sec = 0;
        EXPECT_EQ(r.rc, halvorn_hal_get_card_idprom(text, sizeof text, 0, &local_card_info, &sec));
        // The security value is 2 even when the read fails, so it says nothing about success; only
        // the return code does.
        EXPECT_EQ(2, sec);
        ASSERT_EQ(r.calls, fake::eeprom.calls.size());
        EXPECT_EQ(1, fake::eeprom.calls[0].first);
        EXPECT_EQ(r.data_reg, fake::eeprom.calls[0].second);
        EXPECT_EQ(r.addr, fake::eeprom.addrs[0]);
    }
    EXPECT_NE(std::string::npos, idprom_trace().find("Failed reading the RP IDPROM from the Base Board  rc:5"));
    // A failed read of the FPGA id comes back as 22, not as the register's own code 5, since no
    // EEPROM can be chosen without the id.
    fake::regs.fail_read[{0, 0x4}] = 5;
    int32_t sec = 0;
    EXPECT_EQ(22, halvorn_hal_get_card_idprom(nullptr, 0, 0, &local_card_info, &sec));
}

TEST_F(HalvornTest, DaughterBoardIdpromOnTheLargerSystemOnly) {
    char text[256] = "";
    int32_t sec = 0;
    local_card_info.board_type = 0x60020103;
    EXPECT_EQ(22, halvorn_hal_get_card_db_idprom(text, sizeof text, &local_card_info, &sec));
    EXPECT_STREQ("Platform 0x60020103 does not support DB-IDPROM ", text);
    local_card_info.board_type = 0x60020102;
    EXPECT_EQ(0, halvorn_hal_get_card_db_idprom(text, sizeof text, &local_card_info, &sec));
    EXPECT_EQ(1, local_card_info.db_idprom_read);
    EXPECT_EQ((std::pair<uint8_t, uint32_t>{2, 0x268}), fake::eeprom.calls.back());
    // Only one failure is queued, so a retry would have succeeded. Getting 7 back shows that this
    // code is not retried, and the flag set by the good read before it is cleared again.
    fake::eeprom.results = {7};
    EXPECT_EQ(7, halvorn_hal_get_card_db_idprom(text, sizeof text, &local_card_info, &sec));
    EXPECT_EQ(0, local_card_info.db_idprom_read);
}

// Up to three secured reads come first, and each refusal, the third included, is followed by a
// reset and a 2000 ms wait. Then up to three unsecured reads follow with no reset between them. A
// failing reset ends the sequence with its own code and without the wait. Security ends as 1 for
// secured, 2 for unsecured and 0 when nothing was read.
TEST_F(HalvornTest, ChassisIdpromSecuredThenUnsecuredUnderTheCardLock) {
    struct Row {
        const char *what;
        std::deque<int> secured, unsecured, reset;
        int rc;
        int32_t security;
        std::vector<std::string> calls;
        std::vector<uint64_t> waits;
    } rows[] = {
        {"secured at once", {}, {}, {}, 0, 1, {"secured"}, {}},
        {"secured on the second try", {5}, {}, {}, 0, 1, {"secured", "reset", "secured"}, {2000}},
        {"unsecured after three refusals",
         {5, 5, 5},
         {},
         {},
         0,
         2,
         {"secured", "reset", "secured", "reset", "secured", "reset", "unsecured"},
         {2000, 2000, 2000}},
        {"reset fails", {5}, {}, {19}, 19, 0, {"secured", "reset"}, {}},
        {"nothing readable",
         {5, 5, 5},
         {5, 5, 5},
         {},
         5,
         0,
         {"secured", "reset", "secured", "reset", "secured", "reset", "unsecured", "unsecured", "unsecured"},
         {2000, 2000, 2000}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fake::reset();
        swd_clock_clear_recorded();
        fake::trz.secured = r.secured;
        fake::trz.unsecured = r.unsecured;
        fake::trz.reset = r.reset;
        uint8_t image[SWD_IDPROM_SIZE];
        char text[256] = "";
        int32_t sec = 0;
        EXPECT_EQ(r.rc, halvorn_hal_get_chassis_idprom(text, sizeof text, image, 0, 0, &sec));
        EXPECT_EQ(r.security, sec);
        EXPECT_EQ(r.calls, fake::trz.calls);
        EXPECT_EQ(r.waits, fake::waits_ms());
        // Every lock the fake recorded must be the one in the card record, so that chip accesses
        // from different callers exclude each other.
        for (pthread_mutex_t *l : fake::trz.locks) EXPECT_EQ(&local_card_info.trz_access_lock, l);
    }
    EXPECT_NE(std::string::npos,
              idprom_trace().find("Failed reading Unsecured Chassis IDPROM from QSC7 device rc5: (chip refused "
                                  "(unsecured))"));
}

TEST_F(HalvornTest, TrustAnchorSlotsHoldTheCardRecordsLock) {
    char text[256] = "";
    EXPECT_EQ(0, halvorn_hal_trz_reset_device(text, sizeof text, &local_card_info));
    uint8_t buf[8];
    uint16_t got = 0;
    EXPECT_EQ(0, halvorn_hal_trz_platform_read(1, 2, &local_card_info, buf, sizeof buf, &got));
    EXPECT_EQ(0, halvorn_hal_trz_platform_write(nullptr, 0, &local_card_info, buf, sizeof buf));
    EXPECT_EQ((std::vector<std::string>{"reset", "read", "write"}), fake::trz.calls);
    for (pthread_mutex_t *l : fake::trz.locks) EXPECT_EQ(&local_card_info.trz_access_lock, l);
    // The single wait belongs to the reset; the read and the write add none.
    EXPECT_EQ(std::vector<uint64_t>{2000}, fake::waits_ms());
    fake::trz.reset = {5};
    EXPECT_EQ(5, halvorn_hal_trz_reset_device(text, sizeof text, &local_card_info));
    EXPECT_STREQ("Failed reseting qsc7 device:0x5 (chip refused (reset))", text);
}

// The FPGA id selects which chassis PIDs are accepted, and a mismatch arms timer 1. An id that is
// unknown or unreadable arms nothing, even with PID OTHER, because there is nothing to compare
// with.
TEST_F(HalvornTest, ChassisPidCheckArmsTheTimer) {
    struct Row {
        const char *what;
        uint32_t fpga_id;
        bool id_fails;
        const char *pid;
        bool armed;
        const char *expected;
    } rows[] = {
        {"right PID", 0x10171fd3, false, "HVN-2RU-CH", false, ""},
        {"second accepted PID", 0x70171fd3, false, "HVN-1RU-EM-CH", false, ""},
        {"neither PID", 0xd0171fd3, false, "OTHER", true, "HVN-1RU-MM-CH"},
        {"wrong PID", 0x20171fd3, false, "OTHER", true, "HVN-1RU-A-CH"},
        {"id outside the table", 0x12345678, false, "OTHER", false, ""},
        {"id unreadable", 0x20171fd3, true, "OTHER", false, ""},
        {"19-character PID", 0x20171fd3, false, "ABCDEFGHIJKLMNOPQRS", true, "HVN-1RU-A-CH"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fake::reset();
        start_chassis_pid_timer = 0;
        // Filling the buffer with x exposes a missing terminator. It holds two fields of text: the
        // PID found, at 0, and the expected one, at 19, which leaves 18 characters and a
        // terminator for the first.
        memset(chassis_timer_arg, 'x', sizeof chassis_timer_arg);
        reg(0x4) = r.fpga_id;
        if (r.id_fails) fake::regs.fail_read[{0, 0x4}] = 5;
        dc_idprom_info_t rec{};
        snprintf(rec.pid, sizeof rec.pid, "%s", r.pid);
        halvorn_hal_check_chassis_idprom(&rec, nullptr);
        void *arg = nullptr;
        EXPECT_EQ(r.armed ? 1 : 0, halvorn_hal_start_a_timer(1, &arg));
        EXPECT_EQ(0, halvorn_hal_start_a_timer(2, &arg));
        if (!r.armed) continue;
        EXPECT_EQ(static_cast<void *>(chassis_timer_arg), arg);
        // Each field is a terminated text: a 19-character PID keeps its first 18.
        EXPECT_EQ(std::string(r.pid).substr(0, 18), std::string(chassis_timer_arg));
        EXPECT_STREQ(r.expected, chassis_timer_arg + 19);
    }
}

// The MAC block: (base, count) in, the slot range and the system block out.
TEST_F(HalvornTest, MacBlockLayout) {
    // A block inside one 4096-address range gives its first 216 addresses to the slots: 1024
    // leaves 808 for the system. A block crossing a boundary keeps only its larger side, and the
    // system starts 48 in. From 0xf00, 1024 addresses put 256 below 0x1000 and 768 above, so the
    // system gets 768 - 48 = 720 from 0x1030. A count of 65536 is cut to 65535, making the last
    // address 0xfffe.
    struct Row {
        const char *what;
        uint64_t base;
        int count;
        int rc;
        uint64_t slot_first, sys_first, sys_last;
        uint16_t sys_count;
        bool autogen;
    } rows[] = {
        {"1024 as programmed", 0x02aabb000000ull, 1024, 0, 0x02aabb000000ull, 0x02aabb0000d8ull, 0x02aabb0003ffull, 1024 - 216, false},
        {"same block", 0x02aabb000000ull, 2048, 0, 0x02aabb000000ull, 0x02aabb0000d8ull, 0x02aabb0007ffull, 2048 - 216, false},
        {"crosses a boundary, more above", 0x02aabb000f00ull, 1024, 0, 0x02aabb001000ull, 0x02aabb001030ull,
         0x02aabb0012ffull, 720, false},
        {"crosses a boundary, more below", 0x02aabb000100ull, 4096, 0, 0x02aabb000100ull, 0x02aabb000130ull,
         0x02aabb000fffull, 0xed0, false},
        {"65536 taken as 65535", 0x02aabb000000ull, 65536, 0, 0x02aabb001000ull, 0x02aabb001030ull,
         0x02aabb00fffeull, 0xefcf, false},
        {"passes the last address", 0xfffffffffc00ull, 2048, 22, 0, 0, 0, 0, false},
        {"too few: generated from the serial", 0x02aabb000000ull, 1023, 0, 0, 0, 0, 0, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fake::syslog.clear();
        // Being static, the record keeps its contents between passes, so without the memset a
        // valid mark from an earlier row would spoil the check after an error.
        static swd_chassis_info_t ch;
        memset(&ch, 0, sizeof ch);
        ch.chassis_type = 0x60010100;
        uint8_t base[6];
        // The most significant byte goes first: 0x02aabb000f00 becomes 02 aa bb 00 0f 00. The
        // lambda v below turns it back into a number.
        for (int i = 0; i < 6; i++) base[i] = uint8_t(r.base >> (8 * (5 - i)));
        char text[256] = "";
        EXPECT_EQ(r.rc, halvorn_hal_process_bp_mac_addr_blk(base, r.count, "SERIAL1", &ch, text, sizeof text));
        EXPECT_EQ(r.autogen, !fake::syslog.empty());
        if (r.rc) {
            EXPECT_EQ(0, ch.slot_mac[0].valid);
            continue;
        }
        auto v = [](const uint8_t m[6]) {
            uint64_t x = 0;
            for (int i = 0; i < 6; i++) x = x << 8 | m[i];
            return x;
        };
        EXPECT_EQ(1, ch.slot_mac[0].valid);
        EXPECT_EQ(216, ch.slot_mac[0].count);
        EXPECT_EQ(v(ch.slot_mac[0].first) + 215, v(ch.slot_mac[0].last));
        EXPECT_EQ(v(ch.mac_base) + ch.mac_count - 1, v(ch.mac_end));
        // Generated addresses have no expected values in the table, so that row is held only to
        // the rules above: 216 slot addresses and inclusive ends that agree with the counts.
        if (r.autogen) continue;
        EXPECT_EQ(r.sys_count, ch.mac_count);
        EXPECT_EQ(r.slot_first, v(ch.slot_mac[0].first));
        EXPECT_EQ(r.sys_first, v(ch.mac_base));
        EXPECT_EQ(r.sys_last, v(ch.mac_end));
    }
}

// The serial number is required even though 2048 addresses are enough to need no generating. A
// refusal leaves the MAC count at 0.
TEST_F(HalvornTest, MacBlockRefusesUnknownChassisAndMissingSerial) {
    static swd_chassis_info_t ch;
    memset(&ch, 0, sizeof ch);
    const uint8_t base[6] = {2, 0, 0, 0, 0, 0};
    char text[256] = "";
    ch.chassis_type = 0x60010107;
    EXPECT_EQ(22, halvorn_hal_process_bp_mac_addr_blk(base, 2048, "S", &ch, text, sizeof text));
    EXPECT_STREQ("invalid chassis type of 0x60010107", text);
    ch.chassis_type = 0x6001020d;
    EXPECT_EQ(22, halvorn_hal_process_bp_mac_addr_blk(base, 2048, nullptr, &ch, text, sizeof text));
    EXPECT_STREQ("NULL chassis serial number", text);
    EXPECT_EQ(0, ch.mac_count);
}

// The fake records the ASIC number of each fix in call order: 0x60020109 has two, 0 before 1, and
// 0x60020100 must cause no call.
TEST_F(HalvornTest, AsicMacFixByBoard) {
    struct Row {
        uint32_t board;
        std::vector<uint32_t> kinds;
    } rows[] = {{0x60020105, {0}}, {0x60020108, {0}}, {0x60020109, {0, 1}}, {0x60020100, {}}};
    for (const Row &r : rows) {
        fake::reset();
        halvorn_hal_asic_mac_startup_fix(r.board);
        EXPECT_EQ(r.kinds, fake::flash.asic_fix) << std::hex << r.board;
    }
}

} // namespace
