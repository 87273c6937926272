// ADM1166/ADM1266 power sequencers. The sequencer file is parsed once into memory and every pass
// works from that copy, so what was checked is what gets erased and written.
#include <syslog.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "seqfw_upgrade.h"
#include "swd_seams.h"

namespace {

// Programs and reads out power sequencers over PMBus. An upgrade loads the file into an Image,
// where adm_parse_hex accepts or refuses the text as a whole, and then lookup turns board and type
// into a bus descriptor. erase_image and write_image walk that same Image one after the other, and
// a version read closes the run. Both passes and both read-outs open a Session first, which holds
// the controller's lock until they return. The standalone erase and write entry points load the
// file themselves and join the same passes.
constexpr uint32_t kRp = 0x986FEB, kLcA = 0x80744254, kLcB = 0x90744254;
// Both ends are inclusive and the region is made of whole 32-byte pages: 0x60 bytes, so three
// pages or six lines. The line at 0xF890 is programmed, 0xF8A0 to 0xF8F0 are skipped, and 0xF900
// starts a fresh page. An end moved off a page boundary would let a page erase reach into the
// region.
constexpr uint32_t kSkipLo = 0xF8A0, kSkipHi = 0xF8FF;
// This is 262144 bytes. A data line takes 45 characters with CR and LF, so 4096 of them need
// 184320 and leave room for comment lines.
constexpr size_t kMaxFileBytes = ADM_MAX_LINES * 64;
constexpr int kEinval = 22;

// A null or zero-length buffer makes this a no-op, so callers pass err on unchecked. Longer text
// is cut and still terminated. No argument may point into err itself, because vsnprintf must not
// read from the buffer it writes.
void put_err(char *err, uint32_t len, const char *fmt, ...) {
    if (!err || !len) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, len, fmt, ap);
    va_end(ap);
}

int hexval(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}
// Reads exactly two characters. The result has to stay in a signed int until it is tested, since
// -1 marks a non-digit: "F8" gives 15 << 4 | 8 = 248, "G8" gives -1.
int hexbyte(const char *p) {
    const int a = hexval(p[0]), b = hexval(p[1]);
    return a < 0 || b < 0 ? -1 : a << 4 | b;
}

// Reading stops once the text passes the limit, so a huge file costs at most one 4096-byte chunk
// beyond kMaxFileBytes before it is refused. A null path counts as a file that cannot be opened.
bool load(const char *path, std::string &text, const char *fn) {
    FILE *f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        std::printf("%s:Error opening the file: %s\n", fn, path ? path : "(null)");
        return false;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= kMaxFileBytes) text.append(buf, n);
    std::fclose(f);
    if (text.size() > kMaxFileBytes) {
        std::printf("%s: file %s larger than %zu bytes\n", fn, path, kMaxFileBytes);
        return false;
    }
    return true;
}

// The records take about 112 KB, too much to put on a stack lightly, so they live on the heap.
// They start uninitialised: only the first n hold data.
struct Image {
    std::unique_ptr<adm_hex_line_t[]> lines{new adm_hex_line_t[ADM_MAX_LINES]};
    uint32_t n = 0;
};

// Use img only after true. On a parse error n already counts the lines accepted before the bad
// one. The reason goes to the console as well as to err.
bool load_image(const char *path, Image &img, char *err, uint32_t len, const char *fn) {
    std::string text;
    if (!load(path, text, fn)) return put_err(err, len, "%s: Error opening the file: %s\n", fn, path ? path : "(null)"), false;
    if (adm_parse_hex(text.data(), text.size(), img.lines.get(), ADM_MAX_LINES, &img.n, err, len)) {
        std::printf("%s\n", err ? err : "");
        return false;
    }
    return true;
}

