/*
 * Checks the identification-image codec by encoding a record into raw bytes, sometimes damaging
 * those bytes, and decoding them again. The record comes from sample(), and reseal() makes a
 * damaged image's checksum match again so that a check other than the checksum has to refuse it.
 * In these tests 0 means success and 22 means refusal, and several refusals must also name the
 * offending part in the reason text. The hex and text dumps are tested separately on fixed input.
 */
#include "dc_idprom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <zlib.h>

namespace {

dc_idprom_info_t sample() {
    // Zeroing matters because the round trip compares whole records with memcmp, so the bytes
    // behind each string's terminator count as well.
    dc_idprom_info_t r{};
    r.hw_version = 0x00020003;
    r.board_type = 27024;
    r.alt_board_type = 0x69BA;
    strcpy(r.pid, "PQX-7K-LC-36X400G");
    strcpy(r.vid, "V02");
    strcpy(r.serial_num, "FOC12345678");
    strcpy(r.part_num, "73-100-01");
    strcpy(r.manufacturer, "ACME");
    strcpy(r.top_assy_rev, "A0");
    strcpy(r.deviation, "01");
    const uint8_t mac[6] = {0x00, 0x1b, 0x54, 0xc2, 0xff, 0x00};
    memcpy(r.mac_base, mac, 6);
    r.mac_size = 0x10040;
    // The top and bottom bits of the 64 are both set, so losing either 32-bit half, or swapping
    // the halves, changes the value.
    r.hw_change_bits = 0x8000000000000001ull;
    return r;
}

// Recomputes the CRC-32 over the first 0x2A0 bytes and stores it right behind them, high byte
// first: a CRC of 0x11223344 is written as 11 22 33 44.
void reseal(uint8_t *img) {
    uint32_t c = uint32_t(crc32(0L, img, 0x2A0));
    for (int i = 0; i < 4; i++) img[0x2A0 + i] = uint8_t(c >> (24 - 8 * i));
}

TEST(Idprom, RoundTripKeepsEveryFieldPerKind) {
    const dc_idprom_info_t in = sample();
    uint8_t img[DC_IDPROM_SIZE];
    char why[256];
    dc_idprom_info_t out;
    ASSERT_EQ(0, dc_create_card_raw_idprom(1, &in, img, sizeof(img), why, sizeof(why))) << why;
    ASSERT_EQ(0, dc_extract_card_idprom_content(1, img, sizeof(img), &out, why, sizeof(why))) << why;
    // The output record was never initialised, so equality needs the decoder to set the whole
    // record, unused string bytes included.
    EXPECT_EQ(0, memcmp(&in, &out, sizeof(in)));
    // A card image is not a chassis image and the other way round.
    EXPECT_EQ(22, dc_extract_chassis_idprom_content(img, sizeof(img), &out, why, sizeof(why)));
    EXPECT_NE(std::string(why).find("kind"), std::string::npos);
    ASSERT_EQ(0, dc_create_chassis_raw_idprom(&in, img, sizeof(img), why, sizeof(why)));
    ASSERT_EQ(0, dc_extract_chassis_idprom_content(img, sizeof(img), &out, why, sizeof(why)));
    EXPECT_EQ(0, memcmp(&in, &out, sizeof(in)));
    EXPECT_EQ(22, dc_extract_card_idprom_content(1, img, sizeof(img), &out, why, sizeof(why)));
}

TEST(Idprom, MalformedImagesAreRejectedWithReasonAndClearedRecord) {
    struct Case {
        const char *name;
        // Runs on a freshly encoded, valid image, so a case's damage never carries over into the
        // next.
        std::function<void(uint8_t *)> damage;
        // Length told to the decoder only; the encoder gets the true image size.
        uint32_t len;
        const char *reason_part;
    };
    // Rows that edit bytes reseal afterwards, except the checksum row, which leaves the old CRC in
    // place. The PID row fills 20 bytes, 0x14 to 0x27, which leaves the field without a
    // terminator.
    const Case cases[] = {
        {"short", [](uint8_t *) {}, DC_IDPROM_SIZE - 1, "length"},
        {"long", [](uint8_t *) {}, DC_IDPROM_SIZE + 1, "length"},
        {"magic", [](uint8_t *i) { i[0] ^= 1; reseal(i); }, DC_IDPROM_SIZE, "signature"},
        {"layout", [](uint8_t *i) { i[5] = 9; reseal(i); }, DC_IDPROM_SIZE, "layout"},
        {"checksum", [](uint8_t *i) { i[0x30] ^= 0x20; }, DC_IDPROM_SIZE, "checksum"},
        {"unterminated pid", [](uint8_t *i) { memset(i + 0x14, 'A', 20); reseal(i); }, DC_IDPROM_SIZE, "PID"},
        {"control byte in serial", [](uint8_t *i) { i[0x2C] = 0x07; reseal(i); }, DC_IDPROM_SIZE, "serial"},
        {"high byte in manufacturer", [](uint8_t *i) { i[0x50] = 0xC3; reseal(i); }, DC_IDPROM_SIZE, "manufacturer"},
    };
    const dc_idprom_info_t in = sample();
    for (const Case &c : cases) {
        // The extra byte keeps the "long" case, which claims DC_IDPROM_SIZE + 1 bytes, inside the
        // buffer.
        uint8_t img[DC_IDPROM_SIZE + 1] = {};
        char why[256] = "";
        ASSERT_EQ(0, dc_create_card_raw_idprom(1, &in, img, DC_IDPROM_SIZE, why, sizeof(why)));
        c.damage(img);
        dc_idprom_info_t out;
        // A nonzero fill makes the later comparison with a zero record show that the refusal
        // itself cleared the output.
        memset(&out, 0x5A, sizeof(out));
        EXPECT_EQ(22, dc_extract_card_idprom_content(1, img, c.len, &out, why, sizeof(why))) << c.name;
        EXPECT_NE(std::string(why).find(c.reason_part), std::string::npos) << c.name << ": " << why;
        dc_idprom_info_t zero{};
        EXPECT_EQ(0, memcmp(&out, &zero, sizeof(out))) << c.name;
    }
    char why[256];
    dc_idprom_info_t out;
    EXPECT_EQ(22, dc_extract_card_idprom_content(1, nullptr, DC_IDPROM_SIZE, &out, why, sizeof(why)));
}

TEST(Idprom, EncoderRefusesWhatTheImageCannotHold) {
    uint8_t img[DC_IDPROM_SIZE];
    char why[256];
    dc_idprom_info_t r = sample();
    EXPECT_EQ(22, dc_create_card_raw_idprom(1, &r, img, DC_IDPROM_SIZE - 1, why, sizeof(why)));
    memset(r.serial_num, 'S', 16);  // 16 characters, field holds 15
    r.serial_num[16] = 0;
    EXPECT_EQ(22, dc_create_card_raw_idprom(1, &r, img, sizeof(img), why, sizeof(why)));
    EXPECT_NE(std::string(why).find("serial"), std::string::npos);
    // Restores a valid serial number, so the PID is the only field at its limit in the next
    // encode.
    r = sample();
    memset(r.pid, 'P', 19);  // the longest PID fits
    r.pid[19] = 0;
    EXPECT_EQ(0, dc_create_card_raw_idprom(1, &r, img, sizeof(img), why, sizeof(why))) << why;
    // The PID is patched inside the finished image. The extraction below checks the checksum too,
    // so the update must leave the image correctly sealed.
    EXPECT_EQ(0, dc_update_card_idprom_pid_field(img, sizeof(img), "NEW-PID", why, sizeof(why))) << why;
    dc_idprom_info_t out;
    ASSERT_EQ(0, dc_extract_card_idprom_content(1, img, sizeof(img), &out, why, sizeof(why)));
    EXPECT_STREQ("NEW-PID", out.pid);
    // These are 20 characters, one more than the longest PID accepted above.
    EXPECT_EQ(22, dc_update_card_idprom_pid_field(img, sizeof(img), "01234567890123456789", why, sizeof(why)));
}

TEST(Idprom, TextDumpsCutOnWholeLines) {
    uint8_t img[40];
    for (unsigned i = 0; i < sizeof(img); i++) img[i] = uint8_t(i);
    char out[64];
    // The result is the full length needed, not the length written: 40 bytes make three lines, so
    // 15 + 120 + 3 = 138, although the buffer holds 64.
    int need = idprom_hex(img, sizeof(img), out, sizeof(out));
    EXPECT_EQ(need, 3 * 5 + 40 * 3 + 3);  // "%04x:" + " xx" per byte + "\n" per line
    // The first line takes 5 + 48 + 1 = 54 characters. A second would not fit in 64, so it is left
    // out entirely rather than cut.
    EXPECT_STREQ("0000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n", out);
    dc_idprom_info_t r = sample();
    char text[512];
    ASSERT_GT(dc_print_card_idprom_content(&r, text, sizeof(text)), 0);
    EXPECT_NE(std::string(text).find("PID: PQX-7K-LC-36X400G\n"), std::string::npos);
}

} // namespace

