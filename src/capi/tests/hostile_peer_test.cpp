// A server of the stubs on the real transport against raw sockets that speak the wire by hand:
// oversized handshakes, texts with control characters, connections that never speak and one
// address that opens connection after connection.
#include "../../../platform/ipc/tests/loop_fixture.h"
#include "capi.h"
#include "slotwarden_rack_capi_server.h"
#include "swd_seams.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

using namespace ipc_test;

namespace {

std::atomic<int> g_connected{0};
std::atomic<int> g_disconnected{0};
std::string g_argv0;  // of the last connection, read on the server's loop

void put_be32(std::string &s, uint32_t v) {
    for (int shift : {24, 16, 8, 0}) s.push_back(char(uint8_t(v >> shift)));
}

// One frame as a peer sends it: [transport length][header length][header][payload].
std::vector<uint8_t> frame(vidl_capi_header &h, const std::string &payload = "") {
    std::string hdr(vidl_capi_header_encode_ext(&h, nullptr, 0, nullptr, nullptr, 0), '\0');
    vidl_capi_header_encode_ext(&h, reinterpret_cast<uint8_t *>(hdr.data()), hdr.size(), nullptr, nullptr, 0);
    std::string body;
    put_be32(body, uint32_t(hdr.size()));
    return frame_of(body + hdr + payload);
}

std::vector<uint8_t> handshake(const std::string &argv0, const char *service = "slotwarden_rack") {
    vidl_capi_header h;
    vidl_capi_header_clear(&h);
    h.msg_id = CAPI_INIT_MSG_ID;
    h.xid = 1;
    h.service_name = const_cast<char *>(service);
    h.pid = 4242;
    h.version = const_cast<char *>("0.0.1");
    h.argv0 = const_cast<char *>(argv0.c_str());
    for (unsigned b : {VIDL_CAPI_HEADER_MSG_ID_BIT, VIDL_CAPI_HEADER_XID_BIT, VIDL_CAPI_HEADER_SERVICE_NAME_BIT,
                       VIDL_CAPI_HEADER_PID_BIT, VIDL_CAPI_HEADER_VERSION_BIT, VIDL_CAPI_HEADER_ARGV0_BIT})
        vidl_bit_set(h.present, b);
    return frame(h);
}

// A request of the service's first operation with an empty record.
std::vector<uint8_t> request() {
    vidl_capi_header h;
    vidl_capi_header_clear(&h);
    h.msg_id = 1;
    h.xid = 7;
    vidl_bit_set(h.present, VIDL_CAPI_HEADER_MSG_ID_BIT);
    vidl_bit_set(h.present, VIDL_CAPI_HEADER_XID_BIT);
    return frame(h);
}

// Whether the server said anything (its handshake) within the time.
bool hears(int fd, int timeout_ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char c[256];
    return recv(fd, c, sizeof c, MSG_PEEK) > 0;
}

template <class F>
bool eventually(F f, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (f()) return true;
        usleep(5000);
    }
    return f();
}

class HostilePeer : public ::testing::Test {
protected:
    void SetUp() override {
        g_connected = g_disconnected = 0;
        start_server(false);
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
        if (server_ != nullptr) lt_.run([&] { slotwarden_rack_server_handle_destroy(server_); });
        swd_clock_set_mode(SWD_CLOCK_REAL, 1);
    }
    void start_server(bool chassis_reach) {
        if (server_ != nullptr) lt_.run([&] { slotwarden_rack_server_handle_destroy(server_); });
        lt_.run([&] {
            ASSERT_EQ(slotwarden_rack_server_handle_create(&server_, lt_.loop(), nullptr), 0);
            slotwarden_rack_server_set_connect_callback(
                server_, [](slotwarden_rack_client_handle *c, slotwarden_rack_server_handle *, int32_t st) {
                    if (st != 0) return;
                    const char *a = slotwarden_rack_client_get_client_argv0(c);
                    g_argv0 = a != nullptr ? a : "";
                    g_connected++;
                });
            slotwarden_rack_server_set_disconnect_callback(server_, [](slotwarden_rack_client_handle *c, int32_t) {
                g_disconnected++;
                slotwarden_rack_client_handle_destroy(c);
            });
            if (chassis_reach)
                vipc_set_option(slotwarden_rack_server_get_transport(server_), VIPC_OPT_REACH, VIPC_REACH_CHASSIS);
            ep_ = loopback(0);
            ASSERT_EQ(slotwarden_rack_server_bind(server_, &ep_), 0);
        });
    }
    int peer(uint32_t source = 0) {
        int fd = raw_connect(ep_, source);
        EXPECT_GE(fd, 0);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    // A peer whose handshake the server took.
    int established(const std::string &argv0 = "/opt/bin/peer") {
        const int before = g_connected;
        int fd = peer();
        EXPECT_TRUE(raw_write(fd, handshake(argv0)));
        EXPECT_TRUE(eventually([&] { return g_connected > before; }));
        return fd;
    }
    void sync() {
        for (int i = 0; i < 5; ++i) lt_.run([] {});
    }

    LoopThread lt_{"capi-hostile"};
    slotwarden_rack_server_handle *server_ = nullptr;
    vidl_vipc_endpoint ep_{};
    std::vector<int> fds_;
};

}  // namespace

