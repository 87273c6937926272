// Polling and interrupt threads and the MTS client against a hardware abstraction of the test's
// own: the poll functions called directly, the threads observed by name, the sends to the master
// RP on a main loop of the test's.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../platform/ipc/tests/loop_fixture.h"
#include "iofpga_hal_vft.h"
#include "iofpga_lib.h"
#include "pm.h"
#include "swd_daemon.h"
#include "swd_hal.h"
#include "swd_intr.h"
#include "swd_seams.h"
#include "swd_trace.h"
#include "vtrace.h"

using ipc_test::LoopThread;

namespace {

// The function table the daemon calls through, zeroed and refilled before each test, so a function
// one test puts in does not reach the next.
swd_hal_vft_t hal;
iofpga_hal_vft_t iohal;
// Guards post_code, dispatched and handler_instances, which the functions below touch on daemon
// threads. The plain switches are atomics, so tests can flip them while a poll thread runs.
std::mutex mu;
std::atomic<uint32_t> role_now{SWD_HW_ARB_ROLE_MASTER};
std::atomic<int> role_fail{0};
std::atomic<uint32_t> map_now{0};
// Indexed by slot number, 0 to 31.
uint32_t post_code[32];
std::vector<std::string> dispatched;
std::vector<uint32_t> handler_instances;
std::atomic<int> handler_rc{0};

// On failure it fills in the reason, returns 5 and leaves *role untouched, so a caller that used
// the role anyway would read its own old value.
int chk_hw_arb(swd_card_info_t *, uint32_t *role, char *reason, uint32_t size) {
    if (role_fail) {
        snprintf(reason, size, "arbitration register unreadable");
        return 5;
    }
    *role = role_now;
    return 0;
}
int presence(swd_card_info_t *, uint32_t *map, char *, uint32_t) {
    *map = map_now;
    return 0;
}
// Slot 9 fails in every test, which gives the polls one present card whose read does not succeed.
int get_post_code(swd_card_info_t *card, uint32_t *code, char *reason, uint32_t size) {
    if (card->slot == 9) {
        snprintf(reason, size, "slot 9 does not answer");
        return 5;
    }
    std::lock_guard<std::mutex> g(mu);
    *code = post_code[card->slot];
    return 0;
}
// Copies by length, because the payload is bytes without a promised terminating zero.
int dispatch(swd_card_info_t *, const uint8_t *payload, uint32_t size, char *, uint32_t) {
    std::lock_guard<std::mutex> g(mu);
    dispatched.emplace_back(reinterpret_cast<const char *>(payload), size);
    return 0;
}
// Notes the instance before failing, so the call is seen even with an error set. The inner block
// releases the lock before the reason is written.
int board_handler(swd_card_info_t *, uint32_t inst, char *reason, uint32_t size) {
    {
        std::lock_guard<std::mutex> g(mu);
        handler_instances.push_back(inst);
    }
    if (handler_rc) snprintf(reason, size, "interrupt descriptor of instance %u closed", inst);
    return handler_rc;
}
// Matches entries 0 to 3 of iofpga_inst that the tests fill in.
uint32_t inst_count() { return 4; }

// Reads up to 1 MiB of the buffer's text. The count is capped at one below the buffer size, so a
// larger result cannot lengthen the string.
std::string ring_text(vtrace_hdl_t h) {
    std::string out(1 << 20, '\0');
    size_t n = vtrace_read_text(h, out.data(), out.size());
    out.resize(std::min(n, out.size() - 1));
    return out;
}
// Moves on by one character after each hit, so overlapping matches count as well: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// Lists the process's threads through Linux's /proc. A multiset keeps equal names apart, so
// count() tells how many threads bear a name. A thread that ends between the listing and the read
// adds an empty name.
std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string n;
            std::getline(f, n);
            names.insert(n);
        }
        closedir(d);
    }
    return names;
}
// Up to 1000 checks with 5 ms between them, about five seconds, and one more after the last sleep.
bool wait_for(const std::function<bool()> &pred) {
    for (int i = 0; i < 1000; i++) {
        if (pred()) return true;
        usleep(5000);
    }
    return pred();
}

