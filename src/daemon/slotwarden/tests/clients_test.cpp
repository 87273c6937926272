// The process-manager and platform-local clients, driven through the stand-ins' driver APIs.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "daemon_fixture.h"
#include "pm.h"
#include "platform_local.h"
#include "swd_daemon.h"
#include "swd_hal.h"
#include "swd_trace.h"
#include "vtrace.h"

namespace {

// Return code that slot 18 gives in the current case; a nonzero value also makes it write a
// reason, which the client is expected to trace.
int shutting_down_rc = 0;
int shutting_down_calls = 0;
// Static storage leaves every slot null until a test fills it. ClientsEnv publishes the table's
// address in swd_hal, so a slot changed later takes effect without another assignment.
swd_hal_vft_t hal;
// Runs on through the whole process and is not reset, so ShutdownEvents compares differences.
unsigned arb_reads = 0;

// The arbitration check after a shutdown reads the role through slot 5: counted here.
int chk_hw_arb(swd_card_info_t *card, uint32_t *role, char *, uint32_t) {
    arb_reads++;
    *role = card->hw_arb_role;
    return 0;
}

int shutting_down(swd_card_info_t *, char *reason, uint32_t size) {
    shutting_down_calls++;
    // The reason buffer is left untouched on success.
    if (shutting_down_rc) snprintf(reason, size, "mastership kept");
    return shutting_down_rc;
}

// Returns up to 1 MiB of a ring's text. Rings are not cleared between tests, so a find() can also
// match text from an earlier test; callers that need exactness count lines against a baseline.
std::string ring_text(vtrace_hdl_t h) {
    std::string out(1 << 20, '\0');
    size_t n = vtrace_read_text(h, out.data(), out.size());
    // The clamp keeps the length at or below 1048575, so resize() can only shorten the string,
    // whatever count the reader returns.
    out.resize(std::min(n, out.size() - 1));
    return out;
}

// Trace buffers and the one "PM Connection" thread are process-wide: set up once.
class ClientsEnv : public ::testing::Environment {
public:
    // Order matters: the run directory is exported before the trace buffers are created, and
    // swd_hal and the respawn count are set before the connection starts, because its thread may
    // use them from then on.
    void SetUp() override {
        char tmpl[] = "/tmp/swd_clients_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("SWD_RUN_DIR", dir_.c_str(), 1);
        setenv("SWD_CLOCK_SCALE", "0", 1);
        ASSERT_EQ(0, swd_create_trace_buffers());
        hal.hal_chk_hw_arb_state = reinterpret_cast<void *>(chk_hw_arb);
        swd_hal = &hal;
        setenv(PM_RESPAWN_ENV, "2", 1);
        pm_reload_respawn_count();
        slotwarden_start_pm_connection();
        // Tests count answers from the connected state, so none may run before the connection
        // stands.
        ASSERT_EQ(0, pm_drive_wait_connected(1, 10000));
    }
    // The "!" consumes the result of system(); a plain void cast does not silence the
    // unused-result warning of GCC.
    void TearDown() override { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};
// Registration happens during static initialisation, before RUN_ALL_TESTS(). googletest takes
// ownership of the object and deletes it, so nothing here may free it.
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new ClientsEnv);

// Sends one update event and waits for the answers so far plus want_answer.
bool drive_update(uint32_t type, bool want_answer, pm_answer_t *out) {
    // Answers are numbered from 0 in order of arrival, so the count so far is the index of the
    // first new one.
    size_t before = pm_drive_answer_count();
    uint32_t id = 0;
    if (pm_drive_update_event(type, &id) != 1) return false;
    // A liveness query after it: its answer shows that the event was handled.
    pm_drive_liveness();
    // With 4 answers so far and want_answer set, this waits for 6: number 4 must be the update
    // response and 5 the liveness answer. Without want_answer it waits for 5, and number 4 being
    // the liveness answer proves that the event got none.
    if (pm_drive_wait_answers(before + (want_answer ? 2 : 1), 10000) != 0) return false;
    pm_answer_t a{};
    pm_drive_answer(before, &a);
    if (out) *out = a;
    // The response has to echo both the id handed out for this event and its type, so a late
    // answer to another event does not pass.
    return want_answer ? a.kind == PM_ANSWER_UPDATE_RESPONSE && a.id == id && a.value == type
                       : a.kind == PM_ANSWER_LIVENESS;
}

} // namespace

TEST(PmClient, RoleIsAcceptedAndRespawnIsKnown) {
    size_t before = pm_drive_answer_count();
    uint32_t id = 0;
    ASSERT_EQ(1, pm_drive_role(2, "slotwarden", &id));
    ASSERT_EQ(0, pm_drive_wait_answers(before + 1, 10000));
    pm_answer_t a{};
    ASSERT_EQ(0, pm_drive_answer(before, &a));
    EXPECT_EQ(PM_ANSWER_ACCEPT_ROLE, a.kind);
    EXPECT_EQ(id, a.id);
    EXPECT_EQ(2u, a.value);
    EXPECT_STREQ("slotwarden", a.service_name);
    // A flag, not the count: the environment exported 2, yet 1 is expected.
    EXPECT_EQ(1, swd_cb.respawned);
    EXPECT_NE(std::string::npos, ring_text(slotwarden_vtrace_pm).find("[PM]: Successful connection to PM"));
}

