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
    const bool ready = chassis.wait_state("all", "CARD_READY");
    const std::string status = chassis.status(), r = chassis.ring(kMaster, "swd_sm_event");
    EXPECT_TRUE(ready) << status << chassis.diag();
    EXPECT_TRUE(has(status, cat("master: slot ", kMaster))) << status;
    for (int s : kRemote) EXPECT_TRUE(has(status, cat("\n", s, s < 10 ? "    " : "   "))) << "slot " << s << "\n" << status;
    for (int s : kRemote) EXPECT_TRUE(has(r, ready_trace(s))) << "slot " << s;
    EXPECT_FALSE(has(r, "In state UNSUPPORTED_CARD"));
    EXPECT_EQ(0, chassis.stop()) << chassis.diag();
    if (!::testing::Test::HasFailure()) chassis.remove();
}

} // namespace
