// The operations on whole boot-loader flashes: the version-pattern search that validates an image
// and reads the version of a flash, program, erase and read with progress on both back ends, and
// the erase of the sector holding the version header.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "internal.h"

using namespace bootflash;

namespace {

constexpr uint32_t kInfoBuffer = 0x10000;
constexpr uint32_t kSocRereadOff = 0x1B0040, kSocRereadLen = 0xC0;
constexpr uint32_t kSocSector = 0x10000, kSocPage = 256, kSocProgressBytes = 25600;

struct Version {
    uint32_t major = 0, minor = 0, year = 0, month = 0, day = 0;
};

// A number as atoi reads it (spaces, a sign, digits up to the first non-digit), but never past
// the window: digits that run up to the window's end may continue beyond it, so they are refused,
// as is a text without digits.
bool number_at(const uint8_t *text, size_t len, size_t off, uint32_t &out) {
    size_t i = off;
    while (i < len && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    const size_t first = i;
    uint64_t v = 0;
    while (i < len && text[i] >= '0' && text[i] <= '9') {
        v = std::min<uint64_t>(v * 10 + (text[i] - '0'), 0xFFFFFFFFu);
        ++i;
    }
    if (i == first || i >= len) return false;
    out = static_cast<uint32_t>(neg ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v));
    return true;
}

// The search of one window: the pattern anywhere in it, the numbers at fixed offsets from its
// start (the window offset moves the start on the chipset back end only).
bool find_version(const uint8_t *window, size_t len, const bootldr_version_pattern *d, bool soc, Version &v) {
    if (!window || !d || !d->pattern) {
        BL_DBG("Invalid Argument return\n");
        return false;
    }
    const size_t skip = soc ? 0 : d->window_offset;
    if (skip >= len) return false;
    const uint8_t *text = window + skip;
    const size_t tlen = len - skip;
    const size_t plen = std::strlen(d->pattern);
    if (plen == 0 || plen > tlen || !memmem(text, tlen, d->pattern, plen)) return false;
    Version got;
    if (!number_at(text, tlen, d->major_offset, got.major) || !number_at(text, tlen, d->minor_offset, got.minor)) {
        BL_ERR("Pattern String Found without a version number\n");
        return false;
    }
    if (!soc) {
        // A date that cannot be read is no reason to refuse the version.
        if (!number_at(text, tlen, d->date_offset, got.month)) got.month = 0;
        if (!number_at(text, tlen, uint64_t{d->date_offset} + 3, got.day)) got.day = 0;
        if (!number_at(text, tlen, uint64_t{d->date_offset} + 6, got.year)) got.year = 0;
    }
    char shown[64];
    const size_t n = std::min<size_t>(tlen, sizeof shown - 1);
    size_t k = 0;
    for (; k < n && text[k]; ++k) shown[k] = static_cast<char>(text[k]);
    shown[k] = '\0';
    BL_DBG("Pattern String Found %s ver = %d.%d\n", shown, got.major, got.minor);
    v = got;
    return true;
}

// The SoC erase covers whole 64 KiB sectors from offset 0: those are read back. A chip that ignored
// the erase (write enable refused, a protected range, a failing array) shows only here.
int32_t soc_blank_check(spi_flash *f, uint32_t len) {
    if (!f || !f->read) return kEINVAL;
    std::vector<uint8_t> cur(kSocSector);
    const uint64_t end = (uint64_t{len} + kSocSector - 1) / kSocSector * kSocSector;
    for (uint64_t off = 0; off < end; off += kSocSector) {
        if (f->read(f, nullptr, nullptr, static_cast<uint32_t>(off), kSocSector, cur.data()) != 0 ||
            !std::all_of(cur.begin(), cur.end(), [](uint8_t b) { return b == 0xFF; })) {
            BL_ERR("ERASE: sector @ 0x%x is not erased\n", static_cast<uint32_t>(off));
            return -1;
        }
    }
    return 0;
}

void store(bootldr_spidrv_cb_t *cb, const Version &v) {
    cb->ver_major = v.major;
    cb->ver_minor = v.minor;
    cb->date_year = v.year;
    cb->date_month = v.month;
    cb->date_day = v.day;
}

bool valid_instance(uint32_t i) { return i <= 1; }

// The expected mask, and the status as read (0 when it could not be read). When the read fails
// (the identification did not answer), the mask read last, at initialisation or since, stands in:
// re-protecting with 0 would leave the flash open. Without one the operation cannot re-protect,
// and the read's code is returned for it to fail.
int32_t read_mask(bootldr_spidrv_cb_t *cb, uint32_t instance, uint8_t &mask, bool erase, uint8_t *status_out = nullptr) {
    uint8_t status = 0;
    char text[256] = "";
    int32_t rc = bootldr_flash_read_status_register(cb, instance, &status, &mask, text, sizeof text);
    if (status_out) *status_out = status;
    if (rc) {
        if (erase) BL_ERR("Failed get SPI flash BP mask for instance %d! (%s)\n", instance, text);
        else BL_ERR("Failed to get  SPI flash BP mask for instance %d! (%s)\n", instance, text);
        if (kept_mask(instance, mask)) {
            BL_ERR("Using the BP mask 0x%x read before for instance %d\n", mask, instance);
            return 0;
        }
    }
    return rc;
}

// Bits of a status register that protect something: BP0-BP2 on every part, and whatever bits the
// part's own mask uses (BP3, TB, SEC).
bool status_protects(uint8_t status, uint8_t mask) { return (status & (mask | 0x1C)) != 0; }

// Every byte equal to the first, and the first 0xFF: one library compare, not a loop per byte.
bool all_erased(const uint8_t *p, size_t n) { return n == 0 || (p[0] == 0xFF && std::memcmp(p, p + 1, n - 1) == 0); }

// Program of an image from flash offset 0 on the SoC back end that leaves alone what the flash
// holds already: each 64 KiB sector is read first; an identical sector is neither erased nor
// programmed, an erased one is only programmed, and pages of the image that are all 0xFF are not
// programmed. Every sector written is read back and compared. The progress calls are those of a
// plain erase and write of the whole length.
// Returns the failing erase's code in erase_rc, or the failing program's in write_rc.
void soc_program(spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, const uint8_t *image, uint32_t len, int32_t &erase_rc,
                 int32_t &write_rc) {
    erase_rc = write_rc = 0;
    const uint32_t sectors = (len + kSocSector - 1) / kSocSector;
    enum State : uint8_t { SAME, PROGRAM_ONLY, ERASE_PROGRAM };
    std::vector<State> state(sectors, ERASE_PROGRAM);
    std::vector<uint8_t> cur(kSocSector);
    for (uint32_t s = 0; s < sectors; ++s) {
        const uint32_t off = s * kSocSector, n = std::min(kSocSector, len - off);
        if (f->read(f, nullptr, nullptr, off, n, cur.data()) != 0) continue; // unknown: erase and program
        if (std::memcmp(cur.data(), image + off, n) == 0) state[s] = SAME;
        else if (all_erased(cur.data(), n)) state[s] = PROGRAM_ONLY;
    }
    for (uint32_t s = 0; s < sectors; ++s) {
        send_progress_report(cb, ctx, s, sectors, ERASE);
        if (state[s] != ERASE_PROGRAM) continue;
        erase_rc = f->erase(f, nullptr, nullptr, s * kSocSector, kSocSector);
        if (erase_rc) {
            BL_ERR("Failed to erase flash before write (rc = %d)\n", erase_rc);
            return;
        }
    }
    BL_DBG("Writing %d bytes to the SPI instance...%d\n", len, 0);
    uint32_t n = 0;
    const uint32_t total = len / kSocProgressBytes;
    for (uint32_t at = 0; at < len; at += kSocPage) {
        const uint32_t chunk = std::min(kSocPage, len - at);
        if (at % kSocProgressBytes == 0) send_progress_report(cb, ctx, n++, total, PROGRAM);
        if (state[at / kSocSector] == SAME || all_erased(image + at, chunk)) continue;
        write_rc = f->write(f, nullptr, nullptr, at, chunk, image + at);
        if (write_rc) return;
    }
    // A chip that took the commands without acting on them (write enable refused, a protected
    // range, a failing array) answers nothing wrong: only the read-back shows it.
    for (uint32_t s = 0; s < sectors; ++s) {
        if (state[s] == SAME) continue;
        const uint32_t off = s * kSocSector, n = std::min(kSocSector, len - off);
        if (f->read(f, nullptr, nullptr, off, n, cur.data()) != 0 || std::memcmp(cur.data(), image + off, n) != 0) {
            BL_ERR("Verify after write failed in the sector @ 0x%x\n", off);
            write_rc = -1;
            return;
        }
    }
}

// The chipset's whole-flash program, leaving alone what the flash holds already, as on the SoC:
// every sector is read first (64-byte cycles); an identical one is neither erased nor programmed,
// an erased one only programmed, and 64-byte chunks that are all 0xFF are not programmed. Every
// sector written is read back and compared: the controller reports nothing of a chip that ignored
// its cycles. Status register and BIOS write enable are handled, and progress reported, as by the
// plain program (erase 0..n-1, program 1..n, then n once more).
int32_t x86_program(bootldr_spidrv_cb_t *cb, void *ctx, uint32_t instance, const uint8_t *image, uint32_t len, uint8_t mask) {
    const bootldr_flash_info_t &fi = flash_info[instance];
    if (fi.sector_count == 0 || fi.sector_count > BOOTLDR_MAX_SECTORS || fi.flash_size < fi.sector_count) return kEINVAL;
    if (len < fi.flash_size) {
        BL_ERR("Image of 0x%x bytes is shorter than the flash (0x%x)\n", len, fi.flash_size);
        return kEINVAL;
    }
    // The whole flash is programmed from the image: a longer image would lose its tail.
    if (len > fi.flash_size) {
        BL_ERR("Image of 0x%x bytes is longer than the flash (0x%x)\n", len, fi.flash_size);
        return kEINVAL;
    }
    const uint32_t count = fi.sector_count;
    const uint32_t span = std::min(fi.flash_size / count, kSocSector);
    constexpr uint32_t kCycle = 64;
    uint32_t words[kCycle / 4];
    std::vector<uint8_t> cur(span);
    auto read_sector = [&](uint32_t off) -> int32_t {
        for (uint32_t at = 0; at < span; at += kCycle) {
            if (int32_t rc = _spi_read(instance, off + at, kCycle, words)) return rc;
            std::memcpy(cur.data() + at, words, kCycle);
        }
        return 0;
    };
    auto progress = [&](uint32_t type, uint32_t done) {
        if (cb->progress_cb) cb->progress_cb(ctx, type, done, count);
    };
    enum State : uint8_t { SAME, PROGRAM_ONLY, ERASE_PROGRAM };
    std::vector<State> state(count, ERASE_PROGRAM);
    _unlock_digital_key(instance, 0);
    x86_bios_pch_write_enable();
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t off = fi.sector_offsets[j];
        if (int32_t rc = read_sector(off)) return rc;
        if (std::memcmp(cur.data(), image + off, span) == 0) state[j] = SAME;
        else if (all_erased(cur.data(), span)) state[j] = PROGRAM_ONLY;
    }
    BL_DBG("* Erasing the BIOS instance %d\n\n", instance);
    for (uint32_t j = 0; j < count; ++j) {
        if (state[j] == ERASE_PROGRAM) {
            if (int32_t rc = _flash_sector_erase(instance, fi.sector_offsets[j])) {
                BL_DBG("Sector erase for BIOS instance %d FAILED rc %d\n\n", instance, rc);
                return rc;
            }
        }
        progress(ERASE, j);
    }
    BL_DBG("===Programming======.... \n");
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t off = fi.sector_offsets[j];
        for (uint32_t at = 0; state[j] != SAME && at < span; at += kCycle) {
            if (all_erased(image + off + at, kCycle)) continue;
            std::memcpy(words, image + off + at, kCycle);
            if (int32_t rc = _spi_write(instance, off + at, kCycle, words)) {
                BL_DBG("\n* Programming failed for inst %d, rc %d *\n\n", instance, rc);
                return rc;
            }
        }
        progress(PROGRAM, j + 1);
    }
    progress(PROGRAM, count);
    for (uint32_t j = 0; j < count; ++j) {
        if (state[j] == SAME) continue;
        const uint32_t off = fi.sector_offsets[j];
        if (int32_t rc = read_sector(off)) return rc;
        if (std::memcmp(cur.data(), image + off, span) != 0) {
            BL_ERR("Verify after write failed in the sector @ 0x%x\n", off);
            return -1;
        }
    }
    const int32_t rc = lock_checked(instance, mask);
    x86_bios_pch_write_disable();
    BL_DBG("\n *Programmed size: 0x%x, rc %d \n\n", fi.flash_size, rc);
    return rc;
}

} // namespace

