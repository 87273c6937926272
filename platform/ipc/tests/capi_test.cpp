/*
 * Tests the capi layer from its wire format up to a real connection. Header cases encode a struct
 * whose presence bits choose the fields, then decode the bytes back, while the refusal case feeds
 * hand-built bytes straight to the decoder. Table cases check how xids are handed out, looked up
 * and removed, with removed entries freed by the caller. The handshake case sends through a
 * connected pair on a loop thread and reads the frame from the shared recorder.
 */
#include "capi.h"
#include "loop_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace ipc_test;

namespace {
void *alloc_fn(uint64_t n, void *) { return malloc(n); }
void free_fn(void *p, void *) { free(p); }

// Encodes in two passes: a null buffer of size 0 makes the encoder return the length needed, and
// the second call fills a vector of exactly that size.
std::vector<uint8_t> encode(const vidl_capi_header &h) {
    std::vector<uint8_t> out(vidl_capi_header_encode_ext(&h, nullptr, 0, nullptr, nullptr, 0));
    vidl_capi_header_encode_ext(&h, out.data(), out.size(), nullptr, nullptr, 0);
    return out;
}
}  // namespace

TEST(CapiHeader, DescriptorIsSoundAndLastDefaultsToOne) {
    ASSERT_EQ(vidl_engine_check_desc(&vidl_capi_header_desc), 0);
    ASSERT_EQ(vidl_engine_check_desc(&vidl_vipc_endpoint_desc), 0);

    vidl_capi_header req;
    vidl_capi_header_clear(&req);
    EXPECT_EQ(req.last, 1);
    req.msg_id = 3;
    req.xid = 77;
    // A field goes out by its presence bit, not its value: `last` is 1 here with its bit clear,
    // and the expected bytes leave it out.
    vidl_bit_set(req.present, VIDL_CAPI_HEADER_MSG_ID_BIT);
    vidl_bit_set(req.present, VIDL_CAPI_HEADER_XID_BIT);
    auto wire = encode(req);
    // Each key byte is the field number shifted left by three plus the wire type, so 0x08 is field
    // 1 and 0x10 is field 2, both varints. 77 is below 128 and fits one byte.
    EXPECT_EQ(wire, (std::vector<uint8_t>{0x08, 3, 0x10, 77}));  // `last` stays off the wire

    vidl_capi_header got;
    ASSERT_EQ(vidl_capi_header_decode_ext(&got, wire.data(), wire.size(), alloc_fn, nullptr, 0), 0);
    EXPECT_EQ(got.last, 1);
    EXPECT_EQ(got.xid, 77u);

    vidl_capi_header reply = req;  // a reply carries all four, zero included
    reply.status = -5;
    // Zero differs from the default of 1, so decoding it proves that an explicit value on the wire
    // overrides the default.
    reply.last = 0;
    vidl_bit_set(reply.present, VIDL_CAPI_HEADER_STATUS_BIT);
    vidl_bit_set(reply.present, VIDL_CAPI_HEADER_LAST_BIT);
    wire = encode(reply);
    ASSERT_EQ(vidl_capi_header_decode_ext(&got, wire.data(), wire.size(), alloc_fn, nullptr, 0), 0);
    EXPECT_EQ(got.last, 0);
    EXPECT_EQ(got.status, -5);
}

// The largest header fits the bound the senders size their first buffer with.
TEST(CapiHeader, LargestEncodingFitsTheBound) {
    std::string s(256, 'n');
    vidl_capi_header h;
    vidl_capi_header_clear(&h);
    h.msg_id = h.xid = h.ip_addr = h.pid = h.spare_10 = 0xFFFFFFFFu;
    h.status = -1;
    // The three pointers borrow from s, so this header must not go through
    // vidl_capi_header_free_ext, and s has to outlive the encoding.
    h.service_name = h.version = h.argv0 = s.data();
    memset(h.present, 0xFF, sizeof h.present);
    EXPECT_LE(encode(h).size(), CAPI_HEADER_MAX_ENCODED);
}

