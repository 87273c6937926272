// SPI-flash maps by (card type, board, kind), upgradable devices and block protection.
#include "fakes.h"

namespace {
enum { LC = SWD_CARD_TYPE_LC, RP = SWD_CARD_TYPE_RP, FC = SWD_CARD_TYPE_FC, SC = SWD_CARD_TYPE_SC };

// What a map is recognised by: the first entry's start, size and signature, the backup thread.
struct MapCase {
    // A null first_name marks a case where no map is expected; then only fpd_count is compared and
    // the remaining columns are fillers.
    uint32_t card_type, board, kind;
    uint32_t entries;
    uint8_t is_signed;
    uint32_t fpd_count;
    const char *first_name;
    uint32_t first_size, first_sig, first_thread, last_thread;
};

class SpiflashMap : public HalTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(SpiflashMap, AnswersTheMapOfTheTable) {
    const MapCase c = GetParam();
    // The 99s are marks that no map row expects, so they show which outputs the call wrote. The
    // FPD count is written even when there is no map, while the entry count must then stay at 99.
    uint32_t n = 99, fpd = 99;
    uint8_t sig = 99;
    const spiflash_map_entry_t *m = pqx7k_hal_get_spiflash_map(c.card_type, c.board, c.kind, &n, &sig, &fpd);
    EXPECT_EQ(c.fpd_count, fpd);
    // This has to leave before the checks below, which read through m.
    if (!c.first_name) {
        EXPECT_EQ(nullptr, m);
        EXPECT_EQ(99u, n);
        return;
    }
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(c.entries, n);
    EXPECT_EQ(c.is_signed, sig);
    EXPECT_STREQ(c.first_name, m[0].image_name);
    EXPECT_EQ(c.first_size, m[0].size);
    EXPECT_EQ(c.first_sig, m[0].sig_size);
    EXPECT_EQ(c.first_thread, m[0].upg_thread);
    // In a map of one entry the first is also the last, so such rows carry the same thread number
    // in both columns.
    EXPECT_EQ(c.last_thread, m[n - 1].upg_thread);
}

// Size of the signature area at the end of a signed FPGA image: an image that starts at 0x400000
// and is 0x400000 long ends at 0x800000, and its signature begins 0x10000 before that, at
// 0x7F0000.
constexpr uint32_t S = 0x10000;
// In the boot loader rows the primary's thread is one less than the FPD count and the backup's
// equals it: RP 27001 counts 2 and uses threads 1 and 2. Card type 103 still gets an I/O FPGA map,
// but unsigned, where LC 27023 has a signed one. Rows with size and signature 0 under a map name
// are real expectations, unlike the fillers in the rows without a map.
INSTANTIATE_TEST_SUITE_P(
    Table, SpiflashMap,
    ::testing::Values(
        // I/O FPGA: S2/S3/N2/N3/Z2/Z3
        MapCase{RP, 27001, 1, 2, 1, 2, "I/O FPGA (Backup)", 0x400000, S, 2, 0},
        MapCase{RP, 27065, 1, 2, 1, 1, "I/O FPGA (Backup)", 0x400000, S, 2, 0},
        MapCase{RP, 27024, 1, 2, 1, 3, "I/O FPGA (Backup)", 0x400000, S, 3, 0},
        MapCase{LC, 27023, 1, 2, 1, 3, "I/O FPGA (Backup)", 0x400000, S, 3, 0},
        MapCase{LC, 27068, 1, 2, 1, 3, "I/O FPGA (Backup)", 0, 0, 3, 0},
        MapCase{LC, 27060, 1, 2, 1, 3, "I/O FPGA (Backup)", 0, 0, 3, 0},
        MapCase{LC, 27001, 1, 2, 0, 2, "I/O FPGA (Backup)", 0x400000, 0, 2, 0},
        MapCase{LC, 27010, 1, 2, 1, 2, "I/O FPGA (Backup)", 0x400000, S, 2, 0},
        MapCase{FC, 27043, 1, 2, 1, 2, "I/O FPGA (Backup)", 0, 0, 2, 0},
        MapCase{FC, 27003, 1, 2, 0, 2, "I/O FPGA (Backup)", 0x400000, 0, 2, 0},
        MapCase{SC, 27002, 1, 2, 1, 2, "I/O FPGA (Backup)", 0x400000, S, 2, 0},
        MapCase{3 + 100, 27023, 1, 2, 0, 3, "I/O FPGA (Backup)", 0x400000, 0, 3, 0},
        MapCase{3 + 100, 27059, 1, 2, 0, 3, "I/O FPGA (Backup)", 0, 0, 3, 0},
        // Boot loader, primary and backup
        MapCase{LC, 27068, 4, 1, 1, 3, "Bootloader", 0x1000000, 0, 2, 2},
        MapCase{LC, 27068, 5, 1, 1, 3, "Bootloader (Backup)", 0x1000000, 0, 3, 3},
        MapCase{LC, 27023, 4, 1, 1, 3, "Bootloader", 0x800000, 0, 2, 2},
        MapCase{RP, 27024, 5, 1, 1, 3, "Bootloader (Backup)", 0x800000, 0, 3, 3},
        MapCase{RP, 27065, 4, 1, 1, 1, "Bootloader", 0x1000000, 0, 0, 0},
        MapCase{LC, 27066, 5, 1, 1, 3, "Bootloader (Backup)", 0x1000000, 0, 3, 3},
        MapCase{RP, 27001, 4, 1, 1, 2, "Bootloader", 0x800000, 0, 1, 1},
        MapCase{RP, 27001, 5, 1, 1, 2, "Bootloader (Backup)", 0x800000, 0, 2, 2},
        MapCase{FC, 27043, 5, 1, 1, 2, "Bootloader (Backup)", 0x1000000, 0, 2, 2},
        MapCase{SC, 27001, 4, 1, 0, 2, "Bootloader", 0x200000, 0, 1, 1},
        // DB, ypsil, corvid
        MapCase{LC, 27066, 6, 2, 1, 3, "DB FPGA (Backup)", 0x800000, 0, 3, 0},
        MapCase{LC, 27023, 6, 2, 1, 3, "DB FPGA (Backup)", 0x400000, S, 3, 1},
        MapCase{LC, 27001, 6, 2, 0, 2, "DB FPGA (Backup)", 0x400000, 0, 3, 1},
        MapCase{RP, 27024, 7, 2, 0, 3, "YPSIL FPGA (Backup)", 0x1000000, 0, 3, 1},
        MapCase{LC, 27067, 9, 1, 0, 3, "CORVIDFPGA", 0x2000000, 0, 2, 2},
        // No map: only the FPD count
        MapCase{RP, 27065, 0, 0, 0, 1, nullptr, 0, 0, 0, 0},
        MapCase{LC, 27001, 2, 0, 0, 2, nullptr, 0, 0, 0, 0},
        MapCase{LC, 27023, 8, 0, 0, 3, nullptr, 0, 0, 0, 0}));

TEST_F(HalTest, MapKindsOfDeviceTypes) {
    // The index is the device type and the value the map kind. Device types 0 and 1 share kind 1
    // because one FPGA map holds both primary and backup, while the boot loader's types 2 and 3
    // have separate maps, kinds 4 and 5. Zero means no map, which is also the answer for a type
    // past the table, such as 99.
    const uint32_t want[15] = {1, 1, 4, 5, 0, 0, 0, 0, 6, 6, 7, 7, 0, 0, 9};
    for (uint32_t d = 0; d < 15; d++) EXPECT_EQ(want[d], pqx7k_hal_get_spmap_type(d)) << d;
    EXPECT_EQ(0u, pqx7k_hal_get_spmap_type(99));
}

TEST_F(HalTest, PrimaryEntryOfEachFpgaMapFollowsItsBackup) {
    uint32_t n = 0;
    // The signed flag and the FPD count are optional outputs; null is passed for both here.
    const spiflash_map_entry_t *m = pqx7k_hal_get_spiflash_map(RP, 27001, 1, &n, nullptr, nullptr);
    ASSERT_EQ(2u, n);
    EXPECT_EQ(1u, m[0].dev_type);
    EXPECT_EQ(nullptr, m[0].fpd_name);
    EXPECT_EQ(0u, m[1].dev_type);
    EXPECT_STREQ("IOFPGA", m[1].fpd_name);
    EXPECT_EQ(0x400000u, m[1].start);
    // The metadata's 117 bytes end at 0x7E0075, well below the signature at 0x7F0000, so the two
    // areas of the primary image do not overlap.
    EXPECT_EQ(0x7E0000u, m[1].md_offset);
    EXPECT_EQ(117u, m[1].md_size);
    EXPECT_EQ(0x7F0000u, m[1].sig_offset);
    EXPECT_EQ(2u, m[1].md_object_id);
    m = pqx7k_hal_get_spiflash_map(SC, 27001, 5, &n, nullptr, nullptr);
    EXPECT_STREQ("Bootloader", m[0].fpd_name); // BL-2M's backup carries the FPD name
    m = pqx7k_hal_get_spiflash_map(RP, 27001, 5, &n, nullptr, nullptr);
    EXPECT_EQ(nullptr, m[0].fpd_name);
}

// The lists hold device types, the same numbers that index the map kinds above: 2 leads to the
// boot loader map and 14 to kind 9. Order counts, since whole vectors are compared. Board 27065
// offers only its boot loader.
TEST_F(HalTest, UpgradableListsByBoard) {
    struct {
        uint32_t board;
        std::vector<uint32_t> list;
    } cases[] = {{27023, {0, 8, 2}}, {27064, {0, 8, 2}}, {27024, {0, 10, 2}}, {27059, {0, 10, 2}},
                 {27065, {2}},       {27066, {8, 2, 14}}, {27001, {0, 2}},     {27043, {0, 2}}};
    for (const auto &c : cases) {
        uint32_t n = 0;
        const uint32_t *l = pqx7k_hal_get_upgradable_list(&n, c.board);
        EXPECT_EQ(c.list, std::vector<uint32_t>(l, l + n)) << c.board;
    }
}

// Answer 3 means that no protection is selected, and the reason text says why. The device type
// alone does not decide it: type 0 on board 27066 and type 3 on board 27003 with an old FPGA get 3
// as well.
TEST_F(HalTest, BlockProtectionRegions) {
    char why[256] = "";
    EXPECT_EQ(2u, pqx7k_hal_get_flash_bp_type(27001, 2, why, sizeof why));
    EXPECT_EQ(2u, pqx7k_hal_get_flash_bp_type(27001, 14, why, sizeof why));
    EXPECT_EQ(1u, pqx7k_hal_get_flash_bp_type(27001, 9, why, sizeof why));
    EXPECT_EQ(3u, pqx7k_hal_get_flash_bp_type(27066, 0, why, sizeof why));
    EXPECT_EQ(3u, pqx7k_hal_get_flash_bp_type(27001, 10, why, sizeof why));
    EXPECT_STREQ("Uknown Device Type = 10 , No block protection selected", why);
    // The fabric card's old FPGA cannot protect its backup loader flash.
    fake::reg(0x0) = 0x4000000B;
    EXPECT_EQ(3u, pqx7k_hal_get_flash_bp_type(27003, 3, why, sizeof why));
    EXPECT_STREQ("Skip flash block protection on Backup Bootloader with IOFPGA version = 0x4000000b ", why);
    fake::reg(0x0) = 0x4000000C;
    EXPECT_EQ(2u, pqx7k_hal_get_flash_bp_type(27003, 3, why, sizeof why));
    // From here on reads of register 0 fail, so this case has to stay last. An unreadable version
    // does not lift the protection: the answer is still 2, and the failure is only told in the
    // text.
    fake::regs.fail_read.insert({0, 0x0});
    EXPECT_EQ(2u, pqx7k_hal_get_flash_bp_type(27003, 3, why, sizeof why));
    EXPECT_NE(nullptr, strstr(why, "Failed: FC Skip flash block protection check")) << why;
}

TEST_F(HalTest, ControllerFirmwareAndGroupTypeTraceEveryCall) {
    EXPECT_EQ(1, pqx7k_hal_controller_fw_supported(27067));
    EXPECT_EQ(0, pqx7k_hal_controller_fw_supported(27068));
    EXPECT_EQ(0, pqx7k_hal_controller_fw_supported(27043));
    EXPECT_EQ(1, pqx7k_hal_get_group_type(27012));
    EXPECT_EQ(0, pqx7k_hal_get_group_type(27024));
    // The same board is asked twice on purpose. The search from first + 1 below then proves that a
    // repeated answer is traced again and not left out.
    EXPECT_EQ(0, pqx7k_hal_get_group_type(27024));
    const std::string t = main_trace();
    size_t first = t.find("[PQX7K MAIN]: GROUP TYPE = 0");
    ASSERT_NE(std::string::npos, first) << t;
    EXPECT_NE(std::string::npos, t.find("[PQX7K MAIN]: GROUP TYPE = 0", first + 1)) << t;
    EXPECT_NE(std::string::npos, t.find("[PQX7K MAIN]: GROUP TYPE = 1")) << t;
}
} // namespace
