// Helpers of the regulator operations: reason texts and the bounded configuration-file reader.
#pragma once

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace swd_pizza {

// A configuration file never needs more than its records' worth of lines.
constexpr uint32_t kMaxConfigBytes = 200 * 256;

// No argument may point into err, because vsnprintf would read the buffer while writing it; copy
// such a text first.
inline void put_err(char *err, uint32_t len, const char *fmt, ...) {
    if (!err || !len) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, len, fmt, ap);
    va_end(ap);
}

// Takes one field and leaves p just behind it, so calls can be chained along a line. The 0x prefix
// is optional and the digits are hexadecimal either way: "10" gives 16.
inline bool hex_field(const char *&p, const char *end, uint32_t &out) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char *s = p;
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    const char *digits = p;
    uint64_t v = 0;
    while (p < end && std::isxdigit(static_cast<unsigned char>(*p))) {
        v = v * 16 + (std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::tolower(*p) - 'a' + 10));
        // Tested after each digit, so v stays below 36 bits and the 64-bit sum cannot wrap.
        if (v > 0xFFFFFFFFu) return false;
        ++p;
    }
    // A bare "0x" has no digits and "12g" has a bad tail, so both fail. A '\r' may follow, which
    // admits CRLF files.
    if (p == digits || (p < end && *p != ' ' && *p != '\t' && *p != '\r')) {
        p = s;
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

inline bool blank(const char *p, const char *end) {
    for (; p < end; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r') return false;
    return true;
}

inline int load_file(const char *path, std::string &text, char *err, uint32_t len, const char *tag) {
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        std::printf("%s- error opening file:%s ", tag, path);
        put_err(err, len, "%s- error opening file:%s ", tag, path);
        return 1;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Tested before the append, so text never grows past the limit. Bytes already in text
        // count too, so callers pass an empty string.
        if (text.size() + n > kMaxConfigBytes) {
            std::fclose(f);
            put_err(err, len, "%s- config file %s larger than %u bytes", tag, path, kMaxConfigBytes);
            return 1;
        }
        text.append(buf, n);
    }
    std::fclose(f);
    return 0;
}

} // namespace swd_pizza
