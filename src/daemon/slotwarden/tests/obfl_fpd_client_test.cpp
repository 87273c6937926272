// The failure-logging client and the FPD platform-management client, driven through the two
// services' stand-ins on a loop thread of the test's own (the local card has no machine here).
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../../../platform/ipc/tests/loop_fixture.h"
#include "ring_text.h"
#include "obfl_mgr.h"
#include "swd_fpd_vpmi.h"
#include "swd_obfl.h"
#include "swd_records.h"
#include "vipc.h"
#include "vpmi.h"
#include "vtrace.h"

namespace {

// Polls every 2 ms on the calling thread. The count adds up the requested sleeps rather than
// elapsed time, so the timeout is a lower bound: the default 5000 means 2500 polls, and slow
// predicates or late wake-ups stretch it. Predicates read client state from the test's thread
// while the loop thread goes on working.
bool eventually(const std::function<bool()> &pred, int timeout_ms = 5000) {
    for (int waited = 0; waited < timeout_ms; waited += 2) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look after the final sleep, so a condition that came true during it still counts.
    // With a timeout of 0 this is the single check made.
    return pred();
}

// The search has no starting point, so a line logged by an earlier case or test also matches while
// the ring still holds it. A match shows that the line was written, not which step wrote it;
// request counts and states pin down the step.
bool traced(vtrace_hdl_t h, const std::string &text) { return ring_text_of(h).find(text) != std::string::npos; }

// Both values start at 0 and the lookup's result is ignored, so an entry that is not filled in
// reads as state 0. The entry is looked up by the local card's slot, which obfl_up() must have set
// before.
uint32_t obfl_state(uint32_t svc) {
    uint32_t id = 0, state = 0;
    swd_obfl_entry(local_card_info.slot, svc, &id, &state);
    return state;
}
uint32_t obfl_client(uint32_t svc) {
    uint32_t id = 0, state = 0;
    swd_obfl_entry(local_card_info.slot, svc, &id, &state);
    return id;
}

// A directory entry as a test writes it: its endpoint encoded (or raw bytes, or none).
struct DsAd {
    // Scope, bytes and cl_name go into the client's entry as they are. With null_endpoint set, the
    // pointer becomes null but the length still comes from bytes, which gives an entry that claims
    // data it does not have.
    uint32_t scope;
    std::vector<uint8_t> bytes;
    uint32_t cl_name = 1;
    bool null_endpoint = false;
};
// Encodes through the real endpoint encoder, so a test differs from a valid advertisement only in
// what it changes on purpose. The buffer holds 16 bytes and n bytes are copied out of it, so the
// encoding has to fit in that.
std::vector<uint8_t> ds_endpoint_bytes(uint32_t ip, uint32_t port, bool with_port = true) {
    vidl_vipc_endpoint ep{};
    vipc_endpoint_set(&ep, ip, port);
    // Clears only the presence bit and leaves the port value in the struct, so the encoder is told
    // that there is no port. This makes a well-formed encoding that lacks a needed field, unlike
    // the garbage bytes.
    if (!with_port) ep.present[0] &= uint8_t(~(1u << VIDL_VIPC_ENDPOINT_PORT_BIT));
    uint8_t buf[16];
    const uint64_t n = vidl_vipc_endpoint_encode_ext(&ep, buf, sizeof buf, nullptr, nullptr, 0);
    return std::vector<uint8_t>(buf, buf + n);
}
DsAd ds_ad(uint32_t scope, uint32_t ip, uint32_t port, uint32_t cl_name = 1) {
    return DsAd{scope, ds_endpoint_bytes(ip, port), cl_name, false};
}
// The entries of a client library's type, pointing into ads.
template <typename Entry> std::vector<Entry> ds_entries_of(const std::vector<DsAd> &ads) {
    // The entries borrow the bytes held in ads, so ads must outlive them and must not be changed
    // while they are in use. Both client libraries' entry types must keep this field order: scope,
    // endpoint, length, a count of 1, cl_name.
    std::vector<Entry> out;
    for (const DsAd &a : ads)
        out.push_back(Entry{a.scope, a.null_endpoint ? nullptr : a.bytes.data(), uint64_t(a.bytes.size()), 1, a.cl_name});
    return out;
}
// Endpoints that must never be connected to, and what the filter says of each.
std::vector<DsAd> ds_malformed(uint32_t scope) {
    DsAd garbage{scope, {0xFF, 0xFF, 0xFF}, 1, false};
    DsAd no_port{scope, ds_endpoint_bytes(0x7F000033, 5800, false), 1, false};
    // 70000 does not fit a 16-bit port. Cut down to 16 bits it would become 4464 and look like a
    // usable endpoint, so the filter has to check the range before narrowing.
    DsAd wide_port = ds_ad(scope, 0x7F000034, 70000);
    // A null pointer with a length of 3, whereas the next entry has a length of 0. The two check
    // the pointer and the length separately.
    DsAd none{scope, {1, 2, 3}, 1, true};
    DsAd empty{scope, {}, 1, false};
    return {garbage, no_port, wide_port, none, empty};
}

// One loop thread for both clients, as long as the program runs: their handles live that long.
ipc_test::LoopThread &client_loop() {
    // Created on first use and never deleted, so no destructor stops the loop at exit while the
    // clients' handles still refer to it.
    static ipc_test::LoopThread *t = new ipc_test::LoopThread("obfl_fpd_test");
    return *t;
}

void obfl_up() {
    // The client is started once per process and shared by the tests, which is why each test that
    // needs it calls this first. The flag has no lock: call it from the test thread only.
    static bool started = false;
    if (started) return;
    started = true;
    // Set before the client starts, because its first registrations carry this slot as their card
    // index. vpmi_up() sets the same value, so the two may run in either order.
    local_card_info.slot = 27;
    client_loop().run([] { swd_obfl_init(client_loop().loop()); });
}

// Disconnects, scripts the registration answer, connects again and waits for both answers.
void obfl_reregister(uint64_t err_code) {
    // A failed ASSERT in here returns from this helper only; the calling test carries on with its
    // next line.
    obfl_up();
    ASSERT_TRUE(eventually([] { return swd_obfl_conn_state() == SWD_OBFL_CONN_CONNECTED; }));
    // Taken before the disconnect, so the two registrations of the coming connect, one for each
    // service, are the only requests expected on top of it.
    const size_t before = obfl_drive_request_count();
    obfl_drive_disconnect(0);
    ASSERT_TRUE(eventually([] { return swd_obfl_conn_state() == SWD_OBFL_CONN_DISCONNECTED; }));
    EXPECT_EQ(0u, obfl_state(SWD_OBFL_SVC_FPD));
    EXPECT_EQ(0u, obfl_client(SWD_OBFL_SVC_FMEA));
    // Set while the connection is down, so that it applies to the registrations of the next
    // connect. The same code answers both services.
    obfl_drive_set_regn_answer(err_code, 0);
    obfl_drive_reconnect();
    // The requests are awaited before the states, because state 0 straight after the disconnect
    // would also pass the wait for "not 1" below and end it before anything was sent.
    ASSERT_TRUE(eventually([&] { return obfl_drive_request_count() == before + 2; }));
    // Both answers handled: the table leaves state 1.
    ASSERT_TRUE(eventually([] { return obfl_state(SWD_OBFL_SVC_FPD) != 1 && obfl_state(SWD_OBFL_SVC_FMEA) != 1; }));
    // Back to success for later tests. Both answers have been handled by now, so the reset cannot
    // change the outcome of this round.
    obfl_drive_set_regn_answer(0, 0);
}

TEST(ObflClient, ConnectRegistersBothServicesFromSequenceOne) {
    obfl_up();
    ASSERT_TRUE(eventually([] { return obfl_drive_request_count() >= 2; }));
    obfl_drive_request_t fpd{}, fmea{};
    ASSERT_EQ(0, obfl_drive_request(0, &fpd));
    ASSERT_EQ(0, obfl_drive_request(1, &fmea));
    EXPECT_EQ(1u, fpd.regn.msn);
    EXPECT_EQ(2u, fmea.regn.msn);
    EXPECT_STREQ("obfl_svc_fpd", fpd.regn.svc_name);
    EXPECT_EQ(8u, fpd.regn.svc_type);
    EXPECT_STREQ("obfl_svc_fmea", fmea.regn.svc_name);
    EXPECT_EQ(11u, fmea.regn.svc_type);
    EXPECT_STREQ("slotwarden", fpd.regn.client_name);
    EXPECT_EQ(4436u, fpd.regn.client_num);
    EXPECT_EQ(27u, fpd.regn.target.card_index);
    EXPECT_EQ(27u, fpd.regn.requester.card_index);
    EXPECT_TRUE(eventually([] { return obfl_state(SWD_OBFL_SVC_FMEA) == SWD_OBFL_REG_DONE; }));
    EXPECT_NE(0u, obfl_client(SWD_OBFL_SVC_FPD));
    EXPECT_TRUE(swd_obfl_is_connected(SWD_OBFL_SCOPE_LOCAL));
    EXPECT_FALSE(swd_obfl_is_connected(SWD_OBFL_SCOPE_RACK));
    // Asking again while registered sends nothing.
    const size_t before = obfl_drive_request_count();
    // The count is compared straight after this call, which relies on run() returning only when
    // the lambda has finished on the loop thread.
    client_loop().run([] { swd_obfl_register_slot(27); });
    EXPECT_EQ(before, obfl_drive_request_count());
    EXPECT_TRUE(traced(slotwarden_vtrace_obfl, "Skipping FPD OBFL registration for card in slot 27 that is already in 2 state"));
}

TEST(ObflClient, RegistrationAnswersByErrorCode) {
    struct Case {
        uint64_t code;
        uint32_t state;
    } cases[] = {
        {0, SWD_OBFL_REG_DONE},
        {obfl_drive_error_code(4, 0x813), SWD_OBFL_REG_NONE},  // no device connected: asked again at the next connect
        {obfl_drive_error_code(4, 0x805), SWD_OBFL_REG_DONE},  // any other code counts as registered
    };
    // Each case passes through a full disconnect and reconnect, which resets the table to 0 first.
    // A case therefore does not inherit the registered state that the one before it left behind.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        obfl_reregister(c.code);
        EXPECT_EQ(c.state, obfl_state(SWD_OBFL_SVC_FPD));
        EXPECT_EQ(c.state, obfl_state(SWD_OBFL_SVC_FMEA));
    }
    EXPECT_TRUE(traced(slotwarden_vtrace_obfl, "[OBFL error no device connected for svc ]"));
}

