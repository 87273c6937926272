/*
 * MTS messaging client stand-in: a process binds a service access point (SAP) and receives the
 * payloads sent to it. Every callback runs on the handle's loop. The sending side is played by
 * the driver (mts_drive_*), for tests and launchers in the same process.
 */
#ifndef MTS_H
#define MTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct levm;
typedef struct mts_server_handle *mts_server_handle_t;

#define MTS_PAYLOAD_MAX 4096u

typedef struct mts_bind_req {
    uint32_t sap;
} mts_bind_req_t;

/* The payload belongs to the stand-in and is valid during the callback only. */
typedef struct mts_recv_info_msg {
    uint32_t sap;
    const uint8_t *payload;
    uint32_t payload_size;
} mts_recv_info_msg_t;

typedef struct mts_server_callbacks {
    void (*connect)(mts_server_handle_t h, int error);
    void (*disconnect)(mts_server_handle_t h);
    void (*error)(mts_server_handle_t h, int code);
    void (*recv_info)(mts_server_handle_t h, const mts_recv_info_msg_t *msg);
} mts_server_callbacks_t;

/* flags must be 0. 0, or a negative errno value. */
long mts_server_handle_create(mts_server_handle_t *h, struct levm *loop, int flags);
/* Call on the handle's loop thread (or while its loop does not run). */
void mts_server_handle_destroy(mts_server_handle_t h);
long mts_server_set_callbacks(mts_server_handle_t h, const mts_server_callbacks_t *cbs);
/* The connect callback follows on the loop. 0, or a negative errno value. */
long mts_server_connect(mts_server_handle_t h, int flags);
/* Binds the SAP: payloads sent to it from now on are delivered. 0, -ENOTCONN, or -EINVAL. */
long mts_server_bind_req(mts_server_handle_t h, const mts_bind_req_t *req, int flags);

/* The chassis's way in, for a launcher or `swd_sim fault ROOT SLOT mts SAP HEX`: a connected
 * handle listens on the datagram socket "<run dir>/mts_<process name>.sock". A datagram holds the
 * SAP (4 bytes, host order) and then the payload (at most MTS_PAYLOAD_MAX bytes); it is delivered
 * on the handle's loop when the handle bound that SAP, else dropped, as is a malformed one. The
 * path, or NULL when the handle has no socket. */
const char *mts_chassis_socket_path(mts_server_handle_t h);

/* ---- Driver --------------------------------------------------------------------------------- */

/* Sends a payload (at most MTS_PAYLOAD_MAX bytes) to every handle bound to sap; the number of
 * handles it was queued for, or -1 for a payload too large. */
int mts_drive_send(uint32_t sap, const void *payload, uint32_t size);
/* Waits (real time) until n handles are bound to sap. 0, or -1. */
int mts_drive_wait_bound(uint32_t sap, size_t n, uint32_t timeout_ms);
int mts_drive_disconnect(void);
int mts_drive_error(int code);
/* Makes the next "create", "connect" or "bind" fail with -err. */
void mts_drive_fail_next(const char *step, int err);
void mts_drive_reset(void);

#ifdef __cplusplus
}
#endif
#endif
