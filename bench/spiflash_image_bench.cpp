// The SPI-flash engine's image work on 16 MiB beside the tools an operator would use for the
// same job, in one run: its image CRC check against zlib's crc32 over the same buffer, its open of
// a gzip image (inflated into its own file, then read into private memory) against `gzip -dc`,
// and the messages a client receives for a 16 MiB program reported page by page. Compared is CPU
// time (ours: this process's; gzip's: the child's user and system time).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "flash_metadata.h"
#include "swd_spiflash.h"
#include "swd_trace.h"
#include "vtrace.h"

extern char **environ;

namespace {

constexpr uint32_t kSize = 16u << 20;
constexpr double kLimit = 1.1;
constexpr size_t kMaxMessages = 101;

double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// `gzip -dc file` into /dev/null; the child's CPU time, negative when it could not run.
double gzip_cpu(const std::string &file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string a0 = "gzip", a1 = "-dc", a2 = file;
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid;
    const int rc = posix_spawnp(&pid, "gzip", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

std::string fmt_ratio(const bench::ColdWarm &r) {
    char b[96];
    snprintf(b, sizeof b, "%.2fx cold, %.2fx warm (limit %.1fx)", r.cold, r.warm, kLimit);
    return b;
}

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
}

} // namespace

int main(int argc, char **argv) {
    int runs = 1 + bench::kWarmRuns;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--benchmark_", 0) == 0) continue;  // make bench passes Google Benchmark's options to every bench
        if (a.rfind("--runs=", 0) == 0 && std::atoi(a.c_str() + 7) >= 2 && std::atoi(a.c_str() + 7) <= 100) {
            runs = std::atoi(a.c_str() + 7);
            continue;
        }
        std::fprintf(stderr, "usage: bench_spiflash_image [--runs=N]\n");
        return a == "-h" || a == "--help" ? 0 : 2;
    }
    char tmpl[] = "/tmp/swd_spiflash_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    setenv("SWD_RUN_DIR", dir.c_str(), 1);
    if (swd_create_trace_buffers() != 0) return 1;
    bench::Summary summary("SPI-flash engine: 16 MiB images against zlib's crc32 and gzip -dc (CPU time)");

    // An image as FPGA bitstreams are: long runs of a few values, and noisy stretches.
    std::vector<uint8_t> image(kSize);
    std::mt19937 rng(7);
    for (size_t i = 0; i < image.size(); i++) image[i] = (i / 4096) % 3 ? uint8_t(rng() & 0x0F) : 0xFF;
    const std::string gz = dir + "/image.rpd.gz";
    if (gzFile g = gzopen(gz.c_str(), "wb6")) {
        gzwrite(g, image.data(), unsigned(image.size()));
        gzclose(g);
    }

    // CRC: the engine's check over the image against crc32 of the same bytes.
    sfop_cb_t blk{};
    swd_fpga_flash_metadata md{};
    md.mdata_version = SWD_FPGA_FLASH_MDATA_VERSION;
    md.object_size = kSize;
    md.object_crc = uint32_t(crc32(0L, image.data(), kSize));
    std::vector<double> crc_ratio, gz_ratio;
    bool crc_ok = true, gz_ok = true;
    char why[256];
    for (int i = 0; i < runs; i++) {
        double t0 = cpu_now();
        const uint32_t ref = uint32_t(crc32(0L, image.data(), kSize));
        double t1 = cpu_now();
        crc_ok = crc_ok && swd_spiflash_check_image_crc(&blk, image.data(), nullptr, &md, why, sizeof why) == 0 &&
                 ref == md.object_crc;
        double t2 = cpu_now();
        crc_ratio.push_back((t2 - t1) / (t1 - t0));

        const double peer = gzip_cpu(gz);
        sfop_cb_t g{};
        snprintf(g.path_buf, sizeof g.path_buf, "%s", gz.c_str());
        g.path = g.path_buf;
        int fd = -1;
        uint8_t *map = nullptr;
        uint32_t size = 0;
        t0 = cpu_now();
        const int rc = swd_spiflash_open_image_file(&g, &fd, &map, &size, why, sizeof why);
        t1 = cpu_now();
        gz_ok = gz_ok && peer > 0 && rc == 0 && size == kSize && memcmp(map, image.data(), kSize) == 0;
        if (rc == 0) {
            close(fd);
            swd_spiflash_close_image_file(&g, map, size);
        }
        if (gz_ok) gz_ratio.push_back((t1 - t0) / peer);
    }
    const bench::ColdWarm c = bench::cold_warm(crc_ratio), z = bench::cold_warm(gz_ratio);
    printf("image CRC check vs crc32: %s\n", fmt_ratio(c).c_str());
    if (crc_ok && c.ok())
        summary.add("image CRC check / zlib crc32", fmt_ratio(c), c.warm <= kLimit, bench::on_warm(c.warm_runs));
    else
        summary.missing("image CRC check / zlib crc32");
    if (gz_ok && z.ok()) {
        printf("gzip image open vs gzip -dc: %s\n", fmt_ratio(z).c_str());
        summary.add("gzip image open / gzip -dc", fmt_ratio(z), z.warm <= kLimit, bench::on_warm(z.warm_runs));
    } else {
        summary.missing("gzip image open / gzip -dc");
    }

    // Messages: a program of 16 MiB that the library reports page by page, to a client that has
    // left (each message the engine would send is then traced once instead).
    sfop_cb_t p{};
    p.flags = SWD_SFOP_FLAG_TEXT_PROGRESS;
    for (uint32_t page = 0; page <= kSize / 256; page++)
        swd_process_iofpga_flash_progress_cb(&p, SWD_FLASH_PROGRAM, page, kSize / 256);
    std::string trace(4 << 20, '\0');
    trace.resize(vtrace_read_text(slotwarden_vtrace_fpd, trace.data(), trace.size()));
    const size_t messages = count(trace, "no longer present to receive progress message");
    printf("messages for a 16 MiB program: %zu\n", messages);
    summary.add("messages for a 16 MiB program", std::to_string(messages) + " (limit " + std::to_string(kMaxMessages) + ")",
                messages >= 1 && messages <= kMaxMessages, "count");
    summary.print();
    (void)!system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
