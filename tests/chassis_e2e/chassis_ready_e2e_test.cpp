// The default modular chassis under `swd_sim run` with every card on its card-type build (the
// system controller on the test build where its own is missing): the master takes every other
// card through its lifecycle to CARD_READY, none of them as unsupported.
#include <string>

#include <gtest/gtest.h>

#include "chassis_e2e.h"

namespace {

using namespace chassis_e2e;

TEST(ChassisReady, EveryCardReachesCardReadyAtTheMaster) {
    Chassis chassis;
    ASSERT_NO_FATAL_FAILURE(chassis.start({"swd_ready_e2e"}));
    auto ring = [&] { return chassis.ring(kMaster, "swd_sm_event"); };
    const bool ready = chassis_run::eventually([&] { return every_ready(ring()); });
    const std::string r = ring();
    EXPECT_TRUE(ready) << chassis.diag();
    for (int s : kRemote) EXPECT_TRUE(has(r, ready_trace(s))) << "slot " << s;
    EXPECT_FALSE(has(r, "In state UNSUPPORTED_CARD"));
    EXPECT_EQ(0, chassis.stop()) << chassis.diag();
    if (!::testing::Test::HasFailure()) chassis.remove();
}

} // namespace
