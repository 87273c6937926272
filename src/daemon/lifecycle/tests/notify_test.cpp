// Client notifications, the card-information record and the notification and OIR rings.
#include <cstring>
#include <string>
#include <thread>

#include "lifecycle_fixture.h"

namespace {

// Checks how card events become client notices and how card records are packed into messages and
// read back. The set-up builds a rack with line cards in slots 0, 5 and 6 and the local RP in slot
// 27, marks the line cards as identified and sets the presence map. The tests then call the
// notification functions directly and read the results from the recorded sends, the card's
// last_card_event, its notification ring and the rack's OIR ring. These records live in shared
// globals, so a test that sends several notices clears the recorded sends or looks only at the
// newest one.
class Notify : public LifecycleTest {
protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        make_rack({{27, SWD_CARD_TYPE_RP}, {0, SWD_CARD_TYPE_LC}, {5, SWD_CARD_TYPE_LC}, {6, SWD_CARD_TYPE_LC}});
        // Only a non-null handle matters here, so the fixture's own address serves. With a null
        // handle a notice is kept in the card record but not sent.
        swd_cb.rack_server_hdl = this;
        // 0x61 is bits 0, 5 and 6, matching the line cards above, and bit 27 is the local card.
        swd_cb.card_presence_map = 0x61 | (1u << 27);
        // State changes are not sent for a card whose idprom_read is 0, so each line card starts
        // as already read. Tests that need the other case clear the flag themselves.
        for (uint32_t s : {0u, 5u, 6u}) {
            card(s)->idprom_read = 1;
            rack_db->slot[s].present = 1;
            snprintf(card(s)->pid, sizeof card(s)->pid, "8800-LC-%u", s);
        }
    }
    // The value-initialised event leaves the requester fields empty, and snprintf cuts a long text
    // to its field. Reason 100 is the default that tests compare against or ignore.
    swd_card_event_t ev(uint32_t code, const char *text = "") {
        swd_card_event_t e{};
        e.event = code;
        e.reason = 100;
        snprintf(e.text, sizeof e.text, "%s", text);
        return e;
    }
    // Keeps the order of sending, so comparing with a list checks both who was told and in what
    // order. The list grows until a test clears fakes.oir_sent.
    std::vector<void *> receivers() {
        std::vector<void *> out;
        for (const Sent &s : fakes.oir_sent) out.push_back(s.client);
        return out;
    }
};

// A client's mask selects the kinds it gets: mask 1 admits EV_INSERTED only, mask 3 adds
// EV_REMOVED, and 0x1f admits all four kinds tried here. The unregistered client has the full mask
// too, yet is expected in no list, so registration is checked apart from the mask.
TEST_F(Notify, ClientMasksSelectTheKinds) {
    FakeClient *m1 = add_client(0, 27, 1, 10);
    FakeClient *m3 = add_client(1, 27, 3, 11);
    FakeClient *all = add_client(2, 27, 0x1f, 12);
    add_client(3, 27, 0x1f, 13, false);  // not registered for OIR information
    struct Case {
        uint32_t kind;
        std::vector<void *> want;
    } cases[] = {{EV_INSERTED, {m1, m3, all}}, {EV_REMOVED, {m3, all}}, {EV_STATE_CHANGE, {all}}, {EV_RESET_NOTIF, {all}}};
    for (const Case &c : cases) {
        fakes.oir_sent.clear();
        swd_card_event_t e = ev(2, "x");
        swd_notify_oir_event(card(6), 2, c.kind, &e);
        EXPECT_EQ(c.want, receivers()) << "kind " << c.kind;
        for (const Sent &s : fakes.oir_sent) {
            EXPECT_EQ(2u, s.trigger);
            EXPECT_EQ(6u, s.slot);
            EXPECT_EQ(0x61u | (1u << 27), s.presence_map);
        }
        // The history lists who was sent to, in order, and the description.
        const swd_card_sm_data_t *d = sm(6);
        // notif_hist_next is the place of the next write, so the newest record is one before it.
        // Adding the size first keeps the index valid when next is 0: the result is then the last
        // place of the ring.
        const swd_notif_hist_rec_t &r = d->notif_hist[(d->notif_hist_next + SWD_NOTIF_HIST_SIZE - 1) % SWD_NOTIF_HIST_SIZE];
        EXPECT_EQ(c.kind, r.notif_type);
        ASSERT_EQ(c.want.size(), r.num_clients);
        for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(c.want[i], r.clients[i].client_hdl);
    }
    // The ring began empty, so records 0 to 3 follow the order of the cases. Record 0 is the
    // insertion and record 2 the state change, whose description also names event code 2 as
    // POWERED_ON.
    const swd_notif_hist_rec_t &r = sm(6)->notif_hist[0];
    EXPECT_STREQ("EV_INSERTED event: x", r.desc);
    EXPECT_STREQ("client0 (PID=1000)", r.clients[0].name);
    EXPECT_STREQ("EV_STATE_CHANGE event:POWERED_ON 'x'", sm(6)->notif_hist[2].desc);
    // The sends were cleared at the start of each case, so entry 0 belongs to the last one,
    // EV_RESET_NOTIF. Only the client with mask 0x1f and xid 12 got that.
    EXPECT_EQ(12u, fakes.oir_sent[0].xid);
}

