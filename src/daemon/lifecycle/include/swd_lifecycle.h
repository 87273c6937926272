/*
 * The card lifecycle: the daemon's timers and timeout table, the per-card state-machine set-up,
 * the state machine's hooks and entry handlers, the event and notification history rings, and the
 * notices sent to the daemon's IPC clients. The callbacks the state machine makes are declared by
 * the library (slotwarden_fsm_callbacks.h); this header holds what the rest of the daemon calls.
 */
#ifndef SWD_LIFECYCLE_H
#define SWD_LIFECYCLE_H

#include <stdbool.h>
#include <stdint.h>

#include "levm.h"
#include "mgd_timer.h"
#include "swd_records.h"
#include "vidl_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Daemon timers ---------------------------------------------------------------------------- */

typedef enum {
    SWD_TIMER_WAIT_PLUGINS_READY = 0,
    SWD_TIMER_INVALID_CHASSIS_PID = 1,
    SWD_TIMER_ODL_RECONNECT = 2,
    SWD_TIMER_CHECK_SC_PRESENCE = 3,
    SWD_TIMER_CARD_SM = 4, /* one leaf per card, in its swd_card_sm_data_t */
} swd_timer_type_t;
#define SWD_DAEMON_TIMERS 4u

typedef struct swd_timer_period {
    uint64_t seconds;
    uint64_t fraction; /* always 0 */
} swd_timer_period_t;

typedef struct swd_timer_cb {
    mgd_timer_tree_t *tree;
    mgd_timer_leaf_t *leaves[SWD_DAEMON_TIMERS];
    swd_timer_period_t periods[SWD_DAEMON_TIMERS];
} swd_timer_cb_t;
extern swd_timer_cb_t swd_timer_cb;

/* Context of timer 1: the PID programmed in the chassis IDPROM, then the PID expected. */
typedef struct swd_chassis_pid_ctx {
    char programmed[19];
    char expected[19];
} swd_chassis_pid_ctx_t;

const char *swd_timer_type_str(uint32_t type);
/* 0, or 22 when the tree cannot be created or attached (traced). */
int swd_timer_init(levm_t *loop);
void swd_timer_create_leaves(void);
/* Types 0-3 only; the card timers are armed through swd_fsm_timer_start. */
void swd_timer_start(uint32_t type);
void swd_timer_stop(uint32_t type);
void *swd_timer_get_context(uint32_t type);
void swd_timer_set_context(uint32_t type, void *context);
void swd_timer_expiry_dispatch(mgd_timer_tree_t *tree, void *arg);

/* ---- Timeout table ----------------------------------------------------------------------------- */

#define SWD_FSM_CFG_WORDS 24
enum {
    SWD_CFG_INSERTED_TMO = 2,
    SWD_CFG_WAIT_FIRST_EVENT_TMO = 3,
    SWD_CFG_CARD_IN_RESET_TMO = 4,
    SWD_CFG_IOFPGA_RESET_CHECK_TMO = 5,
    SWD_CFG_IOFPGA_BOOTED_TMO = 6,
    SWD_CFG_IOFPGA_PCIE_INTF_INIT_TMO = 7,
    SWD_CFG_CARD_POWERING_UP_TMO = 8,
    SWD_CFG_BOOTLDR_STARTED_TMO = 9,
    SWD_CFG_BOOTLDR_NETBOOTING_TMO = 10,
    SWD_CFG_BOOTING_YSM_IMAGE_TMO = 11,
    SWD_CFG_INSTALLING_IMAGE_TMO = 12,
    SWD_CFG_IMAGE_INSTALLED_TMO = 13,
    SWD_CFG_WAIT_CARD_INFO_TMO = 14,
    SWD_CFG_SYSADMIN_VM_GOING_DOWN_TMO = 15,
    SWD_CFG_HOST_GOING_DOWN_TMO = 16,
    SWD_CFG_HOST_HALTED_TMO = 17,
    SWD_CFG_CARD_POWERING_DOWN_TMO = 18,
    SWD_CFG_HOST_KDUMP_TMO = 19,
    SWD_CFG_FPD_DEV_READY_RETRIES = 20,
    SWD_CFG_FPD_EID_REG_RETRIES = 21,
    SWD_CFG_RECOVERY_RESET_RETRIES = 22,
    SWD_CFG_MIFPGA_UPGRADE_TMO = 23,
};
typedef struct swd_fsm_cfg {
    int32_t word[SWD_FSM_CFG_WORDS];
} swd_fsm_cfg_t;
extern swd_fsm_cfg_t swd_fsm_cfg;
void swd_fsm_cfg_init(swd_fsm_cfg_t *cfg);

