/*
 * The slotwarden program: start-up, command line, main loop and fatal path; the process-manager
 * and platform-local clients; and the entry points of the daemon's other parts that start-up and
 * the clients call.
 */
#ifndef SWD_DAEMON_H
#define SWD_DAEMON_H

#include <stdint.h>

#include "levm.h"
#include "platform_local.h"
#include "pm.h"
#include "swd_lifecycle.h"
#include "swd_mgbl.h"
#include "swd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Program -------------------------------------------------------------------------------- */

/* main: swd_startup, then swd_run_loop. */
int swd_main(int argc, char **argv);
/* Brings the daemon up in its fixed order; returns with the main loop ready to run. Every fatal
 * failure ends the process instead. */
void swd_startup(int argc, char **argv);
/* Runs the main loop; 0 if it ever returns. */
int swd_run_loop(void);
void swd_parse_options(int argc, char **argv);
void swd_print_usage(const char *argv0);
/* The fatal path: INIT_FAILURE with reason, every trace buffer dumped, "/bin/sync", abort. The
 * caller has traced the cause. Safe from any thread: a second caller waits for the first. */
__attribute__((noreturn)) void swd_fatal_init_failure(const char *reason);
/* A thread of the daemon that cannot run: its buffers dumped, then abort. */
__attribute__((noreturn)) void swd_dump_and_abort(void);

/* Where the program finds its hardware-abstraction build: the directory named by this variable
 * holds "libslotwarden_hal.so"; unset, the name is looked up like a linked library's
 * (LD_LIBRARY_PATH, then the program's run path). */
#define SWD_HAL_DIR_ENV "SWD_HAL_DIR"
#define SWD_HAL_LIB_NAME "libslotwarden_hal.so"
/* Loads the build and calls its swd_hal_vft_init. 0, or non-zero with a reason (not loadable, no
 * entry, no table, or a table without a slot every build must fill). */
int swd_hal_bind(char *reason, uint32_t size);

/* The texts that mark the main loop's start (trace line, and standard error with the slot). */
#define SWD_MAIN_LOOP_TRACE "[MAIN]: Slotwarden start-up complete, entering main loop\n"
#define SWD_MAIN_LOOP_STDERR "slotwarden: slot %d: start-up complete, entering main loop\n"

/* Test seams: the calls whose failure no stand-in can provoke. */
typedef struct swd_startup_seams {
    levm_t *(*levm_create)(const char *name, int flags);
    swd_rack_db_t *(*alloc_rack_db)(void);
} swd_startup_seams_t;
extern swd_startup_seams_t swd_startup_seams;

/* ---- Process-manager client ------------------------------------------------------------------ */

void slotwarden_start_pm_connection(void);
void *swd_pm_connection_thread(void *arg);
void swd_pm_connect_cb(pm_handle_t h, int error);
void swd_pm_disconnect_cb(pm_handle_t h, int failed);
void swd_pm_error_cb(pm_handle_t h, int code);
void swd_pm_service_control_cb(pm_handle_t h, const pm_service_control_msg_t *req, uint32_t id);
void swd_pm_liveness_cb(pm_handle_t h, int *answer);
void pm_process_upd_evt_cb(pm_handle_t h, const pm_process_update_event_msg_t *msg, uint32_t id);
/* failed selects the result: 2 (failed) or 1 (handled). */
void swd_pm_send_update_event_response(pm_handle_t h, uint32_t type, uint32_t id, int failed);
const char *swd_pm_update_event_str(uint32_t type);

/* ---- Platform-local client ------------------------------------------------------------------- */

long swd_plfm_local_client_start(levm_t *loop);
void swd_plfm_local_connect_cb(platform_local_handle_t h, int error);
void swd_plfm_local_disconnect_cb(platform_local_handle_t h, int reason);
void swd_plfm_local_error_cb(platform_local_handle_t h, int code);
void swd_plfm_local_ip_reg_resp_cb(platform_local_handle_t h, int rc);
void swd_plfm_local_ip_address_cb(platform_local_handle_t h, const platform_local_ip_address_msg_t *msg);
void swd_plfm_local_nodeid_reg_resp_cb(platform_local_handle_t h, int rc);
void swd_plfm_local_nodeid_cb(platform_local_handle_t h, const platform_local_nodeid_msg_t *msg, void *ctx,
                              int status);

/* ---- Node-scope service (swd_node_service.h), polling and interrupt threads, MTS client
 * (swd_intr.h) -------------------------------------------------------------------------------- */

void slotwarden_node_service_start(void);
void swd_mts_client_start(levm_t *loop);
void slotwarden_init_iofpga_interrupt_thread(swd_cb_t *cb, uint32_t flags);
void swd_poll_hw_arb(void);
void swd_intr_stop_polling(void);

/* ---- Entry points of the daemon's other parts ---------------------------------------------- */

int swd_obfl_init(levm_t *loop);
void swd_rack_client_start(levm_t *loop);
/* Start-up step 40: the FPD upgrade queue and the FPD Client and Upgrade threads
 * (swd_fpd_upgrade.h). */
void swd_fpd_upgrade_init(void);
void swd_shelfmgr_start(levm_t *loop);
int slotwarden_fm_pre_init(levm_t *loop, struct vtrace_ring *handle, const char *location, char *reason);
void slotwarden_fm_update_self_loc(uint32_t rack, uint32_t slot);
int slotwarden_fm_post_reg(uint32_t address);
/* The trust-anchor access service (fpd/swd_trz_service.h): started once, 0 or the thread's error. */
int swd_trz_service_start(void);
int swd_rack_service_is_running(void);
void slotwarden_rack_service_start(void);
void swd_flash_libraries_vtrace_init(levm_t *loop, struct vtrace_ring *handle);

#ifdef __cplusplus
}
#endif
#endif
