/*
 * Lets tests read chart output, post events by number, load the model tables and make chosen
 * library calls fail. mark() writes a marker line to both channels, and lines() parses the ring
 * text and keeps what follows the last marker. The extern "C" functions at the end stand in front
 * of the library's functions of the same name: they ask injected() or the armed channel name
 * whether to fail, and otherwise forward to the next definition found by dlsym. arm_failure() must
 * therefore precede the calls it is to affect.
 */
#include "fsm_test_support.h"

#include <dlfcn.h>
#include <errno.h>

#include "levm.h"
#include "vitc.h"
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <atomic>
#include <sstream>
#include <stdexcept>

namespace fsm_test {
namespace {

std::string g_fail_once;
std::mutex g_fail_mu;

// Rings live under a private run directory, removed when the tests end.
struct RunDir {
    std::string path;
    RunDir() {
        char tmpl[] = "/tmp/swd_fsm_test.XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        path = tmpl;
        // Set during static initialisation, ahead of main(), so the variable is in place before a
        // test opens a ring.
        setenv("SWD_RUN_DIR", path.c_str(), 1);
    }
    ~RunDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
} g_run_dir;

constexpr const char *kMark = "-- test mark --\n";

std::vector<Line> read(vtrace_hdl_t h) {
    std::vector<char> buf(1 << 17);
    size_t need = vtrace_read_text(h, buf.data(), buf.size());
    // A length that reaches the buffer size leaves no room for the terminator that istringstream
    // needs, so the text is read again into need + 1 bytes.
    if (need >= buf.size()) {
        buf.resize(need + 1);
        vtrace_read_text(h, buf.data(), buf.size());
    }
    std::vector<Line> out;
    std::istringstream in(buf.data());
    std::string l;
    while (std::getline(in, l)) {
        // "<time> [<thread>] #<tp> <text>"
        size_t b = l.find("] #");
        if (b == std::string::npos) continue;
        // For "5 [12] #248 text", b is at the bracket, b + 3 at the 2 of 248 and sp at the space
        // behind it, so the number is sp - b - 3 = 3 characters long.
        size_t sp = l.find(' ', b + 3);
        if (sp == std::string::npos) continue;
        std::string text = l.substr(sp + 1);
        if (text == "-- test mark --")
            out.clear();
        else
            out.push_back({static_cast<unsigned>(std::stoul(l.substr(b + 3, sp - b - 3))), text + "\n"});
    }
    return out;
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    // getline() yields no empty field after a trailing separator: "a,b," gives two fields, and
    // this adds the third.
    if (!s.empty() && s.back() == sep) out.push_back("");
    return out;
}

std::vector<std::vector<std::string>> tsv(const std::string &file) {
    std::ifstream in(std::string(FSM_MODEL_DIR) + "/" + file);
    if (!in) throw std::runtime_error("cannot read model file " + file);
    std::vector<std::vector<std::string>> rows;
    std::string l;
    while (std::getline(in, l)) {
        if (l.empty() || l[0] == '#') continue;
        auto c = split(l, '\t');
        for (auto &x : c)
            if (x.size() >= 2 && x.front() == '"') x = x.substr(1, x.size() - 2);
        rows.push_back(c);
    }
    return rows;
}

} // namespace

// D says whether the event takes data. The branch not chosen is discarded at compile time, which
// lets f have one parameter or two.
template <int D, typename F> int invoke(F f, slotwarden_fsm *m, void *data) {
    if constexpr (D != 0)
        return f(m, data);
    else
        return (void)data, f(m);
}

int post_internal(uint32_t e, slotwarden_fsm *m, void *data) {
    switch (e) {
#define FSM_X(id, name, d) \
    case id: return invoke<d>(slotwarden_fsm_schedule_on_##name##_internal, m, data);
        SLOTWARDEN_FSM_EVENT_LIST(FSM_X)
#undef FSM_X
    default: return -100;
    }
}

int post_sync(uint32_t e, slotwarden_fsm *m, void *data) {
    switch (e) {
#define FSM_X(id, name, d) \
    case id: return invoke<d>(slotwarden_fsm_schedule_on_##name, m, data);
        SLOTWARDEN_FSM_EVENT_LIST(FSM_X)
#undef FSM_X
    default: return -100;
    }
}

void mark() {
    if (fsa_initialize_vtrace_handle() != 0) throw std::runtime_error("chart channels do not open");
    vtrace_line(fsa_vtrace_handle, 0, kMark);
    vtrace_line(fsa_vtrace_infra_handle, 0, kMark);
}

std::vector<Line> lines(bool infra) { return read(infra ? fsa_vtrace_infra_handle : fsa_vtrace_handle); }

namespace {
std::mutex g_inject_mu;
std::atomic<bool> g_counting{false};
std::string g_fail_fn;
int g_fail_left = 0;
std::map<std::string, int> g_calls;

// True when this call of fn is the one to fail.
bool injected(const char *fn) {
    if (!g_counting.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> g(g_inject_mu);
    ++g_calls[fn];
    // The name is compared first, so only calls of the armed function count down. With nth = 3 the
    // counter goes 2, 1, 0 and the third call fails; later calls go below zero and pass.
    return g_fail_fn == fn && --g_fail_left == 0;
}
} // namespace

void arm_failure(const char *fn, int nth) {
    std::lock_guard<std::mutex> g(g_inject_mu);
    g_calls.clear();
    g_fail_fn = fn;
    g_fail_left = nth;
    g_counting = true;
}
// Clears the counts and replaces an armed failure; starting from 0, a countdown would go straight
// to -1 and miss the failing value.
void count_calls() { arm_failure("", 0); }
int calls(const char *fn) {
    std::lock_guard<std::mutex> g(g_inject_mu);
    auto it = g_calls.find(fn);
    return it == g_calls.end() ? 0 : it->second;
}

void fail_next_open(const char *channel) {
    std::lock_guard<std::mutex> g(g_fail_mu);
    g_fail_once = channel;
}

uint32_t Model::state_id(const std::string &n) const {
    for (auto &s : states)
        if (s.name == n) return s.id;
    throw std::runtime_error("no state " + n);
}
uint32_t Model::event_id(const std::string &n) const {
    for (auto &e : events)
        if (e.name == n) return e.id;
    throw std::runtime_error("no event " + n);
}

const Model &model() {
    // Loaded on the first call and shared from then on; a missing file or a short row throws, and
    // the next call tries again.
    static const Model m = [] {
        Model md;
        for (auto &c : tsv("states.tsv"))
            md.states.push_back({static_cast<uint32_t>(std::stoul(c.at(0))), c.at(1), c.at(3) == "-" ? "" : c.at(3),
                                 c.at(4) == "transient", c.at(5) == "yes"});
        for (auto &c : tsv("events.tsv"))
            md.events.push_back({static_cast<uint32_t>(std::stoul(c.at(0))), c.at(1), c.at(3) == "data"});
        for (auto &c : tsv("transitions.tsv")) {
            Row r{static_cast<uint32_t>(std::stoul(c.at(0))), c.at(1), c.at(3), c.at(4), c.at(5), c.at(7), {}};
            if (c.at(6) != "-") r.actions = split(c.at(6), ',');
            md.rows.push_back(r);
        }
        return md;
    }();
    return m;
}

} // namespace fsm_test

// Interposes the trace facility's opening so that tests can make one opening fail.
extern "C" int vtrace_open_internal(vtrace_hdl_t *h, const char *name, uint32_t size, uint32_t tp_count,
                                    const char *component_path, const char *build_id, vtrace_hdl_t parent) {
    using Fn = int (*)(vtrace_hdl_t *, const char *, uint32_t, uint32_t, const char *, const char *, vtrace_hdl_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "vtrace_open_internal"));
    {
        std::lock_guard<std::mutex> g(fsm_test::g_fail_mu);
        // name is tested first because comparing a std::string with a null pointer is undefined.
        // Clearing the name before returning limits the failure to one opening.
        if (name && fsm_test::g_fail_once == name) {
            fsm_test::g_fail_once.clear();
            return EIO;
        }
    }
    return real ? real(h, name, size, tp_count, component_path, build_id, parent) : ENOSYS;
}

// RTLD_NEXT searches past the object holding this code, so a wrapper does not find itself.
template <typename Fn> static Fn next(const char *name) { return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name)); }

