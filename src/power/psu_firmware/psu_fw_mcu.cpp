// Micro-controller protocol of the Sony and Liteon 1RU supplies: the image in chunks, one flash
// write and one CRC-16 check per block, a whole-image CRC, then the boot flag. Every single write
// carries its PEC. The two forms share the sequence and differ in delays and budgets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "psu_fw_internal.h"

using psu_fw::say;
using psu_fw::sleep_ms;
using psu_fw::sleep_us;

namespace {

// Two areas make 2 * 0x3800 = 28672 bytes, the least a Sony image for dev_id 1 may hold;
// full_check reads both areas and relies on that.
constexpr uint32_t kAreaSize = 0x3800;
// 16 MiB. The cap also keeps the later casts of the size to unsigned and int, and the 32-bit flash
// offsets, free of overflow.
constexpr long kMaxImage = 16l << 20;

// One set of timings and limits per supply form. The constants below fill it by position, so a new
// or moved field has to be matched in both lists. A limit counts failures, not retries: with 4,
// the fourth failure ends the work.
struct Form {
    bool lit;
    uint32_t after_wp_ms, chunk_before_us, chunk_after_us;
    int chunk_fail_max;        // failures of a block's chunk writes that end the transfer
    uint32_t flash_dlen, flash_before_ms, after_flash_ms;
    int crc_req_max;           // failed block CRC requests that end it (per block, or per transfer for lit)
    uint32_t before_read_ms;
    int read_fail_max;         // failed block CRC reads per block that end it
    int computing_max;         // still-computing answers per transfer that end it
    int mismatch_max;          // attempts of a block whose CRC stays wrong
    uint32_t before_check_ms, check_wait_ms, check_gap_ms;
    int check_reads, attempts;
    uint32_t after_boot_ms;
};
constexpr Form kSony{false, 5, 5, 200, 4, 5, 0, 500, 3, 100, 3, 3, 3, 0, 300, 300, 3, 3, 3000};
constexpr Form kLite{true, 10, 20000, 100, 31, 4, 10, 1000, 31, 2000, 31, 31, 31, 1000, 2000, 500, 31, 31, 19000};

// Bitwise CRC-16 with the reflected polynomial 0xA001, starting from 0 and fed low bit first. The
// single byte 0x01 gives 0xC0C1. Null or empty input gives 0xFFFF instead of the start value.
uint32_t crc16(const uint8_t *p, uint32_t n) {
    if (!p || n == 0) return 0xFFFF;
    uint32_t crc = 0;
    for (uint32_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc & 0xFFFF;
}

// The crc argument is the start value, so a checksum can be continued over several buffers. Both
// it and the data are bytes, so the index stays within 0 to 255 and the table needs 256 entries.
uint8_t pec_over(const uint8_t *table, uint8_t crc, uint32_t n, const uint8_t *p) {
    for (uint32_t i = 0; i < n; ++i) crc = table[crc ^ p[i]];
    return crc;
}

// Single write of cmd with data bytes and their PEC.
int write_pec(pmbio_dev_t &d, const Form &f, uint8_t cmd, std::initializer_list<uint8_t> data, char *s, uint32_t n) {
    // The PEC covers the address byte, with its write bit clear, and the command as well as the
    // data, so both lead the message even though only data and PEC go into d.data.
    uint8_t msg[8] = {static_cast<uint8_t>(d.dev_add << 1), cmd};
    uint32_t len = 2, word = 0, i = 0;
    for (uint8_t b : data) {
        msg[len++] = b;
        word |= uint32_t{b} << (8 * i++);
    }
    const uint8_t pec = f.lit ? cal_pec_lit(0, len, msg) : cal_pec(0, len, msg);
    d.command = cmd;
    d.dlen = i + 1;
    // Data is packed low byte first and the PEC follows the last data byte. For {1, 'E'} the word
    // is 0x4501, the PEC sits in bits 16 to 23 and dlen is 3. The 32-bit word leaves room for at
    // most three data bytes.
    d.data = word | uint32_t{pec} << (8 * i);
    return pmbio_write(&d, s, n);
}

// The flag is dropped again on failure too, because the same d serves the ordinary writes and
// reads that follow.
int send_byte(pmbio_dev_t &d, uint8_t cmd, char *s, uint32_t n) {
    d.send_recv_byte = 1;
    d.command = cmd;
    d.dlen = 1; // no data goes out; the length only has to be valid
    d.data = 0;
    int rc = pmbio_write(&d, s, n);
    d.send_recv_byte = 0;
    return rc;
}

// Clears and reads 4 * nwin bytes, so resp must hold 4 bytes for one window register and 12 for
// three. What the answer refers to is set by the 0xF4 write sent beforehand.
int read_crc(pmbio_dev_t &d, const uint32_t *win, uint8_t nwin, uint8_t *resp, char *s, uint32_t n) {
    d.command = 0xF4;
    d.dlen = 3;
    std::memset(resp, 0, 4u * nwin);
    return pmbio_read_multi_byte(&d, resp, win, nwin, s, n, 0);
}

// Sends the image block by block; each pass of the inner endless loop is one full attempt at a
// block, and the next block starts only once the CRC read back matches. A bus failure returns the
// code of the failed call, a timeout or lasting mismatch returns 1, and bad arguments return 22.
int transfer(const Form &f, pmbio_dev_t *dev, const uint32_t *win, int psu, int dev_id, psu_fw_progress_fn *progress,
             const uint8_t *image, unsigned size, char *err, uint32_t err_len) {
    if (!dev || !win || (!image && size)) return 22;
    pmbio_dev_t &d = *dev;
    char s[256] = "";
    // A block is 32 chunks of 16 bytes for dev_id 1 and 128 chunks otherwise.
    const uint32_t B = dev_id == 1 ? 512 : 2048;
    // Every dev_id other than 1 maps to 2. full_check and upgrade use the same mapping, and all
    // three have to agree on which part is addressed.
    const uint8_t sel = dev_id == 1 ? 1 : 2;
    const uint32_t blocks = size / B; // a trailing partial block is not sent
    // These two live outside the block loop, so they add up over the whole transfer. With the Sony
    // limit of 3, one still-computing answer in each of three blocks already ends it.
    int computing = 0, crc_req_fails_transfer = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        const uint8_t *blk = image + static_cast<size_t>(b) * B;
        const uint32_t crc = f.lit ? calc_crc16_lit(blk, B) : calc_crc16(blk, B);
        // Set once per block, not per attempt: sending a block again does not give back what
        // earlier attempts used up.
        int chunk_fails = 0, flash_resends = 0, read_fails = 0, mismatches = 0, crc_req_fails = 0;
        for (;;) {
            int rc = 0;
            // Chunks; a failure restarts the block's chunks.
            for (uint32_t c = 0; c < B / 16;) {
                sleep_us(f.chunk_before_us);
                const uint8_t *p = blk + 16 * c;
                // Four little-endian words: bytes 11 22 33 44 become 0x44332211. The cast on the
                // top byte keeps a value above 0x7F from being shifted into the sign bit of an
                // int.
                uint32_t vals[4];
                for (int i = 0; i < 4; ++i)
                    vals[i] = p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 | static_cast<uint32_t>(p[4 * i + 3]) << 24;
                d.command = 0xF2;
                d.dlen = 15;
                rc = pmbio_write_multi_byte(&d, vals, win, 4, s, sizeof s);
                sleep_us(f.chunk_after_us);
                if (rc == 0) {
                    ++c;
                    continue;
                }
                if (++chunk_fails >= f.chunk_fail_max) {
                    say(err, err_len, "Chunk tx failed. err:%s try_cnt:%d", s, chunk_fails);
                    return rc;
                }
                // The chunk write carries its 16 bytes and no position, so the block goes out
                // again from its first chunk. Chunks that succeeded do not lower chunk_fails.
                c = 0;
            }
            // Flash write of the chunks at the block's offset.
            const uint32_t off = b * B;
            // The PEC runs over the offset low byte first, the order in which it lies in the word
            // below. Block 3 of 2048 bytes has offset 6144, 0x1800, hence the bytes 00 18 00 00.
            uint8_t msg[6] = {static_cast<uint8_t>(d.dev_add << 1), 0xF3, static_cast<uint8_t>(off), static_cast<uint8_t>(off >> 8),
                              static_cast<uint8_t>(off >> 16), static_cast<uint8_t>(off >> 24)};
            const uint8_t pec = f.lit ? cal_pec_lit(0, 6, msg) : cal_pec(0, 6, msg);
            const uint32_t fw[2] = {off, pec};
            d.command = 0xF3;
            d.dlen = f.flash_dlen;
            // The forms recover differently. Liteon goes back to the first chunk after a failed
            // flash write and gives up at the 31st failure within the block; Sony repeats just
            // this command, three tries per attempt.
            if (f.lit) {
                sleep_ms(f.flash_before_ms);
                if ((rc = pmbio_write_multi_byte(&d, fw, win, 2, s, sizeof s)) != 0) {
                    if (++flash_resends > 30) {
                        say(err, err_len, "Write to FLASH failed err:%s retries:%d", s, flash_resends);
                        return rc;
                    }
                    continue;
                }
            } else {
                int tries = 0;
                while ((rc = pmbio_write_multi_byte(&d, fw, win, 2, s, sizeof s)) != 0)
                    if (++tries >= 3) {
                        say(err, err_len, "Write to FLASH failed err:%s retries:%d", s, tries);
                        return rc;
                    }
            }
            sleep_ms(f.after_flash_ms);
            // Block CRC request.
            while ((rc = write_pec(d, f, 0xF4, {sel, 0x00}, s, sizeof s)) != 0) {
                int &fails = f.lit ? crc_req_fails_transfer : crc_req_fails;
                if (++fails >= f.crc_req_max) {
                    if (f.lit) say(err, err_len, "CRC req failed, err:%s. try_cnt:%d", s, fails);
                    else say(err, err_len, "CRC req failed. err:%s try_cnt:%d", s, fails);
                    return rc;
                }
            }
            sleep_ms(f.before_read_ms);
            // Block CRC read, with the still-computing answers.
            uint8_t resp[4];
            // Polls until the first byte is something other than 1. Failed calls and
            // still-computing answers have separate budgets, and a failed call is repeated without
            // a pause.
            for (;;) {
                // Liteon needs the bare command before every read, repeated polls included. Its
                // failures share read_fails with those of the read itself.
                if (f.lit) {
                    if ((rc = send_byte(d, 0xF4, s, sizeof s)) != 0) {
                        if (++read_fails >= f.read_fail_max) {
                            say(err, err_len, "CRC req failed. err:%s try_cnt:%d", s, read_fails);
                            return rc;
                        }
                        continue;
                    }
                    sleep_ms(20);
                }
                if ((rc = read_crc(d, win, 1, resp, s, sizeof s)) != 0) {
                    if (++read_fails >= f.read_fail_max) {
                        say(err, err_len, "CRC16 read failed err:%s try_cnt:%d", s, read_fails);
                        return rc;
                    }
                    continue;
                }
                if (resp[0] != 1) break;
                if (++computing >= f.computing_max) {
                    say(err, err_len, "CRC16 wait timeout err:%s try_cnt:%d", s, computing);
                    return 1;
                }
                sleep_ms(30);
            }
            // The CRC arrives low byte first: 0xC0C1 must come back as C1 in resp[1] and C0 in
            // resp[2]. This break accepts the block and leaves the attempt loop.
            if (resp[1] == (crc & 0xFF) && resp[2] == ((crc >> 8) & 0xFF)) break;
            // Below the limit, control falls back to the top of the loop and repeats chunks, flash
            // write and CRC request. A limit of 3 therefore allows two repeats.
            if (++mismatches >= f.mismatch_max) {
                say(err, err_len, "CRC mismatch. exp 0x%x%x != rcvd 0x%x%x blk:%d", (crc >> 8) & 0xFF, crc & 0xFF, resp[2], resp[1], b);
                return 1;
            }
        }
        // Uses the index of the block just finished, so the value stays below 100: the last of 28
        // blocks reports 96.
        psu_fw::report(progress, psu, dev_id, static_cast<int>(b * 100 / blocks));
    }
    return 0;
}

// Returns 1 for a match and 0 for everything else, the reverse of the int functions here. It tries
// each command once, since upgrade answers a 0 by sending the whole image again.
uint8_t full_check(const Form &f, pmbio_dev_t *dev, const uint32_t *win, int dev_id, const uint8_t *image, int size, char *err,
                   uint32_t err_len) {
    if (!dev || !win || !image || size <= 0) {
        say(err, err_len, "CRC all req failed no image");
        return 0;
    }
    pmbio_dev_t &d = *dev;
    char s[256] = "";
    const uint8_t sel = dev_id == 1 ? 1 : 2;
    const bool areas = !f.lit && dev_id == 1;
    // Without this bound the CRC of the second area would read past the end of the image.
    if (areas && size < static_cast<int>(2 * kAreaSize)) {
        say(err, err_len, "CRC all req failed image of %d bytes holds no area B", size);
        return 0;
    }
    auto crc = [&](const uint8_t *p, uint32_t n) { return f.lit ? calc_crc16_lit(p, n) : calc_crc16(p, n); };
    if (write_pec(d, f, 0xF4, {sel, 0x01}, s, sizeof s) != 0) {
        say(err, err_len, "CRC all req failed %s", s);
        return 0;
    }
    sleep_ms(f.check_wait_ms);
    uint8_t resp[12];
    // r counts the reads. If each answer is still computing, Sony gives up after 300 + 2 * 300 =
    // 900 ms of pauses, and Liteon after 2 + 31 * 2 + 30 * 0.5 = 79 s.
    for (int r = 1;; ++r) {
        if (f.lit) {
            if (send_byte(d, 0xF4, s, sizeof s) != 0) {
                say(err, err_len, "CRC all req failed %s", s);
                return 0;
            }
            sleep_ms(2000);
        }
        if (read_crc(d, win, 3, resp, s, sizeof s) != 0) {
            say(err, err_len, "CRC all read failed %s", s);
            return 0;
        }
        if (resp[0] != 1) break;
        if (r >= f.check_reads) {
            say(err, err_len, "CRC all read timeout %s", s);
            return 0;
        }
        sleep_ms(f.check_gap_ms);
    }
    const uint32_t rcvd = resp[1] | resp[2] << 8;
    if (areas) {
        // The answer holds a single CRC, and a match with either area is enough.
        const uint32_t a = crc(image, kAreaSize), b = crc(image + kAreaSize, kAreaSize);
        if (rcvd == a || rcvd == b) return 1;
        say(err, err_len, "CRC mismtach. CRC Area A:0x%x%x Area B:0x%x%x rcvd CRC:0x%x%x", a >> 8, a & 0xFF, b >> 8, b & 0xFF, resp[2],
            resp[1]);
        return 0;
    }
    const uint32_t all = crc(image, static_cast<uint32_t>(size));
    if (rcvd == all) return 1;
    say(err, err_len, "CRC mismatch. CRC expected:0x%x%x rcvd CRC:0x%x%x", all >> 8, all & 0xFF, resp[2], resp[1]);
    return 0;
}

// Reads and sizes the image in full before the first protocol write, so a bad file leaves the
// supply untouched. Then it lifts write protection, sends the 0xF0 command, repeats transfer and
// full check until they agree, and sets the boot flag last.
int upgrade(const Form &f, int psu, int dev_id, const char *path, psu_fw_progress_fn *progress, char *err, uint32_t err_len) {
    if (f.lit && err && err_len) err[0] = '\0';
    if (!path) {
        say(err, err_len, "FPD file location incorrect.");
        return 22;
    }
    // O_NONBLOCK: a FIFO under the image's name must not hold the upgrade in open(); only a
    // regular file is read.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        say(err, err_len, "Canot open FW file.");
        return 22;
    }
    struct stat sb {};
    // A failed fstat and anything but a regular file count as size 0 and take the same exit as an
    // empty file.
    const long size = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) ? static_cast<long>(sb.st_size) : 0;
    if (size <= 0) {
        ::close(fd);
        say(err, err_len, f.lit ? "fail to seek fw file size." : "fail to seek fw file.");
        return 22;
    }
    if (size > kMaxImage) {
        ::close(fd);
        say(err, err_len, "fw file of %ld bytes is larger than any PSU image", size);
        return 22;
    }
    // The nothrow form turns a failed allocation into a null pointer that can be reported. From
    // here on the buffer is freed on every return, but the descriptor still has to be closed by
    // hand.
    std::unique_ptr<uint8_t[]> img(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!img) {
        ::close(fd);
        say(err, err_len, "fail to allocate fw buffer.");
        return 22;
    }
    long got = 0;
    // read may deliver less than asked, so it is repeated from the bytes already held. An
    // interrupted call is retried; an error or early end leaves got short and is refused below.
    while (got < size) {
        ssize_t r = ::read(fd, img.get() + got, static_cast<size_t>(size - got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += r;
    }
    ::close(fd);
    if (got != size) {
        say(err, err_len, "buffer size != fw size.");
        return 22;
    }
    // full_check has the same bound, but would apply it only after the image had been written to
    // the supply.
    if (!f.lit && dev_id == 1 && size < static_cast<long>(2 * kAreaSize)) {
        say(err, err_len, "fw image of %ld bytes is shorter than the %u bytes of both areas.", size, 2 * kAreaSize);
        return 22;
    }
    char s[256] = "";
    // dev and win are shared by all the steps that follow; each helper sets command, dlen and data
    // anew before its call.
    pmbio_dev_t dev{};
    uint32_t win[PSU_FW_WINDOW_MAX] = {};
    if (check_fill_ctrl_data_reg(&dev, psu, win, s, sizeof s, 1) != 0) {
        say(err, err_len, "device init failed (%s)", s);
        return 22;
    }
    // 0x10 is the PMBus WRITE_PROTECT command and 0x00 enables writes, so this has to come before
    // the others.
    int rc = write_pec(dev, f, 0x10, {0x00}, s, sizeof s);
    if (rc) {
        say(err, err_len, "Unprotect WRITE_PROTECT pmbio_write() failed-(%s) rc:0x%x", rc ? s : "", rc);
        return rc;
    }
    sleep_ms(f.after_wp_ms);
    const uint8_t sel = dev_id == 1 ? 1 : 2;
    if ((rc = write_pec(dev, f, 0xF0, {sel, 'E'}, s, sizeof s)) != 0) {
        say(err, err_len, "%s", s);
        return rc;
    }
    sleep_ms(5);
    // Only a failed full check earns another pass; a failed transfer ends the upgrade at once,
    // having used its own budgets.
    for (int a = 1;; ++a) {
        char t[256] = "";
        // These entry points bind their own constant and do not receive f, so a third Form would
        // need its own branch here and at the full check.
        rc = f.lit ? transfer_upgrade_data_to_mcu_lt(&dev, win, psu, dev_id, progress, img.get(), static_cast<unsigned>(size), t, sizeof t)
                   : transfer_upgrade_data_to_mcu(&dev, win, psu, dev_id, progress, img.get(), static_cast<unsigned>(size), t, sizeof t);
        if (rc) {
            say(err, err_len, "FW transfer failed %s", t);
            return rc;
        }
        if (f.lit) sleep_ms(1000);
        const uint8_t ok = f.lit ? check_crc16_full_data_lit(&dev, win, dev_id, img.get(), static_cast<int>(size), t, sizeof t)
                                 : check_crc16_full_data(&dev, win, dev_id, img.get(), static_cast<int>(size), t, sizeof t);
        if (ok) break;
        if (a >= f.attempts) {
            if (f.lit) say(err, err_len, "Full CRC mismatch %s, after try_cnt:%d", t, a);
            else say(err, err_len, "Full CRC mismatch %s try_cnt:%d", t, a);
            return 1;
        }
    }
    sleep_ms(400);
    img.reset();
    // Reached only after the full check has matched, so an image that failed it never gets the
    // boot flag.
    if ((rc = write_pec(dev, f, 0xF1, {sel}, s, sizeof s)) != 0) {
        say(err, err_len, "set boot flag failed %s", s);
        return rc;
    }
    sleep_ms(f.after_boot_ms);
    return 0;
}

} // namespace

