// Management agent data layer stand-in: handles on event loops, the configuration database of the
// process with its subscriptions, validation with sessions, and the driver that plays the agent.
#include "odl.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "levm.h"
#include "odl_agent.h"
#include "swd_standin.h"
#include "vtrace.h"

namespace odl_internal {
// The process-wide state behind every handle: handles by id, the database, injected failures, the
// record of calls. Its mu is a plain, non-recursive std::mutex that most helpers here lock for
// themselves, so take, find, record and set_err must be called without it. No registered callback
// runs while mu is held, which is why callbacks may call back into this API.
Agent &agent() { return swd_standin::instance<Agent>(); }
} // namespace odl_internal

namespace {

using namespace odl_internal;
using Leaves = std::vector<std::pair<std::string, std::string>>;

// One changed list entry: op is a MGMTDB_OP_* value and kp holds the entry's key at level 0.
struct Diff {
    mgmtdb_keypath_t kp{};
    int op;
};
// A commit on its way through validation. The map of transactions shares ownership with the steps
// posted to the loops, so the ctx address handed to a validation callback stays good until the
// last answer arrives. diffs is filled before anything is posted, and can then be walked without
// the lock.
struct Trans {
    mgmtdb_trans_ctx_t ctx{};
    std::vector<Diff> diffs;
    std::string error;
    int pending = 0;  // validation points still to answer
    // The first non-zero answer; later answers do not replace it.
    int result = 0;
    // Called once with result and error, after the transaction has left the map.
    std::function<void(int, const std::string &)> done;
};
// Transactions under validation, under agent().mu.
std::map<uint64_t, std::shared_ptr<Trans>> &transactions() {
    // Allocated once and never deleted, so loops still running while the process exits can go on
    // using it.
    static auto *m = new std::map<uint64_t, std::shared_ptr<Trans>>;
    return *m;
}

// Results of the kvs_* reads, with 0 for success. They double as the codes mgmtdb_lasterr keeps
// and mgmtdb_strerror turns into text.
enum { E_NOT_FOUND = 1, E_BAD_VALUE = 2, E_INJECTED = 3, E_BAD_SOCKET = 4 };

} // namespace

namespace odl_internal {

// Uses up one requested failure of step, if there is one. Callers put it last in their argument
// checks, so a call that would be refused anyway does not consume the failure.
bool take(const std::string &step) {
    std::lock_guard<std::mutex> g(agent().mu);
    auto it = agent().fail_next.find(step);
    if (it == agent().fail_next.end()) return false;
    // The entry counts how many calls are still to fail: after two requests the first call leaves
    // 1 and the second removes it.
    if (--it->second <= 0) agent().fail_next.erase(it);
    return true;
}

// Which thread made each call: the hazards of a handle used off its loop show here.
void record(const char *fn, odl_handle_t h) {
    char thread[17] = "";
    prctl(PR_GET_NAME, thread, 0, 0, 0);
    std::lock_guard<std::mutex> g(agent().mu);
    // The record stops growing at 4096 calls, so a long-running process does not fill memory;
    // later calls are simply not kept.
    if (agent().calls.size() < 4096)
        agent().calls.push_back(std::string(fn) + " " + (h ? h->name : "-") + " " + thread +
                                (h && h->loop && !levm_on_loop_thread(h->loop) ? " off-loop" : ""));
}

// Looks a handle up by id instead of trusting a stored pointer, so work that outlives its handle
// gets nullptr. The pointer is only dependable on the handle's own loop, where a destroy cannot
// slip in between.
odl_handle *find(uint64_t id) {
    std::lock_guard<std::mutex> g(agent().mu);
    auto it = agent().handles.find(id);
    return it == agent().handles.end() ? nullptr : it->second;
}

// Runs fn(handle) on the handle's loop, if the handle is still there then.
void on_loop(odl_handle *h, std::function<void(odl_handle *)> fn) {
    // Carries the id and not the pointer, because the handle may be destroyed before the loop gets
    // to the step.
    struct Item {
        uint64_t id;
        std::function<void(odl_handle *)> fn;
    };
    auto *it = new Item{h->id, std::move(fn)};
    swd_standin::post(h->loop, [](void *a) {
        std::unique_ptr<Item> item(static_cast<Item *>(a));
        if (odl_handle *hh = find(item->id)) {
            // Marks a callback as running, so that odl_handle_destroy can detect a call from
            // another thread. It is a count because steps may nest.
            hh->in_callback++;
            item->fn(hh);
            // The step may have destroyed its own handle (on its loop: allowed).
            if ((hh = find(item->id))) hh->in_callback--;
        }
    }, it);
}

} // namespace odl_internal

