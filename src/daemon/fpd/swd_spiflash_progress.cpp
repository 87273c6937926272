// What an operation learns from the flash (metadata records, installed versions) and what it
// tells while it runs: the flash libraries' progress turned into client messages, the overall FPD
// progress and the FPD driver's time-out extensions.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "altera_epcs.h"
#include "bootflash.h"
#include "flash_metadata.h"
#include "fpd_drv.h"
#include "iofpga_lib.h"
#include "statsflash.h"
#include "swd_core.h"
#include "swd_msgs.h"
#include "swd_seams.h"
#include "swd_spiflash_priv.h"
#include "swd_trace.h"
#include "vtrace.h"
#include "xilinx_qspi.h"

// Reads metadata records and version texts from flash into FPD records, and turns the flash
// libraries' callbacks into client messages, an overall percentage and time-out extensions. On the
// reading side swd_fpd_get_image_metadata picks a reader by device type and falls back to the
// metadata record. On the progress side the callback stores one percentage per phase in the
// sfop_cb_t, and the overall value is then worked out from those stored fields, so storing must
// come first. The time-out is extended at chosen points of the same callback.
#define TP (SWD_TP_BASE_FPD + 100 + __COUNTER__)

namespace {

constexpr uint32_t kMdSize = SWD_FPGA_FLASH_MDATA_SIZE;
// This counts all attempts, the first included. A pause follows each failure but the last, so six
// failed reads sleep 5 times 100 ms, half a second in all.
constexpr int kMdReads = 6;
constexpr uint32_t kMdRetryMs = 100;
// The limit includes the first call, so at most nine repeats follow it.
constexpr int kExtendCalls = 10;
constexpr uint32_t kCorvidVersionAt = 0x40010;
constexpr uint32_t kCorvidImageSize = 70780;

using swd_fpd::image_name;

// A decimal field of the version text: its digits from pos up to len characters, at least one.
bool number_at(const char *text, size_t n, size_t pos, size_t len, uint32_t *out) {
    // The whole field must lie inside the text and hold digits only: a two-character field
    // containing "7 " is refused, not read as 7. On failure the output is left untouched.
    if (pos + len > n) return false;
    uint32_t v = 0;
    for (size_t i = pos; i < pos + len; i++) {
        // isdigit is undefined for negative values, and flash bytes above 0x7F can be negative as
        // plain char, hence the cast.
        if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
        v = v * 10 + uint32_t(text[i] - '0');
    }
    *out = v;
    return true;
}

// One phase's message: text progress with its prefix, else a dot; the completion its own line.
void phase_message(sfop_cb_t *blk, const char *what, uint32_t pct, bool complete) {
    char text[64];
    const bool texts = blk->flags & SWD_SFOP_FLAG_TEXT_PROGRESS;
    if (complete) {
        if (texts) {
            snprintf(text, sizeof text, "%s progress = 100%%", what);
            swd_spiflash_send_progress(blk, text, 1, 1);
        } else {
            // Without text progress the phase appears as a run of dots, and this closes it; the
            // percentage itself is not sent in that mode.
            swd_spiflash_send_progress(blk, " [DONE]\n", 0, 0);
        }
        return;
    }
    if (texts) {
        snprintf(text, sizeof text, "%s progress = %u%%", what, pct);
        swd_spiflash_send_progress(blk, text, 1, 1);
    } else {
        swd_spiflash_send_progress(blk, ".", 0, 0);
    }
}

} // namespace

