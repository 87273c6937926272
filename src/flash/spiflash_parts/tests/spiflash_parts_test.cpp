/*
 * Checks the part table, the lookups over it and the shared flash conventions without hardware.
 * The table is first tested for consistency, then each row is looked up by its own identification
 * and compared with the row expected to answer. Further tests pin the exact texts, buffer bounds,
 * extended keys and saturating sizes. The mask test goes a step further: it decodes the masks with
 * a separate model of the status register and compares the protected range with the region asked
 * for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "spiflash_parts.h"

namespace {

uint32_t id_of(const spiflash_db_entry &e) { return spiflash_id_word(e.manufacturer_id, e.device_type, e.device_size, 0); }
// The fourth byte is a nonzero 0x5A, so each lookup made with such an id also shows that bits
// 24-31 are ignored.
uint32_t id3(uint8_t m, uint8_t t, uint8_t s) { return spiflash_id_word(m, t, s, 0x5A); }

// Rows that repeat an earlier row's identification (and key) and are never returned, with the row
// that answers for them.
const std::map<int, int> kShadowedBy = {{8, 5}, {10, 9}, {13, 12}, {15, 14}, {25, 24}, {26, 11}};

TEST(SpiflashDbTable, RowsAreWellFormed) {
    for (int r = 0; r < SPIFLASH_DB_ROWS; ++r) {
        const auto &e = spiflash_db[r];
        SCOPED_TRACE("row " + std::to_string(r));
        ASSERT_NE(e.vendor, nullptr);
        EXPECT_GT(std::strlen(e.vendor), 0u);
        // The product is formed in 64 bits so that a geometry of 4 GiB or more cannot wrap round
        // to a matching 32-bit size.
        EXPECT_EQ(uint64_t{e.sector_count} * e.sector_size, uint64_t{e.flash_size}) << "geometry must add up";
        for (uint8_t m : {e.bp_mask_full, e.bp_mask_upper, e.bp_mask_lower})
            EXPECT_EQ(m & ~0x7C, 0) << "BP masks live in status bits 2-6";
        // A row is a duplicate only if both id and key repeat an earlier row. Rows that share an
        // id but differ in key are legitimate.
        bool dup = false;
        for (int p = 0; p < r; ++p)
            dup |= id_of(spiflash_db[p]) == id_of(e) && spiflash_db[p].ext_id_key == e.ext_id_key;
        // The check works both ways: a new duplicate fails until it is listed in kShadowedBy, and
        // a listed row fails once it stops being one.
        EXPECT_EQ(dup, kShadowedBy.count(r) == 1) << "only the known shadowed rows may repeat an identification";
    }
}

TEST(SpiflashDbLookup, EveryRowAnswersByItsIdentification) {
    for (int r = 0; r < SPIFLASH_DB_ROWS; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        const auto &e = spiflash_db[r];
        // A shadowed row is expected to give the answer of the row before it, for example row 8
        // that of row 5.
        const auto &want = spiflash_db[kShadowedBy.count(r) ? kShadowedBy.at(r) : r];
        uint32_t ssize = 0, scount = 0, fsize = 0;
        char why[256];
        ASSERT_EQ(spiflash_db_get_sector_info(id_of(e) | 0xAB000000u, &ssize, &scount, &fsize, why, sizeof why,
                                              e.ext_id_key),
                  1);
        EXPECT_EQ(ssize, want.sector_size);
        EXPECT_EQ(scount, want.sector_count);
        EXPECT_EQ(fsize, want.flash_size);
        EXPECT_NE(std::strstr(why, "Found the Flash: Vendor = "), nullptr) << why;

        // Region 9 has no name of its own and must yield the full mask. The mask lookup takes no
        // key, so rows that share an id pass only if their masks agree.
        const struct { uint32_t region; uint8_t mask; } regions[] = {
            {0, want.bp_mask_upper}, {1, want.bp_mask_lower}, {2, want.bp_mask_full}, {9, want.bp_mask_full}};
        for (const auto &rg : regions) {
            // 0xEE has bits 1 and 7 set, outside the 0x7C that table masks may use, so a mask left
            // unwritten cannot pass for a real one.
            uint8_t mask = 0xEE;
            EXPECT_EQ(spiflash_db_lookup_mask(id_of(e), &mask, rg.region, why, sizeof why), 1);
            EXPECT_EQ(mask, rg.mask) << "region " << rg.region;
        }
        // The vendor lookup stops at the first row with the manufacturer id, so rows with the same
        // id byte must spell the vendor alike.
        EXPECT_STREQ(spiflash_db_vendor_name_by_id(e.manufacturer_id), e.vendor);
    }
}

TEST(SpiflashDbLookup, MaskLookupTexts) {
    const struct {
        uint32_t id, region;
        int rc;
        uint8_t mask;
        const char *text;
    } cases[] = {
        {id3(0x20, 0xBA, 0x17), 0, 1, 0x1C, "Found the Flash: Vendor = Micron(0x20 0xba 0x17) BP region: Upper Half mask = 0x1c"},
        {id3(0x1F, 0x47, 0x01), 0, 1, 0x00, "BP not supported for Upper Half Flash   (0x1f 0x47 0x1)"},
        {id3(0xEF, 0x40, 0x18), 7, 1, 0x5C, "Found the Flash: Vendor = Winbond(0xef 0x40 0x18) BP region: Full mask = 0x5c"},
        {id3(0x12, 0x34, 0x56), 1, 0, 0x00, "Could not find the Flash  (0x12 0x34 0x56) BP mask set to  = 0x0 "},
    };
    for (const auto &c : cases) {
        char why[256] = "untouched";
        uint8_t mask = 0xEE;
        EXPECT_EQ(spiflash_db_lookup_mask(c.id, &mask, c.region, why, sizeof why), c.rc);
        EXPECT_EQ(mask, c.mask);
        EXPECT_STREQ(why, c.text);
    }
    // Region None answers for any part and leaves the text alone.
    for (uint32_t id : {id3(0xEF, 0x40, 0x18), id3(0x12, 0x34, 0x56)}) {
        char why[16] = "untouched";
        uint8_t mask = 0xEE;
        EXPECT_EQ(spiflash_db_lookup_mask(id, &mask, 3, why, sizeof why), 1);
        EXPECT_EQ(mask, 0);
        EXPECT_STREQ(why, "untouched");
    }
    char why[64];
    // A known part still returns 0 when there is nowhere to store the mask.
    EXPECT_EQ(spiflash_db_lookup_mask(id3(0xEF, 0x40, 0x18), nullptr, 0, why, sizeof why), 0);
}

TEST(SpiflashDbLookup, ReasonTextNeverPassesItsBound) {
    for (size_t size : {0u, 1u, 8u}) {
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        uint8_t mask = 0;
        uint32_t s = 0;
        spiflash_db_lookup_mask(id3(0x12, 0x34, 0x56), &mask, 0, buf, static_cast<uint32_t>(size));
        // Writes over the text of the call before; both messages are longer than 8 bytes, so each
        // is cut at the bound.
        spiflash_db_get_sector_info(id3(0x12, 0x34, 0x56), &s, &s, &s, buf, static_cast<uint32_t>(size), 0);
        for (size_t i = size; i < sizeof buf; ++i)
            EXPECT_EQ(buf[i], '#') << "size " << size << " byte " << i;
        if (size > 0) {
            // Truncated text leaves room for the terminator: size 8 holds 7 characters, size 1 an
            // empty string.
            EXPECT_EQ(std::strlen(buf), size - 1);
        }
    }
    uint8_t mask = 0xEE;
    // A null buffer with a nonzero length must be accepted, and the result is still that of an
    // unknown part.
    EXPECT_EQ(spiflash_db_lookup_mask(id3(0x12, 0x34, 0x56), &mask, 0, nullptr, 256), 0);
}

TEST(SpiflashDbLookup, SectorInfoNeedsTheExtendedKey) {
    // One id stands for two geometries of equal total size: 0x10000 * 512 and 0x40000 * 128 are
    // both 0x2000000. Key 0 matches none of its rows, so the starting values 0xAA, 0xBB and 0xCC
    // have to survive.
    const struct { uint32_t key; int rc; uint32_t size, count; } cases[] = {
        {0x4D, 1, 0x10000, 512}, {0x31528000, 1, 0x40000, 128}, {0x30478001, 1, 0x10000, 512}, {0, 0, 0xAA, 0xBB}};
    for (const auto &c : cases) {
        uint32_t size = 0xAA, count = 0xBB, flash = 0xCC;
        char why[128];
        EXPECT_EQ(spiflash_db_get_sector_info(id3(0x01, 0x02, 0x19), &size, &count, &flash, why, sizeof why, c.key), c.rc);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(flash, c.rc ? 0x2000000u : 0xCCu);
        if (!c.rc) {
            EXPECT_STREQ(why, "Could not find the Flash  (0x1 0x2 0x19)");
        }
    }
}

TEST(SpiflashDb, SizesNamesAndFamilies) {
    // Adesto type 0x48 gives 8 + 15 = 23, hence 0x800000, while 0xFF gives 31 + 15 = 46 and
    // saturates. Capacity code 0x22 is exponent 34 and saturates too; codes 0 and 0x1F are the
    // smallest and largest exact results for codes up to 31.
    const struct { uint32_t id, size; } sizes[] = {
        {id3(0xEF, 0x40, 0x18), 0x1000000}, {id3(0x20, 0xBB, 0x22), 0xFFFFFFFF}, {id3(0x1F, 0x47, 0x01), 0x400000},
        {id3(0x1F, 0x48, 0x00), 0x800000},  {id3(0x1F, 0xFF, 0x00), 0xFFFFFFFF}, {id3(0xC2, 0x20, 0x00), 1},
        {id3(0xC2, 0x20, 0x1F), 0x80000000}};
    for (const auto &c : sizes)
        EXPECT_EQ(spiflash_db_get_flash_size(c.id), c.size) << std::hex << c.id;

    const struct { uint32_t region; const char *name; } regions[] = {
        {0, "Upper Half"}, {1, "Lower Half"}, {2, "Full"}, {3, "None"}, {4, "Full"}, {0xFFFFFFFF, "Full"}};
    for (const auto &c : regions)
        EXPECT_STREQ(spiflash_db_region(c.region), c.name);

    const struct { int m; const char *vendor; } vendors[] = {
        {0, "Unkown"}, {0x08, "Spansion"}, {0x89, "Micron"}, {0x9D, "ISSI"}, {0xC2, "Macronix"}, {0x1F, "Adesto"}, {-1, "Unkown"}};
    for (const auto &c : vendors)
        EXPECT_STREQ(spiflash_db_vendor_name_by_id(c.m), c.vendor);

    // The Macronix sizes 0x16 and 0x19 lie just outside the accepted pair, and the 0xEF entry has
    // zero type and size to show that the vendor byte alone decides.
    const struct { uint32_t id; uint8_t family; } families[] = {
        {id3(0xC2, 0x20, 0x17), 0xC2}, {id3(0xC2, 0x20, 0x18), 0xC2}, {id3(0xC2, 0x20, 0x19), 0xFF},
        {id3(0xC2, 0x20, 0x16), 0xFF}, {id3(0xEF, 0x00, 0x00), 0xEF}, {id3(0x9D, 0x60, 0x17), 0x9D},
        {id3(0x9D, 0x60, 0x18), 0xFF}, {id3(0x20, 0xBA, 0x18), 0xFF}};
    for (const auto &c : families)
        EXPECT_EQ(is_spi_new_flash(c.id), c.family) << std::hex << c.id;
}

// The region a status-register BP value protects, by the datasheet rules of the part families
// whose BP bits sit at 2-4: Micron N25Q (top/bottom at bit 5, BP3 at bit 6, 2^(bp-1) sectors),
// Winbond W25Q (top/bottom at bit 5, SEC at bit 6 selects small blocks; without it 111 is all,
// else size >> (7-bp)) and the older parts with three BP bits and no top/bottom bit (Spansion
// S25FL032A, Micron M25P64), which protect from the top only and cannot protect a lower half.
struct Range { uint64_t start, len; };
enum class Family { micron, winbond, top_only };
// Turns a status-register value into the byte range it protects, using only the size and sector
// geometry of the entry. It works independently of the mask columns, so a wrong mask shows up as a
// wrong range.
Range protected_range(Family f, uint8_t sr, const spiflash_db_entry &e) {
    const unsigned bp = (sr >> 2) & 7u;
    uint64_t len = 0;
    switch (f) {
    case Family::micron: {
        // Moves status bit 6 down to bit 3, above the three low bits. Mask 0x1C gives 7, hence 1
        // << 6 = 64 sectors; the cap at sector_count turns larger values into the whole part.
        const unsigned bp4 = bp | ((sr >> 3) & 8u);
        len = bp4 == 0 ? 0 : std::min<uint64_t>(uint64_t{1} << (bp4 - 1), e.sector_count) * e.sector_size;
        break;
    }
    case Family::winbond:
        // The order matters: 7 means the whole part even with bit 6 set, as in mask 0x5C, so it is
        // tested before the small-block case. Value 6 without bit 6 gives size >> 1, half the
        // part.
        len = bp == 7 ? e.flash_size : bp == 0 ? 0 : (sr & 0x40) ? 0x1000u << (bp - 1) : e.flash_size >> (7 - bp);
        break;
    case Family::top_only:
        len = bp == 7 ? e.flash_size : bp == 0 ? 0 : e.flash_size >> (7 - bp);
        // A bit outside 2-4 has no meaning in this model, so it yields a start that no expected
        // range has and the comparison fails.
        return sr & ~0x1Cu ? Range{~0ull, 0} : Range{e.flash_size - len, len};
    }
    // Bit 5 anchors the range at address 0; without it the range ends at the top of the part.
    return (sr & 0x20) ? Range{0, len} : Range{e.flash_size - len, len};
}

TEST(SpiflashDbMasks, RegionsProtectWhatTheirNamesSay) {
    const struct { uint32_t id; Family family; } parts[] = {
        {id3(0x20, 0xBA, 0x17), Family::micron},  {id3(0x20, 0xBA, 0x18), Family::micron},
        {id3(0xEF, 0x40, 0x18), Family::winbond}, {id3(0xEF, 0x70, 0x18), Family::winbond},
        {id3(0xEF, 0x40, 0x16), Family::winbond}, {id3(0xEF, 0x70, 0x17), Family::winbond},
        {id3(0x01, 0x02, 0x15), Family::top_only}, {id3(0x20, 0x20, 0x17), Family::top_only}};
    for (const auto &p : parts) {
        uint32_t ssize = 0, scount = 0, fsize = 0;
        ASSERT_EQ(spiflash_db_get_sector_info(p.id, &ssize, &scount, &fsize, nullptr, 0, 0), 1);
        // Only the three geometry fields are filled, from the lookup's answer, since
        // protected_range reads no others.
        spiflash_db_entry e{};
        e.flash_size = fsize;
        e.sector_count = static_cast<uint16_t>(scount);
        e.sector_size = ssize;
        const struct { uint32_t region; uint64_t start, len; } want[] = {
            {0, fsize / 2u, fsize / 2u}, {1, 0, fsize / 2u}, {2, 0, fsize}};
        for (const auto &w : want) {
            SCOPED_TRACE(::testing::Message() << std::hex << "id " << p.id << " region " << w.region);
            uint8_t mask = 0xEE;
            ASSERT_EQ(spiflash_db_lookup_mask(p.id, &mask, w.region, nullptr, 0), 1);
            // The lookup still returns 1 here, because the part is known; the zero mask alone says
            // that the region cannot be set.
            if (p.family == Family::top_only && w.region == BP_REGION_LOWER_HALF) {
                EXPECT_EQ(mask, 0) << "a part without a top/bottom bit has no lower-half setting";
                continue;
            }
            Range got = protected_range(p.family, mask, e);
            EXPECT_EQ(got.start, w.start);
            EXPECT_EQ(got.len, w.len);
        }
    }
}

TEST(FlashConventions, ProgressCallsOnlyAGivenCallback) {
    // The type starts at 9, which is none of the progress types, so a callback that never ran
    // cannot look like a real report.
    struct Seen { uint32_t type = 9, done = 0, total = 0; int calls = 0; } seen;
    auto cb = [](void *ctx, uint32_t type, uint32_t done, uint32_t total) {
        auto *s = static_cast<Seen *>(ctx);
        *s = {type, done, total, s->calls + 1};
    };
    // The null callback goes first, while the call count is still 0, so a stray call would show at
    // once.
    swd_flash_progress(nullptr, &seen, ERASE, 1, 2);
    EXPECT_EQ(seen.calls, 0);
    swd_flash_progress(cb, &seen, FLASH_READ, 3, 4);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.type, 2u);
    EXPECT_EQ(seen.done, 3u);
    EXPECT_EQ(seen.total, 4u);
}

} // namespace
