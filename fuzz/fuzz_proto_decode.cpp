// Raw bytes into every record's decoder: any input ends in a result code, the record decoded so
// far encodes and releases cleanly, and the owning decoder leaves nothing behind on failure. The
// record's own (compiled) decoder and the engine walking its descriptor must agree throughout.
#include "proto_fuzz.h"
#include "vidl_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace proto_fuzz;
    const Input in = split(data, size);
    if (!in.codec)
        return 0;
    const Codec &c = *in.codec;
    RecordMem rec(c.desc), walked(c.desc);
    int rc;
    if (in.owned) {
        rc = vidl_engine_decode_owned(c.desc, rec.get(), in.wire, in.len, heap_alloc, heap_free, nullptr, in.flags);
        if (rc != VIDL_OK) {
            const uint8_t *b = static_cast<const uint8_t *>(rec.get());
            for (uint32_t i = 0; i < c.desc->size; ++i)
                if (b[i])
                    std::abort(); // a failed owned decode must leave the record cleared
        }
    } else {
        rc = c.decode(rec.get(), in.wire, in.len, heap_alloc, nullptr, in.flags);
    }
    if (rc > 0 || rc < VIDL_ERR_NO_MEMORY)
        std::abort();
    const int walked_rc = vidl_engine_decode(c.desc, walked.get(), in.wire, in.len, heap_alloc, nullptr, in.flags);
    if (walked_rc != rc)
        std::abort();
    // Whatever was decoded before a failure is still a record that encodes, the same both ways.
    const std::vector<uint8_t> bytes = encode(c, rec.get());
    if (!in.owned || rc == VIDL_OK) {
        if (encode(c, walked.get()) != bytes)
            std::abort();
        std::vector<uint8_t> generic(bytes.size());
        if (vidl_engine_encode(c.desc, walked.get(), generic.data(), generic.size(), nullptr, nullptr, 0) != bytes.size() ||
            generic != bytes)
            std::abort();
    }
    c.release(walked.get(), heap_free, nullptr, in.flags);
    c.release(rec.get(), heap_free, nullptr, in.flags);
    return 0;
}