// A client in slot 5 is skipped when the event is code 3 for slot 5 itself, whether it comes as a
// removal or as a state change. Code 2 for its own slot, or code 3 for slot 6, still reaches it.
// The client in slot 0 is told even of its own card's removal, as the last case shows.
TEST_F(Notify, AClientIsNotToldThatItsOwnCardWentDownExceptOnSlotZero) {
    FakeClient *on5 = add_client(0, 5, 0x1f, 1);
    FakeClient *on0 = add_client(1, 0, 0x1f, 2);
    struct Case {
        uint32_t slot, kind, code;
        std::vector<void *> want;
    } cases[] = {
        {5, EV_REMOVED, 3, {on0}},       {5, EV_STATE_CHANGE, 3, {on0}}, {5, EV_STATE_CHANGE, 2, {on5, on0}},
        {6, EV_REMOVED, 3, {on5, on0}},  {0, EV_REMOVED, 3, {on5, on0}},
    };
    for (const Case &c : cases) {
        fakes.oir_sent.clear();
        swd_card_event_t e = ev(c.code);
        swd_notify_oir_event(card(c.slot), 2, c.kind, &e);
        EXPECT_EQ(c.want, receivers()) << "slot " << c.slot << " kind " << c.kind << " event " << c.code;
    }
}

// With became_master set and an empty presence map, a state change updates last_card_event but is
// neither sent nor added to the ring. The kept event is what a client receives later in its
// initial list.
TEST_F(Notify, BeforeTheFirstPresenceMapTheMasterOnlyKeepsTheEvent) {
    add_client(0, 27, 0x1f, 1);
    swd_cb.became_master = 1;
    swd_cb.card_presence_map = 0;
    const uint32_t hist = sm(5)->notif_hist_count;
    swd_fsm_notify_state_change(card(5), 2, 100, "card powered-on");
    EXPECT_TRUE(fakes.oir_sent.empty());
    EXPECT_EQ(hist, sm(5)->notif_hist_count);
    EXPECT_EQ(2u, card(5)->last_card_event.event);
    EXPECT_STREQ("card powered-on", card(5)->last_card_event.text);
    // A removal is not held back.
    swd_card_event_t gone = ev(3);
    swd_notify_oir_event(card(6), 2, EV_REMOVED, &gone);
    EXPECT_EQ(1u, fakes.oir_sent.size());

    // Once the map is there, a registering client gets the kept event in the initial list.
    swd_cb.card_presence_map = 0x61;
    vidl_oir_info info;
    vidl_oir_info_entry entries[SWD_MAX_SLOTS];
    vidl_iofpga_info iofpga[SWD_MAX_SLOTS][SWD_IOFPGA_INST_MAX];
    // The map was set without bit 27, yet the message must show it, so the local card's bit is
    // added on the way. The entry for slot 5 is reported as EV_INSERTED although the kept event
    // came from a state change; its code 2 and text are carried over unchanged.
    swd_send_initial_oir_info(&info, entries, iofpga);
    EXPECT_EQ(1u, info.trigger);
    ASSERT_EQ(3u, info.entries_count);
    EXPECT_EQ(0x61u | (1u << 27), info.presence_map);
    const vidl_oir_info_entry &e5 = entries[1];
    EXPECT_EQ(5u, e5.cardinfo.slot);
    EXPECT_EQ(uint32_t(EV_INSERTED), e5.event);
    EXPECT_EQ(2u, e5.card_event);
    EXPECT_STREQ("card powered-on", e5.text);
    EXPECT_STREQ("8800-LC-5", e5.cardinfo.pid);
}

