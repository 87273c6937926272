// The commands the handler thread runs besides programming: metadata, verify, compare, flash
// information, dumps, the whole-flash write, erase, block protection and the ME region's lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "altera_epcs.h"
#include "bootflash.h"
#include "flash_metadata.h"
#include "iofpga_lib.h"
#include "slotwarden_node_capi_server.h"
#include "spiflash_parts.h"
#include "swd_core.h"
#include "swd_spiflash_priv.h"
#include "vtrace.h"

// Every expansion takes the next __COUNTER__ value, so trace point numbers follow the order of the
// trace calls in this translation unit. Adding or removing a call shifts the numbers of those
// after it.
#define TP (SWD_TP_BASE_FPD + 150 + __COUNTER__)

using namespace swd_fpd;

namespace {

// Length of the raw metadata record, used for the copies into swd_fpga_flash_metadata and as the
// span of the record's CRC. A caller's md_out buffer must hold at least this many bytes.
constexpr uint32_t kMdSize = SWD_FPGA_FLASH_MDATA_SIZE;
// Step of the image compare. It affects only speed: a chunk that differs is rescanned byte by
// byte, so the reported offset does not depend on this value.
constexpr uint32_t kCompareChunk = 4096;
// Largest capacity code a whole-flash dump accepts: 2^28 bytes, the engine's image cap.
constexpr uint8_t kMaxCapacityCode = 28;

// Signature that hal_unlock_me_region is cast to before the call. The compiler cannot check it
// through the cast, so it must match what the card's HAL installs; a return of 1 is taken as
// success.
typedef uint8_t (*me_region_fn)(uint32_t board_type, uint32_t dev_type, uint32_t me_version, char *buf, uint32_t size,
                                uint8_t unlock, uint8_t force);
// Signature that hal_skip_me_region is cast to. A nonzero return means the ME range in start and
// end applies to this device.
typedef uint8_t (*me_skip_fn)(uint32_t board_type, uint32_t dev_type, uint32_t me_version, uint8_t skip,
                              uint32_t *start, uint32_t *end, uint8_t force);

// The buffers here come from malloc, including the one swd_spiflash_read_image hands out as a raw
// pointer, so they must be released with free and not delete.
struct FreeDeleter {
    void operator()(uint8_t *p) const { free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

void trace_error(const sfop_cb_t *blk, const char *errbuf) {
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s: %s\n", location(blk), errbuf);
}

// Traces the message and passes rc through, so an error path can log and return in one statement.
// errbuf must already hold the message.
int fail(const sfop_cb_t *blk, int rc, char *errbuf) {
    trace_error(blk, errbuf);
    return rc;
}

// On null the message is already in errbuf, so a caller only has to return its own code.
swd_card_info_t *card_of(const sfop_cb_t *blk, char *errbuf, uint32_t size) {
    swd_card_info_t *card = swd_get_card_info(blk->slot);
    if (!card) snprintf(errbuf, size, "could not get card info structure for %s", location(blk));
    return card;
}

bool no_path(const sfop_cb_t *blk) { return !blk->path || !*blk->path; }

// Map types whose block protection goes through altera_spi_cfg_block_protect;
// swd_spiflash_clear_block_protection sends the boot loader types to a different driver.
bool is_altera(uint32_t map_type) {
    return map_type == SWD_SPMAP_IOFPGA || map_type == SWD_SPMAP_MBFPGA || map_type == SWD_SPMAP_DCFPGA ||
           map_type == SWD_SPMAP_DBFPGA;
}

} // namespace

namespace swd_fpd {

// Without a HAL or its hook the answer is 0, which a caller cannot tell from a reported instance
// 0.
uint32_t instance_of(uint32_t dev_type) {
    return iofpga_hal && iofpga_hal->iofpga_hal_get_iofpga_inst ? iofpga_hal->iofpga_hal_get_iofpga_inst(dev_type) : 0;
}

// Only a return of exactly 1 counts as a backup copy; a missing hook or another value reads as no.
bool is_backup_copy(uint32_t dev_type) {
    return iofpga_hal && iofpga_hal->iofpga_hal_flash_dev_type_check &&
           iofpga_hal->iofpga_hal_flash_dev_type_check(dev_type) == 1;
}

// True only when the hook exists and returns 1. The position is cleared first, so it reads 0 when
// there is no hook; text is then left as the caller set it, which is why callers pass it in as an
// empty string.
bool dip_position(uint32_t board_type, uint32_t dev_type, uint8_t *position, char *text, uint32_t size) {
    *position = 0;
    return iofpga_hal && iofpga_hal->iofpga_hal_get_dip_switch_position &&
           iofpga_hal->iofpga_hal_get_dip_switch_position(board_type, position, dev_type, text, size) == 1;
}

// Best effort: the outcome is only traced and the caller gets no result. A missing hook takes code
// 22 and so ends in the failure trace with an empty text.
void dip_toggle(uint32_t dev_type, uint8_t unlock) {
    char text[256] = "";
    const int rc = iofpga_hal && iofpga_hal->iofpga_hal_toggle_dip_switch
                       ? iofpga_hal->iofpga_hal_toggle_dip_switch(dev_type, unlock, text, sizeof text)
                       : 22;
    if (unlock)
        vtrace_line(slotwarden_vtrace_fpd, TP, rc == 0 ? "[FPD]: Successfully unlocked DIP switch [%s] \n"
                                                       : "[FPD]: Failed to unlock DIP switch [%s] \n",
                    text);
    else
        vtrace_line(slotwarden_vtrace_fpd, TP, rc == 0 ? "[FPD]: Successfully locked DIP switch [%s] \n"
                                                       : "[FPD]: Failed to lock DIP switch [%s] \n",
                    text);
}

// Unlocks the ME region when unlock is 1 and locks it when it is 0. The hook takes the text buffer
// before the two flags, while this wrapper takes the flags first, so keep the order straight when
// editing either call.
bool me_region(const swd_card_info_t *card, const sfop_cb_t *blk, uint8_t unlock, uint8_t force, char *text,
               uint32_t size) {
    auto fn = swd_hal ? reinterpret_cast<me_region_fn>(swd_hal->hal_unlock_me_region) : nullptr;
    if (!fn) {
        // The text is filled here too, so that me_relock and its callers have a reason to print
        // when there is no hook.
        snprintf(text, size, "no ME region access on this card");
        return false;
    }
    return fn(card->board_type, blk->dev_type, blk->me_version, text, size, unlock, force) == 1;
}

// Locks the ME region and keeps the card's flag in step with it. The text holds the hook's words
// either way, and a failure is traced here, so callers need not trace it again.
bool me_relock(swd_card_info_t *card, const sfop_cb_t *blk, uint8_t force, char *text, uint32_t size) {
    if (!me_region(card, blk, 0, force, text, size)) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s: Lock ME failed: %s\n", location(blk), text);
        return false;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Lock ME: %s\n", text);
    // Cleared only after the hook has reported success. After a failure the card still counts as
    // unlocked, so a later swd_spiflash_lock_me tries again instead of returning early.
    card->me_region_unlocked = 0;
    return true;
}

// Returns 0 on success, 5 when the path is refused or cannot be opened, and 7 when the data could
// not be written in full; swd_spiflash_verify_image tells 5 and 7 apart. Errors are put in errbuf
// but not traced, which is left to the caller.
int write_new_file(const char *path, bool image_dirs_only, const uint8_t *data, uint32_t length, char *errbuf,
                   uint32_t size) {
    const Shown shown(path);
    // The path is split at its last slash: "/img/a.bin" gives the directory "/img" and the name
    // "a.bin". A bare name without a slash leaves base null and is refused, as are a trailing
    // slash and the names "." and "..".
    const char *slash = path ? strrchr(path, '/') : nullptr;
    const char *base = slash ? slash + 1 : nullptr;
    if (!base || !*base || !strcmp(base, ".") || !strcmp(base, "..")) {
        snprintf(errbuf, size, "Failed to open '%s' (not a file path)", shown.c_str());
        return 5;
    }
    // For a file directly under the root the part before the slash is empty, and open would fail
    // on an empty name, so "/" is used instead.
    const std::string dir = slash == path ? std::string("/") : std::string(path, size_t(slash - path));
    // This descriptor pins the directory: the check below, the create and the cleanup all refer to
    // it, whatever happens to the path meanwhile. Each return after this point must close it.
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        snprintf(errbuf, size, "Failed to open '%s' (%s)", shown.c_str(), strerror(errno));
        return 5;
    }
    if (image_dirs_only) {
        // The directory as opened, not as named: a link swapped in after the request's check
        // cannot move the file elsewhere.
        char fdpath[64], real[PATH_MAX];
        snprintf(fdpath, sizeof fdpath, "/proc/self/fd/%d", dfd);
        // readlink does not terminate the string, so the result is used only through its length n.
        const ssize_t n = readlink(fdpath, real, sizeof real - 1);
        std::string target;
        // The root already ends in a slash, so none is added there: "/" and "a.bin" give "/a.bin",
        // while "/img" and "a.bin" give "/img/a.bin".
        if (n > 0) target = std::string(real, size_t(n)) + (n == 1 && real[0] == '/' ? "" : "/") + base;
        // A failed readlink leaves target empty and is refused like a directory outside the list,
        // so an unknown location is never written to.
        if (n <= 0 || !swd_node_path_in_image_dirs(target.c_str())) {
            close(dfd);
            snprintf(errbuf, size, "Failed to open '%s' (outside the image directories)", shown.c_str());
            return 5;
        }
    }
    // A new file only: never over an existing one (a hard link to a file elsewhere included),
    // never through a symbolic link.
    const int fd = openat(dfd, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // The message is built before close, which could overwrite errno.
        snprintf(errbuf, size, "Failed to open '%s' (%s)", shown.c_str(), strerror(errno));
        close(dfd);
        return 5;
    }
    const bool written = write_all(fd, reinterpret_cast<const char *>(data), length);
    // close may be the first call to report a failed write, so its result counts as well. It
    // stands in its own statement so that the descriptor is closed even when write_all failed.
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
        snprintf(errbuf, size, "Couldn't write the entire file (%s)", shown.c_str());
        unlinkat(dfd, base, 0);  // ours, and incomplete
        close(dfd);
        return 7;
    }
    close(dfd);
    return 0;
}

} // namespace swd_fpd

