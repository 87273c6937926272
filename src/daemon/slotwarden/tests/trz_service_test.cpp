// The trust-anchor access service on its own thread, served over the real transport to a client of
// the service's client stubs on another thread, with recording hardware-abstraction slots 57 to 60
// in the card's table: every request answered, every refusal with its status.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../platform/ipc/tests/loop_fixture.h"
#include "pqx7700_trz_srv_plugin_capi.h"
#include "swd_daemon.h"
#include "swd_hal.h"
#include "swd_trace.h"
#include "swd_trz_service.h"
#include "vtrace.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the slots were asked and what they answer.
struct Slots {
    // Set by a test before it sends and returned by whichever fake then runs. The cases expect a
    // nonzero value to come back as the answer's status, 110 from a failed reset for example.
    int rc = 0;
    uint16_t got = 0xFFFF;  // the mailbox read's count; 0xFFFF: the asked length
    // Counted on entry by all four fakes, so 0 after a request shows that it was refused before
    // the table was used.
    int calls = 0;
    // The fakes write this struct while a request is served and the test thread reads it without a
    // lock. That holds only because a test touches it when no request is in flight. The platform
    // read alone fills a and b; len is the mailbox's write length, and rlen its read length.
    uint32_t a = 0, b = 0, len = 0, rlen = 0;
    Bytes data;
    // Stays null after a mailbox read, because that slot's signature has no card argument.
    swd_card_info_t *card = nullptr;
} trz_slots;

// A byte that follows from its offset alone, modulo 256: offsets 0, 1 and 2 give 1, 14 and 27, and
// offset 20 gives 5 (261 - 256). A shifted or truncated answer therefore shows.
uint8_t pattern(size_t i) { return uint8_t(i * 13 + 1); }

int fake_reset(char *, uint32_t, swd_card_info_t *card) {
    trz_slots.calls++;
    trz_slots.card = card;
    return trz_slots.rc;
}
int fake_read(uint32_t a, uint32_t b, swd_card_info_t *card, uint8_t *buf, uint16_t len, uint16_t *got) {
    trz_slots.calls++;
    trz_slots.a = a, trz_slots.b = b, trz_slots.len = len, trz_slots.card = card;
    // The buffer is filled even when a failure is scripted, while the count then goes to 0. The
    // failed-read case expects an answer without data, so these bytes must not leak into it.
    for (size_t i = 0; i < len; i++) buf[i] = pattern(i);
    *got = trz_slots.rc ? 0 : len;
    return trz_slots.rc;
}
int fake_write(char *, uint32_t, swd_card_info_t *card, const uint8_t *data, uint16_t len) {
    trz_slots.calls++;
    trz_slots.len = len, trz_slots.card = card;
    trz_slots.data.assign(data, data + len);
    return trz_slots.rc;
}
// Result and count are scripted independently here, unlike in the platform read: rc 1 with got 12
// plays a chip that reports a code and still delivers 12 of 16 bytes. A scripted count must not
// exceed rlen, because the loop writes that many bytes to rbuf.
int fake_mbx_read(char *, uint32_t, uint16_t wlen, const uint8_t *wdata, uint16_t rlen, uint8_t *rbuf, uint16_t *got) {
    trz_slots.calls++;
    trz_slots.len = wlen, trz_slots.rlen = rlen;
    trz_slots.data.assign(wdata, wdata + wlen);
    *got = trz_slots.got == 0xFFFF ? rlen : trz_slots.got;
    for (size_t i = 0; i < *got; i++) rbuf[i] = pattern(i);
    return trz_slots.rc;
}

// swd_hal points here for the whole run. Cases null single entries after the service has started,
// so they depend on it consulting the table for each request.
swd_hal_vft_t trz_hal{};

// Undoes a case that nulled an entry. The table holds untyped pointers, so the compiler cannot
// check these signatures: a fake whose parameters drift from the slot's real type still builds and
// then misbehaves when called.
void full_table() {
    trz_hal.hal_trz_reset_device = reinterpret_cast<void *>(fake_reset);
    trz_hal.hal_trz_platform_read = reinterpret_cast<void *>(fake_read);
    trz_hal.hal_trz_platform_write = reinterpret_cast<void *>(fake_write);
    trz_hal.hal_trz_mailbox_read = reinterpret_cast<void *>(fake_mbx_read);
}

