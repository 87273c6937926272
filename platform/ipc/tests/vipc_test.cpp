// g++ 12 at -O3 sees a false out-of-bounds move when a small std::vector grows; the state is
// set before the includes because the warning is reported inside the library header.
#pragma GCC diagnostic ignored "-Warray-bounds"
#include "loop_fixture.h"
#include "swd_seams.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace ipc_test;

namespace {

std::string text_of(const Event &e) { return std::string(e.data.begin(), e.data.end()); }

// A listener and one accepted connection from a raw socket.
struct RawPeer {
    Recorder rec;  // outlives the loop thread, which may still record while it stops
    LoopThread lt{"vipc-raw"};
    vidl_vipc_endpoint ep{};
    vipc_handle_t *listener = nullptr;
    vipc_handle_t *conn = nullptr;
    int fd = -1;

    void start(uint32_t max_message = VIPC_MAX_MESSAGE_DEFAULT) {
        listener = listen_on(lt.loop(), &rec, &ep);
        ASSERT_NE(listener, nullptr);
        ASSERT_EQ(vipc_set_max_message_size(listener, max_message), 0);
        fd = raw_connect(ep);
        ASSERT_GE(fd, 0);
        auto acc = rec.wait_ev(nullptr, VIPC_EV_CONNECTED);
        ASSERT_TRUE(acc && acc->err == 0);
        conn = acc->h;
    }
    ~RawPeer() {
        if (fd >= 0) close(fd);
        if (conn != nullptr) vipc_handle_destroy(conn);
        if (listener != nullptr) vipc_handle_destroy(listener);
    }
};

// This process's connected TCP socket with these local and peer ports; -1 when there is none.
int socket_of(uint32_t local_port, uint32_t peer_port) {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int found = -1;
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        sockaddr_in self{}, peer{};
        socklen_t a = sizeof self, b = sizeof peer;
        if (fd <= 2 || getsockname(fd, reinterpret_cast<sockaddr *>(&self), &a) != 0 || self.sin_family != AF_INET ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &b) != 0 || ntohs(self.sin_port) != local_port ||
            ntohs(peer.sin_port) != peer_port)
            continue;
        found = fd;
    }
    closedir(d);
    return found;
}

// TCP_USER_TIMEOUT of that socket; -1 when there is none.
int user_timeout_of(uint32_t local_port, uint32_t peer_port) {
    int fd = socket_of(local_port, peer_port);
    unsigned ms = 0;
    socklen_t len = sizeof ms;
    return fd >= 0 && getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, &len) == 0 ? int(ms) : -1;
}

// Records every event and detaches the handler once a message came.
void detach_on_received(vipc_handle_t *h, int ev, int err, void *buf, uint32_t len, uint32_t f) {
    if (ev == VIPC_EV_RECEIVED) levm_attach_vipc_handle(vipc_get_levm(h), h, nullptr, 0, 0, 0);
    Recorder::handler(h, ev, err, buf, len, f);
}

// Keeps a loop's thread inside one of its items from the constructor's return until released, at
// the latest when it goes out of scope, so that a failed assertion never leaves the loop stuck.
class LoopHold {
public:
    explicit LoopHold(levm_t *loop) : state_(std::make_shared<State>()) {
        auto *mine = new std::shared_ptr<State>(state_);  // the item's own, whoever finishes first
        held_ = levm_delayed_ev_item_enqueue(loop,
                                             [](void *a) {
                                                 auto *st = static_cast<std::shared_ptr<State> *>(a);
                                                 (*st)->inside.set_value();
                                                 (*st)->go.wait();
                                                 delete st;
                                             },
                                             mine) == 0;
        if (held_) state_->inside.get_future().wait();
        else delete mine;
    }
    ~LoopHold() { release(); }
    bool held() const { return held_; }
    void release() {
        if (released_) return;
        released_ = true;
        state_->release.set_value();
    }

private:
    struct State {
        std::promise<void> inside, release;
        std::shared_future<void> go = release.get_future().share();
    };
    std::shared_ptr<State> state_;
    bool held_ = false, released_ = false;
};

uint32_t local_port_of(int fd) {
    sockaddr_in self{};
    socklen_t a = sizeof self;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&self), &a) == 0 ? ntohs(self.sin_port) : 0;
}

}  // namespace

