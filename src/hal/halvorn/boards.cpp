// The family's board table and the board instances rule (one place for both).
#include "halvorn_internal.h"

namespace halvorn {
namespace {

// Looks up a board type in one constant table and derives from it the board's size class and its
// FPGA instances. The size tests go through board_of, so a type that is not in the table is
// neither 1RU nor 2RU. The FPGA id list and the instance names do not depend on the table.
constexpr Board kBoards[] = {
    {0x60020100, System::ru2, 8, 4, true},  {0x60020101, System::ru2, 8, 4, true},
    {0x60020102, System::ru2, 8, 4, true},  {0x60020103, System::ru1, 1, 2, false},
    {0x60020104, System::ru1, 1, 2, false}, {0x60020105, System::ru1, 1, 2, false},
    {0x60020106, System::ru1, 2, 2, false}, {0x60020108, System::ru1, 1, 2, false},
    {0x60020109, System::ru1, 1, 2, false}, {0x60020200, System::ru1, 1, 4, true},
    {0x60020201, System::ru1, 1, 2, false}, {0x60020202, System::ru1, 2, 0, false},
    {0x60020204, System::ru1, 4, 3, false}, {0x60020205, System::ru1, 4, 3, false},
    {0x60020206, System::ru1, 1, 2, false}, {0x60020207, System::ru1, 1, 2, false},
    {0x60020208, System::ru1, 2, 2, false}, {0x60020209, System::ru1, 1, 2, false},
    {0x6002020a, System::ru1, 1, 2, false}, {0x6002020b, System::ru1, 2, 2, false},
    {0x6002020d, System::ru1, 2, 0, false},
    // Known to slot 62 only.
    {0x60030103, System::unknown, 0, 2, true}, {0x60030104, System::unknown, 0, 2, true},
    {0x60030105, System::unknown, 0, 2, true}, {0x60030108, System::unknown, 0, 2, true},
    {0x60030109, System::unknown, 0, 2, true},
};

// Twelve of these differ only in the top hex digit, and 0, 2, 3 and 7 do not occur there. The
// whole word has to be compared, since a mask over the top digit would also accept 0x20171fd3.
constexpr uint32_t kFlag40Ids[] = {0x10171fd3, 0x40171fd3, 0x50171fd3, 0x60171fd3, 0x80171fd3,
                                   0x90171fd3, 0xa0171fd3, 0xb0171fd3, 0xc0171fd3, 0xd0171fd3,
                                   0xe0171fd3, 0xf0171fd3, 0xe0763b90};

} // namespace

// Null is the normal answer for an unknown type, so callers have to test for it.
const Board *board_of(uint32_t board_type) {
    for (const Board &b : kBoards)
        if (b.type == board_type) return &b;
    return nullptr;
}

// Not the opposite of is_1ru: 0x60030103 is in the table with System::unknown, and both tests
// return false for it.
bool is_2ru(uint32_t board_type) {
    const Board *b = board_of(board_type);
    return b && b->system == System::ru2;
}

bool is_1ru(uint32_t board_type) {
    const Board *b = board_of(board_type);
    return b && b->system == System::ru1;
}

// Only a known 1RU board goes without the mezzanine: 0x60020103 gives two instances, 0x60020100
// gives three, and so does an unknown type. The 0 in the short list is filler beyond its count of
// 2.
Instances board_instances(uint32_t board_type) {
    if (is_1ru(board_type)) return {{CPU_INST, BASE_INST, 0}, 2};
    return {{CPU_INST, BASE_INST, MEZZ_INST}, 3};
}

bool fpga_id_flag40(uint32_t id) {
    for (uint32_t v : kFlag40Ids)
        if (v == id) return true;
    return false;
}

const char *inst_name(uint8_t inst) {
    switch (inst) {
    case CPU_INST: return "CPU_IOFPGA_INST";
    case BASE_INST: return "BASE_IOFPGA_INST";
    case MEZZ_INST: return "MEZZ_IOFPGA_INST";
    default: return "TRZ_IOFPGA_INST";
    }
}

} // namespace halvorn
