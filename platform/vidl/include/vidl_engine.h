/*
 * Table-driven codec for IPC records in the Protocol Buffers binary encoding (proto2, explicit
 * presence), with the wire habits our peers rely on: unpacked repeated numbers, 5-byte negative
 * 32-bit values, a repeated string/bytes field or a split repeated run refused, field 0 skipped.
 *
 * A record is a plain C structure: its members in field-number order, then a presence bitmap in
 * which the k-th declared field (from 0) owns bit k % 8 of byte k / 8. Member shapes by kind:
 *   UINT32 (uint32, int32, enum)  32-bit integer          BOOL     uint8_t, 0 or 1
 *   UINT64                        64-bit integer          FIXED32  32-bit word
 *   STRING                        char * (NUL-terminated)
 *   BYTES                         uint8_t *, then uint64_t length
 *   NESTED                        the nested record, by value
 *   REP_NESTED/REP_UINT32/REP_FIXED32  pointer to the array, then uint32_t count
 *
 * A record type is described once by a vidl_record_desc_t; the generic operations below serve
 * every record so described (the library's own records and any other component's).
 */
#ifndef VIDL_ENGINE_H
#define VIDL_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of decode and duplicate. */
#define VIDL_OK 0
#define VIDL_ERR_MALFORMED (-1)    /* truncated, out of bounds, repeated string/bytes/run */
#define VIDL_ERR_WIRE_UNKNOWN (-2) /* a skipped field with wire type 3, 4, 6 or 7 */
#define VIDL_ERR_WIRE_TYPE (-3)    /* a known field with the wrong wire type */
#define VIDL_ERR_NO_MEMORY (-4)    /* no allocator where one is needed, or it returned NULL */

/* Flags: bit 0 hands bytes contents out through the gather list (encode), points bytes members
 * into the input (decode) and leaves them alone (free). Other bits are ignored. */
#define VIDL_FLAG_ZERO_COPY 0x1u

typedef void *(*vidl_alloc_fn)(uint64_t size, void *ctx);
typedef void (*vidl_free_fn)(void *ptr, void *ctx);

/* One gather entry; the layout of struct iovec on 64-bit Linux. */
typedef struct vidl_iovec {
    void *iov_base;
    uint64_t iov_len;
} vidl_iovec_t;

typedef enum vidl_kind {
    VIDL_KIND_UINT32 = 1,
    VIDL_KIND_BOOL = 2,
    VIDL_KIND_UINT64 = 3,
    VIDL_KIND_FIXED32 = 4,
    VIDL_KIND_STRING = 5,
    VIDL_KIND_BYTES = 6,
    VIDL_KIND_NESTED = 7,
    VIDL_KIND_REP_NESTED = 8,
    VIDL_KIND_REP_UINT32 = 9,
    VIDL_KIND_REP_FIXED32 = 10
} vidl_kind_t;

struct vidl_record_desc;

typedef struct vidl_field_desc {
    uint32_t number;                       /* field number, 1 .. 2^29-1 */
    uint8_t kind;                          /* vidl_kind_t */
    uint8_t reserved;
    uint16_t bit;                          /* presence-bit index */
    uint32_t offset;                       /* member offset in the record */
    const struct vidl_record_desc *nested; /* NESTED and REP_NESTED only */
} vidl_field_desc_t;

typedef struct vidl_record_desc {
    const char *name;
    uint32_t size;           /* sizeof the record */
    uint32_t present_offset; /* offset of the presence bitmap */
    uint32_t field_count;
    const vidl_field_desc_t *fields; /* ascending field numbers */
} vidl_record_desc_t;

/* Encodes rec into buf (may be NULL when len is 0) and returns the size the encoding needs; the
 * buffer holds the whole encoding only when that size is <= len. With a gather count address,
 * iov[0 .. *iovcnt) is filled with entries that together are the message, and *iovcnt returns the
 * number a complete list needs. With VIDL_FLAG_ZERO_COPY and a gather list, bytes contents are
 * handed out as their own entries and not counted in the result. Never fails. */
uint64_t vidl_engine_encode(const vidl_record_desc_t *desc, const void *rec, uint8_t *buf,
                            uint64_t len, vidl_iovec_t *iov, uint32_t *iovcnt, uint32_t flags);

/* Clears rec and decodes in[0 .. len) into it: VIDL_OK or a VIDL_ERR_* code. After a failure rec
 * keeps what was decoded and allocated so far; release it with vidl_engine_free. A second
 * occurrence of a nested record whose first occurrence owns memory is refused (MALFORMED): there is
 * no free function here to release the first. */
int32_t vidl_engine_decode(const vidl_record_desc_t *desc, void *rec, const uint8_t *in,
                           uint64_t len, vidl_alloc_fn alloc, void *ctx, uint32_t flags);

/* As vidl_engine_decode, with the matching free function: a later occurrence of a nested record
 * replaces the earlier one after releasing it, and on failure everything allocated is released and
 * rec is left cleared. This is the form for decoding what a peer sent. */
int32_t vidl_engine_decode_owned(const vidl_record_desc_t *desc, void *rec, const uint8_t *in,
                                 uint64_t len, vidl_alloc_fn alloc, vidl_free_fn free_fn,
                                 void *ctx, uint32_t flags);

/* Deep copy of src into dst (previous contents overwritten, not released). Goes on after a failed
 * allocation, leaving that field absent: VIDL_OK or VIDL_ERR_NO_MEMORY. dst == src does nothing. */
int32_t vidl_engine_duplicate(const vidl_record_desc_t *desc, void *dst, const void *src,
                              vidl_alloc_fn alloc, void *ctx);

/* Releases what rec owns (not rec itself) and nulls those pointers; bytes members are left alone
 * under VIDL_FLAG_ZERO_COPY. A NULL free_fn releases nothing. */
void vidl_engine_free(const vidl_record_desc_t *desc, void *rec, vidl_free_fn free_fn, void *ctx,
                      uint32_t flags);

/* Checks a descriptor (and those it nests): ascending numbers, bits inside the bitmap, members
 * inside the record, nested descriptors where needed. 0 when sound, else -1. */
int vidl_engine_check_desc(const vidl_record_desc_t *desc);

/* Presence-bit helpers over a record's bitmap member. */
static inline int vidl_bit_test(const uint8_t *bitmap, unsigned bit)
{
    return (bitmap[bit >> 3] >> (bit & 7)) & 1;
}
static inline void vidl_bit_set(uint8_t *bitmap, unsigned bit)
{
    bitmap[bit >> 3] = (uint8_t)(bitmap[bit >> 3] | (1u << (bit & 7)));
}
static inline void vidl_bit_clear(uint8_t *bitmap, unsigned bit)
{
    bitmap[bit >> 3] = (uint8_t)(bitmap[bit >> 3] & ~(1u << (bit & 7)));
}

#ifdef __cplusplus
}
#endif

#endif
