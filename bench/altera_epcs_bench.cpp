// Altera EPCS: rewriting an unchanged 16 MiB image on the simulated card compares before it
// programs. What that costs: SPI commands, simulated-clock time and CPU time per MiB.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "altera_epcs.h"
#include "altera_epcs_sim.h"
#include "bench_summary.h"
#include "swd_seams.h"

namespace {

// Builds a throwaway simulated card in a temporary directory, fills its chip with a random image,
// then has the library write that same image back several times. The directory tree and
// environment variables come first, then the chip contents, then the library's init on a block at
// kBase. Each pass empties the chip's command log, times one write, and counts what the log
// gathered; those figures feed the closing table.
constexpr uint32_t kSize = 0x1000000, kMiB = 0x100000, kBase = 0x19005000;

// CPU time of the whole process, so library and simulated hardware are counted together; 2 s and
// 500000000 ns give 2.5.
double cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main() {
    // Scale 0 makes waits cost no real time while the clock still adds them up, which is what the
    // swd_now_us() differences below measure.
    swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
    char tmpl[] = "/tmp/swd_epcs_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/dev");
    std::ofstream(dir + "/" SWD_SIM_ROOT_MARKER) << "";
    std::ofstream(dir + "/dev/mem") << "";
    // The base goes out in decimal (419450880) and must stay the address given to b.phys_base
    // below; both come from kBase.
    std::ofstream(dir + "/devices.conf") << "epcs.base0 " << kBase << "\nepcs.arch0 1\n";
    setenv("SWD_RUN_DIR", dir.c_str(), 1);
    std::string err;
    if (!swd_sim::epcs_setup_view(dir, err)) {
        std::fprintf(stderr, "epcs bench: %s\n", err.c_str());
        return 1;
    }
    setenv(SWD_SIM_ROOT_ENV, dir.c_str(), 1);
    altera_spi_library_vtrace_init(nullptr, nullptr);
    vtrace_set_enabled(altera_spi_lib_vtrace, 0);

    std::vector<uint8_t> image(kSize);
    // The fixed seed gives the same image on every execution, so figures can be compared.
    std::mt19937 rng(42);
    for (size_t i = 0; i < image.size(); i += 4) {
        const uint32_t w = rng();
        std::memcpy(&image[i], &w, 4);
    }
    auto chip = swd_sim::epcs_open_chip(dir, 0, err);
    if (!chip) return 1;
    chip->raw_write(0, image.data(), image.size()); // the image is already there

    alt_fpga_block_t b{};
    b.spi_base = 1024;
    b.phys_base = kBase;
    b.win_size = 2048;
    b.bp_region = BP_REGION_NONE;
    char reason[256] = "";
    if (altera_fpga_spi_lib_init(&b, reason, sizeof reason, 1) != 0) return 1;

    // The first rewrite is the cold run, the median of the kWarmRuns after it the warm figure. The
    // target counts commands, which every run must keep to; the times are for information.
    bench::Summary summary("Altera EPCS: unchanged 16 MiB image rewritten on the simulated card");
    std::vector<double> cpus, sims, cmds;
    bool every_run_ok = true;
    int rc = 0;
    for (int run = 0; run <= bench::kWarmRuns; ++run) {
        // Without this the counts would include the commands of earlier runs.
        swd_sim::spi_nor_clear_log();
        const uint64_t t0 = swd_now_us();
        const double c0 = cpu_s();
        rc = fpga_alt_epcs_flash_write_progress(&b, nullptr, 3, 0, image.data(), kSize, reason, sizeof reason);
        const double cpu = cpu_s() - c0;
        const uint64_t sim_us = swd_now_us() - t0;
        // Fetched after both clocks are read, so copying the log is not charged to the run.
        const auto log = swd_sim::spi_nor_log(swd_sim::epcs_chip_path(dir, 0));
        size_t programs = 0, erases = 0;
        for (const auto &e : log) {
            programs += e.op == 0x02;
            erases += e.op == 0xD8;
        }
        std::printf("unchanged 16 MiB rewrite, run %d%s: rc %d, %zu SPI commands (%zu erases, %zu programs), %.3f s "
                    "simulated, %.1f ms/MiB CPU\n",
                    run + 1, run == 0 ? " (cold)" : "", rc, log.size(), erases, programs, static_cast<double>(sim_us) / 1e6,
                    cpu * 1000 / (kSize / kMiB));
        // 16 MiB is 256 blocks of 64 KiB; two commands each make 512, and 64 spare ones put the
        // limit at 576.
        every_run_ok = every_run_ok && rc == 0 && erases == 0 && programs == 0 && log.size() <= 2u * 256u + 64u;
        cpus.push_back(cpu * 1000 / (kSize / kMiB));
        sims.push_back(static_cast<double>(sim_us) / 1e6);
        cmds.push_back(static_cast<double>(log.size()));
        // The failed run's figures are already stored; a failure in the first run leaves no warm
        // runs, so the target is not met.
        if (rc) break;
    }
    const bench::ColdWarm cpu = bench::cold_warm(cpus), sim = bench::cold_warm(sims), n = bench::cold_warm(cmds);
    char m[200];
    std::snprintf(m, sizeof m, "cold %.0f commands, %.3f s simulated, %.1f ms/MiB CPU; warm %.0f, %.3f s, %.1f ms/MiB", n.cold,
                  sim.cold, cpu.cold, n.warm, sim.warm, cpu.warm);
    summary.add("no erase or program; one busy check and one read per block", m, every_run_ok && n.warm_runs > 0,
                "cold and each of the " + std::to_string(n.warm_runs) + " warm runs");
    summary.print();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // The exit code follows the last write's result only; a missed target shows in the table.
    return rc == 0 ? 0 : 1;
}
