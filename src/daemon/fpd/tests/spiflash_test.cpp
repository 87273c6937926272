// The SPI-flash engine's foundation on a simulated card: the operation blocks, the back ends over
// the real Altera EPCS library and its simulated cores (two instances), image files built here per
// map entry (plain, gzip and broken), and the progress of an operation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <csignal>

#include <gtest/gtest.h>

#include "altera_epcs.h"
#include "altera_epcs_sim.h"
#include "flash_metadata.h"
#include "fpd_drv.h"
#include "iofpga_lib.h"
#include "slotwarden_node_capi_server.h"
#include "swd_seams.h"
#include "swd_sim_model.h"
#include "swd_spiflash.h"
#include "swd_trace.h"
#include "vtrace.h"

namespace {

constexpr uint32_t kSlot = 27;
// An instance's flash core sits at its base plus kSpiOffset, for example 0x19000000 + 0x5000 =
// 0x19005000. SetUp writes the same sums to devices.conf, so the two must stay in step.
constexpr uint32_t kIofpgaBase = 0x19000000, kMbBase = 0x11000000, kSpiOffset = 0x5000;
constexpr uint32_t kBoard = 27004;  // a grouped board

// The card's SPI-flash map: the CPU I/O FPGA's two copies, the MB I/O FPGA, the boot loader.
const spiflash_map_entry_t kIofpgaMap[] = {
    {"IOFPGA", 2, 0, 0x00000, 0x80000, 117, 0x7F000, 256, 0x7E000, "IoFpga", 0},
    {"IOFPGA-GOLDEN", 1, 1, 0x80000, 0x80000, 117, 0xFF000, 256, 0xFE000, "IoFpgaGolden", 0},
};
// The primary is device 4 and the golden copy device 5, both on instance 1. Unlike the CPU I/O
// FPGA's entries, these have 0 for the signature's size and offset.
const spiflash_map_entry_t kMbMap[] = {{"MB-IOFPGA", 4, 4, 0, 0x80000, 117, 0x7F000, 0, 0, "MbIoFpga", 0},
                                       {"MB-IOFPGA-GOLDEN", 3, 5, 0x80000, 0x80000, 117, 0xFF000, 0, 0, "MbGolden", 0}};
// No metadata or signature places here. The tests use these entries for checks and refusals only,
// as the card has no boot-loader flash behind them.
const spiflash_map_entry_t kBootMap[] = {{"BIOS", 0, 2, 0, 0x200000, 0, 0, 0, 0, "Bios", 0},
                                         {"BIOS-GOLDEN", 0, 3, 0, 0x200000, 0, 0, 0, 0, "BiosGolden", 0}};

// Read by group_type on each call. Tests that change it set it back to 1, the value the others
// rely on.
uint32_t g_group = 1;
uint8_t g_dip_protects = 1;

// Device types 6, 7 and 10 to 14 have a map type here but no table in spiflash_map. That gives the
// tests devices which are known but have no entry.
uint32_t spmap_type(uint32_t dev) {
    switch (dev) {
    case 0: case 1: return SWD_SPMAP_IOFPGA;
    case 2: return SWD_SPMAP_BOOTLDR;
    case 3: return SWD_SPMAP_BOOTLDR_BACKUP;
    case 4: case 5: return SWD_SPMAP_MBFPGA;
    case 6: case 7: return SWD_SPMAP_DCFPGA;
    case 10: case 11: return SWD_SPMAP_YPSIL;
    case 12: case 13: return SWD_SPMAP_STATS;
    case 14: return SWD_SPMAP_CORVID;
    default: return SWD_SPMAP_NONE;
    }
}
// An unknown kind yields a null table and a count of 0, and the two extra outputs are cleared on
// every path.
const spiflash_map_entry_t *spiflash_map(uint32_t, uint32_t, uint32_t kind, uint32_t *n, uint8_t *sig, uint32_t *fpds) {
    *sig = 0;
    *fpds = 0;
    switch (kind) {
    case SWD_SPMAP_IOFPGA: *n = 2; return kIofpgaMap;
    case SWD_SPMAP_MBFPGA: *n = 2; return kMbMap;
    case SWD_SPMAP_BOOTLDR: case SWD_SPMAP_BOOTLDR_BACKUP: *n = 2; return kBootMap;
    default: *n = 0; return nullptr;
    }
}
// Device 4 has no block protection and the others protect the upper half, so the flash set-up test
// can see that the value came from the instance's own device. The text is filled in even though
// nothing failed.
uint32_t bp_type(uint32_t, uint32_t dev, char *errbuf, uint32_t size) {
    snprintf(errbuf, size, "bp of device %u", dev);
    return dev == 4 ? SWD_BP_NONE : SWD_BP_UPPER_HALF;
}
uint8_t dip_protects() { return g_dip_protects; }
int group_type(uint32_t) { return int(g_group); }

// Both copies of an FPGA share one instance: 4 and 5 give 1, 6 and 7 give 2, and the rest fall to
// 0. dev_of goes back to the primary only, so device 5 becomes instance 1 and then device 4.
uint32_t inst_of(uint32_t dev) { return dev == 4 || dev == 5 ? 1 : dev == 6 || dev == 7 ? 2 : 0; }
uint32_t dev_of(uint32_t inst) { return inst == 1 ? 4 : inst == 2 ? 6 : 0; }
uint32_t spi_base(uint32_t, uint32_t) { return kSpiOffset; }
// Odd device types are the backup copies: 1 and 5 are golden FPGA images and 3 is the backup boot
// loader.
int backup_check(uint32_t dev) { return dev & 1; }
// The switch applies and reads open: the answer of a card whose flash is writable by hand.
int dip_position(uint32_t, uint8_t *pos, uint32_t, char *, uint32_t) {
    *pos = 1;
    return 1;
}
// Tests clear this before a case and then look at whether the engine touched the switch.
std::vector<std::pair<uint32_t, uint8_t>> g_dip_toggles;  // device type, unlock
int dip_toggle(uint32_t dev, uint8_t unlock, char *text, uint32_t size) {
    g_dip_toggles.emplace_back(dev, unlock);
    snprintf(text, size, "toggled");
    return 0;
}
// Slot 50 answers g_me_answer and counts its calls; slot 51 gives g_me_range when set.
uint8_t g_me_answer = 1;
// An entry of 0 is a request to lock the region again. Tests clear the list before the step they
// watch.
std::vector<uint8_t> g_me_calls;  // the unlock argument of each call
// Records the call before answering, so a refusal counts as a call too. The text is written for
// both answers.
uint8_t me_region(uint32_t, uint32_t, uint32_t, char *text, uint32_t size, uint8_t unlock, uint8_t) {
    g_me_calls.push_back(unlock);
    snprintf(text, size, "%s", g_me_answer ? "done" : "refused");
    return g_me_answer;
}
bool g_me_skip = false;
uint32_t g_me_range[2] = {0, 0};
// The range is written even when the answer is 0, so a caller has to go by the return value and
// not by the range.
uint8_t me_skip(uint32_t, uint32_t, uint32_t, uint8_t, uint32_t *start, uint32_t *end, uint8_t) {
    *start = g_me_range[0];
    *end = g_me_range[1];
    return g_me_skip ? 1 : 0;
}

swd_hal_vft_t g_hal{};
iofpga_hal_vft_t g_iofpga{};

std::string g_dir;

// The returned length is limited to the buffer before the string is built, because a reader that
// reports the full text length could otherwise send the string past the end of the vector.
std::string fpd_trace() {
    std::vector<char> buf(1 << 20);
    size_t n = vtrace_read_text(slotwarden_vtrace_fpd, buf.data(), buf.size());
    return std::string(buf.data(), std::min(n, buf.size()));
}

class Env : public ::testing::Environment {
public:
    // The directory tree and devices.conf come first, because epcs_setup_view builds the flash
    // cores from them. An ASSERT that fails ends the set-up there, with the HAL tables and the
    // card record still unset.
    void SetUp() override {
        char t[] = "/tmp/swd_spiflash_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(t));
        g_dir = t;
        std::filesystem::create_directories(g_dir + "/dev");
        std::filesystem::create_directories(g_dir + "/run");
        std::filesystem::create_directories(g_dir + "/images");
        std::ofstream(g_dir + "/" SWD_SIM_ROOT_MARKER) << "";
        // Opening the stream creates the file, which is what the view needs in place of the memory
        // device.
        std::ofstream(g_dir + "/dev/mem") << "";
        // Instance 0 with a 16 MiB flash, instance 1 with 8 MiB; instance 2 has no core.
        std::ofstream(g_dir + "/devices.conf") << "epcs.base0 " << (kIofpgaBase + kSpiOffset) << "\nepcs.base1 "
                                               << (kMbBase + kSpiOffset) << "\nepcs.arch0 1\nepcs.time_div 1000\n";
        std::string err;
        ASSERT_TRUE(swd_sim::epcs_setup_view(g_dir, err)) << err;
        setenv(SWD_SIM_ROOT_ENV, g_dir.c_str(), 1);
        setenv("SWD_RUN_DIR", (g_dir + "/run").c_str(), 1);
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
        ASSERT_EQ(0, swd_create_trace_buffers());
        altera_spi_library_vtrace_init(nullptr, nullptr);
        // These slots are untyped, so a signature that no longer fits the engine's call would
        // still compile. The iofpga_hal members below are typed and are checked by the compiler.
        g_hal.hal_get_spiflash_map = reinterpret_cast<void *>(spiflash_map);
        g_hal.hal_get_spmap_type = reinterpret_cast<void *>(spmap_type);
        g_hal.hal_get_flash_bp_type = reinterpret_cast<void *>(bp_type);
        g_hal.hal_flash_wp_by_dip_switch = reinterpret_cast<void *>(dip_protects);
        g_hal.hal_get_group_type = reinterpret_cast<void *>(group_type);
        g_hal.hal_unlock_me_region = reinterpret_cast<void *>(me_region);
        g_hal.hal_skip_me_region = reinterpret_cast<void *>(me_skip);
        g_iofpga.iofpga_hal_toggle_dip_switch = dip_toggle;
        setenv("SWD_IMAGE_DIRS", (g_dir + "/images").c_str(), 1);
        swd_hal = &g_hal;
        g_iofpga.iofpga_hal_get_iofpga_inst = inst_of;
        g_iofpga.iofpga_hal_get_iofpga_dev_type = dev_of;
        g_iofpga.iofpga_hal_get_iofpga_spi_base = spi_base;
        g_iofpga.iofpga_hal_flash_dev_type_check = backup_check;
        g_iofpga.iofpga_hal_get_dip_switch_position = dip_position;
        iofpga_hal = &g_iofpga;
        local_card_info.slot = kSlot;
        local_card_info.card_type = SWD_CARD_TYPE_RP;
        local_card_info.board_type = kBoard;
        // Instances 0 to 2 are valid and 3 is the first one refused, which the flash set-up test
        // uses.
        local_card_info.iofpga_inst_count = 3;
        snprintf(local_card_info.location_name, sizeof local_card_info.location_name, "0/RP0");
        swd_cb.iofpga_inst[0].pci_base = kIofpgaBase;
        swd_cb.iofpga_inst[1].pci_base = kMbBase;
        swd_cb.iofpga_inst[2].pci_base = 0x12000000;
        pthread_mutex_init(&swd_cb.node_capi_client_info_lock, nullptr);
    }
    void TearDown() override {
        // The error_code form keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    }
};
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new Env);

// The block's path points into its own path_buf. Code that assigns the result to another block has
// to point path at that block's buffer afterwards, as run_fpd does.
sfop_cb_t block(uint32_t dev, uint32_t cmd = SWD_SFOP_CMD_PROGRAM, const std::string &path = "") {
    sfop_cb_t b{};
    b.slot = kSlot;
    b.dev_type = dev;
    b.cmd = cmd;
    b.map_entry = swd_get_spiflash_map_entry(&local_card_info, dev);
    if (!path.empty()) {
        snprintf(b.path_buf, sizeof b.path_buf, "%s", path.c_str());
        b.path = b.path_buf;
    }
    return b;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    // Truncates an existing file, so a shorter image leaves no tail of an older one. An empty
    // vector still creates the file, which the empty-image case needs.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!bytes.empty()) f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> gzip(const std::vector<uint8_t> &in) {
    // compressBound allows for the zlib wrapper. The 64 spare bytes cover the longer gzip header
    // and trailer, so a single deflate call with Z_FINISH can complete.
    uLongf n = compressBound(uLong(in.size())) + 64;
    std::vector<uint8_t> out(n);
    z_stream z{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip wrapper instead of its own.
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    // total_out has to be read before deflateEnd releases the stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// An image file laid out per a map entry: image bytes at the entry's start, the 117-byte
// big-endian metadata record at its metadata offset and the signature at its signature offset.
struct ImageSpec {
    // The test tables fill these members by position, so {0x1000, 64, 1, true} sets bad_crc. A new
    // member belongs at the end, or the tables change their meaning without an error.
    uint32_t object_size = 0x1000;
    uint32_t sig_size = 64;
    uint8_t md_version = 1;
    bool bad_crc = false;
    bool bad_sig_crc = false;
    uint32_t file_size = 0;  // 0: up to the entry's end
    uint16_t minor = 5;
    int object_id = -1;      // -1: the entry's
};
std::vector<uint8_t> image_file(const spiflash_map_entry_t &e, const ImageSpec &s) {
    // Without a given size the file ends where the entry's region ends: 0x80000 for the primary
    // and 0x100000 for the golden copy, whose file thus has a blank first half. The fill of 0xFF
    // equals erased flash.
    std::vector<uint8_t> f(s.file_size ? s.file_size : e.start + e.size, 0xFF);
    std::vector<uint8_t> img(s.object_size), sig(s.sig_size);
    for (size_t i = 0; i < img.size(); i++) img[i] = uint8_t(i * 7 + 3);
    for (size_t i = 0; i < sig.size(); i++) sig[i] = uint8_t(i ^ 0x5A);
    swd_fpga_flash_build_info info{};
    info.object_id = s.object_id < 0 ? e.md_object_id : uint32_t(s.object_id);
    info.ver_format = 1;
    info.major = 2;
    info.minor = s.minor;
    swd_fpga_flash_metadata md, be;
    swd_fpga_flash_fill_metadata(&md, &info, img.data(), s.object_size, s.sig_size ? sig.data() : nullptr, s.sig_size);
    // The version and the flipped CRC bits go in after the record was filled from intact bytes, so
    // each flag spoils one thing and the bytes themselves stay as they were.
    md.mdata_version = s.md_version;
    if (s.bad_crc) md.object_crc ^= 1;
    if (s.bad_sig_crc) md.sb_signature_crc ^= 1;
    swd_fpga_flash_hton_metadata(&md, &be);
    // A part that would run past the end is left out whole. With a file of 0x40000 bytes the
    // record at 0x7F000 and the signature at 0x7E000 are missing, which is how the tables make
    // files that are too short.
    auto put = [&](uint32_t at, const void *p, size_t n) {
        if (n && at + n <= f.size()) memcpy(f.data() + at, p, n);
    };
    // The order matters when the object fills the region: the record and the signature are written
    // over its bytes, as an object of 0x80000 bytes covers both their offsets.
    put(e.start, img.data(), img.size());
    put(e.md_offset, &be, sizeof be);
    put(e.sig_offset, sig.data(), sig.size());
    return f;
}

size_t files_in(const std::string &dir) {
    // A missing directory sets ec and counts as 0 files, so callers need not create it first.
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator(); ++it)
        n++;
    return n;
}

} // namespace

// Commands 4 and 10 share one text, and numbers outside the known set, 0 and the largest value
// included, get a fixed one. The card check is tried on both sides of its range: 27064 and 27068
// are just outside 27065 to 27067.
TEST(SpiflashBlocks, CommandNamesAndCardsWithoutShowSupport) {
    const struct {
        uint32_t cmd;
        const char *name;
    } names[] = {{1, "get meta data"}, {2, "program image"}, {4, "compare image"}, {7, "dump entire flash image"},
                 {10, "compare image"}, {11, "unknown command"}, {12, "unknown command"}, {0, "unknown command"},
                 {0xFFFFFFFF, "unknown command"}};
    for (const auto &n : names) EXPECT_STREQ(n.name, swd_spiflash_cmd_name(n.cmd)) << n.cmd;
    for (uint32_t b : {27065u, 27066u, 27067u}) EXPECT_EQ(1, swd_spiflash_cli_unsupported_card(b));
    for (uint32_t b : {27064u, 27068u, 0u}) EXPECT_EQ(0, swd_spiflash_cli_unsupported_card(b));
}

TEST(SpiflashBlocks, BusyRuleLooksAtEveryBlockOfTheCard) {
    // Only the addresses of these two matter; they act as two different client handles.
    int me = 0, other = 0;
    struct Case {
        const char *what;
        // The question is asked for device 0 in each case while another block is in use, which
        // shows that one running operation occupies the whole card. The caller's own block counts
        // as busy only while it has a command.
        uint32_t index;
        void *holder;
        uint32_t cmd;
        uint8_t busy_for_me;
    } cases[] = {
        {"idle", 3, nullptr, 0, 0},
        {"my own block, no command", 3, &me, 0, 0},
        {"my own block, command running", 3, &me, 2, 1},
        {"another client's block", 9, &other, 0, 1},
        {"FPD upgrade on another device", 12, nullptr, 2, 1},
    };
    for (const Case &c : cases) {
        // All blocks are emptied before each case, so the single block set below decides the
        // answer.
        for (sfop_cb_t &b : local_card_info.sfop) b = sfop_cb_t{};
        local_card_info.sfop[c.index].client_hdl = c.holder;
        local_card_info.sfop[c.index].cmd = c.cmd;
        EXPECT_EQ(c.busy_for_me, swd_spiflash_is_busy(kSlot, 0, &me)) << c.what;
    }
    // The blocks belong to the card record that later tests share, and a leftover handle would
    // make the card look busy.
    for (sfop_cb_t &b : local_card_info.sfop) b = sfop_cb_t{};
    EXPECT_EQ(&local_card_info.sfop[14], swd_spiflash_get_op_slot(kSlot, 14));
    EXPECT_EQ(nullptr, swd_spiflash_get_op_slot(kSlot, SWD_SFOP_DEV_ALL));
    EXPECT_EQ(nullptr, swd_spiflash_get_op_slot(5, 0));  // no card record there
}

TEST(SpiflashBlocks, CopyTakesTheWholeBlockAndKeepsItsPathItsOwn) {
    sfop_cb_t rcv = block(0, SWD_SFOP_CMD_PROGRAM, "/images/a.bin"), card{};
    rcv.is_fpd_req = 1;
    rcv.fpd_req_num = 7;
    EXPECT_EQ(0, copy_sfop_cb(&card, &rcv));
    // The pointer must lead to the copy's own buffer. If it were copied as it is, the card's block
    // would follow the receiving block and change or dangle with it.
    EXPECT_EQ(card.path_buf, card.path);
    EXPECT_STREQ("/images/a.bin", card.path);
    EXPECT_EQ(7u, card.fpd_req_num);
    // Either argument may be null: the copy is refused with -1 and nothing is read through it.
    EXPECT_EQ(-1, copy_sfop_cb(nullptr, &rcv));
    EXPECT_EQ(-1, copy_sfop_cb(&card, nullptr));
    EXPECT_NE(std::string::npos, fpd_trace().find("[FPD] ERROR: copy_sfop_cb: NULL card_sfop_cb-"));
}

// Sets up three instances with different outcomes. Instance 2 still gets its block, with address
// and protection filled in, but a flash that does not answer leaves the ready flag and the size at
// 0. Code must therefore go by spi_access_ready and not by the pointer.
TEST(SpiflashBackEnds, FlashBlockSetUpPerInstance) {
    struct Case {
        uint32_t inst;
        uint32_t bp;
        uint8_t ready;
        uint32_t size;
    } cases[] = {{0, SWD_BP_UPPER_HALF, 1, 16u << 20}, {1, SWD_BP_NONE, 1, 8u << 20}, {2, SWD_BP_UPPER_HALF, 0, 0}};
    for (const Case &c : cases) {
        swd_init_spiflash_hw_info(&local_card_info, c.inst);
        const alt_fpga_block_t *b = local_card_info.iofpga[c.inst].flash_blk;
        ASSERT_NE(nullptr, b) << c.inst;
        EXPECT_EQ(1024u, b->spi_base);
        EXPECT_EQ(2048u, b->win_size);
        EXPECT_EQ(swd_cb.iofpga_inst[c.inst].pci_base + kSpiOffset, b->phys_base);
        EXPECT_EQ(c.inst, b->instance);
        EXPECT_STREQ("", b->name);
        EXPECT_EQ(0u, b->dev_id);
        EXPECT_EQ(c.bp, b->bp_region);
        EXPECT_EQ(1, b->hw_protect);  // the DIP switch position reads and the board protects by it
        // Both sides are cast to void pointers so that the comparison looks at the address alone,
        // whatever function type the field is declared with.
        EXPECT_EQ(reinterpret_cast<void *>(swd_process_iofpga_flash_progress_cb), reinterpret_cast<void *>(b->progress_cb));
        EXPECT_EQ(c.ready, local_card_info.iofpga[c.inst].spi_access_ready) << c.inst;
        EXPECT_EQ(c.size, local_card_info.iofpga[c.inst].flash_size) << c.inst;
    }
    EXPECT_STREQ("IoFpga", local_card_info.iofpga[0].name);
    const std::string t = fpd_trace();
    // Instance 2 has no SPI core behind its window: its flash does not answer.
    EXPECT_NE(std::string::npos, t.find("[FPD] ERROR: cannot read SWD SPI flash identification info: Failed to get "
                                        "SPI flash identification info for (Unknown Device 6)"))
        << t;
    EXPECT_NE(std::string::npos, t.find(": flash_bp_type 3 for instance 1")) << t;
    // Not below the card's instance count: refused, nothing allocated.
    swd_init_spiflash_hw_info(&local_card_info, 3);
    EXPECT_EQ(nullptr, local_card_info.iofpga[3].flash_blk);
    // The count is 3 and numbering starts at 0, so 3 itself is already out of range.
    EXPECT_NE(std::string::npos, fpd_trace().find("IOFPGA instance 3 invalid for this platform  maximum is = 3"));
}

TEST(SpiflashBackEnds, WriteReadAndEraseReachTheInstanceFlash) {
    swd_init_spiflash_hw_info(&local_card_info, 0);
    ASSERT_EQ(1, local_card_info.iofpga[0].spi_access_ready);
    sfop_cb_t b = block(1);  // the golden copy: unprotect, write, protect again
    b.is_fpd_req = 1;
    fpd_data_t fpd{};
    // The record needs a non-null driver context; its own address is enough, since nothing in this
    // test uses what it points to.
    fpd.drv_ctx = &fpd;
    b.fpd = &fpd;
    std::vector<uint8_t> data(0x10000);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13);
    char err[256] = "";
    ASSERT_EQ(0, swd_spiflash_write(&b, 0x80000, data.data(), uint32_t(data.size()), err, sizeof err)) << err;
    // The same write moves two counters: the block's percentage for programming and the overall
    // figure in the driver's record.
    EXPECT_EQ(100, b.prog_pct);
    EXPECT_EQ(100u, fpd.progress);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(0, swd_spiflash_read(&b, 0x80000, uint32_t(back.size()), back.data(), err, sizeof err)) << err;
    EXPECT_EQ(data, back);
    EXPECT_EQ(100, b.read_pct);
    ASSERT_EQ(0, swd_spiflash_erase(&b, 0x80000, 0x10000, err, sizeof err)) << err;
    ASSERT_EQ(0, swd_spiflash_read(&b, 0x80000, 16, back.data(), err, sizeof err)) << err;
    // The first byte of the pattern is 0 * 13 = 0 and the earlier read left it in the buffer, so
    // 0xFF can only have come from the erased flash.
    EXPECT_EQ(0xFF, back[0]);
    swd_spiflash_id_info_t info;
    ASSERT_EQ(0, swd_spiflash_read_id_and_status(&b, &info, err, sizeof err)) << err;
    EXPECT_EQ(16u << 20, info.size);
}

