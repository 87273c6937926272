#include "pm.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(Pm, RespawnCountFromEnvironment) {
    struct Case {
        const char *value;
        uint32_t count;
    };
    for (const Case &c : {Case{"3", 3}, Case{"0", 0}, Case{"", 0}, Case{"-1", 0}, Case{"2x", 0},
                          Case{"99999999999", 0}}) {
        setenv(PM_RESPAWN_ENV, c.value, 1);
        EXPECT_EQ(c.count, pm_reload_respawn_count()) << c.value;
        EXPECT_EQ(c.count, __proc_total_respawn);
    }
    unsetenv(PM_RESPAWN_ENV);
    EXPECT_EQ(0u, pm_reload_respawn_count());
}
