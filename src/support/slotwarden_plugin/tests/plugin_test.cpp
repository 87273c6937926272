/*
 * Drives the plug-in library from initialisation to cleanup with scripted plug-ins and checks what
 * reaches them. A test hands Cfg entries to use(), which fills g_cfg and g_list and initialises
 * the library; test_init then gives each context its mask and operation table. Callbacks append to
 * g_got under g_mu and signal g_cv, while g_block can hold a handler in mid-event. Delivery needs
 * a ready context and an open queue, so tests mark contexts ready, start the ISR threads and wait
 * for the queues before sending. Results are read from g_got and from the library's trace text.
 */
#include "swd_plugin.h"

#include "swd_hal.h"

#include "../../common/swd_test_mq.h"
#include "../../common/swd_test_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- Test plug-ins: entry i behaves as g_cfg[i] says and records what reaches it. ------------

struct Cfg {
    // Zero means success. The tests use 1 to make the library drop the entry and leave its ctx
    // null.
    uint64_t init_rc = 0;
    uint32_t mask = 0;
    bool ops = true;
    // Looked at only when ops is true; it chooses between kOps and the copy whose isr_handler is
    // null.
    bool handler = true;
};

struct Got {
    int plugin;
    std::string what;  // "isr", "role", "ip", "nodeid", "cleanup"
    uint32_t type = 0;
    // Holds the role, address or node id. For "cleanup" it is the number of handlers running at
    // that moment, and for "isr" it stays 0.
    uint64_t value = 0;
    // Filled for "isr" only. It is a copy, so a test can examine it after the handler has
    // returned.
    std::vector<uint8_t> body;
};

// Must match the number of entries in kInits and kNames; a test may not configure more plug-ins
// than this.
constexpr int kMax = 8;
Cfg g_cfg[kMax];
swd_plugin_entry_t g_list[kMax];
uint32_t g_len;
// Guards g_got, g_block, g_in_handler and g_handling, which the ISR threads share with the test
// thread. g_cv signals changes to them.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Got> g_got;
// While g_block is true, handlers park inside on_isr. Once a handler has been entered,
// g_in_handler stays true until TearDown, so it tells that one has started, not that one is still
// running.
bool g_block = false, g_in_handler = false;
int g_handling = 0;  // handlers running now

// Callbacks receive only their context, so the plug-in number is recovered by comparing pointers
// with g_list. A context found in no entry gives -1.
int index_of(swd_plugin_ctx_t *ctx) {
    for (int i = 0; i < kMax; i++)
        if (g_list[i].ctx == ctx) return i;
    return -1;
}

// Takes g_mu itself, and the mutex is not recursive, so a caller must not hold it. A non-null body
// must have SWD_PLUGIN_ISR_BODY_LEN readable bytes, whatever the event's own size.
void record(swd_plugin_ctx_t *ctx, const char *what, uint32_t type, uint64_t value, const void *body = nullptr) {
    std::lock_guard<std::mutex> g(g_mu);
    Got got{index_of(ctx), what, type, value, {}};
    if (body) got.body.assign((const uint8_t *)body, (const uint8_t *)body + SWD_PLUGIN_ISR_BODY_LEN);
    g_got.push_back(got);
    g_cv.notify_all();
}

// Announces its entry, waits while g_block is set, then records the event. The count g_handling
// drops only after the record is stored, so a cleanup that overlaps any part of this work sees a
// nonzero count.
void on_isr(swd_plugin_ctx_t *ctx, uint32_t type, void *body) {
    std::unique_lock<std::mutex> lk(g_mu);
    g_in_handler = true;
    g_handling++;
    g_cv.notify_all();
    g_cv.wait(lk, [] { return !g_block; });
    // record() locks g_mu, so keeping it here would deadlock.
    lk.unlock();
    record(ctx, "isr", type, 0, body);
    lk.lock();
    g_handling--;
}

int handling_now() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_handling;
}

