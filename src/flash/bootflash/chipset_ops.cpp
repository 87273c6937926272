// Flash operations of the chipset back end, built on single SPI cycles: identification with the
// part database's geometry, status-register locking, whole-flash erase, program and read, and
// sector erase, on the flash that register 0x68 selects now.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal.h"
#include "spiflash_parts.h"

using namespace bootflash;

namespace {

// Also sizes the local word buffers (16 words of 32 bits), so no cycle may carry more than this.
constexpr uint32_t kChunk = 64;          // bytes per READ or PAGE PROGRAM cycle
constexpr uint32_t kSectorSpan = 0x10000; // what one sector's chain covers at most
// The most a quick read ever stores. It has to follow kSectorSpan, since each sector lands at the
// start of the buffer.
constexpr uint32_t kQuickBuffer = 0x10000;
// Status bits 2 to 7; bits 0 and 1 change with the write cycle and are left out of comparisons.
constexpr uint32_t kProtBits = 0xFC;

// On this CPU type the protection mask is replaced by 0. _lock_digital_key and lock_checked both
// ask here and must agree, or the read-back would fail.
bool denverton() { return bootldr_get_x86_type() == 3; }

// A null cb is simply skipped, so callers need no test of their own.
void progress(bootldr_spidrv_cb_t *cb, void *ctx, uint32_t type, uint32_t done, uint32_t total) {
    if (cb) swd_flash_progress(cb->progress_cb, ctx, type, done, total);
}

// The common checks of the erase, program and read operations.
int32_t check(uint32_t instance, bool read) {
    // Has to run before flash_info is indexed: only instances 0 and 1 have a record.
    if (instance >= 2) {
        BL_DBG("Invalid instance %d\n\n", instance);
        return kEINVAL;
    }
    const bootldr_flash_info_t &fi = flash_info[instance];
    // These limits carry the arithmetic below. A sector count within the maximum keeps
    // sector_offsets in bounds, a non-zero count allows the division in sector_size, and a flash
    // at least as large as the count makes that size 1 or more, so offsets can be divided by it.
    // The read flag only picks the message.
    if (fi.found != 1 || fi.sector_count == 0 || fi.sector_count > BOOTLDR_MAX_SECTORS || fi.flash_size < fi.sector_count) {
        if (read) BL_ERR("Flash not found or intialized %d\n\n", instance);
        else BL_ERR("Flash device not found or initialzed %d\n\n", instance);
        return kEINVAL;
    }
    return 0;
}

uint32_t sector_size(const bootldr_flash_info_t &fi) { return fi.flash_size / fi.sector_count; }

// Bytes a sector's chain covers: from the sector's start, at most 64 KiB, never past the flash.
uint32_t span(const bootldr_flash_info_t &fi, uint32_t sector) {
    // The inner minimum keeps the subtraction from wrapping: an offset at or past the end of the
    // flash yields 0 bytes. For 0x1000000 bytes in 256 sectors, the last sector at 0xFF0000 yields
    // 0x10000.
    const uint64_t off = fi.sector_offsets[sector];
    return static_cast<uint32_t>(std::min<uint64_t>({sector_size(fi), kSectorSpan, fi.flash_size - std::min<uint64_t>(off, fi.flash_size)}));
}

// A chip that ignored an erase (write enable refused, a protected range, a failing array) answers
// nothing the controller sees: only reading the sector back shows it.
int32_t blank_check(uint32_t instance, uint32_t off, uint32_t len) {
    // Erased NOR cells read as ones, so the first byte other than 0xFF ends the check with EIO. A
    // failed read passes on its own code instead.
    uint32_t words[kChunk / 4];
    for (uint32_t at = 0; at < len; at += kChunk) {
        const uint32_t n = std::min(kChunk, len - at);
        if (int32_t rc = _spi_read(instance, off + at, n, words)) return rc;
        // Viewed as bytes so that the message names the exact address, and so that a short last
        // chunk is checked for its n bytes only.
        const auto *b = reinterpret_cast<const uint8_t *>(words);
        for (uint32_t i = 0; i < n; ++i) {
            if (b[i] != 0xFF) {
                BL_ERR("Flash inst %d not erased at 0x%x (0x%02x)\n", instance, off + at + i, b[i]);
                return EIO;
            }
        }
    }
    return 0;
}

} // namespace

