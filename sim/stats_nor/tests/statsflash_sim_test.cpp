// The statistics-FPGA flash library end to end against the simulated window. No board type passes
// the library's gate, so discovery is called directly; it maps the window once for the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "simtool.h"
#include "statsflash.h"
#include "swd_sim_stats_nor.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kAddr = 0x20000000; // the window of the scenario
constexpr uint32_t kSector = STATS_FLASH_SECTOR_SIZE;
constexpr uint32_t W = STATS_FLASH_BASE; // window offset of the flash, for the write log
const uint32_t kBase = STATS_FLASH_BASE;

class StatsFlashSim : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/swd_statsflash_sim_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ifstream f(SWD_SIM_SCENARIO_DIR "/fixed_stats.scn");
        std::stringstream text;
        text << f.rdbuf();
        swd_sim::Scenario sc;
        std::string err;
        ASSERT_TRUE(swd_sim::parse_scenario(text.str(), sc, err)) << err;
        ASSERT_TRUE(swd_sim::create_chassis(dir_ + "/c", sc, SWD_SIM_TOOL, err)) << err;
        setenv(SWD_SIM_ROOT_ENV, (dir_ + "/c/slot0").c_str(), 1);
        setenv("SWD_RUN_DIR", dir_.c_str(), 1);
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0); // waits cost no real time
        stats_spi_library_vtrace_init(nullptr, nullptr);
        snprintf(blk_.uio_name, sizeof blk_.uio_name, "STATS_FPGA");
        ASSERT_EQ(xlnx_discover_stats_fpga(&blk_, &rec_), 0);
    }
    static void TearDownTestSuite() {
        unsetenv(SWD_SIM_ROOT_ENV);
        fs::remove_all(dir_);
    }
    void SetUp() override {
        swd_sim_stats_nor_reset();
        swd_sim_stats_nor_set_times(0, 1000); // short erases: the image partition has 256 sectors
        reason_[0] = '\0';
    }

    static std::vector<swd_sim_nor_write_t> writes() {
        std::vector<swd_sim_nor_write_t> w(swd_sim_stats_nor_writes(nullptr, 0));
        swd_sim_stats_nor_writes(w.data(), w.size());
        return w;
    }
    static std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
        std::mt19937 g(seed);
        std::vector<uint8_t> v(n);
        for (auto &b : v) b = static_cast<uint8_t>(g());
        return v;
    }
    static std::vector<uint8_t> read(uint32_t off, uint32_t len) {
        std::vector<uint8_t> v(len);
        EXPECT_EQ(stats_flash_read(v.data(), off, len), 0);
        return v;
    }
    static uint16_t word(uint32_t off) {
        uint16_t v = 0;
        EXPECT_EQ(swd_sim_stats_nor_peek(off, &v), 0);
        return v;
    }
    static void program(uint32_t off, std::vector<uint16_t> words) {
        ASSERT_EQ(lld_memcpy(&kBase, off, static_cast<uint32_t>(words.size()), words.data()), DEV_NOT_BUSY);
    }
    // The sequence the poll ended with, as the last cycles of the log.
    static std::vector<std::pair<uint32_t, uint16_t>> tail(size_t n) {
        auto w = writes();
        std::vector<std::pair<uint32_t, uint16_t>> t;
        for (size_t i = w.size() > n ? w.size() - n : 0; i < w.size(); ++i) t.emplace_back(w[i].off, w[i].value);
        return t;
    }
    static std::string ring() {
        std::string s(1 << 20, '\0');
        size_t n = vtrace_read_text(stats_spi_lib_vtrace, s.data(), s.size());
        s.resize(std::min(n, s.size() - 1));
        return s;
    }

    static std::string dir_;
    static fpga_block_t blk_;
    static swd_fpga_flash_info_t rec_;
    char reason_[256];
};
std::string StatsFlashSim::dir_;
fpga_block_t StatsFlashSim::blk_;
swd_fpga_flash_info_t StatsFlashSim::rec_;

using Cycles = std::vector<std::pair<uint32_t, uint16_t>>;

