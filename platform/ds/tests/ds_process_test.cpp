// Processes that find each other through the directory daemon, on loopback.
#include "capi.h"
#include "ds_support.h"
#include "swd_seams.h"
#include "../../ipc/tests/loop_fixture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

using namespace ds_test;
using namespace ipc_test;

namespace {

constexpr const char *kEchoService = "swd_test_echo";

// ---- the peer process: publishes an echo service and sends every message back ----------------

void echo_handler(vipc_handle_t *h, int ev, int, void *buf, uint32_t len, uint32_t) {
    if (ev == VIPC_EV_MSG_WAITING) {
        void *rx = malloc(len);
        if (vipc_receive(h, rx, len, 0, 0) != 0) free(rx);
    } else if (ev == VIPC_EV_RECEIVED) {
        if (vipc_send(h, buf, len, 0, 0) != 0) free(buf);
    } else if (ev == VIPC_EV_SENT) {
        free(buf);
    } else if (ev == VIPC_EV_DISCONNECTED) {
        vipc_handle_destroy(h);
    }
}

int run_echo_peer(const char *socket_path) {
    levm_t *loop = levm_create("echo", 0);
    vipc_handle_t *l = nullptr;
    vidl_vipc_endpoint ep{};
    vipc_endpoint_set(&ep, 0x7F000001u, 0);
    if (loop == nullptr || vipc_handle_create(0, &l) != 0 ||
        levm_attach_vipc_handle(loop, l, echo_handler, 0, 0, 0) != 0 || vipc_bind(l, 0, &ep, nullptr) != 0)
        return 1;
    static Publication *pub = new Publication(kEchoService, {ep});
    ferrowel_ds_handle_t *ds = nullptr;
    if (ferrowel_ds_handle_create(&ds, loop, nullptr) != 0 ||
        ferrowel_ds_set_option(ds, FERROWEL_DS_OPT_ADDRESS, socket_path) != 0)
        return 1;
    // Publish on every (re)connection, as servers do.
    ferrowel_ds_set_connect_callback(ds, [](ferrowel_ds_handle_t *d, int32_t status, void *) {
        if (status == 0) ferrowel_ds_publish_service(d, pub->get(), nullptr);
    });
    if (ferrowel_ds_connect(ds, nullptr) != 0) return 1;
    return levm_block(loop);  // until killed
}

// ---- the test side -----------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

void stop(pid_t &pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

int unix_connect(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/swd_ds_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sock_ = dir_ + "/ds.sock";
        start_daemon();
    }
    void TearDown() override {
        for (pid_t &p : peers_) stop(p);
        stop(daemon_);
        std::filesystem::remove_all(dir_);
    }
    void start_daemon() {
        daemon_ = spawn({SWD_DSD_PROGRAM, "--socket", sock_});
        ASSERT_GT(daemon_, 0);
        // The daemon is up once its socket takes connections (bounded wait for a process start).
        for (int i = 0; i < 1000; ++i) {
            int fd = unix_connect(sock_);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "swd_dsd did not come up";
    }
    ferrowel_ds_handle_t *connected(Watcher &w, levm_t *loop) {
        ferrowel_ds_handle_t *ds = w.make(loop);
        if (ds == nullptr || ferrowel_ds_set_option(ds, FERROWEL_DS_OPT_ADDRESS, sock_.c_str()) != 0 ||
            ferrowel_ds_connect(ds, nullptr) != 0)
            return nullptr;
        auto c = w.wait(Cb::Connect);
        return c && c->status == 0 ? ds : nullptr;
    }

    std::string dir_, sock_;
    pid_t daemon_ = -1;
    std::vector<pid_t> peers_;
};

}  // namespace

// The client finds the echo service through the daemon, exchanges frames with it, and hears of
// its withdrawal when the peer process dies.
TEST_F(DaemonTest, TwoProcessesFindEachOtherAndExchangeFrames) {
    Watcher w;
    LoopThread lt("ds-client");
    ferrowel_ds_handle_t *ds = connected(w, lt.loop());
    ASSERT_NE(ds, nullptr);
    auto q = query_of(kEchoService);
    ASSERT_EQ(ferrowel_ds_register_service_notification(ds, &q, nullptr), 0);
    auto reg = w.wait(Cb::Registered);
    ASSERT_TRUE(reg && reg->status == 0 && reg->id != 0);

    peers_.push_back(spawn({SWD_DS_PEER_PROGRAM, "--echo-peer", sock_}));
    ASSERT_GT(peers_.back(), 0);
    auto n = w.wait(Cb::Notify, 10000);
    ASSERT_TRUE(n);
    ASSERT_EQ(n->endpoints.size(), 1u);
    EXPECT_EQ(n->endpoints[0].ip_addr, 0x7F000001u);

    Recorder rec;
    vipc_handle_t *c = connect_to(lt.loop(), &rec, n->endpoints[0]);
    ASSERT_NE(c, nullptr);
    auto up = rec.wait_ev(c, VIPC_EV_CONNECTED);
    ASSERT_TRUE(up && up->err == 0);
    ASSERT_EQ(capi_send_init_msg(c, kEchoService, CAPI_INIT_MSG_ID, capi_get_unique_id_in_process(), 0x7F000001u,
                                 "0.0.1"),
              0);
    auto hello = rec.wait_ev(c, VIPC_EV_RECEIVED);
    ASSERT_TRUE(hello);
    vidl_capi_header h;
    ASSERT_EQ(vidl_capi_header_decode_ext(&h, hello->data.data() + 4, hello->data.size() - 4,
                                          [](uint64_t k, void *) { return malloc(k); }, nullptr, 0),
              0);
    EXPECT_EQ(h.msg_id, CAPI_INIT_MSG_ID);
    EXPECT_EQ(h.pid, uint32_t(getpid()));  // our own handshake, echoed
    vidl_capi_header_free_ext(&h, [](void *p, void *) { free(p); }, nullptr, 0);
    for (int i = 0; i < 50; ++i) {
        auto f = frame_of("frame " + std::to_string(i));
        ASSERT_EQ(vipc_send(c, malloc_copy(f), uint32_t(f.size()), 0, 0), 0);
    }
    for (int i = 0; i < 50; ++i) {
        auto r = rec.wait_ev(c, VIPC_EV_RECEIVED);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data, frame_of("frame " + std::to_string(i)));
    }