// The rack-scope service's presence handler (the service is not built here): where it ran and
// with what.
std::mutex handoff_mu;
std::vector<std::pair<uint32_t, bool>> handoffs;  // map, ran on the main loop's thread
// Set by the test before it polls. The handler compares the thread it runs on with this loop.
levm_t *main_loop_for_handoff = nullptr;

// Outlives the fixture. SetUp() resets the records of slots 1, 5, 9 and 21, and other slots are
// not entered in the rack table.
swd_card_info_t remote[32];
// "IOFPGA Interrupt" as the system keeps it: 15 characters.
const char *const kMtsThread = "IOFPGA Interrup";

// Gives the run a directory of its own and sets the environment before the first daemon call. The
// forked children inherit these settings, so they write their syslog where the parent can read it.
class IntrEnv : public ::testing::Environment {
public:
    void SetUp() override {
        // A writable array, because mkdtemp() replaces the X characters in place.
        char tmpl[] = "/tmp/swd_intr_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("SWD_RUN_DIR", dir_.c_str(), 1);
        setenv("SWD_SYSLOG_FILE", (dir_ + "/syslog").c_str(), 1);
        setenv("SWD_CLOCK_SCALE", "0", 1);
        ASSERT_EQ(0, swd_create_trace_buffers());
    }
    void TearDown() override { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new IntrEnv);

// A card in slot 27 with records for slots 1, 5, 9 and 21 (slot 3 has none).
class Intr : public ::testing::Test {
protected:
    // Rewrites the shared state with plain assignments and memset, which is allowed only because
    // TearDown() has already ended the threads of the test before.
    void SetUp() override {
        hal = swd_hal_vft_t{};
        hal.hal_chk_hw_arb_state = reinterpret_cast<void *>(chk_hw_arb);
        hal.hal_get_card_presence_map = presence;
        hal.hal_get_card_post_code = reinterpret_cast<void *>(get_post_code);
        hal.hal_dispatch_interrupt = reinterpret_cast<void *>(dispatch);
        hal.hal_board_interrupt_handler = reinterpret_cast<void *>(board_handler);
        swd_hal = &hal;
        iohal = iofpga_hal_vft_t{};
        iohal.iofpga_hal_get_inst_count = inst_count;
        iofpga_hal = &iohal;
        // Also clears the shutdown flag, without which the poll threads of a later test would stop
        // at once.
        memset(&swd_cb, 0, sizeof swd_cb);
        memset(&local_card_info, 0, sizeof local_card_info);
        local_card_info.slot = 27;
        local_card_info.card_type = SWD_CARD_TYPE_RP;
        local_card_info.hw_arb_role = SWD_HW_ARB_ROLE_MASTER;
        snprintf(local_card_info.location_name, sizeof local_card_info.location_name, "0/RP0");
        db_ = swd_rack_db_t{};
        for (uint32_t s : {1u, 5u, 9u, 21u}) {
            remote[s] = swd_card_info_t{};
            remote[s].slot = s;
            snprintf(remote[s].location_name, sizeof remote[s].location_name, "0/%u", s);
            db_.slot[s].valid = 1;
            db_.slot[s].card = &remote[s];
        }
        db_.slot[27].valid = 1;
        db_.slot[27].card = &local_card_info;
        // Points into the fixture object, which GoogleTest destroys after each test, so TearDown()
        // has to take it back.
        rack_db = &db_;
        role_now = SWD_HW_ARB_ROLE_MASTER;
        role_fail = 0;
        map_now = 0;
        memset(post_code, 0, sizeof post_code);
        dispatched.clear();
        handler_instances.clear();
        handler_rc = 0;
    }
    void TearDown() override {
        // The threads a test started end here: the next test's set-up rewrites what they read.
        swd_intr_stop_polling();
        swd_intr_join_handler_threads();
        // Restored after the threads have ended, so none of them can meet the sends halfway
        // through the change. The same holds for rack_db below.
        swd_intr_rack_sends = saved_sends_;
        rack_db = nullptr;
    }
    swd_rack_db_t db_{};
    // Copied when the fixture is constructed, before a test body can replace a send.
    swd_intr_rack_sends_t saved_sends_ = swd_intr_rack_sends;
};

} // namespace

