// The card state machine's event paths, side by side with a bare queue on the same event loop:
// one synchronous transition, and asynchronous throughput and post-to-run latency through a
// schedulable set against the same records pushed through an eventfd-signalled channel that the
// loop drains. The callbacks are the recording ones with recording off (they do nothing but
// count transitions and store the state when it changes). Ratios are printed at the end.
//
// Both queued paths share one event loop thread and one posting thread for the whole run and
// take turns in short stretches: where the scheduler happened to put the two threads, and what
// else the machine was doing meanwhile, changes the cost of every crossing between them by more
// than the paths differ, and must weigh on both alike.
//
// The two threads are pinned. The target figure has them on two different physical cores (two
// that share no L2 cache where the machine says so), as the daemon's poll threads post to its main
// loop on the cards that matter; the same figures with both on one core are printed for
// information only. What "two cores" means on a virtual machine is measured rather than taken
// from sysfs (see the placement probe below): each verdict names the placement it was judged on.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_summary.h"
#include "fsa_set.h"
#include "fsm_recorder.h"
#include "vitc_spin.h"

namespace {

constexpr int kDepth = 256;          // the daemon's queue depth
constexpr uint64_t kStretch = 8192;  // events per turn of one path in the throughput run

using Clock = std::chrono::steady_clock;
double ns_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::nano>(b - a).count();
}
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// ---- Placement of the poster and the event loop ---------------------------------------------------

enum Placement { kTwoCores = 0, kSameCore = 1 };

std::string sysfs_line(int cpu, const char *leaf) {
    std::ifstream f("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/" + leaf);
    std::string line;
    std::getline(f, line);
    return line;
}

// "0-3,8" -> {0,1,2,3,8}; empty when the text is not a list.
std::set<int> cpu_list(const std::string &text) {
    std::set<int> out;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, ',')) {
        int a, b;
        if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 2 && a >= 0 && b >= a && b - a < 4096)
            for (int c = a; c <= b; ++c) out.insert(c);
        else if (std::sscanf(part.c_str(), "%d", &a) == 1 && a >= 0)
            out.insert(a);
    }
    return out;
}

struct Cpus {
    int poster = -1, loop = -1;  // the two-core placement; loop -1 when there is none
    std::string how;
    double line_ns = 0;          // a line's crossing between the two, as measured at the start
};

std::string core_of(int cpu) {
    const std::string pkg = sysfs_line(cpu, "topology/physical_package_id");
    const std::string core = sysfs_line(cpu, "topology/core_id");
    return pkg.empty() || core.empty() ? "cpu" + std::to_string(cpu) : pkg + ":" + core;
}

std::vector<int> allowed_cpus() {
    std::vector<int> allowed;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return allowed;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) allowed.push_back(i);
    return allowed;
}

// The poster takes the first CPU this process may use; the loop the first other one on a
// different physical core that shares no L2 with it, else one on a different physical core.
Cpus pick_cpus(const std::vector<int> &allowed) {
    Cpus c;
    if (allowed.empty()) return c;
    c.poster = allowed[0];
    const std::string poster_core = core_of(c.poster);
    const std::set<int> poster_l2 = cpu_list(sysfs_line(c.poster, "cache/index2/shared_cpu_list"));
    int other_core = -1;
    for (int cpu : allowed) {
        if (cpu == c.poster || core_of(cpu) == poster_core) continue;
        if (other_core < 0) other_core = cpu;
        if (!poster_l2.empty() && !poster_l2.count(cpu)) {
            c.loop = cpu;
            c.how = "as sysfs has it: two physical cores, no shared L2";
            return c;
        }
    }
    if (other_core >= 0) {
        c.loop = other_core;
        c.how = poster_l2.empty() ? "as sysfs has it: two physical cores, L2 sharing unknown"
                                  : "as sysfs has it: two physical cores sharing an L2";
    }
    return c;
}

Cpus g_cpus;

bool pin(pthread_t t, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(t, sizeof set, &set) == 0;
}

