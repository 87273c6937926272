// The fault-manager glue over the fault-manager and inventory stand-ins, with its loop on a
// thread of its own as the daemon's main loop. The glue is once per process: the first test sees
// it before registration, the others after (ensure_registered).
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "slotwarden_fm.h"
#include "swd_seams.h"

namespace {

struct GlueLoop {
    levm_t *loop = levm_create("faultglue test", 0);
    // Must stay below loop: members are initialised in order of declaration, and the thread reads
    // loop as soon as it starts.
    std::thread thread{[this] { levm_block(loop); }};
    ~GlueLoop() {
        levm_exit_from_block(loop, 0);
        thread.join();
    }
    // Runs fn on the loop and waits for it.
    template <typename F> auto on_loop(F fn) {
        using R = decltype(fn());
        // The queue takes a plain function and a void pointer, so the callable and its promise
        // travel together in one struct. F must return a value, as set_value is given one, and a
        // call from the loop thread itself would wait for ever.
        struct Job {
            F fn;
            std::promise<R> done;
        } job{fn, {}};
        levm_delayed_ev_item_enqueue(loop, [](void *a) {
            auto *j = static_cast<Job *>(a);
            j->done.set_value(j->fn());
        }, &job);
        return job.done.get_future().get();
    }
    // Returns 0 because on_loop needs a result. It serves as a barrier after a connection change:
    // the test goes on once the loop has run this item.
    void drain() { on_loop([] { return 0; }); }
};

GlueLoop &glue_loop() {
    // Never deleted, because the glue keeps the loop pointer for the rest of the process.
    static GlueLoop *l = new GlueLoop;
    return *l;
}

vtrace_hdl_t parent_ring() {
    static vtrace_hdl_t h = [] {
        vtrace_hdl_t r = nullptr;
        vtrace_open_internal(&r, "fmlib_main", 4096, 4, "test", "test", nullptr);
        return r;
    }();
    return h;
}

// Later calls leave the registration as it is but set the self location to slot 7 again, which the
// expected slots rely on. An ASSERT in a helper ends the helper, not the test that called it.
void ensure_registered() {
    char why[256] = "";
    ASSERT_EQ(0, slotwarden_fm_pre_init(glue_loop().loop, parent_ring(), "0/RP0/CPU0", why)) << why;
    slotwarden_fm_update_self_loc(0, 7);
    ASSERT_EQ(0, slotwarden_fm_post_reg(0x7F000009));
    glue_loop().drain();  // the inventory client's connection
}

// Keeps declarations and object clears and leaves out other recorded events. A clear by state
// counts here as a declaration whose state differs.
std::vector<fm_lib_event_t> declarations() {
    std::vector<fm_lib_event_t> out;
    for (size_t i = 0; i < fm_lib_drive_event_count(); i++) {
        fm_lib_event_t e;
        if (fm_lib_drive_event(i, &e) == 0 && (e.kind == FM_LIB_EV_DECLARE || e.kind == FM_LIB_EV_CLEAR_OBJECT))
            out.push_back(e);
    }
    return out;
}

TEST(FaultGlue, NothingGoesOutBeforeRegistrationAndRegistrationHappensOnce) {
    char why[256] = "";
    EXPECT_EQ(22, slotwarden_fm_post_reg(1));
    EXPECT_EQ(14, slotwarden_self_reload_via_fm(SWD_FM_CPU_FIVR_FAULT, "early"));
    EXPECT_EQ(14, slotwarden_seu_fm_fault(SWD_FM_IOFPGA_SEU, "early", 7, "0/7"));
    EXPECT_EQ(14, slotwarden_ext_fm_fault(1, true, 2, "early", nullptr));
    EXPECT_EQ(22, slotwarden_seu_fm_fault_clear(7, "0/7"));
    EXPECT_EQ(0u, fm_lib_drive_calls("declare"));
    EXPECT_EQ(66, slotwarden_fm_pre_init(glue_loop().loop, parent_ring(), "0/RP0", nullptr));
    EXPECT_EQ(19, slotwarden_fm_pre_init(nullptr, parent_ring(), "0/RP0", why));
    EXPECT_NE(nullptr, strstr(why, "FM pre init failed, NULL pointer"));
    // The error text prints the code in hexadecimal, so EIO, 5 on Linux, appears as 5. The attempt
    // leaves pre_inited false, which lets ensure_registered register afterwards with the shorter
    // location.
    fm_lib_drive_fail_next("register", EIO);
    EXPECT_EQ(22, slotwarden_fm_pre_init(glue_loop().loop, parent_ring(), "0/RP0/CPU0-with-a-long-location-name", why));
    EXPECT_NE(nullptr, strstr(why, "fm_lib_register, rc: 5.")) << why;

    ensure_registered();
    EXPECT_STREQ("0/RP0/CPU0", fm_lib_drive_location());
    EXPECT_EQ(0x7F000009u, fm_lib_drive_ip());
    EXPECT_EQ(2u, fm_lib_drive_calls("resync"));
    // Again: neither step reaches the fault manager a second time.
    const unsigned inits = fm_lib_drive_calls("init"), ips = fm_lib_drive_calls("ip_update");
    EXPECT_EQ(0, slotwarden_fm_pre_init(glue_loop().loop, parent_ring(), "0/RP0/CPU0", why));
    EXPECT_STREQ("FM pre inited.", why);
    EXPECT_EQ(0, slotwarden_fm_post_reg(0x7F00000A));
    EXPECT_EQ(inits, fm_lib_drive_calls("init"));
    EXPECT_EQ(ips, fm_lib_drive_calls("ip_update"));
}

TEST(FaultGlue, CardFaultsCarryTheirTagSeverityAndTheCardObject) {
    ensure_registered();
    const size_t before = declarations().size();
    // Each row gives the call, its id, the expected return code, then tag, severity and slot. Rows
    // with code 22 stop after checking that no event was added, so their zeros are not compared.
    // Reload rows expect the stored slot 7, upset rows the slot 4 they pass.
    struct Case {
        int (*call)(uint32_t);
        uint32_t id;
        int rc;
        uint64_t tag;
        uint32_t severity;
        uint32_t slot;
    } cases[] = {
        {[](uint32_t id) { return slotwarden_self_reload_via_fm(id, "CPU_FIVR_FAULT"); }, 0, 0, 1, 5, 7},
        {[](uint32_t id) { return slotwarden_self_reload_via_fm(id, "CPU error"); }, 5, 0, 6, 5, 7},
        {[](uint32_t id) { return slotwarden_self_reload_via_fm(id, "not a reload"); }, 3, 22, 0, 0, 0},
        {[](uint32_t id) { return slotwarden_seu_fm_fault(id, "SEU", 4, "0/4"); }, 6, 0, 7, 3, 4},
        {[](uint32_t id) { return slotwarden_seu_fm_fault(id, "SEU", 4, "0/4"); }, 8, 0, 9, 3, 4},
        {[](uint32_t id) { return slotwarden_seu_fm_fault(id, "SEU", 4, "0/4"); }, 5, 22, 0, 0, 0},
    };
    size_t expected = before;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.rc, c.call(c.id));
        const auto d = declarations();
        if (c.rc) {
            EXPECT_EQ(expected, d.size());
            continue;
        }
        ASSERT_EQ(++expected, d.size());
        const fm_lib_event_t &e = d.back();
        EXPECT_EQ(c.tag, e.tag);
        EXPECT_EQ(uint32_t(SWD_FM_FAULT_TYPE), e.fault_type);
        EXPECT_EQ(c.severity, e.severity);
        EXPECT_EQ(uint32_t(FM_LIB_STATE_DECLARE), e.state);
        EXPECT_EQ(c.slot, e.slot);
        EXPECT_EQ(3u, e.loc_kind);
        EXPECT_EQ(1u, e.flags);
        EXPECT_EQ(c.slot, e.object.slot);
        ASSERT_EQ(1u, e.object.tsi_count);
        EXPECT_EQ(9u, e.tsi[0].type);
        EXPECT_EQ(27u, e.tsi[0].subtype);
    }
    EXPECT_EQ(0, slotwarden_seu_fm_fault_clear(4, "0/4"));
    EXPECT_EQ(FM_LIB_EV_CLEAR_OBJECT, declarations().back().kind);
    EXPECT_EQ(4u, declarations().back().object.slot);
    EXPECT_STREQ("FAM_FAULT_TAG_KVT_EXT_ALARM_FAULT_3", slotwarden_fault_id_to_str(4));
    EXPECT_STREQ("FAM_FAULT_TAG_PQX7700_MOD_MIFPGA_SEU_INT", slotwarden_fault_id_to_str(8));
    EXPECT_STREQ("UNKNOWN_ERR", slotwarden_fault_id_to_str(9));
    // A refusal of the fault manager is the caller's 14.
    fm_lib_drive_fail_next("declare", EIO);
    EXPECT_EQ(14, slotwarden_self_reload_via_fm(0, "refused"));
}

