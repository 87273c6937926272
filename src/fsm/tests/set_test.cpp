// Schedulable sets: posting, queue limits, the dispatcher's checks and ordering, creation unwind,
// and many posters against one draining loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fsa_set.h"
#include "fsm_test_support.h"

namespace {

using fsm_test::Machine;

enum : uint32_t { IDLE = 1, GET_IOFPGA_INFO = 7, POWER_UP_FAILED = 25 };

// Owns a loop and, between start() and stop(), a thread that blocks in it. Posted events stay
// queued until start() or a drain by hand.
struct Loop {
    levm_t *loop = levm_create("fsm_set_test", 0);
    std::thread runner;
    // The thread must be joined before the loop it blocks in is destroyed, and destroying a
    // joinable std::thread would end the process.
    ~Loop() {
        stop();
        levm_destroy(loop);
    }
    void start() {
        runner = std::thread([this] { levm_block(loop); });
    }
    void stop() {
        // Makes stop() harmless when the loop was not started or has already stopped, as happens
        // when a test stops it and TearDown() or the destructor does so again.
        if (runner.joinable()) {
            levm_exit_from_block(loop, 0);
            runner.join();
        }
    }
};

// Polls until done() holds and gives up after 20 seconds, so a lost event fails the test instead
// of hanging it.
bool wait_for(const std::function<bool()> &done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done())
        if (std::chrono::steady_clock::now() > until) return false;
        else std::this_thread::yield();
    return true;
}

bool has_line(const std::vector<fsm_test::Line> &ls, const std::string &part) {
    for (auto &l : ls)
        if (l.text.find(part) != std::string::npos) return true;
    return false;
}

class FsmSet : public ::testing::Test {
protected:
    void SetUp() override {
        fsm_rec::reset();
        set = fsa_schedulable_set_create(lp.loop, 1, 256);
        ASSERT_NE(set, nullptr);
    }
    void TearDown() override {
        // Join the loop thread first, since it may still be dispatching from the set that is
        // destroyed next.
        lp.stop();
        fsa_schedulable_set_destroy(set);
    }
    // Runs the dispatcher on the calling thread, for tests that have not started the loop and want
    // a fixed order.
    void drain() { fsa_set_dispatch(set->level[0].queue, &set->level[0]); }
    Loop lp;
    fsa_schedulable_set *set = nullptr;
};

TEST_F(FsmSet, FullQueueRefusesThenRecovers) {
    Machine mc(IDLE);
    slotwarden_fsm_add_to_set(&mc.m, set);
    EXPECT_EQ(slotwarden_fsm_get_set(&mc.m), set);
    // Takes all 256 records of the level while nothing drains, so the post after this loop finds
    // the pool empty.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(slotwarden_fsm_asynchronous_schedule_on_ev_cold_reset_req(&mc.m, 0, i), 0) << i;
    fsm_test::mark();
    EXPECT_EQ(slotwarden_fsm_asynchronous_schedule_on_ev_cold_reset_req(&mc.m, 0, 256), -1);
    auto l = fsm_test::lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_NE(l[0].text.find("label=\"Memory pool get error\""), std::string::npos);
    EXPECT_EQ(l[1].tp, 243u + 5);
    EXPECT_NE(l[1].text.find("note=\"priority=0\" type=\"AsyncMessage\" @msc_source pairing_id=\"$n_$p_0x0\""),
              std::string::npos)
        << l[1].text;
    lp.start();
    // An empty queue only shows that the last record was taken; its handler may still be running,
    // and stop() joins the thread before the log is read.
    ASSERT_TRUE(wait_for([&] { return vitc_count(set->level[0].queue) == 0; }));
    lp.stop();
    int runs = 0;
    for (auto &s : fsm_rec::log()) runs += s == "swd_fsm_ev_cold_reset_req_handler";
    EXPECT_EQ(runs, 256);
    EXPECT_EQ(slotwarden_fsm_asynchronous_schedule_on_ev_cold_reset_req(&mc.m, 0, 0), 0);
}

