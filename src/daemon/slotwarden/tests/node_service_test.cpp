// The node-scope service on its own thread, served to node-scope clients on another thread over
// the real transport and directory, on card 27 (RP) of a simulated chassis.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../platform/ipc/tests/loop_fixture.h"
#include "iofpga_access.h"
#include "iofpga_lib.h"
#include "slotwarden_node_capi.h"
#include "swd_daemon.h"
#include "swd_node_service.h"
#include "swd_spiflash.h"
#include "swd_trace.h"
#include "vtrace.h"

using ipc_test::LoopThread;

namespace {

// Set in NodeEnv::SetUp before a test runs; tests build the paths of slot 27's image directory
// from it.
std::string g_root;

// Marks an optional request field as present: bit / 8 picks the byte and bit % 8 the bit inside
// it, so bit 10 sets 0x04 in byte 1. A test that leaves the bit clear sends the request without
// that field, which is how "no slot given" differs from slot 0.
template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }

// Runs fn on the service's loop and waits: the service's own state is read there.
void on_service(const std::function<void()> &fn) {
    // The promise and the item live on this stack frame and the queue gets only the item's
    // address, so the function has to wait until the loop has run it before it returns.
    std::promise<void> done;
    std::function<void()> item = [&] {
        fn();
        done.set_value();
    };
    // The queue takes a plain function pointer with a void pointer, so the lambda captures nothing
    // and casts its argument back. If the enqueue fails, ASSERT_EQ returns here, before a wait
    // that nothing would end.
    ASSERT_EQ(0, levm_delayed_ev_item_enqueue(
                     swd_node_service_loop(), [](void *a) { (*static_cast<std::function<void()> *>(a))(); }, &item));
    done.get_future().wait();
}
int connected_clients() {
    // Stays -1 if the item could not be queued, so such a failure is not mistaken for zero
    // clients.
    int n = -1;
    on_service([&] { n = swd_node_connected_clients(); });
    return n;
}

// One flat record for every kind of reply. A field that a kind does not carry keeps its zero or
// empty default, so a test can tell what a refusal left out.
struct Reply {
    // The numbers are assigned by the callbacks in Client's constructor: 1 card information, 2
    // arbitration information, 3 unregistration acknowledgement, 4 peek, 5 poke, 6 reset, 7
    // upgrade. Zero means that no reply came.
    uint32_t kind = 0;  // message id of the reply
    // 1 on the message that ends a request. Upgrade progress and accepted arbitration
    // registrations arrive with 0.
    uint8_t last = 0;
    int32_t status = 0;
    int32_t rc = 0;  // acknowledgement or upgrade return code
    // Copies of the message's strings, so the test thread can read them after the callback has
    // returned.
    std::string text, progress;
    uint32_t slot = 0, address = 0, data = 0, role = 0, mode = 0, boot = 0, device = 0, cmd = 0;
};

Reply make(uint32_t kind, uint8_t last, int32_t status) {
    Reply r;
    r.kind = kind, r.last = last, r.status = status;
    return r;
}