// Defined outside the unnamed namespace and with C linkage, so that the daemon's own call links to
// it. It stores the map as taken. Without that store, the next poll would find the same difference
// and hand it over again.
extern "C" void swd_rack_notify_card_presence_change_cb(slotwarden_rack_client_handle *c, vidl_card_presence_map_msg *msg) {
    std::lock_guard<std::mutex> g(handoff_mu);
    // The second value is true only for a call without a client on the main loop's thread.
    handoffs.emplace_back(msg->rec.presence_map, c == nullptr && levm_on_loop_thread(main_loop_for_handoff) != 0);
    swd_atomic_store_u32(&swd_cb.card_presence_map, msg->rec.presence_map);
}

// A master RP that reads presence itself hands every change to the rack-scope handler on the
// service's loop (here the main loop), never running it on the poll thread; its first report
// takes the lowest present slot that has a record.
TEST_F(Intr, SelfReportingMasterHandsPresenceToTheServiceLoop) {
    LoopThread main_loop("test-main");
    swd_cb.main_levm = main_loop_for_handoff = main_loop.loop();
    local_card_info.board_type = SWD_BOARD_TYPE_SELF_PRESENCE;
    remote[5].board_type = 0x6982;
    handoffs.clear();
    // The map is 0x08000028. Slot 3 is the lowest bit but has no record, so the first report must
    // come from slot 5.
    map_now = (1u << 3) | (1u << 5) | (1u << 27);  // slot 3 has no record
    // Polling on a thread of its own makes a handler that ran there stand out from one on the main
    // loop.
    std::thread poller([] { swd_poll_presence_map(); });
    poller.join();
    // An empty call on the loop returns after the work queued before it, so the handoffs are
    // complete when they are checked.
    main_loop.run([] {});
    {
        std::lock_guard<std::mutex> g(handoff_mu);
        ASSERT_FALSE(handoffs.empty());
        for (auto &h : handoffs) {
            EXPECT_EQ(map_now.load(), h.first);
            EXPECT_TRUE(h.second) << "ran off the main loop";
        }
    }
    EXPECT_NE(std::string::npos, ring_text(slotwarden_vtrace_isr).find(
                                     "Sending notify_card_presence_change message to master RP from slot:5"));
    const size_t before = handoffs.size();
    swd_poll_presence_map();  // unchanged and taken: nothing more
    main_loop.run([] {});
    EXPECT_EQ(before, handoffs.size());
    // Takes slot 3 out of the map, a single change that must lead to one more handoff.
    map_now = (1u << 5) | (1u << 27);
    swd_poll_presence_map();
    main_loop.run([] {});
    std::lock_guard<std::mutex> g(handoff_mu);
    EXPECT_EQ(before + 1, handoffs.size());
    EXPECT_EQ(map_now.load(), handoffs.back().first);
    // Cleared before main_loop goes out of scope, so nothing is left pointing at a loop that has
    // ended.
    swd_cb.main_levm = nullptr;
}

TEST_F(Intr, PresenceDifferenceLowestSlotFirstSkippingSlotsWithoutRecord) {
    // The stored map is 0x08000002 and the new one 0x08000028, so they differ in 0x2a, bits 1, 3
    // and 5. Slot 1 has left, slots 3 and 5 have arrived, and slot 27 stays as it was.
    swd_cb.card_presence_map = (1u << 1) | (1u << 27);
    const uint32_t current = (1u << 3) | (1u << 5) | (1u << 27);
    swd_apply_presence_diff(current);
    EXPECT_EQ(current, swd_cb.card_presence_map) << "the whole map is stored, slot 3 included";
    std::string isr = ring_text(slotwarden_vtrace_isr);
    // Searches from the end, because the buffer may still hold such lines from earlier tests. The
    // newline in the pattern keeps slot 1 from matching slot 10 and above.
    size_t removal = isr.rfind("Detected card removal event on slot 1\n");
    size_t insertion = isr.rfind("Detected card insertion event on slot 5\n");
    ASSERT_NE(std::string::npos, removal);
    ASSERT_NE(std::string::npos, insertion);
    EXPECT_LT(removal, insertion);
    EXPECT_EQ(std::string::npos, isr.find("event on slot 3\n"));
    EXPECT_NE(std::string::npos, isr.find("[ISR]: Presence difference:0x0000002a previous:0x08000002 current:0x08000028"));
    // No machine for these cards: each post fails and is said in the state-machine error buffer.
    std::string err = ring_text(slotwarden_vtrace_sm_err);
    EXPECT_NE(std::string::npos, err.find("[SM ERR]: 0/1 - Failed to schedule async ev_removed event"));
    EXPECT_NE(std::string::npos, err.find("[SM ERR]: 0/5 - Failed to schedule async ev_inserted event"));
}

