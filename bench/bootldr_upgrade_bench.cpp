// A client's boot-loader upgrade through the daemon's node-scope service against flashrom. The
// daemon's parts run in this process on card 27 of the simulated modular chassis: the node-scope
// service on its thread, a node-scope client on another, and each request's handler thread, which
// checks the 16 MiB image file and programs it through libbootflash's chipset or SoC back end into
// the simulated W25Q128FV (busy times cut to zero); flashrom writes the same image into its dummy
// programmer's emulated W25Q128FV. Each upgrade goes onto an erased chip, then again (forced) over
// the identical image, whose unchanged sectors both sides skip. Compared is CPU time per MiB from
// the request to its final answer (ours: the whole process, client, service, engine, library and
// simulated hardware together; flashrom's: its own user and system time).
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../platform/ipc/tests/loop_fixture.h"
#include "../tests/bootflash/bootldr_card.h"
#include "../tests/bootflash/card_setup.h"
#include "bench_summary.h"
#include "flashrom_peer.h"
#include "ferrowel_ds.h"
#include "slotwarden_node_capi.h"
#include "swd_daemon.h"
#include "swd_node_service.h"
#include "swd_seams.h"
#include "swd_spiflash.h"
#include "swd_trace.h"

namespace {

using bootldr_card::kSize;
constexpr double kMiB = 16.0;
constexpr double kLimit = 1.0;

// The boot loader of the card: the whole 16 MiB chip, its version text in a window of the image.
const spiflash_map_entry_t kBootMap[] = {{"BIOS", 0, SWD_FPD_DEV_BOOTLDR, 0, kSize, 0, 0, 0, 0, "Bootloader", 0}};

uint32_t spmap_type(uint32_t dev) { return dev == SWD_FPD_DEV_BOOTLDR ? SWD_SPMAP_BOOTLDR : SWD_SPMAP_NONE; }
const spiflash_map_entry_t *spiflash_map(uint32_t, uint32_t, uint32_t kind, uint32_t *n, uint8_t *sig, uint32_t *fpds) {
    *sig = 0;
    *fpds = 0;
    *n = kind == SWD_SPMAP_BOOTLDR ? 1 : 0;
    return *n ? kBootMap : nullptr;
}
uint32_t bp_type(uint32_t, uint32_t, char *, uint32_t) { return SWD_BP_FULL; }
int group_type(uint32_t) { return 1; }
uint8_t me_region(uint32_t, uint32_t, uint32_t, char *text, uint32_t size, uint8_t, uint8_t) {
    snprintf(text, size, "done");
    return 1;
}
swd_hal_vft_t g_hal{};

double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }

