// Programming one device from an image file: the file's checks, the up-to-date test, the flash's
// preparation (DIP switch, metadata block, boot-loader version header, ME region), the write, the
// installed version, the compare after programming and the undoing of the preparations.
#include <cstdio>
#include <cstring>

#include "altera_epcs.h"
#include "bootflash.h"
#include "flash_metadata.h"
#include "swd_core.h"
#include "swd_spiflash_priv.h"
#include "vtrace.h"
#include "xilinx_qspi.h"

// Checks an image file against the device's map entry, writes it into flash and records the
// version now installed. swd_spiflash_program_image collects one run's state in an Inputs on its
// stack, has the file's layout checked and then hands over to program_checked, whose helpers share
// that state. The order matters: refusals and the up-to-date test come before the first erase, and
// the version is recorded only after the write succeeded. Results are codes with their text in
// errbuf, where 0 means programmed and 21 means the flash already holds the image.
#define TP (SWD_TP_BASE_FPD + 225 + __COUNTER__)

using namespace swd_fpd;

extern "C" fpd_data_t *swd_fpd_find_data_by_dev_type(uint32_t card_index, uint32_t dev_type);

namespace {

constexpr uint32_t kMdSize = SWD_FPGA_FLASH_MDATA_SIZE;
constexpr uint32_t kLocalCardIndex = 0xFFFE;

// The pointers are borrowed. The file bytes belong to the OpenImage in swd_spiflash_program_image
// and last only as long as that object, so nothing may keep them after the run.
struct Inputs {
    sfop_cb_t *blk;
    swd_card_info_t *card;
    const spiflash_map_entry_t *e;
    const uint8_t *file;
    uint32_t file_size;
    // This is the entry's region size when the entry has metadata, else the whole file. With a
    // region of 1000 bytes and a file of 1117 it is 1000; without metadata a file of 900 bytes
    // gives 900.
    uint32_t length;          // bytes written at the entry's start
    bool has_md;
    // Set for an I/O FPGA on a board that swd_card_has_trz_fpga lists. It skips the raw pattern
    // check, the version test for images without metadata, and the compare after programming.
    bool trz;
    swd_fpga_flash_metadata md;        // the file's record, host order
    // Stays zero until program_checked has read the flash, which it does only when has_md is set.
    swd_fpga_flash_metadata flash_md;  // the flash's record, host order
};

// The format must take a string first and an unsigned second. A format with only the string passes
// 0 for b, since snprintf ignores surplus arguments. Text beyond 127 characters is cut.
void progress(sfop_cb_t *blk, const char *fmt, const char *a, uint32_t b) {
    char text[128];
    snprintf(text, sizeof text, fmt, a, b);
    swd_spiflash_send_progress(blk, text, 1, 1);
}

// Step 4. 0 to program, 21 when the flash holds this image already, or a refusal.
int up_to_date(Inputs &in, char *errbuf, uint32_t size) {
    sfop_cb_t *blk = in.blk;
    const char *img = image_name(blk);
    if (in.has_md) {
        char why[SWD_ERRBUF_LEN] = "";
        const int valid = swd_fpga_validate_flash_metadata(&in.flash_md, why, sizeof why);
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: swd_fpga_validate_flash_metadata err = 0x%x\n", unsigned(valid));
        // A flash record that fails validation cannot show that the image is already there, so the
        // client is told the reason and programming goes ahead.
        if (valid != 0) {
            swd_spiflash_send_progress(blk, why, 1, 1);
            return 0;
        }
        if (in.md.object_id != in.e->md_object_id) {
            snprintf(errbuf, size, "Wrong object ID of %d detected in meta-data for %s image (expected ID = %d)",
                     int(in.md.object_id), img, int(in.e->md_object_id));
            return 4;
        }
        // Version, build date and signature CRC must all match for a skip. A rebuild with the same
        // version but another build date is still programmed.
        if (in.md.object_version != in.flash_md.object_version || in.md.build_date != in.flash_md.build_date ||
            in.md.sb_signature_crc != in.flash_md.sb_signature_crc)
            return 0;
        snprintf(errbuf, size,
                 "Image of same version 0x%x, build date 0x%x and sb_signature CRC 0x%x detected in meta-data for %s "
                 "image. Skipping upgrade of this image.",
                 in.md.object_version, in.md.build_date, in.md.sb_signature_crc, img);
    } else {
        bootldr_spidrv_cb_t *cb = in.card ? in.card->bootldr_spidrv_cb : nullptr;
        // With no boot-loader control block, or on a trz device, there is no version to compare
        // here, so the answer is to program.
        if (!cb || in.trz) return 0;
        char why[SWD_ERRBUF_LEN] = "";
        if (bootldr_get_info(blk->dev_type == SWD_FPD_DEV_BOOTLDR ? 0 : 1, cb, why, sizeof why) != 0) return 0;
        // The installed version is copied out before bootldr_validate_image gets the same control
        // block, so the comparison does not depend on what that call leaves in it. Installed 12.3
        // and a file of 12.3 skip; a file of 12.4 is programmed.
        const uint32_t major = cb->ver_major, minor = cb->ver_minor;
        int fmajor = 0, fminor = 0;
        if (bootldr_validate_image(cb, in.file, in.file_size, &fmajor, &fminor) != BOOTLDR_IMAGE_VALID ||
            uint32_t(fmajor) != major || uint32_t(fminor) != minor)
            return 0;
        snprintf(errbuf, size, "Image of same version %d.%d, detected,  Skipping upgrade of this device (%s)", fmajor,
                 fminor, img);
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: %s\n", location(blk), errbuf);
    progress(blk, "%s image is up to date, skipping upgrade ...", img, 0);
    return 21;
}

// Step 6: the metadata block goes first, so that a write cut short leaves no record claiming an
// image. Programming goes on whatever the erase answers.
void erase_metadata_block(const Inputs &in) {
    sfop_cb_t *blk = in.blk;
    progress(blk, "Erasing the meta-data for %s image at offset = 0x%x ...", image_name(blk), in.e->md_offset);
    const uint32_t map_type = swd_spiflash_map_type(blk->dev_type);
    int rc = 0;
    if (map_type == SWD_SPMAP_IOFPGA || map_type == SWD_SPMAP_MBFPGA || map_type == SWD_SPMAP_DCFPGA ||
        map_type == SWD_SPMAP_DBFPGA)
        rc = fpga_alt_epcs_flash_erase_block(swd_get_iofpga_fpga_block(blk->slot, instance_of(blk->dev_type)),
                                             is_backup_copy(blk->dev_type) ? 0 : 2, in.e->md_offset);
    else if (map_type == SWD_SPMAP_YPSIL)
        rc = fpga_xlnx_epcs_flash_erase_block(swd_get_xlnx_fpga_block(blk->slot), in.e->md_offset);
    // A failed erase is only traced, and the result of the write that follows decides the command.
    if (rc != 0)
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s: meta-data block erase of %s image at 0x%x: %d\n",
                    location(blk), image_name(blk), in.e->md_offset, rc);
}

// Step 7: the boot loader's version header, then the ME region.
void prepare_bootldr(const Inputs &in) {
    sfop_cb_t *blk = in.blk;
    swd_card_info_t *card = in.card;
    bootldr_spidrv_cb_t *cb = card ? card->bootldr_spidrv_cb : nullptr;
    // A zero ver_location means there is no version header to erase.
    if (cb && cb->ver_location) {
        progress(blk, "Erasing the version header for %s image at offset = 0x%x ...", image_name(blk), cb->ver_location);
        if (bootldr_flash_erase_sector(blk->dev_type == SWD_FPD_DEV_BOOTLDR ? 0 : 1, cb, cb->ver_location) != 0)
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s: version header erase of %s image failed\n",
                        location(blk), image_name(blk));
    }
    // The unlocked flag belongs to the card, not to this request, so a region already marked as
    // unlocked is not unlocked a second time.
    if (!card || card->me_region_unlocked) return;
    // The keep-locked flag holds back only devices other than SWD_FPD_DEV_BOOTLDR; that one goes
    // on to the unlock even with the flag set.
    if ((blk->flags & SWD_SFOP_FLAG_KEEP_ME_LOCKED) && blk->dev_type != SWD_FPD_DEV_BOOTLDR) return;
    char text[256] = "";
    // A refused unlock does not stop programming. The card's flag then stays clear, which also
    // keeps program_checked from locking a region that was never opened.
    if (me_region(card, blk, 1, (blk->flags & SWD_SFOP_FLAG_ME_FORCE) ? 1 : 0, text, sizeof text)) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Unlock ME: %s\n", text);
        card->me_region_unlocked = 1;
    } else {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Unlock of ME not done : %s\n", text);
    }
}

