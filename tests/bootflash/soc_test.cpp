// The boot-loader flash library's SoC back end against the simulated board: the SoC SPI controller
// model in its 1 MiB window, two SPI-NOR chips behind register 0x68; and the image validation.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "bootflash.h"
#include "bootflash_sim.h"
#include "card_setup.h"
#include "spiflash_parts.h"
#include "swd_seams.h"
#include "vtrace.h"

namespace {

using swd_sim::SpiNorChip;

// One progress report. The equality operator lets a test compare a whole sequence of reports,
// order included, with an expected list.
struct Call {
    uint32_t type, done, total;
    bool operator==(const Call &o) const { return type == o.type && done == o.done && total == o.total; }
};
std::vector<Call> g_calls;
// Keeps a report only when the operation was given &g_calls as its context. Tests that pass
// nullptr use the same callback and leave the list untouched.
void record(void *ctx, uint32_t type, uint32_t done, uint32_t total) {
    if (ctx == &g_calls) g_calls.push_back({type, done, total});
}

// The controller's control register. Its bit 0 is the chip select as the tests read it: 1 while a
// command holds the chip, 0 once it is released.
constexpr uint32_t kCtrl = 0x10600;

// One chassis directory serves the whole suite, while each test gets a newly written board, two
// fresh chips and a zeroed control block. Most tests call lib_init, drive the library, then
// compare three independent records: the chips' command logs, the register write log and the trace
// text. Tests of the bare controller call arm_uboot_access_init instead.
class Soc : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/swd_bootflash_soc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        suite_dir_ = tmpl;
        std::string err;
        ASSERT_TRUE(bootflash_test::make_chassis(suite_dir_, err)) << err;
        char t[] = "/tmp/swd_bootflash_soc_run_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        run_dir_ = t;
        setenv("SWD_RUN_DIR", t, 1);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(suite_dir_, ec);
        std::filesystem::remove_all(run_dir_, ec);
    }

    void SetUp() override {
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
        // Recording keeps the length of each wait the library asks for, which lets waited_us check
        // limits of one and ten seconds.
        swd_clock_record(1);
        bootldr_spi_library_vtrace_init(nullptr, nullptr);
        ASSERT_NE(bootldr_lib_vtrace, nullptr);
        // The counter is static, so it goes on counting from test to test and each test writes a
        // mark of its own. new_trace cuts the trace text at that mark, which keeps messages of
        // earlier tests from satisfying a search.
        static unsigned mark = 0;
        mark_ = "[TEST MARK] " + std::to_string(++mark) + "\n";
        vtrace_line(bootldr_lib_vtrace, 1, "[TEST MARK] %u\n", mark);
        board("W25Q128FV", "W25Q128FV", 0);
        cb_ = bootldr_spidrv_cb_t{};
        cb_.soc_spi = 1;
        cb_.spi_mode = 1;
        cb_.bp_type = BP_REGION_FULL;
        // Four sectors of 64 KiB, enough to tell sectors apart while whole-image operations stay
        // short.
        cb_.image_len = 0x40000;
        cb_.progress_cb = record;
        g_calls.clear();
    }
    void TearDown() override {
        bootldr_soc_forget();
        chip_[0].reset();
        chip_[1].reset();
        bootflash_test::card_release();
        // Clears a controller fault that a test left set because a failed assertion ended it
        // early. The next test would otherwise meet a stuck controller.
        swd_sim::bootflash_soc_fault(view(), 0, err_);
        unsetenv(SWD_SIM_ROOT_ENV);
    }

    // Gives slot 27 a SoC board with fresh chips of these parts.
    void board(const std::string &c0, const std::string &c1, uint32_t boot) {
        // The library's window, the chip handles and the register mapping all go before the flash
        // directory is deleted, since they belong to the old board. The new devices.conf must be
        // in place before bootflash_setup_view runs, and card_init comes after that. Tests may
        // call this again in mid-test to change parts or boot source.
        bootldr_soc_forget();
        chip_[0].reset();
        chip_[1].reset();
        bootflash_test::card_release();
        std::filesystem::remove_all(view() + "/flash");
        std::ofstream(view() + "/devices.conf") << "bootflash.soc 1\nbootflash.chip0 " << c0 << "\nbootflash.chip1 " << c1
                                                << "\nbootflash.boot " << boot << "\nbootflash.time_div 1000000\n";
        ASSERT_TRUE(swd_sim::bootflash_setup_view(view(), err_)) << err_;
        ASSERT_EQ(bootflash_test::card_init(view()), 0);
        ASSERT_EQ(bootflash_test::write_reg(BOOTLDR_BOOT_INFO_REG, 0), 0);
        // flash_info is global to the library. Without the clear, the found flags of the previous
        // board's chips would still be set for this one.
        std::memset(flash_info, 0, sizeof flash_info);
        for (uint32_t i = 0; i < 2; ++i) {
            chip_[i] = swd_sim::bootflash_open_chip(view(), i, err_);
            ASSERT_TRUE(chip_[i]) << err_;
        }
        // Cleared last, so that the register write and the chip opening above do not count as
        // traffic of the test.
        swd_sim::spi_nor_clear_log();
        swd_sim_model_clear_writes();
        swd_clock_clear_recorded();
    }
    std::string view() const { return suite_dir_ + "/c/slot27"; }
    int32_t lib_init() {
        char buf[256] = "";
        int32_t rc = bootldr_spi_lib_init(&cb_, buf, sizeof buf);
        // Initialisation probes the chips and sets their protection. Dropping that traffic here
        // means a test's logs start with its own first command. The recorded waits are not
        // cleared, so a test that measures time has to do that itself.
        swd_sim::spi_nor_clear_log();
        swd_sim_model_clear_writes();
        return rc;
    }
    uint32_t ctrl() {
        uint32_t v = 0;
        EXPECT_EQ(cpu_rd(kCtrl, &v), 0);
        return v;
    }
    uint32_t reg68() {
        uint32_t v = 0;
        EXPECT_EQ(bootflash_test::read_reg(BOOTLDR_BOOT_INFO_REG, &v), 0);
        return v;
    }
    // The values written to register 0x68 of instance 0, oldest first. The first model call,
    // without a buffer, gives the number of entries and the second one fills a vector of that
    // size.
    std::vector<uint32_t> board_writes() {
        std::vector<swd_sim_write_t> w(swd_sim_model_writes(nullptr, 0));
        swd_sim_model_writes(w.data(), w.size());
        std::vector<uint32_t> out;
        for (const auto &x : w)
            if (x.inst == 0 && x.off == BOOTLDR_BOOT_INFO_REG) out.push_back(x.value);
        return out;
    }
    // Takes the controller's entries from the same write log; they carry an instance number of
    // their own, which keeps them apart from the I/O FPGA's.
    std::vector<swd_sim_write_t> soc_writes() {
        std::vector<swd_sim_write_t> w(swd_sim_model_writes(nullptr, 0));
        swd_sim_model_writes(w.data(), w.size());
        std::vector<swd_sim_write_t> out;
        for (const auto &x : w)
            if (x.inst == swd_sim::kSocSpiLogInst) out.push_back(x);
        return out;
    }
    // The commands one chip has seen, in order. The default op of -1 takes them all; any opcode
    // from 0 up keeps only that command, for example 0xD8 for sector erases.
    std::vector<swd_sim::SpiNorLogEntry> chip_log(uint32_t i, int op = -1) {
        std::vector<swd_sim::SpiNorLogEntry> out;
        for (const auto &e : swd_sim::spi_nor_log(swd_sim::bootflash_chip_path(view(), i)))
            if (op < 0 || e.op == op) out.push_back(e);
        return out;
    }
    std::string new_trace() {
        std::string s(1 << 21, '\0');
        size_t n = vtrace_read_text(bootldr_lib_vtrace, s.data(), s.size());
        // The length is capped at one less than the buffer, so a trace longer than 2 MiB cannot
        // make the string grow past what was read. If the mark is not found, the whole text is
        // returned.
        s.resize(std::min(n, s.size() - 1));
        const size_t at = s.rfind(mark_);
        return at == std::string::npos ? s : s.substr(at + mark_.size());
    }
    uint64_t waited_us() {
        std::vector<uint64_t> w(swd_clock_recorded(nullptr, 0));
        swd_clock_recorded(w.data(), w.size());
        uint64_t sum = 0;
        for (auto x : w) sum += x;
        return sum;
    }
    // Asks the part database for the full-protection mask of a three-byte id. m starts at 0, so a
    // lookup that writes no mask yields 0.
    static uint8_t db_mask(const uint8_t *id) {
        uint8_t m = 0;
        char text[256];
        spiflash_db_lookup_mask(spiflash_id_word(id[0], id[1], id[2], 0), &m, BP_REGION_FULL, text, sizeof text);
        return m;
    }

    // Direct handles on the two simulated chips. They let a test read or change contents and
    // status bits without going through the controller, so the library's results are checked
    // against something it did not produce.
    std::unique_ptr<SpiNorChip> chip_[2];
    bootldr_spidrv_cb_t cb_{};
    std::string mark_, err_;
    static inline std::string suite_dir_, run_dir_;
};

