// The trust-anchor FPGA's flash over eSPI on a simulated route processor: the mailbox (its tries,
// its lock and size), the chunked transfers, the installed versions, the identification and the
// image region, and programming (firmware file, bitstreams, authentication, directory table,
// progress) with the simulated chip's scripted failures. The library's calls are watched on
// their way to the real library.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iofpga_lib.h"
#include "swd_core.h"
#include "swd_seams.h"
#include "swd_sim_model.h"
#include "swd_sim_trz.h"
#include "swd_spiflash.h"
#include "swd_trace.h"
#include "trz_platform.h"
#include "trz_wire.h"
#include "vtrace.h"

namespace {

// One entry per watched library call. For an authentication the address field holds the mode and
// the length is 0.
struct Call {
    std::string what;
    uint32_t addr, len;
    uint32_t progress;  // of the watched FPD record at the call
};
// Filled by the watching functions below and emptied in SetUp; a test that wants the calls of a
// later step clears it first.
std::vector<Call> g_calls;
fpd_data_t *g_watched = nullptr;

// The progress is copied when the call is made, so it shows what the programming code had
// published before that step.
void note(const char *what, uint32_t addr, uint32_t len) {
    g_calls.push_back({what, addr, len, g_watched ? g_watched->progress : 0});
}
// Looks up the library's function behind the one of the same name in this program; a direct call
// would come back to the watcher.
template <typename F> F real(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

} // namespace

// The call is noted before it is passed on, so a chunk that the chip refuses still appears in the
// list. The other watchers do the same.
extern "C" int trz_lib_espi_read(trz_lib_handle_t *h, uint32_t addr, uint32_t len, uint8_t *buf) {
    note("read", addr, len);
    return real<int (*)(trz_lib_handle_t *, uint32_t, uint32_t, uint8_t *)>("trz_lib_espi_read")(h, addr, len, buf);
}
extern "C" int trz_lib_espi_write(trz_lib_handle_t *h, uint32_t addr, uint32_t len, const uint8_t *data) {
    note("write", addr, len);
    return real<int (*)(trz_lib_handle_t *, uint32_t, uint32_t, const uint8_t *)>("trz_lib_espi_write")(h, addr, len,
                                                                                                      data);
}
extern "C" int trz_lib_espi_bitstream_upgrade(trz_lib_handle_t *h, uint8_t dest, uint32_t len, const uint8_t *data,
                                              uint32_t addr) {
    // Destination 0 is listed as the image and any other value as firmware. The library takes the
    // length before the data and the address last, unlike its read and write.
    note(dest ? "firmware" : "image", addr, len);
    return real<int (*)(trz_lib_handle_t *, uint8_t, uint32_t, const uint8_t *, uint32_t)>(
        "trz_lib_espi_bitstream_upgrade")(h, dest, len, data, addr);
}
extern "C" int trz_lib_espi_authenticate(trz_lib_handle_t *h, uint32_t mode, uint8_t *fpga, uint8_t *fw) {
    note("auth", mode, 0);
    return real<int (*)(trz_lib_handle_t *, uint32_t, uint8_t *, uint8_t *)>("trz_lib_espi_authenticate")(h, mode, fpga,
                                                                                                         fw);
}

namespace {

// These must agree with the scenario text in SetUp, which repeats the slot number and the BAR3
// address.
constexpr uint32_t kSlot = 27, kBar3 = 0x30000000, kImageBase = 0x59100;
// The same number as board=0x69B3 in the scenario: 0x69B3 is 27059.
constexpr uint32_t kTrzBoard = 27059;

// The tests choose a card's wiring by which of the two HAL slots is set, and these two functions
// provide the non-NULL pointers.
int g_mailbox_read_slot(char *, uint32_t, uint16_t, const uint8_t *, uint16_t, uint8_t *, uint16_t *) { return 0; }
int g_i2c_read_slot(uint32_t, uint32_t, swd_card_info_t *, uint8_t *, uint16_t, uint16_t *) { return 0; }
uint32_t spmap_type(uint32_t dev) { return dev <= 1 ? SWD_SPMAP_IOFPGA : SWD_SPMAP_NONE; }

// Zeroed, so a HAL slot that no test fills stays NULL.
swd_hal_vft_t g_hal{};

std::string espi_trace() {
    std::vector<char> buf(1 << 20);
    size_t n = vtrace_read_text(slotwarden_vtrace_fpd, buf.data(), buf.size());
    // The length is capped at the buffer, so a larger count from the reader cannot take the string
    // past its end.
    return std::string(buf.data(), std::min(n, buf.size()));
}

// Bytes rise by 31 modulo 256 from the seed: seed 7 gives 7, 38, 69, and the tenth byte is 286 -
// 256 = 30. Different seeds keep the firmware and the image apart.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 31 + seed);
    return v;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on return.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

class TrzEspi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(0, swd_create_trace_buffers());
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0);  // every wait is recorded, none is slept
        swd_clock_record(1);
        // Done once for the suite, because the card record and its lock are globals that outlive
        // the single tests.
        pthread_mutex_init(&local_card_info.trz_access_lock, nullptr);
        g_hal.hal_get_spmap_type = reinterpret_cast<void *>(spmap_type);
        swd_hal = &g_hal;
    }

    void SetUp() override {
        char t[] = "/tmp/swd_trz_espi_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(t));
        top_ = t;
        const std::string scn = top_ + "/t.scn";
        // The versions and the device id set here are what the later tests expect to read back:
        // 2.7, 1.3 and 20 BB 19.
        std::ofstream(scn) << "name t\nplatform brenik\ncard 27 RP board=0x69B3 bar=0x10000000 bar3=0x30000000 "
                              "trz.espi_primary=2.7 trz.espi_backup=1.3 trz.espi_devid=20bb19\n";
        ASSERT_EQ(0, system((std::string(SWD_SIM_TOOL) + " create " + top_ + "/c --scenario-file " + scn + " >/dev/null").c_str()));
        view_ = top_ + "/c/slot27";
        setenv(SWD_SIM_ROOT_ENV, view_.c_str(), 1);
        // The trust-anchor FPGA's window, as the I/O FPGA library maps it (instance 3).
        iofpga_pci_inst_t &in = iofpga_pci_inst_list[3];
        in = iofpga_pci_inst_t{};
        in.base = swd_win_map("/dev/mem", kBar3, SWD_SIM_BAR3_SIZE, nullptr);
        ASSERT_NE(nullptr, in.base);
        in.map_size = SWD_SIM_BAR3_SIZE;
        in.valid = 1;
        local_card_info.slot = kSlot;
        local_card_info.card_type = SWD_CARD_TYPE_RP;
        local_card_info.board_type = kTrzBoard;
        // Record 0 is the FPGA that the programming code has to find; the refusal test sets this
        // count to 0 to hide it.
        local_card_info.fpd_count = 2;
        local_card_info.fpd[0] = fpd_data_t{};
        local_card_info.fpd[0].dev_type = SWD_FPD_DEV_IOFPGA;
        local_card_info.fpd[1] = fpd_data_t{};
        local_card_info.fpd[1].dev_type = SWD_FPD_DEV_BOOTLDR;
        // Tests start with the I2C wiring. The size test changes these slots, so they are set
        // again for each test.
        g_hal.hal_trz_platform_read = reinterpret_cast<void *>(g_i2c_read_slot);
        g_hal.hal_trz_mailbox_read = nullptr;
        // From now on each noted call carries the progress of this record.
        g_watched = &local_card_info.fpd[0];
        g_calls.clear();
        // Drops waits recorded so far, so a test sees just its own.
        swd_clock_clear_recorded();
        // The sizes give uneven last chunks: 2500 is 1024 + 1024 + 452 and 1500 is 1024 + 476.
        image_ = pattern(2500, 7);
        firmware_ = pattern(1500, 99);
        write_file(top_ + "/img/EncryptedSPIdata_trzfw.bin", firmware_);
    }
    void TearDown() override {
        iofpga_pci_inst_t &in = iofpga_pci_inst_list[3];
        // SetUp may have stopped before the window was mapped, and TearDown still runs then, so
        // the base is tested first.
        if (in.base) swd_win_unmap(in.base, in.map_size);
        in = iofpga_pci_inst_t{};
        swd_sim_trz_forget(view_.c_str());
        unsetenv(SWD_SIM_ROOT_ENV);
        g_watched = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(top_, ec);
    }

    // The defaults describe a client's request, with no FPD record attached; a driver's request
    // passes 1 and its record.
    sfop_cb_t block(const std::string &path, uint8_t fpd_req = 0, fpd_data_t *fpd = nullptr) {
        sfop_cb_t b{};
        b.slot = kSlot;
        b.dev_type = SWD_FPD_DEV_IOFPGA;
        b.cmd = SWD_SFOP_CMD_PROGRAM;
        b.is_fpd_req = fpd_req;
        b.fpd = fpd;
        snprintf(b.path_buf, sizeof b.path_buf, "%s", path.c_str());
        b.path = b.path_buf;
        return b;
    }
    int program(sfop_cb_t &b) {
        // Emptied before each run, so a text left by an earlier failure cannot satisfy a check.
        err_[0] = '\0';
        return swd_trz_fpga_program(&b, image_.data(), uint32_t(image_.size()), err_, sizeof err_);
    }
    uint32_t count(const char *what) const { return swd_sim_trz_count(view_.c_str(), "card", what); }
    // Reads the simulated flash through the simulator instead of the functions under test, so the
    // stored bytes are checked independently.
    std::vector<uint8_t> espi(uint32_t addr, uint32_t len) const {
        std::vector<uint8_t> v(len);
        EXPECT_EQ(0, swd_sim_trz_espi_peek(view_.c_str(), addr, v.data(), len));
        return v;
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        // Addresses and lengths are written in decimal: a 1024-byte write at 0x1000 becomes
        // write@4096+1024.
        for (const Call &c : g_calls) out.push_back(c.what + "@" + std::to_string(c.addr) + "+" + std::to_string(c.len));
        return out;
    }
    std::vector<uint64_t> waits_ms() const {
        // The first call only asks how many waits there are and the second fetches them. Dividing
        // by 1000 turns the recorded values into milliseconds.
        std::vector<uint64_t> w(swd_clock_recorded(nullptr, 0));
        swd_clock_recorded(w.data(), w.size());
        for (auto &x : w) x /= 1000;
        return w;
    }

    std::string top_, view_;
    std::vector<uint8_t> image_, firmware_;
    char err_[512] = "";
};