// One node-scope client on a loop thread of its own, recording every reply.
class Client {
public:
    Client() : lt_("node-client") {
        // The handle is created, used for sending and destroyed on this one loop thread. An ASSERT
        // in here leaves only the lambda, so a failed setup shows up in the test as
        // wait_connected() returning false.
        lt_.run([this] {
            ASSERT_EQ(0, slotwarden_node_handle_create(&h_, lt_.loop(), nullptr));
            // Set before the callbacks and the connect, because self() finds the Client through
            // this context in every callback.
            slotwarden_node_set_user_context(h_, this);
            // conn_ becomes 1 on success, stays 0 on a failed attempt and turns -1 on a
            // disconnect. After a failed attempt wait_connected() therefore goes on waiting until
            // its time limit.
            slotwarden_node_set_connect_callback(h_, [](slotwarden_node_handle *h, int32_t st, void *) {
                self(h)->note_conn(st == 0 ? 1 : 0);
            });
            slotwarden_node_set_disconnect_callback(h_, [](slotwarden_node_handle *h, int32_t, void *) {
                self(h)->note_conn(-1);
            });
            slotwarden_node_set_cardinfo_callback(
                h_, [](slotwarden_node_handle *h, vidl_cardinfo_msg *m, uint8_t last, int32_t st, void *) {
                    Reply r = make(1, last, st);
                    // A reply may come with a status and no message; the fields then keep their
                    // zeros. The commas make one statement of the assignments, so the null check
                    // covers them all.
                    if (m) r.slot = m->rec.slot, r.role = m->rec.role;
                    self(h)->add(r);
                });
            slotwarden_node_set_hw_arb_info_callback(
                h_, [](slotwarden_node_handle *h, vidl_hw_arb_info_msg *m, uint8_t last, int32_t st, void *) {
                    Reply r = make(2, last, st);
                    if (m) r.slot = m->rec.slot, r.role = m->rec.role;
                    self(h)->add(r);
                });
            slotwarden_node_set_unregistered_hw_arb_notif_callback(
                h_, [](slotwarden_node_handle *h, vidl_swd_req_ack_msg *m, uint8_t last, int32_t st, void *) {
                    Reply r = make(3, last, st);
                    if (m) r.rc = m->rec.status;
                    self(h)->add(r);
                });
            slotwarden_node_set_dev_peek_done_callback(
                h_, [](slotwarden_node_handle *h, vidl_dev_peek_done_msg *m, uint8_t last, int32_t st, void *) {
                    Reply r = make(4, last, st);
                    // The return code and error text sit in a nested acknowledgement here, which
                    // take() unpacks; the poke and reset replies are built the same way.
                    if (m) take(r, m->rec.ack), r.slot = m->rec.slot, r.address = m->rec.address, r.data = m->rec.data;
                    self(h)->add(r);
                });
            slotwarden_node_set_dev_poke_done_callback(
                h_, [](slotwarden_node_handle *h, vidl_dev_poke_done_msg *m, uint8_t last, int32_t st, void *) {
                    Reply r = make(5, last, st);
                    if (m) take(r, m->rec.ack), r.slot = m->rec.slot, r.address = m->rec.address, r.data = m->rec.data;
                    self(h)->add(r);
                });
            slotwarden_node_set_card_reset_done_callback(
                h_, [](slotwarden_node_handle *h, vidl_card_reset_done_msg *m, uint8_t last, int32_t st, void *) {
                    Reply r = make(6, last, st);
                    if (m) take(r, m->rec.ack), r.mode = m->rec.reset_mode, r.slot = m->rec.slot, r.boot = m->rec.boot_mode;
                    self(h)->add(r);
                });
            slotwarden_node_set_upgrade_device_done_callback(
                h_, [](slotwarden_node_handle *h, vidl_upgrade_device_done_msg *m, uint8_t last, int32_t st, void *) {
                    Reply r = make(7, last, st);
                    // Progress messages and the final answer both arrive through this callback.
                    // The return code is a direct field of this message, not part of a nested
                    // acknowledgement, so take() is not used.
                    if (m) {
                        r.rc = m->rec.rc, r.device = m->rec.device, r.cmd = m->rec.command, r.slot = m->rec.slot;
                        if (m->rec.error_text) r.text = m->rec.error_text;
                        if (m->rec.progress_text) r.progress = m->rec.progress_text;
                    }
                    self(h)->add(r);
                });
            // Straight to the service's endpoint: the directory's later announcements do not move
            // the connection while a test runs.
            vidl_vipc_endpoint ep{};
            ASSERT_EQ(0, swd_node_service_endpoint(&ep));
            ASSERT_EQ(0, slotwarden_node_connect_with_endpoint(h_, &ep, nullptr));
        });
    }
    ~Client() {
        // The destructor's body runs before the members are destroyed, so the loop is still there
        // to destroy the handle on its own thread.
        lt_.run([this] { slotwarden_node_handle_destroy(h_); });
    }
    bool wait_connected() { return wait([this] { return conn_ > 0; }); }
    // Also true for a connection that was first established and then closed by the service, as
    // happens to a client over the limit.
    bool wait_dropped() { return wait([this] { return conn_ < 0; }); }
    // Sends on the client's loop and waits for the next reply.
    Reply call(const std::function<int32_t(slotwarden_node_handle *)> &send) {
        // Taken before sending, because the reply may arrive before the wait starts. With two
        // replies recorded, the wait ends at three and replies_[2] is returned. Replies are
        // matched by arrival only, so a test must not have another answer outstanding.
        size_t before = count();
        int32_t rc = -1;
        lt_.run([&] { rc = send(h_); });
        // This is the result of sending; the service's verdict comes in the reply. EXPECT does not
        // return, so after a failed send the wait below still runs.
        EXPECT_EQ(0, rc);
        EXPECT_TRUE(wait([&] { return replies_.size() > before; })) << "no reply";
        std::lock_guard<std::mutex> g(mu_);
        // After a timeout an empty Reply with kind 0 is returned, so the test's comparisons fail
        // without an index past the end.
        return replies_.size() > before ? replies_[before] : Reply{};
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mu_);
        return replies_.size();
    }
    // Returns a copy, since a later push_back on the loop thread may move the vector's elements.
    Reply at(size_t i) {
        std::lock_guard<std::mutex> g(mu_);
        return replies_.at(i);
    }
    // The predicate runs with mu_ held and so has to read the members directly; calling count() or
    // at() in it would lock the same non-recursive mutex twice. Returns false if the predicate is
    // still false after ms milliseconds.
    template <typename P> bool wait(P pred, int ms = 10000) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), pred);
    }
    LoopThread &loop() { return lt_; }
    slotwarden_node_handle *handle() { return h_; }

private:
    static Client *self(slotwarden_node_handle *h) { return static_cast<Client *>(slotwarden_node_get_user_context(h)); }
    static void take(Reply &r, const vidl_swd_req_ack &ack) {
        r.rc = ack.status;
        if (ack.error_text) r.text = ack.error_text;
    }
    void add(const Reply &r) {
        std::lock_guard<std::mutex> g(mu_);
        replies_.push_back(r);
        cv_.notify_all();
    }
    void note_conn(int c) {
        std::lock_guard<std::mutex> g(mu_);
        conn_ = c;
        cv_.notify_all();
    }
    LoopThread lt_;
    slotwarden_node_handle *h_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Reply> replies_;
    int conn_ = 0;
};

// The card, its I/O FPGA mapped, and the service started once for the whole program.
class NodeEnv : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/swd_node_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        top_ = tmpl;
        g_root = top_ + "/chassis";
        std::string cmd = std::string(SWD_SIM_TOOL) + " create " + g_root + " --scenario modular >/dev/null";
        ASSERT_EQ(0, system(cmd.c_str()));
        const std::string card = g_root + "/slot27";
        // The environment is complete before the first call into the daemon's code below, and
        // before the service thread exists that could read it at the same time.
        setenv("SWD_SIM_ROOT", card.c_str(), 1);
        setenv("SWD_SIM_MODEL_LIBS", SWD_SIM_MODEL_LIB, 1);
        setenv("SWD_RUN_DIR", (card + "/run").c_str(), 1);
        // Real time: the stubs' handshake deadlines run on the clock seam, and a scaled clock would
        // let them pass before a handshake can arrive.
        unsetenv("SWD_CLOCK_SCALE");
        unsetenv(SWD_IMAGE_DIRS_ENV);
        ASSERT_EQ(0, mkdir((card + "/images").c_str(), 0755));
        ASSERT_EQ(0, swd_create_trace_buffers());
        ASSERT_EQ(0, swd_iofpga_pci_init(&swd_cb));
        uint32_t slot_reg = 0;
        ASSERT_EQ(0, iofpga_pci_read_memory(0xC, &slot_reg));
        // The low five bits of register 0xC hold the slot: 27 is 0x1B. The mask drops the other
        // bits of the word. The slot values that the tests expect in replies rest on this.
        local_card_info.slot = slot_reg & 0x1F;
        local_card_info.card_type = SWD_CARD_TYPE_RP;
        // Lets the card accept a BIOS boot mode. The reset test clears this flag for some cases
        // and puts it back at its end.
        local_card_info.flags = SWD_CARD_FLAG_BIOS_BOOT_MODE;
        local_card_info.hw_arb_role = SWD_HW_ARB_ROLE_MASTER;
        // The busy message of the upgrade tests quotes this name.
        snprintf(local_card_info.location_name, sizeof local_card_info.location_name, "0/RP0");
        ferrowel_ds_set_in_process(1);
        slotwarden_node_service_start();
        // The service publishes its loop from its own thread, so this polls for up to 10 seconds
        // (1000 times 10 ms). on_service() cannot queue anything before the loop exists.
        for (int i = 0; i < 1000 && !swd_node_service_loop(); i++) usleep(10000);
        ASSERT_NE(nullptr, swd_node_service_loop());
    }
    // GCC warns about an ignored result of system() even behind a cast to void; the negation makes
    // the value count as used.
    void TearDown() override { (void)!system(("rm -rf '" + top_ + "'").c_str()); }
    std::string top_;
};
// Runs as a static initializer, so the environment is registered before main starts the tests.
// GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new NodeEnv);