// One node-scope client on a loop thread of its own, waiting for the final answer of a request.
class Client {
public:
    Client() : lt_("bench-node-client") {
        lt_.run([this] {
            if (slotwarden_node_handle_create(&h_, lt_.loop(), nullptr) != 0) return;
            slotwarden_node_set_user_context(h_, this);
            slotwarden_node_set_connect_callback(h_, [](slotwarden_node_handle *h, int32_t st, void *) {
                self(h)->note([&](Client &c) { c.connected_ = st == 0; });
            });
            slotwarden_node_set_upgrade_device_done_callback(
                h_, [](slotwarden_node_handle *h, vidl_upgrade_device_done_msg *m, uint8_t last, int32_t, void *) {
                    if (!last) return;  // progress
                    self(h)->note([&](Client &c) {
                        c.done_ = true;
                        c.rc_ = m ? m->rec.rc : -1;
                        c.text_ = m && m->rec.error_text ? m->rec.error_text : "";
                    });
                });
            vidl_vipc_endpoint ep{};
            if (swd_node_service_endpoint(&ep) == 0) slotwarden_node_connect_with_endpoint(h_, &ep, nullptr);
        });
    }
    ~Client() {
        lt_.run([this] {
            if (h_) slotwarden_node_handle_destroy(h_);
        });
    }
    bool wait_connected() { return wait([this] { return connected_; }); }
    // Asks for the program of the boot loader from path and waits for the final answer: its code.
    int upgrade(const std::string &path, std::string &text) {
        {
            std::lock_guard<std::mutex> g(mu_);
            done_ = false;
        }
        int32_t sent = -1;
        lt_.run([&] {
            vidl_upgrade_device q{};
            q.device = SWD_FPD_DEV_BOOTLDR;
            q.command = SWD_SFOP_CMD_PROGRAM;
            q.flags = SWD_SFOP_FLAG_FORCE;  // the unchanged image too: its sectors are skipped, not the request
            q.image_path = const_cast<char *>(path.c_str());
            mark(q, VIDL_UPGRADE_DEVICE_DEVICE_BIT);
            mark(q, VIDL_UPGRADE_DEVICE_COMMAND_BIT);
            mark(q, VIDL_UPGRADE_DEVICE_FLAGS_BIT);
            mark(q, VIDL_UPGRADE_DEVICE_IMAGE_PATH_BIT);
            sent = slotwarden_node_upgrade_device(h_, &q, nullptr);
        });
        if (sent != 0 || !wait([this] { return done_; }, 600000)) {
            text = sent != 0 ? "request not sent" : "no final answer";
            return -1;
        }
        std::lock_guard<std::mutex> g(mu_);
        text = text_;
        return rc_;
    }

private:
    static Client *self(slotwarden_node_handle *h) { return static_cast<Client *>(slotwarden_node_get_user_context(h)); }
    template <typename F> void note(F f) {
        std::lock_guard<std::mutex> g(mu_);
        f(*this);
        cv_.notify_all();
    }
    template <typename P> bool wait(P pred, int ms = 10000) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), pred);
    }
    ipc_test::LoopThread lt_;
    slotwarden_node_handle *h_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool connected_ = false, done_ = false;
    int rc_ = 0;
    std::string text_;
};

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: bench_bootldr_upgrade [--backend=chipset|soc] [--runs=N]\n"
                 "A node-scope client upgrades the boot loader of card 27 with a 16 MiB image through the daemon's\n"
                 "node-scope service and SPI-flash engine, on libbootflash's chipset and SoC back ends, onto an erased\n"
                 "chip and again over the same image, beside flashrom's dummy programmer emulating the chip; prints CPU\n"
                 "time per MiB and its ratio to flashrom's. Every case runs --runs times (default 6, at least 2), each\n"
                 "right after flashrom's run of it: the first run's ratio is the cold figure, the median of the others'\n"
                 "the warm one. Target: cold and warm at most 1.0x flashrom's CPU time.\n");
}

} // namespace

