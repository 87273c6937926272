// The trust-anchor library against the simulated chips: the I/O FPGA's I2C controllers of route
// processors and line cards, the mailbox window, the trust-anchor device of fabric cards and the
// serial-PROM pages; scripted failures per try and per chip.
#include <cstring>
#include <regex>

#include "dc_idprom.h"
#include "iofpga_fixture.h"
#include "swd_sim_trz.h"
#include "trz_platform.h"
#include "trz_wire.h"

namespace {

// Runs the trust-anchor library's reads, resets, pass-through and flash calls against simulated
// chips, and checks the returned status, the message and the simulator's own per-chip counters.
// The fixture adds chip settings to the base scenario; a test then selects a card, describes the
// road to a chip in a descriptor, and may script a failure before the call it should hit.
// Controller tests reach registers through the I/O FPGA library's callbacks, so the card is set up
// first. Mailbox tests use callbacks over a window they map themselves and share through one
// global pointer. The last test needs no chassis and checks the scenario parser alone.
class TrzChip : public SimChassis {
protected:
    // The patterns stop at the newline, so the settings land at the end of the existing lines for
    // cards 27 and 21. A pattern that matches nothing leaves the text as it was, without an error.
    // Card 3 is appended as a line of its own, which needs the base text to end in a newline.
    std::string scenario_text() override {
        std::string s = SimChassis::scenario_text();
        s = std::regex_replace(s, std::regex("(card 27 RP[^\n]*)"), "$1 trz.pid=PQX-RP-T trz.serial=SN27 trz.fail=2");
        s = std::regex_replace(s, std::regex("(card 21 FC[^\n]*)"), "$1 trz.db_pid=PQX-DB-T trz.sprom_fail=0");
        return s + "card 3 LC board=0x6982 fpga_id=0x1601000 devid=0x101 bar=0x10000000 trz.mailbox=1792\n";
    }
    // The list holds the slots used by the tests on this fixture and the one derived from it; a
    // test on a further slot must add it here.
    void TearDown() override {
        for (int s : {27, 1, 21, 3}) swd_sim_trz_forget(view(s).c_str());
        SimChassis::TearDown();
    }
    // Fields not set here stay zero, including the wiring and the mailbox ones. The three register
    // offsets choose the controller and addr the chip behind it, so tests switch chips by changing
    // dev_addr alone.
    static trz_dev_desc_t i2c(uint32_t ctrl, uint32_t lo, uint32_t hi, uint32_t addr) {
        trz_dev_desc_t d{};
        d.ctrl_reg = ctrl;
        d.lower_data_reg = lo;
        d.upper_data_reg = hi;
        d.dev_addr = addr;
        d.reg_read = iofpga_pci_read_memory_v2;
        d.reg_write = iofpga_pci_write_memory_v2;
        return d;
    }
    // On failure this returns the extractor's message in place of a PID, so a failed comparison
    // prints the reason.
    static std::string pid_of(const uint8_t *img, uint32_t type) {
        dc_idprom_info_t rec{};
        char why[256];
        if (dc_extract_card_idprom_content(type, img, DC_IDPROM_SIZE, &rec, why, sizeof why)) return why;
        return rec.pid;
    }
    // GoogleTest builds a new fixture object per test, so both buffers start zeroed. Within a test
    // they carry over from call to call: check why_ right after the call it belongs to.
    uint8_t img_[DC_IDPROM_SIZE] = {};
    char why_[256] = "";
};

TEST_F(TrzChip, RouteProcessorCardChipFailsItsScriptedTriesThenServesItsImage) {
    ASSERT_EQ(init(27), 0);
    trz_dev_desc_t d = i2c(0x20C, 0x2A8, 0x2AC, 0x70);
    // trz.fail=2 in the scenario makes the first two secured reads return 5; the third is served.
    EXPECT_EQ(read_qsc7_idprom_secured(&d, img_, sizeof img_, why_, sizeof why_), 5);
    EXPECT_STREQ(why_, "trust-anchor chip 0x70 refused command 0x1 (status 5)");
    EXPECT_EQ(read_qsc7_idprom_secured(&d, img_, sizeof img_, why_, sizeof why_), 5);
    ASSERT_EQ(read_qsc7_idprom_secured(&d, img_, sizeof img_, why_, sizeof why_), 0) << why_;
    EXPECT_EQ(pid_of(img_, 1), "PQX-RP-T");
    // Refused tries count too: two refusals and one served read make 3.
    EXPECT_EQ(swd_sim_trz_count(view(27).c_str(), "card", "secured"), 3u);
    // An address with no chip behind the controller.
    d.dev_addr = 0x71;
    // Status 16 means that nothing acknowledged, unlike the 5 of a chip that is there and refuses.
    EXPECT_EQ(read_qsc7_idprom_secured(&d, img_, sizeof img_, why_, sizeof why_), 16);
    EXPECT_STREQ(why_, "no acknowledge from trust-anchor chip 0x71");
}

TEST_F(TrzChip, UnsecuredCopyIsServedWhileSecuredReadsAreRefused) {
    ASSERT_EQ(init(27), 0);
    trz_dev_desc_t d = i2c(0x20C, 0x2A8, 0x2AC, 0x70);
    // The two failures scripted by trz.fail=2 are still pending here, yet the first unsecured read
    // succeeds: they hold for secured reads only.
    ASSERT_EQ(read_qsc7_idprom(&d, img_, sizeof img_, why_, sizeof why_), 0) << why_;
    EXPECT_EQ(pid_of(img_, 1), "PQX-RP-T");
    EXPECT_EQ(swd_sim_trz_count(view(27).c_str(), "card", "secured"), 0u);
    d.dev_addr = 0x71;
    EXPECT_EQ(read_qsc7_idprom(&d, img_, sizeof img_, why_, sizeof why_), 16);
    EXPECT_EQ(read_qsc7_idprom(nullptr, img_, sizeof img_, why_, sizeof why_), 22);
    EXPECT_STREQ(why_, "bad unsecured IDPROM read arguments");
}

TEST_F(TrzChip, ChassisChipsAnswerPerAddressAndAMuteChipNever) {
    ASSERT_EQ(init(27), 0);
    // The last argument set to 1 mutes the chip; a later call with 0 lets it answer again.
    ASSERT_EQ(swd_sim_trz_script(view(27).c_str(), "chassis70", 0, 1), 0);
    trz_dev_desc_t d = i2c(0x200, 0x2A0, 0x2A4, 0x70);
    EXPECT_EQ(read_qsc7_idprom_secured(&d, img_, sizeof img_, why_, sizeof why_), 16);
    // Same controller registers, other address: the mute chip must not block its neighbour.
    d.dev_addr = 0x71;
    ASSERT_EQ(read_qsc7_idprom_secured(&d, img_, sizeof img_, why_, sizeof why_), 0) << why_;
    dc_idprom_info_t rec{};
    ASSERT_EQ(dc_extract_chassis_idprom_content(img_, sizeof img_, &rec, why_, sizeof why_), 0) << why_;
    EXPECT_STREQ(rec.serial_num, "SIMCHASSIS1");
    EXPECT_EQ(swd_sim_trz_count(view(27).c_str(), "chassis70", "secured"), 0u); // never reached
    EXPECT_EQ(swd_sim_trz_count(view(27).c_str(), "chassis71", "secured"), 1u);
}

TEST_F(TrzChip, ResetBitsResetTheirChipsOnly) {
    ASSERT_EQ(init(27), 0);
    trz_dev_desc_t d = i2c(0x20C, 0x2A8, 0x2AC, 0x70);
    // The bit, not the descriptor, picks the chip: both calls pass the same descriptor. Had either
    // bit reset both chips, a count below would be 2.
    ASSERT_EQ(qsc7_set_reset_device(0x84, why_, sizeof why_, 0x10, 1, &d), 0) << why_;
    ASSERT_EQ(qsc7_set_reset_device(0x84, why_, sizeof why_, 8, 1, &d), 0) << why_;
    EXPECT_EQ(swd_sim_trz_count(view(27).c_str(), "card", "resets"), 1u);
    EXPECT_EQ(swd_sim_trz_count(view(27).c_str(), "chassis70", "resets"), 1u);
    EXPECT_EQ(reg(0x84) & 0x18u, 0u); // pulsed, not left set
}

TEST_F(TrzChip, PassThroughAnswersTheRequestOnce) {
    ASSERT_EQ(init(27), 0);
    trz_dev_desc_t d = i2c(0x20C, 0x2A8, 0x2AC, 0x70);
    const uint8_t req[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    ASSERT_EQ(trz_server_platform_write(&d, req, sizeof req), 0);
    uint8_t ans[32] = {};
    uint16_t got = 0;
    ASSERT_EQ(trz_server_platform_read(&d, 1, 2, ans, 8, &got), 0);
    EXPECT_EQ(got, 8); // cut at the asked length
    EXPECT_EQ(std::memcmp(ans, req, 8), 0);
    // The first read took 8 of the 11 bytes and the other 3 were dropped. An empty read still
    // returns 0, so a caller has to look at the length to tell it from an answer.
    ASSERT_EQ(trz_server_platform_read(&d, 1, 2, ans, sizeof ans, &got), 0);
    EXPECT_EQ(got, 0); // nothing pending any more
}

TEST_F(TrzChip, LineCardChipAnswersOnlyWithItsBusSelected) {
    ASSERT_EQ(init(1), 0);
    trz_dev_desc_t d = i2c(0x244, 0x298, 0x29C, 0x70);
    // Before the bus is selected the chip looks just like a missing one: status 16.
    EXPECT_EQ(read_qsc7_idprom_secured(&d, img_, sizeof img_, why_, sizeof why_), 16);
    // Selects the chip's bus; the same read with the same descriptor then succeeds.
    ASSERT_EQ(iofpga_pci_write_memory_v2(0x380, 8, 0), 0);
    ASSERT_EQ(read_qsc7_idprom_secured(&d, img_, sizeof img_, why_, sizeof why_), 0) << why_;
    EXPECT_EQ(pid_of(img_, 0), "PQX7K-LC36-FH"); // the scenario's PID for the card
}

TEST_F(TrzChip, FabricCardReachesItsChipsThroughTheDevice) {
    ASSERT_EQ(init(21), 0); // mapping the card makes its trust-anchor device
    trz_dev_desc_t db{}; // registers 0: the device road
    db.dev_addr = 0x71;
    ASSERT_EQ(read_qsc7_idprom_secured(&db, img_, sizeof img_, why_, sizeof why_), 0) << why_;
    EXPECT_EQ(pid_of(img_, 3), "PQX-DB-T");
    ASSERT_EQ(ins_read_sprom_page(5, img_, sizeof img_, 0, 0x71), 0);
    EXPECT_EQ(pid_of(img_, 3), "PQX-DB-T");
    // The 0 in trz.sprom_fail=0 is the number of the page that fails, not a count of failures.
    EXPECT_EQ(ins_read_sprom_page(0, img_, sizeof img_, 0, 0), 5); // scripted in the scenario
    // A page number that is refused as such gives 22, distinct from the scripted 5.
    EXPECT_EQ(ins_read_sprom_page(9, img_, sizeof img_, 0, 0), 22);
    ASSERT_EQ(swd_sim_trz_script(view(21).c_str(), "card", 0, 1), 0);
    trz_dev_desc_t own{};
    own.dev_addr = 0x70;
    EXPECT_EQ(read_qsc7_idprom_secured(&own, img_, sizeof img_, why_, sizeof why_), 16);
    // The daughter chip is reset by its own bit while the card's own chip is mute.
    ASSERT_EQ(qsc7_set_reset_device(0x84, why_, sizeof why_, 0x1000000, 1, &db), 0);
    EXPECT_EQ(swd_sim_trz_count(view(21).c_str(), "db", "resets"), 1u);
    // The card's own chip as the IDPROM road describes it: callbacks set, no controller registers.
    trz_dev_desc_t road = i2c(0, 0, 0, 0x70);
    // Bit 4 is the own chip's reset on this card, where the route processor in slot 27 uses 0x10:
    // the bits depend on the card. The reset is counted although the chip is still mute.
    ASSERT_EQ(qsc7_set_reset_device(0x84, why_, sizeof why_, 4, 1, &road), 0) << why_;
    EXPECT_EQ(swd_sim_trz_count(view(21).c_str(), "card", "resets"), 1u);
    // Lifts the mute set above; without this the read below would get 16 again.
    ASSERT_EQ(swd_sim_trz_script(view(21).c_str(), "card", 0, 0), 0);
    ASSERT_EQ(read_qsc7_idprom_secured(&road, img_, sizeof img_, why_, sizeof why_), 0) << why_;
    // trz.db_pid changed only the chip at 0x71; the card's own chip keeps another PID.
    EXPECT_EQ(pid_of(img_, 3), "PQX7K-FC-S8");
}

// A hybrid card's mailbox lies past the modular I/O FPGA window: the test maps it itself.
volatile uint8_t *g_win;
// The callback gets an offset but no context pointer, so the window comes from g_win, which must
// be mapped before the library is called. The offset is not checked against the window's size.
int win_rd(uint32_t off, uint32_t *v, uint8_t) {
    *v = swd_rd32(g_win, off);
    return 0;
}
int win_wr(uint32_t off, uint32_t v, uint8_t) {
    swd_wr32(g_win, off, v);
    return 0;
}

TEST_F(TrzChip, MailboxAnswersWithWhatTheChipGives) {
    use_slot(3);
    // Large enough for the mailbox: 0xC000 plus 1792 (0x700) bytes ends at 0xC700.
    const size_t size = 0xD000;
    g_win = static_cast<volatile uint8_t *>(swd_win_map("/dev/mem", 0x18000000, size, nullptr));
    ASSERT_NE(g_win, nullptr);
    trz_dev_desc_t d{};
    d.wiring = TRZ_WIRING_MAILBOX;
    // Matches trz.mailbox=1792 on card 3's scenario line; change both together.
    d.mbx_size = 1792;
    d.mbx_offset = 0xC000;
    d.reg_read = win_rd;
    d.reg_write = win_wr;
    const uint8_t req[12] = {0xA1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xCC};
    uint8_t ans[16] = {};
    uint16_t got = 0;
    ASSERT_EQ(trz_lib_platform_mbx_read(&d, sizeof req, req, sizeof ans, ans, &got), 0);
    // The length is that of the 12-byte request, not of the 16-byte answer buffer.
    EXPECT_EQ(got, 12);
    EXPECT_EQ(std::memcmp(ans, req, 12), 0);
    EXPECT_EQ(trz_lib_platform_mbx_write(&d, 4, req), 0);
    ASSERT_EQ(swd_sim_trz_script(view(3).c_str(), "card", 0, 1), 0);
    EXPECT_EQ(trz_lib_platform_mbx_write(&d, 4, req), 16);
    swd_win_unmap(const_cast<uint8_t *>(g_win), size);
}

// The trust-anchor FPGA's window (the card's third PCI window), mapped here as the I/O FPGA
// library maps it.
class TrzEspiChip : public TrzChip {
protected:
    // If the mapping fails, the ASSERT leaves this function early and the test body is skipped,
    // but TearDown still runs; hence its check of g_win.
    void SetUp() override {
        TrzChip::SetUp();
        use_slot(27);
        g_win = static_cast<volatile uint8_t *>(swd_win_map("/dev/mem", 0x30000000, kWin, nullptr));
        ASSERT_NE(g_win, nullptr);
        pthread_mutex_init(&lock_, nullptr);
        d_.wiring = TRZ_WIRING_MAILBOX;
        d_.lock = &lock_;
        d_.reg_read = win_rd;
        d_.reg_write = win_wr;
    }
    // The handle is closed while the window is still mapped, because any register access made by
    // the close goes through g_win. The base teardown comes last.
    void TearDown() override {
        trz_lib_device_close(&h_);
        if (g_win) swd_win_unmap(const_cast<uint8_t *>(g_win), kWin);
        g_win = nullptr;
        TrzChip::TearDown();
    }
    // Size and offset are passed here, so d_ itself carries neither. The handle goes into the
    // fixture so that TearDown closes it.
    int open() { return trz_lib_device_open_mailbox(&d_, 0, 0x700, 0xC000, &h_); }
    // Asks the simulator directly, not through the mailbox, so a write is checked independently of
    // the library's own read. EXPECT is used since ASSERT cannot stand in a function that returns
    // a value.
    std::vector<uint8_t> peek(uint32_t addr, uint32_t len) {
        std::vector<uint8_t> v(len);
        EXPECT_EQ(swd_sim_trz_espi_peek(view(27).c_str(), addr, v.data(), len), 0);
        return v;
    }
    static constexpr size_t kWin = 0xD000;
    pthread_mutex_t lock_;
    trz_dev_desc_t d_{};
    trz_lib_handle_t *h_ = nullptr;
};

TEST_F(TrzEspiChip, MailboxOpensAfterItsScriptedRefusalsAndKeepsTheLock) {
    // The first number is how many opens are refused: one here, so the second open succeeds.
    ASSERT_EQ(swd_sim_trz_espi_script(view(27).c_str(), 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(open(), 5);
    EXPECT_EQ(h_, nullptr);
    ASSERT_EQ(open(), 0);
    pthread_mutex_t *lock = nullptr;
    uint32_t size = 0;
    trz_lib_last_mailbox(&lock, &size);
    // The library hands back the descriptor's own lock pointer, so lock_ has to outlive its use
    // there.
    EXPECT_EQ(lock, &lock_);
    EXPECT_EQ(size, 0x700u);
    EXPECT_EQ(swd_sim_trz_count(view(27).c_str(), "card", "espi_opens"), 2u);
    // What does not fit the mailbox, or has nothing to go with, is refused before any access.
    std::vector<uint8_t> buf(0x700);
    // The data alone would fill the 0x700-byte mailbox, leaving no room for the header.
    EXPECT_EQ(trz_lib_espi_read(h_, 0, 0x700, buf.data()), 22);
    // One byte more than the mailbox holds beside the header.
    EXPECT_EQ(trz_lib_espi_write(h_, 0, 0x700 - TRZ_ESPI_HDR + 1, buf.data()), 22);
    EXPECT_EQ(trz_lib_espi_read(nullptr, 0, 4, buf.data()), 22);
    EXPECT_EQ(trz_lib_espi_bitstream_upgrade(h_, 0, 4, nullptr, 0), 22);
    EXPECT_EQ(swd_sim_trz_count(view(27).c_str(), "card", "espi_reads"), 0u);
    // A mute chip never acknowledges.
    ASSERT_EQ(swd_sim_trz_script(view(27).c_str(), "card", 0, 1), 0);
    EXPECT_EQ(trz_lib_espi_read(h_, 0, 4, buf.data()), 16);
}

TEST_F(TrzEspiChip, FlashDirectoryIdentificationAndAuthenticatedImage) {
    ASSERT_EQ(open(), 0);
    uint8_t dir[12] = {};
    ASSERT_EQ(trz_lib_espi_read(h_, 0, sizeof dir, dir), 0);
    EXPECT_EQ((std::vector<uint8_t>{dir[4], dir[5], dir[10], dir[11]}), (std::vector<uint8_t>{0, 1, 0, 1}));
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(trz_lib_espi_write(h_, 0x2000, uint32_t(data.size()), data.data()), 0);
    EXPECT_EQ(peek(0x2000, 7), data);
    uint8_t id[8] = {};
    // Goes in as the buffer's size, 8, and comes back as the identification's length, 3.
    uint32_t n = sizeof id;
    ASSERT_EQ(trz_lib_espi_get_dev_id(h_, &n, id), 0);
    EXPECT_EQ((std::vector<uint8_t>(id, id + n)), (std::vector<uint8_t>{0x20, 0xBA, 0x19}));

    // Bitstreams are recorded per destination; only an accepted authentication installs the image.
    const std::vector<uint8_t> fw = {9, 9, 9, 9, 8, 8}, img = {0xA, 0xB, 0xC, 0xD, 0xE};
    ASSERT_EQ(trz_lib_espi_bitstream_upgrade(h_, 1, 4, fw.data(), 0), 0);
    // The last argument is the offset within the bitstream: 4 bytes at 0, then 2 at 4, make up the
    // six of fw.
    ASSERT_EQ(trz_lib_espi_bitstream_upgrade(h_, 1, 2, fw.data() + 4, 4), 0);
    ASSERT_EQ(trz_lib_espi_bitstream_upgrade(h_, 0, uint32_t(img.size()), img.data(), 0), 0);
    std::vector<uint8_t> got(6);
    EXPECT_EQ(swd_sim_trz_espi_bitstream(view(27).c_str(), 1, got.data(), 6), 6u);
    EXPECT_EQ(got, fw);
    // The second number is the FPGA verdict the next authentication reports.
    ASSERT_EQ(swd_sim_trz_espi_script(view(27).c_str(), 0, 5, 0, 0, 0), 0);
    // Neither value is a status expected below, so a call that left the outputs untouched would be
    // noticed.
    uint8_t fpga = 0xFF, fwst = 0xFF;
    // The call returns 0 even when the image is rejected: the verdict is only in the two outputs.
    ASSERT_EQ(trz_lib_espi_authenticate(h_, 2, &fpga, &fwst), 0);
    EXPECT_EQ(fpga, 5);
    EXPECT_EQ(fwst, 0);
    EXPECT_EQ(peek(0x59100, 5), std::vector<uint8_t>(5, 0));
    ASSERT_EQ(swd_sim_trz_espi_script(view(27).c_str(), 0, 0, 0, 0, 0), 0);
    // The image is not sent again: the one uploaded before the rejection is still there to be
    // installed.
    ASSERT_EQ(trz_lib_espi_authenticate(h_, 2, &fpga, &fwst), 0);
    EXPECT_EQ(fpga | fwst, 0);
    EXPECT_EQ(peek(0x59100, 5), img);
    // A request without the eSPI header is a pass-through, answered with itself.
    const uint8_t req[8] = {0xA1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t ans[8] = {};
    uint16_t got8 = 0;
    trz_dev_desc_t pass = d_;
    // The copy needs the size and offset filled in, which open() passes as arguments instead.
    pass.mbx_size = 0x700;
    pass.mbx_offset = 0xC000;
    // The window is this test's, whatever instance the library names.
    ASSERT_EQ(trz_lib_platform_mbx_read(&pass, sizeof req, req, sizeof ans, ans, &got8), 0);
    EXPECT_EQ(std::memcmp(ans, req, sizeof req), 0);
}

TEST(TrzSettings, ScenarioWordsAreChecked) {
    swd_sim::Scenario sc;
    std::string err;
    const std::string head = "name t\nplatform brenik\ncard 1 LC bar=0x10000000 ";
    EXPECT_TRUE(swd_sim::parse_scenario(head + "trz.pid=ABC trz.mute=card,db trz.sprom_fail=0,5\n", sc, err)) << err;
    // A PID of 20 characters is already too long.
    EXPECT_FALSE(swd_sim::parse_scenario(head + "trz.pid=TWENTY-CHARACTERS-XX\n", sc, err));
    EXPECT_FALSE(swd_sim::parse_scenario(head + "trz.mute=nobody\n", sc, err));
    EXPECT_FALSE(swd_sim::parse_scenario(head + "trz.mac=0011\n", sc, err));
    EXPECT_TRUE(swd_sim::parse_scenario(head + "trz.espi_primary=2.7 trz.espi_backup=0.1 trz.espi_devid=20bb19 "
                                               "trz.espi_open_fail=3 trz.espi_auth=5:0\n", sc, err)) << err;
    // Each entry breaks one rule: a missing second half, a number too big for a byte, an
    // identification too short or not hexadecimal, a count too high, and a lone verdict where a
    // pair is needed.
    for (const char *bad : {"trz.espi_primary=2", "trz.espi_primary=256.1", "trz.espi_devid=2", "trz.espi_devid=zz",
                            "trz.espi_open_fail=1001", "trz.espi_auth=5"})
        EXPECT_FALSE(swd_sim::parse_scenario(head + bad + "\n", sc, err)) << bad;
    EXPECT_FALSE(swd_sim::parse_scenario(head + "trz.bogus=1\n", sc, err));
    EXPECT_EQ(err, "line 3: unknown trust-anchor setting 'trz.bogus'");
}

} // namespace
