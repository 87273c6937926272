/*
 * Process-manager client stand-in. The process manager starts every managed process with its
 * restart count; here the launcher passes it in the environment variable PM_PROC_RESPAWN_COUNT
 * (a decimal number; anything else counts as 0, the first start after boot).
 */
#ifndef PM_H
#define PM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PM_RESPAWN_ENV "PM_PROC_RESPAWN_COUNT"

/* Restart count of this process, set when the library is loaded. */
extern uint32_t __proc_total_respawn;

/* Re-reads the environment (tests, and processes that change it before the client starts).
 * Returns the new count. */
uint32_t pm_reload_respawn_count(void);

#ifdef __cplusplus
}
#endif
#endif
