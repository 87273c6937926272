// An interrupt storm on the fixed chassis: the real daemon on the fixed family's build takes
// 10,000 raised CPU-board sources a second for 10 s (fan 0's presence change, through the top
// register and the fan source register of the simulated board); what its process spent per
// interrupt, and whether any source was left pending, beside a bare loop that reads the same UIO
// descriptor and touches the same registers (read the top and source registers, acknowledge both,
// enable the mask again) with nothing else around it.
#include "bench_summary.h"
#include "../sim/tests/chassis_run.h"
#include "swd_sim_model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using chassis_run::cat;
using chassis_run::slurp;

constexpr int kRate = 10000, kSeconds = 10;
constexpr uint32_t kTop = 0x400, kFanSrc = 0x170;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// CPU seconds a process used (user and system).
double proc_cpu_s(int pid) {
    std::ifstream f(cat("/proc/", pid, "/stat"));
    std::string line;
    std::getline(f, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    unsigned long long ut = 0, st = 0;
    // Fields after the name: state is 3; utime 14 and stime 15.
    if (std::sscanf(line.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) return -1;
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

uint32_t word(const std::string &file, uint32_t off) {
    uint32_t v = 0xFFFFFFFF;
    std::ifstream f(file, std::ios::binary);
    f.seekg(off);
    f.read(reinterpret_cast<char *>(&v), sizeof v);
    return v;
}

// Raises the fan source at kRate for kSeconds; the number the reader took.
long storm(const std::string &view, uint32_t uio) {
    const swd_sim_irq_source_t src{kFanSrc, 0x1};
    long taken = 0;
    const auto t0 = Clock::now();
    for (long i = 0; i < long(kRate) * kSeconds; i++) {
        const auto due = t0 + std::chrono::microseconds(i * 1000000 / kRate);
        while (Clock::now() < due) {
        }
        uint32_t count = 0;
        if (swd_sim_raise_irq_sources(view.c_str(), uio, kTop, &src, 1, &count) == 0) taken++;
    }
    return taken;
}

}  // namespace

int main() {
    bench::Summary summary("fixed chassis: 10,000 CPU-board interrupts a second for 10 s");
    char tmpl[] = "/tmp/swd_bench_storm.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string top = tmpl, root = top + "/chassis", view = root + "/slot0";
    if (system(cat(SWD_SIM_TOOL, " create ", root, " --scenario fixed >/dev/null").c_str()) != 0) return 1;
    for (const char *v : {"SWD_TEST_HAL", "SWD_SIM_ROOT", "SWD_RUN_DIR", "SWD_NODE_ADDR", "SWD_CLOCK_SCALE"}) unsetenv(v);
    pid_t launcher = chassis_run::spawn_logged(top + "/run.log", {SWD_SIM_TOOL, "run", root, "--daemon", SLOTWARDEN_BIN,
                                                                   "--hal-dir", std::string(SWD_BUILD_DIR) + "/lib/hal",
                                                                   "--vft-dir", std::string(SWD_BUILD_DIR) + "/lib", "--dsd", SWD_DSD});
    const auto t0 = Clock::now();
    const std::string ring = view + "/run/slotwarden.swd_hal_isr.ring";
    while (slurp(ring).find("Interrupts enabled for the CPU board") == std::string::npos && ms_since(t0) < 120000) usleep(20000);
    int pid = -1;
    const std::string log = slurp(top + "/run.log");
    // The card's own line ("card 0 (RP): slotwarden pid N ..."): the link monitor's line, written
    // before it, has a pid too.
    if (size_t c = log.find("card 0 ("); c != std::string::npos)
        if (size_t p = log.find(" pid ", c); p != std::string::npos) pid = atoi(log.c_str() + p + 5);
    uint32_t uio = 0;
    if (pid <= 0 || swd_sim_uio_find(view.c_str(), "IOFPGA-CPU", &uio) != 0) {
        printf("the fixed chassis did not come up: see %s\n", top.c_str());
        return 1;
    }
    const std::string window = view + "/dev/uio" + std::to_string(uio);

    const double cpu0 = proc_cpu_s(pid);
    const long taken = storm(view, uio);
    const double daemon_cpu = proc_cpu_s(pid) - cpu0;
    bool clear = false;
    for (int i = 0; i < 250 && !clear; i++, usleep(20000)) clear = word(window, 0x100) == 0 && word(window, kFanSrc) == 0;
    const double daemon_us = taken ? daemon_cpu * 1e6 / double(taken) : -1;
    chassis_run::stop_process(launcher);

    // The bare loop: the same descriptor and registers, no trace, no plug-in event.
    double bare_us = -1;
    long bare_taken = 0;
    {
        const int fifo = open((window + ".irq").c_str(), O_RDWR | O_CLOEXEC);
        const int wfd = open(window.c_str(), O_RDWR | O_CLOEXEC);
        void *m = wfd >= 0 ? mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, wfd, 0) : MAP_FAILED;
        if (fifo >= 0 && m != MAP_FAILED) {
            auto *r = static_cast<volatile uint32_t *>(m);
            std::atomic<bool> stop{false};
            std::atomic<double> cpu{0};
            std::thread reader([&] {
                uint32_t count;
                while (!stop.load() && read(fifo, &count, sizeof count) == ssize_t(sizeof count)) {
                    const uint32_t pending = r[0x100 / 4], src = r[kFanSrc / 4];
                    r[0x104 / 4] = ~pending & 0x1D88;
                    r[0x174 / 4] = ~src & 0x7;
                    r[kFanSrc / 4] = 0;
                    r[0x174 / 4] = 0x7;
                    (void)r[0x17C / 4];
                    r[0x108 / 4] = 0;
                    r[0x100 / 4] = 0;
                    r[0x104 / 4] = 0x1D88;
                }
                timespec ts{};
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
                cpu.store(double(ts.tv_sec) + double(ts.tv_nsec) / 1e9);
            });
            bare_taken = storm(view, uio);
            stop.store(true);
            uint32_t wake = 1;
            (void)!write(fifo, &wake, sizeof wake);
            reader.join();
            bare_us = bare_taken ? cpu.load() * 1e6 / double(bare_taken) : -1;
        }
        if (m != MAP_FAILED) munmap(m, 0x1000);
        if (wfd >= 0) close(wfd);
        if (fifo >= 0) close(fifo);
    }

    printf("%-46s %12s %14s\n", "", "interrupts", "CPU/interrupt");
    printf("%-46s %12ld %11.1f us\n", "daemon (fixed build, traced handling)", taken, daemon_us);
    printf("%-46s %12ld %11.1f us\n", "bare loop (same descriptor and registers)", bare_taken, bare_us);
    if (daemon_us > 0 && bare_us > 0) printf("ratio daemon / bare loop: %.1fx\n", daemon_us / bare_us);

    char m[160];
    snprintf(m, sizeof m, "%ld of %d raised reached the daemon; top and fan source %s", taken, kRate * kSeconds,
             clear ? "clear" : "still pending");
    summary.add("no source left pending after the storm", m, clear && taken > 0, "cold (one storm)");
    snprintf(m, sizeof m, "%.1f us of the daemon's CPU per interrupt (%.0f%% of a core)", daemon_us,
             daemon_cpu * 100.0 / kSeconds);
    // Bounded: the daemon keeps up with the storm on less than a core.
    summary.add("daemon CPU bounded (under one core)", m, daemon_us > 0 && daemon_cpu < kSeconds, "cold (one storm)");
    snprintf(m, sizeof m, "daemon %.1f us, bare loop %.1f us per interrupt", daemon_us, bare_us);
    summary.add("side by side with a bare loop", m, bare_us > 0, "informative");
    summary.print();
    if (clear) (void)!system(cat("rm -rf '", top, "'").c_str());
    return 0;
}
