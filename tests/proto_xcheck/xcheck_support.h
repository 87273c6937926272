// Shared by the protobuf cross-check and the side-by-side benchmark: the catalogue of our
// records, records filled at random through their descriptors, and the protobuf message that
// holds the same values.
#ifndef XCHECK_SUPPORT_H
#define XCHECK_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "record_ops.h"
#include "vidl_records.h"

namespace xcheck {

using Record = record_ops::RecordOps;

// All 44 records, in catalogue order.
std::span<const Record> records();

// The generated protobuf type of the record of that name (nullptr when the schema lacks it).
const google::protobuf::Descriptor *pb_type(const std::string &name);
std::unique_ptr<google::protobuf::Message> pb_new(const std::string &name);

// malloc/free in the shape of the codec callbacks.
void *heap_alloc(uint64_t size, void *ctx);
void heap_free(void *p, void *ctx);

// How a random record is drawn. The defaults stay on what protobuf and our codec encode alike:
// int32 values not negative, strings of printable ASCII, nested records marked present exactly
// when filled.
struct FillShape {
    double density = 0.7;    // chance of each field being present
    uint32_t max_repeat = 4; // elements per repeated field: 0 .. max_repeat
    uint32_t max_text = 24;  // string and bytes lengths: 0 .. max_text, now and then 128 .. 300
    bool exact = false;      // exactly max_repeat elements and max_text long values instead
};

// Clears rec and fills it; every owned block comes from heap_alloc (release with
// vidl_engine_free(desc, rec, heap_free, nullptr, 0)).
void random_fill(const vidl_record_desc_t *desc, void *rec, std::mt19937_64 &rng, const FillShape &shape = {});

// The protobuf message holding what rec holds: a field is set exactly when its presence bit is
// (and, for strings, its pointer); repeated fields carry their elements.
void to_pb(const vidl_record_desc_t *desc, const void *rec, google::protobuf::Message &out);

// Our encoding, measured and then written: through the record's exported operation, or through
// the engine walking the descriptor at run time.
std::vector<uint8_t> encode(const Record &r, const void *rec);
std::vector<uint8_t> encode(const vidl_record_desc_t *desc, const void *rec);

// A record buffer as large and as aligned as any record needs.
struct RecordBuf {
    explicit RecordBuf(const vidl_record_desc_t *d) : desc(d), mem(d->size / sizeof(std::max_align_t) + 1) {}
    void *get() { return mem.data(); }
    const vidl_record_desc_t *desc;
    std::vector<std::max_align_t> mem;
};

} // namespace xcheck

#endif
