// What every interrupt of the build shares: the register helpers, the enable tables and the
// enabling of both system sizes, the per-instance loop on the interrupt descriptor, the plug-in
// event senders, and the operations slots 1, 2 and 21 reach.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "halvorn_irq.h"

extern "C" {

// Programs the boards' interrupt registers from tables of register and value, then turns each full
// read of an instance's descriptor into one handler call. ops_2ru and ops_1ru hand out the entry
// points through thin adapters. Enabling picks a table by instance and board type and sends it
// through write_table, while the loops end in board_loop with the handler of that board. During
// enabling, 22 means a wrong instance; an unfit board type or a failed register write is put into
// errbuf while the answer stays 0.
uint8_t int_debug_state = 1;

// Written top to bottom. After the 0 for the top source register, each value equals the VALID
// constant the CPU handlers use for the same mask register: 0x104 gets 0x1D88 and 0x15C gets
// 0x1FFF. A bit added on one side must be added on the other, or a handler's next mask write drops
// it.
halvorn_intr_en_t cmn_interrupt_cpu_enable_writes[] = {{0x100, 0x0}, {0x104, 0x1D88}, {0x140, 0xE},  {0x164, 0x7F},
                                                       {0x184, 0x1}, {0x17C, 0x7},    {0x174, 0x7},  {0x15C, 0x1FFF}};
// Number of pairs, not bytes (8 here). It is exported because a source file that sees the array
// without its bound cannot take sizeof of it.
uint32_t cpu_cmn_int_en_tbl_size = sizeof cmn_interrupt_cpu_enable_writes / sizeof(halvorn_intr_en_t);
// The poll later uses 0x15C, 0x178 and 0x150 for glitch detection. Neither this table nor the MEZZ
// one sets bit 0x800 in 0x150, so detection starts off although the enable bits are set;
// set_detect turns it on when the host starts.
halvorn_intr_en_t halvorn_fmly_interrupt_base_enable_writes[] = {{0x100, 0x0},       {0x140, 0x2388},    {0x164, 0x0},
                                                                 {0x15C, 0xFFFFFFFF}, {0x178, 0x7FFFFFF}, {0x170, 0xF},
                                                                 {0x150, 0x20}};
uint32_t hv_base_int_en_tbl_size = sizeof halvorn_fmly_interrupt_base_enable_writes / sizeof(halvorn_intr_en_t);
// Same registers in the same order as the base table; the values differ for 0x140, 0x170 and
// 0x150.
halvorn_intr_en_t halvorn_fmly_interrupt_mezz_enable_writes[] = {{0x100, 0x0},       {0x140, 0x308},     {0x164, 0x0},
                                                                 {0x15C, 0xFFFFFFFF}, {0x178, 0x7FFFFFF}, {0x170, 0x0},
                                                                 {0x150, 0x1A0}};
uint32_t hv_mezz_int_en_tbl_size = sizeof halvorn_fmly_interrupt_mezz_enable_writes / sizeof(halvorn_intr_en_t);
// The 1RU tables from here on all begin by writing 0 to 0x100. The order of the pairs is the order
// of the writes, so moving a pair changes what the hardware sees.
halvorn_intr_en_t lumbo_interrupt_enable_writes[] = {{0x100, 0x0}, {0x160, 0xD84},    {0x170, 0x0},   {0x194, 0x3F},
                                                     {0x19C, 0x100401}, {0x198, 0x200}, {0x164, 0x0}, {0x168, 0xF0}};
uint32_t lumbo_int_en_tbl_size = sizeof lumbo_interrupt_enable_writes / sizeof(halvorn_intr_en_t);
halvorn_intr_en_t tovi_interrupt_enable_writes[] = {{0x100, 0x0},  {0x160, 0x584}, {0x170, 0x0}, {0x194, 0x3F},
                                                    {0x19C, 0x0},  {0x198, 0x1FF}, {0x164, 0x0}};
uint32_t tovi_int_en_tbl_size = sizeof tovi_interrupt_enable_writes / sizeof(halvorn_intr_en_t);
halvorn_intr_en_t daxel_fmly_interrupt_enable_writes[] = {{0x100, 0x0},  {0x160, 0x180},      {0x170, 0x0},
                                                          {0x1A8, 0x0},  {0x194, 0x3F},       {0x198, 0x7FFFFFF},
                                                          {0x19C, 0x0},  {0x164, 0x0}};
uint32_t dx_base_int_en_tbl_size = sizeof daxel_fmly_interrupt_enable_writes / sizeof(halvorn_intr_en_t);
halvorn_intr_en_t amberholt_interrupt_enable_writes[] = {{0x100, 0x0},      {0x160, 0x584}, {0x170, 0x0}, {0x194, 0x3F},
                                                         {0x19C, 0x300403}, {0x198, 0x1FF}, {0x164, 0x0}};
uint32_t amberholt_int_en_tbl_size = sizeof amberholt_interrupt_enable_writes / sizeof(halvorn_intr_en_t);
halvorn_intr_en_t greyholm_interrupt_enable_writes[] = {{0x100, 0x0},        {0x160, 0x584}, {0x170, 0x0}, {0x194, 0x3F},
                                                        {0x19C, 0x40F00C0F}, {0x198, 0x3FF}, {0x164, 0x0}};
uint32_t greyholm_int_en_tbl_size = sizeof greyholm_interrupt_enable_writes / sizeof(halvorn_intr_en_t);
// The address of this array also serves as a board test: one_RU_enable_interrupt compares against
// it to decide whether the external-alarm set-up runs. Giving one of its boards another table
// would drop that set-up too.
halvorn_intr_en_t mirrow_fmly_interrupt_enable_writes[] = {
    {0x100, 0x0}, {0x160, 0x980},     {0x170, 0x0}, {0x1A8, 0x0},  {0x194, 0x3F}, {0x198, 0x7FFFFFF},
    {0x19C, 0x0}, {0x164, 0x0},       {0x128, 0xF0}, {0x528, 0x0}, {0x168, 0xF0}};
uint32_t mirrow_base_int_en_tbl_size = sizeof mirrow_fmly_interrupt_enable_writes / sizeof(halvorn_intr_en_t);

} // extern "C"

