// Our record codecs against libprotobuf's generated code, on a schema written independently
// from the record catalogue: the same fields, the same bytes both ways on random records of every
// type, and one case for each place where our wire habits knowingly part from protobuf's.
#include <cstring>
#include <stdexcept>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "vidl_engine.h"
#include "xcheck_support.h"

namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;
using Bytes = std::vector<uint8_t>;

constexpr int kRecordsPerType = 300;

std::string as_string(const Bytes &b) { return std::string(b.begin(), b.end()); }

std::string hex(const std::string &b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        if (!s.empty())
            s += ' ';
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

Bytes unhex(const char *s)
{
    Bytes out;
    for (const char *p = s; *p; ++p)
        if (*p != ' ')
            out.push_back(uint8_t(std::stoul(std::string(p, 2), nullptr, 16))), ++p;
    return out;
}

// Decodes through the record's exported operation with the standard heap; the record is
// released when this goes away.
struct Decoded {
    explicit Decoded(const xcheck::Record &r) : ops(r), buf(r.desc) {}
    ~Decoded() { ops.release(buf.get(), xcheck::heap_free, nullptr, 0); }
    int decode(const Bytes &in) { return ops.decode(buf.get(), in.data(), in.size(), xcheck::heap_alloc, nullptr, 0); }
    const xcheck::Record &ops;
    xcheck::RecordBuf buf;
};

const xcheck::Record &find_record(const char *name)
{
    for (const xcheck::Record &r : xcheck::records())
        if (std::strcmp(r.name, name) == 0)
            return r;
    throw std::invalid_argument(name);
}

const char *kind_name(uint8_t kind)
{
    static const char *names[] = {"?",      "uint32", "bool",   "uint64",          "fixed32",         "string",
                                  "bytes",  "record", "rep record", "rep uint32", "rep fixed32"};
    return kind < std::size(names) ? names[kind] : "?";
}

// How the schema would state a field of that kind.
std::string pb_kind(const pb::FieldDescriptor *pf)
{
    using FD = pb::FieldDescriptor;
    const bool rep = pf->is_repeated();
    switch (pf->type()) {
    case FD::TYPE_UINT32:
    case FD::TYPE_INT32:
        return rep ? "rep uint32" : "uint32";
    case FD::TYPE_BOOL:
        return "bool";
    case FD::TYPE_UINT64:
        return "uint64";
    case FD::TYPE_FIXED32:
        return rep ? "rep fixed32" : "fixed32";
    case FD::TYPE_STRING:
        return "string";
    case FD::TYPE_BYTES:
        return "bytes";
    case FD::TYPE_MESSAGE:
        return rep ? "rep record" : "record";
    default:
        return pf->type_name();
    }
}

// The codec's descriptors and the independent schema name the same records with the same fields:
// numbers, kinds, nested types, declared order and presence bits by declared position.
TEST(ProtoXcheck, CataloguesAgree)
{
    ASSERT_EQ(xcheck::records().size(), 44u);
    for (const xcheck::Record &r : xcheck::records()) {
        SCOPED_TRACE(r.name);
        const pb::Descriptor *t = xcheck::pb_type(r.name);
        ASSERT_NE(t, nullptr);
        const vidl_record_desc_t *d = r.desc;
        EXPECT_STREQ(d->name, r.name);
        ASSERT_EQ(int(d->field_count), t->field_count());
        EXPECT_EQ(d->size - d->present_offset >= (d->field_count + 7) / 8, true);
        for (uint32_t i = 0; i < d->field_count; ++i) {
            const vidl_field_desc_t &f = d->fields[i];
            const pb::FieldDescriptor *pf = t->field(int(i));
            SCOPED_TRACE(pf->name());
            EXPECT_EQ(f.number, uint32_t(pf->number()));
            EXPECT_EQ(f.bit, i);
            EXPECT_EQ(kind_name(f.kind), pb_kind(pf));
            if (pf->message_type()) {
                ASSERT_NE(f.nested, nullptr);
                EXPECT_EQ(f.nested->name, pf->message_type()->name());
            }
        }
    }
}

// Random well-formed records of every type, both directions: the same bytes from both encoders,
// protobuf reading ours back to the same values, ours reading protobuf's back to the same record.
// Our bytes come from the exported operation and from the engine walking the descriptor alike.
TEST(ProtoXcheck, RandomRecordsBothWays)
{
    std::mt19937_64 rng(0x5107'3a4d'e5u);
    const xcheck::FillShape shapes[] = {{0.2, 2, 8}, {0.7, 4, 24}, {1.0, 6, 40}};
    for (const xcheck::Record &r : xcheck::records()) {
        SCOPED_TRACE(r.name);
        const vidl_record_desc_t *d = r.desc;
        for (int n = 0; n < kRecordsPerType; ++n) {
            SCOPED_TRACE(n);
            xcheck::RecordBuf rec(d);
            xcheck::random_fill(d, rec.get(), rng, shapes[n % std::size(shapes)]);
            auto want = xcheck::pb_new(r.name);
            xcheck::to_pb(d, rec.get(), *want);

            const Bytes ours = xcheck::encode(r, rec.get());
            EXPECT_EQ(xcheck::encode(d, rec.get()), ours);
            const std::string theirs = want->SerializeAsString();
            EXPECT_EQ(ours.size(), want->ByteSizeLong());
            EXPECT_EQ(hex(as_string(ours)), hex(theirs));

            auto parsed = xcheck::pb_new(r.name);
            ASSERT_TRUE(parsed->ParseFromString(as_string(ours)));
            EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *want)) << parsed->DebugString();

            Decoded back(r);
            ASSERT_EQ(back.decode(Bytes(theirs.begin(), theirs.end())), VIDL_OK);
            auto got = xcheck::pb_new(r.name);
            xcheck::to_pb(d, back.buf.get(), *got);
            EXPECT_TRUE(MessageDifferencer::Equals(*got, *want)) << got->DebugString();

            vidl_engine_free(d, rec.get(), xcheck::heap_free, nullptr, 0);
            if (HasFailure())
                return; // one record's report says it; hundreds more would bury it
        }
    }
}