    stop(peers_.back());  // the publisher dies: the daemon withdraws its entry
    auto gone = w.wait(Cb::Deleted);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->service, kEchoService);
    ASSERT_TRUE(rec.wait_ev(c, VIPC_EV_DISCONNECTED));
    vipc_handle_destroy(c);
    ferrowel_ds_handle_destroy(ds);
}

// A client of a daemon that goes away reports the loss and connects again after 1000 ms on the
// simulation clock, then registers again like the services do.
TEST_F(DaemonTest, ClientReconnectsAfterTheDaemonComesBack) {
    swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    {
        Watcher w;
        LoopThread lt("ds-reconn");
        ferrowel_ds_handle_t *ds = connected(w, lt.loop());
        ASSERT_NE(ds, nullptr);
        stop(daemon_);
        auto down = w.wait(Cb::Disconnect);
        ASSERT_TRUE(down);
        start_daemon();
        swd_clock_advance_ms(999);
        EXPECT_FALSE(w.wait(Cb::Connect, 100));
        swd_clock_advance_ms(1);
        auto up = w.wait(Cb::Connect);
        ASSERT_TRUE(up);
        EXPECT_EQ(up->status, 0);
        auto q = query_of(kEchoService);
        ASSERT_EQ(ferrowel_ds_register_service_notification(ds, &q, nullptr), 0);
        ASSERT_TRUE(w.wait(Cb::Registered));
        ferrowel_ds_handle_destroy(ds);
    }
    swd_clock_set_mode(SWD_CLOCK_REAL, 1);
}

