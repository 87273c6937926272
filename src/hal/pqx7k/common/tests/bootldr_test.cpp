// Boot-loader flash set-up, loader versions and boot modes, Xilinx flash set-up, primary-image
// checks, the ME region and the flash clock.
#include "bootflash.h"
#include "fakes.h"
#include "swd_seams.h"

using fake::reg;

// The version word holds a third number in its top byte, then major and minor in the low two
// bytes, printed in decimal: 0x01000913 is 9, 0x13 = 19 and third 1, so "9.19.1". A zero third
// number is left out. Flag 0x4 selects the UBOOT form, which pads the minor to two digits.
TEST_F(HalTest, BootloaderTextAndDescriptorChoice) {
    char buf[64];
    EXPECT_STREQ("BIOS 9.19.1", pqx7k_hal_get_bootldr_info_str(0x01000913, 0, buf, sizeof buf));
    EXPECT_STREQ("BIOS 9.19", pqx7k_hal_get_bootldr_info_str(0x00000913, 0, buf, sizeof buf));
    EXPECT_STREQ("UBOOT 1.05", pqx7k_hal_get_bootldr_info_str(0x00000105, 0x4, buf, sizeof buf));
    // The descriptor depends on card type as well as board: 27001 has one pattern as a route
    // processor and another as a system controller. Some line cards also carry an alternate
    // pattern with offsets of its own.
    EXPECT_STREQ("Lumeo BIOS", pqx7k_hal_get_bootldr_ver_info(27024, SWD_CARD_TYPE_RP)->pattern);
    EXPECT_STREQ("PERNEX RIDGETOP BIOS", pqx7k_hal_get_bootldr_ver_info(27001, SWD_CARD_TYPE_RP)->pattern);
    const bootldr_version_pattern *p = pqx7k_hal_get_bootldr_ver_info(27023, SWD_CARD_TYPE_LC);
    EXPECT_STREQ("ValtorPlus BIOS", p->pattern);
    ASSERT_NE(nullptr, p->alternate);
    EXPECT_EQ(0xA90000u, p->alternate->start_offset);
    EXPECT_EQ(0x907Cu, p->alternate->window_offset);
    EXPECT_STREQ("Valtor-P2 BIOS", pqx7k_hal_get_bootldr_ver_info(27010, SWD_CARD_TYPE_LC)->alternate->pattern);
    EXPECT_STREQ("KT4-loader-", pqx7k_hal_get_bootldr_ver_info(27001, SWD_CARD_TYPE_SC)->pattern);
    EXPECT_STREQ("ORDELL", pqx7k_hal_get_bootldr_ver_info(27043, SWD_CARD_TYPE_FC)->pattern);
    // Card type 7 is unknown and must give null, so callers have to check before using the
    // pattern.
    EXPECT_EQ(nullptr, pqx7k_hal_get_bootldr_ver_info(27001, 7));
}

