// The default modular chassis under `swd_sim run` with the real daemon on every card, each on its
// card-type build: time from the launch to each card's main loop and to CARD_READY at the master,
// each daemon's resident memory and its CPU use over six 2 s windows of idling, and the client tool's request
// round trip (the card-information request it sends, to the master RP's daemon) against a bare TCP
// ping-pong of the same bytes.
#include "bench_summary.h"
#include "bench_util.h"
#include "../sim/tests/chassis_run.h"
#include "slotwarden_node_capi.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const int kCards[] = {1, 2, 5, 21, 27, 28, 29};
constexpr int kMaster = 27;
constexpr int kTrips = 1000;   // per pass
constexpr int kRounds = 9;     // interleaved passes of each side
constexpr double kMaxRssMb = 30.0, kMaxIdleCpu = 1.0, kMaxRatio = 1.25;

using chassis_run::cat;
using chassis_run::slurp;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// pid of each card's running daemon, from the launcher's log.
std::map<int, int> daemon_pids(const std::string &log) {
    std::map<int, int> pids;
    for (int s : kCards) {
        const std::string key = cat("card ", s, " (");
        for (size_t p = log.find(key); p != std::string::npos; p = log.find(key, p + 1)) {
            size_t q = log.find(" pid ", p);
            if (q != std::string::npos) pids[s] = atoi(log.c_str() + q + 5);
        }
    }
    return pids;
}

double rss_mb(int pid) {
    std::istringstream in(slurp(cat("/proc/", pid, "/status")));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return atof(line.c_str() + 6) / 1024.0;
    return -1;
}

// CPU time of one thread in ns (its scheduler count: user and kernel time, to the nanosecond), -1
// when it is gone.
double thread_cpu_ns(int pid, int tid) {
    const std::string st = slurp(cat("/proc/", pid, "/task/", tid, "/schedstat"));
    return st.empty() ? -1 : atof(st.c_str());
}

// CPU time of a process's threads in ns (the scheduler's own count, finer than clock ticks, which
// at 100 Hz would quantise a short window's idle use in steps of half a percent); -1 when none.
double cpu_ns(int pid) {
    DIR *d = opendir(cat("/proc/", pid, "/task").c_str());
    if (d == nullptr) return -1;
    double ns = 0;
    bool any = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const double t = thread_cpu_ns(pid, atoi(e->d_name));
        if (t < 0) continue;
        ns += t;
        any = true;
    }
    closedir(d);
    return any ? ns : -1;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(int pid) {
    std::string s = slurp(cat("/proc/", pid, "/stat"));
    size_t p = s.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream in(s.substr(p + 2));
    std::string f;
    long ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> f; ++i) {
        if (i == 14) ut = atol(f.c_str());
        if (i == 15) st = atol(f.c_str());
    }
    return ut + st;
}

// ---- the tool's request, through the node-scope stubs it uses ----
struct Client {
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false, done = false;
    int left = 0;
    size_t reply_payload = 0;
} g_client;

void send_get(slotwarden_node_handle *h) {
    vidl_get_cardinfo req{};
    slotwarden_node_get_cardinfo(h, &req, nullptr);
}

double bare_tcp_us(bench::BareTcpPingPong &pp) {
    auto t0 = Clock::now();
    for (int i = 0; i < kTrips; ++i)
        if (!pp.trip()) return -1;
    return ms_since(t0) * 1000.0 / kTrips;
}

// One pass of kTrips requests, each sent from the reply's callback; -1 when it did not finish.
double tool_pass_us(slotwarden_node_handle *h) {
    {
        std::lock_guard<std::mutex> g(g_client.mu);
        g_client.done = false;
        g_client.left = kTrips;
    }
    auto t1 = Clock::now();
    send_get(h);
    std::unique_lock<std::mutex> lk(g_client.mu);
    if (!g_client.cv.wait_for(lk, std::chrono::seconds(60), [] { return g_client.done; })) return -1;
    return ms_since(t1) * 1000.0 / kTrips;
}

