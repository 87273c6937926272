/*
 * On-board failure logging manager client stand-in. A process registers slots for logging
 * services and sends text lines to them; every answer arrives on the handle's loop.
 *
 * The manager is played by the driver (obfl_drive_*): it records every request and answers each
 * at once, by default as a healthy manager does (registration done with a fresh client id and
 * error code 0, every line logged); tests script other answers, disconnects and endpoint lists.
 */
#ifndef OBFL_MGR_H
#define OBFL_MGR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct levm;
typedef struct obfl_mgr_handle *obfl_mgr_handle_t;

/* A slot's entity id: no type/subtype/instance levels. */
typedef struct obfl_mgr_eid {
    uint32_t type;
    uint32_t node;
    uint32_t card_index;
    uint32_t reserved;
} obfl_mgr_eid_t;

typedef struct obfl_mgr_svc_regn_req {
    uint32_t version;
    int64_t tod_sec;
    obfl_mgr_eid_t target;
    obfl_mgr_eid_t requester;
    uint8_t flag;
    uint32_t msn;
    char svc_name[32];
    uint32_t svc_type;
    char client_name[32];
    uint32_t client_num;
} obfl_mgr_svc_regn_req_t;

typedef struct obfl_mgr_log_str_req {
    uint32_t version;
    int64_t tod_sec;
    obfl_mgr_eid_t eid;
    uint32_t client_id;
    uint8_t flag;
    uint32_t msn;
    uint32_t svc_type;
    const char *text; /* copied by obfl_mgr_log_str */
} obfl_mgr_log_str_req_t;

typedef struct obfl_mgr_svc_regn_done {
    uint32_t client_id;
    uint32_t svc_type;
    uint64_t err_code;
    uint32_t msn;
} obfl_mgr_svc_regn_done_t;

typedef struct obfl_mgr_svc_unregn_done {
    uint32_t svc_type;
} obfl_mgr_svc_unregn_done_t;

typedef struct obfl_mgr_log_str_done {
    uint64_t err_code;
} obfl_mgr_log_str_done_t;

/* An endpoint the directory service advertises for the manager, as the directory carries it: the
 * receiver decodes the endpoint (vidl_vipc_endpoint_decode_ext, vipc.h). */
typedef struct obfl_mgr_ds_entry {
    uint32_t scope;          /* 1 rack, 2 system, 3 local */
    const uint8_t *endpoint; /* an encoded vidl_vipc_endpoint */
    uint64_t endpoint_size;
    uint32_t attr_count;
    uint32_t cl_name;
} obfl_mgr_ds_entry_t;
/* The endpoint a handle connects to by default. */
#define OBFL_MGR_DEFAULT_IP 0x7F000001u
#define OBFL_MGR_DEFAULT_PORT 5720

typedef void (*obfl_mgr_connect_cb_t)(obfl_mgr_handle_t h, uint32_t code);
typedef void (*obfl_mgr_disconnect_cb_t)(obfl_mgr_handle_t h, uint32_t status);
typedef void (*obfl_mgr_error_cb_t)(obfl_mgr_handle_t h, int code);
/* answer is NULL when capi_err is non-zero; slot is the request's. */
typedef void (*obfl_mgr_svc_regn_done_cb_t)(obfl_mgr_handle_t h, const obfl_mgr_svc_regn_done_t *answer,
                                            uint32_t capi_err, uint32_t slot);
typedef void (*obfl_mgr_svc_unregn_done_cb_t)(obfl_mgr_handle_t h, const obfl_mgr_svc_unregn_done_t *answer,
                                              uint32_t capi_err, uint32_t slot);
typedef void (*obfl_mgr_log_str_done_cb_t)(obfl_mgr_handle_t h, const obfl_mgr_log_str_done_t *answer,
                                           uint32_t capi_err, uint32_t slot);
typedef void (*obfl_mgr_ds_endpoint_filter_cb_t)(obfl_mgr_handle_t h, const obfl_mgr_ds_entry_t *entries,
                                                 uint32_t count);

