// IR35xx regulators: version read-out, configuration upgrade into OTP, paged registers and the
// switching-ASIC MAC start-up fix. Every transfer holds the controller's process-wide lock, so an
// upgrade and the HAL's own users of the same controller do not interleave their messages.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "swd_pizza_regulators.h"
#include "swd_seams.h"
#include "regulator_util.h"

namespace {

// Reads and programs regulators over PMBus. For an upgrade, upgrade_ir picks the table rows of one
// kind that the board uses and hands each to upgrade_ir_device, which parses the file, compares
// the chip's identity and then lets program write, verify and save. The paged register functions
// are a separate path: they work on a descriptor that belongs to the caller, and
// asic_mac_plus_startup_fix drives them from a built-in table.
constexpr uint32_t kBoardA = 0x10171FD3, kBoardB = 0x40171FD3;
using namespace swd_pizza;

// Board A uses all 20 rows. Board B uses the eight IR 3564 rows but only those IR 3570 rows at
// address 0x32, which are four, so 12 in all. Another board uses none.
bool row_used(const ir_regulator_t &r, uint32_t board) {
    if (board == kBoardA) return true;
    if (board == kBoardB) return std::strcmp(r.name, "IR 3570") != 0 || r.dev_add == 0x32;
    return false;
}

// Fields not set here are zero. The row's address serves as both dev_add and dev_id, and dlen
// comes from the caller, not from the row, because the same device takes one-byte and two-byte
// transfers.
pmbio_dev_t make_dev(const ir_regulator_t &r, uint32_t reg, uint32_t dlen) {
    pmbio_dev_t d{};
    d.iofpga_inst = r.iofpga_inst;
    d.dev_add = r.dev_add;
    d.dev_id = r.dev_add;
    d.dev_data_reg = r.dev_data_reg;
    d.dev_ctrl_reg = r.dev_ctrl_reg;
    d.command = reg;
    d.dlen = dlen;
    return d;
}

// One transfer on the row's device; the descriptor takes the controller's shared lock.
int xfer(const ir_regulator_t &r, bool write, uint32_t reg, uint32_t dlen, uint32_t &data, char *err, uint32_t len) {
    // The descriptor is built anew for each transfer, so no command or data is left over from the
    // one before. If the lock cannot be had, the function returns before any bus traffic.
    pmbio_dev_t d = make_dev(r, reg, dlen);
    if (int rc = pmbio_dev_use_controller_lock(&d)) {
        put_err(err, len, "controller lock unavailable rc = %d", rc);
        return rc;
    }
    d.data = write ? data : 0;
    const int rc = write ? pmbio_write(&d, err, len) : pmbio_read(&d, err, len);
    // data is both input and output: it is the value to send for a write and receives the result
    // of a read. A failed read leaves it as it was.
    if (!write && rc == 0) data = d.data;
    return rc;
}

} // namespace

