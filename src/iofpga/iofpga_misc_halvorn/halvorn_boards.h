// Board rows of the fixed-chassis family's I/O FPGA table. Board types fall into seven groups by
// how their slices and fabric devices are wired (one layout per group); each board's row names
// its group and its own PCI buses. Rows and layouts are data only (halvorn_boards.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "board_ops.h"
#include "iofpga_hal_vft.h"

namespace halvorn __attribute__((visibility("hidden"))) {

using iofpga::board::Buses;
using iofpga::board::PhyTable;

struct SliceLayout {
    uint8_t group;       // 1..7
    uint8_t slices;      // also the number of records below that are valid
    bool all_only;       // power and power status only for all slices at once
    bool any_slice;      // reset and health records serve every slice number
    bool logical;        // slices map to logical positions (refusals name them so)
    iofpga_pwr_ctrl_t power[8];
    iofpga_pwr_status_t status[8];
    iofpga_reset_ctrl_t reset[8];
    iofpga_slice_health_t health[8];
};

enum class FabricCount : uint8_t { any, f87 };
struct FabricLayout {
    uint8_t n;
    iofpga_pwr_ctrl_t power;
    iofpga_reset_ctrl_t reset[2];
    iofpga_fabric_health_t health[2];
    iofpga_fabric_rov_t rov[2];
    FabricCount count;
    Buses buses;
    const PhyTable *phy;
};

enum BoardFlags : uint32_t {
    F_PRE_SCAN = 1u << 0,    // slices get the retimer workaround before the PCI scan
    F_STATS_FPGA = 1u << 1,  // carries the statistics FPGA
    F_PLX = 1u << 2,         // PCIe switch port capability set per slice
    F_NO_SHORTFALL = 1u << 3 // its slices are not all on its bus list: no shortfall check
};

constexpr int8_t kNone = -1;

struct Board {
    uint32_t board;
    const SliceLayout *layout;
    const FabricLayout *fabric; // null: no dedicated fabric device
    uint32_t flags;
    Buses buses;        // slice PCI buses
    int8_t one[8];      // a single slice's index in buses (kNone: refused)
    Buses inband;       // buses of the in-band interface (n = 0: none)
};

extern const std::span<const Board> kBoards;
extern const PhyTable kSlicePhy;
const Board *find_board(uint32_t board);

} // namespace halvorn
