// Auto-poll IDPROM copies against a simulation root (fake lspci, a sparse /dev/mem) and an
// auto-poll controller that clears a start bit after some polls and fills the device's image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fanpsu_idprom_pci.h"
#include "swd_seams.h"

namespace {

// Must agree with the "40000000" that init() puts in the lspci output, since the size of the fake
// /dev/mem is computed from it.
constexpr uint64_t kBase = 0x40000000;

// Simulated controller behind the two register functions below. The library and the tests meet in
// this one global: a test sets how a refresh should end, the library drives the registers, and the
// test then inspects the writes.
struct AutoPoll {
    std::map<uint32_t, uint32_t> reg;        // 0x2E0, 0x2E4
    // The key is the register offset in the upper 32 bits and the start bit in the lower, because
    // fans and supplies use the same low bits in different registers.
    std::map<uint64_t, int> polls_left;      // by (register, start bit)
    std::map<uint32_t, uint32_t> nack_on;    // start bit -> its NACK bit, raised instead of finishing
    int polls = 10;                          // reads before a started refresh finishes; <0: never
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    // Turns a start bit back into a window offset. Bit 0x100 of 0x2E4 is number 8 and gives 0x800;
    // bit 0x2 of 0x2E0 gives 0xD00. The pair swap of the supplies is already contained in the bit.
    uint32_t offset_of(uint32_t r, uint32_t bit) {
        const uint32_t n = __builtin_ctz(bit);
        return r == 0x2E4 ? n * 0x100 : 0xC00 + n * 0x100;
    }
} ap;

std::string root;

// The temporary stream closes at the end of the statement, so the text is on disk before lspci
// runs.
void set_lspci(const std::string &out) { std::ofstream(root + "/lspci.out") << out; }

} // namespace

extern "C" {
// Time passes only through reads: each one moves every pending refresh on by one poll before the
// value is returned.
int iofpga_pci_read_memory(uint32_t off, uint32_t *v) {
    if (off != 0x2E0 && off != 0x2E4) return 22;
    uint32_t &r = ap.reg[off];
    for (uint32_t bit = 1; bit && bit < 0x10000; bit <<= 1) {
        // Only the low ten bits are start bits; 0x800, for example, is a supply's NACK and must
        // not be taken for a refresh.
        if (!(r & bit & 0x3FF)) continue;
        int &left = ap.polls_left[(uint64_t(off) << 32) | bit];
        if (ap.nack_on.count(bit)) {
            // The start bit drops and the NACK rises within the same read, so the library sees
            // both changes at once.
            r = (r & ~bit) | ap.nack_on[bit];
            continue;
        }
        // With polls = 10 the next ten reads still show the start bit and the eleventh finds it
        // clear, which makes ten sleeps in the library. A negative value stops here before the
        // counter is touched.
        if (ap.polls < 0 || left-- > 0) continue;
        r &= ~bit;
        const uint32_t o = ap.offset_of(off, bit);
        if (!iofpga_base_pci_fan_psu) continue; // the FPGA fills its BAR whether or not it is mapped here
        // The first byte names the 256-byte slot and the rest count up modulo 256, so a copy from
        // the wrong offset shows. Offset 0x800 starts with 0x08 and ends with 0x07.
        for (uint32_t i = 0; i < 256; ++i) iofpga_base_pci_fan_psu[o + i] = static_cast<uint8_t>(o / 0x100 + i);
    }
    *v = r;
    return 0;
}
int iofpga_pci_write_memory(uint32_t off, uint32_t v) {
    if (off != 0x2E0 && off != 0x2E4) return 22;
    ap.writes.push_back({off, v});
    // Writing the start bit starts a refresh and clears the device's NACK.
    uint32_t &r = ap.reg[off];
    for (uint32_t bit = 1; bit < 0x400; bit <<= 1)
        if (v & bit) {
            // The NACK to clear lies 10 bits up for supplies and 16 for fans: start bit 0x2 clears
            // 0x800 or 0x20000.
            r = (r | bit) & ~(off == 0x2E4 ? bit << 10 : bit << 16);
            ap.polls_left[(uint64_t(off) << 32) | bit] = ap.polls;
        }
    return 0;
}
}