// Walks one client through removal, discovery and insertion, in that order, because the later
// checks count on it: discovery relies on slot 6 still having no IDPROM, and the OIR ring must
// hold just these three notices at the end.
TEST_F(Notify, InitialNoticesForDiscoveredAndRemovedCards) {
    add_client(0, 27, 0x1f, 1);
    // Removed before its IDPROM was read: EV_REMOVED, event 3, no text.
    card(6)->idprom_read = 0;
    swd_notify_initial_card_state(card(6), SWD_OIR_REMOVED, 1, nullptr);
    ASSERT_EQ(1u, fakes.oir_sent.size());
    EXPECT_EQ(uint32_t(EV_REMOVED), fakes.oir_sent[0].kind);
    EXPECT_EQ(3u, fakes.oir_sent[0].card_event);
    EXPECT_EQ("<none>", fakes.oir_sent[0].text);
    // Discovered before its IDPROM: a placeholder IDPROM and the UNKNOWN text.
    swd_notify_initial_card_state(card(6), SWD_OIR_DISCOVERED, 2, nullptr);
    EXPECT_EQ(1, card(6)->idprom_read);
    EXPECT_STREQ("UNKNOWN", card(6)->pid);
    EXPECT_EQ("Initial discovered state: POWERED_ON with UNKNOWN card type", fakes.oir_sent.back().text);
    // Card information that came before presence: announced as booted, reason HW_OTHER, once.
    card(5)->hw_state_ok = 1;
    swd_notify_initial_card_state(card(5), SWD_OIR_INSERTED, 2, "up");
    EXPECT_EQ(1u, fakes.oir_sent.back().card_event);
    EXPECT_EQ("Initial discovered state: BOOTED (card ok) - 'up'", fakes.oir_sent.back().text);
    EXPECT_EQ(100u, card(5)->last_card_event.reason);
    EXPECT_EQ(0, card(5)->hw_state_ok);
    // Unknown OIR type: nothing.
    const size_t n = fakes.oir_sent.size();
    swd_notify_initial_card_state(card(5), 9, 2, nullptr);
    EXPECT_EQ(n, fakes.oir_sent.size());
    // Each notice went into the rack's OIR ring, readable under its lock.
    swd_oir_hist_rec_t recs[8];
    ASSERT_EQ(3u, swd_oir_hist_read(recs, 8));
    EXPECT_EQ(uint32_t(SWD_OIR_REMOVED), recs[0].event);
    EXPECT_EQ(uint32_t(SWD_OIR_INSERTED), recs[2].event);
    EXPECT_EQ(5u, recs[2].slot);
    // Without the rack-scope service, the notice is only kept.
    swd_cb.rack_server_hdl = nullptr;
    swd_notify_initial_card_state(card(0), SWD_OIR_DISCOVERED, 2, nullptr);
    EXPECT_EQ(n, fakes.oir_sent.size());
    EXPECT_EQ(2u, card(0)->last_card_event.event);
}

// The two notices differ in what they need: without an IDPROM the state change is dropped, while
// the reset record still goes out. The 40-character requester is cut to 31 characters, and the
// requester name fits whole.
TEST_F(Notify, ResetRecordAndStateChangeNeedTheirInputs) {
    add_client(0, 27, 0x1f, 1);
    card(5)->idprom_read = 0;
    swd_fsm_notify_state_change(card(5), 2, 100, "card powered-on");
    EXPECT_TRUE(fakes.oir_sent.empty());
    swd_fsm_notify_reset_record(card(5), "0/RP0/CPU0-with-a-location-text-too-long", "reimage_chassis_tool", "reload");
    ASSERT_EQ(1u, fakes.oir_sent.size());
    EXPECT_EQ(uint32_t(EV_RESET_NOTIF), fakes.oir_sent[0].kind);
    EXPECT_EQ(105u, card(5)->last_card_event.event);
    EXPECT_EQ(255u, card(5)->last_card_event.reason);
    EXPECT_EQ(31u, strlen(card(5)->last_card_event.requester));
    EXPECT_STREQ("reimage_chassis_tool", card(5)->last_card_event.requester_name);
}