TEST(ObflClient, LogLinesGoOnlyToRegisteredServices) {
    // The connection is up but both services are left unregistered, so what stops the FPD line is
    // the missing client id and not a missing connection. Type 9 is refused for another reason: it
    // is neither 8 (FPD) nor 11 (FMEA).
    obfl_reregister(obfl_drive_error_code(4, 0x813));  // no client ids
    size_t before = obfl_drive_request_count();
    swd_obfl_log_fpd(SWD_FPD_LOCAL_CARD_INDEX, "dropped");
    swd_obfl_log_str(27, 9, "unsupported");
    EXPECT_EQ(before, obfl_drive_request_count());
    EXPECT_TRUE(traced(slotwarden_vtrace_obfl, "[OBFL] ERROR: Invalid client_id for svc_type 8 with slot=27"));
    EXPECT_TRUE(traced(slotwarden_vtrace_obfl, "[OBFL] ERROR: Unsupported obfl service type 9"));

    obfl_reregister(0);
    before = obfl_drive_request_count();
    // From another thread, as the FPD driver's callback sends.
    std::thread([] { swd_obfl_log_fpd(SWD_FPD_LOCAL_CARD_INDEX, "fpd line\nsecond"); }).join();
    swd_obfl_log_fmea(27, "fmea line");
    // The join above finishes the FPD line before the FMEA line starts, so they sit at before and
    // before + 1. Their sequence numbers must follow on from each other although two threads sent
    // them.
    ASSERT_EQ(before + 2, obfl_drive_request_count());
    obfl_drive_request_t a{}, b{};
    obfl_drive_request(before, &a);
    obfl_drive_request(before + 1, &b);
    EXPECT_EQ(1, a.is_log);
    EXPECT_STREQ("fpd line\nsecond", a.log.text);
    EXPECT_EQ(obfl_client(SWD_OBFL_SVC_FPD), a.log.client_id);
    EXPECT_EQ(11u, b.log.svc_type);
    EXPECT_EQ(a.log.msn + 1, b.log.msn);
    // The doubled backslash makes the expected trace hold a backslash and an n: the trace shows
    // the newline escaped on one line, while the text sent to the service keeps the real newline,
    // as checked above.
    EXPECT_TRUE(traced(slotwarden_vtrace_obfl, "log 'fpd line\\nsecond'"));
    // The send itself goes through and the failure comes back in the answer, so its trace has to
    // be waited for. The answer is set back to success afterwards for later tests.
    obfl_drive_set_log_answer(obfl_drive_error_code(1, 0x810), 0);
    swd_obfl_log_fmea(27, "busy");
    EXPECT_TRUE(eventually([] { return traced(slotwarden_vtrace_obfl, "Failed to log string in OBFL forslot 27: OBFL error EBUSY "); }));
    obfl_drive_set_log_answer(0, 0);
}