TEST_F(StatsFlashSim, DiscoveryFillsTheBlockAndTheRecord) {
    EXPECT_EQ(blk_.pci_base, kAddr);
    EXPECT_EQ(blk_.pci_size, 0x10000000u);
    EXPECT_EQ(rec_.flash_access_ready, 1);
    EXPECT_EQ(rec_.version, 0u);
    EXPECT_EQ(rec_.ver_major, 0x2); // as the scenario describes the card
    EXPECT_EQ(rec_.ver_minor, 0x7);
    EXPECT_STREQ(info.name, "STATS_FPGA");
    uint32_t major = 0, minor = 0;
    EXPECT_EQ(stats_fpga_get_ver_info(&major, &minor, nullptr), 0);
    EXPECT_EQ(major, 0x2u);
    EXPECT_EQ(minor, 0x7u);
    // Again: the window already mapped is used, nothing is mapped twice.
    fpga_block_t b2{};
    snprintf(b2.uio_name, sizeof b2.uio_name, "STATS_FPGA");
    swd_fpga_flash_info_t r2{};
    EXPECT_EQ(xlnx_discover_stats_fpga(&b2, &r2), 0);
    EXPECT_EQ(b2.mapped_base, blk_.mapped_base);
    EXPECT_NE(ring().find("[STATSFPGA DBG]:  fpga_blk->name STATS_FPGA, dev_name: /dev/uio4"), std::string::npos);
}

// Images of any length at any even offset come back as written, also where they cross a sector
// that held other data (every sector the image touches is erased first).
TEST_F(StatsFlashSim, RandomImagesRoundTrip) {
    std::vector<uint8_t> zeros(0x1000, 0);
    ASSERT_EQ(stats_fpga_image_update(0x2020000, zeros.data(), 0x1000, reason_, sizeof reason_), 0) << reason_;
    struct Case {
        uint32_t off, len;
    } cases[] = {
        {0x2000000, 4096},             // the image partition's start
        {0x2000000 + kSector - 0x1000, 0x3001}, // odd length, into the sector written above
        {STATS_FLASH_SIZE - 0x1000, 0x1000},    // up to the flash's last byte
        {0x40, 1},
        {0x6000022, 0x92},             // starts and ends inside a 64-byte line
    };
    unsigned seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.off);
        auto img = random_bytes(c.len, seed++);
        ASSERT_EQ(stats_fpga_image_update(c.off, img.data(), c.len, reason_, sizeof reason_), 0) << reason_;
        EXPECT_EQ(read(c.off, c.len), img);
        if (c.len & 1) {
            EXPECT_EQ(word(c.off + c.len - 1) >> 8, 0xFF) << "the padding byte stays erased";
        }
        if (c.len > 3) {
            auto odd = read(c.off + 1, c.len - 2);
            EXPECT_TRUE(std::equal(odd.begin(), odd.end(), img.begin() + 1)) << "a read from an odd offset";
        }
    }
    EXPECT_EQ(swd_sim_stats_nor_state(), SWD_SIM_NOR_READ);
    EXPECT_LE(swd_sim_stats_nor_sectors_used(), 6u);
}

TEST_F(StatsFlashSim, ReadsStoreExactlyTheLengthAsked) {
    program(0x100, {0x2211, 0x4433, 0x6655});
    uint8_t buf[8];
    memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(stats_flash_read(buf, 0x100, 5), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(stats_flash_read(buf, 0x100, 0), 0);
    EXPECT_EQ(stats_flash_read(nullptr, 0x100, 4), 22);

    // The metadata page read copies byte by byte out of the window.
    memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(fpga_stats_epcs_spi_read_page(&blk_, 0x101, 4, buf), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{0x22, 0x33, 0x44, 0x55, 0xEE}));
}

TEST_F(StatsFlashSim, OutOfRangeIsRefusedBeforeAnyCommand) {
    uint8_t buf[0x200] = {};
    swd_sim_stats_nor_clear_writes();
    EXPECT_EQ(stats_fpga_image_update(STATS_FLASH_SIZE - 0x100, buf, 0x101, reason_, sizeof reason_), 22);
    EXPECT_STREQ(reason_, "Image of 0x101 bytes at offset 0x7ffff00 does not fit the flash\n");
    EXPECT_EQ(stats_fpga_image_update(0xFFFFFF00u, buf, 0x200, reason_, sizeof reason_), 22) << "no wrap-around";
    EXPECT_EQ(stats_fpga_image_update(0x2000001, buf, 2, reason_, sizeof reason_), 22) << "odd offset";
    EXPECT_STREQ(reason_, "Image needs data and an even offset (offset 0x2000001)\n");
    EXPECT_EQ(stats_fpga_image_update(0x2000000, nullptr, 2, reason_, sizeof reason_), 22);
    EXPECT_EQ(stats_fpga_image_erase(STATS_FLASH_SIZE - kSector, kSector + 1, reason_, sizeof reason_), 22);
    EXPECT_EQ(stats_fpga_image_erase(0xFFFFFF00u, 0x200, reason_, sizeof reason_), 22);
    EXPECT_TRUE(writes().empty());

    EXPECT_EQ(stats_flash_read(buf, 0xFFFFFF00u, 0x200), 22);
    EXPECT_EQ(stats_flash_read(buf, STATS_FLASH_SIZE - 1, 2), 22);
    EXPECT_EQ(stats_flash_read(buf, STATS_FLASH_SIZE - 2, 2), 0);
    // The page read keeps below the flash's end.
    EXPECT_EQ(fpga_stats_epcs_spi_read_page(&blk_, STATS_FLASH_SIZE - 0x10, 0x10, buf), 12);
    EXPECT_EQ(fpga_stats_epcs_spi_read_page(&blk_, 0xFFFFFF00u, 0x200, buf), 12);
    EXPECT_EQ(fpga_stats_epcs_spi_read_page(&blk_, STATS_FLASH_SIZE - 0x11, 0x10, buf), 0);
    EXPECT_EQ(fpga_stats_epcs_spi_read_page(&blk_, 0, 0x10, nullptr), 12);
    EXPECT_EQ(stats_fpga_image_update(0x2000000, buf, 0, reason_, sizeof reason_), 0) << "an empty image";
}

