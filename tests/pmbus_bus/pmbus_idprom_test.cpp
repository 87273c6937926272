// EEPROM and IDPROM transfers and regions against simulated EEPROMs with 16-bit offsets and with
// 8-bit offsets in 256-byte blocks.
#include <algorithm>

#include "pmbus_fixture.h"

namespace {

using PmbusIdprom = Bus;

constexpr uint32_t kWide = 0x50, kNarrow = 0x54;

// The sum wraps at 256, and since 7 * 256 is a multiple of 256 the bytes repeat every 256. Within
// one block all values differ, but two neighbouring blocks hold the same image.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// With 16-bit offsets the high offset byte travels in the control word's command field and the low
// byte in the data register. For 0x1A2 that is 0x01 in the control word and 0xA2 as data.
TEST_F(PmbusIdprom, SingleTransferForms) {
    put_mem(kWide, 0x1A2, {0xC1, 0xC2});
    auto d = dev(kWide, 0x1A2, 2);
    ASSERT_EQ(pmbio_read_base_mezz_idprom(&d, err_, sizeof err_, 0), 0) << err_;
    EXPECT_EQ(d.data, 0xC2C1u);
    EXPECT_EQ(writes_to(kData), std::vector<uint32_t>{0xA2});
    auto cw = writes_to(kCtrl);
    ASSERT_EQ(cw.size(), 1u);
    EXPECT_EQ(cw[0], 0x80000000u | 0x10000u | (1u << 25) | (kWide << 17) | 0x0100u | 0x1u);

    clear();
    d = dev(kWide, 0x0010, 1);
    d.data = 0x5A;
    ASSERT_EQ(pmbio_write_base_mezz_idprom(&d, err_, sizeof err_, 0), 0) << err_;
    // The low offset byte goes out first, so 0x10 fills the low byte and the data byte 0x5A sits
    // above it. That makes two bytes in the register, and the length field holds one less, 1.
    EXPECT_EQ(writes_to(kData), std::vector<uint32_t>{0x5A10});
    cw = writes_to(kCtrl);
    ASSERT_EQ(cw.size(), 1u);
    EXPECT_EQ((cw[0] >> 25) & 0x1F, 1u);
    EXPECT_EQ(mem(kWide, 0x10, 1)[0], 0x5A);
    const auto waits = waits_ms();
    EXPECT_NE(std::find(waits.begin(), waits.end(), 5u), waits.end()); // the write cycle

    clear();
    // An 8-bit offset fits the command field whole, so 0x20 appears there and the data register
    // carries nothing but the two data bytes, low byte first.
    d = dev(kNarrow, 0x20, 2);
    d.data = 0xBEEF;
    ASSERT_EQ(pmbio_write_base_mezz_idprom(&d, err_, sizeof err_, 1), 0) << err_;
    EXPECT_EQ(writes_to(kData), std::vector<uint32_t>{0xBEEF});
    cw = writes_to(kCtrl);
    ASSERT_EQ(cw.size(), 1u);
    EXPECT_EQ((cw[0] >> 25) & 0x1F, 1u);
    EXPECT_EQ((cw[0] >> 8) & 0xFF, 0x20u);
    EXPECT_EQ(mem(kNarrow, 0x20, 2), (std::vector<uint8_t>{0xEF, 0xBE}));
    d = dev(kNarrow, 0x20, 2);
    ASSERT_EQ(pmbio_read_base_mezz_idprom(&d, err_, sizeof err_, 1), 0) << err_;
    EXPECT_EQ(d.data, 0xBEEFu);
}

TEST_F(PmbusIdprom, ArgumentChecks) {
    const struct {
        bool write;
        uint32_t dlen, command;
        const char *text;
    } cases[] = {
        {false, 5, 0, "dlen cannot exceed 4 bytes got wrong :5 bytes"},
        {false, 32, 0, "Invalid dev_add  or dlen"},
        {false, 1, 0x10000, "beyond 16 bits"},
        {true, 3, 0, "data len cannot exceed 2 bytes"},
        {true, 0, 0, "data length:0 not acceptable max is 2 bytes"},
    };
    // One descriptor per case, all refused with 22; the text tells which check fired. Reads take
    // up to 4 bytes and writes up to 2, because a write shares the data register with the low
    // offset byte.
    for (const auto &c : cases) {
        auto d = dev(kWide, c.command, c.dlen);
        const int rc = c.write ? pmbio_write_base_mezz_idprom(&d, err_, sizeof err_, 0) : pmbio_read_base_mezz_idprom(&d, err_, sizeof err_, 0);
        EXPECT_EQ(rc, 22);
        EXPECT_NE(std::string(err_).find(c.text), std::string::npos) << err_;
    }
    // A region with an error buffer of 8 bytes: refused without traffic.
    std::vector<uint8_t> out(16);
    auto d = dev(kWide, 0, 4);
    char small[8];
    EXPECT_EQ(read_eeprom_idprom(&d, out.data(), 16, small, sizeof small), 22);
    EXPECT_EQ(write_eeprom_idprom(&d, out.data(), 16, small, sizeof small), 22);
    // 256 is no multiple of 3: after 85 chunks the next one would cover offsets 255 to 257 and
    // leave the block.
    d.dlen = 3; // would straddle 256-byte blocks
    EXPECT_EQ(read_eeprom_idprom_8_bit_addr(&d, out.data(), 16, err_, sizeof err_), 22);
    d.dlen = 0;
    EXPECT_EQ(write_eeprom_idprom_8_bit_addr(&d, out.data(), 16, err_, sizeof err_), 22);
    EXPECT_NE(std::string(err_).find("write_eeprom_idprom_8_bit_addr - data write size invalid byteseeprom write fail"), std::string::npos);
    // Nothing clears the log within this test, so this covers the table's cases as well as the
    // region calls.
    EXPECT_TRUE(writes().empty());
}

// 676 bytes are exactly 169 chunks of 4. 675 also needs 169, with only three bytes of the last
// chunk wanted, so the fourth must not reach the caller's buffer; the 0xEE filler shows that. The
// descriptor is left at the last chunk's offset, 168 * 4 = 672.
TEST_F(PmbusIdprom, RegionReadsInChunks) {
    const auto img = pattern(1024, 3);
    put_mem(kWide, 0, img);
    for (uint32_t len : {676u, 675u}) {
        SCOPED_TRACE(len);
        clear();
        std::vector<uint8_t> out(len + 4, 0xEE);
        auto d = dev(kWide, 0, 4);
        ASSERT_EQ(read_eeprom_idprom(&d, out.data(), len, err_, sizeof err_), 0) << err_;
        EXPECT_EQ(xfers().size(), 169u);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + len, img.begin()));
        EXPECT_EQ(out[len], 0xEE) << "nothing past the caller's length";
        EXPECT_EQ(d.command, 168u * 4);
    }
}

