// The statistics-FPGA flash library before its window is mapped: what every operation answers,
// the board-type gates, and each way discovery can fail (none of which maps the window).
// g++ 12 at -O3 sees a false overlap in std::string concatenation; the state is set before
// the includes because the warning is reported inside the library header.
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "statsflash.h"

namespace {

namespace fs = std::filesystem;

// Drives the library against files under one temporary directory and checks return codes,
// untouched outputs and trace text. The fixture makes that directory once per suite and starts the
// trace; root() then builds a fake device tree for the discovery cases and points the library at
// it through an environment variable. ring_text() fetches the trace as a string, so a test calls
// the library first and searches the text afterwards. The environment and the trace belong to the
// process and are shared by the tests.
std::string ring_text() {
    std::string s(1 << 16, '\0');
    size_t n = vtrace_read_text(stats_spi_lib_vtrace, s.data(), s.size());
    s.resize(std::min(n, s.size() - 1));
    return s;
}

class StatsFlashUnmapped : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the generated name over the X's, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/swd_statsflash_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("SWD_RUN_DIR", dir_.c_str(), 1);
        stats_spi_library_vtrace_init(nullptr, nullptr);
        ASSERT_NE(stats_spi_lib_vtrace, nullptr);
    }
    static void TearDownTestSuite() {
        unsetenv(SWD_SIM_ROOT_ENV);
        fs::remove_all(dir_);
    }
    // A simulation root holding the given UIO device (none for an empty name) and a memory file
    // of mem_size bytes (none for 0).
    std::string root(const std::string &uio_name, uint64_t mem_size, const std::string &sub) {
        const std::string r = dir_ + "/" + sub;
        fs::create_directories(r + "/dev");
        std::ofstream(r + "/.swd_sim_root");
        if (!uio_name.empty()) {
            fs::create_directories(r + "/sys/class/uio/uio0/maps/map0");
            std::ofstream(r + "/sys/class/uio/uio0/name") << uio_name << "\n";
            // The window spans 0x10000000 to 0x20000000, so a memory file must be at least
            // 0x20000000 bytes long to hold it.
            std::ofstream(r + "/sys/class/uio/uio0/maps/map0/addr") << "0x10000000\n";
            std::ofstream(r + "/sys/class/uio/uio0/maps/map0/size") << "0x10000000\n";
        }
        if (mem_size) {
            // resize_file needs an existing file, so an empty one is created first and then
            // extended without writing its contents.
            std::ofstream(r + "/dev/mem");
            fs::resize_file(r + "/dev/mem", mem_size);
        }
        // Replaces the root of an earlier call: the latest root() is the one in force.
        setenv(SWD_SIM_ROOT_ENV, r.c_str(), 1);
        return r;
    }
    static std::string dir_;
};
std::string StatsFlashUnmapped::dir_;

TEST_F(StatsFlashUnmapped, EveryOperationAnswersNotMapped) {
    uint8_t buf[8] = {};
    char reason[64] = "";
    uint16_t words[2] = {1, 2};
    // The filler value 7 lets the test see that a failed version query leaves its output alone.
    uint32_t major = 7, minor = 7;
    EXPECT_EQ(stats_flash_read(buf, 0, sizeof buf), 12);
    EXPECT_EQ(sfpga_flash_read_progress(0, sizeof buf, buf), 12);
    EXPECT_EQ(fpga_stats_epcs_spi_read_page(nullptr, 0, sizeof buf, buf), 12);
    EXPECT_EQ(stats_fpga_image_erase(0, 0, reason, sizeof reason), 12);
    EXPECT_EQ(stats_fpga_image_update(0, words, sizeof words, reason, sizeof reason), 12);
    EXPECT_EQ(stats_fpga_get_ver_info(&major, &minor, nullptr), 19);
    EXPECT_EQ(major, 7u);
    // The low-level layer reaches nothing either.
    const uint32_t base = STATS_FLASH_BASE;
    EXPECT_EQ(lld_ReadOp(&base, 0), 0xFFFF);
    EXPECT_EQ(lld_StatusGet(&base, 0), DEV_STATUS_GET_PROBLEM);
    EXPECT_EQ(lld_SectorEraseOp(&base, 0), DEV_STATUS_GET_PROBLEM) << "no erase is reported done";
    EXPECT_EQ(lld_WriteBufferProgramOp(&base, 0, 2, words), DEV_STATUS_GET_PROBLEM);
    EXPECT_EQ(lld_memcpy(&base, 0, 2, words), DEV_STATUS_GET_PROBLEM);
}

