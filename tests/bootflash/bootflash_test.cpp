// The boot-loader flash library's interface and chipset back end against the simulated board: two
// SPI-NOR chips behind register 0x68, reached through the chipset SPI controller model.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include <filesystem>

#include "bootflash.h"
#include "bootflash_sim.h"
#include "card_setup.h"
#include "spiflash_parts.h"
#include "swd_seams.h"
#include "vtrace.h"

namespace {

using swd_sim::SpiNorChip;

// One progress callback: type 0 is a program, 1 an erase and 2 a read. Done and total count
// sectors of 64 KiB.
struct Call {
    uint32_t type, done, total;
    bool operator==(const Call &o) const { return type == o.type && done == o.done && total == o.total; }
};
std::vector<Call> g_calls;
// Only the calls that carry the test's context are the test's.
void record(void *ctx, uint32_t type, uint32_t done, uint32_t total) {
    if (ctx == &g_calls) g_calls.push_back({type, done, total});
}

// Derived fixtures replace settings() and kind() to run the same set-up on another chipset. SetUp
// may call these virtual functions because the object is fully constructed by then, which would
// not hold in a constructor.
class Bootflash : public ::testing::Test {
protected:
    // Settings of slot 27's board; busy times are cut so that whole-flash runs stay quick.
    virtual std::string settings() { return "bootflash.chipset 2\nbootflash.chip0 W25Q128FV\nbootflash.chip1 W25Q128FV\nbootflash.time_div 1000000\n"; }
    // Has to name the same chipset as the first key in settings(): one goes to the library, the
    // other to the simulated board.
    virtual uint32_t kind() { return 2; }

    // One chassis per suite (making and removing one costs more than a test); each test gives
    // slot 27 its board afresh.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/swd_bootflash_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        suite_dir_ = tmpl;
        std::string err;
        ASSERT_TRUE(bootflash_test::make_chassis(suite_dir_, err)) << err;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(suite_dir_, ec);
    }

    void SetUp() override {
        dir_ = suite_dir_;
        // Without a chassis the path would be empty and view(27) would become /c/slot27 at the
        // root of the host, so the test stops before it removes or writes anything there.
        ASSERT_FALSE(dir_.empty());
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0); // every wait is recorded, none is slept
        swd_clock_record(1);
        clear_observations();
        {
            // Chip images persist in files. Removing them keeps the data and protection bits of an
            // earlier test out of this one.
            std::filesystem::remove_all(view(27) + "/flash");
            std::ofstream f(view(27) + "/devices.conf");
            f << settings();
        }
        std::string err;
        ASSERT_TRUE(swd_sim::bootflash_setup_view(view(27), err)) << err;
        // The controller mapping and flash_info belong to the library and outlive a test. Without
        // these two lines a test would skip the discovery and find the flashes of the previous
        // board already marked as found.
        bootldr_x86_forget();
        std::memset(flash_info, 0, sizeof flash_info);
        // The rings of this process live in a run directory of its own, not the host's.
        static const std::string run_dir = [] {
            char t[] = "/tmp/swd_bootflash_run_XXXXXX";
            std::string d = mkdtemp(t) ? t : "/tmp";
            setenv("SWD_RUN_DIR", d.c_str(), 1);
            std::atexit([] { std::filesystem::remove_all(getenv("SWD_RUN_DIR")); });
            return d;
        }();
        (void)run_dir;
        bootldr_spi_library_vtrace_init(nullptr, nullptr);
        ASSERT_NE(bootldr_lib_vtrace, nullptr);
        vtrace_read_text(bootldr_lib_vtrace, nullptr, 0);
        ASSERT_EQ(init(27), 0);
        // Needs the card opened by init() just before. Clearing the register selects the primary
        // with no write protect set, and the next line drops the writes and waits of the set-up
        // itself.
        set_boot_reg(0);
        clear_observations();
        for (uint32_t i = 0; i < 2; ++i) {
            // Handles on the two chip models, used to look at contents and registers and to inject
            // faults without going through the controller.
            chip_[i] = swd_sim::bootflash_open_chip(view(27), i, err);
            ASSERT_TRUE(chip_[i]) << err;
        }
        cb_ = bootldr_spidrv_cb_t{};
        cb_.chipset_type = kind();
        // The default of these tests is full protection. A test that needs something else changes
        // cb_ before it calls the library.
        cb_.bp_type = BP_REGION_FULL;
        cb_.progress_cb = record;
        g_calls.clear();
        swd_sim::spi_nor_clear_log();
        // Static, so that each test in the process has its own mark in the shared ring.
        static unsigned mark = 0;
        mark_ = "[TEST MARK] " + std::to_string(++mark) + "\n";
        vtrace_line(bootldr_lib_vtrace, 1, "[TEST MARK] %u\n", mark);
    }
    // The library lets go of its mapping before the card is released. The chassis stays for the
    // next test, so the extra ones that a test may have built beside it are removed here.
    void TearDown() override {
        bootldr_x86_forget();
        chip_[0].reset();
        chip_[1].reset();
        bootflash_test::card_release();
        unsetenv(SWD_SIM_ROOT_ENV);
        std::error_code ec;
        std::filesystem::remove_all(dir_ + "/bad", ec);
        std::filesystem::remove_all(dir_ + "/good", ec);
    }

    std::string view(int slot) const { return dir_ + "/c/slot" + std::to_string(slot); }
    int init(int slot) { return bootflash_test::card_init(view(slot)); }
    void release_instances() { bootflash_test::card_release(); }
    // The call without a buffer returns the count, and the second call fills the vector in the
    // order of the writes.
    std::vector<swd_sim_write_t> writes() {
        std::vector<swd_sim_write_t> w(swd_sim_model_writes(nullptr, 0));
        swd_sim_model_writes(w.data(), w.size());
        return w;
    }
    std::vector<uint64_t> waits_ms() {
        std::vector<uint64_t> w(swd_clock_recorded(nullptr, 0));
        swd_clock_recorded(w.data(), w.size());
        // Integer division drops the fraction, so a wait below one millisecond appears as 0 but
        // still counts as an entry.
        for (auto &x : w) x /= 1000;
        return w;
    }
    void clear_observations() {
        swd_sim_model_clear_writes();
        swd_clock_clear_recorded();
    }
    // Uses EXPECT because an ASSERT cannot return a value. A failed read is reported and then
    // yields whatever read_reg left in v, 0 if it stored nothing.
    uint32_t reg(uint32_t off) {
        uint32_t v = 0;
        EXPECT_EQ(bootflash_test::read_reg(off, &v), 0);
        return v;
    }

    std::string bl_trace() {
        std::string s(1 << 21, '\0');
        size_t n = vtrace_read_text(bootldr_lib_vtrace, s.data(), s.size());
        s.resize(std::min(n, s.size() - 1));
        return s;
    }
    // What the library traced since the test began (the ring is the process's).
    std::string new_trace() {
        const std::string t = bl_trace();
        const size_t at = t.rfind(mark_);
        // A missing mark means that the ring has wrapped past it, so all the text left is newer
        // than the mark and is returned whole.
        return at == std::string::npos ? t : t.substr(at + mark_.size());
    }
    // Register writes that reached the SPI controller, in order. Offsets are those of the mapped
    // window, so on the default chipset they include 0x800.
    std::vector<swd_sim_write_t> spi_writes() {
        std::vector<swd_sim_write_t> out;
        for (const auto &w : writes())
            if (w.inst == swd_sim::kChipsetSpiLogInst) out.push_back(w);
        return out;
    }
    // Only writes to register 0x68, which carries the flash selection and the write-protect bits.
    std::vector<swd_sim_write_t> board_writes() {
        std::vector<swd_sim_write_t> out;
        for (const auto &w : writes())
            if (w.inst == 0 && w.off == BOOTLDR_BOOT_INFO_REG) out.push_back(w);
        return out;
    }
    // The commands with one opcode that reached a chip, such as 0x01 for status writes or 0xD8 for
    // sector erases. A cycle the controller refused does not appear here.
    std::vector<swd_sim::SpiNorLogEntry> chip_log(uint32_t i, uint8_t op) {
        std::vector<swd_sim::SpiNorLogEntry> out;
        for (const auto &e : swd_sim::spi_nor_log(swd_sim::bootflash_chip_path(view(27), i)))
            if (e.op == op) out.push_back(e);
        return out;
    }
    // Slot 27 with two 4 MiB flashes (64 sectors), the library initialised on them.
    void small_board() {
        // Writes through a temporary stream that is closed at the end of the statement, so init()
        // reads a complete file.
        std::ofstream(view(27) + "/devices.conf") << "bootflash.chipset 2\nbootflash.chip0 W25Q32FV\nbootflash.chip1 W25Q32FV\n"
                                                     "bootflash.time_div 1000000\n";
        // The files made by SetUp belong to larger parts, so they are removed before the new board
        // is set up.
        for (uint32_t i = 0; i < 2; ++i) std::remove(swd_sim::bootflash_chip_path(view(27), i).c_str());
        bootldr_x86_forget();
        ASSERT_EQ(init(27), 0);
        std::string err;
        for (uint32_t i = 0; i < 2; ++i) chip_[i] = swd_sim::bootflash_open_chip(view(27), i, err);
        ASSERT_TRUE(chip_[0] && chip_[1]) << err;
        // Also brings both chips to the Full mask, which is why the tests on this board read their
        // expected mask from the chip afterwards.
        ASSERT_EQ(lib_init(), 0) << new_trace();
        swd_sim::spi_nor_clear_log();
    }
    void set_boot_reg(uint32_t v) { ASSERT_EQ(bootflash_test::write_reg(BOOTLDR_BOOT_INFO_REG, v), 0); }
    int32_t lib_init() {
        char buf[256] = "";
        return bootldr_spi_lib_init(&cb_, buf, sizeof buf);
    }
    // Identifies instance inst (selected, as the interface does) and pretends it has n sectors.
    void identify(uint32_t inst, uint16_t sectors = 0) {
        char buf[256] = "";
        ASSERT_EQ(bootldr_set_x86_type(kind()), kind());
        ASSERT_EQ(x86_bios_access_init(), 0);
        ASSERT_EQ(sup_x86_spi_flash_select(inst), 0);
        ASSERT_EQ(_sw_identify_flash(inst, &flash_info[inst], buf, sizeof buf), 0) << buf;
        // Changes only the count, not flash_size or the offsets. With 4 sectors a whole-flash
        // operation covers 256 KiB of the 16 MiB part, which keeps the expected call lists short.
        if (sectors) flash_info[inst].sector_count = sectors;
        swd_sim_model_clear_writes();
        swd_sim::spi_nor_clear_log();
    }

    std::unique_ptr<SpiNorChip> chip_[2];
    bootldr_spidrv_cb_t cb_{};
    std::string mark_;
    std::string dir_;
    static inline std::string suite_dir_;
};

