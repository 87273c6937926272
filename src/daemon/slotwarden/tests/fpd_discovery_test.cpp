// FPD discovery and versions of the local card from inventory entries the test gives and a small
// flash map of its own (hardware-abstraction slots 27, 28 and 40); the card has no flash, so every
// installed version reads as failed.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ring_text.h"
#include "inv.h"
#include "swd_fpd_vpmi.h"
#include "swd_hal.h"
#include "swd_records.h"
#include "vtrace.h"

namespace {

// The first entry has no inventory name, so only the second can match "IOFPGA". The last number of
// a matched entry is what the test expects as upg_seq: 0 here, 1 for the boot loader.
const spiflash_map_entry_t kDiscIoMap[2] = {{"I/O FPGA (Backup)", 1, 1, 0, 0x400000, 0, 0, 0, 0, nullptr, 2},
                                            {"I/O FPGA", 2, 0, 0x400000, 0x400000, 0, 0, 0, 0, "IOFPGA", 0}};
const spiflash_map_entry_t kDiscBlMap[1] = {{"Bootloader", 0, 2, 0, 0x800000, 0, 0, 0, 0, "Bootloader", 1}};
// How many FPDs the map slot says the card should have; discovery fails when it matches a
// different number.
uint32_t disc_expected = 2;
std::vector<uint32_t> disc_devices = {0, 2};

// Device type 0 gives kind 1, the I/O map; 2 gives kind 3, the boot-loader map; 9 gives 10, for
// which disc_map returns null.
uint32_t disc_spmap_type(uint32_t dev_type) { return dev_type + 1; }
const spiflash_map_entry_t *disc_map(uint32_t, uint32_t, uint32_t kind, uint32_t *n, uint8_t *sig, uint32_t *fpds) {
    *fpds = disc_expected;
    *sig = 0;
    *n = kind == 1 ? 2 : kind == 3 ? 1 : 0;
    return kind == 1 ? kDiscIoMap : kind == 3 ? kDiscBlMap : nullptr;
}
const uint32_t *disc_upgradable(uint32_t *count, uint32_t) {
    *count = uint32_t(disc_devices.size());
    // An empty list is reported as count 0 with a null pointer.
    return disc_devices.empty() ? nullptr : disc_devices.data();
}

std::string disc_ring(vtrace_hdl_t h = slotwarden_vtrace_fpd) { return ring_text_of(h); }

class FpdDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        // The table is shared with the rest of the program and changed in place, so it is copied
        // whole here and put back in TearDown. swd_hal must already point to a table.
        saved_ = *swd_hal;
        swd_hal->hal_get_spiflash_map = reinterpret_cast<void *>(disc_map);
        swd_hal->hal_get_spmap_type = reinterpret_cast<void *>(disc_spmap_type);
        swd_hal->hal_get_upgradable_list = reinterpret_cast<void *>(disc_upgradable);
        inv_eid_table_clear();
        // Turns the built-in descriptions off, leaving only the entries that add() makes; TearDown
        // turns them on again.
        inv_eid_table_use_descriptions(0);
        inv_parser_hw_req_t req{INV_HW_TYPE_RP, 27024, 1, 0, "PQX7K-RP-E2"};
        inv_ = inv_parser_open_xml_file_v2(1, &req);
        ASSERT_NE(nullptr, inv_);
        saved_card_ = local_card_info;
        local_card_info.slot = 27;
        local_card_info.inv_handle = inv_;
        // Major 3 in the upper half and minor 2 in the lower, as the records are expected to show.
        local_card_info.hw_version = 0x00030002;
        local_card_info.iofpga[0].ver_major = 1;
        local_card_info.iofpga[0].ver_minor = 10;
        local_card_info.bootldr.ver_major = 16;
        local_card_info.bootldr.ver_minor = 5;
        local_card_info.fpd_count = 0;
        // Tests change these two globals, so the defaults are restored for each one.
        disc_expected = 2;
        disc_devices = {0, 2};
    }
    void TearDown() override {
        *swd_hal = saved_;
        inv_parser_close_xml_file(inv_);
        inv_eid_table_clear();
        inv_eid_table_use_descriptions(1);
        local_card_info = saved_card_;
    }
    // Returns the id as stored, so that a test can look the record up by it or make its data
    // unreadable. Entries need distinct indexes, which also give them distinct paths.
    inv_eid_t add(const char *name, uint16_t index) {
        inv_eid_t e{};
        e.type = 6;
        e.cls = 9;
        e.subtype = 35;
        e.index = index;
        snprintf(e.path, sizeof e.path, "fpd%u", unsigned(index));
        inv_eid_data_t d{};
        snprintf(d.name, sizeof d.name, "%s", name);
        EXPECT_EQ(0, inv_eid_table_add(&e, &d));
        return e;
    }
    swd_hal_vft_t saved_{};
    swd_card_info_t saved_card_{};
    inv_parser_hdl_t *inv_ = nullptr;
};

