// What both scopes of swd_client_tool share: the card and IDPROM printers, the IDPROM and
// mode menus, and the send/reply checks every command makes.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dc_idprom.h"
#include "swd_client_tool.h"

// Prints card data and IDPROM images, runs numbered menus and turns request acknowledgements into
// error messages for the commands of both scopes. The two IDPROM flags are set before a request
// goes out and read when its reply is printed, because the reply arrives in a callback that has no
// other link to the command. Each name/description/code table serves the usage text, the option
// lookup and the menus alike. Checks print their own error message, so a caller only has to act on
// the result.
int g_idprom_dump = 0;
// Matters only while g_idprom_dump is non-zero: print_cardinfo() passes it on inside its dump
// branch and ignores it for the field list.
int g_idprom_hex = 0;

namespace {

// The table index is the card type, so order and gaps must be kept: 12 gives "MTC", while 10 (a
// null gap) and 22 (past the end) both give "UNKNOWN".
const char *card_type_name(uint32_t t) {
    static const char *const names[] = {"LC",      "RP",     "SC",      "FABRIC",   "COMPUTE", "CRAFTIFACE",
                                        "FANTRAY", "POWERTRAY", "POWERMOD", "SWITCH", nullptr,   nullptr,
                                        "MTC",     "BPID",   "SC",      "ESC",      nullptr,   "MPA",
                                        "FAN SPINNER", "FAN BOARD", "GENERIC LC", "GEN_USB"};
    if (t < sizeof names / sizeof names[0] && names[t] != nullptr) return names[t];
    return "UNKNOWN";
}

}  // namespace

const swd_name_row swd_boot_modes[3] = {
    {"default", "Use BIOS default boot sequence", 0},
    {"internal", "Boot from internal PXE boot server", 1},
    {"external", "Boot from external PXE boot server", 2},
};

// fmt must consume exactly six integer values. A null mac prints as all zeros, a short one is
// filled up with zero bytes, and bytes after the sixth are ignored.
void print_mac(const char *fmt, const uint8_t *mac, uint64_t size) {
    uint8_t m[6] = {};
    if (mac != nullptr) memcpy(m, mac, size < 6 ? size_t(size) : 6);
    printf(fmt, m[0], m[1], m[2], m[3], m[4], m[5]);
}

namespace {

// Sixteen bytes a line, each led by its offset in hex: 18 bytes give a full line "0000:" and a
// line "0010:" with two bytes. A length of 0 prints nothing.
void hex_dump(const uint8_t *data, uint32_t len) {
    for (uint32_t off = 0; off < len; off += 16) {
        printf("%04x:", off);
        for (uint32_t i = off; i < off + 16 && i < len; ++i) printf(" %02x", data[i]);
        printf("\n");
    }
}

// A formatted IDPROM: the decoded fields, or why the image does not decode and its bytes.
void print_idprom(bool chassis, uint32_t card_type, const uint8_t *data, uint32_t len) {
    dc_idprom_info_t rec{};
    // Zeroed so that the error line prints an empty reason if the decoder leaves the buffer
    // untouched.
    char reason[160] = {};
    int rc = chassis ? dc_extract_chassis_idprom_content(data, len, &rec, reason, sizeof reason)
                     : dc_extract_card_idprom_content(card_type, data, len, &rec, reason, sizeof reason);
    if (rc != 0) {
        fprintf(stderr, "ERROR: IDPROM does not decode: %s\n", reason);
        hex_dump(data, len);
        return;
    }
    char text[2048];
    if (chassis)
        dc_print_chassis_idprom_content(&rec, text, sizeof text);
    else
        dc_print_card_idprom_content(&rec, text, sizeof text);
    fputs(text, stdout);
}

}  // namespace

// card_type is used only for decoding a card image; the hex form and the chassis form both ignore
// it.
void swd_print_idprom(bool chassis, uint32_t card_type, const uint8_t *data, uint32_t len, int hex) {
    if (hex)
        hex_dump(data, len);
    else
        print_idprom(chassis, card_type, data, len);
}

