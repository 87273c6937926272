/*
 * Exercises the directory-service calls from the caller's side: connecting, publishing,
 * subscribing, withdrawing and destroying handles, plus the encoding of the records they carry. A
 * request that is accepted returns 0 at once and its outcome comes later as a callback on a loop
 * thread, which a Watcher records and the test thread waits for. A refused request is checked
 * through its negative errno return value instead. The tests that use handles switch in-process
 * mode on first and connect before publishing or subscribing.
 */
#include "ds_support.h"
#include "../../ipc/tests/loop_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace ds_test;
using ipc_test::LoopThread;

namespace {

// The mode is set without a handle, so it is shared by the whole process. It is switched on before
// the test body creates handles and off again after the body's locals, loop threads included, are
// gone.
struct InProcess : ::testing::Test {
    void SetUp() override { ferrowel_ds_set_in_process(1); }
    void TearDown() override { ferrowel_ds_set_in_process(0); }

    // Blocks until the connect result arrives, and returns null if creation, the request or the
    // result fails. The Connect record is consumed here, so it does not show up in a later
    // pending() count.
    ferrowel_ds_handle_t *connected(Watcher &w, levm_t *loop) {
        ferrowel_ds_handle_t *ds = w.make(loop);
        if (ds == nullptr || ferrowel_ds_connect(ds, nullptr) != 0) return nullptr;
        auto c = w.wait(Cb::Connect);
        return c && c->status == 0 ? ds : nullptr;
    }
};

}  // namespace

// Publisher and subscriber on two loops: the subscriber learns every change on its own loop's
// thread, and the publisher's entries go when it withdraws or its handle dies.
TEST_F(InProcess, PublishNotifyWithdrawAndPublisherDeath) {
    // The watchers outlive the loop threads, which may still deliver to them while they stop.
    Watcher pw, sw, lw;
    LoopThread pl("ds-pub"), sl("ds-sub");
    ferrowel_ds_handle_t *pub = connected(pw, pl.loop());
    ferrowel_ds_handle_t *sub = connected(sw, sl.loop());
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(sub, nullptr);

    auto q = query_of("svc_a");
    ASSERT_EQ(ferrowel_ds_register_service_notification(sub, &q, nullptr), 0);
    auto reg = sw.wait(Cb::Registered);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->status, 0);
    EXPECT_NE(reg->id, 0u);
    // Expecting silence always costs the full timeout, hence 50 ms in place of the default 5000.
    EXPECT_FALSE(sw.wait(Cb::Notify, 50));  // nothing published yet

    Publication one("svc_a", {ep_of(0x7F006C01u, 4000)}, "x");
    ASSERT_EQ(ferrowel_ds_publish_service(pub, one.get(), nullptr), 0);
    auto p = pw.wait(Cb::Published);
    ASSERT_TRUE(p && p->status == 0);
    auto n = sw.wait(Cb::Notify);
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->on_loop_thread);
    EXPECT_EQ(n->service, "svc_a");
    ASSERT_EQ(n->endpoints.size(), 1u);
    EXPECT_EQ(n->endpoints[0].port, 4000u);

    // A second subscriber hears of the existing entry at once; one filtering on another
    // instance hears nothing.
    ferrowel_ds_handle_t *late = connected(lw, sl.loop());
    auto other = query_of("svc_a", "y");
    // Registered before the matching query, so a wrong notice for "y" would also be recorded.
    // Neither Registered result is waited for, which is why both are in the final count.
    ASSERT_EQ(ferrowel_ds_register_service_notification(late, &other, nullptr), 0);
    auto late_q = query_of("svc_a", "x");
    ASSERT_EQ(ferrowel_ds_register_service_notification(late, &late_q, nullptr), 0);
    auto ln = lw.wait(Cb::Notify);
    ASSERT_TRUE(ln);
    EXPECT_EQ(ln->instances, std::vector<std::string>{"x"});

    // Port 4000 is in both records, so replacing leaves 2 entries where appending would leave 3.
    Publication two("svc_a", {ep_of(0x7F006C01u, 4000), ep_of(0x7F007001u, 4001)}, "x");
    ASSERT_EQ(ferrowel_ds_publish_service(pub, two.get(), nullptr), 0);  // replaces, not adds
    n = sw.wait(Cb::Notify);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->endpoints.size(), 2u);

    ASSERT_EQ(ferrowel_ds_withdraw_service(pub, "svc_a", nullptr), 0);
    auto d = sw.wait(Cb::Deleted);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->service, "svc_a");

    // The same record can be sent again, since it still owns its storage. This gives the publisher
    // a live entry to lose when it is destroyed without a withdrawal.
    ASSERT_EQ(ferrowel_ds_publish_service(pub, one.get(), nullptr), 0);
    ASSERT_TRUE(sw.wait(Cb::Notify));
    ASSERT_EQ(ferrowel_ds_handle_destroy(pub), 0);  // the publisher dies
    ASSERT_TRUE(sw.wait(Cb::Deleted));
    // The late subscriber hears the withdrawal and the death, in that order; waiting for both
    // means everything before them has arrived too.
    ASSERT_TRUE(lw.wait(Cb::Deleted));
    ASSERT_TRUE(lw.wait(Cb::Deleted));
    // Left: two registration results and the notices of the second publication and the
    // re-publication; a notice for instance "y" would be one more.
    EXPECT_EQ(lw.pending(), 4u);

    // Registrations are cancelled by the id that the Registered callback delivered, not by the
    // query.
    ASSERT_EQ(ferrowel_ds_unregister_service_notification(sub, reg->id, nullptr), 0);
    auto u = sw.wait(Cb::Unregistered);
    ASSERT_TRUE(u && u->status == 0);
    // Handles are destroyed while their loop threads still exist; those stop only at the end of
    // the scope.
    ferrowel_ds_handle_destroy(late);
    ferrowel_ds_handle_destroy(sub);
}