TEST_F(Intr, HardwareArbitrationChangesPostTheRoleEvent) {
    role_now = SWD_HW_ARB_ROLE_NONE;  // master -> none is a slave-role event
    swd_poll_hw_arb();
    EXPECT_EQ(uint32_t(SWD_HW_ARB_ROLE_NONE), local_card_info.hw_arb_role);
    std::string err = ring_text(slotwarden_vtrace_sm_err);
    EXPECT_NE(std::string::npos, err.find("0/RP0 - Failed to schedule async ev_slave_role event"));
    // A baseline, since the buffer keeps the lines of earlier polls. The next two polls must not
    // add to it.
    const size_t before = occurrences(ring_text(slotwarden_vtrace_isr), "New HW Arbitration Result");
    swd_poll_hw_arb();  // unchanged: nothing
    // The read fails while role_now already says master. If the failed result were used, the role
    // would change here.
    role_fail = 1;
    role_now = SWD_HW_ARB_ROLE_MASTER;
    swd_poll_hw_arb();  // unreadable: traced, role kept
    EXPECT_EQ(uint32_t(SWD_HW_ARB_ROLE_NONE), local_card_info.hw_arb_role);
    std::string isr = ring_text(slotwarden_vtrace_isr);
    EXPECT_EQ(before, occurrences(isr, "New HW Arbitration Result"));
    EXPECT_NE(std::string::npos, isr.find("[ISR] ERROR: arbitration register unreadable"));
    // With the read working again, the waiting change from none to master is found and posted.
    role_fail = 0;
    swd_poll_hw_arb();
    EXPECT_NE(std::string::npos, ring_text(slotwarden_vtrace_sm_err).find("Failed to schedule async ev_master_role event"));
}

TEST_F(Intr, PostCodesSkipZeroUnchangedAndFailingSlots) {
    // Slot 1 reads zero, slot 3 has no record, slot 5 has a new code and slot 9 fails. One poll
    // therefore meets each reason to skip a slot next to one real change.
    swd_cb.card_presence_map = (1u << 1) | (1u << 3) | (1u << 5) | (1u << 9) | (1u << 27);
    post_code[1] = 0;
    post_code[5] = 0x42;
    swd_poll_post_codes();
    EXPECT_EQ(0u, remote[1].post_code);
    EXPECT_EQ(0x42u, remote[5].post_code);
    swd_poll_post_codes();
    std::string isr = ring_text(slotwarden_vtrace_isr);
    // Two polls saw the same code and one line is allowed. The count covers the whole buffer, so
    // no earlier test may move slot 5 to 0x42.
    EXPECT_EQ(1u, occurrences(isr, "[ISR]: POST Code for slot 5 changed to 0x42"));
    EXPECT_EQ(0u, occurrences(isr, "POST Code for slot 1 "));
    EXPECT_NE(std::string::npos, isr.find("[ISR] ERROR: slot 9 does not answer"));
}

