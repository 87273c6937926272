// Shared inside the library: trace points, the window, the map in force and the flash identity.
#pragma once

#include <cstdint>

#include "xilinx_qspi.h"

namespace xq {

enum : uint32_t { TP_REG = 1, TP_INIT, TP_DISC, TP_MAP, TP_VER, TP_PWM, TP_XFER, TP_CMD, TP_READ };
constexpr uint32_t kTracePoints = 32;

template <typename... A> void trace(uint32_t tp, const char *fmt, A... a) { vtrace_line(xlnx_spi_lib_vtrace, tp, fmt, a...); }

struct State {
    volatile void *win = nullptr;
    uint64_t win_size = 0;
    int uio_fd = -1;
    xlnx_qspi_map_t map;
    uint32_t id[2] = {0, 0};
    uint32_t page_size = 256;
};
extern State g;

// Aligned 32-bit access inside the window; 6 with no window or outside it.
int rd(uint32_t off, uint32_t *v);
int wr(uint32_t off, uint32_t v);

} // namespace xq
