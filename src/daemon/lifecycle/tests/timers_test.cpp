// Daemon timers, the timeout table and the per-card machine set-up.
#include <algorithm>
#include <cstring>

#include "lifecycle_fixture.h"
#include "swd_msgs.h"

namespace {

using Timers = LifecycleTest;

// Checks the daemon's timers, the default timeouts and the set-up of the per-card state machines.
// Tests start a timer by its type, step the simulated clock with advance_s, which runs expired
// timers and then the events they queued, and look at the effects in the fakes and at whether the
// timer is running again. Daemon timers share the swd_timer_cb table, while each card's state
// timer belongs to its own machine data. Message ids are read from the message records, so no test
// depends on their numbers.
uint64_t msg_id(const ysm_msg_rec_t *rec) { return rec->msg_id; }

// Types 0 to 3 are the daemon timers, each with a leaf and a period in whole seconds. Type 4 has a
// name but is the cards' own timer, and types past it fall back to the unknown text.
TEST_F(Timers, NamesAndTimeoutTableDefaults) {
    const char *names[] = {"Wait Plugins Ready", "Invalid chassis PID", "ODL Reconnect", "Check SC Presence",
                           "Card State Machine", "(Unknown Timer Type)", "(Unknown Timer Type)"};
    for (uint32_t t = 0; t < 7; t++) EXPECT_STREQ(names[t], swd_timer_type_str(t)) << t;
    const int32_t want[SWD_FSM_CFG_WORDS] = {8, 6, 300, 300, 90, 4, 60, 15, 100, 200, 200, 250,
                                             900, 40, 600, 100, 20, 60, 5, 720, 30, 180, 3, 240};
    for (int w = 0; w < SWD_FSM_CFG_WORDS; w++) EXPECT_EQ(want[w], swd_fsm_cfg.word[w]) << "word " << w;
    for (uint32_t t = 0; t < SWD_DAEMON_TIMERS; t++) {
        EXPECT_NE(nullptr, swd_timer_cb.leaves[t]);
        EXPECT_EQ(0u, swd_timer_cb.periods[t].fraction);
    }
    EXPECT_EQ(1u, swd_timer_cb.periods[0].seconds);
    EXPECT_EQ(60u, swd_timer_cb.periods[1].seconds);
    EXPECT_EQ(30u, swd_timer_cb.periods[2].seconds);
    EXPECT_EQ(300u, swd_timer_cb.periods[3].seconds);
}

// Each expiry checks the plug-ins: if they are not ready the timer is armed for another second,
// otherwise the interrupt threads are started and it is left stopped. The five extra seconds show
// that the start is not repeated.
TEST_F(Timers, PluginsTimerRearmsUntilAllAreReadyThenStaysStopped) {
    fakes.plugins_ready = false;
    swd_timer_start(SWD_TIMER_WAIT_PLUGINS_READY);
    for (int i = 0; i < 3; i++) {
        advance_s(1);
        EXPECT_TRUE(mgd_timer_leaf_running(swd_timer_cb.leaves[0])) << i;
    }
    EXPECT_EQ(0, fakes.isr_threads);
    fakes.plugins_ready = true;
    advance_s(1);
    EXPECT_EQ(1, fakes.isr_threads);
    EXPECT_FALSE(mgd_timer_leaf_running(swd_timer_cb.leaves[0]));
    advance_s(5);
    EXPECT_EQ(1, fakes.isr_threads);
    EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_timer).find("Waiting for all plugins to be ready ..."));
}

TEST_F(Timers, ChassisPidWarningRepeatsEveryMinute) {
    swd_timer_start(SWD_TIMER_INVALID_CHASSIS_PID);
    advance_s(59);
    EXPECT_TRUE(fakes.syslog.empty());
    // This reaches second 60 and gives the first warning; the next step of 60 gives the second,
    // which shows that the timer arms itself again.
    advance_s(1);
    advance_s(60);
    const uint64_t id = msg_id(ysm_msg_rec_slotwarden_wrong_idprom_content_getfn());
    ASSERT_EQ(2u, count_msgs(id));
    EXPECT_EQ(4, fakes.syslog[0].severity);
    EXPECT_EQ("Chassis IDPROM has incorrect content: incorrect PID programmed in chassis IDPROM. Please program "
              "Chassis IDPROM correctly.",
              fakes.syslog[0].text);

    // With the two PIDs as the hardware abstraction hands them: fixed fields, not terminated.
    static swd_chassis_pid_ctx_t ctx;
    // Fills the field without a terminator, so the message must limit what it reads. It is
    // expected to show 19 characters of the programmed PID.
    memset(ctx.programmed, 'P', sizeof ctx.programmed);
    snprintf(ctx.expected, sizeof ctx.expected, "8800-LC-36FH");
    // Set while the timer is running: the next expiry picks up the context without a restart and
    // names both PIDs.
    swd_timer_set_context(SWD_TIMER_INVALID_CHASSIS_PID, &ctx);
    EXPECT_EQ(&ctx, swd_timer_get_context(SWD_TIMER_INVALID_CHASSIS_PID));
    advance_s(60);
    ASSERT_EQ(3u, count_msgs(id));
    EXPECT_EQ("Chassis IDPROM has incorrect content: expected PID of 8800-LC-36FH, but IDPROM is programmed with " +
                  std::string(19, 'P') + ". Please program Chassis IDPROM correctly.",
              fakes.syslog.back().text);
    swd_timer_stop(SWD_TIMER_INVALID_CHASSIS_PID);
    // Two more periods pass, so a timer that was still running would raise the count to 5.
    advance_s(120);
    EXPECT_EQ(3u, count_msgs(id));
}

