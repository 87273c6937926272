// SPI-flash information and status views, on both scopes for the card's own location: what each
// flash chip is, the images programmed in it, and its block protection and status register.
//
// A view reads the flash through the SPI-flash engine while holding the blocks of the devices it
// reads: the busy rule and the hold are one locked step, so no flash operation of the card starts
// between the busy test and the last read (nor runs beside them).
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "iofpga_lib.h"
#ifdef SWD_SPIFLASH_ENGINE
#include "flash_metadata.h"
#include "spiflash_parts.h"
#endif
#include "swd_core.h"
#include "swd_hal.h"
#include "swd_mgbl.h"
#include "swd_spiflash.h"
#include "swd_tracepoints.h"
#include "vtrace.h"

#define TP (SWD_TP_BASE_MGBL + 92 + __COUNTER__)
#define MGBL(...) vtrace_line(slotwarden_vtrace_mgbl, TP, __VA_ARGS__)

char swd_mgbl_sf_info_text[SWD_MGBL_SF_INFO_LINES][SWD_MGBL_SF_LINE];
char swd_mgbl_sf_status_text[SWD_MGBL_SF_STATUS_LINES][SWD_MGBL_SF_LINE];

#ifdef SWD_SPIFLASH_ENGINE
swd_mgbl_sf_io_t swd_mgbl_sf_io = {swd_spiflash_read_identification, swd_spiflash_read_id_and_status,
                                   swd_spiflash_read_metadata, swd_fpd_get_image_metadata};
#else
swd_mgbl_sf_io_t swd_mgbl_sf_io = {};
#endif

namespace {

enum : uint32_t {
    kTagIofpgaInfo = 0x194677ce,
    kTagIofpgaStatus = 0x675182f3,
    kTagBootInfo = 0x57c9ca63,
    kTagBootStatus = 0x46b9db34,
    kTagLocation = 0x19896d29,
};

constexpr const char *kBusy = "ERROR: SPI flash is busy handling another operation, please retry later.";
constexpr const char *kFull = "ERROR: Not enough buffer to display all entries";
[[maybe_unused]] constexpr const char *kNoFlash = "ERROR: SPI flash access is not built for this card";
constexpr uint32_t kErrLen = 256;

// One request's text: lines from *n on, never past cap. Once full, nothing more is written.
class Lines {
public:
    Lines(char (*buf)[SWD_MGBL_SF_LINE], uint32_t cap, uint32_t *n) : buf_(buf), cap_(cap), n_(n) {}
    bool full() const { return *n_ >= cap_; }
    // A longer line is cut at the line's size, as every line of the text is.
    __attribute__((format(printf, 2, 3))) bool add(const char *fmt, ...) {
        if (full()) return false;
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf_[*n_], SWD_MGBL_SF_LINE, fmt, ap);
        va_end(ap);
        ++*n_;
        return true;
    }
    bool put(const char *text) { return add("%s", text); }
    // The last line says that the rest did not fit, and the text ends there.
    int overflow() {
        if (*n_ > cap_) *n_ = cap_;
        if (*n_ == 0) return -1;
        snprintf(buf_[*n_ - 1], SWD_MGBL_SF_LINE, "%s", kFull);
        *n_ = cap_;
        return -1;
    }

private:
    char (*buf_)[SWD_MGBL_SF_LINE];
    uint32_t cap_;
    uint32_t *n_;
};

// I/O FPGA table slot 4: the device type of an instance.
uint32_t dev_type_of(uint32_t instance) {
    auto fn = iofpga_hal ? iofpga_hal->iofpga_hal_get_iofpga_dev_type : nullptr;
    return fn ? fn(instance) : 0;
}

