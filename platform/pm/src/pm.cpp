/*
 * Plays both ends of the process-manager link inside one process. Driver calls and command lines
 * from a socket become Items posted to a handle's loop, where run_item finds the handle by id and
 * calls the client's callback. The client's answers go through record, which appends a log line
 * and then adds them to a shared list that tests can wait on. pm_connect has to come before
 * answers are accepted or driver calls reach a handle. The registry's mutex guards the answers and
 * the request counter, and its condition variable wakes the waiting calls. The process's restart
 * count is read from the environment separately, at load time.
 */
#include "pm.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>
#include <string>
#include <vector>

#include "levm.h"
#include "swd_standin.h"
#include "vtrace.h"

extern "C" {
uint32_t __proc_total_respawn = 0;

uint32_t pm_reload_respawn_count(void) {
    const char *v = getenv(PM_RESPAWN_ENV);
    uint32_t n = 0;
    if (v && *v) {
        const char *end = v + strlen(v);
        auto [p, ec] = std::from_chars(v, end, n);
        // The whole text must be a number that fits: "3" gives 3, while "3x" stops early, "-1"
        // does not parse and "4294967296" overflows, so each of these gives 0.
        if (ec != std::errc() || p != end) n = 0;
    }
    __atomic_store_n(&__proc_total_respawn, n, __ATOMIC_RELEASE);
    return n;
}
}

struct pm_handle {
    // Items refer to the handle by this key, so one that outlives the handle finds nothing.
    uint64_t id = 0;
    levm_t *loop = nullptr;
    vtrace_hdl_t parent = nullptr;
    pm_connect_cb_t connect_cb = nullptr;
    pm_disconnect_cb_t disconnect_cb = nullptr;
    pm_error_cb_t error_cb = nullptr;
    pm_service_control_cb_t service_control_cb = nullptr;
    pm_liveness_cb_t liveness_cb = nullptr;
    pm_process_update_event_cb_t update_cb = nullptr;
    // Set by pm_connect and cleared when a Disconnect Item runs. It gates the client's answers and
    // the driver calls; commands from the socket do not look at it.
    bool connected = false;
    int sock = -1;
    // An empty log_path turns logging off for this handle.
    std::string sock_path, log_path;
};

