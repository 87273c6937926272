/*
 * Diagnostics service (stand-in). A server handle lives on the caller's event loop; clients'
 * requests reach it through its callbacks and are answered with the vdui_resp_* calls; sensor,
 * LED, module and FPD data go out with the vdui_notify_* calls. A process may run several servers,
 * told apart by their service instance name. Clients of other processes connect to a server's
 * local socket (vdui_service_socket_path) with vdui_conn_*; tests may also drive clients
 * in-process through the vdui_fake_* API, which delivers each request on the server's loop and
 * captures every answer and notification as deep copies.
 */
#ifndef VDUI_H
#define VDUI_H

#include <stddef.h>
#include <stdint.h>

#include "inv.h"
#include "levm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vdui_server vdui_server_t;
typedef struct vdui_client vdui_client_t;

typedef inv_frwl_eid_t vdui_eid_t;

/* Fields the power service added to a request record: callers that name only the earlier ones
 * leave them zero. */
#ifdef __cplusplus
#define VDUI_ADDED = {}
#else
#define VDUI_ADDED
#endif
enum { VDUI_EID_LOCAL_CARD = 0xFFFE };

/* The power service reads types as the operations, second as the entity types and third as the
 * registration types. */
typedef struct vdui_eid_register_req {
    uint8_t has_header;
    uint32_t n_types;
    const uint32_t *types;    /* NULL: list missing */
    uint32_t n_second;
    const uint32_t *second;   /* NULL: list missing */
    uint32_t n_third VDUI_ADDED;
    const uint32_t *third VDUI_ADDED;  /* NULL: list missing */
} vdui_eid_register_req_t;

typedef struct vdui_config_polling {
    uint32_t mode;            /* 3: continuous */
    uint32_t n_eids, n_intervals, n_deltas;
    const vdui_eid_t *eids;   /* NULL: list missing (likewise the others) */
    const uint32_t *intervals;
    const uint32_t *deltas;
} vdui_config_polling_t;

/* Sensors (or LEDs) asked for: count, and their EIDs when the service names them (NULL: none). */
typedef struct vdui_sensor_info_query {
    uint32_t count;
    const vdui_eid_t *eids VDUI_ADDED;
} vdui_sensor_info_query_t;

/* Set sensor info: entries of an operation (8 up, 9 down, 10 reset), an EID and a percent. */
typedef struct vdui_sensor_info_entry {
    uint32_t op;
    uint8_t has_eid;
    vdui_eid_t eid;
    uint32_t percent;
} vdui_sensor_info_entry_t;
typedef struct vdui_set_sensor_info {
    uint32_t count;
    const vdui_sensor_info_entry_t *entries;  /* NULL: list missing */
} vdui_set_sensor_info_t;

/* Test operation: 11 set value (value word), 12 margin all ROV sensors, 13 ROV margin of a slice;
 * the power service's 2 fault, 3 warning (their bitmaps), 4 clear, 5 all fans' duty (value). */
typedef struct vdui_test_oper {
    uint32_t code;
    uint8_t has_eid;
    vdui_eid_t eid;
    uint32_t value;
    uint32_t margin_type;
    uint32_t percent;
    uint32_t slice;
    uint8_t has_fault_bitmap VDUI_ADDED, has_warn_bitmap VDUI_ADDED;
    uint32_t fault_bitmap VDUI_ADDED, warn_bitmap VDUI_ADDED;
} vdui_test_oper_t;

typedef struct vdui_test_oper_answer {
    vdui_eid_t eid;
    int32_t result;       /* 0, or a per-item result code */
    char error_text[512];
    uint32_t code;
    uint32_t slice;
} vdui_test_oper_answer_t;

/* Debug operation and its answer (the text only when the status is not 0). */
typedef struct vdui_debug_oper {
    uint32_t op;
} vdui_debug_oper_t;
typedef struct vdui_debug_oper_answer {
    uint32_t op;
    int32_t status;
    uint8_t has_text;
    char text[512];
} vdui_debug_oper_answer_t;

/* One sensor's data (128 bytes); has_* say which optional fields are set. zero is the precision;
 * data_type the unit code of the power service's records (2 voltage, 3 current, 4 power,
 * 6 temperature, 8 fan). */
