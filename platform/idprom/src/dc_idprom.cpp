// IDPROM image codec. Images are outside input (read from EEPROMs and peers): every field is
// checked before it is used and a bad image gives a reason, never a partial record.
#include "dc_idprom.h"

#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

namespace {

// Converts between raw big-endian IDPROM images and the decoded record. The exported functions
// choose an image kind and pass to decode and encode, or to the shorter power supply pair; text
// fields go through tables shared by both directions. Decoding checks length, header, checksum and
// texts in that order and fills a local record that is copied out only on success. Encoding builds
// a local image, seals it with the checksum last and then copies it out. Failures return 22 with a
// reason, and no state is kept between calls.
constexpr uint32_t kOffMagic = 0x000, kOffLayout = 0x004, kOffKind = 0x006, kOffHwVer = 0x008,
                   kOffBoard = 0x00C, kOffAltBoard = 0x010, kOffMac = 0x074, kOffMacSize = 0x07C,
                   kOffChange = 0x080, kOffCrc = 0x2A0;
// 0x2A0 is 672, and the 4 checksum bytes bring it to 676.
static_assert(kOffCrc + 4 == DC_IDPROM_SIZE, "checksum closes the image");

// Ties a text's place in the image to its place in the record by byte offsets, so that one loop
// can handle fields of different sizes.
struct TextField {
    uint32_t off;
    uint32_t width;                      // bytes in the image, terminator included
    size_t rec_off;
    // The size of the record's array bounds reads from the record. It is one byte more than width
    // except for the PID, where both are 20.
    size_t rec_size;
    const char *name;
};

// The fields follow one another without gaps from 0x014 to 0x074. Table order also decides which
// of several bad fields is reported.
constexpr TextField kTexts[] = {
    {0x014, 20, offsetof(dc_idprom_info_t, pid), sizeof(dc_idprom_info_t::pid), "PID"},
    {0x028, 4, offsetof(dc_idprom_info_t, vid), sizeof(dc_idprom_info_t::vid), "version id"},
    {0x02C, 16, offsetof(dc_idprom_info_t, serial_num), sizeof(dc_idprom_info_t::serial_num), "serial number"},
    {0x03C, 20, offsetof(dc_idprom_info_t, part_num), sizeof(dc_idprom_info_t::part_num), "part number"},
    {0x050, 20, offsetof(dc_idprom_info_t, manufacturer), sizeof(dc_idprom_info_t::manufacturer), "manufacturer"},
    {0x064, 8, offsetof(dc_idprom_info_t, top_assy_rev), sizeof(dc_idprom_info_t::top_assy_rev), "top assembly revision"},
    {0x06C, 8, offsetof(dc_idprom_info_t, deviation), sizeof(dc_idprom_info_t::deviation), "deviation"},
};
static_assert(0x06C + 8 == kOffMac, "texts end where the MAC starts");

// Callers may pass no reason buffer; the message is then dropped. Otherwise it is cut to size and
// terminated.
void say(char *reason, uint32_t size, const char *fmt, ...) {
    if (!reason || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, size, fmt, ap);
    va_end(ap);
}

// Most significant byte first: 01 02 gives 0x0102, or 258. The result has 32 bits, so n may be at
// most 4; the 64-bit field is read in two halves.
uint32_t get_be(const uint8_t *p, unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; i++) v = (v << 8) | p[i];
    return v;
}
// Fills from the last byte backwards, low byte first; bits of v above n bytes are dropped.
void put_be(uint8_t *p, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; i++) p[n - 1 - i] = uint8_t(v >> (8 * i));
}

// Stops just before the stored checksum, which cannot be part of its own input.
uint32_t image_crc(const uint8_t *raw) { return uint32_t(crc32(0L, raw, kOffCrc)); }

