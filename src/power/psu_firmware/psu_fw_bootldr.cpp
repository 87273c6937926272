// Boot-loader protocol of the Flex and Liteon supplies: unlock, boot control, the image in 16-byte
// blocks, read-backs. The image is staged in the upgrade's private directory and loaded with the
// Intel-HEX reader.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "psu_fw_internal.h"

using psu_fw::say;
using psu_fw::sleep_ms;
using psu_fw::trace;
using psu_fw::TP_ERR;
using psu_fw::TP_INFO;

namespace {

// Upgrades a supply by unpacking the vendor's archive, decoding its hex file into a buffer and
// sending that buffer over PMBus. Both entry points keep one order: open the supply, stage and
// load the file, unlock, enter the boot loader, send the blocks, check the result and only then
// send the closing boot control command. Unlocking waits until the image has loaded, so a file
// that fails to decode is never sent. One descriptor serves all transfers of an upgrade, and a
// local buffer holds the transfer text that failure messages quote.
constexpr uint32_t kUnlockFlex = 'k' | 'R' << 8 | 'o' << 16 | 'p' << 24;
constexpr uint32_t kUnlockLiteon = 'U' | 'z' << 8 | 'H' << 16 | 'a' << 24;
// The Flex buffer matches its address window exactly: 0xF00C - 0x2000 = 0xD00C = 53260. The Liteon
// buffer is larger than both Liteon windows, so a last block that ends at offset 0x157FF still
// lies inside it.
constexpr size_t kFlexBuf = 53260, kLiteonBuf = 98304;
// The first two are record addresses, the third a buffer offset: address 0x2000 is offset 0, and
// blocks run from offset 0 to 0xCFF0, 3328 in all.
constexpr uint32_t kFlexStart = 0x2000, kFlexEnd = 0xF00C, kFlexLastBlock = 0xCFF0;

int write_cmd(pmbio_dev_t &d, uint32_t cmd, uint32_t dlen, uint32_t data, char *scratch, uint32_t n) {
    d.command = cmd;
    d.dlen = dlen;
    d.data = data;
    return pmbio_write(&d, scratch, n);
}

int send_byte(pmbio_dev_t &d, uint32_t cmd, char *scratch, uint32_t n) {
    // A send byte carries no data; the length only has to be valid.
    d.send_recv_byte = 1;
    int rc = write_cmd(d, cmd, 1, 0, scratch, n);
    // Later transfers share this descriptor and need their data bytes, so the flag is cleared
    // whether or not the write worked.
    d.send_recv_byte = 0;
    return rc;
}

int send_block(pmbio_dev_t &d, const uint32_t *win, const uint8_t *p, char *scratch, uint32_t n) {
    uint32_t vals[4];
    // Packs low byte first: 01 02 03 04 becomes 0x04030201. The cast keeps a top byte of 0x80 or
    // more from shifting into the sign bit of an int. p must have 16 readable bytes.
    for (int i = 0; i < 4; ++i) vals[i] = p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 | static_cast<uint32_t>(p[4 * i + 3]) << 24;
    d.command = 0xD4;
    d.dlen = 15;
    return pmbio_write_multi_byte(&d, vals, win, 4, scratch, n);
}

int verify(pmbio_dev_t &d, const uint32_t *win, uint32_t cmd, uint32_t dlen, uint32_t expected, uint32_t mask, int type,
           char *scratch, uint32_t n) {
    d.command = cmd;
    d.dlen = dlen;
    // The vendor code doubles as the read type: 5 makes a block read, 6 a single one. Only the
    // masked bits count, so expected 0 with mask 0x50 asks for both of those bits to be clear.
    return psu_verify_cmd_status(&d, win, expected, mask, type, scratch, n);
}

// The vendor's files are told apart by their suffix; another name is refused with 22.
int check_name(const char *path, const char *suffix, char *err, uint32_t err_len) {
    // This is also the null check for path, which the callers use unguarded once 0 comes back.
    if (path && std::strstr(path, suffix)) return 0;
    say(err, err_len, "Invalid PSU FPD file format (%s)", path ? path : "(null)");
    return 22;
}

// The staged Intel-HEX image, start..end, in a new buffer of n bytes that starts erased (0xFF).
// 12 leaves buf empty when there is no memory; otherwise the reader's result.
int load_image(std::unique_ptr<uint8_t[]> &buf, size_t n, const std::string &staged, uint32_t start, uint32_t end,
               const char *path, char *err, uint32_t err_len) {
    buf.reset(new (std::nothrow) uint8_t[n]);
    if (!buf) {
        say(err, err_len, "PSU failed to allocate memory to read file");
        return 12;
    }
    // Must come before the load: the reader stores only the bytes the file defines, so gaps go to
    // the supply as 0xFF.
    std::memset(buf.get(), 0xFF, n);
    int rc = psu_load_fw_ihex(buf.get(), staged.c_str(), start, end);
    if (rc) say(err, err_len, "Unable to decode iHex record file (%s)", path);
    return rc;
}

} // namespace