// ---- Register 0x68 ----------------------------------------------------------------------------

TEST_F(Bootflash, BoardSelectAndWriteProtectEditOnlyTheirBits) {
    set_boot_reg(0x2400);
    clear_observations();
    // Bit 0x400 picks the backup and was already set, so selecting it adds only 0x800: 0x2400
    // becomes 0x2C00, and the unrelated bit 0x2000 survives. The single write is followed by a 3
    // ms wait.
    ASSERT_EQ(brd_spi_select(1), 0);
    ASSERT_EQ(board_writes().size(), 1u);
    EXPECT_EQ(board_writes()[0].value, 0x2C00u);
    EXPECT_EQ(waits_ms(), std::vector<uint64_t>{3});

    set_boot_reg(0);
    clear_observations();
    // A second argument of 0 protects and 1 opens. The bit is 0x4000 for the backup and 0x2000 for
    // the primary, so opening the primary turns 0x6000 into 0x4000.
    ASSERT_EQ(brd_spi_write_enable(1, 0), 0);
    EXPECT_EQ(board_writes().back().value, 0x4000u);
    set_boot_reg(0x6000);
    ASSERT_EQ(brd_spi_write_enable(0, 1), 0);
    EXPECT_EQ(board_writes().back().value, 0x4000u);
}

TEST_F(Bootflash, BootSourceIsReadOnly) {
    EXPECT_EQ(bootldr_get_running_inst(), 0u);
    // Tries to pass the backup off as the running instance. The bit does not take the write, so
    // bootldr_get_running_inst keeps answering 0.
    set_boot_reg(0x1000);
    EXPECT_EQ(reg(BOOTLDR_BOOT_INFO_REG) & 0x1000, 0u) << "bit 12 is the scenario's";
    EXPECT_EQ(bootldr_get_running_inst(), 0u);
}

TEST_F(Bootflash, ScenarioKeysBuildTheBoardOfEachRouteProcessor) {
    // The checked-in chassis: slot 28 booted from its backup, which is a Macronix part.
    ASSERT_EQ(init(28), 0);
    EXPECT_EQ(bootldr_get_running_inst(), 1u);
    cb_.chipset_type = 2;
    cb_.progress_cb = nullptr;
    ASSERT_EQ(lib_init(), 0) << new_trace();
    EXPECT_EQ(flash_info[0].vendor_id, 0xEFu);
    EXPECT_EQ(flash_info[1].vendor_id, 0xC2u);
    EXPECT_EQ(reg(BOOTLDR_BOOT_INFO_REG) & 0xC00, 0xC00u) << "the running backup selected again";

    std::string err;
    // An unknown part and an unknown key both make the chassis fail. The error names the line and
    // the setting, which is the third line of this text.
    EXPECT_FALSE(bootflash_test::make_chassis_text(dir_ + "/bad", "name x\nplatform brenik\ncard 27 RP bootflash.chip0=NOPE\n", err));
    EXPECT_NE(err.find("line 3: bootflash.chip0=NOPE"), std::string::npos) << err;
    EXPECT_FALSE(bootflash_test::make_chassis_text(dir_ + "/bad", "name x\nplatform brenik\ncard 27 RP bootflash.colour=red\n", err));
    EXPECT_TRUE(bootflash_test::make_chassis_text(dir_ + "/good", "name x\nplatform brenik\ncard 27 RP bootflash.chipset=3 bootflash.boot=1\n", err)) << err;
    swd_sim::BootflashConf c;
    ASSERT_TRUE(swd_sim::bootflash_conf(dir_ + "/good/slot27", c, err)) << err;
    EXPECT_EQ(c.chipset, 3u);
    EXPECT_EQ(c.boot, 1u);
    // No base was given in the text, so this is the default that comes with chipset 3. That
    // chipset also has its SPI controller at PCI function 5, where chipset 2 uses function 0.
    EXPECT_EQ(c.spibase, 0xFE010000u);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/good/slot27/sys/bus/pci/devices/0000:00:1f.5/config"));
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/good/slot27/flash/bootflash1.nor"));
}

// ---- Controller access ------------------------------------------------------------------------

