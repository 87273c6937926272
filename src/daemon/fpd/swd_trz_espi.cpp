// The trust-anchor FPGA's flash over eSPI: the flash back end of map type 1 on cards with that
// FPGA. Everything goes through the trust-anchor library's mailbox to the card's chip; each
// routine opens its own mailbox handle and closes it before it returns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iofpga_lib.h"
#include "swd_core.h"
#include "swd_seams.h"
#include "swd_spiflash_priv.h"
#include "trz_platform.h"
#include "vtrace.h"

// Trace points 30 to 59 of the engine's block.
#define TP (SWD_TP_BASE_FPD + 30 + __COUNTER__)

using swd_fpd::location;
using swd_fpd::Shown;

namespace {

constexpr uint32_t kChunk = 1024;
constexpr uint32_t kMbxOffset = 0xC000, kMbxSize = 0x700, kMbxSizeHybridRp = 2048;
// The directory table is read as 12 bytes from flash address 0. The primary's version fills its
// last two bytes, the minor at offset 10 and the major at 11, so a two-byte write at kDirVersionAt
// ends exactly at the table's end.
constexpr uint32_t kImageBase = 0x59100, kDirSize = 12, kDirVersionAt = 10;
// The wait comes only between tries, so an open that keeps failing sleeps four times, about four
// seconds in all, on the caller's thread.
constexpr int kOpenTries = 5;
constexpr uint32_t kOpenRetryMs = 1000;
// The two halves of an upgrade both start at address 0 and are told apart by this destination
// alone: the firmware file goes out under 1, the bitstream under 0.
constexpr uint8_t kDestImage = 0, kDestFirmware = 1;
constexpr uint32_t kAuthMode = 2;
// A firmware file larger than this is not one.
constexpr off_t kFwFileMax = 64 << 20;
constexpr uint32_t kPathMax = 256;

// The mailbox window follows the card's trust-anchor wiring: a route processor wired through the
// mailbox (no I2C read slot) has the large one.
uint32_t mailbox_size(const swd_card_info_t &card) {
    // Both slots are tested because a card that offers the I2C read slot keeps the small window
    // even if it has the mailbox slot as well. With no swd_hal set the small window is the answer
    // too: 0x700 is 1792 bytes, against 2048 for the large one.
    const bool mailbox_wiring = swd_hal && swd_hal->hal_trz_mailbox_read && !swd_hal->hal_trz_platform_read;
    return card.card_type == SWD_CARD_TYPE_RP && mailbox_wiring ? kMbxSizeHybridRp : kMbxSize;
}

// Closed on every path.
class Mailbox {
public:
    // A constructor has no result to return, so a failed open shows only as a null h_. The read,
    // write and upgrade routines below answer a null handle with 22, which lets their callers pass
    // get() on without testing it first.
    Mailbox() : h_(swd_trz_open_mailbox()) {}
    ~Mailbox() { trz_lib_device_close(&h_); }
    // With a copy, two owners would close the same handle.
    Mailbox(const Mailbox &) = delete;
    Mailbox &operator=(const Mailbox &) = delete;
    trz_lib_handle_t *get() const { return h_; }

private:
    trz_lib_handle_t *h_;
};

// Chunks of at most kChunk bytes in address order; the first failure stops the transfer.
template <typename F> int chunked(uint32_t length, F &&step) {
    // step gets the offset and size of each piece and returns 0 to go on; its first nonzero result
    // is handed back unchanged, with the earlier pieces already transferred. A length of 2500
    // gives (0, 1024), (1024, 1024) and (2048, 452); a length of 0 calls nothing and returns 0.
    for (uint32_t off = 0; off < length; off += kChunk) {
        const uint32_t n = length - off < kChunk ? length - off : kChunk;
        if (int rc = step(off, n)) return rc;
    }
    return 0;
}

// The overall progress of the FPD record the operation reports on.
void progress(fpd_data_t *fpd, uint32_t pct) {
    if (fpd) fpd->progress = pct;
}

// The local card's last FPD record of the device type.
fpd_data_t *last_fpd_of(uint32_t dev_type) {
    fpd_data_t *found = nullptr;
    // The count is loaded once, so the bound holds still during the scan, and SWD_FPD_MAX keeps
    // the index inside the array whatever the count says. The scan goes on after a match: with
    // matches at 1 and 4 the record at 4 is returned, with none the result is null. The pointer
    // refers into local_card_info, so it is not the caller's to free.
    const uint32_t n = swd_atomic_load_u32(&local_card_info.fpd_count);
    for (uint32_t i = 0; i < n && i < SWD_FPD_MAX; i++)
        if (local_card_info.fpd[i].dev_type == dev_type) found = &local_card_info.fpd[i];
    return found;
}

// The firmware file's path: the image's directory, the board's subdirectory, the file name.
bool firmware_path(const char *image, uint32_t board_type, char *out, size_t size) {
    // A null path or one without a slash names no directory and is refused. For /img/a/top.bin,
    // board type 27061 gives /img/a/brume100/EncryptedSPIdata_trzfw.bin, while a board not listed
    // here gets the file directly beside the image.
    const char *slash = image ? strrchr(image, '/') : nullptr;
    if (!slash) return false;
    const char *tail = board_type == 27061   ? "/brume100/EncryptedSPIdata_trzfw.bin"
                       : board_type == 27068 ? "/brumemod/EncryptedSPIdata_trzfw.bin"
                                             : "/EncryptedSPIdata_trzfw.bin";
    // The precision stops the copy just before the last slash, and tail brings its own. snprintf
    // returns the length it wanted to write, so a result of size or more means a cut path, which
    // is refused rather than opened: with 256 bytes the longest accepted path has 255 characters.
    const int n = snprintf(out, size, "%.*s%s", int(slash - image), image, tail);
    return n > 0 && size_t(n) < size;
}

} // namespace

