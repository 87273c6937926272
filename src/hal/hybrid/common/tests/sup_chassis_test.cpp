// The pair and system-controller operations of several cards of one simulated chassis, run in
// this process: each card's operations reach its own view's I/O FPGA model, so the route
// processors arbitrate through the chassis and the system controller sees presence and the
// cards' boot scripts played on the chassis clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <string>

#include "pqx7k_card_ops.h"
#include "pqx7k_sup_ops.h"
#include "simtool.h"
#include "swd_seams.h"
#include "swd_sim_chassis.h"
#include "swd_sim_model.h"
#include "vtrace.h"

namespace {

// Register windows by slot number, filled by make() and unmapped in TearDown. Looking up a slot
// with operator[] inserts a null entry when it is unknown, so both the accessors and the teardown
// loop test the pointer before using it.
std::map<uint32_t, void *> g_windows;
// Selects the window that the two register accessors below work on. The fixture's helpers set it
// and leave it set, so a test that touches a register directly has to choose the card again first.
uint32_t g_card = 0; // whose operations run now

} // namespace

extern "C" {
// Stands in for the driver call that the card operations are built on, so the same operation code
// acts for whichever slot g_card names. A slot without a window, or a word that would run past the
// register block, answers EFAULT and leaves *v alone.
int iofpga_pci_read_memory(uint32_t off, uint32_t *v) {
    void *w = g_windows[g_card];
    if (!w || off + 4 > SWD_SIM_REG_BLOCK_SIZE) return EFAULT;
    *v = swd_rd32(w, off);
    return 0;
}
int iofpga_pci_write_memory(uint32_t off, uint32_t v) {
    void *w = g_windows[g_card];
    if (!w || off + 4 > SWD_SIM_REG_BLOCK_SIZE) return EFAULT;
    swd_wr32(w, off, v);
    return 0;
}
// Card-control commands succeed without doing anything; the tests here look at registers, roles
// and traces instead.
int sse_call(uint32_t, void *) { return 0; }
}