extern "C" {

// Fills done from the metadata record in flash where the device has one, otherwise from
// swd_fpd_get_image_metadata. Only a failed flash read (8) or a missing card (4) is returned as an
// error; a record that does not validate is traced and its fields are still reported.
int swd_spiflash_get_metadata_cmd(sfop_cb_t *blk, uint8_t md_out[117], vidl_upgrade_device_done *done, char *errbuf,
                                  uint32_t size) {
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: Getting meta-data info for %s image (meta-data supported = %s)\n",
                location(blk), image_name(blk), blk->md_supported ? "yes" : "no");
    if (blk->md_supported) {
        if (swd_spiflash_read_metadata(blk, instance_of(blk->dev_type), md_out, errbuf, size) != 0)
            return fail(blk, 8, errbuf);
        // The record is copied into the struct rather than read through a cast pointer, because
        // md_out is a plain byte array with no alignment promise.
        swd_fpga_flash_metadata md;
        memcpy(&md, md_out, kMdSize);
        char why[SWD_ERRBUF_LEN] = "";
        if (swd_fpga_validate_flash_metadata(&md, why, sizeof why) != 0)
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s: %s image meta-data: %s\n", location(blk),
                        image_name(blk), why);
        done->version = md.object_version;
        done->build_date = md.build_date;
        done->image_size = md.object_size;
        // done keeps a pointer into the caller's buffer, not a copy, so md_out must stay alive and
        // unchanged until done has been used.
        done->metadata = md_out;
        done->metadata_size = kMdSize;
        mark(*done, VIDL_UPGRADE_DEVICE_DONE_METADATA_BIT);
    } else {
        swd_card_info_t *card = card_of(blk, errbuf, size);
        if (!card) return fail(blk, 4, errbuf);
        // Zeroed, so that fields the call below does not fill read as 0: its failure is traced
        // only, and the values are reported all the same.
        fpd_data_t scratch{};
        scratch.dev_type = blk->dev_type;
        char why[SWD_ERRBUF_LEN] = "";
        if (swd_fpd_get_image_metadata(card, &scratch, why, sizeof why) != 0)
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s: %s image version: %s\n", location(blk),
                        image_name(blk), why);
        // Major goes above the low byte and minor into it: major 2 and minor 5 give 0x205.
        done->version = uint32_t(scratch.inst_major) << 8 | scratch.inst_minor;
        done->build_date = scratch.build_date;
        done->image_size = scratch.image_size;
    }
    mark(*done, VIDL_UPGRADE_DEVICE_DONE_VERSION_BIT);
    mark(*done, VIDL_UPGRADE_DEVICE_DONE_BUILD_DATE_BIT);
    mark(*done, VIDL_UPGRADE_DEVICE_DONE_IMAGE_SIZE_BIT);
    return 0;
}

