// Flash identity, the vendor set-up around every bulk operation and its restore, the quad-mode
// switch, and the page/sector loops on either controller.
#include <algorithm>
#include <cstdio>

#include "internal.h"
#include "spiflash_parts.h"
#include "swd_seams.h"

using namespace xq;

namespace {

// Identifies the flash once, then runs reads, programs and erases as loops over pages or sectors.
// The exported bulk calls pack their arguments into a Bulk and hand it to bulk(), which checks the
// range, has SpiConfigBackup set the part up, steps through the units and ends with
// SpiConfigRestore. A changed unit goes through write enable, wait, command, wait, flag status
// and, unless an erase skips it, read-back. The identity in g and the Flash_init flag are shared
// by the calls and choose the vendor branch; mpafpga_mode chooses the controller for
// identification, while b.mpa chooses it for the transfers.
bool is_spansion() { return g.id[0] == kIdSpansion; }
bool micron_or_macronix_block() { return g.id[0] == kIdMicron || g.id[0] == kIdMacronix; }

int read_id(uint32_t w[2]) {
    w[0] = w[1] = 0;
    if (mpafpga_mode == 1) return QspiRdId_mpa(&w[0]);
    return QspiRdId(w);
}

// Register-block status read with the MPA controller's meaning of the result: 0 or a code.
int wren_wait(bool mpa) {
    if (mpa) {
        QspiWriteEnable_mpa();
        return QspiWaitUntilTransactionComplete_mpa();
    }
    QspiDevWren();
    return QspiWaitUntilTransactionComplete();
}

int ready(bool mpa) { return mpa ? QspiDevWaitUntilReady_mpa() : QspiDevWaitUntilReady(); }

// The flash's size: the part database's, else what the capacity code says; 0 before an
// identification.
uint64_t flash_bytes() {
    if (g.flash_size) return g.flash_size;
    if (g.id[0] == 0) return 0;
    return spiflash_db_get_flash_size(uint32_t{g.id_bytes[0]} | uint32_t{g.id_bytes[1]} << 8 | uint32_t{g.id_bytes[2]} << 16);
}

// Micron flag status after a program or erase: bit 1 protection, 4 program, 5 erase failed. A
// failure is cleared (0x50) and returned as EIO.
int flag_status(bool mpa, bool erase) {
    // Parts of other vendors are not asked and count as passed here; for them a failure has to
    // show in the read-back.
    if (g.id[0] != kIdMicron && g.id[0] != kIdMicronMpa) return 0;
    uint8_t fsr = 0;
    int rc = mpa ? mpa_reg_read_like(0x70, 0x05, &fsr) : reg_read_like(0x70, 0x05, &fsr);
    if (rc) {
        trace(TP_LOOP, "Flag status read failed rc: %d\n", rc);
        return rc;
    }
    if (!(fsr & 0x32)) return 0;
    trace(TP_LOOP, "Micron %s failed, flag status 0x%x\n", erase ? "erase" : "program", fsr);
    // The failure bits stay set until cleared, and would make the next operation look failed too.
    // The result of the clear is ignored, since EIO is returned in either case.
    if (mpa) mpa_command_like(0x50, 0x06);
    else command_like(0x50, 0x06);
    return XLNX_QSPI_EIO;
}

// Reads [at, at + n) back page by page: against want, or as erased (want null). 0, the read's
// failure, or EIO at the first difference.
int read_back(bool mpa, uint32_t at, uint32_t n, const uint8_t *want) {
    uint8_t got[XLNX_QSPI_RAM_SIZE];
    const uint32_t unit = page();
    for (uint32_t done = 0; done < n;) {
        // Each piece ends at a page boundary or at the end of the range: with 256-byte pages, 0x20
        // bytes from 0x1F0 are read as 0x10 at 0x1F0 and 0x10 at 0x200. No piece exceeds a page,
        // so a page must fit in got.
        const uint32_t c = std::min(unit - (at + done) % unit, n - done);
        if (int rc = ready(mpa)) return rc;
        if (int rc = mpa ? QspiPageRead_mpa(at + done, c) : QspiPageRead(at + done, c)) return rc;
        rd_ram(got, c, mpa);
        for (uint32_t i = 0; i < c; ++i) {
            if (got[i] != (want ? want[done + i] : 0xFF)) {
                trace(TP_LOOP, "%s does not read back at 0x%x: 0x%x\n", want ? "Page program" : "Sector erase", at + done + i,
                      got[i]);
                return XLNX_QSPI_EIO;
            }
        }
        done += c;
    }
    return 0;
}

} // namespace