// Whatever a client sends, the daemon answers bad records with an error, drops broken
// connections, and goes on serving.
TEST_F(DaemonTest, BrokenClientsAreDroppedAndTheDaemonGoesOn) {
    const std::vector<std::vector<uint8_t>> broken = {
        frame_of("xx"),                                           // shorter than a message head
        frame_of(std::string("\x63\0\0\0\0\0\0\1\0\0\0\0", 12)),  // unknown kind
        {0x7F, 0xFF, 0xFF, 0xFF},                                 // announces far too much
    };
    for (const auto &bytes : broken) {
        int fd = unix_connect(sock_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(raw_write(fd, bytes));
        EXPECT_TRUE(raw_sees_eof(fd));
        close(fd);
    }
    // A publish whose record does not decode is refused, and the connection stays.
    int fd = unix_connect(sock_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(raw_write(fd, frame_of(std::string("\x01\0\0\0\0\0\0\x07\0\0\0\0\x0a\x7f", 14))));
    uint8_t reply[64];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    ASSERT_GE(n, 16);
    EXPECT_EQ(reply[4], 2);  // published
    int32_t status = int32_t(uint32_t(reply[12]) << 24 | uint32_t(reply[13]) << 16 | uint32_t(reply[14]) << 8 | reply[15]);
    EXPECT_EQ(status, -EBADMSG);
    close(fd);

    Watcher w;
    LoopThread lt("ds-after");
    ferrowel_ds_handle_t *ds = connected(w, lt.loop());
    ASSERT_NE(ds, nullptr);
    auto q = query_of(kEchoService);
    ASSERT_EQ(ferrowel_ds_register_service_notification(ds, &q, nullptr), 0);
    ASSERT_TRUE(w.wait(Cb::Registered));
    ferrowel_ds_handle_destroy(ds);
}

// One daemon per socket path: a second one refuses while the first answers; a socket nobody
// answers on is stale and taken over; a daemon leaves a socket file that is no longer its own.
TEST_F(DaemonTest, OneDaemonPerSocketPath) {
    pid_t second = spawn({SWD_DSD_PROGRAM, "--socket", sock_});
    ASSERT_GT(second, 0);
    int st = 0;
    ASSERT_EQ(waitpid(second, &st, 0), second);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
    int fd = unix_connect(sock_);
    EXPECT_GE(fd, 0);  // the first one still serves its path
    if (fd >= 0) close(fd);

    kill(daemon_, SIGKILL);  // leaves its socket file behind, with nobody answering
    waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
    ASSERT_TRUE(std::filesystem::exists(sock_));
    start_daemon();
    pid_t first = daemon_;

    // The path taken over by another daemon while the first runs: the first's exit leaves it.
    ASSERT_EQ(unlink(sock_.c_str()), 0);
    start_daemon();
    stop(first);
    fd = unix_connect(sock_);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

// What one connection may hold is bounded: services published, the size of one, registrations.
TEST_F(DaemonTest, ConnectionHoldingsAreBounded) {
    Watcher w;
    LoopThread lt("ds-bounds");
    ferrowel_ds_handle_t *ds = connected(w, lt.loop());
    ASSERT_NE(ds, nullptr);
    std::vector<std::unique_ptr<Publication>> pubs;
    for (int i = 0; i <= 32; ++i) {
        std::string name = "svc" + std::to_string(i);
        pubs.push_back(std::make_unique<Publication>(name.c_str(), std::vector{ep_of(0x7F000001u, 7000 + i)}));
        ASSERT_EQ(ferrowel_ds_publish_service(ds, pubs.back()->get(), nullptr), 0);
        auto r = w.wait(Cb::Published);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, i < 32 ? 0 : -ENOSPC) << i;
    }
    ASSERT_EQ(ferrowel_ds_publish_service(ds, pubs[0]->get(), nullptr), 0);  // a replacement is no new one
    auto again = w.wait(Cb::Published);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 0);

    Publication big("svc0", {ep_of(0x7F000001u, 7000)});
    std::vector<uint8_t> blob(80 * 1024, 0x5A);
    vidl_ds_attribute attr{};
    attr.data = blob.data();
    attr.data_size = blob.size();
    vidl_bit_set(attr.present, 3);
    big.entry(0).attributes = &attr;
    ASSERT_EQ(ferrowel_ds_publish_service(ds, big.get(), nullptr), 0);
    auto refused = w.wait(Cb::Published);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, -EMSGSIZE);

    auto q = query_of("nothing-here");
    for (int i = 0; i <= 256; ++i) {
        ASSERT_EQ(ferrowel_ds_register_service_notification(ds, &q, nullptr), 0);
        auto r = w.wait(Cb::Registered);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, i < 256 ? 0 : -ENOSPC) << i;
    }
    ferrowel_ds_handle_destroy(ds);
}