// However TCP cuts or joins the byte stream, each message arrives whole, once, in order.
TEST(VipcFraming, SplitAndCoalescedSegmentsGiveWholeMessages) {
    const std::vector<std::string> msgs = {"abcd", std::string(70000, 'x') + "end", "wxyz1234"};
    enum class Cut { ByteByByte, AllInOneWrite, StraddlingHeaders };
    for (Cut cut : {Cut::ByteByByte, Cut::AllInOneWrite, Cut::StraddlingHeaders}) {
        SCOPED_TRACE(int(cut));
        RawPeer p;
        p.start();
        std::vector<uint8_t> stream;
        for (const auto &m : msgs) {
            auto f = frame_of(m);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        if (cut == Cut::AllInOneWrite) {
            ASSERT_TRUE(raw_write(p.fd, stream));
        } else {
            size_t step = cut == Cut::ByteByByte ? 1 : 6;  // 6 cuts every frame word in two
            for (size_t off = 0, n = 0; off < stream.size(); off += n) {
                n = std::min(step, stream.size() - off);
                if (cut == Cut::ByteByByte && off > 16 && off < stream.size() - 16) n = stream.size() - 16 - off;
                ASSERT_TRUE(raw_write(p.fd, {stream.begin() + long(off), stream.begin() + long(off + n)}));
            }
        }
        for (const auto &m : msgs) {
            auto w = p.rec.wait_ev(p.conn, VIPC_EV_MSG_WAITING);
            ASSERT_TRUE(w);
            EXPECT_EQ(w->len, m.size());
            auto r = p.rec.wait_ev(p.conn, VIPC_EV_RECEIVED);
            ASSERT_TRUE(r);
            EXPECT_EQ(text_of(*r), m);
            EXPECT_TRUE(r->on_loop_thread);
        }
    }
}

// A peer announcing more than the maximum, or less than a frame word, is dropped with an error
// before anything is allocated; the maximum itself passes.
TEST(VipcFraming, AnnouncedLengthsOutsideTheLimitsDisconnect) {
    struct Case {
        uint32_t announced;
        int err;  // 0: delivered
    } cases[] = {{65, -EMSGSIZE}, {0xFFFFFFFFu, -EMSGSIZE}, {64, 0}, {3, -EPROTO}, {0, -EPROTO}, {4, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.announced);
        RawPeer p;
        p.start(64);
        std::vector<uint8_t> bytes{uint8_t(c.announced >> 24), uint8_t(c.announced >> 16),
                                   uint8_t(c.announced >> 8), uint8_t(c.announced)};
        if (c.err == 0) bytes.resize(4 + c.announced, 'p');
        ASSERT_TRUE(raw_write(p.fd, bytes));
        if (c.err == 0) {
            auto r = p.rec.wait_ev(p.conn, VIPC_EV_RECEIVED);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->data.size(), c.announced);
            continue;
        }
        auto d = p.rec.wait_ev(p.conn, VIPC_EV_DISCONNECTED);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->err, c.err);
        EXPECT_EQ(vipc_get_error(p.conn), c.err);
        EXPECT_EQ(p.rec.count(p.conn, VIPC_EV_MSG_WAITING), 0u);
        EXPECT_TRUE(raw_sees_eof(p.fd));
        EXPECT_EQ(vipc_is_connected(p.conn), 0);
    }
}

// A message nobody answers is skipped whole; the stream stays in step. vipc_receive outside its
// moment or with another length is refused.
TEST(VipcFraming, UnansweredMessageIsSkippedAndReceiveIsChecked) {
    RawPeer p;
    p.rec.skip = [](uint32_t len) { return len == 5000; };
    p.start();
    std::vector<uint8_t> s = frame_of(std::string(5000, 's'));
    auto tail = frame_of("next");
    s.insert(s.end(), tail.begin(), tail.end());
    ASSERT_TRUE(raw_write(p.fd, s));
    auto r = p.rec.wait_ev(p.conn, VIPC_EV_RECEIVED);
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(*r), "next");

    void *buf = malloc(8);
    EXPECT_EQ(vipc_receive(p.conn, buf, 8, 0, 0), -1);  // no message offered now
    free(buf);
    p.rec.skip = nullptr;
    std::string payload = "twelve bytes";
    ASSERT_TRUE(raw_write(p.fd, frame_of(payload)));
    ASSERT_TRUE(p.rec.wait_ev(p.conn, VIPC_EV_RECEIVED));
}

// A connection closed from inside event 6 right after the answer: the transport frees the buffer it
// was given (the sanitizer build sees a leak otherwise), and no event 1 follows.
TEST(VipcFraming, AnswerBeforeACloseInsideEventSixIsFreedByTheTransport) {
    RawPeer p;
    p.start();
    struct Seen {
        static std::promise<void> &waiting() {
            static std::promise<void> pr;
            return pr;
        }
        static std::atomic<int> &filled() {
            static std::atomic<int> n{0};
            return n;
        }
        static void handler(vipc_handle_t *h, int ev, int, void *buf, uint32_t len, uint32_t) {
            if (ev == VIPC_EV_MSG_WAITING) {
                void *rx = malloc(len);
                if (vipc_receive(h, rx, len, 0, 0) != 0) free(rx);
                vipc_silent_disconnect(h);
                waiting().set_value();
            } else if (ev == VIPC_EV_RECEIVED || ev == VIPC_EV_SENT) {
                free(buf);
                filled()++;
            }
        }
    };
    auto waited = Seen::waiting().get_future();
    ASSERT_EQ(levm_attach_vipc_handle(p.lt.loop(), p.conn, Seen::handler, 0, 0, 0), 0);
    ASSERT_TRUE(raw_write(p.fd, frame_of("closed while offered")));
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    p.lt.run([] {});  // the round that offered it is over
    EXPECT_EQ(Seen::filled().load(), 0);
    EXPECT_EQ(vipc_is_connected(p.conn), 0);
}