// The bytes are taken as unsigned so that values from 0x80 up compare as large, not negative. An
// empty text passes.
bool printable(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// The text fields of an image into the record: 0, or 22 with the reason.
int take_texts(std::span<const TextField> fields, const uint8_t *raw, dc_idprom_info_t &out, char *reason, uint32_t rsize) {
    for (const TextField &f : fields) {
        const char *src = reinterpret_cast<const char *>(raw + f.off);
        // The search is limited to the field, so a missing terminator cannot run into the next
        // one. Bytes after the first NUL are not examined.
        const void *nul = memchr(src, 0, f.width);
        if (!nul) {
            say(reason, rsize, "IDPROM %s field is not terminated", f.name);
            return 22;
        }
        std::string_view text(src, size_t(static_cast<const char *>(nul) - src));
        if (!printable(text)) {
            say(reason, rsize, "IDPROM %s field holds a non-printable byte", f.name);
            return 22;
        }
        // The terminator is not copied: out must arrive zeroed. The text is at most width - 1
        // bytes, which leaves room for a NUL in each record array.
        memcpy(reinterpret_cast<char *>(&out) + f.rec_off, text.data(), text.size());
    }
    return 0;
}

// The record's text fields into an image: 0, or 22 with the reason; nothing is cut.
int put_texts(std::span<const TextField> fields, const dc_idprom_info_t &rec, uint8_t *img, char *reason, uint32_t rsize) {
    for (const TextField &f : fields) {
        const char *src = reinterpret_cast<const char *>(&rec) + f.rec_off;
        // Bounded by the record array, so an unterminated one is not read past its end. It then
        // yields n = rec_size, which is at least width and is refused below.
        size_t n = strnlen(src, f.rec_size);
        // The image needs room for the NUL: a serial number of 15 characters fits its 16 bytes,
        // one of 16 does not.
        if (n >= f.width) {
            say(reason, rsize, "IDPROM %s longer than %u characters", f.name, f.width - 1);
            return 22;
        }
        if (!printable(std::string_view(src, n))) {
            say(reason, rsize, "IDPROM %s holds a non-printable byte", f.name);
            return 22;
        }
        // Only the characters are copied; the caller's zeroed image supplies terminator and
        // padding.
        memcpy(img + f.off, src, n);
    }
    return 0;
}

int decode(uint16_t kind, const uint8_t *raw, uint32_t len, dc_idprom_info_t *rec, char *reason, uint32_t rsize) {
    if (!raw || !rec) {
        say(reason, rsize, "NULL IDPROM image or record");
        return 22;
    }
    // Cleared before the remaining checks, so a caller that ignores an error finds zeros and not
    // the previous card's data.
    memset(rec, 0, sizeof(*rec));
    if (len != DC_IDPROM_SIZE) {
        say(reason, rsize, "IDPROM image length %u, expected %u", len, DC_IDPROM_SIZE);
        return 22;
    }
    // The header is checked before the checksum so that a foreign or wrong-kind image gets a
    // specific reason instead of a checksum mismatch.
    if (get_be(raw + kOffMagic, 4) != DC_IDPROM_MAGIC) {
        say(reason, rsize, "bad IDPROM signature 0x%08x", get_be(raw + kOffMagic, 4));
        return 22;
    }
    if (get_be(raw + kOffLayout, 2) != DC_IDPROM_LAYOUT_VERSION) {
        say(reason, rsize, "unsupported IDPROM layout version %u", get_be(raw + kOffLayout, 2));
        return 22;
    }
    // A chassis image given to the card decoder stops here with kind 2, expected 1.
    if (get_be(raw + kOffKind, 2) != kind) {
        say(reason, rsize, "IDPROM image kind %u, expected %u", get_be(raw + kOffKind, 2), kind);
        return 22;
    }
    uint32_t stored = get_be(raw + kOffCrc, 4), calc = image_crc(raw);
    if (stored != calc) {
        say(reason, rsize, "IDPROM checksum mismatch (stored 0x%08x, computed 0x%08x)", stored, calc);
        return 22;
    }
    // Filled apart from *rec: if the third text is bad, the first two must not show up in the
    // caller's record.
    dc_idprom_info_t out{};
    if (int rc = take_texts(kTexts, raw, out, reason, rsize)) return rc;
    out.hw_version = get_be(raw + kOffHwVer, 4);
    out.board_type = get_be(raw + kOffBoard, 4);
    out.alt_board_type = get_be(raw + kOffAltBoard, 4);
    memcpy(out.mac_base, raw + kOffMac, 6);
    out.mac_size = get_be(raw + kOffMacSize, 4);
    // The high half comes first and is widened before the shift, since shifting a 32-bit value by
    // 32 is undefined. Halves 1 and 2 give 0x100000002.
    out.hw_change_bits = (uint64_t(get_be(raw + kOffChange, 4)) << 32) | get_be(raw + kOffChange + 4, 4);
    *rec = out;
    return 0;
}

int encode(uint16_t kind, const dc_idprom_info_t *rec, uint8_t *raw, uint32_t len, char *reason, uint32_t rsize) {
    if (!rec || !raw) {
        say(reason, rsize, "NULL IDPROM image or record");
        return 22;
    }
    // A larger buffer is accepted; only its first 676 bytes are written.
    if (len < DC_IDPROM_SIZE) {
        say(reason, rsize, "IDPROM buffer of %u bytes, need %u", len, DC_IDPROM_SIZE);
        return 22;
    }
    // Starting from zeros provides the text padding and the reserved areas, and building here
    // leaves raw untouched if a text is refused.
    uint8_t img[DC_IDPROM_SIZE] = {};
    if (int rc = put_texts(kTexts, *rec, img, reason, rsize)) return rc;
    put_be(img + kOffMagic, DC_IDPROM_MAGIC, 4);
    put_be(img + kOffLayout, DC_IDPROM_LAYOUT_VERSION, 2);
    put_be(img + kOffKind, kind, 2);
    put_be(img + kOffHwVer, rec->hw_version, 4);
    put_be(img + kOffBoard, rec->board_type, 4);
    put_be(img + kOffAltBoard, rec->alt_board_type, 4);
    memcpy(img + kOffMac, rec->mac_base, 6);
    put_be(img + kOffMacSize, rec->mac_size, 4);
    put_be(img + kOffChange, rec->hw_change_bits, 8);
    // Has to be the last field written, because the checksum covers all the bytes before it.
    put_be(img + kOffCrc, image_crc(img), 4);
    memcpy(raw, img, sizeof(img));
    return 0;
}

// The power supply's own, shorter image: it must fit the 196 bytes that the smallest supplies
// carry. Header as above; hardware version, FRU type, PID, serial, CRC-32 of bytes 0x00-0xBF.
constexpr uint32_t kPsOffHwVer = 0x08, kPsOffFru = 0x0C, kPsOffPid = 0x10, kPsOffSerial = 0x24, kPsOffCrc = 0xC0;
// 0xC0 is 192, and the 4 checksum bytes bring it to 196.
static_assert(kPsOffCrc + 4 == DC_PS_IDPROM_SIZE, "checksum closes the supply's image");

// Only these two texts exist in a supply's image. The record's other texts stay empty after
// decoding, and encoding neither checks nor stores them.
constexpr TextField kPsTexts[] = {
    {kPsOffPid, 20, offsetof(dc_idprom_info_t, pid), sizeof(dc_idprom_info_t::pid), "PID"},
    {kPsOffSerial, 16, offsetof(dc_idprom_info_t, serial_num), sizeof(dc_idprom_info_t::serial_num), "serial number"},
};

int decode_ps(const uint8_t *raw, uint32_t len, dc_idprom_info_t *rec, char *reason, uint32_t rsize) {
    if (!raw || !rec) {
        say(reason, rsize, "NULL IDPROM image or record");
        return 22;
    }
    memset(rec, 0, sizeof(*rec));
    // Unlike the card and chassis decoder, this one takes longer input; bytes past the first 196
    // do not affect the result.
    if (len < DC_PS_IDPROM_SIZE) {
        say(reason, rsize, "power supply IDPROM image length %u, expected at least %u", len, DC_PS_IDPROM_SIZE);
        return 22;
    }
    // The three header fields share one message that prints them all, so the log shows which one
    // was wrong.
    if (get_be(raw + kOffMagic, 4) != DC_IDPROM_MAGIC || get_be(raw + kOffLayout, 2) != DC_IDPROM_LAYOUT_VERSION ||
        get_be(raw + kOffKind, 2) != DC_IDPROM_KIND_PS) {
        say(reason, rsize, "not a power supply IDPROM image (signature 0x%08x, layout %u, kind %u)",
            get_be(raw + kOffMagic, 4), get_be(raw + kOffLayout, 2), get_be(raw + kOffKind, 2));
        return 22;
    }
    const uint32_t stored = get_be(raw + kPsOffCrc, 4), calc = uint32_t(crc32(0L, raw, kPsOffCrc));
    if (stored != calc) {
        say(reason, rsize, "IDPROM checksum mismatch (stored 0x%08x, computed 0x%08x)", stored, calc);
        return 22;
    }
    dc_idprom_info_t out{};
    if (int rc = take_texts(kPsTexts, raw, out, reason, rsize)) return rc;
    out.hw_version = get_be(raw + kPsOffHwVer, 4);
    // The image holds a single type, which is given to both record fields.
    out.board_type = out.alt_board_type = get_be(raw + kPsOffFru, 4);
    *rec = out;
    return 0;
}

int encode_ps(const dc_idprom_info_t *rec, uint8_t *raw, uint32_t len, char *reason, uint32_t rsize) {
    if (!rec || !raw) {
        say(reason, rsize, "NULL IDPROM image or record");
        return 22;
    }
    if (len < DC_PS_IDPROM_SIZE) {
        say(reason, rsize, "IDPROM buffer of %u bytes, need %u", len, DC_PS_IDPROM_SIZE);
        return 22;
    }
    uint8_t img[DC_PS_IDPROM_SIZE] = {};
    if (int rc = put_texts(kPsTexts, *rec, img, reason, rsize)) return rc;
    put_be(img + kOffMagic, DC_IDPROM_MAGIC, 4);
    put_be(img + kOffLayout, DC_IDPROM_LAYOUT_VERSION, 2);
    put_be(img + kOffKind, DC_IDPROM_KIND_PS, 2);
    put_be(img + kPsOffHwVer, rec->hw_version, 4);
    // alt_board_type is not stored, so after a round trip it comes back equal to board_type.
    put_be(img + kPsOffFru, rec->board_type, 4);
    put_be(img + kPsOffCrc, uint32_t(crc32(0L, img, kPsOffCrc)), 4);
    memcpy(raw, img, sizeof(img));
    return 0;
}

int print(const char *what, const dc_idprom_info_t *rec, char *out, size_t outlen) {
    // A null buffer with size 0 is allowed, so a caller can ask for the length first and allocate
    // afterwards.
    if (!rec || (!out && outlen)) return -1;
    // snprintf returns the full length even when the output is cut, so a result of outlen or more
    // means truncation. Hardware version 0x00010002 prints as 1.2.
    return snprintf(out, outlen,
                    "%s IDPROM:\nPID: %s\nVID: %s\nSerial Number: %s\nPart Number: %s\nManufacturer: %s\n"
                    "Top Assembly Revision: %s\nDeviation: %s\nHW Version: %u.%u\nBoard Type: 0x%x\n"
                    "Alternate Board Type: 0x%x\nMAC Base: %02x:%02x:%02x:%02x:%02x:%02x\nMAC Block Size: %u\n"
                    "HW Change Bits: 0x%llx\n",
                    what, rec->pid, rec->vid, rec->serial_num, rec->part_num, rec->manufacturer,
                    rec->top_assy_rev, rec->deviation, rec->hw_version >> 16, rec->hw_version & 0xFFFF,
                    rec->board_type, rec->alt_board_type, rec->mac_base[0], rec->mac_base[1], rec->mac_base[2],
                    rec->mac_base[3], rec->mac_base[4], rec->mac_base[5], rec->mac_size,
                    (unsigned long long)rec->hw_change_bits);
}

} // namespace