// The initialisers are positional and must follow the member order of swd_plugin_vft_t. In the
// cleanup entry, handling_now() is evaluated before record() is entered, so the two take g_mu one
// after the other, not nested.
const swd_plugin_vft_t kOps = {
    [](swd_plugin_ctx_t *c, uint32_t r) { record(c, "role", 0, r); },
    [](swd_plugin_ctx_t *c) { record(c, "cleanup", 0, uint64_t(handling_now())); },
    nullptr,
    [](swd_plugin_ctx_t *c, uint32_t ip) { record(c, "ip", 0, ip); },
    on_isr,
    [](swd_plugin_ctx_t *c, uint64_t id) { record(c, "nodeid", 0, id); },
    "test",
};
swd_plugin_vft_t kOpsNoHandler = [] {
    swd_plugin_vft_t v = kOps;
    v.isr_handler = nullptr;
    return v;
}();

// An init function is given a context but no index, so the template makes a separate function for
// each slot, with the slot number built in.
template <int I>
uint64_t test_init(swd_plugin_ctx_t *ctx) {
    const Cfg &c = g_cfg[I];
    // The mask and the table are set even when init_rc reports failure, so a dropped entry is
    // dropped because of its return code, not for lack of a mask or table.
    ctx->isr_mask = c.mask;
    if (c.ops) ctx->ops = c.handler ? &kOps : &kOpsNoHandler;
    return c.init_rc;
}
constexpr swd_plugin_init_fn kInits[kMax] = {test_init<0>, test_init<1>, test_init<2>, test_init<3>,
                                             test_init<4>, test_init<5>, test_init<6>, test_init<7>};
const char *const kNames[kMax] = {"P0", "P1", "P2", "P3", "P4", "P5", "P6", "P7"};

// With no plug-ins configured it hands out a null list and a count of 0, the case the empty-list
// test relies on.
void get_list(swd_plugin_entry_t **list, uint32_t *count) {
    *list = g_len ? g_list : nullptr;
    *count = g_len;
}
bool g_vmarg_fails;
int get_vmarg(swd_card_info_t *, uint32_t *config, char *errbuf, uint32_t size) {
    // A nonzero return makes the library trace the text from errbuf and leave vmarg_config at 0;
    // otherwise the contexts receive 7.
    if (g_vmarg_fails) {
        snprintf(errbuf, size, "no margining data");
        return 5;
    }
    *config = 7;
    return 0;
}

