// EEPROM and IDPROM access over the PMBus controller: single transfers at 8-bit or 16-bit
// offsets and regions in chunks.
#include <algorithm>
#include <cstring>

#include "pmbus_internal.h"

using namespace pmb;

namespace {

// Bounds the poll by number of register reads, not by time: the loop has no sleep, so how long it
// lasts depends on how fast reg_rd() is.
constexpr uint32_t kIdleReads = 10000;
// kRetryUs separates two attempts of one call. kWriteCycleUs follows every started write, before
// its status or the next chunk is looked at.
constexpr uint32_t kRetryUs = 700, kWriteCycleUs = 5000;
// Highest offset two bytes can hold, so the largest region is one more: 65536 bytes.
constexpr uint32_t kMaxOffset = 0xFFFF;

// The control word and the data-register value of an EEPROM transfer (16-bit form unless the
// 8-bit form was asked for and the offset fits it).
struct Xfer {
    // word goes to the control register and data to the data register. For a read, data carries
    // the low offset byte, not payload.
    uint32_t word, data;
};
// The length field holds dlen - 1, so dlen must not be 0. Offset 0x1234 puts 0x12 in bits 8 to 15
// of the word and 0x34 in the data register. An offset of 256 or more takes this form even when
// 8-bit was asked for.
Xfer idprom_read_xfer(const pmbio_dev_t *d, bool eight_bit) {
    const uint32_t off = d->command;
    const uint32_t base = CW_GO | CW_READ | ((d->dlen - 1) << 25) | (d->dev_add << 17);
    if (eight_bit && off < 256) return {base | (off << 8), off & 0xFF};
    return {base | CW_TWO_BYTE | (off & 0xFF00), off & 0xFF};
}
// Example in 16-bit form: offset 0x1234, dlen 2, data 0xBBAA gives a length field of 2, 0x1200 in
// the word and 0xBBAA34 in the data register. Masking data to dlen bytes keeps stray high bytes of
// d->data off the bus.
Xfer idprom_write_xfer(const pmbio_dev_t *d, bool eight_bit) {
    const uint32_t off = d->command, data = d->data & len_mask(d->dlen);
    if (eight_bit && off < 256) return {CW_GO | ((d->dlen - 1) << 25) | (d->dev_add << 17) | (off << 8), data};
    // The low offset byte goes first on the bus: the length field counts it.
    return {CW_GO | (d->dlen << 25) | (d->dev_add << 17) | (off & 0xFF00), (off & 0xFF) | (data << 8)};
}

// The data register is loaded first because the control word carries CW_GO: writing it launches
// the transfer with whatever the data register holds then. On failure the text is already in err,
// so callers just return the code.
int start(const pmbio_dev_t *d, const Xfer &x, char *err, uint32_t len) {
    static const char fn[] = "pmbio_idprom";
    int rc = reg_wr(d->dev_data_reg, x.data, d->iofpga_inst);
    if (rc) {
        say(err, len, "PMB_LIB_IDPROM-%s:Failed to write dev_data_reg:0x%x data:0x%x", fn, d->dev_data_reg, x.data);
        return rc;
    }
    if ((rc = reg_wr(d->dev_ctrl_reg, x.word, d->iofpga_inst)) != 0)
        say(err, len, "PMB_LIB_IDPROM-%s:Failed to write dev_ctrl_reg:0x%x data:0x%x", fn, d->dev_ctrl_reg, x.word);
    return rc;
}

// One locked try: wait for idle, start, poll, restart once on a NACK, then fetch the data. d->data
// changes only on success. The pause between attempts belongs to the caller, after this lock
// object has gone out of scope.
int read_attempt(pmbio_dev_t *d, char *err, uint32_t len, bool eight_bit) {
    static const char fn[] = "pmbio_read_base_mezz_idprom";
    AttemptLock lk(d->iofpga_inst, d->dev_ctrl_reg, nullptr, false);
    if (lk.rc()) {
        say(err, len, "PMB_LIB-%s: lock failed for device:%x rc = 0x%x", fn, d->dev_id, lk.rc());
        return lk.rc();
    }
    const Xfer x = idprom_read_xfer(d, eight_bit);
    std::snprintf(d->last_op, sizeof d->last_op, "PMB_LIB-%s: iofpga_inst:%d dev_ctrl_reg:0x%x data:0x%x", fn, d->iofpga_inst,
                  d->dev_ctrl_reg, x.word);
    // A transfer still running (an earlier one that timed out) would take this GO for its own and
    // hand back its data: wait for it first, as the write does.
    int rc = pmbio_idprom_poll_idle(d->dev_ctrl_reg, d->iofpga_inst);
    if (rc == kBusy) {
        say(err, len, "PMB_LIB-%s: Device busy !! retry", fn);
        return rc;
    }
    // A NACK at this point belongs to an earlier transfer, and the poll has already zeroed the
    // control register, so the new read goes ahead.
    if (rc != kOk && rc != kNack) {
        say(err, len, "PMB_LIB-%s: Failed to read dev_ctrl_reg:0x%x rc = 0x%x", fn, d->dev_ctrl_reg, rc);
        return rc;
    }
    if ((rc = start(d, x, err, len)) != 0) return rc;
    rc = pmbio_idprom_poll_idle(d->dev_ctrl_reg, d->iofpga_inst);
    if (rc == kNack) {
        // Both registers are loaded again from the same x, since the poll zeroed the control word
        // on the NACK.
        if ((rc = start(d, x, err, len)) != 0) return rc;
        std::snprintf(d->last_op, sizeof d->last_op, "PMB_LIB-%s: 1st NACK seen recovering dev_ctrl_reg:0x%x", fn, d->dev_ctrl_reg);
        rc = pmbio_idprom_poll_idle(d->dev_ctrl_reg, d->iofpga_inst);
        if (rc == kNack) {
            say(err, len, "PMB_LIB-%s: Too many NACK give up  dev_ctrl_reg:0x%x", fn, d->dev_ctrl_reg);
            return rc;
        }
    }
    // A part still busy has put nothing in the data register: it is not read as data.
    if (rc == kBusy) {
        say(err, len, "PMB_LIB-%s: Device busy !! retry", fn);
        return rc;
    }
    if (rc) {
        say(err, len, "PMB_LIB-%s: Failed to read dev_ctrl_reg:0x%x rc = 0x%x", fn, d->dev_ctrl_reg, rc);
        return rc;
    }
    uint32_t v = 0;
    if ((rc = reg_rd(d->dev_data_reg, &v, d->iofpga_inst)) != 0) {
        say(err, len, "PMB_LIB-%s: Failed to read dev_data_reg:0x%x rc = 0x%x", fn, d->dev_data_reg, rc);
        return rc;
    }
    // Bytes above dlen are cut off: with dlen 2, a register value of 0x44332211 is stored as
    // 0x2211.
    d->data = v & len_mask(d->dlen);
    std::snprintf(d->last_op, sizeof d->last_op, "PMB_LIB-%s: rc %d read_data 0x%x", fn, rc, d->data);
    return kOk;
}

// Same shape as the read, but without a wait for idle before the start:
// pmbio_write_base_mezz_idprom() polls before its first attempt. A second NACK is returned as
// kNack, which that caller may answer with another attempt.
int write_attempt(pmbio_dev_t *d, char *err, uint32_t len, bool eight_bit) {
    static const char fn[] = "pmbio_write_base_mezz_idprom";
    AttemptLock lk(d->iofpga_inst, d->dev_ctrl_reg, nullptr, false);
    if (lk.rc()) {
        say(err, len, "PMB_LIB-%s: lock failed for device:%x rc = 0x%x", fn, d->dev_id, lk.rc());
        return lk.rc();
    }
    const Xfer x = idprom_write_xfer(d, eight_bit);
    std::snprintf(d->last_op, sizeof d->last_op, "PMB_LIB_IDPROM-%s: iofpga_inst:%d dev_ctrl_reg:0x%x data:0x%x dev_data:0x%x", fn,
                  d->iofpga_inst, d->dev_ctrl_reg, x.word, x.data);
    int rc = start(d, x, err, len);
    if (rc) return rc;
    // The sleep comes before the poll and inside the lock's scope, so each started write costs at
    // least 5 ms, and one that is restarted after a NACK costs 10 ms.
    swd_sleep_us(kWriteCycleUs);
    rc = pmbio_idprom_poll_idle(d->dev_ctrl_reg, d->iofpga_inst);
    if (rc == kNack) {
        if ((rc = start(d, x, err, len)) != 0) return rc;
        swd_sleep_us(kWriteCycleUs);
        std::snprintf(d->last_op, sizeof d->last_op, "PMB_LIB_IDPROM-%s:1st NACK seen recovering dev_ctrl_reg:0x%x data:0x%x", fn,
                      d->dev_ctrl_reg, x.word);
        rc = pmbio_idprom_poll_idle(d->dev_ctrl_reg, d->iofpga_inst);
        if (rc == kNack) say(err, len, "PMB_LIB_IDPROM-%s:Repeated NACK's dev_ctrl_reg:0x%x retry", fn, d->dev_ctrl_reg);
    }
    if (rc == kBusy) say(err, len, "PMB_LIB_IDPROM-%s:Device busy dev_ctrl_reg:0x%x  retry", fn, d->dev_ctrl_reg);
    else if (rc && rc != kNack) say(err, len, "PMB_LIB_IDPROM-%s: Failed to read dev_ctrl_reg:0x%x rc = 0x%x", fn, d->dev_ctrl_reg, rc);
    return rc;
}

// A chunk's failure text: the caller's length less 8 (room for the region's own words), on the
// stack like every other text of the library.
struct Scratch {
    // Needs err_len of at least 8, as the unsigned subtraction would wrap below that; the region
    // functions demand 9, which leaves room for the terminator. An err_len of 256 gives 248, and
    // 4096 is capped at 1024.
    explicit Scratch(uint32_t err_len) : len(std::min<uint32_t>(err_len - 8, sizeof text)) {}
    char text[1024] = "";
    uint32_t len;
};

// Region operations: common argument checks. Chunks are single transfers of dlen bytes.
int region_args(const pmbio_dev_t *d, const void *buf, uint32_t len, char *err, uint32_t err_len, uint32_t max_dlen) {
    // Nothing is written to err here: the caller gets only kArg. A null buffer is accepted when
    // len is 0.
    if (!err || err_len < 9) return kArg;
    if (!d || d->dlen == 0 || d->dlen > max_dlen || (!buf && len)) return kArg;
    return kOk;
}

} // namespace

