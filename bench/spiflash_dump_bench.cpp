// spiflash_dump_tool of the master RP's 16 MiB boot-loader flash on the running simulated chassis,
// beside flashrom reading the same image from its dummy programmer's emulated W25Q128FV. Compared
// is the CPU time of a whole dump: ours the tool's and the card daemon's (the engine reads the chip
// through the boot-loader flash library and the simulated chipset controller), flashrom's its own
// user and system time. Each dump is checked byte for byte against the image (the card's map
// gives its boot-loader entry as the chip's first 8 MiB; the chip is read whole either way).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../sim/tests/chassis_run.h"
#include "bench_summary.h"
#include "flashrom_peer.h"
#include "bootflash_sim.h"

extern char **environ;

namespace {

using chassis_run::cat;
using chassis_run::slurp;

constexpr int kRp = 27;
constexpr uint32_t kSize = 16u << 20;
constexpr double kMaxRatio = 1.2;

double child_cpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// User and system time of a process, its ended threads included (seconds); -1 when it is gone.
double process_cpu(int pid) {
    const std::string s = slurp(cat("/proc/", pid, "/stat"));
    const size_t p = s.rfind(')');
    if (p == std::string::npos) return -1;
    unsigned long ut = 0, st = 0;
    if (sscanf(s.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2) return -1;
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// The file holds the image's first bytes: the whole image, or the boot-loader entry of the card's
// flash map (the engine reads the whole chip and keeps the entry).
bool image_prefix(const std::string &path, const std::vector<uint8_t> &image) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), {});
    return !got.empty() && got.size() <= image.size() && std::equal(got.begin(), got.end(), image.begin());
}

// The card daemon's pid, from the launcher's log.
int daemon_pid(const std::string &log, int slot) {
    int pid = -1;
    const std::string key = cat("card ", slot, " (");
    for (size_t p = log.find(key); p != std::string::npos; p = log.find(key, p + 1)) {
        const size_t q = log.find(" pid ", p);
        if (q != std::string::npos && q < log.find('\n', p)) pid = atoi(log.c_str() + q + 5);
    }
    return pid;
}

