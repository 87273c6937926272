// Stand-ins of the outside plug-ins: small, but they register, become ready and keep what they get.
#include "outside_plugins.h"

#include "swd_seams.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Simulates six plug-ins and records what is called on them in one shared log. Each init goes
// through init_as(), which ties the context to a plug-in name, fills in its mask and operations
// and starts a thread that sets the ready flag. The operations end in log_event(), which finds the
// name again from the context. g_mu guards the log, owners, threads and configurations, and
// functions ending in _locked expect it held. A registered context must stay alive until
// outside_plugins_reset() has joined its thread.
struct Kind {
    const char *name;
    uint32_t default_mask;
    outside_plugin_cfg_t cfg;
    swd_plugin_vft_t ops;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<outside_plugin_event_t> g_log;
// Finished threads stay joinable here until a reset joins them; destroying a joinable std::thread
// ends the program.
std::vector<std::thread> g_ready_threads;
std::vector<std::pair<swd_plugin_ctx_t *, const char *>> g_owner;  // context -> plug-in name

const char *owner_of(swd_plugin_ctx_t *ctx) {
    for (auto &[c, n] : g_owner)
        if (c == ctx) return n;
    // A context that was never registered, or was forgotten by a reset, is logged under this name.
    return "?";
}

void log_event(swd_plugin_ctx_t *ctx, uint32_t kind, uint32_t isr_type, const void *body, uint64_t value) {
    outside_plugin_event_t ev{};
    std::lock_guard<std::mutex> g(g_mu);
    snprintf(ev.plugin, sizeof ev.plugin, "%s", owner_of(ctx));
    ev.kind = kind;
    ev.isr_type = isr_type;
    ev.value = value;
    // Host events have a body layout of their own without an instance, so ev.instance stays 0 for
    // them. Copying into a local avoids assuming anything about the alignment of body.
    if (body && isr_type == SWD_PLUGIN_ISR_TYPE_HOST) {
        swd_plugin_host_event_t h;
        memcpy(&h, body, sizeof h);
        ev.code = h.event;
        memcpy(ev.text, h.text, sizeof ev.text);
    } else if (body) {
        swd_plugin_isr_event_t e;
        memcpy(&e, body, sizeof e);
        ev.code = e.event;
        ev.instance = e.instance;
        memcpy(ev.text, e.text, sizeof ev.text);
    }
    ev.text[sizeof ev.text - 1] = '\0';
    g_log.push_back(ev);
    g_cv.notify_all();
}

// The lambdas capture nothing, so they convert to plain function pointers and cannot carry the
// plug-in name; that is why log_event() works from the context. The entries are positional and
// must follow the member order of swd_plugin_vft_t.
constexpr swd_plugin_vft_t make_ops(const char *name) {
    return swd_plugin_vft_t{
        [](swd_plugin_ctx_t *c, uint32_t role) { log_event(c, OUTSIDE_EV_ROLE, 0, nullptr, role); },
        [](swd_plugin_ctx_t *c) { log_event(c, OUTSIDE_EV_CLEANUP, 0, nullptr, 0); },
        nullptr,
        [](swd_plugin_ctx_t *c, uint32_t ip) { log_event(c, OUTSIDE_EV_NODE_IP, 0, nullptr, ip); },
        [](swd_plugin_ctx_t *c, uint32_t type, void *body) { log_event(c, OUTSIDE_EV_ISR, type, body, 0); },
        [](swd_plugin_ctx_t *c, uint64_t id) { log_event(c, OUTSIDE_EV_NODEID, 0, nullptr, id); },
        name,
    };
}

Kind g_kinds[] = {
    {"ledmgr", 0, {}, make_ops("ledmgr")},
    {"slice_mgr", SWD_PLUGIN_ISR_TYPE_SLICE | SWD_PLUGIN_ISR_TYPE_HOST, {}, make_ops("slice_mgr")},
    {"sfe", SWD_PLUGIN_ISR_TYPE_FABRIC, {}, make_ops("sfe")},
    {"brenik_fan", SWD_PLUGIN_ISR_TYPE_FT, {}, make_ops("brenik_fan")},
    {"brenik_psu", SWD_PLUGIN_ISR_TYPE_PSU, {}, make_ops("brenik_psu")},
    {"halvorn_fan", SWD_PLUGIN_ISR_TYPE_FT, {}, make_ops("halvorn_fan")},
};

// Unset or empty gives 0. The whole string must be a number in range: "250" gives 250, while "5s"
// stops at the s and 700000 is too large, so both are reported and give 0.
uint32_t env_delay_ms() {
    const char *v = getenv(OUTSIDE_PLUGIN_READY_DELAY_ENV);
    if (!v || !*v) return 0;
    char *end = nullptr;
    unsigned long ms = strtoul(v, &end, 10);
    if (*end != '\0' || ms > 600000) {
        fprintf(stderr, "outside plug-ins: ignoring %s=\"%s\" (want 0..600000 ms)\n", OUTSIDE_PLUGIN_READY_DELAY_ENV, v);
        return 0;
    }
    return uint32_t(ms);
}

void restore_defaults_locked() {
    for (Kind &k : g_kinds) k.cfg = outside_plugin_cfg_t{env_delay_ms(), k.default_mask, 0};
}

// Configurations start from the defaults on first use.
void ensure_defaults_locked() {
    // Guarded by g_mu. Filling in only once keeps a later init from overwriting what
    // outside_plugin_set_cfg() stored.
    static bool done = false;
    if (!done) {
        restore_defaults_locked();
        done = true;
    }
}

Kind *find(const char *name) {
    if (!name) return nullptr;
    for (Kind &k : g_kinds)
        if (std::string_view(k.name) == name) return &k;
    return nullptr;
}

uint64_t init_as(const char *name, swd_plugin_ctx_t *ctx) {
    if (!ctx) return EINVAL;
    std::lock_guard<std::mutex> g(g_mu);
    ensure_defaults_locked();
    Kind &k = *find(name);
    // A configured failure leaves before the context is touched or an owner recorded.
    if (k.cfg.init_result != 0) return k.cfg.init_result;
    g_owner.emplace_back(ctx, k.name);
    ctx->isr_mask = k.cfg.isr_mask;
    ctx->ops = &k.ops;
    // Copied while g_mu is held, because the thread runs without the lock and the configuration
    // may change meanwhile.
    uint32_t delay = k.cfg.ready_delay_ms;
    g_ready_threads.emplace_back([ctx, delay] {
        if (delay) swd_sleep_ms(delay);
        // The release store pairs with an acquire load: whoever sees ready as 1 also sees the mask
        // and operations written above.
        __atomic_store_n(&ctx->ready, uint8_t(1), __ATOMIC_RELEASE);
    });
    return 0;
}

bool matches(const outside_plugin_event_t &e, const char *plugin) {
    return !plugin || std::string_view(e.plugin) == plugin;
}

size_t count_locked(const char *plugin) {
    size_t n = 0;
    for (const auto &e : g_log) n += matches(e, plugin);
    return n;
}

} // namespace

