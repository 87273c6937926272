// The handler thread of an SPI-flash operation: it prepares the block, runs the command (the
// program command with its compatibility gate and backup-first order) and delivers the result to
// the node-scope client or to the FPD driver, then gives the block back.
#include <cstdio>
#include <cstring>

#include "flash_metadata.h"
#include "slotwarden_node_capi_server.h"
#include "swd_core.h"
#include "swd_msgs.h"
#include "swd_seams.h"
#include "swd_spiflash_priv.h"
#include "swd_util.h"
#include "vtrace.h"

// Carries one flash request from its first look at the card to its final report. The thread
// function finds the card, notes which copies are running, lets the command dispatcher pick the
// flash routine, and passes the return code to one delivery step. The block's dev_type, map_entry
// and derived flags are shared working state: version probes and backup writes overwrite them, so
// the program command saves the requested device first and puts it back before the primary write.
// Texts and metadata collect in a stack object, and the done record points into its buffers, so
// they must outlive delivery.
#define TP (SWD_TP_BASE_FPD + 265 + __COUNTER__)

using namespace swd_fpd;

namespace {

constexpr uint32_t kMdSize = SWD_FPGA_FLASH_MDATA_SIZE;
constexpr uint32_t kErrLen = 512;
constexpr uint32_t kInfoLen = 4092;
constexpr uint32_t kBootldrPrimaryWaitMs = 30000;
// Highest minor of major 1 that is still too old for the CPU I/O FPGA's new images: MB I/O FPGA
// (group 3) needs 1.3, the boot loader (group 4) 1.21.
constexpr uint32_t kMbTooOldMinor = 2;
constexpr uint32_t kBootldrTooOldMinor = 20;

enum { kCodeStart = 3 };

// Zeros stand until a read fills them, and a major of 0 counts as too old, so a version that was
// not read cannot pass the gate.
struct Versions {
    uint32_t backup_major = 0, backup_minor = 0, primary_major = 0, primary_minor = 0;
};

// The limit itself is still too old, and majors from 2 up pass at any minor. With a limit of 2,
// versions 0.9 and 1.2 are too old, while 1.3 and 2.0 are not.
bool too_old(uint32_t major, uint32_t minor, uint32_t too_old_minor) {
    return major == 0 || (major == 1 && minor <= too_old_minor);
}

// One operation's state on its thread.
struct Operation {
    sfop_cb_t *blk;
    swd_card_info_t *card = nullptr;
    // Filled by whichever step fails; delivery passes it on only when the result code is not 0.
    char err[kErrLen] = "";
    vidl_upgrade_device_done done{};
    uint8_t md[kMdSize] = {};
    // The done record's info_text points straight at this buffer, so it belongs to the operation
    // and not to the function that fills it.
    char info[kInfoLen] = "";
    // Set by the commands whose duration is worth a line to the client; requests from the FPD
    // driver get no such line.
    bool report_elapsed = false;
    // Sampled before the command runs, so the reported active copy is the one in use at the start.
    // They stay 0 when there is no card record.
    uint8_t iofpga_backup = 0, bootldr_backup = 0, xilinx_backup = 0;
    explicit Operation(sfop_cb_t *b) : blk(b) {}
};

// Gives 0 when the HAL table or its entry is absent. No group test in the program command matches
// 0, so such a card gets neither the compatibility gate nor a backup-first write.
int group_type(const swd_card_info_t *card) {
    auto fn = swd_hal ? reinterpret_cast<hal_get_group_type_fn>(swd_hal->hal_get_group_type) : nullptr;
    return fn ? fn(card->board_type) : 0;
}

bool trz_iofpga(const sfop_cb_t *blk, const swd_card_info_t *card) {
    return swd_spiflash_map_type(blk->dev_type) == SWD_SPMAP_IOFPGA && swd_card_has_trz_fpga(card->board_type);
}

// The three steps belong together: the flags are derived from the dev_type already stored in the
// block, so that assignment has to come first. Changing dev_type alone would leave the map entry
// and the flags of the previous device in place.
void switch_to(sfop_cb_t *blk, swd_card_info_t *card, uint32_t dev_type) {
    blk->dev_type = dev_type;
    blk->map_entry = swd_get_spiflash_map_entry(card, dev_type);
    swd_spiflash_set_map_fields(blk, card);
}

void notify_driver(sfop_cb_t *blk, uint32_t code, const char *text) {
    // A callback error is traced and goes no further; the flash operation's own result does not
    // depend on whether the driver accepted the message.
    const int rc = swd_fpd_call_download_cb(blk->fpd, code, text);
    if (rc != 0)
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD] ERROR:  %s: Error returned by the fpd_drv_image_download_cb routine (rc = 0x%x)\n",
                    location(blk), unsigned(rc));
}

