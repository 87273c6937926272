/*
 * Carries each public call to the chip over one of two roads: the register callbacks in the
 * caller's descriptor, or a single ioctl on the device node. On the register side, I2c moves
 * framed commands in transfers of at most 8 bytes, while mbx_exchange passes a whole request and
 * its answer through a window; espi_call adds a header and a status byte to the latter for the
 * handle calls. Register exchanges check their arguments first, then keep the descriptor's lock
 * through Hold until the answer is in, because concurrent exchanges would overwrite each other's
 * registers. The only state kept across calls outside the handles is the record of the last
 * mailbox open.
 */
#include "trz_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "swd_seams.h"
#include "trz_wire.h"

namespace {

// trz_lib_rc2string spells these codes as literals in its switch, so a changed value has to be
// changed there too.
constexpr int kNoAck = 16, kRefused = 5, kTimeout = 110;
// Controller status polls before giving up; a real controller finishes a byte in microseconds.
constexpr int kPolls = 100;

void reason(char *buf, uint32_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void reason(char *buf, uint32_t size, const char *fmt, ...) {
    // Without a buffer the text is simply dropped and the return code still tells the failure.
    // Otherwise vsnprintf cuts a long text at size and terminates it.
    if (!buf || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

// The descriptor's lock for one exchange (none when the descriptor has none).
class Hold {
public:
    explicit Hold(pthread_mutex_t *m) : m_(m) {
        if (m_) pthread_mutex_lock(m_);
    }
    ~Hold() {
        if (m_) pthread_mutex_unlock(m_);
    }
    // A copy would unlock the same mutex a second time when it is destroyed.
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    pthread_mutex_t *m_;
};

// Both callbacks are required on either wiring. A kind other than mailbox is judged by ctrl_reg,
// so an offset of 0 means "no controller", as a zero-filled descriptor has it.
bool has_controller(const trz_dev_desc_t *d) {
    if (!d->reg_read || !d->reg_write) return false;
    return d->wiring == TRZ_WIRING_MAILBOX ? d->mbx_size != 0 : d->ctrl_reg != 0;
}

// ---- I2C controller road -------------------------------------------------------------------

struct I2c {
    // Borrowed, as is the text buffer: both must outlive this object. Nothing in I2c locks, so its
    // user holds the descriptor's lock from before the first transfer until the last.
    const trz_dev_desc_t *d;
    char *why;
    uint32_t why_size;

    // Waits for the transfer that go() started. NACK is looked at only after the loop, once GO is
    // clear and DONE is set; before that the transfer is still running.
    int wait_done(uint32_t &st) {
        for (int i = 0; i < kPolls; i++) {
            if (int rc = d->reg_read(d->ctrl_reg, &st, 0)) {
                reason(why, why_size, "trust-anchor controller status unreadable: %d", rc);
                return rc;
            }
            if (!(st & TRZ_CTRL_GO) && (st & TRZ_CTRL_DONE)) break;
            // Tested after the status and before the sleep, so a transfer that finishes on the
            // last poll still counts and no time is slept for nothing. 100 polls have 99 sleeps of
            // 10 us between them, about 1 ms at least.
            if (i + 1 == kPolls) {
                reason(why, why_size, "trust-anchor controller 0x%x never finished", unsigned(d->ctrl_reg));
                return kTimeout;
            }
            swd_sleep_us(10);
        }
        if (st & TRZ_CTRL_NACK) {
            reason(why, why_size, "no acknowledge from trust-anchor chip 0x%x", unsigned(d->dev_addr));
            return kNoAck;
        }
        return 0;
    }
    int go(uint32_t count, bool read) {
        // The count must be 1 to 8, which send and recv ensure by their chunking. Reading 3 bytes
        // from address 0x50 gives 0x80000000 | 0x40000000 | 0x00030000 | 0x50 = 0xC0030050.
        const uint32_t w = TRZ_CTRL_GO | (read ? TRZ_CTRL_READ : 0) | count << TRZ_CTRL_COUNT_SHIFT |
                           (d->dev_addr & TRZ_CTRL_ADDR_MASK);
        if (int rc = d->reg_write(d->ctrl_reg, w, 0)) {
            reason(why, why_size, "trust-anchor controller 0x%x unwritable: %d", unsigned(d->ctrl_reg), rc);
            return rc;
        }
        uint32_t st = 0;
        return wait_done(st);
    }
    // Splits the bytes into transfers of up to 8: 11 bytes go as 8 and 3. With n 0 the bus is not
    // touched and the result is 0.
    int send(const uint8_t *p, size_t n) {
        while (n) {
            const uint32_t c = n > 8 ? 8 : uint32_t(n);
            uint32_t w[2] = {0, 0};
            // Byte 0 lands in the lowest bits: 01 02 03 04 05 becomes w[0] = 0x04030201 and w[1] =
            // 0x05.
            for (uint32_t i = 0; i < c; i++) w[i / 4] |= uint32_t(p[i]) << (8 * (i % 4));
            // The data registers are loaded before go(), since writing GO starts the transfer with
            // what they hold. The upper one is skipped when the chunk fits in 4 bytes.
            int rc = d->reg_write(d->lower_data_reg, w[0], 0);
            if (!rc && c > 4) rc = d->reg_write(d->upper_data_reg, w[1], 0);
            if (rc) {
                reason(why, why_size, "trust-anchor data register unwritable: %d", rc);
                return rc;
            }
            if ((rc = go(c, false))) return rc;
            p += c;
            n -= c;
        }
        return 0;
    }
    int recv(uint8_t *p, size_t n) {
        while (n) {
            const uint32_t c = n > 8 ? 8 : uint32_t(n);
            // The reverse order of send: the transfer has to finish before the data registers hold
            // the chip's bytes. On a later failure, chunks already stored in p stay there.
            if (int rc = go(c, true)) return rc;
            uint32_t w[2] = {0, 0};
            int rc = d->reg_read(d->lower_data_reg, &w[0], 0);
            if (!rc && c > 4) rc = d->reg_read(d->upper_data_reg, &w[1], 0);
            if (rc) {
                reason(why, why_size, "trust-anchor data register unreadable: %d", rc);
                return rc;
            }
            for (uint32_t i = 0; i < c; i++) p[i] = uint8_t(w[i / 4] >> (8 * (i % 4)));
            p += c;
            n -= c;
        }
        return 0;
    }
    // One request and its answer; the answer's payload goes to out (cut at its size).
    int exchange(uint8_t cmd, const uint8_t *payload, uint16_t n, std::vector<uint8_t> *out) {
        // The length goes low byte first: 0x0123 is sent as 23 01. The header is a transfer of its
        // own, so the payload starts at byte 0 of the next one.
        uint8_t hdr[TRZ_FRAME_HDR] = {cmd, uint8_t(n), uint8_t(n >> 8)};
        int rc = send(hdr, sizeof hdr);
        if (!rc && n) rc = send(payload, n);
        // Without out, no answer is collected, and 0 means only that the chip acknowledged the
        // transfers.
        if (rc || !out) return rc;
        uint8_t ans[TRZ_FRAME_HDR];
        if ((rc = recv(ans, sizeof ans))) return rc;
        const uint32_t len = ans[1] | uint32_t(ans[2]) << 8;
        // A refusal ends the exchange here, whatever length came with it; the payload is not read.
        if (ans[0] != 0) {
            reason(why, why_size, "trust-anchor chip 0x%x refused command 0x%x (status %u)", unsigned(d->dev_addr),
                   unsigned(cmd), unsigned(ans[0]));
            return kRefused;
        }
        // The 16-bit length comes from the chip and could claim up to 65535 bytes, so it is
        // bounded before it sizes the vector.
        if (len > TRZ_MAX_PAYLOAD) {
            reason(why, why_size, "trust-anchor chip 0x%x answered a %u-byte frame", unsigned(d->dev_addr),
                   unsigned(len));
            return kRefused;
        }
        // out takes the whole payload, replacing what it held; fitting it to a caller's buffer is
        // left to the callers. A length of 0 leaves it empty and recv returns at once.
        out->assign(len, 0);
        return recv(out->data(), len);
    }
};

// ---- Mailbox road --------------------------------------------------------------------------

int mbx_exchange(const trz_dev_desc_t *d, const uint8_t *w, uint16_t wlen, uint8_t *r, uint16_t rlen,
                 uint16_t *got, uint8_t inst = 0) {
    // Fills the window in 32-bit words, the last one padded with zeros: a 6-byte request writes
    // words at offsets 0 and 4, the second with bytes 4 and 5 in its low half.
    for (uint32_t i = 0; i < wlen; i += 4) {
        uint32_t v = 0;
        for (uint32_t k = 0; k < 4 && i + k < wlen; k++) v |= uint32_t(w[i + k]) << (8 * k);
        if (int rc = d->reg_write(d->mbx_offset + i, v, inst)) return rc;
    }
    // Rung only after the whole request is in the window, because GO hands it to the chip.
    if (int rc = d->reg_write(d->mbx_offset - TRZ_MBX_DOORBELL, TRZ_MBX_GO | wlen, inst)) return rc;
    uint32_t st = 0;
    for (int i = 0;; i++) {
        if (int rc = d->reg_read(d->mbx_offset - TRZ_MBX_STATUS, &st, inst)) return rc;
        if (st & TRZ_MBX_DONE) break;
        if (i + 1 == kPolls) return kTimeout;
        swd_sleep_us(10);
    }
    if (st & TRZ_MBX_NACK) return kNoAck;
    // A pure write stops here and never touches got, which may then be NULL; with r set, got must
    // be valid.
    if (!r) return 0;
    uint32_t n = st & TRZ_MBX_LEN_MASK;
    if (n > d->mbx_size) return kRefused; // the window cannot hold more
    // *got counts what is stored after this cut: an answer of 20 bytes with room for 8 gives 8.
    if (n > rlen) n = rlen;
    for (uint32_t i = 0; i < n; i += 4) {
        uint32_t v = 0;
        if (int rc = d->reg_read(d->mbx_offset + i, &v, inst)) return rc;
        for (uint32_t k = 0; k < 4 && i + k < n; k++) r[i + k] = uint8_t(v >> (8 * k));
    }
    *got = uint16_t(n);
    return 0;
}

// ---- eSPI road -----------------------------------------------------------------------------

std::atomic<pthread_mutex_t *> g_last_mailbox_lock{nullptr};
std::atomic<uint32_t> g_last_mailbox_size{0};

// One eSPI request and its answer: the answer's bytes after the status go to out (at most
// out_len; *out_got: how many).
int espi_call(const trz_dev_desc_t *d, uint8_t op, uint8_t arg, uint32_t addr, const uint8_t *data, uint32_t len,
              uint8_t *out, uint32_t out_len, uint32_t *out_got) {
    // len has two uses: with data it is the number of bytes that follow the header, without data
    // it is only the amount named in the header, so a read of 200 bytes is still a 10-byte
    // request.
    const uint32_t req_len = TRZ_ESPI_HDR + (data ? len : 0);
    // Request and answer each have to fit the window: 256 bytes leave 246 for data after the
    // header, or 255 for an answer after its status byte. The limit on len matches the header's
    // 16-bit field and also catches a huge len whose sum with the header wrapped.
    if (req_len > d->mbx_size || 1 + out_len > d->mbx_size || len > 0xFFFF) return 22;
    std::vector<uint8_t> req(req_len, 0);
    req[0] = TRZ_ESPI_MAGIC0;
    req[1] = TRZ_ESPI_MAGIC1;
    req[2] = op;
    req[3] = arg;
    for (int k = 0; k < 4; k++) req[4 + k] = uint8_t(addr >> (8 * k));
    req[8] = uint8_t(len);
    req[9] = uint8_t(len >> 8);
    if (data && len) memcpy(req.data() + TRZ_ESPI_HDR, data, len);
    std::vector<uint8_t> ans(1 + out_len, 0);
    uint16_t got = 0;
    // A handle's descriptor copy points to the same mutex as the original, so calls through either
    // wait for each other.
    Hold h(d->lock);
    if (int rc = mbx_exchange(d, req.data(), uint16_t(req_len), ans.data(), uint16_t(ans.size()), &got,
                              TRZ_ESPI_INST))
        return rc;
    // An answer without even a status byte counts as a refusal.
    if (got < 1 || ans[0] != 0) return kRefused;
    const uint32_t n = uint32_t(got) - 1;
    // n cannot exceed out_len, since mbx_exchange cut the answer at the size of ans, one status
    // byte more than out_len.
    if (out && n) memcpy(out, ans.data() + 1, n);
    if (out_got) *out_got = n;
    return 0;
}

// ---- Device road ---------------------------------------------------------------------------

int device_call(trz_dev_req_t &req) {
    // Opened and closed for each request, so no descriptor is kept between calls.
    int fd = swd_open(TRZ_DEV_PATH, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return errno ? errno : 19;
    int r = swd_ioctl(fd, TRZ_DEV_REQ, &req);
    // Saved before close(), which may overwrite errno.
    const int e = errno;
    close(fd);
    if (r != 0) return r == -1 ? (e ? e : kRefused) : kRefused;
    // A successful ioctl says only that the request was carried; the chip's own verdict is in
    // status.
    return int(req.status);
}

// One IDPROM image read, secured or the unsecured copy: over the controller, or through the
// device (the secured image, or the serial-PROM page of the card's unsecured copy).
int read_image(trz_dev_desc_t *desc, bool secured, uint8_t *buf, uint32_t len, char *errbuf, uint32_t size) {
    const char *what = secured ? "secured" : "unsecured";
    if (!desc || !buf || len == 0 || len > TRZ_MAX_PAYLOAD) {
        reason(errbuf, size, "bad %s IDPROM read arguments", what);
        return 22;
    }
    Hold h(desc->lock);
    if (!has_controller(desc)) {
        // The 0 after the operation is the serial-PROM region, which is the card's own copy when
        // the unsecured image is asked for.
        trz_dev_req_t req{secured ? uint32_t(TRZ_DEV_SECURED) : uint32_t(TRZ_DEV_SPROM), 0, desc->dev_addr,
                          desc->selector, len, 0, buf};
        int rc = device_call(req);
        if (rc) reason(errbuf, size, "%s IDPROM read of chip 0x%x failed: %d", what, unsigned(desc->dev_addr), rc);
        return rc;
    }
    if (desc->wiring == TRZ_WIRING_MAILBOX) {
        reason(errbuf, size, "%s IDPROM read is not carried by a mailbox", what);
        return 22;
    }
    I2c bus{desc, errbuf, size};
    std::vector<uint8_t> img;
    if (int rc = bus.exchange(secured ? TRZ_CMD_SECURED_IDPROM : TRZ_CMD_UNSECURED_IDPROM, nullptr, 0, &img)) return rc;
    // A shorter image is refused with buf untouched; a longer one is cut to len.
    if (img.size() < len) {
        reason(errbuf, size, "%s IDPROM of chip 0x%x holds %zu bytes, %u asked", what, unsigned(desc->dev_addr),
               img.size(), unsigned(len));
        return kRefused;
    }
    memcpy(buf, img.data(), len);
    return 0;
}

} // namespace

extern "C" {

int read_qsc7_idprom_secured(trz_dev_desc_t *desc, uint8_t *buf, uint32_t len, char *errbuf, uint32_t size) {
    return read_image(desc, true, buf, len, errbuf, size);
}

int read_qsc7_idprom(trz_dev_desc_t *desc, uint8_t *buf, uint32_t len, char *errbuf, uint32_t size) {
    return read_image(desc, false, buf, len, errbuf, size);
}

int qsc7_set_reset_device(uint32_t reg, char *errbuf, uint32_t size, uint32_t reset_bits, uint32_t pulse,
                          trz_dev_desc_t *desc) {
    if (!desc || reset_bits == 0) {
        reason(errbuf, size, "bad trust-anchor reset arguments");
        return 22;
    }
    // Only the callbacks matter here, not has_controller(): reg comes from the caller, so a
    // descriptor without ctrl_reg can still reset through the register.
    if (!desc->reg_read || !desc->reg_write) {
        Hold h(desc->lock);
        // The reset bits travel in the request's region field.
        trz_dev_req_t req{TRZ_DEV_RESET, reset_bits, desc->dev_addr, desc->selector, 0, 0, nullptr};
        int rc = device_call(req);
        if (rc) reason(errbuf, size, "trust-anchor chip 0x%x reset failed: %d", unsigned(desc->dev_addr), rc);
        return rc;
    }
    Hold h(desc->lock);
    // Read, changed and written back under the lock, so the register's other bits keep their
    // values. With v 0x01 and reset bits 0x10, it is written 0x11 and, for a pulse, then 0x01.
    uint32_t v = 0;
    if (int rc = desc->reg_read(reg, &v, 0)) {
        reason(errbuf, size, "reset register 0x%x unreadable: %d", unsigned(reg), rc);
        return rc;
    }
    if (int rc = desc->reg_write(reg, v | reset_bits, 0)) {
        reason(errbuf, size, "reset register 0x%x unwritable: %d", unsigned(reg), rc);
        return rc;
    }
    if (pulse) {
        if (int rc = desc->reg_write(reg, v & ~reset_bits, 0)) {
            reason(errbuf, size, "reset register 0x%x not released: %d", unsigned(reg), rc);
            return rc;
        }
    }
    return 0;
}

int trz_server_platform_write(trz_dev_desc_t *desc, const uint8_t *data, uint16_t len) {
    if (!desc || !data || len == 0 || len > TRZ_MAX_PAYLOAD) return 22;
    Hold h(desc->lock);
    if (!has_controller(desc) || desc->wiring != TRZ_WIRING_I2C) return 95;
    char why[128];
    I2c bus{desc, why, sizeof why};
    return bus.exchange(TRZ_CMD_PASS_WRITE, data, len, nullptr);
}

int trz_server_platform_read(trz_dev_desc_t *desc, uint32_t a, uint32_t b, uint8_t *buf, uint16_t len,
                             uint16_t *got) {
    // Cleared before the checks, so a failing call leaves 0 behind.
    if (got) *got = 0;
    if (!desc || !buf || !got || len == 0) return 22;
    Hold h(desc->lock);
    if (!has_controller(desc) || desc->wiring != TRZ_WIRING_I2C) return 95;
    char why[128];
    I2c bus{desc, why, sizeof why};
    const uint8_t ab[8] = {uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24),
                           uint8_t(b), uint8_t(b >> 8), uint8_t(b >> 16), uint8_t(b >> 24)};
    std::vector<uint8_t> ans;
    if (int rc = bus.exchange(TRZ_CMD_PASS_READ, ab, sizeof ab, &ans)) return rc;
    // The request does not carry len, so the chip may answer more than fits; the excess is
    // dropped.
    const size_t n = ans.size() < len ? ans.size() : len;
    if (n) memcpy(buf, ans.data(), n); // an empty answer has no data to copy
    *got = uint16_t(n);
    return 0;
}

int trz_lib_platform_mbx_write(trz_dev_desc_t *desc, uint16_t len, const uint8_t *data) {
    if (!desc || !data || len == 0 || desc->wiring != TRZ_WIRING_MAILBOX || len > desc->mbx_size) return 22;
    // A zero mailbox size was already turned away with 22, as len would exceed it, so 95 here
    // means a missing callback.
    if (!has_controller(desc)) return 95;
    Hold h(desc->lock);
    return mbx_exchange(desc, data, len, nullptr, 0, nullptr);
}

int trz_lib_platform_mbx_read(trz_dev_desc_t *desc, uint16_t wlen, const uint8_t *wdata, uint16_t rlen,
                              uint8_t *rbuf, uint16_t *got) {
    if (got) *got = 0;
    if (!desc || !wdata || !rbuf || !got || wlen == 0 || rlen == 0 || desc->wiring != TRZ_WIRING_MAILBOX ||
        wlen > desc->mbx_size || rlen > desc->mbx_size)
        return 22;
    if (!has_controller(desc)) return 95;
    Hold h(desc->lock);
    return mbx_exchange(desc, wdata, wlen, rbuf, rlen, got);
}

// Owns its copy of the descriptor but not the mutex behind lock, which must outlive the handle.
struct trz_lib_handle {
    trz_dev_desc_t desc;
};

int trz_lib_device_open_mailbox(trz_dev_desc_t *desc, uint32_t, uint32_t mbx_size, uint32_t mbx_offset,
                                trz_lib_handle_t **handle) {
    if (handle) *handle = nullptr;
    // The size must leave room for at least one data byte after the header, and its upper bound
    // keeps lengths within the 16 bits of mbx_exchange. An offset below 8 would make the
    // doorbell's address wrap below zero.
    if (!desc || !handle || !desc->reg_read || !desc->reg_write || mbx_size <= TRZ_ESPI_HDR ||
        mbx_size > TRZ_MAX_PAYLOAD || mbx_offset < TRZ_MBX_DOORBELL)
        return 22;
    // Recorded before the chip is asked, so an open that the chip refuses is recorded too.
    g_last_mailbox_lock.store(desc->lock);
    g_last_mailbox_size.store(mbx_size);
    trz_dev_desc_t d = *desc;
    d.wiring = TRZ_WIRING_MAILBOX;
    d.mbx_size = mbx_size;
    d.mbx_offset = mbx_offset;
    // Asked before the allocation, so a refusal leaves nothing to free and *handle stays NULL.
    if (int rc = espi_call(&d, TRZ_ESPI_OPEN, 0, 0, nullptr, 0, nullptr, 0, nullptr)) return rc;
    auto *h = new (std::nothrow) trz_lib_handle{d};
    if (!h) return 12;
    *handle = h;
    return 0;
}

int trz_lib_espi_read(trz_lib_handle_t *handle, uint32_t addr, uint32_t len, uint8_t *buf) {
    if (!handle || !buf || len == 0) return 22;
    uint32_t got = 0;
    if (int rc = espi_call(&handle->desc, TRZ_ESPI_READ, 0, addr, nullptr, len, buf, len, &got)) return rc;
    // A short answer is a failure, although the bytes that came are already in buf.
    return got == len ? 0 : kRefused;
}

int trz_lib_espi_write(trz_lib_handle_t *handle, uint32_t addr, uint32_t len, const uint8_t *data) {
    if (!handle || !data || len == 0) return 22;
    return espi_call(&handle->desc, TRZ_ESPI_WRITE, 0, addr, data, len, nullptr, 0, nullptr);
}

int trz_lib_espi_bitstream_upgrade(trz_lib_handle_t *handle, uint8_t dest, uint32_t len, const uint8_t *data,
                                   uint32_t addr) {
    if (!handle || !data || len == 0) return 22;
    // dest goes into the header's argument byte unchecked, for the chip to judge. Nothing here
    // splits the data, so a bitstream larger than the window allows takes several calls.
    return espi_call(&handle->desc, TRZ_ESPI_BITSTREAM, dest, addr, data, len, nullptr, 0, nullptr);
}

int trz_lib_espi_authenticate(trz_lib_handle_t *handle, uint32_t mode, uint8_t *fpga_status, uint8_t *fw_status) {
    // The mode has to fit the single argument byte.
    if (!handle || !fpga_status || !fw_status || mode > 0xFF) return 22;
    uint8_t st[2] = {0xFF, 0xFF};
    uint32_t got = 0;
    if (int rc = espi_call(&handle->desc, TRZ_ESPI_AUTH, uint8_t(mode), 0, nullptr, 0, st, sizeof st, &got)) return rc;
    // The outputs are set only when both statuses came. A return of 0 means the chip answered, not
    // that it accepted, so the caller must look at both.
    if (got != sizeof st) return kRefused;
    *fpga_status = st[0];
    *fw_status = st[1];
    return 0;
}

int trz_lib_espi_get_dev_id(trz_lib_handle_t *handle, uint32_t *len, uint8_t *id) {
    if (!handle || !len || !id || *len == 0) return 22;
    // Room for the count byte and up to 255 identification bytes. With the status byte in front,
    // espi_call therefore needs a mailbox of at least 257 bytes.
    uint8_t ans[1 + 255] = {};
    uint32_t got = 0;
    if (int rc = espi_call(&handle->desc, TRZ_ESPI_DEV_ID, 0, 0, nullptr, 0, ans, sizeof ans, &got)) return rc;
    // The count must be covered by what arrived: a count of 4 needs 5 bytes in ans.
    if (got < 1 || uint32_t(ans[0]) + 1 > got) return kRefused;
    const uint32_t n = ans[0] < *len ? ans[0] : *len;
    memcpy(id, ans + 1, n);
    *len = n;
    return 0;
}

const char *trz_lib_rc2string(int rc) {
    switch (rc) {
    case 0: return "success";
    case 5: return "refused by the trust-anchor chip";
    case 12: return "out of memory";
    case 16: return "no acknowledge from the trust-anchor chip";
    case 22: return "invalid argument";
    case 95: return "no road to the trust-anchor chip";
    case 110: return "trust-anchor mailbox never finished";
    // Codes passed on from a register callback end up here, unless they equal one of those above.
    default: return "trust-anchor register access failed";
    }
}

void trz_lib_device_close(trz_lib_handle_t **handle) {
    if (!handle || !*handle) return;
    delete *handle;
    *handle = nullptr;
}

void trz_lib_last_mailbox(pthread_mutex_t **lock, uint32_t *mbx_size) {
    if (lock) *lock = g_last_mailbox_lock.load();
    if (mbx_size) *mbx_size = g_last_mailbox_size.load();
}

// The pipe always goes through the device: the command interface has no controller road.
static int pipe_transfer(trz_dev_desc_t *desc, uint32_t op, uint8_t *buf, uint32_t len) {
    if (!desc || !buf || len == 0 || len > TRZ_MAX_PAYLOAD) return -1;
    trz_dev_req_t req{op, 0, desc->dev_addr, desc->selector, len, 0, buf};
    if (device_call(req) != 0) return -1;
    // The device overwrites len with the number moved; a number above the request is treated as a
    // failure. The 4096 limit keeps the result well within int.
    return req.len <= len ? int(req.len) : -1;
}

int qsc7_platform_write(trz_dev_desc_t *desc, const uint8_t *data, uint32_t len) {
    // The request has one buffer pointer for both directions, hence the cast; the operation code
    // tells the device which way the bytes go.
    return pipe_transfer(desc, TRZ_DEV_PIPE_WRITE, const_cast<uint8_t *>(data), len);
}

int qsc7_platform_read(trz_dev_desc_t *desc, uint8_t *buf, uint32_t len) {
    return pipe_transfer(desc, TRZ_DEV_PIPE_READ, buf, len);
}

int ins_read_sprom_page(uint32_t region, uint8_t *buf, uint32_t len, uint8_t selector, uint32_t dev_addr) {
    // There is no descriptor here, so no lock is taken and the device is the only road.
    if (!buf || len == 0 || len > TRZ_MAX_PAYLOAD) return 22;
    trz_dev_req_t req{TRZ_DEV_SPROM, region, dev_addr, selector, len, 0, buf};
    return device_call(req);
}

} // extern "C"