// Marks an optional request field as present. The low three bits of the index choose the bit and
// the rest the byte: index 10 sets mask 0x04 in present[1].
template <typename R> void set_bit(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }

struct Answer {
    int kind = 0;  // 1 write, 2 read, 3 reset, 4 mailbox read
    uint8_t last = 0;
    // Starts at -1 so that an Answer no callback filled cannot pass for a success.
    int32_t status = -1;
    // Filled by the reset reply alone, which carries its code here as well as in status; the table
    // test requires the two to agree.
    int32_t rc = 0;
    uint32_t len = 0;
    Bytes data;
};

// Sets what a callback knows even without a message. The callbacks add the payload only if the
// message pointer is not null, so a bare status leaves len 0 and data empty.
Answer answer_of(int kind, uint8_t last, int32_t status) {
    Answer a;
    a.kind = kind, a.last = last, a.status = status;
    return a;
}

// A client of the service on a loop thread of its own, recording every answer.
class TrzClient {
public:
    // Creates the handle, installs the callbacks and connects, all on the loop's thread.
    // Connecting comes last so that no event can arrive before its callback is in place. The
    // connection may still be pending when the constructor returns, which is why the fixture calls
    // wait_connected.
    TrzClient() : lt_("trz-client") {
        lt_.run([this] {
            // A failing ASSERT leaves only this lambda, not the constructor; the failure then
            // shows a second time when wait_connected runs out of time.
            ASSERT_EQ(0, pqx7700_trz_srv_plugin_handle_create(&h_, lt_.loop(), nullptr));
            // The callbacks capture nothing, so that they convert to plain function pointers;
            // self() finds the object through this context.
            pqx7700_trz_srv_plugin_set_user_context(h_, this);
            pqx7700_trz_srv_plugin_set_connect_callback(h_, [](pqx7700_trz_srv_plugin_handle *h, int32_t st, void *) {
                self(h)->note([&](TrzClient &c) { c.connected_ = st == 0; });
            });
            pqx7700_trz_srv_plugin_set_write_resp_callback(
                h_, [](pqx7700_trz_srv_plugin_handle *h, vidl_pqx7700_trz_srv_plugin_write_resp_msg *m, uint8_t last,
                       int32_t st, void *) {
                    Answer a = answer_of(1, last, st);
                    if (m) a.len = m->rec.write_len;
                    self(h)->add(a);
                });
            pqx7700_trz_srv_plugin_set_read_resp_callback(
                h_, [](pqx7700_trz_srv_plugin_handle *h, vidl_pqx7700_trz_srv_plugin_read_resp_msg *m, uint8_t last,
                       int32_t st, void *) {
                    Answer a = answer_of(2, last, st);
                    // The bytes are copied because the test thread looks at them after this
                    // callback has returned.
                    if (m) a.len = m->rec.read_len, a.data.assign(m->rec.data, m->rec.data + m->rec.data_size);
                    self(h)->add(a);
                });
            pqx7700_trz_srv_plugin_set_reset_resp_callback(
                h_, [](pqx7700_trz_srv_plugin_handle *h, vidl_pqx7700_trz_srv_plugin_reset_resp_msg *m, uint8_t last,
                       int32_t st, void *) {
                    Answer a = answer_of(3, last, st);
                    if (m) a.rc = m->rec.rc;
                    self(h)->add(a);
                });
            pqx7700_trz_srv_plugin_set_mbx_read_resp_callback(
                h_, [](pqx7700_trz_srv_plugin_handle *h, vidl_pqx7700_trz_srv_plugin_mbx_read_resp_msg *m,
                       uint8_t last, int32_t st, void *) {
                    Answer a = answer_of(4, last, st);
                    if (m) a.len = m->rec.read_len, a.data.assign(m->rec.data, m->rec.data + m->rec.data_size);
                    self(h)->add(a);
                });
            vidl_vipc_endpoint ep{};
            ASSERT_EQ(0, swd_trz_service_endpoint(&ep));
            ASSERT_EQ(0, pqx7700_trz_srv_plugin_connect_with_endpoint(h_, &ep, nullptr));
        });
    }
    ~TrzClient() {
        // Must run before the members go. They are destroyed in reverse order, so answers_, cv_
        // and mu_ disappear while lt_ still has its thread, and a late callback would use dead
        // members.
        lt_.run([this] { pqx7700_trz_srv_plugin_handle_destroy(h_); });
    }
    bool wait_connected() { return wait([this] { return connected_; }); }
    // Sends on the client's loop; the answer, or kind 0 when none came.
    Answer call(const std::function<int32_t(pqx7700_trz_srv_plugin_handle *)> &send) {
        size_t before;
        {
            std::lock_guard<std::mutex> g(mu_);
            // Taken before sending, so a reply that beats the wait still counts: with 2 answers
            // recorded, the wait ends at 3 and the reply is answers_[2]. Replies are matched by
            // position alone, so only one request may be outstanding.
            before = answers_.size();
        }
        int32_t rc = -1;
        lt_.run([&] { rc = send(h_); });
        EXPECT_EQ(0, rc);
        // The result can be dropped because the size is tested again under the lock below; a
        // timeout ends in the default Answer.
        wait([&] { return answers_.size() > before; });
        std::lock_guard<std::mutex> g(mu_);
        return answers_.size() > before ? answers_[before] : Answer{};
    }
    // The announced length is separate from the data's real size, so cases can make them disagree.
    // Empty data leaves the field absent instead of sending it with size 0.
    Answer write(uint32_t len, const Bytes &data) {
        return call([&](auto *h) {
            vidl_pqx7700_trz_srv_plugin_write_req q{};
            q.write_len = len;
            set_bit(q, VIDL_PQX7700_TRZ_SRV_PLUGIN_WRITE_REQ_WRITE_LEN_BIT);
            if (!data.empty()) {
                q.data = const_cast<uint8_t *>(data.data()), q.data_size = data.size();
                set_bit(q, VIDL_PQX7700_TRZ_SRV_PLUGIN_WRITE_REQ_DATA_BIT);
            }
            return pqx7700_trz_srv_plugin_write_req(h, &q, nullptr);
        });
    }
    Answer read(uint32_t len, uint32_t a = 0, uint32_t b = 0) {
        return call([&](auto *h) {
            vidl_pqx7700_trz_srv_plugin_read_req q{};
            // All three fields are marked present below even when they are 0, so a read of 0 sends
            // an explicit zero and not a missing length.
            q.read_len = len, q.read_param1 = a, q.read_param2 = b;
            for (unsigned bit : {VIDL_PQX7700_TRZ_SRV_PLUGIN_READ_REQ_READ_LEN_BIT,
                                 VIDL_PQX7700_TRZ_SRV_PLUGIN_READ_REQ_READ_PARAM1_BIT,
                                 VIDL_PQX7700_TRZ_SRV_PLUGIN_READ_REQ_READ_PARAM2_BIT})
                set_bit(q, bit);
            return pqx7700_trz_srv_plugin_read_req(h, &q, nullptr);
        });
    }
    Answer reset() {
        return call([](auto *h) {
            vidl_pqx7700_trz_srv_plugin_reset_req q{};
            return pqx7700_trz_srv_plugin_reset_req(h, &q, nullptr);
        });
    }
    Answer mbx_read(uint32_t wlen, const Bytes &data, uint32_t rlen) {
        return call([&](auto *h) {
            vidl_pqx7700_trz_srv_plugin_mbx_read_req q{};
            // The two times are fixed, since the fake records neither and no test checks them.
            q.write_len = wlen, q.read_len = rlen, q.min_time = 1, q.max_time = 2;
            for (unsigned bit : {VIDL_PQX7700_TRZ_SRV_PLUGIN_MBX_READ_REQ_WRITE_LEN_BIT,
                                 VIDL_PQX7700_TRZ_SRV_PLUGIN_MBX_READ_REQ_READ_LEN_BIT,
                                 VIDL_PQX7700_TRZ_SRV_PLUGIN_MBX_READ_REQ_MIN_TIME_BIT,
                                 VIDL_PQX7700_TRZ_SRV_PLUGIN_MBX_READ_REQ_MAX_TIME_BIT})
                set_bit(q, bit);
            if (!data.empty()) {
                q.data = const_cast<uint8_t *>(data.data()), q.data_size = data.size();
                set_bit(q, VIDL_PQX7700_TRZ_SRV_PLUGIN_MBX_READ_REQ_DATA_BIT);
            }
            return pqx7700_trz_srv_plugin_mbx_read_req(h, &q, nullptr);
        });
    }

private:
    static TrzClient *self(pqx7700_trz_srv_plugin_handle *h) {
        return static_cast<TrzClient *>(pqx7700_trz_srv_plugin_get_user_context(h));
    }
    template <typename F> void note(F f) {
        // The change and the wake-up both happen under mu_, so a waiter cannot miss a change
        // between testing its predicate and going to sleep.
        std::lock_guard<std::mutex> g(mu_);
        f(*this);
        cv_.notify_all();
    }
    void add(const Answer &a) {
        note([&](TrzClient &c) { c.answers_.push_back(a); });
    }
    // Predicates run with mu_ held and so must not lock it themselves. False means the condition
    // was still unmet after 10 seconds. Calling this on the loop's thread would block the very
    // callbacks it waits for.
    template <typename P> bool wait(P pred) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(10), pred);
    }
    ipc_test::LoopThread lt_;
    // Used only inside lt_.run, hence on the loop's thread, and so needs no lock.
    pqx7700_trz_srv_plugin_handle *h_ = nullptr;
    // Guards connected_ and answers_, which the loop's thread writes and the test thread reads.
    std::mutex mu_;
    std::condition_variable cv_;
    bool connected_ = false;
    std::vector<Answer> answers_;
};

