// Decode, encode, decode again: the second record encodes to the same bytes as the first, and so
// do its copy, its zero-copy decode and the gather lists of every form.
#include "proto_fuzz.h"
#include "vidl_engine.h"

namespace {

using namespace proto_fuzz;

std::vector<uint8_t> gathered(const Codec &c, const void *rec, uint32_t flags)
{
    std::vector<uint8_t> buf(c.encode(rec, nullptr, 0, nullptr, nullptr, 0));
    uint32_t count = 0;
    c.encode(rec, buf.data(), buf.size(), nullptr, &count, flags);
    std::vector<vidl_iovec_t> iov(count);
    uint32_t cap = count;
    c.encode(rec, buf.data(), buf.size(), iov.data(), &cap, flags);
    if (cap != count)
        std::abort();
    std::vector<uint8_t> out;
    for (const vidl_iovec_t &e : iov) {
        if (e.iov_len == 0)
            std::abort(); // an entry always carries something
        const uint8_t *p = static_cast<const uint8_t *>(e.iov_base);
        out.insert(out.end(), p, p + e.iov_len);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Input in = split(data, size);
    if (!in.codec)
        return 0;
    const Codec &c = *in.codec;
    RecordMem first(c.desc);
    if (vidl_engine_decode_owned(c.desc, first.get(), in.wire, in.len, heap_alloc, heap_free, nullptr, 0) != VIDL_OK)
        return 0;
    const std::vector<uint8_t> once = encode(c, first.get());
    if (!once.empty()) {
        // A buffer one byte short still answers with the whole size.
        std::vector<uint8_t> short_buf(once.size() - 1);
        if (c.encode(first.get(), short_buf.data(), short_buf.size(), nullptr, nullptr, 0) != once.size())
            std::abort();
    }

    RecordMem second(c.desc);
    if (c.decode(second.get(), once.data(), once.size(), heap_alloc, nullptr, 0) != VIDL_OK)
        std::abort();
    if (encode(c, second.get()) != once)
        std::abort();

    RecordMem copy(c.desc);
    if (c.duplicate(copy.get(), first.get(), heap_alloc, nullptr) != VIDL_OK || encode(c, copy.get()) != once)
        std::abort();

    RecordMem zc(c.desc);
    if (c.decode(zc.get(), once.data(), once.size(), heap_alloc, nullptr, VIDL_FLAG_ZERO_COPY) != VIDL_OK ||
        encode(c, zc.get()) != once)
        std::abort();

    if (gathered(c, first.get(), 0) != once || gathered(c, first.get(), VIDL_FLAG_ZERO_COPY) != once)
        std::abort();

    c.release(zc.get(), heap_free, nullptr, VIDL_FLAG_ZERO_COPY);
    c.release(copy.get(), heap_free, nullptr, 0);
    c.release(second.get(), heap_free, nullptr, 0);
    c.release(first.get(), heap_free, nullptr, 0);
    return 0;
}
