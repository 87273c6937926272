// The sensor service's poll tick with 5 clients each polling the same 150 sensors, all due, beside
// reading those 150 sensors once through the same device objects. Both go the way the daemon of a
// fixed-chassis card reads: the card build's sensor slot (its lock, the chip driver's object and
// parameter block), the driver's bus call-outs and the power-device bus library, over the I/O
// FPGA's bus master of a simulated card to LM75 and ADM1166 chip models. The simulation clock is
// scaled to 0, so the slot's 2 ms settling wait costs nothing on either side and the ratio is the
// CPU the service adds. A tick reads each physical sensor once for all its clients, so the target
// is at most 1.2x the bare reads; the allocations a tick makes once running are counted too.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "devobj.h"
#include "inv.h"
#include "iofpga_lib.h"
#include "levm.h"
#include "simtool.h"
#include "swd_daemon.h"
#include "swd_devobj.h"
#include "swd_hal.h"
#include "swd_records.h"
#include "swd_seams.h"
#include "swd_sensor_service.h"
#include "swd_sim_chassis.h"
#include "vdui.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace {

// Allocations of the measuring thread, apart for the service's own work and the card build's reads
// (what the bus library and the simulated chips allocate).
uint64_t service_allocs = 0, read_allocs = 0;
thread_local bool counting = false, in_read = false;
void count_allocation() {
    if (counting) ++(in_read ? read_allocs : service_allocs);
}

constexpr int kClients = 5, kSensors = 150, kChannels = 15;
constexpr uint32_t kBoard = 0x60020100;

using Clock = std::chrono::steady_clock;
typedef int (*get_sensor_fn)(swd_sensor_ctx *r, uint32_t card_type, swd_cb_t *cb, uint32_t *value);

// The card build's slot 16, called by the tick and by the bare reads alike through one shim that
// tells the read path's allocations from the service's.
get_sensor_fn card_read;
swd_hal_vft_t counted_hal;
int counted_read(swd_sensor_ctx *r, uint32_t card_type, swd_cb_t *cb, uint32_t *value) {
    in_read = true;
    const int rc = card_read(r, card_type, cb, value);
    in_read = false;
    return rc;
}

// Ten chips on the base board's bus master, fifteen channels each: four LM75 temperature sensors,
// six ADM1166 monitors with ten voltages and five currents each, as inventory entries describe them.
struct Chip {
    uint32_t model, addr;
};
constexpr Chip kChips[kSensors / kChannels] = {{34, 0x48}, {34, 0x49}, {34, 0x4a}, {34, 0x4b}, {118, 0x34},
                                               {118, 0x35}, {118, 0x36}, {118, 0x37}, {118, 0x38}, {118, 0x39}};

std::string scenario() {
    std::string s = "name bench_sensor_poll\nplatform halvorn\n"
                    "card 0 RP board=0x60020100 fpga_id=0x10171fd3 rev=0x10002 devid=0x100 slices=8 fabric=2\n"
                    "uio 0 0xb0000000 0x1000 IOFPGA-CPU\nuio 0 0xb1000000 0x1000 IOFPGA-BASE\n"
                    "uio 0 0xb2000000 0x1000 IOFPGA-MEZZ\nuio 0 0xb3000000 0xF5000 IOFPGA-CPU BAR 2\n"
                    "pmbus 0 1 0x238 data=0x268 busy_reads=0\n";
    std::string inv;
    char line[256];
    for (const Chip &c : kChips) {
        s += "i2c 0 1 0x238 sensor 0x" + (snprintf(line, sizeof line, "%x", unsigned(c.addr)), std::string(line));
        for (int ch = 0; ch < kChannels; ch++) {
            const int i = int(&c - kChips) * kChannels + ch;
            const bool temp = c.model == 34, volt = !temp && ch < 10;
            const unsigned v = temp ? 30u + unsigned(ch) : volt ? 1000u + 50u * unsigned(ch) : 200u + unsigned(ch);
            snprintf(line, sizeof line, " ch%d.%c=%u", ch, temp ? 't' : volt ? 'v' : 'i', v);
            s += line;
            snprintf(line, sizeof line,
                     "inv 0 sensor %s %d name=S%03d_%s model=%u inst=1 addr=0x%x ctrl=0x238 data=0x268 channel=%d",
                     temp ? "temp" : volt ? "volt" : "curr", i + 1, i, temp ? "TEMP" : volt ? "VOLT" : "CURR",
                     unsigned(c.model), unsigned(c.addr), ch);
            inv += line;
            if (volt) inv += " min_low=" + std::to_string(v - 100) + " min_high=" + std::to_string(v + 100);
            inv += "\n";
        }
        s += "\n";
    }
    return s + inv;
}