// Many messages from another thread arrive in the order sent; every buffer comes back once.
TEST(VipcTransport, ManyMessagesKeepTheirOrderAcrossTwoLoops) {
    Recorder srec, crec;
    LoopThread server_loop("vipc-srv"), client_loop("vipc-cli");
    Pair pair(server_loop.loop(), &srec, client_loop.loop(), &crec);
    ASSERT_TRUE(pair.ok());  // each side told on its own loop's thread
    vipc_handle_t *c = pair.client;
    EXPECT_EQ(vipc_is_connected(c), 1);
    EXPECT_EQ(vipc_is_connected(pair.server), 1);

    vidl_vipc_endpoint local{}, remote{};
    ASSERT_EQ(vipc_get_local_endpoint(c, &local), 0);
    ASSERT_EQ(vipc_get_remote_endpoint(pair.server, &remote), 0);
    EXPECT_TRUE(vipc_endpoint_equals(&local, &remote));

    constexpr int kCount = 2000;
    for (int i = 0; i < kCount; ++i) {
        std::string m = "msg-" + std::to_string(i);
        void *buf = malloc_copy(std::vector<uint8_t>(m.begin(), m.end()));
        int rc;
        while ((rc = vipc_send(c, buf, uint32_t(m.size()), 0, uint32_t(i))) == -EAGAIN)
            ASSERT_TRUE(crec.wait_ev(c, VIPC_EV_FLOW_RESUME));
        ASSERT_EQ(rc, 0);
    }
    for (int i = 0; i < kCount; ++i) {
        auto r = srec.wait_ev(pair.server, VIPC_EV_RECEIVED);
        ASSERT_TRUE(r) << i;
        ASSERT_EQ(text_of(*r), "msg-" + std::to_string(i));
    }
    // Written at once on this thread or later by the loop, each buffer comes back on the loop
    // thread, in the order sent.
    for (int i = 0; i < kCount; ++i) {
        auto b = crec.wait_ev(c, VIPC_EV_SENT);
        ASSERT_TRUE(b) << i;
        ASSERT_TRUE(b->on_loop_thread) << i;
        ASSERT_EQ(text_of(*b), "msg-" + std::to_string(i));
    }
}

// A handler that answers each message with its echo from inside event 1, as a service's stub does,
// and checks the receive rules from inside event 6.
struct Echo {
    std::mutex mu;
    std::condition_variable cv;
    levm_t *loop = nullptr;
    vipc_handle_t **server = nullptr;
    bool destroy_after_send = false;
    bool inside = false;      // in event 1, between the send and the return
    int sent = 0;             // events 0 seen
    int sent_nested = 0;      // of them, inside the call that sent
    int sent_off_loop = 0;    // of them, off the loop's thread
    int receive_checks = 0;   // event 6 calls whose second and wrong-length answers were refused
    bool replied = false;

    static Echo *self;
    static void handler(vipc_handle_t *h, int ev, int, void *buf, uint32_t len, uint32_t) {
        Echo &e = *self;
        if (ev == VIPC_EV_MSG_WAITING) {
            void *rx = malloc(len);
            void *other = malloc(len + 1);
            bool wrong_refused = vipc_receive(h, other, len + 1, 0, 0) == -1;
            int rc = vipc_receive(h, rx, len, 0, 0);
            bool again_refused = vipc_receive(h, other, len, 0, 0) == -1;
            free(other);
            if (rc != 0) free(rx);
            std::lock_guard g(e.mu);
            if (rc == 0 && wrong_refused && again_refused) e.receive_checks++;
            return;
        }
        if (ev == VIPC_EV_RECEIVED) {
            void *out = malloc(len);
            memcpy(out, buf, len);
            free(buf);
            {
                std::lock_guard g(e.mu);
                e.inside = true;
            }
            if (vipc_send(h, out, len, 0, 0) != 0) free(out);
            if (e.destroy_after_send) {
                vipc_handle_destroy(h);
                *e.server = nullptr;
            }
            std::lock_guard g(e.mu);
            e.inside = false;
            e.replied = true;
            e.cv.notify_all();
            return;
        }
        if (ev == VIPC_EV_SENT) {
            free(buf);
            std::lock_guard g(e.mu);
            e.sent++;
            if (e.inside) e.sent_nested++;
            if (!levm_on_loop_thread(e.loop)) e.sent_off_loop++;
            e.cv.notify_all();
        }
    }
};
Echo *Echo::self = nullptr;

// A reply sent from inside the request's event 1 comes back (event 0) on the loop's thread once
// that call has returned, never inside it; a handle destroyed right after the send frees the
// buffer itself. The answer to event 6 from its own handler is checked as from anywhere else.
TEST(VipcTransport, ReplySentFromTheHandlerComesBackAfterIt) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed after the send" : "kept");
        Echo echo;  // outlives the loops, whose threads call its handler up to their end
        Echo::self = &echo;
        Recorder srec, crec;
        LoopThread server_loop("vipc-srv"), client_loop("vipc-cli");
        Pair pair(server_loop.loop(), &srec, client_loop.loop(), &crec);
        ASSERT_TRUE(pair.ok());
        echo.loop = server_loop.loop();
        echo.server = &pair.server;
        echo.destroy_after_send = destroy;
        server_loop.run([&] { ASSERT_EQ(levm_attach_vipc_handle(server_loop.loop(), pair.server, Echo::handler, 0, 0, 0), 0); });
        const int rounds = destroy ? 1 : 3;
        for (int i = 0; i < rounds; ++i) {
            std::string m = "ping-" + std::to_string(i);
            void *buf = malloc_copy(std::vector<uint8_t>(m.begin(), m.end()));
            ASSERT_EQ(vipc_send(pair.client, buf, uint32_t(m.size()), 0, 0), 0);
            auto r = crec.wait_ev(pair.client, VIPC_EV_RECEIVED);
            ASSERT_TRUE(r) << i;
            EXPECT_EQ(text_of(*r), m);
        }
        server_loop.run([] {});  // the round that replied is over
        std::lock_guard g(echo.mu);
        EXPECT_TRUE(echo.replied);
        EXPECT_EQ(echo.receive_checks, rounds);
        EXPECT_EQ(echo.sent, destroy ? 0 : rounds);
        EXPECT_EQ(echo.sent_nested, 0);
        EXPECT_EQ(echo.sent_off_loop, 0);
    }
    Echo::self = nullptr;
}

