// The real program under `swd_sim run` on a one-card chassis: this test process is a node-scope
// client of the card's daemon, and `swd_sim fault` raises an interrupt its thread sees.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../../../sim/tests/chassis_run.h"

#include "../../../../platform/ipc/tests/loop_fixture.h"
#include "slotwarden_node_capi.h"

using ipc_test::LoopThread;

namespace {

using chassis_run::eventually;
using chassis_run::slurp;

// The bit number picks byte bit / 8 and then a bit within it, so bit 10 sets mask 0x04 in
// present[1]. OR-ing keeps the marks made earlier on the same request; the bit must lie inside the
// present array.
template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }

// What the client heard, by reply kind.
struct Heard {
    // Guards the fields below: callbacks write them on the loop thread while the test thread waits
    // and reads.
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
    // The starting values fail the checks made later, so a reply that did not arrive cannot pass
    // as a good one. A callback given a null message stores 0xFFFE in the slot fields, which tells
    // an empty reply from no reply.
    uint32_t card_slot = 0xFFFF, peek_data = 0, reset_rc = 0xFFFF, arb_slot = 0xFFFF, poke_data = 0;
    int32_t peek_rc = -1, unreg_rc = -1, poke_rc = -1, upgrade_rc = -1;
    std::string reset_text;
    // Counted even when the message is null, so an empty reply ends the wait and shows up in the
    // field checks. The connect callback does not count.
    int replies = 0;
    // The predicate runs with mu held, so it may read the fields directly but must not lock mu
    // itself. After 20 seconds the result is whatever the predicate then says.
    template <typename P> bool wait(P pred) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20), pred);
    }
} heard;

class ChassisE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/swd_e2e_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        top_ = tmpl;
        root_ = top_ + "/chassis";
        const std::string scn = top_ + "/one.scn";
        // The temporary stream is closed at the end of this statement, so the scenario is complete
        // on disk before the tool reads it.
        std::ofstream(scn) << "name one\nplatform brenik\n"
                              "card 27 RP board=0x6981 fpga_id=0x1573247 rev=0x0001000A devid=0x100 bar=0x10000000 "
                              "bar3=0x30000000\n"
                              "uio 27 0xa0000000 0x1000 DB-IOFPGA\n";
        ASSERT_EQ(0, system((std::string(SWD_SIM_TOOL) + " create " + root_ + " --scenario-file " + scn + " >/dev/null").c_str()));
        // A test may shape the card (the launcher hands its environment to the daemons).
        if (const char *hal = getenv("E2E_TEST_HAL")) setenv("SWD_TEST_HAL", hal, 1);
        else unsetenv("SWD_TEST_HAL");
        // Values inherited from the caller's shell must be gone before the launcher is spawned,
        // since a child takes its environment at that moment.
        unsetenv("SWD_SIM_ROOT");
        unsetenv("SWD_RUN_DIR");
        launcher_ = chassis_run::spawn_logged(top_ + "/run.log", chassis_run::sim_run_args(root_));
        ASSERT_GT(launcher_, 0);
    }
    void TearDown() override {
        // Stopped before the tree is removed, because the processes under the launcher keep files
        // there.
        chassis_run::stop_process(launcher_);
        (void)!system(("rm -rf '" + top_ + "'").c_str());
    }
    // Reads the file again on each call, so polling sees lines added since the last look.
    std::string ring() const { return slurp(root_ + "/slot27/run/slotwarden.swd_main.ring"); }
    std::string top_, root_;
    pid_t launcher_ = -1;
};

} // namespace