// The card: a simulated chassis view, the fixed family's card build bound as the daemon binds it,
// the I/O FPGA opened, the device objects made from the inventory's sensor entries and the service
// with five registered clients polling all of them every second.
bool set_up(const std::string &root, levm_t *loop, std::vector<vdui_eid_t> &eids, std::string &err) {
    swd_sim::Scenario sc;
    if (!swd_sim::parse_scenario(scenario(), sc, err) || !swd_sim::create_chassis(root + "/c", sc, SWD_SIM_TOOL, err))
        return false;
    setenv(SWD_SIM_ROOT_ENV, (root + "/c/slot0").c_str(), 1);
    swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
    std::error_code ec;
    std::filesystem::create_directories(root + "/hal", ec);
    std::filesystem::create_symlink(SWD_HAL_LIB, root + "/hal/" SWD_HAL_LIB_NAME, ec);
    setenv(SWD_HAL_DIR_ENV, (root + "/hal").c_str(), 1);
    char why[512] = "";
    if (swd_hal_bind(why, sizeof why)) return err = why, false;
    if (!swd_hal->hal_get_sensor_value) return err = "the card build has no sensor read", false;
    counted_hal = *swd_hal;
    card_read = reinterpret_cast<get_sensor_fn>(counted_hal.hal_get_sensor_value);
    counted_hal.hal_get_sensor_value = reinterpret_cast<void *>(counted_read);
    swd_hal = &counted_hal;
    local_card_info.card_type = SWD_CARD_TYPE_RP;
    local_card_info.board_type = kBoard;
    local_card_info.slot = 0;
    for (uint32_t i = 0; i < SWD_PWRDM_MAX; i++) local_card_info.pwrdm.entry[i].state = SWD_PWRDM_ON;
    if (int rc = swd_iofpga_pci_init(&swd_cb)) return err = "I/O FPGA init failed: " + std::to_string(rc), false;
    static inv_parser_hw_req_t req{};
    req.pi_hw_type = INV_HW_TYPE_RP;
    req.pd_hw_type = kBoard;
    inv_parser_hdl_t *inv = inv_parser_open_xml_file_v2(1, &req);
    local_card_info.inv_handle = inv;
    if (!inv) return err = "no inventory description of the card", false;
    uint32_t n = 0;
    inv_eid_t *list = nullptr;
    if (inv_parser_get_eid_by_type(inv, 6, 8, &n, &list) || n != kSensors) {
        free(list);
        return err = "the card's description lists " + std::to_string(n) + " sensors", false;
    }
    for (uint32_t i = 0; i < n; i++) {
        vdui_eid_t e{};
        inv_util_convert_eid_to_frwl_eid(&list[i], INV_FRWL_LOCAL_CARD, &e);
        eids.push_back(e);
    }
    free(list);
    swd_devobj_init();
    if (!swd_cb.devobj_list) return err = "no device objects", false;
    vdui_fake_reset();
    vdui_fake_set_inline(1);
    if (swd_vdui_node_setup(loop)) return err = "the sensor service did not start", false;
    static const uint32_t types[] = {8}, second[] = {1};
    static const vdui_eid_register_req_t reg{1, 1, types, 1, second};
    std::vector<uint32_t> iv(kSensors, 1), dv(kSensors, 1);
    for (int c = 0; c < kClients; c++) {
        const int h = vdui_fake_connect(100 + c);
        vdui_fake_register(h, &reg);
        vdui_config_polling_t m{3, kSensors, kSensors, kSensors, eids.data(), iv.data(), dv.data()};
        vdui_fake_config_polling(h, &m);
    }
    // Past the staggered first polls, the start-up zero-reading rule and the first reports.
    for (int i = 0; i < 30; i++) swd_vdui_poll_tick();
    return true;
}