std::string node_trace() {
    std::string out(1 << 20, '\0');
    size_t n = vtrace_read_text(slotwarden_vtrace_node_capi, out.data(), out.size());
    // The returned count is capped at one below the buffer size: a count of 1048576 or more gives
    // a string of 1048575 characters.
    out.resize(std::min(n, out.size() - 1));
    return out;
}

void release_blocks() {
    pthread_mutex_lock(&swd_cb.node_capi_client_info_lock);
    // A block counts as taken while it has a client handle or a command, so overwriting it with a
    // default value frees it. The lock is the one under which the tests inspect the blocks while
    // the service and handler threads run. Call this only when no handler is still using a block.
    for (sfop_cb_t &b : local_card_info.sfop) b = sfop_cb_t{};
    pthread_mutex_unlock(&swd_cb.node_capi_client_info_lock);
}

} // namespace

TEST(NodeService, CardInformationOfTheLocalCard) {
    Client c;
    ASSERT_TRUE(c.wait_connected());
    // No presence bit is set: the request has no arguments and is answered for the local card.
    Reply r = c.call([](auto *h) { vidl_get_cardinfo q{}; return slotwarden_node_get_cardinfo(h, &q, nullptr); });
    EXPECT_EQ(1u, r.kind);
    EXPECT_EQ(1, r.last);
    EXPECT_EQ(27u, r.slot);
    EXPECT_EQ(uint32_t(SWD_HW_ARB_ROLE_MASTER), r.role);
    EXPECT_NE(std::string::npos, node_trace().find("[NODE CAPI]: CAPI swd_node_get_cardinfo_cb, client"));
}

