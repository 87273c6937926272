// State-change hooks, the state timer and the entry handlers, driven as the library drives them.
#include <algorithm>
#include <cstring>

#include "lifecycle_fixture.h"
#include "slotwarden_fsm_callbacks.h"

namespace {

using Handler = void (*)(void **);

// Fixture with a three-slot rack: slot 27 is the local card, slots 3 and 29 are remote. The tests
// mostly call the hooks and handlers straight, and go through the machine where they need a chain
// of states.
class Hooks : public LifecycleTest {
protected:
    // The base SetUp must come first: it zeroes swd_cb and the local card, so anything set before
    // it would be lost. make_rack must precede card(3), since it creates that card.
    void SetUp() override {
        LifecycleTest::SetUp();
        make_rack({{27, SWD_CARD_TYPE_RP}, {3, SWD_CARD_TYPE_LC}, {29, SWD_CARD_TYPE_SC}});
        // Bits 27 and 3 are set and slot 29's is not. A nonzero map matters for the CARD_IN_RESET
        // wait, which grows when the map is 0.
        swd_cb.card_presence_map = (1u << 27) | (1u << 3);
        card(3)->idprom_read = 1;
        // A board type of 0 would hold back the full announcement at CARD_READY, as
        // NoticesOnTheWayToReady shows, so slot 3 starts with a nonzero one.
        card(3)->board_type = 0x4a1;
    }
    // The state-change hook, then the state's entry handler: one transition's steps.
    void enter(uint32_t slot, uint32_t st, Handler h, bool transient = false) {
        // The two hooks differ in one lasting effect: the transient one leaves the machine's state
        // as it was. Events a handler posts stay queued here until the test calls drain or
        // advance_s.
        if (transient)
            swd_fsm_trans_state_change_trace(user(slot), 0, st);
        else
            swd_fsm_state_change_trace(user(slot), 0, st);
        // A null handler leaves the hook's effects alone to be looked at.
        if (h) h(user(slot));
    }
    // One number per message sent, in send order. The sending double leaves card_event at 0 for a
    // message without exactly one entry. By the texts checked below, 2 is "card powered-on" and 1
    // is "remote card ok".
    std::vector<uint32_t> notices() {
        std::vector<uint32_t> out;
        for (const Sent &s : fakes.oir_sent) out.push_back(s.card_event);
        return out;
    }
    // Notices need a registered client to go to. The fixture's own address stands as the server
    // handle, which the doubles never receive; client 0 gets slot 27, event mask 0xff and request
    // id 9.
    void with_client() {
        swd_cb.rack_server_hdl = this;
        add_client(0, 27, 0xff, 9);
    }
};

// One row of the timeout table: the state entered, its entry handler and the seconds the handler
// is expected to arm.
struct Timed {
    uint32_t st;
    Handler h;
    int64_t secs;
};

// Each row is checked at three moments: right after entry, one second before the deadline and at
// the deadline. For 300 s that is 300000 ms left, then nothing recorded at 299 s, then expiry at
// 300 s.
TEST_F(Hooks, EveryTimedStateArmsItsTimeoutAndExpiresIntoTheMachine) {
    const Timed table[] = {
        {slotwarden_fsm_state_WAIT_FIRST_EVENT, swd_fsm_wait_first_event_st_entry_hndlr, 300},
        {slotwarden_fsm_state_WAIT_CARD_INFO, swd_fsm_wait_card_info_st_entry_hndlr, 600},
        {slotwarden_fsm_state_WAIT_CARD_EID_REG, swd_fsm_wait_card_eid_reg_st_entry_hndlr, 2},
        {slotwarden_fsm_state_IOFPGA_RESET_CHECK, swd_fsm_iofpga_reset_check_st_entry_hndlr, 4},
        {slotwarden_fsm_state_IOFPGA_BOOTED, swd_fsm_iofpga_booted_st_entry_hndlr, 60},
        {slotwarden_fsm_state_IOFPGA_PCIE_INTF_INIT, swd_fsm_iofpga_pcie_intf_init_st_entry_hndlr, 15},
        {slotwarden_fsm_state_CARD_POWERING_UP, swd_fsm_card_powering_up_st_entry_hndlr, 100},
        {slotwarden_fsm_state_BOOTLDR_STARTED, swd_fsm_bootldr_started_st_entry_hndlr, 200},
        {slotwarden_fsm_state_BOOTLDR_NETBOOTING, swd_fsm_bootldr_netbooting_st_entry_hndlr, 200},
        {slotwarden_fsm_state_BOOTING_YSM_IMAGE, swd_fsm_booting_ysm_image_st_entry_hndlr, 250},
        {slotwarden_fsm_state_INSTALLING_IMAGE, swd_fsm_installing_image_st_entry_hndlr, 900},
        {slotwarden_fsm_state_IMAGE_INSTALLED, swd_fsm_image_installed_st_entry_hndlr, 40},
        {slotwarden_fsm_state_CARD_POWERING_DOWN, swd_fsm_card_powering_down_st_entry_hndlr, 5},
        {slotwarden_fsm_state_SYSADMIN_VM_GOING_DOWN, swd_fsm_sysadmin_vm_going_down_st_entry_hndlr, 100},
        {slotwarden_fsm_state_HOST_GOING_DOWN, swd_fsm_host_going_down_st_entry_hndlr, 20},
        {slotwarden_fsm_state_HOST_HALTED, swd_fsm_host_halted_st_entry_hndlr, 60},
        {slotwarden_fsm_state_HOST_KDUMP, swd_fsm_host_kdump_st_entry_hndlr, 720},
        {slotwarden_fsm_state_ZAPDISK_RESET, swd_fsm_zapdisk_reset_st_entry_hndlr, 600},
        {slotwarden_fsm_state_RECOVERY_RESET, swd_fsm_recovery_reset_st_entry_hndlr, 90},
        {slotwarden_fsm_state_CARD_IN_RESET, swd_fsm_card_in_reset_st_entry_hndlr, 90},
    };
    for (const Timed &t : table) {
        SCOPED_TRACE(slotwarden_fsm_get_state_name(t.st));
        // Starting from IDLE makes the entry a real state change. Coming from the same state it
        // would be a self-transition, which follows other timer rules.
        force_state(3, slotwarden_fsm_state_IDLE);
        enter(3, t.st, t.h);
        EXPECT_EQ(t.st, state(3));
        ASSERT_EQ(t.secs * 1000, timer_left_ms(3));
        // The history grows from row to row, so the size before the wait is the index of the first
        // record that the wait can add.
        const size_t before = event_hist_texts(3).size();
        advance_s(uint64_t(t.secs) - 1);
        EXPECT_EQ(before, event_hist_texts(3).size());
        // Expiry is a queued ev_timer_expired, whatever the state then does with it.
        swd_clock_advance_ms(1000);
        // Dispatching by hand instead of with advance_s leaves the expiry event queued, so the
        // stopped timer can be seen before the machine reacts to it.
        swd_timer_expiry_dispatch(swd_timer_cb.tree, nullptr);
        EXPECT_FALSE(mgd_timer_leaf_running(sm(3)->state_timer));
        drain();
        // ZAPDISK_RESET takes no timeout event: its expiry leaves no record.
        if (t.st == slotwarden_fsm_state_ZAPDISK_RESET) continue;
        auto h = event_hist_texts(3);
        ASSERT_GT(h.size(), before);
        // Only the first new record is compared, because the state reached by the timeout may
        // record more of its own.
        EXPECT_EQ("Eev_timer_expired", h[before]);
        // The state reached by the timeout may have armed a timer; it must not run on into the
        // next row.
        swd_fsm_timer_stop(sm(3));
    }
}

// No handler is passed and the clock stands still, so a change in the time left can come from the
// hook alone.
TEST_F(Hooks, AStateChangeStopsTheTimerButASelfTransitionAndInsertedDoNot) {
    force_state(3, slotwarden_fsm_state_IDLE);
    // IDLE to INSERTED is a true state change and still keeps these 300 s. Were INSERTED treated
    // like other states, the timeout armed by the insertion action would be lost as soon as the
    // state was entered.
    swd_fsm_timer_start(sm(3), 300);  // as the insertion action arms it
    enter(3, slotwarden_fsm_state_INSERTED, nullptr);
    EXPECT_EQ(300000, timer_left_ms(3));
    EXPECT_EQ(slotwarden_fsm_state_INSERTED, state(3));
    enter(3, slotwarden_fsm_state_INSERTED, nullptr);
    EXPECT_EQ(300000, timer_left_ms(3));
    // This change is neither a self-transition nor into INSERTED, so the timer stops;
    // timer_left_ms gives -1 for a timer that is not running.
    enter(3, slotwarden_fsm_state_CARD_POWERED_ON, nullptr);
    EXPECT_EQ(-1, timer_left_ms(3));
    // A transient state is traced as one but does not write the machine's state.
    enter(3, slotwarden_fsm_state_OIR_INSERT_NOTIF, nullptr, true);
    EXPECT_EQ(slotwarden_fsm_state_CARD_POWERED_ON, state(3));
    // cur_state does follow the transient state, so it and the machine's own state differ until
    // the next lasting state is entered.
    EXPECT_EQ(slotwarden_fsm_state_OIR_INSERT_NOTIF, sm(3)->cur_state);
    const std::string t = trace_text(slotwarden_vtrace_sm_event);
    EXPECT_NE(std::string::npos, t.find(std::string("[SM EVENT]: ") + card(3)->location_name + " - In state INSERTED"));
    EXPECT_NE(std::string::npos,
              t.find(std::string("[SM EVENT]: ") + card(3)->location_name + " - In transient state OIR_INSERT_NOTIF"));
}

// The running timer decides what a self-transition does: while it runs the handler neither re-arms
// nor notifies, and once it has expired the handler acts as on a first entry.
TEST_F(Hooks, SelfTransitionWhileTheTimeoutRunsChangesNothingAfterExpiryItRearms) {
    with_client();
    // With this flag at 0 BOOTLDR_STARTED sends no separate power-on notice, as
    // LineCardFromPresenceToReady shows, and the counts below would stay at 0.
    sm(3)->initial_notif_sent = 1;
    force_state(3, slotwarden_fsm_state_CARD_POWERED_ON);
    enter(3, slotwarden_fsm_state_BOOTLDR_STARTED, swd_fsm_bootldr_started_st_entry_hndlr);
    EXPECT_EQ(std::vector<uint32_t>{2}, notices());
    advance_s(100);
    sm(3)->powered_on_notif_sent = 0;  // a notice that would be due again is not sent while the timer runs
    enter(3, slotwarden_fsm_state_BOOTLDR_STARTED, swd_fsm_bootldr_started_st_entry_hndlr);
    // 200 s were armed and 100 s have passed. A re-armed timer would show 200000 here.
    EXPECT_EQ(100000, timer_left_ms(3));
    EXPECT_EQ(1u, notices().size());
    // Expired (its event still queued): the same self-transition now re-arms and notifies.
    swd_clock_advance_ms(100000);
    // The queue is not drained, so the machine is still in BOOTLDR_STARTED and the next entry is
    // again a self-transition.
    swd_timer_expiry_dispatch(swd_timer_cb.tree, nullptr);
    EXPECT_EQ(-1, timer_left_ms(3));
    enter(3, slotwarden_fsm_state_BOOTLDR_STARTED, swd_fsm_bootldr_started_st_entry_hndlr);
    EXPECT_EQ(200000, timer_left_ms(3));
    // The second notice goes out because powered_on_notif_sent was put back to 0 above and has
    // stayed so through the ignored self-transition.
    EXPECT_EQ(2u, notices().size());
}

// The base wait is 90 s, or 450 s for an SC card with no second SC in the rack. An empty presence
// map adds 180 s in CARD_IN_RESET: slot 3 goes from 90 to 270 and slot 29 from 450 to 630.
TEST_F(Hooks, ResetWaitsByCardTypeAndPresenceMap) {
    struct Case {
        uint32_t slot;
        bool map_known;
        bool second_sc;
        int64_t secs;
    } cases[] = {
        {3, true, false, 90},   {3, false, false, 270},  {29, true, false, 450},
        {29, false, false, 630}, {29, true, true, 90},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << c.slot << " map " << c.map_known << " two SCs " << c.second_sc);
        // The known map holds slot 27 alone, even for the cases on slots 3 and 29, so what counts
        // here is that the map is not 0, not that the slot's own bit is set.
        swd_cb.card_presence_map = c.map_known ? (1u << 27) : 0;
        // make_rack marks just the local card present, so a remote slot that should count as
        // present has to be set by hand.
        rack_db->slot[29].present = 1;
        // Slot 30 borrows slot 29's card object to look like a second SC. TearDown deletes cards
        // from its own list and not through the slots, so the shared pointer is freed once.
        rack_db->slot[30] = {uint8_t(c.second_sc), uint8_t(c.second_sc), card(29)};
        force_state(c.slot, slotwarden_fsm_state_IDLE);
        enter(c.slot, slotwarden_fsm_state_CARD_IN_RESET, swd_fsm_card_in_reset_st_entry_hndlr);
        EXPECT_EQ(c.secs * 1000, timer_left_ms(c.slot));
        swd_fsm_timer_stop(sm(c.slot));
        // Recovery resets wait the same, without the presence map's addition.
        force_state(c.slot, slotwarden_fsm_state_IDLE);
        // Slots come up in several cases and the count carries over between them, so it is
        // compared with its value just before the entry.
        const uint32_t count = sm(c.slot)->recovery_reset_count;
        enter(c.slot, slotwarden_fsm_state_RECOVERY_RESET, swd_fsm_recovery_reset_st_entry_hndlr);
        // Slot 29 alone with an unknown map gives 450 here, against 630 in CARD_IN_RESET.
        EXPECT_EQ((c.slot == 29 && !c.second_sc ? 450 : 90) * 1000, timer_left_ms(c.slot));
        EXPECT_EQ(count + 1, sm(c.slot)->recovery_reset_count);
        swd_fsm_timer_stop(sm(c.slot));
    }
}

