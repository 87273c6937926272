// The statistics FPGA's NOR flash model, driven with raw 16-bit bus cycles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "swd_seams.h"
#include "swd_sim_stats_nor.h"

namespace {

namespace fs = std::filesystem;

// Drives a simulated NOR flash through a mapped window and checks its state, status bits and
// contents after each command sequence. Every test starts with its own temporary simulation root,
// a reset device and a new mapping. The fixture's helpers build program and erase commands from
// single 16-bit writes and return without waiting, so a test moves the simulated clock itself to
// see an operation while it runs and after it ends.
constexpr uint64_t kAddr = 0x10000000;
// Added by rd() and wr(), so offsets in the tests count from the start of the flash; the version
// words sit at window offset 0 and are accessed without it.
constexpr uint64_t F = SWD_SIM_STATS_FLASH_OFF;
constexpr uint32_t kSector = SWD_SIM_STATS_SECTOR_SIZE;

class StatsNor : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/swd_stats_nor_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/dev");
        fs::create_directories(dir_ + "/sys/class/uio/uio0/maps/map0");
        put("sys/class/uio/uio0/name", "STATS_FPGA\n");
        put("sys/class/uio/uio0/maps/map0/addr", "0x10000000\n");
        put("sys/class/uio/uio0/maps/map0/size", "0x10000000\n");
        put("sys/class/uio/uio0/maps/map0/offset", "0x0\n");
        put("dev/mem", "");
        put(".swd_sim_root", ""); // what makes a directory a simulation root
        // The last two arguments come back as version words: 0x34 at window offset 0 and 0x12 at
        // offset 2.
        ASSERT_EQ(swd_sim_stats_window_init((dir_ + "/dev/mem").c_str(), kAddr, SWD_SIM_STATS_WIN_SIZE, 0x12, 0x34), 0);
        // Has to precede the mapping below, which asks for plain /dev/mem and must reach the file
        // under dir_.
        setenv(SWD_SIM_ROOT_ENV, dir_.c_str(), 1);
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
        // The device is reached through free functions rather than a fixture member, so its state
        // is cleared for each test.
        swd_sim_stats_nor_reset();
        win_ = swd_win_map("/dev/mem", kAddr, SWD_SIM_STATS_WIN_SIZE, nullptr);
        ASSERT_NE(win_, nullptr) << errno;
        ASSERT_EQ(swd_sim_stats_nor_state(), SWD_SIM_NOR_READ);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when nothing may be mapped yet.
        if (win_) swd_win_unmap(win_, SWD_SIM_STATS_WIN_SIZE);
        unsetenv(SWD_SIM_ROOT_ENV);
        fs::remove_all(dir_);
    }
    void put(const std::string &rel, const std::string &text) { std::ofstream(dir_ + "/" + rel) << text; }

    uint16_t rd(uint32_t f) { return swd_rd16(win_, F + f); }
    void wr(uint32_t f, uint16_t v) { swd_wr16(win_, F + f, v); }
    // Only the two-cycle prefix; the caller's next write selects the command.
    void unlock() {
        wr(0xAAA, 0xAA);
        wr(0x554, 0x55);
    }
    // Two unlocked steps, 0x80 then 0x30. The final address may lie anywhere in the sector: 3 *
    // kSector + 0x10 erases sector 3 from its start.
    void erase(uint32_t f) {
        unlock();
        wr(0xAAA, 0x80);
        unlock();
        wr(f, 0x30);
    }
    // Loads n words at f and confirms (no wait).
    void buffer(uint32_t f, const std::vector<uint16_t> &w) {
        unlock();
        wr(f & ~(kSector - 1), 0x25);
        // The device takes the count less one, so three words send 2. An empty w would wrap to
        // 0xFFFF.
        wr(f & ~(kSector - 1), static_cast<uint16_t>(w.size() - 1));
        for (size_t i = 0; i < w.size(); ++i) wr(f + 2 * uint32_t(i), w[i]);
        wr(f & ~(kSector - 1), 0x29);
    }
    // DQ6 toggles between two reads at f.
    bool toggling(uint32_t f) { return ((rd(f) ^ rd(f)) & 0x40) != 0; }

    std::string dir_;
    void *win_ = nullptr;
};

TEST_F(StatsNor, VersionWordsReadAndStayPut) {
    EXPECT_EQ(swd_rd16(win_, 0), 0x34);
    EXPECT_EQ(swd_rd16(win_, 2), 0x12);
    swd_wr16(win_, 2, 0xBEEF);
    // One 32-bit write covers both version words.
    swd_wr32(win_, 0, 0);
    EXPECT_EQ(swd_rd16(win_, 0), 0x34);
    EXPECT_EQ(swd_rd16(win_, 2), 0x12);
}

