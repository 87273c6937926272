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
    // Its FPDs, from its inventory description and flash maps: found, versions read, registered
    // with the platform-management service and reported to it.
    const std::string fpd = chassis.ring(kMaster, "swd_fpd");
    const std::string at = cat(" on 0/", kMaster);
    for (const char *name : {"IOFPGA", "YPSFPGA", "Bootloader"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(in_order_of(fpd, {cat("[FPD]: Found EID (6/9/35/"), cat(") for ", name, at),
                                      cat("[FPD]: ", name, " FPD info", at, ": dev_type="),
                                      cat("VPMI EID registration went OK for ", name, " in 0/", kMaster),
                                      cat("VPMI report_fpga_data_cb response ack OK for ", name, " FPD in 0/", kMaster)}))
            << fpd;
    }
    EXPECT_FALSE(has(fpd, "Mismatch FPD count")) << fpd;
    // Both clients read the directory's list of their service (its endpoint decoded) and stay
    // where they are.
    EXPECT_TRUE(has(fpd, "[FPD]: VPMI filter: scope 3, ip 0x7f000001, port 5710")) << fpd;
    EXPECT_TRUE(has(fpd, "VPMI nodes scope service still have same endpoint, no connection change is required")) << fpd;
    const std::string obfl = chassis.ring(kMaster, "swd_obfl");
    EXPECT_TRUE(in_order_of(obfl, {"slotwarden_obfl_ds_ep_filter(): scope 3, ip 0x7f000001, port 5720",
                                   "OBFL LOCAL scope service still have same endpoint, no connection change is required"}))
        << obfl;
    // A line card's own daemon does the same for its card.
    const std::string lc = chassis.ring(1, "swd_fpd");
    for (const char *name : {"IOFPGA", "Bootloader"})
        EXPECT_TRUE(has(lc, cat("VPMI EID registration went OK for ", name, " in 0/1"))) << name << "\n" << lc;
    EXPECT_EQ(0, chassis.stop()) << chassis.diag();
    if (!::testing::Test::HasFailure()) chassis.remove();
}

} // namespace
