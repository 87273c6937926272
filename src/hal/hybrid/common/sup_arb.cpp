// Hardware arbitration of the card pairs (route processors 27/28, system controllers 29/30):
// one procedure over the pair's three registers, with each kind's texts and rules as a profile.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "iofpga_access.h"
#include "pqx7k_card_ops.h"
#include "pqx7k_sup_ops.h"
#include "swd_seams.h"

namespace pqx7k::ops {

// Settles which card of a redundant pair is master and tells the peer through a command register.
// Start-up and the later state check put the same question to takeover_reason, and if it names a
// reason they request mastership, read back what was granted and publish active or standby.
// Start-up also stores the role in the card record, which the later check compares against but
// does not update. Shutdown hands mastership over only when the peer can take it, then sends a
// POST code. The type check uses the stored role to compare the boards of the route processor
// pair. The register helpers turn a failed access into a message and pass its code on.
int read_reg(uint32_t off, uint32_t *v, const char *what, char *errbuf, uint32_t size) {
    int rc = iofpga_pci_read_memory(off, v);
    if (rc) reason(errbuf, size, what, strerror(rc));
    return rc;
}
// The text in what is itself the format string and must hold exactly one %s, because the error
// text is the only argument given to it.
int write_reg(uint32_t off, uint32_t v, const char *what, char *errbuf, uint32_t size) {
    int rc = iofpga_pci_write_memory(off, v);
    if (rc) reason(errbuf, size, what, strerror(rc));
    return rc;
}

namespace {

constexpr uint32_t TP = 1;
enum : uint32_t { R_RP_POST_OUT = 0x250, R_SC_POST_OUT = 0x30C, R_ARB_CTRL = 0x330, R_S2S_CMD = 0x334, R_S2S_STATUS = 0x338 };
// Bits of the arbitration control register. The card writes kRequest and learns the outcome from
// kMaster; the request bit alone does not mean that mastership was granted.
constexpr uint32_t kRequest = 0x1, kMaster = 0x10, kOffline = 0x20, kOfflineReq = 0x1000;
// Bits of the status register, which describes the peer. Its low seven bits are the peer's HA
// state, the rest are flags tested one at a time.
constexpr uint32_t kPeerOk = 0x100, kPeerPresent = 0x200, kPeerDown = 0x400, kPeerOffline = 0x1000, kHaMask = 0x7F;
// The first three are values this card also writes to its command register. kHaInvalid is a
// decimal lower limit, so with the seven-bit mask the states 80 to 127 count as invalid.
constexpr uint32_t kHaNotReady = 0, kHaStandby = 1, kHaActive = 2, kHaInvalid = 80;
constexpr uint32_t kPostAdminShutdown = 0xA1, kPostValid = 0x80000000u;

// Holds what differs between the two pairs, so the procedure itself has no branch on the card
// kind. The initialisers are positional and most fields are plain strings, so two swapped lines
// still compile and only show up as wrong messages. Keep the field order and both profiles in
// step.
struct Profile {
    // A pointer to member and not a handle, so the profile can be a compile-time constant while
    // the handle is fetched at the moment of tracing.
    vtrace_hdl_t pqx7k_card_ops_traces_t::*trace;
    uint32_t delayed_slot;
    uint32_t post_reg;
    // Each flag switches a step that only one pair has. A text may be null only where its flag is
    // false, since the text is used without a check.
    bool offline_recovery, rp_ok_test, invalid_status, takeover_regs, released_trace;
    const char *delay, *current, *offline_fix, *already, *peer_master, *start, *takeover;
    const char *single, *in_reset, *offline, *not_active_init, *not_active_chk, *no_ok, *gone;
    const char *not_ready_keep, *released, *update_not_ready;
    const char *e_read_ctrl, *e_read_status, *e_clear, *e_set_active, *e_set_ha;
};

// All five flags are on, so every text has to be present.
constexpr Profile kRp = {
    &pqx7k_card_ops_traces_t::rp, 28, R_RP_POST_OUT, true, true, true, true, true,
    "[PQX7K RP]: Delay of RP1 HW arbitration for 2 seconds to give preference to RP0\n",
    "[PQX7K RP]: Current HW ARB Reg value = 0x%x, RP2RP Status = 0x%x\n",
    "[PQX7K RP ERROR]: Incorrect configuration of HW arbitration control register with OFFLINE bit being set. "
    "Resetting HW arbitration register to recover from this bad configuration\n",
    "[PQX7K RP]: HW arbitration already done\n",
    "[PQX7K RP]: Peer RP has the mastership\n",
    "[PQX7K RP]: Starting HW arbitration logic due to: %s\n",
    "[PQX7K RP]: Attempt to take over the mastership due to: %s (rp2rp_status=0x%x, arb_ctrl=0x%x)\n",
    "CARDCTL KLM not configuring im_active bit on single RP case",
    "Peer RP in reset or power-down state",
    "Peer RP in offline state",
    "Peer RP HA state no active",
    "Peer RP HA state no active",
    "Peer RP does not have RP_OK state",
    "Peer RP no longer present",
    "[PQX7K RP]: Peer RP HA status is in NOT_READY state, so do not release mastership\n",
    "[PQX7K RP]: Mastership released\n",
    "[PQX7K RP]: Update HA Status to NOT_READY\n",
    "Unable to read the RP arbitration control register: %s",
    "Unable to read the RP2RP status register: %s",
    "Unable to clear the RP arbitration control register: %s",
    "Unable to set active bit on the RP arbitration control register: %s",
    "Unable to set HA status on the RP2RP command register: %s",
};

// With offline_recovery and rp_ok_test off, the two null texts are not reached. With takeover_regs
// off, the takeover text is given the reason alone, so it must not hold further conversions.
constexpr Profile kSc = {
    &pqx7k_card_ops_traces_t::sc, 30, R_SC_POST_OUT, false, false, false, false, false,
    "[PQX7K SC]: Delay of SC1 HW arbitration for 2 seconds to give preference to SC0\n",
    "[PQX7K SC]: Current HW ARB Reg value = 0x%x, SC2SC Status = 0x%x\n",
    nullptr,
    "[PQX7K SC]: HW arbitration already done\n",
    "[PQX7K SC]: Peer SC has the mastership\n",
    "[PQX7K SC]: Starting HW arbitration logic due to: %s\n",
    "[PQX7K SC]: Attempt to take over the mastership due to: %s\n",
    "CARDCTL KLM not configuring im_active bit on single SC case",
    "Peer SC in reset or power-down state",
    "Peer SC in offline state",
    "Peer SC HA state not active",
    "Peer SC HA state no active",
    nullptr,
    "Peer SC no longer present",
    "[PQX7K SC]: Peer SC HA status is in NOT_READY state, so do not release mastership\n",
    "[PQX7K SC]: Mastership released\n",
    "[PQX7K SC]: Update HA Status to NOT_READY\n",
    "Unable to read the SC arbitration control register: %s",
    "Unable to read the SC2SC status register: %s",
    "Unable to clear the SC arbitration control register: %s",
    "Unable to set active bit on the SC arbitration control register: %s",
    "Unable to set HA status on the SC2SC command register: %s",
};

template <typename... A> void trace(const Profile &p, const char *fmt, A... a) {
    vtrace_line(pqx7k_card_ops_traces.*p.trace, TP, fmt, a...);
}

// Pairs with the atomic store in init_hw_arb, so another thread may read the role while start-up
// is writing it.
uint32_t role_of(const swd_card_info_t *card) { return __atomic_load_n(&card->hw_arb_role, __ATOMIC_SEQ_CST); }

// Why this card should ask for mastership now, or nullptr. at_start: the start-up rules (a slave
// that lost its peer is a check-time case only).
const char *takeover_reason(const Profile &p, uint32_t status, uint32_t ctrl, bool at_start, uint32_t role) {
    // With no peer, start-up always asks. A later check asks only if this card was recorded as
    // slave, so a master or an undecided card is left alone.
    if (!(status & kPeerPresent)) return at_start ? p.single : role == SWD_HW_ARB_ROLE_SLAVE ? p.gone : nullptr;
    if (!at_start && role == SWD_HW_ARB_ROLE_MASTER) return nullptr;
    if (status & kPeerDown) return p.in_reset;
    if (status & kPeerOffline) return p.offline;
    if (p.rp_ok_test && !(status & kPeerOk)) return p.no_ok;
    const uint32_t ha = status & kHaMask;
    // An active peer that passed the tests above keeps mastership; this is the normal outcome for
    // the second card.
    if (ha == kHaActive) {
        if (at_start) trace(p, p.peer_master);
        return nullptr;
    }
    // An unreadable state is no ground to seize mastership, so the card stays as it is. Without
    // the flag such a value falls through and counts as not active.
    if (p.invalid_status && ha >= kHaInvalid) {
        trace(p, "[PQX7K RP]: Ignoring invalid HA status of 0x%x (rp2rp_status=0x%x, arb_ctrl=0x%x)\n", ha, status, ctrl);
        return nullptr;
    }
    return at_start ? p.not_active_init : p.not_active_chk;
}

// Asks the FPGA for mastership and reads back what it granted.
int request(const Profile &p, uint32_t *ctrl, char *errbuf, uint32_t size) {
    if (int rc = write_reg(R_ARB_CTRL, kRequest, p.e_set_active, errbuf, size)) return rc;
    // Leaves a short gap between the request and the read-back, because the value read next is
    // taken as the final answer.
    swd_sleep_us(100);
    return read_reg(R_ARB_CTRL, ctrl, p.e_read_ctrl, errbuf, size);
}

// Reads the registers, asks for mastership if there is a reason to, then records the role and
// announces it. Each failed access ends the run at once, so a failure before the store leaves the
// recorded role as it was.
int init_hw_arb(const Profile &p, swd_card_info_t *card, swd_cb_t *cb, char *errbuf, uint32_t size) {
    // Both cards may start together, so the one in the higher slot waits and the other can ask
    // first. A restarted process skips the wait; a null cb counts as not restarted.
    if (card->slot == p.delayed_slot && !(cb && __atomic_load_n(&cb->respawned, __ATOMIC_ACQUIRE))) {
        trace(p, p.delay);
        swd_sleep_ms(2000);
    }
    uint32_t ctrl = 0, status = 0;
    if (int rc = read_reg(R_ARB_CTRL, &ctrl, p.e_read_ctrl, errbuf, size)) return rc;
    if (int rc = read_reg(R_S2S_STATUS, &status, p.e_read_status, errbuf, size)) return rc;
    trace(p, p.current, ctrl, status);
    // The local copy is set to 0 along with the register. Otherwise an old request bit would make
    // the next test believe that arbitration was already done.
    if (p.offline_recovery && (ctrl & kOffline)) {
        trace(p, p.offline_fix);
        if (int rc = write_reg(R_ARB_CTRL, 0, p.e_clear, errbuf, size)) return rc;
        ctrl = 0;
    }
    // A request bit that is still set is left from an earlier run, so nothing is asked again and
    // the role follows from the kMaster bit already read.
    if (ctrl & kRequest) {
        trace(p, p.already);
    } else if (const char *why = takeover_reason(p, status, ctrl, true, role_of(card))) {
        trace(p, p.start, why);
        if (int rc = request(p, &ctrl, errbuf, size)) return rc;
    }
    const bool master = ctrl & kMaster;
    // The role is stored before the command register is written, so it stands even if that write
    // fails and an error is returned.
    __atomic_store_n(&card->hw_arb_role, master ? SWD_HW_ARB_ROLE_MASTER : SWD_HW_ARB_ROLE_SLAVE, __ATOMIC_SEQ_CST);
    return write_reg(R_S2S_CMD, master ? kHaActive : kHaStandby, p.e_set_ha, errbuf, size);
}

// Looks at the pair again and takes over if the peer is gone or unfit. The role goes back through
// the pointer, which may be null, and the card record is not changed.
int chk_hw_arb_state(const Profile &p, swd_card_info_t *card, int32_t *role, char *errbuf, uint32_t size) {
    uint32_t ctrl = 0, status = 0;
    if (int rc = read_reg(R_ARB_CTRL, &ctrl, p.e_read_ctrl, errbuf, size)) return rc;
    if (int rc = read_reg(R_S2S_STATUS, &status, p.e_read_status, errbuf, size)) return rc;
    const uint32_t recorded = role_of(card);
    if (const char *why = takeover_reason(p, status, ctrl, false, recorded)) {
        if (p.takeover_regs) trace(p, p.takeover, why, status, ctrl);
        else trace(p, p.takeover, why);
        if (int rc = request(p, &ctrl, errbuf, size)) return rc;
        // The HA state is published only after a new request. If nothing was asked for, the state
        // already announced is left in place.
        if (int rc = write_reg(R_S2S_CMD, (ctrl & kMaster) ? kHaActive : kHaStandby, p.e_set_ha, errbuf, size)) return rc;
    }
    // Taken from the control register, not from the record, so the caller sees a loss of
    // mastership too. After a request, ctrl already holds the value read back.
    const int32_t now = (ctrl & kMaster) ? SWD_HW_ARB_ROLE_MASTER : SWD_HW_ARB_ROLE_SLAVE;
    if (role) *role = now;
    // Compares with the recorded role, which this function does not update, so the trace repeats
    // on each call until the record changes.
    if (p.released_trace && now == SWD_HW_ARB_ROLE_SLAVE && recorded != SWD_HW_ARB_ROLE_SLAVE)
        trace(p, "[PQX7K RP]: Mastership was released: rp2rp_status=0x%x, arb_ctrl=0x%x\n", status, ctrl);
    return 0;
}

// Only the low byte of the code is sent, with the top bit set to mark it as valid: 0xA1 goes out
// as 0x800000A1.
int send_post_code(const Profile &p, uint32_t code, char *errbuf, uint32_t size) {
    int rc = iofpga_pci_write_memory(p.post_reg, (code & 0xFF) | kPostValid);
    if (rc) reason(errbuf, size, "failed to write to register 0x%x ", p.post_reg);
    return rc;
}

// The peer takes over only from a card that says it is ready to let go; the system controller is
// told either way. A failed register write is still followed by the POST code, and its code returned.
int shutting_down(const Profile &p, char *errbuf, uint32_t size) {
    uint32_t ctrl = 0, status = 0;
    int first = read_reg(R_ARB_CTRL, &ctrl, p.e_read_ctrl, errbuf, size);
    if (first == 0) first = read_reg(R_S2S_STATUS, &status, p.e_read_status, errbuf, size);
    if (first == 0 && (status & kPeerPresent)) {
        // A card that is not master has nothing to release; it only withdraws its standby state.
        if (!(ctrl & kMaster)) {
            first = write_reg(R_S2S_CMD, kHaNotReady, p.e_set_ha, errbuf, size);
            if (!first) trace(p, p.update_not_ready);
        } else if ((status & kHaMask) == kHaNotReady) {
            trace(p, p.not_ready_keep);
        } else {
            // Sets the offline request and drops the mastership request in a single write: 0x11
            // becomes 0x1010. The HA state is changed only once this has worked, so the card does
            // not announce not-ready while it still holds its request.
            first = write_reg(R_ARB_CTRL, (ctrl | kOfflineReq) & ~kRequest, p.e_clear, errbuf, size);
            if (!first) first = write_reg(R_S2S_CMD, kHaNotReady, p.e_set_ha, errbuf, size);
            if (!first) trace(p, p.released);
        }
    }
    // A separate buffer keeps a failed POST write from overwriting the message of an earlier
    // error, which is the one returned.
    char post_err[64] = "";
    const int rc = send_post_code(p, kPostAdminShutdown, post_err, sizeof post_err);
    if (first) return first;
    if (rc) reason(errbuf, size, "%s", post_err);
    return rc;
}

// Reads the status register alone, so it works without a card record. On failure the caller's flag
// is left untouched.
int chk_peer_presence(const Profile &p, uint8_t *present, char *errbuf, uint32_t size) {
    uint32_t status = 0;
    if (int rc = read_reg(R_S2S_STATUS, &status, p.e_read_status, errbuf, size)) return rc;
    if (present) *present = (status & kPeerPresent) ? 1 : 0;
    return 0;
}

// Given 27 and 28, slot 27 yields 28 and the reverse. A slot outside the pair returns EINVAL and
// leaves the output alone; a null peer makes the call a plain membership test.
int peer_slot(uint32_t a, uint32_t b, uint32_t slot, int32_t *peer) {
    if (slot != a && slot != b) return EINVAL;
    if (peer) *peer = static_cast<int32_t>(slot == a ? b : a);
    return 0;
}

bool one_of(uint32_t v, std::initializer_list<uint32_t> list) {
    for (uint32_t x : list)
        if (v == x) return true;
    return false;
}

} // namespace

// Compares the board types of the two route processors and words the message from the master's
// side. Only a listed mismatch gives a non-zero result, yet a message is left in the other cases
// as well, so callers must judge by the return value and not by the text.
int rp_type_check(Variant v, swd_rack_db_t *db, char *errbuf, uint32_t size) {
    constexpr uint32_t kBoardRp = 0x5216, kBoardRpE = 0x6990, kBoardRp2E = 0x69B3, kBoardRpVorra = 0x69B9;
    const swd_card_info_t *rp0 = db ? db->slot[27].card : nullptr, *rp1 = db ? db->slot[28].card : nullptr;
    if (!rp0 || !rp1) {
        // The rack fill makes both records; without them there is nothing to compare.
        reason(errbuf, size, "Config check skipped: no card record for RP%d", rp0 ? 1 : 0);
        return 0;
    }
    // If slot 27 is not recorded as master, slot 28 is taken as master without a look at its own
    // role. This affects which board is named first and which branch below is used.
    const bool rp0_master = role_of(rp0) == SWD_HW_ARB_ROLE_MASTER;
    const swd_card_info_t *master = rp0_master ? rp0 : rp1, *peer = rp0_master ? rp1 : rp0;
    const int mn = rp0_master ? 0 : 1, pn = 1 - mn;
    const uint32_t mb = master->board_type, pb = peer->board_type;
    if (mb == pb) {
        reason(errbuf, size, "Both Rp's are of same type, no  config mismatch detected ");
        return 0;
    }
    const char *mismatch = nullptr;
    bool known = true;
    if (mb == kBoardRpE) {
        if (one_of(pb, {kBoardRp, kBoardRp2E}))
            mismatch = "mismatch detected RP%d: TX41-RP-E and RP%d:TX41-RP or TX41-RP2-E, please insert RP's of same type";
    } else if (mb == kBoardRp2E) {
        if (one_of(pb, {kBoardRp, kBoardRpE}))
            mismatch = "mismatch detected RP%d: TX41-RP2-E and RP%d:TX41-RP or TX41-RP-E, please insert RP's of same type";
    } else if (mb == kBoardRp) {
        if (one_of(pb, {kBoardRpE, kBoardRp2E}))
            mismatch = "mismatch detected RP%d: TX41-RP and RP%d:TX41-RP-E or TX41-RP2-E, please insert RP's of same type";
    } else if (mb == kBoardRpVorra && v == Variant::rp_build) {
        if (one_of(pb, {kBoardRp, kBoardRpE, kBoardRp2E}))
            mismatch = "mismatch detected RP%d: TX41-RP-VORRA and RP%d:TX41-RP-E or TX41-RP2-E or TXM41-RP,please "
                       "insert RP's of same type";
    } else {
        known = false;
    }
    if (mismatch) {
        // Each mismatch text must hold two %d, for the master's number and then the peer's.
        reason(errbuf, size, mismatch, mn, pn);
        return 14;
    }
    // Reached when the types differ but the pair is not listed. The two texts tell a known master
    // with an unlisted peer from a master whose type is unknown; both still return 0.
    if (known) reason(errbuf, size, "Config check broken RP%d: 0x%x and RP%d:0x%x should not be here", mn, mb, pn, pb);
    else reason(errbuf, size, "Config check in faulty state RP%d: 0x%x and RP%d:0x%x should not be here", mn, mb, pn, pb);
    return 0;
}

} // namespace pqx7k::ops

