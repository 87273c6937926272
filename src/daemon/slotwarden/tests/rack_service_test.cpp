// The rack-scope service on its own thread, served to rack-scope clients on another thread over the
// real transport, on the master RP in slot 27 with records for slots 5 and 29 (a system controller).
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../platform/ipc/tests/loop_fixture.h"
#include "slotwarden_fsm_callbacks.h"
#include "slotwarden_rack_capi.h"
#include "swd_core.h"
#include "swd_daemon.h"
#include "swd_rack_client.h"
#include "swd_rack_service.h"
#include "swd_seams.h"
#include "swd_shelfmgr.h"
#include "swd_trace.h"
#include "vtrace.h"

using ipc_test::LoopThread;

namespace {

// Sets one presence bit in a record's byte array: bit 10 lands in byte 1 with value 1 << 2 = 4.
// Setting a field alone is not enough, since a field without its bit counts as left out; the
// "Missing slot value" cases below depend on that. The bit number is not checked against the
// array's size.
template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }

// One flat record for the answers of several callbacks. kind is the number the callback passes to
// mk(), status is the callback's own status argument, and rc is the status inside the
// acknowledgement. Fields a callback does not fill keep their defaults. When a callback gets no
// message, rc stays 0 and just status carries the outcome.
struct Reply {
    uint32_t kind = 0;
    int32_t status = 0, rc = 0;
    // Copies of the message's strings, so a test can compare them on its own thread after the
    // callback has returned.
    std::string text, serial, pid;
    uint32_t slot = 0, count = 0;
};

Reply mk(uint32_t kind, int32_t status) {
    Reply r;
    r.kind = kind, r.status = status;
    return r;
}

// Shared by every test in the process and zero until RackEnv fills it. What one test leaves in a
// card's record is what the next one finds, which is why several tests end by clearing what they
// planted. Slot 27's entry points at local_card_info, so cards[27] stays unused.
swd_rack_db_t db;
swd_card_info_t cards[32];

// Runs fn on the service's loop thread and blocks until it has finished, so tests can read what
// that thread changes without racing it. It also acts as a fence, since it returns after the work
// queued ahead of it. Calling it from the service's own loop would wait for itself forever.
void on_service(const std::function<void()> &fn) {
    std::promise<void> done;
    std::function<void()> item = [&] {
        fn();
        done.set_value();
    };
    // The loop gets a bare pointer to item on this stack, which stays valid because the function
    // waits below until the item has run. If the post is refused, the assertion returns before
    // that wait, which would otherwise never end.
    ASSERT_EQ(0, levm_delayed_ev_item_enqueue(
                     swd_rack_service_loop(), [](void *a) { (*static_cast<std::function<void()> *>(a))(); }, &item));
    done.get_future().wait();
}

// One rack-scope client on a loop thread of its own, recording every reply.
class Client {
public:
    // All handle calls are made on the client's own loop thread, and the callbacks are registered
    // before the connect so that none of its results can be missed. An assertion failing in the
    // lambda leaves just the lambda, not the constructor, so a test has to check wait_connected()
    // before it uses the client.
    Client() : lt_("rack-client") {
        lt_.run([this] {
            ASSERT_EQ(0, slotwarden_rack_handle_create(&h_, lt_.loop(), nullptr));
            // The callbacks are captureless lambdas, so this context is their way back to the
            // object: self() reads it from the handle. It must be set before a callback can run.
            slotwarden_rack_set_user_context(h_, this);
            slotwarden_rack_set_connect_callback(h_, [](slotwarden_rack_handle *h, int32_t st, void *) {
                // conn_ is 1 when connected, 0 before that or after a failed connect, and -1 once
                // disconnected. wait_connected() asks for a value above 0, so a failed connect
                // shows up as its ten second time-out.
                self(h)->note_conn(st == 0 ? 1 : 0);
            });
            slotwarden_rack_set_disconnect_callback(h_, [](slotwarden_rack_handle *h, int32_t, void *) {
                self(h)->note_conn(-1);
            });
            slotwarden_rack_set_sync_my_cardinfo_done_callback(
                h_, [](slotwarden_rack_handle *h, vidl_swd_req_ack_msg *m, uint8_t, int32_t st, void *) {
                    Reply r = mk(5, st);
                    if (m) r.rc = m->rec.status, r.text = m->rec.error_text ? m->rec.error_text : "";
                    self(h)->add(r);
                });
            slotwarden_rack_set_chassisinfo_callback(
                h_, [](slotwarden_rack_handle *h, vidl_chassisinfo_msg *m, uint8_t, int32_t st, void *) {
                    Reply r = mk(1, st);
                    if (m && m->rec.serial) r.serial = m->rec.serial;
                    if (m && m->rec.pid) r.pid = m->rec.pid;
                    self(h)->add(r);
                });
            slotwarden_rack_set_chassis_assigned_mac_callback(
                h_, [](slotwarden_rack_handle *h, vidl_chassis_assigned_mac_msg *m, uint8_t, int32_t st, void *) {
                    Reply r = mk(7, st);
                    if (m) {
                        r.rc = m->rec.ack.status, r.slot = m->rec.slot, r.count = m->rec.mac_count;
                        if (m->rec.ack.error_text) r.text = m->rec.ack.error_text;
                    }
                    self(h)->add(r);
                });
            slotwarden_rack_set_cardinfo_callback(
                h_, [](slotwarden_rack_handle *h, vidl_cardinfo_msg *m, uint8_t, int32_t st, void *) {
                    Reply r = mk(12, st);
                    if (m) r.slot = m->rec.slot;
                    self(h)->add(r);
                });
            slotwarden_rack_set_card_reset_done_callback(
                h_, [](slotwarden_rack_handle *h, vidl_card_reset_done_msg *m, uint8_t, int32_t st, void *) {
                    Reply r = mk(4, st);
                    if (m) r.rc = m->rec.ack.status, r.slot = m->rec.slot, r.text = m->rec.ack.error_text ? m->rec.ack.error_text : "";
                    self(h)->add(r);
                });
            slotwarden_rack_set_get_vmarg_cfg_done_callback(
                h_, [](slotwarden_rack_handle *h, vidl_dev_peek_done_msg *m, uint8_t, int32_t st, void *) {
                    Reply r = mk(10, st);
                    // For this reply count carries the value that was read from the device, not a
                    // number of items; the margining tests compare it with 0x1234.
                    if (m) r.rc = m->rec.ack.status, r.slot = m->rec.slot, r.count = m->rec.data,
                           r.text = m->rec.ack.error_text ? m->rec.ack.error_text : "";
                    self(h)->add(r);
                });
            // As a card's daemon: the master relays margining reads here.
            slotwarden_rack_set_remote_dev_peek_callback(h_, [](slotwarden_rack_handle *h, vidl_dev_peek_msg *m, uint32_t xid) {
                Client *me = self(h);
                me->peeks++;
                // A silent card keeps what an answer needs, the transaction id above all, so
                // answer_held() can complete this very request later. peeks is raised before these
                // fields are written, but answer_held() runs on this same loop and so finds them
                // complete.
                if (me->peek_answer == PeekAnswer::Silent) {
                    me->held_xid = xid, me->held_slot = m->rec.slot, me->held_address = m->rec.address;
                    return;
                }
                vidl_dev_peek_done d{};
                d.slot = m->rec.slot, d.address = m->rec.address, d.data = 0x1234;
                // Bits 0, 2, 3 and 4 together make 0x1D in the first presence byte. answer_held()
                // marks the same ones, so a late answer has the same form as a prompt one.
                for (unsigned b : {0u, 2u, 3u, 4u}) mark(d, b);
                mark(d.ack, VIDL_SWD_REQ_ACK_STATUS_BIT);
                // Refuse and Fail are different failures. Refuse delivers a good call status with
                // an acknowledgement holding status 1 and a text; Fail passes call status 5 beside
                // an acknowledgement that reports no error. The service has to turn both into a
                // failed reply for the client that asked.
                if (me->peek_answer == PeekAnswer::Refuse) {
                    d.ack.status = 1;
                    d.ack.error_text = const_cast<char *>(me->refusal.c_str());
                    mark(d.ack, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
                }
                slotwarden_rack_remote_dev_peek_done(h, &d, 1, me->peek_answer == PeekAnswer::Fail ? 5 : 0, xid);
            });
            // The connect is only started here; its outcome arrives through the connect callback,
            // so the constructor returns before the connection is up.
            vidl_vipc_endpoint ep{};
            ASSERT_EQ(0, swd_rack_service_endpoint(&ep));
            ASSERT_EQ(0, slotwarden_rack_connect_with_endpoint(h_, &ep, nullptr));
        });
    }
    // The handle is destroyed on its loop while the object is still whole. Members go in reverse
    // order of declaration, so the mutex and the reply list are gone before lt_ is, and a callback
    // running in between would touch dead objects. For the service, this is the client's
    // disconnect.
    ~Client() {
        lt_.run([this] { slotwarden_rack_handle_destroy(h_); });
    }
    enum class PeekAnswer { Ok, Fail, Silent, Refuse };
    // Atomic because the test thread changes it while the client's loop reads it. One request may
    // be answered differently from the next, so set it before sending the request it is meant for.
    std::atomic<PeekAnswer> peek_answer{PeekAnswer::Ok};
    std::string refusal;  // the card's text with Refuse; set before the request
    std::atomic<int> peeks{0};
    // The last read held back (Silent), answered late with this value.
    void answer_held(uint32_t value) {
        send([&](auto *h) {
            vidl_dev_peek_done d{};
            d.slot = held_slot, d.address = held_address, d.data = value;
            for (unsigned b : {0u, 2u, 3u, 4u}) mark(d, b);
            mark(d.ack, VIDL_SWD_REQ_ACK_STATUS_BIT);
            return slotwarden_rack_remote_dev_peek_done(h, &d, 1, 0, held_xid);
        });
    }
    uint32_t held_xid = 0, held_slot = 0, held_address = 0;  // written and read on the client's loop
    bool wait_connected() { return wait([this] { return conn_ > 0; }); }
    // Sends one request and returns its reply. The count is taken before sending, so a very quick
    // reply is not missed, and the first reply after it is taken as the answer: with 2 recorded,
    // replies_[2] is returned. Nothing else may be outstanding on this client, or its reply would
    // be taken instead. A time-out fails the test and gives an empty Reply.
    Reply call(const std::function<int32_t(slotwarden_rack_handle *)> &send) {
        size_t before = count();
        int32_t rc = -1;
        lt_.run([&] { rc = send(h_); });
        EXPECT_EQ(0, rc);
        EXPECT_TRUE(wait([&] { return replies_.size() > before; })) << "no reply";
        std::lock_guard<std::mutex> g(mu_);
        return replies_.size() > before ? replies_[before] : Reply{};
    }
    // Just checks that the message was accepted for sending. Use it for one-way messages, and for
    // requests whose reply is held back or is itself what the test waits for.
    void send(const std::function<int32_t(slotwarden_rack_handle *)> &fn) {
        int32_t rc = -1;
        lt_.run([&] { rc = fn(h_); });
        EXPECT_EQ(0, rc);
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mu_);
        return replies_.size();
    }
    bool wait_more(size_t before, int ms = 10000) { return wait([&] { return replies_.size() > before; }, ms); }
    Reply at(size_t i) {
        std::lock_guard<std::mutex> g(mu_);
        return i < replies_.size() ? replies_[i] : Reply{};
    }
    // The predicate runs with mu_ held, so it may read replies_ and conn_ directly but must not
    // call count() or at(), which would lock the same non-recursive mutex again. The limit is in
    // real time, whatever mode the daemon's clock is in.
    template <typename P> bool wait(P pred, int ms = 10000) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), pred);
    }