TEST_F(Bootflash, DiscoveryMapsTheWindowAboveTheRootComplexBase) {
    // Has to come before x86_bios_access_init, which looks for the device that belongs to this
    // type.
    ASSERT_EQ(bootldr_set_x86_type(2), 2u);
    ASSERT_EQ(x86_bios_access_init(), 0);
    const std::string t = new_trace();
    EXPECT_NE(t.find("PCI LPC device found device_id: 0x8c54, vendor_id: 0x8086, 0-31-0-0"), std::string::npos) << t;
    // The base register reads 0xfed1c001, whose low bit is an enable flag. The window starts
    // 0x3000 above the base and the SPI registers another 0x800 further on, so register 0x98 is
    // logged as 0x898 below.
    EXPECT_NE(t.find("SPI FLash Physical Address = 0xfed1c001 val32: 0xfed1f000"), std::string::npos) << t;
    // The lock enable is cleared in the BIOS control byte.
    std::ifstream cfg(view(27) + "/sys/bus/pci/devices/0000:00:1f.0/config", std::ios::binary);
    // The configuration file is addressed by byte. Of the two bits compared at 0xDC, bit 0 is the
    // write enable and bit 1 the lock enable, and both have to be clear after discovery.
    cfg.seekg(0xDC);
    EXPECT_EQ(cfg.get() & 0x3, 0x0);
    uint32_t v = 0;
    ASSERT_EQ(pch_spi_reg_write(0, 0x98, 4, 0x9F), 0);
    ASSERT_EQ(pch_spi_reg_read(0, 0x98, 4, &v), 0);
    EXPECT_EQ(v, 0x9Fu);
    auto w = spi_writes();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back().off, 0x898u);
    // A second call succeeds without repeating the discovery, so callers need not know whether the
    // window is already mapped.
    EXPECT_EQ(x86_bios_access_init(), 0);
    EXPECT_NE(new_trace().find("Init has been done previously"), std::string::npos);
}

TEST_F(Bootflash, RegisterWidthsAndAlignment) {
    ASSERT_EQ(bootldr_set_x86_type(2), 2u);
    ASSERT_EQ(x86_bios_access_init(), 0);
    // Gives the whole word a known value, so that the narrow accesses below show which bytes they
    // touch.
    ASSERT_EQ(pch_spi_reg_write(0, 0x94, 4, 0xAABBCCDD), 0);
    clear_observations();
    ASSERT_EQ(pch_spi_reg_write(0, 0x94, 2, 0x06), 0);
    auto w = spi_writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].off, 0x894u);
    // A 2-byte write becomes one 32-bit write with the other half kept: 0xAABBCCDD turns into
    // 0xAABB0006. The next reads take the upper half, 0xAABB, and the second byte, 0x00.
    EXPECT_EQ(w[0].value, 0xAABB0006u);
    uint32_t v = 0;
    EXPECT_EQ(pch_spi_reg_read(0, 0x96, 2, &v), 0);
    EXPECT_EQ(v, 0xAABBu);
    EXPECT_EQ(pch_spi_reg_read(0, 0x95, 1, &v), 0);
    EXPECT_EQ(v, 0x00u);
    clear_observations();
    // Refused with 22: a 2-byte access at an odd offset, a width of 3, a 4-byte access off its
    // boundary, a width of 0, and an offset beyond the register block. None of them may reach the
    // controller.
    for (auto [off, width] : {std::pair{0x95u, 2u}, {0x96u, 3u}, {0x92u, 4u}, {0x94u, 0u}, {0x800u, 4u}})
        EXPECT_EQ(pch_spi_reg_write(0, off, width, 1), 22) << off << "/" << width;
    EXPECT_TRUE(spi_writes().empty());
    EXPECT_EQ(pch_spi_reg_read(0, 0x97, 2, &v), 22);
}

TEST_F(Bootflash, PageProgramWritesExactlyTheCycleRegisters) {
    identify(0);
    x86_bios_pch_write_enable();
    clear_observations();
    uint32_t data[16];
    // Each word continues the count of the one before, so in memory the 64 bytes run 0, 1, 2 up to
    // 63 on a little-endian machine and a swapped word or byte would show.
    for (uint32_t i = 0; i < 16; ++i) data[i] = 0x03020100u + 0x04040404u * i;
    ASSERT_EQ(_spi_write(0, 0x10000, 64, data), 0);
    auto w = spi_writes();
    // One address, sixteen data words and three writes for opcode and control. The control word
    // has to be last because it starts the cycle, and by then address, data and opcode must be in
    // place.
    ASSERT_EQ(w.size(), 20u);
    EXPECT_EQ(w[0].off, 0x808u);
    EXPECT_EQ(w[0].value, 0x10000u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(w[1 + i].off, 0x810u + 4 * i);
        EXPECT_EQ(w[1 + i].value, data[i]);
    }
    EXPECT_EQ(w[17].off, 0x894u);
    // Two 16-bit registers seen as one word: the write-enable prefix 0x06 at 0x94, which the
    // controller sends before the program, and the opcode type 3 at 0x96.
    EXPECT_EQ(w[17].value, 0x30006u);
    EXPECT_EQ(w[18].off, 0x898u);
    EXPECT_EQ(w[18].value, 0x02u);
    EXPECT_EQ(w[19].off, 0x890u);
    EXPECT_EQ(w[19].value, 0xF8000000u | 0x7F0600u);
    uint8_t got[64];
    chip_[0]->raw_read(0x10000, got, 64);
    EXPECT_EQ(std::memcmp(got, data, 64), 0);
}

TEST_F(Bootflash, WritesNeedTheBiosWriteEnable) {
    identify(0);
    uint8_t byte = 0;
    // A byte other than 0xFF is needed here: on a blank sector a refused erase would look the same
    // as a successful one.
    chip_[0]->raw_write(0x20000, "\x12", 1);
    x86_bios_pch_write_disable();
    EXPECT_EQ(_flash_sector_erase(0, 0x20000), 5) << "the controller refuses the cycle";
    chip_[0]->raw_read(0x20000, &byte, 1);
    EXPECT_EQ(byte, 0x12);
    x86_bios_pch_write_enable();
    EXPECT_EQ(_flash_sector_erase(0, 0x20000), 0);
    chip_[0]->raw_read(0x20000, &byte, 1);
    EXPECT_EQ(byte, 0xFF);
}

TEST_F(Bootflash, StuckCycleTimesOutOnTheClockWithItsLastValue) {
    identify(0);
    // The chip takes the erase and then stays busy, so the wait in the library ends only through
    // its own limit.
    chip_[0]->inject(swd_sim::SPI_NOR_FAULT_STUCK_BUSY);
    x86_bios_pch_write_enable();
    swd_clock_clear_recorded();
    EXPECT_EQ(_flash_sector_erase(0, 0), 22) << "the flash never finishes the erase";
    EXPECT_EQ(waits_ms().size(), 100000u) << "a bounded wait on the clock";
    // The text stops before the digits, so the last status value itself is not compared.
    const std::string t = new_trace();
    EXPECT_NE(t.find("SPI Flash Poll time out for inst = 0 val :0x"), std::string::npos) << t;
    EXPECT_NE(t.find("Failed _sw_flash_sector_erase(inst, addr)"), std::string::npos) << t;
    chip_[0]->inject(0);
    // With the fault gone the next poll succeeds, so the timeout has left nothing behind that
    // blocks later cycles.
    EXPECT_EQ(_spi_poll_status(0), 0);
}

TEST_F(Bootflash, ChipsetSelectionOnAFailedReadWritesNothing) {
    release_instances(); // register 0x68 cannot be read
    clear_observations();
    // Selecting is a read, a change of a few bits and a write. After a failed read there is no
    // value to change, and writing a guess would alter the write-protect bits. The error passed on
    // is 6, ENXIO.
    EXPECT_EQ(_spi_flash_select(1), 6);
    EXPECT_TRUE(board_writes().empty());
}

// ---- Identification, status and protection -----------------------------------------------------

TEST_F(Bootflash, IdentificationFillsTheRecordFromThePartDatabase) {
    identify(1);
    const auto &fi = flash_info[1];
    EXPECT_EQ(fi.found, 1);
    // 16 MiB in 64 KiB sectors is 256, and the last one starts at 255 * 0x10000 = 0xFF0000. The
    // device ID joins the second and third ID bytes, 0x40 and 0x18.
    EXPECT_EQ(fi.sector_count, 256);
    EXPECT_EQ(fi.flash_size, 0x1000000u);
    EXPECT_EQ(fi.vendor_id, 0xEFu);
    EXPECT_EQ(fi.device_id, 0x4018u);
    EXPECT_EQ(fi.sector_offsets[255], 0xFF0000u);
    // identify() does not go through bootldr_spi_lib_init, so the flag the interface checks is set
    // by hand.
    cb_.initialised = 1;
    // Filled with ones, so that the 0x00 expected in the last place proves that all four bytes are
    // written.
    uint8_t id[4] = {1, 1, 1, 1};
    char buf[256] = "";
    ASSERT_EQ(bootldr_flash_read_identification(&cb_, 1, id, buf, sizeof buf), 0) << buf;
    EXPECT_EQ(std::vector<uint8_t>(id, id + 4), (std::vector<uint8_t>{0xEF, 0x40, 0x18, 0x00}));
}

