// The transition actions and guards on the master RP (slot 27) of a simulated chassis: resets and
// power operations go through the real I/O FPGA library to the chassis model, whose state shows
// what the remote card received; replies, notices and reboot records are recorded by doubles.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <atomic>
#include <chrono>
#include <thread>

#include "lifecycle_fixture.h"
#include "obfl_mgr.h"
#include "swd_fpd_vpmi.h"
#include "swd_obfl.h"
#include "vpmi.h"
#include "slotwarden_rack_capi_server.h"
#include "swd_msgs.h"
#include "swd_sim_chassis.h"
#include "vtrace.h"

namespace {

struct Reply {
    void *client;
    int32_t status;
    std::string text;
    uint32_t mode, slot, boot_mode, xid;
    uint8_t last;
};

// Kept at file scope because the C doubles below get no context argument that could lead them to
// the running test. Actions::SetUp replaces the whole object, so a test starts with both lists
// empty and graceful_rc at 0.
struct Calls {
    std::vector<Reply> replies;
    std::vector<std::string> ops;  // stand-ins of the services the role and host actions call
    int graceful_rc = 0;
} calls;

// Opened once by ChassisEnv and shared by the tests of this program, so what one test does to a
// slot is still there in the next. This is why tests compare reset_count with a value read
// beforehand and write last_op or power back before they rely on them; SetUp restores only the
// redirect latency.
swd_sim_state_t *g_chassis = nullptr;
std::string g_top;

void op(const char *what) { calls.ops.push_back(what); }

} // namespace

extern "C" {
// The daemon's call lands here by symbol name at link time, so the C linkage and the parameter
// list have to stay as they are. The message fields are copied before returning, and the id given
// as xid is kept so that a test can match it with the request's req_id.
int32_t slotwarden_rack_card_reset_done(slotwarden_rack_client_handle *c, const vidl_card_reset_done *m, uint8_t last,
                                        int32_t, uint32_t xid) {
    Reply r{c, m->ack.status, m->ack.error_text ? m->ack.error_text : "<none>", m->reset_mode, m->slot, m->boot_mode, xid,
            last};
    calls.replies.push_back(r);
    return 0;
}
void swd_rack_client_start(levm_t *) { op("rack client start"); }
void swd_rack_client_stop(void) { op("rack client stop"); }
void slotwarden_rack_service_start(void) { op("rack service start"); }
void slotwarden_rack_service_stop(void) { op("rack service stop"); }
void swd_shelfmgr_start(levm_t *) { op("shelf start"); }
void swd_shelfmgr_stop(void) { op("shelf stop"); }
// Reason 9 becomes part of the recorded string, so one comparison checks both which kind of
// shutdown was chosen and why. With another reason the plain text is recorded, which does not
// equal "graceful shutdown 9".
int swd_shelfmgr_req_card_graceful_shutdown(swd_card_info_t *, uint32_t reason, const char *) {
    op(reason == 9 ? "graceful shutdown 9" : "graceful shutdown");
    return calls.graceful_rc;
}
int swd_shelfmgr_req_card_shutdown(swd_card_info_t *, uint32_t reason, const char *) {
    op(reason == 9 ? "forced shutdown 9" : "forced shutdown");
    return 0;
}
void swd_mgbl_odl_handles_destroy(void) { op("mgbl destroy"); }
}

namespace {

// Builds one chassis directory for the whole run and opens it. The order matters: the tool must
// have created the directory before its state file can be opened. If a step fails, the fatal
// assertion leaves SetUp early and g_chassis stays null, which Actions::SetUp checks before it
// touches the chassis.
class ChassisEnv : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template must be a writable
        // array and not a pointer to a string literal.
        char tmpl[] = "/tmp/swd_actions_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        g_top = tmpl;
        const std::string root = g_top + "/chassis";
        // system gives 0 only if the shell ran and the tool itself exited with 0, so a missing
        // tool fails here too. Only standard output is dropped; the tool's error messages still
        // reach the test log.
        ASSERT_EQ(0, system((std::string(SWD_SIM_TOOL) + " create " + root + " --scenario modular >/dev/null").c_str()));
        setenv("SWD_SIM_ROOT", (root + "/slot27").c_str(), 1);
        setenv("SWD_SIM_MODEL_LIBS", SWD_SIM_MODEL_LIB, 1);
        ASSERT_EQ(0, swd_iofpga_pci_init(&swd_cb));
        ASSERT_EQ(0, swd_sim_state_open((root + "/" SWD_SIM_STATE_FILE).c_str(), &g_chassis));
    }
    // The negation uses the result of system, which a bare cast to void does not do for GCC's
    // unused-result warning. A directory that cannot be removed therefore does not fail the run.
    void TearDown() override { (void)!system(("rm -rf '" + g_top + "'").c_str()); }
};
// The initializer runs before main, in time for the environment to be registered when the tests
// start. GoogleTest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new ChassisEnv);

// Wall time in seconds as the fake hook reports it. It stands still, so window arithmetic is
// exact: a reset 119 seconds ago has the start 1000000 - 119 = 999881.
int64_t g_wall = 1000000;
int64_t fake_wall() { return g_wall; }

// Fixture with the local RP in slot 27 as master, a peer RP in slot 28 and line cards in slots 1
// and 2. Tests force a card into a state, store a request with pend if they need one, post an
// event, drain the queue and then compare the machine, the chassis and the recorded calls.
class Actions : public LifecycleTest {
protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        // Sleeps of the I/O FPGA library move the clock at once; timers move only when a test says.
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
        // The hook is a process-wide pointer. The old value is kept for TearDown, and also for the
        // test that wants the daemon's own clock back in the middle of its run.
        saved_clock_ = swd_fsm_wall_clock;
        swd_fsm_wall_clock = fake_wall;
        calls = Calls{};
        ASSERT_NE(nullptr, g_chassis);
        // Tests that need a failing operation store SWD_SIM_LATENCY_NEVER in the shared chassis
        // state. Without this line the next test would inherit it and its resets would time out.
        swd_sim_store(&g_chassis->redirect_latency_ms, 5);
        make_rack({{27, SWD_CARD_TYPE_RP}, {28, SWD_CARD_TYPE_RP}, {1, SWD_CARD_TYPE_LC}, {2, SWD_CARD_TYPE_LC}});
        local_card_info.hw_arb_role = SWD_HW_ARB_ROLE_MASTER;
        snprintf(local_card_info.location_name, sizeof local_card_info.location_name, "0/RP0");
        // These names turn up in expected texts: location_name gives the "0/1" of the traces and
        // syslog messages, and pid gives the "PID-2" of the unsupported card notice. Slot 27 is
        // left out because its location is set through local_card_info above.
        for (uint32_t s : {28u, 1u, 2u}) {
            swd_card_info_t *c = card(s);
            c->idprom_read = 1;
            c->board_type = 0x6982;
            snprintf(c->pid, sizeof c->pid, "PID-%u", s);
            snprintf(c->location_name, sizeof c->location_name, "0/%u", s);
            rack_db->slot[s].present = 1;
        }
        swd_cb.rack_server_hdl = this;
        client = add_client(0, 27, 0x1f, 10);  // a tool on the RP: it hears the power-offs too
    }
    // Both clock settings are global, so they are put back for whatever runs next: the wall clock
    // hook to its saved value and the simulation clock to stepped mode.
    void TearDown() override {
        LifecycleTest::TearDown();
        swd_fsm_wall_clock = saved_clock_;
        swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    }
    // Stores a request on the card but posts no event, so the caller must follow with the event
    // that matches the mode. The whole structure is reset first; otherwise an answered flag from
    // an earlier request could carry over. A null who means the fixture's own client, and req_id
    // 77 is what the reply must bring back as xid.
    void pend(uint32_t slot, uint32_t mode, int32_t boot_mode = 8, void *who = nullptr) {
        swd_pending_reset_req_t &p = card(slot)->pending_reset;
        p = swd_pending_reset_req_t{};
        p.client_hdl = who ? who : client;
        p.req_id = 77;
        p.reset_mode = mode;
        p.boot_mode = boot_mode;
    }
    // Gives the live entry, not a snapshot. For a before-and-after comparison the number has to be
    // loaded into a local variable before the event is posted.
    const swd_sim_slot_t &sim(uint32_t slot) { return g_chassis->slots[slot]; }
    // Lists what the fixture's client was sent about one slot, in sending order, as "event text",
    // for example "3 cold reset requested by user". Filtering by client keeps a notice that went
    // to several clients from being counted more than once.
    std::vector<std::string> notices(uint32_t slot, uint32_t kind) {
        std::vector<std::string> out;
        for (const Sent &s : fakes.oir_sent)
            if (s.slot == slot && s.kind == kind && s.client == client)
                out.push_back(std::to_string(s.card_event) + " " + s.text);
        return out;
    }
    std::vector<std::string> changes(uint32_t slot) { return notices(slot, EV_STATE_CHANGE); }
    std::vector<std::string> records(uint32_t slot) { return notices(slot, EV_RESET_NOTIF); }
    FakeClient *client = nullptr;
    swd_fsm_wall_clock_fn saved_clock_ = nullptr;
};