private:
    static Client *self(slotwarden_rack_handle *h) { return static_cast<Client *>(slotwarden_rack_get_user_context(h)); }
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
    slotwarden_rack_handle *h_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Reply> replies_;
    int conn_ = 0;
};

// The start call returns before the service's thread has published its loop, so this polls for it
// for up to 1000 * 10 ms = 10 s. The assertion leaves just this helper; the calling test goes on.
void start_service() {
    slotwarden_rack_service_start();
    for (int i = 0; i < 1000 && !swd_rack_service_loop(); i++) usleep(10000);
    ASSERT_NE(nullptr, swd_rack_service_loop());
}

// Runs once before the first test and builds the one master the whole process shares. The order
// matters: directories and trace buffers first, then the local card and the slot table, and the
// service last, because its thread reads those tables as soon as it runs.
class RackEnv : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/swd_rack_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("SWD_RUN_DIR", dir_.c_str(), 1);
        setenv("SWD_SYSLOG_FILE", (dir_ + "/syslog").c_str(), 1);
        // A value inherited from the caller's environment would otherwise apply to this process
        // too.
        unsetenv("SWD_CLOCK_SCALE");
        ASSERT_EQ(0, swd_create_trace_buffers());
        local_card_info.slot = 27;
        local_card_info.card_type = SWD_CARD_TYPE_RP;
        local_card_info.hw_arb_role = SWD_HW_ARB_ROLE_MASTER;
        snprintf(local_card_info.location_name, sizeof local_card_info.location_name, "0/RP0");
        // Only these two slots and the master's own get an entry. The others stay invalid, which
        // is what the tests use slot 31 for. Both locks must exist before the service handles a
        // request for the card.
        for (uint32_t s : {5u, 29u}) {
            cards[s].slot = s;
            snprintf(cards[s].location_name, sizeof cards[s].location_name, "0/%u", s);
            pthread_mutex_init(&cards[s].reset_capi_lock, nullptr);
            pthread_mutex_init(&cards[s].vmarg_capi_lock, nullptr);
            db.slot[s].valid = 1;
            db.slot[s].present = 1;
            db.slot[s].card = &cards[s];
        }
        // The table and local_card_info share one record for the master's slot, so a request
        // naming slot 27 reaches the local card itself.
        db.slot[27].valid = 1;
        db.slot[27].present = 1;
        db.slot[27].card = &local_card_info;
        pthread_mutex_init(&local_card_info.reset_capi_lock, nullptr);
        pthread_mutex_init(&local_card_info.vmarg_capi_lock, nullptr);
        rack_db = &db;
        // The address is kept in host byte order, here 0x7F000001. Bits ten to fifteen of it are
        // zero, so clients on this address appear to come from slot 0 and cannot pass for a card
        // by their address alone.
        swd_cb.node_ip_addr = ntohl(inet_addr("127.0.0.1"));
        ferrowel_ds_set_in_process(1);
        start_service();
    }
    // The negation uses the result of system(), which a plain cast to void does not do for
    // compilers that warn about an ignored result.
    void TearDown() override { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};
// Registered while globals are being initialised, so it is in place before the tests are run. The
// test framework takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new RackEnv);

// Returns the trace as one string, cut to 1048575 characters if the reader reports more than fits.
// Reading does not consume it, and lines from earlier tests are still there: finding a text does
// not prove that the current test wrote it, while a text's absence speaks for the earlier tests as
// well.
std::string rack_trace() {
    std::string out(1 << 20, '\0');
    size_t n = vtrace_read_text(slotwarden_vtrace_rack_capi, out.data(), out.size());
    out.resize(std::min(n, out.size() - 1));
    return out;
}

// With with_slot false the slot's presence bit stays clear, so the service sees a request without
// a slot rather than one for slot 0.
Reply sync(Client &c, bool with_slot, uint32_t slot, const char *pid = "PQX-LC-36") {
    return c.call([&](auto *h) {
        vidl_cardinfo q{};
        if (with_slot) q.slot = slot, mark(q, VIDL_CARDINFO_SLOT_BIT);
        q.pid = const_cast<char *>(pid);
        mark(q, VIDL_CARDINFO_PID_BIT);
        return slotwarden_rack_sync_my_cardinfo(h, &q, nullptr);
    });
}

Reply reset_req(Client &c, uint32_t mode, bool with_slot, uint32_t slot) {
    return c.call([=](auto *h) {
        vidl_card_reset q{};
        q.reset_mode = mode;
        mark(q, VIDL_CARD_RESET_RESET_MODE_BIT);
        if (with_slot) q.slot = slot, mark(q, VIDL_CARD_RESET_SLOT_BIT);
        return slotwarden_rack_card_reset(h, &q, nullptr);
    });
}