void put_versions(vidl_upgrade_device_done &done, const swd_fpga_flash_metadata &md) {
    done.version = md.object_version;
    done.build_date = md.build_date;
    done.image_size = md.object_size;
    mark(done, VIDL_UPGRADE_DEVICE_DONE_VERSION_BIT);
    mark(done, VIDL_UPGRADE_DEVICE_DONE_BUILD_DATE_BIT);
    mark(done, VIDL_UPGRADE_DEVICE_DONE_IMAGE_SIZE_BIT);
}

// The flash's record of the device just programmed, into the done record. 0, or 8.
int read_programmed_metadata(Operation &op, const char *step, int prev) {
    // The step and prev arguments only add context to the trace line; they do not influence the
    // result.
    sfop_cb_t *blk = op.blk;
    uint8_t raw[kMdSize];
    char why[SWD_ERRBUF_LEN] = "";
    if (swd_spiflash_read_metadata(blk, instance_of(blk->dev_type), raw, why, sizeof why) != 0) {
        snprintf(op.err, sizeof op.err, "Failed to read meta data of %s image after programming: %s", image_name(blk),
                 why);
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Failed to read matadata for %s: %s prev_status %d:%s\n",
                    image_name(blk), why, prev, step);
        return 8;
    }
    // Copied rather than cast, because a plain byte array carries no promise of the alignment the
    // structure needs.
    swd_fpga_flash_metadata md;
    memcpy(&md, raw, kMdSize);
    put_versions(op.done, md);
    return 0;
}

// Every group other than 3 takes the boot loader route, so callers come here only for groups 3 and
// 4. Both readers leave the block set to the last device they probed, and the caller has to set it
// back.
int versions_of(sfop_cb_t *blk, swd_card_info_t *card, int group, Versions *v) {
    return group == 3 ? swd_spiflash_get_mb_iofpga_versions(blk, card, &v->backup_major, &v->backup_minor,
                                                            &v->primary_major, &v->primary_minor)
                      : swd_spiflash_get_bootldr_versions(blk, card, &v->backup_major, &v->backup_minor,
                                                          &v->primary_major, &v->primary_minor);
}

// The image name comes in as an argument because the version reads have already put another device
// into the block; the caller took the name before that.
int flash_read_failed(Operation &op, const char *img) {
    const char *loc = location(op.blk);
    ysm_errmsg(&ysm_msg_rec_slotwarden_flash_read_fail, YSM_REC_SEVERITY(&ysm_msg_rec_slotwarden_flash_read_fail), img,
               loc);
    snprintf(op.err, sizeof op.err, "Flash Read failed for %s @location %s . Skipping Upgrade!!", img, loc);
    return 18;
}

// Programs the backup copy first: the card keeps a bootable image whatever happens to the primary.
// 0 to go on with the primary, else the command's result (its metadata could not be read back).
int program_backup(Operation &op, uint32_t backup, const char *skip_text, int *backup_rc, char *backup_err,
                   uint32_t backup_err_size) {
    sfop_cb_t *blk = op.blk;
    // The block stays on the backup device after this function, so the caller must switch back
    // before it touches the primary.
    switch_to(blk, op.card, backup);
    ysm_errmsg(&ysm_msg_rec_slotwarden_golden_upgd, YSM_REC_SEVERITY(&ysm_msg_rec_slotwarden_golden_upgd),
               image_name(blk), location(blk));
    *backup_rc = swd_spiflash_program_image(blk, backup_err, backup_err_size);
    // There are two separate outcomes. A failed write leaves its code in *backup_rc and still
    // returns 0, so the primary is attempted; a good write whose metadata cannot be read back
    // returns nonzero and ends the command.
    if (*backup_rc == 0 && blk->md_supported) return read_programmed_metadata(op, skip_text, *backup_rc);
    return 0;
}