extern "C" {

// The last two numbers are the data register and then the control register. An address alone does
// not identify a device: 0x32 appears in four rows that differ in FPGA instance or register pair.
// The names are compared as strings by row_used and upgrade_ir, so a changed spelling drops the
// row from an upgrade. Read-out and upgrade follow the table's order.
const ir_regulator_t ir_regulator_table[20] = {
    {"IR 3570", 0x3E, 1, 1, 0x34, 0x260, 0x230}, {"IR 3570", 0x3E, 1, 1, 0x36, 0x260, 0x230},
    {"IR 3570", 0x3E, 1, 1, 0x38, 0x260, 0x230}, {"IR 3570", 0x3E, 1, 1, 0x3E, 0x260, 0x230},
    {"IR 3570", 0x3E, 1, 1, 0x32, 0x264, 0x234}, {"IR 3564", 0x3E, 1, 1, 0x34, 0x264, 0x234},
    {"IR 3564", 0x3E, 1, 1, 0x36, 0x264, 0x234}, {"IR 3564", 0x3E, 1, 1, 0x38, 0x264, 0x234},
    {"IR 3564", 0x3E, 1, 1, 0x3A, 0x264, 0x234}, {"IR 3570", 0x3E, 2, 1, 0x3E, 0x260, 0x230},
    {"IR 3570", 0x3E, 2, 1, 0x34, 0x260, 0x230}, {"IR 3570", 0x3E, 2, 1, 0x36, 0x260, 0x230},
    {"IR 3570", 0x3E, 2, 1, 0x38, 0x260, 0x230}, {"IR 3570", 0x3E, 2, 1, 0x32, 0x264, 0x234},
    {"IR 3570", 0x3E, 2, 1, 0x32, 0x288, 0x280}, {"IR 3570", 0x3E, 2, 1, 0x32, 0x28C, 0x284},
    {"IR 3564", 0x3E, 2, 1, 0x34, 0x264, 0x234}, {"IR 3564", 0x3E, 2, 1, 0x36, 0x264, 0x234},
    {"IR 3564", 0x3E, 2, 1, 0x38, 0x264, 0x234}, {"IR 3564", 0x3E, 2, 1, 0x3A, 0x264, 0x234},
};

// Untrusted text: every line is bounded, every field range-checked for its record type, and a line
// that is neither blank nor a record is refused with its number rather than skipped unseen.
int ir_parse_config(const char *text, size_t len, ir_cfg_line_t *out, uint32_t *count, uint32_t *id_index, char *err,
                    uint32_t err_len) {
    // Null text is accepted only with a length of 0, which yields no records; upgrade_ir_device
    // refuses that case itself.
    if ((!text && len) || !out || !count || !id_index) return 22;
    *count = 0;
    *id_index = 0;
    // Only the first type 5 record is taken as the identity; later ones are stored without moving
    // *id_index. Without one the index stays 0, the first record.
    bool have_id = false;
    size_t at = 0;
    for (uint32_t line = 1; at < len; ++line) {
        const char *p = text + at, *nl = static_cast<const char *>(std::memchr(p, '\n', len - at));
        const char *end = nl ? nl : text + len;
        at = static_cast<size_t>(end - text) + (nl ? 1 : 0);
        // The limit is checked before the fields are parsed. It leaves out the newline but counts
        // a carriage return.
        if (end - p > IR_CFG_MAX_LINE) return put_err(err, err_len, "IR_FW_LIB-line %u longer than %d characters", line, IR_CFG_MAX_LINE), 1;
        if (std::memchr(p, '\0', static_cast<size_t>(end - p))) return put_err(err, err_len, "IR_FW_LIB-line %u holds a NUL byte", line), 1;
        // A comment needs its # in the first column.
        if (blank(p, end) || *p == '#') continue;
        ir_cfg_line_t r{};
        if (!hex_field(p, end, r.type) || !hex_field(p, end, r.reg) || !hex_field(p, end, r.value) ||
            !hex_field(p, end, r.mask) || !blank(p, end))
            return put_err(err, err_len, "IR_FW_LIB-line %u is not four hexadecimal fields", line), 1;
        // Type 4 is a two-byte register write, so its value and mask may go up to 0xFFFF; the
        // other known types are held to 0xFF. The line "4 20 1234 FFFF" passes, while "3 20 1234
        // FF" is refused.
        const uint32_t width = r.type == 4 ? 0xFFFF : 0xFF;
        const bool used = r.type == 0 || r.type == 3 || r.type == 4 || r.type == 5;
        if (used && (r.reg > 0xFF || r.value > width || r.mask > width))
            return put_err(err, err_len, "IR_FW_LIB-line %u: register or value out of range", line), 1;
        if (*count >= IR_CFG_MAX_RECORDS)
            return put_err(err, err_len, "IR_FW_LIB-line %u: more than %d records", line, IR_CFG_MAX_RECORDS), 1;
        // A record of another type is not range-checked. It prints a dot but is still stored and
        // counted, so it takes up one of the 200 places, and program passes over it.
        if (!used) std::printf(".");
        if (r.type == 5 && !have_id) {
            *id_index = *count;
            have_id = true;
        }
        out[(*count)++] = r;
    }
    return 0;
}

int read_ir_fw(char *err, uint32_t err_len, uint32_t board_id) {
    // err is required because its text is copied into a string when a read fails.
    if (!err) return 22;
    if (board_id != kBoardA && board_id != kBoardB) {
        put_err(err, err_len, "IR sensor read not valid for this platform \n");
        return 1;
    }
    for (const auto &r : ir_regulator_table) {
        if (!row_used(r, board_id)) continue;
        uint32_t v = 0;
        // The first device that fails ends the read-out with its code, so the rows after it are
        // not tried. upgrade_ir behaves differently and goes on.
        if (int rc = xfer(r, false, r.ver_reg, 1, v, err, err_len)) {
            std::string why = err;
            put_err(err, err_len, "PSU_IR_FW_LIB-Failed read %s addr:0x%x read rc=%d (%s)", r.name, r.dev_add, rc, why.c_str());
            return rc;
        }
        std::printf("Device %s Addr :0x%x iofpga_inst: %d FW VER:0x%x \n", r.name, r.dev_add, r.iofpga_inst, v);
    }
    return 0;
}

} // extern "C"