// Covers both paths by which the running version becomes known: a first start reads it from the
// flash and writes it to register 0x10, a respawned daemon takes it back from that register.
TEST_F(HalTest, LineCardSetUpWritesTheRunningVersionOnlyAtFirstStart) {
    local_card_info.card_type = SWD_CARD_TYPE_LC;
    local_card_info.board_type = 27023;
    reg(0x68) = 0x1000; // booted from the backup flash
    fake::flash.major = 3;
    fake::flash.minor = 7;
    pqx7k_hal_init_bootldr_flash(&local_card_info);
    bootldr_spidrv_cb_t *cb = local_card_info.bootldr_spidrv_cb;
    ASSERT_NE(nullptr, cb);
    EXPECT_EQ(1u, cb->initialised);
    EXPECT_EQ(2u, cb->chipset_type);
    EXPECT_EQ(0x1000000u, cb->image_len);
    EXPECT_EQ(2u, cb->bp_type);
    EXPECT_EQ(0u, cb->soc_spi);
    EXPECT_STREQ("ValtorPlus BIOS", cb->ver_pattern->pattern);
    // Since register 0x68 reports a backup boot, the version must be read from flash instance 1,
    // not 0.
    EXPECT_EQ(std::vector<uint32_t>{1}, fake::flash.info_instances);
    // Major 3 and minor 7 are packed as 3 << 8 | 7 = 0x307.
    EXPECT_EQ(0x307u, reg(0x10));
    EXPECT_EQ(3u, local_card_info.bootldr.ver_major);
    EXPECT_EQ(7u, local_card_info.bootldr.ver_minor);
    // The set-up allocates the control block and leaves it with the card, so each test here frees
    // it.
    free(cb);
    // A restarted daemon leaves the register as the first start wrote it.
    __proc_total_respawn = 1;
    // The value differs from the 3.7 the fake flash would report, so third 1 and minor 6 below can
    // only have come from the register.
    reg(0x10) = 0x01000306;
    fake::regs.writes.clear();
    swd_card_info_t again{};
    again.card_type = SWD_CARD_TYPE_LC;
    again.board_type = 27023;
    pqx7k_hal_init_bootldr_flash(&again);
    EXPECT_TRUE(fake::regs.writes.empty());
    // Still the one query from the first start: the respawned set-up did not ask the flash again.
    EXPECT_EQ(1u, fake::flash.info_instances.size());
    EXPECT_EQ(1u, again.bootldr.ver_third);
    EXPECT_EQ(6u, again.bootldr.ver_minor);
    free(again.bootldr_spidrv_cb);
}

// Flag 0x4, part of 0x0C, marks a U-Boot card. The driver's init is made to fail here, so the
// checks look at the block as the fake driver received it, and the failure must show in the trace.
TEST_F(HalTest, UbootCardsUseTheSocSpiController) {
    local_card_info.card_type = SWD_CARD_TYPE_SC;
    local_card_info.board_type = 27002;
    local_card_info.flags = 0x0C;
    fake::flash.init_rc = 19;
    pqx7k_hal_init_bootldr_flash(&local_card_info);
    EXPECT_EQ(1u, fake::flash.seen.soc_spi);
    EXPECT_EQ(9u, fake::flash.seen.spi_mode);
    // Equals the region size in the 2 MiB boot-loader map, which system controllers other than
    // 27043 use.
    EXPECT_EQ(0x200000u, fake::flash.seen.image_len);
    EXPECT_NE(std::string::npos, main_trace().find("BootLdr flash driver init failed: no chipset SPI controller"));
    free(local_card_info.bootldr_spidrv_cb);
}

// One row of the table: a board, the loader version put in register 0x10, and whether both boot
// modes are expected.
struct BootModeCase {
    uint32_t board, version;
    bool supported;
};
class BootModes : public HalTest, public ::testing::WithParamInterface<BootModeCase> {};
// The two mode bits, 0x180 together, must be set or cleared as a pair, and each refusal must leave
// its own trace line.
TEST_P(BootModes, RouteProcessorLoaderVersionGatesUsbAndDiagnosticBoot) {
    const BootModeCase c = GetParam();
    local_card_info.card_type = SWD_CARD_TYPE_RP;
    local_card_info.board_type = c.board;
    reg(0x10) = c.version;
    pqx7k_hal_init_bootldr_flash(&local_card_info);
    EXPECT_TRUE(fake::flash.info_instances.empty()) << "RP loaders write their own version";
    EXPECT_EQ(c.supported ? 0x180u : 0u, local_card_info.flags & 0x180);
    const std::string t = main_trace();
    // Compares in both directions: the line must be there when the version is too old and must be
    // missing when it is not.
    EXPECT_EQ(!c.supported, t.find("does not support USB Boot Mode setting. Minimum required version with this "
                                   "support is 9.19") != std::string::npos) << t;
    EXPECT_EQ(!c.supported, t.find("does not support Diagnostic Boot Mode setting") != std::string::npos);
    free(local_card_info.bootldr_spidrv_cb);
}
// The rows sit on either side of each limit: 0x913 is 9.19 and passes on 27001 while 0x912 fails;
// on 27024 the step lies between 0x005 and 0x006. 27065 already passes at 0x001.
INSTANTIATE_TEST_SUITE_P(Table, BootModes,
                         ::testing::Values(BootModeCase{27024, 0x006, true}, BootModeCase{27024, 0x005, false},
                                           BootModeCase{27001, 0x913, true}, BootModeCase{27001, 0x912, false},
                                           BootModeCase{27065, 0x001, true}));

