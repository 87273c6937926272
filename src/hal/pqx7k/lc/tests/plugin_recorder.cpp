/*
 * Hands the registry a single plug-in whose handler turns each delivered event into a short string
 * and appends it to one vector guarded by g_mu. A test calls start, which empties the vector and
 * initialises the registry, and then events, which sends a marker event down the same path and
 * waits for it to come out. What sits before the marker is returned and the vector is emptied.
 * stop resets the registry before clearing what was recorded.
 */
#include "plugin_recorder.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "../../../../support/common/swd_test_mq.h"
#include "swd_hal.h"
#include "swd_plugin.h"

namespace recorder {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::string> g_got;
constexpr uint32_t kSentinel = 77;
const std::string kSentinelText = "H77";

void isr_handler(swd_plugin_ctx_t *, uint32_t type, void *body) {
    std::string ev, text;
    if (type == SWD_PLUGIN_ISR_TYPE_HOST) {
        const auto *h = static_cast<const swd_plugin_host_event_t *>(body);
        ev = std::string("H") + std::to_string(h->event);
        text = h->text;
    } else {
        const auto *e = static_cast<const swd_plugin_isr_event_t *>(body);
        ev = std::string(type == SWD_PLUGIN_ISR_TYPE_SLICE ? "S" : "F") + std::to_string(e->event) + "/" + std::to_string(e->instance);
        text = e->text;
    }
    std::lock_guard<std::mutex> l(g_mu);
    g_got.push_back(text.empty() ? ev : ev + ":" + text);
    g_cv.notify_all();
}
const swd_plugin_vft_t kOps = {nullptr, nullptr, nullptr, nullptr, isr_handler, nullptr, "recorder"};
uint64_t rec_init(swd_plugin_ctx_t *ctx) {
    ctx->ops = &kOps;
    ctx->isr_mask = SWD_PLUGIN_ISR_TYPE_SLICE | SWD_PLUGIN_ISR_TYPE_FABRIC | SWD_PLUGIN_ISR_TYPE_HOST;
    // The release store comes last, so a thread that sees ready with an acquire load also sees ops
    // and isr_mask.
    __atomic_store_n(&ctx->ready, 1, __ATOMIC_RELEASE);
    return 0;
}
swd_plugin_entry_t g_list[1];
void get_list(swd_plugin_entry_t **list, uint32_t *count) {
    g_list[0] = {"Recorder", rec_init, nullptr};
    *list = g_list;
    *count = 1;
}

} // namespace

std::string prepare() {
    static const std::string why = swd_test_mq_prepare();
    return why;
}

void start(swd_card_info_t *card, swd_cb_t *cb, bool started) {
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_got.clear();
    }
    static swd_hal_vft_t hal{};
    hal.hal_get_plugin_list = (void *)get_list;
    swd_plugins_init(&hal, card, nullptr, cb);
    if (!started) return;
    swd_plugins_start_isr_handler_thread();
    // Gives the queue up to 5000 sleeps of 1 ms to open; a null ctx ends the wait at once, and a
    // timeout is not reported.
    for (int t = 0; t < 5000 && g_list[0].ctx && __atomic_load_n(&g_list[0].ctx->isr_mq_fd, __ATOMIC_ACQUIRE) == 0; t++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::vector<std::string> events() {
    if (!swd_check_plugins_isr_hdlr_init_done()) return {}; // nobody can have received anything
    swd_plugin_host_event_t mark;
    memset(&mark, 0, sizeof mark);
    mark.event = kSentinel;
    swd_plugins_notif_host_isr_event(&mark);
    std::unique_lock<std::mutex> l(g_mu);
    // The zeroed mark has no text, so the handler records exactly "H77". After ten seconds without
    // it, whatever has arrived is returned.
    g_cv.wait_for(l, std::chrono::seconds(10), [] { return !g_got.empty() && g_got.back() == kSentinelText; });
    std::vector<std::string> out;
    for (const std::string &g : g_got)
        if (g != kSentinelText) out.push_back(g);
    g_got.clear();
    return out;
}

void stop() {
    swd_plugins_reset();
    std::lock_guard<std::mutex> l(g_mu);
    g_got.clear();
}

} // namespace recorder
