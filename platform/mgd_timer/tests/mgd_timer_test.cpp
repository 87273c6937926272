/*
 * Drives the timer tree through its C interface, with simulated time in place of real waiting. The
 * fixture sets the process-wide clock to stepped mode, so deadlines pass only when a test advances
 * it; one test switches to the scaled clock, where the tree's own driver thread moves time. Tests
 * arm leaves, advance the clock, then poll for expired leaves or count notify calls. A test that
 * sets a notify clears it before teardown, because a tree with one set refuses to be freed.
 */
#include "mgd_timer.h"

#include "swd_seams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

class MgdTimer : public ::testing::Test {
protected:
    void SetUp() override {
        swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
        tree = mgd_timer_tree_new(0, 0);
        ASSERT_NE(tree, nullptr);
    }
    void TearDown() override {
        mgd_timer_tree_free(tree);
        swd_clock_set_mode(SWD_CLOCK_REAL, 0);
    }
    // The tree owns the returned leaf, so a test may ignore the pointer and let TearDown free it.
    mgd_timer_leaf_t *arm(uint16_t type, uint32_t ms) {
        mgd_timer_leaf_t *leaf = mgd_timer_leaf_new(tree, 0, type, nullptr);
        EXPECT_NE(leaf, nullptr);
        EXPECT_EQ(mgd_timer_leaf_start(leaf, &ms), 0);
        return leaf;
    }
    // Types of the leaves expired right now, stopping each as the daemon's dispatch does.
    std::vector<uint16_t> drain() {
        std::vector<uint16_t> types;
        // The loop ends only because each leaf is stopped: an expired leaf stays armed and would
        // be returned again forever.
        while (mgd_timer_leaf_t *leaf = mgd_timer_tree_first_expired(tree)) {
            types.push_back(mgd_timer_leaf_get_type(leaf));
            mgd_timer_leaf_stop(leaf);
        }
        return types;
    }
    mgd_timer_tree_t *tree = nullptr;
};

TEST_F(MgdTimer, LeavesExpireInDeadlineOrderThenArmingOrder) {
    arm(1, 30);
    arm(2, 10);
    mgd_timer_leaf_t *three = arm(3, 20);
    arm(4, 10);
    EXPECT_EQ(mgd_timer_tree_next_deadline_ms(tree), 10);
    EXPECT_TRUE(drain().empty());

    swd_clock_advance_ms(9);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(mgd_timer_tree_next_deadline_ms(tree), 1);

    // The clock is now 20 ms past arming. Leaves 2 and 4 share deadline 10 and come out in arming
    // order, then 3 at 20; leaf 1 at 30 is still pending.
    swd_clock_advance_ms(11);
    // An expired leaf stays armed (and first) until stopped.
    EXPECT_EQ(mgd_timer_tree_first_expired(tree), mgd_timer_tree_first_expired(tree));
    EXPECT_EQ(mgd_timer_tree_next_deadline_ms(tree), 0);
    EXPECT_TRUE(mgd_timer_leaf_running(three));
    EXPECT_EQ(drain(), (std::vector<uint16_t>{2, 4, 3}));
    EXPECT_FALSE(mgd_timer_leaf_running(three));

    swd_clock_advance_ms(100);
    EXPECT_EQ(drain(), (std::vector<uint16_t>{1}));
    EXPECT_EQ(mgd_timer_tree_next_deadline_ms(tree), -1);
}

TEST_F(MgdTimer, StopCancelsAndRestartMovesTheDeadline) {
    mgd_timer_leaf_t *cancelled = arm(1, 10);
    mgd_timer_leaf_t *rearmed = arm(2, 10);
    mgd_timer_leaf_t *freed = arm(3, 5);
    EXPECT_EQ(mgd_timer_leaf_stop(cancelled), 0);
    EXPECT_EQ(mgd_timer_leaf_stop(cancelled), 0) << "stopping twice is harmless";
    // Its deadline of 5 is reached by the next advance, so type 3 would show up in the drain below
    // had freeing left it in the armed set.
    mgd_timer_leaf_free(freed);

    swd_clock_advance_ms(5);
    uint32_t later = 50;
    // Re-armed at 5, the deadline moves from 10 to 55. At 15 the old one has passed without firing
    // and 40 ms remain.
    ASSERT_EQ(mgd_timer_leaf_start(rearmed, &later), 0);  // re-arm while running
    swd_clock_advance_ms(10);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(mgd_timer_tree_next_deadline_ms(tree), 40);

    swd_clock_advance_ms(40);
    EXPECT_EQ(drain(), (std::vector<uint16_t>{2}));
    // A stopped leaf can be armed again and keeps its type and context.
    int ctx;
    mgd_timer_leaf_set_context(cancelled, &ctx);
    uint32_t again = 1;
    ASSERT_EQ(mgd_timer_leaf_start(cancelled, &again), 0);
    swd_clock_advance_ms(1);
    mgd_timer_leaf_t *leaf = mgd_timer_tree_first_expired(tree);
    ASSERT_EQ(leaf, cancelled);
    EXPECT_EQ(mgd_timer_leaf_get_context(leaf), &ctx);
}