// Goes through the engine's entry points with devices that have no back end. Each returns 22 with
// a text that names the operation and the map type, so a caller can pass the text on as it stands.
TEST(SpiflashBackEnds, MapTypesWithoutABackEndAndTheirTexts) {
    char err[256];
    // The 9s are there to be overwritten: the trust-anchor case below must set both the status and
    // the mask to 0.
    uint8_t id[4], st = 9, mask = 9, buf[4];
    sfop_cb_t none = block(9);  // map type 0
    EXPECT_EQ(22, swd_spiflash_read_identification(&none, id, err, sizeof err));
    EXPECT_STREQ("No SPI read identification API implemented for SPI flash map type 0", err);
    EXPECT_EQ(22, swd_spiflash_write(&none, 0, buf, 4, err, sizeof err));
    EXPECT_STREQ("No SPI write API implemented for SPI flash map type 0", err);
    EXPECT_EQ(22, swd_spiflash_read(&none, 0, 4, buf, err, sizeof err));
    EXPECT_STREQ("No SPI read API implemented for SPI flash map type 0", err);
    EXPECT_EQ(22, swd_spiflash_erase(&none, 0, 4, err, sizeof err));
    EXPECT_STREQ("No SPI erase API implemented for SPI flash map type 0", err);
    sfop_cb_t stats = block(12);
    EXPECT_EQ(22, swd_spiflash_read_status(&stats, &st, &mask, err, sizeof err));
    EXPECT_STREQ("No SPI read status API implemented for SPI flash map type 8", err);
    EXPECT_STREQ("(Unknown Device 9)", swd_spiflash_image_name(kSlot, 9));
    EXPECT_STREQ("(Unknown Device 9)", swd_spiflash_device_name(kSlot, 9));
    EXPECT_STREQ("IOFPGA-GOLDEN", swd_spiflash_image_name(kSlot, 1));
    // The primary boot loader of a card that refuses it: nothing written.
    local_card_info.flags |= SWD_CARD_FLAG_NO_PRIMARY_BOOTLDR_PROG;
    sfop_cb_t boot = block(2);
    // The card's flag is looked at before the flash is touched, so the refusal comes back even
    // though this card has no boot-loader flash to reach.
    EXPECT_EQ(22, swd_spiflash_write(&boot, 0, buf, 4, err, sizeof err));
    EXPECT_STREQ(" on this version. Upgrade to higher version via BIOS EFI shell", err);
    local_card_info.flags &= ~uint32_t(SWD_CARD_FLAG_NO_PRIMARY_BOOTLDR_PROG);
    // The trust-anchor FPGA's flash: status 0 with mask 0, erase is nothing to do.
    local_card_info.board_type = 27064;
    // The board type decides which back end device 0 gets, so it is changed just for these calls
    // and put back before the next check.
    sfop_cb_t trz = block(0);
    EXPECT_EQ(0, swd_spiflash_read_status(&trz, &st, &mask, err, sizeof err));
    EXPECT_EQ(0, st);
    EXPECT_EQ(0, mask);
    EXPECT_EQ(0, swd_spiflash_erase(&trz, 0, 0x10000, err, sizeof err));
    local_card_info.board_type = kBoard;
    EXPECT_EQ(1, swd_card_has_trz_fpga(0x6002020D));
    EXPECT_EQ(0, swd_card_has_trz_fpga(27004));
    // Bits 16 to 23 hold the capacity as a power of two. 0x18 is 24, giving 2 to the 24th or
    // 0x1000000 bytes; 32 would need a 33-bit number, so the answer is 0 instead of an overflowed
    // shift.
    EXPECT_EQ(0u, swd_spiflash_size_of_id(0x20BA20 | 0x20 << 16));  // capacity code 32
    EXPECT_EQ(0x1000000u, swd_spiflash_size_of_id(0x18BA20));
}

