// Boot-loader flash program speed against flashrom. A 16 MiB image goes into the simulated
// Winbond W25Q128FV (busy times cut to zero) through libbootflash's chipset and SoC back ends,
// first onto an erased chip, then again over the identical image; flashrom writes the same image
// into its dummy programmer's emulated W25Q128FV, from an erased chip and again. Compared is the
// CPU time per MiB (ours: the whole process, library and simulated hardware together; flashrom's:
// its own user and system time). Also printed: register accesses per byte, and the simulated
// clock's time (the library's own waits) plus the chip's datasheet busy times for the commands it
// took, as an estimate of the duration on real hardware.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../tests/bootflash/card_setup.h"
#include "bench_summary.h"
#include "bootflash.h"
#include "bootflash_sim.h"
#include "swd_seams.h"

extern char **environ;

namespace {

constexpr uint32_t kSize = 16u << 20;
constexpr double kMiB = 16.0;

double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

struct Run {
    bool ok = false;
    double cpu_s = 0;
    double accesses_per_byte = 0;
    double sim_s = 0;      // the library's own waits
    double chip_s = 0;     // datasheet busy time of the commands the chip took
    size_t erases = 0, programs = 0;
};

// Runs flashrom on its emulated chip backed by chip_file; CPU time of the child, or a negative
// value when it could not run or failed.
double flashrom_cpu(const std::string &chip_file, const std::string &image) {
    const std::string prog = "dummy:emulate=W25Q128FV,image=" + chip_file;
    std::vector<std::string> args = {"flashrom", "-p", prog, "-w", image};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "flashrom", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    getrusage(RUSAGE_CHILDREN, &after);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
    auto secs = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
    return secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
}

// The chip's command log is bounded: the progress calls (every sector or 25600 bytes) drain it
// into these counts.
struct ChipCounts {
    std::string path;
    const swd_sim::SpiNorProfile *p = nullptr;
    size_t erases = 0, programs = 0;
    double busy_s = 0;
    void drain() {
        for (const auto &e : swd_sim::spi_nor_take_log(path)) {
            if (!e.done) continue;
            if (e.op == 0xD8) ++erases, busy_s += p->t_be64k_us / 1e6;
            else if (e.op == 0x02) ++programs, busy_s += p->t_pp_us / 1e6;
            else if (e.op == 0x01) busy_s += p->t_w_us / 1e6;
        }
    }
};
ChipCounts g_counts;
void drain_cb(void *, uint32_t, uint32_t, uint32_t) { g_counts.drain(); }

class Board {
public:
    explicit Board(const std::string &dir) : dir_(dir) {}
    std::string view() const { return dir_ + "/c/slot27"; }

    bool setup(bool soc, std::string &err) {
        bootldr_soc_forget();
        bootldr_x86_forget();
        bootflash_test::card_release();
        std::filesystem::remove_all(view() + "/flash");
        std::ofstream(view() + "/devices.conf") << (soc ? "bootflash.soc 1\n" : "bootflash.chipset 2\n")
                                                << "bootflash.chip0 W25Q128FV\nbootflash.chip1 W25Q128FV\nbootflash.time_div 1000000\n";
        if (!swd_sim::bootflash_setup_view(view(), err)) return false;
        if (bootflash_test::card_init(view()) != 0) {
            err = "I/O FPGA not mapped";
            return false;
        }
        std::memset(flash_info, 0, sizeof flash_info);
        cb_ = bootldr_spidrv_cb_t{};
        cb_.soc_spi = soc;
        cb_.spi_mode = 1;
        cb_.chipset_type = 2;
        cb_.bp_type = BP_REGION_FULL;
        cb_.progress_cb = drain_cb;
        char buf[256] = "";
        if (bootldr_spi_lib_init(&cb_, buf, sizeof buf) != 0) {
            err = std::string("library init: ") + buf;
            return false;
        }
        return true;
    }

