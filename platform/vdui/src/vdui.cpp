// Diagnostics-service stand-in: servers told apart by their instance name, each with its clients
// on a local stream socket in the process's run directory, or driven in-process by tests (answers
// captured).
#include "vdui.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "swd_standin.h"
#include "vdui_wire.h"
#include "vtrace.h"

// Carries diagnostics requests from clients to a server's callbacks and the answers back. A socket
// client is accepted, checked and read on the server's loop; dispatch decodes each body and calls
// the matching callback. An in-process client instead goes through request and deliver, which run
// the callback on that loop or at once. The callback answers with a vdui_resp_* or vdui_notify_*
// call, which either writes to the client's socket or appends to the captures that tests read
// back. A server must be active before clients can reach it, and its callbacks should be set by
// then, as requests without one go unanswered.
struct vdui_client;

struct vdui_server {
    levm_t *loop;
    // Set once activation has succeeded, even when no socket was opened; deliver drops in-process
    // requests while it is false.
    bool active;
    vdui_conn_cb connect, disconnect;
    vdui_error_cb error;
    vdui_register_cb reg, unreg;
    vdui_config_polling_cb config;
    vdui_set_sensor_info_cb set_info;
    vdui_get_sensor_info_cb get_info;
    vdui_test_oper_cb test_oper;
    vdui_get_sensor_info_cb led_info;
    vdui_debug_oper_cb debug_oper;
    vdui_get_fpga_info_cb get_fpga;
    vdui_set_fpga_info_cb set_fpga;
    std::string instance;  // "" for the process's unnamed service
    int listen_fd = -1;
    std::string sock_path;
    std::vector<vdui_client *> socket_clients;  // on the server's loop only
};

struct vdui_client {
    // From 1 for in-process clients, where it keys the captures and injected failures; 0 for
    // socket clients.
    int number;
    long pid;
    int fd = -1;                 // a socket client; -1: driven in-process
    vdui_server *srv = nullptr;  // a socket client's server
    vdui_wire::Splitter in;
};

