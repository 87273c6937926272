// What the sources of the common part share: trace helpers, register access of I/O FPGA
// instance 0, board lists.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "pqx7k_hal_common.h"
#include "swd_hal_shared.h"
#include "vtrace.h"

namespace pqx7k {

constexpr uint32_t TP = 1;

template <typename... A> void trace_main(const char *fmt, A... a) { vtrace_line(pqx7k_hal_vtrace_main, TP, fmt, a...); }
template <typename... A> void trace_idprom(const char *fmt, A... a) { vtrace_line(pqx7k_hal_vtrace_idprom, TP, fmt, a...); }
template <typename... A> void trace_sensor(const char *fmt, A... a) { vtrace_line(pqx7k_hal_vtrace_sensor, TP, fmt, a...); }

using swd_hal_shared::set_reason;

// 32-bit register access (instance 0 unless given); 0 or the access library's error code.
int reg_rd(uint32_t off, uint32_t *v, uint8_t inst = 0);
int reg_wr(uint32_t off, uint32_t v, uint8_t inst = 0);

struct BoardRange {
    uint32_t lo, hi;
};
// True when board is one of the listed boards or ranges (a single board is {b, b}).
bool board_in(uint32_t board, std::initializer_list<BoardRange> list);

// I/O FPGA registers this part uses.
enum : uint32_t {
    R_REVISION = 0x00, R_FPGA_ID = 0x04, R_BOOTLDR_VER = 0x10, R_ME_VER = 0x20, R_RESET_LATCH = 0x2C,
    R_FAULT_INJ_CFG = 0x34, R_VMARG_CFG = 0x3C, R_POWER_DEBUG = 0x50, R_SPI_BOOT_CTRL = 0x68, R_RESET_REASON = 0x88,
    R_FPGA_RSU_STATUS = 0x8C, R_SB_IMAGE_VALID = 0xD8,
};

} // namespace pqx7k
