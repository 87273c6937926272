// Generic I2C controller transfers and the indirect PHY register write.
#include "geni2c_bus.h"

#include <cstdarg>
#include <cstdio>

#include "iofpga_access.h"
#include "swd_seams.h"

namespace {

// kArg has a second role: with_retry does not repeat an attempt that returned it.
constexpr int kOk = 0, kArg = 22, kTimeout = 14, kNack = -1;
// Poll budgets are in microseconds and are spent in steps of 10, so 700 allows 70 status reads and
// 10000 allows 1000.
constexpr uint32_t kPollShort = 700, kPollLong = 10000, kReadRetryUs = 300, kWriteRetryUs = 700;
constexpr uint32_t kPhyDoneReads = 1000;

// Does nothing for a null or empty buffer, and cuts text that is too long.
__attribute__((format(printf, 3, 4))) void say(char *buf, uint32_t len, const char *fmt, ...) {
    if (!buf || !len) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, len, fmt, ap);
    va_end(ap);
}

// Keeps the low n bytes: 1 gives 0xFF and 3 gives 0xFFFFFF. Four is handled apart because shifting
// a 32-bit value by 32 is undefined.
uint32_t mask(uint32_t n) { return n >= 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1; }

// Lengths are encoded as length minus one, so 4 data bytes put 3 at bit 18 (0xC0000) and 2 address
// bytes put 1 at bit 16. Device address 0x50 becomes 0xA000. check_args must have passed first,
// since a length of 0 would set all the upper bits.
uint32_t control_word(const gen_i2c_dev_t *d, bool read) {
    return GEN_I2C_CW_GO | (uint32_t(d->data_len - 1) << 18) | (uint32_t(d->addr_len - 1) << 16) |
           (uint32_t(d->dev_addr & 0x7F) << 9) | (read ? GEN_I2C_CW_READ : 0) | (d->bus & 0xF);
}

// err is mandatory for transfers, although say itself would accept null. The lengths are checked
// here because mask and control_word rely on 1 to 4.
int check_args(const gen_i2c_dev_t *d, const char *fn, char *err, uint32_t len) {
    if (!d || !err) return kArg;
    if (d->addr_len < 1 || d->addr_len > 4 || d->data_len < 1 || d->data_len > 4) {
        say(err, len, "I2C_LIB-%s: incorrect data/addr_len %d %d", fn, d->data_len, d->addr_len);
        return kArg;
    }
    if (!d->regs) {
        say(err, len, "I2C_LIB-%s: no controller registers", fn);
        return kArg;
    }
    return kOk;
}

// The attempt's mutex: a transfer never runs unlocked, so a lock that fails ends it.
class Held {
public:
    // A null mutex counts as a failed lock, with code 22.
    explicit Held(pthread_mutex_t *m) : m_(m) { rc_ = m ? pthread_mutex_lock(m) : kArg; }
    ~Held() {
        // Unlocks only what this object locked itself; after a failed lock the mutex may belong to
        // another thread.
        if (m_ && rc_ == 0) pthread_mutex_unlock(m_);
    }
    int rc() const { return rc_; }

private:
    pthread_mutex_t *m_;
    int rc_;
};