namespace {

// Tells whether sock is the user's end of some handle's current session. The agent's end is polled
// with no wait: a hang-up there means the user has closed its socket, while silence or unread data
// still counts as open.
bool session_open(int sock) {
    std::lock_guard<std::mutex> g(agent().mu);
    for (auto &[id, h] : agent().handles) {
        (void)id;
        if (h->session[0] == sock && sock >= 0) {
            pollfd p{h->session[1], POLLIN, 0};
            return ::poll(&p, 1, 0) == 0 || !(p.revents & (POLLHUP | POLLERR));
        }
    }
    return false;
}

// Gate of the rivet_* calls: -2 while the driver's unusable count lasts, each call using up one,
// and afterwards -2 only for a socket that is no open session. The inner block ends the lock
// before session_open takes it again.
int session_check(int sock) {
    {
        std::lock_guard<std::mutex> g(agent().mu);
        if (agent().unusable > 0) {
            agent().unusable--;
            return -2;
        }
    }
    return session_open(sock) ? 0 : -2;
}

// Closes only the agent's end. The user's end was handed out through the connect callback and is
// just forgotten here: its holder sees a hang-up, and session_check answers -2 for it from now on.
void close_session(odl_handle *h) {
    if (h->session[1] >= 0) ::close(h->session[1]);
    h->session[0] = h->session[1] = -1;
}

void set_err(int e) {
    std::lock_guard<std::mutex> g(agent().mu);
    agent().lasterr = e;
}

// A read of a leaf's value; an injected failure hits the reads, never the existence check.
int read_leaf(int sock, const char *path, std::string *out, bool value = true) {
    if (!path) return set_err(E_BAD_VALUE), E_BAD_VALUE;
    if (value && take(std::string("kvs:") + path)) return set_err(E_INJECTED), E_INJECTED;
    std::lock_guard<std::mutex> g(agent().mu);
    auto ns = agent().read_ns.find(sock);
    if (ns == agent().read_ns.end()) return agent().lasterr = E_BAD_SOCKET;
    for (auto &[k, v] : agent().db[ns->second])
        if (k == path) {
            *out = v;
            return 0;
        }
    return agent().lasterr = E_NOT_FOUND;
}

// Base 0 takes C notation: "16", "0x10" and "020" all give 16. Empty text, trailing characters and
// values outside lo..hi are E_BAD_VALUE, and *v is then left alone. Call it without mu, since
// set_err locks.
int parse_num(const std::string &s, long long lo, long long hi, long long *v) {
    char *end = nullptr;
    errno = 0;
    long long n = std::strtoll(s.c_str(), &end, 0);
    if (s.empty() || *end || errno || n < lo || n > hi) return set_err(E_BAD_VALUE), E_BAD_VALUE;
    *v = n;
    return 0;
}

// The list entry a leaf belongs to ("<list>[i]"), or "" for a leaf outside lists.
std::string entry_of(const std::string &path) {
    // The first ']' decides, so "/a[0]/b[1]/c" belongs to "/a[0]", and a change in a nested list
    // counts as a change of the outer entry.
    const size_t close = path.find(']');
    return close == std::string::npos ? std::string() : path.substr(0, close + 1);
}

// Entries by their key (the value of their first leaf), with their leaves.
std::map<std::string, Leaves> entries(const Leaves &leaves) {
    std::map<std::string, std::string> key_of_entry;
    std::map<std::string, Leaves> out;
    for (auto &[k, v] : leaves) {
        const std::string e = entry_of(k);
        if (e.empty()) continue;
        auto it = key_of_entry.find(e);
        // The first leaf seen of an entry names it, so the key leaf must come before the entry's
        // other leaves in a commit.
        if (it == key_of_entry.end()) it = key_of_entry.emplace(e, v).first;
        out[it->second].push_back({k.substr(e.size()), v});
    }
    return out;
}

// Compares two configurations entry by entry: created and modified entries come first in key
// order, then deleted ones. Keys compare as text, so a key rewritten from "16" to "0x10" is one
// creation and one deletion. Leaves compare in order, so reordering them inside an entry counts as
// a modification.
std::vector<Diff> diffs_of(const Leaves &before, const Leaves &after) {
    auto a = entries(before), b = entries(after);
    std::vector<Diff> out;
    auto add = [&](const std::string &key, int op) {
        Diff d;
        d.op = op;
        d.kp.len = 1;
        long long n = 0;
        char *end = nullptr;
        n = std::strtoll(key.c_str(), &end, 0);
        // A key that reads as a number from 0 to 4294967295 is given as UINT32. Any other key,
        // such as "eth0" or "-1", becomes an XMLTAG whose tag stays 0, so the iterator cannot tell
        // such entries apart by key.
        if (!key.empty() && !*end && n >= 0 && n <= 0xFFFFFFFFll) {
            d.kp.v[0][0].type = MGMTDB_T_UINT32;
            d.kp.v[0][0].v.u32 = uint32_t(n);
        } else {
            d.kp.v[0][0].type = MGMTDB_T_XMLTAG;
        }
        out.push_back(d);
    };
    for (auto &[k, l] : b) {
        auto it = a.find(k);
        if (it == a.end()) add(k, MGMTDB_OP_CREATED);
        else if (it->second != l) add(k, MGMTDB_OP_MODIFIED);
    }
    for (auto &[k, l] : a)
        if (!b.count(k)) add(k, MGMTDB_OP_DELETED);
    return out;
}

// Ends a transaction: it leaves the map, so late answers find nothing, and the sockets attached to
// it are detached.
void finish(const std::shared_ptr<Trans> &t) {
    std::function<void(int, const std::string &)> done;
    {
        std::lock_guard<std::mutex> g(agent().mu);
        transactions().erase(t->ctx.id);
        for (auto it = agent().attached.begin(); it != agent().attached.end();)
            it = it->second == t->ctx.id ? agent().attached.erase(it) : std::next(it);
        // Moved out and called after the lock is released, because done leads to apply, which
        // locks mu again.
        done = std::move(t->done);
    }
    if (done) done(t->result, t->error);
}

// One pull of a subscriber, on its loop, with a socket of its own for the reads.
void run_pull(odl_handle *h, bool in_transaction) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    {
        std::lock_guard<std::mutex> g(agent().mu);
        // Namespace 0 until the callback selects its own with kvs_set_namespace.
        agent().read_ns[fds[0]] = 0;
    }
    // The transaction callbacks frame a pull caused by a commit; the first pull after activation
    // runs without them.
    if (in_transaction && h->trans_init) h->trans_init(h, 0);
    h->pull(h, fds[0], 0);
    if (in_transaction && h->trans_finish) h->trans_finish(h, 0);
    {
        std::lock_guard<std::mutex> g(agent().mu);
        // Removed before the close: once closed, the number may be given to a pull on another
        // loop, whose entry a later erase would take away.
        agent().read_ns.erase(fds[0]);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

// The accepted commit: the database takes the leaves, every subscriber re-reads.
void apply(uint32_t ns, const Leaves &leaves) {
    std::vector<odl_handle *> subs;
    {
        std::lock_guard<std::mutex> g(agent().mu);
        agent().db[ns] = leaves;
        for (auto &[id, h] : agent().handles) {
            (void)id;
            if (h->conf_active && h->ns == ns && h->pull) subs.push_back(h);
        }
    }
    for (odl_handle *h : subs) on_loop(h, [](odl_handle *hh) { run_pull(hh, true); });
}

// A commit: validation on every validation point, then the database. done runs on the loop of
// the last validation point (or here when there is none).
void start_commit(uint32_t ns, Leaves leaves, std::function<void(int, const std::string &)> done) {
    auto t = std::make_shared<Trans>();
    std::vector<odl_handle *> vals;
    {
        std::lock_guard<std::mutex> g(agent().mu);
        static uint64_t next = 1;
        t->ctx.id = next++;
        t->ctx.thandle = int(t->ctx.id);
        t->diffs = diffs_of(agent().db[ns], leaves);
        for (auto &[id, h] : agent().handles) {
            (void)id;
            if (!h->valpoints.empty()) vals.push_back(h);
        }
        // Counts handles, not validation points: a handle gives one answer for all its points,
        // either at the end of the step below or later, after ODL_VALIDATE_PENDING.
        t->pending = int(vals.size());
        t->done = [ns, leaves, done](int rc, const std::string &why) {
            if (rc == 0) apply(ns, leaves);
            done(rc, why);
        };
        transactions()[t->ctx.id] = t;
    }
    // With nobody to ask, result is still 0 and the commit is applied at once on the calling
    // thread.
    if (vals.empty()) return finish(t);
    for (odl_handle *h : vals) on_loop(h, [t](odl_handle *hh) {
        if (hh->val_init) hh->val_init(hh, 0);
        int rc = 0;
        for (auto &vp : hh->valpoints) {
            mgmtdb_keypath_t kp{};
            kp.len = 1;
            kp.v[0][0].type = MGMTDB_T_XMLTAG;
            rc = vp.cb(&t->ctx, &kp, nullptr, nullptr);
            if (rc == ODL_VALIDATE_PENDING) return;  // its answer comes through odl_trans_validate_done
            // The first refusal decides for the handle, and its remaining points are not asked.
            if (rc) break;
        }
        if (hh->val_stop) hh->val_stop(hh, 0);
        odl_trans_validate_done(&t->ctx, rc);
    });
}

// ---- swd_mgmt's way in ----------------------------------------------------------------------

void reply(int fd, const sockaddr_un &to, socklen_t len, const std::string &text) {
    ::sendto(fd, text.data(), text.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), len);
}

// "commit NS\nKEY=VALUE\n...", "show NS" or "get PATH" (operational data); answers "ok", "refused TEXT" or "error TEXT", and the
// database ("KEY=VALUE" lines) for show.
void on_serve(int fd, uint32_t revents, void *) {
    if (!(revents & EPOLLIN)) return;
    char buf[16384];
    sockaddr_un from{};
    socklen_t flen = sizeof from;
    // One datagram is one request. The byte held back leaves room for the terminator.
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
    if (n <= 0) return;
    buf[n] = '\0';
    std::string text(buf, size_t(n)), first = text.substr(0, text.find('\n'));
    // Tested before the sscanf below, which expects a hexadecimal number where this request has a
    // path.
    if (text.compare(0, 4, "get ") == 0) return serve_show(fd, &from, flen, text.substr(4));
    unsigned long ns = 0;
    char word[16] = "";
    if (std::sscanf(first.c_str(), "%15s %lx", word, &ns) != 2) return reply(fd, from, flen, "error bad request");
    if (std::string(word) == "show") {
        std::string out = "ok\n";
        std::lock_guard<std::mutex> g(agent().mu);
        for (auto &[k, v] : agent().db[uint32_t(ns)]) out += k + "=" + v + "\n";
        return reply(fd, from, flen, out);
    }
    if (std::string(word) != "commit") return reply(fd, from, flen, "error bad request");
    Leaves leaves;
    // Skips the first line and its newline: "commit 0x1f" has 11 characters, so the leaves start
    // at 12.
    size_t pos = first.size() + 1;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        // The first '=' splits the line, so a value may contain more of them: "/a/b=x=y" is path
        // "/a/b" with value "x=y". One bad line refuses the whole request before any commit
        // starts.
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0 || line[0] != '/') return reply(fd, from, flen, "error bad leaf " + line);
        leaves.push_back({line.substr(0, eq), line.substr(eq + 1)});
    }
    // The sender's address is captured by value, because the answer may come from another loop
    // long after this function has returned.
    start_commit(uint32_t(ns), leaves, [fd, from, flen](int rc, const std::string &why) {
        reply(fd, from, flen, rc == 0 ? std::string("ok") : "refused " + why);
    });
}