// Checks the flash against its own metadata, with no file involved. The order is record, sizes,
// image read, record CRC, image CRC, then signature CRC, and the first failure ends it with its
// own code: 25 for the record's CRC, 26 for the image's, 27 for the signature's.
int swd_spiflash_verify_image(sfop_cb_t *blk, char *errbuf, uint32_t size) {
    const spiflash_map_entry_t *e = blk->map_entry;
    const char *img = image_name(blk);
    uint8_t raw[kMdSize];
    if (swd_spiflash_read_metadata(blk, instance_of(blk->dev_type), raw, errbuf, size) != 0) return fail(blk, 8, errbuf);
    swd_fpga_flash_metadata md;
    memcpy(&md, raw, kMdSize);
    if (swd_fpga_validate_flash_metadata(&md, errbuf, size) != 0) return fail(blk, 22, errbuf);
    // The record's sizes come from the flash: nothing is read beyond the device's own region.
    if (md.object_size > e->size) {
        snprintf(errbuf, size, "%s image meta-data object size of %u bytes is larger than its region of %u bytes", img,
                 md.object_size, e->size);
        return fail(blk, 22, errbuf);
    }
    if (md.sb_signature_size != 0 && md.sb_signature_size > e->sig_size) {
        snprintf(errbuf, size, "%s image meta-data signature size of %u bytes is larger than its area of %u bytes", img,
                 md.sb_signature_size, e->sig_size);
        return fail(blk, 22, errbuf);
    }
    // malloc(0) may return null, so at least one byte is asked for and null can only mean that
    // memory ran out.
    Buffer image(static_cast<uint8_t *>(malloc(md.object_size ? md.object_size : 1)));
    if (!image) {
        snprintf(errbuf, size, "No memory for reading image of %d bytes", int(md.object_size));
        return fail(blk, 3, errbuf);
    }
    char why[SWD_ERRBUF_LEN] = "";
    if (swd_spiflash_read(blk, e->start, md.object_size, image.get(), why, sizeof why) != 0) {
        snprintf(errbuf, size, "SPI Flash image read failed for %d bytes on %s: %s", int(md.object_size), location(blk),
                 why);
        return fail(blk, 11, errbuf);
    }
    // The CRC field lies inside the bytes the CRC covers, so the sum is taken over a copy with
    // that field set to 0, while md keeps the expected value. The record's sizes are used before
    // this check, which is why they are bounded above.
    swd_fpga_flash_metadata zeroed = md;
    zeroed.mdata_crc = 0;
    const uint32_t mcrc = uint32_t(crc32(0L, reinterpret_cast<const Bytef *>(&zeroed), kMdSize));
    if (mcrc != md.mdata_crc) {
        snprintf(errbuf, size, "%s image meta-data CRC verification failed. Expected value = 0x%x, calculated value = 0x%x",
                 img, md.mdata_crc, mcrc);
        return fail(blk, 25, errbuf);
    }
    // For an object size of 0 zlib returns the start value 0, so an empty image passes only if the
    // record's object_crc is 0 too.
    const uint32_t icrc = uint32_t(crc32(0L, image.get(), md.object_size));
    if (icrc != md.object_crc) {
        // The bad bytes go to a new file of the daemon's own directory, never to a fixed name in
        // a directory others write.
        char bad[PATH_MAX];
        // Slot, device type and thread id make up the name, so commands on different threads do
        // not collide.
        snprintf(bad, sizeof bad, "%s/slot_%d_bad_fpd_%d_%ld.bin", work_dir(), int(blk->slot), int(blk->dev_type),
                 long(syscall(SYS_gettid)));
        // Only an incomplete write (7) replaces the result. When the file cannot be created, for
        // instance because that name already exists, write_new_file returns 5 and the CRC failure
        // is still returned as 26.
        if (write_new_file(bad, false, image.get(), md.object_size, why, sizeof why) == 7) {
            snprintf(errbuf, size, "Couldn't write the entire file (%s)", Shown(bad).c_str());
            return fail(blk, 7, errbuf);
        }
        snprintf(errbuf, size,
                 "%s image CRC verification failed. Expected value = 0x%x, calculated value = 0x%x (bad file = %s)", img,
                 md.object_crc, icrc, Shown(bad).c_str());
        return fail(blk, 26, errbuf);
    }
    if (md.sb_signature_size != 0) {
        Buffer sig(static_cast<uint8_t *>(malloc(md.sb_signature_size)));
        if (!sig) {
            snprintf(errbuf, size, "No memory for reading secure boot signature of %d bytes", int(md.sb_signature_size));
            return fail(blk, 3, errbuf);
        }
        // The signature lies at its own offset in the map entry, apart from the image, so it needs
        // a second read. An object with signature size 0 has none and skips this part.
        if (swd_spiflash_read(blk, e->sig_offset, md.sb_signature_size, sig.get(), why, sizeof why) != 0) {
            snprintf(errbuf, size, "SPI read of secure boot signature failed for %d bytes on %s: %s",
                     int(md.sb_signature_size), location(blk), why);
            return fail(blk, 11, errbuf);
        }
        const uint32_t scrc = uint32_t(crc32(0L, sig.get(), md.sb_signature_size));
        if (scrc != md.sb_signature_crc) {
            snprintf(errbuf, size,
                     "%s secure boot signature CRC verification failed. Expected value = 0x%x, calculated value = 0x%x",
                     img, md.sb_signature_crc, scrc);
            return fail(blk, 27, errbuf);
        }
    }
    return 0;
}