namespace {

namespace fs = std::filesystem;
bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// Reads the trace in two passes: the first, with a one-byte buffer, serves to learn the full text
// length, the second fetches the text. The extra byte makes room for the terminator and is cut off
// again by the resize. A null handle gives an empty string.
std::string ring(vtrace_hdl_t h) {
    char one[1];
    size_t n = h ? vtrace_read_text(h, one, sizeof one) : 0;
    std::string s(n + 1, '\0');
    if (h) vtrace_read_text(h, s.data(), s.size());
    s.resize(n);
    return s;
}

// Holds no route processor, so that a test can add one or two with the card words it needs. A
// post= list plays code@milliseconds entries, and a trailing ! marks the boot as failed at that
// code: slot 26 shows 0x17 from 0 ms and stops at 0x11 from 200 ms.
constexpr const char *kScenario =
    "name pair\nplatform brenik\n"
    "card 29 SC board=0x6985 fpga_id=0x1232039 devid=0x101 bar=0x10000000\n"
    "card 1 LC board=0x6982 fpga_id=0x1601000 devid=0x101 bar=0x10000000 post=0x17@0,0x1f@100,0xa0@500\n"
    "card 6 LC board=0x6982 fpga_id=0x1601000 devid=0x101 bar=0x10000000 post=0x17@0,0x33@50\n"
    "card 26 FC board=0x6990 fpga_id=0x1466281 devid=0x101 bar=0x10000000 post=0x17@0,0x11@200!\n";

// Gives a test its own chassis under a temporary directory. The order is SetUp, then make(), then
// the helpers: until make() has run there is no chassis state behind st_ and no register window
// for a card.
class PairChassis : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sup_chassis_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // The run directory has to be in the environment before the trace buffers are opened
        // below.
        setenv("SWD_RUN_DIR", tmpl, 1);
        // Delays still count in swd_now_us() with this setting, which is what the two-second
        // expectation of the first-start test measures.
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
        pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.rp, "swd_hal_rp", 1u << 22, 16, "0", nullptr);
        pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.sc, "swd_hal_sc", 1u << 22, 13, "0", nullptr);
        // Remembers how much trace text exists already, so that rp_trace() returns just what the
        // current test adds.
        rp_mark_ = ring(pqx7k_card_ops_traces.rp).size();
    }
    void TearDown() override {
        // Null entries come from lookups of slots that were never mapped, and they must not reach
        // the unmap call.
        for (auto &[slot, w] : g_windows)
            if (w) swd_win_unmap(w, SWD_SIM_REG_BLOCK_SIZE);
        g_windows.clear();
        if (st_) swd_sim_state_close(st_);
        unsetenv("SWD_SIM_ROOT");
        fs::remove_all(dir_);
    }

    // The chassis of kScenario plus the route processors given (with their own card words), or of
    // a whole scenario text.
    void make(const std::string &rps, bool whole = false) {
        // Parses the text, creates the chassis on disk, opens its shared state and then maps a
        // window per card. The ASSERT macros return from this function alone, so a failure here
        // does not by itself stop the calling test.
        swd_sim::Scenario sc;
        std::string err;
        ASSERT_TRUE(swd_sim::parse_scenario(whole ? rps : std::string(kScenario) + rps, sc, err)) << err;
        root_ = dir_ + "/c";
        ASSERT_TRUE(swd_sim::create_chassis(root_, sc, SWD_SIM_TOOL, err)) << err;
        ASSERT_EQ(swd_sim_state_open((root_ + "/chassis.state").c_str(), &st_), 0);
        for (const auto &c : sc.cards) {
            const std::string view = root_ + "/slot" + std::to_string(c.slot);
            // The mapping below names the same /dev/mem path for each card, so the view has to be
            // switched before the call; otherwise several slots would end up sharing one card's
            // registers.
            setenv("SWD_SIM_ROOT", view.c_str(), 1);
            // The register block lies 0x8000000 above the card's BAR: with bar=0x10000000 the
            // mapped address is 0x18000000.
            void *w = swd_win_map("/dev/mem", c.bar + 0x8000000, SWD_SIM_REG_BLOCK_SIZE, nullptr);
            ASSERT_NE(w, nullptr) << view;
            g_windows[c.slot] = w;
        }
    }
    // Sets the chassis clock to an absolute value rather than advancing it, so a test can also
    // move it backwards, as the boot script test does from 700 to 100.
    void at_ms(uint32_t ms) { swd_sim_store(&st_->clock_ms, ms); }

    // Runs start-up arbitration as the card in the given slot and leaves the resulting role in
    // card, where a later check() finds it. Respawned defaults to 1 because a first start (0)
    // makes slot 28 wait two seconds.
    int init(uint32_t slot, swd_card_info_t &card, uint8_t respawned = 1) {
        g_card = slot;
        card.slot = slot;
        card.card_type = SWD_CARD_TYPE_RP;
        swd_cb_t cb{};
        cb.respawned = respawned;
        err_[0] = '\0';
        return pqx7k_hal_rp_init_hw_arb(&card, &cb, err_, sizeof err_);
    }
    // Runs one periodic poll. The operation reports the role without recording it, and its next
    // decision depends on the recorded one, so the helper has to store it back.
    int32_t check(uint32_t slot, swd_card_info_t &card) {
        g_card = slot;
        int32_t role = -1;
        EXPECT_EQ(pqx7k_hal_rp_chk_hw_arb_state(&card, &role, err_, sizeof err_), 0) << err_;
        card.hw_arb_role = static_cast<uint32_t>(role); // as the daemon's poll does
        return role;
    }
    // Asks through slot 29's registers, so g_card is 29 afterwards. The start value 0xFFFF is
    // wider than a code byte and shows up if the operation succeeds without storing anything.
    uint32_t post_code_seen_by_sc(uint32_t slot, uint32_t type) {
        g_card = 29;
        swd_card_info_t card{};
        card.slot = slot;
        card.card_type = type;
        uint32_t code = 0xFFFF;
        EXPECT_EQ(pqx7k_hal_sc_get_card_post_code(&card, &code, err_, sizeof err_), 0) << err_;
        return code;
    }
    // In the returned map bit n stands for slot n, and the asking controller's own bit 29 is
    // included. Like the POST code helper, this leaves g_card at 29.
    uint32_t presence_seen_by_sc() {
        g_card = 29;
        swd_card_info_t sc{};
        sc.slot = 29;
        sc.card_type = SWD_CARD_TYPE_SC;
        uint32_t map = 0;
        EXPECT_EQ(pqx7k_hal_sc_get_card_presence_map(&sc, &map, err_, sizeof err_), 0) << err_;
        return map;
    }
    std::string rp_trace() const { return ring(pqx7k_card_ops_traces.rp).substr(rp_mark_); }

    std::string dir_, root_;
    swd_sim_state_t *st_ = nullptr;
    char err_[256] = "";
    size_t rp_mark_ = 0;
    // The route processors of slots 27 and 28. Their recorded role starts at 0, neither master nor
    // slave, and is carried from init() to later check() calls.
    swd_card_info_t rp0_{}, rp1_{};
};

