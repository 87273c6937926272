// I/O FPGA register views, on both scopes for the card's own location: named register groups,
// an address range and a single offset, in the cpu, mb and dc scopes (instances 0, 1 and 2).
//
// Every read goes through the I/O FPGA access library, which refuses an offset that is not a
// 4-byte register inside the instance's mapped window. The views also refuse a hexadecimal text
// that does not fit 32 bits and an unaligned offset, so that the operator hears why. Reading a
// register can have side effects (clear-on-read sources): that is the operator's request.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iofpga_access.h"
#include "swd_hal.h"
#include "swd_mgbl.h"
#include "swd_tracepoints.h"
#include "vtrace.h"

// Serves get-object and get-next requests for I/O FPGA registers, addressed by group and index, by
// range or by a single offset. The two exported entry points pick a helper by the tag in the key
// path; the helpers take their keys from that path, check them, read through read_reg and send the
// answer themselves. Register names come from a table of groups, partly fixed and partly filled
// from the HAL by swd_mgbl_fill_register_groups, which has to run before those groups list
// registers. A range walk keeps its position in the global swd_mgbl_range_cursor between requests.
#define TP (SWD_TP_BASE_MGBL + 65 + __COUNTER__)
// Some helpers pass their format in as a parameter, so the compiler may not match it against the
// arguments; keep the two in step by hand.
#define MGBL(...) vtrace_line(slotwarden_vtrace_mgbl, TP, __VA_ARGS__)

