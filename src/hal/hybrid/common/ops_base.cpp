// Trace buffers of the card operations, the control block the line-card operations read, and the
// reason text every operation writes.
#include <cstdarg>
#include <cstdio>

#include "pqx7k_card_ops.h"

namespace pqx7k::ops {

void reason(char *buf, uint32_t size, const char *fmt, ...) {
    if (!buf || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

} // namespace pqx7k::ops

extern "C" {

swd_cb_t *hal_swd_cb;
pqx7k_card_ops_traces_t pqx7k_card_ops_traces;

void pqx7k_card_ops_open_trace(vtrace_hdl_t *h, const char *name, uint32_t size, uint32_t points,
                               const char *build_id, vtrace_hdl_t parent) {
    if (!*h) vtrace_open_internal(h, name, size, points, "src/hal", build_id, parent);
}

} // extern "C"
