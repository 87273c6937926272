// Every IPC record with its four exported operations, typed for generic callers (the protobuf
// cross-check, the benchmark, the fuzz targets), in catalogue order.
#ifndef RECORD_OPS_H
#define RECORD_OPS_H

#include <cstdint>

#include "vidl_records.h"

namespace record_ops {

// The operations take untyped record pointers so that one loop can serve unrelated record types. A
// pointer passed in must address a record of the type desc describes, because each entry casts it
// back unchecked, and the free callback must match the allocator that filled the record.
struct RecordOps {
    const char *name;
    const vidl_record_desc_t *desc;
    uint64_t (*encode)(const void *, uint8_t *, uint64_t, vidl_iovec_t *, uint32_t *, uint32_t);
    int32_t (*decode)(void *, const uint8_t *, uint64_t, vidl_alloc_fn, void *, uint32_t);
    int32_t (*duplicate)(void *, const void *, vidl_alloc_fn, void *);
    void (*release)(void *, vidl_free_fn, void *, uint32_t);
};

// The lambdas capture nothing, so they convert to the plain function pointers of RecordOps. With r
// as vidl_cardinfo, #r yields the name string and r##_encode_ext yields vidl_cardinfo_encode_ext.
// The trailing comma separates consecutive expansions inside the array.
#define RECORD_OPS_ENTRY(r)                                                                        \
    RecordOps{#r, &r##_desc,                                                                       \
              [](const void *rec, uint8_t *b, uint64_t n, vidl_iovec_t *iov, uint32_t *cnt, uint32_t f) { \
                  return r##_encode_ext(static_cast<const r *>(rec), b, n, iov, cnt, f);           \
              },                                                                                   \
              [](void *rec, const uint8_t *in, uint64_t n, vidl_alloc_fn a, void *c, uint32_t f) {  \
                  return r##_decode_ext(static_cast<r *>(rec), in, n, a, c, f);                    \
              },                                                                                   \
              [](void *dst, const void *src, vidl_alloc_fn a, void *c) {                            \
                  return r##_duplicate(static_cast<r *>(dst), static_cast<const r *>(src), a, c);  \
              },                                                                                   \
              [](void *rec, vidl_free_fn fn, void *c, uint32_t f) { r##_free_ext(static_cast<r *>(rec), fn, c, f); }},
inline constexpr RecordOps kAll[] = {VIDL_FOR_EACH_RECORD(RECORD_OPS_ENTRY)};
#undef RECORD_OPS_ENTRY
// Stops the build when the record list and the separately stated count disagree.
static_assert(sizeof kAll / sizeof kAll[0] == VIDL_RECORD_COUNT);

} // namespace record_ops

#endif