namespace halvorn::irq {
namespace {

// Indexed by instance number, 0 to 2; board_name checks the range.
const char *const kBoardNames[] = {"CPU", "MB", "DC"};

// The 1RU base-board table of a board type; NULL for a type without one.
struct Table {
    const halvorn_intr_en_t *pairs;
    // Points at the exported count instead of holding a copy. Both members are null together, so a
    // check of pairs is enough before this is dereferenced.
    const uint32_t *len;
};
// Several board types share one table: 0x60020204 and 0x60020205 both get the greyholm pairs. A
// new 1RU board needs a case here, or its base interrupts are not enabled.
Table one_ru_table(uint32_t board) {
    switch (board) {
    case 0x60020103: case 0x60020104: case 0x60020105: case 0x60020108: case 0x60020109:
        return {lumbo_interrupt_enable_writes, &lumbo_int_en_tbl_size};
    case 0x60020106: case 0x60020208: case 0x6002020B: case 0x6002020D:
        return {tovi_interrupt_enable_writes, &tovi_int_en_tbl_size};
    case 0x60020200: case 0x60020201: return {daxel_fmly_interrupt_enable_writes, &dx_base_int_en_tbl_size};
    case 0x60020202: return {amberholt_interrupt_enable_writes, &amberholt_int_en_tbl_size};
    case 0x60020204: case 0x60020205: return {greyholm_interrupt_enable_writes, &greyholm_int_en_tbl_size};
    case 0x60020206: case 0x60020207: case 0x60020209: case 0x6002020A:
        return {mirrow_fmly_interrupt_enable_writes, &mirrow_base_int_en_tbl_size};
    // Board type 0, which stands for a missing card, ends here as well.
    default: return {nullptr, nullptr};
    }
}

// Writes the pairs in order; the index of the first failed write, or -1.
int write_table(const halvorn_intr_en_t *pairs, uint32_t n, uint8_t inst, uint32_t clear = 0) {
    // Stops at the first failure, so the pairs after it are not written. The bits in clear are
    // taken off the value on its way out and the table itself is not changed: with clear 0x20 the
    // MEZZ pair for 0x150 goes out as 0x180 instead of 0x1A0.
    for (uint32_t i = 0; i < n; i++)
        if (swd_write_iofpga_intr_reg(pairs[i].reg, inst, pairs[i].val & ~clear) != 0) return int(i);
    return -1;
}

int enable_2ru(swd_card_info_t *card, uint32_t inst, char *errbuf, uint32_t size) {
    return two_RU_enable_interrupt(card, inst, errbuf, size);
}
// The 1RU function wants the board type, not the card. A null card becomes type 0, which the CPU
// board ignores and the base board reports as unsupported.
int enable_1ru(swd_card_info_t *card, uint32_t inst, char *errbuf, uint32_t size) {
    return one_RU_enable_interrupt(card ? card->board_type : 0, inst, errbuf, size);
}
int loop_2ru(swd_card_info_t *card, uint32_t inst, char *errbuf, uint32_t size) {
    return halvorn_interrupt_hdlr(card, inst, errbuf, size);
}
int loop_1ru(swd_card_info_t *card, uint32_t inst, char *errbuf, uint32_t size) {
    return one_RU_interrupt_hdlr(card, int(inst), errbuf, size);
}
// The exported poll functions return nothing, so the adapter supplies the 0 that the Ops signature
// asks for.
int poll_2ru(swd_card_info_t *card) {
    halvorn_interrupt_polling_hdlr(card);
    return 0;
}
int poll_1ru(swd_card_info_t *card) {
    one_RU_interrupt_polling_hdlr(card);
    return 0;
}
// Initialised by position: enable, loop, poll. Enable and loop have the same signature, so
// swapping them would still compile.
const Ops k2ru{enable_2ru, loop_2ru, poll_2ru};
const Ops k1ru{enable_1ru, loop_1ru, poll_1ru};

void isr_event(void (*send)(const swd_plugin_isr_event_t *), uint32_t event, uint32_t inst, const char *text) {
    // Zeroed first, so a null text leaves an empty string. The event lives on this stack frame, so
    // the pointer given to send is good only until send returns.
    swd_plugin_isr_event_t ev{};
    ev.event = event;
    ev.instance = inst;
    // Going through "%s" keeps percent signs in the text from being read as a format; longer text
    // is cut to the field.
    if (text) snprintf(ev.text, sizeof ev.text, "%s", text);
    send(&ev);
}

} // namespace

// The tables are constants with static lifetime, so callers may keep the reference.
const Ops &ops_2ru() { return k2ru; }
const Ops &ops_1ru() { return k1ru; }

// Takes a mask with one bit set, not a bit index: 0x8 gives CPU_FIVR_FAULT, while 3 or a mix of
// bits gives the invalid text.
const char *cpu_error_name(uint32_t bit) {
    switch (bit) {
    case 0x1: return "CPU_ERROR_2";
    case 0x2: return "CPU_ERROR_1";
    case 0x4: return "CPU_ERROR_0";
    case 0x8: return "CPU_FIVR_FAULT";
    case 0x10: return "CPU_CATERROR";
    case 0x20: return "CPU_THERMAL_TRIP";
    case 0x40: return "CPU_VR_HOT_L";
    default: return "Invalid CPU Err";
    }
}

const char *board_name(uint8_t inst) { return inst < 3 ? kBoardNames[inst] : "TRZ"; }

// Early means one of two board types with a zero upper half and a lower half below 4 in
// hw_version: 0x00000003 counts, 0x00000004 and 0x00010002 do not. A null card is not early.
bool early_hw(const swd_card_info_t *card) {
    return card && (card->board_type == 0x60020100 || card->board_type == 0x60020101) && (card->hw_version >> 16) == 0 &&
           (card->hw_version & 0xFFFF) < 4;
}

void send_slice_event(uint32_t event, uint32_t slice, const char *text) {
    isr_event(swd_plugins_notif_slice_isr_event, event, slice, text);
}
void send_fabric_event(uint32_t event, uint32_t dev, const char *text) {
    isr_event(swd_plugins_notif_fabric_isr_event, event, dev, text);
}
// The host event has its own structure without an instance, which is why it does not go through
// isr_event.
void send_host_event(uint32_t event, const char *text) {
    swd_plugin_host_event_t ev{};
    ev.event = event;
    if (text) snprintf(ev.text, sizeof ev.text, "%s", text);
    swd_plugins_notif_host_isr_event(&ev);
}
void send_ft_event(uint32_t event, uint32_t fan, const char *text) {
    trace_isr("[HALVORN ISR]: Notifying Fan Plugin for event: %d fan instance: %d\n", int(event), int(fan));
    isr_event(swd_plugins_notif_ft_isr_event, event, fan, text);
}
void send_psu_event(uint32_t event, uint32_t psu, const char *text) {
    trace_isr("[HALVORN ISR]: Notifying PSU Plugin for event: %d PSU instance: %d\n", int(event), int(psu));
    isr_event(swd_plugins_notif_psu_isr_event, event, psu, text);
}

int board_loop(uint8_t inst, void (*handle)(swd_card_info_t *, uint8_t, uint32_t), swd_card_info_t *card) {
    // Read once, before the loop: a descriptor replaced in swd_cb later is not picked up by a
    // running loop.
    const int fd = swd_cb.iofpga_inst[inst].fd;
    for (;;) {
        uint32_t count = 0;
        const ssize_t n = read(fd, &count, sizeof count);
        // Only a complete 4-byte count is an interrupt. The handler runs on this thread, so the
        // next read waits until it has returned.
        if (n == ssize_t(sizeof count)) {
            handle(card, inst, count);
            continue;
        }
        // A signal is no reason to give up the board's interrupts.
        if (n < 0 && errno == EINTR) continue;
        char text[160];
        // errno is turned into text before the trace and the event below, since either call could
        // overwrite it.
        if (n < 0) snprintf(text, sizeof text, "interrupt device read failed: %s; interrupts of the board no longer handled", strerror(errno));
        else snprintf(text, sizeof text, "interrupt device read returned %d bytes; interrupts of the board no longer handled", int(n));
        trace_isr("[HALVORN ISR ERROR]: %s board: %s\n", board_name(inst), text);
        emit_iofpga_interrupt(board_name(inst), text);
        // The loop's one way out: -1 after a failed read, otherwise the short byte count, which is
        // 0 at end of file.
        return int(n);
    }
}

void enable_cpu_board(char *errbuf, uint32_t size) {
    trace_isr("[HALVORN ISR]: Enabling Interrupts for the CPU board\n");
    uint32_t prev = 0;
    // Must come before the table is written: the table puts 0x7F into this register and the old
    // value would be lost. A failed read or a 0 is passed over, and a reported value does not keep
    // the interrupts from being enabled.
    if (reg_rd(0x164, &prev, CPU_INST) == 0 && prev != 0) {
        char names[100];
        swd_hal_shared::join_bit_names(prev, cpu_error_name, names, sizeof names);
        set_reason(errbuf, size, "CPU Error Register shows previous error condition (0x%x): %s ", prev, names);
    }
    // The index of the failed pair lets the reason name the exact register and value.
    const int bad = write_table(cmn_interrupt_cpu_enable_writes, cpu_cmn_int_en_tbl_size, CPU_INST);
    if (bad >= 0) {
        set_reason(errbuf, size, "Failed to write reg:0x%x mask: 0x%x. for IOFPGA CPU board Tbl index# %d",
                   cmn_interrupt_cpu_enable_writes[bad].reg, cmn_interrupt_cpu_enable_writes[bad].val, bad);
        return;
    }
    trace_isr("[HALVORN ISR]: Interrupts enabled for the CPU board\n");
}

// Both system sizes use this loop, because instance 0 has the same handler in each.
int cpu_board_loop(swd_card_info_t *card) {
    trace_isr("[HALVORN ISR]: Entered CPU board   Interrupt thread now\n");
    return board_loop(CPU_INST, cpu_board_irq, card);
}

// The daemon starts a thread for every instance with a descriptor, the trust-anchor window's too:
// it has no board interrupts, and nothing to enable is no failure (which would end the daemon).
int trz_window() {
    trace_isr("[HALVORN ISR]: Instance %d is the trust-anchor window: no board interrupts to enable\n", int(TRZ_INST));
    return 0;
}

} // namespace halvorn::irq

