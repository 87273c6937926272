// SPI-flash layout of the modular family: the map of each FPD kind by card type and board, the
// upgradable devices, block-protection regions and the grouped flash layout.
#include "hal_internal.h"

namespace pqx7k {
namespace {

// Each 4 MiB FPGA region keeps its trailer at the top: for the backup at 0 the kMd bytes sit at
// 0x3E0000, 0x20000 below the region's end, and the signed kSig block fills 0x3F0000 up to
// 0x400000. The larger regions below keep the same 0x20000 distance, so resizing a region means
// moving these offsets with it.
constexpr uint32_t kMd = 117, kSig = 0x10000;

// I/O FPGA maps: backup first, then primary. S signed, N unsigned, Z zero-sized; 2/3 the backup's
// upgrade thread.
#define IO_MAP(name, bthread, sig)                                                                                  \
    constexpr spiflash_map_entry_t name[2] = {                                                                      \
        {"I/O FPGA (Backup)", 1, FPD_IOFPGA_BACKUP, 0, 0x400000, kMd, 0x3E0000, (sig) ? kSig : 0, (sig) ? 0x3F0000u : 0, \
         nullptr, bthread},                                                                                         \
        {"I/O FPGA", 2, FPD_IOFPGA, 0x400000, 0x400000, kMd, 0x7E0000, (sig) ? kSig : 0, (sig) ? 0x7F0000u : 0,     \
         "IOFPGA", 0}};
// The signed and unsigned variants share start, size and kMd offset; just the two signature values
// drop to zero. The primary stays on thread 0 in each, and the backup's thread has to lie beyond
// those of the board's primaries: 2 on boards with two upgradable devices, 3 on boards with three.
IO_MAP(kIoS2, 2, true)
IO_MAP(kIoS3, 3, true)
IO_MAP(kIoN2, 2, false)
IO_MAP(kIoN3, 3, false)
#undef IO_MAP
constexpr spiflash_map_entry_t kIoZ2[2] = {{"I/O FPGA (Backup)", 1, FPD_IOFPGA_BACKUP, 0, 0, 0, 0, 0, 0, nullptr, 2},
                                           {"I/O FPGA", 2, FPD_IOFPGA, 0, 0, 0, 0, 0, 0, "IOFPGA", 0}};
// A zero-sized map still has two named entries, so a caller must look at the size, not at the
// entry count, to learn that there is no region to program.
constexpr spiflash_map_entry_t kIoZ3[2] = {{"I/O FPGA (Backup)", 1, FPD_IOFPGA_BACKUP, 0, 0, 0, 0, 0, 0, nullptr, 3},
                                           {"I/O FPGA", 2, FPD_IOFPGA, 0, 0, 0, 0, 0, 0, "IOFPGA", 0}};

// The primary takes thread 1 because the I/O FPGA primary already holds thread 0 on boards that
// have both; the backup shares thread 3 with the I/O backup.
constexpr spiflash_map_entry_t kDbS[2] = {
    {"DB FPGA (Backup)", 5, FPD_DBFPGA_BACKUP, 0, 0x400000, kMd, 0x3E0000, kSig, 0x3F0000, nullptr, 3},
    {"DB FPGA", 6, FPD_DBFPGA, 0x400000, 0x400000, kMd, 0x7E0000, kSig, 0x7F0000, "DBFPGA", 1}};
constexpr spiflash_map_entry_t kDbN[2] = {
    {"DB FPGA (Backup)", 5, FPD_DBFPGA_BACKUP, 0, 0x400000, kMd, 0x3E0000, 0, 0, nullptr, 3},
    {"DB FPGA", 6, FPD_DBFPGA, 0x400000, 0x400000, kMd, 0x7E0000, 0, 0, "DBFPGA", 1}};
// For boards 27066 and 27067. It reuses ids 1 and 2 and thread 0 from the I/O maps, which fits
// because kUpgCorvid lists no I/O FPGA.
constexpr spiflash_map_entry_t kDb8M[2] = {
    {"DB FPGA (Backup)", 1, FPD_DBFPGA_BACKUP, 0, 0x800000, kMd, 0x7E0000, 0, 0, nullptr, 3},
    {"DB FPGA", 2, FPD_DBFPGA, 0x800000, 0x800000, kMd, 0xFE0000, 0, 0, "DBFPGA", 0}};
constexpr spiflash_map_entry_t kYp[2] = {
    {"YPSIL FPGA (Backup)", 7, FPD_YPSFPGA_BACKUP, 0, 0x1000000, kMd, 0xFE0000, 0, 0, nullptr, 3},
    {"YPSIL FPGA", 8, FPD_YPSFPGA, 0x1000000, 0x1000000, kMd, 0x1FE0000, 0, 0, "YPSFPGA", 1}};
// A single region without a backup. Thread 2 completes the set for 27066 and 27067: DB FPGA on 0,
// boot loader on 1, this one on 2, backups on 3.
constexpr spiflash_map_entry_t kCv[1] = {{"CORVIDFPGA", 0, FPD_CORVIDFPGA, 0, 0x2000000, 0, 0, 0, 0, "CORVIDFPGA", 2}};

// Boot-loader maps: one entry each, primary (kind 4) and backup (kind 5). BL-2M's backup also
// carries the FPD name.
constexpr spiflash_map_entry_t kBl2MP[1] = {{"Bootloader", 0, FPD_BOOTLDR, 0, 0x200000, 0, 0, 0, 0, "Bootloader", 1}};
constexpr spiflash_map_entry_t kBl2MB[1] = {
    {"Bootloader (Backup)", 0, FPD_BOOTLDR_BACKUP, 0, 0x200000, 0, 0, 0, 0, "Bootloader", 1}};
#define BL_MAPS(name, size, pthread, bthread)                                                                       \
    constexpr spiflash_map_entry_t name##P[1] = {                                                                   \
        {"Bootloader", 0, FPD_BOOTLDR, 0, size, 0, 0, 0, 0, "Bootloader", pthread}};                               \
    constexpr spiflash_map_entry_t name##B[1] = {                                                                   \
        {"Bootloader (Backup)", 0, FPD_BOOTLDR_BACKUP, 0, size, 0, 0, 0, 0, nullptr, bthread}};