int32_t peek5(slotwarden_rack_handle *h) {
    vidl_dev_peek q{};
    q.slot = 5, q.address = 0x3C;
    mark(q, VIDL_DEV_PEEK_SLOT_BIT);
    mark(q, VIDL_DEV_PEEK_ADDRESS_BIT);
    return slotwarden_rack_get_vmarg_cfg(h, &q, nullptr);
}

// No connection speaks for the card any more (a previous test's client has gone).
void wait_unsynced(uint32_t slot) {
    // Looks for up to 500 rounds of 10 ms, reading the field on the service's loop because that is
    // where a disconnect is handled. held starts non-null, so a read that could not be posted does
    // not count as released. Without this wait, a new sync for the slot could be refused in favour
    // of a client that is still leaving.
    for (int i = 0; i < 500; i++) {
        void *held = &cards[slot];
        on_service([&] { held = cards[slot].card_daemon_client; });
        if (!held) return;
        usleep(10000);
    }
    ADD_FAILURE() << "slot " << slot << " still held";
}

} // namespace

// Worked through: 0x0601 >> 10 is 1 and 0x7C00 >> 10 is 31. The third address has its upper half
// all ones, which must not leak into the slot, and the last has every bit below ten set, which
// must give 0. None of them sets bit fifteen.
TEST(RackService, ClientSlotFromTheAddressBitsTenToFifteen) {
    EXPECT_EQ(1u, swd_rack_slot_from_addr(0x0A000601u));
    EXPECT_EQ(31u, swd_rack_slot_from_addr(0x0A007C00u));
    EXPECT_EQ(31u, swd_rack_slot_from_addr(0xFFFF7FFFu));
    EXPECT_EQ(0u, swd_rack_slot_from_addr(0x7F0003FFu));
}

// Four ways to be refused: no slot at all, a number past the 32 slots, a slot with no valid entry,
// and the master's own slot, whose entry is valid but must not be taken over by a peer.
TEST(RackService, SyncRefusesMissingForeignAndTheMastersOwnSlot) {
    Client c;
    ASSERT_TRUE(c.wait_connected());
    struct {
        bool with;
        uint32_t slot;
        const char *text;
    } cases[] = {{false, 0, "Missing slot value"},
                 {true, 40, "Provided slot number is greater than maximum supported slots"},
                 {true, 31, "Provided slot number not valid"},
                 {true, 27, "Provided slot number not valid"}};
    for (auto &k : cases) {
        Reply r = sync(c, k.with, k.slot, "INTRUDER");
        EXPECT_EQ(3, r.rc) << k.slot;
        EXPECT_EQ(k.text, r.text) << k.slot;
    }
    // A refusal must come before anything is stored, so neither the PID nor the connection of the
    // master's own record may have changed.
    EXPECT_STRNE("INTRUDER", local_card_info.pid);
    on_service([] { EXPECT_EQ(nullptr, local_card_info.card_daemon_client); });
}

// The inner block bounds the client's life: its destructor makes the disconnect whose effects the
// second half checks.
TEST(RackService, SyncStoresThePeerAndDisconnectForgetsIt) {
    {
        Client c;
        ASSERT_TRUE(c.wait_connected());
        Reply r = sync(c, true, 5);
        EXPECT_EQ(0, r.rc);
        EXPECT_STREQ("PQX-LC-36", cards[5].pid);
        void *hdl = nullptr;
        on_service([&] { hdl = cards[5].card_daemon_client; });
        ASSERT_NE(nullptr, hdl);
        // Plants a pending reset that belongs to this connection, so the disconnect has one to
        // deal with. The lock is the one the service's side takes for this record.
        pthread_mutex_lock(&cards[5].reset_capi_lock);
        cards[5].pending_reset.client_hdl = hdl;
        cards[5].pending_reset.answered = 0;
        pthread_mutex_unlock(&cards[5].reset_capi_lock);
        EXPECT_EQ(1, [] { int n = 0; on_service([&] { n = swd_rack_connected_clients(); }); return n; }());
    }
    // The disconnect arrives on the service's loop.
    for (int i = 0; i < 500; i++) {
        // Starting at 1 means a round whose post failed does not pass for an empty service.
        int n = 1;
        on_service([&] { n = swd_rack_connected_clients(); });
        if (n == 0) break;
        usleep(10000);
    }
    on_service([] {
        EXPECT_EQ(0, swd_rack_connected_clients());
        EXPECT_EQ(nullptr, cards[5].card_daemon_client);
    });
    // The request stays for the card's machine to carry out, its client marked gone: the card takes
    // no other request meanwhile, and the answered flag is untouched.
    EXPECT_EQ(SWD_RACK_CLIENT_GONE, cards[5].pending_reset.client_hdl);
    EXPECT_EQ(0, cards[5].pending_reset.answered);
    EXPECT_NE(std::string::npos, rack_trace().find("card info connection info removed"));
    {
        Client other;
        ASSERT_TRUE(other.wait_connected());
        // The marker for a departed client is not null, so the record still counts as taken and a
        // new request gets status 2.
        Reply r = reset_req(other, 4, true, 5);
        EXPECT_EQ(2, r.rc);
        EXPECT_EQ("Already processing a RESET request, POWER_OFF operation not allowed at this moment", r.text);
    }
    // The other client's disconnect may still be looking at the record on the service's loop.
    pthread_mutex_lock(&cards[5].reset_capi_lock);
    cards[5].pending_reset = swd_pending_reset_req_t{};
    pthread_mutex_unlock(&cards[5].reset_capi_lock);
}

// A request that comes too early is kept and answered when the record is published, without the
// client asking again. That is why the first request uses send(): call() would report a missing
// reply.
TEST(RackService, ChassisInformationParkedUntilTheSerialIsKnown) {
    Client c;
    ASSERT_TRUE(c.wait_connected());
    // Published as the chassis IDPROM read publishes it: the service reads the record on its thread.
    swd_chassis_info_t ch;
    // The record is fetched, changed and put back as a whole, so the fields this test does not
    // care about keep their values.
    swd_get_chassis_info(&ch);
    ch.serial_num[0] = '\0';
    swd_set_chassis_info(&ch);
    c.send([](auto *h) { vidl_get_chassisinfo q{}; return slotwarden_rack_get_chassisinfo(h, &q, nullptr); });
    // The predicate cannot become true, so this simply gives a wrong early reply 200 ms to arrive.
    EXPECT_FALSE(c.wait([&] { return false; }, 200));
    EXPECT_EQ(0u, c.count());
    snprintf(ch.serial_num, sizeof ch.serial_num, "FOX1234ABCD");
    swd_set_chassis_info(&ch);
    for (int i = 0; i < 500 && c.count() == 0; i++) usleep(10000);
    ASSERT_EQ(1u, c.count());
    // With the serial number known, a request is answered directly. No test up to here has set a
    // chassis PID, and the reply is expected to say so with a text rather than leave the field
    // empty.
    Reply r = c.call([](auto *h) { vidl_get_chassisinfo q{}; return slotwarden_rack_get_chassisinfo(h, &q, nullptr); });
    EXPECT_EQ("FOX1234ABCD", r.serial);
    EXPECT_EQ("UNKNOWN", r.pid);
}

// Three outcomes: slot 32 is just past the last one and is echoed in the refusal, slot 29 exists
// but is a kind of card that gets no such range, and slot 5 returns the count of 8 planted here.
TEST(RackService, AssignedMacRangesAndTheirRefusals) {
    Client c;
    ASSERT_TRUE(c.wait_connected());
    swd_chassis_info_t ch;
    swd_get_chassis_info(&ch);
    ch.slot_mac[5].valid = 1;
    ch.slot_mac[5].count = 8;
    swd_set_chassis_info(&ch);
    auto ask = [&](uint32_t slot) {
        return c.call([slot](auto *h) {
            vidl_get_chassis_assigned_mac q{};
            q.slot = slot;
            mark(q, VIDL_GET_CHASSIS_ASSIGNED_MAC_SLOT_BIT);
            return slotwarden_rack_get_chassis_assigned_mac(h, &q, nullptr);
        });
    };
    Reply r = ask(32);
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("invalid slot number of 32", r.text);
    EXPECT_EQ(32u, r.slot);
    r = ask(29);
    EXPECT_EQ(1, r.rc);
    EXPECT_NE(std::string::npos, r.text.find("does not support chassis assigned MAC addresses"));
    r = ask(5);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(8u, r.count);
}