// The directory tree is made once for the suite and the controller is new for each test, but the
// library's mapping stays for the whole process once a test has called init().
class FanPsu : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/swd_fanpsu_XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/bin");
        std::filesystem::create_directories(root + "/dev");
        std::ofstream(root + "/" SWD_SIM_ROOT_MARKER);
        // The script prints lspci.out on each run, so set_lspci changes the answer without
        // touching the script.
        std::ofstream(root + "/bin/lspci") << "#!/bin/sh\ncat \"$SWD_SIM_ROOT/lspci.out\"\n";
        std::filesystem::permissions(root + "/bin/lspci", std::filesystem::perms::owner_all);
        std::ofstream(root + "/dev/mem");
        setenv(SWD_SIM_ROOT_ENV, root.c_str(), 1);
        set_lspci("");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(root); }
    void SetUp() override {
        ap = AutoPoll{};
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
        swd_clock_record(1);
        // Drops sleeps recorded by earlier tests, so that counts start from zero.
        swd_clock_clear_recorded();
    }
    // The first call only asks for the number of records, the second fills the vector. Records are
    // in microseconds, so 5 ms is counted as 5000.
    size_t sleeps_ms(uint64_t ms) {
        std::vector<uint64_t> w(swd_clock_recorded(nullptr, 0));
        swd_clock_recorded(w.data(), w.size());
        size_t n = 0;
        for (uint64_t x : w) n += x == ms * 1000;
        return n;
    }
    void init() {
        set_lspci("00:02.0 Memory controller: FPGA\n\tFlags: fast devsel\n\tMemory at 40000000 (32-bit, non-prefetchable) [size=256M]\n");
        // The file must reach past the window before it is mapped, since touching a mapped page
        // beyond the end of a file raises SIGBUS. Growing it leaves a hole, so the gigabyte takes
        // almost no disk space.
        std::filesystem::resize_file(root + "/dev/mem", kBase + FAN_PSU_WINDOW_OFFSET + 0x1000);
        ASSERT_EQ(swd_pci_fan_psu_lib_init(err_, sizeof err_), 0) << err_;
    }
    uint8_t out_[256];
    char err_[512] = "";
};

// Runs first: the library is not mapped yet.
TEST_F(FanPsu, BeforeInitReadsFailAndNoDeviceIsReported) {
    uint8_t buf[4];
    EXPECT_EQ(iofpga_pci_block_read_memory(0, buf, 4, err_, sizeof err_), 6);
    EXPECT_STREQ(err_, "iofpga_base_pci_fan_psu is NULL ");
    // The simulated refresh finishes normally here; the 6 comes from the block copy that follows
    // it.
    EXPECT_EQ(swd_read_fan_psu_idprom(0, FAN_PSU_BOARD_PSU, out_, 256, err_, sizeof err_), 6);
    // No output, an address of zero and an address without digits all have to end as "no device".
    // The repeated calls also show that a failed init can be tried again.
    for (const char *out : {"", "\tMemory at 00000000 (32-bit) [size=256M]\n", "\tMemory at <unassigned> (32-bit)\n"}) {
        set_lspci(out);
        EXPECT_EQ(swd_pci_fan_psu_lib_init(err_, sizeof err_), 19) << out;
        EXPECT_STREQ(err_, "pci_base_addr = 0 no device");
    }
    EXPECT_EQ(iofpga_base_pci_fan_psu, nullptr);
}

TEST_F(FanPsu, PowerSupplyNineUsesItsEntry) {
    init();
    ASSERT_EQ(swd_read_fan_psu_idprom(9, FAN_PSU_BOARD_PSU, out_, 256, err_, sizeof err_), 0) << err_;
    ASSERT_FALSE(ap.writes.empty());
    EXPECT_EQ(ap.writes[0], (std::pair<uint32_t, uint32_t>{0x2E4, 0x100}));
    EXPECT_EQ(out_[0], 0x08); // the image at window offset 0x800
    EXPECT_EQ(out_[255], static_cast<uint8_t>(8 + 255));
    EXPECT_EQ(sleeps_ms(5), 10u);

    ap = AutoPoll{};
    // 0x40000 is 0x100 shifted up by ten. The register starts at zero, so the first check passes
    // and the NACK appears only inside the poll loop.
    ap.nack_on[0x100] = 0x40000;
    EXPECT_EQ(swd_read_fan_psu_idprom(9, FAN_PSU_BOARD_PSU, out_, 256, err_, sizeof err_), 16);
    EXPECT_NE(std::string(err_).find("Repeated NACK for device 9"), std::string::npos) << err_;
}

