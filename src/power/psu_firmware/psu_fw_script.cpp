// Bel 2RU firmware script: one PMBus step per line (writes, block writes, read-back compares) with
// delays, progress marks, log lines and an error target. The script is outside input: every byte
// index is bounded by the bytes the line holds, and the window and line buffers by their sizes.
#include <cstdio>
#include <cstring>
#include <memory>

#include "psu_fw_internal.h"

using psu_fw::say;
using psu_fw::trace;
using psu_fw::TP_ERR;
using psu_fw::TP_INFO;

namespace {

// The newline counts, so a line may hold 254 characters before it.
constexpr size_t kLineMax = 255; // characters of a line, its end included
constexpr uint32_t kBlockMax = 19; // count byte and data fill the five window registers

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

// Returns -1 for anything that is not a hex digit, which read uses to end a number.
int hexval(int c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// One line: its type and its bytes. 0 ok, -2 end of file, 1 too long.
struct Line {
    char type = 0;
    // 129 bytes. The longest line has 254 characters after its type, which make 127 pairs, so n
    // cannot run past the end.
    uint8_t b[kLineMax / 2 + 2] = {};
    size_t n = 0;
    // Printed with %s, so a zero byte among the data ends the visible text early.
    char text[sizeof b + 1] = {}; // the bytes as a string

    int read(FILE *in) {
        char raw[kLineMax + 1];
        size_t len = 0;
        int c = EOF;
        while ((c = std::getc(in)) != EOF) {
            // Tested before the character is stored. The rest of the long line stays unread, so
            // the caller has to stop instead of reading on.
            if (len == kLineMax) return 1;
            raw[len++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        // Only an end of file with nothing read counts as the end; a last line without a newline
        // is still parsed.
        if (len == 0) return -2;
        type = raw[0];
        n = 0;
        // Each pair is read as a hexadecimal number: a character that is not a hex digit ends it.
        for (size_t i = 1; i < len; i += 2) {
            int hi = hexval(static_cast<unsigned char>(raw[i]));
            int lo = i + 1 < len ? hexval(static_cast<unsigned char>(raw[i + 1])) : -1;
            // A lone digit stands for itself: "P5" gives 5. A newline after complete pairs forms a
            // pair of its own and adds a zero byte, so "P32" with its newline gives 0x32 and 0.
            b[n++] = static_cast<uint8_t>(hi < 0 ? 0 : lo < 0 ? hi : hi * 16 + lo);
        }
        std::memcpy(text, b, n);
        text[n] = '\0';
        return 0;
    }
};

} // namespace

// Opens the supply, unpacks the script into a staging directory and runs it line by line. A bus
// failure returns its code at once, while a failed compare first looks for the next X line. Steps
// already sent are not undone.
extern "C" int psu_upgrade_fw_bel_2ru(int psu, const char *path, psu_fw_progress_fn *progress, char *err, uint32_t err_len) {
    char s[256] = "";
    pmbio_dev_t dev{};
    uint32_t win[PSU_FW_WINDOW_MAX] = {};
    int rc = psu_fw::open_psu(dev, win, psu, 1, s, sizeof s, err, err_len);
    if (rc) return rc;
    if (!path || !std::strstr(path, ".gz")) {
        say(err, err_len, "1. Invalid PSU FPD file format (%s)", path ? path : "(null)");
        return -1;
    }
    trace(TP_INFO, "[PSU_FW INFO]: Uncompressing FPD file: %s\n", path);
    // Declared before the file handle, so the script is closed before the directory object is
    // destroyed.
    psu_fw::StageDir sd;
    std::string why;
    char name[32];
    std::snprintf(name, sizeof name, "psu_%d_fpd.txt", psu);
    if (!sd.make(why) || !psu_fw::gunzip_to(path, sd, name, why))
        return psu_fw::stage_failed(why, err, err_len);
    std::unique_ptr<FILE, FileCloser> in(std::fopen(sd.file(name).c_str(), "re"));
    if (!in) {
        say(err, err_len, "Cannot open file %s ", path);
        trace(TP_ERR, "[PSU_FW ERR]: Cannot open file %s \n", path);
        return 1;
    }
    // Stays in force for all later W lines until another T line changes it.
    uint32_t delay_ms = 0;
    bool failed = false;
    Line l;
    for (int ln = 1;; ++ln) {
        int r = l.read(in.get());
        if (r == -2) break;
        if (r == 1) {
            say(err, err_len, "line %d longer than %zu characters", ln, kLineMax);
            trace(TP_ERR, "[PSU_FW ERR]: line %d longer than %d characters\n", ln, static_cast<int>(kLineMax));
            return 1;
        }
        // After a failed compare nothing more is sent: lines are skipped up to the first X, whose
        // text is printed before the return.
        if (failed) {
            if (l.type != 'X') continue;
            trace(TP_INFO, "[PSU_FW INFO]: X: %s line:%d \n", l.text, ln);
            std::printf("X(line:%d): %s \n", ln, l.text);
            return 1;
        }
        switch (l.type) {
        case 'H': trace(TP_INFO, "[PSU_FW INFO]: HEADER:%s\n", l.text); continue;
        case 'L':
            trace(TP_INFO, "[PSU_FW INFO]: Log: %s\n", l.text);
            std::printf("Log: %s\n", l.text);
            continue;
        case 'M':
        case 'X': continue;
        case 'P': {
            // The byte is hexadecimal, so "P32" reports 50 percent. A line without bytes counts as
            // 0.
            const int pct = l.n ? l.b[0] : 0;
            std::printf("%d percent done ln:%d \n", pct, ln);
            trace(TP_INFO, "[PSU_FW INFO]: 0x%x percent done ln:%d\n", pct, ln);
            psu_fw::report(progress, psu, 1, pct);
            continue;
        }
        case 'T':
            // Low byte first: "TE803" gives 0xE8 + 256 * 3 = 1000 ms.
            delay_ms = (l.n > 0 ? l.b[0] : 0) + 256u * (l.n > 1 ? l.b[1] : 0);
            trace(TP_INFO, "[PSU_FW INFO]: set timeout to %d msec ln:%d\n", delay_ms, ln);
            continue;
        // Leaves the switch for the code below; the other types continue with the next line and so
        // skip the delay.
        case 'W': break;
        default: trace(TP_ERR, "[PSU_FW ERR]: Error code %d ln:%d\n", static_cast<int>(static_cast<unsigned char>(l.type)), ln); continue;
        }
        // W: L, read length, command, data. Every index below is checked against the bytes parsed.
        auto malformed = [&](const char *what) {
            say(err, err_len, "Invalid W line %d: %s", ln, what);
            trace(TP_ERR, "[PSU_FW ERR]: Invalid W line %d: %s\n", ln, what);
            return 1;
        };
        if (l.n < 3) return malformed("fewer than three bytes");
        // L counts the command and what follows it, and rl selects the kind of step: 2 for a read,
        // 0 for a write.
        const uint32_t L = l.b[0], rl = l.b[1], cmd = l.b[2];
        if (rl == 2 && cmd == 0xF6) {
            if (l.n < 5) return malformed("compare value missing");
            dev.command = 0xF6;
            dev.dlen = 2;
            dev.data = 0;
            if ((rc = pmbio_read(&dev, s, sizeof s)) != 0) {
                say(err, err_len, "PSU_FW_LIB- pmbio_read() ln:%d fail-(%s) rc:0x%x", ln, s, rc);
                trace(TP_ERR, "[PSU_FW ERR]: pmbio_read() ln:%d fail-(%s) rc:0x%x\n", ln, s, rc);
                return rc;
            }
            // Low byte first: 34 12 on the line expects 0x1234. A mismatch only sets the flag
            // here, and the search for X begins with the next line.
            const uint32_t expected = l.b[3] + 256u * l.b[4];
            if (dev.data != expected) {
                say(err, err_len, "data mismatch read :0x%x expected  :0x%x \n", dev.data, expected);
                failed = true;
            }
        } else if (rl == 2) {
            // no transaction
        } else if (rl == 0 && cmd == 0xF7) {
            // L also counts the command and the count byte, so L = 6 means four data bytes, and
            // the count on the line must be 4 too.
            const uint32_t count = L >= 2 ? L - 2 : 0;
            if (L < 3 || l.n < 4 || l.b[3] != count) {
                trace(TP_ERR, "[PSU_FW ERR]: Warning invalid size %d %d\n", l.n >= 4 ? l.b[3] : 0, static_cast<int>(L) - 2);
                say(err, err_len, "Warning invalid size %d %d line %d", l.n >= 4 ? l.b[3] : 0, static_cast<int>(L) - 2, ln);
                return 1;
            }
            // Has to precede the copy: w holds 20 bytes, one of them the count.
            if (count > kBlockMax) return malformed("block count above 19");
            if (l.n < 4 + count) return malformed("block data missing");
            uint8_t w[20] = {};
            w[0] = static_cast<uint8_t>(count);
            std::memcpy(w + 1, l.b + 4, count);
            uint32_t vals[5];
            // Packs the count and data low byte first, with zeros behind. Count 4 with AA BB CC DD
            // gives 0xCCBBAA04 and 0x000000DD. All five words are handed over, and dlen tells how
            // many data bytes count.
            for (int i = 0; i < 5; ++i) vals[i] = w[4 * i] | w[4 * i + 1] << 8 | w[4 * i + 2] << 16 | static_cast<uint32_t>(w[4 * i + 3]) << 24;
            dev.command = 0xF7;
            dev.dlen = count;
            if ((rc = pmbio_write_multi_byte(&dev, vals, win, 5, s, sizeof s)) != 0) {
                say(err, err_len, "PSU_FW_LIB- ln:%d pmbio_write_multi_byte() fail-(%s) rc:0x%x", ln, s, rc);
                trace(TP_ERR, "[PSU_FW ERR]: pmbio_write_multi_byte() ln:%d fail-(%s) rc:0x%x\n", ln, s, rc);
                return rc;
            }
        } else if (rl == 0) {
            // Comes first because L is unsigned and L - 2 would wrap around. With the next check L
            // lies between 2 and 5, so one to four bytes follow the command and fit the 32-bit
            // data word.
            if (L < 2) return malformed("no data after the command");
            if (L - 2 > 3) {
                trace(TP_ERR, "[PSU_FW ERR]: Invalid write size(%d) for word write ln:%d \n", static_cast<int>(L - 2), ln);
                say(err, err_len, "Invalid write size(%d) for word write ln:%d ", static_cast<int>(L - 2), ln);
                return 1;
            }
            const uint32_t dlen = L - 1;
            if (l.n < 3 + dlen) return malformed("write data missing");
            uint32_t data = 0;
            for (uint32_t i = 0; i < dlen; ++i) data |= uint32_t{l.b[3 + i]} << (8 * i);
            dev.command = cmd;
            dev.dlen = dlen;
            dev.data = data;
            if ((rc = pmbio_write(&dev, s, sizeof s)) != 0) {
                say(err, err_len, "PSU_FW_LIB- ln:%dpmbio_write() fail-(%s) rc:0x%x", ln, s, rc);
                trace(TP_ERR, "[PSU_FW ERR]: pmbio_write() ln:%d fail-(%s) rc:0x%x\n", ln, s, rc);
                return rc;
            }
        } else {
            say(err, err_len, "Invalid rl %d at line %d ", static_cast<int>(rl), ln);
            trace(TP_ERR, "[PSU_FW ERR]: Invalid rl %d at line %d \n", static_cast<int>(rl), ln);
        }
        // Applies after W lines, including those with read length 2 that caused no transaction.
        if (delay_ms) psu_fw::sleep_ms(delay_ms);
    }
    // A failed compare that no error target took up is still a failed upgrade.
    return failed ? 1 : 0;
}