// ---- Controller and command layer -------------------------------------------------------------

TEST_F(Soc, CommandsHoldTheChipSelectForExactlyTheirBytes) {
    ASSERT_EQ(arm_uboot_access_init(), 0);
    spi_slave s{0, 1};
    // The data-out bytes of a command.
    auto bytes = [&] {
        // Register 0x10608 takes the outgoing bytes. The controller shifts a byte out for each one
        // it shifts in, so a read shows up here as its opcode followed by zeros.
        std::vector<uint32_t> sent;
        for (const auto &w : soc_writes())
            if (w.off == 0x10608) sent.push_back(w.value);
        return sent;
    };
    swd_sim_model_clear_writes();
    ASSERT_EQ(spi_flash_cmd(&s, 0x06, nullptr, 0), 0);
    EXPECT_EQ(bytes(), std::vector<uint32_t>{0x06});
    EXPECT_EQ(ctrl() & 1, 0u) << "released after the one byte";
    // Bit 0x02 of the status register is the write enable latch. It is set only when the select is
    // released after exactly one byte, so this also proves where the command ended.
    EXPECT_EQ(chip_[0]->sr1() & 0x02, 0x02) << "WRITE ENABLE took effect at CS# rise";
    ASSERT_EQ(chip_log(0).size(), 1u);

    // READ ID of 5: six bytes in one chip-select period; the buffer past 5 stays as it was.
    uint8_t id[8];
    std::memset(id, 0xA5, sizeof id);
    swd_sim_model_clear_writes();
    ASSERT_EQ(spi_flash_cmd(&s, 0x9F, id, 5), 0);
    EXPECT_EQ(std::vector<uint8_t>(id, id + 8), (std::vector<uint8_t>{0xEF, 0x40, 0x18, 0, 0, 0xA5, 0xA5, 0xA5}));
    ASSERT_EQ(chip_log(0, 0x9F).size(), 1u) << "one chip-select period";
    // One opcode and five dummy bytes make the six bytes of the period, which matches the five id
    // bytes stored above.
    EXPECT_EQ(bytes(), (std::vector<uint32_t>{0x9F, 0, 0, 0, 0, 0}));
    // Only the last control write releases the select.
    std::vector<uint32_t> ctl;
    for (const auto &w : soc_writes())
        if (w.off == kCtrl) ctl.push_back(w.value & 1);
    ASSERT_FALSE(ctl.empty());
    EXPECT_EQ(ctl.back(), 0u);
    EXPECT_EQ(std::count(ctl.begin(), ctl.end(), 0u), 1) << "released once, at the end";
    EXPECT_EQ(ctrl() & 1, 0u);
}

