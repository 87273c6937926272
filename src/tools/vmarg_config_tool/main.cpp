// vmarg_config_tool: shows or sets the voltage-margining value of one card or of every card that
// supports it, through the master RP's rack service, one request at a time in ascending slot order;
// after a successful setting it can warm-reset each card.
#include <libgen.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>

#include "swd_tool_session.h"

namespace {

constexpr uint32_t kVmargOffset = 60;
constexpr uint32_t kWarmReset = 2;
constexpr int kCardRp = 1, kCardSc = 14;
// OP_NONE lasts only through option parsing: main turns it into OP_SHOW before the session starts,
// so work meets just the other two.
enum { OP_NONE = 0, OP_SHOW = 1, OP_SET = 2 };

// State of one slot. The card list sets listed, select_cards sets selected, a get or set reply
// sets done, and an agreed set under -r sets reset_wanted.
struct VmargCard {
    int slot;
    int card_type;
    int board_type;
    char pid[19];
    char location[32];
    bool listed, selected, done, reset_wanted;
    int value;
};

// Indexed by slot, so a plain walk gives ascending slot order whatever the order of the daemon's
// list. It starts zeroed, with every flag false.
VmargCard g_cards[kSwdSlots];
int g_listed = 0;
int g_op = OP_NONE;
int g_value = 0;
bool g_reset = false;
const char *g_location = nullptr;
// Stays -1 without -l, which select_cards takes as a request for all supporting cards.
int g_location_slot = -1;
uint32_t g_presence = 0;
// Board type of the RP in the lowest listed slot; with no RP it stays 0 and supports_margining
// accepts every card.
uint32_t g_chassis_board = 0;
bool g_list_taken = false;
// A card whose request the daemon refused: the walk goes on, the run fails at its end.
bool g_card_failed = false;
const char *g_prog = "vmarg_config_tool";

void usage(FILE *f) {
    fprintf(f, "\nVoltage Margining Configuration Tool - v1.0.0 (Dec 2026)\n");
    fprintf(f,
            "\nUSAGE: %s [-h] [-s | -m <val> [-r]] [-l <location>] \n\n\t-h: print this help\n"
            "\t-s: show the configured voltage margining value (default behavior if\n"
            "\t    no option is specified)\n"
            "\t-m: specify the voltage margining value to configure in %% (e.g. 5 or -5)\n"
            "\t-r: warm reset the card after successful configuration\n"
            "\t-l: location string for the target card (e.g. 0/0, 0/FC0, etc.). If\n"
            "\t    option is not provided, the operation will be done to all the cards\n",
            g_prog);
    fprintf(f, "\n");
}

[[noreturn]] void usage_error() {
    usage(stderr);
    swd_leave(1);
}

// RP and SC boards of these chassis have no margining control.
bool supports_margining(const VmargCard &c) {
    // The RP's board decides here, not the card's own. On 0x6990 card types 1 and 14 are left out
    // while types 0 and 3 stay; on 0x6981 all of them are accepted.
    switch (g_chassis_board) {
    case 0x5208: case 0x5216: case 0x6990: case 0x69B3: case 0x69B9:
        return c.card_type != kCardRp && c.card_type != kCardSc;
    default: return true;
    }
}

void rack_oir_info_cb(slotwarden_rack_handle *, vidl_oir_info_msg *msg, uint8_t, int32_t status, void *) {
    if (status != 0 || msg == nullptr) {
        fprintf(stderr, "ERROR: OIR_INFO CAPI status error received (0x%x)\n", unsigned(status));
        swd_leave(1);
    }
    // The registration also brings the later OIR events: the walk works on the first list only.
    if (g_list_taken) return;
    // The return above skips swd_reply_finish, so a later event does not pass for the answer to a
    // get, set or reset request under way.
    g_list_taken = true;
    const vidl_oir_info &oi = msg->rec;
    // An empty list is not the end yet: the loop does nothing, and select_cards then ends the run
    // because no card can be chosen.
    if (oi.entries_count == 0) fprintf(stderr, "ERROR: No card found in OIR notification message\n");
    for (uint32_t i = 0; i < oi.entries_count; ++i) {
        const vidl_cardinfo &ci = oi.entries[i].cardinfo;
        const int slot = swd_listed_slot(ci);
        if (slot < 0) continue;
        VmargCard &c = g_cards[slot];
        // Tested before listed is set, so a slot that appears twice counts once; the count is
        // later compared with the presence map.
        if (!c.listed) ++g_listed;
        c.slot = slot;
        c.card_type = int(ci.card_type);
        c.board_type = int(ci.board_type);
        swd_copy_pid(c.pid, ci);
        swd_slot_location(slot, c.location, sizeof c.location);
        c.listed = true;
    }
    // The map is an optional field. Without it no bit is set, and a slot named with -l is then
    // reported as having no card inserted.
    g_presence = has(oi, VIDL_OIR_INFO_PRESENCE_MAP_BIT) ? oi.presence_map : 0;
    for (const VmargCard &c : g_cards)
        if (c.listed && c.card_type == kCardRp) {
            g_chassis_board = uint32_t(c.board_type);
            break;
        }
    swd_reply_finish(false);
}

// The reply's slot, when it names a card of this walk; else the run ends.
VmargCard &answered_card(uint32_t slot) {
    // The range must be checked before the slot is used as an index; the comparison is unsigned,
    // so no large value can turn negative and pass.
    if (slot >= uint32_t(kSwdSlots)) {
        fprintf(stderr, "ERROR: Invalid slot number of %d received\n", int(slot));
        swd_leave(1);
    }
    VmargCard &c = g_cards[slot];
    if (!c.listed) {
        fprintf(stderr, "ERROR: No card present on received slot number %d\n", int(slot));
        swd_leave(1);
    }
    if (!c.selected) {
        fprintf(stderr, "ERROR: Card was not selected on received slot number %d\n", int(slot));
        swd_leave(1);
    }
    return c;
}

// The reason of a refused request on the card's line; false when the daemon agreed.
bool refused(const vidl_swd_req_ack &ack) {
    if (ack.status == 0) return false;
    char buf[32];
    printf("(%s)\n", ack_reason(ack, buf, sizeof buf));
    g_card_failed = true;
    return true;
}

// Prints the whole line itself, since work prints nothing before a get. That is why it does not
// use refused, which only completes a line already begun.
void get_done_cb(slotwarden_rack_handle *, vidl_dev_peek_done_msg *msg, uint8_t, int32_t status, void *) {
    if (swd_reply_lost(status, msg)) swd_leave(1);
    VmargCard &c = answered_card(msg->rec.slot);
    if (msg->rec.ack.status != 0) {
        char buf[32];
        printf("  %-8s  %-18s  (%s)\n", c.location, c.pid, ack_reason(msg->rec.ack, buf, sizeof buf));
        g_card_failed = true;
    } else {
        // The value travels as unsigned 32 bits: a setting of -5 is sent as 4294967291 and becomes
        // -5 again in this cast.
        c.value = int(msg->rec.data);
        printf("  %-8s  %-18s     %d\n", c.location, c.pid, c.value);
    }
    fflush(stdout);
    c.done = true;
    swd_reply_finish(false);
}

void set_done_cb(slotwarden_rack_handle *, vidl_dev_poke_done_msg *msg, uint8_t, int32_t status, void *) {
    if (swd_reply_lost(status, msg)) swd_leave(1);
    VmargCard &c = answered_card(msg->rec.slot);
    if (!refused(msg->rec.ack)) {
        puts("DONE");
        // Set only when the daemon agreed, so a card whose setting was refused is left out of the
        // reset pass.
        c.reset_wanted = g_reset;
    }
    fflush(stdout);
    c.done = true;
    swd_reply_finish(false);
}

void reset_done_cb(slotwarden_rack_handle *, vidl_card_reset_done_msg *msg, uint8_t, int32_t status, void *) {
    if (swd_reply_lost(status, msg)) swd_leave(1);
    if (!refused(msg->rec.ack)) puts("DONE");
    fflush(stdout);
    swd_reply_finish(false);
}

void register_cbs(void *handle) {
    auto *h = static_cast<slotwarden_rack_handle *>(handle);
    slotwarden_rack_set_oir_info_callback(h, rack_oir_info_cb);
    slotwarden_rack_set_get_vmarg_cfg_done_callback(h, get_done_cb);
    slotwarden_rack_set_set_vmarg_cfg_done_callback(h, set_done_cb);
    slotwarden_rack_set_card_reset_done_callback(h, reset_done_cb);
}

// One request and its reply; a reply that does not come ends the run.
void exchange(std::function<int()> send, const char *what) {
    // The callers' lambdas hold their request structures by reference. Those are locals of work,
    // so this call must not return while the request is still being sent.
    if (!swd_exchange(std::move(send), what)) swd_leave(1);
}

[[noreturn]] void fail(const char *text) {
    fputs(text, stderr);
    swd_leave(1);
}

void select_cards() {
    if (g_location_slot >= 0) {
        VmargCard &c = g_cards[g_location_slot];
        // Presence is tested before listing to tell two cases apart: a clear bit means an empty
        // slot, a set bit without a list entry means a card that has not reported yet. The shift
        // needs a slot below 32.
        if (!((g_presence >> g_location_slot) & 1u)) fail("ERROR: Indicated location doesn't appear to have a card inserted\n");
        if (!c.listed)
            fail("ERROR: Indicated location doesn't appear to be reachable. Please try again later after the card boots\n");
        c.selected = true;
        if (!supports_margining(c))
            fail("ERROR: Indicated location doesn't support voltage margining configuration feature.\n");
        return;
    }
    // Compares the number of present cards with the number listed. Six present and five listed
    // gives a warning and the run goes on; two present and five listed ends it.
    if (!swd_check_partial_list(g_presence, g_listed,
                                "it might not be ready to perform voltage margining operation"))
        swd_leave(1);
    int n = 0;
    for (VmargCard &c : g_cards)
        if (c.listed && supports_margining(c)) c.selected = true, ++n;
    if (n == 0) fail("ERROR: There are no cards in the system that support the voltage margining configuration feature\n");
}

void work(void *handle) {
    auto *h = static_cast<slotwarden_rack_handle *>(handle);
    printf("Getting a list of cards in the system ...\n");
    fflush(stdout);
    vidl_register_oir_info list{};
    list.event_mask = 1;
    // Optional fields count only once their bit is marked, so each request below pairs its
    // assignments with marks.
    mark(list, VIDL_REGISTER_OIR_INFO_EVENT_MASK_BIT);
    exchange([&] { return slotwarden_rack_register_oir_info(h, &list, nullptr); }, "OIR registration");
    select_cards();
    int selected = 0;
    for (const VmargCard &c : g_cards) selected += c.selected;
    if (g_op == OP_SET)
        printf("Configuring the following card%s with voltage margining value of %d%%:\n", selected == 1 ? "" : "s", g_value);
    else
        printf("Retrieving voltage margining value of the following supported card%s:\n"
               "  Location  Card Type           Value (%%) \n  --------  ------------------  ---------\n",
               selected == 1 ? "" : "s");
    fflush(stdout);
    for (VmargCard &c : g_cards) {
        if (!c.selected || c.done) continue;
        if (g_op == OP_SET) {
            // The line is left open for set_done_cb to finish with DONE or the reason, and flushed
            // so that it shows during the wait.
            printf("  %s [%s]: Configuring ... ", c.location, c.pid);
            fflush(stdout);
            vidl_dev_poke req{};
            req.slot = uint32_t(c.slot), req.address = kVmargOffset, req.data = uint32_t(g_value);
            for (unsigned b : {VIDL_DEV_POKE_SLOT_BIT, VIDL_DEV_POKE_ADDRESS_BIT, VIDL_DEV_POKE_DATA_BIT}) mark(req, b);
            exchange([&] { return slotwarden_rack_set_vmarg_cfg(h, &req, nullptr); }, "set request");
        } else {
            vidl_dev_peek req{};
            req.slot = uint32_t(c.slot), req.address = kVmargOffset;
            for (unsigned b : {VIDL_DEV_PEEK_SLOT_BIT, VIDL_DEV_PEEK_ADDRESS_BIT}) mark(req, b);
            exchange([&] { return slotwarden_rack_get_vmarg_cfg(h, &req, nullptr); }, "get request");
        }
    }
    // A separate pass, so no card is reset before every selected card has had its setting
    // answered. After a show no card has reset_wanted and nothing happens here.
    for (const VmargCard &c : g_cards) {
        if (!c.selected || !c.done || !c.reset_wanted) continue;
        printf("  %s [%s]: Resetting ... ", c.location, c.pid);
        fflush(stdout);
        vidl_card_reset req{};
        req.reset_mode = kWarmReset, req.slot = uint32_t(c.slot);
        for (unsigned b : {VIDL_CARD_RESET_RESET_MODE_BIT, VIDL_CARD_RESET_SLOT_BIT}) mark(req, b);
        exchange([&] { return slotwarden_rack_card_reset(h, &req, nullptr); }, "reset request");
    }
    // Comes after the resets so that a refused reset also makes the run fail.
    if (g_card_failed) swd_mark_failed();
}

// A whole decimal number, a sign allowed.
bool whole_int(const char *text, long *out) {
    // strtol reports overflow only through errno, so it is cleared first. "2x" fails because end
    // stops at the x, and text without digits fails because end has not moved.
    char *end = nullptr;
    errno = 0;
    *out = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

void set_op(int op) {
    if (g_op == OP_NONE)
        g_op = op;
    else
        fprintf(stderr, "ERROR: other operation is already set, ignoring this option\n");
}

}  // namespace

int main(int argc, char **argv) {
    // basename may return a pointer into argv[0], which lives as long as the program, so keeping
    // the pointer is enough.
    g_prog = basename(argv[0]);
    // Scanned ahead of the option parser, so --help wins at any position and ends the run before
    // any connection.
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            swd_session_env_help();
            return 0;
        }
    swd_parse_options(argc, argv, "hsm:l:r", [](int c, const char *value) {
        switch (c) {
        case 'h': usage(stdout); swd_leave(0);
        case 's': set_op(OP_SHOW); break;
        case 'm': {
            // set_op does not tell whether it took effect, so the earlier value is kept. In "-s -m
            // 3" the show stands and the 3 is not even parsed.
            const int before = g_op;
            set_op(OP_SET);
            if (before != OP_NONE) break;
            long v = 0;
            if (!whole_int(value, &v) || v < -5 || v > 5) {
                fprintf(stderr, "ERROR: out of range voltage margining value. Use value between -5 to +5.\n");
                swd_leave(1);
            }
            g_value = int(v);
            break;
        }
        case 'l': g_location = value; break;
        case 'r': g_reset = true; break;
        }
    }, usage_error);
    // Checked after parsing, so -r may stand before or after -m. "-s -m 3 -r" ends here too,
    // because the first operation was kept.
    if (g_reset && g_op != OP_SET) {
        fprintf(stderr, "ERROR: warm reset option '-r' used without '-m' option\n");
        return 1;
    }
    if (g_op == OP_NONE) g_op = OP_SHOW;
    // Resolved before connecting, so a bad location ends the run without a request to the daemon.
    if (g_location != nullptr && (g_location_slot = swd_location_slot(g_location)) < 0) return 1;
    printf("Connecting to slotwarden rack scope CAPI service ...\n");
    fflush(stdout);
    swd_session_run({g_prog, SWD_SCOPE_RACK, false, register_cbs, work});
}
