// The SPI-NOR chip model on its own: the bus protocol, storage, protection per vendor profile,
// timing on the simulation clock, faults, and its profiles checked against the part database and
// flashrom's chip list.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "spi_nor.h"
#include "spiflash_parts.h"
#include "swd_seams.h"

namespace {

using swd_sim::SpiNorChip;
using swd_sim::SpiNorProfile;

class SpiNor : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/swd_spi_nor_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
        swd_sim::spi_nor_clear_log();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::unique_ptr<SpiNorChip> open(const std::string &part, const std::string &file = "chip") {
        std::string err;
        const SpiNorProfile *p = swd_sim::spi_nor_profile(part);
        EXPECT_NE(p, nullptr) << part;
        if (!p) return nullptr;
        auto c = SpiNorChip::open(dir_ + "/" + file, *p, err);
        EXPECT_TRUE(c) << err;
        return c;
    }
    // One transaction: bytes out, then n bytes read.
    static std::vector<uint8_t> cmd(SpiNorChip &c, std::vector<uint8_t> out, size_t n = 0) {
        std::vector<uint8_t> in(n);
        c.transfer(out.data(), out.size(), in.data(), n);
        return in;
    }
    static void wren(SpiNorChip &c) { cmd(c, {0x06}); }
    static void wait_ready(SpiNorChip &c) {
        for (int i = 0; i < 1000 && (cmd(c, {0x05}, 1)[0] & 1); ++i) swd_clock_advance_ms(100);
    }
    static void wrsr(SpiNorChip &c, uint8_t v) {
        wren(c);
        cmd(c, {0x01, v});
        wait_ready(c);
    }
    static uint8_t byte_at(SpiNorChip &c, uint64_t a) {
        uint8_t b;
        c.raw_read(a, &b, 1);
        return b;
    }
    // fn run in a child process on a chip object the child opens on its own, as another tool
    // would; the child's pid. It exits 0 once fn returned (whatever fn left held), 1 when the
    // chip would not open there.
    pid_t in_child(const char *part, const std::function<void(SpiNorChip &)> &fn) const {
        const pid_t pid = fork();
        if (pid == 0) {
            std::string err;
            auto c = SpiNorChip::open(dir_ + "/chip", *swd_sim::spi_nor_profile(part), err);
            if (!c) _exit(1);
            fn(*c);
            _exit(0);
        }
        return pid;
    }
    static ::testing::AssertionResult exited_ok(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "child " << pid << " not reaped";
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return ::testing::AssertionFailure() << "child " << pid << " ended with wait status " << status;
        return ::testing::AssertionSuccess();
    }
    std::string dir_;
};

TEST_F(SpiNor, ProgramAndsBitsAndWrapsInItsPage) {
    auto c = open("W25Q128FV");
    wren(*c);
    cmd(*c, {0x02, 0x01, 0x00, 0xFE, 0xF0, 0xF1, 0xF2, 0xF3});
    EXPECT_EQ(byte_at(*c, 0x100FE), 0xF0);
    EXPECT_EQ(byte_at(*c, 0x100FF), 0xF1);
    EXPECT_EQ(byte_at(*c, 0x10000), 0xF2) << "wrapped to the start of its page";
    EXPECT_EQ(byte_at(*c, 0x10001), 0xF3);
    EXPECT_EQ(byte_at(*c, 0x10100), 0xFF) << "the next page is untouched";
    wait_ready(*c);
    wren(*c);
    cmd(*c, {0x02, 0x01, 0x00, 0xFE, 0x0F});
    EXPECT_EQ(byte_at(*c, 0x100FE), 0x00) << "programming only clears bits";
    wait_ready(*c);
    EXPECT_EQ(cmd(*c, {0x03, 0x01, 0x00, 0xFE}, 3), (std::vector<uint8_t>{0x00, 0xF1, 0xFF}));
}

