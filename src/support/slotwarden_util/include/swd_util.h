/*
 * Daemon utilities: thread naming, time of day, the shell-command runner with a reason text, MAC
 * address derivation and printing, the names of event, reason and card-event codes, the sensor
 * device lock lookup, the platform family from the kernel command line, and the power-domain
 * table kept in every card record.
 *
 * Every function may be called from any thread. Texts returned from a buffer of the library are
 * per calling thread: valid until that thread's next call of the same function.
 */
#ifndef SWD_UTIL_H
#define SWD_UTIL_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "swd_records.h"
#include "vtrace.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's trace buffer "swd_vtrace_util", opened by swd_util_library_vtrace_init. */
extern vtrace_hdl_t slotwarden_vtrace_util;
void swd_util_library_vtrace_init(struct levm *loop, vtrace_hdl_t parent);

/* Names the calling thread: at most 15 characters reach the system unchanged; the trace
 * registration gets the same text with blanks and tabs turned into dashes. */
void swd_set_thread_name(const char *name);
/* Time of day in whole seconds. */
time_t swd_get_time(void);

/* Formats and runs one shell command. 0 on success (reason untouched); -1 with a reason when the
 * command does not fit in 255 characters (it is never cut and run), cannot be started, was killed
 * by a signal or exited non-zero. Words not composed by the caller go in shell-quoted
 * (swd_shell_quote). */
#define SWD_SHELL_LINE_MAX 256
int swd_run_shell_cmd(char *reason, uint32_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* MAC addresses: 6 bytes, first octet first; as a number the first octet sits in bits 47..40. */
/* Base MAC derived from a serial number (large block: shift 12, else 8; mask 0xfeffffffff00). */
void swd_generate_base_mac_address(uint8_t mac[6], const char *serial, bool large_block);
/* end = base + count - 1 within 48 bits (count 0 gives base). */
void swd_calculate_end_mac_addr(const uint8_t base[6], uint16_t count, uint8_t end[6]);
/* "xx:xx:xx:xx:xx:xx" into buf; what snprintf returned, -1 for a NULL argument. */
int swd_ether_sprintf(const uint8_t mac[6], char *buf, size_t size);

const char *swd_get_event_name_str(uint32_t event);
const char *swd_get_event_reason_str(uint32_t reason);
/* An undefined code gives "undefined (%d)" in a buffer of the calling thread. */
const char *swd_get_card_event_str(uint32_t event);

/* Node of the sensor devices' path-lock tree (the control block's devobj_path_lock_tree): heads
 * of different hardware models chain through left, nodes of one model through right. */
typedef struct swd_path_lock_node {
    uint32_t ctrl_reg;
    pthread_mutex_t *lock;
    uint8_t head;
    uint16_t hw_model;
    struct swd_path_lock_node *left;
    struct swd_path_lock_node *right;
} swd_path_lock_node_t;
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
SWD_STATIC_ASSERT(sizeof(swd_path_lock_node_t) == 40, "path-lock node is 40 bytes");
#endif
/* The lock of the first group whose model matches, else of the first node with that control
 * address; else a new mutex the caller owns. NULL for a NULL block, an empty tree or no memory. */
pthread_mutex_t *swd_get_mutex_by_hw_or_address(uint16_t hw_model, uint32_t ctrl_addr, swd_cb_t *cb);

/* Platform family from the kernel command line's "platform=" word. */
enum { SWD_PLATFORM_UNKNOWN = 0, SWD_PLATFORM_BRENIK = 1, SWD_PLATFORM_HALVORN = 2 };
int swd_get_platform_type(void);

/* Power-domain table. Indexes above 9 change nothing; the state query gives SWD_PWRDM_INVALID
 * and the description "none" for them. States are read and written atomically; descriptions are
 * replaced and read under a lock, so a reader never sees half of one. */
void swd_init_pwrdm_info(swd_pwrdm_info_t *info, uint32_t index, const char *name, int32_t state);
/* A NULL text keeps the old description. */
void swd_set_pwrdm_state(swd_pwrdm_info_t *info, uint32_t index, int32_t state, const char *failure);
int32_t swd_get_pwrdm_state(const swd_pwrdm_info_t *info, uint32_t index);
/* A consistent copy of the description, in a small ring of buffers of the calling thread (up to
 * four results may be used together). */
const char *swd_get_pwrdm_failure_desc(const swd_pwrdm_info_t *info, uint32_t index);
/* The same into a caller buffer; 0, or EINVAL. */
int swd_copy_pwrdm_failure_desc(const swd_pwrdm_info_t *info, uint32_t index, char *buf, size_t size);

#ifdef __cplusplus
}
#endif
#endif
