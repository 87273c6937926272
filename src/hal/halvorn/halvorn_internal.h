// What the sources of the fixed build share: trace helpers, register access, the board table and
// the one rule for which I/O FPGA instances a board has.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "halvorn_hal.h"
#include "swd_hal_shared.h"
#include "vtrace.h"

namespace halvorn {

constexpr uint32_t TP = 1;

template <typename... A> void trace_main(const char *fmt, A... a) { vtrace_line(swd_halvorn_vtrace_main, TP, fmt, a...); }
template <typename... A> void trace_idprom(const char *fmt, A... a) { vtrace_line(swd_halvorn_vtrace_idprom, TP, fmt, a...); }
template <typename... A> void trace_mgbl(const char *fmt, A... a) { vtrace_line(swd_halvorn_vtrace_mgbl, TP, fmt, a...); }
template <typename... A> void trace_isr(const char *fmt, A... a) { vtrace_line(swd_halvorn_vtrace_isr, TP, fmt, a...); }

using swd_hal_shared::set_reason;

// 32-bit register access; 0 or the access library's error code.
int reg_rd(uint32_t off, uint32_t *v, uint8_t inst = 0);
int reg_wr(uint32_t off, uint32_t v, uint8_t inst = 0);

// I/O FPGA instances of the family.
enum : uint8_t { CPU_INST = 0, BASE_INST = 1, MEZZ_INST = 2, TRZ_INST = 3 };
const char *inst_name(uint8_t inst); // "CPU_IOFPGA_INST", "BASE_IOFPGA_INST", ...

// Registers of the CPU I/O FPGA (instance 0) and of the board instances.
enum : uint32_t {
    R_REVISION = 0x00, R_FPGA_ID = 0x04, R_BOOTLDR_VER = 0x10, R_ME_VER = 0x20, R_SCR_REG_6 = 0x24,
    R_SCR_REG_7 = 0x28, R_LAST_RESET_REASON = 0x2C, R_FAULT_INJ_CFG = 0x34, R_BIOS_CONTROL = 0x68,
    R_RESET_CAUSE = 0x88, R_FPGA_RSU_STS = 0x8C, R_RST_CAUSE = 0x90, R_TRZ_RESET = 0x84,
};

enum class System { unknown, ru1, ru2 };

// One row of the family's board table.
struct Board {
    uint32_t type;
    System system;
    uint8_t slices;      // slice power domains registered
    uint8_t group;       // slot 62
    bool bootldr_gate;   // the running boot-loader version gate applies
};
// The row of a board type; NULL for a code the family does not know.
const Board *board_of(uint32_t board_type);
bool is_2ru(uint32_t board_type);
bool is_1ru(uint32_t board_type);

// The I/O FPGA instances a board has, in order: the CPU and base boards always, the mezzanine on
// 2RU boards; a board type not known yet (0 before the IDPROM is read) or not of the family is
// taken as the larger system, so nothing that may be there is skipped. Instance 3, the
// trust-anchor window, is never a board instance. Every loop over instances goes through this.
struct Instances {
    uint8_t list[3];
    uint8_t count;
    const uint8_t *begin() const { return list; }
    const uint8_t *end() const { return list + count; }
};
Instances board_instances(uint32_t board_type);

// True when id is one of the CPU I/O FPGA ids of the larger product line (card flag 0x40).
bool fpga_id_flag40(uint32_t id);

} // namespace halvorn