// Going into reset has to drop what belonged to the running card: the client of its daemon, its
// arbitration role and the sent flags that would keep the notices of the next boot back.
TEST_F(Hooks, CardInResetForcesOffTheCardDaemonsClientAndClearsTheFlags) {
    // This client lives on the stack and is not in the fixture's list, so TearDown does not delete
    // it. The disconnect double just records the pointer.
    FakeClient daemon{4242, "/opt/slotwarden"};
    card(3)->card_daemon_client = &daemon;
    card(3)->hw_arb_role = SWD_HW_ARB_ROLE_SLAVE;
    sm(3)->powered_on_notif_sent = sm(3)->card_ok_notif_sent = 1;
    force_state(3, slotwarden_fsm_state_CARD_READY);
    enter(3, slotwarden_fsm_state_CARD_IN_RESET, swd_fsm_card_in_reset_st_entry_hndlr);
    EXPECT_EQ(std::vector<void *>{&daemon}, fakes.disconnects);
    EXPECT_EQ(0u, card(3)->hw_arb_role);
    // Both flags are 1 before the entry, so a sum of 0 means that both were cleared.
    EXPECT_EQ(0, sm(3)->powered_on_notif_sent + sm(3)->card_ok_notif_sent);
    EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_rack_capi)
                                     .find("Node already down, force slotwarden client (PID=4242,hdl="));
}

