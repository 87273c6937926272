// Inventory views of the rack scope: one summary object and one detail text per card location.
// Card records change under other threads meanwhile: their texts are taken with bounded copies.
#include <cstdio>
#include <cstring>

#include "iofpga_lib.h"
#include "slotwarden_fsm.h"
#include "swd_core.h"
#include "swd_hal.h"
#include "swd_mgbl.h"
#include "swd_spiflash.h"
#include "swd_tracepoints.h"
#include "vtrace.h"

// Answers two kinds of inventory request about a card: a five-element summary and a multi-line
// detail text. Both handlers find the card from the location in the key path through card_at, then
// read its record field by field while other threads may be changing it. The detail handler has
// inv_details_lines build the text as strings and gives the reply pointers into them. A summary or
// detail text without a card is answered as not found; the handlers return 0 either way, so the
// outcome travels in the reply.
#define TP (SWD_TP_BASE_MGBL + 40 + __COUNTER__)
// The trace number comes from __COUNTER__ and so follows source order: a trace added in the middle
// shifts the numbers of those after it.
#define MGBL(...) vtrace_line(slotwarden_vtrace_mgbl, TP, __VA_ARGS__)

namespace {

constexpr uint32_t kTagSummaryList = 0x763155ad;
constexpr uint32_t kTagSlot = 0x6eb349c5, kTagPid = 0x01790444, kTagSerial = 0x634189fb, kTagHwVersion = 0x1e535515,
                   kTagState = 0x42823e0b;
// Leaf tags, compared at level 0 of the detail path; they also decide at which level the location
// key is looked for.
constexpr uint32_t kTagDetailText = 0x3012bea6, kTagLocation = 0x6cec49f6;

using bootldr_info_str_fn = char *(*)(uint32_t version, uint32_t card_flags, char *buf, uint32_t size);
using decode_reset_reason_fn = char *(*)(uint32_t card_type, uint32_t reasons, char *buf, int size);

// A field of a record another thread may rewrite: at most its size, always terminated.
template <size_t N> void copy_field(char (&dst)[N], const char *src, size_t src_size) {
    // The length is measured once and the copy uses that figure, so a terminator that moves
    // meanwhile cannot lengthen the copy. With N 8 and a 16-byte source the limit is 7, which
    // leaves room for the terminator.
    const size_t n = strnlen(src, std::min(src_size, N - 1));
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// An instance's label: its name and what it labels, at most 35 characters.
std::string label_of(const char *name, const char *what) { return (std::string(name) + what).substr(0, 35); }

// Holds the caller's pointer without copying, so the text has to outlive the reply that uses the
// value.
swd_mgbl_value_t str_value(const char *s) {
    swd_mgbl_value_t v{};
    v.type = MGMTDB_T_STR;
    v.v.s = const_cast<char *>(s);
    return v;
}

// The card of a location key at level, or NULL with the trace the callback gives.
swd_card_info_t *card_at(const swd_mgbl_keypath_t *kp, int level, char (&loc)[SWD_LOCATION_LEN], uint32_t *slot,
                         bool trace) {
    const int bad = swd_mgbl_key_text(kp, level, loc, sizeof loc);
    if (bad || swd_mgbl_location_to_slot(loc, slot) != 0) {
        // The handler name is fixed text because the detail handler is the one caller that passes
        // trace as true.
        if (trace) MGBL("[MGBL] ERROR: %s(): Invalid Location string %s\n", "swd_get_elem_inv_details", loc);
        return nullptr;
    }
    // A NULL from this lookup carries no trace, unlike a location that does not parse.
    return swd_mgbl_card_of_slot(*slot);
}

} // namespace

namespace swd_mgbl {

// No card gives an empty vector, and a card whose idprom_read is 0 gives the dashes and one note.
// Otherwise the vector holds the full text in display order.
std::vector<std::string> inv_details_lines(uint32_t slot) {
    std::vector<std::string> lines;
    swd_card_info_t *card = swd_mgbl_card_of_slot(slot);
    if (!card) return lines;
    char line[256];
    lines.push_back(std::string(55, '-'));
    if (card->idprom_read == 0) {
        lines.push_back("(Card detail info not yet synced)");
        return lines;
    }
    // The lines share one buffer: push_back copies it into a string before the next call
    // overwrites it. A longer line is cut at 255 characters.
    auto add = [&](const char *fmt, auto... args) {
        snprintf(line, sizeof line, fmt, args...);
        lines.push_back(line);
    };
    char pid[SWD_PID_LEN], serial[SWD_SERIAL_LEN];
    copy_field(pid, card->pid, sizeof card->pid);
    copy_field(serial, card->serial_num, sizeof card->serial_num);
    // Both are read once, so the two halves of the version, and the role test and the role name,
    // come from the same value.
    const uint32_t hw = card->hw_version, role = swd_atomic_load_u32(&card->hw_arb_role);
    add("Card Type                   = %s", swd_get_card_type_str(card->card_type));
    add("Board Type                  = 0x%X", card->board_type);
    // High half, then low half: 0x10002 prints as 1.2.
    add("Board HW Version            = %d.%d", int(hw >> 16), int(hw & 0xFFFF));
    if (role != SWD_HW_ARB_ROLE_NONE)
        add("Card PID                    = %s (%s)", pid, swd_get_role_name_str(role));
    else
        add("Card PID                    = %s", pid);
    add("Card Backplane Slot ID      = %d", int(card->slot));
    add("Card Serial Number          = %s", serial);
    const uint8_t *s = card->mac_start, *e = card->mac_end;
    add("DOM/VF Mac address start    = %02x:%02x:%02x:%02x:%02x:%02x", s[0], s[1], s[2], s[3], s[4], s[5]);
    add("DOM/VF Mac address end      = %02x:%02x:%02x:%02x:%02x:%02x", e[0], e[1], e[2], e[3], e[4], e[5]);
    uint32_t count = iofpga_hal && iofpga_hal->iofpga_hal_get_inst_count ? iofpga_hal->iofpga_hal_get_inst_count() : 0;
    // Keeps the index into card->iofpga below SWD_IOFPGA_INST_MAX whatever count the HAL reports.
    if (count > SWD_IOFPGA_INST_MAX) count = SWD_IOFPGA_INST_MAX;
    // On such boards the I/O FPGA lines omit the BACKUP mark; the boot loader line further down
    // keeps its own.
    const bool has_trz = swd_card_has_trz_fpga(card->board_type) != 0;
    for (uint32_t i = 0; i < count; i++) {
        const swd_iofpga_info_t &f = card->iofpga[i];
        // Revision 0 leaves the instance out of the text.
        if (f.revision == 0) continue;
        char name[sizeof f.name], version[64];
        copy_field(name, f.name, sizeof f.name);
        const std::string label = label_of(name, " Version");
        iofpga_get_version_str(f.revision, version, sizeof version);
        add("%-27s = %s (0x%X)%s", label.c_str(), version, f.revision, f.running_backup && !has_trz ? " BACKUP" : "");
    }
    if (card->bootldr.version != 0) {
        // Starts empty, so that without a HAL hook the line still prints, with an empty text
        // before the number.
        char text[64] = "";
        if (auto fn = reinterpret_cast<bootldr_info_str_fn>(swd_hal ? swd_hal->hal_get_bootldr_info_str : nullptr))
            fn(card->bootldr.version, card->flags, text, sizeof text);
        text[sizeof text - 1] = '\0';
        add("Bootloader Version          = %s (0x%X)%s", text, card->bootldr.version,
            card->bootldr.running_backup ? " BACKUP" : "");
    }
    // The reset line is taken from instance 0 whatever its revision or the instance count. A label
    // longer than 27 characters moves the equals sign: "CPU IOFPGA Last Reset Reason" has 28.
    char name[sizeof card->iofpga[0].name], reason[128] = "";
    copy_field(name, card->iofpga[0].name, sizeof card->iofpga[0].name);
    const std::string label = label_of(name, " Last Reset Reason");
    if (auto fn = reinterpret_cast<decode_reset_reason_fn>(swd_hal ? swd_hal->hal_decode_reset_reason : nullptr))
        fn(card->card_type, card->iofpga[0].reset_reason, reason, sizeof reason);
    reason[sizeof reason - 1] = '\0';
    add("%-27s = %s (0x%X)", label.c_str(), reason, card->iofpga[0].reset_reason);
    return lines;
}

} // namespace swd_mgbl

extern "C" {

int swd_get_object_inv_info(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp) {
    char loc[SWD_LOCATION_LEN];
    uint32_t slot = 0;
    swd_card_info_t *card = card_at(kp, 0, loc, &slot, false);
    if (!card || swd_mgbl_level_tag(kp, 1) != kTagSummaryList) {
        mgmtdb_data_reply_not_found(tctx);
        return 0;
    }
    char pid[64], serial[SWD_SERIAL_LEN], hw[64], raw_pid[SWD_PID_LEN];
    const bool known = card->idprom_read != 0;
    copy_field(raw_pid, card->pid, sizeof card->pid);
    // The bound 4 covers "N/A" and its terminator; the field's own size would let the copy look
    // past the literal.
    copy_field(serial, known ? card->serial_num : "N/A", known ? sizeof card->serial_num : 4);
    const uint32_t role = swd_atomic_load_u32(&card->hw_arb_role);
    if (!known)
        snprintf(pid, sizeof pid, "N/A");
    else if (role != SWD_HW_ARB_ROLE_NONE)
        snprintf(pid, sizeof pid, "%s (%s)", raw_pid, swd_get_role_name_str(role));
    else
        snprintf(pid, sizeof pid, "%s", raw_pid);
    if (known)
        snprintf(hw, sizeof hw, "%d.%d", int(card->hw_version >> 16), int(card->hw_version & 0xFFFF));
    else
        snprintf(hw, sizeof hw, "N/A");
    // The array length, the indexes below and the count given to the reply have to change
    // together.
    swd_mgbl_tag_value_t elems[5] = {};
    elems[0].tag = kTagSlot;
    elems[0].v.type = MGMTDB_T_UINT32;
    elems[0].v.v.u32 = card->slot;
    elems[1] = {kTagPid, 0, str_value(pid)};
    elems[2] = {kTagSerial, 0, str_value(serial)};
    elems[3] = {kTagHwVersion, 0, str_value(hw)};
    // Slot and state are filled in even for a card whose identity is not yet read.
    elems[4] = {kTagState, 0, str_value(slotwarden_fsm_get_state_name(swd_atomic_load_u32(&card->sm_data.cur_state)))};
    mgmtdb_data_reply_tag_value_array(tctx, elems, 5);
    return 0;
}

int swd_get_elem_inv_details(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp) {
    const uint32_t tag = swd_mgbl_level_tag(kp, 0);
    if (tag != kTagDetailText && tag != kTagLocation) {
        MGBL("[MGBL] ERROR: xmltag-%d not found\n", int(tag));
        mgmtdb_data_reply_not_found(tctx);
        return 0;
    }
    // Starts empty because the trace in card_at prints it and the location branch below tests it.
    char loc[SWD_LOCATION_LEN] = "";
    uint32_t slot = 0;
    // Levels count from the leaf. The detail text has a card level between itself and the key, so
    // its location is at 2; the location leaf sits directly under the key, at 1.
    swd_card_info_t *card = card_at(kp, tag == kTagLocation ? 1 : 2, loc, &slot, true);
    if (tag == kTagLocation) {
        // The location answers itself once it names a slot.
        if (loc[0] == '\0' || swd_mgbl_location_to_slot(loc, &slot) != 0) {
            mgmtdb_data_reply_not_found(tctx);
            return 0;
        }
        swd_mgbl_value_t v = str_value(loc);
        // A refused reply is traced and not sent again.
        if (mgmtdb_data_reply_value(tctx, &v) != 0) MGBL("[MGBL] ERROR: mgmtdb_data_reply failed\n");
        return 0;
    }
    if (!card) {
        mgmtdb_data_reply_not_found(tctx);
        return 0;
    }
    const std::vector<std::string> lines = swd_mgbl::inv_details_lines(slot);
    // The pointers lead into the strings of lines, which must stay unchanged until the reply is
    // made.
    std::vector<const char *> ptrs;
    for (const std::string &l : lines) ptrs.push_back(l.c_str());
    char what[48];
    snprintf(what, sizeof what, "slot-%d", int(slot));
    swd_mgbl_reply_lines(tctx, ptrs.data(), uint32_t(ptrs.size()), "swd_get_elem_inv_details", what);
    return 0;
}

} // extern "C"

// Fails the build once the counter has passed 10, before trace numbers run into the block that
// starts at 50.
static_assert(SWD_TP_BASE_MGBL + 40 + __COUNTER__ <= SWD_TP_BASE_MGBL + 50, "trace-point block");
