// g++ 12 at -O3 sees a false overlap in std::string concatenation; the
// state is set before the includes because the warning is reported inside the library header.
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image_files.h"
#include "psu_fw_image.h"

namespace {

// Two upper-case digits for each byte with nothing between them, so {0x0A, 0xFF} gives 0AFF.
std::string hex(const std::vector<uint8_t> &bytes) {
    std::string s;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X", v);
        s += b;
    }
    return s;
}

// A well-formed Intel-HEX line.
std::string ihex(uint16_t addr, uint8_t type, const std::vector<uint8_t> &data) {
    // The checksum brings the low byte of the sum over count, both address bytes, type and data to
    // zero. For address 0x1234, type 0 and the data byte 9 the sum is 0x01 + 0x12 + 0x34 + 0x00 +
    // 0x09 = 0x50, so the line ends in B0.
    unsigned sum = static_cast<unsigned>(data.size()) + (addr >> 8) + (addr & 0xFF) + type;
    for (uint8_t v : data)
        sum += v;
    // The count field is one byte, so data must hold 255 bytes or fewer.
    return ":" + hex({static_cast<uint8_t>(data.size()), static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr),
                      type}) +
           hex(data) + hex({static_cast<uint8_t>(-sum)}) + "\n";
}

// A well-formed S-record line of the given type with a address digits.
std::string srec(int type, int addr_digits, uint32_t addr, const std::vector<uint8_t> &data) {
    // The count covers the address bytes, the data and the checksum byte, but not itself. Address
    // 0x7FFF in 8 digits with the data 7, 8 gives 4 + 2 + 1 = 7.
    unsigned count = static_cast<unsigned>(data.size() + addr_digits / 2 + 1);
    unsigned sum = count + (addr & 0xFF) + ((addr >> 8) & 0xFF) + ((addr >> 16) & 0xFF) + (addr >> 24);
    for (uint8_t v : data)
        sum += v;
    char head[16];
    // The width is a minimum, so addr has to fit in addr_digits, or the line grows longer than its
    // count says. With a one-digit type and eight address digits the head takes 13 bytes including
    // the NUL.
    std::snprintf(head, sizeof head, "S%d%02X%0*X", type, count, addr_digits, addr);
    // Unlike Intel HEX this is the one's complement. In the example above the sum is 0x194, and
    // its low byte 0x94 inverts to 6B.
    return head + hex(data) + hex({static_cast<uint8_t>(~sum)}) + "\n";
}

