// The Xilinx QSPI library against the simulated card: the FPGA window found through the UIO entry
// or the corvid BAR that lspci shows, the register-block controller and the SPI-NOR chip behind it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "swd_seams.h"
#include "swd_sim_model.h"
#include "xilinx_qspi.h"
#include "xilinx_qspi_sim.h"
#include "fixture.h"
#ifdef XQSPI_WITH_SIM_TOOL
#include "../../sim/tool/simtool.h"
#endif

namespace {

using namespace xqspi_test;
using swd_sim::SpiNorChip;
namespace fs = std::filesystem;


// Both refusals return 22 and fill the caller's buffer. The failed discovery must also leave
// mapped_base null, because the version read at the end runs against that state and has to answer
// with an error code.
TEST_F(Xqspi, NullBlockAndMissingDeviceAreRefusedWithAReason) {
    ASSERT_NO_FATAL_FAILURE(card(""));
    char why[64];
    EXPECT_EQ(xlnx_fpga_spi_lib_init(nullptr, why, sizeof why, 1), 22);
    EXPECT_STREQ(why, "FPGA blk pointer passed to init is NULL");
    EXPECT_EQ(init(1, "NO_SUCH_FPGA"), 22);
    EXPECT_STREQ(reason_, "YPSIL Fpga discovery failed");
    EXPECT_EQ(blk_.mapped_base, nullptr);
    uint32_t v = 0;
    EXPECT_EQ(xlnx_fpga_get_version(&v), 6) << "no window: nothing read";
}

// Malformed UIO entries are refused, never mapped.
TEST_F(Xqspi, MalformedUioEntriesAreRefused) {
    // Each pair spoils one field and keeps the other plausible, so a refusal can be traced to that
    // field: an empty address, a zero size, digits that are not hexadecimal, address zero, a
    // negative size.
    struct Case {
        const char *addr, *size;
    } cases[] = {{"", "0x40000"}, {"0xf0000000", "0x0"}, {"0xzz", "0x40000"}, {"0x0", "0x40000"}, {"0xf0000000", "-1"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " / " + c.size);
        ASSERT_NO_FATAL_FAILURE(card("", "YPSIL_FPGA", c.addr, c.size));
        EXPECT_EQ(init(1), 22);
        EXPECT_STREQ(reason_, "YPSIL Fpga discovery failed");
        EXPECT_EQ(blk_.mapped_base, nullptr);
    }
}

// The low 32 bits of 0x3fe00000000 are all zero, so a parser that cut the address to 32 bits would
// end up with 0 and not just with a wrong base.
TEST_F(Xqspi, UioDiscoveryKeepsA64BitMapAddressWhole) {
    ASSERT_NO_FATAL_FAILURE(card("xqspi.version 0x01020304\n", "YPSIL_FPGA", "0x3fe00000000"));
    ASSERT_EQ(init(1), 0) << reason_;
    EXPECT_EQ(blk_.pci_base, 0x3fe00000000ull);
    EXPECT_EQ(blk_.pci_size, kUioSize);
    uint32_t v = 0;
    EXPECT_EQ(xlnx_fpga_get_version(&v), 0);
    EXPECT_EQ(v, 0x01020304u);
    // The list is exact: init sent one identification command, and the version read before this
    // check added no flash command of its own.
    EXPECT_EQ(ops(), (std::vector<uint8_t>{0x9F})) << "identification through the controller";
    EXPECT_EQ(mpafpga_mode, 0);
}

// The map by mode, and the MPA FPGA's id choosing the controller.
TEST_F(Xqspi, MapChoiceByModeAndFpgaId) {
    ASSERT_NO_FATAL_FAILURE(card("xqspi.block 0x30000\n"));
    ASSERT_EQ(init(0), 0);
    EXPECT_EQ(xlnx_qspi_active_map()->ctl, 0x30020u);
    ASSERT_EQ(init(1), 0);
    EXPECT_EQ(xlnx_qspi_active_map()->ctl, 0x30020u) << "mode 1 after mode 0 keeps the MI map";

    // In mode 2 the FPGA id decides: 0x216648 stays on the register block, placed here at 0x1100
    // so that ctl is 0x1100 + 0x20 = 0x1120, while 0x216649 below switches to the FPGA's own
    // controller.
    ASSERT_NO_FATAL_FAILURE(card("xqspi.block 0x1100\nxqspi.fpga_id 0x216648\n"));
    ASSERT_EQ(init(2), 0);
    EXPECT_EQ(xlnx_qspi_active_map()->ctl, 0x1120u);
    EXPECT_EQ(mpafpga_mode, 0);
    uint32_t id[2];
    ASSERT_EQ(QspiRdId(id), 0);
    // On the register block the first byte received sits in bits 0-7, so 0x1019BA20 stands for the
    // bytes 0x20, 0xBA, 0x19, 0x10.
    EXPECT_EQ(id[0], 0x1019BA20u);

    ASSERT_NO_FATAL_FAILURE(card("xqspi.fpga_id 0x216649\n"));
    // Puts the map with ctl at 0x30020 in force before init, so that the check below can show that
    // a mode 2 init on the own controller does not replace it.
    xlnx_mifpga_reg_init();
    ASSERT_EQ(init(2), 0);
    EXPECT_EQ(mpafpga_mode, 1);
    EXPECT_EQ(xlnx_qspi_active_map()->ctl, 0x30020u) << "the map in force stays";
    EXPECT_EQ(ops(), (std::vector<uint8_t>{0x9F})) << "identified through the own controller";
    EXPECT_EQ(reg(blk_, 0x42C), 0u) << "nothing through the register block";
}

TEST_F(Xqspi, CorvidDiscoveryThroughLspciSelectsTheFlashOnTheMux) {
    const uint64_t bar = 0x3000000000ull; // above 4 GiB: used whole
    ASSERT_NO_FATAL_FAILURE(card("xqspi.bar " + std::to_string(bar) + "\n"));
    // lspci prints addresses in hexadecimal without a prefix, so 3000000000 is the value of bar.
    // The second Memory line, at 5000, must not be picked up as the card's address.
    lspci("\tMemory at 3000000000 (64-bit, prefetchable) [size=256M]\n\tMemory at 5000 (32-bit) [size=4K]\n");
    ASSERT_EQ(init(3, "CORVIDFPGA"), 0) << reason_;
    // The window starts at the controller itself: 0x3000000000 + 0x9008000 = 0x3009008000. That is
    // why ctl is a bare 0x20 in this map, with no block offset added.
    EXPECT_EQ(blk_.pci_base, bar + 0x9008000);
    EXPECT_EQ(blk_.pci_size, 1024u);
    EXPECT_EQ(xlnx_qspi_active_map()->ctl, 0x20u);
    uint32_t mux = 0;
    // The mux word at bar + 0x8000084 lies below the 1024-byte window mapped at bar + 0x9008000,
    // so it cannot be read through blk_ and is taken from the file that backs the simulated
    // memory.
    std::ifstream f(dir_ + "/dev/mem", std::ios::binary);
    f.seekg(static_cast<std::streamoff>(bar + 0x8000084));
    f.read(reinterpret_cast<char *>(&mux), 4);
    EXPECT_EQ(mux, 0x800u);
    uint32_t id[2];
    ASSERT_EQ(QspiRdId(id), 0);
    EXPECT_EQ(id[0], 0x1019BA20u) << "the flash answers once the mux selects it";

    // The version text at 0x40010: "1.5" at bytes 10-12.
    chip_->raw_write(0x40010, "ABCDEFGHIJ1.5xyz", 16);
    // The first output is the number that starts at byte 12 and the second the one that starts at
    // byte 10, each ending at the first non-digit: "1.5xyz" gives 5 and 1.
    uint16_t first = 0, second = 0;
    xlnx_corvid_fpga_get_version(&first, &second);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 1);
    // With digits throughout, both numbers run to the end of the 16 bytes: "3456" from byte 12 and
    // "123456" from byte 10. The latter does not fit 16 bits and is cut to 123456 - 65536 = 57920.
    chip_->raw_write(0x40010, "1234567890123456", 16);
    xlnx_corvid_fpga_get_version(&first, &second);
    EXPECT_EQ(first, 3456);
    EXPECT_EQ(second, static_cast<uint16_t>(123456u));
}