// 8-bit register write of one data byte.
int reg_write(pmbio_dev_t &d, uint32_t reg, uint32_t val, char *err, uint32_t len) {
    d.command = reg;
    d.data = val;
    d.dlen = 1;
    d.send_recv_byte = 0;
    return pmbio_write_base_mezz_idprom(&d, err, len, 1);
}
// val changes only on success and is cut to the one byte asked for.
int reg_read(pmbio_dev_t &d, uint32_t reg, uint32_t &val, char *err, uint32_t len) {
    d.command = reg;
    d.dlen = 1;
    d.send_recv_byte = 0;
    const int rc = pmbio_read_base_mezz_idprom(&d, err, len, 1);
    if (rc == 0) val = d.data & 0xFF;
    return rc;
}
// Differs from reg_read in the last argument, 0 instead of 1, and in taking a 16-bit EEPROM
// address such as 0xF904 instead of a one-byte register number.
int eeprom_read(pmbio_dev_t &d, uint32_t at, uint32_t &val, char *err, uint32_t len) {
    d.command = at;
    d.dlen = 1;
    d.send_recv_byte = 0;
    const int rc = pmbio_read_base_mezz_idprom(&d, err, len, 0);
    if (rc == 0) val = d.data & 0xFF;
    return rc;
}
// Adds no delay of its own; write_image waits 20 ms after it before reading the byte back.
int eeprom_write(pmbio_dev_t &d, uint32_t at, uint32_t val, char *err, uint32_t len) {
    d.command = at;
    d.data = val;
    d.dlen = 1;
    d.send_recv_byte = 0;
    return pmbio_write_base_mezz_idprom(&d, err, len, 0);
}

// Makes up to three attempts with 20 ms after each failed one and returns the last code. step only
// marks the console line, so that the write that failed can be found in the sequence.
int write_retry(pmbio_dev_t &d, uint32_t reg, uint32_t val, const char *fn, int step, char *err, uint32_t len) {
    int rc = 0;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if ((rc = reg_write(d, reg, val, err, len)) == 0) return 0;
        swd_sleep_ms(20);
        std::printf("%s,%d: failed to write: retry(%d)\n", fn, step, attempt);
    }
    // The old text is copied first because put_err writes into the buffer it comes from.
    std::string why = err ? err : "";
    put_err(err, len, "PMB err:(%s)", why.c_str());
    return rc;
}

// Own mutex pair for the descriptor's transfers, and the controller's shared lock over the whole
// sequence: the RP's second sequencer shares its controller with the power supplies' poller.
struct Session {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pmbio_dev_t &d;
    explicit Session(pmbio_dev_t &dev) : d(dev) {
        // When the shared lock cannot be bound to the descriptor, its transfers fall back to the
        // mutex inside this object. The descriptor then points into the Session and must not be
        // used after it ends; the functions here take their descriptor by value, so those pointers
        // stay in the local copy.
        if (pmbio_dev_use_controller_lock(&d) != 0) d.rd_mutex = d.wr_mutex = &mu;
        pmb_controller_lock(d.iofpga_inst, d.dev_ctrl_reg);
    }
    // Releasing in the destructor covers every early return of the passes and read-outs.
    ~Session() { pmb_controller_unlock(d.iofpga_inst, d.dev_ctrl_reg); }
};