TEST_F(MgdTimer, NotifyOnArmAndClockMoveOnly) {
    std::atomic<int> calls{0};
    auto fn = [](void *c) { static_cast<std::atomic<int> *>(c)->fetch_add(1); };
    ASSERT_EQ(mgd_timer_tree_set_notify(tree, fn, &calls), 0);
    // Refused because both function and context differ from those set; repeating the same pair
    // would be accepted.
    EXPECT_EQ(mgd_timer_tree_set_notify(tree, [](void *) {}, nullptr), EBUSY);

    swd_clock_advance_ms(1);
    EXPECT_EQ(calls.load(), 0) << "nothing armed, nothing to tell";
    mgd_timer_leaf_t *leaf = arm(1, 10);
    EXPECT_EQ(calls.load(), 1);
    swd_clock_advance_ms(1);
    EXPECT_EQ(calls.load(), 2);

    // Cleared while the leaf is still armed, so the next advance would raise the count to 3 if the
    // old function were still called.
    ASSERT_EQ(mgd_timer_tree_set_notify(tree, nullptr, nullptr), 0);
    swd_clock_advance_ms(1);
    mgd_timer_leaf_stop(leaf);
    EXPECT_EQ(calls.load(), 2);
}

// A scaled clock at scale 0 only moves by waits; the tree's own wait must move it, at no real cost.
TEST_F(MgdTimer, ScaledClockReachesDeadlinesWithoutRealTime) {
    swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
    struct Signal {
        std::mutex mu;
        std::condition_variable cv;
    } sig;
    // The callback runs under the tree's lock, while the predicate below takes that lock with
    // sig.mu held. Locking sig.mu here would reverse that order and could deadlock.
    ASSERT_EQ(mgd_timer_tree_set_notify(tree, [](void *c) { static_cast<Signal *>(c)->cv.notify_all(); }, &sig), 0);
    uint64_t start = swd_now_ms();
    arm(7, 300000);
    std::unique_lock lock(sig.mu);
    // The 20 seconds are real time and bound a 300 second simulated wait, which the driver covers
    // in steps of at most 10 ms.
    bool fired = sig.cv.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return mgd_timer_tree_first_expired(tree) != nullptr; });
    ASSERT_TRUE(fired);
    EXPECT_GE(swd_now_ms(), start + 300000);
    // Must precede the end of sig's scope: once this returns, no callback can touch it.
    mgd_timer_tree_set_notify(tree, nullptr, nullptr);
}

TEST(MgdTimerArgs, NullArgumentsAreRefused) {
    uint32_t ms = 1;
    EXPECT_EQ(mgd_timer_leaf_new(nullptr, 0, 1, nullptr), nullptr);
    EXPECT_EQ(mgd_timer_leaf_start(nullptr, &ms), EINVAL);
    EXPECT_EQ(mgd_timer_leaf_stop(nullptr), EINVAL);
    EXPECT_EQ(mgd_timer_leaf_running(nullptr), 0);
    EXPECT_EQ(mgd_timer_tree_first_expired(nullptr), nullptr);
    EXPECT_EQ(mgd_timer_tree_next_deadline_ms(nullptr), -1);
    EXPECT_EQ(mgd_timer_tree_set_notify(nullptr, nullptr, nullptr), EINVAL);
    mgd_timer_tree_t *tree = mgd_timer_tree_new(0, 0);
    mgd_timer_leaf_t *leaf = mgd_timer_leaf_new(tree, 0, 1, nullptr);
    // The null period is rejected before the leaf is touched, so it stays unarmed.
    EXPECT_EQ(mgd_timer_leaf_start(leaf, nullptr), EINVAL);
    EXPECT_FALSE(mgd_timer_leaf_running(leaf));
    mgd_timer_tree_free(tree);  // frees the leaf with it
    mgd_timer_leaf_free(nullptr);
    mgd_timer_tree_free(nullptr);
}

}  // namespace
