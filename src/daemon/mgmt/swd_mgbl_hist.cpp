// History views of the rack scope: every card's event and notification histories, and the rack's
// OIR history, as texts newest first. Each text is built from a copy of its ring taken under the
// ring's writer's lock, and holds only the lines it needs.
#include <sys/time.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "slotwarden_fsm.h"
#include "swd_core.h"
#include "swd_lifecycle.h"
#include "swd_mgbl.h"
#include "swd_tracepoints.h"
#include "swd_util.h"
#include "vtrace.h"

// Answers management requests for a card's event or notification history and for the rack's OIR
// history, as lists of text lines. A handler looks at the first tag of the keypath, which asks
// either for a key's own value or for a text. For a card's history the location key becomes a
// slot, the slot a card record, and the card's ring is copied before its lines are formatted, so
// formatting runs without the state-machine mutex. The same line builders also serve callers that
// bring their own state-machine data, and there no lock is taken.
#define TP (SWD_TP_BASE_MGBL + 50 + __COUNTER__)
// Each expansion of TP takes the next __COUNTER__ value, so every trace call has its own number,
// and a call added in the middle shifts the numbers of those after it. The assertion at the end of
// the file bounds how many fit.
#define MGBL(...) vtrace_line(slotwarden_vtrace_mgbl, TP, __VA_ARGS__)