TEST_F(Bootflash, UnknownAndAbsentPartsAreNotIdentified) {
    // Repeats the steps of identify(), which cannot be used because it asserts success. The
    // records are cleared first, so that found being 0 is the result of this attempt.
    auto try_identify = [&] {
        std::memset(flash_info, 0, sizeof flash_info);
        EXPECT_EQ(bootldr_set_x86_type(2), 2u);
        EXPECT_EQ(x86_bios_access_init(), 0);
        EXPECT_EQ(sup_x86_spi_flash_select(0), 0);
        char buf[256] = "";
        EXPECT_EQ(_sw_identify_flash(0, &flash_info[0], buf, sizeof buf), 22);
        EXPECT_EQ(flash_info[0].found, 0);
        EXPECT_NE(new_trace().find("is not enumerated"), std::string::npos);
    };
    // Nobody answers on the identification bus.
    chip_[0]->inject(swd_sim::SPI_NOR_FAULT_FLOAT_ID);
    try_identify();
    // A part that no database row names.
    std::ofstream(view(27) + "/devices.conf") << "bootflash.chipset 2\nbootflash.chip0 GD25Q128\nbootflash.time_div 1000000\n";
    // The open handle is closed before its file is removed, and the library forgets the old board
    // before the new one is opened.
    chip_[0].reset();
    std::remove(swd_sim::bootflash_chip_path(view(27), 0).c_str());
    bootldr_x86_forget();
    ASSERT_EQ(init(27), 0);
    try_identify();
}

TEST_F(Bootflash, InitCorrectsAnUnprotectedFlashAndTheOneAfterIt) {
    uint8_t mask = 0;
    char text[256];
    ASSERT_EQ(spiflash_db_lookup_mask(spiflash_id_word(0xEF, 0x40, 0x18, 0), &mask, BP_REGION_FULL, text, sizeof text), 1);
    // Only the backup starts with the right mask. It is written all the same, because finding the
    // primary unprotected starts a correction that goes on to the next flash.
    chip_[1]->set_sr1(mask);
    ASSERT_EQ(lib_init(), 0) << new_trace();
    EXPECT_EQ(cb_.initialised, 1);
    EXPECT_EQ(chip_[0]->sr1() & 0xFC, mask);
    EXPECT_EQ(chip_[1]->sr1() & 0xFC, mask);
    EXPECT_EQ(chip_log(0, 0x01).size(), 1u);
    EXPECT_EQ(chip_log(1, 0x01).size(), 1u) << "the correction request carries over to the backup";
    EXPECT_NE(new_trace().find("Detected unprotected flash for Primary"), std::string::npos);

    // Both protected: the WEL bit every atomic status read leaves set changes nothing.
    swd_sim::spi_nor_clear_log();
    // Clears the flag so that the second call stands for a fresh start on chips that are already
    // protected.
    cb_.initialised = 0;
    ASSERT_EQ(lib_init(), 0);
    EXPECT_TRUE(chip_log(0, 0x01).empty());
    EXPECT_TRUE(chip_log(1, 0x01).empty());
    uint8_t status = 0, expected = 0;
    char buf[256] = "";
    ASSERT_EQ(bootldr_flash_read_status_register(&cb_, 1, &status, &expected, buf, sizeof buf), 0) << buf;
    EXPECT_EQ(status, mask | 0x02) << "WEL from the atomic cycle's prefix";
    EXPECT_EQ(expected, mask);
}

TEST_F(Bootflash, WrongMaskIsCorrectedAndTold) {
    // The trace shows 0x1a for this 0x18, because the status read sets the write-enable latch,
    // 0x02. The comparison has to leave that bit out, or a correct chip would be rewritten at each
    // start.
    chip_[0]->set_sr1(0x18);
    chip_[1]->set_sr1(0x5C);
    char buf[256] = "";
    ASSERT_EQ(bootldr_spi_lib_init(&cb_, buf, sizeof buf), 0);
    EXPECT_EQ(chip_[0]->sr1() & 0xFC, 0x5C);
    EXPECT_NE(new_trace().find("Detected wrong flash Block Protection config of 0x1a(exp 0x5c). Attempting to correct the "
                               "configuration for Primary"),
              std::string::npos)
        << new_trace();
}

