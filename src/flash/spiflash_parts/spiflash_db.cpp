// Lookups over the part table: first matching row wins, no state.
#include <span>

#include "spiflash_parts.h"

namespace {

// The span gives the table a fixed length of SPIFLASH_DB_ROWS, so the loops need no end marker
// row.
std::span<const spiflash_db_entry> rows() { return {spiflash_db, SPIFLASH_DB_ROWS}; }

// Compares the low 24 bits only: 0xAB1840EF and 0x001840EF select the same part.
bool same_part(const spiflash_db_entry &e, uint32_t id) {
    return e.manufacturer_id == SPIFLASH_ID_MANUFACTURER(id) && e.device_type == SPIFLASH_ID_DEVICE_TYPE(id) &&
           e.device_size == SPIFLASH_ID_DEVICE_SIZE(id);
}

// Returns the first match in table order without looking at ext_id_key. Where several rows share
// the three id bytes, the mask lookup therefore answers from the earliest one.
const spiflash_db_entry *find(uint32_t id) {
    for (const auto &e : rows())
        if (same_part(e, id))
            return &e;
    return nullptr;
}

// Shifting a 32-bit value by 32 or more is undefined in C++, hence the cap: exponent 31 gives
// 0x80000000, 32 and above give 0xFFFFFFFF.
uint32_t pow2_saturated(uint32_t exponent) { return exponent >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << exponent); }

} // namespace

extern "C" {

const char *spiflash_db_region(uint32_t region) {
    switch (region) {
    case BP_REGION_UPPER_HALF:
        return "Upper Half";
    case BP_REGION_LOWER_HALF:
        return "Lower Half";
    case BP_REGION_NONE:
        return "None";
    // Unknown values read as "Full" to agree with spiflash_db_lookup_mask, which falls back to the
    // full mask for them.
    default:
        return "Full";
    }
}

uint32_t spiflash_db_get_flash_size(uint32_t id) {
    // Adesto encodes the density in the low five bits of the memory type: code 7 is 32 Mbit,
    // each step doubles.
    if (SPIFLASH_ID_MANUFACTURER(id) == 0x1F)
        return pow2_saturated((SPIFLASH_ID_DEVICE_TYPE(id) & 0x1Fu) + 15u);
    // For other vendors the capacity code is itself the exponent: 0x18 gives 1 << 24, or 16 MiB.
    return pow2_saturated(SPIFLASH_ID_DEVICE_SIZE(id));
}

int spiflash_db_lookup_mask(uint32_t id, uint8_t *mask, uint32_t region, char *reason, uint32_t reason_len) {
    if (mask == nullptr) {
        swd_flash_reason(reason, reason_len, "No BP mask buffer for the Flash  (0x%x 0x%x 0x%x)",
                         SPIFLASH_ID_MANUFACTURER(id), SPIFLASH_ID_DEVICE_TYPE(id), SPIFLASH_ID_DEVICE_SIZE(id));
        return 0;
    }
    // Tested before the table search, so region None succeeds even for a part the table does not
    // hold.
    if (region == BP_REGION_NONE) {
        *mask = 0;
        return 1;
    }
    const spiflash_db_entry *e = find(id);
    if (e == nullptr) {
        *mask = 0;
        swd_flash_reason(reason, reason_len, "Could not find the Flash  (0x%x 0x%x 0x%x) BP mask set to  = 0x%x ",
                         SPIFLASH_ID_MANUFACTURER(id), SPIFLASH_ID_DEVICE_TYPE(id), SPIFLASH_ID_DEVICE_SIZE(id), 0u);
        return 0;
    }
    *mask = region == BP_REGION_UPPER_HALF   ? e->bp_mask_upper
            : region == BP_REGION_LOWER_HALF ? e->bp_mask_lower
                                             : e->bp_mask_full;
    // A known part with a zero mask still returns 1. Callers have to look at the mask or the text
    // to learn that the region is not supported.
    if (*mask != 0)
        swd_flash_reason(reason, reason_len, "Found the Flash: Vendor = %s(0x%x 0x%x 0x%x) BP region: %s mask = 0x%x",
                         e->vendor, e->manufacturer_id, e->device_type, e->device_size, spiflash_db_region(region),
                         *mask);
    else
        swd_flash_reason(reason, reason_len, "BP not supported for %s Flash   (0x%x 0x%x 0x%x)",
                         spiflash_db_region(region), e->manufacturer_id, e->device_type, e->device_size);
    return 1;
}

// The table byte is widened to int for the comparison, so arguments outside 0-255, such as -1,
// match no row.
const char *spiflash_db_vendor_name_by_id(int manufacturer_id) {
    for (const auto &e : rows())
        if (e.manufacturer_id == manufacturer_id)
            return e.vendor;
    return "Unkown";
}

int spiflash_db_get_sector_info(uint32_t id, uint32_t *sector_size, uint32_t *sector_count, uint32_t *flash_size,
                                char *reason, uint32_t reason_len, uint32_t ext_id_key) {
    for (const auto &e : rows()) {
        // The key has to be equal even when it is 0, so a part listed only with nonzero keys is
        // not found with key 0. This is stricter than find().
        if (!same_part(e, id) || e.ext_id_key != ext_id_key)
            continue;
        if (sector_size != nullptr)
            *sector_size = e.sector_size;
        if (sector_count != nullptr)
            *sector_count = e.sector_count;
        if (flash_size != nullptr)
            *flash_size = e.flash_size;
        swd_flash_reason(reason, reason_len,
                         "Found the Flash: Vendor = %s(0x%x 0x%x 0x%x) Sector size: 0x%x count = %d flashsize %d",
                         e.vendor, e.manufacturer_id, e.device_type, e.device_size, e.sector_size,
                         static_cast<int>(e.sector_count), static_cast<int>(e.flash_size));
        return 1;
    }
    // On this path the three outputs keep the caller's values.
    swd_flash_reason(reason, reason_len, "Could not find the Flash  (0x%x 0x%x 0x%x)", SPIFLASH_ID_MANUFACTURER(id),
                     SPIFLASH_ID_DEVICE_TYPE(id), SPIFLASH_ID_DEVICE_SIZE(id));
    return 0;
}

// The result is the manufacturer id itself when the part qualifies. For 0xEF the type and size are
// not examined; the other two vendors need an exact type and size.
uint8_t is_spi_new_flash(uint32_t id) {
    const uint8_t type = SPIFLASH_ID_DEVICE_TYPE(id);
    const uint8_t size = SPIFLASH_ID_DEVICE_SIZE(id);
    switch (SPIFLASH_ID_MANUFACTURER(id)) {
    case 0xC2:
        return type == 0x20 && (size == 0x17 || size == 0x18) ? 0xC2 : 0xFF;
    case 0xEF:
        return 0xEF;
    case 0x9D:
        return type == 0x60 && size == 0x17 ? 0x9D : 0xFF;
    default:
        return 0xFF;
    }
}

} // extern "C"
