// Fabric-card operations: interrupt enabling, the polling pass (power domain 2 of the fabric
// devices and the ejector), POST codes to the system controller, the shutting-down handler, the
// daughter-card IDPROM through its trust-anchor chip and the secure-JTAG flag.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "iofpga_lib.h"
#include "lcfc_ops.h"
#include "pd2_poll.h"
#include "swd_plugin.h"
#include "swd_seams.h"
#include "trz_platform.h"

extern "C" {
// Null until the card build binds the I/O FPGA table to it. The polling pass reads it anew each
// time and hands it to the power-domain code.
iofpga_hal_vft_t *pqx7k_hal_fc_iofpga_hal;
}

namespace {

constexpr uint32_t TP = 1;

enum : uint32_t {
    R_EJTR_PWD_DN_TMR_CTRL = 0x6C, R_GRACEFUL_PWR_DOWN_TIMER = 0x70, R_STATUS_LED_CTRL = 0x80,
    R_GLOBAL_INT_STATUS = 0x100, R_GLOBAL_INT_EN = 0x140, R_ONE_WR_FC_SC_PRST_SIG_ERR = 0x214, R_FC_STATUS = 0x304,
};
// The two masks are equal by coincidence of position: one is tested in the interrupt status
// register, the other set in the enable register. Keep them apart when either changes.
constexpr uint32_t kIntEjector = 0x100, kIntGlobalEnable = 0x100;
// The status LED register is shared: the ejector code sits in bits 20 to 23 and the POST value in
// the low byte. Each writer must therefore read first and change only its own bits.
constexpr uint32_t kLedCodeShift = 20, kLedCodeMask = 0xF00000, kLedGreen = 1, kLedBlinkYellow = 8, kPostLed = 0xFF;
constexpr uint32_t kEjectorTimer = 40;
// 0x697B is board 27003 in decimal. The version limit is applied only together with this board
// type.
constexpr uint32_t kBoardNoEjector = 0x697B, kMinorNoEjector = 13;
// Both values go to the same register, which counts milliseconds according to the shutdown trace,
// so they stand for 20 seconds and half a second.
constexpr uint32_t kGracefulTimerOldFpga = 20000, kGracefulTimerShutdown = 500;
constexpr uint32_t kPostShuttingDown = 0xA1, kPostEjectorOpen = 0x77;
constexpr uint8_t kDcChipAddr = 0x71;
constexpr uint32_t kDcResetReg = 0x84, kDcResetMask = 0x1000000;

const lcfc::Pd2Kind kKind{true, 0x0B, &pqx7k_card_ops_traces.fc_isr};

template <typename... A> void trace_main(const char *fmt, A... a) { vtrace_line(pqx7k_card_ops_traces.fc, TP, fmt, a...); }
template <typename... A> void trace_isr(const char *fmt, A... a) { vtrace_line(pqx7k_card_ops_traces.fc_isr, TP, fmt, a...); }

using pqx7k::ops::reason;

int rd(uint32_t off, uint32_t *v) { return iofpga_pci_read_memory_v2(off, v, 0); }
int wr(uint32_t off, uint32_t v) { return iofpga_pci_write_memory_v2(off, v, 0); }

// Ejector LED code in bits 20 to 23 of the status LED register; 0 or the failing access's code.
int set_ejector_led(uint32_t code, bool *read_failed) {
    uint32_t v = 0;
    if (int rc = rd(R_STATUS_LED_CTRL, &v)) {
        *read_failed = true;
        return rc;
    }
    *read_failed = false;
    return wr(R_STATUS_LED_CTRL, (v & ~kLedCodeMask) | (code << kLedCodeShift));
}

// Only an unreadable status register or a clear ejector bit ends this early. After that each step
// is tried even if the one before failed, so a stuck LED does not keep the timer from being set or
// the system controller from being told.
void ejector_open() {
    uint32_t st = 0;
    if (int rc = rd(R_GLOBAL_INT_STATUS, &st)) {
        trace_isr("[FC ISR ERROR]: Unable to read the FC global interrupt status register: %s\n", strerror(rc));
        return;
    }
    if (!(st & kIntEjector)) return;
    const uint32_t ack = st & ~kIntEjector;
    trace_isr("[FC ISR]: Writting to the FC global interrupt status register with value 0x%x\n", ack);
    if (int rc = wr(R_GLOBAL_INT_STATUS, ack))
        trace_isr("[FC ISR ERROR]: Unable to write to the FC global interrupt status register: %s\n", strerror(rc));
    if (wr(R_EJTR_PWD_DN_TMR_CTRL, kEjectorTimer) != 0)
        trace_isr("[FC ISR ERROR]: Failed to set ejector power down timer register\n");
    else
        trace_isr("[FC ISR]: Ejector power down timer register configured with 0x%x value\n", kEjectorTimer);
    bool read_failed = false;
    if (int rc = set_ejector_led(kLedBlinkYellow, &read_failed))
        trace_isr("[FC ISR ERROR]: Failed to set the ejector LED to blink in yellow color: %s\n", strerror(rc));
    else
        trace_isr("[FC ISR]: Ejector LED configured to blink in yellow color\n");
    trace_isr("[FC ISR]: Sending EJECTOR_OPEN POST code to SC\n");
    // There is no caller to hand an error to, so the reason is collected in a local buffer and
    // goes to the trace.
    char text[256] = "";
    if (pqx7k_hal_fc_send_post_code_to_sc(kPostEjectorOpen, text, sizeof text) != 0)
        trace_isr("[FC ISR ERROR]: Unable to send EJECTOR_OPEN POST code to SC: %s\n", (const char *)text);
}

// Up to three secured reads, each failure followed by a chip reset and a wait, then one unsecured
// read as the last resort. The security type becomes 1 for secured and 2 for unsecured data, and
// it is 2 even if that last read fails, so callers must check the return code first.
int dc_idprom_trust_anchor(char *errbuf, uint32_t size, swd_card_info_t *card, int32_t *security_type) {
    const uint8_t selector = uint8_t(card->flags & 0xFF);
    trz_dev_desc_t desc;
    // Fields that are not set below stay zero.
    memset(&desc, 0, sizeof desc);
    desc.dev_addr = kDcChipAddr;
    desc.selector = selector;
    desc.wiring = TRZ_WIRING_I2C;
    // The chip is reached through the FPGA's register access, so the trust-anchor code is given
    // these two functions.
    desc.reg_read = iofpga_pci_read_memory_v2;
    desc.reg_write = iofpga_pci_write_memory_v2;
    for (int tries = 0; tries < 3; tries++) {
        if (read_qsc7_idprom_secured(&desc, card->db_raw_idprom, SWD_IDPROM_SIZE, errbuf, size) == 0) {
            reason(errbuf, size, "Reading of Secure region of Fabric card DC IDPROM Succeeded!");
            *security_type = 1;
            card->db_idprom_read = 1;
            return 0;
        }
        char text[256] = "";
        // A reset that fails ends the whole attempt with its own code; the unsecured read is not
        // tried and the security type is left as it was.
        if (int rc = qsc7_set_reset_device(kDcResetReg, text, sizeof text, kDcResetMask, 1, &desc)) {
            reason(errbuf, size, "Failed set-reset on Fabric card DC QSC7 device cannot read Secured IDPROM rc:%d (%s)", rc,
                   text);
            card->db_idprom_read = 0;
            return rc;
        }
        // The wait also follows the third failure, so the unsecured read starts on a chip that has
        // had two seconds since its reset. Three failed tries cost six seconds of sleep.
        swd_sleep_ms(2000);
    }
    const int rc = ins_read_sprom_page(5, card->db_raw_idprom, SWD_IDPROM_SIZE, selector, kDcChipAddr);
    if (rc != 0) {
        reason(errbuf, size, "Failed reading Un-Secured region of Fabric card DC IDPROM err:0x%x", rc);
        card->db_idprom_read = 0;
    } else {
        reason(errbuf, size, "Reading of Un-Secured region of Fabric card DC IDPROM Succeeded!");
        card->db_idprom_read = 1;
    }
    *security_type = 2;
    return rc;
}

} // namespace