using namespace pqx7k::ops;

// The entry points of one pair (rp, sc): its profile and its two slots.
#define PQX7K_PAIR_ENTRY_POINTS(kind, profile, first, second)                                                  \
    int pqx7k_hal_##kind##_init_hw_arb(swd_card_info_t *card, swd_cb_t *cb, char *errbuf, uint32_t size) {      \
        return card ? init_hw_arb(profile, card, cb, errbuf, size) : EINVAL;                                    \
    }                                                                                                           \
    int pqx7k_hal_##kind##_chk_hw_arb_state(swd_card_info_t *card, int32_t *role, char *errbuf, uint32_t size) { \
        return card ? chk_hw_arb_state(profile, card, role, errbuf, size) : EINVAL;                             \
    }                                                                                                           \
    int pqx7k_hal_##kind##_card_shutting_down_hdlr(swd_card_info_t *, char *errbuf, uint32_t size) {            \
        return shutting_down(profile, errbuf, size);                                                            \
    }                                                                                                           \
    int pqx7k_hal_##kind##_send_post_code_to_sc(uint32_t code, char *errbuf, uint32_t size) {                   \
        return send_post_code(profile, code, errbuf, size);                                                     \
    }                                                                                                           \
    int pqx7k_hal_##kind##_get_peer_slot(uint32_t slot, int32_t *peer) {                                        \
        return peer_slot(first, second, slot, peer);                                                            \
    }                                                                                                           \
    int pqx7k_hal_##kind##_chk_peer_presence(uint8_t *present, char *errbuf, uint32_t size) {                   \
        return chk_peer_presence(profile, present, errbuf, size);                                               \
    }

extern "C" {

// Each line expands to the six exported functions of one pair. The null test on the card sits in
// these wrappers, and init_hw_arb and chk_hw_arb_state rely on it.
PQX7K_PAIR_ENTRY_POINTS(rp, kRp, 27, 28)
PQX7K_PAIR_ENTRY_POINTS(sc, kSc, 29, 30)

int pqx7k_hal_suported_card_check_in_chassis(swd_rack_db_t *db, char *errbuf, uint32_t size) {
    // Passes the shared variant, so a kBoardRpVorra master beside another type is reported as a
    // faulty state with result 0, not as a mismatch.
    return rp_type_check(Variant::shared, db, errbuf, size);
}

} // extern "C"
