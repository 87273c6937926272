/*
 * Draws random records by walking their field descriptors, copies a record's values into the
 * matching protobuf message through reflection, and encodes records by measuring first and writing
 * second. The descriptor's offsets, kinds and presence bits drive both the filling and the
 * copying, so the two walks must agree on where a pointer's length or count lies. Blocks allocated
 * while filling come from malloc and belong to the record until the caller releases it with
 * heap_free.
 */
#include "xcheck_support.h"

#include <cstdlib>
#include <cstring>

#include <google/protobuf/descriptor.h>

#include "ipc_records.pb.h"
#include "vidl_engine.h"

namespace xcheck {

namespace pb = google::protobuf;

namespace {

// Copying through memcpy avoids alignment and aliasing trouble when a typed value is read from raw
// record bytes.
template <class T>
T load(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void put(uint8_t *p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// Where the length or count after a member's pointer lies (the C layout rule of the records).
uint32_t after_pointer(const vidl_field_desc_t &f, uint32_t align)
{
    // Rounds the end of the pointer up to align. With 4-byte pointers and offset 8, the end is 12:
    // a 4-byte count sits at 12, an 8-byte length at 16.
    return (f.offset + uint32_t(sizeof(void *)) + align - 1) / align * align;
}

// Picks a bit width first and then a value within it, so short varints turn up as often as long
// ones. A width of 7 masks with 127; width 0 is handled apart because shifting a 64-bit value by
// 64 is undefined.
uint64_t draw_bits(std::mt19937_64 &rng, unsigned max_bits)
{
    const unsigned bits = unsigned(rng() % (max_bits + 1));
    return bits == 0 ? 0 : rng() & (~0ull >> (64 - bits));
}

uint32_t draw_len(std::mt19937_64 &rng, const FillShape &s)
{
    if (s.exact)
        return s.max_text;
    // About one draw in sixteen gives 128 to 300, lengths whose varint prefix takes two bytes
    // instead of one.
    return rng() % 16 == 0 ? 128 + uint32_t(rng() % 173) : uint32_t(rng() % (s.max_text + 1));
}

// A request for zero bytes still asks for one, so a null result can only mean that memory ran out.
void *must_alloc(uint64_t n)
{
    void *p = std::malloc(n ? n : 1);
    if (!p)
        std::abort();
    return p;
}

// The record descriptor uses one kind for signed and unsigned 32-bit numbers, so the protobuf
// schema has to tell them apart. A type or field absent there counts as unsigned.
bool is_signed(const vidl_record_desc_t *d, const vidl_field_desc_t &f)
{
    const pb::Descriptor *t = pb_type(d->name);
    const pb::FieldDescriptor *pf = t ? t->FindFieldByNumber(int(f.number)) : nullptr;
    return pf && pf->type() == pb::FieldDescriptor::TYPE_INT32;
}

} // namespace

std::span<const Record> records() { return record_ops::kAll; }

const pb::Descriptor *pb_type(const std::string &name)
{
    // Referencing one generated type keeps the schema linked in and registered.
    const pb::FileDescriptor *file = vidl_cardinfo::descriptor()->file();
    return file->pool()->FindMessageTypeByName("xcheck." + name);
}

std::unique_ptr<pb::Message> pb_new(const std::string &name)
{
    const pb::Descriptor *t = pb_type(name);
    if (!t)
        return nullptr;
    // The prototype belongs to the factory; New() makes a separate message that the caller owns.
    return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(t)->New());
}

void *heap_alloc(uint64_t size, void *) { return std::malloc(size ? size : 1); }
void heap_free(void *p, void *) { std::free(p); }

void random_fill(const vidl_record_desc_t *d, void *rec_, std::mt19937_64 &rng, const FillShape &shape)
{
    uint8_t *rec = static_cast<uint8_t *>(rec_);
    // A record without fields is left as it was, not even cleared.
    if (!d->field_count)
        return;
    std::memset(rec, 0, d->size);
    uint8_t *bm = rec + d->present_offset;
    std::bernoulli_distribution present(shape.density);
    for (uint32_t i = 0; i < d->field_count; ++i) {
        const vidl_field_desc_t &f = d->fields[i];
        uint8_t *m = rec + f.offset;
        // Relies on the repeated kinds being numbered after all the single ones.
        if (f.kind >= VIDL_KIND_REP_NESTED) {
            uint32_t count = present(rng) ? uint32_t(rng() % (shape.max_repeat + 1)) : 0;
            // Exact shapes override the presence draw for repeated fields; single fields below
            // still follow density.
            if (shape.exact)
                count = shape.max_repeat;
            if (count || rng() % 4 == 0) // an empty run with its bit set writes nothing
                vidl_bit_set(bm, f.bit);
            if (!count)
                continue;
            const uint32_t esize = f.kind == VIDL_KIND_REP_NESTED ? f.nested->size : 4;
            uint8_t *arr = static_cast<uint8_t *>(must_alloc(uint64_t(count) * esize));
            // The new array is uninitialised; nested elements are cleared by the recursive call,
            // numbers are overwritten whole.
            for (uint32_t k = 0; k < count; ++k) {
                if (f.kind == VIDL_KIND_REP_NESTED)
                    random_fill(f.nested, arr + uint64_t(k) * esize, rng, shape);
                else
                    put(arr + uint64_t(k) * 4, uint32_t(draw_bits(rng, 32)));
            }
            put(m, arr);
            put(rec + after_pointer(f, 4), count);
            continue;
        }
        if (!present(rng))
            continue;
        vidl_bit_set(bm, f.bit);
        switch (f.kind) {
        case VIDL_KIND_UINT32:
            // 31 bits keep a signed value non-negative. Protobuf writes a negative int32 in ten
            // bytes, which would break the byte comparison.
            put(m, uint32_t(draw_bits(rng, is_signed(d, f) ? 31 : 32)));
            break;
        case VIDL_KIND_FIXED32:
            put(m, uint32_t(rng()));
            break;
        case VIDL_KIND_BOOL:
            *m = uint8_t(rng() & 1);
            break;
        case VIDL_KIND_UINT64:
            put(m, draw_bits(rng, 64));
            break;
        case VIDL_KIND_STRING: {
            const uint32_t n = draw_len(rng, shape);
            char *s = static_cast<char *>(must_alloc(n + 1));
            // Characters run from 0x20 to 0x7E, so no zero byte can cut the string short when it
            // is read back as a C string.
            for (uint32_t k = 0; k < n; ++k)
                s[k] = char(0x20 + rng() % 95);
            s[n] = '\0';
            put(m, s);
            break;
        }
        case VIDL_KIND_BYTES: {
            const uint32_t n = draw_len(rng, shape);
            // An empty value keeps its presence bit but has a null pointer and length 0.
            uint8_t *b = n ? static_cast<uint8_t *>(must_alloc(n)) : nullptr;
            for (uint32_t k = 0; k < n; ++k)
                b[k] = uint8_t(rng());
            put(m, b);
            put(rec + after_pointer(f, 8), uint64_t(n));
            break;
        }
        case VIDL_KIND_NESTED:
            // A single nested record lies inside its parent, so it needs no block of its own.
            random_fill(f.nested, m, rng, shape);
            break;
        default:
            break;
        }
    }
}

void to_pb(const vidl_record_desc_t *d, const void *rec_, pb::Message &out)
{
    const uint8_t *rec = static_cast<const uint8_t *>(rec_);
    const pb::Reflection *r = out.GetReflection();
    const pb::Descriptor *t = out.GetDescriptor();
    const uint8_t *bm = rec + d->present_offset;
    for (uint32_t i = 0; i < d->field_count; ++i) {
        const vidl_field_desc_t &f = d->fields[i];
        const pb::FieldDescriptor *pf = t->FindFieldByNumber(int(f.number));
        const uint8_t *m = rec + f.offset;
        if (!pf || !vidl_bit_test(bm, f.bit))
            continue;
        switch (f.kind) {
        case VIDL_KIND_UINT32:
            if (pf->type() == pb::FieldDescriptor::TYPE_INT32)
                r->SetInt32(&out, pf, load<int32_t>(m));
            else
                r->SetUInt32(&out, pf, load<uint32_t>(m));
            break;
        case VIDL_KIND_FIXED32:
            r->SetUInt32(&out, pf, load<uint32_t>(m));
            break;
        case VIDL_KIND_BOOL:
            r->SetBool(&out, pf, *m != 0);
            break;
        case VIDL_KIND_UINT64:
            r->SetUInt64(&out, pf, load<uint64_t>(m));
            break;
        case VIDL_KIND_STRING:
            // A null string leaves the field unset despite its bit, whereas null bytes below
            // become a present, empty value.
            if (const char *s = load<const char *>(m))
                r->SetString(&out, pf, s);
            break;
        case VIDL_KIND_BYTES: {
            const char *b = load<const char *>(m);
            r->SetString(&out, pf, b ? std::string(b, load<uint64_t>(rec + after_pointer(f, 8))) : std::string());
            break;
        }
        case VIDL_KIND_NESTED:
            // MutableMessage marks the field present even if the nested record sets nothing.
            to_pb(f.nested, m, *r->MutableMessage(&out, pf));
            break;
        default: {
            const uint8_t *arr = load<const uint8_t *>(m);
            const uint32_t count = arr ? load<uint32_t>(rec + after_pointer(f, 4)) : 0;
            for (uint32_t k = 0; k < count; ++k) {
                if (f.kind == VIDL_KIND_REP_NESTED)
                    to_pb(f.nested, arr + uint64_t(k) * f.nested->size, *r->AddMessage(&out, pf));
                else
                    r->AddUInt32(&out, pf, load<uint32_t>(arr + uint64_t(k) * 4));
            }
            break;
        }
        }
    }
}

std::vector<uint8_t> encode(const Record &r, const void *rec)
{
    // The first call has no buffer and returns the size needed; the record must not change before
    // the second call fills exactly that many bytes.
    std::vector<uint8_t> out(r.encode(rec, nullptr, 0, nullptr, nullptr, 0));
    r.encode(rec, out.data(), out.size(), nullptr, nullptr, 0);
    return out;
}

std::vector<uint8_t> encode(const vidl_record_desc_t *d, const void *rec)
{
    std::vector<uint8_t> out(vidl_engine_encode(d, rec, nullptr, 0, nullptr, nullptr, 0));
    vidl_engine_encode(d, rec, out.data(), out.size(), nullptr, nullptr, 0);
    return out;
}

} // namespace xcheck