TEST(PmClient, OtherUpdateEventsAreAnsweredWithoutEffect) {
    for (uint32_t type : {2u, 3u, 6u, 9u}) {
        pm_answer_t a{};
        ASSERT_TRUE(drive_update(type, true, &a)) << type;
        EXPECT_EQ(1u, a.result) << type;
    }
    // Holds only while this test runs before ShutdownEvents, which leaves the flag at 1; nothing
    // in between clears it.
    EXPECT_EQ(0, swd_cb.shutdown);
    EXPECT_NE(std::string::npos, ring_text(slotwarden_vtrace_pm).find("[PM]: Update evt: Wrong Value from PM Id:"));
}

TEST(PmClient, EventWithoutTypeOrRecordIsNotAnswered) {
    EXPECT_TRUE(drive_update(0, false, nullptr));
    size_t before = pm_drive_answer_count();
    // A null record carries no id to answer, so again the liveness answer must come first.
    ASSERT_EQ(1, pm_drive_update_event_null(nullptr));
    pm_drive_liveness();
    ASSERT_EQ(0, pm_drive_wait_answers(before + 1, 10000));
    pm_answer_t a{};
    pm_drive_answer(before, &a);
    EXPECT_EQ(PM_ANSWER_LIVENESS, a.kind);
    std::string t = ring_text(slotwarden_vtrace_pm);
    EXPECT_NE(std::string::npos, t.find("[PM] ERROR: Update event from PM without event type"));
    EXPECT_NE(std::string::npos, t.find("[PM] ERROR: PM invalid msg pointer"));
}

// The shutdown-type events: flag set, slot 18 run where present, answered "handled" in every case
// after a dump of every buffer; a failed slot 18 is traced and skips the arbitration check.
TEST(PmClient, ShutdownEvents) {
    struct Case {
        uint32_t type;
        bool slot18;
        int rc;
        // Expected growth of arb_reads during this one event, not a total.
        unsigned arb_checks;
    };
    // Type 1 has no slot 18, so nothing is called and no role is read. Type 4 calls it, gets 5 and
    // stops short of the arbitration check. Type 5 gets 0, and the role is read once.
    for (const Case &c : {Case{1, false, 0, 0}, Case{4, true, 5, 0}, Case{5, true, 0, 1}}) {
        // Changing the live table between events relies on drive_update having waited for the
        // liveness answer: by then the previous event has been handled.
        hal.hal_card_shutting_down_hdlr = c.slot18 ? shutting_down : nullptr;
        shutting_down_rc = c.rc;
        shutting_down_calls = 0;
        unsigned arb_before = arb_reads;
        pm_answer_t a{};
        ASSERT_TRUE(drive_update(c.type, true, &a)) << c.type;
        EXPECT_EQ(1u, a.result) << c.type;
        // Only the first case shows the flag being set; it is not cleared between cases, so the
        // later ones show that it stays set.
        EXPECT_EQ(1, swd_cb.shutdown);
        EXPECT_EQ(c.slot18 ? 1 : 0, shutting_down_calls) << c.type;
        EXPECT_EQ(c.arb_checks, arb_reads - arb_before) << c.type;
    }
    EXPECT_NE(std::string::npos,
              ring_text(slotwarden_vtrace_pm).find("[PM] ERROR: Failed to handle ADMIN_VM_SHUTDOWN event: mastership kept"));
    // Type 6 has a name although it is answered without effect; 7 is the unnamed case.
    EXPECT_STREQ("CARD_QUIESCE", swd_pm_update_event_str(6));
    EXPECT_STREQ("Wrong Value", swd_pm_update_event_str(7));
}

// Node address and node id on the main loop: network services start once per address.
class PlatformLocalClient : public ::testing::Test {
protected:
    void SetUp() override {
        platform_local_drive_reset();
        // This is 0x7F00091B in host order (127, 0, 9, 0x1B = 27), the value expected in
        // node_ip_addr below.
        setenv("SWD_NODE_ADDR", "127.0.9.27", 1);
        loop_ = levm_create("plfm_client_test", 0);
        local_card_info = swd_card_info_t{};
        local_card_info.slot = 27;
        local_card_info.card_type = SWD_CARD_TYPE_RP;
        local_card_info.hw_arb_role = SWD_HW_ARB_ROLE_MASTER;
        // A cleared address makes the first one delivered count as new, whatever an earlier test
        // left in swd_cb.
        swd_cb.node_ip_addr = 0;
        swd_cb.node_ip_valid = 0;
        swd_cb.nodeid_valid = 0;
    }
    void TearDown() override { levm_destroy(loop_); }
    // Runs the loop until the queued work is done. Each round queues an exit behind the items
    // already waiting and blocks until it is reached; three rounds let handlers queue follow-up
    // items that a later round picks up.
    void drain() {
        for (int i = 0; i < 3; i++) {
            levm_delayed_ev_item_enqueue(loop_, [](void *l) { levm_exit_from_block(static_cast<levm_t *>(l), 0); }, loop_);
            levm_block(loop_);
        }
    }
    levm_t *loop_ = nullptr;
};