// Relies on what adm_parse_hex has established: the first line is on a page boundary and each next
// one is 16 higher. Returns 0, 22 when pages failed, or the transfer's code when one of the first
// three writes failed.
int erase_image(const Image &img, char *err, uint32_t len, pmbio_dev_t d) {
    static const char fn[] = "adm_eprom_erase";
    Session s(d);
    if (int rc = write_retry(d, 0x90, 0x01, fn, 1, err, len)) return rc;
    if (int rc = write_retry(d, 0x93, 0x01, fn, 2, err, len)) return rc;
    if (int rc = write_retry(d, 0x9C, 0x01, fn, 3, err, len)) return rc;
    // From here on the transfers' texts go to a scratch buffer. A failed page does not stop the
    // others, and err gets one summary with the count at the end.
    char scratch[256];
    if (reg_write(d, 0x90, 0x05, scratch, sizeof scratch)) std::printf("%s,%d: ERR: failed to enable page erase\n", fn, 4);
    int failures = 0;
    for (uint32_t i = 0; i < img.n; ++i) {
        const auto &l = img.lines[i];
        if (l.skip) {
            std::printf("%s: Do nothing Line: %u addr %#x\n", fn, l.line_no, l.addr);
            continue;
        }
        // Two 16-byte lines share one page, so only the line at the page start triggers an erase:
        // 0xF800 erases, 0xF810 goes straight to the delay, 0xF820 erases the next page.
        if (l.addr % 32 == 0) {
            if (reg_write(d, 0x90, 0x05, scratch, sizeof scratch)) std::printf("%s,%d: ERR: failed to enable page erase\n", fn, 5);
            // The page address is split into register number and data byte: 0xF820 goes out as
            // register 0xF8 with data 0x20. The erase command below carries no address, so it is
            // sent only after this write has succeeded.
            if (reg_write(d, l.addr >> 8, l.addr & 0xFF, scratch, sizeof scratch)) {
                std::printf("%s,%d: ERR: failed to send address\n", fn, 6);
                ++failures;
            } else {
                d.command = 0xFE;
                d.data = 0xFE;
                d.dlen = 1;
                d.send_recv_byte = 1;
                if (int rc = pmbio_write(&d, scratch, sizeof scratch)) {
                    std::printf("%s: Error(%d): Write byte data failed, address0 %#x address1 %#x \n", fn, rc, l.addr >> 8, l.addr & 0xFF);
                    ++failures;
                }
                d.send_recv_byte = 0;
            }
        }
        // Follows each line that was not skipped, so a page of two lines gets 40 ms in all before
        // the next page is addressed.
        swd_sleep_ms(20);
    }
    if (reg_write(d, 0x90, 0x01, scratch, sizeof scratch)) std::printf("%s,%d: Error: failed to disable page erase\n", fn, 7);
    if (reg_write(d, 0x93, 0x00, scratch, sizeof scratch)) std::printf("%s: Error: failed to set SE back to normal mode\n", fn);
    if (failures) put_err(err, len, "%s: %d pages not erased", fn, failures);
    return failures ? kEinval : 0;
}

