// The register-block controller: control word from the lane table, one transaction, the data RAMs
// and the flash commands built on them.
#include <algorithm>

#include "internal.h"
#include "swd_seams.h"

using namespace xq;

namespace {

// One opcode's transfer shape, packed by xlnx_qspi_ctl_word(): read and write are the direction
// bits 31 and 30, the lane counts say how many data lines carry address and data, and addr_bytes
// is 0 for commands without an address.
struct Lanes {
    uint8_t read, write, addr_lanes, data_lanes, dummy, addr_bytes, cmd, mode;
};

// An opcode not listed gets all zeros, meaning neither direction bit, so its control word
// describes no transfer. Commands outside the table must borrow a listed opcode's row, as
// QspiBankRegRead() does.
Lanes lanes(uint8_t op) {
    switch (op) {
    case 0x01: case 0x06: case 0x30: case 0x17: case 0xF0: case 0xFF: case 0x81: case 0xB1:
        return {0, 1, 1, 1, 0, 0, 1, 0};
    case 0x05: case 0x07: case 0x35: case 0x9F: case 0x85: case 0xB5:
        return {1, 0, 1, 1, 0, 0, 1, 0};
    case 0x02: return {0, 1, 1, 1, 0, 3, 1, 0};
    case 0x12: return {0, 1, 1, 1, 0, 4, 1, 0};
    case 0x32: return {0, 1, 1, 4, 0, 3, 1, 0};
    case 0x34: return {0, 1, 1, 4, 0, 4, 1, 0};
    case 0x20: case 0xD8: case 0x21: case 0xDC: return {0, 1, 1, 1, 0, 4, 1, 0};
    case 0x0B: return {1, 0, 1, 1, 0, 3, 1, 0};
    case 0x0C: return {1, 0, 1, 1, 0, 4, 1, 0};
    case 0x6C: return {1, 0, 1, 4, 0, 4, 1, 0};
    // Quad I/O reads send the address on four lanes too, and are the rows that set dummy and mode.
    case 0xEB: return {1, 0, 4, 4, 1, 3, 1, 1};
    case 0xEC: return {1, 0, 4, 4, 1, 4, 1, 1};
    default: return {0, 0, 0, 0, 0, 0, 0, 0};
    }
}

// At 100 us per poll a transaction gets at least 3 s; at 1 ms per status read the flash gets at
// least 30 s to finish a program or erase.
constexpr uint32_t kXferPolls = 30000, kReadyPolls = 30000;
constexpr uint8_t SR_WIP = 0x01, SR_WEL = 0x02, SR_E_ERR = 0x20, SR_P_ERR = 0x40;

// One register-reading command: opcode with a 1-byte count, then read-RAM word 0.
int read_reg(uint8_t op, uint8_t *out, const char *rfifo_err) {
    // Address and opcode must be in place before QspiCtlSet(), because the control write is what
    // starts the transaction.
    QspiSetAddrOp(op, 0);
    QspiCtlSet(op, 1);
    if (int rc = QspiWaitUntilTransactionComplete()) {
        trace(TP_CMD, "Error rc: %d\n", rc);
        return XLNX_QSPI_EINVAL;
    }
    uint32_t w = 0;
    if (int rc = rd(g.map.rfifo, &w)) {
        // rfifo_err is used as the format string, so it must contain exactly one integer
        // conversion.
        trace(TP_CMD, rfifo_err, rc);
        return XLNX_QSPI_EINVAL;
    }
    *out = static_cast<uint8_t>(w);
    return 0;
}

// Runs a command that has no address. Data to be sent must already be in the write RAM, and data
// received is left in the read RAM. The wait's code is returned unchanged; a null fail suppresses
// the trace for callers that print their own.
int command(uint8_t op, uint32_t count, const char *fail) {
    QspiSetAddrOp(op, 0);
    QspiCtlSet(op, count);
    const int rc = QspiWaitUntilTransactionComplete();
    if (rc && fail) trace(TP_CMD, fail, rc);
    return rc;
}

} // namespace

// Never returns 0: 256 applies until xlnx_qspi_set_identity() has stored a size.
uint32_t xq::page() { return g.page_size ? g.page_size : 256; }