// On success the caller owns *buffer and must release it with free; on failure it is null, though
// *length may already be set. The length is the map entry's full size when whole is set or the
// entry has a metadata area, and otherwise blk->image_size, which must be set beforehand.
int swd_spiflash_read_image(sfop_cb_t *blk, uint8_t **buffer, uint8_t whole, uint32_t *length, char *errbuf,
                            uint32_t size) {
    const spiflash_map_entry_t *e = blk->map_entry;
    *buffer = nullptr;
    *length = (whole || e->md_size != 0) ? e->size : blk->image_size;
    uint8_t *buf = static_cast<uint8_t *>(malloc(*length ? *length : 1));
    if (!buf) {
        snprintf(errbuf, size, "No memory for reading image");
        return fail(blk, 3, errbuf);
    }
    char why[SWD_ERRBUF_LEN] = "";
    if (swd_spiflash_read(blk, e->start, *length, buf, why, sizeof why) != 0) {
        // The buffer is handed over only after a good read, so it has to be freed here.
        free(buf);
        snprintf(errbuf, size, "SPI Flash image read failed for %d bytes on %s: %s", int(*length), location(blk), why);
        return fail(blk, 11, errbuf);
    }
    *buffer = buf;
    return 0;
}

// Reads the flash back and compares it with the image. Returns 0 on a match, 4 when the lengths
// differ and 1 at the first differing byte outside the ME range; a read failure keeps its own
// code.
int swd_spiflash_compare_image(sfop_cb_t *blk, uint32_t length, const uint8_t *image, char *errbuf, uint32_t size) {
    const char *img = image_name(blk);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: %s image compare started\n", location(blk), img);
    uint8_t *raw = nullptr;
    uint32_t got = 0;
    int rc = swd_spiflash_read_image(blk, &raw, 0, &got, errbuf, size);
    if (rc != 0) return rc;
    Buffer flash(raw);
    // For an entry with a metadata area, swd_spiflash_compare_cmd and the read both use the
    // entry's size. Otherwise this requires the file size to equal blk->image_size, and it also
    // keeps the loop below inside both buffers.
    if (got != length) {
        snprintf(errbuf, size,
                 "File size mismatch with what is programmed in SPI flash (file size = %d, image size = %d)", int(length),
                 int(got));
        return fail(blk, 4, errbuf);
    }
    uint32_t me_start = 0, me_end = 0;
    bool me_applies = false;
    const swd_card_info_t *card = swd_get_card_info(blk->slot);
    auto skip = swd_hal ? reinterpret_cast<me_skip_fn>(swd_hal->hal_skip_me_region) : nullptr;
    if (card && skip) {
        // The force flag overrides the keep-locked flag: keep is 1 only when the latter is set
        // alone.
        const uint8_t keep = (blk->flags & SWD_SFOP_FLAG_KEEP_ME_LOCKED) && !(blk->flags & SWD_SFOP_FLAG_ME_FORCE);
        me_applies = skip(card->board_type, blk->dev_type, blk->me_version, keep, &me_start, &me_end,
                          (blk->flags & SWD_SFOP_FLAG_ME_FORCE) ? 1 : 0) != 0;
    }
    bool me_differs = false;
    for (uint32_t at = 0; at < length; at += kCompareChunk) {
        // The last chunk may be short: a length of 10000 is compared as 4096, 4096 and 1808 bytes.
        const uint32_t n = length - at < kCompareChunk ? length - at : kCompareChunk;
        if (memcmp(flash.get() + at, image + at, n) == 0) continue;
        for (uint32_t i = at; i < at + n; i++) {
            if (flash.get()[i] == image[i]) continue;
            // Both ends are inclusive and are compared with the offset in the image, not with a
            // flash address. With a range of 0x1000 to 0x1fff a difference at 0x1fff is tolerated
            // and one at 0x2000 fails.
            if (me_applies && i >= me_start && i <= me_end) {
                // The scan goes on after a tolerated byte, so a later difference outside the range
                // still fails the compare.
                me_differs = true;
                continue;
            }
            snprintf(errbuf, size,
                     "Image verification failed at offset 0x%x, flash value = 0x%x, image value = 0x%x, image size = %d",
                     i, flash.get()[i], image[i], int(length));
            return fail(blk, 1, errbuf);
        }
    }
    // Differences confined to the ME range are traced but do not change the result, which stays 0.
    if (me_differs)
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD] ERROR: %s: %s ME Verification failed as the region (0x%x - 0x%x) is locked (SKIP "
                    "Verification)\n",
                    location(blk), img, me_start, me_end);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: %s image compare successful\n", location(blk), img);
    return 0;
}

