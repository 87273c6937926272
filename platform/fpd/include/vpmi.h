/*
 * Platform-management interface client stand-in (node scope). A process registers the entity ids
 * (EIDs) of its field-programmable devices, reports their data records and answers the service's
 * data queries; every answer and query arrives on the handle's loop.
 *
 * The service is played by the driver (vpmi_drive_*): it records every request and answers each
 * at once, by default as a healthy service does (every EID acknowledged with 1, every report with
 * 1); tests script other acknowledgements per request, transport errors, disconnects and queries.
 */
#ifndef VPMI_H
#define VPMI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct levm;
typedef struct vpmi_handle *vpmi_handle_t;

/* One type/subtype/instance level of an administration-plane EID. */
typedef struct vpmi_eid_level {
    uint32_t type;
    uint32_t subtype;
    uint32_t instance;
} vpmi_eid_level_t;

#define VPMI_EID_LEVELS_MAX 8
/* The administration-plane EID. levels points into the record's own storage when it is copied by
 * the service: a receiver reads at most level_count (<= VPMI_EID_LEVELS_MAX) entries. */
typedef struct vpmi_eid {
    uint32_t type;
    uint32_t node;
    uint32_t card_index;
    uint32_t reserved[3];
    const vpmi_eid_level_t *levels;
    uint32_t level_count;
    uint32_t present;
} vpmi_eid_t;

typedef struct vpmi_fpga_data {
    vpmi_eid_t eid;
    uint32_t image_size;
    uint32_t present;
    uint32_t hw_major;
    uint32_t hw_minor;
    uint32_t run_major;
    uint32_t run_minor;
    uint32_t reserved;
    uint32_t state;
    uint32_t inst_major;
    uint32_t inst_minor;
    uint32_t attr_flags;
} vpmi_fpga_data_t;

/* Answer to a registration: the EIDs and one acknowledgement code each (1 and 4: registered);
 * the service may send fewer codes than EIDs. */
typedef struct vpmi_register_eid_resp {
    const vpmi_eid_t *eids;
    uint32_t eid_count;
    const uint32_t *acks;
    uint32_t ack_count;
} vpmi_register_eid_resp_t;

typedef struct vpmi_report_fpga_data_resp {
    vpmi_eid_t eid;
    uint32_t ack; /* 1: taken */
} vpmi_report_fpga_data_resp_t;

typedef void (*vpmi_connect_cb_t)(vpmi_handle_t h, int rc);
typedef void (*vpmi_disconnect_cb_t)(vpmi_handle_t h);
typedef void (*vpmi_error_cb_t)(vpmi_handle_t h, int code);
/* resp is NULL when capi_err is non-zero. */
typedef void (*vpmi_resp_register_eid_cb_t)(vpmi_handle_t h, const vpmi_register_eid_resp_t *resp, int capi_err);
typedef void (*vpmi_resp_report_fpga_data_cb_t)(vpmi_handle_t h, const vpmi_report_fpga_data_resp_t *resp,
                                                int capi_err);
/* eid is NULL for a malformed query; req_id goes back with the answer. */
typedef void (*vpmi_get_fpga_data_cb_t)(vpmi_handle_t h, const vpmi_eid_t *eid, uint32_t req_id);
/* A service endpoint the directory advertises, as the directory carries it: the receiver decodes
 * the endpoint (vidl_vipc_endpoint_decode_ext, vipc.h). */
typedef struct vpmi_ds_entry {
    uint32_t scope;          /* 3: node scope */
    const uint8_t *endpoint; /* an encoded vidl_vipc_endpoint */
    uint64_t endpoint_size;
    uint32_t attr_count;
    uint32_t cl_name;        /* 1: the platform-management service */
} vpmi_ds_entry_t;
enum { VPMI_DS_SCOPE_NODE = 3, VPMI_DS_CL_NAME_VPMI = 1 };
/* The endpoint a handle connects to by default. */
#define VPMI_DEFAULT_IP 0x7F000001u
#define VPMI_DEFAULT_PORT 5710
typedef void (*vpmi_ds_endpoint_filter_cb_t)(vpmi_handle_t h, const vpmi_ds_entry_t *entries, uint32_t count);