// Set up once for the whole process: the simulated card, the environment, the trace buffers and
// the daemon's globals come first, and the service starts last because it works from them. It then
// serves every test; TearDown removes just the directory.
class TrzEnv : public ::testing::Environment {
public:
    void SetUp() override {
        // An array and not a literal pointer, because mkdtemp writes the final name into it.
        char tmpl[] = "/tmp/swd_trz_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        top_ = tmpl;
        ASSERT_EQ(0, system((std::string(SWD_SIM_TOOL) + " create " + top_ + "/c --scenario modular >/dev/null").c_str()));
        const std::string card = top_ + "/c/slot1";
        // The environment is changed before the service's thread exists, as setenv races with a
        // getenv on another thread.
        setenv("SWD_SIM_ROOT", card.c_str(), 1);
        setenv("SWD_RUN_DIR", (card + "/run").c_str(), 1);
        unsetenv("SWD_CLOCK_SCALE");  // the stubs' handshake deadlines run on real time here
        ASSERT_EQ(0, swd_create_trace_buffers());
        local_card_info.slot = 1;
        local_card_info.card_type = SWD_CARD_TYPE_LC;
        swd_cb.node_ip_addr = 0x7F000001;
        full_table();
        swd_hal = &trz_hal;
        ferrowel_ds_set_in_process(1);
        ASSERT_EQ(0, swd_trz_service_start());
        // The loop may not exist yet when the start returns. This polls up to 1000 times at 10 ms,
        // about 10 seconds, and the ASSERT below reports a timeout.
        for (int i = 0; i < 1000 && !swd_trz_service_loop(); i++) usleep(10000);
        ASSERT_NE(nullptr, swd_trz_service_loop());
    }
    void TearDown() override { (void)!system(("rm -rf '" + top_ + "'").c_str()); }
    std::string top_;
};
// Static initialisation registers the environment before the tests run, so no main is needed here.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment *const trz_env = ::testing::AddGlobalTestEnvironment(new TrzEnv);