extern "C" {

int pqx7k_hal_fc_enable_interrupts(swd_card_info_t *card, int, char *errbuf, uint32_t size) {
    if (!card) {
        reason(errbuf, size, "no card record");
        return EINVAL;
    }
    // Minor versions up to 13 on this board get the long power-down timer, but only version 13
    // itself skips the green LED further down. Version 12 therefore gets both the timer and the
    // LED.
    const bool old_fpga = card->board_type == kBoardNoEjector;
    const uint32_t minor = card->iofpga[0].ver_minor;
    if (old_fpga && minor <= kMinorNoEjector) {
        trace_main("[FC MAIN]: Configuring graceful power down timer for IOFPGA version less or equal than 0.%d\n",
                   kMinorNoEjector);
        if (int rc = wr(R_GRACEFUL_PWR_DOWN_TIMER, kGracefulTimerOldFpga)) {
            reason(errbuf, size, "Unable to reset to the FC graceful power down timer register: %s", strerror(rc));
            return rc;
        }
    }
    uint32_t led = 0;
    // Clearing the POST value is a best effort: a failed read is passed over and a failed write
    // only traced, and neither stops the interrupts from being enabled.
    if (rd(R_STATUS_LED_CTRL, &led) == 0 && led != 0) {
        trace_main("[FC MAIN]: Clearinig POST LED value of 0x%x\n", led & kPostLed);
        if (int rc = wr(R_STATUS_LED_CTRL, led & ~kPostLed))
            trace_main("[FC MAIN ERROR]: Failed to clear POST LED value of 0x%x: %s\n", led & kPostLed, strerror(rc));
    }
    uint32_t en = 0;
    if (int rc = rd(R_GLOBAL_INT_EN, &en)) {
        reason(errbuf, size, "Unable to read the FC global interrupt enable register: %s", strerror(rc));
        return rc;
    }
    // The other enable bits are kept. Interrupts are on from here, so an error from the LED step
    // below is returned with them already enabled.
    if (int rc = wr(R_GLOBAL_INT_EN, en | kIntGlobalEnable)) {
        reason(errbuf, size, "Unable to write to the FC global interrupt enable register: %s", strerror(rc));
        return rc;
    }
    if (old_fpga && minor == kMinorNoEjector) {
        trace_main("[FC MAIN]: Skipping set of ejector LED to green color due to running IOFPGA of version 0.%u having "
                   "not working ejector functionality\n",
                   minor);
        return 0;
    }
    trace_main("[FC MAIN]: Setting ejector LED to green color\n");
    bool read_failed = false;
    if (int rc = set_ejector_led(kLedGreen, &read_failed)) {
        reason(errbuf, size, read_failed ? "Unable to read the FC status LED register: %s"
                                         : "Unable to write to the FC status LED register: %s",
               strerror(rc));
        return rc;
    }
    return 0;
}

int pqx7k_hal_fc_send_post_code_to_sc(uint32_t code, char *errbuf, uint32_t size) {
    return lcfc::post_code_to_sc(R_ONE_WR_FC_SC_PRST_SIG_ERR, code, errbuf, size);
}

int pqx7k_hal_fc_card_shutting_down_hdlr(swd_card_info_t *, char *errbuf, uint32_t size) {
    // The short timer is set before the code is sent. If that write fails, the system controller
    // is not told of the shutdown by this call.
    if (int rc = wr(R_GRACEFUL_PWR_DOWN_TIMER, kGracefulTimerShutdown)) {
        reason(errbuf, size, "Unable to reset to the FC graceful power down timer register: %s", strerror(rc));
        return rc;
    }
    trace_main("[FC MAIN]: Resetting FC graceful power down timer to 500ms before Admin VM goes down\n");
    return pqx7k_hal_fc_send_post_code_to_sc(kPostShuttingDown, errbuf, size);
}

void pqx7k_hal_fc_interrupt_polling(swd_card_info_t *card) {
    if (!card) return;
    uint32_t status = 0;
    // Without the board status the whole pass is dropped, the ejector check included, and the next
    // poll starts afresh.
    if (int rc = rd(R_FC_STATUS, &status)) {
        trace_isr("[FC ISR ERROR]: Unable to read the FC board status register: %s\n", strerror(rc));
        return;
    }
    const lcfc::Pd2Ctx c{kKind, card, hal_swd_cb, pqx7k_hal_fc_iofpga_hal};
    // The power-domain pass comes before the ejector check, which runs whatever this pass found,
    // as it reads its own status register.
    lcfc::pd2_pass(c, status, swd_check_plugins_isr_hdlr_init_done());
    ejector_open();
}

int pqx7k_hal_fc_get_card_db_idprom(char *errbuf, uint32_t size, swd_card_info_t *card, int32_t *security_type) {
    if (!card || !security_type) {
        reason(errbuf, size, "no card record");
        return EINVAL;
    }
    // Only 0x697C and 0x699D reach the chip. The refused types return EINVAL and leave the
    // security type and the card's IDPROM state unchanged.
    switch (card->board_type) {
    case 0x697A:
        reason(errbuf, size, "For TXM-4104-FC card DC idprom read is not valid \n");
        return EINVAL;
    case 0x697B:
    case 0x69A2:
        reason(errbuf, size, "DC idprom read is not valid for 0x%x", card->board_type);
        return EINVAL;
    case 0x697C:
    case 0x699D:
        return dc_idprom_trust_anchor(errbuf, size, card, security_type);
    default:
        reason(errbuf, size, "Unknown Fabric board type: 0x%x, cannot read DC IDPROM \n", card->board_type);
        return EINVAL;
    }
}

// The flag's bit depends on the board: for 0x699D a first word of 0x800 gives 1, for 0x69A2 it
// takes 0x10. Other boards and a null card answer 1.
uint8_t pqx7k_hal_fc_get_fc_sjtag_flag(swd_card_info_t *card) {
    if (!card) return 1;
    const uint64_t hw = card->hw_change_bits[0];
    if (card->board_type == 0x699D) return uint8_t((hw >> 11) & 1);
    if (card->board_type == 0x69A2) return uint8_t((hw >> 4) & 1);
    return 1;
}

} // extern "C"
