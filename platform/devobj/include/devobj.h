/*
 * Sensor chip drivers (stand-in): one `dev_<chip>_create` per hardware model, each making a driver
 * object that reads and sets its chip for the caller. Here a read answers the value scripted for
 * (hardware model, I2C address, channel) and a set is recorded, so that tests and the simulation
 * can drive and inspect them.
 */
#ifndef DEVOBJ_H
#define DEVOBJ_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Create block handed to every create function; the lock sits at byte 40. */
typedef struct dev_create_blk {
    uint8_t instance;
    uint8_t i2c_mux;
    uint16_t nominal;
    uint32_t ctrl_reg;
    uint32_t ctrl2_reg;
    uint32_t data_reg;
    uint32_t data2_reg;
    uint32_t address;
    uint32_t reserved;
    uint8_t zero[12];
    pthread_mutex_t *lock;
} dev_create_blk_t;

/* Per-access parameters the caller writes into the driver object before each operation. */
typedef struct dev_access_params {
    uint8_t kind; /* 0 voltage, 1 current, 2 temperature, 3 other */
    uint8_t i2c_mux;
    uint16_t nominal;
    uint32_t instance;
    uint32_t ctrl_reg;
    uint32_t ctrl2_reg;
    uint32_t data_reg;
    uint32_t data2_reg;
    uint32_t address;
    uint32_t direct;
    uint32_t channel;
    uint32_t multiplier;
} dev_access_params_t;

/* The bus descriptor a driver hands the call-outs (the power-device bus library's layout). */
typedef struct dev_bus_desc {
    uint8_t iofpga_inst;
    uint8_t rsvd0;
    uint8_t i2c_mux_info;
    uint8_t send_recv_byte;
    uint32_t dev_ctrl_reg;
    uint32_t dev_2nd_ctrl_reg;
    uint32_t dev_data_reg;
    uint32_t dev_rd_data_reg;
    uint32_t command;
    uint32_t dev_id;
    uint32_t dev_add;
    uint32_t rsvd1;
    uint32_t dlen;
    uint32_t data;
    pthread_mutex_t *rd_mutex;
    pthread_mutex_t *wr_mutex;
    char last_op[256];
    uint32_t pca_type, pca_addr;
    uint32_t ltc_type, ltc_addr, ltc_channel;
    uint32_t sel_type, sel_addr, sel_channel;
} dev_bus_desc_t;

/* Call-out table a card build gives every driver (read, write, master/slave read, name). */
typedef int (*dev_callout_fn)(dev_bus_desc_t *dev, char *errbuf, uint32_t size);
typedef struct dev_callout_vft {
    dev_callout_fn read, write, master_slave_read;
    const char *name;
} dev_callout_vft_t;

/* The chip protocol of these drivers: PAGE (command 0x00, one byte) selects the parameter block's
 * channel; a read is the word of command 0x8B (voltage), 0x8C (current) or 0x8D (temperature and
 * anything else); a set writes its value as the word of command 0xD0. */
enum { DEV_CMD_PAGE = 0x00, DEV_CMD_VOUT = 0x8B, DEV_CMD_IOUT = 0x8C, DEV_CMD_TEMP = 0x8D, DEV_CMD_SET = 0xD0 };

typedef struct dev_obj dev_obj_t;
typedef int (*dev_obj_op_t)(dev_obj_t *obj, uint32_t *value);

/* Operation table: read in the first slot, set (value in *value) in the third. */
enum { DEV_OBJ_OP_READ = 0, DEV_OBJ_OP_SET = 2, DEV_OBJ_OPS = 4 };

/* Driver object. Drivers keep their parameter block at byte 292 or 296 (dev_obj_param_offset). */
struct dev_obj {
    const dev_obj_op_t *ops;
    uint32_t hw_model;
    dev_create_blk_t blk;
    const void *callout;
    uint8_t body[360 - 64];
};

/* Where the parameter block of a model's driver sits (292 or 296); 0 for a model without one. */
size_t dev_obj_param_offset(uint32_t hw_model);
/* The parameter block of a driver object, NULL when its model has none. */
dev_access_params_t *dev_obj_params(dev_obj_t *obj);

typedef dev_obj_t *(*dev_create_fn)(const dev_create_blk_t *blk, const void *callout_vft);
#define DEV_OBJ_DRIVERS(X)                                                                                          \
    X(lm75) X(ltc2497) X(ltc4151) X(tmp421) X(ltc3882) X(lm25066) X(tps544x20) X(tps40422) X(tps53915) X(ir35xx)   \
    X(ds4424) X(adm1166) X(px8746) X(px8244) X(ad7416) X(max1668) X(fe3600) X(tps53819) X(max6581) X(max8651)       \
    X(pxe1331x) X(xc7z100) X(max1161x) X(adm1278) X(tps40428) X(tps53659) X(adm1266) X(ltc4282)
#define DEV_OBJ_DECLARE(chip) dev_obj_t *dev_##chip##_create(const dev_create_blk_t *blk, const void *callout_vft);
DEV_OBJ_DRIVERS(DEV_OBJ_DECLARE)
#undef DEV_OBJ_DECLARE
void dev_obj_destroy(dev_obj_t *obj);

/* ---- Stand-in control ---------------------------------------------------------------------- */
void devobj_fake_reset(void);
/* A read of (model, address, channel) answers raw with result rc. An unscripted read goes to the
 * chip through the call-outs the object was made with (EIO without them). */
void devobj_fake_set_read(uint32_t hw_model, uint32_t address, uint32_t channel, uint32_t raw, int rc);
/* A create function of that model fails (returns NULL) while set. */
void devobj_fake_fail_create(uint32_t hw_model, int fail);
/* Objects created so far, and the sets and reads seen (in order). */
unsigned devobj_fake_created(void);
unsigned devobj_fake_reads(void);
typedef struct devobj_fake_set {
    uint32_t hw_model;
    dev_access_params_t params;
    uint32_t value;
} devobj_fake_set_t;
unsigned devobj_fake_sets(devobj_fake_set_t *out, unsigned max);

#ifdef __cplusplus
}

static_assert(offsetof(dev_create_blk_t, lock) == 40, "create block lock at byte 40");
static_assert(sizeof(dev_access_params_t) == 40, "parameter block is 40 bytes");
static_assert(sizeof(dev_obj_t) >= 296 + sizeof(dev_access_params_t), "room for the parameter block");
#endif
#endif