// Three outcomes: a board whose flash comes up, one whose driver init fails, and cards that are
// refused outright, the null card among them.
TEST_F(HalTest, XilinxFlashSetUpByBoard) {
    swd_card_info_t card{};
    card.board_type = 27024;
    EXPECT_EQ(0, pqx7k_hal_mod_init_stats_spiflash(&card));
    ASSERT_NE(nullptr, card.xilinx_flash.flash_blk);
    EXPECT_STREQ("YPSIL_FPGA", card.xilinx_flash.flash_blk->uio_name);
    EXPECT_EQ(0x400u, card.xilinx_flash.flash_blk->pci_base);
    EXPECT_EQ(3u, card.xilinx_flash.flash_blk->bp_type);
    EXPECT_EQ(1u, fake::flash.xlnx_mode);
    EXPECT_EQ(0x15u, card.xilinx_flash.ver_minor);
    EXPECT_EQ(1, card.xilinx_flash.flash_access_ready);
    free(card.xilinx_flash.flash_blk);
    swd_card_info_t lc{};
    lc.board_type = 27066;
    // The driver's error must come back unchanged and leave flash_access_ready at 0. The flash
    // block stays allocated even so, and has to be freed.
    fake::flash.xlnx_rc = 22;
    EXPECT_EQ(22, pqx7k_hal_mod_init_stats_spiflash(&lc));
    EXPECT_EQ(3u, fake::flash.xlnx_mode);
    EXPECT_EQ(2u, lc.xilinx_flash.flash_blk->bp_type);
    EXPECT_EQ(0, lc.xilinx_flash.flash_access_ready);
    free(lc.xilinx_flash.flash_blk);
    swd_card_info_t other{};
    other.board_type = 27001;
    EXPECT_NE(0, pqx7k_hal_mod_init_stats_spiflash(&other));
    EXPECT_NE(0, pqx7k_hal_mod_init_stats_spiflash(nullptr));
    const std::string t = main_trace();
    EXPECT_NE(std::string::npos, t.find("Ypsil FPGA init failed: YPSIL Fpga discovery failed")) << t;
    EXPECT_NE(std::string::npos, t.find("Card type not sync RP or not Vorra LC or card info is empty")) << t;
}