TEST(SpiflashImage, NameRewriteTouchesOnlyTheLastComponentOfAnInput) {
    // The name is replaced from "rev" on by the 12 characters of "hotfx.rpd.gz". Starting at byte
    // 248, the result would be 260 characters long, so the path must stay as it is and not be cut.
    const std::string near_end = "/images/" + std::string(240, 'x') + "rev";  // "rev" at byte 248
    struct Case {
        const char *what;
        std::string path;
        // Commands 2 and 10 read the file at the path and have it rewritten; command 6 writes
        // there, so its name is the user's choice. Groups 1 and 4 rewrite, group 0 does not, and
        // device 4 is left out for its map type.
        uint32_t cmd, dev, group;
        const char *want;  // nullptr: unchanged
    } cases[] = {
        {"rewritten", "/images/fpga_rev1.2.rpd", 2, 0, 1, "/images/fpga_hotfx.rpd.gz"},
        {"compare input", "/images/fpga_rev1.2.rpd", 10, 0, 4, "/images/fpga_hotfx.rpd.gz"},
        {"no rev", "/images/fpga_1.2.rpd", 2, 0, 1, nullptr},
        {"rev only in a directory", "/images/previous/fpga.rpd", 2, 0, 1, nullptr},
        {"near the buffer's end", near_end, 2, 0, 1, nullptr},
        {"dump output", "/images/fpga_rev1.2.rpd", 6, 0, 1, nullptr},
        {"other group", "/images/fpga_rev1.2.rpd", 2, 0, 0, nullptr},
        {"other map type", "/images/fpga_rev1.2.rpd", 2, 4, 1, nullptr},
    };
    for (const Case &c : cases) {
        g_group = c.group;
        sfop_cb_t b = block(c.dev, c.cmd, c.path);
        // The change is made in the block's own buffer, and the return value says whether there
        // was one.
        EXPECT_EQ(c.want ? 1 : 0, swd_spiflash_rewrite_image_name(&b, swd_spiflash_map_type(c.dev))) << c.what;
        EXPECT_EQ(c.want ? std::string(c.want) : c.path, std::string(b.path)) << c.what;
    }
    // Back to the value the following tests expect.
    g_group = 1;
}