// The text is chosen by error class and code together. 0x813 has its own text in class 4, but with
// class 5, or bare with no class built in, it gets the fallback text.
TEST(ObflClient, ErrorTexts) {
    struct Case {
        uint64_t code;
        const char *text;
    } cases[] = {
        {0, "OBFL no error "},
        {obfl_drive_error_code(1, 0x80B), "OBFL error EAGAIN "},
        {obfl_drive_error_code(4, 0x813), "OBFL error no device connected for svc "},
        {obfl_drive_error_code(2, 0x903), "OBFL MGBL wait for response "},
        {obfl_drive_error_code(4, 0x90A), "OBFL inv_register_fru_event failed "},
        {obfl_drive_error_code(5, 0x813), "OBFL no str version for this error "},  // code of another class
        {0x813, "OBFL no str version for this error "},
    };
    for (const Case &c : cases) EXPECT_STREQ(c.text, swd_obfl_error_text(c.code)) << std::hex << c.code;
    EXPECT_STREQ("LOCAL", swd_obfl_scope_name(3));
    EXPECT_STREQ("UNKNOWN", swd_obfl_scope_name(4));
}

TEST(ObflClient, EndpointFilterFollowsTheAdvertisedManager) {
    obfl_up();
    // The first registrations must be complete before the cases start, or their requests would be
    // counted against the first case, which expects none.
    ASSERT_TRUE(eventually([] { return obfl_state(SWD_OBFL_SVC_FMEA) == SWD_OBFL_REG_DONE; }));
    // The directory's list that follows the connect names the endpoint in use.
    EXPECT_TRUE(eventually([] {
        return traced(slotwarden_vtrace_obfl, "OBFL LOCAL scope service still have same endpoint, no connection change is required");
    }));
    EXPECT_TRUE(traced(slotwarden_vtrace_obfl, "slotwarden_obfl_ds_ep_filter(): scope 3, ip 0x7f000001, port 5720"));
    // The usable endpoint comes last, after five malformed entries and one of another scope.
    // Ending up connected to it shows that a bad entry is passed over and does not end the scan.
    std::vector<DsAd> moved_after_skips = ds_malformed(3);
    moved_after_skips.push_back(ds_ad(1, 0x7F000009, 5730));  // rack scope: not this filter's
    moved_after_skips.push_back(ds_ad(3, 0x7F00000A, 5721));
    struct Case {
        const char *name;
        std::vector<DsAd> list;
        const char *fail_step;
        uint32_t state;
        uint32_t ip;      // connected endpoint afterwards (0: none)
        size_t requests;  // registrations sent again
        std::vector<const char *> traces;
    } cases[] = {
        {"same endpoint", {ds_ad(3, OBFL_MGR_DEFAULT_IP, OBFL_MGR_DEFAULT_PORT)}, nullptr, SWD_OBFL_CONN_CONNECTED,
         OBFL_MGR_DEFAULT_IP, 0, {}},
        {"moved, after entries to skip", moved_after_skips, nullptr, SWD_OBFL_CONN_CONNECTED, 0x7F00000A, 2,
         {"Get VIPC endpoint failed with error code = 0x16", "scope 1, ip 0x7f000009, port 5730",
          "Successful disconnected from old outdated OBFL LOCAL scope endpoint",
          "Connected to OBFL LOCAL scope endpoint: ip 0x7f00000a, port 5721"}},
        {"old one cannot be closed", {ds_ad(3, 0x7F00000B, 5722)}, "disconnect", SWD_OBFL_CONN_CONNECTED, 0x7F00000B, 0,
         {"slotwarden_obfl_ds_ep_filter(): failed to disconnect from outdated OBFL LOCAL scope endpoint"}},
        {"none advertised", {}, nullptr, SWD_OBFL_CONN_DISCONNECTED, 0, 0,
         {"No info_count, disconnecting from OBFL LOCAL scope service"}},
        {"none advertised while down", {}, nullptr, SWD_OBFL_CONN_DISCONNECTED, 0, 0, {}},
        {"only malformed while down", ds_malformed(3), nullptr, SWD_OBFL_CONN_DISCONNECTED, 0, 0, {}},
        {"back, first endpoint refused", {ds_ad(3, 0x7F00000B, 5722), ds_ad(3, 0x7F00000A, 5721)}, "connect_endpoint",
         SWD_OBFL_CONN_CONNECTED, 0x7F00000A, 2, {"Failed to connect to OBFL LOCAL scope endpoint: ip 0x7f00000b, port 5722"}},
    };
    // The cases form a chain and cannot be reordered: each starts from the endpoint the last one
    // left. It goes from the default to port 5721, then to 5722 with the old connection failing to
    // close, then down for three cases, then back to 5721 after 5722 is refused.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = obfl_drive_request_count();
        if (c.fail_step) obfl_drive_fail_next(c.fail_step, EIO);
        const auto entries = ds_entries_of<obfl_mgr_ds_entry_t>(c.list);
        ASSERT_EQ(1, obfl_drive_endpoints(entries.data(), uint32_t(entries.size())));
        // An empty lambda works as a barrier for what was queued before it. Three are needed
        // because each stage queues the next: the list, then the connect callback, then the
        // registration answers. With fewer, the checks below could run too early.
        client_loop().run([] {});
        client_loop().run([] {});  // the connect callback a move queued
        client_loop().run([] {});  // the registrations' answers
        EXPECT_EQ(c.state, swd_obfl_conn_state());
        uint32_t ip = 0;
        uint16_t port = 0;
        if (c.ip) {
            ASSERT_EQ(0, obfl_drive_endpoint(&ip, &port));
            EXPECT_EQ(c.ip, ip);
        } else {
            EXPECT_EQ(-1, obfl_drive_endpoint(&ip, &port));
            EXPECT_EQ(0u, obfl_state(SWD_OBFL_SVC_FPD));  // registered again at the next connect
        }
        // A real move costs two registrations, one per service. Staying put costs none, and so
        // does the case where the old endpoint could not be closed, although the client ends up on
        // the new one.
        EXPECT_EQ(c.requests, obfl_drive_request_count() - before);
        for (const char *t : c.traces) EXPECT_TRUE(traced(slotwarden_vtrace_obfl, t)) << t;
    }
    // The last case reconnected, so this leaves the shared client registered for whichever test
    // comes next.
    EXPECT_TRUE(eventually([] { return obfl_state(SWD_OBFL_SVC_FPD) == SWD_OBFL_REG_DONE; }));
}

