// The sensor service's poll tick with 5 clients each polling the same 150 sensors, all due, beside
// reading those 150 sensors once through the same device objects (the chip drivers' objects the
// daemon builds at start-up, over the chip-driver stand-in). A tick reads each physical sensor
// once for all its clients, so the target is at most 1.2x the bare reads; the allocations a tick
// makes once running are counted too (target: none).
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "devobj.h"
#include "inv.h"
#include "levm.h"
#include "swd_devobj.h"
#include "swd_hal.h"
#include "swd_records.h"
#include "swd_sensor_service.h"
#include "vdui.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace {

std::atomic<uint64_t> allocations{0};
std::atomic<bool> counting{false};

constexpr int kClients = 5, kSensors = 150, kModels = 6;
constexpr uint32_t kModel[kModels] = {34, 83, 110, 118, 121, 143};

using Clock = std::chrono::steady_clock;

// Slot 16 as a card build serves it through device objects: the record's access data into the
// object of its model, then the driver's read.
int bench_get_sensor(swd_sensor_ctx *r, uint32_t, swd_cb_t *, uint32_t *value) {
    swd_devobj_t *o = swd_devobj_find(r->hw_model);
    if (!o || !o->ops || !o->ops->read) return 1;
    o->cfg.kind = r->sensor_type == 1 ? 2 : r->sensor_type == 2 ? 0 : 1;
    o->cfg.address = r->address;
    o->cfg.channel = r->channel;
    o->cfg.ctrl_reg = r->ctrl_reg;
    o->cfg.data_reg = r->data_reg;
    o->cfg.dev_instance = r->dev_instance;
    return o->ops->read(o, value);
}
uint8_t bench_supported(const char *, int) { return 1; }

vdui_eid_t eid_of(int i) {
    vdui_eid_t e{};
    e.card = VDUI_EID_LOCAL_CARD;
    e.type = 6;
    e.cls = 8;
    e.subtype = i % 3 == 0 ? 25 : 29;
    e.index = uint16_t(i + 1);
    snprintf(e.path, sizeof e.path, "S%03d", i);
    return e;
}

swd_hal_vft_t hal;

// The card: 150 sensor entries over six chip models, their device objects, the service with five
// registered clients polling all of them every second.
bool set_up(levm_t *loop, std::vector<vdui_eid_t> &eids) {
    hal = {};
    hal.hal_get_sensor_value = reinterpret_cast<void *>(bench_get_sensor);
    hal.hal_sensor_supported = reinterpret_cast<void *>(bench_supported);
    swd_hal = &hal;
    local_card_info.card_type = SWD_CARD_TYPE_LC;
    local_card_info.board_type = 27000;
    local_card_info.slot = 3;
    for (uint32_t i = 0; i < SWD_PWRDM_MAX; i++) local_card_info.pwrdm.entry[i].state = SWD_PWRDM_ON;
    inv_eid_table_clear();
    devobj_fake_reset();
    for (int i = 0; i < kSensors; i++) {
        const vdui_eid_t f = eid_of(i);
        inv_eid_t e;
        inv_util_convert_frwl_eid_to_eid(&f, &e);
        inv_eid_data_t d{};
        snprintf(d.name, sizeof d.name, "SENSOR_%03d", i);
        d.flags = INV_EID_FLAG_DEVDATA | INV_EID_FLAG_CHANNEL;
        d.devobj_flags = INV_EID_DEVOBJ;
        d.hw_model = uint16_t(kModel[i % kModels]);
        d.address = uint8_t(0x10 + i / 16);
        d.ctrl_reg = 0x238;
        d.pd_data = uint32_t(i % 16) << 16;
        d.min_high = ~0u;
        if (inv_eid_table_add(&e, &d)) return false;
        devobj_fake_set_read(d.hw_model, d.address, uint32_t(i % 16), f.subtype == 25 ? 40 : 1000 + uint32_t(i), 0);
    }
    static inv_parser_hw_req_t req{INV_HW_TYPE_LC, 27000, 1, 0, ""};
    local_card_info.inv_handle = inv_parser_open_xml_file_v2(1, &req);
    if (!local_card_info.inv_handle) return false;
    swd_devobj_init();
    vdui_fake_reset();
    vdui_fake_set_inline(1);
    if (swd_vdui_node_setup(loop)) return false;
    for (int i = 0; i < kSensors; i++) eids.push_back(eid_of(i));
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
    double tick_ns, reads_ns;
    double allocs_per_tick;
};