#ifdef SWD_SPIFLASH_ENGINE
// The blocks of the devices a view reads, held while it reads them.
class Hold {
public:
    Hold(uint32_t slot, uint32_t mask) : slot_(slot), mask_(mask), held_(swd_spiflash_hold_blocks(slot, mask) == 0) {}
    ~Hold() {
        if (held_) swd_spiflash_release_blocks(slot_, mask_);
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    bool held() const { return held_; }

private:
    uint32_t slot_, mask_;
    bool held_;
};

uint32_t dev_bit(uint32_t dev_type) { return dev_type < SWD_SFOP_MAX ? 1u << dev_type : 0; }

// An operation block for a read outside any operation: the device and, when known, its entry.
sfop_cb_t read_block(uint32_t slot, uint32_t dev_type, const spiflash_map_entry_t *entry) {
    sfop_cb_t b{};
    b.slot = slot;
    b.dev_type = dev_type;
    b.map_entry = entry;
    return b;
}

uint32_t instance_of(uint32_t dev_type) {
    auto fn = iofpga_hal ? iofpga_hal->iofpga_hal_get_iofpga_inst : nullptr;
    return fn ? fn(dev_type) : 0;
}

bool backup(const swd_card_info_t &card, uint32_t instance) { return card.iofpga[instance].running_backup != 0; }

// Whether the entry's copy is the one the hardware runs.
const char *active_text(const swd_card_info_t &card, uint32_t dev_type, bool trz) {
    bool active = false;
    switch (dev_type) {
    case 0: active = trz || !backup(card, 0); break;
    case 1: active = !trz && backup(card, 0); break;
    case 2: active = !card.bootldr.running_backup; break;
    case 3: active = card.bootldr.running_backup; break;
    case 4: case 8: case 10: case 14: active = !backup(card, 1); break;
    case 5: case 9: case 11: active = backup(card, 1); break;
    case 6: active = !backup(card, 2); break;
    case 7: active = backup(card, 2); break;
    default: break;
    }
    return active ? "Active" : "";
}

bool metadata_kind(uint32_t kind) {
    return kind == SWD_SPMAP_IOFPGA || kind == SWD_SPMAP_MBFPGA || kind == SWD_SPMAP_DCFPGA ||
           kind == SWD_SPMAP_DBFPGA || kind == SWD_SPMAP_YPSIL;
}

// The entry's version line from the image metadata in its flash.
void metadata_line(Lines &t, const swd_card_info_t &card, const spiflash_map_entry_t &e, const char *name, bool trz) {
    sfop_cb_t b = read_block(card.slot, e.dev_type, &e);
    swd_fpga_flash_metadata md;
    char err[kErrLen] = "";
    if (swd_mgbl_sf_io.read_metadata(&b, instance_of(e.dev_type), reinterpret_cast<uint8_t *>(&md), err, sizeof err)) {
        t.add("%-24s  (%s)", name, err);
        return;
    }
    if (swd_fpga_validate_flash_metadata(&md, err, sizeof err) != 0) {
        // An entry without a metadata object has nothing to show.
        if (e.md_object_id != 0) t.add("%-24s  (%s)", name, err);
        return;
    }
    const uint32_t v = md.object_version, d = md.build_date;
    const char *sb = md.sb_signature_size ? "YES" : "NO", *active = active_text(card, e.dev_type, trz);
    if (md.object_ver_format == 1)
        t.add("%-24s   %2u.%02u.%-2u  %02u/%02u/%04u  %8u     %-3s    %s", name, (v >> 8) & 0xFF, v & 0xFF, v >> 24,
              (d >> 8) & 0xFF, d & 0xFF, d >> 16, md.object_size, sb, active);
    else
        t.add("%-24s   %2u.%02u     %02u/%02u/%04u  %8u     %-3s    %s", name, v >> 16, v & 0xFFFF, (d >> 8) & 0xFF,
              d & 0xFF, d >> 16, md.object_size, sb, active);
}

// The entry's version line from the installed-version query.
void installed_line(Lines &t, swd_card_info_t &card, const spiflash_map_entry_t &e, const char *name, bool trz,
                    uint8_t is_signed) {
    fpd_data_t fpd{};
    fpd.dev_type = e.dev_type;
    char err[kErrLen] = "";
    if (swd_mgbl_sf_io.get_image_metadata(&card, &fpd, err, sizeof err) != 0) {
        t.add("ERROR: Failed to get installed version info - %s", err);
        return;
    }
    // The installed-version readers give no third version part.
    const uint32_t third = 0, d = fpd.build_date;
    const char *sb = card.card_type == SWD_CARD_TYPE_RP || is_signed ? "YES" : "NO";
    const char *active = active_text(card, e.dev_type, trz);
    if (d != 0)
        t.add("%-24s   %2u.%02u.%-2u  %02u/%02u/%04u  %8u     %-3s    %s", name, fpd.inst_major, fpd.inst_minor, third,
              (d >> 8) & 0xFF, d & 0xFF, d >> 16, fpd.image_size, sb, active);
    else if (trz)
        t.add("%-24s   %2u.%02u.%-2u  %-10s  %-8s     %-3s    %s", name, fpd.inst_major, fpd.inst_minor, third, "N/A",
              "N/A", sb, active);
    else
        t.add("%-24s   %2u.%02u.%-2u  %-10s  %8u     %-3s    %s", name, fpd.inst_major, fpd.inst_minor, third, "N/A",
              fpd.image_size, sb, active);
}

#endif

// The location key of level as a slot with a card record; the trace when it names no slot.
swd_card_info_t *card_at(const swd_mgbl_keypath_t *kp, int level, char (&loc)[SWD_LOCATION_LEN], uint32_t *slot) {
    if (swd_mgbl_key_text(kp, level, loc, sizeof loc) != 0 || swd_mgbl_location_to_slot(loc, slot) != 0) {
        MGBL("[MGBL] ERROR: Invalid Location string %s\n", loc);
        return nullptr;
    }
    return swd_mgbl_card_of_slot(*slot);
}

using LinesFn = int (*)(uint32_t slot, uint32_t dev_type, uint32_t *line, const char *title);

// The I/O FPGA text: one device without a title, or every instance's under its device's name.
void iofpga_text(const swd_card_info_t &card, LinesFn fn, char (*buf)[SWD_MGBL_SF_LINE], uint32_t cap, uint32_t *n) {
    if (swd_spiflash_cli_unsupported_card(card.board_type)) {
        Lines(buf, cap, n).put("\nThis CLI is not supported for this card\n");
        return;
    }
    if (card.iofpga_inst_count == 1) {
        fn(card.slot, SWD_FPD_DEV_IOFPGA, n, nullptr);
        return;
    }
    // A count past the record's instances is no card's.
    const uint32_t count = card.iofpga_inst_count < SWD_IOFPGA_INST_MAX ? card.iofpga_inst_count : SWD_IOFPGA_INST_MAX;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t dev = dev_type_of(i);
        fn(card.slot, dev, n, swd_spiflash_device_name(card.slot, dev));
    }
}

} // namespace