TEST(RackService, PresenceMapsAndPostCodesOnlyFromTheRightPeer) {
    Client c;
    ASSERT_TRUE(c.wait_connected());
    // This client's address names slot 0: neither a system controller nor card 5.
    swd_cb.card_presence_map = 0;
    cards[5].post_code = 0;
    c.send([](auto *h) {
        vidl_card_presence_map q{};
        // 0x28000020 has bits 5, 27 and 29 set, which are exactly the slots that have records
        // here. The sender_slot of 29 is a mere claim by a client that has synced no card, so the
        // service must ignore the map.
        q.sender_slot = 29, q.presence_map = 0x28000020u;
        mark(q, VIDL_CARD_PRESENCE_MAP_SENDER_SLOT_BIT);
        mark(q, VIDL_CARD_PRESENCE_MAP_PRESENCE_MAP_BIT);
        return slotwarden_rack_notify_card_presence_change(h, &q);
    });
    c.send([](auto *h) {
        vidl_card_post_code q{};
        q.sender_slot = 29, q.slot = 5, q.post_code = 0xAB;
        mark(q, VIDL_CARD_POST_CODE_SENDER_SLOT_BIT);
        mark(q, VIDL_CARD_POST_CODE_SLOT_BIT);
        mark(q, VIDL_CARD_POST_CODE_POST_CODE_BIT);
        return slotwarden_rack_notify_card_post_code_change(h, &q);
    });
    // A request after the one-way messages: once answered, both were handled.
    c.call([](auto *h) { vidl_get_cardinfo q{}; return slotwarden_rack_get_cardinfo(h, &q, nullptr); });
    EXPECT_EQ(0u, swd_cb.card_presence_map);
    EXPECT_EQ(0u, cards[5].post_code);
    const std::string t = rack_trace();
    EXPECT_NE(std::string::npos, t.find("Card presence map from"));
    EXPECT_NE(std::string::npos, t.find("neither that card nor a system controller"));
}

// The connection that synced the system controller's card information speaks for it.
TEST(RackService, TheSystemControllersConnectionIsHeard) {
    Client c;
    ASSERT_TRUE(c.wait_connected());
    // The sync ties this connection to slot 29. The messages that follow are the ones refused in
    // the previous test, from the same address, so the sync alone makes the difference.
    ASSERT_EQ(0, sync(c, true, 29, "PQX-SC").rc);
    swd_cb.card_presence_map = 0;
    cards[5].post_code = 0;
    c.send([](auto *h) {
        vidl_card_post_code q{};
        q.sender_slot = 29, q.slot = 5, q.post_code = 0xAB;
        mark(q, VIDL_CARD_POST_CODE_SENDER_SLOT_BIT);
        mark(q, VIDL_CARD_POST_CODE_SLOT_BIT);
        mark(q, VIDL_CARD_POST_CODE_POST_CODE_BIT);
        return slotwarden_rack_notify_card_post_code_change(h, &q);
    });
    c.send([](auto *h) {
        vidl_card_presence_map q{};
        q.sender_slot = 29, q.presence_map = 0x28000020u;
        mark(q, VIDL_CARD_PRESENCE_MAP_SENDER_SLOT_BIT);
        mark(q, VIDL_CARD_PRESENCE_MAP_PRESENCE_MAP_BIT);
        return slotwarden_rack_notify_card_presence_change(h, &q);
    });
    // The two messages before have no reply. They are handled in order on the same connection, so
    // the answer to this request shows that both are done and the fields can be compared.
    c.call([](auto *h) { vidl_get_cardinfo q{}; return slotwarden_rack_get_cardinfo(h, &q, nullptr); });
    EXPECT_EQ(0xABu, cards[5].post_code);
    EXPECT_EQ(0x28000020u, swd_cb.card_presence_map);
    EXPECT_NE(std::string::npos, rack_trace().find("Received initial IOFPGA card presence map of 0x28000020"));
}

// Covers the outcomes that need no running card machine. Texts are compared character for
// character, blanks and spelling included, so a change to one in the service has to be made here
// as well.
TEST(RackService, ResetRequestsRefusedOrAnsweredAtOnce) {
    Client c;
    ASSERT_TRUE(c.wait_connected());
    auto reset = [&](uint32_t mode, bool with_slot, uint32_t slot) {
        return c.call([=](auto *h) {
            vidl_card_reset q{};
            q.reset_mode = mode;
            mark(q, VIDL_CARD_RESET_RESET_MODE_BIT);
            if (with_slot) q.slot = slot, mark(q, VIDL_CARD_RESET_SLOT_BIT);
            return slotwarden_rack_card_reset(h, &q, nullptr);
        });
    };
    // The rows run in order against the same records, so each must leave card 5 free for the next.
    // The zap of card 5 fails to reach a machine, and the later rows for that card would be
    // refused as busy if it left its request behind.
    struct {
        uint32_t mode;
        bool with;
        uint32_t slot;
        int rc;
        const char *text;
    } cases[] = {{3, true, 5, 2, "Reset mode not supported"},
                 {13, true, 5, 2, "Reset mode not supported"},
                 {1, true, 27, 2, "Cannot do COLD_RESET on local node"},
                 {12, false, 0, 2, "Missing slot value"},
                 // The master never zaps (and so powers off) itself.
                 {12, true, 27, 2, "Cannot do ZAPDISK on local node"},
                 {12, true, 5, 1, "Failed to schedule ev_zapdisk_req event to FSM"},
                 {2, true, 31, 2, "Invalid slot value"},
                 {5, true, 27, 1, "Invalid requirest to power-on local node that is already running"},
                 {11, true, 5, 0, ""},
                 // Chassis-wide modes; this process has no I/O FPGA, so the system-wide reset fails.
                 {6, false, 0, 1, "No access to local IOFPGA for SYSTEM WIDE RESET operations"},
                 {7, false, 0, 1, "No access to local IOFPGA for SYSTEM WIDE RESET operations"},
                 {8, false, 0, 0, ""},
                 {9, true, 5, 2, "Indicate location does is not a RP card type"},
                 {9, true, 31, 2, "Invalid slot value"},
                 {9, false, 0, 1,
                  " Current Bootloader version does not support USB Boot Mode setting. Please upgrade to latest version "},
                 {10, false, 0, 1,
                  " Current Bootloader version does not support Diag Boot Mode setting. Please upgrade to latest version "}};
    for (auto &k : cases) {
        Reply r = reset(k.mode, k.with, k.slot);
        EXPECT_EQ(4u, r.kind);
        EXPECT_EQ(k.rc, r.rc) << k.mode;
        EXPECT_EQ(k.text, r.text) << k.mode;
    }
    EXPECT_EQ(27u, reset(9, false, 0).slot) << "the defaulted USB target is in the reply";
    {
        const std::string t = rack_trace();
        EXPECT_NE(std::string::npos, t.find("[RACK CAPI]: Card ZAPDISK started for slot = 27"));
        EXPECT_NE(std::string::npos, t.find("[RACK CAPI ERROR]: Cannot do ZAPDISK on local node (slot = 27)"));
        // The zap of the local node must be refused before it reaches its power-off step, so that
        // step's line may not appear anywhere in the trace.
        EXPECT_EQ(std::string::npos, t.find("Card POWER_OFF started on local node"));
        EXPECT_NE(std::string::npos, t.find("CAPI swd_rack_card_reset_cb for reset mode 12, client "));
    }
    // In the table this mode without a boot mode fails with status 1 for want of the I/O FPGA.
    // With a boot mode present the answer is status 2, so the request is judged before the
    // hardware is looked at.
    Reply r = c.call([](auto *h) {
        vidl_card_reset q{};
        q.reset_mode = 6, q.boot_mode = 1;
        mark(q, VIDL_CARD_RESET_RESET_MODE_BIT);
        mark(q, VIDL_CARD_RESET_BOOT_MODE_BIT);
        return slotwarden_rack_card_reset(h, &q, nullptr);
    });
    EXPECT_EQ(2, r.rc);
    EXPECT_EQ("BIOS boot mode not supported for SYSTEM_RESET mode", r.text);
    // Reimaging the other cards stops at one that is busy.
    cards[5].flags |= SWD_CARD_FLAG_BIOS_BOOT_MODE;
    // Any non-null handle marks the card as busy; the card's own address is just a convenient one.
    // The chassis-wide mode reports this as status 1, while a direct request to the same busy card
    // further down gets status 2 with the same text.
    cards[5].pending_reset.client_hdl = &cards[5];
    r = reset(8, false, 0);
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("Already processing a RESET request, WARM_RESET operation not allowed at this moment", r.text);
    cards[5].flags &= ~uint32_t(SWD_CARD_FLAG_BIOS_BOOT_MODE);
    // A card busy with another request refuses; a request its machine cannot take is forgotten.
    cards[5].pending_reset.client_hdl = &cards[5];
    r = reset(2, true, 5);
    EXPECT_EQ(2, r.rc);
    EXPECT_EQ("Already processing a RESET request, WARM_RESET operation not allowed at this moment", r.text);
    cards[5].pending_reset = swd_pending_reset_req_t{};
    r = reset(2, true, 5);  // card 5 has no machine here
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("Failed to schedule async ev_warm_reset_req event to FSM", r.text);
    // The request is stored before it is handed to the card's machine, so a failed hand-over has
    // to clear it again. Otherwise the card would look busy to every later request.
    EXPECT_EQ(nullptr, cards[5].pending_reset.client_hdl);
}