TEST_F(StatsNor, BufferProgramIsBusyOnTheClockThenHoldsTheWords) {
    EXPECT_EQ(rd(0x40), 0xFFFF);
    buffer(0x40, {0x1234, 0x0080, 0x5A5A});
    EXPECT_EQ(swd_sim_stats_nor_state(), SWD_SIM_NOR_BUSY);
    EXPECT_TRUE(toggling(0x44));
    // The last word is 0x5A5A, whose bit 7 is 0, so the busy status shows 0x80.
    EXPECT_EQ(rd(0x44) & 0x80, 0x80) << "DQ7 reads the complement of the last word's bit 7";
    EXPECT_EQ(rd(0x44) & 0x24, 0) << "no DQ2 toggle nor DQ5 in a program";
    // Stops one microsecond short, to pin the exact moment the program ends.
    swd_clock_advance_us(SWD_SIM_STATS_PROGRAM_US - 1);
    EXPECT_TRUE(toggling(0x44));
    swd_clock_advance_us(1);
    EXPECT_FALSE(toggling(0x44));
    EXPECT_EQ(rd(0x40), 0x1234);
    EXPECT_EQ(rd(0x42), 0x0080);
    EXPECT_EQ(rd(0x44), 0x5A5A);
    EXPECT_EQ(rd(0x46), 0xFFFF);
    EXPECT_EQ(swd_rd8(win_, F + 0x40), 0x34) << "a byte read sees its lane of the word";
    EXPECT_EQ(swd_rd8(win_, F + 0x41), 0x12);
    // Programming clears bits only: the cells cannot go back to 1 without an erase.
    buffer(0x40, {0x00FF});
    swd_clock_advance_us(SWD_SIM_STATS_PROGRAM_US);
    // 0x1234 & 0x00FF = 0x0034: the new word's ones leave cleared bits at 0.
    EXPECT_EQ(rd(0x40), 0x0034);
}

TEST_F(StatsNor, SectorEraseTogglesDQ2InItsSectorAndFreesIt) {
    buffer(3 * kSector, {0});
    swd_clock_advance_us(SWD_SIM_STATS_PROGRAM_US);
    buffer(900u * kSector + 0x100, {1});
    buffer(5 * kSector, {2}); // busy: this sequence is ignored
    swd_clock_advance_us(SWD_SIM_STATS_PROGRAM_US);
    EXPECT_EQ(rd(5 * kSector), 0xFFFF);
    // Sectors 3 and 900; the ignored write to sector 5 took no storage.
    EXPECT_EQ(swd_sim_stats_nor_sectors_used(), 2u);

    erase(3 * kSector + 0x10);
    // Status bits toggle from read to read, so each sector is sampled by two consecutive reads.
    const uint16_t a = rd(3 * kSector), b = rd(3 * kSector), o1 = rd(5 * kSector), o2 = rd(5 * kSector);
    EXPECT_NE(a & 0x44, b & 0x44) << "DQ6 and DQ2 toggle in the erasing sector";
    EXPECT_EQ((a ^ b) & 0x04, 0x04);
    EXPECT_EQ((o1 ^ o2) & 0x04, 0) << "outside it only DQ6 toggles";
    EXPECT_EQ((o1 ^ o2) & 0x40, 0x40);
    EXPECT_EQ(a & 0x08, 0x08) << "DQ3: erase running";
    swd_clock_advance_us(SWD_SIM_STATS_ERASE_US);
    EXPECT_EQ(rd(3 * kSector), 0xFFFF);
    EXPECT_EQ(rd(900u * kSector + 0x100), 0x0001);
    EXPECT_EQ(swd_sim_stats_nor_sectors_used(), 1u) << "an erased sector holds no storage";
}

