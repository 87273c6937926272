// Flash back ends: every flash access of an operation reaches the library of the device's map
// type; the I/O FPGA instances' flash blocks are set up here, and the SPI-flash map is looked up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "altera_epcs.h"
#include "bootflash.h"
#include "iofpga_lib.h"
#include "spiflash_parts.h"
#include "statsflash.h"
#include "swd_core.h"
#include "swd_msgs.h"
#include "swd_spiflash_priv.h"
#include "swd_trace.h"
#include "vtrace.h"
#include "xilinx_qspi.h"

// Turns each flash request into a call on the right library. Read, write, erase, identification
// and status requests resolve the block's slot and device type into a Target, turn away map types
// not driven on this card, then test the trust-anchor path before the Altera, boot-loader, Xilinx
// and statistics ones. Success is 0; failures carry the library's code or a local one, with the
// reason in errbuf. The Altera path needs the control block that swd_init_spiflash_hw_info stores
// in the card record, and that set-up ends by probing the chip through these same dispatchers. No
// lock is taken here.
#define TP (SWD_TP_BASE_FPD + 20 + __COUNTER__)

namespace {

constexpr uint32_t kAltSpiBase = 1024;
constexpr uint32_t kAltWindow = 2048;

// Resolved afresh for each call and kept on the stack, so nothing is cached between operations.
// card stays null for an unknown slot, which the helpers below check before they use it.
struct Target {
    swd_card_info_t *card = nullptr;
    uint32_t map_type = SWD_SPMAP_NONE;
    uint32_t instance = 0;
    bool trz = false;     // map type 1 on a card with the trust-anchor FPGA: the eSPI path
    bool backup = false;  // I/O FPGA table slot 6: a backup copy
};

// Needs a non-null block, of which it reads just slot and dev_type. instance is looked up for the
// four Altera map types and stays 0 for the others.
Target target_of(const sfop_cb_t *blk) {
    Target t;
    t.card = swd_get_card_info(blk->slot);
    t.map_type = swd_spiflash_map_type(blk->dev_type);
    const bool altera = t.map_type == SWD_SPMAP_IOFPGA || t.map_type == SWD_SPMAP_MBFPGA ||
                        t.map_type == SWD_SPMAP_DCFPGA || t.map_type == SWD_SPMAP_DBFPGA;
    if (altera) t.instance = swd_fpd::instance_of(blk->dev_type);
    // The board type sits in the card record, so an unknown slot leaves trz false and the request
    // takes the ordinary Altera branch.
    t.trz = t.map_type == SWD_SPMAP_IOFPGA && t.card && swd_card_has_trz_fpga(t.card->board_type);
    t.backup = swd_fpd::is_backup_copy(blk->dev_type);
    return t;
}

bool is_altera(uint32_t map_type) {
    return map_type == SWD_SPMAP_IOFPGA || map_type == SWD_SPMAP_MBFPGA || map_type == SWD_SPMAP_DCFPGA ||
           map_type == SWD_SPMAP_DBFPGA;
}
bool is_bootldr(uint32_t map_type) { return map_type == SWD_SPMAP_BOOTLDR || map_type == SWD_SPMAP_BOOTLDR_BACKUP; }
bool is_xilinx(uint32_t map_type) { return map_type == SWD_SPMAP_YPSIL || map_type == SWD_SPMAP_CORVID; }
// Meaningful once is_bootldr has matched: every type other than SWD_SPMAP_BOOTLDR gives 1. The
// result also indexes flash_info in swd_spiflash_read.
uint32_t bootldr_inst(uint32_t map_type) { return map_type == SWD_SPMAP_BOOTLDR ? 0 : 1; }

// Null when the slot is unknown, the instance is out of range, or set-up has not yet allocated the
// instance's block.
alt_fpga_block_t *alt_block(const Target &t) {
    return t.card && t.instance < SWD_IOFPGA_INST_MAX ? t.card->iofpga[t.instance].flash_blk : nullptr;
}

// Fills the reason and supplies the 22 in one step, so a dispatcher can end with a plain return
// when no branch matched.
int not_implemented(char *errbuf, uint32_t size, const char *what, uint32_t map_type) {
    snprintf(errbuf, size, "No SPI %s API implemented for SPI flash map type %d", what, int(map_type));
    return 22;
}

// 0 means carry on. The dispatchers call it ahead of every library call, so a refused map type
// never reaches the hardware; the reason goes to both errbuf and the trace.
int refused_here(const sfop_cb_t *blk, uint32_t map_type, char *errbuf, uint32_t size) {
    if (swd_fpd::driven_here(map_type)) return 0;
    snprintf(errbuf, size, "%s: SPI flash map type %d is not supported on this card",
             swd_spiflash_image_name(blk->slot, blk->dev_type), int(map_type));
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s\n", errbuf);
    return SWD_SPIFLASH_NOT_SUPPORTED;
}

// Either flag is enough. It matters to erase alone, where it selects option 2 instead of 0 for
// backup copies and boot loaders.
bool keep_bp(const sfop_cb_t *blk) { return blk->flags & (SWD_SFOP_FLAG_KEEP_BP | SWD_SFOP_FLAG_KEEP_BP_ALT); }

} // namespace

