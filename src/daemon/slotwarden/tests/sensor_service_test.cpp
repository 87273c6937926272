// The node-scope sensor service driven through the diagnostics-service stand-in, with a scripted
// sensor slot and ticks run by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "inv.h"
#include "levm.h"
#include "swd_hal.h"
#include "swd_records.h"
#include "swd_sensor_service.h"
#include "vdui.h"
#include "vtrace.h"

namespace {

swd_hal_vft_t svc_hal;
struct SvcMargin {
    std::string name;
    int direction, pct;
};
std::vector<SvcMargin> svc_margins;
// Returned by svc_set_sensor; a nonzero value makes a margin request fail at the hardware step.
// SetUp puts it back to 0.
int svc_margin_rc = 0;

// The call is recorded before the return code is looked at, so a margin that is made to fail still
// appears in svc_margins.
int svc_set_sensor(swd_sensor_ctx *r, uint32_t, int direction, swd_cb_t *, int pct) {
    svc_margins.push_back({r->name, direction, pct});
    return svc_margin_rc;
}
struct SvcReading {
    int rc;
    uint32_t value;
};
// The subtype is not part of the key, so two sensors with the same index in one test would share a
// reading.
std::map<uint16_t, SvcReading> svc_values;  // by EID index
unsigned svc_reads = 0;

// Failing reads count in svc_reads too. An index without an entry fails with 5, and *value is
// written only when the scripted code is 0, so after a failure the caller keeps whatever it had
// there.
int svc_get_sensor(swd_sensor_ctx *r, uint32_t, swd_cb_t *, uint32_t *value) {
    svc_reads++;
    inv_frwl_eid_t e;
    memcpy(&e, r->eid, sizeof e);
    auto it = svc_values.find(e.index);
    if (it == svc_values.end()) return 5;
    if (it->second.rc == 0) *value = it->second.value;
    return it->second.rc;
}

// The service accepts 8 in the type list. BadRequestsAreRefused passes kSvcSecond in its place to
// get a refusal.
const uint32_t kSvcTypes[] = {8}, kSvcSecond[] = {1};
const vdui_eid_register_req_t kSvcRegister{1, 1, kSvcTypes, 1, kSvcSecond};

// Builds the EID as a client sends it, with the local-card placeholder instead of a slot number.
// Type 6 and class 8 must stay equal to those in describe(), or the request would name a sensor
// other than the described one.
vdui_eid_t svc_eid(uint8_t subtype, uint16_t index) {
    vdui_eid_t e{};
    e.card = VDUI_EID_LOCAL_CARD;
    e.type = 6;
    e.cls = 8;
    e.subtype = subtype;
    e.index = index;
    return e;
}

// Tests that loop over cases call TearDown() and SetUp() by hand to give each case a fresh
// service. TearDown comes first because the framework has already run SetUp, and the framework's
// own TearDown then closes the last case.
class SensorServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        svc_hal = {};
        svc_hal.hal_get_sensor_value = reinterpret_cast<void *>(svc_get_sensor);
        svc_hal.hal_set_sensor_value = reinterpret_cast<void *>(svc_set_sensor);
        svc_margins.clear();
        svc_margin_rc = 0;
        local_card_info.board_type = 27000;
        swd_hal = &svc_hal;
        svc_values.clear();
        svc_reads = 0;
        inv_eid_table_clear();
        vdui_fake_reset();
        vdui_fake_set_inline(1);
        local_card_info.card_type = SWD_CARD_TYPE_LC;
        local_card_info.slot = 3;
        for (uint32_t i = 0; i < SWD_PWRDM_MAX; i++) local_card_info.pwrdm.entry[i].state = SWD_PWRDM_ON;
        inv_parser_hw_req_t req{INV_HW_TYPE_SC, 21005, 1, 2, "PQX7K-SC"};
        // The handle must be in local_card_info before the node setup below, so that the service
        // starts with a complete card description.
        inv_ = inv_parser_open_xml_file_v2(1, &req);
        ASSERT_NE(nullptr, inv_);
        local_card_info.inv_handle = inv_;
        loop_ = levm_create("sensor_service_test", 0);
        ASSERT_NE(nullptr, loop_);
        ASSERT_EQ(0, swd_vdui_node_setup(loop_));
    }
    void TearDown() override {
        // The service goes first, while its loop, the inventory handle and the scripted table are
        // still there. The global handle is cleared before the file is closed, so it does not
        // point at a closed one.
        swd_vdui_node_teardown();
        levm_destroy(loop_);
        local_card_info.inv_handle = nullptr;
        inv_parser_close_xml_file(inv_);
        inv_eid_table_clear();
        vdui_fake_reset();
        vdui_fake_set_inline(0);
    }
    // A sensor entry in the description; its reading comes from svc_values[index].
    void describe(uint8_t subtype, uint16_t index, const char *name, uint32_t min_low = 0, uint32_t min_high = ~0u,
                  uint16_t model = 0, uint32_t rov_data = 0) {
        inv_eid_t e{};
        e.type = 6;
        e.cls = 8;
        e.subtype = subtype;
        e.index = index;
        inv_eid_data_t d{};
        snprintf(d.name, sizeof d.name, "%s", name);
        d.min_low = min_low;
        d.min_high = min_high;
        // A model of 0 means the sensor carries no device data, just as rov_data 0 means it is not
        // an ROV sensor.
        if (model) {
            d.flags = INV_EID_FLAG_DEVDATA;
            d.hw_model = model;
        }
        if (rov_data) {
            // The flags are added with |= because a sensor may have device data as well.
            d.flags |= INV_EID_FLAG_ROVDATA | INV_EID_FLAG_ROV;
            d.rov_data = rov_data;
        }
        // A failed assertion here leaves only describe(); the calling test goes on.
        ASSERT_EQ(0, inv_eid_table_add(&e, &d));
    }
    // A connected, registered client polling the given EIDs every interval seconds.
    int client(const std::vector<vdui_eid_t> &eids, uint32_t interval = 1, uint32_t delta = 1) {
        // The answer count grows as clients register and configure, so clients made one after
        // another connect with different numbers.
        const int c = vdui_fake_connect(100 + long(vdui_fake_resp_count()));
        vdui_fake_register(c, &kSvcRegister);
        configure(c, eids, interval, delta);
        return c;
    }
    void configure(int c, const std::vector<vdui_eid_t> &eids, uint32_t interval, uint32_t delta) {
        // The request carries parallel lists, one interval and one delta for each EID, and their
        // lengths must match. It only points into these vectors, which live until this function
        // returns. An empty EID list gives three zero counts.
        std::vector<uint32_t> iv(eids.size(), interval), dv(eids.size(), delta);
        vdui_config_polling_t m{3, uint32_t(eids.size()), uint32_t(iv.size()), uint32_t(dv.size()), eids.data(),
                                iv.data(), dv.data()};
        vdui_fake_config_polling(c, &m);
    }
    static vdui_fake_resp_t last_resp() {
        vdui_fake_resp_t r{};
        // Takes the newest answer, so at least one request must have been answered before this is
        // called.
        vdui_fake_resp(vdui_fake_resp_count() - 1, &r);
        return r;
    }
    static std::vector<vdui_sensor_data_t> data(int c) {
        // The first call, without a buffer, gives the number of records and the second fills them
        // in. The result holds everything sent to the client so far, oldest first.
        std::vector<vdui_sensor_data_t> v(vdui_fake_data(c, nullptr, 0));
        vdui_fake_data(c, v.data(), unsigned(v.size()));
        return v;
    }
    // Ticks until the client has n records more, at most max ticks; how many ticks it took (-1: never).
    static int ticks_until_reported(int c, unsigned more, int max) {
        // Counting starts from what the client already has, so earlier records do not end the
        // wait.
        const size_t before = data(c).size();
        for (int i = 1; i <= max; i++) {
            swd_vdui_poll_tick();
            if (data(c).size() >= before + more) return i;
        }
        return -1;
    }
    inv_parser_hdl_t *inv_ = nullptr;
    levm_t *loop_ = nullptr;
};

