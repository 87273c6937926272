/*
 * The trust-anchor access service "pqx7700_trz_srv_plugin" on its "TRZ CAPI" thread: chip resets,
 * pass-through writes and reads and mailbox exchanges for the card's own processes, through
 * hardware-abstraction slots 57 to 60. Every request is answered; a non-zero status says the
 * operation was not performed (README).
 */
#ifndef SWD_TRZ_SERVICE_H
#define SWD_TRZ_SERVICE_H

#include <stdint.h>

#include "levm.h"
#include "pqx7700_trz_srv_plugin_capi_server.h"
#include "swd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Trace points of the service (a block of its own). */
#define SWD_TP_BASE_TRZ 2160

/* The slots' types (slots 57 to 60 of the hardware-abstraction table). */
typedef int (*hal_trz_reset_device_fn)(char *errbuf, uint32_t size, swd_card_info_t *card);
typedef int (*hal_trz_platform_read_fn)(uint32_t a, uint32_t b, swd_card_info_t *card, uint8_t *buf, uint16_t len,
                                        uint16_t *got);
typedef int (*hal_trz_platform_write_fn)(char *errbuf, uint32_t size, swd_card_info_t *card, const uint8_t *data,
                                         uint16_t len);
typedef int (*hal_trz_mailbox_read_fn)(char *errbuf, uint32_t size, uint16_t wlen, const uint8_t *wdata,
                                       uint16_t rlen, uint8_t *rbuf, uint16_t *got);

/* Request limits and the statuses of requests the service does not perform (a failed chip
 * operation answers with the slot's own code). */
#define SWD_TRZ_READ_MAX 1000u
#define SWD_TRZ_MBX_READ_MAX 2048u
#define SWD_TRZ_MBX_WRITE_MIN 4u
#define SWD_TRZ_WRITE_MAX 65535u
enum {
    SWD_TRZ_ST_NOMEM = 12,     /* no buffer for the answer */
    SWD_TRZ_ST_INVALID = 22,   /* length or data refused */
    SWD_TRZ_ST_NOTSUP = 95,    /* the card has no such operation (its slot is NULL) */
    SWD_TRZ_ST_SHUTDOWN = 108, /* the card or its VM is shutting down */
};

/* Starts the service thread once: 0 (also when it was started before), or the thread creation's
 * error. */
int swd_trz_service_start(void);
void *slotwarden_trz_capi_server_thread(void *arg);

void swd_trz_connect_cb(pqx7700_trz_srv_plugin_client_handle *c, pqx7700_trz_srv_plugin_server_handle *s,
                        int32_t status);
void swd_trz_disconnect_cb(pqx7700_trz_srv_plugin_client_handle *c, int32_t status);
void swd_trz_error_cb(pqx7700_trz_srv_plugin_client_handle *c, pqx7700_trz_srv_plugin_server_handle *s, int32_t code);
void swd_trz_write_req_cb(pqx7700_trz_srv_plugin_client_handle *c, vidl_pqx7700_trz_srv_plugin_write_req_msg *m,
                          uint32_t xid);
void swd_trz_read_req_cb(pqx7700_trz_srv_plugin_client_handle *c, vidl_pqx7700_trz_srv_plugin_read_req_msg *m,
                         uint32_t xid);
void swd_trz_reset_req_cb(pqx7700_trz_srv_plugin_client_handle *c, vidl_pqx7700_trz_srv_plugin_reset_req_msg *m,
                          uint32_t xid);
void swd_trz_mbx_read_req_cb(pqx7700_trz_srv_plugin_client_handle *c,
                             vidl_pqx7700_trz_srv_plugin_mbx_read_req_msg *m, uint32_t xid);

/* For tests: the service's loop once it serves (NULL before), where it listens (0, or -1 before),
 * and the number of connected clients (read on the service's loop). */
levm_t *swd_trz_service_loop(void);
int swd_trz_service_endpoint(vidl_vipc_endpoint *ep);
int swd_trz_connected_clients(void);

#ifdef __cplusplus
}
#endif
#endif
