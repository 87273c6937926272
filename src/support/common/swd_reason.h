// Writes a one-line reason into a caller's buffer; a NULL or empty buffer takes nothing.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace swd_support {

inline void put_reason(char *reason, uint32_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
inline void put_reason(char *reason, uint32_t size, const char *fmt, ...) {
    if (!reason || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, size, fmt, ap);
    va_end(ap);
}

} // namespace swd_support
