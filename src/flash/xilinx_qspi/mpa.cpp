// The MPA FPGA's own QSPI controller: control word from its opcode table, the two-write start,
// the busy and done waits, and the flash commands built on them.
#include "internal.h"
#include "swd_seams.h"

using namespace xq;

namespace {

// All offsets are 4-byte aligned, as rd() and wr() demand. FIFO is repeated as the literal 0x3E03C
// in wr_ram() and rd_ram(), so a change here must be made there too.
constexpr uint32_t CTL = 0x3E030, STATUS = 0x3E034, LEN = 0x3E038, FIFO = 0x3E03C, ADDR = 0x3E040;
constexpr uint32_t BUSY = 1u << 14, DONE = 1u << 15;
// With 100 us between polls the transfer wait lasts at least 3 s per condition; with 1 ms between
// status reads the ready wait lasts at least 30 s, plus the time of the reads themselves.
constexpr uint32_t kPolls = 30000, kReadyPolls = 30000;

// Opcode-dependent bits of the control word: a is shifted to bit 12 and up, b to bit 11, c to bit
// 2 and d to bit 1. a is wider than one bit: its value 4 for opcode 0x90 lands on bit 14.
struct Fields {
    uint8_t a, b, c, d;
};

// Opcodes missing from the table get {0, 1, 0, 0}, the same row as the plain reads, so an unknown
// opcode still yields a usable-looking word instead of an error. A new opcode needs its row here,
// and an entry in address_op() if it carries an address.
Fields fields(uint8_t op) {
    switch (op) {
    case 0x01: case 0x06: case 0x02: case 0x12: case 0x32: case 0x34: case 0x21: case 0xDC: case 0x17: case 0xF0:
    case 0xFF:
        return {0, 1, 0, 1};
    case 0x20: case 0xD8: return {0, 1, 1, 1};
    case 0x03: case 0x0B: case 0x6C: case 0x9E: case 0x9F: return {0, 1, 0, 0};
    case 0x0C: return {0, 1, 1, 0};
    case 0x90: return {4, 1, 1, 0};
    case 0xEB: case 0xEC: return {1, 1, 0, 0};
    case 0x05: case 0x07: case 0x35: case 0x85: case 0xB5: return {0, 0, 0, 0};
    case 0x81: case 0xB1: return {0, 0, 0, 1};
    default: return {0, 1, 0, 0};
    }
}

// These opcodes get the extra bits 0x301 in the start word; the others start with 0x400 alone.
bool address_op(uint8_t op) {
    return op == 0x02 || op == 0x03 || op == 0x0C || op == 0x12 || op == 0x20 || op == 0xDC;
}

// Polls STATUS until (value & bit) == want; an unreadable STATUS reads as 0. Returns 0, the
// failed read's code, or 30 after kPolls reads; *last gets the last value.
int poll_status(uint32_t bit, bool want_set, uint32_t *last) {
    int rc = 0;
    uint32_t v = 0;
    for (uint32_t i = 0; i < kPolls; ++i) {
        // rd() leaves its output alone on failure, so without this reset a failed read would be
        // judged by the previous poll's value.
        v = 0;
        rc = rd(STATUS, &v);
        if (rc) trace(TP_MPA, "STATUS GET READ FAILED %d\n", rc);
        // The match is tested before the error: an unreadable STATUS counts as 0 and so matches a
        // wait for BUSY clear, but rc still carries the read's code to the caller.
        if (((v & bit) != 0) == want_set) {
            *last = v;
            return rc;
        }
        // No window: the next read fails the same way; nothing to wait for.
        if (rc) break;
        swd_sleep_us(100);
    }
    *last = v;
    return rc ? rc : XLNX_QSPI_EXFER;
}

// The standard transaction up to the data read: status, volatile configuration, page read.
int standard(uint8_t op, uint32_t count, uint32_t address, const char *who) {
    // QspiCtlSet_mpa() first waits for BUSY to clear, so LEN and ADDR are not changed under a
    // running transaction. The data stays in the FIFO for the caller to fetch.
    QspiCtlSet_mpa(op, 0);
    // LEN holds the byte count minus one: 4 bytes give 3, a 256-byte page gives 255. The test
    // keeps a count of 0 from wrapping to 0xFFFFFFFF; it is sent as 0, the same as a count of 1.
    wr(LEN, count ? count - 1 : 0);
    // Has to sit between the two control writes: it puts address bits 31..24 into the top byte of
    // CTL, and the starting QspiCtlSet_mpa() reads CTL back and keeps that byte.
    QspiMpaSetAddr(op, address);
    wr(STATUS, DONE);
    QspiCtlSet_mpa(op, 1);
    if (int rc = QspiWaitUntilTransactionComplete_mpa()) {
        trace(TP_MPA, "%s: Error in QspiWaitUntilTransactionComplete\n", who);
        return rc;
    }
    return 0;
}

uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

} // namespace