// The return code tells whether the check could be made, while the verdict is in bad: a broken
// primary image still returns 0 with bad set to 1.
TEST_F(HalTest, PrimaryImageChecks) {
    char why[256];
    // A value the check never produces, so a verdict that was not written would show.
    uint8_t bad = 9;
    swd_card_info_t rp{};
    rp.card_type = SWD_CARD_TYPE_RP;
    // Route processors are judged by register 0xD8, where this bit means failure. Line cards use
    // 0x8C, where bit 0x20 means the primary is running and zero means it is not.
    reg(0xD8, 1) = 0x4000000;
    EXPECT_EQ(0, pqx7k_hal_check_fpga_primary_image(&rp, 1, &bad, why, sizeof why));
    EXPECT_EQ(1, bad);
    EXPECT_STREQ("primary image secure boot validation failed (@0xd8 = 0x4000000)", why);
    swd_card_info_t lc{};
    lc.card_type = SWD_CARD_TYPE_LC;
    reg(0x8C) = 0x20;
    EXPECT_EQ(0, pqx7k_hal_check_fpga_primary_image(&lc, 0, &bad, why, sizeof why));
    EXPECT_EQ(0, bad);
    reg(0x8C) = 0;
    EXPECT_EQ(0, pqx7k_hal_check_fpga_primary_image(&lc, 0, &bad, why, sizeof why));
    EXPECT_EQ(1, bad);
    swd_card_info_t odd{};
    odd.card_type = 7;
    EXPECT_EQ(22, pqx7k_hal_check_fpga_primary_image(&odd, 0, &bad, why, sizeof why));
    EXPECT_STREQ("Unknown card type of 0x7", why);
    EXPECT_EQ(22, pqx7k_hal_check_fpga_primary_image(&lc, 4, &bad, why, sizeof why));
    // Only reads of 0x8C fail from here on, so the boot-loader check below can still read 0x68.
    fake::regs.fail_read.insert({0, 0x8C});
    EXPECT_NE(0, pqx7k_hal_check_fpga_primary_image(&lc, 0, &bad, why, sizeof why));
    reg(0x68) = 0x1000;
    lc.flags = 0x4;
    EXPECT_EQ(0, pqx7k_hal_check_bootldr_primary_image(&lc, &bad, why, sizeof why));
    EXPECT_EQ(1, bad);
    // Compares just the 44 characters of the expected text, so the message may go on after it.
    // UBOOT appears because flag 0x4 is set.
    EXPECT_EQ(0, strncmp(why, "primary UBOOT image invalid (@0x68 = 0x1000)", 44)) << why;
}

// Result 1 means leave out the range from s to e, and 0 means program everything. Register 0x20
// holds the running ME version, 0x50, which the third argument is compared with; the fourth asks
// for a skip and the last forces programming.
TEST_F(HalTest, SkipMeRegion) {
    uint32_t s = 0, e = 0;
    reg(0x20) = 0x50;
    EXPECT_EQ(0, pqx7k_hal_skip_me_region(27023, 2, 0x50, 1, &s, &e, 1)) << "force programs everything";
    // The versions differ, 0x51 against 0x50, so it is the skip request alone that yields 1 here.
    EXPECT_EQ(1, pqx7k_hal_skip_me_region(27023, 2, 0x51, 1, &s, &e, 0));
    EXPECT_EQ(0x23000u, s);
    EXPECT_EQ(0x7FFFFFu, e);
    EXPECT_EQ(0, pqx7k_hal_skip_me_region(27024, 2, 0x51, 1, &s, &e, 0)) << "skip is not looked at on 27024";
    // Equal versions are reason enough to skip, even without a request.
    EXPECT_EQ(1, pqx7k_hal_skip_me_region(27024, 2, 0x50, 0, &s, &e, 0));
    EXPECT_EQ(0x810000u, e);
    EXPECT_EQ(1, pqx7k_hal_skip_me_region(27043, 3, 0x99, 1, &s, &e, 0));
    EXPECT_EQ(0x595FFFu, e);
    EXPECT_EQ(1, pqx7k_hal_skip_me_region(27068, 2, 0x50, 0, &s, &e, 0));
    EXPECT_EQ(0xFFFFFFu, e);
    // A device other than 2 or 3, or a missing output pointer, gives 0 although the versions
    // match.
    EXPECT_EQ(0, pqx7k_hal_skip_me_region(27068, 0, 0x50, 1, &s, &e, 0));
    EXPECT_EQ(0, pqx7k_hal_skip_me_region(27068, 2, 0x50, 1, nullptr, &e, 0));
    reg(0x68) = 0x1000; // booted from the backup flash: the primary's ME needs an update
    EXPECT_EQ(0, pqx7k_hal_skip_me_region(27065, 2, 0x50, 0, &s, &e, 0));
    // Device 3 keeps its skip after a backup boot; only device 2 loses it.
    EXPECT_EQ(1, pqx7k_hal_skip_me_region(27065, 3, 0x50, 0, &s, &e, 0));
}