// Consecutive values make a shifted or swapped byte visible; they wrap to 0 after 0xFF.
std::vector<uint8_t> seq(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

using MemFile = std::unique_ptr<FILE, int (*)(FILE *)>;
// The stream reads the string's own buffer, so text must outlive it and stay unchanged. The
// explicit size lets a NUL inside a line reach the reader instead of ending the text.
MemFile mem(std::string &text) { return {fmemopen(text.data(), text.size(), "r"), fclose}; }

// The reader answers 0 for a good record, -2 at the end of the file, -3 for a malformed line, -4
// for a null argument and -5 for an empty line. CR LF alone counts as empty because the CR belongs
// to the line ending, whereas a CR further inside the line is an error.
TEST(IHexRecordReader, LinesOfEveryKind) {
    const std::string good = ":10010000214601360121470136007EFE09D2190140\n";
    std::string off_by_one = good;
    off_by_one[41] = '1';
    std::string with_nul = ihex(0, 0, {1, 2});
    // Index 10 is the second digit of the first data byte.
    with_nul[10] = '\0';
    const struct {
        const char *what;
        std::string text;
        int rc;
    } cases[] = {
        {"data record", good, 0},
        {"CR LF ending, lower-case digits", ":0400100000ff00aa43\r\n", 0},
        {"last line without newline", ":00000001FF", 0},
        {"end of file", "", -2},
        {"empty line", "\n", -5},
        {"CR only", "\r\n", -5},
        {"CR at the end of the file", ":00000001FF\r", 0},
        {"CR inside the line", ":00000001FF\r:00000001FF\r\n", -3},
        {"CR before the last character", ":00000001F\rF\n", -3},
        {"eight characters", ":0000000\n", -3},
        {"no colon", "10010000214601360121470136007EFE09D2190140\n", -3},
        {"checksum off by one", off_by_one, -3},
        {"non-hex digit in the data", ":02000000G1FFFE\n", -3},
        {"non-hex digit in the count", ":0Z000000FF\n", -3},
        {"non-hex digit in the checksum", ":0000000 1F\n", -3},
        {"NUL inside the line", with_nul, -3},
        {"count longer than the line", ":05000000010203F5\n", -3},
        {"count shorter than the line", ":0100000001FE00\n", -3},
        {"line over the buffer", ":" + std::string(800, '0') + "\n", -3},
    };
    // Copied, because the table is const and mem needs a writable string.
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        auto f = mem(c.text);
        // fmemopen may refuse a buffer of size zero, so the end-of-file case reads /dev/null
        // instead.
        if (c.text.empty())
            f.reset(fopen("/dev/null", "r"));
        IHexRecord rec{};
        EXPECT_EQ(Read_IHexRecord(&rec, f.get()), c.rc);
    }
    IHexRecord rec{};
    // stdin merely serves as a stream that is not null; the missing record has to give -4.
    EXPECT_EQ(Read_IHexRecord(nullptr, stdin), -4);
    EXPECT_EQ(Read_IHexRecord(&rec, nullptr), -4);

    // The 801 characters in the middle exceed the reader's buffer. It has to discard the whole
    // line, or its tail would come back as a further bad record in place of the one at 0x1234.
    std::string text = good + ":" + std::string(800, '0') + "\n" + ihex(0x1234, 0, {9});
    auto f = mem(text);
    ASSERT_EQ(Read_IHexRecord(&rec, f.get()), 0);
    EXPECT_EQ(rec.address, 0x0100);
    EXPECT_EQ(rec.type, 0);
    EXPECT_EQ(rec.dataLen, 16);
    EXPECT_EQ(rec.data[0], 0x21);
    EXPECT_EQ(rec.data[15], 0x01);
    EXPECT_EQ(rec.checksum, 0x40);
    // Worked out again from the parsed fields: count, address, type and data add up to 0x3C0, and
    // the negated low byte 0xC0 is 0x40.
    EXPECT_EQ(Checksum_IHexRecord(&rec), 0x40);
    EXPECT_EQ(Read_IHexRecord(&rec, f.get()), -3) << "an over-long line fails as a whole";
    ASSERT_EQ(Read_IHexRecord(&rec, f.get()), 0) << "and reading resumes on the next line";
    EXPECT_EQ(rec.address, 0x1234);
}

TEST(IHexRecordReader, PrintsTheRecord) {
    IHexRecord rec{};
    rec.address = 0x2A;
    rec.type = 0;
    rec.dataLen = 3;
    rec.data[0] = 0x01;
    rec.data[1] = 0xAB;
    rec.data[2] = 0xFF;
    // Not the checksum of these fields, which would be 0x28: the printer has to show the stored
    // value, padded to two digits.
    rec.checksum = 0x7;
    EXPECT_EQ(console_of([&] { Print_IHexRecord(&rec); }),
              "Intel HEX8 Record Type: \t0\n"
              "Intel HEX8 Record Address: \t0x002A\n"
              "Intel HEX8 Record Data: \t{0x01, 0xAB, 0xFF}\n"
              "Intel HEX8 Record Checksum: \t0x07\n");
}