// Reads each byte first and writes it only when it differs, so a repeated run over a partly
// written part sends just the bytes that are still wrong. A failed byte is counted and the pass
// goes on, which lets the summary cover the whole image.
int write_image(const Image &img, char *err, uint32_t len, pmbio_dev_t d) {
    static const char fn[] = "adm_eprom_write";
    Session s(d);
    if (write_retry(d, 0x93, 0x01, fn, 1, err, len)) return kEinval;
    bool gate = false;
    char scratch[256];
    // The gate opens only when register 0x9C has taken the write and also reads back as 1. A
    // failed write, a failed read or another value each use up one of the three attempts.
    for (int attempt = 1; attempt <= 3 && !gate; ++attempt) {
        if (reg_write(d, 0x9C, 0x01, scratch, sizeof scratch)) {
            swd_sleep_ms(20);
            std::printf("%s,%d: failed to write: retry(%d)\n", fn, 2, attempt);
            continue;
        }
        uint32_t v = 0;
        if (reg_read(d, 0x9C, v, scratch, sizeof scratch)) {
            put_err(err, len, "READBACK:PMB err (%s)", scratch);
        } else if (v == 1) {
            std::printf("READBACK:%02x\n", v);
            gate = true;
        }
    }
    // Without the black box off the part ignores page writes: writing on would only look done.
    if (!gate) {
        // Takes back the 0x93 write made above. Its result is ignored because the pass fails here
        // anyway.
        reg_write(d, 0x93, 0x00, scratch, sizeof scratch);
        put_err(err, len, "%s: black box could not be turned off, nothing written", fn);
        return kEinval;
    }
    if (reg_write(d, 0x90, 0x05, scratch, sizeof scratch)) {
        std::printf("%s,%d: failed to enable page erase\n", fn, 3);
        reg_write(d, 0x93, 0x00, scratch, sizeof scratch);
        put_err(err, len, "%s: page write could not be enabled", fn);
        return kEinval;
    }
    // failed counts bytes with a transfer that returned an error, differ counts bytes that were
    // written but read back wrong. A byte adds to one of them at most, and either one above zero
    // fails the pass.
    uint32_t failed = 0, differ = 0;
    for (uint32_t i = 0; i < img.n; ++i) {
        const auto &l = img.lines[i];
        if (l.skip) {
            std::printf("%s: Do nothing Line: %u addr %#x\n", fn, l.line_no, l.addr);
            continue;
        }
        for (uint32_t k = 0; k < 16; ++k) {
            const uint32_t at = l.addr + k, want = l.data[k];
            uint32_t v = 0;
            // A byte whose present value cannot be read is not written either.
            if (eeprom_read(d, at, v, scratch, sizeof scratch)) {
                std::printf("read:%02x\n", v);
                ++failed;
                continue;
            }
            if (v == want) continue;
            if (eeprom_write(d, at, want, scratch, sizeof scratch)) {
                swd_sleep_ms(20);
                std::printf("%s: Error:failed to write file byte to eeprom location %#x, eprom_data: %#x\n", fn, at, want);
                ++failed;
                continue;
            }
            // An EEPROM needs time to store a byte; read back at once, it could still show the old
            // value or not answer.
            swd_sleep_ms(20);
            if (eeprom_read(d, at, v, scratch, sizeof scratch)) {
                std::printf("*pmb err:readback:0%2x\n", v);
                ++failed;
            } else if (v != want) {
                std::printf("location %#x rom_byte: %#x, eprom_data: %#x\n", at, v, want);
                ++differ;
            }
        }
    }
    // The closing writes run whether or not bytes failed. A failure among them is printed and does
    // not change the result.
    if (reg_write(d, 0x90, 0x01, scratch, sizeof scratch)) std::printf("%s: Error: failed to disable page erase\n", fn);
    if (reg_write(d, 0x9C, 0x00, scratch, sizeof scratch)) std::printf("%s: Error: failed to enable black box\n", fn);
    if (reg_write(d, 0x93, 0x00, scratch, sizeof scratch)) std::printf("%s: Error: failed to set SE back to normal mode\n", fn);
    if (reg_write(d, 0xD8, 0x01, scratch, sizeof scratch)) std::printf("%s: Error:failed to download eeprom to ram\n", fn);
    if (failed || differ) {
        put_err(err, len, "%s: %u byte transfers failed, %u bytes read back different", fn, failed, differ);
        return kEinval;
    }
    return 0;
}

enum class Part { None, Adm1166, Adm1266 };

// 0 with the descriptor and part filled; else the reason and 22.
int lookup(int type, uint32_t board, pmbio_dev_t &d, Part &part, char *err, uint32_t len) {
    // Everything not set below stays zero, so iofpga_inst is 0 except for type 4. The defaults
    // suit the ADM1166, and type 4 replaces address and part. For example, type 3 on an LC board
    // gives control 0x410, data 0x424 and address 0x35.
    d = pmbio_dev_t{};
    d.dev_id = 1;
    d.dlen = 1;
    d.dev_add = 0x35;
    part = Part::Adm1166;
    if (board == kRp && (type == 1 || type == 2)) {
        d.dev_ctrl_reg = type == 1 ? 0x208 : 0x218;
        d.dev_data_reg = type == 1 ? 0x248 : 0x21C;
    } else if ((board == kLcA || board == kLcB) && (type == 1 || type == 3 || type == 4)) {
        if (type == 4) {
            d.iofpga_inst = 1, d.dev_ctrl_reg = 0x24C, d.dev_data_reg = 0x2AC, d.dev_add = 0x43;
            part = Part::Adm1266;
        } else {
            d.dev_ctrl_reg = type == 1 ? 0x208 : 0x410;
            d.dev_data_reg = type == 1 ? 0x248 : 0x424;
        }
    } else if (board == kRp || board == kLcA || board == kLcB) {
        syslog(LOG_ERR, "ADM NOT SUPPORTED: type:%d id:%x \n", type, board);
        put_err(err, len, "Device not Supported on %x type:%d \n", board, type);
        return kEinval;
    } else {
        put_err(err, len, "Unsupported Card Type: %x\n", board);
        return kEinval;
    }
    return 0;
}

} // namespace