TEST(SpiflashImage, OpenGivesAPrivateCopyAndRefusesWhatIsNotAnImage) {
    const std::string im = g_dir + "/images/", tmp = g_dir + "/run/fpd_tmp";
    // 5000 bytes stay below the 6000-byte cap set further down, so the good files pass and only
    // big.rpd.gz goes over it.
    std::vector<uint8_t> plain(5000);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = uint8_t(i);
    const std::vector<uint8_t> gz = gzip(plain);
    std::vector<uint8_t> corrupt = gz;
    // Two bytes are inverted in the middle of the data, leaving the gzip header readable. The
    // failure therefore comes while unpacking and not from the check for gzip data.
    corrupt[gz.size() / 2] ^= 0xFF;
    corrupt[gz.size() / 2 + 1] ^= 0xFF;
    write_file(im + "image.rpd", plain);
    write_file(im + "image.rpd.gz", gz);
    write_file(im + "copy.gzip", plain);
    write_file(im + "cut.rpd.gz", std::vector<uint8_t>(gz.begin(), gz.begin() + long(gz.size() / 2)));
    write_file(im + "corrupt.rpd.gz", corrupt);
    write_file(im + "plain.rpd.gz", plain);
    write_file(im + "empty.rpd", {});
    // 8192 zeros pack into a very small file, so the cap has to be applied to the unpacked bytes
    // and not to the size on disk.
    write_file(im + "big.rpd.gz", gzip(std::vector<uint8_t>(8192, 0)));
    ASSERT_EQ(0, symlink((im + "image.rpd").c_str(), (im + "link.rpd").c_str()));
    ASSERT_EQ(0, mkdir((im + "dir.rpd").c_str(), 0755));
    struct Case {
        const char *name;
        int rc;
        const char *why;
    } cases[] = {
        {"image.rpd", 0, ""},
        {"image.rpd.gz", 0, ""},
        {"copy.gzip", 0, ""},  // not ".gz": read as it is
        {"cut.rpd.gz", 5, "gzip data"},
        {"corrupt.rpd.gz", 5, "gzip data"},
        {"plain.rpd.gz", 5, "is not gzip data"},
        {"empty.rpd", 5, "is empty"},
        {"big.rpd.gz", 5, "larger than 6000 bytes"},
        {"missing.rpd", 5, "Failed to open"},
        {"x\n[FPD]: forged.rpd", 5, "x\\n[FPD]: forged.rpd' (No such file"},  // no line of its own
        {"link.rpd", 5, "Failed to open"},
        {"dir.rpd", 5, "is not a regular file"},
    };
    // Set for this test alone. Setting 0 after the loop lifts it, which the later tests with files
    // of several MiB depend on.
    swd_spiflash_set_image_cap(6000);
    for (const Case &c : cases) {
        sfop_cb_t b = block(0, SWD_SFOP_CMD_PROGRAM, im + c.name);
        // Started at -1 and null so that the failing cases can show that both outputs were left
        // without a file or a mapping.
        int fd = -1;
        uint8_t *map = nullptr;
        uint32_t size = 0;
        char err[256] = "";
        EXPECT_EQ(c.rc, swd_spiflash_open_image_file(&b, &fd, &map, &size, err, sizeof err)) << c.name;
        EXPECT_NE(std::string::npos, std::string(err).find(c.why)) << c.name << ": " << err;
        if (c.rc == 0) {
            ASSERT_NE(nullptr, map);
            EXPECT_EQ(plain, std::vector<uint8_t>(map, map + size)) << c.name;
            EXPECT_EQ(size, b.image_size);
            const bool gzipped = std::string(c.name) == "image.rpd.gz";
            // Only the ".gz" name is unpacked to a temporary file. "copy.gzip" holds plain bytes
            // and is mapped directly, since the ending decides.
            EXPECT_EQ(gzipped, b.temp_copy == 1) << c.name;
            if (gzipped) {
                // Searching backwards from position 0 can match at the start only, so this asks
                // whether the path begins with the temporary directory and the image's name.
                EXPECT_EQ(0u, std::string(b.temp_path).rfind(tmp + "/image.rpd.", 0)) << b.temp_path;
                EXPECT_EQ(1u, files_in(tmp));
            }
            // A mapping stays valid after its descriptor is closed, so the descriptor can go
            // before the call that ends the mapping and removes the temporary copy.
            close(fd);
            swd_spiflash_close_image_file(&b, map, size);
        } else {
            EXPECT_EQ(-1, fd);
            EXPECT_EQ(nullptr, map);
        }
        // Checked for both outcomes: a failed open cleans up by itself, while after a successful
        // one it is the close call that does.
        EXPECT_EQ(0, b.temp_copy);
        EXPECT_EQ(nullptr, b.temp_path);
        EXPECT_EQ(0u, files_in(tmp)) << c.name;  // nothing left behind, partial output included
    }
    swd_spiflash_set_image_cap(0);
    sfop_cb_t nopath = block(0);
    int fd;
    uint8_t *map;
    uint32_t size;
    char err[256] = "";
    EXPECT_EQ(5, swd_spiflash_open_image_file(&nopath, &fd, &map, &size, err, sizeof err));
}

TEST(SpiflashImage, LayoutAndCrcChecksPerMapEntry) {
    struct Case {
        const char *what;
        uint32_t dev;
        ImageSpec spec;
        // The CRC step runs only when the layout passed, so the second code has no effect in rows
        // where the first is not 0.
        int layout_rc, crc_rc;
        // The numbers in the texts are the spec's in decimal: 0x40000 is 262144 and 0x80001 is
        // 524289, one more than the region. The signature of 0x3000 bytes at 0x7E000 would end at
        // 0x81000, past the file's 0x80000.
        const char *why;
    } cases[] = {
        {"primary", 0, {}, 0, 0, ""},
        {"golden", 1, {}, 0, 0, ""},
        {"no signature", 0, {0x1000, 0}, 0, 0, ""},
        {"file shorter than the region", 0, {0x1000, 64, 1, false, false, 0x40000}, 4, 0, "holds 262144 bytes, its image region needs 524288"},
        {"golden cut before its region", 1, {0x1000, 64, 1, false, false, 0x80000}, 4, 0, "its image region needs 1048576"},
        {"object size 0", 0, {0, 0}, 4, 0, "object size of 0 bytes"},
        {"object larger than the entry", 0, {0x80001, 0, 1, false, false, 0x90000}, 4, 0, "object size of 524289 bytes"},
        {"signature past the file", 0, {0x1000, 0x3000}, 4, 0, "its signature needs"},
        {"metadata version 2", 0, {0x1000, 64, 2}, 0, 4, "meta-data version of 2 is not supported"},
        {"wrong image CRC", 0, {0x1000, 64, 1, true}, 0, 4, "has wrong image CRC value"},
        {"wrong signature CRC", 1, {0x1000, 64, 1, false, true}, 0, 4, "has wrong secure boot signature CRC"},
    };
    for (const Case &c : cases) {
        sfop_cb_t b = block(c.dev, SWD_SFOP_CMD_PROGRAM, "/images/x.rpd");
        const std::vector<uint8_t> f = image_file(*b.map_entry, c.spec);
        swd_fpga_flash_metadata md{};
        char err[256] = "";
        EXPECT_EQ(c.layout_rc, swd_spiflash_check_image_layout(&b, f.data(), uint32_t(f.size()), &md, err, sizeof err))
            << c.what << ": " << err;
        if (c.layout_rc == 0) {
            // The pointers into the file are formed only after the layout check. It is the step
            // that shows the image and signature places lie inside the bytes given.
            const spiflash_map_entry_t &e = *b.map_entry;
            EXPECT_EQ(c.crc_rc, swd_spiflash_check_image_crc(&b, f.data() + e.start, f.data() + e.sig_offset, &md, err,
                                                             sizeof err))
                << c.what << ": " << err;
        }
        EXPECT_NE(std::string::npos, std::string(err).find(c.why)) << c.what << ": " << err;
    }
    // A device without metadata: the whole file is the image, from the entry's start.
    sfop_cb_t boot = block(2);
    // 0x1000 bytes pass although the entry is 0x200000 long, because without metadata there is no
    // record place that the file has to reach.
    std::vector<uint8_t> raw(0x1000, 1);
    char err[256] = "";
    EXPECT_EQ(0, swd_spiflash_check_image_layout(&boot, raw.data(), uint32_t(raw.size()), nullptr, err, sizeof err));
    EXPECT_EQ(4, swd_spiflash_check_raw_pattern(nullptr, &boot, raw.data(), uint32_t(raw.size()), err, sizeof err));
}