// ---- FPD registration and reporting ----------------------------------------------------------

void vpmi_up() {
    static bool started = false;
    if (started) return;
    started = true;
    local_card_info.slot = 27;
    // Connecting runs on the loop thread. A failed ASSERT here leaves only the lambda, so the wait
    // below is what makes the helper itself fail.
    client_loop().run([] { ASSERT_EQ(0, swd_fpd_vpmi_connect(client_loop().loop())); });
    ASSERT_TRUE(eventually([] { return swd_fpd_vpmi_is_connected(SWD_FPD_LOCAL_CARD_INDEX); }));
}

// Three FPDs with upgrade sequences 2, 0 and 5: 1 is missing, 5 is beyond the count.
void three_fpds() {
    local_card_info.fpd_count = 3;
    const uint32_t seqs[] = {2, 0, 5};
    for (uint32_t i = 0; i < 3; ++i) {
        fpd_data_t &f = local_card_info.fpd[i];
        // Clears what earlier tests left, such as eid_registered, rereg_count and init_state, so a
        // test or case that calls this starts with unregistered, unreported FPDs.
        f = fpd_data_t{};
        snprintf(f.name, sizeof f.name, "fpd%u", i);
        inv_eid_t eid{};
        eid.type = 6;
        eid.cls = 9;
        eid.subtype = 35;
        // The index comes back as the instance of the EID's first level, so 40, 41 and 42 in a
        // request tell which array entry it belongs to. run_minor below serves the same end for
        // reported data.
        eid.index = uint16_t(40 + i);
        swd_fpd_set_inv_eid(&f, &eid);
        f.card_index = SWD_FPD_LOCAL_CARD_INDEX;
        f.upg_seq = seqs[i];
        f.dev_type = i;
        f.present = 1;
        f.run_major = 1;
        f.run_minor = uint16_t(i);
    }
}