TEST(FaultGlue, ReportChecksItsArguments) {
    ensure_registered();
    fm_lib_fault_data_t d;
    fm_lib_fault_data_init(&d);
    EXPECT_EQ(22, slotwarden_fm_fault_report(nullptr, 10, 1, 0, "x"));
    EXPECT_EQ(22, slotwarden_fm_fault_report(&d, 0, 1, 0, "x"));
    EXPECT_EQ(22, slotwarden_fm_fault_report(&d, 10, 0, 0, "x"));
    EXPECT_EQ(22, slotwarden_fm_fault_report(&d, 10, 1, 0, "x"));  // no object
    frwl_eid_t obj{};
    d.object = &obj;
    // Lies just past the last accepted state. The object is now present, so it is the state check
    // that refuses.
    d.state = 4;
    EXPECT_EQ(22, slotwarden_fm_fault_report(&d, 10, 1, 0, "x"));
    EXPECT_EQ(22, slotwarden_fm_setup_fru_eid(nullptr, 0, 0));
    // The fault manager's default-action call: answered only with all its arguments.
    fm_lib_handle_t h = fm_lib_drive_handle(SWD_FM_COMPONENT);
    ASSERT_NE(nullptr, h);
    uint64_t result = 99;
    ASSERT_EQ(0, fm_lib_drive_default_action(h, fm_lib_create_local_fault_id(10, 2), 1, 1, &result));
    EXPECT_EQ(0u, result);
    ASSERT_EQ(0, fm_lib_drive_default_action(h, 0, 0, 1, &result));
    EXPECT_EQ(5u, result);
}