// Re-protection that took: the protection bits read back must be those written (WIP and WEL
// follow the cycle). A status write the chip ignored would leave the flash open behind a 0.
int32_t bootflash::lock_checked(uint32_t instance, uint8_t mask) {
    // This call answers 0 whatever happened, which is why the status is read back below.
    _lock_digital_key(instance, mask);
    const uint32_t want = denverton() ? 0 : mask;
    uint32_t st = 0;
    if (int32_t rc = _sw_read_status(instance, &st)) return rc;
    // XOR leaves the differing bits. Mask 0x3C with status 0x3E leaves 0x02, which is masked away;
    // status 0x00 leaves 0x3C and gives EIO.
    if ((st ^ want) & kProtBits) {
        BL_ERR("Flash inst %d status reads 0x%x after writing the mask 0x%x\n", instance, st, want);
        return EIO;
    }
    return 0;
}

namespace {

// Runs erase, unlock, write and relock in that order, because programming can only turn ones into
// zeros. The image is indexed by flash offset and its length is not known here, so callers answer
// for its covering the flash.
int32_t program(uint32_t instance, bootldr_spidrv_cb_t *cb, void *ctx, const uint8_t *image, uint8_t mask) {
    bootldr_flash_info_t &fi = flash_info[instance];
    // Option 1 leaves the flash unlocked after the erase, since the writes follow at once.
    int32_t rc = _arch_erase_flash(instance, cb, ctx, mask, 1);
    BL_DBG("erase_flash rc %d for inst %d \n", rc, instance);
    if (rc) return rc;
    _unlock_digital_key(instance, 0);
    BL_DBG("===Programming======.... \n");
    // The erase closed the controller's write gate when it finished, so it is opened again here.
    x86_bios_pch_write_enable();
    uint32_t words[kChunk / 4];
    for (uint32_t j = 0; j < fi.sector_count; ++j) {
        const uint32_t off = fi.sector_offsets[j];
        BL_DBG("Sector: 0x%08x (Offset for this sector:0x%08x), Image offset: 0x%08x\n\n", j, off, off);
        const uint32_t len = span(fi, j);
        for (uint32_t at = 0; at < len; at += kChunk) {
            const uint32_t n = std::min(kChunk, len - at);
            // Going through words hands _spi_write an aligned buffer whatever the alignment of
            // image.
            std::memcpy(words, image + off + at, n);
            rc = _spi_write(instance, off + at, n, words);
            if (rc) {
                BL_DBG("\n* Programming failed for inst %d, rc %d *\n\n", instance, rc);
                return rc;
            }
        }
        if (cb && cb->progress_cb) {
            BL_DBG("Callback to process the progress with type WR, sect = %d, iter = %d no_of_sect = %d\n", j, j + 1,
                   fi.sector_count);
            progress(cb, ctx, PROGRAM, j + 1, fi.sector_count);
        }
    }
    if (cb && cb->progress_cb) {
        BL_DBG("Callback to process the progress with type READ, sect = %d, iter = %d no_of_sect = %d\n", fi.sector_count,
               fi.sector_count, fi.sector_count);
        progress(cb, ctx, PROGRAM, fi.sector_count, fi.sector_count);
    }
    // The relock is itself a status write, so it comes before the write gate is closed.
    rc = lock_checked(instance, mask);
    x86_bios_pch_write_disable();
    BL_DBG("\n *Programmed size: 0x%x, rc %d \n\n", fi.flash_size, rc);
    return rc;
}

} // namespace