// Neither card has a boot script, so both count as booted from the start and show POST code 0
// until their software reports one.
constexpr const char *kBothRps = "card 27 RP board=0x6990 fpga_id=0x1573247 devid=0x100 bar=0x10000000\n"
                                 "card 28 RP board=0x6990 fpga_id=0x1573247 devid=0x100 bar=0x10000000\n";

// Slot 28 starts for the first time with an empty slot 27: it still waits out its two seconds,
// then finds status 0x0, asks for mastership and gets it.
TEST_F(PairChassis, SingleRouteProcessorFirstStart) {
    make("card 28 RP board=0x6990 fpga_id=0x1573247 devid=0x100 bar=0x10000000\n");
    const uint64_t t0 = swd_now_us();
    ASSERT_EQ(init(28, rp1_, 0), 0) << err_;
    EXPECT_GE(swd_now_us() - t0, 2000000u);
    EXPECT_EQ(rp1_.hw_arb_role, uint32_t(SWD_HW_ARB_ROLE_MASTER));
    const std::string t = rp_trace();
    EXPECT_TRUE(has(t, "[PQX7K RP]: Delay of RP1 HW arbitration for 2 seconds to give preference to RP0\n")) << t;
    EXPECT_TRUE(has(t, "[PQX7K RP]: Current HW ARB Reg value = 0x0, RP2RP Status = 0x0\n")) << t;
    EXPECT_TRUE(has(t, "due to: CARDCTL KLM not configuring im_active bit on single RP case\n")) << t;
    // The owner field holds the slot number of the master, or 0 when nobody has mastership. The HA
    // status below counts differently from the role: 2 is master and 1 is standby.
    EXPECT_EQ(swd_sim_load(&st_->arb_owner[0]), 28u);
    EXPECT_EQ(swd_sim_load(&st_->slots[28].ha_status), 2u);
    // The system controller sees the route processor beside the line cards and the fabric card.
    EXPECT_EQ(presence_seen_by_sc(), (1u << 1) | (1u << 6) | (1u << 26) | (1u << 28) | (1u << 29));
}

// The order of the two starts decides the outcome. Slot 27 sees a peer that has not reported a
// state yet and takes mastership; slot 28 then sees a master and settles for slave.
TEST_F(PairChassis, PeerAlreadyMasterMakesTheSecondOneSlave) {
    make(kBothRps);
    ASSERT_EQ(init(27, rp0_), 0) << err_;
    ASSERT_EQ(init(28, rp1_), 0) << err_;
    EXPECT_EQ(rp0_.hw_arb_role, uint32_t(SWD_HW_ARB_ROLE_MASTER));
    EXPECT_EQ(rp1_.hw_arb_role, uint32_t(SWD_HW_ARB_ROLE_SLAVE));
    EXPECT_TRUE(has(rp_trace(), "due to: Peer RP HA state no active\n"));
    EXPECT_TRUE(has(rp_trace(), "[PQX7K RP]: Peer RP has the mastership\n"));
    EXPECT_EQ(swd_sim_load(&st_->slots[27].ha_status), 2u);
    EXPECT_EQ(swd_sim_load(&st_->slots[28].ha_status), 1u);
    // Steady state: nobody takes over.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(check(27, rp0_), SWD_HW_ARB_ROLE_MASTER);
        EXPECT_EQ(check(28, rp1_), SWD_HW_ARB_ROLE_SLAVE);
    }
    // This wording belongs to the periodic check, so its absence shows that none of the six polls
    // tried to change the roles.
    EXPECT_FALSE(has(rp_trace(), "take over"));
    // Even a slave that asks is not granted mastership while the master holds it.
    g_card = 28;
    // Writes the request bit directly, past the arbitration code, to show that the FPGA model
    // itself refuses a second master: the grant bit 0x10 stays clear and the owner stays 27.
    ASSERT_EQ(iofpga_pci_write_memory(0x330, 1), 0);
    uint32_t ctrl = 0;
    ASSERT_EQ(iofpga_pci_read_memory(0x330, &ctrl), 0);
    EXPECT_EQ(ctrl & 0x10, 0u);
    EXPECT_EQ(swd_sim_load(&st_->arb_owner[0]), 27u);
}