// One locked attempt: wait until the controller is idle, set the command, start with the control
// word, wait for the end, fetch the data. The lock is released on every return, so it is not held
// during the pause between two attempts.
int read_attempt(gen_i2c_dev_t *d, char *err, uint32_t len) {
    static const char fn[] = "gen_i2c_read";
    const gen_i2c_regs_t &r = *d->regs;
    const uint8_t inst = d->iofpga_inst;
    Held lk(d->rd_mutex);
    if (lk.rc()) {
        say(err, len, "I2C_LIB-%s: lock failed rc = 0x%x", fn, lk.rc());
        // Returned as kArg whatever the lock's own code was, which keeps with_retry from trying
        // again.
        return kArg;
    }
    char scratch[256] = "";
    // A NACK still showing from an earlier transfer is ignored here; only the busy bit matters
    // before a new one starts.
    int rc = wait_for_i2c_status(inst, r.status, kPollShort, 1, scratch, sizeof scratch);
    if (rc) {
        say(err, len, "I2C_LIB-%s:Initial busy check failed  err=(%s) rc = 0x%x", fn, scratch, rc);
        return rc;
    }
    const uint32_t cmd = d->command & mask(d->addr_len);
    // The command has to be in place before the control word, which carries the go bit.
    if ((rc = iofpga_pci_write_memory_v2(r.command, cmd, inst)) != 0) {
        say(err, len, "I2C_LIB-%s: Failed to write dev_command_reg:0x%x command:0x%x", fn, r.command, cmd);
        return rc;
    }
    const uint32_t word = control_word(d, true);
    // Noted before the write, so last_op still shows the attempted operation if it fails.
    std::snprintf(d->last_op, sizeof d->last_op, "I2C_LIB-%s: iofpga_inst:%d dev_ctrl_reg:0x%x data:0x%x", fn, inst, r.ctrl, word);
    if ((rc = iofpga_pci_write_memory_v2(r.ctrl, word, inst)) != 0) {
        say(err, len, "I2C_LIB-%s: Failed to write dev_ctrl_reg:0x%x data:0x%x", fn, r.ctrl, word);
        return rc;
    }
    rc = wait_for_i2c_status(inst, r.status, kPollLong, 0, scratch, sizeof scratch);
    if (rc == kNack) {
        // A NACK gets the same control word once more under the same lock. Together with
        // with_retry, a device that keeps refusing sees it up to four times.
        if ((rc = iofpga_pci_write_memory_v2(r.ctrl, word, inst)) != 0) {
            say(err, len, "I2C_LIB-%s:NAK retry, Fail to wr dev_ctrl_reg:0x%x data:0x%x", fn, r.ctrl, word);
            return rc;
        }
        rc = wait_for_i2c_status(inst, r.status, kPollLong, 0, scratch, sizeof scratch);
        if (rc == kNack) {
            say(err, len, "I2C_LIB-%s: NACK's in 2nd try giving up err(%s) rc = 0x%x", fn, scratch, rc);
            return rc;
        }
    }
    // Reached by a timeout or a failed status read from either of the two waits.
    if (rc) {
        say(err, len, "I2C_LIB-%s:Final busy check failed err(%s) rc = 0x%x", fn, scratch, rc);
        return rc;
    }
    uint32_t v = 0;
    if ((rc = iofpga_pci_read_memory_v2(r.rd_data, &v, inst)) != 0) {
        say(err, len, "I2C_LIB-%s: Failed to read read_reg:0x%x rc:0x%x", fn, r.rd_data, rc);
        return rc;
    }
    // Changed only on success, so after a failed read dev->data still holds what it held before.
    d->data = v & mask(d->data_len);
    std::snprintf(d->last_op, sizeof d->last_op,
                  "I2C_LIB-%s: rc 0x%x read_data 0x%x with setting iofpga_inst %d dev_ctrl_reg 0x%x data 0x%x", fn, rc,
                  d->data, inst, r.ctrl, word);
    return kOk;
}