namespace {

// Prints the failure text followed by the transfer's own text and code.
int fail(const char *fmt, const char *why, int rc) {
    // fmt has to take one string and then one int, in that order. Handing rc back lets callers
    // print and return in a single statement.
    std::printf(fmt, why, rc);
    return rc;
}

// Runs before anything is written, so a file meant for another chip stops here with the registers
// unchanged.
int check_id(const ir_regulator_t &r, const ir_cfg_line_t &id, char *err, uint32_t len) {
    std::printf("Checking for device: name: %s dev_addr:0x%x dev_ctrl_reg:0x%x iofpga_inst:%d dlen:%d data_reg:0x%x offset:0x%x \n",
                r.name, r.dev_add, r.dev_ctrl_reg, r.iofpga_inst, r.dlen, r.dev_data_reg, id.reg);
    uint32_t v = 0;
    if (int rc = xfer(r, false, id.reg, 1, v, err, len)) return fail("READ-FAIL-WRITE_WORD: err(%s) rc = %d \n", err, rc);
    // The mask is applied to the value read, not to the expected one, so the file must give the
    // value already masked. With mask 0xF0 a reading of 0x43 matches 0x40, while an expected 0x43
    // could never match.
    if ((v & id.mask) != id.value) {
        std::printf("FAIL: IR device dev_add:0x%x MFG ID data read :0x%x, expected 0x%x \n", r.dev_add, v & id.mask, id.value);
        return 1;
    }
    std::printf("Check success got:0x%x expected 0x%x \n", v & id.mask, id.value);
    return 0;
}

// Works in two passes over the records, first writing and then verifying, and saves to OTP only
// after both. Returns 0, 1 for a mismatch, used-up OTP or a failed save, or the code of the
// transfer that failed.
int program(const ir_regulator_t &r, const ir_cfg_line_t *recs, uint32_t n, char *err, uint32_t len) {
    uint32_t writes = 0, mismatches = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const auto &c = recs[i];
        uint32_t v = 0;
        if (c.type == 0) {
            if (int rc = xfer(r, false, c.reg, 1, v, err, len)) return fail("READ-FAIL-READ_BYTE: err(%s) rc = %d \n", err, rc);
            // A type 0 record is a condition, not a write. A mismatch ends the run at once;
            // records before it may already have changed registers, but nothing has been saved to
            // OTP.
            if ((v & c.mask) != c.value) {
                std::printf("READ_BYTE-Mismatch: name:%s offset:0x%x read:0x%x expected:0x%x \n", r.name, c.reg, v, c.value);
                return 1;
            }
        } else if (c.type == 3 || c.type == 4) {
            const bool word = c.type == 4;
            if (int rc = xfer(r, false, c.reg, word ? 2 : 1, v, err, len))
                return fail(word ? "READ-FAIL-WRITE_WORD: err(%s) rc = %d \n" : "READ-FAIL-WRITE_BYTE: err(%s) rc = %d \n", err, rc);
            // A register that already matches is not written and does not count. When the whole
            // file matches, writes stays 0 and no OTP slot is used up.
            if ((v & c.mask) == c.value) continue;
            std::printf(word ? "WRITE_WORD: value:0x%x offset:0x%x name:%s dev_addr:0x%x dlen:%d\n"
                             : "WRITE_BYTE: value:0x%x offset:0x%x name:%s dev_addr:0x%x dlen:%d \n",
                        c.value, c.reg, r.name, r.dev_add, word ? 2 : 1);
            uint32_t w = c.value;
            if (int rc = xfer(r, true, c.reg, word ? 2 : 1, w, err, len))
                return fail(word ? "WRITE-FAIL-WRITE_WORD: err(%s) rc = %d \n" : "WRITE-FAIL-WRITE_BYTE: err(%s) rc = %d \n", err, rc);
            ++writes;
        }
    }
    // Verification waits until all writes are done, so it also catches a record undone by a later
    // one: if two records set the same register to different values under the same mask, the first
    // is reported and the save is held back. All mismatches are printed before the result is
    // decided.
    for (uint32_t i = 0; i < n; ++i) {
        const auto &c = recs[i];
        if (c.type != 3 && c.type != 4) continue;
        const bool word = c.type == 4;
        uint32_t v = 0;
        if (int rc = xfer(r, false, c.reg, word ? 2 : 1, v, err, len))
            return fail(word ? "READ-FAIL-WRITE_WORD-CHK: err(%s) rc = %d \n" : "READ-FAIL-WRITE_BYTE-CHK: err(%s) rc = %d \n", err, rc);
        if ((v & c.mask) != c.value) {
            std::printf(word ? "WRITE_WORD-MISMATCH: value:0x%x offset:0x%x name:%s Expected:0x%x \n"
                             : "WRITE_BYTE-MISMATCH: value:0x%x offset:0x%x name:%s Expected:0x%x \n",
                        v, c.reg, r.name, c.value);
            ++mismatches;
        }
    }
    uint32_t otp = 0;
    if (int rc = xfer(r, false, 0xA7, 1, otp, err, len)) return fail("READ-FAIL-OTP: err(%s) rc = %d \n", err, rc);
    // The low four bits are the number of the last slot used, with 15 standing for none yet. 15
    // leaves 9 writes, 0 leaves 8, 3 leaves 5, 7 leaves 1, and 8 to 14 leave none.
    const uint32_t nib = otp & 0xF;
    const int left = nib == 15 ? 9 : nib <= 7 ? static_cast<int>(8 - nib) : 0;
    std::printf("Legend - \n Value --- Number of writes remaining\n 15 --- 9\n 0..7 --- 8..1\n 8..14 --- 0\n");
    std::printf("OTP writes remaining value:%d \n", left);
    if (nib >= 8 && nib <= 14) {
        std::printf("Max writes reached! Exiting ..");
        return 1;
    }
    // The slot after the current one: 15 goes to 0 and 3 goes to 4. The return above has removed 8
    // to 14, so next is between 0 and 8 and fits the low four bits used below.
    const uint32_t next = nib == 15 ? 0 : nib + 1;
    std::printf("OTP write value before write :%d \n", next);
    int result = mismatches ? 1 : 0;
    // OTP writes cannot be undone: only a fully verified configuration is saved.
    if (writes > 0 && mismatches == 0) {
        std::printf("Saving config to IR device ");
        uint32_t w = 0x24;
        std::printf("Enabling programming clock 1 dev_ctrl:0x%x dev_addr:0x%x iofpga_inst:%d dev_data_reg:0x%x  dlen:%d offset:0x%x data:0x%x \n",
                    r.dev_ctrl_reg, r.dev_add, r.iofpga_inst, r.dev_data_reg, 1, 0x71, w);
        if (int rc = xfer(r, true, 0x71, 1, w, err, len)) return fail("WRITE-FAIL-CLOCK-1: err(%s) rc = %d \n", err, rc);
        // The slot number goes in the low four bits and 0x40 is set above them, so slot 4 is sent
        // as 0x44.
        w = next | 0x40;
        std::printf("Enabling programming clock 2 dev_ctrl:0x%x dev_addr:0x%x iofpga_inst:%d dev_data_reg:0x%x  dlen:%d offset:0x%x data:0x%x \n",
                    r.dev_ctrl_reg, r.dev_add, r.iofpga_inst, r.dev_data_reg, 1, 0xD0, w);
        if (int rc = xfer(r, true, 0xD0, 1, w, err, len)) return fail("WRITE-FAIL-CLOCK-2: err(%s) rc = %d \n", err, rc);
        // The save has to be finished before 0xD0 is read; a shorter wait could find the upper
        // bits still set and report a failure.
        swd_sleep_ms(1000);
        uint32_t chk = 0;
        if (int rc = xfer(r, false, 0xD0, 1, chk, err, len)) return fail("READ-FAIL-CLOCK-WR-CHECK: err(%s) rc = %d \n", err, rc);
        // The save counts as done when the upper four bits read zero: 0x04 is success, 0x44 is a
        // failure and prints 4.
        if ((chk >> 4) == 0) {
            std::printf("Written Successfully  next_ptr:%d \n", next);
        } else {
            std::printf("Write failed next_ptr:%d \n", chk >> 4);
            result = 1;
        }
    }
    uint32_t sum = 0;
    // The checksum is only printed, not compared with anything. If this read fails, its code
    // replaces the result found so far.
    if (int rc = xfer(r, false, 0xB7, 1, sum, err, len)) return fail("READ-FAIL-CHK-SUM: err(%s) rc = %d \n", err, rc);
    std::printf("CHKSUM: 0x%02x \n", sum);
    return result;
}

} // namespace

