/*
 * The daemon's trace buffers: a table of {name, size, handle} rows ended by a row with a NULL
 * name. The handles are declared in swd_records.h.
 */
#ifndef SWD_TRACE_H
#define SWD_TRACE_H

#include <stddef.h>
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

/* A text a peer sent, as a trace line (or a text built for one) may show it: at most max bytes
 * of text, which need not be terminated within them, with every control character written out
 * (\n, \r, \t, \xNN) so that the text cannot end the line or start one of its own. Cut at a
 * whole character or escape to fit size bytes with the terminator. Returns buf: "" for a NULL
 * text, NULL only for a NULL or empty buf. */
const char *swd_trace_text(const char *text, size_t max, char *buf, size_t size);
/* Room for the escaped form of a text of n bytes and its terminator. */
#define SWD_TRACE_TEXT_ROOM(n) (4u * (n) + 1u)

#ifdef __cplusplus
}
#endif
#endif
