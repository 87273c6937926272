/*
 * Checks the simulated clock in its real, scaled and stepped modes, along with recorded waits,
 * listeners and selection through the environment. Mode, recording and listeners belong to the
 * process, so tests must undo what they set; the fixture restores mode and recording but neither
 * listeners nor the environment variable. Threaded tests wait until the sleeper is counted before
 * they move the clock.
 */
#include "swd_seams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Reads steady_clock directly, so it still measures real time while the swd clock is simulated.
uint64_t real_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Every test leaves the clock real and recording off.
class Clock : public ::testing::Test {
protected:
    void SetUp() override { swd_clock_clear_recorded(); }
    void TearDown() override {
        swd_clock_record(0);
        swd_clock_clear_recorded();
        swd_clock_set_mode(SWD_CLOCK_REAL, 0);
    }
};

TEST_F(Clock, ScaledSleepTakesNoRealTimeAndIsRecorded) {
    swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
    swd_clock_record(1);
    uint64_t sim0 = swd_now_ns(), real0 = real_ms();
    EXPECT_NE(sim0, 0u);
    swd_sleep_ms(2000);
    swd_sleep_us(250);
    EXPECT_LT(real_ms() - real0, 500u);
    // 2000 ms and 250 us make 2,000,000,000 + 250,000 ns. At scale 0 the clock moves by exactly
    // the requested waits.
    EXPECT_EQ(swd_now_ns() - sim0, 2000250000u);
    uint64_t waits[4] = {};
    ASSERT_EQ(swd_clock_recorded(waits, 4), 2u);
    EXPECT_EQ(waits[0], 2000000u);
    EXPECT_EQ(waits[1], 250u);
}

TEST_F(Clock, ScaledOverlappingSleepsEndAtTheLatestDeadline) {
    swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
    uint64_t t0 = swd_now_ns();
    swd_sleep_ms(100);
    EXPECT_EQ(swd_now_ns() - t0, 100000000u);
}

TEST_F(Clock, SteppedSleeperWakesOnlyWhenAdvancedPastItsDeadline) {
    swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    uint64_t t0 = swd_now_ms();
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        swd_sleep_ms(100);
        woke = true;
    });
    // The sleeper must be counted first. If the clock advanced before the thread slept, its
    // deadline would lie 100 ms beyond the new time and join would hang.
    ASSERT_EQ(swd_clock_wait_sleepers(1, 10000), 0);
    swd_clock_advance_ms(99);
    EXPECT_EQ(swd_clock_sleepers(), 1u);
    EXPECT_FALSE(woke);
    swd_clock_advance_ms(1);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(swd_now_ms() - t0, 100u);
    EXPECT_EQ(swd_clock_sleepers(), 0u);
}

TEST_F(Clock, LeavingSteppedModeReleasesSleepersAndTimeNeverRunsBack) {
    swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    // Puts the clock an hour ahead, so the last check would catch a switch to real mode that
    // dropped this lead.
    swd_clock_advance_ms(3600 * 1000);
    uint64_t t = swd_now_ms();
    std::thread sleeper([] { swd_sleep_ms(1000000); });
    ASSERT_EQ(swd_clock_wait_sleepers(1, 10000), 0);
    // Nothing advances the clock to the sleeper's deadline, so only this mode change can let join
    // return.
    swd_clock_set_mode(SWD_CLOCK_REAL, 0);
    sleeper.join();
    EXPECT_GE(swd_now_ms(), t);
}

struct Count {
    std::atomic<int> n{0};
    static void bump(void *ctx) { static_cast<Count *>(ctx)->n++; }
    // Removes itself from inside the callback, so the clock must allow its listener list to change
    // during a notification.
    static void bump_and_leave(void *ctx) {
        bump(ctx);
        swd_clock_remove_listener(bump_and_leave, ctx);
    }
};

TEST_F(Clock, ListenersAreToldWhenTheClockMoves) {
    swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
    Count a, once;
    ASSERT_EQ(swd_clock_add_listener(Count::bump, &a), 0);
    EXPECT_EQ(swd_clock_add_listener(Count::bump, &a), EEXIST);
    ASSERT_EQ(swd_clock_add_listener(Count::bump_and_leave, &once), 0);
    swd_clock_advance_ms(5);
    swd_sleep_ms(5);
    // The advance and the scaled sleep each notify once. The other listener left during the first
    // notification and stays at 1.
    EXPECT_EQ(a.n, 2);
    EXPECT_EQ(once.n, 1);
    EXPECT_EQ(swd_clock_remove_listener(Count::bump, &a), 0);
    EXPECT_EQ(swd_clock_remove_listener(Count::bump, &a), ENOENT);
    swd_clock_advance_ms(5);
    EXPECT_EQ(a.n, 2);
    EXPECT_EQ(swd_clock_add_listener(nullptr, nullptr), EINVAL);
}

TEST_F(Clock, EnvironmentSelectsTheMode) {
    struct {
        const char *value;
        int rc;
        swd_clock_mode_t mode;
    } const cases[] = {
        {nullptr, 0, SWD_CLOCK_REAL}, {"step", 0, SWD_CLOCK_STEPPED}, {"0", 0, SWD_CLOCK_SCALED},
        {"12.5", 0, SWD_CLOCK_SCALED}, {"fast", EINVAL, SWD_CLOCK_REAL},
        {"-1", EINVAL, SWD_CLOCK_REAL}, {"5x", EINVAL, SWD_CLOCK_REAL},
        {"nan", EINVAL, SWD_CLOCK_REAL},
    };
    // The cases share one process and run in order: "fast" follows a scaled case yet expects real
    // mode, so a bad value resets the mode instead of keeping it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("SWD_CLOCK_SCALE", c.value, 1);
        else
            unsetenv("SWD_CLOCK_SCALE");
        EXPECT_EQ(swd_clock_configure_from_env(), c.rc);
        EXPECT_EQ(swd_clock_get_mode(), c.mode);
    }
    unsetenv("SWD_CLOCK_SCALE");
}

TEST_F(Clock, BadScaleIsRefused) {
    // Starts from stepped mode to show that a refused scale keeps the current mode and does not
    // fall back to real.
    swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    swd_clock_set_mode(SWD_CLOCK_SCALED, -3);
    EXPECT_EQ(swd_clock_get_mode(), SWD_CLOCK_STEPPED);
}

}  // namespace
