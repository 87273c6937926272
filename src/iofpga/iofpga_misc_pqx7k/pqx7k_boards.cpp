// Board rows of the modular family (data only; checked by the table's self-test).
#include "pqx7k_boards.h"

namespace pqx7k {
namespace {

using iofpga::board::kI2cSetA;
using iofpga::board::kI2cSetB;
using iofpga::board::PhyEntry;

// An entry's place in the array is the slice number that phy_workaround is called with; the number
// in the label is not. On 0x698F, slice 1 takes the second entry, labelled J+ 3. Reordering
// entries therefore moves the workaround to another slice.
constexpr PhyEntry kPhy698F[] = {{1, 0x44, "J+ 1"}, {1, 0x45, "J+ 3"}, {2, 0x44, "J+ 4"}, {2, 0x45, "J+ 5"}};
constexpr PhyEntry kPhy698A[] = {{1, 0x44, "J+ 0"}, {2, 0x44, "J+ 1"}, {1, 0x45, "J+ 2"},
                                 {2, 0x45, "J+ 3"}, {2, 0x46, "J+ 4"}, {1, 0x46, "J+ 5"}};
constexpr PhyEntry kPhy6978[] = {{1, 0x44, "J+ 0"}, {1, 0x45, "J+ 1"}, {1, 0x46, "J+ 2"},
                                 {2, 0x44, "J+ 3"}, {2, 0x45, "J+ 4"}, {2, 0x46, "J+ 5"}};
// The {0, 0} entries hold places 0 and 2, so slice 1 still finds {2, 0x44} at index 1 and slice 3
// finds {2, 0x45} at index 3. Dropping them would shift the later slices. Rows 0x6983, 0x6986 and
// 0x6989 share this array although their slice counts differ.
constexpr PhyEntry kPhy6983[] = {{0, 0, "J+ 0"},    {2, 0x44, "J+ 1"}, {0, 0, "J+ 2"},
                                 {2, 0x45, "J+ 3"}, {2, 0x46, "J+ 4"}, {1, 0x46, "J+ 5"}};
constexpr PhyEntry kPhy6982[] = {{0, 0, "J+ 0"}, {2, 0x44, "J+ 1"}, {0, 0, "J+ 2"}, {2, 0x45, "J+ 3"}, {2, 0x46, "J+ 4"}};
// One entry means that per_slice_pre_scan refuses slice 1 and up for the two boards that use it,
// 0x699A and 0x699B.
constexpr PhyEntry kPhy699A[] = {{1, 0x44, "J+ 0"}};
// The fabric arrays are indexed by fabric device number in fabric_post_reset, in the same way as
// the slice arrays are by slice.
constexpr PhyEntry kPhyF697C[] = {{1, 0x44, "F 0"}, {1, 0x45, "F 1"}, {1, 0x46, "F 2"},
                                  {2, 0x44, "F 3"}, {2, 0x45, "F 4"}, {2, 0x46, "F 5"}};
constexpr PhyEntry kPhyF697B[] = {{1, 0x44, "F 0"}, {2, 0x45, "F 1"}};
constexpr PhyEntry kPhyF697A[] = {{1, 0x44, "F 0"}};

// Slice tables go through kI2cSetB and the fabric tables below through kI2cSetA, so an entry array
// must be wrapped with the set that matches its use.
constexpr PhyTable kS698F{&kI2cSetB, 0, kPhy698F}, kS698A{&kI2cSetB, 0, kPhy698A}, kS6978{&kI2cSetB, 0, kPhy6978},
    kS6983{&kI2cSetB, 0, kPhy6983}, kS6982{&kI2cSetB, 0, kPhy6982}, kS699A{&kI2cSetB, 0, kPhy699A};
constexpr PhyTable kF697C{&kI2cSetA, 0, kPhyF697C}, kF697B{&kI2cSetA, 0, kPhyF697B}, kF697A{&kI2cSetA, 0, kPhyF697A};

// The index into both mask lists is the fabric device. With kReset2, device 1 gets 0x8002 for
// register 0x90 and 0x20000 for register 0x84.
constexpr FabricReset kReset1{1, {0x4001}, {0x10000}};
constexpr FabricReset kReset2{2, {0x4001, 0x8002}, {0x10000, 0x20000}};
// The six devices share one mask1 value, so only mask2 tells them apart. Its bits are not evenly
// spaced (0x80000 is followed by 0x200000), which is why they are listed and not computed by a
// shift.
constexpr FabricReset kReset6{6, {0x4001, 0x4001, 0x4001, 0x4001, 0x4001, 0x4001},
                              {0x10000, 0x20000, 0x40000, 0x80000, 0x200000, 0x800000}};
// The mask arrays have six places and those past n are zero, so n has to match the number of
// values given: fabric_reset_ctrl uses it as the limit.
constexpr FabricReset kReset3{3, {0x4001, 0x4001, 0x4001}, {0x10000, 0x20000, 0x40000}};

// The other PLL sets repeat this bit pattern further up the register: kQ is moved left by 6 bits
// (0x20 becomes 0x800), kR2 by 12 and kS2 by 18.
constexpr FabricPll kP{0x308, 0x20, 0x10, {0x1, 0x2, 0x4, 0x8}};
constexpr FabricPll kQ{0x308, 0x800, 0x400, {0x40, 0x80, 0x100, 0x200}};
constexpr FabricPll kP2{0x314, 0x20, 0x10, {0x1, 0x2, 0x4, 0x8}};
constexpr FabricPll kQ2{0x314, 0x800, 0x400, {0x40, 0x80, 0x100, 0x200}};
constexpr FabricPll kR2{0x314, 0x20000, 0x10000, {0x1000, 0x2000, 0x4000, 0x8000}};
constexpr FabricPll kS2{0x314, 0x800000, 0x400000, {0x40000, 0x80000, 0x100000, 0x200000}};
constexpr FabricHealth kHealth1{1, false, {kP}};
constexpr FabricHealth kHealth2{2, false, {kP, kQ}};
constexpr FabricHealth kHealth3{3, false, {kP, kQ, kP}};
// Devices 0 and 1 are read from register 0x308 and devices 2 to 5 from 0x314. The true makes
// fabric_check_health answer 1 until the hardware-change bits are present.
constexpr FabricHealth kHealth6{6, true, {kP, kQ, kP2, kQ2, kR2, kS2}};

constexpr Buses kBus04{1, {"04"}};
constexpr Buses kBus02{1, {"02"}};
constexpr Buses kBuses6978{6, {"05", "06", "08", "0b", "0d", "0f"}};
// set_plx_port_capability walks this list only up to the board's slice count, so 0x6982 with three
// slices uses 02, 0a and 0c.
constexpr Buses kPlx698x{4, {"02", "0a", "0c", "0e"}};
// Six values, one for each of slices 0 to 5. With this map a single-slice rescan still covers the
// row's whole bus list: slice 0 on 0x6985 rescans 06, 0b and 0d.
#define EVERY {kEvery, kEvery, kEvery, kEvery, kEvery, kEvery}
// Rows that mix kNone with indexes accept only some slice numbers. 0x697E maps slice 0 to bus 06
// and slice 2 to bus 0b, and refuses slices 1, 3, 4 and 5.
#define NONE {kNone, kNone, kNone, kNone, kNone, kNone}

constexpr uint32_t PCIE = F_PCIE_RESET, PRE = F_PRE_SCAN;
using FC = FabricCount;

// board, slices, fabric, flags, slice PHYs, fabric PHYs, rescan buses, single-slice bus,
// in-band buses, fabric reset, fabric health, fabric count, fabric buses, PCIe switch buses
constexpr Board kRows[] = {
    {0x6978, 6, 0, PRE, &kS6978, nullptr, kBuses6978, {0, 1, 2, 3, 4, 5}, {}, nullptr, nullptr, FC::none, {}, kBuses6978},
    {0x6979, 1, 0, 0, nullptr, nullptr, {1, {"0b"}}, {kNone, kNone, 0, kNone, kNone, kNone}, {}, nullptr, nullptr, FC::none, {}, {}},
    {0x697A, 0, 1, F_FABRIC_NO_ROV, nullptr, &kF697A, {}, NONE, {}, &kReset1, &kHealth1, FC::any_halved, {1, {"01"}}, {}},
    {0x697B, 0, 0, F_FABRIC_NO_ROV, nullptr, &kF697B, {}, NONE, {}, &kReset2, &kHealth2, FC::any_halved, {2, {"01", "02"}}, {}},
    {0x697C, 0, 6, F_FABRIC_NO_ROV, nullptr, &kF697C, {}, NONE, {}, &kReset6, &kHealth6, FC::any_halved,
     {6, {"01", "02", "03", "04", "05", "06"}}, {}},
    {0x697E, 2, 0, 0, nullptr, nullptr, {2, {"06", "0b"}}, {0, kNone, 1, kNone, kNone, kNone}, {}, nullptr, nullptr, FC::none, {}, {}},
    {0x6982, 3, 0, PRE, &kS6982, nullptr, kBus04, EVERY, {}, nullptr, nullptr, FC::none, {}, kPlx698x},
    {0x6983, 4, 0, PRE, &kS6983, nullptr, kBus04, EVERY, {}, nullptr, nullptr, FC::none, {}, kPlx698x},
    {0x6984, 2, 0, F_POWER_MASK_81, nullptr, nullptr, {2, {"05", "06"}}, EVERY, {}, nullptr, nullptr, FC::none, {}, {}},
    {0x6985, 2, 0, 0, nullptr, nullptr, {3, {"06", "0b", "0d"}}, EVERY, {}, nullptr, nullptr, FC::none, {}, {}},
    {0x6986, 2, 0, PRE, &kS6983, nullptr, kBus04, EVERY, {}, nullptr, nullptr, FC::none, {}, {}},
    {0x6989, 4, 0, PRE, &kS6983, nullptr, kBus04, EVERY, {}, nullptr, nullptr, FC::none, {}, kPlx698x},
    {0x698A, 6, 0, PRE, &kS698A, nullptr, kBus04, EVERY, {}, nullptr, nullptr, FC::none, {}, {}},
    {0x698F, 4, 0, PRE | F_PRE_SCAN_CHECK, &kS698F, nullptr, kBus04, EVERY, {}, nullptr, nullptr, FC::none, {}, {}},
    {0x699A, 1, 0, PRE, &kS699A, nullptr, kBus04, EVERY, {}, nullptr, nullptr, FC::none, {}, {}},
    {0x699B, 1, 0, PRE, &kS699A, nullptr, kBus04, EVERY, {}, nullptr, nullptr, FC::none, {}, {}},
    {0x699D, 0, 3, F_FABRIC_NO_ROV, nullptr, nullptr, {}, NONE, {}, &kReset3, &kHealth3, FC::f87, {3, {"01", "02", "03"}}, {}},
    {0x69A2, 0, 0, F_FABRIC_NO_ROV, nullptr, &kF697B, {}, NONE, {}, &kReset2, &kHealth2, FC::f87, {2, {"01", "02"}}, {}},
    {0x69A3, 0, 1, F_FABRIC_NO_ROV, nullptr, &kF697A, {}, NONE, {}, &kReset1, &kHealth1, FC::f87, {1, {"01"}}, {}},
    {0x69A4, 2, 0, PCIE, nullptr, nullptr, kBus04, EVERY, {2, {"07", "09"}}, nullptr, nullptr, FC::none, {}, {}},
    {0x69A6, 2, 0, PCIE, nullptr, nullptr, kBus04, EVERY, {2, {"07", "09"}}, nullptr, nullptr, FC::none, {}, {}},
    {0x69AA, 1, 0, PCIE, nullptr, nullptr, kBus04, EVERY, {2, {"07", "09"}}, nullptr, nullptr, FC::none, {}, {}},
    {0x69AF, 1, 0, PCIE, nullptr, nullptr, kBus04, EVERY, {2, {"07", "09"}}, nullptr, nullptr, FC::none, {}, {}},
    {0x69B4, 1, 0, PRE, nullptr, nullptr, kBus04, EVERY, {}, nullptr, nullptr, FC::none, {}, {}},
    {0x69B5, 1, 0, PCIE, nullptr, nullptr, kBus04, EVERY, {1, {"07"}}, nullptr, nullptr, FC::none, {}, {}},
    {0x69B6, 1, 0, PCIE | F_AS_SLICE1, nullptr, nullptr, kBus04, EVERY, {1, {"09"}}, nullptr, nullptr, FC::none, {}, {}},
    {0x69B7, 1, 0, PCIE, nullptr, nullptr, kBus04, EVERY, {1, {"07"}}, nullptr, nullptr, FC::none, {}, {}},
    {0x69B8, 1, 0, PRE, nullptr, nullptr, kBus04, EVERY, {}, nullptr, nullptr, FC::none, {}, {}},
    {0x69BA, 1, 0, PCIE | PRE | F_INST1 | F_LSPCI_88, nullptr, nullptr, kBus02, EVERY, {1, {"02"}}, nullptr, nullptr, FC::none, {}, {}},
    {0x69BB, 1, 0, PCIE | PRE | F_INST1 | F_LSPCI_88, nullptr, nullptr, kBus02, EVERY, {1, {"02"}}, nullptr, nullptr, FC::none, {}, {}},
    {0x69BC, 1, 0, PCIE, nullptr, nullptr, kBus04, EVERY, {1, {"07"}}, nullptr, nullptr, FC::none, {}, {}},
};

#undef EVERY
#undef NONE

} // namespace

// The extern declaration in the header gives this const object external linkage, so it stays
// outside the unnamed namespace. find_board takes the first match, so a second row with the same
// board number would never be reached.
const std::span<const Board> kBoards{kRows};

} // namespace pqx7k