// ---- What the placement is, measured ---------------------------------------------------------------
//
// The CPUs the kernel shows are virtual: the host moves them between its cores, and what a line
// costs to cross between the poster and the loop (the most of a queued event's cost at two
// cores) moves with it, by a factor of ten: two host threads of one core share its L1 and L2,
// two cores of one L3 hand a line over in a few tens of nanoseconds, two L3s (or dies) take about
// a hundred. The sysfs topology says none of this. So the benchmark measures it: one line passed
// to and fro between two threads on the two CPUs, the time of one crossing.

// Below this a line crosses within one core: the pair behaves as one physical core, not two.
constexpr double kSmtLineNs = 20;
// Below this (and above the one before) the two cores share an L3.
constexpr double kSharedL3LineNs = 70;
// Above this the peer thread did not run at once: its CPU is busy with something else, and the
// pair is no candidate.
constexpr double kBusyLineNs = 1000;

// Nanoseconds one line takes to cross from a thread on CPU a to one on CPU b: the median of a few
// short bursts of ping-pong (a burst that the host interrupts is outvoted by the others). Both
// sides pause between looks, as the channels' waits do: without it each look takes the line back
// from the writer and the crossing measures twice as long. The calling thread runs on a while it
// measures and gets its own affinity back afterwards; 0 when the CPUs cannot be had, kBusyLineNs
// when the other side did not answer for kPatience (its CPU busy, or the threads serialised by a
// tool).
double line_transfer_ns(int a, int b) {
    constexpr int kBursts = 5, kTrips = 1000;
    constexpr auto kPatience = std::chrono::milliseconds(20);
    cpu_set_t saved;
    if (a < 0 || b < 0 || a == b || pthread_getaffinity_np(pthread_self(), sizeof saved, &saved) != 0) return 0;
    if (!pin(pthread_self(), a)) return 0;
    struct alignas(128) Line {
        std::atomic<uint32_t> v{0};
    } line;
    alignas(128) std::atomic<bool> ready{false}, quit{false};
    bool pinned = true;
    std::thread peer([&] {
        pinned = pin(pthread_self(), b);
        ready.store(true, std::memory_order_release);
        if (!pinned) return;
        for (uint32_t i = 1; i < 2u * kBursts * kTrips; i += 2) {
            while (line.v.load(std::memory_order_acquire) != i) {
                if (quit.load(std::memory_order_relaxed)) return;
                vitc_cpu_relax();
            }
            line.v.store(i + 1, std::memory_order_release);
        }
    });
    while (!ready.load(std::memory_order_acquire)) std::this_thread::yield();
    std::vector<double> bursts;
    bool answered = true;
    uint32_t v = 0;
    for (int k = 0; pinned && answered && k < kBursts; ++k) {
        const auto t0 = Clock::now();
        for (int i = 0; answered && i < kTrips; ++i, v += 2) {
            line.v.store(v + 1, std::memory_order_release);
            for (uint32_t spins = 1; line.v.load(std::memory_order_acquire) != v + 2; ++spins) {
                if (spins % 4096 == 0 && Clock::now() - t0 > kPatience * (i + 1)) {
                    answered = false;
                    break;
                }
                vitc_cpu_relax();
            }
        }
        bursts.push_back(ns_between(t0, Clock::now()) / (2 * kTrips));
    }
    quit.store(true, std::memory_order_relaxed);
    peer.join();
    pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
    if (!pinned) return 0;
    return answered ? median(bursts) : kBusyLineNs;
}

const char *placement_kind(double line_ns) {
    if (line_ns <= 0) return "unknown";
    if (line_ns >= kBusyLineNs) return "unmeasured (the other CPU did not answer)";
    return line_ns < kSmtLineNs ? "SMT-like" : line_ns < kSharedL3LineNs ? "shared-L3" : "across L3s";
}