TEST_F(ChassisE2e, NodeScopeClientAndInterruptOnARunningChassis) {
    ASSERT_TRUE(eventually([&] { return ring().find("start-up complete, entering main loop") != std::string::npos; }))
        << slurp(top_ + "/run.log");

    setenv("SWD_DS_SOCKET", (root_ + "/run/swd_dsd.sock").c_str(), 1);
    LoopThread lt("e2e-client");
    slotwarden_node_handle *h = nullptr;
    // Handle calls are made on the loop's own thread. An ASSERT in here leaves just the lambda; if
    // create or connect fails, the wait for the connection below is what ends the test.
    lt.run([&] {
        ASSERT_EQ(0, slotwarden_node_handle_create(&h, lt.loop(), nullptr));
        // The callbacks capture nothing and reach their results through the global heard.
        slotwarden_node_set_connect_callback(h, [](slotwarden_node_handle *, int32_t st, void *) {
            std::lock_guard<std::mutex> g(heard.mu);
            heard.connected = st == 0;
            heard.cv.notify_all();
        });
        slotwarden_node_set_cardinfo_callback(h, [](slotwarden_node_handle *, vidl_cardinfo_msg *m, uint8_t, int32_t, void *) {
            std::lock_guard<std::mutex> g(heard.mu);
            heard.card_slot = m ? m->rec.slot : 0xFFFE;
            heard.replies++;
            heard.cv.notify_all();
        });
        slotwarden_node_set_dev_peek_done_callback(
            h, [](slotwarden_node_handle *, vidl_dev_peek_done_msg *m, uint8_t, int32_t, void *) {
                std::lock_guard<std::mutex> g(heard.mu);
                // The comma keeps both assignments under the if; a null message leaves peek_rc at
                // -1.
                if (m) heard.peek_rc = m->rec.ack.status, heard.peek_data = m->rec.data;
                heard.replies++;
                heard.cv.notify_all();
            });
        slotwarden_node_set_card_reset_done_callback(
            h, [](slotwarden_node_handle *, vidl_card_reset_done_msg *m, uint8_t, int32_t, void *) {
                std::lock_guard<std::mutex> g(heard.mu);
                if (m) {
                    heard.reset_rc = uint32_t(m->rec.ack.status);
                    // Copied into a string so the later check does not depend on the message's
                    // lifetime. The null test matters because a std::string cannot be assigned
                    // from a null pointer.
                    if (m->rec.ack.error_text) heard.reset_text = m->rec.ack.error_text;
                }
                heard.replies++;
                heard.cv.notify_all();
            });
        slotwarden_node_set_hw_arb_info_callback(h, [](slotwarden_node_handle *, vidl_hw_arb_info_msg *m, uint8_t, int32_t, void *) {
            std::lock_guard<std::mutex> g(heard.mu);
            heard.arb_slot = m ? m->rec.slot : 0xFFFE;
            heard.replies++;
            heard.cv.notify_all();
        });
        slotwarden_node_set_unregistered_hw_arb_notif_callback(
            h, [](slotwarden_node_handle *, vidl_swd_req_ack_msg *m, uint8_t, int32_t, void *) {
                std::lock_guard<std::mutex> g(heard.mu);
                heard.unreg_rc = m ? m->rec.status : -2;
                heard.replies++;
                heard.cv.notify_all();
            });
        slotwarden_node_set_dev_poke_done_callback(
            h, [](slotwarden_node_handle *, vidl_dev_poke_done_msg *m, uint8_t, int32_t, void *) {
                std::lock_guard<std::mutex> g(heard.mu);
                if (m) heard.poke_rc = m->rec.ack.status, heard.poke_data = m->rec.data;
                heard.replies++;
                heard.cv.notify_all();
            });
        slotwarden_node_set_upgrade_device_done_callback(
            h, [](slotwarden_node_handle *, vidl_upgrade_device_done_msg *m, uint8_t, int32_t, void *) {
                std::lock_guard<std::mutex> g(heard.mu);
                heard.upgrade_rc = m ? m->rec.rc : -2;
                heard.replies++;
                heard.cv.notify_all();
            });
        // Connecting comes last so that every callback is in place before an event can arrive.
        ASSERT_EQ(0, slotwarden_node_connect(h, nullptr));
    });
    ASSERT_TRUE(heard.wait([] { return heard.connected; }));
    lt.run([&] {
        vidl_get_cardinfo q{};
        EXPECT_EQ(0, slotwarden_node_get_cardinfo(h, &q, nullptr));
        vidl_dev_peek p{};
        p.address = 0xC;
        mark(p, VIDL_DEV_PEEK_ADDRESS_BIT);
        EXPECT_EQ(0, slotwarden_node_dev_peek(h, &p, nullptr));
        vidl_card_reset r{};
        r.reset_mode = 1;
        // The chassis has its one card in slot 27, so slot 5 is a deliberate miss that should
        // bring back a refusal.
        r.slot = 5;
        mark(r, VIDL_CARD_RESET_RESET_MODE_BIT);
        mark(r, VIDL_CARD_RESET_SLOT_BIT);
        EXPECT_EQ(0, slotwarden_node_card_reset(h, &r, nullptr));
        vidl_register_hw_arb_notif reg{};
        EXPECT_EQ(0, slotwarden_node_register_hw_arb_notif(h, &reg, nullptr));
        vidl_unregister_hw_arb_notif unreg{};
        // Sent after the registration on the same handle, so there is something to unregister.
        EXPECT_EQ(0, slotwarden_node_unregister_hw_arb_notif(h, &unreg, nullptr));
        vidl_dev_poke k{};
        k.address = 0x40;
        k.data = 5;
        mark(k, VIDL_DEV_POKE_ADDRESS_BIT);
        mark(k, VIDL_DEV_POKE_DATA_BIT);
        EXPECT_EQ(0, slotwarden_node_dev_poke(h, &k, nullptr));
        vidl_upgrade_device u{};
        u.device = 15;
        u.command = 1;
        mark(u, VIDL_UPGRADE_DEVICE_DEVICE_BIT);
        mark(u, VIDL_UPGRADE_DEVICE_COMMAND_BIT);
        EXPECT_EQ(0, slotwarden_node_upgrade_device(h, &u, nullptr));
    });
    // Seven requests went out and each has a callback that adds one. A failed send would leave the
    // count short and end the test here.
    ASSERT_TRUE(heard.wait([] { return heard.replies >= 7; }));
    {
        std::lock_guard<std::mutex> g(heard.mu);
        EXPECT_EQ(27u, heard.card_slot);
        EXPECT_EQ(0, heard.peek_rc);
        // The low five bits carry the slot: 27 is 0x1B and fits in 0x1F. The remaining bits are
        // not checked.
        EXPECT_EQ(27u, heard.peek_data & 0x1F);
        EXPECT_EQ(2u, heard.reset_rc);
        EXPECT_EQ("Slot 5 is not local node, operation not supported for remote card", heard.reset_text);
        EXPECT_EQ(27u, heard.arb_slot);
        EXPECT_EQ(0, heard.unreg_rc);
        EXPECT_EQ(0, heard.poke_rc);
        EXPECT_EQ(5u, heard.poke_data);
        EXPECT_EQ(22, heard.upgrade_rc);
    }
    // Done on the loop thread, while lt is still running; the interrupt check below needs no
    // client.
    lt.run([&] { slotwarden_node_handle_destroy(h); });

    // The card's UIO device: its interrupt thread blocks on it; the chassis raises one.
    const std::string fault = std::string(SWD_SIM_TOOL) + " fault " + root_ + " 27 irq DB-IOFPGA 0x4 >/dev/null";
    ASSERT_EQ(0, system(fault.c_str()));
    // The mask 0x4 given to the fault command must come back as pending 0x4, so an interrupt with
    // another mask would not match.
    EXPECT_TRUE(eventually([&] {
        return ring().find("[TEST HAL]: slot 2 interrupt 1 of instance 1, pending 0x4") != std::string::npos;
    }, 20)) << ring();
}