// Three rounds share one card, so the message list is cleared between them and the flags left by
// one round are the input of the next.
TEST_F(Hooks, NoticesOnTheWayToReady) {
    with_client();
    sm(3)->initial_notif_sent = 1;
    // CARD_READY of a card without a board type: only the power-on notice.
    card(3)->board_type = 0;
    force_state(3, slotwarden_fsm_state_IDLE);
    enter(3, slotwarden_fsm_state_CARD_READY, swd_fsm_card_ready_st_entry_hndlr);
    EXPECT_EQ(std::vector<uint32_t>{2}, notices());
    ASSERT_EQ(1u, fakes.oir_sent.size());
    EXPECT_EQ("card powered-on", fakes.oir_sent[0].text);
    EXPECT_EQ(uint32_t(EV_STATE_CHANGE), fakes.oir_sent[0].kind);

    // After the insertion notice the card is announced whole: CARD_READY adds nothing.
    fakes.oir_sent.clear();
    card(3)->board_type = 0x4a1;
    // Entering IDLE clears initial_notif_sent, so the insertion notice is due again.
    enter(3, slotwarden_fsm_state_IDLE, swd_fsm_idle_st_entry_hndlr);
    EXPECT_EQ(0, sm(3)->initial_notif_sent);
    sm(3)->oir_event_type = SWD_OIR_INSERTED;
    // Entered as a transient state, so the machine stays in IDLE and the CARD_READY entry that
    // follows is a real state change.
    enter(3, slotwarden_fsm_state_OIR_INSERT_NOTIF, swd_fsm_oir_insert_notif_st_entry_hndlr, true);
    ASSERT_EQ(1u, fakes.oir_sent.size());
    EXPECT_EQ(uint32_t(EV_INSERTED), fakes.oir_sent[0].kind);
    enter(3, slotwarden_fsm_state_CARD_READY, swd_fsm_card_ready_st_entry_hndlr);
    EXPECT_EQ(1u, fakes.oir_sent.size());

    // A reset clears the per-boot notices: the card announces itself again when it is back.
    fakes.oir_sent.clear();
    // Powering off makes both notices due again while initial_notif_sent stays 1. That is why two
    // separate notices follow, power-on before card ok, and not a new insertion notice.
    enter(3, slotwarden_fsm_state_CARD_POWERED_OFF, swd_fsm_card_powered_off_st_entry_hndlr);
    enter(3, slotwarden_fsm_state_HOST_OS_RUNNING, swd_fsm_host_os_running_st_entry_hndlr);
    EXPECT_EQ((std::vector<uint32_t>{2, 1}), notices());
    EXPECT_EQ("remote card ok", fakes.oir_sent[1].text);
}