// Step 9: the FPD record learns what is installed now.
int record_installed_version(Inputs &in, char *errbuf, uint32_t size) {
    sfop_cb_t *blk = in.blk;
    // An FPD request brings its own record. For other requests it is searched by slot, with the
    // local card filed under kLocalCardIndex instead of its slot number.
    fpd_data_t *fpd = blk->is_fpd_req ? blk->fpd
                                      : swd_fpd_find_data_by_dev_type(
                                            blk->slot == local_card_info.slot ? kLocalCardIndex : blk->slot,
                                            blk->dev_type);
    // The image is already in flash at this point, so a missing record is traced but does not turn
    // the programming into a failure.
    if (!fpd) {
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD] ERROR: %s - Cannot find FPD data for %s to update FPD installed version after upgrade "
                    "operation\n",
                    location(blk), image_name(blk));
        return 0;
    }
    // With metadata the version comes from the file's record, which has just been written, so the
    // flash need not be read again.
    if (in.has_md) {
        uint32_t major = 0, minor = 0;
        swd_get_mdata_fpd_version(&in.md, &major, &minor);
        fpd->inst_major = uint16_t(major);
        fpd->inst_minor = uint16_t(minor);
        fpd->cold_reset = in.md.sb_signature_size != 0;
        return 0;
    }
    char why[SWD_ERRBUF_LEN] = "";
    // Without metadata the version has to be read back from the device, and a failure there
    // becomes the result of the command.
    const int rc = swd_fpd_get_image_metadata(in.card, fpd, why, sizeof why);
    if (rc != 0) snprintf(errbuf, size, "failed to update installed version after upgrade operation: %s", why);
    return rc;
}