TEST_F(StatsFlashUnmapped, GatesAndFixedAnswers) {
    for (uint32_t b : {0x699Bu, 0x60020103u, 0x60020109u, 0x60030103u, 0x60030109u}) {
        EXPECT_TRUE(is_board_type_with_stats_fpga(b)) << std::hex << b;
        EXPECT_FALSE(is_board_type_with_stats_fpga_upgradeable(b)) << std::hex << b;
    }
    // Close neighbours of accepted values, such as 0x699A just below 0x699B, show that the gate
    // matches exact types and not a range.
    for (uint32_t b : {0u, 0x699Au, 0x60020100u, 0x60030104u})
        EXPECT_FALSE(is_board_type_with_stats_fpga(b)) << std::hex << b;
    const std::string t = ring_text();
    EXPECT_NE(t.find("[STATSFPGA DBG]: 0x60020109 supports stats fpga upgrade"), std::string::npos) << t;
    EXPECT_NE(t.find("[STATSFPGA ERR]: 0x699a does not support stats fpga upgrade"), std::string::npos) << t;

    uint8_t id[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(stats_flash_read_identification(id), 0);
    EXPECT_EQ(id[0], 0x00);
    EXPECT_EQ(id[1], 0x00);
    EXPECT_EQ(id[2], 0x19);
    EXPECT_EQ(id[3], 0xEE) << "the fourth byte is not written";
    EXPECT_EQ(stats_flash_read_identification(nullptr), 22);

    EXPECT_STREQ(stats_dev_status_name(0), "DEV_STATUS_UNKNOWN");
    EXPECT_STREQ(stats_dev_status_name(5), "DEV_WRITE_BUFFER_ABORT");
    EXPECT_STREQ(stats_dev_status_name(19), "DEV_CONTINUITY_CHECK_PATTERN_DETECTED");
    // 19 is the last named status, so 20 and -1 test both sides of the table and fall back to the
    // name of status 0.
    EXPECT_STREQ(stats_dev_status_name(20), "DEV_STATUS_UNKNOWN");
    EXPECT_STREQ(stats_dev_status_name(-1), "DEV_STATUS_UNKNOWN");
    EXPECT_EQ(lld_GetSecBaseAddr(0x2345678), 0x2340000u);

    const uint8_t src[5] = {1, 2, 3, 4, 5};
    // One byte longer than the copy, so that dst[5] would show a write past the count.
    uint8_t dst[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(sfpga_cpy(dst, src, 5), 5u);
    EXPECT_EQ(dst[4], 5);
    EXPECT_EQ(dst[5], 9);
}

TEST_F(StatsFlashUnmapped, CardInitStopsAtTheGate) {
    // The first type has a statistics FPGA but is not upgradeable, the second has none; both must
    // leave the zeroed card record as it was.
    for (uint32_t board : {0x60020103u, 0x60020100u}) {
        swd_card_info_t card{};
        card.board_type = board;
        pqx7k_hal_init_stats_spiflash(&card);
        EXPECT_EQ(card.stats_flash.flash_blk, nullptr);
        EXPECT_EQ(card.stats_flash.flash_access_ready, 0);
    }
    pqx7k_hal_init_stats_spiflash(nullptr);
    const std::string t = ring_text();
    EXPECT_NE(t.find("[STATSFPGA ERR]:  0x60020103 is not supports for stats fpga "), std::string::npos) << t;
    EXPECT_NE(t.find("[STATSFPGA ERR]: card_info val is null"), std::string::npos) << t;
    uint8_t b[2];
    EXPECT_EQ(stats_flash_read(b, 0, 2), 12) << "still unmapped";
}

// Discovery called directly (no board passes the gate): every failure leaves the window unmapped.
TEST_F(StatsFlashUnmapped, DiscoveryFailures) {
    struct Case {
        const char *what;
        const char *uio;
        uint64_t mem;
        int rc;
        const char *text;
    };
    // The rows follow the order of discovery. One configured name leads to two lookups,
    // STATS_FPGA_0 and STATS_FPGA, and the first two rows check one message each. The last row
    // gets past the lookup and fails at mapping, because 0x18000000 is short of the window's end
    // at 0x20000000.
    const Case cases[] = {
        {"no UIO device", "", 0x20000000, 22, "no device file found with name STATS_FPGA_0 "},
        {"a UIO device of another name", "IOFPGA-BASE", 0x20000000, 22, "no device file found with name STATS_FPGA "},
        {"no memory device", "STATS_FPGA", 0, 2, "not able to open the in /dev/mem/ 0x2 , fd -1"},
        {"memory too small for the window", "STATS_FPGA_0", 0x18000000, 12, "not able to map the file in  /dev/mem/"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh subdirectory for each case keeps files of an earlier root, such as dev/mem, from
        // changing the result.
        root(c.uio, c.mem, "r" + std::to_string(n++));
        fpga_block_t blk{};
        snprintf(blk.uio_name, sizeof blk.uio_name, "STATS_FPGA");
        swd_fpga_flash_info_t rec{};
        EXPECT_EQ(xlnx_discover_stats_fpga(&blk, &rec), c.rc);
        EXPECT_EQ(rec.flash_access_ready, 0);
        EXPECT_NE(ring_text().find(c.text), std::string::npos) << ring_text();
        uint8_t b[2];
        EXPECT_EQ(stats_flash_read(b, 0, 2), 12);
    }
    // A malformed UIO entry is an information error, not a missing device.
    const std::string r = root("STATS_FPGA", 0x20000000, "bad");
    // Overwrites the valid address that root() wrote. The code is 22 as for a missing device, so
    // only the trace text tells the two apart.
    std::ofstream(r + "/sys/class/uio/uio0/maps/map0/addr") << "junk\n";
    fpga_block_t blk{};
    snprintf(blk.uio_name, sizeof blk.uio_name, "STATS_FPGA");
    swd_fpga_flash_info_t rec{};
    EXPECT_EQ(xlnx_discover_stats_fpga(&blk, &rec), 22);
    EXPECT_NE(ring_text().find("got an error while finding the device  name STATS_FPGA"), std::string::npos);
    EXPECT_EQ(xlnx_discover_stats_fpga(nullptr, &rec), 22);
}

} // namespace