TEST(SpiflashProgress, MessagesFollowThePercentAndDriverExtensionsTheirSteps) {
    fpd_data_t fpd{};
    fpd.drv_ctx = &fpd;
    fpd.upg_timeout = 300;
    // Builds a new block for each run and clears the driver's call counter, so a run's count does
    // not include the one before.
    auto run = [&](uint8_t sep_erase, uint32_t flags, int type) {
        sfop_cb_t b = block(0);
        b.is_fpd_req = 1;
        b.fpd = &fpd;
        b.sep_erase = sep_erase;
        b.flags = flags;
        fpd_drv_stub_reset();
        // 16 MiB in 256-byte pages: 65536 calls.
        for (uint32_t i = 0; i <= 65536; i++) swd_process_iofpga_flash_progress_cb(&b, uint32_t(type), i, 65536);
        return b;
    };
    sfop_cb_t b = run(0, 0, SWD_FLASH_PROGRAM);
    EXPECT_EQ(100, b.prog_pct);
    EXPECT_EQ(3u, fpd_drv_stub_extend_calls());  // 20 %, 50 % and the end, once each
    EXPECT_EQ(300u, fpd_drv_stub_last_extend_seconds());
    run(1, 0, SWD_FLASH_PROGRAM);
    // The two that remain are at 50 % and at the end. The erase phase that was split off asks once
    // by itself, as the next run shows.
    EXPECT_EQ(2u, fpd_drv_stub_extend_calls());  // no 20 % extension with a separate erase
    run(1, 0, SWD_FLASH_ERASE);
    EXPECT_EQ(1u, fpd_drv_stub_extend_calls());
    // Total 0: nothing.
    sfop_cb_t z = block(0);
    // A total of 0 has no percentage. The callback must return before it divides and leave the
    // block as it was.
    swd_process_iofpga_flash_progress_cb(&z, SWD_FLASH_PROGRAM, 0, 0);
    EXPECT_EQ(0, z.prog_pct);
    EXPECT_NE(std::string::npos, fpd_trace().find("[FPD] ERROR: Flash progress CB, block is size is zero"));
    // A null block must be ignored as well; the check is that this call returns.
    swd_process_iofpga_flash_progress_cb(nullptr, SWD_FLASH_PROGRAM, 1, 2);
    // Overall FPD progress: compare after programming with a separate erase gives 20, 80, 100.
    sfop_cb_t o = block(0);
    o.is_fpd_req = 1;
    o.fpd = &fpd;
    o.sep_erase = 1;
    o.flags = SWD_SFOP_FLAG_COMPARE;
    // Each phase is reported as finished, 10 of 10, so the weights add up: the erase gives 20,
    // programming adds 60 to make 80, and reading back adds the last 20.
    const uint32_t want[] = {20, 80, 100};
    const int phases[] = {SWD_FLASH_ERASE, SWD_FLASH_PROGRAM, SWD_FLASH_READ};
    for (int i = 0; i < 3; i++) {
        swd_process_iofpga_flash_progress_cb(&o, uint32_t(phases[i]), 10, 10);
        EXPECT_EQ(want[i], fpd.progress) << i;
    }
    const struct {
        uint32_t flags;
        uint8_t sep;
        uint32_t want;
    } formulas[] = {{SWD_SFOP_FLAG_COMPARE, 1, 20 * 50 / 100 + 60 * 50 / 100 + 20 * 50 / 100},
                    {SWD_SFOP_FLAG_COMPARE, 0, 75 * 50 / 100 + 25 * 50 / 100},
                    {0, 1, 20 * 50 / 100 + 80 * 50 / 100},
                    {0, 0, 50}};
    for (const auto &f : formulas) {
        o.flags = f.flags;
        o.sep_erase = f.sep;
        // All three phases stand at 50, so a phase that the flags should leave out would show in
        // the sum.
        o.erase_pct = o.prog_pct = o.read_pct = 50;
        swd_spiflash_update_fpd_progress(&o);
        EXPECT_EQ(f.want, fpd.progress) << f.flags << " " << int(f.sep);
    }
}

TEST(SpiflashProgress, DriverRefusingTheExtensionIsAskedTenTimesAtMost) {
    fpd_data_t fpd{};
    fpd.drv_ctx = &fpd;
    sfop_cb_t b = block(0);
    b.is_fpd_req = 1;
    b.fpd = &fpd;
    // One more refusal than the engine may ask for. If it went on past ten, the count would be 11.
    const int eleven[11] = {11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11};
    fpd_drv_stub_script_extend(eleven, 11);
    swd_spiflash_extend_fpd_timeout(&b);
    EXPECT_EQ(10u, fpd_drv_stub_extend_calls());
    // The text says 0s because this record's timeout was left at 0.
    EXPECT_NE(std::string::npos, fpd_trace().find("[FPD] ERROR: FPD::Failed to extend timeout for IOFPGA by 0s"));
    const int twice[2] = {11, 0};
    // The second answer is a success, and the engine must stop asking there.
    fpd_drv_stub_script_extend(twice, 2);
    swd_spiflash_extend_fpd_timeout(&b);
    EXPECT_EQ(2u, fpd_drv_stub_extend_calls());
    fpd_drv_stub_reset();
    b.is_fpd_req = 0;  // a client's request has no driver
    swd_spiflash_extend_fpd_timeout(&b);
    EXPECT_EQ(0u, fpd_drv_stub_extend_calls());
    const struct {
        int result;
        uint32_t status;
    } statuses[] = {{0, 5}, {30, 13}, {33, 13}, {34, 13}, {21, 6}, {4, 6}, {-1, 6}};
    // Success is 5 and results 30, 33 and 34 become 13. The rest become 6, including 21 for an
    // image that is already up to date.
    for (const auto &s : statuses) EXPECT_EQ(s.status, swd_spiflash_fpd_status(s.result)) << s.result;
}

TEST(SpiflashMetadata, InstalledVersionFromTheFlashAfterRetries) {
    swd_init_spiflash_hw_info(&local_card_info, 0);
    const spiflash_map_entry_t &e = kIofpgaMap[0];
    std::vector<uint8_t> f = image_file(e, {});
    sfop_cb_t b = block(0);
    char err[256] = "";
    // Only the 64 KiB block around the metadata is written: 0x7F000 rounded down is 0x70000. The
    // signature place at 0x7E000 lies in the same block, while the image bytes are not needed to
    // read a version.
    ASSERT_EQ(0, swd_spiflash_write(&b, e.md_offset & ~0xFFFFu, f.data() + (e.md_offset & ~0xFFFFu), 0x10000, err,
                                    sizeof err))
        << err;
    fpd_data_t fpd{};
    fpd.dev_type = 0;
    ASSERT_EQ(0, swd_fpd_get_image_metadata(&local_card_info, &fpd, err, sizeof err)) << err;
    // Version 2.5 comes from image_file, with major 2 fixed there and minor 5 as the default of
    // ImageSpec.
    EXPECT_EQ(2, fpd.inst_major);
    EXPECT_EQ(5, fpd.inst_minor);
    EXPECT_EQ(1, fpd.cold_reset);  // signed image
    // An instance whose flash cannot be read: six reads, 100 ms apart, then result 8.
    fpd_data_t mb{};
    mb.dev_type = 4;
    // Taking the block away makes each read fail without touching the chip. The pointer is kept
    // and put back at the end, as later tests use the same instance.
    alt_fpga_block_t *saved = local_card_info.iofpga[1].flash_blk;
    local_card_info.iofpga[1].flash_blk = nullptr;
    swd_clock_record(1);
    swd_clock_clear_recorded();
    EXPECT_EQ(8, swd_fpd_get_image_metadata(&local_card_info, &mb, err, sizeof err));
    std::vector<uint64_t> waits(swd_clock_recorded(nullptr, 0));
    swd_clock_recorded(waits.data(), waits.size());
    swd_clock_record(0);
    // Six reads have five gaps between them, so five waits of 100000 microseconds are expected and
    // none after the last read.
    EXPECT_EQ(std::vector<uint64_t>(5, 100000), waits);
    EXPECT_NE(std::string::npos, std::string(err).find("after exhausted all retries")) << err;
    local_card_info.iofpga[1].flash_blk = saved;
}

TEST(SpiflashMetadata, CorvidVersionText) {
    // Version digits at 0 and 2, the build date's year at 30, month at 35 and day at 38.
    auto text = [](const char *version, const char *date) {
        std::string t = version;
        // Padding or cutting to 30 characters puts the date's first digit at index 30 however long
        // the version text is.
        t.resize(30, ' ');
        return t + date;
    };
    const struct {
        std::string text;
        int rc;
        uint16_t major, minor;
        // The date is packed as the year in the upper 16 bits, then the month and the day in one
        // byte each. The separators at 34 and 37 are not examined, so slashes work like hyphens.
        uint32_t date;
    } cases[] = {
        {text("1.4 corvid", "2024-03-17 rest"), 0, 1, 4, 2024u << 16 | 3 << 8 | 17},
        {text("9.0", "1999/12/31"), 0, 9, 0, 1999u << 16 | 12 << 8 | 31},
        {text("x.4", "2024-03-17"), 22, 0, 0, 0},
        {text("1.4", "20x4-03-17"), 22, 0, 0, 0},
        {text("1.4", "2024-03-1"), 22, 0, 0, 0},
        {"1.4 short", 22, 0, 0, 0},
    };
    for (const auto &c : cases) {
        uint16_t ma = 0, mi = 0;
        uint32_t d = 0;
        // "2024-03-1" fails because the day needs digits at both 38 and 39 and the text ends at
        // 38. The length is passed along, so a text that is too short must be refused and not read
        // past its end.
        EXPECT_EQ(c.rc, swd_fpd_parse_corvid_version(c.text.data(), c.text.size(), &ma, &mi, &d)) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(c.major, ma);
            EXPECT_EQ(c.minor, mi);
            EXPECT_EQ(c.date, d);
        }
    }
}

// ---- The handler thread and its commands ----------------------------------------------------