// Steps 3 to 10 on an open, checked file.
int program_checked(Inputs &in, char *errbuf, uint32_t size) {
    sfop_cb_t *blk = in.blk;
    const spiflash_map_entry_t *e = in.e;
    const char *img = image_name(blk);
    const uint32_t map_type = swd_spiflash_map_type(blk->dev_type);
    if (in.has_md) {
        char text[2048] = "";
        swd_fpga_flash_metadata_dump(&in.md, text, sizeof text);
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: Meta-Data for %s:\n %s\n", location(blk), img, text);
        // The CRC is checked before anything is erased, so a damaged file leaves the flash as it
        // was. A record with signature size 0 passes a null signature pointer.
        if (swd_spiflash_check_image_crc(blk, in.file + e->start,
                                         in.md.sb_signature_size ? in.file + e->sig_offset : nullptr, &in.md, errbuf,
                                         size) != 0) {
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Upgrade image file is invalid due to CRC check failure \n");
            return 4;
        }
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: Slotwarden Programming Image :%s @address 0x%x, size %u\n",
                    location(blk), Shown(blk->path).c_str(), e->start, in.length);
        uint8_t raw[kMdSize];
        if (swd_spiflash_read_metadata(blk, instance_of(blk->dev_type), raw, errbuf, size) != 0) return 8;
        // swd_spiflash_read_metadata has already converted the bytes to host order, so a plain
        // copy is enough and a second conversion would swap them back.
        memcpy(&in.flash_md, raw, kMdSize);
    } else if (map_type != SWD_SPMAP_CORVID && !in.trz && in.card && in.card->bootldr_spidrv_cb &&
               swd_spiflash_check_raw_pattern(in.card->bootldr_spidrv_cb, blk, in.file, in.file_size, errbuf, size) !=
                   0) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Upgrade raw image file is invalid missing pattern \n");
        return 4;
    }
    // With the force flag the up-to-date test is not run, so an identical image is written again.
    if (!(blk->flags & SWD_SFOP_FLAG_FORCE)) {
        const int rc = up_to_date(in, errbuf, size);
        if (rc != 0) return rc;
    }
    // The flash starts to change after this line, so the switch has to be unlocked before the
    // erases. The caller sets it back whatever this function returns.
    if (blk->flags & SWD_SFOP_FLAG_TOGGLE_DIP) dip_toggle(blk->dev_type, 1);
    if (in.has_md) erase_metadata_block(in);
    if (blk->ver_header) prepare_bootldr(in);

    char text[128];
    snprintf(text, sizeof text, "Programming %s image into SPI flash ", img);
    swd_spiflash_send_progress(blk, text, 1, (blk->flags & SWD_SFOP_FLAG_TEXT_PROGRESS) ? 1 : 0);
    char why[256] = "";
    // The same start offset indexes both the file and the flash, because the file is laid out like
    // the flash. With a start of 0x100, file byte 0x100 goes to flash address 0x100.
    if (swd_spiflash_write(blk, e->start, in.file + e->start, in.length, why, sizeof why) != 0) {
        snprintf(errbuf, size, "%s image programing error: %s ", img, why);
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s: %s\n", location(blk), errbuf);
        swd_spiflash_send_progress(blk, " [FAILED!]\n", 0, 0);
        // Returning here leaves the FPD record with its earlier version, since the new image is
        // not fully in place.
        return 2;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Programming of %s image in %s complete\n", img, location(blk));
    int rc = record_installed_version(in, errbuf, size);
    if (rc == 0 && (blk->flags & SWD_SFOP_FLAG_COMPARE)) {
        if (!in.trz) rc = swd_spiflash_compare_image(blk, in.length, in.file + e->start, errbuf, size);
        // The region is locked again only after the compare has finished, whether or not the
        // images matched, and the answer of me_relock does not change the result.
        if (in.card && in.card->me_region_unlocked) {
            char lock[256] = "";
            me_relock(in.card, blk, (blk->flags & SWD_SFOP_FLAG_ME_FORCE) ? 1 : 0, lock, sizeof lock);
        }
    }
    return rc;
}

} // namespace