TEST_F(TrzEspi, MailboxOpensWithinFiveTriesASecondApartUnderTheCardsLock) {
    // The arguments after the view are the number of opens to fail, the FPGA and firmware status,
    // and the operation to refuse with its turn. Four failures let the fifth try succeed, after
    // four waits.
    ASSERT_EQ(0, swd_sim_trz_espi_script(view_.c_str(), 4, 0, 0, 0, 0));
    trz_lib_handle *h = swd_trz_open_mailbox();
    ASSERT_NE(nullptr, h);
    trz_lib_device_close(&h);
    EXPECT_EQ((std::vector<uint64_t>{1000, 1000, 1000, 1000}), waits_ms());
    pthread_mutex_t *lock = nullptr;
    uint32_t size = 0;
    trz_lib_last_mailbox(&lock, &size);
    EXPECT_EQ(&local_card_info.trz_access_lock, lock);

    // The first part's waits must go, or the list below would hold eight.
    swd_clock_clear_recorded();
    ASSERT_EQ(0, swd_sim_trz_espi_script(view_.c_str(), 5, 0, 0, 0, 0));
    EXPECT_EQ(nullptr, swd_trz_open_mailbox());
    EXPECT_EQ((std::vector<uint64_t>{1000, 1000, 1000, 1000}), waits_ms());  // no wait after the last
    // Five tries in each part; the counter includes the failed ones.
    EXPECT_EQ(10u, count("espi_opens"));
    // The calls that follow a failed open fail on the NULL handle, traced.
    uint8_t buf[4];
    EXPECT_EQ(22, swd_trz_espi_read(nullptr, 0, buf, sizeof buf));
    EXPECT_EQ(22, swd_trz_espi_write(nullptr, 0, buf, sizeof buf));
    EXPECT_EQ(22, swd_trz_espi_bitstream_upgrade(nullptr, 0, 0, buf, sizeof buf));
    EXPECT_NE(std::string::npos, espi_trace().find("Mendoro mailbox open failed (try 5 of 5)"));
}