extern "C" {

// Same lookup as alt_block, but starting from a slot number. The instance is checked before it
// indexes the card's array, and null covers an unknown slot, a bad instance and a block not yet
// set up.
alt_fpga_block_t *swd_get_iofpga_fpga_block(uint32_t slot, uint32_t instance) {
    swd_card_info_t *card = swd_get_card_info(slot);
    return card && instance < SWD_IOFPGA_INST_MAX ? card->iofpga[instance].flash_blk : nullptr;
}
bootldr_spidrv_cb_t *swd_get_bootldr_cb(uint32_t slot) {
    swd_card_info_t *card = swd_get_card_info(slot);
    return card ? card->bootldr_spidrv_cb : nullptr;
}
fpga_block_t *swd_get_xlnx_fpga_block(uint32_t slot) {
    swd_card_info_t *card = swd_get_card_info(slot);
    return card ? card->xilinx_flash.flash_blk : nullptr;
}
fpga_block_t *swd_get_stats_fpga_block(uint32_t slot) {
    swd_card_info_t *card = swd_get_card_info(slot);
    return card ? card->stats_flash.flash_blk : nullptr;
}

int swd_spiflash_read_identification(sfop_cb_t *blk, uint8_t id[4], char *errbuf, uint32_t size) {
    const Target t = target_of(blk);
    if (int rc = refused_here(blk, t.map_type, errbuf, size)) return rc;
    int rc;
    // This test has to precede is_altera: a trust-anchor device has map type SWD_SPMAP_IOFPGA, so
    // it would match that branch too. The other dispatchers keep the same order.
    if (t.trz)
        rc = swd_trz_espi_read_identification(blk, id, errbuf, size);
    else if (is_altera(t.map_type))
        rc = fpga_alt_epcs_read_identification(alt_block(t), id);
    else if (is_bootldr(t.map_type))
        rc = bootldr_flash_read_identification(swd_get_bootldr_cb(blk->slot), bootldr_inst(t.map_type), id, errbuf,
                                               size);
    else if (is_xilinx(t.map_type))
        rc = xlnx_flash_read_identification(swd_get_xlnx_fpga_block(blk->slot), id);
#ifndef SWD_ARM
    else if (t.map_type == SWD_SPMAP_STATS)
        rc = stats_flash_read_identification(id);
#endif
    else
        return not_implemented(errbuf, size, "read identification", t.map_type);
    // Replaces whatever text the library left, so callers see this general reason; the library's
    // code is still returned. The refused and not-implemented cases returned earlier and keep
    // their own text.
    if (rc != 0)
        snprintf(errbuf, size, "Failed to get SPI flash identification info for %s",
                 swd_spiflash_image_name(blk->slot, blk->dev_type));
    return rc;
}

int swd_spiflash_read_status(sfop_cb_t *blk, uint8_t *status, uint8_t *mask, char *errbuf, uint32_t size) {
    const Target t = target_of(blk);
    if (int rc = refused_here(blk, t.map_type, errbuf, size)) return rc;
    int rc;
    // No register is read on this path. Zero status and mask count as success, which lets
    // swd_spiflash_read_id_and_status complete for these cards.
    if (t.trz) {
        *status = 0;
        *mask = 0;
        return 0;
    }
    if (is_altera(t.map_type))
        rc = fpga_alt_get_flash_status_info(alt_block(t), t.instance, status, mask, errbuf, size);
    else if (is_bootldr(t.map_type))
        rc = bootldr_flash_read_status_register(swd_get_bootldr_cb(blk->slot), bootldr_inst(t.map_type), status, mask,
                                                errbuf, size);
    else if (is_xilinx(t.map_type))
        rc = xlnx_flash_get_flash_status_info(swd_get_xlnx_fpga_block(blk->slot), status, mask, errbuf, size);
    else  // the statistics flash has no status register the library reads
        return not_implemented(errbuf, size, "read status", t.map_type);
    if (rc != 0) snprintf(errbuf, size, "Failed to get SPI flash status register value");
    return rc;
}

int swd_spiflash_write(sfop_cb_t *blk, uint32_t start, const uint8_t *data, uint32_t length, char *errbuf,
                       uint32_t size) {
    const Target t = target_of(blk);
    if (int rc = refused_here(blk, t.map_type, errbuf, size)) return rc;
    // start is not passed on: the trust-anchor programming call takes the data and its length
    // alone.
    if (t.trz) return swd_trz_fpga_program(blk, data, length, errbuf, size);
    if (is_altera(t.map_type))
        return fpga_alt_epcs_flash_write_progress(alt_block(t), blk, t.backup ? 0 : 2, start, data, length, errbuf,
                                                  size);
    // Has to stand before the general boot-loader branch, which would program the flash. It stops
    // the primary image alone; SWD_SPMAP_BOOTLDR_BACKUP is still written on a flagged card.
    if (t.map_type == SWD_SPMAP_BOOTLDR && t.card && (t.card->flags & SWD_CARD_FLAG_NO_PRIMARY_BOOTLDR_PROG)) {
        // The text is a sentence fragment with a leading blank: it is the argument of the message
        // record, and the trace line below supplies its own lead-in. The caller gets the same
        // fragment in errbuf.
        snprintf(errbuf, size, " on this version. Upgrade to higher version via BIOS EFI shell");
        ysm_errmsg(&ysm_msg_rec_slotwarden_upgrade_not_supported,
                   YSM_REC_SEVERITY(&ysm_msg_rec_slotwarden_upgrade_not_supported), errbuf);
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s Upgrade not supported: %s\n",
                    swd_spiflash_image_name(blk->slot, blk->dev_type), errbuf);
        return 22;
    }
    // The library takes no start offset here, so the caller's start has no effect on where a
    // boot-loader image goes.
    if (is_bootldr(t.map_type))
        return bootldr_flash_write_progress(swd_get_bootldr_cb(blk->slot), blk, bootldr_inst(t.map_type), data, length,
                                            errbuf, size);
    if (is_xilinx(t.map_type))
        return fpga_xlnx_epcs_flash_write_progress(swd_get_xlnx_fpga_block(blk->slot), blk, 2, start, data, length,
                                                   errbuf, size);
#ifndef SWD_ARM
    if (t.map_type == SWD_SPMAP_STATS) return stats_fpga_image_update(start, data, length, errbuf, size);
#endif
    // With SWD_ARM defined the statistics branch above is compiled out, so a statistics flash ends
    // here with 22.
    return not_implemented(errbuf, size, "write", t.map_type);
}