TEST(SRecordReader, LinesOfEveryKind) {
    const struct {
        const char *what;
        std::string text;
        int rc;
        // Type, length and address are compared for rows with rc 0; in the failing rows the zeros
        // are fillers.
        int type, len;
        uint32_t addr;
    } cases[] = {
        {"S0 header", "S00F000068656C6C6F202020202000003C\n", 0, 0, 12, 0},
        {"S1 data", "S1130000285F245F2212226A000424290008237C2A\n", 0, 1, 16, 0},
        {"S3 data", srec(3, 8, 0x12345678, seq(32, 0)), 0, 3, 32, 0x12345678},
        {"S2 data", srec(2, 6, 0xABCDEF, {1}), 0, 2, 1, 0xABCDEF},
        {"S5 count", "S5030003F9\r\n", 0, 5, 0, 3},
        {"S9 start", "S9030000FC", 0, 9, 0, 0},
        {"CR at the end of the file", "S9030000FC\r", 0, 9, 0, 0},
        {"CR-only line ends", "S5030003F9\rS9030000FC\r", -3, 0, 0, 0},
        {"33 data bytes", srec(3, 8, 0, seq(33, 0)), -3, 0, 0, 0},
        {"type A", "SA030000FC\n", -3, 0, 0, 0},
        {"type not a digit", "SZ030000FC\n", -3, 0, 0, 0},
        {"no S", "X9030000FC\n", -3, 0, 0, 0},
        {"two characters", "S9\n", -3, 0, 0, 0},
        {"count below the address", "S9010000FC\n", -3, 0, 0, 0},
        {"count longer than the line", "S9050000FC\n", -3, 0, 0, 0},
        {"count shorter than the line", "S9030000FC00\n", -3, 0, 0, 0},
        {"non-hex address", "S90300G0FC\n", -3, 0, 0, 0},
        {"checksum off by one", "S9030000FD\n", -3, 0, 0, 0},
        {"empty line", "\n", -5, 0, 0, 0},
        {"line over the buffer", "S3" + std::string(900, '0') + "\n", -3, 0, 0, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        auto f = mem(c.text);
        SRecord rec{};
        ASSERT_EQ(Read_SRecord(&rec, f.get()), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(rec.type, c.type);
            // dataLen leaves out address and checksum: the S0 line counts 0x0F = 15 bytes, and
            // less 2 address bytes and 1 checksum byte that is 12.
            EXPECT_EQ(rec.dataLen, c.len);
            // For the S5 row this is the record count, 3, which sits where other types have their
            // address.
            EXPECT_EQ(rec.address, c.addr);
            EXPECT_EQ(Checksum_SRecord(&rec), rec.checksum);
        }
    }
    SRecord rec{};
    EXPECT_EQ(Read_SRecord(nullptr, stdin), -4);
    EXPECT_EQ(Read_SRecord(&rec, nullptr), -4);
}

// What one load left behind: the loader's return code, the window's bytes with image[0] standing
// for address start, and the captured console text.
struct Loaded {
    int rc;
    std::vector<uint8_t> image;
    std::string console;
};

// Runs the loader on text written to a temporary file. end must not be below start, as the buffer
// size is end - start.
Loaded load_ihex(const std::string &text, uint32_t start, uint32_t end) {
    TempDir dir;
    std::string path = dir.write("fw.hex", text);
    Loaded out{0, std::vector<uint8_t>(end - start, 0xFF), ""};
    // The buffer is exactly the window, so AddressSanitizer sees any store beyond it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[end - start]);
    // 0xFF is what the tests expect wherever no record lands.
    std::memset(exact.get(), 0xFF, end - start);
    out.console = console_of([&] { out.rc = psu_load_fw_ihex(exact.get(), path.c_str(), start, end); });
    std::memcpy(out.image.data(), exact.get(), end - start);
    return out;
}

// A type 04 record supplies the upper 16 address bits and a type 02 record a base divided by 16,
// so {0x00, 0x01} and {0x10, 0x00} both give base 0x10000. The row at the top of memory starts at
// 0xFFFFFFF8 and its 16 bytes run past 32 bits; an end address that wrapped would make the loader
// misjudge the overlap with the window.
TEST(IHexLoader, RecordsLandAtTheirAddresses) {
    // 0x40 to 0x4F, so no data byte can be mistaken for the 0xFF fill.
    const auto d16 = seq(16, 0x40);
    const std::string eof = ihex(0, 1, {});
    const struct {
        const char *what;
        std::string text;
        // The window includes start and excludes end. For 0x2000 to 0xF00C a record at 0xF000
        // lands at offset 0xD000 and keeps 0xF00C - 0xF000 = 12 bytes, while one at 0xF00C leaves
        // nothing.
        uint32_t start, end;
        // A load that fails with -1 is not rolled back: rows whose second line is bad still expect
        // the 16 bytes of the first.
        int rc;
        uint32_t at;          // window offset of the first byte expected
        size_t count;         // bytes expected from d16 starting at d16[skip]
        // Bytes cut off below the window: a record at 0x1FF8 loses 8 before 0x2000, so d16[8] is
        // the first one stored, at offset 0.
        size_t skip;
        const char *console;  // expected within the console output
    } cases[] = {
        {"extended linear address", ihex(0, 4, {0x00, 0x01}) + ihex(0x2000, 0, d16) + ihex(0, 1, {}), 0x12000, 0x12010,
         0, 0, 16, 0, "Base Addr: 0x00010000.\n"},
        {"extended segment address", ihex(0, 2, {0x10, 0x00}) + ihex(0x0010, 0, d16) + ihex(0, 1, {}), 0x10010, 0x10020,
         0, 0, 16, 0, "Base Addr: 0x00010000.\n"},
        {"data after the end-of-file record", ihex(0, 1, {}) + ihex(0x10, 0, d16), 0, 0x20, 0, 0x10, 16, 0, ""},
        {"start segment record skipped", ihex(0, 3, {0, 0, 0, 0}) + ihex(0, 0, d16) + eof, 0, 0x10, 0, 0, 16, 0,
         "Invalid Intel IHex type 3\n"},
        {"start linear record ignored", ihex(0, 5, {0, 0, 0, 0}) + ihex(0, 0, d16) + eof, 0, 0x10, 0, 0, 16, 0, ""},
        {"Flex window: record at 0xF000 keeps 12 bytes", ihex(0xF000, 0, d16) + eof, 0x2000, 0xF00C, 0, 0xD000, 12, 0, ""},
        {"Flex window: record straddling its start", ihex(0x1FF8, 0, d16) + eof, 0x2000, 0xF00C, 0, 0, 8, 8, ""},
        {"Flex window: record ending at its start", ihex(0x1FF0, 0, d16) + eof, 0x2000, 0xF00C, 0, 0, 0, 0, ""},
        {"Flex window: record at its end", ihex(0xF00C, 0, d16) + eof, 0x2000, 0xF00C, 0, 0, 0, 0, ""},
        {"small Liteon window: record at 0xAFF0 keeps 15 bytes", ihex(0xAFF0, 0, d16) + eof, 0, 0xAFFF, 0, 0xAFF0, 15, 0, ""},
        {"large Liteon window: last full record", ihex(0, 4, {0, 1}) + ihex(0x57E0, 0, d16) + eof, 0, 0x157FF, 0, 0x157E0, 16,
         0, ""},
        {"empty trailing line", ihex(0, 0, d16) + "\n", 0, 0x10, -1, 0, 16, 0, "Intel HEX line 2: empty line\n"},
        {"checksum off by one", ihex(0, 0, d16) + ":0100000001FD\n", 0, 0x10, -1, 0, 16, 0,
         "Intel HEX line 2: checksum 0xFD, expected 0xFE\n"},
        {"over-long line", ihex(0, 0, d16) + ":" + std::string(767, '0') + "\n", 0, 0x10, -1, 0, 16, 0,
         "Intel HEX line 2: line longer than 767 characters\n"},
        {"short linear address record", ihex(0, 4, {0x01}) + ihex(0, 0, d16), 0, 0x10, -1, 0, 0, 0,
         "Intel HEX line 1: address record with 1 data bytes\n"},
        {"linear address at the top of memory", ihex(0, 4, {0xFF, 0xFF}) + ihex(0xFFF8, 0, d16) + eof, 0xFFFFFFF0, 0xFFFFFFFF,
         0, 8, 7, 0, "Base Addr: 0xffff0000.\n"},
        // A file cut short (at a line end) has lost its end-of-file record.
        {"no end-of-file record", ihex(0, 0, d16), 0, 0x10, -1, 0, 16, 0, "Intel HEX: no end-of-file record after line 1\n"},
        // CR-only line ends: everything after the first CR used to be dropped, the rest of the file
        // read as one record.
        {"CR-only line ends", ihex(0, 0, d16).replace(43, 1, "\r") + ihex(0x10, 0, d16).replace(43, 1, "\r") + ":00000001FF\r",
         0, 0x20, -1, 0, 0, 0, "Intel HEX line 1: CR inside the line at column 44\n"},
        {"CR before each LF and at the end of the file",
         ihex(0, 0, d16).replace(43, 1, "\r\n") + ":00000001FF\r", 0, 0x10, 0, 0, 16, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded got = load_ihex(c.text, c.start, c.end);
        EXPECT_EQ(got.rc, c.rc);
        // A search rather than an equality, as the loader may print more than the row quotes.
        EXPECT_NE(got.console.find(c.console), std::string::npos) << got.console;
        std::vector<uint8_t> want(c.end - c.start, 0xFF);
        // A row must keep skip + count within the 16 bytes of d16 and at + count within the
        // window.
        std::copy_n(d16.begin() + static_cast<long>(c.skip), c.count, want.begin() + c.at);
        // Comparing the whole window also catches bytes stored where no record belongs.
        EXPECT_EQ(got.image, want);
    }
}

TEST(IHexLoader, RefusesWhatItCannotRead) {
    uint8_t image[16];
    // The inner check runs while stdout is captured, so one call proves both the return code and
    // the exact message.
    EXPECT_EQ(console_of([&] { EXPECT_EQ(psu_load_fw_ihex(image, "/nonexistent/fw.hex", 0, 16), -1); }),
              "Cannot open file /nonexistent/fw.hex.\n");
    TempDir dir;
    // A valid file, so that a refusal below can come from nothing but the argument being tested.
    std::string path = dir.write("fw.hex", ihex(0, 1, {}));
    console_of([&] {
        EXPECT_EQ(psu_load_fw_ihex(nullptr, path.c_str(), 0, 16), -1);
        // A window that ends before it starts is refused, while the empty one with start equal to
        // end, in the last call, succeeds.
        EXPECT_EQ(psu_load_fw_ihex(image, path.c_str(), 16, 0), -1);
        EXPECT_EQ(psu_load_fw_ihex(image, nullptr, 0, 16), -1);
        EXPECT_EQ(psu_load_fw_ihex(image, path.c_str(), 0, 0), 0);
    });
}

// S3 addresses count 16-bit words, so a record lands at twice its address. Two bytes at 0x7FFF
// fill offsets 0xFFFE and 0xFFFF, the last of the image, and a third is refused. 0x80000000
// doubled is 0 in 32 bits, so the range check must not rely on the wrapped value, or the byte
// would land at the start.
TEST(SRecordLoader, WordAddressedImage) {
    const struct {
        const char *what;
        std::string text;
        int rc;
        // Byte offset in the image, thus already doubled.
        uint32_t at;
        // Data stored before a bad line stays in the image, as the rows with {5} and rc -1 show.
        std::vector<uint8_t> bytes;
        const char *console;
    } cases[] = {
        {"S1 loads nothing", srec(1, 4, 0x10, {1, 2}) + srec(9, 4, 0, {}), 0, 0, {}, ""},
        {"S3 at 0x100", srec(0, 4, 0, {'h', 'd', 'r'}) + srec(3, 8, 0x100, {1, 2, 3, 4}) + srec(7, 8, 0, {}), 0, 0x200,
         {1, 2, 3, 4}, ""},
        {"S3 ending at the last byte", srec(3, 8, 0x7FFF, {7, 8}), 0, 0xFFFE, {7, 8}, ""},
        {"S3 one byte past the image", srec(3, 8, 0x7FFF, {7, 8, 9}), -1, 0, {},
         "S-record line 1: S3 record at 0x00007fff (3 bytes) lies outside the 65536-byte image\nrc -3\n"},
        {"S3 whose doubled address wraps 32 bits", srec(3, 8, 0x80000000, {1}), -1, 0, {},
         "S-record line 1: S3 record at 0x80000000 (1 bytes) lies outside the 65536-byte image\n"},
        {"bad line after a good one", srec(3, 8, 0, {5}) + "S3\n", -1, 0, {5},
         "S-record line 2: not an S-record\nrc -3\n"},
        {"empty trailing line", srec(3, 8, 0, {5}) + "\n", -1, 0, {5}, "rc -5\n"},
        {"CR-only line ends", srec(3, 8, 0, {5}).replace(16, 1, "\r") + srec(3, 8, 1, {6}).replace(16, 1, "\r"), -1, 0,
         {}, "S-record line 1: CR inside the line at column 17\nrc -3\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.write("fw.s", c.text);
        // The loader is given no length, so the caller must supply the full image size.
        std::unique_ptr<uint8_t[]> image(new uint8_t[PSU_FW_SREC_IMAGE_SIZE]);
        // Zeroed on purpose: the comparison expects 0xFF around the data, so the loader itself has
        // to fill the image, even in the rows where it fails.
        std::memset(image.get(), 0x00, PSU_FW_SREC_IMAGE_SIZE);
        int rc = 0;
        std::string out = console_of([&] { rc = psu_load_fw_srec(image.get(), path.c_str()); });
        // The loader reports failure as -1; the record reader's own code, such as -3 or -5,
        // appears in the console text.
        EXPECT_EQ(rc, c.rc);
        EXPECT_NE(out.find(c.console), std::string::npos) << out;
        std::vector<uint8_t> want(PSU_FW_SREC_IMAGE_SIZE, 0xFF);
        std::copy(c.bytes.begin(), c.bytes.end(), want.begin() + c.at);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), image.get()));
    }
    // A null image must be refused with some message, whose wording is left open here.
    EXPECT_EQ(console_of([] { EXPECT_EQ(psu_load_fw_srec(nullptr, "/dev/null"), -1); }).empty(), false);
}

} // namespace