// Messages that arrived in one segment stay with the connection while its handler is detached
// (here by the handler itself) and reach the next handler, with no new input to prompt them.
TEST(VipcFraming, MessagesReadAheadWaitForTheNextHandler) {
    RawPeer p;
    p.start();
    ASSERT_EQ(levm_attach_vipc_handle(p.lt.loop(), p.conn, detach_on_received, 0, 0, 0), 0);
    std::vector<uint8_t> s;
    for (const char *m : {"first", "second", "third"}) {
        auto f = frame_of(m);
        s.insert(s.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(raw_write(p.fd, s));
    auto first = p.rec.wait_ev(p.conn, VIPC_EV_RECEIVED);
    ASSERT_TRUE(first);
    EXPECT_EQ(text_of(*first), "first");
    ASSERT_EQ(levm_attach_vipc_handle(p.lt.loop(), p.conn, Recorder::handler, 0, 0, 0), 0);
    for (const char *m : {"second", "third"}) {
        auto r = p.rec.wait_ev(p.conn, VIPC_EV_RECEIVED);
        ASSERT_TRUE(r);
        EXPECT_EQ(text_of(*r), m);
    }
}

// The loop hears of a connection's data only when it arrives. A socket holding more than one
// wake's reads is served on through later rounds until it is empty, and one left unread by a
// handler's detach is read once a handler is back: no frame waits for the peer's next write.
TEST(VipcTransport, DataLeftInTheSocketIsReadWithoutAnotherWrite) {
    for (bool detach : {false, true}) {
        SCOPED_TRACE(detach ? "detached after the first frame" : "burst larger than one wake");
        RawPeer p;
        p.start();
        const int fd = socket_of(p.ep.port, local_port_of(p.fd));
        ASSERT_GE(fd, 0);
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        if (detach) {
            ASSERT_EQ(levm_attach_vipc_handle(p.lt.loop(), p.conn, detach_on_received, 0, 0, 0), 0);
        }
        // The loop is held while the whole burst lands in the socket.
        LoopHold hold(p.lt.loop());
        ASSERT_TRUE(hold.held());
        constexpr int kCount = 3000;  // 100-byte frames: about 300 KB, more than 8 reads of 16 KB
        std::vector<uint8_t> s;
        for (int i = 0; i < kCount; ++i) {
            std::string m = "frame-" + std::to_string(i);
            m.resize(96, '.');
            auto f = frame_of(m);
            s.insert(s.end(), f.begin(), f.end());
        }
        std::thread writer([&] { raw_write(p.fd, s); });
        int queued = 0;
        for (int i = 0; i < 500 && queued < int(s.size()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            ioctl(fd, FIONREAD, &queued);
        }
        hold.release();
        writer.join();
        if (queued <= 8 * 16384) GTEST_SKIP() << "the socket held only " << queued << " bytes";
        for (int i = 0; i < kCount; ++i) {
            if (detach && i == 1) {
                ASSERT_EQ(p.rec.count(p.conn, VIPC_EV_RECEIVED), 0u);  // the first one was taken already
                ASSERT_EQ(levm_attach_vipc_handle(p.lt.loop(), p.conn, Recorder::handler, 0, 0, 0), 0);
            }
            auto r = p.rec.wait_ev(p.conn, VIPC_EV_RECEIVED, 2000);
            ASSERT_TRUE(r) << "frame " << i << " never came";
            ASSERT_EQ(text_of(*r).substr(0, text_of(*r).find('.')), "frame-" + std::to_string(i));
        }
    }
}

// A frame and the peer's close that land in the socket before the loop looks are one report: the
// frame is delivered, then the disconnection.
TEST(VipcTransport, AFrameAndTheCloseArrivingTogetherAreBothSeen) {
    RawPeer p;
    p.start();
    LoopHold hold(p.lt.loop());
    ASSERT_TRUE(hold.held());
    const int fd = socket_of(p.ep.port, local_port_of(p.fd));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(raw_write(p.fd, frame_of("last words")));
    close(p.fd);
    p.fd = -1;
    pollfd landed{fd, POLLRDHUP, 0};  // the close is in the socket before the loop looks
    ASSERT_EQ(poll(&landed, 1, 2000), 1);
    hold.release();
    auto r = p.rec.wait_ev(p.conn, VIPC_EV_RECEIVED);
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(*r), "last words");
    auto d = p.rec.wait_ev(p.conn, VIPC_EV_DISCONNECTED, 2000);
    ASSERT_TRUE(d) << "the close was never seen";
    EXPECT_EQ(d->err, 0);
}

// A peer that stops reading fills the queue: send refuses with -EAGAIN, and once the peer reads
// again event 7 comes and nothing was lost or reordered. Large frames leave through the vector,
// small ones as one copied frame: either way the filling socket takes part of one, the loop writes
// the rest, and every message arrives whole.
TEST(VipcTransport, FullQueueRefusesThenResumes) {
    for (size_t size : {size_t(16 * 1024), size_t(1000)}) {
        SCOPED_TRACE(size);
        Recorder srec, crec;
        LoopThread lt("vipc-flow");
        Pair pair(lt.loop(), &srec, lt.loop(), &crec);
        ASSERT_TRUE(pair.ok());
        vipc_handle_t *c = pair.client, *s = pair.server;
        ASSERT_EQ(vipc_set_send_water_marks(c, 64 * 1024, 16 * 1024), 0);
        ASSERT_EQ(levm_attach_vipc_handle(lt.loop(), s, nullptr, 0, 0, 0), 0);  // the peer stops reading

        auto message = [size](int i) {
            std::vector<uint8_t> m(size);
            for (size_t k = 0; k < size; ++k) m[k] = uint8_t(i * 7 + k);
            memcpy(m.data(), &i, sizeof i);
            return m;
        };
        int sent = 0;
        bool refused = false;
        for (int i = 0; i < 200000 && !refused; ++i) {
            std::vector<uint8_t> m = message(i);
            void *buf = malloc_copy(m);
            int rc = vipc_send(c, buf, uint32_t(m.size()), 0, 0);
            if (rc == -EAGAIN) {
                free(buf);
                refused = true;
            } else {
                ASSERT_EQ(rc, 0);
                sent++;
            }
        }
        ASSERT_TRUE(refused);
        EXPECT_EQ(crec.count(c, VIPC_EV_FLOW_RESUME), 0u);
        ASSERT_EQ(levm_attach_vipc_handle(lt.loop(), s, Recorder::handler, 0, 0, 0), 0);
        ASSERT_TRUE(crec.wait_ev(c, VIPC_EV_FLOW_RESUME));
        for (int i = 0; i < sent; ++i) {
            auto r = srec.wait_ev(s, VIPC_EV_RECEIVED);
            ASSERT_TRUE(r);
            ASSERT_EQ(r->data, message(i)) << i;
        }
    }
}

// Queued messages count at what their buffers hold: small messages in large allocations fill the
// queue after about high / allocation of them, not high / length.
TEST(VipcTransport, QueuedBuffersCountAtWhatTheyHold) {
    Recorder srec, crec;
    LoopThread lt("vipc-held");
    Pair pair(lt.loop(), &srec, lt.loop(), &crec);
    ASSERT_TRUE(pair.ok());
    vipc_handle_t *c = pair.client;
    ASSERT_EQ(vipc_set_send_water_marks(c, 1u << 20, 256u << 10), 0);
    // Detached, the client writes nothing: everything it takes waits in its queue.
    lt.run([&] { ASSERT_EQ(levm_attach_vipc_handle(lt.loop(), c, nullptr, 0, 0, 0), 0); });
    constexpr size_t kAlloc = 11537;
    int taken = 0;
    for (; taken < 100000; ++taken) {
        void *buf = malloc(kAlloc);
        memset(buf, 0, 16);
        int rc = vipc_send(c, buf, 16, 0, 0);
        if (rc != 0) {
            free(buf);
            EXPECT_EQ(rc, -EAGAIN);
            break;
        }
    }
    EXPECT_GT(taken, 0);
    EXPECT_LE(uint64_t(taken) * kAlloc, (1u << 20) + kAlloc);
    EXPECT_EQ(vipc_silent_disconnect(c), 0);  // the transport frees what it holds
}

// A write at once that finds the connection reset is left to the loop: the send is taken, the
// loop reports the loss with its error, and the buffer is the transport's to free (no event 0).
TEST(VipcTransport, ImmediateWriteOnAResetConnectionIsReportedByTheLoop) {
    RawPeer p;
    p.start();
    // The loop sees nothing of the reset until the send is done.
    LoopHold hold(p.lt.loop());
    ASSERT_TRUE(hold.held());
    linger lg{1, 0};
    ASSERT_EQ(setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    close(p.fd);  // reset, not an orderly close
    p.fd = -1;
    const std::string m = "after the reset";
    EXPECT_EQ(vipc_send(p.conn, malloc_copy({m.begin(), m.end()}), uint32_t(m.size()), 0, 0), 0);
    hold.release();
    auto d = p.rec.wait_ev(p.conn, VIPC_EV_DISCONNECTED);
    ASSERT_TRUE(d);
    EXPECT_LT(d->err, 0);
    EXPECT_TRUE(d->on_loop_thread);
    EXPECT_EQ(vipc_is_connected(p.conn), 0);
    EXPECT_EQ(p.rec.count(p.conn, VIPC_EV_SENT), 0u);
}

// Closing: disconnect reports later (never inside the call), silent disconnect never; unsent
// buffers are the transport's to free; the peer sees the close either way.
TEST(VipcTransport, DisconnectAndSilentDisconnect) {
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent);
        RawPeer p;
        p.start();
        EXPECT_EQ(vipc_is_connected(p.conn), 1);
        EXPECT_EQ(vipc_is_connected(p.listener), 0);
        void *buf = malloc_copy(frame_of("queued"));
        ASSERT_EQ(vipc_send(p.conn, buf, 10, 0, 0), 0);
        if (silent) {
            ASSERT_EQ(vipc_silent_disconnect(p.conn), 0);
        } else {
            p.lt.run([&] {
                EXPECT_EQ(vipc_disconnect(p.conn, nullptr), 0);
                EXPECT_EQ(p.rec.count(p.conn, VIPC_EV_DISCONNECTED), 0u);
            });
        }
        EXPECT_TRUE(raw_sees_eof(p.fd));
        p.lt.run([] {});
        EXPECT_EQ(p.rec.count(p.conn, VIPC_EV_DISCONNECTED), silent ? 0u : 1u);
        EXPECT_EQ(vipc_is_connected(p.conn), 0);
        char again[8] = "again";
        EXPECT_EQ(vipc_send(p.conn, again, sizeof again, 0, 0), -ENOTCONN);
    }
}

// Peer loss, then a reconnect held back by the connect delay on the simulation clock.
TEST(VipcTransport, ReconnectWaitsForTheDelayOnTheSimulationClock) {
    swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    {
        Recorder srec, crec;
        LoopThread lt("vipc-reconn");
        Pair pair(lt.loop(), &srec, lt.loop(), &crec);
        ASSERT_TRUE(pair.ok());
        vipc_handle_t *c = pair.client;
        vidl_vipc_endpoint ep = pair.ep;
        vipc_handle_destroy(pair.server);  // the peer dies
        vipc_handle_destroy(pair.listener);
        pair.server = pair.listener = nullptr;
        auto down = crec.wait_ev(c, VIPC_EV_DISCONNECTED);
        ASSERT_TRUE(down);
        EXPECT_EQ(vipc_is_connected(c), 0);

        // Nobody listens: the attempt (held back to keep attempts 100 ms apart) fails and says why.
        ASSERT_EQ(vipc_connect(c, 0, &ep, nullptr), 0);
        EXPECT_EQ(vipc_is_connecting(c), 1);
        swd_clock_advance_ms(100);
        auto refused = crec.wait_ev(c, VIPC_EV_CONNECTED);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->err, -ECONNREFUSED);

        ASSERT_EQ(vipc_set_connect_delay(c, 1000), 0);
        ASSERT_EQ(vipc_connect(c, 0, &ep, nullptr), 0);
        EXPECT_EQ(vipc_is_connecting(c), 1);
        vidl_vipc_endpoint again = ep;
        vipc_handle_t *l2 = nullptr;
        ASSERT_EQ(vipc_handle_create(0, &l2), 0);
        vipc_handle_set_user_context(l2, &srec);
        ASSERT_EQ(levm_attach_vipc_handle(lt.loop(), l2, Recorder::handler, 0, 0, 0), 0);
        ASSERT_EQ(vipc_bind(l2, 0, &again, nullptr), 0);  // the peer is back on the same port

        swd_clock_advance_ms(999);
        lt.run([] {});
        EXPECT_FALSE(crec.wait_ev(c, VIPC_EV_CONNECTED, 100));
        swd_clock_advance_ms(1);
        auto up = crec.wait_ev(c, VIPC_EV_CONNECTED);
        ASSERT_TRUE(up);
        EXPECT_EQ(up->err, 0);
        EXPECT_EQ(vipc_is_connected(c), 1);
        EXPECT_EQ(vipc_is_connecting(c), 0);
        auto acc2 = srec.wait_ev(nullptr, VIPC_EV_CONNECTED);
        ASSERT_TRUE(acc2);
        vipc_handle_destroy(acc2->h);
        vipc_handle_destroy(l2);
    }
    swd_clock_set_mode(SWD_CLOCK_REAL, 1);
}