// Both outcomes run in one entry: instance 0 reports a backup image and instance 1 fails. The
// failure must neither change instance 1's text nor stop the boot loader check that comes after
// it.
TEST_F(Hooks, BackupImageCheckStoresWhatTheHardwareAbstractionReports) {
    static iofpga_hal_vft_t table{};
    table.iofpga_hal_get_inst_count = [] { return 2u; };
    // Instances 0 and 1 get device types 5 and 6, which the image name double turns into IMG5 and
    // IMG6.
    table.iofpga_hal_get_iofpga_dev_type = [](uint32_t inst) { return inst + 5; };
    // iofpga_hal is a global that the fixture does not reset, so the test has to put the old table
    // back itself. swd_hal needs no such care, since SetUp rebuilds its table.
    iofpga_hal_vft_t *saved = iofpga_hal;
    iofpga_hal = &table;
    // The table holds plain void pointers. The unary plus turns the lambda into a function pointer
    // that can be cast, and the compiler can no longer check the signature: it must match the
    // caller's exactly.
    hal.hal_check_fpga_primary_image = reinterpret_cast<void *>(
        +[](swd_card_info_t *, uint32_t inst, uint8_t *backup, char *text, uint32_t size) {
            if (inst == 1) {
                // A nonzero return makes this text the reason shown in the trace, in brackets
                // after the image name.
                snprintf(text, size, "no answer");
                return 5;
            }
            *backup = 1;
            snprintf(text, size, "golden image running");
            return 0;
        });
    hal.hal_check_bootldr_primary_image = reinterpret_cast<void *>(+[](swd_card_info_t *, uint8_t *backup, char *text,
                                                                       uint32_t size) {
        *backup = 1;
        snprintf(text, size, "backup BIOS");
        return 0;
    });
    // A known text put in first shows that the failed check left the field alone; an empty field
    // would not tell.
    snprintf(card(3)->iofpga[1].backup_text, sizeof card(3)->iofpga[1].backup_text, "untouched");
    enter(3, slotwarden_fsm_state_CHECK_IOFPGA_STATUS, swd_fsm_check_iofpga_status_st_entry_hndlr, true);
    iofpga_hal = saved;
    EXPECT_EQ(1, card(3)->iofpga[0].running_backup);
    // The reported text gets the image name added: "golden image running" and device type 0 + 5
    // give "on IMG5".
    EXPECT_STREQ("golden image running on IMG5", card(3)->iofpga[0].backup_text);
    EXPECT_STREQ("untouched", card(3)->iofpga[1].backup_text);
    EXPECT_EQ(1, card(3)->bootldr.running_backup);
    EXPECT_STREQ("backup BIOS", card(3)->bootldr.backup_text);
    EXPECT_NE(std::string::npos,
              trace_text(slotwarden_vtrace_sm_dbg).find("Failed to check for backup IMG6 loaded condition (no answer)"));
    EXPECT_EQ(-1, timer_left_ms(3));
}

