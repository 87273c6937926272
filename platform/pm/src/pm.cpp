#include "pm.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

extern "C" {
uint32_t __proc_total_respawn = 0;

uint32_t pm_reload_respawn_count(void) {
    const char *v = getenv(PM_RESPAWN_ENV);
    uint32_t n = 0;
    if (v && *v) {
        const char *end = v + strlen(v);
        auto [p, ec] = std::from_chars(v, end, n);
        if (ec != std::errc() || p != end) n = 0;
    }
    __atomic_store_n(&__proc_total_respawn, n, __ATOMIC_RELEASE);
    return n;
}
}

namespace {
[[maybe_unused]] const uint32_t loaded = pm_reload_respawn_count();
}
