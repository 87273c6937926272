// Shared inside the library: its trace points, the instance records and the waits.
#pragma once

#include <cstdint>

#include "altera_epcs.h"

namespace alt_epcs {

enum : uint32_t {
    TP_REG = 1, TP_ENGINE, TP_WAIT, TP_INIT, TP_MAP, TP_ID, TP_STATUS, TP_ERASE, TP_WRITE, TP_READ,
    TP_PROGRESS, TP_PROTECT, TP_FIXUP, TP_CORRECT, TP_MARK,
};
constexpr uint32_t kTracePoints = 74;
static_assert(TP_MARK < kTracePoints, "trace points of the ring");

template <typename... A> void trace(uint32_t tp, const char *fmt, A... a) { vtrace_line(altera_spi_lib_vtrace, tp, fmt, a...); }

extern alt_epcs_inst_t g_inst[ALT_EPCS_INSTANCES];

} // namespace alt_epcs
