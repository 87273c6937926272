// IDPROM reading through the trust-anchor library and the hybrid EEPROMs (both libraries faked
// here, per try), card identification and the chassis serial check.
#include <pthread.h>

#include <set>
#include <vector>

#include "dc_idprom.h"
#include "fakes.h"
#include "idprom_ids.h"
#include "pmbus_bus.h"
#include "swd_seams.h"
#include "swd_util.h"
#include "trz_platform.h"

namespace {

// Both the script and the record of the faked libraries. A list of results is indexed by the
// number of calls recorded so far, so assigning a fresh Trz clears the records and also restarts
// the script at its first entry.
struct Trz {
    std::vector<int> secured_rc; // per try; 0 after the list
    std::vector<trz_dev_desc_t> secured_desc;
    std::vector<uint32_t> reset_bits;
    int reset_rc = 0;
    std::vector<int> sprom_rc; // per call; 0 after the list
    std::vector<std::pair<uint32_t, uint32_t>> sprom; // (region, selector)
    std::vector<int> eeprom_rc;
    std::vector<pmbio_dev_t> eeprom;
    std::vector<uint32_t> eeprom_len;
    int wrong_content = 0;
} g;

// Past the end of the list the answer is 0, so a test lists only the tries that should fail: {5}
// means one failure and then success.
int next(std::vector<int> &v, size_t i) { return i < v.size() ? v[i] : 0; }

} // namespace

extern "C" {
int read_qsc7_idprom_secured(trz_dev_desc_t *d, uint8_t *buf, uint32_t len, char *errbuf, uint32_t size) {
    // The index must be read before the push below, otherwise the first call would take the second
    // entry of the script.
    const int rc = next(g.secured_rc, g.secured_desc.size());
    g.secured_desc.push_back(*d);
    // This text reaches the fallback trace and the reason strings in parentheses, where the tests
    // look for it.
    if (rc) snprintf(errbuf, size, "chip 0x%x refused", unsigned(d->dev_addr));
    else memset(buf, 0x5A, len);
    return rc;
}
// The register and the pulse argument are the same for every device, so they are checked here on
// each call; only the bits vary and are recorded.
int qsc7_set_reset_device(uint32_t reg, char *errbuf, uint32_t size, uint32_t bits, uint32_t pulse, trz_dev_desc_t *) {
    EXPECT_EQ(reg, 0x84u);
    EXPECT_EQ(pulse, 1u);
    g.reset_bits.push_back(bits);
    if (g.reset_rc) snprintf(errbuf, size, "reset line stuck");
    return g.reset_rc;
}
int ins_read_sprom_page(uint32_t region, uint8_t *buf, uint32_t len, uint8_t selector, uint32_t addr) {
    EXPECT_EQ(len, 676u);
    EXPECT_EQ(addr, 0u);
    const int rc = next(g.sprom_rc, g.sprom.size());
    g.sprom.push_back({region, selector});
    // The fill differs from the 0x5A of the secured read, so one byte of an image tells which
    // source supplied it. On failure the buffer stays as it was.
    if (!rc) memset(buf, 0xA5, len);
    return rc;
}
// The buffer is left unfilled even on success, so tests of this road can judge the codes, the
// addressing and the number of reads, but not the content.
int read_eeprom_idprom(pmbio_dev_t *dev, uint8_t *, uint32_t len, char *err, uint32_t err_len) {
    const int rc = next(g.eeprom_rc, g.eeprom.size());
    g.eeprom.push_back(*dev);
    g.eeprom_len.push_back(len);
    if (rc) snprintf(err, err_len, "no acknowledge");
    return rc;
}
// Counts the reports and hands back the record of another message, so the caller still gets a real
// one.
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_wrong_idprom_content_getfn(void) {
    g.wrong_content++;
    return ysm_msg_rec_slotwarden_bad_chassis_mac_addr_getfn();
}
}