extern "C" {

// Returns kOk once CW_GO is clear, kNack if the finished transfer was refused, kBusy after 10000
// reads with CW_GO still set, or the register read's own error. It takes no lock itself; the
// callers here hold one.
int pmbio_idprom_poll_idle(uint32_t ctrl_reg, uint8_t inst) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < kIdleReads; ++i) {
        if (int rc = reg_rd(ctrl_reg, &v, inst)) return rc;
        if (v & CW_GO) continue;
        if (v & CW_NACK) {
            // Zeroing the word drops the NACK, so a later poll does not take it for the result of
            // another transfer.
            reg_wr(ctrl_reg, 0, inst);
            return kNack;
        }
        return kOk;
    }
    return kBusy;
}

// Reads 1 to 4 bytes at dev->command into dev->data. There are at most two attempts, 700 us apart,
// and each may restart once after a NACK, so a part that keeps refusing sees up to four starts.
int pmbio_read_base_mezz_idprom(pmbio_dev_t *dev, char *err, uint32_t err_len, int eight_bit) {
    static const char fn[] = "pmbio_read_base_mezz_idprom";
    if (!dev || !err) return kArg;
    // An address of 255 fills bits 17 to 24 of the control word; a larger one would spill into the
    // length field at bit 25.
    if (dev->dev_add > 255 || dev->dlen > 31) {
        say(err, err_len, "PMB_LIB_IDPROM-%s:Invalid dev_add  or dlen ", fn);
        return kArg;
    }
    if (dev->dlen > 4) {
        say(err, err_len, "PMB_LIB_IDPROM-%s:dlen cannot exceed 4 bytes got wrong :%d bytes", fn, dev->dlen);
        return kArg;
    }
    if (dev->dlen == 0) return kArg;
    // The transfer builders mask the offset, so 0x10000 would silently go out as offset 0.
    if (dev->command > kMaxOffset) {
        say(err, err_len, "PMB_LIB_IDPROM-%s:offset 0x%x beyond 16 bits", fn, dev->command);
        return kArg;
    }
    int rc = read_attempt(dev, err, err_len, eight_bit != 0);
    // Bad arguments would fail the same way again, so kArg is not retried.
    if (rc != kOk && rc != kArg) {
        swd_sleep_us(kRetryUs);
        rc = read_attempt(dev, err, err_len, eight_bit != 0);
    }
    return rc;
}

