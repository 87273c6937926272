/*
 * The rack-scope service of the master RP: the "Rack CAPI" thread serving the other cards' daemons
 * and the tools (client table, card and chassis information, OIR registrations, presence maps and
 * POST codes from the system controller, chassis-assigned MAC ranges).
 */
#ifndef SWD_RACK_SERVICE_H
#define SWD_RACK_SERVICE_H

#include <stdbool.h>
#include <stdint.h>

#include "levm.h"
#include "slotwarden_rack_capi_server.h"
#include "swd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Trace points of the rack-scope service (a block of its own, clear of the shared table's areas). */
#define SWD_TP_BASE_RACK 1600
#define SWD_TP_END_RACK 1700

/* First and last slot of the system controllers: the only peers whose presence maps count. */
#define SWD_SC_SLOT_FIRST 29u
#define SWD_SC_SLOT_LAST 30u

void slotwarden_rack_service_start(void);
void slotwarden_rack_service_stop(void);
int swd_rack_service_is_running(void);
int swd_rack_server_activate(void);
void *slotwarden_rack_capi_server_thread(void *arg);

uint32_t swd_rack_find_client_index(void *client);
uint32_t swd_rack_client_slot_from_ip(slotwarden_rack_client_handle *c);
uint32_t swd_rack_slot_from_addr(uint32_t addr);
void swd_build_chassisinfo_msg(vidl_chassisinfo *msg);
bool swd_check_card_inventory(swd_card_info_t *card);
/* Runs fn(arg) on the service's loop, from any thread: 0 when queued (it then runs, also when the
 * service stops meanwhile), 1 when the service has no loop, -1 when the loop refused it. */
int swd_rack_service_post(void (*fn)(void *), void *arg);
/* Answers every parked chassis-information request once the chassis serial number is known. */
void swd_rack_answer_parked_chassisinfo(void);

void swd_rack_connect_cb(slotwarden_rack_client_handle *c, slotwarden_rack_server_handle *s, int32_t status);
void swd_rack_disconnect_cb(slotwarden_rack_client_handle *c, int32_t status);
void swd_rack_error_cb(slotwarden_rack_client_handle *c, slotwarden_rack_server_handle *s, int32_t code);
void swd_rack_get_chassisinfo_cb(slotwarden_rack_client_handle *c, vidl_get_chassisinfo_msg *m, uint32_t xid);
void swd_rack_get_rp_cardinfo_cb(slotwarden_rack_client_handle *c, vidl_get_cardinfo_msg *m, uint32_t xid);
void swd_rack_reg_oir_info_cb(slotwarden_rack_client_handle *c, vidl_register_oir_info_msg *m, uint32_t xid);
void swd_rack_unreg_oir_info_cb(slotwarden_rack_client_handle *c, vidl_unregister_oir_info_msg *m, uint32_t xid);
void swd_rack_sync_my_cardinfo_cb(slotwarden_rack_client_handle *c, vidl_cardinfo_msg *m, uint32_t xid);
void swd_rack_notify_card_presence_change_cb(slotwarden_rack_client_handle *c, vidl_card_presence_map_msg *m);
void swd_rack_notify_card_post_code_change_cb(slotwarden_rack_client_handle *c, vidl_card_post_code_msg *m);
void swd_rack_get_chassis_assigned_mac_cb(slotwarden_rack_client_handle *c, vidl_get_chassis_assigned_mac_msg *m,
                                          uint32_t xid);

/* Card reset and power requests and the voltage-margining relay. */
#define SWD_TP_BASE_RACK_RESET 1800
#define SWD_TP_END_RACK_RESET 1860
void swd_rack_card_reset_cb(slotwarden_rack_client_handle *c, vidl_card_reset_msg *m, uint32_t xid);
void swd_rack_get_vmarg_cfg_cb(slotwarden_rack_client_handle *c, vidl_dev_peek_msg *m, uint32_t xid);
void swd_rack_set_vmarg_cfg_cb(slotwarden_rack_client_handle *c, vidl_dev_poke_msg *m, uint32_t xid);
void swd_rack_remote_dev_peek_done_cb(slotwarden_rack_client_handle *c, vidl_dev_peek_done_msg *m, uint8_t last,
                                      int32_t status, void *ctx);
void swd_rack_remote_dev_poke_done_cb(slotwarden_rack_client_handle *c, vidl_dev_poke_done_msg *m, uint8_t last,
                                      int32_t status, void *ctx);
void swd_syslog_card_pwr_oper_failed(const char *location);
/* Stores a handed-over request as the card's pending one (the whole record: not yet answered): 0,
 * or 2 with "Already processing a RESET request, <op> operation not allowed at this moment" in
 * text and, when given, in ack, while another request of the card waits. */
int swd_store_pending_reset_req(swd_card_info_t *card, const char *op, char *text, uint32_t size, vidl_swd_req_ack *ack,
                                void *client, uint32_t req_id, uint32_t reset_mode, int32_t boot_mode);
/* Stores the client waiting for a relayed margining answer: false; true with the busy text while
 * another waits. */
bool swd_store_pending_vmarg_req(swd_card_info_t *card, void *client, uint32_t req_id, char *text, uint32_t size);
/* A disconnected client's waiting requests (c NULL: every client's, the service going away). A reset
 * request stays pending with its client marked gone and is carried out, answered to nobody; a
 * relayed margining request keeps the card's relay until the card answers or the relay times out,
 * then the answer is dropped (the service's stop, whose relay and card connections go too, frees the
 * relay at once). */
void swd_rack_forget_client_requests(slotwarden_rack_client_handle *c);
// Modes 7, 9, 10: every card taking a boot mode gets mode (3: every card), or 1 when not in slot.
int swd_system_reimage(uint32_t slot, uint32_t mode, char *text, uint32_t size);
int swd_reimage_other_cards(void *client, char *text, uint32_t size);
// The margining relay's time-outs, driven by the service's loop (attach before serving, detach
// before the loop goes).
int swd_rack_relay_timers_attach(levm_t *loop);
void swd_rack_relay_timers_detach(levm_t *loop);

/* For tests and the presence hand-off: the service's loop while it runs (NULL otherwise), the
 * accepted-client count and where the service listens (0, or -1 before). */
levm_t *swd_rack_service_loop(void);
int swd_rack_connected_clients(void);
int swd_rack_service_endpoint(vidl_vipc_endpoint *ep);

#ifdef __cplusplus
}

#include <string>

/* A client as the service's traces name it: location of its slot, program base name, process id. */
struct swd_rack_who {
    std::string loc, name;
    long pid;
    uint32_t slot;
    explicit swd_rack_who(slotwarden_rack_client_handle *c);
};
#endif
#endif
