// The Altera EPCS library against the simulated card: an Avalon SPI core per I/O FPGA instance in
// the card's "/dev/mem" and an SPI-NOR chip behind each, with the write-protect DIP switch.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "altera_epcs.h"
#include "altera_epcs_sim.h"
#include "spiflash_parts.h"
#include "swd_seams.h"
#include "swd_sim_model.h"
#include "vtrace.h"

namespace {

using swd_sim::SpiNorChip;

// Indexed by FPGA instance. board() puts bases 0 and 1 in every configuration; bases 2 and 3 exist
// only when a test adds their lines.
constexpr uint32_t kBase[4] = {0x19005000, 0x11005000, 0x12005000, 0x13005000};
constexpr uint32_t MiB = 0x100000;

// One progress callback. In the expected sequences below type is 0 for a program, 1 for an erase
// and 2 for a read. The equality operator lets a test compare a whole run with a literal vector.
struct Call {
    uint32_t type, done, total;
    bool operator==(const Call &o) const { return type == o.type && done == o.done && total == o.total; }
};
std::vector<Call> g_calls;
// block() installs this as progress_cb, and ctx is what the test handed to the operation. A test
// that passes nullptr therefore leaves g_calls alone, while one that passes &g_calls has its calls
// collected in order.
void record(void *ctx, uint32_t type, uint32_t done, uint32_t total) {
    if (ctx == &g_calls) g_calls.push_back({type, done, total});
}

// The directory is shared by the suite, but the board inside it is rebuilt for each test. The
// instance records belong to the library and outlive a test, so TearDown has to clear them or the
// next test would start with an old mapping.
class Epcs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char t[] = "/tmp/swd_epcs_test_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir_ = t;
        std::filesystem::create_directories(dir_ + "/dev");
        std::ofstream(dir_ + "/" SWD_SIM_ROOT_MARKER) << "";
        std::ofstream(dir_ + "/dev/mem") << "";
        // Set before the trace library starts, so that a run directory it looks up at that point
        // is this suite's own.
        setenv("SWD_RUN_DIR", dir_.c_str(), 1);
        altera_spi_library_vtrace_init(nullptr, nullptr);
    }
    static void TearDownTestSuite() {
        // The overload with an error code does not throw, so a directory that cannot be removed
        // does not end the run from the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The card: instances 0 (16 MiB) and 1 (8 MiB); a test may change or add settings.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(board("epcs.arch0 1\n")); }
    // Also the first step of board(), so it has to work on a half-built fixture: an instance
    // without a window is not unmapped, and resetting an empty chip_ does nothing.
    void TearDown() override {
        for (uint32_t i = 0; i < ALT_EPCS_INSTANCES; ++i) {
            alt_epcs_inst_t *r = alt_epcs_instance(i);
            // Must come before the record is zeroed, because the record holds the address and size
            // that the unmapping needs. The cast strips the qualifiers of the register pointer.
            if (r->window) swd_win_unmap(const_cast<void *>(r->window), r->win_size);
            *r = alt_epcs_inst_t{};
        }
        chip_.reset();
        unsetenv(SWD_SIM_ROOT_ENV);
    }

    // Builds a new board, with the extra lines placed after the two base addresses. A test may
    // call it again to replace the board from SetUp. A fatal failure in here only returns from
    // this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    void board(const std::string &extra) {
        TearDown();
        // The waits are recorded without being slept. A stuck flash would otherwise cost its test
        // about three seconds, and the recorded values are what the timeout tests count.
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
        swd_clock_record(1);
        swd_clock_clear_recorded();
        // Chip contents live in files, so data or protection bits left by an earlier test would
        // still be there if the directory stayed.
        std::filesystem::remove_all(dir_ + "/flash");
        {
            // The stream is closed at the end of this block, so the file is complete when the view
            // is set up from it. The bases are written in decimal: 0x19005000 becomes 419450880.
            std::ofstream f(dir_ + "/devices.conf");
            f << "epcs.base0 " << kBase[0] << "\nepcs.base1 " << kBase[1] << "\n" << extra;
        }
        std::string err;
        ASSERT_TRUE(swd_sim::epcs_setup_view(dir_, err)) << err;
        // TearDown removed this variable. It is set again only once the view behind it exists.
        setenv(SWD_SIM_ROOT_ENV, dir_.c_str(), 1);
        // A second way into the chip of instance 0, beside the library: the tests use it to read
        // and write contents, inspect registers and inject faults without sending SPI commands.
        chip_ = swd_sim::epcs_open_chip(dir_, 0, err);
        ASSERT_TRUE(chip_) << err;
        swd_sim::spi_nor_clear_log();
        g_calls.clear();
    }

    // Describes one instance to the library. The core sits 1024 (0x400) bytes into a 2048-byte
    // window, which is why its control register at 0x0C shows up as 0x40C. Instances from 4 up get
    // a nonzero base, so that a refusal comes from their number and not from a missing address.
    alt_fpga_block_t block(uint32_t inst, bp_region_type region = BP_REGION_NONE, uint8_t hw = 0) {
        alt_fpga_block_t b{};
        b.spi_base = 1024;
        b.phys_base = inst < 4 ? kBase[inst] : 0x1000;
        b.win_size = 2048;
        b.instance = inst;
        b.progress_cb = record;
        b.bp_region = region;
        b.hw_protect = hw;
        return b;
    }
    // Initialisation talks to the chip itself, so the command log and the recorded waits are
    // emptied afterwards and a test counts only its own. A test that wants to see what
    // initialisation did has to use the trace or the chip's registers.
    int init(alt_fpga_block_t &b, uint8_t arch) {
        char reason[256] = "";
        int rc = altera_fpga_spi_lib_init(&b, reason, sizeof reason, arch);
        swd_sim::spi_nor_clear_log();
        swd_clock_clear_recorded();
        return rc;
    }
    std::vector<swd_sim::SpiNorLogEntry> log(uint32_t inst = 0) { return swd_sim::spi_nor_log(swd_sim::epcs_chip_path(dir_, inst)); }
    std::vector<uint8_t> ops(uint32_t inst = 0) {
        std::vector<uint8_t> v;
        for (const auto &e : log(inst)) v.push_back(e.op);
        return v;
    }
    // Counts by opcode, for example 0xD8 for block erases, 0x02 for page programs and 0x01 for
    // status writes.
    size_t count_op(uint8_t op, uint32_t inst = 0) {
        auto v = ops(inst);
        return static_cast<size_t>(std::count(v.begin(), v.end(), op));
    }
    // The first call, without a buffer, gives the number of entries, and the second fills a vector
    // of that size. Values are in microseconds: 250000 is a quarter of a second.
    std::vector<uint64_t> waits() {
        std::vector<uint64_t> w(swd_clock_recorded(nullptr, 0));
        swd_clock_recorded(w.data(), w.size());
        return w;
    }
    std::string trace_text() {
        std::vector<char> buf(1 << 20);
        size_t n = vtrace_read_text(altera_spi_lib_vtrace, buf.data(), buf.size());
        // The length is capped at the buffer size, so a larger count from vtrace_read_text cannot
        // make the string run past the buffer.
        return std::string(buf.data(), std::min(n, buf.size()));
    }
    // The ring wraps: a test reads what follows its own mark line.
    void mark() {
        // Static, so that marks stay distinct between tests that share the ring. The string has to
        // match the printed line exactly, and its newline keeps mark 1 from being found inside
        // mark 11.
        static unsigned n = 0;
        mark_ = "[TEST MARK] " + std::to_string(++n) + "\n";
        vtrace_line(altera_spi_lib_vtrace, alt_mark_tp, "[TEST MARK] %u\n", n);
    }
    // Searches from the end for this test's mark. If the mark is gone the result is empty, so an
    // expected message counts as missing instead of being matched in an older test's text.
    std::string since_mark() {
        const std::string t = trace_text();
        const size_t at = t.rfind(mark_);
        return at == std::string::npos ? std::string() : t.substr(at);
    }
    static constexpr uint32_t alt_mark_tp = 15;
    std::string mark_;
    // A fixed seed gives the same bytes on each run, because the output of mt19937 is laid down by
    // the standard. Different seeds give images that can be told apart.
    static std::vector<uint8_t> random_image(size_t n, unsigned seed) {
        std::mt19937 g(seed);
        std::vector<uint8_t> v(n);
        for (auto &b : v) b = static_cast<uint8_t>(g());
        return v;
    }
    // Reads the chip model of instance 0 directly, so a result does not depend on the library's
    // own read path.
    std::vector<uint8_t> chip_bytes(uint64_t at, size_t n) {
        std::vector<uint8_t> v(n);
        chip_->raw_read(at, v.data(), n);
        return v;
    }

    // Static because the suite's set-up and tear-down are static functions and have no fixture
    // object.
    static std::string dir_;
    // Instance 0 only. Tests on other instances open their own chip with epcs_open_chip.
    std::unique_ptr<SpiNorChip> chip_;
};
std::string Epcs::dir_;

