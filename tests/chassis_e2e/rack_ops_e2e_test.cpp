// Chassis-wide operations of the master's rack-scope service, asked for through the rack client stub
// library as a tool would, on the modular chassis whose line cards boot through POST-code scripts,
// run with reboots on a clock 20 times real time: the margining relay to a line card's daemon and
// back, the relay's time-out when that daemon does not answer, and the reimage of every other card
// (each warm-reset with the internal PXE boot mode and rebooting, the master left alone). One
// chassis serves the scenarios in order.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chassis_e2e.h"
#include "levm.h"
#include "slotwarden_rack_capi.h"
#include "swd_sim_chassis.h"

namespace {

using namespace chassis_e2e;

// The system controller takes no BIOS boot mode, so a reimage of every card but the master leaves it.
const int kReimaged[] = {1, 2, 5, 21, 28};
// The line cards boot for four minutes of chassis time, past the master's warm-reset overlap
// window, so they come back to CARD_READY; the others reboot at once and wait inside it.
const int kLineCards[] = {1, 2, 5};
constexpr uint32_t kInternalPxe = 1;
constexpr int kClockScale = 20;

template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }
template <typename R> bool has_bit(const R &r, unsigned bit) { return (r.present[bit / 8] >> (bit % 8)) & 1u; }

// What a reply carried, copied off the stub's loop.
struct Reply {
    bool got = false;
    int32_t status = -1;  // the stub's status (0: a reply arrived)
    int32_t ack = -1;     // the service's status
    std::string text;
    uint32_t slot = 0, mode = 0, boot = 0, address = 0, data = 0;
};

// A rack-scope client on its own event loop, found through the chassis's directory daemon.
class RackClient {
public:
    RackClient() {
        loop_ = levm_create("rack-ops-e2e", 0);
        if (!loop_ || slotwarden_rack_handle_create(&h_, loop_, this) != 0) return;
        slotwarden_rack_set_connect_callback(h_, [](slotwarden_rack_handle *h, int32_t st, void *) {
            self(h)->signal([&](RackClient &c) { c.connected_ = st == 0; });
        });
        slotwarden_rack_set_disconnect_callback(h_, [](slotwarden_rack_handle *h, int32_t, void *) {
            self(h)->signal([](RackClient &c) { c.connected_ = false; });
        });
        slotwarden_rack_set_card_reset_done_callback(
            h_, [](slotwarden_rack_handle *h, vidl_card_reset_done_msg *m, uint8_t, int32_t st, void *) {
                self(h)->signal([&](RackClient &c) {
                    c.reply_ = take(m ? &m->rec.ack : nullptr, st);
                    if (m) c.reply_.mode = m->rec.reset_mode, c.reply_.slot = m->rec.slot, c.reply_.boot = m->rec.boot_mode;
                });
            });
        slotwarden_rack_set_get_vmarg_cfg_done_callback(
            h_, [](slotwarden_rack_handle *h, vidl_dev_peek_done_msg *m, uint8_t, int32_t st, void *) {
                self(h)->signal([&](RackClient &c) {
                    c.reply_ = take(m ? &m->rec.ack : nullptr, st);
                    if (m) c.reply_.slot = m->rec.slot, c.reply_.address = m->rec.address, c.reply_.data = m->rec.data;
                });
            });
        slotwarden_rack_set_set_vmarg_cfg_done_callback(
            h_, [](slotwarden_rack_handle *h, vidl_dev_poke_done_msg *m, uint8_t, int32_t st, void *) {
                self(h)->signal([&](RackClient &c) {
                    c.reply_ = take(m ? &m->rec.ack : nullptr, st);
                    if (m) c.reply_.slot = m->rec.slot, c.reply_.address = m->rec.address, c.reply_.data = m->rec.data;
                });
            });
        if (slotwarden_rack_connect(h_, this) == -1) return;
        thread_ = std::thread([this] { levm_block(loop_); });
    }
    ~RackClient() {
        if (thread_.joinable()) {
            levm_exit_from_block(loop_, 0);
            thread_.join();
        }
        if (h_) slotwarden_rack_handle_destroy(h_);
        if (loop_) levm_destroy(loop_);
    }

    bool wait_connected(int seconds) { return wait_for(seconds, [this] { return connected_; }); }

    // One request, sent by send, and its reply (got false when none came within seconds).
    Reply ask(const std::function<int32_t(slotwarden_rack_handle *)> &send, int seconds) {
        {
            std::lock_guard g(mu_);
            reply_ = Reply{};
        }
        if (send(h_) != 0) return Reply{};
        wait_for(seconds, [this] { return reply_.got; });
        std::lock_guard g(mu_);
        return reply_;
    }