TEST_F(PlatformLocalClient, AddressStartsNetworkServicesOnceAndNodeIdNamesTheCard) {
    // Counts occurrences of text in a ring. The rings outlive a test, so the checks below subtract
    // a count taken at the start.
    auto lines = [](vtrace_hdl_t ring, const std::string &text) {
        const std::string t = ring_text(ring);
        unsigned n = 0;
        for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) n++;
        return n;
    };
    auto rack_starts = [&] { return lines(slotwarden_vtrace_rack_capi, "Starting Slotwarden Rack Scope CAPI Server"); };
    auto trz_starts = [&] { return lines(slotwarden_vtrace_trz_capi, "Starting Slotwarden TRZ Srv Node Scope CAPI Server"); };
    unsigned rack0 = rack_starts();
    unsigned trz0 = trz_starts();
    // Not pre-initialised in this process: the glue refuses each address it is given.
    auto fm_updates = [&] { return lines(slotwarden_vtrace_main, "Fault Manager update node ip failed, 22"); };
    unsigned fm0 = fm_updates();
    nodeid_t id{};
    ASSERT_EQ(0, nodeid_from_str_external("0/27", &id));
    platform_local_drive_nodeid(id);  // the service's node id (no handle registered yet)
    ASSERT_EQ(0, swd_plfm_local_client_start(loop_));
    drain();
    EXPECT_STREQ("slotwarden", platform_local_drive_client_name());
    EXPECT_EQ(0x7F00091Bu, swd_cb.node_ip_addr);
    EXPECT_EQ(1, swd_cb.node_ip_valid);
    EXPECT_STREQ("0/27", local_card_info.location_name);
    EXPECT_EQ(1, swd_cb.nodeid_valid);
    // The same address again: nothing starts twice.
    platform_local_drive_ip_address(0x7F00091Bu);
    drain();
    // The service's start line can come later than drain() returns, so the test polls every 10 ms
    // for up to 5 seconds and leaves as soon as the line appears.
    for (int i = 0; i < 500 && rack_starts() - rack0 < 1; i++) usleep(10000);
    EXPECT_EQ(1u, rack_starts() - rack0);
    // Two deliveries of one address, one update: the repeat is dropped before it reaches the fault
    // manager glue.
    EXPECT_EQ(1u, fm_updates() - fm0);
    for (int i = 0; i < 500 && trz_starts() - trz0 < 1; i++) usleep(10000);
    EXPECT_EQ(1u, trz_starts() - trz0);
    // A new address is passed on; the trust-anchor service, once started, is not started again.
    platform_local_drive_ip_address(0x7F00091Cu);
    drain();
    for (int i = 0; i < 500 && rack_starts() - rack0 < 2; i++) usleep(10000);
    EXPECT_EQ(2u, rack_starts() - rack0);
    // TearDown destroys only the loop, so the rack service is stopped here.
    slotwarden_rack_service_stop();
    EXPECT_EQ(1u, trz_starts() - trz0);

    // A failed node id changes nothing.
    // (No Manageability thread runs here: a launch says that it found no loop.)
    auto launches = [] {
        const std::string t = ring_text(slotwarden_vtrace_mgbl);
        size_t n = 0;
        for (size_t p = t.find("No Manageability loop for the "); p != std::string::npos;
             p = t.find("No Manageability loop for the ", p + 1))
            n++;
        return n;
    };
    const size_t launched = launches();
    // The good node id must have caused launches; otherwise the unchanged count after the failure
    // would prove nothing.
    EXPECT_GT(launched, 0u);
    platform_local_drive_nodeid_failure(7);
    drain();
    EXPECT_EQ(launched, launches());
    EXPECT_STREQ("0/27", local_card_info.location_name);
    EXPECT_NE(std::string::npos, ring_text(slotwarden_vtrace_main)
                                     .find("[MAIN ERROR]: swd_plfm_local_nodeid_cb(): CAPI failure, return_code: 7"));
}

TEST_F(PlatformLocalClient, HandleAndConnectFailuresAreReturned) {
    // Each injected failure hits one call. The second start therefore gets past create and fails
    // in connect, and both return the negated errno, -12 and -111 on Linux, as the traces show.
    platform_local_drive_fail_next("create", ENOMEM);
    EXPECT_EQ(-ENOMEM, swd_plfm_local_client_start(loop_));
    platform_local_drive_fail_next("connect", ECONNREFUSED);
    EXPECT_EQ(-ECONNREFUSED, swd_plfm_local_client_start(loop_));
    std::string t = ring_text(slotwarden_vtrace_main);
    EXPECT_NE(std::string::npos, t.find("[MAIN ERROR]: platform_local_handle_create() returned error=-12"));
    EXPECT_NE(std::string::npos, t.find("[MAIN ERROR]: platform_local_connect() returned error=-111"));
}