// ---- The command engine against the core model ---------------------------------------------

TEST_F(Epcs, DeviceIdSendsThreeBytesAndReturnsTheCapacity) {
    auto b = block(0);
    ASSERT_EQ(init(b, 1), 0);
    // The result is the last of the three ID bytes, the capacity as a power of two: 0x18 is 24,
    // and 2^24 bytes are 16 MiB.
    EXPECT_EQ(epcs_read_device_id(0, 1024), 0x18); // N25Q128: 0x20 0xBA 0x18
    auto l = log();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].op, 0x9F);
    EXPECT_EQ(alt_epcs_instance(0)->silicon_id, 0x18u);
    uint8_t id[4];
    ASSERT_EQ(fpga_alt_epcs_read_identification(&b, id), 0);
    EXPECT_EQ(id[0], 0x20);
    EXPECT_EQ(id[1], 0xBA);
    EXPECT_EQ(id[2], 0x18);
    EXPECT_EQ(id[3], 0x10);
    // Argument errors from this function are positive errno values: 22 is EINVAL.
    // epcs_write_buffer returns the same error negated, so callers cannot test for one sign
    // throughout.
    EXPECT_EQ(fpga_alt_epcs_read_identification(&b, nullptr), 22);
}

TEST_F(Epcs, WriteOnlyCommandStopsAfterItsBytesAndFlagsKeepTheSelect) {
    auto b = block(0);
    ASSERT_EQ(init(b, 1), 0);
    // An erase is the opcode followed by a 24-bit address, high byte first: 01 00 00 is 0x10000,
    // the value the log has to show below.
    const uint8_t we = 0x06, erase[4] = {0xD8, 0x01, 0x00, 0x00};
    // The return value counts the answer bytes, so it is 0 for a command that only sends. This
    // write enable has to come first, because an SPI-NOR chip ignores an erase without it.
    EXPECT_EQ(alt_avalon_spi_command(0, 1024, 0, 1, &we, 0, nullptr, 0), 0);
    EXPECT_EQ(alt_avalon_spi_command(0, 1024, 0, 4, erase, 0, nullptr, 0), 0);
    auto l = log();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1].op, 0xD8);
    EXPECT_EQ(l[1].addr, 0x10000u);
    EXPECT_TRUE(l[1].done);

    // Keep-select: the force-select bit stays for the next command, which continues the same
    // transaction (a status read split over two commands).
    const uint8_t rdsr = 0x05;
    uint8_t v = 0xAA;
    // Leaves only the split status read in the log, so that a size of 1 below proves that both
    // halves were one transaction.
    swd_sim::spi_nor_clear_log();
    EXPECT_EQ(alt_avalon_spi_command(0, 1024, 0, 1, &rdsr, 0, nullptr, ALT_SPI_KEEP_SELECT), 0);
    uint32_t ctl = 0;
    ASSERT_EQ(brd_ctrl_rd(0, 1024 + 0x0C, &ctl), 0);
    // Bit 0x400 of the control register forces the select. Without it the select would drop once
    // the opcode had been shifted out, and the chip would forget the pending status read.
    EXPECT_TRUE(ctl & 0x400);
    // Sends nothing and clocks in one byte. The log still holds a single entry afterwards, so the
    // chip saw no new selection, and the control register is back at 0, so the select is released
    // at the end.
    EXPECT_EQ(alt_avalon_spi_command(0, 1024, 0, 0, nullptr, 1, &v, ALT_SPI_KEEP_SSO), 1);
    EXPECT_EQ(log().size(), 1u);
    ASSERT_EQ(brd_ctrl_rd(0, 1024 + 0x0C, &ctl), 0);
    EXPECT_EQ(ctl, 0u);
}

