// The IPC records as the codec fuzz targets see them: the first input byte picks the record (and
// how to decode it), the rest is the wire bytes. Each record is reached through its own exported
// operations (the table the protobuf cross-check uses).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "record_ops.h"
#include "vidl_records.h"

namespace proto_fuzz {

inline void *heap_alloc(uint64_t size, void *) { return std::malloc(size ? size : 1); }
inline void heap_free(void *p, void *) { std::free(p); }

using Codec = record_ops::RecordOps;
inline constexpr const Codec *kCodecs = record_ops::kAll;

// Selector byte: low six bits pick the record, bit 6 asks for the decoder that owns its free
// function, bit 7 for zero-copy bytes.
struct Input {
    const Codec *codec = nullptr;
    bool owned = false;
    uint32_t flags = 0;
    const uint8_t *wire = nullptr;
    uint64_t len = 0;
};

inline Input split(const uint8_t *data, size_t size)
{
    Input in;
    if (size == 0)
        return in;
    in.codec = &kCodecs[(data[0] & 0x3f) % VIDL_RECORD_COUNT];
    in.owned = data[0] & 0x40;
    in.flags = (data[0] & 0x80) ? VIDL_FLAG_ZERO_COPY : 0;
    in.wire = data + 1;
    in.len = size - 1;
    return in;
}

// Room for any record, suitably aligned.
struct RecordMem {
    explicit RecordMem(const vidl_record_desc_t *d) : mem(d->size / sizeof(uint64_t) + 1) {}
    void *get() { return mem.data(); }
    std::vector<uint64_t> mem;
};

inline std::vector<uint8_t> encode(const Codec &c, const void *rec)
{
    std::vector<uint8_t> out(c.encode(rec, nullptr, 0, nullptr, nullptr, 0));
    if (c.encode(rec, out.data(), out.size(), nullptr, nullptr, 0) != out.size())
        std::abort();
    return out;
}

} // namespace proto_fuzz
