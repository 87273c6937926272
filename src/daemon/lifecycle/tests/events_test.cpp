// Event hooks, the event-history ring, the data-taking actions and the operator messages.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "lifecycle_fixture.h"
#include "slotwarden_fsm_callbacks.h"
#include "swd_msgs.h"

namespace {

// Shared rig for these tests: a rack with two cards, where most tests drive the state-machine data
// of the card in slot 3 directly through the hooks.
class Events : public LifecycleTest {
protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        make_rack({{27, SWD_CARD_TYPE_RP}, {3, SWD_CARD_TYPE_LC}});
        swd_cb.rack_server_hdl = this;
        // The presence map has one bit per slot, so slot 3 is 1u << 3, or 0x8. Slot 27 is in the
        // rack but gets no bit here.
        swd_cb.card_presence_map = 1u << 3;
        card(3)->idprom_read = 1;
        add_client(0, 27, 0xff, 5);
    }
    // Builds event data on the heap because the consuming callbacks release it with free().
    // Ownership passes to whichever callback takes it; where a hook only reads the data, the test
    // frees it itself. calloc zeroes the remaining fields, and snprintf cuts an overlong text to
    // fit and still terminates it.
    swd_card_event_t *data(uint32_t event, const char *text) {
        auto *ev = static_cast<swd_card_event_t *>(calloc(1, sizeof(swd_card_event_t)));
        ev->event = event;
        snprintf(ev->text, sizeof ev->text, "%s", text);
        return ev;
    }
};

TEST_F(Events, RingKeepsTheNewest255RecordsOldestFirst) {
    swd_card_sm_data_t *d = sm(3);
    // Event ids cycle through 1 to 100 and stay clear of 0, the value a transition record carries
    // in its event field.
    for (uint32_t i = 0; i < 256; i++) swd_fsm_event_hist_add(d, 1 + i % 100, 0, nullptr);
    EXPECT_EQ(255u, swd_fsm_event_hist_count(d));
    // Sequence numbers start at 0, so 256 adds use 0 to 255. With 255 records kept, number 0 has
    // been dropped and the oldest is 1.
    EXPECT_EQ(1u, d->event_hist[d->event_hist_first].seq);
    swd_fsm_event_hist_add(d, 7, 0, nullptr);
    EXPECT_EQ(255u, swd_fsm_event_hist_count(d));
    EXPECT_EQ(2u, d->event_hist[d->event_hist_first].seq);
    // event_hist_next is the slot to be written next, so the newest record sits one before it.
    // Adding the size before taking the remainder keeps the unsigned arithmetic from wrapping when
    // next is 0.
    const uint32_t last = (d->event_hist_next + SWD_EVENT_HIST_SIZE - 1) % SWD_EVENT_HIST_SIZE;
    EXPECT_EQ(256u, d->event_hist[last].seq);
    EXPECT_EQ(7u, d->event_hist[last].event);
}

TEST_F(Events, HooksRecordEventsAndCompletionsWithTheStateAndData) {
    force_state(3, slotwarden_fsm_state_IDLE);
    swd_fsm_log_event(user(3), 5, 1, 2, slotwarden_fsm_event_ev_inserted);
    swd_card_event_t *ev = data(4, "rail 3 down");
    swd_fsm_log_async_event(user(3), ev, 9, 1, 2, slotwarden_fsm_event_ev_power_rail_failed);
    // The log hook leaves the data with its caller. The text is compared only after this free, so
    // the record has to hold its own copy.
    free(ev);
    swd_fsm_log_transition(user(3), slotwarden_fsm_transition_tr_check_iofpga_status_to_get_fpd_info, 11, 12);
    const swd_card_sm_data_t *d = sm(3);
    ASSERT_EQ(3u, swd_fsm_event_hist_count(d));
    // Three records do not wrap the ring, so in a fresh history the array index equals the order
    // of logging.
    const swd_fsm_event_hist_rec_t &a = d->event_hist[0], &b = d->event_hist[1], &c = d->event_hist[2];
    EXPECT_EQ(slotwarden_fsm_event_ev_inserted, a.event);
    // A record is either an event or a transition, and the field that does not apply is 0. The
    // third record below shows the reverse case.
    EXPECT_EQ(0u, a.transition);
    EXPECT_EQ(slotwarden_fsm_state_IDLE, a.state);
    EXPECT_STREQ("", a.text);
    EXPECT_STREQ("rail 3 down", b.text);
    EXPECT_EQ(0u, c.event);
    EXPECT_EQ(slotwarden_fsm_transition_tr_check_iofpga_status_to_get_fpd_info, c.transition);
    EXPECT_LT(a.seq, c.seq);
    const std::string t = trace_text(slotwarden_vtrace_sm_event);
    EXPECT_NE(std::string::npos, t.find(std::string(card(3)->location_name) + " - Received ev_inserted"));
    EXPECT_NE(std::string::npos,
              t.find(std::string(card(3)->location_name) + " - Transition tr_check_iofpga_status_to_get_fpd_info"));
}