TEST_F(TrzEspi, MailboxSizeFollowsTheCardsTrustAnchorWiring) {
    // The larger mailbox needs both a route processor and the mailbox wiring. The other three
    // combinations get 0x700, which is 1792 bytes.
    const struct {
        uint32_t card_type;
        bool mailbox_wiring;
        uint32_t size;
    } cases[] = {{SWD_CARD_TYPE_RP, true, 2048}, {SWD_CARD_TYPE_RP, false, 0x700}, {SWD_CARD_TYPE_LC, true, 0x700},
                 {SWD_CARD_TYPE_LC, false, 0x700}};
    for (const auto &k : cases) {
        local_card_info.card_type = k.card_type;
        // Exactly one of the two slots is set in each row, so the wiring is never ambiguous.
        g_hal.hal_trz_platform_read = k.mailbox_wiring ? nullptr : reinterpret_cast<void *>(g_i2c_read_slot);
        g_hal.hal_trz_mailbox_read = k.mailbox_wiring ? reinterpret_cast<void *>(g_mailbox_read_slot) : nullptr;
        trz_lib_handle *h = swd_trz_open_mailbox();
        EXPECT_NE(nullptr, h);
        trz_lib_device_close(&h);
        uint32_t size = 0;
        trz_lib_last_mailbox(nullptr, &size);
        EXPECT_EQ(k.size, size) << "card type " << k.card_type << (k.mailbox_wiring ? " mailbox" : " I2C");
    }
}

