// Cross-check of the part table against flashrom, which knows these chips independently: its chip
// list gives each part's size, and its emulator decodes one part's identification and protection.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "spiflash_parts.h"

namespace {

const char *kFlashrom = "/usr/sbin/flashrom";

std::string run(const std::string &args) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen((std::string(kFlashrom) + " " + args + " 2>&1").c_str(), "r"), pclose);
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0)
        out.append(buf, n);
    return out;
}

// flashrom -L: vendor in columns 0-28, device in 29-65, then test flags, size in kB and bus type.
// Continuation lines of long names start blank and are skipped: the first line names the chip.
std::map<std::string, uint64_t> flashrom_chip_sizes() {
    std::map<std::string, uint64_t> sizes;
    std::istringstream in(run("-L"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 70 || line[0] == ' ')
            continue;
        std::string device = line.substr(29, 37);
        device.erase(device.find_last_not_of(' ') + 1);
        std::istringstream rest(line.substr(66));
        std::vector<std::string> tok;
        for (std::string t; rest >> t;)
            tok.push_back(t);
        if (tok.size() >= 2 && tok.back() == "SPI")
            sizes[device] = std::stoull(tok[tok.size() - 2]) * 1024u;
    }
    return sizes;
}

class FlashromCrossCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(kFlashrom, X_OK) != 0)
            GTEST_SKIP() << "flashrom is not installed (" << kFlashrom << "): cross-check skipped";
    }
};

// The real part behind each row, as flashrom names it. Rows missing here are parts flashrom does
// not list (row 4's id, a parallel NOR, and parts newer than its tables).
const std::map<int, const char *> kFlashromName = {
    {0, "AT25DF321A"},   {1, "AT25DF641(A)"},    {2, "S25FL032A/P"},      {3, "S25FL164K"},
    {5, "M25PX64"},      {6, "N25Q032..3E"},     {7, "M25P64"},           {9, "N25Q064..3E"},
    {11, "N25Q128..3E"}, {12, "W25Q128.V"},      {14, "W25Q128.V..M"},    {16, "S25FL256S......0"},
    {17, "S25FL256S......0"}, {18, "S25FL256S......0"}, {19, "MT25QU256"}, {20, "MT25QL256"},
    {22, "W25Q32.V"},    {23, "W25Q64BV/"},      {24, "W25Q64JV-.M"},     {27, "MX25L3205D/"},
    {28, "MX25L6405"},   {29, "MX25L12805D"},    {30, "IS25LP064"},       {32, "MT25QU02G"}};

TEST_F(FlashromCrossCheck, RowSizesMatchTheRealParts) {
    auto sizes = flashrom_chip_sizes();
    ASSERT_GT(sizes.size(), 100u) << "could not parse flashrom -L";
    for (const auto &[row, name] : kFlashromName) {
        SCOPED_TRACE(std::string("row ") + std::to_string(row) + " " + name);
        auto it = sizes.find(name);
        ASSERT_NE(it, sizes.end()) << "flashrom does not list the part";
        const auto &e = spiflash_db[row];
        EXPECT_EQ(e.flash_size, it->second);
        EXPECT_EQ(uint64_t{e.sector_count} * e.sector_size, it->second);
    }
}

// flashrom's emulated chips answer READ IDENTIFICATION as the real parts do; where one carries the
// identification of a row, the row must name a part of the size flashrom found.
TEST_F(FlashromCrossCheck, EmulatedChipsIdentifyAsTheirRows) {
    const struct { const char *emulate, *vendor, *chip; int row; } cases[] = {
        {"W25Q128FV", "Winbond", "W25Q128.V", 12}, {"MX25L6436", "Macronix", "MX25L6405", 28}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.emulate);
        const std::string out = run(std::string("-p dummy:emulate=") + c.emulate + " -V");
        ASSERT_NE(out.find(std::string("Found ") + c.vendor + " flash chip \"" + c.chip + "\""), std::string::npos)
            << out.substr(0, 2000);
        // "Probing for <vendor> <chip>, <n> kB: compare_id: id1 0x<mfr>, id2 0x<type><capacity>"
        const std::string probe = std::string("Probing for ") + c.vendor + " " + c.chip + ", ";
        const size_t at = out.find(probe);
        ASSERT_NE(at, std::string::npos);
        unsigned kb = 0, id1 = 0, id2 = 0;
        ASSERT_EQ(std::sscanf(out.c_str() + at + probe.size(), "%u kB: compare_id: id1 0x%x, id2 0x%x", &kb, &id1, &id2),
                  3);
        const uint32_t id = spiflash_id_word(static_cast<uint8_t>(id1), static_cast<uint8_t>(id2 >> 8),
                                             static_cast<uint8_t>(id2), 0);
        const auto &e = spiflash_db[c.row];
        EXPECT_EQ(id, spiflash_id_word(e.manufacturer_id, e.device_type, e.device_size, 0));
        uint32_t ssize = 0, scount = 0, fsize = 0;
        ASSERT_EQ(spiflash_db_get_sector_info(id, &ssize, &scount, &fsize, nullptr, 0, 0), 1);
        EXPECT_EQ(fsize, kb * 1024u);
        EXPECT_EQ(uint64_t{ssize} * scount, uint64_t{kb} * 1024u);
    }
}

// The emulated W25Q128FV identifies as the part of row 12, and flashrom's decoding of the status
// register says which region each of that row's masks protects.
TEST_F(FlashromCrossCheck, EmulatedW25Q128ProtectsTheRegionsAsked) {
    const std::string emu = "-p dummy:emulate=W25Q128FV";
    ASSERT_NE(run(emu).find("Found Winbond flash chip \"W25Q128.V\" (16384 kB"), std::string::npos);
    const uint32_t id = spiflash_id_word(0xEF, 0x40, 0x18, 0);
    const struct { uint32_t region; const char *range; } cases[] = {
        {0, "start=0x00800000 length=0x00800000 (upper 1/2)"},
        {1, "start=0x00000000 length=0x00800000 (lower 1/2)"},
        {2, "start=0x00000000 length=0x01000000 (all)"}};
    for (const auto &c : cases) {
        uint8_t mask = 0;
        ASSERT_EQ(spiflash_db_lookup_mask(id, &mask, c.region, nullptr, 0), 1);
        char status[8];
        std::snprintf(status, sizeof status, "0x%02x", mask);
        std::string out = run(emu + ",spi_status=" + status + " --wp-status");
        EXPECT_NE(out.find(std::string("Protection range: ") + c.range), std::string::npos)
            << spiflash_db_region(c.region) << " mask " << status << ":\n" << out;
    }
}

} // namespace
