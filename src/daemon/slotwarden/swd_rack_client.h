/*
 * The rack-scope client of a card that is not the master RP: card-information sync, chassis and
 * master card information, OIR information on a standby RP, the system controller's presence map
 * and POST codes, and the master's relayed margining accesses. Runs on the main loop.
 */
#ifndef SWD_RACK_CLIENT_H
#define SWD_RACK_CLIENT_H

#include <stdint.h>

#include "levm.h"
#include "slotwarden_rack_capi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SWD_TP_BASE_RACK_CLIENT 1700
#define SWD_TP_END_RACK_CLIENT 1760

void swd_rack_client_start(levm_t *loop);
void swd_rack_client_stop(void);
int swd_rack_client_send_presence_change(uint32_t map);
int swd_rack_client_send_post_code_change(uint32_t slot, uint32_t code);

void swd_rack_client_connect_cb(slotwarden_rack_handle *h, int32_t status, void *ctx);
void swd_rack_client_disconnect_cb(slotwarden_rack_handle *h, int32_t status, void *ctx);
void swd_rack_client_error_cb(slotwarden_rack_handle *h, int32_t code);
void swd_rack_ds_ep_filter_cb(slotwarden_rack_handle *h, const vidl_ds_service_entry *entries, uint32_t count);
void swd_rack_client_sync_my_cardinfo_done_cb(slotwarden_rack_handle *h, vidl_swd_req_ack_msg *m, uint8_t last,
                                              int32_t status, void *ctx);
void swd_rack_client_cardinfo_cb(slotwarden_rack_handle *h, vidl_cardinfo_msg *m, uint8_t last, int32_t status,
                                 void *ctx);
void swd_rack_client_chassisinfo_cb(slotwarden_rack_handle *h, vidl_chassisinfo_msg *m, uint8_t last, int32_t status,
                                    void *ctx);
void swd_rack_client_set_bios_boot_mode_cb(slotwarden_rack_handle *h, vidl_bios_boot_mode_msg *m);
void swd_rack_client_oir_info_cb(slotwarden_rack_handle *h, vidl_oir_info_msg *m, uint8_t last, int32_t status,
                                 void *ctx);
void swd_rack_client_remote_dev_peek_cb(slotwarden_rack_handle *h, vidl_dev_peek_msg *m, uint32_t xid);
void swd_rack_client_remote_dev_poke_cb(slotwarden_rack_handle *h, vidl_dev_poke_msg *m, uint32_t xid);

#ifdef __cplusplus
}
#endif
#endif
