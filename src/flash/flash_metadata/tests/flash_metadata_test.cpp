/*
 * Exercises the record from building through flash form and back, then its validation, version
 * packing, text dump and object names. The fixture holds a freshly built record with the image and
 * signature it describes. Corruption cases damage either the flash bytes before reading or the
 * images after it, and check which reason comes back. Expected values are mostly literals, so a
 * change of layout, packing or message text shows up here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "flash_metadata.h"

namespace {

// Bytes step by 7 modulo 256: seed 1 gives 1, 8, 15 and so on. As 7 is odd, the sequence runs
// through all 256 values before it repeats.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7u);
    return v;
}

// Month, day and time are single digits on purpose of the text check: they show the zero padding
// in "2026/03/07 09:05:01".
swd_fpga_flash_build_info build_info(uint32_t format, uint16_t major, uint16_t minor, uint16_t third) {
    swd_fpga_flash_build_info bi{};
    bi.object_id = SWD_FPGA_FLASH_OBJ_PRIMARY_IOFPGA;
    bi.ver_format = format;
    bi.major = major;
    bi.minor = minor;
    bi.third = third;
    bi.year = 2026;
    bi.month = 3;
    bi.day = 7;
    bi.hour = 9;
    bi.minute = 5;
    bi.second = 1;
    return bi;
}

// A record built for a 4 KiB image and a 256-byte signature image, with both images.
struct Sample {
    // Declared ahead of the constructor's use: both vectors are filled before its body computes
    // CRCs over them.
    std::vector<uint8_t> image = pattern(4096, 1), sig = pattern(256, 99);
    swd_fpga_flash_metadata host{};
    char why[256] = "";

    Sample() {
        auto bi = build_info(1, 3, 4, 5);
        swd_fpga_flash_fill_metadata(&host, &bi, image.data(), static_cast<uint32_t>(image.size()), sig.data(),
                                     static_cast<uint32_t>(sig.size()));
    }
    // Returns the 117 bytes as they would lie in flash, leaving host unchanged so that tests can
    // compare against it.
    std::vector<uint8_t> flash_form() const {
        std::vector<uint8_t> out(sizeof host);
        swd_fpga_flash_hton_metadata(&host, reinterpret_cast<swd_fpga_flash_metadata *>(out.data()));
        return out;
    }
    // Passes the current vector sizes, so a case that shrinks image or sig also shortens the
    // length the validator sees.
    int validate_object(const swd_fpga_flash_metadata &md) {
        return swd_fpga_validate_flash_object(&md, image.data(), static_cast<uint32_t>(image.size()), sig.data(),
                                              static_cast<uint32_t>(sig.size()), why, sizeof why);
    }
};
// Sample is kept apart from the gtest base so that the corruption table can create one for each
// case.
struct Record : ::testing::Test, Sample {};

TEST_F(Record, BuiltRecordSurvivesTheFlashFormAndValidates) {
    EXPECT_EQ(host.signature, 0xDDB1DDB0u);
    EXPECT_EQ(host.mdata_version, 1);
    EXPECT_EQ(host.mdata_size, 117);
    EXPECT_EQ(host.object_size, 4096u);
    EXPECT_STREQ(host.object_name, "Primary I/O FPGA");
    EXPECT_STREQ(host.build_time_str, "2026/03/07 09:05:01");
    EXPECT_EQ(host.build_date, (2026u << 16) | (3u << 8) | 7u);
    EXPECT_EQ(host.sb_signature_size, 256u);
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // The field has 12 bytes, so longer login names are cut to 11 characters plus the terminator.
    EXPECT_EQ(std::string(host.build_by), std::string(pw->pw_name).substr(0, 11));

    auto flash = flash_form();
    // Big-endian order puts the signature's top byte 0xDD first and 0xB0 at offset 3. The record
    // size sits unaligned at offsets 5 and 6, as 0x00 and 117.
    EXPECT_EQ(flash[0], 0xDD);
    EXPECT_EQ(flash[3], 0xB0);
    EXPECT_EQ(flash[5], 0x00);
    EXPECT_EQ(flash[6], 117);
    swd_fpga_flash_metadata back{};
    ASSERT_EQ(swd_fpga_flash_read_metadata(flash.data(), flash.size(), &back, why, sizeof why), 0) << why;
    EXPECT_EQ(std::memcmp(&back, &host, sizeof host), 0);
    // The CRC was taken over the host-order form, so it can match only after the conversion back.
    EXPECT_EQ(validate_object(back), 0) << why;
    swd_fpga_flash_metadata again{};
    // The bare conversion must give the same bytes as the checked read above.
    swd_fpga_flash_ntoh_metadata(reinterpret_cast<const swd_fpga_flash_metadata *>(flash.data()), &again);
    EXPECT_EQ(std::memcmp(&again, &host, sizeof host), 0);
}

TEST_F(Record, VersionsPackAndDecode) {
    const struct {
        uint32_t format;
        uint16_t major, minor, third;
        uint32_t packed;
        const char *text;
        // Packed values show the layout: 5 << 24 | 3 << 8 | 4 is 0x05000304, and 21 is 0x15 in the
        // low half. The last row has 300 = 0x12C, of which 0x2C survives in each part, though the
        // text keeps 300.
        uint32_t dec_major, dec_minor;
    } cases[] = {{1, 3, 4, 5, 0x05000304, "3.4.5", 3, 4},
                 {2, 1, 21, 9, 0x00010015, "1.21", 1, 21},
                 {0, 0xFFFF, 0xFFFF, 0, 0xFFFFFFFF, "65535.65535", 0xFFFF, 0xFFFF},
                 {1, 300, 300, 300, 0x2C002C2C, "300.300.300", 0x2C, 0x2C}};
    for (const auto &c : cases) {
        auto bi = build_info(c.format, c.major, c.minor, c.third);
        swd_fpga_flash_metadata md{};
        swd_fpga_flash_fill_metadata(&md, &bi, image.data(), 16, nullptr, 0);
        EXPECT_EQ(md.object_version, c.packed) << c.text;
        EXPECT_STREQ(md.object_version_str, c.text);
        uint32_t major = 0, minor = 0;
        swd_get_mdata_fpd_version(&md, &major, &minor);
        EXPECT_EQ(major, c.dec_major) << c.text;
        EXPECT_EQ(minor, c.dec_minor) << c.text;
    }
}

// A size of 77 given with a null signature pointer is dropped when the record is built. Validation
// then accepts a null pointer as well as a one-byte signature, since neither is read.
TEST_F(Record, RecordWithoutSignatureValidatesWithAnySignaturePointer) {
    auto bi = build_info(2, 1, 0, 0);
    swd_fpga_flash_metadata md{};
    swd_fpga_flash_fill_metadata(&md, &bi, image.data(), 100, nullptr, 77);
    EXPECT_EQ(md.sb_signature_size, 0u);
    EXPECT_EQ(md.sb_signature_crc, 0u);
    EXPECT_EQ(swd_fpga_validate_flash_object(&md, image.data(), 100, nullptr, 0, why, sizeof why), 0) << why;
    EXPECT_EQ(swd_fpga_validate_flash_object(&md, image.data(), 100, sig.data(), 1, why, sizeof why), 0) << why;
}

// Each corruption of a record read from flash or of its images is refused with its reason.
TEST_F(Record, EveryCorruptionIsRefused) {
    using Flash = std::vector<uint8_t>;
    // Expected reasons are prefixes; those for CRC mismatches stop at "0x" because the computed
    // value follows. An empty function slot means that stage is left alone.
    const struct {
        const char *what;
        std::function<void(Flash &)> corrupt_flash; // applied to the flash form before reading
        std::function<void(Sample &, swd_fpga_flash_metadata &)> corrupt_host; // after reading
        const char *reason;
    } cases[] = {
        {"truncated record", [](Flash &f) { f.resize(116); }, nullptr, "Image meta data truncated: 116 of 117 bytes"},
        {"blank flash", [](Flash &f) { std::fill(f.begin(), f.end(), 0xFF); }, nullptr,
         "Image meta data is missing, it might not be properly programmed due to previous upgrade failure"},
        {"zeroed flash", [](Flash &f) { std::fill(f.begin(), f.end(), 0x00); }, nullptr,
         "Image meta data is missing, it might not be properly programmed due to previous upgrade failure"},
        {"wrong signature", [](Flash &f) { f[0] = 0x12; }, nullptr,
         "Image meta data invalid, expected signature = 0xddb1ddb0, read = 0x12b1ddb0"},
        {"image size zero", [](Flash &f) { std::fill(f.begin() + 7, f.begin() + 11, 0); }, nullptr,
         "Image size zero in meta data"},
        {"record size wrong", [](Flash &f) { f[6] = 200; }, nullptr, "Image meta data size 200, expected 117"},
        {"record CRC", [](Flash &f) { f[30] ^= 1; }, nullptr, "mismatch FPGA meta-data CRC of 0x"},
        {"image CRC", nullptr, [](Sample &r, swd_fpga_flash_metadata &) { r.image[4095] ^= 0x80; },
         "mismatch FPGA image CRC of 0x"},
        {"signature CRC", nullptr, [](Sample &r, swd_fpga_flash_metadata &) { r.sig[0] ^= 1; },
         "mismatch FPGA SB signature CRC of 0x"},
        {"image length past the bytes held", nullptr, [](Sample &r, swd_fpga_flash_metadata &) { r.image.resize(4095); },
         "FPGA image of 4095 bytes shorter than 4096 bytes in meta data"},
        {"signature length past the bytes held", nullptr, [](Sample &r, swd_fpga_flash_metadata &) { r.sig.resize(10); },
         "SB signature image of 10 bytes shorter than 256 bytes in meta data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new Sample for each case keeps one corruption from leaking into the next.
        Sample r;
        Flash flash = r.flash_form();
        if (c.corrupt_flash)
            c.corrupt_flash(flash);
        swd_fpga_flash_metadata md{};
        // The 0xA5 fill makes any write to md by a refused read visible in the comparison below.
        std::memset(&md, 0xA5, sizeof md);
        int rc = swd_fpga_flash_read_metadata(flash.data(), flash.size(), &md, r.why, sizeof r.why);
        // The read does not check CRCs, so the flipped bit at offset 30, inside the object name,
        // passes here and is refused by the object validation.
        if (rc == 0) {
            if (c.corrupt_host)
                c.corrupt_host(r, md);
            rc = r.validate_object(md);
        } else {
            const swd_fpga_flash_metadata untouched = [] {
                swd_fpga_flash_metadata m;
                std::memset(&m, 0xA5, sizeof m);
                return m;
            }();
            EXPECT_EQ(std::memcmp(&md, &untouched, sizeof md), 0) << "a refused record is not handed out";
        }
        EXPECT_EQ(rc, 22);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(std::string(r.why).rfind(c.reason, 0), 0u) << r.why;
    }
    // The record still states 256 signature bytes, and its own CRC and the image's pass, so the
    // null pointer is what gets refused.
    EXPECT_EQ(swd_fpga_validate_flash_object(&host, image.data(), 4096, nullptr, 0, why, sizeof why), 22);
    EXPECT_STREQ(why, "missing pointer for SB signature image");
}

TEST_F(Record, DumpIsBoundedByFieldsAndBuffer) {
    // Filling both fields to their last byte removes the terminators; the dump must stop at 28 and
    // 12 characters. The record's CRC no longer matches, which the dump does not check.
    std::memset(host.object_name, 'N', sizeof host.object_name);
    std::memset(host.build_by, 'B', sizeof host.build_by);
    char text[1024];
    int n = swd_fpga_flash_metadata_dump(&host, text, sizeof text);
    ASSERT_EQ(n, static_cast<int>(std::strlen(text)));
    EXPECT_NE(std::strstr(text, ("    Object Name       = " + std::string(28, 'N') + "\n").c_str()), nullptr) << text;
    EXPECT_NE(std::strstr(text, ("    Build By          = " + std::string(12, 'B') + "\n").c_str()), nullptr) << text;
    EXPECT_NE(std::strstr(text, "    Object Version    = 3.4.5\n    Build Time        = 2026/03/07 09:05:01\n"), nullptr);
    EXPECT_NE(std::strstr(text, "    Metadata Size     = 117 bytes\n"), nullptr);
    EXPECT_NE(std::strstr(text, "    SB Signature Size = 256 bytes\n"), nullptr);
    EXPECT_EQ(std::count(text, text + n, '\n'), 13);

    char small[20];
    std::memset(small, '#', sizeof small);
    // With a limit of 10 the text is cut to 9 characters and a terminator, yet the return value is
    // still the full length. The '#' at index 10 shows that nothing was written past the limit.
    EXPECT_EQ(swd_fpga_flash_metadata_dump(&host, small, 10), n);
    EXPECT_EQ(std::strlen(small), 9u);
    EXPECT_EQ(small[10], '#');
}

// Ids 12 and 13 are the last named one and the first past the table; the largest 32-bit value
// covers the far end.
TEST(FlashMetadataNames, ObjectIds) {
    const struct { uint32_t id; const char *name; } cases[] = {
        {0, "None"}, {1, "Backup I/O FPGA"}, {8, "Primary Ypsil FPGA"}, {12, "Primary Stats FPGA"},
        {13, "(Unknown)"}, {0xFFFFFFFF, "(Unknown)"}};
    for (const auto &c : cases)
        EXPECT_STREQ(swd_fpga_flash_get_object_name(c.id), c.name);
}

} // namespace