TEST_F(SensorServiceTest, ClientReceivesReadingsAndRecordsStayPerClient) {
    describe(25, 1, "Inlet");
    svc_values[1] = {0, 41};
    const int c = client({svc_eid(25, 1)});
    EXPECT_EQ(0, last_resp().result);
    // A lone client is served on the very first tick.
    EXPECT_EQ(1, ticks_until_reported(c, 1, 20));
    auto d = data(c);
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ(41u, d[0].value);
    EXPECT_EQ(6u, d[0].report_type);
    EXPECT_EQ(3u, d[0].eid.card);  // the local slot in place of 0xFFFE
    EXPECT_TRUE(d[0].has_hw_event);
    EXPECT_EQ(0x10u, d[0].hw_event);
    EXPECT_EQ(9u, d[0].scale);
    // An unchanged value is not sent again.
    swd_vdui_poll_tick();
    // 41 against 41 is a change of 0, below the delta of 1.
    EXPECT_EQ(1u, data(c).size());
}

TEST_F(SensorServiceTest, OnePhysicalReadPerTickForEveryClient) {
    describe(29, 2, "P1V0");
    svc_values[2] = {0, 1000};
    std::vector<int> cs;
    for (int i = 0; i < 5; i++) cs.push_back(client({svc_eid(29, 2)}, 1, 1));
    // Staggered first polls: run until every client had its reading.
    for (int i = 0; i < 12; i++) swd_vdui_poll_tick();
    // One record each, although there were 12 ticks: the later polls found 1000 again.
    for (int c : cs) EXPECT_EQ(1u, data(c).size()) << c;
    // Cleared after the staggered start, so that the count below covers exactly one tick in which
    // all five clients are due.
    svc_reads = 0;
    svc_values[2] = {0, 1100};
    swd_vdui_poll_tick();
    EXPECT_EQ(1u, svc_reads);
    for (int c : cs) {
        ASSERT_EQ(2u, data(c).size()) << c;
        EXPECT_EQ(1100u, data(c)[1].value);
    }
}