TEST_F(PairChassis, InvalidPeerStatusIsIgnored) {
    make(kBothRps);
    // A status the peer's FPGA should never show (0x5N written to its command register is a boot-mode
    // command, not a status): as if the link carried garbage.
    swd_sim_store(&st_->slots[27].ha_status, 0x50);
    ASSERT_EQ(init(28, rp1_), 0) << err_;
    // The logged 0x350 is made of present (0x200), RP_OK (0x100) and the stored state 0x50 in the
    // low byte.
    EXPECT_TRUE(has(rp_trace(), "[PQX7K RP]: Ignoring invalid HA status of 0x50 (rp2rp_status=0x350, arb_ctrl=0x0)\n"))
        << rp_trace();
    EXPECT_FALSE(has(rp_trace(), "Starting HW arbitration"));
    EXPECT_EQ(rp1_.hw_arb_role, uint32_t(SWD_HW_ARB_ROLE_SLAVE));
    // Nobody owns the mastership here: an unreadable peer state makes the card a slave without
    // asking, even though no master exists.
    EXPECT_EQ(swd_sim_load(&st_->arb_owner[0]), 0u);
}

TEST_F(PairChassis, OfflineBitLeftSetIsRecovered) {
    make(kBothRps);
    // Leaves the request bit 0x01 together with the offline bit 0x20 in slot 27's control
    // register, as if an earlier run had ended that way.
    swd_sim_store(&st_->slots[27].arb, 0x21);
    g_card = 28;
    uint32_t status = 0;
    ASSERT_EQ(iofpga_pci_read_memory(0x338, &status), 0);
    EXPECT_EQ(status, 0x1300u) << std::hex << status; // present, RP_OK, offline
    ASSERT_EQ(init(27, rp0_), 0) << err_;
    const std::string t = rp_trace();
    EXPECT_TRUE(has(t, "[PQX7K RP]: Current HW ARB Reg value = 0x21, RP2RP Status = 0x300\n")) << t;
    EXPECT_TRUE(has(t, "Incorrect configuration of HW arbitration control register with OFFLINE bit being set")) << t;
    EXPECT_TRUE(has(t, "due to: Peer RP HA state no active\n")) << t;
    EXPECT_EQ(rp0_.hw_arb_role, uint32_t(SWD_HW_ARB_ROLE_MASTER));
    // The register was first cleared from 0x21 to 0 and then written with a fresh request, so just
    // the request bit is left in the stored value.
    EXPECT_EQ(swd_sim_load(&st_->slots[27].arb), 1u);
}

// A release needs two steps: the shutdown gives mastership up, and the peer takes it at its own
// next poll. In between the owner is 0.
TEST_F(PairChassis, ShutdownHandsMastershipToThePeer) {
    make(kBothRps);
    ASSERT_EQ(init(27, rp0_), 0);
    ASSERT_EQ(init(28, rp1_), 0);
    g_card = 27;
    ASSERT_EQ(pqx7k_hal_rp_card_shutting_down_hdlr(&rp0_, err_, sizeof err_), 0) << err_;
    EXPECT_TRUE(has(rp_trace(), "[PQX7K RP]: Mastership released\n"));
    EXPECT_EQ(swd_sim_load(&st_->arb_owner[0]), 0u);
    // The shutdown also reports code 0xA1 to the system controller, whether or not mastership was
    // released; the next test sees the same code.
    EXPECT_EQ(post_code_seen_by_sc(27, SWD_CARD_TYPE_RP), 0xA1u);
    EXPECT_EQ(check(28, rp1_), SWD_HW_ARB_ROLE_MASTER);
    EXPECT_TRUE(has(rp_trace(), "[PQX7K RP]: Attempt to take over the mastership due to: Peer RP in offline state "
                                "(rp2rp_status=0x1300, arb_ctrl=0x0)\n"))
        << rp_trace();
    EXPECT_EQ(swd_sim_load(&st_->slots[28].ha_status), 2u);
    // The old master now sees the new one and reports itself slave.
    EXPECT_EQ(check(27, rp0_), SWD_HW_ARB_ROLE_SLAVE);
}

