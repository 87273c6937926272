// Power-supply IDPROM by board against a register file with the bus masters' EEPROM protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "swd_pizza_psu_idprom.h"
#include "swd_seams.h"

namespace {

constexpr uint32_t kWin = 0x1000;
uint32_t regs[4][kWin / 4];
std::vector<uint32_t> reads; // offsets read on instance 1
struct Xfer {
    uint8_t inst;
    uint32_t ctrl, addr, off, dlen;
    bool eight_bit;
};
std::vector<Xfer> xfers;
int nack_from = -1; // transfers at this offset and after are not acknowledged
uint8_t eeprom[0x10000];
// Control register to data register of each bus master. A control register not listed here starts
// no transfer.
const std::map<uint32_t, uint32_t> kDataOf = {{0x2C4, 0x2CC}, {0x2A4, 0x2B4}, {0x2C0, 0x2C8},
                                              {0x2A0, 0x2B0}, {0x234, 0x294}, {0x230, 0x290}};

// Plays one transfer to its end inside the register write. In the control word, bit 0 means a
// two-byte offset, bits 17 to 23 are the device address, and bits 25 and 26 hold the length minus
// one.
void run(uint8_t inst, uint32_t ctrl, uint32_t word) {
    const uint32_t data_reg = kDataOf.at(ctrl);
    const bool two = word & 1;
    Xfer x{inst, ctrl, (word >> 17) & 0x7F, 0, ((word >> 25) & 3) + 1, !two};
    // A two-byte offset is split: the high byte is in the control word and the low byte in the
    // data register, so 0x0123 is 0x0100 | 0x23. A one-byte offset is in the control word alone.
    x.off = two ? (word & 0xFF00) | (regs[inst][data_reg / 4] & 0xFF) : (word >> 8) & 0xFF;
    // Recorded before the acknowledge test, so refused transfers are counted as well.
    xfers.push_back(x);
    if (nack_from >= 0 && x.off >= static_cast<uint32_t>(nack_from)) {
        // A refused transfer also ends by clearing bit 31, but sets bit 24 and leaves the data
        // register as it was.
        regs[inst][ctrl / 4] = (word & ~0x80000000u) | 0x01000000u;
        return;
    }
    uint32_t v = 0;
    // Lowest byte first, the order in which the reader unpacks the word.
    for (uint32_t k = 0; k < x.dlen; ++k) v |= uint32_t(eeprom[(x.off + k) & 0xFFFF]) << (8 * k);
    regs[inst][data_reg / 4] = v;
    regs[inst][ctrl / 4] = word & ~0x80000000u;
}

} // namespace

extern "C" {
int iofpga_pci_read_memory_v2(uint32_t off, uint32_t *v, uint8_t inst) {
    if (inst > 3 || off % 4 || off >= kWin) return 22;
    // The board id comes through instance 0 and is left out, so an empty list means that no
    // version or presence register was read.
    if (inst == 1) reads.push_back(off);
    *v = regs[inst][off / 4];
    return 0;
}
int iofpga_pci_write_memory_v2(uint32_t off, uint32_t v, uint8_t inst) {
    if (inst > 3 || off % 4 || off >= kWin) return 22;
    regs[inst][off / 4] = v;
    // Runs after the word is stored, because run() replaces it with the finished state.
    if ((v & 0x80000000u) && kDataOf.count(off)) run(inst, off, v);
    return 0;
}
}

class PsuIdprom : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(regs, 0, sizeof regs);
        reads.clear();
        xfers.clear();
        nack_from = -1;
        // The step of 7 is odd, so the pattern repeats only after 256 bytes and a chunk taken from
        // a nearby wrong offset shows up.
        for (size_t i = 0; i < sizeof eeprom; ++i) eeprom[i] = static_cast<uint8_t>(i * 7 + 3);
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
    }
    void board(uint32_t id, uint32_t version = 0) {
        regs[0][0x4 / 4] = id;
        regs[1][0] = version;
    }
    // Replaces the whole register, so bits from an earlier call are gone.
    void present(uint32_t reg, uint32_t bits) { regs[1][reg / 4] = bits; }
    char err_[256] = "";
};

TEST_F(PsuIdprom, QuadBoardPresenceBitDependsOnFpgaVersion) {
    uint8_t out[4];
    board(0x40171FD3, 8217);
    present(0x130, 0x40000); // the new layout's bit: not this version's
    EXPECT_EQ(swd_read_psu_idprom_v2(2, out, 4, err_, sizeof err_), 22);
    EXPECT_STREQ(err_, "PS2 is not present, please try a different one");
    EXPECT_TRUE(xfers.empty());
    present(0x130, 0x4);
    ASSERT_EQ(swd_read_psu_idprom_v2(2, out, 4, err_, sizeof err_), 0) << err_;
    ASSERT_EQ(xfers.size(), 1u);
    EXPECT_EQ(xfers[0].inst, 2);
    EXPECT_EQ(xfers[0].ctrl, 0x2C0u);
    EXPECT_EQ(xfers[0].addr, 0x50u);

    board(0x40171FD3, 8218);
    xfers.clear();
    // The register still holds 0x4 from the step before, which at version 8218 no longer means
    // that supply 2 is there.
    EXPECT_EQ(swd_read_psu_idprom_v2(2, out, 4, err_, sizeof err_), 22);
    present(0x130, 0x40000);
    EXPECT_EQ(swd_read_psu_idprom_v2(2, out, 4, err_, sizeof err_), 0) << err_;
}

