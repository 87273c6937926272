// Diagnostics-service client over the server's local socket: synchronous requests, notifications
// kept until read.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "vdui.h"
#include "vdui_wire.h"

// One notification as received: its kind, record size and records.
struct Notice {
    // Size is the bytes per record and n the number of records, so records holds size * n bytes;
    // keep_notice enforces this before a notice is queued.
    uint32_t kind, size, n;
    std::vector<uint8_t> records;
};

// State of one connection. Requests and notice reads share the splitter, the id counter and the
// queue without a lock, so only one thread at a time may use a connection.
struct vdui_conn {
    int fd = -1;
    uint32_t next_id = 1;
    // Set once the stream has ended or failed. From then on transact refuses requests with EPIPE,
    // but the descriptor stays open until vdui_conn_close.
    bool closed = false;
    vdui_wire::Splitter in;
    std::deque<Notice> notices;  // kept until read; reapply notices are only counted
    unsigned reapplies = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

// One body from the socket within the deadline; false on timeout or end (closed set).
bool read_body(vdui_conn *c, std::vector<uint8_t> &body, Clock::time_point deadline) {
    for (;;) {
        bool bad = false;
        // Bodies already buffered are handed out before the closed flag or the deadline is looked
        // at, so one recv that brought several bodies serves several calls.
        if (c->in.next(body, bad)) return true;
        if (bad || c->closed) {
            c->closed = true;
            return false;
        }
        // The remainder is cut to whole milliseconds, so 0.9 ms left counts as 0 and ends the wait
        // without another poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{c->fd, POLLIN, 0};
        const int n = ::poll(&p, 1, int(left));
        if (n < 0 && errno == EINTR) continue;
        // Covers both a poll timeout and a poll error. Neither sets closed, so transact reports
        // ETIMEDOUT for both.
        if (n <= 0) return false;
        uint8_t buf[8192];
        const ssize_t r = ::recv(c->fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            c->closed = true;
            return false;
        }
        // The chunk may hold part of a body or several, so the loop goes back to the splitter
        // instead of treating it as one message.
        c->in.feed(buf, size_t(r));
    }
}

// A notification body kept for later; false for anything else.
bool keep_notice(vdui_conn *c, vdui_wire::Reader &r, uint32_t kind) {
    if (kind != vdui_wire::NOTICE) return false;
    Notice x{};
    x.kind = r.u32();
    x.size = r.u32();
    x.n = r.u32();
    // Multiplied in 64 bits because both factors come off the wire: 65536 * 65536 would wrap to 0
    // in 32 bits and pass the limit check.
    const uint64_t bytes = uint64_t(x.size) * x.n;
    if (!r.ok() || bytes > vdui_wire::kMaxBody) return true;  // not a notice this end can hold
    x.records.resize(size_t(bytes));
    r.bytes(x.records.data(), x.records.size());
    if (!r.ok()) return true;
    // The records of a reapply notice are dropped here, so asking vdui_conn_next_notice for that
    // kind never finds one.
    if (x.kind == VDUI_NOTICE_ROV_REAPPLY) c->reapplies++;
    else c->notices.push_back(std::move(x));
    return true;
}

// A parsed response. Sections the server did not flag keep their zero or empty defaults, which
// makes the copying helpers copy nothing for them.
struct Answer {
    int result = 0;
    uint32_t n = 0, flags = 0;
    std::vector<int32_t> results;
    uint32_t record_size = 0, n_records = 0;
    std::vector<uint8_t> records;
    std::string text;
};

// Sends the request and waits for its answer; 0 with the answer, or an errno value.
int transact(vdui_conn *c, vdui_wire::Writer &w, uint32_t id, Answer &a, int timeout_ms) {
    if (!c || c->closed) return EPIPE;
    if (int rc = w.send_to(c->fd)) return rc;
    // The clock starts after the send, so time spent sending is not taken from the timeout.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<uint8_t> body;
    while (read_body(c, body, deadline)) {
        vdui_wire::Reader r(body.data(), body.size());
        const uint32_t kind = r.u32(), rid = r.u32();
        // Notifications can arrive ahead of the answer; they are queued for vdui_conn_next_notice
        // and the wait goes on under the same deadline.
        if (keep_notice(c, r, kind)) continue;
        // An answer to an earlier request that timed out may still arrive; its id differs, so it
        // is discarded and not taken for this one.
        if (kind != vdui_wire::RESPONSE || rid != id) continue;
        r.u32();  // the request's kind
        a.result = int(r.u32());
        a.n = r.u32();
        a.flags = r.u32();
        if (a.flags & vdui_wire::HAS_RESULTS) {
            // Bounds the allocation by what the body could carry: a 40-byte body has room for at
            // most 10 results, so a count of 11 is refused before resizing. The exact length check
            // is left to r.ok() at the end.
            if (a.n > body.size() / sizeof(int32_t)) return EPROTO;
            a.results.resize(a.n);
            r.bytes(a.results.data(), a.n * sizeof(int32_t));
        }
        // The ids are not passed on, but they must be read to bring the reader to the records.
        // Sections follow in fixed order: results, ids, records, text.
        if (a.flags & vdui_wire::HAS_EIDS) {
            if (a.n > body.size() / sizeof(vdui_eid_t)) return EPROTO;
            std::vector<vdui_eid_t> skip(a.n);
            r.bytes(skip.data(), skip.size() * sizeof(vdui_eid_t));
        }
        if (a.flags & vdui_wire::HAS_RECORDS) {
            a.record_size = r.u32();
            a.n_records = r.u32();
            if (uint64_t(a.record_size) * a.n_records > body.size()) return EPROTO;
            a.records.resize(size_t(a.record_size) * a.n_records);
            r.bytes(a.records.data(), a.records.size());
        }
        if (a.flags & vdui_wire::HAS_TEXT) {
            const uint32_t len = r.u32();
            if (len > vdui_wire::kMaxText) return EPROTO;
            a.text.resize(len);
            r.bytes(a.text.data(), len);
        }
        return r.ok() ? 0 : EPROTO;
    }
    // After a timeout the connection remains usable, while EPIPE means every later request on it
    // fails too.
    return c->closed ? EPIPE : ETIMEDOUT;
}

int reg_request(vdui_conn *c, uint32_t kind, const vdui_eid_register_req_t *req, int timeout_ms) {
    if (!c || !req) return EINVAL;
    const uint32_t id = c->next_id++;
    vdui_wire::Writer w(kind, id);
    w.u32(req->has_header);
    w.list(req->types, req->n_types);
    w.list(req->second, req->n_second);
    w.list(req->third, req->n_third);
    Answer a;
    const int rc = transact(c, w, id, a, timeout_ms);
    // A local failure takes precedence; otherwise the server's own result is returned, so callers
    // see both through one value.
    return rc ? rc : a.result;
}

// An answer's per-item results and records copied out, at most n of each (either may be NULL);
// records of another size than the caller's are left out.
template <typename T> void copy_items(const Answer &a, uint32_t n, T *records, int32_t *results) {
    for (uint32_t i = 0; results && i < n && i < a.results.size(); i++) results[i] = a.results[i];
    if (records && a.record_size == sizeof *records)
        memcpy(records, a.records.data(), sizeof *records * (a.n_records < n ? a.n_records : n));
}

// A request of one fixed-size record whose answer is one record of its own.
template <typename Req, typename Ans>
int one_record(vdui_conn *c, uint32_t kind, const Req *m, Ans *answer, int timeout_ms) {
    if (!c || !m) return EINVAL;
    const uint32_t id = c->next_id++;
    vdui_wire::Writer w(kind, id);
    // The struct goes out as its raw memory, so both ends must agree on its layout.
    w.bytes(m, sizeof *m);
    Answer a;
    if (int rc = transact(c, w, id, a, timeout_ms)) return rc;
    // Anything but exactly one record of the expected size leaves the caller's answer unchanged,
    // yet the server's result is still returned.
    if (answer && a.record_size == sizeof *answer && a.n_records == 1) memcpy(answer, a.records.data(), sizeof *answer);
    return a.result;
}

// The sensor service's registration: entity type 8, second list 1.
const uint32_t kSensorTypes[] = {8}, kSensorSecond[] = {1};
// Members not listed are zero, so the third list is sent empty.
const vdui_eid_register_req_t kSensorReg = {1, 1, kSensorTypes, 1, kSensorSecond};

} // namespace