// The control word is built from like's table entry; the opcode sent is op (address register).
int xq::mpa_reg_read_like(uint8_t op, uint8_t like, uint8_t *out) {
    // The control word never contains the opcode itself, only bits looked up from it, which is why
    // like can shape the transfer while op goes out through ADDR.
    QspiCtlSet_mpa(like, 0);
    wr(LEN, 0);
    QspiMpaSetAddr(op, 0);
    wr(STATUS, DONE);
    QspiCtlSet_mpa(like, 1);
    if (QspiWaitUntilTransactionComplete_mpa() != 0) return XLNX_QSPI_EMPA;
    uint32_t w = 0;
    // A one-byte answer sits in the top byte of the FIFO word: 0xAB000000 yields 0xAB. On a
    // failure *out is left untouched.
    if (rd(FIFO, &w) != 0) return XLNX_QSPI_EMPA;
    *out = static_cast<uint8_t>(w >> 24);
    return 0;
}

// Sends op without data or address, with control bits taken from like's row. Whatever makes the
// wait fail, the caller sees XLNX_QSPI_EMPA.
int xq::mpa_command_like(uint8_t op, uint8_t like) {
    QspiCtlSet_mpa(like, 0);
    QspiMpaSetAddr(op, 0);
    wr(STATUS, DONE);
    wr(LEN, 0);
    QspiCtlSet_mpa(like, 1);
    return QspiWaitUntilTransactionComplete_mpa() != 0 ? XLNX_QSPI_EMPA : 0;
}