// The letter after the size tells apart thread pairs only. The primary gets the first number the
// board's FPGAs leave free: 0 where the boot loader is the sole device, 1 after one FPGA, 2 after
// two. Primary and backup both start at offset 0, as each map describes a flash of its own.
BL_MAPS(kBl8Ma, 0x800000, 1, 2)
BL_MAPS(kBl8Mb, 0x800000, 2, 3)
BL_MAPS(kBl16Ma, 0x1000000, 2, 3)
BL_MAPS(kBl16Mb, 0x1000000, 0, 2)
BL_MAPS(kBl16Mc, 0x1000000, 1, 3)
BL_MAPS(kBl16Md, 0x1000000, 1, 2)
#undef BL_MAPS

constexpr std::initializer_list<BoardRange> kLcGroup = {{27023, 27023}, {27034, 27035}, {27044, 27044},
                                                        {27046, 27046}, {27050, 27050}, {27055, 27055},
                                                        {27060, 27064}, {27068, 27068}};

// The same boards are spelled out again in pqx7k_hal_get_upgradable_list; a board added to one
// list belongs in the other too, or its threads and its device list disagree.
bool lc_group(uint32_t b) { return board_in(b, kLcGroup); }

// Must agree with the count that pqx7k_hal_get_upgradable_list gives for the same board: 1 for
// 27065, 3 for the listed boards, 2 for the rest, unknown boards included.
uint32_t fpd_count_of(uint32_t b) {
    if (b == 27065) return 1;
    if (board_in(b, {{27023, 27024}, {27034, 27035}, {27044, 27044}, {27046, 27046}, {27050, 27050}, {27055, 27055},
                     {27059, 27064}, {27066, 27068}}))
        return 3;
    return 2;
}

// Route processors count as signed whatever the board; the other card types go by list, and an
// unknown type is unsigned.
bool signed_images(uint32_t card_type, uint32_t b) {
    switch (card_type) {
    case SWD_CARD_TYPE_RP: return true;
    case SWD_CARD_TYPE_LC:
        return board_in(b, {{27010, 27012}, {27017, 27018}, {27023, 27023}, {27034, 27035}, {27044, 27044},
                            {27046, 27046}, {27050, 27050}, {27055, 27055}, {27060, 27064}, {27066, 27068}});
    case SWD_CARD_TYPE_FC:
    case SWD_CARD_TYPE_SC:
        return board_in(b, {{27002, 27002}, {27004, 27004}, {27037, 27037}, {27042, 27043}});
    default: return false;
    }
}