extern "C" {

int32_t bootldr_find_version(const uint8_t *window, size_t len, const bootldr_version_pattern *desc, uint8_t soc,
                             uint32_t *major, uint32_t *minor) {
    Version v;
    if (!find_version(window, len, desc, soc != 0, v)) return 0;
    if (major) *major = v.major;
    if (minor) *minor = v.minor;
    return 1;
}

int32_t bootldr_validate_image(bootldr_spidrv_cb_t *cb, const uint8_t *image, uint32_t image_len, int *major, int *minor) {
    if (!cb || !image) {
        BL_ERR("Validate Image: no control block or no image\n");
        return BOOTLDR_IMAGE_REFUSED;
    }
    const bootldr_version_pattern *d = cb->ver_pattern;
    if (!d) {
        BL_ERR("Validate Image: no version pattern for this card, validation skipped\n");
        return BOOTLDR_IMAGE_NO_PATTERN;
    }
    BL_DBG("Validating the image file\n\n");
    bool searched = false;
    const bootldr_version_pattern *windows[2] = {d, d->alternate};
    for (const bootldr_version_pattern *p : windows) {
        if (!p) break;
        Version v;
        if (p->start_offset >= p->end_offset || p->end_offset > image_len) {
            BL_ERR("Validate Image: window 0x%x-0x%x is outside the image of %u bytes\n", p->start_offset, p->end_offset, image_len);
        } else {
            searched = true;
            if (find_version(image + p->start_offset, p->end_offset - p->start_offset, p, cb->soc_spi != 0, v)) {
                if (p == d) BL_DBG("Validate Image: Version info found with default location \n");
                else BL_DBG("Validate Image: Version info found in alternate location \n");
                if (major) *major = static_cast<int>(v.major);
                if (minor) *minor = static_cast<int>(v.minor);
                return BOOTLDR_IMAGE_VALID;
            }
        }
        if (p == d) BL_ERR("Pattern String Not Found \n");
    }
    if (!searched) return BOOTLDR_IMAGE_REFUSED;
    BL_DBG("Validate Image: Version info not found. Invalid Image \n");
    return 0;
}

int32_t bootldr_get_info(uint32_t instance, bootldr_spidrv_cb_t *cb, char *buf, uint32_t size) {
    if (!cb || !cb->ver_pattern || !buf || !valid_instance(instance)) return kEINVAL;
    if (cb->initialised != 1) {
        BL_ERR("%s SPI flash interface not initialized\n", bootldr_inst_name(instance));
        swd_flash_reason(buf, size, "SPI Flash not initialized for %s", bootldr_inst_name(instance));
        return kEINVAL;
    }
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[kInfoBuffer]);
    if (!data) {
        BL_ERR("GET_INFO: Unable to allocate the read memory buffer!\n");
        return kEINVAL;
    }
    const bootldr_version_pattern *d = cb->ver_pattern;
    Selection sel(cb, instance);
    if (sel.rc()) {
        BL_ERR("GET_INFO: Failed to select flash instance %d\n", instance);
        return kEINVAL;
    }
    Version v;
    bool found = false;
    auto report = [&](uint32_t at) {
        if (found) {
            BL_ERR(" Version String found at 0x%x\n", at);
            store(cb, v);
        } else {
            BL_ERR(" Version String Not Found at 0x%x\n", at);
            store(cb, Version{});
        }
    };
    if (cb->soc_spi) {
        // The window is read into the 64 KiB buffer: a longer one cannot be.
        if (d->end_offset <= d->start_offset || d->end_offset - d->start_offset > kInfoBuffer) {
            BL_ERR("GET_INFO: version window 0x%x-0x%x does not fit the read buffer\n", d->start_offset, d->end_offset);
            swd_flash_reason(buf, size, "version window of %s SPI flash does not fit the read buffer", bootldr_inst_name(instance));
            return kEINVAL;
        }
        const uint32_t len = d->end_offset - d->start_offset;
        if (!flash || !flash->read || flash->read(flash, cb, nullptr, d->start_offset, len, data.get()) != 0) {
            BL_ERR("GET_INFO: Failed to read the SPI flash inst %d\n", instance);
            return kEINVAL;
        }
        BL_DBG("GET_INFO:: Read of SPI flash inst %d done\n", instance);
        found = find_version(data.get(), len, d, true, v);
        if (!found) {
            if (flash->read(flash, cb, nullptr, kSocRereadOff, kSocRereadLen, data.get()) != 0) {
                BL_ERR("Failed to re-read the SPI flash inst %d\n", instance);
                return kEINVAL;
            }
            BL_DBG("Get Info: Re-read of SPI flash inst %d done\n", instance);
            found = find_version(data.get(), kSocRereadLen, d, true, v);
        }
        report(d->window_offset);
        return 0;
    }
    // Chipset: the sector holding the window lands at the buffer's start.
    const bootldr_flash_info_t &fi = flash_info[instance];
    auto sector_data = [&] {
        const uint32_t ss = fi.sector_count ? fi.flash_size / fi.sector_count : 0;
        return std::min<uint32_t>(ss ? ss : kInfoBuffer, kInfoBuffer);
    };
    BL_DBG(" Extracting default version info @ 0x%x \n", d->start_offset);
    int32_t rc = sup_x86_extract_partial_quick_bounded(cb, instance, data.get(), kInfoBuffer, nullptr, d->start_offset, d->end_offset);
    if (rc) {
        BL_ERR("Failed to read the SPI flash inst %d @ 0x%x\n", instance, d->start_offset);
        return rc;
    }
    found = find_version(data.get(), sector_data(), d, false, v);
    cb->ver_location = d->start_offset;
    report(d->window_offset);
    if (!found && d->alternate) {
        const bootldr_version_pattern *a = d->alternate;
        BL_DBG(" Extracting alternate version info @ 0x%x \n", a->start_offset);
        rc = sup_x86_extract_partial_quick_bounded(cb, instance, data.get(), kInfoBuffer, nullptr, a->start_offset, a->end_offset);
        if (rc) {
            BL_ERR("Failed to read the SPI flash inst %d @0x%x\n", instance, a->start_offset);
            return rc;
        }
        found = find_version(data.get(), sector_data(), a, false, v);
        cb->ver_location = a->start_offset;
        report(a->window_offset);
    }
    return 0;
}