// Works in three stages: the compatibility gate, an optional backup write, then the primary. On a
// group 4 card asked for device SWD_FPD_DEV_IOFPGA, boot loader versions 1.21 and 1.20 end it at
// the gate with 18 and nothing written; with 1.21 in both copies it goes on, and unless
// golden_locking is set the backup is written before the primary.
int program_cmd(Operation &op) {
    sfop_cb_t *blk = op.blk;
    swd_card_info_t *card = op.card;
    if (blk->is_fpd_req && blk->fpd) {
        notify_driver(blk, kCodeStart, "Programming SPI Flash");
        blk->fpd->progress = 0;
    }
    // Device, map entry and image name are taken now, since the version reads below overwrite
    // dev_type and map_entry in the block.
    const uint32_t requested = blk->dev_type;
    const spiflash_map_entry_t *entry = blk->map_entry;
    const int group = group_type(card);
    const uint32_t map_type = swd_spiflash_map_type(requested);
    const char *img = image_name(blk);
    Versions v;
    if (map_type == SWD_SPMAP_IOFPGA && (group == 3 || group == 4)) {
        if (versions_of(blk, card, group, &v) != 0) return flash_read_failed(op, img);
        const uint32_t limit = group == 3 ? kMbTooOldMinor : kBootldrTooOldMinor;
        // One old copy is enough to refuse. On group 3, a backup at 1.3 with a primary at 1.2 is
        // turned away.
        if (too_old(v.backup_major, v.backup_minor, limit) || too_old(v.primary_major, v.primary_minor, limit)) {
            const char *other = swd_spiflash_image_name(blk->slot, group == 3 ? 4 : 2);
            ysm_errmsg(&ysm_msg_rec_slotwarden_upgd_skip, YSM_REC_SEVERITY(&ysm_msg_rec_slotwarden_upgd_skip),
                       location(blk), other, other);
            snprintf(op.err, sizeof op.err,
                     "%s upgrade skipped: %s versions %u.%u (backup) and %u.%u (primary) are not compatible with it",
                     img, other, v.backup_major, v.backup_minor, v.primary_major, v.primary_minor);
            return 18;
        }
    }
    // Undoes what the version reads did to the block. The saved entry is still the right one for
    // this device, so no second lookup is needed, but the flags have to be derived again.
    blk->dev_type = requested;
    blk->map_entry = entry;
    swd_spiflash_set_map_fields(blk, card);

    // Stays 0 when no backup write is attempted, which keeps the check at the end of the function
    // from reporting a backup failure.
    int backup_rc = 0;
    char backup_err[kErrLen / 2] = "";
    int rc = 0;
    // With golden_locking set, or on a card outside groups 1 to 4, this request writes the primary
    // alone.
    if (requested == SWD_FPD_DEV_IOFPGA && !card->golden_locking && group >= 1 && group <= 4) {
        // Done before the backup write, and skipped for group 1.
        if (group >= 2) dip_toggle(SWD_FPD_DEV_IOFPGA_BACKUP, 1);
        rc = program_backup(op, SWD_FPD_DEV_IOFPGA_BACKUP, "SKIP PRIMARY IOFPGA upgrade", &backup_rc, backup_err,
                            sizeof backup_err);
    } else if (requested == 4 && group == 3) {
        // The gate reads versions only for the SWD_SPMAP_IOFPGA map type, so this branch gets its
        // own.
        if (versions_of(blk, card, group, &v) != 0) return flash_read_failed(op, img);
        // Only the backup's version decides here. At 1.2 it is rewritten first; at 1.3 it is left
        // alone and the primary follows directly.
        if (too_old(v.backup_major, v.backup_minor, kMbTooOldMinor))
            rc = program_backup(op, 5, "SKIP PRIMARY MB-IOFPGA upgrade", &backup_rc, backup_err, sizeof backup_err);
    } else if (requested == SWD_FPD_DEV_BOOTLDR && group == 4) {
        if (versions_of(blk, card, group, &v) != 0) return flash_read_failed(op, img);
        if (too_old(v.backup_major, v.backup_minor, kBootldrTooOldMinor))
            rc = program_backup(op, SWD_FPD_DEV_BOOTLDR_BACKUP, "SKIP PRIMARY BOOTLOADER upgrade", &backup_rc,
                                backup_err, sizeof backup_err);
        // The boot loader's primary waits whether or not its backup was written.
        if (rc == 0) swd_sleep_ms(kBootldrPrimaryWaitMs);
    }
    // Nonzero means the backup was written but its metadata could not be read back. The primary
    // has not been touched at this point and is left as it is.
    if (rc != 0) return rc;
    // A backup write leaves the block on the backup device; without this switch the primary image
    // would be programmed into the backup's region.
    switch_to(blk, card, requested);
    rc = swd_spiflash_program_image(blk, op.err, sizeof op.err);
    // On success the primary's version, build date and size replace those a backup step may have
    // put into the done record.
    if (rc == 0 && blk->md_supported) rc = read_programmed_metadata(op, "PRIMARY", rc);
    // A backup that failed is the command's result even when the primary went in: the card lost
    // its fallback image, which no one may take for success.
    if (rc == 0 && backup_rc != 0 && backup_rc != 21) {
        // Reached only when the primary succeeded. A backup code of 4 then becomes the result with
        // the backup's text appended, while 21 is the one nonzero code that lets the success
        // stand. If the primary failed too, its own code and text are kept.
        snprintf(op.err, sizeof op.err, "%s programmed, but its backup copy failed: %s", img, backup_err);
        rc = backup_rc;
    }
    return rc;
}