struct Run {
    double tick_ns, reads_ns;          // wall time
    double tick_cpu_ns, reads_cpu_ns;  // the measuring thread's CPU time
    double own_allocs, tick_read_allocs, reads_allocs;  // per tick / per round of 150 reads
};

double thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

struct Span {
    double wall = 0, cpu = 0;
    template <typename F> void add(F work) {
        const double c0 = thread_cpu_ns();
        const auto t0 = Clock::now();
        work();
        wall += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        cpu += thread_cpu_ns() - c0;
    }
};

// One run: n ticks, and n rounds of the 150 reads through the card build's sensor slot, interleaved
// in short stretches whose order alternates, so that a busy machine's drift weighs on both alike.
Run measure(int n, std::vector<swd_sensor_ctx> &records) {
    Span tick, reads;
    uint64_t own = 0, in_tick_reads = 0, bare = 0;
    constexpr int kStretch = 10;
    const auto ticks = [&] {
        const uint64_t s0 = service_allocs, r0 = read_allocs;
        tick.add([] {
            for (int i = 0; i < kStretch; i++) swd_vdui_poll_tick();
        });
        own += service_allocs - s0;
        in_tick_reads += read_allocs - r0;
    };
    const auto rounds = [&] {
        const uint64_t r0 = read_allocs;
        reads.add([&] {
            for (int i = 0; i < kStretch; i++)
                for (swd_sensor_ctx &r : records) {
                    uint32_t v = 0;
                    benchmark::DoNotOptimize(counted_read(&r, local_card_info.card_type, &swd_cb, &v));
                    benchmark::DoNotOptimize(v);
                }
        });
        bare += read_allocs - r0;
    };
    counting = true;
    for (int done = 0; done < n; done += kStretch) {
        if (done / kStretch % 2) {
            rounds();
            ticks();
        } else {
            ticks();
            rounds();
        }
    }
    counting = false;
    return {tick.wall / n, reads.wall / n, tick.cpu / n, reads.cpu / n, double(own) / n, double(in_tick_reads) / n,
            double(bare) / n};
}

} // namespace

