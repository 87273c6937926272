/*
 * Card polling and interrupt threads, and the MTS client: hardware arbitration, card presence
 * and POST codes polled every 100 ms, the build's interrupt handlers run on threads of their own
 * (UIO mode) or fed from MTS payloads (MTS mode).
 */
#ifndef SWD_INTR_H
#define SWD_INTR_H

#include <stdint.h>

#include "levm.h"
#include "mts.h"
#include "slotwarden_rack_capi_server.h"
#include "swd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Trace points of this area (block of its own, clear of the shared table's areas). */
#define SWD_TP_BASE_INTR 840

#define SWD_MTS_SAP 2047u
#define SWD_POLL_PERIOD_MS 100u
/* The RP board that reads presence and POST codes itself instead of hearing them from an SC. */
#define SWD_BOARD_TYPE_SELF_PRESENCE 0x69B9u

void slotwarden_init_iofpga_interrupt_thread(swd_cb_t *cb, uint32_t flags);
void *swd_iofpga_intr_poll_thread(void *arg);
void *swd_intr_polling_thread(void *arg);
void *iofpga_brd_interrupt_handler_thread(void *instance);

/* Sets the shutdown flag and waits for the poll thread ("IOFPGA Interrupt" or "INTR POLLING") to
 * end: no polling runs once this returns. Any thread but the poll thread itself. */
void swd_intr_stop_polling(void);
/* Waits for the per-instance threads: only for a build whose handler returns (tests). */
void swd_intr_join_handler_threads(void);

void swd_poll_hw_arb(void);
void swd_poll_presence_map(void);
void swd_poll_post_codes(void);
void swd_apply_presence_diff(uint32_t current);

void swd_mts_client_start(levm_t *loop);
void swd_mts_connect_cb(mts_server_handle_t h, int error);
void swd_mts_disconnect_cb(mts_server_handle_t h);
void swd_mts_error_cb(mts_server_handle_t h, int code);
void swd_mts_recv_info_cb(mts_server_handle_t h, const mts_recv_info_msg_t *msg);

/* The sends to the master RP that polling makes. They run on the main loop, the rack-scope
 * client's own: the main thread may replace or destroy the client between two polls. Replaceable
 * for tests. */
typedef struct swd_intr_rack_sends {
    int (*sync_my_cardinfo)(void *client, const vidl_cardinfo *msg);
    int (*presence_change)(uint32_t map);
    int (*post_code_change)(uint32_t slot, uint32_t code);
} swd_intr_rack_sends_t;
extern swd_intr_rack_sends_t swd_intr_rack_sends;

/* Thread creation of start-up (replaceable for tests: a failure takes the fatal path). */
typedef int (*swd_intr_thread_create_fn)(void *(*body)(void *), void *arg);
extern swd_intr_thread_create_fn swd_intr_thread_create;

/* ---- Provided by other parts ---------------------------------------------------------------- */

/* Rack-scope service: its presence-change handler, run on the service's loop (the main loop while
 * the service has none), and the post onto that loop (1: the service has no loop). */
void swd_rack_notify_card_presence_change_cb(slotwarden_rack_client_handle *c, vidl_card_presence_map_msg *msg);
int swd_rack_service_post(void (*fn)(void *), void *arg);
/* Rack-scope client: one-way sends to the master RP; 0 or the stub's error. */
int swd_rack_client_send_presence_change(uint32_t map);
int swd_rack_client_send_post_code_change(uint32_t slot, uint32_t code);

#ifdef __cplusplus
}
#endif
#endif
