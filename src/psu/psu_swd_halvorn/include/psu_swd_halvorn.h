/*
 * Power-supply plug-in of the fixed-chassis family (and the hybrid route processor): entry,
 * shared state, bus access and conversions, presence and inventory, identification. Results are
 * 0 or a composed 64-bit code (PSU_RC_*); bus-level calls also return 22, -1 or the bus layer's
 * code.
 */
#ifndef PSU_SWD_HALVORN_H
#define PSU_SWD_HALVORN_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "inv.h"
#include "swd_plugin.h"
#include "ysm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* class << 60 | 0x01019CB << 32 | 0xCA1 << 20 | 0x008 << 8 | reason */
#define PSU_RC(cls, reason) (((uint64_t)(cls) << 60) | (0x01019CBull << 32) | (0xCA1ull << 20) | (0x008ull << 8) | (reason))
/* Worked value: class 1 and reason 0x01 compose to 0x101019CBCA100801, so the class is the top hex
   digit and the reason the lowest byte. The remaining digits are the same in each PSU_RC_* code. */
#define PSU_RC_SKIPPED PSU_RC(1, 0x01)       /* not master, not due, rebuild failed, refused during an upgrade */
#define PSU_RC_INVALID PSU_RC(4, 0x02)       /* bad argument or PSU index; bus read failed */
#define PSU_RC_NO_TRACE PSU_RC(3, 0x04)
#define PSU_RC_NO_THREAD PSU_RC(4, 0x05)
#define PSU_RC_NO_TIMER PSU_RC(4, 0x06)
#define PSU_RC_INVENTORY PSU_RC(4, 0x07)
#define PSU_RC_EID PSU_RC(3, 0x09)
#define PSU_RC_ABSENT PSU_RC(4, 0x0a)
/* Returned in place of a transfer while halvorn_psu_any_fpd_in_progress reports an upgrade on that
   supply. The bus is not touched and no output value is written, so a caller can simply try again
   later. */
#define PSU_RC_FPD_BUSY PSU_RC(4, 0x0b)

#define PSU_MAX 4
#define PSU_SENSOR_TYPES 6
/* These numbers are also the indexes into sensor_cnt[] and sensors[] of a supply.
   halvorn_psu_read_sensor_val accepts temperature, voltage, current and fan records and answers 22
   for power and LED. */
enum { PSU_SENSOR_TEMP = 0, PSU_SENSOR_VOLT = 1, PSU_SENSOR_CURR = 2, PSU_SENSOR_POWER = 3, PSU_SENSOR_FAN = 4,
       PSU_SENSOR_LED = 5 };

/* PSU record flags */
#define PSU_F_PEM_INV 0x1u
#define PSU_F_INIT 0x10000u
#define PSU_F_IDPROM_TRIED 0x20000u
#define PSU_F_SW_READY 0x40000u
#define PSU_F_IDPROM_VALID 0x100000u
#define PSU_F_FW_VER 0x200000u

/* Sensor record state bits */
#define PSU_S_VALID 0x1u
#define PSU_S_POLL 0x2u
#define PSU_S_FORCE 0x4u
#define PSU_S_UPDATED 0x10u
#define PSU_S_NO_EID_DATA 0x2000000u
#define PSU_S_READ_ERR_REPORTED 0x4000000u

/* One sensor (or LED) of a supply. */
typedef struct psu_sensor_info {
    inv_frwl_eid_t eid;
    uint32_t state;
    /* More than a label: a voltage sensor whose name contains "Output" is converted as an output
       voltage with a fixed exponent. Renaming such a sensor changes the scale of its readings. */
    char name[50];
    uint32_t poll_tick;
    uint32_t hysteresis;
    uint32_t poll_rate;
    int32_t low_in_soak;
    uint32_t type;
    uint32_t led;
    /* 7-bit address, without the read/write bit; the packet error code is computed over it shifted
       left by one, so 0x58 enters as 0xB0. */
    int32_t dev_addr;
    uint32_t psu;
    int32_t value;
    uint32_t margin;
    uint32_t err_flags;
    uint32_t last_status;
    /* Rewritten from the chassis table on each sensor read by psu_pmbus_access_adjust, so values
       put here by hand do not last if the supply has a row. */
    uint32_t bus_inst, ctrl_reg, data_reg;
    uint32_t bus_id;
    uint32_t command;
    /* The value 1 on a voltage sensor makes a read select PMBus page 1 first and page 0
       afterwards. The hybrid chassis's read path ignores it. */
    int32_t page;
    /* Borrowed pointer, looked up once while it is null and then kept. All records on one bus
       master get the same mutex; a record without one is refused by the bus calls. */
    pthread_mutex_t *lock;
    uint32_t fan_pwm;
    uint8_t thresholds_ready;
    uint32_t path[5]; /* arbiter kind, address; multiplexer kind, address, channel */
} psu_sensor_info_t;