// Same pattern as read_attempt under the write mutex, except that the data register is also loaded
// before the control word starts the transfer.
int write_attempt(gen_i2c_dev_t *d, char *err, uint32_t len) {
    static const char fn[] = "gen_i2c_write";
    const gen_i2c_regs_t &r = *d->regs;
    const uint8_t inst = d->iofpga_inst;
    const uint32_t data = d->data & mask(d->data_len);
    Held lk(d->wr_mutex);
    if (lk.rc()) {
        say(err, len, "I2C_LIB-%s: lock failed rc = 0x%x", fn, lk.rc());
        return kArg;
    }
    std::snprintf(d->last_op, sizeof d->last_op, "I2C_LIB-%s: iofpga_inst:%d dev_data_reg:0x%x tmp_data:0x%x", fn, inst,
                  r.wr_data, data);
    const uint32_t cmd = d->command & mask(d->addr_len);
    int rc = iofpga_pci_write_memory_v2(r.command, cmd, inst);
    if (rc) {
        say(err, len, "I2C_LIB-%s: Failed to write dev_command_reg:0x%x command:0x%x", fn, r.command, cmd);
        return rc;
    }
    if ((rc = iofpga_pci_write_memory_v2(r.wr_data, data, inst)) != 0) {
        say(err, len, "I2C_LIB-%s: Failed to write iofpga_inst %d dev_data_reg:0x%x data:0x%x", fn, inst, r.wr_data, data);
        return rc;
    }
    const uint32_t word = control_word(d, false);
    std::snprintf(d->last_op, sizeof d->last_op, "I2C_LIB-%s: iofpga_inst:%d dev_data_reg:0x%x tmp_data:0x%x,", fn, inst,
                  r.ctrl, word);
    // Starts the transfer, so both the command and the data register must already be written.
    if ((rc = iofpga_pci_write_memory_v2(r.ctrl, word, inst)) != 0) {
        say(err, len, "I2C_LIB-%s: Failed to write iofpga_inst %d dev_ctrl_reg:0x%x data:0x%x", fn, inst, r.ctrl, word);
        return rc;
    }
    char scratch[256] = "";
    rc = wait_for_i2c_status(inst, r.status, kPollShort, 0, scratch, sizeof scratch);
    if (rc == kNack) {
        if ((rc = iofpga_pci_write_memory_v2(r.ctrl, word, inst)) != 0) {
            say(err, len, "I2C_LIB-%s:NAK retry, Fail to wr dev_ctrl_reg:0x%x data:0x%x", fn, r.ctrl, word);
            return rc;
        }
        rc = wait_for_i2c_status(inst, r.status, kPollShort, 0, scratch, sizeof scratch);
        if (rc == kNack) {
            say(err, len, "I2C_LIB-%s: NACK's in 2nd try giving up err(%s) rc = 0x%x", fn, scratch, rc);
            return rc;
        }
    }
    // Success, timeout and failed status reads all leave through here; only the failures add a
    // message.
    if (rc) say(err, len, "I2C_LIB-%s:final busy check failed (%s) rc = 0x%x", fn, scratch, rc);
    return rc;
}

// Makes at most two attempts and returns the result of the last. Code 22 ends it at once, also
// when it came from a register access. The sleep runs unlocked, so other threads can use the
// controller in between.
template <class F> int with_retry(uint32_t delay_us, F attempt) {
    int rc = attempt();
    if (rc != kOk && rc != kArg) {
        swd_sleep_us(delay_us);
        rc = attempt();
    }
    return rc;
}

} // namespace