// Alarm ports: the inventory description lists them (type 6, class 10, subtype 45, the port
// number as the entry's instance); the service gives each its SNMP index.
class AlarmPorts : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_registered();
        inv_eid_table_clear();
        inv_capi_drive_reset();
        inv_parser_hw_req_t req{};
        req.pi_hw_type = INV_HW_TYPE_RP;
        req.pd_hw_type = 27065;
        desc_ = inv_parser_open_xml_file_v2(1, &req);
        ASSERT_NE(nullptr, desc_);
        for (uint8_t n = 1; n <= 4; n++) {
            inv_eid_t e{};
            e.type = 6;
            e.cls = 10;
            e.subtype = 45;
            // Index and instance differ, so a mix-up shows: input 2 has instance 2, index 12 and,
            // below, SNMP index 502.
            e.index = uint16_t(10 + n);
            snprintf(e.path, sizeof e.path, "alarm%u", unsigned(n));
            inv_eid_data_t d{};
            d.instance = n;
            ASSERT_EQ(0, inv_eid_table_add(&e, &d));
            inv_frwl_eid_t f{};
            // Converted with slot 7, the one ensure_registered stores. The glue converts with its
            // own slot, and a different one would give another entity than the one the index is
            // filed under.
            ASSERT_EQ(INV_EID_CONVERT_OK, inv_util_convert_eid_to_frwl_eid(&e, 7, &f));
            inv_capi_drive_set_snmp_index(&f, 500u + n);
        }
        // Each test starts with no port known.
        inv_capi_drive_disconnect();
        glue_loop().drain();
        inv_capi_drive_reconnect();
        glue_loop().drain();
    }
    void TearDown() override {
        inv_capi_drive_reset();
        inv_parser_close_xml_file(desc_);
        // A test may have switched to scaled time, and the next one must start on the real clock.
        swd_clock_set_mode(SWD_CLOCK_REAL, 1);
    }
    // As the interrupt thread calls it.
    int raise(uint32_t input, bool up) {
        // std::launch::async gives the call a thread of its own, and get() waits for it, so calls
        // made through raise run one after another.
        return std::async(std::launch::async, [&] { return slotwarden_ext_fm_fault(input, up, 2, "door open", desc_); }).get();
    }
    inv_parser_hdl_t *desc_ = nullptr;
};