// Compares a file with the flash and, when relock is set, follows up: a match may lock the ME
// region again, and a mismatch on a backup copy may be put down to the DIP switch.
int swd_spiflash_compare_cmd(sfop_cb_t *blk, char *errbuf, uint32_t size, uint8_t relock) {
    const spiflash_map_entry_t *e = blk->map_entry;
    if (no_path(blk)) {
        snprintf(errbuf, size, "No %s image filename provided for comparing image", image_name(blk));
        return fail(blk, 4, errbuf);
    }
    OpenImage file(blk);
    int rc = file.open(errbuf, size);
    if (rc != 0) return rc;
    // With a metadata area the file is laid out like the flash: start 0x100000 and size 0x80000
    // need at least 0x180000 bytes. Without one the length is the whole file, so the check below
    // passes only for a region that starts at 0.
    const uint32_t length = e->md_size != 0 ? e->size : file.size();
    // The file must hold what is compared: no byte past its end is read.
    if (uint64_t(e->start) + length > file.size()) {
        snprintf(errbuf, size, "%s image file %s holds %u bytes, its image region needs %llu", image_name(blk),
                 Shown(blk->path).c_str(), file.size(), static_cast<unsigned long long>(uint64_t(e->start) + length));
        return fail(blk, 4, errbuf);
    }
    rc = swd_spiflash_compare_image(blk, length, file.data() + e->start, errbuf, size);
    swd_card_info_t *card = swd_get_card_info(blk->slot);
    // Locks again only after a match and only if the region is marked unlocked. The keep-locked
    // flag suppresses this except for the boot loader backup. A failed lock is traced by me_relock
    // and does not change the compare's result.
    if (relock && rc == 0 && card && card->me_region_unlocked &&
        (!(blk->flags & SWD_SFOP_FLAG_KEEP_ME_LOCKED) || blk->dev_type == SWD_FPD_DEV_BOOTLDR_BACKUP))
    {
        char lock_text[256] = "";
        me_relock(card, blk, (blk->flags & SWD_SFOP_FLAG_ME_FORCE) ? 1 : 0, lock_text, sizeof lock_text);
    }
    uint8_t open_switch = 0;
    char text[256] = "";
    // An open switch on a backup copy replaces whatever error came back with 37 and overwrites its
    // message. The position is read only after a failure, and a position that cannot be read
    // leaves the first error in place.
    if (relock && rc != 0 && card && is_backup_copy(blk->dev_type) &&
        dip_position(card->board_type, blk->dev_type, &open_switch, text, sizeof text) && open_switch) {
        snprintf(errbuf, size, "Flash is hardware protected: as DIP Switch is OPEN");
        return fail(blk, 37, errbuf);
    }
    return rc;
}

