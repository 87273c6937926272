// The IPC record codecs beside libprotobuf's generated classes, on the same records and the same
// bytes: encode, decode, and a whole encode-decode-free cycle. After the usual output a table
// gives, per record and operation, our time, protobuf's and the ratio (ours / protobuf), from the
// first repetition (cold), the repetitions and paired batches (warm), and the summary the verdict on
// each (warm paired ratio <= 1).
//
// Encode: ours writes into a caller buffer large enough for the record (one call, as the service
// stubs do); protobuf's SerializeToArray sizes the message and then writes it. Decode: ours into
// a record whose blocks come from a bump arena reset every round; protobuf parses into a message
// kept from round to round, whose strings and sub-messages it reuses. Cycle: ours with malloc and
// free, protobuf with a fresh message each round.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_summary.h"
#include "ipc_records.pb.h"
#include "xcheck_support.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

} // namespace

// Protobuf allocates through operator new; counting it shows what each operation allocates.
void *operator new(size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }

namespace {

void *counted_alloc(uint64_t n, void *)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void counted_free(void *p, void *) { std::free(p); }

// Blocks handed out from one buffer and taken back all at once.
struct Arena {
    std::vector<std::max_align_t> mem = std::vector<std::max_align_t>(1 << 16);
    uint64_t used = 0;
    static void *alloc(uint64_t n, void *ctx)
    {
        Arena *a = static_cast<Arena *>(ctx);
        n = (n + alignof(std::max_align_t) - 1) & ~uint64_t(alignof(std::max_align_t) - 1);
        if (a->used + n > a->mem.size() * sizeof(std::max_align_t))
            return nullptr;
        void *p = reinterpret_cast<uint8_t *>(a->mem.data()) + a->used;
        a->used += n;
        return p;
    }
};

// One benchmarked record: ours and protobuf's holding the same values.
struct Subject {
    std::string label;
    const xcheck::Record *ops;
    const vidl_record_desc_t *desc;
    xcheck::RecordBuf rec;
    std::unique_ptr<google::protobuf::Message> msg;
    std::vector<uint8_t> wire;
};

template <class Setup>
Subject make_subject(const char *label, const char *record, Setup setup)
{
    const xcheck::Record *ops = nullptr;
    for (const xcheck::Record &r : xcheck::records())
        if (std::string(r.name) == record)
            ops = &r;
    Subject s{label, ops, ops->desc, xcheck::RecordBuf(ops->desc), xcheck::pb_new(record), {}};
    setup(s.rec.get());
    xcheck::to_pb(s.desc, s.rec.get(), *s.msg);
    s.wire = xcheck::encode(*ops, s.rec.get());
    if (s.msg->SerializeAsString() != std::string(s.wire.begin(), s.wire.end())) {
        std::fprintf(stderr, "bench_proto: %s: protobuf and our codec disagree on the bytes\n", label);
        std::exit(1);
    }
    return s;
}

std::vector<Subject> &subjects()
{
    static std::vector<Subject> all = [] {
        std::vector<Subject> v;
        std::mt19937_64 rng(7);
        // A card with every field set, two I/O FPGA instances, MAC-sized bytes.
        v.push_back(make_subject("cardinfo", "vidl_cardinfo", [&](void *rec) {
            xcheck::random_fill(&vidl_cardinfo_desc, rec, rng, {1.0, 2, 6, true});
        }));
        // The largest record, every field set, four elements in every list.
        v.push_back(make_subject("ce_dom_info", "vidl_ce_dom_info", [&](void *rec) {
            xcheck::random_fill(&vidl_ce_dom_info_desc, rec, rng, {1.0, 4, 24, true});
        }));
        // An initial OIR list for a full rack: 32 entries, each with its card's information.
        v.push_back(make_subject("oir_info x32", "vidl_oir_info", [&](void *rec) {
            auto *info = static_cast<vidl_oir_info *>(rec);
            *info = {};
            info->trigger = 1;
            info->presence_map = 0xffffffffu;
            info->entries_count = 32;
            info->entries = static_cast<vidl_oir_info_entry *>(std::calloc(32, sizeof(vidl_oir_info_entry)));
            for (uint32_t k = 0; k < 32; ++k)
                xcheck::random_fill(&vidl_oir_info_entry_desc, &info->entries[k], rng, {1.0, 2, 12, true});
            for (unsigned b = 0; b < 3; ++b)
                vidl_bit_set(info->present, b);
        }));
        return v;
    }();
    return all;
}

void report_allocs(benchmark::State &st, uint64_t before)
{
    st.counters["allocs"] = benchmark::Counter(double(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}

void ours_encode(benchmark::State &st, Subject *s)
{
    std::vector<uint8_t> buf(s->wire.size() + 64);
    const uint64_t before = g_allocs.load();
    for (auto _ : st)
        benchmark::DoNotOptimize(s->ops->encode(s->rec.get(), buf.data(), buf.size(), nullptr, nullptr, 0));
    report_allocs(st, before);
}

void pb_encode(benchmark::State &st, Subject *s)
{
    std::vector<uint8_t> buf(s->wire.size() + 64);
    const uint64_t before = g_allocs.load();
    for (auto _ : st)
        benchmark::DoNotOptimize(s->msg->SerializeToArray(buf.data(), int(buf.size())));
    report_allocs(st, before);
}

void ours_decode(benchmark::State &st, Subject *s)
{
    Arena arena;
    xcheck::RecordBuf out(s->desc);
    const uint64_t before = g_allocs.load();
    for (auto _ : st) {
        arena.used = 0;
        if (s->ops->decode(out.get(), s->wire.data(), s->wire.size(), Arena::alloc, &arena, 0))
            st.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.get());
    }
    report_allocs(st, before);
}

void pb_decode(benchmark::State &st, Subject *s)
{
    std::unique_ptr<google::protobuf::Message> out(s->msg->New());
    out->ParseFromArray(s->wire.data(), int(s->wire.size())); // the message keeps these blocks
    const uint64_t before = g_allocs.load();
    for (auto _ : st) {
        if (!out->ParseFromArray(s->wire.data(), int(s->wire.size())))
            st.SkipWithError("parse failed");
        benchmark::DoNotOptimize(out.get());
    }
    report_allocs(st, before);
}

void ours_cycle(benchmark::State &st, Subject *s)
{
    std::vector<uint8_t> buf(s->wire.size() + 64);
    xcheck::RecordBuf out(s->desc);
    const uint64_t before = g_allocs.load();
    for (auto _ : st) {
        const uint64_t n = s->ops->encode(s->rec.get(), buf.data(), buf.size(), nullptr, nullptr, 0);
        if (s->ops->decode(out.get(), buf.data(), n, counted_alloc, nullptr, 0))
            st.SkipWithError("decode failed");
        s->ops->release(out.get(), counted_free, nullptr, 0);
    }
    report_allocs(st, before);
}

void pb_cycle(benchmark::State &st, Subject *s)
{
    std::vector<uint8_t> buf(s->wire.size() + 64);
    const uint64_t before = g_allocs.load();
    for (auto _ : st) {
        s->msg->SerializeToArray(buf.data(), int(buf.size()));
        std::unique_ptr<google::protobuf::Message> out(s->msg->New());
        if (!out->ParseFromArray(buf.data(), int(s->wire.size())))
            st.SkipWithError("parse failed");
    }
    report_allocs(st, before);
}

// For the verdicts, each operation of ours and protobuf's is measured once more in pairs: short
// batches of the two alternate, each timed in the thread's CPU time, and the ratio is the median
// of the pairs' ratios. Load that comes and goes on a shared machine then hits both sides of a
// pair alike, where separate repetitions seconds apart each meet a different machine.
struct Paired {
    double ours, theirs, ratio;
};

double thread_ns()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

template <class A, class B>
Paired paired(A ours, B theirs)
{
    constexpr int kPairs = 101;
    constexpr double kBatchNs = 200000; // long enough that each side starts warm
    auto batch = [](auto &op, int n) {
        const double t0 = thread_ns();
        for (int i = 0; i < n; ++i)
            op();
        return (thread_ns() - t0) / n;
    };
    const int n = std::max(1, int(kBatchNs / std::max(1.0, batch(ours, 20))));
    std::vector<double> o, t, r;
    for (int k = 0; k < kPairs; ++k) {
        o.push_back(batch(ours, n));
        t.push_back(batch(theirs, n));
        r.push_back(o.back() / t.back());
    }
    return {bench::median(o), bench::median(t), bench::median(r)};
}

Paired measure(Subject &s, const std::string &op)
{
    std::vector<uint8_t> buf(s.wire.size() + 64);
    xcheck::RecordBuf out(s.desc);
    std::unique_ptr<google::protobuf::Message> pb_out(s.msg->New());
    pb_out->ParseFromArray(s.wire.data(), int(s.wire.size()));
    Arena arena;
    if (op == "encode")
        return paired([&] { benchmark::DoNotOptimize(s.ops->encode(s.rec.get(), buf.data(), buf.size(), nullptr, nullptr, 0)); },
                      [&] { benchmark::DoNotOptimize(s.msg->SerializeToArray(buf.data(), int(buf.size()))); });
    if (op == "decode")
        return paired(
            [&] {
                arena.used = 0;
                benchmark::DoNotOptimize(s.ops->decode(out.get(), s.wire.data(), s.wire.size(), Arena::alloc, &arena, 0));
            },
            [&] { benchmark::DoNotOptimize(pb_out->ParseFromArray(s.wire.data(), int(s.wire.size()))); });
    return paired(
        [&] {
            const uint64_t n = s.ops->encode(s.rec.get(), buf.data(), buf.size(), nullptr, nullptr, 0);
            benchmark::DoNotOptimize(s.ops->decode(out.get(), buf.data(), n, counted_alloc, nullptr, 0));
            s.ops->release(out.get(), counted_free, nullptr, 0);
        },
        [&] {
            s.msg->SerializeToArray(buf.data(), int(buf.size()));
            std::unique_ptr<google::protobuf::Message> fresh(s.msg->New());
            benchmark::DoNotOptimize(fresh->ParseFromArray(buf.data(), int(s.wire.size())));
        });
}

// Encoding and decoding a record take at most 0.8 of protobuf's time; the whole cycle, whose
// allocations are the allocator's as much as ours, at most as long.
double max_ratio(const std::string &op) { return op == "cycle" ? 1.0 : 0.8; }

// Keeps the console output and notes each run's CPU time: the closing table gives the median of
// the repetitions (--benchmark_repetitions, interleaved by default) beside the paired figures,
// and the summary judges on the paired ratio. The goal: every record at or below protobuf's time,
// measured in the same run; encoding and decoding well below it.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(bench::console_options()) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times_[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        size_t reps = 0;
        for (const auto &t : times_)
            reps = std::max(reps, t.second.size());
        // Cold: each benchmark's first repetition, its first run in the process. Warm, and judged: the
        // median of the paired batches (101 pairs), measured after all repetitions.
        bench::Summary summary("IPC record codecs against libprotobuf in the same run (target: encode and decode "
                               "<= 0.8x protobuf, a whole cycle <= protobuf; judged warm on paired batches)");
        const std::string reps_head = "repetitions (median of " + std::to_string(reps) + ")";
        std::printf("\n%-14s %-8s %-26s   %-26s   %-26s\n", "", "", "cold (first repetition)", reps_head.c_str(),
                    "warm: paired batches (median)");
        std::printf("%-14s %-8s %9s %9s %6s   %9s %9s %6s   %9s %9s %6s\n", "record", "op", "ours ns", "pb ns", "ratio",
                    "ours ns", "pb ns", "ratio", "ours ns", "pb ns", "ratio");
        for (Subject &s : subjects())
            for (const char *op : {"encode", "decode", "cycle"}) {
                const std::string base = s.label + "/" + op + "/";
                const std::string target = s.label + " " + op;
                const auto o = times_.find(base + "ours"), p = times_.find(base + "protobuf");
                if (o == times_.end() || p == times_.end()) {
                    if (o != times_.end() || p != times_.end())
                        summary.missing(target);
                    continue;
                }
                const double ours = bench::median(o->second), theirs = bench::median(p->second);
                const Paired pr = measure(s, op);
                const double cold_ours = o->second.front(), cold_theirs = p->second.front();
                std::printf("%-14s %-8s %9.1f %9.1f %6.2f   %9.1f %9.1f %6.2f   %9.1f %9.1f %6.2f\n", s.label.c_str(), op,
                            cold_ours, cold_theirs, cold_ours / cold_theirs, ours, theirs, ours / theirs, pr.ours,
                            pr.theirs, pr.ratio);
                char measured[128];
                std::snprintf(measured, sizeof measured, "warm %.2fx (%.1f / %.1f ns), cold %.2fx", pr.ratio, pr.ours,
                              pr.theirs, cold_ours / cold_theirs);
                summary.add(target + " <= " + (std::string(op) == "cycle" ? "1.0x" : "0.8x"), measured,
                            pr.ratio <= max_ratio(op), "warm (median of 101 paired batches)");
            }
        summary.print();
    }

  private:
    std::map<std::string, std::vector<double>> times_;
};

} // namespace

int main(int argc, char **argv)
{
    struct Op {
        const char *name;
        void (*ours)(benchmark::State &, Subject *);
        void (*theirs)(benchmark::State &, Subject *);
    };
    const Op ops[] = {{"encode", ours_encode, pb_encode}, {"decode", ours_decode, pb_decode}, {"cycle", ours_cycle, pb_cycle}};
    for (Subject &s : subjects())
        for (const Op &op : ops) {
            benchmark::RegisterBenchmark((s.label + "/" + op.name + "/ours").c_str(), op.ours, &s);
            benchmark::RegisterBenchmark((s.label + "/" + op.name + "/protobuf").c_str(), op.theirs, &s);
        }
    // The closing tables take the median of several interleaved repetitions unless told
    // otherwise: a single round on a busy machine would decide the ratios.
    std::vector<char *> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=9", mix = "--benchmark_enable_random_interleaving=true";
    bool asked = false;
    for (int i = 1; i < argc; ++i)
        asked = asked || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!asked) {
        args.push_back(reps.data());
        args.push_back(mix.data());
    }
    argc = int(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