namespace {

class Idprom : public HalTest {
protected:
    void SetUp() override {
        HalTest::SetUp();
        // A fresh script for each test, since g is shared by the whole file. Clearing the clock's
        // records as well makes waits_ms start from an empty list.
        g = Trz{};
        card_.flags = 0x1234;
        swd_clock_record(1);
        swd_clock_clear_recorded();
    }
    std::vector<uint64_t> waits_ms() {
        // The first call passes no buffer and is used for the count alone; the second fills the
        // vector. Each recorded value is divided by 1000, so 2000000 comes back as 2000.
        std::vector<uint64_t> w(swd_clock_recorded(nullptr, 0));
        swd_clock_recorded(w.data(), w.size());
        for (auto &x : w) x /= 1000;
        return w;
    }
    std::string idprom_trace() const { return ring_since(pqx7k_hal_vtrace_idprom, idprom_mark_); }
    swd_card_info_t card_{};
    char why_[256] = "";
    int32_t sec_ = 0;
};

// What one card type expects: the three registers, the selector, the reset bits, and whether the
// bus has to be selected first.
struct DescCase {
    uint32_t card_type, ctrl, lo, hi, selector, reset;
    bool bus_select;
};
class CardDesc : public Idprom, public ::testing::WithParamInterface<DescCase> {};

TEST_P(CardDesc, DescriptorByCardType) {
    const DescCase &c = GetParam();
    card_.card_type = c.card_type;
    // A single refusal makes the library reset the chip and try again, so one run shows both the
    // descriptor and the reset bits. The second try finds the script at its end and succeeds,
    // which sets sec_ to 1.
    g.secured_rc = {5};
    ASSERT_EQ(pqx7k_hal_get_card_idprom(why_, sizeof why_, 0, &card_, &sec_), 0);
    EXPECT_EQ(sec_, 1);
    ASSERT_EQ(g.secured_desc.size(), 2u);
    const trz_dev_desc_t &d = g.secured_desc[0];
    EXPECT_EQ(d.ctrl_reg, c.ctrl);
    EXPECT_EQ(d.lower_data_reg, c.lo);
    EXPECT_EQ(d.upper_data_reg, c.hi);
    EXPECT_EQ(d.dev_addr, 0x70u);
    EXPECT_EQ(d.selector, c.selector);
    EXPECT_EQ(d.wiring, TRZ_WIRING_I2C);
    // The descriptor has to point at the lock inside the caller's card, not at a copy, or two
    // users of the same card would not exclude each other.
    EXPECT_EQ(d.lock, &card_.trz_access_lock);
    EXPECT_EQ(g.reset_bits, std::vector<uint32_t>{c.reset});
    // Just the first logged write is compared, so the select has to come before any other write to
    // instance 0. The empty check guards the index.
    const bool selected = !fake::regs.writes.empty() && fake::regs.writes[0] == std::make_pair(0x380u, 8u);
    EXPECT_EQ(selected, c.bus_select);
}
// LC and RP are reached through a register set with selector 0, while FC and SC have zero
// registers and selector 0x34 instead. LC is the one type that needs the bus select.
INSTANTIATE_TEST_SUITE_P(Types, CardDesc,
                         ::testing::Values(DescCase{SWD_CARD_TYPE_LC, 0x244, 0x298, 0x29C, 0, 4, true},
                                           DescCase{SWD_CARD_TYPE_RP, 0x20C, 0x2A8, 0x2AC, 0, 16, false},
                                           DescCase{SWD_CARD_TYPE_FC, 0, 0, 0, 0x34, 4, false},
                                           DescCase{SWD_CARD_TYPE_SC, 0, 0, 0, 0x34, 4, false}));

// The type is checked before the hardware is touched, so neither a chip read nor a register write
// may be seen.
TEST_F(Idprom, UnknownCardTypeIs22AtOnce) {
    card_.card_type = 7;
    EXPECT_EQ(pqx7k_hal_get_card_idprom(why_, sizeof why_, 0, &card_, &sec_), 22);
    EXPECT_TRUE(g.secured_desc.empty());
    EXPECT_TRUE(fake::regs.writes.empty());
}

// Codes 5 and 16 are treated alike here. Each of the three failures is followed by a reset and a
// 2000 ms wait, the last one included, and then the unsecured copy is read once and reported as
// sec_ 2.
TEST_F(Idprom, ThreeSecuredFailuresFallBackToTheUnsecuredCopy) {
    card_.card_type = SWD_CARD_TYPE_RP;
    g.secured_rc = {5, 16, 5};
    ASSERT_EQ(pqx7k_hal_get_card_idprom(why_, sizeof why_, 0, &card_, &sec_), 0);
    EXPECT_EQ(sec_, 2);
    EXPECT_EQ(g.secured_desc.size(), 3u);
    EXPECT_EQ(g.reset_bits, (std::vector<uint32_t>{16, 16, 16}));
    EXPECT_EQ(waits_ms(), (std::vector<uint64_t>{2000, 2000, 2000}));
    ASSERT_EQ(g.sprom.size(), 1u);
    EXPECT_EQ(g.sprom[0], std::make_pair(0u, 0x34u));
    EXPECT_EQ(card_.raw_idprom[0], 0xA5);
    EXPECT_NE(idprom_trace().find("Failed reading Secure IDPROM for Local card:5 (chip 0x70 refused) - Falling back"),
              std::string::npos);

    // With the unsecured read failing too, its code is returned and the reason text speaks of that
    // read alone, without the chip's refusal.
    g = Trz{};
    g.secured_rc = {5, 5, 5};
    g.sprom_rc = {5};
    EXPECT_EQ(pqx7k_hal_get_card_idprom(why_, sizeof why_, 0, &card_, &sec_), 5);
    EXPECT_EQ(sec_, 2);
    EXPECT_STREQ(why_, "Failed reading un-secured IDPROM content err:0x5");
}

// The reset's code 110 replaces the chip's code 5. The read stops there: no wait, no second try
// and no fallback to the unsecured copy.
TEST_F(Idprom, FailedResetEndsTheReadWithItsCode) {
    card_.card_type = SWD_CARD_TYPE_LC;
    g.secured_rc = {5};
    g.reset_rc = 110;
    EXPECT_EQ(pqx7k_hal_get_card_idprom(why_, sizeof why_, 0, &card_, &sec_), 110);
    EXPECT_EQ(g.secured_desc.size(), 1u);
    EXPECT_TRUE(g.sprom.empty());
    EXPECT_TRUE(waits_ms().empty());
    EXPECT_NE(idprom_trace().find("Failed set-reset on Local card QSC7device cannot read Secured IDPROM rc:110 "
                                  "(reset line stuck)"),
              std::string::npos);
}

// Each of the two refusals causes one reset, hence two entries of 8. The third try goes to the
// second chip and succeeds, so no third reset follows.
TEST_F(Idprom, ChassisTriesChip0x70TwiceThen0x71) {
    uint8_t img[676];
    g.secured_rc = {5, 5};
    ASSERT_EQ(pqx7k_hal_get_chassis_idprom(why_, sizeof why_, img, 27, 0x12, &sec_), 0);
    EXPECT_EQ(sec_, 1);
    ASSERT_EQ(g.secured_desc.size(), 3u);
    EXPECT_EQ(g.secured_desc[0].dev_addr, 0x70u);
    EXPECT_EQ(g.secured_desc[1].dev_addr, 0x70u);
    EXPECT_EQ(g.secured_desc[2].dev_addr, 0x71u);
    EXPECT_EQ(g.secured_desc[2].ctrl_reg, 0x200u);
    EXPECT_EQ(g.secured_desc[2].lower_data_reg, 0x2A0u);
    EXPECT_EQ(g.secured_desc[2].upper_data_reg, 0x2A4u);
    // This call takes no card, so the lock cannot be a card's own; the test only requires that
    // there is one.
    EXPECT_NE(g.secured_desc[2].lock, nullptr);
    EXPECT_EQ(g.reset_bits, (std::vector<uint32_t>{8, 8}));
    EXPECT_NE(idprom_trace().find("Reading Secure Chassis IDPROM from QSC7 chip::0x71 Succeeded!"), std::string::npos);
}

// Five reads in a row: three secured ones, then region 1, then region 2. The selector 0x12 given
// by the caller is passed on unchanged to both unsecured reads.
TEST_F(Idprom, ChassisFallsBackToTheFirstThenTheSecondUnsecuredCopy) {
    uint8_t img[676];
    g.secured_rc = {5, 5, 5};
    g.sprom_rc = {5};
    ASSERT_EQ(pqx7k_hal_get_chassis_idprom(why_, sizeof why_, img, 27, 0x12, &sec_), 0);
    EXPECT_EQ(sec_, 2);
    EXPECT_EQ(g.sprom, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0x12}, {2, 0x12}}));

    // When both copies fail the result is 16, although the reads themselves gave 5 and 6. Those
    // codes survive only in the reason text, where the first copy's failure, with the last chip
    // refusal inside it, is nested in the second's.
    g = Trz{};
    g.secured_rc = {5, 5, 5};
    g.sprom_rc = {5, 6};
    EXPECT_EQ(pqx7k_hal_get_chassis_idprom(why_, sizeof why_, img, 27, 0x12, &sec_), 16);
    EXPECT_EQ(sec_, 2);
    EXPECT_STREQ(why_, "2nd Un-secured Chassis IDPROM failed RP-slot#27 err= 6 (1st Un-secured Chassis IDPROM failed "
                       "RP-slot#27 err= 5 (chip 0x71 refused) falling to 2nd)");
}