// Writes 1 or 2 bytes of dev->data at dev->command. The controller is polled first under its own
// lock, and that block ends before write_attempt() takes the lock for the same register.
int pmbio_write_base_mezz_idprom(pmbio_dev_t *dev, char *err, uint32_t err_len, int eight_bit) {
    static const char fn[] = "pmbio_write_base_mezz_idprom";
    if (!dev || !err) return kArg;
    if (dev->dev_add > 255 || dev->dlen > 31) {
        say(err, err_len, "PMB_LIB_IDPROM-%s:Invalid dev_add  or dlen \n", fn);
        return kArg;
    }
    if (dev->dlen > 2) {
        say(err, err_len, "PMB_LIB_IDPROM-%s:data len cannot exceed 2 bytes \n", fn);
        return kArg;
    }
    if (dev->dlen == 0) {
        say(err, err_len, "PMB_LIB_IDPROM-%s data length:%d not acceptable max is 2 bytes\n", fn, dev->dlen);
        return kArg;
    }
    if (dev->command > kMaxOffset) {
        say(err, err_len, "PMB_LIB_IDPROM-%s:offset 0x%x beyond 16 bits \n", fn, dev->command);
        return kArg;
    }
    bool retry_left = true;
    {
        AttemptLock lk(dev->iofpga_inst, dev->dev_ctrl_reg, nullptr, false);
        if (lk.rc()) {
            say(err, err_len, "PMB_LIB-%s: lock failed for device:%x rc = 0x%x", fn, dev->dev_id, lk.rc());
            return lk.rc();
        }
        const int rc = pmbio_idprom_poll_idle(dev->dev_ctrl_reg, dev->iofpga_inst);
        // A busy controller uses up the single retry: the 700 us pause is then spent before the
        // first attempt instead of between two.
        if (rc == kBusy) retry_left = false;
        else if (rc != kOk && rc != kNack) {
            say(err, err_len, "PMB_LIB_IDPROM-%s: Failed to read dev_ctrl_reg:0x%x rc = 0x%x", fn, dev->dev_ctrl_reg, rc);
            return rc;
        }
    }
    if (!retry_left) swd_sleep_us(kRetryUs);
    int rc = write_attempt(dev, err, err_len, eight_bit != 0);
    if (rc != kOk && rc != kArg && retry_left) {
        swd_sleep_us(kRetryUs);
        rc = write_attempt(dev, err, err_len, eight_bit != 0);
    }
    return rc;
}

