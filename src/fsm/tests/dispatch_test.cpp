// Dispatch rules beyond single transitions: illegal states, fall-through of transient states,
// nested posts, event data ownership, unanswered requests, initialisation, serialisation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fsm_test_support.h"

namespace {

using fsm_test::Machine;
using Log = std::vector<std::string>;

// The expected logs below spell these ids as digits, so renumbering a state means changing both.
// The enum is unscoped with a fixed type so that its names serve directly as uint32_t fields and
// arguments.
enum : uint32_t {
    IDLE = 1, GET_IOFPGA_INFO = 7, GET_FPD_INFO = 12, OBFL_INIT = 14, WAIT_VPMI_CONNECT = 16,
    WAIT_FPD_EID_REG = 19, WAIT_FPD_DATA_INIT = 21, WAIT_VALID_NODEID = 22, POWER_UP_FAILED = 25,
    CARD_READY = 27, CARD_IN_RESET = 28, IOFPGA_BOOTED = 30, HOST_OS_RUNNING = 40, HOST_GOING_DOWN = 50,
    ZAPDISK_POWERED_ON = 58,
};

// Guards left out of the list answer 0. log is the complete callback sequence, not an extract, so
// an extra hook call fails the case. An rc of -1 means that no alternative was completed, -2 that
// the stored state is not a legal one.
struct EdgeCase {
    const char *what;
    uint32_t state;
    uint32_t event;
    std::vector<std::pair<const char *, int>> guards;
    int rc;
    uint32_t final_state;
    Log log;
};

// A swd_fsm_log_event entry reads transition, source, target, event: "371 21 23 102" is transition
// 371 from state 21 to 23 on event 102. State traces carry the transition and the state entered.
// In the fall-through case the action handler appears twice, because each alternative runs its own
// actions and the first one's are not undone.
const EdgeCase kEdgeCases[] = {
    {"state 0 is illegal", 0, slotwarden_fsm_event_ev_inserted, {}, -2, 0, {}},
    {"end marker state is illegal", 59, slotwarden_fsm_event_ev_inserted, {}, -2, 59, {}},
    {"unhandled event", ZAPDISK_POWERED_ON, slotwarden_fsm_event_ev_inserted, {}, -1, ZAPDISK_POWERED_ON, {}},
    {"all guards refuse", 4, slotwarden_fsm_event_ev_card_info_synced, {}, -1, 4,
     {"swd_fsm_if_oir_insert_notif_not_done", "swd_fsm_if_ev_card_reset_overlap"}},
    {"self-transition re-enters", IOFPGA_BOOTED, slotwarden_fsm_event_ev_inserted, {}, 0, IOFPGA_BOOTED,
     {"swd_fsm_log_event 554 30 30 1", "swd_fsm_state_change_trace 554 30", "swd_fsm_iofpga_booted_st_entry_hndlr"}},
    {"timer self-transition without log hook", 19, slotwarden_fsm_event_ev_timer_expired, {}, 0, 19,
     {"swd_fsm_state_change_trace 365 19", "swd_fsm_wait_fpd_eid_reg_st_entry_hndlr"}},
    {"transient state not completing falls through to the next alternative", WAIT_FPD_DATA_INIT,
     slotwarden_fsm_event_ev_fpd_data_init_done, {{"swd_fsm_if_valid_nodeid_ready", 1}}, 0, WAIT_VALID_NODEID,
     {"swd_fsm_if_valid_nodeid_ready", "swd_fsm_log_event 371 21 23 102", "swd_fsm_ev_fpd_data_init_done_handler",
      "swd_fsm_trans_state_change_trace 371 23", "swd_fsm_fpd_drv_init_st_entry_hndlr",
      "swd_fsm_if_card_is_local_node", "swd_fsm_log_event 372 21 22 102", "swd_fsm_ev_fpd_data_init_done_handler",
      "swd_fsm_state_change_trace 372 22", "swd_fsm_wait_valid_nodeid_st_entry_hndlr"}},
    {"transient state not completing, no alternative left", WAIT_VALID_NODEID,
     slotwarden_fsm_event_ev_valid_nodeid_ready, {}, -1, WAIT_VALID_NODEID,
     {"swd_fsm_log_event 379 22 23 103", "swd_fsm_trans_state_change_trace 379 23", "swd_fsm_fpd_drv_init_st_entry_hndlr",
      "swd_fsm_if_card_is_local_node"}},
    {"pending reset defaults to the warm reset", HOST_GOING_DOWN, slotwarden_fsm_event_ev_host_wdog_resetting,
     {{"swd_fsm_if_pending_capi_reset_req", 1}}, 0, CARD_IN_RESET,
     {"swd_fsm_if_pending_capi_reset_req", "swd_fsm_log_event 1097 50 52 29",
      "swd_fsm_trans_state_change_trace 1097 52", "swd_fsm_if_pending_capi_rst_req_is_pwr_off_oper",
      "swd_fsm_if_pending_capi_rst_req_is_pwr_on_oper", "swd_fsm_if_pending_capi_rst_req_is_cold_rst_oper",
      "swd_fsm_log_transition 1128 52 28", "swd_fsm_ev_warm_reset_req_handler",
      "swd_fsm_state_change_trace 1128 28", "swd_fsm_card_in_reset_st_entry_hndlr"}},
    {"card information in IDLE completes to CARD_READY", IDLE, slotwarden_fsm_event_ev_card_info_synced,
     {{"swd_fsm_if_oir_insert_notif_not_done", 1}}, 0, CARD_READY,
     {"swd_fsm_if_oir_insert_notif_not_done", "swd_fsm_log_event 3 1 26 3", "swd_fsm_ev_card_info_synced_handler",
      "swd_fsm_trans_state_change_trace 3 26", "swd_fsm_oir_insert_notif_st_entry_hndlr",
      "swd_fsm_log_transition 398 26 27", "swd_fsm_state_change_trace 398 27", "swd_fsm_card_ready_st_entry_hndlr"}},
    {"unanswered power-off request is reported", POWER_UP_FAILED, slotwarden_fsm_event_ev_power_off_req, {}, -1,
     POWER_UP_FAILED, {"swd_fsm_unhandled_request 7 25 -1"}},
    {"zapdisk request refused while the host runs", HOST_OS_RUNNING, slotwarden_fsm_event_ev_zapdisk_req, {}, -1,
     HOST_OS_RUNNING, {"swd_fsm_unhandled_request 105 40 -1"}},
    {"request on a corrupt record is reported", 77, slotwarden_fsm_event_ev_cold_reset_req, {}, -2, 77,
     {"swd_fsm_unhandled_request 5 77 -2"}},
};

TEST(FsmDispatch, EdgeCases) {
    for (const EdgeCase &c : kEdgeCases) {
        SCOPED_TRACE(c.what);
        fsm_rec::reset();
        for (auto &[g, v] : c.guards) fsm_rec::set_guard(g, v);
        // The state is put straight into the record, without init, which is what lets a case start
        // from an illegal value such as 77.
        Machine mc(c.state);
        fsm_test::mark();
        EXPECT_EQ(fsm_test::post_internal(c.event, &mc.m), c.rc);
        EXPECT_EQ(mc.m.state, c.final_state);
        EXPECT_EQ(fsm_rec::log(), c.log);
        auto l = fsm_test::lines();
        ASSERT_FALSE(l.empty());
        // An illegal state is caught before a transition can start, so the complaint is the only
        // chart line of the call.
        if (c.rc == -2) {
            ASSERT_EQ(l.size(), 1u);
            EXPECT_NE(l[0].text.find("note=\"Illegal state value " + std::to_string(c.state) + ". Potential"),
                      std::string::npos);
        } else if (c.rc == -1) {
            // final_state equals the starting state in these cases, since a refusal stores
            // nothing, so the text names the state the event was refused in. Only the last line is
            // examined; an alternative that fell through has written lines before it.
            std::string want = std::string("note=\"State ") + slotwarden_fsm_get_state_name(c.final_state) +
                               " doesn't have any outgoing transition handling event " +
                               slotwarden_fsm_get_event_name(c.event) + "\"";
            EXPECT_NE(l.back().text.find(want), std::string::npos) << l.back().text;
        }
    }
}

TEST(FsmDispatch, NullMachine) {
    fsm_rec::reset();
    fsm_test::mark();
    // The internal entry returns before it touches the chart, while the synchronous one below has
    // already written its source line when the null is found. Neither runs a callback.
    EXPECT_EQ(slotwarden_fsm_schedule_on_ev_inserted_internal(nullptr), -4);
    EXPECT_TRUE(fsm_test::lines().empty());
    // the synchronous entry writes its source line only
    EXPECT_EQ(slotwarden_fsm_schedule_on_ev_present(nullptr), -4);
    auto l = fsm_test::lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].text.find("label=\"ev_present\" label_style=\"italic\" time=\"$S\" type=\"SyncMessage\" @msc_source"),
              std::string::npos);
    EXPECT_TRUE(fsm_rec::log().empty());
}

