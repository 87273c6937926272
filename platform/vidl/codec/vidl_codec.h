// The encoder, the decoder and the wire helpers, shared by the engine (any descriptor, walked at
// run time) and the library's own records, whose descriptors are compile-time constants: for
// those the same code is unrolled field by field and the kind switches fold away.
#ifndef VIDL_CODEC_H
#define VIDL_CODEC_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "vidl_engine.h"
#include "vidl_layout.h"

// Reading a text's aligned block beyond its end is sound on the processor but not to a
// sanitizer's shadow memory: sanitized builds count byte by byte.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VIDL_SANITIZED 1
#endif
#endif
#if defined(__SSE2__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(VIDL_SANITIZED)
#include <emmintrin.h>
#define VIDL_TEXT_SSE2 1
#else
#define VIDL_TEXT_SSE2 0
#endif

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

[[gnu::always_inline]] inline bool has_bit(const uint8_t *bm, unsigned bit) { return (bm[bit >> 3] >> (bit & 7)) & 1; }
[[gnu::always_inline]] inline void set_bit(uint8_t *bm, unsigned bit) { bm[bit >> 3] = uint8_t(bm[bit >> 3] | (1u << (bit & 7))); }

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

struct Dec {
    vidl_alloc_fn alloc;
    vidl_free_fn free_fn;
    void *ctx;
    uint32_t flags;
    bool zero_copy() const { return flags & VIDL_FLAG_ZERO_COPY; }
};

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
    const vidl_record_desc_t *desc() const { return f.nested; }
    template <class S>
    typename S::Cursor walk(S &s, const uint8_t *rec, typename S::Cursor c) const;
    int decode_nested(const Dec &c, uint8_t *rec, const uint8_t *p, const uint8_t *end, int depth,
                      bool fresh = false) const;
    void release(uint8_t *rec, vidl_free_fn fn, void *ctx, uint32_t flags) const;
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
    static constexpr const vidl_record_desc_t *desc() { return f.nested; }
    template <class S>
    static typename S::Cursor walk(S &s, const uint8_t *rec, typename S::Cursor c);
    static int decode_nested(const Dec &c, uint8_t *rec, const uint8_t *p, const uint8_t *end, int depth,
                             bool fresh = false);
    static void release(uint8_t *rec, vidl_free_fn fn, void *ctx, uint32_t flags);
};

template <bool Checked>
struct DirectT;
// The one-pass writer that checks room as it goes: for it, a field whose whole size is known
// before it is written checks room once and is written by the unchecked writer.
template <class S>
constexpr bool kCheckedDirect = std::is_same_v<S, DirectT<true>>;

// A 32-bit member goes out as the varint of its 32-bit pattern (5 bytes for a negative int32).
inline uint64_t varint_member(uint8_t kind, const uint8_t *m)
{
    if (kind == VIDL_KIND_UINT32)
        return load<uint32_t>(m);
    return kind == VIDL_KIND_BOOL ? *m : load<uint64_t>(m);
}

constexpr uint32_t key_size(uint32_t number, uint32_t wt) { return varint_size((uint64_t(number) << 3) | wt); }
// A key below 2^14 as its two varint bytes lie in the input, read as a little-endian pair.
constexpr uint32_t two_byte_key(uint32_t key) { return (key & 0x7f) | 0x80 | (key >> 7) << 8; }

// The elements of a repeated uint32 or fixed32 field, each under its own key (never packed).
template <class S, class F>
[[gnu::always_inline]] inline typename S::Cursor put_numbers(const F &f, const uint8_t *arr, uint32_t count, S &s,
                                                             typename S::Cursor c)
{
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t v = load<uint32_t>(arr + uint64_t(k) * 4);
        if (f.kind() == VIDL_KIND_REP_UINT32)
            c = s.varint(s.key(c, f.number(), kWireVarint), v);
        else
            c = s.fixed32(s.key(c, f.number(), kWire32), v);
    }
    return c;
}

// Presence bits read in place (a record walked at run time) or from a copy taken once, which
// stores into the output (they may alias anything) do not force to be read again.
struct PresentIn {
    const uint8_t *bm;
    bool has(uint32_t bit) const { return has_bit(bm, bit); }
};
template <uint32_t Fields>
struct PresentCopy {
    static constexpr uint32_t kBytes = (Fields + 7) / 8;
    uint64_t w[(kBytes + 7) / 8] = {};
    // Gathered in registers: a short copy into memory read back as a word would stall on the
    // store.
    explicit PresentCopy(const uint8_t *bm)
    {
        for (uint32_t i = 0; i < kBytes; ++i)
            w[i / 8] |= uint64_t(bm[i]) << (8 * (i % 8));
    }
    bool has(uint32_t bit) const { return (w[bit >> 6] >> (bit & 63)) & 1; }
};

// Key, length and value of a string (Text) or bytes field; the checking writer checks room once
// for the three.
template <bool Text, class S>
[[gnu::always_inline]] inline typename S::Cursor put_delimited(S &s, typename S::Cursor c, uint32_t number,
                                                               const uint8_t *p, uint64_t n)
{
    if constexpr (kCheckedDirect<S>) {
        if (!s.room(c, key_size(number, kWireLen) + varint_size(n) + n))
            return c;
        auto u = s.unchecked();
        return put_delimited<Text>(u, c, number, p, n);
    } else {
        c = s.varint(s.key(c, number, kWireLen), n);
        if constexpr (Text)
            return s.raw(c, p, n);
        else
            return s.contents(c, p, n);
    }
}

template <class S, class F, class B>
[[gnu::always_inline]] inline typename S::Cursor emit_field(const F &f, const uint8_t *rec, const B &bm, S &s,
                                                            typename S::Cursor c)
{
    const uint8_t *m = rec + f.offset();
    const bool has = bm.has(f.bit());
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
            c = put_delimited<true>(s, c, f.number(), reinterpret_cast<const uint8_t *>(p), n);
        }
        break;
    }
    case VIDL_KIND_BYTES:
        if (has) {
            const uint8_t *p = load<const uint8_t *>(m);
            // A NULL pointer goes out as an empty value, whatever the length says.
            const uint64_t n = p ? wire_len(load<uint64_t>(rec + bytes_len_off(f.offset()))) : 0;
            c = put_delimited<false>(s, c, f.number(), p, n);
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
        } else if constexpr (kCheckedDirect<S>) {
            // Room for the whole run at its longest: one check, not two per element.
            const uint64_t most = f.kind() == VIDL_KIND_REP_UINT32 ? 5 : 4;
            if (s.fits(c, uint64_t(count) * (key_size(f.number(), wire_type_of(f.kind())) + most))) {
                auto u = s.unchecked();
                c = put_numbers(f, arr, count, u, c);
            } else {
                c = put_numbers(f, arr, count, s, c);
            }
        } else {
            c = put_numbers(f, arr, count, s, c);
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
    const PresentIn bm{rec + d->present_offset};
    for (uint32_t i = 0; i < d->field_count; ++i)
        c = emit_field(DynField{d->fields[i]}, rec, bm, s, c);
    return c;
}