TEST_F(Events, PowerRailFailureNotifiesByWhatTheCardHasAnnounced) {
    // Card event 0: nothing to say.
    swd_fsm_post_card_state_change(user(3), data(0, "ignored"));
    EXPECT_TRUE(fakes.oir_sent.empty());
    // An ignored event must leave the flag clear, or the next real failure would be sent as a
    // state change instead of the initial notice.
    EXPECT_EQ(0, sm(3)->initial_notif_sent);
    // Before the initial notice, the failure is the initial notice.
    sm(3)->oir_event_type = SWD_OIR_DISCOVERED;
    swd_fsm_post_card_state_change(user(3), data(4, "PSU rail failed"));
    ASSERT_EQ(1u, fakes.oir_sent.size());
    EXPECT_EQ(uint32_t(EV_INSERTED), fakes.oir_sent[0].kind);
    EXPECT_EQ(4u, fakes.oir_sent[0].card_event);
    // The initial notice wraps the event text in a fixed prefix and quotes, while the later state
    // change carries the text bare.
    EXPECT_EQ("Initial discovered state: HW FAILED - 'PSU rail failed'", fakes.oir_sent[0].text);
    EXPECT_EQ(1, sm(3)->initial_notif_sent);
    // Afterwards a state change.
    swd_fsm_post_card_state_change(user(3), data(4, "again"));
    ASSERT_EQ(2u, fakes.oir_sent.size());
    EXPECT_EQ(uint32_t(EV_STATE_CHANGE), fakes.oir_sent[1].kind);
    EXPECT_EQ("again", fakes.oir_sent[1].text);
    // Through the machine: the queued event's data reaches the action, which frees it (ASan).
    force_state(3, slotwarden_fsm_state_WAIT_FIRST_EVENT);
    // A zero return means the event was queued. The action does not run until drain() dispatches
    // it, and the machine must be in a state that accepts this event, hence the forced state.
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_power_rail_failed(sm(3)->machine, data(4, "queued"), 0, 3));
    drain();
    // back() picks the newest notice, as the two sent by the direct calls above are still in the
    // list.
    EXPECT_EQ("queued", fakes.oir_sent.back().text);
    // Releases event data that no action consumed. Nothing is asserted, so a leak or double free
    // shows only under a memory checker.
    swd_fsm_free_event_data(user(3), data(1, "freed"));
}