extern "C" {

int psu_upgrade_fw_flex(int psu, const char *path, psu_fw_progress_fn *progress, char *err, uint32_t err_len) {
    (void)progress; // this form reports no progress
    char s[256] = "";
    pmbio_dev_t dev{};
    uint32_t win[PSU_FW_WINDOW_MAX] = {};
    int rc = psu_fw::open_psu(dev, win, psu, 1, s, sizeof s, err, err_len);
    if (rc) return rc;
    if ((rc = check_name(path, ".tgz", err, err_len)) != 0) return rc;
    trace(TP_INFO, "[PSU_FW INFO]: Uncompressing FPD file: %s\n", path);
    psu_fw::StageDir sd;
    std::string why, pri;
    if (!sd.make(why) || !psu_fw::untar_gz(path, sd, pri, why))
        return psu_fw::stage_failed(why, err, err_len);
    const std::string staged = sd.file("primary.hex");
    // An empty pri means that the archive held no matching member. Otherwise the file gets a fixed
    // name within the same staging directory.
    if (pri.empty() || ::rename(sd.file(pri.c_str()).c_str(), staged.c_str()) != 0) {
        why = pri.empty() ? "no PRI*.hex file in the archive" : "cannot rename " + pri;
        trace(TP_ERR, "[PSU_FW ERR]: Failed to copy uncompressed extracted file: %s\n", why.c_str());
        say(err, err_len, "%s", why.c_str());
        return 1;
    }
    std::unique_ptr<uint8_t[]> buf;
    if ((rc = load_image(buf, kFlexBuf, staged, kFlexStart, kFlexEnd, path, err, err_len)) != 0) {
        if (!buf) trace(TP_ERR, "[PSU_FW ERR]: Failed to allocate memory to read FW file\n");
        return rc;
    }
    // Quotes s as it stands at the call, so it must run before another transfer reuses that
    // buffer.
    auto wfail = [&](int code) {
        say(err, err_len, "PSU_FW_LIB- pmbio_write() fail-(%s) rc:0x%x", s, code);
        return code;
    };
    // The second write goes out only if the unlock succeeded, and rc holds the code of whichever
    // failed.
    if ((rc = write_cmd(dev, 0xD1, 4, kUnlockFlex, s, sizeof s)) || (rc = write_cmd(dev, 0xD2, 1, 0x02, s, sizeof s))) return wfail(rc);
    sleep_ms(1000);
    if ((rc = verify(dev, win, 0xD2, 1, 0x40, 0x40, PSU_FW_FLEX, s, sizeof s)) != 0) {
        say(err, err_len, "Unable to enter Bootloader mode\n");
        return rc;
    }
    trace(TP_INFO, "[PSU_FW INFO]: Entered Bootloader mode\n");
    if ((rc = write_cmd(dev, 0xD2, 1, 0x01, s, sizeof s))) return wfail(rc);
    int status_rc = 0; // the last failed status read of the block before the last
    // Separate from s, which later transfers reuse before this text is reported.
    char status_text[256] = "";
    for (uint32_t off = 0; off <= kFlexLastBlock; off += 16) {
        if ((rc = send_block(dev, win, buf.get() + off, s, sizeof s)) != 0) {
            say(err, err_len, "PSU_FW_LIB- pmbio_write_multi_byte() fail-(%s) rc:0x%x", s, rc);
            return rc;
        }
        // The last block is not polled through 0x7E; bit 0 of 0xD2 is checked after the loop
        // instead.
        if (off == kFlexLastBlock) break;
        status_rc = 0;
        // Makes up to three status reads and stops at the first good one. Only the read is
        // repeated; the block is not sent again.
        for (int i = 0; i < 3; ++i) {
            status_rc = verify(dev, win, 0x7E, 0, 0, 0x50, PSU_FW_FLEX, status_text, sizeof status_text);
            if (status_rc == 0) break;
            trace(TP_ERR, "[PSU_FW ERR]: FW unsuccessful page write: %s\n", status_text);
        }
    }
    sleep_ms(1000);
    if ((rc = verify(dev, win, 0xD2, 0, 0x01, 0x01, PSU_FW_FLEX, s, sizeof s)) != 0) {
        trace(TP_ERR, "[PSU_FW ERR]: FW data write was unsuccessful: %s\n", s);
        say(err, err_len, "%s", s);
        return rc;
    }
    trace(TP_INFO, "[PSU_FW INFO]: FW application write complete\n");
    if (status_rc) {
        trace(TP_ERR, "[PSU_FW ERR]: FW page write reached max retry : %s\n", status_text);
        say(err, err_len, "FW page write reached max retry : %s", status_text);
        return status_rc;
    }
    // Reached only when the completion bit was set and the last polled block had a good status.
    if ((rc = write_cmd(dev, 0xD2, 1, 0x03, s, sizeof s))) return wfail(rc);
    sleep_ms(1000);
    trace(TP_INFO, "[PSU_FW INFO]: FW upgrade complete\n");
    return 0;
}

// Unlike the Flex upgrade, this one can resend the whole image, reports progress and confirms at
// the end that the boot loader was left.
int psu_upgrade_liteon_fw(int psu, const char *path, psu_fw_progress_fn *progress, int large, char *err, uint32_t err_len) {
    char s[256] = "";
    pmbio_dev_t dev{};
    uint32_t win[PSU_FW_WINDOW_MAX] = {};
    int rc = psu_fw::open_psu(dev, win, psu, 1, s, sizeof s, err, err_len);
    if (rc) return rc;
    if ((rc = check_name(path, ".gz", err, err_len)) != 0) return rc;
    psu_fw::StageDir sd;
    std::string why;
    char name[32];
    std::snprintf(name, sizeof name, "psu_%d_fpd.hex", psu);
    if (!sd.make(why) || !psu_fw::gunzip_to(path, sd, name, why))
        return psu_fw::stage_failed(why, err, err_len);
    const std::string staged = sd.file(name);
    std::printf("PSU FW file staged as %s\n", staged.c_str());
    // An exclusive end for both the loader and the block loop. The large image takes 5504 blocks,
    // the small one 2816.
    const uint32_t end = large ? 0x157FF : 0xAFFF;
    std::unique_ptr<uint8_t[]> buf;
    if ((rc = load_image(buf, kLiteonBuf, staged, 0, end, path, err, err_len)) != 0) return rc;
    auto wfail = [&](int code) {
        say(err, err_len, "PSU_FW_LIB- pmbio_write() failed-(%s) rc:0x%x", s, code);
        return code;
    };
    if ((rc = write_cmd(dev, 0xD1, 4, kUnlockLiteon, s, sizeof s))) return wfail(rc);
    sleep_ms(1000);
    if ((rc = write_cmd(dev, 0xD2, 1, 0x02, s, sizeof s))) return wfail(rc);
    sleep_ms(1000);
    // 0xD2 goes out as a bare command before this status read and again before the final check;
    // the Flex sequence has no such step.
    if ((rc = send_byte(dev, 0xD2, s, sizeof s)) != 0) {
        say(err, err_len, "PSU_FW_LIB- pmbio send byte failed -(%s) rc:0x%x", s, rc);
        return rc;
    }
    sleep_ms(1000);
    if ((rc = verify(dev, win, 0xD2, 1, 0x40, 0x40, PSU_FW_LITEON_LARGE, s, sizeof s)) != 0) {
        say(err, err_len, "Unable to enter Bootloader mode\n");
        return rc;
    }
    sleep_ms(2000);
    std::printf("Entered Bootloader mode\n");
    // Only a failed completion check leads to another pass, which repeats the 0x01 command and
    // starts again at offset 0. A failed write or block status inside a pass returns at once.
    for (int pass = 1;; ++pass) {
        if ((rc = write_cmd(dev, 0xD2, 1, 0x01, s, sizeof s))) return wfail(rc);
        sleep_ms(2000);
        bool good = false;
        for (uint32_t off = 0; off < end; off += 16) {
            if ((rc = send_block(dev, win, buf.get() + off, s, sizeof s)) != 0) {
                say(err, err_len, "PSU_FW_LIB- pmbio_write_multi_byte() failed --(%s) rc:0x%x. loop:%d.", s, rc, off);
                return rc;
            }
            if (off == 0) sleep_ms(2000);
            // Holds for every block but the last: with end 0x157FF, 0x157E0 + 16 is below it and
            // 0x157F0 + 16 is not.
            if (off + 16 < end) {
                if ((rc = verify(dev, win, 0x7E, 1, 0, 0x50, PSU_FW_LITEON_LARGE, s, sizeof s)) != 0) {
                    say(err, err_len, "PSU_FW_LIB- psu_verify_cmd_status() failed --(%s) rc:0x%x", s, rc);
                    return rc;
                }
                // Reports every 4096 bytes but not at offset 0. For the large image the first
                // report is 4096 * 100 / 88063 = 4 and the last is 97, so 100 is not reached here.
                // A retry counts up from the start again.
                if (off && off % 4096 == 0) psu_fw::report(progress, psu, 1, static_cast<int>(off * 100ull / end));
                continue;
            }
            rc = verify(dev, win, 0xD2, 1, 0x01, 0x01, PSU_FW_LITEON_LARGE, s, sizeof s);
            good = rc == 0;
        }
        if (good) {
            std::printf("FW application write complete\n");
            break;
        }
        // rc still holds the code of this pass's completion check, the last call to set it.
        if (pass == 3) {
            say(err, err_len, "PSU_FW_LIB- psu_verify_cmd_status() failed --(%s) rc:0x%x", s, rc);
            return rc;
        }
        std::printf("FW write failed, retry (%d) .....\n", pass);
    }
    if ((rc = write_cmd(dev, 0xD2, 1, 0x03, s, sizeof s))) return wfail(rc);
    sleep_ms(1000);
    if ((rc = send_byte(dev, 0xD2, s, sizeof s)) != 0) {
        say(err, err_len, "PSU_FW_LIB- pmbio send byte failed-(%s) rc:0x%x", s, rc);
        return rc;
    }
    sleep_ms(2000);
    // The bit that had to be set on entering the boot loader must now read as clear.
    if ((rc = verify(dev, win, 0xD2, 1, 0x00, 0x40, PSU_FW_LITEON_LARGE, s, sizeof s)) != 0) {
        say(err, err_len, "PSU_FW_LIB- psu_verify_cmd_status() final check failed-(%s) rc:0x%x", s, rc);
        return rc;
    }
    sleep_ms(1000);
    return 0;
}

} // extern "C"
