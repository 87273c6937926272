// The "PWR" diagnostics service on the simulated fixed chassis: registration and the bulk module
// report, polling configuration, queries, fan duty, the reports, thresholds, fault simulation and
// the dumps. The service's requests run inline on the test's thread through the stand-in's clients.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "levm.h"
#include "psu_fixture.h"
#include "psu_part2.h"
#include "psu_vdui.h"

namespace {

bool contains(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// The fixed chassis with its two supplies soaked and the "PWR" service active; client 1 connected.
class PwrService : public PsuChassis {
protected:
    void SetUp() override {
        PsuChassis::SetUp();
        if (HasFatalFailure()) return;
        vdui_fake_reset();
        vdui_fake_set_inline(1);
        start_plugin();
        arm();
        for (uint32_t p : {0u, 1u}) pem(p).soak = 0;
        // One loop for the program: a handle the service retired is destroyed on its loop later.
        static levm_t *loop = levm_create("pwr_test", 0);
        loop_ = loop;
        ASSERT_NE(nullptr, loop_);
        psu_cb.node_ip = 0x7F000001;
        ASSERT_EQ(0, halvorn_psu_vdui_capi_server_init(loop_));
        client_ = vdui_fake_connect(42);
        ASSERT_EQ(1, client_);
    }
    void TearDown() override {
        halvorn_psu_vdui_deactivate_service();
        vdui_fake_set_inline(0);
        vdui_fake_reset();
        PsuChassis::TearDown();
    }

    vdui_fake_resp_t last_resp() {
        vdui_fake_resp_t r{};
        const unsigned n = vdui_fake_resp_count();
        EXPECT_GT(n, 0u);
        if (n) vdui_fake_resp(n - 1, &r);
        return r;
    }
    void register_client(int c, uint32_t op = 1, uint32_t type = 6) {
        const uint32_t ops[] = {op}, pts[] = {type}, rts[] = {1};
        const vdui_eid_register_req_t req{1, 1, ops, 1, pts, 1, rts};
        vdui_fake_register_lists(c, &req);
    }
    std::vector<vdui_module_data_t> modules(int c) {
        std::vector<vdui_module_data_t> v(vdui_fake_module_data(c, nullptr, 0));
        vdui_fake_module_data(c, v.data(), unsigned(v.size()));
        return v;
    }
    // A sensor of a supply as a client names it: the supply's slot in the card field.
    inv_frwl_eid_t eid_of(uint32_t p, uint32_t type, uint32_t i = 0) { return psu::client_eid(p, pem(p).sensors[type][i].eid); }
    vdui_fake_resp_t query(const std::vector<inv_frwl_eid_t> &eids) {
        const vdui_sensor_info_query_t q{uint32_t(eids.size()), eids.data()};
        vdui_fake_get_sensor_info(client_, &q);
        return last_resp();
    }
    vdui_fake_resp_t polling(uint32_t mode, const std::vector<inv_frwl_eid_t> &eids, const std::vector<uint32_t> &deltas,
                             const std::vector<uint32_t> &intervals) {
        const vdui_config_polling_t m{mode, uint32_t(eids.size()), uint32_t(intervals.size()), uint32_t(deltas.size()),
                                      eids.data(), intervals.data(), deltas.data()};
        vdui_fake_config_polling(client_, &m);
        return last_resp();
    }
    // Writes to supply 0's PMBus device since the log was cleared: (command, 16-bit value).
    std::vector<std::pair<uint8_t, uint32_t>> writes_to(uint32_t inst, uint32_t ctrl) {
        std::vector<std::pair<uint8_t, uint32_t>> w;
        for (const auto &x : xfers())
            if (x.inst == inst && x.ctrl == ctrl && x.addr == 0x58 && x.nrd == 0 && x.nwr >= 3)
                w.emplace_back(x.wr[0], uint32_t(x.wr[1] | x.wr[2] << 8));
        return w;
    }

    levm_t *loop_ = nullptr;
    int client_ = 0;
};

// Registration by the first entries only, with every list checked; a registration sends the
// module report of each soaked supply and marks it software-ready.
TEST_F(PwrService, RegistrationDecidesOnTheFirstEntries) {
    struct Case {
        const char *what;
        std::vector<uint32_t> ops, pts, rts;
        std::vector<int32_t> want;
        bool registers;
    } cases[] = {
        {"register a power module", {1}, {6}, {1}, {0}, true},
        {"later entries differ", {1, 2, 7}, {6, 5, 1}, {1, 1, 1}, {0, 0, 0}, true},
        {"counts 2, 2, 1", {1, 1}, {6, 6}, {1}, {3, 3}, false},
        {"unregister operation", {2}, {6}, {1}, {2}, false},
        {"other entity", {1}, {5}, {1}, {2}, false},
        {"no entries", {}, {}, {}, {}, false},
    };
    for (const Case &c : cases) {
        std::fill(std::begin(psu_cb.client), std::end(psu_cb.client), nullptr);
        const vdui_eid_register_req_t req{1, uint32_t(c.ops.size()), c.ops.data(), uint32_t(c.pts.size()), c.pts.data(),
                                          uint32_t(c.rts.size()), c.rts.data()};
        vdui_fake_register_lists(client_, &req);
        const auto r = last_resp();
        EXPECT_STREQ("register", r.kind) << c.what;
        ASSERT_EQ(c.want.size(), r.n) << c.what;
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(c.want[i], r.results[i]) << c.what << " " << i;
        for (uint32_t s = 0; s < 4; ++s) EXPECT_EQ(c.registers, psu_cb.client[s] != nullptr) << c.what << " slot " << s;
    }
    // A list too long to answer entry by entry gets one result 3 and registers nothing.
    std::fill(std::begin(psu_cb.client), std::end(psu_cb.client), nullptr);
    std::vector<uint32_t> many(psu::kMaxRequestItems + 1, 1);
    const vdui_eid_register_req_t big{1, uint32_t(many.size()), many.data(), uint32_t(many.size()), many.data(),
                                      uint32_t(many.size()), many.data()};
    vdui_fake_register_lists(client_, &big);
    EXPECT_EQ(1u, last_resp().n);
    EXPECT_EQ(3, last_resp().results[0]);
    EXPECT_EQ(nullptr, psu_cb.client[0]);

    const auto m = modules(client_);
    ASSERT_EQ(4u, m.size()); // two supplies, per the two registrations
    EXPECT_EQ(100, m[0].eid.card);
    EXPECT_EQ(101, m[1].eid.card);
    EXPECT_EQ(0xab010100u, m[0].fru_type);
    EXPECT_STREQ("POG0000SIM1", m[0].serial);
    EXPECT_EQ(1u, m[0].state & 0x1);
    EXPECT_TRUE(m[0].has_hw_version && m[0].has_hours);
    EXPECT_EQ(0, std::memcmp(m[0].idprom, pem(0).idprom, sizeof m[0].idprom));
    EXPECT_TRUE(pem(0).flags & PSU_F_SW_READY);
}

// A supply still soaking is not in the bulk report (no empty record): it is reported once soaked.
TEST_F(PwrService, BulkReportLeavesSoakingSuppliesOut) {
    pem(1).soak = 2;
    register_client(client_);
    const auto m = modules(client_);
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ(100, m[0].eid.card);
}

// Unregistration keeps the module, hourly and FPD slots; a client in no slot leaves on its own;
// a registered client's disconnection clears every slot and the supplies' readiness.
TEST_F(PwrService, UnregistrationAndDisconnection) {
    register_client(client_);
    psu_cb.client[psu::kClientFpd] = psu_cb.client[0];
    pem(0).sensors[PSU_SENSOR_VOLT][0].state |= PSU_S_POLL;
    const uint32_t ops[] = {2}, pts[] = {6}, rts[] = {1};
    const vdui_eid_register_req_t req{1, 1, ops, 1, pts, 1, rts};
    vdui_fake_unregister_lists(client_, &req);
    EXPECT_EQ(0, last_resp().results[0]);
    EXPECT_EQ(nullptr, psu_cb.client[0]);
    EXPECT_EQ(nullptr, psu_cb.client[1]);
    for (uint32_t s : {2u, 3u, 4u}) EXPECT_NE(nullptr, psu_cb.client[s]) << s;
    EXPECT_FALSE(pem(0).sensors[PSU_SENSOR_VOLT][0].state & PSU_S_POLL);
    // Module data still reach the client of slot 2.
    EXPECT_EQ(0u, halvorn_psu_vdui_capi_notify_pem_eid_data(0));

    const int other = vdui_fake_connect(43);
    vdui_fake_disconnect(other);
    EXPECT_NE(nullptr, psu_cb.client[2]);
    EXPECT_EQ(1, psu::fpd_client_connected);

    pem(1).sensors[PSU_SENSOR_TEMP][0].thresholds_ready = 1;
    std::snprintf(pem(1).sensors[PSU_SENSOR_TEMP][0].name, sizeof pem(1).sensors[PSU_SENSOR_TEMP][0].name, "Inlet Temp");
    vdui_fake_disconnect(client_);
    for (void *c : psu_cb.client) EXPECT_EQ(nullptr, c);
    EXPECT_EQ(0, psu::fpd_client_connected);
    EXPECT_FALSE(pem(0).flags & PSU_F_SW_READY);
    // The Delta supply's inlet thresholds are sent again after the next registration.
    EXPECT_EQ(0, pem(1).sensors[PSU_SENSOR_TEMP][0].thresholds_ready);
}

// Polling configuration per sensor: fans forced to 30/30, bad intervals and deltas refused,
// unknown EIDs answered 1; the supply becomes software-ready.
TEST_F(PwrService, PollingConfigurationIsValidated) {
    const inv_frwl_eid_t fan = eid_of(0, PSU_SENSOR_FAN), volt = eid_of(0, PSU_SENSOR_VOLT), temp = eid_of(0, PSU_SENSOR_TEMP);
    inv_frwl_eid_t odd = volt;
    odd.subtype = 9;
    inv_frwl_eid_t elsewhere = volt;
    elsewhere.card = 0xFFFE;
    check_access = 0;
    const auto r = polling(3, {fan, volt, temp, temp, odd, elsewhere}, {5, 100, 2, uint32_t(-4), 1, 1}, {10, 7, 0, 5, 1, 1});
    ASSERT_EQ(6u, r.n);
    const int32_t want[] = {0, 0, 3, 3, 1, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(want[i], r.results[i]) << i;
    EXPECT_EQ(1, check_access);
    const psu_sensor_info_t &f = pem(0).sensors[PSU_SENSOR_FAN][0], &v = pem(0).sensors[PSU_SENSOR_VOLT][0];
    EXPECT_EQ(30u, f.hysteresis);
    EXPECT_EQ(30u, f.poll_rate);
    EXPECT_EQ(100u, v.hysteresis);
    EXPECT_EQ(7u, v.poll_rate);
    EXPECT_EQ(PSU_S_POLL | PSU_S_FORCE, v.state & (PSU_S_POLL | PSU_S_FORCE));
    EXPECT_TRUE(pem(0).flags & PSU_F_SW_READY);
    // Another mode stops the poll; unequal lists are refused whole.
    polling(1, {volt}, {100}, {7});
    EXPECT_FALSE(pem(0).sensors[PSU_SENSOR_VOLT][0].state & PSU_S_POLL);
    const auto bad = polling(3, {volt, fan}, {1, 1}, {1});
    ASSERT_EQ(2u, bad.n);
    EXPECT_EQ(3, bad.results[0]);
    EXPECT_EQ(3, bad.results[1]);
}

// On-demand reads: a live value with its data type, 22 for power, the busy code during an upgrade.
TEST_F(PwrService, SensorQueryReadsNow) {
    inv_frwl_eid_t odd = eid_of(0, PSU_SENSOR_VOLT);
    odd.subtype = 9;
    auto r = query({eid_of(0, PSU_SENSOR_VOLT), eid_of(0, PSU_SENSOR_POWER), odd, eid_of(0, PSU_SENSOR_FAN)});
    ASSERT_EQ(4u, r.n);
    EXPECT_EQ(0, r.results[0]);
    EXPECT_EQ(230000u, r.sensors[0].value);
    EXPECT_EQ(2u, r.sensors[0].data_type);
    EXPECT_EQ(100, r.sensors[0].eid.card);
    EXPECT_EQ(22, r.results[1]);
    EXPECT_EQ(1, r.results[2]);
    EXPECT_EQ(0, r.results[3]);
    EXPECT_EQ(8000u, r.sensors[3].value);
    pem(0).fpd[0].state = 2;
    r = query({eid_of(0, PSU_SENSOR_VOLT, 1)});
    EXPECT_EQ(int32_t(0xca10080b), r.results[0]);
    pem(0).fpd[0].state = 0;
    r = query({});
    ASSERT_EQ(1u, r.n);
    EXPECT_EQ(3, r.results[0]);
}

// Fan duty goes to FAN_COMMAND_1; a failed write is the entry's result, not 0.
TEST_F(PwrService, FanDutyReportsItsWrite) {
    const vdui_sensor_info_entry_t e[] = {{0, 1, eid_of(0, PSU_SENSOR_FAN), 55}, {0, 1, eid_of(0, PSU_SENSOR_TEMP), 55}};
    vdui_set_sensor_info_t m{2, e};
    swd_sim_bus_clear_log();
    vdui_fake_set_sensor_info(client_, &m);
    auto r = last_resp();
    ASSERT_EQ(2u, r.n);
    EXPECT_EQ(0, r.results[0]);
    EXPECT_EQ(3, r.results[1]);
    EXPECT_EQ(55u, pem(0).sensors[PSU_SENSOR_FAN][0].fan_pwm);
    const auto w = writes_to(2, 0x2C4);
    ASSERT_EQ(1u, w.size());
    EXPECT_EQ(0x3B, w[0].first);
    EXPECT_EQ(55u, w[0].second);

    ASSERT_EQ(0, swd_sim_bus_fault(view(0).c_str(), 2, 0x2C4, 0x58, "nack:always"));
    m.count = 1;
    vdui_fake_set_sensor_info(client_, &m);
    EXPECT_NE(0, last_resp().results[0]);
}

// The batch sends at most its count, in supply, type and list order; what is left stays marked.
TEST_F(PwrService, BatchSendsItsCountAndKeepsTheRest) {
    register_client(client_);
    vdui_fake_clear_captures();
    psu_sensor_info_t &a = pem(0).sensors[PSU_SENSOR_VOLT][1], &b = pem(0).sensors[PSU_SENSOR_FAN][0],
                      &c = pem(1).sensors[PSU_SENSOR_VOLT][0];
    for (psu_sensor_info_t *s : {&c, &b, &a}) s->state |= PSU_S_UPDATED;
    a.value = 12000, b.value = 8000, c.value = 231000;
    EXPECT_EQ(0u, halvorn_psu_vdui_capi_push_sensor_data(0, 2));
    vdui_sensor_data_t d[4];
    ASSERT_EQ(2u, vdui_fake_data(client_, d, 4));
    EXPECT_EQ(12000u, d[0].value);
    EXPECT_EQ(8u, d[0].scale);
    EXPECT_EQ(8000u, d[1].value);
    EXPECT_EQ(9u, d[1].scale);
    EXPECT_EQ(8u, d[1].data_type);
    EXPECT_FALSE(a.state & PSU_S_UPDATED);
    EXPECT_TRUE(c.state & PSU_S_UPDATED);
}

// Module reports: a removed supply carries state 2 and its cleared FRU type, nothing optional;
// without a client nothing is sent.
TEST_F(PwrService, ModuleReportOfARemovedSupply) {
    EXPECT_EQ(PSU_RC_EID, halvorn_psu_vdui_capi_notify_oir_event(0, 1, 1, nullptr));
    register_client(client_);
    vdui_fake_clear_captures();
    ASSERT_EQ(0, psu_set(0, "remove"));
    halvorn_update_pem_presence(0, 0, psu_cb.pem_cnt);
    EXPECT_EQ(0u, halvorn_psu_vdui_capi_notify_oir_event(0, 0, 1, nullptr));
    const auto m = modules(client_);
    ASSERT_FALSE(m.empty());
    const vdui_module_data_t &r = m.back();
    EXPECT_EQ(2u, r.state);
    EXPECT_EQ(0u, r.fru_type);
    EXPECT_EQ(100, r.eid.card);
    EXPECT_FALSE(r.has_fault || r.has_warning || r.has_hours || r.has_hw_version);
}

// LED query and LED status report.
TEST_F(PwrService, LedQueryAndStatus) {
    if (!pem(0).sensor_cnt[PSU_SENSOR_LED]) GTEST_SKIP() << "the supply's description has no LEDs";
    pem(0).sensors[PSU_SENSOR_LED][0].value = 4;
    const inv_frwl_eid_t e = eid_of(0, PSU_SENSOR_LED);
    const vdui_sensor_info_query_t q{1, &e};
    vdui_fake_get_led_info(client_, &q);
    const auto r = last_resp();
    EXPECT_EQ(0, r.results[0]);
    EXPECT_EQ(4u, r.leds[0].state);
    register_client(client_);
    vdui_fake_clear_captures(); // the registration's own LED reports
    pem(0).faults = 0x400;
    halvorn_psu_vdui_capi_notify_led_status(&pem(0).sensors[PSU_SENSOR_LED][0], 0, 7);
    vdui_led_data_t l[2];
    ASSERT_EQ(1u, vdui_fake_led_data(client_, l, 2));
    EXPECT_EQ(7u, l[0].state);
    EXPECT_TRUE(l[0].has_fault);
    EXPECT_FALSE(l[0].has_warning);
}

// Inlet thresholds by serial prefix and PID, the Delta fallback, and none.
TEST_F(PwrService, TemperatureThresholdTables) {
    struct Case {
        const char *serial, *pid;
        uint32_t psu;
        bool found;
        int32_t minor, major;
    } cases[] = {
        {"POG0000SIM1", "PSM-K1-AC", 0, true, 70, 71}, {"ART0000SIM1", "PSM-K4", 0, true, 80, 85},
        {"PST0000SIM1", "PSM-K2", 0, true, 80, 85},    {"ART0000SIM1", "PSM-K9", 0, false, 0, 0},
        {"DCI0000SIM2", "PWR-2KW-AC-HVN", 1, true, 75, 80}, {"XYZ0000SIM1", "PSM-K1", 0, false, 0, 0},
    };
    for (const Case &c : cases) {
        std::snprintf(pem(c.psu).serial, sizeof pem(c.psu).serial, "%s", c.serial);
        std::snprintf(pem(c.psu).pid, sizeof pem(c.psu).pid, "%s", c.pid);
        int32_t minor = -1, major = -1;
        EXPECT_EQ(c.found, get_pem_temp_thres(c.psu, 1, &minor) && get_pem_temp_thres(c.psu, 0, &major)) << c.serial << c.pid;
        if (!c.found) continue;
        EXPECT_EQ(c.minor, minor) << c.serial << c.pid;
        EXPECT_EQ(c.major, major) << c.serial << c.pid;
    }
    // The threshold report of the Delta supply goes to the sensor client; an ART supply without a
    // matching PID fails, so that the poll tries again.
    register_client(client_);
    vdui_fake_clear_captures();
    EXPECT_EQ(0u, halvorn_psu_vdui_capi_update_temp_threshold(&pem(1).sensors[PSU_SENSOR_TEMP][0]));
    vdui_sensor_data_t d{};
    ASSERT_EQ(1u, vdui_fake_data(client_, &d, 1));
    EXPECT_TRUE(d.has_thresholds);
    EXPECT_EQ(75, d.minor_threshold);
    EXPECT_EQ(80, d.major_threshold);
    pem(0).fru_type = 0xab010200;
    std::snprintf(pem(0).serial, sizeof pem(0).serial, "ART0000SIM1");
    EXPECT_NE(0u, halvorn_psu_vdui_capi_update_temp_threshold(&pem(0).sensors[PSU_SENSOR_TEMP][0]));
}

// Fault simulation on a daxel H7 module: the code table, the module writes, the refusals.
TEST_F(PwrService, FaultSimulation) {
    pem(0).fru_type = 0xab010204; // the simulated supply stands for an H7 module here
    struct Case {
        const char *what;
        uint32_t op;
        uint8_t has_fault, has_warn;
        uint32_t fault, warn;
        int32_t status;
        uint32_t code; // the simulated code after the operation
        const char *text;
    } cases[] = {
        {"fault, bit 31 picks 3V3", 2, 1, 0, 0x80000400, 0, 0, 0x20, ""},
        {"second fault before a clear", 2, 1, 0, 0x400, 0, 9, 0x20, "Another simulation fault/warn inserted for slot 100, please clear fault, wait for 5 seconds, then retry."},
        {"clear", 4, 0, 0, 0, 0, 0, 0, ""},
        {"invalid fault bitmap", 2, 1, 0, 0x2, 0, 3, 0, "passed Invlide fault 0x2 for slot 100"},
        {"missing bitmap", 2, 0, 0, 0, 0, 3, 0, "Missing simulation faults bitmap value for slot 100"},
        {"secondary over-temperature warning", 3, 0, 1, 0, 0x80000001, 0, 0x1000, ""},
        {"clear again", 4, 0, 0, 0, 0, 0, 0, ""},
        {"unknown operation", 7, 0, 0, 0, 0, 9, 0, "Unknown operation value 7 received for slot 100"},
    };
    for (const Case &c : cases) {
        vdui_test_oper_t m{};
        m.code = c.op, m.has_eid = 1, m.eid = psu::client_eid(0, pem(0).eid);
        m.has_fault_bitmap = c.has_fault, m.fault_bitmap = c.fault, m.has_warn_bitmap = c.has_warn, m.warn_bitmap = c.warn;
        vdui_fake_run_test_oper(client_, &m);
        const auto r = last_resp();
        EXPECT_EQ(c.status, r.test.result) << c.what;
        EXPECT_STREQ(c.text, r.test.error_text) << c.what;
        EXPECT_EQ(c.code, pem(0).sim_fault) << c.what;
    }
    // What the module received: protection off, the code; the clear, protection back on.
    const auto w = writes_to(2, 0x2C4);
    const std::vector<std::pair<uint8_t, uint32_t>> want = {{0x10, 0}, {0xFA, 0x20}, {0xFA, 0}, {0x10, 0x40},
                                                            {0x10, 0}, {0xFA, 0x1000}, {0xFA, 0}, {0x10, 0x40}};
    EXPECT_EQ(want, w);
    const auto log = syslog();
    EXPECT_EQ(1, std::count(log.begin(), log.end(), "PM_FAULT_SET_BY_TEST_TOOL: PM0 3V3_OVP was generated by test tool"))
        << ::testing::PrintToString(log);
}

// Refusals and failures that reach the requester.
TEST_F(PwrService, FaultSimulationRefusalsAndWriteFailures) {
    auto run = [&](uint32_t p, uint32_t op, uint32_t fault = 0x400, uint32_t value = 0, uint16_t card = 0) {
        vdui_test_oper_t m{};
        m.code = op, m.has_eid = 1, m.eid = psu::client_eid(p, pem(p).eid), m.has_fault_bitmap = 1, m.fault_bitmap = fault;
        if (card) m.eid.card = card;
        m.value = value;
        vdui_fake_run_test_oper(client_, &m);
        return last_resp().test;
    };
    // Not an H7 module: refused; a clear answers 0 and writes nothing.
    swd_sim_bus_clear_log();
    EXPECT_EQ(9, run(0, 2).result);
    EXPECT_STREQ("The PSU type 0xab010100 in slot 100 does not support fault simulation.", run(0, 2).error_text);
    EXPECT_EQ(0, run(0, 4).result);
    EXPECT_TRUE(writes_to(2, 0x2C4).empty());
    // An absent supply's slot: no simulation, but every present supply's fans take the duty.
    EXPECT_EQ(1, run(2, 2).result);
    EXPECT_STREQ("power module not present for slot 102", run(2, 2).error_text);
    EXPECT_EQ(0, run(2, 5, 0, 40).result);
    const auto w = writes_to(2, 0x2C4);
    EXPECT_TRUE(std::count(w.begin(), w.end(), std::make_pair(uint8_t(0x3B), 40u)) == 1);
    // A module that does not take the write: the failure is the answer and nothing stays simulated.
    pem(0).fru_type = 0xab010205;
    ASSERT_EQ(0, swd_sim_bus_fault(view(0).c_str(), 2, 0x2C4, 0x58, "nack:always"));
    const auto f = run(0, 2);
    EXPECT_NE(0, f.result);
    EXPECT_TRUE(contains(f.error_text, "Failed to write simulation")) << f.error_text;
    EXPECT_EQ(0u, pem(0).sim_fault);
    EXPECT_NE(0, run(0, 5, 0, 40).result);
    EXPECT_EQ(1, run(0, 2, 0x400, 0, 1000).result); // no such slot
}

// A daxel H7 supply put in slot 2 (the chassis gives the slot's EEPROM another IDPROM): found,
// identified, and its module takes a simulated fault and its clear.
TEST_F(PwrService, SimulationInAnH7SupplyPutInTheSlot) {
    char why[256] = "";
    for (const char *bad : {"idprom=board", "idprom=board=0xab010204,colour=red", "idprom=pid=" "PWR-1100W-HV-HV-AND-A-LOT-MORE"})
        EXPECT_EQ(EINVAL, swd_sim_psu_set(view(0).c_str(), 2, bad, why, sizeof why)) << bad;
    ASSERT_EQ(0, psu_set(2, "idprom=board=0xab010204,pid=PWR-1100W-HV-HV,serial=POG0000SIM7"));
    ASSERT_EQ(0, psu_set(2, "insert"));
    halvorn_update_pem_presence(0, 0, psu_cb.pem_cnt);
    ASSERT_EQ(1, pem(2).present);
    EXPECT_EQ(0xab010204u, pem(2).fru_type) << ring(psu_cb.tr_err);
    EXPECT_EQ(1, is_psu_daxel_family_H7_type(2));
    swd_sim_bus_clear_log();
    vdui_test_oper_t m{};
    m.code = 2, m.has_eid = 1, m.eid = psu::client_eid(2, pem(2).eid), m.has_fault_bitmap = 1, m.fault_bitmap = 0x1000;
    vdui_fake_run_test_oper(client_, &m);
    EXPECT_EQ(0, last_resp().test.result) << last_resp().test.error_text;
    m.code = 4;
    vdui_fake_run_test_oper(client_, &m);
    EXPECT_EQ(0, last_resp().test.result) << last_resp().test.error_text;
    const std::vector<std::pair<uint8_t, uint32_t>> want = {{0x10, 0}, {0xFA, 0x8000}, {0xFA, 0}, {0x10, 0x40}};
    EXPECT_EQ(want, writes_to(2, 0x2C0));
    // Taken out and put back, it is still that supply.
    ASSERT_EQ(0, psu_set(2, "remove"));
    ASSERT_EQ(0, psu_set(2, "insert"));
    uint8_t img[8] = {};
    uint8_t want_img[8] = {};
    ASSERT_EQ(0, swd_sim_bus_mem(view(0).c_str(), 2, 0x2C0, 0x50, 0, img, sizeof img, 0));
    std::memcpy(want_img, pem(2).idprom, sizeof want_img);
    EXPECT_EQ(0, std::memcmp(img, want_img, sizeof img));
}

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Debug operation 4 writes the dump into the run directory, never through a planted link.
TEST_F(PwrService, DebugDumpIsWrittenSafely) {
    const std::string dir = vtrace_run_dir(), path = dir + "/pem_dump", victim = dir + "/victim";
    { std::ofstream(victim) << "keep"; }
    ASSERT_EQ(0, ::symlink(victim.c_str(), path.c_str()));
    vdui_debug_oper_t m{4};
    vdui_fake_set_debug_oper(client_, &m);
    auto r = last_resp();
    EXPECT_EQ(0, r.debug.status);
    EXPECT_FALSE(r.debug.has_text);
    EXPECT_EQ("keep", read_file(victim));
    struct stat st{};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string text = read_file(path);
    EXPECT_TRUE(contains(text, "\n*** PEM [0] Info ***\npresent: 1; state 0x")) << text;
    EXPECT_TRUE(contains(text, "board_id: 0xab010100; SN: POG0000SIM1; PID: PWR-2KW-AC-HVN; \n")) << text;
    EXPECT_TRUE(contains(text, "\n*** PEM [2] Info ***\npresent: 0; state 0x")) << text;
    m.op = 3;
    vdui_fake_set_debug_oper(client_, &m);
    r = last_resp();
    EXPECT_EQ(9, r.debug.status);
    EXPECT_STREQ("Unknown operation value of '3' received", r.debug.text);
}

// The trace form of the dump (the ring's lines without their time and thread), against its
// golden text.
TEST_F(PwrService, TraceDumpMatchesGolden) {
    psu_sensor_info_t &fan = pem(0).sensors[PSU_SENSOR_FAN][0], &volt = pem(1).sensors[PSU_SENSOR_VOLT][1];
    fan.value = 8000, fan.err_flags = 0x400000, fan.poll_tick = 5;
    volt.state |= PSU_S_POLL, volt.hysteresis = 100, volt.poll_rate = 7;
    pem(1).err_chk_tick = 3, pem(1).err_fan_cnt = 2;
    halvorn_psu_util_dump_all_state();
    std::string all = ring(psu_cb.tr_main);
    all = std::regex_replace(all, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ \[\d+\] #\d+ )"), "");
    const size_t at = all.rfind("*** PEM [0] Info ***");
    ASSERT_NE(std::string::npos, at);
    EXPECT_EQ(read_file(SWD_PSU_GOLDEN_DIR "/pem_trace_dump.txt"), all.substr(at));
}

// A second start while active answers 0 after 3 s, with the same handle; a deactivation and a
// new start give a new handle.
TEST_F(PwrService, ServerLifeCycle) {
    vdui_server_t *h = psu::vdui_server();
    ASSERT_NE(nullptr, h);
    clear_observations();
    EXPECT_EQ(0, halvorn_psu_vdui_capi_server_init(loop_));
    const auto w = waits_ms();
    EXPECT_EQ(1, std::count(w.begin(), w.end(), 3000u));
    EXPECT_EQ(h, psu::vdui_server());
    halvorn_psu_vdui_deactivate_service();
    EXPECT_EQ(0, psu_cb.service_active);
    EXPECT_EQ(nullptr, psu::vdui_server());
    vdui_fake_fail_activate(EIO);
    EXPECT_EQ(EIO, halvorn_psu_vdui_capi_server_init(loop_));
    EXPECT_EQ(0, psu_cb.service_active);
    vdui_fake_fail_activate(0);
    EXPECT_EQ(0, halvorn_psu_vdui_capi_server_init(loop_));
    EXPECT_EQ(1, psu_cb.service_active);
}

} // namespace