// The two-core pair as picked, unless a line crosses it as within one core: then the first other
// pair of this process's CPUs on two cores (as sysfs has them) that does not, if there is one.
void check_placement(Cpus &c, const std::vector<int> &allowed) {
    if (c.loop < 0) return;
    c.line_ns = line_transfer_ns(c.poster, c.loop);
    if (c.line_ns >= kSmtLineNs) return;
    const int poster = c.poster, loop = c.loop;
    const double first = c.line_ns;
    for (size_t i = 0; i < allowed.size(); ++i)
        for (size_t j = 0; j < allowed.size(); ++j) {
            const int a = allowed[i], b = allowed[j];
            if (a == b || (a == poster && b == loop) || core_of(a) == core_of(b)) continue;
            const double ns = line_transfer_ns(a, b);
            if (ns >= kSmtLineNs && ns < kBusyLineNs) {
                char how[200];
                std::snprintf(how, sizeof how, "; cpus %d,%d behave as one physical core (a line crosses in %.1f ns)",
                              poster, loop, first);
                c.poster = a;
                c.loop = b;
                c.line_ns = ns;
                c.how += how;
                return;
            }
        }
    c.how += "; no pair of this process's CPUs behaves as two physical cores: judged on an SMT-like placement";
}

void quiet() {
    fsm_rec::set_recording(false);
    fsa_initialize_vtrace_handle();
    // The trace facility's own cost is not the machine's: measure with its channels switched off.
    vtrace_set_enabled(fsa_vtrace_handle, 0);
    vtrace_set_enabled(fsa_vtrace_infra_handle, 0);
}

// A line of its own, as a daemon's heap record has: on the poster's stack it would share one with
// the poster's locals, which the dispatcher's reads of the record would then keep pulling over.
struct alignas(64) Machine {
    slotwarden_fsm m{};
    int card = 0;
    Machine() {
        m.state = slotwarden_fsm_state_IDLE;
        m.user = &card;
    }
};

// The baseline carries records like the set does: the poster fills one (from a block of queue
// depth, used in turn) and the drain reads it, so the record's bytes cross between the threads on
// both paths alike. It drains the way the dispatcher does, in runs of the same size.
struct alignas(128) Bare {
    fsa_event_record records[kDepth]{};
    vitc_handle_t q = nullptr;
    alignas(128) std::atomic<uint64_t> seen{0};  // the drain's
    uint64_t events = 0;                         // read from the records, so the drain cannot skip them
    alignas(128) uint64_t posted = 0;            // the poster's
    uint64_t seen_cache = 0;

    static void drain(vitc_handle_t h, void *ctx) {
        void *p[FSA_SET_DISPATCH_RUN];
        uint32_t n;
        auto *b = static_cast<Bare *>(ctx);
        while (vitc_get_many(h, p, FSA_SET_DISPATCH_RUN, &n) == 0)
            for (uint32_t i = 0; i < n; ++i) {
                b->events += static_cast<const fsa_event_record *>(p[i])->event_id;
                // Only the loop thread writes it, as the set's counting callback writes its own.
                b->seen.store(b->seen.load(std::memory_order_relaxed) + 1, std::memory_order_release);
            }
    }
    // A record is the poster's again once the drain has read the one put kDepth before it. The
    // drain's count is looked at only when the cached one says the block may be all out, as a
    // pool's free list would be.
    fsa_event_record *next_free() {
        while (posted - seen_cache >= static_cast<uint64_t>(kDepth)) {
            seen_cache = seen.load(std::memory_order_acquire);
            if (posted - seen_cache >= static_cast<uint64_t>(kDepth)) std::this_thread::yield();
        }
        return &records[posted++ % kDepth];
    }
};

struct Rig {
    levm_t *loop = levm_create("bench_fsm", 0);
    std::thread thread{[this] { levm_block(loop); }};
    fsa_schedulable_set *set = nullptr;
    Machine mc;
    Bare bare;

    Rig() {
        quiet();
        set = fsa_schedulable_set_create(loop, 1, kDepth);
        slotwarden_fsm_add_to_set(&mc.m, set);
        vitc_handle_create(kDepth, 0, 0, 0, &bare.q);
        levm_attach_vitc_handle(loop, bare.q, Bare::drain, 2, 0, &bare, nullptr);
    }
    ~Rig() {
        levm_exit_from_block(loop, 0);
        thread.join();
        levm_attach_vitc_handle(loop, bare.q, nullptr, 0, 0, nullptr, nullptr);
        vitc_handle_destroy(bare.q);
        fsa_schedulable_set_destroy(set);  // the loop has stopped: every record has run
        levm_destroy(loop);
        benchmark::DoNotOptimize(bare.events);
    }

