// The diagnostics stand-in's local socket: clients of another process (here: of this one, over the
// socket) reach the named service instance they connect to, get their answers and notifications,
// and a client that sends garbage is dropped without harm to the others.
#include "vdui.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>

#include "levm.h"
#include "vtrace.h"

namespace {

// What the callbacks saw, per server (0: unnamed, 1: "PWR").
struct Seen {
    // Atomics, because the servers' callbacks add to these on the loop threads while the test
    // thread reads them.
    std::atomic<int> connects{0}, disconnects{0}, registers{0}, configs{0}, errors{0};
};
// Indexed by the callbacks' template argument. The servers live for the whole suite, so these
// counts carry over from test to test; a test takes a count first and checks the difference, never
// an absolute number.
Seen seen[2];
vdui_server_t *servers[2];


// These callbacks take no argument that says which server called, so the server's index is a
// template parameter: each server gets its own instantiation and counts into its own slot.
template <int I> void on_connect(vdui_client_t *, int) { seen[I].connects++; }
template <int I> void on_disconnect(vdui_client_t *, int) { seen[I].disconnects++; }
template <int I> void on_error(vdui_server_t *, int code) {
    // Other codes are ignored, so the count rises only for protocol errors and can be compared
    // exactly.
    if (code == EPROTO) seen[I].errors++;
}
template <int I> void on_register(vdui_client_t *c, const vdui_eid_register_req_t *q, uint32_t id) {
    // Counted before the request is judged, so a refused registration counts too.
    seen[I].registers++;
    // Accepts exactly one entity type, 8 on the unnamed server and 5 on "PWR". A missing request
    // or list, or a second type, is answered with -1.
    const bool ok = q && q->types && q->n_types == 1 && q->types[0] == (I == 0 ? 8u : 5u);
    vdui_resp_eid_register(c, nullptr, 1, ok ? 0 : -1, id);
}
// Answers every EID with 0 and sends one record per EID with the poll interval as its value.
template <int I> void on_config(vdui_client_t *c, const vdui_config_polling_t *m, uint32_t id) {
    seen[I].configs++;
    int32_t results[8] = {};
    vdui_sensor_data_t d[8] = {};
    // Capped at the size of the local arrays; EIDs past the eighth are neither answered nor
    // reported.
    const uint32_t n = m->n_eids < 8 ? m->n_eids : 8;
    // The offset tells the servers apart: an interval of 7 comes back as 7 from the unnamed server
    // and as 107 from "PWR".
    for (uint32_t i = 0; i < n; i++) d[i].eid = m->eids[i], d[i].value = m->intervals[i] + 100 * I;
    // The answer goes out before the notifications, the order in which the test reads them.
    vdui_resp_eid_config_polling(c, results, m->eids, n, 0, id);
    vdui_notify_sensor_data(c, d, n);
    if (I == 1) {  // the power service also reports an LED
        vdui_led_data_t led{};
        led.eid = m->eids[0];
        led.state = 3;
        vdui_notify_led_data(c, &led, 1);
    }
}

// FPD information: result and running major version the EID's index, and a note when the list was
// missing.
std::atomic<int> fpga_lists_missing{0};
void on_get_fpga(vdui_client_t *c, const vdui_fpga_info_req_t *m, uint32_t id) {
    // Counts lists that arrive as null, so a test can tell a missing list kept as missing from one
    // turned into an empty list.
    if (!m->eids) fpga_lists_missing++;
    int32_t results[4] = {};
    vdui_fpga_data_t d[4] = {};
    const uint32_t n = m->count < 4 ? m->count : 4;
    // The index goes into both the result and the record, so the client can check that the two
    // arrays stay in step: index 9 gives result 9 and major version 9.
    for (uint32_t i = 0; i < n; i++) d[i].eid = m->eids[i], d[i].run_major = results[i] = m->eids[i].index;
    vdui_resp_get_fpga_info(c, d, results, n, m->eids ? 0 : -8, id);
}
// An FPD request: each item's result its operation, the first item's path as the text, then a
// status report per item with its minor version as progress.
void on_set_fpga(vdui_client_t *c, const vdui_fpga_set_req_t *m, uint32_t id) {
    // Either list missing refuses the whole request. The early return also means that no status
    // report follows the answer.
    if (!m->items || !m->ops) {
        vdui_resp_set_fpga_info(c, nullptr, nullptr, 0, "no lists", -8, id);
        return;
    }
    int32_t results[4] = {};
    vdui_eid_t eids[4] = {};
    const uint32_t n = m->n_items < 4 ? m->n_items : 4;
    // An item without an operation of its own gets 0 rather than a read past the end of ops.
    // Operations 12 and 11 for two items give results 12 and 11.
    for (uint32_t i = 0; i < n; i++) eids[i] = m->items[i].eid, results[i] = int32_t(i < m->n_ops ? m->ops[i] : 0);
    vdui_resp_set_fpga_info(c, eids, results, n, m->items[0].path, 0, id);
    for (uint32_t i = 0; i < n; i++) {
        vdui_fpga_data_t d{};
        d.eid = eids[i];
        d.state = 3;
        d.has_progress = 1;
        // The minor version comes back as progress, which lets the test match each report to its
        // item.
        d.progress = uint32_t(m->items[i].minor);
        vdui_notify_fpga_data(c, &d, 1);
    }
}

// LED states: each LED's result its index and its state ten times that; a missing list is refused.
std::atomic<uint32_t> led_count_seen{0};
void on_led_info(vdui_client_t *c, const vdui_sensor_info_query_t *q, uint32_t id) {
    // Stored before the list is looked at, so the count of a refused query can be checked as well.
    led_count_seen = q->count;
    if (!q->eids) {
        vdui_resp_get_led_info(c, nullptr, nullptr, 0, -8, id);
        return;
    }
    int32_t results[4] = {};
    vdui_led_data_t d[4] = {};
    const uint32_t n = q->count < 4 ? q->count : 4;
    for (uint32_t i = 0; i < n; i++) d[i].eid = q->eids[i], results[i] = q->eids[i].index, d[i].state = 10u * q->eids[i].index;
    vdui_resp_get_led_info(c, d, results, n, 0, id);
}
// Debug operation 4 succeeds; any other is refused with a text naming it.
void on_debug(vdui_client_t *c, const vdui_debug_oper_t *m, uint32_t id) {
    vdui_debug_oper_answer_t a{};
    a.op = m->op;
    // The refusal is carried by the operation's own status and text; the answer as a whole still
    // reports 0. For operation 4 the zeroed record already means success without a text.
    if (m->op != 4) {
        a.status = 9, a.has_text = 1;
        snprintf(a.text, sizeof a.text, "unknown %u", m->op);
    }
    vdui_resp_set_debug_oper(c, &a, 1, 0, id);
}

// Builds and activates one server on the given loop, or returns null when it cannot be created.
// The instance name must be set before activation, since an active server refuses a new one, and
// the callbacks are in place before the first client can connect.
template <int I> vdui_server_t *make_server(levm_t *loop, const char *instance) {
    vdui_server_t *s = vdui_server_handle_create(loop);
    if (!s) return nullptr;
    if (instance) {
        EXPECT_EQ(0, vdui_server_set_service_instance(s, instance));
    }
    vdui_server_set_connect_callback(s, on_connect<I>);
    vdui_server_set_disconnect_callback(s, on_disconnect<I>);
    vdui_server_set_error_callback(s, on_error<I>);
    vdui_server_set_eid_register_callback(s, on_register<I>);
    vdui_server_set_eid_config_polling_callback(s, on_config<I>);
    // Only "PWR" handles these requests, so the tests for them connect to that instance.
    if (I == 1) {
        vdui_server_set_get_fpga_info_callback(s, on_get_fpga);
        vdui_server_set_set_fpga_info_callback(s, on_set_fpga);
        vdui_server_set_get_led_info_callback(s, on_led_info);
        vdui_server_set_set_debug_oper_callback(s, on_debug);
    }
    // Static, so that the pairs outlive this call whether or not activation copies them.
    static const vdui_attr_pair_t pairs[] = {{0, 12}, {1, 3}, {2, 1}};
    const vdui_activate_params_t p{I == 0 ? "127.0.0.1" : "10.0.2.1", 3, 3, pairs};
    EXPECT_EQ(0, vdui_server_activate(s, &p));
    return s;
}

// Polls a condition that another thread brings about, for about 5 seconds (500 waits of 10 ms),
// and returns as soon as it holds. The call after the loop gives the last wait its check.
template <typename F> bool soon(F f) {
    for (int i = 0; i < 500; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// Two servers shared by all tests of the suite, each on its own loop and thread, with their
// sockets in a private temporary directory.
class VduiSocket : public ::testing::Test {
protected:
    // The run directory and the process name are set before the servers are activated, because the
    // socket paths are made from them. The loops start last, so no callback can run while a server
    // is still being set up.
    static void SetUpTestSuite() {
        // A writable array, as mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/vdui_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("SWD_RUN_DIR", dir_.c_str(), 1);
        vtrace_set_process_name("vduitest");
        for (int i = 0; i < 2; i++) loops_[i] = levm_create(i ? "vdui_pwr" : "vdui_node", 0);
        servers[0] = make_server<0>(loops_[0], nullptr);
        servers[1] = make_server<1>(loops_[1], "PWR");
        // The index is captured by value: the thread may first read it after the loop has moved
        // on.
        for (int i = 0; i < 2; i++) threads_[i] = std::thread([i] { levm_block(loops_[i]); });
    }
    // Each loop is stopped and its thread joined before its server is destroyed, so no callback
    // can be running then; the server goes before the loop it was created on.
    static void TearDownTestSuite() {
        for (int i = 0; i < 2; i++) {
            levm_exit_from_block(loops_[i], 0);
            threads_[i].join();
            vdui_server_handle_destroy(servers[i]);
            levm_destroy(loops_[i]);
        }
        // Removes the directory only if it is empty, hence after the servers are gone.
        rmdir(dir_.c_str());
        unsetenv("SWD_RUN_DIR");
    }
    // The process name here must be the one given to vtrace_set_process_name in the set-up, or the
    // path would not be the servers' own.
    static std::string path(const char *instance) {
        char buf[256];
        EXPECT_EQ(0, vdui_service_socket_path(dir_.c_str(), "vduitest", instance, buf, sizeof buf));
        return buf;
    }
    static std::string dir_;
    static levm_t *loops_[2];
    static std::thread threads_[2];
};
std::string VduiSocket::dir_;
levm_t *VduiSocket::loops_[2];
std::thread VduiSocket::threads_[2];

TEST_F(VduiSocket, EachInstanceHasItsSocketAndItsClients) {
    EXPECT_EQ(dir_ + "/vdui_vduitest.sock", path(nullptr));
    EXPECT_EQ(dir_ + "/vdui_vduitest_PWR.sock", path("PWR"));
    ASSERT_STREQ(path(nullptr).c_str(), vdui_server_socket_path(servers[0]));
    ASSERT_STREQ(path("PWR").c_str(), vdui_server_socket_path(servers[1]));
    // Taken before the connections are opened, so registrations from earlier tests do not count.
    const int before[2] = {seen[0].registers.load(), seen[1].registers.load()};
    vdui_conn_t *node = vdui_conn_open(path(nullptr).c_str()), *pwr = vdui_conn_open(path("PWR").c_str());
    ASSERT_TRUE(node && pwr);
    EXPECT_EQ(0, vdui_conn_register(node, 5000));
    // The power service takes entity type 5: the sensor service's registration is refused there.
    EXPECT_EQ(-1, vdui_conn_register(pwr, 5000));
    const uint32_t types[] = {5}, second[] = {1};
    const vdui_eid_register_req_t req{1, 1, types, 1, second};
    EXPECT_EQ(0, vdui_conn_register_req(pwr, &req, 5000));
    EXPECT_EQ(before[0] + 1, seen[0].registers.load());
    // Two more, the refused registration and the accepted one.
    EXPECT_EQ(before[1] + 2, seen[1].registers.load());

    // A request's answer, then the notification it caused, each from the instance asked.
    vdui_eid_t eids[2] = {};
    eids[0].index = 1, eids[1].index = 2;
    const uint32_t intervals[2] = {1, 7}, deltas[2] = {1, 1};
    // A value no callback sends, so a result left unwritten shows up as a failure.
    int32_t results[2] = {-9, -9};
    for (vdui_conn_t *c : {node, pwr}) {
        EXPECT_EQ(0, vdui_conn_config_polling(c, 3, eids, intervals, deltas, 2, results, 5000));
        EXPECT_EQ(0, results[0]);
        EXPECT_EQ(0, results[1]);
        vdui_sensor_data_t d[4] = {};
        ASSERT_EQ(2, vdui_conn_next_data(c, d, 4, 5000));
        EXPECT_EQ(2u, d[1].eid.index);
        EXPECT_EQ(c == node ? 7u : 107u, d[1].value);
    }
    vdui_led_data_t led[2] = {};
    // The LED report was sent after the sensor data on the same connection, and is asked for by
    // its kind.
    EXPECT_EQ(1, vdui_conn_next_notice(pwr, VDUI_NOTICE_LED, led, sizeof led[0], 2, 5000));
    EXPECT_EQ(3u, led[0].state);
    // The unnamed server sends no LED report, so this wait is expected to run out; it is short for
    // that reason.
    EXPECT_EQ(0, vdui_conn_next_notice(node, VDUI_NOTICE_LED, led, sizeof led[0], 2, 50));
    // Read before the closes, since the servers may notice a closed connection at once.
    const int gone[2] = {seen[0].disconnects.load(), seen[1].disconnects.load()};
    vdui_conn_close(pwr);
    vdui_conn_close(node);
    // The disconnects are counted on the loop threads some time after the close returns. Waiting
    // for them also keeps a late one out of the counts a following test takes.
    for (int i = 0; i < 2; i++) EXPECT_TRUE(soon([&] { return seen[i].disconnects.load() == gone[i] + 1; })) << i;
}

// The FPD requests over the socket: the lists as sent (a missing one stays missing), the answers'
// records, results and text, and the status reports as notifications of their kind.
TEST_F(VduiSocket, FpdRequestsAndStatusReports) {
    vdui_conn_t *c = vdui_conn_open(path("PWR").c_str());
    ASSERT_NE(nullptr, c);
    vdui_eid_t eids[2] = {};
    eids[0].index = 7, eids[1].index = 9;
    vdui_fpga_data_t d[2] = {};
    int32_t results[2] = {-1, -1};
    EXPECT_EQ(0, vdui_conn_get_fpga_info(c, eids, 2, d, results, 5000));
    EXPECT_EQ(7, results[0]);
    EXPECT_EQ(9, results[1]);
    EXPECT_EQ(9u, d[1].eid.index);
    EXPECT_EQ(9u, d[1].run_major);
    const int missing = fpga_lists_missing.load();
    EXPECT_EQ(-8, vdui_conn_get_fpga_info(c, nullptr, 0, nullptr, nullptr, 5000));
    // No wait is needed: the callback counts the missing list before it sends the answer just
    // received.
    EXPECT_EQ(missing + 1, fpga_lists_missing.load());

    vdui_fpga_set_item_t items[2] = {};
    for (int i = 0; i < 2; i++) {
        items[i].eid = eids[i];
        items[i].minor = 40 + i;
    }
    snprintf(items[0].path, sizeof items[0].path, "/images/pm.gz");
    const uint32_t ops[2] = {12, 11};
    // Starts with other text, so the comparison below proves that the answer's text was copied in.
    char text[64] = "unchanged";
    const vdui_fpga_set_req_t req{2, items, 2, ops};
    EXPECT_EQ(0, vdui_conn_set_fpga_info(c, &req, results, text, sizeof text, 5000));
    EXPECT_EQ(12, results[0]);
    EXPECT_EQ(11, results[1]);
    EXPECT_STREQ("/images/pm.gz", text);
    // Each item gets a notification of its own with one record, in the order of the items, so
    // progress 40 comes first and then 41.
    for (int i = 0; i < 2; i++) {
        vdui_fpga_data_t r{};
        ASSERT_EQ(1, vdui_conn_next_notice(c, VDUI_NOTICE_FPGA, &r, sizeof r, 1, 5000)) << i;
        EXPECT_EQ(eids[i].index, r.eid.index);
        EXPECT_EQ(3u, r.state);
        EXPECT_EQ(uint32_t(40 + i), r.progress);
    }
    // The items are there but the operations are null, which is enough for the refusal.
    const vdui_fpga_set_req_t no_ops{2, items, 0, nullptr};
    EXPECT_EQ(-8, vdui_conn_set_fpga_info(c, &no_ops, nullptr, text, sizeof text, 5000));
    EXPECT_STREQ("no lists", text);
    // The two earlier reports have been read, so silence here shows that the refused request
    // caused none.
    EXPECT_EQ(0, vdui_conn_next_notice(c, VDUI_NOTICE_FPGA, d, sizeof d[0], 2, 50));
    vdui_conn_close(c);
}

// The power service's LED and debug requests over the socket: the EIDs and count as sent (a
// missing list stays missing), the answers' records, results, status and text.
TEST_F(VduiSocket, LedAndDebugRequests) {
    vdui_conn_t *c = vdui_conn_open(path("PWR").c_str());
    ASSERT_NE(nullptr, c);
    vdui_eid_t eids[2] = {};
    eids[0].index = 2, eids[1].index = 3;
    vdui_led_data_t d[2] = {};
    int32_t results[2] = {-1, -1};
    EXPECT_EQ(0, vdui_conn_get_led_info(c, eids, 2, d, results, 5000));
    EXPECT_EQ(2, results[0]);
    EXPECT_EQ(3, results[1]);
    EXPECT_EQ(3u, d[1].eid.index);
    EXPECT_EQ(30u, d[1].state);
    // A count of 3 with no list: the count has to reach the callback although there are no EIDs to
    // go with it.
    EXPECT_EQ(-8, vdui_conn_get_led_info(c, nullptr, 3, nullptr, nullptr, 5000));
    EXPECT_EQ(3u, led_count_seen.load());

    struct {
        uint32_t op;
        int32_t status;
        const char *text;
    } const cases[] = {{4, 0, ""}, {7, 9, "unknown 7"}};
    for (const auto &k : cases) {
        vdui_debug_oper_answer_t a{};
        const vdui_debug_oper_t m{k.op};
        // The call returns 0 for the refused operation too; its refusal shows in the status, 9.
        EXPECT_EQ(0, vdui_conn_set_debug_oper(c, &m, &a, 5000)) << k.op;
        EXPECT_EQ(k.op, a.op);
        EXPECT_EQ(k.status, a.status) << k.op;
        EXPECT_EQ(k.status != 0, a.has_text != 0) << k.op;
        EXPECT_STREQ(k.text, a.text) << k.op;
    }
    vdui_conn_close(c);
}

// A frame of the words given, then that many zero bytes, with its length in front.
std::string vdui_frame(std::initializer_list<uint32_t> words, size_t zeros = 0) {
    std::string body;
    for (uint32_t w : words) body.append(reinterpret_cast<const char *>(&w), sizeof w);
    body.append(zeros, '\0');
    // The length covers the body only, not its own four bytes: two words and 2 zeros give a length
    // of 10 in a frame of 14 bytes.
    const uint32_t len = uint32_t(body.size());
    return std::string(reinterpret_cast<const char *>(&len), sizeof len) + body;
}

// Each bad frame comes over a connection of its own while a well-behaved client stays connected;
// that client must still be served at the end.
TEST_F(VduiSocket, GarbageDropsOnlyThatClient) {
    vdui_conn_t *good = vdui_conn_open(path(nullptr).c_str());
    ASSERT_NE(nullptr, good);
    // The good client is closed only after the checks, so every disconnect counted from here on
    // belongs to a bad frame.
    const int errors = seen[0].errors.load(), gone = seen[0].disconnects.load();
    // The byte strings are given with their lengths, as a zero byte would otherwise end them
    // early. The LED query counts 2 LEDs but lists 1; the debug operation has 2 bytes where a
    // 32-bit number is due.
    struct Frame {
        const char *what;
        std::string bytes;
    } frames[] = {
        {"a length beyond any frame", std::string("\xff\xff\xff\x7f", 4)},
        {"an unknown kind", std::string("\x08\0\0\0\x63\0\0\0\x01\0\0\0", 12)},
        {"a list longer than its frame", std::string("\x14\0\0\0\x03\0\0\0\x01\0\0\0\x03\0\0\0\x01\0\0\0\xff\xff\0\0", 24)},
        {"an LED query naming fewer LEDs than it counts", vdui_frame({7, 1, 2, 1, 1}, sizeof(vdui_eid_t))},
        {"a debug operation cut short", vdui_frame({8, 1}, 2)},
    };
    int n = 0;
    for (const Frame &f : frames) {
        // A plain socket, so that the bytes reach the server exactly as written here.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path(nullptr).c_str());
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a)) << f.what;
        ASSERT_EQ(ssize_t(f.bytes.size()), write(fd, f.bytes.data(), f.bytes.size())) << f.what;
        n++;
        // The count is cumulative, so each frame must have caused exactly one disconnect by now.
        EXPECT_TRUE(soon([&] { return seen[0].disconnects.load() == gone + n; })) << f.what;
        char c;
        // End of file, with no answer sent before it.
        EXPECT_EQ(0, read(fd, &c, 1)) << f.what << ": the server closed it";
        close(fd);
    }
    // One protocol error for each frame: the server dropped these clients for what they sent, not
    // because they hung up.
    EXPECT_EQ(errors + n, seen[0].errors.load());
    EXPECT_EQ(0, vdui_conn_register(good, 5000));
    vdui_conn_close(good);
}

// The loop is never run here: setting names, activating and deactivating all give their result
// directly from the call.
TEST(Vdui, InstanceNamesAndActivationChecked) {
    levm_t *loop = levm_create("vdui_names", 0);
    vdui_server_t *s = vdui_server_handle_create(loop);
    ASSERT_NE(nullptr, s);
    // The name becomes part of the socket's file name, so path separators and spaces are refused,
    // and so is a name of 34 characters.
    for (const char *bad : {"", "a/b", "../x", "with space", "0123456789012345678901234567890123"})
        EXPECT_EQ(EINVAL, vdui_server_set_service_instance(s, bad)) << bad;
    // Null is refused here, although vdui_service_socket_path takes it to mean the unnamed
    // instance.
    EXPECT_EQ(EINVAL, vdui_server_set_service_instance(s, nullptr));
    EXPECT_EQ(0, vdui_server_set_service_instance(s, "node-2_a"));
    // Only a numeric IPv4 address of four parts is accepted: not a host name, an IPv6 address, or
    // three or five parts.
    for (const char *bad : {"localhost", "127.0.0", "::1", "1.2.3.4.5"}) {
        const vdui_activate_params_t p{bad, 3, 0, nullptr};
        EXPECT_EQ(EINVAL, vdui_server_activate(s, &p)) << bad;
    }
    // The refused attempts leave the server inactive and still usable.
    const vdui_activate_params_t p{"192.0.2.7", 1, 0, nullptr};
    EXPECT_EQ(0, vdui_server_activate(s, &p));
    EXPECT_EQ(0, vdui_server_activate(s, &p));  // already active: nothing to do
    EXPECT_EQ(EBUSY, vdui_server_set_service_instance(s, "other"));
    EXPECT_EQ(0, vdui_server_deactivate(s));
    // A deactivated server can be activated again with the same parameters.
    EXPECT_EQ(0, vdui_server_activate(s, &p));
    // Destroyed while still active, with no deactivation first, and before its loop.
    vdui_server_handle_destroy(s);
    levm_destroy(loop);
    char buf[16];
    // The directory alone is 15 characters, which with the terminator fills the 16 bytes, so the
    // file name cannot fit; the call reports that rather than giving a shortened path.
    EXPECT_EQ(ENAMETOOLONG, vdui_service_socket_path("/tmp/a/long/dir", "proc", "PWR", buf, sizeof buf));
    EXPECT_EQ(EINVAL, vdui_service_socket_path("", "proc", nullptr, buf, sizeof buf));
}

} // namespace