// The thread of process pid named name, -1 when there is none.
int thread_named(int pid, const char *name) {
    DIR *d = opendir(cat("/proc/", pid, "/task").c_str());
    if (d == nullptr) return -1;
    int found = -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm = slurp(cat("/proc/", pid, "/task/", e->d_name, "/comm"));
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) {
            found = atoi(e->d_name);
            break;
        }
    }
    closedir(d);
    return found;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
    bench::Summary summary("default modular chassis: bring-up, daemon footprint, client tool round trip");
    char tmpl[] = "/tmp/swd_bench_chassis.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string top = tmpl, root = top + "/chassis";
    if (system(cat(SWD_SIM_TOOL, " create ", root, " --scenario modular >/dev/null").c_str()) != 0) return 1;
    // Each card on its card-type build, as the chassis tests run them (the test build only where
    // this build has none).
    std::string hal = std::string(SWD_BUILD_DIR) + "/lib/hal";
    struct stat sb {};
    if (stat(hal.c_str(), &sb) != 0) hal = std::string(SWD_BUILD_DIR) + "/lib/hal_test";
    for (const char *v : {"SWD_TEST_HAL", "SWD_SIM_ROOT", "SWD_RUN_DIR", "SWD_NODE_ADDR", "SWD_CLOCK_SCALE"}) unsetenv(v);
    const auto t0 = Clock::now();
    pid_t launcher = chassis_run::spawn_logged(top + "/run.log", {SWD_SIM_TOOL, "run", root, "--daemon", SLOTWARDEN_BIN,
                                                                   "--hal-dir", hal, "--vft-dir",
                                                                   std::string(SWD_BUILD_DIR) + "/lib", "--dsd", SWD_DSD});
    std::map<int, double> ready;
    while (ready.size() < sizeof kCards / sizeof kCards[0] && ms_since(t0) < 120000) {
        for (int s : kCards)
            if (!ready.count(s) &&
                slurp(cat(root, "/slot", s, "/run/slotwarden.log")).find("entering main loop") != std::string::npos)
                ready[s] = ms_since(t0);
        usleep(5000);
    }
    printf("time from launch to each card's main loop:\n");
    double last = 0;
    for (int s : kCards) {
        if (ready.count(s)) {
            printf("  slot %2d  %8.0f ms\n", s, ready[s]);
            last = std::max(last, ready[s]);
        } else {
            printf("  slot %2d  not ready\n", s);
        }
    }
    char m[128];
    snprintf(m, sizeof m, "%zu of %zu cards, last after %.0f ms", ready.size(), sizeof kCards / sizeof kCards[0], last);
    // One bring-up per run: a chassis start is cold by nature, and the verdict judges that one.
    summary.add("every card in its main loop (within 120 s)", m, ready.size() == sizeof kCards / sizeof kCards[0],
                "cold (the run's one bring-up)");

    // CARD_READY as the master's machines record it. The chassis clock runs at real time here (the
    // idle figures below need the cards' own timers at their rate), so its time is the wall time.
    // The master's own card is left out: it waits for the failure-logging service. Either route
    // processor may win the mastership: both rings are read, and the one that records the other
    // cards is the master's.
    const int kRps[] = {kMaster, kMaster + 1};
    std::map<int, std::map<int, double>> seen;  // by route processor: card -> time
    const size_t remote = sizeof kCards / sizeof kCards[0] - 1;
    auto done = [&] { return seen[kRps[0]].size() >= remote || seen[kRps[1]].size() >= remote; };
    while (!done() && ms_since(t0) < 120000) {
        for (int rp : kRps) {
            const std::string r = slurp(cat(root, "/slot", rp, "/run/slotwarden.swd_sm_event.ring"));
            for (int s : kCards)
                if (s != rp && !seen[rp].count(s) && r.find(cat("0/", s, " - In state CARD_READY")) != std::string::npos)
                    seen[rp][s] = ms_since(t0);
        }
        usleep(5000);
    }
    const int master = seen[kRps[1]].size() > seen[kRps[0]].size() ? kRps[1] : kRps[0];
    std::map<int, double> &card_ready = seen[master];
    printf("time from launch to CARD_READY at the master, slot %d (chassis clock at real time):\n", master);
    last = 0;
    for (int s : kCards) {
        if (s == master) continue;
        if (card_ready.count(s)) {
            printf("  slot %2d  %8.0f ms\n", s, card_ready[s]);
            last = std::max(last, card_ready[s]);
        } else {
            printf("  slot %2d  not CARD_READY\n", s);
        }
    }
    snprintf(m, sizeof m, "%zu of %zu cards, last after %.0f ms", card_ready.size(), remote, last);
    summary.add("every other card CARD_READY at the master (within 120 s)", m, card_ready.size() == remote,
                "cold (the run's one bring-up)");

    const std::string launch_log = slurp(top + "/run.log");
    const auto pids = daemon_pids(launch_log);
    sleep(2);  // start-up's tail (syncs, first polls) is not idling
    // Idle windows of kWindowS each: the first is the cold figure, the median of the others the
    // warm one; resident memory is sampled at the end of each window.
    constexpr int kWindowS = 2;
    std::map<int, std::vector<double>> cpu_pct, rss;
    std::map<int, double> ns0;
    std::map<int, bool> ticks;  // measured in clock ticks: no scheduler count for this process
    for (auto [s, pid] : pids) {
        ns0[s] = cpu_ns(pid);
        ticks[s] = ns0[s] < 0;
        if (ticks[s]) ns0[s] = double(cpu_ticks(pid)) * 1e9 / double(sysconf(_SC_CLK_TCK));
    }
    for (int w = 0; w <= bench::kWarmRuns; ++w) {
        sleep(kWindowS);
        for (auto [s, pid] : pids) {
            const double ns = ticks[s] ? double(cpu_ticks(pid)) * 1e9 / double(sysconf(_SC_CLK_TCK)) : cpu_ns(pid);
            cpu_pct[s].push_back(100.0 * (ns - ns0[s]) / 1e9 / kWindowS);
            ns0[s] = ns;
            rss[s].push_back(rss_mb(pid));
        }
    }
    bench::ColdWarm worst_rss, worst_cpu;
    int worst_rss_slot = 0, worst_cpu_slot = 0;
    double cold_rss = 0, cold_cpu = 0, emulated_rss = 0;
    int emulated_slot = -1;
    printf("daemon footprint (resident memory; CPU over %d s windows of idling: cold = first window, warm = median of "
           "the %d after it):\n",
           kWindowS, bench::kWarmRuns);
    for (auto [s, pid] : pids) {
        const bench::ColdWarm r = bench::cold_warm(rss[s]), c = bench::cold_warm(cpu_pct[s]);
        // A system controller under qemu-arm is measured with its emulator.
        const bool emulated = launch_log.find(cat("card ", s, " (SC): slotwarden (32-bit ARM")) != std::string::npos;
        printf("  slot %2d  pid %6d  cold %6.1f MB %5.2f %%  warm %6.1f MB %5.2f %%%s\n", s, pid, r.cold, c.cold, r.warm,
               c.warm, emulated ? "  (ARM daemon with qemu-arm)" : "");
        // Its resident memory is mostly the emulator's own (about 20 MB): it is shown, not judged,
        // since a card runs the daemon natively. Its CPU is judged all the same, the stricter way.
        if (emulated) {
            emulated_rss = std::max(emulated_rss, r.warm);
            emulated_slot = s;
        } else {
            if (r.warm > worst_rss.warm) worst_rss = r, worst_rss_slot = s;
            cold_rss = std::max(cold_rss, r.cold);
        }
        if (c.warm > worst_cpu.warm) worst_cpu = c, worst_cpu_slot = s;
        cold_cpu = std::max(cold_cpu, c.cold);
    }
    if (pids.empty()) {
        summary.missing("resident memory per daemon < 30 MB");
        summary.missing("idle CPU per daemon < 1 % of a core");
    } else {
        int len = snprintf(m, sizeof m, "warm: largest %.1f MB (slot %d); cold: largest %.1f MB", worst_rss.warm,
                           worst_rss_slot, cold_rss);
        if (emulated_slot >= 0 && len > 0 && size_t(len) < sizeof m)
            snprintf(m + len, sizeof m - size_t(len), "; slot %d with qemu-arm %.1f MB, not judged", emulated_slot,
                     emulated_rss);
        summary.add("resident memory per daemon < 30 MB", m, worst_rss.warm < kMaxRssMb, bench::on_warm(worst_rss.warm_runs));
        snprintf(m, sizeof m, "warm: highest %.2f %% (slot %d); cold: highest %.2f %%", worst_cpu.warm, worst_cpu_slot,
                 cold_cpu);
        summary.add("idle CPU per daemon < 1 % of a core", m, worst_cpu.warm < kMaxIdleCpu,
                    "warm (median of " + std::to_string(worst_cpu.warm_runs) + " windows of " + std::to_string(kWindowS) + " s)");
    }

    // The tool's card-information request to the master's node-scope service, back to back.
    setenv("SWD_DS_SOCKET", (root + "/run/swd_dsd.sock").c_str(), 1);
    setenv("SWD_NODE_ADDR", "127.0.0.29", 1);
    levm_t *loop = levm_create("bench-client", 0);
    std::atomic<int> loop_tid{0};
    std::thread loop_thread([loop, &loop_tid] {
        loop_tid.store(int(gettid()));
        levm_block(loop);
    });
    slotwarden_node_handle *h = nullptr;
    slotwarden_node_handle_create(&h, loop, nullptr);
    slotwarden_node_set_connect_callback(h, [](slotwarden_node_handle *, int32_t st, void *) {
        std::lock_guard<std::mutex> g(g_client.mu);
        g_client.connected = st == 0;
        g_client.cv.notify_all();
    });
    slotwarden_node_set_cardinfo_callback(h, [](slotwarden_node_handle *hh, vidl_cardinfo_msg *msg, uint8_t, int32_t, void *) {
        if (msg != nullptr && g_client.reply_payload == 0)
            g_client.reply_payload = vidl_cardinfo_encode_ext(&msg->rec, nullptr, 0, nullptr, nullptr, 0);
        if (--g_client.left > 0) {
            send_get(hh);
            return;
        }
        std::lock_guard<std::mutex> g(g_client.mu);
        g_client.done = true;
        g_client.cv.notify_all();
    });
    // As the tool does: every card publishes its node-scope service, the master's is at its address.
    slotwarden_node_set_ds_endpoint_filter_callback(h, [](slotwarden_node_handle *hh, const vidl_ds_service_entry *entries,
                                                          uint32_t count) {
        vipc_handle_t *t = slotwarden_node_get_transport(hh);
        if (t != nullptr && (vipc_is_connected(t) || vipc_is_connecting(t))) return;
        for (uint32_t i = 0; i < count; ++i) {
            vidl_vipc_endpoint ep{};
            if (entries[i].endpoint == nullptr ||
                vidl_vipc_endpoint_decode_ext(&ep, entries[i].endpoint, entries[i].endpoint_size, nullptr, nullptr, 0) != 0 ||
                ep.ip_addr != vipc_node_addr())
                continue;
            slotwarden_node_connect_with_endpoint(hh, &ep, nullptr);
            return;
        }
    });
    slotwarden_node_connect(h, nullptr);
    double tool_us = -1, bare_us = -1, ratio = -1, ratio_lo = 0, ratio_hi = 0, cold_tool = -1, cold_bare = -1;
    size_t rounds = 0;
    {
        std::unique_lock<std::mutex> lk(g_client.mu);
        g_client.cv.wait_for(lk, std::chrono::seconds(10), [] { return g_client.connected; });
    }
    // The shared machine's load drifts and comes in bursts: the two exchanges take turns in short
    // passes, and each round's ratio compares passes run side by side. The median round is quoted.
    // The first pass of each side is the cold figure (it also learns the reply's size); the median
    // of the kRounds rounds after it the warm one, which the verdict judges.
    if (g_client.connected && (cold_tool = tool_pass_us(h)) > 0) {
        // The same bytes: header frames around an empty request and the reply's record.
        const bench::CapiFrames frames = bench::capi_frames(1);
        const size_t out = frames.request, back = frames.reply + g_client.reply_payload;
        // The peer is a process, as the daemon is.
        bench::BareTcpPingPong pp(out, back, bench::BareTcpPingPong::Peer::process);
        // Both ends of each exchange on one CPU (bench_util.h says why).
        const int cpu = bench::bench_cpu();
        const int service_tid = pids.count(kMaster) ? thread_named(pids.at(kMaster), "Node CAPI") : -1;
        const bool pinned = pp.ok() && bench::pin_tid(service_tid, cpu) && bench::pin_thread(loop_thread.native_handle(), cpu) &&
                            pp.pin_peer(cpu) && bench::pin_thread(pthread_self(), cpu);
        if (pinned) printf("both ends of each exchange on CPU %d\n", cpu);
        else printf("the exchanges could not be placed on one CPU: the figures depend on where they run\n");
        if (pp.ok()) cold_bare = bare_tcp_us(pp);
        std::vector<double> tools, bares, ratios;
        // Where a trip's time goes: each end's CPU time per trip (kernel and user), both exchanges.
        const int self = getpid(), client_tid = int(gettid()), daemon = pids.count(kMaster) ? pids.at(kMaster) : -1;
        std::vector<double> cpu_tool, cpu_daemon, cpu_client, cpu_peer;
        auto per_trip = [](double a, double b, std::vector<double> &out) {
            if (a >= 0 && b >= a) out.push_back((b - a) / kTrips / 1000.0);
        };
        for (int r = 0; pp.ok() && cold_bare > 0 && r < kRounds; ++r) {
            const double t0 = thread_cpu_ns(self, loop_tid.load()), d0 = thread_cpu_ns(daemon, service_tid);
            const double t = tool_pass_us(h);
            const double t1 = thread_cpu_ns(self, loop_tid.load()), d1 = thread_cpu_ns(daemon, service_tid);
            const double c0 = thread_cpu_ns(self, client_tid), p0 = thread_cpu_ns(pp.peer_pid(), pp.peer_pid());
            const double b = bare_tcp_us(pp);
            const double c1 = thread_cpu_ns(self, client_tid), p1 = thread_cpu_ns(pp.peer_pid(), pp.peer_pid());
            if (t <= 0 || b <= 0) break;
            tools.push_back(t);
            bares.push_back(b);
            ratios.push_back(t / b);
            per_trip(t0, t1, cpu_tool);
            per_trip(d0, d1, cpu_daemon);
            per_trip(c0, c1, cpu_client);
            per_trip(p0, p1, cpu_peer);
        }
        if (!cpu_tool.empty() && !cpu_daemon.empty() && !cpu_client.empty() && !cpu_peer.empty())
            printf("CPU per trip (medians): the tool's loop thread %.1f us and the daemon's service thread %.1f us; "
                   "bare client %.1f us and bare peer %.1f us\n",
                   median(cpu_tool), median(cpu_daemon), median(cpu_client), median(cpu_peer));
        if (!ratios.empty()) {
            tool_us = median(tools);
            bare_us = median(bares);
            ratio = median(ratios);
            ratio_lo = *std::min_element(ratios.begin(), ratios.end());
            ratio_hi = *std::max_element(ratios.begin(), ratios.end());
            rounds = ratios.size();
        }
        printf("client tool request round trip: cold %.1f us, warm %.1f us; bare TCP ping-pong of %zu/%zu bytes: cold %.1f "
               "us, warm %.1f us (warm: medians of %zu interleaved passes of %d; ratio per pass %.2fx to %.2fx)\n",
               cold_tool, tool_us, out, back, cold_bare, bare_us, ratios.size(), kTrips, ratio_lo, ratio_hi);
    }
    if (ratio > 0) {
        snprintf(m, sizeof m, "warm %.2fx (%.1f / %.1f us), cold %.2fx", ratio, tool_us, bare_us, cold_tool / cold_bare);
        summary.add("tool round trip within 1.25x of bare TCP", m, ratio <= kMaxRatio,
                    "warm (median of " + std::to_string(rounds) + " rounds)");
    } else {
        summary.missing("tool round trip within 1.25x of bare TCP");
    }
    levm_exit_from_block(loop, 0);
    loop_thread.join();

    chassis_run::stop_process(launcher);
    (void)!system(cat("rm -rf '", top, "'").c_str());
    summary.print();
    return 0;
}
