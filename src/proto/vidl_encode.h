// The encoder and the wire helpers, shared by the engine (any descriptor, walked at run time) and
// the library's own records, whose descriptors are compile-time constants: for those the same
// walk is unrolled field by field and the kind switches fold away.
#ifndef VIDL_ENCODE_H
#define VIDL_ENCODE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "vidl_engine.h"
#include "vidl_layout.h"

namespace vidl {
namespace {

constexpr uint32_t kWireVarint = 0;
constexpr uint32_t kWire64 = 1;
constexpr uint32_t kWireLen = 2;
constexpr uint32_t kWire32 = 5;

// Members are reached through memcpy so that a descriptor never makes us form a misaligned or
// mistyped lvalue; the compiler turns these into plain moves.
template <class T>
T load(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store(uint8_t *p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

inline bool has_bit(const uint8_t *bm, unsigned bit) { return vidl_bit_test(bm, bit) != 0; }

constexpr uint32_t wire_type_of(uint8_t kind)
{
    switch (kind) {
    case VIDL_KIND_UINT32:
    case VIDL_KIND_BOOL:
    case VIDL_KIND_UINT64:
    case VIDL_KIND_REP_UINT32:
        return kWireVarint;
    case VIDL_KIND_FIXED32:
    case VIDL_KIND_REP_FIXED32:
        return kWire32;
    default:
        return kWireLen;
    }
}

inline uint32_t elem_size(const vidl_field_desc_t &f)
{
    return f.kind == VIDL_KIND_REP_NESTED ? f.nested->size : uint32_t(sizeof(uint32_t));
}

constexpr uint32_t varint_size(uint64_t v)
{
    uint32_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Lengths travel as 32-bit varints: anything longer cannot be carried and goes out empty rather
// than with a length the peer would misread.
inline uint64_t wire_len(uint64_t n) { return n > UINT32_MAX ? 0 : n; }

// ---- Encoding -------------------------------------------------------------------------------
// One walk over the fields serves measuring (Counter) and writing, straight into a buffer that
// has room (Direct) or byte by byte, short buffers and gather lists included (Writer). The position
// travels as a cursor value through the walk rather than as a member, so that stores into the
// output (which may alias anything) do not force it back to memory after every byte.

// Sizes of nested records and lengths of strings, noted in the order the fields are walked
// (pre-order) while a record is measured and taken back in the same order while it is written:
// each nested record is walked twice in all, not once more per level it is nested, and each
// string is measured once. Past the last slot, sizes are measured again as they come; nothing is
// allocated.
struct SizeCache {
    static constexpr uint32_t kSlots = 256;
    uint32_t noted = 0; // slots handed out while measuring (may pass kSlots)
    uint32_t taken = 0; // slots taken back while writing
    uint64_t size[kSlots];
};

// A field as the walk sees it: read from a descriptor at run time, or fixed at compile time.
struct DynField {
    const vidl_field_desc_t &f;
    uint8_t kind() const { return f.kind; }
    uint32_t number() const { return f.number; }
    uint32_t bit() const { return f.bit; }
    uint32_t offset() const { return f.offset; }
    uint32_t element_size() const { return f.nested->size; }
    template <class S>
    typename S::Cursor walk(S &s, const uint8_t *rec, typename S::Cursor c) const;
};

template <const vidl_record_desc_t *D, uint32_t I>
struct StaticField {
    static constexpr const vidl_field_desc_t &f = D->fields[I];
    static constexpr uint8_t kind() { return f.kind; }
    static constexpr uint32_t number() { return f.number; }
    static constexpr uint32_t bit() { return f.bit; }
    static constexpr uint32_t offset() { return f.offset; }
    static constexpr bool kNested = f.kind == VIDL_KIND_NESTED || f.kind == VIDL_KIND_REP_NESTED;
    static constexpr uint32_t element_size()
    {
        if constexpr (kNested)
            return f.nested->size;
        else
            return 0;
    }
    template <class S>
    static typename S::Cursor walk(S &s, const uint8_t *rec, typename S::Cursor c);
};

// A 32-bit member goes out as the varint of its 32-bit pattern (5 bytes for a negative int32).
inline uint64_t varint_member(uint8_t kind, const uint8_t *m)
{
    if (kind == VIDL_KIND_UINT32)
        return load<uint32_t>(m);
    return kind == VIDL_KIND_BOOL ? *m : load<uint64_t>(m);
}

template <class S, class F>
[[gnu::always_inline]] inline typename S::Cursor emit_field(const F &f, const uint8_t *rec, const uint8_t *bm,
                                                            S &s, typename S::Cursor c)
{
    const uint8_t *m = rec + f.offset();
    const bool has = has_bit(bm, f.bit());
    switch (f.kind()) {
    case VIDL_KIND_UINT32:
    case VIDL_KIND_BOOL:
    case VIDL_KIND_UINT64:
        if (has) {
            c = s.key(c, f.number(), kWireVarint);
            c = s.varint(c, varint_member(f.kind(), m));
        }
        break;
    case VIDL_KIND_FIXED32:
        if (has) {
            c = s.key(c, f.number(), kWire32);
            c = s.fixed32(c, load<uint32_t>(m));
        }
        break;
    case VIDL_KIND_STRING: {
        const char *p = load<const char *>(m);
        if (has && p) {
            const uint64_t n = s.string_len(p);
            c = s.key(c, f.number(), kWireLen);
            c = s.varint(c, n);
            c = s.raw(c, p, n);
        }
        break;
    }
    case VIDL_KIND_BYTES:
        if (has) {
            const uint8_t *p = load<const uint8_t *>(m);
            // A NULL pointer goes out as an empty value, whatever the length says.
            const uint64_t n = p ? wire_len(load<uint64_t>(rec + bytes_len_off(f.offset()))) : 0;
            c = s.key(c, f.number(), kWireLen);
            c = s.varint(c, n);
            c = s.contents(c, p, n);
        }
        break;
    case VIDL_KIND_NESTED:
        // Written when it has something to say even if its own bit is clear: peers fill the
        // members of a nested outcome without marking it present.
        c = s.put_nested(c, f, m, has);
        break;
    case VIDL_KIND_REP_NESTED:
    case VIDL_KIND_REP_UINT32:
    case VIDL_KIND_REP_FIXED32: {
        if (!has)
            break;
        const uint8_t *arr = load<const uint8_t *>(m);
        const uint32_t count = arr ? load<uint32_t>(rec + count_off(f.offset())) : 0;
        if (f.kind() == VIDL_KIND_REP_NESTED) {
            for (uint32_t k = 0; k < count; ++k)
                c = s.put_nested(c, f, arr + uint64_t(k) * f.element_size(), true); // even when empty
        } else if (f.kind() == VIDL_KIND_REP_UINT32) {
            for (uint32_t k = 0; k < count; ++k) {
                c = s.key(c, f.number(), kWireVarint);
                c = s.varint(c, load<uint32_t>(arr + uint64_t(k) * 4));
            }
        } else {
            for (uint32_t k = 0; k < count; ++k) {
                c = s.key(c, f.number(), kWire32);
                c = s.fixed32(c, load<uint32_t>(arr + uint64_t(k) * 4));
            }
        }
        break;
    }
    default:
        break;
    }
    return c;
}

template <class S>
typename S::Cursor emit(const vidl_record_desc_t *d, const uint8_t *rec, S &s, typename S::Cursor c)
{
    const uint8_t *bm = rec + d->present_offset;
    for (uint32_t i = 0; i < d->field_count; ++i)
        c = emit_field(DynField{d->fields[i]}, rec, bm, s, c);
    return c;
}

template <const vidl_record_desc_t *D, class S, uint32_t... I>
[[gnu::always_inline]] inline typename S::Cursor emit_fields(const uint8_t *rec, S &s, typename S::Cursor c,
                                                             std::integer_sequence<uint32_t, I...>)
{
    const uint8_t *bm = rec + D->present_offset;
    ((c = emit_field(StaticField<D, I>{}, rec, bm, s, c)), ...);
    return c;
}

template <const vidl_record_desc_t *D, class S>
typename S::Cursor emit_static(const uint8_t *rec, S &s, typename S::Cursor c)
{
    if constexpr (D->field_count == 0)
        return c;
    else
        return emit_fields<D>(rec, s, c, std::make_integer_sequence<uint32_t, D->field_count>{});
}

template <class S>
typename S::Cursor DynField::walk(S &s, const uint8_t *rec, typename S::Cursor c) const
{
    return emit(f.nested, rec, s, c);
}

template <const vidl_record_desc_t *D, uint32_t I>
template <class S>
typename S::Cursor StaticField<D, I>::walk(S &s, const uint8_t *rec, typename S::Cursor c)
{
    if constexpr (kNested)
        return emit_static<f.nested>(rec, s, c);
    else
        return c;
}

// Key, length and body of a nested record whose size is known before it is written; an empty
// record goes out only when it must (its bit, or an array element).
template <class S, class F>
typename S::Cursor put_measured(S &s, typename S::Cursor c, const F &f, const uint8_t *rec, bool must)
{
    const uint64_t size = s.nested_size(f, rec);
    if (size || must) {
        c = s.key(c, f.number(), kWireLen);
        c = s.varint(c, size);
        c = s.nested(c, f, rec, size);
    }
    return c;
}

struct Counter {
    using Cursor = uint64_t;
    SizeCache *cache = nullptr;
    static Cursor key(Cursor c, uint32_t number, uint32_t wt) { return c + varint_size((uint64_t(number) << 3) | wt); }
    static Cursor varint(Cursor c, uint64_t v) { return c + varint_size(v); }
    static Cursor fixed32(Cursor c, uint32_t) { return c + 4; }
    static Cursor raw(Cursor c, const void *, uint64_t n) { return c + n; }
    static Cursor contents(Cursor c, const uint8_t *, uint64_t n) { return c + n; }
    uint64_t string_len(const char *p)
    {
        const uint64_t n = wire_len(std::strlen(p));
        if (cache && cache->noted < SizeCache::kSlots)
            cache->size[cache->noted] = n;
        if (cache)
            ++cache->noted;
        return n;
    }
    template <class F>
    uint64_t nested_size(const F &f, const uint8_t *rec)
    {
        if (!cache)
            return f.walk(*this, rec, 0);
        const uint32_t slot = cache->noted++;
        const uint64_t size = f.walk(*this, rec, 0);
        if (slot < SizeCache::kSlots)
            cache->size[slot] = size;
        if (size == 0)
            cache->noted = slot + 1; // writers do not walk into an empty record
        return size;
    }
    template <class F>
    static Cursor nested(Cursor c, const F &, const uint8_t *, uint64_t size)
    {
        return c + size;
    }
    template <class F>
    Cursor put_nested(Cursor c, const F &f, const uint8_t *rec, bool must)
    {
        return put_measured(*this, c, f, rec, must);
    }
};

// Writers take nested sizes back from the cache the measuring pass filled.
struct CachedSizes {
    SizeCache *cache;
    uint64_t string_len(const char *p)
    {
        const uint32_t slot = cache->taken++;
        return slot < SizeCache::kSlots ? cache->size[slot] : wire_len(std::strlen(p));
    }
    template <class F>
    uint64_t nested_size(const F &f, const uint8_t *rec)
    {
        const uint32_t slot = cache->taken++;
        if (slot < SizeCache::kSlots)
            return cache->size[slot];
        Counter n;
        return f.walk(n, rec, 0);
    }
};

// The usual case: the caller's buffer holds the whole encoding. Writes straight through a
// pointer in one pass: a nested record is written behind a one-byte length, which is widened
// afterwards (moving the record up) when the record turns out longer. Running out of room only
// raises a flag: the caller then starts again with the byte-by-byte writer, which gives a short
// buffer its documented contents.
struct Direct {
    using Cursor = uint8_t *;
    uint8_t *end;
    bool overflow = false;

    bool room(Cursor p, uint64_t n)
    {
        if (uint64_t(end - p) >= n)
            return true;
        overflow = true;
        return false;
    }
    [[gnu::always_inline]] Cursor varint(Cursor p, uint64_t v)
    {
        if (uint64_t(end - p) < 10 && !room(p, varint_size(v)))
            return p;
        while (v >= 0x80) {
            *p++ = uint8_t(v | 0x80);
            v >>= 7;
        }
        *p++ = uint8_t(v);
        return p;
    }
    [[gnu::always_inline]] Cursor key(Cursor p, uint32_t number, uint32_t wt) { return varint(p, (uint64_t(number) << 3) | wt); }
    [[gnu::always_inline]] Cursor fixed32(Cursor p, uint32_t v)
    {
        if (!room(p, 4))
            return p;
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        std::memcpy(p, b, 4);
        return p + 4;
    }
    Cursor raw(Cursor p, const void *src, uint64_t n)
    {
        if (!n || !room(p, n))
            return p;
        const uint8_t *q = static_cast<const uint8_t *>(src);
        if (n >= 8 && n <= 16) {
            // Short values (names, MAC addresses) as two overlapping words, no library call.
            std::memcpy(p, q, 8);
            std::memcpy(p + n - 8, q + n - 8, 8);
        } else if (n < 8) {
            for (uint64_t i = 0; i < n; ++i)
                p[i] = q[i];
        } else {
            std::memcpy(p, q, n);
        }
        return p + n;
    }
    Cursor contents(Cursor p, const uint8_t *src, uint64_t n) { return raw(p, src, n); }
    static uint64_t string_len(const char *p) { return wire_len(std::strlen(p)); }
    template <class F>
    Cursor put_nested(Cursor p, const F &f, const uint8_t *rec, bool must)
    {
        uint8_t *const start = p;
        p = key(p, f.number(), kWireLen);
        if (!room(p, 1))
            return start;
        uint8_t *const body = p + 1;
        uint8_t *const body_end = f.walk(*this, rec, body);
        const uint64_t size = uint64_t(body_end - body);
        if (overflow || (size == 0 && !must))
            return start;
        const uint32_t wide = varint_size(size) - 1;
        if (wide) {
            if (!room(body_end, wide))
                return start;
            std::memmove(body + wide, body, size);
        }
        varint(p, size);
        return body_end + wide;
    }
};

// Every byte is stored only below the buffer length while the position counts on, so a short
// buffer still yields the size needed; fills the gather list when there is one.
struct Writer : CachedSizes {
    using Cursor = uint64_t;
    uint8_t *buf;
    uint64_t len;
    vidl_iovec_t *iov = nullptr;
    uint32_t cap = 0;
    uint32_t idx = 0;
    uint64_t stretch = 0;
    bool gather = false;
    bool zero_copy = false;

    Cursor byte(Cursor pos, uint8_t b)
    {
        if (pos < len)
            buf[pos] = b;
        return pos + 1;
    }
    Cursor varint(Cursor pos, uint64_t v)
    {
        while (v >= 0x80) {
            pos = byte(pos, uint8_t(v | 0x80));
            v >>= 7;
        }
        return byte(pos, uint8_t(v));
    }
    Cursor key(Cursor pos, uint32_t number, uint32_t wt) { return varint(pos, (uint64_t(number) << 3) | wt); }
    Cursor fixed32(Cursor pos, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            pos = byte(pos, uint8_t(v >> (8 * i)));
        return pos;
    }
    // All or nothing: a value that does not fit whole is not copied at all.
    Cursor raw(Cursor pos, const void *p, uint64_t n)
    {
        if (n && n <= len && pos <= len - n)
            std::memcpy(buf + pos, p, n);
        return pos + n;
    }
    void entry(void *base, uint64_t n)
    {
        if (idx < cap) {
            iov[idx].iov_base = base;
            iov[idx].iov_len = n;
        }
        if (idx != UINT32_MAX)
            ++idx;
    }
    void close(Cursor pos)
    {
        if (pos > stretch) {
            // Plain integer arithmetic: with a short or absent buffer the entry may lie past it.
            entry(reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(buf) + stretch), pos - stretch);
            stretch = pos;
        }
    }
    Cursor contents(Cursor pos, const uint8_t *p, uint64_t n)
    {
        if (zero_copy && n) {
            close(pos);
            entry(const_cast<uint8_t *>(p), n);
            return pos;
        }
        return raw(pos, p, n);
    }
    template <class F>
    Cursor nested(Cursor pos, const F &f, const uint8_t *rec, uint64_t size)
    {
        if (size == 0)
            return pos;
        if (!gather)
            return f.walk(*this, rec, pos);
        // The nested record's part gets entries of its own; the position moves by what it put in
        // the buffer, which under zero-copy is less than its encoded length.
        close(pos);
        pos = f.walk(*this, rec, pos);
        close(pos);
        return pos;
    }
    template <class F>
    Cursor put_nested(Cursor c, const F &f, const uint8_t *rec, bool must)
    {
        return put_measured(*this, c, f, rec, must);
    }
};

// The whole encode operation over one walk of the top record (walk(strategy, cursor)).
template <class Walk>
uint64_t encode(Walk walk, uint8_t *buf, uint64_t len, vidl_iovec_t *iov, uint32_t *iovcnt, uint32_t flags)
{
    if (!iovcnt) {
        if (!(buf && len)) {
            Counter n;
            return walk(n, uint64_t(0));
        }
        Direct direct;
        direct.end = buf + std::min<uint64_t>(len, UINTPTR_MAX - reinterpret_cast<uintptr_t>(buf));
        const uint8_t *end = walk(direct, buf);
        if (!direct.overflow)
            return uint64_t(end - buf);
    }
    SizeCache cache;
    Counter counter;
    counter.cache = &cache;
    const uint64_t size = walk(counter, uint64_t(0));
    Writer w{{&cache}, buf, buf ? len : 0};
    if (!iovcnt) {
        // A short buffer still gets what fits, as the caller's contract describes.
        walk(w, uint64_t(0));
        return size;
    }
    w.iov = iov;
    w.cap = iov ? *iovcnt : 0;
    w.gather = true;
    w.zero_copy = flags & VIDL_FLAG_ZERO_COPY;
    const uint64_t pos = walk(w, uint64_t(0));
    w.close(pos);
    *iovcnt = w.idx;
    return pos;
}

// The encode operation of a record whose descriptor is a compile-time constant.
template <const vidl_record_desc_t *D>
uint64_t encode_static(const void *rec, uint8_t *buf, uint64_t len, vidl_iovec_t *iov, uint32_t *iovcnt,
                       uint32_t flags)
{
    if (!rec) {
        if (iovcnt)
            *iovcnt = 0;
        return 0;
    }
    const uint8_t *r = static_cast<const uint8_t *>(rec);
    return encode([r](auto &s, auto c) { return emit_static<D>(r, s, c); }, buf, len, iov, iovcnt, flags);
}

} // namespace
} // namespace vidl

#endif