// Slot 28 never runs its start-up here, so its HA state is still 0 (not ready). Releasing would
// leave the chassis without a master, so slot 27 stays the owner.
TEST_F(PairChassis, MasterKeepsMastershipWhileThePeerIsNotReady) {
    make(kBothRps);
    ASSERT_EQ(init(27, rp0_), 0);
    ASSERT_EQ(rp0_.hw_arb_role, uint32_t(SWD_HW_ARB_ROLE_MASTER));
    g_card = 27;
    ASSERT_EQ(pqx7k_hal_rp_card_shutting_down_hdlr(&rp0_, err_, sizeof err_), 0) << err_;
    EXPECT_TRUE(has(rp_trace(), "Peer RP HA status is in NOT_READY state, so do not release mastership\n"));
    EXPECT_EQ(swd_sim_load(&st_->arb_owner[0]), 27u);
    EXPECT_EQ(post_code_seen_by_sc(27, SWD_CARD_TYPE_RP), 0xA1u);
}

TEST_F(PairChassis, SlaveTakesOverFromARemovedOrResetMaster) {
    make(kBothRps);
    ASSERT_EQ(init(27, rp0_), 0);
    ASSERT_EQ(init(28, rp1_), 0);
    // An empty slot reads as status 0x0, and the recorded slave role of slot 28 is what allows it
    // to take over.
    swd_sim_store(&st_->slots[27].present, 0);
    EXPECT_EQ(check(28, rp1_), SWD_HW_ARB_ROLE_MASTER);
    EXPECT_TRUE(has(rp_trace(), "due to: Peer RP no longer present (rp2rp_status=0x0, arb_ctrl=0x0)\n")) << rp_trace();

    // Back in and reset: its FPGA starts without mastership, and it comes up as slave.
    swd_sim_store(&st_->slots[27].present, 1);
    // Slot 28 sends a cold reset to slot 27. The recorded role is cleared next because the
    // restarted software would not remember it either.
    ASSERT_EQ(swd_sim_deliver(st_, 28, 27, 0xAC, SWD_SIM_OP_COLD, 0), 0);
    rp0_ = {};
    ASSERT_EQ(init(27, rp0_), 0) << err_;
    EXPECT_EQ(rp0_.hw_arb_role, uint32_t(SWD_HW_ARB_ROLE_SLAVE));
    EXPECT_EQ(swd_sim_load(&st_->arb_owner[0]), 28u);
}