    Run program(const std::vector<uint8_t> &image) {
        Run r;
        std::string err;
        auto chip = swd_sim::bootflash_open_chip(view(), 0, err);
        if (!chip) return r;
        g_counts = ChipCounts{chip->path(), &chip->profile()};
        swd_sim::spi_nor_clear_log();
        const uint64_t acc0 = swd_sim::bootflash_reg_accesses();
        const uint64_t t0 = swd_now_us();
        const double c0 = cpu_now();
        char buf[256] = "";
        const int32_t rc = bootldr_flash_write_progress(&cb_, nullptr, 0, image.data(), kSize, buf, sizeof buf);
        r.cpu_s = cpu_now() - c0;
        r.sim_s = (swd_now_us() - t0) / 1e6;
        r.accesses_per_byte = double(swd_sim::bootflash_reg_accesses() - acc0) / kSize;
        g_counts.drain();
        r.erases = g_counts.erases;
        r.programs = g_counts.programs;
        r.chip_s = g_counts.busy_s;
        std::vector<uint8_t> got(kSize);
        chip->raw_read(0, got.data(), got.size());
        r.ok = rc == 0 && got == image;
        if (rc) std::fprintf(stderr, "bootflash bench: program failed (%d): %s\n", rc, buf);
        return r;
    }

private:
    std::string dir_;
    bootldr_spidrv_cb_t cb_{};
};

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: bench_bootflash [--backend=chipset|soc] [--runs=N]\n"
                 "Programs a 16 MiB image into the simulated W25Q128FV through libbootflash's chipset and SoC back ends,\n"
                 "onto an erased chip and again over the same image, beside flashrom's dummy programmer emulating the\n"
                 "chip; prints CPU time per MiB and its ratio to flashrom's, register accesses per byte and the\n"
                 "simulated-clock time. Every case runs --runs times (default 6, at least 2), each right after flashrom's\n"
                 "run of it: the first run's ratio is the cold figure, the median of the others' the warm one. Targets:\n"
                 "cold at most 1.0x and warm at most 0.8x flashrom's CPU time.\n");
}

} // namespace