// The sends of polling reach the master RP through the main loop, in the order the polls found
// the changes, while the main thread replaces the client; a send never sees a stopped client.
TEST_F(Intr, SendsToTheMasterRunOnTheMainLoopInOrder) {
    LoopThread main_loop("test-main");
    swd_cb.main_levm = main_loop.loop();
    local_card_info.card_type = SWD_CARD_TYPE_SC;
    local_card_info.hw_arb_role = SWD_HW_ARB_ROLE_MASTER;
    swd_cb.rack_client_connected = 1;
    // Static, so the lambdas below can reach them without captures and still be stored as plain
    // functions. They keep their contents between runs and are cleared first.
    static std::vector<uint32_t> codes;
    static std::vector<void *> sync_clients;
    static std::set<void *> stopped;
    static std::atomic<int> bad{0};
    codes.clear();
    sync_clients.clear();
    stopped.clear();
    swd_intr_rack_sends.post_code_change = [](uint32_t slot, uint32_t code) {
        if (slot == 5) codes.push_back(code);
        return 0;
    };
    swd_intr_rack_sends.sync_my_cardinfo = [](void *client, const vidl_cardinfo *msg) {
        // The clients are stopped on this same loop, so the set needs no lock. A send that had
        // kept an older handle would be counted as bad.
        if (stopped.count(client) || msg->slot != 27) bad++;
        sync_clients.push_back(client);
        return 0;
    };
    // The addresses serve as client handles and nothing is read from them.
    static int clients[4];
    __atomic_store_n(&swd_cb.rack_client_hdl, static_cast<void *>(&clients[0]), __ATOMIC_RELEASE);
    swd_cb.card_presence_map = (1u << 5) | (1u << 27);
    std::thread poller([] {
        // Code 1 is found as master and forwarded, then the role turns to slave. Code 2 is found
        // as slave and not forwarded, then the role returns to master. The odd codes 1 to 299 are
        // left, 150 of them.
        for (uint32_t code = 1; code <= 300; code++) {
            {
                std::lock_guard<std::mutex> g(mu);
                post_code[5] = code;
            }
            swd_poll_post_codes();
            // An SC changing role: each change is a sync of the card information.
            role_now = (code & 1) ? SWD_HW_ARB_ROLE_SLAVE : SWD_HW_ARB_ROLE_MASTER;
            swd_poll_hw_arb();
        }
    });
    for (int i = 1; i <= 3; i++) {
        usleep(2000);
        // Stopping and replacing happen in one call on the loop, so no send can run between the
        // two. The second replacement leaves no client until the third.
        main_loop.run([i] {
            stopped.insert(swd_cb.rack_client_hdl);  // stopped and replaced, as the role actions do
            __atomic_store_n(&swd_cb.rack_client_hdl, i == 2 ? nullptr : static_cast<void *>(&clients[i]),
                             __ATOMIC_RELEASE);
        });
    }
    poller.join();
    main_loop.run([] {});  // everything queued before this has run
    // Forwarded while this SC was master: the codes found before each change to slave.
    ASSERT_EQ(150u, codes.size());
    // Entry 0 must be 1 and entry 149 must be 299. A lost, doubled or reordered send would break
    // the row.
    for (uint32_t i = 0; i < codes.size(); i++) ASSERT_EQ(2 * i + 1, codes[i]);
    EXPECT_EQ(0, bad.load());
    // How many syncs arrive depends on how long there was no client, so the test asks only for
    // some.
    EXPECT_FALSE(sync_clients.empty());
    swd_cb.main_levm = nullptr;
}

TEST_F(Intr, MtsPayloadsOfOtherSapsOrSizesNeverReachTheBuild) {
    LoopThread main_loop("test-main");
    // Started from the loop's own thread, the one on which its messages are then handled.
    main_loop.run([&] { swd_mts_client_start(main_loop.loop()); });
    // The message is sent only once the client is bound, as there would be no receiver for it
    // before.
    ASSERT_EQ(0, mts_drive_wait_bound(SWD_MTS_SAP, 1, 10000));
    ASSERT_EQ(1, mts_drive_send(SWD_MTS_SAP, "intr-A", 6));
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> g(mu);
        return !dispatched.empty();
    }));
    const uint8_t big[MTS_PAYLOAD_MAX + 1] = {};
    // In order: another SAP, an empty payload, a null payload with a length of 4, and a payload
    // one byte over the maximum.
    const mts_recv_info_msg_t refused[] = {
        {7, reinterpret_cast<const uint8_t *>("x"), 1},
        {SWD_MTS_SAP, reinterpret_cast<const uint8_t *>(""), 0},
        {SWD_MTS_SAP, nullptr, 4},
        {SWD_MTS_SAP, big, sizeof big},
    };
    // Calls the receive function directly with what the sending side might not let through, still
    // on the loop's thread.
    for (const auto &m : refused) main_loop.run([&] { swd_mts_recv_info_cb(nullptr, &m); });
    main_loop.run([] {});
    std::lock_guard<std::mutex> g(mu);
    // The first message is still the only one that got through, and the four others each left a
    // refusal in the trace.
    ASSERT_EQ(1u, dispatched.size());
    EXPECT_EQ("intr-A", dispatched[0]);
    EXPECT_EQ(4u, occurrences(ring_text(slotwarden_vtrace_main), "[MAIN ERROR]: MTS payload refused"));
}

