// The record codec: one encoder, decoder, copier and releaser over record descriptors.
#include "vidl_codec.h"
#include "vidl_engine.h"
#include "vidl_layout.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// A protobuf tag carries the number shifted left by 3 beside the wire type in 32 bits, which
// leaves 29 bits: the highest number is 536870911.
constexpr uint32_t kMaxFieldNumber = (1u << 29) - 1;

using namespace vidl;

// ---- Copy and release -----------------------------------------------------------------------

void *alloc_copy(vidl_alloc_fn alloc, void *ctx, const void *src, uint64_t n)
{
    // A NULL allocator ends like a failed allocation, so callers have a single failure case to
    // handle.
    void *b = alloc ? alloc(n, ctx) : nullptr;
    if (b)
        std::memcpy(b, src, n);
    return b;
}

// Copies the record flat, then overwrites each owning pointer with a copy of its block or with
// NULL. It carries on after a failed allocation because stopping would leave pointers in dst that
// still belong to src, and releasing both records would then free those blocks twice.
int dup_record(const vidl_record_desc_t *d, uint8_t *dst, const uint8_t *src, vidl_alloc_fn alloc, void *ctx)
{
    if (!d->field_count)
        return VIDL_OK;
    // Scalars, lengths and bits in one go; owned members are then replaced by copies.
    std::memcpy(dst, src, d->size);
    uint8_t *bm = dst + d->present_offset;
    int rc = VIDL_OK;
    for (uint32_t i = 0; i < d->field_count; ++i) {
        const vidl_field_desc_t &f = d->fields[i];
        uint8_t *dm = dst + f.offset;
        const uint8_t *sm = src + f.offset;
        switch (f.kind) {
        case VIDL_KIND_STRING: {
            const char *s = load<const char *>(sm);
            if (!s)
                break;
            // The extra byte is the NUL, so even an empty string gets a block and stays non-NULL.
            void *copy = alloc_copy(alloc, ctx, s, std::strlen(s) + 1);
            store(dm, copy);
            if (!copy) {
                vidl_bit_clear(bm, f.bit);
                rc = VIDL_ERR_NO_MEMORY;
            }
            break;
        }
        case VIDL_KIND_BYTES: {
            const uint8_t *s = load<const uint8_t *>(sm);
            // The length counts only beside a non-NULL pointer; a leftover length next to NULL is
            // copied as 0.
            const uint64_t n = s ? load<uint64_t>(src + bytes_len_off(f.offset)) : 0;
            void *copy = n ? alloc_copy(alloc, ctx, s, n) : nullptr;
            store(dm, copy);
            store(dst + bytes_len_off(f.offset), copy ? n : 0);
            // Empty bytes also end with a NULL copy but are no failure: their presence bit
            // survives, with length 0.
            if (n && !copy) {
                vidl_bit_clear(bm, f.bit);
                rc = VIDL_ERR_NO_MEMORY;
            }
            break;
        }
        case VIDL_KIND_NESTED:
            // A failure inside clears the bit in the nested record's own bitmap; the outer bit for
            // this field stays set.
            if (int r = dup_record(f.nested, dm, sm, alloc, ctx))
                rc = r;
            break;
        case VIDL_KIND_REP_NESTED:
        case VIDL_KIND_REP_UINT32:
        case VIDL_KIND_REP_FIXED32: {
            const uint8_t *arr = load<const uint8_t *>(sm);
            const uint32_t count = arr ? load<uint32_t>(src + count_off(f.offset)) : 0;
            const uint32_t esize = elem_size(f);
            uint8_t *copy = nullptr;
            if (count) {
                // Widened before multiplying: 2^30 elements of 4 bytes need 2^32 bytes, which
                // would wrap to 0 in 32 bits.
                copy = static_cast<uint8_t *>(alloc ? alloc(uint64_t(count) * esize, ctx) : nullptr);
                if (!copy) {
                    vidl_bit_clear(bm, f.bit);
                    rc = VIDL_ERR_NO_MEMORY;
                } else if (f.kind == VIDL_KIND_REP_NESTED) {
                    // Runs through all elements even after a failure, since the new block starts
                    // uninitialized and the stored count covers every one of them.
                    for (uint32_t k = 0; k < count; ++k) {
                        const int r = dup_record(f.nested, copy + uint64_t(k) * esize,
                                                 arr + uint64_t(k) * esize, alloc, ctx);
                        if (r && rc == VIDL_OK)
                            rc = r;
                    }
                } else {
                    std::memcpy(copy, arr, uint64_t(count) * esize);
                }
            }
            // Stored even when NULL, to replace the pointer to src's array that the flat copy
            // brought in. The count follows it, so a NULL array never keeps a nonzero count.
            store(dm, copy);
            store(dst + count_off(f.offset), copy ? count : 0u);
            break;
        }
        default:
            break;
        }
    }
    return rc;
}

