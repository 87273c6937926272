// The flash layer of the Xilinx QSPI library on both simulated controllers: the MPA FPGA's own
// controller, identification and vendor set-up per part, the bulk loops and the exported
// operations with their progress.
#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "spiflash_parts.h"

namespace {

using namespace xqspi_test;

using Call = std::tuple<uint32_t, uint32_t, uint32_t>; // type, done, total

struct Recorder {
    std::vector<Call> calls;
    std::function<void(uint32_t, uint32_t, uint32_t)> also;
};

void record(void *ctx, uint32_t type, uint32_t done, uint32_t total) {
    auto *r = static_cast<Recorder *>(ctx);
    r->calls.emplace_back(type, done, total);
    if (r->also) r->also(type, done, total);
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

class XqspiFlash : public Xqspi {
protected:
    // A card whose MPA FPGA drives the flash through its own controller.
    void mpa_card(const std::string &more = "") {
        ASSERT_NO_FATAL_FAILURE(card("xqspi.fpga_id 0x216649\nxqspi.chip MT25QU256\nxqspi.time_div 100\n" + more));
        ASSERT_EQ(init(2), 0) << reason_;
        ASSERT_EQ(mpafpga_mode, 1);
    }
    void block_card(const std::string &chip, const std::string &more = "") {
        ASSERT_NO_FATAL_FAILURE(card("xqspi.chip " + chip + "\nxqspi.time_div 100\n" + more));
        ASSERT_EQ(init(1), 0) << reason_;
        ASSERT_EQ(mpafpga_mode, 0);
    }
    std::vector<std::pair<uint64_t, uint32_t>> log_of(uint8_t op) {
        std::vector<std::pair<uint64_t, uint32_t>> v;
        for (const auto &e : swd_sim::spi_nor_log(swd_sim::xqspi_chip_path(dir_)))
            if (e.op == op) v.emplace_back(e.addr, e.len);
        return v;
    }
    xlnx_qspi_identity_t identity() {
        xlnx_qspi_identity_t id{};
        xlnx_qspi_get_identity(&id);
        return id;
    }
    std::vector<uint8_t> raw(uint64_t at, size_t n) {
        std::vector<uint8_t> v(n);
        chip_->raw_read(at, v.data(), n);
        return v;
    }
};

TEST_F(XqspiFlash, MpaControlWords) {
    struct Case {
        uint8_t op;
        int start;
        uint32_t now, want;
    } cases[] = {
        {0xDC, 0, 0x01000000, 0x0100080A}, {0xDC, 1, 0x01000000, 0x01000F0B}, {0x05, 0, 0, 0x008},
        {0x05, 1, 0, 0x408},               {0xD8, 1, 0, 0xC0E},               {0x21, 1, 0, 0xC0A},
        {0x85, 0, 0, 0x008},               {0x81, 0, 0, 0x00A},               {0x06, 0, 0, 0x80A},
        {0x12, 0, 0, 0x80A},               {0x9F, 0, 0, 0x808},               {0x0C, 0, 0, 0x80C},
        {0x0C, 1, 0x00FFFFFF, 0xF0D},      {0x42, 0, 0, 0x808},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.op) << " start " << c.start);
        EXPECT_EQ(xlnx_qspi_mpa_ctl_word(c.op, c.start, c.now), c.want);
    }
    ASSERT_NO_FATAL_FAILURE(mpa_card());
    QspiMpaSetAddr(0xDC, 0x01234567);
    EXPECT_EQ(reg(blk_, 0x3E040), 0xDC234567u) << "opcode over address bits 0-23";
    QspiCtlSet_mpa(0xDC, 1);
    EXPECT_EQ(reg(blk_, 0x3E030), 0x01000F0Bu) << "address bits 24-31 kept in the control word";
}