/* flags must be 0. 0, or a negative errno value. */
long obfl_mgr_handle_create(obfl_mgr_handle_t *h, struct levm *loop, int flags);
/* Call on the handle's loop thread (or while its loop does not run). */
void obfl_mgr_handle_destroy(obfl_mgr_handle_t h);
long obfl_mgr_set_connect_callback(obfl_mgr_handle_t h, obfl_mgr_connect_cb_t cb);
long obfl_mgr_set_disconnect_callback(obfl_mgr_handle_t h, obfl_mgr_disconnect_cb_t cb);
long obfl_mgr_set_error_callback(obfl_mgr_handle_t h, obfl_mgr_error_cb_t cb);
long obfl_mgr_set_svc_regn_done_callback(obfl_mgr_handle_t h, obfl_mgr_svc_regn_done_cb_t cb);
long obfl_mgr_set_svc_unregn_done_callback(obfl_mgr_handle_t h, obfl_mgr_svc_unregn_done_cb_t cb);
long obfl_mgr_set_ds_endpoint_filter_callback(obfl_mgr_handle_t h, obfl_mgr_ds_endpoint_filter_cb_t cb);
long obfl_mgr_set_log_str_done_callback(obfl_mgr_handle_t h, obfl_mgr_log_str_done_cb_t cb);
/* The connect callback follows on the loop. 0 when the attempt started, or a negative errno. A
 * connect that succeeds is followed by the directory's list of the manager: one entry, local
 * scope, the handle's endpoint (as a directory answers a new subscriber). */
long obfl_mgr_connect(obfl_mgr_handle_t h, int flags);
/* 0 once the request is taken (its answer follows on the loop), -ENOTCONN, -EINVAL. */
long obfl_mgr_svc_registration(obfl_mgr_handle_t h, const obfl_mgr_svc_regn_req_t *req, uint32_t slot);
long obfl_mgr_log_str(obfl_mgr_handle_t h, const obfl_mgr_log_str_req_t *req, uint32_t slot);
/* 1 while connected. */
int obfl_mgr_is_connected(obfl_mgr_handle_t h);
/* The transport of the handle (folded into the handle here): the remote endpoint it is connected
 * to (0, or -ENOTCONN with none), a disconnect made by the client (0; no disconnect callback
 * follows: the client knows), and a connect to another endpoint (0 when connected; the connect
 * callback follows with code 0). */
int obfl_mgr_get_remote_endpoint(obfl_mgr_handle_t h, uint32_t *ip, uint16_t *port);
long obfl_mgr_disconnect(obfl_mgr_handle_t h);
long obfl_mgr_connect_with_endpoint(obfl_mgr_handle_t h, uint32_t ip, uint16_t port, int flags);

/* ---- Driver --------------------------------------------------------------------------------- */

/* Builds a manager error code: class in bits 60-63, the manager's constant part, code in 0-19. */
uint64_t obfl_drive_error_code(uint32_t cls, uint32_t code);

typedef struct obfl_drive_request {
    int is_log;                 /* 0 registration, 1 log line */
    uint32_t slot;
    obfl_mgr_svc_regn_req_t regn;
    obfl_mgr_log_str_req_t log; /* text points into the driver's copy, valid until the reset */
} obfl_drive_request_t;
size_t obfl_drive_request_count(void);
/* 0, or -1 when fewer requests were made. */
int obfl_drive_request(size_t index, obfl_drive_request_t *out);
/* How the next registrations are answered: the error code (client ids still given), or
 * transport error capi_err (non-zero: no answer record). Default 0, 0. */
void obfl_drive_set_regn_answer(uint64_t err_code, uint32_t capi_err);
/* How the next log lines are answered. Default 0, 0. */
void obfl_drive_set_log_answer(uint64_t err_code, uint32_t capi_err);
/* The connect callback's code for the next connects (default 0). */
void obfl_drive_set_connect_code(uint32_t code);
/* Waits (real time) until n handles are connected. 0, or -1. */
int obfl_drive_wait_connected(size_t n, uint32_t timeout_ms);
/* Delivers to every connected handle; the number of handles reached. */
int obfl_drive_disconnect(uint32_t status);
int obfl_drive_error(int code);
/* The directory's endpoint list, to every handle's filter callback (entries copied, endpoints as
 * given: tests pass malformed ones too); the number reached. */
int obfl_drive_endpoints(const obfl_mgr_ds_entry_t *entries, uint32_t count);
/* The remote endpoint of the newest connected handle: 0, or -1 with none. */
int obfl_drive_endpoint(uint32_t *ip, uint16_t *port);
/* Connects every disconnected handle again (the manager is back); the number reached. */
int obfl_drive_reconnect(void);
/* Makes the next "create", "connect", "connect_endpoint", "disconnect", "registration" or "log"
 * fail with -err. */
void obfl_drive_fail_next(const char *step, int err);
/* Forgets requests, answers and failures. */
void obfl_drive_reset(void);

#ifdef __cplusplus
}
#endif
#endif
