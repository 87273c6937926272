// The product table of card identification: expected board type and PID by card type and I/O
// FPGA id, the line-card family told apart by its switch ASICs, and the line cards whose older
// PIDs are renamed. The PID texts and the placeholder serial are this implementation's own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pqx7k {

struct IdRow {
    uint32_t card_type, fpga_id, board;
    const char *pid;
};
struct LcVariant {
    uint32_t asics, board;
    const char *pid;
};
struct LcRename {
    uint32_t fpga_id;
    const char *older, *pid;
};

constexpr uint32_t kLcFamilyFpgaId = 0x11986A;
extern const char *const kLcFamilyWord;  // in a PID of that family's current products
extern const char *const kLcOlderPrefix; // in a PID of its older products
extern const char *const kPlaceholderChassisSerial;

const IdRow *id_row(uint32_t card_type, uint32_t fpga_id);
const LcVariant *lc_variant_by_asics(int asics);
const LcVariant *lc_variant_by_board(uint32_t board);
const LcRename *lc_rename(uint32_t fpga_id);

// The tables themselves, for their self-test.
extern const IdRow kIdRows[];
extern const size_t kIdRowCount;
extern const LcVariant kLcVariants[];
extern const size_t kLcVariantCount;
extern const LcRename kLcRenames[];
extern const size_t kLcRenameCount;

} // namespace pqx7k