extern "C" {

vdui_conn_t *vdui_conn_open(const char *path) {
    sockaddr_un a{};
    // Uses >= so that the terminator fits too, which is what makes the strcpy below stay in
    // bounds.
    if (!path || strlen(path) >= sizeof a.sun_path) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // Saved because close may overwrite errno, and the caller needs the reason connect failed.
        const int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    auto *c = new (std::nothrow) vdui_conn;
    if (!c) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    c->fd = fd;
    return c;
}

// Also frees any notices not yet read. It is needed even after the stream has ended, since nothing
// else releases the descriptor.
void vdui_conn_close(vdui_conn_t *c) {
    if (!c) return;
    ::close(c->fd);
    delete c;
}

int vdui_conn_register_req(vdui_conn_t *c, const vdui_eid_register_req_t *req, int timeout_ms) {
    return reg_request(c, vdui_wire::REGISTER, req, timeout_ms);
}
int vdui_conn_unregister_req(vdui_conn_t *c, const vdui_eid_register_req_t *req, int timeout_ms) {
    return reg_request(c, vdui_wire::UNREGISTER, req, timeout_ms);
}
int vdui_conn_register(vdui_conn_t *c, int timeout_ms) { return vdui_conn_register_req(c, &kSensorReg, timeout_ms); }
int vdui_conn_unregister(vdui_conn_t *c, int timeout_ms) { return vdui_conn_unregister_req(c, &kSensorReg, timeout_ms); }

// The three arrays run in parallel, n entries each. Results is written only for items the answer
// covers, and not at all if the exchange fails.
int vdui_conn_config_polling(vdui_conn_t *c, uint32_t mode, const vdui_eid_t *eids, const uint32_t *intervals,
                             const uint32_t *deltas, uint32_t n, int32_t *results, int timeout_ms) {
    if (!c) return EINVAL;
    const uint32_t id = c->next_id++;
    vdui_wire::Writer w(vdui_wire::CONFIG_POLLING, id);
    w.u32(mode);
    w.list(eids, n);
    w.list(intervals, n);
    w.list(deltas, n);
    Answer a;
    if (int rc = transact(c, w, id, a, timeout_ms)) return rc;
    for (uint32_t i = 0; results && i < n && i < a.results.size(); i++) results[i] = a.results[i];
    return a.result;
}

int vdui_conn_set_sensor_info(vdui_conn_t *c, const vdui_sensor_info_entry_t *entries, uint32_t n, int32_t *results,
                              int timeout_ms) {
    if (!c) return EINVAL;
    const uint32_t id = c->next_id++;
    vdui_wire::Writer w(vdui_wire::SET_SENSOR_INFO, id);
    w.list(entries, n);
    Answer a;
    if (int rc = transact(c, w, id, a, timeout_ms)) return rc;
    for (uint32_t i = 0; results && i < n && i < a.results.size(); i++) results[i] = a.results[i];
    return a.result;
}

int vdui_conn_run_test_oper(vdui_conn_t *c, const vdui_test_oper_t *m, vdui_test_oper_answer_t *answer,
                            int timeout_ms) {
    int rc = one_record(c, vdui_wire::RUN_TEST_OPER, m, answer, timeout_ms);
    // A received record may fill the whole array, so the last byte is forced to zero. This also
    // happens when the call failed, where the rest of the struct is as the caller left it.
    if (answer) answer->error_text[sizeof answer->error_text - 1] = 0;
    return rc;
}

int vdui_conn_set_debug_oper(vdui_conn_t *c, const vdui_debug_oper_t *m, vdui_debug_oper_answer_t *answer,
                             int timeout_ms) {
    int rc = one_record(c, vdui_wire::SET_DEBUG_OPER, m, answer, timeout_ms);
    if (answer) answer->text[sizeof answer->text - 1] = 0;
    return rc;
}

int vdui_conn_get_led_info(vdui_conn_t *c, const vdui_eid_t *eids, uint32_t n, vdui_led_data_t *records,
                           int32_t *results, int timeout_ms) {
    if (!c) return EINVAL;
    const uint32_t id = c->next_id++;
    vdui_wire::Writer w(vdui_wire::GET_LED_INFO, id);
    // This request carries the count ahead of the list, which GET_FPGA_INFO does not, so the two
    // layouts cannot be merged.
    w.u32(n);
    w.list(eids, n);
    Answer a;
    if (int rc = transact(c, w, id, a, timeout_ms)) return rc;
    copy_items(a, n, records, results);
    return a.result;
}

int vdui_conn_get_fpga_info(vdui_conn_t *c, const vdui_eid_t *eids, uint32_t n, vdui_fpga_data_t *records,
                            int32_t *results, int timeout_ms) {
    if (!c) return EINVAL;
    const uint32_t id = c->next_id++;
    vdui_wire::Writer w(vdui_wire::GET_FPGA_INFO, id);
    w.list(eids, n);
    Answer a;
    if (int rc = transact(c, w, id, a, timeout_ms)) return rc;
    copy_items(a, n, records, results);
    return a.result;
}

int vdui_conn_set_fpga_info(vdui_conn_t *c, const vdui_fpga_set_req_t *req, int32_t *results, char *text,
                            size_t text_size, int timeout_ms) {
    if (!c || !req) return EINVAL;
    const uint32_t id = c->next_id++;
    vdui_wire::Writer w(vdui_wire::SET_FPGA_INFO, id);
    w.list(req->items, req->n_items);
    w.list(req->ops, req->n_ops);
    Answer a;
    if (int rc = transact(c, w, id, a, timeout_ms)) return rc;
    // Results are counted per item, not per op, hence the n_items bound.
    for (uint32_t i = 0; results && i < req->n_items && i < a.results.size(); i++) results[i] = a.results[i];
    // Cuts long text to text_size - 1 characters plus terminator; an answer without text yields an
    // empty string.
    if (text && text_size) snprintf(text, text_size, "%s", a.text.c_str());
    return a.result;
}

// Returns the notice's record count, 0 on timeout, or -1 on a closed connection or a record size
// mismatch. The count may exceed max: with 10 records and max 4, 4 are copied, 10 is returned and
// the other 6 are gone.
int vdui_conn_next_notice(vdui_conn_t *c, uint32_t kind, void *out, size_t record_size, unsigned max, int timeout_ms) {
    if (!c) return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<uint8_t> body;
    for (;;) {
        for (auto it = c->notices.begin(); it != c->notices.end(); ++it) {
            if (it->kind != kind) continue;
            // Moved out before the erase, which destroys the element and invalidates the iterator.
            // The notice is therefore consumed even if its size does not match.
            const Notice x = std::move(*it);
            c->notices.erase(it);
            if (x.size != record_size) return -1;
            if (out) memcpy(out, x.records.data(), record_size * (x.n < max ? x.n : max));
            return int(x.n);
        }
        // Reached only when the queue holds no match, so notices kept earlier can still be read
        // after the connection has closed.
        if (!read_body(c, body, deadline)) return c->closed ? -1 : 0;
        vdui_wire::Reader r(body.data(), body.size());
        const uint32_t k = r.u32();
        r.u32();
        // Notices of other kinds stay queued for later calls; a body that is not a notice is
        // dropped. The queue is then searched again.
        keep_notice(c, r, k);
    }
}

int vdui_conn_next_data(vdui_conn_t *c, vdui_sensor_data_t *out, unsigned max, int timeout_ms) {
    return vdui_conn_next_notice(c, VDUI_NOTICE_SENSOR, out, sizeof *out, max, timeout_ms);
}

// A running total that is never reset, so callers compare it with the value they last saw. It does
// not read the socket: it grows only while other calls do.
unsigned vdui_conn_reapply_count(vdui_conn_t *c) { return c ? c->reapplies : 0; }

} // extern "C"