TEST(RackService, MarginingOfARemoteCardNeedsItsDaemon) {
    Client c;
    ASSERT_TRUE(c.wait_connected());
    // An earlier test may have left a connection on card 5. It is dropped under its lock, so the
    // service finds no daemon to relay the read to and must answer at once instead of waiting.
    pthread_mutex_lock(&swd_cb.rack_capi_client_info_lock);
    cards[5].card_daemon_client = nullptr;
    pthread_mutex_unlock(&swd_cb.rack_capi_client_info_lock);
    Reply r = c.call([](auto *h) {
        vidl_dev_peek q{};
        q.slot = 5, q.address = 0x3C;
        mark(q, VIDL_DEV_PEEK_SLOT_BIT);
        mark(q, VIDL_DEV_PEEK_ADDRESS_BIT);
        return slotwarden_rack_get_vmarg_cfg(h, &q, nullptr);
    });
    EXPECT_EQ(10u, r.kind);
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("CAPI connection to remote slotwarden in 0/5 is not available for getting voltage margining config info", r.text);
}

// The relay always ends: with the card's answer, with its failure status, or after 10 s of silence;
// after each the card takes requests again.
TEST(RackService, RelayedMarginingEndsWithAnswerFailureOrTimeOut) {
    // card plays the daemon of slot 5 and tool asks for the read. The service finds card through
    // the connection that synced slot 5, sends it the request and passes its answer back to tool.
    Client card, tool;
    ASSERT_TRUE(card.wait_connected());
    ASSERT_TRUE(tool.wait_connected());
    ASSERT_EQ(0, sync(card, true, 5).rc);
    auto peek = [] (auto *h) {
        vidl_dev_peek q{};
        q.slot = 5, q.address = 0x3C;
        mark(q, VIDL_DEV_PEEK_SLOT_BIT);
        mark(q, VIDL_DEV_PEEK_ADDRESS_BIT);
        return slotwarden_rack_get_vmarg_cfg(h, &q, nullptr);
    };
    Reply r = tool.call(peek);
    EXPECT_EQ(0, r.rc) << r.text;
    EXPECT_EQ(0x1234u, r.count);

    // The card's call status of 5 reaches the tool as acknowledgement status 1 with the number in
    // the text.
    card.peek_answer = Client::PeekAnswer::Fail;
    r = tool.call(peek);
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("status = 5", r.text);

    card.peek_answer = Client::PeekAnswer::Silent;
    // From here the daemon's time moves only when the test advances it, so the time-out can be
    // checked without waiting ten seconds and cannot fire by itself on a slow machine.
    swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    const size_t before = tool.count();
    const int asked = card.peeks;
    tool.send(peek);
    for (int i = 0; i < 1000 && card.peeks == asked; i++) usleep(1000);
    EXPECT_GT(card.peeks, asked);
    // The card can read the request before the service has armed the relay's time-out: once the
    // service's loop has run something after the request, it has.
    on_service([] {});
    // 9900 ms is just short of the limit of 10000, so no reply may come. The further 200 ms make
    // 10100 and the time-out must fire. Waiting for the replies themselves still uses real time.
    swd_clock_advance_ms(9900);
    EXPECT_FALSE(tool.wait_more(before, 200));
    swd_clock_advance_ms(200);
    EXPECT_TRUE(tool.wait_more(before));
    // The clock mode belongs to the whole process, so it has to go back to real time before other
    // tests rely on timers.
    swd_clock_set_mode(SWD_CLOCK_REAL, 0);
    r = tool.at(before);
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("No answer from remote slotwarden in 0/5 within 10 seconds", r.text);
    card.peek_answer = Client::PeekAnswer::Ok;
    r = tool.call(peek);
    EXPECT_EQ(0, r.rc) << "the card is free again: " << r.text;
    EXPECT_NE(std::string::npos, rack_trace().find("No answer from remote slotwarden in 0/5 within 10 seconds"));
}

// A stored request is the whole record: what an earlier, early-answered request left never silences
// the new one's answer; a busy card's refusal goes into the text and the acknowledgement.
TEST(RackService, StoringAPendingResetReplacesTheWholeRecord) {
    // Earlier tests' clients may still be leaving on the service's loop, looking at this record.
    for (int i = 0; i < 500; i++) {
        int n = 1;
        on_service([&] { n = swd_rack_connected_clients(); });
        if (n == 0) break;
        usleep(10000);
    }
    swd_card_info_t &card = cards[5];
    char text[256] = "";
    // These two serve only as distinct addresses to use as client handles.
    int who = 0, other = 0;
    // Every field gets a value different from the one stored next, so anything left over would
    // show. The answered flag matters most: if it stayed 1, the new request would look as if it
    // had its reply already.
    card.pending_reset = swd_pending_reset_req_t{nullptr, 3, 4, 8, 1};  // answered, client gone
    vidl_swd_req_ack ack{};
    ASSERT_EQ(0, swd_store_pending_reset_req(&card, "POWER_ON", text, sizeof text, &ack, &who, 9, 5, 1));
    EXPECT_EQ(&who, card.pending_reset.client_hdl);
    EXPECT_EQ(9u, card.pending_reset.req_id);
    EXPECT_EQ(5u, card.pending_reset.reset_mode);
    EXPECT_EQ(1, card.pending_reset.boot_mode);
    EXPECT_EQ(0, card.pending_reset.answered);
    // On success the acknowledgement is left as it was, with no presence bit set.
    EXPECT_EQ(0, ack.present[0]);
    // A live client and a departed one must both keep the record taken, and the refused caller
    // must not replace either.
    for (void *busy : {static_cast<void *>(&who), SWD_RACK_CLIENT_GONE}) {
        card.pending_reset.client_hdl = busy;
        ack = vidl_swd_req_ack{};
        EXPECT_EQ(2, swd_store_pending_reset_req(&card, "COLD_RESET", text, sizeof text, &ack, &other, 10, 1, 8));
        EXPECT_EQ(busy, card.pending_reset.client_hdl);
        EXPECT_STREQ("Already processing a RESET request, COLD_RESET operation not allowed at this moment", text);
        EXPECT_EQ(2, ack.status);
        EXPECT_STREQ(text, ack.error_text);
    }
    card.pending_reset = swd_pending_reset_req_t{};
}