// buffer must have room for length bytes. For boot loaders start is reported but not applied.
int swd_spiflash_read(sfop_cb_t *blk, uint32_t start, uint32_t length, uint8_t *buffer, char *errbuf, uint32_t size) {
    const Target t = target_of(blk);
    if (int rc = refused_here(blk, t.map_type, errbuf, size)) return rc;
    if (t.trz) return swd_trz_espi_read_image(blk, start, length, buffer, errbuf, size);
    if (is_altera(t.map_type))
        return fpga_alt_epcs_flash_read_progress(alt_block(t), blk, start, length, buffer, errbuf, size);
    if (is_bootldr(t.map_type)) {
        // The library reads a boot-loader image from the flash's start; a map entry elsewhere
        // would read the wrong bytes, so it is said where the reads are seen.
        if (start != 0)
            vtrace_line(slotwarden_vtrace_fpd, TP,
                        "[FPD] ERROR: %s: boot-loader image read at 0x%x reads from the start of the flash\n",
                        swd_spiflash_image_name(blk->slot, blk->dev_type), start);
        bootldr_spidrv_cb_t *cb = swd_get_bootldr_cb(blk->slot);
        const uint32_t inst = bootldr_inst(t.map_type), chip = flash_info[inst].flash_size;
        // Through the chipset the library reads the whole flash: an entry shorter than its chip is
        // read whole and cut, where the library refused the shorter buffer without a reason.
        if (cb != nullptr && !cb->soc_spi && flash_info[inst].found == 1 && chip > length) {
            // With a 16 MiB chip and an 8 MiB entry, 16 MiB are read into this temporary buffer
            // and the first 8 MiB copied out. The caller's buffer could not hold the whole read.
            uint8_t *whole = static_cast<uint8_t *>(malloc(chip));
            if (whole == nullptr) {
                snprintf(errbuf, size, "No memory for reading the whole %u-byte flash", chip);
                return 12;
            }
            const int rc = bootldr_flash_read_progress(cb, blk, inst, whole, chip, errbuf, size);
            // The copy waits for success, so a failed read leaves the caller's buffer untouched.
            // The temporary buffer is freed either way.
            if (rc == 0) memcpy(buffer, whole, length);
            free(whole);
            return rc;
        }
        // Taken when the SoC's own SPI is in use, the control block is missing, the chip was not
        // found, or the entry is at least as long as the chip.
        return bootldr_flash_read_progress(cb, blk, inst, buffer, length, errbuf, size);
    }
    if (is_xilinx(t.map_type))
        return fpga_xlnx_epcs_flash_read_progress(swd_get_xlnx_fpga_block(blk->slot), blk, start, length, buffer,
                                                  errbuf, size);
    if (t.map_type == SWD_SPMAP_STATS) {
        int rc = sfpga_flash_read_progress(start, length, buffer);
        // This library call has no errbuf parameter, so the reason is composed here from the range
        // and its code.
        if (rc != 0) snprintf(errbuf, size, "Statistics FPGA flash read of %u bytes at 0x%x failed (%d)", length, start, rc);
        return rc;
    }
    return not_implemented(errbuf, size, "read", t.map_type);
}