namespace {

// Opens the simulated chip from its files in the view, beside the engine, so a test can prepare or
// inspect the flash without using the code it checks.
std::unique_ptr<swd_sim::SpiNorChip> chip(uint32_t inst) {
    std::string err;
    auto c = swd_sim::epcs_open_chip(g_dir, inst, err);
    EXPECT_NE(nullptr, c) << err;
    return c;
}

std::vector<uint8_t> flash_bytes(uint32_t inst, uint32_t at, uint32_t n) {
    std::vector<uint8_t> out(n);
    // The temporary handle lasts for this one statement, so the chip is not held open between
    // checks.
    chip(inst)->raw_read(at, out.data(), n);
    return out;
}

// Puts a file's region of an entry (image, metadata, signature) into the flash as programming would.
void flash_holds(const spiflash_map_entry_t &e, const std::vector<uint8_t> &f) {
    // The entry's device type picks the chip. The file must reach the entry's end, 0x100000 bytes
    // for the golden copy, because the whole region is copied from the same offset in the file.
    // Tests call this over old contents without an erase.
    auto c = chip(inst_of(e.dev_type));
    c->raw_write(e.start, f.data() + e.start, e.size);
}

// Commands that change the flash (program, erase) since the log was last taken.
size_t flash_changes(uint32_t inst) {
    size_t n = 0;
    // Taking the log empties it, so calling this and ignoring the result sets the starting point
    // for a later count. Commands that the chip did not complete are not counted.
    for (const auto &c : swd_sim::spi_nor_take_log(swd_sim::epcs_chip_path(g_dir, inst)))
        if (c.done && (c.op == 0x02 || c.op == 0x20 || c.op == 0xD8 || c.op == 0xC7)) n++;
    return n;
}

// The file of both I/O FPGA copies: the golden's region after the primary's.
std::vector<uint8_t> both_copies(const ImageSpec &primary = {}, const ImageSpec &golden = {}) {
    // The golden file comes first because it is the longer one and its first half is blank. The
    // primary's file is copied over that half, so it must not be longer than the golden's.
    std::vector<uint8_t> f = image_file(kIofpgaMap[1], golden);
    const std::vector<uint8_t> p = image_file(kIofpgaMap[0], primary);
    std::copy(p.begin(), p.end(), f.begin());
    return f;
}

std::string put_file(const std::string &name, const std::vector<uint8_t> &bytes) {
    const std::string path = g_dir + "/images/" + name;
    // An older file or link of the same name is removed first, so the bytes go to a new file and
    // not through a link into its target.
    unlink(path.c_str());
    write_file(path, bytes);
    return path;
}

// What the FPD driver hears of a request: its download callback's codes and texts.
struct DriverLog {
    std::vector<std::pair<uint32_t, std::string>> calls;
};
int record_download(void *ctx, fpd_data_t *, uint32_t code, const char *text) {
    // Keeps the calls in order, so a test can check the first status as well as the last.
    static_cast<DriverLog *>(ctx)->calls.emplace_back(code, text ? text : "");
    return 0;
}

// Runs one FPD request on the card's block of the device, on this thread; the driver's log.
DriverLog run_fpd(uint32_t dev, uint32_t cmd, const std::string &path, uint32_t flags = 0, fpd_data_t *rec = nullptr) {
    DriverLog log;
    fpd_data_t own{};
    // A caller that wants to read results such as the installed version passes its own record;
    // otherwise one on this stack frame is used.
    fpd_data_t *fpd = rec ? rec : &own;
    fpd->drv_ctx = &log;
    fpd->download_cb = record_download;
    fpd->dev_type = dev;
    sfop_cb_t &b = local_card_info.sfop[dev];
    b = block(dev, cmd, path);
    if (b.path) b.path = b.path_buf;  // its own storage, not the copied-from block's
    // Left empty so that the handler finds the entry from the device type, as it must for a
    // request that arrives from the driver.
    b.map_entry = nullptr;
    b.is_fpd_req = 1;
    b.fpd = fpd;
    b.flags = flags;
    swd_spiflash_handler_thread(&b);
    // The handler has to give the block back without a command and a path; a command left in it
    // would keep the card busy for later requests.
    EXPECT_EQ(0u, b.cmd);
    EXPECT_EQ(nullptr, b.path);
    // The log goes to the caller when this returns, so the caller's record must not keep an
    // address inside this function.
    fpd->drv_ctx = nullptr;
    return log;
}

// For tests that call an engine command directly and so do without the preparation the handler
// makes. Initialise a new block from the result when a path is given; an assignment to an older
// block would leave path pointing at the temporary.
sfop_cb_t ready_block(uint32_t dev, uint32_t cmd, const std::string &path = "", uint32_t flags = 0) {
    sfop_cb_t b = block(dev, cmd, path);
    if (b.path) b.path = b.path_buf;
    b.flags = flags;
    swd_spiflash_set_map_fields(&b, &local_card_info);
    return b;
}

void write_mb_versions(uint16_t backup_minor, uint16_t primary_minor, uint16_t major = 1) {
    auto c = chip(1);
    // Writes just the metadata records, the golden's at 0xFF000 and the primary's at 0x7F000. The
    // 16 image bytes serve to fill in the record and are not stored, because the gate needs no
    // more than the versions.
    for (const auto &[e, minor] : {std::pair{kMbMap[1], backup_minor}, std::pair{kMbMap[0], primary_minor}}) {
        swd_fpga_flash_build_info info{};
        info.object_id = e.md_object_id;
        info.ver_format = 1;
        info.major = major;
        info.minor = minor;
        std::vector<uint8_t> img(16, 1);
        swd_fpga_flash_metadata md, be;
        swd_fpga_flash_fill_metadata(&md, &info, img.data(), uint32_t(img.size()), nullptr, 0);
        swd_fpga_flash_hton_metadata(&md, &be);
        c->raw_write(e.md_offset, &be, sizeof be);
    }
}

void set_up_flashes() {
    // Instances that are already usable are left alone, so a test works both by itself and after
    // others that set up the same flash. Instance 2 is left out, having no core.
    for (uint32_t inst : {0u, 1u})
        if (!local_card_info.iofpga[inst].spi_access_ready) swd_init_spiflash_hw_info(&local_card_info, inst);
}

} // namespace

TEST(SpiflashProgram, BackupFirstOrderAndTheCompatibilityGate) {
    set_up_flashes();
    // The primary is 2.7 and the golden 2.6. The different minor numbers show below that the
    // version reported to the driver is the primary's, although the backup was written first.
    const std::vector<uint8_t> file = both_copies({0x1000, 64, 1, false, false, 0, 7}, {0x1000, 64, 1, false, false, 0, 6});
    const std::string path = put_file("both.rpd", file);
    const std::vector<uint8_t> erased(0x1000, 0xFF);
    struct Case {
        const char *what;
        uint32_t group, golden_locking;
        uint16_t mb_major, mb_backup, mb_primary;
        // 5 is programmed and 6 is not. The gate of group 3 needs 1.3 on both copies of the MB I/O
        // FPGA, but a higher major number passes with any minor, as 2.0 shows.
        uint32_t code;        // the driver's final status
        bool golden, primary; // written
    } cases[] = {
        {"group 0: the primary only", 0, 0, 1, 3, 3, 5, false, true},
        {"group 1: the backup first", 1, 0, 1, 3, 3, 5, true, true},
        {"golden locking: the primary only", 1, 1, 1, 3, 3, 5, false, true},
        {"group 3, MB backup 1.2: skipped", 3, 0, 1, 2, 3, 6, false, false},
        {"group 3, MB primary 1.2: skipped", 3, 0, 1, 3, 2, 6, false, false},
        {"group 3, MB 1.3 on both", 3, 0, 1, 3, 3, 5, true, true},
        {"group 3, MB 2.0", 3, 0, 2, 0, 0, 5, true, true},
    };
    for (const Case &c : cases) {
        // Starting from an erased chip, bytes other than 0xFF in a region prove that it was
        // written in this case.
        chip(0)->raw_erase();
        write_mb_versions(c.mb_backup, c.mb_primary, c.mb_major);
        g_group = c.group;
        local_card_info.golden_locking = c.golden_locking;
        g_dip_toggles.clear();
        fpd_data_t rec{};
        const DriverLog log = run_fpd(0, SWD_SFOP_CMD_PROGRAM, path, 0, &rec);
        // Has to stop the test here, since front and back of an empty list are undefined.
        ASSERT_FALSE(log.calls.empty()) << c.what;
        EXPECT_EQ(3u, log.calls.front().first) << c.what;
        EXPECT_EQ("Programming SPI Flash", log.calls.front().second) << c.what;
        EXPECT_EQ(c.code, log.calls.back().first) << c.what << ": " << log.calls.back().second;
        if (c.code == 5) {
            EXPECT_EQ("Programming Done", log.calls.back().second);
            // 7 is the primary's minor; 6 would mean that the backup's version was taken.
            EXPECT_EQ(7, rec.inst_minor) << c.what;  // the primary's version
        } else {
            EXPECT_NE(std::string::npos, log.calls.back().second.find("upgrade skipped")) << log.calls.back().second;
        }
        const auto golden = flash_bytes(0, 0x80000, 0x1000), primary = flash_bytes(0, 0, 0x1000);
        EXPECT_EQ(c.golden, golden != erased) << c.what;
        if (c.golden) {
            EXPECT_TRUE(std::equal(golden.begin(), golden.end(), file.begin() + 0x80000)) << c.what;
        }
        EXPECT_EQ(c.primary, primary != erased) << c.what;
        if (c.primary) {
            EXPECT_TRUE(std::equal(primary.begin(), primary.end(), file.begin())) << c.what;
        }
        // The DIP switch is opened for the backup only on the grouped boards 2 to 4.
        EXPECT_EQ(c.group == 3 && c.golden, !g_dip_toggles.empty()) << c.what;
    }
    const std::string t = fpd_trace();
    // The trace holds lines of several cases, so the search starts from the last backup message
    // and looks for a primary message after it. The last case wrote both copies.
    const size_t golden_done = t.rfind("Programming of IOFPGA-GOLDEN image in 0/RP0 complete");
    ASSERT_NE(std::string::npos, golden_done);
    EXPECT_NE(std::string::npos, t.find("Programming of IOFPGA image in 0/RP0 complete", golden_done)) << "primary after backup";
    local_card_info.golden_locking = 0;
    g_group = 1;

    // A backup that fails is the answer even though the primary went in.
    chip(0)->raw_erase();
    // The flipped image CRC makes the backup fail its check, while the primary in the same file is
    // intact.
    const std::string bad_golden = put_file("bad_golden.rpd", both_copies({}, {0x1000, 64, 1, true}));
    DriverLog log = run_fpd(0, SWD_SFOP_CMD_PROGRAM, bad_golden);
    EXPECT_EQ(6u, log.calls.back().first);
    EXPECT_NE(std::string::npos, log.calls.back().second.find("programmed, but its backup copy failed")) << log.calls.back().second;
    EXPECT_NE(erased, flash_bytes(0, 0, 0x1000));

    // The boot loader's primary on group 4 waits 30 s, even with no backup written.
    g_group = 4;
    swd_clock_record(1);
    swd_clock_clear_recorded();
    log = run_fpd(2, SWD_SFOP_CMD_PROGRAM, path);
    // The first call asks for the number of waits and the second fetches them.
    std::vector<uint64_t> waits(swd_clock_recorded(nullptr, 0));
    swd_clock_recorded(waits.data(), waits.size());
    swd_clock_record(0);
    EXPECT_NE(waits.end(), std::find(waits.begin(), waits.end(), 30000000u));
    EXPECT_EQ(6u, log.calls.back().first);  // this card has no boot-loader flash
    g_group = 1;
    // The boot-loader request may have left the region marked as unlocked, and later tests expect
    // it locked.
    local_card_info.me_region_unlocked = 0;
}