std::vector<vpmi_drive_request_t> vpmi_requests_from(size_t first) {
    std::vector<vpmi_drive_request_t> out;
    for (size_t i = first; i < vpmi_drive_request_count(); ++i) {
        vpmi_drive_request_t r{};
        vpmi_drive_request(i, &r);
        out.push_back(r);
    }
    // Done in a second pass because push_back may move the elements while the vector grows, and a
    // pointer into level_store set in the first loop would then point to freed memory.
    for (vpmi_drive_request_t &r : out) r.eid.levels = r.level_store;  // each copy's own levels
    return out;
}

TEST(FpdVpmi, RegistersFromHighestSequenceAndReportsGaps) {
    vpmi_up();
    three_fpds();
    const size_t before = vpmi_drive_request_count();
    client_loop().run([] { swd_fpd_register_eids(&local_card_info); });
    auto reqs = vpmi_requests_from(before);
    // The walk goes from count - 1 down to 0. Sequence 2 finds fpd0 (instance 40), 1 finds nothing
    // and is traced, 0 finds fpd1 (instance 41). fpd2 has sequence 5, which is not looked for, so
    // it stays unregistered.
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ(40u, reqs[0].eid.levels[0].instance);  // seq 2
    EXPECT_EQ(41u, reqs[1].eid.levels[0].instance);  // seq 0
    EXPECT_EQ(0xFFFEu, reqs[0].eid.card_index);
    EXPECT_TRUE(traced(slotwarden_vtrace_fpd, "Could not find FPD image with upgrade sequence of 1"));
    EXPECT_TRUE(eventually([] { return local_card_info.fpd[0].eid_registered == 1 && local_card_info.fpd[1].eid_registered == 1; }));
    EXPECT_EQ(0, local_card_info.fpd[2].eid_registered);
    // A remote card's FPDs are never registered.
    fpd_data_t remote = local_card_info.fpd[0];
    remote.card_index = 3;
    EXPECT_EQ(-1, swd_fpd_register_eid(&remote, 3));
    EXPECT_FALSE(swd_fpd_vpmi_is_connected(3));
    // An EID the inventory cannot convert is neither registered nor reported.
    inv_eid_t odd = swd_fpd_inv_eid(&local_card_info.fpd[0]);
    // Fills the whole path and leaves no terminating zero, which makes the conversion fail with
    // 0x16. The change stays in fpd[0] until three_fpds() is called again.
    memset(odd.path, 'p', sizeof odd.path);
    swd_fpd_set_inv_eid(&local_card_info.fpd[0], &odd);
    const size_t sent = vpmi_drive_request_count();
    client_loop().run([] {
        EXPECT_EQ(-1, swd_fpd_register_eid(&local_card_info.fpd[0], SWD_FPD_LOCAL_CARD_INDEX));
        EXPECT_EQ(-1, swd_fpd_report_data(&local_card_info.fpd[0]));
    });
    EXPECT_EQ(sent, vpmi_drive_request_count());
    EXPECT_TRUE(traced(slotwarden_vtrace_fpd, "inv_util_convert_eid_to_frwl_eid failed with error code 0x16"));
}