// Recurses into nested descriptors one level deeper each time. The depth limit also ends the walk
// for a descriptor that nests itself, which is therefore refused.
int check_desc(const vidl_record_desc_t *d, int depth)
{
    if (!d || depth > kMaxDepth || d->present_offset > d->size || (d->field_count && !d->fields))
        return -1;
    // Cannot wrap, as present_offset <= size was tested above. Size 24 with the bitmap at 20 gives
    // 4 bytes, so bits 0 to 31 are allowed.
    const uint64_t bits = uint64_t(d->size - d->present_offset) * 8;
    uint32_t prev = 0;
    for (uint32_t i = 0; i < d->field_count; ++i) {
        const vidl_field_desc_t &f = d->fields[i];
        // With prev starting at 0, this one comparison refuses field number 0, duplicates and
        // descending order.
        if (f.number <= prev || f.number > kMaxFieldNumber || f.bit >= bits)
            return -1;
        prev = f.number;
        const bool nested = f.kind == VIDL_KIND_NESTED || f.kind == VIDL_KIND_REP_NESTED;
        // Refuses a missing nested descriptor and also a stray one on another kind; the recursion
        // and the size lookup below rely on it.
        if (nested != (f.nested != nullptr))
            return -1;
        if (nested && check_desc(f.nested, depth + 1))
            return -1;
        uint64_t end;
        uint32_t align;
        switch (f.kind) {
        case VIDL_KIND_UINT32:
        case VIDL_KIND_FIXED32:
            // The 64-bit constant keeps the sum from wrapping: offset 0xFFFFFFFC ends at 2^32, not
            // at 0.
            end = f.offset + 4ull, align = 4;
            break;
        case VIDL_KIND_BOOL:
            end = f.offset + 1ull, align = 1;
            break;
        case VIDL_KIND_UINT64:
            end = f.offset + 8ull, align = alignof(uint64_t);
            break;
        case VIDL_KIND_STRING:
            end = f.offset + uint64_t(sizeof(void *)), align = alignof(void *);
            break;
        case VIDL_KIND_BYTES:
            end = bytes_len_off(f.offset) + 8ull, align = alignof(void *);
            break;
        case VIDL_KIND_NESTED:
            // A record descriptor states a size but no alignment, so only the extent is tested
            // here.
            end = uint64_t(f.offset) + f.nested->size, align = 1;
            break;
        case VIDL_KIND_REP_NESTED:
        case VIDL_KIND_REP_UINT32:
        case VIDL_KIND_REP_FIXED32:
            // With 8-byte pointers, an array member at offset 16 has its count at 24 and ends at
            // 28.
            end = count_off(f.offset) + 4ull, align = alignof(void *);
            break;
        default:
            return -1;
        }
        // Members must end where the bitmap begins or earlier: a 32-bit member at offset 8 fits
        // when present_offset is 12, but not when it is 11.
        if (f.offset % align || end > d->present_offset)
            return -1;
    }
    return 0;
}

} // namespace

extern "C" {

uint64_t vidl_engine_encode(const vidl_record_desc_t *desc, const void *rec, uint8_t *buf,
                            uint64_t len, vidl_iovec_t *iov, uint32_t *iovcnt, uint32_t flags)
{
    if (!desc || !rec) {
        // Zeroed so that the caller does not take its own capacity for a number of filled entries.
        if (iovcnt)
            *iovcnt = 0;
        return 0;
    }
    const uint8_t *r = static_cast<const uint8_t *>(rec);
    return vidl::encode([desc, r](auto &s, auto c) { return emit(desc, r, s, c); }, buf, len, iov, iovcnt, flags);
}

int32_t vidl_engine_decode(const vidl_record_desc_t *desc, void *rec, const uint8_t *in,
                           uint64_t len, vidl_alloc_fn alloc, void *ctx, uint32_t flags)
{
    return vidl_engine_decode_owned(desc, rec, in, len, alloc, nullptr, ctx, flags);
}

int32_t vidl_engine_decode_owned(const vidl_record_desc_t *desc, void *rec, const uint8_t *in,
                                 uint64_t len, vidl_alloc_fn alloc, vidl_free_fn free_fn,
                                 void *ctx, uint32_t flags)
{
    // Returns before rec is touched, so in this case it is not cleared.
    if (!desc)
        return VIDL_ERR_MALFORMED;
    return vidl::decode(desc, rec, in, len, alloc, free_fn, ctx, flags,
                        [desc](const Dec &c, uint8_t *r, const uint8_t *p, const uint8_t *end) {
                            return decode_record(c, desc, r, p, end, 0);
                        });
}

// A NULL argument also yields VIDL_OK, with nothing written to dst.
int32_t vidl_engine_duplicate(const vidl_record_desc_t *desc, void *dst, const void *src,
                              vidl_alloc_fn alloc, void *ctx)
{
    // Copying a record onto itself would orphan every block it owns.
    if (!desc || !dst || !src || dst == src)
        return VIDL_OK;
    return dup_record(desc, static_cast<uint8_t *>(dst), static_cast<const uint8_t *>(src), alloc, ctx);
}

void vidl_engine_free(const vidl_record_desc_t *desc, void *rec, vidl_free_fn free_fn, void *ctx,
                      uint32_t flags)
{
    if (desc && rec && free_fn)
        free_record(desc, static_cast<uint8_t *>(rec), free_fn, ctx, flags);
}

int vidl_engine_check_desc(const vidl_record_desc_t *desc) { return check_desc(desc, 0); }

} // extern "C"