TEST_F(SensorServiceTest, SharedReadingsFollowTheirSensorsAsClientsComeAndGo) {
    for (uint16_t i : {1, 2, 3}) describe(29, i, ("RAIL" + std::to_string(i)).c_str());
    svc_values = {{1, {0, 1000}}, {2, {0, 1800}}, {3, {0, 3300}}};
    const int a = client({svc_eid(29, 1), svc_eid(29, 2)});
    const int b = client({svc_eid(29, 2)});
    for (int i = 0; i < 12; i++) swd_vdui_poll_tick();
    // The newcomers' records may take the leaver's places in memory, for other sensors.
    vdui_fake_disconnect(a);
    const int c = client({svc_eid(29, 3), svc_eid(29, 1)});
    const int d = client({svc_eid(29, 2), svc_eid(29, 3)});
    for (int i = 0; i < 12; i++) swd_vdui_poll_tick();
    svc_values = {{1, {0, 1010}}, {2, {0, 1810}}, {3, {0, 3310}}};
    svc_reads = 0;
    swd_vdui_poll_tick();
    // The three remaining clients hold five records between them (one, two and two) for three
    // sensors, so a shared reading gives 3 reads, not 5.
    EXPECT_EQ(3u, svc_reads);
    // Later records overwrite earlier ones, leaving the last value for each index. Comparing whole
    // maps also catches a reading delivered under a sensor the client did not ask for.
    const auto latest = [](int client) {
        std::map<uint16_t, uint32_t> m;
        for (const auto &x : data(client)) m[x.eid.index] = x.value;
        return m;
    };
    EXPECT_EQ((std::map<uint16_t, uint32_t>{{2, 1810}}), latest(b));
    EXPECT_EQ((std::map<uint16_t, uint32_t>{{1, 1010}, {3, 3310}}), latest(c));
    EXPECT_EQ((std::map<uint16_t, uint32_t>{{2, 1810}, {3, 3310}}), latest(d));
}

