// Known hardware: one row per board. Data only.
#include "inv.h"

extern "C" const inv_hwinfo_t inv_hwinfo_table[] = {
    {INV_HW_TYPE_CHASSIS, 0x60010000, "PQX-7K-8-CHASSIS", "8-slot modular chassis"},
    {INV_HW_TYPE_CHASSIS, 0x60010001, "PQX-7K-16-CHASSIS", "16-slot modular chassis"},
    {INV_HW_TYPE_RP, 27000, "PQX-7K-RP", "route processor"},
    {INV_HW_TYPE_RP, 27001, "PQX-7K-RP-E", "route processor, enhanced"},
    {INV_HW_TYPE_LC, 27002, "PQX-7K-LC-36X100G", "36-port 100G line card"},
    {INV_HW_TYPE_LC, 27004, "PQX-7K-LC-48X10G", "48-port 10G line card"},
    {INV_HW_TYPE_LC, 27024, "PQX-7K-LC-36X400G", "36-port 400G line card"},
    {INV_HW_TYPE_FC, 27010, "PQX-7K-FC", "fabric card"},
    {INV_HW_TYPE_SC, 27020, "PQX-7K-SC", "system controller"},
    {INV_HW_TYPE_PEM, 0x4001, nullptr, "power supply"},
};
extern "C" const unsigned inv_hwinfo_table_size = sizeof(inv_hwinfo_table) / sizeof(inv_hwinfo_table[0]);