extern "C" {

// The handle belongs to the caller, who has to close it; Mailbox does so in its destructor. Null
// comes back once the last try has failed.
trz_lib_handle_t *swd_trz_open_mailbox(void) {
    trz_dev_desc_t d{};
    d.wiring = TRZ_WIRING_MAILBOX;
    d.mbx_size = mailbox_size(local_card_info);
    d.mbx_offset = kMbxOffset;
    // The chip is the one the trust-anchor access service and the IDPROM reads reach: one lock.
    d.lock = &local_card_info.trz_access_lock;
    d.reg_read = iofpga_pci_read_memory_v2;
    d.reg_write = iofpga_pci_write_memory_v2;
    for (int attempt = 1; attempt <= kOpenTries; attempt++) {
        trz_lib_handle_t *h = nullptr;
        const int rc = trz_lib_device_open_mailbox(&d, 0, d.mbx_size, d.mbx_offset, &h);
        if (rc == 0) return h;
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Mendoro mailbox open failed (try %d of %d) error 0x%x - %s\n",
                    attempt, kOpenTries, unsigned(rc), trz_lib_rc2string(rc));
        if (attempt < kOpenTries) swd_sleep_ms(kOpenRetryMs);
    }
    return nullptr;
}

// A null handle or buffer gives 22, a failing library call gives the library's own code. After a
// failure buf may already hold the chunks read before it.
int swd_trz_espi_read(trz_lib_handle_t *h, uint32_t addr, uint8_t *buf, uint32_t length) {
    if (!h || !buf) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "Read Mendoro - Invalid params\n ");
        return 22;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Read Mendoro - Reading [%d] bytes from addr [0x%x]\n\n", int(length),
                addr);
    return chunked(length, [&](uint32_t off, uint32_t n) {
        const int rc = trz_lib_espi_read(h, addr + off, n, buf + off);
        if (rc)
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Read Mendoro eSPI failed error 0x%x - %s\n\n",
                        unsigned(rc), trz_lib_rc2string(rc));
        return rc;
    });
}