extern "C" {

uint32_t calc_crc16(const uint8_t *data, uint32_t len) { return crc16(data, len); }
uint32_t calc_crc16_lit(const uint8_t *data, uint32_t len) { return crc16(data, len); }
// Null data returns the start value unchanged. The two PEC functions differ only in their table.
uint8_t cal_pec(uint8_t crc, uint32_t len, const uint8_t *data) { return data ? pec_over(crc8_table, crc, len, data) : crc; }
uint8_t cal_pec_lit(uint8_t crc, uint32_t len, const uint8_t *data) { return data ? pec_over(crc8_table_lit, crc, len, data) : crc; }

int transfer_upgrade_data_to_mcu(pmbio_dev_t *dev, const uint32_t *win, int psu, int dev_id, psu_fw_progress_fn *progress,
                                 const uint8_t *image, unsigned size, char *err, uint32_t err_len) {
    return transfer(kSony, dev, win, psu, dev_id, progress, image, size, err, err_len);
}
int transfer_upgrade_data_to_mcu_lt(pmbio_dev_t *dev, const uint32_t *win, int psu, int dev_id,
                                    psu_fw_progress_fn *progress, const uint8_t *image, unsigned size, char *err,
                                    uint32_t err_len) {
    return transfer(kLite, dev, win, psu, dev_id, progress, image, size, err, err_len);
}
uint8_t check_crc16_full_data(pmbio_dev_t *dev, const uint32_t *win, int dev_id, const uint8_t *image, int size, char *err,
                              uint32_t err_len) {
    return full_check(kSony, dev, win, dev_id, image, size, err, err_len);
}
uint8_t check_crc16_full_data_lit(pmbio_dev_t *dev, const uint32_t *win, int dev_id, const uint8_t *image, int size,
                                  char *err, uint32_t err_len) {
    return full_check(kLite, dev, win, dev_id, image, size, err, err_len);
}

int psu_upgrade_sony_fw(int psu, int dev_id, const char *path, psu_fw_progress_fn *progress, uint8_t ac_psu, char *err,
                        uint32_t err_len) {
    // Refused before the file is opened or the device set up.
    if (ac_psu) {
        say(err, err_len, "AC PSU upgrade not supported.");
        return 22;
    }
    return upgrade(kSony, psu, dev_id, path, progress, err, err_len);
}

int psu_upgrade_liteon_1ru_fw(int psu, int dev_id, const char *path, psu_fw_progress_fn *progress, uint8_t variant,
                              char *err, uint32_t err_len) {
    (void)variant; // both variants behave the same
    return upgrade(kLite, psu, dev_id, path, progress, err, err_len);
}

} // extern "C"