int32_t bootldr_flash_write_progress(bootldr_spidrv_cb_t *cb, void *ctx, uint32_t instance, const uint8_t *image, uint32_t len,
                                     char *buf, uint32_t size) {
    if (!cb || !image || !buf || !valid_instance(instance)) return kEINVAL;
    const char *name = bootldr_inst_name(instance);
    if (cb->initialised != 1) {
        swd_flash_reason(buf, size, "%s SPI flash interface not initialized", name);
        return kEINVAL;
    }
    if (flash_info[instance].found != 1) {
        swd_flash_reason(buf, size, "%s Flash device not found or initialzed", name);
        return kEINVAL;
    }
    uint8_t mask = 0;
    if (int32_t rc = read_mask(cb, instance, mask, false)) {
        swd_flash_reason(buf, size, "failed to get the block-protection mask of the %s SPI flash (rc = %d)", name, rc);
        return kEINVAL;
    }
    const bool soc = cb->soc_spi != 0;
    int32_t rc = 0;
    {
        Selection sel(cb, instance);
        if (sel.rc()) {
            BL_ERR("Failed to select SPI flash instance %d!\n", instance);
            swd_flash_reason(buf, size, "faile to select %s SPI flash", name);
            rc = sel.rc();
        } else {
            BL_DBG("Programming %s BIOS\n", instance == 0 ? "Primary" : "Alternate");
            int32_t prog = 0;
            if (!soc) {
                BL_DBG("Writing %d bytes to the SPI instance...%d\n", len, instance);
                prog = x86_program(cb, ctx, instance, image, len, mask);
            } else {
                BL_DBG("Unprotecting flash:\n");
                if (!flash || !flash->protect) {
                    BL_ERR("No routine defined to unprotect the flash.Bailing out\n");
                    swd_flash_reason(buf, size, "no routine defined to unprotect the %s SPI flash", name);
                    rc = -1;
                } else if (flash->protect(flash, 0, 0) != 0) {
                    BL_ERR("unprotect failed\n");
                    swd_flash_reason(buf, size, "failed to unprotect the %s SPI flash", name);
                    rc = -1;
                } else {
                    int32_t erc = 0;
                    soc_program(flash, cb, ctx, image, len, erc, prog);
                    if (erc) {
                        swd_flash_reason(buf, size, "failed to erase the %s SPI flash before write operation (rc = %d)", name, erc);
                        rc = erc;
                    }
                }
            }
            if (prog) {
                BL_ERR("SPI write failed!!!\n");
                swd_flash_reason(buf, size, "failed to program the %s SPI flash before (rc = %d)", name, prog);
                rc = -1;
            }
        }
        if (rc) BL_ERR("!!! BIOS write prematurely finished due to an error. !!!\n");
        if (soc && flash && flash->protect) flash->protect(flash, 1, mask);
    }
    return rc;
}

