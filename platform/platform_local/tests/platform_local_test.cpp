/*
 * Exercises the client calls and the driver together on a real levm loop that runs in the test's
 * own thread. The fixture builds a temporary simulation root for slot 27 and points the
 * environment at it. Recorder's connect callback introduces the client and registers for both
 * values, and its other callbacks log what arrives as short strings. Since deliveries wait for the
 * loop, a test queues work, calls drain and then compares the log.
 */
#include "platform_local.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "levm.h"
#include "swd_seams.h"

namespace {
// Records every callback; the loop runs in the test's thread until the wanted count arrives.
struct Recorder {
    // The callbacks are plain function pointers and so cannot capture; they reach the recorder
    // through this pointer. Only one Recorder may be alive at a time, and the loop must not
    // deliver to its callbacks after it is gone.
    static Recorder *self;
    std::vector<std::string> calls;
    uint32_t ip = 0;
    nodeid_t nodeid{};
    Recorder() { self = this; }
    ~Recorder() { self = nullptr; }
    static platform_local_callbacks_t callbacks() {
        platform_local_callbacks_t c{};
        c.connect = [](platform_local_handle_t h, int err) {
            self->calls.push_back("connect " + std::to_string(err));
            platform_local_hi_msg_t hi{};
            snprintf(hi.client_name, sizeof hi.client_name, "tester");
            platform_local_client_hi(h, &hi);
            platform_local_reg_req_t req{};
            // The address is registered before the node id, which fixes the order the first test
            // expects.
            platform_local_register_for_my_ip_address(h, &req, 0);
            platform_local_register_for_my_nodeid(h, &req, 0);
        };
        c.disconnect = [](platform_local_handle_t, int r) { self->calls.push_back("disconnect " + std::to_string(r)); };
        c.ip_reg_resp = [](platform_local_handle_t, int rc) { self->calls.push_back("ip_reg " + std::to_string(rc)); };
        c.ip_address = [](platform_local_handle_t, const platform_local_ip_address_msg_t *m) {
            self->ip = m->ipv4;
            self->calls.push_back("ip");
        };
        c.nodeid_reg_resp = [](platform_local_handle_t, int rc) {
            self->calls.push_back("nodeid_reg " + std::to_string(rc));
        };
        c.nodeid = [](platform_local_handle_t, const platform_local_nodeid_msg_t *m, void *, int status) {
            // m is NULL on a failure status, so the last good node id stays in place.
            if (m) self->nodeid = m->nodeid;
            self->calls.push_back("nodeid " + std::to_string(status));
        };
        return c;
    }
};
Recorder *Recorder::self;

// Runs the loop until the queued deliveries are done.
void drain(levm_t *loop) {
    // The exit item is queued behind the deliveries already waiting. What their callbacks queue in
    // turn can land behind it and then needs another drain.
    levm_delayed_ev_item_enqueue(loop, [](void *l) { levm_exit_from_block(static_cast<levm_t *>(l), 0); }, loop);
    levm_block(loop);
}

class PlatformLocal : public ::testing::Test {
protected:
    void SetUp() override {
        // The service's state outlasts a single test, so values and failures left by an earlier
        // one are dropped first.
        platform_local_drive_reset();
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/plfm_local_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        std::ofstream(root_ + "/" SWD_SIM_ROOT_MARKER) << "";
        std::ofstream(root_ + "/card.conf") << "slot 27\nkind RP\n";
        setenv("SWD_SIM_ROOT", root_.c_str(), 1);
        setenv("SWD_NODE_ADDR", "127.0.3.27", 1);
        loop_ = levm_create("plfm_test", 0);
    }
    void TearDown() override {
        // Handles keep a raw pointer to the loop, so each test destroys its own before this runs.
        levm_destroy(loop_);
        unsetenv("SWD_SIM_ROOT");
        unsetenv("SWD_NODE_ADDR");
        (void)!system(("rm -rf '" + root_ + "'").c_str());
    }
    std::string root_;
    levm_t *loop_ = nullptr;
};
} // namespace