typedef struct vdui_sensor_data {
    vdui_eid_t eid;
    uint32_t value;
    uint32_t report_type;
    uint8_t has_hw_event, has_fault_flags, reserved[2];
    uint32_t hw_event;
    uint32_t fault_flags;
    uint32_t scale;
    uint32_t zero;
    uint32_t time_sec;
    uint8_t has_data_type, has_scale, has_thresholds, reserved2;
    uint32_t data_type;
    int32_t minor_threshold, major_threshold;
    uint8_t pad[128 - 40 - 32 - 16];
} vdui_sensor_data_t;

/* One LED's state; the supply's words only where has_* is set. */
typedef struct vdui_led_data {
    vdui_eid_t eid;
    uint32_t state;
    uint8_t has_hw_event, has_fault, has_warning, reserved;
    uint32_t hw_event, fault, warning;
    uint32_t time_sec;
} vdui_led_data_t;

/* One power module's data; the optional fields only where has_* is set. */
typedef struct vdui_module_data {
    vdui_eid_t eid;
    uint32_t fru_type;
    char serial[16];
    uint32_t state;
    uint8_t has_fault, has_warning, has_hours, has_hw_version;
    uint32_t fault, warning, hours_used, hw_major, hw_minor;
    uint8_t idprom[256];
    uint32_t time_sec;
} vdui_module_data_t;

/* FPD requests of the power service: information about FPDs, and upgrades (items and operation
 * codes, 12 upgrade). */
typedef struct vdui_fpga_info_req {
    uint32_t count;
    const vdui_eid_t *eids;   /* NULL: list missing */
} vdui_fpga_info_req_t;
typedef struct vdui_fpga_set_item {
    vdui_eid_t eid;
    char path[256];
    int32_t major, minor;
} vdui_fpga_set_item_t;
typedef struct vdui_fpga_set_req {
    uint32_t n_items;
    const vdui_fpga_set_item_t *items;  /* NULL: list missing */
    uint32_t n_ops;
    const uint32_t *ops;                /* NULL: list missing */
} vdui_fpga_set_req_t;
/* One FPD's record: information answer and status report. */
typedef struct vdui_fpga_data {
    vdui_eid_t eid;
    uint32_t upgradable, state;
    uint32_t hw_major, hw_minor;
    uint32_t run_major, run_minor;
    uint32_t prog_major, prog_minor;
    uint64_t time_sec;
    uint8_t has_progress, has_error_text, has_status_text, reserved;
    uint32_t progress;
    char error_text[128];
    char status_text[128];
} vdui_fpga_data_t;

typedef void (*vdui_conn_cb)(vdui_client_t *client, int error);
typedef void (*vdui_error_cb)(vdui_server_t *server, int error_code);
typedef void (*vdui_register_cb)(vdui_client_t *client, const vdui_eid_register_req_t *req, uint32_t req_id);
typedef void (*vdui_config_polling_cb)(vdui_client_t *client, const vdui_config_polling_t *msg, uint32_t req_id);
typedef void (*vdui_set_sensor_info_cb)(vdui_client_t *client, const vdui_set_sensor_info_t *msg, uint32_t req_id);
typedef void (*vdui_get_sensor_info_cb)(vdui_client_t *client, const vdui_sensor_info_query_t *q, uint32_t req_id);
typedef void (*vdui_test_oper_cb)(vdui_client_t *client, const vdui_test_oper_t *msg, uint32_t req_id);
typedef void (*vdui_debug_oper_cb)(vdui_client_t *client, const vdui_debug_oper_t *msg, uint32_t req_id);
typedef void (*vdui_get_fpga_info_cb)(vdui_client_t *client, const vdui_fpga_info_req_t *msg, uint32_t req_id);
typedef void (*vdui_set_fpga_info_cb)(vdui_client_t *client, const vdui_fpga_set_req_t *msg, uint32_t req_id);

typedef struct vdui_attr_pair {
    uint32_t key, value;
} vdui_attr_pair_t;
typedef struct vdui_activate_params {
    const char *address;
    uint32_t transport;
    uint32_t n_pairs;
    const vdui_attr_pair_t *pairs;
} vdui_activate_params_t;