extern "C" int vitc_handle_create(uint32_t capacity, int flags, int a, int b, vitc_handle_t *h) {
    static auto real = next<int (*)(uint32_t, int, int, int, vitc_handle_t *)>("vitc_handle_create");
    if (fsm_test::injected("vitc_handle_create")) return ENOMEM;
    return real(capacity, flags, a, b, h);
}
extern "C" int vitc_put(vitc_handle_t h, void *rec) {
    static auto real = next<int (*)(vitc_handle_t, void *)>("vitc_put");
    if (fsm_test::injected("vitc_put")) return EAGAIN;
    return real(h, rec);
}
extern "C" void vitc_handle_destroy(vitc_handle_t h) {
    static auto real = next<void (*)(vitc_handle_t)>("vitc_handle_destroy");
    // The result is dropped: destruction is counted but still goes through.
    fsm_test::injected("vitc_handle_destroy");
    real(h);
}
extern "C" int levm_attach_vitc_handle(levm_t *loop, vitc_handle_t h, levm_vitc_cb cb, int mode, int prio, void *ctx,
                                       void *reserved) {
    static auto real =
        next<int (*)(levm_t *, vitc_handle_t, levm_vitc_cb, int, int, void *, void *)>("levm_attach_vitc_handle");
    // A null callback is a detach, counted under its own name and forwarded even when that name is
    // armed.
    if (!cb) {
        fsm_test::injected("levm_detach");
    } else if (fsm_test::injected("levm_attach_vitc_handle")) {
        return -ENOMEM;
    }
    return real(loop, h, cb, mode, prio, ctx, reserved);
}