TEST_F(Soc, UnmappedWindowAndStuckCauseFail) {
    uint32_t v;
    // Nothing has mapped the window yet, since arm_uboot_access_init comes only further down. Both
    // directions must return 6 instead of touching a null base.
    EXPECT_EQ(cpu_rd(kCtrl, &v), 6);
    EXPECT_EQ(cpu_wr(kCtrl, 1), 6);
    EXPECT_NE(new_trace().find("SPI RD: Device Access failed due to NULL based"), std::string::npos);
    ASSERT_EQ(arm_uboot_access_init(), 0);
    ASSERT_TRUE(swd_sim::bootflash_soc_fault(view(), swd_sim::SOC_SPI_FAULT_CAUSE_STUCK, err_)) << err_;
    const uint64_t before = swd_sim::bootflash_reg_accesses();
    uint8_t in = 0x5A;
    EXPECT_EQ(mvSpi8bitDataTxRx(0, 1, 0x9F, &in), 22);
    EXPECT_GE(swd_sim::bootflash_reg_accesses() - before, 100000u) << "the cause was read 100000 times";
    // A byte that timed out must leave the caller's variable alone, so 0x5A is still there.
    EXPECT_EQ(in, 0x5A);
    EXPECT_NE(new_trace().find("SPI transmit timeout"), std::string::npos);
    // A failed byte releases the chip select: the next command starts afresh on the chip.
    spi_slave s{0, 1};
    uint8_t id[5] = {};
    EXPECT_EQ(spi_flash_cmd(&s, 0x9F, id, 5), 22);
    EXPECT_EQ(ctrl() & 1, 0u);
    // With the fault gone the same command works at once and its first byte is the manufacturer id
    // 0xEF. Had the failed attempts left the select asserted, the chip would have taken 0x9F as
    // one more byte of an old command.
    ASSERT_TRUE(swd_sim::bootflash_soc_fault(view(), 0, err_));
    ASSERT_EQ(spi_flash_cmd(&s, 0x9F, id, 5), 0);
    EXPECT_EQ(id[0], 0xEF);
}

// While a chip select is asserted, another thread's accesses to the controller wait for its end,
// as a second master on the bus would; a window unmapped in the middle of a command gives the
// controller back.
TEST_F(Soc, OtherThreadsWaitForTheEndOfACommand) {
    ASSERT_EQ(arm_uboot_access_init(), 0);
    uint8_t in = 0;
    // A single byte sent this way leaves the select asserted, so from here on this thread holds
    // the controller.
    ASSERT_EQ(mvSpi8bitDataTxRx(0, 1, 0x9F, &in), 0);
    const uint32_t asserted = ctrl();
    ASSERT_EQ(asserted & 1, 1u);
    std::atomic<bool> done{false};
    uint32_t seen = 0xFFFFFFFF;
    std::thread other([&] {
        EXPECT_EQ(cpu_rd(kCtrl, &seen), 0);
        done = true;
    });
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    EXPECT_FALSE(done.load()) << "read in the middle of the command";
    // Clearing bit 0 ends the command and hands the controller over. The other thread must then
    // read bit 0 as 0, which shows that its read came after the release and not before it.
    ASSERT_EQ(cpu_wr(kCtrl, asserted & ~1u), 0);
    other.join();
    EXPECT_EQ(seen & 1, 0u);
    EXPECT_EQ(chip_log(0, 0x9F).size(), 1u);

    ASSERT_EQ(mvSpi8bitDataTxRx(0, 1, 0x9F, &in), 0);
    // Unmapping in mid-command has to give up this thread's hold as well. If it did not, the
    // thread started below would wait for ever and the join would never return.
    bootldr_soc_forget();
    ASSERT_EQ(arm_uboot_access_init(), 0);
    std::thread after([&] {
        // The register still shows the select the old mapping left asserted.
        EXPECT_EQ(cpu_wr(kCtrl, asserted & ~1u), 0);
        spi_slave s{0, 1};
        uint8_t id[3] = {};
        EXPECT_EQ(spi_flash_cmd(&s, 0x9F, id, 3), 0);
        EXPECT_EQ(id[0], 0xEF);
    });
    after.join();
}