// ---- Requests and replies ----------------------------------------------------------------------

TEST_F(Actions, RequestsReachTheCardAndAreAnsweredAfterTheTransition) {
    // One request mode per row. The state before, the event and the state after belong together,
    // and a null notice or record means that the client must hear nothing of that kind, as for
    // power-on.
    struct Case {
        const char *name;
        uint32_t mode;
        uint32_t from, to;
        int (*post)(slotwarden_fsm *, int32_t, int32_t);
        uint32_t sim_op;
        const char *notice, *record;
    } cases[] = {
        {"cold", 1, slotwarden_fsm_state_CARD_READY, slotwarden_fsm_state_CARD_IN_RESET,
         slotwarden_fsm_asynchronous_schedule_on_ev_cold_reset_req, SWD_SIM_OP_COLD,
         "3 cold reset requested by user", "105 COLD_RESET by user request"},
        {"warm", 2, slotwarden_fsm_state_CARD_READY, slotwarden_fsm_state_CARD_IN_RESET,
         slotwarden_fsm_asynchronous_schedule_on_ev_warm_reset_req, SWD_SIM_OP_WARM,
         "3 warm reset requested by user", "105 WARM_RESET by user request"},
        {"power-off", 4, slotwarden_fsm_state_CARD_READY, slotwarden_fsm_state_CARD_POWERING_DOWN,
         slotwarden_fsm_asynchronous_schedule_on_ev_power_off_req, SWD_SIM_OP_POWER_OFF,
         "3 power off requested by user", "105 POWER_OFF by user request"},
        {"power-on", 5, slotwarden_fsm_state_CARD_POWERED_OFF, slotwarden_fsm_state_CARD_POWERING_UP,
         slotwarden_fsm_asynchronous_schedule_on_ev_power_on_req, SWD_SIM_OP_POWER_ON, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one card and one set of recorders, so both lists are emptied and the
        // counter is set again. The counter starts at 2 rather than 0 so that a reset to zero can
        // be seen.
        calls.replies.clear();
        fakes.oir_sent.clear();
        sm(1)->initial_notif_sent = 1;
        sm(1)->recovery_reset_count = 2;
        force_state(1, c.from);
        pend(1, c.mode);
        const uint32_t resets = swd_sim_load(&sim(1).reset_count);
        // The asynchronous form queues the event, so the checks below hold only after drain has
        // let the machine process it.
        ASSERT_EQ(0, c.post(sm(1)->machine, 0, 1));
        drain();
        EXPECT_EQ(c.to, state(1));
        EXPECT_EQ(c.sim_op, swd_sim_load(&sim(1).last_op));
        // The model counts a power-on as a reset but not a power-off. Starting from 4, the cold,
        // warm and power-on rows must end at 5 and the power-off row at 4.
        EXPECT_EQ(resets + (c.sim_op == SWD_SIM_OP_POWER_OFF ? 0 : 1), swd_sim_load(&sim(1).reset_count));
        ASSERT_EQ(1u, calls.replies.size());
        const Reply &r = calls.replies[0];
        EXPECT_EQ(static_cast<void *>(client), r.client);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("<none>", r.text);
        EXPECT_EQ(c.mode, r.mode);
        EXPECT_EQ(1u, r.slot);
        EXPECT_EQ(8u, r.boot_mode);
        EXPECT_EQ(77u, r.xid);
        EXPECT_EQ(1, r.last);
        // A null client handle marks the request as finished, which is what frees the card for the
        // next one.
        EXPECT_EQ(nullptr, card(1)->pending_reset.client_hdl);
        EXPECT_EQ(c.notice ? std::vector<std::string>{c.notice} : std::vector<std::string>{}, changes(1));
        EXPECT_EQ(c.record ? std::vector<std::string>{c.record} : std::vector<std::string>{}, records(1));
        // Only the cold reset (mode 1) forgets earlier recovery attempts: the counter goes from 2
        // to 0, while warm reset, power-off and power-on leave it at 2.
        EXPECT_EQ(c.mode == 1 ? 0u : 2u, sm(1)->recovery_reset_count);
    }
}

TEST_F(Actions, AFailedColdResetIsAnsweredWithItsReasonAndAnnouncedNowhere) {
    // The redirected access never completes, so the I/O FPGA library runs into its own timeout.
    // With the scaled clock its sleeps pass at once and the test does not wait for real.
    swd_sim_store(&g_chassis->redirect_latency_ms, SWD_SIM_LATENCY_NEVER);
    sm(1)->initial_notif_sent = 1;
    sm(1)->recovery_reset_count = 3;
    force_state(1, slotwarden_fsm_state_CARD_READY);
    pend(1, 1);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_cold_reset_req(sm(1)->machine, 0, 1));
    drain();
    ASSERT_EQ(1u, calls.replies.size());
    EXPECT_EQ(1, calls.replies[0].status);
    EXPECT_NE(std::string::npos, calls.replies[0].text.find("Timeout waiting for IOFPGA")) << calls.replies[0].text;
    // The counter is cleared although the reset failed: it was set to 3 above and must be 0 here.
    EXPECT_EQ(0u, sm(1)->recovery_reset_count);
    EXPECT_EQ(nullptr, card(1)->pending_reset.client_hdl);
    EXPECT_TRUE(changes(1).empty());
    EXPECT_TRUE(records(1).empty());
    // A failed operation does not hold the transition back. The card still goes to CARD_IN_RESET,
    // and the failure shows only in the reply and the error trace.
    EXPECT_EQ(slotwarden_fsm_state_CARD_IN_RESET, state(1));
    EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_sm_err).find("0/1 - COLD_RESET operation failed: Timeout"));
}

TEST_F(Actions, ReimageBootModesAndTheShelfManagerShapeTheRebootRecord) {
    // A second connected client that differs from the fixture's one by its shelf manager path. It
    // has to be entered in rack_clients, because a reply to a client not listed there is skipped.
    auto *shelf = new FakeClient{5, "/opt/bin/shelf_mgr"};
    clients.push_back(shelf);
    swd_cb.rack_clients[1].client_hdl = shelf;
    // Boot modes 4 and 1 replace the usual reboot text with a reimage text, and mode 8 keeps the
    // plain one. The last row has the same mode 8, but the shelf manager as requester, and expects
    // no reboot record at all. A null who stands for the fixture's client.
    struct Case {
        int32_t boot_mode;
        void *who;
        std::vector<std::string> records;
    } cases[] = {{4, nullptr, {"105 Reset for reimage via USB Boot"}},
                 {1, nullptr, {"105 Reset for reimage via Internal PXE Boot"}},
                 {8, nullptr, {"105 WARM_RESET by user request"}},
                 {8, shelf, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.boot_mode);
        fakes.oir_sent.clear();
        calls.replies.clear();
        sm(2)->initial_notif_sent = 1;
        force_state(2, slotwarden_fsm_state_CARD_READY);
        pend(2, 2, c.boot_mode, c.who);
        ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_warm_reset_req(sm(2)->machine, 0, 2));
        drain();
        EXPECT_EQ(c.records, records(2));
        ASSERT_EQ(1u, calls.replies.size());
        EXPECT_EQ(c.who ? c.who : static_cast<void *>(client), calls.replies[0].client);
        // The state change notice depends neither on the boot mode nor on the requester, so it is
        // the same in all four rows, even where no reboot record is written.
        EXPECT_EQ(std::vector<std::string>{"3 warm reset requested by user"}, changes(2));
    }
}

TEST_F(Actions, ARequestWhileTheHostGoesDownIsAnsweredAtOnceAndCarriedOutOnce) {
    sm(1)->initial_notif_sent = 1;
    force_state(1, slotwarden_fsm_state_HOST_GOING_DOWN);
    pend(1, 4);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_power_off_req(sm(1)->machine, 0, 1));
    drain();
    EXPECT_EQ(slotwarden_fsm_state_HOST_GOING_DOWN, state(1));
    ASSERT_EQ(1u, calls.replies.size());
    EXPECT_EQ(0, calls.replies[0].status);
    // This flag remembers that the client already has its answer, so that carrying out the stored
    // request later sends no second one. The request itself stays on the card.
    EXPECT_EQ(1, card(1)->pending_reset.answered);
    // The card still has power at this point: the reply has gone out, but the operation waits
    // until the host has finished going down.
    EXPECT_EQ(1u, swd_sim_load(&sim(1).power));
    // The host reports its cold reset: the stored power-off runs, with no second reply.
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_host_cold_resetting(sm(1)->machine, 0, 1));
    drain();
    EXPECT_EQ(1u, calls.replies.size());
    EXPECT_EQ(0u, swd_sim_load(&sim(1).power));
    EXPECT_EQ(SWD_SIM_OP_POWER_OFF, swd_sim_load(&sim(1).last_op));
    EXPECT_EQ(nullptr, card(1)->pending_reset.client_hdl);
    EXPECT_EQ(std::vector<std::string>{"3 power off requested by user"}, changes(1));
    EXPECT_EQ(slotwarden_fsm_state_CARD_POWERING_DOWN, state(1));
}