TEST(CapiHeader, MalformedInputIsRefusedWithNothingLeft) {
    const std::vector<std::vector<uint8_t>> bad = {
        {0x2A, 10, 'a'},        // service_name longer than the input
        {0x08},                 // varint cut off
        {0x0D, 1, 2, 3, 4},     // msg_id with the wrong wire type
        {0x2A, 1, 'a', 0x2A, 1, 'b'},  // a second service_name
    };
    for (const auto &in : bad) {
        // Left uninitialised on purpose of the check: even a failed decode must leave h in a state
        // that can be passed to the free call below.
        vidl_capi_header h;
        int rc = vidl_capi_header_decode_ext(&h, in.data(), in.size(), alloc_fn, nullptr, 0);
        EXPECT_LT(rc, 0);
        vidl_capi_header_free_ext(&h, free_fn, nullptr, 0);
        EXPECT_EQ(h.service_name, nullptr);
    }
}

TEST(CapiTable, XidsAreUniqueAndIterationMayRemove) {
    capi_table t;
    ASSERT_EQ(capi_table_init(&t), 0);
    std::set<uint32_t> ids;
    for (int i = 0; i < 300; ++i) {
        capi_table_entry *e = capi_table_add(&t);
        ASSERT_NE(e, nullptr);
        e->op_id = uint32_t(i % 7);
        EXPECT_NE(e->xid, 0u);
        // insert reports false in second for a value already in the set, so a repeated xid fails
        // here.
        EXPECT_TRUE(ids.insert(e->xid).second);
    }
    EXPECT_EQ(capi_table_lookup(&t, 5)->xid, 5u);
    capi_table_entry *gone = capi_table_remove(&t, 5);
    ASSERT_NE(gone, nullptr);
    // Removal only unlinks the entry; the memory then belongs to the caller.
    free(gone);
    EXPECT_EQ(capi_table_lookup(&t, 5), nullptr);
    EXPECT_EQ(capi_table_remove(&t, 5), nullptr);

    // Remove every entry of operation 3 while walking, then the rest.
    capi_table_iterator *it = capi_table_get_iterator(&t);
    size_t seen = 0;
    while (capi_table_iterator_has_next(it)) {
        capi_table_entry *e = capi_table_iterator_next(it);
        seen++;
        if (e->op_id == 3) {
            // Removes the entry last returned by next, so e must not be touched afterwards. The
            // walk goes on from there.
            free(capi_table_iterator_remove_current(it));
            EXPECT_EQ(capi_table_iterator_remove_current(it), nullptr);  // gone already
        }
    }
    capi_table_iterator_destroy(it);
    // 300 entries less xid 5 leaves 299, so removing during the walk neither skipped nor repeated
    // one.
    EXPECT_EQ(seen, 299u);
    it = capi_table_get_iterator(&t);
    while (capi_table_iterator_has_next(it)) {
        EXPECT_NE(capi_table_iterator_next(it)->op_id, 3u);
        free(capi_table_iterator_remove_current(it));
    }
    capi_table_iterator_destroy(it);
    EXPECT_EQ(capi_table_count(&t), 0u);

    // After wrapping, an id still waiting is skipped, and 0 is never given.
    capi_table_entry *held = capi_table_add(&t);
    // Moving the counter to its maximum gives a the last id and makes b the first one past the
    // wrap, where a plain increment would yield 0.
    t.next_xid = UINT32_MAX;
    capi_table_entry *a = capi_table_add(&t);
    capi_table_entry *b = capi_table_add(&t);
    EXPECT_EQ(a->xid, UINT32_MAX);
    EXPECT_NE(b->xid, 0u);
    EXPECT_NE(b->xid, held->xid);
    for (auto *e : {held, a, b}) free(capi_table_remove(&t, e->xid));
}

