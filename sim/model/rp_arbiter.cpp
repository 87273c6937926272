// What the route processors' and system controllers' I/O FPGAs see of the chassis: the
// arbitration pair (control, command and status registers; mastership granted to one card of a
// pair at most), the POST-code register towards the system controller, and on a system controller
// (or a hybrid route processor) the presence of every slot and the POST code each slot shows.
// Everything lives in the chassis state, so the two cards of a pair, each in its own process, see
// one arbiter.
#include <cstring>

#include "block_device.h"
#include "regmodel.h"

namespace swd_sim {
namespace {

enum : uint32_t {
    R_LC_1_8_PRST = 0x120, R_LC_9_16_PRST = 0x124, R_FC_PRST = 0x128, R_SUP_PRST = 0x12C, R_SUP_OK = 0x130,
    R_LC_POST_OUT = 0x210, R_FC_POST_OUT = 0x214, R_RP_POST_OUT = 0x250, R_SC_POST_OUT = 0x30C, R_POST_SUP = 0x310,
    R_POST_LC = 0x314, R_POST_FC_1_4 = 0x324, R_POST_FC_5_6 = 0x328, R_ARB_CTRL = 0x330, R_S2S_CMD = 0x334,
    R_S2S_STATUS = 0x338,
};
// Arbitration control bits: request, mastership (the FPGA's), offline flag, offline request.
constexpr uint32_t kRequest = 0x1, kMaster = 0x10, kOffline = 0x20, kOfflineReq = 0x1000;
// Peer status bits beside its HA status.
constexpr uint32_t kPeerOk = 0x100, kPeerPresent = 0x200, kPeerDown = 0x400, kPeerOffline = 0x1000;
constexpr uint32_t kPostValid = 0x80000000u;
constexpr uint32_t kHybridRpFpgaId = 0x986FEB;

uint32_t ld(const uint32_t &w) { return swd_sim_load(&w); }

class SupArbiter : public BlockDevice {
public:
    SupArbiter(Chassis &ch, uint32_t kind) : st_(ch.st), slot_(ch.card.slot), kind_(kind) {
        peer_ = kind == SWD_SIM_KIND_RP ? (slot_ == 27 ? 28 : 27) : (slot_ == 29 ? 30 : 29);
        pair_ = kind == SWD_SIM_KIND_RP ? 0 : 1;
        hybrid_ = kind == SWD_SIM_KIND_RP && ld(st_->slots[slot_].fpga_id) == kHybridRpFpgaId;
    }

    void before_read(RegModel &m, uint32_t off) override { refresh(m, off); }