TEST(FpdVpmi, RegistrationAnswers) {
    vpmi_up();
    struct Case {
        const char *name;
        // In order: answer code, transport error, number of codes, and whether an unknown EID is
        // added. As the cases show, 1 and 4 count as registered, while 2, 3 and 7 lead to another
        // attempt. A transport error or a missing code ends it without a retry.
        std::vector<vpmi_drive_ack_t> script;
        // The first attempt plus the retries. The scripted answers 2, 3, 1 give three sends and a
        // rereg_count of 2. With 7 each time, it stops after 1 + 10 = 11 sends; the script holds
        // 12 answers, so it is the limit that ends it and not the script running out.
        size_t sends;        // registrations of fpd0 in all
        uint8_t registered;
        uint32_t rereg;
        const char *trace;
    } cases[] = {
        {"ack 4", {{4, 0, 1, 0}}, 1, 1, 0, nullptr},
        {"retry then ok", {{2, 0, 1, 0}, {3, 0, 1, 0}, {1, 0, 1, 0}}, 3, 1, 2, "re-registration #2 went OK for fpd0"},
        {"transport error", {{1, 5, 1, 0}}, 1, 0, 0, "register EID resp failed, capi error = 5"},
        {"no codes", {{1, 0, 0, 0}}, 1, 0, 0, "with 1 EIDs and 0 codes"},
        {"unknown EID beside", {{1, 0, 2, 1}}, 1, 1, 0, "EID registration answer for unknown EID 65534/30583"},
        {"exhausted", std::vector<vpmi_drive_ack_t>(12, vpmi_drive_ack_t{7, 0, 1, 0}), 11, 0, 10,
         "Re-registration attempt of fpd0 in"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        three_fpds();
        vpmi_drive_script_register(c.script.data(), c.script.size());
        const size_t before = vpmi_drive_request_count();
        client_loop().run([] { swd_fpd_register_eid(&local_card_info.fpd[0], SWD_FPD_LOCAL_CARD_INDEX); });
        // Waits for at least the expected number, so one send too many does not hang here but is
        // caught by the exact comparison after the pause.
        ASSERT_TRUE(eventually([&] { return vpmi_drive_request_count() - before >= c.sends; }));
        // Let any further answer and timer run: the count must stay.
        client_loop().run([] {});
        // Retries are sent from a timer, so an empty pass over the loop alone would miss one that
        // is not yet due.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        client_loop().run([] {});
        EXPECT_EQ(c.sends, vpmi_drive_request_count() - before);
        EXPECT_TRUE(eventually([&] { return local_card_info.fpd[0].eid_registered == c.registered; }));
        EXPECT_EQ(c.rereg, local_card_info.fpd[0].rereg_count);
        if (c.trace) {
            EXPECT_TRUE(traced(slotwarden_vtrace_fpd, c.trace));
        }
    }
    // Drops what is left of the script, such as the twelfth answer of the last case, so that later
    // registrations do not receive it.
    vpmi_drive_script_register(nullptr, 0);
}

TEST(FpdVpmi, ReportsAnswersAndQueries) {
    vpmi_up();
    three_fpds();
    // An FPD that already has this state must keep it when its report is accepted, while the
    // others go from 0 to ready.
    local_card_info.fpd[1].init_state = SWD_FPD_DRV_INIT_DONE;
    size_t before = vpmi_drive_request_count();
    client_loop().run([] { swd_fpd_report_all_data(&local_card_info); });
    auto reqs = vpmi_requests_from(before);
    ASSERT_EQ(3u, reqs.size());
    EXPECT_EQ(VPMI_DRIVE_REPORT, reqs[2].kind);
    EXPECT_EQ(2u, reqs[2].data.run_minor);
    EXPECT_EQ(1u, reqs[2].data.present);
    EXPECT_TRUE(eventually([] { return local_card_info.fpd[2].init_state == SWD_FPD_INIT_READY; }));
    EXPECT_EQ(uint32_t(SWD_FPD_INIT_READY), local_card_info.fpd[0].init_state);
    EXPECT_EQ(uint32_t(SWD_FPD_DRV_INIT_DONE), local_card_info.fpd[1].init_state);  // stays driver-initialised

    three_fpds();
    // Code 2 is a refusal here: the failure is traced and init_state stays at 0, where
    // three_fpds() put it. Code 1, set again below, is the accepting answer.
    vpmi_drive_set_report_answer(2, 0);
    client_loop().run([] { swd_fpd_report_data(&local_card_info.fpd[0]); });
    EXPECT_TRUE(eventually([] { return traced(slotwarden_vtrace_fpd, "response ack with failure code 2"); }));
    EXPECT_EQ(0u, local_card_info.fpd[0].init_state);
    vpmi_drive_set_report_answer(1, 0);

    // Queries: a known EID is answered with its request id, an unknown or missing one is not.
    vpmi_eid_level_t level{9, 35, 42};
    vpmi_eid_t eid{};
    eid.type = 6;
    eid.node = 0xFFFE;
    eid.card_index = 0xFFFE;
    eid.levels = &level;
    eid.level_count = 1;
    before = vpmi_drive_request_count();
    vpmi_drive_query(&eid, 77);
    level.instance = 99;
    vpmi_drive_query(&eid, 78);
    level = vpmi_eid_level_t{8, 25, 42};  // a sensor's entity with an FPD's instance
    vpmi_drive_query(&eid, 79);
    vpmi_drive_query(nullptr, 80);
    client_loop().run([] {});
    // The null query was sent last, so its trace shows that the ones before it have been handled
    // too. Only then does a count of one answer prove that 78 and 79 were left unanswered.
    EXPECT_TRUE(eventually([] { return traced(slotwarden_vtrace_fpd, "[FPD] ERROR: NULL message"); }));
    reqs = vpmi_requests_from(before);
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(VPMI_DRIVE_QUERY_ANSWER, reqs[0].kind);
    // Request 77 asked for instance 42, which is fpd2, so the answer must repeat that id and carry
    // run_minor 2.
    EXPECT_EQ(77u, reqs[0].req_id);
    EXPECT_EQ(42u, reqs[0].eid.levels[0].instance);
    EXPECT_EQ(2u, reqs[0].data.run_minor);
}

TEST(FpdVpmi, DisconnectAndReconnect) {
    vpmi_up();
    three_fpds();
    ASSERT_EQ(1, vpmi_drive_disconnect());
    ASSERT_TRUE(eventually([] { return swd_fpd_vpmi_is_disconnected(SWD_FPD_LOCAL_CARD_INDEX); }));
    EXPECT_FALSE(swd_fpd_vpmi_is_connected(SWD_FPD_LOCAL_CARD_INDEX));
    // Card 3 counts as neither connected nor disconnected: both queries speak for the local card
    // only, so one is not simply the opposite of the other.
    EXPECT_FALSE(swd_fpd_vpmi_is_disconnected(3));
    const size_t before = vpmi_drive_request_count();
    client_loop().run([] {
        swd_fpd_register_eids(&local_card_info);
        swd_fpd_report_all_data(&local_card_info);
    });
    EXPECT_EQ(before, vpmi_drive_request_count());
    EXPECT_TRUE(traced(slotwarden_vtrace_fpd, "Cannot report FPD data due to missing VPMI connection"));
    // Besides checking the reconnect, this gives the shared client its connection back, which
    // later tests rely on because vpmi_up() connects only once.
    ASSERT_EQ(1, vpmi_drive_reconnect());
    EXPECT_TRUE(eventually([] { return swd_fpd_vpmi_is_connected(SWD_FPD_LOCAL_CARD_INDEX); }));
}

TEST(FpdVpmi, EndpointFilterFollowsTheAdvertisedService) {
    vpmi_up();
    // The directory's list that follows the connect names the endpoint in use.
    EXPECT_TRUE(eventually([] {
        return traced(slotwarden_vtrace_fpd, "VPMI nodes scope service still have same endpoint, no connection change is required");
    }));
    EXPECT_TRUE(traced(slotwarden_vtrace_fpd, "VPMI filter: scope 3, ip 0x7f000001, port 5710, attr_count 0, cl_name 1"));
    const DsAd same = ds_ad(3, VPMI_DEFAULT_IP, VPMI_DEFAULT_PORT);
    // Right scope but cl_name 2, so it belongs to another service; the next one has the right
    // cl_name but scope 2. Both must match before an endpoint is considered.
    const DsAd other_service = ds_ad(3, 0x7F000009, 6000, 2);
    const DsAd rack_scope = ds_ad(2, 0x7F000009, 6001);
    const DsAd moved = ds_ad(3, 0x7F00000A, 5711);
    const DsAd moved_again = ds_ad(3, 0x7F00000B, 5712);
    std::vector<DsAd> moved_after_skips = ds_malformed(3);
    for (const DsAd &a : {other_service, rack_scope, moved}) moved_after_skips.push_back(a);
    struct Case {
        const char *name;
        std::vector<DsAd> list;
        const char *fail_step;  // injected once before the list arrives
        uint32_t state;         // afterwards
        uint32_t ip;            // connected endpoint afterwards (0: none)
        std::vector<const char *> traces;
    } cases[] = {
        {"same endpoint", {same}, nullptr, SWD_VPMI_CONNECTED, VPMI_DEFAULT_IP,
         {"still have same endpoint, no connection change is required"}},
        {"moved, after entries to skip", moved_after_skips, nullptr, SWD_VPMI_CONNECTED, 0x7F00000A,
         {"Get VIPC endpoint failed with error code = 0x16", "VPMI filter: scope 2, ip 0x7f000009, port 6001",
          "Successful disconnected from old outdated VPMI node scope endpoint",
          "Connected to VPMI node scope endpoint: ip 0x7f00000a, port 5711"}},
        {"old one cannot be closed", {moved_again}, "disconnect", SWD_VPMI_CONNECTED, 0x7F00000B,
         {"failed to disconnect from outdated VPMI node scope endpoint"}},
        {"none advertised", {}, nullptr, SWD_VPMI_DISCONNECTED, 0, {"No info_count, disconnecting"}},
        {"none advertised while down", {}, nullptr, SWD_VPMI_DISCONNECTED, 0, {}},
        {"only malformed while down", ds_malformed(3), nullptr, SWD_VPMI_DISCONNECTED, 0, {}},
        {"back, first endpoint refused", {moved_again, moved}, "connect_endpoint", SWD_VPMI_CONNECTED, 0x7F00000A,
         {"Failed to connect to VPMI node scope endpoint: ip 0x7f00000b, port 5712"}},
    };
    // These cases also build on each other and must keep their order. Two passes over the loop are
    // enough here, since no registration answers are awaited.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fail_step) vpmi_drive_fail_next(c.fail_step, EIO);
        const auto entries = ds_entries_of<vpmi_ds_entry_t>(c.list);
        ASSERT_EQ(1, vpmi_drive_advertise(entries.data(), uint32_t(entries.size())));
        client_loop().run([] {});
        client_loop().run([] {});  // the connect callback the move queued
        EXPECT_EQ(c.state, swd_fpd_vpmi_state());
        uint32_t ip = 0;
        uint16_t port = 0;
        if (c.ip) {
            ASSERT_EQ(0, vpmi_drive_endpoint(&ip, &port));
            EXPECT_EQ(c.ip, ip);
        } else {
            EXPECT_EQ(-1, vpmi_drive_endpoint(&ip, &port));
        }
        for (const char *t : c.traces) EXPECT_TRUE(traced(slotwarden_vtrace_fpd, t)) << t;
    }
    // Registration runs on the new endpoint's connection.
    three_fpds();
    const size_t before = vpmi_drive_request_count();
    // A registration accepted for sending, with the count going up by one, shows that the client
    // uses the new connection and not a handle to the closed one.
    client_loop().run([] { EXPECT_EQ(0, swd_fpd_register_eid(&local_card_info.fpd[0], SWD_FPD_LOCAL_CARD_INDEX)); });
    EXPECT_EQ(before + 1, vpmi_drive_request_count());
}