// Codes 11 and 16 are retried up to five reads in all, and any other failure ends the loop at
// once. The first case lists seven failures so that the cap is what stops it: with a list of just
// five, a sixth read would succeed and hide the difference. In the second case the third read
// succeeds.
TEST_F(Idprom, HybridEepromRetriesOnlyNoAcknowledgeAndBusy) {
    struct {
        std::vector<int> rcs;
        int result;
        size_t reads;
    } cases[] = {{{16, 16, 16, 16, 16, 16, 16}, 16, 5}, {{11, 16, 0}, 0, 3}, {{5}, 5, 1}, {{}, 0, 1}};
    for (const auto &c : cases) {
        g = Trz{};
        g.eeprom_rc = c.rcs;
        EXPECT_EQ(hybrid_hal_get_card_idprom(why_, sizeof why_, 0, &card_, &sec_), c.result);
        EXPECT_EQ(g.eeprom.size(), c.reads);
        EXPECT_EQ(sec_, 2);
    }
    // Refers to an element of g.eeprom from the last case, so it must not be used once g is
    // replaced below.
    const pmbio_dev_t &d = g.eeprom[0];
    EXPECT_EQ(d.iofpga_inst, 0);
    EXPECT_EQ(d.dev_add, 0x52u);
    EXPECT_EQ(d.dev_id, 1u);
    EXPECT_EQ(d.dlen, 4u);
    EXPECT_EQ(d.dev_ctrl_reg, 0x20Cu);
    EXPECT_EQ(d.dev_data_reg, 0x2A8u);
    EXPECT_EQ(g.eeprom_len[0], 676u);

    // The chassis EEPROM has the same five-read cap and image size as the card's, but sits behind
    // its own pair of registers.
    g = Trz{};
    g.eeprom_rc = {16, 16, 16, 16, 16};
    uint8_t img[676];
    EXPECT_EQ(hybrid_hal_get_chassis_idprom(why_, sizeof why_, img, 1, 0, &sec_), 16);
    ASSERT_EQ(g.eeprom.size(), 5u);
    EXPECT_EQ(g.eeprom[0].dev_ctrl_reg, 0x260u);
    EXPECT_EQ(g.eeprom[0].dev_data_reg, 0x264u);
    EXPECT_EQ(g.eeprom_len[0], 676u);
}

