// Chart lines: channels, naming, birth, and the lines of one event taken from the daemon's flow.
#include <gtest/gtest.h>

#include "fsm_test_support.h"

namespace {

using fsm_test::Machine;

// Checks what the state machine writes to its two trace channels. The first test takes the global
// channel handles through opening, a failed open and reopening. The second looks at the lines a
// machine leaves when it is initialised and named, and the third posts one event and compares the
// five resulting lines word for word. The handles are shared by the whole process, so the first
// test ends with both channels open again.
TEST(FsmTrace, ChannelsOpenOnceAndRecoverFromFailure) {
    ASSERT_EQ(fsa_initialize_vtrace_handle(), 0);
    vtrace_hdl_t main = fsa_vtrace_handle, infra = fsa_vtrace_infra_handle;
    ASSERT_NE(main, nullptr);
    ASSERT_NE(infra, nullptr);
    EXPECT_STREQ(vtrace_name(main), "kovl_msc");
    EXPECT_STREQ(vtrace_name(infra), "kovl_infra_msc");
    // open: opening again does nothing, a parent set now does not matter
    fsa_set_vtrace_parent_handle(infra);
    // The armed failure shows that the next call opens nothing: a real attempt on kovl_msc would
    // meet it and the result would not be 0.
    fsm_test::fail_next_open("kovl_msc");
    EXPECT_EQ(fsa_initialize_vtrace_handle(), 0);
    EXPECT_EQ(fsa_vtrace_handle, main);
    fsa_set_vtrace_parent_handle(nullptr);

    // The infra channel failing takes the main channel opened in the same call down with it.
    vtrace_close(fsa_vtrace_handle);
    vtrace_close(fsa_vtrace_infra_handle);
    // The handles tell the initialise call whether there is anything to open. Closing alone is not
    // enough: left non-null, they would make the call below do nothing.
    fsa_vtrace_handle = fsa_vtrace_infra_handle = nullptr;
    fsm_test::fail_next_open("kovl_infra_msc");
    EXPECT_EQ(fsa_initialize_vtrace_handle(), -1);
    EXPECT_EQ(fsa_vtrace_handle, nullptr);
    EXPECT_EQ(fsa_vtrace_infra_handle, nullptr);
    Machine mc(0, 0);
    fsm_test::fail_next_open("kovl_msc");
    // Naming a machine opens closed channels by itself, and a failure there comes back as -3, not
    // as the -1 of the initialise call.
    EXPECT_EQ(slotwarden_fsm_set_name(&mc.m, "FSM #1"), -3);
    // The injected failure is spent on one attempt, so the same call now succeeds and restores
    // both handles.
    EXPECT_EQ(fsa_initialize_vtrace_handle(), 0);
    EXPECT_NE(fsa_vtrace_handle, nullptr);
    EXPECT_NE(fsa_vtrace_infra_handle, nullptr);
    EXPECT_EQ(fsa_enable_configuration(nullptr), 0);
}

TEST(FsmTrace, NameAndBirth) {
    fsm_rec::reset();
    Machine mc(0, 0);
    fsm_test::mark();
    ASSERT_EQ(slotwarden_fsm_init_sm(&mc.m, 1), 0);
    // The id has to be in place before the naming, because it becomes part of the text: 4 gives
    // slotwarden_fsm:4.
    mc.m.id = 4;
    ASSERT_EQ(slotwarden_fsm_set_name(&mc.m, "FSM #4"), 0);
    auto infra = fsm_test::lines(true);
    ASSERT_EQ(infra.size(), 1u);
    EXPECT_EQ(infra[0].tp, 361u);
    EXPECT_EQ(infra[0].text,
              "@msc_entity id=\"$n/$p/$T/slotwarden_fsm:4\" display_name=\"slotwarden_fsm:4\" description=\"FSM #4\" \n");
    auto l = fsm_test::lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].tp, 363u);
    EXPECT_EQ(l[1].tp, 364u);
    // Returns everything from pairing_id= to the end of the line, so the attributes after the id
    // have to agree too. On a line without that key substr throws.
    auto pairing = [](const std::string &s) { return s.substr(s.find("pairing_id=")); };
    EXPECT_EQ(pairing(l[0].text), pairing(l[1].text));
    EXPECT_EQ(l[0].text.substr(0, l[0].text.find(" @msc_source")),
              "@msc_event entity_id=\"$n/$p/$T\" time=\"$S\" type=\"CircleEvent\" color=\"FFFFFF\" radius=\"0\"");
}