namespace {

// Compared with the tag at level 0 of the keypath: a brief or detail tag asks for a text,
// kTagLocation for the list key itself.
constexpr uint32_t kTagEventBrief = 0x3b87a3ae, kTagEventDetail = 0x1343fcd3, kTagNotifBrief = 0x598c1234,
                   kTagNotifDetail = 0x717fc6cb, kTagLocation = 0x6cec49f6;
constexpr uint32_t kTagOirText = 0x0df942da, kTagRackKey = 0x550c5d61;

using Lines = swd_mgbl::Text;

template <typename... A> void add(Lines &out, const char *fmt, A... args) { out.add(fmt, args...); }

// "TIME (zone)" of the present time, in 12 bytes.
std::string time_head() {
    // The heading carries the zone of the present moment, while brief_time converts each record
    // separately. A record from the other side of a daylight-saving change is therefore shown in
    // the local time of its own date.
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char zone[16] = "";
    strftime(zone, sizeof zone, "%Z", &tm);
    // The cut keeps the heading within its 12-column field. "TIME (UTC)" has 10 characters and
    // "TIME (CEST)" exactly 11, while a five-character zone such as "+0530" loses its closing
    // parenthesis.
    return (std::string("TIME (") + zone + ")").substr(0, 11);
}

// A record's time in the brief form ("%m/%d  %H:%M:%S") or the detail form with its zone.
void brief_time(const swd_timeval_t &t, char (&out)[32]) {
    const time_t sec = time_t(t.tv_sec);
    struct tm tm {};
    localtime_r(&sec, &tm);
    // When strftime returns 0 the buffer's contents are unspecified, so it is made an empty string
    // before a %s reads it. A full result is 15 characters, the width the brief rows give it.
    if (!strftime(out, sizeof out, "%m/%d  %H:%M:%S", &tm)) out[0] = '\0';
}
void detail_time(const swd_timeval_t &t, char (&out)[32], char (&zone)[16]) {
    const time_t sec = time_t(t.tv_sec);
    struct tm tm {};
    localtime_r(&sec, &tm);
    if (!strftime(out, sizeof out, "%Y/%m/%d %H:%M:%S", &tm)) out[0] = '\0';
    if (!strftime(zone, sizeof zone, "%Z", &tm)) zone[0] = '\0';
}
// The division truncates, so 999999 microseconds give 999 and not 1000, which would overrun the
// three digits of %03d.
int millis(const swd_timeval_t &t) { return int(t.tv_usec / 1000); }

// A text field another thread may rewrite, taken whole and terminated.
template <size_t N> std::string field(const char (&src)[N]) { return std::string(src, strnlen(src, N)); }

const char *own_location() { return local_card_info.location_name; }

// Both indexes must already be below n. With n = 8, tail = 5 and head = 2 the unsigned difference
// wraps and adding 8 brings it back to 5: records 5, 6, 7, 0 and 1. Equal indexes give n, not 0.
uint32_t available(uint32_t tail, uint32_t head, uint32_t n) { return tail < head ? head - tail : head - tail + n; }

// Newest first: head - 1 down to tail.
template <typename F> void newest_first(uint32_t tail, uint32_t head, uint32_t n, F f) {
    // The loop ends only when i meets tail, so an index of n or more would keep it from ending;
    // the remainder prevents that.
    tail %= n;
    head %= n;
    bool first = true;
    for (uint32_t i = head; i != tail;) {
        // Stepping back comes before the call because head is the slot after the newest record.
        // With n = 4, tail = 3 and head = 1 the calls are for 0 and then 3. Equal indexes give no
        // call, so a walk covers at most n - 1 records.
        i = i == 0 ? n - 1 : i - 1;
        f(i, first);
        first = false;
    }
}

// A private copy of one ring: tail is the oldest record, head the slot after the newest, both
// below the ring size once fill has run. The whole array is inside, which is why these are
// allocated on the heap.
struct EventRing {
    swd_fsm_event_hist_rec_t rec[SWD_EVENT_HIST_SIZE];
    uint32_t tail, head, total;
};
struct NotifRing {
    swd_notif_hist_rec_t rec[SWD_NOTIF_HIST_SIZE];
    uint32_t tail, head, total;
};

// A ring's records with its tail, head and total count, as one consistent copy.
template <typename Ring, typename Rec, size_t N>
void fill(Ring &r, const Rec (&recs)[N], uint32_t first, uint32_t next, uint32_t total) {
    // The length is that of the destination, so the source array must hold at least as many
    // records of the same type, and the records must stay plain data that can be copied as bytes.
    memcpy(r.rec, recs, sizeof r.rec);
    r.tail = first % N;
    r.head = next % N;
    // The total is not reduced like the indexes: it counts what was ever recorded, which may be
    // more than the ring holds.
    r.total = total;
}
void fill_events(EventRing &r, const swd_card_sm_data_t &sm) {
    fill(r, sm.event_hist, sm.event_hist_first, sm.event_hist_next, sm.event_hist_seq);
}
void fill_notifs(NotifRing &r, const swd_card_sm_data_t &sm) {
    fill(r, sm.notif_hist, sm.notif_hist_first, sm.notif_hist_next, sm.notif_hist_count);
}

// The copy under the card's state-machine mutex, which the writers hold while they append.
template <typename Ring> std::unique_ptr<Ring> snapshot(swd_card_sm_data_t *sm, void (*fill_ring)(Ring &, const swd_card_sm_data_t &)) {
    // Allocated before the lock is taken, so the writers wait only for the copy. A failed
    // allocation gives a null pointer instead of an exception, which callers must test before
    // reading the ring.
    std::unique_ptr<Ring> r(new (std::nothrow) Ring);
    if (!r) return r;
    swd_fsm_lock(sm);
    fill_ring(*r, *sm);
    swd_fsm_unlock(sm);
    return r;
}

const char *event_text(const swd_fsm_event_hist_rec_t &r) {
    // A record with event 0 is described by its transition. The detail form leaves out the EVENT
    // DESC line for such a record.
    return r.event ? slotwarden_fsm_get_event_name(r.event) : slotwarden_fsm_get_transition_description(r.transition);
}

const char *state_name(const swd_card_info_t *card) {
    // Read atomically and after the snapshot's lock is released, so the current state shown may
    // already be newer than the newest record listed under it.
    return slotwarden_fsm_get_state_name(swd_atomic_load_u32(&card->sm_data.cur_state));
}

void event_brief_lines(const EventRing &r, const char *current, Lines &out) {
    add(out, "Current State: %s\n", current);
    add(out, "%-5s  %-12s  %-22s  %-32s", "DATE", time_head().c_str(), "STATE", "EVENT");
    out.add_str("-----  ------------  ----------------------  ------------------------------");
    newest_first(r.tail, r.head, SWD_EVENT_HIST_SIZE, [&](uint32_t i, bool) {
        const swd_fsm_event_hist_rec_t &e = r.rec[i];
        char when[32];
        brief_time(e.time, when);
        // The time takes 15 + 1 + 3 = 19 columns, the same as the DATE and TIME headings with
        // their gap (5 + 2 + 12). A change to one width needs the same change in the heading and
        // the dashes.
        add(out, "%15s.%03d  %-22s  %-32s", when, millis(e.time), slotwarden_fsm_get_state_name(e.state), event_text(e));
    });
}

void event_detail_lines(const EventRing &r, const char *current, Lines &out) {
    out.add_str("Event buffer info:");
    add(out, "\tTotal number of events recorded: %u", r.total);
    add(out, "\tNumber of events available for display: %u\n", available(r.tail, r.head, SWD_EVENT_HIST_SIZE));
    add(out, "Current State: %s\n", current);
    newest_first(r.tail, r.head, SWD_EVENT_HIST_SIZE, [&](uint32_t i, bool first) {
        const swd_fsm_event_hist_rec_t &e = r.rec[i];
        // The separator goes before each record but the first, so no blank line trails the last
        // one.
        if (!first) out.add_str(" ");
        char when[32], zone[16];
        detail_time(e.time, when, zone);
        // The record index is the position in the ring and is reused after a wrap; the event
        // number comes from the record itself.
        add(out, "%10s: %d (record index = %u)", "EVENT #", int(e.seq), i);
        add(out, "%10s: %19s.%06d %s", "TIMESTAMP", when, int(e.time.tv_usec), zone);
        add(out, "%10s: %s", "STATE", slotwarden_fsm_get_state_name(e.state));
        add(out, "%10s: %s", "EVENT", event_text(e));
        if (e.event) add(out, "%10s: %s", "EVENT DESC", slotwarden_fsm_get_event_description(e.event));
        // The text is copied up to its array's end at most, so an unterminated field is not
        // overrun. The temporary string lives until the add call returns, which keeps c_str()
        // valid.
        if (e.text[0]) add(out, "%10s: %s", "ERROR INFO", field(e.text).c_str());
    });
}

void notif_brief_lines(const NotifRing &r, Lines &out) {
    add(out, "%-5s  %-12s  %-26s  %-26s", "DATE", time_head().c_str(), "NOTIF TYPE", "EVENT TYPE");
    out.add_str("-----  ------------  -------------------------  --------------------------");
    newest_first(r.tail, r.head, SWD_NOTIF_HIST_SIZE, [&](uint32_t i, bool) {
        const swd_notif_hist_rec_t &n = r.rec[i];
        char when[32];
        brief_time(n.time, when);
        add(out, "%15s.%03d  %-26s  %-26s", when, millis(n.time), swd_get_event_name_str(n.notif_type),
            swd_get_card_event_str(n.card_event));
    });
}

void notif_detail_lines(const NotifRing &r, Lines &out) {
    out.add_str("State notification buffer info:");
    add(out, "\tTotal number of notification recorded: %u", r.total);
    add(out, "\tNumber of state notification available for display: %u\n",
        available(r.tail, r.head, SWD_NOTIF_HIST_SIZE));
    newest_first(r.tail, r.head, SWD_NOTIF_HIST_SIZE, [&](uint32_t i, bool first) {
        const swd_notif_hist_rec_t &n = r.rec[i];
        if (!first) out.add_str(" ");
        char when[32], zone[16];
        detail_time(n.time, when, zone);
        add(out, "%10s: %19s.%06d %s", "TIMESTAMP", when, int(n.time.tv_usec), zone);
        add(out, "%10s: %s", "NOTIF TYPE", swd_get_event_name_str(n.notif_type));
        add(out, "%10s: %s", "EVENT TYPE", swd_get_card_event_str(n.card_event));
        if (n.desc[0]) add(out, "%10s: %s", "EVENT DESC", field(n.desc).c_str());
        if (n.num_clients) {
            add(out, "CLIENTS NOTFIED: %d", int(n.num_clients));
            // The count line above shows the number as recorded, while the loop stops at the size
            // of the clients array, so a larger count cannot read past it.
            const uint32_t count = n.num_clients < SWD_NOTIF_CLIENTS_MAX ? n.num_clients : SWD_NOTIF_CLIENTS_MAX;
            for (uint32_t c = 0; c < count; c++)
                add(out, "\t %02d. %s - %s", int(c + 1), field(n.clients[c].name).c_str(),
                    swd_get_slot_location_str(n.clients[c].client_slot));
        }
    });
}

// The title, then either the explanation of why there is nothing, or the body.
Lines event_text_of(uint32_t slot, bool detail) {
    Lines out;
    add(out, "\nCard Event History as seen by Master (%s)", own_location());
    // Only the brief form words an out-of-range slot separately; the detail form passes the slot
    // straight to swd_mgbl_card_of_slot.
    if (!detail && slot >= SWD_MAX_SLOTS) {
        out.add_str("\nInvalid slot to get event-history\n");
        return out;
    }
    swd_card_info_t *card = swd_mgbl_card_of_slot(slot);
    if (!card) {
        out.add_str("\nUnable to get the card_info details\n");
        return out;
    }
    auto ring = snapshot<EventRing>(&card->sm_data, fill_events);
    // The empty ring must be answered before the builders run, as available() counts equal indexes
    // as a full ring. The pointer is tested first because the allocation may have failed.
    if (ring && ring->head == ring->tail) {
        out.add_str("\nEmpty event history buffer\n");
        return out;
    }
    if (!ring) {
        out.add_str("\nUnable to allocate memory\n");
        return out;
    }
    if (detail)
        event_detail_lines(*ring, state_name(card), out);
    else
        event_brief_lines(*ring, state_name(card), out);
    return out;
}

// Works as event_text_of does, with no slot test of its own and with a different wording of the
// empty case for each form. Every outcome is a text under the title, so the caller always has
// something to reply.
Lines notif_text_of(uint32_t slot, bool detail) {
    Lines out;
    add(out, "\nCard State Notification History as seen by Master (%s)", own_location());
    swd_card_info_t *card = swd_mgbl_card_of_slot(slot);
    if (!card) {
        out.add_str("\nUnable to get the card_info details\n");
        return out;
    }
    auto ring = snapshot<NotifRing>(&card->sm_data, fill_notifs);
    if (!ring) {
        out.add_str("\nUnable to allocate memory\n");
        return out;
    }
    if (ring->head == ring->tail) {
        out.add_str(detail ? "\nEmpty state notification history buffer\n" : "\nEmpty notification history buffer\n");
        return out;
    }
    if (detail)
        notif_detail_lines(*ring, out);
    else
        notif_brief_lines(*ring, out);
    return out;
}

// The line pointers belong to lines, which must outlive the call; a temporary passed as the
// argument does.
void reply(mgmtdb_data_ctx_t *tctx, const Lines &lines, const char *fn, const char *what) {
    swd_mgbl_reply_lines(tctx, lines.lines_ptr(), uint32_t(lines.count()), fn, what);
}

// An unexpected tag is answered with one line of text rather than with not found.
void unknown_case(mgmtdb_data_ctx_t *tctx, const char *fn, uint32_t tag) {
    MGBL("[MGBL] ERROR: %s(): Default unknown case (%d)\n", fn, int(tag));
    static const char *const kUnknown[] = {"unknown case"};
    swd_mgbl_reply_lines(tctx, kUnknown, 1, fn, nullptr);
}

// The location at level: 0 and its slot, or the invalid-location trace (and not found answered).
bool location_slot(mgmtdb_data_ctx_t *tctx, const swd_mgbl_keypath_t *kp, int level, const char *fn,
                   char (&loc)[SWD_LOCATION_LEN], uint32_t *slot) {
    // The conversion runs only when the key was read. On failure loc is still printed, so callers
    // start it as an empty string. A false return means the request has been answered, and the
    // caller must not reply again.
    if (swd_mgbl_key_text(kp, level, loc, sizeof loc) == 0 && swd_mgbl_location_to_slot(loc, slot) == 0) return true;
    MGBL("[MGBL] ERROR: %s(): Invalid Location string %s\n", fn, loc);
    mgmtdb_data_reply_not_found(tctx);
    return false;
}

// Shared by the event and notification handlers, which differ in their tags and text builder. It
// returns 0 on every path; failures show in the reply or the trace.
int history_oper(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp, const char *fn, uint32_t brief_tag,
                 uint32_t detail_tag, Lines (*text_of)(uint32_t, bool)) {
    const uint32_t tag = swd_mgbl_level_tag(kp, 0);
    char loc[SWD_LOCATION_LEN] = "";
    uint32_t slot = 0;
    if (tag == kTagLocation) {
        // The location is at level 1 when the key itself is asked for, and at level 2 when a text
        // under it is. The slot is looked up here only to reject a location that names none.
        if (!location_slot(tctx, kp, 1, fn, loc, &slot)) return 0;
        swd_mgbl_value_t v{};
        v.type = MGMTDB_T_STR;
        v.v.s = loc;
        if (mgmtdb_data_reply_value(tctx, &v) != 0) MGBL("[MGBL] ERROR: %s(): mgmtdb_data_reply failed\n", fn);
        return 0;
    }
    if (tag != brief_tag && tag != detail_tag) {
        unknown_case(tctx, fn, tag);
        return 0;
    }
    if (!location_slot(tctx, kp, 2, fn, loc, &slot)) return 0;
    char what[64];
    snprintf(what, sizeof what, "location %s", loc);
    reply(tctx, text_of(slot, tag == detail_tag), fn, what);
    return 0;
}

} // namespace

