// The SPI-flash engine on a boot-loader flash: card 27 of the simulated modular chassis with both
// boot-loader chips behind libbootflash's chipset back end. Programming checks the image's version
// text, skips an image of the installed version unless forced and erases the version header first;
// the CPU I/O FPGA's compatibility gate of group 4 reads both boot loaders' versions from the flash.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../tests/bootflash/card_setup.h"
#include "../../../../tests/bootflash/bootldr_card.h"
#include "swd_node_service.h"
#include "swd_seams.h"
#include "swd_spiflash.h"
#include "swd_trace.h"

namespace {

using bootldr_card::kSize;

// The two copies lie back to back, 0x80000 bytes each, so a file that covers both is 0x100000
// bytes long. That is the size the group 4 test gives its iofpga.rpd.
const spiflash_map_entry_t kBlIofpgaMap[] = {
    {"IOFPGA", 2, 0, 0x00000, 0x80000, 117, 0x7F000, 256, 0x7E000, "IoFpga", 0},
    {"IOFPGA-GOLDEN", 1, 1, 0x80000, 0x80000, 117, 0xFF000, 256, 0xFE000, "IoFpgaGolden", 0},
};
// Both entries start at 0 and span kSize because the copies are on separate chips; device types 2
// and 3 tell them apart. The zeros where the I/O FPGA map has metadata and signature places mean
// that the version has to come from text inside the image.
const spiflash_map_entry_t kBlBootMap[] = {{"BIOS", 0, 2, 0, kSize, 0, 0, 0, 0, "Bios", 0},
                                           {"BIOS-GOLDEN", 0, 3, 0, kSize, 0, 0, 0, 0, "BiosGolden", 0}};

// bl_group_type reads this on each call, so a change takes effect at once. A test that sets it
// puts 1 back at its end, since the environment is not rebuilt between tests.
uint32_t g_bl_group = 1;

uint32_t bl_spmap_type(uint32_t dev) {
    switch (dev) {
    case 0: case 1: return SWD_SPMAP_IOFPGA;
    case 2: return SWD_SPMAP_BOOTLDR;
    case 3: return SWD_SPMAP_BOOTLDR_BACKUP;
    default: return SWD_SPMAP_NONE;
    }
}
// Both boot-loader kinds get the same two-entry table. An unknown kind gets a null table with a
// count of 0, and the two other outputs are cleared before the switch so that they are set on that
// path too.
const spiflash_map_entry_t *bl_map(uint32_t, uint32_t, uint32_t kind, uint32_t *n, uint8_t *sig, uint32_t *fpds) {
    *sig = 0;
    *fpds = 0;
    switch (kind) {
    case SWD_SPMAP_IOFPGA: *n = 2; return kBlIofpgaMap;
    case SWD_SPMAP_BOOTLDR: case SWD_SPMAP_BOOTLDR_BACKUP: *n = 2; return kBlBootMap;
    default: *n = 0; return nullptr;
    }
}
uint32_t bl_bp_type(uint32_t, uint32_t, char *, uint32_t) { return SWD_BP_FULL; }
int bl_group_type(uint32_t) { return int(g_bl_group); }
// Answers 1, the region was handled, whatever the arguments, so this step does not stop a
// boot-loader upgrade.
uint8_t bl_me_region(uint32_t, uint32_t, uint32_t, char *text, uint32_t size, uint8_t, uint8_t) {
    snprintf(text, size, "done");
    return 1;
}
swd_hal_vft_t g_bl_hal{};

// The chassis root, the directory of card 27 below it, and that card's image directory. TearDown
// removes the root and with it the other two.
std::string g_bl_dir, g_bl_view, g_bl_images;
bootldr_card::Flash *g_bl_flash;

class BootldrEnv : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/swd_spiflash_bootldr_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(t));
        g_bl_dir = t;
        std::string err;
        ASSERT_TRUE(bootflash_test::make_chassis(g_bl_dir, err)) << err;
        g_bl_view = g_bl_dir + "/c/slot27";
        g_bl_images = g_bl_view + "/images";
        std::filesystem::create_directories(g_bl_images);
        std::filesystem::create_directories(g_bl_view + "/run");
        // The last argument, 1, replaces a value inherited from the caller's shell, which would
        // otherwise point the engine at a directory outside the test's tree.
        setenv("SWD_RUN_DIR", (g_bl_view + "/run").c_str(), 1);
        setenv(SWD_IMAGE_DIRS_ENV, g_bl_images.c_str(), 1);
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
        ASSERT_EQ(0, swd_create_trace_buffers());
        ASSERT_EQ(0, bootflash_test::card_init(g_bl_view));
        bootldr_spi_library_vtrace_init(nullptr, nullptr);
        // The table's slots are untyped pointers, so the compiler does not compare signatures. If
        // the engine's type for one of these calls changes, the function here must be changed by
        // hand to match.
        g_bl_hal.hal_get_spiflash_map = reinterpret_cast<void *>(bl_map);
        g_bl_hal.hal_get_spmap_type = reinterpret_cast<void *>(bl_spmap_type);
        g_bl_hal.hal_get_flash_bp_type = reinterpret_cast<void *>(bl_bp_type);
        g_bl_hal.hal_get_group_type = reinterpret_cast<void *>(bl_group_type);
        g_bl_hal.hal_unlock_me_region = reinterpret_cast<void *>(bl_me_region);
        swd_hal = &g_bl_hal;
        local_card_info.slot = 27;
        local_card_info.card_type = SWD_CARD_TYPE_RP;
        snprintf(local_card_info.location_name, sizeof local_card_info.location_name, "0/RP0");
        pthread_mutex_init(&swd_cb.node_capi_client_info_lock, nullptr);
        g_bl_flash = new bootldr_card::Flash(g_bl_view);
    }
    void TearDown() override {
        bootflash_test::card_release();
        // With an error_code, a failed removal is ignored instead of throwing out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(g_bl_dir, ec);
    }
};
// The initialiser runs before main, which registers the environment in time for the test run.
// GoogleTest takes ownership of the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment *const bl_env = ::testing::AddGlobalTestEnvironment(new BootldrEnv);