int32_t bootldr_flash_erase_progress(uint32_t instance, uint32_t bp_option, bootldr_spidrv_cb_t *cb, void *ctx, char *buf,
                                     uint32_t size) {
    if (!buf) return kEINVAL;
    const char *name = bootldr_inst_name(instance);
    if (!cb) {
        swd_flash_reason(buf, size, "%s Boot info struct is NULL", name);
        return kEINVAL;
    }
    if (!valid_instance(instance)) return kEINVAL;
    if (cb->initialised != 1) {
        swd_flash_reason(buf, size, "%s SPI flash interface not initialized", name);
        return kEINVAL;
    }
    if (flash_info[instance].found != 1) {
        swd_flash_reason(buf, size, "%s Flash device not found or initialzed", name);
        return kEINVAL;
    }
    BL_DBG("Erasing %s BIOS to image file(BP option = 0x%x)\n", instance == 0 ? "Primary" : "Alternate", bp_option);
    uint8_t mask = 0, status = 0;
    if (int32_t rc = read_mask(cb, instance, mask, true, &status)) {
        swd_flash_reason(buf, size, "failed to get the block-protection mask of the %s SPI flash (rc = %d)", name, rc);
        return kEINVAL;
    }
    // Option 2 leaves the protection as it is: on a protected flash the chip would refuse the
    // erase. Refused here, before anything is erased.
    if (bp_option == 2 && status_protects(status, mask)) {
        BL_ERR("ERASE: %s flash is block-protected (status 0x%x), BP option 2 keeps it so\n", instance == 0 ? "Primary" : "Alternate",
               status);
        swd_flash_reason(buf, size, "%s SPI flash is block-protected (status 0x%x): an erase that keeps the protection cannot erase it",
                         name, status);
        return kEINVAL;
    }
    Selection sel(cb, instance);
    if (sel.rc()) {
        BL_ERR("ERASE: Failed to select flash instance %d\n", instance);
        return kEINVAL;
    }
    int32_t rc = 0;
    if (!cb->soc_spi) {
        rc = sup_x86_erase_flash(instance, cb, ctx, mask, bp_option);
        if (rc) BL_ERR("!!! BIOS Erase prematurely finished due to an error. !!!\n");
        return rc;
    }
    if (bp_option != 2) {
        BL_DBG("ERASE: Unprotecting flash:\n");
        if (!flash || !flash->protect) {
            BL_ERR("ERASE: No routine defined to unprotect the flash. Bailing out\n");
            rc = -1;
        } else if (flash->protect(flash, 0, 0) != 0) {
            BL_ERR("ERASE: unprotect failed\n");
            rc = -1;
        }
    }
    if (rc == 0) {
        rc = flash && flash->erase ? flash->erase(flash, cb, ctx, 0, cb->image_len) : kEINVAL;
        if (rc) {
            BL_ERR("ERASE: Failed to erase flash before write (rc = %d)\n", rc);
        } else if ((rc = soc_blank_check(flash, cb->image_len)) != 0) {
            swd_flash_reason(buf, size, "%s SPI flash not erased", name);
        } else {
            if (bp_option == 0 && flash->protect) flash->protect(flash, 1, mask);
            BL_DBG("Erasing of %d bytes from SPI instance...%d done\n", cb->image_len, instance);
        }
    }
    if (rc) {
        BL_ERR("!!! BIOS Erase prematurely finished due to an error. !!!\n");
        if (flash && flash->protect) flash->protect(flash, 1, mask);
    }
    return rc;
}