// OBFL_INIT's entry handler posts ev_obfl_connected to its own machine: the nested call finds no
// row, and the entering transition then completes through REGISTER_FPD_EID.
TEST(FsmDispatch, NestedPostFromEntryHandler) {
    // With the link guard at 1 the run ends in WAIT_FPD_EID_REG, with 0 in WAIT_VPMI_CONNECT. The
    // nested post must be refused in both.
    for (int vpmi : {1, 0}) {
        fsm_rec::reset();
        fsm_rec::set_guard("swd_fsm_if_need_obfl_connected", 1);
        fsm_rec::set_guard("swd_fsm_if_vpmi_connected", vpmi);
        Machine mc(GET_FPD_INFO);
        // A value no entry point is expected to return, so a handler that never ran shows up as a
        // failure instead of looking like a refusal.
        int nested = 99;
        uint32_t seen = 0;
        fsm_rec::on("swd_fsm_obfl_init_st_entry_hndlr", [&](void **u) {
            seen = fsm_rec::machine_of(u)->state;
            // This post comes from inside a transition of the same machine, on the same thread.
            // The dispatcher must let its own thread in again; a lock that made it wait would hang
            // the test here.
            nested = slotwarden_fsm_schedule_on_ev_obfl_connected(fsm_rec::machine_of(u));
        });
        fsm_test::mark();
        EXPECT_EQ(slotwarden_fsm_schedule_on_ev_get_fpd_info_done(&mc.m), 0);
        EXPECT_EQ(nested, -1);
        EXPECT_EQ(seen, OBFL_INIT);  // the ordinary hook stored it before the handler ran
        EXPECT_EQ(mc.m.state, vpmi ? WAIT_FPD_EID_REG : WAIT_VPMI_CONNECT);
        int completions = 0;
        for (auto &l : fsm_test::lines()) completions += l.text.find("color=\"00FF00\"") != std::string::npos;
        // Counts the chart lines in this colour to tell a chain of two completions from a single
        // one, which the final state alone would not prove.
        EXPECT_EQ(completions, vpmi ? 2 : 1);
    }
}