// What all connections together hold is bounded too: past it a publish is refused (-ENOSPC) and
// the connection stays; the daemon's memory goes back when the holders hang up, and room with it.
TEST_F(DaemonTest, AllConnectionsTogetherAreBoundedAndGiveBack) {
    auto rss_kib = [&] {
        std::ifstream f("/proc/" + std::to_string(daemon_) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return 0L;
    };
    std::vector<uint8_t> blob(60 * 1024, 0x5A);
    vidl_ds_attribute attr{};
    attr.data = blob.data();
    attr.data_size = blob.size();
    vidl_bit_set(attr.present, 3);
    std::vector<std::unique_ptr<Publication>> pubs;
    for (int i = 0; i < 32; ++i) {
        std::string name = "big" + std::to_string(i);
        pubs.push_back(std::make_unique<Publication>(name.c_str(), std::vector{ep_of(0x7F000001u, 7000 + i)}));
        pubs.back()->entry(0).attributes = &attr;
    }
    std::vector<std::unique_ptr<LoopThread>> loops;
    std::vector<std::unique_ptr<Watcher>> watchers;
    std::vector<ferrowel_ds_handle_t *> handles;
    int refused = 0;
    // 20 connections at their own bounds would hold 40 MB.
    for (int c = 0; c < 20 && refused == 0; ++c) {
        loops.push_back(std::make_unique<LoopThread>("ds-total"));
        watchers.push_back(std::make_unique<Watcher>());
        ferrowel_ds_handle_t *ds = connected(*watchers.back(), loops.back()->loop());
        ASSERT_NE(ds, nullptr);
        handles.push_back(ds);
        for (auto &pub : pubs) {
            ASSERT_EQ(ferrowel_ds_publish_service(ds, pub->get(), nullptr), 0);
            auto r = watchers.back()->wait(Cb::Published);
            ASSERT_TRUE(r);
            if (r->status == -ENOSPC) refused++;
            else EXPECT_EQ(r->status, 0);
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_LE(handles.size(), 10u);
    const long peak = rss_kib();
    // The refused connection still serves: a small record goes in.
    Publication small("small", {ep_of(0x7F000001u, 6999)});
    ASSERT_EQ(ferrowel_ds_publish_service(handles.back(), small.get(), nullptr), 0);
    auto r = watchers.back()->wait(Cb::Published);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);

    for (ferrowel_ds_handle_t *ds : handles) ferrowel_ds_handle_destroy(ds);
    handles.clear();
    LoopThread lt("ds-again");
    Watcher w;
    // Once the daemon has dropped the holders, a full connection's worth fits again.
    bool room = false;
    for (int attempt = 0; attempt < 100 && !room; ++attempt) {
        ferrowel_ds_handle_t *ds = connected(w, lt.loop());
        ASSERT_NE(ds, nullptr);
        room = true;
        for (auto &pub : pubs) {
            ASSERT_EQ(ferrowel_ds_publish_service(ds, pub->get(), nullptr), 0);
            auto a = w.wait(Cb::Published);
            ASSERT_TRUE(a);
            room = room && a->status == 0;
        }
        ferrowel_ds_handle_destroy(ds);
        if (!room) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(room);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The allocator gives the pages back (the sanitizers' allocators keep them).
    EXPECT_GT(peak, 16 * 1024L);
    long now = peak;
    for (int i = 0; i < 200 && (now = rss_kib()) > peak / 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(now, peak / 2) << "peak " << peak << " KiB";
#else
    (void)peak;
#endif
}

// A registered client that stops reading cannot be told of a change: the daemon says so, drops
// it, and the publisher hears that its change did not reach everyone.
TEST_F(DaemonTest, UndeliverableNotificationIsReportedToThePublisher) {
    constexpr const char *kService = "swd_test_big";
    int fd = unix_connect(sock_);  // registers, then never reads
    ASSERT_GE(fd, 0);
    vidl_ds_service_query q = query_of(kService);
    uint8_t body[64];
    uint64_t n = vidl_ds_service_query_encode_ext(&q, body, sizeof body, nullptr, nullptr, 0);
    std::string msg("\x05\0\0\0\0\0\0\x01\0\0\0\0", 12);
    msg.append(reinterpret_cast<const char *>(body), size_t(n));
    ASSERT_TRUE(raw_write(fd, frame_of(msg)));

    Watcher w;
    LoopThread lt("ds-undelivered");
    ferrowel_ds_handle_t *ds = connected(w, lt.loop());
    ASSERT_NE(ds, nullptr);
    Publication pub(kService, {ep_of(0x7F000001u, 7100)});
    std::vector<uint8_t> blob(60 * 1024, 0);
    vidl_ds_attribute attr{};
    attr.data = blob.data();
    attr.data_size = blob.size();
    vidl_bit_set(attr.present, 3);
    pub.entry(0).attributes = &attr;
    std::optional<Call> told;
    for (int i = 0; i < 200 && !told; ++i) {
        blob[0] = uint8_t(i);
        ASSERT_EQ(ferrowel_ds_publish_service(ds, pub.get(), nullptr), 0);
        auto r = w.wait(Cb::Published);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 0);
        told = w.wait(Cb::Error, 20);
    }
    ASSERT_TRUE(told);
    EXPECT_EQ(told->status, -EPIPE);
    EXPECT_TRUE(raw_sees_eof(fd));  // dropped: what was sent before, then the close
    close(fd);
    ferrowel_ds_handle_destroy(ds);
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--echo-peer") == 0) return run_echo_peer(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