// A client that leaves after its deferred request was answered: the request stays, its client
// marked gone, and is carried out when the card leaves its going-down state, answered to nobody a
// second time; the card is then free, with nothing left that would silence the next answer.
TEST_F(Actions, ADeferredRequestOutlivesItsClient) {
    using post_fn = int (*)(slotwarden_fsm *, int32_t, int32_t);
    // The post event stores the request while the card is in a going-down state, and the leave
    // event takes the card out of that state. HOST_GOING_DOWN is left by the host's reset report,
    // CARD_POWERING_DOWN by the expiry of its timer.
    struct Case {
        const char *name;
        uint32_t mode, from;
        post_fn post, leave;
        uint32_t to, sim_op;
    } cases[] = {
        {"power-on", 5, slotwarden_fsm_state_CARD_POWERING_DOWN, slotwarden_fsm_asynchronous_schedule_on_ev_power_on_req,
         slotwarden_fsm_asynchronous_schedule_on_ev_timer_expired, slotwarden_fsm_state_CARD_POWERING_UP,
         SWD_SIM_OP_POWER_ON},
        {"cold", 1, slotwarden_fsm_state_HOST_GOING_DOWN, slotwarden_fsm_asynchronous_schedule_on_ev_cold_reset_req,
         slotwarden_fsm_asynchronous_schedule_on_ev_host_cold_resetting, slotwarden_fsm_state_CARD_IN_RESET,
         SWD_SIM_OP_COLD},
        {"warm", 2, slotwarden_fsm_state_CARD_POWERING_DOWN, slotwarden_fsm_asynchronous_schedule_on_ev_warm_reset_req,
         slotwarden_fsm_asynchronous_schedule_on_ev_timer_expired, slotwarden_fsm_state_CARD_IN_RESET, SWD_SIM_OP_WARM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        calls.replies.clear();
        sm(1)->initial_notif_sent = 1;
        force_state(1, c.from);
        // Each round connects a fresh tool in client entry 3, because the previous round emptied
        // that entry to act out the disconnect.
        FakeClient *tool = add_client(3, 27, 0, 0, false);
        pend(1, c.mode, 8, tool);
        ASSERT_EQ(0, c.post(sm(1)->machine, 0, 1));
        drain();
        EXPECT_EQ(c.from, state(1));
        ASSERT_EQ(1u, calls.replies.size());
        EXPECT_EQ(static_cast<void *>(tool), calls.replies[0].client);
        EXPECT_EQ(0, calls.replies[0].status);
        // The tool disconnects, as the rack-scope service sees it.
        swd_cb.rack_clients[3] = swd_rack_client_entry_t{};
        // The first call finds the tool's handle on the request, swaps it for the
        // SWD_RACK_CLIENT_GONE marker and returns 1. The same call again finds the marker instead
        // of the tool and returns 0, so a request is handed over only once.
        EXPECT_EQ(1, swd_fsm_reset_req_client_gone(card(1), tool));
        EXPECT_EQ(0, swd_fsm_reset_req_client_gone(card(1), tool)) << "only the client's own request";
        EXPECT_EQ(SWD_RACK_CLIENT_GONE, card(1)->pending_reset.client_hdl);
        // The marker is not null, so the guard still reports a pending request. With a null handle
        // the request would count as finished and would be lost when the card leaves its state.
        EXPECT_NE(0, swd_fsm_if_pending_capi_reset_req(user(1)));
        // Read after the request was deferred and before the card leaves the state, so the
        // difference of one below belongs to the carried-out request alone.
        const uint32_t resets = swd_sim_load(&sim(1).reset_count);
        ASSERT_EQ(0, c.leave(sm(1)->machine, 0, 1));
        drain();
        EXPECT_EQ(c.to, state(1));
        EXPECT_EQ(c.sim_op, swd_sim_load(&sim(1).last_op));
        EXPECT_EQ(resets + 1, swd_sim_load(&sim(1).reset_count));
        EXPECT_EQ(1u, calls.replies.size()) << "answered once, before the client went";
        const swd_pending_reset_req_t &p = card(1)->pending_reset;
        EXPECT_EQ(nullptr, p.client_hdl);
        EXPECT_EQ(0, p.answered);
        EXPECT_EQ(0u, p.reset_mode);
    }
    // A request whose client left before the machine took it is still carried out; its answer is
    // skipped as for any client no longer connected.
    calls.replies.clear();
    force_state(1, slotwarden_fsm_state_CARD_READY);
    pend(1, 1, 8, SWD_RACK_CLIENT_GONE);
    const uint32_t resets = swd_sim_load(&sim(1).reset_count);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_cold_reset_req(sm(1)->machine, 0, 1));
    drain();
    EXPECT_EQ(slotwarden_fsm_state_CARD_IN_RESET, state(1));
    EXPECT_EQ(resets + 1, swd_sim_load(&sim(1).reset_count));
    EXPECT_TRUE(calls.replies.empty());
    EXPECT_EQ(nullptr, card(1)->pending_reset.client_hdl);
    EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_sm_err).find("no longer connected"));
}

TEST_F(Actions, ADeferredOperationThatFailsGoesToSyslog) {
    // The request is stored while the library still works, and the latency is changed only after
    // it was answered. The client is therefore told 0 and the failure strikes later, during the
    // delayed operation.
    force_state(1, slotwarden_fsm_state_HOST_GOING_DOWN);
    pend(1, 2);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_warm_reset_req(sm(1)->machine, 0, 1));
    drain();
    swd_sim_store(&g_chassis->redirect_latency_ms, SWD_SIM_LATENCY_NEVER);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_host_warm_resetting(sm(1)->machine, 0, 1));
    drain();
    ASSERT_EQ(1u, calls.replies.size());
    EXPECT_EQ(0, calls.replies[0].status);
    // The client already has its single reply, so the failure can no longer be reported there. The
    // message with id base + 100 is how the operator learns of it.
    EXPECT_EQ(1u, count_msgs(SWD_MSG_ID_BASE + 100));
    ASSERT_FALSE(fakes.syslog.empty());
    EXPECT_NE(std::string::npos, fakes.syslog.back().text.find("WARM_RESET operation on 0/1 failed after its request"))
        << fakes.syslog.back().text;
    EXPECT_EQ(nullptr, card(1)->pending_reset.client_hdl);
}

TEST_F(Actions, WarmResetDuringAKernelDumpIsRefusedAndTheCardStays) {
    force_state(1, slotwarden_fsm_state_HOST_KDUMP);
    pend(1, 2);
    // The refusal has to keep the chassis untouched, so the count is taken before the request and
    // must be the same afterwards.
    const uint32_t resets = swd_sim_load(&sim(1).reset_count);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_warm_reset_req(sm(1)->machine, 0, 1));
    drain();
    // The second drain gives an event raised during the first one the chance to run, so a late
    // move out of HOST_KDUMP would show in the checks below.
    drain();
    ASSERT_EQ(1u, calls.replies.size());
    EXPECT_EQ(1, calls.replies[0].status);
    EXPECT_EQ("warm reset operaiton not allowed at this moment due to ongoing kernel dumping operation on the target card",
              calls.replies[0].text);
    EXPECT_EQ(slotwarden_fsm_state_HOST_KDUMP, state(1));
    EXPECT_EQ(resets, swd_sim_load(&sim(1).reset_count));
}

// IOFPGA_BOOTED has no transition for this event, yet the client must not be left waiting. The
// answer is put together from the event name and the state name, and the request is cleared so
// that the card can take another.
TEST_F(Actions, ARequestNoStateTakesIsAnsweredWithAFailure) {
    force_state(1, slotwarden_fsm_state_IOFPGA_BOOTED);
    pend(1, 12);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_zapdisk_req(sm(1)->machine, 0, 1));
    drain();
    ASSERT_EQ(1u, calls.replies.size());
    EXPECT_EQ(1, calls.replies[0].status);
    EXPECT_EQ("ev_zapdisk_req not allowed in state IOFPGA_BOOTED", calls.replies[0].text);
    EXPECT_EQ(nullptr, card(1)->pending_reset.client_hdl);
}