TEST_F(FsmSet, PostsRefusedBeforeTakingARecord) {
    Machine mc(IDLE), alone(IDLE);
    slotwarden_fsm_add_to_set(&mc.m, set);
    int block = 0;
    EXPECT_EQ(slotwarden_fsm_asynchronous_schedule_on_ev_inserted(&mc.m, 1, 0), -1);   // priority == levels
    EXPECT_EQ(slotwarden_fsm_asynchronous_schedule_on_ev_inserted(&mc.m, -1, 0), -1);
    EXPECT_EQ(slotwarden_fsm_asynchronous_schedule_on_ev_inserted(&alone.m, 0, 0), -1);  // in no set
    EXPECT_EQ(slotwarden_fsm_asynchronous_schedule_on_ev_power_rail_failed(nullptr, &block, 0, 0), -4);
    EXPECT_EQ(vitc_count(set->level[0].queue), 0u);
    EXPECT_EQ(vitc_count(set->level[0].pool), 256u);
    slotwarden_fsm_remove_from_set(&mc.m);
    EXPECT_EQ(slotwarden_fsm_get_set(&mc.m), nullptr);
    // a queue put that fails gives the record back and leaves the data with the poster
    slotwarden_fsm_add_to_set(&mc.m, set);
    // Only the first put fails, which is the one to the queue; the put that returns the record to
    // the pool comes second and passes.
    fsm_test::arm_failure("vitc_put", 1);
    fsm_test::mark();
    EXPECT_EQ(slotwarden_fsm_asynchronous_schedule_on_ev_power_rail_failed(&mc.m, &block, 0, 0), -1);
    fsm_test::count_calls();
    EXPECT_TRUE(has_line(fsm_test::lines(), "label=\"Transport put error\""));
    EXPECT_EQ(vitc_count(set->level[0].pool), 256u);
    EXPECT_EQ(fsm_rec::free_count(&block), 0);
}

TEST_F(FsmSet, DispatcherChecksRecordsAndKeepsOrder) {
    Machine a(IDLE, 1), b(IDLE, 2), dead(POWER_UP_FAILED, 3), data(GET_IOFPGA_INFO, 4);
    for (Machine *m : {&a, &b, &dead, &data}) slotwarden_fsm_add_to_set(&m->m, set);
    // a's transition posts another event to a: it runs in this drain, after what was queued
    fsm_rec::on("swd_fsm_ev_cold_reset_req_handler", [](void **u) {
        // The post comes while a's transition is still running, so it has to be queued;
        // machine_of() finds a from its user slot.
        EXPECT_EQ(slotwarden_fsm_asynchronous_schedule_on_ev_power_off_req(fsm_rec::machine_of(u), 0, 0), 0);
    });
    fsa_event_record *bad = nullptr;
    int block = 0;
    fsm_test::mark();
    ASSERT_EQ(slotwarden_fsm_asynchronous_schedule_on_ev_cold_reset_req(&a.m, 0, 0), 0);
    // Posted below the typed wrappers: class id 2 here and event 114 next are accepted into the
    // queue, and rejecting them is left to the dispatcher.
    ASSERT_EQ(fsa_set_post_event(&b.m, nullptr, 0, 0, set, 2, 1, &bad), 0);
    ASSERT_EQ(fsa_set_post_event(&b.m, nullptr, 0, 0, set, 1, 114, &bad), 0);
    ASSERT_EQ(slotwarden_fsm_asynchronous_schedule_on_ev_power_on_req(&b.m, 0, 0), 0);
    ASSERT_EQ(slotwarden_fsm_asynchronous_schedule_on_ev_inserted(&dead.m, 0, 0), 0);
    ASSERT_EQ(slotwarden_fsm_asynchronous_schedule_on_ev_power_rail_failed(&data.m, &block, 0, 0), 0);
    drain();
    auto l = fsm_test::lines();
    EXPECT_TRUE(has_line(l, "note=\"Invalid state machine class id 2. Potential memory corruption\""));
    EXPECT_TRUE(has_line(l, "note=\"Invalid event value 114. Potential memory corruption\""));
    EXPECT_TRUE(has_line(l, "slotwarden_fsm:3\" label=\"Schedule error\" time=\"$S\" type=\"Error\" note=\"Schedule error -1\""));
    // Keeps the action lines only. a's nested power-off is posted during the first action yet
    // comes last, behind what was already queued; dead adds no action because its event is
    // refused.
    std::vector<std::string> actions;
    for (auto &s : fsm_rec::log())
        if (s.find("_handler") != std::string::npos || s.find("post_card") != std::string::npos) actions.push_back(s);
    EXPECT_EQ(actions, (std::vector<std::string>{"swd_fsm_ev_cold_reset_req_handler", "swd_fsm_ev_power_on_req_handler",
                                                 "swd_fsm_post_card_state_change", "swd_fsm_ev_power_off_req_handler"}));
    EXPECT_EQ(fsm_rec::free_count(&block), 1);
    EXPECT_EQ(data.m.state, POWER_UP_FAILED);
    EXPECT_EQ(vitc_count(set->level[0].pool), 256u);  // every record back, the rejected ones too
    // source and sink of one asynchronous event carry the same record address
    std::string source, sink;
    for (auto &x : l) {
        // Source and sink use different tracepoints for this event, 243 + 6 = 249 and 2 * 6 - 1 =
        // 11.
        if (x.tp == 243 + 6) source = x.text.substr(x.text.find("pairing_id="), 40);
        if (x.tp == 2 * 6 - 1) sink = x.text.substr(x.text.find("pairing_id="), 40);
    }
    // Two strings left empty would compare equal, so one must be known to be filled.
    EXPECT_FALSE(sink.empty());
    EXPECT_EQ(source, sink);
}