TEST_F(Epcs, StatusReadAsTheCoreSeesIt) {
    auto b = block(0);
    ASSERT_EQ(init(b, 1), 0);
    // Drops the register writes made by initialisation, so that the exact list below covers one
    // status read.
    swd_sim_model_clear_writes();
    EXPECT_EQ(epcs_read_status_register(0, 1024), 0);
    std::vector<swd_sim_write_t> w(swd_sim_model_writes(nullptr, 0));
    swd_sim_model_writes(w.data(), w.size());
    // Offsets are those of the window, 0x400 plus the core's register: 0x414 is the slave select,
    // 0x40C the control and 0x404 the transmit data. Only writes are recorded, so the polling of
    // the status register does not appear.
    std::vector<std::pair<uint32_t, uint32_t>> core;
    for (const auto &x : w)
        if (x.inst == swd_sim::kEpcsLogInst) core.emplace_back(x.off, x.value);
    // Slave 0, force select, the opcode, one zero to clock the answer, release.
    EXPECT_EQ(core, (std::vector<std::pair<uint32_t, uint32_t>>{
                        {0x414, 1}, {0x40C, 0x400}, {0x404, 0x05}, {0x404, 0x00}, {0x40C, 0}}));
}

TEST_F(Epcs, ChipSelectOnlyForSlaveZero) {
    auto b = block(0);
    ASSERT_EQ(init(b, 1), 0);
    const uint8_t op = 0x9F;
    uint8_t id[3] = {};
    // The core still clocks three bytes when no chip answers, so the count is 3 as for a good
    // read. Only the 0xFF bytes tell the caller that nothing is there.
    EXPECT_EQ(alt_avalon_spi_command(0, 1024, 1, 1, &op, 3, id, 0), 3);
    EXPECT_EQ(id[0], 0xFF); // nothing on slave 1
    EXPECT_TRUE(log().empty());
}

TEST_F(Epcs, DeadCoreTimesOut) {
    // Each fault names a status bit of the core, and tmt_sleeps is how many 100 us waits must be
    // recorded before the command gives up. For tmt, 101 waits make 10.1 ms of recorded time.
    struct Case {
        const char *fault;
        size_t tmt_sleeps;
    } cases[] = {{"trdy", 1}, {"rrdy", 1}, {"tmt", 101}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // The fault is a board setting and not an injection into the chip, so each case needs a
        // new board.
        ASSERT_NO_FATAL_FAILURE(board(std::string("epcs.arch0 1\nepcs.fault0 ") + c.fault + "\n"));
        auto b = block(0);
        // Initialisation has to succeed even on the dead core. The fault shows only in the
        // commands that follow.
        ASSERT_EQ(init(b, 1), 0);
        EXPECT_EQ(epcs_read_device_id(0, 1024), ALT_EPCS_CMD_TIMEOUT);
        auto w = waits();
        EXPECT_EQ(std::count(w.begin(), w.end(), 100u), static_cast<long>(c.tmt_sleeps));
        uint8_t id[4];
        // The same condition has two codes: the low-level command returns ALT_EPCS_CMD_TIMEOUT,
        // and the interface above it returns ALT_EPCS_ETIMEDOUT.
        EXPECT_EQ(fpga_alt_epcs_read_identification(&b, id), ALT_EPCS_ETIMEDOUT);
    }
}

TEST_F(Epcs, UnmappedInstanceFailsAtOnce) {
    uint32_t v = 1;
    // Instance 2 was never initialised and instance 5 is outside the table, yet both give 6,
    // ENXIO. v starts at 1, so the 0 afterwards shows that a failed read also stores a value.
    EXPECT_EQ(brd_ctrl_rd(2, 0x408, &v), 6);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(brd_ctrl_wr(5, 0x404, 1), 6);
    EXPECT_EQ(epcs_read_status_register(2, 1024), ALT_EPCS_CMD_TIMEOUT);
    EXPECT_TRUE(waits().empty()); // no budget spent on a window that is not there
}