// The board lists within each branch do not overlap, so their order is free. The two branches
// differ for some boards: 27068 is zero-sized when signed but gets kIoN3 when unsigned, and 27043
// likewise moves from kIoZ2 to kIoN2.
const spiflash_map_entry_t *io_map(uint32_t b, bool sig) {
    if (sig) {
        if (board_in(b, {{27023, 27023}, {27034, 27035}, {27044, 27044}, {27046, 27046}, {27050, 27050},
                         {27055, 27055}, {27062, 27063}, {27024, 27024}}))
            return kIoS3;
        if (b == 27043) return kIoZ2;
        if (board_in(b, {{27059, 27061}, {27064, 27064}, {27068, 27068}})) return kIoZ3;
        return kIoS2;
    }
    if (board_in(b, {{27023, 27024}, {27034, 27035}, {27044, 27044}, {27046, 27046}, {27050, 27050}, {27055, 27055},
                     {27062, 27063}, {27068, 27068}}))
        return kIoN3;
    if (board_in(b, {{27059, 27061}, {27064, 27064}})) return kIoZ3;
    return kIoN2;
}

// PICK contains a return, so the first matching test wins. 27068 has to be tested ahead of its
// group's 8 MiB default, and the route processor and line card block must end in a return to keep
// those cards from the 2 MiB fallback.
const spiflash_map_entry_t *bl_map(uint32_t card_type, uint32_t b, bool backup) {
#define PICK(m) return backup ? m##B : m##P
    if (card_type == SWD_CARD_TYPE_LC && lc_group(b)) {
        if (b == 27068) PICK(kBl16Ma);
        PICK(kBl8Mb);
    }
    if (card_type == SWD_CARD_TYPE_RP && (b == 27024 || b == 27059)) PICK(kBl8Mb);
    if (card_type == SWD_CARD_TYPE_RP || card_type == SWD_CARD_TYPE_LC) {
        if (b == 27065) PICK(kBl16Mb);
        if (b == 27066 || b == 27067) PICK(kBl16Mc);
        PICK(kBl8Ma);
    }
    if (b == 27043) PICK(kBl16Md);
    PICK(kBl2M);
#undef PICK
}

// The lists name primaries only. They have static storage, so the pointer handed out stays valid
// and must not be freed.
constexpr uint32_t kUpgLcGroup[] = {FPD_IOFPGA, FPD_DBFPGA, FPD_BOOTLDR};
constexpr uint32_t kUpgYpsil[] = {FPD_IOFPGA, FPD_YPSFPGA, FPD_BOOTLDR};
constexpr uint32_t kUpgBootOnly[] = {FPD_BOOTLDR};
constexpr uint32_t kUpgCorvid[] = {FPD_DBFPGA, FPD_BOOTLDR, FPD_CORVIDFPGA};
constexpr uint32_t kUpgDefault[] = {FPD_IOFPGA, FPD_BOOTLDR};

} // namespace
} // namespace pqx7k

using namespace pqx7k;

