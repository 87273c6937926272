/*
 * Directory service: servers publish where their service listens, clients register for a
 * service's endpoints and are told about every change. A handle talks to the directory daemon
 * (swd_dsd) on a Unix socket, or, in the in-process mode meant for unit tests, to a registry in
 * this process. Everything a handle reports reaches its callbacks on the handle's event loop.
 * A publisher's entries are withdrawn when its handle is destroyed or its connection dies.
 *
 * Results are 0 on success and a negative errno value otherwise.
 */
#ifndef FERROWEL_DS_H
#define FERROWEL_DS_H

#include <stdint.h>

#include "levm.h"
#include "vidl_engine.h"
#include "vipc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- records --------------------------------------------------------------------------------- */

typedef struct vidl_ds_attribute {
    uint32_t id;
    uint32_t value;
    char *text;
    uint8_t *data;
    uint64_t data_size;
    uint8_t present[1];
} vidl_ds_attribute;

typedef struct vidl_ds_class_name {
    char *name;
    uint8_t present[1];
} vidl_ds_class_name;

typedef struct vidl_ds_service_entry {
    uint32_t reserved;     /* cleared */
    uint8_t *endpoint;     /* an encoded vidl_vipc_endpoint, at most 15 bytes */
    uint64_t endpoint_size;
    int32_t scope;         /* VIPC_SCOPE_* */
    vidl_ds_attribute *attributes;
    uint32_t attributes_count;
    char *instance;
    vidl_ds_class_name *class_names;
    uint32_t class_names_count;
    uint8_t present[1];
} vidl_ds_service_entry;

/* What a server publishes, and what a notification carries (every entry of the service). */
typedef struct vidl_ds_service_publish_info {
    char *service_name;
    uint32_t reserved; /* cleared */
    vidl_ds_service_entry *entries;
    uint32_t entries_count;
    uint8_t present[1];
} vidl_ds_service_publish_info;

typedef struct vidl_ds_service_query {
    char *service_name;
    uint32_t reserved; /* cleared */
    char *instance;    /* optional: only entries of this instance */
    uint8_t present[1];
} vidl_ds_service_query;

/* Result of a publish or a registration: the id the directory gave it. */
typedef struct vidl_ds_registration {
    uint32_t id;
    uint8_t present[1];
} vidl_ds_registration;

#define FERROWEL_DS_RECORD_OPS(r)                                                                  \
    extern const vidl_record_desc_t r##_desc;                                                      \
    uint64_t r##_encode_ext(const r *rec, uint8_t *buf, uint64_t len, vidl_iovec_t *iov,           \
                            uint32_t *iovcnt, uint32_t flags);                                     \
    int32_t r##_decode_ext(r *rec, const uint8_t *in, uint64_t len, vidl_alloc_fn alloc, void *ctx, \
                           uint32_t flags);                                                        \
    int32_t r##_duplicate(r *dst, const r *src, vidl_alloc_fn alloc, void *ctx);                   \
    void r##_free_ext(r *rec, vidl_free_fn free_fn, void *ctx, uint32_t flags);
FERROWEL_DS_RECORD_OPS(vidl_ds_attribute)
FERROWEL_DS_RECORD_OPS(vidl_ds_class_name)
FERROWEL_DS_RECORD_OPS(vidl_ds_service_entry)
FERROWEL_DS_RECORD_OPS(vidl_ds_service_publish_info)
FERROWEL_DS_RECORD_OPS(vidl_ds_service_query)
FERROWEL_DS_RECORD_OPS(vidl_ds_registration)
#undef FERROWEL_DS_RECORD_OPS

/* What a server gives to its activation: where to listen, its scope and its attributes. */
typedef struct ferrowel_ds_activation {
    vidl_vipc_endpoint endpoint;
    int32_t scope; /* VIPC_SCOPE_*, VIPC_SCOPE_NODE unless set */
    vidl_ds_attribute *attributes;
    uint32_t attributes_count;
} ferrowel_ds_activation;
#define FERROWEL_DS_ACTIVATION_INIT {{0, 0, {0}}, VIPC_SCOPE_NODE, 0, 0}

/* ---- handles --------------------------------------------------------------------------------- */

typedef struct ferrowel_ds_handle ferrowel_ds_handle_t;