// A margining client that leaves before the card answers: the card's relay stays taken until the
// answer, which nobody gets (least of all the next client), then the card serves again.
TEST(RackService, AMarginingAnswerForAGoneClientIsDroppedNotHandedOn) {
    // Slot 5 may still be held by an earlier test's card client, and the sync below would then be
    // refused.
    wait_unsynced(5);
    Client card;
    ASSERT_TRUE(card.wait_connected());
    ASSERT_EQ(0, sync(card, true, 5).rc);
    card.peek_answer = Client::PeekAnswer::Silent;
    {
        Client gone;
        ASSERT_TRUE(gone.wait_connected());
        const int asked = card.peeks;
        gone.send(peek5);
        // The client must not leave until the card has the request in hand; otherwise there would
        // be no relay waiting for an answer when it goes.
        for (int i = 0; i < 1000 && card.peeks == asked; i++) usleep(1000);
        ASSERT_GT(card.peeks, asked);
    }
    for (int i = 0; i < 500; i++) {
        // The departure is handled on the service's loop some time after the destructor returns,
        // so the mark is polled for before the next client asks.
        void *waiting = nullptr;
        on_service([&] { waiting = cards[5].vmarg_client.client_hdl; });
        if (waiting == SWD_RACK_CLIENT_GONE) break;
        usleep(10000);
    }
    on_service([] { EXPECT_EQ(SWD_RACK_CLIENT_GONE, cards[5].vmarg_client.client_hdl); });
    Client next;
    ASSERT_TRUE(next.wait_connected());
    Reply r = next.call(peek5);
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("Already processing remote CAPI request for 0/5, requested voltage margining config operation not allowed "
              "at this moment",
              r.text);
    const size_t before = next.count();
    // The value differs from the 0x1234 of a normal answer, so a late reply handed to the wrong
    // client could not be mistaken for a proper one. The service must still accept this answer,
    // because it is what frees the card for the request below.
    card.answer_held(0x1337);
    for (int i = 0; i < 500 && rack_trace().find("answer dropped") == std::string::npos; i++) usleep(10000);
    EXPECT_NE(std::string::npos, rack_trace().find("0/5 - VMARG CAPI client disconnected before the answer, answer dropped"));
    EXPECT_FALSE(next.wait_more(before, 200)) << "the late answer went to the next client";
    card.peek_answer = Client::PeekAnswer::Ok;
    r = next.call(peek5);
    EXPECT_EQ(0, r.rc) << r.text;
    EXPECT_EQ(0x1234u, r.count);
    EXPECT_NE(std::string::npos, rack_trace().find("0/5 - Handling GET_VMARG_CFG CAPI for client "));
}

// What a card's daemon sends reaches this service's trace written out: its margining refusal and
// its PID cannot end a trace line and start a forged one.
TEST(RackService, CardTextsReachTheTraceWrittenOut) {
    wait_unsynced(5);
    Client card, tool;
    ASSERT_TRUE(card.wait_connected());
    ASSERT_TRUE(tool.wait_connected());
    ASSERT_EQ(0, sync(card, true, 5).rc);
    // The line break would start a new trace line, the escape character would reach a terminal
    // raw, and the 300 letters make the text long. The check below looks for just the first four
    // of them, so it does not depend on where the text is cut.
    card.refusal = "bad\n[RACK CAPI]: 0/5 - forged\x1b[2J" + std::string(300, 'A');
    card.peek_answer = Client::PeekAnswer::Refuse;
    EXPECT_EQ(1, tool.call(peek5).rc);
    card.peek_answer = Client::PeekAnswer::Ok;
    // The PID takes another path into the trace than the refusal does: the inventory check writes
    // it out when it does not accept the card.
    swd_card_info_t odd{};
    odd.slot = 6, odd.card_type = SWD_CARD_TYPE_LC;
    snprintf(odd.pid, sizeof odd.pid, "%s", "LC\n[RACK CAPI]: x\x7f");
    EXPECT_FALSE(swd_check_card_inventory(&odd));
    const std::string t = rack_trace();
    EXPECT_NE(std::string::npos, t.find("failure to peek at device address 0x3c (bad\\n[RACK CAPI]: 0/5 - forged\\x1b[2JAAAA"));
    // The backslashes are doubled, so the search is for a written-out \n, while the last \n is the
    // real end of the line. It shows that the PID's own line break did not end the line early.
    EXPECT_NE(std::string::npos, t.find("slot 6: board_type=0x0, PID=LC\\n[RACK CAPI]: x\\x7f\n"));
    EXPECT_EQ(std::string::npos, t.find("\n[RACK CAPI]: 0/5 - forged"));
    EXPECT_EQ(std::string::npos, t.find("\n[RACK CAPI]: x"));
}

// A peer speaks only for a card that is present, and never in place of the live connection of that
// card's own daemon.
TEST(RackService, SyncForAnAbsentCardOrAnotherPeersCardIsRefused) {
    swd_card_info_t &absent = cards[3];
    absent.slot = 3;
    snprintf(absent.location_name, sizeof absent.location_name, "0/3");
    pthread_mutex_init(&absent.reset_capi_lock, nullptr);
    pthread_mutex_init(&absent.vmarg_capi_lock, nullptr);
    // Slot 3 becomes valid without being marked present, so the sync gets past the validity check
    // and is refused for the missing card. The table is changed on the service's loop because the
    // service reads it there.
    on_service([] { db.slot[3].valid = 1, db.slot[3].card = &cards[3]; });
    wait_unsynced(5);
    wait_unsynced(29);
    Client owner, intruder, sc;
    ASSERT_TRUE(owner.wait_connected());
    ASSERT_TRUE(intruder.wait_connected());
    ASSERT_TRUE(sc.wait_connected());
    // The system controller says which cards are there.
    swd_cb.card_presence_map = 0;
    ASSERT_EQ(0, sync(sc, true, 29, "PQX-SC").rc);
    sc.send([](auto *h) {
        vidl_card_presence_map q{};
        // Bit 3 is left out of the map on purpose, while slots 5, 27 and 29 are reported as there.
        q.sender_slot = 29, q.presence_map = (1u << 5) | (1u << 27) | (1u << 29);
        mark(q, VIDL_CARD_PRESENCE_MAP_SENDER_SLOT_BIT);
        mark(q, VIDL_CARD_PRESENCE_MAP_PRESENCE_MAP_BIT);
        return slotwarden_rack_notify_card_presence_change(h, &q);
    });
    sc.call([](auto *h) { vidl_get_cardinfo q{}; return slotwarden_rack_get_cardinfo(h, &q, nullptr); });
    ASSERT_EQ((1u << 5) | (1u << 27) | (1u << 29), swd_cb.card_presence_map);
    Reply r = sync(intruder, true, 3, "PHANTOM");
    EXPECT_EQ(3, r.rc);
    EXPECT_EQ("Provided slot number has no card present", r.text);
    EXPECT_STRNE("PHANTOM", absent.pid);
    ASSERT_EQ(0, sync(owner, true, 5, "PQX-LC-36").rc);
    // The owner's connection is still up, so the second sync must be refused and the stored PID
    // kept. A refusal is bound to the connection and not to the slot: the owner may sync again
    // just below.
    r = sync(intruder, true, 5, "FORGED");
    EXPECT_EQ(3, r.rc);
    EXPECT_EQ("Card information of 0/5 is synced by another live connection", r.text);
    EXPECT_STREQ("PQX-LC-36", cards[5].pid);
    // The card's own daemon syncs again (after a role change, say) on its connection.
    EXPECT_EQ(0, sync(owner, true, 5, "PQX-LC-36").rc);
    EXPECT_NE(std::string::npos, rack_trace().find("refused for slot 5: Card information of 0/5 is synced by another"));
    // Takes slot 3 out of the table again, so later tests find it invalid as before.
    on_service([] {
        EXPECT_EQ(nullptr, cards[3].card_daemon_client);
        db.slot[3].valid = 0, db.slot[3].card = nullptr;
    });
    swd_cb.card_presence_map = 0;
}

