// The seam to the build's interrupt handling (enabling, the per-instance loops, the polling
// round), one set of operations per system size; slots 1, 2 and 21 dispatch to it by board type.
// The syslog wrappers the handlers emit with are here too.
#pragma once

#include <cstdint>

#include "halvorn_hal.h"

namespace halvorn::irq {

struct Ops {
    int (*enable)(swd_card_info_t *card, uint32_t inst, char *errbuf, uint32_t size); // 0, or a failure
    int (*loop)(swd_card_info_t *card, uint32_t inst, char *errbuf, uint32_t size);   // returns when it ends
    int (*poll)(swd_card_info_t *card);                                               // one round
};
const Ops &ops_2ru();
const Ops &ops_1ru();

// The handlers' syslog messages (severity as the records say). Texts are the caller's.
void emit_cpu_board_intr(const char *a, const char *b);
void emit_cpu_err_intr(const char *detail);
void emit_cpu_interrupt(const char *detail);
void emit_iofpga_board_shut(const char *board, const char *detail);
void emit_iofpga_ext_alarm(const char *board, const char *detail);
void emit_iofpga_green_mode_pwr_updt(const char *board, const char *detail);
void emit_iofpga_interrupt(const char *board, const char *detail);
void emit_iofpga_pwr_glitch(const char *board, const char *detail);
void emit_seu_error(const char *board, const char *detail);

} // namespace halvorn::irq
