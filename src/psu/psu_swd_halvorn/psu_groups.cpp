// Chassis groups, supply families and the product ids the supplies carry. Data only.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "psu_internal.h"

namespace psu {
namespace {

// Classifies chassis types and FRU types by linear search through small constant arrays, and looks
// up the product id that belongs to a FRU type. A value may sit in several arrays, so the
// predicates answer separate yes-or-no questions, not one exclusive class. chassis() supplies the
// type that the group predicates take, and it alone reads shared state, the context in psu_cb.
template <size_t N> bool in(const uint32_t (&set)[N], uint32_t v) { return std::find(std::begin(set), std::end(set), v) != std::end(set); }

constexpr uint32_t kFourSlot[] = {0x60010100, 0x60010101, 0x60010102};
constexpr uint32_t kDeltaExtra[] = {0x60010204, 0x60010205};
constexpr uint32_t kLumbo[] = {0x60010103, 0x60010104, 0x60010105, 0x60010108, 0x60010109};
constexpr uint32_t kMirrow[] = {0x60010206, 0x60010207, 0x60010209, 0x6001020a};
constexpr uint32_t kVorra[] = {0x6001010b, 0x60010107};
// A chassis missing here counts as four-slot, so a new two-slot type must be added to this list as
// well as to its group. 0x60010204 is in delta_group and still gets 2.
constexpr uint32_t kTwoSlots[] = {0x60010200, 0x60010201, 0x60010202, 0x60010204, 0x60010205, 0x60010206, 0x60010207,
                                  0x60010208, 0x60010209, 0x6001020a, 0x6001020b, 0x6001020d, 0x60010106, 0x60010103,
                                  0x60010104, 0x60010105, 0x60010108, 0x60010109, 0x6001010b, 0x60010107};
constexpr uint32_t kDaxel[] = {0xab010200, 0xab010201, 0xab010202, 0xab010203, 0xab010204, 0xab010205, 0xab010212};
constexpr uint32_t kDc[] = {0xab010102, 0xab010103, 0xab010105, 0xab010106, 0xab010202,
                            0xab010203, 0xab010207, 0xab010212, 0xab010309};

} // namespace

// The product ids are this build's own, one per supply kind; the simulated supplies carry them.
const PidRow kPidTable[] = {
    {{0xab010100, 0xab010101}, 14, "PWR-2KW-AC-HVN"},     {{0xab010102, 0xab010103}, 14, "PWR-2KW-DC-HVN"},
    {{0xab010104, 0}, 16, "PWR-1200W-AC-HVN"},            {{0xab010105, 0}, 15, "PWR-930W-DC-HVN"},
    {{0xab010106, 0}, 18, "PWR-900W-DC-HVN-V2"},          {{0xab010107, 0xab010108}, 14, "PWR-1.4KW-AC-HV"},
    {{0xab010109, 0xab01010a}, 14, "PWR-2KW-HV-HVN"},     {{0xab010200, 0xab010201}, 15, "PWR-1100W-AC-HV"},
    {{0xab010202, 0}, 14, "PWR-950W-DC-HV"},              {{0xab010203, 0}, 15, "PWR-1100W-DC-HV"},
    {{0xab010204, 0xab010205}, 15, "PWR-1100W-HV-HV"},    {{0xab010206, 0}, 14, "PWR-400W-AC-HV"},
    {{0xab010207, 0}, 14, "PWR-400W-DC-HV"},              {{0xab010212, 0}, 16, "PWR-950W-DC-HVN2"},
    {{0xab010307, 0}, 18, "PWR-900W-AC-HVN-V2"},          {{0xab010308, 0}, 16, "PWR-1600W-AC-HVN"},
    {{0xab010309, 0}, 16, "PWR-1600W-DC-HVN"},
};
// The header declares the table without a bound, so its size can be taken only here, after the
// definition.
const size_t kPidRows = std::size(kPidTable);

bool four_slot_group(uint32_t ct) { return in(kFourSlot, ct); }
bool delta_group(uint32_t ct) { return in(kFourSlot, ct) || in(kDeltaExtra, ct); }
bool lumbo_group(uint32_t ct) { return in(kLumbo, ct); }
bool mirrow_group(uint32_t ct) { return in(kMirrow, ct); }
bool vorra_group(uint32_t ct) { return in(kVorra, ct); }
uint32_t allowed_slots(uint32_t ct) { return in(kTwoSlots, ct) ? 2 : 4; }
bool daxel_family(uint32_t fru) { return in(kDaxel, fru); }
bool daxel_h7(uint32_t fru) { return fru == 0xab010204 || fru == 0xab010205; }
bool dc_fru(uint32_t fru) { return in(kDc, fru); }

const char *expected_pid(uint32_t fru, size_t *chars) {
    // Rows with a single id hold 0 as the second, and the test on fru keeps an unset FRU type from
    // matching them. 0xab010101 hits the first row and yields 14 characters; without a match chars
    // is left untouched.
    for (const PidRow &r : kPidTable)
        if (fru && (r.fru[0] == fru || r.fru[1] == fru)) {
            if (chars) *chars = r.chars;
            return r.pid;
        }
    return nullptr;
}

// The fallback 0 is in no array, so the group predicates are false for it and allowed_slots gives
// 4.
uint32_t chassis() { return psu_cb.ctx ? psu_cb.ctx->pd_chassis_type : 0; }

} // namespace psu