int swd_spiflash_erase(sfop_cb_t *blk, uint32_t start, uint32_t length, char *errbuf, uint32_t size) {
    const Target t = target_of(blk);
    if (int rc = refused_here(blk, t.map_type, errbuf, size)) return rc;
    // Nothing is erased on the trust-anchor path. Returning success lets a caller that erases
    // before it writes go on to the programming call.
    if (t.trz) return 0;
    if (is_altera(t.map_type)) {
        // A device that is not a backup copy gets 3 whatever its flags. A backup copy gets 2 when
        // either keep flag is set and 0 otherwise.
        const uint8_t option = t.backup ? (keep_bp(blk) ? 2 : 0) : 3;
        return fpga_alt_epcs_flash_erase_progress(alt_block(t), blk, option, start, length, errbuf, size);
    }
    // start and length are not passed: what is erased depends on the boot-loader instance and the
    // option, not on the caller's range.
    if (is_bootldr(t.map_type))
        return bootldr_flash_erase_progress(bootldr_inst(t.map_type), keep_bp(blk) ? 2 : 0,
                                            swd_get_bootldr_cb(blk->slot), blk, errbuf, size);
    if (is_xilinx(t.map_type))
        return fpga_xlnx_epcs_flash_erase_progress(swd_get_xlnx_fpga_block(blk->slot), blk, 2, start, length, errbuf,
                                                   size);
#ifndef SWD_ARM
    if (t.map_type == SWD_SPMAP_STATS) return stats_fpga_image_erase(start, length, errbuf, size);
#endif
    return not_implemented(errbuf, size, "erase", t.map_type);
}

