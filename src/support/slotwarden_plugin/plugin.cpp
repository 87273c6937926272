// Plug-in registry and interrupt-event queues.
#include "swd_plugin.h"

#include "swd_hal.h"
#include "swd_util.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <mutex>
#include <unistd.h>
#include <vector>

extern "C" {
vtrace_hdl_t plugin_lib_vtrace;
}

namespace {

// Handed to vtrace_open_internal as the number of trace points; the ids below run from 1 to 26 and
// so fit under it.
constexpr uint32_t kTracePoints = 42;

// Trace points of this library, one per call site family.
enum : uint32_t {
    TP_INIT = 1, TP_INIT_ERR, TP_VMARG, TP_VMARG_ERR, TP_CTX, TP_INIT_FAIL, TP_CHASSIS, TP_NOTIF, TP_CLEANUP_ERR,
    TP_READY, TP_VFT_ERR, TP_SKIP, TP_DB_FULL, TP_NO_HANDLER, TP_THREAD_ERR, TP_MQ_ERR, TP_MQ_RECV, TP_MQ_RECV_ERR,
    TP_NO_PLUGIN, TP_EVENT, TP_NOT_READY, TP_NO_QUEUE, TP_ENQUEUED, TP_ENQUEUE_ERR, TP_REGISTERED, TP_HMON,
};

// The registry index is shared by kRegistryType, kRegistryWhat, g_reg and the literal 0 to 4 that
// the swd_plugins_notif_*_isr_event functions pass. send_event and send_isr_event also test for 0
// (slice) and 1 (fabric), so a reordering must change all of them together.
constexpr int kRegistries = 5;
constexpr uint32_t kRegistryType[kRegistries] = {SWD_PLUGIN_ISR_TYPE_SLICE, SWD_PLUGIN_ISR_TYPE_FABRIC,
                                                 SWD_PLUGIN_ISR_TYPE_HOST, SWD_PLUGIN_ISR_TYPE_FT,
                                                 SWD_PLUGIN_ISR_TYPE_PSU};
// Word used in the "No plugin registered for ..." and "Notifying plugins for ..." traces.
constexpr const char *kRegistryWhat[kRegistries] = {"slice", "fabric device", "host device", "Fan Tray", "PSU"};

// Subscribers to one event type. Only entry[0] to entry[count - 1] are set; they point into the
// plug-in list and own nothing. name is filled when the ISR threads are started.
struct Registry {
    swd_plugin_entry_t *entry[SWD_PLUGIN_REGISTRY_MAX];
    uint32_t count;
    char name[32];
};

// The list, the registries and the started threads. Plug-in code never runs under this lock.
std::mutex g_mu;
// The array comes from the hardware abstraction and is not freed here; only the contexts hung on
// its entries are allocated by this library. A null g_list means that swd_plugins_init may install
// a list.
swd_plugin_entry_t *g_list;
uint32_t g_len;
Registry g_reg[kRegistries];
// Keeps the handle needed for the join. The copy in the context cannot serve for that, because a
// thread that ends on an error sets it to 0 itself.
struct IsrThread {
    swd_plugin_entry_t *entry;
    pthread_t thread;
};
std::vector<IsrThread> g_threads;
// Latched by swd_check_for_all_plugins_ready and cleared only by swd_plugins_reset, so a plug-in
// that drops its ready flag later does not turn it back.
std::atomic<bool> g_all_ready{false};
std::atomic<bool> g_isr_started{false};

template <typename... A>
void trace(uint32_t tp, const char *fmt, A... args) {
    vtrace_line(plugin_lib_vtrace, tp, fmt, args...);
}

// Only the value 1 counts as ready. The acquire load lets a sender see what the plug-in wrote
// before it set the flag with a release store.
bool ctx_ready(const swd_plugin_ctx_t *ctx) { return __atomic_load_n(&ctx->ready, __ATOMIC_ACQUIRE) == 1; }
// Pairs with the release stores in isr_thread_main: a positive value is an open queue, 0 one not
// opened yet, -1 one that failed to open.
int ctx_fd(const swd_plugin_ctx_t *ctx) { return __atomic_load_n(&ctx->isr_mq_fd, __ATOMIC_ACQUIRE); }

// The list as it stands; entries and their contexts stay put until swd_plugins_reset.
std::pair<swd_plugin_entry_t *, uint32_t> list_snapshot() {
    // Pointer and length are copied under one lock so that they belong together; the caller then
    // walks the list unlocked, which lets plug-in callbacks call back into this library.
    std::lock_guard<std::mutex> g(g_mu);
    return {g_list, g_list ? g_len : 0};
}

template <typename F>
void for_each_ctx(F &&f) {
    // Entries without a context, such as those whose init failed, are passed over, so f may use
    // e.ctx without a check. g_mu is not held while f runs.
    auto [list, len] = list_snapshot();
    for (uint32_t i = 0; i < len; i++)
        if (list[i].ctx) f(list[i]);
}

// The last text stands for unknown codes, so each table must end with one. With three texts, codes
// 0 and 1 pick their own, while 2 and 99 both pick index 2.
const char *text_of(const char *const *texts, size_t n, uint32_t code) { return texts[code < n - 1 ? code : n - 1]; }

// In this table and the ones below, a text's position is its event code; a new event goes in just
// before the final "unknown" text.
constexpr const char *kSliceTexts[] = {"power up all slices", "power down all slices",
                                       "power error affecting all slices", "unexpected power down of all slices",
                                       "slice power up", "slice power down", "slice power error",
                                       "unexpected slice power down", "slice admin down", "slice HW failure",
                                       "unknown slice event"};
constexpr const char *kFabricTexts[] = {"power up all fabric devices", "power down all fabric devices",
                                        "power error affecting all fabric devices",
                                        "unexpected power down of all fabric devices", "fabric device HW failure",
                                        "unknown fabric device event"};
constexpr const char *kHostTexts[] = {"host starting ZT VM", "host stopping ZT VM", "unknown slice event"};
constexpr const char *kFtTexts[] = {"FAN Presence Change Event", "FAN Direction Mismatch Event", "unknown Fan event"};
constexpr const char *kPsuTexts[] = {"PSU Alert Event", "PSU Presence Change Event", "unknown PSU event"};

// Body of a plug-in's ISR thread: it makes the queue, publishes the descriptor for the senders,
// then hands messages to isr_handler one at a time until it is cancelled or receiving fails.
// Cancellation stays off except around mq_receive, so stopping the thread cannot cut a handler
// short or leave a lock held.
void *isr_thread_main(void *arg) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    { std::lock_guard<std::mutex> g(g_mu); }  // the creator has stored our handle
    auto *entry = static_cast<swd_plugin_entry_t *>(arg);
    swd_plugin_ctx_t *ctx = entry->ctx;
    char tname[32];
    snprintf(tname, sizeof tname, "ISR %s", entry->name ? entry->name : "");
    swd_set_thread_name(tname);