// Fields From, From + 1, ... of a compile-time record.
template <const vidl_record_desc_t *D, uint32_t From, class S, class B, uint32_t... I>
[[gnu::always_inline]] inline typename S::Cursor emit_fields(const uint8_t *rec, const B &bm, S &s,
                                                             typename S::Cursor c,
                                                             std::integer_sequence<uint32_t, I...>)
{
    ((c = emit_field(StaticField<D, From + I>{}, rec, bm, s, c)), ...);
    return c;
}

constexpr uint64_t max_encoded(const vidl_record_desc_t *d, int depth = 0);

// What field i takes on the wire at its longest, or kUnbounded (strings, bytes, repeated fields,
// nested records that hold any).
constexpr uint64_t kUnbounded = ~uint64_t(0);
constexpr uint64_t field_max(const vidl_field_desc_t &f, int depth = 0)
{
    uint64_t v;
    switch (f.kind) {
    case VIDL_KIND_UINT32:
        v = 5; // a 32-bit member, negative int32 included
        break;
    case VIDL_KIND_BOOL:
        v = 2; // whatever the member byte holds
        break;
    case VIDL_KIND_UINT64:
        v = 10;
        break;
    case VIDL_KIND_FIXED32:
        v = 4;
        break;
    case VIDL_KIND_NESTED: {
        const uint64_t n = depth < 32 ? max_encoded(f.nested, depth + 1) : kUnbounded;
        if (n == kUnbounded)
            return kUnbounded;
        v = varint_size(n) + n;
        break;
    }
    default:
        return kUnbounded;
    }
    return key_size(f.number, wire_type_of(f.kind)) + v;
}

// The most a record can take on the wire when none of its fields is of unbounded size, else
// kUnbounded.
constexpr uint64_t max_encoded(const vidl_record_desc_t *d, int depth)
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < d->field_count; ++i) {
        const uint64_t v = field_max(d->fields[i], depth);
        if (v == kUnbounded)
            return kUnbounded;
        total += v;
    }
    return total;
}

// Where the stretch of fields that starts at field i and that size() bounds ends, and what the
// stretch takes at its longest.
template <class Size>
constexpr uint32_t stretch_end(const vidl_record_desc_t *d, uint32_t i, Size size)
{
    while (i < d->field_count && size(d->fields[i]) != kUnbounded)
        ++i;
    return i;
}
template <class Size>
constexpr uint64_t stretch_max(const vidl_record_desc_t *d, uint32_t i, uint32_t end, Size size)
{
    uint64_t total = 0;
    for (; i < end; ++i)
        total += size(d->fields[i]);
    return total;
}
constexpr uint64_t bounded_size(const vidl_field_desc_t &f) { return field_max(f); }

// Fields I onwards. With the checking writer, a stretch of bounded fields that has room at its
// longest is written by the unchecked one: one room check for the stretch, not one per field.
template <const vidl_record_desc_t *D, uint32_t I, class S, class B>
[[gnu::always_inline]] inline typename S::Cursor emit_from(const uint8_t *rec, const B &bm, S &s,
                                                           typename S::Cursor c)
{
    if constexpr (I == D->field_count) {
        return c;
    } else if constexpr (!kCheckedDirect<S>) {
        return emit_fields<D, I>(rec, bm, s, c, std::make_integer_sequence<uint32_t, D->field_count - I>{});
    } else {
        constexpr uint32_t kEnd = stretch_end(D, I, bounded_size);
        if constexpr (kEnd == I) {
            c = emit_field(StaticField<D, I>{}, rec, bm, s, c);
            return emit_from<D, I + 1>(rec, bm, s, c);
        } else {
            constexpr auto kSeq = std::make_integer_sequence<uint32_t, kEnd - I>{};
            if (s.fits(c, stretch_max(D, I, kEnd, bounded_size))) {
                auto u = s.unchecked();
                c = emit_fields<D, I>(rec, bm, u, c, kSeq);
            } else {
                c = emit_fields<D, I>(rec, bm, s, c, kSeq);
            }
            return emit_from<D, kEnd>(rec, bm, s, c);
        }
    }
}

template <const vidl_record_desc_t *D, class S>
[[gnu::always_inline]] inline typename S::Cursor emit_static_inline(const uint8_t *rec, S &s, typename S::Cursor c)
{
    if constexpr (D->field_count == 0) {
        return c;
    } else if constexpr (kCheckedDirect<S>) {
        // A copy of the writer that stores into the output cannot alias: its end stays in a
        // register.
        S local{s.begin, s.end};
        c = emit_from<D, 0>(rec, PresentCopy<D->field_count>(rec + D->present_offset), local, c);
        if (local.overflow) {
            s.overflow = true;
            s.end = s.begin;
        }
        return c;
    } else {
        return emit_from<D, 0>(rec, PresentCopy<D->field_count>(rec + D->present_offset), s, c);
    }
}
template <const vidl_record_desc_t *D, class S>
typename S::Cursor emit_static(const uint8_t *rec, S &s, typename S::Cursor c)
{
    return emit_static_inline<D>(rec, s, c);
}
// A nested record of a few fields is written in its parent's code, without a call.
constexpr uint32_t kInlineFields = 6;

template <class S>
typename S::Cursor DynField::walk(S &s, const uint8_t *rec, typename S::Cursor c) const
{
    return emit(f.nested, rec, s, c);
}

template <const vidl_record_desc_t *D, uint32_t I>
template <class S>
typename S::Cursor StaticField<D, I>::walk(S &s, const uint8_t *rec, typename S::Cursor c)
{
    if constexpr (!kNested)
        return c;
    else if constexpr (f.nested->field_count <= kInlineFields)
        return emit_static_inline<f.nested>(rec, s, c);
    else
        return emit_static<f.nested>(rec, s, c);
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
    static Cursor key(Cursor c, uint32_t number, uint32_t wt) { return c + key_size(number, wt); }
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

// A nested field of a compile-time record whose size has a bound.
template <class F>
constexpr bool bounded_nested()
{
    if constexpr (std::is_same_v<F, DynField>)
        return false;
    else if constexpr (!F::kNested)
        return false;
    else
        return max_encoded(F::desc()) != kUnbounded;
}

// n bytes, W <= n <= 2W, as a word from each end.
template <unsigned W>
[[gnu::always_inline]] inline void copy_pair(uint8_t *p, const uint8_t *q, uint64_t n)
{
    uint8_t head[W], tail[W];
    std::memcpy(head, q, W);
    std::memcpy(tail, q + n - W, W);
    std::memcpy(p, head, W);
    std::memcpy(p + n - W, tail, W);
}

// The usual case: the caller's buffer holds the whole encoding. Writes straight through a
// pointer in one pass: a nested record is written behind a one-byte length, which is widened
// afterwards (moving the record up) when the record turns out longer. Running out of room only
// raises a flag: the caller then starts again with the byte-by-byte writer, which gives a short
// buffer its documented contents. A nested record of bounded size that fits whole at its most is
// written without checking room field by field (Checked false).
template <bool Checked>
struct DirectT {
    using Cursor = uint8_t *;
    uint8_t *begin;
    uint8_t *end;
    bool overflow = false;

    bool fits(Cursor p, uint64_t n) const { return !Checked || (end - p >= 0 && uint64_t(end - p) >= n); }
    // Once out of room, nothing more is written (the end moves back to the start of the
    // buffer): the byte-by-byte writer takes over.
    [[gnu::always_inline]] bool room(Cursor p, uint64_t n)
    {
        if (fits(p, n))
            return true;
        overflow = true;
        end = begin;
        return false;
    }
    // For what has been found to fit already.
    DirectT<false> unchecked() const { return {begin, end}; }
    [[gnu::always_inline]] Cursor varint(Cursor p, uint64_t v)
    {
        if (Checked && end - p < 10 && !room(p, varint_size(v)))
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
        // Short values (names, MAC addresses) as two overlapping words, no library call.
        if (n > 16)
            std::memcpy(p, q, n);
        else if (n >= 8)
            copy_pair<8>(p, q, n);
        else if (n >= 4)
            copy_pair<4>(p, q, n);
        else if (n >= 2)
            copy_pair<2>(p, q, n);
        else
            *p = *q;
        return p + n;
    }
    Cursor contents(Cursor p, const uint8_t *src, uint64_t n) { return raw(p, src, n); }
    static uint64_t string_len(const char *p)
    {
        // Record texts are mostly short (names, serial numbers): counted here, not through a
        // library call, up to the first 16 bytes.
#if VIDL_TEXT_SSE2
        // In the aligned 16 bytes that hold the first character, all at once: an aligned load
        // never reaches into another page (the library's strlen reads the same way).
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        const unsigned skew = unsigned(a & 15);
        const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i *>(a - skew));
        const unsigned zeros = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(w, _mm_setzero_si128()))) >> skew;
        if (zeros)
            return unsigned(__builtin_ctz(zeros));
        return wire_len(16 - skew + std::strlen(p + 16 - skew));