    // The poster is the calling thread. false when the placement cannot be had here.
    bool place(Placement p) {
        if (g_cpus.poster < 0 || (p == kTwoCores && g_cpus.loop < 0)) return false;
        const int loop_cpu = p == kTwoCores ? g_cpus.loop : g_cpus.poster;
        return pin(pthread_self(), g_cpus.poster) && pin(thread.native_handle(), loop_cpu);
    }

    // Posts n events, retrying while all of the set's records are out, and returns when the last
    // has run (nothing else runs transitions meanwhile).
    void async_push(uint64_t n) {
        const uint64_t done = fsm_rec::state_changes() + n;
        for (uint64_t i = 0; i < n; ++i)
            while (slotwarden_fsm_asynchronous_schedule_on_ev_cold_reset_req(&mc.m, 0, static_cast<int>(i)) != 0)
                std::this_thread::yield();
        while (fsm_rec::state_changes() < done) std::this_thread::yield();
    }
    void bare_push(uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) {
            fsa_event_record *r = bare.next_free();
            *r = {1, slotwarden_fsm_event_ev_cold_reset_req, &mc.m, nullptr, static_cast<int>(i)};
            while (vitc_put(bare.q, r) != 0) std::this_thread::yield();
        }
        while (bare.seen.load(std::memory_order_acquire) < bare.posted) std::this_thread::yield();
    }
};
Rig *g_rig = nullptr;

// The placement one repetition of a two-core benchmark met: a line's crossing between the two CPUs
// just before the repetition and just after it (the host may move them in between), as counters.
class Probe {
public:
    explicit Probe(Placement p) : two_(p == kTwoCores) {
        if (two_) before_ = probe();
    }
    void report(benchmark::State &st) const {
        if (!two_) return;
        const double after = probe();
        st.counters["line_ns"] = (before_ + after) / 2;
        st.counters["line_before_ns"] = before_;
        st.counters["line_after_ns"] = after;
    }

private:
    static double probe() {
        // Measured on the loop's CPU by a thread of its own, once the loop's thread sleeps (a
        // drain polls for tens of microseconds after its last entry, and the gathering wait may
        // hold it a little longer): the crossing is the CPUs', not the threads'.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return line_transfer_ns(g_cpus.poster, g_cpus.loop);
    }
    bool two_;
    double before_ = 0;
};

// ev_cold_reset_req in IDLE: guardless self-transition with one action, the hook and IDLE's entry
// handler, and the final state store.
void BM_SyncTransition(benchmark::State &st) {
    quiet();
    if (g_cpus.poster >= 0) pin(pthread_self(), g_cpus.poster);
    Machine mc;
    for (auto _ : st) benchmark::DoNotOptimize(slotwarden_fsm_schedule_on_ev_cold_reset_req_internal(&mc.m));
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SyncTransition);

// Each iteration pushes a stretch of events through the set, then as many through the bare
// channel, each timed on its own; the counters are the medians per event.
void BM_Throughput(benchmark::State &st) {
    if (!g_rig->place(Placement(st.range(0)))) {
        st.SkipWithError("this placement of the poster and the loop is not available here");
        return;
    }
    const Probe probe(Placement(st.range(0)));
    std::vector<double> a, b;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        g_rig->async_push(kStretch);
        const auto t1 = Clock::now();
        g_rig->bare_push(kStretch);
        const auto t2 = Clock::now();
        a.push_back(ns_between(t0, t1) / kStretch);
        b.push_back(ns_between(t1, t2) / kStretch);
        st.SetIterationTime(ns_between(t0, t2) * 1e-9);
    }
    st.counters["async_ns"] = median(a);
    st.counters["bare_ns"] = median(b);
    probe.report(st);
}
BENCHMARK(BM_Throughput)->ArgName("same_core")->Arg(kTwoCores)->Arg(kSameCore)->UseManualTime();