TEST_F(PsuIdprom, EightBitBoardReadsOneByteAtATime) {
    board(0xA0171FD3);
    // Bit 16 + 1, which is supply 1 on this board.
    present(0x134, 1u << 17);
    uint8_t out[256];
    ASSERT_EQ(swd_read_psu_idprom_v2(1, out, 256, err_, sizeof err_), 0) << err_;
    ASSERT_EQ(xfers.size(), 256u);
    for (uint32_t i = 0; i < 256; ++i) {
        EXPECT_EQ(xfers[i].ctrl, 0x234u);
        EXPECT_EQ(xfers[i].addr, 0x50u);
        EXPECT_EQ(xfers[i].off, i);
        EXPECT_EQ(xfers[i].dlen, 1u);
        EXPECT_TRUE(xfers[i].eight_bit);
        ASSERT_EQ(out[i], eeprom[i]) << i;
    }
}

TEST_F(PsuIdprom, ChunksOfFourEndExactlyAtTheLength) {
    board(0x20171FD3);
    present(0x134, 1u << 17); // supply 0 is bit 17 on this board
    uint8_t out[200];
    // The filler shows whether anything is written behind the requested length.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(swd_read_psu_idprom_v2(0, out, 196, err_, sizeof err_), 0) << err_;
    // 196 / 4 = 49 transfers, the last one starting at 48 * 4 = 192.
    ASSERT_EQ(xfers.size(), 49u);
    EXPECT_EQ(xfers.back().off, 192u);
    EXPECT_FALSE(xfers[0].eight_bit);
    EXPECT_EQ(xfers[0].addr, 0x52u);
    EXPECT_EQ(0, std::memcmp(out, eeprom, 196));
    for (int i = 196; i < 200; ++i) EXPECT_EQ(out[i], 0xEE);

    // A length that is not a multiple of the chunk: the last chunk gives only what remains.
    xfers.clear();
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(swd_read_psu_idprom_v2(0, out, 7, err_, sizeof err_), 0) << err_;
    // The second transfer still fetches four bytes, of which only three are stored.
    EXPECT_EQ(xfers.size(), 2u);
    EXPECT_EQ(0, std::memcmp(out, eeprom, 7));
    EXPECT_EQ(out[7], 0xEE);
}

TEST_F(PsuIdprom, RefusalsComeBeforeAnyPresenceReadOrTraffic) {
    uint8_t out[8];
    // One case for each refusal text of the three families, and one for an id that is in no row.
    struct Case {
        uint32_t board, psu;
        const char *text;
    } cases[] = {
        {0x90171FD3, 2, "Invalid PSU instance :2 valid ones are 0,1 "},
        {0x10171FD3, 4, "Invalid PSU instance :4 valid ones are 0,1,2,3 "},
        {0xE0763B90, 2, "Invalid PS2 valid ones are PS0 and PS1 "},
        {0x12345678, 0, "Invalid platform with FPGA ID:0x12345678 detected cannot read PSU instance 0"},
    };
    for (const Case &c : cases) {
        board(c.board);
        reads.clear();
        EXPECT_EQ(swd_read_psu_idprom_v2(c.psu, out, 8, err_, sizeof err_), 22);
        EXPECT_STREQ(err_, c.text);
        EXPECT_TRUE(reads.empty()) << c.text;
    }
    EXPECT_TRUE(xfers.empty());
    // Without an err buffer the call is refused even though board and supply are acceptable.
    EXPECT_EQ(swd_read_psu_idprom_v2(0, out, 8, nullptr, 0), 22);
}

TEST_F(PsuIdprom, AbsentSupplyMakesNoEepromTraffic) {
    board(0x70171FD3);
    present(0x134, 1u << 17); // supply 1 present, 0 absent (bit 16 on this board)
    uint8_t out[8];
    EXPECT_EQ(swd_read_psu_idprom_v2(0, out, 8, err_, sizeof err_), 22);
    EXPECT_STREQ(err_, "PS0 is not present, please try a different one");
    EXPECT_TRUE(xfers.empty());
    // The same register value admits supply 1, whose controller on this board is 0x234.
    ASSERT_EQ(swd_read_psu_idprom_v2(1, out, 8, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(xfers[0].ctrl, 0x234u);
    EXPECT_EQ(xfers[0].addr, 0x54u);
}

TEST_F(PsuIdprom, FailedChunkStopsWithItsCodeAndKeepsWhatWasRead) {
    board(0x60171FD3);
    present(0x134, 1u << 17);
    // Chunks 0 and 1 at offsets 0 and 4 succeed; chunk 2 at offset 8 is the first to fail.
    nack_from = 8;
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    // The driver's own code comes through, not the 22 of a refusal.
    EXPECT_EQ(swd_read_psu_idprom_v2(0, out, 16, err_, sizeof err_), -1);
    EXPECT_EQ(std::string(err_).rfind("PSU_IDPROM_LIB:Failed to read the PMB read err_msg: ", 0), 0u) << err_;
    EXPECT_NE(std::string(err_).find("chunk_number:2"), std::string::npos) << err_;
    EXPECT_EQ(0, std::memcmp(out, eeprom, 8));
    EXPECT_EQ(out[8], 0xEE);
}