int xq::reg_read_like(uint8_t op, uint8_t like, uint8_t *out) {
    QspiSetAddrOp(op, 0);
    // Written directly instead of through QspiCtlSet(), which would only trace a failed write;
    // here the code must reach the caller. The opcode sent is op, while like supplies direction
    // and lanes.
    if (int rc = wr(g.map.ctl, xlnx_qspi_ctl_word(like, 1))) return rc;
    if (int rc = QspiWaitUntilTransactionComplete()) return rc;
    uint32_t w = 0;
    if (int rc = rd(g.map.rfifo, &w)) return rc;
    *out = static_cast<uint8_t>(w);
    return 0;
}

// Counterpart of reg_read_like() for commands without data: the count is 0 and nothing is read
// back.
int xq::command_like(uint8_t op, uint8_t like) {
    QspiSetAddrOp(op, 0);
    if (int rc = wr(g.map.ctl, xlnx_qspi_ctl_word(like, 0))) return rc;
    return QspiWaitUntilTransactionComplete();
}

// A short last group is padded with 0xFF: the MPA controller sends every byte pushed, and 0xFF
// programs nothing on NOR; a stale byte from the previous group would.
void xq::wr_ram(const uint8_t *data, uint32_t n, bool mpa) {
    if (!data) return;
    const uint32_t count = std::min(n, page());
    for (uint32_t i = 0; i < count; i += 4) {
        uint32_t word = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            // For six bytes 01 to 06 the second word is 0xFFFF0605 on the register-block
            // controller, first byte lowest, and 0x0506FFFF on the MPA, first byte on top.
            const uint32_t b = i + k < count ? data[i + k] : 0xFFu;
            word |= mpa ? b << (8 * (3 - k)) : b << (8 * k);
        }
        // The MPA takes all words through one FIFO address, so their order is the order sent; the
        // register-block controller has a RAM where each word has its own offset.
        const int rc = mpa ? wr(0x3E03C, word) : wr(g.map.wr_ram + i, word);
        if (rc) trace(TP_XFER, mpa ? "XLNXFPGA RDWR FAIL \n" : "Error in writing QSPI_WR_RAM rc: %d\n", rc);
    }
}

// A failed word read leaves the previous word's bytes.
void xq::rd_ram(uint8_t *buf, uint32_t n, bool mpa) {
    if (!buf) return;
    const uint32_t count = std::min(n, page());
    uint32_t word = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // One register read serves four bytes. On the MPA the address does not advance, so a word
        // must be fetched once and kept, not read again for each byte.
        if (i % 4 == 0) rd(mpa ? 0x3E03C : g.map.rfifo + i, &word);
        buf[i] = static_cast<uint8_t>(mpa ? word >> (8 * (3 - i % 4)) : word >> (8 * (i % 4)));
    }
}