TEST_F(Bootflash, RegionNoneSkipsWithoutTouchingTheHardware) {
    cb_.bp_type = BP_REGION_NONE;
    clear_observations();
    char buf[256] = "";
    // The result is 0 although nothing was protected, so a caller learns of the skip only from the
    // text. cb_ has not been initialised here, so the skip does not depend on a ready library.
    EXPECT_EQ(bootldr_spi_cfg_block_protect(&cb_, 1, 1, 1, 0x5C, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Skip BP for Backup SPI flash");
    EXPECT_TRUE(board_writes().empty());
    EXPECT_TRUE(spi_writes().empty());
}

TEST_F(Bootflash, OperationsOnTheBackupSelectThePrimaryAgainEvenWhenTheyFail) {
    ASSERT_EQ(lib_init(), 0);
    // The first round, without a fault, shows that the three operations work. The second repeats
    // them on a chip that dies, so that the error paths are also checked for restoring the
    // selection.
    for (auto fault : {0u, uint32_t{swd_sim::SPI_NOR_FAULT_DIE}}) {
        SCOPED_TRACE(fault);
        chip_[1]->inject(fault, 10);
        uint8_t id[4], status = 0, expected = 0;
        char buf[256] = "";
        const int32_t rc1 = bootldr_flash_read_identification(&cb_, 1, id, buf, sizeof buf);
        // Bit 0x400 is the backup's selection. The board runs from the primary, so the bit has to
        // be clear after each call, whatever the call returned.
        EXPECT_EQ(reg(BOOTLDR_BOOT_INFO_REG) & 0x400, 0u);
        const int32_t rc2 = bootldr_flash_read_status_register(&cb_, 1, &status, &expected, buf, sizeof buf);
        EXPECT_EQ(reg(BOOTLDR_BOOT_INFO_REG) & 0x400, 0u);
        const int32_t rc3 = bootldr_spi_cfg_block_protect(&cb_, 1, 1, 1, 0x5C, buf, sizeof buf);
        EXPECT_EQ(reg(BOOTLDR_BOOT_INFO_REG) & 0x400, 0u);
        if (fault) {
            EXPECT_EQ(rc1, 22);
            EXPECT_NE(std::string(buf), "");
            // At least one of the two has to fail. The test does not say which.
            EXPECT_NE(rc2 | rc3, 0);
        } else {
            EXPECT_EQ(rc1 | rc2 | rc3, 0) << buf;
        }
    }
}

TEST_F(Bootflash, NotInitialisedAndBadArgumentsAreRefused) {
    uint8_t id[4], st, ex;
    char buf[256] = "";
    EXPECT_EQ(bootldr_flash_read_identification(&cb_, 0, id, buf, sizeof buf), 22);
    EXPECT_STREQ(buf, "Primary SPI flash interface not initialized");
    EXPECT_EQ(bootldr_flash_read_status_register(nullptr, 1, &st, &ex, buf, sizeof buf), 22);
    EXPECT_STREQ(buf, "null bootldr_spidrv_cb_t for Backup SPI flash");
    // With the flag set the call gets past the first refusal, so the 22 that follows comes from
    // the instance number: only 0 and 1 exist.
    cb_.initialised = 1;
    EXPECT_EQ(bootldr_flash_read_identification(&cb_, 2, id, buf, sizeof buf), 22);
    EXPECT_EQ(bootldr_spi_lib_init(nullptr, buf, sizeof buf), 22);
    EXPECT_EQ(_arch_erase_flash(2, &cb_, nullptr, 0, 0), 22);
    EXPECT_EQ(_arch_erase_flash(0, &cb_, nullptr, 0, 0), 22) << "not identified";
    EXPECT_NE(new_trace().find("Flash device not found or initialzed 0"), std::string::npos);
}

TEST_F(Bootflash, SocProbeFailureLeavesTheFlashUnidentified) {
    cb_.soc_spi = 1;
    cb_.initialised = 1;
    uint8_t id[4];
    char buf[256] = "";
    EXPECT_EQ(bootldr_flash_read_identification(&cb_, 1, id, buf, sizeof buf), 22);
    EXPECT_STREQ(buf, "failed to read identification register for Backup SPI flash (rc = 22)");
    // A failed identification must not leave a record that looks usable, because the erase and
    // program functions go by found.
    EXPECT_EQ(flash_info[1].found, 0);
}

// ---- Flash operations ------------------------------------------------------------------------------

TEST_F(Bootflash, EraseReportsEachSectorWithoutAFinalCall) {
    identify(0, 4);
    ASSERT_EQ(_arch_erase_flash(0, &cb_, &g_calls, 0x5C, 0), 0);
    // An erase reports the sector index before it is counted as done, 0 to 3 of 4. A display that
    // waits for done to equal total does not see that from an erase alone.
    EXPECT_EQ(g_calls, (std::vector<Call>{{1, 0, 4}, {1, 1, 4}, {1, 2, 4}, {1, 3, 4}}));
    EXPECT_EQ(chip_log(0, 0xD8).size(), 4u);
    EXPECT_EQ(chip_[0]->sr1() & 0xFC, 0x5C) << "locked after";
}

TEST_F(Bootflash, EraseOptionsDecideTheStatusWrites) {
    identify(0, 2);
    chip_[0]->set_sr1(0x5C);
    // Option 2: nothing written before; the protected flash refuses the erase, which the read-back
    // shows: the erase fails and the status is left as it was.
    chip_[0]->raw_write(0, "\x00", 1);
    EXPECT_EQ(_arch_erase_flash(0, &cb_, nullptr, 0x1C, 2), EIO);
    EXPECT_EQ(chip_log(0, 0x01).size(), 0u);
    EXPECT_EQ(chip_[0]->sr1() & 0xFC, 0x5C);
    uint8_t b = 0xAA;
    chip_[0]->raw_read(0, &b, 1);
    EXPECT_EQ(b, 0x00) << "the erase ran into the protection";
    // Option 1: cleared first and left clear.
    swd_sim::spi_nor_clear_log();
    // Option 1 needs one status write, the clearing. The mask argument 0x1C is not applied, so the
    // flash stays open for whatever comes next.
    ASSERT_EQ(_arch_erase_flash(0, &cb_, nullptr, 0x1C, 1), 0);
    EXPECT_EQ(chip_log(0, 0x01).size(), 1u);
    EXPECT_EQ(chip_[0]->sr1() & 0xFC, 0);
    chip_[0]->raw_read(0, &b, 1);
    EXPECT_EQ(b, 0xFF);
}

TEST_F(Bootflash, ProgramReportsEraseThenEachSectorAndOneMore) {
    identify(0, 4);
    std::vector<uint8_t> image(4 * 0x10000);
    std::mt19937 rng(7);
    for (auto &b : image) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(_arch_program_flash(0, &cb_, &g_calls, image.data(), 0x5C), 0);
    // Nine calls for four sectors: the erase counts 0 to 3, the program 1 to 4, and the last one
    // is repeated.
    EXPECT_EQ(g_calls, (std::vector<Call>{{1, 0, 4}, {1, 1, 4}, {1, 2, 4}, {1, 3, 4}, {0, 1, 4}, {0, 2, 4}, {0, 3, 4}, {0, 4, 4}, {0, 4, 4}}));
    std::vector<uint8_t> got(image.size());
    chip_[0]->raw_read(0, got.data(), got.size());
    EXPECT_EQ(got, image);
    EXPECT_EQ(chip_[0]->sr1() & 0xFC, 0x5C);
    // Read back through the controller as well.
    std::vector<uint8_t> out(0x1000000, 0);
    g_calls.clear();
    ASSERT_EQ(sup_x86_extract_flash_bounded(&cb_, 0, &g_calls, out.data(), out.size()), 0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), out.begin()));
    EXPECT_EQ(g_calls.back(), (Call{2, 4, 4}));
    // Four sectors need 0x40000 bytes, so one byte less is refused, for reading and for
    // programming. The limit follows sector_count, which identify() reduced, and not the size of
    // the part.
    EXPECT_EQ(sup_x86_extract_flash_bounded(&cb_, 0, nullptr, out.data(), 0x3FFFF), 22);
    EXPECT_EQ(sup_x86_program_flash_bounded(0, &cb_, nullptr, image.data(), 0x3FFFF, 0x5C), 22);
}

TEST_F(Bootflash, QuickReadLandsEverySectorAtTheStart) {
    identify(0);
    std::vector<uint8_t> sector(0x10000);
    // The pattern runs through all 256 byte values before it repeats, so data shifted by less than
    // 256 bytes would not match.
    for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i * 7 + 3);
    chip_[0]->raw_write(0x810000, sector.data(), sector.size());
    std::vector<uint8_t> out(0x10000, 0);
    // The range asks for 0x40 bytes, but the whole 64 KiB sector is read and placed at the start
    // of the buffer. A caller has to provide room for a full sector however short the range is.
    ASSERT_EQ(sup_x86_extract_partial_quick(&cb_, 0, out.data(), &g_calls, 0x810000, 0x810040), 0);
    EXPECT_EQ(out, sector);
    EXPECT_EQ(g_calls, (std::vector<Call>{{2, 1, 1}, {2, 1, 1}}));
    // The end may not reach the size of the flash, 0x1000000, and the start may not lie after the
    // end.
    EXPECT_EQ(sup_x86_extract_partial_quick(&cb_, 0, out.data(), nullptr, 0x10, 0x1000000), 22);
    EXPECT_EQ(sup_x86_extract_partial_quick(&cb_, 0, out.data(), nullptr, 0x20000, 0x10000), 22);
}

TEST_F(Bootflash, SectorEraseRoundsDownAndRefusesOffsetsBeyondTheFlash) {
    identify(0);
    // Three sectors are set to 0x00 so that erased bytes stand out. The test then looks at the
    // last byte before the middle sector, its first byte and the first byte after it.
    std::vector<uint8_t> ones(0x30000, 0x00);
    chip_[0]->raw_write(0, ones.data(), ones.size());
    // 0x1FFFF is the last byte of the second sector and is rounded down to 0x10000.
    ASSERT_EQ(_arch_erase_sector(0, &cb_, 0x5C, 0x1FFFF), 0);
    uint8_t b[3];
    chip_[0]->raw_read(0xFFFF, b, 1);
    chip_[0]->raw_read(0x10000, b + 1, 1);
    chip_[0]->raw_read(0x20000, b + 2, 1);
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[1], 0xFF);
    EXPECT_EQ(b[2], 0x00);
    EXPECT_EQ(chip_[0]->sr1() & 0xFC, 0x5C);
    EXPECT_EQ(_arch_erase_sector(0, &cb_, 0x5C, 0x1000000), 22);
    // The largest 32-bit offset is refused like the first one past the end, so rounding it does
    // not bring it back into range.
    EXPECT_EQ(_arch_erase_sector(0, &cb_, 0x5C, 0xFFFFFFFF), 22);
}