TEST_F(AlarmPorts, RaiseAndClearTheSameTagWithThePortsIndexAskedOnce) {
    const unsigned asked = inv_capi_drive_requests();
    ASSERT_EQ(0, raise(2, true));
    // The clear uses the index stored by the raise, which is why the request count grows by one
    // for two calls.
    ASSERT_EQ(0, raise(2, false));
    EXPECT_EQ(asked + 1, inv_capi_drive_requests());
    const auto d = declarations();
    ASSERT_GE(d.size(), 2u);
    const fm_lib_event_t &up = d[d.size() - 2], &down = d.back();
    EXPECT_EQ(3u, up.tag);
    EXPECT_EQ(3u, down.tag);
    EXPECT_EQ(up.fault_id, down.fault_id);
    EXPECT_EQ(1u, up.state);
    EXPECT_EQ(2u, down.state);
    EXPECT_EQ(2u, up.severity);
    EXPECT_EQ(502u, up.snmp_index);
    EXPECT_STREQ("door open", up.description);
    ASSERT_EQ(1u, up.object.tsi_count);
    EXPECT_EQ(45u, up.tsi[0].subtype);
    EXPECT_EQ(12u, up.tsi[0].instance);
    // A new connection to the inventory service forgets what it said.
    inv_capi_drive_disconnect();
    glue_loop().drain();
    inv_capi_drive_reconnect();
    glue_loop().drain();
    ASSERT_EQ(0, raise(2, true));
    EXPECT_EQ(asked + 2, inv_capi_drive_requests());
}

TEST_F(AlarmPorts, BadInputsAndLookupsFailWithoutDeclaring) {
    const size_t before = declarations().size();
    EXPECT_EQ(22, raise(0, true));
    EXPECT_EQ(22, raise(5, true));
    // SetUp left no port known, so each of the calls below goes into the lookup and fails there at
    // a different point.
    inv_eid_table_clear();
    EXPECT_EQ(ENOENT, raise(1, true));  // the description has no such port
    inv_eid_table_fail_queries(1);
    EXPECT_EQ(EIO, raise(1, true));
    EXPECT_EQ(EINVAL, std::async(std::launch::async, [] { return slotwarden_ext_fm_fault(1, true, 2, "x", nullptr); }).get());
    EXPECT_EQ(before, declarations().size());
}

TEST_F(AlarmPorts, AnUnansweredLookupTimesOutAndALateAnswerServesNoOtherInput) {
    inv_capi_drive_hold_replies(1);
    const size_t before = declarations().size();
    swd_clock_set_mode(SWD_CLOCK_SCALED, 0);  // a wait for an answer that never comes costs nothing
    EXPECT_EQ(ETIMEDOUT, raise(1, true));
    EXPECT_EQ(before, declarations().size());
    // Input 2 asks while input 1's answer is still on its way: each gets its own port's index.
    swd_clock_set_mode(SWD_CLOCK_REAL, 1);
    // Runs in parallel because it blocks until the replies are released below; the loop that
    // follows waits until both requests have been counted.
    auto second = std::async(std::launch::async, [&] { return slotwarden_ext_fm_fault(2, true, 1, "x", desc_); });
    while (inv_capi_drive_requests() < 2) std::this_thread::yield();
    inv_capi_drive_hold_replies(0);
    // Both held replies come out. Input 1's finds no awaited entry, since the timed-out lookup
    // erased it, and input 2's ends the wait with 500 + 2.
    EXPECT_EQ(2, inv_capi_drive_release_replies());
    ASSERT_EQ(0, second.get());
    EXPECT_EQ(502u, declarations().back().snmp_index);
}

TEST_F(AlarmPorts, ALookupOnTheLoopItselfIsRefused) {
    // Input 3 has no stored index after SetUp, so the call reaches the lookup and its loop check;
    // with a known index it would skip the lookup.
    EXPECT_EQ(EDEADLK, glue_loop().on_loop([this] { return slotwarden_ext_fm_fault(3, true, 2, "x", desc_); }));
}

} // namespace
