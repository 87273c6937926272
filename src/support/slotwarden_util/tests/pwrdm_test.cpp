/*
 * Checks the power-domain table first from one thread and then under contention. The first test
 * walks one table through registration, out-of-range calls, state changes and text cutting, and
 * each step builds on the entries left by the steps before it. The second lets four writers and
 * two readers share a table, with the readers counting bad texts and states in atomics that are
 * checked once all threads have ended.
 */
#include "swd_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(PowerDomains, RegistrationAndQueries) {
    static swd_pwrdm_info_t t;
    memset(&t, 0, sizeof t);
    swd_init_pwrdm_info(&t, 0, "standby power domain", SWD_PWRDM_ON);
    swd_init_pwrdm_info(&t, 2, "power domain 2", SWD_PWRDM_DISABLED);
    swd_init_pwrdm_info(&t, 2, "power domain 2", SWD_PWRDM_DISABLED);  // counts twice
    EXPECT_EQ(3u, t.count);
    EXPECT_STREQ("standby power domain", t.entry[0].name);
    EXPECT_EQ(SWD_PWRDM_ON, swd_get_pwrdm_state(&t, 0));
    EXPECT_STREQ("", swd_get_pwrdm_failure_desc(&t, 2));

    // Out of range: nothing changes, the query answers "invalid" and "none".
    static swd_pwrdm_info_t before;
    // A byte copy of the whole table lets the comparison below catch a change anywhere in it, the
    // count included. Index 10 is the first one out of range.
    memcpy(&before, &t, sizeof t);
    swd_init_pwrdm_info(&t, 10, "x", SWD_PWRDM_ON);
    swd_set_pwrdm_state(&t, 10, SWD_PWRDM_ERROR, "y");
    EXPECT_EQ(0, memcmp(&before, &t, sizeof t));
    EXPECT_EQ(SWD_PWRDM_INVALID, swd_get_pwrdm_state(&t, 10));
    EXPECT_STREQ("none", swd_get_pwrdm_failure_desc(&t, 10));
    EXPECT_EQ(SWD_PWRDM_INVALID, swd_get_pwrdm_state(nullptr, 0));

    // An error text stays when the domain later comes back without one.
    swd_set_pwrdm_state(&t, 2, SWD_PWRDM_ERROR, "Slice 0 power error");
    // A null text leaves the description alone, so the state moves to ON while the earlier error
    // text can still be read.
    swd_set_pwrdm_state(&t, 2, SWD_PWRDM_ON, nullptr);
    EXPECT_EQ(SWD_PWRDM_ON, swd_get_pwrdm_state(&t, 2));
    EXPECT_STREQ("Slice 0 power error", swd_get_pwrdm_failure_desc(&t, 2));

    // Texts are cut to their fields, always terminated.
    std::string long_text(400, 'n');
    swd_init_pwrdm_info(&t, 3, long_text.c_str(), SWD_PWRDM_OFF);
    swd_set_pwrdm_state(&t, 3, SWD_PWRDM_ERROR, long_text.c_str());
    // 400 characters are cut to 63 in the name and 255 in the description, one less than each
    // field to leave room for the terminator.
    EXPECT_EQ(63u, strlen(t.entry[3].name));
    EXPECT_EQ(255u, strlen(swd_get_pwrdm_failure_desc(&t, 3)));

    // Several results can be used together.
    const char *d2 = swd_get_pwrdm_failure_desc(&t, 2), *d3 = swd_get_pwrdm_failure_desc(&t, 3);
    EXPECT_STREQ("Slice 0 power error", d2);
    EXPECT_EQ(255u, strlen(d3));
    // Six bytes hold five characters and the terminator, hence "Slice".
    char small[6];
    EXPECT_EQ(0, swd_copy_pwrdm_failure_desc(&t, 2, small, sizeof small));
    EXPECT_STREQ("Slice", small);
    EXPECT_EQ(EINVAL, swd_copy_pwrdm_failure_desc(&t, 2, nullptr, 4));
}

// Interrupt and polling threads write states and descriptions while others read them: a reader
// sees whole descriptions only, and every registration is counted.
TEST(PowerDomains, ConcurrentWritersAndReaders) {
    static swd_pwrdm_info_t t;
    memset(&t, 0, sizeof t);
    // The texts differ in letter and in length, so a mixture of the two or a partly copied one
    // equals neither.
    const std::string texts[2] = {std::string(200, 'A'), std::string(120, 'B')};
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, bad_state{0};
    std::vector<std::thread> readers, writers;
    for (int r = 0; r < 2; r++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (uint32_t i = 0; i < SWD_PWRDM_MAX; i++) {
                    std::string d = swd_get_pwrdm_failure_desc(&t, i);
                    // An empty description is valid too: the table starts zeroed and readers may
                    // reach an index before its first write.
                    if (!d.empty() && d != texts[0] && d != texts[1]) ++torn;
                    int32_t s = swd_get_pwrdm_state(&t, i);
                    if (s < SWD_PWRDM_DISABLED || s > SWD_PWRDM_ERROR) ++bad_state;
                }
            }
        });
    for (int w = 0; w < 4; w++)
        writers.emplace_back([&, w] {
            for (int k = 0; k < 3000; k++) {
                uint32_t idx = uint32_t(k + w) % SWD_PWRDM_MAX;
                // Each writer registers when k is 0, 100, up to 2900, which is 30 times; four
                // writers make the 120 expected at the end.
                if (k % 100 == 0) swd_init_pwrdm_info(&t, idx, "power domain", SWD_PWRDM_DISABLED);
                swd_set_pwrdm_state(&t, idx, k % 2 ? SWD_PWRDM_ERROR : SWD_PWRDM_ON, texts[(k + w) % 2].c_str());
            }
        });
    // Writers are joined before stop is set, so the readers keep checking until the last write is
    // done.
    for (auto &w : writers) w.join();
    stop = true;
    for (auto &r : readers) r.join();
    EXPECT_EQ(0, torn.load());
    EXPECT_EQ(0, bad_state.load());
    EXPECT_EQ(4u * 30u, t.count);
}

} // namespace
