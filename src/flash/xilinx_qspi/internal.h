// Shared inside the library: trace points, the window, the map in force and the flash identity.
#pragma once

#include <cstdint>

#include "xilinx_qspi.h"

namespace xq {

enum : uint32_t { TP_REG = 1, TP_INIT, TP_DISC, TP_MAP, TP_VER, TP_PWM, TP_XFER, TP_CMD, TP_READ, TP_MPA, TP_ID, TP_LOOP, TP_OPS };
constexpr uint32_t kTracePoints = 211;

constexpr uint32_t kIdSpansion = 0x4D190201, kIdSpansion512 = 0x31528000, kIdMicron = 0x1019BA20,
                   kIdMacronix = 0xC23C25C2, kIdMicronMpa = 0x20BB1910;

template <typename... A> void trace(uint32_t tp, const char *fmt, A... a) { vtrace_line(xlnx_spi_lib_vtrace, tp, fmt, a...); }

struct State {
    volatile void *win = nullptr;
    uint64_t win_size = 0;
    int uio_fd = -1;
    xlnx_qspi_map_t map;
    uint32_t id[2] = {0, 0};
    uint32_t page_size = 256;
    uint8_t id_bytes[4] = {0, 0, 0, 0};
    uint32_t sector_size = 0x10000, sector_count = 0, flash_size = 0;
};
extern State g;

// Aligned 32-bit access inside the window; 6 with no window or outside it.
int rd(uint32_t off, uint32_t *v);
int wr(uint32_t off, uint32_t v);

// The data RAMs of either controller (the MPA one is a FIFO, first byte highest).
void wr_ram(const uint8_t *data, uint32_t n, bool mpa);
void rd_ram(uint8_t *buf, uint32_t n, bool mpa);
uint32_t page();

// Commands the opcode tables do not list (Micron flag status 0x70 and its clear 0x50), sent with
// the transfer settings of a listed opcode of the same shape ("like"): 0 or the failure.
int reg_read_like(uint8_t op, uint8_t like, uint8_t *out);
int command_like(uint8_t op, uint8_t like);
int mpa_reg_read_like(uint8_t op, uint8_t like, uint8_t *out);
int mpa_command_like(uint8_t op, uint8_t like);

// One bulk operation: kind is the progress type (PROGRAM, ERASE, FLASH_READ); cb may be null.
// blank_check: an erase reads its sectors back (an erase followed by a program that is read back
// needs no blank check of its own).
struct Bulk {
    bool mpa;
    uint32_t kind;
    uint32_t offset, length;
    uint8_t *rdata;
    const uint8_t *wdata;
    swd_flash_progress_cb cb;
    void *ctx;
    bool blank_check;
};
int bulk(const Bulk &b);

} // namespace xq