TEST_F(FpdDiscovery, MatchesDescriptionNamesToTheFlashMapsAndReadsVersions) {
    add("Bootloader", 1);
    const inv_eid_t io = add("IOFPGA", 2);
    add("SPARE", 3);  // no map names it
    char why[256] = "";
    // Three entries, but SPARE matches no map, so two records remain and agree with disc_expected.
    ASSERT_EQ(0, swd_fpd_discover_eids(&local_card_info, why, sizeof why)) << why;
    ASSERT_EQ(2u, local_card_info.fpd_count);
    // Device types in the slot's order, each entry matched from the whole description.
    const fpd_data_t &f0 = local_card_info.fpd[0], &f1 = local_card_info.fpd[1];
    EXPECT_STREQ("IOFPGA", f0.name);
    EXPECT_EQ(6u, f0.name_len);
    EXPECT_EQ(0u, f0.dev_type);
    EXPECT_EQ(0u, f0.upg_seq);
    EXPECT_STREQ("Bootloader", f1.name);
    EXPECT_EQ(2u, f1.dev_type);
    EXPECT_EQ(1u, f1.upg_seq);
    EXPECT_EQ(uint32_t(SWD_FPD_LOCAL_CARD_INDEX), f0.card_index);
    EXPECT_EQ(3u, f0.hw_major);
    EXPECT_EQ(2u, f0.hw_minor);
    EXPECT_EQ(1, f0.present);
    // Discovery alone reads no versions: installed starts as "not read" and running as "unknown"
    // until swd_fpd_read_versions.
    EXPECT_EQ(SWD_FPD_VER_NOT_READ, f0.inst_major);
    EXPECT_EQ(SWD_FPD_VER_UNKNOWN, f0.run_major);
    // The lookup returns the record in the card's table itself, not a copy. The I/O entry was
    // added second, yet its record is first.
    EXPECT_EQ(&local_card_info.fpd[0], swd_fpd_find_data_by_eid(SWD_FPD_LOCAL_CARD_INDEX, &io));

    swd_fpd_read_versions(&local_card_info);
    // Version 1.10 comes from iofpga[0] as filled in SetUp.
    EXPECT_EQ(1u, f0.run_major);
    EXPECT_EQ(10u, f0.run_minor);
    // No flash behind this card: the I/O FPGA's image reads as failed, not "not read"; a card
    // without a boot-loader flash block has boot-loader versions 0.0 (the image reader's rule).
    EXPECT_EQ(SWD_FPD_VER_UNKNOWN, f0.inst_major);
    EXPECT_EQ(SWD_FPD_VER_UNKNOWN, f0.inst_minor);
    EXPECT_EQ(0u, f1.inst_major);
    // Not the 16 that SetUp put into bootldr.
    EXPECT_EQ(0u, f1.run_major);
    EXPECT_NE(std::string::npos, disc_ring().find("IOFPGA FPD info on "));
    // The card has no machine here: the done event cannot be queued, and says so.
    EXPECT_NE(std::string::npos, disc_ring(slotwarden_vtrace_sm_err).find("Failed to schedule async ev_get_fpd_info_done"));
}