extern "C" {

// Polls until the busy bit clears: 0 when done, -1 for a NACK, 14 when the budget runs out, or the
// register access's own code. The budget counts only the sleeps, not the time of the reads, and
// one below 10 times out without reading at all.
int wait_for_i2c_status(uint8_t inst, uint32_t status_reg, uint32_t budget_us, int ignore_nack, char *scratch,
                        uint32_t scratch_len) {
    static const char fn[] = "wait_for_i2c_status";
    uint32_t v = 0;
    for (uint32_t i = 0; i < budget_us / 10; ++i) {
        int rc = iofpga_pci_read_memory_v2(status_reg, &v, inst);
        if (rc) {
            say(scratch, scratch_len, "I2C_LIB-%s: Failed to read dev_ctrl_reg:0x%x rc:0x%x", fn, status_reg, rc);
            return rc;
        }
        // The NACK bit is looked at only once busy has cleared; while the transfer runs it is not
        // evaluated.
        if (!(v & GEN_I2C_ST_BUSY)) {
            if (ignore_nack || !(v & GEN_I2C_ST_NACK)) return kOk;
            say(scratch, scratch_len, "I2C_LIB-%s: NACK recvd clearing it.NACK val status_reg:0x%x", fn, v);
            return kNack;
        }
        swd_sleep_us(10);
    }
    say(scratch, scratch_len, "I2C_LIB-%s: access timed out reg addr 0x%x, tmp_data 0x%x", fn, status_reg, v);
    return kTimeout;
}

int gen_i2c_read(gen_i2c_dev_t *dev, char *err, uint32_t err_len) {
    if (int rc = check_args(dev, "gen_i2c_read", err, err_len); rc) return rc;
    return with_retry(kReadRetryUs, [&] { return read_attempt(dev, err, err_len); });
}

int gen_i2c_write(gen_i2c_dev_t *dev, char *err, uint32_t err_len) {
    if (int rc = check_args(dev, "gen_i2c_write", err, err_len); rc) return rc;
    return with_retry(kWriteRetryUs, [&] { return write_attempt(dev, err, err_len); });
}

// gen_i2c_read takes this same mutex, so a thread holding it through this call can read only if
// the mutex is recursive. The write pair relates to gen_i2c_write in the same way.
int gen_i2c_mutex_lock_read(gen_i2c_dev_t *dev) { return dev && dev->rd_mutex ? pthread_mutex_lock(dev->rd_mutex) : kArg; }
int gen_i2c_mutex_unlock_read(gen_i2c_dev_t *dev) { return dev && dev->rd_mutex ? pthread_mutex_unlock(dev->rd_mutex) : kArg; }
int gen_i2c_mutex_lock_write(gen_i2c_dev_t *dev) { return dev && dev->wr_mutex ? pthread_mutex_lock(dev->wr_mutex) : kArg; }
int gen_i2c_mutex_unlock_write(gen_i2c_dev_t *dev) { return dev && dev->wr_mutex ? pthread_mutex_unlock(dev->wr_mutex) : kArg; }

// Writes one PHY register through a fixed sequence of bridge registers, stopping at the first
// failing transfer. It overwrites dev->command and dev->data throughout. Addresses such as 0x31090
// need addr_len of at least 3, since with 2 the mask would send 0x1090, and the bits up to 28 need
// data_len 4.
int bcm_i2c_phy_reg_wr(gen_i2c_dev_t *dev, uint32_t value, uint32_t reg, char *err, uint32_t len) {
    if (!dev || !err) return kArg;
    auto rd = [&](uint32_t addr) {
        dev->command = addr;
        return gen_i2c_read(dev, err, len);
    };
    // The value arrives as a copy, so an expression built from dev->data is evaluated before the
    // field is overwritten.
    auto wr = [&](uint32_t addr, uint32_t v) {
        dev->command = addr;
        dev->data = v;
        return gen_i2c_write(dev, err, len);
    };
    int rc;
    // The || guarantees that the read has finished before dev->data is used for the write; bit 28
    // is added and the other bits stay.
    if ((rc = rd(0x11008)) || (rc = wr(0x11008, dev->data | (1u << 28)))) return rc;
    if ((rc = wr(0x11004, 0x10018))) return rc;
    // Only the success of this read counts; the next write replaces the value.
    if ((rc = rd(0x31090))) return rc;
    if ((rc = wr(0x11184, 0x9))) return rc;
    if ((rc = rd(0x31090))) return rc;
    if ((rc = rd(0x31080))) return rc;
    // Keeps bits 26 to 28 of the value just read from 0x31080, sets bit 25 and puts the register
    // number in the low 16 bits. A read of 0x0C000000 with reg 0x12 gives 0x0E000012. It must
    // directly follow that read, as any later transfer changes dev->data.
    const uint32_t ctl = (dev->data & (7u << 26)) | (1u << 25) | (reg & 0xFFFF);
    if ((rc = wr(0x31080, ctl))) return rc;
    if ((rc = wr(0x31088, value))) return rc;
    // Replaces the low two bits by 01 and keeps the rest, so 0x7 becomes 0x5.
    if ((rc = rd(0x3108C)) || (rc = wr(0x3108C, (dev->data & ~3u) | 1u))) return rc;
    if ((rc = rd(0x31090))) return rc;
    // Waits for bit 0 of 0x31090. There is no sleep of its own, so the transfers set the pace, and
    // a failed transfer ends the wait at once.
    for (uint32_t n = 0;; ++n) {
        if ((rc = rd(0x31090))) return rc;
        if (dev->data & 1u) break;
        // Tested after the read, so the bit may still appear on the 1000th read; the read before
        // the loop is not counted.
        if (n + 1 >= kPhyDoneReads) {
            say(err, len, "I2C_LIB-%s: PHY write of reg 0x%x not done after %u reads", "bcm_i2c_phy_reg_wr", reg,
                kPhyDoneReads);
            return kNack;
        }
    }
    if ((rc = rd(0x3108C)) || (rc = wr(0x3108C, dev->data))) return rc;
    if ((rc = rd(0x31090))) return rc;
    // Clears bit 0, the one the loop waited for, and keeps the others: 0x5 becomes 0x4.
    const uint32_t cleared = dev->data & ~1u;
    if ((rc = wr(0x31090, cleared)) || (rc = wr(0x31090, cleared))) return rc;
    // On success dev->data is left holding the final value of 0x31090, not the caller's data.
    return rd(0x31090);
}

} // extern "C"