namespace {

// Guards the client tables, the captures and the injected failures. Callbacks are run without
// holding it: an answer given inside a callback takes it again in capture or notify, and a
// std::mutex locked twice by one thread deadlocks.
std::mutex mu;
vdui_server_t *server = nullptr;       // the one the vdui_fake_* requests reach
std::vector<vdui_server_t *> servers;  // every live handle
std::vector<vdui_client *> clients;  // by number - 1; kept until reset so handles stay valid
// When not 0, activation returns this value; it stays in force until changed or reset.
int activate_rc = 0;
// Not cleared by vdui_fake_reset, so a test that turns it on has to turn it off itself.
bool run_inline = false;
// Client number to the count of sends still to fail.
std::map<int, int> send_failures;
std::vector<vdui_fake_resp_t> resps;
std::map<int, unsigned> notifies, reapplies;
std::map<int, std::vector<vdui_sensor_data_t>> data;
std::map<int, std::vector<vdui_led_data_t>> led_data;
std::map<int, std::vector<vdui_module_data_t>> module_data;
std::map<int, std::vector<vdui_fpga_data_t>> fpga_data;
// Lets on_client tell whether the pointer it was handed still names a client before it reads
// through it.
std::set<vdui_client *> live_socket_clients;

vdui_client *client_of(int n) {
    std::lock_guard<std::mutex> g(mu);
    // Numbers start at 1 and the vector at 0, so client 3 is clients[2]. Number 0, a negative one
    // or one past the end gives nullptr.
    return n >= 1 && size_t(n) <= clients.size() ? clients[size_t(n) - 1] : nullptr;
}

// One hand-over between threads. It lives on the stack of the thread waiting in deliver, so that
// thread must not leave before run_call has finished with it.
struct Call {
    std::function<void()> fn;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

void run_call(void *arg) {
    auto *c = static_cast<Call *>(arg);
    c->fn();
    // Both the flag and the notification happen under the lock. The waiter destroys this object as
    // soon as it sees done, and it cannot see it before the lock is released, so the condition
    // variable still exists while it is notified.
    std::lock_guard<std::mutex> g(c->m);
    c->done = true;
    c->cv.notify_all();
}

// Runs fn on the server's loop and waits for it.
void deliver(std::function<void()> fn) {
    vdui_server_t *s = server;
    // Without a selected, active server the request is dropped silently; the caller learns of it
    // only from the missing capture.
    if (!s || !s->active) return;
    // On the loop's own thread, queueing and waiting would deadlock: the thread that has to run
    // the item would be the one blocked here.
    if (run_inline || levm_on_loop_thread(s->loop)) {
        fn();
        return;
    }
    Call c;
    c.fn = std::move(fn);
    // The queue gets the address of a local. If queueing fails nothing will signal it, so waiting
    // would last forever; the request is given up instead.
    if (levm_delayed_ev_item_enqueue(s->loop, run_call, &c) != 0) return;
    std::unique_lock<std::mutex> g(c.m);
    // The predicate covers both a spurious wakeup and a callback that finished before the wait
    // began.
    c.cv.wait(g, [&] { return c.done; });
}

int send_result(vdui_client_t *c) {
    if (!c) return EINVAL;
    if (c->fd >= 0) return 0;
    std::lock_guard<std::mutex> g(mu);
    auto it = send_failures.find(c->number);
    if (it != send_failures.end() && it->second > 0) {
        // Each attempt uses up one failure: with a count of 2, two sends return EIO and the third
        // goes through. A failed send leaves no capture.
        it->second--;
        return EIO;
    }
    return 0;
}

bool on_socket(const vdui_client_t *c) { return c && c->fd >= 0; }

// The parts of an answer to a socket client; NULL parts are left out.
struct AnswerParts {
    const int32_t *results = nullptr;
    const vdui_eid_t *eids = nullptr;
    const void *records = nullptr;
    uint32_t record_size = 0, n_records = 0;
    const char *text = nullptr;
};

// An answer to a socket client: the request's kind, result, count, then the parts given.
int send_answer(vdui_client_t *c, uint32_t kind, int result, uint32_t req_id, uint32_t n, const AnswerParts &p) {
    vdui_wire::Writer w(vdui_wire::RESPONSE, req_id);
    // The reader has to take the fields in this same order. The flags come before the optional
    // parts because they alone tell which of those follow.
    w.u32(kind);
    // A negative result travels as its two's complement, -1 as 0xFFFFFFFF, and is turned back by a
    // cast to a signed type.
    w.u32(uint32_t(result));
    w.u32(n);
    const bool records = p.records && p.record_size;
    uint32_t flags = 0;
    if (p.results) flags |= vdui_wire::HAS_RESULTS;
    if (p.eids) flags |= vdui_wire::HAS_EIDS;
    if (records) flags |= vdui_wire::HAS_RECORDS;
    if (p.text) flags |= vdui_wire::HAS_TEXT;
    w.u32(flags);
    // The length is not sent again for results and EIDs: both hold n entries, so an answer must
    // pass arrays at least as long as the count it states.
    if (p.results) w.bytes(p.results, sizeof *p.results * n);
    if (p.eids) w.bytes(p.eids, sizeof *p.eids * n);
    if (records) {
        // Records carry their own size and count, since an answer may state a count n and still
        // bring a single record, as the test and debug operations do.
        w.u32(p.record_size);
        w.u32(p.n_records);
        w.bytes(p.records, size_t(p.record_size) * p.n_records);
    }
    if (p.text) {
        // The text goes out cut to kMaxText and without its terminator; the length before it marks
        // the end.
        const uint32_t len = uint32_t(strnlen(p.text, vdui_wire::kMaxText));
        w.u32(len);
        w.bytes(p.text, len);
    }
    return w.send_to(c->fd);
}

// Records of a notification to a socket client.
int send_notice(vdui_client_t *c, uint32_t notice, const void *records, uint32_t size, uint32_t n) {
    vdui_wire::Writer w(vdui_wire::NOTICE, 0);
    w.u32(notice);
    w.u32(size);
    w.u32(n);
    w.bytes(records, size_t(size) * n);
    return w.send_to(c->fd);
}

int capture(vdui_client_t *c, const char *kind, int result, uint32_t req_id, const int32_t *results, uint32_t n,
            const std::function<void(vdui_fake_resp_t &)> &more = nullptr) {
    // Comes first because it also rejects a null client, which the lines below would read through,
    // and because an injected failure must leave nothing captured.
    if (int rc = send_result(c)) return rc;
    vdui_fake_resp_t r{};
    if (more) more(r);
    r.client = c->number;
    snprintf(r.kind, sizeof r.kind, "%s", kind);
    r.result = result;
    r.req_id = req_id;
    r.n = n;
    // n keeps the full count while the array holds 64 entries at most: an answer of 100 results is
    // captured with n = 100 and its first 64 results.
    for (uint32_t i = 0; results && i < n && i < 64; i++) r.results[i] = results[i];
    std::lock_guard<std::mutex> g(mu);
    resps.push_back(r);
    return 0;
}

// The first records of an answer into a capture's array.
template <typename T, size_t N> void keep(T (&dst)[N], const T *src, uint32_t n) {
    for (uint32_t i = 0; src && i < n && i < N; i++) dst[i] = src[i];
}

// Records of one notification appended to the client's capture; 0, or the injected send failure.
template <typename T>
int notify(vdui_client_t *c, uint32_t notice, std::map<int, std::vector<T>> &into, const T *d, uint32_t n) {
    // A null record pointer is accepted only with a count of 0; that still counts as one
    // notification in the capture.
    if (!c || (!d && n)) return EINVAL;
    if (on_socket(c)) return send_notice(c, notice, d, sizeof(T), n);
    if (int rc = send_result(c)) return rc;
    std::lock_guard<std::mutex> g(mu);
    notifies[c->number]++;
    auto &v = into[c->number];
    // Records of successive notifications run together in one list per client; where one ended and
    // the next began is not kept.
    v.insert(v.end(), d, d + n);
    return 0;
}

template <typename T> unsigned copy_out(std::map<int, std::vector<T>> &from, int client, T *out, unsigned max) {
    std::lock_guard<std::mutex> g(mu);
    const auto &v = from[client];
    for (unsigned i = 0; out && i < v.size() && i < max; i++) out[i] = v[i];
    // Returns the number of records held, not the number copied. With a null out or a max of 0
    // this asks for the size alone; with a max of 4 and 10 records it copies 4 and returns 10.
    return unsigned(v.size());
}

uint32_t next_req = 1;

// One client request: its callback runs on the server's loop with the client and a new request id.
template <typename F> void request(int n, F call) {
    vdui_client *c = client_of(n);
    // The id is taken on the calling thread before the hand-over, so ids follow the order of the
    // requests.
    const uint32_t id = next_req++;
    // Copies the callable, but the request record it points to stays the caller's. That works
    // because deliver returns only after the callback has run or the request was dropped.
    deliver([=] { call(c, id); });
}

// ---- Socket clients ----------------------------------------------------------------------------

void drop_client(vdui_server_t *s, vdui_client *c) {
    // The loop lets go of the descriptor before it is closed; otherwise a new descriptor with the
    // same number could be confused with this one.
    levm_detach_fd(s->loop, c->fd);
    ::close(c->fd);
    c->fd = -2;  // no longer reachable, and never taken for an in-process client
    // Runs while the object still exists, so the service can match the handle with its own records
    // and forget it. After this function returns the handle is dangling.
    if (s->disconnect) s->disconnect(c, 0);
    for (auto it = s->socket_clients.begin(); it != s->socket_clients.end(); ++it)
        if (*it == c) {
            s->socket_clients.erase(it);
            break;
        }
    {
        std::lock_guard<std::mutex> g(mu);
        // Must precede the delete: on_client looks in this set before it touches the pointer.
        live_socket_clients.erase(c);
    }
    delete c;
}

// A request of one fixed-size record, as the client's end laid it out; false when the body is short.
template <typename T>
bool fixed_request(vdui_wire::Reader &r, vdui_client *c, uint32_t id, void (*cb)(vdui_client_t *, const T *, uint32_t)) {
    // The bytes are copied straight over the struct, so both ends must be built with the same
    // layout. T comes from the callback's type, which ties the expected size to the operation.
    T m{};
    r.bytes(&m, sizeof m);
    if (!r.ok()) return false;
    // An unset callback still counts as a good request: the client stays connected but gets no
    // answer.
    if (cb) cb(c, &m, id);
    return true;
}

// One request body: decoded into the callback's own records, every length checked first. False
// for a body that does not decode: the client is then dropped.
bool dispatch(vdui_server_t *s, vdui_client *c, const std::vector<uint8_t> &body) {
    vdui_wire::Reader r(body.data(), body.size());
    const uint32_t kind = r.u32(), id = r.u32();
    switch (kind) {
    case vdui_wire::REGISTER:
    case vdui_wire::UNREGISTER: {
        vdui_eid_register_req_t q{};
        q.has_header = uint8_t(r.u32() != 0);
        // The lists stay in these local vectors and the request record merely points into them, so
        // a callback that needs them after it returns has to copy them.
        std::vector<uint32_t> types, second, third;
        bool has_types = false, has_second = false, has_third = false;
        if (!r.list(types, has_types) || !r.list(second, has_second) || !r.list(third, has_third)) return false;
        q.n_types = uint32_t(types.size());
        // A list marked as missing reaches the callback as NULL, which is how vdui.h says a
        // service recognises it.
        q.types = has_types ? types.data() : nullptr;
        q.n_second = uint32_t(second.size());
        q.second = has_second ? second.data() : nullptr;
        q.n_third = uint32_t(third.size());
        q.third = has_third ? third.data() : nullptr;
        if (kind == vdui_wire::REGISTER ? !!s->reg : !!s->unreg) (kind == vdui_wire::REGISTER ? s->reg : s->unreg)(c, &q, id);
        return true;
    }
    case vdui_wire::CONFIG_POLLING: {
        vdui_config_polling_t m{};
        m.mode = r.u32();
        std::vector<vdui_eid_t> eids;
        std::vector<uint32_t> iv, dv;
        bool he = false, hi = false, hd = false;
        // The three lists may differ in length. Each count is passed on as received, so comparing
        // them is left to the callback.
        if (!r.list(eids, he) || !r.list(iv, hi) || !r.list(dv, hd)) return false;
        m.n_eids = uint32_t(eids.size());
        m.n_intervals = uint32_t(iv.size());
        m.n_deltas = uint32_t(dv.size());
        m.eids = he ? eids.data() : nullptr;
        m.intervals = hi ? iv.data() : nullptr;
        m.deltas = hd ? dv.data() : nullptr;
        if (s->config) s->config(c, &m, id);
        return true;
    }
    case vdui_wire::SET_SENSOR_INFO: {
        std::vector<vdui_sensor_info_entry_t> entries;
        bool has = false;
        if (!r.list(entries, has)) return false;
        vdui_set_sensor_info_t m{uint32_t(entries.size()), has ? entries.data() : nullptr};
        if (s->set_info) s->set_info(c, &m, id);
        return true;
    }
    case vdui_wire::GET_SENSOR_INFO:
    case vdui_wire::GET_LED_INFO: {
        vdui_sensor_info_query_t q{};
        q.count = r.u32();
        std::vector<vdui_eid_t> eids;
        bool has = false;
        if (!r.list(eids, has)) return false;
        q.eids = has ? eids.data() : nullptr;
        // The services read count EIDs from the list: one naming fewer would be read past its end.
        if (has && eids.size() < q.count) return false;
        // Sensor and LED queries have the same record and callback type, so one decoder serves
        // both and the kind merely picks the callback.
        if (vdui_get_sensor_info_cb cb = kind == vdui_wire::GET_LED_INFO ? s->led_info : s->get_info) cb(c, &q, id);
        return true;
    }
    case vdui_wire::RUN_TEST_OPER: return fixed_request(r, c, id, s->test_oper);
    case vdui_wire::SET_DEBUG_OPER: return fixed_request(r, c, id, s->debug_oper);
    case vdui_wire::GET_FPGA_INFO: {
        std::vector<vdui_eid_t> eids;
        bool has = false;
        if (!r.list(eids, has)) return false;
        const vdui_fpga_info_req_t m{uint32_t(eids.size()), has ? eids.data() : nullptr};
        if (s->get_fpga) s->get_fpga(c, &m, id);
        return true;
    }
    case vdui_wire::SET_FPGA_INFO: {
        std::vector<vdui_fpga_set_item_t> items;
        std::vector<uint32_t> ops;
        bool hi = false, ho = false;
        if (!r.list(items, hi) || !r.list(ops, ho)) return false;
        const vdui_fpga_set_req_t m{uint32_t(items.size()), hi ? items.data() : nullptr, uint32_t(ops.size()),
                                    ho ? ops.data() : nullptr};
        if (s->set_fpga) s->set_fpga(c, &m, id);
        return true;
    }
    default: return false;
    }
}

void on_client(int fd, uint32_t, void *ctx) {
    vdui_client *c = static_cast<vdui_client *>(ctx);
    {
        // An event still queued for a client dropped meanwhile finds it gone.
        std::lock_guard<std::mutex> g(mu);
        // The set is searched by pointer value before c is read, as c may already be freed.
        // Comparing the descriptor as well catches a new client that was allocated at the old
        // address.
        if (!live_socket_clients.count(c) || c->fd != fd) return;
    }
    vdui_server_t *s = c->srv;
    uint8_t buf[4096];
    // The accepted socket is in blocking mode, so this flag keeps a wakeup without data from
    // stalling the whole loop.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // 0 means the peer closed its end; a negative value here is a real error, as the two harmless
    // cases returned above.
    if (n <= 0) {
        drop_client(s, c);
        return;
    }
    // A stream socket keeps no message boundaries: one read may bring part of a request or
    // several. The bytes are gathered per client and the loop below handles the requests that are
    // complete.
    c->in.feed(buf, size_t(n));
    std::vector<uint8_t> body;
    bool bad = false;
    while (c->in.next(body, bad))
        if (!dispatch(s, c, body)) {
            bad = true;
            break;
        }
    if (bad) {
        // The error is reported before the drop, so the service hears the reason first and the
        // disconnect callback afterwards.
        if (s->error) s->error(s, EPROTO);
        drop_client(s, c);
    }
}

void on_accept(int fd, uint32_t, void *ctx) {
    auto *s = static_cast<vdui_server_t *>(ctx);
    // The listener's non-blocking mode is not inherited on Linux and is not asked for here, so
    // writes to the new socket may block, up to the send timeout set below.
    const int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) return;
    // Only processes of this process's user reach the card's sensors and margins.
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, not the client. The user must equal this process's
    // effective user, so even root is refused unless the process runs as root; a failed lookup is
    // refused as well.
    if (getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        ::close(cfd);
        if (s->error) s->error(s, EPERM);
        return;
    }
    // Answers are written whole or fail: a client that stops reading is dropped, not waited for.
    timeval tv{1, 0};
    setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto *c = new (std::nothrow) vdui_client{};
    if (!c) {
        ::close(cfd);
        return;
    }
    c->number = 0;
    c->pid = cred.pid;
    c->fd = cfd;
    c->srv = s;
    {
        std::lock_guard<std::mutex> g(mu);
        // Entered before the descriptor is attached, because an event may arrive as soon as it is,
        // and on_client ignores clients that are not in the set.
        live_socket_clients.insert(c);
    }
    if (levm_attach_fd(s->loop, cfd, EPOLLIN, on_client, c) != 0) {
        ::close(cfd);
        // The connect callback has not run yet, so the client is taken back without a disconnect
        // callback.
        std::lock_guard<std::mutex> g(mu);
        live_socket_clients.erase(c);
        delete c;
        return;
    }
    s->socket_clients.push_back(c);
    if (s->connect) s->connect(c, 0);
}

// The server's socket in the run directory (vdui_service_socket_path), mode 0600; none without a
// run directory.
int open_listener(vdui_server_t *s) {
    const std::string dir = vtrace_run_dir();
    // Having no run directory is not an error: activation still succeeds, and in-process clients
    // can be served.
    if (dir.empty()) return 0;
    char buf[sizeof(sockaddr_un{}.sun_path)];
    if (vdui_service_socket_path(dir.c_str(), vtrace_get_process_name(), s->instance.c_str(), buf, sizeof buf) != 0)
        return 0;  // no socket rather than a cut path
    const std::string path = buf;
    sockaddr_un a{};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    a.sun_family = AF_UNIX;
    // Fits with its terminator, because the path was built in a buffer of exactly sun_path's size.
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    // A file left by an earlier process would make bind fail with EADDRINUSE, hence the unlink
    // above. The umask takes access from group and others at the moment bind creates the file,
    // leaving no gap as a later chmod would; it is process-wide, so it is restored at once.
    const mode_t old = umask(077);
    const int b = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    umask(old);
    if (b != 0 || ::listen(fd, 8) != 0 || levm_attach_fd(s->loop, fd, EPOLLIN, on_accept, s) != 0) {
        // The attach may fail without setting errno. Returning 0 would then be read as success, so
        // EIO takes its place.
        const int rc = errno ? errno : EIO;
        ::close(fd);
        ::unlink(path.c_str());
        return rc;
    }
    s->listen_fd = fd;
    s->sock_path = path;
    // Gone with the process however it ends, as the other stand-ins' sockets are.
    swd_standin::remember_bound_socket(path);
    return 0;
}

void close_listener(vdui_server_t *s) {
    while (!s->socket_clients.empty()) drop_client(s, s->socket_clients.back());
    // Clients are dropped before this test and the listener is closed once: a second call finds -1
    // and returns, which lets both deactivate and destroy call it.
    if (s->listen_fd < 0) return;
    levm_detach_fd(s->loop, s->listen_fd);
    ::close(s->listen_fd);
    ::unlink(s->sock_path.c_str());
    swd_standin::forget_bound_socket(s->sock_path);
    s->listen_fd = -1;
}

} // namespace