// GET_FPD_INFO -> WAIT_FPD_DEV_READY -> ... through the machine, with the device busy.
TEST_F(Hooks, DeviceBusyWaitsGiveEveryVisitTheFullRetriesAndGetFpdInfoReadsAgain) {
    // Two instances, so flash access is set up for 0 and 1 on the first pass, and the last line of
    // the test expects no further setup.
    card(27)->iofpga_inst_count = 2;
    // The version-reading double now answers each read with a queued busy event.
    fakes.read_result = Fakes::READ_BUSY;
    force_state(27, slotwarden_fsm_state_READ_IDPROM);
    // This runs the machine at once, through the EID parsing to the version read. The busy answer
    // is still queued when the call returns, so the drain further down moves the card into the
    // wait.
    ASSERT_EQ(0, slotwarden_fsm_schedule_on_ev_idprom_available(sm(27)->machine));
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), fakes.spiflash_init);
    EXPECT_EQ(1, sm(27)->fpd_eid_parsed);
    EXPECT_EQ(std::vector<uint32_t>{27}, fakes.read_versions);
    drain();
    EXPECT_EQ(slotwarden_fsm_state_WAIT_FPD_DEV_READY, state(27));
    for (int visit = 0; visit < 2; visit++) {
        SCOPED_TRACE(visit);
        // Entries 1 to 30 each arm 2 s, so one visit lasts 60 s. The last advance_s brings entry
        // 31, the new read and the first entry of the next visit, all in one drain.
        for (int i = 0; i < 30; i++) {
            ASSERT_EQ(2000, timer_left_ms(27)) << i;
            advance_s(2);
        }
        // The 31st entry gives up and the card reads the versions again: still busy, so a new wait.
        EXPECT_EQ(size_t(visit + 2), fakes.read_versions.size());
        EXPECT_EQ(slotwarden_fsm_state_WAIT_FPD_DEV_READY, state(27));
        // 1 and not 31: the count starts over for a new visit, and its first entry has already
        // counted itself.
        EXPECT_EQ(1u, sm(27)->fpd_dev_ready_retries);
    }
    EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_sm_err)
                                     .find("Timeout waiting for FPD device to be ready for access after 30 retries"));
    // The new answer is not seen at once. A version read happens when a visit gives up, so the
    // current visit's 30 waits must run out first.
    fakes.read_result = Fakes::READ_DONE;
    for (int i = 0; i < 30; i++) advance_s(2);
    // The versions are read; with no failure-logging connection yet the card waits for it.
    EXPECT_EQ(slotwarden_fsm_state_WAIT_OBFL_CONNECT, state(27));
    EXPECT_EQ(0u, sm(27)->fpd_dev_ready_retries);
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), fakes.spiflash_init);  // access is set up once
}

