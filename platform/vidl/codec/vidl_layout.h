// Where the second member of a pointer-plus-length pair lies: shared by the engine and the
// generated descriptors so that both follow the same C layout rule.
#ifndef VIDL_LAYOUT_H
#define VIDL_LAYOUT_H

#include <cstdint>

#include "vidl_engine.h"

namespace vidl {

constexpr uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }
// bytes: pointer, then the 64-bit length
constexpr uint32_t bytes_len_off(uint32_t off)
{
    return align_up(off + uint32_t(sizeof(void *)), uint32_t(alignof(uint64_t)));
}
// repeated: pointer, then the 32-bit count
constexpr uint32_t count_off(uint32_t off)
{
    return align_up(off + uint32_t(sizeof(void *)), uint32_t(alignof(uint32_t)));
}

} // namespace vidl

// The four exported operations of one record type, all thin calls into the engine.
#define VIDL_DEFINE_OPS(r)                                                                          \
    extern "C" uint64_t r##_encode_ext(const r *rec, uint8_t *buf, uint64_t len, vidl_iovec_t *iov, \
                                       uint32_t *iovcnt, uint32_t flags)                            \
    {                                                                                               \
        return vidl::encode_static<&r##_desc>(rec, buf, len, iov, iovcnt, flags);                   \
    }                                                                                               \
    extern "C" int32_t r##_decode_ext(r *rec, const uint8_t *in, uint64_t len, vidl_alloc_fn alloc, \
                                      void *ctx, uint32_t flags)                                    \
    {                                                                                               \
        return vidl::decode_static_op<&r##_desc>(rec, in, len, alloc, ctx, flags);                  \
    }                                                                                               \
    extern "C" int32_t r##_duplicate(r *dst, const r *src, vidl_alloc_fn alloc, void *ctx)          \
    {                                                                                               \
        return vidl_engine_duplicate(&r##_desc, dst, src, alloc, ctx);                              \
    }                                                                                               \
    extern "C" void r##_free_ext(r *rec, vidl_free_fn free_fn, void *ctx, uint32_t flags)           \
    {                                                                                               \
        if (rec && free_fn)                                                                         \
            vidl::free_static<&r##_desc>(reinterpret_cast<uint8_t *>(rec), free_fn, ctx, flags);    \
    }

#endif