// Unusable lspci answers fail the discovery and map nothing.
TEST_F(Xqspi, CorvidRefusesUnusableLspciOutput) {
    // In order: no output, no digits, address zero, a negative number, a stray letter among the
    // digits, 17 hex digits where 64 bits hold 16, and the largest 64-bit value, to which no
    // window offset can be added without wrapping.
    const char *outs[] = {"", "\tMemory at  (64-bit)\n", "\tMemory at 0 (32-bit)\n", "\tMemory at -5 (32-bit)\n",
                          "\tMemory at 12g4 (32-bit)\n", "\tMemory at 12345678901234567 (64-bit)\n",
                          "\tMemory at ffffffffffffffff (64-bit)\n"};
    for (const char *o : outs) {
        SCOPED_TRACE(o);
        ASSERT_NO_FATAL_FAILURE(card("xqspi.bar 0x3000000000\n"));
        lspci(o);
        EXPECT_EQ(init(3, "CORVIDFPGA"), 22);
        EXPECT_STREQ(reason_, "YPSIL Fpga discovery failed");
        EXPECT_EQ(blk_.mapped_base, nullptr);
    }
    // Random bytes never crash the parser.
    std::mt19937 rng(7);
    // '0' plus 0 to 74 spans '0' to 'z', which mixes hex digits with punctuation and other
    // letters. The fixed seed gives the same strings on each run.
    for (int i = 0; i < 20; ++i) {
        std::string junk = "\tMemory at ";
        for (int k = 0; k < 12; ++k) junk += static_cast<char>('0' + rng() % 75);
        junk += "\n";
        ASSERT_NO_FATAL_FAILURE(card("xqspi.bar 0x3000000000\n"));
        lspci(junk);
        const int rc = init(3, "CORVIDFPGA");
        // A random string may happen to begin with a usable address, so success is accepted as
        // well as 22; any other code fails the test.
        EXPECT_TRUE(rc == 0 || rc == 22);
    }
}