// Where our wire habits part from protobuf's, input by input: what our decoder answers and
// re-encodes, and what protobuf makes of the same bytes.
struct Departure {
    const char *what;
    const char *record;
    const char *wire;
    int ours_rc;
    const char *ours_again; // our re-encoding after a successful decode
    const char *theirs;     // protobuf's re-serialisation, or nullptr when it refuses the input
};

const Departure kDepartures[] = {
    {"negative int32 from protobuf: ten bytes in, five out", "vidl_swd_req_ack",
     "08 FE FF FF FF FF FF FF FF FF 01", 0, "08 FE FF FF FF 0F", "08 FE FF FF FF FF FF FF FF FF 01"},
    {"our five-byte negative int32 reads as the same value", "vidl_upgrade_device_done",
     "10 FE FF FF FF 0F", 0, "10 FE FF FF FF 0F", "10 FE FF FF FF FF FF FF FF FF 01"},
    {"varint longer than ten bytes: accepted, low bits kept", "vidl_swd_req_ack",
     "08 81 80 80 80 80 80 80 80 80 80 00", 0, "08 01", nullptr},
    {"second string: refused instead of replacing", "vidl_swd_req_ack", "12 01 61 12 01 62", -1, nullptr,
     "12 01 62"},
    {"second bytes value: refused instead of replacing", "vidl_pqx7700_trz_srv_plugin_read_resp",
     "12 01 AA 12 01 BB", -1, nullptr, "12 01 BB"},
    {"repeated run split by another field: refused instead of appended", "vidl_cardinfo",
     "9A 01 00 08 01 9A 01 00", -1, nullptr, "08 01 9A 01 00 9A 01 00"},
    {"packed repeated numbers: refused", "vidl_ce_dom_info", "22 03 AC 02 01", -3, nullptr, "20 AC 02 20 01"},
    {"packed repeated words: refused", "vidl_ce_dom_info", "0A 04 01 00 00 00", -3, nullptr, "0D 01 00 00 00"},
    {"second nested record replaces instead of merging", "vidl_chassis_assigned_mac",
     "0A 02 08 01 0A 03 12 01 78", 0, "0A 03 12 01 78", "0A 05 08 01 12 01 78"},
    {"field number 0: skipped instead of refused", "vidl_swd_req_ack", "00 05 08 01", 0, "08 01", nullptr},
    {"invalid UTF-8 in a string: carried unchecked", "vidl_swd_req_ack", "12 02 C3 28", 0, "12 02 C3 28",
     "12 02 C3 28"},
};

TEST(ProtoXcheck, DeparturesOneByOne)
{
    pb::LogSilencer quiet; // protobuf complains aloud about the UTF-8 case, then accepts it
    for (const Departure &c : kDepartures) {
        SCOPED_TRACE(c.what);
        const xcheck::Record &r = find_record(c.record);
        const Bytes in = unhex(c.wire);
        Decoded ours(r);
        ASSERT_EQ(ours.decode(in), c.ours_rc);
        if (c.ours_rc == 0) {
            EXPECT_EQ(hex(as_string(xcheck::encode(r, ours.buf.get()))), c.ours_again);
        }
        auto theirs = xcheck::pb_new(c.record);
        const bool parsed = theirs->ParseFromString(as_string(in));
        EXPECT_EQ(parsed, c.theirs != nullptr);
        if (parsed && c.theirs) {
            EXPECT_EQ(hex(theirs->SerializeAsString()), c.theirs);
        }
    }
}

// A nested record with something in it goes out even when its own presence bit is clear
// (protobuf would leave it out); protobuf reads it back as present all the same.
TEST(ProtoXcheck, NestedRecordWrittenWithoutItsBit)
{
    vidl_chassis_assigned_mac mac{};
    mac.ack.status = 1;
    vidl_bit_set(mac.ack.present, VIDL_SWD_REQ_ACK_STATUS_BIT);
    mac.slot = 4;
    vidl_bit_set(mac.present, VIDL_CHASSIS_ASSIGNED_MAC_SLOT_BIT);
    const Bytes ours = xcheck::encode(find_record("vidl_chassis_assigned_mac"), &mac);
    EXPECT_EQ(hex(as_string(ours)), "0A 02 08 01 10 04");

    auto strict = xcheck::pb_new("vidl_chassis_assigned_mac");
    xcheck::to_pb(&vidl_chassis_assigned_mac_desc, &mac, *strict);
    EXPECT_EQ(hex(strict->SerializeAsString()), "10 04");
    auto parsed = xcheck::pb_new("vidl_chassis_assigned_mac");
    ASSERT_TRUE(parsed->ParseFromString(as_string(ours)));
    EXPECT_EQ(parsed->ShortDebugString(), "ack { status: 1 } slot: 4");
}

} // namespace