    // A restarted daemon starts from an empty queue.
    mq_unlink(ctx->isr_mq_name);
    // Queue creation fails if the system's message queue limits are lower than this. The message
    // size equals sizeof(swd_plugin_isr_msg_t), which matters because mq_receive refuses a buffer
    // smaller than the queue's message size.
    struct mq_attr attr {};
    attr.mq_maxmsg = SWD_PLUGIN_ISR_MQ_DEPTH;
    attr.mq_msgsize = SWD_PLUGIN_ISR_MSG_LEN;
    mqd_t q = mq_open(ctx->isr_mq_name, O_RDWR | O_CREAT | O_CLOEXEC, 0770, &attr);
    if (q != (mqd_t)-1 && q == 0) {
        // Descriptor 0 would read as "not opened yet" to the senders.
        int moved = fcntl(q, F_DUPFD_CLOEXEC, 1);
        mq_close(q);
        // If the duplication failed, moved is -1 and the test below treats it like a failed
        // mq_open.
        q = moved;
    }
    if (q == (mqd_t)-1) {
        trace(TP_MQ_ERR, "[PLUGIN ERROR]: Unable to open Plugin ISR message queue\n");
        // With -1 in place, senders trace the missing queue and go on to the next plug-in; the
        // zero handle says that no ISR thread runs.
        __atomic_store_n(&ctx->isr_mq_fd, -1, __ATOMIC_RELEASE);
        __atomic_store_n(&ctx->isr_thread, pthread_t(0), __ATOMIC_RELEASE);
        return nullptr;
    }
    // From here on senders may use the queue. The thread keeps no ownership of the descriptor: it
    // stays open after the thread ends, until swd_plugins_reset closes it.
    __atomic_store_n(&ctx->isr_mq_fd, int(q), __ATOMIC_RELEASE);