TEST_F(TrzEspi, TransfersGoInChunksOf1024InAddressOrder) {
    trz_lib_handle *h = swd_trz_open_mailbox();
    ASSERT_NE(nullptr, h);
    const std::vector<uint8_t> data = pattern(2500, 3);
    // 0x1000 is 4096, and 2500 bytes make chunks at 4096, 5120 and 6144, the last of 452 bytes.
    ASSERT_EQ(0, swd_trz_espi_write(h, 0x1000, data.data(), uint32_t(data.size())));
    std::vector<uint8_t> back(2500);
    ASSERT_EQ(0, swd_trz_espi_read(h, 0x1000, back.data(), uint32_t(back.size())));
    EXPECT_EQ(data, back);
    EXPECT_EQ((std::vector<std::string>{"write@4096+1024", "write@5120+1024", "write@6144+452", "read@4096+1024",
                                        "read@5120+1024", "read@6144+452"}),
              calls());
    // The first refused chunk ends the transfer: the read gives the library's code, the write 22.
    g_calls.clear();
    // The turn is counted from this script call and not from the start of the test: three reads
    // have already gone through, yet the second read after it is the one refused.
    ASSERT_EQ(0, swd_sim_trz_espi_script(view_.c_str(), 0, 0, 0, TRZ_ESPI_READ, 2));
    EXPECT_EQ(5, swd_trz_espi_read(h, 0x1000, back.data(), uint32_t(back.size())));
    ASSERT_EQ(0, swd_sim_trz_espi_script(view_.c_str(), 0, 0, 0, TRZ_ESPI_WRITE, 1));
    EXPECT_EQ(22, swd_trz_espi_write(h, 0x1000, data.data(), uint32_t(data.size())));
    // No third read and no second write: nothing is sent after a refused chunk.
    EXPECT_EQ((std::vector<std::string>{"read@4096+1024", "read@5120+1024", "write@4096+1024"}), calls());
    EXPECT_NE(std::string::npos, espi_trace().find("Read Mendoro eSPI failed error 0x5 - refused by the trust-anchor chip"));
    trz_lib_device_close(&h);
}

