// Flash maps, the upgradable list, block protection, the boot-loader control block and its
// version gate, and the ME region on the simulation clock.
#include "bootflash.h"
#include "fakes.h"
#include "pqx7k_hal_common.h"
#include "swd_seams.h"

namespace {

using fake::reg;

// Types 0 and 1 share kind 1, 4 and 5 kind 2, 6 and 7 kind 3, 12 and 13 kind 8, while 2 and 3 get
// kinds 4 and 5. Kind 0 means no map, as the next test shows with type 9.
TEST_F(HalvornTest, MapKindByDeviceType) {
    const uint32_t kinds[] = {1, 1, 4, 5, 2, 2, 3, 3, 0, 0, 0, 0, 8, 8, 0, 0};
    for (uint32_t d = 0; d < 16; d++) EXPECT_EQ(kinds[d], halvorn_hal_get_spmap_type(d)) << d;
}

// The first entry's upgrade thread equals the FPD count in these rows, except for the boot loader,
// which has thread 2 against a count of 3. Board 0x6002020d shows that the kind matters too: its
// second entry starts at 0x800000 for kind 2 and at 0 for kind 1.
TEST_F(HalvornTest, FlashMapsPerBoard) {
    struct Row {
        const char *what;
        uint32_t insts, card_type, board, kind;
        uint32_t entries, fpd_count;
        uint8_t is_signed;
        uint32_t second_start, backup_thread, sig_size;
    } rows[] = {
        {"2RU MB", 3, 1, 0x60020100, 2, 2, 4, 1, 0x400000, 4, 0x10000},
        {"1RU MB", 2, 1, 0x60020105, 2, 2, 3, 1, 0x400000, 3, 0x10000},
        {"0x6002020d MB: 8 MiB", 2, 1, 0x6002020d, 2, 2, 3, 1, 0x800000, 3, 0},
        {"0x6002020d CPU", 2, 1, 0x6002020d, 1, 2, 3, 1, 0, 3, 0},
        {"CPU of another card", 3, 0, 0x60020100, 1, 2, 4, 0, 0x400000, 4, 0},
        {"DC", 3, 1, 0x60020100, 3, 2, 4, 1, 0x400000, 4, 0x10000},
        {"boot loader", 2, 1, 0x60020105, 4, 1, 3, 1, 0, 2, 0},
        {"stats", 2, 1, 0x60020105, 8, 2, 4, 1, 0x2000000, 4, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fake::inst_count = r.insts;
        uint32_t n = 0, fpd = 0;
        uint8_t sig = 9;
        const spiflash_map_entry_t *m = halvorn_hal_get_spiflash_map(r.card_type, r.board, r.kind, &n, &sig, &fpd);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(r.entries, n);
        EXPECT_EQ(r.fpd_count, fpd);
        EXPECT_EQ(r.is_signed, sig);
        EXPECT_EQ(r.backup_thread, m[0].upg_thread);
        EXPECT_EQ(r.sig_size, m[0].sig_size);
        // The boot loader map has a single entry, so its row must not read m[1]; the 0 given there
        // as second_start is not compared.
        if (n == 2) {
            EXPECT_EQ(r.second_start, m[1].start);
        }
    }
    // Type 9 yields kind 0 and a null map. The 77 shows that the count keeps the caller's old
    // value, so a caller must test the pointer before using it.
    uint32_t n = 77, fpd = 0;
    EXPECT_EQ(nullptr, halvorn_hal_get_spiflash_map(1, 0x60020100, halvorn_hal_get_spmap_type(9), &n, nullptr, &fpd));
    EXPECT_EQ(77u, n);
}

TEST_F(HalvornTest, UpgradableListsAndBlockProtection) {
    uint32_t n = 0;
    fake::inst_count = 3;
    const uint32_t *l = halvorn_hal_get_upgradable_list(&n, 0x60020100);
    // The order of the list counts. With three instances type 6 stands before 2; with two it is
    // gone, and type 12 comes last where the stats flash is upgradeable.
    EXPECT_EQ((std::vector<uint32_t>{0, 4, 6, 2}), std::vector<uint32_t>(l, l + n));
    fake::inst_count = 2;
    fake::flash.stats_upgradeable = true;
    l = halvorn_hal_get_upgradable_list(&n, 0x60020103);
    EXPECT_EQ((std::vector<uint32_t>{0, 4, 2, 12}), std::vector<uint32_t>(l, l + n));
    fake::flash.stats_upgradeable = false;
    l = halvorn_hal_get_upgradable_list(&n, 0x60020105);
    EXPECT_EQ((std::vector<uint32_t>{0, 4, 2}), std::vector<uint32_t>(l, l + n));

    const uint32_t bp[] = {1, 1, 2, 2, 1, 1, 1, 1, 3, 3, 3, 3, 1, 1, 3, 3};
    for (uint32_t d = 0; d < 16; d++) EXPECT_EQ(bp[d], halvorn_hal_get_flash_bp_type(0x60020100, d, nullptr, 0)) << d;
    EXPECT_EQ(3u, halvorn_hal_get_flash_bp_type(0x6002020d, 4, nullptr, 0));
    EXPECT_EQ(3u, halvorn_hal_get_flash_bp_type(0x6002020d, 5, nullptr, 0));
    EXPECT_EQ(1u, halvorn_hal_get_flash_bp_type(0x6002020d, 6, nullptr, 0));
}

// The version holds major and minor in two bytes: 0x000b is 0.11 and 0x000c is 0.12. A gated board
// below 0.12 is flagged too old, while 0x60020105 passes at 0.11. A version that can't be read
// counts as too old.
TEST_F(HalvornTest, BootLoaderControlBlockAndVersionGate) {
    struct Row {
        const char *what;
        uint32_t board, version;
        bool read_fails;
        bool too_old;
        const char *pattern;
    } rows[] = {
        {"2RU at 0.11", 0x60020100, 0x000b, false, true, " American Megatrends, Inc. "},
        {"2RU at 0.12", 0x60020101, 0x000c, false, false, " American Megatrends, Inc. "},
        {"gated 1RU at 0.11", 0x60020200, 0x000b, false, true, " American Megatrends, Inc. "},
        {"exempt 1RU at 0.11", 0x60020105, 0x000b, false, false, "Amberholt BIOS"},
        {"unreadable version", 0x60020100, 0, true, true, " American Megatrends, Inc. "},
        {"Kesto board", 0x60020201, 0x0102, false, false, "Kesto BIOS"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fake::reset();
        memset(&local_card_info, 0, sizeof local_card_info);
        local_card_info.board_type = r.board;
        reg(0x10) = r.version;
        if (r.read_fails) fake::regs.fail_read[{0, 0x10}] = 5;
        // Too old is not an error: the call still returns 0 and fills in the control block, but
        // sets flag 0x200 and leaves out the flash init.
        EXPECT_EQ(0, halvorn_hal_init_bootldr_flash(&local_card_info));
        bootldr_spidrv_cb_t *cb = local_card_info.bootldr_spidrv_cb;
        ASSERT_NE(nullptr, cb);
        EXPECT_EQ(2u, cb->chipset_type);
        EXPECT_EQ(0x1000000u, cb->image_len);
        EXPECT_EQ(2u, cb->bp_type);
        EXPECT_STREQ(r.pattern, cb->ver_pattern->pattern);
        EXPECT_EQ(0x180u, local_card_info.flags & 0x180);
        EXPECT_EQ(r.too_old, (local_card_info.flags & 0x200) != 0);
        EXPECT_EQ(r.too_old ? 0u : 1u, fake::flash.init_calls);
        // The control block is on the heap and hangs on the card record. It is freed in each pass
        // because the memset above would otherwise lose the pointer.
        free(local_card_info.bootldr_spidrv_cb);
        local_card_info.bootldr_spidrv_cb = nullptr;
    }
    EXPECT_NE(std::string::npos, main_trace().find("with versin 0.11. Upgrade to 0.12 or higer via EFI shell"));
}

// Port 0x80 answers 0xAA after a number of SMI unlock commands (0xFF before); access is checked
// and released.
struct Ports {
    int answer_after = 1; // SMI writes until the echo; 0: never
    int smi = 0, granted = 0, released = 0;
    uint8_t post = 0;
};
// Width 0 is no transfer but the access bracket: is_write nonzero counts a grant, zero a release.
// Each 0xE0 written to port 0xB2 decides what port 0x80 reads next. With answer_after 3 that is
// 0xFF, 0xFF, 0xAA; with 0 the counter is raised to 1 before the comparison and never matches.
uint32_t port_model(uint16_t port, unsigned width, int is_write, uint32_t value, void *ctx) {
    auto *p = static_cast<Ports *>(ctx);
    if (width == 0) {
        (is_write ? p->granted : p->released)++;
        return 0;
    }
    if (port == 0x80) {
        if (is_write) p->post = uint8_t(value);
        return p->post;
    }
    if (port == 0xB2 && is_write && value == 0xE0) p->post = ++p->smi == p->answer_after ? 0xAA : 0xFF;
    return 0;
}

// Each failed attempt costs 8000 ms, so success on the third leaves two waits and giving up leaves
// five.
TEST_F(HalvornTest, MeUnlockOnTheSimulationClock) {
    struct Row {
        const char *what;
        int answer_after;
        uint8_t result;
        const char *report;
        std::vector<uint64_t> waits;
    } rows[] = {
        {"third attempt", 3, 1, "Passed Lock status = 0xaa Retry = 3 ", {8000, 8000}},
        {"never", 0, 0, "Failed Lock status = 0xff Retry = 0 ", {8000, 8000, 8000, 8000, 8000}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        swd_clock_clear_recorded();
        Ports p;
        p.answer_after = r.answer_after;
        swd_port_set_handler(port_model, &p);
        reg(0x20) = 0x10;
        char text[512] = "";
        EXPECT_EQ(r.result, halvorn_hal_unlock_me_region(0x60020100, 2, 0x11, text, sizeof text, 1, 0));
        EXPECT_NE(nullptr, strstr(text, r.report)) << text;
        EXPECT_EQ(r.waits, fake::waits_ms());
        EXPECT_EQ(p.granted, p.released);
        // The handler keeps a pointer to p, which ends with this pass, so it must be removed
        // first.
        swd_port_set_handler(nullptr, nullptr);
    }
}

// Type 2 can be skipped on equal versions while bit 0x1000 of register 0x68 is clear, type 3 while
// it is set, because register 0x20 describes the copy that was booted. A running version of 0 also
// skips. The skip argument wins over differing versions, and force wins over everything.
TEST_F(HalvornTest, MeRegionSkipAndTheUpgradeNeed) {
    struct Row {
        const char *what;
        uint32_t dev_type, running, image, bios;
        uint8_t skip, force, result;
    } rows[] = {
        {"primary, same version", 2, 0x10, 0x10, 0, 0, 0, 1},
        {"primary, other version", 2, 0x10, 0x11, 0, 0, 0, 0},
        {"primary, other version, skip asked", 2, 0x10, 0x11, 0, 1, 0, 1},
        {"primary after a backup boot", 2, 0x10, 0x10, 0x1000, 0, 0, 0},
        {"backup, not booted from it", 3, 0x10, 0x10, 0, 0, 0, 0},
        {"backup, booted from it, same", 3, 0x10, 0x10, 0x1000, 0, 0, 1},
        {"force never skips", 2, 0x10, 0x10, 0, 1, 1, 0},
        {"not the boot loader", 4, 0x10, 0x10, 0, 1, 0, 0},
        {"an unknown running version", 2, 0, 0x11, 0, 0, 0, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        reg(0x20) = r.running;
        reg(0x68) = r.bios;
        // 7 and 7 fit neither branch below, so a call that leaves the range unset fails whichever
        // result it returns.
        uint32_t start = 7, end = 7;
        EXPECT_EQ(r.result, halvorn_hal_skip_me_region(0x60020100, r.dev_type, r.image, r.skip, &start, &end, r.force));
        if (r.result) {
            EXPECT_EQ(0u, start);
            EXPECT_EQ(0x80ffffu, end);
        } else {
            EXPECT_GT(start, end); // an empty range, never one left unset
        }
    }
    char text[256] = "";
    reg(0x20) = 0x10;
    reg(0x68) = 0;
    EXPECT_EQ(0, halvorn_hal_unlock_me_region(0x60020100, 2, 0x10, text, sizeof text, 1, 0));
    EXPECT_STREQ("ME Upgrade Skipped : Me Version :0x10 Running Me Version :0x10 \n", text);
    EXPECT_EQ(0, halvorn_hal_unlock_me_region(0x60020100, 6, 0x11, text, sizeof text, 1, 1));
}

// Types 4 and 5 belong to instance 1, 6 and 7 to instance 2; the way back gives the even type of
// the pair.
TEST_F(HalvornTest, FlashHelpers) {
    EXPECT_EQ(0x1000000u, halvorn_hal_get_bootldr_size());
    EXPECT_EQ(0x1005000u, halvorn_hal_get_iofpga_spi_base());
    const uint32_t inst[] = {0, 0, 0, 0, 1, 1, 2, 2, 0};
    for (uint32_t d = 0; d < 9; d++) EXPECT_EQ(inst[d], halvorn_hal_get_iofpga_inst(d)) << d;
    EXPECT_EQ(4u, halvorn_hal_get_iofpga_dev_type(1));
    EXPECT_EQ(6u, halvorn_hal_get_iofpga_dev_type(2));
    EXPECT_EQ(0u, halvorn_hal_get_iofpga_dev_type(3));
}

} // namespace
