/*
 * The daemon's trace buffers: a table of {name, size, handle} rows ended by a row with a NULL
 * name. The handles are declared in swd_records.h.
 */
#ifndef SWD_TRACE_H
#define SWD_TRACE_H

#include <stdint.h>

#include "vtrace.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SWD_TRACE_BUFFER_COUNT 23u
/* Trace points of the daemon: every call site has its own number below this. */
#define SWD_TRACE_POINT_COUNT 1242u
#define SWD_TRACE_COMPONENT_PATH "./ferrowel/dc_common_pkg/drivers/slotwarden/prog_slotwarden"

typedef struct swd_trace_buffer_entry {
    const char *name;
    uint32_t size;
    vtrace_hdl_t *handle;
} swd_trace_buffer_entry_t;

extern swd_trace_buffer_entry_t swd_trace_buffer_table[SWD_TRACE_BUFFER_COUNT + 1];
/* The 32-hex-digit identifier of this build's trace format. */
extern const char swd_trace_build_id[33];

/* Sets the trace process name and opens every buffer in table order. 0, or 14 at the first buffer
 * that cannot be opened (named on standard error); the buffers opened before it stay open. */
int swd_create_trace_buffers(void);
/* Lets each buffer's configuration be changed at run time through loop. */
void swd_enable_trace_config(struct levm *loop);
/* Dumps every buffer (before a fatal exit and before answering a shutdown). */
void swd_dump_trace_buffers(void);

#ifdef __cplusplus
}
#endif
#endif