// ---- Probe and chip driver on every part the SoC boards carry -----------------------------------

TEST_F(Soc, ProbeAndDriverOnEveryProfile) {
    for (const char *part : {"W25Q32FV", "W25Q128FV", "W25Q128JV", "M25PX64", "N25Q128", "S25FL032P", "S25FL164K", "MX25L12835F",
                             "IS25LP064", "AT25DF321A", "AT25DF641"}) {
        SCOPED_TRACE(part);
        board(part, "W25Q128FV", 0);
        const auto &p = chip_[0]->profile();
        ASSERT_EQ(lib_init(), 0) << new_trace();
        ASSERT_NE(flash, nullptr);
        EXPECT_STREQ(flash->name, "G_Flash");
        // The driver reports 4 MiB whatever the part, also for 16 MiB ones such as the W25Q128FV.
        EXPECT_EQ(flash->size, 4u << 20);
        EXPECT_EQ(flash->status_get == adesto_status_get, p.id[0] == 0x1F);
        // Ids starting with 0x1F, 0x01 or 0x20 are known to the probe. Any other manufacturer gets
        // a trace line but still a working driver: for 0xEF the text ends in "manufacturer EF" and
        // lib_init has returned 0 all the same.
        const bool other = p.id[0] != 0x1F && p.id[0] != 0x01 && p.id[0] != 0x20;
        char want[80];
        std::snprintf(want, sizeof want, "SF: Unsupported manufacturer %02X", p.id[0]);
        EXPECT_EQ(new_trace().find(want) != std::string::npos, other);
        EXPECT_EQ(flash_info[0].found, 1);
        // Init protected the flash with the part database's mask (Adesto: global protection).
        const uint8_t mask = db_mask(p.id);
        // Only the mask bits within 0x3C are compared. A mask of 0x7C, for instance, would be
        // checked as 0x3C.
        EXPECT_EQ(chip_[0]->sr1() & 0x3C & mask, mask & 0x3C);
        uint8_t id[4];
        char buf[256] = "";
        ASSERT_EQ(bootldr_flash_read_identification(&cb_, 0, id, buf, sizeof buf), 0) << buf;
        EXPECT_EQ(std::memcmp(id, p.id, 3), 0);
        // Protected: a page program changes nothing; unprotected it lands.
        const uint8_t data[4] = {1, 2, 3, 4};
        ASSERT_EQ(brd_spi_select(0), 0);
        // The driver returns 0 even though the protected chip ignores the program, because it does
        // not read back. Only the raw read tells: the byte is still 0xFF and not 1.
        ASSERT_EQ(flash->write(flash, &cb_, nullptr, 0x1000, 4, data), 0);
        uint8_t got[4];
        chip_[0]->raw_read(0x1000, got, 4);
        EXPECT_EQ(got[0], 0xFF);
        ASSERT_EQ(flash->protect(flash, 0, 0), 0);
        EXPECT_FALSE(chip_[0]->protected_at(0x1000));
        ASSERT_EQ(flash->write(flash, &cb_, nullptr, 0x1000, 4, data), 0);
        ASSERT_EQ(flash->read(flash, &cb_, nullptr, 0x1000, 4, got), 0);
        EXPECT_EQ(std::memcmp(got, data, 4), 0);
    }
}

TEST_F(Soc, PageProgramsFollowPageBoundariesWithProgressBeforeTheFirst) {
    ASSERT_EQ(lib_init(), 0);
    ASSERT_EQ(flash->protect(flash, 0, 0), 0);
    swd_sim::spi_nor_clear_log();
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    // From 0x100, 600 bytes split into 256, 256 and 88. A page program that crossed a 256-byte
    // boundary would wrap round to the start of its page and overwrite it, hence the split.
    ASSERT_EQ(flash->write(flash, &cb_, &g_calls, 0x100, data.size(), data.data()), 0);
    auto pp = chip_log(0, 0x02);
    ASSERT_EQ(pp.size(), 3u);
    EXPECT_EQ(pp[0].addr, 0x100u);
    EXPECT_EQ(pp[0].len, 256u);
    EXPECT_EQ(pp[1].addr, 0x200u);
    EXPECT_EQ(pp[2].addr, 0x300u);
    EXPECT_EQ(pp[2].len, 88u);
    EXPECT_EQ(g_calls, (std::vector<Call>{{0, 0, 0}}));
    std::vector<uint8_t> got(600);
    chip_[0]->raw_read(0x100, got.data(), got.size());
    EXPECT_EQ(got, data);
    swd_sim::spi_nor_clear_log();
    // 0x1F0 is 16 bytes short of the boundary at 0x200, so the first program may carry only 16 of
    // the 32 bytes.
    ASSERT_EQ(flash->write(flash, &cb_, nullptr, 0x1F0, 32, data.data()), 0);
    EXPECT_EQ(chip_log(0, 0x02).at(0).len, 16u);
}