// ev_card_info_synced posted synchronously to an IDLE card, as the rack-scope service does.
TEST(FsmTrace, SynchronousEventScenario) {
    fsm_rec::reset();
    // With this guard answering 1, the single event carries the card through OIR_INSERT_NOTIF to
    // CARD_READY, which gives the last three of the five lines.
    fsm_rec::set_guard("swd_fsm_if_oir_insert_notif_not_done", 1);
    Machine mc(1, 9);
    fsm_test::mark();
    ASSERT_EQ(slotwarden_fsm_schedule_on_ev_card_info_synced(&mc.m), 0);
    auto l = fsm_test::lines();
    ASSERT_EQ(l.size(), 5u);
    auto strip_ptr = [](std::string s) {
        auto p = s.find("pairing_id=\"$n_$p_");
        // The searched text is 18 characters long, so b is the first character after it and e the
        // closing quote. What lies between changes from run to run and is replaced by PTR.
        if (p != std::string::npos) {
            auto b = p + 18, e = s.find('"', b);
            s.replace(b, e - b, "PTR");
        }
        return s;
    };
    // The two message lines sit at 3117 and 3118, beyond 3112, the upper limit tested for the
    // transition lines below.
    EXPECT_EQ(l[0].tp, 3111u + 2 * 3);
    EXPECT_EQ(l[1].tp, 3112u + 2 * 3);
    const char *want[] = {
        "@msc_event entity_id=\"$n/$p/$T\" label=\"ev_card_info_synced\" label_style=\"italic\" time=\"$S\" "
        "type=\"SyncMessage\" @msc_source pairing_id=\"$n_$p_PTR\" type=\"DefaultInteraction\"\n",
        "@msc_event entity_id=\"$n/$p/$T/slotwarden_fsm:9\" label=\"ev_card_info_synced\" label_style=\"italic\" "
        "time=\"$S\" type=\"SyncMessage\" @msc_sink pairing_id=\"$n_$p_PTR\" type=\"DefaultInteraction\"\n",
        "@msc_event entity_id=\"$n/$p/$T/slotwarden_fsm:9\" label=\"IDLE\" time=\"$S\" note=\"tr_idle_to_oir_insert_notif\" "
        "type=\"CircleEvent\" color=\"FFFF00\" radius=\"0.7\" push_source=\"true\" @msc_source pairing_id=\"$n_$p_PTR\" "
        "type=\"Transition\" straight=\"true\" stroke_width=\"2.0\"\n",
        "@msc_event entity_id=\"$n/$p/$T/slotwarden_fsm:9\" label=\"OIR_INSERT_NOTIF\" time=\"$S\" "
        "note=\"tr_oir_insert_notif_to_card_ready\" type=\"CircleEvent\" color=\"00FF00\" radius=\"0.5\"\n",
        "@msc_event entity_id=\"$n/$p/$T/slotwarden_fsm:9\" label=\"CARD_READY\" time=\"$S\" "
        "note=\"tr_oir_insert_notif_to_card_ready\" type=\"CircleEvent\" color=\"FFFF00\" radius=\"0.7\" "
        "pop_source=\"true\" @msc_sink pairing_id=\"$n_$p_PTR\" type=\"Transition\" straight=\"true\" "
        "stroke_width=\"2.0\"\n",
    };
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(strip_ptr(l[i].text), want[i]) << i;
    auto pairing = [](const std::string &s) { return s.substr(s.find("pairing_id=")); };
    EXPECT_EQ(pairing(l[0].text), pairing(l[1].text));
    // Leaving IDLE is the source and reaching CARD_READY the sink, so one arrow spans the state in
    // between. That middle line, l[3], has no pairing_id and cannot be given to pairing.
    EXPECT_EQ(pairing(l[2].text), pairing(l[4].text));
    EXPECT_NE(pairing(l[0].text), pairing(l[2].text));
    // every line of the transition function lies in its block of trace points
    for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(l[i].tp >= 359 && l[i].tp <= 3112 && l[i].tp != 361) << l[i].tp;
}

} // namespace