TEST_F(FanPsu, FanImageGetsTheStandardHeader) {
    init();
    ASSERT_EQ(swd_read_fan_psu_idprom(1, FAN_PSU_BOARD_FAN, out_, 256, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(ap.writes[0], (std::pair<uint32_t, uint32_t>{0x2E0, 0x2}));
    const uint8_t hdr[4] = {0xAB, 0xAB, 0x03, 0xA0};
    EXPECT_EQ(0, std::memcmp(out_, hdr, 4));
    // The simulated image starts 0D 0E 0F 10; those four bytes are overwritten, and the fifth,
    // 0x11, is the first one kept.
    EXPECT_EQ(out_[4], static_cast<uint8_t>(0xD + 4)); // the rest from offset 0xD00
}

TEST_F(FanPsu, NackAlreadySetRewritesTheStartBitOnceAndCopiesNothing) {
    init();
    ap.reg[0x2E4] = 0x800; // supply 0's NACK
    // A non-zero fill, so that the zeros found below prove the buffer was cleared.
    std::memset(out_, 0x5A, sizeof out_);
    EXPECT_EQ(swd_read_fan_psu_idprom(0, FAN_PSU_BOARD_PSU, out_, 256, err_, sizeof err_), 16);
    ASSERT_EQ(ap.writes.size(), 1u);
    EXPECT_EQ(ap.writes[0], (std::pair<uint32_t, uint32_t>{0x2E4, 0x2}));
    for (uint8_t b : out_) ASSERT_EQ(b, 0);
    EXPECT_NE(std::string(err_).find("NACK in first try"), std::string::npos);
}

TEST_F(FanPsu, RefreshThatNeverFinishesGivesUpAfterElevenSleeps) {
    init();
    ap.polls = -1;
    EXPECT_EQ(swd_read_fan_psu_idprom(2, FAN_PSU_BOARD_FAN, out_, 256, err_, sizeof err_), 16);
    // The twelfth read finds the start bit still set and gives up without another sleep.
    EXPECT_EQ(sleeps_ms(5), 11u);
    EXPECT_STREQ(err_, "SWD_FAN_PSU_LIB-: 11 retries exhanusted: Cannnot read device:0x2 IDPROM ");
}

TEST_F(FanPsu, BadArgumentsAreRefused) {
    init();
    // Expected texts end in two spaces: one from the lookup's message and one from the format
    // around it. A null text means only the code is checked.
    struct Case {
        uint32_t dev, board, len;
        const char *text;
    } cases[] = {
        {3, FAN_PSU_BOARD_FAN, 256, "SWD_FAN_PSU_LIB-: FAIL Invalid Fan number 3  "},
        {10, FAN_PSU_BOARD_PSU, 256, "SWD_FAN_PSU_LIB-: FAIL Invalid PSU number 10  "},
        {0, 0x12345678, 256, "SWD_FAN_PSU_LIB-: FAIL Invalid board type for IDPROM 12345678  "},
        {0, FAN_PSU_BOARD_PSU, 255, nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(swd_read_fan_psu_idprom(c.dev, c.board, out_, c.len, err_, sizeof err_), 22);
        if (c.text) {
            EXPECT_STREQ(err_, c.text);
        }
    }
    // Each refusal has to come before a refresh is started.
    EXPECT_TRUE(ap.writes.empty());
    uint8_t buf[16];
    // 0xEF8 + 16 passes the end at 0xF00 by eight bytes, while 0xEF0 + 16 ends exactly on it.
    EXPECT_EQ(iofpga_pci_block_read_memory(0xEF8, buf, 16, err_, sizeof err_), 22);
    EXPECT_EQ(iofpga_pci_block_read_memory(0xEF0, buf, 16, err_, sizeof err_), 0);
    EXPECT_EQ(iofpga_pci_block_read_memory(0, nullptr, 16, err_, sizeof err_), 22);
    EXPECT_EQ(iofpga_pci_block_read_memory(0, buf, 0, err_, sizeof err_), 22);
}