TEST_F(SensorServiceTest, SixthClientIsDroppedButAnswered) {
    describe(25, 1, "Inlet");
    svc_values[1] = {0, 40};
    // Clients with an empty polling list still take up a place each.
    for (int i = 0; i < 5; i++) client({});
    const int sixth = vdui_fake_connect(999);
    vdui_fake_register(sixth, &kSvcRegister);
    // Registration is answered with success even here. The missing place shows only when polling
    // is configured: -1 for the request and 1 for its entry.
    EXPECT_EQ(0, last_resp().result);
    configure(sixth, {svc_eid(25, 1)}, 1, 1);
    EXPECT_EQ(-1, last_resp().result);
    EXPECT_EQ(1, last_resp().results[0]);
    for (int i = 0; i < 12; i++) swd_vdui_poll_tick();
    EXPECT_EQ(0u, vdui_fake_notify_count(sixth));
}

TEST_F(SensorServiceTest, BadRequestsAreRefused) {
    const int c = vdui_fake_connect(7);
    struct Case {
        const char *what;
        vdui_eid_register_req_t req;
    } regs[] = {
        {"no header", {0, 1, kSvcTypes, 1, kSvcSecond}},
        {"no type list", {1, 1, nullptr, 1, kSvcSecond}},
        {"wrong entity type", {1, 1, kSvcSecond, 1, kSvcSecond}},
    };
    for (const Case &k : regs) {
        vdui_fake_register(c, &k.req);
        EXPECT_EQ(-1, last_resp().result) << k.what;
    }
    const vdui_eid_t e = svc_eid(25, 1);
    const uint32_t one = 1;
    // One EID and one interval but no delta: lists of unequal length make the whole request fail.
    vdui_config_polling_t unequal{3, 1, 1, 0, &e, &one, nullptr};
    vdui_fake_config_polling(c, &unequal);
    EXPECT_EQ(-1, last_resp().result);
    // The counts decide, not the pointers. Three zero counts are a valid request with no per-entry
    // results, and it succeeds although no registration on this connection did.
    vdui_config_polling_t empty{3, 0, 0, 0, &e, &one, &one};
    vdui_fake_config_polling(c, &empty);
    EXPECT_EQ(0, last_resp().result);
    EXPECT_EQ(0u, last_resp().n);
    vdui_fake_config_polling(c, nullptr);
    EXPECT_EQ(-1, last_resp().result);
}

TEST_F(SensorServiceTest, SuspiciousTemperaturesNeedConfirmation) {
    struct Case {
        int32_t reading;
        int polls;  // the poll that reports it
    } cases[] = {{130, 16}, {-20, 61}};
    // The polls are counted from the change of reading: 130 is held back for 15 polls and reported
    // on the 16th, -20 is held back for 60 and reported on the 61st.
    for (const Case &k : cases) {
        TearDown();
        SetUp();
        describe(25, 1, "Hot");
        // A normal value has to be reported first, so that the wait measured below is the
        // confirmation and not the client's first poll.
        svc_values[1] = {0, 40};
        const int c = client({svc_eid(25, 1)});
        ASSERT_GT(ticks_until_reported(c, 1, 20), 0);
        svc_values[1] = {0, uint32_t(k.reading)};
        EXPECT_EQ(k.polls, ticks_until_reported(c, 1, 100)) << k.reading;
        // Readings travel as unsigned 32-bit values, so -20 arrives as 4294967276 and the
        // expectation is cast the same way.
        EXPECT_EQ(uint32_t(k.reading), data(c).back().value);
    }
}