TEST_F(Xqspi, ClockPwm) {
    ASSERT_NO_FATAL_FAILURE(card(""));
    ASSERT_EQ(init(1), 0);
    // The number is reduced to a bit within one 32-bit register: 37 - 32 = 5. The following call
    // with 5 therefore meets a bit that is already set.
    EXPECT_EQ(xlnx_flash_set_clock_pwm(37, 1, 0x1234), 0);
    EXPECT_EQ(reg(blk_, 0xE20), 1u << 5);
    EXPECT_EQ(xlnx_flash_set_clock_pwm(5, 1, 0x1234), 0);
    EXPECT_EQ(reg(blk_, 0xE20), 1u << 5) << "already set: written back unchanged";
    EXPECT_EQ(xlnx_flash_set_clock_pwm(5, 0, 0x1234), 0);
    EXPECT_EQ(reg(blk_, 0xE20), 0u);
    EXPECT_EQ(xlnx_flash_set_clock_pwm(5, 1, 0x69B3), 0);
    EXPECT_EQ(reg(blk_, 0xE20), 1u) << "that RP board type uses bit 0";
    // The register is preloaded with ones because it could otherwise be zero already, and a
    // disable that wrongly cleared a bit would go unnoticed.
    swd_wr32(const_cast<void *>(blk_.mapped_base), 0xE20, 0xFF);
    EXPECT_EQ(xlnx_flash_set_clock_pwm(0, 0, 0x69B3), 0);
    EXPECT_EQ(reg(blk_, 0xE20), 0xFFu) << "a disable there touches nothing";
}

