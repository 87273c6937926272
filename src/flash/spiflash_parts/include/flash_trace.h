/*
 * Trace-ring entry shared by the flash libraries: each opens its own named ring once, under the
 * daemon's "spilib_main" ring, and lets the ring be configured through the daemon's event loop.
 * Include only from libraries that link vtrace.
 */
#ifndef FLASH_TRACE_H
#define FLASH_TRACE_H

#include <stdint.h>

#include "vtrace.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the ring into *hdl unless it is open already; returns 0 or the trace library's errno. */
static inline int swd_flash_vtrace_open(vtrace_hdl_t *hdl, const char *ring_name, uint32_t size_bytes,
                                        uint32_t trace_points, const char *component_path, const char *build_id,
                                        struct levm *loop, vtrace_hdl_t parent) {
    if (hdl == NULL)
        return 22;
    if (*hdl != NULL)
        return 0;
    int rc = vtrace_open_internal(hdl, ring_name, size_bytes, trace_points, component_path, build_id, parent);
    if (rc != 0)
        return rc;
    return vtrace_enable_configuration(*hdl, loop);
}

#ifdef __cplusplus
}
#endif

#endif
