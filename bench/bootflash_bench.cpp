// Boot-loader flash program speed against flashrom. A 16 MiB image goes into the simulated
// Winbond W25Q128FV (busy times cut to zero) through libbootflash's chipset and SoC back ends,
// first onto an erased chip, then again over the identical image; flashrom writes the same image
// into its dummy programmer's emulated W25Q128FV, from an erased chip and again. Compared is the
// CPU time per MiB (ours: the whole process, library and simulated hardware together; flashrom's:
// its own user and system time). Also printed: register accesses per byte, and the simulated
// clock's time (the library's own waits) plus the chip's datasheet busy times for the commands it
// took, as an estimate of the duration on real hardware.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/bootflash/bootldr_card.h"
#include "../tests/bootflash/card_setup.h"
#include "bench_summary.h"
#include "flashrom_peer.h"
#include "bootflash.h"
#include "bootflash_sim.h"
#include "swd_seams.h"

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
    explicit Board(const std::string &dir) : dir_(dir), flash_(view()) {}
    std::string view() const { return dir_ + "/c/slot27"; }

    bool setup(bool soc, std::string &err) {
        if (bootflash_test::card_init(view()) != 0) {
            err = "I/O FPGA not mapped";
            return false;
        }
        return flash_.setup(soc, drain_cb, err);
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
        const int32_t rc = bootldr_flash_write_progress(flash_.cb(), nullptr, 0, image.data(), kSize, buf, sizeof buf);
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
    bootldr_card::Flash flash_;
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
    if (const int rc = bench::parse_backend_args(argc, argv, "bench_bootflash", usage, want, runs); rc >= 0) return rc;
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
    const std::vector<uint8_t> image = bootldr_card::image(nullptr, 42);

    // flashrom: the same image file, its emulated chip backed by a file of its own, right before
    // each of our runs of a back end. Each run gives one ratio per case; the first run's is the
    // cold figure, the median of the others' the warm one.
    const std::string img_file = dir + "/image.bin", chip_file = dir + "/flashrom_chip.bin";
    bootldr_card::write_file(img_file, image);
    Board board(dir);
    bool flashrom_ok = true;
    for (bool soc : {false, true}) {
        const char *name = soc ? "SoC" : "chipset";
        if (!want[soc ? 1 : 0]) continue;
        Run res[2];
        bench::PeerRuns cases[2];
        bool ok = true;
        for (int i = 0; i < runs && ok; ++i) {
            double fr[2] = {-1, -1};
            if (flashrom_ok && !bench::flashrom_pair(chip_file, img_file, kSize, fr[0], fr[1])) {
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
                cases[c].ours.push_back(r.cpu_s);
                cases[c].peer.push_back(fr[c]);
                if (flashrom_ok) cases[c].ratio.push_back(r.cpu_s / fr[c]);
            }
        }
        for (int c = 0; c < 2; ++c) {
            char extra[96];
            std::snprintf(extra, sizeof extra, "%.2f accesses/B, clock %.1f s", res[c].accesses_per_byte,
                          res[c].sim_s + res[c].chip_s);
            bench::add_peer_verdicts(summary, std::string(name) + (c == 0 ? " full write" : " unchanged rewrite"),
                                     cases[c], ok && flashrom_ok, 1.0, 0.8, kMiB, extra);
        }
    }
    bootldr_soc_forget();
    bootldr_x86_forget();
    bootflash_test::card_release();
    std::filesystem::remove_all(dir);
    summary.print();
    return 0;
}