extern "C" {

// row must point into ir_regulator_table, because the index printed below comes from subtracting
// the table's start. The file is read and parsed again for each device.
int upgrade_ir_device(const char *path, char *err, uint32_t err_len, const ir_regulator_t *row) {
    if (!path) {
        put_err(err, err_len, "IR_FW_LIB-Config file is NULL ");
        return 22;
    }
    if (!row) return 22;
    std::string text;
    if (load_file(path, text, err, err_len, "IR_FW_LIB")) return 1;
    // Holds 200 records of 16 bytes outside the stack, one copy per thread. The next call on the
    // same thread overwrites them, so no pointer into them may be kept.
    static thread_local ir_cfg_line_t recs[IR_CFG_MAX_RECORDS];
    uint32_t n = 0, id = 0;
    if (int rc = ir_parse_config(text.data(), text.size(), recs, &n, &id, err, err_len)) {
        std::printf("%s\n", err ? err : "IR_FW_LIB-config file refused");
        return rc;
    }
    if (n == 0) {
        put_err(err, err_len, "IR_FW_LIB-config file %s holds no records", path);
        return 1;
    }
    std::printf("Upgrade start for device  ----->  ");
    std::printf("Got %d commands from the text file \n", n);
    uint32_t shown = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // The dump shows only records whose register number equals their position in the file,
        // eight to a row. One extra record near the top shifts the rest and empties most of the
        // dump, but the upgrade itself does not depend on it.
        if (recs[i].reg != i) continue;
        if (shown++ % 8 == 0) std::printf("\n %02x :", i);
        std::printf(" %2x", recs[i].value);
    }
    std::printf("\n");
    const auto &r = *row;
    std::printf("IR_FW_LIB-Checking device index :%d name:%s \n", static_cast<int>(row - ir_regulator_table), r.name);
    if (int rc = check_id(r, recs[id], err, err_len)) {
        // This general text replaces the transfer's own reason in err; the detail has already gone
        // to stdout.
        put_err(err, err_len, "IR_FW_LIB-Check device id failed\n");
        return rc;
    }
    const int rc = program(r, recs, n, err, err_len);
    if (rc) put_err(err, err_len, "IR_FW_LIB-Prog failed\n");
    return rc;
}

