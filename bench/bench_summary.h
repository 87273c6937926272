// The closing table every benchmark prints: one row per target with what was measured and a
// met / not met verdict, so that a run is judged without reading the raw figures. Colour only on
// a terminal; a copy of the table goes to $SWD_BENCH_SUMMARY when set (scripts/bench.sh gathers
// the tables of all benchmarks there and prints them together at the end).
#ifndef SWD_BENCH_SUMMARY_H
#define SWD_BENCH_SUMMARY_H

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// Escape sequences only for a terminal that shows them, and never under NO_COLOR.
inline bool colour_output()
{
    const char *term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr && term != nullptr &&
           std::strcmp(term, "dumb") != 0;
}

// For reporters we construct ourselves: the library's own default would colour a pipe too.
inline benchmark::ConsoleReporter::OutputOptions console_options()
{
    return colour_output() ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular;
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Every benchmark measures its figures in several runs within one process: the first run (cold:
// first touches of code, data and pages, lazy binding, caches and allocators still empty) and the
// median of the kWarmRuns runs after it (warm). A single run decides nothing on a shared machine,
// and a verdict says which of the two it judges.
constexpr int kWarmRuns = 5;

struct ColdWarm {
    double cold = -1, warm = -1;
    size_t warm_runs = 0;
    bool ok() const { return cold > 0 && warm > 0; }
};

// runs[0] is the cold run, the median of the rest the warm figure.
inline ColdWarm cold_warm(const std::vector<double> &runs)
{
    ColdWarm cw;
    if (runs.empty())
        return cw;
    cw.cold = runs[0];
    cw.warm_runs = runs.size() - 1;
    if (cw.warm_runs > 0)
        cw.warm = median(std::vector<double>(runs.begin() + 1, runs.end()));
    return cw;
}

// What a verdict judges, for the summary's "judged on" column.
inline std::string on_cold() { return "cold (first run)"; }
inline std::string on_warm(size_t runs) { return "warm (median of " + std::to_string(runs) + ")"; }

class Summary {
  public:
    explicit Summary(std::string title) : title_(std::move(title)) {}

    // judged: which figure the verdict uses (on_cold(), on_warm(n), or a word of the benchmark's).
    void add(std::string target, std::string measured, bool met, std::string judged)
    {
        rows_.push_back({std::move(target), std::move(measured), std::move(judged), met});
    }
    // A target that could not be measured (a failed or filtered-out run) is not met.
    void missing(std::string target) { rows_.push_back({std::move(target), "not measured", "-", false}); }

    void print() const
    {
        std::string text = render(colour_output());
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        if (const char *path = std::getenv("SWD_BENCH_SUMMARY"); path && *path) {
            if (FILE *f = std::fopen(path, "a")) {
                text = render(false);
                std::fputs(text.c_str(), f);
                std::fclose(f);
            }
        }
    }

  private:
    struct Row {
        std::string target, measured, judged;
        bool met;
    };

    std::string render(bool colour) const
    {
        size_t wt = 6, wm = 8, wj = 9;
        int failed = 0;
        for (const Row &r : rows_) {
            wt = std::max(wt, r.target.size());
            wm = std::max(wm, r.measured.size());
            wj = std::max(wj, r.judged.size());
            failed += !r.met;
        }
        std::string out = "\nSummary: " + title_ + "\n";
        char line[1024];
        std::snprintf(line, sizeof line, "  %-*s  %-*s  %-*s  %s\n", int(wt), "target", int(wm), "measured", int(wj),
                      "judged on", "verdict");
        out += line;
        for (const Row &r : rows_) {
            const char *verdict = r.met ? "met" : "NOT met";
            const char *on = colour ? (r.met ? "\033[32m" : "\033[1;31m") : "";
            const char *off = colour ? "\033[0m" : "";
            std::snprintf(line, sizeof line, "  %-*s  %-*s  %-*s  %s%s%s\n", int(wt), r.target.c_str(), int(wm),
                          r.measured.c_str(), int(wj), r.judged.c_str(), on, verdict, off);
            out += line;
        }
        std::snprintf(line, sizeof line, "  %s\n", failed ? (std::to_string(failed) + " of " + std::to_string(rows_.size()) + " targets not met").c_str()
                                                         : ("all " + std::to_string(rows_.size()) + " targets met").c_str());
        out += line;
        return out;
    }

    std::string title_;
    std::vector<Row> rows_;
};

} // namespace bench

#endif