// Unlike the read, this turns a library failure into 22, and the library's code survives only in
// the trace. Chunks written before the failing one stay in the flash; nothing is rolled back.
int swd_trz_espi_write(trz_lib_handle_t *h, uint32_t addr, const uint8_t *data, uint32_t length) {
    if (!h || !data) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: write Mendoro - Invalid params\n\n");
        return 22;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: write Mendoro - writing [%d] bytes into addr [0x%x]\n\n",
                int(length), addr);
    return chunked(length, [&](uint32_t off, uint32_t n) {
        const int rc = trz_lib_espi_write(h, addr + off, n, data + off);
        if (rc == 0) return 0;
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: write Mendoro eSPI write failed \nerror 0x%x - %s\n",
                    unsigned(rc), trz_lib_rc2string(rc));
        return 22;
    });
}

int swd_trz_espi_bitstream_upgrade(trz_lib_handle_t *h, uint8_t dest, uint32_t addr, const uint8_t *data,
                                   uint32_t length) {
    if (!h || !data) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: upgrade Mendoro bitstream - Invalid params\n \n");
        return 22;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: upgrade Mendoro bitstream - dest [%d] writing [%d] bytes into addr [0x%x]\n\n",
                int(dest), int(length), addr);
    return chunked(length, [&](uint32_t off, uint32_t n) {
        // The address advances with the data, addr + off, while dest stays the same for the whole
        // transfer. The argument order differs from the plain write: size and data come before the
        // address.
        const int rc = trz_lib_espi_bitstream_upgrade(h, dest, n, data + off, addr + off);
        if (rc == 0) return 0;
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: upgrade Mendoro bitstream failed error 0x%x - %s\n\n",
                    unsigned(rc), trz_lib_rc2string(rc));
        return 22;
    });
}

int swd_trz_espi_read_identification(sfop_cb_t *, uint8_t *id, char *, uint32_t) {
    Mailbox mbx;
    uint8_t bytes[16] = {};
    // n goes in as the room in bytes and afterwards bounds the trace loop. Only the first three
    // bytes reach the caller, so id needs room for three; with a null id the bytes are just
    // traced.
    uint32_t n = sizeof bytes;
    const int rc = trz_lib_espi_get_dev_id(mbx.get(), &n, bytes);
    if (rc != 0) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: ERROR Status=%u-%s \n\n", unsigned(rc), trz_lib_rc2string(rc));
        return rc;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]:  Dev ID              : \n");
    for (uint32_t i = 0; i < n; i++) vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %02x \n", bytes[i]);
    if (id) memcpy(id, bytes, 3);
    return 0;
}

int swd_trz_espi_read_image(sfop_cb_t *, uint32_t start, uint32_t length, uint8_t *buffer, char *errbuf,
                            uint32_t size) {
    int rc = 22;
    // The order of the tests matters: the second subtraction cannot wrap once the first test has
    // passed. Together they keep start + kImageBase + length within 32 bits, so start may be at
    // most 0xFFFA6EFF. A start of 0x200 reads from flash address 0x59300. A refused range opens no
    // mailbox and keeps the preset 22.
    if (start <= UINT32_MAX - kImageBase && length <= UINT32_MAX - kImageBase - start) {
        Mailbox mbx;
        rc = swd_trz_espi_read(mbx.get(), start + kImageBase, buffer, length);
    }
    if (rc == 0) return 0;
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Mendoro read progress failed  espi read rc:0x%x\n\n", unsigned(rc));
    snprintf(errbuf, size, "Mendoro read pages failed espi read rc:0x%x\n", unsigned(rc));
    return 22;
}