// A message must be whole 30 s (simulation clock) after its first byte: a peer that trickles its
// length word or its body is disconnected then. Whole messages before it pass, and each message
// has a deadline of its own.
TEST(VipcTransport, TrickledMessageIsCutOffAtItsDeadline) {
    swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    struct Case {
        const char *what;
        std::vector<uint8_t> rest;
    } cases[] = {
        {"length word in part", {0x00, 0x00}},
        {"body in part", {0x00, 0x00, 0x00, 0x64, 'b', 'o', 'd', 'y'}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RawPeer p;
        p.start();
        for (int round = 0; round < 2; ++round) {
            // A whole message with the start of the next one: once the whole one is delivered the
            // transport has read the part too (one write, one read).
            std::vector<uint8_t> bytes = frame_of("whole");
            if (round == 1) bytes.insert(bytes.end(), c.rest.begin(), c.rest.end());
            ASSERT_TRUE(raw_write(p.fd, bytes));
            ASSERT_TRUE(p.rec.wait_ev(p.conn, VIPC_EV_RECEIVED));
            p.lt.run([] {});
            swd_clock_advance_ms(29999);
            p.lt.run([] {});
        }
        EXPECT_FALSE(p.rec.wait_ev(p.conn, VIPC_EV_DISCONNECTED, 100));
        swd_clock_advance_ms(1);
        auto d = p.rec.wait_ev(p.conn, VIPC_EV_DISCONNECTED);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->err, -ETIMEDOUT);
        EXPECT_TRUE(raw_sees_eof(p.fd));
    }
    swd_clock_set_mode(SWD_CLOCK_REAL, 1);
}