// The rack is made without machines, so no card state timer interferes with the long clock steps.
// The ODL timer launches the management export once and stays stopped. The SC timer keeps arming
// itself while slot 29 is not present and stops at the first expiry after it is.
TEST_F(Timers, ManageabilityAndScPresenceTimersRunTheirCheckOnce) {
    make_rack({{27, SWD_CARD_TYPE_RP}, {29, SWD_CARD_TYPE_SC}}, false);
    swd_timer_start(SWD_TIMER_ODL_RECONNECT);
    advance_s(30);
    EXPECT_EQ(1, fakes.mgbl_launches);
    EXPECT_FALSE(mgd_timer_leaf_running(swd_timer_cb.leaves[2]));
    // No system controller reported: the check resets it and arms its own timer again.
    swd_timer_start(SWD_TIMER_CHECK_SC_PRESENCE);
    advance_s(300);
    EXPECT_TRUE(mgd_timer_leaf_running(swd_timer_cb.leaves[3]));
    rack_db->slot[29].present = 1;
    advance_s(300);
    EXPECT_FALSE(mgd_timer_leaf_running(swd_timer_cb.leaves[3]));
}

// The typed operations ignore the card timer type: starting it arms nothing, which the deadline of
// -1 shows, and setting a context does not stick. The card's own leaf still has the card record as
// its context, which ties an expiry to its card.
TEST_F(Timers, CardTimerTypeIsNotReachableThroughTheTypedOperations) {
    make_rack({{27, SWD_CARD_TYPE_RP}});
    int ctx = 0;
    swd_timer_start(SWD_TIMER_CARD_SM);
    swd_timer_set_context(SWD_TIMER_CARD_SM, &ctx);
    swd_timer_set_context(SWD_TIMER_WAIT_PLUGINS_READY, nullptr);  // a NULL context is not set
    EXPECT_EQ(nullptr, swd_timer_get_context(SWD_TIMER_CARD_SM));
    EXPECT_EQ(nullptr, swd_timer_get_context(SWD_TIMER_WAIT_PLUGINS_READY));
    EXPECT_EQ(-1, mgd_timer_tree_next_deadline_ms(swd_timer_cb.tree));
    EXPECT_EQ(&local_card_info, mgd_timer_leaf_get_context(local_card_info.sm_data.state_timer));
    EXPECT_EQ(SWD_TIMER_CARD_SM, mgd_timer_leaf_get_type(local_card_info.sm_data.state_timer));
}

// Checks the links between card, machine data and machine in both directions: the user pointer
// leads to the machine data, which leads back to the card. The local card starts in
// GET_IOFPGA_INFO and the other one in IDLE, each with its slot as id.
TEST_F(Timers, MachinesStartInTheirStateWithTheSlotAsId) {
    make_rack({{27, SWD_CARD_TYPE_RP}, {3, SWD_CARD_TYPE_LC}});
    EXPECT_EQ(slotwarden_fsm_state_GET_IOFPGA_INFO, state(27));
    EXPECT_EQ(27, sm(27)->machine->id);
    EXPECT_EQ(slotwarden_fsm_state_IDLE, state(3));
    EXPECT_EQ(3, swd_fsm_get_machine_id(sm(3)));
    EXPECT_EQ(swd_fsm_set, sm(3)->machine->set);
    EXPECT_EQ(sm(3), *user(3));
    EXPECT_EQ(card(3), sm(3)->card);
    EXPECT_EQ(slotwarden_fsm_state_IDLE, sm(3)->cur_state);
    EXPECT_STRNE("", card(3)->location_name);
    // The hooks of the initial state ran on an initialised mutex and stopped no timer.
    EXPECT_EQ(0, pthread_mutex_trylock(&sm(3)->fsm_mutex));
    pthread_mutex_unlock(&sm(3)->fsm_mutex);
}

TEST_F(Timers, TwoCardTimersExpiringTogetherPostOneTimeoutEach) {
    make_rack({{27, SWD_CARD_TYPE_RP}, {3, SWD_CARD_TYPE_LC}, {4, SWD_CARD_TYPE_LC}});
    for (uint32_t s : {3u, 4u}) {
        force_state(s, slotwarden_fsm_state_WAIT_CARD_EID_REG);
        // The entry handler is called by hand to start the state timer, since force_state only
        // places the machine in the state.
        swd_fsm_wait_card_eid_reg_st_entry_hndlr(user(s));
    }
    advance_s(2);
    for (uint32_t s : {3u, 4u}) {
        auto h = event_hist_texts(s);
        // The leading E marks an event in the history text. One timeout per card shows that
        // neither expiry was lost or delivered to the other card.
        EXPECT_EQ(1, std::count(h.begin(), h.end(), "Eev_timer_expired")) << s;
        // On through the FPD registration (no FPDs) to the wait for the node id.
        EXPECT_EQ(slotwarden_fsm_state_WAIT_VALID_NODEID, state(s)) << s;
    }
    // Both cards must ask for registration once, in slot order.
    EXPECT_EQ((std::vector<uint32_t>{3, 4}), fakes.register_eids);
}

} // namespace