// With dump set, only the IDPROM is printed and the field list is skipped. The function returns
// nothing, so missing or empty IDPROM data is reported through swd_mark_failed() while the caller
// still finishes the reply itself.
void print_cardinfo(const vidl_cardinfo *ci, int dump, int hex) {
    if (dump) {
        if (!has(*ci, VIDL_CARDINFO_IDPROM_BIT)) {
            fprintf(stderr, "ERROR: missing IDPROM data from cardinfo message\n");
            swd_mark_failed();
        } else if (ci->idprom_size == 0) {
            fprintf(stderr, "ERROR: IDPROM data of 0 bytes\n");
            swd_mark_failed();
        } else {
            printf("\nSLOT %d IDPROM DATA:\n", int(ci->slot));
            swd_print_idprom(false, ci->card_type, ci->idprom, uint32_t(ci->idprom_size), hex);
        }
        return;
    }
    printf("  Slot                     = %d\n", int(ci->slot));
    printf("  Card Type                = %s\n", card_type_name(ci->card_type));
    printf("  Board Type               = 0x%08x\n", ci->board_type);
    printf("  Board HW Version         = %d.%d\n", int(ci->hw_ver_major), int(ci->hw_ver_minor));
    printf("  PID                      = %s\n", ci->pid ? ci->pid : "");
    printf("  Card Serial Num          = %s\n", ci->serial ? ci->serial : "");
    if (has(*ci, VIDL_CARDINFO_MAC_START_BIT))
        print_mac("  DOM/VF Start MAC Address = %02x:%02x:%02x:%02x:%02x:%02x\n", ci->mac_start, ci->mac_start_size);
    if (has(*ci, VIDL_CARDINFO_MAC_END_BIT))
        print_mac("  DOM/VF End MAC Address   = %02x:%02x:%02x:%02x:%02x:%02x\n", ci->mac_end, ci->mac_end_size);
    if (has(*ci, VIDL_CARDINFO_IOFPGA_BIT)) {
        for (uint32_t i = 0; i < ci->iofpga_count; ++i) {
            const vidl_iofpga_info &f = ci->iofpga[i];
            // A daemon that knows no name for an instance sends none or "UNKNOWN": the lines are
            // told apart by the instance's number instead.
            char name[40];
            if (f.name == nullptr || f.name[0] == '\0' || strcmp(f.name, "UNKNOWN") == 0)
                snprintf(name, sizeof name, "IOFPGA%u", i);
            else
                snprintf(name, sizeof name, "%.33s", f.name);
            // A given name is cut to 33 characters, so with " Reset Reason" (13) and the
            // terminator a label takes at most 47 of these 64 bytes.
            char label[64];
            snprintf(label, sizeof label, "%s Version", name);
            printf("  %-24s = 0x%08x %s\n", label, f.version, f.backup ? "(BACKUP)" : "");
            snprintf(label, sizeof label, "%s Reset Reason", name);
            printf("  %-24s = (0x%x)\n", label, f.reset_reason);
        }
    }
    if (has(*ci, VIDL_CARDINFO_BOOTLOADER_VER_BIT)) {
        // The parts are not in byte order: bits 8-15 come first, then bits 0-7, then bits 24-31.
        // 0x01000203 prints as 2.3.1, and bits 16-23 are not shown.
        uint32_t v = ci->bootloader_ver;
        printf("  Bootloader Version       = %u.%u.%u %s\n", (v >> 8) & 0xFF, v & 0xFF, (v >> 24) & 0xFF,
               ci->bootloader_backup ? "(BACKUP)" : "");
    }
}

// Returns 1 with g_idprom_hex set to the chosen form, or 0 with the flag left as it was. Other
// numbers ask again.
int idprom_option_menu() {
    for (;;) {
        printf("\n\nIDPROM Dump Menu (Option Selection)\n");
        printf("\t 0 ] Go back to previous menu\n\t 1 ] Show formatted output\n\t 2 ] Show output in hex format\n\n");
        int opt = 0;
        prompt_dec("Enter option", &opt);
        if (opt == 0) return 0;
        if (opt == 1 || opt == 2) {
            g_idprom_hex = opt == 2;
            return 1;
        }
        fprintf(stderr, "ERROR: wrong option of '%d'\n", opt);
    }
}

// Rows are numbered from 1 because 0 means back, so a caller picks rows[result - 1]. The wrong
// text is itself a printf format and must take exactly one int, the rejected number.
int swd_menu_choice(const char *title, const char *back, const swd_name_row *rows, int n, const char *prompt,
                    const char *wrong) {
    for (;;) {
        printf("\n\n%s\n", title);
        printf("\t 0 ] Go back to %s menu\n", back);
        for (int i = 0; i < n; ++i) printf("\t %-2d] %s \n", i + 1, rows[i].desc);
        printf("\n");
        int choice = 0;
        prompt_dec(prompt, &choice);
        if (choice >= 0 && choice <= n) return choice;
        fprintf(stderr, wrong, choice);
    }
}

void swd_mode_usage(const swd_name_row *modes, int n) {
    printf("\t-m <reset-mode>: specify one of the following reset mode:\n");
    for (int i = 0; i < n; ++i) printf("\t    * \"%s\": %s\n", modes[i].name, modes[i].desc);
    printf("\t-b <boot-mode>: specify one of the following BIOS boot mode:\n");
    for (const auto &r : swd_boot_modes) printf("\t    * \"%s\": %s\n", r.name, r.desc);
    printf("\n");
}

// Null means the message is already printed, whether the mode was absent or unknown. Otherwise the
// result points into modes, and its code is what the caller can put in the request.
const swd_name_row *swd_check_reset_mode(const swd_client_ctx *c, const swd_name_row *modes, int n) {
    if (c->reset_mode == nullptr) {
        fprintf(stderr, "ERROR: reset mode not specified\n");
        return nullptr;
    }
    const swd_name_row *r = swd_lookup(modes, n, c->reset_mode);
    if (r == nullptr) fprintf(stderr, "ERROR: reset mode \"%s\" is not supported\n", c->reset_mode);
    return r;
}

// Status 0 is acceptance: nothing is printed and the result is false. Otherwise fmt and its
// arguments are formatted first and the reason follows in brackets directly, so a caller wanting a
// space before it ends fmt with one.
bool swd_refused(const vidl_swd_req_ack &ack, const char *fmt, ...) {
    if (ack.status == 0) return false;
    char what[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    char buf[32];
    fprintf(stderr, "ERROR: %s(%s)\n", what, ack_reason(ack, buf, sizeof buf));
    return true;
}

// Last step of a register/notify/unregister exchange, and the one that finishes the reply. msg is
// read only once swd_reply_lost() has returned false, so that test has to stay first.
void swd_finish_unregister(const vidl_swd_req_ack_msg *msg, int32_t status, const char *what) {
    bool failed = swd_reply_lost(status, msg);
    if (!failed && msg->rec.status != 0) {
        fprintf(stderr, "ERROR: Failure to unregister for %s notification (status = %d)\n", what, msg->rec.status);
        failed = true;
    }
    swd_reply_finish(failed);
}
