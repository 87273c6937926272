/*
 * Turns state-machine callbacks into text lines in one shared log and lets a test steer them
 * through guard answers and attached behaviours. The callback functions at the end build their
 * line and pass it to add(), which stores it and then runs the behaviour registered under that
 * name. Log, guard answers, behaviours and data counts share g_mu, while the state-change counters
 * have a mutex of their own. reset() belongs before a test, but it leaves state_changes() running,
 * so compare that value with an earlier reading.
 */
#include "fsm_recorder.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>

namespace fsm_rec {
namespace {

struct Entry {
    void **user;
    std::string text;
};

std::recursive_mutex g_mu;  // behaviours may call back into the recorder
std::vector<Entry> g_log;
std::map<std::string, int> g_guards;
std::map<std::string, std::function<void(void **)>> g_on;
std::map<void *, int> g_taken;
std::atomic<bool> g_recording{true};

// State changes are counted per thread: a transition then writes nothing another thread keeps
// reading (a shared counter would cost every transition an atomic add and a cache-line transfer
// whenever a waiter looks at it). Counters outlive their threads.
struct alignas(64) Counter {
    std::atomic<uint64_t> n{0};
};
std::mutex g_counters_mu;
// Allocated once and never deleted, so the list still exists for a thread that reaches it while
// static objects are being destroyed.
std::vector<Counter *> &counters() {
    static auto *all = new std::vector<Counter *>;
    return *all;
}
thread_local Counter *t_counter = nullptr;

Counter &my_counter() {
    if (!t_counter) {
        auto *c = new Counter;
        std::lock_guard<std::mutex> g(g_counters_mu);
        counters().push_back(c);
        t_counter = c;
    }
    return *t_counter;
}

void add(void **user, std::string text) {
    std::function<void(void **)> fn;
    {
        std::lock_guard<std::recursive_mutex> g(g_mu);
        // The key is the text up to the first space, so "swd_fsm_log_transition 3 1 7" finds the
        // behaviour set for "swd_fsm_log_transition"; a name without arguments is used whole
        // because find() gives npos.
        auto it = g_on.find(text.substr(0, text.find(' ')));
        if (it != g_on.end()) fn = it->second;
        g_log.push_back({user, std::move(text)});
    }
    // Run on a copy with g_mu released: held here, the lock would make behaviours of different
    // threads take turns, and a test that looks for overlapping transitions could never see one.
    if (fn) fn(user);
}

std::string join(const char *name, std::initializer_list<long long> args) {
    std::string s = name;
    for (long long a : args) {
        s.push_back(' ');
        s.append(std::to_string(a));
    }
    return s;
}

} // namespace

void reset() {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    g_log.clear();
    g_guards.clear();
    g_on.clear();
    g_taken.clear();
    g_recording = true;
}
void set_guard(const std::string &name, int answer) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    g_guards[name] = answer;
}
void on(const std::string &name, std::function<void(void **)> fn) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    g_on[name] = std::move(fn);
}
void set_recording(bool on) { g_recording = on; }
std::vector<std::string> log() {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    std::vector<std::string> out;
    for (auto &e : g_log) out.push_back(e.text);
    return out;
}
std::vector<std::string> log_of(void **user) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    std::vector<std::string> out;
    for (auto &e : g_log)
        if (e.user == user) out.push_back(e.text);
    return out;
}
int free_count(void *data) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    auto it = g_taken.find(data);
    return it == g_taken.end() ? 0 : it->second;
}

uint64_t state_changes() {
    std::lock_guard<std::mutex> g(g_counters_mu);
    uint64_t sum = 0;
    // Pairs with the release store in state_change(): a waiter that sees a count also sees the
    // machine state written before it.
    for (const Counter *c : counters()) sum += c->n.load(std::memory_order_acquire);
    return sum;
}

// user must be the address of the user member inside a machine, not the pointer stored there;
// subtracting the member's offset gives the start of the record.
slotwarden_fsm *machine_of(void **user) {
    return reinterpret_cast<slotwarden_fsm *>(reinterpret_cast<char *>(user) - offsetof(slotwarden_fsm, user));
}

int guard(const char *name, void **user) {
    if (!g_recording) return 0;
    int answer;
    {
        std::lock_guard<std::recursive_mutex> g(g_mu);
        auto it = g_guards.find(name);
        // Read before add() runs a behaviour, so a behaviour that calls set_guard() on this name
        // changes the next answer, not this one.
        answer = it == g_guards.end() ? 0 : it->second;
    }
    add(user, name);
    return answer;
}
void call(const char *name, void **user, void *) {
    if (g_recording) add(user, name);
}
void data_call(const char *name, void **user, void *data) {
    if (!g_recording) return;
    {
        std::lock_guard<std::recursive_mutex> g(g_mu);
        ++g_taken[data];
    }
    add(user, name);
}
void log_event(void **user, uint32_t tid, uint32_t from, uint32_t to, uint32_t ev) {
    if (g_recording) add(user, join("swd_fsm_log_event", {tid, from, to, ev}));
}
void log_async_event(void **user, void *, uint32_t tid, uint32_t from, uint32_t to, uint32_t ev) {
    if (g_recording) add(user, join("swd_fsm_log_async_event", {tid, from, to, ev}));
}
void log_transition(void **user, uint32_t tid, uint32_t from, uint32_t to) {
    if (g_recording) add(user, join("swd_fsm_log_transition", {tid, from, to}));
}
void state_change(void **user, uint32_t tid, uint32_t to, bool transient) {
    // The daemon's ordinary hook records the new state in the machine record; tests rely on it.
    // Only when it differs, like the library's own store, so that a self-transition writes nothing.
    if (!transient && machine_of(user)->state != to) machine_of(user)->state = to;
    Counter &c = my_counter();  // this thread's alone: no read-modify-write needed
    c.n.store(c.n.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (g_recording)
        add(user, join(transient ? "swd_fsm_trans_state_change_trace" : "swd_fsm_state_change_trace", {tid, to}));
}
void unhandled_request(void **user, uint32_t ev, uint32_t state, int rc) {
    if (g_recording) add(user, join("swd_fsm_unhandled_request", {ev, state, rc}));
}

} // namespace fsm_rec