TEST_F(Intr, MtsModeRunsOnePollThreadThatStopsAtShutdown) {
    // Makes sure no poll thread is left from an earlier test, or the counts below would mean
    // nothing.
    ASSERT_EQ(0u, thread_names().count(kMtsThread));
    swd_cb.iofpga_inst[0].fd = 5;  // a descriptor is no reason for a thread in MTS mode
    slotwarden_init_iofpga_interrupt_thread(&swd_cb, SWD_CARD_FLAG_MTS_INTR);
    // Waits for the name, because the new thread may not be running yet when the call returns.
    ASSERT_TRUE(wait_for([] { return thread_names().count(kMtsThread) == 1; }));
    // Polling runs: a presence change is stored.
    local_card_info.card_type = SWD_CARD_TYPE_LC;
    map_now = (1u << 5) | (1u << 27);
    EXPECT_TRUE(wait_for([] { return swd_atomic_load_u32(&swd_cb.card_presence_map) == map_now; }));
    // No per-instance interrupt handler thread may exist in this mode, even though instance 0 has
    // a descriptor.
    for (const std::string &n : thread_names()) EXPECT_EQ(std::string::npos, n.find("_INTR_TH")) << n;
    // Stored atomically, because the poll thread reads the flag while it runs.
    swd_atomic_store_u8(&swd_cb.shutdown, 1);
    EXPECT_TRUE(wait_for([] { return thread_names().count(kMtsThread) == 0; }));
    EXPECT_TRUE(handler_instances.empty());
}

// A shutdown event gives up mastership (slot 18) only once the poll thread has ended: its
// arbitration check (slot 5) beside the release works on the same registers and could ask for the
// mastership just released.
namespace {
// Guards the counter and the three flags below. arb_cv announces changes of poll_checks_inside and
// release_started.
std::mutex arb_mu;
std::condition_variable arb_cv;
int poll_checks_inside = 0;
bool release_started = false, overlapped = false, polled_after_release = false;
// Written before the poll thread is started and only read afterwards, so it needs no lock.
std::thread::id pm_thread;

// On the poll thread, the check takes a while: long enough for a release that does not wait for it.
int slow_chk_hw_arb(swd_card_info_t *, uint32_t *role, char *, uint32_t) {
    *role = SWD_HW_ARB_ROLE_MASTER;
    // A check made on the test's own thread is not the poll thread's, so it neither waits nor
    // counts as an overlap.
    if (std::this_thread::get_id() == pm_thread) return 0;
    std::unique_lock<std::mutex> lk(arb_mu);
    if (release_started) polled_after_release = true;
    poll_checks_inside++;
    arb_cv.notify_all();
    // Waiting gives up the lock, so a release that comes too early can get in and find the counter
    // at 1. When the release waits for the thread as it must, this runs out after 300 ms and the
    // counter returns to 0 first.
    arb_cv.wait_for(lk, std::chrono::milliseconds(300), [] { return release_started; });
    poll_checks_inside--;
    return 0;
}
int release_mastership(swd_card_info_t *, char *, uint32_t) {
    std::lock_guard<std::mutex> g(arb_mu);
    release_started = true;
    // A check is still in progress if the counter is above 0, which is the overlap the test looks
    // for.
    if (poll_checks_inside > 0) overlapped = true;
    arb_cv.notify_all();
    return 0;
}
} // namespace

