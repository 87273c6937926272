/*
 * Checks delivery, error returns and the chassis socket of the mts server on real event loops. The
 * callbacks append lines to the shared calls list, which the delivery tests compare with the
 * expected order. Queued events and waiting datagrams are handled only while the loop runs, so the
 * tests set work up first and then call drain or levm_block on the same thread. Injected failures
 * and the calls list outlive a test, so they are reset before use.
 */
#include "mts.h"

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "levm.h"

namespace {
std::vector<std::string> calls;
std::string last_payload;

// Queues an exit request behind the work already posted and runs the loop, so that work is done
// when levm_block returns. Without the request nothing here would end the block.
void drain(levm_t *loop) {
    levm_delayed_ev_item_enqueue(loop, [](void *l) { levm_exit_from_block(static_cast<levm_t *>(l), 0); }, loop);
    levm_block(loop);
}

mts_server_callbacks_t callbacks() {
    mts_server_callbacks_t c{};
    c.connect = [](mts_server_handle_t h, int err) {
        calls.push_back("connect " + std::to_string(err));
        // Binding from inside the connect callback means SAP 2047 is bound once the first drain
        // returns.
        mts_bind_req_t req{2047};
        mts_server_bind_req(h, &req, 0);
    };
    c.disconnect = [](mts_server_handle_t) { calls.push_back("disconnect"); };
    c.error = [](mts_server_handle_t, int code) { calls.push_back("error " + std::to_string(code)); };
    c.recv_info = [](mts_server_handle_t, const mts_recv_info_msg_t *m) {
        calls.push_back("recv " + std::to_string(m->sap) + " " + std::to_string(m->payload_size));
        // Copies the bytes, since the message is valid only during the callback.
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
    // Returns without waiting, because the drain above already ran the bind.
    ASSERT_EQ(0, mts_drive_wait_bound(2047, 1, 1000));
    EXPECT_EQ(1, mts_drive_send(2047, "intr", 4));
    EXPECT_EQ(0, mts_drive_send(100, "other", 5));
    std::vector<uint8_t> big(MTS_PAYLOAD_MAX + 1);
    EXPECT_EQ(-1, mts_drive_send(2047, big.data(), uint32_t(big.size())));
    EXPECT_EQ(1, mts_drive_error(3));
    // Both drivers reach the handle because it counts as connected until the queued disconnect
    // item runs, which happens in the drain below.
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
    // The injected failure is used up by the first call, so the same arguments now succeed.
    ASSERT_EQ(0, mts_server_handle_create(&h, loop, 0));
    mts_bind_req_t req{2047};
    EXPECT_EQ(-ENOTCONN, mts_server_bind_req(h, &req, 0));
    mts_drive_fail_next("connect", ECONNREFUSED);
    // An injected failure returns before anything is queued, so this test never has to run the
    // loop.
    EXPECT_EQ(-ECONNREFUSED, mts_server_connect(h, 0));
    mts_server_handle_destroy(h);
    levm_destroy(loop);
}

// The chassis's way in: datagrams on the handle's socket in the run directory reach the SAP the
// handle bound; another SAP, a short or an oversized datagram is dropped.
TEST(Mts, ChassisDatagramsReachTheBoundSapOnly) {
    // Must be a writable array, as mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/mts_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    // Has to be set before the connect, which builds the socket path and opens the socket.
    setenv("SWD_RUN_DIR", tmpl, 1);
    calls.clear();
    mts_drive_reset();
    levm_t *loop = levm_create("mts_test", 0);
    mts_server_handle_t h = nullptr;
    ASSERT_EQ(0, mts_server_handle_create(&h, loop, 0));
    mts_server_callbacks_t cbs = callbacks();
    mts_server_set_callbacks(h, &cbs);
    ASSERT_EQ(0, mts_server_connect(h, 0));
    drain(loop);
    const char *path = mts_chassis_socket_path(h);
    ASSERT_NE(nullptr, path);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(0, std::string(path).rfind(std::string(tmpl) + "/mts_", 0)) << path;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    // Builds a datagram of the 4-byte SAP, the payload and extra zero bytes. The six-byte
    // "ISR-1\x01" therefore sends 4 + 6 = 10 bytes.
    auto send = [&](uint32_t sap, const std::string &payload, size_t extra = 0) {
        std::vector<uint8_t> m(4 + payload.size() + extra, 0);
        memcpy(m.data(), &sap, 4);
        memcpy(m.data() + 4, payload.data(), payload.size());
        return sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    };
    EXPECT_EQ(10, send(2047, "ISR-1\x01", 0));
    EXPECT_EQ(8, send(100, "nope", 0));
    // One payload byte over the limit: sendto accepts it and the receiving side drops it.
    EXPECT_GT(send(2047, "", MTS_PAYLOAD_MAX + 1), 0);
    // Two bytes are too short to hold a SAP.
    EXPECT_EQ(2, sendto(fd, "ab", 2, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    // The largest payload allowed. It is sent last, so its arrival shows that the datagrams before
    // it have been handled.
    EXPECT_EQ(4 + MTS_PAYLOAD_MAX, size_t(send(2047, "", MTS_PAYLOAD_MAX)));
    // The datagrams wait in the socket: the loop runs until the last one or a 5 s deadline.
    static levm_t *running;
    // Kept in a static because recv_info is a plain function pointer, and a lambda that captured
    // loop could not convert to one.
    running = loop;
    cbs.recv_info = [](mts_server_handle_t, const mts_recv_info_msg_t *m) {
        calls.push_back("recv " + std::to_string(m->sap) + " " + std::to_string(m->payload_size));
        if (m->payload_size == MTS_PAYLOAD_MAX) levm_exit_from_block(running, 0);
    };
    // The handle holds its own copy of the table, so changing cbs has no effect until it is set
    // again.
    mts_server_set_callbacks(h, &cbs);
    int deadline = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    ASSERT_GE(deadline, 0);
    itimerspec its{};
    its.it_value.tv_sec = 5;
    timerfd_settime(deadline, 0, &its, nullptr);
    // Exits with 1 where the last datagram exits with 0, so the result of levm_block tells a
    // timeout from success.
    levm_attach_fd(loop, deadline, EPOLLIN, [](int, uint32_t, void *l) { levm_exit_from_block(static_cast<levm_t *>(l), 1); },
                   loop);
    EXPECT_EQ(0, levm_block(loop)) << "deadline passed";
    levm_detach_fd(loop, deadline);
    close(deadline);
    EXPECT_EQ((std::vector<std::string>{"connect 0", "recv 2047 6", "recv 2047 4096"}), calls);
    close(fd);
    // path points into the handle's string, which the destroy frees, so it is copied for the check
    // after it.
    const std::string kept = path;
    mts_server_handle_destroy(h);
    EXPECT_NE(0, access(kept.c_str(), F_OK)) << "socket left behind";
    levm_destroy(loop);
    // rmdir removes only an empty directory, so it depends on the socket file being gone.
    rmdir(tmpl);
    unsetenv("SWD_RUN_DIR");
}