extern "C" {

// Reads the chip's id, looks up its geometry in the part database and fills info, which check()
// later relies on. The ids are stored before the lookup, so a refused part still shows them.
int32_t _sw_identify_flash(uint32_t instance, bootldr_flash_info_t *info, char *buf, uint32_t size) {
    if (!info) {
        BL_DBG("Null flash info ptr passed for  inst = %d\n\n", instance);
        return kEINVAL;
    }
    uint32_t scratch[kChunk / 4];
    _spi_read(instance, 0, kChunk, scratch); // its first access completes the controller set-up
    BL_DBG("opcode_typ_config: 0x%x opcode_menu_config 0x%x reg_soft 0x%x flash_clock 0x%x g_hw_seq %d\n",
           bootldr_pch_regs.opcode_typ_config, bootldr_pch_regs.opcode_menu_config, bootldr_pch_regs.reg_soft,
           bootldr_pch_regs.flash_clock, g_hw_seq);
    uint32_t raw = 0;
    int32_t rc = pre_acc(instance, &raw);
    if (rc) return rc;
    // The id arrives lowest byte first. Raw 0x332211 gives vendor 0x11, type 0x22 and capacity
    // 0x33, so device_id is 0x2233, while the database key puts the bytes back in raw order.
    const uint32_t vendor = raw & 0xFF, type = (raw >> 8) & 0xFF, cap = (raw >> 16) & 0xFF;
    const uint32_t device = type << 8 | cap;
    BL_DBG("%s: raw RDID: 0x%x vendor_id:0x%x device_id:0x%x\n\n", "_sw_identify_flash", raw, vendor, device);
    info->vendor_id = vendor;
    info->device_id = device;
    // The geometry must fit the part's size. The product is taken in 64 bits, because 16 sectors
    // of 0x10000000 bytes would wrap to 0 in 32 bits.
    uint32_t ssize = 0, count = 0, fsize = 0;
    if (!spiflash_db_get_sector_info(vendor | type << 8 | cap << 16, &ssize, &count, &fsize, buf, size, 0)) {
        BL_ERR("Flash (Vendor Id = 0x%x Device Id = 0x%x Mem Type = 0x%x) is not enumerated \n", vendor, type, cap);
        return kEINVAL;
    }
    // The record holds 256 sector offsets: a larger part cannot be described, so it is refused.
    if (count == 0 || count > BOOTLDR_MAX_SECTORS || ssize == 0 || uint64_t{ssize} * count > fsize) {
        BL_ERR("Flash (Vendor Id = 0x%x Device Id = 0x%x) has %u sectors of 0x%x bytes: not supported\n", vendor, device, count, ssize);
        swd_flash_reason(buf, size, "%s SPI flash has %u sectors, more than %u", bootldr_inst_name(instance), count,
                         BOOTLDR_MAX_SECTORS);
        return kEINVAL;
    }
    // Set only once the geometry is accepted; a refusal leaves the field as it was.
    info->found = 1;
    BL_DBG("Flash with sector count = %d sector size = %d \n", count, ssize);
    info->sector_count = static_cast<uint16_t>(count);
    info->flash_size = fsize;
    // Sectors are uniform, so sector 3 of 0x10000 bytes starts at 0x30000. The product cannot
    // overflow, as the whole was checked against fsize.
    for (uint32_t i = 0; i < count; ++i) info->sector_offsets[i] = i * ssize;
    return 0;
}
int32_t _arch_identify_flash(uint32_t instance, bootldr_flash_info_t *info, char *buf, uint32_t size) {
    return _sw_identify_flash(instance, info, buf, size);
}

// Answers 0 without looking at the write's result; use lock_checked where the outcome matters.
int32_t _lock_digital_key(uint32_t instance, uint8_t mask) {
    const uint8_t v = denverton() ? 0 : mask;
    BL_DBG("Locking the Flash inst = %d with mask = 0x%x\n\n", instance, v);
    _sw_write_status(instance, v);
    return 0;
}

// Writes status 0, which clears the protection bits for the whole chip. The value parameter is
// only traced and the statuses read are not evaluated.
int32_t _unlock_digital_key(uint32_t instance, uint32_t value) {
    BL_DBG("Unlocking the Dig Key  inst = %d  val = 0x%x\n\n", instance, value);
    uint32_t st = 0;
    _sw_read_status(instance, &st);
    _sw_write_status(instance, 0);
    _sw_read_status(instance, &st);
    return 0;
}

int32_t _arch_unlock_entire_flash(uint32_t instance) {
    BL_DBG("Unlocking the Entire flash inst = %d \n\n", instance);
    uint32_t st = 0;
    _sw_write_status(instance, 0);
    _sw_read_status(instance, &st);
    return 0;
}
int32_t sup_x86_unlock_entire_flash(uint32_t instance) { return _arch_unlock_entire_flash(instance); }
int32_t _arch_unlock_status_reg(uint32_t instance) { return _unlock_digital_key(instance, 0); }
int32_t sup_x86_unlock_flash(uint32_t instance) { return _arch_unlock_status_reg(instance); }

// The option selects the locking around the erase: 1 unlocks but does not relock, 2 relocks but
// does not unlock first, and other values do both. The mask matters only when relocking.
int32_t _arch_erase_flash(uint32_t instance, bootldr_spidrv_cb_t *cb, void *ctx, uint8_t mask, uint32_t option) {
    if (int32_t rc = check(instance, false)) return rc;
    const bootldr_flash_info_t &fi = flash_info[instance];
    if (option != 2) _unlock_digital_key(instance, 0);
    BL_DBG("* Erasing the BIOS instance %d\n\n", instance);
    x86_bios_pch_write_enable();
    for (uint32_t j = 0; j < fi.sector_count; ++j) {
        BL_DBG("Sector: 0x%08x (Offset for this sector:0x%08x)\n\n", j, fi.sector_offsets[j]);
        int32_t rc = _flash_sector_erase(instance, fi.sector_offsets[j]);
        // Runs only after an erase that reported success, so an earlier error code is not
        // overwritten.
        if (rc == 0) rc = blank_check(instance, fi.sector_offsets[j], span(fi, j));
        if (rc) {
            BL_DBG("Sector erase for BIOS instance %d FAILED rc %d\n\n", instance, rc);
            return rc;
        }
        if (cb && cb->progress_cb) {
            BL_DBG("Callback to process the progress with type erase, sect = %d, iter = %d no_of_sect = %d\n", j, j, fi.sector_count);
            // Erase progress carries the zero-based index of the sector just finished: 0 to 255
            // for 256 sectors.
            progress(cb, ctx, ERASE, j, fi.sector_count);
        }
    }
    BL_DBG("* Erasing the BIOS instance %d Completed\n\n", instance);
    // Relocking comes before the write gate closes, as it writes the status register.
    const int32_t rc = option != 1 ? lock_checked(instance, mask) : 0;
    x86_bios_pch_write_disable();
    return rc;
}
int32_t sup_x86_erase_flash(uint32_t instance, bootldr_spidrv_cb_t *cb, void *ctx, uint8_t mask, uint32_t option) {
    return _arch_erase_flash(instance, cb, ctx, mask, option);
}

// Takes no image length: the caller must supply at least flash_size bytes.
// sup_x86_program_flash_bounded checks that.
int32_t _arch_program_flash(uint32_t instance, bootldr_spidrv_cb_t *cb, void *ctx, const uint8_t *image, uint8_t mask) {
    if (int32_t rc = check(instance, false)) return rc;
    if (!image) return kEINVAL;
    return program(instance, cb, ctx, image, mask);
}
int32_t sup_x86_program_flash(uint32_t instance, bootldr_spidrv_cb_t *cb, void *ctx, const uint8_t *image, uint8_t mask) {
    return _arch_program_flash(instance, cb, ctx, image, mask);
}

int32_t sup_x86_program_flash_bounded(uint32_t instance, bootldr_spidrv_cb_t *cb, void *ctx, const uint8_t *image,
                                      uint64_t image_len, uint8_t mask) {
    if (int32_t rc = check(instance, false)) return rc;
    // A longer image is accepted and its tail ignored. flash_size bytes are enough because span()
    // never reaches past the end of the flash.
    if (!image || image_len < flash_info[instance].flash_size) {
        BL_ERR("Image of 0x%llx bytes is shorter than the flash (0x%x)\n", static_cast<unsigned long long>(image_len),
               flash_info[instance].flash_size);
        return kEINVAL;
    }
    return program(instance, cb, ctx, image, mask);
}

// Erases the one sector that contains offset, which need not be aligned. cb is unused, so no
// progress is reported.
int32_t _arch_erase_sector(uint32_t instance, bootldr_spidrv_cb_t *cb, uint8_t mask, uint32_t offset) {
    (void)cb;
    if (int32_t rc = check(instance, false)) return rc;
    const bootldr_flash_info_t &fi = flash_info[instance];
    if (offset >= fi.flash_size) {
        BL_ERR("Sector offset 0x%x is beyond the flash (0x%x) of inst %d\n", offset, fi.flash_size, instance);
        return kEINVAL;
    }
    _unlock_digital_key(instance, 0);
    x86_bios_pch_write_enable();
    // Rounds down to the sector: with 0x10000-byte sectors, offset 0x12345 gives index 1 and the
    // erase starts at 0x10000.
    const uint32_t idx = offset / sector_size(fi);
    BL_DBG("* Erase Sector %d offset = 0x%x of  the BIOS instance %d\n\n", idx, fi.sector_offsets[idx], instance);
    if (int32_t rc = _flash_sector_erase(instance, fi.sector_offsets[idx])) return rc;
    if (int32_t rc = blank_check(instance, fi.sector_offsets[idx], span(fi, idx))) return rc;
    BL_DBG("* Sector erasing the BIOS instance %d Completed\n\n", instance);
    // The unlock above opened the whole chip, so mask has to describe the protection of the whole
    // chip, not of this sector.
    const int32_t rc = lock_checked(instance, mask);
    x86_bios_pch_write_disable();
    return rc;
}
int32_t sup_x86_erase_flash_sector(uint32_t instance, bootldr_spidrv_cb_t *cb, uint8_t mask, uint32_t offset) {
    return _arch_erase_sector(instance, cb, mask, offset);
}

// Reads whole sectors, either the entire flash or those touched by the window from start to end,
// both inclusive. A start and end of 0 mean the entire flash, so a window of just byte 0 cannot be
// asked for.
int32_t _arch_extract_flash(bootldr_spidrv_cb_t *cb, uint32_t instance, uint8_t *dst, void *ctx, uint32_t start, uint32_t end,
                            uint8_t quick) {
    if (int32_t rc = check(instance, true)) return rc;
    if (!dst) return kEINVAL;
    const bootldr_flash_info_t &fi = flash_info[instance];
    const uint32_t ssize = sector_size(fi);
    uint32_t first = 0, last = fi.sector_count - 1;
    if (start || end) {
        if (start > end || end >= fi.flash_size) {
            BL_ERR("Read window 0x%x-0x%x is outside the flash (0x%x) of inst %d\n", start, end, fi.flash_size, instance);
            return kEINVAL;
        }
        // The window is widened to sector borders: with 0x10000-byte sectors, 0x12345 to 0x2FFFF
        // reads sectors 1 and 2 in full.
        first = start / ssize;
        // The clamp matters when the size does not divide evenly: 10 bytes in 3 sectors give a
        // sector size of 3, and byte 9 would land on index 3 instead of 2.
        last = std::min<uint32_t>(end / ssize, fi.sector_count - 1u);
    }
    const uint32_t total = last - first + 1;
    uint32_t words[kChunk / 4];
    uint32_t n = 0;
    for (uint32_t j = first; j <= last; ++j) {
        const uint32_t off = fi.sector_offsets[j];
        // A quick read puts each sector at the start of dst, so the last one read remains.
        // Otherwise data goes to its flash offset, and dst must reach that far even for a small
        // window.
        const uint32_t dst_off = quick ? 0 : off;
        if (!quick) BL_DBG("Sector: 0x%08x (Offset for this sector:0x%08x), Image offset: 0x%08x\n\n", j, off, dst_off);
        if (cb && cb->progress_cb) {
            BL_DBG("Callback to process the progress with type READ, sect = %d, iter = %d no_of_sect = %d\n", j, n + 1, total);
            // Sent before the sector is read, so the count names the sector being started; the
            // call after the loop reports completion.
            progress(cb, ctx, FLASH_READ, n + 1, total);
        }
        ++n;
        const uint32_t len = span(fi, j);
        for (uint32_t at = 0; at < len; at += kChunk) {
            const uint32_t cnt = std::min(kChunk, len - at);
            if (int32_t rc = _spi_read(instance, off + at, cnt, words)) return rc;
            // Copies just cnt bytes, so dst may be unaligned and is not written beyond the
            // sector's span.
            std::memcpy(dst + dst_off + at, words, cnt);
        }
    }
    progress(cb, ctx, FLASH_READ, total, total);
    BL_DBG("* Extracted required image from flash *\n\n");
    return 0;
}

int32_t sup_x86_extract_flash(bootldr_spidrv_cb_t *cb, uint32_t instance, void *ctx, uint8_t *dst) {
    return _arch_extract_flash(cb, instance, dst, ctx, 0, 0, 0);
}

// dst needs room for one sector's span, at most 64 KiB, however many sectors the window touches.
int32_t sup_x86_extract_partial_quick(bootldr_spidrv_cb_t *cb, uint32_t instance, uint8_t *dst, void *ctx, uint32_t start,
                                      uint32_t end) {
    return _arch_extract_flash(cb, instance, dst, ctx, start, end, 1);
}

int32_t sup_x86_extract_flash_bounded(bootldr_spidrv_cb_t *cb, uint32_t instance, void *ctx, uint8_t *dst, uint64_t dst_len) {
    if (int32_t rc = check(instance, true)) return rc;
    // The full flash is stored at its own offsets, so dst must hold flash_size bytes. A null dst
    // is refused in _arch_extract_flash.
    if (dst_len < flash_info[instance].flash_size) {
        BL_ERR("Buffer of 0x%llx bytes is shorter than the flash (0x%x)\n", static_cast<unsigned long long>(dst_len),
               flash_info[instance].flash_size);
        return kEINVAL;
    }
    return _arch_extract_flash(cb, instance, dst, ctx, 0, 0, 0);
}

int32_t sup_x86_extract_partial_quick_bounded(bootldr_spidrv_cb_t *cb, uint32_t instance, uint8_t *dst, uint64_t dst_len,
                                              void *ctx, uint32_t start, uint32_t end) {
    if (int32_t rc = check(instance, true)) return rc;
    // This is the largest span a sector can have: 0x1000 bytes suffice for 0x1000-byte sectors,
    // and 0x10000 for sectors of 0x40000.
    if (dst_len < std::min<uint64_t>(kQuickBuffer, sector_size(flash_info[instance]))) return kEINVAL;
    return _arch_extract_flash(cb, instance, dst, ctx, start, end, 1);
}

} // extern "C"
