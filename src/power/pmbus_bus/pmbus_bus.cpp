// PMBus transaction layer: the busy/NACK poll, single transfers, the forwarded read, block
// transfers through a data window, the bus path behind arbiters and multiplexers.
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "pmbus_internal.h"

using namespace pmb;

// pca9541_arbitrate indexes this with the low nibble of the value it has just read. Entries 4, 7,
// 8 and 11 are 0xFF and end the arbitration; for the other nibbles the entry is the base of the
// next control write, to which the function may add 0x10.
extern "C" const uint8_t table12[16] = {0x04, 0x04, 0x05, 0x05, 0xFF, 0x04, 0x05, 0xFF,
                                        0xFF, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x01, 0x01};

namespace {

// Channel codes for the DS2482-800, indexed by sel_channel. The device answers a code with a
// different value, so this table and kDsReadBack must keep the same order: channel 3 writes 0xC3
// and expects 0xA3.
constexpr uint8_t kDsWritten[8] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
constexpr uint8_t kDsReadBack[8] = {0xB8, 0xB1, 0xAA, 0xA3, 0x9C, 0x95, 0x8E, 0x87};
// Indexed by ltc_channel 0 to 5; the caller checks the range before using it. Channels 1 to 4 set
// one bit each from bit 7 down to bit 4 over a low nibble of 0x0F, while channels 0 and 5 write
// 0x00.
constexpr uint8_t kLtcBus[6] = {0x00, 0x8F, 0x4F, 0x2F, 0x1F, 0x00};
// Pauses between the two attempts. The block read uses the write pause as well, although it is a
// read.
constexpr uint32_t kReadRetryUs = 300, kWriteRetryUs = 700;

// Two attempts; the retry sleep lies outside the attempt's locks.
template <class F> int two_attempts(uint32_t delay_us, bool (*retry)(int), F attempt) {
    // The result is that of the last attempt made. Attempts write err only when they fail, so
    // after a successful retry err can still hold the first attempt's reason; callers must go by
    // the code and not by the text. A caller that already holds the recursive controller lock
    // keeps it during the sleep.
    int rc = attempt();
    if (retry(rc)) {
        swd_sleep_us(delay_us);
        rc = attempt();
    }
    return rc;
}
// Bad arguments would fail the same way again. Time-outs, NACKs and read-back mismatches each get
// one more complete attempt.
bool retry_single(int rc) { return rc != kOk && rc != kArg; }
// Narrower than retry_single: only a NACK that would not clear or a wrong byte count brings a
// second block attempt. A time-out or a repeated NACK is returned at once.
bool retry_block(int rc) { return rc == kBusy; }

// The final poll of a transfer with one NACK recovery: the NACK is cleared by the poll, the
// control word written again and polled once more.
struct NackTexts {
    // Format strings for final_poll, each taking the function name, the poll's text and the code
    // in that order. The first two serve the poll after the re-issue; other serves that poll and
    // the first one.
    const char *too_many, *second, *other;
};
// Runs with the attempt's locks held and after the control word has been written. Only the first
// poll uses the caller's budget; the poll after a re-issue uses kPoll700, even for reads that
// passed kPoll10000. On success err is left untouched.
int final_poll(pmbio_dev_t *d, const char *fn, uint32_t word, uint32_t budget, char *err, uint32_t len, const NackTexts &t) {
    char scratch[256] = "";
    int rc = wait_for_pmbio_status(d->dev_ctrl_reg, CW_GO, 0, budget, 0, scratch, sizeof scratch, d->iofpga_inst);
    if (rc == kNack) {
        // Only the control word is sent again. A write therefore relies on the data register still
        // holding its value, which is why the locks must cover the whole attempt.
        if ((rc = reg_wr(d->dev_ctrl_reg, word, d->iofpga_inst)) != 0) {
            say(err, len, "PMB_LIB-%s: Failed to write dev_ctrl_reg:0x%x data:0x%x", fn, d->dev_ctrl_reg, word);
            return rc;
        }
        rc = wait_for_pmbio_status(d->dev_ctrl_reg, CW_GO, 0, kPoll700, 0, scratch, sizeof scratch, d->iofpga_inst);
        if (rc == kBusy) say(err, len, t.too_many, fn, scratch, rc);
        else if (rc == kNack) say(err, len, t.second, fn, scratch, rc);
        else if (rc != kOk) say(err, len, t.other, fn, scratch, rc);
        return rc;
    }
    if (rc != kOk) say(err, len, t.other, fn, scratch, rc);
    return rc;
}

// Common argument checks of the single transfers; 0 when the transfer may go on.
int single_args(pmbio_dev_t *d, char *err, uint32_t len, uint32_t max_cmd, const char *dlen_text) {
    // Without a descriptor or a buffer there is nowhere to report to, so only the code comes back.
    // The other refusals here are silent too, except a dlen of 5 to 31, which is reported through
    // dlen_text, a format with one integer.
    if (!d || !err) return kArg;
    // These limits keep the fields of the control word apart: the address occupies bits 17 to 24,
    // directly below the length at bit 25, and the command of a plain transfer bits 8 to 15. A
    // larger address would spill into the length.
    if (d->dev_add > 255 || d->command > max_cmd || d->dlen > 31) return kArg;
    if (d->dlen > 4) {
        say(err, len, dlen_text, d->dlen);
        return kArg;
    }
    // The length field carries dlen - 1. A zero would wrap to 0xFFFFFFFF and, shifted by 25, set
    // all of bits 25 to 31.
    return d->dlen == 0 ? kArg : kOk;
}

int lock_failed(char *err, uint32_t len, const char *fn, uint32_t dev_id, int rc) {
    say(err, len, "PMB_LIB-%s: lock failed for device:%x rc = 0x%x", fn, dev_id, rc);
    return rc;
}

// One complete path 0 read: wait for idle, write the control word, read it back, poll for the end,
// fetch the data. dev->data changes only in the last step, so a failed read leaves the old value
// there.
int read_attempt(pmbio_dev_t *d, char *err, uint32_t len) {
    static const char fn[] = "pmbio_read";
    AttemptLock lk(d->iofpga_inst, d->dev_ctrl_reg, d->rd_mutex);
    if (lk.rc()) return lock_failed(err, len, fn, d->dev_id, lk.rc());
    char scratch[256] = "";
    const uint8_t inst = d->iofpga_inst;
    // NACKs are ignored in this poll because a flag left by an earlier transfer says nothing about
    // this one; the only question is whether the controller is free.
    int rc = wait_for_pmbio_status(d->dev_ctrl_reg, CW_GO, 0, kPoll700, 1, scratch, sizeof scratch, inst);
    if (rc) {
        say(err, len, "PMB_LIB-%s:Initial busy check failed  err=(%s)rc = 0x%x", fn, scratch, rc);
        return rc;
    }
    // For dlen 2, address 0x40 and command 0x8B the fields are 0x02000000, 0x00800000 and 0x8B00,
    // which gives 0x02808B00 before the flag bits are added.
    const uint32_t word = CW_GO | CW_READ | ((d->dlen - 1) << 25) | (d->dev_add << 17) | (d->command << 8) |
                          (d->send_recv_byte ? CW_NO_CMD : 0);
    std::snprintf(d->last_op, sizeof d->last_op, "PMB_LIB-%s: iofpga_inst:%d dev_ctrl_reg:0x%x data:0x%x", fn, inst,
                  d->dev_ctrl_reg, word);
    if ((rc = reg_wr(d->dev_ctrl_reg, word, inst)) != 0) {
        say(err, len, "PMB_LIB-%s: Failed to write dev_ctrl_reg:0x%x data:0x%x", fn, d->dev_ctrl_reg, word);
        return rc;
    }
    uint32_t back = 0;
    if ((rc = reg_rd(d->dev_ctrl_reg, &back, inst)) != 0) {
        say(err, len, "PMB_LIB-%s: Failed to read iofpga_inst %d dev_ctrl_reg:0x%x", fn, inst, d->dev_ctrl_reg);
        return rc;
    }
    // The XOR leaves the differing bits, and only those inside RB_MASK_READ count. A mismatch
    // means the controller did not take the word as written, so the data register is not read; the
    // kTimeout result lets two_attempts try again.
    if ((back ^ word) & RB_MASK_READ) {
        say(err, len, "PMB_LIB(%s)Data mismatch expected 0x%x  rcvd 0x%x reg data 0x%x !!!", fn, word & RB_MASK_READ,
            back & RB_MASK_READ, back);
        return kTimeout;
    }
    rc = final_poll(d, fn, word, kPoll10000, err, len,
                    {"PMB_LIB-%s:Too many NACK's giving up err(%s) rc = 0x%x", "PMB_LIB-%s: NACK's in 2nd try giving up err(%s) rc = 0x%x",
                     "PMB_LIB-%s:Final busy check failed err(%s) rc = 0x%x"});
    if (rc) return rc;
    uint32_t v = 0;
    // The fetch belongs inside the locks: once they are released, another transfer on this
    // controller can replace the contents of the data register.
    if ((rc = reg_rd(d->dev_data_reg, &v, inst)) != 0) {
        say(err, len, "PMB_LIB-%s: Failed to read dev_data_reg:0x%x rc = 0x%x", fn, d->dev_data_reg, rc);
        return rc;
    }
    d->data = v & len_mask(d->dlen);
    std::snprintf(d->last_op, sizeof d->last_op, "PMB_LIB-%s: rc 0x%x read_data 0x%x with setting iofpga_inst %d dev_ctrl_reg 0x%x data 0x%x",
                  fn, rc, d->data, inst, d->dev_ctrl_reg, word);
    return kOk;
}

// Path 1: command byte in the second control register, result in the read-data register.
int read_2nd_attempt(pmbio_dev_t *d, char *err, uint32_t len) {
    static const char fn[] = "pmbio_read_n_cmd_in_2nd_ctrl_reg_cmd";
    // Cleared before the lock is even tried, so a failed path 1 read leaves 0 in data, whereas a
    // failed path 0 read leaves the previous value.
    d->data = 0;
    AttemptLock lk(d->iofpga_inst, d->dev_ctrl_reg, d->rd_mutex);
    if (lk.rc()) return lock_failed(err, len, fn, d->dev_id, lk.rc());
    char scratch[256] = "";
    const uint8_t inst = d->iofpga_inst;
    int rc = wait_for_pmbio_status(d->dev_ctrl_reg, CW_GO, 0, kPoll700, 1, scratch, sizeof scratch, inst);
    if (rc) {
        say(err, len, "PMB_LIB-%s:Initial busy check failed for device:%x rc = 0x%x", fn, d->dev_id, rc);
        return rc;
    }
    // This layout differs from path 0: length - 1 at bit 18, address at bit 9, bus number in the
    // low nibble. For dlen 2, address 0x40 and bus 3 the part below CW_GO is 0x48103. The high
    // nibble of i2c_mux_info has already chosen the path and must not reach the word.
    const uint32_t word = CW_GO | ((d->dlen - 1) << 18) | ((d->dev_add & 0xFF) << 9) | 0x100u | (d->i2c_mux_info & 0xFu);
    std::snprintf(d->last_op, sizeof d->last_op, "PMB_LIB-%s: iofpga_inst:%d dev_ctrl_reg:0x%x data:0x%x", fn, inst,
                  d->dev_ctrl_reg, word);
    // The command has to be in its register before the control word, because writing CW_GO starts
    // the transfer that uses it.
    if ((rc = reg_wr(d->dev_2nd_ctrl_reg, d->command & 0xFF, inst)) != 0) {
        say(err, len, "PMB_LIB-%s: Failed to write dev_2nd_ctrl_reg:0x%x data:0x%x", fn, d->dev_2nd_ctrl_reg, d->command & 0xFF);
        return rc;
    }
    if ((rc = reg_wr(d->dev_ctrl_reg, word, inst)) != 0) {
        say(err, len, "PMB_LIB-%s: Failed to write dev_ctrl_reg:0x%x data:0x%x", fn, d->dev_ctrl_reg, word);
        return rc;
    }
    swd_sleep_us(500);
    // There is no re-issue on this path. The poll clears a NACK and returns kNack, and
    // two_attempts then repeats the whole sequence, including the command register.
    if ((rc = wait_for_pmbio_status(d->dev_ctrl_reg, CW_GO, 0, kPoll10000, 0, scratch, sizeof scratch, inst)) != 0) {
        say(err, len, "PMB_LIB-%s:Final busy check failed for device:%x rc = 0x%x", fn, d->dev_id, rc);
        return rc;
    }
    uint32_t v = 0;
    if ((rc = reg_rd(d->dev_rd_data_reg, &v, inst)) != 0) {
        say(err, len, "PMB_LIB-%s: Failed to read dev_rd_data_reg:0x%x rc = 0x%x", fn, d->dev_rd_data_reg, rc);
        return rc;
    }
    d->data = v & len_mask(d->dlen);
    std::snprintf(d->last_op, sizeof d->last_op, "PMB_LIB-%s: rc 0x%x read_data 0x%x with setting iofpga_inst %d dev_ctrl_reg 0x%x data 0x%x",
                  fn, rc, d->data, inst, d->dev_ctrl_reg, word);
    return kOk;
}

// One write attempt under the controller lock and wr_mutex. The value is cut to dlen bytes before
// it reaches the data register, while dev->data keeps what the caller put there.
int write_attempt(pmbio_dev_t *d, char *err, uint32_t len) {
    static const char fn[] = "pmbio_write";
    const uint8_t inst = d->iofpga_inst;
    const uint32_t data = d->data & len_mask(d->dlen);
    AttemptLock lk(inst, d->dev_ctrl_reg, d->wr_mutex);
    if (lk.rc()) {
        say(err, len, "PMB_LIB-%s: Failed to lock for device 0x%x dev_ctrl_reg:0x%x, rc 0x%x", fn, d->dev_id, d->dev_ctrl_reg, lk.rc());
        return lk.rc();
    }
    char scratch[256] = "";
    int rc = 0;
    // A send-byte transfer has no data phase: the data register and the initial poll stay untouched.
    if (!d->send_recv_byte) {
        std::snprintf(d->last_op, sizeof d->last_op, "PMB_LIB-%s: iofpga_inst:%d dev_data_reg:0x%x tmp_data:0x%x", fn, inst,
                      d->dev_data_reg, data);
        if ((rc = reg_wr(d->dev_data_reg, data, inst)) != 0) {
            say(err, len, "PMB_LIB-%s: Failed to write dev_data_reg:0x%x data:0x%x", fn, d->dev_data_reg, data);
            return rc;
        }
        if ((rc = wait_for_pmbio_status(d->dev_ctrl_reg, CW_GO, 0, kPoll700, 1, scratch, sizeof scratch, inst)) != 0) {
            say(err, len, "PMB_LIB-%s:Initial busy check failed err(%s) rc = 0x%x", fn, scratch, rc);
            return rc;
        }
    }
    // Same fields as in read_attempt but without CW_READ, the bit that tells the two directions
    // apart. With dlen 1 the length field is 0.
    const uint32_t word = CW_GO | ((d->dlen - 1) << 25) | (d->dev_add << 17) | (d->command << 8) | (d->send_recv_byte ? CW_NO_CMD : 0);
    std::snprintf(d->last_op, sizeof d->last_op, "PMB_LIB-%s: iofpga_inst:%d dev_data_reg:0x%x tmp_data:0x%x, write only %s", fn,
                  inst, d->dev_data_reg, data, d->send_recv_byte ? "Yes" : "no");
    if ((rc = reg_wr(d->dev_ctrl_reg, word, inst)) != 0) {
        say(err, len, "PMB_LIB-%s: Failed to write iofpga_inst %d dev_ctrl_reg:0x%x data:0x%x", fn, inst, d->dev_ctrl_reg, word);
        return rc;
    }
    uint32_t back = 0;
    if ((rc = reg_rd(d->dev_ctrl_reg, &back, inst)) != 0) {
        say(err, len, "PMB_LIB-%s: Fail read dev_ctrl_reg:0x%x", fn, d->dev_ctrl_reg);
        return rc;
    }
    // RB_MASK_WRITE is separate from the mask used for reads; bits outside it may differ without
    // failing the transfer. A mismatch returns before any poll for completion.
    if ((back ^ word) & RB_MASK_WRITE) {
        say(err, len, "PMB_LIB-%s:Data mismatch expected 0x%x  rcvd 0x%x reg data 0x%x !!!", fn, word & RB_MASK_WRITE,
            back & RB_MASK_WRITE, back);
        return kTimeout;
    }
    // Writes use the kPoll700 budget for both polls, where a read allows kPoll10000 for its first
    // one.
    return final_poll(d, fn, word, kPoll700, err, len,
                      {"PMB_LIB-%s:Too many NACK's giving up err(%s) rc = 0x%x", "PMB_LIB-%s: NACK's in 2nd try giving up err(%s) rc = 0x%x",
                       "PMB_LIB-%s:Final busy check failed (%s) rc = 0x%x"});
}

// Two bus transfers make one result: a write that hands the device a request naming the wanted
// command, then a read that collects the answer. Both run under one hold of the locks, because
// another transfer in between could overwrite the request or take the reply.
int forwarded_attempt(pmbio_dev_t *d, char *err, uint32_t len) {
    static const char fn[] = "pmbio_master_slave_read";
    static const char init_fn[] = "pmbio_initiate_read";
    const uint8_t inst = d->iofpga_inst;
    AttemptLock lk(inst, d->dev_ctrl_reg, d->rd_mutex);
    if (lk.rc()) return lock_failed(err, len, fn, d->dev_id, lk.rc());
    // scratch receives the poll's reason and detail the reason of the failing step, which quotes
    // scratch. The final text in err quotes detail, so the innermost cause survives.
    char scratch[256] = "", detail[256] = "";
    int rc = wait_for_pmbio_status(d->dev_ctrl_reg, CW_GO, 0, kPoll700, 1, scratch, sizeof scratch, inst);
    if (rc) {
        say(err, len, "PMB_LIB-%s:Initial busy check failed  err=(%s)rc = 0x%x", fn, scratch, rc);
        return rc;
    }
    // The request names the command; the device answers it as command 0x14.
    const uint32_t request = (d->command << 8) | 0x81u;
    // The request is a two-byte-command write. The command itself travels in the data register,
    // which is why pmbio_master_slave_read accepts values up to 0xFFFF: command 0x8B gives the
    // request 0x8B81, and 0x1234 gives 0x123481.
    const uint32_t first = CW_GO | CW_TWO_BYTE | (((d->dlen - 2) & 0x1Fu) << 25) | (d->dev_add << 17);
    // 0x1400 is command 0x14 placed in the command field at bit 8. The caller's command does not
    // appear in this word.
    const uint32_t second = CW_GO | CW_READ | 0x1400u | ((d->dlen - 1) << 25) | (d->dev_add << 17);
    // Each failing step returns through a comma expression: the text is written first, then r is
    // the value returned.
    auto initiate = [&]() -> int {
        int r = reg_wr(d->dev_data_reg, request, inst);
        if (r) return say(detail, sizeof detail, "1. PMB_LIB-%s: Failed to write dev_data_reg:0x%x data:0x%x", init_fn, d->dev_data_reg, request), r;
        std::snprintf(d->last_op, sizeof d->last_op, "PMB_LIB-%s: 1st ctrl write; iofpga_inst:%d dev_ctrl_reg:0x%x data:0x%x", init_fn,
                      inst, d->dev_ctrl_reg, first);
        if ((r = reg_wr(d->dev_ctrl_reg, first, inst)) != 0)
            return say(detail, sizeof detail, "2. PMB_LIB-%s: Failed to write dev_ctrl_reg:0x%x data:0x%x", init_fn, d->dev_ctrl_reg, first), r;
        // This poll has to finish before the second control word is written, as the controller
        // runs one transfer at a time. A NACK of the request is ignored here; only the read that
        // follows has NACK recovery.
        if ((r = wait_for_pmbio_status(d->dev_ctrl_reg, CW_GO, 0, kPoll700, 1, scratch, sizeof scratch, inst)) != 0)
            return say(detail, sizeof detail, "PMB_LIB-%s: 1st ctrl write: Final busy check failed err(%s) rc = 0x%x", init_fn, scratch, r), r;
        std::snprintf(d->last_op, sizeof d->last_op, "PMB_LIB-%s: 2nd ctrl write; iofpga_inst:%d dev_ctrl_reg:0x%x data:0x%x", init_fn,
                      inst, d->dev_ctrl_reg, second);
        if ((r = reg_wr(d->dev_ctrl_reg, second, inst)) != 0)
            return say(detail, sizeof detail, "3. PMB_LIB-%s: Failed to write dev_ctrl_reg:0x%x data:0x%x", init_fn, d->dev_ctrl_reg, second), r;
        // After a NACK only the second control word is sent again. The request itself is repeated
        // only by a new attempt from two_attempts.
        return final_poll(d, init_fn, second, kPoll10000, detail, sizeof detail,
                          {"PMB_LIB-%s:2nd ctrl write: Too many NACK's giving up err(%s) rc = 0x%x",
                           "PMB_LIB-%s: 2nd ctrl write: NACK's in 2nd try giving up err(%s) rc = 0x%x",
                           "PMB_LIB-%s: 2nd ctrl write: Final busy check failed err(%s) rc = 0x%x"});
    };
    if ((rc = initiate()) != 0) {
        say(err, len, "PMB_LIB-%s:pmbio_initiate_read failed  err=(%s)rc = 0x%x", fn, detail, rc);
        return rc;
    }
    uint32_t v = 0;
    if ((rc = reg_rd(d->dev_data_reg, &v, inst)) != 0) {
        say(err, len, "PMB_LIB-%s: Failed to read dev_data_reg:0x%x rc = 0x%x", fn, d->dev_data_reg, rc);
        return rc;
    }
    d->data = v & len_mask(d->dlen);
    std::snprintf(d->last_op, sizeof d->last_op, "PMB_LIB-%s: rc 0x%x read_data 0x%x with setting iofpga_inst %d dev_data_reg 0x%x data 0x%x",
                  fn, rc, d->data, inst, d->dev_data_reg, second);
    return kOk;
}

// Checks of the block transfers. length: what the length field carries. The controller's field
// is 6 bits and bit 30 is also the receive option, so lengths above 31 would send something else
// than asked: they are refused, as is a window too small for the count byte and the data.
int block_args(pmbio_dev_t *d, const void *buf, const uint32_t *win, uint8_t nwin, char *err, uint32_t len, const char *fn,
               uint32_t max_cmd, uint32_t &length) {
    // Shared by the block read and the block write, and run before any lock or register access. On
    // success length holds the data bytes plus one for a two-byte command.
    if (!d || !err) return kArg;
    if (d->iofpga_inst > 3) {
        say(err, len, "PMB_LIB_MULTI-%s:IOFPGA instance out of range expected <0-2> got %d \n", fn, d->iofpga_inst);
        return kArg;
    }
    if (d->dlen > PMB_BLOCK_MAX_LEN) {
        say(err, len, "PMB_LIB_MULTI-%s:data len cannot exceed %d bytes \n", fn, PMB_BLOCK_MAX_LEN);
        return kArg;
    }
    // A command above 255 needs a second byte, which counts as part of the transfer. With command
    // 0x1234 a dlen of 30 gives 31 and passes, while 31 gives 32 and is refused.
    length = d->dlen + (d->command > 255 ? 1 : 0);
    if (d->dlen == 0 || length > PMB_BLOCK_FIELD_MAX) {
        say(err, len, "PMB_LIB_MULTI-%s:data len %u does not fit the controller's length field (1..%u bytes) \n", fn, d->dlen,
            PMB_BLOCK_FIELD_MAX - (d->command > 255 ? 1 : 0));
        return kArg;
    }
    // The extra byte is the count in front of the data. A one-byte command with dlen 16 needs 17
    // bytes and so five registers; dlen 31 needs 32 bytes, exactly eight registers.
    if (!buf || !win || nwin == 0 || length + 1 > 4u * nwin) {
        say(err, len, "PMB_LIB_MULTI-%s:window of %u registers cannot hold %u bytes \n", fn, win && buf ? nwin : 0, length + 1);
        return kArg;
    }
    // The caller sets the command limit: the block read allows two bytes, the block write only
    // one.
    if (d->dev_add > 255 || d->command > max_cmd) {
        say(err, len, "PMB_LIB_MULTI-%s:invalid dev_add 0x%x or command 0x%x \n", fn, d->dev_add, d->command);
        return kArg;
    }
    return kOk;
}

} // namespace