#else
        for (uint64_t n = 0; n < 16; ++n)
            if (!p[n])
                return n;
        return wire_len(16 + std::strlen(p + 16));
#endif
    }
    // The key and length go in only once the body is known to be there: an empty record that is
    // left out must leave no byte behind, since it may end the message. (By induction, walking an
    // empty record stores nothing.)
    template <class F>
    Cursor put_nested(Cursor p, const F &f, const uint8_t *rec, bool must)
    {
        const uint32_t k = key_size(f.number(), kWireLen);
        uint8_t *const body = p + k + 1;
        uint8_t *body_end;
        if constexpr (Checked && bounded_nested<F>()) {
            constexpr uint64_t kMax = max_encoded(F::desc());
            // Room for the key, the widest length and the body at its longest.
            if (end - p >= 0 && uint64_t(end - p) >= k + varint_size(kMax) + kMax) {
                DirectT<false> u{begin, end};
                body_end = f.walk(u, rec, body);
                return finish_nested(p, f, body, body_end, must);
            }
        }
        if (!room(p, k + 1))
            return p;
        // The body's writer is a copy, so that this one's address is not handed on.
        DirectT sub{begin, end};
        body_end = f.walk(sub, rec, body);
        if (sub.overflow) {
            overflow = true;
            end = begin;
            return p;
        }
        return finish_nested(p, f, body, body_end, must);
    }
    // Key and length in front of a body written behind a one-byte length.
    template <class F>
    [[gnu::always_inline]] Cursor finish_nested(Cursor p, const F &f, uint8_t *body, uint8_t *body_end, bool must)
    {
        const uint64_t size = uint64_t(body_end - body);
        if (size == 0 && !must)
            return p;
        const uint32_t wide = varint_size(size) - 1;
        if (wide) {
            if (!room(body_end, wide))
                return p;
            std::memmove(body + wide, body, size);
        }
        varint(key(p, f.number(), kWireLen), size);
        return body_end + wide;
    }
};
using Direct = DirectT<true>;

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