TEST(CapiIds, UniqueAcrossThreads) {
    std::vector<std::vector<uint32_t>> got(4);
    std::vector<std::thread> ts;
    // Each thread appends only to its own vector, and the outer vector never changes size, so no
    // lock is needed until the joins.
    for (auto &v : got)
        ts.emplace_back([&v] {
            for (int i = 0; i < 5000; ++i) v.push_back(capi_get_unique_id_in_process());
        });
    for (auto &t : ts) t.join();
    std::set<uint32_t> all;
    for (auto &v : got) all.insert(v.begin(), v.end());
    // Four threads times 5000 ids is 20000; one duplicate would make the set smaller.
    EXPECT_EQ(all.size(), 20000u);
    EXPECT_EQ(all.count(0), 0u);
}

// The handshake frame as the peer sees it: [H][header], nothing after it.
TEST(CapiInit, HandshakeCarriesWhoWeAre) {
    // Declaration order matters: destruction runs backwards, so the pair's handles go while the
    // loop still runs, and the recorder outlives the thread that writes to it.
    Recorder rec;
    LoopThread lt("capi-init");
    Pair pair(lt.loop(), &rec, lt.loop(), &rec);
    ASSERT_TRUE(pair.ok());
    vipc_handle_t *c = pair.client;
    EXPECT_EQ(capi_send_init_msg(nullptr, "x", CAPI_INIT_MSG_ID, 1, 0, "v"), -EINVAL);
    uint32_t id = capi_get_unique_id_in_process();
    ASSERT_EQ(capi_send_init_msg(c, "slotwarden_rack", CAPI_INIT_MSG_ID, id, 0x7F006C01u, "0.0.1"), 0);
    auto r = rec.wait_ev(pair.server, VIPC_EV_RECEIVED);
    ASSERT_TRUE(r);
    const auto &f = r->data;
    // Big-endian header length H. With bytes 0, 0, 0, 44 the header takes 44 bytes and the whole
    // frame must be 48.
    uint32_t hl = uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | uint32_t(f[2]) << 8 | f[3];
    ASSERT_EQ(hl + 4, f.size());
    vidl_capi_header h;
    ASSERT_EQ(vidl_capi_header_decode_ext(&h, f.data() + 4, hl, alloc_fn, nullptr, 0), 0);
    EXPECT_EQ(h.msg_id, CAPI_INIT_MSG_ID);
    EXPECT_EQ(h.xid, id);
    EXPECT_STREQ(h.service_name, "slotwarden_rack");
    EXPECT_EQ(h.ip_addr, 0x7F006C01u);
    EXPECT_EQ(h.pid, uint32_t(getpid()));
    EXPECT_STREQ(h.version, "0.0.1");
    std::ifstream cmd("/proc/self/cmdline");
    std::string argv0;
    // Arguments in this file are separated by NUL bytes, so reading up to the first one gives
    // argv[0] alone.
    std::getline(cmd, argv0, '\0');
    EXPECT_EQ(std::string(h.argv0), argv0);
    EXPECT_FALSE(vidl_bit_test(h.present, VIDL_CAPI_HEADER_STATUS_BIT));
    EXPECT_FALSE(vidl_bit_test(h.present, VIDL_CAPI_HEADER_LAST_BIT));
    // Releases the strings the decoder allocated through alloc_fn, so it has to follow the last
    // comparison.
    vidl_capi_header_free_ext(&h, free_fn, nullptr, 0);
}

TEST(CapiEndpoint, FitsFifteenBytesAndRoundTrips) {
    vidl_vipc_endpoint ep{}, back{};
    vipc_endpoint_set(&ep, 0xFFFFFFFFu, 0xFFFFFFFFu);
    uint8_t buf[16];
    uint64_t n = vidl_vipc_endpoint_encode_ext(&ep, buf, sizeof buf, nullptr, nullptr, 0);
    EXPECT_LE(n, 15u);
    vipc_endpoint_set(&ep, 0x7F006C01u, 40000);
    n = vidl_vipc_endpoint_encode_ext(&ep, buf, sizeof buf, nullptr, nullptr, 0);
    // Decodes n bytes rather than the whole buffer, whose tail may still hold bytes of the earlier
    // encoding.
    ASSERT_EQ(vidl_vipc_endpoint_decode_ext(&back, buf, n, alloc_fn, nullptr, 0), 0);
    EXPECT_TRUE(vipc_endpoint_equals(&ep, &back));
}
