/*
 * FPD driver library stand-in: the part of the field-programmable-device driver the upgrade
 * engine calls while an upgrade runs. The driver keeps an upgrade's deadline; an engine that
 * needs longer asks it to move the deadline on.
 *
 * Tests script the driver's answers (fpd_drv_stub_*): each call takes the next scripted answer,
 * 0 once the script is used up, and every call is counted.
 */
#ifndef FPD_DRV_H
#define FPD_DRV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FPD_DRV_EAGAIN 11 /* the driver cannot take the request now: try again */

/* Moves the upgrade's deadline of the driver context on by seconds (twice given, as the driver's
 * two timers take it). 0 done, FPD_DRV_EAGAIN try again, 22 no context. */
int fpd_drv_extend_timeout(void *drv_ctx, uint32_t seconds, uint32_t grace_seconds);

/* ---- Controls for tests ---- */
/* The next n calls answer codes[0..n-1] (copied; at most 64), then 0 again. */
void fpd_drv_stub_script_extend(const int *codes, size_t n);
/* Calls since the last script or reset; the seconds of the last call. */
unsigned fpd_drv_stub_extend_calls(void);
uint32_t fpd_drv_stub_last_extend_seconds(void);
void fpd_drv_stub_reset(void);

#ifdef __cplusplus
}
#endif
#endif
