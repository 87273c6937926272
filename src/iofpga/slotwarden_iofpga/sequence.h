// What the slice and the fabric sequences share: the bound table, register read-modify-writes,
// the power-domain mark and the boot-up fault-injection step.
#pragma once

#include <cstdint>
#include <cstring>

#include "iofpga_common.h"
#include "iofpga_lib.h"

namespace iofpga::seq {

constexpr uint32_t kAll = IOFPGA_ALL_DEVS;
constexpr uint32_t kSlotText = IOFPGA_SLOT_TEXT_LEN;
constexpr int kNoSlot = 95; // the bound table has no answer for this board service

// A slot of the bound table, or null (the caller reports kNoSlot with kNoSlotText).
template <typename F> F slot(F iofpga_hal_vft_t::*member) {
    iofpga_hal_vft_t *t = iofpga_hal;
    return t ? t->*member : nullptr;
}
inline constexpr const char *kNoSlotText = "not provided by the I/O FPGA table";

// Calls a table slot that fills an access description; a missing slot answers kNoSlot.
template <typename F, typename... A> int describe(F iofpga_hal_vft_t::*member, char *why, A... args) {
    F f = slot(member);
    if (!f) {
        set_text(why, kSlotText, "%s", kNoSlotText);
        return kNoSlot;
    }
    return f(args..., why, kSlotText);
}

// The table's count of devices showing up on the PCI bus; what names them in the failure text.
int pci_count(int (*iofpga_hal_vft_t::*member)(uint32_t, uint32_t *, char *, uint32_t), uint32_t board, uint32_t *count,
              const char *what, char *text, uint32_t size);

// Reads the register, then writes it with mask set or cleared. The value read is returned in
// *read (when given) so that a cycle can write it back.
int rmw(uint32_t inst, uint32_t reg, uint32_t mask, bool set, uint32_t *read = nullptr);
int read(uint32_t inst, uint32_t reg, uint32_t *v);
int write(uint32_t inst, uint32_t reg, uint32_t v);

// Power off or cycle: the record's power domain is marked powering down before the register.
void mark_powering_down(uint32_t pwrdm_idx);

// Power off, cycle or on through a power-control record. A power-on while the fault-injection
// type is fault asks the table to inject it instead and never touches the register; device names
// the devices in the trace ("slice", "fabric"), op_text the operation in the step.
enum class Power { on, off, cycle };
int power(Power p, const iofpga_pwr_ctrl_t &r, uint32_t board, uint32_t fault, const char *device, const char *op_text,
          char *text, uint32_t size);

// Boot-up fault injection: the configured type, and the step taken when it hits an operation.
uint32_t fault_type();
void fault_step(uint32_t type, const char *op_text);

// The text of an errno-style code (reentrant).
const char *err_text(int code, char *buf, size_t size);

inline bool text_ok(const char *text, uint32_t size) { return text && size; }

} // namespace iofpga::seq