namespace swd_mgbl {

Text event_history_brief(uint32_t slot) { return event_text_of(slot, false); }
Text event_history_detail(uint32_t slot) { return event_text_of(slot, true); }
Text notif_history_brief(uint32_t slot) { return notif_text_of(slot, false); }
Text notif_history_detail(uint32_t slot) { return notif_text_of(slot, true); }

// Takes no lock, so sm must not change during the call: the caller holds the mutex or passes a
// copy of its own. Unlike the slot-based form, a failed allocation throws here instead of becoming
// a line of text.
Text notif_history_detail_of(const swd_card_sm_data_t &sm, const char *title_location) {
    Lines out;
    add(out, "\nCard State Notification History as seen by Master (%s)", title_location);
    auto ring = std::make_unique<NotifRing>();
    fill_notifs(*ring, sm);
    notif_detail_lines(*ring, out);
    return out;
}

Text event_history_detail_of(const swd_card_sm_data_t &sm, const char *title_location) {
    Lines out;
    add(out, "\nCard Event History as seen by Master (%s)", title_location);
    auto ring = std::make_unique<EventRing>();
    fill_events(*ring, sm);
    // The state is a plain read here, in contrast to state_name, and rests on the same condition
    // that sm stays unchanged during the call.
    event_detail_lines(*ring, slotwarden_fsm_get_state_name(sm.cur_state), out);
    return out;
}

Text oir_history_text() {
    Lines out;
    add(out, "\nOIR Events as seen by Master (%s)", own_location());
    std::unique_ptr<swd_oir_hist_rec_t[]> recs(new (std::nothrow) swd_oir_hist_rec_t[SWD_OIR_HIST_SIZE]);
    if (!recs) {
        out.add_str("\nUnable to allocate memory\n");
        return out;
    }
    const uint32_t n = swd_oir_hist_read(recs.get(), SWD_OIR_HIST_SIZE);
    if (n == 0) {
        out.add_str("\nEmpty OIR history buffer\n");
        return out;
    }
    // Heading and dashes share this format. The rows below use their own, whose joined time fills
    // the 19 columns of the first two fields, so both formats must change together.
    static const char kFmt[] = "%-5s  %-12s   %-10s   %-5s   %-18s   %-11s";
    add(out, kFmt, "DATE", time_head().c_str(), "EVENT", "LOC", "CARD TYPE", "SERIAL NO");
    add(out, kFmt, "-----", "------------", "----------", "-----", "------------------", "-----------");
    // Walks from the last record back to put the newest first. The test comes before the decrement
    // takes effect in the body, so n = 3 visits 2, 1, 0 and the unsigned index is never used after
    // wrapping.
    for (uint32_t k = n; k-- > 0;) {
        const swd_oir_hist_rec_t &r = recs[k];
        char when[32];
        brief_time(r.time, when);
        static const char *const kTypes[] = {"NONE", "DISCOVERED", "INSERTED", "REMOVED"};
        add(out, "%15s.%03d   %-10s   %-5s   %-18s   %-11s", when, millis(r.time),
            r.event < 4 ? kTypes[r.event] : "(Unknown OIR Event Type)", field(r.location).c_str(),
            field(r.pid).c_str(), field(r.serial_num).c_str());
    }
    return out;
}

} // namespace swd_mgbl

