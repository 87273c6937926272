// Helpers of the codec tests: hex vectors, a bookkeeping allocator, typed access to the four
// operations of every record.
#ifndef PROTO_TEST_UTIL_H
#define PROTO_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vidl_records.h"

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const char *s)
{
    Bytes out;
    for (const char *p = s; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(uint8_t(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
        p += 2;
    }
    return out;
}

inline std::string to_hex(const Bytes &b)
{
    std::string s;
    char t[4];
    for (uint8_t c : b) {
        std::snprintf(t, sizeof t, "%02X ", c);
        s += t;
    }
    if (!s.empty())
        s.pop_back();
    return s;
}

// Hands out malloc blocks, remembers which are live, can fail on its n-th call, and notes any
// request for 0 bytes (an allocator may answer those with NULL).
struct Heap {
    std::map<void *, uint64_t> live;
    uint64_t calls = 0;
    uint64_t fail_at = 0; // 1-based call number that returns NULL; 0 never
    uint64_t zero_requests = 0;
    uint64_t bad_frees = 0;
    std::vector<void *> freed; // in release order

    static void *alloc(uint64_t size, void *ctx)
    {
        Heap *h = static_cast<Heap *>(ctx);
        ++h->calls;
        if (size == 0)
            ++h->zero_requests;
        if (h->calls == h->fail_at)
            return nullptr;
        void *p = std::malloc(size ? size : 1);
        h->live[p] = size;
        return p;
    }
    static void release(void *p, void *ctx)
    {
        Heap *h = static_cast<Heap *>(ctx);
        if (!h->live.erase(p))
            ++h->bad_frees;
        h->freed.push_back(p);
        std::free(p);
    }
};

// Typed access to the exported operations of each record.
template <class T>
struct Ops;
#define PROTO_TEST_OPS(r)                                                                          \
    template <>                                                                                    \
    struct Ops<r> {                                                                                \
        static constexpr auto encode = r##_encode_ext;                                             \
        static constexpr auto decode = r##_decode_ext;                                             \
        static constexpr auto duplicate = r##_duplicate;                                           \
        static constexpr auto release = r##_free_ext;                                              \
        static const vidl_record_desc_t *desc() { return &r##_desc; }                              \
    };
VIDL_FOR_EACH_RECORD(PROTO_TEST_OPS)
#undef PROTO_TEST_OPS

template <class T>
Bytes encode(const T &rec, uint32_t flags = 0)
{
    const uint64_t n = Ops<T>::encode(&rec, nullptr, 0, nullptr, nullptr, flags);
    Bytes out(n);
    EXPECT_EQ(Ops<T>::encode(&rec, out.data(), out.size(), nullptr, nullptr, flags), n);
    return out;
}

template <class T>
int decode(T &rec, const Bytes &in, Heap &heap, uint32_t flags = 0)
{
    return Ops<T>::decode(&rec, in.data(), in.size(), Heap::alloc, &heap, flags);
}

template <class T>
void release(T &rec, Heap &heap, uint32_t flags = 0)
{
    Ops<T>::release(&rec, Heap::release, &heap, flags);
}

template <class T>
bool bit(const T &rec, unsigned b)
{
    return vidl_bit_test(rec.present, b) != 0;
}

template <class T>
void set_bit(T &rec, unsigned b)
{
    vidl_bit_set(rec.present, b);
}

template <class T, class F>
T make(F fill)
{
    T r{};
    fill(r);
    return r;
}

// One golden vector: the record encodes to these bytes, and the bytes decode to a record that
// encodes to them again (with nothing left allocated after its release).
struct Golden {
    std::string name;
    std::function<Bytes()> encode;
    std::function<Bytes(const Bytes &)> reencode;
    const char *wire;
};

template <class T>
Golden golden(const char *name, T rec, const char *wire)
{
    return {name, [rec] { return encode(rec); },
            [](const Bytes &in) {
                T out;
                Heap h;
                EXPECT_EQ(decode(out, in, h), 0);
                Bytes again = encode(out);
                release(out, h);
                EXPECT_TRUE(h.live.empty());
                return again;
            },
            wire};
}

inline void check_golden(const std::vector<Golden> &table)
{
    for (const Golden &g : table) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(to_hex(g.encode()), g.wire);
        EXPECT_EQ(to_hex(g.reencode(hex(g.wire))), g.wire);
    }
}

inline char *str(const char *s) { return const_cast<char *>(s); }
inline uint8_t *bytes(const char *s) { return reinterpret_cast<uint8_t *>(const_cast<char *>(s)); }

#endif
