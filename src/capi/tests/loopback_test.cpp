// The six libraries over the real transport, IPC core and directory service on loopback: client
// and server on two threads, and in two processes meeting through the directory daemon. Every
// operation of each service goes out once and comes back with its answer.
#include "../../../platform/ipc/tests/loop_fixture.h"
#include "pqx7700_trz_srv_plugin_capi.h"
#include "pqx7700_trz_srv_plugin_capi_server.h"
#include "slotwarden_node_capi.h"
#include "slotwarden_node_capi_server.h"
#include "slotwarden_rack_capi.h"
#include "slotwarden_rack_capi_server.h"
#include "swd_seams.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Drives the generated client and server stubs of three services against each other over loopback
// and checks that their messages arrive. SERVICE_OPS turns a service's message tables into a
// struct whose server() and client() install callbacks on loop threads; these callbacks count what
// arrives in the shared seen, by message id, while the test thread waits on it. Other tests
// restart a server, repeat a handshake, vary the reply sizes and leave a handshake unanswered.
// Started with --serve, the same program becomes the server process of the two-process test.
extern char **environ;

using ipc_test::LoopThread;

namespace {

// What each side saw, by message id; guarded by mu, announced through cv.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    // Indexed directly by message id, so an id has to stay below 16. Slot 0 goes unchecked,
    // because every_message_arrived starts at id 1.
    uint32_t at_server[16] = {};
    uint32_t at_client[16] = {};
    int connected = 0;
    int disconnected = 0;
    int server_connected = 0;
    int server_disconnected = 0;
    // The server's handle for its latest connection, null when there is none. It is untyped
    // because each service has its own handle type; server_sends casts it back.
    void *conn = nullptr;

    // Takes mu itself, so a caller must not already hold it: the mutex is not recursive.
    void note(uint32_t *where, uint32_t id) {
        std::lock_guard g(mu);
        where[id]++;
        cv.notify_all();
    }
    // Returns false when pred is still false after ms. pred runs with mu held, so it may read the
    // fields freely but must not call note or reset. It is evaluated once before sleeping, again
    // after each wake and a last time at the timeout.
    template <class P>
    bool wait(P pred, int ms = 10000) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), pred);
    }
    // To be called before a test's first connection: counts left from an earlier exchange would
    // satisfy the next wait at once.
    void reset() {
        std::lock_guard g(mu);
        memset(at_server, 0, sizeof at_server);
        memset(at_client, 0, sizeof at_client);
        connected = disconnected = server_connected = server_disconnected = 0;
        conn = nullptr;
    }
} seen;

// Per service: the server answers each request at once with its reply, sends each of its own
// requests and notifications when asked, and the client answers the server's requests.
// Server side, for each server-to-client reply: answer the request it belongs to.
#define SV_SERVE_S2C(P, id, name, rec, KIND, ans_id, ans) SV_SERVE_S2C_##KIND(P, id, name, rec, ans_id, ans)
// Works from the reply's row: it installs the callback of the request named by ans, counts that
// request under ans_id and sends the reply called name with the request's own xid, which ties the
// two together. The 0 is the status that the client side checks before it counts the reply. The
// lambdas capture nothing, hence the global seen.
#define SV_SERVE_S2C_REPLY(P, id, name, rec, ans_id, ans)                                              \
    P##_server_set_##ans##_callback(s, [](P##_client_handle *c, auto *, uint32_t xid) {               \
        seen.note(seen.at_server, ans_id);                                                             \
        rec r{};                                                                                       \
        EXPECT_EQ(P##_##name(c, &r, 1, 0, xid), 0);                                                    \
    });
// Empty on purpose: requests and notifications of the server are sent by server_sends, so their
// rows have nothing to answer here.
#define SV_SERVE_S2C_REQ(P, id, name, rec, ans_id, ans)
#define SV_SERVE_S2C_NOTE(P, id, name, rec, ans_id, ans)
// Server side, for each client-to-server message that is not a request: note it.
#define SV_NOTE_C2S(P, id, name, rec, KIND, ans_id, ans) SV_NOTE_C2S_##KIND(P, id, name, rec, ans_id, ans)
// Empty because SV_SERVE_S2C_REPLY has already set this request's callback from the row of its
// reply; setting it here as well would take the place of the one that answers.
#define SV_NOTE_C2S_REQ(P, id, name, rec, ans_id, ans)
// A null m is not counted, so a message that arrives without a record leaves its slot at 0 and the
// wait for it runs out.
#define SV_NOTE_C2S_NOTE(P, id, name, rec, ans_id, ans) \
    P##_server_set_##name##_callback(s, [](P##_client_handle *, auto *m) { if (m) seen.note(seen.at_server, id); });