// Shared body of the callback setters. The slot is written without a lock and read on the loop, so
// set callbacks on the loop or before activating the handle. The steps here test a slot before
// calling it, so a NULL cb switches that callback off.
template <typename F> int set_cb(odl_handle_t h, F &slot, F cb, const char *fn) {
    record(fn, h);
    if (!h) return -1;
    slot = cb;
    return 0;
}

} // namespace

namespace odl_internal {

// Opens the process's request socket on h's loop unless some handle already owns it, which makes
// repeated calls harmless. Without a run directory there is no socket.
void open_serve(odl_handle *h) {
    const std::string dir = vtrace_run_dir() ? vtrace_run_dir() : "";
    if (dir.empty()) return;
    {
        std::lock_guard<std::mutex> g(agent().mu);
        if (agent().serve_owner) return;
        // Claimed before the socket is opened, so two loops activating together cannot both open
        // it. 0 means no owner, and a failed open puts it back so that a later activation can try
        // again.
        agent().serve_owner = h->id;
    }
    const char *proc = vtrace_get_process_name();
    const std::string path = dir + "/odl_" + (proc && *proc ? proc : "process") + ".sock";
    int fd = -1;
    const bool ok = swd_standin::open_run_socket(h->loop, path, on_serve, nullptr, &fd) == swd_standin::SOCKET_OPEN;
    std::lock_guard<std::mutex> g(agent().mu);
    if (!ok) {
        agent().serve_owner = 0;
        return;
    }
    agent().serve_fd = fd;
    agent().serve_path = path;
}

} // namespace odl_internal

