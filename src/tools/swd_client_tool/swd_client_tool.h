// swd_client_tool: the operator's client of a card's node-scope service and of the master RP's
// rack-scope service. The core (command line, menus) and the two command tables share this
// header; the session (connection, worker thread, prompts, reply wait) is the tools' shared one.
#ifndef SWD_CLIENT_TOOL_H
#define SWD_CLIENT_TOOL_H

#include <atomic>
#include <cstdint>

#include "swd_tool_session.h"

// Backplane slots a rack command accepts, and the longest peek range.
constexpr int kMaxSlot = 31;
constexpr int kAllSlots = 32;
constexpr int kMaxPeekRegs = 512;

struct swd_client_ctx;

struct swd_client_cmd {
    const char *name;
    const char *desc;
    void (*usage)(swd_client_ctx *);
    int (*check_args)(swd_client_ctx *);
    void (*register_cbs)(swd_client_ctx *);
    void (*execute)(swd_client_ctx *);
};

struct swd_client_ctx {
    const char *prog_name;
    uint8_t help;
    uint8_t interactive;
    int scope;
    const swd_client_cmd *cmd;
    void *handle;  // slotwarden_node_handle or slotwarden_rack_handle, by scope
    int slot;
    const char *target;
    int addr;
    int data;
    int end_addr;
    int reg_count;
    const char *reset_mode;
    const char *boot_mode;
    uint8_t hex_dump;
    // -1 above stands for "not given"; these say it too, so that 0xFFFFFFFF stays a value for
    // the hexadecimal options.
    bool addr_given, data_given, end_given;
};

extern swd_client_ctx g_ctx;

struct swd_name_row {
    const char *name;
    const char *desc;
    int code;
};

// Rows tried in order; a row matches when text begins with its name. nullptr when none does.
const swd_name_row *swd_lookup(const swd_name_row *rows, int n, const char *text);

extern const swd_client_cmd swd_node_cmds[];
extern const int swd_node_cmd_count;
extern const swd_client_cmd swd_rack_cmds[];
extern const int swd_rack_cmd_count;
extern const swd_name_row swd_boot_modes[3];

inline slotwarden_node_handle *node_h() { return static_cast<slotwarden_node_handle *>(g_ctx.handle); }
inline slotwarden_rack_handle *rack_h() { return static_cast<slotwarden_rack_handle *>(g_ctx.handle); }

// Card information as the node and rack commands show it.
void print_cardinfo(const vidl_cardinfo *ci, int dump, int hex);
void print_mac(const char *fmt, const uint8_t *mac, uint64_t size);
// The IDPROM option menu: 0 when the operator goes back, else 1 with idprom_hex set.
int idprom_option_menu();
// An IDPROM image: hex dump, or its decoded fields.
void swd_print_idprom(bool chassis, uint32_t card_type, const uint8_t *data, uint32_t len, int hex);
extern int g_idprom_dump;
extern int g_idprom_hex;

// A numbered menu of rows' descriptions under title: 0 when the operator goes back, else 1..n;
// wrong takes the refused number.
int swd_menu_choice(const char *title, const char *back, const swd_name_row *rows, int n, const char *prompt,
                    const char *wrong);
// The -m list of a scope's reset modes, then the -b list of boot modes.
void swd_mode_usage(const swd_name_row *modes, int n);
// The -m option's row, or nullptr with the reason printed.
const swd_name_row *swd_check_reset_mode(const swd_client_ctx *c, const swd_name_row *modes, int n);
// Whether the daemon refused the request: "ERROR: " fmt's expansion, then the reason in parentheses.
bool swd_refused(const vidl_swd_req_ack &ack, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The reply to an unregistration ends the exchange; what names the notification.
void swd_finish_unregister(const vidl_swd_req_ack_msg *msg, int32_t status, const char *what);

#endif
