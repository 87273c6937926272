// External alarm-contact configuration against the management agent stand-in: commits fill the
// pin table, validation refuses changed entries and pins that do not exist, a closed session is
// restarted on the main loop's timers, and the 1RU alarm interrupt reports configured pins.
#include <future>
#include <thread>

#include "fakes.h"
#include "halvorn_irq.h"
#include "levm.h"
#include "odl.h"

namespace {

using halvorn::irq::alarm_pin;

// The daemon's main loop, on a thread of its own for the whole program.
levm_t *alarm_main_loop() {
    static levm_t *loop = [] {
        levm_t *l = levm_create("main", 0);
        std::thread([l] { levm_block(l); }).detach();
        return l;
    }();
    return loop;
}

// Until everything queued on the main loop so far has run.
void drain_main_loop() {
    for (int i = 0; i < 3; i++) {
        std::promise<void> p;
        auto *pp = &p;
        levm_delayed_ev_item_enqueue(alarm_main_loop(), [](void *a) { static_cast<std::promise<void> *>(a)->set_value(); }, pp);
        p.get_future().wait();
    }
}

constexpr uint32_t kAlarmNs = 0x45f8ca9d;

class ExtAlarmTest : public HalvornTest {
protected:
    void SetUp() override {
        HalvornTest::SetUp();
        swd_cb.main_levm = alarm_main_loop();
        static bool started = [] {
            // From a thread other than the loop's, as the base board's interrupt thread calls them.
            EXPECT_EQ(0, swd_halvorn_ext_alm_mgmtdb_init());
            EXPECT_EQ(0, swd_halvorn_ext_alm_validate_init());
            return true;
        }();
        (void)started;
        drain_main_loop();
        commit({});
    }
    int commit(std::vector<odl_conf_leaf_t> leaves, std::string *why = nullptr) {
        char text[256] = "";
        const int rc = odl_drive_commit(kAlarmNs, leaves.data(), leaves.size(), text, sizeof text, 10000);
        drain_main_loop();
        if (why) *why = text;
        return rc;
    }
};

TEST_F(ExtAlarmTest, HandleCreatedOnTheMainLoopWithItsServiceName) {
    char names[8][64];
    ASSERT_GE(odl_drive_handles(names, 8), 1u);
    bool found = false;
    for (size_t i = 0; i < std::min<size_t>(8, odl_drive_handles(nullptr, 0)); i++) found |= std::string(names[i]) == "swd_alm_conf_";
    EXPECT_TRUE(found);
}

TEST_F(ExtAlarmTest, CommitsFillThePinTable) {
    const std::string long_desc(100, 'd');
    ASSERT_EQ(0, commit({{"/alarm-contact-config/alarm-contact[0]/num", "0"},
                         {"/alarm-contact-config/alarm-contact[0]/desc", "door"},
                         {"/alarm-contact-config/alarm-contact[0]/severity", "2"},
                         {"/alarm-contact-config/alarm-contact[1]/num", "2"},
                         {"/alarm-contact-config/alarm-contact[1]/desc", long_desc.c_str()},
                         {"/alarm-contact-config/alarm-contact[2]/num", "3"},
                         {"/alarm-contact-config/alarm-contact[2]/severity", "9"}})); // left out
    struct { uint32_t pin; uint8_t configured, severity; std::string desc; } want[] = {
        {0, 1, 2, "door"}, {1, 0, 0, ""}, {2, 1, 0, std::string(79, 'd')}, {3, 0, 0, ""}};
    for (auto &w : want) {
        const auto p = alarm_pin(w.pin);
        EXPECT_EQ(w.configured, p.configured) << w.pin;
        EXPECT_EQ(w.severity, p.severity) << w.pin;
        EXPECT_EQ(w.desc, p.desc) << w.pin;
    }
    EXPECT_FALSE(alarm_pin(7).configured); // outside the table: nothing

    // A whole new configuration: pins no longer in it are unconfigured.
    ASSERT_EQ(0, commit({{"/alarm-contact-config/alarm-contact[0]/num", "1"}}));
    EXPECT_FALSE(alarm_pin(0).configured);
    EXPECT_TRUE(alarm_pin(1).configured);

    // A failed read keeps the entries read before it and clears the rest.
    odl_drive_fail_next("kvs:/alarm-contact-config/alarm-contact[1]/desc");
    ASSERT_EQ(0, commit({{"/alarm-contact-config/alarm-contact[0]/num", "1"},
                         {"/alarm-contact-config/alarm-contact[1]/num", "3"},
                         {"/alarm-contact-config/alarm-contact[1]/desc", "x"}}));
    EXPECT_TRUE(alarm_pin(1).configured);
    EXPECT_FALSE(alarm_pin(3).configured);
}

TEST_F(ExtAlarmTest, ValidationRefusesChangedEntriesAndMissingPins) {
    ASSERT_EQ(0, commit({{"/alarm-contact-config/alarm-contact[0]/num", "1"},
                         {"/alarm-contact-config/alarm-contact[0]/desc", "a"}}));
    struct Row {
        std::vector<odl_conf_leaf_t> leaves;
        int rc;
        const char *why;
    } rows[] = {
        // Adding another pin passes; changing pin 1's entry is refused, exact text with its blank.
        {{{"/alarm-contact-config/alarm-contact[0]/num", "1"}, {"/alarm-contact-config/alarm-contact[0]/desc", "a"},
          {"/alarm-contact-config/alarm-contact[1]/num", "2"}}, 0, ""},
        {{{"/alarm-contact-config/alarm-contact[0]/num", "1"}, {"/alarm-contact-config/alarm-contact[0]/desc", "b"},
          {"/alarm-contact-config/alarm-contact[1]/num", "2"}}, -1,
         "CONFIG ERR: config not supported. Please clear the alarm if active and then remove the config, alarm-contact for pin#1 "},
        {{{"/alarm-contact-config/alarm-contact[0]/num", "1"}, {"/alarm-contact-config/alarm-contact[0]/desc", "a"},
          {"/alarm-contact-config/alarm-contact[1]/num", "9"}}, -1, "CONFIG ERR: alarm-contact pin#9 does not exist, pins are 0-3 "},
    };
    for (auto &r : rows) {
        std::string why;
        EXPECT_EQ(r.rc, commit(r.leaves, &why));
        EXPECT_EQ(r.why, why);
    }
    EXPECT_TRUE(alarm_pin(2).configured); // from the accepted commit only
    char desc[8];
    ASSERT_EQ(0, odl_drive_get(kAlarmNs, "/alarm-contact-config/alarm-contact[0]/desc", desc, sizeof desc));
    EXPECT_STREQ("a", desc); // the refused change never reached the database
}

TEST_F(ExtAlarmTest, ClosedOrUnusableSessionIsRestartedAndTheAnswerStands) {
    ASSERT_EQ(0, commit({{"/alarm-contact-config/alarm-contact[0]/num", "1"}}));
    const std::vector<odl_conf_leaf_t> change = {{"/alarm-contact-config/alarm-contact[0]/num", "1"},
                                                 {"/alarm-contact-config/alarm-contact[0]/desc", "new"}};
    std::string why;
    odl_drive_drop_session();
    drain_main_loop();
    EXPECT_EQ(-1, commit(change, &why));
    EXPECT_NE(std::string::npos, why.find("pin#1 ")) << why;
    odl_drive_rivet_unusable(2);
    EXPECT_EQ(-1, commit(change, &why));
    EXPECT_NE(std::string::npos, why.find("pin#1 ")) << why;
    odl_drive_rivet_unusable(0);
}

TEST_F(ExtAlarmTest, AlarmInterruptsReportConfiguredPinsToTheFaultManager) {
    ASSERT_EQ(0, commit({{"/alarm-contact-config/alarm-contact[0]/num", "0"},
                         {"/alarm-contact-config/alarm-contact[0]/desc", "door"},
                         {"/alarm-contact-config/alarm-contact[0]/severity", "2"},
                         {"/alarm-contact-config/alarm-contact[1]/num", "1"},
                         {"/alarm-contact-config/alarm-contact[1]/desc", "fan"},
                         {"/alarm-contact-config/alarm-contact[1]/severity", "3"}}));
    local_card_info.board_type = 0x60020206;
    fake::reg(0x100, 1) = 0x800;
    fake::reg(0x128, 1) = 0x31; // input 0 cleared, input 1 raised
    halvorn::irq::one_ru_base_irq(&local_card_info, 1, 1);
    EXPECT_EQ((std::vector<std::string>{"ext 1 0 2 door", "ext 2 1 3 fan"}), fake::irq.events);
    ASSERT_EQ(2u, fake::syslog.size());
    EXPECT_NE(std::string::npos, fake::syslog[0].find("(Pin#0 External Alarm Cleared)")) << fake::syslog[0];
    EXPECT_NE(std::string::npos, fake::syslog[1].find("(Pin:#1 External Alarm Declared)")) << fake::syslog[1];
}

} // namespace