// Commands far longer than their opcode and address: a read returns and logs every byte (its
// dummy byte, when it has one, included or short), and a status write and a page program after
// them still take what they were sent.
TEST_F(SpiNor, LongCommandsReadEveryByteAndWritesAfterThemTakeTheirs) {
    auto c = open("W25Q128FV");
    std::vector<uint8_t> pattern(1000);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    c->raw_write(0x3000, pattern.data(), pattern.size());
    const struct {
        std::vector<uint8_t> head;
        size_t shift;  // leading 0xFF bytes: the dummy byte clocked as data
    } reads[] = {{{0x03, 0x00, 0x30, 0x00}, 0}, {{0x0B, 0x00, 0x30, 0x00, 0xFF}, 0}, {{0x0B, 0x00, 0x30, 0x00}, 1}};
    for (const auto &r : reads) {
        swd_sim::spi_nor_clear_log();
        const auto got = cmd(*c, r.head, pattern.size());
        std::vector<uint8_t> want(r.shift, 0xFF);
        want.insert(want.end(), pattern.begin(), pattern.end() - static_cast<std::ptrdiff_t>(r.shift));
        EXPECT_EQ(got, want) << "opcode " << int(r.head[0]) << ", head of " << r.head.size();
        const auto log = swd_sim::spi_nor_log(dir_ + "/chip");
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].addr, 0x3000u);
        EXPECT_EQ(log[0].len, pattern.size() - r.shift);
        EXPECT_TRUE(log[0].done);
    }
    wrsr(*c, 0x04);
    EXPECT_EQ(cmd(*c, {0x05}, 1)[0], 0x04) << "the status byte after a long read";
    wrsr(*c, 0x00);
    std::vector<uint8_t> pp = {0x02, 0x00, 0x50, 0x00};
    pp.insert(pp.end(), pattern.begin(), pattern.begin() + 300);
    wren(*c);
    swd_sim::spi_nor_clear_log();
    cmd(*c, pp);
    wait_ready(*c);
    const auto log = swd_sim::spi_nor_log(dir_ + "/chip");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].len, 300u);
    std::vector<uint8_t> page(256);
    c->raw_read(0x5000, page.data(), page.size());
    EXPECT_EQ(page, std::vector<uint8_t>(pattern.begin() + 44, pattern.begin() + 300)) << "the last page's worth, from its start";
}

TEST_F(SpiNor, WritesNeedWelAndTakeEffectWhenCsRises) {
    auto c = open("W25Q128FV");
    cmd(*c, {0x02, 0, 0, 0, 0x00});
    EXPECT_EQ(byte_at(*c, 0), 0xFF) << "no WEL, no program";
    wren(*c);
    EXPECT_EQ(cmd(*c, {0x05}, 1)[0], 0x02);
    c->select();
    for (uint8_t b : {0x02, 0, 0, 0, 0x12}) c->exchange(b);
    EXPECT_EQ(byte_at(*c, 0), 0xFF) << "nothing happens before CS# rises";
    c->deselect();
    EXPECT_EQ(byte_at(*c, 0), 0x12);
    // Busy for the typical program time on the simulation clock, then WEL is gone too.
    EXPECT_EQ(cmd(*c, {0x05}, 1)[0], 0x03);
    EXPECT_EQ(cmd(*c, {0x03, 0, 0, 0}, 1)[0], 0xFF) << "a busy chip answers status reads only";
    swd_clock_advance_us(699);
    EXPECT_TRUE(c->busy());
    swd_clock_advance_us(1);
    EXPECT_EQ(cmd(*c, {0x05}, 1)[0], 0x00);
    auto log = swd_sim::spi_nor_log(dir_ + "/chip");
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0].op, 0x02);
    EXPECT_FALSE(log[0].done);
}