TEST_F(SensorServiceTest, ReadFailuresAndZeroReadings) {
    describe(29, 1, "P0V9");
    describe(29, 2, "P3V3");
    describe(29, 3, "ZERO");
    // The two failure codes are reported differently: 22 sets hardware event 0x40 and no fault
    // flags, while 5 sets fault flag 0x800000.
    svc_values[1] = {22, 0};
    svc_values[2] = {5, 0};
    svc_values[3] = {0, 0};
    const int c = client({svc_eid(29, 1), svc_eid(29, 2), svc_eid(29, 3)});
    for (int i = 0; i < 10; i++) swd_vdui_poll_tick();
    std::map<uint16_t, vdui_sensor_data_t> last;
    for (const auto &d : data(c)) last[d.eid.index] = d;
    ASSERT_TRUE(last.count(1));
    EXPECT_EQ(0x40u, last[1].hw_event);
    EXPECT_FALSE(last[1].has_fault_flags);
    ASSERT_TRUE(last.count(2));
    EXPECT_EQ(0x800000u, last[2].fault_flags);
    // Zero readings of the first 8 polls are not reported; from the 9th they are.
    ASSERT_TRUE(last.count(3));
    EXPECT_EQ(0u, last[3].value);
    // In these tests list 2 of a client holds its subtype 29 sensors and list 1 its subtype 25
    // sensors. Comparing 5 bytes includes the terminator, so only the exact name matches.
    swd_sensor_ctx *r = swd_vdui_client_sensors(0, 2);
    while (r && memcmp(r->name, "ZERO", 5) != 0) r = r->next;
    ASSERT_NE(nullptr, r);
    EXPECT_GT(r->poll_count, 8);
}

TEST_F(SensorServiceTest, FailedNotificationIsSentAgain) {
    describe(29, 1, "P1V8");
    svc_values[1] = {0, 1800};
    const int c = client({svc_eid(29, 1)});
    // Set before the first tick, so the first send is the one that fails. The reading stays at
    // 1800, and an unchanged value is not normally sent again; it arrives only if the failed send
    // was not counted as reported.
    vdui_fake_fail_sends(c, 1);
    for (int i = 0; i < 12 && vdui_fake_notify_count(c) == 0; i++) swd_vdui_poll_tick();
    ASSERT_EQ(1u, vdui_fake_notify_count(c));
    EXPECT_EQ(1800u, data(c)[0].value);
}

TEST_F(SensorServiceTest, ReRegistrationResumesAndDisconnectFreesRecords) {
    describe(29, 1, "P1V8");
    svc_values[1] = {0, 1800};
    const int c = client({svc_eid(29, 1)});
    // Unregistering stops the notifications but keeps the connection and its sensor records, so
    // registering again needs no new polling configuration.
    vdui_fake_unregister(c);
    for (int i = 0; i < 12; i++) swd_vdui_poll_tick();
    EXPECT_EQ(0u, vdui_fake_notify_count(c));  // polled, not sent
    vdui_fake_register(c, &kSvcRegister);
    EXPECT_EQ(0, last_resp().result);
    // A change of 10 is above the delta, so the next tick has something to send.
    svc_values[1] = {0, 1790};
    swd_vdui_poll_tick();
    EXPECT_EQ(1u, vdui_fake_notify_count(c));
    // Gone between two ticks: its records go with it.
    vdui_fake_disconnect(c);
    EXPECT_EQ(nullptr, swd_vdui_client_sensors(0, 2));
    // This tick runs with no records left and must cope with the empty lists.
    swd_vdui_poll_tick();
}