extern "C" {

int swd_mgbl_get_object_event_history_oper(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp) {
    return history_oper(tctx, kp, "swd_mgbl_get_object_event_history_oper", kTagEventBrief, kTagEventDetail,
                        event_text_of);
}

int swd_mgbl_get_object_notif_history_oper(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp) {
    return history_oper(tctx, kp, "swd_mgbl_get_object_notif_history_oper", kTagNotifBrief, kTagNotifDetail,
                        notif_text_of);
}

int swd_mgbl_get_object_oir_history(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp) {
    static const char kFn[] = "swd_mgbl_get_object_oir_history";
    const uint32_t tag = swd_mgbl_level_tag(kp, 0);
    // Without a context the rack key is an empty string, so the formatting and the comparison
    // below still have a valid pointer.
    const char *rack = mgbl_ctx ? mgbl_ctx->rack_key : "";
    if (tag == kTagOirText) {
        char what[32];
        snprintf(what, sizeof what, "rack %s", rack);
        reply(tctx, swd_mgbl::oir_history_text(), kFn, what);
        return 0;
    }
    if (tag != kTagRackKey) {
        unknown_case(tctx, kFn, tag);
        return 0;
    }
    char given[SWD_MGBL_RACK_KEY_LEN + 1] = "";
    // The key is echoed back only if it equals this rack's own; any other rack, or a key that
    // cannot be read, is answered as not found.
    if (swd_mgbl_key_text(kp, 1, given, sizeof given) != 0 || strcmp(given, rack) != 0) {
        MGBL("[MGBL] ERROR: %s(): Invalid rack string: %s, expected: %s\n", kFn, given, rack);
        mgmtdb_data_reply_not_found(tctx);
        return 0;
    }
    swd_mgbl_value_t v{};
    v.type = MGMTDB_T_STR;
    v.v.s = given;
    if (mgmtdb_data_reply_value(tctx, &v) != 0) MGBL("[MGBL] ERROR: %s(): mgmtdb_data_reply failed\n", kFn);
    return 0;
}

} // extern "C"

// The counter here is one past the last number taken, so the highest trace point this file can use
// is base + 64. Going further fails the build instead of sharing numbers with the next block.
static_assert(SWD_TP_BASE_MGBL + 50 + __COUNTER__ <= SWD_TP_BASE_MGBL + 65, "trace-point block");