namespace {

enum : uint32_t {
    kTagLocation = 0x70bdee7d,
    kTagBlock = 0x3f87ef23,
    kTagRegNum = 0x5dbfc79c,
    kTagRegData = 0x35303f68,
    kTagRegAddr = 0x073f2a2e,
    kTagRangeAddr = 0x1893d021,
    kTagRangeData = 0x69f19aba,
    kTagOffAddr = 0x64023268,
    kTagOffData = 0x5c01f1bc,
    kTagCpu = 0x6cca1413,
    kTagMb = 0x71af5289,
    kTagDc = 0x17bf2ece,
};
// The two limits are tested differently: address 0x400 itself is accepted, while offset 0x18000 is
// the first one refused.
constexpr uint32_t kRangeMax = 0x400, kOffsetEnd = 0x18000;
constexpr uint32_t kMaxRegs = 4096;  // a HAL table longer than this is taken as unterminated

// The entry with a null name ends the table; reg_of stops there.
const swd_iofpga_reg_name_t kCardInfo[] = {
    {"FPGA_REV", 0x0, 0}, {"FPGA_ID", 0x4, 0}, {"CREATION_DATE", 0x8, 0}, {"SLOT_ID", 0xc, 0}, {nullptr, 0, 0}};

// The value borrows the pointer; the text must live until the reply has been made.
swd_mgbl_value_t str_value(const char *s) {
    swd_mgbl_value_t v{};
    v.type = MGMTDB_T_STR;
    v.v.s = const_cast<char *>(s);
    return v;
}
swd_mgbl_value_t u32_value(uint32_t n) {
    swd_mgbl_value_t v{};
    v.type = MGMTDB_T_UINT32;
    v.v.u32 = n;
    return v;
}

// Checks the level against the length the path claims and against the size of the array, because a
// claimed length alone does not bound the index.
bool has_level(const swd_mgbl_keypath_t *kp, int level, uint32_t values = 1) {
    (void)values;
    return kp && level >= 0 && uint32_t(level) < kp->len && level < int(MGMTDB_KP_LEVELS);
}

// The level is checked but the index is not: callers use 0, or 1 for the second text of an address
// pair.
const swd_mgbl_value_t *value_at(const swd_mgbl_keypath_t *kp, int level, int index = 0) {
    return has_level(kp, level) ? &kp->v[level][index] : nullptr;
}

// The u32 key of the list whose tag is in the key path (at the level below it).
bool list_u32_key(const swd_mgbl_keypath_t *kp, uint32_t list_tag, uint32_t *out) {
    // Level 0 is the leaf, so a list's key lies one level below its tag number. In block tag, 1,
    // register tag, 2, data tag, 0 the block tag is at level 5 and its key at 4. A tag found at
    // level 0 has no key, hence the test for at least 1.
    const int i = find_mgmtdb_path_xmltag_index(kp, list_tag);
    const swd_mgbl_value_t *v = i >= 1 ? value_at(kp, i - 1) : nullptr;
    if (!v || v->type != MGMTDB_T_UINT32) return false;
    *out = v->v.u32;
    return true;
}

// A buffer value as a terminated text; type 0 when there is no value.
bool buf_text(const swd_mgbl_value_t *v, char *out, size_t size) {
    // Set before the checks, so that a caller can print the text even after a refusal.
    out[0] = '\0';
    // A null pointer with length 0 passes as an empty text; with any other length it is refused.
    if (!v || v->type != MGMTDB_T_BUF || (!v->v.buf.ptr && v->v.buf.len)) return false;
    // The buffer need not be terminated: the search stops at its stated length.
    const size_t n = v->v.buf.ptr ? strnlen(reinterpret_cast<const char *>(v->v.buf.ptr), v->v.buf.len) : 0;
    // Refuses instead of cutting, since a shortened address would be another address. A 32-byte
    // array takes up to 31 characters.
    if (n >= size) return false;
    if (n) memcpy(out, v->v.buf.ptr, n);
    out[n] = '\0';
    return true;
}

// Hexadecimal, with or without 0x, that fits 32 bits.
bool parse_hex(const char *text, uint32_t *out) {
    const char *p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    // Covers both an empty text and a bare 0x.
    if (!*p) return false;
    // The digits are checked here because strtoull would also take leading spaces, a sign or a
    // second 0x.
    for (const char *q = p; *q; q++)
        if (!((*q >= '0' && *q <= '9') || (*q >= 'a' && *q <= 'f') || (*q >= 'A' && *q <= 'F'))) return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(p, &end, 16);
    // The wide type makes too large a number visible: 100000004 converts without error and is
    // refused for exceeding 32 bits. errno catches what does not fit the wide type either.
    if (errno || *end || v > 0xFFFFFFFFull) return false;
    *out = uint32_t(v);
    return true;
}

// Picks the instance from the scope tag in the path; without an mb or dc tag it is 0, which covers
// the cpu scope.
uint8_t scope_instance(const swd_mgbl_keypath_t *kp) {
    if (find_mgmtdb_path_xmltag_index(kp, kTagMb) >= 0) return 1;
    if (find_mgmtdb_path_xmltag_index(kp, kTagDc) >= 0) return 2;
    return 0;
}

const iofpga_register_group_t *group(uint32_t block) {
    // The bound is tested before the name, so the table is not indexed with an unchecked number
    // from a key.
    if (block >= SWD_MGBL_REG_GROUPS || !iofpga_register_group_info[block].name) return nullptr;
    return &iofpga_register_group_info[block];
}

// Walks from the start so that it cannot step over the null name ending the table. With the four
// names of kCardInfo, index 3 gives SLOT_ID and index 4 gives NULL. A group whose table was not
// filled gives NULL as well.
const swd_iofpga_reg_name_t *reg_of(const iofpga_register_group_t *g, uint32_t index) {
    if (!g || !g->regs || index >= kMaxRegs) return nullptr;
    for (uint32_t i = 0; i <= index; i++)
        if (!g->regs[i].name) return nullptr;
    return &g->regs[index];
}

// The location of the view (key of the location list): its text and slot, or the view's trace.
bool location(const swd_mgbl_keypath_t *kp, char (&text)[SWD_LOCATION_LEN], const char *fmt) {
    // The slot is worked out just to prove that the text parses, and then dropped. Callers start
    // text empty because the trace prints it on failure; fmt must take one string.
    const int i = find_mgmtdb_path_xmltag_index(kp, kTagLocation);
    uint32_t slot = 0;
    if (i >= 1 && swd_mgbl_key_text(kp, i - 1, text, sizeof text) == 0 && swd_mgbl_location_to_slot(text, &slot) == 0)
        return true;
    MGBL(fmt, text);
    return false;
}

// A register read; the access library refuses what lies outside the mapped window.
bool read_reg(uint32_t offset, uint8_t inst, uint32_t *value, const char *fmt) {
    // On failure the callers answer not found and do not use value. fmt must take an unsigned long
    // and then an int.
    const int rc = iofpga_pci_read_memory_v2(offset, value, inst);
    if (rc) MGBL(fmt, (unsigned long)rc, int(inst));
    return rc == 0;
}

void not_found(mgmtdb_data_ctx_t *tctx) { mgmtdb_data_reply_not_found(tctx); }
// Null keys with a count of -1 tell the agent that the walk is over.
void end_of_list(mgmtdb_data_ctx_t *tctx) { mgmtdb_data_reply_next_key(tctx, nullptr, -1, -1); }

// The braces at the call build a temporary array that lasts until the call ends, so the elements
// may point at the caller's local texts.
void reply_elems(mgmtdb_data_ctx_t *tctx, std::initializer_list<swd_mgbl_tag_value_t> elems) {
    mgmtdb_data_reply_tag_value_array(tctx, elems.begin(), int(elems.size()));
}

// ---- get-object handlers ------------------------------------------------------------------------

void object_location(mgmtdb_data_ctx_t *tctx, const swd_mgbl_keypath_t *kp) {
    char loc[SWD_LOCATION_LEN] = "";
    uint32_t slot = 0;
    if (swd_mgbl_key_text(kp, 0, loc, sizeof loc) != 0 || swd_mgbl_location_to_slot(loc, &slot) != 0) {
        MGBL("[MGBL] ERROR: ERROR: register_location Invalid Location string %s\n\n", loc);
        return not_found(tctx);
    }
    reply_elems(tctx, {{kTagLocation, 0, str_value(loc)}});
}

void object_block_number(mgmtdb_data_ctx_t *tctx, const swd_mgbl_keypath_t *kp) {
    const swd_mgbl_value_t *k = value_at(kp, 0);
    char loc[SWD_LOCATION_LEN] = "";
    const int li = find_mgmtdb_path_xmltag_index(kp, kTagLocation);
    // Needs the block number as its own key and, further up, the location as text. The location is
    // echoed without being resolved to a slot.
    if (!k || k->type != MGMTDB_T_UINT32 || li < 1 || swd_mgbl_key_text(kp, li - 1, loc, sizeof loc) != 0)
        return not_found(tctx);
    const uint32_t block = k->v.u32;
    MGBL("[MGBL]: get_object_block_number: setting loc_str-%s\n", loc);
    MGBL("[MGBL]: get_object_block_number: block_num-%d max_block_num-%d\n\n", int(block), int(SWD_MGBL_REG_GROUPS));
    // Tested here as well as in group, so that a number beyond the table and an entry without a
    // name get different traces.
    if (block >= SWD_MGBL_REG_GROUPS) {
        MGBL("[MGBL] ERROR: ERROR: Out of Range Block Number %d\n\n", int(block));
        return not_found(tctx);
    }
    const iofpga_register_group_t *g = group(block);
    if (!g) {
        MGBL("[MGBL] ERROR: ERROR: Invalid Block Number %d\n\n", int(block));
        return not_found(tctx);
    }
    reply_elems(tctx, {{0x6f20d032, 0, str_value(loc)}, {0x6da23933, 0, u32_value(g->group)}, {0x7f640ceb, 0, str_value(g->name)}});
}

void object_register_number(mgmtdb_data_ctx_t *tctx, const swd_mgbl_keypath_t *kp) {
    const swd_mgbl_value_t *k = value_at(kp, 0);
    uint32_t block = 0;
    // The register index is the key at level 0; the block it belongs to comes from the list higher
    // in the path.
    if (!k || k->type != MGMTDB_T_UINT32 || !list_u32_key(kp, kTagBlock, &block)) return not_found(tctx);
    const iofpga_register_group_t *g = group(block);
    if (!g) {
        MGBL("[MGBL] ERROR: ERROR: Invalid Block Number %d\n\n", int(block));
        return not_found(tctx);
    }
    const swd_iofpga_reg_name_t *r = reg_of(g, k->v.u32);
    if (!r) {
        MGBL("[MGBL] ERROR: ERROR: Invalid Reg Number %d\n\n", int(k->v.u32));
        return not_found(tctx);
    }
    reply_elems(tctx, {{0x315414fc, 0, u32_value(k->v.u32)}, {0x05fda80f, 0, str_value(r->name)}});
}

// Reads one named register. Group and index come from the path, offset and instance from the table
// entry they select.
void object_register_data(mgmtdb_data_ctx_t *tctx, const swd_mgbl_keypath_t *kp) {
    uint32_t block = 0, index = 0;
    if (!list_u32_key(kp, kTagBlock, &block) || !list_u32_key(kp, kTagRegNum, &index)) return not_found(tctx);
    char loc[SWD_LOCATION_LEN] = "";
    if (!location(kp, loc, "[MGBL] ERROR: ERROR: Invalid Location string %s\n\n")) return not_found(tctx);
    const iofpga_register_group_t *g = group(block);
    if (!g) {
        MGBL("[MGBL] ERROR: ERROR: Invalid Block Number %d\n\n", int(block));
        return not_found(tctx);
    }
    const swd_iofpga_reg_name_t *r = reg_of(g, index);
    if (!r) {
        MGBL("[MGBL] ERROR: ERROR: slot:%d Invalid Reg Number %d\n\n", int(local_card_info.slot), int(index));
        return not_found(tctx);
    }
    // The table decides the instance, not the scope in the path: an entry for instance 1 is read
    // there even under the cpu scope.
    const uint8_t inst = uint8_t(r->instance & 0xFF);
    uint32_t value = 0;
    if (!read_reg(r->offset, inst, &value, "[MGBL] ERROR: rc:%lu iofpga_inst_idx:%d\n\n")) return not_found(tctx);
    reply_elems(tctx, {{0x753642f9, 0, u32_value(r->offset)}, {0x3385324d, 0, u32_value(value)}, {0x771b3037, 0, str_value(r->name)}});
}

// The two address texts of a register-address key level; false with the type trace.
bool address_texts(const swd_mgbl_keypath_t *kp, int level, char (&start)[32], char (&end)[32], const char *fmt) {
    // Both texts belong to one level, as values 0 and 1. On false the arrays may not have been
    // written, so callers must not use them.
    const swd_mgbl_value_t *a = value_at(kp, level, 0), *b = value_at(kp, level, 1);
    if (a && b && buf_text(a, start, sizeof start) && buf_text(b, end, sizeof end)) return true;
    MGBL(fmt, a ? int(a->type) : 0, b ? int(b->type) : 0);
    return false;
}

// Checks both ends and echoes the texts as typed. A start above the end is accepted here, since
// walk_range puts the two in order.
void object_reg_addr(mgmtdb_data_ctx_t *tctx, const swd_mgbl_keypath_t *kp) {
    char start[32], end[32];
    if (!address_texts(kp, 0, start, end, "[MGBL] ERROR: ERROR: go_reg_addr invalid type from mgmtdb, expected C_BUF, got[0] %d got[1] %d\n\n"))
        return not_found(tctx);
    uint32_t s = 0, e = 0;
    if (!parse_hex(start, &s) || !parse_hex(end, &e)) {
        MGBL("[MGBL] ERROR: ERROR: Address %s..%s is not a 32-bit hexadecimal range\n\n", start, end);
        return not_found(tctx);
    }
    if (s > kRangeMax) {
        MGBL("[MGBL] ERROR: ERROR: Start Address 0x%xis out of range\n\n", s);
        return not_found(tctx);
    }
    if (e > kRangeMax) {
        MGBL("[MGBL] ERROR: ERROR: End Address 0x%x is out of range\n\n", e);
        return not_found(tctx);
    }
    reply_elems(tctx, {{0x623e8173, 0, str_value(start)}, {0x68b93b78, 0, str_value(end)}});
}

void object_range_addr(mgmtdb_data_ctx_t *tctx, const swd_mgbl_keypath_t *kp) {
    const swd_mgbl_value_t *k = value_at(kp, 0);
    if (!k || k->type != MGMTDB_T_UINT32) return not_found(tctx);
    reply_elems(tctx, {{0x7738dfa7, 0, u32_value(k->v.u32)}});
}

void object_range_data(mgmtdb_data_ctx_t *tctx, const swd_mgbl_keypath_t *kp) {
    uint32_t addr = 0;
    // The address is checked again because it arrives as a key of its own, which need not come
    // from a walk.
    if (!list_u32_key(kp, kTagRangeAddr, &addr) || addr > kRangeMax) return not_found(tctx);
    // Unlike the named registers, a plain address has no table entry, so the scope chooses the
    // instance.
    const uint8_t inst = scope_instance(kp);
    char loc[SWD_LOCATION_LEN] = "";
    if (!location(kp, loc, "[MGBL] ERROR: ERROR: Invalid Location string %s\n\n")) return not_found(tctx);
    uint32_t value = 0;
    if (!read_reg(addr, inst, &value, "[MGBL] ERROR: [MGBL] ERROR: %luiofpga_inst_idx:%d\n\n")) return not_found(tctx);
    // Room enough for 0x, eight digits and the terminator.
    char text[16];
    snprintf(text, sizeof text, "0x%X", value);
    reply_elems(tctx, {{0x0c94bc0b, 0, u32_value(addr)}, {0x49be47dc, 0, str_value(text)}});
}

// The offset of an offset-address key: false with the view's traces.
bool offset_of(const swd_mgbl_value_t *k, char (&text)[32], uint32_t *off, const char *type_fmt, const char *range_fmt) {
    // The checks run from type to number to range to alignment, so the trace names the first rule
    // that was broken.
    if (!k || !buf_text(k, text, sizeof text)) {
        MGBL(type_fmt, k ? int(k->type) : 0);
        return false;
    }
    if (!parse_hex(text, off)) {
        MGBL("[MGBL] ERROR: ERROR: Address %s is not a 32-bit hexadecimal number\n\n", text);
        return false;
    }
    // Together with the alignment test this makes 0x17ffc the highest offset accepted.
    if (*off >= kOffsetEnd) {
        MGBL(range_fmt, *off);
        return false;
    }
    // A register offset has its two low bits clear: 0x100 passes, 0x3 does not.
    if (*off & 3) {
        MGBL("[MGBL] ERROR: ERROR: Address 0x%x is not a 4-byte register offset\n\n", *off);
        return false;
    }
    return true;
}

void object_offset_addr(mgmtdb_data_ctx_t *tctx, const swd_mgbl_keypath_t *kp) {
    char text[32];
    uint32_t off = 0;
    if (!offset_of(value_at(kp, 0), text, &off, "[MGBL] ERROR: ERROR: go_reg_off_addr: invalid type from mgmtdb, expected C_BUF, got %d\n\n",
                   "[MGBL] ERROR: ERROR: Address 0x%x is out of range\n\n"))
        return not_found(tctx);
    reply_elems(tctx, {{0x47ad4e95, 0, str_value(text)}});
}

void object_offset_data(mgmtdb_data_ctx_t *tctx, const swd_mgbl_keypath_t *kp) {
    const int i = find_mgmtdb_path_xmltag_index(kp, kTagOffAddr);
    char text[32];
    uint32_t off = 0;
    // A path without an offset list is passed on as NULL, which offset_of traces as type 0.
    if (!offset_of(i >= 1 ? value_at(kp, i - 1) : nullptr, text, &off,
                   "[MGBL] ERROR: ERROR: reg_off_data: invalid type from mgmtdb, expected C_BUF, got %d\n\n",
                   "[MGBL] ERROR: ERROR: Address 0x%xis out of range\n\n"))
        return not_found(tctx);
    char loc[SWD_LOCATION_LEN] = "";
    if (!location(kp, loc, "[MGBL] ERROR: ERROR: Invalid Location string %s\n\n")) return not_found(tctx);
    const uint8_t inst = scope_instance(kp);
    MGBL("[MGBL]: MGBL : iofpga_inst_idx:%d \n", int(inst));
    uint32_t value = 0;
    if (!read_reg(off, inst, &value, "[MGBL] ERROR: [MGBL] ERROR: %luiofpga_inst_idx:%d \n\n")) return not_found(tctx);
    char hex[16];
    snprintf(hex, sizeof hex, "0x%X", value);
    reply_elems(tctx, {{0x07fb3191, 0, u32_value(off)}, {0x283807e8, 0, str_value(hex)}});
}

// ---- get-next walks -------------------------------------------------------------------------------

void next_u32(mgmtdb_data_ctx_t *tctx, uint32_t key, int64_t next) {
    swd_mgbl_value_t v = u32_value(key);
    mgmtdb_data_reply_next_key(tctx, &v, 1, next);
}

void walk_once(mgmtdb_data_ctx_t *tctx, int64_t next, std::initializer_list<swd_mgbl_value_t> keys) {
    // A walk starts with -1. The single answer sends back 0, so the following request ends the
    // list.
    if (next != -1) return end_of_list(tctx);
    mgmtdb_data_reply_next_key(tctx, keys.begin(), int(keys.size()), 0);
}

void walk_range(mgmtdb_data_ctx_t *tctx, const swd_mgbl_keypath_t *kp, int64_t next) {
    const int i = find_mgmtdb_path_xmltag_index(kp, kTagRegAddr);
    char start[32], end[32];
    // A missing tag makes i -1 and the level -2, which value_at refuses.
    if (!address_texts(kp, i - 1, start, end,
                       "[MGBL] ERROR: ERROR: gn_reg_range_addr invalid type from mgmtdb, expected C_BUF, got[0] %d got[1] %d\n\n"))
        return not_found(tctx);
    uint32_t s = 0, e = 0;
    if (!parse_hex(start, &s) || !parse_hex(end, &e)) {
        MGBL("[MGBL] ERROR: ERROR: Address %s..%s is not a 32-bit hexadecimal range\n\n", start, end);
        return not_found(tctx);
    }
    // The pair 1 and 1 is what the walk over kTagRegAddr offers as its key; it stands for a
    // default range of 0 to 4, two registers.
    if (s == 1 && e == 1) s = 0, e = 4;
    if (s > e) std::swap(s, e);
    if (s > kRangeMax || e > kRangeMax) return end_of_list(tctx);
    // Brings the cursor up to the start of the range on the first request. For 0x10 and 0x8 the
    // ends are swapped, the cursor goes from 0 to 8 and the keys are 8, 12 and 16.
    if (s >= swd_mgbl_range_cursor) swd_mgbl_range_cursor = s;
    if (swd_mgbl_range_cursor > e) {
        // At 20 the cursor has passed the end in that example; going back to 0 readies it for the
        // next range.
        swd_mgbl_range_cursor = 0;
        return end_of_list(tctx);
    }
    // The position is in the cursor. The number sent back merely counts the answers and is not
    // used to find the address.
    next_u32(tctx, swd_mgbl_range_cursor, (next < 0 ? 0 : next) + 1);
    swd_mgbl_range_cursor += 4;
}

} // namespace