extern "C" {

uint64_t ledmgr_plugin_init(swd_plugin_ctx_t *ctx) { return init_as("ledmgr", ctx); }
uint64_t slice_mgr_lib_init(swd_plugin_ctx_t *ctx) { return init_as("slice_mgr", ctx); }
uint64_t sfe_swd_plugin_init(swd_plugin_ctx_t *ctx) { return init_as("sfe", ctx); }
uint64_t brenik_fan_swd_plugin_init(swd_plugin_ctx_t *ctx) { return init_as("brenik_fan", ctx); }
uint64_t brenik_psu_swd_plugin_init(swd_plugin_ctx_t *ctx) { return init_as("brenik_psu", ctx); }
uint64_t halvorn_fan_swd_plugin_init(swd_plugin_ctx_t *ctx) { return init_as("halvorn_fan", ctx); }

int outside_plugin_get_cfg(const char *name, outside_plugin_cfg_t *cfg) {
    if (!name || !cfg) return EINVAL;
    std::lock_guard<std::mutex> g(g_mu);
    ensure_defaults_locked();
    Kind *k = find(name);
    if (!k) return ENOENT;
    *cfg = k->cfg;
    return 0;
}

int outside_plugin_set_cfg(const char *name, const outside_plugin_cfg_t *cfg) {
    if (!name || !cfg) return EINVAL;
    std::lock_guard<std::mutex> g(g_mu);
    ensure_defaults_locked();
    Kind *k = find(name);
    if (!k) return ENOENT;
    // Replaces all fields at once, so to change one, get the configuration first. Contexts already
    // initialised keep their values.
    k->cfg = *cfg;
    return 0;
}

size_t outside_plugins_log_count(const char *plugin) {
    std::lock_guard<std::mutex> g(g_mu);
    return count_locked(plugin);
}

int outside_plugins_log_get(const char *plugin, size_t index, outside_plugin_event_t *out) {
    if (!out) return EINVAL;
    std::lock_guard<std::mutex> g(g_mu);
    for (const auto &e : g_log) {
        if (!matches(e, plugin)) continue;
        // The index counts matching entries only: with sfe, ledmgr, sfe in the log, index 1 of
        // "sfe" is the third entry.
        if (index-- == 0) {
            *out = e;
            return 0;
        }
    }
    return ENOENT;
}

int outside_plugins_wait_log(const char *plugin, size_t n, uint32_t real_timeout_ms) {
    std::unique_lock<std::mutex> lk(g_mu);
    // The count is checked before the first wait, so entries logged earlier are not missed.
    bool ok = g_cv.wait_for(lk, std::chrono::milliseconds(real_timeout_ms), [&] { return count_locked(plugin) >= n; });
    return ok ? 0 : ETIMEDOUT;
}

void outside_plugins_reset(void) {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(g_mu);
        threads.swap(g_ready_threads);
    }
    // Joined without g_mu, so that other calls are not held up while a long ready delay runs out.
    for (std::thread &t : threads) t.join();
    std::lock_guard<std::mutex> g(g_mu);
    g_log.clear();
    g_owner.clear();
    restore_defaults_locked();
}

} // extern "C"
