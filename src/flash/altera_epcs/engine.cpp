// Register access of an instance's window, the Avalon SPI command engine and the EPCS command set.
#include <cstring>

#include "internal.h"
#include "swd_seams.h"

using namespace alt_epcs;

namespace {

// Drives an SPI flash through an Avalon SPI core whose registers lie in a memory window kept per
// instance in g_inst. The register accessors check each offset against that window,
// alt_avalon_spi_command builds a full-duplex transfer from them, and the epcs_ functions wrap
// flash commands around the transfer. Commands that change the flash then poll its status register
// until the write has ended. Erases and register writes expect the caller to have sent
// epcs_write_enable just before, while epcs_write_buffer sends its own. The window must be mapped
// before anything reaches the core.
constexpr uint32_t RXDATA = 0x00, TXDATA = 0x04, STATUS = 0x08, CONTROL = 0x0C, SLAVESEL = 0x14;
// TMT says the transmitter has run empty, TRDY that it takes another byte, and RRDY that a
// received byte is waiting. SSO holds the slave select active between bytes.
constexpr uint32_t ST_TMT = 1u << 5, ST_TRDY = 1u << 6, ST_RRDY = 1u << 7, CTL_SSO = 1u << 10;
constexpr int kPollBudget = 1000;
constexpr int kTmtPolls = 101;
constexpr uint8_t SR_WIP = 0x01;

// The offset is compared with the size before the subtraction, so the subtraction cannot wrap.
// With a window of 0x18 bytes, offset 0x14 leaves 4 and passes, 0x18 leaves 0 and fails, and 0x16
// fails on alignment.
bool mapped(uint32_t inst, uint32_t off) {
    return inst < ALT_EPCS_INSTANCES && g_inst[inst].window && off <= g_inst[inst].win_size &&
           g_inst[inst].win_size - off >= 4 && !(off & 3);
}

// Bit 0 of the status register is the flash's write in progress; a status that could not be
// read counts as busy.
bool ready(uint32_t inst, uint32_t base) {
    const int s = epcs_read_status_register(inst, base);
    return s >= 0 && !(s & SR_WIP);
}

// The engine's waits poll n + 1 times; a flash still busy after the last poll is a time-out.
int erase_wait(uint32_t inst, uint32_t base, uint32_t n) {
    // With n = 28 the sleeps add up to 250 + 28 * 100 = 3050 ms before a time-out.
    swd_sleep_ms(250);
    for (uint32_t i = 0;; ++i) {
        if (ready(inst, base)) return 0;
        if (i == n) break;
        swd_sleep_ms(100);
    }
    trace(TP_WAIT, "[SPI ERR]: Inst (%d) flash still busy after erase wait of %d polls\n", inst, n + 1);
    return ALT_EPCS_ETIMEDOUT;
}

// Polls before it sleeps, so an idle flash costs a single status read. With n = 150 the sleeps add
// up to 15 ms, but each poll is itself an SPI command with at least one 100 us sleep, so the real
// limit is longer.
int write_wait(uint32_t inst, uint32_t base, uint32_t n) {
    for (uint32_t i = 0;; ++i) {
        if (ready(inst, base)) return 0;
        if (i == n) break;
        swd_sleep_us(100);
    }
    trace(TP_WAIT, "[SPI ERR]: Inst (%d) flash still busy after write wait of %d polls\n", inst, n + 1);
    return ALT_EPCS_ETIMEDOUT;
}

// The engine returns the number of bytes read, so for a command that only writes, 0 means success.
int send(uint32_t inst, uint32_t base, const uint8_t *out, uint32_t n, uint32_t flags = 0) {
    return alt_avalon_spi_command(inst, base, 0, n, out, 0, nullptr, flags);
}

// Gives the register byte (0 to 255) or the time-out code. Callers tell the two apart by the sign,
// so that code must stay negative.
int read_reg(uint32_t inst, uint32_t base, uint8_t op) {
    uint8_t v = 0;
    const int rc = alt_avalon_spi_command(inst, base, 0, 1, &op, 1, &v, 0);
    return rc == 1 ? v : ALT_EPCS_CMD_TIMEOUT;
}

// A register write: the command, then the flash's own write time.
int write_reg(uint32_t inst, uint32_t base, const uint8_t *out, uint32_t n) {
    // No write enable is sent here. The flash drops its enable after every completed write, so the
    // caller has to send one before each call.
    if (send(inst, base, out, n) != 0) return ALT_EPCS_ETIMEDOUT;
    return write_wait(inst, base, 150);
}

const char *err_text(int e) { return std::strerror(e); }

} // namespace

