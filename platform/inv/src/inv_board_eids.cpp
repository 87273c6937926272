// Entries the boards' own descriptions list: the external alarm-contact ports of the fixed system
// board that has them (type 6, class 10, subtype 45; the port number is the entry's instance).
// Data only.
#include "inv.h"

namespace {
constexpr inv_eid_t port(uint16_t n, const char (&path)[16]) {
    inv_eid_t e{6, 10, 45, 0, n, {}};
    for (unsigned i = 0; i < sizeof path; i++) e.path[i] = path[i];
    return e;
}
constexpr inv_eid_data_t port_data(uint8_t n, const char (&name)[16]) {
    inv_eid_data_t d{};
    for (unsigned i = 0; i < sizeof name; i++) d.name[i] = name[i];
    d.instance = n;
    return d;
}
} // namespace

extern "C" const inv_board_eid_t inv_board_eids[] = {
    {0x60020206, port(1, "alarm-contact/1"), port_data(1, "Alarm Contact 1")},
    {0x60020206, port(2, "alarm-contact/2"), port_data(2, "Alarm Contact 2")},
    {0x60020206, port(3, "alarm-contact/3"), port_data(3, "Alarm Contact 3")},
    {0x60020206, port(4, "alarm-contact/4"), port_data(4, "Alarm Contact 4")},
};
extern "C" const unsigned inv_board_eids_size = sizeof(inv_board_eids) / sizeof(inv_board_eids[0]);