TEST_F(Soc, EraseNeedsSectorAlignmentAndReportsEachSector) {
    ASSERT_EQ(lib_init(), 0);
    ASSERT_EQ(flash->protect(flash, 0, 0), 0);
    swd_sim::spi_nor_clear_log();
    // 0x8000 is not a multiple of the 64 KiB sector, so the call fails before any command or
    // progress report.
    EXPECT_EQ(flash->erase(flash, &cb_, &g_calls, 0x8000, 0x10000), -1);
    EXPECT_TRUE(chip_log(0).empty());
    EXPECT_TRUE(g_calls.empty());
    // The length of 0x18000 is one and a half sectors and is rounded up to two, so the erase
    // reaches to 0x30000. Each report carries the index of the sector about to be erased and the
    // total: 0 of 2, then 1 of 2.
    ASSERT_EQ(flash->erase(flash, &cb_, &g_calls, 0x10000, 0x18000), 0);
    auto se = chip_log(0, 0xD8);
    ASSERT_EQ(se.size(), 2u);
    EXPECT_EQ(se[0].addr, 0x10000u);
    EXPECT_EQ(se[1].addr, 0x20000u);
    EXPECT_EQ(g_calls, (std::vector<Call>{{1, 0, 2}, {1, 1, 2}}));
}

TEST_F(Soc, ProtectLiftsTheWriteProtectOfTheRoutedInstance) {
    // The edge case of the description: boot source 1, nothing selected by software.
    board("W25Q128FV", "W25Q128FV", 1);
    ASSERT_EQ(lib_init(), 0);
    // 0x6000 is written but 0x7000 is read: the board adds 0x1000 to show boot source 1. With no
    // selection by software, that source decides that the bus leads to the backup.
    ASSERT_EQ(bootflash_test::write_reg(BOOTLDR_BOOT_INFO_REG, 0x6000), 0);
    ASSERT_EQ(reg68(), 0x7000u);
    swd_sim_model_clear_writes();
    swd_sim::spi_nor_clear_log();
    ASSERT_EQ(stmicro_protect(flash, 1, 0x1C), 0);
    // The call drops 0x4000, the backup's write protect, for the status write (0x7000 becomes
    // 0x3000) and then puts it back.
    EXPECT_EQ(board_writes(), (std::vector<uint32_t>{0x3000, 0x7000}));
    EXPECT_EQ(chip_[1]->sr1() & 0x1C, 0x1C);

    // SRWD set, WP# asserted on the selected backup while the primary runs: the status write must
    // reach the backup (lifting the running instance's WP# would leave it ignored).
    board("W25Q128FV", "W25Q128FV", 0);
    ASSERT_EQ(lib_init(), 0);
    chip_[1]->set_sr1(0x80 | 0x1C);
    // 0x6C00 adds 0x800 and 0x400 to 0x6000: software now selects, and it selects the backup
    // although the primary is running. With SRWD (0x80) set, the chip ignores status writes for as
    // long as its WP# is asserted.
    ASSERT_EQ(bootflash_test::write_reg(BOOTLDR_BOOT_INFO_REG, 0x6C00), 0);
    ASSERT_EQ(stmicro_protect(flash, 0, 0), 0);
    EXPECT_EQ(chip_[1]->sr1() & 0x1C, 0) << "unprotected as asked";
    EXPECT_EQ(reg68(), 0x6C00u) << "the register as it was";
}

TEST_F(Soc, StuckFlashEndsTheWaitAtItsLimit) {
    ASSERT_EQ(lib_init(), 0);
    ASSERT_EQ(flash->protect(flash, 0, 0), 0);
    chip_[0]->inject(swd_sim::SPI_NOR_FAULT_STUCK_BUSY);
    swd_clock_clear_recorded();
    const uint8_t b = 0;
    EXPECT_EQ(flash->write(flash, &cb_, nullptr, 0, 1, &b), -1);
    // The limit is 1000000 microseconds of requested waiting. One percent either way leaves room
    // for the polling steps.
    EXPECT_GE(waited_us(), 990000u);
    EXPECT_LE(waited_us(), 1010000u) << "one second for a page program";
    EXPECT_NE(new_trace().find("page programming timed out"), std::string::npos);
    chip_[0]->inject(0);
    chip_[0]->inject(swd_sim::SPI_NOR_FAULT_STUCK_BUSY);
    swd_clock_clear_recorded();
    // A length of 1 is rounded up to one sector, so a single erase wait of 10000000 microseconds
    // is measured.
    EXPECT_EQ(flash->erase(flash, &cb_, nullptr, 0x10000, 1), -1);
    EXPECT_GE(waited_us(), 9990000u);
    EXPECT_LE(waited_us(), 10010000u) << "ten seconds for a sector erase";
    chip_[0]->inject(0);
}