// A failed discovery must not hold the local card back: it ends in CARD_READY with fpd_eid_parsed
// at 0 and no version read, and the reason is kept in the event history.
TEST_F(Hooks, EidParsingFailureGoesToFpdInitFailedWithItsText) {
    fakes.discover_rc = 22;
    fakes.discover_err = "no inventory description";
    force_state(27, slotwarden_fsm_state_READ_IDPROM);
    ASSERT_EQ(0, slotwarden_fsm_schedule_on_ev_idprom_available(sm(27)->machine));
    drain();
    // Through FPD_INIT_FAILED: the local card goes on to READY without its FPDs.
    EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_sm_event).find("In transient state FPD_INIT_FAILED"));
    EXPECT_EQ(slotwarden_fsm_state_CARD_READY, state(27));
    EXPECT_EQ(0, sm(27)->fpd_eid_parsed);
    EXPECT_TRUE(fakes.read_versions.empty());
    const swd_card_sm_data_t *d = sm(27);
    bool found = false;
    // Walks the ring by hand because event_hist_texts returns names, not the text stored with an
    // event. The index wraps at SWD_EVENT_HIST_SIZE, and equal first and next mean an empty ring.
    for (uint32_t i = d->event_hist_first; i != d->event_hist_next; i = (i + 1) % SWD_EVENT_HIST_SIZE)
        found |= d->event_hist[i].event == slotwarden_fsm_event_ev_parse_fpd_eid_error &&
                 std::string(d->event_hist[i].text) == "FPD EID parsing failed: no inventory description";
    EXPECT_TRUE(found);
}