int upgrade_ir(const char *path, char *err, uint32_t err_len, int kind, uint32_t board_id) {
    if (!path) {
        put_err(err, err_len, "IR_FW_LIB-Config file is NULL ");
        return 22;
    }
    if (kind != 0 && kind != 1) return put_err(err, err_len, "IR_FW_LIB-unknown regulator kind %d", kind), 22;
    if (board_id != kBoardA && board_id != kBoardB) {
        put_err(err, err_len, "IR sensor read not valid for this platform \n");
        return 1;
    }
    const char *name = kind == 1 ? "IR 3564" : "IR 3570";
    int result = 0;
    for (const auto &r : ir_regulator_table) {
        if (std::strcmp(r.name, name) != 0 || !row_used(r, board_id)) continue;
        // A device that fails does not stop the others. The code returned is that of the last
        // failure, so 0 means that every selected device succeeded.
        if (int rc = upgrade_ir_device(path, err, err_len, &r)) {
            std::printf("IR_FW_LIB-upgrade of %s addr:0x%x failed rc=%d (%s)\n", r.name, r.dev_add, rc, err ? err : "");
            result = rc;
        }
    }
    return result;
}

// ---- Paged registers ----------------------------------------------------------------------------

} // extern "C"

namespace {
// Overwrites command and data of the caller's descriptor, so both must be set again before the
// access that follows. dlen is used as the caller left it.
int page_select(pmbio_dev_t *dev, uint32_t page, char *err, uint32_t len) {
    dev->command = 0xFF;
    dev->data = page;
    const int rc = pmbio_write(dev, err, len);
    if (rc) {
        std::string why = err ? err : "";
        put_err(err, len, "IR35xx page select reg 0xFF := 0x%x failed: %s rc=%d", page, why.c_str(), rc);
    }
    return rc;
}
} // namespace