int swd_trz_fpga_get_version(swd_card_info_t *, fpd_data_t *fpd, char *errbuf, uint32_t size) {
    uint8_t dir[kDirSize] = {};
    int rc = 22;
    // A null record leaves rc at 22, so the function returns before fpd is used below. A failed
    // read returns there too and leaves the record's installed version as it was.
    if (fpd) {
        Mailbox mbx;
        rc = swd_trz_espi_read(mbx.get(), 0, dir, sizeof dir);
    }
    if (rc != 0) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Mendoro access check fail in espi read rc:0x%x\n\n",
                    unsigned(rc));
        snprintf(errbuf, size, "Mendoro access check fail in espi read rc:0x%x\n", unsigned(rc));
        return 22;
    }
    // The minor sits at the lower offset of each pair. For the SWD_FPD_DEV_IOFPGA type, byte 10 =
    // 4 and byte 11 = 1 mean major 1, minor 4; other device types take theirs from offsets 4 and
    // 5.
    const bool primary = fpd->dev_type == SWD_FPD_DEV_IOFPGA;
    fpd->inst_major = primary ? dir[11] : dir[5];
    fpd->inst_minor = primary ? dir[10] : dir[4];
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: mendoro inst verion minor %x, major %x\n\n", fpd->inst_minor,
                fpd->inst_major);
    return 0;
}

// On success the caller owns *buffer and releases it with free(). Once the arguments have passed,
// a failure leaves it null with size 0 and returns an errno value.
int swd_trz_read_file(const char *path, uint8_t **buffer, uint32_t *size) {
    if (!path || !buffer || !size) return EINVAL;
    *buffer = nullptr;
    *size = 0;
    // As the image files are opened: the host's path, never through a link.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno ? errno : ENOENT;
    struct stat st {};
    int rc = 0;
    // errno is saved here, before close() can change it. O_NONBLOCK lets the open of a FIFO return
    // at once, and the regular-file test then turns it away. The 64 MiB cap also keeps the later
    // narrowing of the size to 32 bits lossless.
    if (fstat(fd, &st) != 0) rc = errno;
    else if (!S_ISREG(st.st_mode) || st.st_size <= 0) rc = EINVAL;
    else if (st.st_size > kFwFileMax) rc = EFBIG;
    uint8_t *buf = nullptr;
    if (rc == 0 && !(buf = static_cast<uint8_t *>(malloc(size_t(st.st_size))))) rc = ENOMEM;
    if (rc == 0) {
        // One pread has to deliver the whole file. If the file shrank after fstat the count comes
        // back short and the result is EIO, so a partly filled buffer is not handed out.
        const ssize_t got = pread(fd, buf, size_t(st.st_size), 0);
        if (got != st.st_size) rc = got < 0 ? errno : EIO;
    }
    close(fd);
    if (rc != 0) {
        free(buf);
        return rc;
    }
    *buffer = buf;
    *size = uint32_t(st.st_size);
    return 0;
}

