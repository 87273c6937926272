// The default modular chassis under `swd_sim run` with every card on its card-type build (the
// system controller on the test build where its own is missing): the master takes every other
// card through its lifecycle to CARD_READY, none of them as unsupported, and its own card too.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chassis_e2e.h"

namespace {

using namespace chassis_e2e;

bool in_order_of(const std::string &text, const std::vector<std::string> &lines) {
    size_t at = 0;
    for (const std::string &l : lines) {
        at = text.find(l, at);
        if (at == std::string::npos) return false;
    }
    return true;
}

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
    // The master's own card too: failure logging, the platform-management connection and the FPD
    // registration take it there.
    EXPECT_TRUE(chassis.wait_state(cat(kMaster), "CARD_READY")) << chassis.status() << chassis.diag();
    EXPECT_TRUE(in_order_of(chassis.ring(kMaster, "swd_sm_event"),
                            {cat("0/", kMaster, " - In state OBFL_INIT"), cat("0/", kMaster, " - In transient state REGISTER_FPD_EID"),
                             cat("0/", kMaster, " - In transient state FPD_DRV_INIT"), ready_trace(kMaster)}));
    EXPECT_EQ(0, chassis.stop()) << chassis.diag();
    if (!::testing::Test::HasFailure()) chassis.remove();
}

} // namespace