TEST_F(Epcs, WaitsReportAFlashThatStaysBusy) {
    auto b = block(0);
    ASSERT_EQ(init(b, 1), 0);
    // Injected after initialisation, which itself needs a chip that answers. The chip accepts the
    // erase and then never reports that it has finished.
    chip_->inject(swd_sim::SPI_NOR_FAULT_STUCK_BUSY);
    ASSERT_EQ(epcs_write_enable(0, 1024), 0);
    swd_clock_clear_recorded();
    EXPECT_EQ(epcs_sector_erase(0, 1024, 0), ALT_EPCS_ETIMEDOUT);
    auto w = waits();
    // One wait of 250 ms and 28 of 100 ms make 3.05 s before the erase is given up. 29 status
    // reads need only 28 waits between them, as none follows the last.
    EXPECT_EQ(std::count(w.begin(), w.end(), 250000u), 1);
    EXPECT_EQ(std::count(w.begin(), w.end(), 100000u), 28); // 29 polls
    EXPECT_EQ(count_op(0x05), 29u);
    // A read first waits for the flash: still busy, it does not read.
    EXPECT_EQ(epcs_read_buffer(0, 1024, 0, nullptr, 0), ALT_EPCS_CMD_TIMEOUT);
    EXPECT_EQ(count_op(0x03), 0u);
}

TEST_F(Epcs, ProgramLongerThanAPageIsRefused) {
    auto b = block(0);
    ASSERT_EQ(init(b, 1), 0);
    std::vector<uint8_t> d(257, 0);
    // A page is 256 bytes, and a program that runs over its end wraps to the start of the same
    // page. Both forms are refused: 257 bytes from the start, and 0x81 bytes from 0x80, which end
    // at 0x101. Not even a write enable is sent.
    EXPECT_EQ(epcs_write_buffer(0, 1024, 0, d.data(), 257), -22);
    EXPECT_EQ(epcs_write_buffer(0, 1024, 0x80, d.data(), 0x81), -22);
    EXPECT_TRUE(log().empty());
}

// ---- Instances and initialisation -------------------------------------------------------------

TEST_F(Epcs, InitialisationPerArchitecture) {
    auto b0 = block(0), b1 = block(1);
    ASSERT_EQ(init(b0, 1), 0);
    ASSERT_EQ(init(b1, 0), 0);
    const alt_epcs_inst_t *r0 = alt_epcs_instance(0), *r1 = alt_epcs_instance(1);
    EXPECT_EQ(r0->flash_size, 16 * MiB);
    // The size divided into 64 KiB blocks: 16 MiB gives 256 and 8 MiB gives 128.
    EXPECT_EQ(r0->regions[0].num_blocks, 256u);
    EXPECT_EQ(r1->flash_size, 8 * MiB);
    EXPECT_EQ(r1->regions[0].num_blocks, 128u);
    EXPECT_EQ(r1->silicon_id, 0x17u); // M25PX64
    EXPECT_EQ(r0->page_size, 256u);

    auto bad = block(4);
    EXPECT_EQ(init(bad, 1), -1);
    EXPECT_EQ(alt_epcs_instance(4), nullptr);
    auto nobase = block(2);
    nobase.phys_base = 0;
    EXPECT_EQ(init(nobase, 1), -1);
    // A refused initialisation must not leave a mapping behind in the instance's record.
    EXPECT_EQ(alt_epcs_instance(2)->window, nullptr);
    EXPECT_EQ(altera_fpga_spi_lib_init(nullptr, nullptr, 0, 1), -1);
    auto nowin = block(2);
    nowin.win_size = 0;
    EXPECT_EQ(init(nowin, 1), -1);
    auto outside = block(2);
    // The core's registers would not fit: 2040 + 0x0C is 2052, beyond the 2048-byte window.
    outside.spi_base = 2040;
    EXPECT_EQ(init(outside, 1), -1);
}

TEST_F(Epcs, InitialisationWithoutRootFailsToOpen) {
    unsetenv(SWD_SIM_ROOT_ENV);
    auto b = block(0);
    char reason[256] = "";
    // Calls the library directly because init() discards the reason text. Only the fixed part is
    // compared, as the rest depends on the error met.
    EXPECT_EQ(altera_fpga_spi_lib_init(&b, reason, sizeof reason, 1), -1);
    EXPECT_NE(std::string(reason).find("Failed to open /dev/mem: "), std::string::npos) << reason;
}

TEST_F(Epcs, EveryInstanceOfTheCardIsProgrammedVerifiedAndProtected) {
    ASSERT_NO_FATAL_FAILURE(board("epcs.arch0 1\nepcs.base2 " + std::to_string(kBase[2]) + "\nepcs.chip2 MX25L6433F\n" +
                                  "epcs.base3 " + std::to_string(kBase[3]) + "\nepcs.chip3 W25Q128FV\nepcs.arch3 1\n"));
    // Agrees with the board: instances 0 and 3 have an arch line with 1, and the other two have
    // none.
    const uint8_t arch[4] = {1, 0, 0, 1};
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto b = block(i, BP_REGION_FULL);
        ASSERT_EQ(init(b, arch[i]), 0);
        // The last 64 KiB block, for instance 0x7F0000 on an 8 MiB part, so that a wrongly
        // detected size shows. Each instance also gets its own seed, so data that landed on
        // another chip would not match.
        const uint32_t at = alt_epcs_instance(i)->flash_size - 0x10000;
        auto img = random_image(0x10000, 10 + i);
        char reason[256] = "";
        ASSERT_EQ(fpga_alt_epcs_flash_write_progress(&b, nullptr, 0, at, img.data(), img.size(), reason, sizeof reason), 0)
            << reason;
        std::vector<uint8_t> back(img.size());
        ASSERT_EQ(fpga_alt_epcs_flash_read_progress(&b, nullptr, at, back.size(), back.data(), reason, sizeof reason), 0);
        EXPECT_EQ(back, img);
        std::string err;
        auto chip = swd_sim::epcs_open_chip(dir_, i, err);
        ASSERT_TRUE(chip) << err;
        // The data went to the last block only. Checking address 0 as well shows that the
        // protection covers the whole flash and not just the range written.
        EXPECT_TRUE(chip->protected_at(0));
        EXPECT_TRUE(chip->protected_at(at));
    }
}