// Reads from offset 0, always in 16-bit form, and overwrites dev->command and dev->data. If a
// chunk fails, out keeps the chunks already read. A len of 0 returns kOk without a transfer.
int read_eeprom_idprom(pmbio_dev_t *dev, uint8_t *out, uint32_t len, char *err, uint32_t err_len) {
    if (int rc = region_args(dev, out, len, err, err_len, 4)) return rc;
    if (len > kMaxOffset + 1) {
        say(err, err_len, "eerpom_read_fail: region of %u bytes beyond 16-bit offsets", len);
        return kArg;
    }
    Scratch scratch(err_len);
    // Rounds up: 10 bytes with dlen 4 make 3 chunks at offsets 0, 4 and 8. The last one still
    // reads 4 bytes, but only 2 are copied.
    const uint32_t n = dev->dlen, chunks = (len + n - 1) / n;
    for (uint32_t i = 0; i < chunks; ++i) {
        dev->command = i * n;
        scratch.text[0] = '\0';
        if (int rc = pmbio_read_base_mezz_idprom(dev, scratch.text, scratch.len, 0)) {
            say(err, err_len, "eerpom_read_fail: PMB err (%s) chunk_number:%d ", scratch.text, i);
            return rc;
        }
        const uint32_t take = std::min(n, len - i * n);
        // The lowest byte of dev->data is the one at the lowest offset: 0x44332211 is stored as
        // 11, 22, 33, 44.
        for (uint32_t k = 0; k < take; ++k) out[i * n + k] = static_cast<uint8_t>(dev->data >> (8 * k));
    }
    return kOk;
}

// A length that is not a multiple of dlen ends with a shorter chunk: the tail is written too.
int write_eeprom_idprom(pmbio_dev_t *dev, const uint8_t *src, uint32_t len, char *err, uint32_t err_len) {
    if (int rc = region_args(dev, src, len, err, err_len, 2)) return rc;
    if (len > kMaxOffset + 1) {
        say(err, err_len, "eerpom_write_fail: region of %u bytes beyond 16-bit offsets", len);
        return kArg;
    }
    Scratch scratch(err_len);
    const uint32_t n = dev->dlen, chunks = (len + n - 1) / n;
    for (uint32_t i = 0; i < chunks; ++i) {
        // Five bytes with dlen 2 go out as 2, 2 and 1. dev->dlen is lowered for the tail so that
        // nothing past the region is written.
        const uint32_t take = std::min(n, len - i * n);
        dev->command = i * n;
        dev->dlen = take;
        dev->data = 0;
        for (uint32_t k = 0; k < take; ++k) dev->data |= uint32_t{src[i * n + k]} << (8 * k);
        scratch.text[0] = '\0';
        const int rc = pmbio_write_base_mezz_idprom(dev, scratch.text, scratch.len, 0);
        // Restored before rc is checked, so the caller gets its own dlen back on failure too.
        dev->dlen = n;
        if (rc) {
            say(err, err_len, "eerpom_write_fail: PMB err (%s) chunk_number:%d ", scratch.text, i);
            return rc;
        }
    }
    return kOk;
}

