// Request/reply round trip of a small card-information record over the rack-scope stubs on
// loopback, beside a bare TCP ping-pong of the same bytes. Both sides keep one thread per end, both
// ends on the same CPU, and run batches of round trips back to back; the closing summary gives the
// ratio (target: within 1.25x).
#include "../platform/ipc/tests/loop_fixture.h"
#include "bench_summary.h"
#include "bench_util.h"
#include "slotwarden_rack_capi.h"
#include "slotwarden_rack_capi_server.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds one connected pair of stub ends on first use, times batches of trips through it, times
// equal batches over a plain socket exchange, and compares the per-trip figures of the two. A stub
// batch runs itself: the benchmark thread sends one request, the reply callback on the client loop
// sends each further one, and the last reply wakes the waiting thread. The bare benchmark takes
// its byte counts from the same pair, so the two may run in either order. The reporter keeps the
// times from which main forms the ratio, and main destroys the handles last.
constexpr int kBatch = 200;
constexpr double kMaxRatio = 1.25;


// ---- the stubs -------------------------------------------------------------------------------------

struct StubPair {
    ipc_test::LoopThread server_loop{"bench-server"}, client_loop{"bench-client"};
    slotwarden_rack_server_handle *server = nullptr;
    slotwarden_rack_handle *client = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
    bool batch_done = false;
    // Replies still due in the current batch. The benchmark thread sets it before the first
    // request; after that only the reply callback on the client loop changes it.
    int left = 0;
    size_t request_bytes = 0, reply_bytes = 0;
} *g_pair;

vidl_cardinfo small_cardinfo() {
    // Static, because the returned record only points at these characters and they must outlive
    // the call.
    static char pid[] = "PQX-LC-36X100G";
    static char serial[] = "SAL12345678";
    vidl_cardinfo c{};
    c.slot = 3;
    c.card_type = 0;
    c.pid = pid;
    c.serial = serial;
    c.role = 2;
    // Marks the five fields filled in above as present. card_type is 0, the same as in an
    // untouched record, so its bit is the only sign that it was set.
    for (unsigned b : {VIDL_CARDINFO_SLOT_BIT, VIDL_CARDINFO_CARD_TYPE_BIT, VIDL_CARDINFO_PID_BIT,
                       VIDL_CARDINFO_SERIAL_BIT, VIDL_CARDINFO_ROLE_BIT})
        vidl_bit_set(c.present, b);
    return c;
}

void send_request(slotwarden_rack_handle *h) {
    vidl_get_cardinfo req{};
    slotwarden_rack_get_cardinfo(h, &req, nullptr);
}

// The library enters a benchmark function many times, so the pair is built once and cached. A pair
// that did not connect in time is cached too, which is why the caller checks connected.
StubPair *stub_pair() {
    if (g_pair != nullptr) return g_pair;
    auto *p = new StubPair;
    uint32_t port = 0;
    // The server goes first: the client part needs the port found here. Both lambdas write to or
    // read locals by reference, so this relies on run() returning only once the lambda has
    // finished.
    p->server_loop.run([&] {
        slotwarden_rack_server_handle_create(&p->server, p->server_loop.loop(), nullptr);
        slotwarden_rack_server_set_get_cardinfo_callback(
            p->server, [](slotwarden_rack_client_handle *c, vidl_get_cardinfo_msg *, uint32_t xid) {
                vidl_cardinfo info = small_cardinfo();
                slotwarden_rack_cardinfo(c, &info, 1, 0, xid);
            });
        vidl_vipc_endpoint ep{};
        // Port 0 lets the system pick a free one; it is read back from ep after the bind.
        vipc_endpoint_set(&ep, 0x7F000001u, 0);
        slotwarden_rack_server_bind(p->server, &ep);
        port = ep.port;
    });
    p->client_loop.run([&] {
        slotwarden_rack_handle_create(&p->client, p->client_loop.loop(), p);
        slotwarden_rack_set_connect_callback(p->client, [](slotwarden_rack_handle *h, int32_t st, void *) {
            // The callbacks capture nothing, so they reach the pair through the user context given
            // when the handle was created.
            auto *pp = static_cast<StubPair *>(slotwarden_rack_get_user_context(h));
            std::lock_guard g(pp->mu);
            pp->connected = st == 0;
            pp->cv.notify_all();
        });
        slotwarden_rack_set_cardinfo_callback(
            p->client, [](slotwarden_rack_handle *h, vidl_cardinfo_msg *, uint8_t, int32_t, void *) {
                auto *pp = static_cast<StubPair *>(slotwarden_rack_get_user_context(h));
                // With left at 200, the first 199 replies each send another request and the 200th
                // brings it to 0 and ends the batch. Only that last reply takes the lock.
                if (--pp->left > 0) {
                    send_request(h);  // the next trip starts on the loop, as the bare one does
                    return;
                }
                std::lock_guard g(pp->mu);
                pp->batch_done = true;
                pp->cv.notify_all();
            });
        vidl_vipc_endpoint ep{};
        vipc_endpoint_set(&ep, 0x7F000001u, port);
        slotwarden_rack_connect_with_endpoint(p->client, &ep, p);
    });
    // Both loops on one CPU, as the bare exchange's two ends are (bench_util.h says why).
    const int cpu = bench::bench_cpu();
    bool pinned = true;
    for (ipc_test::LoopThread *l : {&p->server_loop, &p->client_loop})
        l->run([&] { pinned = bench::pin_thread(pthread_self(), cpu) && pinned; });
    if (!pinned) printf("the stubs' loops could not be placed on one CPU: the figures depend on where they run\n");
    std::unique_lock lk(p->mu);
    p->cv.wait_for(lk, std::chrono::seconds(5), [&] { return p->connected; });
    // The same bytes for the bare exchange: the request and reply frames as the stubs build them.
    const bench::CapiFrames frames = bench::capi_frames(13);
    vidl_cardinfo info = small_cardinfo();
    p->request_bytes = frames.request;
    // The encoder gets no buffer here; its return value serves as the record's size, added to the
    // bytes of the reply frames.
    p->reply_bytes = frames.reply + vidl_cardinfo_encode_ext(&info, nullptr, 0, nullptr, nullptr, 0);
    g_pair = p;
    return p;
}

