// OK and Fail LED states per rule set (chassis group and supply family), the debounce of unforced
// updates, and an update from another thread handed to the plug-in's loop.
#include "psu_fixture.h"

#include <cstdlib>

#include "psu_part2.h"

namespace {

// Drives the LED update of supply 0 through its rule sets and checks the states left in the LED
// records. The fixture puts the supply into a known healthy state with blank LED records; a test
// then changes status words, flags or the input reading, calls halvorn_psu_plugin_sync_led_state
// and reads the values back. Its second argument forces the result out at once, while 0 leaves it
// to the debounce, which counts in the record's poll_tick. The last test has no such preparation:
// it lets the plug-in's own thread build the records and calls the update from outside.
class PsuLeds : public PsuChassis {
protected:
    void SetUp() override {
        PsuChassis::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so without this check the
        // plug-in would start on a half-built chassis.
        if (HasFatalFailure()) return;
        start_plugin();
    }
    // Supply 0 with an OK and a Fail LED record, words clear, input and output OK.
    psu_pem_info_t &supply(uint32_t chassis, uint32_t fru) {
        ctx_.pd_chassis_type = chassis;
        psu_pem_info_t &m = pem(0);
        // The supply owns this array through a plain pointer, so the old one is freed before its
        // replacement, and the count is set along with the pointer.
        std::free(m.sensors[PSU_SENSOR_LED]);
        // Zeroed memory matters: a value still 0 after an update means that the rules left that
        // LED alone, and the debounce count starts from 0.
        auto *leds = static_cast<psu_sensor_info_t *>(std::calloc(2, sizeof(psu_sensor_info_t)));
        std::snprintf(leds[0].name, sizeof leds[0].name, "PM OK LED");
        std::snprintf(leds[1].name, sizeof leds[1].name, "PM Fail LED");
        m.sensors[PSU_SENSOR_LED] = leds, m.sensor_cnt[PSU_SENSOR_LED] = 2;
        m.fru_type = fru, m.vendor = 0, m.dc = 0, m.standby = 0, m.input_ok = m.output_ok = 1;
        m.faults = m.hw_events = m.warnings = m.misc = 0;
        return m;
    }
    // The supply's "Input Voltage" record holding a reading (or none).
    void input_reading(psu_pem_info_t &m, int32_t mv, bool read = true) {
        std::free(m.sensors[PSU_SENSOR_VOLT]);
        auto *v = static_cast<psu_sensor_info_t *>(std::calloc(1, sizeof(psu_sensor_info_t)));
        std::snprintf(v->name, sizeof v->name, "Input Voltage");
        // A zero last_status marks a record that exists but has no reading yet, which differs from
        // having no record.
        v->value = mv, v->last_status = read ? 16 : 0;
        m.sensors[PSU_SENSOR_VOLT] = v, m.sensor_cnt[PSU_SENSOR_VOLT] = 1;
    }
    // Index 0 is the OK LED and 1 the Fail LED, in the order supply() creates them.
    int led(uint32_t i) { return pem(0).sensors[PSU_SENSOR_LED][i].value; }
};

// These three go into the chassis type, the two below into the FRU type. The daxel rows run on
// kFourSlot, so there the supply family alone makes the difference from the default rows.
constexpr uint32_t kFourSlot = 0x60010100, kLumbo = 0x60010103, kMirrow = 0x60010206;
constexpr uint32_t kPlain = 0xab010100, kDaxel = 0xab010200;
// Negative, so they can't be mistaken for a reading in the table, where 0 is a real reading of
// zero.
constexpr int kVoltNone = -1, kVoltUnread = -2;

struct LedCase {
    const char *what;
    uint32_t chassis, fru;
    uint32_t hw, fault, warn, misc;
    uint8_t standby, input_ok, dc;
    int32_t input_mv; // kVoltNone: no voltage records; kVoltUnread: a record never read
    int ok, fail;     // 0: not touched
};

// On mirrow the input voltage decides only when no fault or warning does: a fault gives 1/6 even
// without a voltage record, while a clean supply without one stays at 0/0. The dc flag selects the
// limits: 40000 mV counts as lost on AC, yet 36000 mV is merely low on DC.
const LedCase kLedCases[] = {
    {"default: all well", kFourSlot, kPlain, 0, 0, 0, 0, 0, 1, 0, 0, 2, 0},
    {"default: standby", kFourSlot, kPlain, 0, 0, 0, 0, 1, 1, 0, 0, 3, 0},
    {"default: power not good", kFourSlot, kPlain, 0x40, 0, 0, 0, 0, 1, 0, 0, 4, 0},
    {"default: over-temperature", kFourSlot, kPlain, 0, 0x1000, 0, 0, 0, 1, 0, 0, 4, 0},
    {"default: read error alone is no fault", kFourSlot, kPlain, 0, 0x8000000, 0, 0, 0, 1, 0, 0, 2, 0},
    {"default: fan warning", kFourSlot, kPlain, 0, 0, 0, 0x100, 0, 1, 0, 0, 5, 0},
    {"daxel: all well", kFourSlot, kDaxel, 0, 0, 0, 0, 0, 1, 0, 0, 2, 1},
    {"daxel: standby", kFourSlot, kDaxel, 0, 0, 0, 0, 1, 1, 0, 0, 3, 1},
    {"daxel: unit off", kFourSlot, kDaxel, 0x8, 0, 0, 0, 0, 1, 0, 0, 1, 1},
    {"daxel: output OV", kFourSlot, kDaxel, 0, 0x400, 0, 0, 0, 1, 0, 0, 1, 4},
    {"daxel: fan warning", kFourSlot, kDaxel, 0, 0, 0, 0x100, 0, 1, 0, 0, 2, 5},
    {"daxel: input fault", kFourSlot, kDaxel, 0, 0x40000, 0, 0, 0, 1, 0, 0, 1, 5},
    {"lumbo: fan fault keeps OK", kLumbo, kPlain, 0, 0x100, 0, 0, 0, 1, 0, 0, 2, 4},
    {"lumbo: other fault", kLumbo, kPlain, 0, 0x200, 0, 0, 0, 1, 0, 0, 3, 4},
    {"lumbo: input not OK", kLumbo, kPlain, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1},
    {"lumbo: warning", kLumbo, kPlain, 0, 0, 1, 0, 0, 1, 0, 0, 2, 5},
    {"lumbo: standby", kLumbo, kPlain, 0, 0, 0, 0, 1, 1, 0, 0, 3, 1},
    {"mirrow: fault", kMirrow, kPlain, 0, 0x20000, 0, 0, 0, 1, 0, kVoltNone, 1, 6},
    {"mirrow: warning", kMirrow, kPlain, 0, 0, 0x400, 0, 0, 1, 0, 230000, 5, 1},
    {"mirrow: PEC warning alone", kMirrow, kPlain, 0, 0, 0x8, 0, 0, 1, 0, 230000, 2, 1},
    {"mirrow: no voltage records keep the LEDs", kMirrow, kPlain, 0, 0, 0, 0, 0, 1, 0, kVoltNone, 0, 0},
    {"mirrow: input not read yet", kMirrow, kPlain, 0, 0, 0, 0, 0, 1, 0, kVoltUnread, 2, 1},
    {"mirrow: AC normal", kMirrow, kPlain, 0, 0, 0, 0, 0, 1, 0, 230000, 2, 1},
    {"mirrow: AC lost", kMirrow, kPlain, 0, 0, 0, 0, 0, 1, 0, 40000, 1, 6},
    {"mirrow: AC low", kMirrow, kPlain, 0, 0, 0, 0, 0, 1, 0, 60000, 5, 1},
    {"mirrow: AC low edge is normal", kMirrow, kPlain, 0, 0, 0, 0, 0, 1, 0, 70000, 2, 1},
    {"mirrow: AC high", kMirrow, kPlain, 0, 0, 0, 0, 0, 1, 0, 280000, 5, 1},
    {"mirrow: AC over the range", kMirrow, kPlain, 0, 0, 0, 0, 0, 1, 0, 320000, 4, 7},
    {"mirrow: DC lost", kMirrow, kPlain, 0, 0, 0, 0, 0, 1, 1, 30000, 1, 6},
    {"mirrow: DC low", kMirrow, kPlain, 0, 0, 0, 0, 0, 1, 1, 36000, 5, 1},
    {"mirrow: DC normal", kMirrow, kPlain, 0, 0, 0, 0, 0, 1, 1, 48000, 2, 1},
};

TEST_F(PsuLeds, StatePerRuleSet) {
    for (const LedCase &c : kLedCases) {
        SCOPED_TRACE(c.what);
        psu_pem_info_t &m = supply(c.chassis, c.fru);
        m.hw_events = c.hw, m.faults = c.fault, m.warnings = c.warn, m.misc = c.misc;
        m.standby = c.standby, m.input_ok = c.input_ok, m.dc = c.dc;
        // supply() doesn't touch the voltage records, so the previous row's must go here. The
        // pointer is cleared because input_reading() frees it again.
        std::free(m.sensors[PSU_SENSOR_VOLT]);
        m.sensors[PSU_SENSOR_VOLT] = nullptr, m.sensor_cnt[PSU_SENSOR_VOLT] = 0;
        if (c.input_mv != kVoltNone) input_reading(m, c.input_mv == kVoltUnread ? 0 : c.input_mv, c.input_mv != kVoltUnread);
        // The result is 2 even for the row whose LEDs both stay at 0, so it doesn't count changes.
        EXPECT_EQ(2, halvorn_psu_plugin_sync_led_state(0, 1));
        EXPECT_EQ(c.ok, led(0));
        EXPECT_EQ(c.fail, led(1));
    }
}

// Outside the named groups a Fail LED is no LED type the rules know.
TEST_F(PsuLeds, FailLedOutsideTheGroupsIsInvalid) {
    supply(kFourSlot, kPlain).faults = 0x1000;
    halvorn_psu_plugin_sync_led_state(0, 1);
    EXPECT_EQ(0, led(1));
    EXPECT_NE(std::string::npos, ring(psu_cb.tr_info).find("invalid LED type: PM Fail LED"));
}

// Unforced: a new state shows on the twelfth update that computes it; a return to the shown state
// in between starts the count again. Forced: at once.
TEST_F(PsuLeds, UnforcedChangesShowAfterAMinuteOfUpdates) {
    psu_pem_info_t &m = supply(kFourSlot, kPlain);
    // Forced, to have state 2 showing before the debounce is tried.
    halvorn_psu_plugin_sync_led_state(0, 1);
    ASSERT_EQ(2, led(0));
    m.faults = 0x1000;
    // Five updates towards state 4, then one that computes the shown state 2, which must discard
    // those five.
    for (int i = 0; i < 5; ++i) halvorn_psu_plugin_sync_led_state(0, 0);
    m.faults = 0;
    halvorn_psu_plugin_sync_led_state(0, 0);
    m.faults = 0x1000;
    // Had the earlier five still counted, the change would show at i = 7, since 5 + 7 = 12; the
    // assertion inside the loop would catch it.
    for (int i = 1; i <= 11; ++i) {
        halvorn_psu_plugin_sync_led_state(0, 0);
        ASSERT_EQ(2, led(0)) << i;
    }
    halvorn_psu_plugin_sync_led_state(0, 0);
    EXPECT_EQ(4, led(0));
    // Showing the new state clears the count, so the next change needs its own twelve updates.
    EXPECT_EQ(0u, pem(0).sensors[PSU_SENSOR_LED][0].poll_tick);
    m.faults = 0;
    halvorn_psu_plugin_sync_led_state(0, 0);
    EXPECT_EQ(4, led(0));
    // The unforced update just before has begun a count towards state 2; forcing shows that state
    // and also clears the count.
    halvorn_psu_plugin_sync_led_state(0, 1);
    EXPECT_EQ(2, led(0));
    EXPECT_EQ(0u, pem(0).sensors[PSU_SENSOR_LED][0].poll_tick);
}

// No LED records: nothing looked at.
TEST_F(PsuLeds, SupplyWithoutLedRecords) {
    psu_pem_info_t &m = supply(kFourSlot, kPlain);
    std::free(m.sensors[PSU_SENSOR_LED]);
    // Pointer and count are cleared together, so nothing can index the freed array.
    m.sensors[PSU_SENSOR_LED] = nullptr, m.sensor_cnt[PSU_SENSOR_LED] = 0;
    EXPECT_EQ(0, halvorn_psu_plugin_sync_led_state(0, 1));
    EXPECT_NE(std::string::npos, ring(psu_cb.tr_info).find("PEM[0] Sensor DB is not ready to use"));
    EXPECT_EQ(0, halvorn_psu_plugin_sync_led_state(9, 1));
}

// A forced update from another thread than the plug-in's (the upgrade thread's) runs on its loop.
class PsuLedsThread : public PsuChassis {};

TEST_F(PsuLedsThread, UpdateFromAnotherThreadRunsOnTheLoop) {
    start_thread(1);
    ctx_.ops->nodeid_ready_notif(&ctx_, 1);
    // The inventory flag is set while the plug-in's thread is running, hence the atomic read; the
    // LED records are looked at only once it is seen.
    ASSERT_TRUE(wait_for([&] { return (__atomic_load_n(&pem(0).flags, __ATOMIC_ACQUIRE) & PSU_F_PEM_INV) != 0; }));
    // Fatal, because the wait below reads the first LED record.
    ASSERT_GE(pem(0).sensor_cnt[PSU_SENSOR_LED], 1);
    EXPECT_EQ(0, halvorn_psu_plugin_sync_led_state(0, 1)); // queued: no record looked at here
    // The queued update finishes at some later time, so the value is polled instead of checked
    // once.
    EXPECT_TRUE(wait_for([&] { return __atomic_load_n(&pem(0).sensors[PSU_SENSOR_LED][0].value, __ATOMIC_ACQUIRE) == 2; }));
    stop_thread();
}

} // namespace