TEST_F(FpdDiscovery, FailuresLeaveTheTableEmpty) {
    // Each case breaks one step. Type 9 has no map, so the second of two devices fails. "BOOT"
    // matches no name and the unreadable entry is dropped, so both leave 1 FPD where 2 are
    // expected.
    struct Case {
        const char *name;
        std::vector<const char *> entries;
        std::vector<uint32_t> devices;
        bool fail_queries;
        int fail_data_of;  // index into entries, -1 none
        const char *reason;
    } cases[] = {
        {"no entries", {}, {0, 2}, false, -1, "No FPD EIDs found for "},
        {"query fails", {"IOFPGA", "Bootloader"}, {0, 2}, true, -1, "Failed to get FPD EID for "},
        {"no upgradable list", {"IOFPGA", "Bootloader"}, {}, false, -1, "No Upgradable device found for "},
        {"device without a map", {"IOFPGA", "Bootloader"}, {0, 9}, false, -1, "Failed adding FPD EID for id: 1 count 2"},
        {"name in no map", {"IOFPGA", "BOOT"}, {0, 2}, false, -1, "Mismatch FPD count of 1 parsed from XML"},
        {"unreadable entry", {"IOFPGA", "Bootloader"}, {0, 2}, false, 1, "Mismatch FPD count of 1 parsed from XML"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The loop stays within one SetUp, so entries of the previous case are removed by hand.
        inv_eid_table_clear();
        std::vector<inv_eid_t> eids;
        for (size_t i = 0; i < c.entries.size(); ++i) eids.push_back(add(c.entries[i], uint16_t(i)));
        if (c.fail_data_of >= 0) inv_eid_table_fail_data(&eids[size_t(c.fail_data_of)], 1);
        // Set in every case, so the failure does not carry over; the last case passes false and
        // leaves queries working for later tests.
        inv_eid_table_fail_queries(c.fail_queries);
        disc_devices = c.devices;
        local_card_info.fpd_count = 5;  // from before: a failure empties the table
        char why[256] = "";
        // EINVAL on Linux, the same for each reason; the cases are told apart by the text.
        EXPECT_EQ(22, swd_fpd_discover_eids(&local_card_info, why, sizeof why));
        EXPECT_NE(nullptr, strstr(why, c.reason)) << why;
        EXPECT_EQ(0u, local_card_info.fpd_count);
        // The reason handed to the caller must also be traced, in full and after the card's
        // location.
        EXPECT_NE(std::string::npos, disc_ring().find(std::string("[FPD] ERROR: ") + local_card_info.location_name + ": " + why));
    }
}

TEST_F(FpdDiscovery, AtMostFifteenRecords) {
    // All 17 entries share the one matching name and differ only in index, so the limit alone
    // drops the last two.
    for (uint16_t i = 0; i < 17; ++i) add("IOFPGA", i);
    disc_devices = {0};
    // Makes the expected count equal the capped 15, so that the count check does not fail first.
    disc_expected = SWD_FPD_MAX;
    char why[256] = "";
    ASSERT_EQ(0, swd_fpd_discover_eids(&local_card_info, why, sizeof why)) << why;
    EXPECT_EQ(SWD_FPD_MAX, local_card_info.fpd_count);
    EXPECT_NE(std::string::npos,
              disc_ring().find("Maximum number of 15 FPD image parsed from XML file, skipping rest of FPD entries"));
}

TEST_F(FpdDiscovery, RunningVersionBySourceOfTheDeviceType) {
    // Each source gets its own major number, so the result tells which one was read; 1 and 16 come
    // from SetUp.
    local_card_info.iofpga[1].ver_major = 2;
    local_card_info.iofpga[2].ver_major = 3;
    local_card_info.xilinx_flash.ver_major = 4;
    local_card_info.stats_flash.ver_major = 5;
    // Indexed by device type: 0 and 1 read iofpga[0], 2 and 3 bootldr, 4, 5, 8 and 9 iofpga[1], 6
    // and 7 iofpga[2], 10, 11 and 14 xilinx_flash, 12 and 13 stats_flash. Type 15 has no source
    // and keeps its 77.
    const uint32_t want[16] = {1, 1, 16, 16, 2, 2, 3, 3, 2, 2, 4, 4, 5, 5, 4, 77};
    for (uint32_t dev = 0; dev < 16; ++dev) {
        fpd_data_t f{};
        f.dev_type = dev;
        f.run_major = 77;  // kept for a device type beyond the table
        swd_fpd_get_running_version(&local_card_info, &f);
        EXPECT_EQ(want[dev], f.run_major) << "device type " << dev;
    }
}

} // namespace