TEST_F(XqspiFlash, MpaCommandsOnTheChip) {
    ASSERT_NO_FATAL_FAILURE(mpa_card());
    EXPECT_EQ(ops(), (std::vector<uint8_t>{0x9F}));
    const auto id = identity();
    EXPECT_EQ(id.word[0], 0x20BB1910u);
    EXPECT_EQ(std::vector<uint8_t>(id.bytes, id.bytes + 4), (std::vector<uint8_t>{0x20, 0xBB, 0x19, 0x10}));
    EXPECT_EQ(Flash_init, 1);

    chip_->set_sr1(0x1C);
    uint32_t w = 0;
    ASSERT_EQ(QspiRDSRRead_mpa(&w), 0);
    EXPECT_EQ(w, 0x1C1C1C1Cu) << "the status repeats while the command runs";
    chip_->set_sr1(0);

    ASSERT_EQ(QspiVCRRead_mpa(&w), 0);
    EXPECT_EQ(w, 0xFBu) << "received byte in bits 0-7";
    ASSERT_EQ(QspiVCRWrite_mpa(0x8B), 0);
    EXPECT_EQ(chip_->vcr(), 0x8B);

    // A page of 5 bytes: the FIFO holds 8, and the 3 after the data must program nothing.
    const uint8_t five[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    QspiWriteEnable_mpa();
    ASSERT_EQ(QspiPageWrite_mpa(five, 0x1000, 5), 0);
    ASSERT_EQ(QspiDevWaitUntilReady_mpa(), 0);
    EXPECT_EQ(raw(0x1000, 8), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(QspiPageRead_mpa(0x1001, 4), 0);
    uint8_t back[4] = {};
    QspiRdRamRead(back, 4);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), (std::vector<uint8_t>{0x22, 0x33, 0x44, 0x55}));
}

// Both controller waits and the flash poll are bounded on the simulation clock.
TEST_F(XqspiFlash, MpaTimeOuts) {
    ASSERT_NO_FATAL_FAILURE(card("xqspi.fpga_id 0x216649\nxqspi.chip MT25QU256\nxqspi.fault hang\n"));
    ASSERT_EQ(init(2), 0);
    EXPECT_EQ(Flash_init, 0) << "an unreadable identification is tried again later";
    EXPECT_EQ(QspiFlashIdentify(), XLNX_QSPI_EID);
    QspiCtlSet_mpa(0x05, 1);
    uint64_t t0 = swd_now_us();
    EXPECT_EQ(QspiWaitUntilTransactionComplete_mpa(), XLNX_QSPI_EXFER);
    EXPECT_GE(swd_now_us() - t0, 5900000u) << "busy, then done, each waited for";
    uint32_t w = 0;
    EXPECT_EQ(QspiRDSRRead_mpa(&w), -1);

    xlnx_qspi_reset_state(); // no window: every status read fails
    t0 = swd_now_us();
    EXPECT_EQ(QspiDevWaitUntilReady_mpa(), XLNX_QSPI_EBUSY) << "an unreadable status is busy";
    EXPECT_GE(swd_now_us() - t0, 29000000u);
}

