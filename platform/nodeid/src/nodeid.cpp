// Node-id library stand-in. Texts come from operators and peers: parsing is strict (decimal
// fields, no signs, no trailing bytes, every field in range).
#include "nodeid.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace {

// Takes the text up to the next '/' off the front of s and reads it as a decimal number of at most
// max. On success s holds what follows the separator, or nothing if there was none: "3/5/1" yields
// 3 and leaves "5/1". On failure s and *out are unchanged.
bool parse_field(std::string_view &s, uint32_t max, uint32_t *out) {
    size_t end = s.find('/');
    std::string_view f = s.substr(0, end);
    // Five digits are enough for 65534; the cap also refuses longer zero-padded forms such as
    // "000001".
    if (f.empty() || f.size() > 5) return false;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    // from_chars stops at the first byte it cannot use, so comparing p with the end rejects "1 "
    // and "0x1". It takes no sign for an unsigned value.
    if (ec != std::errc() || p != f.data() + f.size() || v > max) return false;
    *out = v;
    s = end == std::string_view::npos ? std::string_view() : s.substr(end + 1);
    return true;
}

// n is the length snprintf needed without the terminator, so it must be below size: "3/5/1" needs
// 5 and fits in 6 bytes, not in 5.
int put(size_t size, int n) {
    if (n < 0) return EINVAL;
    return size_t(n) < size ? 0 : ENOSPC;
}

} // namespace

extern "C" {

int nodeid_rack_create(uint32_t rack_type, uint32_t rack_num, nodeid_rack_t *rack) {
    if (!rack) return EINVAL;
    if (rack_type > NODEID_MAX_TYPE || rack_num > NODEID_MAX_RACK) return ERANGE;
    *rack = (rack_type << 16) | rack_num;
    return 0;
}

int nodeid_RACK_to_str_external(nodeid_rack_t rack, char *buf, size_t size) {
    if (!buf || size == 0) return EINVAL;
    // Only the number is printed, so racks of different types with the same number give the same
    // text.
    return put(size, snprintf(buf, size, "%u", rack & 0xFFFFu));
}

int nodeid_create(nodeid_rack_t rack, uint32_t slot_num, uint32_t sub, nodeid_t *out) {
    if (!out) return EINVAL;
    // Checks the rack again, since nodeid_rack_t is a plain integer that need not come from
    // nodeid_rack_create.
    if ((rack >> 16) > NODEID_MAX_TYPE || (rack & 0xFFFFu) > NODEID_MAX_RACK || slot_num > NODEID_MAX_SLOT ||
        sub > NODEID_MAX_SLOT)
        return ERANGE;
    *out = nodeid_t{uint8_t(rack >> 16), 0, uint16_t(rack & 0xFFFFu), uint16_t(slot_num), uint16_t(sub)};
    return 0;
}

int nodeid_create0(nodeid_t *dst, const nodeid_t *src) {
    if (!dst || !src) return EINVAL;
    *dst = *src;
    return 0;
}

void nodeid_destroy(nodeid_t *id) {
    // Frees nothing: the id becomes all zeros, which nodeid_valid still accepts.
    if (id) *id = nodeid_t{};
}

int nodeid_valid(const nodeid_t *id) {
    return id && id->rack_num <= NODEID_MAX_RACK && id->slot_num <= NODEID_MAX_SLOT && id->sub <= NODEID_MAX_SLOT;
}

int nodeid_compare(const nodeid_t *a, const nodeid_t *b) {
    // A null id sorts before any other, and two nulls are equal.
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    // Packs the fields into one integer, most significant first, so a single comparison orders
    // them. The slot type ranks above the rack number.
    auto key = [](const nodeid_t *n) {
        return (uint64_t(n->rack_type) << 56) | (uint64_t(n->slot_type) << 48) | (uint64_t(n->rack_num) << 32) |
               (uint64_t(n->slot_num) << 16) | n->sub;
    };
    uint64_t ka = key(a), kb = key(b);
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

int nodeid_to_str_external(nodeid_t id, char *buf, size_t size) {
    if (!buf || size == 0) return EINVAL;
    if (!nodeid_valid(&id)) return ERANGE;
    // The rack and slot types are not written, so an id with non-zero types does not survive a
    // round trip through text.
    int n = id.sub ? snprintf(buf, size, "%u/%u/%u", id.rack_num, id.slot_num, id.sub)
                   : snprintf(buf, size, "%u/%u", id.rack_num, id.slot_num);
    return put(size, n);
}

int nodeid_from_str_external(const char *text, nodeid_t *out) {
    if (!text || !out) return EINVAL;
    std::string_view s(text);
    uint32_t rack = 0, slot = 0, sub = 0;
    // The slot is mandatory: after "0" the rest is empty, and an empty field fails.
    if (!parse_field(s, NODEID_MAX_RACK, &rack) || !parse_field(s, NODEID_MAX_SLOT, &slot)) return EINVAL;
    if (!s.empty() && !parse_field(s, NODEID_MAX_SLOT, &sub)) return EINVAL;
    // Text left after three fields, such as the "3" of "0/1/2/3", is refused.
    if (!s.empty()) return EINVAL;
    // "a/b/" leaves an empty tail after the last separator: refuse it too.
    if (std::string_view(text).back() == '/') return EINVAL;
    *out = nodeid_t{0, 0, uint16_t(rack), uint16_t(slot), uint16_t(sub)};
    return 0;
}

int nodeid_extract_fields(nodeid_t id, uint32_t *rack_num, uint32_t *slot_num, uint32_t *sub) {
    if (!rack_num || !slot_num || !sub || !nodeid_valid(&id)) return EINVAL;
    *rack_num = id.rack_num;
    *slot_num = id.slot_num;
    *sub = id.sub;
    return 0;
}

int nodeid_extract_fields2(nodeid_t id, uint32_t *rack_type, uint32_t *rack_num, uint32_t *slot_type,
                           uint32_t *slot_num) {
    if (!rack_type || !rack_num || !slot_type || !slot_num || !nodeid_valid(&id)) return EINVAL;
    *rack_type = id.rack_type;
    *rack_num = id.rack_num;
    *slot_type = id.slot_type;
    *slot_num = id.slot_num;
    return 0;
}

} // extern "C"