// Takes the identification bytes packed lowest first: manufacturer in bits 0 to 7, device type in
// 8 to 15, capacity code in 16 to 23. A result of 0 means no size is known.
uint32_t swd_spiflash_size_of_id(uint32_t id_word) {
    const uint8_t code = uint8_t(id_word >> 16);
    // For 0x18BA20 the code is 0x18 = 24, below 32, so the table is asked. For 0x20BA20 it is 32
    // and the answer is 0 without a lookup. Manufacturer 31 skips this test, whatever its code.
    if ((id_word & 0xFFu) != 31 && code >= 32) return 0;
    return spiflash_db_get_flash_size(id_word);
}

// Callers get 16 for a failed identification and 28 for a failed status read, not the library's
// code; the text is in errbuf. After 28, info already holds the identity and size, with status and
// mask still 0.
int swd_spiflash_read_id_and_status(sfop_cb_t *blk, swd_spiflash_id_info_t *info, char *errbuf, uint32_t size) {
    uint8_t id[4] = {};
    *info = swd_spiflash_id_info_t{};
    if (swd_spiflash_read_identification(blk, id, errbuf, size) != 0) return 16;
    info->mfr_id = id[0];
    info->dev_type = id[1];
    // Bytes 0x20, 0xBA, 0x18 pack to 0x18BA20; the fourth byte is not used. An unknown size is
    // stored as 0 and does not fail the call.
    info->size = swd_spiflash_size_of_id(uint32_t(id[0]) | uint32_t(id[1]) << 8 | uint32_t(id[2]) << 16);
    uint8_t status = 0, mask = 0;
    if (swd_spiflash_read_status(blk, &status, &mask, errbuf, size) != 0) return 28;
    info->status = status;
    info->mask = mask;
    return 0;
}