std::string ring_text() {
    std::string out(1 << 20, '\0');
    size_t n = vtrace_read_text(plugin_lib_vtrace, out.data(), out.size());
    // The returned length may reach the buffer size or more, so it is capped at one byte less
    // before the string is cut.
    out.resize(std::min(n, out.size() - 1));
    // The trace keeps lines from earlier tests in the same process. Cutting at the last mark,
    // which SetUp writes, keeps old lines from satisfying a search or raising a count.
    size_t mark = out.rfind("TEST MARK ");  // this test's lines only
    return mark == std::string::npos ? out : out.substr(mark);
}
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class Plugins : public ::testing::Test {
protected:
    void SetUp() override {
        // Being static, the queue preparation runs once per process and its answer serves the
        // later tests. A non-empty reason skips the test and leaves SetUp at once, but TearDown
        // still runs.
        static const std::string why = swd_test_mq_prepare();
        if (!why.empty()) GTEST_SKIP() << why;
        swd_plugin_library_vtrace_init(nullptr, nullptr);
        vtrace_set_enabled(plugin_lib_vtrace, 1);
        vtrace_line(plugin_lib_vtrace, 0, "TEST MARK %s\n", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        hal_.hal_get_plugin_list = (void *)get_list;
        hal_.hal_get_vmarg_config = (void *)get_vmarg;
        card_.slot = 5;
        card_.card_type = SWD_CARD_TYPE_LC;
        // The upper half is the major number and the lower half the minor: 0x00020003 is read back
        // as 2 and 3, and the chassis value 0x00010004 as 1 and 4.
        card_.hw_version = 0x00020003;
        card_.hw_arb_role = SWD_HW_ARB_ROLE_SLAVE;
        snprintf(card_.pid, sizeof card_.pid, "LC-PID");
        card_.hw_change_bits[0] = 0x55;
        chassis_.chassis_type = 0x60010000;
        chassis_.pd_chassis_type = 0x60010107;
        chassis_.hw_version = 0x00010004;
        cb_.respawned = 1;
    }
    void TearDown() override {
        {
            // Comes first because a test that stopped at a failed assertion may have left a
            // handler parked on g_block, and that handler could not finish otherwise.
            std::lock_guard<std::mutex> g(g_mu);
            g_block = false;
            g_cv.notify_all();
        }
        swd_plugins_reset();
        g_len = 0;
        g_vmarg_fails = false;
        memset(g_list, 0, sizeof g_list);
        for (Cfg &c : g_cfg) c = Cfg{};
        g_got.clear();
        // Without this, the next test's wait for a handler to start would be satisfied at once by
        // this test's handler.
        g_in_handler = false;
    }
    // Configures one plug-in per Cfg, in list order, then runs the library's initialisation. The
    // settings must be in g_cfg before swd_plugins_init, because the init functions read them
    // during that call. Accepts at most kMax entries.
    void use(std::initializer_list<Cfg> cfgs) {
        g_len = 0;
        for (const Cfg &c : cfgs) {
            g_cfg[g_len] = c;
            g_list[g_len] = {kNames[g_len], kInits[g_len], nullptr};
            g_len++;
        }
        swd_plugins_init(&hal_, &card_, &chassis_, &cb_);
    }
    // Plays the plug-in's part of declaring itself ready. The entry must have a context, so it
    // cannot be used on one whose init failed.
    static void set_ready(int i) { __atomic_store_n(&g_list[i].ctx->ready, 1, __ATOMIC_RELEASE); }
    // The queue appears some time after the threads are started, so this polls about once a
    // millisecond, up to 5000 times, until isr_mq_fd is no longer 0.
    static bool wait_queue(int i) {
        for (int t = 0; t < 5000; t++) {
            if (__atomic_load_n(&g_list[i].ctx->isr_mq_fd, __ATOMIC_ACQUIRE) != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Waits up to ten seconds for n handled events and returns copies in arrival order. On a
    // timeout it returns what has arrived, so callers check the size before indexing.
    static std::vector<Got> wait_isr(size_t n) {
        std::unique_lock<std::mutex> lk(g_mu);
        auto isr_count = [] {
            size_t k = 0;
            for (const Got &g : g_got) k += g.what == "isr";
            return k;
        };
        g_cv.wait_for(lk, std::chrono::seconds(10), [&] { return isr_count() >= n; });
        std::vector<Got> out;
        for (const Got &g : g_got)
            if (g.what == "isr") out.push_back(g);
        return out;
    }
    static swd_plugin_isr_event_t event(uint32_t code, uint32_t inst, const char *text) {
        swd_plugin_isr_event_t e{};
        e.event = code;
        e.instance = inst;
        snprintf(e.text, sizeof e.text, "%s", text);
        return e;
    }

    SupportTestRoot root_;
    swd_hal_vft_t hal_{};
    swd_card_info_t card_{};
    swd_chassis_info_t chassis_{};
    // Contexts keep the address of this block, which is why masks set through a context can be
    // read back here.
    swd_cb_t cb_{};
};

TEST_F(Plugins, FailedInitLeavesEntryOutOfEverything) {
    // The middle entry fails, so the checks cover survivors on both sides of a gap.
    use({{0, SWD_PLUGIN_ISR_TYPE_SLICE}, {1, SWD_PLUGIN_ISR_TYPE_SLICE}, {0, SWD_PLUGIN_ISR_TYPE_SLICE}});
    ASSERT_NE(nullptr, g_list[0].ctx);
    EXPECT_EQ(nullptr, g_list[1].ctx);
    ASSERT_NE(nullptr, g_list[2].ctx);
    const swd_plugin_ctx_t &c = *g_list[2].ctx;
    EXPECT_EQ(5u, c.slot);
    EXPECT_EQ(card_.pid, c.card_pid);
    EXPECT_EQ(chassis_.pid, c.chassis_pid);
    EXPECT_EQ(0x60010000u, c.pi_chassis_type);
    EXPECT_EQ(2, c.card_hw_major);
    EXPECT_EQ(3, c.card_hw_minor);
    EXPECT_EQ(1, c.chassis_hw_major);
    EXPECT_EQ(4, c.chassis_hw_minor);
    EXPECT_EQ(uint32_t(SWD_HW_ARB_ROLE_SLAVE), c.role);
    EXPECT_EQ(&cb_, c.cb);
    EXPECT_EQ(7, c.vmarg_config);
    // The queue name carries the list position: entry 2 keeps the number 2 although only two
    // plug-ins survived.
    EXPECT_STREQ("/plugin_isr_mq_2", c.isr_mq_name);
    EXPECT_EQ(0x55u, c.hw_change_bits);
    EXPECT_EQ(1, c.respawned);
    EXPECT_EQ(0, c.ready);
    EXPECT_NE(std::string::npos, ring_text().find("[PLUGIN ERROR]: Failed to initilize P1 plugin\n"));

    // The failed entry neither holds the others back nor gets any notification.
    EXPECT_FALSE(swd_check_for_all_plugins_ready());
    set_ready(0);
    EXPECT_FALSE(swd_check_for_all_plugins_ready());
    set_ready(2);
    EXPECT_TRUE(swd_check_for_all_plugins_ready());
    EXPECT_TRUE(swd_are_all_plugins_ready());

    swd_plugins_role_notif(SWD_HW_ARB_ROLE_MASTER);
    swd_plugins_node_ip_notif(0x0a000001);
    swd_plugins_notif_nodeid_ready(0x1122334455667788ull);
    swd_plugins_cleanup();
    std::vector<std::pair<int, std::string>> seen;
    for (const Got &g : g_got) seen.emplace_back(g.plugin, g.what);
    // Each notification goes to the surviving plug-ins in list order before the next one begins.
    std::vector<std::pair<int, std::string>> want = {{0, "role"},   {2, "role"},   {0, "ip"},      {2, "ip"},
                                                     {0, "nodeid"}, {2, "nodeid"}, {0, "cleanup"}, {2, "cleanup"}};
    EXPECT_EQ(want, seen);
    EXPECT_EQ(0x1122334455667788ull, g_got[4].value);

    // The contexts outlive cleanup, so the threads can be started afterwards and events still
    // arrive.
    swd_plugins_start_isr_handler_thread();
    EXPECT_TRUE(swd_check_plugins_isr_hdlr_init_done());
    ASSERT_TRUE(wait_queue(0));
    ASSERT_TRUE(wait_queue(2));
    auto ev = event(4, 1, "x");
    swd_plugins_notif_slice_isr_event(&ev);
    auto got = wait_isr(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0, got[0].plugin + got[1].plugin - 2);  // plug-ins 0 and 2, in either order
}

TEST_F(Plugins, EventsArriveInOrderWithTheirBodies) {
    use({{0, SWD_PLUGIN_ISR_TYPE_SLICE | SWD_PLUGIN_ISR_TYPE_HOST | SWD_PLUGIN_ISR_TYPE_PSU}});
    set_ready(0);
    swd_plugins_start_isr_handler_thread();
    ASSERT_TRUE(wait_queue(0));
    for (uint32_t i = 0; i < 20; i++) {
        // Even numbers send code 1 and odd ones code 5, so event 3 is traced as "slice 3 ISR
        // event: slice power down". The instance carries the sequence number used to check the
        // order.
        auto ev = event(i % 2 ? 5 : 1, i, ("slice event " + std::to_string(i)).c_str());
        swd_plugins_notif_slice_isr_event(&ev);
    }
    swd_plugin_host_event_t host;
    // A known value in every byte, padding included, lets the whole structure be compared with
    // memcmp.
    memset(&host, 0x5A, sizeof host);
    host.event = 1;
    swd_plugins_notif_host_isr_event(&host);
    auto psu = event(3, 2, "PSU 2");  // codes beyond the named ones travel unchanged
    swd_plugins_notif_psu_isr_event(&psu);

    // Twenty slice events, one host event and one PSU event make 22. All three types share this
    // plug-in's queue, so the order of sending also holds between types: host at index 20, PSU at
    // 21.
    auto got = wait_isr(22);
    ASSERT_EQ(22u, got.size());
    for (uint32_t i = 0; i < 20; i++) {
        swd_plugin_isr_event_t ev;
        memcpy(&ev, got[i].body.data(), sizeof ev);
        EXPECT_EQ(uint32_t(SWD_PLUGIN_ISR_TYPE_SLICE), got[i].type);
        EXPECT_EQ(i, ev.instance);
        EXPECT_EQ(("slice event " + std::to_string(i)), ev.text);
    }
    EXPECT_EQ(uint32_t(SWD_PLUGIN_ISR_TYPE_HOST), got[20].type);
    EXPECT_EQ(0, memcmp(&host, got[20].body.data(), sizeof host));
    // The body is 264 bytes long; the four after offset 260 must arrive as zeros, not as leftovers
    // from an earlier event.
    EXPECT_EQ(std::vector<uint8_t>(4, 0), std::vector<uint8_t>(got[20].body.begin() + 260, got[20].body.end()));
    swd_plugin_isr_event_t p;
    memcpy(&p, got[21].body.data(), sizeof p);
    EXPECT_EQ(3u, p.event);
    EXPECT_EQ(2u, p.instance);

    std::string t = ring_text();
    EXPECT_NE(std::string::npos, t.find("[PLUGIN]: Notifying plugins for slice ISR event: power down all slices\n"));
    EXPECT_NE(std::string::npos, t.find("[PLUGIN]: Notifying plugins for slice 3 ISR event: slice power down\n"));
    EXPECT_NE(std::string::npos, t.find("[PLUGIN]: Successfully enqueued ISR event for P0 plugin\n"));
    EXPECT_NE(std::string::npos, t.find("[PLUGIN]: Received MQ item for Slice Event event (1) - remaining in queue"));
    // Nobody registered for fabric events.
    auto fab = event(0, 0, "");
    swd_plugins_notif_fabric_isr_event(&fab);
    EXPECT_NE(std::string::npos,
              ring_text().find("[PLUGIN]: No plugin registered for fabric device ISR event notification\n"));
}

TEST_F(Plugins, FullQueueDropsTheEventWithoutBlockingTheSender) {
    use({{0, SWD_PLUGIN_ISR_TYPE_FT}});
    set_ready(0);
    swd_plugins_start_isr_handler_thread();
    ASSERT_TRUE(wait_queue(0));
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_block = true;
    }
    auto first = event(0, 0, "held");
    swd_plugins_notif_ft_isr_event(&first);
    {
        std::unique_lock<std::mutex> lk(g_mu);
        // Once the handler has started, the held event has left the queue, so the loop below
        // starts filling from empty. Sending sooner would make the number of accepted events
        // depend on timing.
        ASSERT_TRUE(g_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_in_handler; }));
    }
    for (uint32_t i = 1; i <= SWD_PLUGIN_ISR_MQ_DEPTH + 1; i++) {  // the last one finds the queue full
        auto ev = event(1, i, "");
        swd_plugins_notif_ft_isr_event(&ev);
    }
    std::string t = ring_text();
    // The held event plus one queue's depth were accepted. The single refusal carries the EAGAIN
    // text, which shows that mq_send returned instead of waiting for room.
    EXPECT_EQ(SWD_PLUGIN_ISR_MQ_DEPTH + 1u, count_of(t, "[PLUGIN]: Successfully enqueued ISR event for P0 plugin\n"));
    EXPECT_EQ(1u, count_of(t, "[PLUGIN ERROR]: Failed to enqueue ISR event message for P0 plugin, mq_send returned "
                              "error: Resource temporarily unavailable\n"));
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_block = false;
        g_cv.notify_all();
    }
    auto got = wait_isr(SWD_PLUGIN_ISR_MQ_DEPTH + 1);
    ASSERT_EQ(SWD_PLUGIN_ISR_MQ_DEPTH + 1u, got.size());
    for (uint32_t i = 0; i < got.size(); i++) {
        swd_plugin_isr_event_t ev;
        memcpy(&ev, got[i].body.data(), sizeof ev);
        // The held event has instance 0 and the queued ones 1 up to the depth. The dropped one was
        // numbered depth + 1, so the received numbers have no gap.
        EXPECT_EQ(i, ev.instance);
    }
}