TEST_F(Xqspi, ControlWordsAndRamByteOrder) {
    ASSERT_NO_FATAL_FAILURE(card(""));
    ASSERT_EQ(init(1), 0);
    // The control word depends on the identity in force, so it is set by hand before each group.
    // The first two parts share one read word; the third differs in bit 19 alone, 0xA0989500
    // against 0xA0909500.
    xlnx_qspi_set_identity(0x1019BA20, 0, 256);
    EXPECT_EQ(xlnx_qspi_ctl_word(0x0C, 256), 0xA0989500u);
    xlnx_qspi_set_identity(0xC23C25C2, 0, 256);
    EXPECT_EQ(xlnx_qspi_ctl_word(0x0C, 256), 0xA0989500u);
    xlnx_qspi_set_identity(0x4D190201, 0, 256);
    EXPECT_EQ(xlnx_qspi_ctl_word(0x0C, 256), 0xA0909500u);
    EXPECT_EQ(xlnx_qspi_ctl_word(0x42, 256), 0x20000500u);
    swd_sim::spi_nor_clear_log();
    QspiCtlSet(0x42, 256);
    EXPECT_EQ(QspiWaitUntilTransactionComplete(), 0) << "no direction: nothing runs, done at once";
    EXPECT_TRUE(ops().empty());

    const uint8_t five[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    // Bytes are packed four to a word, the first in bits 0-7, so the fifth byte opens the word at
    // 0x630. Programming 0xFF clears no bits in NOR flash, which makes it a harmless filler.
    QspiWrRamWrite(five, 5);
    EXPECT_EQ(reg(blk_, 0x62C), 0x44332211u);
    EXPECT_EQ(reg(blk_, 0x630), 0xFFFFFF55u) << "a short group is padded with 0xFF, never the previous group's bytes";
}

// Each command against the chip's log, with the answers it gives.
TEST_F(Xqspi, FlashCommandsOnTheChip) {
    ASSERT_NO_FATAL_FAILURE(card("xqspi.chip S25FL256S\n"));
    ASSERT_EQ(init(1), 0);
    uint32_t id[2];
    ASSERT_EQ(QspiRdId(id), 0);
    EXPECT_EQ(id[0], 0x4D190201u);
    // The low half of this word tells the part from its variant with 256 KiB sectors, which has
    // the same first word: 0x8001 here, 0x8000 there.
    EXPECT_EQ(id[1] & 0xFFFF, 0x8001u);
    swd_sim::spi_nor_clear_log();

    // A status of 0x16 (BP bits and WEL) is a status, not an error code.
    chip_->set_sr1(0x16);
    uint8_t s = 0;
    // 0x16 is 22, the same number as XLNX_QSPI_EINVAL. Return code and status must therefore
    // travel separately, or this status would look like a failure.
    ASSERT_EQ(QspiRDSRRead(&s), 0);
    EXPECT_EQ(s, 0x16);
    chip_->set_sr1(0);

    uint8_t b = 0;
    ASSERT_EQ(QspiBankRegRead(&b), 0);
    EXPECT_EQ(b, 0);
    ASSERT_EQ(QspiBankRegWrite(), 0);
    ASSERT_EQ(QspiBankRegRead(&b), 0);
    EXPECT_EQ(b, 0x80);
    EXPECT_EQ(QspiBankRegWrite(), 0) << "already extended: nothing written";
    // Traced by call: status read 0x05; bank read 0x16; the bank write as 0x16, 0x06, 0x05, 0x17
    // (look, enable, check status, write); bank read 0x16; and the second bank write, which stops
    // after its own 0x16.
    EXPECT_EQ(ops(), (std::vector<uint8_t>{0x05, 0x16, 0x16, 0x06, 0x05, 0x17, 0x16, 0x16}));

    swd_sim::spi_nor_clear_log();
    uint8_t cr = 0;
    // The configuration byte travels in bits 8-15 of the argument. The function reads the register
    // with 0x35 before writing, to skip a needless write, and again afterwards to verify, hence
    // 0x35 at both ends of the log.
    ASSERT_EQ(QspiDevWrr(0xC0 << 8, &cr), 0);
    EXPECT_EQ(cr, 0xC0);
    EXPECT_EQ(chip_->cr(), 0xC0);
    EXPECT_EQ(ops().front(), 0x35);
    EXPECT_EQ(ops().back(), 0x35);
    EXPECT_EQ(QspiDevWrr(0xC0 << 8, &cr), 0) << "already set";

    // A configuration that does not take is a failure with the byte read back beside it.
    ASSERT_EQ(QspiDevWrr(0x01 << 8, &cr), XLNX_QSPI_EMISMATCH);
    EXPECT_EQ(cr, 0x00) << "bit 0 is not writable on this part; the latency code went with the write";

    swd_sim::spi_nor_clear_log();
    ASSERT_EQ(QspiDevReset(), 0);
    EXPECT_EQ(ops(), (std::vector<uint8_t>{0xF0, 0xFF}));
}

TEST_F(Xqspi, VolatileConfigurationOnMicron) {
    ASSERT_NO_FATAL_FAILURE(card(""));
    ASSERT_EQ(init(1), 0);
    swd_sim::spi_nor_clear_log();
    uint32_t v = 0;
    ASSERT_EQ(QspiVCRRead(&v), 0);
    EXPECT_EQ(v & 0xFF, 0xFBu) << "power-on value";
    // The upper four bits of this register are the dummy clock count, so 0x8B asks for eight.
    ASSERT_EQ(QspiVCRWrite(0x8B), 0);
    ASSERT_EQ(QspiVCRRead(&v), 0);
    EXPECT_EQ(v & 0xFF, 0x8Bu);
    // The write in the middle expands to 0x06, 0x05 and 0x81: write enable, a status read, then
    // the register write. The 0x85 on either side are the explicit reads.
    EXPECT_EQ(ops(), (std::vector<uint8_t>{0x85, 0x06, 0x05, 0x81, 0x85}));
}

TEST_F(Xqspi, ReadyPollClearsErrorBitsAndTimesOut) {
    ASSERT_NO_FATAL_FAILURE(card("xqspi.chip S25FL256S\n"));
    ASSERT_EQ(init(1), 0);
    // A program that fails: P_ERR stays with WIP until CLSR.
    chip_->inject(swd_sim::SPI_NOR_FAULT_PROGRAM);
    const uint8_t data[4] = {1, 2, 3, 4};
    // The page write returns 0 although the chip will fail the program: it reports only that the
    // transfer went through. The outcome of the program itself shows in the ready poll, so callers
    // need both results.
    ASSERT_EQ(QspiPageWrite(data, 0x1000, 4), 0);
    // Cleared after the page write, so a 0x30 found in the log must come from the poll.
    swd_sim::spi_nor_clear_log();
    const int rc = QspiDevWaitUntilReady();
    auto log = ops();
    EXPECT_NE(std::find(log.begin(), log.end(), 0x30), log.end()) << "CLSR sent on the error bit";
    EXPECT_EQ(rc, XLNX_QSPI_EIO) << "the failed program is no success";
    chip_->inject(0);

    chip_->inject(swd_sim::SPI_NOR_FAULT_STUCK_BUSY);
    ASSERT_EQ(QspiPageWrite(data, 0x2000, 4), 0);
    EXPECT_EQ(QspiDevWaitUntilReady(), XLNX_QSPI_EBUSY) << "a flash that stays busy is a failure";
}

TEST_F(Xqspi, HungControllerIsATimeOut) {
    ASSERT_NO_FATAL_FAILURE(card("xqspi.fault hang\n"));
    ASSERT_EQ(init(1), 0) << "identification failure does not fail the init";
    EXPECT_EQ(QspiVCRWrite(0x8B), XLNX_QSPI_EVCR);
    // 0xAA is a marker: a failed status read has to leave the caller's byte alone, not store a
    // value that could pass for a status.
    uint8_t s = 0xAA;
    EXPECT_EQ(QspiRDSRRead(&s), XLNX_QSPI_EINVAL);
    EXPECT_EQ(s, 0xAA);
    EXPECT_EQ(QspiPageRead(0, 16), XLNX_QSPI_EXFER);
    // A status that cannot be read is never taken as ready (no window here: every read fails).
    xlnx_qspi_reset_state();
    EXPECT_EQ(QspiDevWaitUntilReady(), XLNX_QSPI_EBUSY);
}

// Erase, program and read back through the controller on each 4-byte part.
TEST_F(Xqspi, RoundTripsOnEachFourByteProfile) {
    for (const char *part : {"MT25QL256", "S25FL256S", "MX66U2G45G"}) {
        SCOPED_TRACE(part);
        ASSERT_NO_FATAL_FAILURE(card(std::string("xqspi.chip ") + part + "\nxqspi.time_div 100\n"));
        ASSERT_EQ(init(1), 0);
        uint32_t id[2];
        ASSERT_EQ(QspiRdId(id), 0);
        xlnx_qspi_set_identity(id[0], id[1], 256);
        if (std::string(part) == "S25FL256S") {
            uint8_t cr = 0;
            ASSERT_EQ(QspiDevWrr(0xC0 << 8, &cr), 0); // latency code 11: no read dummies
        }
        // For a 32 MiB part this is 0x2000000 - 0x20000 = 0x1FE0000, which does not fit in 24
        // bits. The round trip therefore fails if only three address bytes reach the flash.
        const uint32_t at = static_cast<uint32_t>(chip_->profile().size - 0x20000); // above 16 MiB
        std::vector<uint8_t> data(512);
        // The step 7 is odd, so a page holds each byte value once (3, 10, 17 and so on) and a read
        // shifted by some bytes cannot match.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
        chip_->raw_write(at, data.data(), 16); // something to erase
        // The erase needs a write enable from the caller, whereas the page writes below are called
        // without one. The flash drops the enable after each erase or program, so it cannot be
        // carried over.
        QspiDevWren();
        ASSERT_EQ(QspiSectorErase(at), 0);
        ASSERT_EQ(QspiDevWaitUntilReady(), 0);
        for (uint32_t p = 0; p < 2; ++p) {
            // A program has to stay inside its 256-byte page, hence one call per page, and the
            // flash must be ready again before the next one is sent.
            ASSERT_EQ(QspiPageWrite(data.data() + 256 * p, at + 256 * p, 256), 0);
            ASSERT_EQ(QspiDevWaitUntilReady(), 0);
        }
        std::vector<uint8_t> back(512);
        ASSERT_EQ(QspiFlashRead(at, 512, back.data()), 0);
        EXPECT_EQ(back, data);

        // Faults surface: a program that changes nothing reads back different, a hung chip is busy.
        chip_->inject(swd_sim::SPI_NOR_FAULT_PROGRAM);
        QspiDevWren();
        // The sector still holds the data of the round trip. Without this erase, a program that
        // changed nothing would read back equal and the comparison below would prove nothing.
        ASSERT_EQ(QspiSectorErase(at), 0);
        ASSERT_EQ(QspiDevWaitUntilReady(), 0);
        QspiPageWrite(data.data(), at, 256);
        // The result is not checked, but the wait itself matters: on S25FL256S a failed program
        // keeps the chip busy until the poll clears the error bit, and only then can the read go
        // through.
        QspiDevWaitUntilReady();
        ASSERT_EQ(QspiFlashRead(at, 256, back.data()), 0);
        EXPECT_NE(std::vector<uint8_t>(back.begin(), back.begin() + 256), std::vector<uint8_t>(data.begin(), data.begin() + 256));
        chip_->inject(0);
    }
}

#ifdef XQSPI_WITH_SIM_TOOL
// A chassis made from a scenario: the corvid card's words give it the flash, the view's lspci
// answers with the card's BAR, and the library programs the flash through it.
TEST(XqspiChassis, CorvidCardOfAScenario) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/swd_xqspi_chassis_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const std::string dir = t;
    swd_sim::Scenario sc;
    std::string err;
    // bar and xqspi.bar must carry the same address: lspci reports the card's BAR, and the library
    // looks for the flash controller at an offset from it.
    ASSERT_TRUE(swd_sim::parse_scenario("name t\nplatform brenik\ncard 3 LC devid=0x101 bar=0x10000000 "
                                        "xqspi.bar=0x10000000 xqspi.chip=S25FL256S xqspi.time_div=100\n",
                                        sc, err))
        << err;
    ASSERT_TRUE(swd_sim::create_chassis(dir + "/c", sc, "/bin/false", err)) << err;
    const std::string view = dir + "/c/slot3";
    setenv(SWD_SIM_ROOT_ENV, view.c_str(), 1);
    // The tool's own answer, served by a script (this test does not build the swd_sim program).
    std::string answer;
    // The 101 in the filter is the scenario's devid=0x101; the two must change together or the
    // answer would not contain the card.
    ASSERT_EQ(swd_sim::fake_lspci({"lspci", "-vd", "5357:101"}, answer), 0);
    fs::remove(view + "/bin/lspci");
    // The quoted 'EOF' keeps the shell from expanding anything in the answer. The temporary stream
    // closes at the end of this statement, so the script is complete before it is made executable.
    std::ofstream(view + "/bin/lspci") << "#!/bin/sh\ncat <<'EOF'\n" << answer << "EOF\n";
    fs::permissions(view + "/bin/lspci", fs::perms::owner_all);

    // This is a plain TEST without the fixture, so library state left by an earlier test has to be
    // dropped by hand.
    xlnx_qspi_reset_state();
    fpga_block_t blk{};
    std::strcpy(blk.uio_name, "CORVIDFPGA");
    char why[64] = "";
    ASSERT_EQ(xlnx_fpga_spi_lib_init(&blk, why, sizeof why, 3), 0) << why;
    EXPECT_EQ(blk.pci_base, 0x10000000ull + 0x9008000);
    uint32_t id[2];
    ASSERT_EQ(QspiRdId(id), 0);
    EXPECT_EQ(id[0], 0x4D190201u);
    ASSERT_EQ(QspiBankRegWrite(), 0);
    uint8_t cr = 0;
    ASSERT_EQ(QspiDevWrr(0xC0 << 8, &cr), 0);
    // The pieces mark the layout: ten filler bytes, then "2.7" at bytes 10-12, which gives 7 and 2
    // below. The array also has a terminating zero, so the length 16 is passed explicitly.
    const char text[] = "0123456789" "2.7" "xyz";
    ASSERT_EQ(QspiPageWrite(reinterpret_cast<const uint8_t *>(text), 0x40010, 16), 0);
    ASSERT_EQ(QspiDevWaitUntilReady(), 0);
    uint16_t first = 0, second = 0;
    xlnx_corvid_fpga_get_version(&first, &second);
    EXPECT_EQ(first, 7);
    EXPECT_EQ(second, 2);
    // Library state goes first, then the variable, then the directory, so that neither the library
    // nor a later test is left pointing at a removed tree.
    xlnx_qspi_reset_state();
    unsetenv(SWD_SIM_ROOT_ENV);
    fs::remove_all(dir);
}
#endif

} // namespace