void usage(FILE *f) {
    fprintf(f, "usage: bench_spiflash_dump [--help]\n"
               "  spiflash_dump_tool of the modular chassis's master RP boot-loader flash beside flashrom's\n"
               "  read of the same 16 MiB image; Google Benchmark's options (--benchmark_*) are ignored\n");
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        if (a.rfind("--benchmark_", 0) != 0) {
            fprintf(stderr, "bench_spiflash_dump: bad argument '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    bench::Summary summary("spiflash_dump_tool of a 16 MiB boot-loader flash beside flashrom's dummy programmer");
    char tmpl[] = "/tmp/swd_bench_dump.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string top = tmpl, root = top + "/chassis", view = root + cat("/slot", kRp);
    if (system(cat(SWD_SIM_TOOL, " create ", root, " --scenario modular >/dev/null").c_str()) != 0) return 1;

    // The same random image in the simulated chip and in flashrom's emulated one.
    std::vector<uint8_t> image(kSize);
    std::mt19937 rng(58);
    for (auto &b : image) b = uint8_t(rng());
    {
        std::string err;
        auto chip = swd_sim::bootflash_open_chip(view, 0, err);
        if (!chip) {
            fprintf(stderr, "no boot-loader flash in %s: %s\n", view.c_str(), err.c_str());
            return 1;
        }
        chip->raw_write(0, image.data(), image.size());
    }
    const std::string flashrom_chip = top + "/flashrom_chip.bin";
    std::ofstream(flashrom_chip, std::ios::binary).write(reinterpret_cast<const char *>(image.data()), kSize);

    std::string hal = std::string(SWD_BUILD_DIR) + "/lib/hal";
    struct stat sb {};
    if (stat(hal.c_str(), &sb) != 0) hal = std::string(SWD_BUILD_DIR) + "/lib/hal_test";
    for (const char *v : {"SWD_TEST_HAL", "SWD_SIM_ROOT", "SWD_RUN_DIR", "SWD_NODE_ADDR", "SWD_CLOCK_SCALE"}) unsetenv(v);
    const pid_t launcher = chassis_run::spawn_logged(top + "/run.log", {SWD_SIM_TOOL, "run", root, "--daemon", SLOTWARDEN_BIN,
                                                                         "--hal-dir", hal, "--vft-dir",
                                                                         std::string(SWD_BUILD_DIR) + "/lib", "--dsd", SWD_DSD});
    const std::vector<std::string> env = {cat("SWD_DS_SOCKET=", root, "/run/swd_dsd.sock"),
                                          cat("SWD_NODE_ADDR=127.0.0.", kRp + 2)};
    const std::string images = view + "/images", tool = std::string(SWD_BUILD_DIR) + "/bin/spiflash_dump_tool";
    mkdir(images.c_str(), 0755);
    // The first dump once the card's daemon has set its boot-loader flash up is the cold run.
    int n = 0;
    auto dump = [&](double &cpu) {
        const std::string out = cat(images, "/dump", n++, ".bin");
        const int pid = daemon_pid(slurp(top + "/run.log"), kRp);
        const double d0 = process_cpu(pid), c0 = child_cpu();
        const bool ok = bench::run_quiet({tool, "-t", "bootldr", "-o", out}, env);
        const double d1 = process_cpu(pid), c1 = child_cpu();
        cpu = (d1 - d0) + (c1 - c0);
        const bool same = ok && image_prefix(out, image);
        unlink(out.c_str());
        return ok && same && d0 >= 0 && d1 >= 0;
    };
    double cpu = 0;
    bool up = chassis_run::eventually([&] { return slurp(view + "/run/slotwarden.log").find("entering main loop") != std::string::npos; },
                                      120);
    std::vector<double> ours, theirs;
    // Its set-up takes a moment after the main loop: a dump refused before it is retried.
    up = up && chassis_run::eventually([&] { return dump(cpu); }, 120, 500);
    if (up) ours.push_back(cpu);
    for (int r = 0; up && r < bench::kWarmRuns; ++r)
        if (dump(cpu)) ours.push_back(cpu);
    for (int r = 0; r <= bench::kWarmRuns; ++r) {
        const std::string out = top + "/flashrom_read.bin";
        const double c0 = child_cpu();
        const bool ok = bench::run_quiet({"flashrom", "-p", "dummy:emulate=W25Q128FV,image=" + flashrom_chip, "-r", out});
        const double c = child_cpu() - c0;
        if (ok && image_prefix(out, image)) theirs.push_back(c);
        unlink(out.c_str());
    }
    chassis_run::stop_process(launcher);

    const bench::ColdWarm o = bench::cold_warm(ours), t = bench::cold_warm(theirs);
    printf("16 MiB boot-loader flash read, CPU seconds (tool + card daemon; flashrom's own):\n");
    for (size_t i = 0; i < ours.size(); ++i) printf("  run %zu  ours %.3f s\n", i + 1, ours[i]);
    for (size_t i = 0; i < theirs.size(); ++i) printf("  run %zu  flashrom %.3f s\n", i + 1, theirs[i]);
    if (o.ok() && t.ok() && ours.size() == theirs.size()) {
        char m[160];
        snprintf(m, sizeof m, "warm %.2fx (%.3f / %.3f s), cold %.2fx", o.warm / t.warm, o.warm, t.warm, o.cold / t.cold);
        summary.add("dump CPU at most 1.2x flashrom's read", m, o.warm / t.warm <= kMaxRatio, bench::on_warm(o.warm_runs));
    } else {
        fprintf(stderr, "dumps measured: %zu, flashrom reads: %zu (see %s/run.log)\n", ours.size(), theirs.size(), top.c_str());
        summary.missing("dump CPU at most 1.2x flashrom's read");
    }
    // A run that measured nothing keeps its chassis and logs for a look.
    if (o.ok() && t.ok()) (void)!system(cat("rm -rf '", top, "'").c_str());
    summary.print();
    return 0;
}