// A handshake no correct peer sends is refused before the server decodes or keeps any of it: one
// announcing more than the largest header is cut off by the transport at its length word, one
// with a text above 256 is dropped unread. The largest correct one is taken.
TEST_F(HostilePeer, HandshakeBeyondTheLargestHeaderIsRefusedUnread) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        bool taken;
    };
    std::vector<uint8_t> huge{0x00, 0x3F, 0xFF, 0xF0, 0x00, 0x3F, 0xFF, 0xEC};  // 4 MiB announced, a little sent
    huge.resize(huge.size() + 1024, 'x');
    const Case cases[] = {
        {"4 MiB header", huge, false},
        {"program path of 257", handshake("/" + std::string(256, 'p')), false},
        {"service name of 300", handshake("/opt/bin/peer", std::string(300, 's').c_str()), false},
        {"program path of 256", handshake("/" + std::string(255, 'p')), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int before = g_connected;
        int fd = peer();
        ASSERT_TRUE(raw_write(fd, c.bytes));
        if (c.taken) {
            EXPECT_TRUE(eventually([&] { return g_connected > before; }));
            continue;
        }
        EXPECT_TRUE(raw_sees_eof(fd));
        sync();
        EXPECT_EQ(g_connected, before);
    }
}

// A peer's program path is kept for traces with its control characters written out: a newline in
// it cannot start a line of its own in the daemon's trace.
TEST_F(HostilePeer, ControlCharactersOfThePeerTextsAreEscaped) {
    established("/opt/bin/tool\n[MAIN]: forged line\r\x1b[2J\t");
    std::string got;
    lt_.run([&] { got = g_argv0; });
    EXPECT_EQ(got, "/opt/bin/tool\\n[MAIN]: forged line\\r\\x1b[2J\\t");
}

// Connections that never speak after their handshake are closed once the server is crowded; a
// quiet server leaves them alone, and one that spoke stays.
TEST_F(HostilePeer, SilentConnectionsGoWhenTheServerIsCrowded) {
    swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(established());
    swd_clock_advance_ms(60000);
    sync();
    EXPECT_EQ(g_disconnected, 0);  // three connections are no crowd

    const int speaker = established();
    ASSERT_TRUE(raw_write(speaker, request()));
    while (g_connected < 50) silent.push_back(established());
    sync();
    swd_clock_advance_ms(30000);
    for (int fd : silent) ASSERT_TRUE(raw_sees_eof(fd));
    EXPECT_TRUE(eventually([&] { return g_disconnected == int(silent.size()); })) << g_disconnected;
    pollfd p{speaker, POLLIN, 0};
    char c[256];
    while (poll(&p, 1, 0) > 0 && recv(speaker, c, sizeof c, MSG_DONTWAIT) > 0) {
    }
    EXPECT_FALSE(raw_sees_eof(speaker, 100));
}

// On a listener of chassis reach one peer address holds at most 32 connections; other addresses
// still get in, and the address gets in again once one of its connections is gone.
TEST_F(HostilePeer, OneAddressHoldsNoMoreThanItsQuota) {
    start_server(true);
    const uint32_t flooder = 0x7F000009u, card = 0x7F00000Au;
    std::vector<int> held;
    for (int i = 0; i < 32; ++i) {
        const int before = g_connected;
        held.push_back(peer(flooder));
        ASSERT_TRUE(raw_write(held.back(), handshake("/opt/bin/peer")));
        ASSERT_TRUE(eventually([&] { return g_connected > before; })) << i;
    }
    const int refused = peer(flooder);
    EXPECT_TRUE(raw_sees_eof(refused));
    EXPECT_TRUE(hears(peer(card)));
    close(held.back());
    fds_.erase(std::find(fds_.begin(), fds_.end(), held.back()));
    held.pop_back();
    EXPECT_TRUE(eventually([&] {
        int fd = peer(flooder);
        return hears(fd, 200) && !raw_sees_eof(fd, 50);
    }));
}