namespace xq {

// One read, program or erase over the range, on one controller. Stops at the first failure and
// returns it; the set-up is restored on every path once it has been made.
int bulk(const Bulk &b) {
    const bool mpa = b.mpa;
    uint32_t saved = 0;
    const uint32_t type = b.kind;
    if (b.length && !b.rdata && !b.wdata && b.kind != ERASE) return XLNX_QSPI_EINVAL;
    // A range past the end would wrap onto the flash's first sectors.
    if (b.length) {
        // The size check needs the identity, so it is read ahead of the set-up. An id that could
        // not be read is tried again by SpiConfigBackup below, which reports the failure.
        QspiFlashIdentify();
        const uint64_t size = flash_bytes();
        // The sum is taken in 64 bits: 0xFFFFFFF0 + 0x20 gives 0x100000010, where 32 bits would
        // wrap to 0x10 and pass. An unknown size (0) skips the check.
        if (size && uint64_t{b.offset} + b.length > size) {
            trace(TP_LOOP, "Range 0x%x+0x%x is beyond the flash of 0x%llx bytes\n", b.offset, b.length,
                  static_cast<unsigned long long>(size));
            return XLNX_QSPI_EINVAL;
        }
    }
    if (int rc = SpiConfigBackup(&saved)) {
        trace(TP_LOOP, b.kind == FLASH_READ ? "read failed! rc: %d\n" : b.kind == PROGRAM ? "write failed! rc: %d\n"
                                                                                                 : "erase failed! rc: %d\n",
              rc);
        return rc;
    }
    // Some parts have their sector size from the part database only; without it there is
    // nothing to erase by.
    if (b.kind == ERASE && g.sector_size == 0) {
        trace(TP_LOOP, "erase failed! rc: %d (sector size unknown)\n", XLNX_QSPI_EINVAL);
        // The set-up is already in place here, so it is undone first. Returning early also keeps
        // the division by unit below from dividing by zero.
        SpiConfigRestore(saved);
        return XLNX_QSPI_EINVAL;
    }
    const uint32_t unit = b.kind == ERASE ? g.sector_size : page();
    uint64_t first = b.offset, units = 0;
    if (b.kind != FLASH_READ) {
        // Every sector that holds a byte of [offset, offset + length); and every page: a page
        // program stops at its page's end (the flash wraps to the page's start).
        first = uint64_t{b.offset} / unit * unit;
        // Counts from the aligned start, rounded up. Erasing 0x10000 bytes at 0x18000 with
        // 0x10000-byte sectors gives first 0x10000 and units 0x27FFF / 0x10000 = 2, so bytes
        // outside the range but in those sectors are erased as well.
        units = b.length ? (uint64_t{b.offset} + b.length - first + unit - 1) / unit : 0;
    } else {
        units = (uint64_t{b.length} + unit - 1) / unit;
    }
    const uint32_t total = static_cast<uint32_t>(units);
    if (b.kind == ERASE)
        trace(TP_LOOP, "flash inst: block_offset: 0x%x, byteCount: 0x%x, numSec=%d\n", b.offset, b.length, total);
    else if (b.kind == PROGRAM)
        trace(TP_LOOP, "FLASH PROGRAMING DETAIL: addr: 0x%x, byteCount: 0x%x, numPages=%d\n", b.offset, b.length, total);
    else
        trace(TP_LOOP, "flash addr: 0x%x, byteCount: 0x%x numPages=%d pagesize:%d\n", b.offset, b.length, total, unit);

    int rc = 0;
    if (b.kind != FLASH_READ && total) {
        if ((rc = wren_wait(mpa)) != 0) trace(TP_LOOP, "QSPI transaction not complete rc: %d\n", rc);
        else if ((rc = ready(mpa)) != 0)
            trace(TP_LOOP, b.kind == ERASE ? "QSPI write enable timeout !\n" : "QSPI device not ready !\n");
    }
    for (uint32_t i = 0; rc == 0 && i < total; ++i) {
        uint32_t at = static_cast<uint32_t>(first + uint64_t{i} * unit);
        // The last read takes what is left: for 0x180 bytes and 0x100-byte pages, unit 1 gets
        // 0x80. An erase takes a whole sector, and a program replaces both values below.
        uint32_t n = b.kind == ERASE ? unit : (i + 1 == total ? b.length - unit * i : unit);
        if (b.kind == PROGRAM) {
            // Clips the page to the range. With 0x100-byte pages, 0x120 bytes at 0x1F0 become 0x10
            // at 0x1F0, 0x100 at 0x200 and 0x10 at 0x300. The 64-bit bounds hold even when the
            // range ends at 4 GiB.
            const uint64_t lo = std::max<uint64_t>(first + uint64_t{i} * unit, b.offset);
            const uint64_t hi = std::min<uint64_t>(first + uint64_t{i + 1} * unit, uint64_t{b.offset} + b.length);
            at = static_cast<uint32_t>(lo);
            n = static_cast<uint32_t>(hi - lo);
        }
        if (b.kind == ERASE) {
            if (i % 4 == 0 && b.cb) {
                trace(TP_LOOP, "Erasing flash sector=0x%04x no_of_sector=0x%x\n", i, total);
                b.cb(b.ctx, type, i, total);
            }
            if (i % 16 == 0) trace(TP_LOOP, "Erasing flash sector=0x%04x\n", i);
            // The flash drops its write enable after each program or erase, so every sector needs
            // a new one.
            if ((rc = wren_wait(mpa)) != 0) {
                trace(TP_LOOP, "QSPI transaction not complete rc: %d\n", rc);
            } else if ((rc = ready(mpa)) != 0) {
                trace(TP_LOOP, "QSPI write enable timeout ! rc; %d\n", rc);
            } else if ((rc = mpa ? QspiSectorErase_mpa(at) : QspiSectorErase(at)) != 0) {
                trace(TP_LOOP, "QSPI transaction not complete rc: %d\n", rc);
            } else if ((rc = ready(mpa)) != 0) {
                trace(TP_LOOP, "SPI device page check WIP failed when erase!\n");
            } else if ((rc = flag_status(mpa, true)) == 0 && b.blank_check) {
                // Reached only after the flash reports ready and no failure bit: reading during an
                // erase would not give the array's contents. The whole sector is checked for 0xFF,
                // not just the requested range.
                rc = read_back(mpa, at, unit, nullptr);
            }
        } else if (b.kind == PROGRAM) {
            if (i % 1024 == 0) {
                trace(TP_LOOP, "Programming flash page=0x%04x no_of_pages = 0x%x\n", i, total);
                if (b.cb) b.cb(b.ctx, type, i, total);
            }
            if ((rc = wren_wait(mpa)) != 0) {
                trace(TP_LOOP, "QSPI transaction not complete rc: %d\n", rc);
            } else if ((rc = ready(mpa)) != 0) {
                trace(TP_LOOP, "QSPI device not ready ! rc: %d\n", rc);
            } else if ((rc = mpa ? QspiPageWrite_mpa(b.wdata + (at - b.offset), at, n)
                                 : QspiPageWrite(b.wdata + (at - b.offset), at, n)) != 0) {
                trace(TP_LOOP, "SPI device page write failed ! rc: %d\n", rc);
            } else if ((rc = ready(mpa)) != 0) {
                trace(TP_LOOP, "SPI device page check WIP failed when program !\n");
            } else if ((rc = flag_status(mpa, false)) == 0) {
                // The difference at - b.offset turns the flash address back into an index into the
                // data: in a range starting at 0x1F0, the piece at 0x200 starts at byte 0x10.
                rc = read_back(mpa, at, n, b.wdata + (at - b.offset));
            }
        } else {
            if ((rc = ready(mpa)) != 0) {
                trace(TP_LOOP, "QSPI device not ready ! rc: %d\n", rc);
            } else if ((rc = mpa ? QspiPageRead_mpa(at, n) : QspiPageRead(at, n)) != 0) {
                trace(TP_LOOP, "SPI device page read failed ! rc: %d\n", rc);
            } else {
                // The page read leaves its data in the controller's RAM, which the next transfer
                // reuses, so it is copied out before the loop goes on.
                rd_ram(b.rdata + uint64_t{i} * unit, n, mpa);
                if (i % 1024 == 0) {
                    trace(TP_LOOP, "Reading flash page=0x%04x no_of_pages = 0x%x\n", i, total);
                    if (b.cb) b.cb(b.ctx, type, i, total);
                }
            }
        }
    }
    if (rc == 0) {
        if (b.kind == ERASE) trace(TP_LOOP, "Erasing flash sector=0x%04x no_of_sector=0x%x\n", total, total);
        else if (b.kind == PROGRAM) trace(TP_LOOP, "Programming flash page=0x%04x no_of_pages = 0x%x\n", total, total);
        else trace(TP_LOOP, "Reading flash page=0x%04x no_of_pages = 0x%x\n", total, total);
        // Sent only on success, so a caller can take done equal to total as completion. A zero
        // length gets here too, with 0 of 0.
        if (b.cb) b.cb(b.ctx, type, total, total);
    }
    // The result of the restore is dropped: the caller gets the outcome of the operation itself.
    SpiConfigRestore(saved);
    return rc;
}

} // namespace xq