/* ---- Machines ---------------------------------------------------------------------------------- */

struct fsa_schedulable_set;
extern struct fsa_schedulable_set *swd_fsm_set;

/* The set of every card's machine; failure is fatal. */
void slotwarden_fsm_infra_init(levm_t *loop);
/* Sets up the machine of the card in slot, started in state. Every failure is fatal. */
void slotwarden_fsm_init_sm_data(uint32_t slot, uint32_t state);
int32_t swd_fsm_get_machine_id(const swd_card_sm_data_t *sm);

/* State timer of a card, and the per-boot flags. */
void swd_fsm_timer_start(swd_card_sm_data_t *sm, uint32_t seconds);
void swd_fsm_timer_stop(swd_card_sm_data_t *sm);
void swd_fsm_clear_card_flags(swd_card_info_t *card);

/* fsm_mutex; failures are traced, not returned. */
void swd_fsm_lock(swd_card_sm_data_t *sm);
void swd_fsm_unlock(swd_card_sm_data_t *sm);

/* ---- History rings ----------------------------------------------------------------------------- */

/* Event ring of a card: data is a swd_card_event_t whose text is kept, or NULL. */
void swd_fsm_event_hist_add(swd_card_sm_data_t *sm, uint32_t event, uint32_t transition, const void *data);
void swd_notif_hist_add(swd_card_sm_data_t *sm, uint32_t notif_type, uint32_t card_event, const char *text,
                        uint32_t num_clients, const swd_notif_client_t *clients);
void swd_oir_hist_add(swd_card_info_t *card, uint32_t oir_type);
/* Copies the rack OIR ring under its lock (the appender takes the same one): out receives up to max
 * records, oldest first; returns how many. */
uint32_t swd_oir_hist_read(swd_oir_hist_rec_t *out, uint32_t max);
/* Readable records of a card's rings (oldest at first, next written next). */
uint32_t swd_fsm_event_hist_count(const swd_card_sm_data_t *sm);
uint32_t swd_notif_hist_readable(const swd_card_sm_data_t *sm);

/* ---- Client notifications ------------------------------------------------------------------------ */

uint32_t swd_get_fsm_presence_map(void);
void swd_build_cardinfo_msg(swd_card_info_t *card, vidl_cardinfo *msg, vidl_iofpga_info iofpga[SWD_IOFPGA_INST_MAX]);
void swd_parse_cardinfo_msg(swd_card_info_t *card, const vidl_cardinfo *msg);
void swd_fill_oir_info_entry(swd_card_info_t *card, uint32_t kind, const swd_card_event_t *ev,
                             vidl_oir_info_entry *entry, vidl_iofpga_info iofpga[SWD_IOFPGA_INST_MAX]);
void swd_send_initial_oir_info(vidl_oir_info *info, vidl_oir_info_entry entries[SWD_MAX_SLOTS],
                               vidl_iofpga_info iofpga[SWD_MAX_SLOTS][SWD_IOFPGA_INST_MAX]);
void swd_notify_oir_event(swd_card_info_t *card, uint32_t trigger, uint32_t kind, const swd_card_event_t *ev);
void swd_notify_initial_card_state(swd_card_info_t *card, uint32_t oir_type, uint32_t card_event, const char *text);
void swd_fsm_notify_state_change(swd_card_info_t *card, uint32_t card_event, uint32_t reason, const char *text);
void swd_fsm_notify_reset_record(swd_card_info_t *card, const char *requester, const char *requester_name,
                                 const char *reason_text);
void swd_notify_hw_arb_change(swd_card_info_t *card);
void swd_post_present_events(uint32_t map);
void swd_record_presence_change(const swd_notif_client_t *clients, uint32_t num_clients);

/* ---- Operator messages ------------------------------------------------------------------------ */

