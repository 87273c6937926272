// Board rows and group layouts of the fixed-chassis family (data only; checked by the table's
// self-test).
#include "halvorn_boards.h"

namespace halvorn {
namespace {

using iofpga::board::kI2cSetA;
using iofpga::board::kI2cSetB;
using iofpga::board::PhyEntry;

// Constant tables that tie each supported board type to its wiring. A row in kRows names a slice
// layout, for some boards a fabric layout, behaviour flags and PCI bus lists, and boards wired
// alike point to the same layout. The layouts hold register records indexed by slice or fabric
// device number, so the order of entries is part of the data. The slot functions in
// halvorn_table.cpp reach a row through kBoards and copy records out of it; nothing here touches
// hardware.
constexpr PhyEntry kSliceRetimers[] = {{1, 0x44, "J+ 0"}, {1, 0x45, "J+ 1"}, {1, 0x46, "J+ 2"}, {1, 0x47, "J+ 3"}};
// One entry per device of kFabricG1, in device order: fabric_post_reset passes the device number
// along with the table.
constexpr PhyEntry kFabricRetimersG1[] = {{4, 0x44, "FE 0"}, {8, 0x45, "FE 1"}};
constexpr PhyEntry kFabricRetimersG7[] = {{2, 0x44, "FE"}};
constexpr PhyTable kFabricPhyG1{&kI2cSetB, 0, kFabricRetimersG1};
constexpr PhyTable kFabricPhyG7{&kI2cSetA, 0, kFabricRetimersG7};

// Reset (register 1, mask 1, register 2, mask 2) and health (register, CPLL, UCPLL, ROV mask,
// shift) of one slice, active-low.
#define RST(inst, r1, m1, r2, m2) {inst, r1, m1, r2, m2, 0, 0}
// The shift is the position of the lowest bit of the ROV mask, so mask and shift give a value from
// 0 to 7: 0x7000 goes with 12, 0x70 with 4.
#define HL(inst, reg, c, u, rv, sh) {inst, reg, c, u, rv, sh}

// G1: slices 0-3 behind instance 1, 4-7 behind instance 2; positions 1, 3, 4, 5 by slice mod 4.
constexpr SliceLayout kG1{
    1, 8, false, false, true,
    {{1, 0x3F8, 0x1, 0}, {1, 0x3F8, 0x2, 0}, {1, 0x3F8, 0x4, 0}, {1, 0x3F8, 0x8, 0},
     {2, 0x3F8, 0x1, 0}, {2, 0x3F8, 0x2, 0}, {2, 0x3F8, 0x4, 0}, {2, 0x3F8, 0x8, 0}},
    {{1, 0x3FC, 0x1, 0}, {1, 0x3FC, 0x2, 0}, {1, 0x3FC, 0x4, 0}, {1, 0x3FC, 0x8, 0},
     {2, 0x3FC, 0x1, 0}, {2, 0x3FC, 0x2, 0}, {2, 0x3FC, 0x4, 0}, {2, 0x3FC, 0x8, 0}},
    {RST(1, 0x3A0, 0x800, 0, 0x1000), RST(1, 0x3A0, 0x8000000, 0, 0x10000000), RST(1, 0x3A4, 0x8, 0, 0x10),
     RST(1, 0x3A4, 0x800, 0, 0x1000), RST(2, 0x3A0, 0x800, 0, 0x1000), RST(2, 0x3A0, 0x8000000, 0, 0x10000000),
     RST(2, 0x3A4, 0x8, 0, 0x10), RST(2, 0x3A4, 0x800, 0, 0x1000)},
    {HL(1, 0x3A8, 0x100, 0x200, 0x7000, 12), HL(1, 0x3A8, 0x1000000, 0x2000000, 0x70000000, 28),
     HL(1, 0x3AC, 0x1, 0x2, 0x70, 4), HL(1, 0x3AC, 0x100, 0x200, 0x7000, 12),
     HL(2, 0x3A8, 0x100, 0x200, 0x7000, 12), HL(2, 0x3A8, 0x1000000, 0x2000000, 0x70000000, 28),
     HL(2, 0x3AC, 0x1, 0x2, 0x70, 4), HL(2, 0x3AC, 0x100, 0x200, 0x7000, 12)},
};
// The reset records of G2, G3, G4, G6 and G7 name mask 1 without a register: the access library
// skips that step.
constexpr SliceLayout kG2{2, 1, false, false, false, {{1, 0x3F8, 0x1, 0}}, {{1, 0x3FC, 0x1, 0}},
                          {RST(1, 0, 0x8, 0x3A0, 0x10)}, {HL(1, 0x3A8, 0x1, 0x2, 0x70, 4)}};
// Both slices carry the same power record, so power control cannot tell them apart; status, reset
// and health are separate per slice.
constexpr SliceLayout kG3{3, 2, false, false, false,
                          {{1, 0x3F8, 0x300403, 0}, {1, 0x3F8, 0x300403, 0}},
                          {{1, 0x3FC, 0x1, 0}, {1, 0x3FC, 0x2, 0}},
                          {RST(1, 0, 0x8, 0x3A0, 0x10), RST(1, 0, 0x800, 0x3A0, 0x1000)},
                          {HL(1, 0x3A8, 0x1, 0x2, 0x70, 4), HL(1, 0x3A8, 0x100, 0x200, 0x7000, 12)}};
// Differs from kG3 in its power records only: here each slice has a bit of its own, 0x1 and 0x2.
constexpr SliceLayout kG4{4, 2, false, false, false,
                          {{1, 0x3F8, 0x1, 0}, {1, 0x3F8, 0x2, 0}},
                          {{1, 0x3FC, 0x1, 0}, {1, 0x3FC, 0x2, 0}},
                          {RST(1, 0, 0x8, 0x3A0, 0x10), RST(1, 0, 0x800, 0x3A0, 0x1000)},
                          {HL(1, 0x3A8, 0x1, 0x2, 0x70, 4), HL(1, 0x3A8, 0x100, 0x200, 0x7000, 12)}};
// The reset record is spelled out because RST would put 0 in the last field and this one needs 1.
constexpr SliceLayout kG5{5, 1, true, true, false, {{1, 0x300, 0x1, 0}}, {{1, 0x004, 0x1, 0}},
                          {{1, 0, 0, 0x084, 0x10, 0, 1}}, {HL(1, 0x304, 0x8, 0x10, 0x7, 0)}};
// kG2 with the wider power mask of kG3; status, reset and health are the same as in kG2.
constexpr SliceLayout kG6{6, 1, false, false, false, {{1, 0x3F8, 0x300403, 0}}, {{1, 0x3FC, 0x1, 0}},
                          {RST(1, 0, 0x8, 0x3A0, 0x10)}, {HL(1, 0x3A8, 0x1, 0x2, 0x70, 4)}};
// Each slice's reset and health fields sit 8 bits above those of the slice before: the ROV shift
// runs 4, 12, 20, 28.
constexpr SliceLayout kG7{
    7, 4, false, false, false,
    {{1, 0x3F8, 0x1, 0}, {1, 0x3F8, 0x2, 0}, {1, 0x3F8, 0x4, 0}, {1, 0x3F8, 0x8, 0}},
    {{1, 0x3FC, 0x1, 0}, {1, 0x3FC, 0x2, 0}, {1, 0x3FC, 0x4, 0}, {1, 0x3FC, 0x8, 0}},
    {RST(1, 0, 0x8, 0x3A0, 0x10), RST(1, 0, 0x800, 0x3A0, 0x1000), RST(1, 0, 0x80000, 0x3A0, 0x100000),
     RST(1, 0, 0x8000000, 0x3A0, 0x10000000)},
    {HL(1, 0x3A8, 0x1, 0x2, 0x70, 4), HL(1, 0x3A8, 0x100, 0x200, 0x7000, 12), HL(1, 0x3A8, 0x10000, 0x20000, 0x700000, 20),
     HL(1, 0x3A8, 0x1000000, 0x2000000, 0x70000000, 28)},
};
#undef RST
#undef HL

// Both devices share registers 0x3F0 and 0x3F4, with device 1 placed 16 bits higher: ROV mask 0x70
// becomes 0x700000 and shift 4 becomes 20. The bus list must hold at least as many entries as
// there are devices, because fabric_pci_rescan takes that many from its front.
constexpr FabricLayout kFabricG1{
    2, {2, 0x300, 0x1, 1},
    {{2, 0x3F0, 0, 0, 0x1, 0, 0}, {2, 0x3F0, 0, 0, 0x10000, 0, 0}},
    {{2, 0x3F4, 0x80, 0x100, {0x1, 0x2, 0x4, 0x8}}, {2, 0x3F4, 0x800000, 0x1000000, {0x10000, 0x20000, 0x40000, 0x80000}}},
    {{2, 0x3F4, 0x70, 4}, {2, 0x3F4, 0x700000, 20}},
    FabricCount::any, {2, {"0f", "11"}}, &kFabricPhyG1};
// Same fields as device 0 of kFabricG1, but behind instance 1.
constexpr FabricLayout kFabricG7{
    1, {1, 0x300, 0x1, 1},
    {{1, 0x3F0, 0, 0, 0x1, 0, 0}},
    {{1, 0x3F4, 0x80, 0x100, {0x1, 0x2, 0x4, 0x8}}},
    {{1, 0x3F4, 0x70, 4}},
    FabricCount::f87, {1, {"04"}}, &kFabricPhyG7};

// Listed by slice, not by bus number: slice 2 is on "06". Sorting the list would rescan the wrong
// bus.
constexpr Buses kBusesG1{8, {"0c", "10", "06", "09", "0d", "0a", "0b", "08"}};
constexpr Buses kBusG2{1, {"02"}};
constexpr Buses kBusesG34{2, {"06", "08"}};
constexpr Buses kBus04{1, {"04"}};
constexpr Buses kBusesG7{4, {"07", "09", "0c", "0e"}};
// Slice n uses bus n of the list. Entries past the end of a shorter list do no harm, as
// slice_pci_rescan checks the index against the list size.
#define EACH {0, 1, 2, 3, 4, 5, 6, 7}

// Set per board, not per layout: of the two kG4 boards only 0x60020208 has it.
constexpr uint32_t PRE = F_PRE_SCAN;

// board, slice layout, fabric layout, flags, slice buses, single-slice bus, in-band buses
constexpr Board kRows[] = {
    {0x60020100, &kG1, &kFabricG1, F_PLX, kBusesG1, EACH, {}},
    {0x60020101, &kG1, &kFabricG1, F_NO_SHORTFALL, {2, {"09", "0d"}}, {kNone, kNone, kNone, 0, 1, kNone, kNone, kNone}, {}},
    {0x60020102, &kG1, &kFabricG1, F_PLX, kBusesG1, EACH, {}},
    {0x60020103, &kG2, nullptr, PRE | F_STATS_FPGA, kBusG2, EACH, kBusG2},
    {0x60020104, &kG2, nullptr, PRE, kBusG2, EACH, kBusG2},
    {0x60020105, &kG2, nullptr, PRE, kBusG2, EACH, kBusG2},
    {0x60020106, &kG3, nullptr, 0, kBusesG34, EACH, kBusesG34},
    {0x60020108, &kG2, nullptr, PRE, kBusG2, EACH, kBusG2},
    {0x60020109, &kG2, nullptr, PRE | F_STATS_FPGA, kBusG2, EACH, kBusG2},
    {0x60020200, &kG5, nullptr, 0, kBus04, EACH, {}},
    {0x60020201, &kG5, nullptr, 0, kBus04, EACH, {}},
    {0x60020202, &kG4, nullptr, 0, kBusesG34, EACH, kBusesG34},
    {0x60020204, &kG7, &kFabricG7, PRE, kBusesG7, EACH, kBusesG7},
    {0x60020205, &kG7, &kFabricG7, PRE, kBusesG7, EACH, kBusesG7},
    {0x60020206, &kG5, nullptr, 0, kBus04, EACH, {}},
    {0x60020207, &kG5, nullptr, 0, kBus04, EACH, {}},
    {0x60020208, &kG4, nullptr, PRE, kBusesG34, EACH, kBusesG34},
    {0x60020209, &kG5, nullptr, 0, kBus04, EACH, {}},
    {0x6002020A, &kG5, nullptr, 0, kBus04, EACH, {}},
    {0x6002020B, &kG6, nullptr, 0, kBus04, EACH, kBus04},
    {0x6002020D, &kG6, nullptr, 0, kBus04, EACH, kBus04},
};
#undef EACH

} // namespace

// The span refers to kRows, which has static storage, so row pointers taken from it stay valid for
// the life of the library.
const std::span<const Board> kBoards{kRows};
// Has four entries, which covers the largest board that sets F_PRE_SCAN (kG7 with four slices).
// Setting that flag on a board with more slices needs more entries here.
const PhyTable kSlicePhy{&kI2cSetA, 1, kSliceRetimers};

} // namespace halvorn