// Out of descriptors, a listener stops watching its socket instead of being woken again at once
// for the same pending connection: the episode is logged and reported once, and accepting resumes
// after the delay on the simulation clock (or when the transport frees a descriptor).
TEST(VipcTransport, AcceptOutOfDescriptorsBacksOff) {
    swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    {
        Recorder rec;
        LoopThread lt("vipc-emfile");
        vidl_vipc_endpoint ep{};
        vipc_handle_t *listener = listen_on(lt.loop(), &rec, &ep);
        ASSERT_NE(listener, nullptr);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(0x7F000001u);
        sa.sin_port = htons(uint16_t(ep.port));
        int clients[3];
        for (int &fd : clients) ASSERT_GE(fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), 0);
        testing::internal::CaptureStderr();
        // Take every descriptor left below a lowered limit, then connect: the kernel completes the
        // connections, and the listener finds no descriptor for them.
        std::vector<int> filler;
        rlimit low = saved;
        low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
        for (int fd : clients) ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        auto failed = rec.wait_ev(listener, VIPC_EV_CONNECTED);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->err, -EMFILE);
        for (int i = 0; i < 20; ++i) lt.run([] {});  // a spinning loop would fail again and again
        EXPECT_EQ(rec.count(listener, VIPC_EV_CONNECTED), 0u);

        // One descriptor free: one connection; then none again, quietly; then all of them.
        close(filler.back());
        filler.pop_back();
        swd_clock_advance_ms(100);
        auto first = rec.wait([&](const Event &e) { return e.h != listener && e.ev == VIPC_EV_CONNECTED; });
        ASSERT_TRUE(first);
        EXPECT_EQ(first->err, 0);
        for (int i = 0; i < 5; ++i) lt.run([] {});
        for (int fd : filler) close(fd);
        filler.clear();
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        swd_clock_advance_ms(100);
        std::vector<vipc_handle_t *> accepted{first->h};
        for (int i = 0; i < 2; ++i) {
            auto e = rec.wait([&](const Event &ev) { return ev.h != listener && ev.ev == VIPC_EV_CONNECTED; });
            ASSERT_TRUE(e);
            EXPECT_EQ(e->err, 0);
            accepted.push_back(e->h);
        }
        EXPECT_EQ(rec.count(listener, VIPC_EV_CONNECTED), 0u);
        std::string log = testing::internal::GetCapturedStderr();
        size_t at = log.find("cannot accept connections");
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find("cannot accept connections", at + 1), std::string::npos) << log;
        for (vipc_handle_t *h : accepted) vipc_handle_destroy(h);
        vipc_handle_destroy(listener);
        for (int fd : clients) close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    swd_clock_set_mode(SWD_CLOCK_REAL, 1);
}