    Reply reset(uint32_t mode, int seconds = 30) {
        return ask([&](slotwarden_rack_handle *h) {
            vidl_card_reset req{};
            req.reset_mode = mode;
            mark(req, VIDL_CARD_RESET_RESET_MODE_BIT);
            return slotwarden_rack_card_reset(h, &req, nullptr);
        }, seconds);
    }
    Reply vmarg_get(uint32_t slot, uint32_t address, int seconds = 30) {
        return ask([&](slotwarden_rack_handle *h) {
            vidl_dev_peek req{};
            req.slot = slot, req.address = address;
            mark(req, VIDL_DEV_PEEK_SLOT_BIT);
            mark(req, VIDL_DEV_PEEK_ADDRESS_BIT);
            return slotwarden_rack_get_vmarg_cfg(h, &req, nullptr);
        }, seconds);
    }

private:
    static RackClient *self(slotwarden_rack_handle *h) { return static_cast<RackClient *>(slotwarden_rack_get_user_context(h)); }
    static Reply take(const vidl_swd_req_ack *ack, int32_t st) {
        Reply r;
        r.got = true;
        r.status = st;
        if (ack) {
            r.ack = ack->status;
            if (has_bit(*ack, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT) && ack->error_text) r.text = ack->error_text;
        }
        return r;
    }
    void signal(const std::function<void(RackClient &)> &fn) {
        std::lock_guard g(mu_);
        fn(*this);
        cv_.notify_all();
    }
    bool wait_for(int seconds, const std::function<bool()> &pred) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(seconds), pred);
    }

    levm_t *loop_ = nullptr;
    slotwarden_rack_handle *h_ = nullptr;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool connected_ = false;
    Reply reply_;
};

// One card's line of the chassis state.
struct SlotState {
    uint32_t resets = 0, last_op = 0, boot = 0;
};

class RackOpsE2e : public SharedChassis<RackOpsE2e> {
public:
    static constexpr int kWaitS = 60;

protected:
    static void SetUpTestSuite() {
        chassis_.start({"swd_rack_ops_e2e", "modular_reboot", {"--clock-scale", cat(kClockScale), "--reboot"}});
        // This process is the master's operator: its client reaches the service from the master's address.
        setenv("SWD_NODE_ADDR", card_address(kMaster).c_str(), 1);
    }

    // Every other card's daemon is the master's client and its machine there is at CARD_READY.
    static bool chassis_ready() {
        const std::string sm = ring(kMaster, "swd_sm_event"), capi = ring(kMaster, "swd_rack_capi");
        if (!every_ready(sm)) return false;
        for (int s : kRemote)
            if (!has(capi, sync_trace(s))) return false;
        return true;
    }
    static bool state(std::vector<SlotState> &out) {
        const swd_sim_state_t *st = nullptr;
        if (swd_sim_state_open_ro(cat(chassis_.root(), "/", SWD_SIM_STATE_FILE).c_str(), &st) != 0) return false;
        out.assign(SWD_SIM_SLOTS, SlotState{});
        for (int i = 0; i < SWD_SIM_SLOTS; i++)
            out[i] = SlotState{swd_sim_load(&st->slots[i].reset_count), swd_sim_load(&st->slots[i].last_op),
                               swd_sim_load(&st->slots[i].boot_mode)};
        swd_sim_state_close(st);
        return true;
    }
};

TEST_F(RackOpsE2e, MarginingRequestIsRelayedToTheLineCardAndAnswered) {
    ASSERT_TRUE(eventually(chassis_ready, 90)) << diag();
    RackClient client;
    ASSERT_TRUE(client.wait_connected(20));
    // The line card's own I/O FPGA answers: its revision word, not the master's.
    Reply r = client.vmarg_get(1, 0);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0, r.ack) << r.text;
    EXPECT_EQ(1u, r.slot);
    EXPECT_EQ(0u, r.address);
    EXPECT_EQ(0x20001u, r.data);
    r = client.vmarg_get(1, 4);
    EXPECT_EQ(0, r.ack) << r.text;
    EXPECT_EQ(0x1601000u, r.data);
    // The card's refusal comes back as the card gave it.
    r = client.vmarg_get(2, 0x7FFFFFF0u);
    ASSERT_TRUE(r.got);
    EXPECT_NE(0, r.ack);
    EXPECT_TRUE(has(r.text, "PCI memory read failed")) << r.text;
    EXPECT_TRUE(has(ring(kMaster, "swd_rack_capi"), "0/2 - failure to peek at device address 0x7ffffff0"));
}

