// The SPI-NOR parts of the simulation. Data only: identification, geometry, status-register layout
// and typical times from the parts' datasheets; identification and sizes are cross-checked
// against flashrom's chip list by the model tests.
#include "spi_nor.h"

namespace swd_sim {

namespace {
using P = SpiNorProt;
constexpr uint64_t MiB = 1024 * 1024;
} // namespace

// clang-format off
const std::vector<SpiNorProfile> &spi_nor_profiles() {
    static const std::vector<SpiNorProfile> k = {
// Trailing columns where a part has them: status register 3's writable bits (Winbond), one-time
// configuration bits (Macronix TB), one-time function-register bits and its TB bit (ISSI).
//   name           vendor       id                                  len size      prot        bp    tbsr  tbcr  sec   cmp   sr1w  crk crop crw   fsr err dummy 4B     tPP  t4K     t64K    tCE(ms) tW
    {"W25Q32FV",    "Winbond",  {0xEF, 0x40, 0x16},                 3, 4 * MiB,   P::Winbond, 0x1C, 0x20, 0,    0x40, 0x40, 0xFC, 1, 0x35, 0x43, 0, 0, 1, false, 700, 45000,  150000, 10000,  10000, 0xE4},
    {"W25Q64FV",    "Winbond",  {0xEF, 0x40, 0x17},                 3, 8 * MiB,   P::Winbond, 0x1C, 0x20, 0,    0x40, 0x40, 0xFC, 1, 0x35, 0x43, 0, 0, 1, false, 700, 45000,  150000, 20000,  10000, 0xE4},
    {"W25Q128FV",   "Winbond",  {0xEF, 0x40, 0x18},                 3, 16 * MiB,  P::Winbond, 0x1C, 0x20, 0,    0x40, 0x40, 0xFC, 1, 0x35, 0x43, 0, 0, 1, false, 700, 45000,  150000, 40000,  10000, 0xE4},
    {"W25Q128JV",   "Winbond",  {0xEF, 0x70, 0x18},                 3, 16 * MiB,  P::Winbond, 0x1C, 0x20, 0,    0x40, 0x40, 0xFC, 1, 0x35, 0x43, 0, 0, 1, false, 400, 45000,  150000, 40000,  10000, 0xE4},
    {"N25Q032",     "Micron",   {0x20, 0xBA, 0x16, 0x10, 0x00},     5, 4 * MiB,   P::Blocks,  0x5C, 0x20, 0,    0,    0,    0xFC, 0, 0,    0,    1, 0, 1, false, 500, 300000, 700000, 30000,  1300},
    {"M25PX64",     "Micron",   {0x20, 0x71, 0x17},                 3, 8 * MiB,   P::Fraction,0x1C, 0x20, 0,    0,    0,    0xFC, 0, 0,    0,    0, 0, 1, false, 800, 70000,  700000, 68000,  1300},
    {"N25Q128",     "Micron",   {0x20, 0xBA, 0x18, 0x10, 0x00},     5, 16 * MiB,  P::Blocks,  0x5C, 0x20, 0,    0,    0,    0xFC, 0, 0,    0,    1, 0, 1, false, 500, 250000, 700000, 170000, 1300},
    {"MT25QL256",   "Micron",   {0x20, 0xBA, 0x19, 0x10, 0x44, 0x00}, 6, 32 * MiB, P::Blocks, 0x5C, 0x20, 0,    0,    0,    0xFC, 0, 0,    0,    1, 0, 1, true,  120, 50000,  150000, 153000, 1300},
    {"N25Q256A",    "Micron",   {0x20, 0xBA, 0x19, 0x10, 0x00, 0x00}, 6, 32 * MiB, P::Blocks, 0x5C, 0x20, 0,    0,    0,    0xFC, 0, 0,    0,    1, 0, 1, true,  500, 250000, 700000, 240000, 1300},
    {"MT25QU256",   "Micron",   {0x20, 0xBB, 0x19, 0x10, 0x44, 0x00}, 6, 32 * MiB, P::Blocks, 0x5C, 0x20, 0,    0,    0,    0xFC, 0, 0,    0,    1, 0, 1, true,  120, 50000,  150000, 153000, 1300},
    {"MT25QU02G",   "Micron",   {0x20, 0xBB, 0x22, 0x10, 0x44, 0x00}, 6, 256 * MiB, P::Blocks, 0x5C, 0x20, 0,    0,    0,    0xFC, 0, 0,    0,    1, 0, 1, true,  120, 50000,  150000, 1000000, 1300},
    {"MX66U2G45G",  "Macronix", {0xC2, 0x25, 0x3C},                 3, 256 * MiB, P::Blocks,  0x3C, 0,    0x08, 0,    0,    0xFC, 2, 0x15, 0xC0, 0, 0, 1, true,  150, 30000,  220000, 600000, 1000, 0, 0x08, 0, 0, false, true},
    {"S25FL032P",   "Spansion", {0x01, 0x02, 0x15, 0x4D, 0x00},     5, 4 * MiB,   P::Fraction,0x1C, 0,    0x20, 0,    0,    0x9C, 2, 0x35, 0x22, 0, 1, 1, false, 1500, 30000, 500000, 32000,  50000},
    {"S25FL256S",   "Spansion", {0x01, 0x02, 0x19, 0x4D, 0x01, 0x80, 0x47, 0x30}, 8, 32 * MiB, P::Fraction,0x1C, 0, 0x20, 0, 0, 0x9C, 2, 0x35, 0xC2, 0, 1, 1, true,  250, 130000, 520000, 330000, 200000, 0, 0x2C, 0, 0, true, false, true},
    // The same die with 256 KiB sectors and 512-byte program pages.
    {"S25FL256S-256K", "Spansion", {0x01, 0x02, 0x19, 0x4D, 0x00, 0x80, 0x52, 0x31}, 8, 32 * MiB, P::Fraction,0x1C, 0, 0x20, 0, 0, 0x9C, 2, 0x35, 0xC2, 0, 1, 1, true, 340, 130000, 520000, 330000, 200000, 0, 0x2C, 0, 0, true, false, true, 512, 0x40000},
    {"S25FL164K",   "Spansion", {0x01, 0x40, 0x17},                 3, 8 * MiB,   P::Winbond, 0x1C, 0x20, 0,    0x40, 0x40, 0xFC, 1, 0x35, 0x43, 0, 0, 1, false, 700, 50000,  500000, 32000,  10000},
    {"MX25L3233F",  "Macronix", {0xC2, 0x20, 0x16},                 3, 4 * MiB,   P::Blocks,  0x3C, 0,    0x08, 0,    0,    0xFC, 2, 0x15, 0xC0, 0, 0, 1, false, 500, 35000,  200000, 25000,  1000, 0, 0x08},
    {"MX25L6433F",  "Macronix", {0xC2, 0x20, 0x17},                 3, 8 * MiB,   P::Blocks,  0x3C, 0,    0x08, 0,    0,    0xFC, 2, 0x15, 0xC0, 0, 0, 1, false, 500, 35000,  200000, 50000,  1000, 0, 0x08},
    {"MX25L12835F", "Macronix", {0xC2, 0x20, 0x18},                 3, 16 * MiB,  P::Blocks,  0x3C, 0,    0x08, 0,    0,    0xFC, 2, 0x15, 0xC0, 0, 0, 1, false, 330, 40000,  400000, 50000,  10000, 0, 0x08},
    {"IS25LP064",   "ISSI",     {0x9D, 0x60, 0x17},                 3, 8 * MiB,   P::Blocks,  0x3C, 0,    0,    0,    0,    0xFC, 0, 0,    0,    0, 0, 1, false, 200, 70000,  150000, 30000,  2000, 0, 0, 0xF2, 0x02},
    {"AT25DF321A",  "Adesto",   {0x1F, 0x47, 0x01, 0x00},           4, 4 * MiB,   P::Global,  0x0C, 0,    0,    0,    0,    0xBC, 0, 0,    0,    0, 0, 1, false, 1000, 50000, 350000, 36000,  1},
    {"AT25DF641",   "Adesto",   {0x1F, 0x48, 0x00, 0x00},           4, 8 * MiB,   P::Global,  0x0C, 0,    0,    0,    0,    0xBC, 0, 0,    0,    0, 0, 1, false, 1000, 50000, 350000, 64000,  1},
    // Not in any part database of the system: a GigaDevice part of the common layout.
    {"GD25Q128",    "GigaDevice",{0xC8, 0x40, 0x18},                3, 16 * MiB,  P::Winbond, 0x1C, 0x20, 0,    0x40, 0x40, 0xFC, 1, 0x35, 0x43, 0, 0, 1, false, 600, 50000,  150000, 50000,  5000},
    // No chip on the bus: MISO floats high.
    {"floating",    "none",     {0},                                0, 0,         P::None,    0,    0,    0,    0,    0,    0,    0, 0,    0,    0, 0, 0, false, 0,   0,      0,      0,      0},
    };
    return k;
}
// clang-format on

const SpiNorProfile *spi_nor_profile(const std::string &name) {
    for (const auto &p : spi_nor_profiles())
        if (name == p.name) return &p;
    return nullptr;
}

} // namespace swd_sim