#ifndef SWD_ARM // no x86 I/O ports on the system controller
// The ME unlock talks to the chipset through x86 I/O ports; here a handler stands for them.
namespace {
// State behind the simulated ports: a log of accesses in order, the answer read from port 0x80,
// the last value written to 0x1830, and the error number for permission requests.
struct Ports {
    std::vector<std::string> log;
    uint8_t post_answer = 0xFF;
    uint8_t gpio = 0;
    int refuse = 0;
};
Ports ports;
// Logs writes as "wb2=e0" and reads as "rb2=0". A read of a port with no state of its own, such as
// 0xB2, gives 0x42, which the expected texts repeat.
uint32_t port_handler(uint16_t port, unsigned width, int is_write, uint32_t value, void *) {
    char line[32];
    // Returns before logging, so an empty log proves that no port was read or written even if
    // access was asked for.
    if (width == 0) return uint32_t(ports.refuse); // a permission request
    snprintf(line, sizeof line, "%s%x=%x", is_write ? "w" : "r", port, is_write ? value : 0);
    ports.log.push_back(line);
    if (is_write) {
        if (port == 0x1830) ports.gpio = uint8_t(value);
        return 0;
    }
    if (port == 0x80) return ports.post_answer;
    if (port == 0x1830) return ports.gpio;
    return 0x42;
}
} // namespace

// Ports and clock are global, so each test starts from fresh state with recording on, and the
// handler is removed afterwards.
class MeUnlock : public HalTest {
protected:
    void SetUp() override {
        HalTest::SetUp();
        ports = Ports{};
        swd_port_set_handler(port_handler, nullptr);
        swd_clock_record(1);
        swd_clock_clear_recorded();
    }
    void TearDown() override {
        swd_clock_record(0);
        swd_port_set_handler(nullptr, nullptr);
    }
    size_t count(const char *entry) const { return size_t(std::count(ports.log.begin(), ports.log.end(), entry)); }
};

// The default answer 0xFF never becomes 0xAA, so all tries are used up. There is a wait between
// commands but none after the sixth, hence five.
TEST_F(MeUnlock, GivesUpAfterSixCommandsAndFiveWaits) {
    char buf[256] = "";
    reg(0x20) = 0x10;
    EXPECT_EQ(0, pqx7k_hal_unlock_me_region(27024, 2, 0x11, buf, sizeof buf, 1, 0));
    EXPECT_EQ(6u, count("wb2=e0"));
    uint64_t waits[8];
    ASSERT_EQ(5u, swd_clock_recorded(waits, 8));
    for (int i = 0; i < 5; i++) EXPECT_EQ(8000000u, waits[i]);
    // Port 0x80 is primed with 0x55 before the first command, so a value left there earlier cannot
    // pass for the 0xAA answer.
    EXPECT_EQ("w80=55", ports.log.front());
    EXPECT_NE(nullptr, strstr(buf, "UNLOCK: I/O port 0xB2 read: 0x42 Failed Lock status = 0xff Retry = 6")) << buf;
}

// The last argument forces the unlock, so the version passed as 0 does not matter. The first
// answer is already right: one command, no wait.
TEST_F(MeUnlock, SucceedsOnTheEchoAndSetsTheGpioBitOnOrdell) {
    char buf[256] = "";
    ports.post_answer = 0xAA;
    EXPECT_EQ(1, pqx7k_hal_unlock_me_region(27043, 3, 0, buf, sizeof buf, 1, 1));
    EXPECT_EQ(1u, count("wb2=e0"));
    EXPECT_EQ(0x20, ports.gpio & 0x20);
    EXPECT_EQ(0u, swd_clock_recorded(nullptr, 0));
    EXPECT_NE(nullptr, strstr(buf, "Passed Lock status = 0xaa Retry = 0")) << buf;
}