using namespace halvorn;
using namespace halvorn::irq;

extern "C" {

// On a failed read *value keeps what it had, so the caller must set it beforehand. With a null
// value the register is still read and traced.
void swd_get_bit_mask(uint32_t reg, uint32_t *value, uint8_t inst) {
    uint32_t v = 0;
    if (reg_rd(reg, &v, inst) != 0) {
        trace_isr("[HALVORN ISR ERROR]: Failed to read iofpga %s board reg:0x%x\n", board_name(inst), reg);
        return;
    }
    if (value) *value = v;
    trace_isr("[HALVORN ISR]: %s board:  REG 0x%x  Interrupt Mask Read: 0x%x\n", board_name(inst), reg, v);
}

// Answers 0 only if both the write and the read back succeed. Callers such as write_table stop on
// 22; the interrupt handlers ignore it and carry on.
int swd_write_iofpga_intr_reg(uint32_t reg, uint8_t inst, uint32_t value) {
    if (reg_wr(reg, value, inst) != 0) {
        trace_isr("[HALVORN ISR ERROR]: Failed to write to reg:0x%x data:0x%x for IOFPGA %s board\n", reg, value,
                  board_name(inst));
        return 22;
    }
    // The value read back is traced but not compared with the one written, so a register that
    // reads differently is no failure.
    uint32_t back = 0;
    if (reg_rd(reg, &back, inst) != 0) {
        trace_isr("[HALVORN ISR ERROR]: Failed to read IOFPGA %s board reg:0x%x\n", board_name(inst), reg);
        return 22;
    }
    trace_isr("[HALVORN ISR]: %s board: W/R to REG 0x%x data: 0x%x read_val: 0x%x\n", board_name(inst), reg, value, back);
    return 0;
}

// The CPU board and the trust-anchor window are dealt with before the board type is looked at, so
// they work with a null card too.
int two_RU_enable_interrupt(swd_card_info_t *card, uint32_t inst, char *errbuf, uint32_t size) {
    if (inst == CPU_INST) {
        enable_cpu_board(errbuf, size);
        return 0;
    }
    if (inst == TRZ_INST) return trz_window();
    if (inst != BASE_INST && inst != MEZZ_INST) {
        set_reason(errbuf, size, "Incorrect board instance: %dto enable interrupts", int(inst));
        return 22;
    }
    const uint32_t board = card ? card->board_type : 0;
    const bool base = inst == BASE_INST;
    // A null card has type 0 here. The mismatch goes into errbuf, with 0 as the answer.
    if (!is_2ru(board)) {
        set_reason(errbuf, size, base ? "Incorrect board type: 0x%x to enablebase board interrupts"
                                      : "Incorrect board type: 0x%x to enablemezz board interrupts", board);
        return 0;
    }
    // The early boards keep bit 0x20 clear: taken off the value written, the shared table stays
    // as it is (threads of both boards read it).
    const halvorn_intr_en_t *pairs = base ? halvorn_fmly_interrupt_base_enable_writes : halvorn_fmly_interrupt_mezz_enable_writes;
    const uint32_t n = base ? hv_base_int_en_tbl_size : hv_mezz_int_en_tbl_size;
    // Base and MEZZ differ only in table and message; the write path is the same. The reason below
    // removes the same bit from the value it prints, so it shows what was really sent.
    const int bad = write_table(pairs, n, uint8_t(inst), early_hw(card) ? 0x20 : 0);
    if (bad >= 0)
        set_reason(errbuf, size,
                   base ? "Failed to write reg:0x%x mask: 0x%x. for IOFPGA BASE board platform:0x%x. Tbl index# %d"
                        : "Failed to write reg:0x%x mask: 0x%x. for IOFPGA Mezz board platform:0x%x. Tbl index# %d",
                   pairs[bad].reg, pairs[bad].val & ~(early_hw(card) ? 0x20u : 0u), board, bad);
    return 0;
}

// MEZZ_INST is refused with 22 here, since this system size has base-board tables only.
int one_RU_enable_interrupt(uint32_t board, uint32_t inst, char *errbuf, uint32_t size) {
    if (inst == CPU_INST) {
        enable_cpu_board(errbuf, size);
        return 0;
    }
    if (inst == TRZ_INST) return trz_window();
    if (inst != BASE_INST) {
        set_reason(errbuf, size, "Incorrect board instance: %d", int(inst));
        return 22;
    }
    const Table t = one_ru_table(board);
    if (!t.pairs) {
        set_reason(errbuf, size, "Unsupported board type 0x%x to enable base interrupt", board);
        return 0;
    }
    // True for board types 0x60020206, 0x60020207, 0x60020209 and 0x6002020A.
    if (t.pairs == mirrow_fmly_interrupt_enable_writes) {
        // Both set-up calls run before the first interrupt register is written, and the second
        // runs even if the first fails. A failure is noted in errbuf and enabling goes on.
        if (int rc = swd_halvorn_ext_alm_mgmtdb_init()) set_reason(errbuf, size, "Ext_alm_mgmtdb_init failed with rc=%d", rc);
        if (int rc = swd_halvorn_ext_alm_validate_init()) set_reason(errbuf, size, "Ext_alm_oper_init failed with rc=%d", rc);
    }
    const int bad = write_table(t.pairs, *t.len, BASE_INST);
    if (bad >= 0)
        set_reason(errbuf, size, "Failed to write reg:0x%x mask: 0x%x. for IOFPGA BASE board platform:0x%x. Tbl index# %d",
                   t.pairs[bad].reg, t.pairs[bad].val, board, bad);
    return 0;
}

// For a valid instance this does not return until the descriptor read fails or comes up short, so
// it needs a thread of its own. Any other instance gives 22 at once.
int halvorn_interrupt_hdlr(swd_card_info_t *card, uint32_t inst, char *errbuf, uint32_t size) {
    if (inst == CPU_INST) return cpu_board_loop(card);
    if (inst == BASE_INST || inst == MEZZ_INST) return halvorn_hal_base_mezz_interrupt_handler(card, inst);
    set_reason(errbuf, size, "Incorrect board instance: %d", int(inst));
    return 22;
}

// Exported by itself, so it checks the instance again before narrowing it to 8 bits; without that,
// 0x101 would pass as 1.
int halvorn_hal_base_mezz_interrupt_handler(swd_card_info_t *card, uint32_t inst) {
    if (inst != BASE_INST && inst != MEZZ_INST) return 22;
    trace_isr("[HALVORN ISR]: Entered %s board  Interrupt thread now\n", board_name(uint8_t(inst)));
    return board_loop(uint8_t(inst), base_mezz_irq, card);
}

// Here the instance is signed; a negative or MEZZ value falls through to the error at the end.
int one_RU_interrupt_hdlr(swd_card_info_t *card, int inst, char *errbuf, uint32_t size) {
    if (inst == CPU_INST) return cpu_board_loop(card);
    if (inst == BASE_INST) {
        trace_isr("[HALVORN ISR]: Entered BASE board  Interrupt thread now\n");
        return board_loop(BASE_INST, one_ru_base_irq, card);
    }
    set_reason(errbuf, size, "Incorrect board instance: %d", inst);
    return 22;
}

} // extern "C"
