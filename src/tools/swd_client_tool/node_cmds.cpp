// Node-scope commands of swd_client_tool.
#include <cstdio>
#include <cstring>

#include "swd_client_tool.h"

namespace {

// Further registers to read after the current one.
int g_peek_remaining = 0;
// Device row that peek and poke address. check_target() sets it for a one-shot command and
// target_menu() for the interactive one; the send functions dereference it unchecked.
const swd_name_row *g_target = nullptr;
// Reset mode row, set by reset_check() or the reset menu before send_reset() reads it, and read
// again by the callback for its error text.
const swd_name_row *g_reset = nullptr;

const swd_name_row kTargets[] = {{"iofpga", "I/O FPGA", 0}};
// The last column is the value sent in the request; the menu position is separate, so "power-off"
// is choice 3 but code 4.
const swd_name_row kResetModes[] = {
    {"cold", "Cold reset card (IOFPGA power-zone is also power-cycled)", 1},
    {"warm", "Warm reset card (IOFPGA not power-cycled)", 2},
    {"power-off", "Power-off card", 4},
};
constexpr int kTargetCount = sizeof kTargets / sizeof kTargets[0];
constexpr int kResetCount = sizeof kResetModes / sizeof kResetModes[0];

const char *role_name(uint32_t r) {
    switch (r) {
    case 0: return "None";
    case 1: return "Master";
    case 2: return "Slave";
    default: return "Unknown";
    }
}


// Shared by cardinfo and dump_idprom. Both get the same reply in node_cardinfo_cb(), and
// g_idprom_dump decides what is printed from it.
void send_cardinfo() {
    vidl_get_cardinfo req{};
    swd_send_checked(slotwarden_node_get_cardinfo(node_h(), &req, nullptr), "card info request");
}

// ---- cardinfo, dump_idprom ----
void node_cardinfo_cb(slotwarden_node_handle *, vidl_cardinfo_msg *msg, uint8_t, int32_t status, void *) {
    // Without a message there is nothing to print, yet the reply must still be finished, as
    // failed, or the waiting worker would not learn of it.
    if (status != 0 || msg == nullptr) {
        printf("error while receiving service end point\n");
        swd_reply_finish(true);
        return;
    }
    print_cardinfo(&msg->rec, g_idprom_dump, g_idprom_hex);
    swd_reply_finish(false);
}
void cardinfo_register(swd_client_ctx *) { slotwarden_node_set_cardinfo_callback(node_h(), node_cardinfo_cb); }
void cardinfo_execute(swd_client_ctx *) {
    // An earlier dump_idprom in the same menu session leaves the flag at 1, which would make this
    // command print the IDPROM instead of the card fields.
    g_idprom_dump = 0;
    send_cardinfo();
}

void dump_usage(swd_client_ctx *c) {
    printf("\nUSAGE: %s -n -c %s [-x]\n", c->prog_name, "dump_idprom");
    printf("\n\t-x: option to dump the output in hex format\n\n");
}
// A one-shot run takes the output form from -x, an interactive one from the menu. Either way
// g_idprom_hex has to be set before the request goes out, because the callback reads it.
void dump_execute(swd_client_ctx *c) {
    g_idprom_dump = 1;
    if (!c->interactive) {
        g_idprom_hex = c->hex_dump;
        send_cardinfo();
        return;
    }
    if (!idprom_option_menu()) {
        // Going back sends no request, so no callback will come; finishing here releases the
        // worker's wait.
        swd_reply_finish(false);
        return;
    }
    swd_reply_begin();
    send_cardinfo();
    swd_discard_input();
}

// ---- reg_hwarb ----
void node_hw_arb_info_cb(slotwarden_node_handle *h, vidl_hw_arb_info_msg *msg, uint8_t, int32_t status, void *) {
    // Second step of reg_hwarb: it prints one arbitration result, then asks to unregister. The
    // reply stays open on success, because node_unregistered_hw_arb_notif_cb() finishes it once
    // the unregister is acknowledged.
    if (swd_reply_lost(status, msg)) {
        swd_reply_finish(true);
        return;
    }
    printf("Slot %d HW arbitration result = %s\n", int(msg->rec.slot), role_name(msg->rec.role));
    vidl_unregister_hw_arb_notif req{};
    // If the unregister request cannot be sent, no acknowledgement will follow, so the reply is
    // finished here as failed.
    if (slotwarden_node_unregister_hw_arb_notif(h, &req, nullptr) != 0) swd_reply_finish(true);
}
void node_unregistered_hw_arb_notif_cb(slotwarden_node_handle *, vidl_swd_req_ack_msg *msg, uint8_t, int32_t status,
                                       void *) {
    swd_finish_unregister(msg, status, "HW arbitration");
}
void hwarb_register(swd_client_ctx *) {
    slotwarden_node_set_hw_arb_info_callback(node_h(), node_hw_arb_info_cb);
    slotwarden_node_set_unregistered_hw_arb_notif_callback(node_h(), node_unregistered_hw_arb_notif_cb);
}
// Success leaves the reply open until a notification arrives and the unregister completes; only a
// failed send ends it at once.
void hwarb_execute(swd_client_ctx *) {
    vidl_register_hw_arb_notif req{};
    if (slotwarden_node_register_hw_arb_notif(node_h(), &req, nullptr) != 0) swd_reply_finish(true);
}

// ---- target lookup shared by peek and poke ----
int check_target(swd_client_ctx *c) {
    // -t is optional and defaults to the I/O FPGA. The name, given or default, goes through the
    // same lookup, so the default must remain a row of kTargets.
    const char *name = c->target ? c->target : "iofpga";
    g_target = swd_lookup(kTargets, kTargetCount, name);
    if (g_target == nullptr) {
        fprintf(stderr, "ERROR: wrong target device name of '%s'\n", name);
        return 0;
    }
    return 1;
}

// Target menu: 0 when the operator goes back.
int target_menu(const char *op) {
    char title[64];
    snprintf(title, sizeof title, "%s Menu (Target Device Selection)\n", op);
    int choice = swd_menu_choice(title, "previous", kTargets, kTargetCount, "Enter target device",
                                 "ERROR: wrong target device of '%d'\n");
    if (choice == 0) return 0;
    // Choices count from 1 and rows from 0; choice 0 has already returned.
    g_target = &kTargets[choice - 1];
    printf("\n");
    return 1;
}

// ---- peek ----
void peek_usage(swd_client_ctx *c) {
    const char *p = c->prog_name;
    printf("\nUSAGE: %s -n -c %s -a <addr>\n", p, "peek");
    printf("       %s -n -c %s -a <start_addr> -e <end_addr>\n", p, "peek");
    printf("       %s -n -c %s -a <start_addr> -v <reg_count>\n", p, "peek");
    printf("\n\t-a <addr>: device memory address in hex for single register\n");
    printf("\t-a <start_addr>: device memory start address in hex for dumping multiple registers\n");
    printf("\t-e <end_addr>: device memory end address in hex for dumping multiple registers\n");
    printf("\t-v <reg_count>: number of register to dumping in decimal (MAX=%d)\n", kMaxPeekRegs);
    printf("\n");
}

// Further registers from start to end inclusive; -1 (message printed) when the range is refused.
// Addresses are compared unsigned: a range across 0x80000000 is a range like any other.
int range_count(int start, int end) {
    // Equal addresses are refused as well: a single register is read without an end address.
    if (uint32_t(end) <= uint32_t(start)) {
        fprintf(stderr, "ERROR: invalid end_addr of 0x%x, it should be larger than the start_addr value\n", unsigned(end));
        return -1;
    }
    // Registers are 4 bytes apart and the start is not counted: 0x100 to 0x10c gives 12 / 4 = 3
    // further reads. An end of 0x10e also gives 3, since the division rounds down. The 64-bit type
    // keeps a difference above INT_MAX from turning negative before the limit is tested.
    long long n = (static_cast<long long>(uint32_t(end)) - uint32_t(start)) / 4;
    if (n > kMaxPeekRegs) {
        fprintf(stderr,
                "ERROR: exceeded the maximum number of registers (%d) to peek from a single operation, please correct "
                "then end_addr argument\n",
                kMaxPeekRegs);
        return -1;
    }
    return int(n);
}

// A further-register count the tool takes; else the message and false.
bool count_ok(int n) {
    // Zero is accepted: it means no register after the first.
    if (n >= 0 && n <= kMaxPeekRegs) return true;
    fprintf(stderr, "ERROR: exceeded the maximum number of registers (%d) to peek from a single operation\n", kMaxPeekRegs);
    return false;
}

int peek_check(swd_client_ctx *c) {
    // Tests the flag and not the value, because address 0xffffffff is stored as -1 and would look
    // like "not given".
    if (!c->addr_given) {
        fprintf(stderr, "ERROR: address for the device memory not specified\n");
        return 0;
    }
    // Both options set the length of the read, so only one may be present. A count of -1 is the
    // marker main() stores for an absent -v.
    if (c->end_given && c->reg_count != -1) {
        fprintf(stderr, "ERROR: wrong syntax of using '-e' and '-v' options at the same time\n");
        return 0;
    }
    // Stays 0 when neither -e nor -v is given, which makes a single read.
    g_peek_remaining = 0;
    if (c->end_given) {
        int n = range_count(c->addr, c->end_addr);
        if (n < 0) return 0;
        g_peek_remaining = n;
    } else if (c->reg_count != -1) {
        if (!count_ok(c->reg_count)) return 0;
        g_peek_remaining = c->reg_count;
    }
    // Also sets g_target, which send_peek() needs.
    return check_target(c);
}

// Sends a read of the one register at c->addr. Longer reads are a chain: node_dev_peek_done_cb()
// advances the address and calls this again, so one request is outstanding at a time.
void send_peek(swd_client_ctx *c) {
    vidl_dev_peek req{};
    req.device = uint32_t(g_target->code);
    // The address is kept in an int; the cast restores the unsigned value, so 0x80000000 and above
    // go out unchanged.
    req.address = uint32_t(c->addr);
    mark(req, VIDL_DEV_PEEK_DEVICE_BIT);
    mark(req, VIDL_DEV_PEEK_ADDRESS_BIT);
    swd_send_checked(slotwarden_node_dev_peek(node_h(), &req, nullptr), "peek request");
}

// Prints one register and either sends the next request or finishes the reply. The worker is thus
// released once for the whole range, after the last register or at the first failure.
void node_dev_peek_done_cb(slotwarden_node_handle *, vidl_dev_peek_done_msg *msg, uint8_t, int32_t status, void *) {
    if (swd_reply_lost(status, msg)) {
        swd_reply_finish(true);
        return;
    }
    // g_ctx.addr is still the address of the refused request, as it moves on only after a good
    // answer.
    if (swd_refused(msg->rec.ack, "Failure to peek at device address 0x%x ", unsigned(g_ctx.addr))) {
        // Drops the rest of the range, so a refused register ends the read instead of being
        // skipped.
        g_peek_remaining = 0;
        swd_reply_finish(true);
        return;
    }
    printf(" => Address 0x%x: 0x%x\n", msg->rec.address, msg->rec.data);
    if (g_peek_remaining > 0) {
        // Added as unsigned because 0x7ffffffc + 4 would overflow an int; the result is
        // 0x80000000.
        g_ctx.addr = int(uint32_t(g_ctx.addr) + 4);
        --g_peek_remaining;
        send_peek(&g_ctx);
        return;
    }
    swd_reply_finish(false);
}
void peek_register(swd_client_ctx *) { slotwarden_node_set_dev_peek_done_callback(node_h(), node_dev_peek_done_cb); }

// A one-shot run sends what peek_check() prepared and leaves the waiting to the worker. The
// interactive form picks the target once, then opens, sends and waits for a reply on each pass of
// its own loop.
void peek_execute(swd_client_ctx *c) {
    if (!c->interactive) {
        send_peek(c);
        return;
    }
    if (!target_menu("Peek")) {
        // No request was sent, so the reply the worker opened is finished here.
        swd_reply_finish(false);
        return;
    }
    // Kept apart from c->addr, which the callback advances through a range: the next prompt is
    // handed the start address entered before, not the last one read.
    int start = 0;
    for (;;) {
        printf("\n\nPeek Menu (Option Selection)\n");
        printf("\t 0 ] Go back to previous menu\n\t 1 ] Peek a single register\n\t 2 ] Start and end address\n"
               "\t 3 ] Start address and number of registers\n\n");
        int opt = 0;
        prompt_dec("Enter option", &opt);
        if (opt == 0) {
            swd_reply_finish(false);
            return;
        }
        if (opt == 1) {
            prompt_hex("Address", &start);
            g_peek_remaining = 0;
        } else if (opt == 2) {
            prompt_hex("Start Address", &start);
            prompt_hex("End Address", &c->end_addr);
            int n = range_count(start, c->end_addr);
            // range_count() has printed the reason; nothing was sent, so the menu simply comes up
            // again.
            if (n < 0) continue;
            g_peek_remaining = n;
        } else if (opt == 3) {
            prompt_hex("Start Address", &start);
            prompt_dec("Register Count", &c->reg_count);
            if (!count_ok(c->reg_count)) continue;
            g_peek_remaining = c->reg_count;
        } else {
            fprintf(stderr, "ERROR: unknown option '%d'\n", opt);
            continue;
        }
        // Address and g_peek_remaining must both be in place before send_peek(), because the
        // callback uses them as soon as the answer arrives.
        c->addr = start;
        swd_reply_begin();
        send_peek(c);
        swd_discard_input();
        // Keeps the next pass from changing the address or the count while the callback is still
        // working through the range.
        swd_wait_for_reply();
    }
}

// ---- poke ----
void poke_usage(swd_client_ctx *c) {
    printf("\nUSAGE: %s -n -c %s -a <addr>\n", c->prog_name, "poke");
    printf("\n\t-a: device memory address in hex\n\t-d: data to write in hex\n\n");
}
int poke_check(swd_client_ctx *c) {
    if (!c->addr_given) {
        fprintf(stderr, "ERROR: address for the device memory not specified\n");
        return 0;
    }
    // As with the address, a flag is needed because data of 0xffffffff is stored as -1.
    if (!c->data_given) {
        fprintf(stderr, "ERROR: data to write on device memory not specified\n");
        return 0;
    }
    return check_target(c);
}
// Needs g_target, c->addr and c->data set. The last two must stay unchanged until the reply, since
// the callback names them when the poke is refused.
void send_poke(swd_client_ctx *c) {
    vidl_dev_poke req{};
    req.device = uint32_t(g_target->code);
    req.address = uint32_t(c->addr);
    req.data = uint32_t(c->data);
    mark(req, VIDL_DEV_POKE_DEVICE_BIT);
    mark(req, VIDL_DEV_POKE_ADDRESS_BIT);
    mark(req, VIDL_DEV_POKE_DATA_BIT);
    swd_send_checked(slotwarden_node_dev_poke(node_h(), &req, nullptr), "poke request");
}
void node_dev_poke_done_cb(slotwarden_node_handle *, vidl_dev_poke_done_msg *msg, uint8_t, int32_t status, void *) {
    // The order matters: || stops at a lost reply, so the acknowledgement in msg is looked at only
    // when there is one. Either test prints its own message.
    const bool failed = swd_reply_lost(status, msg) ||
                        swd_refused(msg->rec.ack, "Failure to poke at device address 0x%x with value 0x%x",
                                    unsigned(g_ctx.addr), unsigned(g_ctx.data));
    // Shows the address and data carried in the reply, not the values that were requested.
    if (!failed) printf(" => Address 0x%x set to 0x%x\n", msg->rec.address, msg->rec.data);
    swd_reply_finish(failed);
}
void poke_register(swd_client_ctx *) { slotwarden_node_set_dev_poke_done_callback(node_h(), node_dev_poke_done_cb); }
void poke_execute(swd_client_ctx *c) {
    if (!c->interactive) {
        send_poke(c);
        return;
    }
    if (!target_menu("Poke")) {
        swd_reply_finish(false);
        return;
    }
    // Each poke is a complete exchange: the reply is opened before sending and waited for before
    // the question, so the prompts never overwrite values that a pending reply still needs.
    do {
        prompt_hex("Address", &c->addr);
        prompt_hex("Data", &c->data);
        swd_reply_begin();
        send_poke(c);
        swd_discard_input();
        swd_wait_for_reply();
    } while (prompt_yes_no("Continue with another poke operation"));
}

// ---- reset ----
void reset_usage(swd_client_ctx *c) {
    printf("\nUSAGE: %s -n -c %s -m <reset-mode> [-b <boot-mode>]\n\n", c->prog_name, "reset");
    swd_mode_usage(kResetModes, kResetCount);
}
// Stores the row for send_reset() as well as validating it: "-m power-off" leaves g_reset on the
// row with code 4.
int reset_check(swd_client_ctx *c) {
    g_reset = swd_check_reset_mode(c, kResetModes, kResetCount);
    if (g_reset == nullptr) return 0;
    // Node scope takes no boot mode, so -b is refused with a message and not silently ignored.
    if (c->boot_mode != nullptr) {
        fprintf(stderr, "ERROR: BIOS boot mode setting is supported only with CPU_RESET operation\n");
        return 0;
    }
    return 1;
}
// g_reset must be set. Its code is sent, not its place in the menu.
void send_reset() {
    vidl_card_reset req{};
    req.reset_mode = uint32_t(g_reset->code);
    mark(req, VIDL_CARD_RESET_RESET_MODE_BIT);
    swd_send_checked(slotwarden_node_card_reset(node_h(), &req, nullptr), "reset request");
}
void node_card_reset_done_cb(slotwarden_node_handle *, vidl_card_reset_done_msg *msg, uint8_t, int32_t status, void *) {
    // A lost reply ends the test before msg is read. The "?" stands in for the mode name should
    // g_reset be null.
    const bool failed = swd_reply_lost(status, msg) ||
                        swd_refused(msg->rec.ack, "Failure to perform %s operation on local node ",
                                    g_reset ? g_reset->name : "?");
    if (!failed) puts(" => Reset operation completed!");
    swd_reply_finish(failed);
}
void reset_register(swd_client_ctx *) { slotwarden_node_set_card_reset_done_callback(node_h(), node_card_reset_done_cb); }
void reset_execute(swd_client_ctx *c) {
    if (!c->interactive) {
        send_reset();
        return;
    }
    int choice = swd_menu_choice("Reset Menu (Reset Mode Selection)", "main", kResetModes, kResetCount,
                                 "Enter reset mode", "ERROR: wrong reset mode of '%d'\n");
    if (choice == 0) {
        // Back to the main menu without a request: no callback will finish the reply, so it is
        // done here.
        swd_reply_finish(false);
        return;
    }
    g_reset = &kResetModes[choice - 1];
    printf("\n");
    // The menu may have been open for a while, so the reply is opened afresh right before sending.
    // The worker does the waiting after this function returns.
    swd_reply_begin();
    send_reset();
    swd_discard_input();
}

}  // namespace

// Menu order and command names come from here. Columns are name, description, usage, argument
// check, callback registration and execution; main.cpp tests the middle three for null, but
// execute must be present. dump_idprom registers nothing because its answer arrives through
// cardinfo's callback, so removing the cardinfo row would leave it without one.
const swd_client_cmd swd_node_cmds[] = {
    {"cardinfo", "Get local card info", nullptr, nullptr, cardinfo_register, cardinfo_execute},
    {"reg_hwarb", "Register for HW arbitration notification", nullptr, nullptr, hwarb_register, hwarb_execute},
    {"peek", "Peek device memory", peek_usage, peek_check, peek_register, peek_execute},
    {"poke", "Poke device memory", poke_usage, poke_check, poke_register, poke_execute},
    {"reset", "Card reset/power control service", reset_usage, reset_check, reset_register, reset_execute},
    {"dump_idprom", "Dump local card IDPROM", dump_usage, nullptr, nullptr, dump_execute},
};
const int swd_node_cmd_count = sizeof swd_node_cmds / sizeof swd_node_cmds[0];