extern "C" {

// The handle becomes visible to commits and driver calls as soon as it is in the map, so its id,
// loop and name are filled in by then.
int odl_handle_create(odl_handle_t *out, struct levm *loop, const char *name, struct vtrace_ring *, int flags) {
    record("odl_handle_create", nullptr);
    if (!out || !loop || !name || flags != 0 || take("create")) return -1;
    auto *h = new (std::nothrow) odl_handle;
    if (!h) return -1;
    h->loop = loop;
    // 63 characters and a terminator fit the 64-byte rows of odl_drive_handles.
    h->name = std::string(name).substr(0, 63);
    std::lock_guard<std::mutex> g(agent().mu);
    h->id = agent().next_id++;
    agent().handles[h->id] = h;
    agent().names.push_back(h->name);
    *out = h;
    return 0;
}

// The order matters: the handle first leaves the map, so posted steps no longer find it, then its
// waiting requests are failed, the request socket is passed on, and the memory is freed last. Work
// still queued for it becomes a no-op.
void odl_handle_destroy(odl_handle_t h) {
    record("odl_handle_destroy", h);
    if (!h) return;
    // Tearing a handle down under a running callback of another thread frees what it uses.
    if (h->in_callback && !levm_on_loop_thread(h->loop)) {
        std::fprintf(stderr, "odl: handle '%s' destroyed off its loop while a callback runs\n", h->name.c_str());
        std::abort();
    }
    {
        std::lock_guard<std::mutex> g(agent().mu);
        agent().handles.erase(h->id);
    }
    fail_requests_of(h->id);
    // The process's socket goes with its handle; another active handle takes it over.
    bool owned = false;
    odl_handle *heir = nullptr;
    {
        std::lock_guard<std::mutex> g(agent().mu);
        owned = agent().serve_owner == h->id;
        if (owned) {
            agent().serve_owner = 0;
            for (auto &[id, other] : agent().handles)
                if ((void)id, other->conf_active || other->oper_active) heir = other;
        }
    }
    if (owned) {
        swd_standin::close_run_socket(h->loop, agent().serve_fd, agent().serve_path);
        agent().serve_fd = -1;
        // Posted after the old socket is closed and its owner cleared, and run on the heir's loop
        // because open_serve ties the socket to the loop of the handle it is given.
        if (heir) on_loop(heir, [](odl_handle *hh) { open_serve(hh); });
    }
    close_session(h);
    delete h;
}

int odl_set_verbosity(odl_handle_t h, int) { return h ? 0 : -1; }
int odl_set_error_callback(odl_handle_t h, odl_error_cb_t cb) { return set_cb(h, h->error_cb, cb, "odl_set_error_callback"); }
int odl_set_trans_init_callback(odl_handle_t h, odl_trans_cb_t cb) { return set_cb(h, h->trans_init, cb, "odl_set_trans_init_callback"); }
int odl_set_trans_finish_callback(odl_handle_t h, odl_trans_cb_t cb) { return set_cb(h, h->trans_finish, cb, "odl_set_trans_finish_callback"); }
int odl_set_trans_validate_init_callback(odl_handle_t h, odl_trans_cb_t cb) { return set_cb(h, h->val_init, cb, "odl_set_trans_validate_init_callback"); }
int odl_set_trans_validate_stop_callback(odl_handle_t h, odl_trans_cb_t cb) { return set_cb(h, h->val_stop, cb, "odl_set_trans_validate_stop_callback"); }
int odl_set_oper_activated_callback(odl_handle_t h, odl_state_cb_t cb) { return set_cb(h, h->oper_up, cb, "odl_set_oper_activated_callback"); }
int odl_set_oper_shutdown_callback(odl_handle_t h, odl_state_cb_t cb) { return set_cb(h, h->oper_down, cb, "odl_set_oper_shutdown_callback"); }
int odl_set_rivet_activated_callback(odl_handle_t h, odl_state_cb_t cb) { return set_cb(h, h->rivet_up, cb, "odl_set_rivet_activated_callback"); }
int odl_set_rivet_shutdown_callback(odl_handle_t h, odl_state_cb_t cb) { return set_cb(h, h->rivet_down, cb, "odl_set_rivet_shutdown_callback"); }

// A handle holds one subscription, so a second call replaces the first. ns decides which commits
// trigger a pull; it is not preset on the pull's socket.
int odl_conf_register_namespace(odl_handle_t h, int flags, odl_pull_cb_t cb, uint32_t ns, const char *path) {
    record("odl_conf_register_namespace", h);
    if (!h || flags != 0 || !cb || !path || take("register")) return -1;
    h->pull = cb;
    h->ns = ns;
    return 0;
}

int odl_conf_activate(odl_handle_t h) {
    record("odl_conf_activate", h);
    if (!h || !h->pull || take("activate")) return -1;
    // Set before the first pull is posted, so a commit arriving in between posts a pull of its own
    // and is not missed.
    h->conf_active = true;
    on_loop(h, [](odl_handle *hh) { open_serve(hh); });
    // The first pull: the configuration as it stands.
    on_loop(h, [](odl_handle *hh) { run_pull(hh, false); });
    return 0;
}

int kvs_set_namespace(int sock, uint32_t ns) {
    if (take("kvs_set_namespace")) return set_err(E_INJECTED), E_INJECTED;
    std::lock_guard<std::mutex> g(agent().mu);
    auto it = agent().read_ns.find(sock);
    if (it == agent().read_ns.end()) return agent().lasterr = E_BAD_SOCKET;
    it->second = ns;
    return 0;
}

// Counts distinct entries, not leaves: "/rack[0]/id", "/rack[0]/name" and "/rack[1]/id" give 2.
// The '[' added to the prefix keeps "/rack" from matching "/rack-old[0]/id". An absent list is a
// count of 0, not an error.
int kvs_num_instances(int sock, int *count, const char *list_path) {
    if (!count || !list_path) return set_err(E_BAD_VALUE), E_BAD_VALUE;
    if (take(std::string("kvs:") + list_path)) return set_err(E_INJECTED), E_INJECTED;
    std::lock_guard<std::mutex> g(agent().mu);
    auto ns = agent().read_ns.find(sock);
    if (ns == agent().read_ns.end()) return agent().lasterr = E_BAD_SOCKET;
    std::set<std::string> seen;
    const std::string prefix = std::string(list_path) + "[";
    for (auto &[k, v] : agent().db[ns->second])
        if (k.compare(0, prefix.size(), prefix) == 0) seen.insert(entry_of(k));
    *count = int(seen.size());
    return 0;
}

int kvs_exists(int sock, const char *path) {
    std::string v;
    const int rc = read_leaf(sock, path, &v, false);
    // Errors are negated to keep them apart from the answer 1, so a bad socket gives -4. An absent
    // leaf still sets lasterr to E_NOT_FOUND.
    return rc == 0 ? 1 : rc == E_NOT_FOUND ? 0 : -rc;
}

int kvs_get_u_int32(int sock, uint32_t *value, const char *path) {
    std::string v;
    long long n = 0;
    if (int rc = read_leaf(sock, path, &v)) return rc;
    // "-1" and 4294967296 are refused rather than wrapped. With value NULL the call only checks
    // that the leaf reads as a number.
    if (int rc = parse_num(v, 0, 0xFFFFFFFFll, &n)) return rc;
    if (value) *value = uint32_t(n);
    return 0;
}

int kvs_get_str(int sock, char *buf, int len, const char *path) {
    std::string v;
    if (!buf || len <= 0) return set_err(E_BAD_VALUE), E_BAD_VALUE;
    if (int rc = read_leaf(sock, path, &v)) return rc;
    // A longer value is cut without an error: with len 4, "abcdef" is returned as "abc" and the
    // result is 0.
    std::snprintf(buf, size_t(len), "%s", v.c_str());
    return 0;
}

int kvs_get_enum_value(int sock, int32_t *value, const char *path) {
    std::string v;
    long long n = 0;
    if (int rc = read_leaf(sock, path, &v)) return rc;
    // The database must hold the enumeration's number; a name such as "red" is E_BAD_VALUE.
    if (int rc = parse_num(v, INT32_MIN, INT32_MAX, &n)) return rc;
    if (value) *value = int32_t(n);
    return 0;
}

int mgmtdb_lasterr(void) {
    std::lock_guard<std::mutex> g(agent().mu);
    // One code for the whole process, not one per thread, and a successful read does not clear it.
    // Ask only after a failure.
    return agent().lasterr;
}

const char *mgmtdb_strerror(int code) {
    switch (code) {
    case 0: return "no error";
    case E_NOT_FOUND: return "no such leaf";
    case E_BAD_VALUE: return "value of another type";
    case E_INJECTED: return "failure injected by the driver";
    case E_BAD_SOCKET: return "not a configuration socket";
    default: return "unknown error";
    }
}

int odl_oper_register_valpoint(odl_handle_t h, const odl_valpoint_t *vp) {
    record("odl_oper_register_valpoint", h);
    if (!h || !vp || !vp->name || !vp->cb || take("valpoint")) return -1;
    h->valpoint_names.push_back(std::string(vp->name).substr(0, 256));
    odl_valpoint_t copy = *vp;
    // Cleared because the caller's string need not outlive this call. Both vectors grow together,
    // so a point and its name share an index.
    copy.name = nullptr;  // the name is kept in valpoint_names
    h->valpoints.push_back(copy);
    return 0;
}

int odl_oper_activate(odl_handle_t h) {
    record("odl_oper_activate", h);
    if (!h || take("oper_activate")) return -1;
    {
        std::lock_guard<std::mutex> g(agent().mu);
        h->oper_active = true;
    }
    on_loop(h, [](odl_handle *hh) {
        // A handle that only validates opens no request socket here; one with callpoints does, so
        // that it can be asked for operational data.
        if (!hh->callpoints.empty()) open_serve(hh);
        if (hh->oper_up) hh->oper_up(hh, 0, 0);
    });
    return 0;
}

int odl_rivet_activate(odl_handle_t h) {
    record("odl_rivet_activate", h);
    if (!h) return -1;
    // The failure is settled now but reported only to the callback, while the call itself returns
    // 0. Busy is looked at first, so if both failures were requested the other one waits for the
    // next call.
    const uint64_t code = take("rivet_busy") ? ODL_RIVET_BUSY : take("rivet_activate") ? 0x40101200000001ull : 0;
    on_loop(h, [code](odl_handle *hh) {
        if (hh->rivet_up) hh->rivet_up(hh, code, 0);
    });
    return 0;
}

int odl_rivet_invoke_connect_session(odl_handle_t h, odl_rivet_connected_cb_t cb, int) {
    record("odl_rivet_invoke_connect_session", h);
    if (!h || !cb || take("connect")) return -1;
    on_loop(h, [cb](odl_handle *hh) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return cb(hh, 1, -1, 0);
        // A handle has one session: the old one is ended before its descriptors are overwritten,
        // and the old socket is unusable from then on.
        close_session(hh);
        hh->session[0] = fds[0];
        hh->session[1] = fds[1];
        cb(hh, 0, fds[0], 0);
    });
    return 0;
}