// This is the client's answer to one of the server's own requests. It counts only with a record
// and status 0, so an error reply does not pass for an arrival.
#define SV_NOTE_C2S_REPLY(P, id, name, rec, ans_id, ans)                                               \
    P##_server_set_##name##_callback(s, [](P##_client_handle *, auto *m, uint8_t, int32_t st, void *) { \
        if (m && st == 0) seen.note(seen.at_server, id);                                               \
    });
// Server side: send every server request and notification on the connection.
#define SV_SEND_S2C(P, id, name, rec, KIND, ans_id, ans) SV_SEND_S2C_##KIND(P, id, name, rec)
// Expects a variable c in the function it expands in. The braces give each row its own r, so rows
// with different record types can follow one another in one body.
#define SV_SEND_S2C_REQ(P, id, name, rec) { rec r{}; EXPECT_EQ(P##_##name(c, &r, nullptr), 0); }
#define SV_SEND_S2C_NOTE(P, id, name, rec) { rec r{}; EXPECT_EQ(P##_##name(c, &r), 0); }
// Empty: a reply needs the xid of a request, so it goes out from the callback SV_SERVE_S2C_REPLY
// installs and not from here.
#define SV_SEND_S2C_REPLY(P, id, name, rec)
// Client side: note every server-to-client message; answer the server's requests.
#define CL_TAKE_S2C(P, id, name, rec, KIND, ans_id, ans) CL_TAKE_S2C_##KIND(P, id, name, rec)
// Closes the round trip for a client request: the slot is raised only when the reply carries a
// record and status 0.
#define CL_TAKE_S2C_REPLY(P, id, name, rec)                                                            \
    P##_set_##name##_callback(h, [](P##_handle *, auto *m, uint8_t, int32_t st, void *) {             \
        if (m && st == 0) seen.note(seen.at_client, id);                                               \
    });
#define CL_TAKE_S2C_NOTE(P, id, name, rec) \
    P##_set_##name##_callback(h, [](P##_handle *, auto *m) { if (m) seen.note(seen.at_client, id); });
// Only notes the request. For a request that has a reply, CL_ANSWER_C2S_REPLY sets the same
// callback again with one that also answers, so client() has to expand CL_TAKE_S2C before
// CL_ANSWER_C2S.
#define CL_TAKE_S2C_REQ(P, id, name, rec) \
    P##_set_##name##_callback(h, [](P##_handle *, auto *m, uint32_t) { if (m) seen.note(seen.at_client, id); });
#define CL_ANSWER_C2S(P, id, name, rec, KIND, ans_id, ans) CL_ANSWER_C2S_##KIND(P, id, name, rec, ans_id, ans)
// The mirror of SV_SERVE_S2C_REPLY: starting from the client's reply, it takes the server request
// ans and answers it with the same xid. The null check guards the count alone; the answer is sent
// either way.
#define CL_ANSWER_C2S_REPLY(P, id, name, rec, ans_id, ans)                                             \
    P##_set_##ans##_callback(h, [](P##_handle *hh, auto *m, uint32_t xid) {                           \
        if (m) seen.note(seen.at_client, ans_id);                                                      \
        rec r{};                                                                                       \
        EXPECT_EQ(P##_##name(hh, &r, 1, 0, xid), 0);                                                   \
    });
#define CL_ANSWER_C2S_REQ(P, id, name, rec, ans_id, ans)
#define CL_ANSWER_C2S_NOTE(P, id, name, rec, ans_id, ans)
// Client side: send every request and notification.
#define CL_SEND_C2S(P, id, name, rec, KIND, ans_id, ans) CL_SEND_C2S_##KIND(P, id, name, rec)
// Expects the client handle under the name h, which is why client_sends calls its parameter so.
#define CL_SEND_C2S_REQ(P, id, name, rec) { rec r{}; EXPECT_EQ(P##_##name(h, &r, nullptr), 0); }
#define CL_SEND_C2S_NOTE(P, id, name, rec) { rec r{}; EXPECT_EQ(P##_##name(h, &r), 0); }
#define CL_SEND_C2S_REPLY(P, id, name, rec)