TEST_F(XqspiFlash, IdentificationPerPart) {
    struct Case {
        const char *chip;
        bool mpa;
        int rc;
        uint32_t w0, w1;
        uint8_t bytes[4];
        uint32_t page, sector;
        size_t reads;
        uint32_t fault;
        int setup = 0;
    } cases[] = {
        {"MT25QL256", false, 0, 0x1019BA20, 0x44, {0x20, 0xBA, 0x19, 0x10}, 256, 0x10000, 1, 0},
        {"S25FL256S", false, 0, 0x4D190201, 0x30478001, {0x01, 0x02, 0x19, 0x4D}, 256, 0x10000, 1, 0},
        {"S25FL256S-256K", false, 0, 0x4D190201, 0x31528000, {0x01, 0x02, 0x19, 0x4D}, 512, 0x40000, 1, 0},
        {"MX66U2G45G", false, 0, 0xC23C25C2, 0x25C23C25, {0xC2, 0x25, 0x3C, 0xC2}, 256, 0x10000, 1, 0},
        // The MPA controller reads one word: no extended key, so the database does not know it.
        {"MT25QU256", true, 22, 0x20BB1910, 0, {0x20, 0xBB, 0x19, 0x10}, 256, 0x10000, 1, 0},
        {"GD25Q128", false, 22, 0x001840C8, 0, {0xC8, 0x40, 0x18, 0x00}, 256, 0x10000, 1, 0, XLNX_QSPI_EUNSUPP},
        // A Micron part of this identification other than the one known: refused once, then
        // driven with the default geometry.
        {"N25Q256A", false, 22, 0x1019BA20, 0, {0x20, 0xBA, 0x19, 0x10}, 256, 0x10000, 1, 0},
        // The identification bus floats: read twice, then taken as it is.
        {"MT25QL256", false, 22, 0xFFFFFFFF, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}, 256, 0x10000, 2,
         swd_sim::SPI_NOR_FAULT_FLOAT_ID, XLNX_QSPI_EUNSUPP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chip);
        std::string s = std::string("xqspi.chip ") + c.chip + "\n";
        if (c.mpa) s += "xqspi.fpga_id 0x1\n";
        ASSERT_NO_FATAL_FAILURE(card(s));
        ASSERT_EQ(init(c.mpa ? 2 : 1), 0);
        chip_->inject(c.fault);
        swd_sim::spi_nor_clear_log();
        Flash_init = 0;
        EXPECT_EQ(QspiFlashIdentify(), c.rc);
        EXPECT_EQ(log_of(0x9F).size(), c.reads);
        EXPECT_EQ(Flash_init, 1);
        const auto id = identity();
        EXPECT_EQ(id.word[0], c.w0);
        EXPECT_EQ(id.word[1], c.w1);
        EXPECT_EQ(std::vector<uint8_t>(id.bytes, id.bytes + 4), std::vector<uint8_t>(c.bytes, c.bytes + 4));
        EXPECT_EQ(id.page_size, c.page);
        EXPECT_EQ(id.sector_size, c.sector);
        // Geometry from the database row of the part's extended key.
        uint32_t ss = 0, sc = 0, fs = 0;
        char text[256];
        const uint32_t word = c.bytes[0] | c.bytes[1] << 8 | c.bytes[2] << 16;
        if (c.rc == 0) {
            ASSERT_EQ(spiflash_db_get_sector_info(word, &ss, &sc, &fs, text, sizeof text, c.w1), 1);
            EXPECT_EQ(ss, c.sector);
        }
        EXPECT_EQ(id.sector_count, sc);
        EXPECT_EQ(id.flash_size, fs);
        EXPECT_EQ(QspiFlashIdentify(), 0) << "once per process";
        uint8_t out[4] = {1, 1, 1, 1};
        ASSERT_EQ(xlnx_flash_read_identification(&blk_, out), 0);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(c.bytes, c.bytes + 4));
        if (c.setup != 0) {
            uint32_t saved = 0;
            EXPECT_EQ(SpiConfigBackup(&saved), c.setup);
            std::vector<uint8_t> buf(16);
            EXPECT_EQ(QspiFlashRead(0, 16, buf.data()), XLNX_QSPI_EUNSUPP);
            EXPECT_TRUE(log_of(0x0C).empty()) << "nothing read from a part without a set-up";
        }
    }
    EXPECT_EQ(xlnx_flash_read_identification(&blk_, nullptr), 22);
}

// Each vendor's set-up shows on the chip: without it the same read is shifted by the dummy
// count the flash expects; with it the data is whole, and the set-up is undone afterwards.
TEST_F(XqspiFlash, VendorSetUpIsWhatMakesReadsRight) {
    const auto pattern = random_bytes(512, 11);
    const uint32_t at = 0x20000;
    auto shifted = [&](bool mpa) {
        uint8_t buf[16];
        ASSERT_EQ(mpa ? QspiPageRead_mpa(at, 16) : QspiPageRead(at, 16), 0);
        QspiRdRamRead(buf, 16);
        EXPECT_EQ(buf[0], 0xFF);
        EXPECT_TRUE(std::equal(buf + 1, buf + 16, pattern.begin())) << "one dummy byte short";
    };

    // Spansion: latency code 11 (no dummy) and 4-byte bank addressing only during the operation.
    ASSERT_NO_FATAL_FAILURE(block_card("S25FL256S"));
    uint8_t cr = 0;
    ASSERT_EQ(QspiDevWrr(0x02 << 8, &cr), 0);
    chip_->raw_write(at, pattern.data(), pattern.size());
    shifted(false);
    Recorder r;
    r.also = [&](uint32_t, uint32_t, uint32_t) {
        EXPECT_EQ(chip_->cr(), 0xC2);
        EXPECT_EQ(chip_->bank(), 0x80);
    };
    blk_.progress_cb = record;
    std::vector<uint8_t> back(512);
    ASSERT_EQ(fpga_xlnx_epcs_flash_read_progress(&blk_, &r, at, 512, back.data(), reason_, sizeof reason_), 0);
    EXPECT_EQ(back, pattern);
    EXPECT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(chip_->cr(), 0x02) << "configuration written back";
    EXPECT_EQ(chip_->bank(), 0x00) << "reset to 3-byte addressing";
    EXPECT_EQ(QspiFlashSetSpiMode(0), 0);
    EXPECT_EQ(chip_->cr(), 0x00);
    EXPECT_EQ(QspiFlashSetSpiMode(1), 0);
    EXPECT_EQ(chip_->cr(), 0x02);
    EXPECT_EQ(QspiSetSpiMode(2), 22);

    // Micron on either controller: ten dummy clocks from the board's setting until the set-up
    // writes eight.
    for (bool mpa : {false, true}) {
        SCOPED_TRACE(mpa ? "MPA" : "register block");
        if (mpa) {
            ASSERT_NO_FATAL_FAILURE(mpa_card());
        } else {
            ASSERT_NO_FATAL_FAILURE(block_card("MT25QL256"));
        }
        chip_->set_vcr(0xAB);
        chip_->raw_write(at, pattern.data(), pattern.size());
        shifted(mpa);
        std::fill(back.begin(), back.end(), 0);
        ASSERT_EQ(mpa ? QspiFlashRead_mpa(at, 512, back.data()) : QspiFlashRead(at, 512, back.data()), 0);
        EXPECT_EQ(back, pattern);
        EXPECT_EQ(chip_->vcr(), 0x8B);
        EXPECT_EQ(QspiFlashSetSpiMode(1), 0) << "nothing to switch on Micron";
    }

    ASSERT_NO_FATAL_FAILURE(block_card("MX66U2G45G"));
    chip_->raw_write(at, pattern.data(), pattern.size());
    ASSERT_EQ(QspiFlashRead(at, 512, back.data()), 0);
    EXPECT_EQ(back, pattern);
    EXPECT_EQ(QspiFlashSetSpiMode(1), XLNX_QSPI_EUNSUPP);
}