std::string trz_trace() {
    std::string out(1 << 20, '\0');
    size_t n = vtrace_read_text(slotwarden_vtrace_trz_capi, out.data(), out.size());
    // The reported size is capped in case it reaches or passes the buffer's: of 1048576 bytes at
    // most 1048575 are kept.
    out.resize(std::min(n, out.size() - 1));
    return out;
}

class TrzService : public ::testing::Test {
protected:
    void SetUp() override {
        // Slots, table and flag are reset before each test because they are globals. The client is
        // a member, so it is already connecting by now; the wait comes last.
        trz_slots = Slots{};
        full_table();
        swd_atomic_store_u8(&swd_cb.shutdown, 0);
        ASSERT_TRUE(client_.wait_connected());
    }
    void TearDown() override { swd_atomic_store_u8(&swd_cb.shutdown, 0); }
    TrzClient client_;
};

// One request and what must come of it: the answer's status and length, and whether the slot ran.
struct RequestCase {
    const char *what;
    std::function<Answer(TrzClient &)> send;
    std::function<void()> script;  // slots and table before the request
    int32_t status;
    uint32_t len;
    bool slot_called;
};

TEST_F(TrzService, EveryRequestIsAnsweredWithItsStatus) {
    const Bytes eight(8, 0x42), four(4, 0x17);
    // Rows sit on both sides of each limit: 65535 and 70000 for writes, 1000 and 1001 for reads,
    // 2048 and 2049 for the mailbox. Cut to 16 bits, 70000 would be 4464, a length its data
    // covers, so that row fails if the check comes after the narrowing.
    const RequestCase cases[] = {
        {"reset", [](TrzClient &c) { return c.reset(); }, [] {}, 0, 0, true},
        {"failed reset: the code", [](TrzClient &c) { return c.reset(); }, [] { trz_slots.rc = 110; }, 110, 0, true},
        {"reset without slot 57", [](TrzClient &c) { return c.reset(); },
         [] { trz_hal.hal_trz_reset_device = nullptr; }, SWD_TRZ_ST_NOTSUP, 0, false},
        {"write of 8", [&](TrzClient &c) { return c.write(8, eight); }, [] {}, 0, 8, true},
        {"write of 0", [&](TrzClient &c) { return c.write(0, eight); }, [] {}, 22, 0, false},
        {"write without data", [](TrzClient &c) { return c.write(8, {}); }, [] {}, 22, 0, false},
        {"write longer than its data", [&](TrzClient &c) { return c.write(9, eight); }, [] {}, 22, 0, false},
        {"write of 70000 (no 16-bit cut)", [](TrzClient &c) { return c.write(70000, Bytes(70000, 1)); }, [] {}, 22, 0, false},
        {"write of 65535", [](TrzClient &c) { return c.write(65535, Bytes(65535, 1)); }, [] {}, 0, 65535, true},
        {"failed write", [&](TrzClient &c) { return c.write(8, eight); }, [] { trz_slots.rc = 16; }, 16, 0, true},
        {"read of 1000", [](TrzClient &c) { return c.read(1000); }, [] {}, 0, 1000, true},
        {"read of 1001", [](TrzClient &c) { return c.read(1001); }, [] {}, 22, 0, false},
        {"read of 0", [](TrzClient &c) { return c.read(0); }, [] {}, 22, 0, false},
        {"read, chip never answers", [](TrzClient &c) { return c.read(16); }, [] { trz_slots.rc = 16; }, 16, 0, true},
        {"read on a hybrid card (slot 58 NULL)", [](TrzClient &c) { return c.read(16); },
         [] { trz_hal.hal_trz_platform_read = nullptr; }, SWD_TRZ_ST_NOTSUP, 0, false},
        {"mailbox write length 3", [&](TrzClient &c) { return c.mbx_read(3, four, 16); }, [] {}, 22, 0, false},
        {"mailbox write length beyond its bytes", [&](TrzClient &c) { return c.mbx_read(8, four, 16); }, [] {}, 22, 0, false},
        {"mailbox without bytes", [](TrzClient &c) { return c.mbx_read(4, {}, 16); }, [] {}, 22, 0, false},
        {"mailbox read of 2048", [&](TrzClient &c) { return c.mbx_read(4, four, 2048); }, [] {}, 0, 2048, true},
        {"mailbox read of 2049", [&](TrzClient &c) { return c.mbx_read(4, four, 2049); }, [] {}, 22, 0, false},
        {"mailbox read of 0", [&](TrzClient &c) { return c.mbx_read(4, four, 0); }, [] {}, 22, 0, false},
        {"mailbox answered short", [&](TrzClient &c) { return c.mbx_read(4, four, 16); },
         [] { trz_slots.rc = 1, trz_slots.got = 12; }, 1, 12, true},
        {"mailbox on a modular RP (slot 60 NULL)", [&](TrzClient &c) { return c.mbx_read(4, four, 16); },
         [] { trz_hal.hal_trz_mailbox_read = nullptr; }, SWD_TRZ_ST_NOTSUP, 0, false},
    };
    for (const RequestCase &k : cases) {
        // SetUp runs once for the whole table, so each row restores the defaults itself. The
        // script must come afterwards or its changes would be wiped.
        trz_slots = Slots{};
        full_table();
        k.script();
        const Answer a = k.send(client_);
        EXPECT_NE(0, a.kind) << k.what << ": no answer";
        EXPECT_EQ(1, a.last) << k.what;
        EXPECT_EQ(k.status, a.status) << k.what;
        EXPECT_EQ(k.len, a.len) << k.what;
        if (a.kind == 2 || a.kind == 4) {
            EXPECT_EQ(a.len, a.data.size()) << k.what;
        }
        if (a.kind == 3) {
            EXPECT_EQ(k.status, a.rc) << k.what;
        }
        // An exact count: a refusal that still reached the slot would show as 1, and a repeated
        // operation as 2.
        EXPECT_EQ(k.slot_called ? 1 : 0, trz_slots.calls) << k.what;
        if (k.slot_called && a.kind != 4) {
            EXPECT_EQ(&local_card_info, trz_slots.card) << k.what;
        }
    }
}