int odl_rivet_shutdown(odl_handle_t h) {
    record("odl_rivet_shutdown", h);
    if (!h) return -1;
    on_loop(h, [](odl_handle *hh) {
        close_session(hh);
        // Reported even when no session was open, unlike odl_drive_drop_session, which skips such
        // handles.
        if (hh->rivet_down) hh->rivet_down(hh, 0, 0);
    });
    return 0;
}

// Takes one handle's answer. The commit ends only when all have answered, even after a refusal:
// with two handles, -1 followed by 0 ends as -1. An answer for a transaction that has already
// ended is ignored.
void odl_trans_validate_done(mgmtdb_trans_ctx_t *tctx, int result) {
    if (!tctx) return;
    std::shared_ptr<Trans> t;
    {
        std::lock_guard<std::mutex> g(agent().mu);
        auto it = transactions().find(tctx->id);
        if (it == transactions().end()) return;
        t = it->second;
        if (result && !t->result) t->result = result;
        if (--t->pending > 0) return;
    }
    finish(t);
}

int rivet_attach(int sock, int, mgmtdb_trans_ctx_t *tctx) {
    if (!tctx) return -1;
    if (int rc = session_check(sock)) return rc;
    std::lock_guard<std::mutex> g(agent().mu);
    // Binds the socket to the transaction. rivet_diff_iterate looks it up here and not by thandle,
    // so attaching must come first; the binding ends with the transaction.
    agent().attached[sock] = tctx->id;
    return 0;
}