extern "C" {

int dc_extract_card_idprom_content(uint32_t, const uint8_t *raw, uint32_t len, dc_idprom_info_t *rec,
                                   char *reason, uint32_t reason_size) {
    return decode(DC_IDPROM_KIND_CARD, raw, len, rec, reason, reason_size);
}
int dc_extract_chassis_idprom_content(const uint8_t *raw, uint32_t len, dc_idprom_info_t *rec, char *reason,
                                      uint32_t reason_size) {
    return decode(DC_IDPROM_KIND_CHASSIS, raw, len, rec, reason, reason_size);
}
int dc_extract_ps_idprom_content(const uint8_t *raw, uint32_t len, dc_idprom_info_t *rec, char *reason,
                                 uint32_t reason_size) {
    return decode_ps(raw, len, rec, reason, reason_size);
}
int dc_create_card_raw_idprom(uint32_t, const dc_idprom_info_t *rec, uint8_t *raw, uint32_t len, char *reason,
                              uint32_t reason_size) {
    return encode(DC_IDPROM_KIND_CARD, rec, raw, len, reason, reason_size);
}
int dc_create_chassis_raw_idprom(const dc_idprom_info_t *rec, uint8_t *raw, uint32_t len, char *reason,
                                 uint32_t reason_size) {
    return encode(DC_IDPROM_KIND_CHASSIS, rec, raw, len, reason, reason_size);
}
int dc_create_ps_raw_idprom(const dc_idprom_info_t *rec, uint8_t *raw, uint32_t len, char *reason,
                            uint32_t reason_size) {
    return encode_ps(rec, raw, len, reason, reason_size);
}

int dc_update_card_idprom_pid_field(uint8_t *raw, uint32_t len, const char *pid, char *reason,
                                    uint32_t reason_size) {
    if (!pid) {
        say(reason, reason_size, "NULL PID");
        return 22;
    }
    dc_idprom_info_t rec;
    // The whole image is decoded first, so a corrupt one is refused rather than given a fresh,
    // valid checksum.
    int rc = decode(DC_IDPROM_KIND_CARD, raw, len, &rec, reason, reason_size);
    if (rc) return rc;
    // 19 characters is the longest PID that leaves room for the terminator; this also keeps the
    // copy below inside the array.
    if (strlen(pid) >= sizeof(rec.pid)) {
        say(reason, reason_size, "IDPROM PID longer than %zu characters", sizeof(rec.pid) - 1);
        return 22;
    }
    // The old PID is wiped first because the copy brings no terminator: writing ABC over ABCDEF
    // would otherwise leave ABCDEF.
    memset(rec.pid, 0, sizeof(rec.pid));
    memcpy(rec.pid, pid, strlen(pid));
    // Rebuilds the image from the record, so bytes the record does not carry, such as the reserved
    // ones, come out as zero. encode also checks the new PID for non-printable bytes, and raw
    // changes only if it succeeds.
    return encode(DC_IDPROM_KIND_CARD, &rec, raw, len, reason, reason_size);
}

int dc_print_card_idprom_content(const dc_idprom_info_t *rec, char *out, size_t outlen) {
    return print("Card", rec, out, outlen);
}
int dc_print_chassis_idprom_content(const dc_idprom_info_t *rec, char *out, size_t outlen) {
    return print("Chassis", rec, out, outlen);
}

int idprom_hex(const uint8_t *raw, uint32_t len, char *out, size_t outlen) {
    if (!raw || (!out && outlen)) return -1;
    // need counts the whole dump and copied what was really written; they part at the first line
    // that does not fit.
    size_t need = 0, copied = 0;
    // The longest line is 58 characters: up to 8 offset digits, a colon, 16 groups of 3 and the
    // newline.
    char line[80];
    for (uint32_t off = 0; off < len; off += 16) {
        int n = snprintf(line, sizeof(line), "%04x:", off);
        for (uint32_t i = off; i < len && i < off + 16; i++) n += snprintf(line + n, sizeof(line) - n, " %02x", raw[i]);
        n += snprintf(line + n, sizeof(line) - n, "\n");
        // Whole lines only: a cut dump never ends in half a byte.
        if (copied == need && need + n < outlen) {
            memcpy(out + need, line, n);
            copied += n;
        }
        need += n;
    }
    if (outlen) out[copied] = '\0';
    // The length of the full dump, cut or not. A 676-byte image takes 42 lines of 54 and one of
    // 18, or 2286 characters, so the buffer needs 2287.
    return int(need);
}

} // extern "C"
