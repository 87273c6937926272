// Known hardware: one row per board, as the cards of the modular family identify themselves (the
// boards and PIDs the card builds expect by FPGA id, the line-card variants and renamed line cards,
// the simulated chassis's own defaults, and the simulated fixed chassis's boards). Data only.
#include "inv.h"

extern "C" const inv_hwinfo_t inv_hwinfo_table[] = {
    {INV_HW_TYPE_CHASSIS, 0x60010000, "PQX7K-CHASSIS", "modular chassis"},
    {INV_HW_TYPE_CHASSIS, 0x60010001, "PQX-7K-16-CHASSIS", "16-slot modular chassis"},
    {INV_HW_TYPE_RP, 27065, "PQX7K-RP-E1", "route processor E1"},
    {INV_HW_TYPE_RP, 21000, "PQX7K-RP-A1", "route processor A1"},
    {INV_HW_TYPE_RP, 21014, "PQX7K-RP-A2", "route processor A2"},
    {INV_HW_TYPE_RP, 27024, "PQX7K-RP-E2", "route processor E2"},
    {INV_HW_TYPE_RP, 27059, "PQX7K-RP-E3", "route processor E3"},
    {INV_HW_TYPE_FC, 27003, "PQX7K-FC-S8", "fabric card S8"},
    {INV_HW_TYPE_FC, 27002, "PQX7K-FC-S4", "fabric card S4"},
    {INV_HW_TYPE_FC, 27043, "PQX7K-FC-S16", "fabric card S16"},
    {INV_HW_TYPE_FC, 27037, "PQX7K-FC-E8", "fabric card E8"},
    {INV_HW_TYPE_FC, 27042, "PQX7K-FC-E16", "fabric card E16"},
    {INV_HW_TYPE_SC, 21005, "PQX7K-SC", "system controller"},
    {INV_HW_TYPE_LC, 27006, "PQX7K-LC-36H", "36-port line card"},
    {INV_HW_TYPE_LC, 27000, "PQX7K-LC-48H", "48-port line card"},
    {INV_HW_TYPE_LC, 27001, "PQX7K-LC-18H", "18-port line card"},
    {INV_HW_TYPE_LC, 27010, "PQX7K-LC36-FH", "36-port line card FH"},
    {INV_HW_TYPE_LC, 27017, "PQX7K-LC24-QH", "24-port line card QH"},
    {INV_HW_TYPE_CHASSIS, 0x60010100, "HVN-2RU-CH", "fixed 2RU chassis"},
    {INV_HW_TYPE_CHASSIS, 0x60010103, "HVN-1RU-A-CH", "fixed 1RU chassis"},
    {INV_HW_TYPE_RP, 0x60020100, "HVN-2RU-RP", "fixed 2RU system board"},
    {INV_HW_TYPE_RP, 0x60020103, "HVN-1RU-RP", "fixed 1RU system board"},
    {INV_HW_TYPE_CHASSIS, 0x60010106, "HVN-1RU-B-CH", "fixed 1RU chassis with alarm contacts"},
    {INV_HW_TYPE_RP, 0x60020206, "HVN-1RU-B-RP", "fixed 1RU system board with alarm contacts"},
    {INV_HW_TYPE_PEM, 0x4001, nullptr, "power supply"},
};
extern "C" const unsigned inv_hwinfo_table_size = sizeof(inv_hwinfo_table) / sizeof(inv_hwinfo_table[0]);