TEST_F(Soc, AtmelDataFlashIsRefusedAtItsInterface) {
    ASSERT_EQ(arm_uboot_access_init(), 0);
    spi_slave *s = static_cast<spi_slave *>(calloc(1, sizeof(spi_slave)));
    const uint8_t id[5] = {0x1F, 0x27, 0x01, 0, 0};
    EXPECT_EQ(spi_flash_probe_atmel(s, id), nullptr);
    // A refused probe leaves the slave with its caller, who has to free it.
    spi_free_slave(s);
    EXPECT_EQ(dataflash_erase_at45(nullptr, &cb_, nullptr, 0, 0x10000), -1);
    EXPECT_EQ(dataflash_erase_p2(nullptr, &cb_, nullptr, 0, 0x10000), -1);
    EXPECT_TRUE(chip_log(0).empty());
}

// ---- Image validation ------------------------------------------------------------------------

TEST(BootldrValidate, Table) {
    // The two numbers after the 0 are where the version digits start, counted from the window
    // start. In "UBOOT-03.07" the major number is at 6 and the minor at 9; in "VER:12.34" they are
    // at 4 and 7. The last field of d leads to alt, which is tried when d does not match.
    static const bootldr_version_pattern alt = {"UBOOT-", 0x100, 0x140, 0, 6, 9, 0, nullptr};
    static const bootldr_version_pattern d = {"VER:", 0x40, 0x80, 0, 4, 7, 0, &alt};
    bootldr_spidrv_cb_t cb{};
    cb.ver_pattern = &d;
    cb.soc_spi = 1;
    auto image = [](uint32_t len, uint32_t at, const char *text) {
        std::vector<uint8_t> v(len, 0);
        if (text) std::memcpy(v.data() + at, text, std::strlen(text));
        return v;
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> img;
        int32_t rc;
        int major, minor;
    };
    // The default window runs from 0x40 up to 0x80. "VER:" at 0x7C just fits but has no digits at
    // 0x44, while at 0x7E it would cross the end. Filling 0x48 to 0x7F with '4' leaves the minor
    // number without a terminator inside the window. An image of 0x60 bytes ends before the window
    // does, whereas 0x100 bytes hold the default window but not the alternate one.
    std::vector<Case> cases = {
        {"good", image(0x200, 0x40, "VER:12.34 "), 1, 12, 34},
        // The numbers are read at the window start even when the pattern comes later.
        {"pattern later", [&] { auto v = image(0x200, 0x40, "xxxx05.06 "); std::memcpy(&v[0x70], "VER:", 4); return v; }(), 1, 5, 6},
        {"alternate", image(0x200, 0x100, "UBOOT-03.07 "), 1, 3, 7},
        {"pattern at the window's end", image(0x200, 0x7C, "VER:"), 0, -1, -1},
        {"pattern past the window", image(0x200, 0x7E, "VER:1.2"), 0, -1, -1},
        {"no digits", image(0x200, 0x40, "VER:ab.cd "), 0, -1, -1},
        {"digits to the window's end", [&] { auto v = image(0x200, 0x40, "VER:12.3"); std::memset(&v[0x48], '4', 0x38); return v; }(), 0, -1, -1},
        {"short: no window inside", image(0x60, 0x40, "VER:12.34 "), BOOTLDR_IMAGE_REFUSED, -1, -1},
        {"short: only the default window", image(0x100, 0x40, "VER:01.02 "), 1, 1, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both start at -1, which no valid version gives, so a rejected image can be seen to leave
        // the outputs untouched.
        int major = -1, minor = -1;
        EXPECT_EQ(bootldr_validate_image(&cb, c.img.data(), static_cast<uint32_t>(c.img.size()), &major, &minor), c.rc);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
    }
    int major = -1, minor = -1;
    EXPECT_EQ(bootldr_validate_image(&cb, nullptr, 0x200, &major, &minor), BOOTLDR_IMAGE_REFUSED);
    EXPECT_EQ(bootldr_validate_image(nullptr, cases[0].img.data(), 0x200, &major, &minor), BOOTLDR_IMAGE_REFUSED);
    // A control block without a pattern has a code of its own, distinct from a refused image, so a
    // caller can tell that nothing was checked.
    cb.ver_pattern = nullptr;
    EXPECT_EQ(bootldr_validate_image(&cb, cases[0].img.data(), 0x200, &major, &minor), BOOTLDR_IMAGE_NO_PATTERN);
    EXPECT_EQ(major, -1);
}

// ---- Version read and whole-flash operations ---------------------------------------------------

TEST_F(Soc, GetInfoReadsTheWindowThenTheFixedFallback) {
    // The window is 0x1000 to 0x1100 with digits at 7 and 10, so "U-Boot 04.09" gives 4 and 9.
    static const bootldr_version_pattern d = {"U-Boot ", 0x1000, 0x1100, 0, 7, 10, 0, nullptr};
    cb_.ver_pattern = &d;
    ASSERT_EQ(lib_init(), 0);
    chip_[1]->raw_write(0x1000, "U-Boot 04.09 (Jan 01 2024)", 26);
    char buf[256] = "";
    // Preset to a value other than 0, so that the check below shows the call clearing it.
    cb_.date_year = 7;
    ASSERT_EQ(bootldr_get_info(1, &cb_, buf, sizeof buf), 0) << buf;
    EXPECT_EQ(cb_.ver_major, 4u);
    EXPECT_EQ(cb_.ver_minor, 9u);
    EXPECT_EQ(cb_.date_year, 0u) << "no date on the SoC back end";
    EXPECT_EQ(reg68() & 0x400, 0u) << "the running primary selected again";
    // Not in the window: the 192 bytes at 0x1B0040 are searched instead.
    chip_[0]->raw_write(0x1B0040, "U-Boot 02.01 x", 14);
    ASSERT_EQ(bootldr_get_info(0, &cb_, buf, sizeof buf), 0);
    EXPECT_EQ(cb_.ver_major, 2u);
    EXPECT_EQ(cb_.ver_minor, 1u);
    auto reads = chip_log(0, 0x0B);
    ASSERT_GE(reads.size(), 2u);
    EXPECT_EQ(reads.back().addr, 0x1B0040u);
    EXPECT_EQ(reads.back().len, 0xC0u);
    // A window longer than the 64 KiB read buffer is refused, not read past the buffer.
    static const bootldr_version_pattern big = {"U-Boot ", 0, 0x10001, 0, 7, 10, 0, nullptr};
    cb_.ver_pattern = &big;
    EXPECT_EQ(bootldr_get_info(0, &cb_, buf, sizeof buf), 22);
    // Instances are 0 and 1; 2 is refused with the same code 22.
    EXPECT_EQ(bootldr_get_info(2, &cb_, buf, sizeof buf), 22);
    EXPECT_EQ(bootldr_flash_erase_sector(0, &cb_, 0), 22);
    EXPECT_NE(new_trace().find("Primary Command not supported"), std::string::npos);
}

TEST_F(Soc, ProgramReadAndEraseRoundTrip) {
    ASSERT_EQ(lib_init(), 0);
    // The protection set by lib_init is the reference for the checks after each operation. It must
    // not be 0, or "protected again" would hold for an unprotected chip too.
    const uint8_t mask = chip_[1]->sr1() & 0x7C;
    ASSERT_NE(mask, 0);
    std::vector<uint8_t> image(cb_.image_len);
    std::mt19937 rng(3);
    for (auto &b : image) b = static_cast<uint8_t>(rng());
    std::fill(image.begin() + 0x20000, image.begin() + 0x21000, 0xFF);
    char buf[256] = "";
    ASSERT_EQ(bootldr_flash_write_progress(&cb_, &g_calls, 1, image.data(), image.size(), buf, sizeof buf), 0) << buf;
    std::vector<Call> want;
    for (uint32_t i = 0; i < 4; ++i) want.push_back({1, i, 4});
    // The last byte is at 262143 and 262143 / 25600 is 10, so i runs from 0 to 10: eleven reports.
    // The total is rounded down to 10 as well, which makes the last report 10 of 10.
    for (uint32_t i = 0; i <= (0x40000 - 1) / 25600; ++i) want.push_back({0, i, 0x40000 / 25600});
    EXPECT_EQ(g_calls, want) << "erase per sector from 0, program every 25600 bytes, no final calls";
    EXPECT_EQ(chip_[1]->sr1() & 0x7C, mask) << "protected again";
    EXPECT_EQ(reg68() & 0x400, 0u);
    std::vector<uint8_t> out(image.size());
    g_calls.clear();
    ASSERT_EQ(bootldr_flash_read_progress(&cb_, &g_calls, 1, out.data(), out.size(), buf, sizeof buf), 0);
    EXPECT_EQ(out, image);
    EXPECT_TRUE(g_calls.empty()) << "the SoC read reports nothing";

    // The same image again: sectors that hold it already are neither erased nor programmed.
    swd_sim::spi_nor_clear_log();
    ASSERT_EQ(bootldr_flash_write_progress(&cb_, &g_calls, 1, image.data(), image.size(), buf, sizeof buf), 0);
    EXPECT_TRUE(chip_log(1, 0xD8).empty());
    EXPECT_TRUE(chip_log(1, 0x02).empty());
    // One sector changed: that one only.
    image[0x30005] ^= 0x40;
    swd_sim::spi_nor_clear_log();
    ASSERT_EQ(bootldr_flash_write_progress(&cb_, &g_calls, 1, image.data(), image.size(), buf, sizeof buf), 0);
    ASSERT_EQ(chip_log(1, 0xD8).size(), 1u);
    EXPECT_EQ(chip_log(1, 0xD8)[0].addr, 0x30000u);

    // Erase with option 2 on the protected flash: the chip would ignore it; refused before any
    // command.
    g_calls.clear();
    swd_sim::spi_nor_clear_log();
    EXPECT_EQ(bootldr_flash_erase_progress(1, 2, &cb_, &g_calls, buf, sizeof buf), 22);
    EXPECT_NE(std::string(buf).find("block-protected"), std::string::npos) << buf;
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(chip_log(1, 0xD8).empty());
    ASSERT_EQ(bootldr_flash_read_progress(&cb_, nullptr, 1, out.data(), out.size(), buf, sizeof buf), 0);
    EXPECT_EQ(out, image) << "protected sectors were not erased";
    // Option 0: unprotected, erased, protected again.
    ASSERT_EQ(bootldr_flash_erase_progress(1, 0, &cb_, nullptr, buf, sizeof buf), 0);
    ASSERT_EQ(bootldr_flash_read_progress(&cb_, nullptr, 1, out.data(), out.size(), buf, sizeof buf), 0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(chip_[1]->sr1() & 0x7C, mask);
}

TEST_F(Soc, InjectedFaultsSurfaceAsFailures) {
    ASSERT_EQ(lib_init(), 0);
    std::vector<uint8_t> image(cb_.image_len, 0x3C);
    char buf[256] = "";
    struct F {
        uint32_t fault, arg;
        int32_t rc;
    };
    for (F f : {F{swd_sim::SPI_NOR_FAULT_PROGRAM, 0, -1}, F{swd_sim::SPI_NOR_FAULT_REFUSE_WEL, 0, -1},
                F{swd_sim::SPI_NOR_FAULT_STUCK_BUSY, 0, -1}, F{swd_sim::SPI_NOR_FAULT_DIE, 5000, -1},
                F{swd_sim::SPI_NOR_FAULT_ERASE, 0, -1}}) {
        SCOPED_TRACE(f.fault);
        // The fault of the previous round is removed first, so that the byte written next reaches
        // the chip.
        chip_[0]->inject(0);
        chip_[0]->raw_write(0, "\x11", 1); // a sector that must be erased
        chip_[0]->inject(f.fault, f.arg);
        EXPECT_EQ(bootldr_flash_write_progress(&cb_, nullptr, 0, image.data(), image.size(), buf, sizeof buf), f.rc);
        EXPECT_NE(std::string(buf), "");
        // 0x800 set with 0x400 clear means that software selects and that it selects the primary.
        // A failed operation must end in this state just like a successful one.
        EXPECT_EQ(reg68() & 0xC00, 0x800u) << "the running primary selected again";
    }
    chip_[0]->inject(0);
    // An erase the chip ignored shows in the read-back of the erased sectors.
    chip_[0]->raw_write(0x20000, "\x33", 1);
    chip_[0]->inject(swd_sim::SPI_NOR_FAULT_ERASE);
    EXPECT_EQ(bootldr_flash_erase_progress(0, 0, &cb_, nullptr, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "Primary SPI flash not erased");
    chip_[0]->inject(0);
    // An unprotect that fails: -1, its text, nothing erased, and still the closing protect.
    chip_[0]->raw_write(0x10000, "\x22", 1);
    // SRWD and the block protect bits are set together with the write-protect fault, so the chip
    // keeps refusing the status write that should unprotect it.
    chip_[0]->set_sr1(0x80 | 0x1C);
    chip_[0]->inject(swd_sim::SPI_NOR_FAULT_WP);
    swd_sim::spi_nor_clear_log();
    ASSERT_EQ(bootldr_flash_write_progress(&cb_, nullptr, 0, image.data(), image.size(), buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "failed to unprotect the Primary SPI flash") << new_trace();
    EXPECT_TRUE(chip_log(0, 0xD8).empty());
    EXPECT_EQ(chip_log(0, 0x01).size(), 2u) << "unprotect and the closing protect";
    EXPECT_NE(new_trace().find("BIOS write prematurely finished"), std::string::npos);
}

TEST_F(Soc, RefusalsBeforeAnyTraffic) {
    // This test leaves out lib_init, so initialised is still 0 and flash_info is still cleared.
    // The calls then reach the library's checks one after another, each with its own text.
    char buf[256] = "";
    uint8_t img[16] = {};
    EXPECT_EQ(bootldr_flash_write_progress(&cb_, nullptr, 0, img, 16, buf, sizeof buf), 22);
    EXPECT_STREQ(buf, "Primary SPI flash interface not initialized");
    EXPECT_EQ(bootldr_flash_read_progress(&cb_, nullptr, 1, img, 16, buf, sizeof buf), 22);
    EXPECT_STREQ(buf, "Backup SPI flash interfae not initialized");
    EXPECT_EQ(bootldr_flash_erase_progress(0, 0, nullptr, nullptr, buf, sizeof buf), 22);
    EXPECT_STREQ(buf, "Primary Boot info struct is NULL");
    // Setting the flag by hand passes the first check and exposes the next one: no probe has run,
    // so the backup is not marked as found.
    cb_.initialised = 1;
    EXPECT_EQ(bootldr_flash_write_progress(&cb_, nullptr, 1, img, 16, buf, sizeof buf), 22);
    EXPECT_STREQ(buf, "Backup Flash device not found or initialzed");
    EXPECT_EQ(bootldr_flash_write_progress(&cb_, nullptr, 2, img, 16, buf, sizeof buf), 22);
    EXPECT_EQ(bootldr_flash_write_progress(&cb_, nullptr, 0, nullptr, 16, buf, sizeof buf), 22);
    EXPECT_TRUE(chip_log(0).empty());
}

} // namespace