void swd_syslog_wrong_idprom_content(const char *what, const char *text);
void swd_syslog_fsm_init_failure(const char *text);
void swd_syslog_cpu_error(const char *location);
void swd_syslog_cpu_ierr(const char *location);
void swd_syslog_cpu_mcerr(const char *location);
void swd_syslog_cpu_thermtrip(const char *location);
void swd_syslog_disk_fatal_event(const char *location);
void swd_fsm_syslog_idprom_init_failure(const char *text);
void swd_syslog_kdump_create_failed(const char *location);
void swd_syslog_kdump_file(const char *location, const char *core_file);
void swd_syslog_kdump_mnt_failed(const char *location);
void swd_syslog_kdump_timeout(const char *location);
void swd_syslog_mtd_format_failed(const char *location);
void swd_syslog_mtd_mkvol_failed(const char *location);
void swd_syslog_oir_inserted(const char *location);
void swd_syslog_oir_removed(const char *pid, const char *location);
void swd_syslog_unsupported_config(const char *text);
void swd_syslog_zapdisk_done(const char *location);
void swd_syslog_zapdisk_started(const char *location);

/* ---- Reset and power requests, role and OIR helpers ------------------------------------------------ */

/* Answers the card's pending reset request (status 0 or 1; the text only with a failure) unless it
 * was answered already, then clears it when clear is set. Takes reset_capi_lock, and inside it
 * rack_capi_client_info_lock. */
int swd_fsm_reply_reset_capi_req(swd_card_info_t *card, int result, const char *text, int clear);
/* The card's pending request of a client that disconnected stays pending with its client marked
 * gone (SWD_RACK_CLIENT_GONE): carried out as before, answered to nobody. 1 when it was that
 * client's. Takes reset_capi_lock; call it without rack_capi_client_info_lock held. */
int swd_fsm_reset_req_client_gone(swd_card_info_t *card, void *client);
/* Answers the pending request with success now and keeps it, marked answered, for later. */
void swd_fsm_defer_reset_capi_req(swd_card_info_t *card);
/* Reboot records of a requested operation: the requester is the pending client's program. */
void swd_fsm_send_reset_record(swd_card_info_t *card, const char *operation);
void swd_fsm_send_power_off_record(swd_card_info_t *card, const char *reason);
void swd_fsm_resync_remote_cards(void);
void swd_fsm_resync_card_power_state(swd_card_info_t *card);
/* The common boot-failure recovery (master RP only): warm reset while retries remain, else the
 * HW FAILED report and, with power_off, a power-off. */
void swd_fsm_recovery_warm_reset_handler(void **user, const char *failure, const char *recovery, int power_off);
/* Seconds of the warm-reset overlap window (the clock seam's monotonic time); tests replace it. */
typedef int64_t (*swd_fsm_wall_clock_fn)(void);
extern swd_fsm_wall_clock_fn swd_fsm_wall_clock;

/* ---- Provided by other parts of the daemon ------------------------------------------------------- */

/* Firmware-upgrade engine and on-board failure logging. */
void swd_init_spiflash_hw_info(swd_card_info_t *card, uint32_t inst);
int swd_fpd_discover_eids(swd_card_info_t *card, char *errbuf, uint32_t size);
void swd_fpd_read_versions(swd_card_info_t *card);
void swd_fpd_register_eids(swd_card_info_t *card);
void swd_fpd_report_all_data(swd_card_info_t *card);
void swd_fpd_drv_init_all(swd_card_info_t *card);
bool swd_fpd_vpmi_is_connected(uint32_t slot);
const char *swd_spiflash_image_name(uint32_t slot, uint32_t dev_type);
bool swd_obfl_is_connected(uint32_t scope);
void swd_obfl_register_slot(uint32_t slot);
/* Management data export, rack scope. */
void swd_mgbl_rack_scope_launch(void);
void swd_mgbl_odl_handles_destroy(void);
/* Rack-scope service and client, shelf-manager client (daemon core). */
void swd_rack_client_start(levm_t *loop);
void swd_rack_client_stop(void);
void slotwarden_rack_service_start(void);
void slotwarden_rack_service_stop(void);
/* Index of a client in the rack client table, SWD_RACK_CLIENTS_MAX when absent; the caller holds
 * rack_capi_client_info_lock. */
uint32_t swd_rack_find_client_index(void *client);
void swd_shelfmgr_start(levm_t *loop);
void swd_shelfmgr_stop(void);
int swd_shelfmgr_req_card_graceful_shutdown(swd_card_info_t *card, uint32_t reason, const char *text);
int swd_shelfmgr_req_card_shutdown(swd_card_info_t *card, uint32_t reason, const char *text);
/* 0, or an error code with a reason: the local card through its I/O FPGA, a remote one through the
 * remote relay. */
int swd_set_card_bios_boot_mode(swd_card_info_t *card, uint32_t mode, char *text, uint32_t size);

#ifdef __cplusplus
}
#endif
#endif