// One run: n ticks, and n rounds of the 150 reads, interleaved in stretches.
Run measure(int n, const std::vector<swd_sensor_ctx> &records) {
    double tick = 0, reads = 0;
    uint64_t allocs = 0;
    constexpr int kStretch = 50;
    for (int done = 0; done < n; done += kStretch) {
        const uint64_t a0 = allocations.load();
        counting = true;
        auto t0 = Clock::now();
        for (int i = 0; i < kStretch; i++) swd_vdui_poll_tick();
        auto t1 = Clock::now();
        counting = false;
        allocs += allocations.load() - a0;
        for (int i = 0; i < kStretch; i++)
            for (const swd_sensor_ctx &r0 : records) {
                swd_sensor_ctx r = r0;
                uint32_t v = 0;
                benchmark::DoNotOptimize(bench_get_sensor(&r, 0, nullptr, &v));
                benchmark::DoNotOptimize(v);
            }
        auto t2 = Clock::now();
        tick += std::chrono::duration<double, std::nano>(t1 - t0).count();
        reads += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    return {tick / n, reads / n, double(allocs) / n};
}

} // namespace

extern "C" {
void *malloc(size_t n) {
    if (counting) allocations++;
    return __libc_malloc(n);
}
void *calloc(size_t a, size_t b) {
    if (counting) allocations++;
    return __libc_calloc(a, b);
}
void *realloc(void *p, size_t n) {
    if (counting) allocations++;
    return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
}

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    int runs = 1 + bench::kWarmRuns, ticks = 2000;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            printf("usage: bench_sensor_poll [--runs=N] [--ticks=N]\n"
                   "  one sensor-service poll tick (5 clients x 150 sensors) beside 150 device-object reads\n");
            return 0;
        }
        if (!strncmp(argv[i], "--runs=", 7) && atoi(argv[i] + 7) >= 2) runs = atoi(argv[i] + 7);
        else if (!strncmp(argv[i], "--ticks=", 8) && atoi(argv[i] + 8) >= 50) ticks = atoi(argv[i] + 8);
        else {
            fprintf(stderr, "usage: bench_sensor_poll [--runs=N (at least 2)] [--ticks=N (at least 50)]\n");
            return 2;
        }
    }
    levm_t *loop = levm_create("bench_sensor_poll", 0);
    std::vector<vdui_eid_t> eids;
    bench::Summary summary("sensor service poll tick");
    if (!loop || !set_up(loop, eids)) {
        fprintf(stderr, "bench_sensor_poll: the card's sensors could not be set up\n");
        summary.missing("one tick, 5 clients x 150 sensors, at most 1.2x 150 reads");
        summary.print();
        return 1;
    }
    // The 150 records of one client, as the reads beside the tick use them.
    std::vector<swd_sensor_ctx> records;
    for (int t = 1; t <= 3; t++)
        for (swd_sensor_ctx *r = swd_vdui_client_sensors(0, t); r; r = r->next) records.push_back(*r);
    const unsigned reads_before = devobj_fake_reads();
    swd_vdui_poll_tick();
    const unsigned per_tick = devobj_fake_reads() - reads_before;
    std::vector<double> ratios, tick_us, reads_us, allocs;
    for (int i = 0; i < runs; i++) {
        const Run r = measure(ticks, records);
        ratios.push_back(r.tick_ns / r.reads_ns);
        tick_us.push_back(r.tick_ns / 1000);
        reads_us.push_back(r.reads_ns / 1000);
        allocs.push_back(r.allocs_per_tick);
        printf("run %d: tick %.2f us, 150 reads %.2f us, ratio %.3fx, %.2f allocations per tick\n", i + 1,
               r.tick_ns / 1000, r.reads_ns / 1000, r.tick_ns / r.reads_ns, r.allocs_per_tick);
    }
    const bench::ColdWarm ratio = bench::cold_warm(ratios), tk = bench::cold_warm(tick_us), rd = bench::cold_warm(reads_us);
    const double worst_allocs = *std::max_element(allocs.begin(), allocs.end());
    char m[160];
    snprintf(m, sizeof m, "%.2fx (tick %.1f us, reads %.1f us; cold %.2fx)", ratio.warm, tk.warm, rd.warm, ratio.cold);
    summary.add("one tick, 5 clients x 150 sensors, at most 1.2x 150 reads", m, ratio.warm <= 1.2,
                bench::on_warm(ratio.warm_runs));
    snprintf(m, sizeof m, "%u reads per tick", per_tick);
    summary.add("each physical sensor read once per tick (150)", m, per_tick == kSensors, "every tick");
    snprintf(m, sizeof m, "%.2f per tick (most of any run)", worst_allocs);
    summary.add("allocations per tick: none", m, worst_allocs == 0, "every run");
    summary.print();
    swd_vdui_node_teardown();
    swd_devobj_release();
    levm_destroy(loop);
    return 0;
}
