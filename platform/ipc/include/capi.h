/*
 * IPC core: the pending-request table, process-unique ids, the handshake message and the frame
 * header record. A frame is [H: u32, most significant byte first][capi_header: H bytes][payload].
 */
#ifndef CAPI_H
#define CAPI_H

#include <stddef.h>
#include <stdint.h>

#include "vipc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- frame header ---------------------------------------------------------------------------- */

typedef struct vidl_capi_header {
    uint32_t msg_id;
    uint32_t xid;
    int32_t status;
    uint8_t last; /* 1 when absent from the wire */
    char *service_name;
    uint32_t ip_addr;
    uint32_t pid;
    char *version;
    char *argv0;
    uint32_t spare_10;
    uint8_t present[2];
} vidl_capi_header;
enum {
    VIDL_CAPI_HEADER_MSG_ID_BIT = 0,
    VIDL_CAPI_HEADER_XID_BIT = 1,
    VIDL_CAPI_HEADER_STATUS_BIT = 2,
    VIDL_CAPI_HEADER_LAST_BIT = 3,
    VIDL_CAPI_HEADER_SERVICE_NAME_BIT = 4,
    VIDL_CAPI_HEADER_IP_ADDR_BIT = 5,
    VIDL_CAPI_HEADER_PID_BIT = 6,
    VIDL_CAPI_HEADER_VERSION_BIT = 7,
    VIDL_CAPI_HEADER_ARGV0_BIT = 8,
    VIDL_CAPI_HEADER_SPARE_10_BIT = 9
};
extern const vidl_record_desc_t vidl_capi_header_desc;
uint64_t vidl_capi_header_encode_ext(const vidl_capi_header *rec, uint8_t *buf, uint64_t len,
                                     vidl_iovec_t *iov, uint32_t *iovcnt, uint32_t flags);
/* Decodes what a peer sent (owned: a failure leaves nothing allocated); `last` is 1 unless the
 * header carries it. */
int32_t vidl_capi_header_decode_ext(vidl_capi_header *rec, const uint8_t *in, uint64_t len,
                                    vidl_alloc_fn alloc, void *ctx, uint32_t flags);
int32_t vidl_capi_header_duplicate(vidl_capi_header *dst, const vidl_capi_header *src,
                                   vidl_alloc_fn alloc, void *ctx);
void vidl_capi_header_free_ext(vidl_capi_header *rec, vidl_free_fn free_fn, void *ctx,
                               uint32_t flags);
/* Every member zero or null but `last` (1), no presence bit. */
void vidl_capi_header_clear(vidl_capi_header *rec);

#define CAPI_INIT_MSG_ID 0x8000u
/* Longest text of a header (service name, version, program path). */
#define CAPI_HEADER_TEXT_MAX 256u
/* Largest header encoding: three strings of 256 characters, the other fields with 5-byte values.
 * A receiver refuses a longer header, or a longer text, before decoding it. */
#define CAPI_HEADER_MAX_ENCODED 824u

/* ---- handshake and ids ----------------------------------------------------------------------- */

/* Sends the handshake frame capi_init_msg: msg_id, xid = id, service_name, ip_addr = node_addr,
 * pid, version and argv0 (this program's path; a path longer than CAPI_HEADER_TEXT_MAX is sent as
 * its last components that fit). 0, -EINVAL (also for a service name or version longer than
 * CAPI_HEADER_TEXT_MAX), -ENOMEM, or vipc_send's result (the buffer is then freed here). */
int capi_send_init_msg(vipc_handle_t *h, const char *service_name, uint32_t msg_id, uint32_t id,
                       uint32_t node_addr, const char *version);
/* Process-wide, never 0. */
uint32_t capi_get_unique_id_in_process(void);

/* ---- pending-request table ------------------------------------------------------------------- */

typedef struct capi_table_entry {
    uint32_t xid;     /* given by capi_table_add, unique within its table */
    uint32_t op_id;   /* the caller's */
    void *context;    /* the caller's */
    struct capi_table_entry *link_; /* the table's own */
} capi_table_entry;

#define CAPI_TABLE_BUCKETS 64u
/* Least size of a pending entry's allocation and of a stub's sent frame. A decoded record's short
 * texts and bytes (six or more a record) fill glibc's smallest size class past its per-thread cache
 * of seven; an entry and a frame in that class too, live at the same time, would miss the cache on
 * two allocations and two frees a round trip (about 150 instructions). */
#define CAPI_SMALL_ALLOC_MIN 40u
/* Held by value in its owner; holds no memory of its own once empty, so it needs no destroy. Not
 * locked: its owner serialises access. */
typedef struct capi_table {
    capi_table_entry *bucket[CAPI_TABLE_BUCKETS];
    uint32_t next_xid;
    uint32_t count;
} capi_table;

typedef struct capi_table_iterator capi_table_iterator;

int capi_table_init(capi_table *t);
/* A new entry (malloc'd, freed by the caller with free once removed) with a fresh xid, or NULL. */
capi_table_entry *capi_table_add(capi_table *t);
capi_table_entry *capi_table_lookup(capi_table *t, uint32_t xid);
/* Takes the entry out and returns it (the caller frees it), or NULL. */
capi_table_entry *capi_table_remove(capi_table *t, uint32_t xid);
uint32_t capi_table_count(const capi_table *t);
/* Walks the table; remove_current may be used while walking. NULL on no memory. */
capi_table_iterator *capi_table_get_iterator(capi_table *t);
int capi_table_iterator_has_next(capi_table_iterator *it);
capi_table_entry *capi_table_iterator_next(capi_table_iterator *it);
/* Takes the entry last returned by next out of the table; the caller frees it. */
capi_table_entry *capi_table_iterator_remove_current(capi_table_iterator *it);
void capi_table_iterator_destroy(capi_table_iterator *it);

#ifdef __cplusplus
}
#endif
#endif
