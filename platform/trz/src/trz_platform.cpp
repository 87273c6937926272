#include "trz_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "swd_seams.h"
#include "trz_wire.h"

namespace {

constexpr int kNoAck = 16, kRefused = 5, kTimeout = 110;
// Controller status polls before giving up; a real controller finishes a byte in microseconds.
constexpr int kPolls = 100;

void reason(char *buf, uint32_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void reason(char *buf, uint32_t size, const char *fmt, ...) {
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
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    pthread_mutex_t *m_;
};

bool has_controller(const trz_dev_desc_t *d) {
    if (!d->reg_read || !d->reg_write) return false;
    return d->wiring == TRZ_WIRING_MAILBOX ? d->mbx_size != 0 : d->ctrl_reg != 0;
}

// ---- I2C controller road -------------------------------------------------------------------

struct I2c {
    const trz_dev_desc_t *d;
    char *why;
    uint32_t why_size;

    int wait_done(uint32_t &st) {
        for (int i = 0; i < kPolls; i++) {
            if (int rc = d->reg_read(d->ctrl_reg, &st, 0)) {
                reason(why, why_size, "trust-anchor controller status unreadable: %d", rc);
                return rc;
            }
            if (!(st & TRZ_CTRL_GO) && (st & TRZ_CTRL_DONE)) break;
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
        const uint32_t w = TRZ_CTRL_GO | (read ? TRZ_CTRL_READ : 0) | count << TRZ_CTRL_COUNT_SHIFT |
                           (d->dev_addr & TRZ_CTRL_ADDR_MASK);
        if (int rc = d->reg_write(d->ctrl_reg, w, 0)) {
            reason(why, why_size, "trust-anchor controller 0x%x unwritable: %d", unsigned(d->ctrl_reg), rc);
            return rc;
        }
        uint32_t st = 0;
        return wait_done(st);
    }
    int send(const uint8_t *p, size_t n) {
        while (n) {
            const uint32_t c = n > 8 ? 8 : uint32_t(n);
            uint32_t w[2] = {0, 0};
            for (uint32_t i = 0; i < c; i++) w[i / 4] |= uint32_t(p[i]) << (8 * (i % 4));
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
        uint8_t hdr[TRZ_FRAME_HDR] = {cmd, uint8_t(n), uint8_t(n >> 8)};
        int rc = send(hdr, sizeof hdr);
        if (!rc && n) rc = send(payload, n);
        if (rc || !out) return rc;
        uint8_t ans[TRZ_FRAME_HDR];
        if ((rc = recv(ans, sizeof ans))) return rc;
        const uint32_t len = ans[1] | uint32_t(ans[2]) << 8;
        if (ans[0] != 0) {
            reason(why, why_size, "trust-anchor chip 0x%x refused command 0x%x (status %u)", unsigned(d->dev_addr),
                   unsigned(cmd), unsigned(ans[0]));
            return kRefused;
        }
        if (len > TRZ_MAX_PAYLOAD) {
            reason(why, why_size, "trust-anchor chip 0x%x answered a %u-byte frame", unsigned(d->dev_addr),
                   unsigned(len));
            return kRefused;
        }
        out->assign(len, 0);
        return recv(out->data(), len);
    }
};

// ---- Mailbox road --------------------------------------------------------------------------

int mbx_exchange(const trz_dev_desc_t *d, const uint8_t *w, uint16_t wlen, uint8_t *r, uint16_t rlen,
                 uint16_t *got) {
    for (uint32_t i = 0; i < wlen; i += 4) {
        uint32_t v = 0;
        for (uint32_t k = 0; k < 4 && i + k < wlen; k++) v |= uint32_t(w[i + k]) << (8 * k);
        if (int rc = d->reg_write(d->mbx_offset + i, v, 0)) return rc;
    }
    if (int rc = d->reg_write(d->mbx_offset - TRZ_MBX_DOORBELL, TRZ_MBX_GO | wlen, 0)) return rc;
    uint32_t st = 0;
    for (int i = 0;; i++) {
        if (int rc = d->reg_read(d->mbx_offset - TRZ_MBX_STATUS, &st, 0)) return rc;
        if (st & TRZ_MBX_DONE) break;
        if (i + 1 == kPolls) return kTimeout;
        swd_sleep_us(10);
    }
    if (st & TRZ_MBX_NACK) return kNoAck;
    if (!r) return 0;
    uint32_t n = st & TRZ_MBX_LEN_MASK;
    if (n > d->mbx_size) return kRefused; // the window cannot hold more
    if (n > rlen) n = rlen;
    for (uint32_t i = 0; i < n; i += 4) {
        uint32_t v = 0;
        if (int rc = d->reg_read(d->mbx_offset + i, &v, 0)) return rc;
        for (uint32_t k = 0; k < 4 && i + k < n; k++) r[i + k] = uint8_t(v >> (8 * k));
    }
    *got = uint16_t(n);
    return 0;
}

// ---- Device road ---------------------------------------------------------------------------

int device_call(trz_dev_req_t &req) {
    int fd = swd_open(TRZ_DEV_PATH, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return errno ? errno : 19;
    int r = swd_ioctl(fd, TRZ_DEV_REQ, &req);
    const int e = errno;
    close(fd);
    if (r != 0) return r == -1 ? (e ? e : kRefused) : kRefused;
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
    if (!desc->reg_read || !desc->reg_write) {
        Hold h(desc->lock);
        trz_dev_req_t req{TRZ_DEV_RESET, reset_bits, desc->dev_addr, desc->selector, 0, 0, nullptr};
        int rc = device_call(req);
        if (rc) reason(errbuf, size, "trust-anchor chip 0x%x reset failed: %d", unsigned(desc->dev_addr), rc);
        return rc;
    }
    Hold h(desc->lock);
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
    const size_t n = ans.size() < len ? ans.size() : len;
    if (n) memcpy(buf, ans.data(), n); // an empty answer has no data to copy
    *got = uint16_t(n);
    return 0;
}

int trz_lib_platform_mbx_write(trz_dev_desc_t *desc, uint16_t len, const uint8_t *data) {
    if (!desc || !data || len == 0 || desc->wiring != TRZ_WIRING_MAILBOX || len > desc->mbx_size) return 22;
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

// The pipe always goes through the device: the command interface has no controller road.
static int pipe_transfer(trz_dev_desc_t *desc, uint32_t op, uint8_t *buf, uint32_t len) {
    if (!desc || !buf || len == 0 || len > TRZ_MAX_PAYLOAD) return -1;
    trz_dev_req_t req{op, 0, desc->dev_addr, desc->selector, len, 0, buf};
    if (device_call(req) != 0) return -1;
    return req.len <= len ? int(req.len) : -1;
}

int qsc7_platform_write(trz_dev_desc_t *desc, const uint8_t *data, uint32_t len) {
    return pipe_transfer(desc, TRZ_DEV_PIPE_WRITE, const_cast<uint8_t *>(data), len);
}

int qsc7_platform_read(trz_dev_desc_t *desc, uint8_t *buf, uint32_t len) {
    return pipe_transfer(desc, TRZ_DEV_PIPE_READ, buf, len);
}

int ins_read_sprom_page(uint32_t region, uint8_t *buf, uint32_t len, uint8_t selector, uint32_t dev_addr) {
    if (!buf || len == 0 || len > TRZ_MAX_PAYLOAD) return 22;
    trz_dev_req_t req{TRZ_DEV_SPROM, region, dev_addr, selector, len, 0, buf};
    return device_call(req);
}

} // extern "C"
