#include "sm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "levm.h"

namespace {
std::vector<std::string> calls;

// Queues an exit behind the items already waiting, so the loop returns once those have run.
void drain(levm_t *loop) {
    levm_delayed_ev_item_enqueue(loop, [](void *l) { levm_exit_from_block(static_cast<levm_t *>(l), 0); }, loop);
    levm_block(loop);
}

// Gives lines such as "graceful 0/5 last=1 capi=11 none". The ctx must be a C string, as it is
// joined into the text.
void response(const char *kind, const sm_card_shutdown_resp_t *r, int last, int status, void *ctx) {
    calls.push_back(std::string(kind) + " " + static_cast<const char *>(ctx) + " last=" + std::to_string(last) +
                    " capi=" + std::to_string(status) +
                    (r ? " has=" + std::to_string(r->has_status) + " status=" + std::to_string(r->status) : " none"));
}
} // namespace

TEST(ShelfManager, RequestsAreRecordedAndAnsweredOnTheLoop) {
    calls.clear();
    sm_drive_reset();
    levm_t *loop = levm_create("sm_test", 0);
    sm_handle_t h = nullptr;
    ASSERT_EQ(0, sm_handle_create(&h, loop, 0));
    sm_set_connect_callback(h, [](sm_handle_t, int rc, void *) { calls.push_back("connect " + std::to_string(rc)); });
    sm_set_error_callback(h, [](sm_handle_t, int code) { calls.push_back("error " + std::to_string(code)); });
    sm_set_disconnect_callback(h, [](sm_handle_t) { calls.push_back("disconnect"); });
    sm_set_response_card_graceful_shutdown_callback(
        h, [](sm_handle_t, const sm_card_shutdown_resp_t *r, int l, int s, void *c) { response("graceful", r, l, s, c); });
    sm_set_response_card_shutdown_callback(
        h, [](sm_handle_t, const sm_card_shutdown_resp_t *r, int l, int s, void *c) { response("forced", r, l, s, c); });
    sm_card_shutdown_req_t req{};
    req.slot_num = 5;
    req.reason_code = 9;
    snprintf(req.reason, sizeof req.reason, "card shutdown due to ejector open condition");
    // Refused before it is recorded, so it is missing from the count of 4 below, and the null ctx
    // never reaches a callback.
    EXPECT_EQ(-ENOTCONN, sm_card_graceful_shutdown(h, &req, nullptr));
    ASSERT_EQ(0, sm_connect(h, 0));
    ASSERT_EQ(0, sm_drive_wait_connected(1, 1000));
    static char loc[] = "0/5";
    EXPECT_EQ(0, sm_card_graceful_shutdown(h, &req, loc));
    // Affects later requests only: the graceful one above is still undelivered, yet it reports
    // status 0, not 3.
    sm_drive_set_result(1, 3, 0);
    EXPECT_EQ(0, sm_card_shutdown(h, &req, loc));
    sm_drive_set_result(0, 0, 0);
    EXPECT_EQ(0, sm_card_shutdown(h, &req, loc));
    // A non-zero callback status suppresses the record, hence the "none" in the expected line.
    sm_drive_set_result(1, 0, 11);
    EXPECT_EQ(0, sm_card_graceful_shutdown(h, &req, loc));
    EXPECT_EQ(1, sm_drive_error(4));
    drain(loop);
    EXPECT_EQ((std::vector<std::string>{"connect 0", "graceful 0/5 last=1 capi=0 has=1 status=0",
                                        "forced 0/5 last=1 capi=0 has=1 status=3", "forced 0/5 last=1 capi=0 has=0 status=0",
                                        "graceful 0/5 last=1 capi=11 none", "error 4"}),
              calls);
    ASSERT_EQ(4u, sm_drive_request_count());
    sm_drive_request_t r{};
    ASSERT_EQ(0, sm_drive_request(1, &r));
    EXPECT_EQ(0, r.graceful);
    EXPECT_EQ(5u, r.req.slot_num);
    EXPECT_EQ(9u, r.req.reason_code);
    // Four requests give indexes 0 to 3, so 4 is the first one out of range.
    EXPECT_EQ(-1, sm_drive_request(4, &r));
    sm_drive_fail_next("request", EBUSY);
    EXPECT_EQ(-EBUSY, sm_card_shutdown(h, &req, loc));
    // The 1 counts the handle the event was queued for; the connection drops during the drain,
    // which is why the request after it is refused.
    EXPECT_EQ(1, sm_drive_disconnect());
    drain(loop);
    EXPECT_EQ("disconnect", calls.back());
    EXPECT_EQ(-ENOTCONN, sm_card_shutdown(h, &req, loc));
    sm_handle_destroy(h);
    levm_destroy(loop);
}
