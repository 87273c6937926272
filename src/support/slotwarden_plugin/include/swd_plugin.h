/*
 * Plug-in registry: the plug-ins a hardware-abstraction build lists, their contexts, the daemon's
 * notifications to them, and interrupt events carried to each plug-in through its own POSIX
 * message queue "/plugin_isr_mq_%d" and thread "ISR <name>".
 *
 * Senders (interrupt and polling threads) never block: an event that finds a plug-in's queue full
 * is dropped for that plug-in and traced.
 */
#ifndef SWD_PLUGIN_H
#define SWD_PLUGIN_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "swd_records.h"
#include "vtrace.h"

#ifdef __cplusplus
extern "C" {
#endif

struct swd_hal_vft;

typedef enum {
    SWD_PLUGIN_ISR_TYPE_NONE = 0,
    SWD_PLUGIN_ISR_TYPE_SLICE = 1,
    SWD_PLUGIN_ISR_TYPE_FABRIC = 2,
    SWD_PLUGIN_ISR_TYPE_HOST = 4,
    SWD_PLUGIN_ISR_TYPE_FT = 8,
    SWD_PLUGIN_ISR_TYPE_PSU = 16,
} swd_plugin_isr_type_t;

#define SWD_PLUGIN_ISR_TEXT_LEN 256
#define SWD_PLUGIN_ISR_BODY_LEN 264
#define SWD_PLUGIN_ISR_MSG_LEN 268
#define SWD_PLUGIN_ISR_MQ_DEPTH 128
#define SWD_PLUGIN_REGISTRY_MAX 3

/* Slice, fabric, fan-tray and power-supply events. */
typedef struct swd_plugin_isr_event {
    uint32_t event;
    uint32_t instance;   /* slice, fabric device, fan or power-supply number */
    char text[SWD_PLUGIN_ISR_TEXT_LEN];
} swd_plugin_isr_event_t;

/* Host events. */
typedef struct swd_plugin_host_event {
    uint32_t event;
    char text[SWD_PLUGIN_ISR_TEXT_LEN];
} swd_plugin_host_event_t;

typedef struct swd_plugin_isr_msg {
    uint32_t type;       /* swd_plugin_isr_type_t */
    uint8_t body[SWD_PLUGIN_ISR_BODY_LEN];
} swd_plugin_isr_msg_t;

typedef struct swd_plugin_ctx swd_plugin_ctx_t;

/* Operations a plug-in fills; any may be NULL. The registry never calls oir_notif. */
typedef struct swd_plugin_vft {
    void (*role_notif)(swd_plugin_ctx_t *ctx, uint32_t role);
    void (*cleanup)(swd_plugin_ctx_t *ctx);
    void (*oir_notif)(swd_plugin_ctx_t *ctx, uint32_t slot, uint32_t event);
    void (*node_ip_notif)(swd_plugin_ctx_t *ctx, uint32_t ipv4);
    void (*isr_handler)(swd_plugin_ctx_t *ctx, uint32_t type, void *body);
    void (*nodeid_ready_notif)(swd_plugin_ctx_t *ctx, uint64_t nodeid);
    const char *name;    /* the plug-in's own name text; not read by the registry */
} swd_plugin_vft_t;

/* One plug-in context per list entry, zero-filled. ready is written by the plug-in's threads and
 * read by senders: plug-ins set it with __atomic_store_n (a plain byte store also works). */
struct swd_plugin_ctx {
    uint32_t slot;
    uint32_t card_type;
    uint32_t pi_chassis_type;
    uint32_t pd_chassis_type;
    const char *card_pid;
    const char *chassis_pid;
    uint32_t board_type;
    uint16_t card_hw_major;
    uint16_t card_hw_minor;
    uint16_t chassis_hw_major;
    uint16_t chassis_hw_minor;
    uint32_t role;
    swd_cb_t *cb;
    uint32_t card_flags;
    int32_t vmarg_config;
    pthread_t isr_thread;          /* 0 when no ISR thread runs */
    char isr_mq_name[64];
    int isr_mq_fd;                 /* 0 until the ISR thread opened the queue, -1 when that failed */
    uint64_t hw_change_bits;
    uint32_t isr_mask;             /* swd_plugin_isr_type_t bits */
    uint8_t ready;
    uint8_t respawned;
    const swd_plugin_vft_t *ops;
};
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
SWD_STATIC_ASSERT(sizeof(struct swd_plugin_ctx) == 168, "plug-in context is 168 bytes");
SWD_STATIC_ASSERT(offsetof(struct swd_plugin_ctx, isr_mq_name) == 72, "queue name after the thread handle");
SWD_STATIC_ASSERT(offsetof(struct swd_plugin_ctx, ops) == 160, "operations last");
#endif
SWD_STATIC_ASSERT(sizeof(swd_plugin_isr_event_t) == SWD_PLUGIN_ISR_BODY_LEN, "event body is 264 bytes");
SWD_STATIC_ASSERT(sizeof(swd_plugin_host_event_t) == 260, "host event body is 260 bytes");
SWD_STATIC_ASSERT(sizeof(swd_plugin_isr_msg_t) == SWD_PLUGIN_ISR_MSG_LEN, "ISR message is 268 bytes");

typedef uint64_t (*swd_plugin_init_fn)(swd_plugin_ctx_t *ctx);

typedef struct swd_plugin_entry {
    const char *name;
    swd_plugin_init_fn init;
    swd_plugin_ctx_t *ctx;         /* written by swd_plugins_init */
} swd_plugin_entry_t;

/* Hardware-abstraction slots the registry calls. */
typedef void (*swd_hal_get_plugin_list_fn)(swd_plugin_entry_t **list, uint32_t *count);
typedef int (*swd_hal_get_vmarg_config_fn)(swd_card_info_t *card, uint32_t *config, char *errbuf, uint32_t size);

extern vtrace_hdl_t plugin_lib_vtrace;
void swd_plugin_library_vtrace_init(struct levm *loop, vtrace_hdl_t parent);

void swd_plugins_init(struct swd_hal_vft *hal, swd_card_info_t *card, swd_chassis_info_t *chassis, swd_cb_t *cb);
void swd_plugins_update_chassisinfo(swd_chassis_info_t *chassis);
void swd_plugins_role_notif(uint32_t role);
void swd_plugins_node_ip_notif(uint32_t ipv4);
void swd_plugins_notif_nodeid_ready(uint64_t nodeid);
void swd_plugins_cleanup(void);

/* True once every plug-in that has a context is ready (an entry whose init failed is left out of
 * the count); sticky. swd_are_all_plugins_ready answers without recounting. */
bool swd_check_for_all_plugins_ready(void);
bool swd_are_all_plugins_ready(void);

void swd_plugins_start_isr_handler_thread(void);
bool swd_check_plugins_isr_hdlr_init_done(void);

void swd_plugins_notif_slice_isr_event(const swd_plugin_isr_event_t *event);
void swd_plugins_notif_fabric_isr_event(const swd_plugin_isr_event_t *event);
void swd_plugins_notif_host_isr_event(const swd_plugin_host_event_t *event);
void swd_plugins_notif_ft_isr_event(const swd_plugin_isr_event_t *event);
void swd_plugins_notif_psu_isr_event(const swd_plugin_isr_event_t *event);

void swd_plugin_set_slice_hmon_enable_mask(swd_plugin_ctx_t *ctx, uint32_t mask);
void swd_plugin_set_fabric_hmon_enable_mask(swd_plugin_ctx_t *ctx, uint32_t mask);

const char *swd_plugin_get_isr_type_str(uint32_t type);
const char *swd_plugin_get_slice_isr_event_str(uint32_t event);
const char *swd_plugin_get_fabric_isr_event_str(uint32_t event);
const char *swd_plugin_get_host_isr_event_str(uint32_t event);
const char *swd_plugin_get_ft_isr_event_str(uint32_t event);
const char *swd_plugin_get_psu_isr_event_str(uint32_t event);

/* Stops the ISR threads (waiting for a handler in progress), closes and unlinks their queues,
 * frees the contexts and forgets the list: the state of a freshly loaded library. For tests and
 * an orderly unload; the daemon itself never calls it. */
void swd_plugins_reset(void);

#ifdef __cplusplus
}
#endif
#endif