// One place of the ring stays free, so that equal first and next indexes mean empty, and 63
// records are readable. The 64th add, n63, therefore pushes out n0 and leaves n1 as the oldest.
// notif_hist_count is a running total and does not stop at the ring's capacity. The add with a
// null description must be accepted and push out n1 in turn.
TEST_F(Notify, NotificationRingDropsTheOldestAndCountsEveryRecord) {
    swd_card_sm_data_t *d = sm(5);
    for (int i = 0; i < 64; i++) swd_notif_hist_add(d, EV_STATE_CHANGE, 2, std::string("n").append(std::to_string(i)).c_str(), 0, nullptr);
    EXPECT_EQ(63u, swd_notif_hist_readable(d));
    EXPECT_EQ(64u, d->notif_hist_count);
    EXPECT_STREQ("n1", d->notif_hist[d->notif_hist_first].desc);
    swd_notif_hist_add(d, EV_STATE_CHANGE, 2, nullptr, 0, nullptr);
    EXPECT_STREQ("n2", d->notif_hist[d->notif_hist_first].desc);
    EXPECT_EQ(65u, d->notif_hist_count);
}

// Four threads post 200 events each to one card. All 800 must be counted while only the newest 63
// stay readable. A lost update of the ring's indexes or total would show up in these numbers.
TEST_F(Notify, NotificationRingStaysBoundedAndInOrderUnderConcurrentPosting) {
    add_client(0, 27, 0x1f, 1);
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([this, t] {
            for (int i = 0; i < kEach; i++) {
                // The text carries thread and sequence number, such as "2:17", so that a surviving
                // record can be traced to its sender.
                swd_card_event_t e = ev(2, (std::to_string(t) + ":" + std::to_string(i)).c_str());
                swd_notify_oir_event(card(5), 2, EV_STATE_CHANGE, &e);
            }
        });
    for (auto &t : ts) t.join();
    const swd_card_sm_data_t *d = sm(5);
    EXPECT_EQ(uint32_t(kThreads * kEach), d->notif_hist_count);
    ASSERT_EQ(63u, swd_notif_hist_readable(d));
    // Threads may interleave freely, but within one thread the numbers must rise from the oldest
    // record to the newest. Starting at -1 lets number 0 pass the comparison. The ring is read
    // without a lock because the writers have been joined.
    int last[kThreads] = {-1, -1, -1, -1};
    for (uint32_t i = d->notif_hist_first; i != d->notif_hist_next; i = (i + 1) % SWD_NOTIF_HIST_SIZE) {
        const swd_notif_hist_rec_t &r = d->notif_hist[i];
        int t = -1, n = -1;
        ASSERT_EQ(2, sscanf(r.desc, "EV_STATE_CHANGE event:POWERED_ON '%d:%d'", &t, &n)) << r.desc;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_GT(n, last[t]) << "thread " << t;
        last[t] = n;
        EXPECT_EQ(1u, r.num_clients);
    }
}

// Builds the message three times: from a bare record, from one with IDPROM and boot loader version
// filled in, and from one with unterminated texts. Fields without data must have their presence
// bit clear, and missing names read UNKNOWN.
TEST_F(Notify, CardInfoIsBuiltFromTheCardRecord) {
    static iofpga_hal_vft_t table{};
    table.iofpga_hal_get_inst_count = [] { return 2u; };
    // iofpga_hal is global, so the test's table is put in only around the build. It is taken out
    // before the checks because a failing ASSERT returns at once and would leave the table in
    // place for later tests.
    iofpga_hal_vft_t *saved = iofpga_hal;
    iofpga_hal = &table;
    swd_card_info_t *c = card(5);
    // The upper 16 bits are the major version and the lower 16 the minor: 0x00030007 gives 3 and
    // 7.
    c->hw_version = 0x00030007;
    c->pid[0] = '\0';
    c->idprom_read = 0;
    c->iofpga[0].revision = 0x105;
    snprintf(c->iofpga[0].name, sizeof c->iofpga[0].name, "CPU-IOFPGA");
    vidl_cardinfo m;
    vidl_iofpga_info io[SWD_IOFPGA_INST_MAX];
    swd_build_cardinfo_msg(c, &m, io);
    iofpga_hal = saved;
    EXPECT_STREQ("UNKNOWN", m.pid);
    EXPECT_EQ(3u, m.hw_ver_major);
    EXPECT_EQ(7u, m.hw_ver_minor);
    EXPECT_FALSE(vidl_bit_test(m.present, VIDL_CARDINFO_IDPROM_BIT));
    EXPECT_FALSE(vidl_bit_test(m.present, VIDL_CARDINFO_BOOTLOADER_VER_BIT));
    EXPECT_FALSE(vidl_bit_test(m.present, VIDL_CARDINFO_SPARE_12_BIT));
    ASSERT_EQ(2u, m.iofpga_count);
    EXPECT_STREQ("CPU-IOFPGA", m.iofpga[0].name);
    EXPECT_EQ(0x105u, m.iofpga[0].version);
    EXPECT_STREQ("UNKNOWN", m.iofpga[1].name);
    c->idprom_read = 1;
    c->bootldr.version = 9;
    swd_build_cardinfo_msg(c, &m, nullptr);
    // Compares addresses, not contents: the message points into the card record's raw_idprom, so
    // the record must outlive the message.
    EXPECT_EQ(c->raw_idprom, m.idprom);
    EXPECT_EQ(676u, m.idprom_len);
    EXPECT_EQ(9u, m.bootloader_ver);
    // Texts that fill their field to the last byte are cut there, never read past.
    memset(c->pid, 'P', sizeof c->pid);
    memset(c->serial_num, 'S', sizeof c->serial_num);
    memset(c->iofpga[0].name, 'N', sizeof c->iofpga[0].name);
    iofpga_hal = &table;
    swd_build_cardinfo_msg(c, &m, io);
    iofpga_hal = saved;
    EXPECT_EQ(std::string(sizeof c->pid - 1, 'P'), m.pid);
    EXPECT_EQ(std::string(sizeof c->serial_num - 1, 'S'), m.serial);
    EXPECT_EQ(std::string(sizeof c->iofpga[0].name - 1, 'N'), m.iofpga[0].name);
}