extern "C" {
void *malloc(size_t n) {
    count_allocation();
    return __libc_malloc(n);
}
void *calloc(size_t a, size_t b) {
    count_allocation();
    return __libc_calloc(a, b);
}
void *realloc(void *p, size_t n) {
    count_allocation();
    return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
}

// The fixed family's I/O FPGA table build is the one the access library loads at start: the loader
// reads the search path only then, so the benchmark starts itself again with it set.
bool with_family_tables(char **argv) {
    const char *path = getenv("LD_LIBRARY_PATH");
    if (path && strstr(path, SWD_IOFPGA_VFT_DIR)) return true;
    std::string dirs = SWD_IOFPGA_VFT_DIR;
    if (path && *path) dirs.append(":").append(path);
    setenv("LD_LIBRARY_PATH", dirs.c_str(), 1);
    execv("/proc/self/exe", argv);
    perror("bench_sensor_poll: restarting with the fixed family's I/O FPGA tables");
    return false;
}

int main(int argc, char **argv) {
    int runs = 1 + bench::kWarmRuns, ticks = 2000;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            printf("usage: bench_sensor_poll [--runs=N] [--ticks=N]\n"
                   "  one sensor-service poll tick (5 clients x 150 sensors) beside 150 reads through the same\n"
                   "  device objects, over a simulated fixed-chassis card's bus\n");
            return 0;
        }
        if (!strncmp(argv[i], "--runs=", 7) && atoi(argv[i] + 7) >= 2) runs = atoi(argv[i] + 7);
        else if (!strncmp(argv[i], "--ticks=", 8) && atoi(argv[i] + 8) >= 50) ticks = atoi(argv[i] + 8);
        else if (strncmp(argv[i], "--benchmark_", 12) != 0) {
            fprintf(stderr, "usage: bench_sensor_poll [--runs=N (at least 2)] [--ticks=N (at least 50)]\n");
            return 2;
        }
    }
    if (!with_family_tables(argv)) return 1;
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "/tmp/bench_sensor_poll_XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("bench_sensor_poll: temporary directory");
        return 1;
    }
    const std::string root = tmpl;
    levm_t *loop = levm_create("bench_sensor_poll", 0);
    std::vector<vdui_eid_t> eids;
    std::string err = "no event loop";
    bench::Summary summary("sensor service poll tick");
    if (!loop || !set_up(root, loop, eids, err)) {
        fprintf(stderr, "bench_sensor_poll: the card's sensors could not be set up: %s\n", err.c_str());
        summary.missing("one tick, 5 clients x 150 sensors, at most 1.2x 150 reads");
        summary.print();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        return 1;
    }
    // The 150 records of one client, as the reads beside the tick use them.
    std::vector<swd_sensor_ctx> records;
    for (int t = 1; t <= 3; t++)
        for (swd_sensor_ctx *r = swd_vdui_client_sensors(0, t); r; r = r->next) records.push_back(*r);
    const unsigned reads_before = devobj_fake_reads();
    swd_vdui_poll_tick();
    const unsigned per_tick = devobj_fake_reads() - reads_before;
    std::vector<double> ratios, wall_ratios, tick_us, reads_us, own_allocs;
    for (int i = 0; i < runs; i++) {
        const Run r = measure(ticks, records);
        ratios.push_back(r.tick_cpu_ns / r.reads_cpu_ns);
        wall_ratios.push_back(r.tick_ns / r.reads_ns);
        tick_us.push_back(r.tick_cpu_ns / 1000);
        reads_us.push_back(r.reads_cpu_ns / 1000);
        own_allocs.push_back(r.own_allocs);
        printf("run %d: CPU tick %.2f us, 150 reads %.2f us, ratio %.3fx; wall %.2f / %.2f us, %.3fx; allocations per "
               "tick: %.2f of the service, %.2f in its reads; %.2f per 150 bare reads\n",
               i + 1, r.tick_cpu_ns / 1000, r.reads_cpu_ns / 1000, r.tick_cpu_ns / r.reads_cpu_ns, r.tick_ns / 1000,
               r.reads_ns / 1000, r.tick_ns / r.reads_ns, r.own_allocs, r.tick_read_allocs, r.reads_allocs);
    }
    const bench::ColdWarm ratio = bench::cold_warm(ratios), wall = bench::cold_warm(wall_ratios),
                          tk = bench::cold_warm(tick_us), rd = bench::cold_warm(reads_us);
    const double worst_allocs = *std::max_element(own_allocs.begin(), own_allocs.end());
    char m[200];
    snprintf(m, sizeof m, "%.2fx CPU (tick %.1f us, reads %.1f us; cold %.2fx; wall %.2fx, cold %.2fx)", ratio.warm,
             tk.warm, rd.warm, ratio.cold, wall.warm, wall.cold);
    summary.add("one tick, 5 clients x 150 sensors, at most 1.2x 150 reads", m, ratio.warm <= 1.2,
                bench::on_warm(ratio.warm_runs));
    snprintf(m, sizeof m, "%u reads per tick", per_tick);
    summary.add("each physical sensor read once per tick (150)", m, per_tick == kSensors, "every tick");
    snprintf(m, sizeof m, "%.2f per tick (most of any run)", worst_allocs);
    summary.add("the service's own allocations per tick: none", m, worst_allocs <= 0, "every run");
    summary.print();
    swd_vdui_node_teardown();
    swd_devobj_release();
    levm_destroy(loop);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