// A reader that drains one chip's log as it goes (the speed benchmark) takes it: the entries come
// once, in order, the other chip's stay, and the chip keeps logging into its emptied log.
TEST_F(SpiNor, TakingALogEmptiesThatChipsAndLoggingGoesOn) {
    auto a = open("W25Q128FV", "a"), b = open("W25Q128FV", "b");
    wren(*a);
    cmd(*a, {0x03, 0, 0, 0}, 4);
    wren(*b);
    const auto ops = [](const std::vector<swd_sim::SpiNorLogEntry> &log) {
        std::vector<uint8_t> v;
        for (const auto &e : log) v.push_back(e.op);
        return v;
    };
    EXPECT_EQ(ops(swd_sim::spi_nor_take_log(dir_ + "/a")), (std::vector<uint8_t>{0x06, 0x03}));
    EXPECT_TRUE(swd_sim::spi_nor_log(dir_ + "/a").empty());
    EXPECT_TRUE(swd_sim::spi_nor_take_log(dir_ + "/a").empty());
    EXPECT_EQ(ops(swd_sim::spi_nor_log(dir_ + "/b")), std::vector<uint8_t>{0x06});
    cmd(*a, {0x05}, 1);
    EXPECT_EQ(ops(swd_sim::spi_nor_take_log(dir_ + "/a")), std::vector<uint8_t>{0x05});
    EXPECT_TRUE(swd_sim::spi_nor_take_log(dir_ + "/nothing").empty());
}

TEST_F(SpiNor, ErasesClearTheirGranuleAndChipEraseRespectsProtection) {
    auto c = open("W25Q64FV");
    std::vector<uint8_t> zeros(0x30000, 0);
    c->raw_write(0, zeros.data(), zeros.size());
    struct Case {
        uint8_t op;
        uint32_t addr, lo, hi;
    } cases[] = {{0x20, 0x1234, 0x1000, 0x2000}, {0x52, 0x9000, 0x8000, 0x10000}, {0xD8, 0x2FFFF, 0x20000, 0x30000}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.op);
        wren(*c);
        cmd(*c, {k.op, uint8_t(k.addr >> 16), uint8_t(k.addr >> 8), uint8_t(k.addr)});
        wait_ready(*c);
        EXPECT_EQ(byte_at(*c, k.lo - 1), 0x00);
        EXPECT_EQ(byte_at(*c, k.lo), 0xFF);
        EXPECT_EQ(byte_at(*c, k.hi - 1), 0xFF);
        if (k.hi < 0x30000) {
            EXPECT_EQ(byte_at(*c, k.hi), 0x00);
        }
    }
    wrsr(*c, 0x04); // top 1/64 protected
    wren(*c);
    cmd(*c, {0xC7});
    EXPECT_EQ(byte_at(*c, 0), 0x00) << "a chip erase is refused while any block is protected";
    wrsr(*c, 0x00);
    wren(*c);
    cmd(*c, {0xC7});
    wait_ready(*c);
    EXPECT_EQ(byte_at(*c, 0), 0xFF);
}

TEST_F(SpiNor, StatusRegisterLockedBySrwdWhileWpIsAsserted) {
    auto c = open("W25Q128FV");
    wrsr(*c, 0x80 | 0x1C);
    c->set_wp(true);
    wrsr(*c, 0x00);
    EXPECT_EQ(c->sr1() & 0xFC, 0x9C);
    c->set_wp(false);
    wrsr(*c, 0x00);
    EXPECT_EQ(c->sr1() & 0xFC, 0x00);
    c->inject(swd_sim::SPI_NOR_FAULT_WP);
    wrsr(*c, 0x80);
    wrsr(*c, 0x00);
    EXPECT_EQ(c->sr1() & 0x80, 0x80) << "WP# held by the fault";
}

