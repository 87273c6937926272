// Every record type, each with every field set: round trip, copy, failing allocations, truncated
// input. Records are filled through their descriptors so no record is left out.
#include <gtest/gtest.h>

#include "proto_test_util.h"

extern "C" uint64_t proto_c_caller_encode_ack(uint8_t *buf, uint64_t len);

namespace {

constexpr uint32_t ZC = VIDL_FLAG_ZERO_COPY;

uint8_t *member(void *rec, const vidl_field_desc_t &f) { return static_cast<uint8_t *>(rec) + f.offset; }

template <class T>
void put(uint8_t *p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

uint32_t after_pointer(const vidl_field_desc_t &f) { return f.offset + uint32_t(sizeof(void *)); }

void *load_ptr(const uint8_t *m)
{
    void *p;
    std::memcpy(&p, m, sizeof p);
    return p;
}

// Sets every field: values of varied varint lengths, short strings and bytes, two elements per
// repeated field, nested records filled the same way. Hollow: nested records left empty and
// repeated ones given a single all-zero element, so that empty nested parts come last.
void fill(const vidl_record_desc_t *d, void *rec, Heap &h, uint32_t seed, bool hollow = false)
{
    std::memset(rec, 0, d->size);
    uint8_t *bm = static_cast<uint8_t *>(rec) + d->present_offset;
    for (uint32_t i = 0; i < d->field_count; ++i) {
        const vidl_field_desc_t &f = d->fields[i];
        uint8_t *m = member(rec, f);
        const uint32_t v = (seed + i) * 0x01010101u >> (i % 25);
        vidl_bit_set(bm, f.bit);
        switch (f.kind) {
        case VIDL_KIND_UINT32:
        case VIDL_KIND_FIXED32:
            put(m, v);
            break;
        case VIDL_KIND_BOOL:
            *m = 1;
            break;
        case VIDL_KIND_UINT64:
            put(m, (uint64_t(v) << 31) | i);
            break;
        case VIDL_KIND_STRING: {
            char *s = static_cast<char *>(Heap::alloc(4, &h));
            std::snprintf(s, 4, "s%u", i % 100);
            put(m, s);
            break;
        }
        case VIDL_KIND_BYTES: {
            uint8_t *b = static_cast<uint8_t *>(Heap::alloc(3, &h));
            b[0] = uint8_t(i), b[1] = 0, b[2] = 0xFF;
            put(m, b);
            put(static_cast<uint8_t *>(rec) + after_pointer(f), uint64_t(3));
            break;
        }
        case VIDL_KIND_NESTED:
            if (hollow)
                vidl_bit_clear(bm, f.bit);
            else
                fill(f.nested, m, h, seed + i);
            break;
        default: {
            if (hollow && f.kind == VIDL_KIND_REP_NESTED) {
                put(m, Heap::alloc(f.nested->size, &h));
                std::memset(load_ptr(m), 0, f.nested->size);
                put(static_cast<uint8_t *>(rec) + after_pointer(f), uint32_t(1));
                break;
            }
            const uint32_t esize = f.kind == VIDL_KIND_REP_NESTED ? f.nested->size : 4;
            uint8_t *arr = static_cast<uint8_t *>(Heap::alloc(2 * esize, &h));
            for (uint32_t k = 0; k < 2; ++k) {
                if (f.kind == VIDL_KIND_REP_NESTED)
                    fill(f.nested, arr + k * esize, h, seed + i + k);
                else
                    put(arr + k * esize, v + k * 300);
            }
            put(m, arr);
            put(static_cast<uint8_t *>(rec) + after_pointer(f), uint32_t(2));
            break;
        }
        }
    }
}

bool all_zero(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

template <class T>
void check_record(const char *name)
{
    SCOPED_TRACE(name);
    const vidl_record_desc_t *d = Ops<T>::desc();
    Heap src_heap;
    T src;
    fill(d, &src, src_heap, 1);
    const Bytes wire = encode(src);
    EXPECT_EQ(wire.empty(), d->field_count == 0);

    // Decode and release, owned and zero-copy.
    uint64_t decode_calls = 0;
    for (uint32_t flags : {0u, ZC}) {
        Heap h;
        T out;
        ASSERT_EQ(decode(out, wire, h, flags), 0);
        EXPECT_EQ(encode(out), wire);
        if (!flags)
            decode_calls = h.calls;
        release(out, h, flags);
        EXPECT_TRUE(h.live.empty());
        EXPECT_EQ(h.bad_frees, 0u);
        EXPECT_EQ(h.zero_requests, 0u);
    }
    // Without an allocator a record decodes exactly when it owns nothing.
    {
        T out;
        EXPECT_EQ(Ops<T>::decode(&out, wire.data(), wire.size(), nullptr, nullptr, 0), decode_calls ? -4 : 0);
    }

    // Copy equals the source.
    uint64_t dup_calls;
    {
        Heap h;
        T copy;
        ASSERT_EQ(Ops<T>::duplicate(&copy, &src, Heap::alloc, &h), 0);
        EXPECT_EQ(encode(copy), wire);
        dup_calls = h.calls;
        release(copy, h);
        EXPECT_TRUE(h.live.empty());
    }

    // An allocator failing at each call in turn: -4, no leak, and with the free function given
    // nothing is left in the record at all.
    for (uint64_t n = 1; n <= decode_calls; ++n) {
        SCOPED_TRACE(n);
        Heap h;
        h.fail_at = n;
        T out;
        EXPECT_EQ(decode(out, wire, h), -4);
        release(out, h);
        EXPECT_TRUE(h.live.empty());
        h.fail_at = h.calls + n;
        EXPECT_EQ(vidl_engine_decode_owned(d, &out, wire.data(), wire.size(), Heap::alloc, Heap::release, &h, 0), -4);
        EXPECT_TRUE(h.live.empty());
        EXPECT_TRUE(all_zero(&out, sizeof out));
    }
    for (uint64_t n = 1; n <= dup_calls; ++n) {
        SCOPED_TRACE(n);
        Heap h;
        h.fail_at = n;
        T copy;
        EXPECT_EQ(Ops<T>::duplicate(&copy, &src, Heap::alloc, &h), -4);
        T again; // what survived is still a well-formed record
        Heap h2;
        EXPECT_EQ(decode(again, encode(copy), h2), 0);
        release(again, h2);
        release(copy, h);
        EXPECT_TRUE(h.live.empty());
    }

    // Every truncation: a clean result, nothing leaked.
    for (size_t k = 0; k < wire.size(); ++k) {
        SCOPED_TRACE(k);
        const Bytes cut(wire.begin(), wire.begin() + long(k));
        Heap h;
        T out;
        const int rc = decode(out, cut, h);
        EXPECT_TRUE(rc == 0 || rc == -1) << rc;
        release(out, h);
        EXPECT_TRUE(h.live.empty());
        const int rc2 = vidl_engine_decode_owned(d, &out, cut.data(), cut.size(), Heap::alloc, Heap::release, &h, 0);
        EXPECT_EQ(rc2, rc);
        if (rc2) {
            EXPECT_TRUE(h.live.empty());
        }
        release(out, h);
    }

    release(src, src_heap);
    EXPECT_TRUE(src_heap.live.empty());
}

TEST(AllRecords, RoundTripCopyFailuresAndTruncation)
{
    int n = 0;
#define CHECK_RECORD(r) check_record<r>(#r), ++n;
    VIDL_FOR_EACH_RECORD(CHECK_RECORD)
#undef CHECK_RECORD
    EXPECT_EQ(n, 44);
    EXPECT_EQ(VIDL_RECORD_COUNT, 44);
}

// Encoding stores nothing past the length it returns, whichever walk encodes and however the
// record's nested parts are empty: the caller's bytes after the message stay the caller's.
template <class T>
void check_tail(const char *name)
{
    SCOPED_TRACE(name);
    const vidl_record_desc_t *d = Ops<T>::desc();
    constexpr uint8_t kCanary = 0xA5;
    for (int shape = 0; shape < 3; ++shape) {
        SCOPED_TRACE(shape == 0 ? "all zero" : shape == 1 ? "filled" : "hollow");
        Heap h;
        T rec{};
        if (shape)
            fill(d, &rec, h, 7, shape == 2);
        const uint64_t need = Ops<T>::encode(&rec, nullptr, 0, nullptr, nullptr, 0);
        for (int walk = 0; walk < 2; ++walk) {
            for (uint64_t room : {need, need + 1, need + 64}) {
                Bytes buf(room, kCanary);
                const uint64_t n = walk ? vidl_engine_encode(d, &rec, buf.data(), buf.size(), nullptr, nullptr, 0)
                                        : Ops<T>::encode(&rec, buf.data(), buf.size(), nullptr, nullptr, 0);
                ASSERT_EQ(n, need);
                for (uint64_t k = n; k < room; ++k)
                    ASSERT_EQ(buf[k], kCanary) << (walk ? "engine" : "compiled") << " wrote byte " << k
                                               << " of " << room << " past length " << n;
                Heap h2;
                T back;
                EXPECT_EQ(decode(back, Bytes(buf.begin(), buf.begin() + long(n)), h2), 0);
                release(back, h2);
            }
        }
        release(rec, h);
        EXPECT_TRUE(h.live.empty());
    }
}

TEST(AllRecords, NothingWrittenPastTheEncoding)
{
#define CHECK_TAIL(r) check_tail<r>(#r);
    VIDL_FOR_EACH_RECORD(CHECK_TAIL)
#undef CHECK_TAIL
}

// The generated header is usable from C.
TEST(AllRecords, HeaderWorksFromC)
{
    uint8_t buf[8];
    ASSERT_EQ(proto_c_caller_encode_ack(buf, sizeof buf), 6u);
    EXPECT_EQ(to_hex(Bytes(buf, buf + 6)), "08 02 12 02 6E 6F");
}

} // namespace
