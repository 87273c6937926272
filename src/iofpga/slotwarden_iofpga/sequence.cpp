/*
 * Turns access descriptions into register reads and writes, and replaces an operation with an
 * injected failure when one is configured. Reads and writes refuse an instance out of range,
 * read-modify-write is built on both, and the power operation adds the power-domain mark and the
 * delays. The fault settings live in the control block and may be changed by several threads, so
 * they are accessed atomically. Without a control block the fault type reads as 0 and no fault
 * step is taken.
 */
#include "sequence.h"

#include <cstdio>
#include <cstring>

#include "iofpga_slice.h"
#include "iofpga_trace.h"
#include "swd_seams.h"
#include "swd_util.h"
#include "ysm.h"

// The daemon's syslog record, resolved in its process; a process without it only traces.
extern "C" const ysm_msg_rec_t *ysm_msg_rec_slotwarden_bootup_fault_injection_getfn(void) __attribute__((weak));

namespace iofpga::seq {

// The range check has to come before the cast to eight bits, or instance 256 would turn into 0 and
// reach the wrong FPGA.
int read(uint32_t inst, uint32_t reg, uint32_t *v) {
    if (inst >= IOFPGA_INST_MAX) return 22;
    return iofpga_pci_read_memory_v2(reg, v, static_cast<uint8_t>(inst));
}

int write(uint32_t inst, uint32_t reg, uint32_t v) {
    if (inst >= IOFPGA_INST_MAX) return 22;
    return iofpga_pci_write_memory_v2(reg, v, static_cast<uint8_t>(inst));
}

// Reads and writes in two separate accesses, so callers must serialise. Clearing mask 0x04 in 0x0F
// writes 0x0B and hands back 0x0F.
int rmw(uint32_t inst, uint32_t reg, uint32_t mask, bool set, uint32_t *out) {
    uint32_t v = 0;
    if (int rc = read(inst, reg, &v)) return rc;
    if (out) *out = v;
    return write(inst, reg, set ? v | mask : v & ~mask);
}

void mark_powering_down(uint32_t pwrdm_idx) {
    swd_cb_t *cb = swd_cb_ptr;
    if (cb && cb->pwrdm_info) swd_set_pwrdm_state(cb->pwrdm_info, pwrdm_idx, SWD_PWRDM_POWERING_DOWN, nullptr);
}

// Several threads may run sequences: the words are only ever changed atomically.
uint32_t fault_type() {
    swd_cb_t *cb = swd_cb_ptr;
    return cb ? __atomic_load_n(&cb->bootup_fault_inj_cfg.type, __ATOMIC_ACQUIRE) : 0;
}

// Records one injected failure and uses it up. With a consecutive count of 2, the first two steps
// lower it to 1 and 0, and the third may switch injection off.
void fault_step(uint32_t type, const char *op_text) {
    swd_cb_t *cb = swd_cb_ptr;
    if (!cb) return;
    swd_bootup_fault_inj_cfg_t &c = cb->bootup_fault_inj_cfg;
    const char *name = iofpga_fault_inj_type_name(type);
    uint32_t option = __atomic_load_n(&c.failure_option, __ATOMIC_RELAXED);
    uint32_t count = __atomic_load_n(&c.consecutive_failure_count, __ATOMIC_ACQUIRE);
    IOFPGA_TRACE(TP_FAULT_INJ,
                 "[IOFPGA]: Applying bootup fault injection for %s during %s (failure option = %u, consecutive failure count = %u)\n",
                 name, op_text, option, count);
    if (ysm_msg_rec_slotwarden_bootup_fault_injection_getfn)
        ysm_errmsg(ysm_msg_rec_slotwarden_bootup_fault_injection_getfn(), 4, name, op_text);
    // A failed exchange reloads count with the current value, so the loop retries with fresh data
    // and never takes the count below zero.
    while (count != 0) {
        if (__atomic_compare_exchange_n(&c.consecutive_failure_count, &count, count - 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return;
    }
    // The type is cleared only when no failures after a reload remain either; from then on
    // operations run normally.
    if (__atomic_load_n(&c.failure_after_reload_count, __ATOMIC_ACQUIRE) == 0)
        __atomic_store_n(&c.type, SWD_BOOTUP_FI_NONE, __ATOMIC_RELEASE);
}

int pci_count(int (*iofpga_hal_vft_t::*member)(uint32_t, uint32_t *, char *, uint32_t), uint32_t board, uint32_t *count,
              const char *what, char *text, uint32_t size) {
    if (!text_ok(text, size) || !count) return 22;
    char why[kSlotText] = "";
    auto f = slot(member);
    int rc = f ? f(board, count, why, sizeof why) : kNoSlot;
    if (rc) set_text(text, size, "Failed to retrieve number of %s showing up in PCI bus: %s", what, f ? why : kNoSlotText);
    return rc;
}

int power(Power p, const iofpga_pwr_ctrl_t &r, uint32_t board, uint32_t fault, const char *device, const char *op_text,
          char *text, uint32_t size) {
    // Off and cycle are finished inside this branch, so only a plain power-on can be replaced by
    // an injected failure.
    if (p != Power::on) {
        mark_powering_down(r.pwrdm_idx);
        uint32_t v = 0;
        int rc = rmw(r.inst, r.reg, r.mask, false, &v);
        if (rc || p == Power::off) return rc;
        swd_sleep_ms(2000);
        // Uses the value read before the power-off, so the other bits return to what they were
        // then.
        return write(r.inst, r.reg, v | r.mask);
    }
    if (fault_type() != fault) return rmw(r.inst, r.reg, r.mask, true);
    auto inject = slot(&iofpga_hal_vft_t::iofpga_hal_inject_power_up_failure);
    // The fault step follows only a successful injection; a failed one does not use up the count.
    int rc = inject ? inject(board, fault, text, size) : kNoSlot;
    if (rc)
        IOFPGA_TRACE(TP_SLICE_ERR, "[IOFPGA ERROR]: Failure to inject %s power up failure: %s\n", device, inject ? text : kNoSlotText);
    else
        fault_step(fault, op_text);
    return rc;
}

// The GNU strerror_r may return a string outside buf, so callers must use the returned pointer and
// not buf itself.
const char *err_text(int code, char *buf, size_t size) {
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(code, buf, size);
#else
    if (strerror_r(code, buf, size) != 0) std::snprintf(buf, size, "Unknown error %d", code);
    return buf;
#endif
}

} // namespace iofpga::seq

extern "C" const char *iofpga_fault_inj_type_name(uint32_t type) {
    static constexpr const char *kNames[] = {"none",
                                             "slice power up failure",
                                             "slice out of reset failure",
                                             "slice pci scan failure",
                                             "fabric device power up failure",
                                             "fabric device out of reset failure",
                                             "fabric device pci scan failure"};
    return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "unknown";
}