// Measuring alone, a short buffer and a gather list: out of line, so that the usual call does not
// pay for the size cache's frame.
template <class Walk>
[[gnu::noinline]] uint64_t encode_measured(Walk walk, uint8_t *buf, uint64_t len, vidl_iovec_t *iov,
                                           uint32_t *iovcnt, uint32_t flags)
{
    if (!iovcnt && !(buf && len)) {
        Counter n;
        return walk(n, uint64_t(0));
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

// The whole encode operation over one walk of the top record (walk(strategy, cursor)).
template <class Walk>
[[gnu::always_inline]] inline uint64_t encode(Walk walk, uint8_t *buf, uint64_t len, vidl_iovec_t *iov,
                                              uint32_t *iovcnt, uint32_t flags)
{
    if (!iovcnt && buf && len) {
        Direct direct{buf, buf + std::min<uint64_t>({len, UINTPTR_MAX - reinterpret_cast<uintptr_t>(buf),
                                                    uint64_t(PTRDIFF_MAX)})};
        const uint8_t *end = walk(direct, buf);
        if (!direct.overflow)
            return uint64_t(end - buf);
    }
    return encode_measured(walk, buf, len, iov, iovcnt, flags);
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

// ---- Decoding -------------------------------------------------------------------------------

// Takes the low bits of up to 5 (or 10) groups; any further continuation bytes are skipped.
template <class T, int Groups>
inline int read_varint(const uint8_t *&p, const uint8_t *end, T &out)
{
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
    for (;;) {
        if (p == end)
            return VIDL_ERR_MALFORMED;
        if (!(*p++ & 0x80))
            break;
    }
    out = v;
    return VIDL_OK;
}
// The out-of-line reader works on copies, so that callers' positions never have their address
// taken and can stay in registers.
template <class T, int Groups>
[[gnu::always_inline]] inline int read_slow(const uint8_t *&p, const uint8_t *end, T &out)
{
    const uint8_t *q = p;
    T v = 0;
    const int r = read_varint<T, Groups>(q, end, v);
    p = q;
    out = v;
    return r;
}
// What stops reading a stretch of number fields in place: a varint longer than the five bytes the
// stretch allowed for. The general loop goes on after it, with every check.
constexpr int kLeaveStretch = 1;

// With room for a whole 5-byte value at p: no bounds check per byte. In a stretch, a longer one
// is read on and reported with kLeaveStretch.
template <bool InStretch = false>
[[gnu::always_inline]] inline int read_u32_in(const uint8_t *&p, const uint8_t *end, uint32_t &out)
{
    if (p[0] < 0x80) {
        out = *p++;
        return VIDL_OK;
    }
    uint32_t v = p[0] & 0x7fu;
    for (int i = 1; i < 5; ++i) {
        v |= uint32_t(p[i] & 0x7fu) << (7 * i);
        if (!(p[i] & 0x80)) {
            out = v;
            p += i + 1;
            return VIDL_OK;
        }
    }
    const int r = read_slow<uint32_t, 5>(p, end, out);
    if constexpr (InStretch)
        return r ? r : kLeaveStretch;
    return r;
}
[[gnu::always_inline]] inline int read_u32(const uint8_t *&p, const uint8_t *end, uint32_t &out)
{
    if (p < end && *p < 0x80) {
        out = *p++;
        return VIDL_OK;
    }
    if (end - p >= 5)
        return read_u32_in(p, end, out);
    return read_slow<uint32_t, 5>(p, end, out);
}
inline int read_u64(const uint8_t *&p, const uint8_t *end, uint64_t &out) { return read_slow<uint64_t, 10>(p, end, out); }

inline uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
[[gnu::always_inline]] inline int advance(const uint8_t *&p, const uint8_t *end, uint64_t n)
{
    if (n > uint64_t(end - p))
        return VIDL_ERR_MALFORMED;
    p += n;
    return VIDL_OK;
}
// A length-delimited value: its length, checked against what is left of the input.
[[gnu::always_inline]] inline int read_len(const uint8_t *&p, const uint8_t *end, uint32_t &n)
{
    if (read_u32(p, end, n))
        return VIDL_ERR_MALFORMED;
    return n > uint64_t(end - p) ? VIDL_ERR_MALFORMED : VIDL_OK;
}

[[gnu::always_inline]] inline int skip_field(const uint8_t *&p, const uint8_t *end, uint32_t wt)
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


// What one member owns, given back: written once for both field shapes, so that a compiled
// record's release is unrolled and members that own nothing cost it nothing.
template <class F>
[[gnu::always_inline]] inline void free_member(const F &f, uint8_t *rec, vidl_free_fn fn, void *ctx, uint32_t flags)
{
    uint8_t *m = rec + f.offset();
    switch (f.kind()) {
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
        f.release(m, fn, ctx, flags);
        break;
    case VIDL_KIND_REP_NESTED:
    case VIDL_KIND_REP_UINT32:
    case VIDL_KIND_REP_FIXED32: {
        uint8_t *arr = load<uint8_t *>(m);
        if (!arr)
            break;
        if (f.kind() == VIDL_KIND_REP_NESTED) {
            const uint32_t count = load<uint32_t>(rec + count_off(f.offset()));
            for (uint32_t k = 0; k < count; ++k)
                f.release(arr + uint64_t(k) * f.element_size(), fn, ctx, flags);
        }
        fn(arr, ctx);
        store<void *>(m, nullptr);
        store(rec + count_off(f.offset()), 0u);
        break;
    }
    default:
        break;
    }
}

inline void free_record(const vidl_record_desc_t *d, uint8_t *rec, vidl_free_fn fn, void *ctx, uint32_t flags)
{
    for (uint32_t i = 0; i < d->field_count; ++i)
        free_member(DynField{d->fields[i]}, rec, fn, ctx, flags);
}

inline void DynField::release(uint8_t *rec, vidl_free_fn fn, void *ctx, uint32_t flags) const
{
    free_record(f.nested, rec, fn, ctx, flags);
}

template <const vidl_record_desc_t *D, uint32_t... I>
[[gnu::always_inline]] inline void free_fields(uint8_t *rec, vidl_free_fn fn, void *ctx, uint32_t flags,
                                               std::integer_sequence<uint32_t, I...>)
{
    (free_member(StaticField<D, I>{}, rec, fn, ctx, flags), ...);
}

// free_record for a record whose descriptor is a compile-time constant.
template <const vidl_record_desc_t *D>
void free_static(uint8_t *rec, vidl_free_fn fn, void *ctx, uint32_t flags)
{
    if constexpr (D->field_count != 0)
        free_fields<D>(rec, fn, ctx, flags, std::make_integer_sequence<uint32_t, D->field_count>{});
}

template <const vidl_record_desc_t *D, uint32_t I>
void StaticField<D, I>::release(uint8_t *rec, vidl_free_fn fn, void *ctx, uint32_t flags)
{
    if constexpr (kNested)
        free_static<f.nested>(rec, fn, ctx, flags);
}

inline bool owns_memory(const vidl_record_desc_t *d, const uint8_t *rec, uint32_t flags)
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

inline const vidl_field_desc_t *find_field(const vidl_record_desc_t *d, uint32_t number, uint32_t &hint)
{
    // Fields mostly arrive in order: try the one after the last match before searching.
    if (hint < d->field_count && d->fields[hint].number == number)
        return &d->fields[hint++];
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


// Records nest a few levels; a peer must not drive the recursion deeper than our own records go.
constexpr int kMaxDepth = 32;

inline int decode_record(const Dec &c, const vidl_record_desc_t *d, uint8_t *rec, const uint8_t *p,
                         const uint8_t *end, int depth);

inline int DynField::decode_nested(const Dec &c, uint8_t *rec, const uint8_t *p, const uint8_t *end, int depth,
                                   bool) const
{
    return decode_record(c, f.nested, rec, p, end, depth);
}

// One element of a repeated field: stepping over it (count pass) or decoding it (fill pass).
template <class F>
[[gnu::always_inline]] inline int step_element(const F &f, const uint8_t *&q, const uint8_t *end)
{
    uint32_t n;
    switch (f.kind()) {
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

// The array of a run is sized by a counting pass over elements that are really in the input;
// later keys of the run are matched on the field number only, as peers expect.

// A run of uint32 or fixed32 values, out of line and shared by every such field (the record's
// own code stays small). The values of a short run are kept on the way, so that they need not be
// read a second time. The result comes back in registers: the code, and where the run ends.
struct RunEnd {
    int rc;
    const uint8_t *next;
};
// Key: the run's own key as it lies in the input, one byte (KeyBytes 1) or the two of a key
// below 2^14 read as a little-endian pair (KeyBytes 2); a longer key (KeyBytes 0) is matched after
// reading it.
template <uint32_t KeyBytes>
constexpr uint32_t run_number(uint32_t key)
{
    if constexpr (KeyBytes == 2)
        return ((key & 0x7f) | (key >> 8) << 7) >> 3;
    return key >> 3;
}

// A run's field: its key, as it lies in the input (a two-byte key as a little-endian pair), and
// the key of a field known to follow in the same form (kNoStop if none), which ends the run without
// being read; where its array and count go, and its presence bit (byte and mask).
constexpr uint32_t kNoStop = ~0u;
struct RunSlot {
    uint32_t key;
    uint32_t stop;
    uint32_t offset;
    uint32_t count_at;
    uint32_t bit_byte;
    uint32_t bit_mask;
};

// The elements of one run, its first key read: counted and kept, then the array allocated once.
// A run that ends at its stop key says so (kAtStop): the next field's key is then known to be there.
constexpr int kAtStop = 1;
template <uint8_t Kind, uint32_t KeyBytes>
[[gnu::always_inline]] inline RunEnd read_run(const Dec &c, const RunSlot &slot, uint8_t *rec, const uint8_t *p,
                                              const uint8_t *end)
{
    const uint32_t key = slot.key, stop = slot.stop;
    bool at_stop = false;
    constexpr uint32_t kKept = 64;
    uint32_t kept[kKept];
    uint64_t count = 0;
    const uint8_t *q = p;
    uint32_t v;
    // Elements are read without end checks while a value and the next key at their longest
    // (5 + 2 bytes) remain and fewer than kKept have been kept: an element takes at least two
    // bytes with its key, so one that starts below p + 2 * kKept is at most the kKept-th.
    const uint64_t avail = uint64_t(end - p);
    const uint8_t *const lim = p + (avail < 7 ? 0 : std::min<uint64_t>(avail - 6, 2 * kKept));
    while (q < lim) {
        if constexpr (Kind == VIDL_KIND_REP_UINT32) {
            if (q[0] < 0x80) {
                v = *q++;
            } else {
                // The first four bytes as one word, each further group taken from it.
                const uint32_t x = le32(q);
                v = (x & 0x7f) | (x >> 1 & 0x3f80);
                if (!(x & 0x8000)) {
                    q += 2;
                } else {
                    v |= x >> 2 & 0x1fc000;
                    if (!(x & 0x800000)) {
                        q += 3;
                    } else {
                        v |= x >> 3 & 0xfe00000;
                        if (!(x & 0x80000000)) {
                            q += 4;
                        } else {
                            v |= uint32_t(q[4]) << 28;
                            if (q[4] & 0x80) [[unlikely]] { // longer than five bytes: read on with end checks
                                if (read_slow<uint32_t, 5>(q, end, v))
                                    return {VIDL_ERR_MALFORMED, nullptr};
                                kept[count++] = v;
                                goto next_key;
                            }
                            q += 5;
                        }
                    }
                }
            }
        } else {
            v = le32(q);
            q += 4;
        }
        kept[count++] = v;
        if constexpr (KeyBytes == 1) {
            if (*q != key) {
                if (*q == stop) {
                    at_stop = true;
                    goto done;
                }
                goto other_key;
            }
        } else if constexpr (KeyBytes == 2) {
            if (const uint32_t next = uint32_t(q[0] | q[1] << 8); next != key) {
                if (next == stop) {
                    at_stop = true;
                    goto done;
                }
                goto other_key;
            }
        } else {
            goto other_key;
        }
        q += KeyBytes;
    }
    for (;;) {
        if constexpr (Kind == VIDL_KIND_REP_UINT32) {
            if (read_u32(q, end, v))
                return {VIDL_ERR_MALFORMED, nullptr};
        } else {
            if (end - q < 4)
                return {VIDL_ERR_MALFORMED, nullptr};
            v = le32(q);
            q += 4;
        }
        if (count < kKept)
            kept[count] = v;
        ++count;
    next_key: __attribute__((unused));
        if (q == end)
            break;
        if constexpr (KeyBytes == 1) {
            if (*q == key) {
                ++q;
                continue;
            }
        } else if constexpr (KeyBytes == 2) {
            if (end - q >= 2 && uint32_t(q[0] | q[1] << 8) == key) {
                q += 2;
                continue;
            }
        }
    other_key:
        if (*q < 0x80) { // any other one-byte key: this field under another wire type, or the next
            if ((*q >> 3) != run_number<KeyBytes>(key))
                break;
            ++q;
            continue;
        }
        const uint8_t *k = q;
        uint32_t next;
        if (read_u32(k, end, next))
            return {VIDL_ERR_MALFORMED, nullptr};
        if ((next >> 3) != run_number<KeyBytes>(key))
            break;
        q = k;
    }
done: __attribute__((unused));
    if (count > UINT32_MAX)
        return {VIDL_ERR_MALFORMED, nullptr};
    uint8_t *arr = static_cast<uint8_t *>(c.alloc(count * 4, c.ctx));
    if (!arr)
        return {VIDL_ERR_NO_MEMORY, nullptr};
    store(rec + slot.offset, arr);
    store(rec + slot.count_at, uint32_t(count));
    if (count <= kKept) {
        // In blocks of 16 bytes, the last overlapping the one before, rather than a library call
        // for what is mostly a handful of values; below 16 bytes in two overlapping words.
        const uint64_t n = count * 4;
        const uint8_t *from = reinterpret_cast<const uint8_t *>(kept);
        if (n >= 16) {
            for (uint64_t k = 0; k + 16 < n; k += 16)
                std::memcpy(arr + k, from + k, 16);
            std::memcpy(arr + n - 16, from + n - 16, 16);
        } else if (n >= 8) {
            std::memcpy(arr, from, 8);
            std::memcpy(arr + n - 8, from + n - 8, 8);
        } else {
            std::memcpy(arr, from, 4);
        }
        return {at_stop ? kAtStop : VIDL_OK, q};
    }
    // Fill pass over input the count pass has already bounded.
    for (uint64_t k = 0; k < count; ++k) {
        uint32_t w = 0;
        if (k)
            read_u32(p, end, w);
        if constexpr (Kind == VIDL_KIND_REP_UINT32) {
            read_u32(p, end, w);
        } else {
            w = le32(p);
            p += 4;
        }
        store(arr + k * 4, w);
    }
    return {VIDL_OK, p};
}

// One run met by the general loop: out of its place, under a longer key, or in a record walked at
// run time.
template <uint8_t Kind, uint32_t KeyBytes>
[[gnu::noinline]] RunEnd decode_number_run(const Dec &c, uint32_t key, uint8_t *rec, uint32_t offset,
                                           uint32_t count_at, const uint8_t *p, const uint8_t *end)
{
    return read_run<Kind, KeyBytes>(c, RunSlot{key, kNoStop, offset, count_at, 0, 0}, rec, p, end);
}

// Number runs of one kind under keys of one size, in declared order (the in-order pass): each
// field's run looked for where the one before ended, and read by one routine for all of them.
template <uint8_t Kind, uint32_t KeyBytes>
[[gnu::noinline]] RunEnd decode_runs(const Dec &cr, const RunSlot *s, const RunSlot *last, uint8_t *rec, uint8_t *bm,
                                     const uint8_t *p, const uint8_t *end)
{
    const Dec c = cr; // in registers: stores into the arrays may alias the caller's
    bool here = false; // the slot's key known to be at p
    for (;; ++s) {
        const uint64_t left = uint64_t(end - p);
        if (here ||
            (KeyBytes == 1 ? left >= 1 && *p == s->key : left >= 2 && uint32_t(p[0] | p[1] << 8) == s->key)) {
            if (!c.alloc)
                return {VIDL_ERR_NO_MEMORY, nullptr};
            const RunEnd r = read_run<Kind, KeyBytes>(c, *s, rec, p + KeyBytes, end);
            if (r.rc < 0)
                return r;
            p = r.next;
            here = r.rc == kAtStop;
            bm[s->bit_byte] = uint8_t(bm[s->bit_byte] | s->bit_mask);
        }
        if (s == last)
            return {VIDL_OK, p};
    }
}

template <class F>
[[gnu::always_inline]] inline RunEnd number_run(const Dec &c, const F &f, uint8_t *rec, const uint8_t *p,
                                                const uint8_t *end)
{
    const uint32_t offset = f.offset(), count_at = count_off(f.offset());
    constexpr uint8_t kU = VIDL_KIND_REP_UINT32, kF = VIDL_KIND_REP_FIXED32;
    const uint32_t key = (f.number() << 3) | wire_type_of(f.kind());
    if (f.kind() == kU) {
        if (key < 0x80)
            return decode_number_run<kU, 1>(c, key, rec, offset, count_at, p, end);
        if (key < 0x4000)
            return decode_number_run<kU, 2>(c, two_byte_key(key), rec, offset, count_at, p, end);
        return decode_number_run<kU, 0>(c, key, rec, offset, count_at, p, end);
    }
    if (key < 0x80)
        return decode_number_run<kF, 1>(c, key, rec, offset, count_at, p, end);
    if (key < 0x4000)
        return decode_number_run<kF, 2>(c, two_byte_key(key), rec, offset, count_at, p, end);
    return decode_number_run<kF, 0>(c, key, rec, offset, count_at, p, end);
}

// First: the field's first occurrence in a record cleared before (the in-order pass), which has
// nothing to refuse or release.
template <bool First = false, class F>
[[gnu::always_inline]] inline int decode_run(const Dec &c, const F &f, uint8_t *rec, uint8_t *bm,
                                             const uint8_t *&p, const uint8_t *end, int depth)
{
    uint8_t *m = rec + f.offset();
    if (!First && (has_bit(bm, f.bit()) || load<void *>(m)))
        return VIDL_ERR_MALFORMED; // the elements must form one unbroken run
    if (!c.alloc)
        return VIDL_ERR_NO_MEMORY;
    if (f.kind() != VIDL_KIND_REP_NESTED) {
        const RunEnd r = number_run(c, f, rec, p, end);
        if (r.rc)
            return r.rc;
        p = r.next;
        set_bit(bm, f.bit());
        return VIDL_OK;
    }
    uint64_t count = 0;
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
        if ((key >> 3) != f.number())
            break;
        q = k;
    }
    if (count > UINT32_MAX)
        return VIDL_ERR_MALFORMED;
    const uint32_t esize = f.element_size();
    uint8_t *arr = static_cast<uint8_t *>(c.alloc(count * esize, c.ctx));
    if (!arr)
        return VIDL_ERR_NO_MEMORY;
    std::memset(arr, 0, count * esize);
    store(m, arr);
    store(rec + count_off(f.offset()), uint32_t(count));
    // Fill pass over input the count pass has already bounded.
    for (uint64_t k = 0; k < count; ++k) {
        uint32_t v = 0;
        if (k)
            read_u32(p, end, v);
        read_len(p, end, v);
        if (int r = f.decode_nested(c, arr + k * esize, p, p + v, depth + 1, true))
            return r;
        p += v;
    }
    set_bit(bm, f.bit());
    return VIDL_OK;
}

// One occurrence of a known field, its key already read.
template <bool First = false, class F>
[[gnu::always_inline]] inline int decode_field(const Dec &c, const F &f, uint8_t *rec, uint8_t *bm,
                                               const uint8_t *&p, const uint8_t *end, uint32_t wt, int depth)
{
    if (wt != wire_type_of(f.kind()))
        return VIDL_ERR_WIRE_TYPE;
    uint8_t *m = rec + f.offset();
    uint32_t v32;
    switch (f.kind()) {
    case VIDL_KIND_UINT32:
    case VIDL_KIND_BOOL:
        if (read_u32(p, end, v32))
            return VIDL_ERR_MALFORMED;
        if (f.kind() == VIDL_KIND_BOOL)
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
        if (!First && has_bit(bm, f.bit()))
            return VIDL_ERR_MALFORMED;
        if (!c.alloc)
            return VIDL_ERR_NO_MEMORY;
        if (read_len(p, end, v32))
            return VIDL_ERR_MALFORMED;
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
        if (!First && has_bit(bm, f.bit()))
            return VIDL_ERR_MALFORMED;
        if (!c.zero_copy() && !c.alloc)
            return VIDL_ERR_NO_MEMORY;
        if (read_len(p, end, v32))
            return VIDL_ERR_MALFORMED;
        const uint8_t *data = nullptr;
        if (v32 && c.zero_copy()) {
            data = p;
        } else if (v32) {
            uint8_t *b = static_cast<uint8_t *>(c.alloc(v32, c.ctx));
            if (!b)
                return VIDL_ERR_NO_MEMORY;
            std::memcpy(b, p, v32);
            data = b;
        }
        store(m, data);
        store(rec + bytes_len_off(f.offset()), uint64_t(v32));
        p += v32;
        break;
    }
    case VIDL_KIND_NESTED: {
        // A later occurrence replaces the earlier one; what the earlier one owns must not be
        // dropped on the floor.
        if (!First && has_bit(bm, f.bit())) {
            if (c.free_fn)
                free_record(f.desc(), m, c.free_fn, c.ctx, c.flags);
            else if (owns_memory(f.desc(), m, c.flags))
                return VIDL_ERR_MALFORMED;
        }
        if (read_len(p, end, v32))
            return VIDL_ERR_MALFORMED;
        if (int r = f.decode_nested(c, m, p, p + v32, depth + 1))
            return r;
        p += v32;
        break;
    }
    default:
        return decode_run<First>(c, f, rec, bm, p, end, depth); // sets the bit itself
    }
    set_bit(bm, f.bit());
    return VIDL_OK;
}

inline int decode_record(const Dec &c, const vidl_record_desc_t *d, uint8_t *rec, const uint8_t *p,
                         const uint8_t *end, int depth)
{
    if (depth > kMaxDepth)
        return VIDL_ERR_MALFORMED;
    if (d->field_count)
        std::memset(rec, 0, d->size);
    uint8_t *bm = rec + d->present_offset;
    uint32_t hint = 0;
    while (p < end) {
        uint32_t key;
        if (read_u32(p, end, key))
            return VIDL_ERR_MALFORMED;
        const uint32_t number = key >> 3, wt = key & 7;
        const vidl_field_desc_t *f = number ? find_field(d, number, hint) : nullptr;
        if (!f) {
            if (int r = skip_field(p, end, wt))
                return r;
            continue;
        }
        if (int r = decode_field(c, DynField{*f}, rec, bm, p, end, wt, depth))
            return r;
    }
    return VIDL_OK;
}

// A record whose descriptor is a compile-time constant: the field is found by a tree of
// comparisons on its number (direct branches, which predict well where a table of calls did
// not), each field's decoding inlined with its kind folded in.
template <const vidl_record_desc_t *D, uint32_t Lo, uint32_t Hi>
[[gnu::always_inline]] inline int decode_by_number(uint32_t number, const Dec &c, uint8_t *rec, uint8_t *bm,
                                                   const uint8_t *&p, const uint8_t *end, uint32_t wt, int depth)
{
    if constexpr (Hi - Lo == 1) {
        if (number == D->fields[Lo].number)
            return decode_field(c, StaticField<D, Lo>{}, rec, bm, p, end, wt, depth);
        return skip_field(p, end, wt); // a number the record lacks, 0 included
    } else {
        constexpr uint32_t kMid = (Lo + Hi) / 2;
        if (number < D->fields[kMid].number)
            return decode_by_number<D, Lo, kMid>(number, c, rec, bm, p, end, wt, depth);
        return decode_by_number<D, kMid, Hi>(number, c, rec, bm, p, end, wt, depth);
    }
}

// Fields mostly arrive in declared order: each one is first looked for right where the previous
// one ended, under its usual one- or two-byte key, with a single comparison. Whatever does not
// fit that pattern (another order, unknown fields, longer keys) is left to the general loop.
// A field met here is the first of its number in a record just cleared.
template <const vidl_record_desc_t *D, uint32_t I>
[[gnu::always_inline]] inline int decode_expected(const Dec &c, uint8_t *rec, uint8_t *bm, const uint8_t *&p,
                                                  const uint8_t *end, int depth)
{
    using F = StaticField<D, I>;
    constexpr uint32_t kWt = wire_type_of(F::kind());
    constexpr uint32_t kKey = (F::number() << 3) | kWt;
    if constexpr (kKey >= (1u << 14)) {
        return VIDL_OK;
    } else if constexpr (kKey < 0x80) {
        if (p == end || *p != kKey)
            return VIDL_OK;
        ++p;
        return decode_field<true>(c, F{}, rec, bm, p, end, kWt, depth);
    } else {
        if (end - p < 2 || p[0] != uint8_t(kKey | 0x80) || p[1] != uint8_t(kKey >> 7))
            return VIDL_OK;
        p += 2;
        return decode_field<true>(c, F{}, rec, bm, p, end, kWt, depth);
    }
}

// What a 32-bit number field (uint32, int32, bool, fixed32) under a key of one or two bytes takes
// at its longest, as read by the in-order pass; kUnbounded for any other field.
constexpr uint64_t in_place_size(const vidl_field_desc_t &f)
{
    const uint32_t key = (f.number << 3) | wire_type_of(f.kind);
    if (key >= (1u << 14))
        return kUnbounded;
    switch (f.kind) {
    case VIDL_KIND_UINT32:
    case VIDL_KIND_BOOL:
        return key_size(f.number, kWireVarint) + 5;
    case VIDL_KIND_FIXED32:
        return key_size(f.number, kWire32) + 4;
    default:
        return kUnbounded;
    }
}

// decode_expected for a number field once the input is known to hold it at its longest: no end
// checks.
template <const vidl_record_desc_t *D, uint32_t I>
[[gnu::always_inline]] inline int decode_in_place(uint8_t *rec, uint8_t *bm, const uint8_t *&p, const uint8_t *end)
{
    using F = StaticField<D, I>;
    constexpr uint32_t kKey = (F::number() << 3) | wire_type_of(F::kind());
    int r = VIDL_OK;
    if constexpr (kKey < 0x80) {
        if (*p != kKey)
            return VIDL_OK;
        ++p;
    } else {
        if (uint16_t(p[0] | p[1] << 8) != uint16_t(two_byte_key(kKey)))
            return VIDL_OK;
        p += 2;
    }
    uint8_t *m = rec + F::offset();
    if constexpr (F::kind() == VIDL_KIND_FIXED32) {
        store(m, le32(p));
        p += 4;
    } else {
        uint32_t v;
        r = read_u32_in<true>(p, end, v);
        if (r < 0)
            return r;
        if constexpr (F::kind() == VIDL_KIND_BOOL)
            *m = v != 0;
        else
            store(m, v);
    }
    set_bit(bm, F::bit());
    return r;
}

template <const vidl_record_desc_t *D, uint32_t From, bool InPlace, uint32_t... I>
[[gnu::always_inline]] inline int decode_stretch(const Dec &c, uint8_t *rec, uint8_t *bm, const uint8_t *&p,
                                                 const uint8_t *end, int depth, std::integer_sequence<uint32_t, I...>)
{
    int r = VIDL_OK;
    if constexpr (InPlace)
        ((r = r ? r : decode_in_place<D, From + I>(rec, bm, p, end)), ...);
    else
        ((r = r ? r : decode_expected<D, From + I>(c, rec, bm, p, end, depth)), ...);
    return r;
}

// Fixed32 fields under keys of one or two bytes, all present and in order, lie in the input as
// one pattern of known length: their keys at known places between the values.
constexpr uint64_t fixed_size(const vidl_field_desc_t &f)
{
    const uint32_t key = (f.number << 3) | kWire32;
    return f.kind == VIDL_KIND_FIXED32 && key < (1u << 14) ? key_size(f.number, kWire32) + 4 : kUnbounded;
}
// Below this many fields the pattern does not pay for itself.
constexpr uint32_t kMinPattern = 4;

template <uint64_t N>
struct KeyPattern {
    uint8_t bytes[N] = {};      // the keys where they lie, zero elsewhere
    uint8_t mask[N] = {};       // 0xff under a key byte
    uint32_t value_at[64] = {}; // where each field's value starts
};
template <const vidl_record_desc_t *D, uint32_t From, uint32_t To>
constexpr auto key_pattern()
{
    KeyPattern<stretch_max(D, From, To, fixed_size)> kp;
    uint32_t at = 0;
    for (uint32_t i = From; i < To; ++i) {
        const uint32_t key = (D->fields[i].number << 3) | kWire32;
        if (key < 0x80) {
            kp.bytes[at] = uint8_t(key);
            kp.mask[at++] = 0xff;
        } else {
            kp.bytes[at] = uint8_t(key | 0x80);
            kp.bytes[at + 1] = uint8_t(key >> 7);
            kp.mask[at] = kp.mask[at + 1] = 0xff;
            at += 2;
        }
        kp.value_at[i - From] = at;
        at += 4;
    }
    return kp;
}

// Fields From..To-1 (fixed32, at least kMinPattern and at most 64 of them) when the input holds
// them in their pattern: every key checked at once, word by word, then the values copied from
// places known in advance. The input must hold the whole pattern. False, with nothing read or
// stored, when any key differs.
template <const vidl_record_desc_t *D, uint32_t From, uint32_t To, uint32_t... I>
[[gnu::always_inline]] inline bool decode_pattern(uint8_t *rec, uint8_t *bm, const uint8_t *&p,
                                                  std::integer_sequence<uint32_t, I...>)
{
    static constexpr auto kPat = key_pattern<D, From, To>();
    constexpr uint64_t kLen = sizeof kPat.bytes;
    static_assert(kLen >= 8 && To - From <= 64);
    uint64_t diff = 0;
    for (uint64_t at = 0;; at += 8) {
        const uint64_t w = at + 8 <= kLen ? at : kLen - 8; // the last word overlaps the one before
        diff |= (load<uint64_t>(p + w) ^ load<uint64_t>(kPat.bytes + w)) & load<uint64_t>(kPat.mask + w);
        if (w + 8 == kLen)
            break;
    }
    if (diff)
        return false;
    (store(rec + StaticField<D, From + I>::offset(), le32(p + kPat.value_at[I])), ...);
    (set_bit(bm, StaticField<D, From + I>::bit()), ...);
    p += kLen;
    return true;
}

// The key size of a number run's field as the in-order pass matches it (1 or 2), else 0.
constexpr uint32_t run_key_bytes(const vidl_field_desc_t &f)
{
    if (f.kind != VIDL_KIND_REP_UINT32 && f.kind != VIDL_KIND_REP_FIXED32)
        return 0;
    const uint32_t key = (f.number << 3) | wire_type_of(f.kind);
    return key < 0x80 ? 1 : key < 0x4000 ? 2 : 0;
}
// Where the number run fields from i on, of i's kind and key size, end.
constexpr uint32_t runs_end(const vidl_record_desc_t *d, uint32_t i)
{
    uint32_t j = i + 1;
    while (j < d->field_count && d->fields[j].kind == d->fields[i].kind &&
           run_key_bytes(d->fields[j]) == run_key_bytes(d->fields[i]))
        ++j;
    return j;
}
template <uint32_t N>
struct RunSlots {
    RunSlot s[N];
};
template <const vidl_record_desc_t *D, uint32_t From, uint32_t To>
constexpr RunSlots<To - From> run_slots()
{
    RunSlots<To - From> t{};
    // A key as the run reader matches it, for keys of that size.
    auto laid = [](const vidl_field_desc_t &f, uint32_t bytes) {
        const uint32_t key = (f.number << 3) | wire_type_of(f.kind);
        return key_size(f.number, wire_type_of(f.kind)) != bytes ? kNoStop : bytes == 2 ? two_byte_key(key) : key;
    };
    const uint32_t bytes = run_key_bytes(D->fields[From]);
    for (uint32_t i = From; i < To; ++i) {
        const vidl_field_desc_t &f = D->fields[i];
        const uint32_t stop = i + 1 < D->field_count ? laid(D->fields[i + 1], bytes) : kNoStop;
        t.s[i - From] = {laid(f, bytes), stop, f.offset, count_off(f.offset), uint32_t(f.bit >> 3), 1u << (f.bit & 7)};
    }
    return t;
}

// The in-order pass from field I on. A stretch of number fields that the input holds at its
// longest is read without end checks; fixed32 fields at its start, when enough of them, as one
// pattern first. Consecutive number runs go to one call.
template <const vidl_record_desc_t *D, uint32_t I>
[[gnu::always_inline]] inline int decode_in_order(const Dec &c, uint8_t *rec, uint8_t *bm, const uint8_t *&p,
                                                  const uint8_t *end, int depth)
{
    if constexpr (I == D->field_count) {
        return VIDL_OK;
    } else if constexpr (run_key_bytes(D->fields[I]) != 0) {
        constexpr uint32_t kEnd = runs_end(D, I);
        static constexpr RunSlots<kEnd - I> kSlots = run_slots<D, I, kEnd>();
        const RunEnd r = decode_runs<D->fields[I].kind, run_key_bytes(D->fields[I])>(
            c, kSlots.s, kSlots.s + (kEnd - I - 1), rec, bm, p, end);
        if (r.rc)
            return r.rc;
        p = r.next;
        return decode_in_order<D, kEnd>(c, rec, bm, p, end, depth);
    } else {
        constexpr uint32_t kEnd = std::max(stretch_end(D, I, in_place_size), I + 1);
        constexpr auto kSeq = std::make_integer_sequence<uint32_t, kEnd - I>{};
        constexpr uint32_t kFixedEnd = std::min(stretch_end(D, I, fixed_size), I + 64);
        int r;
        if constexpr (kEnd - I >= 2) {
            if (end - p >= int64_t(stretch_max(D, I, kEnd, in_place_size))) {
                if constexpr (kFixedEnd - I >= kMinPattern) {
                    if (decode_pattern<D, I, kFixedEnd>(rec, bm, p,
                                                        std::make_integer_sequence<uint32_t, kFixedEnd - I>{}))
                        r = decode_stretch<D, kFixedEnd, true>(
                            c, rec, bm, p, end, depth, std::make_integer_sequence<uint32_t, kEnd - kFixedEnd>{});
                    else
                        r = decode_stretch<D, I, true>(c, rec, bm, p, end, depth, kSeq);
                } else {
                    r = decode_stretch<D, I, true>(c, rec, bm, p, end, depth, kSeq);
                }
            } else {
                r = decode_stretch<D, I, false>(c, rec, bm, p, end, depth, kSeq);
            }
        } else {
            r = decode_stretch<D, I, false>(c, rec, bm, p, end, depth, kSeq);
        }
        return r ? r : decode_in_order<D, kEnd>(c, rec, bm, p, end, depth);
    }
}

template <const vidl_record_desc_t *D>
[[gnu::always_inline]] inline int decode_fields(const Dec &c, uint8_t *rec, uint8_t *bm, const uint8_t *p, const uint8_t *end,
                                             int depth)
{
    // The in-order pass stops at the first field out of its place or on a long varint in a stretch;
    // the loop takes what is left.
    if (int r = decode_in_order<D, 0>(c, rec, bm, p, end, depth); r && r != kLeaveStretch)
        return r;
    while (p < end) {
        uint32_t key;
        if (read_u32(p, end, key))
            return VIDL_ERR_MALFORMED;
        if (int r = decode_by_number<D, 0, D->field_count>(key >> 3, c, rec, bm, p, end, key & 7, depth))
            return r;
    }
    return VIDL_OK;
}

// fresh: the record is known to be all zero already (an array element just cleared).
template <const vidl_record_desc_t *D>
int decode_static(const Dec &c, uint8_t *rec, const uint8_t *p, const uint8_t *end, int depth, bool fresh = false)
{
    if constexpr (D->field_count == 0) {
        return decode_record(c, D, rec, p, end, depth);
    } else {
        if (depth > kMaxDepth)
            return VIDL_ERR_MALFORMED;
        if (fresh) {
        } else if constexpr (D->size <= 64) {
            std::memset(rec, 0, D->size);
        } else {
            // A size the compiler cannot see: the library's vector memset, not an inline
            // `rep stos`, which starts slowly.
            uint64_t n = D->size;
            __asm__("" : "+r"(n));
            std::memset(rec, 0, n);
        }
        // Presence bits are gathered in a local copy (registers, as every bit index is a
        // constant here) and stored once, success or not: setting them one by one in the record
        // chains every field on the one before through memory.
        uint8_t bm[(D->field_count + 7) / 8] = {};
        const int r = decode_fields<D>(c, rec, bm, p, end, depth);
        std::memcpy(rec + D->present_offset, bm, sizeof bm);
        return r;
    }
}

template <const vidl_record_desc_t *D, uint32_t I>
int StaticField<D, I>::decode_nested(const Dec &c, uint8_t *rec, const uint8_t *p, const uint8_t *end, int depth,
                                     bool fresh)
{
    if constexpr (kNested)
        return decode_static<f.nested>(c, rec, p, end, depth, fresh);
    else
        return VIDL_ERR_MALFORMED;
}

// The decode operation, with or without the free function that lets a failure release
// everything (and a later nested record release the earlier one).
template <class Walk>
int32_t decode(const vidl_record_desc_t *d, void *rec, const uint8_t *in, uint64_t len, vidl_alloc_fn alloc,
               vidl_free_fn free_fn, void *ctx, uint32_t flags, Walk walk)
{
    if (!rec || (!in && len))
        return VIDL_ERR_MALFORMED;
    const Dec c{alloc, free_fn, ctx, flags};
    uint8_t *r = static_cast<uint8_t *>(rec);
    const int rc = walk(c, r, in, in + len);
    if (rc && free_fn) {
        free_record(d, r, free_fn, ctx, flags);
        if (d->field_count)
            std::memset(r, 0, d->size);
    }
    return rc;
}

template <const vidl_record_desc_t *D>
int32_t decode_static_op(void *rec, const uint8_t *in, uint64_t len, vidl_alloc_fn alloc, void *ctx, uint32_t flags)
{
    return decode(D, rec, in, len, alloc, nullptr, ctx, flags,
                  [](const Dec &c, uint8_t *r, const uint8_t *p, const uint8_t *end) {
                      return decode_static<D>(c, r, p, end, 0);
                  });
}

} // namespace
} // namespace vidl

#endif