extern "C" {

void xlnx_qspi_set_identity(uint32_t id0, uint32_t id1, uint32_t page_size) {
    g.id[0] = id0;
    g.id[1] = id1;
    // Sizes other than 512 are stored as 256, so page() can only yield these two values, and both
    // fit the 10-bit count field.
    g.page_size = page_size == 512 ? 512 : 256;
}

// Opcode 0x05 with count 1 gives 0xA0901401: read bit 31, fixed bit 29, one address lane, one data
// lane, the command bit 12, fixed bit 10 and the count.
uint32_t xlnx_qspi_ctl_word(uint8_t opcode, uint32_t count) {
    Lanes l = lanes(opcode);
    // For these two makers the 4-byte fast read needs 8 dummy cycles before data. A 256-byte read
    // then gives 0xA0989500; for other makers the dummy field stays 0. The identity must therefore
    // be set before pages are read.
    if (opcode == 0x0C && (g.id[0] == kIdMicron || g.id[0] == kIdMacronix)) l.dummy = 8;
    return uint32_t{l.read} << 31 | uint32_t{l.write} << 30 | 1u << 29 | uint32_t{l.addr_lanes} << 23 |
           uint32_t{l.data_lanes} << 20 | uint32_t{l.dummy} << 16 | uint32_t{l.addr_bytes} << 13 | uint32_t{l.cmd} << 12 |
           uint32_t{l.mode} << 11 | 1u << 10 | (count & 0x3FF);
}

// The opcode occupies the top byte of its register, 0x0C becoming 0x0C000000. If the address write
// fails the opcode is not written either.
void QspiSetAddrOp(uint8_t opcode, uint32_t address) {
    if (int rc = wr(g.map.addr, address)) {
        trace(TP_XFER, "Error in writing QSPI_ADDR register. rc: %d\n", rc);
        return;
    }
    if (int rc = wr(g.map.op, uint32_t{opcode} << 24)) trace(TP_XFER, "Error in writing QSPI_OP reg. rc: %d\n", rc);
}

// This write starts the transaction, so address, opcode and any write data must already be loaded.
void QspiCtlSet(uint8_t opcode, uint32_t count) {
    if (int rc = wr(g.map.ctl, xlnx_qspi_ctl_word(opcode, count)))
        trace(TP_XFER, "Error in writing CSR_SPI_CTL reg. rc: %d\n", rc);
}

int QspiWaitUntilTransactionComplete(void) {
    for (uint32_t i = 0; i < kXferPolls; ++i) {
        uint32_t v = 0;
        if (int rc = rd(g.map.ctl, &v)) {
            // No window: nothing can be waited for, and the caller's next access fails the same way.
            trace(TP_XFER, "Error in reading QSPI_CTL reg rc: %d\n", rc);
            return 0;
        }
        // True once bits 31 and 30 are both clear. Those are the direction bits set by the control
        // word, and the controller drops them when the transfer is over.
        if (v < 0x40000000u) return 0;
        swd_sleep_us(100);
    }
    trace(TP_XFER, "Timeout waiting for spi transaction to complete. rc: %d\n", XLNX_QSPI_EXFER);
    return XLNX_QSPI_EXFER;
}

int QspiRDSRRead(uint8_t *status) {
    return read_reg(0x05, status, "Error in reading QSPI_RFIFO register, rc: %d\n");
}

int QspiRDCRRead(uint8_t *config) {
    return read_reg(0x35, config, "Error in reading QSPI_RFIFO register. rc: %d\n");
}

// BRRD (0x16), sent in the read direction: 0x17 is the bank register's write, and "reading" with
// it would write whatever byte the controller clocks out.
int QspiBankRegRead(uint8_t *bank) {
    QspiSetAddrOp(0x16, 0);
    wr(g.map.ctl, xlnx_qspi_ctl_word(0x05, 1)); // 0x05's lanes: a 1-byte register read
    if (int rc = QspiWaitUntilTransactionComplete()) {
        trace(TP_CMD, "Error rc: %d\n", rc);
        return rc;
    }
    uint32_t w = 0;
    if (int rc = rd(g.map.rfifo, &w)) {
        trace(TP_CMD, "Error in reading QSPI_RFIFO register. rc: %d\n", rc);
        return rc;
    }
    *bank = static_cast<uint8_t>(w);
    return 0;
}

// Needed before each program, erase or register write, since the flash clears its write-enable
// latch after such an operation. The status read afterwards only feeds the trace.
void QspiDevWren(void) {
    QspiSetAddrOp(0x06, 0);
    QspiCtlSet(0x06, 0);
    uint8_t s = 0;
    if (QspiRDSRRead(&s) == 0 && (s & (SR_WIP | SR_WEL))) trace(TP_CMD, "QspiDevWren rdsr 0x%x:0x%x\n", 6, s);
}

// On a Spansion flash bits 5 and 6 are E_ERR and P_ERR (on others they are protection bits): a
// program, erase or status write the flash failed. They are cleared (CLSR) and the wait ends
// with EIO once the flash is ready, instead of passing the failure off as done.
int QspiDevWaitUntilReady(void) {
    uint8_t s = 0;
    int last_rc = 0;
    const bool spansion = g.id[0] == kIdSpansion;
    bool failed = false;
    for (uint32_t i = 0; i < kReadyPolls; ++i) {
        last_rc = QspiRDSRRead(&s);
        // On Spansion the error bits count at any time; on other parts only while the flash is
        // busy. Status 0x60 thus means failure on Spansion, but on another part it is protection
        // bits on a ready flash and the wait ends with 0.
        if (last_rc == 0 && (s & (SR_E_ERR | SR_P_ERR)) && (spansion || (s & SR_WIP))) {
            trace(TP_CMD, "Program error/erase err bit set \n");
            command(0x30, 0, "QSPI CLSR transaction not complete rc: %d\n");
            if (spansion) {
                if (!failed) trace(TP_CMD, "Spansion program/erase failed rdsr 0x%x\n", s);
                // Remembered across polls because CLSR wipes the bits: a status of 0x61 is
                // cleared, later reads look normal, and the result must still be XLNX_QSPI_EIO.
                failed = true;
            }
        }
        // A status that could not be read says nothing about the flash: keep polling.
        if (last_rc == 0 && !(s & SR_WIP)) return failed ? XLNX_QSPI_EIO : 0;
        swd_sleep_ms(1);
    }
    // The last status is traced as 0xFFFFFFFF when it could not be read, to tell that apart from a
    // real register value.
    trace(TP_CMD, "Timeout waiting for spi device to be ready. rc: %d, final rdsr 0x%x\n", XLNX_QSPI_EBUSY,
          last_rc ? 0xFFFFFFFFu : uint32_t{s});
    return XLNX_QSPI_EBUSY;
}

// The low byte of value is the new status register, the high byte the new configuration register:
// 0x8000 sends 00 80. The write is skipped if the configuration already matches, and is otherwise
// confirmed by reading it back.
int QspiDevWrrSet(uint32_t value, uint8_t *readback) {
    const uint8_t want = static_cast<uint8_t>(value >> 8);
    uint8_t c = 0;
    if (int rc = QspiRDCRRead(&c)) return rc;
    if (readback) *readback = c;
    // Bit 3 set in the current configuration forces a rewrite even when the register already
    // equals the wanted value, since this branch is taken before the comparison.
    if (c & 0x08) {
        trace(TP_CMD, "unset the CR1[4] for Block protection rdcr=0x%x\n", c);
    } else if (c == want) {
        trace(TP_CMD, "Spansion latency is already set rdcr=0x%x\n", c);
        return 0;
    }
    // Follows the order used for register writes: write enable, fill the RAM, send the command,
    // then wait for the flash itself before the register is read again.
    QspiDevWren();
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), want};
    wr_ram(bytes, 2, false);
    if (int rc = command(0x01, 2, "QSPI transaction not complete rc: %d\n")) return rc;
    if (int rc = QspiDevWaitUntilReady()) {
        trace(TP_CMD, "QSPI device not ready rc: %d\n", rc);
        return rc;
    }
    if (int rc = QspiRDCRRead(&c)) return rc;
    if (readback) *readback = c;
    // A finished write is not proof that the value was taken, so only a matching read-back counts
    // as success.
    if (c == want) return 0;
    trace(TP_CMD, "Spansion latency setting FAIL rdcr=0x%x\n", c);
    return XLNX_QSPI_EMISMATCH;
}