namespace {

// The supply's image is its own 196-byte layout: a longer read decodes the same, damage does not.
TEST(Idprom, PowerSupplyImageRoundTripsInItsShortLayout) {
    dc_idprom_info_t in{};
    in.hw_version = 0x00010002;
    in.board_type = 0xab010100;
    strcpy(in.pid, "PWR-2KW-AC-SIM");
    strcpy(in.serial_num, "ART12345678");
    uint8_t img[256];
    // Fills the space behind the image with 0xFF, so decoding all 256 bytes below shows that the
    // tail does not disturb the result.
    memset(img, 0xFF, sizeof img);
    char why[256];
    ASSERT_EQ(0, dc_create_ps_raw_idprom(&in, img, DC_PS_IDPROM_SIZE, why, sizeof why)) << why;
    dc_idprom_info_t out;
    ASSERT_EQ(0, dc_extract_ps_idprom_content(img, sizeof img, &out, why, sizeof why)) << why;
    EXPECT_EQ(0xab010100u, out.board_type);
    EXPECT_EQ(0x00010002u, out.hw_version);
    EXPECT_STREQ("PWR-2KW-AC-SIM", out.pid);
    EXPECT_STREQ("ART12345678", out.serial_num);
    EXPECT_EQ(22, dc_extract_ps_idprom_content(img, DC_PS_IDPROM_SIZE - 1, &out, why, sizeof why));
    img[0x30] ^= 1; // inside the sealed part
    EXPECT_EQ(22, dc_extract_ps_idprom_content(img, sizeof img, &out, why, sizeof why));
    EXPECT_NE(std::string(why).find("checksum"), std::string::npos) << why;
    EXPECT_EQ(0u, out.board_type);
}

} // namespace