TEST_F(Bootflash, WholeFlashProgramAndReadBackOnBothInstances) {
    // A 4 MiB part: the whole image through the interface's selection and the controller.
    std::ofstream(view(27) + "/devices.conf") << "bootflash.chipset 2\nbootflash.chip0 W25Q32FV\nbootflash.chip1 MX25L3233F\n"
                                                 "bootflash.time_div 1000000\n";
    // Chip files of the old 16 MiB parts must not be taken for the smaller ones now configured.
    for (uint32_t i = 0; i < 2; ++i) std::remove(swd_sim::bootflash_chip_path(view(27), i).c_str());
    bootldr_x86_forget();
    ASSERT_EQ(init(27), 0);
    ASSERT_EQ(lib_init(), 0) << new_trace();
    for (uint32_t inst = 0; inst < 2; ++inst) {
        SCOPED_TRACE(inst);
        ASSERT_EQ(flash_info[inst].flash_size, 0x400000u);
        std::vector<uint8_t> image(0x400000);
        // Each instance gets its own seed, so a selection that went to the wrong chip shows in the
        // comparison of the two at the end.
        std::mt19937 rng(inst + 1);
        for (auto &b : image) b = static_cast<uint8_t>(rng());
        // The chip is selected here because the bounded functions are called directly, below the
        // interface functions that select and restore it.
        ASSERT_EQ(sup_x86_spi_flash_select(inst), 0);
        ASSERT_EQ(sup_x86_program_flash_bounded(inst, &cb_, nullptr, image.data(), image.size(), 0x1C), 0);
        std::vector<uint8_t> out(image.size());
        ASSERT_EQ(sup_x86_extract_flash_bounded(&cb_, inst, nullptr, out.data(), out.size()), 0);
        // Compared inside EXPECT_TRUE, so that a failure does not print two vectors of 4 MiB.
        EXPECT_TRUE(out == image);
    }
    std::string err;
    auto c0 = swd_sim::bootflash_open_chip(view(27), 0, err), c1 = swd_sim::bootflash_open_chip(view(27), 1, err);
    uint8_t a[16], b[16];
    c0->raw_read(0x123450, a, 16);
    c1->raw_read(0x123450, b, 16);
    EXPECT_NE(std::memcmp(a, b, 16), 0) << "each instance has its own image";
}

// Random images at random 64-byte-aligned offsets, programmed and read back through the controller
// and compared with a reference and with the chip's contents; then each single fault must show.
TEST_F(Bootflash, DifferentialProgramAndReadWithFaults) {
    identify(0);
    x86_bios_pch_write_enable();
    std::mt19937 rng(29);
    const uint32_t kSpan = 0x40000; // the first four sectors
    std::vector<uint8_t> ref(kSpan, 0xFF);
    for (uint32_t s = 0; s < kSpan; s += 0x10000) ASSERT_EQ(_flash_sector_erase(0, s), 0);
    // Returns 0 only if all agreed. Library results go into the low bits, bit 8 marks data that
    // read back wrong through the controller, and bit 9 marks chip contents that differ from the
    // reference.
    auto run = [&](uint32_t rounds) {
        int32_t bad = 0;
        for (uint32_t r = 0; r < rounds; ++r) {
            const uint32_t len = 64 * (1 + rng() % 16);
            // Offsets stay below the span less the length, so a run of up to 1024 bytes cannot
            // leave the four sectors.
            const uint32_t off = (rng() % ((kSpan - len) / 64)) * 64;
            uint32_t buf[16];
            for (uint32_t at = 0; at < len; at += 64) {
                for (auto &w : buf) w = rng();
                bad |= _spi_write(0, off + at, 64, buf);
                // Programming flash only clears bits. Where two rounds overlap, the cell holds the
                // AND of both values: 0xF0 over 0x3C gives 0x30. A plain copy would make the
                // reference wrong.
                for (uint32_t i = 0; i < 64; ++i) ref[off + at + i] &= reinterpret_cast<uint8_t *>(buf)[i];
            }
            for (uint32_t at = 0; at < len; at += 64) {
                bad |= _spi_read(0, off + at, 64, buf);
                if (std::memcmp(buf, &ref[off + at], 64) != 0) bad |= 1 << 8;
            }
        }
        std::vector<uint8_t> raw(kSpan);
        chip_[0]->raw_read(0, raw.data(), raw.size());
        if (raw != ref) bad |= 1 << 9;
        return bad;
    };
    // The faults below only mean something if the same rounds pass on a healthy chip.
    ASSERT_EQ(run(40), 0);
    struct Fault {
        uint32_t f, arg;
    };
    // Sector 1 holds programmed bytes for the erase fault to leave behind.
    uint32_t zeros[16] = {};
    ASSERT_EQ(_spi_write(0, 0x10000, 64, zeros), 0);
    std::fill(ref.begin() + 0x10000, ref.begin() + 0x10040, 0);
    for (Fault f : {Fault{swd_sim::SPI_NOR_FAULT_PROGRAM, 0}, Fault{swd_sim::SPI_NOR_FAULT_ERASE, 0}, Fault{swd_sim::SPI_NOR_FAULT_REFUSE_WEL, 0},
                    Fault{swd_sim::SPI_NOR_FAULT_BITFLIP, 0}, Fault{swd_sim::SPI_NOR_FAULT_DIE, 2000},
                    Fault{swd_sim::SPI_NOR_FAULT_STUCK_BUSY, 0}}) {
        SCOPED_TRACE(f.f);
        // The bit flip is on a byte the next rounds are sure to read.
        chip_[0]->inject(f.f, f.f == swd_sim::SPI_NOR_FAULT_BITFLIP ? 0 : f.arg);
        uint32_t word[16] = {};
        uint32_t zero[16] = {};
        int32_t bad = 0;
        // One write is enough for this fault: each stuck cycle polls up to its limit, and twenty
        // rounds would repeat that many times.
        if (f.f == swd_sim::SPI_NOR_FAULT_STUCK_BUSY) {
            bad = _spi_write(0, 0, 64, zero);
        } else if (f.f == swd_sim::SPI_NOR_FAULT_ERASE) {
            // A sector holding programmed bytes is erased, and must read back erased.
            bad = _flash_sector_erase(0, 0x10000);
            // The reference says what a working erase would leave. The ignored one leaves the
            // zeros programmed above, so the comparison of the first 64 bytes has to differ.
            std::fill(ref.begin() + 0x10000, ref.begin() + 0x20000, 0xFF);
            bad |= _spi_read(0, 0x10000, 64, word);
            if (std::memcmp(word, &ref[0x10000], 64) != 0) bad |= 1 << 11;
        } else {
            bad = run(20);
        }
        if (f.f == swd_sim::SPI_NOR_FAULT_BITFLIP) {
            // Reads address 0, the byte the fault was aimed at, because the random rounds may not
            // have touched it.
            bad |= _spi_read(0, 0, 64, word);
            if (static_cast<uint8_t>(word[0]) != ref[0]) bad |= 1 << 10;
        }
        EXPECT_NE(bad, 0);
        chip_[0]->inject(0);
        // Resynchronise the reference with what the chip holds now.
        chip_[0]->raw_read(0, ref.data(), ref.size());
    }
}

// ---- Version read and whole-flash operations through the interface ------------------------------