// Units of the bulk loops, as the chip sees them.
TEST_F(XqspiFlash, LoopUnits) {
    using Units = std::vector<std::pair<uint64_t, uint32_t>>;
    struct Case {
        const char *what;
        bool mpa;
        std::function<int()> run;
        uint8_t op;
        Units want;
    };
    std::vector<uint8_t> buf(0x1000);
    const std::vector<Case> cases = {
        {"read 0x201", false, [&] { return QspiFlashRead(0, 0x201, buf.data()); }, 0x0C, {{0, 256}, {256, 256}, {512, 1}}},
        {"read 0x201 mpa", true, [&] { return QspiFlashRead_mpa(0, 0x201, buf.data()); }, 0x0C,
         {{0, 256}, {256, 256}, {512, 1}}},
        {"erase 0x10001", false, [] { return QspiFlashErase(0x10000, 0x10001); }, 0xDC, {{0x10000, 0}, {0x20000, 0}}},
        {"unaligned erase covers its end", false, [] { return QspiFlashErase(0x18000, 0x10000); }, 0xDC,
         {{0x10000, 0}, {0x20000, 0}}},
        {"erase nothing", false, [] { return QspiFlashErase(0x10000, 0); }, 0xDC, {}},
        {"erase block", false, [&] { return fpga_xlnx_epcs_flash_erase_block(&blk_, 0x12345); }, 0xDC, {{0x10000, 0}}},
        {"erase block mpa", true, [&] { return fpga_xlnx_epcs_flash_erase_block(&blk_, 0x12345); }, 0xDC, {{0x10000, 0}}},
        {"short read", true, [&] { return fpga_xlnx_epcs_spi_read_page(&blk_, 0x40, 0x10, buf.data()); }, 0x0C, {{0x40, 0x10}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.mpa) {
            ASSERT_NO_FATAL_FAILURE(mpa_card());
        } else {
            ASSERT_NO_FATAL_FAILURE(block_card("MT25QL256"));
        }
        swd_sim::spi_nor_clear_log();
        EXPECT_EQ(c.run(), 0);
        EXPECT_EQ(log_of(c.op), c.want);
    }
    // A null buffer with bytes to move is refused before anything runs.
    EXPECT_EQ(QspiFlashRead_mpa(0, 16, nullptr), 22);
    EXPECT_EQ(QspiFlashWrite_mpa(0, 16, nullptr), 22);
}

TEST_F(XqspiFlash, ProgressCadence) {
    ASSERT_NO_FATAL_FAILURE(block_card("MT25QL256"));
    Recorder r;
    blk_.progress_cb = record;
    ASSERT_EQ(fpga_xlnx_epcs_flash_erase_progress(&blk_, &r, 2, 0, 17 * 0x10000, reason_, sizeof reason_), 0);
    EXPECT_EQ(r.calls, (std::vector<Call>{{1, 0, 17}, {1, 4, 17}, {1, 8, 17}, {1, 12, 17}, {1, 16, 17}, {1, 17, 17}}));

    r.calls.clear();
    std::vector<uint8_t> buf(256);
    ASSERT_EQ(fpga_xlnx_epcs_flash_read_progress(&blk_, &r, 0, 256, buf.data(), reason_, sizeof reason_), 0);
    EXPECT_EQ(r.calls, (std::vector<Call>{{2, 0, 1}, {2, 1, 1}}));

    // 2049 pages: calls before pages 0, 1024 and 2048, then the final one; the erase before it
    // reports nothing.
    r.calls.clear();
    const auto image = random_bytes(2049 * 256, 5);
    ASSERT_EQ(fpga_xlnx_epcs_flash_write_progress(&blk_, &r, 2, 0x100000, image.data(), image.size(), reason_,
                                                  sizeof reason_),
              0);
    EXPECT_EQ(r.calls, (std::vector<Call>{{0, 0, 2049}, {0, 1024, 2049}, {0, 2048, 2049}, {0, 2049, 2049}}));
    EXPECT_EQ(raw(0x100000, image.size()), image);

    // Nothing to report without a callback or a block.
    blk_.progress_cb = nullptr;
    EXPECT_EQ(fpga_xlnx_epcs_flash_read_progress(nullptr, &r, 0, 256, buf.data(), reason_, sizeof reason_), 0);
    EXPECT_EQ(fpga_xlnx_epcs_flash_erase_progress(nullptr, &r, 2, 0, 0x10000, reason_, sizeof reason_), 22);
    EXPECT_EQ(fpga_xlnx_epcs_flash_write_progress(nullptr, &r, 2, 0, image.data(), 16, reason_, sizeof reason_), 22);
    EXPECT_EQ(fpga_xlnx_epcs_barefoot_flash_erase_progress(nullptr, &r, 2, 0, 16, reason_, sizeof reason_), 22);
    EXPECT_EQ(r.calls.size(), 4u);
}

// The image's byte 0x13F sets the Spansion quad bit after a program, whatever the program gave.
TEST_F(XqspiFlash, SpiModeAfterProgram) {
    struct Case {
        size_t length;
        uint8_t mode_byte;
        uint8_t cr_before, cr_after;
    } cases[] = {
        {0x400, 0x6C, 0x00, 0x02},
        {0x400, 0x0C, 0x02, 0x00},
        {0x400, 0x3B, 0x02, 0x02}, // not a supported mode: left as it is
        {0x13F, 0x6C, 0x00, 0x00}, // no mode byte in the image
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.length << " " << int(c.mode_byte));
        ASSERT_NO_FATAL_FAILURE(block_card("S25FL256S"));
        uint8_t cr = 0;
        if (c.cr_before) {
            ASSERT_EQ(QspiDevWrr(c.cr_before << 8, &cr), 0);
        }
        auto image = random_bytes(c.length, 3);
        if (c.length > 0x13F) image[0x13F] = c.mode_byte;
        // Exactly the image's bytes on the heap: a read past it is caught by the sanitizer build.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.length]);
        std::copy(image.begin(), image.end(), exact.get());
        ASSERT_EQ(fpga_xlnx_epcs_flash_write_progress(&blk_, nullptr, 2, 0, exact.get(), c.length, reason_, sizeof reason_), 0);
        EXPECT_EQ(chip_->cr(), c.cr_after);
        EXPECT_EQ(raw(0, c.length), image);
    }
}

