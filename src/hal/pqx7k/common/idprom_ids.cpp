// Data only: one row per product.
#include "idprom_ids.h"

#include "swd_records.h"

namespace pqx7k {

// Card type and FPGA id together are the key, and the first match wins, so a repeated pair would
// hide the later row. Line cards have no rows here and go through the tables below.
const IdRow kIdRows[] = {
    {SWD_CARD_TYPE_RP, 0x986FEB, 27065, "PQX7K-RP-E1"},
    {SWD_CARD_TYPE_RP, 0x1168153, 21000, "PQX7K-RP-A1"},
    {SWD_CARD_TYPE_RP, 0x1423741, 21014, "PQX7K-RP-A2"},
    {SWD_CARD_TYPE_RP, 0x1573247, 27024, "PQX7K-RP-E2"},
    {SWD_CARD_TYPE_RP, 0x15813136, 27059, "PQX7K-RP-E3"},
    {SWD_CARD_TYPE_FC, 0x1466281, 27003, "PQX7K-FC-S8"},
    {SWD_CARD_TYPE_FC, 0x1466282, 27002, "PQX7K-FC-S4"},
    {SWD_CARD_TYPE_FC, 0x1466283, 27043, "PQX7K-FC-S16"},
    {SWD_CARD_TYPE_FC, 0x11596586, 27037, "PQX7K-FC-E8"},
    {SWD_CARD_TYPE_FC, 0x12057579, 27042, "PQX7K-FC-E16"},
    {SWD_CARD_TYPE_SC, 0x1232039, 21005, "PQX7K-SC"},
};
const size_t kIdRowCount = sizeof kIdRows / sizeof kIdRows[0];

// Neither text contains the other, so PQX7K-LC-36H is not taken for an older PID.
const char *const kLcFamilyWord = "PQX7K-LC";
const char *const kLcOlderPrefix = "PQX-LC";
const char *const kPlaceholderChassisSerial = "PQX00000000";

// Searched by ASIC count and by board type, so both columns must stay unique.
const LcVariant kLcVariants[] = {
    {2, 27006, "PQX7K-LC-36H"},
    {6, 27000, "PQX7K-LC-48H"},
    {1, 27001, "PQX7K-LC-18H"},
};
const size_t kLcVariantCount = sizeof kLcVariants / sizeof kLcVariants[0];

// PQX-LC36-FH also occurs inside PQX-LC36-FHS, so the FPGA id has to pick the row before the older
// text is looked for.
const LcRename kLcRenames[] = {
    {0x1601000, "PQX-LC36-FH", "PQX7K-LC36-FH"},
    {0x1601001, "PQX-LC36-FHS", "PQX7K-LC36-FHS"},
    {0x80744254, "PQX-LC24-QH", "PQX7K-LC24-QH"},
    {0x90744254, "PQX-LC24-QHS", "PQX7K-LC24-QHS"},
};
const size_t kLcRenameCount = sizeof kLcRenames / sizeof kLcRenames[0];

const IdRow *id_row(uint32_t card_type, uint32_t fpga_id) {
    for (const auto &r : kIdRows)
        if (r.card_type == card_type && r.fpga_id == fpga_id) return &r;
    return nullptr;
}
// Compared as int, so a negative count matches no row and gives null.
const LcVariant *lc_variant_by_asics(int asics) {
    for (const auto &v : kLcVariants)
        if (int(v.asics) == asics) return &v;
    return nullptr;
}
const LcVariant *lc_variant_by_board(uint32_t board) {
    for (const auto &v : kLcVariants)
        if (v.board == board) return &v;
    return nullptr;
}
// Null means the card's PID is not subject to renaming.
const LcRename *lc_rename(uint32_t fpga_id) {
    for (const auto &r : kLcRenames)
        if (r.fpga_id == fpga_id) return &r;
    return nullptr;
}

} // namespace pqx7k