typedef void (*ferrowel_ds_status_cb)(ferrowel_ds_handle_t *ds, int32_t status, void *ctx);
typedef void (*ferrowel_ds_error_cb)(ferrowel_ds_handle_t *ds, int32_t code);
/* Published, registered, unregistered: record holds the id, which is also given as id. */
typedef void (*ferrowel_ds_result_cb)(ferrowel_ds_handle_t *ds, const vidl_ds_registration *record,
                                      int32_t id, int32_t status, void *ctx);
/* The record is the callback's only while it runs. */
typedef void (*ferrowel_ds_notify_cb)(ferrowel_ds_handle_t *ds,
                                      const vidl_ds_service_publish_info *record);
/* Writes the directory's address (a socket path, or "inproc") into buf; 0 or an error. */
typedef int (*ferrowel_ds_endpoint_factory_fn)(ferrowel_ds_handle_t *ds, char *buf, uint32_t size,
                                               void *ctx);

#define FERROWEL_DS_SOCKET_NAME "swd_dsd.sock"
#define FERROWEL_DS_INPROC "inproc"
/* Option 4: the directory's address (a socket path, or "inproc"). Without it (and without an
 * endpoint factory) a handle uses $SWD_DS_SOCKET, else "<run directory>/swd_dsd.sock", unless the
 * in-process mode is on for the process. */
#define FERROWEL_DS_OPT_ADDRESS 4
/* Process-wide default for handles without an address of their own. */
void ferrowel_ds_set_in_process(int on);

int ferrowel_ds_handle_create(ferrowel_ds_handle_t **out, levm_t *loop, void *ctx);
/* Withdraws what the handle published and frees it after the callback in progress, if any.
 * Callable from any thread. */
int ferrowel_ds_handle_destroy(ferrowel_ds_handle_t *ds);
int ferrowel_ds_set_user_context(ferrowel_ds_handle_t *ds, void *ctx);
void *ferrowel_ds_get_user_context(ferrowel_ds_handle_t *ds);
int ferrowel_ds_set_option(ferrowel_ds_handle_t *ds, int option, const char *value);
int ferrowel_ds_set_ds_endpoint_factory(ferrowel_ds_handle_t *ds, ferrowel_ds_endpoint_factory_fn fn,
                                        void *ctx);
/* Connects in the background: the connect callback gets 0 on every (re)connection and the
 * failure otherwise; after a loss the disconnect callback is called and the handle connects again
 * (1000 ms later, on the clock seam). ctx goes to the connect and disconnect callbacks. */
int ferrowel_ds_connect(ferrowel_ds_handle_t *ds, void *ctx);

void ferrowel_ds_set_connect_callback(ferrowel_ds_handle_t *ds, ferrowel_ds_status_cb cb);
void ferrowel_ds_set_disconnect_callback(ferrowel_ds_handle_t *ds, ferrowel_ds_status_cb cb);
void ferrowel_ds_set_error_callback(ferrowel_ds_handle_t *ds, ferrowel_ds_error_cb cb);
void ferrowel_ds_set_published_service_callback(ferrowel_ds_handle_t *ds, ferrowel_ds_result_cb cb);
void ferrowel_ds_set_registered_service_callback(ferrowel_ds_handle_t *ds, ferrowel_ds_result_cb cb);
void ferrowel_ds_set_unregistered_service_callback(ferrowel_ds_handle_t *ds, ferrowel_ds_result_cb cb);
void ferrowel_ds_set_notify_service_callback(ferrowel_ds_handle_t *ds, ferrowel_ds_notify_cb cb);
void ferrowel_ds_set_notify_deleted_service_callback(ferrowel_ds_handle_t *ds, ferrowel_ds_notify_cb cb);

/* Publishes (or replaces) this handle's entries of info's service; the record is copied. The
 * published-service callback gets the directory's answer (negative status: refused). */
int ferrowel_ds_publish_service(ferrowel_ds_handle_t *ds, const vidl_ds_service_publish_info *info,
                                void *ctx);
int ferrowel_ds_withdraw_service(ferrowel_ds_handle_t *ds, const char *service_name, void *ctx);
/* Registers for the service's endpoints: the registered-service callback comes first, then a
 * notification at once when entries exist, and one on every change; notify-deleted when the
 * last entry goes. */
int ferrowel_ds_register_service_notification(ferrowel_ds_handle_t *ds,
                                              const vidl_ds_service_query *query, void *ctx);
int ferrowel_ds_unregister_service_notification(ferrowel_ds_handle_t *ds, uint32_t id, void *ctx);

#ifdef __cplusplus
}
#endif
#endif