// Formats the identification and status register as text for the client. The DIP switch line is
// added only when the position can be read; otherwise the hook's text goes to the trace and the
// call still succeeds.
int swd_spiflash_show_flash_info(sfop_cb_t *blk, char *text, uint32_t text_size, char *errbuf, uint32_t size) {
    swd_card_info_t *card = card_of(blk, errbuf, size);
    if (!card) return fail(blk, 4, errbuf);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Retreiving IOFPGA flash info\n");
    swd_spiflash_id_info_t info;
    const int rc = swd_spiflash_read_id_and_status(blk, &info, errbuf, size);
    if (rc != 0) return fail(blk, rc, errbuf);
    // Keeps only the status bits that the part uses for block protection. A mask of 0 means the
    // part has none, so the state is reported as not supported.
    const uint8_t prot = info.status & info.mask;
    uint8_t position = 0;
    char dip_text[256] = "";
    const bool dip = dip_position(card->board_type, blk->dev_type, &position, dip_text, sizeof dip_text);
    char note[64] = "";
    const char *bp = "Disabled", *region = "N/A";
    if (info.mask == 0) {
        snprintf(note, sizeof note, "(Not Supported)");
    } else if (prot != 0) {
        bp = "Enabled";
        // Protection is expected to have every mask bit set. With mask 0x1c and status 0x0c the
        // result is 0xc, so the state reads "Enabled" with a note of the wrong config.
        if (prot != info.mask) snprintf(note, sizeof note, "(wrong block protection config of 0x%x)", prot);
        auto bp_type = swd_hal ? reinterpret_cast<hal_get_flash_bp_type_fn>(swd_hal->hal_get_flash_bp_type) : nullptr;
        char why[SWD_ERRBUF_LEN] = "";
        region = spiflash_db_region(bp_type ? bp_type(card->board_type, blk->dev_type, why, sizeof why)
                                            : uint32_t(SWD_BP_NONE));
    }
    // The size is shown in units of 2^20 bytes, so 16777216 prints as 16. A set bit 0x80 in the
    // status register is shown as writes to that register being disabled.
    int n = snprintf(text, text_size,
                     "          Manufacturer ID: 0x%x\n              Device Type: 0x%x\n              Device Size: %d "
                     "MB\n         Block Protection: %s %s\n         Protected Region: %s\n Write to Status Register: "
                     "%s\n          Status Register: 0x%x\n",
                     info.mfr_id, info.dev_type, int(info.size >> 20), bp, note, region,
                     (info.status & 0x80) ? "Disabled" : "Enabled", info.status);
    // snprintf returns the length the full text would have had, so the line is appended only if
    // nothing was cut; otherwise text + n would point past the buffer and the remaining size would
    // wrap.
    if (dip && n >= 0 && uint32_t(n) < text_size)
        snprintf(text + n, text_size - uint32_t(n), "      DIP Switch Position: %s\n", position ? "OPEN" : "CLOSE");
    else if (!dip)
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: %s\n", location(blk), dip_text);
    return 0;
}

