// The record codec: one encoder, decoder, copier and releaser over record descriptors.
#include "vidl_encode.h"
#include "vidl_engine.h"
#include "vidl_layout.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// Converts records between their in-memory layout and a tagged wire format, and copies and
// releases them, with a field descriptor table driving each walk. Decoding zeroes the record, then
// reads a key, looks up its field and stores the value at the field's offset. Nested records
// recurse, and a repeated field is counted first and then filled in one array. The pointers in a
// record say what it owns and the presence bits say what was seen, so copying and releasing go by
// the pointers. Descriptors must meet the rules in check_desc, as the other walks rely on them
// without testing.
constexpr uint32_t kMaxFieldNumber = (1u << 29) - 1;
// Records nest a few levels; a peer must not drive the recursion deeper than our own records go.
constexpr int kMaxDepth = 32;

using namespace vidl;

// ---- Decoding -------------------------------------------------------------------------------

// Takes the low bits of up to 5 (or 10) groups; any further continuation bytes are skipped.
template <class T, int Groups>
inline int read_varint(const uint8_t *&p, const uint8_t *end, T &out)
{
    // Each byte carries seven bits, lowest group first: AC 02 gives 0x2C | (2 << 7) = 300. Bits
    // beyond the width of T fall off the top shift, so a ten-byte varint read as 32 bits keeps its
    // low 32 bits.
    T v = 0;
    for (int i = 0; i < Groups; ++i) {
        if (p == end)
            return VIDL_ERR_MALFORMED;
        const uint8_t b = *p++;
        v |= T(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) {
            out = v;
            return VIDL_OK;
        }
    }
    // Reached when the last counted group still had its continuation bit set. The rest of the
    // varint has to be consumed, or its tail would be taken for the next key.
    for (;;) {
        if (p == end)
            return VIDL_ERR_MALFORMED;
        if (!(*p++ & 0x80))
            break;
    }
    out = v;
    return VIDL_OK;
}
inline int read_u32(const uint8_t *&p, const uint8_t *end, uint32_t &out)
{
    // One-byte values, below 128, skip the loop. An empty input fails the first test and is
    // reported as malformed by read_varint.
    if (p < end && *p < 0x80) {
        out = *p++;
        return VIDL_OK;
    }
    return read_varint<uint32_t, 5>(p, end, out);
}
inline int read_u64(const uint8_t *&p, const uint8_t *end, uint64_t &out)
{
    return read_varint<uint64_t, 10>(p, end, out);
}
inline uint32_t le32(const uint8_t *p)
{
    // Built byte by byte, so neither the alignment of p nor the host's byte order matters: 01 02
    // 00 00 gives 513. The casts keep the shift by 24 out of signed int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int advance(const uint8_t *&p, const uint8_t *end, uint64_t n)
{
    // Compares against the bytes left instead of forming p + n first, which could point far
    // outside the buffer. It needs p <= end.
    if (n > uint64_t(end - p))
        return VIDL_ERR_MALFORMED;
    p += n;
    return VIDL_OK;
}
// A length-delimited value: its length, checked against what is left of the input.
inline int read_len(const uint8_t *&p, const uint8_t *end, uint32_t &n)
{
    // On success p stands on the first byte of the value, not after it; the caller moves p on by n
    // once it has used the value.
    if (read_u32(p, end, n))
        return VIDL_ERR_MALFORMED;
    return n > uint64_t(end - p) ? VIDL_ERR_MALFORMED : VIDL_OK;
}

// Steps over the value of a field the descriptor doesn't know, so input with additional fields
// still decodes. The value must still be complete, and a wire type outside these four stops the
// decode because its length can't be told.
int skip_field(const uint8_t *&p, const uint8_t *end, uint32_t wt)
{
    uint64_t v;
    uint32_t n;
    switch (wt) {
    case kWireVarint:
        return read_u64(p, end, v);
    case kWire64:
        return advance(p, end, 8);
    case kWire32:
        return advance(p, end, 4);
    case kWireLen:
        if (read_u32(p, end, n))
            return VIDL_ERR_MALFORMED;
        return advance(p, end, n);
    default:
        return VIDL_ERR_WIRE_UNKNOWN;
    }
}

// The caller's settings, passed unchanged through the recursion. A null alloc makes fields that
// need a block fail with VIDL_ERR_NO_MEMORY; a null free_fn means the decoder can't release
// anything it replaces.
struct Dec {
    vidl_alloc_fn alloc;
    vidl_free_fn free_fn;
    void *ctx;
    uint32_t flags;
    bool zero_copy() const { return flags & VIDL_FLAG_ZERO_COPY; }
};

void free_record(const vidl_record_desc_t *d, uint8_t *rec, vidl_free_fn fn, void *ctx, uint32_t flags);

// Tells whether overwriting the record would lose a block. A non-null array settles the answer by
// itself, so its elements aren't visited, while nested records lie inside their parent and are
// searched in place. Zero-copy bytes don't count, as they belong to the input.
bool owns_memory(const vidl_record_desc_t *d, const uint8_t *rec, uint32_t flags)
{
    for (uint32_t i = 0; i < d->field_count; ++i) {
        const vidl_field_desc_t &f = d->fields[i];
        const uint8_t *m = rec + f.offset;
        switch (f.kind) {
        case VIDL_KIND_BYTES:
            if (flags & VIDL_FLAG_ZERO_COPY)
                break;
            [[fallthrough]];
        case VIDL_KIND_STRING:
        case VIDL_KIND_REP_NESTED:
        case VIDL_KIND_REP_UINT32:
        case VIDL_KIND_REP_FIXED32:
            if (load<const void *>(m))
                return true;
            break;
        case VIDL_KIND_NESTED:
            if (owns_memory(f.nested, m, flags))
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

const vidl_field_desc_t *find_field(const vidl_record_desc_t *d, uint32_t number, uint32_t &hint)
{
    // Fields mostly arrive in order: try the one after the last match before searching.
    if (hint < d->field_count && d->fields[hint].number == number)
        return &d->fields[hint++];
    // Binary search over the half-open range [lo, hi), which relies on strictly ascending field
    // numbers. With numbers 1, 3, 7 and a search for 7, mid is 1, then 2, and hint becomes 3;
    // being equal to field_count, it sends the next lookup straight to the search. A miss leaves
    // hint as it was.
    uint32_t lo = 0, hi = d->field_count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t n = d->fields[mid].number;
        if (n == number) {
            hint = mid + 1;
            return &d->fields[mid];
        }
        if (n < number)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

int decode_record(const Dec &c, const vidl_record_desc_t *d, uint8_t *rec, const uint8_t *p,
                  const uint8_t *end, int depth);

// One element of a repeated field: stepping over it (count pass) or decoding it (fill pass).
int step_element(const vidl_field_desc_t &f, const uint8_t *&q, const uint8_t *end)
{
    // For a repeated uint32, n only receives the value to be thrown away; the step matters for
    // moving q and for finding truncated input.
    uint32_t n;
    switch (f.kind) {
    case VIDL_KIND_REP_NESTED:
        if (read_len(q, end, n))
            return VIDL_ERR_MALFORMED;
        q += n;
        return VIDL_OK;
    case VIDL_KIND_REP_UINT32:
        return read_u32(q, end, n);
    default:
        return advance(q, end, 4);
    }
}

int decode_run(const Dec &c, const vidl_field_desc_t &f, uint8_t *rec, uint8_t *bm,
               const uint8_t *&p, const uint8_t *end, int depth)
{
    // On entry p is just past the run's first key, and on success it is just past the last
    // element, at the next key or the end.
    uint8_t *m = rec + f.offset;
    if (has_bit(bm, f.bit) || load<void *>(m))
        return VIDL_ERR_MALFORMED; // the elements must form one unbroken run
    if (!c.alloc)
        return VIDL_ERR_NO_MEMORY;
    // Count pass: the array is sized by elements that are really in the input. Later keys of the
    // run are matched on the field number only, as peers expect.
    uint64_t count = 0;
    // Only q and k move here, so p still marks the first element for the fill pass. For field 4
    // followed by field 4 and then field 5, count ends at 2 and the key of field 5 is left for
    // decode_record to read.
    for (const uint8_t *q = p;;) {
        if (int r = step_element(f, q, end))
            return r;
        ++count;
        if (q == end)
            break;
        const uint8_t *k = q;
        uint32_t key;
        if (read_u32(k, end, key))
            return VIDL_ERR_MALFORMED;
        if ((key >> 3) != f.number)
            break;
        q = k;
    }
    if (count > UINT32_MAX)
        return VIDL_ERR_MALFORMED;
    const uint32_t esize = elem_size(f);
    uint8_t *arr = static_cast<uint8_t *>(c.alloc(count * esize, c.ctx));
    if (!arr)
        return VIDL_ERR_NO_MEMORY;
    // Elements not yet decoded must hold null pointers: if element 1 of 3 fails, free_record still
    // walks all three.
    if (f.kind == VIDL_KIND_REP_NESTED)
        std::memset(arr, 0, count * esize);
    // The array and its count go into the record before any element is decoded, so a failure below
    // leaves them reachable for release.
    store(m, arr);
    store(rec + count_off(f.offset), uint32_t(count));
    // Fill pass over input the count pass has already bounded.
    for (uint64_t k = 0; k < count; ++k) {
        uint32_t v = 0;
        // The first key was already read by decode_record; later ones are read only to step over
        // them. Results are ignored here because the count pass has read the same bytes
        // successfully.
        if (k)
            read_u32(p, end, v);
        uint8_t *el = arr + k * esize;
        if (f.kind == VIDL_KIND_REP_NESTED) {
            read_len(p, end, v);
            if (int r = decode_record(c, f.nested, el, p, p + v, depth + 1))
                return r;
            p += v;
        } else if (f.kind == VIDL_KIND_REP_UINT32) {
            read_u32(p, end, v);
            store(el, v);
        } else {
            store(el, le32(p));
            p += 4;
        }
    }
    vidl_bit_set(bm, f.bit);
    return VIDL_OK;
}

int decode_record(const Dec &c, const vidl_record_desc_t *d, uint8_t *rec, const uint8_t *p,
                  const uint8_t *end, int depth)
{
    // The outermost record has depth 0, so depth 32 is still accepted and 33 is refused.
    if (depth > kMaxDepth)
        return VIDL_ERR_MALFORMED;
    // Clearing comes before any input is read, so that after a failure at any later point each
    // owned pointer is either null or a real block. It also means a nested record that occurs
    // again starts afresh instead of being merged with the earlier one.
    if (d->field_count)
        std::memset(rec, 0, d->size);
    uint8_t *bm = rec + d->present_offset;
    uint32_t hint = 0;
    while (p < end) {
        uint32_t key;
        if (read_u32(p, end, key))
            return VIDL_ERR_MALFORMED;
        const uint32_t number = key >> 3, wt = key & 7;
        // Field number 0 never matches and is skipped like an unknown field.
        const vidl_field_desc_t *f = number ? find_field(d, number, hint) : nullptr;
        if (!f) {
            if (int r = skip_field(p, end, wt))
                return r;
            continue;
        }
        // A known field with the wrong wire type is an error, whereas an unknown field is skipped.
        if (wt != wire_type_of(f->kind))
            return VIDL_ERR_WIRE_TYPE;
        uint8_t *m = rec + f->offset;
        uint32_t v32;
        switch (f->kind) {
        case VIDL_KIND_UINT32:
        case VIDL_KIND_BOOL:
            if (read_u32(p, end, v32))
                return VIDL_ERR_MALFORMED;
            if (f->kind == VIDL_KIND_BOOL)
                *m = v32 != 0;
            else
                store(m, v32);
            break;
        case VIDL_KIND_UINT64: {
            uint64_t v64;
            if (read_u64(p, end, v64))
                return VIDL_ERR_MALFORMED;
            store(m, v64);
            break;
        }
        case VIDL_KIND_FIXED32:
            if (end - p < 4)
                return VIDL_ERR_MALFORMED;
            store(m, le32(p));
            p += 4;
            break;
        case VIDL_KIND_STRING: {
            if (has_bit(bm, f->bit))
                return VIDL_ERR_MALFORMED;
            if (!c.alloc)
                return VIDL_ERR_NO_MEMORY;
            if (read_len(p, end, v32))
                return VIDL_ERR_MALFORMED;
            // The sum is made in 64 bits, so a length of UINT32_MAX can't wrap to 0. An empty
            // string still gets a one-byte block for its terminator, which keeps it distinct from
            // an absent one, whose pointer is null. Strings are copied even in zero-copy mode,
            // since the input has no terminator to point at.
            char *s = static_cast<char *>(c.alloc(uint64_t(v32) + 1, c.ctx));
            if (!s)
                return VIDL_ERR_NO_MEMORY;
            if (v32)
                std::memcpy(s, p, v32);
            s[v32] = '\0';
            store(m, s);
            p += v32;
            break;
        }
        case VIDL_KIND_BYTES: {
            // The presence bit, not the pointer, marks a seen value: an empty value owns no block.
            if (has_bit(bm, f->bit))
                return VIDL_ERR_MALFORMED;
            // Tested before the length is known, so without an allocator even an empty value is
            // refused unless zero-copy is on.
            if (!c.zero_copy() && !c.alloc)
                return VIDL_ERR_NO_MEMORY;
            if (read_len(p, end, v32))
                return VIDL_ERR_MALFORMED;
            const uint8_t *data = nullptr;
            if (v32 && c.zero_copy()) {
                // The record now borrows from the input buffer, which must outlive it.
                data = p;
            } else if (v32) {
                uint8_t *b = static_cast<uint8_t *>(c.alloc(v32, c.ctx));
                if (!b)
                    return VIDL_ERR_NO_MEMORY;
                std::memcpy(b, p, v32);
                data = b;
            }
            store(m, data);
            store(rec + bytes_len_off(f->offset), uint64_t(v32));
            p += v32;
            break;
        }
        case VIDL_KIND_NESTED: {
            // A later occurrence replaces the earlier one; what the earlier one owns must not be
            // dropped on the floor.
            if (has_bit(bm, f->bit)) {
                // Without a free function the replacement still goes ahead when the earlier value
                // holds only scalars or borrowed bytes.
                if (c.free_fn)
                    free_record(f->nested, m, c.free_fn, c.ctx, c.flags);
                else if (owns_memory(f->nested, m, c.flags))
                    return VIDL_ERR_MALFORMED;
            }
            if (read_len(p, end, v32))
                return VIDL_ERR_MALFORMED;
            // The nested record's end is p + v32, so its fields can't read into the parent's
            // remaining input.
            if (int r = decode_record(c, f->nested, m, p, p + v32, depth + 1))
                return r;
            p += v32;
            break;
        }
        default:
            if (int r = decode_run(c, *f, rec, bm, p, end, depth))
                return r;
            continue; // decode_run sets the bit itself
        }
        // Set only once the value is stored, so a field that failed to decode is not marked
        // present.
        vidl_bit_set(bm, f->bit);
    }
    return VIDL_OK;
}

// ---- Copy and release -----------------------------------------------------------------------

void *alloc_copy(vidl_alloc_fn alloc, void *ctx, const void *src, uint64_t n)
{
    void *b = alloc ? alloc(n, ctx) : nullptr;
    if (b)
        std::memcpy(b, src, n);
    return b;
}

// Deep copy that keeps going after a failed allocation. Stopping early would leave dst holding
// pointers that still belong to src, and releasing both would free those blocks twice. A field
// whose own block could not be allocated is emptied and its bit cleared, so the partial copy can
// still be released.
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
            // A null pointer counts as length 0 whatever the length member says. An empty value
            // keeps its presence bit, since only a failed copy clears it.
            const uint64_t n = s ? load<uint64_t>(src + bytes_len_off(f.offset)) : 0;
            void *copy = n ? alloc_copy(alloc, ctx, s, n) : nullptr;
            store(dm, copy);
            store(dst + bytes_len_off(f.offset), copy ? n : 0);
            if (n && !copy) {
                vidl_bit_clear(bm, f.bit);
                rc = VIDL_ERR_NO_MEMORY;
            }
            break;
        }
        case VIDL_KIND_NESTED:
            // The nested record keeps its own bit in the parent even if something inside it could
            // not be copied; the missing parts are cleared within it.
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
                copy = static_cast<uint8_t *>(alloc ? alloc(uint64_t(count) * esize, ctx) : nullptr);
                if (!copy) {
                    vidl_bit_clear(bm, f.bit);
                    rc = VIDL_ERR_NO_MEMORY;
                } else if (f.kind == VIDL_KIND_REP_NESTED) {
                    // The new array needs no clearing first, because dup_record begins by copying
                    // each element whole. The loop runs through every element even after a
                    // failure, to replace all the pointers that copy brought along.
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

// Goes by pointers and ignores presence bits, so it also releases a half-decoded array whose bit
// was never set. Freed pointers are set to null, which makes a second call harmless. Bits, scalars
// and byte lengths stay as they were.
void free_record(const vidl_record_desc_t *d, uint8_t *rec, vidl_free_fn fn, void *ctx, uint32_t flags)
{
    for (uint32_t i = 0; i < d->field_count; ++i) {
        const vidl_field_desc_t &f = d->fields[i];
        uint8_t *m = rec + f.offset;
        switch (f.kind) {
        case VIDL_KIND_BYTES:
            if (flags & VIDL_FLAG_ZERO_COPY)
                break; // they point into the decoder's input
            [[fallthrough]];
        case VIDL_KIND_STRING:
            if (void *p = load<void *>(m)) {
                fn(p, ctx);
                store<void *>(m, nullptr);
            }
            break;
        case VIDL_KIND_NESTED:
            free_record(f.nested, m, fn, ctx, flags);
            break;
        case VIDL_KIND_REP_NESTED:
        case VIDL_KIND_REP_UINT32:
        case VIDL_KIND_REP_FIXED32: {
            uint8_t *arr = load<uint8_t *>(m);
            if (!arr)
                break;
            if (f.kind == VIDL_KIND_REP_NESTED) {
                // The elements' blocks are freed before the array, because the pointers to them
                // are stored in it.
                const uint32_t count = load<uint32_t>(rec + count_off(f.offset));
                for (uint32_t k = 0; k < count; ++k)
                    free_record(f.nested, arr + uint64_t(k) * f.nested->size, fn, ctx, flags);
            }
            fn(arr, ctx);
            store<void *>(m, nullptr);
            store(rec + count_off(f.offset), 0u);
            break;
        }
        default:
            break;
        }
    }
}

int check_desc(const vidl_record_desc_t *d, int depth)
{
    if (!d || depth > kMaxDepth || d->present_offset > d->size || (d->field_count && !d->fields))
        return -1;
    // The bitmap fills the record from present_offset to its end: size 24 and present_offset 20
    // give 32 bits, so bit numbers 0 to 31 pass. The test above keeps the subtraction from going
    // below zero.
    const uint64_t bits = uint64_t(d->size - d->present_offset) * 8;
    uint32_t prev = 0;
    for (uint32_t i = 0; i < d->field_count; ++i) {
        const vidl_field_desc_t &f = d->fields[i];
        // With prev starting at 0, this rejects number 0, duplicates and descending order, which
        // find_field's binary search depends on. The upper limit is the largest number a 32-bit
        // key can hold above its three wire-type bits.
        if (f.number <= prev || f.number > kMaxFieldNumber || f.bit >= bits)
            return -1;
        prev = f.number;
        const bool nested = f.kind == VIDL_KIND_NESTED || f.kind == VIDL_KIND_REP_NESTED;
        if (nested != (f.nested != nullptr))
            return -1;
        // Runs before the nested size is used below. A descriptor that contains itself ends at the
        // depth limit and is rejected.
        if (nested && check_desc(f.nested, depth + 1))
            return -1;
        uint64_t end;
        uint32_t align;
        switch (f.kind) {
        case VIDL_KIND_UINT32:
        case VIDL_KIND_FIXED32:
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
            end = uint64_t(f.offset) + f.nested->size, align = 1;
            break;
        case VIDL_KIND_REP_NESTED:
        case VIDL_KIND_REP_UINT32:
        case VIDL_KIND_REP_FIXED32:
            end = count_off(f.offset) + 4ull, align = alignof(void *);
            break;
        default:
            return -1;
        }
        // Members must end where the bitmap starts or earlier: with present_offset 16, a uint64 at
        // offset 8 ends at 16 and passes, while one at 12 fails on both alignment and end.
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
        if (iovcnt)
            *iovcnt = 0;
        return 0;
    }
    const uint8_t *r = static_cast<const uint8_t *>(rec);
    // Both lambda parameters are auto, so one descriptor walk serves whichever sink type
    // vidl::encode hands it.
    return vidl::encode([desc, r](auto &s, auto c) { return emit(desc, r, s, c); }, buf, len, iov, iovcnt, flags);
}

int32_t vidl_engine_decode(const vidl_record_desc_t *desc, void *rec, const uint8_t *in,
                           uint64_t len, vidl_alloc_fn alloc, void *ctx, uint32_t flags)
{
    // With no free function, a failed decode leaves its blocks in the record, and the caller has
    // to release them.
    return vidl_engine_decode_owned(desc, rec, in, len, alloc, nullptr, ctx, flags);
}

int32_t vidl_engine_decode_owned(const vidl_record_desc_t *desc, void *rec, const uint8_t *in,
                                 uint64_t len, vidl_alloc_fn alloc, vidl_free_fn free_fn,
                                 void *ctx, uint32_t flags)
{
    // A null input is accepted when len is 0 and decodes to an empty record.
    if (!desc || !rec || (!in && len))
        return VIDL_ERR_MALFORMED;
    const Dec c{alloc, free_fn, ctx, flags};
    uint8_t *r = static_cast<uint8_t *>(rec);
    const int rc = decode_record(c, desc, r, in, in + len, 0);
    if (rc && free_fn) {
        // Blocks are released first, while the pointers are still there; the memset then removes
        // the scalars, bits and lengths free_record leaves, so a failed decode yields an all-zero
        // record.
        free_record(desc, r, free_fn, ctx, flags);
        if (desc->field_count)
            std::memset(r, 0, desc->size);
    }
    return rc;
}

int32_t vidl_engine_duplicate(const vidl_record_desc_t *desc, void *dst, const void *src,
                              vidl_alloc_fn alloc, void *ctx)
{
    // Copying a record onto itself would orphan every block it owns.
    if (!desc || !dst || !src || dst == src)
        return VIDL_OK;
    // Whatever dst held is overwritten without being released. After VIDL_ERR_NO_MEMORY dst still
    // owns the blocks that were copied and must be freed.
    return dup_record(desc, static_cast<uint8_t *>(dst), static_cast<const uint8_t *>(src), alloc, ctx);
}

// The flags must match how the record came about: VIDL_FLAG_ZERO_COPY for one decoded that way,
// but not for its duplicate, whose bytes are always copies of its own.
void vidl_engine_free(const vidl_record_desc_t *desc, void *rec, vidl_free_fn free_fn, void *ctx,
                      uint32_t flags)
{
    if (desc && rec && free_fn)
        free_record(desc, static_cast<uint8_t *>(rec), free_fn, ctx, flags);
}

// Returns 0 for a usable descriptor and -1 otherwise. The decode, duplicate and free functions
// here don't call it, so a new or changed descriptor has to be checked separately.
int vidl_engine_check_desc(const vidl_record_desc_t *desc) { return check_desc(desc, 0); }

} // extern "C"