int QspiDevWrr(uint32_t value, uint8_t *readback) {
    uint8_t before = 0;
    QspiRDCRRead(&before);
    uint8_t after = 0;
    // The status byte is masked to 0, so a caller's low byte is never written. The earlier read of
    // the configuration is for the trace, and its failure changes nothing.
    const int rc = QspiDevWrrSet(value & 0xFF00u, &after);
    trace(TP_CMD, "QspiDevWrr rdcr:0x%x rc:0x%x latency:0x%x latency_toset:0x%x\n", before, rc, value, value >> 8);
    if (readback) *readback = after;
    return rc;
}

int QspiBankRegWrite(void) {
    uint8_t b = 0;
    // The write is skipped only when the read succeeded and gave exactly 0x80; after a failed read
    // the register is written anyway.
    if (QspiBankRegRead(&b) == 0 && b == 0x80) {
        trace(TP_CMD, "Spansion latency is already set brwr=0x%x\n", b);
        return 0;
    }
    QspiDevWren();
    const uint8_t v = 0x80;
    wr_ram(&v, 1, false);
    return command(0x17, 1, "QSPI transaction not complete rc: %d\n");
}

int QspiRdId(uint32_t out[2]) {
    if (!out) return XLNX_QSPI_EINVAL;
    // Eight bytes fill two words of the read RAM, lowest byte first. If the second read fails,
    // out[0] has already been set.
    if (int rc = command(0x9F, 8, "Error rc: %d\n")) return rc;
    if (int rc = rd(g.map.rfifo, &out[0])) {
        trace(TP_CMD, "Error in reading SPI FLASH ID reg rc: %d\n", rc);
        return rc;
    }
    if (int rc = rd(g.map.rfifo + 4, &out[1])) {
        trace(TP_CMD, "Error in reading SPI FLASH ID extended reg\n");
        return rc;
    }
    return 0;
}