TEST(FsmSetCreate, UnwindsEveryStep) {
    Loop lp;
    fsm_rec::reset();
    EXPECT_EQ(fsa_schedulable_set_create(lp.loop, 0, 256), nullptr);
    EXPECT_EQ(fsa_schedulable_set_create(lp.loop, 1, 0), nullptr);
    struct Case {
        const char *fn;
        int nth;
        const char *label;
        // Handles destroyed and detaches expected. A level creates two handles, and a detach is
        // counted once its queue exists, attached or not: when the second attach fails, 2 levels x
        // 2 = 4 handles are destroyed and 2 detaches are made.
        int destroyed, detached;
    } cases[] = {
        {"vitc_handle_create", 6, "Set memory pool creation error", 5, 3},   // third level's pool
        {"vitc_handle_create", 1, "Set transport queue creation error", 0, 0},
        {"vitc_put", 3, "Set memory pool data add error", 2, 1},
        {"levm_attach_vitc_handle", 2, "Set attach to LEVM error", 4, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        fsm_test::arm_failure(c.fn, c.nth);
        fsm_test::mark();
        EXPECT_EQ(fsa_schedulable_set_create(lp.loop, 3, 4), nullptr);
        auto l = fsm_test::lines();
        EXPECT_EQ(fsm_test::calls("vitc_handle_destroy"), c.destroyed);
        EXPECT_EQ(fsm_test::calls("levm_detach"), c.detached);
        fsm_test::count_calls();
        ASSERT_EQ(l.size(), 2u);
        EXPECT_NE(l[0].text.find(std::string("label=\"") + c.label + "\""), std::string::npos) << l[0].text;
        EXPECT_EQ(l[1].tp, 239u);
        EXPECT_EQ(l[1].text, "KOVL: set 0x0 created\n");
    }
    fsm_test::count_calls();
    fsa_schedulable_set *ok = fsa_schedulable_set_create(lp.loop, 3, 4);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(fsm_test::calls("vitc_handle_create"), 6);
    fsm_test::mark();
    EXPECT_EQ(fsa_schedulable_set_destroy(ok), 0);
    EXPECT_EQ(fsm_test::calls("vitc_handle_destroy"), 6);
    EXPECT_EQ(fsm_test::calls("levm_detach"), 3);
    auto l = fsm_test::lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].tp, 230u);
    fsm_test::arm_failure("", 0);
}

