// Intel-HEX and S-record readers. One pass, one line at a time, no allocation. Every field is
// checked strictly: a line is either exactly a record or refused with a reason naming its line.
#include "psu_fw_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>

namespace {

struct Why {
    char text[128] = "";
    void set(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
    }
};

struct Line {
    char buf[PSU_FW_LINE_MAX];
    size_t len = 0;
};

// Reads one line without its CR/LF ending. Reads byte by byte so that a NUL inside the line
// is seen as the bad character it is rather than silently ending the text. A CR ends a line only
// right before its LF or at the end of the file: one anywhere else would hide what follows it
// (a file with CR-only line ends would load its first record and nothing else).
int read_line(FILE *in, Line &line, Why &why) {
    line.len = 0;
    int c = EOF;
    bool any = false;
    bool too_long = false;
    while ((c = getc(in)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (line.len < sizeof line.buf - 1)
            line.buf[line.len++] = static_cast<char>(c);
        else
            too_long = true; // keep consuming so that the next read starts on the next line
    }
    if (!any) {
        if (ferror(in)) {
            why.set("read error");
            return PSU_FW_REC_READ_ERROR;
        }
        return PSU_FW_REC_EOF;
    }
    if (too_long) {
        why.set("line longer than %d characters", PSU_FW_LINE_MAX - 1);
        return PSU_FW_REC_MALFORMED;
    }
    if (line.len > 0 && line.buf[line.len - 1] == '\r')
        --line.len;
    line.buf[line.len] = '\0';
    if (const void *cr = std::memchr(line.buf, '\r', line.len)) {
        why.set("CR inside the line at column %zu", static_cast<size_t>(static_cast<const char *>(cr) - line.buf) + 1);
        return PSU_FW_REC_MALFORMED;
    }
    if (line.len == 0) {
        why.set("empty line");
        return PSU_FW_REC_EMPTY;
    }
    return PSU_FW_REC_OK;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads digits hex digits at pos; false at the first character that is not a hex digit.
bool hex_field(const Line &line, size_t pos, size_t digits, uint32_t &value, const char *field, Why &why) {
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        int d = pos + i < line.len ? hex_digit(line.buf[pos + i]) : -1;
        if (d < 0) {
            why.set("%s: bad hex digit at column %zu", field, pos + i + 1);
            return false;
        }
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    return true;
}

bool hex_bytes(const Line &line, size_t pos, uint8_t *out, int count, Why &why) {
    for (int i = 0; i < count; ++i) {
        uint32_t v;
        if (!hex_field(line, pos + 2 * static_cast<size_t>(i), 2, v, "data", why))
            return false;
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// The next line of a record kind whose lines begin with lead and are longer than min_len.
int record_line(const void *rec, FILE *in, Line &line, char lead, size_t min_len, const char *kind, Why &why) {
    if (rec == nullptr || in == nullptr) {
        why.set("no record or file");
        return PSU_FW_REC_NULL;
    }
    int rc = read_line(in, line, why);
    if (rc == PSU_FW_REC_OK && (line.len <= min_len || line.buf[0] != lead)) {
        why.set("not %s", kind);
        rc = PSU_FW_REC_MALFORMED;
    }
    return rc;
}

// Hands the parsed record out only when its checksum is the one its fields call for.
template <typename R> int accept_record(R *out, const R &r, unsigned want, Why &why) {
    if (want != r.checksum) {
        why.set("checksum 0x%02X, expected 0x%02X", r.checksum, want);
        return PSU_FW_REC_MALFORMED;
    }
    *out = r;
    return PSU_FW_REC_OK;
}

int read_ihex(IHexRecord *rec, FILE *in, Why &why) {
    Line line;
    if (int rc = record_line(rec, in, line, ':', 8, "an Intel HEX record", why); rc != PSU_FW_REC_OK)
        return rc;
    uint32_t count, address, type, checksum;
    if (!hex_field(line, 1, 2, count, "count", why) || !hex_field(line, 3, 4, address, "address", why) ||
        !hex_field(line, 7, 2, type, "type", why))
        return PSU_FW_REC_MALFORMED;
    if (line.len != 2 * count + 11) {
        why.set("count %u needs %u characters, line has %zu", count, 2 * count + 11, line.len);
        return PSU_FW_REC_MALFORMED;
    }
    IHexRecord r{};
    r.address = static_cast<uint16_t>(address);
    r.type = static_cast<int>(type);
    r.dataLen = static_cast<int>(count);
    if (!hex_bytes(line, 9, r.data, r.dataLen, why) || !hex_field(line, 9 + 2 * count, 2, checksum, "checksum", why))
        return PSU_FW_REC_MALFORMED;
    r.checksum = static_cast<uint8_t>(checksum);
    return accept_record(rec, r, static_cast<unsigned>(Checksum_IHexRecord(&r)), why);
}

// Address digits of each S-record type.
constexpr int kSrecAddressDigits[10] = {4, 4, 6, 8, 8, 4, 6, 8, 6, 4};

int read_srec(SRecord *rec, FILE *in, Why &why) {
    Line line;
    if (int rc = record_line(rec, in, line, 'S', 2, "an S-record", why); rc != PSU_FW_REC_OK)
        return rc;
    uint32_t type, count, address, checksum;
    if (!hex_field(line, 1, 1, type, "type", why) || !hex_field(line, 2, 2, count, "count", why))
        return PSU_FW_REC_MALFORMED;
    if (type > 9) {
        why.set("record type S%X", type);
        return PSU_FW_REC_MALFORMED;
    }
    const int a = kSrecAddressDigits[type];
    const int d = 2 * static_cast<int>(count) - a - 2;
    if (d < 0 || d > 64) {
        why.set("count %u gives %d data digits (0 to 64)", count, d);
        return PSU_FW_REC_MALFORMED;
    }
    if (line.len != static_cast<size_t>(a + d + 6)) {
        why.set("count %u needs %d characters, line has %zu", count, a + d + 6, line.len);
        return PSU_FW_REC_MALFORMED;
    }
    SRecord r{};
    r.type = static_cast<int>(type);
    r.dataLen = d / 2;
    if (!hex_field(line, 4, static_cast<size_t>(a), address, "address", why) ||
        !hex_bytes(line, 4 + static_cast<size_t>(a), r.data, r.dataLen, why) ||
        !hex_field(line, 4 + static_cast<size_t>(a + d), 2, checksum, "checksum", why))
        return PSU_FW_REC_MALFORMED;
    r.address = address;
    r.checksum = static_cast<uint8_t>(checksum);
    return accept_record(rec, r, Checksum_SRecord(&r), why);
}

using File = std::unique_ptr<FILE, int (*)(FILE *)>;

// Only a regular file: a FIFO would hold open() (hence O_NONBLOCK) and a device such as /dev/zero
// would feed the reader for ever.
File open_image(const char *path) {
    FILE *f = nullptr;
    const int fd = path != nullptr ? ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    struct stat sb {};
    if (fd >= 0 && fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode))
        f = ::fdopen(fd, "r");
    if (f == nullptr) {
        if (fd >= 0)
            ::close(fd);
        std::printf("Cannot open file %s%s.\n", path != nullptr ? path : "(null)",
                    fd >= 0 ? ": not a regular file" : "");
    }
    return File(f, [](FILE *p) { return p != nullptr ? std::fclose(p) : 0; });
}

int clamp_len(int len, int max) { return std::clamp(len, 0, max); }

} // namespace

extern "C" {

int Read_IHexRecord(IHexRecord *rec, FILE *in) {
    Why why;
    return read_ihex(rec, in, why);
}

int Checksum_IHexRecord(const IHexRecord *rec) {
    if (rec == nullptr)
        return -1;
    const int n = clamp_len(rec->dataLen, 255);
    unsigned sum = static_cast<unsigned>(n) + (rec->address >> 8u) + (rec->address & 0xFFu) +
                   static_cast<unsigned>(rec->type);
    for (int i = 0; i < n; ++i)
        sum += rec->data[i];
    return static_cast<int>((~sum + 1u) & 0xFFu);
}

void Print_IHexRecord(const IHexRecord *rec) {
    if (rec == nullptr)
        return;
    std::printf("Intel HEX8 Record Type: \t%d\n", rec->type);
    std::printf("Intel HEX8 Record Address: \t0x%2.4X\n", rec->address);
    std::printf("Intel HEX8 Record Data: \t{");
    const int n = clamp_len(rec->dataLen, 255);
    for (int i = 0; i < n; ++i)
        std::printf(i + 1 < n ? "0x%02X, " : "0x%02X", rec->data[i]);
    std::printf("}\n");
    std::printf("Intel HEX8 Record Checksum: \t0x%2.2X\n", rec->checksum);
}

int psu_load_fw_ihex(uint8_t *image, const char *path, uint32_t start, uint32_t end) {
    if (image == nullptr || end < start) {
        std::printf("Intel HEX load of %s: no image buffer or bad window 0x%x..0x%x\n", path ? path : "(null)", start,
                    end);
        return -1;
    }
    File f = open_image(path);
    if (!f)
        return -1;
    uint64_t base = 0;
    unsigned line_no = 0;
    bool end_record = false;
    IHexRecord rec;
    Why why;
    int rc;
    while ((rc = read_ihex(&rec, f.get(), why)) == PSU_FW_REC_OK) {
        ++line_no;
        switch (rec.type) {
        case 0: {
            // Store only the part of the record inside the window: the caller's buffer ends there.
            const uint64_t first = base + rec.address, last = first + static_cast<uint64_t>(rec.dataLen);
            const uint64_t lo = std::max<uint64_t>(first, start), hi = std::min<uint64_t>(last, end);
            if (lo < hi)
                std::memcpy(image + (lo - start), rec.data + (lo - first), hi - lo);
            break;
        }
        case 2:
        case 4:
            if (rec.dataLen != 2) {
                std::printf("Intel HEX line %u: address record with %d data bytes\n", line_no, rec.dataLen);
                return -1;
            }
            base = (uint64_t{rec.data[0]} * 256u + rec.data[1]) * (rec.type == 2 ? 16u : 65536u);
            std::printf("Base Addr: 0x%08x.\n", static_cast<unsigned>(base));
            break;
        case 1:
            end_record = true;
            break; // reading goes on after the end-of-file record
        case 5:
            break;
        default:
            std::printf("Invalid Intel IHex type %d\n", rec.type);
            break;
        }
    }
    // A file cut short loses its end-of-file record: without it the image may be incomplete.
    if (rc == PSU_FW_REC_EOF && !end_record) {
        std::printf("Intel HEX: no end-of-file record after line %u\n", line_no);
        return -1;
    }
    if (rc == PSU_FW_REC_EOF)
        return 0;
    std::printf("Intel HEX line %u: %s\n", line_no + 1, why.text);
    return -1;
}

int Read_SRecord(SRecord *rec, FILE *in) {
    Why why;
    return read_srec(rec, in, why);
}

uint8_t Checksum_SRecord(const SRecord *rec) {
    if (rec == nullptr)
        return 0;
    const int a = rec->type >= 0 && rec->type <= 9 ? kSrecAddressDigits[rec->type] : 8;
    const int n = clamp_len(rec->dataLen, 32);
    unsigned sum = static_cast<unsigned>(n + a / 2 + 1);
    for (int shift = 0; shift < 32; shift += 8)
        sum += (rec->address >> shift) & 0xFFu;
    for (int i = 0; i < n; ++i)
        sum += rec->data[i];
    return static_cast<uint8_t>(~sum & 0xFFu);
}

int psu_load_fw_srec(uint8_t *image, const char *path) {
    if (image == nullptr) {
        std::printf("S-record load of %s: no image buffer\n", path ? path : "(null)");
        return -1;
    }
    File f = open_image(path);
    if (!f)
        return -1;
    std::memset(image, 0xFF, PSU_FW_SREC_IMAGE_SIZE);
    unsigned line_no = 0;
    SRecord rec;
    Why why;
    int rc;
    while ((rc = read_srec(&rec, f.get(), why)) == PSU_FW_REC_OK) {
        ++line_no;
        if (rec.type != 3)
            continue;
        // Word-addressed image: address a is byte offset 2a. Refuse, never cut, a record that
        // does not fit: a silently shortened firmware is worse than a refused upgrade.
        const uint64_t offset = uint64_t{rec.address} * 2u;
        if (offset + static_cast<uint64_t>(rec.dataLen) > PSU_FW_SREC_IMAGE_SIZE) {
            why.set("S3 record at 0x%08x (%d bytes) lies outside the %u-byte image", rec.address, rec.dataLen,
                    PSU_FW_SREC_IMAGE_SIZE);
            rc = PSU_FW_REC_MALFORMED;
            --line_no;
            break;
        }
        std::memcpy(image + offset, rec.data, static_cast<size_t>(rec.dataLen));
    }
    if (rc == PSU_FW_REC_EOF)
        return 0;
    std::printf("S-record line %u: %s\n", line_no + 1, why.text);
    std::printf("rc %d\n", rc);
    return -1;
}

} // extern "C"
