/*
 * The daemon's fault-manager glue: declares and clears the daemon's own faults (reload requests,
 * external alarm inputs, FPGA single-event upsets) with the platform's fault manager.
 */
#ifndef SLOTWARDEN_FM_H
#define SLOTWARDEN_FM_H

#include <stdbool.h>
#include <stdint.h>

#include "fm_lib.h"
#include "inv.h"
#include "levm.h"
#include "vtrace.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SWD_FM_CPU_FIVR_FAULT = 0,
    SWD_FM_EXT_ALARM_0 = 1,
    SWD_FM_EXT_ALARM_1 = 2,
    SWD_FM_EXT_ALARM_2 = 3,
    SWD_FM_EXT_ALARM_3 = 4,
    SWD_FM_CPU_ERR = 5,
    SWD_FM_IOFPGA_SEU = 6,
    SWD_FM_DBFPGA_SEU = 7,
    SWD_FM_MIFPGA_SEU = 8,
} swd_fm_fault_id_t;

#define SWD_FM_FAULT_TYPE 10
#define SWD_FM_XML "slotwarden_lib_fm.xml"
#define SWD_FM_COMPONENT "slotwarden_fm"
#define SWD_FM_EXT_ALARMS 4
/* How long an alarm input's first fault waits for the inventory service's answer (ms). */
#define SWD_FM_INV_WAIT_MS 5000

/* errbuf: 256 bytes. 0, 16, 19, 22 or 66. */
int slotwarden_fm_pre_init(levm_t *loop, vtrace_hdl_t parent, const char *location, char *errbuf);
void slotwarden_fm_update_self_loc(uint32_t rack, uint32_t slot);
int slotwarden_fm_post_reg(uint32_t address);
int slotwarden_fm_fault_report(fm_lib_fault_data_t *data, uint32_t fault_type, uint32_t fault_tag, uint32_t slot,
                               const char *location);
int slotwarden_self_reload_via_fm(uint32_t fault_id, const char *reason);
/* Blocks on the alarm input's first use until the inventory service answers (bounded): never call
 * it on the loop given to slotwarden_fm_pre_init. */
int slotwarden_ext_fm_fault(uint32_t input, bool raise, uint8_t severity, const char *reason, void *inv_desc);
int slotwarden_seu_fm_fault(uint32_t fault_id, const char *reason, uint32_t slot, const char *location);
int slotwarden_seu_fm_fault_clear(uint32_t slot, const char *location);
const char *slotwarden_fault_id_to_str(uint32_t fault_id);
int slotwarden_fm_setup_fru_eid(frwl_eid_t *eid, uint32_t rack, uint32_t slot);
void free_tsi(frwl_eid_t *eid);
int slotwarden_fm_get_eid(uint32_t input, void *inv_desc);
int slotwarden_fm_inv_capi_init(levm_t *loop);
void slotwarden_fm_inv_connect_cb(inv_capi_hdl_t h);
void slotwarden_fm_inv_resp_port_attribute_cb(inv_capi_hdl_t h, const inv_port_attribute_t *attr);

#ifdef __cplusplus
}
#endif
#endif