// ---- Erase, program and read -------------------------------------------------------------------

TEST_F(Epcs, WriteReadBackAndProgress) {
    auto b = block(0, BP_REGION_NONE);
    ASSERT_EQ(init(b, 1), 0);
    // One and a half 64 KiB blocks: the second is only partly covered but still counts, so the
    // total in the progress calls is 2.
    auto img = random_image(0x18000, 1);
    char reason[256] = "";
    ASSERT_EQ(fpga_alt_epcs_flash_write_progress(&b, &g_calls, 0, 0, img.data(), 0x18000, reason, sizeof reason), 0)
        << reason;
    EXPECT_EQ(chip_bytes(0, img.size()), img);
    // Two blocks touched: progress never passes 100 %.
    EXPECT_EQ(g_calls, (std::vector<Call>{{0, 1, 2}, {0, 2, 2}, {0, 2, 2}}));
    EXPECT_EQ(count_op(0xD8), 2u);

    g_calls.clear();
    std::vector<uint8_t> back(300);
    ASSERT_EQ(fpga_alt_epcs_flash_read_progress(&b, &g_calls, 0x100, 300, back.data(), reason, sizeof reason), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), img.begin() + 0x100));
    // A read reports a first call with 0 done, unlike the write above, whose first call already
    // has one block done.
    EXPECT_EQ(g_calls, (std::vector<Call>{{2, 0, 1}, {2, 1, 1}}));
    ASSERT_EQ(fpga_alt_epcs_flash_read(&b, 0x17F00, 0x100, back.data()), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 0x100, img.begin() + 0x17F00));
}

TEST_F(Epcs, UnchangedImageIsNotRewrittenAndOneByteRewritesOneBlock) {
    auto b = block(0, BP_REGION_FULL);
    ASSERT_EQ(init(b, 1), 0);
    auto img = random_image(4 * 0x10000, 2);
    char reason[256] = "";
    ASSERT_EQ(fpga_alt_epcs_flash_write_progress(&b, &g_calls, 0, 0x20000, img.data(), img.size(), reason, sizeof reason), 0)
        << reason;
    swd_sim::spi_nor_clear_log();
    g_calls.clear();
    ASSERT_EQ(fpga_alt_epcs_flash_write_progress(&b, &g_calls, 0, 0x20000, img.data(), img.size(), reason, sizeof reason), 0);
    EXPECT_EQ(count_op(0xD8), 0u);
    EXPECT_EQ(count_op(0x02), 0u);
    // Skipped blocks are still reported, so a progress display reaches its end even when nothing
    // was written.
    EXPECT_EQ(g_calls.size(), 5u); // one per block and the final call
    EXPECT_EQ(chip_->sr1() & 0x7C, 0x5C); // protected again with the part's Full mask

    // The offset is within the image, which starts at 0x20000. The changed byte is at 0x4ABCD in
    // the flash, so only the block at 0x40000 may be erased.
    img[0x2ABCD] ^= 0x5A;
    swd_sim::spi_nor_clear_log();
    ASSERT_EQ(fpga_alt_epcs_flash_write_progress(&b, &g_calls, 0, 0x20000, img.data(), img.size(), reason, sizeof reason), 0);
    std::vector<uint64_t> erased;
    for (const auto &e : log())
        if (e.op == 0xD8) erased.push_back(e.addr);
    EXPECT_EQ(erased, (std::vector<uint64_t>{0x40000}));
    EXPECT_EQ(chip_bytes(0x20000, img.size()), img);
}

TEST_F(Epcs, RangeInsideABlockKeepsTheRestOfTheBlock) {
    auto b = block(1);
    ASSERT_EQ(init(b, 0), 0);
    std::string err;
    auto chip1 = swd_sim::epcs_open_chip(dir_, 1, err);
    ASSERT_TRUE(chip1) << err;
    auto before = random_image(0x10000, 3);
    // Fills the block behind the library's back. The write covers 0x38000 to 0x38FFF, but the chip
    // erases 64 KiB at once, so the other 60 KiB survive only if the library reads them first and
    // puts them back.
    chip1->raw_write(0x30000, before.data(), before.size());
    auto piece = random_image(0x1000, 4);
    char reason[256] = "";
    ASSERT_EQ(fpga_alt_epcs_flash_write_progress(&b, nullptr, 3, 0x38000, piece.data(), piece.size(), reason, sizeof reason), 0)
        << reason;
    auto expect = before;
    std::copy(piece.begin(), piece.end(), expect.begin() + 0x8000);
    std::vector<uint8_t> now(0x10000);
    chip1->raw_read(0x30000, now.data(), now.size());
    EXPECT_EQ(now, expect);

    ASSERT_EQ(fpga_alt_epcs_flash_erase_progress(&b, nullptr, 3, 0x31000, 0x1000, reason, sizeof reason), 0);
    // The erase clears offsets 0x1000 to 0x1FFF of the block. The piece written at 0x8000 before
    // it has to stay.
    std::fill(expect.begin() + 0x1000, expect.begin() + 0x2000, 0xFF);
    chip1->raw_read(0x30000, now.data(), now.size());
    EXPECT_EQ(now, expect);
}