// Each profile's identification is the part database's, with the same size, and the database's
// protection masks protect what they say on the model.
TEST_F(SpiNor, ProfilesMatchThePartDatabaseAndItsMasks) {
    for (const auto &p : swd_sim::spi_nor_profiles()) {
        SCOPED_TRACE(p.name);
        if (p.size == 0) continue;
        const uint32_t id = spiflash_id_word(p.id[0], p.id[1], p.id[2], 0);
        char text[256];
        // Some row with the identification (any extended key) describes a part of this size.
        bool known = false;
        for (const auto &row : spiflash_db)
            if (row.manufacturer_id == p.id[0] && row.device_type == p.id[1] && row.device_size == p.id[2] &&
                row.flash_size == p.size)
                known = true;
        if (std::string(p.name) == "GD25Q128") {
            EXPECT_FALSE(known);
            continue;
        }
        ASSERT_TRUE(known);
        auto c = open(p.name, p.name);
        ASSERT_TRUE(c);
        cmd(*c, {0x9F}); // reads nothing; the answer is checked below
        auto rdid = cmd(*c, {0x9F}, 3);
        EXPECT_EQ(rdid, (std::vector<uint8_t>{p.id[0], p.id[1], p.id[2]}));
        const uint64_t half = p.size / 2;
        for (uint32_t region : {BP_REGION_FULL, BP_REGION_UPPER_HALF, BP_REGION_LOWER_HALF}) {
            uint8_t mask = 0;
            spiflash_db_lookup_mask(id, &mask, region, text, sizeof text);
            if (!mask) continue;
            const bool global = p.prot == swd_sim::SpiNorProt::Global;
            uint8_t upper = 0;
            spiflash_db_lookup_mask(id, &upper, BP_REGION_UPPER_HALF, text, sizeof text);
            // Halves the status register alone cannot tell apart (a top/bottom bit kept elsewhere,
            // a global-protect part) are not the model's to decide.
            if (region != BP_REGION_FULL && (global || (region == BP_REGION_LOWER_HALF && (p.tb_sr1 == 0 || mask == upper)))) continue;
            SCOPED_TRACE(region);
            wrsr(*c, mask);
            EXPECT_EQ(c->sr1() & 0xFC, mask);
            const bool lower = region != BP_REGION_UPPER_HALF, upper_p = region != BP_REGION_LOWER_HALF;
            EXPECT_EQ(c->protected_at(0), lower);
            EXPECT_EQ(c->protected_at(half - 1), lower);
            EXPECT_EQ(c->protected_at(half), upper_p);
            EXPECT_EQ(c->protected_at(p.size - 1), upper_p);
            wrsr(*c, 0);
            EXPECT_FALSE(c->protected_at(0) || c->protected_at(p.size - 1));
        }
    }
}

// flashrom knows these chips independently: its list gives each part's size.
TEST_F(SpiNor, ProfileSizesMatchFlashromsChipList) {
    const char *flashrom = "/usr/sbin/flashrom";
    if (access(flashrom, X_OK) != 0) GTEST_SKIP() << "flashrom is not installed: cross-check skipped";
    std::map<std::string, uint64_t> sizes;
    std::unique_ptr<FILE, int (*)(FILE *)> f(popen((std::string(flashrom) + " -L 2>/dev/null").c_str(), "r"), pclose);
    ASSERT_TRUE(f);
    char buf[512];
    while (std::fgets(buf, sizeof buf, f.get())) {
        std::string line(buf);
        if (line.size() < 70 || line[0] == ' ') continue;
        std::string device = line.substr(29, 37);
        device.erase(device.find_last_not_of(' ') + 1);
        std::istringstream rest(line.substr(66));
        std::vector<std::string> tok;
        for (std::string t; rest >> t;) tok.push_back(t);
        if (tok.size() >= 2 && tok.back() == "SPI") sizes[device] = std::stoull(tok[tok.size() - 2]) * 1024u;
    }
    ASSERT_GT(sizes.size(), 100u);
    const std::map<std::string, std::string> names = {
        {"W25Q32FV", "W25Q32.V"},        {"W25Q128FV", "W25Q128.V"},     {"W25Q128JV", "W25Q128.V..M"},
        {"N25Q032", "N25Q032..3E"},      {"M25PX64", "M25PX64"},         {"N25Q128", "N25Q128..3E"},
        {"MT25QL256", "MT25QL256"},      {"S25FL032P", "S25FL032A/P"},   {"S25FL164K", "S25FL164K"},
        {"MX25L3233F", "MX25L3205D/"},   {"MX25L6433F", "MX25L6405"},    {"MX25L12835F", "MX25L12805D"},
        {"IS25LP064", "IS25LP064"},      {"AT25DF321A", "AT25DF321A"},   {"AT25DF641", "AT25DF641(A)"},
        {"MT25QU02G", "MT25QU02G"},
        {"W25Q64FV", "W25Q64BV/"}};
    for (const auto &[part, fr] : names) {
        SCOPED_TRACE(part);
        ASSERT_TRUE(sizes.count(fr)) << fr;
        EXPECT_EQ(swd_sim::spi_nor_profile(part)->size, sizes[fr]);
    }
}