int run_command(Operation &op) {
    sfop_cb_t *blk = op.blk;
    swd_card_info_t *card = op.card;
    // Handled ahead of the map lookup, so a whole-flash write does not depend on the card having a
    // map entry for the device.
    if (blk->cmd == SWD_SFOP_CMD_WRITE_FLASH) {
        op.report_elapsed = true;
        return swd_spiflash_write_entire_flash(blk, op.err, sizeof op.err);
    }
    // Showing flash info and dumping the whole flash also go without an entry. The other commands
    // stop here with 18 when the card has none, so their cases below start with a non-null
    // map_entry.
    if (blk->cmd != SWD_SFOP_CMD_SHOW_INFO && blk->cmd != SWD_SFOP_CMD_DUMP_FLASH) {
        blk->map_entry = swd_get_spiflash_map_entry(card, blk->dev_type);
        if (!blk->map_entry) {
            snprintf(op.err, sizeof op.err, "%s image not supported for SPI flash map for %s", image_name(blk),
                     location(blk));
            return 18;
        }
        // Has to precede the switch: the verify case tests md_supported, which is set here.
        swd_spiflash_set_map_fields(blk, card);
    }
    switch (blk->cmd) {
    case SWD_SFOP_CMD_GET_METADATA:
        return swd_spiflash_get_metadata_cmd(blk, op.md, &op.done, op.err, sizeof op.err);
    case SWD_SFOP_CMD_PROGRAM:
        op.report_elapsed = true;
        return program_cmd(op);
    case SWD_SFOP_CMD_VERIFY:
        // Nothing to verify against: saying so, not "verified".
        if (!blk->md_supported) {
            snprintf(op.err, sizeof op.err, "Verify is not supported for %s image: its flash holds no meta-data",
                     image_name(blk));
            return SWD_SPIFLASH_NOT_SUPPORTED;
        }
        op.report_elapsed = true;
        return swd_spiflash_verify_image(blk, op.err, sizeof op.err);
    case SWD_SFOP_CMD_COMPARE:
    case SWD_SFOP_CMD_COMPARE_LOCK:
        if (trz_iofpga(blk, card)) {
            snprintf(op.err, sizeof op.err, "Compare is not supported for %s image on %s", image_name(blk),
                     location(blk));
            return SWD_SPIFLASH_NOT_SUPPORTED;
        }
        op.report_elapsed = true;
        // Both compare commands share one routine; the last argument is true for the locking
        // variant.
        return swd_spiflash_compare_cmd(blk, op.err, sizeof op.err, blk->cmd == SWD_SFOP_CMD_COMPARE_LOCK);
    case SWD_SFOP_CMD_SHOW_INFO: {
        const int rc = swd_spiflash_show_flash_info(blk, op.info, sizeof op.info, op.err, sizeof op.err);
        // The text is attached only on success, so a failed query reports its error and no
        // half-filled info.
        if (rc == 0) {
            op.done.info_text = op.info;
            mark(op.done, VIDL_UPGRADE_DEVICE_DONE_INFO_TEXT_BIT);
        }
        return rc;
    }
    case SWD_SFOP_CMD_DUMP_IMAGE:
        op.report_elapsed = true;
        return swd_spiflash_dump_image(blk, op.err, sizeof op.err);
    case SWD_SFOP_CMD_DUMP_FLASH:
        return swd_spiflash_dump_entire_flash(blk, op.err, sizeof op.err);
    case SWD_SFOP_CMD_ERASE:
        op.report_elapsed = true;
        return swd_spiflash_erase_image(blk, op.err, sizeof op.err);
    case SWD_SFOP_CMD_CLEAR_BP:
        return swd_spiflash_clear_block_protection(blk, op.err, sizeof op.err);
    case SWD_SFOP_CMD_LOCK_ME:
        return swd_spiflash_lock_me(blk, op.err, sizeof op.err);
    default:
        // An unknown command number still returns through the normal path, so the requester gets
        // an answer and the block is given back.
        snprintf(op.err, sizeof op.err, "Unsupported command of %d received for SPI operation", int(blk->cmd));
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s: %s\n", location(blk), op.err);
        return 4;
    }
}

