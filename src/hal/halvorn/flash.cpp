// Flash layout of the family (slots 27, 28, 40, 42), the boot-loader control block with its
// running-version gate (36), and the ME region of the BIOS flash (50, 51).
#include <cerrno>
#include <cstdlib>

#include "bootflash.h"
#include "halvorn_internal.h"
#include "iofpga_lib.h"
#include "pqx7k_hal_common.h" // the SPI-flash map entry type, one for both families
#include "swd_seams.h"

// The flash libraries and the engine's progress callback live in the daemon's process.
extern "C" {
// Weak symbols: one that nothing in the process defines has a null address. The two functions
// called from here are tested before each call, while the progress callback is only stored in the
// control block and may be stored as null.
__attribute__((weak)) int32_t bootldr_spi_lib_init(bootldr_spidrv_cb_t *cb, char *buf, uint32_t size);
__attribute__((weak)) bool is_board_type_with_stats_fpga_upgradeable(uint32_t board_type);
__attribute__((weak)) void swd_process_iofpga_flash_progress_cb(void *ctx, uint32_t type, uint32_t done,
                                                                uint32_t total);
}

namespace halvorn {
namespace {

constexpr uint32_t kBoard20d = 0x6002020d;
constexpr uint32_t kBootldrSize = 0x1000000, kSpiBase = 0x1005000;
// Lengths of the metadata record and the signature, then the two partition sizes that FPGA_PAIR
// lays out.
constexpr uint32_t kMd = 117, kSig = 0x10000, kPart = 0x400000, kPart8 = 0x800000;
constexpr uint32_t kBootedBackup = 0x1000;
// Packed as major * 256 + minor, so 12 means version 0.12. The gate's trace text prints a literal
// "0." before this number, so a value of 256 or more would need that text changed too.
constexpr uint32_t kOldestLoader = 12;
// BP_NONE is 3 and not zero, so a result must be compared with it by name and not tested as a
// boolean.
enum : uint32_t { BP_LOWER = 1, BP_FULL = 2, BP_NONE = 3 };

// The two images of an I/O FPGA flash: backup below, primary above, each of part bytes with its
// metadata record and (signed) its signature at the end.
#define FPGA_PAIR(bname, pname, bdev, pdev, part, sig, fpd, bthread, pthread)                                       \
    {bname, 1, bdev, 0, part, kMd, (part) - 0x20000, (sig) ? kSig : 0, (sig) ? (part) - kSig : 0, nullptr, bthread}, \
    {                                                                                                              \
        pname, 2, pdev, part, part, kMd, 2 * (part) - 0x20000, (sig) ? kSig : 0, (sig) ? 2 * (part) - kSig : 0, fpd, \
            pthread                                                                                                \
    }

// With kPart the backup starts at 0, its metadata is at 0x3e0000 and its signature at 0x3f0000;
// the primary starts at 0x400000 with metadata at 0x7e0000 and signature at 0x7f0000. An unsigned
// pair keeps the metadata offsets and has zeros for the signature.
const spiflash_map_entry_t kCpuRpA[] = {FPGA_PAIR("CPU I/O FPGA (Backup)", "CPU I/O FPGA", 1, 0, kPart, true, "CPU-IOFPGA", 4, 0)};
// Differs from kCpuRpA only in the backup's last number. In the A, B and C maps that number equals
// the count that halvorn_hal_get_spiflash_map reports in fpd_count: 4 for variant a, 3 for b and
// c. Change the two together.
const spiflash_map_entry_t kCpuRpB[] = {FPGA_PAIR("CPU I/O FPGA (Backup)", "CPU I/O FPGA", 1, 0, kPart, true, "CPU-IOFPGA", 3, 0)};
// Offsets and sizes are all zero, so this map gives names, device numbers and thread numbers but
// no layout. The signed flag comes from map_of and cannot be derived from these entries.
const spiflash_map_entry_t kCpuC[] = {{"CPU I/O FPGA (Backup)", 1, 1, 0, 0, 0, 0, 0, 0, nullptr, 3},
                                      {"CPU I/O FPGA", 2, 0, 0, 0, 0, 0, 0, 0, "CPU-IOFPGA", 0}};
const spiflash_map_entry_t kCpuA[] = {FPGA_PAIR("I/O FPGA (Backup)", "I/O FPGA", 1, 0, kPart, false, "CPU-IOFPGA", 4, 0)};
const spiflash_map_entry_t kCpuB[] = {FPGA_PAIR("I/O FPGA (Backup)", "I/O FPGA", 1, 0, kPart, false, "CPU-IOFPGA", 3, 0)};
const spiflash_map_entry_t kMbRpA[] = {FPGA_PAIR("MB I/O FPGA (Backup)", "MB I/O FPGA", 5, 4, kPart, true, "MB-IOFPGA", 4, 1)};
const spiflash_map_entry_t kMbRpB[] = {FPGA_PAIR("MB I/O FPGA (Backup)", "MB I/O FPGA", 5, 4, kPart, true, "MB-IOFPGA", 3, 1)};
// Twice the usual partition size: the primary starts at 0x800000 and the metadata records are at
// 0x7e0000 and 0xfe0000. The card type changes only the signed flag for this map, not its entries.
const spiflash_map_entry_t kMbC[] = {FPGA_PAIR("MB I/O FPGA (Backup)", "MB I/O FPGA", 5, 4, kPart8, false, "MB-IOFPGA", 3, 1)};
const spiflash_map_entry_t kMbA[] = {FPGA_PAIR("MB I/O FPGA (Backup)", "MB I/O FPGA", 5, 4, kPart, false, "MB-IOFPGA", 4, 1)};
const spiflash_map_entry_t kMbB[] = {FPGA_PAIR("MB I/O FPGA (Backup)", "MB I/O FPGA", 5, 4, kPart, false, "MB-IOFPGA", 3, 1)};
const spiflash_map_entry_t kDcRp[] = {FPGA_PAIR("DC I/O FPGA (Backup)", "DC I/O FPGA", 7, 6, kPart, true, "DC-IOFPGA", 4, 2)};
const spiflash_map_entry_t kDc[] = {FPGA_PAIR("DC I/O FPGA (Backup)", "DC I/O FPGA", 7, 6, kPart, false, "DC-IOFPGA", 4, 2)};
#undef FPGA_PAIR
// A loader image fills its device from offset 0, so primary and backup are on separate devices, 2
// and 3. That is why they have separate one-entry maps and not a pair.
const spiflash_map_entry_t kLoaderA[] = {{"Bootloader", 0, 2, 0, kBootldrSize, 0, 0, 0, 0, "Bootloader", 3}};
const spiflash_map_entry_t kLoaderB[] = {{"Bootloader", 0, 2, 0, kBootldrSize, 0, 0, 0, 0, "Bootloader", 2}};
const spiflash_map_entry_t kLoaderBackupA[] = {{"Bootloader (Backup)", 0, 3, 0, kBootldrSize, 0, 0, 0, 0, nullptr, 4}};
const spiflash_map_entry_t kLoaderBackupB[] = {{"Bootloader (Backup)", 0, 3, 0, kBootldrSize, 0, 0, 0, 0, nullptr, 3}};
// FPGA_PAIR does not fit here: the images start 0x2000000 apart but are 0x1000000 long, and each
// metadata record is 0x20000 below the end of its 0x2000000 half, not of the image.
const spiflash_map_entry_t kStats[] = {
    {"STATS FPGA (Backup)", 11, 13, 0, 0x1000000, kMd, 0x1fe0000, 0, 0, nullptr, 4},
    {"STATS FPGA", 12, 12, 0x2000000, 0x1000000, kMd, 0x3fe0000, 0, 0, "MB-STATSFPGA", 3},
};

// Variant a is a system with three FPGA instances, c is kBoard20d asking for the CPU or MB FPGA
// map, and b is everything else.
enum class Variant { a, b, c };

// A view of one static table, so there is nothing to free. A null e means that the kind has no
// map.
struct Map {
    const spiflash_map_entry_t *e;
    uint32_t n;
    uint8_t is_signed;
};
// Takes the array by reference so that the entry count comes from its type and follows any entry
// added to a table.
template <size_t N> Map map(const spiflash_map_entry_t (&e)[N], bool is_signed) { return {e, uint32_t(N), uint8_t(is_signed)}; }

// Picks the table by kind, then by variant and card type. The DC map depends on the card type
// alone, the loader maps on the variant alone, and the statistics map on neither.
Map map_of(uint32_t kind, bool rp, Variant v) {
    switch (kind) {
    case SPMAP_IOFPGA:
        if (v == Variant::c) return map(kCpuC, true);
        if (rp) return v == Variant::a ? map(kCpuRpA, true) : map(kCpuRpB, true);
        return v == Variant::a ? map(kCpuA, false) : map(kCpuB, false);
    case SPMAP_MBFPGA:
        if (v == Variant::c) return map(kMbC, rp);
        if (rp) return v == Variant::a ? map(kMbRpA, true) : map(kMbRpB, true);
        return v == Variant::a ? map(kMbA, false) : map(kMbB, false);
    case SPMAP_DCFPGA: return rp ? map(kDcRp, true) : map(kDc, false);
    case SPMAP_BOOTLDR: return v == Variant::a ? map(kLoaderA, true) : map(kLoaderB, true);
    case SPMAP_BOOTLDR_BACKUP: return v == Variant::a ? map(kLoaderBackupA, true) : map(kLoaderBackupB, true);
    case SPMAP_STATSFPGA: return map(kStats, true);
    default: return {nullptr, 0, 0};
    }
}

// A missing library table or function gives 0. Callers compare the count with 3, so they then take
// the layout and list for smaller systems.
uint32_t inst_count() {
    return (iofpga_hal && iofpga_hal->iofpga_hal_get_inst_count) ? iofpga_hal->iofpga_hal_get_inst_count() : 0;
}

#define PAT(name, text, s, e, at, maj, min, date, alt)                                                             \
    extern const bootldr_version_pattern name;                                                                     \
    const bootldr_version_pattern name = {text, s, e, at, maj, min, date, alt};
extern const bootldr_version_pattern kKesto2, kAmi2;
// The last argument links a second pattern with the same text but another flash range: kKesto
// covers 0xd80000 to 0xd81000 and leads to this one at 0xd90000. A null link ends the chain. The
// linked pattern is declared ahead of the one that points to it.
PAT(kKesto2, "Kesto BIOS", 0xd90000, 0xd91000, 0xdc, 13, 15, 25, nullptr)
PAT(kKesto, "Kesto BIOS", 0xd80000, 0xd81000, 0xdc, 13, 15, 25, &kKesto2)
PAT(kAmberholt, "Amberholt BIOS", 0xd90000, 0xd91000, 0xdc, 18, 20, 31, nullptr)
PAT(kAmi2, " American Megatrends, Inc. ", 0xa90000, 0xa9a000, 0x907c, 64, 66, 39, nullptr)
PAT(kAmi, " American Megatrends, Inc. ", 0xd50000, 0xd51000, 0x30, 64, 66, 39, &kAmi2)
#undef PAT

bool booted_backup() {
    // A failed register read gives false, which me_update_needed takes as booted from the primary.
    uint32_t v = 0;
    return reg_rd(R_BIOS_CONTROL, &v) == 0 && (v & kBootedBackup);
}

uint32_t running_me() {
    // Zero stands for an unreadable version, and me_update_needed does not count it as a
    // difference.
    uint32_t v = 0;
    return reg_rd(R_ME_VER, &v) == 0 ? v : 0;
}

bool is_loader(uint32_t dev_type) { return dev_type == FPD_BOOTLDR || dev_type == FPD_BOOTLDR_BACKUP; }

// The copy that the system did not boot from is updated even at the same version; the booted copy
// only when the versions differ. Booted from the primary with equal versions, FPD_BOOTLDR gives
// false and the backup gives true. A zero version on either side leaves only the boot side to
// decide. Any type other than FPD_BOOTLDR counts as the backup, so callers check is_loader first.
bool me_update_needed(uint32_t dev_type, uint32_t image_me) {
    const bool backup = booted_backup();
    const uint32_t running = running_me();
    const bool differ = image_me && running && image_me != running;
    if (dev_type == FPD_BOOTLDR) return backup || differ;
    return !backup || differ;
}

constexpr uint16_t kPortPost = 0x80, kPortSmi = 0xB2;
constexpr uint8_t kMeUnlock = 0xE0, kMeLock = 0xE1;
// Waits come only between attempts, so a failing unlock blocks its caller for five waits of 8
// seconds, about 40 seconds.
constexpr int kUnlockAttempts = 6;
constexpr uint32_t kUnlockWaitMs = 8000;

// Port access needs the process's I/O privilege: a refusal is answered, never ignored.
bool ports(bool on, bool post, char *buf, uint32_t size) {
    // The first refusal ends the test, so errno still belongs to the call that failed when the
    // message is built.
    if ((post && swd_ioperm(kPortPost, 1, on) != 0) || swd_ioperm(kPortSmi, 1, on) != 0) {
        // Only a request for access writes a reason. Releases pass a null buffer and ignore the
        // result.
        if (on) set_reason(buf, size, "ME unlock: no access to I/O ports 0x80/0xB2: %s", strerror(errno));
        return false;
    }
    return true;
}

uint8_t me_unlock(uint32_t dev_type, uint32_t image_me, char *buf, uint32_t size, uint8_t force) {
    if (!ports(true, true, buf, size)) {
        // The first port may have been granted before the second was refused, so both are given
        // back.
        ports(false, true, nullptr, 0);
        return 0;
    }
    // Written once before the loop, not before each retry. The loop accepts this value as well as
    // 0xAA as a pass.
    swd_outb(0x55, kPortPost);
    (void)swd_inb(kPortSmi);
    uint8_t status = 0;
    int attempts = 0;
    bool ok = false;
    while (attempts < kUnlockAttempts && !ok) {
        if (attempts > 0) swd_sleep_ms(kUnlockWaitMs);
        swd_outb(kMeUnlock, kPortSmi);
        status = swd_inb(kPortPost);
        attempts++;
        ok = status == 0x55 || status == 0xAA;
    }
    // This read has to come before the release below: without the privilege, a port instruction
    // faults the process.
    const uint8_t smi = swd_inb(kPortSmi);
    ports(false, true, nullptr, 0);
    uint32_t bios = 0;
    (void)reg_rd(R_BIOS_CONTROL, &bios);
    const uint32_t running = running_me();
    // The text is written on success as well as failure, so callers must judge by the return value
    // and not by a filled buffer. Retry shows the attempts left: 5 after a pass at the first try,
    // 0 after a pass at the sixth, and also 0 on failure.
    set_reason(buf, size,
               "UNLOCK: I/O port 0xB2 read :0x%x %s Lock status = 0x%x Retry = %d  me_version 0x%x running_me 0x%x "
               "force = %d ME_VER = 0x%x BU = 0x%x dev_type = 0x%x\n",
               smi, ok ? "Passed" : "Failed", status, ok ? kUnlockAttempts - attempts : 0, image_me, running, force,
               running, (bios & kBootedBackup) ? 1u : 0u, dev_type);
    return ok ? 1 : 0;
}

// Uses only port 0xB2, so it does not ask for 0x80. There is one attempt and no check: the value
// read back goes into the text, and the result is 1 once the port is granted.
uint8_t me_lock(char *buf, uint32_t size) {
    if (!ports(true, false, buf, size)) {
        ports(false, false, nullptr, 0);
        return 0;
    }
    (void)swd_inb(kPortSmi);
    swd_outb(kMeLock, kPortSmi);
    const uint8_t v = swd_inb(kPortSmi);
    ports(false, false, nullptr, 0);
    set_reason(buf, size, "LOCK: I/O port 0xB2 read :0x%x\n", v);
    return 1;
}

} // namespace
} // namespace halvorn