/* One field-programmable device of a supply. */
typedef struct psu_fpd_info {
    uint32_t client_requested;
    uint32_t state;           /* 0 idle, 1 requested, 2 running, 3 done, 5 failed */
    uint32_t upgradable;
    uint64_t changed_ms;
    uint32_t run_major, run_minor;
    uint32_t sec_major, sec_minor;
    uint32_t progress;
    uint32_t blocked;
    inv_frwl_eid_t eid;
    uint32_t req_major, req_minor;
    char path[256];
    char name[25];
    uint8_t zero;
    uint8_t dev_id;
    uint8_t psu;
    uint8_t index;
} psu_fpd_info_t;

/* One supply slot. */
typedef struct psu_pem_info {
    uint32_t flags;
    int32_t slot_id;
    uint32_t err_chk_tick;
    inv_frwl_eid_t eid;
    /* The vendor value 6 changes conversions: the default output-voltage divisor becomes 512
       instead of 2048, and on four-slot chassis the fan exponent comes from the reading instead of
       being fixed at 5. */
    uint8_t present, input_ok, output_ok, vendor;
    /* Length of the sensors[] array at the same index. The loops over it test the pointer as well,
       since a count alone does not prove the array exists. */
    uint16_t sensor_cnt[PSU_SENSOR_TYPES];
    psu_sensor_info_t *sensors[PSU_SENSOR_TYPES];
    /* Selects the number format of the readings in convert_reading, so it has to be set before
       sensor values can be trusted to have the right scale. */
    uint32_t fru_type;
    char serial[12];
    char pid[19];
    uint8_t idprom[256];
    uint32_t hw_major, hw_minor;
    uint32_t err_fan_cnt;
    inv_parser_hdl_t *inv;
    uint32_t hw_events, faults, warnings, misc;
    uint32_t hours_used;
    uint8_t fpd_cnt;
    psu_fpd_info_t *fpd;
    uint32_t sim_fault;
    int32_t soak;
    int32_t reported;
    uint8_t standby, dc, skip_decode, cycles, post_fpd, alarm_soaking;
} psu_pem_info_t;

/* The plug-in's state, one per process. */
typedef struct psu_cb {
    swd_plugin_ctx_t *ctx;
    struct levm *loop;
    int32_t role;
    uint32_t node_ip;
    uint8_t nodeid_ready;
    vtrace_hdl_t tr_main, tr_err, tr_info;
    inv_parser_hdl_t *chassis_inv;
    struct mgd_timer_tree *tree;
    struct mgd_timer_leaf *leaf[4];
    uint32_t interval[4];
    void *client[5];
    psu_pem_info_t *pem;
    uint32_t pem_cnt;
    uint8_t service_active;
    uint8_t hw_init_done;
    uint8_t armed;            /* master work started (presence, identification) */
    pthread_mutex_t fpd_mutex; /* recursive */
} psu_cb_t;

extern psu_cb_t psu_cb;
extern uint32_t fpga_version;
extern pid_t psu_tid; /* the plug-in thread */
/* Outer lock of the hybrid chassis's supply path. It is taken before the controller's own lock and
   released after it; code that needs both must keep that order or risk a deadlock. */
extern pthread_mutex_t g_psu_i2c_lock;

/* ---- Entry and operations (registry ABI, swd_plugin.h) ------------------------------------- */
uint64_t halvorn_psu_swd_plugin_init(swd_plugin_ctx_t *ctx);
extern const swd_plugin_vft_t halvorn_psu_plugin_vft;
void halvorn_psu_plugin_ready_signal_to_client(uint32_t psu, void *record);

/* ---- Bus access, conversions, control -------------------------------------------------------- */
void psu_pmbus_access_adjust(uint32_t psu, psu_sensor_info_t *rec);
/* Hands back the raw register, without conversion. The type must be 40 or 41 and the length 1 to
   4; *value is written on success alone. */
uint64_t halvorn_psu_read_hw_register(uint32_t psu, uint32_t type, uint32_t command, uint32_t length, uint32_t *value);
/* The type is ignored and a length of 0 is allowed. A nonzero pec does not compute anything: the
   caller must already have put the code into data and counted it in length. */
uint64_t halvorn_psu_write_hw_register(uint32_t psu, uint32_t type, uint32_t command, uint32_t length, uint32_t data,
                                       uint32_t pec);
/* Voltages and currents come back in thousandths, temperatures and fan speeds in whole units. On
   an error *value keeps its old content. */