TEST_F(Bootflash, GetInfoReadsTheWindowSectorThenTheAlternate) {
    // The numbers 5, 8 and 11 are positions in the text "BIOS 12.05 03/27/2023": the major
    // version, the minor version and the date. The text lies 0x20 into the default window and 0x10
    // into the alternate one, and the last member chains the two.
    static const bootldr_version_pattern alt = {"BIOS ", 0x820000, 0x820100, 0x10, 5, 8, 11, nullptr};
    static const bootldr_version_pattern d = {"BIOS ", 0x810000, 0x810100, 0x20, 5, 8, 11, &alt};
    cb_.ver_pattern = &d;
    cb_.progress_cb = nullptr;
    ASSERT_EQ(lib_init(), 0);
    // The text sits at the window offset of the sector read; the date is month, day, year.
    chip_[1]->raw_write(0x810020, "BIOS 12.05 03/27/2023", 21);
    char buf[256] = "";
    ASSERT_EQ(bootldr_get_info(1, &cb_, buf, sizeof buf), 0) << buf;
    EXPECT_EQ(cb_.ver_major, 12u);
    EXPECT_EQ(cb_.ver_minor, 5u);
    EXPECT_EQ(cb_.date_month, 3u);
    EXPECT_EQ(cb_.date_day, 27u);
    EXPECT_EQ(cb_.date_year, 2023u);
    // The recorded location is the start of the window, 0x810000, and not the 0x810020 where the
    // text was found.
    EXPECT_EQ(cb_.ver_location, 0x810000u);
    EXPECT_EQ(reg(BOOTLDR_BOOT_INFO_REG) & 0x400, 0u);
    // Only in the alternate window: found there, its start recorded.
    chip_[0]->raw_write(0x820010, "BIOS 01.02 01/02/2003", 21);
    ASSERT_EQ(bootldr_get_info(0, &cb_, buf, sizeof buf), 0);
    EXPECT_EQ(cb_.ver_major, 1u);
    EXPECT_EQ(cb_.ver_location, 0x820000u);
    // Nowhere and no alternate: result 0, the five fields 0, the default start recorded.
    static const bootldr_version_pattern lone = {"NOPE ", 0x830000, 0x830100, 0, 5, 8, 11, nullptr};
    cb_.ver_pattern = &lone;
    // A missing version still returns 0, so a caller has to look at the fields to tell it from a
    // real one. Zeros here also show that the values of the previous read were cleared.
    ASSERT_EQ(bootldr_get_info(0, &cb_, buf, sizeof buf), 0);
    EXPECT_EQ(cb_.ver_major | cb_.ver_minor | cb_.date_year | cb_.date_month | cb_.date_day, 0u);
    EXPECT_EQ(cb_.ver_location, 0x830000u);
    // The sector holding the version header is what the daemon erases to invalidate an image.
    ASSERT_EQ(bootldr_flash_erase_sector(1, &cb_, 0x810000), 0);
    uint8_t b = 0;
    chip_[1]->raw_read(0x810020, &b, 1);
    EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(bootldr_get_info(2, &cb_, buf, sizeof buf), 22);
}

TEST_F(Bootflash, WholeFlashRoundTripThroughTheInterfaceWithFaults) {
    small_board();
    // small_board() asserts inside a helper, which only returns from the helper, so the test has
    // to leave by itself.
    if (HasFatalFailure()) return;
    // Keeps the five protection bits and drops busy, write enable and the lock bit.
    const uint8_t mask = chip_[1]->sr1() & 0x7C;
    std::vector<uint8_t> image(0x400000);
    std::mt19937 rng(11);
    for (auto &x : image) x = static_cast<uint8_t>(rng());
    char buf[256] = "";
    g_calls.clear();
    ASSERT_EQ(bootldr_flash_write_progress(&cb_, &g_calls, 1, image.data(), image.size(), buf, sizeof buf), 0) << buf;
    std::vector<Call> want;
    // 64 erase calls from 0 to 63, 64 program calls from 1 to 64 and one repeat make 129 in all.
    for (uint32_t i = 0; i < 64; ++i) want.push_back({1, i, 64});
    for (uint32_t i = 1; i <= 64; ++i) want.push_back({0, i, 64});
    want.push_back({0, 64, 64});
    EXPECT_EQ(g_calls, want) << "erase 0..n-1, program 1..n, then n once more";
    EXPECT_EQ(chip_[1]->sr1() & 0x7C, mask);
    EXPECT_EQ(reg(BOOTLDR_BOOT_INFO_REG) & 0x400, 0u);
    std::vector<uint8_t> out(image.size());
    g_calls.clear();
    ASSERT_EQ(bootldr_flash_read_progress(&cb_, &g_calls, 1, out.data(), out.size(), buf, sizeof buf), 0);
    EXPECT_TRUE(out == image);
    EXPECT_EQ(g_calls.back(), (Call{2, 64, 64}));
    EXPECT_EQ(bootldr_flash_read_progress(&cb_, nullptr, 1, out.data(), out.size() - 1, buf, sizeof buf), -1)
        << "the chipset reads the whole flash: a shorter buffer is refused";
    // A short image is refused as well, because programming would read past the end of it.
    EXPECT_EQ(bootldr_flash_write_progress(&cb_, nullptr, 1, image.data(), image.size() - 1, buf, sizeof buf), -1);

    // Faults the controller cannot see show in the read-back.
    for (uint32_t f : {uint32_t{swd_sim::SPI_NOR_FAULT_PROGRAM}, uint32_t{swd_sim::SPI_NOR_FAULT_STUCK_BUSY}}) {
        SCOPED_TRACE(f);
        // Changes one byte against what the flash holds. Without that a write that the chip
        // ignored would leave the very data being verified, and the fault would go unseen.
        image[f * 0x1000] ^= 0x0F;
        chip_[1]->inject(f);
        EXPECT_NE(bootldr_flash_write_progress(&cb_, nullptr, 1, image.data(), image.size(), buf, sizeof buf), 0);
        EXPECT_EQ(reg(BOOTLDR_BOOT_INFO_REG) & 0x400, 0u);
        chip_[1]->inject(0);
    }
    // Erase with option 0: all erased, protected again, progress 0..n-1 only.
    g_calls.clear();
    ASSERT_EQ(bootldr_flash_erase_progress(1, 0, &cb_, &g_calls, buf, sizeof buf), 0);
    // 64 calls, the last with 63 done, as there is no closing call for an erase.
    EXPECT_EQ(g_calls.size(), 64u);
    EXPECT_EQ(g_calls.back(), (Call{1, 63, 64}));
    chip_[1]->raw_read(0, out.data(), out.size());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t x) { return x == 0xFF; }));
    EXPECT_EQ(chip_[1]->sr1() & 0x7C, mask);
}

// Erases are read back (the whole flash, or the erased sector) and so is the status after the
// re-protection: a chip that ignored either fails the operation instead of passing with the old
// data or an open flash.
TEST_F(Bootflash, ErasesAndReprotectionAreReadBack) {
    ASSERT_NO_FATAL_FAILURE(small_board());
    const uint8_t mask = chip_[1]->sr1() & 0x7C;
    ASSERT_NE(mask, 0);
    // The two pairs fail for different reasons. With data present, an ignored erase leaves the
    // 0x12. On a blank flash an erase that did nothing reads back correctly, so only the status
    // read after the refused re-protection can reveal the fault.
    const struct {
        const char *what;
        uint32_t fault;
        bool data;   // the sector at 0x50000 holds data before the erase
        bool open;   // the flash starts unprotected
        bool sector; // sector erase at 0x50000, else the whole flash with option 0
    } cases[] = {
        {"erase ignored", swd_sim::SPI_NOR_FAULT_ERASE, true, false, false},
        {"erase ignored, one sector", swd_sim::SPI_NOR_FAULT_ERASE, true, false, true},
        {"write enable refused on an open blank flash", swd_sim::SPI_NOR_FAULT_REFUSE_WEL, false, true, false},
        {"write enable refused on an open blank sector", swd_sim::SPI_NOR_FAULT_REFUSE_WEL, false, true, true},
    };
    char buf[256] = "";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous fault is lifted before the chip is prepared, and the new one is injected
        // last.
        chip_[1]->inject(0);
        chip_[1]->raw_erase();
        if (c.data) chip_[1]->raw_write(0x50000, "\x12", 1);
        chip_[1]->set_sr1(c.open ? 0 : mask);
        chip_[1]->inject(c.fault);
        EXPECT_EQ(c.sector ? bootldr_flash_erase_sector(1, &cb_, 0x50000) : bootldr_flash_erase_progress(1, 0, &cb_, nullptr, buf, sizeof buf),
                  EIO);
        EXPECT_EQ(reg(BOOTLDR_BOOT_INFO_REG) & 0x400, 0u);
    }
    // The same sector erase now has to succeed and leave the mask in place, so the failures above
    // came from the faults alone.
    chip_[1]->inject(0);
    chip_[1]->set_sr1(mask);
    ASSERT_EQ(bootldr_flash_erase_sector(1, &cb_, 0x50000), 0);
    EXPECT_EQ(chip_[1]->sr1() & 0x7C, mask);
}

