/*
 * Shelf-manager client stand-in: a process asks the shelf manager to shut a card down, gracefully
 * or forcibly, and gets one response per request on its loop. The shelf manager is played by the
 * driver (sm_drive_*): it records every request and answers each at once with the result set by
 * sm_drive_set_result (default: a record with status 0, callback status 0).
 */
#ifndef SM_H
#define SM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct levm;
typedef struct sm_handle *sm_handle_t;

typedef struct sm_card_shutdown_req {
    uint32_t rack_num;
    uint32_t slot_num;
    uint32_t reason_code;
    char reason[128];
    char requester_name[32];
    char requester_location[32];
} sm_card_shutdown_req_t;

typedef struct sm_card_shutdown_resp {
    uint8_t has_status; /* 0: the record carries no status */
    int32_t status;     /* 0 done */
} sm_card_shutdown_resp_t;

typedef void (*sm_connect_cb_t)(sm_handle_t h, int result, void *ctx);
typedef void (*sm_disconnect_cb_t)(sm_handle_t h);
typedef void (*sm_error_cb_t)(sm_handle_t h, int code);
/* resp is NULL when status (the service's own) is non-zero; ctx is the request's. */
typedef void (*sm_response_cb_t)(sm_handle_t h, const sm_card_shutdown_resp_t *resp, int last, int status, void *ctx);

/* flags must be 0. 0, or a negative errno value. */
long sm_handle_create(sm_handle_t *h, struct levm *loop, int flags);
/* Call on the handle's loop thread (or while its loop does not run). */
void sm_handle_destroy(sm_handle_t h);
long sm_set_connect_callback(sm_handle_t h, sm_connect_cb_t cb);
long sm_set_disconnect_callback(sm_handle_t h, sm_disconnect_cb_t cb);
long sm_set_error_callback(sm_handle_t h, sm_error_cb_t cb);
long sm_set_response_card_graceful_shutdown_callback(sm_handle_t h, sm_response_cb_t cb);
long sm_set_response_card_shutdown_callback(sm_handle_t h, sm_response_cb_t cb);
/* The connect callback follows on the loop. 0, or a negative errno value. */
long sm_connect(sm_handle_t h, int flags);
long sm_disconnect(sm_handle_t h, int flags);
/* 0 once the request is taken (its response follows on the loop), -ENOTCONN, -EINVAL. */
long sm_card_graceful_shutdown(sm_handle_t h, const sm_card_shutdown_req_t *req, void *ctx);
long sm_card_shutdown(sm_handle_t h, const sm_card_shutdown_req_t *req, void *ctx);

/* ---- Driver --------------------------------------------------------------------------------- */

typedef struct sm_drive_request {
    int graceful;
    sm_card_shutdown_req_t req;
} sm_drive_request_t;
size_t sm_drive_request_count(void);
/* 0, or -1 when fewer requests were made. */
int sm_drive_request(size_t index, sm_drive_request_t *out);
/* How the next requests are answered: a record with has_status/status, or callback status
 * capi_status (non-zero: no record). */
void sm_drive_set_result(int has_status, int status, int capi_status);
/* Waits (real time) until n handles are connected. 0, or -1. */
int sm_drive_wait_connected(size_t n, uint32_t timeout_ms);
int sm_drive_disconnect(void);
int sm_drive_error(int code);
/* Makes the next "create", "connect" or "request" fail with -err. */
void sm_drive_fail_next(const char *step, int err);
/* Forgets requests, results and failures. */
void sm_drive_reset(void);

#ifdef __cplusplus
}
#endif
#endif
