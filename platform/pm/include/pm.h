/*
 * Process-manager client stand-in. The process manager starts every managed process with its
 * restart count; here the launcher passes it in the environment variable PM_PROC_RESPAWN_COUNT
 * (a decimal number; anything else counts as 0, the first start after boot).
 *
 * A client handle lives on one event loop: every callback runs on that loop's thread. The process
 * manager itself is played by the driver below: tests call pm_drive_* in the process; a launcher
 * writes one-line commands to the datagram socket "<run dir>/pm_<process>.sock" that a connected
 * handle opens ("role N NAME", "update TYPE", "update-null", "liveness", "disconnect", "error CODE")
 * and reads the answers the client gave, one line each, from "<run dir>/pm_<process>.log". The
 * run directory is the trace rings' (vtrace_run_dir).
 */
#ifndef PM_H
#define PM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PM_RESPAWN_ENV "PM_PROC_RESPAWN_COUNT"

/* Restart count of this process, set when the library is loaded. */
extern uint32_t __proc_total_respawn;

/* Re-reads the environment (tests, and processes that change it before the client starts).
 * Returns the new count. */
uint32_t pm_reload_respawn_count(void);

/* ---- Client ---------------------------------------------------------------------------------- */

struct levm;
struct vtrace_ring;
typedef struct pm_handle *pm_handle_t;

#define PM_SERVICE_NAME_LEN 64

typedef struct pm_service_control_msg {
    uint32_t role;
    char service_name[PM_SERVICE_NAME_LEN];
} pm_service_control_msg_t;

typedef struct pm_accept_role_msg {
    char service_name[PM_SERVICE_NAME_LEN];
    uint32_t role;
} pm_accept_role_msg_t;

typedef struct pm_process_update_event_msg {
    uint32_t event_type; /* 0: none given */
} pm_process_update_event_msg_t;

typedef struct pm_process_update_event_resp {
    uint32_t event_type;
    uint32_t result;     /* 1 handled, 2 failed */
} pm_process_update_event_resp_t;

typedef void (*pm_connect_cb_t)(pm_handle_t h, int error);
typedef void (*pm_disconnect_cb_t)(pm_handle_t h, int failed);
typedef void (*pm_error_cb_t)(pm_handle_t h, int code);
typedef void (*pm_service_control_cb_t)(pm_handle_t h, const pm_service_control_msg_t *req, uint32_t id);
typedef void (*pm_liveness_cb_t)(pm_handle_t h, int *answer);
/* msg is NULL when the process manager sent an event without its record. */
typedef void (*pm_process_update_event_cb_t)(pm_handle_t h, const pm_process_update_event_msg_t *msg, uint32_t id);

/* flags must be 0. 0, or -1 (loop NULL, no memory, or a failure the driver asked for). */
int pm_handle_create(pm_handle_t *h, struct levm *loop, int flags);
/* Call on the handle's loop thread (or while its loop does not run). */
void pm_handle_destroy(pm_handle_t h);
/* 0, or -1. */
int pm_set_vtrace_parent_handle(pm_handle_t h, struct vtrace_ring *parent);
int pm_register_connect_cb(pm_handle_t h, pm_connect_cb_t cb);
int pm_register_disconnect_cb(pm_handle_t h, pm_disconnect_cb_t cb);
int pm_register_error_cb(pm_handle_t h, pm_error_cb_t cb);
int pm_register_service_control_cb(pm_handle_t h, pm_service_control_cb_t cb);
int pm_register_liveness_cb(pm_handle_t h, pm_liveness_cb_t cb);
int pm_register_process_update_event_cb(pm_handle_t h, pm_process_update_event_cb_t cb);
/* Connects to the process manager; the connect callback follows on the loop. 0, or -1. */
int pm_connect(pm_handle_t h, int flags);
/* Answers a service-control request. 0, or -1 (not connected). */
int pm_service_accept_role(pm_handle_t h, const pm_accept_role_msg_t *answer, int flags, uint32_t id);
/* Answers an update event with count (1) response records. 0, or -1. */
int pm_process_update_event_response(pm_handle_t h, const pm_process_update_event_resp_t *resp, int count,
                                     int flags, uint32_t id);

/* ---- Driver: the process manager's side, for tests -------------------------------------------- */

/* Every delivery goes to each connected handle and runs on its loop; each returns the number of
 * handles it was queued for. ids are handed out by the driver, from 1. */
int pm_drive_role(uint32_t role, const char *service_name, uint32_t *id_out);
int pm_drive_update_event(uint32_t event_type, uint32_t *id_out);
/* An update event without its record (the client's callback gets NULL). */
int pm_drive_update_event_null(uint32_t *id_out);
int pm_drive_liveness(void);
int pm_drive_disconnect(int failed);
int pm_drive_error(int code);

/* What the clients sent back, in order. */
typedef enum { PM_ANSWER_ACCEPT_ROLE = 1, PM_ANSWER_UPDATE_RESPONSE = 2, PM_ANSWER_LIVENESS = 3 } pm_answer_kind_t;
typedef struct pm_answer {
    pm_answer_kind_t kind;
    uint32_t id;
    uint32_t value;    /* role, update event type, liveness answer */
    uint32_t result;   /* update response result */
    char service_name[PM_SERVICE_NAME_LEN];
} pm_answer_t;
size_t pm_drive_answer_count(void);
/* 0, or -1 when fewer answers were given. */
int pm_drive_answer(size_t index, pm_answer_t *out);
/* Waits (real time, up to timeout_ms) until at least n answers were given. 0, or -1. */
int pm_drive_wait_answers(size_t n, uint32_t timeout_ms);
/* Waits until n handles are connected. 0, or -1. */
int pm_drive_wait_connected(size_t n, uint32_t timeout_ms);
/* Makes the next call of one client step fail: "create", "vtrace", "connect", "accept", "respond". */
void pm_drive_fail_next(const char *step);
/* Forgets answers and pending failures (handles stay). */
void pm_drive_reset(void);

#ifdef __cplusplus
}
#endif
#endif
