// The card state machine's event paths, side by side with a bare queue on the same event loop:
// one synchronous transition, asynchronous post-to-run latency and throughput through a
// schedulable set, and the same records pushed through an eventfd-signalled channel drained by
// the loop. The callbacks are the recording ones with recording off (they do nothing but count
// transitions and store the state when it changes). Ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "fsa_set.h"
#include "fsm_recorder.h"

namespace {

constexpr int kBatch = 256;  // the daemon's queue depth

struct LoopThread {
    levm_t *loop = levm_create("bench_fsm", 0);
    std::thread t{[this] { levm_block(loop); }};
    ~LoopThread() {
        levm_exit_from_block(loop, 0);
        t.join();
        levm_destroy(loop);
    }
};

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

// Until the events have run and their records are back in the pool, ready for the next batch.
void wait_done(uint64_t target, const fsa_set_level &l) {
    while (fsm_rec::state_changes() < target || vitc_count(l.pool) < static_cast<uint32_t>(kBatch))
        std::this_thread::yield();
}

// ev_cold_reset_req in IDLE: guardless self-transition with one action, the hook and IDLE's entry
// handler, and the final state store.
void BM_SyncTransition(benchmark::State &st) {
    quiet();
    Machine mc;
    for (auto _ : st) benchmark::DoNotOptimize(slotwarden_fsm_schedule_on_ev_cold_reset_req_internal(&mc.m));
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SyncTransition);

// Posts batch events, then waits until they have run; repeated.
void async_run(benchmark::State &st, int batch) {
    quiet();
    LoopThread lt;
    fsa_schedulable_set *set = fsa_schedulable_set_create(lt.loop, 1, kBatch);
    Machine mc;
    slotwarden_fsm_add_to_set(&mc.m, set);
    uint64_t done = fsm_rec::state_changes();
    for (auto _ : st) {
        for (int i = 0; i < batch; ++i)
            while (slotwarden_fsm_asynchronous_schedule_on_ev_cold_reset_req(&mc.m, 0, i) != 0) std::this_thread::yield();
        done += batch;
        wait_done(done, set->level[0]);
    }
    st.SetItemsProcessed(st.iterations() * batch);
    fsa_schedulable_set_destroy(set);  // the loop is idle: every record has run
}
void BM_AsyncThroughput(benchmark::State &st) { async_run(st, kBatch); }
void BM_AsyncLatency(benchmark::State &st) { async_run(st, 1); }
BENCHMARK(BM_AsyncThroughput)->UseRealTime();
BENCHMARK(BM_AsyncLatency)->UseRealTime();

// Baseline: the same number of records through a bare channel on the same kind of loop. Like the
// set, it carries records rather than bare pointers: the poster fills one (from a block of queue
// depth, used in turn) and the drain reads it, so the record's bytes cross between the threads on
// both paths alike.
struct Bare {
    fsa_event_record records[kBatch]{};
    std::atomic<uint64_t> seen{0};
    uint64_t events = 0;  // read from the records, so the drain cannot skip them
    // Drains the way the dispatcher does, in runs of the same size.
    static void drain(vitc_handle_t h, void *ctx) {
        void *p[FSA_SET_DISPATCH_RUN];
        uint32_t n;
        auto *b = static_cast<Bare *>(ctx);
        while (vitc_get_many(h, p, FSA_SET_DISPATCH_RUN, &n) == 0)
            for (uint32_t i = 0; i < n; ++i) {
                b->events += static_cast<const fsa_event_record *>(p[i])->event_id;
                b->seen.fetch_add(1, std::memory_order_release);
            }
    }
};

void bare_run(benchmark::State &st, int batch) {
    LoopThread lt;
    Bare b;
    vitc_handle_t q;
    vitc_handle_create(kBatch, 0, 0, 0, &q);
    levm_attach_vitc_handle(lt.loop, q, Bare::drain, 2, 0, &b, nullptr);
    Machine mc;
    uint64_t done = 0;
    size_t next = 0;
    for (auto _ : st) {
        for (int i = 0; i < batch; ++i) {
            fsa_event_record *r = &b.records[next++ % kBatch];
            *r = {1, slotwarden_fsm_event_ev_cold_reset_req, &mc.m, nullptr, i};
            while (vitc_put(q, r) != 0) std::this_thread::yield();
        }
        done += batch;
        while (b.seen.load(std::memory_order_acquire) < done) std::this_thread::yield();
    }
    st.SetItemsProcessed(st.iterations() * batch);
    levm_attach_vitc_handle(lt.loop, q, nullptr, 0, 0, nullptr, nullptr);
    vitc_handle_destroy(q);
    benchmark::DoNotOptimize(b.events);
}
void BM_BareQueueThroughput(benchmark::State &st) { bare_run(st, kBatch); }
void BM_BareQueueLatency(benchmark::State &st) { bare_run(st, 1); }
BENCHMARK(BM_BareQueueThroughput)->UseRealTime();
BENCHMARK(BM_BareQueueLatency)->UseRealTime();

// Prints the results, then how the state machine's paths compare with the bare queue. With
// --benchmark_repetitions the ratios use the medians (the machine is shared: single runs are noisy;
// add --benchmark_enable_random_interleaving so that a noisy spell hits every path alike).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (auto &r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            Result &res = results_[r.run_name.str()];
            if (res.median && !median) continue;
            res.median = median;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) res.rate = it->second;
            res.ns = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ratio = [&](const char *a, const char *b) {
            double x = results_[b].rate, y = results_[a].rate;
            if (x > 0 && y > 0) std::printf("  %-52s %.2fx slower than the bare queue\n", a, x / y);
        };
        std::printf("\nState machine against the bare eventfd queue (target: within 2x):\n");
        ratio("BM_AsyncThroughput/real_time", "BM_BareQueueThroughput/real_time");
        ratio("BM_AsyncLatency/real_time", "BM_BareQueueLatency/real_time");
        std::printf("One synchronous transition: %.1f ns (target: under 100 ns)\n", results_["BM_SyncTransition"].ns);
    }

private:
    struct Result {
        double rate = 0, ns = 0;
        bool median = false;
    };
    std::map<std::string, Result> results_;
};

} // namespace

int main(int argc, char **argv) {
    char dir[] = "/tmp/bench_fsm.XXXXXX";
    if (mkdtemp(dir)) setenv("SWD_RUN_DIR", dir, 1);
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    std::string cmd = std::string("rm -rf ") + dir;
    return std::system(cmd.c_str()) == 0 ? 0 : 0;
}