TEST_F(SpiNor, StateAndContentsAreSharedThroughTheFile) {
    auto a = open("MX25L12835F");
    auto b = open("MX25L12835F");
    wrsr(*a, 0x3C);
    EXPECT_EQ(b->sr1() & 0xFC, 0x3C);
    a->raw_write(0x123456, "\x5A", 1);
    EXPECT_EQ(byte_at(*b, 0x123456), 0x5A);
    std::string err;
    EXPECT_FALSE(SpiNorChip::open(dir_ + "/chip", *swd_sim::spi_nor_profile("W25Q128FV"), err));
    EXPECT_NE(err.find("another part"), std::string::npos);
    // Sparse: two written pages of a 16 MiB part take next to no disk.
    a->raw_write(0xFFFFF0, "\x01", 1);
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/chip").c_str(), &st), 0);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 64u * 1024);
}

// A tool in another process programs and protects the chip; this process sees it.
TEST_F(SpiNor, AnotherProcessSeesTheSameChip) {
    auto a = open("W25Q128FV");
    const pid_t pid = in_child("W25Q128FV", [](SpiNorChip &c) {
        wren(c);
        cmd(c, {0x02, 0x00, 0x20, 0x00, 0x12, 0x34});
        wait_ready(c);
        wrsr(c, 0x1C);
    });
    ASSERT_GE(pid, 0);
    ASSERT_TRUE(exited_ok(pid));
    EXPECT_EQ(cmd(*a, {0x03, 0x00, 0x20, 0x00}, 2), (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(a->sr1() & 0xFC, 0x1C);
    EXPECT_TRUE(a->protected_at(0));
}

// A command is exclusive between chip objects of any process (each process opens the chip on its
// own), and the lock of a process that died in the middle of a command is taken over.
TEST_F(SpiNor, CommandsAreExclusiveAcrossProcessesAndSurviveADeadHolder) {
    auto a = open("W25Q128FV");
    auto *inside = static_cast<std::atomic<int> *>(
        mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(inside, MAP_FAILED);
    new (inside) std::atomic<int>(0);
    new (inside + 1) std::atomic<int>(0); // overlaps seen
    auto hammer = [&](SpiNorChip &c) {
        for (int i = 0; i < 3000; ++i) {
            c.select();
            if (inside->fetch_add(1) != 0) inside[1].fetch_add(1);
            c.exchange(0x9F);
            const bool id = c.exchange(0) == 0xEF;
            inside->fetch_sub(1);
            c.deselect();
            if (!id) inside[1].fetch_add(1);
        }
    };
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
        const pid_t pid = in_child("W25Q128FV", hammer);
        ASSERT_GE(pid, 0);
        kids.push_back(pid);
    }
    hammer(*a);
    for (pid_t pid : kids) EXPECT_TRUE(exited_ok(pid));
    EXPECT_EQ(inside[1].load(), 0) << "commands overlapped";

    const pid_t pid = in_child("W25Q128FV", [](SpiNorChip &c) {
        c.select();
        c.exchange(0x06); // dies holding the chip
    });
    ASSERT_GE(pid, 0);
    ASSERT_TRUE(exited_ok(pid));
    EXPECT_EQ(cmd(*a, {0x9F}, 3), (std::vector<uint8_t>{0xEF, 0x40, 0x18}));
    munmap(inside, 2 * sizeof(std::atomic<int>));
}

TEST_F(SpiNor, MicronDummyClocksFollowTheVolatileConfiguration) {
    auto c = open("N25Q128");
    c->raw_write(0x100, "\x11\x22\x33", 3);
    EXPECT_EQ(cmd(*c, {0x0B, 0, 1, 0, 0xFF}, 2), (std::vector<uint8_t>{0x11, 0x22}));
    wren(*c);
    cmd(*c, {0x81, 0xAB}); // ten dummy clocks
    EXPECT_EQ(cmd(*c, {0x85}, 1)[0], 0xAB);
    EXPECT_EQ(cmd(*c, {0x0B, 0, 1, 0, 0xFF}, 2), (std::vector<uint8_t>{0xFF, 0x11})) << "one dummy byte short: shifted";
    // Flag status: a refused program into a protected block.
    wrsr(*c, 0x5C);
    wren(*c);
    cmd(*c, {0x02, 0, 0, 0, 0});
    EXPECT_EQ(cmd(*c, {0x70}, 1)[0] & 0x12, 0x12);
    cmd(*c, {0x50});
    EXPECT_EQ(cmd(*c, {0x70}, 1)[0], 0x80);
}

TEST_F(SpiNor, FourByteAddressingAbove16MiB) {
    auto c = open("MT25QL256");
    c->raw_write(0x1234567, "\xA5", 1);
    EXPECT_EQ(cmd(*c, {0x13, 0x01, 0x23, 0x45, 0x67}, 1)[0], 0xA5);
    EXPECT_EQ(cmd(*c, {0x03, 0x23, 0x45, 0x67}, 1)[0], 0xFF) << "three address bytes reach the lower 16 MiB";
    cmd(*c, {0xB7});
    EXPECT_EQ(cmd(*c, {0x03, 0x01, 0x23, 0x45, 0x67}, 1)[0], 0xA5);
    EXPECT_EQ(cmd(*c, {0x9F}, 6), (std::vector<uint8_t>{0x20, 0xBA, 0x19, 0x10, 0x44, 0x00}));
}

TEST_F(SpiNor, FaultsAndTheFloatingBus) {
    auto f = open("floating", "none");
    EXPECT_EQ(cmd(*f, {0x9F}, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(cmd(*f, {0x05}, 1)[0], 0xFF);

    auto c = open("S25FL032P");
    c->inject(swd_sim::SPI_NOR_FAULT_FLOAT_ID);
    EXPECT_EQ(cmd(*c, {0x9F}, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
    c->inject(swd_sim::SPI_NOR_FAULT_REFUSE_WEL);
    wren(*c);
    EXPECT_EQ(cmd(*c, {0x05}, 1)[0] & 0x02, 0);
    c->inject(swd_sim::SPI_NOR_FAULT_PROGRAM);
    wren(*c);
    cmd(*c, {0x02, 0, 0, 0, 0x00});
    wait_ready(*c);
    EXPECT_EQ(byte_at(*c, 0), 0xFF);
    EXPECT_EQ(cmd(*c, {0x05}, 1)[0] & 0x40, 0x40) << "P_ERR";
    cmd(*c, {0x30});
    EXPECT_EQ(cmd(*c, {0x05}, 1)[0] & 0x60, 0);
    c->raw_write(0x10, "\x3C", 1);
    c->inject(swd_sim::SPI_NOR_FAULT_BITFLIP, 0x10);
    EXPECT_EQ(cmd(*c, {0x03, 0, 0, 0x10}, 1)[0], 0x3D);
    c->inject(swd_sim::SPI_NOR_FAULT_DIE, 5);
    EXPECT_EQ(cmd(*c, {0x03, 0, 0, 0x10}, 3), (std::vector<uint8_t>{0x3C, 0xFF, 0xFF})) << "dies after five bytes";
    EXPECT_EQ(cmd(*c, {0x9F}, 1)[0], 0xFF) << "and stays dead";
    c->inject(swd_sim::SPI_NOR_FAULT_STUCK_BUSY);
    wren(*c);
    cmd(*c, {0x20, 0, 0, 0});
    swd_clock_advance_ms(60000);
    EXPECT_TRUE(c->busy());
    c->inject(0);
    EXPECT_FALSE(c->busy());
}

} // namespace