extern "C" {

// On failure the value is set to 0 as well as 6 returned. The engine ignores the return code, and
// a status of 0 shows it no ready bit.
int brd_ctrl_rd(uint32_t inst, uint32_t offset, uint32_t *value) {
    if (!value || !mapped(inst, offset)) {
        trace(TP_REG, "[SPI ERR]: Unable to read register: 0x%x error %s inst = %d\n", offset, err_text(6), inst);
        if (value) *value = 0;
        return 6;
    }
    *value = swd_rd32(g_inst[inst].window, offset);
    return 0;
}

int brd_ctrl_wr(uint32_t inst, uint32_t offset, uint32_t value) {
    if (!mapped(inst, offset)) {
        trace(TP_REG, "[SPI ERR]: Unable to write to register: 0x%x val : 0x%x error %s inst = %d\n", offset, value,
              err_text(6), inst);
        return 6;
    }
    swd_wr32(g_inst[inst].window, offset, value);
    return 0;
}

// Sends write_length bytes and then read_length zero bytes, since the flash can only answer while
// it is clocked. Every byte sent brings one back: the first write_length of them are dropped and
// the rest are the reply. With one opcode and one reply byte, two bytes go out, the first received
// is dropped and the second stored. Returns read_length, -6 for refused arguments, or the time-out
// code.
int alt_avalon_spi_command(uint32_t inst, uint32_t base, uint32_t slave, uint32_t write_length,
                           const uint8_t *write_data, uint32_t read_length, uint8_t *read_data, uint32_t flags) {
    // An unmapped instance would only read zeros until the budget ran out.
    if (!mapped(inst, base) || !mapped(inst, base + SLAVESEL) || slave > 31 || (write_length && !write_data) ||
        (read_length && !read_data)) {
        trace(TP_ENGINE, "[SPI ERR]: Inst (%d) SPI command refused: core 0x%x not mapped or bad arguments\n", inst, base);
        return -6;
    }
    uint32_t v = 0;
    brd_ctrl_wr(inst, base + SLAVESEL, 1u << slave);
    // SSO keeps the flash selected for the whole command. Without it the select would be released
    // whenever the transmitter ran empty, and the flash would take the next byte as a new command.
    if (!(flags & ALT_SPI_KEEP_SSO)) {
        brd_ctrl_rd(inst, base + CONTROL, &v);
        brd_ctrl_wr(inst, base + CONTROL, v | CTL_SSO);
    }
    // Discards a byte left from an earlier transfer; otherwise it would be counted as the first
    // reply and shift all the others by one.
    brd_ctrl_rd(inst, base + RXDATA, &v);

    uint32_t wpos = 0, zeros = read_length, drop = write_length, got = 0;
    // One credit means one byte in flight: sending takes it and receiving gives it back, so a
    // received byte is not overrun by the next one.
    int credits = 1, budget = kPollBudget;
    bool complete = drop == 0 && read_length == 0;
    while (!complete) {
        uint32_t st = 0;
        brd_ctrl_rd(inst, base + STATUS, &st);
        --budget;
        bool moved = false;
        if ((st & ST_TRDY) && credits > 0) {
            --credits;
            if (wpos < write_length) {
                brd_ctrl_wr(inst, base + TXDATA, write_data[wpos++]);
            } else {
                brd_ctrl_wr(inst, base + TXDATA, 0);
                --zeros;
            }
            // After the last byte, returned credits must not allow another send: it would clock an
            // extra byte and wrap the unsigned zeros below 0.
            if (wpos == write_length && zeros == 0) credits = -1024;
            moved = true;
        }
        if (st & ST_RRDY) {
            brd_ctrl_rd(inst, base + RXDATA, &v);
            if (drop) --drop;
            else if (got < read_length) read_data[got++] = static_cast<uint8_t>(v);
            ++credits;
            moved = true;
            if (drop == 0 && got == read_length) complete = true;
        }
        // A spent budget ends the transfer only on a poll that neither sent nor received, so a
        // poll that makes progress does not stop a long transfer.
        if (!moved && budget <= 0) break;
    }

    bool empty = false;
    // The select may drop only once the last byte has left the shift register. The sleep follows
    // every poll, so each command costs at least 100 us here.
    for (int i = 0; i < kTmtPolls && !empty; ++i) {
        uint32_t st = 0;
        brd_ctrl_rd(inst, base + STATUS, &st);
        swd_sleep_us(100);
        empty = st & ST_TMT;
    }
    // Clearing the control register releases the select, which is what makes the flash carry out a
    // program or erase. ALT_SPI_KEEP_SELECT leaves it active so that the next command continues
    // the same flash operation.
    if (!(flags & ALT_SPI_KEEP_SELECT)) brd_ctrl_wr(inst, base + CONTROL, 0);
    if (!complete || !empty) {
        // The bytes in are the total less those still missing: for 4 written and 8 to read, with
        // nothing left to drop and 3 stored, it is 12 - 0 - 5 = 7 of 12.
        trace(TP_ENGINE, "[SPI ERR]: Inst (%d) SPI command timed out: %s, %d of %d bytes in\n", inst,
              complete ? "transmitter never empty" : "poll budget spent", write_length + read_length - drop -
              (read_length - got), write_length + read_length);
        return ALT_EPCS_CMD_TIMEOUT;
    }
    return static_cast<int>(read_length);
}

int epcs_read_status_register(uint32_t inst, uint32_t base) { return read_reg(inst, base, 0x05); }
int epcs_read_config_register(uint32_t inst, uint32_t base) { return read_reg(inst, base, 0x15); }
int epcs_read_function_register(uint32_t inst, uint32_t base) { return read_reg(inst, base, 0x48); }
// Sends its opcode and clocks one byte back just like the register reads, so success is that byte
// and not 0.
int epcs_unprotect_sector_register(uint32_t inst, uint32_t base) { return read_reg(inst, base, 0x39); }

int epcs_write_enable(uint32_t inst, uint32_t base) {
    const uint8_t op = 0x06;
    return send(inst, base, &op, 1) == 0 ? 0 : ALT_EPCS_CMD_TIMEOUT;
}

int epcs_write_status_register(uint32_t inst, uint32_t base, uint8_t status) {
    const uint8_t out[2] = {0x01, status};
    return write_reg(inst, base, out, 2);
}

int epcs_write_config_register(uint32_t inst, uint32_t base, uint8_t status, uint8_t config) {
    const uint8_t out[3] = {0x01, status, config};
    return write_reg(inst, base, out, 3);
}

int epcs_write_function_register(uint32_t inst, uint32_t base, uint8_t function) {
    const uint8_t out[2] = {0x42, function};
    return write_reg(inst, base, out, 2);
}

// The address goes out high byte first, so 0x123456 becomes 12 34 56, and bits above 24 are lost.
// The flash erases the whole block that holds the address. The caller enables writing first.
int epcs_sector_erase(uint32_t inst, uint32_t base, uint32_t address) {
    const uint8_t out[4] = {0xD8, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                            static_cast<uint8_t>(address)};
    if (send(inst, base, out, 4) != 0) return ALT_EPCS_ETIMEDOUT;
    return erase_wait(inst, base, 28);
}

// Waits up to 250 + 160 * 100 = 16250 ms plus the polls themselves, and blocks the caller for that
// time.
int epcs_bulk_erase(uint32_t inst, uint32_t base) {
    const uint8_t op = 0xC7;
    if (send(inst, base, &op, 1) != 0) return ALT_EPCS_ETIMEDOUT;
    return erase_wait(inst, base, 160);
}

int epcs_read_buffer(uint32_t inst, uint32_t base, uint32_t address, uint8_t *data, uint32_t n) {
    // A flash that is still writing ignores a read command, so up to 11 polls wait for it to
    // become idle.
    if (write_wait(inst, base, 10) != 0) return ALT_EPCS_CMD_TIMEOUT;
    const uint8_t out[4] = {0x03, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                            static_cast<uint8_t>(address)};
    const int rc = alt_avalon_spi_command(inst, base, 0, 4, out, n, data, 0);
    return rc == static_cast<int>(n) ? rc : ALT_EPCS_CMD_TIMEOUT;
}

// Programs up to one page and returns n. A start 16 bytes before the page end takes at most 16
// bytes; 17 give -22 before anything is sent. Programming can only clear bits, so the target must
// have been erased.
int epcs_write_buffer(uint32_t inst, uint32_t base, uint32_t address, const uint8_t *data, uint32_t n) {
    // A program wraps inside its page on the flash: one that would cross a page is not sent.
    if (n > ALT_EPCS_PAGE_SIZE || (address % ALT_EPCS_PAGE_SIZE) + n > ALT_EPCS_PAGE_SIZE || (n && !data)) return -22;
    if (epcs_write_enable(inst, base) != 0) return ALT_EPCS_CMD_TIMEOUT;
    const uint8_t out[4] = {0x02, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                            static_cast<uint8_t>(address)};
    // The header and the data are two engine calls but one flash command: the first keeps the
    // select active, and the second releases it at its end, which starts the program.
    if (send(inst, base, out, 4, ALT_SPI_KEEP_SELECT) != 0 || send(inst, base, data, n) != 0) {
        // Never leave the flash selected after a broken program.
        brd_ctrl_wr(inst, base + CONTROL, 0);
        return ALT_EPCS_CMD_TIMEOUT;
    }
    if (write_wait(inst, base, 50) != 0) return ALT_EPCS_CMD_TIMEOUT;
    return static_cast<int>(n);
}

// The three bytes after the opcode clock out the first three identification bytes, which are
// dropped, so the result is the fourth one.
int epcs_read_electronic_signature(uint32_t inst, uint32_t base) {
    const uint8_t out[4] = {0x9F, 0, 0, 0};
    uint8_t v = 0;
    return alt_avalon_spi_command(inst, base, 0, 4, out, 1, &v, 0) == 1 ? v : ALT_EPCS_CMD_TIMEOUT;
}

// With one filler byte fewer than the electronic signature read, the result is the third
// identification byte.
int epcs_read_device_id(uint32_t inst, uint32_t base) {
    const uint8_t out[3] = {0x9F, 0, 0};
    uint8_t v = 0;
    return alt_avalon_spi_command(inst, base, 0, 3, out, 1, &v, 0) == 1 ? v : ALT_EPCS_CMD_TIMEOUT;
}

// Returns the first register's value. Null outputs are skipped, and when a later read fails the
// earlier outputs have already been written.
int epcs_read_status_register_winbond(uint32_t inst, uint32_t base, uint8_t *sr1, uint8_t *sr2, uint8_t *sr3) {
    const uint8_t ops[3] = {0x05, 0x35, 0x15};
    uint8_t *outs[3] = {sr1, sr2, sr3};
    int first = 0;
    for (int i = 0; i < 3; ++i) {
        const int v = read_reg(inst, base, ops[i]);
        if (v < 0) return ALT_EPCS_CMD_TIMEOUT;
        if (outs[i]) *outs[i] = static_cast<uint8_t>(v);
        if (i == 0) first = v;
        swd_sleep_ms(15);
    }
    return first;
}

// The caller's write enable covers the first register only; each of the other two needs a fresh
// one, as the flash drops it after every write. Once a step has failed the remaining commands are
// skipped, though the sleeps still run.
int epcs_write_status_register_winbond(uint32_t inst, uint32_t base, uint8_t sr1, uint8_t sr2, uint8_t sr3) {
    const uint8_t w1[2] = {0x01, sr1}, w2[2] = {0x31, sr2}, w3[2] = {0x11, sr3};
    int rc = write_reg(inst, base, w1, 2);
    swd_sleep_ms(20);
    if (rc == 0) rc = epcs_write_enable(inst, base) == 0 ? 0 : ALT_EPCS_ETIMEDOUT;
    if (rc == 0) rc = send(inst, base, w2, 2) == 0 ? 0 : ALT_EPCS_ETIMEDOUT;
    swd_sleep_ms(15);
    if (rc == 0) rc = write_wait(inst, base, 150);
    swd_sleep_ms(20);
    if (rc == 0) rc = epcs_write_enable(inst, base) == 0 ? 0 : ALT_EPCS_ETIMEDOUT;
    if (rc == 0) rc = write_reg(inst, base, w3, 2);
    return rc;
}

} // extern "C"