    void after_write(RegModel &m, uint32_t off, uint32_t, uint32_t val) override {
        swd_sim_slot_t &me = st_->slots[slot_];
        if (off == R_ARB_CTRL) {
            swd_sim_store(&me.arb, val & ~kMaster);
            if ((val & kRequest) && !(val & kOfflineReq)) request();
            else release();
        } else if ((off == R_RP_POST_OUT && kind_ == SWD_SIM_KIND_RP) || (off == R_SC_POST_OUT && kind_ == SWD_SIM_KIND_SC)) {
            if (val & kPostValid) swd_sim_store(&me.post_sw, SWD_SIM_POST_SW | (val & 0xFF));
        }
        refresh(m, off);
    }

private:
    // Mastership goes to the first requester; a holder that is gone (removed, powered off or
    // reset, or no longer asking) loses it to the next request.
    void request() {
        uint32_t &owner = st_->arb_owner[pair_];
        for (;;) {
            uint32_t cur = ld(owner);
            if (cur == slot_) return;
            if (cur != 0 && cur < SWD_SIM_SLOTS) {
                const swd_sim_slot_t &o = st_->slots[cur];
                const uint32_t arb = ld(o.arb);
                if (ld(o.present) && ld(o.power) && (arb & kRequest) && !(arb & (kOfflineReq | kOffline))) return;
            }
            if (__atomic_compare_exchange_n(&owner, &cur, slot_, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
        }
    }
    void release() {
        uint32_t expected = slot_;
        __atomic_compare_exchange_n(&st_->arb_owner[pair_], &expected, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }

    uint32_t peer_status(uint32_t peer) const {
        const swd_sim_slot_t &p = st_->slots[peer];
        if (!ld(p.present)) return 0;
        if (!ld(p.power)) return kPeerPresent | kPeerDown;
        uint32_t v = kPeerPresent | (ld(p.ha_status) & 0x7F);
        if (swd_sim_post_at(st_, peer).booted) v |= kPeerOk;
        if (ld(p.arb) & (kOfflineReq | kOffline)) v |= kPeerOffline;
        return v;
    }

    bool present(uint32_t s) const { return s < SWD_SIM_SLOTS && ld(st_->slots[s].present); }
    uint32_t code(uint32_t s) const { return swd_sim_post_at(st_, s).code; }
    // Four slots' POST codes from first on, lowest slot in byte 0.
    uint32_t codes(uint32_t first, uint32_t count) const {
        uint32_t v = 0;
        for (uint32_t i = 0; i < count; ++i) v |= code(first + i) << (8 * i);
        return v;
    }
    uint32_t bits(uint32_t first, uint32_t count, uint32_t shift) const {
        uint32_t v = 0;
        for (uint32_t i = 0; i < count; ++i)
            if (present(first + i)) v |= 1u << (shift + i);
        return v;
    }

    // Status registers are recomputed from the chassis at each access; the bits software may
    // write (interrupt source clears) are left as they are.
    void refresh(RegModel &m, uint32_t off) {
        const bool sees_chassis = kind_ == SWD_SIM_KIND_SC || hybrid_;
        switch (off) {
        case R_ARB_CTRL: {
            uint32_t v = ld(st_->slots[slot_].arb) & ~kMaster;
            if (ld(st_->arb_owner[pair_]) == slot_) v |= kMaster;
            m.set(off, v);
            break;
        }
        case R_S2S_STATUS: m.set(off, peer_status(peer_)); break;
        case R_LC_1_8_PRST:
            if (sees_chassis) m.set(off, (m.get(off) & ~0xFF0000u) | bits(1, 8, 16));
            break;
        case R_LC_9_16_PRST:
            if (sees_chassis) m.set(off, (m.get(off) & ~0xFF0000u) | bits(9, 8, 16));
            break;
        case R_FC_PRST:
            if (sees_chassis) {
                uint32_t v = (m.get(off) & ~0x3F1000u) | bits(21, 6, 16);
                if (hybrid_ && present(peer_)) v |= 0x1000;
                m.set(off, v);
            }
            break;
        case R_SUP_PRST:
            if (kind_ == SWD_SIM_KIND_SC) {
                uint32_t v = (m.get(off) & ~0x700u) | bits(27, 2, 8);
                if (present(peer_)) v |= 0x400;
                m.set(off, v);
            }
            break;
        case R_SUP_OK:
            if (hybrid_) m.set(off, (m.get(off) & ~0xFF0000u) | bits(1, 8, 16));
            break;
        case R_POST_SUP:
            if (hybrid_) m.set(off, code(peer_));
            else if (kind_ == SWD_SIM_KIND_SC) m.set(off, code(27) | code(28) << 8 | code(peer_) << 16);
            break;
        default:
            if (kind_ == SWD_SIM_KIND_SC || hybrid_) {
                if (off >= R_POST_LC && off < R_POST_FC_1_4) m.set(off, codes(1 + 4 * ((off - R_POST_LC) / 4), 4));
                else if (off == R_POST_FC_1_4) m.set(off, codes(21, 4));
                else if (off == R_POST_FC_5_6) m.set(off, codes(25, 2));
            }
            break;
        }
    }

    swd_sim_state_t *st_;
    uint32_t slot_, kind_, peer_ = 0, pair_ = 0;
    bool hybrid_ = false;
};

// A line card reports its POST code to the system controller through 0x210, a fabric card through
// 0x214 (bit 31 marks a code).
class CardPostOut : public BlockDevice {
public:
    CardPostOut(Chassis &ch, uint32_t reg) : st_(ch.st), slot_(ch.card.slot), reg_(reg) {}
    void after_write(RegModel &, uint32_t off, uint32_t, uint32_t val) override {
        if (off == reg_ && (val & kPostValid)) swd_sim_store(&st_->slots[slot_].post_sw, SWD_SIM_POST_SW | (val & 0xFF));
    }

private:
    swd_sim_state_t *st_;
    uint32_t slot_, reg_;
};

std::unique_ptr<BlockDevice> make_card_post(Chassis &ch, uint32_t inst) {
    if (inst != 0 || !ch.st || ch.card.slot >= SWD_SIM_SLOTS) return nullptr;
    const uint32_t kind = ld(ch.st->slots[ch.card.slot].kind);
    if (kind == SWD_SIM_KIND_LC) return std::make_unique<CardPostOut>(ch, R_LC_POST_OUT);
    if (kind == SWD_SIM_KIND_FC) return std::make_unique<CardPostOut>(ch, R_FC_POST_OUT);
    return nullptr;
}

std::unique_ptr<BlockDevice> make_sup(Chassis &ch, uint32_t inst) {
    if (inst != 0 || !ch.st || ch.card.slot >= SWD_SIM_SLOTS) return nullptr;
    const uint32_t kind = ld(ch.st->slots[ch.card.slot].kind);
    if (kind != SWD_SIM_KIND_RP && kind != SWD_SIM_KIND_SC) return nullptr;
    return std::make_unique<SupArbiter>(ch, kind);
}

[[maybe_unused]] const bool g_registered = [] {
    register_block_device({"sup_presence", R_LC_1_8_PRST, R_SUP_OK, make_sup});
    register_block_device({"sup_post_out", R_RP_POST_OUT, R_RP_POST_OUT, make_sup});
    register_block_device({"sup_arbiter", R_SC_POST_OUT, R_S2S_STATUS, make_sup});
    register_block_device({"card_post_out", R_LC_POST_OUT, R_FC_POST_OUT, make_card_post});
    return true;
}();

} // namespace
} // namespace swd_sim