// A plug-in's cleanup may free what its handler uses: the ISR thread ends first, after the handler
// in progress, and takes no event after it.
TEST_F(Plugins, CleanupWaitsForTheHandlerAndEndsTheIsrThreadFirst) {
    use({{0, SWD_PLUGIN_ISR_TYPE_SLICE}});
    set_ready(0);
    swd_plugins_start_isr_handler_thread();
    ASSERT_TRUE(wait_queue(0));
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_block = true;
    }
    auto held = event(1, 0, "held");
    swd_plugins_notif_slice_isr_event(&held);
    {
        std::unique_lock<std::mutex> lk(g_mu);
        ASSERT_TRUE(g_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_in_handler; }));
    }
    // Cleanup blocks until the handler ends, and this thread is the one that releases the handler,
    // so cleanup needs a thread of its own.
    std::thread cleaner([] { swd_plugins_cleanup(); });
    {
        // Time for a cleanup that does not wait to show itself.
        std::unique_lock<std::mutex> lk(g_mu);
        // In the expected case nothing is recorded and the wait runs its full 200 ms; a premature
        // cleanup record ends it early and then fails the order check below.
        g_cv.wait_for(lk, std::chrono::milliseconds(200), [] { return !g_got.empty(); });
        g_block = false;
        g_cv.notify_all();
    }
    cleaner.join();
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_EQ(2u, g_got.size());
    EXPECT_EQ("isr", g_got[0].what);
    EXPECT_EQ("cleanup", g_got[1].what);
    EXPECT_EQ(0u, g_got[1].value) << "a handler ran during the cleanup";
    EXPECT_EQ(pthread_t(0), __atomic_load_n(&g_list[0].ctx->isr_thread, __ATOMIC_ACQUIRE));
}