extern "C" {

// Opcode 0x0C with ctl_now 0x01000000 gives 0x0100080C to prepare and 0x01000F0D to start: bits
// 11, 3 and 2 come from the fixed part and the table, then 0x301 and 0x400 are added.
uint32_t xlnx_qspi_mpa_ctl_word(uint8_t opcode, int start, uint32_t ctl_now) {
    const Fields f = fields(opcode);
    // Only the top byte of the current register survives, because it holds address bits 31..24;
    // the lower 24 bits are rebuilt from scratch.
    uint32_t w = (ctl_now & 0xFF000000u) | uint32_t{f.a} << 12 | uint32_t{f.b} << 11 | 1u << 3 | uint32_t{f.c} << 2 |
                 uint32_t{f.d} << 1;
    if (start) {
        if (address_op(opcode)) w |= 0x301;
        w |= 0x400;
    }
    return w;
}

void QspiCtlSet_mpa(uint8_t opcode, int start) {
    // The function returns nothing, so a failed ready wait appears only in the trace; callers take
    // their result from the completion wait after the start.
    if (QspiCheckForReady_mpa() != 0)
        trace(TP_MPA, "%s: Error in QspiCtlSet_mpa. opcode %d cpu_wr %d\n", "QspiCtlSet_mpa", opcode, start);
    uint32_t now = 0;
    if (rd(CTL, &now) != 0) {
        trace(TP_MPA, "Error in reading XLNXFPGA_QSPI_CTL reg\n");
        now = 0;
    }
    wr(CTL, xlnx_qspi_mpa_ctl_word(opcode, 0, now));
    // Both words are built from the same register value, so the second write differs from the
    // first by the start bits alone.
    if (start) wr(CTL, xlnx_qspi_mpa_ctl_word(opcode, 1, now));
    swd_sleep_us(1);
}

// Splits a 32-bit address over two registers: 0x01234567 with opcode 0x0C writes 0x0C234567 to
// ADDR and 0x01 into the top byte of CTL.
void QspiMpaSetAddr(uint8_t opcode, uint32_t address) {
    if (int rc = wr(ADDR, uint32_t{opcode} << 24 | (address & 0xFFFFFFu))) {
        trace(TP_MPA, "Error in writing QSPI_ADDR register. rc: %d\n", rc);
        return;
    }
    uint32_t now = 0;
    // The low 24 bits are carried over so that the control word prepared before this call stays in
    // place.
    rd(CTL, &now);
    if (wr(CTL, (address & 0xFF000000u) | (now & 0xFFFFFFu)) != 0) trace(TP_MPA, "Error in writing SPI_OP reg \n");
}

int QspiCheckForReady_mpa(void) {
    uint32_t last = 0;
    const int rc = poll_status(BUSY, false, &last);
    if (rc == XLNX_QSPI_EXFER)
        trace(TP_MPA, "WRITE:%s timeout waiting for spi transaction to complete,VAL %x.\n", "QspiCheckForReady_mpa", last);
    return rc;
}

int QspiWaitUntilTransactionComplete_mpa(void) {
    uint32_t last = 0;
    // A timeout on BUSY does not end the wait: DONE is still polled, so a stuck controller costs
    // two full poll runs. A failed register read returns at once.
    const int busy = poll_status(BUSY, false, &last);
    if (busy != 0 && busy != XLNX_QSPI_EXFER) return busy;
    const int rc = poll_status(DONE, true, &last);
    if (rc == XLNX_QSPI_EXFER)
        trace(TP_MPA, "WRITE:%s TIMEOUT waiting for spi transaction to complete,VAL %x.\n",
              "QspiWaitUntilTransactionComplete_mpa", last);
    return rc;
}

int QspiRDSRRead_mpa(uint32_t *word) {
    if (!word) return XLNX_QSPI_EMPA;
    // Four bytes are read, not one, because the first byte received goes to the top of the word.
    // That way the low byte, which callers test for bits 0 and 1, is filled as well.
    if (standard(0x05, 4, 0, "QspiRDSRRead_mpa")) return XLNX_QSPI_EMPA;
    if (rd(FIFO, word) != 0) {
        trace(TP_MPA, "Error in reading SPI_RD_RAM reg \n");
        return XLNX_QSPI_EMPA;
    }
    return 0;
}

void QspiWriteEnable_mpa(void) {
    QspiCtlSet_mpa(0x06, 0);
    QspiMpaSetAddr(0x06, 0);
    wr(STATUS, DONE);
    wr(LEN, 0);
    // No completion wait follows here; the status read below begins with QspiCtlSet_mpa(), which
    // waits for BUSY to clear before it touches the controller.
    QspiCtlSet_mpa(0x06, 1);
    uint32_t s = 0;
    if (QspiRDSRRead_mpa(&s) != 0 || !(s & 0x02)) trace(TP_MPA, "Error: Wr enable bit is not cleared\n");
}

int QspiRdId_mpa(uint32_t *out) {
    if (!out) return XLNX_QSPI_EMPA;
    // 3 means four identification bytes. The word is handed out as the FIFO gives it, with the
    // first byte on top.
    wr(LEN, 3);
    trace(TP_MPA, " QSPI Read Id Function\n");
    QspiMpaSetAddr(0x9F, 0);
    wr(STATUS, DONE);
    QspiCtlSet_mpa(0x9F, 1);
    if (QspiWaitUntilTransactionComplete_mpa() != 0) {
        trace(TP_MPA, "%s: Error in QspiWaitUntilTransactionComplete\n", "QspiRdId_mpa");
        return XLNX_QSPI_EMPA;
    }
    uint32_t w = 0;
    if (rd(FIFO, &w) != 0) return XLNX_QSPI_EMPA;
    *out = w;
    trace(TP_MPA, "Flash part with ID0 0x%x \n", w);
    return 0;
}

// A status that cannot be read counts as busy.
int QspiDevWaitUntilReady_mpa(void) {
    for (uint32_t i = 0; i < kReadyPolls; ++i) {
        uint32_t s = 0;
        // Bit 0 is the flash's own busy flag, separate from the controller's BUSY: a program or
        // erase goes on inside the flash after its command has been sent.
        if (QspiRDSRRead_mpa(&s) == 0 && !(s & 0x01)) return 0;
        swd_sleep_ms(1);
    }
    trace(TP_MPA, "WRITE:%s timeout waiting for spi device to be ready.\n", "QspiDevWaitUntilReady_mpa");
    return XLNX_QSPI_EBUSY;
}

int QspiVCRRead_mpa(uint32_t *out) {
    if (!out) return XLNX_QSPI_EMPA;
    trace(TP_MPA, "Entering %s\n", "QspiVCRRead_mpa");
    QspiCheckForReady_mpa();
    if (standard(0x85, 1, 0, "QspiVCRRead_mpa")) return XLNX_QSPI_EMPA;
    uint32_t w = 0;
    // The single byte arrives on top, and the swap brings it down: 0xFB000000 becomes 0x000000FB.
    if (rd(FIFO, &w) != 0) return XLNX_QSPI_EMPA;
    *out = swap32(w);
    trace(TP_MPA, "%s %s %d:QSPI_OP_RD_VCR with val=0x%x\n", "mpa.cpp", "QspiVCRRead_mpa", __LINE__, *out);
    return 0;
}

// LEN still holds 0 from the write enable; the controller sends the pushed word whole and the
// flash takes its first byte.
int QspiVCRWrite_mpa(uint32_t value) {
    // Must come first, since the flash ignores a register write unless its write-enable latch is
    // set.
    QspiWriteEnable_mpa();
    QspiCtlSet_mpa(0x81, 0);
    // The swap puts the low byte of value on top, the first position sent: 0xFB is pushed as
    // 0xFB000000.
    if (wr(FIFO, swap32(value)) != 0) trace(TP_MPA, "XLNXFPGA RDWR FAIL \n");
    QspiMpaSetAddr(0x81, 0);
    wr(STATUS, DONE);
    QspiCtlSet_mpa(0x81, 1);
    if (int rc = QspiWaitUntilTransactionComplete_mpa()) {
        trace(TP_MPA, "%s: Error in QspiWaitUntilTransactionComplete\n", "QspiVCRWrite_mpa");
        (void)rc;
        return XLNX_QSPI_EVCR;
    }
    trace(TP_MPA, "%s %s %d Write to QSPI_STATUS successful  with rc=0x%x\n", "mpa.cpp", "QspiVCRWrite_mpa", __LINE__, 0);
    return 0;
}

// Only moves the page into the controller's FIFO; the bytes are fetched afterwards with rd_ram().
// A request longer than a page is cut, not split, so the caller must step page by page.
int QspiPageRead_mpa(uint32_t address, uint32_t n) {
    if (n > page()) {
        trace(TP_MPA, "Error: Num of bytes to read larger than page side 256.\n");
        n = page();
    }
    QspiCheckForReady_mpa();
    if (int rc = standard(0x0C, n, address, "QspiPageRead_mpa")) {
        trace(TP_MPA, "%s (%d):QSPI transaction not complete \n", "QspiPageRead_mpa", __LINE__);
        return rc;
    }
    return 0;
}

// Sends no write enable, unlike QspiPageWrite(), so the caller must do that before each page.
// Success means the bytes were sent; QspiDevWaitUntilReady_mpa() tells when the flash has finished
// programming.
int QspiPageWrite_mpa(const uint8_t *data, uint32_t address, uint32_t n) {
    if (!data) return XLNX_QSPI_EINVAL;
    if (n > page()) n = page();
    QspiCtlSet_mpa(0x12, 0);
    // The data is pushed between the prepare and start words, and wr_ram() fills an unfinished
    // last word with 0xFF.
    wr_ram(data, n, true);
    QspiMpaSetAddr(0x12, address);
    QspiCtlSet_mpa(0x12, 1);
    if (int rc = QspiWaitUntilTransactionComplete_mpa()) {
        trace(TP_MPA, "%s (%d):QSPI transaction not complete \n", "QspiPageWrite_mpa", __LINE__);
        return rc;
    }
    return 0;
}

// Needs a write enable beforehand and a ready wait afterwards, both left to the caller; the return
// value covers only the sending of the command.
int QspiSectorErase_mpa(uint32_t address) {
    QspiCtlSet_mpa(0xDC, 0);
    QspiMpaSetAddr(0xDC, address);
    QspiCtlSet_mpa(0xDC, 1);
    return QspiWaitUntilTransactionComplete_mpa();
}

} // extern "C"