// Adds one per table row, so a table of three rows gives 0 +1 +1 +1 = 3. every_message_arrived
// uses that count as the highest id, which holds only while the ids of a table run from 1 without
// gaps.
#define COUNT_ROW(P, id, name, rec, KIND, ans_id, ans) +1
// The static functions of one service, with the same names for each, so templates can take the
// struct as Ops. Callbacks are installed before activate or connect, so no early event finds them
// unset. The server's disconnect callback owns the connection handle: it clears seen.conn only if
// it still names that handle, releases the mutex, then destroys it. In peer mode server_sends runs
// with seen.mu held, so nothing it calls may take that mutex on the same thread. Port 0 leaves the
// choice of port to the bind.
#define SERVICE_OPS(P, U, SCOPE)                                                                              \
    struct P##_ops {                                                                                   \
        using server_t = P##_server_handle;                                                            \
        using client_t = P##_handle;                                                                   \
        static constexpr const char *name = U##_SERVICE;                                               \
        static constexpr int32_t scope = SCOPE;                                                        \
        static constexpr uint32_t c2s = 0 U##_C2S(COUNT_ROW, P);                                       \
        static constexpr uint32_t s2c = 0 U##_S2C(COUNT_ROW, P);                                       \
        static int server(levm_t *loop, server_t **out, uint32_t port) {                               \
            if (P##_server_handle_create(out, loop, nullptr) != 0) return -1;                          \
            server_t *s = *out;                                                                        \
            P##_server_set_connect_callback(s, [](P##_client_handle *c, server_t *, int32_t st) {      \
                std::lock_guard g(seen.mu);                                                            \
                if (st == 0) { seen.server_connected++; seen.conn = c; }                              \
                seen.cv.notify_all();                                                                  \
                if (st == 0 && peer_mode) server_sends(c);                                             \
            });                                                                                        \
            P##_server_set_disconnect_callback(s, [](P##_client_handle *c, int32_t) {                  \
                {                                                                                      \
                    std::lock_guard g(seen.mu);                                                        \
                    if (seen.conn == c) seen.conn = nullptr;                                           \
                    seen.server_disconnected++;                                                        \
                    seen.cv.notify_all();                                                              \
                }                                                                                      \
                P##_client_handle_destroy(c);                                                          \
            });                                                                                        \
            U##_S2C(SV_SERVE_S2C, P)                                                                   \
            U##_C2S(SV_NOTE_C2S, P)                                                                    \
            ferrowel_ds_activation act = FERROWEL_DS_ACTIVATION_INIT;                                  \
            vipc_endpoint_set(&act.endpoint, 0x7F000001u, port);                                       \
            act.scope = scope;                                                                         \
            return P##_server_activate(s, &act);                                                       \
        }                                                                                              \
        static void server_sends(void *conn) {                                                         \
            auto *c = static_cast<P##_client_handle *>(conn);                                          \
            (void)c;                                                                                   \
            U##_S2C(SV_SEND_S2C, P)                                                                    \
        }                                                                                              \
        static int client(levm_t *loop, client_t **out) {                                              \
            if (P##_handle_create(out, loop, nullptr) != 0) return -1;                                 \
            client_t *h = *out;                                                                        \
            P##_set_connect_callback(h, [](client_t *, int32_t st, void *) {                           \
                std::lock_guard g(seen.mu);                                                            \
                if (st == 0) seen.connected++;                                                         \
                seen.cv.notify_all();                                                                  \
            });                                                                                        \
            P##_set_disconnect_callback(h, [](client_t *, int32_t, void *) {                           \
                std::lock_guard g(seen.mu);                                                            \
                seen.disconnected++;                                                                   \
                seen.cv.notify_all();                                                                  \
            });                                                                                        \
            U##_S2C(CL_TAKE_S2C, P)                                                                    \
            U##_C2S(CL_ANSWER_C2S, P)                                                                  \
            return P##_connect(h, nullptr);                                                            \
        }                                                                                              \
        static void client_sends(client_t *h) { U##_C2S(CL_SEND_C2S, P) }                             \
        static void destroy_server(server_t *s) { EXPECT_EQ(P##_server_handle_destroy(s), 0); }         \
        static void destroy_client(client_t *h) { EXPECT_EQ(P##_handle_destroy(h), 0); }               \
    };

// In the peer process the server sends its own requests and notifications as soon as a client
// is in, since the test cannot ask it to.
bool peer_mode = false;

// These lines produce slotwarden_rack_ops and its two siblings. They have to stand below
// peer_mode, because the macro's body names it and names are looked up where the macro is
// expanded.
SERVICE_OPS(slotwarden_rack, SLOTWARDEN_RACK, VIPC_SCOPE_RACK)
SERVICE_OPS(slotwarden_node, SLOTWARDEN_NODE, VIPC_SCOPE_NODE)
SERVICE_OPS(pqx7700_trz_srv_plugin, PQX7700_TRZ_SRV_PLUGIN, VIPC_SCOPE_TRUST_ANCHOR)

template <class Ops>
bool every_message_arrived() {
    // Both loops include the count itself, since ids start at 1: with c2s = 3 the slots 1, 2 and 3
    // must be non-zero. One missing message keeps the predicate false until the ten seconds are
    // over.
    return seen.wait([] {
        for (uint32_t id = 1; id <= Ops::c2s; ++id)
            if (seen.at_server[id] == 0) return false;
        for (uint32_t id = 1; id <= Ops::s2c; ++id)
            if (seen.at_client[id] == 0) return false;
        return true;
    });
}

// Runs on the test thread and needs an h whose connect has been started. The callbacks that answer
// run on the two loop threads, so the result is read from seen and not from the send calls.
template <class Ops>
void exchange_everything(typename Ops::client_t *h) {
    // Both conditions are needed: the client's connect callback and the server's run on different
    // threads, and either may come first.
    ASSERT_TRUE(seen.wait([] { return seen.connected >= 1 && seen.conn != nullptr; }));
    Ops::client_sends(h);
    void *conn;
    {
        // conn is written on the server's loop, so it is copied under the mutex. The lock is
        // dropped before sending, which leaves the callbacks free to take it.
        std::lock_guard g(seen.mu);
        conn = seen.conn;
    }
    Ops::server_sends(conn);
    EXPECT_TRUE(every_message_arrived<Ops>()) << Ops::name;
}

// Puts the directory service inside this process for the length of a test and switches it back
// afterwards, since TwoProcesses has to go through the daemon.
struct InProcessDirectory : ::testing::Test {
    void SetUp() override {
        ferrowel_ds_set_in_process(1);
        seen.reset();
    }
    void TearDown() override { ferrowel_ds_set_in_process(0); }
};

// An ASSERT here returns from this function only, so the calling test still goes on to the next
// service.
template <class Ops>
void two_threads() {
    // The fixture resets once per test, but one test calls this three times. Without this reset
    // the first service's counts would pass as the second's.
    seen.reset();
    LoopThread sl("capi-server"), cl("capi-client");
    typename Ops::server_t *s = nullptr;
    typename Ops::client_t *h = nullptr;
    int rc = -1;
    // The lambda writes rc on the loop thread. Reading it on the next line relies on run returning
    // only after the lambda has finished.
    sl.run([&] { rc = Ops::server(sl.loop(), &s, 0); });
    ASSERT_EQ(rc, 0) << Ops::name;
    cl.run([&] { rc = Ops::client(cl.loop(), &h); });
    ASSERT_EQ(rc, 0);
    exchange_everything<Ops>(h);
    // The client goes first, on its own loop, while its server still stands; otherwise the loss of
    // the server would start a reconnection in the middle of the teardown.
    cl.run([&] { Ops::destroy_client(h); });
    Ops::destroy_server(s);  // from the test thread: torn down on the server's own loop
}

// Each service, client and server on two threads, meeting through the directory service.
TEST_F(InProcessDirectory, EveryOperationOfEveryServiceOnTwoThreads) {
    two_threads<slotwarden_rack_ops>();
    two_threads<slotwarden_node_ops>();
    two_threads<pqx7700_trz_srv_plugin_ops>();
}

// A client finds its server again after the server went away and came back.
TEST_F(InProcessDirectory, ReconnectAfterServerRestart) {
    using Ops = slotwarden_node_ops;
    LoopThread sl("capi-server"), cl("capi-client");
    Ops::server_t *s = nullptr;
    Ops::client_t *h = nullptr;
    int rc = -1;
    sl.run([&] { rc = Ops::server(sl.loop(), &s, 0); });
    ASSERT_EQ(rc, 0);
    uint32_t port = 0;
    // The server was activated with port 0, so the port in use is known only to the transport. It
    // is kept so that the restarted server can ask for the same one.
    sl.run([&] {
        vidl_vipc_endpoint local{};
        vipc_get_local_endpoint(slotwarden_node_server_get_transport(s), &local);
        port = local.port;
    });
    cl.run([&] { rc = Ops::client(cl.loop(), &h); });
    ASSERT_EQ(rc, 0);
    // The client may see its connection before the server has handed over its handle.
    ASSERT_TRUE(seen.wait([] { return seen.connected == 1 && seen.conn != nullptr; }));

    // A restart: the established connection goes with the server (it is the application's).
    sl.run([&] {
        // The mutex stays held across the destroy, so the destroy must not run a callback that
        // locks it. Clearing conn makes exchange_everything wait for the new server's handle
        // instead of using the dead one.
        std::lock_guard g(seen.mu);
        slotwarden_node_client_handle_destroy(static_cast<slotwarden_node_client_handle *>(seen.conn));
        seen.conn = nullptr;
    });
    Ops::destroy_server(s);
    // The client must have noticed the loss before the server returns, so that the next connect
    // counted is a real reconnection.
    ASSERT_TRUE(seen.wait([] { return seen.disconnected >= 1; }));
    sl.run([&] { rc = Ops::server(sl.loop(), &s, port); });
    ASSERT_EQ(rc, 0);
    // The reconnection waits its delay on the clock seam: move the clock instead of sleeping.
    EXPECT_TRUE(seen.wait(
        [] {
            // Each evaluation moves the clock by one second, once before the first sleep and once
            // per wake. The target is 2 because seen is not reset in between and the first
            // connection still counts.
            swd_clock_advance_ms(1000);
            return seen.connected >= 2;
        },
        10000));
    exchange_everything<Ops>(h);
    cl.run([&] { Ops::destroy_client(h); });
    Ops::destroy_server(s);
}

// A client that sends its handshake again on an established connection is closed the ordinary
// way (the server's disconnect callback, never a second connect), also once the server handle is
// gone.
TEST_F(InProcessDirectory, RepeatedHandshakeOnAnEstablishedConnection) {
    using Ops = slotwarden_rack_ops;
    LoopThread sl("capi-server"), cl("capi-client");
    Ops::server_t *s = nullptr;
    Ops::client_t *h = nullptr;
    int rc = -1;
    sl.run([&] { rc = Ops::server(sl.loop(), &s, 0); });
    ASSERT_EQ(rc, 0);
    cl.run([&] { rc = Ops::client(cl.loop(), &h); });
    ASSERT_EQ(rc, 0);
    // Sends a bare init message past the stub's own connect path, on the client's loop and with
    // the transport's mutex held around the send. The name is a parameter so the test can try
    // another service's name as well as the right one.
    auto handshake_again = [&](const char *name) {
        cl.run([&] {
            vipc_handle_t *t = slotwarden_rack_get_transport(h);
            pthread_mutex_lock(vipc_get_mutex(t));
            EXPECT_EQ(capi_send_init_msg(t, name, CAPI_INIT_MSG_ID, capi_get_unique_id_in_process(), 0x7F000001u,
                                         "0.0.1"),
                      0);
            pthread_mutex_unlock(vipc_get_mutex(t));
        });
    };
    // Both sides must be established first, or the extra message could arrive as part of the first
    // handshake.
    ASSERT_TRUE(seen.wait([] { return seen.connected == 1 && seen.server_connected == 1; }));
    // Names a different service from the one connected. The wait below wants exactly one
    // disconnect on each side.
    handshake_again("slotwarden_node");
    ASSERT_TRUE(seen.wait([] { return seen.server_disconnected == 1 && seen.disconnected == 1; }));

    // The client comes back after its delay; then the server handle goes while it is connected.
    EXPECT_TRUE(seen.wait(
        [] {
            // Moves the clock past the reconnect delay. conn is tested too, because the first
            // disconnect callback cleared it.
            swd_clock_advance_ms(1000);
            return seen.connected == 2 && seen.server_connected == 2 && seen.conn != nullptr;
        },
        10000));
    // Destroys the listening handle alone. The accepted connection has its own handle and outlives
    // it, and its disconnect callback must still raise server_disconnected to 2.
    Ops::destroy_server(s);
    handshake_again("slotwarden_rack");
    EXPECT_TRUE(seen.wait([] { return seen.server_disconnected == 2 && seen.disconnected == 2; }));
    {
        std::lock_guard g(seen.mu);
        // Two connects for two real connections: neither repeated handshake was reported as a new
        // one.
        EXPECT_EQ(seen.server_connected, 2);
    }
    cl.run([&] { Ops::destroy_client(h); });
}

// A listener that takes the connection and never says a word: the client gives up on the
// handshake after its deadline, reports it, and connects again after the reconnect delay.
// Replies of many sizes, small and large in turn, each arrive whole with their own text: nothing
// of an earlier frame's buffer or encoding shows in a later one, nor is one cut.
TEST(FrameSizes, RepliesOfChangingSizesArriveWhole) {
    // Large and small sizes alternate so that a short reply follows a long one, as 3 after 1500 or
    // 2 after 5000, where leftovers of the longer one would show. Size 0 appears twice, at the
    // start and again near the end.
    static const size_t kSizes[] = {0, 1500, 3, 300, 1900, 10, 700, 1, 2100, 40, 5000, 2, 1200, 1220, 1190, 0, 64};
    // These are static because the stub callbacks are plain function pointers and cannot capture.
    // They are cleared below so that a repeated run in the same process starts afresh.
    static std::atomic<size_t> asked{0};
    static std::vector<std::string> got;
    static std::mutex mu;
    static std::condition_variable cv;
    asked = 0;
    got.clear();
    // Text i starts at letter (i * 7) % 26 and runs on through the alphabet. Entry 2 has size 3
    // and starts at 14, giving "opq"; entry 4 starts at 28 % 26 = 2, the letter c. Neighbours
    // therefore differ from their first character, and bytes of an earlier reply cannot pass for
    // the right ones.
    auto text_of = [](size_t i) {
        std::string t(kSizes[i], 'a');
        for (size_t k = 0; k < t.size(); ++k) t[k] = char('a' + (i * 7 + k) % 26);
        return t;
    };
    // The unary plus turns the lambda into a function pointer, which the callbacks can reach as a
    // static without capturing.
    static std::string (*text)(size_t) = +text_of;
    LoopThread sl("reuse-server"), cl("reuse-client");
    slotwarden_rack_server_handle *s = nullptr;
    slotwarden_rack_handle *h = nullptr;
    uint32_t port = 0;
    sl.run([&] {
        ASSERT_EQ(slotwarden_rack_server_handle_create(&s, sl.loop(), nullptr), 0);
        slotwarden_rack_server_set_get_cardinfo_callback(s, [](slotwarden_rack_client_handle *c, vidl_get_cardinfo_msg *,
                                                               uint32_t xid) {
            // asked picks the size by order of arrival. That matches the order of got because the
            // client sends its next request only from the callback of the previous reply.
            const std::string t = text(asked++);
            vidl_cardinfo info{};
            // The record borrows the buffer of t, so t has to live until the send call has
            // returned.
            info.pid = const_cast<char *>(t.c_str());
            // A field counts as set through its presence bit, so assigning the pointer alone is
            // not enough.
            vidl_bit_set(info.present, VIDL_CARDINFO_PID_BIT);
            EXPECT_EQ(slotwarden_rack_cardinfo(c, &info, 1, 0, xid), 0);
        });
        vidl_vipc_endpoint ep{};
        vipc_endpoint_set(&ep, 0x7F000001u, 0);
        ASSERT_EQ(slotwarden_rack_server_bind(s, &ep), 0);
        // bind was given port 0 and writes the chosen port back into ep. The client connects
        // straight to it, without the directory service.
        port = ep.port;
    });
    cl.run([&] {
        ASSERT_EQ(slotwarden_rack_handle_create(&h, cl.loop(), nullptr), 0);
        // Starts the chain: the connect sends the first request, and each reply then triggers the
        // next.
        slotwarden_rack_set_connect_callback(h, [](slotwarden_rack_handle *hh, int32_t st, void *) {
            vidl_get_cardinfo req{};
            if (st == 0) {
                EXPECT_EQ(slotwarden_rack_get_cardinfo(hh, &req, nullptr), 0);
            }
        });
        slotwarden_rack_set_cardinfo_callback(h, [](slotwarden_rack_handle *hh, vidl_cardinfo_msg *m, uint8_t, int32_t,
                                                    void *) {
            std::lock_guard g(mu);
            // An absent text becomes "(none)", which keeps it apart from the empty text expected
            // for the entries of size 0.
            got.push_back(m != nullptr && m->rec.pid != nullptr ? m->rec.pid : "(none)");
            cv.notify_all();
            vidl_get_cardinfo req{};
            // Checked after the push, so the seventeenth reply sends nothing more and the chain
            // ends.
            if (got.size() < std::size(kSizes)) {
                EXPECT_EQ(slotwarden_rack_get_cardinfo(hh, &req, nullptr), 0);
            }
        });
        vidl_vipc_endpoint ep{};
        vipc_endpoint_set(&ep, 0x7F000001u, port);
        ASSERT_EQ(slotwarden_rack_connect_with_endpoint(h, &ep, nullptr), 0);
    });
    {
        std::unique_lock lk(mu);
        EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [] { return got.size() == std::size(kSizes); }));
        // Also runs after a timeout, so the replies that did arrive are still compared and the
        // index shows which one differs.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], text(i)) << i;
    }
    cl.run([&] { EXPECT_EQ(slotwarden_rack_handle_destroy(h), 0); });
    sl.run([&] { EXPECT_EQ(slotwarden_rack_server_handle_destroy(s), 0); });
}

// The listener is a plain socket that accepts and stays mute, so the handshake deadline is the one
// thing that can end the first attempt.
TEST(SilentServer, ClientGivesUpOnTheHandshakeAndTriesAgain) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t slen = sizeof sa;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    // sa was bound with port 0; this reads back the port the system chose, in network byte order,
    // which is why ntohs is applied further down.
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &slen), 0);

    // Each status given to the connect callback, in order. It borrows seen.mu as its lock, since
    // the callback runs on the client's loop.
    static std::vector<int32_t> codes;
    codes.clear();
    LoopThread cl("capi-client");
    slotwarden_rack_handle *h = nullptr;
    int rc = -1;
    cl.run([&] {
        rc = slotwarden_rack_handle_create(&h, cl.loop(), nullptr);
        if (rc != 0) return;
        slotwarden_rack_set_connect_callback(h, [](slotwarden_rack_handle *, int32_t st, void *) {
            std::lock_guard g(seen.mu);
            codes.push_back(st);
        });
        vidl_vipc_endpoint ep{};
        vipc_endpoint_set(&ep, 0x7F000001u, ntohs(sa.sin_port));
        rc = slotwarden_rack_connect_with_endpoint(h, &ep, nullptr);
    });
    ASSERT_EQ(rc, 0);
    // Moves the clock on, in steps, until a connection arrives; its descriptor, or -1.
    auto next_connection = [&] {
        // Polls before it advances, so the clock stops moving as soon as a connection is waiting.
        // At 5 ms of polling per step, 400 steps take about 2 seconds of real time and move the
        // clock by 400 * 250 ms = 100 seconds.
        for (int i = 0; i < 400; ++i) {
            pollfd p{lfd, POLLIN, 0};
            if (poll(&p, 1, 5) == 1) return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            swd_clock_advance_ms(250);
        }
        return -1;
    };
    // Kept open until the end: closing it would give the client a lost connection in place of a
    // timeout.
    int first = next_connection();
    ASSERT_GE(first, 0);
    int second = next_connection();  // the deadline, then the delay, passed on the clock seam
    EXPECT_GE(second, 0);
    cl.run([&] {
        std::lock_guard g(seen.mu);
        // Exactly one entry: the first attempt failed with the timeout, and the second has
        // reported nothing yet because the clock stood still once it arrived.
        EXPECT_EQ(codes, std::vector<int32_t>{-ETIMEDOUT});
        EXPECT_EQ(slotwarden_rack_get_error_code(h), -ETIMEDOUT);
    });
    cl.run([&] { EXPECT_EQ(slotwarden_rack_handle_destroy(h), 0); });
    for (int fd : {first, second, lfd})
        if (fd >= 0) close(fd);
}