TEST(FpdVpmi, EidText) {
    vpmi_eid_level_t levels[VPMI_EID_LEVELS_MAX + 1];
    // One level more than an EID may carry, so a formatter that trusts level_count would print it.
    // 4000000000 fits in 32 unsigned bits and has ten digits, which makes the levels as long as
    // they can be.
    for (uint32_t i = 0; i <= VPMI_EID_LEVELS_MAX; ++i) levels[i] = vpmi_eid_level_t{4000000000u, 4000000000u, 4000000000u + i};
    const vpmi_eid_level_t fpd{9, 35, 2};
    auto eid = [](const vpmi_eid_level_t *lv, uint32_t n) {
        vpmi_eid_t e{};
        e.type = 6;
        e.node = 0xFFFE;
        e.card_index = 3;
        e.levels = lv;
        e.level_count = n;
        return e;
    };
    // levels_missing claims four levels behind a null pointer and must print like an EID with
    // none. These EIDs only point to the level arrays above, which have to stay alive through the
    // loop.
    const vpmi_eid_t one = eid(&fpd, 1), bare = eid(nullptr, 0), levels_missing = eid(nullptr, 4),
                     too_many = eid(levels, VPMI_EID_LEVELS_MAX + 1);
    std::string eight = "65534/3 TSI:";
    for (uint32_t i = 0; i < VPMI_EID_LEVELS_MAX; ++i) eight += " 4000000000/4000000000/" + std::to_string(4000000000u + i);
    struct Case {
        const char *name;
        const vpmi_eid_t *eid;
        uint32_t size;
        std::string want;
    } cases[] = {
        {"NULL", nullptr, 256, "\n"},
        {"one level", &one, 256, "65534/3 TSI: 9/35/2"},
        {"no levels", &bare, 256, "65534/3 TSI:"},
        {"count without levels", &levels_missing, 256, "65534/3 TSI:"},
        // Never more levels than an EID carries, never past 255 characters.
        {"more levels than an EID carries", &too_many, 512, eight},
        {"cut at 255 characters", &too_many, 256, eight.substr(0, 255)},
        {"small buffer", &one, 10, "65534/3 T"},
        {"cut inside a level", &one, 16, "65534/3 TSI: 9/"},
    };
    // Makes sure that the 255-character case really cuts something. The prefix takes 12 characters
    // and a level 33, so seven levels give 243 and eight give 276.
    ASSERT_GT(eight.size(), 255u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[600];
        // The fill makes a write past the given size visible. buf is larger than the biggest size
        // used, 512, so buf[c.size] is always inside it. With size 10, nine characters and the
        // terminating zero fit, giving "65534/3 T".
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(buf, swd_fpd_eid_text(c.eid, buf, c.size));
        EXPECT_EQ(c.want, std::string(buf));
        EXPECT_EQ('x', buf[c.size]);  // nothing written past the buffer
    }
}