// The system controller reads each slot's POST code as its boot script plays on the chassis clock;
// a reset plays the script again, and a failing boot stops at its failure code.
TEST_F(PairChassis, BootScriptsOnTheChassisClock) {
    make("card 27 RP board=0x6990 fpga_id=0x1573247 devid=0x100 bar=0x10000000\n"
         "card 28 RP board=0x6990 fpga_id=0x1573247 devid=0x100 bar=0x10000000 post=0x17@0,0x60@300\n");
    struct Step { uint32_t ms, lc1, lc6, fc26; };
    // Samples lie between script entries: at 60 ms slot 6 has passed its entry at 50 while slot 1
    // still waits for 100, and at 250 ms slot 26 has reached its final code from 200.
    for (const Step s : {Step{0, 0x17, 0x17, 0x17}, Step{60, 0x17, 0x33, 0x17}, Step{150, 0x1F, 0x33, 0x17},
                         Step{250, 0x1F, 0x33, 0x11}, Step{600, 0xA0, 0x33, 0x11}}) {
        at_ms(s.ms);
        EXPECT_EQ(post_code_seen_by_sc(1, SWD_CARD_TYPE_LC), s.lc1) << s.ms;
        EXPECT_EQ(post_code_seen_by_sc(6, SWD_CARD_TYPE_LC), s.lc6) << s.ms;
        EXPECT_EQ(post_code_seen_by_sc(26, SWD_CARD_TYPE_FC), s.fc26) << s.ms;
    }
    EXPECT_FALSE(swd_sim_post_at(st_, 26).booted);
    EXPECT_TRUE(swd_sim_post_at(st_, 26).failed);
    // The clock stands at 600 when slot 1 is reset, so its script counts from there: 0x17 at once,
    // and 0x1F at 700, which is 100 ms into the new boot.
    ASSERT_EQ(swd_sim_deliver(st_, 29, 1, 0xAC, SWD_SIM_OP_COLD, 0), 0);
    EXPECT_EQ(post_code_seen_by_sc(1, SWD_CARD_TYPE_LC), 0x17u);
    at_ms(700);
    EXPECT_EQ(post_code_seen_by_sc(1, SWD_CARD_TYPE_LC), 0x1Fu);

    // The route processor's RP_OK follows its peer's boot: before the script ends, not OK.
    at_ms(100);
    ASSERT_EQ(init(27, rp0_), 0);
    EXPECT_TRUE(has(rp_trace(), "due to: Peer RP does not have RP_OK state\n")) << rp_trace();
    EXPECT_EQ(post_code_seen_by_sc(28, SWD_CARD_TYPE_RP), 0x17u);
    at_ms(400);
    EXPECT_EQ(post_code_seen_by_sc(28, SWD_CARD_TYPE_RP), 0x60u);
    g_card = 27;
    uint32_t status = 0;
    ASSERT_EQ(iofpga_pci_read_memory(0x338, &status), 0);
    // Present (0x200) and RP_OK (0x100) are both set once the script has ended at 400 ms.
    EXPECT_EQ(status & 0x300, 0x300u);
    // What the software reports wins over the script.
    g_card = 28;
    ASSERT_EQ(pqx7k_hal_rp_send_post_code_to_sc(0x9E, err_, sizeof err_), 0);
    EXPECT_EQ(post_code_seen_by_sc(28, SWD_CARD_TYPE_RP), 0x9Eu);
    EXPECT_EQ(post_code_seen_by_sc(27, SWD_CARD_TYPE_RP), 0u);
    // A line card and a fabric card report theirs through their own registers.
    g_card = 6;
    ASSERT_EQ(iofpga_pci_write_memory(0x210, 0x80000091), 0);
    g_card = 26;
    ASSERT_EQ(iofpga_pci_write_memory(0x214, 0x800000A1), 0);
    ASSERT_EQ(iofpga_pci_write_memory(0x214, 0x000000B2), 0); // no code without bit 31
    EXPECT_EQ(post_code_seen_by_sc(6, SWD_CARD_TYPE_LC), 0x91u);
    EXPECT_EQ(post_code_seen_by_sc(26, SWD_CARD_TYPE_FC), 0xA1u);
    // Presence does not depend on the boot: slot 26 failed its script and still has its bit.
    EXPECT_EQ(presence_seen_by_sc(), (1u << 1) | (1u << 6) | (1u << 26) | (1u << 27) | (1u << 28) | (1u << 29));
}

// The shipped scenario with boot scripts, as the system controller sees it two seconds in.
TEST_F(PairChassis, ShippedBootScenario) {
    std::ifstream f(SWD_SIM_SCENARIO_DIR "/modular_boot.scn");
    std::stringstream text;
    text << f.rdbuf();
    make(text.str(), true);
    at_ms(2000);
    EXPECT_EQ(post_code_seen_by_sc(1, SWD_CARD_TYPE_LC), 0xA0u);
    EXPECT_EQ(post_code_seen_by_sc(2, SWD_CARD_TYPE_LC), 0xE0u); // the slow one
    EXPECT_EQ(post_code_seen_by_sc(5, SWD_CARD_TYPE_LC), 0xF6u);
    EXPECT_EQ(post_code_seen_by_sc(21, SWD_CARD_TYPE_FC), 0x11u);
    EXPECT_EQ(post_code_seen_by_sc(27, SWD_CARD_TYPE_RP), 0xA0u);
    for (uint32_t slot : {1u, 27u, 28u, 29u}) EXPECT_TRUE(swd_sim_post_at(st_, slot).booted) << slot;
    for (uint32_t slot : {5u, 21u}) EXPECT_TRUE(swd_sim_post_at(st_, slot).failed) << slot;
    // Slot 2 is neither booted nor failed, because its script has not come to its end at 2000 ms.
    EXPECT_FALSE(swd_sim_post_at(st_, 2).booted);
    EXPECT_EQ(presence_seen_by_sc(), (1u << 1) | (1u << 2) | (1u << 5) | (1u << 21) | (1u << 27) | (1u << 28) | (1u << 29));
    // swd_sim show tells each card's code and boot.
    std::string shown;
    // If the tool can't be started, shown stays empty and the searches below fail, so the problem
    // is not passed over.
    if (FILE *p = popen((std::string(SWD_SIM_TOOL) + " show " + root_).c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) shown += buf;
        EXPECT_EQ(pclose(p), 0);
    }
    for (const char *part : {" 0xf6 failed\n", " 0x11 failed\n", " 0xe0 booting\n", " 0xa0 booted\n"})
        EXPECT_TRUE(has(shown, part)) << part << "\n" << shown;
}