TEST_F(StatsFlashSim, WriteBufferChunksFollowTheFlashLines) {
    struct Case {
        uint32_t off, words;
        std::vector<uint16_t> counts; // word count - 1 of each buffer
    } cases[] = {
        {0x20, 40, {15, 23}}, // 16 words up to the line, then 24
        {0x40, 32, {31}},
        {0x80, 70, {31, 31, 5}},
        {0x7E, 1, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.off);
        swd_sim_stats_nor_reset();
        std::vector<uint16_t> data(c.words, 0x1111);
        program(c.off, data);
        std::vector<uint16_t> counts;
        auto w = writes();
        for (size_t i = 0; i + 1 < w.size(); ++i)
            if (w[i].value == 0x25) counts.push_back(w[i + 1].value);
        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(word(c.off), 0x1111);
        EXPECT_EQ(word(c.off + 2 * (c.words - 1)), 0x1111);
        EXPECT_EQ(word(c.off + 2 * c.words), 0xFFFF);
    }
    // No word: success with no command.
    swd_sim_stats_nor_clear_writes();
    const uint16_t d = 0;
    EXPECT_EQ(lld_WriteBufferProgramOp(&kBase, 0, 0, &d), DEV_NOT_BUSY);
    EXPECT_EQ(lld_memcpy(&kBase, 0, 0, &d), DEV_NOT_BUSY);
    EXPECT_TRUE(writes().empty());
    EXPECT_NE(ring().find("[STATSFPGA ERR]: no word to write in to flash is inavlid"), std::string::npos);
    std::vector<uint16_t> many(33, 0);
    EXPECT_EQ(lld_WriteBufferProgramOp(&kBase, 0, 33, many.data()), DEV_BYTES_PER_OP_WRONG);
    EXPECT_TRUE(writes().empty());
}