// The second opcode is sent only if the first transaction completed.
int QspiDevReset(void) {
    if (int rc = command(0xF0, 0, "Error rc: %d\n")) return rc;
    return command(0xFF, 0, "Error rc: %d\n");
}

int QspiVCRRead(uint32_t *out) {
    if (!out) return XLNX_QSPI_EINVAL;
    if (int rc = command(0x85, 1, "Error rc: %d\n")) return rc;
    // The whole RAM word is stored although one byte was requested; the register value is its low
    // byte.
    if (int rc = rd(g.map.rfifo, out)) {
        trace(TP_CMD, "Error in reading SPI_RD_RAM  reg when VCR read: rc:%d\n", rc);
        return rc;
    }
    return 0;
}

int QspiVCRWrite(uint32_t value) {
    QspiDevWren();
    const uint8_t v = static_cast<uint8_t>(value);
    wr_ram(&v, 1, false);
    // No failure text is passed because the trace below replaces it, and the code is turned into
    // XLNX_QSPI_EVCR.
    if (int rc = command(0x81, 1, nullptr)) {
        trace(TP_CMD, "QSPI transaction not complete when write VCR. rc: %d\n", rc);
        return XLNX_QSPI_EVCR;
    }
    return 0;
}

// Leaves the page in the read RAM, to be fetched with rd_ram() before another command overwrites
// it. Lengths above a page are cut, so longer reads must be split by the caller.
int QspiPageRead(uint32_t address, uint32_t n) {
    if (n > page()) {
        trace(TP_READ, "Error: Num of bytes to read larger than page side 256. Read one page only !\n");
        n = page();
    }
    QspiSetAddrOp(0x0C, address);
    QspiCtlSet(0x0C, n);
    const int rc = QspiWaitUntilTransactionComplete();
    if (rc) trace(TP_READ, "QSPI transaction not complete rc: %d\n", rc);
    return rc;
}

int QspiPageWrite(const uint8_t *data, uint32_t address, uint32_t n) {
    if (!data) return XLNX_QSPI_EINVAL;
    if (n > page()) {
        trace(TP_CMD, "Error: Num of bytes to write larger than page side 256. write one page only !\n");
        n = page();
    }
    // The write enable is included here, unlike in QspiPageWrite_mpa(). It goes out before the RAM
    // is filled, so its own transactions are not mixed with the page data.
    QspiDevWren();
    wr_ram(data, n, false);
    QspiSetAddrOp(0x12, address);
    QspiCtlSet(0x12, n);
    const int rc = QspiWaitUntilTransactionComplete();
    if (rc) trace(TP_CMD, "QSPI transaction not complete rc: %d\n", rc);
    // A 0 means the page was sent to the flash; QspiDevWaitUntilReady() reports whether it was
    // programmed.
    return rc;
}

// The caller sends the write enable first and waits for the flash afterwards; this result covers
// the command transfer alone.
int QspiSectorErase(uint32_t address) {
    QspiSetAddrOp(0xDC, address);
    QspiCtlSet(0xDC, 0);
    return QspiWaitUntilTransactionComplete();
}

// Chooses word order and target from the current mode, so a caller need not know which controller
// is active.
void QspiWrRamWrite(const uint8_t *data, uint32_t n) { wr_ram(data, n, mpafpga_mode == 1); }

void QspiRdRamRead(uint8_t *buf, uint32_t n) { rd_ram(buf, n, mpafpga_mode == 1); }

} // extern "C"