// A hybrid route processor (FPGA id 0x986FEB) reads the chassis itself, in its own layout: line
// cards 1-8 in 0x130, its peer in 0x128 bit 12 and the peer's POST code in byte 0 of 0x310.
TEST_F(PairChassis, HybridRouteProcessorSeesTheChassis) {
    make("name hybrid\nplatform vorra\n"
         "card 27 RP board=27065 fpga_id=0x986FEB devid=0x100 bar=0x10000000\n"
         "card 28 RP board=27065 fpga_id=0x986FEB devid=0x100 bar=0x10000000 post=0xE0@0,0x50@100\n"
         "card 3 LC board=0x6982 fpga_id=0x1601000 devid=0x101 bar=0x10000000 post=0x33@0\n",
         true);
    at_ms(200);
    // Set by hand because the helpers ask as slot 29, and this chassis has no card there. The
    // system controller's operations run on the route processor's own registers instead.
    g_card = 27;
    swd_card_info_t rp{};
    rp.slot = 27;
    rp.card_type = SWD_CARD_TYPE_RP;
    uint32_t map = 0;
    ASSERT_EQ(pqx7k_hal_sc_get_card_presence_map(&rp, &map, err_, sizeof err_), 0) << err_;
    // Slot 27's own bit is in the map beside line card 3 and the peer.
    EXPECT_EQ(map, (1u << 3) | (1u << 27) | (1u << 28));
    swd_card_info_t peer{};
    peer.slot = 28;
    peer.card_type = SWD_CARD_TYPE_RP;
    uint32_t code = 0;
    ASSERT_EQ(pqx7k_hal_sc_get_card_post_code(&peer, &code, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(code, 0x50u);
    swd_card_info_t lc{};
    lc.slot = 3;
    lc.card_type = SWD_CARD_TYPE_LC;
    ASSERT_EQ(pqx7k_hal_sc_get_card_post_code(&lc, &code, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(code, 0x33u);
    swd_sim_store(&st_->slots[28].present, 0);
    ASSERT_EQ(pqx7k_hal_sc_get_card_presence_map(&rp, &map, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(map, (1u << 3) | (1u << 27));
}

// An entry is packed into one word: the code in bits 0-7, the time from bit 8 up, and a separate
// failure flag. For 0xa0@500 that gives 0xA0 + 500 * 256 = 0x1F4A0. Times end at 8388607, the
// largest 23-bit value.
TEST(PostScript, ParseChecksEveryEntry) {
    struct Case { const char *text; int rc; uint32_t len, last; };
    const Case cases[] = {
        {"0x17@0", 0, 1, 0x17},
        {"0x17@0,0x1f@100,0xa0@500", 0, 3, 0xA0 | 500u << 8},
        {"23@0,17@8388607!", 0, 2, 17 | 8388607u << 8 | SWD_SIM_POST_FAILED},
        {"", EINVAL, 0, 0},
        {"0x100@0", EINVAL, 0, 0},
        {"0x17", EINVAL, 0, 0},
        {"0x17@-1", EINVAL, 0, 0},
        {"0x17@8388608", EINVAL, 0, 0},
        {"0x17@10,0x18@5", EINVAL, 0, 0},
        {"0x17@0!,0x18@5", EINVAL, 0, 0},
        {"0x17@0,", EINVAL, 0, 0},
        {"0x17@0;0x18@1", EINVAL, 0, 0},
        {"1@0,2@0,3@0,4@0,5@0,6@0,7@0,8@0,9@0,10@0,11@0,12@0,13@0,14@0,15@0,16@0,17@0", EINVAL, 0, 0},
    };
    for (const auto &c : cases) {
        // The length starts at 99 so that the test can tell whether a refused script has touched
        // it.
        uint32_t script[SWD_SIM_POST_SCRIPT] = {}, len = 99;
        char why[96] = "";
        EXPECT_EQ(swd_sim_post_parse(c.text, script, &len, why, sizeof why), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(len, c.len) << c.text;
            EXPECT_EQ(script[len - 1], c.last) << c.text;
        } else {
            EXPECT_EQ(len, 99u) << c.text;
            EXPECT_NE(why[0], '\0') << c.text;
        }
    }
}

} // namespace