// Node-scope listeners stay on loopback; chassis-scope ones take peers only from the internal range.
TEST(VipcReach, ListenersRefuseWhatIsOutsideTheirReach) {
    Recorder rec;
    LoopThread lt("vipc-reach");
    vipc_handle_t *h = nullptr;
    ASSERT_EQ(vipc_handle_create(0, &h), 0);
    vipc_handle_set_user_context(h, &rec);
    ASSERT_EQ(levm_attach_vipc_handle(lt.loop(), h, Recorder::handler, 0, 0, 0), 0);
    vidl_vipc_endpoint off_card = loopback(0, 0x0A000001u);
    EXPECT_EQ(vipc_bind(h, 0, &off_card, nullptr), -EADDRNOTAVAIL);
    EXPECT_EQ(vipc_reach_for_scope(VIPC_SCOPE_NODE), VIPC_REACH_LOOPBACK);
    ASSERT_EQ(vipc_set_option(h, VIPC_OPT_REACH, uintptr_t(vipc_reach_for_scope(VIPC_SCOPE_RACK))), 0);
    uint32_t net, prefix;
    vipc_get_chassis_range(&net, &prefix);
    ASSERT_EQ(vipc_set_chassis_range(0x7F000000u, 24), 0);  // 127.0.0.0/24 is "inside" here
    vidl_vipc_endpoint ep = loopback(0);
    ASSERT_EQ(vipc_bind(h, 0, &ep, nullptr), 0);
    EXPECT_NE(ep.port, 0u);

    int outside = raw_connect(ep, 0x7F000101u);  // 127.0.1.1
    ASSERT_GE(outside, 0);
    EXPECT_TRUE(raw_sees_eof(outside));
    close(outside);
    EXPECT_EQ(vipc_get_refused_count(h), 1u);
    int inside = raw_connect(ep, 0x7F000005u);
    ASSERT_GE(inside, 0);
    auto acc = rec.wait_ev(nullptr, VIPC_EV_CONNECTED);
    ASSERT_TRUE(acc);
    EXPECT_NE(acc->h, h);
    vidl_vipc_endpoint peer{};
    ASSERT_EQ(vipc_get_remote_endpoint(acc->h, &peer), 0);
    EXPECT_EQ(peer.ip_addr, 0x7F000005u);
    close(inside);
    vipc_set_chassis_range(net, prefix);
    vipc_handle_destroy(acc->h);
    vipc_handle_destroy(h);
}