extern "C" {

// base + reg is split into page and register: 0x422 selects page 4 and reads register 0x22. The
// chosen page stays in force in the device between transfers, so the caller should hold the
// controller's lock across the whole call, as asic_mac_plus_startup_fix does. *value is written
// only on success.
int get_ir_35xx_page_get_value(pmbio_dev_t *dev, uint32_t base, uint32_t reg, uint32_t *value, char *err, uint32_t err_len) {
    if (!dev || !value) return 22;
    const uint32_t n = base + reg;
    page_select(dev, (n >> 8) & 0xFF, err, err_len);
    dev->command = n & 0xFF;
    const int rc = pmbio_read(dev, err, err_len);
    if (rc) {
        std::string why = err ? err : "";
        put_err(err, err_len, "IR35xx read of reg 0x%x failed: %s rc=%d", n & 0xFF, why.c_str(), rc);
        return rc;
    }
    *value = dev->data & 0xFF;
    return 0;
}

// Uses the same split as the read: 0x823 goes to page 8, register 0x23. Only the low byte of value
// is sent. Page select and write are two transfers, so the same rule about holding the lock
// applies.
int get_ir_35xx_page_set_value(pmbio_dev_t *dev, uint32_t base, uint32_t reg, uint32_t value, char *err, uint32_t err_len) {
    if (!dev) return 22;
    const uint32_t n = base + reg;
    page_select(dev, (n >> 8) & 0xFF, err, err_len);
    dev->command = n & 0xFF;
    dev->data = value & 0xFF;
    const int rc = pmbio_write(dev, err, err_len);
    if (rc) {
        std::string why = err ? err : "";
        put_err(err, err_len, "IR35xx write of reg 0x%x failed: %s rc=%d", n & 0xFF, why.c_str(), rc);
    }
    return rc;
}

int asic_mac_plus_startup_fix(int kind, char *err, uint32_t err_len) {
    struct Row {
        uint16_t reg;
        uint8_t val;
    };
    // The order matters. The last 11 rows visit the same registers as the first 11, in the same
    // sequence, some with new values: 0x000 gets 0xF0 and later 0x50, 0x420 gets 0x40 and later
    // 0x60. Sorting or merging rows would lose the first step.
    static const Row kKind0[22] = {{0x000, 0xF0}, {0x422, 0x1C}, {0x423, 0x23}, {0x420, 0x40}, {0x421, 0xBB}, {0x822, 0x22},
                                   {0x823, 0x1B}, {0x820, 0x40}, {0x821, 0xBB}, {0x6A0, 0x00}, {0xAA0, 0x00}, {0x000, 0x50},
                                   {0x422, 0x1C}, {0x423, 0x63}, {0x420, 0x60}, {0x421, 0xBB}, {0x822, 0x22}, {0x823, 0x5B},
                                   {0x820, 0x60}, {0x821, 0xBB}, {0x6A0, 0x80}, {0xAA0, 0x80}};
    if (kind != 0 && kind != 1) return put_err(err, err_len, "ASIC MAC fix: unknown kind %d", kind), 22;
    pmbio_dev_t dev{};
    dev.iofpga_inst = 1;
    dev.dlen = 1;
    dev.dev_data_reg = 0x2A8;
    dev.dev_ctrl_reg = 0x248;
    dev.dev_add = kind == 0 ? 0x10 : 0x11;
    dev.dev_id = dev.dev_add;
    // The controller's shared lock, not a private pair: the HAL runs the fix from its interrupt
    // handling too, beside other users of this controller.
    if (int rc = pmbio_dev_use_controller_lock(&dev)) {
        put_err(err, err_len, "ASIC MAC fix: controller lock unavailable rc = %d", rc);
        return rc;
    }
    int result = 0;
    for (int i = 0; i < 22; ++i) {
        const Row row = kind == 0 ? kKind0[i] : Row{0x000, 0x00};
        // One hold covers the write and the read-back with their page selects, so another user of
        // the controller cannot change the page in between. Releasing it after each row lets
        // others in during the 22 rows.
        pmb_controller_lock(dev.iofpga_inst, dev.dev_ctrl_reg);
        int rc = get_ir_35xx_page_set_value(&dev, 0, row.reg, row.val, err, err_len);
        uint32_t back = 0;
        // Each row is read back at once, because a later row may give the same register another
        // value and a check at the end would then fail for the earlier one.
        if (rc == 0) rc = get_ir_35xx_page_get_value(&dev, 0, row.reg, &back, err, err_len);
        pmb_controller_unlock(dev.iofpga_inst, dev.dev_ctrl_reg);
        if (rc) {
            // A failed row does not end the sequence; the rows after it are still written. The
            // result is that of the last row that failed, either a transfer code or 1 for a wrong
            // value.
            result = rc;
        } else if (back != row.val) {
            put_err(err, err_len, "ASIC MAC fix: paged reg 0x%03x expected 0x%02x read 0x%02x", row.reg, row.val, back);
            result = 1;
        }
    }
    return result;
}

} // extern "C"