TEST_F(SensorServiceTest, MarginEntriesAreCheckedOneByOne) {
    describe(29, 1, "P1V0");
    const int c = client({svc_eid(29, 1)});
    const vdui_eid_t e = svc_eid(29, 1);
    // Operations 8, 9 and 10 become hardware directions 1, 2 and 3. Result 2 marks a bad
    // percentage or an unknown operation, such as 6 for operation 8, 0 for operation 9, or
    // operation 11; result 3 marks an entry without an EID.
    struct Case {
        uint32_t op, pct;
        uint8_t has_eid;
        int32_t result;
        int direction;  // of the hardware call, 0: none
    } cases[] = {
        {8, 5, 1, 0, 1}, {8, 6, 1, 2, 0}, {9, 1, 1, 0, 2}, {9, 0, 1, 2, 0},
        {10, 0, 1, 0, 3},  // a reset needs no percent
        {11, 1, 1, 2, 0}, {8, 1, 0, 3, 0},
    };
    std::vector<vdui_sensor_info_entry_t> entries;
    for (const Case &k : cases) entries.push_back({k.op, k.has_eid, e, k.pct});
    vdui_set_sensor_info_t m{uint32_t(entries.size()), entries.data()};
    vdui_fake_set_sensor_info(c, &m);
    const vdui_fake_resp_t r = last_resp();
    ASSERT_STREQ("set_sensor_info", r.kind);
    // Refused entries do not fail the answer as a whole; only their own results show it.
    EXPECT_EQ(0, r.result);
    std::vector<int> directions;
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(cases[i].result, r.results[i]) << i;
        if (cases[i].direction) directions.push_back(cases[i].direction);
    }
    // Three entries pass the checks, and the refused ones must not have reached the hardware at
    // all.
    ASSERT_EQ(directions.size(), svc_margins.size());
    for (size_t i = 0; i < directions.size(); i++) EXPECT_EQ(directions[i], svc_margins[i].direction) << i;
    EXPECT_EQ(0, svc_margins.back().pct);  // reset
    // A failed hardware call: result 9, the whole answer -1.
    svc_margin_rc = 5;
    vdui_sensor_info_entry_t up{8, 1, e, 2};
    vdui_set_sensor_info_t one{1, &up};
    vdui_fake_set_sensor_info(c, &one);
    EXPECT_EQ(-1, last_resp().result);
    EXPECT_EQ(9, last_resp().results[0]);
}

TEST_F(SensorServiceTest, MarginWithoutRegisteredClientKeepsNoRecords) {
    const int c = vdui_fake_connect(5);
    vdui_sensor_info_entry_t up{8, 1, svc_eid(29, 1), 2};
    vdui_set_sensor_info_t m{1, &up};
    vdui_fake_set_sensor_info(c, &m);
    EXPECT_EQ(-1, last_resp().result);
    // The same entry result as for a client without a place. The request must also leave nothing
    // behind: no hardware call and no sensor record.
    EXPECT_EQ(1, last_resp().results[0]);
    EXPECT_TRUE(svc_margins.empty());
    EXPECT_EQ(nullptr, swd_vdui_client_sensors(0, 2));
}

TEST_F(SensorServiceTest, TestValueOverridesAndPausesPolling) {
    describe(29, 1, "P5V0");
    svc_values[1] = {0, 1000};
    const int c = client({svc_eid(29, 1)});
    ASSERT_GT(ticks_until_reported(c, 1, 12), 0);
    svc_reads = 0;
    // The argument packs two numbers: the low byte 0x0A is the pause of 10 ticks, and the bits
    // above it, 0x01F4, are the value 500.
    vdui_test_oper_t t{11, 1, svc_eid(29, 1), 0x01F40A, 0, 0, 0};
    vdui_fake_run_test_oper(c, &t);
    EXPECT_EQ(0, last_resp().result);
    EXPECT_EQ(0, last_resp().test.result);
    // The override reaches the client with the request itself; no tick has run since.
    EXPECT_EQ(500u, data(c).back().value);
    for (int i = 0; i < 10; i++) swd_vdui_poll_tick();
    EXPECT_EQ(0u, svc_reads);  // paused for 10 ticks
    swd_vdui_poll_tick();
    EXPECT_EQ(1u, svc_reads);
}

