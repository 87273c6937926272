/*
 * Node-scope sensor service: per client and sensor one record (swd_sensor_ctx), polled once a second
 * on the service's thread "VDUI NODE CAPI" through hardware-abstraction slot 16 and reported to the
 * client by the diagnostics service. The sensor slots (16, 17) read the record to reach the device.
 */
#ifndef SWD_SENSOR_SERVICE_H
#define SWD_SENSOR_SERVICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef SWD_SENSOR_CTX_DEFINED
#define SWD_SENSOR_CTX_DEFINED
typedef struct swd_sensor_ctx {
    uint8_t eid[40];
    char name[56];
    uint32_t poll_interval, delta, value;
    int32_t readings[5];
    uint32_t report_type, last_value, hw_event, last_hw_event, poll_state, sensor_type;
    uint16_t tick, poll_count;
    uint32_t board_type, fault_flags, last_fault_flags, fail_bits, min_high, min_low;
    uint16_t min_high_count, min_low_count;
    uint32_t hw_model, pd_data, ratio_word;
    uint16_t instance, channel, direction;
    uint16_t multiplier, divider;
    uint32_t dev_instance, ctrl_reg, data_reg, ctrl2_reg, data2_reg, address;
    uint32_t power_domain;
    uint16_t rov_flag, rov_pending;
    uint32_t rov_op, rov_pct;
    uint32_t rov_data;
    uint8_t i2c_mux;
    void *description;
    uint16_t scale_word;
    uint8_t skip;
    uint16_t hi_thres_count, lo_thres_count, hi_delta_count, lo_delta_count;
    uint16_t dm2_poll;
    uint32_t dm2_flag, confirm;
    struct swd_sensor_ctx *next;
} swd_sensor_ctx;
#endif

enum { SWD_VDUI_CLIENTS = 5 };
/* Most sensor records one client may hold; a configuration beyond it is answered with failure. */
enum { SWD_VDUI_MAX_SENSORS = 512 };

/* Starts the service thread (fatal when it cannot be created). */
void slotwarden_vdui_node_service_start(void);

/* Pieces the thread runs, for tests that drive the service without its thread: set the server up
 * on a loop (0, or non-zero when the server cannot be made or activated), run one poll tick, and
 * release every client and record. */
int swd_vdui_node_setup(struct levm *loop);
void swd_vdui_poll_tick(void);
void swd_vdui_node_teardown(void);
/* Opens the card's power-management-bus path (arbiter and mux) under the hardware-access lock. */
void swd_pmb_pca_ltc_setup(void);
/* Mean of five over readings[0..4] (readings[4] the latest). */
int32_t swd_sensor_mean5(swd_sensor_ctx *r);
void swd_sensor_check_thresholds(swd_sensor_ctx *r);
/* Records of a client slot by sensor type (1 temperature, 2 voltage, 3 current); NULL when none. */
swd_sensor_ctx *swd_vdui_client_sensors(int slot, int sensor_type);

#ifdef __cplusplus
}
#endif
#endif