// Each failure of the device surfaces with its status and leaves it back in read mode through the
// reset that status calls for.
TEST_F(StatsFlashSim, DeviceFailuresSurface) {
    const Cycles reset = {{W, 0xF0}};
    const Cycles abort_reset = {{W + 0xAAA, 0xAA}, {W + 0x554, 0x55}, {W + 0xAAA, 0xF0}};
    struct Case {
        const char *what;
        uint32_t fault;
        int rc;
        const char *reason;
        Cycles last;
    } cases[] = {
        {"erase exceeds its time", SWD_SIM_NOR_FAULT_EXCEED_ERASE, 1,
         "Program sector offset 0x2000000 status = DEV_EXCEEDED_TIME_LIMITS\n", reset},
        {"program exceeds its time", SWD_SIM_NOR_FAULT_EXCEED_PROGRAM, 16,
         "Programming failed status = DEV_EXCEEDED_TIME_LIMITS\n", reset},
        {"write buffer aborted", SWD_SIM_NOR_FAULT_WB_ABORT, 16, "Programming failed status = DEV_WRITE_BUFFER_ABORT\n",
         abort_reset},
        {"program never ends: the poll gives up", SWD_SIM_NOR_FAULT_STUCK_PROGRAM, 16,
         "Programming failed status = DEV_EXCEEDED_TIME_LIMITS\n", reset},
        {"erase never ends: the poll gives up", SWD_SIM_NOR_FAULT_STUCK_ERASE, 1,
         "Program sector offset 0x2000000 status = DEV_EXCEEDED_TIME_LIMITS\n", reset},
    };
    const auto img = random_bytes(0x100, 7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        swd_sim_stats_nor_reset();
        swd_sim_stats_nor_set_times(0, 1000);
        swd_sim_stats_nor_inject(c.fault);
        EXPECT_EQ(stats_fpga_image_update(0x2000000, img.data(), img.size(), reason_, sizeof reason_), c.rc);
        EXPECT_STREQ(reason_, c.reason);
        EXPECT_EQ(tail(c.last.size()), c.last);
        EXPECT_EQ(swd_sim_stats_nor_state(), SWD_SIM_NOR_READ);
        // The device works again.
        EXPECT_EQ(stats_fpga_image_update(0x2000000, img.data(), img.size(), reason_, sizeof reason_), 0) << reason_;
        EXPECT_EQ(read(0x2000000, img.size()), img);
    }
    EXPECT_NE(ring().find("[STATSFPGA ERR]: still busy at offset 0x200003e after 10000 us"), std::string::npos);
    EXPECT_NE(ring().find("[STATSFPGA ERR]: still busy at offset 0x2000000 after 4000000 us"), std::string::npos);
    EXPECT_NE(ring().find("[STATSFPGA ERR]: Programming failed ,status = DEV_WRITE_BUFFER_ABORT"), std::string::npos);

    // A chunk that crosses a flash line is what the device aborts on: the decoder sees DQ1.
    swd_sim_stats_nor_reset();
    const uint16_t four[4] = {1, 2, 3, 4};
    EXPECT_EQ(lld_WriteBufferProgramOp(&kBase, 0x3C, 4, four), DEV_WRITE_BUFFER_ABORT);
    EXPECT_EQ(tail(3), abort_reset);
    EXPECT_EQ(word(0x3C), 0xFFFF);

    // The poll status codes straight from the decoder: a failed erase reads DQ6 toggling with DQ5.
    swd_sim_stats_nor_inject(SWD_SIM_NOR_FAULT_EXCEED_ERASE);
    lld_SectorEraseCmd(&kBase, 0);
    EXPECT_EQ(lld_StatusGet(&kBase, 0), DEV_EXCEEDED_TIME_LIMITS);
    EXPECT_EQ(lld_Poll(&kBase, 0, 0, 0, 0), DEV_EXCEEDED_TIME_LIMITS);
    EXPECT_EQ(tail(1), reset);
    lld_SectorEraseCmd(&kBase, 0);
    EXPECT_EQ(lld_StatusGet(&kBase, 0), DEV_BUSY);
    EXPECT_EQ(lld_Poll(&kBase, 0, 0, 0, 0), DEV_NOT_BUSY);
}

TEST_F(StatsFlashSim, ImageEraseClearsItsRange) {
    const uint32_t marks[] = {0x1FE0000, 0x2000000, 0x3FE0000, 0x3FFFFFE, 0x4000000, 0x4040000};
    for (uint32_t m : marks) program(m, {0x0BAD});
    swd_sim_stats_nor_clear_writes();
    // No range: the image partition, sector by sector.
    ASSERT_EQ(stats_fpga_image_erase(0, 0, reason_, sizeof reason_), 0) << reason_;
    size_t erases = 0;
    for (const auto &w : writes()) erases += w.value == 0x30;
    EXPECT_EQ(erases, 256u);
    EXPECT_EQ(word(0x1FE0000), 0x0BAD);
    EXPECT_EQ(word(0x2000000), 0xFFFF);
    EXPECT_EQ(word(0x3FE0000), 0xFFFF);
    EXPECT_EQ(word(0x3FFFFFE), 0xFFFF);
    EXPECT_EQ(word(0x4000000), 0x0BAD);
    // A range: the sectors it touches, and no more.
    ASSERT_EQ(stats_fpga_image_erase(0x4010000, 0x30000, reason_, sizeof reason_), 0) << reason_;
    EXPECT_EQ(word(0x4000000), 0xFFFF);
    EXPECT_EQ(word(0x4040000), 0x0BAD);
    // A failed erase names its sector.
    swd_sim_stats_nor_inject(SWD_SIM_NOR_FAULT_EXCEED_ERASE);
    EXPECT_EQ(stats_fpga_image_erase(0x4040000, 2, reason_, sizeof reason_), 1);
    EXPECT_STREQ(reason_, "Program sector offset 0x4040000 status = DEV_EXCEEDED_TIME_LIMITS\n");
    EXPECT_EQ(word(0x4040000), 0x0BAD);
}

} // namespace