TEST(SpiflashProgram, ImageChecksUpToDateTestAndFlashFaults) {
    set_up_flashes();
    const spiflash_map_entry_t &e = kIofpgaMap[0];
    const std::vector<uint8_t> good = image_file(e, {});
    struct Case {
        const char *what;
        // The flash is given minor 5, so a spec with minor 6 is newer. The last value, 9, is the
        // wrong object id. With a file of 0x7F010 bytes the record that starts at 0x7F000 is cut
        // after 16 of its 117 bytes.
        ImageSpec spec;
        bool flash_holds_good;
        // The force flag gets past the up-to-date test and the object id check.
        uint32_t dev, flags, faults;
        int rc;
        const char *why;
        // Tells a refusal before the first erase from a failure during the write: a file that is
        // turned down must leave the chip without a single completed erase or program command.
        bool flash_changed;
    } cases[] = {
        {"empty flash", {}, false, 0, 0, 0, 0, "", true},
        {"same image: up to date", {}, true, 0, 0, 0, 21, "Skipping upgrade of this image", false},
        {"same image with force", {}, true, 0, SWD_SFOP_FLAG_FORCE, 0, 0, "", true},
        {"newer image", {0x1000, 64, 1, false, false, 0, 6}, true, 0, 0, 0, 0, "", true},
        {"wrong object id", {0x1000, 64, 1, false, false, 0, 6, 9}, true, 0, 0, 0, 4, "Wrong object ID of 9", false},
        {"wrong object id with force", {0x1000, 64, 1, false, false, 0, 6, 9}, true, 0, SWD_SFOP_FLAG_FORCE, 0, 0, "", true},
        {"metadata version 2", {0x1000, 64, 2}, false, 0, 0, 0, 4, "meta-data version of 2", false},
        {"image CRC wrong", {0x1000, 64, 1, true}, false, 0, 0, 0, 4, "wrong image CRC", false},
        {"region beyond the end of the file", {0x1000, 64, 1, false, false, 0x40000}, false, 0, 0, 0, 4, "its image region needs", false},
        {"metadata beyond the end of the file", {0x1000, 0, 1, false, false, 0x7F010}, false, 0, 0, 0, 4, "its image region needs", false},
        {"write fault", {}, false, 0, SWD_SFOP_FLAG_FORCE, swd_sim::SPI_NOR_FAULT_PROGRAM, 2, "IOFPGA image programing error", true},
        {"backup write fault, DIP open", {}, false, 1, SWD_SFOP_FLAG_FORCE, swd_sim::SPI_NOR_FAULT_PROGRAM, 2,
         "Flash is hardware protected: as DIP Switch is OPEN", true},
        {"compare after programming", {}, false, 0, SWD_SFOP_FLAG_COMPARE, 0, 0, "", true},
    };
    for (const Case &c : cases) {
        const spiflash_map_entry_t &entry = kIofpgaMap[c.dev];
        chip(0)->raw_erase();
        if (c.flash_holds_good) flash_holds(entry, image_file(entry, {}));
        // The backup's image has to sit at 0x80000 in the file, so its spec goes into a file with
        // both copies; the primary uses a file of its own region only.
        const std::string path = put_file("one.rpd", c.dev == 0 ? image_file(e, c.spec) : both_copies({}, c.spec));
        // The result is not used; the call empties the log of what the preparation did.
        flash_changes(0);
        // Armed just before the engine runs and lifted right after it, so that neither the
        // preparation above nor the checks below meet the fault.
        chip(0)->inject(c.faults);
        // Marked as unlocked so that the compare case has something to lock again. The list must
        // then hold exactly one call, with 0 for lock.
        local_card_info.me_region_unlocked = 1;
        g_me_calls.clear();
        sfop_cb_t b = ready_block(c.dev, SWD_SFOP_CMD_PROGRAM, path, c.flags);
        char err[512] = "";
        EXPECT_EQ(c.rc, swd_spiflash_program_image(&b, err, sizeof err)) << c.what << ": " << err;
        chip(0)->inject(0);
        EXPECT_NE(std::string::npos, std::string(err).find(c.why)) << c.what << ": " << err;
        EXPECT_EQ(c.flash_changed, flash_changes(0) != 0) << c.what;
        if (c.flags & SWD_SFOP_FLAG_COMPARE) {
            // The region unlocked before is locked again.
            EXPECT_EQ(std::vector<uint8_t>{0}, g_me_calls) << c.what;
            EXPECT_EQ(0, local_card_info.me_region_unlocked);
        }
    }
    local_card_info.me_region_unlocked = 0;
}

TEST(SpiflashCommands, VerifyAndCompareCheckWhatTheyClaim) {
    set_up_flashes();
    const spiflash_map_entry_t &e = kIofpgaMap[0];
    const std::vector<uint8_t> good = image_file(e, {});
    const std::string good_path = put_file("good.rpd", good);
    const std::string tmp = g_dir + "/run/fpd_tmp";
    struct Case {
        const char *what;
        // One bit is flipped in the part under test, and each part has its own result code. The
        // metadata byte at offset 100 lies inside the 117-byte record.
        uint32_t at;  // flash byte flipped; ~0u none
        int verify_rc;
        const char *why;
        // A failed image check leaves one file in the temporary directory. The metadata and
        // signature failures leave none.
        bool bad_file;
    } verify[] = {
        {"good", ~0u, 0, "", false},
        {"image byte", 0x20, 26, "image CRC verification failed", true},
        {"meta-data byte", e.md_offset + 100, 25, "meta-data CRC verification failed", false},
        {"signature byte", e.sig_offset + 3, 27, "secure boot signature CRC verification failed", false},
    };
    for (const Case &c : verify) {
        std::error_code ec;
        // Emptied before each case, because the count below must not include the file that the
        // image-byte case left.
        std::filesystem::remove_all(tmp, ec);
        std::filesystem::create_directories(tmp);
        std::vector<uint8_t> f = good;
        if (c.at != ~0u) f[c.at] ^= 0x40;
        flash_holds(e, f);
        sfop_cb_t b = ready_block(0, SWD_SFOP_CMD_VERIFY);
        char err[512] = "";
        EXPECT_EQ(c.verify_rc, swd_spiflash_verify_image(&b, err, sizeof err)) << c.what << ": " << err;
        EXPECT_NE(std::string::npos, std::string(err).find(c.why)) << c.what << ": " << err;
        EXPECT_EQ(c.bad_file ? 1u : 0u, files_in(tmp)) << c.what;
    }
    // A record whose object is larger than the device's region is not read past it.
    std::vector<uint8_t> big = image_file(e, {0x80000, 0});
    swd_fpga_flash_metadata md;
    // The record is stored in big-endian order, so it is converted to host order for the change
    // and back again before it is written.
    swd_fpga_flash_ntoh_metadata(reinterpret_cast<const swd_fpga_flash_metadata *>(big.data() + e.md_offset), &md);
    md.object_size = 0x90000;
    swd_fpga_flash_metadata be;
    swd_fpga_flash_hton_metadata(&md, &be);
    memcpy(big.data() + e.md_offset, &be, sizeof be);
    flash_holds(e, big);
    sfop_cb_t b = ready_block(0, SWD_SFOP_CMD_VERIFY);
    char err[512] = "";
    EXPECT_EQ(22, swd_spiflash_verify_image(&b, err, sizeof err)) << err;

    flash_holds(e, good);
    std::vector<uint8_t> other = good;
    // The single difference is at 0x10, the same place that the expected message names and the
    // upper end of the range used below.
    other[0x10] ^= 1;
    const std::string other_path = put_file("other.rpd", other);
    const std::string short_path = put_file("short.rpd", std::vector<uint8_t>(good.begin(), good.begin() + 0x1000));
    struct Cmp {
        const char *what;
        std::string path;
        bool me_skip;
        int rc;
        const char *why;
    } compares[] = {
        {"same file", good_path, false, 0, ""},
        {"one byte differs", other_path, false, 1,
         "Image verification failed at offset 0x10, flash value = 0x", },
        {"the byte lies in the ME range", other_path, true, 0, ""},
        {"file shorter than the region", short_path, false, 4, "its image region needs"},
    };
    for (const Cmp &c : compares) {
        g_me_skip = c.me_skip;
        // The range is 0x8 to 0x10 and the differing byte is at 0x10, so the case passes only if
        // the end is part of the range.
        g_me_range[0] = 0x8;
        g_me_range[1] = 0x10;
        sfop_cb_t cb = ready_block(0, SWD_SFOP_CMD_COMPARE, c.path);
        char why[512] = "";
        EXPECT_EQ(c.rc, swd_spiflash_compare_cmd(&cb, why, sizeof why, 0)) << c.what << ": " << why;
        EXPECT_NE(std::string::npos, std::string(why).find(c.why)) << c.what << ": " << why;
    }
    g_me_skip = false;
    // Shows that the difference was found and skipped because of the range, and not missed by the
    // comparison.
    EXPECT_NE(std::string::npos, fpd_trace().find("ME Verification failed as the region (0x8 - 0x10) is locked (SKIP Verification)"));
    // Compare with re-lock on the backup copy while its DIP switch is open.
    const std::vector<uint8_t> golden = both_copies();
    flash_holds(kIofpgaMap[1], golden);
    std::vector<uint8_t> golden_other = golden;
    // The golden copy starts at 0x80000 in the file and in the flash, so this is the sixth byte of
    // its image.
    golden_other[0x80000 + 5] ^= 1;
    sfop_cb_t g = ready_block(1, SWD_SFOP_CMD_COMPARE_LOCK, put_file("golden_other.rpd", golden_other));
    // A plain difference gives 1, as in the table above. With the last argument set and the switch
    // open on a backup copy, the answer is 37 and the text gives the hardware protection as the
    // reason.
    EXPECT_EQ(37, swd_spiflash_compare_cmd(&g, err, sizeof err, 1)) << err;
    EXPECT_STREQ("Flash is hardware protected: as DIP Switch is OPEN", err);

    // Where there is nothing to check, the answer says so instead of passing.
    DriverLog log = run_fpd(2, SWD_SFOP_CMD_VERIFY, "");
    EXPECT_EQ(6u, log.calls.back().first);
    EXPECT_NE(std::string::npos, log.calls.back().second.find("Verify is not supported for BIOS image")) << log.calls.back().second;
    local_card_info.board_type = 27064;  // trust-anchor FPGA card
    log = run_fpd(0, SWD_SFOP_CMD_COMPARE, good_path);
    // Put back before the check, so that a failing expectation cannot leave the wrong board type
    // for later tests.
    local_card_info.board_type = kBoard;
    EXPECT_NE(std::string::npos, log.calls.back().second.find("Compare is not supported")) << log.calls.back().second;
    log = run_fpd(0, 13, "");
    EXPECT_EQ("Unsupported command of 13 received for SPI operation", log.calls.back().second);
}