// Identification: the parsed fields after slot 34, and the raw image's PID.
struct IdCase {
    const char *name;
    uint32_t card_type, fpga_id, board;
    const char *pid;
    uint32_t macs;
    uint32_t want_board;
    const char *want_pid;
    // How many wrong-content reports the row must raise, one for each field that is corrected.
    int reports;
};
class Identify : public Idprom, public ::testing::WithParamInterface<IdCase> {};

TEST_P(Identify, CorrectsWhatTheTableExpects) {
    const IdCase &c = GetParam();
    card_.card_type = c.card_type;
    // The library identifies the card by this register together with the card type, so it has to
    // be set before the card is processed.
    fake::reg(0x4) = c.fpga_id;
    dc_idprom_info_t rec{};
    snprintf(rec.pid, sizeof rec.pid, "%s", c.pid);
    snprintf(rec.serial_num, sizeof rec.serial_num, "SN123");
    rec.board_type = c.board;
    rec.mac_size = c.macs;
    // The raw image is built from the record before any correction, so it starts out with the same
    // wrong PID. Without that the final check could not show that the image was rewritten.
    ASSERT_EQ(dc_create_card_raw_idprom(c.card_type, &rec, card_.raw_idprom, 676, why_, sizeof why_), 0) << why_;
    pqx7k_hal_process_card_idprom(&rec, &card_);
    EXPECT_EQ(rec.board_type, c.want_board);
    EXPECT_STREQ(rec.pid, c.want_pid);
    EXPECT_EQ(g.wrong_content, c.reports);
    dc_idprom_info_t raw{};
    ASSERT_EQ(dc_extract_card_idprom_content(c.card_type, card_.raw_idprom, 676, &raw, why_, sizeof why_), 0) << why_;
    EXPECT_STREQ(raw.pid, c.want_pid); // the image carries the corrected PID
}
// RpWrongBoardAndPid expects two reports because board 27009 and PID XYZ are both replaced. An
// FPGA id that is not in the table leaves everything alone, even an odd PID. For LC an older PID
// is renamed, but an unrelated one is kept without a report. No row leaves the MAC size at 0, so
// generated addresses stay out of these cases.
INSTANTIATE_TEST_SUITE_P(
    Table, Identify,
    ::testing::Values(
        IdCase{"RpRight", SWD_CARD_TYPE_RP, 0x1573247, 27024, "PQX7K-RP-E2", 18, 27024, "PQX7K-RP-E2", 0},
        IdCase{"RpWrongBoardAndPid", SWD_CARD_TYPE_RP, 0x1573247, 27009, "XYZ", 18, 27024, "PQX7K-RP-E2", 2},
        IdCase{"PidPrefixKept", SWD_CARD_TYPE_FC, 0x1466281, 27003, "PQX7K-FC", 2, 27003, "PQX7K-FC", 0},
        IdCase{"EmptyPidRewritten", SWD_CARD_TYPE_SC, 0x1232039, 21005, "", 2, 21005, "PQX7K-SC", 1},
        IdCase{"UnknownFpgaUntouched", SWD_CARD_TYPE_RP, 0x1, 5, "ANY", 18, 5, "ANY", 0},
        IdCase{"LcOlderPidRenamed", SWD_CARD_TYPE_LC, 0x1601000, 27010, "PQX-LC36-FH", 18, 27010, "PQX7K-LC36-FH", 1},
        IdCase{"LcOtherPidKept", SWD_CARD_TYPE_LC, 0x1601000, 27010, "PQX7K-OTHER", 18, 27010, "PQX7K-OTHER", 0},
        IdCase{"LcFamilyOlderByBoard", SWD_CARD_TYPE_LC, 0x11986A, 27006, "PQX-LC-OLD", 18, 27006, "PQX7K-LC-36H", 1}),
    [](const auto &info) { return std::string(info.param.name); });