vdui_server_t *vdui_server_handle_create(levm_t *loop);
void vdui_server_handle_destroy(vdui_server_t *s);
void vdui_server_set_connect_callback(vdui_server_t *s, vdui_conn_cb cb);
void vdui_server_set_disconnect_callback(vdui_server_t *s, vdui_conn_cb cb);
void vdui_server_set_error_callback(vdui_server_t *s, vdui_error_cb cb);
void vdui_server_set_eid_register_callback(vdui_server_t *s, vdui_register_cb cb);
void vdui_server_set_eid_unregister_callback(vdui_server_t *s, vdui_register_cb cb);
void vdui_server_set_eid_config_polling_callback(vdui_server_t *s, vdui_config_polling_cb cb);
void vdui_server_set_set_sensor_info_callback(vdui_server_t *s, vdui_set_sensor_info_cb cb);
void vdui_server_set_get_sensor_info_callback(vdui_server_t *s, vdui_get_sensor_info_cb cb);
void vdui_server_set_run_test_oper_callback(vdui_server_t *s, vdui_test_oper_cb cb);
void vdui_server_set_get_led_info_callback(vdui_server_t *s, vdui_get_sensor_info_cb cb);
void vdui_server_set_set_debug_oper_callback(vdui_server_t *s, vdui_debug_oper_cb cb);
void vdui_server_set_get_fpga_info_callback(vdui_server_t *s, vdui_get_fpga_info_cb cb);
void vdui_server_set_set_fpga_info_callback(vdui_server_t *s, vdui_set_fpga_info_cb cb);
/* Names the service instance ("PWR" say); a server without one is the node's sensor service. The
 * name is letters, digits, '_' and '-', at most VDUI_INSTANCE_MAX of them. 0, EINVAL, or EBUSY once
 * active. */
enum { VDUI_INSTANCE_MAX = 31 };
int vdui_server_set_service_instance(vdui_server_t *s, const char *name);
/* Stops serving: closes the socket and drops its clients (their disconnect callback runs); the
 * handle stays and may be activated again. 0 or EINVAL. */
int vdui_server_deactivate(vdui_server_t *s);
/* Opens the instance's socket when the process has a run directory. The address is the endpoint's
 * IPv4 address. 0 (also when already active), or an errno value (EINVAL for a bad address or
 * parameters, or the injected failure). */
int vdui_server_activate(vdui_server_t *s, const vdui_activate_params_t *p);
/* The server's local socket, where clients of other processes connect (owner only); NULL while it
 * has none (not active, or no run directory). */
const char *vdui_server_socket_path(vdui_server_t *s);
/* Where a service instance (NULL or "": the process's unnamed one) of a process keeps its socket in
 * a run directory: "<run dir>/vdui_<process>.sock" or "<run dir>/vdui_<process>_<instance>.sock".
 * 0, EINVAL, or ENAMETOOLONG when it does not fit size. */
int vdui_service_socket_path(const char *run_dir, const char *process, const char *instance, char *buf, size_t size);

int vdui_resp_eid_register(vdui_client_t *c, void *answer, uint32_t n, int result, uint32_t req_id);
int vdui_resp_eid_unregister(vdui_client_t *c, void *answer, uint32_t n, int result, uint32_t req_id);
int vdui_resp_eid_config_polling(vdui_client_t *c, const int32_t *results, const vdui_eid_t *eids, uint32_t n,
                                 int result, uint32_t req_id);
int vdui_resp_set_sensor_info(vdui_client_t *c, const int32_t *results, const vdui_eid_t *eids, uint32_t n,
                              int result, uint32_t req_id);
int vdui_resp_get_sensor_info(vdui_client_t *c, const vdui_sensor_data_t *data, const int32_t *results, uint32_t n,
                              int result, uint32_t req_id);
int vdui_resp_run_test_oper(vdui_client_t *c, const vdui_test_oper_answer_t *answer, uint32_t n, int result,
                            uint32_t req_id);
int vdui_resp_get_led_info(vdui_client_t *c, const vdui_led_data_t *data, const int32_t *results, uint32_t n, int result,
                           uint32_t req_id);
int vdui_resp_set_debug_oper(vdui_client_t *c, const vdui_debug_oper_answer_t *answer, uint32_t n, int result,
                             uint32_t req_id);
int vdui_resp_get_fpga_info(vdui_client_t *c, const vdui_fpga_data_t *data, const int32_t *results, uint32_t n,
                            int result, uint32_t req_id);