// With nothing to register the done event is posted on the first entry. With one acknowledgement
// missing the wait takes 180 steps of 1 s and then gives up.
TEST_F(Hooks, EidRegistrationWaitsOneSecondStepsThenTimesOut) {
    // No FPD: done at once.
    force_state(3, slotwarden_fsm_state_REGISTER_FPD_EID);
    enter(3, slotwarden_fsm_state_WAIT_FPD_EID_REG, swd_fsm_wait_fpd_eid_reg_st_entry_hndlr);
    drain();
    // Slot 3's history is empty before this entry, since force_state records nothing, so the first
    // record is the handler's.
    EXPECT_EQ("Eev_fpd_eid_reg_done", event_hist_texts(3).front());

    // Two FPDs, the second never acknowledged.
    card(27)->fpd_count = 2;
    card(27)->fpd[0].eid_registered = 1;
    force_state(27, slotwarden_fsm_state_REGISTER_FPD_EID);
    enter(27, slotwarden_fsm_state_WAIT_FPD_EID_REG, swd_fsm_wait_fpd_eid_reg_st_entry_hndlr);
    // The time left is checked before each step, which proves that all 180 waits are armed again
    // at a full second. The last step ends the wait.
    for (int i = 0; i < 180; i++) {
        ASSERT_EQ(1000, timer_left_ms(27)) << i;
        advance_s(1);
    }
    EXPECT_EQ(slotwarden_fsm_state_CARD_READY, state(27));  // through FPD_INIT_FAILED
    EXPECT_EQ(0u, sm(27)->fpd_eid_reg_retries);  // left the wait: a later one has its full budget
}

// Two polling waits in a row: one until all FPDs are ready, one until there is a node id. The
// driver init comes after both.
TEST_F(Hooks, DataInitPollsUntilEveryFpdIsReadyAndNodeIdWaitsForTheAddress) {
    card(27)->fpd_count = 2;
    card(27)->fpd[0].init_state = SWD_FPD_INIT_READY;
    force_state(27, slotwarden_fsm_state_FPD_DATA_INIT);
    enter(27, slotwarden_fsm_state_WAIT_FPD_DATA_INIT, swd_fsm_wait_fpd_data_init_st_entry_hndlr);
    // The second FPD keeps its zeroed init state, so one ready FPD out of two does not end the
    // wait, however often it is polled.
    advance_s(1);
    advance_s(1);
    EXPECT_EQ(slotwarden_fsm_state_WAIT_FPD_DATA_INIT, state(27));
    // Setting the state triggers nothing by itself; the next one-second poll picks it up.
    card(27)->fpd[1].init_state = SWD_FPD_INIT_READY;
    advance_s(1);
    // No node id yet: WAIT_VALID_NODEID polls each second until there is one.
    EXPECT_EQ(slotwarden_fsm_state_WAIT_VALID_NODEID, state(27));
    advance_s(1);
    EXPECT_EQ(slotwarden_fsm_state_WAIT_VALID_NODEID, state(27));
    // Like the FPD state, this is noticed at the next poll, after which the card passes through
    // FPD_DRV_INIT without a further wait.
    swd_cb.nodeid_valid = 1;
    advance_s(1);
    // FPD_DRV_INIT, then READY for the local card.
    EXPECT_EQ(slotwarden_fsm_state_CARD_READY, state(27));
    EXPECT_EQ(std::vector<uint32_t>{27}, fakes.drv_init);
    EXPECT_EQ(1, sm(27)->fpd_drv_init_done);
}

// The driver init runs on the first entry. A later entry sets the init states back instead, so the
// two FPDs begin in different states to reach both trace messages.
TEST_F(Hooks, DriverInitOnceThenLaterEntriesResetTheInitStates) {
    card(3)->fpd_count = 2;
    snprintf(card(3)->fpd[0].name, sizeof card(3)->fpd[0].name, "IOFPGA");
    snprintf(card(3)->fpd[1].name, sizeof card(3)->fpd[1].name, "BIOS");
    card(3)->fpd[0].init_state = SWD_FPD_INIT_READY;
    card(3)->fpd[1].init_state = SWD_FPD_DRV_INIT_DONE;
    enter(3, slotwarden_fsm_state_FPD_DRV_INIT, swd_fsm_fpd_drv_init_st_entry_hndlr, true);
    EXPECT_EQ(std::vector<uint32_t>{3}, fakes.drv_init);
    // The double does not touch the FPDs, so an unchanged state shows that the first entry itself
    // resets nothing.
    EXPECT_EQ(SWD_FPD_INIT_READY, card(3)->fpd[0].init_state);
    enter(3, slotwarden_fsm_state_FPD_DRV_INIT, swd_fsm_fpd_drv_init_st_entry_hndlr, true);
    EXPECT_EQ(1u, fakes.drv_init.size());
    EXPECT_EQ(SWD_FPD_DRV_INIT_DONE, card(3)->fpd[0].init_state);
    const std::string t = trace_text(slotwarden_vtrace_sm_dbg);
    // The 1 in the message is the old value, SWD_FPD_INIT_READY, which FPD 0 kept from before the
    // first entry.
    EXPECT_NE(std::string::npos, t.find("Reset IOFPGA FPD driver init state to SWD_FPD_DRV_INIT_DONE from state = 1"));
    EXPECT_NE(std::string::npos, t.find("BIOS FPD driver init state already set to SWD_FPD_DRV_INIT_DONE"));
}