// Posters on many threads and synchronous posts on another, against a loop that drains: every
// event runs once, each machine sees its poster's order, and no two transitions of one machine
// overlap.
TEST_F(FsmSet, ManyPostersOneLoop) {
    constexpr int kMachines = 32, kPosters = 4, kPerMachine = 400, kSyncPerMachine = 100;
    // Held by pointer so that a machine keeps its address while the vector grows; posts and log
    // entries refer to it by address.
    std::vector<std::unique_ptr<Machine>> ms;
    for (int i = 0; i < kMachines; ++i) {
        ms.push_back(std::make_unique<Machine>(IDLE, i));
        slotwarden_fsm_add_to_set(&ms.back()->m, set);
    }
    std::vector<std::atomic<int>> inside(kMachines);
    std::atomic<int> overlaps{0};
    auto guard_entry = [&](void **u) {
        auto *m = fsm_rec::machine_of(u);
        // fetch_add() returns the previous count, so a value other than 0 means another thread is
        // inside a transition of the same machine. The yield that follows widens the window for a
        // clash.
        if (inside[m->id].fetch_add(1) != 0) overlaps++;
        std::this_thread::yield();
        inside[m->id].fetch_sub(1);
    };
    for (const char *a : {"swd_fsm_ev_power_on_req_handler", "swd_fsm_ev_power_off_req_handler",
                          "swd_fsm_ev_cold_reset_req_handler"})
        fsm_rec::on(a, guard_entry);
    lp.start();
    std::vector<std::thread> ts;
    for (int p = 0; p < kPosters; ++p)
        ts.emplace_back([&, p] {
            // Starting at p in steps of 4, poster 1 serves machines 1, 5 and so on up to 29. A
            // machine thus has a single poster, and its order is well defined.
            for (int n = 0; n < kPerMachine; ++n)
                for (int i = p; i < kMachines; i += kPosters) {
                    auto post = n % 2 ? slotwarden_fsm_asynchronous_schedule_on_ev_power_off_req
                                      : slotwarden_fsm_asynchronous_schedule_on_ev_power_on_req;
                    while (post(&ms[i]->m, 0, n) != 0) std::this_thread::yield();  // queue full: retry
                }
        });
    ts.emplace_back([&] {
        for (int n = 0; n < kSyncPerMachine; ++n)
            for (auto &m : ms) EXPECT_EQ(slotwarden_fsm_schedule_on_ev_cold_reset_req(&m->m), 0);
    });
    // With the posters joined nothing new is queued, so an empty queue after this stays empty.
    for (auto &t : ts) t.join();
    ASSERT_TRUE(wait_for([&] { return vitc_count(set->level[0].queue) == 0; }));
    lp.stop();
    EXPECT_EQ(overlaps.load(), 0);
    for (auto &m : ms) {
        int on = 0, off = 0, cold = 0;
        bool alternating = true;
        // Seeded with power-off because n = 0 posts a power-on, so the first line counts as a
        // change.
        std::string last = "swd_fsm_ev_power_off_req_handler";
        for (auto &s : fsm_rec::log_of(m->user())) {
            if (s == "swd_fsm_ev_cold_reset_req_handler") ++cold;
            if (s != "swd_fsm_ev_power_on_req_handler" && s != "swd_fsm_ev_power_off_req_handler") continue;
            (s == "swd_fsm_ev_power_on_req_handler" ? on : off)++;
            alternating = alternating && s != last;
            last = s;
        }
        // The 400 posts alternate, so 200 of each kind.
        EXPECT_EQ(on, kPerMachine / 2) << m->m.id;
        EXPECT_EQ(off, kPerMachine / 2) << m->m.id;
        EXPECT_EQ(cold, kSyncPerMachine) << m->m.id;
        EXPECT_TRUE(alternating) << m->m.id;
        EXPECT_EQ(m->m.state, IDLE);
    }
    EXPECT_EQ(vitc_count(set->level[0].pool), 256u);
}

} // namespace