extern "C" {

void xlnx_qspi_get_identity(xlnx_qspi_identity_t *out) {
    if (!out) return;
    out->word[0] = g.id[0];
    out->word[1] = g.id[1];
    for (int i = 0; i < 4; ++i) out->bytes[i] = g.id_bytes[i];
    out->page_size = g.page_size;
    out->sector_size = g.sector_size;
    out->sector_count = g.sector_count;
    out->flash_size = g.flash_size;
}

int QspiFlashIdentify(void) {
    // Flash_init is 1 once an id was read; from then on the held identity is used and the flash is
    // not asked again.
    if (Flash_init == 1) return 0;
    g.id[0] = g.id[1] = 0;
    for (auto &b : g.id_bytes) b = 0;
    g.page_size = 256;
    g.sector_size = 0x10000;
    g.sector_count = g.flash_size = 0;
    const bool mpa = mpafpga_mode == 1;
    uint32_t w[2];
    if (mpa) trace(TP_ID, "MPAFPGA mode Set\n");
    int rc = read_id(w);
    trace(TP_ID, "The Flashid 1 are 0x%x and 0x%x : returns rc %d\n", w[0], w[1], rc);
    // All zeros or all ones is what a bus gives when nothing drives it, so it counts as a failed
    // read and gets one more try.
    if (rc != 0 || w[0] == 0 || w[0] == 0xFFFFFFFFu) {
        if (mpa) trace(TP_ID, "MPAFPGA reading flash again\n");
        rc = read_id(w);
        if (rc != 0) {
            trace(TP_ID, "Can't get the flash ID\n");
            return XLNX_QSPI_EID;
        }
    }
    g.id[0] = w[0];
    g.id[1] = w[1];
    Flash_init = 1;
    trace(TP_ID, "The Flashid are 0x%x and 0x%x : mode: %d returns rc %d\n", w[0], w[1], mpafpga_mode, rc);
    if (w[0] == kIdSpansion && w[1] == kIdSpansion512) {
        g.page_size = 512;
        g.sector_size = 0; // only the part database knows it
    }
    // The MPA controller delivers the first identification byte highest.
    for (int i = 0; i < 4; ++i) g.id_bytes[i] = static_cast<uint8_t>(mpa ? w[0] >> (8 * (3 - i)) : w[0] >> (8 * i));
    if (w[0] == kIdMicron) {
        // Only the low byte of the second word is compared and kept. The word read through the MPA
        // controller differs from kIdMicron, so such a part skips this test.
        if ((w[1] & 0xFF) != 0x44) {
            trace(TP_ID,
                  "Invalid Micron Flash (Vendor Id = 0x%x Device Id = 0x%x Mem Type = 0x%x): flashId[0]: %d flashId[1]: %d\n",
                  g.id_bytes[0], g.id_bytes[1], g.id_bytes[2], w[0], w[1]);
            return XLNX_QSPI_EINVAL;
        }
        g.id[1] = w[1] & 0xFF;
    }
    // Either controller yields the same byte order by now: 0x1019BA20 gives 20 BA 19 10 and the
    // MPA word 0x20BB1910 gives 20 BB 19 10, so the database key is built one way for both.
    const uint32_t word = uint32_t{g.id_bytes[0]} | uint32_t{g.id_bytes[1]} << 8 | uint32_t{g.id_bytes[2]} << 16;
    char text[256];
    uint32_t ss = 0, sc = 0, fs = 0;
    if (spiflash_db_get_sector_info(word, &ss, &sc, &fs, text, sizeof text, g.id[1]) == 1) {
        g.sector_size = ss;
        g.sector_count = sc;
        g.flash_size = fs;
        trace(TP_ID,
              "Vendor ID = 0x%x, Type = 0x%x, size = 0x%x,CFD length = 0x%x sector_size = 0x%x flash_size 0x%x sector count 0x%x\n",
              g.id_bytes[0], g.id_bytes[1], g.id_bytes[2], g.id_bytes[3], ss, fs, sc);
        return 0;
    }
    trace(TP_ID, "Flash (Vendor Id = 0x%x Device Id = 0x%x Mem Type = 0x%x): %s \n", g.id_bytes[0], g.id_bytes[1],
          g.id_bytes[2], text);
    return XLNX_QSPI_EINVAL;
}

int SpiConfigBackup(uint32_t *saved) {
    if (int rc = QspiFlashIdentify()) {
        trace(TP_ID, "Flash Read ID failed. rc: %d\n", rc);
        return rc;
    }
    if (is_spansion()) {
        if (int rc = QspiDevReset()) {
            trace(TP_ID, "QSPI device Reset error!. rc: %d\n", rc);
            return rc;
        }
        swd_sleep_ms(1);
        uint8_t cfg = 0;
        if (QspiRDCRRead(&cfg) != 0) {
            trace(TP_ID, "RDCR read error!\n");
            return XLNX_QSPI_EINVAL;
        }
        if (saved) *saved = cfg;
        // Reads run with no dummy byte and 4-byte addresses only once both took: a set-up that
        // did not take would read shifted or wrong data, so it fails the operation.
        uint8_t back = 0;
        // The configuration goes in bits 15 to 8 with a zero low byte: a cfg of 0x02 is written as
        // 0xC200.
        int rc = QspiDevWrr(uint32_t(cfg | 0xC0) << 8, &back);
        if (rc == 0) rc = QspiBankRegWrite();
        if (rc != 0) {
            trace(TP_ID, "Spansion set-up failed rc: %d\n", rc);
            // bulk() does not restore when this function fails, so the old configuration is put
            // back here.
            SpiConfigRestore(cfg);
            return rc;
        }
        return 0;
    }
    if (micron_or_macronix_block()) {
        // Nothing is stored in saved for these parts, because SpiConfigRestore leaves their
        // volatile setting in place.
        uint32_t v = 0;
        if (int rc = QspiVCRRead(&v)) {
            trace(TP_ID, "QSPI transaction not complete when read VCR rc: %d\n", rc);
            return XLNX_QSPI_EVCRRD;
        }
        v = (v & ~0xF0u) | 0x80u; // eight dummy clocks
        if (int rc = QspiVCRWrite(v)) {
            trace(TP_ID, "VCR write error!\n");
            return rc;
        }
        return 0;
    }
    if (g.id[0] == kIdMicronMpa) {
        uint32_t v = 0;
        if (int rc = QspiVCRRead_mpa(&v)) {
            trace(TP_ID, "MPA:QSPI transaction not complete when read VCR rc: %d\n", rc);
            return XLNX_QSPI_EVCRRD;
        }
        trace(TP_ID, "MPA:QSPI read VCR done !rc: %d\n", 0);
        v = (v & ~0xF0u) | 0x80u;
        if (int rc = QspiVCRWrite_mpa(v)) {
            trace(TP_ID, "MPA:VCR write error!\n");
            return rc;
        }
        return 0;
    }
    trace(TP_ID, "Flash read don't support this type of Flashid 0x%x and 0x%x\n", g.id[0], g.id[1]);
    return XLNX_QSPI_EUNSUPP;
}

// Counterpart of SpiConfigBackup: takes the value stored there. Only Spansion parts are written;
// for them the flash is reset before the configuration byte goes back in its upper position, so
// 0x02 is written as 0x0200.
int SpiConfigRestore(uint32_t saved) {
    if (int rc = QspiFlashIdentify()) {
        trace(TP_ID, "Flash Read ID failed\n");
        return rc;
    }
    if (is_spansion()) {
        if (int rc = QspiDevReset()) {
            trace(TP_ID, "QSPI device Reset error!\n");
            return rc;
        }
        swd_sleep_ms(1);
        uint8_t back = 0;
        if (int rc = QspiDevWrr((saved & 0xFFu) << 8, &back)) {
            trace(TP_ID, "RDCR write error!\n");
            return rc;
        }
        return 0;
    }
    if (micron_or_macronix_block() || g.id[0] == kIdMicronMpa) {
        trace(TP_ID, "Micron/Macronix do not need restore the configuration\n");
        return 0;
    }
    trace(TP_ID, "Flashread don't support!\n");
    return XLNX_QSPI_EUNSUPP;
}

// Changes one bit in the configuration and writes the rest back as read: 0x40 becomes 0x42 for
// mode 1, and 0x42 becomes 0x40 for mode 0. Another mode returns before the write.
int QspiSetSpiMode(uint32_t mode) {
    uint8_t c = 0;
    if (QspiRDCRRead(&c) != 0) {
        trace(TP_ID, "RDCR read error!\n");
        return XLNX_QSPI_EINVAL;
    }
    if (mode == 1) c |= 0x02;
    else if (mode == 0) c &= static_cast<uint8_t>(~0x02);
    else {
        trace(TP_ID, "Wrong parameter input, mode=0x%x!\n", mode);
        return XLNX_QSPI_EINVAL;
    }
    uint8_t back = 0;
    const int rc = QspiDevWrr(uint32_t{c} << 8, &back);
    if (rc) trace(TP_ID, "RDCR write error!. rc: %d\n", rc);
    return rc;
}

// Only Spansion parts have the bit switched; Micron parts answer 0 with nothing written, and
// others, Macronix included, are refused.
int QspiFlashSetSpiMode(uint32_t mode) {
    if (int rc = QspiFlashIdentify()) {
        trace(TP_ID, "Flash Read ID failed\n");
        return rc;
    }
    if (is_spansion()) return QspiSetSpiMode(mode);
    if (g.id[0] == kIdMicron || g.id[0] == kIdMicronMpa) {
        trace(TP_ID, "For Micron Flash Spimode reconfig not required\n");
        return 0;
    }
    trace(TP_ID, "Spimode Reconfig don't support this type of Flashid 0x%x and 0x%x\n", g.id[0], g.id[1]);
    return XLNX_QSPI_EUNSUPP;
}

int QspiFlashRead(uint32_t offset, uint32_t length, uint8_t *data) {
    return bulk({false, FLASH_READ, offset, length, data, nullptr, nullptr, nullptr, false});
}
// Does not erase: programming can only turn ones into zeros, so a range that was not erased first
// is likely to fail the read-back with EIO.
int QspiFlashWrite(uint32_t offset, uint32_t length, const uint8_t *data) {
    return bulk({false, PROGRAM, offset, length, nullptr, data, nullptr, nullptr, false});
}
int QspiFlashErase(uint32_t offset, uint32_t length) {
    return bulk({false, ERASE, offset, length, nullptr, nullptr, nullptr, nullptr, true});
}
// The controller is fixed here while QspiFlashIdentify goes by mpafpga_mode, so the _mpa forms
// belong with that mode set to 1.
int QspiFlashRead_mpa(uint32_t offset, uint32_t length, uint8_t *data) {
    return bulk({true, FLASH_READ, offset, length, data, nullptr, nullptr, nullptr, false});
}
int QspiFlashWrite_mpa(uint32_t offset, uint32_t length, const uint8_t *data) {
    return bulk({true, PROGRAM, offset, length, nullptr, data, nullptr, nullptr, false});
}
int QspiFlashErase_mpa(uint32_t offset, uint32_t length) {
    return bulk({true, ERASE, offset, length, nullptr, nullptr, nullptr, nullptr, true});
}

} // extern "C"
