/*
 * Platform-local service client stand-in: tells a process its node's IPv4 address and node id.
 * Here the node is the simulated card the process plays: the address is $SWD_NODE_ADDR (the
 * card's own loopback address, as the transport uses it; 127.0.0.1 when unset), the node id is
 * rack 0 and the card's slot from "<simulation root>/card.conf" (slot 0 without a root).
 * Every callback runs on the handle's loop. Tests drive the service with platform_local_drive_*.
 */
#ifndef PLATFORM_LOCAL_H
#define PLATFORM_LOCAL_H

#include <stdint.h>

#include "nodeid.h"

#ifdef __cplusplus
extern "C" {
#endif

struct levm;
typedef struct platform_local_handle *platform_local_handle_t;

typedef struct platform_local_hi_msg {
    char client_name[64];
} platform_local_hi_msg_t;
typedef struct platform_local_reg_req {
    uint32_t reserved;
} platform_local_reg_req_t;
typedef struct platform_local_ip_address_msg {
    uint32_t ipv4; /* host order */
} platform_local_ip_address_msg_t;
typedef struct platform_local_nodeid_msg {
    nodeid_t nodeid;
} platform_local_nodeid_msg_t;

typedef void (*platform_local_connect_cb_t)(platform_local_handle_t h, int error);
typedef void (*platform_local_disconnect_cb_t)(platform_local_handle_t h, int reason);
typedef void (*platform_local_error_cb_t)(platform_local_handle_t h, int code);
typedef void (*platform_local_ip_reg_resp_cb_t)(platform_local_handle_t h, int rc);
typedef void (*platform_local_ip_address_cb_t)(platform_local_handle_t h, const platform_local_ip_address_msg_t *msg);
typedef void (*platform_local_nodeid_reg_resp_cb_t)(platform_local_handle_t h, int rc);
/* status non-zero: the service could not give the node id (msg is then NULL). */
typedef void (*platform_local_nodeid_cb_t)(platform_local_handle_t h, const platform_local_nodeid_msg_t *msg,
                                           void *ctx, int status);

typedef struct platform_local_callbacks {
    platform_local_connect_cb_t connect;
    platform_local_disconnect_cb_t disconnect;
    platform_local_error_cb_t error;
    platform_local_ip_reg_resp_cb_t ip_reg_resp;
    platform_local_ip_address_cb_t ip_address;
    platform_local_nodeid_reg_resp_cb_t nodeid_reg_resp;
    platform_local_nodeid_cb_t nodeid;
} platform_local_callbacks_t;

/* flags must be 0. 0, or a negative errno value. */
long platform_local_handle_create(platform_local_handle_t *h, struct levm *loop, int flags);
/* Call on the handle's loop thread (or while its loop does not run). */
void platform_local_handle_destroy(platform_local_handle_t h);
long platform_local_set_callbacks(platform_local_handle_t h, const platform_local_callbacks_t *cbs);
/* The connect callback follows on the loop. 0, or a negative errno value. */
long platform_local_connect(platform_local_handle_t h, int flags);
/* Introduces the client by name. 0, or -ENOTCONN. */
long platform_local_client_hi(platform_local_handle_t h, const platform_local_hi_msg_t *hi);
/* Registrations: the response callback, then the current value, follow on the loop; every later
 * change of the value is delivered too. 0, or -ENOTCONN. */
long platform_local_register_for_my_ip_address(platform_local_handle_t h, const platform_local_reg_req_t *req, int flags);
long platform_local_register_for_my_nodeid(platform_local_handle_t h, const platform_local_reg_req_t *req, int flags);

/* ---- Driver, for tests ---------------------------------------------------------------------- */

/* Sets the node's address / node id and delivers it to every registered handle (also when it
 * did not change: the service may repeat itself). Returns the number of handles it was queued for. */
int platform_local_drive_ip_address(uint32_t ipv4);
int platform_local_drive_nodeid(nodeid_t id);
/* Delivers a node-id callback with a failure status. */
int platform_local_drive_nodeid_failure(int status);
int platform_local_drive_disconnect(int reason);
/* Makes the next "create" or "connect" fail with -err. */
void platform_local_drive_fail_next(const char *step, int err);
/* The last client name given by platform_local_client_hi ("" before). */
const char *platform_local_drive_client_name(void);
/* Forgets pending failures and driver-set values (back to the environment's). */
void platform_local_drive_reset(void);

#ifdef __cplusplus
}
#endif
#endif