// Dumps the device's full region, since whole is 1, even if the image in it is smaller. The target
// must be a new file inside the image directories.
int swd_spiflash_dump_image(sfop_cb_t *blk, char *errbuf, uint32_t size) {
    if (no_path(blk)) {
        snprintf(errbuf, size, "No filename provided for dumping image");
        return fail(blk, 4, errbuf);
    }
    uint8_t *raw = nullptr;
    uint32_t length = 0;
    int rc = swd_spiflash_read_image(blk, &raw, 1, &length, errbuf, size);
    if (rc != 0) return rc;
    Buffer image(raw);
    if ((rc = write_new_file(blk->path, true, image.get(), length, errbuf, size)) != 0) return fail(blk, rc, errbuf);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: %s image dump successful in '%s'\n", location(blk),
                image_name(blk), Shown(blk->path).c_str());
    return 0;
}

// Dumps the chip from address 0, without using the map entry. The length comes from the driver's
// control block for the boot loader flashes and from the identification's third byte for the rest.
int swd_spiflash_dump_entire_flash(sfop_cb_t *blk, char *errbuf, uint32_t size) {
    if (no_path(blk)) {
        snprintf(errbuf, size, "No filename provided for dumping entire SPI flash image");
        return fail(blk, 4, errbuf);
    }
    uint8_t id[4] = {};
    if (swd_spiflash_read_identification(blk, id, errbuf, size) != 0) return fail(blk, 16, errbuf);
    const uint32_t map_type = swd_spiflash_map_type(blk->dev_type);
    uint32_t length = 0;
    if (map_type == SWD_SPMAP_BOOTLDR || map_type == SWD_SPMAP_BOOTLDR_BACKUP) {
        const bootldr_spidrv_cb_t *cb = swd_get_bootldr_cb(blk->slot);
        // A missing control block gives 0, which the size check below refuses.
        length = cb ? cb->image_len : 0;
    } else if (id[2] <= kMaxCapacityCode) {
        // The third byte is a power of two: 0x18 is 24 and gives 16777216 bytes. The limit on the
        // code keeps the shift below the width of the type, where it would be undefined.
        length = 1u << id[2];
    }
    // An identification that names no size the engine can hold is refused, not shifted out.
    if (length == 0 || length > SWD_SPIFLASH_IMAGE_MAX) {
        snprintf(errbuf, size, "SPI flash identification 0x%02x%02x%02x gives no flash size to dump", id[0], id[1], id[2]);
        return fail(blk, 16, errbuf);
    }
    Buffer flash(static_cast<uint8_t *>(malloc(length)));
    if (!flash) {
        snprintf(errbuf, size, "No memory for reading entire SPI flash of %d bytes", int(length));
        return fail(blk, 3, errbuf);
    }
    char why[SWD_ERRBUF_LEN] = "";
    if (swd_spiflash_read(blk, 0, length, flash.get(), why, sizeof why) != 0) {
        snprintf(errbuf, size, "Entire SPI flash read failed for %d bytes on %s: %s", int(length), location(blk), why);
        return fail(blk, 11, errbuf);
    }
    const int rc = write_new_file(blk->path, true, flash.get(), length, errbuf, size);
    if (rc != 0) return fail(blk, rc, errbuf);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: Completed entire SPI flash dump into '%s'\n", location(blk),
                Shown(blk->path).c_str());
    return 0;
}

// Writes a file over the whole flash from address 0, so all regions are replaced and not just the
// one for blk->dev_type. The flash size is worked out first, because it decides whether the file
// is accepted.
int swd_spiflash_write_entire_flash(sfop_cb_t *blk, char *errbuf, uint32_t size) {
    if (no_path(blk)) {
        snprintf(errbuf, size, "No image filename provided for writing a new SPI flash image");
        return fail(blk, 4, errbuf);
    }
    uint8_t id[4] = {};
    if (swd_spiflash_read_identification(blk, id, errbuf, size) != 0) return fail(blk, 16, errbuf);
    // The id bytes are packed with the first one lowest: 0x01, 0x02, 0x03 become 0x030201. A
    // result of 0 means the size is unknown, and nothing is written.
    const uint32_t flash_size = swd_spiflash_size_of_id(uint32_t(id[0]) | uint32_t(id[1]) << 8 | uint32_t(id[2]) << 16);
    if (flash_size == 0) {
        snprintf(errbuf, size, "SPI flash identification 0x%02x%02x%02x gives no flash size", id[0], id[1], id[2]);
        return fail(blk, 16, errbuf);
    }
    OpenImage file(blk);
    int rc = file.open(errbuf, size);
    if (rc != 0) return rc;
    const Shown shown(blk->path);
    // A shorter file is refused because the write reads flash_size bytes from it. From a longer
    // one only the first flash_size bytes are written, which is traced below.
    if (file.size() < flash_size) {
        snprintf(errbuf, size,
                 "Invalid SPI flash image (%s) for writing a new SPI flash image. Provided image size = %d (expected "
                 "image size = %d)",
                 shown.c_str(), int(file.size()), int(flash_size));
        return fail(blk, 4, errbuf);
    }
    if (file.size() > flash_size)
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: Reset image size to match flash size of %d bytes\n",
                    location(blk), int(flash_size));
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: SWD Writing New SPI Flash Image: %s of size %u\n", location(blk),
                shown.c_str(), flash_size);
    const bool texts = blk->flags & SWD_SFOP_FLAG_TEXT_PROGRESS;
    swd_spiflash_send_progress(blk, "Writing new image into SPI flash ", 1, texts ? 1 : 0);
    char why[SWD_ERRBUF_LEN] = "";
    if (swd_spiflash_write(blk, 0, file.data(), flash_size, why, sizeof why) != 0) {
        snprintf(errbuf, size, "New image write operation error: %s", why);
        // The client has already been sent the opening progress text, so it is told of the failure
        // before the error is returned.
        swd_spiflash_send_progress(blk, " [FAILED!]\n", 0, 0);
        return fail(blk, 2, errbuf);
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Write of new SPI flash image in %s is completed\n", location(blk));
    blk->prog_pct = 100;
    if (texts)
        swd_spiflash_send_progress(blk, "Write progress = 100%", 1, 1);
    else
        swd_spiflash_send_progress(blk, " [DONE]\n", 0, 0);
    swd_spiflash_update_fpd_progress(blk);
    return 0;
}