// Can be run again for the same instance: the control block is wiped and refilled on each run.
// Failures are reported through trace and, for the library and the chip probe, syslog, since
// nothing is returned.
void swd_init_spiflash_hw_info(swd_card_info_t *card, uint32_t inst) {
    if (!card) return;
    // The first bound is what this card has, the second the size of the card's instance array;
    // both must hold before the record is touched.
    if (inst >= card->iofpga_inst_count || inst >= SWD_IOFPGA_INST_MAX) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: IOFPGA instance %d invalid for this platform  maximum is = %d \n",
                    int(inst), int(card->iofpga_inst_count));
        return;
    }
    const uint32_t base = swd_cb.iofpga_inst[inst].pci_base;
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: swd_init_spiflash_hw_info inst = %d base = 0x%x \n", int(inst), base);
    swd_iofpga_info_t &rec = card->iofpga[inst];
    // Kept for the process: a later set-up of the same instance (a failed one retried) reuses it.
    if (!rec.flash_blk) rec.flash_blk = static_cast<alt_fpga_block_t *>(calloc(1, sizeof(alt_fpga_block_t)));
    alt_fpga_block_t *blk = rec.flash_blk;
    if (!blk) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: malloc failed for SPI flash control block\n");
        return;
    }
    *blk = alt_fpga_block_t{};
    // Falls back to 0 without the hook. This value later selects the protection type, the device
    // name and the path of the probe.
    const uint32_t dev_type =
        iofpga_hal && iofpga_hal->iofpga_hal_get_iofpga_dev_type ? iofpga_hal->iofpga_hal_get_iofpga_dev_type(inst) : 0;
    blk->instance = inst;
    // With a base of 0xF0000000 and a hook answer of 0x2000 this becomes 0xF0002000; without the
    // hook it is the base itself.
    blk->phys_base = base + (iofpga_hal && iofpga_hal->iofpga_hal_get_iofpga_spi_base
                                 ? iofpga_hal->iofpga_hal_get_iofpga_spi_base(inst, card->board_type)
                                 : 0);
    blk->win_size = kAltWindow;
    blk->spi_base = kAltSpiBase;
    blk->progress_cb = swd_process_iofpga_flash_progress_cb;
    char text[SWD_ERRBUF_LEN] = "";
    // The table holds the slot under a generic type, so it is cast to its real signature before
    // the call. A missing table or slot means SWD_BP_NONE, which is traced and does not stop the
    // set-up.
    auto bp = swd_hal ? reinterpret_cast<hal_get_flash_bp_type_fn>(swd_hal->hal_get_flash_bp_type) : nullptr;
    blk->bp_region = bp ? bp(card->board_type, dev_type, text, sizeof text) : uint32_t(SWD_BP_NONE);
    if (blk->bp_region == SWD_BP_NONE)
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s : flash_bp_type %d for instance %d\n", text,
                    int(blk->bp_region), int(inst));
    // Filled by dip_position and not used afterwards; what counts is that call's result. The
    // switch is consulted only if the call succeeds, and hw_protect otherwise keeps the 0 from the
    // wipe.
    uint8_t position = 0;
    auto dip_protects = swd_hal ? reinterpret_cast<hal_flash_wp_by_dip_switch_fn>(swd_hal->hal_flash_wp_by_dip_switch)
                                : nullptr;
    // Slot 7 answers 1 when the switch applies to the device and was read.
    if (swd_fpd::dip_position(card->board_type, dev_type, &position, text, sizeof text) && dip_protects &&
        dip_protects())
        blk->hw_protect = 1;
    const uint32_t b = card->board_type;
    const uint8_t geometry = (b == 0x6002020Du || b == 27066 || b == 27067) ? 1 : 0;
    char reason[2 * SWD_ERRBUF_LEN] = "";
    // The calls above may have left words in text; clearing it keeps them out of the reason if the
    // library fails without writing its own.
    text[0] = '\0';
    // On failure the block stays attached to the record for a retry to reuse, and spi_access_ready
    // is not set by this run.
    if (altera_fpga_spi_lib_init(blk, text, sizeof text, geometry) != 0) {
        snprintf(reason, sizeof reason, "failed to initialize (EPCS64)IOFPGA SPI flash access library: %s", text);
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s\n", reason);
        swd_syslog_init_failure(reason);
        return;
    }
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: altera_fpga_spi_lib_init for = %d : %xwith fpga arch %d \n\n", int(inst),
                blk->phys_base, int(geometry));
    snprintf(rec.name, sizeof rec.name, "%s", swd_spiflash_device_name(card->slot, dev_type));
    // A local block, outside the card's sfop array, so the probe claims nothing and has no client.
    // The dispatchers find the control block through the slot and device type, so the probe must
    // follow both storing flash_blk and initialising the library.
    sfop_cb_t scratch{};
    scratch.slot = card->slot;
    scratch.dev_type = dev_type;
    swd_spiflash_id_info_t info;
    text[0] = '\0';
    if (swd_spiflash_read_id_and_status(&scratch, &info, text, sizeof text) != 0) {
        snprintf(reason, sizeof reason, "cannot read SWD SPI flash identification info: %s", text);
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s\n", reason);
        swd_syslog_init_failure(reason);
        return;
    }
    rec.flash_mfr_id = info.mfr_id;
    rec.flash_dev_type = info.dev_type;
    rec.flash_size = info.size;
    // Set last, once the chip has answered and the identity fields are filled. flash_size may
    // still be 0 here, for a chip whose size is not known.
    rec.spi_access_ready = 1;
}

} // extern "C"