extern "C" {

#ifdef SWD_SPIFLASH_ENGINE
int swd_mgbl_spiflash_info_lines(uint32_t slot, uint32_t dev_type, uint32_t *line, const char *title) {
    if (!line) return -1;
    Lines t(swd_mgbl_sf_info_text, SWD_MGBL_SF_INFO_LINES, line);
    if (t.full()) return t.overflow();
    swd_card_info_t *card = swd_mgbl_card_of_slot(slot);
    uint32_t count = 0;
    uint8_t is_signed = 0;
    const spiflash_map_entry_t *map =
        card ? swd_get_spiflash_map(card, dev_type, &count, &is_signed, nullptr) : nullptr;
    if (!map) {
        t.put("ERROR: Cannot find SPI flash map");
        return -1;
    }
    uint32_t mask = dev_bit(dev_type);
    for (uint32_t i = 0; i < count; i++)
        if (map[i].dev_type != SWD_SFOP_DEV_ALL) mask |= dev_bit(map[i].dev_type);
    Hold hold(slot, mask);
    if (!hold.held()) {
        t.put(kBusy);
        return -1;
    }
    sfop_cb_t b = read_block(slot, dev_type, nullptr);
    uint8_t id[4] = {};
    char err[kErrLen] = "";
    if (swd_mgbl_sf_io.read_identification(&b, id, err, sizeof err) == 0) {
        if (title) t.add("\n%s: \n", title);
        t.put("HW Info:");
        t.add("    Manufacturer ID: %s (0x%X)", spiflash_db_vendor_name_by_id(id[0]), unsigned(id[0]));
        t.add("    Device Type    : 0x%x", unsigned(id[1]));
        const uint32_t bytes = swd_spiflash_size_of_id(uint32_t(id[0]) | uint32_t(id[1]) << 8 | uint32_t(id[2]) << 16);
        t.add("    Device Size    : %d MB\n", int(bytes / 1024.0 / 1024.0));
    }
    t.put("Programmed Content:");
    t.put("                                                            Secure");
    t.put("                                                   Size     Boot");
    t.put("       Image Name          Version   Build Date   (bytes)   Enabled   Note");
    t.put("========================  =========  ==========  =========  =======  ======");
    const bool card_trz = swd_card_has_trz_fpga(card->board_type) != 0;
    bool trz = false;
    for (uint32_t i = 0; i < count; i++) {
        const spiflash_map_entry_t &e = map[i];
        if (e.dev_type == SWD_SFOP_DEV_ALL) continue;
        if (t.full()) return t.overflow();
        const uint32_t kind = swd_spiflash_map_type(e.dev_type);
        // From the trust-anchor FPGA's flash on, the entries are its copies.
        if (kind == SWD_SPMAP_IOFPGA && card_trz) trz = true;
        const char *name = e.image_name ? e.image_name : "";
        if (metadata_kind(kind) && !(kind == SWD_SPMAP_IOFPGA && card_trz))
            metadata_line(t, *card, e, name, trz);
        else
            installed_line(t, *card, e, name, trz, is_signed);
    }
    return 0;
}

int swd_mgbl_spiflash_status_lines(uint32_t slot, uint32_t dev_type, uint32_t *line, const char *title) {
    if (!line) return -1;
    Lines t(swd_mgbl_sf_status_text, SWD_MGBL_SF_STATUS_LINES, line);
    if (t.full()) return t.overflow();
    swd_card_info_t *card = swd_mgbl_card_of_slot(slot);
    Hold hold(slot, dev_bit(dev_type));
    if (!card || !hold.held()) {
        if (!t.put(kBusy)) return t.overflow();
        return -1;
    }
    sfop_cb_t b = read_block(slot, dev_type, nullptr);
    swd_spiflash_id_info_t info{};
    char err[kErrLen] = "";
    if (swd_mgbl_sf_io.read_id_and_status(&b, &info, err, sizeof err) != 0) {
        if (!t.add("ERROR: %s", err)) return t.overflow();
        return -1;
    }
    const uint8_t bits = info.status & info.mask;
    char note[64] = "";
    if (info.mask == 0)
        snprintf(note, sizeof note, "(Not Supported)");
    else if (bits != 0 && bits != info.mask)
        snprintf(note, sizeof note, "(Mask:0x%x wrong block protection config of 0x%x)", unsigned(info.mask),
                 unsigned(bits));
    const bool enabled = info.mask != 0 && bits != 0;
    const char *region = "N/A";
    if (enabled) {
        auto bp_type = swd_hal ? reinterpret_cast<hal_get_flash_bp_type_fn>(swd_hal->hal_get_flash_bp_type) : nullptr;
        char why[kErrLen] = "";
        region = spiflash_db_region(bp_type ? bp_type(card->board_type, dev_type, why, sizeof why)
                                            : uint32_t(SWD_BP_NONE));
    }
    uint8_t position = 0;
    char dip_err[kErrLen] = "";
    const bool dip = iofpga_hal && iofpga_hal->iofpga_hal_get_dip_switch_position &&
                     iofpga_hal->iofpga_hal_get_dip_switch_position(card->board_type, &position, dev_type, dip_err,
                                                                    sizeof dip_err) == 1;
    if (!dip) MGBL("[MGBL]: %s\n", dip_err);
    // A card of three or more devices needs more room than the text has: its end says so.
    bool ok = (!title || t.add("\n%s: \n", title)) && t.add("    Block Protection        : %s %s",
                                                                enabled ? "Enabled" : "Disabled", note) &&
              t.add("    Protected Region        : %s", region) &&
              t.add("    Write to Status Register: %s", (info.status & 0x80) ? "Disabled" : "Enabled") &&
              t.add("    Status Register         : 0x%x", unsigned(info.status)) &&
              (!dip || t.add("    DIP Switch Position     : %s", position ? "OPEN" : "CLOSE"));
    return ok ? 0 : t.overflow();
}

#else
// A build without the flash back ends reads no flash: each device says so.
int swd_mgbl_spiflash_info_lines(uint32_t, uint32_t, uint32_t *line, const char *) {
    if (!line) return -1;
    Lines t(swd_mgbl_sf_info_text, SWD_MGBL_SF_INFO_LINES, line);
    return t.put(kNoFlash) ? -1 : t.overflow();
}

int swd_mgbl_spiflash_status_lines(uint32_t, uint32_t, uint32_t *line, const char *) {
    if (!line) return -1;
    Lines t(swd_mgbl_sf_status_text, SWD_MGBL_SF_STATUS_LINES, line);
    return t.put(kNoFlash) ? -1 : t.overflow();
}
#endif

int swd_mgbl_get_object_spiflash_oper(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp) {
    const uint32_t tag = swd_mgbl_level_tag(kp, 0);
    char loc[SWD_LOCATION_LEN] = "";
    uint32_t slot = 0;
    if (tag == kTagLocation) {
        if (swd_mgbl_key_text(kp, 1, loc, sizeof loc) != 0 || swd_mgbl_location_to_slot(loc, &slot) != 0) {
            MGBL("[MGBL] ERROR: Invalid Location string %s\n", loc);
            mgmtdb_data_reply_not_found(tctx);
            return 0;
        }
        swd_mgbl_value_t v{};
        v.type = MGMTDB_T_STR;
        v.v.s = loc;
        if (mgmtdb_data_reply_value(tctx, &v) != 0) MGBL("[MGBL] ERROR: mgmtdb_data_reply failed\n");
        return 0;
    }
    const bool info = tag == kTagIofpgaInfo || tag == kTagBootInfo;
    if (!info && tag != kTagIofpgaStatus && tag != kTagBootStatus) {
        MGBL("[MGBL] ERROR: swd_mgbl_go_sf_info: default unknown case\n");
        const char *unknown = "unknown case";
        swd_mgbl_reply_lines(tctx, &unknown, 1, "swd_mgbl_get_object_spiflash_oper", nullptr);
        return 0;
    }
    swd_card_info_t *card = card_at(kp, 2, loc, &slot);
    if (!card) {
        mgmtdb_data_reply_not_found(tctx);
        return 0;
    }
    char(*buf)[SWD_MGBL_SF_LINE] = info ? swd_mgbl_sf_info_text : swd_mgbl_sf_status_text;
    const uint32_t cap = info ? SWD_MGBL_SF_INFO_LINES : SWD_MGBL_SF_STATUS_LINES;
    const LinesFn fn = info ? swd_mgbl_spiflash_info_lines : swd_mgbl_spiflash_status_lines;
    uint32_t n = 0;
    if (tag == kTagIofpgaInfo || tag == kTagIofpgaStatus) {
        iofpga_text(*card, fn, buf, cap, &n);
    } else {
        fn(slot, SWD_FPD_DEV_BOOTLDR, &n, info ? " Primary SPI Flash " : " Primary SPI Flash");
        fn(slot, SWD_FPD_DEV_BOOTLDR_BACKUP, &n, info ? " Backup SPI Flash " : " Backup SPI Flash");
    }
    const char *lines[SWD_MGBL_SF_INFO_LINES];
    for (uint32_t i = 0; i < n && i < cap; i++) lines[i] = buf[i];
    swd_mgbl_reply_lines(tctx, lines, n < cap ? n : cap, "swd_mgbl_get_object_spiflash_oper", loc);
    return 0;
}

} // extern "C"

static_assert(SWD_TP_BASE_MGBL + 92 + __COUNTER__ <= SWD_TP_END_MGBL, "trace-point block");