TEST_F(Actions, AGoneClientIsSkippedAndTheRequestStillCleared) {
    // This client is never entered in rack_clients, which is what makes it count as disconnected.
    // The reply function is called directly, so no event or state of the machine plays a part.
    FakeClient gone{9, "/bin/gone"};
    pend(1, 2, 8, &gone);
    swd_fsm_reply_reset_capi_req(card(1), 0, nullptr, 1);
    EXPECT_TRUE(calls.replies.empty());
    EXPECT_EQ(nullptr, card(1)->pending_reset.client_hdl);
    EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_sm_err).find("no longer connected"));
    // Nothing pending: only the trace, and clear still zeroes.
    card(1)->pending_reset.reset_mode = 4;
    // The first call left no client handle, so status 1 and the text "x" go to nobody. The mode
    // set by hand just above must still return to 0, which shows that clearing does not depend on
    // a client being there.
    swd_fsm_reply_reset_capi_req(card(1), 1, "x", 1);
    EXPECT_TRUE(calls.replies.empty());
    EXPECT_EQ(0u, card(1)->pending_reset.reset_mode);
}

TEST_F(Actions, TheOverlapWindowHoldsACardInfoReportFor120Seconds) {
    // The result 1 means that no window is open. The window is closed at exactly 120 seconds: 119
    // still gives 0 and keeps the flag, 120 gives 1 and drops it. A start that lies 5 seconds in
    // the future, as after the clock was set back, counts as over and does not block reports until
    // the clock catches up.
    struct Case {
        uint8_t in_progress;
        int64_t elapsed;
        int want;
        uint8_t flag_after;
    } cases[] = {{0, 0, 1, 0}, {1, 0, 0, 1}, {1, 119, 0, 1}, {1, 120, 1, 0}, {1, 500, 1, 0}, {1, -5, 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.elapsed);
        sm(1)->warm_reset_in_progress = c.in_progress;
        sm(1)->warm_reset_start = g_wall - c.elapsed;
        EXPECT_EQ(c.want, swd_fsm_if_ev_card_reset_overlap(user(1)));
        // The guard does more than answer: it clears the flag itself once the window is over. A
        // caller that only wants to look has to expect this change.
        EXPECT_EQ(c.flag_after, sm(1)->warm_reset_in_progress);
    }
}

TEST_F(Actions, TheWarmResetRequestOpensTheWindowForTheNextCardInfo) {
    force_state(1, slotwarden_fsm_state_CARD_READY);
    pend(1, 2);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_warm_reset_req(sm(1)->machine, 0, 1));
    drain();
    EXPECT_EQ(1, sm(1)->warm_reset_in_progress);
    // The fake clock does not move, so the start can be compared for equality. The window then
    // runs until g_wall + 120.
    EXPECT_EQ(g_wall, sm(1)->warm_reset_start);
}

// The daemon's own hook reads the clock seam: the window scales with the simulation clock and only
// the clock's steps, not the real time the test takes, open and close it.
TEST_F(Actions, TheOverlapWindowRunsOnTheSimulationClock) {
    // Puts the daemon's hook in place of the fake one. TearDown restores the same value again,
    // which does no harm.
    swd_fsm_wall_clock = saved_clock_;
    force_state(1, slotwarden_fsm_state_CARD_READY);
    pend(1, 2);
    // Timers may move the scaled clock meanwhile: the start lies between the two readings.
    const int64_t before = int64_t(swd_now_ms() / 1000);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_warm_reset_req(sm(1)->machine, 0, 1));
    drain();
    const int64_t after = int64_t(swd_now_ms() / 1000);
    ASSERT_EQ(1, sm(1)->warm_reset_in_progress);
    EXPECT_GE(int64_t(sm(1)->warm_reset_start), before);
    EXPECT_LE(int64_t(sm(1)->warm_reset_start), after);

    // From here the clock moves only when told to. The start is read again after the switch, so
    // that it and the later readings come from the same clock mode.
    swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    sm(1)->warm_reset_start = swd_fsm_wall_clock();
    swd_clock_advance_ms(119 * 1000);
    EXPECT_EQ(0, swd_fsm_if_ev_card_reset_overlap(user(1)));
    EXPECT_EQ(1, sm(1)->warm_reset_in_progress);
    // 119 seconds have passed and the guard has left the flag alone, so this one second more
    // brings the elapsed time to exactly 120 and closes the window.
    swd_clock_advance_ms(1000);
    EXPECT_EQ(1, swd_fsm_if_ev_card_reset_overlap(user(1)));
    EXPECT_EQ(0, sm(1)->warm_reset_in_progress);
}

// ---- OIR and role actions ------------------------------------------------------------------------

TEST_F(Actions, RemovalAnswersAWaitingClientAndWipesTheCard) {
    local_card_info.hw_arb_role = SWD_HW_ARB_ROLE_SLAVE;  // not master: no OIR_REMOVED message
    force_state(1, slotwarden_fsm_state_CARD_READY);
    // The client pointer and the post code are given values before the removal, so that the checks
    // further down see them being wiped and not merely empty from the start.
    card(1)->card_daemon_client = client;
    card(1)->post_code = 0x42;
    pend(1, 1);
    // This form runs the transition before it returns, unlike the asynchronous one, so the state
    // can be checked without a drain.
    ASSERT_EQ(0, slotwarden_fsm_schedule_on_ev_removed(sm(1)->machine));
    EXPECT_EQ(slotwarden_fsm_state_IDLE, state(1));
    ASSERT_EQ(1u, calls.replies.size());
    EXPECT_EQ(1, calls.replies[0].status);
    EXPECT_EQ("card removed", calls.replies[0].text);
    EXPECT_EQ(nullptr, card(1)->pending_reset.client_hdl);
    EXPECT_EQ(nullptr, card(1)->card_daemon_client);
    EXPECT_EQ(0u, card(1)->post_code);
    EXPECT_EQ(0u, card(1)->board_type);
    EXPECT_EQ('\0', card(1)->pid[0]);
    EXPECT_EQ(0, rack_db->slot[1].present);
    EXPECT_EQ(0u, count_msgs(SWD_MSG_ID_BASE + 36));
    EXPECT_EQ(std::vector<std::string>{"3 <none>"}, notices(1, EV_REMOVED));
    // A later request for the slot is taken.
    pend(1, 5);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_power_on_req(sm(1)->machine, 0, 1));
    drain();
    EXPECT_EQ(2u, calls.replies.size());
}

// What the master keeps of a card outlives the card's daemon: the card goes out, comes back and
// syncs again, and every earlier record of its event, notification and OIR histories is still there.
TEST_F(Actions, RemovalAndReinsertionKeepTheCardsHistories) {
    // Reads the OIR history into a buffer of its full size and turns the records into "event
    // location" strings, so that two readings can be compared as plain vectors.
    auto oir = [] {
        std::vector<std::string> out;
        swd_oir_hist_rec_t recs[SWD_OIR_HIST_SIZE];
        const uint32_t n = swd_oir_hist_read(recs, SWD_OIR_HIST_SIZE);
        for (uint32_t i = 0; i < n; i++) out.push_back(std::to_string(recs[i].event) + " " + recs[i].location);
        return out;
    };
    // Walks the ring from notif_hist_first up to, but not including, notif_hist_next, and wraps at
    // SWD_NOTIF_HIST_SIZE. When both indexes are equal, the result is empty.
    auto notifs = [&] {
        std::vector<std::string> out;
        const swd_card_sm_data_t *d = sm(1);
        for (uint32_t i = d->notif_hist_first; i != d->notif_hist_next; i = (i + 1) % SWD_NOTIF_HIST_SIZE)
            out.push_back(std::to_string(d->notif_hist[i].notif_type) + " " + d->notif_hist[i].desc);
        return out;
    };
    // Brings the card from IDLE to CARD_READY by insertion and synced card information. An ASSERT
    // in a lambda returns from the lambda alone, so the test body continues after a failure in
    // here.
    auto bring_in = [&] {
        ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_inserted(sm(1)->machine, 0, 1));
        drain();
        card(1)->idprom_read = 1;  // as the card's synced information leaves it
        ASSERT_EQ(0, slotwarden_fsm_schedule_on_ev_card_info_synced(sm(1)->machine));
        ASSERT_EQ(slotwarden_fsm_state_CARD_READY, state(1));
    };
    force_state(1, slotwarden_fsm_state_IDLE);
    rack_db->slot[1].present = 0;
    bring_in();
    // These are copies taken before the removal. Were they references into the live histories, the
    // comparison below would check the data against itself.
    const auto events0 = event_hist_texts(1), notifs0 = notifs(), oir0 = oir();
    ASSERT_FALSE(events0.empty());
    ASSERT_FALSE(notifs0.empty());
    ASSERT_FALSE(oir0.empty());

    ASSERT_EQ(0, slotwarden_fsm_schedule_on_ev_removed(sm(1)->machine));
    ASSERT_EQ(slotwarden_fsm_state_IDLE, state(1));
    bring_in();

    // The list must be longer than the earlier one, not just begin with it, because the second
    // round has to add records of its own. The size test also comes first so that std::equal does
    // not read past the end of the shorter list.
    auto starts_with = [](const std::vector<std::string> &all, const std::vector<std::string> &head) {
        return all.size() > head.size() && std::equal(head.begin(), head.end(), all.begin());
    };
    EXPECT_TRUE(starts_with(event_hist_texts(1), events0));
    EXPECT_TRUE(starts_with(notifs(), notifs0));
    const auto oir1 = oir();
    ASSERT_TRUE(starts_with(oir1, oir0));
    // Skips the records known from the first round and looks at the rest. Removal and reinsertion
    // together must have added exactly these two, in this order, both under the location 0/1.
    EXPECT_EQ((std::vector<std::string>{"3 0/1", "2 0/1"}), std::vector<std::string>(oir1.begin() + long(oir0.size()), oir1.end()));
}