extern "C" {

int swd_spiflash_read_metadata(sfop_cb_t *blk, uint32_t instance, uint8_t out[117], char *errbuf, uint32_t size) {
    // Clearing first means that a failed read leaves zeros in the output, never bytes from an
    // earlier call. The buffer must hold kMdSize bytes.
    memset(out, 0, kMdSize);
    // A block without a map entry is looked up by slot and device type, so the caller need not
    // have filled that field.
    const spiflash_map_entry_t *e =
        blk->map_entry ? blk->map_entry : swd_get_spiflash_map_entry(swd_get_card_info(blk->slot), blk->dev_type);
    uint8_t raw[kMdSize];
    // Starting with a failure code makes a missing entry, or a flash that is not driven in this
    // build, end in the same error as a failed read.
    int rc = 22;
    if (e && swd_fpd::driven_here(swd_spiflash_map_type(blk->dev_type))) {
        switch (blk->dev_type) {
        case SWD_FPD_DEV_YPSIL:
        case SWD_FPD_DEV_YPSIL_BACKUP:
            rc = fpga_xlnx_epcs_spi_read_page(swd_get_xlnx_fpga_block(blk->slot), e->md_offset, kMdSize, raw);
            break;
        case SWD_FPD_DEV_STATS:
        case SWD_FPD_DEV_STATS_BACKUP:
            rc = fpga_stats_epcs_spi_read_page(swd_get_stats_fpga_block(blk->slot), e->md_offset, kMdSize, raw);
            break;
        // Device types not named above are read through the Altera library, and only this branch
        // uses the instance.
        default:
            rc = fpga_alt_epcs_spi_read_page(swd_get_iofpga_fpga_block(blk->slot, instance), e->md_offset, kMdSize, raw);
            break;
        }
    }
    if (rc != 0) {
        snprintf(errbuf, size, "Failed to read meta data for %s image", image_name(blk));
        return 22;
    }
    // The flash holds the record in network byte order. It is converted into a separate structure,
    // so the output receives host-order values only after a successful read.
    swd_fpga_flash_metadata host;
    swd_fpga_flash_ntoh_metadata(reinterpret_cast<const swd_fpga_flash_metadata *>(raw), &host);
    memcpy(out, &host, kMdSize);
    return 0;
}

int swd_fpd_get_bootldr_version(swd_card_info_t *card, fpd_data_t *fpd, char *errbuf, uint32_t size) {
    const uint32_t t = card->card_type;
    if (t != SWD_CARD_TYPE_LC && t != SWD_CARD_TYPE_RP && t != SWD_CARD_TYPE_FC && t != SWD_CARD_TYPE_SC) {
        snprintf(errbuf, size, "unsupported bootloader device type of %d", int(fpd->dev_type));
        return 18;
    }
    bootldr_spidrv_cb_t *cb = card->bootldr_spidrv_cb;
    // A card without a boot-loader control block reports version 0.0 and success, so the caller
    // does not see it as a read failure.
    if (!cb) {
        fpd->inst_major = fpd->inst_minor = fpd->run_major = fpd->run_minor = 0;
        fpd->build_date = 0;
        return 0;
    }
    int rc = 0;
    // bootldr_get_info leaves its answer in the control block, and the second call below reuses
    // that block, so the installed version is copied out at once.
    if (bootldr_get_info(fpd->dev_type == SWD_FPD_DEV_BOOTLDR ? 0 : 1, cb, errbuf, size) != 0) {
        // The error is kept for the return value, but the running version is still looked up
        // below.
        rc = 11;
    } else {
        fpd->cold_reset = 1;
        fpd->image_size = cb->image_len;
        fpd->inst_major = uint16_t(cb->ver_major);
        fpd->inst_minor = uint16_t(cb->ver_minor);
        // The date is packed as year, month and day: 2024, 5 and 17 give 0x07E80511.
        fpd->build_date = cb->date_year << 16 | cb->date_month << 8 | cb->date_day;
    }
    // When the card runs from the backup, the running version is that of copy 1, whichever copy
    // was asked for. Otherwise the running fields are left alone here.
    if (card->bootldr.running_backup) {
        char why[SWD_ERRBUF_LEN] = "";
        // A separate buffer keeps the text of a failed first read in errbuf.
        if (bootldr_get_info(1, cb, why, sizeof why) == 0) {
            fpd->run_major = uint16_t(cb->ver_major);
            fpd->run_minor = uint16_t(cb->ver_minor);
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Backup: Setting Running Version to %d.%d \n", int(fpd->run_major),
                        int(fpd->run_minor));
        } else {
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Backup: Setting Running Version Failed (%s)\n", why);
        }
    }
    return rc;
}

int swd_fpd_parse_corvid_version(const char *text, size_t len, uint16_t *major, uint16_t *minor, uint32_t *date) {
    uint32_t ma = 0, mi = 0, y = 0, mo = 0, d = 0;
    // Fields sit at fixed positions: one digit each at 0 and 2, the year at 30, the month at 35
    // and the day at 38, so at least 40 characters are needed. The characters between them are not
    // checked. "1.4" at the start and "2023-06-09" at 30 give 1, 4 and 0x07E70609. Nothing is
    // written to the outputs unless all five parse.
    if (!text || !number_at(text, len, 0, 1, &ma) || !number_at(text, len, 2, 1, &mi) ||
        !number_at(text, len, 30, 4, &y) || !number_at(text, len, 35, 2, &mo) || !number_at(text, len, 38, 2, &d))
        return 22;
    *major = uint16_t(ma);
    *minor = uint16_t(mi);
    *date = y << 16 | mo << 8 | d;
    return 0;
}