TEST_F(Plugins, RegistrationLimitsAndMissingParts) {
    constexpr uint32_t FT = SWD_PLUGIN_ISR_TYPE_FT, PSU = SWD_PLUGIN_ISR_TYPE_PSU;
    g_vmarg_fails = true;
    // P0 to P2 fill the fan tray registry, which holds three. P3 is refused there but still gets
    // its PSU registration. P4 has no handler, P5 an empty mask and P6 no operation table.
    use({{0, FT}, {0, FT}, {0, FT}, {0, FT | PSU}, {0, PSU, true, false}, {0, 0}, {0, FT, false}});
    EXPECT_EQ(0, g_list[0].ctx->vmarg_config);
    // All are made ready, so an event that goes missing below cannot be put down to readiness.
    for (int i = 0; i < 7; i++) set_ready(i);
    swd_plugins_start_isr_handler_thread();
    std::string t = ring_text();
    EXPECT_NE(std::string::npos,
              t.find("[PLUGIN ERROR]: Failed to retrieve board voltage margining configuration (no margining data)\n"));
    EXPECT_NE(std::string::npos, t.find("[PLUGIN ERROR]: Fan Tray Event ISR notification database is full, cannot "
                                        "register another plugin. P3 plugin registration failed\n"));
    EXPECT_NE(std::string::npos, t.find("[PLUGIN ERROR]: Missing ISR handler for P4 plugin\n"));
    EXPECT_NE(std::string::npos, t.find("[PLUGIN]: Skipping P5 plugin for ISR handling thread creation as it is not "
                                        "registering for any notification\n"));
    EXPECT_NE(std::string::npos, t.find("[PLUGIN ERROR]: VFT not defined for P6 plugin\n"));
    for (int i = 0; i < 4; i++) ASSERT_TRUE(wait_queue(i)) << i;  // the refused one still has its thread
    EXPECT_EQ(0, g_list[4].ctx->isr_mq_fd);

    auto ft = event(0, 1, "");
    swd_plugins_notif_ft_isr_event(&ft);
    auto psu = event(1, 1, "");
    swd_plugins_notif_psu_isr_event(&psu);
    // Three fan tray deliveries and one PSU delivery. P4 is also registered for PSU events but has
    // no queue, so its share ends as a trace line.
    auto got = wait_isr(4);
    ASSERT_EQ(4u, got.size());
    int ft_to[4] = {}, psu_to[4] = {};
    for (const Got &g : got) (g.type == FT ? ft_to : psu_to)[g.plugin]++;
    EXPECT_EQ((std::vector<int>{1, 1, 1, 0}), std::vector<int>(ft_to, ft_to + 4));
    EXPECT_EQ((std::vector<int>{0, 0, 0, 1}), std::vector<int>(psu_to, psu_to + 4));
    EXPECT_NE(std::string::npos,
              ring_text().find("[PLUGIN ERROR]: ISR event message queue not initialized for P4 plugin\n"));

    // A second start begins from empty registries: only the fourth is refused again.
    swd_plugins_start_isr_handler_thread();
    // One refusal per start gives 2. Had the registries kept their entries, the second start would
    // have refused P0 to P3 and the total would be 5.
    EXPECT_EQ(2u, count_of(ring_text(), "Fan Tray Event ISR notification database is full"));
}

