// Bus set-up by board, the power pre-check, dispatch and every vendor's version block.
#include "psu_fw_fixture.h"

namespace {

// Each row starts the simulator afresh with one supply, or with none when the keys are empty, and
// reads the version through the vendor code. A successful read packs the four parts one per byte,
// except for Delta, where 3.10 becomes 3 in the upper half and 10 in the lower, 0x3000A.
TEST_F(PsuFw, VersionOfEachVendorFromItsBlock) {
    struct Case {
        int code;
        std::string keys;
        int rc;
        // 0xDEAD is the value the variable holds before the call, so a failing row expects the
        // caller's version to be left untouched.
        uint32_t version;
        // Only the start of the message is compared, so an empty text accepts any message.
        const char *text;
    } cases[] = {
        {1, "vendor=bel2ru version=1.2.3.4", 0, 0x01020304, "PSU_FW_LIB: FW read success 0x1020304 "},
        {2, "vendor=bel1ru version=1.2.3.4", 0, 0x01020304, "PSU_FW_LIB: FW read success 0x1020304 "},
        {5, "vendor=flex version=5.6.7.8", 0, 0x05060708, "PSU_FW_LIB: FW read success 0x5060708 "},
        {6, "vendor=liteon version=0.1.2.3", 0, 0x010203, "multi_byte_val 0 0x"},
        {7, "vendor=liteon version=0.9.0.4", 0, 0x090004, "multi_byte_val 0 0x"},
        {8, "vendor=delta version=3.10.0.0", 0, 3u << 16 | 10, "0:0x333008, 1:0x303100, 2:0x0, FW: 0x3000a"},
        {11, "vendor=sony version=1.0.2.3", 0, 0x01000203, ""},
        {13, "vendor=liteon1ru version=4.3.2.1", 0, 0x04030201, ""},
        {14, "vendor=liteon1ru version=4.3.2.1", 0, 0x04030201, ""},
        // A Bel 2RU block whose count byte is not 6.
        {1, "vendor=bel2ru 0xF5=0x04030205", 16, 0xDEAD, "PSU_FW_LIB-Failed reading FW err:(Bytes sent :5"},
        {4, "vendor=flex", 22, 0xDEAD, "PSU vendor not supported"},
        {3, "vendor=flex", 22, 0xDEAD, "Incorrect PSU vendor option"},
        {15, "vendor=flex", 22, 0xDEAD, "Incorrect PSU vendor option"},
        // No supply answers: most vendors give 13, Bel 2RU and Sony the read's code.
        {5, "", 13, 0xDEAD, "PSU_FW_LIB-Failed reading FW err:("},
        {13, "", 13, 0xDEAD, "Failed to read fw version, err:("},
        {11, "", -1, 0xDEAD, "Version read failed "},
    };
    for (const auto &c : cases) {
        start(c.keys.empty() ? "" : c.keys);
        // A fatal assertion inside start() returns from start() alone, so the test has to stop
        // itself before it uses a simulator that did not come up.
        if (HasFatalFailure()) return;
        uint32_t v = 0xDEAD;
        EXPECT_EQ(psu_get_fw_ver(0, c.code, &v, err_, sizeof err_), c.rc) << c.code << " " << c.keys << ": " << err_;
        EXPECT_EQ(v, c.version) << c.code << " " << c.keys;
        EXPECT_EQ(std::string(err_).rfind(c.text, 0), 0u) << c.code << " " << err_;
    }
}

TEST_F(PsuFw, VersionArguments) {
    start("vendor=flex version=1.2.3.4");
    uint32_t v = 7;
    // Without a message buffer the call is refused with 22 before the version is written, so v
    // keeps its 7.
    EXPECT_EQ(psu_get_fw_ver(0, 5, &v, nullptr, 0), 22);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(psu_get_fw_ver(0, 5, nullptr, err_, sizeof err_), 12);
    EXPECT_STREQ(err_, "PSU_FW_LIB- FW version cannot be NULL ");
    EXPECT_EQ(psu_get_fw_ver(4, 5, &v, err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "rc:-1 (Invalid PSU index 4.)");
    EXPECT_EQ(psu_get_fw_ver(2, 5, &v, err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "rc:-1 (pm2 instance incorrect )");
    // All the refusals above have to come before the first bus transfer.
    EXPECT_TRUE(xfers().empty());
    // The serial number block of the supply.
    start("vendor=flex serial=SN-0123456789ABCDE");
    uint8_t sn[4 * 19] = {};
    ASSERT_EQ(get_vendor_sn_pwr_psu(0, err_, sizeof err_, sn, 19), 0) << err_;
    // The first byte is the length of the text, so 19 bytes hold the count and the 18 characters
    // of the serial number.
    EXPECT_EQ(sn[0], 18);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sn + 1), 18), "SN-0123456789ABCDE");
    // Monitoring registers answer from the supply's table.
    start("vendor=sony 0x8B=0x1A2B 0x79=0x0042");
    pmbio_dev_t d{};
    uint32_t w[19];
    // This fills in the controller, address and mutexes that pmbio_read needs, so it has to come
    // before the reads. The final 0 leaves out the power pre-check.
    ASSERT_EQ(check_fill_ctrl_data_reg(&d, 0, w, err_, sizeof err_, 0), 0) << err_;
    d.command = 0x8B;
    d.dlen = 2;
    ASSERT_EQ(pmbio_read(&d, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(d.data, 0x1A2Bu);
    // Only the command changes; the length of 2 and the bus set-up carry over from the read
    // before.
    d.command = 0x79;
    ASSERT_EQ(pmbio_read(&d, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(d.data, 0x42u);
}

TEST_F(PsuFw, SetUpByBoard) {
    start("vendor=flex");
    struct Case {
        uint32_t board;
        int psu;
        // The pre-check counts the bits set for powered supplies: 0x3 << 24 gives 2 and is refused
        // where 3 are needed, while 0xB << 24 has three bits set and passes.
        uint32_t powered_reg, powered;
        // With check 0 the powered register has no say, which is how board 0x30171FD3, refused
        // with check 1, still gets its set-up.
        int check, rc;
        const char *text;
        uint8_t inst;
        // nwin is the number of data windows the board's controller has, 5 or 19; win0 and win1
        // are the first two.
        uint32_t ctrl, addr, win0, win1, nwin;
    } cases[] = {
        {0x10171FD3, 0, 0x130, 0x3u << 24, 1, 1,
         "Please ensure at least 3 Power modules have power cables plugged in before upgrade start current availale :2 psu_sts reg = 0x3000000 ",
         0, 0, 0, 0, 0, 0},
        {0x10171FD3, 0, 0x130, 0xBu << 24, 1, 0, "", 2, 0x2C4, 0x58, 0x2CC, 0x330, 5},
        {0x40171FD3, 3, 0x130, 0xFu << 24, 1, 0, "", 1, 0x2A0, 0x58, 0x2B0, 0x320, 5},
        // Readable, but no pre-check row: least number and count show 0.
        {0x30171FD3, 0, 0x134, 0xC0000, 1, 1,
         "Please ensure at least 0 Power modules have power cables plugged in before upgrade start current availale :0 psu_sts reg = 0x0 ",
         0, 0, 0, 0, 0, 0},
        {0x30171FD3, 0, 0x134, 0, 0, 0, "", 1, 0x234, 0x5A, 0x294, 0x330, 19},
        {0x30171FD3, 1, 0x134, 0, 0, 0, "", 1, 0x230, 0x5A, 0x290, 0x320, 19},
        {0xA0171FD3, 1, 0x134, 0x40000, 1, 1,
         "Please ensure at least 2 Power modules have power cables plugged in before upgrade start current availale :1 psu_sts reg = 0x40000 ",
         0, 0, 0, 0, 0, 0},
        {0x70971FD3, 0, 0x134, 0x300000, 1, 0, "", 1, 0x230, 0x5E, 0x290, 0x320, 19},
        {0x60171FD3, 2, 0x134, 0xC0000, 1, -1, "pm2 instance incorrect ", 0, 0, 0, 0, 0, 0},
        {0x60171FD3, 4, 0x134, 0xC0000, 1, -1, "Invalid PSU index 4.", 0, 0, 0, 0, 0, 0},
        {0x12345678, 0, 0x134, 0, 0, -1, "PSU firmware access is supported on the fixed chassis boards", 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(iofpga_pci_write_memory_v2(0x4, c.board, 0), 0);
        ASSERT_EQ(iofpga_pci_write_memory_v2(c.powered_reg, c.powered, 1), 0);
        pmbio_dev_t d{};
        uint32_t win[19];
        // The array is filled with a non-zero pattern first, so the zeros expected past the last
        // window must have been written by the call.
        std::fill(std::begin(win), std::end(win), 0xEEEEEEEEu);
        err_[0] = '\0';
        EXPECT_EQ(check_fill_ctrl_data_reg(&d, c.psu, win, err_, sizeof err_, c.check), c.rc) << std::hex << c.board << " " << err_;
        EXPECT_EQ(std::string(err_).rfind(c.text, 0), 0u) << err_;
        // A refused row has no set-up to compare, and its remaining columns are only zeros.
        if (c.rc) continue;
        EXPECT_EQ(d.iofpga_inst, c.inst);
        EXPECT_EQ(d.dev_ctrl_reg, c.ctrl);
        EXPECT_EQ(d.dev_add, c.addr);
        EXPECT_EQ(d.dev_data_reg, c.win0);
        EXPECT_EQ(win[0], c.win0);
        EXPECT_EQ(win[1], c.win1);
        EXPECT_NE(d.rd_mutex, nullptr);
        // Reads and writes of one supply share a mutex, so the two cannot overlap on its bus.
        EXPECT_EQ(d.rd_mutex, d.wr_mutex);
        // The entries in use must be non-zero and the rest zero: with nwin 5, entries 0 to 4 are
        // set and 5 to 18 are clear.
        for (uint32_t i = 0; i < 19; ++i) EXPECT_EQ(win[i] != 0, i < c.nwin) << i;
        // Only the long tables have an entry 18 in use. The second window tells the two apart: the
        // one with 0x330 ends at 0x4A8, the one with 0x320 at 0x448. A five-window row can have
        // 0x330 as well, so nwin is tested first.
        if (c.nwin == 19) {
            EXPECT_EQ(win[18], c.win1 == 0x330 ? 0x4A8u : 0x448u);
        }
    }
    // One mutex per PSU index, kept in its cell.
    pmbio_dev_t a{}, b{};
    uint32_t w[19];
    // The loop ends on an unsupported board id, so the fixture's board has to be put back or both
    // set-ups below would fail with -1.
    ASSERT_EQ(iofpga_pci_write_memory_v2(0x4, kBoard, 0), 0);
    ASSERT_EQ(check_fill_ctrl_data_reg(&a, 0, w, err_, sizeof err_, 0), 0);
    ASSERT_EQ(check_fill_ctrl_data_reg(&b, 1, w, err_, sizeof err_, 0), 0);
    EXPECT_EQ(a.rd_mutex, lock_pem_0);
    EXPECT_EQ(b.rd_mutex, lock_pem_1);
    EXPECT_NE(a.rd_mutex, b.rd_mutex);
    EXPECT_TRUE(xfers().empty());
}

TEST_F(PsuFw, DispatchWithoutAnUpgrade) {
    start("vendor=delta version=3.10.0.0");
    testing::internal::CaptureStdout();
    // Code 2 counts as a success without the file being opened, so a path that does not exist
    // still gives 0.
    EXPECT_EQ(psu_upgrade_fw(0, 2, 1, "/nonexistent", nullptr, err_, sizeof err_), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Skipping FW upgrade for BEL 1RU PSU as not supported yet\n");
    // Code 8 has its version read in the table above, yet an upgrade with it is refused like an
    // unknown code.
    EXPECT_EQ(psu_upgrade_fw(0, 8, 1, "/nonexistent", nullptr, err_, sizeof err_), 22);
    EXPECT_STREQ(err_, "Incorrect PSU vendor option");
    EXPECT_EQ(psu_upgrade_fw(0, 4, 1, "/nonexistent", nullptr, err_, sizeof err_), 22);
    EXPECT_STREQ(err_, "PSU vendor not supported");
    // The largest unsigned code must be refused too, and not wrap round to a valid one.
    EXPECT_EQ(psu_upgrade_fw(0, 0xFFFFFFFFu, 1, "/nonexistent", nullptr, err_, sizeof err_), 22);
    EXPECT_TRUE(xfers().empty());
}

TEST(PsuFwChecks, CrcAndPecKnownAnswers) {
    const uint8_t s[] = "123456789";
    // The length 9 leaves out the string's terminating zero. 0xBB3D is the known CRC-16 result for
    // these digits with a start value of 0, so the 0xFFFF for empty input is a case of its own and
    // not the start value coming back.
    EXPECT_EQ(calc_crc16(s, 9), 0xBB3Du);
    EXPECT_EQ(calc_crc16_lit(s, 9), 0xBB3Du);
    EXPECT_EQ(calc_crc16(s, 0), 0xFFFFu); // the empty input's value the supplies expect
    EXPECT_EQ(cal_pec(0, 9, s), 0xF4);
    EXPECT_EQ(cal_pec_lit(0, 9, s), 0xF4);
    for (int i = 0; i < 256; ++i) {
        const uint8_t b = static_cast<uint8_t>(i);
        // From a start value of 0, the PEC of a single byte is the table entry at that index, so
        // this loop checks all 256 entries against the function, and the next line holds the two
        // tables equal.
        EXPECT_EQ(crc8_table[i], cal_pec(0, 1, &b));
        EXPECT_EQ(crc8_table[i], crc8_table_lit[i]);
    }
    const uint8_t wp[] = {0xB0, 0x10, 0x00};
    // The first argument is the running PEC, so a message may be checked in pieces: two bytes,
    // then the third with that result as its start, equal all three at once.
    EXPECT_EQ(cal_pec(cal_pec(0, 2, wp), 1, wp + 2), cal_pec(0, 3, wp));
}

} // namespace