int swd_fpd_get_corvid_version(swd_card_info_t *card, fpd_data_t *fpd, char *errbuf, uint32_t size) {
    char text[64];
    if (!swd_fpd::driven_here(SWD_SPMAP_CORVID)) {
        snprintf(errbuf, size, "The corvid FPGA flash is not supported on this card");
        return SWD_SPIFLASH_NOT_SUPPORTED;
    }
    // The bytes need no terminating null, because the parser is given the length and stops there.
    if (fpga_xlnx_epcs_spi_read_page(card->xilinx_flash.flash_blk, kCorvidVersionAt, sizeof text,
                                     reinterpret_cast<uint8_t *>(text)) != 0) {
        snprintf(errbuf, size, "Failed to read the corvid FPGA version text");
        return 11;
    }
    uint16_t major = 0, minor = 0;
    uint32_t date = 0;
    if (swd_fpd_parse_corvid_version(text, sizeof text, &major, &minor, &date) != 0) {
        snprintf(errbuf, size, "Corvid FPGA version text is not readable");
        return 22;
    }
    // The record is changed only after the read and the parse have both succeeded. The image size
    // is a constant here, not a value taken from the flash.
    fpd->cold_reset = 0;
    fpd->inst_major = major;
    fpd->inst_minor = minor;
    fpd->build_date = date;
    fpd->image_size = kCorvidImageSize;
    return 0;
}

int swd_fpd_get_image_metadata(swd_card_info_t *card, fpd_data_t *fpd, char *errbuf, uint32_t size) {
    if (!card || !fpd) {
        snprintf(errbuf, size, "No card or FPD record");
        return 22;
    }
    const uint32_t dev = fpd->dev_type;
    // This comes first because the I/O FPGA of these boards has its own version reader. Other
    // devices on the same boards go on to the tests below.
    if ((dev == SWD_FPD_DEV_IOFPGA || dev == SWD_FPD_DEV_IOFPGA_BACKUP) && swd_card_has_trz_fpga(card->board_type))
        return swd_trz_fpga_get_version(card, fpd, errbuf, size);
    if (dev == SWD_FPD_DEV_BOOTLDR || dev == SWD_FPD_DEV_BOOTLDR_BACKUP)
        return swd_fpd_get_bootldr_version(card, fpd, errbuf, size);
    if (dev == SWD_FPD_DEV_CORVID) return swd_fpd_get_corvid_version(card, fpd, errbuf, size);

    // A zeroed request block stands in for a real operation, only so that the metadata reader and
    // the name lookup can be used outside one.
    sfop_cb_t scratch{};
    scratch.slot = card->slot;
    scratch.dev_type = dev;
    scratch.map_entry = swd_get_spiflash_map_entry(card, dev);
    const uint32_t inst = swd_fpd::instance_of(dev);
    const char *img = image_name(&scratch);
    const char *loc = swd_get_slot_location_str(card->slot);
    swd_fpga_flash_metadata md;
    char why[SWD_ERRBUF_LEN] = "";
    int rc = 22;
    // left is the number of retries that remain, running from 5 to 0; at 0 there is no pause,
    // since no read follows.
    for (int left = kMdReads - 1; left >= 0; left--) {
        rc = swd_spiflash_read_metadata(&scratch, inst, reinterpret_cast<uint8_t *>(&md), why, sizeof why);
        if (rc == 0) break;
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s - Failed to get %s image mata data (retry left %d): %s\n",
                    loc, img, left, why);
        if (left) swd_sleep_ms(kMdRetryMs);
    }
    if (rc != 0) {
        snprintf(errbuf, size, "Failed to get %s image mata data after exhausted all retries (%s)", img, why);
        return 8;
    }
    // Only failed reads are repeated. A record that was read but does not validate is reported at
    // once, also as a system message, and the FPD record keeps its values.
    if ((rc = swd_fpga_validate_flash_metadata(&md, why, sizeof why)) != 0) {
        snprintf(errbuf, size, "Failed to validate meta data CRC: %s", why);
        ysm_errmsg(&ysm_msg_rec_slotwarden_bad_iofpga_image, YSM_REC_SEVERITY(&ysm_msg_rec_slotwarden_bad_iofpga_image),
                   img, loc, errbuf);
        return rc;
    }
    uint32_t major = 0, minor = 0;
    swd_get_mdata_fpd_version(&md, &major, &minor);
    fpd->inst_major = uint16_t(major);
    fpd->inst_minor = uint16_t(minor);
    fpd->cold_reset = md.sb_signature_size != 0;
    return 0;
}

