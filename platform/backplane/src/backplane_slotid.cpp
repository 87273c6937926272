/*
 * Slot numbers are translated through a range table one way and read back from the node id's slot
 * field the other; both functions return 22 before writing any output.
 */
#include "backplane_slotid.h"

namespace {
struct Range {
    uint32_t first, last, type;
};
constexpr Range kRanges[] = {
    {1, 16, BACKPLANE_SLOT_TYPE_LC},
    {21, 26, BACKPLANE_SLOT_TYPE_FC},
    {27, 28, BACKPLANE_SLOT_TYPE_RP},
    {29, 30, BACKPLANE_SLOT_TYPE_SC},
};
} // namespace

extern "C" int interpret_backplane_slotid(uint32_t backplane_slot, uint32_t, uint32_t *slot_id, uint32_t *slot_type,
                                          uint32_t *index) {
    if (!slot_id || backplane_slot > BACKPLANE_SLOT_MAX) return 22;
    uint32_t type = BACKPLANE_SLOT_TYPE_NONE, idx = 0;
    // Ranges are inclusive and disjoint, so at most one matches: slot 28 gives RP, index 1, while
    // 17 matches none and still succeeds as NONE with index 0.
    for (const Range &r : kRanges)
        if (backplane_slot >= r.first && backplane_slot <= r.last) {
            type = r.type;
            idx = backplane_slot - r.first;
        }
    *slot_id = backplane_slot;
    if (slot_type) *slot_type = type;
    if (index) *index = idx;
    return 0;
}

extern "C" int extract_backplane_slotid(nodeid_t id, uint32_t *backplane_slot) {
    if (!backplane_slot || id.slot_num > BACKPLANE_SLOT_MAX || id.sub != 0) return 22;
    *backplane_slot = id.slot_num;
    return 0;
}