TEST_F(TrzService, RequestsReachTheSlotsAsSent) {
    // The two parameters differ, so a service that swapped them would be caught.
    Answer a = client_.read(5, 0x11223344, 0x55667788);
    EXPECT_EQ(0x11223344u, trz_slots.a);
    EXPECT_EQ(0x55667788u, trz_slots.b);
    EXPECT_EQ(5u, trz_slots.len);
    EXPECT_EQ((Bytes{pattern(0), pattern(1), pattern(2), pattern(3), pattern(4)}), a.data);
    // Only the announced bytes of a longer request go to the chip.
    a = client_.write(3, Bytes{1, 2, 3, 4, 5});
    EXPECT_EQ(0, a.status);
    EXPECT_EQ((Bytes{1, 2, 3}), trz_slots.data);
    a = client_.mbx_read(4, Bytes{9, 8, 7, 6, 5}, 3);
    EXPECT_EQ((Bytes{9, 8, 7, 6}), trz_slots.data);
    EXPECT_EQ(3u, trz_slots.rlen);
    EXPECT_EQ((Bytes{pattern(0), pattern(1), pattern(2)}), a.data);
}

TEST_F(TrzService, DuringShutdownOnlyResetsArePerformed) {
    // Stored atomically because the service's thread reads the flag while this one sets it.
    swd_atomic_store_u8(&swd_cb.shutdown, 1);
    EXPECT_EQ(SWD_TRZ_ST_SHUTDOWN, client_.write(4, Bytes(4, 1)).status);
    EXPECT_EQ(SWD_TRZ_ST_SHUTDOWN, client_.read(4).status);
    EXPECT_EQ(SWD_TRZ_ST_SHUTDOWN, client_.mbx_read(4, Bytes(4, 1), 4).status);
    EXPECT_EQ(0, trz_slots.calls);
    const Answer r = client_.reset();
    EXPECT_EQ(3, r.kind);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(1, trz_slots.calls);
    const std::string t = trz_trace();
    EXPECT_NE(std::string::npos, t.find("Not performing TRZ write operation as VM / card shutdown is in progress."));
    EXPECT_NE(std::string::npos, t.find("Not performing TRZ Mailbox read operation as VM / card shutdown"));
}