TEST_F(XqspiFlash, StatusInfo) {
    uint8_t status = 0, mask = 0xAA;
    char why[128] = "";
    EXPECT_EQ(xlnx_flash_get_flash_status_info(nullptr, &status, &mask, why, sizeof why), 22);
    EXPECT_STREQ(why, "null fpga block for FPGA");

    uint8_t upper = 0;
    char text[256];
    ASSERT_EQ(spiflash_db_lookup_mask(0x1870EF, &upper, BP_REGION_UPPER_HALF, text, sizeof text), 1);
    ASSERT_NE(upper, 0);
    struct Case {
        const char *settings;
        uint32_t mode, bp_type;
        int rc;
        uint8_t status, mask;
    } cases[] = {
        {"xqspi.chip W25Q128JV\n", 1, BP_REGION_FULL, 0, 0x1C, 0x1C},
        {"xqspi.chip W25Q128JV\n", 1, BP_REGION_UPPER_HALF, 0, 0x1C, upper},
        {"xqspi.chip GD25Q128\n", 1, BP_REGION_FULL, 22, 0x1C, 0},
        {"xqspi.chip MT25QU256\nxqspi.fpga_id 0x7\n", 2, BP_REGION_FULL, 0, 0x1C, 0},
        // The MPA FPGA's register-block variant: an unknown part is no failure there ...
        {"xqspi.chip GD25Q128\nxqspi.fpga_id 0x216648\nxqspi.block 0x1100\n", 2, BP_REGION_FULL, 0, 0x1C, 0},
        // ... a status that could not be read is.
        {"xqspi.chip GD25Q128\nxqspi.fpga_id 0x216648\nxqspi.block 0x1100\nxqspi.fault hang\n", 2, BP_REGION_FULL, 22,
         0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_NO_FATAL_FAILURE(card(c.settings));
        ASSERT_EQ(init(c.mode), 0);
        chip_->set_sr1(0x1C);
        blk_.bp_type = c.bp_type;
        status = 0;
        mask = 0xAA;
        why[0] = '\0';
        EXPECT_EQ(xlnx_flash_get_flash_status_info(&blk_, &status, &mask, why, sizeof why), c.rc);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(mask, c.mask);
        if (c.status == 0) {
            EXPECT_STREQ(why, "failed to read status register for FPGA SPI flash");
        }
    }
}

// A program that does not start on a page boundary is split at page boundaries: each page program
// stays inside its page (the flash wraps one that runs past its end).
TEST_F(XqspiFlash, UnalignedProgramSplitsAtPageBoundaries) {
    struct Case {
        const char *chip;
        bool mpa;
        uint32_t at, length;
    } cases[] = {
        {"MT25QL256", false, 0x10080, 600}, {"S25FL256S", false, 0x10080, 600}, {"S25FL256S-256K", false, 0x10080, 1500},
        {"MT25QU256", true, 0x10080, 600},  {"MX66U2G45G", false, 0x100FF, 2},  {"MT25QL256", false, 0x20001, 0x10000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.chip << " 0x" << std::hex << c.at << " + 0x" << c.length);
        if (c.mpa) {
            ASSERT_NO_FATAL_FAILURE(mpa_card());
        } else {
            ASSERT_NO_FATAL_FAILURE(block_card(c.chip));
        }
        const auto image = random_bytes(c.length, c.at);
        EXPECT_EQ(fpga_xlnx_epcs_flash_write_progress(&blk_, nullptr, 2, c.at, image.data(), c.length, reason_, sizeof reason_), 0);
        EXPECT_EQ(raw(c.at, c.length), image);
        EXPECT_EQ(raw(c.at - 1, 1)[0], 0xFF);
        EXPECT_EQ(raw(c.at + c.length, 1)[0], 0xFF);
        for (const auto &[addr, len] : log_of(0x12))
            EXPECT_LE(addr % identity().page_size + len, identity().page_size) << "program at 0x" << std::hex << addr;
    }
}

// A range that runs past the end of the flash is refused with 22 before any command: it used to
// wrap onto the flash's first sectors.
TEST_F(XqspiFlash, RangesPastTheEndAreRefused) {
    ASSERT_NO_FATAL_FAILURE(block_card("MT25QL256"));
    const uint32_t size = identity().flash_size;
    ASSERT_EQ(size, 32u << 20);
    chip_->raw_write(0, "\x5A", 1);
    std::vector<uint8_t> buf(0x20000, 0x11);
    struct Case {
        const char *what;
        std::function<int()> run;
    } cases[] = {
        {"program", [&] { return fpga_xlnx_epcs_flash_write_progress(&blk_, nullptr, 2, size - 0x100, buf.data(), 0x200, reason_, sizeof reason_); }},
        {"erase", [&] { return fpga_xlnx_epcs_flash_erase_progress(&blk_, nullptr, 2, size - 0x10000, 0x20000, reason_, sizeof reason_); }},
        {"read", [&] { return fpga_xlnx_epcs_flash_read_progress(&blk_, nullptr, size - 0x100, 0x200, buf.data(), reason_, sizeof reason_); }},
        {"erase at the end", [&] { return fpga_xlnx_epcs_flash_erase_block(&blk_, size); }},
        {"bulk program wrapping 32 bits", [&] { return QspiFlashWrite(0xFFFFFF00u, 0x200, buf.data()); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        swd_sim::spi_nor_clear_log();
        EXPECT_EQ(c.run(), XLNX_QSPI_EINVAL);
        for (uint8_t op : {0x12, 0xDC, 0x0C}) EXPECT_TRUE(log_of(op).empty()) << int(op);
    }
    EXPECT_EQ(raw(0, 1)[0], 0x5A);
    // The last bytes of the flash are still reachable.
    EXPECT_EQ(fpga_xlnx_epcs_flash_write_progress(&blk_, nullptr, 2, size - 0x200, buf.data(), 0x200, reason_, sizeof reason_), 0);
    EXPECT_EQ(raw(size - 0x200, 0x200), std::vector<uint8_t>(buf.begin(), buf.begin() + 0x200));
}

// Programs and erases the chip did not perform fail with 5: the Spansion error bits and the
// Micron flag status are read after each one, and every page programmed (or sector erased
// alone) is read back.
TEST_F(XqspiFlash, ChipFaultsFailTheOperation) {
    struct Chip {
        const char *name;
        bool mpa;
    } chips[] = {{"S25FL256S", false}, {"MT25QL256", false}, {"MT25QU256", true}, {"MX66U2G45G", false}};
    const uint32_t faults[] = {swd_sim::SPI_NOR_FAULT_PROGRAM, swd_sim::SPI_NOR_FAULT_ERASE, swd_sim::SPI_NOR_FAULT_REFUSE_WEL};
    const uint32_t at = 0x40000;
    const auto image = random_bytes(0x1100, 21);
    for (const auto &c : chips) {
        for (const uint32_t f : faults) {
            for (const bool erase : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.name << " fault " << f << (erase ? " erase" : " program"));
                if (c.mpa) {
                    ASSERT_NO_FATAL_FAILURE(mpa_card());
                } else {
                    ASSERT_NO_FATAL_FAILURE(block_card(c.name));
                }
                const auto old = random_bytes(0x2000, 22);
                chip_->raw_write(at, old.data(), old.size());
                chip_->inject(f);
                swd_sim::spi_nor_clear_log();
                const int rc = erase ? fpga_xlnx_epcs_flash_erase_progress(&blk_, nullptr, 2, at, 0x10000, reason_, sizeof reason_)
                                     : fpga_xlnx_epcs_flash_write_progress(&blk_, nullptr, 2, at, image.data(), image.size(),
                                                                           reason_, sizeof reason_);
                chip_->inject(0);
                if (erase && f == swd_sim::SPI_NOR_FAULT_PROGRAM) {
                    EXPECT_EQ(rc, 0) << "an erase needs no program";
                    continue;
                }
                EXPECT_EQ(rc, XLNX_QSPI_EIO);
                if (std::string(c.name).rfind("MT25Q", 0) == 0 && f != swd_sim::SPI_NOR_FAULT_REFUSE_WEL) {
                    EXPECT_FALSE(log_of(0x50).empty()) << "the flag status told, and was cleared";
                }
            }
        }
    }
}

// A Spansion flash that flags a failed program or erase (P_ERR, E_ERR) is not ready-and-done: the
// wait clears the flags and fails.
TEST_F(XqspiFlash, SpansionErrorBitsFailTheWait) {
    ASSERT_NO_FATAL_FAILURE(block_card("S25FL256S"));
    for (const uint8_t bit : {0x40, 0x20}) {
        SCOPED_TRACE(int(bit));
        chip_->set_sr1(bit);
        swd_sim::spi_nor_clear_log();
        EXPECT_EQ(QspiDevWaitUntilReady(), XLNX_QSPI_EIO);
        EXPECT_EQ(chip_->sr1() & 0x60, 0);
        EXPECT_EQ(log_of(0x30).size(), 1u);
        EXPECT_EQ(QspiDevWaitUntilReady(), 0);
    }
}

// Random images through program and read on both controllers; a transaction dropped half-way
// fails the operation with its first failure, without the final progress call, with the vendor
// set-up undone, and the next attempt goes through.
TEST_F(XqspiFlash, RandomImageRoundTripsWithInjectedFaults) {
    struct Case {
        const char *chip;
        bool mpa;
    } cases[] = {{"S25FL256S", false}, {"MT25QL256", false}, {"MT25QU256", true}};
    const uint32_t at = 0x30000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chip);
        const auto image = random_bytes(2 * 0x10000 + 0x1233, static_cast<uint32_t>(std::string(c.chip).size()));
        auto setup = [&](const std::string &fault) {
            if (c.mpa) {
                ASSERT_NO_FATAL_FAILURE(mpa_card(fault));
            } else {
                ASSERT_NO_FATAL_FAILURE(block_card(c.chip, fault));
            }
            if (std::string(c.chip) == "S25FL256S") {
                uint8_t cr = 0;
                ASSERT_EQ(QspiDevWrr(0x02 << 8, &cr), 0);
            }
            chip_->raw_write(at + image.size(), "\x12\x34\x56", 3); // erased by the program's erase
        };
        // A clean run, counting the transactions.
        ASSERT_NO_FATAL_FAILURE(setup(""));
        const size_t before = ops().size();
        Recorder r;
        blk_.progress_cb = record;
        ASSERT_EQ(fpga_xlnx_epcs_flash_write_progress(&blk_, &r, 2, at, image.data(), image.size(), reason_, sizeof reason_), 0);
        const size_t program = ops().size() - before;
        std::vector<uint8_t> back(image.size());
        ASSERT_EQ(fpga_xlnx_epcs_flash_read_progress(&blk_, &r, at, image.size(), back.data(), reason_, sizeof reason_), 0);
        EXPECT_EQ(back, image);
        const auto clean = ops();
        const uint32_t pages = static_cast<uint32_t>((image.size() + 255) / 256);
        const uint32_t tail = (at + image.size()) % 256;
        EXPECT_EQ(raw(at + image.size(), 256 - tail), std::vector<uint8_t>(256 - tail, 0xFF)) << "nothing after the image";
        EXPECT_EQ(r.calls.back(), (Call{2, pages, pages}));
        // The transaction to drop: the first page program (or read) past half of the clean run's.
        auto nth = [&](uint8_t op, size_t from) {
            const auto it = std::find(clean.begin() + static_cast<long>(from), clean.end(), op);
            return static_cast<size_t>(it - clean.begin()) + 1;
        };

        // The same program with a transaction dropped half-way, then the same read likewise.
        for (bool is_read : {false, true}) {
            SCOPED_TRACE(is_read ? "read" : "program");
            const size_t drop = is_read ? nth(0x0C, before + program + (clean.size() - before - program) / 2)
                                        : nth(0x12, before + program / 2);
            ASSERT_NO_FATAL_FAILURE(setup("xqspi.fault drop:" + std::to_string(drop) + "\n"));
            blk_.progress_cb = record;
            r.calls.clear();
            int rc = fpga_xlnx_epcs_flash_write_progress(&blk_, &r, 2, at, image.data(), image.size(), reason_, sizeof reason_);
            if (is_read) {
                ASSERT_EQ(rc, 0);
                rc = fpga_xlnx_epcs_flash_read_progress(&blk_, &r, at, image.size(), back.data(), reason_, sizeof reason_);
                EXPECT_STREQ(reason_, ("Read from 0x30000 for " + std::to_string(image.size()) + " bytes failed ").c_str());
            }
            EXPECT_NE(rc, 0);
            ASSERT_FALSE(r.calls.empty());
            EXPECT_NE(std::get<1>(r.calls.back()), std::get<2>(r.calls.back())) << "no completion after a failure";
            if (std::string(c.chip) == "S25FL256S") {
                EXPECT_EQ(chip_->cr(), 0x02) << "set-up undone after the failure";
                EXPECT_EQ(chip_->bank(), 0x00);
            }
            std::fill(back.begin(), back.end(), 0);
            ASSERT_EQ(fpga_xlnx_epcs_flash_write_progress(&blk_, &r, 2, at, image.data(), image.size(), reason_, sizeof reason_), 0);
            ASSERT_EQ(fpga_xlnx_epcs_flash_read_progress(&blk_, &r, at, image.size(), back.data(), reason_, sizeof reason_), 0);
            EXPECT_EQ(back, image);
        }

        // The flash itself stays busy: the erase fails with its busy code and stops there.
        ASSERT_NO_FATAL_FAILURE(setup(""));
        chip_->inject(swd_sim::SPI_NOR_FAULT_STUCK_BUSY);
        swd_sim::spi_nor_clear_log();
        EXPECT_EQ(fpga_xlnx_epcs_flash_erase_progress(&blk_, nullptr, 2, at, 0x30000, reason_, sizeof reason_), XLNX_QSPI_EBUSY);
        EXPECT_STREQ(reason_, "Flash erase failed");
        // Spansion: the set-up's configuration write is the first busy operation.
        EXPECT_EQ(log_of(0xDC).size(), std::string(c.chip) == "S25FL256S" ? 0u : 1u) << "stopped at the first sector";
        chip_->inject(0);
    }
}

} // namespace