// What the master and slave role actions do to the service, on the one thread they run on: a stop
// at once followed by a start, over and over; each start serves, and no ending thread undoes it.
TEST(RackService, RoleActionsStopAndStartTheServiceOnOneThread) {
    // The role handlers run on this loop, which stands in for the daemon's main thread, while the
    // test thread only watches and acts as a client.
    LoopThread main_thread("role-main");
    swd_cb.main_levm = main_thread.loop();
    swd_cb.node_ip_valid = 1;
    swd_cb.shutdown = 1;  // the slave role then leaves the rack-scope client alone
    swd_card_sm_data_t sm{};
    sm.card = &local_card_info;
    void *user = &sm;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        main_thread.run([&] { swd_fsm_ev_master_role_handler(&user); });
        // A second master action while the first start may still be under way must leave one
        // working service, not a second one or none.
        main_thread.run([&] { swd_fsm_ev_master_role_handler(&user); });
        ASSERT_TRUE(swd_rack_service_is_running());
        for (int i = 0; i < 1000 && !swd_rack_service_loop(); i++) usleep(10000);
        ASSERT_NE(nullptr, swd_rack_service_loop());
        Client c;
        ASSERT_TRUE(c.wait_connected());
        Reply r = c.call([](auto *h) { vidl_get_cardinfo q{}; return slotwarden_rack_get_cardinfo(h, &q, nullptr); });
        EXPECT_EQ(27u, r.slot);
        main_thread.run([&] { swd_fsm_ev_slave_role_handler(&user); });
        // The slave action only asks for the stop; the service's thread ends in its own time, so
        // this polls for up to 5 s.
        for (int i = 0; i < 500 && swd_rack_service_is_running(); i++) usleep(10000);
        EXPECT_FALSE(swd_rack_service_is_running());
        EXPECT_EQ(nullptr, swd_cb.rack_server_hdl);
    }
    // Later tests need a running service, so the last action is a master one. The shelf-manager
    // client is stopped on the loop it was run on, and main_levm is cleared, before main_thread
    // and its loop go out of scope.
    main_thread.run([&] { swd_fsm_ev_master_role_handler(&user); });
    main_thread.run([] { swd_shelfmgr_stop(); });
    swd_cb.shutdown = 0;
    swd_cb.main_levm = nullptr;
    ASSERT_TRUE(swd_rack_service_is_running());
    for (int i = 0; i < 1000 && !swd_rack_service_loop(); i++) usleep(10000);
    ASSERT_NE(nullptr, swd_rack_service_loop());
}

// Posts from other threads (the poll thread's presence hand-off, the main thread's parked answers)
// while the service stops and starts: each is run once or refused, never queued on a loop that is
// being destroyed (the sanitizer builds see such a post).
TEST(RackService, PostsWhileTheServiceStopsAndStartsRunOnceOrAreRefused) {
    // Static so that the captureless callback can reach it. Each post that returns 0 is counted in
    // accepted and each one that runs in ran, and the two must agree at the end.
    static std::atomic<long> ran{0};
    std::atomic<long> accepted{0};
    std::atomic<bool> done{false};
    auto poster = [&] {
        while (!done.load()) {
            if (swd_rack_service_post([](void *) { ran++; }, nullptr) == 0) accepted++;
            swd_rack_answer_parked_chassisinfo();
            sched_yield();
        }
    };
    std::thread a(poster), b(poster);
    bool stopped = true;
    // Ends early when a stop does not finish, instead of asserting, because the two threads must
    // be joined first: destroying a joinable std::thread terminates the program.
    for (int i = 0; i < 20 && stopped; i++) {
        slotwarden_rack_service_stop();
        for (int j = 0; j < 5000 && swd_rack_service_is_running(); j++) usleep(1000);
        stopped = !swd_rack_service_is_running();
        // The loop is gone between stop and start, so a post must be refused with 1 rather than
        // accepted and lost.
        EXPECT_EQ(1, swd_rack_service_post([](void *) {}, nullptr)) << "no loop once stopped";
        start_service();
    }
    done = true;
    a.join();
    b.join();
    ASSERT_TRUE(stopped);
    on_service([] {});  // runs after everything queued before it
    EXPECT_GT(accepted.load(), 0);
    EXPECT_EQ(accepted.load(), ran.load());
}

// Last: the stop answers nothing twice, and a new start serves again.
TEST(RackService, StopTwiceThenStartAgain) {
    slotwarden_rack_service_stop();
    // The second stop can arrive while the first is still in progress and must change nothing.
    slotwarden_rack_service_stop();
    for (int i = 0; i < 500 && swd_rack_service_is_running(); i++) usleep(10000);
    EXPECT_FALSE(swd_rack_service_is_running());
    EXPECT_EQ(nullptr, swd_cb.rack_server_hdl);
    start_service();
    Client c;
    ASSERT_TRUE(c.wait_connected());
    Reply r = c.call([](auto *h) { vidl_get_cardinfo q{}; return slotwarden_rack_get_cardinfo(h, &q, nullptr); });
    EXPECT_EQ(27u, r.slot);
}

// ---- The client side's handlers that change the card without answering -----------------------

namespace {
std::string main_trace() {
    std::string out(1 << 20, '\0');
    size_t n = vtrace_read_text(slotwarden_vtrace_main, out.data(), out.size());
    out.resize(std::min(n, out.size() - 1));
    return out;
}
} // namespace

// The handler is called directly, without a connection. The long PID is cut to 18 characters, and
// the version is built from two halves: major 3 gives 3 << 16 = 0x30000. The record starts with
// all ones, so an old minor half kept by mistake would show as 0x3FFFF.
TEST(RackClient, ChassisInformationKeepsEighteenPidCharactersAndAbsentVersionHalvesAreZero) {
    vidl_chassisinfo_msg m{};
    m.rec.pid = const_cast<char *>("PQX-7700-CHASSIS-AB-LONGER");
    mark(m.rec, VIDL_CHASSISINFO_PID_BIT);
    m.rec.hw_ver_major = 3;
    mark(m.rec, VIDL_CHASSISINFO_HW_VER_MAJOR_BIT);
    swd_chassis_info_t ch;
    swd_get_chassis_info(&ch);
    ch.hw_version = 0xFFFFFFFFu;
    swd_set_chassis_info(&ch);
    swd_rack_client_chassisinfo_cb(nullptr, &m, 1, 0, nullptr);
    EXPECT_STREQ("PQX-7700-CHASSIS-A", chassis_info.pid);
    EXPECT_EQ(0x30000u, chassis_info.hw_version);
    const uint32_t before = chassis_info.hw_version;
    swd_rack_client_chassisinfo_cb(nullptr, &m, 1, 5, nullptr);  // a failed reply changes nothing
    EXPECT_EQ(before, chassis_info.hw_version);
    EXPECT_NE(std::string::npos, main_trace().find("Failed to get chassis info, err: 5"));
}

TEST(RackClient, BiosBootModesTheCardCannotBootAreIgnored) {
    // The tests share the local card's record, so its type and flags are saved here and restored
    // at the end.
    const uint32_t type = local_card_info.card_type, flags = local_card_info.flags;
    vidl_bios_boot_mode_msg m{};
    mark(m.rec, VIDL_BIOS_BOOT_MODE_BOOT_MODE_BIT);
    local_card_info.card_type = SWD_CARD_TYPE_SC;
    m.rec.boot_mode = 1;
    swd_rack_client_set_bios_boot_mode_cb(nullptr, &m);
    EXPECT_NE(std::string::npos, main_trace().find("Local card not supporting BIOS boot modesetting"));
    local_card_info.card_type = SWD_CARD_TYPE_RP;
    local_card_info.flags = 0;
    // 0x80000001 tests the full width of the number: its low bits alone would read as 1. It is
    // traced as unsigned, which is what std::to_string gives for a uint32_t.
    for (uint32_t mode : {4u, 3u, 9u, 0x80000001u}) {
        m.rec.boot_mode = mode;
        swd_rack_client_set_bios_boot_mode_cb(nullptr, &m);
        EXPECT_NE(std::string::npos, main_trace().find("BIOS boot mode " + std::to_string(mode) + " not supported"));
    }
    EXPECT_EQ(std::string::npos, main_trace().find("Setting BIOS boot mode"));
    local_card_info.card_type = type, local_card_info.flags = flags;
}

// An unknown trigger rejects the whole message, so the presence map keeps its 0x20. A bad slot in
// one entry drops just that entry: slot 40 is traced, slot 5 after it is still recorded, and the
// new map is taken over.
TEST(RackClient, OirInformationWithAnUnknownTriggerOrSlotIsIgnored) {
    swd_cb.card_presence_map = 0x20;
    vidl_oir_info_msg m{};
    m.rec.trigger = 3;
    m.rec.presence_map = 0x1;
    swd_rack_client_oir_info_cb(nullptr, &m, 0, 0, nullptr);
    EXPECT_EQ(0x20u, swd_cb.card_presence_map);
    EXPECT_NE(std::string::npos, main_trace().find("Invalid trigger type of 3"));
    vidl_oir_info_entry entries[2] = {};
    entries[0].cardinfo.slot = 40;
    entries[1].cardinfo.slot = 5;
    entries[1].event = EV_STATE_CHANGE;
    entries[1].card_event = 7;
    mark(entries[1], VIDL_OIR_INFO_ENTRY_CARD_EVENT_BIT);
    m.rec.trigger = 2;
    m.rec.presence_map = 0x28000020u;
    m.rec.entries = entries;
    m.rec.entries_count = 2;
    swd_rack_client_oir_info_cb(nullptr, &m, 0, 0, nullptr);
    EXPECT_NE(std::string::npos, main_trace().find("Invalid slot of 40 received"));
    EXPECT_EQ(7u, cards[5].last_card_event.event);
    EXPECT_EQ(0x28000020u, swd_cb.card_presence_map);
}

