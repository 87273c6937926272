// The chassis MAC block and the MAC range of every slot (slot 14). No address is given out twice
// or outside the chassis's block: slot ranges shrink when the block is too small for them, and
// the chassis keeps the addresses after the last slot range.
#include "hal_internal.h"
#include "swd_util.h"
#include "ysm.h"

// The daemon's own record; absent from the process, the message is traced only.
extern "C" __attribute__((weak)) const ysm_msg_rec_t *ysm_msg_rec_slotwarden_autogen_chassis_mac_addr_getfn(void);

namespace pqx7k {
namespace {

constexpr uint64_t kMac48 = 0xFFFFFFFFFFFFull;

using swd_hal_shared::mac_from64;
using swd_hal_shared::mac_to64;

struct ChassisMacs {
    uint32_t type, macs, slots;
};
const ChassisMacs kChassis[] = {{0x60010000, 2048, 8}, {0x60010001, 4096, 16}, {0x60010002, 1024, 4},
                                {0x60010107, 64, 1},   {0x6001010B, 64, 1}};

} // namespace
} // namespace pqx7k

using namespace pqx7k;

extern "C" int pqx7k_hal_process_bp_mac_addr_blk(const uint8_t *base_mac, int mac_count, const char *serial,
                                                 swd_chassis_info_t *chassis, char *errbuf, uint32_t size) {
    const uint32_t count = mac_count < 0 ? 0 : uint32_t(mac_count); // a negative count programs nothing
    if (!chassis || !base_mac) {
        set_reason(errbuf, size, "NULL chassis record or base MAC");
        return 22;
    }
    const ChassisMacs *c = nullptr;
    for (const auto &e : kChassis)
        if (e.type == chassis->chassis_type) c = &e;
    if (!c) {
        set_reason(errbuf, size, "invalid chassis type of 0x%x", unsigned(chassis->chassis_type));
        return 22;
    }
    if (!serial) {
        set_reason(errbuf, size, "NULL chassis serial number");
        return 22;
    }
    uint8_t base_buf[6];
    memcpy(base_buf, base_mac, 6);
    uint64_t n = count;
    if (count < c->macs) {
        trace_idprom("[PQX7K IDPROM ERROR]: Chassis IDPROM only has %d MAC address programmed, auto-generating %d MAC "
                     "addresses based on chassis %s serial number.\n", int(count), int(c->macs), serial);
        if (ysm_msg_rec_slotwarden_autogen_chassis_mac_addr_getfn) {
            const ysm_msg_rec_t *rec = ysm_msg_rec_slotwarden_autogen_chassis_mac_addr_getfn();
            ysm_errmsg(rec, YSM_REC_SEVERITY(rec), int(count), int(c->macs), serial);
        }
        swd_generate_base_mac_address(base_buf, serial, true);
        n = c->macs;
    }
    const uint64_t base = mac_to64(base_buf);
    if (base + n - 1 > kMac48) {
        set_reason(errbuf, size, "MAC block of %llu addresses from base 0x%012llx passes the last MAC address",
                   (unsigned long long)n, (unsigned long long)base);
        return 22;
    }
    const uint64_t last = base + n - 1;
    uint64_t start = base, end = last;
    uint64_t per_slot = 144;
    if ((base >> 12) != (last >> 12)) {
        trace_idprom("[PQX7K IDPROM ERROR]: MAC addressed programmed in chassis IDPROM does not have same 36-MSB. "
                     "Number of usable MACs in the system will be reduced.\n");
        {
            const ysm_msg_rec_t *rec = ysm_msg_rec_slotwarden_bad_chassis_mac_addr_getfn();
            ysm_errmsg(rec, YSM_REC_SEVERITY(rec));
        }
        const uint64_t boundary = (base & ~0xFFFull) + 0x1000;
        // Both parts lie inside [base, last]; the part from the boundary wins a tie.
        if (boundary - base > last - boundary + 1) end = boundary - 1;
        else start = boundary;
        // The chassis's own range begins 36 addresses per slot into the part: the slots get 36 each.
        per_slot = 36;
    }
    const uint64_t avail = end - start + 1;
    // A block too small for the slots shares out evenly, the chassis keeping one share.
    if (per_slot * c->slots >= avail) per_slot = avail / (c->slots + 1);
    if (per_slot == 0) {
        set_reason(errbuf, size, "MAC block of %llu addresses too small for %u slots", (unsigned long long)avail,
                   unsigned(c->slots));
        return 22;
    }
    for (uint32_t i = 1; i <= c->slots && i < SWD_MAX_SLOTS; i++) {
        swd_slot_mac_range_t &r = chassis->slot_mac[i];
        const uint64_t first = start + (i - 1) * per_slot;
        r.valid = 1;
        mac_from64(first, r.first);
        mac_from64(first + per_slot - 1, r.last);
        r.count = uint16_t(per_slot);
    }
    const uint64_t cstart = start + per_slot * c->slots;
    uint64_t ccount = end - cstart + 1;
    if (ccount > 0xFFFF) ccount = 0xFFFF; // the record counts in 16 bits: the rest stays unassigned
    mac_from64(cstart, chassis->mac_base);
    mac_from64(cstart + ccount - 1, chassis->mac_end);
    chassis->mac_count = uint16_t(ccount);
    return 0;
}