// The text between the marker and the end of the last line holding it, or "" when there is none.
std::string last_after(const std::string &trace, const std::string &marker, const std::string &end = "\n") {
    // rfind picks the newest match. With marker "CAPI x, " and end " connection accepted", the
    // line "CAPI x, client A connection accepted" gives "client A". Because the trace grows, a
    // caller must read it before another client writes a line with the same marker.
    size_t at = trace.rfind(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    size_t stop = trace.find(end, at);
    return stop == std::string::npos ? "" : trace.substr(at, stop - at);
}

// A request's line names its client exactly as the connection's own lines do (name, PID and the
// handle of that very connection), also for a name too long to be kept inline in a string.
TEST(NodeService, RequestLinesNameTheirOwnClient) {
    auto card_request = [](Client &c) {
        Reply r = c.call([](auto *h) { vidl_get_cardinfo q{}; return slotwarden_node_get_cardinfo(h, &q, nullptr); });
        EXPECT_EQ(27u, r.slot);
    };
    const std::string accepted = "CAPI swd_node_connect_cb, ", request = "CAPI swd_node_get_cardinfo_cb, ";
    auto first = std::make_unique<Client>();
    ASSERT_TRUE(first->wait_connected());
    card_request(*first);  // answered, so the service has taken the connection
    const std::string who1 = last_after(node_trace(), accepted, " connection accepted");
    Client second;
    ASSERT_TRUE(second.wait_connected());
    // The answered request shows that the service has taken the second connection, so the newest
    // "connection accepted" text now belongs to this client and no longer to the first.
    card_request(second);
    const std::string who2 = last_after(node_trace(), accepted, " connection accepted");

    const std::string pid = "(PID=" + std::to_string(getpid()) + ",hdl=0x";
    for (const std::string &who : {who1, who2}) {
        ASSERT_EQ(0u, who.find("client ")) << who;
        EXPECT_NE(std::string::npos, who.find(pid)) << who;
        // "client " has 7 characters, so " (PID=" must start after position 22. The name is then
        // at least 16 characters long, one more than libstdc++ keeps inside a string object.
        EXPECT_GT(who.find(" (PID="), std::string("client ").size() + 15) << who;  // a long name
    }
    // Both clients live in this process and share its PID, so the PID alone cannot tell them
    // apart.
    EXPECT_NE(who1, who2);
    struct Case {
        Client *client;
        const std::string &who;
    };
    // The order first, second, first matters: the last step shows that a request is named after
    // its own connection and not after the newest one or the previous requester.
    for (const Case &k : {Case{first.get(), who1}, Case{&second, who2}, Case{first.get(), who1}}) {
        card_request(*k.client);
        EXPECT_EQ(k.who, last_after(node_trace(), request));
    }
    first.reset();
    const std::string gone = "CAPI swd_node_disconnect_cb, ";
    // The service logs the disconnect on its own thread some time after the handle is gone, so the
    // trace is polled for up to 5 seconds.
    for (int i = 0; i < 500 && last_after(node_trace(), gone, " disconnected") != who1; i++) usleep(10000);
    EXPECT_EQ(who1, last_after(node_trace(), gone, " disconnected"));
    // One client's departure must leave the other's identity intact.
    card_request(second);
    EXPECT_EQ(who2, last_after(node_trace(), request));
}

TEST(NodeService, HardwareArbitrationRegistryFillsUpAndIsClearedOnDisconnect) {
    Client c;
    ASSERT_TRUE(c.wait_connected());
    // Never registered: still success.
    Reply r = c.call([](auto *h) { vidl_unregister_hw_arb_notif q{}; return slotwarden_node_unregister_hw_arb_notif(h, &q, nullptr); });
    EXPECT_EQ(3u, r.kind);
    EXPECT_EQ(0, r.rc);
    // Each registration takes an entry of its own, even when the same client repeats it, so a
    // single client can fill the whole table.
    for (int i = 0; i < int(SWD_HW_ARB_NOTIF_MAX); i++) {
        r = c.call([](auto *h) { vidl_register_hw_arb_notif q{}; return slotwarden_node_register_hw_arb_notif(h, &q, nullptr); });
        ASSERT_EQ(0, r.status) << i;
        // The registration stays open after this first answer, so the message is not marked as the
        // last one.
        ASSERT_EQ(0, r.last);
        ASSERT_EQ(27u, r.slot);
        ASSERT_EQ(uint32_t(SWD_HW_ARB_ROLE_MASTER), r.role);
    }
    r = c.call([](auto *h) { vidl_register_hw_arb_notif q{}; return slotwarden_node_register_hw_arb_notif(h, &q, nullptr); });
    // The refusal is reported in the message status and not in rc, and it closes the request with
    // last set to 1.
    EXPECT_EQ(-4, r.status);
    EXPECT_EQ(1, r.last);
    EXPECT_EQ(0u, r.slot);
    {
        // The table is shared between clients: one that holds no entry is refused as well while it
        // is full.
        Client other;
        ASSERT_TRUE(other.wait_connected());
        Reply o = other.call([](auto *h) { vidl_register_hw_arb_notif q{}; return slotwarden_node_register_hw_arb_notif(h, &q, nullptr); });
        EXPECT_EQ(-4, o.status);
    }
    // The client goes without unregistering: every entry is free again.
    slotwarden_node_handle *gone = c.handle();
    c.loop().run([&] { slotwarden_node_disconnect(gone, nullptr); });
    bool cleared = false;
    for (int i = 0; i < 500 && !cleared; i++) {
        // Starts from true and is ANDed over the whole table, so a single entry that still has a
        // client handle makes it false and causes another round. on_service() returns after the
        // lambda has run, which is why capturing a local by reference works.
        on_service([&] {
            pthread_mutex_lock(&swd_cb.node_capi_client_info_lock);
            cleared = true;
            for (auto &e : swd_cb.hw_arb_notif) cleared = cleared && e.client_hdl == nullptr;
            pthread_mutex_unlock(&swd_cb.node_capi_client_info_lock);
        });
        if (!cleared) usleep(10000);
    }
    EXPECT_TRUE(cleared);
    EXPECT_NE(std::string::npos, node_trace().find("node CAPI connection info for HW arbitration notification removed"));
}

// has_slot and has_dev decide whether the field is sent at all. rc 1 is a refused slot or device,
// 22 a refused offset, and text is the start of the expected error.
struct PeekCase {
    const char *what;
    bool has_slot;
    uint32_t slot;
    bool has_dev;
    uint32_t dev;
    uint32_t offset;
    int32_t rc;
    const char *text;
    uint32_t reply_slot, reply_offset;
};

TEST(NodeService, PeekChecksSlotDeviceAndWindowInOrder) {
    Client c;
    ASSERT_TRUE(c.wait_connected());
    // The first case is wrong in both slot and device, and the slot error wins. A slot out of
    // range is answered with address 0, while later refusals echo the offset. 0xFFFFFFFC plus four
    // bytes wraps to 0 in 32 bits, so a window check on the plain sum would accept it. 0xE is not
    // a multiple of four.
    const PeekCase cases[] = {
        {"slot 32", true, 32, true, 1, 0xC, 1, "Invalid slot value of 32 received", 32, 0},
        {"slot -1", true, 0xFFFFFFFF, false, 0, 0xC, 1, "Invalid slot value of -1 received", 0xFFFFFFFF, 0},
        {"device 1", true, 27, true, 1, 0xC, 1, "Device 1 is not supported", 27, 0xC},
        {"remote slot", true, 5, false, 0, 0xC, 1, "Slot 5 is not local node, operation not supported for remote card", 5, 0xC},
        {"last word of the address space", false, 0, false, 0, 0xFFFFFFFC, 22, "Invalid register offset 0xfffffffc", 27, 0xFFFFFFFC},
        {"unaligned", false, 0, false, 0, 0xE, 22, "Invalid register offset 0xe", 27, 0xE},
        {"no slot: the local card", false, 0, false, 0, 0xC, 0, "", 27, 0xC},
        {"slot alias of device 0", true, 27, true, 0, 0xC, 0, "", 27, 0xC},
    };
    for (const PeekCase &k : cases) {
        Reply r = c.call([&](auto *h) {
            vidl_dev_peek q{};
            q.address = k.offset;
            mark(q, VIDL_DEV_PEEK_ADDRESS_BIT);
            if (k.has_slot) q.slot = k.slot, mark(q, VIDL_DEV_PEEK_SLOT_BIT);
            if (k.has_dev) q.device = k.dev, mark(q, VIDL_DEV_PEEK_DEVICE_BIT);
            return slotwarden_node_dev_peek(h, &q, nullptr);
        });
        EXPECT_EQ(k.rc, r.rc) << k.what;
        EXPECT_EQ(0u, r.text.find(k.text)) << k.what << ": " << r.text;
        EXPECT_EQ(k.reply_slot, r.slot) << k.what;
        EXPECT_EQ(k.reply_offset, r.address) << k.what;
        // The accepted cases read register 0xC, whose low five bits hold slot 27. A refused peek
        // has to return zero as data.
        if (k.rc == 0) EXPECT_EQ(27u, r.data & 0x1F) << k.what;
        else EXPECT_EQ(0u, r.data) << k.what;
    }
}

TEST(NodeService, PokeWritesTheWindowAndRefusesOutsideIt) {
    Client c;
    ASSERT_TRUE(c.wait_connected());
    // The slot is sent only when has_slot is true; otherwise the poke goes to the local card.
    auto poke = [&](uint32_t off, uint32_t value, bool has_slot = false, uint32_t slot = 0) {
        return c.call([&](auto *h) {
            vidl_dev_poke q{};
            q.address = off, q.data = value;
            mark(q, VIDL_DEV_POKE_ADDRESS_BIT);
            mark(q, VIDL_DEV_POKE_DATA_BIT);
            if (has_slot) q.slot = slot, mark(q, VIDL_DEV_POKE_SLOT_BIT);
            return slotwarden_node_dev_poke(h, &q, nullptr);
        });
    };
    Reply r = poke(0x40, 3);
    EXPECT_EQ(0, r.rc) << r.text;
    EXPECT_EQ(0x40u, r.address);
    EXPECT_EQ(3u, r.data);
    uint32_t v = 0;
    // Read through the test's own mapping and not through a peek, so this shows that the value
    // reached the register and was not just echoed in the reply.
    ASSERT_EQ(0, iofpga_pci_read_memory(0x40, &v));
    EXPECT_EQ(3u, v);

    // As with the peek, the end of this access wraps around 32 bits, and a wrapped check would
    // write near the start of the window.
    r = poke(0xFFFFFFFC, 0x12345678);
    EXPECT_EQ(22, r.rc);
    EXPECT_EQ(0xFFFFFFFCu, r.address);
    r = poke(0x41, 1);
    EXPECT_EQ(22, r.rc);
    r = poke(0x40, 7, true, 40);
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("Invalid slot value of 40 received", r.text);
    // A refused slot echoes neither the address nor the data, although the request carried 0x40
    // and 7.
    EXPECT_EQ(0u, r.address);
    EXPECT_EQ(0u, r.data);
    // The refused pokes carried 0x12345678, 1 and 7; the register must still hold the 3 from the
    // accepted one.
    ASSERT_EQ(0, iofpga_pci_read_memory(0x40, &v));
    EXPECT_EQ(3u, v) << "a refused poke wrote";
}

// flags is put into local_card_info for the case; the other fields up to boot shape the request.
// rc is 2 for the refusals and 0 for accepted requests.
struct ResetCase {
    const char *what;
    uint32_t flags;
    uint32_t mode;
    bool has_slot;
    uint32_t slot;
    bool has_boot;
    uint32_t boot;
    int32_t rc;
    const char *text;
};

TEST(NodeService, CardResetModesAndRefusals) {
    Client c;
    ASSERT_TRUE(c.wait_connected());
    const uint32_t kBoot = SWD_CARD_FLAG_BIOS_BOOT_MODE;
    // Boot mode 8 stands for none, so sending it explicitly in mode 11 is refused like leaving it
    // out. Boot mode 2 is refused in a warm reset when the card's flag is missing, while the same
    // mode 2 passes with the flag and boot mode 1. Naming slot 27 is the same as naming no slot.
    const ResetCase cases[] = {
        {"another slot", kBoot, 4, true, 5, false, 0, 2, "Slot 5 is not local node, operation not supported for remote card"},
        {"cold reset with a boot mode", kBoot, 1, false, 0, true, 1, 2, "BIOS boot mode not supported for CARD_COLD_RESET mode"},
        {"mode 3", kBoot, 3, false, 0, false, 0, 2, "Reset mode not supported"},
        {"zapdisk", kBoot, 12, false, 0, false, 0, 2, "ZAPDISK not supported"},
        {"boot mode only, none given", kBoot, 11, false, 0, false, 0, 2, "No BIOS boot mode given"},
        {"boot mode 8 is none", kBoot, 11, false, 0, true, 8, 2, "No BIOS boot mode given"},
        {"boot mode on a card without it", 0, 11, false, 0, true, 1, 2, "BIOS boot mode not supported on this card"},
        {"warm reset with a boot mode the card cannot take", 0, 2, false, 0, true, 2, 2, "BIOS boot mode not supported on this card"},
        {"boot mode only", kBoot, 11, false, 0, true, 2, 0, ""},
        {"local slot named", kBoot, 11, true, 27, true, 2, 0, ""},
        {"warm reset with a boot mode", kBoot, 2, false, 0, true, 1, 0, ""},
        {"cold reset", kBoot, 1, false, 0, false, 0, 0, ""},
        {"power off", kBoot, 4, false, 0, false, 0, 0, ""},
    };
    for (const ResetCase &k : cases) {
        local_card_info.flags = k.flags;  // read by the service after the request is sent
        uint32_t boot_before = 0;
        // Register 0x50 holds the boot mode. The value from before the request is needed because
        // earlier accepted cases have already changed it.
        ASSERT_EQ(0, iofpga_pci_read_memory(0x50, &boot_before));
        Reply r = c.call([&](auto *h) {
            vidl_card_reset q{};
            q.reset_mode = k.mode;
            mark(q, VIDL_CARD_RESET_RESET_MODE_BIT);
            if (k.has_slot) q.slot = k.slot, mark(q, VIDL_CARD_RESET_SLOT_BIT);
            if (k.has_boot) q.boot_mode = k.boot, mark(q, VIDL_CARD_RESET_BOOT_MODE_BIT);
            return slotwarden_node_card_reset(h, &q, nullptr);
        });
        EXPECT_EQ(k.rc, r.rc) << k.what << ": " << r.text;
        EXPECT_EQ(0u, r.text.find(k.text)) << k.what << ": " << r.text;
        EXPECT_EQ(k.mode, r.mode) << k.what;
        // The reply names the local slot even when the request asked for slot 5.
        EXPECT_EQ(27u, r.slot) << k.what;
        // A request without a boot mode is reported back as 8, the value for none.
        EXPECT_EQ(k.has_boot ? k.boot : 8u, r.boot) << k.what;
        uint32_t boot_after = 0;
        ASSERT_EQ(0, iofpga_pci_read_memory(0x50, &boot_after));
        if (k.rc != 0) {
            EXPECT_EQ(boot_before, boot_after) << k.what << ": a refused request set the boot mode";
        } else if (k.has_boot) {
            EXPECT_EQ(k.boot, boot_after) << k.what;
        }
    }
    // Later tests share this global card record, so the flag cleared by some cases has to come
    // back.
    local_card_info.flags = kBoot;
    std::string t = node_trace();
    EXPECT_NE(std::string::npos, t.find("[NODE CAPI]: Card COLD_RESET started on local node"));
    EXPECT_NE(std::string::npos, t.find("[NODE CAPI]: Card POWER_OFF started on local node"));
    EXPECT_NE(std::string::npos, t.find("[NODE CAPI ERROR]: Received reset request with unsupported reset mode of 3"));
}

namespace {
// Returns the first reply. That is enough for requests answered by a single message; a command
// that reports progress sends more, and its test has to wait for them itself. A null path leaves
// the image path absent from the request.
Reply upgrade(Client &c, uint32_t dev, uint32_t cmd, const char *path = nullptr) {
    return c.call([&](auto *h) {
        vidl_upgrade_device q{};
        q.device = dev, q.command = cmd;
        mark(q, VIDL_UPGRADE_DEVICE_DEVICE_BIT);
        mark(q, VIDL_UPGRADE_DEVICE_COMMAND_BIT);
        if (path) q.image_path = const_cast<char *>(path), mark(q, VIDL_UPGRADE_DEVICE_IMAGE_PATH_BIT);
        return slotwarden_node_upgrade_device(h, &q, nullptr);
    });
}
} // namespace

TEST(NodeService, UpgradeRefusesABadIndexWithoutTouchingBlocks) {
    release_blocks();
    Client c;
    ASSERT_TRUE(c.wait_connected());
    // 15 is also the "every device" value, which command 2 does not accept. 0xFFFFFFFF has to be
    // printed unsigned, as 4294967295, and must not be used as an index.
    for (uint32_t dev : {15u, 0xFFFFFFFFu}) {
        Reply r = upgrade(c, dev, 2);
        EXPECT_EQ(22, r.rc);
        EXPECT_EQ("Invalid device index " + std::to_string(dev), r.text);
        EXPECT_EQ(dev, r.device);
    }
    for (const sfop_cb_t &b : local_card_info.sfop) EXPECT_EQ(nullptr, b.client_hdl);
}

TEST(NodeService, UpgradeBusyCheckAndClaimAreOneStep) {
    release_blocks();
    // The handler thread is not started: the block stays claimed, as while a command runs.
    swd_node_sfop_thread_create = [](void *(*)(void *), void *) { return 0; };
    Client a, b;
    ASSERT_TRUE(a.wait_connected());
    ASSERT_TRUE(b.wait_connected());
    const size_t before = a.count();
    vidl_upgrade_device q{};
    q.device = 3, q.command = 3;
    mark(q, VIDL_UPGRADE_DEVICE_DEVICE_BIT);
    mark(q, VIDL_UPGRADE_DEVICE_COMMAND_BIT);
    int32_t rc = -1;
    // Sent without call(), which would wait for a reply and take its absence for a failure.
    a.loop().run([&] { rc = slotwarden_node_upgrade_device(a.handle(), &q, nullptr); });
    ASSERT_EQ(0, rc);
    // The started operation answers through its handler: nothing comes back yet.
    Reply probe = a.call([](auto *h) { vidl_get_cardinfo g{}; return slotwarden_node_get_cardinfo(h, &g, nullptr); });
    EXPECT_EQ(1u, probe.kind);
    // Only the probe's answer was added. It was sent after the upgrade on the same connection, so
    // a prompt reply to the upgrade would have been counted too.
    EXPECT_EQ(before + 1, a.count());
    pthread_mutex_lock(&swd_cb.node_capi_client_info_lock);
    // Copied under the lock to compare with the block once the two refused requests have been
    // answered.
    const sfop_cb_t held = local_card_info.sfop[3];
    pthread_mutex_unlock(&swd_cb.node_capi_client_info_lock);
    EXPECT_NE(nullptr, held.client_hdl);
    EXPECT_EQ(3u, held.cmd);
    EXPECT_EQ(27u, held.slot);

    Reply r = upgrade(a, 3, 2);  // the same client again while its command runs
    EXPECT_EQ(4, r.rc);
    EXPECT_NE(std::string::npos, r.text.find("SPI flash operation already in progress in 0/RP0 by client")) << r.text;
    // Block 0 itself is free, but block 3 is claimed: one running operation keeps the whole card
    // busy, whichever client or device asks.
    r = upgrade(b, 0, 2);  // another block of the card, another client
    EXPECT_EQ(4, r.rc);
    EXPECT_EQ(nullptr, local_card_info.sfop[0].client_hdl) << "the requested block was touched";
    pthread_mutex_lock(&swd_cb.node_capi_client_info_lock);
    // Compares the bytes of the whole block, so a refusal that altered the claimed command, client
    // or slot would show.
    EXPECT_EQ(0, memcmp(&held, &local_card_info.sfop[3], sizeof held));
    pthread_mutex_unlock(&swd_cb.node_capi_client_info_lock);

    // An operation of the engine itself (no client) names its command.
    release_blocks();
    // The block has a command but no client handle, and this alone has to make the card busy. The
    // message then names the operation, as there is no client to name.
    local_card_info.sfop[1].cmd = 9;
    r = upgrade(b, 1, 2);
    EXPECT_EQ(4, r.rc);
    EXPECT_NE(std::string::npos, r.text.find("by FPD erase image operation")) << r.text;
    release_blocks();
    // From here on upgrade handlers run again, each on a detached thread that nobody has to join.
    swd_node_sfop_thread_create = [](void *(*body)(void *), void *arg) {
        pthread_t t;
        int e = pthread_create(&t, nullptr, body, arg);
        if (e == 0) pthread_detach(t);
        return e;
    };
}

namespace {
// A handler as the flash libraries drive it: a 16 MiB program reported page by page, then the
// answer. The block is the one the request claimed.
uint32_t g_handled_dev = 0xFFFF;
void *paged_program(void *arg) {
    sfop_cb_t *b = static_cast<sfop_cb_t *>(arg);
    // Read before swd_spiflash_finish(), which gives the block up; another request may claim it
    // afterwards.
    g_handled_dev = b->dev_type;
    // Both ends are included, so the callback runs 65537 times for pages of 256 bytes. One percent
    // is about 655 pages, and the service must reduce these calls to the 100 messages that the
    // test counts.
    for (uint32_t page = 0; page <= 65536; page++)
        swd_process_iofpga_flash_progress_cb(b, SWD_FLASH_PROGRAM, page, 65536);
    vidl_upgrade_device_done done{};
    done.rc = 0;
    done.device = b->dev_type;
    mark(done, VIDL_UPGRADE_DEVICE_DONE_RC_BIT);
    mark(done, VIDL_UPGRADE_DEVICE_DONE_DEVICE_BIT);
    // Sends the answer and releases the block, so it has to be the last use of b.
    swd_spiflash_finish(b, &done);
    return nullptr;
}
// Ignores the handler body it is given and runs paged_program instead, with the block claimed by
// the request as its argument.
int start_paged_program(void *(*)(void *), void *arg) {
    pthread_t t;
    int e = pthread_create(&t, nullptr, paged_program, arg);
    if (e == 0) pthread_detach(t);
    return e;
}
} // namespace

TEST(NodeService, UpgradeProgressReachesTheClientOncePerPercent) {
    auto saved = swd_node_sfop_thread_create;
    swd_node_sfop_thread_create = start_paged_program;
    // The quiet flag wins over the text flag, so no progress is expected there, and the null texts
    // skip the comparison. Without either flag progress comes as dots, still one message per
    // percent.
    const struct {
        const char *what;
        uint32_t dev, cmd, flags;
        size_t progress;  // messages before the answer
        const char *first, *final_text;
    } cases[] = {
        {"text progress", 0, 2, SWD_SFOP_FLAG_TEXT_PROGRESS, 100, " > Program progress = 1%\n", " > Program progress = 100%\n"},
        {"dots", 3, 2, 0, 100, ".", " [DONE]\n"},
        {"quiet", 3, 2, SWD_SFOP_FLAG_QUIET | SWD_SFOP_FLAG_TEXT_PROGRESS, 0, nullptr, nullptr},
        {"whole flash of every device", SWD_SFOP_DEV_ALL, SWD_SFOP_CMD_DUMP_FLASH, 0, 100, ".", " [DONE]\n"},
    };
    for (const auto &c : cases) {
        release_blocks();
        // A fresh client for each case, so its list starts empty and at(0) is the first message of
        // this very request.
        Client cl;
        ASSERT_TRUE(cl.wait_connected());
        // Returns at the first reply, which is a progress message or, in the quiet case, already
        // the answer. The rest is awaited below.
        cl.call([&](auto *h) {
            vidl_upgrade_device q{};
            q.device = c.dev, q.command = c.cmd, q.flags = c.flags;
            mark(q, VIDL_UPGRADE_DEVICE_DEVICE_BIT);
            mark(q, VIDL_UPGRADE_DEVICE_COMMAND_BIT);
            mark(q, VIDL_UPGRADE_DEVICE_FLAGS_BIT);
            return slotwarden_node_upgrade_device(h, &q, nullptr);
        });
        // Polled: the client's wait holds the lock its accessors take.
        auto answered = [&] { return cl.count() > 0 && cl.at(cl.count() - 1).last == 1; };
        for (int i = 0; i < 2000 && !answered(); i++) usleep(10000);
        ASSERT_TRUE(answered()) << c.what;
        const size_t n = cl.count();
        // 100 progress messages and the answer make 101, so index n - 1 is the answer and n - 2
        // the last progress message.
        EXPECT_EQ(c.progress + 1, n) << c.what;
        const Reply answer = cl.at(n - 1);
        EXPECT_EQ(0, answer.rc) << c.what;
        // The whole flash is device 0's chip, through device 0's block.
        EXPECT_EQ(c.dev == SWD_SFOP_DEV_ALL ? 0u : c.dev, g_handled_dev) << c.what;
        if (c.first) {
            EXPECT_EQ(c.first, cl.at(0).progress) << c.what;
            EXPECT_EQ(c.final_text, cl.at(n - 2).progress) << c.what;
            EXPECT_EQ(0u, cl.at(0).last);
        }
        // The answer went out under the lock that the block's release still holds.
        auto free_again = [] {
            pthread_mutex_lock(&swd_cb.node_capi_client_info_lock);
            bool idle = true;
            for (const sfop_cb_t &b : local_card_info.sfop) idle = idle && !b.client_hdl && !b.cmd;
            pthread_mutex_unlock(&swd_cb.node_capi_client_info_lock);
            return idle;
        };
        // Polled for up to a second: otherwise release_blocks() in the next case could clear a
        // block that its handler thread is still releasing.
        for (int i = 0; i < 500 && !free_again(); i++) usleep(2000);
        EXPECT_TRUE(free_again()) << c.what;
    }
    swd_node_sfop_thread_create = saved;
    // "Every device" is for the whole-flash dump only.
    Client cl;
    ASSERT_TRUE(cl.wait_connected());
    Reply r = upgrade(cl, SWD_SFOP_DEV_ALL, SWD_SFOP_CMD_DUMP_IMAGE);
    EXPECT_EQ(22, r.rc);
    EXPECT_EQ("Invalid device index 15", r.text);
}

TEST(NodeService, UpgradeThreadFailureFreesTheBlock) {
    release_blocks();
    auto saved = swd_node_sfop_thread_create;
    swd_node_sfop_thread_create = [](void *(*)(void *), void *) { return EAGAIN; };
    Client c;
    ASSERT_TRUE(c.wait_connected());
    Reply r = upgrade(c, 2, 5);
    // Put back as soon as the answer is in, so that the failing function cannot affect a later
    // test.
    swd_node_sfop_thread_create = saved;
    EXPECT_EQ(17, r.rc);
    EXPECT_EQ("Failed to start SPI Flash Handler thread", r.text);
    EXPECT_EQ(5u, r.cmd);
    EXPECT_EQ(27u, r.slot);
    // The block is claimed before the thread is created, so a failed start has to undo the claim.
    // If the command or client stayed set, every later upgrade on this card would be refused as
    // busy.
    const sfop_cb_t &b = local_card_info.sfop[2];
    EXPECT_EQ(nullptr, b.client_hdl);
    EXPECT_EQ(0u, b.cmd);
    EXPECT_EQ(nullptr, b.path);
}

TEST(NodeService, UpgradeImagePathStaysInsideTheImageDirectories) {
    release_blocks();
    Client c;
    ASSERT_TRUE(c.wait_connected());
    const std::string images = g_root + "/slot27/images";
    const std::string good = images + "/fpga.bin";
    const std::string outside = g_root + "/secret.bin";
    ASSERT_EQ(0, system(("echo image > '" + good + "' && echo secret > '" + outside + "'").c_str()));
    // Both links lie inside the image directory but lead to a file outside it. The symbolic link
    // is detectable by resolving the path; the hard link is not, and shows only in the link count,
    // which becomes 2 here.
    ASSERT_EQ(0, symlink(outside.c_str(), (images + "/link.bin").c_str()));
    ASSERT_EQ(0, link(outside.c_str(), (images + "/hard.bin").c_str()));
    const std::string long_path = images + "/" + std::string(300, 'a');
    // Commands 2 and 3 take an existing image as input, while 6 and 7 write a dump. A dump refuses
    // links and existing files. The newline case expects a backslash and an n in the text, so a
    // path cannot start a line of its own. rc 22 is a refused path, 2 a missing file and 18 the
    // engine's own answer.
    struct {
        const char *what;
        std::string path;
        uint32_t cmd;
        int32_t rc;
        const char *text;
    } cases[] = {
        {"relative", "fpga.bin", 2, 22, "is not absolute"},
        {"outside", outside, 2, 22, "is outside the image directories"},
        {"dot-dot out", images + "/../../secret.bin", 2, 22, "is outside the image directories"},
        {"link out, read", images + "/link.bin", 3, 22, "is outside the image directories"},
        {"link, dump", images + "/link.bin", 6, 22, "is a symbolic link"},
        {"hard link, dump", images + "/hard.bin", 6, 22, "has 2 hard links"},
        {"hard link, flash dump", images + "/hard.bin", 7, 22, "has 2 hard links"},
        {"directory", images, 2, 22, "is not a regular file"},
        {"missing", images + "/none.bin", 2, 2, "not found"},
        {"dump outside", g_root + "/new.bin", 7, 22, "is outside the image directories"},
        {"too long", long_path, 2, 22, "longer than"},
        {"newline", images + "/x\n[NODE CAPI]: forged.bin", 2, 2, "/x\\n[NODE CAPI]: forged.bin not found"},
        {"existing file, dump", good, 6, 22, "exists already: a dump never overwrites a file"},
        // Accepted: the engine answers that this card's map has no such device.
        {"image inside", good, 2, 18, "image not supported for SPI flash map"},
        {"new dump inside", images + "/dump.bin", 6, 18, "image not supported for SPI flash map"},
    };
    for (auto &k : cases) {
        Reply r = upgrade(c, 4, k.cmd, k.path.c_str());
        EXPECT_EQ(k.rc, r.rc) << k.what << ": " << r.text;
        // Searched anywhere in the reply, because the error text may carry the path in front of
        // the reason.
        EXPECT_NE(std::string::npos, r.text.find(k.text)) << k.what << ": " << r.text;
        EXPECT_EQ(1, r.last) << k.what;
        // The engine replies from its own thread and then frees the block.
        for (int i = 0; i < 500; i++) {
            pthread_mutex_lock(&swd_cb.node_capi_client_info_lock);
            // Without this wait the next case could be refused as busy while the previous command
            // still holds the block.
            bool free_again = local_card_info.sfop[4].cmd == 0;
            pthread_mutex_unlock(&swd_cb.node_capi_client_info_lock);
            if (free_again) break;
            usleep(2000);
        }
    }
}

TEST(NodeService, ConnectionLimitIsOneHundred) {
    // The previous test's clients leave asynchronously: their places free once the service saw them go.
    for (int i = 0; i < 500 && connected_clients() != 0; i++) usleep(10000);
    // A client left over from an earlier test would take one of the places, and the last of the
    // hundred below would be refused.
    ASSERT_EQ(0, connected_clients());
    // Held by pointer because a Client contains a mutex and cannot be moved when the vector grows;
    // its callbacks also keep its address.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < SWD_NODE_MAX_CLIENTS; i++) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->wait_connected()) << i;
    }
    // A client can see its connection established before the service has counted it, so the count
    // is polled.
    for (int i = 0; i < 500 && connected_clients() < SWD_NODE_MAX_CLIENTS; i++) usleep(10000);
    ASSERT_EQ(SWD_NODE_MAX_CLIENTS, connected_clients());
    {
        Client extra;
        // The service turns the extra client away by closing its connection, so the test waits for
        // the drop and not for a failed connect.
        EXPECT_TRUE(extra.wait_dropped());
        EXPECT_EQ(SWD_NODE_MAX_CLIENTS, connected_clients());
    }
    EXPECT_NE(std::string::npos, node_trace().find("connection rejected due to max connection of 100 reached"));
    // A refused connection's own disconnect never takes a place away from an accepted one.
    usleep(50000);
    EXPECT_EQ(SWD_NODE_MAX_CLIENTS, connected_clients());
    // Destroys one accepted client. The count must fall by exactly one, from 100 to 99, once the
    // service has seen it go.
    clients.pop_back();
    for (int i = 0; i < 500 && connected_clients() != SWD_NODE_MAX_CLIENTS - 1; i++) usleep(10000);
    EXPECT_EQ(SWD_NODE_MAX_CLIENTS - 1, connected_clients());
    Client again;
    ASSERT_TRUE(again.wait_connected());
    // A plain "connected" could also come before a refusal; an answered request shows that the
    // freed place was really given to this client. The count is back at the limit by then.
    Reply r = again.call([](auto *h) { vidl_get_cardinfo q{}; return slotwarden_node_get_cardinfo(h, &q, nullptr); });
    EXPECT_EQ(27u, r.slot);
    EXPECT_EQ(SWD_NODE_MAX_CLIENTS, connected_clients());
}