// ---- two processes ------------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string> &args) {
    // The pointers refer to the strings in args, which outlive the call; the array must end with a
    // null. args needs at least the program, given as a path, since posix_spawn does not search
    // PATH.
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The child inherits environ, and with it the SWD_DS_SOCKET set by the test. Failure gives -1,
    // which stop ignores.
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// Ends a child and waits for it, so no zombie stays behind. The guard matters because kill takes 0
// as the caller's process group and -1 as every process it may signal.
void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
}

std::string self_path() {
    char buf[4096];
    // readlink does not terminate the buffer, so the string is built from the returned length. A
    // failure yields an empty string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The server of every service in a process of its own, answering as the threads test expects.
int serve_forever() {
    // Set before the servers are activated, because their connect callbacks read it on the first
    // client.
    peer_mode = true;
    levm_t *loop = levm_create("capi-peer", 0);
    if (loop == nullptr) return 1;
    slotwarden_rack_ops::server_t *rs = nullptr;
    slotwarden_node_ops::server_t *ns = nullptr;
    pqx7700_trz_srv_plugin_ops::server_t *ts = nullptr;
    // All three servers share one loop. They are activated in turn and the first failure ends the
    // process with code 2, as against 1 for a loop that could not be made.
    if (slotwarden_rack_ops::server(loop, &rs, 0) != 0 || slotwarden_node_ops::server(loop, &ns, 0) != 0 ||
        pqx7700_trz_srv_plugin_ops::server(loop, &ts, 0) != 0)
        return 2;
    // Holds the process here while the servers work; the test ends it with SIGTERM through stop.
    levm_block(loop);
    return 0;
}

// Every request answered and every server message received, from a server in another process.
template <class Ops>
void from_peer(LoopThread &cl) {
    seen.reset();
    typename Ops::client_t *h = nullptr;
    int rc = -1;
    cl.run([&] { rc = Ops::client(cl.loop(), &h); });
    ASSERT_EQ(rc, 0);
    // conn is not part of this wait: the server's connect callback sets it in the peer's memory,
    // so here it stays null. The time allowed also covers a peer that is still starting.
    ASSERT_TRUE(seen.wait([] { return seen.connected >= 1; })) << Ops::name;
    Ops::client_sends(h);
    EXPECT_TRUE(seen.wait([] {
        // Only at_client can be checked, as at_server is counted in the other process. The ids
        // cover both the replies to the client's requests and what the server sends by itself in
        // peer mode.
        for (uint32_t id = 1; id <= Ops::s2c; ++id)
            if (seen.at_client[id] == 0) return false;
        return true;
    })) << Ops::name;
    cl.run([&] { Ops::destroy_client(h); });
}

TEST(TwoProcesses, EveryServiceThroughTheDirectoryDaemon) {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char dir[] = "/tmp/capi_loopXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string sock = std::string(dir) + "/dsd.sock";
    // Has to come before both spawns and the first client call, so that this process and the peer
    // look for the daemon at the same socket.
    setenv("SWD_DS_SOCKET", sock.c_str(), 1);
    pid_t dsd = spawn({SWD_DSD_PROGRAM, "--socket", sock});
    ASSERT_GT(dsd, 0);
    // Gives the daemon up to 500 * 10 ms = 5 seconds to create its socket, since the peer's
    // servers register through it as soon as they start.
    for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; ++i) usleep(10000);
    pid_t peer = spawn({self_path(), "--serve"});
    ASSERT_GT(peer, 0);

    LoopThread cl("capi-client");
    from_peer<slotwarden_rack_ops>(cl);
    from_peer<slotwarden_node_ops>(cl);
    from_peer<pqx7700_trz_srv_plugin_ops>(cl);
    // The peer is stopped before the daemon it is registered with. The socket is then removed
    // before its directory, because rmdir takes only an empty one.
    stop(peer);
    stop(dsd);
    unlink(sock.c_str());
    rmdir(dir);
}

}  // namespace

int main(int argc, char **argv) {
    // Tested before the test framework sees the arguments, so the peer serves and never runs the
    // tests, which would start further peers.
    if (argc > 1 && strcmp(argv[1], "--serve") == 0) return serve_forever();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