// The position in the table is the block number. Entries with the third field set get their
// registers from the HAL; the last entry has no name and lies beyond the numbers that group
// accepts.
iofpga_register_group_t iofpga_register_group_info[SWD_MGBL_REG_GROUPS + 1] = {
    {0, "IOFPGA_CARD_INFO", 0, kCardInfo},    {1, "IOFPGA_CARD_CTRL", 1, nullptr},
    {2, "IOFPGA_INTERRUPT", 1, nullptr},      {3, "IOFPGA_CARD_SCRATCH", 1, nullptr},
    {4, "IOFPGA_DEV_ACCESS", 1, nullptr},     {5, "IOFPGA_CARD_SPECIFIC", 1, nullptr},
    {0, nullptr, 0, nullptr},
};
uint32_t swd_mgbl_range_cursor = 0;

extern "C" {

void swd_mgbl_fill_register_groups(swd_card_info_t *card) {
    if (!swd_hal) return;
    // Indexed like the group table: slot 0 is empty because group 0 has a fixed table. The order
    // must stay that of the groups.
    void *const slots[SWD_MGBL_REG_GROUPS] = {nullptr,
                                              swd_hal->hal_get_iofpga_reg_card_ctrl,
                                              swd_hal->hal_get_iofpga_reg_card_interrupt,
                                              swd_hal->hal_get_iofpga_reg_card_scratch,
                                              swd_hal->hal_get_iofpga_reg_card_dev_acc,
                                              swd_hal->hal_get_iofpga_reg_card_specific};
    for (uint32_t g = 0; g < SWD_MGBL_REG_GROUPS; g++) {
        iofpga_register_group_t &grp = iofpga_register_group_info[g];
        // A missing hook leaves the group named but without registers, so its register walk ends
        // at once.
        if (!grp.filled_by_hal || !slots[g]) continue;
        // Starts null, so a hook that sets nothing leaves the group without a table and not with a
        // stray pointer.
        const swd_iofpga_reg_name_t *regs = nullptr;
        reinterpret_cast<hal_get_iofpga_reg_group_fn>(slots[g])(&regs, card);
        grp.regs = regs;
    }
}

int slotwarden_mgbl_get_object_register(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp) {
    // An object request ends in a key, so the tag that tells its kind is one level up.
    const uint32_t tag = swd_mgbl_level_tag(kp, 1);
    MGBL("[MGBL]: slotwarden_mgbl_get_object_register: xmltag: %d\n\n", int(tag));
    switch (tag) {
    case kTagLocation: object_location(tctx, kp); break;
    case kTagBlock: object_block_number(tctx, kp); break;
    case kTagRegNum: object_register_number(tctx, kp); break;
    case kTagRegData: object_register_data(tctx, kp); break;
    case kTagRegAddr: object_reg_addr(tctx, kp); break;
    case kTagRangeAddr: object_range_addr(tctx, kp); break;
    case kTagRangeData: object_range_data(tctx, kp); break;
    case kTagOffAddr: object_offset_addr(tctx, kp); break;
    case kTagOffData: object_offset_data(tctx, kp); break;
    default:
        MGBL("[MGBL]: slotwarden_mgbl_get_object_register: ERROR: default undefined case for keypath-%d\n\n", int(tag));
        not_found(tctx);
    }
    return 0;
}

int slotwarden_mgbl_get_next_register(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp, int64_t next) {
    // Here the path ends in the list's tag itself, since its next key is what is being asked for.
    const uint32_t tag = swd_mgbl_level_tag(kp, 0);
    MGBL("[MGBL]: slotwarden_mgbl_get_next_register:xmltag: %d\n\n", int(tag));
    // Bounded before narrowing: 0x100000000 cast straight to 32 bits would be 0 and would restart
    // the walk. The cap of 4096 is itself refused by group and reg_of, which ends the list.
    const uint32_t from = next < 0 ? 0 : next > int64_t(kMaxRegs) ? kMaxRegs : uint32_t(next);
    switch (tag) {
    case kTagLocation: return swd_mgbl_get_local_location(tctx, kp, next);
    case kTagBlock:
        if (group(from)) next_u32(tctx, from, int64_t(from) + 1);
        else end_of_list(tctx);
        break;
    case kTagRegNum: {
        uint32_t block = 0;
        // Without a block key the answer is not found; a block number that names no group ends the
        // list instead.
        if (!list_u32_key(kp, kTagBlock, &block)) return not_found(tctx), 0;
        if (reg_of(group(block), from)) next_u32(tctx, from, int64_t(from) + 1);
        else end_of_list(tctx);
        break;
    }
    case kTagRegData:
    case kTagRangeData:
    case kTagOffData: {
        // These leaves hold one object per parent, so their list has a single key, 0.
        swd_mgbl_value_t zero{};
        zero.type = MGMTDB_T_INT64;
        walk_once(tctx, next, {zero});
        break;
    }
    // walk_range turns this pair into its default range.
    case kTagRegAddr: walk_once(tctx, next, {str_value("1"), str_value("1")}); break;
    case kTagOffAddr: walk_once(tctx, next, {str_value("1")}); break;
    case kTagRangeAddr: walk_range(tctx, kp, next); break;
    default:
        MGBL("[MGBL]: slotwarden_mgbl_get_next_register: ERROR: default undefined case for keypath-%d\n\n", int(tag));
        end_of_list(tctx);
    }
    return 0;
}

} // extern "C"

// Leaves room for 27 trace numbers in this block.
static_assert(SWD_TP_BASE_MGBL + 65 + __COUNTER__ <= SWD_TP_BASE_MGBL + 92, "trace-point block");
