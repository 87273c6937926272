#include "mts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "levm.h"

namespace {
std::vector<std::string> calls;
std::string last_payload;

void drain(levm_t *loop) {
    levm_delayed_ev_item_enqueue(loop, [](void *l) { levm_exit_from_block(static_cast<levm_t *>(l), 0); }, loop);
    levm_block(loop);
}

mts_server_callbacks_t callbacks() {
    mts_server_callbacks_t c{};
    c.connect = [](mts_server_handle_t h, int err) {
        calls.push_back("connect " + std::to_string(err));
        mts_bind_req_t req{2047};
        mts_server_bind_req(h, &req, 0);
    };
    c.disconnect = [](mts_server_handle_t) { calls.push_back("disconnect"); };
    c.error = [](mts_server_handle_t, int code) { calls.push_back("error " + std::to_string(code)); };
    c.recv_info = [](mts_server_handle_t, const mts_recv_info_msg_t *m) {
        calls.push_back("recv " + std::to_string(m->sap) + " " + std::to_string(m->payload_size));
        last_payload.assign(reinterpret_cast<const char *>(m->payload), m->payload_size);
    };
    return c;
}
} // namespace

TEST(Mts, BoundSapReceivesPayloadsOnItsLoop) {
    calls.clear();
    mts_drive_reset();
    levm_t *loop = levm_create("mts_test", 0);
    mts_server_handle_t h = nullptr;
    ASSERT_EQ(0, mts_server_handle_create(&h, loop, 0));
    mts_server_callbacks_t cbs = callbacks();
    mts_server_set_callbacks(h, &cbs);
    EXPECT_EQ(0, mts_drive_send(2047, "x", 1));  // nobody bound yet
    ASSERT_EQ(0, mts_server_connect(h, 0));
    drain(loop);
    ASSERT_EQ(0, mts_drive_wait_bound(2047, 1, 1000));
    EXPECT_EQ(1, mts_drive_send(2047, "intr", 4));
    EXPECT_EQ(0, mts_drive_send(100, "other", 5));
    std::vector<uint8_t> big(MTS_PAYLOAD_MAX + 1);
    EXPECT_EQ(-1, mts_drive_send(2047, big.data(), uint32_t(big.size())));
    EXPECT_EQ(1, mts_drive_error(3));
    EXPECT_EQ(1, mts_drive_disconnect());
    drain(loop);
    EXPECT_EQ((std::vector<std::string>{"connect 0", "recv 2047 4", "error 3", "disconnect"}), calls);
    EXPECT_EQ("intr", last_payload);
    EXPECT_EQ(0, mts_drive_send(2047, "late", 4));  // unbound by the disconnect
    mts_server_handle_destroy(h);
    levm_destroy(loop);
}

TEST(Mts, Failures) {
    mts_drive_reset();
    levm_t *loop = levm_create("mts_fail", 0);
    mts_server_handle_t h = nullptr;
    mts_drive_fail_next("create", ENOMEM);
    EXPECT_EQ(-ENOMEM, mts_server_handle_create(&h, loop, 0));
    ASSERT_EQ(0, mts_server_handle_create(&h, loop, 0));
    mts_bind_req_t req{2047};
    EXPECT_EQ(-ENOTCONN, mts_server_bind_req(h, &req, 0));
    mts_drive_fail_next("connect", ECONNREFUSED);
    EXPECT_EQ(-ECONNREFUSED, mts_server_connect(h, 0));
    mts_server_handle_destroy(h);
    levm_destroy(loop);
}