    for (;;) {
        struct mq_attr now {};
        mq_getattr(q, &now);
        swd_plugin_isr_msg_t msg;
        memset(&msg, 0, sizeof msg);
        // The only window in which pthread_cancel takes effect. mq_receive is a cancellation
        // point, so a request made during a handler stays pending until the thread gets here
        // again.
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        ssize_t n = mq_receive(q, reinterpret_cast<char *>(&msg), sizeof msg, nullptr);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        if (n < 0) {
            // A signal only interrupted the wait, so it is resumed; any other error ends the
            // thread.
            if (errno == EINTR) continue;
            trace(TP_MQ_RECV_ERR, "[PLUGIN ERROR]: mq_receiver returned error: %s\n", strerror(errno));
            __atomic_store_n(&ctx->isr_thread, pthread_t(0), __ATOMIC_RELEASE);
            return nullptr;
        }
        trace(TP_MQ_RECV, "[PLUGIN]: Received MQ item for %s event (%d) - remaining in queue %ld\n",
              swd_plugin_get_isr_type_str(msg.type), msg.type, (long long)now.mq_curmsgs);
        // The body lives on this thread's stack and is overwritten by the next message, so a
        // handler must copy what it wants to keep. A slow handler delays only its own plug-in's
        // queue, which fills up meanwhile.
        if (ctx->ops && ctx->ops->isr_handler) ctx->ops->isr_handler(ctx, msg.type, msg.body);
    }
}

// The caller holds g_mu and has checked e.ctx. One plug-in can join several registries: an
// isr_mask of 17 (1 + 16) enters it for slice and PSU events.
void register_entry(swd_plugin_entry_t &e) {
    for (int r = 0; r < kRegistries; r++) {
        if (!(e.ctx->isr_mask & kRegistryType[r])) continue;
        Registry &reg = g_reg[r];
        if (reg.count >= SWD_PLUGIN_REGISTRY_MAX) {
            trace(TP_DB_FULL,
                  "[PLUGIN ERROR]: %s ISR notification database is full, cannot register another plugin. %s plugin "
                  "registration failed\n",
                  (const char *)reg.name, e.name);
            // Only this event type is lost to the plug-in; the remaining bits of its mask are
            // still tried.
            continue;
        }
        reg.entry[reg.count++] = &e;
        trace(TP_REGISTERED, "[PLUGIN]: %s plugin registered for %s ISR notification\n", e.name,
              (const char *)reg.name);
    }
}