extern "C" {

int adm_parse_hex(const char *text, size_t len, adm_hex_line_t *out, uint32_t max, uint32_t *count, char *err,
                  uint32_t err_len) {
    // Null text is accepted only with a length of 0. A refusal here leaves err and *count
    // untouched.
    if ((!text && len) || !out || !count) return kEinval;
    *count = 0;
    size_t at = 0;
    uint32_t last = 0;
    // line counts comment and blank lines too, so the numbers in the messages match a text editor.
    for (uint32_t line = 1; at < len; ++line) {
        const char *p = text + at, *nl = static_cast<const char *>(std::memchr(p, '\n', len - at));
        size_t n = static_cast<size_t>((nl ? nl : text + len) - p);
        at += n + (nl ? 1 : 0);
        if (n && p[n - 1] == '\r') --n;
        if (n == 0 || p[0] != ':') continue;
        // The end record stops the parse, and nothing after it is looked at.
        if (n >= 11 && std::strncmp(p, ":00000001FF", 11) == 0) break;
        // The 43 characters are the colon and 21 bytes of two digits: length, two address bytes,
        // record type, 16 data bytes and the checksum. They land in b[0], b[1..2], b[3], b[4..19]
        // and b[20].
        if (n != 43) return put_err(err, err_len, "Error on line %u: a data line has 43 characters, not %zu\n", line, n), kEinval;
        int b[21];
        for (int i = 0; i < 21; ++i)
            if ((b[i] = hexbyte(p + 1 + 2 * i)) < 0) return put_err(err, err_len, "Error on line %u: not hexadecimal\n", line), kEinval;
        // Extended-address records are refused along with all other types, so the 16-bit address
        // field is the complete address.
        if (b[0] != 16 || b[3] != 0) return put_err(err, err_len, "Error on line %u: not a 16-byte data record\n", line), kEinval;
        uint32_t sum = 0;
        for (int i = 0; i < 21; ++i) sum += static_cast<uint32_t>(b[i]);
        const uint32_t addr = static_cast<uint32_t>(b[1] << 8 | b[2]);
        // The checksum byte is part of the sum, so a good line adds up to a multiple of 256.
        // Length 0x10, address 0xF800 and sixteen zero bytes make 0x108; checksum 0xF8 brings that
        // to 0x200.
        if (sum & 0xFF) return put_err(err, err_len, "Error on line %u addr: %#x, checksum: %x\n", line, addr, sum & 0xFF), kEinval;
        if (*count == 0 && addr % 32)
            return put_err(err, err_len, "Error address does not start on 32-byte page boundary addr: %#x, lastAddr: %#x\n", addr, last), kEinval;
        // last + 16 is computed in 32 bits: after 0xFFF0 it is 0x10000, which a 16-bit address
        // never equals, so a wrap to 0 is refused.
        if (*count && addr != last + 16)
            return put_err(err, err_len, "Error Addresses not incrementing by 16 addr: %#x, lastAddr: %#x\n", addr, last), kEinval;
        if (*count >= max) return put_err(err, err_len, "Error on line %u: more than %u data lines\n", line, max), kEinval;
        adm_hex_line_t &l = out[(*count)++];
        l.addr = addr;
        l.line_no = line;
        l.skip = addr >= kSkipLo && addr <= kSkipHi;
        for (int k = 0; k < 16; ++k) l.data[k] = static_cast<uint8_t>(b[4 + k]);
        last = addr;
    }
    return 0;
}

// By the address's value, so that lower-case hex is skipped alike.
uint8_t adm_eprom_check_addr(const char *line) {
    // Seven characters cover the digits at offsets 3 to 6, the only ones read. ":10F8A0" yields
    // 0xF8A0 and returns 1; a line too short or not hexadecimal returns 0, the same as an address
    // outside the region.
    if (!line || std::strlen(line) < 7 || line[0] != ':') return 0;
    const int hi = hexbyte(line + 3), lo = hexbyte(line + 5);
    if (hi < 0 || lo < 0) return 0;
    const uint32_t addr = static_cast<uint32_t>(hi << 8 | lo);
    if (addr < kSkipLo || addr > kSkipHi) return 0;
    std::printf("%s: MATCH:addr_str: %.4s\n", "adm_eprom_check_addr", line + 3);
    return 1;
}

// Returns 1 for a good file and 0 for a bad one, the reverse of the other functions here. The
// reason reaches only the console.
int get_adm_file_integrity(const char *path) {
    Image img;
    char err[256] = "";
    if (!load_image(path, img, err, sizeof err, "get_adm_file_integrity")) return 0;
    std::printf("File %s is good.\n", path);
    return 1;
}

// Loads and checks the file again on each call, and sends nothing to the part when it is refused.
int adm_eprom_erase(const char *path, char *err, uint32_t err_len, pmbio_dev_t dev) {
    Image img;
    if (!load_image(path, img, err, err_len, "adm_eprom_erase")) return kEinval;
    return erase_image(img, err, err_len, dev);
}

int adm_eprom_write(const char *path, char *err, uint32_t err_len, pmbio_dev_t dev) {
    Image img;
    if (!load_image(path, img, err, err_len, "adm_eprom_write")) return kEinval;
    return write_image(img, err, err_len, dev);
}

int read_adm1166(char *err, uint32_t err_len, pmbio_dev_t d) {
    Session s(d);
    uint32_t v = 0;
    if (int rc = eeprom_read(d, 0xF904, v, err, err_len)) {
        std::string why = err ? err : "";
        put_err(err, err_len, "PMB err (%s)", why.c_str());
        return rc;
    }
    std::printf("ADM Version:0x%x \n", v);
    // Prints 32 bytes a row. The skipped region is three whole rows, so 13 rows remain and each
    // still starts with its own address.
    for (uint32_t at = 0xF800; at < 0xFA00; ++at) {
        if (at >= kSkipLo && at <= kSkipHi) continue;
        if (at % 32 == 0) std::printf("\n %04x : ", at);
        if (int rc = eeprom_read(d, at, v, err, err_len)) {
            std::string why = err ? err : "";
            put_err(err, err_len, "PMB err (%s)", why.c_str());
            return rc;
        }
        std::printf("%02x", v);
    }
    std::printf("\n");
    return 0;
}

int read_adm1266(char *err, uint32_t err_len, pmbio_dev_t d) {
    Session s(d);
    char scratch[256];
    // A failure is only printed, and the status registers are read all the same.
    if (reg_write(d, 0xF9, 0x01, scratch, sizeof scratch)) std::printf("%s: Error: command write failed\n", "read_adm1266");
    uint32_t st = 0, comp = 0;
    if (int rc = reg_read(d, 0xED, st, err, err_len)) {
        std::string why = err ? err : "";
        put_err(err, err_len, "READBACK:PMB err (%s)", why.c_str());
        return rc;
    }
    std::printf("\nADM 1266 CRC Status :0x%x \n", st);
    // Each bit is judged by itself: a status of 0x24 reports firmware and backup memory as faulty
    // and main memory as good. A fault changes the printed text, not the return value.
    std::printf("%s\n", st & 0x20 ? "FIRMWARE_CRC          -    FAULT" : "FIRMWARE_CRC          -    OK");
    std::printf("%s\n", st & 0x04 ? "BACKUP_MEMORY_CRC     -    FAULT" : "BACKUP_MEMORY_CRC     -    OK");
    std::printf("%s\n", st & 0x02 ? "MAIN_MEMORY_CRC     -    FAULT" : "MAIN_MEMORY_CRC     -    OK");
    if (int rc = reg_read(d, 0x80, comp, err, err_len)) {
        std::string why = err ? err : "";
        put_err(err, err_len, "READBACK:PMB err (%s)", why.c_str());
        return rc;
    }
    std::printf("\nADM 1266 compatibility  Status 0x%x: \n", comp);
    std::printf("%s\n", comp & 0x02 ? "PART_DATA_COMPATIBLE  -    FAULT" : "PART_DATA_COMPATIBLE  -    OK");
    std::printf("%s\n", comp & 0x01 ? "SILICON_COMPATIBLE     -    FAULT" : "SILICON_COMPATIBLE     -    OK");
    return 0;
}

int adm_get_fw_ver(char *err, uint32_t err_len, int dev_type, uint32_t board_id) {
    // err is required because its text is copied into a string when a read fails.
    if (!err) return kEinval;
    syslog(LOG_INFO, "ADM version get:fpgaid:%d type:%d \n", board_id, dev_type);
    pmbio_dev_t d;
    Part part;
    if (int rc = lookup(dev_type, board_id, d, part, err, err_len)) return rc;
    d.command = 0xF904;
    const int rc = part == Part::Adm1266 ? read_adm1266(err, err_len, d) : read_adm1166(err, err_len, d);
    if (rc) {
        std::string why = err;
        put_err(err, err_len, "READ ADM Failed:rc(%d) (%s)", rc, why.c_str());
    }
    return rc;
}

int adm_set_fw(int dev_type, const char *path, char *err, uint32_t err_len, uint32_t board_id) {
    if (!err) return kEinval;
    syslog(LOG_INFO, "ADM version get:fpgaid:%d type:%d \n", board_id, dev_type);
    Image img;
    // The file is judged before board and type, so a bad file is reported even for a device that
    // is not supported.
    if (!load_image(path, img, err, err_len, "get_adm_file_integrity")) {
        std::printf("%s: File has error: filename: %s\n", "adm_set_fw", path ? path : "(null)");
        return kEinval;
    }
    std::printf("File %s is good.\n", path);
    pmbio_dev_t d;
    Part part;
    if (board_id == kRp && dev_type != 1 && dev_type != 2) {
        syslog(LOG_ERR, "ADM NOT SUPPORTED \n");
        put_err(err, err_len, "Device not Supported on Vorra RP\n");
        return kEinval;
    }
    // Needed ahead of lookup, which also accepts type 4 on these boards for the read-out. An
    // unknown board id passes both tests and is refused by lookup.
    if ((board_id == kLcA || board_id == kLcB) && dev_type != 1 && dev_type != 3) {
        syslog(LOG_ERR, "ADM NOT SUPPORTED on Vorra LC");
        put_err(err, err_len, "Device not Supported on Vorra LC\n");
        return kEinval;
    }
    if (int rc = lookup(dev_type, board_id, d, part, err, err_len)) return rc;
    // Writing starts only after an erase without failed pages. Each pass opens its own Session on
    // its own copy of d, so the controller's lock is free for a moment between the two.
    if (erase_image(img, err, err_len, d)) {
        std::printf("failed to erase");
        return kEinval;
    }
    if (write_image(img, err, err_len, d)) {
        std::printf("failed to write");
        return kEinval;
    }
    // The read-out is part of the result: if it fails the caller gets 22, although the bytes were
    // written and verified.
    if (adm_get_fw_ver(err, err_len, dev_type, board_id)) {
        std::printf("failed to read");
        return kEinval;
    }
    return 0;
}

} // extern "C"