// Each way of breaking a write-buffer sequence leaves the device aborted (DQ1 with DQ6
// toggling); a plain reset does not leave that state, the abort reset does.
TEST_F(StatsNor, WriteBufferAbortsAndTheAbortReset) {
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, uint16_t>> cycles; // after the unlock
    };
    // All cases start in sector 0. A count of 32 would mean 33 words, and 0x3E and 0x40 are
    // neighbouring words on either side of a 64-byte boundary.
    const Case cases[] = {
        {"count over 31", {{0x0, 0x25}, {0x0, 32}}},
        {"count in another sector", {{0x0, 0x25}, {kSector, 0}}},
        {"word outside the sector", {{0x0, 0x25}, {0x0, 0}, {kSector, 1}}},
        {"word outside the first word's page", {{0x0, 0x25}, {0x0, 1}, {0x3E, 1}, {0x40, 2}}},
        {"confirm missing", {{0x0, 0x25}, {0x0, 0}, {0x2, 1}, {0x0, 0xF0}}},
        {"confirm in another sector", {{0x0, 0x25}, {0x0, 0}, {0x2, 1}, {kSector, 0x29}}},
        {"more words than counted", {{0x0, 0x25}, {0x0, 0}, {0x2, 1}, {0x4, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlock();
        for (auto [off, v] : c.cycles) wr(off, v);
        ASSERT_EQ(swd_sim_stats_nor_state(), SWD_SIM_NOR_ABORT);
        EXPECT_TRUE(toggling(0x2));
        EXPECT_EQ(rd(0x2) & 0x06, 0x02) << "DQ1 set, DQ2 still";
        wr(0, 0xF0);
        EXPECT_EQ(swd_sim_stats_nor_state(), SWD_SIM_NOR_ABORT);
        // The abort reset is 0xF0 behind an unlock. It also returns the device to read mode for
        // the next case.
        unlock();
        wr(0xAAA, 0xF0);
        EXPECT_EQ(swd_sim_stats_nor_state(), SWD_SIM_NOR_READ);
        EXPECT_EQ(rd(0x2), 0xFFFF) << "nothing was programmed";
    }
    EXPECT_EQ(swd_sim_stats_nor_sectors_used(), 0u);
}

TEST_F(StatsNor, InjectedFaults) {
    // Exceeded time limits: DQ5 with DQ6 toggling until a reset; the sector keeps its data.
    buffer(0x0, {0x1111});
    // The program must finish first, because a sequence sent while the device is busy is ignored.
    swd_clock_advance_us(SWD_SIM_STATS_PROGRAM_US);
    swd_sim_stats_nor_inject(SWD_SIM_NOR_FAULT_EXCEED_ERASE);
    erase(0x0);
    // Ten times the normal erase time, so a merely slow erase would have finished.
    swd_clock_advance_us(10 * SWD_SIM_STATS_ERASE_US);
    EXPECT_EQ(swd_sim_stats_nor_state(), SWD_SIM_NOR_FAILED);
    EXPECT_TRUE(toggling(0x0));
    EXPECT_EQ(rd(0x0) & 0x20, 0x20);
    wr(0, 0xF0);
    EXPECT_EQ(swd_sim_stats_nor_state(), SWD_SIM_NOR_READ);
    EXPECT_EQ(rd(0x0), 0x1111);

    // The fault was used up: the next erase works.
    erase(0x0);
    swd_clock_advance_us(SWD_SIM_STATS_ERASE_US);
    EXPECT_EQ(rd(0x0), 0xFFFF);

    // Stuck: busy without DQ5 for as long as nobody resets it.
    swd_sim_stats_nor_inject(SWD_SIM_NOR_FAULT_STUCK_PROGRAM);
    buffer(0x0, {0x2222});
    swd_clock_advance_us(1000000);
    EXPECT_TRUE(toggling(0x0));
    EXPECT_EQ(rd(0x0) & 0x20, 0);
    wr(0, 0xF0);
    EXPECT_EQ(rd(0x0), 0xFFFF);

    // A lost buffer word: the confirm aborts.
    swd_sim_stats_nor_inject(SWD_SIM_NOR_FAULT_WB_ABORT);
    buffer(0x0, {0x3333});
    EXPECT_EQ(swd_sim_stats_nor_state(), SWD_SIM_NOR_ABORT);
}

TEST_F(StatsNor, Only16BitWritesReachTheDevice) {
    swd_sim_stats_nor_clear_writes();
    swd_wr8(win_, F + 0xAAA, 0xAA);
    // The upper half of this value is 0xAA at 0xAAA, the first unlock cycle if the write were
    // split into words.
    swd_wr32(win_, F + 0xAA8, 0xAA0000);
    EXPECT_EQ(swd_sim_stats_nor_bad_accesses(), 2u);
    EXPECT_EQ(swd_sim_stats_nor_writes(nullptr, 0), 0u);
    // A reset in the middle of a sequence starts it over.
    unlock();
    wr(0, 0xF0);
    wr(0xAAA, 0x80);
    EXPECT_EQ(swd_sim_stats_nor_state(), SWD_SIM_NOR_READ);
    // Two unlock cycles, the reset and the 0x80: the log counts cycles that start no operation
    // too.
    EXPECT_EQ(swd_sim_stats_nor_writes(nullptr, 0), 4u);
}

} // namespace