int32_t bios_extract_img(bootldr_spidrv_cb_t *cb, uint32_t instance, uint8_t *dst, uint32_t len, uint8_t soc, void *ctx, char *buf) {
    if (!dst || !cb || !buf || !valid_instance(instance)) return kEINVAL;
    Selection sel(cb, instance);
    if (sel.rc()) {
        BL_ERR("EXTRACT: Failed to select flash instance %d\n", instance);
        return -1;
    }
    int32_t rc;
    if (soc) {
        rc = flash && flash->read ? flash->read(flash, cb, ctx, 0, len, dst) : kEINVAL;
        if (rc) BL_ERR("EXTRACT: SPI Access Failed during Read operation\n");
    } else {
        // The chipset reads the whole flash: a shorter destination is refused.
        rc = sup_x86_extract_flash_bounded(cb, instance, ctx, dst, len);
        if (rc) BL_ERR("EXTRACT: X86 SPI Access Failed during Read operation\n");
    }
    return rc ? -1 : 0;
}

int32_t bootldr_flash_read_progress(bootldr_spidrv_cb_t *cb, void *ctx, uint32_t instance, uint8_t *dst, uint32_t len, char *buf,
                                    uint32_t size) {
    if (!cb || !buf || !valid_instance(instance)) return kEINVAL;
    const char *name = bootldr_inst_name(instance);
    if (cb->initialised != 1) {
        swd_flash_reason(buf, size, "%s SPI flash interfae not initialized", name);
        return kEINVAL;
    }
    if (flash_info[instance].found != 1) {
        swd_flash_reason(buf, size, "%s Flash device not found or initialzed", name);
        return kEINVAL;
    }
    BL_DBG("Extracting %s BIOS to image file\n", instance == 0 ? "Primary" : "Alternate");
    int32_t rc = bios_extract_img(cb, instance, dst, len, cb->soc_spi ? 1 : 0, ctx, buf);
    if (rc) BL_ERR("Extract image failed\n");
    else BL_DBG("Extract image Completed\n");
    return rc;
}

int32_t bootldr_flash_erase_sector(uint32_t instance, bootldr_spidrv_cb_t *cb, uint32_t offset) {
    if (!cb || !valid_instance(instance)) return kEINVAL;
    const char *tname = instance == 0 ? "Primary" : "Alternate";
    if (cb->initialised != 1) {
        BL_ERR("%s SPI flash interface not initialized\n", tname);
        return kEINVAL;
    }
    if (cb->soc_spi) {
        BL_ERR("%s Command not supported\n", tname);
        return kEINVAL;
    }
    BL_DBG("Erasing %s BIOS to image @ 0x%x \n", tname, offset);
    uint8_t mask = 0;
    if (read_mask(cb, instance, mask, true)) return kEINVAL;
    Selection sel(cb, instance);
    if (sel.rc()) {
        BL_ERR("ERASE: Failed to select flash instance %d\n", instance);
        return kEINVAL;
    }
    int32_t rc = sup_x86_erase_flash_sector(instance, cb, mask, offset);
    if (rc) BL_ERR("!!! BIOS Erase prematurely finished due to an error. !!!\n");
    return rc;
}

} // extern "C"