// Common path of the notifications: copy the subscribers of registry r, wrap the body in one
// message and offer it to each plug-in's queue. A plug-in that is not ready, has no queue or has a
// full one misses the event, while the others still get it. len must not exceed
// SWD_PLUGIN_ISR_BODY_LEN.
void send_event(int r, const void *body, size_t len, uint32_t code, uint32_t instance, bool has_instance,
                const char *text) {
    swd_plugin_entry_t *targets[SWD_PLUGIN_REGISTRY_MAX];
    uint32_t count;
    {
        // The targets are copied so that neither tracing nor sending happens under the lock. The
        // whole array is copied; count tells how many slots mean anything.
        std::lock_guard<std::mutex> g(g_mu);
        count = g_reg[r].count;
        memcpy(targets, g_reg[r].entry, sizeof targets);
    }
    if (count == 0) {
        trace(TP_NO_PLUGIN, "[PLUGIN]: No plugin registered for %s ISR event notification\n", kRegistryWhat[r]);
        return;
    }
    if (has_instance && code > 1)
        trace(TP_EVENT, r == 0 ? "[PLUGIN]: Notifying plugins for slice %d ISR event: %s\n"
                               : "[PLUGIN]: Notifying plugins for fabric device %d ISR event: %s\n",
              instance, text);
    else
        trace(TP_EVENT, "[PLUGIN]: Notifying plugins for %s ISR event: %s\n", kRegistryWhat[r], text);

    // Zeroed first because a body may be shorter than the field: a host event fills 260 of the 264
    // bytes, and the last four go out as 0.
    swd_plugin_isr_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.type = kRegistryType[r];
    memcpy(msg.body, body, len);
    for (uint32_t i = 0; i < count; i++) {
        swd_plugin_entry_t *e = targets[i];
        swd_plugin_ctx_t *ctx = e->ctx;
        if (!ctx || !ctx_ready(ctx)) {
            trace(TP_NOT_READY, "[PLUGIN ERROR]: %s plugin not yet ready to process ISR event\n", e->name);
            continue;
        }
        int fd = ctx_fd(ctx);
        // Covers both 0 (the thread has not opened the queue yet) and -1 (opening failed).
        if (fd <= 0) {
            trace(TP_NO_QUEUE, "[PLUGIN ERROR]: ISR event message queue not initialized for %s plugin\n", e->name);
            continue;
        }
        // A deadline already past: a full queue fails at once instead of stalling the interrupt thread.
        const struct timespec now_past {0, 0};
        // The deadline matters only when the queue is full; with room left the message is queued
        // at once, however old the deadline. All messages have priority 0, so a plug-in receives
        // them in the order they were queued.
        if (mq_timedsend(fd, reinterpret_cast<const char *>(&msg), sizeof msg, 0, &now_past) == 0) {
            trace(TP_ENQUEUED, "[PLUGIN]: Successfully enqueued ISR event for %s plugin\n", e->name);
        } else {
            // A timeout here just means a full queue, so it is traced with the text of EAGAIN, as
            // a non-blocking send would report it.
            int err = errno == ETIMEDOUT ? EAGAIN : errno;
            trace(TP_ENQUEUE_ERR, "[PLUGIN ERROR]: Failed to enqueue ISR event message for %s plugin, mq_send returned error: %s\n",
                  e->name, strerror(err));
        }
    }
}

void send_isr_event(int r, const swd_plugin_isr_event_t *ev, const char *text) {
    if (!ev) return;
    // The instance number is offered for the trace text only with slice (0) and fabric (1) events.
    // For fan and power-supply events it still reaches the plug-in inside the body.
    send_event(r, ev, sizeof *ev, ev->event, ev->instance, r <= 1, text);
}

// Ends the ISR threads started for one plug-in and returns once they are gone, except when called
// from such a thread itself. A second call finds nothing left to stop.
void stop_isr_threads_of(swd_plugin_entry_t *e) {
    std::vector<pthread_t> mine;
    {
        // The handles are taken out of g_threads under the lock, so swd_plugins_reset cannot join
        // the same thread again. The joins wait until the lock is released, because a starting
        // thread or a running handler may need g_mu to get on.
        std::lock_guard<std::mutex> g(g_mu);
        for (auto it = g_threads.begin(); it != g_threads.end();) {
            if (it->entry != e) {
                ++it;
                continue;
            }
            mine.push_back(it->thread);
            it = g_threads.erase(it);
        }
    }
    for (pthread_t t : mine) {
        if (pthread_equal(t, pthread_self())) {
            pthread_detach(t);  // a handler cleaning up its own plug-in: it cannot wait for itself
            continue;
        }
        // An idle thread ends in mq_receive; a busy one finishes its handler first, so the join
        // can last as long as that handler does.
        pthread_cancel(t);
        pthread_join(t, nullptr);
    }
    if (!mine.empty() && e->ctx) __atomic_store_n(&e->ctx->isr_thread, pthread_t(0), __ATOMIC_RELEASE);
}

// Hardware versions pack major and minor into one word: 0x00020001 splits into 2 and 1.
uint16_t hi16(uint32_t v) { return uint16_t(v >> 16); }
uint16_t lo16(uint32_t v) { return uint16_t(v & 0xFFFF); }

} // namespace