TEST_F(TrzEspi, InstalledVersionsIdentificationAndImageRegion) {
    const struct {
        uint32_t dev;
        uint32_t major, minor;
    } cases[] = {{SWD_FPD_DEV_IOFPGA, 2, 7}, {SWD_FPD_DEV_IOFPGA_BACKUP, 1, 3}};
    for (const auto &k : cases) {
        fpd_data_t f{};
        // The device type in the record selects which installed version is read, the primary or
        // the backup one.
        f.dev_type = k.dev;
        ASSERT_EQ(0, swd_trz_fpga_get_version(&local_card_info, &f, err_, sizeof err_)) << err_;
        EXPECT_EQ(k.major, f.inst_major) << k.dev;
        EXPECT_EQ(k.minor, f.inst_minor) << k.dev;
    }
    ASSERT_EQ(0, swd_sim_trz_espi_script(view_.c_str(), 0, 0, 0, TRZ_ESPI_READ, 1));
    fpd_data_t f{};
    EXPECT_EQ(22, swd_trz_fpga_get_version(&local_card_info, &f, err_, sizeof err_));
    // The message prints the library's code 5, while the function itself returns 22.
    EXPECT_STREQ("Mendoro access check fail in espi read rc:0x5\n", err_);
    EXPECT_EQ(22, swd_trz_fpga_get_version(&local_card_info, nullptr, err_, sizeof err_));

    uint8_t id[4] = {};
    sfop_cb_t b = block("/x/y.bin");
    ASSERT_EQ(0, swd_trz_espi_read_identification(&b, id, err_, sizeof err_));
    // The three id bytes come in the order of the scenario's devid; the fourth keeps the zero it
    // was initialised with.
    EXPECT_EQ((std::vector<uint8_t>{0x20, 0xBB, 0x19, 0}), std::vector<uint8_t>(id, id + 4));

    // The image region lies at the map offset + 0x59100; an offset past the eSPI space is 22.
    sfop_cb_t prog = block(top_ + "/img/fpga.bin");
    // Programmed first, so the region holds known bytes to compare with.
    ASSERT_EQ(0, program(prog)) << err_;
    // Reading starts 100 bytes into the image, so the length is 100 less and the comparison starts
    // at image byte 100.
    std::vector<uint8_t> region(image_.size() - 100);
    ASSERT_EQ(0, swd_trz_espi_read_image(&b, 100, uint32_t(region.size()), region.data(), err_, sizeof err_));
    EXPECT_TRUE(std::equal(region.begin(), region.end(), image_.begin() + 100));
    // 0xFFFFFF00 + 0x59100 is 0x100059000, which does not fit in 32 bits. Cut to 32 bits it would
    // be 0x59000, a plausible address, so the sum must be checked for overflow.
    EXPECT_EQ(22, swd_trz_espi_read_image(&b, 0xFFFFFF00u, 16, region.data(), err_, sizeof err_));
    EXPECT_STREQ("Mendoro read pages failed espi read rc:0x16\n", err_);
}

TEST_F(TrzEspi, ClientProgrammingSendsFirmwareThenImageAndKeepsTheDirectoryVersion) {
    sfop_cb_t b = block(top_ + "/img/fpga.bin");
    ASSERT_EQ(0, program(b)) << err_;
    // Firmware to destination 1, then the image to destination 0, both from address 0 in
    // chunks; authentication; the directory table read back; progress 10, 30, 80, 90 on the way.
    EXPECT_EQ((std::vector<std::string>{"firmware@0+1024", "firmware@1024+476", "image@0+1024", "image@1024+1024",
                                        "image@2048+452", "auth@2+0", "read@0+12"}),
              calls());
    std::vector<uint32_t> seen;
    for (const Call &c : g_calls) seen.push_back(c.progress);
    // One value per call in the list above: two firmware chunks at 10, three image chunks at 30,
    // the authentication at 80 and the read-back at 90.
    EXPECT_EQ((std::vector<uint32_t>{10, 10, 30, 30, 30, 80, 90}), seen);
    EXPECT_EQ(98u, local_card_info.fpd[0].progress);  // never 100 from this path
    std::vector<uint8_t> fw(firmware_.size());
    EXPECT_EQ(firmware_.size(), swd_sim_trz_espi_bitstream(view_.c_str(), 1, fw.data(), uint32_t(fw.size())));
    EXPECT_EQ(firmware_, fw);
    // The image was sent with addresses from 0, but the chip stores it at the base of the image
    // region.
    EXPECT_EQ(image_, espi(kImageBase, uint32_t(image_.size())));
    // A client's image names no version: the table keeps 2.7, no stale request version.
    local_card_info.fpd[0].req_major = 9;
    local_card_info.fpd[0].req_minor = 9;
    ASSERT_EQ(0, program(b)) << err_;
    // The table holds the minor version at byte 10 and the major at byte 11, so 2.7 reads as 7, 2.
    EXPECT_EQ((std::vector<uint8_t>{7, 2}), espi(10, 2));
    // Neither of the two client runs may have written to the directory table.
    EXPECT_EQ(0u, count("espi_writes"));
}