// Which copy the hardware runs, by device type; false when the device type has no such notion.
bool active_flag(const Operation &op, uint32_t dev_type, bool *active) {
    // Primary types report the inverse of the running-backup flag and backup types the flag
    // itself. With iofpga_backup at 1, type 0 gives false and type 1 gives true. For an unlisted
    // type *active is left untouched.
    switch (dev_type) {
    case 0: case 4: case 6: case 8: *active = !op.iofpga_backup; return true;
    case 1: case 5: case 7: case 9: *active = op.iofpga_backup; return true;
    case 2: *active = !op.bootldr_backup; return true;
    case 3: *active = op.bootldr_backup; return true;
    case 10: case 14: *active = !op.xilinx_backup; return true;
    case 11: *active = op.xilinx_backup; return true;
    default: return false;
    }
}

// The requester decides the route: the FPD driver gets a translated status and a text through its
// callback, the node-scope client gets the done record. Both routes end in swd_spiflash_finish,
// which must come after the last message.
void deliver(Operation &op, int rc, uint64_t elapsed_s) {
    sfop_cb_t *blk = op.blk;
    if (blk->is_fpd_req) {
        fpd_data_t *fpd = blk->fpd;
        // Set before the callback, so the pending cold reset is already recorded when the driver
        // hears of the success.
        if (rc == 0 && fpd && fpd->cold_reset) fpd->pending_cold_reset = 1;
        notify_driver(blk, swd_spiflash_fpd_status(rc), rc == 0 ? "Programming Done" : op.err);
        swd_spiflash_finish(blk, nullptr);
        return;
    }
    // The time is in whole seconds, so an operation of 999 ms counts as 0 and sends no line.
    if (op.report_elapsed && elapsed_s != 0) {
        char text[128];
        snprintf(text, sizeof text, "Operation to %s finished in %d seconds", swd_spiflash_cmd_name(blk->cmd),
                 int(elapsed_s));
        swd_spiflash_send_progress(blk, text, 1, 1);
    }
    vidl_upgrade_device_done &done = op.done;
    done.rc = rc;
    done.device = blk->dev_type;
    done.command = blk->cmd;
    done.slot = blk->slot;
    mark(done, VIDL_UPGRADE_DEVICE_DONE_RC_BIT);
    mark(done, VIDL_UPGRADE_DEVICE_DONE_DEVICE_BIT);
    mark(done, VIDL_UPGRADE_DEVICE_DONE_COMMAND_BIT);
    mark(done, VIDL_UPGRADE_DEVICE_DONE_SLOT_BIT);
    if (rc != 0) {
        done.error_text = op.err;
        mark(done, VIDL_UPGRADE_DEVICE_DONE_ERROR_TEXT_BIT);
    }
    bool active = false;
    // Without a card record the running flags were never sampled, so the active field stays
    // unmarked instead of claiming a copy.
    if (op.card && active_flag(op, blk->dev_type, &active)) {
        done.active = active;
        mark(done, VIDL_UPGRADE_DEVICE_DONE_ACTIVE_BIT);
    }
    swd_spiflash_finish(blk, &done);
}

} // namespace