TEST_F(Actions, MasterRoleFailsOverOrRemovesThePeerBeforeTheServicesStart) {
    // Static because the function below must be a lambda without captures to become a plain
    // function pointer, and such a lambda can reach a static variable but not an ordinary local
    // one.
    static uint8_t peer_present;
    // The unary plus turns the lambda into a function pointer, which can then be stored in the
    // untyped hook field. The compiler cannot check the signature through that cast, so it must
    // match what the caller of the hook expects.
    hal.hal_chk_peer_presence = reinterpret_cast<void *>(+[](uint8_t *p, char *, uint32_t) {
        *p = peer_present;
        return 0;
    });
    hal.hal_get_peer_slot = reinterpret_cast<void *>(+[](uint32_t, uint32_t *peer) {
        *peer = 28;
        return 0;
    });
    swd_cb.node_ip_valid = 1;
    for (uint8_t present : {0, 1}) {
        SCOPED_TRACE(int(present));
        peer_present = present;
        calls.ops.clear();
        // The round with an absent peer clears bit 28 of the map, so both bits are set again each
        // time. Both machines are forced back for the same reason.
        swd_cb.card_presence_map = (1u << 27) | (1u << 28);
        force_state(28, slotwarden_fsm_state_CARD_INFO_SYNCED);
        force_state(27, slotwarden_fsm_state_CARD_READY);
        swd_cb.became_master = 0;
        ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_master_role(sm(27)->machine, 0, 27));
        drain();
        // A peer that is present is failed over: it goes to SYSADMIN_VM_GOING_DOWN and keeps its
        // bit in the map. A peer that is absent is treated as removed: it goes to IDLE and only
        // bit 27 remains.
        EXPECT_EQ(present ? slotwarden_fsm_state_SYSADMIN_VM_GOING_DOWN : slotwarden_fsm_state_IDLE, state(28));
        EXPECT_EQ(present ? (1u << 27) | (1u << 28) : (1u << 27), swd_cb.card_presence_map);
        // The order counts, not just the set of calls: the rack client and the old service stop
        // before the service starts again, and the shelf part comes last.
        EXPECT_EQ((std::vector<std::string>{"rack client stop", "rack service stop", "rack service start", "shelf start"}),
                  calls.ops);
        EXPECT_EQ(1, swd_cb.became_master);
    }
}

TEST_F(Actions, SlaveRoleRestartsTheRackClientUnlessShuttingDown) {
    for (uint8_t shutdown : {0, 1}) {
        calls.ops.clear();
        swd_cb.shutdown = shutdown;
        // Set to 1 first, so that the check at the end of the round sees the slave role clear it
        // in both cases.
        swd_cb.became_master = 1;
        force_state(27, slotwarden_fsm_state_CARD_READY);
        ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_slave_role(sm(27)->machine, 0, 27));
        drain();
        // The three stops happen with or without a shutdown, in this order. The shutdown flag only
        // suppresses the start of the rack client, which would otherwise open a new connection
        // while the daemon is ending.
        std::vector<std::string> want{"rack service stop", "mgbl destroy", "shelf stop"};
        if (!shutdown) want.push_back("rack client start");
        EXPECT_EQ(want, calls.ops);
        EXPECT_EQ(0, swd_cb.became_master);
    }
}

TEST_F(Actions, InsertionArmsTheInsertedTimeoutAndTellsTheOperatorOnTheMaster) {
    // The remaining time can be compared exactly only if the clock stands still. The full 300
    // seconds must be left, that is 300000 ms.
    swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    rack_db->slot[2].present = 0;
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_inserted(sm(2)->machine, 0, 2));
    drain();
    EXPECT_EQ(slotwarden_fsm_state_INSERTED, state(2));
    EXPECT_EQ(1, rack_db->slot[2].present);
    EXPECT_EQ(uint32_t(SWD_OIR_INSERTED), sm(2)->oir_event_type);
    EXPECT_EQ(300000, timer_left_ms(2));
    ASSERT_EQ(1u, count_msgs(SWD_MSG_ID_BASE + 35));
    EXPECT_NE(std::string::npos, fakes.syslog.back().text.find("Card inserted in location 0/2"));
}

TEST_F(Actions, CardInfoFromTheMasterMarksWhatTheMasterAlreadySaid) {
    // Maps the card's last known event to the notices that count as already sent. Events 1, 103
    // and 104 mark both the power-on and the card ok notice, event 2 only the power-on, and events
    // 4 and 0 neither. The initial notice is marked in every row, so the new holder of this
    // information does not announce the card again.
    struct Case {
        uint32_t last;
        uint8_t powered_on, card_ok;
    } cases[] = {{1, 1, 1}, {103, 1, 1}, {104, 1, 1}, {2, 1, 0}, {4, 0, 0}, {0, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.last);
        swd_card_sm_data_t *d = sm(2);
        d->powered_on_notif_sent = d->card_ok_notif_sent = d->initial_notif_sent = 0;
        rack_db->slot[2].present = 0;
        card(2)->last_card_event.event = c.last;
        const uint32_t before = swd_oir_ring_count(rack_db);
        swd_fsm_ev_cardinfo_from_master_handler(user(2));
        EXPECT_EQ(c.powered_on, d->powered_on_notif_sent);
        EXPECT_EQ(c.card_ok, d->card_ok_notif_sent);
        EXPECT_EQ(1, d->initial_notif_sent);
        EXPECT_EQ(1, rack_db->slot[2].present);
        EXPECT_EQ(before + 1, swd_oir_ring_count(rack_db));
    }
}

TEST_F(Actions, APlatformManagementDisconnectStartsTheFpdRegistrationAgain) {
    // All entries are marked as registered, but only two are counted as in use. The handler must
    // reset indexes 0 and 1 and stop there, so index 2 shows whether it keeps to the count.
    local_card_info.fpd_count = 2;
    for (fpd_data_t &f : local_card_info.fpd) {
        f.eid_registered = 1;
        f.init_state = 2;
    }
    sm(27)->fpd_data_init_done = 1;
    swd_fsm_ev_vpmi_disconnected_handler(user(27));
    EXPECT_EQ(0, sm(27)->fpd_data_init_done);
    EXPECT_EQ(0, local_card_info.fpd[1].eid_registered);
    EXPECT_EQ(0u, local_card_info.fpd[1].init_state);
    EXPECT_EQ(1, local_card_info.fpd[2].eid_registered);  // beyond the count: untouched
}

TEST_F(Actions, CardInfoAfterASoftwareFailureSendsOneSyncNotice) {
    // Events 103 and 104 stand for an earlier software failure and lead to exactly one notice.
    // Event 1 has no failure to recover from, so the same handler sends nothing.
    for (uint32_t last : {103u, 104u, 1u}) {
        SCOPED_TRACE(last);
        fakes.oir_sent.clear();
        card(1)->last_card_event.event = last;
        swd_fsm_ev_card_info_synced_handler(user(1));
        auto got = notices(1, EV_FSM_STATE_SYNC);
        if (last == 1) EXPECT_TRUE(got.empty());
        else EXPECT_EQ(std::vector<std::string>{"1 Admin VM booted after a previous SW failure condition"}, got);
    }
}

TEST_F(Actions, MifpgaUpgradeReplacesTheStateTimer) {
    swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);  // no I/O FPGA waits here: hold the clock still
    force_state(1, slotwarden_fsm_state_CARD_IN_RESET);
    // A state timer is already running when the upgrade starts. The 240000 ms found at the end
    // show that the upgrade's own 240 seconds took its place.
    swd_fsm_timer_start(sm(1), 30);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_mifpga_upgrade_start(sm(1)->machine, 0, 1));
    drain();
    EXPECT_EQ(240000, timer_left_ms(1));
}