// Each refusal is the return value of the call itself, so no callback is awaited apart from the
// connect result.
TEST_F(InProcess, BadRequestsAreRefused) {
    Watcher w;
    LoopThread lt("ds-bad");
    // Created but never connected, so publishing a well-formed record fails only for lack of a
    // connection.
    ferrowel_ds_handle_t *idle = w.make(lt.loop());
    ASSERT_NE(idle, nullptr);
    Publication good("svc_b", {ep_of(0x7F000001u, 1)});
    EXPECT_EQ(ferrowel_ds_publish_service(idle, good.get(), nullptr), -ENOTCONN);
    ferrowel_ds_handle_destroy(idle);

    ferrowel_ds_handle_t *ds = connected(w, lt.loop());
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ferrowel_ds_connect(ds, nullptr), -EALREADY);
    Publication nameless("", {ep_of(0x7F000001u, 1)});
    // Built as a valid record and then given a different endpoint, so that the endpoint is the
    // only thing wrong with it.
    Publication bad_ep("svc_b", {ep_of(0x7F000001u, 1)});
    // Static storage, because the entry keeps only a pointer. The elements not listed are zero,
    // and sizeof passes all 16 bytes.
    static uint8_t sixteen[16] = {0x08, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    bad_ep.entry(0).endpoint = sixteen;
    bad_ep.entry(0).endpoint_size = sizeof sixteen;
    Publication garbled("svc_b", {ep_of(0x7F000001u, 1)});
    static uint8_t cut[2] = {0x08, 0x80};
    garbled.entry(0).endpoint = cut;
    garbled.entry(0).endpoint_size = sizeof cut;
    for (const Publication *p : {&nameless, &bad_ep, &garbled})
        EXPECT_EQ(ferrowel_ds_publish_service(ds, p->get(), nullptr), -EINVAL);
    auto nameless_q = query_of("");
    EXPECT_EQ(ferrowel_ds_register_service_notification(ds, &nameless_q, nullptr), -EINVAL);
    // The three publishes above were refused, so this handle has nothing to withdraw under any
    // name.
    EXPECT_EQ(ferrowel_ds_withdraw_service(ds, "never_published", nullptr), -ENOENT);
    EXPECT_EQ(ferrowel_ds_set_option(ds, 9, "x"), -EINVAL);
    EXPECT_EQ(ferrowel_ds_handle_create(nullptr, lt.loop(), nullptr), -EINVAL);
    ferrowel_ds_handle_destroy(ds);
    EXPECT_EQ(ferrowel_ds_handle_destroy(nullptr), -EINVAL);
}

// Needs no fixture: it works on records in memory, with no handle or loop.
TEST(DsRecords, PublishInfoRoundTripsAndDescriptorsAreSound) {
    for (const vidl_record_desc_t *d : {&vidl_ds_attribute_desc, &vidl_ds_class_name_desc, &vidl_ds_service_entry_desc,
                                        &vidl_ds_service_publish_info_desc, &vidl_ds_service_query_desc,
                                        &vidl_ds_registration_desc})
        EXPECT_EQ(vidl_engine_check_desc(d), 0) << d->name;
    Publication p("svc_c", {ep_of(0x7F000001u, 1), ep_of(0x7F000002u, 2)}, "inst");
    // The first encode has no buffer and only returns the length, which sizes the vector; the
    // second writes the bytes.
    std::vector<uint8_t> wire(vidl_ds_service_publish_info_encode_ext(p.get(), nullptr, 0, nullptr, nullptr, 0));
    vidl_ds_service_publish_info_encode_ext(p.get(), wire.data(), wire.size(), nullptr, nullptr, 0);
    vidl_ds_service_publish_info back{};
    // The decoded record owns blocks obtained from malloc, independent of wire, and the free
    // callback must match that allocator.
    ASSERT_EQ(vidl_engine_decode_owned(&vidl_ds_service_publish_info_desc, &back, wire.data(), wire.size(),
                                       [](uint64_t n, void *) { return malloc(n); }, [](void *q, void *) { free(q); },
                                       nullptr, 0),
              0);
    ASSERT_EQ(back.entries_count, 2u);
    EXPECT_STREQ(back.entries[1].instance, "inst");
    EXPECT_EQ(back.entries[0].attributes_count, 1u);
    // The 3 is the attribute value that Publication gives every entry.
    EXPECT_EQ(back.entries[0].attributes[0].value, 3u);
    // Releases the nested blocks of back; the struct itself is on the stack.
    vidl_ds_service_publish_info_free_ext(&back, [](void *q, void *) { free(q); }, nullptr, 0);
}
