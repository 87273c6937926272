// Rack-scope commands of swd_client_tool, served by the master RP's daemon for the whole chassis.
#include <cstdio>
#include <cstring>

#include "swd_client_tool.h"

namespace {

// Slot the OIR reply callback narrows a dump to. The callbacks here get no context of their own,
// so oir_register stores the choice before it sends. kAllSlots (32) lies just above kMaxSlot (31)
// and so cannot be mistaken for a real slot.
int g_oir_filter = kAllSlots;
// Set by dump_check for a one-shot run or by the menu in dump_execute; dump_send dereferences it
// without a check, so one of the two must have run first.
const swd_name_row *g_idprom_target = nullptr;
// Read twice: by send_reset to build the request, and by the reply callback to word its result.
const swd_name_row *g_reset = nullptr;
// nullptr means no boot mode was chosen, and send_reset then leaves the field out of the request.
const swd_name_row *g_boot = nullptr;

enum { kTargetChassis = 0, kTargetCard = 1, kTargetAllCards = 2 };
// These codes go out unchanged as reset_mode. Only modes that some branch here tests have a name;
// 4 and 5 appear in the table alone.
enum { kModeCold = 1, kModeWarm = 2, kModeSystem = 6, kModeBootMode = 11 };

// Row order is the menu numbering: choice n selects row n - 1. On the command line swd_lookup
// matches by prefix in this order, so a name that begins another name must come after it.
const swd_name_row kIdpromTargets[] = {
    {"chassis", "Dump chassis IDPROM", kTargetChassis},
    {"card", "Dump one card IDPROM (need to specify slot)", kTargetCard},
    {"allcards", "Dump all cards IDPROM", kTargetAllCards},
};
const swd_name_row kResetModes[] = {
    {"cold", "Cold reset card (IOFPGA power-zone is also power-cycled)", kModeCold},
    {"warm", "Warm reset card (IOFPGA power-zone is not affected)", kModeWarm},
    {"power-off", "Power-off card", 4},
    {"power-on", "Power-on card", 5},
    {"system", "System-wide reset (IOFPGA power-zone is not affected)", kModeSystem},
    {"boot-mode", "Set only boot mode without doing reset", kModeBootMode},
};
// Written by hand, unlike kResetCount, so it has to change together with kIdpromTargets.
constexpr int kIdpromTargetCount = 3;
constexpr int kResetCount = sizeof kResetModes / sizeof kResetModes[0];

// The text the chassis replies' callbacks give when nothing usable came.
const char kLostText[] = "error while receiving service end point\n";

// Accepts 1 to 31. The upper limit also keeps the shift of the 32-bit presence map in
// rack_oir_info_cb within range.
bool valid_slot(int s) { return s >= 1 && s <= kMaxSlot; }

// One-shot slot check: 1 when usable, else the message and 0.
int check_slot(const swd_client_ctx *c) {
    // -1 is the "not given" value, tested before the range so that a forgotten -s gets its own
    // message instead of being called an invalid slot.
    if (c->slot == -1) {
        fprintf(stderr, "ERROR: backplane slot number not specified\n");
        return 0;
    }
    if (!valid_slot(c->slot)) {
        fprintf(stderr, "ERROR: invalid backplane slot number of '%d'\n", c->slot);
        return 0;
    }
    return 1;
}

// Menu counterpart of check_slot: it asks again until the slot is valid. The answer is stored in
// the context itself, so it is still there as the starting value on the next pass through the
// menu.
void prompt_slot(swd_client_ctx *c) {
    for (;;) {
        prompt_dec("Slot", &c->slot);
        if (valid_slot(c->slot)) return;
        fprintf(stderr, "ERROR: invalid backplane slot number of '%d'\n", c->slot);
    }
}

// ---- chassisinfo ----
void send_chassisinfo() {
    vidl_get_chassisinfo req{};
    swd_send_checked(slotwarden_rack_get_chassisinfo(rack_h(), &req, nullptr), "chassis info request");
}

void rack_chassisinfo_cb(slotwarden_rack_handle *, vidl_chassisinfo_msg *msg, uint8_t, int32_t status, void *) {
    // Ends the exchange before msg is touched; everything below relies on a usable message.
    if (swd_reply_lost(status, msg, kLostText)) {
        swd_reply_finish(true);
        return;
    }
    const vidl_chassisinfo &ci = msg->rec;
    bool failed = false;
    // chassisinfo and "dump_idprom -t chassis" send the same request and share this callback; the
    // flag set before sending decides which view is printed.
    if (g_idprom_dump) {
        // An absent field and a field of zero bytes are reported apart, and both make the command
        // fail.
        if (!has(ci, VIDL_CHASSISINFO_IDPROM_BIT)) {
            fprintf(stderr, "ERROR: missing IDPROM data from cardinfo message\n");
            failed = true;
        } else if (ci.idprom_size == 0) {
            fprintf(stderr, "ERROR: IDPROM data of 0 bytes\n");
            failed = true;
        } else {
            printf("\nIDPROM DATA: (%d bytes)\n", int(ci.idprom_size));
            swd_print_idprom(true, 0, ci.idprom, uint32_t(ci.idprom_size), g_idprom_hex);
        }
    } else {
        printf("  PI Chassis Type       : %d\n", int(ci.pi_chassis_type));
        printf("  PD Chassis Type       : 0x%x\n", ci.pd_chassis_type);
        // The precision cuts the serial to 11 characters: "FOX1234567890" is shown as FOX12345678.
        // A null string prints as empty.
        printf("  Chassis Serial Number : %.11s\n", ci.serial ? ci.serial : "");
        printf("  Chassis HW Version    : %u.%u\n", ci.hw_ver_major, ci.hw_ver_minor);
        printf("  Chassis PID           : %s\n", ci.pid ? ci.pid : "");
        // Both MAC lines hang on the start address. If only the end is missing, its line is still
        // printed from a null pointer and size 0, which comes out as 00:00:00:00:00:00.
        if (has(ci, VIDL_CHASSISINFO_MAC_START_BIT)) {
            print_mac("  Virtual Interface Start MAC Addr\t=  %02x:%02x:%02x:%02x:%02x:%02x\n", ci.mac_start,
                      ci.mac_start_size);
            const bool end = has(ci, VIDL_CHASSISINFO_MAC_END_BIT);
            print_mac("  Virtual Interface End MAC Addr\t=  %02x:%02x:%02x:%02x:%02x:%02x\n", end ? ci.mac_end : nullptr,
                      end ? ci.mac_end_size : 0);
        }
    }
    swd_reply_finish(failed);
}
void chassisinfo_register(swd_client_ctx *) { slotwarden_rack_set_chassisinfo_callback(rack_h(), rack_chassisinfo_cb); }
void chassisinfo_execute(swd_client_ctx *) {
    // An earlier dump_idprom in the same menu session leaves the flag at 1, which would turn this
    // command into an IDPROM dump.
    g_idprom_dump = 0;
    send_chassisinfo();
}

// ---- reg_oirinfo ----
void oir_register(int dump, int hex, int filter) {
    g_idprom_dump = dump;
    g_idprom_hex = hex;
    g_oir_filter = filter;
    vidl_register_oir_info req{};
    req.event_mask = 3;
    mark(req, VIDL_REGISTER_OIR_INFO_EVENT_MASK_BIT);
    swd_send_checked(slotwarden_rack_register_oir_info(rack_h(), &req, nullptr), "OIR registration");
}

// First half of a two-step exchange. Unless the reply is lost, this callback does not finish the
// exchange; it sends the unregistration, whose acknowledgement does. Errors found here are
// therefore only marked, and the flow still reaches the unregistration.
void rack_oir_info_cb(slotwarden_rack_handle *h, vidl_oir_info_msg *msg, uint8_t, int32_t status, void *) {
    if (swd_reply_lost(status, msg)) {
        swd_reply_finish(true);
        return;
    }
    const vidl_oir_info &oi = msg->rec;
    if (oi.entries_count == 0) {
        fprintf(stderr, "ERROR: No card found in OIR notification message\n");
        swd_mark_failed();
    } else if (g_idprom_dump && g_oir_filter != kAllSlots && !((oi.presence_map >> g_oir_filter) & 1u)) {
        // Slot 3 with a map holding bits 1, 5 and 27 ends here, since bit 3 is clear. The
        // kAllSlots test comes first in the condition, so the map is not shifted by 32.
        fprintf(stderr, "ERROR: No card found in specified slot %d\n", g_oir_filter);
        swd_mark_failed();
    } else {
        // The separator goes before each printed card but the first. Filtered cards are skipped
        // before that point, so they leave no stray line: three printed cards give two separators.
        bool first = true;
        for (uint32_t i = 0; i < oi.entries_count; ++i) {
            const vidl_cardinfo &ci = oi.entries[i].cardinfo;
            if (g_idprom_dump && g_oir_filter != kAllSlots && int(ci.slot) != g_oir_filter) continue;
            if (!first) printf("------------------------------------------------------------\n\n");
            first = false;
            print_cardinfo(&ci, g_idprom_dump, g_idprom_hex);
        }
    }
    // The master would otherwise keep this tool registered.
    vidl_unregister_oir_info req{};
    swd_send_checked(slotwarden_rack_unregister_oir_info(h, &req, nullptr), "OIR unregistration");
}
// Second half of the OIR exchange: the acknowledgement is what ends the wait.
void rack_unregistered_oir_info_cb(slotwarden_rack_handle *, vidl_swd_req_ack_msg *msg, uint8_t, int32_t status, void *) {
    swd_finish_unregister(msg, status, "OIR");
}
void oirinfo_register(swd_client_ctx *) {
    slotwarden_rack_set_oir_info_callback(rack_h(), rack_oir_info_cb);
    slotwarden_rack_set_unregistered_oir_info_callback(rack_h(), rack_unregistered_oir_info_cb);
}
// Passing all three values clears whatever a previous dump left in the globals.
void oirinfo_execute(swd_client_ctx *) { oir_register(0, 0, kAllSlots); }

// ---- dump_idprom ----
void dump_usage(swd_client_ctx *c) {
    const char *p = c->prog_name, *n = "dump_idprom";
    printf("\nUSAGE: %s -r -c %s -t chassis [-x]\n", p, n);
    printf("       %s -r -c %s -t card -s <slot> [-x]\n", p, n);
    printf("       %s -r -c %s -t allcards [-x]\n", p, n);
    printf("\n\t-x: option to dump the output in hex format\n\t-t: specify target option\n"
           "\t-s: specify card backplane slot\n\n");
}
// Resolves -t and keeps the row for dump_execute. A slot is demanded only for the card target; the
// other two ignore -s.
int dump_check(swd_client_ctx *c) {
    if (c->target == nullptr) {
        fprintf(stderr, "ERROR: IDPROM target not specified\n");
        return 0;
    }
    g_idprom_target = swd_lookup(kIdpromTargets, kIdpromTargetCount, c->target);
    if (g_idprom_target == nullptr) {
        fprintf(stderr, "ERROR: IDPROM target \"%s\" is not supported\n", c->target);
        return 0;
    }
    if (g_idprom_target->code == kTargetCard) return check_slot(c);
    return 1;
}
void dump_send(swd_client_ctx *c) {
    switch (g_idprom_target->code) {
    case kTargetChassis: send_chassisinfo(); break;
    // The slot must have passed check_slot or prompt_slot by now, because it becomes a shift count
    // in the reply callback.
    case kTargetCard: oir_register(1, g_idprom_hex, c->slot); break;
    default: oir_register(1, g_idprom_hex, kAllSlots); break;
    }
}
void dump_execute(swd_client_ctx *c) {
    // Needed by the chassis path in particular: send_chassisinfo sets no flags, while oir_register
    // sets this one again.
    g_idprom_dump = 1;
    if (!c->interactive) {
        g_idprom_hex = c->hex_dump;
        dump_send(c);
        return;
    }
    int choice = swd_menu_choice("IDPROM Dump Menu (Target Selection)", "previous", kIdpromTargets, kIdpromTargetCount,
                                 "Enter target IDPROM", "ERROR: wrong target of '%d'\n");
    // Going back sends no request, so no callback will end the exchange; it is finished here, as a
    // success.
    if (choice == 0) {
        swd_reply_finish(false);
        return;
    }
    g_idprom_target = &kIdpromTargets[choice - 1];
    printf("\n");
    if (!idprom_option_menu()) {
        swd_reply_finish(false);
        return;
    }
    if (g_idprom_target->code == kTargetCard) prompt_slot(c);
    // Begun after the last prompt and before the request goes out, the same order as in the other
    // menu paths of these commands.
    swd_reply_begin();
    dump_send(c);
    swd_discard_input();
}

// ---- chassis_mac ----
void mac_usage(swd_client_ctx *c) {
    printf("\nUSAGE: %s -r -c %s -s <slot>\n", c->prog_name, "chassis_mac");
    printf("\n\t-s: specify card backplane slot\n\n");
}
int mac_check(swd_client_ctx *c) { return check_slot(c); }
void mac_execute(swd_client_ctx *c) {
    // A one-shot run arrives with a slot that mac_check has accepted; the menu has to ask for it
    // here.
    if (c->interactive) {
        prompt_slot(c);
        swd_reply_begin();
    }
    vidl_get_chassis_assigned_mac req{};
    req.slot = uint32_t(c->slot);
    mark(req, VIDL_GET_CHASSIS_ASSIGNED_MAC_SLOT_BIT);
    swd_send_checked(slotwarden_rack_get_chassis_assigned_mac(rack_h(), &req, nullptr), "MAC request");
}
void rack_chassis_assigned_mac_cb(slotwarden_rack_handle *, vidl_chassis_assigned_mac_msg *msg, uint8_t, int32_t status,
                                  void *) {
    // The order matters: the second operand reads msg, which is usable only once swd_reply_lost
    // has returned false.
    const bool failed = swd_reply_lost(status, msg, kLostText) ||
                        swd_refused(msg->rec.ack, "Failure to get chassis assigned MAC addresses for slot %d ",
                                    int(msg->rec.slot));
    if (!failed) {
        const vidl_chassis_assigned_mac &m = msg->rec;
        printf("Slot %d Chassis Assigned MAC Addresses Info:\n", int(m.slot));
        printf("  MAC Address Block Size = %d\n", int(m.mac_count));
        print_mac("  Start MAC Address      = %02x:%02x:%02x:%02x:%02x:%02x\n", m.mac_start, m.mac_start_size);
        print_mac("  End MAC Addrress       = %02x:%02x:%02x:%02x:%02x:%02x\n", m.mac_end, m.mac_end_size);
    }
    swd_reply_finish(failed);
}
void mac_register(swd_client_ctx *) {
    slotwarden_rack_set_chassis_assigned_mac_callback(rack_h(), rack_chassis_assigned_mac_cb);
}

// ---- reset ----
void reset_usage(swd_client_ctx *c) {
    printf("\nUSAGE: %s -r -c %s -s <slot> -m <reset-mode> [-b <boot-mode>]\n", c->prog_name, "reset");
    printf("\n\t-s <slot>: specify backplane slot number (1 ~ %d)\n", kMaxSlot);
    swd_mode_usage(kResetModes, kResetCount);
}
// Checks mode, then slot, then boot mode, and stops at the first error. The rows found are kept in
// g_reset and g_boot for send_reset.
int reset_check(swd_client_ctx *c) {
    g_reset = swd_check_reset_mode(c, kResetModes, kResetCount);
    if (g_reset == nullptr) return 0;
    // A system-wide reset addresses no single card, so it alone goes without a slot.
    if (g_reset->code != kModeSystem && !check_slot(c)) return 0;
    g_boot = nullptr;
    if (c->boot_mode != nullptr) {
        // Only warm and boot-mode take a boot mode; "-m cold -b default" is refused before
        // anything is sent.
        if (g_reset->code != kModeWarm && g_reset->code != kModeBootMode) {
            fprintf(stderr, "ERROR: BIOS boot mode setting is supported only with card WARM_RESET and "
                            "ONLY_SET_BOOT_MODE operations\n");
            return 0;
        }
        g_boot = swd_lookup(swd_boot_modes, 3, c->boot_mode);
        if (g_boot == nullptr) {
            fprintf(stderr, "ERROR: BIOS boot mode \"%s\" is not supported\n", c->boot_mode);
            return 0;
        }
    }
    return 1;
}
// Slot and boot mode are optional, and leaving their presence bit unset is how the request says
// "not given". With "-m system" and no -s, only the mode is marked.
void send_reset(swd_client_ctx *c) {
    vidl_card_reset req{};
    req.reset_mode = uint32_t(g_reset->code);
    mark(req, VIDL_CARD_RESET_RESET_MODE_BIT);
    if (c->slot != -1) {
        req.slot = uint32_t(c->slot);
        mark(req, VIDL_CARD_RESET_SLOT_BIT);
    }
    if (g_boot != nullptr) {
        req.boot_mode = uint32_t(g_boot->code);
        mark(req, VIDL_CARD_RESET_BOOT_MODE_BIT);
    }
    swd_send_checked(slotwarden_rack_card_reset(rack_h(), &req, nullptr), "reset request");
}
void reset_execute(swd_client_ctx *c) {
    if (!c->interactive) {
        send_reset(c);
        return;
    }
    // Forgets the boot mode of an earlier pass. Without this, boot-mode with internal followed by
    // cold would send the cold reset with boot mode 1.
    g_boot = nullptr;
    int m = swd_menu_choice("Reset Menu (Reset Mode Selection)", "main", kResetModes, kResetCount, "Enter reset mode",
                            "ERROR: wrong reset mode of '%d'\n");
    if (m == 0) {
        swd_reply_finish(false);
        return;
    }
    g_reset = &kResetModes[m - 1];
    printf("\n");
    // The same two modes for which reset_check accepts -b, so menu and command line allow the same
    // combinations.
    if (g_reset->code == kModeWarm || g_reset->code == kModeBootMode) {
        int b = swd_menu_choice("Reset Menu (BIOS Boot Mode Selection)", "main", swd_boot_modes, 3,
                                "Enter BIOS boot mode", "ERROR: wrong BIOS boot mode of '%d'\n");
        if (b == 0) {
            swd_reply_finish(false);
            return;
        }
        g_boot = &swd_boot_modes[b - 1];
    }
    if (g_reset->code != kModeSystem) prompt_slot(c);
    swd_reply_begin();
    send_reset(c);
    swd_discard_input();
}
// The mode is taken from g_reset, as set when the request was built. Only a warm reset names the
// slot in its messages: a refused warm reset reads "warm operation on slot 5", a refused cold one
// just "cold operation".
void rack_card_reset_done_cb(slotwarden_rack_handle *, vidl_card_reset_done_msg *msg, uint8_t, int32_t status, void *) {
    const bool warm = g_reset != nullptr && g_reset->code == kModeWarm;
    const char *name = g_reset ? g_reset->name : "?";
    const bool failed = swd_reply_lost(status, msg) ||
                        (warm ? swd_refused(msg->rec.ack, "Failure to perform %s operation on slot %d ", name,
                                            int(msg->rec.slot))
                              : swd_refused(msg->rec.ack, "Failure to perform %s operation ", name));
    if (!failed && warm)
        printf(" => Reset operation completed on slot %d!\n", int(msg->rec.slot));
    else if (!failed)
        puts(" => Reset operation completed!");
    swd_reply_finish(failed);
}
void reset_register(swd_client_ctx *) { slotwarden_rack_set_card_reset_done_callback(rack_h(), rack_card_reset_done_cb); }

}  // namespace

// Row order is the menu numbering, so 3 selects reset. A null usage or check means the command
// takes no options of its own. dump_idprom registers nothing: its replies arrive through the
// callbacks set by chassisinfo_register and oirinfo_register.
const swd_client_cmd swd_rack_cmds[] = {
    {"chassisinfo", "Get chassis info", nullptr, nullptr, chassisinfo_register, chassisinfo_execute},
    {"reg_oirinfo", "Register for card OIR notification", nullptr, nullptr, oirinfo_register, oirinfo_execute},
    {"reset", "Card reset/power control service", reset_usage, reset_check, reset_register, reset_execute},
    {"dump_idprom", "Dump chassis or card IDPROM", dump_usage, dump_check, nullptr, dump_execute},
    {"chassis_mac", "Get chassis assigned MAC for a specific slot", mac_usage, mac_check, mac_register, mac_execute},
};
const int swd_rack_cmd_count = sizeof swd_rack_cmds / sizeof swd_rack_cmds[0];