TEST_F(Actions, AnUnsupportedCardIsPoweredOffAndNamedEvenWhenThePowerOffFails) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        fakes.oir_sent.clear();
        // The first round switches the slot off. Without power set back to 1, the second round
        // could not show that a failed power-off leaves it at 1.
        swd_sim_store(&g_chassis->slots[2].power, 1);
        swd_sim_store(&g_chassis->redirect_latency_ms, fail ? SWD_SIM_LATENCY_NEVER : 5);
        rack_db->slot[2].present = 0;
        sm(2)->initial_notif_sent = 1;
        force_state(2, slotwarden_fsm_state_IDLE);
        ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_unsupported_card(sm(2)->machine, 0, 2));
        drain();
        EXPECT_EQ(slotwarden_fsm_state_UNSUPPORTED_CARD, state(2));
        EXPECT_EQ(fail ? 1u : 0u, swd_sim_load(&sim(2).power));
        EXPECT_EQ(1, rack_db->slot[2].present);
        // The notice names the card type and reads the same in both rounds: it is sent from the
        // transition and does not wait for the power-off to succeed.
        EXPECT_EQ(std::vector<std::string>{"3 Initial discovered state: POWERED_OFF - 'Unsupported card type PID-2'"},
                  notices(2, EV_INSERTED));
    }
}

TEST_F(Actions, ANewMasterRedrivesAFailedCardByItsLastPostCode) {
    // Static for the same reason as peer_present: the hook below cannot capture. It outlives the
    // test body, so it is emptied before use.
    static std::vector<std::pair<uint32_t, uint32_t>> sent;
    sent.clear();
    hal.hal_send_post_code_to_fsm = reinterpret_cast<void *>(+[](swd_card_info_t *c, uint32_t code, char *, uint32_t) {
        sent.push_back({c->slot, code});
        return 0;
    });
    // Event 4 marks the card as failed, so its stored post code is sent to the state machine
    // again. The expected list holds the pair of slot 1 and 0x5a alone, which also proves that the
    // booted card in slot 2 was skipped.
    card(1)->last_card_event.event = 4;
    card(1)->post_code = 0x5a;
    card(2)->last_card_event.event = 1;  // booted: left alone
    swd_fsm_resync_remote_cards();
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 0x5a}}), sent);
}

// ---- Host, CPU and boot-failure actions ----------------------------------------------------------

TEST_F(Actions, SecureBootFailureResetsUntilTheRetriesAreSpentThenPowersOff) {
    // With a count of 3 there is one more warm reset, with 4 the retries are spent and the card is
    // powered off. The third row runs without mastership: the machine still moves to
    // RECOVERY_RESET, but the card is not touched and nothing is announced.
    struct Case {
        uint32_t count;
        bool master;
        uint32_t to;
        uint32_t sim_op;  // NONE: the card was not touched
        std::vector<std::string> changes;
    } cases[] = {
        {3, true, slotwarden_fsm_state_RECOVERY_RESET, SWD_SIM_OP_WARM,
         {"5 Warm reset to recover from secure boot validation failure on GRUB image"}},
        {4, true, slotwarden_fsm_state_SECURE_BOOT_FAILED, SWD_SIM_OP_POWER_OFF,
         {"4 Secure boot validation failed on GRUB image", "3 Secure boot validation failed on GRUB image"}},
        {0, false, slotwarden_fsm_state_RECOVERY_RESET, SWD_SIM_OP_NONE, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        fakes.oir_sent.clear();
        local_card_info.hw_arb_role = c.master ? SWD_HW_ARB_ROLE_MASTER : SWD_HW_ARB_ROLE_SLAVE;
        sm(1)->initial_notif_sent = 1;
        sm(1)->recovery_reset_count = c.count;
        // Both fields would otherwise keep what the previous row did. Row three expects
        // SWD_SIM_OP_NONE and would find the power-off of row two.
        swd_sim_store(&g_chassis->slots[1].last_op, SWD_SIM_OP_NONE);
        swd_sim_store(&g_chassis->slots[1].power, 1);
        force_state(1, slotwarden_fsm_state_BOOTLDR_STARTED);
        ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_grub_sb_err(sm(1)->machine, 0, 1));
        drain();
        EXPECT_EQ(c.to, state(1));
        EXPECT_EQ(c.sim_op, swd_sim_load(&sim(1).last_op));
        EXPECT_EQ(c.changes, changes(1));
        EXPECT_EQ(c.sim_op == SWD_SIM_OP_WARM ? 1u : 0u, records(1).size());
    }
    EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_sm_dbg)
                                     .find("Skipping swd_fsm_recovery_warm_reset_handler as 0/1 doesn't have mastership"));
}

TEST_F(Actions, ARecoveryResetBeforeTheInitialNoticeAnnouncesNothing) {
    // With this flag at 0 no client knows of the card yet. The recovery reset must still reach the
    // chassis, but a notice about it would come before the card's first announcement.
    sm(1)->initial_notif_sent = 0;
    force_state(1, slotwarden_fsm_state_WAIT_FIRST_EVENT);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_initrd_rp_not_reach(sm(1)->machine, 0, 1));
    drain();
    EXPECT_EQ(SWD_SIM_OP_WARM, swd_sim_load(&sim(1).last_op));
    EXPECT_TRUE(fakes.oir_sent.empty());
}

TEST_F(Actions, CpuErrorsRecoverOnTheMasterAndOnlyReportElsewhere) {
    // The master reports the error and then acts; another card only reports it. In the last row
    // the power-off fails: the error notice has already gone out, but neither a notice nor a
    // reboot record of the operation follows.
    struct Case {
        bool master;
        bool fail;
        int (*post)(slotwarden_fsm *, int32_t, int32_t);
        std::vector<std::string> changes;
        size_t records;
    } cases[] = {
        {true, false, slotwarden_fsm_asynchronous_schedule_on_ev_cpu_mcerr_assert,
         {"4 CPU machine check error detected - card will be reset to recover from this condition",
          "5 Warm reset to recover from CPU machine check error condition"},
         1},
        {false, false, slotwarden_fsm_asynchronous_schedule_on_ev_cpu_mcerr_assert,
         {"4 CPU machine check error detected - card will be reset to recover from this condition"}, 0},
        {true, true, slotwarden_fsm_asynchronous_schedule_on_ev_cpu_thermtrip_assert,
         {"4 CPU thermal trip condition detected - card will be power-off to prevent compoent damage from overtemp "
          "condition"},
         0},
    };
    for (const Case &c : cases) {
        fakes.oir_sent.clear();
        fakes.syslog.clear();
        local_card_info.hw_arb_role = c.master ? SWD_HW_ARB_ROLE_MASTER : SWD_HW_ARB_ROLE_SLAVE;
        swd_sim_store(&g_chassis->redirect_latency_ms, c.fail ? SWD_SIM_LATENCY_NEVER : 5);
        sm(1)->initial_notif_sent = 1;
        // Given a value first, so that the check for 0 below shows the handler dropping the role
        // of a card that had a CPU error. This happens on the master and elsewhere alike.
        card(1)->hw_arb_role = SWD_HW_ARB_ROLE_SLAVE;
        force_state(1, slotwarden_fsm_state_CARD_READY);
        ASSERT_EQ(0, c.post(sm(1)->machine, 0, 1));
        drain();
        EXPECT_EQ(c.changes, changes(1));
        EXPECT_EQ(c.records, records(1).size());
        EXPECT_EQ(0u, card(1)->hw_arb_role);
        EXPECT_EQ(c.master ? 1u : 0u, fakes.syslog.size());
    }
}

TEST_F(Actions, EjectorOpenAsksTheShelfManagerByConnection) {
    // Debug flag 8 turns the shutdown request off altogether. Without it a non-null daemon
    // connection leads to the graceful request and a null one to the forced request, because there
    // is no daemon on the card to ask.
    struct Case {
        uint32_t debug;
        void *daemon;
        std::vector<std::string> ops;
    } cases[] = {{8, nullptr, {}}, {0, this, {"graceful shutdown 9"}}, {0, nullptr, {"forced shutdown 9"}}};
    for (const Case &c : cases) {
        calls.ops.clear();
        fakes.oir_sent.clear();
        swd_cb.debug_flags = c.debug;
        card(1)->card_daemon_client = c.daemon;
        sm(1)->initial_notif_sent = 1;
        sm(1)->powered_on_notif_sent = 1;
        sm(1)->card_ok_notif_sent = 1;
        force_state(1, slotwarden_fsm_state_CARD_READY);
        ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_host_ejector_open(sm(1)->machine, 0, 1));
        drain();
        EXPECT_EQ(c.ops, calls.ops);
        EXPECT_EQ(std::vector<std::string>{"6 Card ejector in open position"}, changes(1));
        // Opening the ejector does not move the machine itself; the card stays in CARD_READY and
        // only the notice and the request to the shelf manager go out.
        EXPECT_EQ(slotwarden_fsm_state_CARD_READY, state(1));
    }
}