// The part answers on one bus address per 256-byte block, so 512 bytes take 128 chunks of 4:
// entries 0 to 63 at 0x54 and 64 onwards at 0x55, with the offset back at 0. Both halves of the
// image are equal, so the logged addresses are what prove the move.
TEST_F(PmbusIdprom, EightBitRegionMovesToTheNextBlockAddress) {
    const auto img = pattern(512, 11);
    put_mem(kNarrow, 0, img);
    std::vector<uint8_t> out(512);
    auto d = dev(kNarrow, 0, 4);
    ASSERT_EQ(read_eeprom_idprom_8_bit_addr(&d, out.data(), 512, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(out, img);
    EXPECT_EQ(d.dev_add, kNarrow + 2);
    const auto x = xfers();
    ASSERT_EQ(x.size(), 128u);
    EXPECT_EQ(x[63].addr, kNarrow);
    EXPECT_EQ(x[63].wr[0], 252);
    EXPECT_EQ(x[64].addr, kNarrow + 1);
    EXPECT_EQ(x[64].wr[0], 0);

    // Written back across the block edge, 4 bytes a chunk (pages of 16 never crossed).
    const auto img2 = pattern(512, 99);
    // The read left dev_add two blocks further on, so the write needs a fresh descriptor to start
    // at the first block again.
    d = dev(kNarrow, 0, 4);
    ASSERT_EQ(write_eeprom_idprom_8_bit_addr(&d, img2.data(), 512, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(mem(kNarrow, 0, 512), img2);
    EXPECT_EQ(d.dev_add, kNarrow + 2);
}

TEST_F(PmbusIdprom, RegionWritesAcrossPages) {
    // 16-bit part, pages of 32: a region from 0 in 2-byte chunks, with an odd tail.
    const auto img = pattern(71, 5);
    // 71 bytes are 35 chunks of 2 and one single byte. Page edges fall on multiples of 32, so an
    // even start keeps each chunk inside its page. The shorter tail must not stay behind in the
    // descriptor's dlen.
    auto d = dev(kWide, 0, 2);
    ASSERT_EQ(write_eeprom_idprom(&d, img.data(), 71, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(mem(kWide, 0, 71), img);
    EXPECT_EQ(d.dlen, 2u);
    // The last chunk's write cycle is over when the region returns: read back at once.
    std::vector<uint8_t> back(71);
    d = dev(kWide, 0, 4);
    ASSERT_EQ(read_eeprom_idprom(&d, back.data(), 71, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(back, img);
}

TEST_F(PmbusIdprom, BusyAndNackFaults) {
    // BUSY through 10000 reads: 16, one retry 700 us later.
    ASSERT_EQ(fault(-1, "busy_forever"), 0);
    auto d = dev(kWide, 0x10, 1);
    EXPECT_EQ(pmbio_read_base_mezz_idprom(&d, err_, sizeof err_, 0), 16);
    EXPECT_STREQ(err_, "PMB_LIB-pmbio_read_base_mezz_idprom: Device busy !! retry");
    // The null call returns how many waits were recorded, which sizes the vector for the second
    // call.
    std::vector<uint64_t> us(swd_clock_recorded(nullptr, 0));
    swd_clock_recorded(us.data(), us.size());
    EXPECT_EQ(std::count(us.begin(), us.end(), 700u), 1);
    ASSERT_EQ(fault(-1, "none"), 0);

    // A region stops at the first failing chunk and names it.
    clear();
    put_mem(kWide, 0, pattern(64, 1));
    ASSERT_EQ(fault(kWide, "nack:2"), 0); // chunk 0: NACK, recovered NACK -> -1, retry succeeds
    std::vector<uint8_t> out(64);
    d = dev(kWide, 0, 4);
    ASSERT_EQ(read_eeprom_idprom(&d, out.data(), 64, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(out, pattern(64, 1));
    // Unlike the two NACKs above, this outlasts the retry, so chunk 0 fails and the region's error
    // text wraps that of the single transfer.
    ASSERT_EQ(fault(kWide, "nack:always"), 0);
    d = dev(kWide, 0, 4);
    EXPECT_EQ(read_eeprom_idprom(&d, out.data(), 64, err_, sizeof err_), -1);
    EXPECT_NE(std::string(err_).find("eerpom_read_fail: PMB err (PMB_LIB-pmbio_read_base_mezz_idprom: Too many NACK give up"),
              std::string::npos)
        << err_;
    EXPECT_NE(std::string(err_).find("chunk_number:0"), std::string::npos) << err_;
    ASSERT_EQ(fault(kWide, "none"), 0);
    d = dev(kWide, 0x10, 1);
    d.data = 0x77;
    // An attempt survives one NACK and fails on the second, so four NACKs use up both the first
    // attempt and the retry.
    ASSERT_EQ(fault(kWide, "nack:4"), 0);
    EXPECT_EQ(pmbio_write_base_mezz_idprom(&d, err_, sizeof err_, 0), -1);
    EXPECT_NE(std::string(err_).find("Repeated NACK's"), std::string::npos) << err_;
}

} // namespace