extern "C" {

vdui_server_t *vdui_server_handle_create(levm_t *loop) {
    if (!loop) return nullptr;
    // The empty braces zero the members without an initializer, so the callbacks start out null
    // and active starts false.
    auto *s = new (std::nothrow) vdui_server{};
    if (!s) return nullptr;
    s->loop = loop;
    std::lock_guard<std::mutex> g(mu);
    servers.push_back(s);
    // The newest handle becomes the target of the vdui_fake_* requests until vdui_fake_select
    // names another.
    server = s;
    return s;
}

void vdui_server_handle_destroy(vdui_server_t *s) {
    if (!s) return;
    // Done before the lock is taken: dropping clients locks mu itself and runs disconnect
    // callbacks.
    close_listener(s);
    std::lock_guard<std::mutex> g(mu);
    std::erase(servers, s);
    // The target falls back to the newest server left. Destroying another server leaves the
    // selection alone.
    if (server == s) server = servers.empty() ? nullptr : servers.back();
    delete s;
}

// The name goes into the instance's socket path: a plain word.
int vdui_server_set_service_instance(vdui_server_t *s, const char *name) {
    if (!s || !name || !*name || strlen(name) > VDUI_INSTANCE_MAX) return EINVAL;
    // Ruling out '/' and '.' keeps the name from leading the socket path out of the run directory.
    // The cast is needed because isalnum is undefined for negative char values.
    for (const char *p = name; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-') return EINVAL;
    // The name is part of the path of a socket that may already be open, so it is fixed while the
    // server is active.
    if (s->active) return EBUSY;
    s->instance = name;
    return 0;
}

int vdui_service_socket_path(const char *run_dir, const char *process, const char *instance, char *buf, size_t size) {
    if (!run_dir || !*run_dir || !buf || !size) return EINVAL;
    // With "/run/x", "envd" and "PWR" this gives "/run/x/vdui_envd_PWR.sock", 25 characters, so
    // the buffer must hold at least 26 with the terminator. An empty instance drops the "_PWR"
    // part, and a missing process name becomes "process".
    const std::string path = std::string(run_dir) + "/vdui_" + (process && *process ? process : "process") +
                             (instance && *instance ? std::string("_") + instance : std::string()) + ".sock";
    if (path.size() >= size) return ENAMETOOLONG;
    memcpy(buf, path.c_str(), path.size() + 1);
    return 0;
}

// The string belongs to the server; copy it if it has to outlive the handle or a later activation.
const char *vdui_server_socket_path(vdui_server_t *s) { return s && s->listen_fd >= 0 ? s->sock_path.c_str() : nullptr; }

int vdui_server_deactivate(vdui_server_t *s) {
    if (!s) return EINVAL;
    // The disconnect callbacks run in here, while the server still counts as active.
    close_listener(s);
    s->active = false;
    return 0;
}

// A null server is ignored. A null callback is stored and switches that request off, as the
// callbacks are tested before they are called.
#define VDUI_SETTER(name, field, type)                                                                               \
    void vdui_server_set_##name##_callback(vdui_server_t *s, type cb) {                                              \
        if (s) s->field = cb;                                                                                       \
    }
VDUI_SETTER(connect, connect, vdui_conn_cb)
VDUI_SETTER(disconnect, disconnect, vdui_conn_cb)
VDUI_SETTER(error, error, vdui_error_cb)
VDUI_SETTER(eid_register, reg, vdui_register_cb)
VDUI_SETTER(eid_unregister, unreg, vdui_register_cb)
VDUI_SETTER(eid_config_polling, config, vdui_config_polling_cb)
VDUI_SETTER(set_sensor_info, set_info, vdui_set_sensor_info_cb)
VDUI_SETTER(get_sensor_info, get_info, vdui_get_sensor_info_cb)
VDUI_SETTER(run_test_oper, test_oper, vdui_test_oper_cb)
VDUI_SETTER(get_led_info, led_info, vdui_get_sensor_info_cb)
VDUI_SETTER(set_debug_oper, debug_oper, vdui_debug_oper_cb)
VDUI_SETTER(get_fpga_info, get_fpga, vdui_get_fpga_info_cb)
VDUI_SETTER(set_fpga_info, set_fpga, vdui_set_fpga_info_cb)
#undef VDUI_SETTER

int vdui_server_activate(vdui_server_t *s, const vdui_activate_params_t *p) {
    in_addr ip{};
    // The address is merely checked for being dotted IPv4; the parsed value is not used
    // afterwards.
    if (!s || !p || !p->address || inet_pton(AF_INET, p->address, &ip) != 1 || (p->n_pairs && !p->pairs)) return EINVAL;
    {
        std::lock_guard<std::mutex> g(mu);
        // Looked at before the active flag, so an injected failure is also returned for a server
        // that is already active.
        if (activate_rc) return activate_rc;
    }
    if (s->active) return 0;
    // The server is marked active only after the listener is up, so a failed activation can simply
    // be tried again.
    if (int rc = open_listener(s)) return rc;
    s->active = true;
    return 0;
}

// answer: NULL, or the per-entry results (i32) of the power service.
int vdui_resp_eid_register(vdui_client_t *c, void *answer, uint32_t n, int result, uint32_t req_id) {
    // The split found in the vdui_resp_* calls: a socket client gets the answer on the wire,
    // another one has it captured. The answer pointer must address n int32_t values or be NULL, as
    // its type is lost in the signature.
    if (on_socket(c))
        return send_answer(c, vdui_wire::REGISTER, result, req_id, n, {.results = static_cast<const int32_t *>(answer)});
    return capture(c, "register", result, req_id, static_cast<const int32_t *>(answer), n);
}
int vdui_resp_eid_unregister(vdui_client_t *c, void *answer, uint32_t n, int result, uint32_t req_id) {
    if (on_socket(c))
        return send_answer(c, vdui_wire::UNREGISTER, result, req_id, n, {.results = static_cast<const int32_t *>(answer)});
    return capture(c, "unregister", result, req_id, static_cast<const int32_t *>(answer), n);
}
int vdui_resp_eid_config_polling(vdui_client_t *c, const int32_t *results, const vdui_eid_t *eids, uint32_t n,
                                 int result, uint32_t req_id) {
    if (on_socket(c)) return send_answer(c, vdui_wire::CONFIG_POLLING, result, req_id, n, {.results = results, .eids = eids});
    return capture(c, "config_polling", result, req_id, results, n, [&](vdui_fake_resp_t &r) { keep(r.eids, eids, n); });
}
int vdui_resp_set_sensor_info(vdui_client_t *c, const int32_t *results, const vdui_eid_t *eids, uint32_t n, int result,
                              uint32_t req_id) {
    if (on_socket(c)) return send_answer(c, vdui_wire::SET_SENSOR_INFO, result, req_id, n, {.results = results, .eids = eids});
    return capture(c, "set_sensor_info", result, req_id, results, n, [&](vdui_fake_resp_t &r) { keep(r.eids, eids, n); });
}
int vdui_resp_get_sensor_info(vdui_client_t *c, const vdui_sensor_data_t *data, const int32_t *results, uint32_t n,
                              int result, uint32_t req_id) {
    // Results and records each hold n entries. For n = 3 the records part is 3 times 128, or 384
    // bytes, after its size and count.
    if (on_socket(c))
        return send_answer(c, vdui_wire::GET_SENSOR_INFO, result, req_id, n,
                           {.results = results, .records = data, .record_size = sizeof *data, .n_records = n});
    return capture(c, "get_sensor_info", result, req_id, results, n, [&](vdui_fake_resp_t &r) { keep(r.sensors, data, n); });
}
int vdui_resp_get_led_info(vdui_client_t *c, const vdui_led_data_t *data, const int32_t *results, uint32_t n, int result,
                           uint32_t req_id) {
    if (on_socket(c))
        return send_answer(c, vdui_wire::GET_LED_INFO, result, req_id, n,
                           {.results = results, .records = data, .record_size = sizeof *data, .n_records = n});
    return capture(c, "get_led_info", result, req_id, results, n, [&](vdui_fake_resp_t &r) { keep(r.leds, data, n); });
}
int vdui_resp_set_debug_oper(vdui_client_t *c, const vdui_debug_oper_answer_t *a, uint32_t n, int result,
                             uint32_t req_id) {
    // One record goes out whenever there is an answer, whatever n says; without one the records
    // part is left out altogether.
    if (on_socket(c))
        return send_answer(c, vdui_wire::SET_DEBUG_OPER, result, req_id, n,
                           {.records = a, .record_size = sizeof *a, .n_records = a ? 1u : 0u});
    return capture(c, "set_debug_oper", result, req_id, nullptr, n, [&](vdui_fake_resp_t &r) {
        if (a) r.debug = *a;
    });
}
int vdui_resp_get_fpga_info(vdui_client_t *c, const vdui_fpga_data_t *data, const int32_t *results, uint32_t n,
                            int result, uint32_t req_id) {
    if (on_socket(c))
        return send_answer(c, vdui_wire::GET_FPGA_INFO, result, req_id, n,
                           {.results = results, .records = data, .record_size = sizeof *data, .n_records = n});
    return capture(c, "get_fpga_info", result, req_id, results, n, [&](vdui_fake_resp_t &r) { keep(r.fpgas, data, n); });
}
int vdui_resp_set_fpga_info(vdui_client_t *c, const vdui_eid_t *eids, const int32_t *results, uint32_t n,
                            const char *text, int result, uint32_t req_id) {
    if (on_socket(c))
        return send_answer(c, vdui_wire::SET_FPGA_INFO, result, req_id, n, {.results = results, .eids = eids, .text = text});
    return capture(c, "set_fpga_info", result, req_id, results, n, [&](vdui_fake_resp_t &r) {
        // Keeps the first 8 EIDs, while up to 64 results are kept by capture itself, so the two
        // arrays may cover different lengths.
        keep(r.eids, eids, n);
        if (text) snprintf(r.text, sizeof r.text, "%s", text);
    });
}
int vdui_resp_run_test_oper(vdui_client_t *c, const vdui_test_oper_answer_t *a, uint32_t n, int result,
                            uint32_t req_id) {
    if (on_socket(c))
        return send_answer(c, vdui_wire::RUN_TEST_OPER, result, req_id, n,
                           {.records = a, .record_size = sizeof *a, .n_records = a ? 1u : 0u});
    if (int rc = capture(c, "run_test_oper", result, req_id, nullptr, n)) return rc;
    if (a) {
        std::lock_guard<std::mutex> g(mu);
        resps.back().test = *a;
    }
    return 0;
}

int vdui_notify_sensor_data(vdui_client_t *c, const vdui_sensor_data_t *d, uint32_t n) {
    return notify(c, VDUI_NOTICE_SENSOR, data, d, n);
}
int vdui_notify_led_data(vdui_client_t *c, const vdui_led_data_t *d, uint32_t n) {
    return notify(c, VDUI_NOTICE_LED, led_data, d, n);
}
int vdui_notify_eid_data(vdui_client_t *c, const vdui_module_data_t *d, uint32_t n) {
    return notify(c, VDUI_NOTICE_MODULE, module_data, d, n);
}
int vdui_notify_fpga_data(vdui_client_t *c, const vdui_fpga_data_t *d, uint32_t n) {
    return notify(c, VDUI_NOTICE_FPGA, fpga_data, d, n);
}

int vdui_notify_rov_eid_reapply(vdui_client_t *c, const vdui_eid_t *eid) {
    if (!c || !eid) return EINVAL;
    if (on_socket(c)) return send_notice(c, VDUI_NOTICE_ROV_REAPPLY, eid, sizeof *eid, 1);
    if (int rc = send_result(c)) return rc;
    std::lock_guard<std::mutex> g(mu);
    // Counted apart from the other notifications: vdui_fake_notify_count does not include it.
    reapplies[c->number]++;
    return 0;
}

long vdui_client_get_pid(vdui_client_t *c) { return c ? c->pid : -1; }

vdui_server_t *vdui_fake_server(void) { return server; }

int vdui_fake_select(const char *instance) {
    std::lock_guard<std::mutex> g(mu);
    // Goes through the handles in the order of creation and takes the first with that name. When
    // none matches, the earlier selection stays.
    for (vdui_server_t *s : servers)
        if (s->instance == (instance ? instance : "")) {
            server = s;
            return 0;
        }
    return ENOENT;
}

void vdui_fake_set_inline(int on) { run_inline = on != 0; }

void vdui_fake_reset(void) {
    std::lock_guard<std::mutex> g(mu);
    // Frees the in-process clients, so a service must no longer use their handles. Servers, the
    // selection and the inline setting are kept, and numbering starts again at 1.
    for (vdui_client *c : clients) delete c;
    clients.clear();
    activate_rc = 0;
    send_failures.clear();
    resps.clear();
    notifies.clear();
    reapplies.clear();
    data.clear();
    led_data.clear();
    module_data.clear();
    fpga_data.clear();
}

void vdui_fake_fail_activate(int rc) {
    std::lock_guard<std::mutex> g(mu);
    activate_rc = rc;
}

void vdui_fake_fail_sends(int client, int times) {
    std::lock_guard<std::mutex> g(mu);
    send_failures[client] = times;
}

int vdui_fake_connect(long pid) {
    if (!server || !server->active) return -1;
    vdui_client *c = nullptr;
    {
        std::lock_guard<std::mutex> g(mu);
        c = new vdui_client{};
        // The size before the push gives the next number, so the first client gets 1. The client
        // is stored before the callback runs, which can therefore already send to it.
        c->number = int(clients.size()) + 1;
        c->pid = pid;
        clients.push_back(c);
    }
    deliver([c] {
        if (server->connect) server->connect(c, 0);
    });
    return c->number;
}

void vdui_fake_disconnect(int n) {
    vdui_client *c = client_of(n);
    // The client object stays in the table until the reset, so its number and handle remain usable
    // and its captures can still be read.
    deliver([c] {
        if (c && server->disconnect) server->disconnect(c, 0);
    });
}

void vdui_fake_register(int n, const vdui_eid_register_req_t *req) {
    request(n, [req](vdui_client *c, uint32_t id) {
        if (server->reg) server->reg(c, req, id);
    });
}

void vdui_fake_register_lists(int n, const vdui_eid_register_req_t *req) {
    request(n, [req](vdui_client *c, uint32_t id) {
        if (server->reg) server->reg(c, req, id);
    });
}

void vdui_fake_unregister_lists(int n, const vdui_eid_register_req_t *req) {
    request(n, [req](vdui_client *c, uint32_t id) {
        if (server->unreg) server->unreg(c, req, id);
    });
}

void vdui_fake_get_led_info(int n, const vdui_sensor_info_query_t *q) {
    request(n, [q](vdui_client *c, uint32_t id) {
        if (server->led_info) server->led_info(c, q, id);
    });
}

void vdui_fake_set_debug_oper(int n, const vdui_debug_oper_t *msg) {
    request(n, [msg](vdui_client *c, uint32_t id) {
        if (server->debug_oper) server->debug_oper(c, msg, id);
    });
}

void vdui_fake_get_fpga_info(int n, const vdui_fpga_info_req_t *msg) {
    request(n, [msg](vdui_client *c, uint32_t id) {
        if (server->get_fpga) server->get_fpga(c, msg, id);
    });
}

void vdui_fake_set_fpga_info(int n, const vdui_fpga_set_req_t *msg) {
    request(n, [msg](vdui_client *c, uint32_t id) {
        if (server->set_fpga) server->set_fpga(c, msg, id);
    });
}

void vdui_fake_unregister(int n) {
    request(n, [](vdui_client *c, uint32_t id) {
        // An empty request: no header, counts of 0 and NULL lists. It lives on the callback's
        // stack, so it is gone once the callback returns.
        vdui_eid_register_req_t none{};
        if (server->unreg) server->unreg(c, &none, id);
    });
}

void vdui_fake_config_polling(int n, const vdui_config_polling_t *msg) {
    request(n, [msg](vdui_client *c, uint32_t id) {
        if (server->config) server->config(c, msg, id);
    });
}

void vdui_fake_set_sensor_info(int n, const vdui_set_sensor_info_t *msg) {
    request(n, [msg](vdui_client *c, uint32_t id) {
        if (server->set_info) server->set_info(c, msg, id);
    });
}

void vdui_fake_get_sensor_info(int n, const vdui_sensor_info_query_t *q) {
    request(n, [q](vdui_client *c, uint32_t id) {
        if (server->get_info) server->get_info(c, q, id);
    });
}

void vdui_fake_run_test_oper(int n, const vdui_test_oper_t *msg) {
    request(n, [msg](vdui_client *c, uint32_t id) {
        if (server->test_oper) server->test_oper(c, msg, id);
    });
}

unsigned vdui_fake_resp_count(void) {
    std::lock_guard<std::mutex> g(mu);
    return unsigned(resps.size());
}

int vdui_fake_resp(unsigned i, vdui_fake_resp_t *out) {
    std::lock_guard<std::mutex> g(mu);
    // The index starts at 0. The copy made below belongs to the caller and outlasts a later
    // clearing of the captures.
    if (i >= resps.size() || !out) return EINVAL;
    *out = resps[i];
    return 0;
}

unsigned vdui_fake_notify_count(int client) {
    std::lock_guard<std::mutex> g(mu);
    // A client without notifications gets a new entry of 0, so an unknown number reads as 0.
    return notifies[client];
}

unsigned vdui_fake_data(int client, vdui_sensor_data_t *out, unsigned max) { return copy_out(data, client, out, max); }

unsigned vdui_fake_led_data(int client, vdui_led_data_t *out, unsigned max) { return copy_out(led_data, client, out, max); }
unsigned vdui_fake_module_data(int client, vdui_module_data_t *out, unsigned max) {
    return copy_out(module_data, client, out, max);
}
unsigned vdui_fake_fpga_data(int client, vdui_fpga_data_t *out, unsigned max) { return copy_out(fpga_data, client, out, max); }

unsigned vdui_fake_reapply_count(int client) {
    std::lock_guard<std::mutex> g(mu);
    return reapplies[client];
}

void vdui_fake_clear_captures(void) {
    std::lock_guard<std::mutex> g(mu);
    // Clears what was captured and nothing else: clients and injected failures stay, so a test can
    // separate its phases without connecting again.
    resps.clear();
    notifies.clear();
    reapplies.clear();
    data.clear();
    led_data.clear();
    module_data.clear();
    fpga_data.clear();
}

} // extern "C"