// A card taking its interrupts through MTS: the chassis's payload reaches the daemon's MTS client.
class MtsChassis : public ChassisE2e {
protected:
    // The base SetUp reads the variable and passes it on as SWD_TEST_HAL, so it must be set first.
    // It is cleared afterwards so later fixtures start without it; a failed ASSERT in the base
    // returns here, so the clearing still happens.
    void SetUp() override {
        setenv("E2E_TEST_HAL", "flags=8", 1);
        ChassisE2e::SetUp();
        unsetenv("E2E_TEST_HAL");
    }
};

TEST_F(MtsChassis, PayloadFromTheChassisReachesTheDaemon) {
    ASSERT_TRUE(eventually([&] { return ring().find("start-up complete, entering main loop") != std::string::npos; }))
        << slurp(top_ + "/run.log");
    // Looked for once, without polling: the line is expected in the ring before the main loop is
    // reported.
    ASSERT_NE(std::string::npos, ring().find("[MAIN]: Platform using MTS for interrupts"));
    // Bound once the connect callback ran on the main loop; until then a payload is dropped.
    const std::string cmd = std::string(SWD_SIM_TOOL) + " fault " + root_ + " 27 mts 2047 A5C3 >/dev/null 2>&1";
    // Each poll raises the payload again, since an early one may be dropped. The command's exit
    // status is ignored; the ring decides the result.
    EXPECT_TRUE(eventually([&] {
        (void)!system(cmd.c_str());
        // A5C3 is four hex digits, hence the two bytes in the expected size. One matching line is
        // enough, however many payloads got through.
        return ring().find("[MAIN]: MTS SAP 2047, size - 2") != std::string::npos;
    }, 20)) << ring();
}