// Counts this process's threads by kernel name, one directory per thread. Linux keeps at most 15
// characters, so a longer name would never match. A thread that ends during the scan yields an
// empty name and is not counted; -1 means the directory could not be opened.
int threads_named(const char *name) {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(f, comm);
        n += comm == name;
    }
    closedir(d);
    return n;
}

TEST_F(TrzService, StartedOnceHoweverOftenAsked) {
    levm_t *loop = swd_trz_service_loop();
    for (int i = 0; i < 3; i++) EXPECT_EQ(0, swd_trz_service_start());
    // Gives a wrongly started second thread time to name itself and write its trace line before
    // both are counted.
    usleep(100000);
    EXPECT_EQ(loop, swd_trz_service_loop());
    EXPECT_EQ(1, threads_named("TRZ CAPI"));
    const std::string t = trz_trace();
    size_t activated = 0;
    // Each search resumes one past the last hit. The start-up in TrzEnv wrote the one line
    // expected here, so the buffer must still hold it.
    for (size_t p = t.find("Slotwarden TRZ Srvc CAPI Server Activated"); p != std::string::npos;
         p = t.find("Slotwarden TRZ Srvc CAPI Server Activated", p + 1))
        activated++;
    EXPECT_EQ(1u, activated);
    EXPECT_NE(std::string::npos, t.find("swd_trz_connect_cb, client"));
}

} // namespace