int vdui_resp_set_fpga_info(vdui_client_t *c, const vdui_eid_t *eids, const int32_t *results, uint32_t n,
                            const char *text, int result, uint32_t req_id);
/* 0 when sent. */
int vdui_notify_sensor_data(vdui_client_t *c, const vdui_sensor_data_t *data, uint32_t n);
int vdui_notify_rov_eid_reapply(vdui_client_t *c, const vdui_eid_t *eid);
int vdui_notify_led_data(vdui_client_t *c, const vdui_led_data_t *data, uint32_t n);
int vdui_notify_eid_data(vdui_client_t *c, const vdui_module_data_t *data, uint32_t n);
int vdui_notify_fpga_data(vdui_client_t *c, const vdui_fpga_data_t *data, uint32_t n);
long vdui_client_get_pid(vdui_client_t *c);

/* ---- Client side (another process: a diagnostics client) --------------------------------------
 * Requests are synchronous: each waits up to timeout_ms of real time for its answer and returns
 * the answer's result (0 or -1), or an errno value above 0 (ETIMEDOUT, EPIPE, EPROTO). The
 * notifications that arrive meanwhile are kept, by kind, until read. */
typedef struct vdui_conn vdui_conn_t;
/* Kinds of notification (the vdui_notify_* call that sent it). */
enum { VDUI_NOTICE_SENSOR = 1, VDUI_NOTICE_LED = 2, VDUI_NOTICE_MODULE = 3, VDUI_NOTICE_FPGA = 4,
       VDUI_NOTICE_ROV_REAPPLY = 5 };
/* NULL with errno set when the socket cannot be reached. */
vdui_conn_t *vdui_conn_open(const char *socket_path);
void vdui_conn_close(vdui_conn_t *c);
/* EID registration of a request's lists, or (the two without _req) the sensor service's own:
 * entity type 8, second list 1. */
int vdui_conn_register_req(vdui_conn_t *c, const vdui_eid_register_req_t *req, int timeout_ms);
int vdui_conn_unregister_req(vdui_conn_t *c, const vdui_eid_register_req_t *req, int timeout_ms);
int vdui_conn_register(vdui_conn_t *c, int timeout_ms);
int vdui_conn_unregister(vdui_conn_t *c, int timeout_ms);
/* results: n entries (may be NULL). */
int vdui_conn_config_polling(vdui_conn_t *c, uint32_t mode, const vdui_eid_t *eids, const uint32_t *intervals,
                             const uint32_t *deltas, uint32_t n, int32_t *results, int timeout_ms);
int vdui_conn_set_sensor_info(vdui_conn_t *c, const vdui_sensor_info_entry_t *entries, uint32_t n, int32_t *results,
                              int timeout_ms);
int vdui_conn_run_test_oper(vdui_conn_t *c, const vdui_test_oper_t *m, vdui_test_oper_answer_t *answer,
                            int timeout_ms);
/* The power service's debug operation: its answer (may be NULL; its text always ends in a NUL). */
int vdui_conn_set_debug_oper(vdui_conn_t *c, const vdui_debug_oper_t *m, vdui_debug_oper_answer_t *answer,
                             int timeout_ms);
/* The states of the n LEDs named (eids NULL: the list is missing, n still the count asked): their
 * records and per-LED results (n each; either may be NULL). */
int vdui_conn_get_led_info(vdui_conn_t *c, const vdui_eid_t *eids, uint32_t n, vdui_led_data_t *records,
                           int32_t *results, int timeout_ms);
/* FPD information of the n FPDs named: their records and per-FPD results (n each; either may be
 * NULL). */
int vdui_conn_get_fpga_info(vdui_conn_t *c, const vdui_eid_t *eids, uint32_t n, vdui_fpga_data_t *records,
                            int32_t *results, int timeout_ms);
/* An FPD request (items and operation codes): per-item results (n_items; may be NULL) and the
 * answer's text ("" without one; may be NULL). The upgrades' status reports come as notifications
 * of kind VDUI_NOTICE_FPGA. */
int vdui_conn_set_fpga_info(vdui_conn_t *c, const vdui_fpga_set_req_t *req, int32_t *results, char *text,
                            size_t text_size, int timeout_ms);
/* The records of the next notification of that kind (at most max, of record_size bytes each, copied
 * to out): their count, 0 when none came within timeout_ms, -1 when the connection ended or the
 * records are not of that size. */