TEST_F(SensorServiceTest, SliceRovMarginStoresOrAppliesAndReapplies) {
    struct Case {
        uint32_t board;
        bool applied;
    } cases[] = {{27000, false}, {27044, true}};
    for (const Case &k : cases) {
        TearDown();
        SetUp();
        // Set after SetUp, which puts the board type back to 27000.
        local_card_info.board_type = k.board;
        describe(29, 1, "JER0-VDDC", 0, ~0u, 0, 0x5);
        describe(29, 2, "JER1-VDDC", 0, ~0u, 0, 0x5);
        describe(29, 3, "JER1-VDDC-NEW", 0, ~0u, 0, 0x5);
        const int c = client({svc_eid(29, 1), svc_eid(29, 2)});
        // The EID names JER0-VDDC, yet the margin lands on JER1-VDDC: the slice number picks the
        // rail. The 7 % would be refused in a margin request, where 6 already is.
        vdui_test_oper_t t{13, 1, svc_eid(29, 1), 0, 8, 7, 1};  // up 7 %, slice 1
        vdui_fake_run_test_oper(c, &t);
        EXPECT_EQ(0, last_resp().test.result) << k.board;
        swd_sensor_ctx *r = swd_vdui_client_sensors(0, 2);
        while (r && strcmp(r->name, "JER1-VDDC") != 0) r = r->next;
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(1u, r->rov_pending);
        // Stored as the hardware direction 1, not as the operation number 8 from the request.
        EXPECT_EQ(1u, r->rov_op);
        EXPECT_EQ(7u, r->rov_pct);
        // Applied at once, without the percent check, only on the listed boards.
        ASSERT_EQ(k.applied ? 1u : 0u, svc_margins.size()) << k.board;
        if (k.applied) {
            EXPECT_EQ("JER1-VDDC", svc_margins[0].name);
            EXPECT_EQ(7, svc_margins[0].pct);
        }
        // A newly described ROV sensor asks the requesting client to re-apply.
        configure(c, {svc_eid(29, 3)}, 1, 1);
        EXPECT_EQ(1u, vdui_fake_reapply_count(c)) << k.board;
    }
}

TEST_F(SensorServiceTest, Board27012PowerDomain2TemperaturesSettleBeforeReporting) {
    local_card_info.board_type = 27012;
    describe(25, 1, "Kastor-0 Temp");
    describe(25, 2, "Inlet");
    svc_values[1] = {0, 12};  // close to the start value: no plausibility confirmation on top
    svc_values[2] = {0, 11};
    const int c = client({svc_eid(25, 1), svc_eid(25, 2)});
    auto last_of = [&](uint16_t index) {
        // 0 stands for "nothing reported yet", which works because no scripted reading here is 0.
        uint32_t v = 0;
        for (const auto &d : data(c))
            if (d.eid.index == index) v = d.value;
        return v;
    };
    int ticks = 0;
    while (last_of(1) == 0 && ticks < 100) swd_vdui_poll_tick(), ticks++;
    swd_sensor_ctx *r = swd_vdui_client_sensors(0, 1);
    while (r && strcmp(r->name, "Kastor-0 Temp") != 0) r = r->next;
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(66, r->poll_count);  // held back for the first 65 polls
    EXPECT_EQ(11u, last_of(2));    // other sensors are not
    // Power domain 2 goes off and comes back: 29 more polls are held back after it returns.
    local_card_info.pwrdm.entry[2].state = SWD_PWRDM_OFF;
    for (int i = 0; i < 3; i++) swd_vdui_poll_tick();
    local_card_info.pwrdm.entry[2].state = SWD_PWRDM_ON;
    // Inlet stays at 11 and has nothing new to send, so the next record must come from the
    // held-back sensor. The size is taken after the power-off ticks, so the loop counts only polls
    // since the domain returned.
    svc_values[1] = {0, 20};
    const size_t before = data(c).size();
    int back = 0;
    while (data(c).size() == before && back < 100) swd_vdui_poll_tick(), back++;
    EXPECT_EQ(30, back);
    EXPECT_EQ(20u, last_of(1));
    // The record is the same one as before the outage; its flag is cleared again once reporting
    // has resumed.
    EXPECT_EQ(0u, r->dm2_flag);
}

