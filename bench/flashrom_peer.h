// flashrom as the peer of the boot-loader flash benchmarks: its dummy programmer emulating a
// W25Q128FV, backed by a chip file of the benchmark's, writes the same image file, onto an erased
// chip and again over the image; and the cold and warm verdicts of a case's ratios to it.
#ifndef SWD_BENCH_FLASHROM_PEER_H
#define SWD_BENCH_FLASHROM_PEER_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_summary.h"

extern char **environ;

namespace bench {

// Runs a program to its end with its output to /dev/null, env_add before this process's
// environment: true when it ended with 0. cpu, when given, receives the child's CPU time (user and
// system).
inline bool run_quiet(std::vector<std::string> args, const std::vector<std::string> &env_add = {},
                      double *cpu = nullptr) {
    std::vector<char *> argv, envp;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env(env_add);
    for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int st = 0;
    rusage ru{};
    if (wait4(pid, &st, 0, &ru) != pid) return false;
    if (cpu) *cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// flashrom writing image into its emulated chip backed by chip_file: the child's CPU time (user
// and system), negative when it could not run or failed.
inline double flashrom_cpu(const std::string &chip_file, const std::string &image) {
    double cpu = 0;
    return run_quiet({"flashrom", "-p", "dummy:emulate=W25Q128FV,image=" + chip_file, "-w", image}, {}, &cpu) ? cpu : -1;
}

// flashrom's full write onto an erased chip file of size bytes, then its rewrite of the unchanged
// image: true when both ran. Run right before each of the benchmark's own runs, so that load that
// comes and goes on a shared machine weighs on both sides of a ratio alike.
inline bool flashrom_pair(const std::string &chip_file, const std::string &image, size_t size, double &full,
                          double &same) {
    std::vector<char> erased(size, char(0xFF));
    std::ofstream(chip_file, std::ios::binary | std::ios::trunc).write(erased.data(), std::streamsize(erased.size()));
    full = flashrom_cpu(chip_file, image);
    same = full >= 0 ? flashrom_cpu(chip_file, image) : -1;
    return full > 0 && same > 0;
}

// The command line of the boot-loader flash benchmarks: [--backend=chipset|soc] [--runs=N] (2 to
// 100), and Google Benchmark's options, which make bench passes to every benchmark, ignored. want
// is {chipset, SoC}. -1 to go on, else the exit code (help: 0, a bad argument: 2).
inline int parse_backend_args(int argc, char **argv, const char *prog, void (*usage)(FILE *), bool want[2], int &runs) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        if (a.rfind("--benchmark_", 0) == 0) continue;
        if (a == "--backend=chipset" || a == "--backend=soc") {
            want[0] = a == "--backend=chipset";
            want[1] = !want[0];
        } else if (a.rfind("--runs=", 0) == 0 && std::atoi(a.c_str() + 7) >= 2 && std::atoi(a.c_str() + 7) <= 100) {
            runs = std::atoi(a.c_str() + 7);
        } else {
            std::fprintf(stderr, "%s: bad argument '%s'\n", prog, a.c_str());
            usage(stderr);
            return 2;
        }
    }
    return -1;
}

// One case's CPU seconds per run, ours and flashrom's, and each run's ratio.
struct PeerRuns {
    std::vector<double> ours, peer, ratio;
};

// The case's two verdicts, "<what> cold at most <limit>x flashrom" and the warm one, with the
// figures per MiB and extra after them; not measured when a run failed or flashrom did not run.
inline void add_peer_verdicts(Summary &summary, const std::string &what, const PeerRuns &runs, bool ok,
                              double cold_limit, double warm_limit, double mib, const std::string &extra) {
    const ColdWarm mine = cold_warm(runs.ours), theirs = cold_warm(runs.peer), r = cold_warm(runs.ratio);
    const struct {
        const char *label;
        double ratio, ours, theirs, limit;
        std::string judged;
    } sides[2] = {{"cold", r.cold, mine.cold, theirs.cold, cold_limit, on_cold()},
                  {"warm", r.warm, mine.warm, theirs.warm, warm_limit, on_warm(r.warm_runs)}};
    for (const auto &sd : sides) {
        char target[160];
        std::snprintf(target, sizeof target, "%s %s at most %.1fx flashrom", what.c_str(), sd.label, sd.limit);
        if (!ok || sd.ratio <= 0) {
            summary.missing(target);
            continue;
        }
        char m[240];
        std::snprintf(m, sizeof m, "%.2fx (%.1f vs %.1f ms/MiB)%s%s", sd.ratio, sd.ours * 1000 / mib,
                      sd.theirs * 1000 / mib, extra.empty() ? "" : ", ", extra.c_str());
        summary.add(target, m, sd.ratio <= sd.limit, sd.judged);
    }
}

} // namespace bench

#endif