// One event at a time, from post until it has run: a stretch of single events through either
// path in turn (the first of a stretch finds the loop busy with the other path's channel).
void BM_Latency(benchmark::State &st) {
    if (!g_rig->place(Placement(st.range(0)))) {
        st.SkipWithError("this placement of the poster and the loop is not available here");
        return;
    }
    constexpr int kPings = 64;
    const Probe probe(Placement(st.range(0)));
    std::vector<double> a, b;
    auto pings = [](void (Rig::*push)(uint64_t), std::vector<double> &out) {
        double total = 0;
        for (int i = 0; i < kPings; ++i) {
            const auto t0 = Clock::now();
            (g_rig->*push)(1);
            const double ns = ns_between(t0, Clock::now());
            if (i > 0) out.push_back(ns);
            total += ns;
        }
        return total;
    };
    for (auto _ : st) st.SetIterationTime((pings(&Rig::async_push, a) + pings(&Rig::bare_push, b)) * 1e-9);
    st.counters["async_ns"] = median(a);
    st.counters["bare_ns"] = median(b);
    probe.report(st);
}
BENCHMARK(BM_Latency)->ArgName("same_core")->Arg(kTwoCores)->Arg(kSameCore)->UseManualTime();

// A repetition's placement from the crossings measured before and after it.
std::string placement_of(double before, double after) {
    const std::string a = placement_kind(before), b = placement_kind(after);
    return a == b ? a : "changed (" + a + " to " + b + ")";
}

std::string fixed1(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return b;
}

// Prints the results, then how the state machine's paths compare with the bare queue. Every
// benchmark runs 1 + kWarmRuns repetitions (unless --benchmark_repetitions says otherwise): the
// first is the cold figure, the median of the others the warm one, on which the verdicts judge.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(bench::console_options()) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (auto &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            std::string key = r.run_name.function_name;
            if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
            Result &res = results_[key];
            res.ns.push_back(r.GetAdjustedRealTime());
            auto a = r.counters.find("async_ns"), b = r.counters.find("bare_ns");
            if (a != r.counters.end() && b != r.counters.end() && a->second > 0 && b->second > 0) {
                res.ratio.push_back(a->second / b->second);
                res.async.push_back(a->second);
                res.bare.push_back(b->second);
            }
            auto l0 = r.counters.find("line_before_ns"), l1 = r.counters.find("line_after_ns");
            if (l0 != r.counters.end() && l1 != r.counters.end()) {
                res.line_before.push_back(l0->second);
                res.line_after.push_back(l1->second);
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        bench::Summary summary("state machine dispatch against the bare eventfd queue on the same loop, poster "
                               "and loop on two physical cores");
        char measured[200];
        std::string info, placements;
        // Throughput, what a burst of events meets, within 1.5x; a single event's latency within 2x.
        for (const char *name : {"BM_Throughput", "BM_Latency"}) {
            const double limit = std::string(name) == "BM_Throughput" ? 1.5 : 2.0;
            const std::string target = std::string(name + 3) + (limit == 1.5 ? " within 1.5x" : " within 2x") +
                                       " of the bare queue";
            for (int same : {0, 1}) {
                Result &res = results_[std::string(name) + "/same_core:" + std::to_string(same)];
                const bench::ColdWarm r = bench::cold_warm(res.ratio), a = bench::cold_warm(res.async),
                                      b = bench::cold_warm(res.bare);
                const bool have = r.ok();
                if (have)
                    std::snprintf(measured, sizeof measured, "warm %.2fx (%.1f / %.1f ns per event), cold %.2fx", r.warm,
                                  a.warm, b.warm, r.cold);
                if (same) {
                    info += "  " + std::string(name + 3) + ": " + (have ? measured : "not measured") + "\n";
                } else if (have) {
                    // Every repetition's ratio with the placement it met, so that none is hidden
                    // behind the median.
                    placements += "  " + std::string(name + 3) + ":";
                    std::map<std::string, int> kinds;  // of the warm repetitions
                    std::map<std::string, std::vector<double>> lines;  // their crossings, by placement
                    for (size_t i = 0; i < res.ratio.size(); ++i) {
                        const double l0 = i < res.line_before.size() ? res.line_before[i] : 0;
                        const double l1 = i < res.line_after.size() ? res.line_after[i] : 0;
                        const std::string kind = placement_of(l0, l1);
                        char one[160];
                        std::snprintf(one, sizeof one, "\n    %s %.2fx (%.1f / %.1f ns), line %.1f -> %.1f ns: %s",
                                      i ? "warm" : "cold", res.ratio[i], res.async[i], res.bare[i], l0, l1, kind.c_str());
                        placements += one;
                        if (i > 0) {
                            ++kinds[kind];
                            lines[kind].push_back(l0);
                            lines[kind].push_back(l1);
                        }
                    }
                    placements += "\n";
                    // The placement most warm repetitions met, and how many did.
                    auto most = std::max_element(kinds.begin(), kinds.end(),
                                                 [](auto &x, auto &y) { return x.second < y.second; });
                    std::string on = bench::on_warm(r.warm_runs);
                    if (most != kinds.end())
                        on += ", " + most->first + " placement" +
                              (most->second == int(r.warm_runs) ? std::string(" throughout")
                                                                : " in " + std::to_string(most->second) + " of " +
                                                                      std::to_string(r.warm_runs)) +
                              " (line " + fixed1(median(lines[most->first])) + " ns)";
                    summary.add(target, measured, r.warm <= limit, on);
                } else {
                    summary.missing(target);
                }
            }
        }
        const bench::ColdWarm sync = bench::cold_warm(results_["BM_SyncTransition"].ns);
        if (sync.ok()) {
            std::snprintf(measured, sizeof measured, "warm %.1f ns, cold %.1f ns", sync.warm, sync.cold);
            summary.add("synchronous transition under 100 ns", measured, sync.warm < 100.0, bench::on_warm(sync.warm_runs));
        } else {
            summary.missing("synchronous transition under 100 ns");
        }
        summary.print();
        std::printf("Two cores, each repetition: ratio (ours / bare ns per event) and a line's crossing between the "
                    "CPUs before and after it (below %.0f ns SMT-like, below %.0f ns shared-L3, else across L3s):\n%s",
                    kSmtLineNs, kSharedL3LineNs, placements.c_str());
        std::printf("Same core (cpu %d for both threads), for information, not a target:\n%s", g_cpus.poster,
                    info.c_str());
        std::fflush(stdout);
    }