TEST_F(RackOpsE2e, MarginingRelayToASilentDaemonTimesOut) {
    ASSERT_TRUE(eventually(chassis_ready, 90)) << diag();
    const int pid = daemon_pid(5);
    ASSERT_GT(pid, 0) << diag();
    RackClient client;
    ASSERT_TRUE(client.wait_connected(20));
    // Stopped, not gone: its connection stays up and the request reaches it, but nothing answers.
    // The relay's 10 s run on the master's clock, 20 times real time.
    ASSERT_EQ(0, kill(pid, SIGSTOP));
    const auto t0 = std::chrono::steady_clock::now();
    Reply r = client.vmarg_get(5, 0, 20);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(0, kill(pid, SIGCONT));
    ASSERT_TRUE(r.got);
    EXPECT_EQ(1, r.ack);
    EXPECT_EQ("No answer from remote slotwarden in 0/5 within 10 seconds", r.text);
    EXPECT_EQ(5u, r.slot);
    EXPECT_GE(waited, std::chrono::milliseconds(10000 / kClockScale - 100));
    // After the time-out the card takes requests again.
    r = client.vmarg_get(5, 0);
    EXPECT_EQ(0, r.ack) << r.text;
    EXPECT_EQ(0x20001u, r.data);
}

TEST_F(RackOpsE2e, ReimageWarmResetsEveryOtherCardWithTheInternalBootModeAndTheyReboot) {
    ASSERT_TRUE(eventually(chassis_ready, 90)) << diag();
    std::vector<SlotState> before, after;
    ASSERT_TRUE(state(before));
    int pids[32] = {};
    size_t ready_before[32] = {}, syncs_before[32] = {};
    for (int s : kReimaged) {
        pids[s] = daemon_pid(s);
        ready_before[s] = count(ring(kMaster, "swd_sm_event"), ready_trace(s));
        syncs_before[s] = count(ring(kMaster, "swd_rack_capi"), sync_trace(s));
    }
    const int master_pid = daemon_pid(kMaster);
    RackClient client;
    ASSERT_TRUE(client.wait_connected(20));
    Reply r = client.reset(8);
    ASSERT_TRUE(r.got) << diag();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0, r.ack) << r.text;
    EXPECT_EQ(8u, r.mode);
    // Every other card that boots through its BIOS goes through a warm reset with the internal PXE
    // boot mode, seen by the chassis; the master and the system controller stay as they were.
    EXPECT_TRUE(eventually([&] {
        if (!state(after)) return false;
        for (int s : kReimaged)
            if (after[s].resets <= before[s].resets || after[s].boot != kInternalPxe) return false;
        return true;
    }, 30)) << diag();
    for (int s : kReimaged) {
        EXPECT_GT(after[s].resets, before[s].resets) << "slot " << s;
        EXPECT_EQ(kInternalPxe, after[s].boot) << "slot " << s;
        EXPECT_EQ(uint32_t(SWD_SIM_OP_WARM), after[s].last_op) << "slot " << s;
        EXPECT_TRUE(has(ring(kMaster, "swd_sm_event"), cat("0/", s, " - Received ev_warm_reset_req"))) << "slot " << s;
    }
    for (int s : {kMaster, 29}) {
        EXPECT_EQ(before[s].resets, after[s].resets) << "slot " << s;
        EXPECT_EQ(before[s].boot, after[s].boot) << "slot " << s;
    }
    // Each reset card's processor reboots: a new daemon, which syncs its card information again;
    // the line cards, whose boot outlasts the master's overlap window, are taken back to CARD_READY.
    for (int s : kReimaged)
        EXPECT_TRUE(eventually([&] {
            return daemon_pid(s) != pids[s] && count(ring(kMaster, "swd_rack_capi"), sync_trace(s)) > syncs_before[s];
        }, 40)) << "slot " << s << "\n" << diag();
    for (int s : kLineCards)
        EXPECT_TRUE(eventually([&] {
            return count(ring(kMaster, "swd_sm_event"), ready_trace(s)) > ready_before[s];
        }, 40)) << "slot " << s;
    EXPECT_EQ(master_pid, daemon_pid(kMaster)) << diag();
    EXPECT_FALSE(has(diag(), "card 27: warm-reset")) << diag();
}

}  // namespace
