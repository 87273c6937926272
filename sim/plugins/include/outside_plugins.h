/*
 * Stand-ins of the outside plug-ins that the hardware-abstraction builds list: LED manager, slice
 * manager, fabric element, the fan trays and the system controller's power supply. Each init
 * fills the context's operations, sets its interrupt registration mask, and sets the ready flag
 * from a thread of its own after a configurable delay (clock seam). Everything a plug-in
 * receives is kept in an in-memory log that tests and the simulated chassis read.
 */
#ifndef OUTSIDE_PLUGINS_H
#define OUTSIDE_PLUGINS_H

#include <stddef.h>
#include <stdint.h>

#include "swd_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The init functions the plug-in lists name. */
uint64_t ledmgr_plugin_init(swd_plugin_ctx_t *ctx);
uint64_t slice_mgr_lib_init(swd_plugin_ctx_t *ctx);
uint64_t sfe_swd_plugin_init(swd_plugin_ctx_t *ctx);
uint64_t brenik_fan_swd_plugin_init(swd_plugin_ctx_t *ctx);
uint64_t brenik_psu_swd_plugin_init(swd_plugin_ctx_t *ctx);
uint64_t halvorn_fan_swd_plugin_init(swd_plugin_ctx_t *ctx);

/* Plug-in names as kept in the log: "ledmgr", "slice_mgr", "sfe", "brenik_fan", "brenik_psu",
 * "halvorn_fan". */
typedef struct outside_plugin_cfg {
    uint32_t ready_delay_ms;   /* default: SWD_PLUGIN_READY_DELAY_MS from the environment, else 0 */
    uint32_t isr_mask;         /* default per plug-in (LED manager 0, slice manager slice|host, ...) */
    uint64_t init_result;      /* what init returns; non-zero: no ops, no ready thread */
} outside_plugin_cfg_t;
#define OUTSIDE_PLUGIN_READY_DELAY_ENV "SWD_PLUGIN_READY_DELAY_MS"

/* The configuration the next init of that plug-in takes. 0, or ENOENT for an unknown name,
 * EINVAL for NULL. */
int outside_plugin_get_cfg(const char *name, outside_plugin_cfg_t *cfg);
int outside_plugin_set_cfg(const char *name, const outside_plugin_cfg_t *cfg);

enum { OUTSIDE_EV_ROLE = 1, OUTSIDE_EV_CLEANUP, OUTSIDE_EV_NODE_IP, OUTSIDE_EV_ISR, OUTSIDE_EV_NODEID };

typedef struct outside_plugin_event {
    char plugin[16];
    uint32_t kind;             /* OUTSIDE_EV_* */
    uint32_t isr_type;         /* OUTSIDE_EV_ISR: swd_plugin_isr_type_t */
    uint32_t code;             /* event code of the body */
    uint32_t instance;         /* instance of the body (0 for host events) */
    uint64_t value;            /* role, IPv4 address or node id */
    char text[SWD_PLUGIN_ISR_TEXT_LEN];
} outside_plugin_event_t;

/* Entries of one plug-in (NULL: of all), oldest first. */
size_t outside_plugins_log_count(const char *plugin);
/* 0, or ENOENT past the end. */
int outside_plugins_log_get(const char *plugin, size_t index, outside_plugin_event_t *out);
/* Waits (real time, for test synchronisation) until the plug-in has n entries. 0 or ETIMEDOUT. */
int outside_plugins_wait_log(const char *plugin, size_t n, uint32_t real_timeout_ms);

/* Joins the ready threads, clears the log and restores the default configurations. */
void outside_plugins_reset(void);

#ifdef __cplusplus
}
#endif
#endif