TEST(SpiflashCommands, DumpsMakeNewFilesInsideTheImageDirectoriesOnly) {
    set_up_flashes();
    const spiflash_map_entry_t &e = kIofpgaMap[0];
    const std::vector<uint8_t> good = image_file(e, {});
    flash_holds(e, good);
    const std::string images = g_dir + "/images/", outside = g_dir + "/outside.txt";
    write_file(outside, {'k', 'e', 'e', 'p'});
    write_file(images + "existing.bin", {'o', 'l', 'd'});
    // symlink and link fail when the name already exists, so leftovers are removed first.
    unlink((images + "link.bin").c_str());
    unlink((images + "hard.bin").c_str());
    ASSERT_EQ(0, symlink(outside.c_str(), (images + "link.bin").c_str()));
    ASSERT_EQ(0, link(outside.c_str(), (images + "hard.bin").c_str()));
    // A file that cannot be opened reads as an empty vector, so a lost file fails the comparison
    // with its old bytes.
    auto read_all = [](const std::string &p) {
        std::ifstream f(p, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    };
    struct Case {
        const char *what;
        std::string path;
        // 5 is the result for a file that cannot be created. The dump has to create a new name,
        // which refuses both kinds of link before a byte reaches the file they lead to.
        int rc;
        const char *why;
        std::string untouched;         // a file that must keep its bytes
        std::vector<uint8_t> before;
    } cases[] = {
        {"new file", images + "dump.bin", 0, "", "", {}},
        {"existing file", images + "existing.bin", 5, "(File exists)", images + "existing.bin", {'o', 'l', 'd'}},
        {"symbolic link", images + "link.bin", 5, "(File exists)", outside, {'k', 'e', 'e', 'p'}},
        {"hard link to a file outside", images + "hard.bin", 5, "(File exists)", outside, {'k', 'e', 'e', 'p'}},
        {"outside the image directories", g_dir + "/new.bin", 5, "outside the image directories", "", {}},
    };
    for (const Case &c : cases) {
        sfop_cb_t b = ready_block(0, SWD_SFOP_CMD_DUMP_IMAGE, c.path);
        char err[512] = "";
        EXPECT_EQ(c.rc, swd_spiflash_dump_image(&b, err, sizeof err)) << c.what << ": " << err;
        EXPECT_NE(std::string::npos, std::string(err).find(c.why)) << c.what << ": " << err;
        if (!c.untouched.empty()) {
            EXPECT_EQ(c.before, read_all(c.untouched)) << c.what;
        }
    }
    // The image dump ends with the entry's region, 0x80000 bytes, and does not take in the golden
    // copy behind it.
    EXPECT_EQ(std::vector<uint8_t>(good.begin(), good.begin() + e.size), read_all(images + "dump.bin"));
    EXPECT_FALSE(std::filesystem::exists(g_dir + "/new.bin"));
    struct stat st;
    // lstat looks at the link itself, where stat would follow it. The check is that the link was
    // neither removed nor replaced by a regular file.
    ASSERT_EQ(0, lstat((images + "link.bin").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // The whole flash of the MB I/O FPGA, 2^23 bytes by its identification (byte 2 is 0x17); an
    // output cut after 10 bytes is 7 and leaves no partial file.
    const std::vector<uint8_t> mb = image_file(kMbMap[0], {});
    flash_holds(kMbMap[0], mb);
    sfop_cb_t whole = ready_block(4, SWD_SFOP_CMD_DUMP_FLASH, images + "whole.bin");
    char err[512] = "";
    ASSERT_EQ(0, swd_spiflash_dump_entire_flash(&whole, err, sizeof err)) << err;
    const std::vector<uint8_t> dumped = read_all(images + "whole.bin");
    ASSERT_EQ(size_t(8u << 20), dumped.size());
    // Only the primary's region was prepared, so the comparison covers the first 0x80000 of the 8
    // MiB.
    EXPECT_TRUE(std::equal(mb.begin(), mb.end(), dumped.begin()));
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit ten = saved;
    // Only the soft limit is lowered; an unprivileged process could not raise the hard limit
    // again. The dump can then write 10 bytes before the next write fails.
    ten.rlim_cur = 10;
    // Going over the file size limit raises this signal, which ends the process by default. When
    // it is ignored, the write returns an error that the engine can handle.
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &ten);
    sfop_cb_t cut = ready_block(4, SWD_SFOP_CMD_DUMP_FLASH, images + "cut.bin");
    const int rc = swd_spiflash_dump_entire_flash(&cut, err, sizeof err);
    // Lifted before the checks, because the limit applies to the whole process and would also stop
    // test output that goes to a file.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(7, rc) << err;
    EXPECT_NE(std::string::npos, std::string(err).find("Couldn't write the entire file")) << err;
    EXPECT_FALSE(std::filesystem::exists(images + "cut.bin"));
}

TEST(SpiflashCommands, MetadataShowEraseWriteProtectionAndMe) {
    set_up_flashes();
    const spiflash_map_entry_t &e = kIofpgaMap[0];
    const std::vector<uint8_t> good = image_file(e, {});
    flash_holds(e, good);
    char err[512] = "";
    sfop_cb_t b = ready_block(0, SWD_SFOP_CMD_GET_METADATA);
    uint8_t md[117];
    vidl_upgrade_device_done done{};
    ASSERT_EQ(0, swd_spiflash_get_metadata_cmd(&b, md, &done, err, sizeof err)) << err;
    // The major number is in the high byte: 2 shifted by 8, with 5 added, is 0x205.
    EXPECT_EQ(2u << 8 | 5u, done.version);
    EXPECT_EQ(0x1000u, done.image_size);
    EXPECT_EQ(117u, done.metadata_size);

    char text[4092] = "";
    b = ready_block(0, SWD_SFOP_CMD_SHOW_INFO);
    ASSERT_EQ(0, swd_spiflash_show_flash_info(&b, text, sizeof text, err, sizeof err)) << err;
    EXPECT_NE(std::string::npos, std::string(text).find("              Device Size: 16 MB\n")) << text;
    // The position comes from dip_position, which reports the switch as open for each device.
    EXPECT_NE(std::string::npos, std::string(text).find("      DIP Switch Position: OPEN\n")) << text;

    b = ready_block(0, SWD_SFOP_CMD_ERASE);
    ASSERT_EQ(0, swd_spiflash_erase_image(&b, err, sizeof err)) << err;
    EXPECT_EQ(std::vector<uint8_t>(0x100, 0xFF), flash_bytes(0, 0, 0x100));

    // The whole-flash write takes exactly the flash's size; a smaller file is refused.
    const uint32_t mb8 = 8u << 20;
    // One byte longer than the flash. Cutting two bytes gives the small file of 8388607, one too
    // few; the full vector is one too many and is accepted, with the last byte left out.
    std::vector<uint8_t> whole(mb8 + 1);
    // i * 31 alone repeats every 256 bytes. Adding the number of the 4 KiB block makes
    // neighbouring blocks differ, so data written to the wrong block is noticed.
    for (size_t i = 0; i < whole.size(); i++) whole[i] = uint8_t(i * 31 + (i >> 12));
    const std::string small = put_file("small.bin", std::vector<uint8_t>(whole.begin(), whole.end() - 2));
    const std::string large = put_file("large.bin", whole);
    sfop_cb_t w = ready_block(4, SWD_SFOP_CMD_WRITE_FLASH, small);
    EXPECT_EQ(4, swd_spiflash_write_entire_flash(&w, err, sizeof err)) << err;
    EXPECT_NE(std::string::npos, std::string(err).find("Provided image size = 8388607 (expected image size = 8388608)")) << err;
    sfop_cb_t w2 = ready_block(4, SWD_SFOP_CMD_WRITE_FLASH, large);
    ASSERT_EQ(0, swd_spiflash_write_entire_flash(&w2, err, sizeof err)) << err;
    // The last 4 KiB of the flash correspond to the vector's end minus 0x1001 up to its end minus
    // 1, because of the extra byte.
    EXPECT_EQ(std::vector<uint8_t>(whole.end() - 0x1001, whole.end() - 1), flash_bytes(1, mb8 - 0x1000, 0x1000));

    sfop_cb_t stats = ready_block(12, SWD_SFOP_CMD_CLEAR_BP);
    // A device without a back end has no block protection to clear, so this is a success, unlike
    // the read and write calls, which answer 22.
    EXPECT_EQ(0, swd_spiflash_clear_block_protection(&stats, err, sizeof err));

    struct MeCase {
        // A region that is not unlocked needs no call and succeeds. A successful lock clears the
        // flag; a refusal gives 22 and leaves the flag at 1, so the card still knows that the
        // region is open.
        uint8_t unlocked, answer;
        int rc;
        size_t calls;
        uint8_t after;
    } me[] = {{0, 1, 0, 0, 0}, {1, 1, 0, 1, 0}, {1, 0, 22, 1, 1}};
    for (const MeCase &c : me) {
        local_card_info.me_region_unlocked = c.unlocked;
        g_me_answer = c.answer;
        g_me_calls.clear();
        sfop_cb_t l = ready_block(2, SWD_SFOP_CMD_LOCK_ME);
        EXPECT_EQ(c.rc, swd_spiflash_lock_me(&l, err, sizeof err)) << err;
        EXPECT_EQ(c.calls, g_me_calls.size());
        EXPECT_EQ(c.after, local_card_info.me_region_unlocked);
    }
    // The answer and the flag are shared state, and a refusal left in place would make later lock
    // requests fail.
    g_me_answer = 1;
    local_card_info.me_region_unlocked = 0;
}