using namespace halvorn;

extern "C" {

// An FPGA's primary and backup share a kind because one map holds both; the loader copies have a
// kind each. SPMAP_NONE has no case in map_of, so the map lookup then returns null.
uint32_t halvorn_hal_get_spmap_type(uint32_t dev_type) {
    switch (dev_type) {
    case FPD_IOFPGA:
    case FPD_IOFPGA_BACKUP: return SPMAP_IOFPGA;
    case FPD_BOOTLDR: return SPMAP_BOOTLDR;
    case FPD_BOOTLDR_BACKUP: return SPMAP_BOOTLDR_BACKUP;
    case FPD_MBFPGA:
    case FPD_MBFPGA_BACKUP: return SPMAP_MBFPGA;
    case FPD_DCFPGA:
    case FPD_DCFPGA_BACKUP: return SPMAP_DCFPGA;
    case FPD_STATSFPGA:
    case FPD_STATSFPGA_BACKUP: return SPMAP_STATSFPGA;
    default: return SPMAP_NONE;
    }
}

const spiflash_map_entry_t *halvorn_hal_get_spiflash_map(uint32_t card_type, uint32_t board_type, uint32_t kind,
                                                         uint32_t *entries, uint8_t *is_signed, uint32_t *fpd_count) {
    Variant v = Variant::b;
    // The loader and other kinds on kBoard20d stay on variant b, whatever the instance count.
    if (inst_count() == 3 && board_type != kBoard20d) v = Variant::a;
    else if (board_type == kBoard20d && (kind == SPMAP_IOFPGA || kind == SPMAP_MBFPGA)) v = Variant::c;
    // Set before the lookup, so it is written even for an unknown kind, while entries and
    // is_signed are then left untouched. The statistics FPGA adds a fourth device to a
    // three-device system.
    if (fpd_count) *fpd_count = (v == Variant::a || kind == SPMAP_STATSFPGA) ? 4 : 3;
    const Map m = map_of(kind, card_type == SWD_CARD_TYPE_RP, v);
    if (!m.e) return nullptr;
    if (entries) *entries = m.n;
    if (is_signed) *is_signed = m.is_signed;
    return m.e;
}

// Returns a static array that the caller must not free. Three FPGA instances take precedence over
// the statistics FPGA check, and if the function for that check is absent, the three-entry list is
// used.
const uint32_t *halvorn_hal_get_upgradable_list(uint32_t *count, uint32_t board_type) {
    static const uint32_t kThree[] = {FPD_IOFPGA, FPD_MBFPGA, FPD_DCFPGA, FPD_BOOTLDR};
    static const uint32_t kStatsList[] = {FPD_IOFPGA, FPD_MBFPGA, FPD_BOOTLDR, FPD_STATSFPGA};
    static const uint32_t kTwo[] = {FPD_IOFPGA, FPD_MBFPGA, FPD_BOOTLDR};
    const uint32_t *list = kTwo;
    uint32_t n = 3;
    if (inst_count() == 3) {
        list = kThree;
        n = 4;
    } else if (is_board_type_with_stats_fpga_upgradeable && is_board_type_with_stats_fpga_upgradeable(board_type)) {
        list = kStatsList;
        n = 4;
    }
    if (count) *count = n;
    return list;
}

uint32_t halvorn_hal_get_flash_bp_type(uint32_t board_type, uint32_t dev_type, char *errbuf, uint32_t size) {
    switch (dev_type) {
    case FPD_MBFPGA:
    case FPD_MBFPGA_BACKUP:
        // Leaves the switch for the shared message below, so this board gets BP_NONE for both MB
        // images.
        if (board_type == kBoard20d) break;
        return BP_LOWER;
    case FPD_IOFPGA:
    case FPD_IOFPGA_BACKUP:
    case FPD_DCFPGA:
    case FPD_DCFPGA_BACKUP:
    case FPD_STATSFPGA:
    case FPD_STATSFPGA_BACKUP: return BP_LOWER;
    case FPD_BOOTLDR:
    case FPD_BOOTLDR_BACKUP: return BP_FULL;
    default: break;
    }
    // The buffer is written only on this path; a BP_LOWER or BP_FULL result leaves it as it was.
    set_reason(errbuf, size, "No block protection for device type %u on board 0x%x", unsigned(dev_type),
               unsigned(board_type));
    return BP_NONE;
}

// The result is not null for any board: types outside the listed ranges, such as 0x60020107 or
// 0x60020203, get kAmi. A new board therefore needs an entry here if its loader carries another
// text.
const struct bootldr_version_pattern *halvorn_hal_get_bootldr_ver_info(uint32_t b) {
    if (b == 0x60020201) return &kKesto;
    if ((b >= 0x60020103 && b <= 0x60020106) || b == 0x60020108 || b == 0x60020109 || b == 0x60020202 ||
        (b >= 0x60020204 && b <= 0x6002020b) || b == kBoard20d)
        return &kAmberholt;
    return &kAmi;
}

uint32_t halvorn_hal_get_bootldr_size(void) { return kBootldrSize; }
uint32_t halvorn_hal_get_iofpga_spi_base(void) { return kSpiBase; }

// Types that are neither MB nor DC, the loader types included, map to the CPU instance.
uint32_t halvorn_hal_get_iofpga_inst(uint32_t dev_type) {
    if (dev_type == FPD_MBFPGA || dev_type == FPD_MBFPGA_BACKUP) return BASE_INST;
    if (dev_type == FPD_DCFPGA || dev_type == FPD_DCFPGA_BACKUP) return MEZZ_INST;
    return CPU_INST;
}

// Gives primary types only, and any number other than 1 or 2 means the CPU FPGA.
uint32_t halvorn_hal_get_iofpga_dev_type(uint32_t flash_kind) {
    if (flash_kind == 1) return FPD_MBFPGA;
    if (flash_kind == 2) return FPD_DCFPGA;
    return FPD_IOFPGA;
}

// Returns an error only for a null card or a failed allocation. Unreadable versions and a failed
// library start are traced and still answer 0.
int halvorn_hal_init_bootldr_flash(swd_card_info_t *card) {
    if (!card) return EINVAL;
    trace_main("[HALVORN MAIN]: Starting Bootloader init SPI initSkipped \n");
    // A repeated call reuses the block that the card already holds. calloc leaves the fields not
    // set below at zero.
    if (!card->bootldr_spidrv_cb)
        card->bootldr_spidrv_cb = static_cast<bootldr_spidrv_cb_t *>(calloc(1, sizeof(bootldr_spidrv_cb_t)));
    bootldr_spidrv_cb_t *cb = card->bootldr_spidrv_cb;
    if (!cb) {
        trace_main("[HALVORN MAIN ERROR]: malloc failed for Bootldr flash control block\n");
        return ENOMEM;
    }
    cb->progress_cb = swd_process_iofpga_flash_progress_cb;
    cb->chipset_type = 2;
    cb->ver_pattern = halvorn_hal_get_bootldr_ver_info(card->board_type);
    cb->image_len = kBootldrSize;
    cb->soc_spi = 0;

    uint32_t v = 0;
    if (int rc = reg_rd(R_BOOTLDR_VER, &v))
        trace_main("[HALVORN MAIN ERROR]: Unable to read the Bootloader version register: %s\n", strerror(rc));
    // For example, 0x0500010c splits into major 1, minor 12 and third 5. Bits 16 to 23 are kept
    // only in the whole version word.
    card->bootldr.version = v;
    card->bootldr.ver_major = uint16_t((v >> 8) & 0xFF);
    card->bootldr.ver_minor = uint16_t(v & 0xFF);
    card->bootldr.ver_third = uint16_t(v >> 24);

    card->flags |= SWD_CARD_FLAG_USB_BOOT | SWD_CARD_FLAG_DIAG_BOOT;
    const Board *board = board_of(card->board_type);
    // A board missing from the table is gated as well, so an unknown type does not bypass the
    // version check.
    if (!board || board->bootldr_gate) {
        uint32_t now = 0;
        const int rc = reg_rd(R_BOOTLDR_VER, &now);
        if (rc) trace_main("[HALVORN MAIN ERROR]: Unable to read the Bootloader version register: %s\n", strerror(rc));
        // Only the low 16 bits count: 0.11 is 0x000b and is refused, while 1.0 is 0x0100 and
        // passes. An unreadable register also closes the gate.
        if (rc || (now & 0xFFFF) < kOldestLoader) {
            card->flags |= SWD_CARD_FLAG_NO_PRIMARY_BOOTLDR_PROG;
            if (!rc) {
                char text[SWD_ERRBUF_LEN];
                snprintf(text, sizeof text, "with versin %d.%d. Upgrade to 0.%d or higer via EFI shell",
                         int((now >> 8) & 0xFF), int(now & 0xFF), int(kOldestLoader));
                trace_main("[HALVORN MAIN]: %s\n", text);
            }
        }
    }
    char text[SWD_ERRBUF_LEN] = "";
    // The block is passed to the library's init below, so its protection type must be set first.
    cb->bp_type = halvorn_hal_get_flash_bp_type(card->board_type, FPD_BOOTLDR, text, sizeof text);
    if (cb->bp_type == BP_NONE) trace_main("[HALVORN MAIN ERROR]: %s\n", text);

    // Tests the flag and not the gate's own result. Nothing here clears the flag, so one set
    // earlier also skips the library.
    if (card->flags & SWD_CARD_FLAG_NO_PRIMARY_BOOTLDR_PROG) {
        trace_main("[HALVORN MAIN]: Skipp Bootldr SPI init for ver %d.%d:\n", int(card->bootldr.ver_major),
                   int(card->bootldr.ver_minor));
        // The library does not run on this path, so the version is copied into the control block
        // by hand.
        cb->ver_major = card->bootldr.ver_major;
        cb->ver_minor = card->bootldr.ver_minor;
        return 0;
    }
    // Stays in place when the library is absent, so that case is traced like a failed init.
    int rc = ENOSYS;
    if (bootldr_spi_lib_init) rc = bootldr_spi_lib_init(cb, text, sizeof text);
    else set_reason(text, sizeof text, "boot-loader flash library not loaded");
    if (rc) trace_main("[HALVORN MAIN ERROR]: BootLdr flash driver init failed: %s\n", text);
    return 0;
}

// Zero can mean a type that is not a loader, an update not needed, or a port failure; the first
// leaves buf untouched. Force overrides the version test but not the type test. Locking passes the
// same test as unlocking, so it needs the same type, version and force, or it may return without
// locking.
uint8_t halvorn_hal_unlock_me_region(uint32_t, uint32_t dev_type, uint32_t me_version, char *buf, uint32_t size,
                                     uint8_t unlock, uint8_t force) {
    if (!is_loader(dev_type)) return 0;
    if (!me_update_needed(dev_type, me_version) && !force) {
        set_reason(buf, size, "ME Upgrade Skipped : Me Version :0x%x Running Me Version :0x%x \n", me_version,
                   running_me());
        return 0;
    }
    return unlock ? me_unlock(dev_type, me_version, buf, size, force) : me_lock(buf, size);
}

uint8_t halvorn_hal_skip_me_region(uint32_t, uint32_t dev_type, uint32_t me_version, uint8_t skip, uint32_t *start,
                                   uint32_t *end, uint8_t force) {
    // With either pointer null neither is written, so the empty range below is not set.
    if (!start || !end) return 0;
    // Force wins over the skip request. The end is inclusive, so the range covers 0x810000 bytes
    // from the start of the flash.
    if (is_loader(dev_type) && !force && (skip || !me_update_needed(dev_type, me_version))) {
        *start = 0x0;
        *end = 0x80ffff;
        return 1;
    }
    // Nothing to skip: an empty range, so that a caller using it anyway skips nothing (README).
    *start = 1;
    *end = 0;
    return 0;
}

} // extern "C"