TEST_F(Plugins, NotReadyPluginMissesEventsAndMasksReachControlBlock) {
    // set_ready is left out on purpose: the queue is open, yet the event must be refused because
    // the context is not ready.
    use({{0, SWD_PLUGIN_ISR_TYPE_FABRIC}});
    swd_plugins_start_isr_handler_thread();
    ASSERT_TRUE(wait_queue(0));
    auto ev = event(4, 2, "");
    swd_plugins_notif_fabric_isr_event(&ev);
    EXPECT_NE(std::string::npos, ring_text().find("[PLUGIN ERROR]: P0 plugin not yet ready to process ISR event\n"));
    EXPECT_NE(std::string::npos,
              ring_text().find("[PLUGIN]: Notifying plugins for fabric device 2 ISR event: fabric device HW failure\n"));

    swd_plugin_set_slice_hmon_enable_mask(g_list[0].ctx, 0xF0);
    swd_plugin_set_fabric_hmon_enable_mask(g_list[0].ctx, 0x3);
    // A null context must be ignored: the slice mask is still 0xF0 afterwards, not 1.
    swd_plugin_set_slice_hmon_enable_mask(nullptr, 1);
    EXPECT_EQ(0xF0u, cb_.slice_hmon_enable_mask);
    EXPECT_EQ(0x3u, cb_.fabric_hmon_enable_mask);

    chassis_.pd_chassis_type = 0x6001010B;
    chassis_.hw_version = 0x00030001;
    // Contexts hold their own chassis type and version numbers, so changes to chassis_ reach them
    // through this call. Here 0x00030001 yields major 3.
    swd_plugins_update_chassisinfo(&chassis_);
    EXPECT_EQ(0x6001010Bu, g_list[0].ctx->pd_chassis_type);
    EXPECT_EQ(3, g_list[0].ctx->chassis_hw_major);
}