// Feeds a message whose stated sizes and texts do not match the card record's fields. The parser
// must take a field only when its presence bit is set, copy no more than was sent, and cut texts
// to fit.
TEST_F(Notify, ReceivedCardInfoIsBoundedByWhatItCarries) {
    swd_card_info_t *c = card(6);
    c->idprom_read = 0;
    rack_db->slot[6].present = 0;
    rack_db->presence = 0;
    // A peer that states more IDPROM than it sends, and over-long texts.
    uint8_t short_image[10];
    memset(short_image, 0xAB, sizeof short_image);
    uint8_t mac[3] = {1, 2, 3};
    char long_name[64], long_pid[64], long_serial[64];
    memset(long_name, 'N', sizeof long_name - 1);
    long_name[63] = '\0';
    memset(long_pid, 'P', sizeof long_pid - 1);
    long_pid[63] = '\0';
    memset(long_serial, 'S', sizeof long_serial - 1);
    long_serial[63] = '\0';
    vidl_iofpga_info io[6]{};
    io[0].name = long_name;
    vidl_bit_set(io[0].present, VIDL_IOFPGA_INFO_NAME_BIT);
    io[0].version = 0x200;
    vidl_bit_set(io[0].present, VIDL_IOFPGA_INFO_VERSION_BIT);
    io[1].version = 0x999;  // no name: skipped whole
    vidl_bit_set(io[1].present, VIDL_IOFPGA_INFO_VERSION_BIT);
    vidl_cardinfo m{};
    auto set = [&m](unsigned bit) { vidl_bit_set(m.present, bit); };
    m.idprom = short_image;
    m.idprom_size = sizeof short_image;
    // States 676 bytes while only 10 are supplied, so the smaller number has to win.
    m.idprom_len = 676;
    set(VIDL_CARDINFO_IDPROM_BIT);
    set(VIDL_CARDINFO_IDPROM_LEN_BIT);
    m.pid = long_pid;
    set(VIDL_CARDINFO_PID_BIT);
    m.serial = long_serial;
    set(VIDL_CARDINFO_SERIAL_BIT);
    m.mac_start = mac;
    m.mac_start_size = sizeof mac;
    set(VIDL_CARDINFO_MAC_START_BIT);
    m.hw_ver_major = 4;  // without its minor: not taken
    set(VIDL_CARDINFO_HW_VER_MAJOR_BIT);
    m.iofpga = io;
    m.iofpga_count = 6;
    set(VIDL_CARDINFO_IOFPGA_BIT);
    m.role = 2;
    set(VIDL_CARDINFO_ROLE_BIT);
    // Old contents that must not survive: byte 9 is the last one received (0xAB), and byte 10 must
    // read 0 rather than 0x11.
    memset(c->raw_idprom, 0x11, sizeof c->raw_idprom);
    c->hw_version = 0x10002;
    swd_parse_cardinfo_msg(c, &m);
    EXPECT_EQ(0xAB, c->raw_idprom[9]);
    EXPECT_EQ(0, c->raw_idprom[10]);
    EXPECT_EQ(1, c->idprom_read);
    // Parsing an IDPROM also marks the slot in the rack's presence word, here bit 6, and sets
    // hw_state_ok for the later presence notice.
    EXPECT_EQ(1u << 6, rack_db->presence);
    EXPECT_EQ(1, c->hw_state_ok);
    EXPECT_EQ(18u, strlen(c->pid));
    EXPECT_EQ(11u, strlen(c->serial_num));
    EXPECT_EQ(31u, strlen(c->iofpga[0].name));
    EXPECT_EQ(0x200u, c->iofpga[0].revision);
    EXPECT_EQ(0u, c->iofpga[1].revision);
    // The major version came without its minor, so the old 0x10002 stays whole instead of being
    // half replaced.
    EXPECT_EQ(0x10002u, c->hw_version);
    EXPECT_EQ(3, c->mac_start[2]);
    EXPECT_EQ(0, c->mac_start[3]);
    EXPECT_EQ(2u, c->hw_arb_role);
    // A record with nothing in it changes nothing.
    vidl_cardinfo empty{};
    // Copies the whole record, so that the comparison also catches a change to flags or fields
    // that no single check names.
    swd_card_info_t before = *c;
    swd_parse_cardinfo_msg(c, &empty);
    EXPECT_EQ(0, memcmp(&before, c, sizeof before));
}