TEST_F(SensorServiceTest, Board27065OpensTheBusPathBeforeItsStandbyRails) {
    // All three conditions are needed: board 27065, model 118 and one of the two listed rail
    // names. Each of the last three cases breaks exactly one of them.
    struct Case {
        uint32_t board;
        uint16_t model;
        const char *name;
        bool opens;
    } cases[] = {
        {27065, 118, "P3V3_STDBY_RP", true}, {27065, 118, "P12V_LC_A", true},
        {27065, 110, "P3V3_STDBY_RP", false}, {27065, 118, "P1V0", false}, {27000, 118, "P3V3_STDBY_RP", false},
    };
    for (const Case &k : cases) {
        TearDown();
        SetUp();
        local_card_info.board_type = k.board;
        describe(29, 1, k.name, 0, ~0u, k.model);
        svc_values[1] = {0, 3300};
        client({svc_eid(29, 1)});
        // Counts the trace lines that the setup of the bus path leaves. SetUp does not empty the
        // trace buffer, so lines from earlier cases remain and only the difference between two
        // counts means anything.
        auto count = [] {
            std::vector<char> t(1 << 22);
            vtrace_read_text(slotwarden_vtrace_vdui, t.data(), t.size());
            int n = 0;
            for (const char *p = t.data(); (p = strstr(p, "swd_pmb_pca_ltc_setup: PCA-LTC")); p++) n++;
            return n;
        };
        // Taken after the client is configured, so only a setup done by the tick itself is
        // counted.
        const int before = count();
        swd_vdui_poll_tick();
        EXPECT_EQ(k.opens ? 1 : 0, count() - before) << k.board << " " << k.model << " " << k.name;
    }
}

TEST(SensorServiceMath, MeanOfFive) {
    // One failed sample, marked 0xFFFF, drops the averaging altogether. In the second case the
    // mean of the four good samples would be 35, but the result is the last sample, 50.
    struct Case {
        int32_t r[5];
        int32_t mean;
    } cases[] = {
        {{10, 20, 30, 40, 50}, 30},
        {{0xFFFF, 20, 30, 40, 50}, 50},  // a failed first pre-sample: the latest alone
        {{10, 20, 30, 0xFFFF, 50}, 50},
        {{-10, -20, -30, -40, -50}, -30},
    };
    for (const Case &k : cases) {
        swd_sensor_ctx r{};
        memcpy(r.readings, k.r, sizeof k.r);
        EXPECT_EQ(k.mean, swd_sensor_mean5(&r)) << k.r[0] << " " << k.r[3];
    }
}

TEST(SensorServiceMath, ThresholdsRaiseAfterThreeAndClearWithHysteresis) {
    // Reaching a limit counts as crossing it: 900 raises the flag for a low limit of 900. It is
    // still set at 920 and clears at 921. The gap depends on the limit: with 5000 the flag holds
    // up to 5100. min_high is the upper limit, where 1000 raises, 990 holds and 989 clears.
    struct Case {
        uint32_t min_low, min_high, at, stays, clears;
        uint32_t flag;
    } cases[] = {
        {900, ~0u, 900, 920, 921, 0x20},
        {5000, ~0u, 5000, 5100, 5101, 0x20},
        {0, 1000, 1000, 990, 989, 0x40},
    };
    for (const Case &k : cases) {
        swd_sensor_ctx r{};
        r.min_low = k.min_low;
        r.min_high = k.min_high;
        // An unrelated bit is set beforehand to show that raising and clearing a threshold flag
        // leaves the others alone.
        r.fault_flags = 1;
        for (int i = 0; i < 3; i++) {
            // Checked before each call, so the flag must still be clear after two polls at the
            // limit and appear with the third.
            EXPECT_EQ(0u, r.fault_flags & k.flag) << k.at << " poll " << i;
            r.value = k.at;
            swd_sensor_check_thresholds(&r);
        }
        EXPECT_EQ(k.flag, r.fault_flags & k.flag) << k.at;
        r.value = k.stays;
        swd_sensor_check_thresholds(&r);
        EXPECT_EQ(k.flag, r.fault_flags & k.flag) << k.stays;
        r.value = k.clears;
        swd_sensor_check_thresholds(&r);
        // Clearing takes a single poll, unlike raising, and only the unrelated bit remains.
        EXPECT_EQ(1u, r.fault_flags) << k.clears;
    }
}

} // namespace