TEST_F(Plugins, EmptyOrMissingListIsReadyAtOnce) {
    use({});  // slot 15 hands no list
    EXPECT_NE(std::string::npos, ring_text().find("[PLUGIN ERROR]: Failed to initialized plugin list\n"));
    // With no plug-ins there is nothing to wait for, so readiness must be true rather than stay
    // false for good.
    EXPECT_TRUE(swd_check_for_all_plugins_ready());
    swd_plugins_reset();
    swd_plugins_init(nullptr, &card_, &chassis_, &cb_);  // no table at all: traced, nothing else
    swd_plugins_cleanup();
    EXPECT_TRUE(g_got.empty());
}

// Uses no fixture, so it runs even where message queues are unavailable.
TEST(PluginTexts, EventAndTypeNames) {
    // Covers named codes and values just past the last one: slice 9 and 10, PSU 1 and 2. Type 3
    // has two bits set, so it names no single type although masks may combine types.
    struct Case {
        const char *(*fn)(uint32_t);
        uint32_t code;
        const char *text;
    } cases[] = {
        {swd_plugin_get_isr_type_str, 0, "None"},
        {swd_plugin_get_isr_type_str, 8, "Fan Tray Event"},
        {swd_plugin_get_isr_type_str, 3, "Unknown Event"},
        {swd_plugin_get_slice_isr_event_str, 9, "slice HW failure"},
        {swd_plugin_get_slice_isr_event_str, 10, "unknown slice event"},
        {swd_plugin_get_fabric_isr_event_str, 3, "unexpected power down of all fabric devices"},
        {swd_plugin_get_fabric_isr_event_str, 5, "unknown fabric device event"},
        {swd_plugin_get_host_isr_event_str, 0, "host starting ZT VM"},
        {swd_plugin_get_host_isr_event_str, 2, "unknown slice event"},
        {swd_plugin_get_ft_isr_event_str, 1, "FAN Direction Mismatch Event"},
        {swd_plugin_get_ft_isr_event_str, 0xFFFFFFFFu, "unknown Fan event"},
        {swd_plugin_get_psu_isr_event_str, 1, "PSU Presence Change Event"},
        {swd_plugin_get_psu_isr_event_str, 2, "unknown PSU event"},
    };
    for (const Case &c : cases) EXPECT_STREQ(c.text, c.fn(c.code)) << c.code;
}

} // namespace

#ifdef SWD_HAVE_OUTSIDE_PLUGINS
#include "outside_plugins.h"

