// The system controller's view of the chassis: card-controller interrupts, the presence map and
// the POST code of every slot. The hybrid route processor reads the same registers in another
// layout, told by its FPGA id; the system controller's own build reads no FPGA id.
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "iofpga_access.h"
#include "pqx7k_card_ops.h"
#include "pqx7k_sup_ops.h"

// The card-control library, where the process has one: the system controller's own build has no
// card-controller device. Weak here only, so that other operations keep their hard reference.
extern "C" int sse_call(uint32_t command, void *record) __attribute__((weak));

// Events arrive as raw bytes and are copied straight into cctrl_mts_evt_t, and request records go
// to the card-control library through a void pointer. The compiler cannot check either side of
// that exchange, so a changed field would shift the data unnoticed; these checks stop the build
// instead.
static_assert(sizeof(cctrl_intr_info_t) == 484 && sizeof(cctrl_mts_evt_t) == 504, "card-controller event layout");
static_assert(offsetof(cctrl_mts_evt_t, opcode) == 500 && sizeof(cctrl_reg_intr_req_t) == 16, "card-controller layouts");

namespace pqx7k::ops {
namespace {

constexpr uint32_t TP = 1;
// The names follow the system controller's own layout. In the hybrid layout some offsets serve
// another purpose: R_SUP_OK then gives line cards 1 to 8, and R_FC_PRST gives the peer route
// processor as well as the fabric cards.
enum : uint32_t {
    R_FPGA_ID = 0x4, R_LC_1_8_PRST = 0x120, R_LC_9_16_PRST = 0x124, R_FC_PRST = 0x128, R_SUP_PRST = 0x12C,
    R_SUP_OK = 0x130, R_POST_SUP = 0x310, R_POST_LC = 0x314, R_POST_FC_1_4 = 0x324, R_POST_FC_5_6 = 0x328,
};
constexpr uint32_t kHybridRpFpgaId = 0x986FEB;
// Used twice, for the bits to register and for the interrupt numbers the dispatcher handles, so
// the two sides stay in step.
constexpr uint32_t kFirstIntrBit = 12, kLastIntrBit = 15;

template <typename... A> void trace(const char *fmt, A... a) { vtrace_line(pqx7k_card_ops_traces.sc, TP, fmt, a...); }

// True when the layout is the hybrid route processor's. The system controller's own build has no
// other layout and does not ask.
int hybrid_layout(ScVariant v, bool *hybrid, char *errbuf, uint32_t size) {
    *hybrid = false;
    if (v == ScVariant::arm_build) return 0;
    uint32_t id = 0;
    // A failed read returns with the layout still marked as not hybrid, so callers must check the
    // result before they use the flag.
    if (int rc = read_reg(R_FPGA_ID, &id, "Unable to read FPGA ID, err:%s ", errbuf, size)) return rc;
    *hybrid = id == kHybridRpFpgaId;
    return 0;
}

// A weak symbol that nothing defines has a null address, so the test turns a jump to address zero
// into ENOSYS.
int sse(uint32_t command, void *record) { return sse_call ? sse_call(command, record) : ENOSYS; }

} // namespace

// Writes 0 to the presence source register first and only then registers the bits one by one. The
// first failure ends the loop, and bits registered before it stay registered, as nothing is rolled
// back.
int sc_enable_interrupts(ScVariant v, swd_card_info_t *, char *errbuf, uint32_t size) {
    bool hybrid = false;
    if (int rc = hybrid_layout(v, &hybrid, errbuf, size)) return rc;
    if (int rc = iofpga_pci_write_memory(hybrid ? R_FC_PRST : R_SUP_PRST, 0)) {
        reason(errbuf, size, "Unable to write to the RP and peer SC present signal/error interrupt source register: %s",
               strerror(rc));
        return rc;
    }
    for (uint32_t bit = kFirstIntrBit; bit <= kLastIntrBit; ++bit) {
        if (int rc = reg_intr_with_cctrl_klm(bit, errbuf, size)) return rc;
        trace("[PQX7K SC]: Registering interrupt bit %d\n", bit);
    }
    return 0;
}

// Builds a map in which the bit number is the slot number. The presence bits of the line and
// fabric cards come from the upper halves of their registers, the local card is added from its own
// record, and the peer's slot is worked out from the local one. The caller's map is written only
// when the whole run succeeds.
int sc_presence_map(ScVariant v, swd_card_info_t *card, uint32_t *map, char *errbuf, uint32_t size) {
    bool hybrid = false;
    if (int rc = hybrid_layout(v, &hybrid, errbuf, size)) return rc;
    uint32_t lc18 = 0, lc916 = 0, fc = 0, sup = 0;
    if (int rc = read_reg(hybrid ? R_SUP_OK : R_LC_1_8_PRST, &lc18,
                    "Unable to read LC 1-8 Present and Error Interrupt Source Register: %s", errbuf, size))
        return rc;
    if (int rc = read_reg(R_LC_9_16_PRST, &lc916, "Unable to read LC 9-16 Present and Error Interrupt Source Register: %s",
                    errbuf, size))
        return rc;
    // On the hybrid layout this register is read again just below as the peer's: fabric presence
    // is in bits 16 to 21, the peer in bit 12.
    if (int rc = read_reg(R_FC_PRST, &fc, "Unable to read FC 1-6 Present and Error Interrupt Source Register: %s", errbuf, size))
        return rc;
    if (int rc = read_reg(hybrid ? R_FC_PRST : R_SUP_PRST, &sup,
                    "Unable to read RP and Peer SC Present and Error Interrupt Source Register: %s", errbuf, size))
        return rc;
    // Moves each field so that its lowest bit lands on its first slot: 1, 9 and 21. With lc18 =
    // 0x00050000 the field is 0x05, and shifted by 1 it gives 0x0A, which is slots 1 and 3.
    uint32_t m = ((lc18 >> 16) & 0xFF) << 1 | ((lc916 >> 16) & 0xFF) << 9 | ((fc >> 16) & 0x3F) << 21;
    const uint32_t slot = card->slot;
    int32_t peer = -1;
    if (hybrid) {
        if (sup & 0x1000) {
            // The slot is checked only when a peer is reported, so a card that is alone gets its
            // map whatever its slot number is.
            if (slot != 27 && slot != 28) {
                reason(errbuf, size, "Detected invalid RP slot value of %d, don't know how to find out peer RP slot number",
                       int(slot));
                return EINVAL;
            }
            peer = slot == 27 ? 28 : 27;
        }
    } else {
        // Bits 8 and 9 are the two route processors and become slots 27 and 28; bit 10, tested
        // next, is the peer system controller.
        m |= ((sup >> 8) & 0x3) << 27;
        if (sup & 0x400) {
            if (slot != 29 && slot != 30) {
                reason(errbuf, size, "Detected invalid SC slot value of %d, don't know how to find out peer SC slot number",
                       int(slot));
                return EINVAL;
            }
            peer = slot == 29 ? 30 : 29;
        }
    }
    // A local slot outside the map's 32 bits cannot be shown; the record's slot comes from the FPGA.
    if (slot < 32) m |= 1u << slot;
    if (peer >= 0) m |= 1u << peer;
    if (map) *map = m;
    return 0;
}

// Finds the register and the byte in it that hold the POST code of the card in question, four
// cards to a register for line and fabric cards. The slot is checked against the card type first,
// since a wrong one would lead to another card's byte or to a register outside the range.
int sc_post_code(ScVariant v, swd_card_info_t *card, uint32_t *code, char *errbuf, uint32_t size) {
    bool hybrid = false;
    if (int rc = hybrid_layout(v, &hybrid, errbuf, size)) return rc;
    const uint32_t slot = card->slot;
    uint32_t reg = 0, byte = 0;
    switch (card->card_type) {
    case SWD_CARD_TYPE_RP:
        if (slot != 27 && slot != 28) {
            reason(errbuf, size, "wrong slot of %d for RP", int(slot));
            return EINVAL;
        }
        reg = R_POST_SUP;
        // In the hybrid layout both route processor slots use byte 0; otherwise slot 28 has its
        // own byte.
        byte = (slot == 28 && !hybrid) ? 1 : 0;
        break;
    case SWD_CARD_TYPE_SC:
        if (slot != 29 && slot != 30) {
            reason(errbuf, size, "wrong slot of %d for Peer SC", int(slot));
            return EINVAL;
        }
        reg = R_POST_SUP;
        byte = 2;
        break;
    case SWD_CARD_TYPE_LC:
        if (slot < 1 || slot > 16) {
            reason(errbuf, size, "wrong slot of %d for LC", int(slot));
            return EINVAL;
        }
        // Slot 7 gives (7 - 1) / 4 = 1, so register 0x318, and byte 6 % 4 = 2, which is bits 16 to
        // 23.
        reg = R_POST_LC + 4 * ((slot - 1) / 4);
        byte = (slot - 1) % 4;
        break;
    case SWD_CARD_TYPE_FC:
        if (slot < 21 || slot > 26) {
            reason(errbuf, size, "wrong slot of %d for FC", int(slot));
            return EINVAL;
        }
        reg = slot <= 24 ? R_POST_FC_1_4 : R_POST_FC_5_6;
        // Counting from slot 21 starts again at 0 in the second register: slot 25 is byte 0 and
        // slot 26 byte 1 of 0x328.
        byte = (slot - 21) % 4;
        break;
    default:
        reason(errbuf, size, "unsupported card type of 0x%x", card->card_type);
        return EINVAL;
    }
    uint32_t v32 = 0;
    if (int rc = iofpga_pci_read_memory(reg, &v32)) {
        reason(errbuf, size, "Unable to read post code register for slot %d @0x%x: %s", int(slot), reg, strerror(rc));
        return rc;
    }
    if (code) *code = (v32 >> (8 * byte)) & 0xFF;
    return 0;
}

} // namespace pqx7k::ops

