// Arbitration, shutdown, peer and type-check operations of the card pairs, and the system
// controller's interrupts, presence map and POST codes, against a faked register file.
#include <cstring>

#include "sup_fakes.h"
#include "swd_seams.h"

namespace {

using pqx7k::ops::ScVariant;
using pqx7k::ops::Variant;

// Control register: 0x01 asks for mastership, 0x10 shows it as granted, 0x20 marks the card
// offline. Status register: the low byte is the peer's HA state, 0x100 its RP_OK, 0x200 presence,
// 0x400 reset or power-down, 0x1000 offline. The command register takes this card's own HA state.
constexpr uint32_t CTRL = 0x330, CMD = 0x334, STATUS = 0x338;
bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// A role of 0 means that none has been recorded yet; 1 is master and 2 is slave.
swd_card_info_t card_at(uint32_t slot, uint32_t type = SWD_CARD_TYPE_RP, uint32_t role = 0) {
    swd_card_info_t c{};
    c.slot = slot;
    c.card_type = type;
    c.hw_arb_role = role;
    return c;
}

// ---- Start-up arbitration ------------------------------------------------------------------

struct InitCase {
    const char *name;
    bool sc;
    // The control and status values are loaded into the register file before the operation runs.
    uint32_t slot, ctrl, status;
    bool requests;          // the active bit is written
    uint32_t role;          // role after
    const char *trace;      // a line the arbitration writes
};

TEST_F(SupTest, StartUpArbitrationDecidesByThePeerStatus) {
    // The rows also fix the order of the tests. Status 0x1302 has an offline peer that still
    // reports master, and offline wins. Status 0x202 has a master without RP_OK: an RP takes over,
    // while an SC, which has no such test, becomes slave.
    const InitCase cases[] = {
        {"single RP", false, 27, 0, 0, true, 1, "due to: CARDCTL KLM not configuring im_active bit on single RP case"},
        {"peer in reset", false, 27, 0, 0x600, true, 1, "due to: Peer RP in reset or power-down state"},
        {"peer offline", false, 27, 0, 0x1302, true, 1, "due to: Peer RP in offline state"},
        {"peer master", false, 27, 0, 0x302, false, 2, "[PQX7K RP]: Peer RP has the mastership\n"},
        {"peer invalid", false, 27, 0, 0x350, false, 2,
         "[PQX7K RP]: Ignoring invalid HA status of 0x50 (rp2rp_status=0x350, arb_ctrl=0x0)\n"},
        {"peer standby", false, 27, 0, 0x301, true, 1, "due to: Peer RP HA state no active"},
        {"peer not ok", false, 27, 0, 0x202, true, 1, "due to: Peer RP does not have RP_OK state"},
        {"already done", false, 27, 0x11, 0x302, false, 1, "[PQX7K RP]: HW arbitration already done\n"},
        {"offline bit", false, 27, 0x21, 0x302, false, 2, "with OFFLINE bit being set. Resetting HW arbitration"},
        {"single SC", true, 29, 0, 0, true, 1, "due to: CARDCTL KLM not configuring im_active bit on single SC case"},
        {"SC peer master", true, 29, 0, 0x202, false, 2, "[PQX7K SC]: Peer SC has the mastership\n"},
        {"SC no RP_OK test", true, 29, 0, 0x201, true, 1, "due to: Peer SC HA state not active"},
        {"SC no invalid case", true, 29, 0, 0x350, true, 1, "due to: Peer SC HA state not active"},
        {"SC keeps offline bit", true, 29, 0x21, 0x302, false, 2, "[PQX7K SC]: HW arbitration already done\n"},
    };
    for (const auto &c : cases) {
        // Called again by hand so that each row starts with empty registers and logs and with
        // fresh trace marks; otherwise a line from an earlier row could satisfy this one.
        SetUp();
        fake::regs.value[CTRL] = c.ctrl;
        fake::regs.value[STATUS] = c.status;
        auto card = card_at(c.slot, c.sc ? SWD_CARD_TYPE_SC : SWD_CARD_TYPE_RP);
        swd_cb_t cb{};
        // Marks a restart, which keeps the two-second delay of the second slot out of this test.
        cb.respawned = 1;
        char err[256] = "";
        const int rc = c.sc ? pqx7k_hal_sc_init_hw_arb(&card, &cb, err, sizeof err)
                            : pqx7k_hal_rp_init_hw_arb(&card, &cb, err, sizeof err);
        EXPECT_EQ(rc, 0) << c.name << ": " << err;
        const auto ctrl_writes = fake::writes_to(CTRL);
        // Looks at the last control write because a leftover offline bit causes a write of 0
        // first. In the "offline bit" row that 0 is the sole write, since the peer is master, so
        // no request counts.
        const bool requested = !ctrl_writes.empty() && ctrl_writes.back() == 1;
        EXPECT_EQ(requested, c.requests) << c.name;
        EXPECT_EQ(card.hw_arb_role, c.role) << c.name;
        // Role and HA state number things the other way round: a master (role 1) reports 2 and a
        // slave (role 2) reports 1. The comparison also requires exactly one report per start.
        EXPECT_EQ(fake::writes_to(CMD), std::vector<uint32_t>{c.role == 1 ? 2u : 1u}) << c.name;
        EXPECT_TRUE(has(c.sc ? sc_trace() : rp_trace(), c.trace)) << c.name << "\n" << (c.sc ? sc_trace() : rp_trace());
    }
}

TEST_F(SupTest, OfflineBitIsClearedBeforeArbitratingAgain) {
    // Request bit and offline bit together, without the grant bit 0x10. The peer is on standby
    // (0x301), so a new arbitration is expected to win.
    fake::regs.value[CTRL] = 0x21;
    fake::regs.value[STATUS] = 0x301;
    auto card = card_at(27);
    char err[256] = "";
    // The control block may be null for slot 27.
    ASSERT_EQ(pqx7k_hal_rp_init_hw_arb(&card, nullptr, err, sizeof err), 0) << err;
    // Both the values and their order count: the register is cleared first, then the request is
    // written.
    EXPECT_EQ(fake::writes_to(CTRL), (std::vector<uint32_t>{0u, 1u}));
    EXPECT_EQ(card.hw_arb_role, 1u);
}

// The RP in slot 28 (and the SC in 30) gives its peer a head start on a first start only.
TEST_F(SupTest, SecondSlotWaitsTwoSecondsOnFirstStartOnly) {
    // Slots 27 and 29 are the first of their pairs and start at once; 28 and 30 wait, but not
    // after a respawn.
    struct Case { bool sc; uint32_t slot; uint8_t respawned; bool waits; };
    for (const Case c : {Case{false, 28, 0, true}, Case{false, 28, 1, false}, Case{false, 27, 0, false},
                         Case{true, 30, 0, true}, Case{true, 29, 0, false}}) {
        SetUp();
        // The card type stays RP in the SC rows as well; the operation that is called makes the
        // difference here.
        auto card = card_at(c.slot);
        swd_cb_t cb{};
        cb.respawned = c.respawned;
        char err[256] = "";
        // The delay is measured on the clock that swd_clock_configure_from_env() set up for the
        // run, in microseconds.
        const uint64_t t0 = swd_now_us();
        ASSERT_EQ(c.sc ? pqx7k_hal_sc_init_hw_arb(&card, &cb, err, sizeof err)
                       : pqx7k_hal_rp_init_hw_arb(&card, &cb, err, sizeof err), 0);
        const uint64_t waited = swd_now_us() - t0;
        EXPECT_EQ(waited >= 2000000, c.waits) << c.slot << " respawned " << int(c.respawned);
        const char *line = c.sc ? "Delay of SC1 HW arbitration for 2 seconds to give preference to SC0\n"
                                : "Delay of RP1 HW arbitration for 2 seconds to give preference to RP0\n";
        EXPECT_EQ(has(c.sc ? sc_trace() : rp_trace(), line), c.waits);
        // The registers are all 0, so no peer is present and the card becomes master with or
        // without the wait.
        EXPECT_EQ(card.hw_arb_role, 1u); // alone in the chassis
    }
}

TEST_F(SupTest, ArbitrationAccessFailuresAreReported) {
    // A 0 in fail_read or fail_write means that no failure is injected, which works because no row
    // needs register 0 to fail.
    struct Case { bool sc; uint32_t fail_read, fail_write, ctrl; const char *text; };
    const Case cases[] = {
        {false, CTRL, 0, 0, "Unable to read the RP arbitration control register: "},
        {false, STATUS, 0, 0, "Unable to read the RP2RP status register: "},
        {false, 0, CTRL, 0x20, "Unable to clear the RP arbitration control register: "},
        {false, 0, CTRL, 0, "Unable to set active bit on the RP arbitration control register: "},
        {false, 0, CMD, 0, "Unable to set HA status on the RP2RP command register: "},
        {true, CTRL, 0, 0, "Unable to read the SC arbitration control register: "},
        {true, STATUS, 0, 0, "Unable to read the SC2SC status register: "},
        {true, 0, CTRL, 0, "Unable to set active bit on the SC arbitration control register: "},
        {true, 0, CMD, 0, "Unable to set HA status on the SC2SC command register: "},
    };
    for (const auto &c : cases) {
        SetUp();
        // The value picks which control write fails. With 0x20 the clearing of the offline bit
        // comes first and hits the error; with 0 the first write is the request for the active
        // bit, and the message differs accordingly.
        fake::regs.value[CTRL] = c.ctrl;
        if (c.fail_read) fake::regs.fail_read.insert(c.fail_read);
        if (c.fail_write) fake::regs.fail_write.insert(c.fail_write);
        auto card = card_at(c.sc ? 29 : 27);
        char err[256] = "";
        const int rc = c.sc ? pqx7k_hal_sc_init_hw_arb(&card, nullptr, err, sizeof err)
                            : pqx7k_hal_rp_init_hw_arb(&card, nullptr, err, sizeof err);
        // A failed register access ends the arbitration with the access error itself, and the
        // message ends with that error's text.
        EXPECT_EQ(rc, EIO) << c.text;
        EXPECT_EQ(std::string(err), std::string(c.text) + strerror(EIO));
    }
}

// ---- Periodic check ------------------------------------------------------------------------

struct ChkCase {
    const char *name;
    bool sc;
    // The role known from an earlier poll, followed by the two register values this poll finds.
    uint32_t recorded, ctrl, status;
    // When false, the FPGA leaves the grant bit clear although the request was written.
    bool grant;
    bool requests;
    int32_t role;
    const char *trace; // nullptr: no take-over line
};

// A poll asks for mastership when the recorded role is slave and the peer is gone, unfit or not
// active. A card with no recorded role does not ask even if it is alone: the "none, peer gone" row
// writes nothing and reports role 2.
TEST_F(SupTest, ArbitrationCheckTakesOverOnlyFromAGonePeer) {
    const ChkCase cases[] = {
        {"slave, peer gone", false, 2, 0, 0, true, true, 1, "take over the mastership due to: Peer RP no longer present (rp2rp_status=0x0, arb_ctrl=0x0)"},
        {"master, peer gone", false, 1, 0x11, 0, true, false, 1, nullptr},
        {"none, peer gone", false, 0, 0, 0, true, false, 2, nullptr},
        {"master, peer standby", false, 1, 0x11, 0x301, true, false, 1, nullptr},
        {"slave, peer reset", false, 2, 0, 0x600, true, true, 1, "due to: Peer RP in reset or power-down state"},
        {"slave, peer offline", false, 2, 0, 0x1300, true, true, 1, "due to: Peer RP in offline state"},
        {"slave, peer master", false, 2, 0, 0x302, true, false, 2, nullptr},
        {"slave, peer invalid", false, 2, 0, 0x37F, true, false, 2, nullptr},
        {"slave, peer not ready", false, 2, 0, 0x300, true, true, 1, "due to: Peer RP HA state no active"},
        {"slave, peer not ok", false, 2, 0, 0x202, true, true, 1, "due to: Peer RP does not have RP_OK state"},
        {"refused take-over", false, 2, 0, 0x300, false, true, 2, "due to: Peer RP HA state no active"},
        {"SC slave, peer gone", true, 2, 0, 0, true, true, 1, "[PQX7K SC]: Attempt to take over the mastership due to: Peer SC no longer present\n"},
        {"SC slave, peer standby", true, 2, 0, 0x201, true, true, 1, "due to: Peer SC HA state no active\n"},
        {"SC slave, peer master", true, 2, 0, 0x202, true, false, 2, nullptr},
    };
    for (const auto &c : cases) {
        SetUp();
        fake::regs.value[CTRL] = c.ctrl;
        fake::regs.value[STATUS] = c.status;
        // Has to follow SetUp(), which puts the grant back to true.
        fake::regs.grant = c.grant;
        // The recorded role goes in with the card, because it decides whether a take-over is
        // allowed.
        auto card = card_at(c.sc ? 29 : 27, c.sc ? SWD_CARD_TYPE_SC : SWD_CARD_TYPE_RP, c.recorded);
        int32_t role = -1;
        char err[256] = "";
        const int rc = c.sc ? pqx7k_hal_sc_chk_hw_arb_state(&card, &role, err, sizeof err)
                            : pqx7k_hal_rp_chk_hw_arb_state(&card, &role, err, sizeof err);
        ASSERT_EQ(rc, 0) << c.name << ": " << err;
        EXPECT_EQ(role, c.role) << c.name;
        // Storing the new role is left to the caller. A caller that kept an old slave role would
        // go on being treated as a slave by the next check.
        EXPECT_EQ(card.hw_arb_role, c.recorded) << c.name << ": the check only reports";
        // At most one request per poll, and none at all while the peer is a healthy master or this
        // card already holds mastership.
        EXPECT_EQ(fake::writes_to(CTRL), c.requests ? std::vector<uint32_t>{1} : std::vector<uint32_t>{}) << c.name;
        // The HA state is written just after a request, and it follows the result: 2 when granted,
        // 1 in the refused row, where the card has to stay on standby.
        EXPECT_EQ(fake::writes_to(CMD), c.requests ? std::vector<uint32_t>{c.role == 1 ? 2u : 1u} : std::vector<uint32_t>{})
            << c.name;
        const std::string t = c.sc ? sc_trace() : rp_trace();
        if (c.trace) {
            EXPECT_TRUE(has(t, c.trace)) << c.name << "\n" << t;
        }
        else EXPECT_FALSE(has(t, "take over")) << c.name << "\n" << t;
        // This line is expected from an RP that reports slave without having been recorded as one.
        // That includes the row with recorded role 0, and the SC rows never write it.
        EXPECT_EQ(has(t, "Mastership was released"), !c.sc && c.role == 2 && c.recorded != 2) << c.name;
    }
}

// ---- Shutting down -------------------------------------------------------------------------

TEST_F(SupTest, ShutdownReleasesMastershipOnlyToAReadyPeer) {
    struct Case {
        const char *name;
        bool sc;
        uint32_t ctrl, status;
        std::vector<uint32_t> ctrl_writes, cmd_writes;
        const char *trace;
    };
    // A release writes 0x1010, which has the request bit clear, and then reports HA state 0. The
    // slave row holds no grant (control 0x01), so it has nothing to release and just reports 0.
    const Case cases[] = {
        {"master, peer standby", false, 0x11, 0x301, {0x1010}, {0}, "[PQX7K RP]: Mastership released\n"},
        {"master, peer not ready", false, 0x11, 0x300, {}, {},
         "[PQX7K RP]: Peer RP HA status is in NOT_READY state, so do not release mastership\n"},
        {"slave", false, 0x01, 0x302, {}, {0}, "[PQX7K RP]: Update HA Status to NOT_READY\n"},
        {"alone", false, 0x11, 0x0, {}, {}, nullptr},
        {"SC master", true, 0x11, 0x201, {0x1010}, {0}, "[PQX7K SC]: Mastership released\n"},
        {"SC master, peer not ready", true, 0x11, 0x200, {}, {},
         "[PQX7K SC]: Peer SC HA status is in NOT_READY state, so do not release mastership\n"},
    };
    for (const auto &c : cases) {
        SetUp();
        fake::regs.value[CTRL] = c.ctrl;
        fake::regs.value[STATUS] = c.status;
        auto card = card_at(c.sc ? 29 : 27);
        char err[256] = "";
        const int rc = c.sc ? pqx7k_hal_sc_card_shutting_down_hdlr(&card, err, sizeof err)
                            : pqx7k_hal_rp_card_shutting_down_hdlr(&card, err, sizeof err);
        EXPECT_EQ(rc, 0) << c.name << ": " << err;
        EXPECT_EQ(fake::writes_to(CTRL), c.ctrl_writes) << c.name;
        EXPECT_EQ(fake::writes_to(CMD), c.cmd_writes) << c.name;
        // Code 0xA1 goes out in every row, released or not, with bit 31 marking it as valid. An RP
        // reports through 0x250 and an SC through 0x30C.
        EXPECT_EQ(fake::writes_to(c.sc ? 0x30C : 0x250), std::vector<uint32_t>{0x800000A1u}) << c.name;
        // The row without a peer has no trace line to look for.
        if (c.trace) {
            EXPECT_TRUE(has(c.sc ? sc_trace() : rp_trace(), c.trace)) << c.name;
        }
    }
}

// The two steps of a shutdown are independent: an error while releasing mastership is returned,
// but must not keep the POST code from going out.
TEST_F(SupTest, ShutdownStillTellsTheSystemControllerWhenARegisterFails) {
    fake::regs.value[CTRL] = 0x11;
    fake::regs.value[STATUS] = 0x301;
    // The release is this card's first write to the register, so the failure hits it before any HA
    // state is reported.
    fake::regs.fail_write.insert(CTRL);
    auto card = card_at(27);
    char err[256] = "";
    EXPECT_EQ(pqx7k_hal_rp_card_shutting_down_hdlr(&card, err, sizeof err), EIO);
    EXPECT_EQ(std::string(err), std::string("Unable to clear the RP arbitration control register: ") + strerror(EIO));
    EXPECT_EQ(fake::writes_to(0x250), std::vector<uint32_t>{0x800000A1u});

    // Starts over with empty registers, so the card is alone and the POST code write is the sole
    // one that can fail. Its message names the register and, unlike the arbitration ones, carries
    // no error text after it.
    SetUp();
    fake::regs.fail_write.insert(0x250);
    EXPECT_EQ(pqx7k_hal_rp_card_shutting_down_hdlr(&card, err, sizeof err), EIO);
    EXPECT_STREQ(err, "failed to write to register 0x250 ");
}

// ---- POST codes out, peers, type check -----------------------------------------------------

TEST_F(SupTest, PostCodesPeersAndPresence) {
    char err[128] = "";
    // Just the low byte of the code is sent: 0x1A5 becomes 0xA5, and with the valid bit 31 the
    // register gets 0x800000A5.
    EXPECT_EQ(pqx7k_hal_rp_send_post_code_to_sc(0x1A5, err, sizeof err), 0);
    EXPECT_EQ(pqx7k_hal_sc_send_post_code_to_sc(0x17, err, sizeof err), 0);
    EXPECT_EQ(fake::writes_to(0x250), std::vector<uint32_t>{0x800000A5u});
    EXPECT_EQ(fake::writes_to(0x30C), std::vector<uint32_t>{0x80000017u});
    fake::regs.fail_write.insert(0x30C);
    EXPECT_EQ(pqx7k_hal_sc_send_post_code_to_sc(0x17, err, sizeof err), EIO);
    EXPECT_STREQ(err, "failed to write to register 0x30c ");

    // The pairs are 27 with 28 for RPs and 29 with 30 for SCs. A slot of the other pair answers
    // EINVAL and leaves the output at -1.
    struct Peer { bool sc; uint32_t slot; int rc; int32_t peer; };
    for (const Peer p : {Peer{false, 27, 0, 28}, Peer{false, 28, 0, 27}, Peer{false, 29, EINVAL, -1},
                         Peer{true, 29, 0, 30}, Peer{true, 30, 0, 29}, Peer{true, 28, EINVAL, -1}}) {
        int32_t peer = -1;
        EXPECT_EQ(p.sc ? pqx7k_hal_sc_get_peer_slot(p.slot, &peer) : pqx7k_hal_rp_get_peer_slot(p.slot, &peer), p.rc);
        EXPECT_EQ(peer, p.peer) << p.slot;
    }

    // Starts at a value that is neither 0 nor 1, so the check proves that the operation stored its
    // answer.
    uint8_t present = 9;
    fake::regs.value[STATUS] = 0x200;
    EXPECT_EQ(pqx7k_hal_rp_chk_peer_presence(&present, err, sizeof err), 0);
    EXPECT_EQ(present, 1);
    // The low thirteen bits are set except 0x200, which shows that presence rests on that one bit
    // and not on a status that is merely nonzero.
    fake::regs.value[STATUS] = 0x1DFF;
    EXPECT_EQ(pqx7k_hal_sc_chk_peer_presence(&present, err, sizeof err), 0);
    EXPECT_EQ(present, 0);
    fake::regs.fail_read.insert(STATUS);
    EXPECT_EQ(pqx7k_hal_sc_chk_peer_presence(&present, err, sizeof err), EIO);
    EXPECT_EQ(std::string(err), std::string("Unable to read the SC2SC status register: ") + strerror(EIO));
}

TEST_F(SupTest, RouteProcessorTypeCheck) {
    struct Case {
        // The role of slot 27 chooses whose view the message takes. With role 1 it starts with
        // RP0's board; with role 2 it starts with RP1's, as in the row where 0x69B3 is named
        // first.
        uint32_t b27, b28, role27;
        Variant v;
        int rc;
        const char *text;
    };
    // The build variants know different boards. For 0x69B9 against 0x6990 the rp_build variant
    // reports a mismatch with 14, while the shared one finds no matching case, returns 0 and still
    // fills the text.
    const Case cases[] = {
        {0x6990, 0x6990, 1, Variant::shared, 0, "Both Rp's are of same type, no  config mismatch detected "},
        {0x6990, 0x5216, 1, Variant::shared, 14,
         "mismatch detected RP0: TX41-RP-E and RP1:TX41-RP or TX41-RP2-E, please insert RP's of same type"},
        {0x5216, 0x69B3, 2, Variant::shared, 14,
         "mismatch detected RP1: TX41-RP2-E and RP0:TX41-RP or TX41-RP-E, please insert RP's of same type"},
        {0x5216, 0x6990, 1, Variant::shared, 14,
         "mismatch detected RP0: TX41-RP and RP1:TX41-RP-E or TX41-RP2-E, please insert RP's of same type"},
        {0x69B9, 0x6990, 1, Variant::rp_build, 14,
         "mismatch detected RP0: TX41-RP-VORRA and RP1:TX41-RP-E or TX41-RP2-E or TXM41-RP,please insert RP's of same type"},
        {0x69B9, 0x6990, 1, Variant::shared, 0,
         "Config check in faulty state RP0: 0x69b9 and RP1:0x6990 should not be here"},
        {0x6990, 0x69B9, 1, Variant::rp_build, 0, "Config check broken RP0: 0x6990 and RP1:0x69b9 should not be here"},
        {0x6990, 0, 1, Variant::shared, 0, "Config check broken RP0: 0x6990 and RP1:0x0 should not be here"},
    };
    for (const auto &c : cases) {
        // The second card keeps role 0, so slot 27's role alone can steer the result.
        swd_card_info_t rp0 = card_at(27, SWD_CARD_TYPE_RP, c.role27), rp1 = card_at(28);
        rp0.board_type = c.b27;
        rp1.board_type = c.b28;
        // The database just points to the two cards on the stack. Deleting it at the end of the
        // pass leaves them alone.
        swd_rack_db_t *db = new swd_rack_db_t{};
        db->slot[27].card = &rp0;
        db->slot[28].card = &rp1;
        char err[256] = "";
        EXPECT_EQ(pqx7k::ops::rp_type_check(c.v, db, err, sizeof err), c.rc) << c.text;
        EXPECT_STREQ(err, c.text);
        // The exported function has to agree with the shared variant in both the result and the
        // text, so the same rows are run through it as well.
        if (c.v == Variant::shared) {
            EXPECT_EQ(pqx7k_hal_suported_card_check_in_chassis(db, err, sizeof err), c.rc);
            EXPECT_STREQ(err, c.text);
        }
        delete db;
    }
}

// ---- System controller: interrupts ---------------------------------------------------------

cctrl_reg_intr_req_t reg_record(const fake::SseCall &c) {
    cctrl_reg_intr_req_t r{};
    EXPECT_EQ(c.record.size(), sizeof r);
    std::memcpy(&r, c.record.data(), std::min(sizeof r, c.record.size()));
    return r;
}

TEST_F(SupTest, InterruptRegistrationByLayout) {
    // The FPGA id decides which source register is cleared: 0x986FEB moves it from 0x12C to 0x128.
    // The ARM variant uses 0x12C whatever the id register holds, and must not even read it.
    struct Case { ScVariant v; uint32_t id; uint32_t cleared; bool reads_id; };
    for (const Case c : {Case{ScVariant::shared, 0x1232039, 0x12C, true}, Case{ScVariant::shared, 0x986FEB, 0x128, true},
                         Case{ScVariant::arm_build, 0x986FEB, 0x12C, false}}) {
        SetUp();
        fake::regs.value[0x4] = c.id;
        // A nonzero start value stands for causes left pending before the registration.
        fake::regs.value[c.cleared] = 0x700;
        auto card = card_at(29, SWD_CARD_TYPE_SC);
        char err[256] = "";
        ASSERT_EQ(pqx7k::ops::sc_enable_interrupts(c.v, &card, err, sizeof err), 0) << err;
        EXPECT_EQ(fake::writes_to(c.cleared), std::vector<uint32_t>{0});
        // Together with the line above, this proves that the other layout's register was left
        // alone.
        EXPECT_EQ(fake::regs.writes.size(), 1u);
        EXPECT_EQ(std::count(fake::regs.reads.begin(), fake::regs.reads.end(), 0x4u) > 0, c.reads_id);
        // One registration each for bits 12 to 15. The records differ in nothing but the bit
        // number.
        ASSERT_EQ(fake::sse.calls.size(), 4u);
        for (uint16_t i = 0; i < 4; ++i) {
            EXPECT_EQ(fake::sse.calls[i].command, 0x538u);
            const auto r = reg_record(fake::sse.calls[i]);
            EXPECT_EQ(r.word0, 0xFE000000u);
            EXPECT_EQ(r.word1, 0x7FFu);
            EXPECT_EQ(r.bit, 12 + i);
            EXPECT_EQ(r.reserved, 0);
            EXPECT_EQ(r.zero, 0u);
        }
        EXPECT_TRUE(has(sc_trace(), "[PQX7K SC]: Registering interrupt bit 15\n"));
    }
}

TEST_F(SupTest, InterruptRegistrationStopsAtTheFirstRefusal) {
    fake::sse.rc = 0x1F;
    // The call index counts from 0 and registration begins at bit 12, so index 1 is bit 13.
    fake::sse.fail_from = 1; // bit 13 is refused
    auto card = card_at(29, SWD_CARD_TYPE_SC);
    char err[256] = "";
    // The card-control error 0x1f appears in the message, while the return value is always EINVAL
    // for a refusal.
    EXPECT_EQ(pqx7k_hal_sc_enable_interrupts(&card, 0, err, sizeof err), EINVAL);
    EXPECT_STREQ(err, "failed to send SSE command to CARDCTL for enabling interrupt bit 13 (error = 0x1f)");
    // Bit 12 was accepted and bit 13 refused; bits 14 and 15 are not tried.
    EXPECT_EQ(fake::sse.calls.size(), 2u);
    // The trace line for a bit is written after its registration succeeded, so the refused bit
    // must not have one.
    EXPECT_FALSE(has(sc_trace(), "Registering interrupt bit 13"));

    SetUp();
    fake::regs.fail_write.insert(0x12C); // the system controller's layout either way
    EXPECT_EQ(pqx7k_hal_sc_enable_interrupts(&card, 0, err, sizeof err), EIO);
    EXPECT_EQ(std::string(err),
              std::string("Unable to write to the RP and peer SC present signal/error interrupt source register: ") +
                  strerror(EIO));
    // The source register is cleared before the first registration, so a failed write leaves no
    // interrupt registered.
    EXPECT_TRUE(fake::sse.calls.empty());
}

// Builds the raw bytes of an event message. The count is passed apart from the entries so that a
// test can claim more than it supplies; unnamed entries stay zero. Do not pass more entries than
// the record has room for, 40.
std::vector<uint8_t> event(uint32_t intr, uint32_t count, std::initializer_list<cctrl_intr_entry_t> entries) {
    cctrl_mts_evt_t e{};
    e.dev_id = 3;
    e.intr_num = intr;
    e.node = 0x21;
    e.sap = 0x4C;
    e.opcode = 9;
    e.intr.count = count;
    uint32_t i = 0;
    for (const auto &x : entries) e.intr.entry[i++] = x;
    std::vector<uint8_t> out(sizeof e);
    std::memcpy(out.data(), &e, sizeof e);
    return out;
}

TEST_F(SupTest, InterruptDispatch) {
    auto card = card_at(29, SWD_CARD_TYPE_SC);
    char err[128] = "";
    // Two entries, the first with its cause to clear: clear, re-enable, re-enable.
    auto ev = event(13, 2, {{0xA0, 0xB0, 1}, {0xA1, 0xB1, 0}});
    ASSERT_EQ(pqx7k_hal_sc_dispatch_interrupt(&card, ev.data(), int(ev.size()), err, sizeof err), 0) << err;
    ASSERT_EQ(fake::sse.calls.size(), 3u);
    EXPECT_EQ(fake::sse.calls[0].command, 0x339u);
    // The clear command gets the whole 12-byte entry, its words in little-endian order. The
    // re-enable command below gets the entry's second word alone.
    EXPECT_EQ(fake::sse.calls[0].record, (std::vector<uint8_t>{0xA0, 0, 0, 0, 0xB0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(fake::sse.calls[1].command, 0x338u);
    EXPECT_EQ(fake::sse.calls[1].record, (std::vector<uint8_t>{0xB0, 0, 0, 0}));
    EXPECT_EQ(fake::sse.calls[2].record, (std::vector<uint8_t>{0xB1, 0, 0, 0}));
    const std::string t = sc_trace();
    EXPECT_TRUE(has(t, "[PQX7K SC]: dev_id = 3, intr_num = 13, sap = 0x4c,node = 0x21, opcode = 0x9, Number of interrupts = 2 "
                       "(sizeof cctrl_intr_info_t = 484, cctrl_mts_evt_t = 504\n"))
        << t;
    // Clearing has to come before re-enabling the same interrupt. A missing line gives npos, the
    // largest value: for the first two it breaks one of the comparisons, and for the last it needs
    // the explicit test.
    const size_t clear = t.find("[PQX7K SC]: Clear interrupt cause 0xa0\n"), on0 = t.find("[PQX7K SC]: Interrupt re-enable 0xb0\n"),
                 on1 = t.find("[PQX7K SC]: Interrupt re-enable 0xb1\n");
    EXPECT_TRUE(clear < on0 && on0 < on1 && on1 != std::string::npos) << t;

    // Probes the edges of the accepted numbers: 2 and 16 are refused, while 3 and 15 still pass.
    struct Case { uint32_t intr; int rc; };
    for (const Case c : {Case{2, EINVAL}, Case{3, 0}, Case{7, 0}, Case{11, 0}, Case{12, 0}, Case{15, 0}, Case{16, EINVAL}}) {
        SetUp();
        // With a count of 0 an accepted number causes no card-control call, so the empty log below
        // holds for accepted and refused numbers alike.
        auto e = event(c.intr, 0, {});
        EXPECT_EQ(pqx7k_hal_sc_dispatch_interrupt(&card, e.data(), int(e.size()), err, sizeof err), c.rc) << c.intr;
        if (c.rc) {
            EXPECT_EQ(std::string(err), "Unsupported interrupt number " + std::to_string(c.intr));
        }
        EXPECT_TRUE(fake::sse.calls.empty());
    }
}

// The event comes from another process: short records are refused, long lists cut to the record.
TEST_F(SupTest, InterruptDispatchBoundsTheEvent) {
    auto card = card_at(29, SWD_CARD_TYPE_SC);
    char err[128] = "";
    // Claims the largest possible count, while the record holds nothing but zeroed entries.
    auto ev = event(12, 0xFFFFFFFFu, {});
    // One byte short of the full record. The 504 bytes are a 20-byte header and 484 bytes of
    // interrupt data, which is a 4-byte count and 40 entries of 12 bytes.
    EXPECT_EQ(pqx7k_hal_sc_dispatch_interrupt(&card, ev.data(), 503, err, sizeof err), EINVAL);
    EXPECT_STREQ(err, "MTS interrupt event of 503 bytes, expected 504");
    EXPECT_EQ(pqx7k_hal_sc_dispatch_interrupt(&card, nullptr, 504, err, sizeof err), EINVAL);
    EXPECT_TRUE(fake::sse.calls.empty());
    ASSERT_EQ(pqx7k_hal_sc_dispatch_interrupt(&card, ev.data(), int(ev.size()), err, sizeof err), 0);
    // The count is cut to 40 entries. Their clear flag is 0, so each one leads to a single
    // re-enable call.
    EXPECT_EQ(fake::sse.calls.size(), 40u);
    EXPECT_TRUE(has(sc_trace(), "entries cut to 40\n"));
}

// ---- System controller: presence map and POST codes ----------------------------------------

TEST_F(SupTest, PresenceMapByLayout) {
    struct Case {
        const char *name;
        ScVariant v;
        // The r fields are named after the register offsets they are loaded into. Registers that
        // belong to the other layout are filled as well in some rows, to show that they are
        // ignored.
        uint32_t id, slot, r120, r124, r128, r12c, r130;
        int rc;
        uint32_t map;
        const char *err;
    };
    // Line and fabric cards start at bit 16. In the first row 0x00810000 in 0x120 has bits 16 and
    // 23, giving slots 1 and 8, and 0x00210000 in 0x128 has bits 16 and 21, giving slots 21 and
    // 26. In 0x12C, 0x100 is slot 27, 0x200 is slot 28 and 0x400 the peer SC. The asking card adds
    // its own bit.
    const Case cases[] = {
        {"SC 29, all", ScVariant::shared, 0x1232039, 29, 0x00810000, 0x00010000, 0x00210000, 0x700, 0, 0,
         (1u << 1) | (1u << 8) | (1u << 9) | (1u << 21) | (1u << 26) | (0xFu << 27), nullptr},
        {"SC 30 alone", ScVariant::shared, 0x1232039, 30, 0, 0, 0, 0, 0, 0, 1u << 30, nullptr},
        {"hybrid RP 27", ScVariant::shared, 0x986FEB, 27, 0x00FF0000, 0, 0x00011000, 0x300, 0x00050000, 0,
         (1u << 1) | (1u << 3) | (1u << 21) | (1u << 27) | (1u << 28), nullptr},
        {"hybrid RP bad slot", ScVariant::shared, 0x986FEB, 29, 0, 0, 0x1000, 0, 0, EINVAL, 0,
         "Detected invalid RP slot value of 29, don't know how to find out peer RP slot number"},
        {"SC bad slot", ScVariant::shared, 0, 27, 0, 0, 0, 0x400, 0, EINVAL, 0,
         "Detected invalid SC slot value of 27, don't know how to find out peer SC slot number"},
        {"ARM ignores the id", ScVariant::arm_build, 0x986FEB, 29, 0x00010000, 0, 0x1000, 0x500, 0x00FF0000, 0,
         (1u << 1) | (1u << 27) | (1u << 29) | (1u << 30), nullptr},
    };
    for (const auto &c : cases) {
        SetUp();
        for (auto [off, v] : {std::pair{0x4u, c.id}, {0x120u, c.r120}, {0x124u, c.r124}, {0x128u, c.r128},
                              {0x12Cu, c.r12c}, {0x130u, c.r130}})
            fake::regs.value[off] = v;
        // The type stays SC even in the hybrid rows: the layout follows from the FPGA id and the
        // variant, and the slot tells which peer bit to set.
        auto card = card_at(c.slot, SWD_CARD_TYPE_SC);
        uint32_t map = 0;
        char err[256] = "";
        EXPECT_EQ(pqx7k::ops::sc_presence_map(c.v, &card, &map, err, sizeof err), c.rc) << c.name << ": " << err;
        EXPECT_EQ(map, c.map) << c.name << std::hex << " got 0x" << map;
        if (c.err) {
            EXPECT_STREQ(err, c.err) << c.name;
        }
        // The shared variant has to read the id to choose a layout; the ARM variant must not.
        EXPECT_EQ(std::count(fake::regs.reads.begin(), fake::regs.reads.end(), 0x4u) > 0, c.v == ScVariant::shared);
    }
}

TEST_F(SupTest, PresenceMapReadFailures) {
    struct Case { uint32_t id, reg; const char *text; };
    // The hybrid id moves line cards 1-8 from 0x120 to 0x130, so that row has to fail a different
    // register to get the same message.
    const Case cases[] = {
        {0, 0x4, "Unable to read FPGA ID, err:"},
        {0, 0x120, "Unable to read LC 1-8 Present and Error Interrupt Source Register: "},
        {0x986FEB, 0x130, "Unable to read LC 1-8 Present and Error Interrupt Source Register: "},
        {0, 0x124, "Unable to read LC 9-16 Present and Error Interrupt Source Register: "},
        {0, 0x128, "Unable to read FC 1-6 Present and Error Interrupt Source Register: "},
        {0, 0x12C, "Unable to read RP and Peer SC Present and Error Interrupt Source Register: "},
    };
    for (const auto &c : cases) {
        SetUp();
        fake::regs.value[0x4] = c.id;
        fake::regs.fail_read.insert(c.reg);
        auto card = card_at(29, SWD_CARD_TYPE_SC);
        // A recognisable start value: after a failed read the caller's map must be unchanged, not
        // partly filled.
        uint32_t map = 0xDEAD;
        char err[256] = "";
        EXPECT_EQ(pqx7k::ops::sc_presence_map(ScVariant::shared, &card, &map, err, sizeof err), EIO) << c.reg;
        EXPECT_TRUE(has(err, std::string(c.text) + strerror(EIO))) << err;
        EXPECT_EQ(map, 0xDEADu);
    }
}

TEST_F(SupTest, PostCodeOfASlot) {
    struct Case {
        ScVariant v;
        uint32_t id, type, slot;
        int rc;
        uint32_t code;
        const char *err;
    };
    // The same register is read differently by layout. For slot 28 the SC layout takes byte 1 of
    // 0x310 (0x22), while the hybrid id takes byte 0 (0x11), where that card keeps its peer's
    // code. The ARM variant stays with byte 1 despite the id.
    const Case cases[] = {
        {ScVariant::shared, 0, SWD_CARD_TYPE_RP, 27, 0, 0x11, nullptr},
        {ScVariant::shared, 0, SWD_CARD_TYPE_RP, 28, 0, 0x22, nullptr},
        {ScVariant::shared, 0x986FEB, SWD_CARD_TYPE_RP, 28, 0, 0x11, nullptr},
        {ScVariant::arm_build, 0x986FEB, SWD_CARD_TYPE_RP, 28, 0, 0x22, nullptr},
        {ScVariant::shared, 0, SWD_CARD_TYPE_RP, 26, EINVAL, 0, "wrong slot of 26 for RP"},
        {ScVariant::shared, 0, SWD_CARD_TYPE_SC, 30, 0, 0x33, nullptr},
        {ScVariant::shared, 0, SWD_CARD_TYPE_SC, 31, EINVAL, 0, "wrong slot of 31 for Peer SC"},
        {ScVariant::shared, 0, SWD_CARD_TYPE_LC, 1, 0, 0x41, nullptr},
        {ScVariant::shared, 0, SWD_CARD_TYPE_LC, 6, 0, 0x56, nullptr},
        {ScVariant::shared, 0, SWD_CARD_TYPE_LC, 16, 0, 0x7C, nullptr},
        {ScVariant::shared, 0, SWD_CARD_TYPE_LC, 0, EINVAL, 0, "wrong slot of 0 for LC"},
        {ScVariant::shared, 0, SWD_CARD_TYPE_LC, 17, EINVAL, 0, "wrong slot of 17 for LC"},
        {ScVariant::shared, 0, SWD_CARD_TYPE_FC, 21, 0, 0x91, nullptr},
        {ScVariant::shared, 0, SWD_CARD_TYPE_FC, 24, 0, 0x94, nullptr},
        {ScVariant::shared, 0, SWD_CARD_TYPE_FC, 26, 0, 0xA6, nullptr},
        {ScVariant::shared, 0, SWD_CARD_TYPE_FC, 20, EINVAL, 0, "wrong slot of 20 for FC"},
        {ScVariant::shared, 0, 255, 5, EINVAL, 0, "unsupported card type of 0xff"},
    };
    for (const auto &c : cases) {
        SetUp();
        fake::regs.value[0x4] = c.id;
        // Byte 0 belongs to slot 27, byte 1 to slot 28 and byte 2 to the peer SC.
        fake::regs.value[0x310] = 0x00332211;
        // Each LC byte holds 0x40 + its slot (LC 5-8 0x50 + slot, LC 16 0x7C); FC bytes 0x90/0xA0 + slot - 20.
        fake::regs.value[0x314] = 0x44434241;
        // Four slots share a register, lowest slot in the lowest byte. Slot 6 is the second card
        // of the group 5-8, so its code is byte 1 of 0x318, which is 0x56.
        fake::regs.value[0x318] = 0x58575655;
        fake::regs.value[0x31C] = 0x4C4B4A49;
        fake::regs.value[0x320] = 0x7C7B7A79;
        fake::regs.value[0x324] = 0x94939291;
        // Fabric cards 25 and 26 use the two low bytes here; slots 21 to 24 fill the register
        // before it.
        fake::regs.value[0x328] = 0x0000A6A5;
        auto card = card_at(c.slot, c.type);
        uint32_t code = 0xFFFF;
        char err[256] = "";
        EXPECT_EQ(pqx7k::ops::sc_post_code(c.v, &card, &code, err, sizeof err), c.rc) << c.slot;
        if (c.rc == 0) EXPECT_EQ(code, c.code) << "type " << c.type << " slot " << c.slot;
        else EXPECT_STREQ(err, c.err);
    }
    SetUp();
    // Slot 6 reads from this register, and the message has to name both the slot and the offset.
    fake::regs.fail_read.insert(0x318);
    auto lc = card_at(6, SWD_CARD_TYPE_LC);
    uint32_t code = 0;
    char err[256] = "";
    EXPECT_EQ(pqx7k_hal_sc_get_card_post_code(&lc, &code, err, sizeof err), EIO);
    EXPECT_EQ(std::string(err), std::string("Unable to read post code register for slot 6 @0x318: ") + strerror(EIO));
}

} // namespace