// The record carries only a serial number, so its MAC size is 0. The library then picks the size
// by card type, 18 for LC and 2 for FC, and derives the base from the serial; the result must
// equal what the shared generator gives for the same text.
TEST_F(Idprom, MissingMacBlockIsGeneratedFromTheSerial) {
    for (uint32_t type : {SWD_CARD_TYPE_LC, SWD_CARD_TYPE_FC}) {
        card_.card_type = type;
        dc_idprom_info_t rec{};
        snprintf(rec.serial_num, sizeof rec.serial_num, "FOC1234X");
        pqx7k_hal_process_card_idprom(&rec, &card_);
        EXPECT_EQ(rec.mac_size, type == SWD_CARD_TYPE_LC ? 18u : 2u);
        uint8_t want[6];
        swd_generate_base_mac_address(want, "FOC1234X", false);
        EXPECT_EQ(memcmp(rec.mac_base, want, 6), 0);
    }
    EXPECT_NE(idprom_trace().find("no MAC address programmed,  generating MAC address based on S/N FOC1234X"),
              std::string::npos);
}

// The empty serial is replaced and reported once. The second call has a real serial, so the text
// must survive and the count must stay at 1.
TEST_F(Idprom, ChassisWithoutSerialGetsThePlaceholder) {
    swd_chassis_info_t ch{};
    dc_idprom_info_t rec{};
    pqx7k_hal_check_chassis_idprom(&rec, &ch);
    EXPECT_EQ(strlen(rec.serial_num), 11u);
    EXPECT_EQ(g.wrong_content, 1);
    snprintf(rec.serial_num, sizeof rec.serial_num, "REAL1");
    pqx7k_hal_check_chassis_idprom(&rec, &ch);
    EXPECT_STREQ(rec.serial_num, "REAL1");
    EXPECT_EQ(g.wrong_content, 1);
    pqx7k_hal_process_card_idprom(nullptr, &card_); // traced, nothing else
}

} // namespace