int rivet_set_namespace(int sock, int, uint32_t) { return session_check(sock); }

int rivet_diff_iterate(int sock, int, rivet_diff_iter_t iter, int, void *state) {
    if (!iter) return -1;
    if (int rc = session_check(sock)) return rc;
    std::shared_ptr<Trans> t;
    {
        std::lock_guard<std::mutex> g(agent().mu);
        auto a = agent().attached.find(sock);
        if (a == agent().attached.end()) return -1;
        auto it = transactions().find(a->second);
        if (it == transactions().end()) return -1;
        t = it->second;
    }
    // Runs without the lock, so iter may call mgmtdb_trans_seterr, and t keeps the list alive
    // meanwhile. Old and new values are passed as NULL. Stopping early still returns 0.
    for (Diff &d : t->diffs)
        if (iter(&d.kp, d.op, nullptr, nullptr, state) != MGMTDB_ITER_CONTINUE) break;
    return 0;
}

void mgmtdb_trans_seterr(mgmtdb_trans_ctx_t *tctx, const char *text) {
    if (!tctx || !text) return;
    std::lock_guard<std::mutex> g(agent().mu);
    auto it = transactions().find(tctx->id);
    // The last text set wins, cut to 1024 characters; it reaches the committer as the reason of a
    // refusal.
    if (it != transactions().end()) it->second->error = std::string(text).substr(0, 1024);
}