namespace {

// Exists for its initializer, which reads the environment before main starts; the value itself is
// not used.
[[maybe_unused]] const uint32_t loaded = pm_reload_respawn_count();

enum class Op { Connect, Role, Update, UpdateNull, Liveness, Disconnect, Error };

// value holds the role, event type, failed flag or error code, depending on op. Signed numbers
// pass through uint32_t and are cast back in run_item, so -1 arrives as -1. name is an own copy,
// so the caller's string may go away once the Item is queued.
struct Item {
    uint64_t handle_id;
    Op op;
    uint32_t value;
    uint32_t id;
    std::string name;
};

struct Registry : swd_standin::Registry<pm_handle> {
    // Shared by driver calls and socket commands, so their ids do not collide. The Connect Item
    // carries 0, which is not a request id.
    uint32_t next_req = 1;
    std::vector<pm_answer_t> answers;
};
Registry &reg() { return swd_standin::instance<Registry>(); }

// Only whether a failure is pending matters here, as the client calls report plain -1 and no error
// code.
bool take_failure(const char *step) { return reg().take_failure(step) != 0; }

void log_line(const pm_handle *h, const std::string &line) {
    if (h->log_path.empty()) return;
    // Opened and closed for each line, so a reader of the file sees an answer as soon as it is
    // recorded. If the file cannot be opened, the line is dropped.
    if (FILE *f = fopen(h->log_path.c_str(), "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

void record(pm_handle *h, const pm_answer_t &a) {
    // The longest line is accept-role with two ten-digit numbers and a 63-character name, 113
    // characters in total.
    char line[160];
    switch (a.kind) {
    case PM_ANSWER_ACCEPT_ROLE:
        snprintf(line, sizeof line, "accept-role id=%u role=%u service=%s", a.id, a.value, a.service_name);
        break;
    case PM_ANSWER_UPDATE_RESPONSE:
        snprintf(line, sizeof line, "update-response id=%u type=%u result=%u", a.id, a.value, a.result);
        break;
    case PM_ANSWER_LIVENESS: snprintf(line, sizeof line, "liveness answer=%u", a.value); break;
    }
    // The log is written before the answer is published, so once a waiting test sees the answer,
    // the attempt to log it is over. It also keeps the file access outside the lock.
    log_line(h, line);
    std::lock_guard<std::mutex> g(reg().mu);
    reg().answers.push_back(a);
    reg().cv.notify_all();
}

// Runs on the handle's loop thread. The handle is looked up again: it may be gone by now.
void run_item(void *arg) {
    Item *it = static_cast<Item *>(arg);
    if (pm_handle *h = reg().find(it->handle_id)) {
        switch (it->op) {
        case Op::Connect:
            if (h->connect_cb) h->connect_cb(h, 0);
            break;
        case Op::Role:
            if (h->service_control_cb) {
                pm_service_control_msg_t msg{};
                msg.role = it->value;
                // Names longer than 63 characters are cut to leave room for the terminator.
                snprintf(msg.service_name, sizeof msg.service_name, "%s", it->name.c_str());
                h->service_control_cb(h, &msg, it->id);
            }
            break;
        case Op::Update:
            if (h->update_cb) {
                pm_process_update_event_msg_t msg{it->value};
                h->update_cb(h, &msg, it->id);
            }
            break;
        case Op::UpdateNull:
            if (h->update_cb) h->update_cb(h, nullptr, it->id);
            break;
        case Op::Liveness:
            if (h->liveness_cb) {
                // A callback that leaves the answer alone is recorded as -1, which the log prints
                // as 4294967295.
                int answer = -1;
                h->liveness_cb(h, &answer);
                pm_answer_t a{};
                a.kind = PM_ANSWER_LIVENESS;
                a.value = uint32_t(answer);
                // record still uses h here, so the liveness callback must not destroy its handle.
                // The answer's id stays 0 because the callback is given none.
                record(h, a);
            }
            break;
        case Op::Disconnect:
            // Cleared before the callback, so answers sent from inside it fail unless it connects
            // again first.
            h->connected = false;
            if (h->disconnect_cb) h->disconnect_cb(h, int(it->value));
            break;
        case Op::Error:
            if (h->error_cb) h->error_cb(h, int(it->value));
            break;
        }
    }
    delete it;
}

bool enqueue(pm_handle *h, Op op, uint32_t value, uint32_t id, const std::string &name = {}) {
    return swd_standin::post(h->loop, run_item, new Item{h->id, op, value, id, name});
}

// Queues op for every connected handle; the caller holds no lock.
int deliver_all(Op op, uint32_t value, uint32_t *id_out, const std::string &name = {}) {
    // Targets are gathered under the lock and posted after it is released.
    std::vector<std::pair<pm_handle *, uint32_t>> targets;
    {
        std::lock_guard<std::mutex> g(reg().mu);
        for (auto &[hid, h] : reg().handles) {
            (void)hid;
            if (!h->connected) continue;
            uint32_t id = reg().next_req++;
            // Each handle gets its own id and id_out keeps the last one: with two connected
            // handles and next_req at 5 they get 5 and 6, and the caller sees 6. With none
            // connected id_out is not written.
            if (id_out) *id_out = id;
            targets.push_back({h, id});
        }
    }
    int n = 0;
    for (auto &[h, id] : targets) n += enqueue(h, op, value, id, name) ? 1 : 0;
    return n;
}

// A launcher's command, read on the handle's loop thread.
void on_ctl(int fd, uint32_t revents, void *ctx) {
    // The socket holds the bare handle pointer, which is why pm_handle_destroy closes it before
    // freeing the handle.
    pm_handle *h = static_cast<pm_handle *>(ctx);
    if (!(revents & EPOLLIN)) return;
    char buf[256];
    // One byte is kept back for the terminator, so a datagram is cut after 255 bytes. MSG_DONTWAIT
    // keeps the loop from blocking if nothing is there after all.
    ssize_t n = recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
    if (n <= 0) return;
    buf[n] = '\0';
    // Cuts at the first line end, so a trailing newline does no harm and further lines in the same
    // datagram are ignored.
    buf[strcspn(buf, "\r\n")] = '\0';
    char word[32] = "", name[PM_SERVICE_NAME_LEN] = "";
    unsigned long value = 0;
    // The widths match the buffers less their terminators. "role 2 foo" gives 3 fields and "role
    // 2" gives 2, which selects the default name below; "role x" gives 1 and is logged as a bad
    // command.
    int fields = sscanf(buf, "%31s %lu %63s", word, &value, name);
    uint32_t id;
    {
        std::lock_guard<std::mutex> g(reg().mu);
        // Taken before the command is recognised, so a bad command uses up a number too and ids
        // may have gaps.
        id = reg().next_req++;
    }
    std::string w = word;
    if (w == "role" && fields >= 2) enqueue(h, Op::Role, uint32_t(value), id, fields == 3 ? name : "slotwarden");
    else if (w == "update" && fields >= 2) enqueue(h, Op::Update, uint32_t(value), id);
    else if (w == "update-null") enqueue(h, Op::UpdateNull, 0, id);
    else if (w == "liveness") enqueue(h, Op::Liveness, 0, id);
    else if (w == "disconnect") enqueue(h, Op::Disconnect, fields >= 2 ? uint32_t(value) : 0, id);
    else if (w == "error" && fields >= 2) enqueue(h, Op::Error, uint32_t(value), id);
    else log_line(h, std::string("bad-command ") + buf);
}

// The launcher's way in: a datagram socket in the run directory, when there is one.
void open_ctl(pm_handle *h) {
    std::string dir = vtrace_run_dir();
    if (dir.empty()) return;  // no run directory: no socket and no log
    const char *proc = vtrace_get_process_name();
    // A missing or empty process name becomes "process", giving pm_process.log and
    // pm_process.sock.
    std::string base = dir + "/pm_" + (proc && *proc ? proc : "process");
    h->log_path = base + ".log";
    h->sock_path = base + ".sock";
    // No outcome stops pm_connect. Without a usable socket path only sock_path is dropped and
    // answers are still logged; after a failed bind this handle writes no log either.
    switch (swd_standin::open_run_socket(h->loop, h->sock_path, on_ctl, h, &h->sock)) {
    case swd_standin::SOCKET_OPEN:
    case swd_standin::SOCKET_NONE: break;
    case swd_standin::SOCKET_NO_PATH: h->sock_path.clear(); break;
    case swd_standin::SOCKET_BIND_FAILED:
        h->sock_path.clear();
        h->log_path.clear();
        break;
    }
}

} // namespace

extern "C" {

int pm_handle_create(pm_handle_t *out, struct levm *loop, int flags) {
    // The failure check comes last, so bad arguments do not use up a pending failure.
    if (!out || !loop || flags != 0 || take_failure("create")) return -1;
    pm_handle *h = new (std::nothrow) pm_handle;
    if (!h) return -1;
    h->loop = loop;
    std::lock_guard<std::mutex> g(reg().mu);
    reg().add_locked(h);
    *out = h;
    return 0;
}

void pm_handle_destroy(pm_handle_t h) {
    if (!h) return;
    // The order matters: once deregistered the handle is not found by queued Items, closing the
    // socket ends calls of on_ctl with this pointer, and only then is the memory freed.
    reg().remove(h->id);
    if (h->sock >= 0) swd_standin::close_run_socket(h->loop, h->sock, h->sock_path);
    delete h;
}

int pm_set_vtrace_parent_handle(pm_handle_t h, struct vtrace_ring *parent) {
    if (!h || take_failure("vtrace")) return -1;
    h->parent = parent;
    return 0;
}

// Stamps out setters that differ only in field and type. A new callback replaces the old one and
// NULL turns the event off. run_item reads the field when an Item runs, so a change also affects
// events already queued.
#define PM_REGISTER(fn, field, type)                                                                               \
    int fn(pm_handle_t h, type cb) {                                                                               \
        if (!h) return -1;                                                                                         \
        h->field = cb;                                                                                             \
        return 0;                                                                                                  \
    }
PM_REGISTER(pm_register_connect_cb, connect_cb, pm_connect_cb_t)
PM_REGISTER(pm_register_disconnect_cb, disconnect_cb, pm_disconnect_cb_t)
PM_REGISTER(pm_register_error_cb, error_cb, pm_error_cb_t)
PM_REGISTER(pm_register_service_control_cb, service_control_cb, pm_service_control_cb_t)
PM_REGISTER(pm_register_liveness_cb, liveness_cb, pm_liveness_cb_t)
PM_REGISTER(pm_register_process_update_event_cb, update_cb, pm_process_update_event_cb_t)
#undef PM_REGISTER

int pm_connect(pm_handle_t h, int flags) {
    if (!h || flags != 0 || take_failure("connect")) return -1;
    // The socket stays open across a disconnect, so connecting again reuses it; a handle without
    // one tries again here.
    if (h->sock < 0) open_ctl(h);
    // The connect callback is queued before anything the driver may send once it sees the handle
    // connected.
    if (!enqueue(h, Op::Connect, 0, 0)) return -1;
    std::lock_guard<std::mutex> g(reg().mu);
    h->connected = true;
    // Wakes pm_drive_wait_connected, which counts handles by this flag.
    reg().cv.notify_all();
    return 0;
}

int pm_service_accept_role(pm_handle_t h, const pm_accept_role_msg_t *answer, int flags, uint32_t id) {
    (void)flags;
    // The id is passed on as given, without a check that such a request was made.
    if (!h || !answer || !h->connected || take_failure("accept")) return -1;
    pm_answer_t a{};
    a.kind = PM_ANSWER_ACCEPT_ROLE;
    a.id = id;
    a.value = answer->role;
    // The precision keeps the read inside the array when the name has no terminator; such a
    // 64-character name is stored as its first 63.
    snprintf(a.service_name, sizeof a.service_name, "%.*s", int(strnlen(answer->service_name, PM_SERVICE_NAME_LEN)),
             answer->service_name);
    record(h, a);
    return 0;
}

int pm_process_update_event_response(pm_handle_t h, const pm_process_update_event_resp_t *resp, int count, int flags,
                                     uint32_t id) {
    (void)flags;
    // Exactly one record is accepted; another count gives -1 and records nothing.
    if (!h || !resp || count != 1 || !h->connected || take_failure("respond")) return -1;
    pm_answer_t a{};
    a.kind = PM_ANSWER_UPDATE_RESPONSE;
    a.id = id;
    a.value = resp->event_type;
    a.result = resp->result;
    record(h, a);
    return 0;
}

int pm_drive_role(uint32_t role, const char *service_name, uint32_t *id_out) {
    // A NULL name is delivered as an empty string, since std::string cannot be built from NULL.
    return deliver_all(Op::Role, role, id_out, service_name ? service_name : "");
}
int pm_drive_update_event(uint32_t event_type, uint32_t *id_out) { return deliver_all(Op::Update, event_type, id_out); }
int pm_drive_update_event_null(uint32_t *id_out) { return deliver_all(Op::UpdateNull, 0, id_out); }
int pm_drive_liveness(void) { return deliver_all(Op::Liveness, 0, nullptr); }
int pm_drive_disconnect(int failed) { return deliver_all(Op::Disconnect, uint32_t(failed), nullptr); }
int pm_drive_error(int code) { return deliver_all(Op::Error, uint32_t(code), nullptr); }

size_t pm_drive_answer_count(void) {
    std::lock_guard<std::mutex> g(reg().mu);
    return reg().answers.size();
}

int pm_drive_answer(size_t index, pm_answer_t *out) {
    // The answer is copied out under the lock, so the caller's copy is unaffected by answers added
    // later or by a reset.
    std::lock_guard<std::mutex> g(reg().mu);
    if (!out || index >= reg().answers.size()) return -1;
    *out = reg().answers[index];
    return 0;
}

int pm_drive_wait_answers(size_t n, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> g(reg().mu);
    // The condition is tested before waiting, so answers already given count and may end the call
    // at once. It blocks the calling thread, so new answers need the loop to run on another one.
    return reg().cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return reg().answers.size() >= n; }) ? 0
                                                                                                                : -1;
}

int pm_drive_wait_connected(size_t n, uint32_t timeout_ms) {
    return reg().wait_count([](const pm_handle *h) { return h->connected; }, n, timeout_ms);
}

// The 1 is only a non-zero mark for take_failure.
void pm_drive_fail_next(const char *step) { reg().set_failure(step, 1); }

void pm_drive_reset(void) {
    std::lock_guard<std::mutex> g(reg().mu);
    // next_req is not reset, so a late answer to an earlier request cannot be mistaken for one to
    // a new request. Items still queued run as usual and may add answers after this.
    reg().answers.clear();
    reg().fail_next.clear();
}

} // extern "C"