private:
    struct Result {
        std::vector<double> ns, ratio, async, bare, line_before, line_after; // one entry per repetition, in order
    };
    std::map<std::string, Result> results_;
};

} // namespace

int main(int argc, char **argv) {
    char dir[] = "/tmp/bench_fsm.XXXXXX";
    if (mkdtemp(dir)) setenv("SWD_RUN_DIR", dir, 1);
    std::vector<char *> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=" + std::to_string(1 + bench::kWarmRuns);
    bool asked = false;
    for (int i = 1; i < argc; ++i) asked = asked || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!asked) args.push_back(reps.data());
    argc = int(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    const std::vector<int> allowed = allowed_cpus();
    g_cpus = pick_cpus(allowed);
    check_placement(g_cpus, allowed);
    if (g_cpus.loop >= 0)
        std::printf("bench_fsm_dispatch: poster on cpu %d, event loop on cpu %d (%s); a line crosses between them in "
                    "%.1f ns (%s); same-core runs on cpu %d\n",
                    g_cpus.poster, g_cpus.loop, g_cpus.how.c_str(), g_cpus.line_ns, placement_kind(g_cpus.line_ns),
                    g_cpus.poster);
    else
        std::printf("bench_fsm_dispatch: no second physical core available to this process; only the same-core "
                    "figures (cpu %d) are measured\n",
                    g_cpus.poster);
    g_rig = new Rig;
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    delete g_rig;
    benchmark::Shutdown();
    std::string cmd = std::string("rm -rf ") + dir;
    return std::system(cmd.c_str()) == 0 ? 0 : 0;
}
