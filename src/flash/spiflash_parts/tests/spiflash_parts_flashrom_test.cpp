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