// BP option 2 keeps the protection: on a protected flash nothing could be erased, so the erase is
// refused before any command; on an open flash it erases and writes the mask after.
TEST_F(Bootflash, EraseOptionTwoOfAProtectedFlashIsRefused) {
    ASSERT_NO_FATAL_FAILURE(small_board());
    const uint8_t mask = chip_[1]->sr1() & 0x7C;
    chip_[1]->raw_write(0x10000, "\x34", 1);
    char buf[256] = "";
    swd_sim::spi_nor_clear_log();
    g_calls.clear();
    // The interface answers 22 and sends no erase. The lower _arch_erase_flash, called directly
    // with option 2 in EraseOptionsDecideTheStatusWrites, does try and returns EIO.
    EXPECT_EQ(bootldr_flash_erase_progress(1, 2, &cb_, &g_calls, buf, sizeof buf), 22);
    EXPECT_NE(std::string(buf).find("Backup SPI flash is block-protected"), std::string::npos) << buf;
    EXPECT_TRUE(chip_log(1, 0xD8).empty());
    EXPECT_TRUE(g_calls.empty());
    chip_[1]->set_sr1(0);
    ASSERT_EQ(bootldr_flash_erase_progress(1, 2, &cb_, &g_calls, buf, sizeof buf), 0) << buf;
    uint8_t b = 0;
    chip_[1]->raw_read(0x10000, &b, 1);
    EXPECT_EQ(b, 0xFF);
    // The flash was open before the erase, so the mask found here was written by the operation.
    EXPECT_EQ(chip_[1]->sr1() & 0x7C, mask);
}

// An identification that fails during an operation leaves the mask read at initialisation in
// force: the flash is protected again with it, not with 0.
TEST_F(Bootflash, FailedIdentificationKeepsTheMaskOfInitialisation) {
    ASSERT_NO_FATAL_FAILURE(small_board());
    const uint8_t mask = chip_[1]->sr1() & 0x7C;
    ASSERT_NE(mask, 0);
    chip_[1]->raw_write(0x20000, "\x56", 1);
    // Injected only after small_board() has initialised the library, so a good mask is already
    // known when the ID can no longer be read.
    chip_[1]->inject(swd_sim::SPI_NOR_FAULT_FLOAT_ID);
    char buf[256] = "";
    // The erase itself does not need the ID and has to succeed. Using 0 as the mask would leave
    // the flash open while still returning 0, which is why the status is checked separately.
    EXPECT_EQ(bootldr_flash_erase_progress(1, 0, &cb_, nullptr, buf, sizeof buf), 0) << buf;
    EXPECT_EQ(chip_[1]->sr1() & 0x7C, mask);
    chip_[1]->raw_write(0x20000, "\x56", 1);
    EXPECT_EQ(bootldr_flash_erase_sector(1, &cb_, 0x20000), 0);
    EXPECT_EQ(chip_[1]->sr1() & 0x7C, mask);
    uint8_t b = 0;
    chip_[1]->raw_read(0x20000, &b, 1);
    EXPECT_EQ(b, 0xFF);
    chip_[1]->inject(0);
}

// The chipset programs the whole flash from the image: an image longer than the flash is refused
// before anything is erased, not cut.
TEST_F(Bootflash, ImageLongerThanTheFlashIsRefused) {
    ASSERT_NO_FATAL_FAILURE(small_board());
    // One byte more than the 4 MiB flash. Neither erase nor program opcodes may appear, so the old
    // contents are still intact when the caller gets -1.
    std::vector<uint8_t> image(0x400000 + 1, 0x5A);
    char buf[256] = "";
    swd_sim::spi_nor_clear_log();
    EXPECT_EQ(bootldr_flash_write_progress(&cb_, nullptr, 1, image.data(), image.size(), buf, sizeof buf), -1);
    EXPECT_TRUE(chip_log(1, 0xD8).empty());
    EXPECT_TRUE(chip_log(1, 0x02).empty());
}

// The same fixture on chipset 3, whose controller has its own PCI function and register offsets.
// Only the settings and the type passed to the library differ.
class BootflashDenverton : public Bootflash {
protected:
    std::string settings() override { return "bootflash.chipset 3\nbootflash.chip0 N25Q128\nbootflash.chip1 N25Q128\nbootflash.time_div 1000000\n"; }
    uint32_t kind() override { return 3; }
};

TEST_F(BootflashDenverton, OwnFunctionOwnOffsetsAndNoLock) {
    identify(0, 2);
    const std::string t = new_trace();
    std::ifstream cfg(view(27) + "/sys/bus/pci/devices/0000:00:1f.5/config", std::ios::binary);
    cfg.seekg(0xDC);
    EXPECT_EQ(cfg.get() & 0x2F, 0x05) << "write enable, bits 2-3 = 01, lock and bit 5 clear";
    x86_bios_pch_write_enable();
    clear_observations();
    uint32_t d[16] = {};
    ASSERT_EQ(_spi_write(0, 0, 64, d), 0);
    auto w = spi_writes();
    ASSERT_FALSE(w.empty());
    // The control register is at 0xA0 of the window here, where chipset 2 has it at 0x890. As
    // there, it is the last write and starts the cycle.
    EXPECT_EQ(w.back().off, 0xA0u);
    EXPECT_EQ(w.back().value, 0xFE000000u | 0x7F0600u);
    // A program ends with a status write of 0 whatever the mask.
    std::vector<uint8_t> image(0x20000, 0x5A);
    swd_sim::spi_nor_clear_log();
    ASSERT_EQ(_arch_program_flash(0, &cb_, nullptr, image.data(), 0x5C), 0);
    auto wrsr = chip_log(0, 0x01);
    ASSERT_FALSE(wrsr.empty());
    EXPECT_EQ(chip_[0]->sr1() & 0xFC, 0);
    // The selection of an instance sets the other's write protect.
    set_boot_reg(0x4000);
    clear_observations();
    ASSERT_EQ(_spi_flash_select(1), 0);
    // Selecting the backup sets 0x400 and 0x800, protects the primary with 0x2000 and clears the
    // backup's own protect bit 0x4000, which was set before: 0x4000 becomes 0x2C00.
    EXPECT_EQ(board_writes().back().value, 0x2C00u);
}

// Chipset 1 with the default parts, since no chip is named in the settings.
class BootflashKind1 : public Bootflash {
protected:
    std::string settings() override { return "bootflash.chipset 1\nbootflash.time_div 1000000\n"; }
    uint32_t kind() override { return 1; }
};

TEST_F(BootflashKind1, FirstAccessRewritesTheSpiBlocksBiosControl) {
    ASSERT_EQ(bootldr_set_x86_type(1), 1u);
    ASSERT_EQ(x86_bios_access_init(), 0);
    uint32_t v = 0;
    // A plain read is enough to trigger the rewrite. The loop then looks for a write to 0xFC with
    // bit 0 set and bit 1 clear, and ignores the remaining bits.
    ASSERT_EQ(pch_spi_reg_read(0, 0x90, 4, &v), 0);
    bool saw = false;
    for (const auto &w : spi_writes())
        if (w.off == 0xFC && (w.value & 3) == 1) saw = true;
    EXPECT_TRUE(saw);
    EXPECT_NE(new_trace().find("val32: 0xfed01000"), std::string::npos) << new_trace();
}

} // namespace
