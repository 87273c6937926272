/*
 * Sensor library entry: die temperature of one switch-ASIC slice through the bound
 * hardware-abstraction table's sensor read (slot 16).
 *
 * The sensor request and the entity id are records of the platform inventory library; only the
 * members this library fills are named here.
 */
#ifndef SWD_SENSOR_LIB_H
#define SWD_SENSOR_LIB_H

#include <stddef.h>
#include <stdint.h>

#include "swd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct swd_hal_vft;

/* One type/subtype/instance level of an entity id. */
typedef struct inv_frwl_tsi {
    uint32_t type;
    uint32_t subtype;
    uint32_t instance;
} inv_frwl_tsi_t;

/* Administration-plane entity id (40 bytes); the level list belongs to the holder. */
typedef struct inv_frwl_eid {
    uint32_t type;
    uint32_t node;
    uint32_t card_index;
    uint32_t reserved[3];
    inv_frwl_tsi_t *tsi;
    uint32_t tsi_count;
    uint32_t presence;
} inv_frwl_eid_t;

#define SWD_SENSOR_NAME_MAX 48
#define SWD_SENSOR_HW_MODEL_SLICE_DIE 148
#define SWD_SLICE_MAX 8

/* Sensor request handed to the sensor read (304 bytes). */
typedef struct inv_sensor_req {
    inv_frwl_eid_t eid;
    char name[56];
    uint32_t hw_model;
    uint32_t dev_value[4];
    uint8_t reserved[188];
} inv_sensor_req_t;
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
SWD_STATIC_ASSERT(sizeof(inv_frwl_eid_t) == 40, "entity id is 40 bytes");
SWD_STATIC_ASSERT(sizeof(inv_sensor_req_t) == 304, "sensor request is 304 bytes");
#endif

/* Slot 16 as this library calls it. */
typedef int (*swd_hal_get_sensor_value_fn)(void *sensor, uint32_t card_type, void *dev_ctx, uint32_t *value);

/* Stores the table for later reads and returns it. */
struct swd_hal_vft *swd_sensor_lib_init(struct swd_hal_vft *hal);

/* 0 with *temperature; 22 for a slice outside 0..7, a NULL pointer or no bound table; 12 when the
 * entity id cannot be copied; otherwise what the sensor read returned. A reading of 0 is taken
 * once more. The reason goes to reason (size bytes). */
int iofpga_slice_get_temperature(int slice, int *temperature, void *dev_ctx, uint32_t hw_model, uint32_t dev1,
                                 uint32_t dev2, uint32_t dev3, uint32_t dev4, uint32_t card_type,
                                 const inv_frwl_eid_t *eid, char *reason, uint32_t size);

#ifdef __cplusplus
}
#endif
#endif