int main(int argc, char **argv) {
    bool want[2] = {true, true};  // chipset, SoC
    int runs = 1 + bench::kWarmRuns;
    if (const int rc = bench::parse_backend_args(argc, argv, "bench_bootldr_upgrade", usage, want, runs); rc >= 0) return rc;
    char tmpl[] = "/tmp/swd_bootldr_upgrade_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    bench::Summary summary("boot-loader upgrade: 16 MiB through the node-scope service against flashrom's dummy programmer "
                           "(CPU time per MiB)");
    std::string err;
    if (!bootflash_test::make_chassis(dir, err)) {
        std::fprintf(stderr, "bootldr upgrade bench: %s\n", err.c_str());
        return 1;
    }
    const std::string view = dir + "/c/slot27", images = view + "/images";
    std::filesystem::create_directories(images);
    std::filesystem::create_directories(view + "/run");
    setenv("SWD_RUN_DIR", (view + "/run").c_str(), 1);
    setenv(SWD_IMAGE_DIRS_ENV, images.c_str(), 1);
    unsetenv("SWD_CLOCK_SCALE");
    if (swd_create_trace_buffers() != 0 || bootflash_test::card_init(view) != 0) {
        std::fprintf(stderr, "bootldr upgrade bench: card 27 not set up\n");
        return 1;
    }
    bootldr_spi_library_vtrace_init(nullptr, nullptr);
    g_hal.hal_get_spiflash_map = reinterpret_cast<void *>(spiflash_map);
    g_hal.hal_get_spmap_type = reinterpret_cast<void *>(spmap_type);
    g_hal.hal_get_flash_bp_type = reinterpret_cast<void *>(bp_type);
    g_hal.hal_get_group_type = reinterpret_cast<void *>(group_type);
    g_hal.hal_unlock_me_region = reinterpret_cast<void *>(me_region);
    swd_hal = &g_hal;
    local_card_info.slot = 27;
    local_card_info.card_type = SWD_CARD_TYPE_RP;
    snprintf(local_card_info.location_name, sizeof local_card_info.location_name, "0/RP0");

    const std::vector<uint8_t> image = bootldr_card::image("12.05");
    const std::string img_file = images + "/bootloader.bin", chip_file = dir + "/flashrom_chip.bin";
    bootldr_card::write_file(img_file, image);

    ferrowel_ds_set_in_process(1);
    slotwarden_node_service_start();
    for (int i = 0; i < 1000 && !swd_node_service_loop(); i++) usleep(10000);
    bool ready = swd_node_service_loop() != nullptr;
    Client client;
    ready = ready && client.wait_connected();
    if (!ready) {
        std::fprintf(stderr, "bootldr upgrade bench: the node-scope service did not take the client\n");
        return 1;
    }
    // Connected: from here the library's waits cost no real time, the clock adds them up.
    swd_clock_set_mode(SWD_CLOCK_SCALED, 0);

    bootldr_card::Flash flash(view);
    bool flashrom_ok = true;
    for (bool soc : {false, true}) {
        const char *name = soc ? "SoC" : "chipset";
        if (!want[soc ? 1 : 0]) continue;
        bench::PeerRuns cases[2];
        bool ok = true;
        for (int i = 0; i < runs && ok; ++i) {
            double fr[2] = {-1, -1};
            if (flashrom_ok && !bench::flashrom_pair(chip_file, img_file, kSize, fr[0], fr[1])) {
                flashrom_ok = false;
                std::printf("flashrom could not run (is the flashrom package installed?)\n");
            }
            if (!flash.setup(soc, swd_process_iofpga_flash_progress_cb, err)) {
                std::fprintf(stderr, "bootldr upgrade bench: %s back end: %s\n", name, err.c_str());
                ok = false;
                break;
            }
            local_card_info.bootldr_spidrv_cb = flash.cb();
            for (int c = 0; c < 2; ++c) {
                std::string text;
                const double c0 = cpu_now();
                const int rc = client.upgrade(img_file, text);
                const double used = cpu_now() - c0;
                const bool good = rc == 0 && flash.bytes(0) == image;
                const char *what = c == 0 ? "full upgrade" : "unchanged re-upgrade";
                std::printf("%-7s %-20s run %d%s %s: %.1f ms/MiB CPU (flashrom %.1f)%s%s\n", name, what, i + 1,
                            i == 0 ? " (cold)" : "", good ? "ok" : "FAILED", used * 1000 / kMiB, fr[c] * 1000 / kMiB,
                            rc ? ", answer: " : "", rc ? text.c_str() : "");
                ok = ok && good;
                cases[c].ours.push_back(used);
                cases[c].peer.push_back(fr[c]);
                if (flashrom_ok) cases[c].ratio.push_back(used / fr[c]);
            }
        }
        for (int c = 0; c < 2; ++c)
            bench::add_peer_verdicts(summary, std::string(name) + (c == 0 ? " full upgrade" : " unchanged re-upgrade"),
                                     cases[c], ok && flashrom_ok, kLimit, kLimit, kMiB, "");
    }
    summary.print();
    std::filesystem::remove_all(dir);
    // The service's threads stay blocked on their loops: end without unwinding them.
    std::fflush(stdout);
    _exit(0);
}