// The call's map decides, not the presence word: slot 5 is shown and not yet present, so its
// machine leaves IDLE. Slot 6 is already present, slot 9 has no card, and slot 0 is only in the
// word. The states are read without drain(), so the transition must happen within the call.
TEST_F(Notify, PresentEventsOnlyForSlotsTheMapShowsThatAreNotPresentYet) {
    for (uint32_t s : {0u, 5u, 6u}) rack_db->slot[s].present = 0;
    rack_db->slot[6].present = 1;     // already known
    rack_db->presence = 1u << 0;      // slot 0 left: its bit is still in the word, not in the map
    swd_post_present_events((1u << 5) | (1u << 6) | (1u << 9));  // slot 9: no card
    EXPECT_EQ(slotwarden_fsm_state_WAIT_FIRST_EVENT, state(5));
    EXPECT_EQ(1, rack_db->slot[5].present);
    EXPECT_EQ(slotwarden_fsm_state_IDLE, state(6));
    EXPECT_EQ(slotwarden_fsm_state_IDLE, state(0));
    EXPECT_EQ(0, rack_db->slot[0].present);
    EXPECT_EQ(0, rack_db->slot[9].present);
    EXPECT_EQ(1u << 0, rack_db->presence);
    // Entering WAIT_FIRST_EVENT starts the state timer with 300 seconds, and the clock has not
    // moved since.
    EXPECT_EQ(300000, timer_left_ms(5));
}

// The registrations sit in their own table, apart from the OIR clients. Two widely spaced entries
// show that gaps are skipped, and each notice carries the xid of its own entry, in table order.
TEST_F(Notify, HwArbitrationNoticeGoesToEveryRegistration) {
    int a, b;
    swd_cb.hw_arb_notif[3] = {&a, 30};
    swd_cb.hw_arb_notif[70] = {&b, 70};
    swd_notify_hw_arb_change(card(5));
    EXPECT_EQ((std::vector<std::pair<void *, uint32_t>>{{&a, 30}, {&b, 70}}), fakes.hw_arb_sent);
}

// A presence change goes into the ring of a card with a read IDPROM, described by that card's last
// event text. Slot 6 has no IDPROM and gets no record. Only the one client passed is stored, and
// the next entry's handle stays null.
TEST_F(Notify, PresenceChangeIsRecordedForEveryKnownCard) {
    swd_notif_client_t list[2]{};
    list[0].client_hdl = this;
    snprintf(list[0].name, sizeof list[0].name, "tool (PID=1)");
    card(5)->last_card_event = ev(2, "kept");
    card(6)->idprom_read = 0;
    swd_record_presence_change(list, 1);
    const swd_notif_hist_rec_t &r = sm(5)->notif_hist[0];
    EXPECT_EQ(1u, sm(5)->notif_hist_count);
    EXPECT_EQ(2u, r.notif_type);
    EXPECT_STREQ("kept", r.desc);
    ASSERT_EQ(1u, r.num_clients);
    EXPECT_STREQ("tool (PID=1)", r.clients[0].name);
    EXPECT_EQ(nullptr, r.clients[1].client_hdl);
    EXPECT_EQ(0u, sm(6)->notif_hist_count);
}

} // namespace