TEST(FpdVpmi, CardAndLocationOfAnInventoryEid) {
    three_fpds();
    snprintf(local_card_info.location_name, sizeof local_card_info.location_name, "0/RP0");
    // A line card in slot 3 holding an FPD of the same entity as the local card's first, and one
    // of its own.
    auto *remote = new swd_card_info_t{};
    remote->slot = 3;
    snprintf(remote->location_name, sizeof remote->location_name, "0/3");
    remote->fpd_count = 2;
    // The same EID now exists on both cards, so the lookup has two matches and must prefer the
    // local card. The second entry gets index 77 below, which only the line card has.
    remote->fpd[0] = local_card_info.fpd[0];
    remote->fpd[1] = local_card_info.fpd[1];
    inv_eid_t own = swd_fpd_inv_eid(&local_card_info.fpd[1]);
    own.index = 77;
    swd_fpd_set_inv_eid(&remote->fpd[1], &own);
    auto *db = new swd_rack_db_t{};
    db->slot[3] = swd_rack_slot_t{1, 1, remote};
    swd_rack_db_t *saved = rack_db;
    // Puts the test's rack in place of the global one. The checks that follow are EXPECTs, which
    // do not return early, so the line that restores it is reached even when one fails.
    rack_db = db;
    const inv_eid_t shared = swd_fpd_inv_eid(&local_card_info.fpd[0]);
    inv_eid_t unknown = shared;
    unknown.index = 999;
    struct Case {
        const char *name;
        const inv_eid_t *eid;
        swd_card_info_t *card;
        const char *location;
    } cases[] = {
        {"on both cards: the local one", &shared, &local_card_info, "0/RP0"},
        {"only on the line card", &own, remote, "0/3"},
        {"on no card", &unknown, nullptr, "unknown location"},
        {"NULL", nullptr, nullptr, "unknown location"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.card, swd_fpd_card_info_by_eid(c.eid));
        EXPECT_STREQ(c.location, swd_fpd_eid_location(c.eid));
    }
    EXPECT_TRUE(traced(slotwarden_vtrace_fpd, "[FPD] ERROR: Received NULL EID"));
    // Restored before the deletes, so the global pointer does not refer to freed memory.
    rack_db = saved;
    delete db;
    delete remote;
}

TEST(FpdVpmi, StateNames) {
    EXPECT_STREQ("NOT READY", swd_fpd_state_name(0));
    EXPECT_STREQ("UPGD FAIL", swd_fpd_state_name(6));
    EXPECT_STREQ("BACK IMG", swd_fpd_state_name(14));
    // Numbers above 14, the highest one named here, get a fixed text and not a null pointer, so
    // callers can print the result directly.
    EXPECT_STREQ("UNKNOWN", swd_fpd_state_name(15));
    EXPECT_STREQ("UNKNOWN", swd_fpd_state_name(16));
}

} // namespace