TEST_F(Actions, KdumpDoneNamesWhereTheCoreFileWent) {
    // The flag decides which host the message names: without it the core file is in the card's own
    // host 0/1, with SWD_CARD_FLAG_UBOOT it was uploaded to the local RP, 0/RP0.
    for (uint32_t flags : {0u, uint32_t(SWD_CARD_FLAG_UBOOT)}) {
        fakes.syslog.clear();
        card(1)->flags = flags;
        force_state(1, slotwarden_fsm_state_HOST_KDUMP);
        ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_host_kdump_done(sm(1)->machine, 0, 1));
        drain();
        ASSERT_EQ(1u, fakes.syslog.size());
        EXPECT_NE(std::string::npos, fakes.syslog[0].text.find(flags ? "uploaded to 0/RP0 host under /var/scratch/core directory"
                                                                     : "saved in 0/1 host under /var/scratch/core directory"))
            << fakes.syslog[0].text;
    }
}

// ---- Timeouts and guards -----------------------------------------------------------------------

TEST_F(Actions, BootLoaderTimeoutsResetFourTimesThenGiveUp) {
    // A count of 3 still leads to a reset and 4 does not, so resets happen at 0, 1, 2 and 3, four
    // in all. In the last row debug flag 2 switches recovery off, and the card gives up at once
    // although its count is 0.
    struct Case {
        uint32_t count;
        uint32_t debug;
        uint32_t to;
        const char *change;
    } cases[] = {
        {0, 0, slotwarden_fsm_state_RECOVERY_RESET, "5 Warm reset to recover from bootloader started timeout condition"},
        {3, 0, slotwarden_fsm_state_RECOVERY_RESET, "5 Warm reset to recover from bootloader started timeout condition"},
        {4, 0, slotwarden_fsm_state_BOOTLDR_FAILED, "4 Timeout waiting for bootloader to boot ZT image"},
        {0, 2, slotwarden_fsm_state_BOOTLDR_FAILED, "4 Timeout waiting for bootloader to boot ZT image"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.debug));
        fakes.oir_sent.clear();
        swd_cb.debug_flags = c.debug;
        sm(1)->initial_notif_sent = 1;
        sm(1)->recovery_reset_count = c.count;
        force_state(1, slotwarden_fsm_state_BOOTLDR_STARTED);
        ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_timer_expired(sm(1)->machine, 0, 1));
        drain();
        EXPECT_EQ(c.to, state(1));
        EXPECT_EQ(std::vector<std::string>{c.change}, changes(1));
    }
    // The traces are searched after the loop because each of the two texts comes from a different
    // row: the debug one from the last, the exhausted one from the row with count 4.
    EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_sm_event).find("debug mode has disabled this feature"));
    EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_sm_event).find("Exhausted all retries (3)"));
}

TEST_F(Actions, WaitCardInfoTimeoutFirstSaysTheCardIsOk) {
    // The card has not been announced yet, so the timeout handler must first send the initial
    // notice. Otherwise clients would hear of a timeout on a card they do not know.
    sm(1)->initial_notif_sent = 0;
    sm(1)->oir_event_type = SWD_OIR_DISCOVERED;
    force_state(1, slotwarden_fsm_state_WAIT_CARD_INFO);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_timer_expired(sm(1)->machine, 0, 1));
    drain();
    EXPECT_EQ(slotwarden_fsm_state_CARD_BOOT_TIMEOUT, state(1));
    EXPECT_EQ(1, sm(1)->initial_notif_sent);
    EXPECT_EQ(1, sm(1)->card_ok_notif_sent);
    EXPECT_EQ(std::vector<std::string>{"104 Timeout waiting for card info"}, changes(1));
    std::vector<std::string> initial;
    // Gathers whatever was sent besides state changes, without filtering by one kind, so an extra
    // notice of any other kind would make the comparison fail.
    for (const Sent &s : fakes.oir_sent)
        if (s.client == client && s.slot == 1 && s.kind != EV_STATE_CHANGE) initial.push_back(s.text);
    EXPECT_EQ(std::vector<std::string>{"Initial discovered state: BOOTED (card ok) - 'remote card ok'"}, initial);
}

TEST_F(Actions, BootingImageTimeoutReimagesUnlessTheBootModeCannotBeSet) {
    force_state(1, slotwarden_fsm_state_BOOTING_YSM_IMAGE);
    sm(1)->initial_notif_sent = 1;
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_timer_expired(sm(1)->machine, 0, 1));
    drain();
    EXPECT_EQ(slotwarden_fsm_state_RECOVERY_RESET, state(1));
    // The boot mode is in the low four bits of the register, so the rest is masked off. The value
    // 1 is the mode that the reboot records call Internal PXE Boot, the one used for reimaging.
    EXPECT_EQ(1u, swd_sim_load(&sim(1).boot_mode) & 0xF);
    EXPECT_EQ(SWD_SIM_OP_WARM, swd_sim_load(&sim(1).last_op));
    EXPECT_EQ(std::vector<std::string>{"5 Reimage to recover from booting YSM image timeout condition"}, changes(1));
    // Boot mode refused (the relay never takes it): no reset.
    fakes.oir_sent.clear();
    swd_sim_store(&g_chassis->slots[1].last_op, SWD_SIM_OP_NONE);
    swd_sim_store(&g_chassis->redirect_latency_ms, SWD_SIM_LATENCY_NEVER);
    // The first half may have raised the counter. Back at 0, spent retries cannot be the reason
    // that no reset follows; only the refused boot mode can.
    sm(1)->recovery_reset_count = 0;
    force_state(1, slotwarden_fsm_state_BOOTING_YSM_IMAGE);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_timer_expired(sm(1)->machine, 0, 1));
    drain();
    EXPECT_EQ(uint32_t(SWD_SIM_OP_NONE), swd_sim_load(&sim(1).last_op));
    EXPECT_TRUE(changes(1).empty());
    EXPECT_NE(std::string::npos, trace_text(slotwarden_vtrace_sm_err).find("Failed to set BIOS boot mode for recovery"));
}

TEST_F(Actions, HostHaltedTimeoutColdResetsOrGivesUpWithoutTouchingTheCard) {
    // Counts 0 and 4 lie on either side of the retry limit. Both end in RECOVERY_RESET, so the
    // state alone does not tell whether the card was reset; last_op and the notice do.
    for (uint32_t count : {0u, 4u}) {
        SCOPED_TRACE(count);
        fakes.oir_sent.clear();
        swd_sim_store(&g_chassis->slots[1].last_op, SWD_SIM_OP_NONE);
        sm(1)->initial_notif_sent = 1;
        sm(1)->recovery_reset_count = count;
        force_state(1, slotwarden_fsm_state_HOST_HALTED);
        ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_timer_expired(sm(1)->machine, 0, 1));
        drain();
        EXPECT_EQ(slotwarden_fsm_state_RECOVERY_RESET, state(1));
        EXPECT_EQ(count ? uint32_t(SWD_SIM_OP_NONE) : uint32_t(SWD_SIM_OP_COLD), swd_sim_load(&sim(1).last_op));
        EXPECT_EQ(std::vector<std::string>{count ? "4 Timeout to exit from HOST_HALTED state"
                                                 : "5 Cold reset to recover from timeout to exit from HOST_HALTED state"},
                  changes(1));
    }
}

TEST_F(Actions, MtdFormatInTheRunningHostExtendsTheTimerTo550Seconds) {
    swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    force_state(1, slotwarden_fsm_state_HOST_OS_RUNNING);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_host_mtd_format_started(sm(1)->machine, 0, 1));
    drain();
    // 550 seconds must be left in full, which can be compared exactly because the clock was put in
    // stepped mode and not advanced.
    EXPECT_EQ(550000, timer_left_ms(1));
}