int main(int argc, char **argv) {
    bool want[2] = {true, true}; // chipset, SoC
    int runs = 1 + bench::kWarmRuns;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        if (a.rfind("--benchmark_", 0) == 0) continue; // make bench passes Google Benchmark's options to every bench
        if (a == "--backend=chipset" || a == "--backend=soc") {
            want[0] = a == "--backend=chipset";
            want[1] = !want[0];
        } else if (a.rfind("--runs=", 0) == 0 && std::atoi(a.c_str() + 7) >= 2 && std::atoi(a.c_str() + 7) <= 100) {
            runs = std::atoi(a.c_str() + 7);
        } else {
            std::fprintf(stderr, "bench_bootflash: bad argument '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    swd_clock_set_mode(SWD_CLOCK_SCALED, 0); // waits cost no real time; the clock adds them up
    char tmpl[] = "/tmp/swd_bootflash_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    setenv("SWD_RUN_DIR", dir.c_str(), 1);
    bootldr_spi_library_vtrace_init(nullptr, nullptr);
    bench::Summary summary("boot-loader flash: 16 MiB into a W25Q128FV against flashrom's dummy programmer (CPU time per MiB)");
    std::string err;
    if (!bootflash_test::make_chassis(dir, err)) {
        std::fprintf(stderr, "bootflash bench: %s\n", err.c_str());
        return 1;
    }
    std::vector<uint8_t> image(kSize);
    std::mt19937 rng(42);
    for (size_t i = 0; i < image.size(); i += 4) {
        const uint32_t w = rng();
        std::memcpy(&image[i], &w, 4);
    }

    // flashrom: the same image file, its emulated chip backed by a file of its own.
    const std::string img_file = dir + "/image.bin", chip_file = dir + "/flashrom_chip.bin";
    std::ofstream(img_file, std::ios::binary).write(reinterpret_cast<const char *>(image.data()), image.size());
    // flashrom runs right before each of our runs of a back end, from an erased chip file of its
    // own and then again over the image: load that comes and goes on a shared machine then weighs
    // on both sides of a ratio alike. Each run gives one ratio per case; the first run's is the
    // cold figure, the median of the others' the warm one.
    auto flashrom_pair = [&](double &full, double &same) {
        std::vector<char> erased(kSize, char(0xFF));
        std::ofstream(chip_file, std::ios::binary | std::ios::trunc).write(erased.data(), erased.size());
        full = flashrom_cpu(chip_file, img_file);
        same = full >= 0 ? flashrom_cpu(chip_file, img_file) : -1;
        return full > 0 && same > 0;
    };
    Board board(dir);
    bool flashrom_ok = true;
    for (bool soc : {false, true}) {
        const char *name = soc ? "SoC" : "chipset";
        if (!want[soc ? 1 : 0]) continue;
        Run res[2];
        std::vector<double> cpu[2], peer[2], ratio[2];
        bool ok = true;
        for (int i = 0; i < runs && ok; ++i) {
            double fr[2] = {-1, -1};
            if (flashrom_ok && !flashrom_pair(fr[0], fr[1])) {
                flashrom_ok = false;
                std::printf("flashrom could not run (is the flashrom package installed?)\n");
            }
            if (!board.setup(soc, err)) {
                std::fprintf(stderr, "bootflash bench: %s back end: %s\n", name, err.c_str());
                ok = false;
                break;
            }
            for (int c = 0; c < 2; ++c) {
                const Run r = board.program(image);
                const char *what = c == 0 ? "full write" : "unchanged rewrite";
                std::printf("%-7s %-17s run %d%s %s: %.1f ms/MiB CPU (flashrom %.1f), %.2f register accesses/byte, %zu sector "
                            "erases, %zu page programs, simulated clock %.2f s + chip busy %.2f s = %.2f s on hardware "
                            "(estimate)\n",
                            name, what, i + 1, i == 0 ? " (cold)" : "", r.ok ? "ok" : "FAILED", r.cpu_s * 1000 / kMiB,
                            fr[c] * 1000 / kMiB, r.accesses_per_byte, r.erases, r.programs, r.sim_s, r.chip_s,
                            r.sim_s + r.chip_s);
                ok = ok && r.ok;
                res[c] = r;
                cpu[c].push_back(r.cpu_s);
                peer[c].push_back(fr[c]);
                if (flashrom_ok) ratio[c].push_back(r.cpu_s / fr[c]);
            }
        }
        for (int c = 0; c < 2; ++c) {
            const char *what = c == 0 ? "full write" : "unchanged rewrite";
            const bench::ColdWarm mine = bench::cold_warm(cpu[c]), theirs = bench::cold_warm(peer[c]),
                                  r = bench::cold_warm(ratio[c]);
            struct {
                const char *label;
                double ratio, ours, theirs, limit;
                std::string judged;
            } sides[2] = {{"cold", r.cold, mine.cold, theirs.cold, 1.0, bench::on_cold()},
                          {"warm", r.warm, mine.warm, theirs.warm, 0.8, bench::on_warm(r.warm_runs)}};
            for (const auto &sd : sides) {
                char target[120];
                std::snprintf(target, sizeof target, "%s %s %s at most %.1fx flashrom", name, what, sd.label, sd.limit);
                if (!ok || !flashrom_ok || sd.ratio <= 0) {
                    summary.missing(target);
                    continue;
                }
                char m[200];
                std::snprintf(m, sizeof m, "%.2fx (%.1f vs %.1f ms/MiB), %.2f accesses/B, clock %.1f s", sd.ratio,
                              sd.ours * 1000 / kMiB, sd.theirs * 1000 / kMiB, res[c].accesses_per_byte,
                              res[c].sim_s + res[c].chip_s);
                summary.add(target, m, sd.ratio <= sd.limit, sd.judged);
            }
        }
    }
    bootldr_soc_forget();
    bootldr_x86_forget();
    bootflash_test::card_release();
    std::filesystem::remove_all(dir);
    summary.print();
    return 0;
}