TEST_F(Intr, ShutdownReleasesMastershipOnlyAfterThePollThreadEnded) {
    hal.hal_chk_hw_arb_state = reinterpret_cast<void *>(slow_chk_hw_arb);
    hal.hal_card_shutting_down_hdlr = release_mastership;
    pm_thread = std::this_thread::get_id();
    slotwarden_init_iofpga_interrupt_thread(&swd_cb, SWD_CARD_FLAG_MTS_INTR);
    {
        // Waits until a check is under way, so the shutdown arrives at the worst moment. The block
        // ends before the callback is called, because release_mastership() needs the same lock on
        // this thread.
        std::unique_lock<std::mutex> lk(arb_mu);
        ASSERT_TRUE(arb_cv.wait_for(lk, std::chrono::seconds(10), [] { return poll_checks_inside > 0; }));
    }
    const pm_process_update_event_msg_t card_shutdown{1};
    pm_process_upd_evt_cb(nullptr, &card_shutdown, 7);  // on this thread, as the "PM Connection" thread
    std::lock_guard<std::mutex> g(arb_mu);
    EXPECT_TRUE(release_started);
    EXPECT_FALSE(overlapped) << "mastership released during the poll thread's arbitration check";
    EXPECT_FALSE(polled_after_release);
    // Checked without waiting: the callback must not return before the poll thread has ended.
    EXPECT_EQ(0u, thread_names().count(kMtsThread));
}

// Descriptors -1 and 0 count as none, so of the four instances only 2 and 3 get a handler thread.
// One poll thread runs beside them.
TEST_F(Intr, UioModeRunsTheHandlerOfEveryInstanceWithADescriptor) {
    swd_cb.iofpga_inst[0].fd = -1;
    swd_cb.iofpga_inst[1].fd = 0;
    swd_cb.iofpga_inst[2].fd = 7;
    swd_cb.iofpga_inst[3].fd = 9;
    slotwarden_init_iofpga_interrupt_thread(&swd_cb, 0);
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> g(mu);
        return handler_instances.size() == 2;
    }));
    EXPECT_TRUE(wait_for([] { return thread_names().count("INTR POLLING") == 1; }));
    {
        std::lock_guard<std::mutex> g(mu);
        // The two threads start in no fixed order, so the list is sorted before it is compared.
        std::sort(handler_instances.begin(), handler_instances.end());
        EXPECT_EQ((std::vector<uint32_t>{2, 3}), handler_instances);
    }
    std::string isr = ring_text(slotwarden_vtrace_isr);
    EXPECT_NE(std::string::npos, isr.find("[ISR]: Start Interrupt handler thread DC_INTR_TH"));
    EXPECT_NE(std::string::npos, isr.find("[ISR]: Interrupt instance :3 loop :3"));
    EXPECT_EQ(std::string::npos, isr.find("[ISR]: Interrupt instance :1 loop"));
    swd_atomic_store_u8(&swd_cb.shutdown, 1);
    EXPECT_TRUE(wait_for([] { return thread_names().count("INTR POLLING") == 0; }));
}

TEST_F(Intr, AFailingHandlerTakesTheFatalPath) {
    // Empties the output buffers before the fork, or the child could write the same pending text a
    // second time when it aborts.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Changed in the child alone. The parent keeps its own copy, and the abort ends only the
        // child.
        handler_rc = 5;
        swd_cb.iofpga_inst[0].fd = 4;
        slotwarden_init_iofpga_interrupt_thread(&swd_cb, 0);
        // The handler fails on a thread of its own after the start call has returned, so the child
        // stays alive for it. If no abort comes within 30 seconds, it exits with 0 and the
        // parent's check fails.
        sleep(30);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    // The child inherited the syslog path, so its last message can be read here once waitpid() has
    // returned.
    std::ifstream f(std::string(getenv("SWD_SYSLOG_FILE")));
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_NE(std::string::npos, ss.str().find("Slotwarden interrupt handler thread init failure")) << ss.str();
}

TEST_F(Intr, AThreadThatCannotStartTakesTheFatalPath) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Makes thread creation fail with EAGAIN. The failure is met on the calling thread, so no
        // sleep is needed, and reaching _exit(0) means that the fatal path was not taken.
        swd_intr_thread_create = [](void *(*)(void *), void *) { return EAGAIN; };
        slotwarden_init_iofpga_interrupt_thread(&swd_cb, SWD_CARD_FLAG_MTS_INTR);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    std::ifstream f(std::string(getenv("SWD_SYSLOG_FILE")));
    std::stringstream ss;
    ss << f.rdbuf();
    // Both fork tests read the same syslog file, so each looks for its own wording: creation
    // failure here, init failure above.
    EXPECT_NE(std::string::npos, ss.str().find("Slotwarden interrupt thread creation failure")) << ss.str();
}
