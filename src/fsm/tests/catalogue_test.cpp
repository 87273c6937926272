// Name and description tables: the texts the daemon prints, and safe answers past the end.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "fsm_test_support.h"

namespace {

using Getter = const char *(*)(uint32_t);

// The whole table runs inside one test, so what is the only thing in a failure message that tells
// which row went wrong.
struct Case {
    const char *what;
    Getter get;
    uint32_t id;
    const char *want;
};

// Ids 59, 114 and 1219 are the end markers, each one above the last real id: 58 states, 113
// events, 1218 transitions. Texts are compared character for character, down to the trailing blank
// of event 105, so a wording change in the tables must be made here too. When the model grows, the
// markers and the rows just past them move with it.
const Case kCases[] = {
    {"state 0", slotwarden_fsm_get_state_name, 0, "slotwarden_fsm_state___none"},
    {"state end", slotwarden_fsm_get_state_name, 59, "slotwarden_fsm_state___last"},
    {"state 0 desc", slotwarden_fsm_get_state_description, 0, ""},
    {"state end desc", slotwarden_fsm_get_state_description, 59, ""},
    {"state 1", slotwarden_fsm_get_state_name, 1, "IDLE"},
    {"state 58", slotwarden_fsm_get_state_name, 58, "ZAPDISK_POWERED_ON"},
    {"state 8 desc", slotwarden_fsm_get_state_description, 8, "Failed to access I/O FPGA reigsters"},
    {"state 33 desc", slotwarden_fsm_get_state_description, 33, "Card main power domain is on"},
    {"state 58 desc", slotwarden_fsm_get_state_description, 58, "Card main power domain is on"},
    {"event 0", slotwarden_fsm_get_event_name, 0, "slotwarden_fsm_event___none"},
    {"event end", slotwarden_fsm_get_event_name, 114, "slotwarden_fsm_event___last"},
    {"event 1", slotwarden_fsm_get_event_name, 1, "ev_inserted"},
    {"event 113", slotwarden_fsm_get_event_name, 113, "ev_warm_reset_not_allowed"},
    {"event 43 desc", slotwarden_fsm_get_event_description, 43,
     "Debug event to indicate that bootloader has enetered into boot manager logic"},
    {"event 45 desc", slotwarden_fsm_get_event_description, 45, "YSM ZT image installation has started"},
    {"event 46 desc", slotwarden_fsm_get_event_description, 46, "YSM ZT image installation has started"},
    {"event 100 desc", slotwarden_fsm_get_event_description, 100,
     "Timeout waiting for FPD EID registrion to be completed with inventory database"},
    {"event 105 desc", slotwarden_fsm_get_event_description, 105, "Client request to zap of the card "},
    {"transition 0", slotwarden_fsm_get_transition_name, 0, "slotwarden_fsm_transition___none"},
    {"transition end", slotwarden_fsm_get_transition_name, 1219, "slotwarden_fsm_transition___last"},
    {"transition 1", slotwarden_fsm_get_transition_name, 1, "tr_idle_to_inserted"},
    {"transition 6", slotwarden_fsm_get_transition_name, 6, "tr_idle_on_ev_cold_reset_req"},
    {"transition 1 desc", slotwarden_fsm_get_transition_description, 1, ""},
    {"transition 398 desc", slotwarden_fsm_get_transition_description, 398, "if_card_local_init_done"},
    {"transition 1128 desc", slotwarden_fsm_get_transition_description, 1128, "if_pending_warm_reset_req"},
    // Past the end marker: a valid text, never a read beyond the table.
    {"state 60", slotwarden_fsm_get_state_name, 60, "slotwarden_fsm_state___last"},
    {"state max desc", slotwarden_fsm_get_state_description, UINT32_MAX, ""},
    {"event 115", slotwarden_fsm_get_event_name, 115, "slotwarden_fsm_event___last"},
    {"event max desc", slotwarden_fsm_get_event_description, UINT32_MAX, ""},
    {"transition 1220", slotwarden_fsm_get_transition_name, 1220, "slotwarden_fsm_transition___last"},
    {"transition max", slotwarden_fsm_get_transition_name, UINT32_MAX, "slotwarden_fsm_transition___last"},
    {"transition max desc", slotwarden_fsm_get_transition_description, UINT32_MAX, ""},
};

TEST(FsmCatalogue, GettersAnswerEveryId) {
    for (const Case &c : kCases) {
        const char *got = c.get(c.id);
        // A null ends the test here and the rows after it go unchecked; a wrong text below only
        // marks a failure and the loop goes on.
        ASSERT_NE(got, nullptr) << c.what;
        EXPECT_STREQ(got, c.want) << c.what;
    }
}

// The tables hold the model's names at their ids, with no gap and no repeat.
TEST(FsmCatalogue, TablesMatchTheModel) {
    const auto &md = fsm_test::model();
    // Sizes come first because the loops below walk the model alone: a model that lost rows would
    // otherwise pass by checking less. Each count is one less than the end marker id in kCases.
    ASSERT_EQ(md.states.size(), 58u);
    ASSERT_EQ(md.events.size(), 113u);
    ASSERT_EQ(md.rows.size(), 1218u);
    for (auto &s : md.states) EXPECT_EQ(s.name, slotwarden_fsm_get_state_name(s.id));
    for (auto &e : md.events) EXPECT_EQ(e.name, slotwarden_fsm_get_event_name(e.id));
    for (auto &r : md.rows) EXPECT_EQ(r.name, slotwarden_fsm_get_transition_name(r.id));
    int described = 0;
    // Each comparison adds 0 or 1, so the sum counts the transitions that have a description. The
    // getter's answer is dereferenced unchecked, which relies on it giving an empty string, not
    // null, where there is no text. Transitions 398 and 1128 are among the 12; transition 1 is
    // not.
    for (uint32_t t = 1; t <= 1218; ++t) described += *slotwarden_fsm_get_transition_description(t) != '\0';
    EXPECT_EQ(described, 12);
}

TEST(FsmCatalogue, MachineRecordLayout) {
    // Checked by the compiler, so a field that makes the record larger stops the build before a
    // test runs. It does not notice two fields of equal size changing places.
    static_assert(sizeof(slotwarden_fsm) == 32);
    fsm_test::Machine mc;
    // The accessor must return the address of the slot inside the record, not the pointer stored
    // there, so that writing through the result changes the machine.
    EXPECT_EQ(slotwarden_fsm_user(&mc.m), &mc.m.user);
    EXPECT_EQ(slotwarden_fsm_set_state(&mc.m, 27), 0);
    EXPECT_EQ(mc.m.state, 27u);
    // The unary plus turns the lambda into a plain function pointer, which the field can hold and
    // the comparison below can match.
    auto fn = +[](slotwarden_fsm *) {};
    slotwarden_fsm_set_release_function(&mc.m, fn);
    EXPECT_EQ(mc.m.release, fn);
}

} // namespace