extern "C" {

// The block itself must not be null. An absent or empty path is refused with 4 and an absent map
// entry with 18, both before the file is opened.
int swd_spiflash_program_image(sfop_cb_t *blk, char *errbuf, uint32_t size) {
    const char *img = image_name(blk);
    if (!blk->path || !*blk->path) {
        snprintf(errbuf, size, "No %s image filename provided for programming image", img);
        return 4;
    }
    if (!blk->map_entry) {
        snprintf(errbuf, size, "%s image not supported for SPI flash map for %s", img, location(blk));
        return 18;
    }
    // Its destructor releases the file on each return below, and also after an open that failed
    // part of the way. It has to outlive the call of program_checked, which reads the file bytes
    // through Inputs.
    OpenImage file(blk);
    int rc = file.open(errbuf, size);
    if (rc != 0) return rc;
    Inputs in{};
    in.blk = blk;
    in.card = swd_get_card_info(blk->slot);
    in.e = blk->map_entry;
    in.file = file.data();
    in.file_size = file.size();
    in.has_md = blk->md_supported && in.e->md_size != 0;
    in.trz = swd_spiflash_map_type(blk->dev_type) == SWD_SPMAP_IOFPGA && in.card &&
             swd_card_has_trz_fpga(in.card->board_type);
    in.length = in.e->md_size != 0 ? in.e->size : file.size();
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: File opened with length = %d \n", int(file.size()));
    // Every offset the steps use lies inside the file, and an image without metadata fits its
    // region: a short or foreign file is refused before anything touches the flash.
    rc = swd_spiflash_check_image_layout(blk, in.file, in.file_size, in.has_md ? &in.md : nullptr, errbuf, size);
    // A region size of 0 means that no limit is known. For a region of 65536 bytes, a file of
    // 65536 passes and one of 65537 is refused.
    if (rc == 0 && in.e->md_size == 0 && in.e->size != 0 && in.length > in.e->size) {
        snprintf(errbuf, size, "%s image file %s of %u bytes is larger than its region of %u bytes", img,
                 Shown(blk->path).c_str(), in.length, in.e->size);
        rc = 4;
    }
    if (rc == 0) rc = program_checked(in, errbuf, size);
    uint8_t open_switch = 0;
    char text[256] = "";
    // For a backup copy an open switch is the likelier cause, so its text replaces the one already
    // in errbuf. The result code stays the same.
    if (rc != 0 && in.card && is_backup_copy(blk->dev_type) &&
        dip_position(in.card->board_type, blk->dev_type, &open_switch, text, sizeof text) && open_switch)
        snprintf(errbuf, size, "Flash is hardware protected: as DIP Switch is OPEN");
    // This runs for each result once the file is open, including refusals that came before the
    // unlock.
    if (blk->flags & SWD_SFOP_FLAG_TOGGLE_DIP) dip_toggle(blk->dev_type, 0);
    // Code 21 is a skip rather than a failure, so it is not traced as an error.
    if (rc != 0 && rc != 21) vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s: %s\n", location(blk), errbuf);
    return rc;
}

} // extern "C"