// The record comes from a weak double, so this holds as long as the real failure-logging client is
// not linked in.
TEST_F(Hooks, ObflInitRegistersTheSlot) {
    enter(3, slotwarden_fsm_state_OBFL_INIT, swd_fsm_obfl_init_st_entry_hndlr, true);
    EXPECT_EQ(std::vector<uint32_t>{3}, fakes.obfl_registered);
}

} // namespace

namespace {

// A line card seen present by the master, booting to READY through the machine: the timeouts its
// states arm, the events it records and the one notice its clients get.
TEST_F(Hooks, LineCardFromPresenceToReady) {
    // The client is there from the start, so a notice sent too early would show up in the count at
    // the end.
    with_client();
    sm(3)->oir_event_type = SWD_OIR_DISCOVERED;  // as the present action records it
    rack_db->slot[3].present = 0;
    // Bit 3 of the mask is slot 3. No drain is needed before the checks: when the call returns the
    // card is already in WAIT_FIRST_EVENT.
    swd_post_present_events(1u << 3);
    EXPECT_EQ(slotwarden_fsm_state_WAIT_FIRST_EVENT, state(3));
    EXPECT_EQ(300000, timer_left_ms(3));
    // One boot event: how it is posted, the state it must lead to and the time its timer must then
    // show, with -1 for no timer.
    struct Step {
        int (*post)(slotwarden_fsm *, int, int);
        uint32_t st;
        int64_t timer_ms;
    } steps[] = {
        {slotwarden_fsm_asynchronous_schedule_on_ev_dm1_power_up_ok, slotwarden_fsm_state_CARD_POWERED_ON, -1},
        {slotwarden_fsm_asynchronous_schedule_on_ev_bootldr_started, slotwarden_fsm_state_BOOTLDR_STARTED, 200000},
        {slotwarden_fsm_asynchronous_schedule_on_ev_boot_kernel, slotwarden_fsm_state_BOOTING_YSM_IMAGE, 250000},
        {slotwarden_fsm_asynchronous_schedule_on_ev_host_os_started, slotwarden_fsm_state_HOST_OS_RUNNING, -1},
        {slotwarden_fsm_asynchronous_schedule_on_ev_card_info_synced, slotwarden_fsm_state_CARD_READY, -1},
    };
    for (const Step &s : steps) {
        // Ten seconds pass before each event, less than any timeout in the table. Full values such
        // as 250000 therefore mean a freshly armed timer, since one left running from the state
        // before would show less.
        advance_s(10);
        ASSERT_EQ(0, s.post(sm(3)->machine, 0, 3));
        // The asynchronous post just queues the event; the state changes here.
        drain();
        EXPECT_EQ(s.st, state(3));
        EXPECT_EQ(s.timer_ms, timer_left_ms(3)) << slotwarden_fsm_get_state_name(s.st);
    }
    // The card was announced once, when READY came: the initial notice carries its state.
    ASSERT_EQ(1u, fakes.oir_sent.size());
    EXPECT_EQ(uint32_t(EV_INSERTED), fakes.oir_sent[0].kind);
    EXPECT_EQ(3u, fakes.oir_sent[0].slot);
    EXPECT_EQ(1, sm(3)->initial_notif_sent);
    EXPECT_EQ(1u, sm(3)->notif_hist_count);
    // The last record is a transition and not an event: the card passed through the transient
    // OIR_INSERT_NOTIF on its way to CARD_READY, and that is where the notice was sent.
    EXPECT_EQ((std::vector<std::string>{"Eev_present", "Eev_dm1_power_up_ok", "Eev_bootldr_started", "Eev_boot_kernel",
                                        "Eev_host_os_started", "Eev_card_info_synced", "Ttr_oir_insert_notif_to_card_ready"}),
              event_hist_texts(3));
    EXPECT_EQ(0u, sm(3)->recovery_reset_count);
}

} // namespace