extern "C" {

void swd_plugin_library_vtrace_init(struct levm *loop, vtrace_hdl_t parent) {
    // Opened into a local first, so plugin_lib_vtrace keeps its earlier value if the open fails.
    vtrace_hdl_t h = nullptr;
    if (vtrace_open_internal(&h, "plugin_lib_vtrace", 200000, kTracePoints, "src/support/slotwarden_plugin",
                             SWD_BUILD_ID, parent) != 0)
        return;
    plugin_lib_vtrace = h;
    vtrace_enable_configuration(h, loop);
}

// Takes the list from the hardware abstraction, gives each entry a context filled from the card,
// chassis and control block, and runs the plug-in's init on it. It has to come before
// swd_plugins_start_isr_handler_thread, which reads the ops and isr_mask that are still zero here
// and are left to the plug-in to set. chassis and cb may be null; their fields then stay 0 or
// null.
void swd_plugins_init(struct swd_hal_vft *hal, swd_card_info_t *card, swd_chassis_info_t *chassis, swd_cb_t *cb) {
    swd_plugin_entry_t *list = nullptr;
    uint32_t len = 0;
    if (hal && hal->hal_get_plugin_list)
        reinterpret_cast<swd_hal_get_plugin_list_fn>(hal->hal_get_plugin_list)(&list, &len);
    if (!list || !card) {
        trace(TP_INIT_ERR, "[PLUGIN ERROR]: Failed to initialized plugin list\n");
        return;
    }
    {
        // Test and store share one lock, so of two concurrent callers only one installs its list.
        // The lock is released before any plug-in init runs.
        std::lock_guard<std::mutex> g(g_mu);
        if (g_list) {
            trace(TP_INIT_ERR, "[PLUGIN ERROR]: Plugin list already initialized, ignoring a second list\n");
            return;
        }
        g_list = list;
        g_len = len;
    }
    // Stays 0 when the hook is absent or fails; neither stops the plug-ins from being initialized.
    int32_t vmarg = 0;
    if (hal->hal_get_vmarg_config) {
        char reason[256] = "";
        uint32_t value = 0;
        if (reinterpret_cast<swd_hal_get_vmarg_config_fn>(hal->hal_get_vmarg_config)(card, &value, reason,
                                                                                     sizeof reason) != 0) {
            trace(TP_VMARG_ERR, "[PLUGIN ERROR]: Failed to retrieve board voltage margining configuration (%s)\n",
                  (const char *)reason);
        } else {
            vmarg = int32_t(value);
            trace(TP_VMARG, "[PLUGIN]: Board voltage margining configuration = %d\n", vmarg);
        }
    }
    trace(TP_INIT, "[PLUGIN]: Initializing %d plugins\n", len);
    for (uint32_t i = 0; i < len; i++) {
        swd_plugin_entry_t &e = list[i];
        // Zero-filling matters beyond tidiness: isr_mq_fd 0 means "not opened yet", isr_thread 0
        // means no thread, and ready starts out false.
        auto *ctx = static_cast<swd_plugin_ctx_t *>(calloc(1, sizeof(swd_plugin_ctx_t)));
        if (!ctx) {
            trace(TP_INIT_ERR, "[PLUGIN ERROR]: Failed to allocate context for %s plugin\n", e.name);
            break;
        }
        ctx->slot = card->slot;
        ctx->card_type = card->card_type;
        ctx->pi_chassis_type = chassis ? chassis->chassis_type : 0;
        ctx->pd_chassis_type = chassis ? chassis->pd_chassis_type : 0;
        // The pointer is kept, not the text, so the PID text must stay valid as long as the
        // context does. The same goes for chassis_pid.
        ctx->card_pid = card->pid;
        ctx->chassis_pid = chassis ? chassis->pid : nullptr;
        ctx->board_type = card->board_type;
        ctx->card_hw_major = hi16(card->hw_version);
        ctx->card_hw_minor = lo16(card->hw_version);
        ctx->chassis_hw_major = chassis ? hi16(chassis->hw_version) : 0;
        ctx->chassis_hw_minor = chassis ? lo16(chassis->hw_version) : 0;
        // The role at this moment. swd_plugins_role_notif passes later roles as an argument and
        // does not update this field.
        ctx->role = swd_atomic_load_u32(&card->hw_arb_role);
        ctx->cb = cb;
        ctx->card_flags = card->flags;
        ctx->vmarg_config = vmarg;
        // The list index makes the queue name unique: the first plug-in gets "/plugin_isr_mq_0",
        // the second "/plugin_isr_mq_1".
        snprintf(ctx->isr_mq_name, sizeof ctx->isr_mq_name, "/plugin_isr_mq_%d", int(i));
        ctx->hw_change_bits = card->hw_change_bits[0];
        ctx->respawned = cb ? swd_atomic_load_u8(&cb->respawned) : 0;
        // Attached before init runs, so registry calls made from within init already find the
        // context.
        e.ctx = ctx;
        trace(TP_CTX, "[PLUGIN]: Plugin respawned = %s\n", ctx->respawned ? "TRUE" : "FALSE");
        trace(TP_CTX, "%d) %s\n", i + 1, e.name);
        // An entry without an init function counts as initialized. After a failed init the context
        // is freed, so the plug-in must not hold on to the pointer, and the null ctx keeps the
        // entry out of notifications, readiness and ISR threads.
        if (e.init && e.init(ctx) != 0) {
            trace(TP_INIT_FAIL, "[PLUGIN ERROR]: Failed to initilize %s plugin\n", e.name);
            e.ctx = nullptr;
            free(ctx);
        }
    }
}

// Refreshes the contexts in place without telling the plug-ins. pi_chassis_type keeps its value
// from swd_plugins_init, and chassis->pid is again kept by pointer.
void swd_plugins_update_chassisinfo(swd_chassis_info_t *chassis) {
    if (!chassis) return;
    for_each_ctx([&](swd_plugin_entry_t &e) {
        swd_plugin_ctx_t *ctx = e.ctx;
        ctx->pd_chassis_type = chassis->pd_chassis_type;
        ctx->chassis_pid = chassis->pid;
        ctx->chassis_hw_major = hi16(chassis->hw_version);
        ctx->chassis_hw_minor = lo16(chassis->hw_version);
        trace(TP_CHASSIS, "[PLUGIN]: %s plugin chassis info: PD type 0x%x, PID %s, HW version %d.%d\n", e.name,
              ctx->pd_chassis_type, chassis->pid, ctx->chassis_hw_major, ctx->chassis_hw_minor);
    });
}

void swd_plugins_role_notif(uint32_t role) {
    for_each_ctx([&](swd_plugin_entry_t &e) {
        if (!e.ctx->ops || !e.ctx->ops->role_notif) return;
        trace(TP_NOTIF, "[PLUGIN]: Sending role notification (%d) to %s plugin\n", role, e.name);
        e.ctx->ops->role_notif(e.ctx, role);
    });
}

void swd_plugins_node_ip_notif(uint32_t ipv4) {
    for_each_ctx([&](swd_plugin_entry_t &e) {
        if (!e.ctx->ops || !e.ctx->ops->node_ip_notif) return;
        trace(TP_NOTIF, "[PLUGIN]: Sending node IP notification (0x%x) to %s plugin\n", ipv4, e.name);
        e.ctx->ops->node_ip_notif(e.ctx, ipv4);
    });
}

void swd_plugins_notif_nodeid_ready(uint64_t nodeid) {
    for_each_ctx([&](swd_plugin_entry_t &e) {
        if (!e.ctx->ops || !e.ctx->ops->nodeid_ready_notif) return;
        trace(TP_NOTIF, "[PLUGIN]: Sending node-id ready notification (0x%llx) to %s plugin\n", nodeid, e.name);
        e.ctx->ops->nodeid_ready_notif(e.ctx, nodeid);
    });
}

void swd_plugins_cleanup(void) {
    for_each_ctx([&](swd_plugin_entry_t &e) {
        // The plug-in's cleanup may free what its handler uses: the ISR thread ends first (a
        // handler in progress is waited for; cancellation acts only while the thread waits for a
        // message). Its queue stays: senders find it and never block.
        stop_isr_threads_of(&e);
        // By now the ISR thread has been stopped even for a plug-in without operations. The
        // context itself stays allocated until swd_plugins_reset.
        if (!e.ctx->ops) {
            trace(TP_CLEANUP_ERR,
                  "[PLUGIN ERROR]: Null VFT detected during plugin clenup for plugin %s: plugin_ready = %s\n", e.name,
                  ctx_ready(e.ctx) ? "TRUE" : "FALSE");
            return;
        }
        if (!e.ctx->ops->cleanup) return;
        trace(TP_NOTIF, "[PLUGIN]: Calling cleanup of %s plugin\n", e.name);
        e.ctx->ops->cleanup(e.ctx);
    });
}

bool swd_check_for_all_plugins_ready(void) {
    if (g_all_ready.load()) return true;
    auto [list, len] = list_snapshot();
    uint32_t with_ctx = 0, ready = 0;
    for (uint32_t i = 0; i < len; i++) {
        if (!list[i].ctx) continue;  // init failed: left out rather than holding everyone back
        with_ctx++;
        if (ctx_ready(list[i].ctx)) ready++;
    }
    // With no contexts at all, 0 == 0 holds and the answer is true, so calling this before
    // swd_plugins_init would latch the flag too early.
    if (ready == with_ctx) {
        g_all_ready.store(true);
        trace(TP_READY, "[PLUGIN]: All plugins are ready!\n");
    }
    return g_all_ready.load();
}

bool swd_are_all_plugins_ready(void) { return g_all_ready.load(); }

// Rebuilds the registries from the masks and starts one thread for each plug-in that has a mask
// and a handler. g_mu is held throughout; new threads wait for it first, so none runs on before
// the registries and handles are complete.
void swd_plugins_start_isr_handler_thread(void) {
    std::lock_guard<std::mutex> g(g_mu);
    for (int r = 0; r < kRegistries; r++) {
        g_reg[r] = Registry{};
        snprintf(g_reg[r].name, sizeof g_reg[r].name, "%s", swd_plugin_get_isr_type_str(kRegistryType[r]));
    }
    for (uint32_t i = 0; g_list && i < g_len; i++) {
        swd_plugin_entry_t &e = g_list[i];
        swd_plugin_ctx_t *ctx = e.ctx;
        if (!ctx) continue;
        if (!ctx->ops) {
            trace(TP_VFT_ERR, "[PLUGIN ERROR]: VFT not defined for %s plugin\n", e.name);
            continue;
        }
        if (ctx->isr_mask == 0) {
            trace(TP_SKIP,
                  "[PLUGIN]: Skipping %s plugin for ISR handling thread creation as it is not registering for any "
                  "notification\n",
                  e.name);
            continue;
        }
        // Registered before the handler and the thread are checked. If either is missing,
        // isr_mq_fd stays 0 and senders trace the missing queue for this plug-in.
        register_entry(e);
        if (!ctx->ops->isr_handler) {
            trace(TP_NO_HANDLER, "[PLUGIN ERROR]: Missing ISR handler for %s plugin\n", e.name);
            continue;
        }
        pthread_t t;
        if (pthread_create(&t, nullptr, isr_thread_main, &e) != 0) {
            trace(TP_THREAD_ERR, "[PLUGIN ERROR]: Failed to created %s plugin ISR handler thread!. Exiting ...\n",
                  e.name);
            continue;
        }
        // Stored while the new thread still waits for g_mu. Otherwise a thread that failed early
        // could write its 0 first and have it overwritten with a dead handle.
        __atomic_store_n(&ctx->isr_thread, t, __ATOMIC_RELEASE);
        g_threads.push_back({&e, t});
    }
    // Says that the start pass has ended, not that the queues are open: the threads open them on
    // their own afterwards, and some plug-ins may have been skipped.
    g_isr_started.store(true);
}

bool swd_check_plugins_isr_hdlr_init_done(void) { return g_isr_started.load(); }

void swd_plugins_notif_slice_isr_event(const swd_plugin_isr_event_t *event) {
    // The null test has to be here as well as in send_isr_event, because event->event is read
    // while the arguments are built.
    if (event) send_isr_event(0, event, swd_plugin_get_slice_isr_event_str(event->event));
}
void swd_plugins_notif_fabric_isr_event(const swd_plugin_isr_event_t *event) {
    if (event) send_isr_event(1, event, swd_plugin_get_fabric_isr_event_str(event->event));
}
void swd_plugins_notif_host_isr_event(const swd_plugin_host_event_t *event) {
    // Host events have no instance field and a shorter body, so they bypass send_isr_event and
    // pass their own size.
    if (event) send_event(2, event, sizeof *event, event->event, 0, false, swd_plugin_get_host_isr_event_str(event->event));
}
void swd_plugins_notif_ft_isr_event(const swd_plugin_isr_event_t *event) {
    if (event) send_isr_event(3, event, swd_plugin_get_ft_isr_event_str(event->event));
}
void swd_plugins_notif_psu_isr_event(const swd_plugin_isr_event_t *event) {
    if (event) send_isr_event(4, event, swd_plugin_get_psu_isr_event_str(event->event));
}

void swd_plugin_set_slice_hmon_enable_mask(swd_plugin_ctx_t *ctx, uint32_t mask) {
    if (!ctx || !ctx->cb) return;
    // The mask lives in the control block that all contexts share, so a later call from another
    // plug-in replaces it rather than adding to it.
    swd_atomic_store_u32(&ctx->cb->slice_hmon_enable_mask, mask);
    trace(TP_HMON, "[PLUGIN]: Slice health-monitor enable mask = 0x%x\n", mask);
}

void swd_plugin_set_fabric_hmon_enable_mask(swd_plugin_ctx_t *ctx, uint32_t mask) {
    if (!ctx || !ctx->cb) return;
    swd_atomic_store_u32(&ctx->cb->fabric_hmon_enable_mask, mask);
    trace(TP_HMON, "[PLUGIN]: Fabric health-monitor enable mask = 0x%x\n", mask);
}

// Expects a single type bit. A combination such as 3 (slice and fabric) matches no case and gives
// "Unknown Event".
const char *swd_plugin_get_isr_type_str(uint32_t type) {
    switch (type) {
    case SWD_PLUGIN_ISR_TYPE_NONE: return "None";
    case SWD_PLUGIN_ISR_TYPE_SLICE: return "Slice Event";
    case SWD_PLUGIN_ISR_TYPE_FABRIC: return "Fabric Event";
    case SWD_PLUGIN_ISR_TYPE_HOST: return "Host Event";
    case SWD_PLUGIN_ISR_TYPE_FT: return "Fan Tray Event";
    case SWD_PLUGIN_ISR_TYPE_PSU: return "PSU Event";
    default: return "Unknown Event";
    }
}

// Expands to two arguments, the table and its length. It works only on a real array, since sizeof
// on a pointer would give a wrong count.
#define SWD_TEXTS(t) t, sizeof(t) / sizeof(t[0])
const char *swd_plugin_get_slice_isr_event_str(uint32_t e) { return text_of(SWD_TEXTS(kSliceTexts), e); }
const char *swd_plugin_get_fabric_isr_event_str(uint32_t e) { return text_of(SWD_TEXTS(kFabricTexts), e); }
const char *swd_plugin_get_host_isr_event_str(uint32_t e) { return text_of(SWD_TEXTS(kHostTexts), e); }
const char *swd_plugin_get_ft_isr_event_str(uint32_t e) { return text_of(SWD_TEXTS(kFtTexts), e); }
const char *swd_plugin_get_psu_isr_event_str(uint32_t e) { return text_of(SWD_TEXTS(kPsuTexts), e); }

// Must not be called from an ISR handler, which would then join its own thread. Senders and
// notifications have to be finished too: they use entries and contexts outside the lock, and this
// frees the contexts.
void swd_plugins_reset(void) {
    std::vector<IsrThread> threads;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // Swapped out under the lock and joined without it, since a thread that is just starting
        // needs g_mu before it can reach its cancellation point.
        threads.swap(g_threads);
    }
    for (const IsrThread &t : threads) {
        pthread_cancel(t.thread);
        pthread_join(t.thread, nullptr);
    }
    std::lock_guard<std::mutex> g(g_mu);
    for (uint32_t i = 0; g_list && i < g_len; i++) {
        swd_plugin_ctx_t *ctx = g_list[i].ctx;
        if (!ctx) continue;
        // The receiving threads are gone, so the descriptor can be closed. Values of 0 and -1 mean
        // that no queue was opened and there is nothing to unlink.
        if (ctx->isr_mq_fd > 0) {
            mq_close(ctx->isr_mq_fd);
            mq_unlink(ctx->isr_mq_name);
        }
        g_list[i].ctx = nullptr;
        free(ctx);
    }
    // The null list is what lets swd_plugins_init accept a list again; the two flags below are
    // cleared so that readiness and start are judged afresh.
    g_list = nullptr;
    g_len = 0;
    for (Registry &r : g_reg) r = Registry{};
    g_all_ready.store(false);
    g_isr_started.store(false);
}

} // extern "C"