int mgmtdb_pp_value(char *buf, int len, const mgmtdb_value_t *v) {
    if (!buf || len <= 0) return 0;
    if (!v) return std::snprintf(buf, size_t(len), "NULL");
    int n = 0;
    switch (v->type) {
    case MGMTDB_T_XMLTAG: n = std::snprintf(buf, size_t(len), "tag:0x%x", v->v.tag); break;
    case MGMTDB_T_STR: n = std::snprintf(buf, size_t(len), "%s", v->v.s ? v->v.s : ""); break;
    // The buffer has no terminator, so its length bounds the print; a zero byte inside still ends
    // the text early.
    case MGMTDB_T_BUF: n = std::snprintf(buf, size_t(len), "%.*s", int(v->v.buf.len), v->v.buf.ptr ? (const char *)v->v.buf.ptr : ""); break;
    case MGMTDB_T_INT64: n = std::snprintf(buf, size_t(len), "%lld", (long long)v->v.i64); break;
    case MGMTDB_T_UINT32: n = std::snprintf(buf, size_t(len), "%u", v->v.u32); break;
    default: n = std::snprintf(buf, size_t(len), "(type %u)", v->type);
    }
    // snprintf returns the length it wanted, not what fitted: "12345" with len 4 writes "123", and
    // 3 is returned.
    return n < len ? n : len - 1;
}

int mgmtdb_pp_kpath(char *buf, int len, const mgmtdb_keypath_t *kp) {
    if (!buf || len <= 0) return 0;
    buf[0] = '\0';
    int used = 0;
    // Starts at the leaf end and prints only the first value of each level: key 7 under tag 5
    // gives "/7/tag:0x5". A single level is cut at 127 characters.
    for (uint32_t l = 0; kp && l < kp->len && l < MGMTDB_KP_LEVELS && used < len - 1; l++) {
        char one[128];
        mgmtdb_pp_value(one, sizeof one, &kp->v[l][0]);
        used += std::snprintf(buf + used, size_t(len - used), "/%s", one);
        // Without this clamp a cut level would push used past the buffer, and the next write would
        // start outside it.
        if (used >= len) used = len - 1;
    }
    return used;
}