// Chunks must not straddle a 256-byte block: dlen has to divide 256.
int read_eeprom_idprom_8_bit_addr(pmbio_dev_t *dev, uint8_t *out, uint32_t len, char *err, uint32_t err_len) {
    static const char fn[] = "read_eeprom_idprom_8_bit_addr";
    if (!err || err_len < 9) return kArg;
    if (!dev || dev->dlen == 0) {
        say(err, err_len, "%s - Device details are NULLeeprom read fail", fn);
        return kArg;
    }
    // Sizes 1, 2 and 4 pass; 3 is refused because 256 is not a multiple of it.
    if (dev->dlen > 4 || 256 % dev->dlen || (!out && len)) {
        say(err, err_len, "%s - chunk of %u bytes must divide a 256-byte block eeprom read fail", fn, dev->dlen);
        return kArg;
    }
    Scratch scratch(err_len);
    const uint32_t n = dev->dlen, chunks = (len + n - 1) / n;
    // Unlike the 16-bit region functions, this one starts at the caller's dev->command instead of
    // 0.
    uint32_t offset = dev->command & 0xFF;
    for (uint32_t i = 0; i < chunks; ++i) {
        scratch.text[0] = '\0';
        if (int rc = pmbio_read(dev, scratch.text, scratch.len)) {
            say(err, err_len, "eerpom_read_fail: PMB err (%s) chunk_number:%d ", scratch.text, i);
            return rc;
        }
        const uint32_t take = std::min(n, len - i * n);
        for (uint32_t k = 0; k < take; ++k) out[i * n + k] = static_cast<uint8_t>(dev->data >> (8 * k));
        offset += n;
        dev->command = offset & 0xFF;
        // Each 256-byte block answers at its own device address: after a 4-byte chunk at 0xFC the
        // offset wraps to 0 and dev_add goes up by one. The wrap is seen only when it lands
        // exactly on 0, so the start offset must be a multiple of dlen. Neither field is restored
        // on return.
        if (dev->command == 0) ++dev->dev_add;
    }
    return kOk;
}

// Mirror of the 8-bit read: it starts at dev->command, moves to the next dev_add at each block end
// and leaves both fields advanced. Chunks may be up to 4 bytes, as no offset byte is packed in
// with the data here.
int write_eeprom_idprom_8_bit_addr(pmbio_dev_t *dev, const uint8_t *src, uint32_t len, char *err, uint32_t err_len) {
    static const char fn[] = "write_eeprom_idprom_8_bit_addr";
    if (!err || err_len < 9) return kArg;
    if (!dev) {
        say(err, err_len, "%s - Device details are NULLeeprom write fail", fn);
        return kArg;
    }
    if (dev->dlen == 0) {
        say(err, err_len, "%s - data write size invalid byteseeprom write fail", fn);
        return kArg;
    }
    if (dev->dlen > 4 || 256 % dev->dlen || (!src && len)) {
        say(err, err_len, "%s - chunk of %u bytes must divide a 256-byte block eeprom write fail", fn, dev->dlen);
        return kArg;
    }
    Scratch scratch(err_len);
    const uint32_t n = dev->dlen, chunks = (len + n - 1) / n;
    uint32_t offset = dev->command & 0xFF;
    for (uint32_t i = 0; i < chunks; ++i) {
        const uint32_t take = std::min(n, len - i * n);
        dev->dlen = take;
        dev->data = 0;
        for (uint32_t k = 0; k < take; ++k) dev->data |= uint32_t{src[i * n + k]} << (8 * k);
        scratch.text[0] = '\0';
        const int rc = pmbio_write(dev, scratch.text, scratch.len);
        dev->dlen = n;
        if (rc) {
            say(err, err_len, "eerpom_write_fail: PMB err (%s) chunk_number:%d ", scratch.text, i);
            return rc;
        }
        // The pause also follows the last chunk, so the function returns only after that chunk's 5
        // ms have passed.
        swd_sleep_us(kWriteCycleUs);
        // Advances by the full chunk size even after a short tail: 5 bytes from offset 0 with dlen
        // 4 leave dev->command at 8.
        offset += n;
        dev->command = offset & 0xFF;
        if (dev->command == 0) ++dev->dev_add;
    }
    return kOk;
}

} // extern "C"
