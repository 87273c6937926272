// For C++ sources that describe their own IPC records: the four exported operations of a record
// type, each a thin call into the codec engine over the record's descriptor r##_desc.
#ifndef VIDL_RECORD_OPS_H
#define VIDL_RECORD_OPS_H

#include <cstddef>
#include <cstdint>

#include "vidl_engine.h"

// Presence bits follow the declared position; 0 and the bit number are the same here.
#define VIDL_FIELD(rec, num, kind, member, nested) \
    vidl_field_desc_t { num, kind, 0, uint16_t((num) - 1), uint32_t(offsetof(rec, member)), nested }

// The field count comes from sizeof, so fields must be the array itself and not a pointer: the
// endpoint's two entries give 2. The descriptor keeps a pointer to that array, which therefore
// needs static storage. The record type must have a member called present. A const at namespace
// scope is local to its source file in C++; the extern "C" on the declaration is what lets other
// files link to it.
#define VIDL_RECORD_DESC(r, fields) \
    extern "C" const vidl_record_desc_t r##_desc = { \
        #r, uint32_t(sizeof(r)), uint32_t(offsetof(r, present)), \
        uint32_t(sizeof(fields) / sizeof((fields)[0])), fields}

// The name r is pasted into identifiers, so it must be a single plain type name, with r##_desc
// declared before this point. decode_fixup runs whatever the engine returned, so it must cope with
// a record whose decoding failed, and it cannot change the result. Encode, duplicate and free do
// not call it.
#define VIDL_RECORD_OPS(r, decode_fixup)                                                            \
    extern "C" uint64_t r##_encode_ext(const r *rec, uint8_t *buf, uint64_t len, vidl_iovec_t *iov, \
                                       uint32_t *iovcnt, uint32_t flags)                            \
    {                                                                                               \
        return vidl_engine_encode(&r##_desc, rec, buf, len, iov, iovcnt, flags);                    \
    }                                                                                               \
    extern "C" int32_t r##_decode_ext(r *rec, const uint8_t *in, uint64_t len, vidl_alloc_fn alloc, \
                                      void *ctx, uint32_t flags)                                    \
    {                                                                                               \
        int32_t rc = vidl_engine_decode(&r##_desc, rec, in, len, alloc, ctx, flags);                \
        decode_fixup(rec);                                                                          \
        return rc;                                                                                  \
    }                                                                                               \
    extern "C" int32_t r##_duplicate(r *dst, const r *src, vidl_alloc_fn alloc, void *ctx)          \
    {                                                                                               \
        return vidl_engine_duplicate(&r##_desc, dst, src, alloc, ctx);                              \
    }                                                                                               \
    extern "C" void r##_free_ext(r *rec, vidl_free_fn free_fn, void *ctx, uint32_t flags)           \
    {                                                                                               \
        vidl_engine_free(&r##_desc, rec, free_fn, ctx, flags);                                      \
    }

namespace vidl_ops {
// For records whose decoded values need no adjusting. T is deduced from the rec argument, so the
// bare template name can be passed as decode_fixup.
template <class T> inline void no_fixup(T *) {}
}  // namespace vidl_ops

#endif