TEST_F(TrzEspi, DriverRequestWritesItsVersionIntoTheDirectoryTable) {
    fpd_data_t &rec = local_card_info.fpd[0];
    rec.req_major = 3;
    rec.req_minor = 9;
    // Marked as a driver's request and given its record, whose requested version 3.9 is to end up
    // in the table.
    sfop_cb_t b = block(top_ + "/img/fpga.bin", 1, &rec);
    ASSERT_EQ(0, program(b)) << err_;
    // Index 6 follows the two firmware chunks, the three image chunks and the authentication, so
    // the version is written after the image was authenticated.
    EXPECT_EQ("write@10+2", calls()[6]);
    EXPECT_EQ((std::vector<uint8_t>{9, 3}), espi(10, 2));
    fpd_data_t f{};
    f.dev_type = SWD_FPD_DEV_IOFPGA;
    // Reads the version through the normal query too, which shows that the two bytes lie where it
    // looks for them.
    ASSERT_EQ(0, swd_trz_fpga_get_version(&local_card_info, &f, err_, sizeof err_));
    EXPECT_EQ(3u, f.inst_major);
    EXPECT_EQ(9u, f.inst_minor);
    EXPECT_NE(std::string::npos, espi_trace().find("Image upgrade successful with an version minor 9, major 3"));
}

TEST_F(TrzEspi, FirmwareFileSitsNextToTheImageInTheBoardsSubdirectory) {
    const struct {
        uint32_t board;
        const char *sub;
    } cases[] = {{27061, "/brume100"}, {27068, "/brumemod"}, {27059, ""}};
    for (const auto &k : cases) {
        local_card_info.board_type = k.board;
        // A directory of its own for each board, so the firmware file that SetUp wrote under img
        // cannot be picked up.
        const std::string dir = top_ + "/b" + std::to_string(k.board);
        sfop_cb_t b = block(dir + "/fpga.bin");
        // The first run must fail, and its message shows the path that was tried. Once the file is
        // put there, the same request succeeds.
        EXPECT_EQ(ENOENT, program(b)) << k.board;
        EXPECT_NE(std::string::npos, std::string(err_).find(dir + k.sub + "/EncryptedSPIdata_trzfw.bin")) << err_;
        write_file(dir + k.sub + "/EncryptedSPIdata_trzfw.bin", firmware_);
        EXPECT_EQ(0, program(b)) << k.board << ": " << err_;
    }
}

