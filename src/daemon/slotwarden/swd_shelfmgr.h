/* The master RP's shelf-manager client: orderly card shutdowns on the main loop. */
#ifndef SWD_SHELFMGR_H
#define SWD_SHELFMGR_H

#include <stdint.h>

#include "levm.h"
#include "sm.h"
#include "swd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SWD_TP_BASE_SHELFMGR 1760
#define SWD_TP_END_SHELFMGR 1800

void swd_shelfmgr_start(levm_t *loop);
void swd_shelfmgr_stop(void);
/* 0, or 22 when not connected, the card's location is not a node-id text or the send fails. */
int swd_shelfmgr_req_card_graceful_shutdown(swd_card_info_t *card, uint32_t reason, const char *text);
int swd_shelfmgr_req_card_shutdown(swd_card_info_t *card, uint32_t reason, const char *text);
void swd_shelfmgr_card_graceful_shutdown_cb(sm_handle_t h, const sm_card_shutdown_resp_t *resp, int last, int status,
                                            void *ctx);
void swd_shelfmgr_card_shutdown_cb(sm_handle_t h, const sm_card_shutdown_resp_t *resp, int last, int status, void *ctx);
/* For tests: 1 between the connect and the disconnect callbacks. */
int swd_shelfmgr_is_connected(void);

#ifdef __cplusplus
}
#endif
#endif
