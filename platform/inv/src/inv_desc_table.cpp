// Entries that descriptions carry of their own: the external alarm-contact ports of the fixed
// system board that has them (type 6, class 10, subtype 45; the port number is the entry's
// instance), the power-supply slots of the fixed chassis types and the description of a power
// supply (one for every FRU type: module, firmware devices, sensors with their PMBus commands,
// LEDs). Data only.
#include "inv.h"

#include <cstring>

namespace {

constexpr uint32_t kType = 6, kContainer = 5, kModule = 6, kSensor = 8, kFpd = 9;
constexpr uint32_t kPemLo = 0xab010000, kPemHi = 0xab01ffff;

inv_desc_entry_t row(uint32_t pi, uint32_t lo, uint32_t hi, uint32_t cls, uint32_t sub, uint16_t index, const char *path,
                     const char *name, uint32_t slot_id = 0, uint8_t cmd = 0, uint8_t fpd_able = 0) {
    inv_desc_entry_t r{};
    r.pi_hw_type = pi, r.pd_lo = lo, r.pd_hi = hi;
    r.eid.type = uint8_t(kType), r.eid.cls = uint8_t(cls), r.eid.subtype = uint8_t(sub), r.eid.index = index;
    strncpy(r.eid.path, path, sizeof r.eid.path - 1);
    strncpy(r.data.name, name, sizeof r.data.name - 1);
    r.data.slot_id = slot_id, r.data.pmbus_cmd = cmd, r.data.fpd_able = fpd_able;
    r.data.flags = cmd ? INV_EID_FLAG_DEVDATA : 0;
    return r;
}
inv_desc_entry_t alarm_port(uint16_t n) {
    static const char *const kPaths[] = {"alarm-contact/1", "alarm-contact/2", "alarm-contact/3", "alarm-contact/4"};
    static const char *const kNames[] = {"Alarm Contact 1", "Alarm Contact 2", "Alarm Contact 3", "Alarm Contact 4"};
    inv_desc_entry_t r = row(INV_HW_TYPE_RP, 0x60020206, 0x60020206, 10, 45, n, kPaths[n - 1], kNames[n - 1]);
    r.data.instance = uint8_t(n);
    return r;
}
inv_desc_entry_t slot(uint32_t lo, uint32_t hi, uint16_t n) {
    static const char *const kPaths[] = {"PM0", "PM1", "PM2", "PM3"};
    return row(INV_HW_TYPE_CHASSIS, lo, hi, kContainer, 7, n, kPaths[n], kPaths[n], 100u + n);
}
inv_desc_entry_t pem(uint32_t sub, uint16_t index, const char *path, const char *name, uint8_t cmd = 0, uint8_t fpd_able = 0) {
    return row(INV_HW_TYPE_PEM, kPemLo, kPemHi, sub == 1 ? kModule : sub == 35 ? kFpd : kSensor, sub, index, path, name, 0,
               cmd, fpd_able);
}

} // namespace

extern "C" const inv_desc_entry_t inv_desc_table[] = {
    alarm_port(1), alarm_port(2), alarm_port(3), alarm_port(4),
    // Four supply slots on the four-slot chassis types, two on every other fixed chassis type.
    slot(0x60010100, 0x60010102, 0), slot(0x60010100, 0x60010102, 1), slot(0x60010100, 0x60010102, 2),
    slot(0x60010100, 0x60010102, 3),
    slot(0x60010103, 0x6001010b, 0), slot(0x60010103, 0x6001010b, 1),
    slot(0x60010200, 0x6001020d, 0), slot(0x60010200, 0x6001020d, 1),
    // A power supply.
    pem(1, 0, "PM", "Power Module"),
    pem(35, 0, "PM/fw-pri", "PM-PRI-FW", 0, 1),
    pem(35, 1, "PM/fw-sec", "PM-SEC-FW", 0, 1),
    pem(25, 0, "PM/temp-inlet", "Inlet Temperature", 0x8D),
    pem(25, 1, "PM/temp-hotspot", "Hotspot Temperature", 0x8E),
    pem(29, 0, "PM/volt-in", "Input Voltage", 0x88),
    pem(29, 1, "PM/volt-out", "Output Voltage", 0x8B),
    pem(7, 0, "PM/curr-in", "Input Current", 0x89),
    pem(7, 1, "PM/curr-out", "Output Current", 0x8C),
    pem(23, 0, "PM/power-in", "Input Power"),
    pem(23, 1, "PM/power-out", "Output Power"),
    pem(8, 0, "PM/fan0", "Fan 0 Speed", 0x90),
    pem(13, 0, "PM/led-ok", "PM OK LED"),
    pem(13, 1, "PM/led-fail", "PM Fail LED"),
};
extern "C" const unsigned inv_desc_table_size = sizeof(inv_desc_table) / sizeof(inv_desc_table[0]);