TEST_F(PlatformLocal, ConnectRegistersAndLearnsTheCardsAddressAndNodeId) {
    Recorder rec;
    platform_local_handle_t h = nullptr;
    ASSERT_EQ(0, platform_local_handle_create(&h, loop_, 0));
    platform_local_callbacks_t cbs = Recorder::callbacks();
    ASSERT_EQ(0, platform_local_set_callbacks(h, &cbs));
    ASSERT_EQ(0, platform_local_connect(h, 0));
    EXPECT_TRUE(rec.calls.empty());  // nothing runs before the loop does
    // The first drain runs the connect callback, which queues four more deliveries; the second
    // runs those.
    drain(loop_);
    drain(loop_);
    std::vector<std::string> want{"connect 0", "ip_reg 0", "ip", "nodeid_reg 0", "nodeid 0"};
    EXPECT_EQ(want, rec.calls);
    EXPECT_EQ(0x7F00031Bu, rec.ip);
    char text[NODEID_STR_MAX];
    ASSERT_EQ(0, nodeid_to_str_external(rec.nodeid, text, sizeof text));
    EXPECT_STREQ("0/27", text);
    EXPECT_STREQ("tester", platform_local_drive_client_name());

    // Later changes reach the registered handle; repeats are delivered too.
    rec.calls.clear();
    // Returns 1 because one handle is registered; sending the same address twice has to give two
    // deliveries.
    EXPECT_EQ(1, platform_local_drive_ip_address(0x7F000505u));
    EXPECT_EQ(1, platform_local_drive_ip_address(0x7F000505u));
    EXPECT_EQ(1, platform_local_drive_nodeid_failure(5));
    drain(loop_);
    EXPECT_EQ((std::vector<std::string>{"ip", "ip", "nodeid 5"}), rec.calls);
    EXPECT_EQ(0x7F000505u, rec.ip);
    EXPECT_EQ(1, platform_local_drive_disconnect(3));
    // The registration ends when the Item runs, not when the drive call returns, so the drain must
    // come before the check for 0 handles.
    drain(loop_);
    EXPECT_EQ("disconnect 3", rec.calls.back());
    EXPECT_EQ(0, platform_local_drive_ip_address(1));  // no longer registered
    platform_local_handle_destroy(h);
}

TEST_F(PlatformLocal, FailuresAndBadArguments) {
    platform_local_handle_t h = nullptr;
    platform_local_drive_fail_next("create", ENOMEM);
    EXPECT_EQ(-ENOMEM, platform_local_handle_create(&h, loop_, 0));
    EXPECT_EQ(-EINVAL, platform_local_handle_create(&h, nullptr, 0));
    // Succeeds with the same arguments as the first call, which shows that the failure was used up
    // once.
    ASSERT_EQ(0, platform_local_handle_create(&h, loop_, 0));
    platform_local_reg_req_t req{};
    EXPECT_EQ(-ENOTCONN, platform_local_register_for_my_ip_address(h, &req, 0));
    platform_local_drive_fail_next("connect", ECONNREFUSED);
    EXPECT_EQ(-ECONNREFUSED, platform_local_connect(h, 0));
    EXPECT_EQ(0, platform_local_connect(h, 0));
    // No callbacks were set, so the connect delivery is run and dropped.
    drain(loop_);
    platform_local_handle_destroy(h);
}

TEST_F(PlatformLocal, MalformedAddressFallsBackToLoopbackAndNoRootGivesSlotZero) {
    // The environment is read at registration, so changing it after SetUp but before the loop runs
    // is early enough.
    setenv("SWD_NODE_ADDR", "not-an-address", 1);
    unsetenv("SWD_SIM_ROOT");
    Recorder rec;
    platform_local_handle_t h = nullptr;
    ASSERT_EQ(0, platform_local_handle_create(&h, loop_, 0));
    platform_local_callbacks_t cbs = Recorder::callbacks();
    platform_local_set_callbacks(h, &cbs);
    ASSERT_EQ(0, platform_local_connect(h, 0));
    drain(loop_);
    drain(loop_);
    EXPECT_EQ(0x7F000001u, rec.ip);
    char text[NODEID_STR_MAX];
    ASSERT_EQ(0, nodeid_to_str_external(rec.nodeid, text, sizeof text));
    EXPECT_STREQ("0/0", text);
    platform_local_handle_destroy(h);
}