int mgmtdb_xpath_pp_kpath(char *buf, int len, uint32_t ns, const mgmtdb_keypath_t *kp) {
    if (!buf || len <= 0) return 0;
    const int n = std::snprintf(buf, size_t(len), "ns:0x%x", ns);
    return n >= len ? len - 1 : n + mgmtdb_pp_kpath(buf + n, len - n, kp);
}

// ---- Driver ----------------------------------------------------------------------------------

int odl_drive_commit(uint32_t ns, const odl_conf_leaf_t *leaves, size_t n, char *why, size_t why_len, uint32_t timeout_ms) {
    if (n && !leaves) return EINVAL;
    Leaves l;
    for (size_t i = 0; i < n; i++) {
        if (!leaves[i].path || !leaves[i].value) return EINVAL;
        l.push_back({leaves[i].path, leaves[i].value});
    }
    struct Wait {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        int rc = 0;
        std::string why;
    };
    // Shared with the callback, because after a timeout this function is gone while validation
    // goes on. ETIMEDOUT therefore does not cancel the commit, which may still be applied later.
    auto w = std::make_shared<Wait>();
    start_commit(ns, l, [w](int rc, const std::string &text) {
        std::lock_guard<std::mutex> g(w->mu);
        w->done = true;
        w->rc = rc;
        w->why = text;
        w->cv.notify_all();
    });
    // Locked only after start_commit, since without validation points done has already run on this
    // thread and taken the lock. Do not call this on a loop that has to validate: it would block
    // the answer it waits for. On 0 the database holds the leaves, but the pulls may still be
    // queued.
    std::unique_lock<std::mutex> g(w->mu);
    if (!w->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return w->done; })) return ETIMEDOUT;
    if (why && why_len) std::snprintf(why, why_len, "%s", w->why.c_str());
    return w->rc ? -1 : 0;
}

int odl_drive_get(uint32_t ns, const char *path, char *buf, size_t len) {
    std::lock_guard<std::mutex> g(agent().mu);
    for (auto &[k, v] : agent().db[ns])
        if (path && k == path) {
            if (buf && len) std::snprintf(buf, len, "%s", v.c_str());
            return 0;
        }
    if (buf && len) buf[0] = '\0';
    return ENOENT;
}

void odl_drive_fail_next(const char *step) {
    if (!step) return;
    std::lock_guard<std::mutex> g(agent().mu);
    // Requests add up, so two calls make the next two matching calls fail. The step must be
    // spelled exactly as the code asks for it.
    agent().fail_next[step]++;
}

void odl_drive_rivet_unusable(int n) {
    std::lock_guard<std::mutex> g(agent().mu);
    // Sets the count rather than adding to it; zero or less ends the effect.
    agent().unusable = n > 0 ? n : 0;
}

void odl_drive_drop_session(void) {
    std::vector<odl_handle *> hs;
    {
        std::lock_guard<std::mutex> g(agent().mu);
        for (auto &[id, h] : agent().handles) (void)id, hs.push_back(h);
    }
    for (odl_handle *h : hs) on_loop(h, [](odl_handle *hh) {
        // Checked on the loop, where sessions are opened and closed, so a session that ended in
        // the meantime is not reported twice.
        if (hh->session[0] < 0) return;
        close_session(hh);
        if (hh->rivet_down) hh->rivet_down(hh, 0, 0);
    });
}

void odl_drive_error(uint64_t code) {
    std::vector<odl_handle *> hs;
    {
        std::lock_guard<std::mutex> g(agent().mu);
        for (auto &[id, h] : agent().handles) (void)id, hs.push_back(h);
    }
    for (odl_handle *h : hs) on_loop(h, [code](odl_handle *hh) {
        if (hh->error_cb) hh->error_cb(hh, code);
    });
}

size_t odl_drive_handles(char names[][64], size_t max) {
    std::lock_guard<std::mutex> g(agent().mu);
    for (size_t i = 0; names && i < max && i < agent().names.size(); i++) std::snprintf(names[i], 64, "%s", agent().names[i].c_str());
    // Returns the full number even when max is smaller, so a caller can first ask with names NULL.
    // Destroyed handles stay listed until a reset.
    return agent().names.size();
}

size_t odl_drive_calls(char calls[][96], size_t max) {
    std::lock_guard<std::mutex> g(agent().mu);
    for (size_t i = 0; calls && i < max && i < agent().calls.size(); i++) std::snprintf(calls[i], 96, "%s", agent().calls[i].c_str());
    return agent().calls.size();
}

// A commit still in validation keeps its own copy of the leaves and, if accepted, writes them
// after the reset; let commits end first. The last error code is kept too.
void odl_drive_reset(void) {
    std::lock_guard<std::mutex> g(agent().mu);
    agent().db.clear();
    agent().fail_next.clear();
    agent().unusable = 0;
    agent().calls.clear();
    agent().names.clear();
}

} // extern "C"