// Equal versions end the call before any port is touched. Force does not help a board without ME
// handling or device 0.
TEST_F(MeUnlock, SkipsWithoutAnUpdateAndLocksOnRequest) {
    char buf[256] = "";
    reg(0x20) = 0x10;
    EXPECT_EQ(0, pqx7k_hal_unlock_me_region(27024, 2, 0x10, buf, sizeof buf, 1, 0));
    EXPECT_STREQ("ME Upgrade Skipped : Me Version :0x10 Running Me Version :0x10 \n", buf);
    EXPECT_TRUE(ports.log.empty());
    EXPECT_EQ(0, pqx7k_hal_unlock_me_region(27001, 2, 0x11, buf, sizeof buf, 1, 1)) << "board without ME handling";
    EXPECT_EQ(0, pqx7k_hal_unlock_me_region(27024, 0, 0x11, buf, sizeof buf, 1, 1));
    // Locking sends 0xE1 instead of 0xE0. It succeeds although port 0x80 still answers 0xFF, so
    // unlike the unlock it does not depend on that answer.
    EXPECT_EQ(1, pqx7k_hal_unlock_me_region(27043, 2, 0x11, buf, sizeof buf, 0, 1));
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), fake::flash.unlocked);
    EXPECT_EQ(1u, count("wb2=e1"));
    EXPECT_STREQ("LOCK: I/O port 0xB2 read: 0x42", buf);
}

// Even a forced unlock must stop at the refused permission request and name the reason in the
// buffer.
TEST_F(MeUnlock, RefusedPortAccessIsAnsweredWithoutTouchingPorts) {
    char buf[256] = "";
    ports.refuse = EPERM;
    EXPECT_EQ(0, pqx7k_hal_unlock_me_region(27024, 2, 0x11, buf, sizeof buf, 1, 1));
    EXPECT_TRUE(ports.log.empty());
    EXPECT_STREQ("ME unlock: no access to I/O ports 0x80/0xB2: Operation not permitted", buf);
}

#endif

// A skipped request returns 0 just like a successful one; only the trace and the recorded driver
// calls tell them apart.
TEST_F(HalTest, FlashClockPwmOnlyFromYpsilRpsToTheirLineCards) {
    EXPECT_EQ(0, pqx7k_hal_set_flash_clock_pwm(27024, 27023, 4, 1));
    // Slots count from 1 and the driver from 0, so slot 4 becomes 3. Slot 0 has no counterpart and
    // must be skipped.
    EXPECT_EQ(std::vector<uint32_t>{3}, fake::flash.pwm_calls);
    EXPECT_EQ(0, pqx7k_hal_set_flash_clock_pwm(27001, 27023, 4, 1));
    EXPECT_EQ(0, pqx7k_hal_set_flash_clock_pwm(27024, 27001, 4, 1));
    EXPECT_EQ(0, pqx7k_hal_set_flash_clock_pwm(27024, 27023, 0, 1)) << "no line card in slot 0";
    // The three skipped requests added nothing to the driver's calls.
    EXPECT_EQ(1u, fake::flash.pwm_calls.size());
    fake::flash.pwm_rc = 14;
    // An error from the driver is returned as it is, and the trace names the slot as the caller
    // gave it.
    EXPECT_EQ(14, pqx7k_hal_set_flash_clock_pwm(27065, 27066, 2, 0));
    const std::string t = main_trace();
    EXPECT_NE(std::string::npos, t.find("[PQX7K MAIN]: LC 4 set PWM enable successful.")) << t;
    EXPECT_NE(std::string::npos, t.find("[PQX7K MAIN]: LC 4 set PWM enable skipped.")) << t;
    EXPECT_NE(std::string::npos, t.find("[PQX7K MAIN ERROR]: LC 2 set PWM disable failed, rc = 14.")) << t;
}