namespace {

// The outside plug-ins' stand-ins behind a fixed-chassis style list, end to end through the queues.
TEST_F(Plugins, OutsidePluginStandInsReceiveTheirEvents) {
    const swd_plugin_entry_t list[] = {
        {"HALVORN LED Mgr", ledmgr_plugin_init, nullptr}, {"slice_mgr Plugin", slice_mgr_lib_init, nullptr},
        {"HALVORN Fan Tray", halvorn_fan_swd_plugin_init, nullptr}, {"SFE Plugin", sfe_swd_plugin_init, nullptr},
        {"Brenik PSU", brenik_psu_swd_plugin_init, nullptr},
    };
    g_len = 5;
    // The library must work on g_list itself, because get_list hands that array out and the
    // helpers look for contexts there.
    memcpy(g_list, list, sizeof list);
    swd_plugins_init(&hal_, &card_, &chassis_, &cb_);
    // These plug-ins declare themselves ready, so the test polls for about a second instead of
    // calling set_ready.
    for (int i = 0; i < 1000 && !swd_check_for_all_plugins_ready(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(swd_are_all_plugins_ready());
    swd_plugins_start_isr_handler_thread();
    for (int i = 1; i < 5; i++) ASSERT_TRUE(wait_queue(i)) << i;
    EXPECT_EQ(0, g_list[0].ctx->isr_mq_fd);  // the LED manager takes no events

    auto slice = event(5, 6, "slice 6 down");
    swd_plugins_notif_slice_isr_event(&slice);
    swd_plugin_host_event_t host{};
    host.event = 0;
    snprintf(host.text, sizeof host.text, "zt vm");
    swd_plugins_notif_host_isr_event(&host);
    auto fan = event(0, 2, "fan 2");
    swd_plugins_notif_ft_isr_event(&fan);
    auto fab = event(4, 1, "fe 1");
    swd_plugins_notif_fabric_isr_event(&fab);
    auto psu = event(1, 3, "psu 3");
    swd_plugins_notif_psu_isr_event(&psu);
    swd_plugins_role_notif(SWD_HW_ARB_ROLE_MASTER);

    // The counts include the role notification: slice_mgr gets slice, host and role, which makes
    // 3, and the others one event and the role, which makes 2.
    ASSERT_EQ(0, outside_plugins_wait_log("slice_mgr", 3, 10000));
    ASSERT_EQ(0, outside_plugins_wait_log("halvorn_fan", 2, 10000));
    ASSERT_EQ(0, outside_plugins_wait_log("sfe", 2, 10000));
    ASSERT_EQ(0, outside_plugins_wait_log("brenik_psu", 2, 10000));
    // The role notification and the queued events may interleave: look each event up.
    auto find_isr = [](const char *plugin, uint32_t type, outside_plugin_event_t *out) {
        // A nonzero result from the log reader marks the end of that plug-in's log and stops the
        // search.
        for (size_t i = 0; outside_plugins_log_get(plugin, i, out) == 0; i++)
            if (out->kind == OUTSIDE_EV_ISR && out->isr_type == type) return true;
        return false;
    };
    outside_plugin_event_t e;
    ASSERT_TRUE(find_isr("slice_mgr", SWD_PLUGIN_ISR_TYPE_SLICE, &e));
    EXPECT_EQ(5u, e.code);
    EXPECT_EQ(6u, e.instance);
    EXPECT_STREQ("slice 6 down", e.text);
    ASSERT_TRUE(find_isr("slice_mgr", SWD_PLUGIN_ISR_TYPE_HOST, &e));
    EXPECT_STREQ("zt vm", e.text);
    ASSERT_TRUE(find_isr("halvorn_fan", SWD_PLUGIN_ISR_TYPE_FT, &e));
    EXPECT_EQ(2u, e.instance);
    ASSERT_TRUE(find_isr("sfe", SWD_PLUGIN_ISR_TYPE_FABRIC, &e));
    EXPECT_EQ(4u, e.code);
    ASSERT_TRUE(find_isr("brenik_psu", SWD_PLUGIN_ISR_TYPE_PSU, &e));
    EXPECT_EQ(3u, e.instance);
    EXPECT_EQ(1u, outside_plugins_log_count("ledmgr"));  // the role notification only
    swd_plugins_reset();
    outside_plugins_reset();
}

} // namespace
#endif