// The boot-loader flash erased and known to the card again.
void fresh_flash() {
    // A failed ASSERT returns from this helper and not from the test that called it. The block
    // pointer is stored again after each setup because the card has to use the one that belongs to
    // the newly set up flash.
    std::string err;
    ASSERT_TRUE(g_bl_flash->setup(false, swd_process_iofpga_flash_progress_cb, err)) << err;
    local_card_info.bootldr_spidrv_cb = g_bl_flash->cb();
}

// b made a request of the device on the file; its path in its own buffer.
void bl_block(sfop_cb_t &b, uint32_t dev, const std::string &path, uint32_t flags) {
    // Clearing first drops what an earlier request left in a reused block. The map fields are
    // filled last, once the device type and the map entry are in place. Since path points into
    // this block's own buffer, a plain copy of the block would still point into the source.
    b = sfop_cb_t{};
    b.slot = 27;
    b.dev_type = dev;
    b.cmd = SWD_SFOP_CMD_PROGRAM;
    b.flags = flags;
    snprintf(b.path_buf, sizeof b.path_buf, "%s", path.c_str());
    b.path = b.path_buf;
    b.map_entry = swd_get_spiflash_map_entry(&local_card_info, dev);
    swd_spiflash_set_map_fields(&b, &local_card_info);
}

struct BlDriverLog {
    uint32_t code = 0;
    std::string text;
};
// Each call overwrites the one before, so the log ends with the final status. A null text becomes
// an empty string, because a std::string must not be built from a null pointer.
int bl_download(void *ctx, fpd_data_t *, uint32_t code, const char *text) {
    auto *log = static_cast<BlDriverLog *>(ctx);
    log->code = code;
    log->text = text ? text : "";
    return 0;
}

// One FPD request on the card's block of the device, on this thread: the driver's last status.
BlDriverLog run_bl_fpd(uint32_t dev, const std::string &path) {
    // The log and the record live on this stack frame. That works because the handler is called
    // directly and has returned before they go out of scope.
    BlDriverLog log;
    fpd_data_t rec{};
    rec.drv_ctx = &log;
    rec.download_cb = bl_download;
    rec.dev_type = dev;
    sfop_cb_t &b = local_card_info.sfop[dev];
    bl_block(b, dev, path, 0);
    // The entry that bl_block looked up is dropped again, so the handler has to find it from the
    // device type itself.
    b.map_entry = nullptr;
    b.is_fpd_req = 1;
    b.fpd = &rec;
    swd_spiflash_handler_thread(&b);
    return log;
}

} // namespace

