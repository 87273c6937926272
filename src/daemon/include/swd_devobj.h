/*
 * Sensor device objects: one per hardware model present on a card whose sensors are served by
 * outside chip drivers (card flag 0x20), built at start-up (swd_devobj_init) and kept for the
 * daemon's life. The hardware-abstraction sensor slots find an object by hardware model.
 */
#ifndef SWD_DEVOBJ_H
#define SWD_DEVOBJ_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef SWD_DEVOBJ_DEFINED
#define SWD_DEVOBJ_DEFINED
/* A device object's configuration, filled from the sensor record before every operation. */
typedef struct swd_devobj_cfg {
    uint32_t kind; /* 0 voltage, 1 current, 2 temperature, 3 other */
    uint8_t i2c_mux;
    uint16_t scale_word;
    uint32_t dev_instance, ctrl_reg, ctrl2_reg, data_reg, data2_reg, address;
    uint8_t direct; /* 1 when the sensor's direction is 0 */
    uint16_t channel, multiplier, divider;
    uint32_t pd_data, ratio_word;
    uint8_t rov_active;
} swd_devobj_cfg_t;

struct swd_devobj;
/* The operations of an object; one its driver lacks is NULL. */
typedef struct swd_devobj_ops {
    int (*read)(struct swd_devobj *obj, uint32_t *value);
    int (*margin)(struct swd_devobj *obj, uint32_t value);
    int (*set_nominal)(struct swd_devobj *obj, uint32_t millivolts);
} swd_devobj_ops_t;

typedef struct swd_devobj {
    uint32_t hw_model;
    uint8_t instance, i2c_mux;
    uint32_t ctrl_reg, data_reg, ctrl2_reg, data2_reg, address, reserved;
    uint16_t path;
    uint8_t eid[70]; /* the sensor's inventory EID */
    void *lock;
    const swd_devobj_ops_t *ops;
    struct swd_devobj *next;
    uint16_t nominal;
    swd_devobj_cfg_t cfg;
    void *drv; /* the chip driver's object (devobj.h) */
} swd_devobj_t;
#endif

/* Lock cache node: the lock found for a hardware model. */
typedef struct swd_devobj_mutex {
    uint32_t hw_model;
    uint32_t ctrl_reg;
    uint32_t path;
    pthread_mutex_t *lock;
    struct swd_devobj_mutex *next;
} swd_devobj_mutex_t;

/* The call-out table that hardware-abstraction slot 37 gave, handed to every chip driver. */
extern const void *swd_common_callout_vft;

/* Builds the path-lock tree, the device objects and the lock cache into the control block. */
void swd_devobj_init(void);
/* Frees what swd_devobj_init built and clears the control block's fields. The daemon keeps them
 * for its life; a test that builds them again releases them first. */
void swd_devobj_release(void);
/* The device object of a hardware model, or NULL. */
swd_devobj_t *swd_devobj_find(uint32_t hw_model);
/* Most sensor records one start-up reads from the inventory; entries beyond are traced and left. */
enum { SWD_DEVOBJ_MAX_EIDS = 1024 };

#ifdef __cplusplus
}
#endif
#endif
