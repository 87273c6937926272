// The seam to the build's interrupt handling (enabling, the per-instance loops, the polling
// round), one set of operations per system size; slots 1, 2 and 21 dispatch to it by board type.
// The syslog wrappers the handlers emit with, the register helpers and the one way every
// interrupt source register set is walked are here too.
#pragma once

#include <cstdint>

#include "halvorn_hal.h"
#include "halvorn_internal.h"

extern "C" {
// Exported by the build (the handlers' own names).
extern uint8_t int_debug_state;
void swd_get_bit_mask(uint32_t reg, uint32_t *value, uint8_t inst);
int swd_write_iofpga_intr_reg(uint32_t reg, uint8_t inst, uint32_t value);
int two_RU_enable_interrupt(swd_card_info_t *card, uint32_t inst, char *errbuf, uint32_t size);
int one_RU_enable_interrupt(uint32_t board_type, uint32_t inst, char *errbuf, uint32_t size);
int halvorn_interrupt_hdlr(swd_card_info_t *card, uint32_t inst, char *errbuf, uint32_t size);
int one_RU_interrupt_hdlr(swd_card_info_t *card, int inst, char *errbuf, uint32_t size);
int halvorn_hal_base_mezz_interrupt_handler(swd_card_info_t *card, uint32_t inst);
void one_RU_interrupt_polling_hdlr(swd_card_info_t *card);
void halvorn_interrupt_polling_hdlr(swd_card_info_t *card);
int halvorn_set_slice_pwr_glitch(uint32_t slice, bool on, char *errbuf, uint32_t size);

// External alarm contacts: the configuration kept in step with the management agent.
int swd_halvorn_ext_alm_mgmtdb_init(void);
int swd_halvorn_ext_alm_validate_init(void);

// One (register, value) pair of an interrupt-enable table.
typedef struct halvorn_intr_en {
    uint32_t reg;
    uint32_t val;
} halvorn_intr_en_t;
extern halvorn_intr_en_t cmn_interrupt_cpu_enable_writes[];
extern uint32_t cpu_cmn_int_en_tbl_size;
extern halvorn_intr_en_t halvorn_fmly_interrupt_base_enable_writes[];
extern uint32_t hv_base_int_en_tbl_size;
extern halvorn_intr_en_t halvorn_fmly_interrupt_mezz_enable_writes[];
extern uint32_t hv_mezz_int_en_tbl_size;
extern halvorn_intr_en_t lumbo_interrupt_enable_writes[];
extern uint32_t lumbo_int_en_tbl_size;
extern halvorn_intr_en_t tovi_interrupt_enable_writes[];
extern uint32_t tovi_int_en_tbl_size;
extern halvorn_intr_en_t daxel_fmly_interrupt_enable_writes[];
extern uint32_t dx_base_int_en_tbl_size;
extern halvorn_intr_en_t amberholt_interrupt_enable_writes[];
extern uint32_t amberholt_int_en_tbl_size;
extern halvorn_intr_en_t greyholm_interrupt_enable_writes[];
extern uint32_t greyholm_int_en_tbl_size;
extern halvorn_intr_en_t mirrow_fmly_interrupt_enable_writes[];
extern uint32_t mirrow_base_int_en_tbl_size;
}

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

// The board's name in messages: "CPU", "MB", "DC".
const char *board_name(uint8_t inst);
// CPU error names by bit ("Invalid CPU Err" for others).
const char *cpu_error_name(uint32_t bit);
inline bool debug() { return __atomic_load_n(&int_debug_state, __ATOMIC_RELAXED) != 0; }
// Board types 0x60020100/0x60020101 of hardware version 0.0 to 0.3: bit 0x20 of 0x150 stays clear.
bool early_hw(const swd_card_info_t *card);

// What a source's action asks of the walk after one bit.
enum class Act {
    ack,  // acknowledge the bit (remaining bits to the source) and enable it again
    skip, // nothing: neither acknowledged nor enabled again
    stop, // the source's handling ends here (its action restored the mask)
};
// One interrupt source register set.
struct Source {
    uint8_t inst;
    uint32_t src, mask;
    uint32_t mirror = 0;        // debug mirror written with the acknowledgement; 0: none
    uint32_t ack_first = 0;     // written with the remaining bits before the source (top sets: 0x108)
    bool ack_src = true;        // the source itself takes the acknowledgement
    bool mirror_first = false;  // the mirror before the source
    bool reenable = true;       // the mask regains each handled bit
    uint32_t reenable_bits = ~0u; // ... of these (a bit the board never enables stays masked)
};
// Walks the pending bits lowest first: the mask is written first (mask value given), then each
// bit's action runs and the walk acknowledges and re-enables as the action says.
template <typename F> void walk(const Source &s, uint32_t pending, uint32_t mask, F action) {
    swd_write_iofpga_intr_reg(s.mask, s.inst, mask);
    for (uint32_t left = pending; left;) {
        const uint32_t m = left & (~left + 1);
        left &= ~m;
        const Act a = action(m, uint32_t(__builtin_ctz(m)));
        if (a == Act::stop) return;
        if (a == Act::skip) continue;
        if (s.mirror_first && s.mirror && debug()) swd_write_iofpga_intr_reg(s.mirror, s.inst, left);
        if (s.ack_first) swd_write_iofpga_intr_reg(s.ack_first, s.inst, left);
        if (s.ack_src) swd_write_iofpga_intr_reg(s.src, s.inst, left);
        if (!s.mirror_first && s.mirror && debug()) swd_write_iofpga_intr_reg(s.mirror, s.inst, left);
        if (s.reenable) {
            mask |= m & s.reenable_bits;
            swd_write_iofpga_intr_reg(s.mask, s.inst, mask);
        }
    }
}
// The source register read as every handler reads it (a failed read: no pending bits).
inline uint32_t read_source(uint32_t reg, uint8_t inst) {
    uint32_t v = 0;
    swd_get_bit_mask(reg, &v, inst);
    return v;
}

// Plug-in event senders: text may be NULL (empty).
void send_slice_event(uint32_t event, uint32_t slice, const char *text);
void send_fabric_event(uint32_t event, uint32_t dev, const char *text);
void send_host_event(uint32_t event, const char *text);
void send_ft_event(uint32_t event, uint32_t fan, const char *text);
void send_psu_event(uint32_t event, uint32_t psu, const char *text);

// Blocks on the instance's interrupt descriptor and runs handle() per interrupt count; returns
// when the descriptor ends or fails (reported), with what the last read returned.
int board_loop(uint8_t inst, void (*handle)(swd_card_info_t *, uint8_t, uint32_t), swd_card_info_t *card);

// The CPU board (either system size).
void enable_cpu_board(char *errbuf, uint32_t size);
void cpu_board_irq(swd_card_info_t *card, uint8_t inst, uint32_t count);
int cpu_board_loop(swd_card_info_t *card);
int trz_window();
// The 2RU base and mezzanine boards; the 1RU base board.
void base_mezz_irq(swd_card_info_t *card, uint8_t inst, uint32_t count);
void one_ru_base_irq(swd_card_info_t *card, uint8_t inst, uint32_t count);

// External alarm pins: a copy of one pin's configuration, taken under the table's lock.
struct AlarmPin {
    uint8_t pin;
    uint8_t severity;
    char desc[80];
    uint8_t configured;
};
AlarmPin alarm_pin(uint32_t pin);

} // namespace halvorn::irq