TEST_F(Epcs, EraseRangesAndTheirProgress) {
    auto b = block(1, BP_REGION_NONE);
    ASSERT_EQ(init(b, 0), 0);
    char reason[256] = "";
    // Two ways to leave the 8 MiB flash: starting at 16 MiB, and starting inside but ending at
    // 0x810000. Both are refused before the first erase or progress call, so no partial erase is
    // left behind.
    EXPECT_EQ(fpga_alt_epcs_flash_erase_progress(&b, &g_calls, 0, 0x1000000, 0x10000, reason, sizeof reason), 22);
    EXPECT_NE(std::string(reason).find("beyond the flash"), std::string::npos);
    EXPECT_EQ(fpga_alt_epcs_flash_erase_progress(&b, &g_calls, 0, 0x7F0000, 0x20000, reason, sizeof reason), 22);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(count_op(0xD8, 1), 0u);

    // Ends exactly at 0x800000, the size of the flash, which is the largest end allowed.
    ASSERT_EQ(fpga_alt_epcs_flash_erase_progress(&b, &g_calls, 0, 0x7E0000, 0x20000, reason, sizeof reason), 0) << reason;
    EXPECT_EQ(g_calls, (std::vector<Call>{{1, 1, 2}, {1, 2, 2}, {1, 2, 2}}));
    EXPECT_EQ(count_op(0xD8, 1), 2u);
    std::vector<uint8_t> d(16);
    EXPECT_EQ(fpga_alt_epcs_spi_read_page(&b, 0x7FFFF8, 16, d.data()), 22); // past the end
    EXPECT_EQ(fpga_alt_epcs_spi_read_page(nullptr, 0, 16, d.data()), -1);
    EXPECT_EQ(alt_epcs_flash_erase_block(1, alt_epcs_instance(1), 0x800000), ALT_EPCS_ADDR_ERR);
}