// Erases the length that swd_spiflash_read_image reads when whole is 0: the entry's size if it has
// a metadata area, otherwise blk->image_size, which the caller must have set.
int swd_spiflash_erase_image(sfop_cb_t *blk, char *errbuf, uint32_t size) {
    const spiflash_map_entry_t *e = blk->map_entry;
    const uint32_t length = e->md_size != 0 ? e->size : blk->image_size;
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: Erasing %s image @ address 0x%x  of %d bytes \n", location(blk),
                image_name(blk), e->start, int(length));
    char why[SWD_ERRBUF_LEN] = "";
    if (swd_spiflash_erase(blk, e->start, length, why, sizeof why) != 0) {
        snprintf(errbuf, size, "Failed to erase SPI flash: %s", why);
        swd_spiflash_send_progress(blk, " [FAILED!]\n", 0, 0);
        return fail(blk, 12, errbuf);
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: SPI Flash erase complete for %s blocks\n", location(blk),
                image_name(blk));
    return 0;
}

// Picks the driver by the device's map type. A type that is neither Altera nor boot loader needs
// no call here and returns 0.
int swd_spiflash_clear_block_protection(sfop_cb_t *blk, char *errbuf, uint32_t size) {
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: Clear Block protection for %s\n", location(blk), image_name(blk));
    swd_card_info_t *card = card_of(blk, errbuf, size);
    if (!card) return fail(blk, 4, errbuf);
    const uint32_t map_type = swd_spiflash_map_type(blk->dev_type);
    int rc = 0;
    if (is_altera(map_type)) {
        const uint32_t inst = instance_of(blk->dev_type);
        const uint32_t b = card->board_type;
        // Passed on to the Altera driver as 1 unless the board type is one of those listed below,
        // which get 0.
        uint8_t set = 1;
        if (b == 0x6002020Du || b == 27066 || b == 27067) {
            set = 0;
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Setting spi cfg bp to FALSE for fpga inst %d\n\n", int(inst));
        }
        rc = altera_spi_cfg_block_protect(swd_get_iofpga_fpga_block(blk->slot, inst), inst, set, 0, errbuf, size);
    } else if (map_type == SWD_SPMAP_BOOTLDR || map_type == SWD_SPMAP_BOOTLDR_BACKUP) {
        // The second argument picks the flash: 0 for the primary boot loader, 1 for the backup.
        rc = bootldr_spi_cfg_block_protect(card->bootldr_spidrv_cb, map_type == SWD_SPMAP_BOOTLDR ? 0 : 1, 1, 1, 0,
                                           errbuf, size);
    }
    if (rc != 0) trace_error(blk, errbuf);
    return rc;
}

// Locks the ME region on request. It always passes force as 1, whereas swd_spiflash_compare_cmd
// takes it from the request's flags.
int swd_spiflash_lock_me(sfop_cb_t *blk, char *errbuf, uint32_t size) {
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: Lock ME for %s\n", location(blk), image_name(blk));
    swd_card_info_t *card = card_of(blk, errbuf, size);
    if (!card) return fail(blk, 4, errbuf);
    // Nothing to do when the region is not marked unlocked, so repeated requests succeed without
    // calling the hook.
    if (!card->me_region_unlocked) return 0;
    char text[256] = "";
    if (!me_relock(card, blk, 1, text, sizeof text)) {
        // Asked for and not done: the client hears it, the region stays marked unlocked.
        snprintf(errbuf, size, "Failed to lock the ME region: %s", text);
        // Returned directly and not through fail, because me_relock has already traced the reason.
        return 22;
    }
    return 0;
}

} // extern "C"