TEST_F(TrzEspi, RefusalsBeforeTheChipIsTouched) {
    struct Case {
        const char *what;
        std::string path;
        uint8_t fpd_req;
        bool records;
        int rc;
        const char *text;
    };
    // The long path is 247 characters before the firmware's longer file name replaces f.bin. The
    // driver row has records on the card but none in the request, which must be refused too.
    const Case cases[] = {
        {"path without a directory", "fpga.bin", 0, true, 22, "failed to open the TRZ FW file @ fpga.bin \n"},
        {"path too long for the firmware's", "/" + std::string(240, 'd') + "/f.bin", 0, true, 22,
         "failed to open the TRZ FW file @ /"},
        {"client request, no FPD record", top_ + "/img/fpga.bin", 0, false, 22, "no FPD record of the trust-anchor FPGA"},
        {"driver request without its record", top_ + "/img/fpga.bin", 1, true, 22,
         "no FPD record of the trust-anchor FPGA"},
        {"empty firmware file", top_ + "/empty/fpga.bin", 0, true, EINVAL, "failed to read the TRZ FW file"},
    };
    write_file(top_ + "/empty/EncryptedSPIdata_trzfw.bin", {});
    for (const Case &k : cases) {
        // A count of 0 hides the card's records without clearing them.
        local_card_info.fpd_count = k.records ? 2 : 0;
        sfop_cb_t b = block(k.path, k.fpd_req);
        EXPECT_EQ(k.rc, program(b)) << k.what;
        // rfind with position 0 can match only at the start, so this is a prefix test and the
        // table may leave out the variable end of a message.
        EXPECT_EQ(0, std::string(err_).rfind(k.text, 0)) << k.what << ": " << err_;
    }
    // The counts cover the whole table: none of the refused requests opened the mailbox or made a
    // watched call.
    EXPECT_EQ(0u, count("espi_opens"));
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(TrzEspi, ChipFailuresStopProgrammingAtTheirStep) {
    struct Case {
        const char *what;
        uint32_t open_fail;
        uint8_t fpga, fw;
        uint32_t refuse_op, refuse_at;
        int rc;
        const char *text;
    };
    // The turns count bitstream chunks across both files: the firmware takes two, so 2 is its last
    // and 4 is the image's second. Five failed opens use up the five tries. The messages print
    // codes in hexadecimal, so 16 there is the returned 22.
    const Case cases[] = {
        {"mailbox never opens", 5, 0, 0, 0, 0, 22, "programming the TRZ FW failed rc = 16 \n"},
        {"firmware chunk refused", 0, 0, 0, TRZ_ESPI_BITSTREAM, 2, 22, "programming the TRZ FW failed rc = 16 \n"},
        {"image chunk refused", 0, 0, 0, TRZ_ESPI_BITSTREAM, 4, 22, "programming the Upgrade bitstream failed rc = 16 \n"},
        {"FPGA status", 0, 0x5, 0, 0, 0, 5, "image authentication faied fpga_status = 5 fw_status 0 \n"},
        {"firmware status", 0, 0, 0x7, 0, 0, 7, "image authentication faied fpga_status = 0 fw_status 7 \n"},
        {"authentication refused", 0, 0, 0, TRZ_ESPI_AUTH, 1, 5, "image authentication faied fpga_status = ff"},
        {"read-back refused", 0, 0, 0, TRZ_ESPI_READ, 1, 5, "failed to read back dir table rc = 5 "},
    };
    for (const Case &k : cases) {
        // The script is set anew for each row, which also replaces the failure planted by the row
        // before.
        ASSERT_EQ(0, swd_sim_trz_espi_script(view_.c_str(), k.open_fail, k.fpga, k.fw, k.refuse_op, k.refuse_at));
        sfop_cb_t b = block(top_ + "/img/fpga.bin");
        EXPECT_EQ(k.rc, program(b)) << k.what;
        EXPECT_EQ(0, std::string(err_).rfind(k.text, 0)) << k.what << ": " << err_;
    }
    // Only the image whose read-back failed was accepted by the chip.
    EXPECT_EQ(1u, count("espi_commits"));
    // A driver request whose directory write is refused.
    ASSERT_EQ(0, swd_sim_trz_espi_script(view_.c_str(), 0, 0, 0, TRZ_ESPI_WRITE, 1));
    // Only a driver's request writes the directory table, so this failure needs its own request
    // and does not fit the table above.
    sfop_cb_t b = block(top_ + "/img/fpga.bin", 1, &local_card_info.fpd[0]);
    EXPECT_EQ(22, program(b));
    EXPECT_EQ(0, std::string(err_).rfind("failed to update the spi dir table rc = 16 ", 0)) << err_;
}

TEST_F(TrzEspi, EngineRoutesTheIoFpgaOfATrustAnchorCardHere) {
    // The request reaches the trust-anchor code through the general flash functions here, which
    // need a map entry in the block.
    const spiflash_map_entry_t entry = {"I/O FPGA", 2, 0, 0, 0, 0, 0, 0, 0, "IOFPGA", 0};
    // The path must lie in the directory where SetUp put the firmware file, since programming
    // looks for it beside the image.
    sfop_cb_t b = block(top_ + "/img/fpga.bin");
    b.map_entry = &entry;
    uint8_t id[4] = {};
    ASSERT_EQ(0, swd_spiflash_read_identification(&b, id, err_, sizeof err_)) << err_;
    EXPECT_EQ(0x20, id[0]);
    ASSERT_EQ(0, swd_spiflash_write(&b, 0, image_.data(), uint32_t(image_.size()), err_, sizeof err_)) << err_;
    std::vector<uint8_t> back(image_.size());
    ASSERT_EQ(0, swd_spiflash_read(&b, 0, uint32_t(back.size()), back.data(), err_, sizeof err_)) << err_;
    // Offset 0 of the general read is the start of the image region, so the image comes back
    // unshifted although the chip keeps it at 0x59100.
    EXPECT_EQ(image_, back);
}

} // namespace