extern "C" {

// Works from blk->dev_type alone and overwrites all three flags, so it has to run again after each
// change of device. It does not look at map_entry.
void swd_spiflash_set_map_fields(sfop_cb_t *blk, const swd_card_info_t *card) {
    const uint32_t map_type = swd_spiflash_map_type(blk->dev_type);
    uint8_t md = 0, header = 0, sep = 0;
    switch (map_type) {
    case SWD_SPMAP_IOFPGA:
        // A card with the TRZ FPGA has no metadata support for this map type, so programming skips
        // the read-back and verify is refused. A null card is treated as one that has it.
        md = card && swd_card_has_trz_fpga(card->board_type) ? 0 : 1;
        break;
    case SWD_SPMAP_MBFPGA: case SWD_SPMAP_DCFPGA: case SWD_SPMAP_DBFPGA: case SWD_SPMAP_YPSIL: case SWD_SPMAP_STATS:
        md = 1;
        break;
    // With md_supported at 0, the program command does not read metadata back after writing a boot
    // loader.
    case SWD_SPMAP_BOOTLDR: case SWD_SPMAP_BOOTLDR_BACKUP:
        header = 1;
        sep = 1;
        break;
    case SWD_SPMAP_CORVID:
        break;
    default:
        sep = 1;
        break;
    }
    blk->md_supported = md;
    blk->ver_header = header;
    blk->sep_erase = sep;
}

// Reads the backup (5) and then the primary (4), stopping with 22 at the first failure; the
// backup's numbers may already be stored by then. On success the block is left on device 4,
// without its flags being derived again.
int swd_spiflash_get_mb_iofpga_versions(sfop_cb_t *blk, swd_card_info_t *card, uint32_t *backup_major,
                                        uint32_t *backup_minor, uint32_t *primary_major, uint32_t *primary_minor) {
    // One instance serves both reads; only dev_type and map_entry differ between the rounds.
    const uint32_t inst = instance_of(5);
    struct {
        uint32_t dev;
        uint32_t *major, *minor;
    } reads[] = {{5, backup_major, backup_minor}, {4, primary_major, primary_minor}};
    for (const auto &r : reads) {
        blk->dev_type = r.dev;
        blk->map_entry = swd_get_spiflash_map_entry(card, r.dev);
        uint8_t raw[kMdSize];
        char why[SWD_ERRBUF_LEN] = "";
        if (!blk->map_entry || swd_spiflash_read_metadata(blk, inst, raw, why, sizeof why) != 0) {
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: PROG: Failed to read meta data for %s image \n\n",
                        image_name(blk));
            return 22;
        }
        swd_fpga_flash_metadata md;
        memcpy(&md, raw, kMdSize);
        swd_get_mdata_fpd_version(&md, r.major, r.minor);
    }
    return 0;
}

