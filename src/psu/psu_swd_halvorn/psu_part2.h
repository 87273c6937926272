// The operations of the plug-in's second half (status decode, LEDs, the "PWR" diagnostics
// service, firmware requests) that the first half calls.
#pragma once

#include <cstdint>

#include "psu_swd_halvorn.h"

extern "C" {
// Status decode of one supply (notify: report changes to the client): the last status read's
// result, or PSU_RC_SKIPPED when the pass is not due or an upgrade holds the supply.
uint64_t halvorn_psu_update_pem_fault_status(uint32_t psu, uint32_t notify);
uint64_t halvorn_psu_decode_status(uint32_t psu, uint32_t notify);
// The supply's OK and Fail LEDs from its words; force shows the state at once, else a change shows
// once it has lasted a minute of updates. From any thread: off the plug-in's loop the update is
// queued to it. The number of LED records looked at.
int halvorn_psu_plugin_sync_led_state(uint32_t psu, uint32_t force);
// sync with force, as insertion and readiness want it.
void halvorn_psu_force_leds(uint32_t psu);
// The diagnostics service on the plug-in's loop (0 or the server library's code); its deactivation.
int halvorn_psu_vdui_capi_server_init(struct levm *loop);
void halvorn_psu_vdui_deactivate_service(void);
// Reports to the service's client.
uint64_t halvorn_psu_vdui_capi_notify_oir_event(uint32_t psu, uint32_t presence, uint32_t send, void *record);
uint64_t halvorn_psu_vdui_capi_notify_pem_eid_data(uint32_t psu);
uint64_t halvorn_psu_vdui_capi_push_sensor_data(uint32_t type, uint32_t count);
uint64_t halvorn_psu_vdui_capi_update_temp_threshold(psu_sensor_info_t *rec);
uint64_t halvorn_psu_vdui_capi_notify_sensor_status(psu_sensor_info_t *rec, uint32_t status);
// An LED's state to the LED client (the supply's status words with it).
void halvorn_psu_vdui_capi_notify_led_status(psu_sensor_info_t *led, uint32_t psu, uint32_t state);
// Firmware: the upgrade status of one FPD item to the client.
void halvorn_psu_fpd_notify_status(uint32_t psu, uint32_t item);
// Whether an upgrade of one of the supply's FPD items is requested or running.
bool halvorn_psu_any_fpd_in_progress(uint32_t psu);
// The supply index of a slot id from the chassis inventory, or -1.
int32_t halvorn_psu_plugin_is_pem_slot(int32_t slot_id);
// Set by the service when a client sends a polling configuration.
extern uint8_t check_access;
}