int vdui_conn_next_notice(vdui_conn_t *c, uint32_t kind, void *out, size_t record_size, unsigned max, int timeout_ms);
/* The same for sensor data. */
int vdui_conn_next_data(vdui_conn_t *c, vdui_sensor_data_t *out, unsigned max, int timeout_ms);
/* Reapply notices received so far. */
unsigned vdui_conn_reapply_count(vdui_conn_t *c);

/* ---- Stand-in control (clients and captures) ------------------------------------------------ */
/* Clients are numbered from 1 in connect order. Every vdui_fake_* request runs its callback on the
 * server's loop and returns when it has run: call them from another thread than the loop's, or
 * with no loop blocking (then they run at once). */
vdui_server_t *vdui_fake_server(void);
/* Which server the vdui_fake_* requests reach: the one of that instance (NULL: the one without a
 * name). By default the one created last. 0, or ENOENT. */
int vdui_fake_select(const char *instance);
/* On: requests run at once on the calling thread (a test driving the service without its thread). */
void vdui_fake_set_inline(int on);
void vdui_fake_reset(void);
void vdui_fake_fail_activate(int rc);
/* A send to that client fails this many times. */
void vdui_fake_fail_sends(int client, int times);
int vdui_fake_connect(long pid);  /* the client's number, or -1 without an active server */
void vdui_fake_disconnect(int client);
void vdui_fake_register(int client, const vdui_eid_register_req_t *req);
void vdui_fake_unregister(int client);
void vdui_fake_config_polling(int client, const vdui_config_polling_t *msg);
void vdui_fake_set_sensor_info(int client, const vdui_set_sensor_info_t *msg);
void vdui_fake_get_sensor_info(int client, const vdui_sensor_info_query_t *q);
void vdui_fake_run_test_oper(int client, const vdui_test_oper_t *msg);
/* The power service's requests: register and unregister with their lists, LEDs, debug, FPDs. */
void vdui_fake_register_lists(int client, const vdui_eid_register_req_t *req);
void vdui_fake_unregister_lists(int client, const vdui_eid_register_req_t *req);
void vdui_fake_get_led_info(int client, const vdui_sensor_info_query_t *q);
void vdui_fake_set_debug_oper(int client, const vdui_debug_oper_t *msg);
void vdui_fake_get_fpga_info(int client, const vdui_fpga_info_req_t *msg);
void vdui_fake_set_fpga_info(int client, const vdui_fpga_set_req_t *msg);

/* The captured answers, in order. */
typedef struct vdui_fake_resp {
    int client;
    char kind[24];            /* "register", "config_polling", ... */
    int result;
    uint32_t req_id;
    uint32_t n;
    int32_t results[64];      /* first 64 per-entry results */
    vdui_test_oper_answer_t test;  /* a test operation's answer */
    vdui_debug_oper_answer_t debug; /* a debug operation's answer */
    vdui_sensor_data_t sensors[8];  /* first 8 records of a sensor answer */
    vdui_led_data_t leds[8];        /* ... of an LED answer */
    vdui_fpga_data_t fpgas[4];      /* ... of an FPD information answer */
    vdui_eid_t eids[8];             /* ... EIDs of an answer that carries them */
    char text[512];                 /* an FPD upgrade answer's text */
} vdui_fake_resp_t;
unsigned vdui_fake_resp_count(void);
int vdui_fake_resp(unsigned i, vdui_fake_resp_t *out);
/* Notifications of one client (sensor records, in order across notifications). */
unsigned vdui_fake_notify_count(int client);   /* notifications sent */
unsigned vdui_fake_data(int client, vdui_sensor_data_t *out, unsigned max);  /* records, all notifications */
unsigned vdui_fake_reapply_count(int client);
/* LED, module and FPD records sent to one client, all notifications, in order. */
unsigned vdui_fake_led_data(int client, vdui_led_data_t *out, unsigned max);
unsigned vdui_fake_module_data(int client, vdui_module_data_t *out, unsigned max);
unsigned vdui_fake_fpga_data(int client, vdui_fpga_data_t *out, unsigned max);
void vdui_fake_clear_captures(void);

#ifdef __cplusplus
}
static_assert(sizeof(vdui_sensor_data_t) == 128, "sensor-data records are 128 bytes");
#endif
#endif
