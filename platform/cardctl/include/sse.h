/*
 * Card-control library (stand-in): one command with its record to the card controller, carried
 * by the controller's device "/dev/klm_sse" (opened through the path seam, so the simulation's
 * card controller answers it). The record's layout belongs to the command.
 */
#ifndef SSE_H
#define SSE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSE_DEV "/dev/klm_sse"
/* The device request that carries a command (the sensor request 1341 is the driver's own). */
#define SSE_CALL_REQ 0x5353u

typedef struct sse_call_req {
    uint32_t command;
    uint32_t pad;
    void *record;
} sse_call_req_t;

/* 0, or an errno value: the device cannot be opened, or the controller refused the command. */
int sse_call(uint32_t command, void *record);

#ifdef __cplusplus
}
#endif
#endif