// The block of a data event is released exactly once: by the action that takes it, else by the
// dispatcher - also when a completion refuses after the taking action ran.
TEST(FsmDispatch, EventDataReleasedOnce) {
    // The cases cover the ways a call can end with a block in hand: a transition taken, no row, an
    // illegal state, and a refusal after an action already released the block. Each must give a
    // count of one; zero would be a leak and two a double free.
    struct Case {
        const char *what;
        uint32_t state;
        uint32_t event;
        int rc;
    } cases[] = {
        {"taken by the action", GET_IOFPGA_INFO, slotwarden_fsm_event_ev_power_rail_failed, 0},
        {"no row", POWER_UP_FAILED, slotwarden_fsm_event_ev_power_rail_failed, -1},
        {"illegal state", 0, slotwarden_fsm_event_ev_power_rail_failed, -2},
        {"freed by the action, then the completion refuses", GET_FPD_INFO,
         slotwarden_fsm_event_ev_parse_fpd_eid_error, -1},
        {"no row for the other data event", CARD_READY, slotwarden_fsm_event_ev_parse_fpd_eid_error, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fsm_rec::reset();
        Machine mc(c.state);
        // Only the address matters, as the key for the count. The block lives on the stack, so the
        // test's release hook must record the call and not really free it.
        int block = 0;
        EXPECT_EQ(fsm_test::post_sync(c.event, &mc.m, &block), c.rc);
        EXPECT_EQ(fsm_rec::free_count(&block), 1);
    }
    // A null machine leaves the block with the poster.
    int block = 0;
    // Here the caller still owns the data after the error and has to release it, unlike after -1
    // or -2, where the dispatcher has done so.
    EXPECT_EQ(slotwarden_fsm_schedule_on_ev_power_rail_failed(nullptr, &block), -4);
    EXPECT_EQ(fsm_rec::free_count(&block), 0);
}

TEST(FsmInit, InitialStates) {
    fsm_rec::reset();
    Machine a(0, 0), b(0, 0);
    // Ids start from zero so that those compared below are the ones init handed out.
    a.m.id = b.m.id = 0;
    ASSERT_EQ(slotwarden_fsm_init_sm(&a.m, IDLE), 0);
    // The trace shows transition 0 because no transition leads into an initial state; the state
    // hook still comes before the entry handler.
    EXPECT_EQ(fsm_rec::log(), (Log{"swd_fsm_state_change_trace 0 1", "swd_fsm_idle_st_entry_hndlr"}));
    ASSERT_EQ(slotwarden_fsm_init_sm(&b.m, IDLE), 0);
    EXPECT_EQ(a.m.state, IDLE);
    // Ids are consecutive only because nothing else is initialised between the two calls.
    EXPECT_EQ(b.m.id, a.m.id + 1);
    // A new machine belongs to no set. Until slotwarden_fsm_add_to_set is called, an asynchronous
    // post to it fails with -1 in fsa_set_post_event.
    EXPECT_EQ(a.m.set, nullptr);
    EXPECT_EQ(a.m.release, nullptr);

    // The local card starts in GET_IOFPGA_INFO: the hook records it, the runtime refuses to.
    fsm_rec::reset();
    Machine local(0, 0);
    local.m.id = 3;
    fsm_test::mark();
    EXPECT_EQ(slotwarden_fsm_init_sm(&local.m, GET_IOFPGA_INFO), -2);
    EXPECT_EQ(fsm_rec::log(), (Log{"swd_fsm_state_change_trace 0 7"}));
    // The state is stored although the call returned -2, so that result does not mean an untouched
    // record. The entry handler did not run, and the id stays 3.
    EXPECT_EQ(local.m.state, GET_IOFPGA_INFO);
    EXPECT_EQ(local.m.id, 3);
    auto l = fsm_test::lines();
    ASSERT_FALSE(l.empty());
    EXPECT_NE(l.back().text.find("note=\"Illegal state value 7.\""), std::string::npos);

    // These values are refused before the hook, in contrast to state 7 above: the log stays empty
    // and the record keeps state 0. The list takes both markers and a number far outside the
    // table.
    for (uint32_t s : {0u, 59u, 1000u}) {
        fsm_rec::reset();
        Machine bad(0, 0);
        EXPECT_EQ(slotwarden_fsm_init_sm(&bad.m, s), -2);
        EXPECT_TRUE(fsm_rec::log().empty());
        EXPECT_EQ(bad.m.state, 0u);
    }
    EXPECT_EQ(slotwarden_fsm_init_sm(nullptr, IDLE), -4);
    EXPECT_EQ(slotwarden_fsm_set_name(nullptr, "x"), -4);
}

// Transitions of one machine never overlap, whether posted on one thread or several.
TEST(FsmDispatch, TransitionsOfOneMachineAreSerialised) {
    fsm_rec::reset();
    Machine mc(IDLE);
    // inside counts the threads currently in the handler, overlaps the entries that found another
    // one there, and runs the completed handlers. They are atomic so that a broken lock shows up
    // as a count and not as a data race in the test itself.
    std::atomic<int> inside{0}, overlaps{0}, runs{0};
    fsm_rec::on("swd_fsm_ev_cold_reset_req_handler", [&](void **) {
        // fetch_add returns the count before the increment, so anything but 0 means another
        // transition of this machine was still running.
        if (inside.fetch_add(1) != 0) overlaps++;
        // Yielding holds the handler open long enough for the other threads to try their own
        // posts; with an instant handler, missing serialisation could go unnoticed.
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
        runs++;
        inside.fetch_sub(1);
    });
    fsm_rec::set_recording(true);
    constexpr int kPerThread = 300;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) slotwarden_fsm_schedule_on_ev_cold_reset_req_internal(&mc.m);
        });
    // The threads use mc and the counters by reference, so they must have finished before the
    // checks read them and the test's locals go away.
    for (auto &t : ts) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    // All 1200 posts must have run: waiting for the machine may delay a post but not drop it.
    EXPECT_EQ(runs.load(), 4 * kPerThread);
    // The event leaves the machine in IDLE, so each post finds the same row and reaches the
    // handler whatever the order of the threads.
    EXPECT_EQ(mc.m.state, IDLE);
}

} // namespace