// Each case starts from an erased chip, puts the installed image in place, programs the file and
// then looks at the chip twice: at its command log for the order of erases and at its bytes for
// the outcome.
TEST(SpiflashBootldr, ProgramChecksTheVersionTextAndTheInstalledVersion) {
    const std::string path = g_bl_images + "/bios.bin";
    struct Case {
        const char *what;
        const char *installed;  // version text of the primary chip (nullptr: erased)
        const char *file;       // version text of the file (nullptr: none)
        uint32_t file_size;     // 0: the whole 16 MiB
        uint32_t flags;
        // 0 is programmed, 21 is up to date and 4 is an image that was refused. Force turns 21
        // into 0 but does not get past a missing version text.
        int rc;
        // An empty text is found in every string, so the cases that succeed put no condition on
        // the message.
        const char *why;
        bool written;
        bool header_first;      // the version header's sector is the first one erased
    } cases[] = {
        {"erased flash", nullptr, "12.05", 0, 0, 0, "", true, true},
        {"installed version: up to date", "12.05", "12.05", 0, 0, 21, "Image of same version 12.5", false, false},
        {"installed version, forced", "12.05", "12.05", 0, SWD_SFOP_FLAG_FORCE, 0, "", true, false},
        {"newer version", "12.05", "12.06", 0, 0, 0, "", true, true},
        {"older version", "12.05", "11.09", 0, 0, 0, "", true, true},
        {"no version text", "12.05", nullptr, 0, SWD_SFOP_FLAG_FORCE, 4, "does not have the known pattern", false, false},
        {"file ends before the version window", nullptr, "12.05", 0x800000, SWD_SFOP_FLAG_FORCE, 4,
         "does not have the known pattern", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_flash();
        // The seeds 7 and 42 give the installed image and the file different bytes even under the
        // same version text. Without that, the forced case could not show that the chip was really
        // rewritten.
        const std::vector<uint8_t> before = c.installed ? bootldr_card::image(c.installed, 7) : std::vector<uint8_t>(kSize, 0xFF);
        if (c.installed) g_bl_flash->put(0, before);
        std::vector<uint8_t> file = bootldr_card::image(c.file, 42);
        // 0x800000 is half of the 16 MiB image, which cuts the file off before the place where the
        // version text is looked for.
        if (c.file_size) file.resize(c.file_size);
        bootldr_card::write_file(path, file);
        sfop_cb_t b;
        bl_block(b, SWD_FPD_DEV_BOOTLDR, path, c.flags);
        char err[512] = "";
        // Cleared after the setup and the installed image, so the log holds the commands of the
        // programming alone.
        swd_sim::spi_nor_clear_log();
        EXPECT_EQ(c.rc, swd_spiflash_program_image(&b, err, sizeof err)) << err;
        // Stays at the largest value when nothing is erased, which cannot equal the header's
        // offset. The four opcodes are the 4 KiB and 64 KiB erases with 3-byte and 4-byte
        // addresses; a 16 MiB chip may be driven with either form.
        uint64_t first_erase = UINT64_MAX;
        for (const auto &e : swd_sim::spi_nor_take_log(g_bl_flash->chip_path(0)))
            if (e.done && (e.op == 0x20 || e.op == 0xD8 || e.op == 0x21 || e.op == 0xDC)) {
                first_erase = e.addr;
                break;
            }
        // A forced write of the installed version expects false here although the chip is
        // rewritten: the header goes first only when the version changes.
        EXPECT_EQ(c.header_first, first_erase == bootldr_card::kPattern.start_offset) << std::hex << first_erase;
        EXPECT_NE(std::string::npos, std::string(err).find(c.why)) << err;
        const std::vector<uint8_t> now = g_bl_flash->bytes(0);
        EXPECT_EQ(c.written, now == file);
        if (!c.written) {
            EXPECT_TRUE(now == before);
        }
    }
}

// The boot loader's map entry starts at 0 and covers the whole chip, so the image dump and the
// whole-flash dump must give the same 16 MiB.
TEST(SpiflashBootldr, DumpsOfTheWhole16MiBFlash) {
    fresh_flash();
    const std::vector<uint8_t> held = bootldr_card::image("12.05", 9);
    g_bl_flash->put(0, held);
    struct Case {
        uint32_t cmd;
        const char *file;
    } cases[] = {{SWD_SFOP_CMD_DUMP_IMAGE, "image.bin"}, {SWD_SFOP_CMD_DUMP_FLASH, "whole.bin"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string out = g_bl_images + "/" + c.file;
        sfop_cb_t b;
        bl_block(b, SWD_FPD_DEV_BOOTLDR, out, 0);
        // bl_block fills in the program command, so the dump's own command has to be set after it.
        b.cmd = c.cmd;
        char err[512] = "";
        ASSERT_EQ(0, c.cmd == SWD_SFOP_CMD_DUMP_IMAGE ? swd_spiflash_dump_image(&b, err, sizeof err)
                                                     : swd_spiflash_dump_entire_flash(&b, err, sizeof err))
            << err;
        std::ifstream f(out, std::ios::binary);
        // The empty braces are the end-of-stream iterator. If the dump made no file, the vector is
        // empty and the size check fails.
        const std::vector<uint8_t> dumped{std::istreambuf_iterator<char>(f), {}};
        EXPECT_EQ(size_t(kSize), dumped.size());
        EXPECT_TRUE(dumped == held);
    }
}

TEST(SpiflashBootldr, Group4ReadsBothBootLoaderVersions) {
    g_bl_group = 4;
    const std::string iofpga = g_bl_images + "/iofpga.rpd", bios = g_bl_images + "/bios.bin";
    // Blank contents are enough, since no case gets as far as a successful I/O FPGA write.
    bootldr_card::write_file(iofpga, std::vector<uint8_t>(0x100000, 0xFF));
    // 1.22 differs from every version in the table, so the primary is written in each case,
    // including over the newer 2.00.
    const std::vector<uint8_t> file = bootldr_card::image("01.22", 11);
    bootldr_card::write_file(bios, file);
    struct Case {
        const char *what;
        const char *backup, *primary;  // version texts of the two chips (nullptr: erased)
        uint32_t versions[4];          // as read: backup major, minor, primary major, minor
        // The major number decides first: 2.00 passes although its minor 0 is below 21, while 1.20
        // on either chip is enough to skip.
        bool iofpga_skipped;           // the CPU I/O FPGA's gate: both need 1.21
        bool backup_first;             // a boot-loader upgrade writes the backup (older than 1.21) first
    } cases[] = {
        {"backup 1.20", "01.20", "01.21", {1, 20, 1, 21}, true, true},
        {"primary 1.20", "01.21", "01.20", {1, 21, 1, 20}, true, false},
        {"both 1.21", "01.21", "01.21", {1, 21, 1, 21}, false, false},
        {"both 2.00", "02.00", "02.00", {2, 0, 2, 0}, false, false},
        {"no version text on the backup", nullptr, "01.21", {0, 0, 1, 21}, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_flash();
        const std::vector<uint8_t> backup = c.backup ? bootldr_card::image(c.backup, 3) : std::vector<uint8_t>(kSize, 0xFF);
        g_bl_flash->put(1, backup);
        if (c.primary) g_bl_flash->put(0, bootldr_card::image(c.primary, 5));
        sfop_cb_t v;
        bl_block(v, SWD_FPD_DEV_IOFPGA, iofpga, 0);
        // 99 is not an expected number, so an output that the call leaves alone shows up in the
        // comparison.
        uint32_t got[4] = {99, 99, 99, 99};
        ASSERT_EQ(0, swd_spiflash_get_bootldr_versions(&v, &local_card_info, &got[0], &got[1], &got[2], &got[3]));
        EXPECT_EQ(std::vector<uint32_t>(c.versions, c.versions + 4), std::vector<uint32_t>(got, got + 4));

        // The CPU I/O FPGA through the handler: skipped at the gate, or past it (where this card's
        // missing I/O FPGA flash fails it).
        BlDriverLog log = run_bl_fpd(SWD_FPD_DEV_IOFPGA, iofpga);
        // The status is 6 whether the gate skips the request or the flash access fails after it,
        // so only the text tells the two apart.
        EXPECT_EQ(6u, log.code);
        EXPECT_EQ(c.iofpga_skipped, log.text.find("IOFPGA upgrade skipped: BIOS versions") != std::string::npos) << log.text;

        // The boot loader's primary, after its backup when that one is too old; the primary
        // waits 30 s (on the clock) either way.
        swd_clock_record(1);
        swd_clock_clear_recorded();
        log = run_bl_fpd(SWD_FPD_DEV_BOOTLDR, bios);
        // Called with no buffer, the function returns the number of waits; the second call then
        // fills a vector of that size.
        std::vector<uint64_t> waits(swd_clock_recorded(nullptr, 0));
        swd_clock_recorded(waits.data(), waits.size());
        swd_clock_record(0);
        EXPECT_EQ(5u, log.code) << log.text;
        EXPECT_TRUE(g_bl_flash->bytes(0) == file);
        EXPECT_EQ(c.backup_first, g_bl_flash->bytes(1) == file);
        // With a backup of 1.21 or later, that chip must keep its bytes exactly, not merely differ
        // from the file.
        if (!c.backup_first) {
            EXPECT_TRUE(g_bl_flash->bytes(1) == backup);
        }
        // Waits are recorded in microseconds, so 30000000 is the 30 s. Other waits may be in the
        // list, which is why it is searched and not compared.
        EXPECT_NE(waits.end(), std::find(waits.begin(), waits.end(), 30000000u));
    }
    g_bl_group = 1;
}