// Has the same order, result codes and effect on the block as the MB I/O FPGA reader, but gets the
// versions through the general FPD metadata query.
int swd_spiflash_get_bootldr_versions(sfop_cb_t *blk, swd_card_info_t *card, uint32_t *backup_major,
                                      uint32_t *backup_minor, uint32_t *primary_major, uint32_t *primary_minor) {
    struct {
        uint32_t dev;
        uint32_t *major, *minor;
        const char *fmt;
    } reads[] = {{SWD_FPD_DEV_BOOTLDR_BACKUP, backup_major, backup_minor, "[FPD] ERROR: BACKUP:%s:%s\n"},
                 {SWD_FPD_DEV_BOOTLDR, primary_major, primary_minor, "[FPD] ERROR: PRIMARY: %s: %s\n"}};
    for (const auto &r : reads) {
        blk->dev_type = r.dev;
        blk->map_entry = swd_get_spiflash_map_entry(card, r.dev);
        // A fresh zeroed record in each round keeps the backup's version from showing up as the
        // primary's, and the query does not write into the driver's own record in blk->fpd.
        fpd_data_t scratch{};
        scratch.dev_type = r.dev;
        char why[SWD_ERRBUF_LEN] = "";
        if (swd_fpd_get_image_metadata(card, &scratch, why, sizeof why) != 0) {
            vtrace_line(slotwarden_vtrace_fpd, TP, r.fmt, location(blk), why);
            return 22;
        }
        *r.major = scratch.inst_major;
        *r.minor = scratch.inst_minor;
    }
    return 0;
}

// Once the block is known to be non-null, every path goes through deliver, including the one
// without a card record, so the requester gets a result and the block is finished once.
void *swd_spiflash_handler_thread(void *arg) {
    sfop_cb_t *blk = static_cast<sfop_cb_t *>(arg);
    if (!blk) return nullptr;
    Operation op(blk);
    int rc = 0;
    // Needed for the path without a card; the normal path restarts the clock just before the
    // command, so set-up is not counted.
    uint64_t start_ms = swd_now_ms();
    op.card = swd_get_card_info(blk->slot);
    if (!op.card) {
        snprintf(op.err, sizeof op.err, "could not get card info structure for %s", location(blk));
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s\n", op.err);
        rc = 4;
    } else {
        swd_card_info_t *card = op.card;
        // Must happen before the command opens the file, since it changes the path held in the
        // block.
        swd_spiflash_rewrite_image_name(blk, swd_spiflash_map_type(blk->dev_type));
        op.done.golden_locked = card->golden_locking;
        mark(op.done, VIDL_UPGRADE_DEVICE_DONE_GOLDEN_LOCKED_BIT);
        const uint32_t inst = instance_of(blk->dev_type);
        // The range test guards the index into card->iofpga. Cards with the TRZ FPGA report 0
        // here, which makes their primary the active copy.
        op.iofpga_backup = inst < SWD_IOFPGA_INST_MAX && !trz_iofpga(blk, card) ? card->iofpga[inst].running_backup : 0;
        op.bootldr_backup = card->bootldr.running_backup;
        op.xilinx_backup = card->xilinx_flash.running_backup;
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD]: PROG:%s: golden_locking_data %d, SWD SPI Flash thread enter cmd-%s filename %s\n",
                    location(blk), int(card->golden_locking), swd_spiflash_cmd_name(blk->cmd),
                    Shown(blk->path).c_str());
        // Room for 14 characters and the terminator: "Upg-" takes four, so at most ten characters
        // of the image name survive.
        char name[15];
        if (blk->fpd)
            snprintf(name, sizeof name, "Upg-%s", image_name(blk));
        else
            snprintf(name, sizeof name, "FPD-Handler");
        swd_set_thread_name(name);
        start_ms = swd_now_ms();
        rc = run_command(op);
    }
    // Integer division drops the remainder: 1999 ms is reported as 1 second.
    deliver(op, rc, (swd_now_ms() - start_ms) / 1000);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s: SWD FPGA flash thread exit\n", location(blk));
    return nullptr;
}

} // extern "C"
