/*
 * Backplane slot-id library: converts between backplane slot numbers (0-31) and the slot field of
 * node ids. The modular chassis numbers line cards 1-16, fabric cards 21-26, RPs 27-28 and system
 * controllers 29-30; the node-id slot number equals the backplane slot.
 */
#ifndef BACKPLANE_SLOTID_H
#define BACKPLANE_SLOTID_H

#include <stdint.h>

#include "nodeid.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BACKPLANE_SLOT_MAX 31u

enum { BACKPLANE_SLOT_TYPE_NONE = 0, BACKPLANE_SLOT_TYPE_LC = 1, BACKPLANE_SLOT_TYPE_FC = 2,
       BACKPLANE_SLOT_TYPE_RP = 3, BACKPLANE_SLOT_TYPE_SC = 4 };

/* Backplane slot -> node-id slot number; slot_type and index (position among the slots of that
 * type, from 0) are optional outputs. 0, or 22 for a slot above 31 or a NULL slot_id. */
int interpret_backplane_slotid(uint32_t backplane_slot, uint32_t rack_type, uint32_t *slot_id,
                               uint32_t *slot_type, uint32_t *index);
/* Node id -> backplane slot. 0, or 22 when the node id names no backplane slot. */
int extract_backplane_slotid(nodeid_t id, uint32_t *backplane_slot);

#ifdef __cplusplus
}
#endif
#endif
