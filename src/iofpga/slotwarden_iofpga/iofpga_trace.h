// Trace points of the library's buffer "iofpga_lib_vtrace" (24 in all).
#pragma once

#include "iofpga_lib.h"

enum iofpga_tp : uint32_t {
    TP_PSU_ACCESS = 0,
    TP_PSU_UNEXPECTED,
    TP_BAD_OFFSET,
    TP_INST,
    TP_MAP_FAIL,
    TP_INIT_FAIL,
    TP_INIT_OK,
    TP_NOT_DONE,
    TP_MENDORO,
    TP_CHECK,
    TP_RESET,
    TP_RESET_ERR,
    TP_SLICE,
    TP_SLICE_ERR,
    TP_FAULT_INJ,
    TP_COUNT_
};
// TP_COUNT_ follows the last id, so it equals the number of trace points, 15 here; a new id must
// go above it to be counted by this check.
static_assert(TP_COUNT_ <= IOFPGA_LIB_VTRACE_TPS, "trace points fit the buffer's count");

#define IOFPGA_TRACE(tp, ...) vtrace_line(iofpga_lib_vtrace, (tp), __VA_ARGS__)
