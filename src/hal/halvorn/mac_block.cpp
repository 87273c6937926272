// The chassis MAC block (slot 14): one slot range of 216 addresses and the system block, kept on
// one side of a 4096-address boundary. No address is given out outside the block.
#include <cerrno>

#include "halvorn_internal.h"
#include "swd_util.h"

// The daemon's own record; absent from the process, the message is traced only.
extern "C" __attribute__((weak)) const ysm_msg_rec_t *ysm_msg_rec_slotwarden_autogen_chassis_mac_addr_getfn(void);

namespace halvorn {
namespace {

// The top 48-bit address. The last address of the block is checked against it, so a block may end
// exactly here but not go past it.
constexpr uint64_t kMac48 = 0xFFFFFFFFFFFFull;
// kNeeded is both the smallest count accepted as programmed and the size of a generated block. The
// system block starts 216 past the base, or 48 past the start of the chosen side when the block is
// split.
constexpr uint32_t kNeeded = 1024, kSlotRange = 216, kSplitSystemOffset = 48;

using swd_hal_shared::mac_from64;
using swd_hal_shared::mac_to64;

// The ranges have gaps that are refused, such as 0x60010107, 0x60010203 and 0x6001020c, so a new
// type must be added here before its MAC block is processed.
bool chassis_allowed(uint32_t t) {
    return (t >= 0x60010100 && t <= 0x60010106) || t == 0x60010108 || t == 0x60010109 ||
           (t >= 0x60010200 && t <= 0x60010202) || (t >= 0x60010204 && t <= 0x6001020b) || t == 0x6001020d;
}

} // namespace
} // namespace halvorn

using namespace halvorn;

// Returns 0 or EINVAL with the reason in errbuf. The chassis record is written only after the last
// check has passed, so a refused call leaves it as it was.
extern "C" int halvorn_hal_process_bp_mac_addr_blk(const uint8_t *base_mac, int mac_count, const char *serial,
                                                   swd_chassis_info_t *chassis, char *errbuf, uint32_t size) {
    if (!chassis || !base_mac) {
        set_reason(errbuf, size, "NULL chassis record or base MAC");
        return EINVAL;
    }
    if (!chassis_allowed(chassis->chassis_type)) {
        set_reason(errbuf, size, "invalid chassis type of 0x%x", unsigned(chassis->chassis_type));
        return EINVAL;
    }
    if (!serial) {
        set_reason(errbuf, size, "NULL chassis serial number");
        return EINVAL;
    }
    // Work on a copy, because a generated base may replace it and the caller's bytes are const.
    uint8_t base_buf[6];
    memcpy(base_buf, base_mac, 6);
    // A negative count becomes 0 and leads to generation; cast directly it would turn into a huge
    // number and pass the test below.
    uint64_t count = mac_count < 0 ? 0 : uint64_t(mac_count);
    if (count < kNeeded) {
        trace_idprom("[HALVORN IDPROM ERROR]: Chassis IDPROM only has %d MAC address programmed, auto-generating %d MAC "
                     "addresses based on chassis %s serial number.\n",
                     int(count), int(kNeeded), serial);
        // A weak function that was not linked has a null address, so it is tested before the call.
        // A null record then skips the message but not the generation.
        if (ysm_msg_rec_slotwarden_autogen_chassis_mac_addr_getfn) {
            if (const ysm_msg_rec_t *rec = ysm_msg_rec_slotwarden_autogen_chassis_mac_addr_getfn())
                ysm_errmsg(rec, 4, int(count), int(kNeeded), serial);
        }
        swd_generate_base_mac_address(base_buf, serial, true);
        count = kNeeded;
    }
    // The record counts in 16 bits: a block of 65536 is taken as 65535, never as 0 (README).
    if (count > 0xFFFF) count = 0xFFFF;
    const uint64_t base = mac_to64(base_buf);
    // The count is 1024 to 65535 here, so neither the subtraction nor the 64-bit sum can wrap.
    if (base + count - 1 > kMac48) {
        set_reason(errbuf, size, "MAC block of %llu addresses from base 0x%012llx passes the last MAC address",
                   (unsigned long long)count, (unsigned long long)base);
        return EINVAL;
    }
    const uint64_t end = base + count - 1;
    uint64_t slot_start = base, sys_start = base + kSlotRange, sys_end = end;
    // Dropping 12 bits leaves the upper 36. Base 0xF00 with 1024 addresses ends at 0x12FF, so 0
    // and 1 differ and the block is split.
    if ((base >> 12) != (end >> 12)) {
        trace_idprom("[HALVORN IDPROM ERROR]: MAC addressed programmed in chassis IDPROM does not have same 36-MSB. "
                     "Number of usable MACs in the system will be reduced.\n");
        const uint64_t boundary = (base & 0xFFFFFFFFF000ull) + 0x1000;
        const uint64_t below = boundary - base, above = end - boundary + 1;
        // The larger side wins and a tie goes to the upper one. With at least 1024 addresses that
        // side has 512 or more, enough for the slot range. For base 0xF00, 256 lie below and 768
        // above, so slots get 0x1000 to 0x10D7 and the system 0x1030 to 0x12FF.
        if (below > above) {
            sys_start = base + kSplitSystemOffset;
            sys_end = boundary - 1;
        } else {
            slot_start = boundary;
            sys_start = boundary + kSplitSystemOffset;
        }
    }
    swd_slot_mac_range_t &r = chassis->slot_mac[0];
    r.valid = 1;
    mac_from64(slot_start, r.first);
    mac_from64(slot_start + kSlotRange - 1, r.last);
    r.count = uint16_t(kSlotRange);
    mac_from64(sys_start, chassis->mac_base);
    mac_from64(sys_end, chassis->mac_end);
    // Both ends are inclusive, hence the 1: an unsplit block of 1024 leaves 808 for the system.
    chassis->mac_count = uint16_t(sys_end - sys_start + 1);
    return 0;
}