void BM_StubRoundTrip(benchmark::State &state) {
    StubPair *p = stub_pair();
    if (!p->connected) {
        state.SkipWithError("the stubs did not connect");
        return;
    }
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        {
            std::lock_guard g(p->mu);
            // Cleared before the first request goes out, or the wait below would see the previous
            // batch's true and return at once.
            p->batch_done = false;
            p->left = kBatch;
        }
        send_request(p->client);
        std::unique_lock lk(p->mu);
        // If the batch ends before this thread waits, the predicate is already true and the early
        // notify does no harm.
        p->cv.wait(lk, [&] { return p->batch_done; });
        // One iteration is a whole batch, so the reporter has to divide by kBatch to get a single
        // trip.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["bytes_out"] = double(p->request_bytes);
    state.counters["bytes_back"] = double(p->reply_bytes);
}

// ---- bare TCP --------------------------------------------------------------------------------------

void BM_BareTcpRoundTrip(benchmark::State &state) {
    StubPair *p = stub_pair();
    const size_t out = p->request_bytes, back = p->reply_bytes;
    bench::BareTcpPingPong pp(out, back);
    if (!pp.ok()) {
        state.SkipWithError("no listener");
        return;
    }
    const int cpu = bench::bench_cpu();
    if (!pp.pin_peer(cpu) || !bench::pin_thread(pthread_self(), cpu))
        printf("the bare exchange could not be placed on one CPU: the figures depend on where it runs\n");
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            if (!pp.trip()) {
                state.SkipWithError("bare exchange broke");
                break;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_StubRoundTrip)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_BareTcpRoundTrip)->UseManualTime()->MinTime(0.5);

// Keeps each repetition's time per round trip, in the order they ran.
class TripReporter : public benchmark::ConsoleReporter {
  public:
    TripReporter() : ConsoleReporter(bench::console_options()) {}
    // Aggregate rows and failed runs are left out, so the map holds one value per good repetition.
    // The library's time is in ns per iteration: 6,000,000 / 200 / 1000 gives 30 us per trip.
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                us[r.run_name.function_name].push_back(r.GetAdjustedRealTime() / kBatch / 1000.0);
    }
    std::map<std::string, std::vector<double>> us;
};

}  // namespace

// 1 + kWarmRuns repetitions of each, interleaved (unless told otherwise): the first repetition
// gives the cold ratio, the medians of the others the warm one, which the verdict judges.
int main(int argc, char **argv) {
    std::vector<char *> args(argv, argv + argc);
    // These strings must live as long as args, which holds pointers into them.
    std::string reps = "--benchmark_repetitions=" + std::to_string(1 + bench::kWarmRuns),
                mix = "--benchmark_enable_random_interleaving=true";
    bool asked = false;
    for (int i = 1; i < argc; ++i) asked = asked || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!asked) {
        args.push_back(reps.data());
        args.push_back(mix.data());
    }
    // Counted before the null terminator is added: with no user arguments argc is 3 and argv[3] is
    // null. argv is taken last, since push_back may move the array.
    argc = int(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    TripReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    bench::Summary summary("rack-scope stubs on loopback against a bare TCP ping-pong of the same bytes");
    const bench::ColdWarm stub = bench::cold_warm(rep.us["BM_StubRoundTrip"]), bare = bench::cold_warm(rep.us["BM_BareTcpRoundTrip"]);
    if (stub.ok() && bare.ok()) {
        // Stubs at 36 us against 30 us bare give 1.20 and pass; 39 us gives 1.30 and fails.
        // Exactly 1.25 passes.
        const double ratio = stub.warm / bare.warm;
        char measured[128];
        snprintf(measured, sizeof measured, "warm %.2fx (%.1f / %.1f us), cold %.2fx (%.1f / %.1f us)", ratio, stub.warm,
                 bare.warm, stub.cold / bare.cold, stub.cold, bare.cold);
        summary.add("round trip within 1.25x of bare TCP", measured, ratio <= kMaxRatio, bench::on_warm(stub.warm_runs));
    } else {
        summary.missing("round trip within 1.25x of bare TCP");
    }
    summary.print();
    if (g_pair != nullptr) {
        StubPair *p = g_pair;
        // Each handle is destroyed on the loop it was created on, where its callbacks run, the
        // client before the server.
        p->client_loop.run([&] { slotwarden_rack_handle_destroy(p->client); });
        p->server_loop.run([&] { slotwarden_rack_server_handle_destroy(p->server); });
    }
    benchmark::Shutdown();
    return 0;
}