using namespace pqx7k::ops;

extern "C" {

// A failure of any kind comes back as EINVAL; the library's own code survives only in the message.
// In a process without the library this fails with ENOSYS in the text.
int reg_intr_with_cctrl_klm(uint32_t bit, char *errbuf, uint32_t size) {
    cctrl_reg_intr_req_t req{0xFE000000u, 0x7FFu, static_cast<uint16_t>(bit), 0, 0};
    if (int rc = sse(CCTRL_CMD_REG_INTR, &req)) {
        reason(errbuf, size, "failed to send SSE command to CARDCTL for enabling interrupt bit %d (error = 0x%x)", int(bit),
               unsigned(rc));
        return EINVAL;
    }
    return 0;
}

int pqx7k_hal_sc_enable_interrupts(swd_card_info_t *card, int, char *errbuf, uint32_t size) {
    return sc_enable_interrupts(kScBuildVariant, card, errbuf, size);
}

// The event comes from outside the process: a short one is refused, and a list count past the
// record's 40 entries is cut to them.
int pqx7k_hal_sc_dispatch_interrupt(swd_card_info_t *, void *event, int event_size, char *errbuf, uint32_t size) {
    if (!event || event_size < int(sizeof(cctrl_mts_evt_t))) {
        reason(errbuf, size, "MTS interrupt event of %d bytes, expected %d", event ? event_size : 0,
               int(sizeof(cctrl_mts_evt_t)));
        return EINVAL;
    }
    cctrl_mts_evt_t evt;
    std::memcpy(&evt, event, sizeof evt); // the payload buffer need not be aligned
    trace("[PQX7K SC]: dev_id = %d, intr_num = %d, sap = 0x%x,node = 0x%x, opcode = 0x%x, Number of interrupts = %d "
          "(sizeof cctrl_intr_info_t = %d, cctrl_mts_evt_t = %d\n",
          evt.dev_id, evt.intr_num, evt.sap, evt.node, evt.opcode, evt.intr.count, int(sizeof(cctrl_intr_info_t)),
          int(sizeof(cctrl_mts_evt_t)));
    // Numbers 3 to 11 are accepted and dropped: the call reports success but clears and re-enables
    // nothing.
    if (evt.intr_num >= 3 && evt.intr_num <= 11) return 0;
    if (evt.intr_num < kFirstIntrBit || evt.intr_num > kLastIntrBit) {
        reason(errbuf, size, "Unsupported interrupt number %d", int(evt.intr_num));
        return EINVAL;
    }
    uint32_t count = evt.intr.count;
    if (count > CCTRL_INTR_LIST_MAX) {
        trace("[PQX7K SC]: Interrupt list of %d entries cut to %d\n", count, CCTRL_INTR_LIST_MAX);
        count = CCTRL_INTR_LIST_MAX;
    }
    // The cause is cleared before the interrupt is enabled again, so an entry is not re-armed with
    // its old cause still pending. Results are dropped on purpose of the loop's progress: one
    // failed call does not keep the remaining entries from being re-enabled.
    for (uint32_t i = 0; i < count; ++i) {
        cctrl_intr_entry_t &e = evt.intr.entry[i];
        if (e.clear) {
            trace("[PQX7K SC]: Clear interrupt cause 0x%x\n", e.cause);
            (void)sse(CCTRL_CMD_CLEAR_INTR, &e);
        }
        trace("[PQX7K SC]: Interrupt re-enable 0x%x\n", e.enable);
        (void)sse(CCTRL_CMD_ENABLE_INTR, &e.enable);
    }
    return 0;
}

// The shared routine reads the slot from the card without a check, so null is stopped here. That
// EINVAL comes without a message in errbuf.
int pqx7k_hal_sc_get_card_presence_map(swd_card_info_t *card, uint32_t *map, char *errbuf, uint32_t size) {
    return card ? sc_presence_map(kScBuildVariant, card, map, errbuf, size) : EINVAL;
}

int pqx7k_hal_sc_get_card_post_code(swd_card_info_t *card, uint32_t *code, char *errbuf, uint32_t size) {
    return card ? sc_post_code(kScBuildVariant, card, code, errbuf, size) : EINVAL;
}

} // extern "C"