extern "C" {

// Primary and backup FPGA images share one two-entry map, hence one map kind. The boot loader's
// two images have separate one-entry maps, so the backup needs its own kind.
uint32_t pqx7k_hal_get_spmap_type(uint32_t dev_type) {
    switch (dev_type) {
    case FPD_IOFPGA:
    case FPD_IOFPGA_BACKUP: return SPMAP_IOFPGA;
    case FPD_BOOTLDR: return SPMAP_BOOTLDR;
    case FPD_BOOTLDR_BACKUP: return SPMAP_BOOTLDR_BACKUP;
    case FPD_DBFPGA:
    case FPD_DBFPGA_BACKUP: return SPMAP_DBFPGA;
    case FPD_YPSFPGA:
    case FPD_YPSFPGA_BACKUP: return SPMAP_YPSFPGA;
    case FPD_CORVIDFPGA: return SPMAP_CORVIDFPGA;
    default: return SPMAP_NONE;
    }
}

// Each out pointer may be null. For an unknown kind the result is null and entries and is_signed
// keep their old values, though fpd_count has already been written. Example: line card 27023 with
// SPMAP_DBFPGA gives kDbS, 2 entries, signed 1 and a device count of 3.
const spiflash_map_entry_t *pqx7k_hal_get_spiflash_map(uint32_t card_type, uint32_t board_type, uint32_t kind,
                                                       uint32_t *entries, uint8_t *is_signed, uint32_t *fpd_count) {
    if (fpd_count) *fpd_count = fpd_count_of(board_type);
    const bool sig = signed_images(card_type, board_type);
    const spiflash_map_entry_t *map = nullptr;
    uint32_t n = 0;
    uint8_t s = sig ? 1 : 0;
    switch (kind) {
    case SPMAP_IOFPGA:
        map = io_map(board_type, sig);
        n = 2;
        break;
    case SPMAP_BOOTLDR:
    case SPMAP_BOOTLDR_BACKUP:
        map = bl_map(card_type, board_type, kind == SPMAP_BOOTLDR_BACKUP);
        n = 1;
        break;
    case SPMAP_DBFPGA:
        // The two 8 MiB boards are tested before the signed flag, so they keep their larger layout
        // either way.
        map = (board_type == 27066 || board_type == 27067) ? kDb8M : sig ? kDbS : kDbN;
        n = 2;
        break;
    case SPMAP_YPSFPGA:
        map = kYp;
        n = 2;
        // kYp has no signature block, so the card's own signed state must not be reported for it.
        s = 0;
        break;
    case SPMAP_CORVIDFPGA:
        map = kCv;
        n = 1;
        s = 0;
        break;
    default: return nullptr;
    }
    if (entries) *entries = n;
    if (is_signed) *is_signed = s;
    return map;
}

const uint32_t *pqx7k_hal_get_upgradable_list(uint32_t *count, uint32_t board_type) {
    const uint32_t *list = kUpgDefault;
    uint32_t n = 2;
    if (board_in(board_type, {{27023, 27023}, {27034, 27035}, {27044, 27044}, {27046, 27046}, {27050, 27050},
                              {27055, 27055}, {27060, 27064}, {27068, 27068}})) {
        list = kUpgLcGroup;
        n = 3;
    } else if (board_type == 27024 || board_type == 27059) {
        list = kUpgYpsil;
        n = 3;
    } else if (board_type == 27065) {
        list = kUpgBootOnly;
        n = 1;
    } else if (board_type == 27066 || board_type == 27067) {
        list = kUpgCorvid;
        n = 3;
    }
    if (count) *count = n;
    return list;
}

// Gives the protection region for a device; errbuf is filled only when a reason is worth telling.
uint32_t pqx7k_hal_get_flash_bp_type(uint32_t board_type, uint32_t dev_type, char *errbuf, uint32_t size) {
    if (board_type == 27003 && dev_type == FPD_BOOTLDR_BACKUP) {
        uint32_t rev = 0;
        // A failed read leaves its reason in errbuf and goes on to the switch, so the backup
        // loader still gets full protection.
        if (int rc = reg_rd(R_REVISION, &rev)) {
            set_reason(errbuf, size,
                       "Failed: FC Skip flash block protection check  as read the IOFPGA revision register @0x%x: %s",
                       R_REVISION, strerror(rc));
        } else if ((rev & 0x3FFFFFFF) <= 11) {
            // The top two bits of the revision are masked off before the comparison: 0x4000000B
            // counts as 11 and gets no protection, 0x4000000C counts as 12 and gets full
            // protection.
            set_reason(errbuf, size, "Skip flash block protection on Backup Bootloader with IOFPGA version = 0x%x ", rev);
            return SWD_BP_NONE;
        }
    }
    switch (dev_type) {
    case FPD_BOOTLDR:
    case FPD_BOOTLDR_BACKUP:
    case FPD_CORVIDFPGA: return SWD_BP_FULL;
    // In the two-image maps the backup fills the lower half of the flash, so protecting that half
    // guards the backup while the primary stays writable.
    case FPD_IOFPGA:
    case FPD_IOFPGA_BACKUP:
    case FPD_DBFPGA:
    case FPD_DBFPGA_BACKUP: return (board_type == 27066 || board_type == 27067) ? SWD_BP_NONE : SWD_BP_LOWER_HALF;
    default:
        set_reason(errbuf, size, "Uknown Device Type = %d , No block protection selected", int(dev_type));
        return SWD_BP_NONE;
    }
}

// The boards with three upgradable devices, less 27068 and plus 27065.
uint8_t pqx7k_hal_controller_fw_supported(uint32_t board_type) {
    return board_in(board_type, {{27023, 27024}, {27034, 27035}, {27044, 27044}, {27046, 27046}, {27050, 27050},
                                 {27055, 27055}, {27059, 27067}})
               ? 1
               : 0;
}

int pqx7k_hal_get_group_type(uint32_t board_type) {
    const int g = board_in(board_type, {{27004, 27004}, {27012, 27012}, {27023, 27023}, {27034, 27035}}) ? 1 : 0;
    trace_main("[PQX7K MAIN]: GROUP TYPE = %d\n", g);
    return g;
}

} // extern "C"