// What the master sends a card reaches its trace written out: a refusal of its card information, the
// chassis PID and an OIR notice's text (kept written out: the card traces it, and hands it on as
// master).
TEST(RackClient, MasterTextsReachTheTraceWrittenOut) {
    // Each text carries a line break followed by something that looks like a real trace line.
    // Three handlers take it in by different fields, and each has to write it out before tracing
    // it.
    const char *hostile = "x\n[MAIN]: forged\x1b";
    vidl_swd_req_ack_msg ack{};
    ack.rec.status = 3;
    ack.rec.error_text = const_cast<char *>(hostile);
    swd_rack_client_sync_my_cardinfo_done_cb(nullptr, &ack, 1, 0, nullptr);
    vidl_chassisinfo_msg ch{};
    ch.rec.pid = const_cast<char *>("CH\r\n[MAIN]: forged");
    mark(ch.rec, VIDL_CHASSISINFO_PID_BIT);
    swd_rack_client_chassisinfo_cb(nullptr, &ch, 1, 0, nullptr);
    vidl_oir_info_entry entry{};
    entry.cardinfo.slot = 5;
    entry.event = EV_STATE_CHANGE;
    entry.text = const_cast<char *>(hostile);
    mark(entry, VIDL_OIR_INFO_ENTRY_TEXT_BIT);
    vidl_oir_info_msg oir{};
    oir.rec.trigger = 2;
    oir.rec.presence_map = 0x28000020u;
    oir.rec.entries = &entry;
    oir.rec.entries_count = 1;
    swd_rack_client_oir_info_cb(nullptr, &oir, 0, 0, nullptr);
    const std::string t = main_trace();
    EXPECT_NE(std::string::npos, t.find("Failure to sync my local cardinfo (x\\n[MAIN]: forged\\x1b)\n"));
    EXPECT_NE(std::string::npos, t.find("pid CH\\r\\n[MAIN]: forged, hw ver"));
    EXPECT_EQ(std::string::npos, t.find("\n[MAIN]: forged"));
    // The stored copy is already in its written-out form, so whoever uses it later must not expect
    // the original bytes.
    EXPECT_STREQ("x\\n[MAIN]: forged\\x1b", cards[5].last_card_event.text);
}

namespace {
// Counts overlapping matches too, since the search moves on by one character: "aa" is found twice
// in "aaa".
size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}
} // namespace

// The card's own rack-scope client against this master: a sync the master refuses (here the
// master's own slot, as the test process's card is the master) is sent again a second later, and
// no more once the client has stopped.
TEST(RackClient, ARefusedSyncIsSentAgainUntilTheClientStops) {
    const std::string sent = "[MAIN]: Sending sync_my_cardinfo message to master RP";
    const std::string refused = "Failure to sync my local cardinfo (Provided slot number not valid)";
    // The trace may already hold such lines, so the test counts from here and looks for two more
    // of each. Two refusals with two sends prove a retry, where one pair would just be the first
    // attempt.
    const size_t sent_before = occurrences(main_trace(), sent), refused_before = occurrences(main_trace(), refused);
    LoopThread card_main("card-main");
    card_main.run([&] { swd_rack_client_start(card_main.loop()); });
    bool retried = false;
    for (int i = 0; i < 400 && !retried; i++) {
        const std::string t = main_trace();
        retried = occurrences(t, sent) >= sent_before + 2 && occurrences(t, refused) >= refused_before + 2;
        if (!retried) usleep(10000);
    }
    EXPECT_TRUE(retried) << main_trace();
    card_main.run([] { swd_rack_client_stop(); });
    const size_t sent_at_stop = occurrences(main_trace(), sent);
    // 1.5 s is longer than the one second between attempts, so a retry still armed after the stop
    // would add a line here.
    usleep(1500000);  // past the next retry's time
    EXPECT_EQ(sent_at_stop, occurrences(main_trace(), sent));
}

// ---- Shelf-manager client --------------------------------------------------------------------

namespace {
std::string shelf_trace() {
    std::string out(1 << 20, '\0');
    size_t n = vtrace_read_text(slotwarden_vtrace_shelfmgr, out.data(), out.size());
    out.resize(std::min(n, out.size() - 1));
    return out;
}
} // namespace

TEST(ShelfManager, RequestsOnlyWhileConnectedAndForNodeIdLocations) {
    sm_drive_reset();
    LoopThread lt("sm-main");
    // Before the client is started a request is turned down with 22 and nothing is sent.
    EXPECT_EQ(22, swd_shelfmgr_req_card_graceful_shutdown(&cards[5], 9, "card shutdown due to ejector open condition"));
    EXPECT_EQ(0u, sm_drive_request_count());
    lt.run([&] { swd_shelfmgr_start(lt.loop()); });
    ASSERT_EQ(0, sm_drive_wait_connected(1, 5000));
    // Two separate waits: the driver sees the connection first, and the client learns of it later
    // through its own loop.
    for (int i = 0; i < 500 && !swd_shelfmgr_is_connected(); i++) usleep(10000);
    swd_card_info_t odd{};
    snprintf(odd.location_name, sizeof odd.location_name, "%s", "not a node");
    int rc = -1;
    lt.run([&] { rc = swd_shelfmgr_req_card_shutdown(&odd, 9, "x"); });
    // Being connected is not enough: a location that is no node id gets the same 22, and again no
    // request goes out.
    EXPECT_EQ(22, rc);
    EXPECT_EQ(0u, sm_drive_request_count());
    // The request itself succeeds with 0 because it was sent. The result of 5 set here comes back
    // afterwards and shows up only in the trace, which is why the test polls for it.
    sm_drive_set_result(1, 5, 0);
    lt.run([&] { rc = swd_shelfmgr_req_card_graceful_shutdown(&cards[5], 9, "card shutdown due to ejector open condition"); });
    EXPECT_EQ(0, rc);
    ASSERT_EQ(1u, sm_drive_request_count());
    sm_drive_request_t r{};
    ASSERT_EQ(0, sm_drive_request(0, &r));
    EXPECT_EQ(1, r.graceful);
    EXPECT_EQ(5u, r.req.slot_num);
    EXPECT_EQ(9u, r.req.reason_code);
    EXPECT_STREQ("slotwarden", r.req.requester_name);
    EXPECT_STREQ("0/RP0", r.req.requester_location);
    lt.run([] {});
    for (int i = 0; i < 500 && shelf_trace().find("status = 5") == std::string::npos; i++) usleep(10000);
    EXPECT_NE(std::string::npos,
              shelf_trace().find("0/5 - Failure returned by shelfmgr card graceful shutdown request, status = 5"));
    // A second start replaces the connection; a failed connect leaves none.
    lt.run([&] { swd_shelfmgr_start(lt.loop()); });
    EXPECT_NE(std::string::npos, shelf_trace().find("Disconnecting from shelfmgr CAPI service and destroying"));
    // The earlier connection is given up before the new connect is tried, so when that one fails
    // the client ends up with none, and requests are turned down again as they were before the
    // first start.
    sm_drive_fail_next("connect", 111);
    lt.run([&] { swd_shelfmgr_start(lt.loop()); });
    EXPECT_NE(std::string::npos, shelf_trace().find("Failed connecting to shelfmgr"));
    EXPECT_EQ(0, swd_shelfmgr_is_connected());
    lt.run([&] { rc = swd_shelfmgr_req_card_shutdown(&cards[5], 9, "x"); });
    EXPECT_EQ(22, rc);
    // Stopped on its own loop while lt still runs, because lt's destructor ends that loop.
    lt.run([] { swd_shelfmgr_stop(); });
}