/* flags must be 0. 0, or a negative errno value. */
int vpmi_handle_create(vpmi_handle_t *h, struct levm *loop, int flags);
/* Call on the handle's loop thread (or while its loop does not run). */
void vpmi_handle_destroy(vpmi_handle_t h);
int vpmi_set_connect_callback(vpmi_handle_t h, vpmi_connect_cb_t cb);
int vpmi_set_disconnect_callback(vpmi_handle_t h, vpmi_disconnect_cb_t cb);
int vpmi_set_error_callback(vpmi_handle_t h, vpmi_error_cb_t cb);
int vpmi_set_resp_register_eid_callback(vpmi_handle_t h, vpmi_resp_register_eid_cb_t cb);
int vpmi_set_ds_endpoint_filter_callback(vpmi_handle_t h, vpmi_ds_endpoint_filter_cb_t cb);
int vpmi_set_get_fpga_data_callback(vpmi_handle_t h, vpmi_get_fpga_data_cb_t cb);
int vpmi_set_resp_report_fpga_data_callback(vpmi_handle_t h, vpmi_resp_report_fpga_data_cb_t cb);
/* 0 when the attempt started: the outcome follows in the connect callback. A connect that
 * succeeds is followed by the directory's list of the service: one entry, node scope, client name
 * 1, the handle's endpoint (as a directory answers a new subscriber). */
int vpmi_connect(vpmi_handle_t h, int flags);
/* The transport of the handle (folded into the handle here): the remote endpoint it is connected
 * or connecting to (0, or -ENOTCONN with none), whether it is up, a disconnect made by the client
 * (0; no disconnect callback follows: the client knows), and a connect to another endpoint (0 when
 * connected; the connect callback follows with rc 0). */
int vpmi_get_remote_endpoint(vpmi_handle_t h, uint32_t *ip, uint16_t *port);
int vpmi_is_connected(vpmi_handle_t h);
int vpmi_disconnect(vpmi_handle_t h);
int vpmi_connect_with_endpoint(vpmi_handle_t h, uint32_t ip, uint16_t port, int flags);
/* 0 once sent (the answer follows on the loop), -ENOTCONN, -EINVAL. */
int vpmi_register_eid(vpmi_handle_t h, const vpmi_eid_t *eids, uint32_t count, int flags);
int vpmi_report_fpga_data(vpmi_handle_t h, const vpmi_fpga_data_t *data, int flags);
/* Answer to a data query. */
int vpmi_resp_fpga_data(vpmi_handle_t h, const vpmi_fpga_data_t *data, int last, int status, uint32_t req_id);

/* ---- Driver --------------------------------------------------------------------------------- */

typedef enum { VPMI_DRIVE_REGISTER = 0, VPMI_DRIVE_REPORT = 1, VPMI_DRIVE_QUERY_ANSWER = 2 } vpmi_drive_kind_t;
typedef struct vpmi_drive_request {
    vpmi_drive_kind_t kind;
    vpmi_eid_t eid;                          /* levels point into level_store */
    vpmi_eid_level_t level_store[VPMI_EID_LEVELS_MAX];
    vpmi_fpga_data_t data;                   /* report and query answer */
    uint32_t req_id;                         /* query answer */
    int status;                              /* query answer */
} vpmi_drive_request_t;
size_t vpmi_drive_request_count(void);
/* 0, or -1 when fewer requests were made. */
int vpmi_drive_request(size_t index, vpmi_drive_request_t *out);
/* The next registrations take these answers one by one (copied; at most 64), then ack 1 again.
 * An entry with capi_err non-zero answers with that transport error; ack_count 0 answers with
 * no codes at all; extra_eid adds an EID the request did not carry (card index 0x7777). */
typedef struct vpmi_drive_ack {
    uint32_t ack;
    int capi_err;
    uint32_t ack_count; /* codes sent: 1 normally */
    int extra_eid;
} vpmi_drive_ack_t;
void vpmi_drive_script_register(const vpmi_drive_ack_t *answers, size_t n);
/* How the next reports are answered (default ack 1, no transport error). */
void vpmi_drive_set_report_answer(uint32_t ack, int capi_err);
/* The connect callback's rc for the next connects (default 0). */
void vpmi_drive_set_connect_rc(int rc);
int vpmi_drive_wait_connected(size_t n, uint32_t timeout_ms);
/* Delivers to every connected handle; the number of handles reached. */
int vpmi_drive_disconnect(void);
/* Connects every disconnected handle again; the number reached. */
int vpmi_drive_reconnect(void);
int vpmi_drive_error(int code);
/* A data query for eid (NULL: a malformed one) to every connected handle. */
int vpmi_drive_query(const vpmi_eid_t *eid, uint32_t req_id);
/* The directory's endpoint list, to every handle's filter callback (entries copied, endpoints
 * as given: tests pass malformed ones too); the number reached. */
int vpmi_drive_advertise(const vpmi_ds_entry_t *entries, uint32_t count);
/* The remote endpoint of the newest connected handle: 0, or -1 with none. */
int vpmi_drive_endpoint(uint32_t *ip, uint16_t *port);
/* Makes the next "create", "connect", "connect_endpoint", "disconnect", "register" or "report"
 * fail with -err. */
void vpmi_drive_fail_next(const char *step, int err);
void vpmi_drive_reset(void);

#ifdef __cplusplus
}
#endif
#endif