TEST_F(Epcs, InjectedFaultsStopTheWalk) {
    struct Case {
        uint32_t fault;
        const char *text;
    } cases[] = {
        {swd_sim::SPI_NOR_FAULT_PROGRAM, "verify failed"},
        {swd_sim::SPI_NOR_FAULT_ERASE, "verify failed"},
        {swd_sim::SPI_NOR_FAULT_STUCK_BUSY, "write failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_NO_FATAL_FAILURE(board("epcs.arch0 1\n"));
        auto b = block(0, BP_REGION_NONE);
        ASSERT_EQ(init(b, 1), 0);
        // Zeros in the second block make an ignored erase visible: programming can only turn ones
        // into zeros, so the random image cannot come out right on top of them.
        std::vector<uint8_t> old(0x10000, 0x00);
        chip_->raw_write(0x10000, old.data(), old.size());
        chip_->inject(c.fault);
        auto img = random_image(0x20000, 5);
        char reason[256] = "";
        const int rc = fpga_alt_epcs_flash_write_progress(&b, &g_calls, 1, 0, img.data(), img.size(), reason, sizeof reason);
        // The three faults share one return code. Only the reason text tells a failed command from
        // a failed comparison.
        EXPECT_EQ(rc, ALT_EPCS_ETIMEDOUT);
        EXPECT_NE(std::string(reason).find(c.text), std::string::npos) << reason;
        for (const auto &call : g_calls) EXPECT_NE(call.done, call.total); // no completion after a failure
        chip_->inject(0);
    }
}

// Erases are read back as the write path's programs are: an erase the flash ignored, or a
// partial-block erase whose write-back of the bytes beside the range did not take, fails.
TEST_F(Epcs, ErasesAreReadBack) {
    struct Case {
        const char *what;
        uint32_t fault;
        uint32_t offset, length; // length 0: the single-block erase at offset
        const char *text;
    } cases[] = {
        {"whole block, erase ignored", swd_sim::SPI_NOR_FAULT_ERASE, 0x10000, 0x10000, "erase verify failed"},
        {"part of a block, erase ignored", swd_sim::SPI_NOR_FAULT_ERASE, 0x11000, 0x1000, "erase verify failed"},
        {"part of a block, write-back ignored", swd_sim::SPI_NOR_FAULT_PROGRAM, 0x11000, 0x1000, "erase verify failed"},
        {"single block, erase ignored", swd_sim::SPI_NOR_FAULT_ERASE, 0x12345, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(board("epcs.arch0 1\n"));
        auto b = block(0, BP_REGION_NONE);
        ASSERT_EQ(init(b, 1), 0);
        const auto old = random_image(0x10000, 9);
        chip_->raw_write(0x10000, old.data(), old.size());
        chip_->inject(c.fault);
        char reason[256] = "";
        // The single-block erase has neither a context nor a reason buffer, so its case has no
        // text to compare. Its offset 0x12345 lies inside the block at 0x10000, which is the one
        // holding the random data.
        const int rc = c.length ? fpga_alt_epcs_flash_erase_progress(&b, &g_calls, 3, c.offset, c.length, reason, sizeof reason)
                                : fpga_alt_epcs_flash_erase_block(&b, 2, c.offset);
        EXPECT_EQ(rc, ALT_EPCS_ETIMEDOUT);
        if (c.text) {
            EXPECT_NE(std::string(reason).find(c.text), std::string::npos) << reason;
        }
        for (const auto &call : g_calls) EXPECT_NE(call.done, call.total);
        chip_->inject(0);
    }
}

// ---- Block protection ---------------------------------------------------------------------------

TEST_F(Epcs, MacronixLowerHalfSetsStatusThenTheOneTimeBottomBit) {
    ASSERT_NO_FATAL_FAILURE(board("epcs.chip0 MX25L12835F\nepcs.arch0 1\n"));
    auto b = block(0, BP_REGION_LOWER_HALF);
    // Set before init(), because the fix-up under test runs during initialisation.
    mark();
    ASSERT_EQ(init(b, 1), 0);
    EXPECT_EQ(chip_->sr1(), 0x20);
    EXPECT_EQ(chip_->cr() & 0x08, 0x08);
    const std::string t = since_mark();
    // Shows the order: the status register already holds 0x20 when the configuration register
    // still reads 0x0, and only then does the bottom bit 0x08 appear.
    EXPECT_NE(t.find("config reg value read before for FPGA 0x0 status_reg: 0x20"), std::string::npos) << t;
    EXPECT_NE(t.find("config reg value read after for FPGA 0x8 status_reg: 0x20"), std::string::npos) << t;
    // Bottom: the lower half is protected, the upper half is not.
    EXPECT_TRUE(chip_->protected_at(0));
    EXPECT_TRUE(chip_->protected_at(8 * MiB - 1));
    EXPECT_FALSE(chip_->protected_at(8 * MiB));

    // Clearing runs no fix-up and cannot undo the one-time bit.
    char reason[256] = "";
    // The third argument, 0, asks for clearing, so the mask 0x3C is not written and the status
    // register ends at 0. Opcode 0x15 reads the configuration register, and its absence from the
    // log shows that the fix-up did not run.
    EXPECT_EQ(altera_spi_cfg_block_protect(&b, 0, 0, 0x3C, reason, sizeof reason), 0);
    EXPECT_EQ(chip_->sr1(), 0x00);
    EXPECT_EQ(chip_->cr() & 0x08, 0x08);
    EXPECT_EQ(count_op(0x15), 0u);

    // "Upper Half" of this part protects the lower half too, once the bit is set.
    b.bp_region = BP_REGION_UPPER_HALF;
    // The region is taken from the block on this call, so changing the field is enough to ask for
    // another one.
    altera_spi_flash_correct_bp(&b, reason, sizeof reason);
    EXPECT_TRUE(chip_->protected_at(0));
    EXPECT_FALSE(chip_->protected_at(16 * MiB - 1));
}

TEST_F(Epcs, HardwareProtectionWithTheDipSwitch) {
    ASSERT_NO_FATAL_FAILURE(board("epcs.chip0 MX25L12835F\nepcs.arch0 1\nepcs.wp0 1\n"));
    // The protection bits are already right, but hw is 1, so the expected value is 0x20 with the
    // lock bit 0x80 added, 0xA0. The masks with 0xFC leave out the busy and write-enable bits.
    chip_->set_sr1(0x20);
    auto b = block(0, BP_REGION_LOWER_HALF, 1);
    ASSERT_EQ(init(b, 1), 0);
    EXPECT_EQ(chip_->sr1() & 0xFC, 0xA0);
    // The switch holds the status register from then on: the fix-up's configuration write is
    // refused too, so the part keeps protecting from the top.
    EXPECT_EQ(chip_->cr() & 0x08, 0);
    EXPECT_TRUE(chip_->protected_at(16 * MiB - 1));
    char reason[256] = "";
    // The chip ignores the status write while the switch holds it, so the failure shows only when
    // the register is read back and still differs from the expected 0x0.
    EXPECT_EQ(altera_spi_cfg_block_protect(&b, 0, 0, 0, reason, sizeof reason), ALT_EPCS_ETIMEDOUT);
    EXPECT_EQ(chip_->sr1() & 0xFC, 0xA0);
    EXPECT_NE(std::string(reason).find("expected 0x0"), std::string::npos) << reason;
    // A program with BP mode 2 leaves the protection on: the chip ignores it and verification sees it.
    auto img = random_image(0x10000, 6);
    // The target is the last 64 KiB, which this part still protects because its bottom bit could
    // not be set.
    EXPECT_EQ(fpga_alt_epcs_flash_write_progress(&b, &g_calls, 2, 16 * MiB - 0x10000, img.data(), img.size(), reason,
                                                 sizeof reason),
              ALT_EPCS_ETIMEDOUT);
    EXPECT_NE(std::string(reason).find("verify failed"), std::string::npos) << reason;
}

TEST_F(Epcs, HardwareFlagWritesSrwdClearFirst) {
    ASSERT_NO_FATAL_FAILURE(board("epcs.chip0 MX25L12835F\nepcs.arch0 1\n"));
    chip_->set_sr1(0x20);
    auto b = block(0, BP_REGION_LOWER_HALF, 1);
    char reason[256] = "";
    mark();
    ASSERT_EQ(altera_fpga_spi_lib_init(&b, reason, sizeof reason, 1), 0);
    // The chip's log holds commands, not their data: the trace tells the values written.
    const std::string t = since_mark();
    // 0x20 and 0xa0 differ only in the lock bit, so that bit alone is enough to start a
    // correction. The switch is off here, which is why the register accepts the new value.
    EXPECT_NE(t.find("Detected wrong flash Block Protection config of 0x20(exp 0xa0)"), std::string::npos);
    EXPECT_NE(t.find("Status register value with SRWD (HW Protection) 0xa0"), std::string::npos);
    EXPECT_EQ(chip_->sr1(), 0xA0);
}

TEST_F(Epcs, WinbondFixUpClearsLockComplementAndWriteProtectSelection) {
    // The fix-up only clears bits. From 0x43 it removes 0x01 and 0x40 and keeps 0x02, and from
    // 0xFF it removes 0x80 and 0x04, which gives 0x7B.
    uint8_t s2 = 0x43, s3 = 0xFF;
    fpga_alt_epcs_adjust_status_register_winbond(&s2, &s3);
    EXPECT_EQ(s2, 0x02);
    EXPECT_EQ(s3, 0x7B);

    ASSERT_NO_FATAL_FAILURE(board("epcs.chip0 W25Q128FV\nepcs.arch0 1\n"));
    auto b = block(0, BP_REGION_NONE);
    ASSERT_EQ(init(b, 1), 0);
    // SR2 0x43 (SRP1, QE, CMP) and SR3 with WPS and bit 7 set, as a board may ship them.
    const uint8_t we = 0x06, w2[2] = {0x31, 0x43}, w3[2] = {0x11, 0xFF};
    for (const uint8_t *w : {w2, w3}) {
        // Each register write needs its own write enable, because the chip drops the latch when a
        // write completes. Advancing the clock lets the chip finish the write before the next
        // command.
        ASSERT_EQ(alt_avalon_spi_command(0, 1024, 0, 1, &we, 0, nullptr, 0), 0);
        ASSERT_EQ(alt_avalon_spi_command(0, 1024, 0, 2, w, 0, nullptr, 0), 0);
        swd_clock_advance_ms(20);
    }
    ASSERT_EQ(chip_->sr2(), 0x43);
    // Writing 0xFF reads back as 0xE4, since the chip does not store all the bits. After the
    // fix-up 0xE4 without 0x84 leaves 0x60, the value expected further down.
    ASSERT_EQ(chip_->sr3(), 0xE4);
    char reason[256] = "";
    uint8_t mask = 0;
    ASSERT_EQ(spiflash_db_lookup_mask(spiflash_id_word(0xEF, 0x40, 0x18, 0), &mask, BP_REGION_UPPER_HALF, reason, sizeof reason), 1);
    EXPECT_EQ(altera_spi_cfg_block_protect(&b, 0, 1, mask, reason, sizeof reason), 0) << reason;
    EXPECT_EQ(chip_->sr1(), mask);
    EXPECT_EQ(chip_->sr2(), 0x02);
    EXPECT_EQ(chip_->sr3(), 0x60);
    // Without CMP the mask protects the upper half it names.
    EXPECT_TRUE(chip_->protected_at(16 * MiB - 1));
    EXPECT_FALSE(chip_->protected_at(0));
}

TEST_F(Epcs, IssiFixUpSetsTheOneTimeBottomBit) {
    ASSERT_NO_FATAL_FAILURE(board("epcs.chip0 IS25LP064\n"));
    auto b = block(0, BP_REGION_UPPER_HALF);
    ASSERT_EQ(init(b, 0), 0);
    EXPECT_EQ(chip_->fr() & 0x02, 0x02);
    EXPECT_EQ(chip_->sr1() & 0x3C, 0x1C);
    // As on the Macronix part, the bottom bit turns the region round: the upper half was asked
    // for, but address 0 is protected and the last byte is not. Clearing the status below leaves
    // the bit 0x02 set.
    EXPECT_TRUE(chip_->protected_at(0));
    EXPECT_FALSE(chip_->protected_at(8 * MiB - 1));
    char reason[256] = "";
    ASSERT_EQ(altera_spi_cfg_block_protect(&b, 0, 0, 0, reason, sizeof reason), 0);
    EXPECT_EQ(chip_->fr() & 0x02, 0x02);
    EXPECT_FALSE(chip_->protected_at(0));
}

TEST_F(Epcs, OtherVendorsGetOnlyTheStatusWrite) {
    ASSERT_NO_FATAL_FAILURE(board("epcs.chip0 AT25DF641\n"));
    auto b = block(0, BP_REGION_FULL);
    mark();
    ASSERT_EQ(init(b, 0), 0);
    EXPECT_NE(since_mark().find("No operation required to perform for vendor_id 0x1f"), std::string::npos);
    EXPECT_EQ(chip_->sr1() & 0x0C, 0x0C);
}

TEST_F(Epcs, CorrectBpComparesProtectionBitsOnly) {
    auto b = block(0, BP_REGION_FULL);
    ASSERT_EQ(init(b, 1), 0);
    // The fixture's default chip uses 0x5C for Full. The write enable that follows adds 0x02,
    // which the mask 0xFC removes again, so no status write (opcode 0x01) may follow.
    EXPECT_EQ(chip_->sr1() & 0xFC, 0x5C);
    // The write-enable latch is not protection: nothing to correct.
    const uint8_t we = 0x06;
    ASSERT_EQ(alt_avalon_spi_command(0, 1024, 0, 1, &we, 0, nullptr, 0), 0);
    swd_sim::spi_nor_clear_log();
    char reason[256] = "";
    altera_spi_flash_correct_bp(&b, reason, sizeof reason);
    EXPECT_EQ(count_op(0x01), 0u);
    // Each entry point checks its own block pointer and words its reason differently.
    EXPECT_EQ(altera_spi_cfg_block_protect(nullptr, 0, 1, 0, reason, sizeof reason), 22);
    EXPECT_STREQ(reason, "null fpga_block_t for FPGA SPI flash");
    uint8_t s = 0, m = 0;
    EXPECT_EQ(fpga_alt_get_flash_status_info(nullptr, 0, &s, &m, reason, sizeof reason), 22);
    EXPECT_STREQ(reason, "null fpga block for FPGA");
    EXPECT_EQ(fpga_alt_epcs_read_status_register(&b, nullptr), 22);
}

} // namespace