// Option 5 reaches the sockets as TCP_USER_TIMEOUT in milliseconds: before a connect, on what a
// listener accepts, and on a live connection.
TEST(VipcTransport, UserTimeoutReachesTheSockets) {
    Recorder rec;
    LoopThread lt("vipc-uto");
    vidl_vipc_endpoint ep{};
    vipc_handle_t *listener = listen_on(lt.loop(), &rec, &ep);
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(vipc_set_option(listener, VIPC_OPT_USER_TIMEOUT, 0x103), 0);  // the low byte: 3 s
    vipc_handle_t *client = nullptr;
    ASSERT_EQ(vipc_handle_create(0, &client), 0);
    vipc_handle_set_user_context(client, &rec);
    ASSERT_EQ(vipc_set_option(client, VIPC_OPT_USER_TIMEOUT, 7), 0);
    ASSERT_EQ(levm_attach_vipc_handle(lt.loop(), client, Recorder::handler, 0, 0, 0), 0);
    ASSERT_EQ(vipc_connect(client, 0, &ep, nullptr), 0);
    auto up = rec.wait_ev(client, VIPC_EV_CONNECTED);
    ASSERT_TRUE(up && up->err == 0);
    auto acc = rec.wait([&](const Event &e) { return e.ev == VIPC_EV_CONNECTED && e.h != client; });
    ASSERT_TRUE(acc && acc->err == 0);
    vidl_vipc_endpoint local{};
    ASSERT_EQ(vipc_get_local_endpoint(client, &local), 0);

    EXPECT_EQ(user_timeout_of(ep.port, local.port), 3000);  // accepted
    EXPECT_EQ(user_timeout_of(local.port, ep.port), 7000);  // connecting
    ASSERT_EQ(vipc_set_option(client, VIPC_OPT_USER_TIMEOUT, 0), 0);
    EXPECT_EQ(user_timeout_of(local.port, ep.port), 0);  // back to the system's
    for (vipc_handle_t *h : {acc->h, client, listener}) vipc_handle_destroy(h);
}

// A Unix-socket listener takes peers of its own user (or root) only, even when the socket file
// lets others in.
TEST(VipcReach, UnixListenerRefusesOtherUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Recorder rec;
    LoopThread lt("vipc-cred");
    char dir[] = "/tmp/vipc_cred_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    chmod(dir, 0755);
    std::string path = std::string(dir) + "/l.sock";
    vipc_handle_t *h = nullptr;
    ASSERT_EQ(vipc_handle_create(0, &h), 0);
    vipc_handle_set_user_context(h, &rec);
    ASSERT_EQ(levm_attach_vipc_handle(lt.loop(), h, Recorder::handler, 0, 0, 0), 0);
    ASSERT_EQ(vipc_bind_path(h, path.c_str(), nullptr), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);

    // The child connects as nobody and reports whether the listener closed on it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) _exit(4);
        _exit(raw_sees_eof(fd) ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(vipc_get_refused_count(h), 1u);
    EXPECT_EQ(rec.count(nullptr, VIPC_EV_CONNECTED), 0u);

    int own = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(own, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    auto acc = rec.wait_ev(nullptr, VIPC_EV_CONNECTED);
    ASSERT_TRUE(acc && acc->err == 0);
    close(own);
    vipc_handle_destroy(acc->h);
    vipc_handle_destroy(h);  // removes the socket file
    rmdir(dir);
}

TEST(VipcArgs, BadCallsAreRefused) {
    vipc_handle_t *h = nullptr;
    ASSERT_EQ(vipc_handle_create(0, &h), 0);
    vidl_vipc_endpoint ep = loopback(1);
    char buf[8] = {};
    vipc_handle_t *other = h;
    EXPECT_EQ(vipc_handle_create(1, &other), -EINVAL);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(vipc_connect(h, 0, &ep, nullptr), -EINVAL);  // no loop to run on
    EXPECT_EQ(vipc_send(h, buf, 3, 0, 0), -EINVAL);       // shorter than a frame word
    EXPECT_EQ(vipc_send(h, buf, 8, 0, 0), -ENOTCONN);
    EXPECT_EQ(vipc_send(nullptr, buf, 8, 0, 0), -EINVAL);
    EXPECT_EQ(vipc_set_option(h, 99, 0), -EINVAL);
    uintptr_t v = 0;
    ASSERT_EQ(vipc_set_option(h, VIPC_OPT_USER_TIMEOUT, 0x1FE), 0);  // only the low byte counts
    ASSERT_EQ(vipc_get_option(h, VIPC_OPT_USER_TIMEOUT, &v), 0);
    EXPECT_EQ(v, 0xFEu);
    ASSERT_EQ(vipc_set_option(h, VIPC_OPT_TEXT1, reinterpret_cast<uintptr_t>("caller text")), 0);
    ASSERT_EQ(vipc_get_option(h, VIPC_OPT_TEXT1, &v), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(v), "caller text");
    EXPECT_EQ(vipc_set_option(h, VIPC_OPT_REACH, 7), -EINVAL);
    EXPECT_EQ(vipc_set_max_message_size(h, VIPC_MAX_MESSAGE_DEFAULT + 1), -EINVAL);
    EXPECT_EQ(vipc_set_send_water_marks(h, 10, 20), -EINVAL);
    EXPECT_EQ(vipc_get_remote_endpoint(h, &ep), -ENOTCONN);
    vidl_vipc_endpoint bad_port = loopback(70000);
    EXPECT_EQ(vipc_bind(h, 0, &bad_port, nullptr), -EINVAL);
    EXPECT_EQ(vipc_bind_path(h, std::string(200, 'p').c_str(), nullptr), -EINVAL);
    EXPECT_EQ(vipc_handle_destroy(h), 0);
    EXPECT_EQ(vipc_handle_destroy(nullptr), -EINVAL);
}