void swd_process_iofpga_flash_progress_cb(void *ctx, uint32_t type, uint32_t done, uint32_t total) {
    sfop_cb_t *blk = static_cast<sfop_cb_t *>(ctx);
    if (!blk) return;
    // This also guards the division below.
    if (total == 0) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Flash progress CB, block is size is zero\n");
        return;
    }
    // A count beyond the total is treated as complete. Integer division keeps 199 of 200 at 99, so
    // 100 appears only on completion.
    const bool complete = done >= total;
    // 64 bits: done * 100 overflows 32 bits from about 42 MB on.
    const uint32_t pct = complete ? 100u : uint32_t(uint64_t(done) * 100u / total);
    // The type selects the field that holds this phase's last percentage; an unknown type has none
    // and is ignored.
    uint8_t *field = type == SWD_FLASH_PROGRAM ? &blk->prog_pct
                     : type == SWD_FLASH_ERASE ? &blk->erase_pct
                     : type == SWD_FLASH_READ  ? &blk->read_pct
                                               : nullptr;
    if (!field) return;
    // A message per percent step, not per library call (a 16 MiB flash reports 65536 pages).
    if (*field == pct) return;
    *field = uint8_t(pct);
    const char *loc = swd_get_slot_location_str(blk->slot);
    switch (type) {
    case SWD_FLASH_PROGRAM:
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Program progress = %d%%\n", int(pct));
        // Because repeats of a percentage were dropped above, one pass through 20 or 50 extends
        // the time-out once rather than for each library call. With a separate erase, completion
        // of the erase already gives an extension, so the one at 20 is left out.
        if (!complete && !blk->sep_erase && pct == 20) swd_spiflash_extend_fpd_timeout(blk);
        if (!complete && pct == 50) swd_spiflash_extend_fpd_timeout(blk);
        if (complete) swd_spiflash_extend_fpd_timeout(blk);
        phase_message(blk, "Program", pct, complete);
        break;
    case SWD_FLASH_ERASE:
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Erase progress = %d%%\n", int(pct));
        if (complete) {
            swd_spiflash_extend_fpd_timeout(blk);
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Erasing of %s image in %s complete\n", image_name(blk), loc);
        }
        phase_message(blk, "Erase", pct, complete);
        break;
    // Only reads arrive here, as unknown types have already returned.
    default:
        if (complete) {
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Reading of %s image in %s complete\n", image_name(blk), loc);
            phase_message(blk, "Read", pct, true);
        } else {
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Read progress = %d%%\n", int(pct));
            phase_message(blk, "Image read", pct, false);
        }
        break;
    }
    swd_spiflash_update_fpd_progress(blk);
}

void swd_spiflash_update_fpd_progress(sfop_cb_t *blk) {
    if (!blk || !blk->is_fpd_req || !blk->fpd) return;
    // Each share is rounded down separately: with compare and a separate erase, 100, 50 and 0 give
    // 20 + 30 + 0 = 50. The weights of each case add up to 100, so finished phases give exactly
    // 100.
    const uint32_t e = blk->erase_pct, p = blk->prog_pct, r = blk->read_pct;
    const bool compare = blk->flags & SWD_SFOP_FLAG_COMPARE;
    uint32_t overall;
    if (compare && blk->sep_erase)
        overall = e * 20 / 100 + p * 60 / 100 + r * 20 / 100;
    else if (compare)
        overall = p * 75 / 100 + r * 25 / 100;
    else if (blk->sep_erase)
        overall = e * 20 / 100 + p * 80 / 100;
    else
        overall = p;
    blk->fpd->progress = overall;
}

void swd_spiflash_extend_fpd_timeout(sfop_cb_t *blk) {
    if (!blk) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Invalid Argument, NULL \n");
        return;
    }
    // A request from outside the FPD driver has no timer to extend and returns silently, while an
    // FPD request without a record is traced.
    if (!blk->is_fpd_req) return;
    if (!blk->fpd) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: fpd_data == NULL \n");
        return;
    }
    swd_fpd_extend_timeout(blk->fpd, image_name(blk));
}

int swd_fpd_extend_timeout(fpd_data_t *fpd, const char *img) {
    const uint32_t s = fpd->upg_timeout;
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: FPD:: Extending timeout for %s by %ds\n", img, int(s));
    int rc = fpd_drv_extend_timeout(fpd->drv_ctx, s);
    // Only FPD_DRV_EAGAIN is tried again, at once and without a pause; another error ends the loop
    // and is returned. The record must not be null, which swd_spiflash_extend_fpd_timeout checks
    // before calling.
    for (int call = 1; rc == FPD_DRV_EAGAIN && call < kExtendCalls; call++) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: FAILED[%d] to extended timer for %s :%d times\n", 11, img, call);
        rc = fpd_drv_extend_timeout(fpd->drv_ctx, s);
    }
    if (rc != 0)
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: FPD::Failed to extend timeout for %s by %ds\n", img, int(s));
    return rc;
}

// Codes not listed here fall through to 6, so a new result code that needs another status has to
// be added explicitly.
uint32_t swd_spiflash_fpd_status(int result) {
    if (result == 0) return 5;
    if (result == 30 || result == 33 || result == 34) return 13;
    return 6;
}

} // extern "C"