extern "C" {

// Returns the same mutex for the same pair in every call, which is what makes separate descriptors
// of one controller exclude each other. The internal mutex guards only the table and is released
// on return, before the caller locks anything.
pthread_mutex_t *pmb_controller_mutex(uint8_t inst, uint32_t ctrl_reg) {
    static std::mutex mu;
    // Never freed, nor the table: holders may use a lock until the process ends.
    static auto *locks = new std::map<uint64_t, pthread_mutex_t *>;
    std::lock_guard<std::mutex> g(mu);
    // The key puts the instance above the 32-bit register offset: instance 2 with register 0x500
    // gives 0x200000500, so equal offsets on different instances stay apart. A new slot starts out
    // null and is filled only after the mutex is initialised, so a failed call leaves it null and
    // the next call tries again.
    pthread_mutex_t *&m = (*locks)[uint64_t{inst} << 32 | ctrl_reg];
    if (m) return m;
    auto *n = new (std::nothrow) pthread_mutex_t;
    if (!n) return nullptr;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Recursion is required. A caller may hold the lock over path set-up and transfer while each
    // attempt takes it again, and the descriptor's own mutexes may be this same one; a plain mutex
    // would block its own thread. Each lock needs its own unlock.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(n, &a);
    pthread_mutexattr_destroy(&a);
    if (rc) {
        delete n;
        return nullptr;
    }
    return m = n;
}

int pmb_controller_lock(uint8_t inst, uint32_t ctrl_reg) {
    pthread_mutex_t *m = pmb_controller_mutex(inst, ctrl_reg);
    return m ? pthread_mutex_lock(m) : 12;
}

// Looks the mutex up again, so it needs the same pair as the matching lock call and has to run on
// the thread that took it.
int pmb_controller_unlock(uint8_t inst, uint32_t ctrl_reg) {
    pthread_mutex_t *m = pmb_controller_mutex(inst, ctrl_reg);
    return m ? pthread_mutex_unlock(m) : 12;
}

int pmbio_dev_use_controller_lock(pmbio_dev_t *dev) {
    if (!dev) return kArg;
    // The lock is chosen from the values the descriptor holds now. If iofpga_inst or dev_ctrl_reg
    // changes later, this must be called again, or the descriptor keeps the lock of the old
    // controller.
    pthread_mutex_t *m = pmb_controller_mutex(dev->iofpga_inst, dev->dev_ctrl_reg);
    if (!m) return 12;
    dev->rd_mutex = dev->wr_mutex = m;
    return kOk;
}

// A missing mutex gives 22 rather than counting as locked. The read and write helpers differ only
// in the pointer they use, and both pointers may name one mutex.
int pmb_mutex_lock_read(pmbio_dev_t *dev) { return dev && dev->rd_mutex ? pthread_mutex_lock(dev->rd_mutex) : kArg; }
int pmb_mutex_unlock_read(pmbio_dev_t *dev) { return dev && dev->rd_mutex ? pthread_mutex_unlock(dev->rd_mutex) : kArg; }
int pmb_mutex_lock_write(pmbio_dev_t *dev) { return dev && dev->wr_mutex ? pthread_mutex_lock(dev->wr_mutex) : kArg; }
int pmb_mutex_unlock_write(pmbio_dev_t *dev) { return dev && dev->wr_mutex ? pthread_mutex_unlock(dev->wr_mutex) : kArg; }

// Waits for the masked bits first and looks at the NACK flag only then. With ignore_nack set the
// flag is neither reported nor cleared. Otherwise the poll clears it itself, so a kNack result
// means the controller is ready for the control word to be written again.
int wait_for_pmbio_status(uint32_t reg, uint32_t mask, uint32_t expected, uint32_t budget_us, int ignore_nack, char *scratch,
                          uint32_t scratch_len, uint8_t inst) {
    static const char fn[] = "wait_for_pmbio_status";
    uint32_t v = 0;
    // The budget counts sleeps only; the time of the register reads comes on top. A budget of 700
    // gives 70 polls, and one below 10 gives none, so the call times out without reading the
    // register.
    for (uint32_t polls = budget_us / 10; polls; --polls) {
        int rc = reg_rd(reg, &v, inst);
        if (rc) {
            say(scratch, scratch_len, "PMB_LIB-%s: Failed to read dev_ctrl_reg:0x%x rc:0x%x", fn, reg, rc);
            return rc;
        }
        if ((v & mask) == expected) {
            if (ignore_nack || !(v & CW_NACK)) return kOk;
            // The value just read is written back without the NACK bit, which keeps the other
            // fields. When the caller waited for CW_GO to drop, that bit is already 0 in v, so
            // this write does not start a transfer.
            if ((rc = reg_wr(reg, v & ~CW_NACK, inst)) != 0) {
                say(scratch, scratch_len, "PMB_LIB-%s: Failed to write dev_ctrl_reg:0x%x rc:0x%x", fn, reg, rc);
                return rc;
            }
            uint32_t again = 0;
            if ((rc = reg_rd(reg, &again, inst)) != 0) {
                say(scratch, scratch_len, "PMB_LIB-%s: Failed to read dev_ctrl_reg:0x%x rc:0x%x", fn, reg, rc);
                return rc;
            }
            // The flag is read back because the two outcomes need different handling: still set
            // gives kBusy, where a re-issue is pointless, and cleared gives kNack, where the
            // caller may send the word once more.
            if (again & CW_NACK) {
                say(scratch, scratch_len, "PMB_LIB-%s: giving up on NACK Error device is busyctrl_reg_val:0x%x ", fn, again);
                return kBusy;
            }
            say(scratch, scratch_len, "PMB_LIB-%s: NACK recvd clearing it.NACK val ctrl_reg:0x%x", fn, v);
            return kNack;
        }
        swd_sleep_us(10);
    }
    // v is the last value read, so the text shows which bits were still wrong when the polls ran
    // out.
    say(scratch, scratch_len, "PMB_LIB-%s: pmbio access timed out reg addr 0x%x mask 0x%x, value 0x%x tmp_data 0x%x", fn, reg, mask,
        expected, v);
    return kTimeout;
}

int pmbio_read(pmbio_dev_t *dev, char *err, uint32_t err_len) {
    if (int rc = single_args(dev, err, err_len, 255, "PMB_LIB:dlen cannot exceed 4 bytes got wrong :%d bytes")) return rc;
    // The high nibble selects the register layout: 0 uses one control register and the data
    // register, 1 the second control register and the read-data register. Other values are refused
    // before any traffic.
    const unsigned path = dev->i2c_mux_info >> 4;
    if (path == 1) return two_attempts(kReadRetryUs, retry_single, [&] { return read_2nd_attempt(dev, err, err_len); });
    if (path != 0) {
        say(err, err_len, "PMB_LIB: invalid i2c_mux_info %d err(%s)", dev->i2c_mux_info, "");
        return kArg;
    }
    return two_attempts(kReadRetryUs, retry_single, [&] { return read_attempt(dev, err, err_len); });
}

int pmbio_write(pmbio_dev_t *dev, char *err, uint32_t err_len) {
    if (!dev || !err) return kArg;
    char text[80];
    // The doubled percent sign survives this formatting as %d, so single_args receives a format
    // that still has a place for dlen.
    std::snprintf(text, sizeof text, "PMB_LIB-%s: dlen cannot exceed 4 bytes got wrong :%%d bytes", "pmbio_write");
    if (int rc = single_args(dev, err, err_len, 255, text)) return rc;
    return two_attempts(kWriteRetryUs, retry_single, [&] { return write_attempt(dev, err, err_len); });
}

int pmbio_master_slave_read(pmbio_dev_t *dev, char *err, uint32_t err_len) {
    // The wider command limit fits here because the command goes into the data register and not
    // into the 8-bit field of the control word.
    if (int rc = single_args(dev, err, err_len, 0xFFFF, "PMB_LIB:dlen cannot exceed 4 bytes got wrong :%d bytes")) return rc;
    return two_attempts(kReadRetryUs, retry_single, [&] { return forwarded_attempt(dev, err, err_len); });
}

// Starts the transfer, waits for it and copies the window out, all under one hold of the locks.
// out is written only after the poll has succeeded, so an earlier failure leaves it alone, but a
// count mismatch returns with it already filled.
int pmbio_read_multi_byte(pmbio_dev_t *dev, uint8_t *out, const uint32_t *win_regs, uint8_t nwin, char *err, uint32_t err_len,
                          uint32_t flags) {
    static const char fn[] = "pmbio_read_multi_byte";
    uint32_t length = 0;
    if (int rc = block_args(dev, out, win_regs, nwin, err, err_len, fn, 0xFFFF, length)) return rc;
    // From 30 bytes on, both polls get the kPoll1200 budget instead of kPoll700.
    const uint32_t budget = dev->dlen >= 30 ? kPoll1200 : kPoll700;
    const bool two = dev->command > 255;
    const uint8_t inst = dev->iofpga_inst;
    // The length field holds the byte count itself, not count - 1 as in single transfers. A
    // two-byte command is split: for 0x1234 the high byte 0x12 goes into bits 8 to 15 here, and
    // the low byte 0x34 goes into the first window register.
    const uint32_t word = CW_GO | CW_READ | ((length & 0x3F) << 25) | (dev->dev_add << 17) |
                          (two ? (((dev->command >> 8) & 0xFF) << 8) | CW_TWO_BYTE : (dev->command << 8)) |
                          (flags & PMB_MULTI_NO_CMD ? CW_NO_CMD : 0);
    auto attempt = [&]() -> int {
        AttemptLock lk(inst, dev->dev_ctrl_reg, dev->rd_mutex);
        if (lk.rc()) {
            say(err, err_len, "PMB_LIB_MULTI-%s: lock failed for device:%x rc = 0x%x", fn, dev->dev_id, lk.rc());
            return lk.rc();
        }
        // Used for the first start and for the re-issue. The low command byte is loaded each time
        // because the window register that carries it is also where the reply is read. If loading
        // fails, the control word is not written.
        auto start = [&]() -> int {
            int r = two ? reg_wr(win_regs[0], dev->command & 0xFF, inst) : 0;
            if (r == 0) r = reg_wr(dev->dev_ctrl_reg, word, inst);
            if (r) say(err, err_len, "PMB_LIB_MULTI-%s:Failed to write dev_ctrl_reg:0x%x data:0x%x", fn, dev->dev_ctrl_reg, word);
            return r;
        };
        std::snprintf(dev->last_op, sizeof dev->last_op, "PMB_LIB_MULTI-%s: iofpga_inst:%d dev_ctrl_reg:0x%x data:0x%x", fn, inst,
                      dev->dev_ctrl_reg, word);
        int rc = start();
        if (rc) return rc;
        char scratch[256] = "";
        rc = wait_for_pmbio_status(dev->dev_ctrl_reg, CW_GO, 0, budget, 0, scratch, sizeof scratch, inst);
        // The poll has cleared the NACK, so the transfer is started once more in full within the
        // same hold of the locks. A second NACK is final, since retry_block does not accept kNack.
        if (rc == kNack) {
            if ((rc = start()) != 0) return rc;
            rc = wait_for_pmbio_status(dev->dev_ctrl_reg, CW_GO, 0, budget, 0, scratch, sizeof scratch, inst);
            if (rc == kNack) say(err, err_len, "PMB_LIB_MULTI-%s:Too many NACK's giving up device_ctrl_reg:0x%x rc = 0x%x", fn, dev->dev_ctrl_reg, rc);
            else if (rc == kBusy)
                say(err, err_len, "PMB_LIB_MULTI-%s:Device busy  NACK's giving up device_ctrl_reg:0x%x rc = 0x%x", fn, dev->dev_ctrl_reg, rc);
            else if (rc)
                say(err, err_len, "PMB_LIB_MULTI-%s:Final busy check failed for device_ctrl_reg:0x%x rc = 0x%x (%s)", fn, dev->dev_ctrl_reg, rc, scratch);
            if (rc) return rc;
        } else if (rc) {
            say(err, err_len, "PMB_LIB_MULTI-%s:Final busy check failed for device_ctrl_reg:0x%x rc = 0x%x (%s)", fn, dev->dev_ctrl_reg, rc, scratch);
            return rc;
        }
        // Reads the whole window, however short the transfer was, so out must have room for 4 *
        // nwin bytes.
        for (uint8_t i = 0; i < nwin; ++i) {
            uint32_t v = 0;
            if ((rc = reg_rd(win_regs[i], &v, inst)) != 0) {
                say(err, err_len, "PMB_LIB_MULTI-%s:Failed to read window register 0x%x rc = 0x%x", fn, win_regs[i], rc);
                return rc;
            }
            // The lowest byte comes first: 0x44332211 in register 0 becomes 0x11, 0x22, 0x33,
            // 0x44, which makes out[0] the count byte.
            for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(v >> (8 * k));
        }
        std::snprintf(dev->last_op, sizeof dev->last_op, "PMB_LIB_MULTI-%s: rc 0x%x count 0x%x iofpga_inst %d dev_ctrl_reg 0x%x data 0x%x", fn,
                      rc, out[0], inst, dev->dev_ctrl_reg, word);
        // The comparison uses length, so with a two-byte command the count must be dlen + 1. A
        // mismatch returns kBusy, the code retry_block accepts, and the block is read again after
        // the pause.
        if ((flags & PMB_MULTI_CHECK_COUNT) && out[0] != length) {
            say(err, err_len, "Bytes sent :%d dont match expected bytes recv:%d \n", out[0], length);
            return kBusy;
        }
        return kOk;
    };
    return two_attempts(kWriteRetryUs, retry_block, attempt);
}

// Takes one-byte commands only, so once the checks have passed length equals dlen and the control
// word can use dlen directly.
int pmbio_write_multi_byte(pmbio_dev_t *dev, const uint32_t *vals, const uint32_t *win_regs, uint8_t nwin, char *err,
                           uint32_t err_len) {
    static const char fn[] = "pmbio_write_multi_byte";
    uint32_t length = 0;
    if (int rc = block_args(dev, vals, win_regs, nwin, err, err_len, fn, 255, length)) return rc;
    const uint32_t budget = dev->dlen >= 30 ? kPoll1200 : kPoll700;
    const uint8_t inst = dev->iofpga_inst;
    const uint32_t word = CW_GO | ((dev->dlen & 0x3F) << 25) | (dev->dev_add << 17) | (dev->command << 8);
    auto attempt = [&]() -> int {
        AttemptLock lk(inst, dev->dev_ctrl_reg, dev->wr_mutex);
        if (lk.rc()) {
            say(err, err_len, "PMB_LIB_MULTI-%s: lock failed for device:%x rc = 0x%x", fn, dev->dev_id, lk.rc());
            return lk.rc();
        }
        char scratch[256] = "";
        // The controller must be idle before the window is loaded, or the new values would
        // overwrite the data of a transfer still running.
        int rc = wait_for_pmbio_status(dev->dev_ctrl_reg, CW_GO, 0, kPoll700, 1, scratch, sizeof scratch, inst);
        if (rc) {
            say(err, err_len, "PMB_LIB_MULTI-%s:Initial busy check failed for device:%x rc = 0x%x (%s)", fn, dev->dev_id, rc, scratch);
            return rc;
        }
        auto start = [&]() -> int {
            // The window is filled before the control word because CW_GO starts the sending. The
            // re-issue after a NACK loads all of it again, and the first failing register ends the
            // start with no transfer begun.
            for (uint8_t i = 0; i < nwin; ++i)
                if (int r = reg_wr(win_regs[i], vals[i], inst)) {
                    say(err, err_len, "PMB_LIB_MULTI-%s:Failed to write window register 0x%x data:0x%x", fn, win_regs[i], vals[i]);
                    return r;
                }
            int r = reg_wr(dev->dev_ctrl_reg, word, inst);
            if (r) say(err, err_len, "PMB_LIB_MULTI-%s:Failed to write dev_ctrl_reg:0x%x data:0x%x", fn, dev->dev_ctrl_reg, word);
            return r;
        };
        std::snprintf(dev->last_op, sizeof dev->last_op, "PMB_LIB_MULTI-%s: iofpga_inst:%d dev_ctrl_reg:0x%x data:0x%x", fn, inst,
                      dev->dev_ctrl_reg, word);
        if ((rc = start()) != 0) return rc;
        rc = wait_for_pmbio_status(dev->dev_ctrl_reg, CW_GO, 0, budget, 0, scratch, sizeof scratch, inst);
        if (rc == kNack) {
            if ((rc = start()) != 0) return rc;
            rc = wait_for_pmbio_status(dev->dev_ctrl_reg, CW_GO, 0, budget, 0, scratch, sizeof scratch, inst);
            if (rc == kBusy) say(err, err_len, "PMB_LIB_MULTI-%s:Too many NACK's giving up device_ctrl_reg:0x%x rc = 0x%x", fn, dev->dev_ctrl_reg, rc);
            else if (rc == kNack) say(err, err_len, "PMB_LIB-%s: NACK's in 2nd try giving up err(%s) rc = 0x%x", fn, scratch, rc);
            else if (rc)
                say(err, err_len, "PMB_LIB_MULTI-%s:Final busy check failed for device_ctrl_reg:0x%x rc = 0x%x (%s)", fn, dev->dev_ctrl_reg, rc, scratch);
        } else if (rc) {
            say(err, err_len, "PMB_LIB_MULTI-%s:Final busy check failed for device_ctrl_reg:0x%x rc = 0x%x (%s)", fn, dev->dev_ctrl_reg, rc, scratch);
        }
        return rc;
    };
    return two_attempts(kWriteRetryUs, retry_block, attempt);
}

// ---- Bus path ---------------------------------------------------------------------------------

static int pca9541_arbitrate(pmbio_dev_t *d, char *err, uint32_t len) {
    // Each round reads the control register, looks up the value that claims the bus and writes it.
    // Ownership is believed only from a fresh read at the start of a round, so a claim written in
    // the fifth round is not confirmed and the result is kNack.
    d->dev_add = d->pca_addr;
    d->dlen = 1;
    for (int round = 0; round < 5; ++round) {
        d->command = 1;
        // A failed read is reported as kNack whatever its own code was; a failed write below keeps
        // its code.
        if (pmbio_read(d, err, len) != 0) return kNack;
        const uint32_t v = d->data & 0xFF;
        uint32_t w = table12[v & 0xF];
        if (w == 0xFF) return kOk;
        // Bits 2 and 3 differing means the bus is switched on. Nibble 0x5 has bit 2 set and bit 3
        // clear, so its table value 0x04 goes out as 0x14; nibble 0x0 has them equal, so plain
        // 0x04 is written and no wait follows.
        const bool bus_on = ((v >> 2) ^ (v >> 3)) & 1;
        if (bus_on) w += 0x10; // take the bus over with a bus initialisation
        d->command = 1;
        d->data = w;
        if (int rc = pmbio_write(d, err, len)) return rc;
        if (bus_on)
            for (int i = 0; i < 5; ++i) {
                // Gives the initialisation up to five waits of 5 ms for bit 1 of register 2 to
                // appear. Running out is no error, and neither is a failed read here: the next
                // round reads the control register and decides.
                swd_sleep_ms(5);
                d->command = 2;
                if (pmbio_read(d, err, len) == 0 && (d->data & 0x2)) break;
            }
    }
    return kNack;
}

// Single-byte register write for the path devices. It leaves dev_add and dlen set, and the channel
// check in pmbus_pca_ltc_setup relies on that when it reads back with only the command changed.
static int reg_write(pmbio_dev_t *d, uint32_t addr, uint32_t reg, uint32_t val, char *err, uint32_t len) {
    d->dev_add = addr;
    d->dlen = 1;
    d->command = reg;
    d->data = val;
    return pmbio_write(d, err, len);
}

// Works from the controller outwards: arbiter first, then multiplexer, then selector, since each
// is reached through the one before. Callers should hold the controller lock from here through
// their own transfer, or another thread may switch the path in between, and must refill dev_add,
// command, dlen and data afterwards.
int pmbus_pca_ltc_setup(pmbio_dev_t *dev, char *err, uint32_t err_len) {
    static const char fn[] = "pmbus_pca_ltc_setup";
    if (!dev || !err) return kArg;
    // Without the arbiter type nothing is sent and the result is success; the ltc_* and sel_*
    // fields are then not looked at either.
    if (dev->pca_type != PMB_PCA9541_TYPE) return kOk;
    char detail[256] = "";
    if (int rc = pca9541_arbitrate(dev, detail, sizeof detail)) {
        say(err, err_len, "PMB_LIB-%s: PCA9541 access failed rc = 0x%x", fn, rc);
        return rc;
    }
    if (dev->ltc_type == PMB_LTC4306_TYPE) {
        if (dev->ltc_channel > 5) {
            say(err, err_len, "Invalid channel value of 0x%x", dev->ltc_channel);
            return kNack;
        }
        int rc = reg_write(dev, dev->ltc_addr, 3, 0x0F, detail, sizeof detail); // every downstream bus off first
        if (rc) {
            say(err, err_len, "device flushing failed!!!");
            return rc;
        }
        // Selects exactly one bus after all were switched off; channel 2 writes 0x4F. Channels 0
        // and 5 write 0x00 and so select none.
        if ((rc = reg_write(dev, dev->ltc_addr, 3, kLtcBus[dev->ltc_channel], detail, sizeof detail)) != 0) {
            say(err, err_len, "PMB_LIB-%s: LTC4306 access failed channel = %d, rc = 0x%x", fn, dev->ltc_channel, rc);
            return rc;
        }
    }
    if (dev->sel_type == PMB_DS2482_800_TYPE) {
        if (dev->sel_channel > 7) {
            say(err, err_len, "PMB_LIB-%s: invalid DS2482-800 channel %u", fn, dev->sel_channel);
            return kArg;
        }
        const uint8_t code = kDsWritten[dev->sel_channel];
        int rc = reg_write(dev, dev->sel_addr, 0xC3, code, detail, sizeof detail);
        if (rc == 0) {
            dev->command = 0xC3;
            rc = pmbio_read(dev, detail, sizeof detail);
        }
        // A transfer that went through does not prove that the channel changed; only the expected
        // read-back value does. Channel 0 writes 0xF0 and must read 0xB8, and anything else
        // becomes kNack.
        if (rc == 0 && (dev->data & 0xFF) != kDsReadBack[dev->sel_channel]) rc = kNack;
        if (rc) {
            say(err, err_len, "PMB_LIB-%s: device not detected or failure to perform selecting channel = %d, rc = 0x%x", fn, code, rc);
            return rc;
        }
    }
    if (dev->sel_type == PMB_SEL148_TYPE) {
        if (dev->sel_channel > 7) {
            say(err, err_len, "PMB_LIB-%s: invalid selector channel %u", fn, dev->sel_channel);
            return kArg;
        }
        // Channels 1 to 3 give 0xC1 to 0xC3; channel 0 and channels 4 to 7 give 0xC0.
        const uint32_t base = dev->sel_channel >= 1 && dev->sel_channel <= 3 ? 0xC0 + dev->sel_channel : 0xC0;
        // Every step must land: a later write succeeding says nothing of an earlier one.
        int rc = reg_write(dev, dev->sel_addr, 0x00, (base + 0x50) & 0xFF, detail, sizeof detail);
        // Register 0 is written twice, first with base + 0x50 cut to a byte and then, 100 us
        // later, with base. For channel 2 that is 0x112 cut to 0x12, then 0xC2. The rc tests stop
        // the sequence at the first failure, so the code returned belongs to the step that failed.
        if (rc == 0) {
            swd_sleep_us(100);
            rc = reg_write(dev, dev->sel_addr, 0x00, base, detail, sizeof detail);
        }
        if (rc == 0) rc = reg_write(dev, dev->sel_addr, 0x14, 0x0F, detail, sizeof detail);
        if (rc == 0) rc = reg_write(dev, dev->sel_addr, 0x15, 0x19, detail, sizeof detail);
        if (rc) {
            say(err, err_len, "PMB_LIB-%s: device not detected or failure to perform channel= %d selection rc = 0x%x", fn, dev->sel_channel, rc);
            return rc;
        }
    }
    return kOk;
}

} // extern "C"
