// Clock seam: real, scaled or stepped time for every sleep and every "now".
#include "swd_seams.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <time.h>
#include <vector>

namespace {

uint64_t real_mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// On EINTR nanosleep has written the unslept remainder back into ts, so the loop continues with
// what is left; any other error ends the wait.
void real_sleep_ns(uint64_t ns) {
    timespec ts{time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

struct Listener {
    swd_clock_listener_fn fn;
    void *ctx;
};

// mu guards everything here except dispatch_mu. Where both are needed, dispatch_mu is taken first,
// so code holding mu must release it before notifying listeners.
struct Clock {
    std::mutex mu;
    // Shared by stepped sleepers, which wait for time or epoch, and by swd_clock_wait_sleepers,
    // which waits for the sleeper count. Hence notify_all: waking a single waiter could pick one
    // whose condition is still false.
    std::condition_variable moved;
    bool configured = false;
    swd_clock_mode_t mode = SWD_CLOCK_REAL;
    double scale = 0;
    // Real mode reads the monotonic clock plus this offset, so that leaving a simulated mode
    // never makes "now" run backwards.
    uint64_t real_offset_ns = 0;
    uint64_t sim_ns = 0;
    // Bumped by every mode change: stepped sleepers give up waiting when the mode goes away.
    uint64_t epoch = 0;
    size_t sleepers = 0;
    bool recording = false;
    std::vector<uint64_t> recorded;

    // Listener calls are serialised by their own recursive lock: a listener may advance the
    // clock or remove itself, and remove never returns while its listener is still running.
    std::recursive_mutex dispatch_mu;
    std::vector<Listener> listeners;  // under mu
};

Clock &clk() {
    static Clock *c = new Clock;  // never destroyed: sleepers may outlive static destructors
    return *c;
}

uint64_t now_locked(Clock &c) {
    if (c.mode == SWD_CLOCK_REAL) return real_mono_ns() + c.real_offset_ns;
    return c.sim_ns;
}

void set_mode_locked(Clock &c, swd_clock_mode_t mode, double scale) {
    // Must be read before mode changes, because it depends on the old mode. Leaving a simulated
    // clock at 50 s with the monotonic clock at 20 s stores an offset of 30 s; if the monotonic
    // clock is already ahead, the offset is 0 and "now" jumps forward to it.
    uint64_t now = now_locked(c);
    if (mode == SWD_CLOCK_REAL) {
        uint64_t real = real_mono_ns();
        c.real_offset_ns = now > real ? now - real : 0;
    } else {
        c.sim_ns = now;
    }
    c.mode = mode;
    c.scale = scale;
    c.epoch++;
}

// Parses SWD_CLOCK_SCALE: absent or empty = real, "step" = stepped, a finite number >= 0 = scaled.
int parse_env(swd_clock_mode_t *mode, double *scale) {
    const char *v = getenv("SWD_CLOCK_SCALE");
    *mode = SWD_CLOCK_REAL;
    *scale = 0;
    if (!v || !*v) return 0;
    if (strcmp(v, "step") == 0) {
        *mode = SWD_CLOCK_STEPPED;
        return 0;
    }
    char *end = nullptr;
    errno = 0;
    double d = strtod(v, &end);
    // Each test catches a different input: end == v no number at all, *end trailing text as in
    // "2x", errno an out-of-range value, and isfinite the "inf" and "nan" that strtod accepts.
    if (errno != 0 || end == v || *end != '\0' || !std::isfinite(d) || d < 0) {
        fprintf(stderr, "swd clock: SWD_CLOCK_SCALE='%s' is neither a number >= 0 nor \"step\"; "
                        "using the real clock\n", v);
        return EINVAL;
    }
    *mode = SWD_CLOCK_SCALED;
    *scale = d;
    return 0;
}

// Hands the held lock back through lk, so the returned clock may be used only until the caller
// releases it. The environment is read once, on first use, before any explicit mode change is
// applied; a malformed value leaves the real clock.
Clock &configured_clk(std::unique_lock<std::mutex> &lk) {
    Clock &c = clk();
    lk = std::unique_lock<std::mutex>(c.mu);
    if (!c.configured) {
        c.configured = true;
        swd_clock_mode_t m;
        double s;
        parse_env(&m, &s);
        set_mode_locked(c, m, s);
    }
    return c;
}

void notify_listeners(Clock &c) {
    std::lock_guard<std::recursive_mutex> d(c.dispatch_mu);
    // Iterating over a copy lets a listener add or remove entries without invalidating the loop.
    // One added during the round is first called in the next round.
    std::vector<Listener> snap;
    {
        std::lock_guard<std::mutex> g(c.mu);
        snap = c.listeners;
    }
    for (const Listener &l : snap) {
        // Checked again before each call, since an earlier listener of this round may have removed
        // this one. mu is free during the call itself, so the listener can read or move the clock.
        bool still;
        {
            std::lock_guard<std::mutex> g(c.mu);
            still = std::any_of(c.listeners.begin(), c.listeners.end(),
                                [&](const Listener &x) { return x.fn == l.fn && x.ctx == l.ctx; });
        }
        if (still) l.fn(l.ctx);
    }
}

void sleep_ns(uint64_t ns) {
    std::unique_lock<std::mutex> lk;
    Clock &c = configured_clk(lk);
    // Recorded before the mode is looked at, so real, scaled and stepped waits all appear, zero
    // waits included.
    if (c.recording) c.recorded.push_back(ns / 1000);
    switch (c.mode) {
    case SWD_CLOCK_REAL:
        lk.unlock();
        real_sleep_ns(ns);
        return;
    case SWD_CLOCK_SCALED: {
        uint64_t deadline = c.sim_ns + ns;
        uint64_t epoch = c.epoch;
        // With scale 4 a 100 ms wait takes 25 ms of real time, yet the clock still advances by 100
        // ms.
        double real = c.scale > 0 ? double(ns) / c.scale : 0;
        lk.unlock();
        if (real >= 1) real_sleep_ns(uint64_t(real));
        lk.lock();
        // Concurrent sleepers overlap: the clock ends at the latest deadline, not their sum.
        bool moved = c.epoch == epoch && deadline > c.sim_ns;
        // A changed epoch means the mode was set again while mu was free, so this deadline no
        // longer applies and the clock is left alone.
        if (moved) {
            c.sim_ns = deadline;
            c.moved.notify_all();
        }
        lk.unlock();
        if (moved) notify_listeners(c);
        return;
    }
    case SWD_CLOCK_STEPPED: {
        if (ns == 0) return;
        uint64_t deadline = c.sim_ns + ns;
        uint64_t epoch = c.epoch;
        c.sleepers++;
        c.moved.notify_all();  // tests wait for a sleeper to be in place before stepping
        // wait releases mu, which lets another thread advance the clock. After a mode change the
        // sleep returns early, short of its deadline.
        c.moved.wait(lk, [&] { return c.sim_ns >= deadline || c.epoch != epoch; });
        c.sleepers--;
        return;
    }
    }
}

void apply_mode(swd_clock_mode_t mode, double scale) {
    std::unique_lock<std::mutex> lk;
    Clock &c = configured_clk(lk);
    set_mode_locked(c, mode, scale);
    c.moved.notify_all();
    // notify_listeners locks mu itself, and mu is not recursive, so keeping it here would
    // deadlock.
    lk.unlock();
    notify_listeners(c);
}

}  // namespace

extern "C" {

uint64_t swd_now_ns(void) {
    std::unique_lock<std::mutex> lk;
    Clock &c = configured_clk(lk);
    return now_locked(c);
}
uint64_t swd_now_us(void) { return swd_now_ns() / 1000; }
uint64_t swd_now_ms(void) { return swd_now_ns() / 1000000; }

void swd_sleep_ms(uint32_t ms) { sleep_ns(uint64_t(ms) * 1000000ull); }
void swd_sleep_us(uint32_t us) { sleep_ns(uint64_t(us) * 1000ull); }

void swd_clock_set_mode(swd_clock_mode_t mode, double scale) {
    if ((mode != SWD_CLOCK_REAL && mode != SWD_CLOCK_SCALED && mode != SWD_CLOCK_STEPPED) ||
        (mode == SWD_CLOCK_SCALED && !(std::isfinite(scale) && scale >= 0))) {
        fprintf(stderr, "swd clock: refused mode %d with scale %g\n", int(mode), scale);
        return;
    }
    apply_mode(mode, scale);
}

swd_clock_mode_t swd_clock_get_mode(void) {
    std::unique_lock<std::mutex> lk;
    return configured_clk(lk).mode;
}

int swd_clock_configure_from_env(void) {
    swd_clock_mode_t m;
    double s;
    int rc = parse_env(&m, &s);
    // Applied even when parsing failed: parse_env has then left the real mode in m, so a malformed
    // value switches to the real clock as well as returning EINVAL.
    apply_mode(m, s);
    return rc;
}

void swd_clock_advance_us(uint64_t us) {
    std::unique_lock<std::mutex> lk;
    Clock &c = configured_clk(lk);
    if (c.mode == SWD_CLOCK_REAL) {
        // Real time cannot be stepped; move the offset so "now" still jumps as asked.
        c.real_offset_ns += us * 1000;
    } else {
        // Also applies to scaled mode. A scaled sleeper whose deadline is passed this way finds
        // nothing left to add when it wakes.
        c.sim_ns += us * 1000;
    }
    c.moved.notify_all();
    lk.unlock();
    notify_listeners(c);
}
void swd_clock_advance_ms(uint64_t ms) { swd_clock_advance_us(ms * 1000); }

size_t swd_clock_sleepers(void) {
    std::unique_lock<std::mutex> lk;
    return configured_clk(lk).sleepers;
}

int swd_clock_wait_sleepers(size_t n, uint32_t real_timeout_ms) {
    std::unique_lock<std::mutex> lk;
    Clock &c = configured_clk(lk);
    // The timeout runs on real time, so a stopped stepped clock cannot hang the test. Waiting
    // releases mu, which sleepers need to register themselves.
    bool ok = c.moved.wait_for(lk, std::chrono::milliseconds(real_timeout_ms),
                               [&] { return c.sleepers >= n; });
    return ok ? 0 : ETIMEDOUT;
}

void swd_clock_record(int on) {
    std::unique_lock<std::mutex> lk;
    configured_clk(lk).recording = on != 0;
}

size_t swd_clock_recorded(uint64_t *waits_us, size_t max) {
    std::unique_lock<std::mutex> lk;
    Clock &c = configured_clk(lk);
    // A NULL buffer just asks for the count; a result above max tells the caller that the copy was
    // cut short.
    if (waits_us) std::copy_n(c.recorded.begin(), std::min(max, c.recorded.size()), waits_us);
    return c.recorded.size();
}

void swd_clock_clear_recorded(void) {
    std::unique_lock<std::mutex> lk;
    configured_clk(lk).recorded.clear();
}

int swd_clock_add_listener(swd_clock_listener_fn fn, void *ctx) {
    if (!fn) return EINVAL;
    std::unique_lock<std::mutex> lk;
    Clock &c = configured_clk(lk);
    // The pair identifies a listener: the same function with another ctx is a separate entry.
    for (const Listener &l : c.listeners)
        if (l.fn == fn && l.ctx == ctx) return EEXIST;
    c.listeners.push_back({fn, ctx});
    return 0;
}

int swd_clock_remove_listener(swd_clock_listener_fn fn, void *ctx) {
    Clock &c = clk();
    // Taking dispatch_mu waits out a round running in another thread, while its recursion lets a
    // listener remove itself. It comes before mu, as in notify_listeners; the reverse order could
    // deadlock.
    std::lock_guard<std::recursive_mutex> d(c.dispatch_mu);
    std::lock_guard<std::mutex> g(c.mu);
    auto it = std::find_if(c.listeners.begin(), c.listeners.end(),
                           [&](const Listener &l) { return l.fn == fn && l.ctx == ctx; });
    if (it == c.listeners.end()) return ENOENT;
    c.listeners.erase(it);
    return 0;
}

}  // extern "C"