uint64_t halvorn_psu_read_sensor_val(psu_sensor_info_t *rec, int32_t *value);
uint64_t halvorn_psu_write_sensor_val(psu_sensor_info_t *rec, uint32_t value, uint32_t command, uint32_t length);
uint64_t halvorn_psu_clear_fault(uint32_t psu, uint32_t pec);
/* Mode 0 only switches on, mode 1 only switches off, and any other mode switches off, waits a
   second and switches on again. */
uint64_t halvorn_psu_power_cycle(uint32_t psu, uint32_t pec, uint32_t mode);
/* Returns the number of supplies, whether or not the writes succeeded; failures show up in the
   trace. */
uint32_t halvorn_psu_set_all_fans_speed(uint32_t duty);
/* False means a bad index or no usable bus access. A failed model read still gives true, as does
   an upgrade in progress. */
bool halvorn_pem_fpd_is_hw_model_supported(uint32_t psu);
void halvorn_psu_dump_pem_power(uint32_t psu);
int swd_read_psu_idprom_vorra(uint32_t psu, uint8_t *buf, uint32_t len, char *err, uint32_t errlen);
/* With vout set, exponent is a positive count of binary places to divide by, so 11 means raw /
   2048. With vout 0, a negative exponent means that it is taken from the reading itself. */
int32_t halvorn_psu_adjust_rx_value(uint32_t raw, int32_t exponent, int32_t multiplier, int32_t vout);
/* Here vout_exponent carries its sign, so -9 divides by 512, the opposite convention to
   halvorn_psu_adjust_rx_value. Zero selects LINEAR11, so an output voltage with exponent 0 cannot
   be expressed. */
int32_t psu_linear_to_value(uint32_t raw, int32_t multiplier, int32_t vout_exponent);
int32_t psu_linear_convert_signed(uint32_t raw, int32_t multiplier, int32_t vout_exponent);
int32_t psu_linear_convert_unsigned(uint32_t raw, int32_t multiplier, int32_t vout_exponent);
/* Running code: start with *crc at 0 and feed the bytes in wire order. A null crc is ignored. */
void psu_pec_crc8_update(uint8_t byte, uint8_t *crc);

/* ---- Presence and inventory ---------------------------------------------------------------- */
void halvorn_update_pem_presence(uint32_t initial, uint32_t interrupt, uint32_t psu);
uint8_t halvorn_is_pem_active(uint32_t psu);
uint64_t halvorn_psu_swd_plugin_oir_notif(swd_plugin_ctx_t *ctx, int32_t slot_id, uint32_t presence);
uint64_t halvorn_psu_plugin_init_hw(uint32_t psu, uint32_t deinsert);
uint64_t halvorn_psu_plugin_init_chassis_lvl_inv(void);
uint64_t halvorn_psu_plugin_init_pem_lvl_inv(uint32_t psu);
uint64_t halvorn_psu_swd_plugin_oir_reinit(uint32_t psu);

/* ---- Identification -------------------------------------------------------------------------- */
uint64_t halvorn_pem_get_idprom_info(uint32_t psu);
bool halvorn_pem_pid_matches_fru_type(uint32_t psu);
void halvorn_psu_read_mfr_revision(uint32_t psu);
void halvorn_pem_get_fw_version(uint32_t psu, uint32_t notify);
void halvorn_pem_set_dual_fw_version(uint32_t psu, uint32_t version, uint32_t notify);
int is_halvorn_oc_delta_psu(uint32_t psu);
int is_new_2kw_bellpower_fw(uint32_t psu);
int is_psu_daxel_family_type(uint32_t psu);
int is_psu_daxel_family_H7_type(uint32_t psu);

/* ---- Syslog records (facility "PSU", category "LIBRARY") ------------------------------------ */
extern const ysm_msg_rec_t ysm_msg_rec_psu_idprom_read_failure;
extern const ysm_msg_rec_t ysm_msg_rec_psu_invalid_data_in_idprom;
extern const ysm_msg_rec_t ysm_msg_rec_psu_invalid_idprom_content;
extern const ysm_msg_rec_t ysm_msg_rec_psu_pm_fault_set_by_test_tool;
extern const ysm_msg_rec_t ysm_msg_rec_psu_pm_not_inserted_properly;
extern const ysm_msg_rec_t ysm_msg_rec_psu_pm_not_supported;
extern const ysm_msg_rec_t ysm_msg_rec_psu_pm_under_persistent_fault;
const ysm_msg_rec_t *ysm_msg_rec_psu_idprom_read_failure_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_psu_invalid_data_in_idprom_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_psu_invalid_idprom_content_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_psu_pm_fault_set_by_test_tool_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_psu_pm_not_inserted_properly_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_psu_pm_not_supported_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_psu_pm_under_persistent_fault_getfn(void);

#ifdef __cplusplus
}
#endif
#endif