// Table-driven: each row emits one message, which is then compared with the message record its
// getter returns.
TEST_F(Events, OperatorMessagesCarryTheirRecordSeverityAndArguments) {
    struct Row {
        std::function<void()> emit;
        const ysm_msg_rec_t *(*rec)(void);
        int severity;
        // Null when the exact wording is not pinned; the loop then only requires the location
        // "0/3" to appear, so such a row must pass that location to its emitter.
        const char *text;
    } rows[] = {
        {[] { swd_syslog_cpu_error("0/3"); }, ysm_msg_rec_slotwarden_cpu_error_getfn, 3,
         "CPU on 0/3 reporing a fatal condition that might need manual card reload to recover if the condition is not "
         "auto-corrected"},
        {[] { swd_syslog_cpu_ierr("0/3"); }, ysm_msg_rec_slotwarden_cpu_ierr_getfn, 3, nullptr},
        {[] { swd_syslog_cpu_mcerr("0/3"); }, ysm_msg_rec_slotwarden_cpu_mcerr_getfn, 3, nullptr},
        {[] { swd_syslog_cpu_thermtrip("0/3"); }, ysm_msg_rec_slotwarden_cpu_thermtrip_getfn, 3, nullptr},
        {[] { swd_syslog_disk_fatal_event("0/3"); }, ysm_msg_rec_slotwarden_disk_fatal_event_getfn, 4, nullptr},
        {[] { swd_fsm_syslog_idprom_init_failure("bad crc"); }, ysm_msg_rec_slotwarden_idprom_init_failure_getfn, 4,
         "IDPROM Initialization Failure (bad crc)"},
        {[] { swd_syslog_kdump_create_failed("0/3"); }, ysm_msg_rec_slotwarden_kdump_create_failed_getfn, 3, nullptr},
        {[] { swd_syslog_kdump_file("0/3", "core.1"); }, ysm_msg_rec_slotwarden_kdump_file_getfn, 5,
         "0/3 host kernel core file successfully created - core.1"},
        {[] { swd_syslog_kdump_mnt_failed("0/3"); }, ysm_msg_rec_slotwarden_kdump_mnt_failed_getfn, 3, nullptr},
        {[] { swd_syslog_kdump_timeout("0/3"); }, ysm_msg_rec_slotwarden_kdump_timeout_getfn, 3,
         "Host kernel core dump operation timeout in 0/3"},
        {[] { swd_syslog_mtd_format_failed("0/3"); }, ysm_msg_rec_slotwarden_mtd_format_failed_getfn, 3, nullptr},
        {[] { swd_syslog_mtd_mkvol_failed("0/3"); }, ysm_msg_rec_slotwarden_mtd_mkvol_failed_getfn, 3, nullptr},
        {[] { swd_syslog_oir_inserted("0/3"); }, ysm_msg_rec_slotwarden_oir_inserted_getfn, 5,
         "Card inserted in location 0/3, inventory info will be updated after card boots up"},
        {[] { swd_syslog_oir_removed("8800-LC", "0/3"); }, ysm_msg_rec_slotwarden_oir_removed_getfn, 5,
         "8800-LC removed from location 0/3"},
        {[] { swd_syslog_unsupported_config("mixed RPs"); }, ysm_msg_rec_slotwarden_unsupported_config_getfn, 1,
         "OPERATOR-ACTION-NEEDED:Cards have unsupported config: mixed RPs"},
        {[] { swd_syslog_zapdisk_done("0/3"); }, ysm_msg_rec_slotwarden_zapdisk_done_getfn, 5,
         "Card cleanup done for location 0/3 , going to power-off"},
        {[] { swd_syslog_zapdisk_started("0/3"); }, ysm_msg_rec_slotwarden_zapdisk_started_getfn, 5,
         "Card cleanup started for location 0/3 "},
        {[] { swd_syslog_fsm_init_failure("no set"); }, ysm_msg_rec_slotwarden_init_failure_getfn, 3,
         "SLOTWARDEN Driver Initialization Failure (no set)"},
        {[] { swd_syslog_wrong_idprom_content("Chassis", "bad"); }, ysm_msg_rec_slotwarden_wrong_idprom_content_getfn, 4,
         "Chassis IDPROM has incorrect content: bad"},
    };
    for (const Row &r : rows) {
        // Cleared for each row so that a count of one proves this emitter logged exactly once.
        fakes.syslog.clear();
        r.emit();
        // Fatal on purpose, since the checks below index the first entry. A failure here also ends
        // the test before the remaining rows run.
        ASSERT_EQ(1u, fakes.syslog.size());
        EXPECT_EQ(r.rec()->msg_id, fakes.syslog[0].id);
        EXPECT_EQ(r.severity, fakes.syslog[0].severity) << fakes.syslog[0].text;
        if (r.text) EXPECT_EQ(r.text, fakes.syslog[0].text);
        else EXPECT_NE(std::string::npos, fakes.syslog[0].text.find("0/3")) << fakes.syslog[0].text;
    }
}

// Four threads adding 500 records each must yield 2000 distinct numbers, which requires the add to
// take its number and slot as one step.
TEST_F(Events, ConcurrentWritersLoseNoSequenceNumber) {
    swd_card_sm_data_t *d = sm(3);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([d] {
            for (int i = 0; i < 500; i++) swd_fsm_event_hist_add(d, 1, 0, nullptr);
        });
    // All writers must finish before the ring is read, because the checks below take no lock.
    for (auto &t : ts) t.join();
    // The counter holds the next number to hand out, so after 0 to 1999 it reads 2000.
    EXPECT_EQ(2000u, d->event_hist_seq);
    ASSERT_EQ(255u, swd_fsm_event_hist_count(d));
    uint32_t seq = d->event_hist[d->event_hist_first].seq;
    // The newest 255 records are 1745 to 1999, so the oldest is 2000 - 255 = 1745.
    EXPECT_EQ(2000u - 255u, seq);
    // Walks from oldest to newest, wrapping at the end of the array and stopping at the next free
    // slot. The expected number rises by one per step, so a gap, duplicate or swapped pair fails.
    for (uint32_t i = d->event_hist_first; i != d->event_hist_next; i = (i + 1) % SWD_EVENT_HIST_SIZE)
        EXPECT_EQ(seq++, d->event_hist[i].seq);
}

} // namespace