TEST_F(Actions, GuardsAnswerBothWays) {
    // Each row holds a guard with two small steps that set up the state for its yes and its no.
    // std::function is needed because some of them capture the fixture and others capture nothing.
    struct Case {
        const char *name;
        int (*guard)(void **);
        std::function<void()> make_true, make_false;
        uint32_t slot;
    };
    // The request guards are turned to no by another mode, not by an empty request: power-off is
    // tested against mode 5 and cold against mode 2. This shows that they look at the mode and not
    // merely at whether something is pending.
    std::vector<Case> cases = {
        {"local node", swd_fsm_if_card_is_local_node, [] {}, [] {}, 27},
        {"insert notice", swd_fsm_if_oir_insert_notif_not_done, [&] { sm(1)->initial_notif_sent = 0; },
         [&] { sm(1)->initial_notif_sent = 1; }, 1},
        {"pending", swd_fsm_if_pending_capi_reset_req, [&] { pend(1, 2); },
         [&] { card(1)->pending_reset = swd_pending_reset_req_t{}; }, 1},
        {"power-off", swd_fsm_if_pending_capi_rst_req_is_pwr_off_oper, [&] { pend(1, 4); }, [&] { pend(1, 5); }, 1},
        {"power-on", swd_fsm_if_pending_capi_rst_req_is_pwr_on_oper, [&] { pend(1, 5); }, [&] { pend(1, 1); }, 1},
        {"cold", swd_fsm_if_pending_capi_rst_req_is_cold_rst_oper, [&] { pend(1, 1); }, [&] { pend(1, 2); }, 1},
        {"node id", swd_fsm_if_valid_nodeid_ready, [] { swd_cb.nodeid_valid = 1; }, [] { swd_cb.nodeid_valid = 0; }, 1},
        {"fpd data", swd_fsm_if_fpd_data_init_not_done, [&] { sm(1)->fpd_data_init_done = 0; },
         [&] { sm(1)->fpd_data_init_done = 1; }, 1},
        {"retries", swd_fsm_if_recovery_reset_retry_exhausted, [&] { sm(1)->recovery_reset_count = 4; },
         [&] { sm(1)->recovery_reset_count = 3; }, 1},
        {"-r", swd_fsm_if_recovery_reset_retry_exhausted, [] { swd_cb.debug_flags = 2; },
         [&] { swd_cb.debug_flags = 4; sm(1)->recovery_reset_count = 0; }, 1},
        {"overlap", swd_fsm_if_ev_card_reset_overlap, [&] { sm(1)->warm_reset_in_progress = 0; },
         [&] { sm(1)->warm_reset_in_progress = 1; sm(1)->warm_reset_start = g_wall - 10; }, 1},
    };
    // The rows run in order on shared state. The "-r" row finds the count of 3 left by the
    // "retries" row, which is not exhausted, so its yes comes from debug flag 2 alone.
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.make_true();
        EXPECT_NE(0, c.guard(user(c.slot)));
        c.make_false();
        // The local node guard has no state to change, so its no is obtained by asking about slot
        // 1 instead of slot 27. The other rows ask the same slot twice.
        EXPECT_EQ(0, c.guard(user(c.slot == 27 ? 1 : c.slot)));
    }
    // Failure logging and platform management are never up in this rack: the remote slot waits.
    EXPECT_EQ(0, swd_fsm_if_need_obfl_connected(user(27)));
    EXPECT_EQ(1, swd_fsm_if_need_obfl_not_connected(user(27)));
    EXPECT_EQ(0, swd_fsm_if_vpmi_connected(user(1)));
}

// The real failure-logging and platform-management clients on a loop of their own: the guards
// follow their connections both ways, and a card that reaches GET_FPD_INFO with both already up
// goes on to the EID registration without waiting.
bool actions_eventually(const std::function<bool()> &pred) {
    // Polls in real time, independent of the simulation clock: 2500 rounds of 2 ms give up after
    // about 5 seconds. The condition is tested once more after the loop, so a change during the
    // last sleep still counts.
    for (int i = 0; i < 2500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pred();
}

// Until everything queued on the loop so far has run (the clients' callbacks drive the machine).
void actions_settle(levm_t *l) {
    // Static and atomic because the queued function cannot capture and runs on the loop's thread
    // while the test thread polls. It is set back to 0 before each use, so that an earlier call
    // does not satisfy the wait.
    static std::atomic<int> ran{0};
    ran = 0;
    ASSERT_EQ(0, levm_delayed_ev_item_enqueue(l, [](void *) { ran = 1; }, nullptr));
    ASSERT_TRUE(actions_eventually([] { return ran.load() == 1; }));
}

TEST_F(Actions, GuardsFollowTheRealConnections) {
    levm_t *clients = levm_create("actions_clients", 0);
    ASSERT_NE(nullptr, clients);
    // levm_block does not return until the loop is told to exit, so it needs a thread of its own
    // while the test goes on.
    std::thread runner([clients] { levm_block(clients); });
    // The connect callbacks drive the local machine: park it where neither event is taken.
    swd_obfl_init(clients);
    ASSERT_EQ(0, swd_fpd_vpmi_connect(clients));
    ASSERT_TRUE(actions_eventually([] { return swd_obfl_is_connected(SWD_OBFL_SCOPE_LOCAL); }));
    ASSERT_TRUE(actions_eventually([] { return swd_fpd_vpmi_is_connected(27); }));
    // First the clients' loop finishes its callbacks, then drain runs what those callbacks queued
    // for the machine. The other way round, an event could still arrive during the guard checks.
    actions_settle(clients);
    drain();
    EXPECT_EQ(1, swd_fsm_if_need_obfl_connected(user(27)));
    EXPECT_EQ(0, swd_fsm_if_need_obfl_not_connected(user(27)));
    EXPECT_EQ(1, swd_fsm_if_vpmi_connected(user(27)));
    EXPECT_EQ(0, swd_fsm_if_vpmi_connected(user(1)));  // a remote card never registers here

    // One FPD not registered yet: the card waits in WAIT_FPD_EID_REG once its registration is sent.
    local_card_info.fpd_count = 1;
    // The entry is cleared first, so eid_registered starts at 0 and the later wait for 1 sees this
    // registration and not an older one.
    local_card_info.fpd[0] = fpd_data_t{};
    local_card_info.fpd[0].card_index = SWD_FPD_LOCAL_CARD_INDEX;
    inv_eid_t fpd_eid{};
    fpd_eid.type = INV_EID_TYPE_FPD;
    fpd_eid.cls = INV_EID_CLASS_FPD;
    fpd_eid.subtype = INV_EID_SUBTYPE_FPD;
    swd_fpd_set_inv_eid(&local_card_info.fpd[0], &fpd_eid);
    const size_t sent = vpmi_drive_request_count();
    // The answer comes on the clients' loop and would move the card on before it is looked at:
    // park that loop until the waiting state has been seen.
    static std::atomic<int> parked{0}, release{0};
    parked = 0;
    release = 0;
    ASSERT_EQ(0, levm_delayed_ev_item_enqueue(clients, [](void *) {
        parked = 1;
        while (release.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }, nullptr));
    // Queuing the function is not enough: the loop may still be busy with earlier work. Only once
    // parked is 1 is it certain that no answer can be handled before release is set.
    ASSERT_TRUE(actions_eventually([] { return parked.load() == 1; }));
    force_state(27, slotwarden_fsm_state_GET_FPD_INFO);
    ASSERT_EQ(0, slotwarden_fsm_asynchronous_schedule_on_ev_get_fpd_info_done(sm(27)->machine, 0, int(sm(27)->machine->id)));
    drain();
    EXPECT_EQ(slotwarden_fsm_state_WAIT_FPD_EID_REG, state(27));
    // Exactly one request has been sent while the clients' loop is held, so sending does not
    // depend on that loop; only the answer does.
    EXPECT_EQ(sent + 1, vpmi_drive_request_count());
    // Must come before the wait for eid_registered, because the answer is handled on the loop that
    // this flag is holding.
    release = 1;
    EXPECT_TRUE(actions_eventually([] { return local_card_info.fpd[0].eid_registered == 1; }));
    actions_settle(clients);

    // Each connection is dropped from the far side, and the guards must turn back. The two
    // failure-logging guards are opposites and have to swap their answers together.
    ASSERT_EQ(1, obfl_drive_disconnect(0));
    ASSERT_TRUE(actions_eventually([] { return !swd_obfl_is_connected(SWD_OBFL_SCOPE_LOCAL); }));
    EXPECT_EQ(0, swd_fsm_if_need_obfl_connected(user(27)));
    EXPECT_EQ(1, swd_fsm_if_need_obfl_not_connected(user(27)));
    force_state(27, slotwarden_fsm_state_GET_IOFPGA_INFO);  // the disconnect event runs on the client loop
    ASSERT_EQ(1, vpmi_drive_disconnect());
    ASSERT_TRUE(actions_eventually([] { return swd_fpd_vpmi_is_disconnected(27); }));
    actions_settle(clients);
    EXPECT_EQ(0, swd_fsm_if_vpmi_connected(user(27)));
    // The loop has to be told to exit before the join, because the runner would otherwise stay in
    // levm_block and join would not return. A std::thread that is still joinable when destroyed
    // ends the program.
    levm_exit_from_block(clients, 0);
    runner.join();
}

} // namespace
