// Board rows of the modular family's I/O FPGA table: which slices and fabric devices a board
// type has and where they sit. The rows are data only (pqx7k_boards.cpp); a board without a row
// gets the defaults (six slices, two fabric devices, nothing else). Kept inside the library.
#pragma once

#include <cstdint>
#include <span>

#include "board_ops.h"

namespace pqx7k __attribute__((visibility("hidden"))) {

using iofpga::board::Buses;
using iofpga::board::PhyTable;

enum BoardFlags : uint32_t {
    F_PCIE_RESET = 1u << 0,     // slices carry a PCIe-reset line; one PCI function per slice
    F_INST1 = 1u << 1,          // slice reset, health and power status in instance 1
    F_AS_SLICE1 = 1u << 2,      // the one slice is wired as slice 1
    F_PRE_SCAN = 1u << 3,       // slices get the pre-PCI-scan workaround
    F_PRE_SCAN_CHECK = 1u << 4, // the workaround refuses slices past the count
    F_LSPCI_88 = 1u << 5,       // slices show as 14e4:88xx
    F_POWER_MASK_81 = 1u << 6,  // slice power takes bits 0 and 7
    F_FABRIC_NO_ROV = 1u << 7,  // fabric ROV answered "not supported" (1), not "unknown board"
};

enum class FabricCount : uint8_t { none, any_halved, f87 };

// Reset lines of a board's fabric devices (register 1 0x90, register 2 0x84, active-high).
struct FabricReset {
    uint8_t n;
    uint32_t mask1[6], mask2[6];
};
struct FabricPll {
    uint32_t reg, cpll, pcupll, lcpll[4];
};
struct FabricHealth {
    uint8_t n;
    bool needs_hw_bits; // the lock bits exist only with both hardware-change bits 0x10 and 0x20
    FabricPll dev[6];
};

// Index of a single slice's bus in the rescan list: kEvery rescans all of them, kNone refuses.
constexpr int8_t kEvery = -2, kNone = -1;

struct Board {
    uint32_t board;
    uint8_t slices;  // 0: the default (6)
    uint8_t fabric;  // 0: the default (2)
    uint32_t flags;
    const PhyTable *slice_phy;
    const PhyTable *fabric_phy;
    Buses rescan;
    int8_t rescan_one[6];
    Buses inband;
    const FabricReset *fabric_reset;
    const FabricHealth *fabric_health;
    FabricCount fabric_count;
    Buses fabric_buses;
    Buses plx;
};

extern const std::span<const Board> kBoards;
// The row of a board type, or null.
const Board *find_board(uint32_t board);

} // namespace pqx7k