namespace {

TEST(IdTable, RowsAreWellFormedAndUnique) {
    using namespace pqx7k;
    // Card type and FPGA id together form the key of a row, so a pair that appears twice would
    // make the identification ambiguous.
    std::set<std::pair<uint32_t, uint32_t>> keys;
    for (size_t i = 0; i < kIdRowCount; i++) {
        const IdRow &r = kIdRows[i];
        EXPECT_TRUE(keys.insert({r.card_type, r.fpga_id}).second) << r.pid;
        // A PID longer than the copy limit could not be written into the image whole, and an empty
        // one could not correct anything.
        EXPECT_TRUE(r.board && r.pid && *r.pid && strlen(r.pid) <= SWD_PID_COPY_MAX) << i;
    }
    // The LC variants can be told apart by either value, so both columns have to be unique on
    // their own.
    std::set<uint32_t> asics, boards;
    for (size_t i = 0; i < kLcVariantCount; i++) {
        EXPECT_TRUE(asics.insert(kLcVariants[i].asics).second);
        EXPECT_TRUE(boards.insert(kLcVariants[i].board).second);
        EXPECT_NE(strstr(kLcVariants[i].pid, kLcFamilyWord), nullptr) << "a renamed PID is again of the family";
    }
    // A rename row is meant for PIDs of the older form, so its old name must contain the older
    // prefix, and its new name must fit the copy limit.
    for (size_t i = 0; i < kLcRenameCount; i++) {
        EXPECT_NE(strstr(kLcRenames[i].older, kLcOlderPrefix), nullptr);
        EXPECT_LE(strlen(kLcRenames[i].pid), SWD_PID_COPY_MAX);
    }
    // The family word and the older prefix never match each other's PIDs.
    EXPECT_EQ(strstr(kLcOlderPrefix, kLcFamilyWord), nullptr);
    EXPECT_EQ(strstr(kLcFamilyWord, kLcOlderPrefix), nullptr);
    EXPECT_EQ(strlen(kPlaceholderChassisSerial), 11u);
}

} // namespace