// Arguments, record, firmware path and firmware file are all settled before the mailbox opens, so
// a refusal on those grounds leaves the flash untouched. After that the order is firmware,
// bitstream, authentication, version, read-back, and a failing step ends the call without undoing
// the ones before it.
int swd_trz_fpga_program(sfop_cb_t *blk, const uint8_t *data, uint32_t length, char *errbuf, uint32_t size) {
    if (!blk || !data || length == 0) {
        snprintf(errbuf, size, "no image to program into the trust-anchor FPGA");
        return 22;
    }
    // A client request reports on the local card's record of the primary; a request without any
    // record has nothing to report on and is refused, before the chip is touched.
    fpd_data_t *own = last_fpd_of(SWD_FPD_DEV_IOFPGA);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: is_upgrade %d for device_id %d filename %s\n\n", int(blk->is_fpd_req),
                int(blk->dev_type), Shown(blk->path).c_str());
    // The request's own record comes first. An FPD-driver request without one is refused even if
    // the local card has a matching record; only a client request falls back to that.
    fpd_data_t *fpd = blk->fpd ? blk->fpd : blk->is_fpd_req ? nullptr : own;
    if (!fpd) {
        snprintf(errbuf, size, "no FPD record of the trust-anchor FPGA on %s: upgrade refused", location(blk));
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s\n", errbuf);
        return 22;
    }
    char fw[kPathMax];
    if (!firmware_path(blk->path, local_card_info.board_type, fw, sizeof fw)) {
        snprintf(errbuf, size, "failed to open the TRZ FW file @ %s \n", Shown(blk->path).c_str());
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: failed to open the TRZ FW file @ %s \n\n",
                    Shown(blk->path).c_str());
        return 22;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: ---------Fpd download start-------------\n\n");
    uint8_t *fw_bytes = nullptr;
    uint32_t fw_size = 0;
    int rc = swd_trz_read_file(fw, &fw_bytes, &fw_size);
    if (rc != 0) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: reading form the file is failed rc = %x \n\n", unsigned(rc));
        snprintf(errbuf, size, "failed to read the TRZ FW file %s: %s", Shown(fw).c_str(), strerror(rc));
        return rc;
    }
    // Being declared before mbx, this frees the firmware bytes after the mailbox has closed, on
    // every return from here on. The bitstream in data stays the caller's.
    struct Freed {
        uint8_t *p;
        ~Freed() { free(p); }
    } freed{fw_bytes};
    // The marks 10, 30, 80, 90 and 98 are set between steps, so after a failure the record still
    // shows the last stage reached.
    progress(fpd, 10);
    Mailbox mbx;
    rc = swd_trz_espi_bitstream_upgrade(mbx.get(), kDestFirmware, 0, fw_bytes, fw_size);
    if (rc != 0) {
        snprintf(errbuf, size, "programming the TRZ FW failed rc = %x \n", unsigned(rc));
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: programming the TRZ FW failed rc = %x \n\n", unsigned(rc));
        return rc;
    }
    progress(fpd, 30);
    rc = swd_trz_espi_bitstream_upgrade(mbx.get(), kDestImage, 0, data, length);
    if (rc != 0) {
        snprintf(errbuf, size, "programming the Upgrade bitstream failed rc = %x \n", unsigned(rc));
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s\n", errbuf);
        return rc;
    }
    progress(fpd, 80);
    // Preset to nonzero, so a status the library does not fill in counts as a failure.
    uint8_t fpga_status = 0xFF, fw_status = 0xFF;
    rc = trz_lib_espi_authenticate(mbx.get(), kAuthMode, &fpga_status, &fw_status);
    if (rc != 0 || fpga_status != 0 || fw_status != 0) {
        // The first nonzero value wins, in the order library code, FPGA status, firmware status:
        // 0, 0 and 3 return 3. The condition above makes sure at least one of them is nonzero.
        const int code = rc ? rc : fpga_status ? fpga_status : fw_status;
        snprintf(errbuf, size, "image authentication faied fpga_status = %x fw_status %x \n", fpga_status, fw_status);
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD] ERROR: image authentication faied rc %d fpga_status = %x fw_status %x \n\n", rc, fpga_status,
                    fw_status);
        return code;
    }
    progress(fpd, 90);
    // Only an FPD-driver request names the version it brings; a client's image says nothing of
    // its version, so the directory table keeps what it holds rather than a stale request's.
    if (blk->is_fpd_req) {
        // Minor first, to match the offsets swd_trz_fpga_get_version reads for the primary; the
        // casts keep the low eight bits of each number. This comes after authentication, so an
        // image that fails it does not get its version into the table.
        const uint8_t version[2] = {uint8_t(fpd->req_minor), uint8_t(fpd->req_major)};
        rc = swd_trz_espi_write(mbx.get(), kDirVersionAt, version, sizeof version);
        if (rc != 0) {
            snprintf(errbuf, size, "failed to update the spi dir table rc = %x %s\n", unsigned(rc), trz_lib_rc2string(rc));
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s\n", errbuf);
            return rc;
        }
    } else {
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD]: %s: client request: the spi dir table keeps its version (the image names none)\n",
                    location(blk));
    }
    uint8_t dir[kDirSize] = {};
    // The upgrade counts as done only if the table can be read again; the bytes themselves go to
    // the trace.
    rc = swd_trz_espi_read(mbx.get(), 0, dir, sizeof dir);
    if (rc != 0) {
        snprintf(errbuf, size, "failed to read back dir table rc = %x %s\n", unsigned(rc), trz_lib_rc2string(rc));
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s\n", errbuf);
        return rc;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Image upgrade successful with an version minor %x, major %x\n\n",
                dir[kDirVersionAt], dir[kDirVersionAt + 1]);
    progress(fpd, 98);
    return 0;
}

} // extern "C"
