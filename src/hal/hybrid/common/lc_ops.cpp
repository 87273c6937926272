// Line-card operations of the LC build and of the hybrid builds' shared library.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "iofpga_lib.h"
#include "lcfc_ops.h"
#include "pd2_poll.h"
#include "pmbus_bus.h"
#include "sse.h"
#include "swd_plugin.h"
#include "swd_seams.h"
#include "swd_util.h"

// Libraries of the daemon's process reached by weak reference: a missing one fails the read.
extern "C" {
// An unresolved weak function has a null address, so callers test the pointer first and report
// ENOSYS when it is absent.
__attribute__((weak)) int idprom_util_show(int bus, int kind, int offset, uint8_t *buf, uint32_t len);
__attribute__((weak)) int read_eeprom_idprom(pmbio_dev_t *dev, uint8_t *out, uint32_t len, char *err, uint32_t err_len);
__attribute__((weak)) int read_eeprom_idprom_8_bit_addr(pmbio_dev_t *dev, uint8_t *out, uint32_t len, char *err,
                                                        uint32_t err_len);
}

extern "C" {
iofpga_hal_vft_t *pqx7k_hal_lc_iofpga_hal;
}

namespace {

constexpr uint32_t TP = 1;

enum : uint32_t {
    R_LOCAL_HOST_EVENT = 0x18, R_EJTR_PWD_DN_TMR_CTRL = 0x6C, R_STATUS_LED_CONTROL = 0x80, R_ONE_WR_INT_TX_CODE = 0x210,
    R_BOARD_STATUS = 0x304, R_CPU_ERROR_SIGNALS = 0x340,
};
constexpr uint32_t kHostPd2ShuttingDown = 1, kHostZtVmStarting = 2;
constexpr uint32_t kHostEvZtVmStarting = 0, kHostEvZtVmStopping = 1;
constexpr uint32_t kStatusEjectorHold = 0x60000; // bits 17 and 18: timer not to be armed yet
constexpr uint32_t kEjectorTimer = 30;
constexpr uint32_t kLedMask = 0xC3FFFFFF, kLedBlinkAmber = 0x28000000;
constexpr uint32_t kSseEjector = 0x54B, kSseEjectorIntr = 1, kSseEjectorShutdown = 3;
constexpr uint32_t kPostShuttingDown = 0xA1;

// Holds the address of the trace handle, not its value, because the buffer is opened later, during
// start-up.
const lcfc::Pd2Kind kKind{false, 0x20, &pqx7k_card_ops_traces.lc_isr};

// Only the polling thread touches it.
bool g_ejector_timer_armed = false;

template <typename... A> void trace_main(const char *fmt, A... a) { vtrace_line(pqx7k_card_ops_traces.lc, TP, fmt, a...); }
template <typename... A> void trace_isr(const char *fmt, A... a) { vtrace_line(pqx7k_card_ops_traces.lc_isr, TP, fmt, a...); }

using pqx7k::ops::reason;

int rd(uint32_t off, uint32_t *v, uint8_t inst = 0) { return iofpga_pci_read_memory_v2(off, v, inst); }
int wr(uint32_t off, uint32_t v, uint8_t inst = 0) { return iofpga_pci_write_memory_v2(off, v, inst); }

// The latched CPU error bits by name, lowest first, comma-separated, at most 255 characters.
std::string cpu_error_names(uint32_t v) {
    // The index is the bit number. Each set bit from 6 up adds its own "Unknown", so 0x41 gives
    // "ERROR2,Unknown".
    static const char *const kNames[] = {"ERROR2", "ERROR1", "ERROR0", "MCERROR", "IERROR", "THERMAL_TRIP"};
    constexpr size_t kMax = 255;
    std::string out;
    for (uint32_t bit = 0; bit < 32; bit++) {
        if (!(v & (1u << bit))) continue;
        const char *name = bit < 6 ? kNames[bit] : "Unknown";
        if (!out.empty()) {
            // A comma needs at least one character after it, so the list never ends in a bare
            // comma.
            if (kMax - out.size() < 2) break;
            out += ',';
        }
        // The cut matters only for 0xFFFFFFFF: the names take 225 characters and the commas 31,
        // one more than 255, so the last "Unknown" loses its final letter.
        out.append(name, std::min(strlen(name), kMax - out.size()));
        if (out.size() >= kMax) break;
    }
    return out;
}

int sse_ejector(uint32_t what) {
    // The selector goes in word 0 and the other seven words are sent as zero.
    uint32_t rec[8];
    memset(rec, 0, sizeof rec);
    rec[0] = what;
    return sse_call(kSseEjector, rec);
}

void send_host_event(uint32_t event) {
    swd_plugin_host_event_t ev;
    memset(&ev, 0, sizeof ev);
    ev.event = event;
    swd_plugins_notif_host_isr_event(&ev);
}

// Handles at most one host event per pass. The register is compared as a whole value, not as bits,
// so 3 counts as invalid rather than as both events.
void host_event(pqx7k::lcops::Build b, swd_card_info_t *card) {
    uint32_t v = 0;
    if (int rc = rd(R_LOCAL_HOST_EVENT, &v)) {
        trace_isr("[LC ISR ERROR]: Unable to read the LC local host event register: %s\n", strerror(rc));
        return;
    }
    if (v == 0) return;
    if (v == kHostPd2ShuttingDown) {
        trace_isr("[LC ISR]: Got notification from host about DM2 being shutting down\n");
        // The domain is marked as powering down before the wait and before the plug-ins are told,
        // so whoever reads the state meanwhile already sees an announced shutdown.
        swd_set_pwrdm_state(&card->pwrdm, lcfc::kPd2, lcfc::PD_POWERING_DOWN, nullptr);
        // Gives the host time to quiesce the slices; this thread waits by design.
        swd_sleep_ms(b == pqx7k::lcops::Build::lc ? 1000 : 2000);
        // Sent only after the wait, which holds up the whole polling pass: 1000 ms in the LC
        // build, 2000 ms in the shared library.
        send_host_event(kHostEvZtVmStopping);
    } else if (v == kHostZtVmStarting) {
        trace_isr("[LC ISR]: Got notification from host about starting of ZT VM\n");
        send_host_event(kHostEvZtVmStarting);
    } else {
        // Left in place: seen again next pass.
        trace_isr("[LC ISR ERROR]: Invalid local host event %d received\n", v);
        return;
    }
    // The event is cleared after it has been handled. If this write fails and the value stays, the
    // next pass handles the event again, wait included.
    if (int rc = wr(R_LOCAL_HOST_EVENT, 0))
        trace_isr("[LC ISR ERROR]: Unable to write to the LC local host event register: %s\n", strerror(rc));
}

// Does nothing while either hold bit is set: a status of 0x20000 alone is enough to postpone
// arming to a later pass.
void ejector_timer(uint32_t status) {
    if (g_ejector_timer_armed || (status & kStatusEjectorHold)) return;
    if (wr(R_EJTR_PWD_DN_TMR_CTRL, kEjectorTimer) != 0) {
        trace_isr("[LC ISR ERROR]: Failed to set ejector power down timer register\n");
        return;
    }
    // Set only after the timer write succeeded, so a failed write is tried again next pass. The
    // LED step below comes after it and is therefore attempted only once.
    g_ejector_timer_armed = true;
    trace_isr("[LC ISR]: Ejector power down timer register configured with 0x%x value\n", kEjectorTimer);
    uint32_t led = 0;
    if (rd(R_STATUS_LED_CONTROL, &led) != 0) return;
    // The mask clears bits 26 to 29 and the blink value sets 27 and 29, leaving the other bits as
    // read: 0xFFFFFFFF becomes 0xEBFFFFFF.
    if (wr(R_STATUS_LED_CONTROL, (led & kLedMask) | kLedBlinkAmber) != 0)
        trace_isr("[LC ISR ERROR]: Failed to set the status LED to blink in amber color\n");
    else
        trace_isr("[LC ISR]: Set the status LED to blink in amber color\n");
}

// Daughter-board EEPROM road of the I/O FPGA bus master, up to three tries while busy or not
// acknowledged.
constexpr int kBusBusy = 16, kBusAgain = 11;

// The DB EEPROM (device 1 at 0x50) behind one I/O FPGA's device-access register pair.
pmbio_dev_t db_eeprom_dev(uint8_t inst, uint32_t ctrl_reg, uint32_t data_reg) {
    // Zeroed first, so rd_mutex stays null unless the caller sets it.
    pmbio_dev_t dev;
    memset(&dev, 0, sizeof dev);
    dev.iofpga_inst = inst;
    dev.dev_ctrl_reg = ctrl_reg;
    dev.dev_data_reg = data_reg;
    dev.dev_id = 1;
    dev.dev_add = 0x50;
    dev.dlen = 4;
    return dev;
}

// Reads through instance 0 under a mutex that lives only for this call. errbuf receives text on
// success as well, so callers must judge by the return code. On a failed read *security_type is
// left untouched.
int db_eeprom_8bit(char *errbuf, uint32_t size, swd_card_info_t *card, int32_t *security_type) {
    pthread_mutex_t lock;
    if (int irc = pthread_mutex_init(&lock, nullptr)) {
        reason(errbuf, size, "%s - Mutex init failed, eeprom read fail", "pqx7k_hal_lc_get_card_db_idprom");
        return irc;
    }
    pmbio_dev_t dev = db_eeprom_dev(0, 0xF0, 0xF4);
    dev.rd_mutex = &lock;
    char text[256] = "";
    int rc = ENOSYS;
    if (!read_eeprom_idprom_8_bit_addr) snprintf(text, sizeof text, "bus library not loaded");
    // Only codes 16 and 11 lead to another try, without a pause; 0 or any other code ends the
    // loop. For example 11, 16, 0 succeeds on the third try, while three times 11 returns 11.
    for (int tries = 0; read_eeprom_idprom_8_bit_addr && tries < 3; tries++) {
        rc = read_eeprom_idprom_8_bit_addr(&dev, card->db_raw_idprom, SWD_IDPROM_SIZE, text, sizeof text);
        if (rc != kBusBusy && rc != kBusAgain) break;
    }
    // Destroyed before the read result is examined, so every path below has released the mutex. A
    // destroy error takes precedence as the return code, even when the data was read and the
    // record is marked as read.
    const int drc = pthread_mutex_destroy(&lock);
    if (rc != 0) {
        card->db_idprom_read = 0;
        if (drc != 0) {
            reason(errbuf, size, "%s - Mutex destroy failed, Failed reading unsecured region DB IDPROM  rc:%d(%s)",
                   "pqx7k_hal_lc_get_card_db_idprom", rc, text);
            return drc;
        }
        reason(errbuf, size, "Failed reading the unsecured region DB IDPROM data rc:%d (%s)", rc, text);
        return rc;
    }
    card->db_idprom_read = 1;
    *security_type = 2;
    if (drc != 0) {
        reason(errbuf, size, "%s - Mutex destroy failed, DB IDPROM Unsecured region Success from DB Device!!",
               "pqx7k_hal_lc_get_card_db_idprom");
        return drc;
    }
    reason(errbuf, size, "DB IDPROM  Unsecured region Success from DB  Device!!");
    return 0;
}

// Reads 512 bytes through instance 1 with no mutex attached. Unlike the 8-bit road, *security_type
// is already 2 before the read and stays so when it fails.
int db_eeprom_16bit(char *errbuf, uint32_t size, swd_card_info_t *card, int32_t *security_type) {
    *security_type = 2;
    pmbio_dev_t dev = db_eeprom_dev(1, 0x2D0, 0x2D8);
    char text[256] = "";
    int rc = ENOSYS;
    if (!read_eeprom_idprom) snprintf(text, sizeof text, "bus library not loaded");
    for (int tries = 0; read_eeprom_idprom && tries < 3; tries++) {
        rc = read_eeprom_idprom(&dev, card->db_raw_idprom, 512, text, sizeof text);
        if (rc != kBusBusy && rc != kBusAgain) break;
    }
    if (rc != 0) {
        card->db_idprom_read = 0;
        reason(errbuf, size, "Failed reading the unsecured region DB IDPROM data rc:%d (%s)", rc, text);
        return rc;
    }
    card->db_idprom_read = 1;
    reason(errbuf, size, "DB IDPROM  Unsecured region Success from DB  Device!!");
    return 0;
}

} // namespace

extern "C" {

// The CPU error register is read only for the log; a failed read is ignored and latched errors do
// not stop the set-up. The two commands go out in order, the second only if the first succeeded.
// Either failure returns EINVAL, with the original code only in errbuf.
int pqx7k_hal_lc_enable_interrupt(swd_card_info_t *, int, char *errbuf, uint32_t size) {
    uint32_t err = 0;
    if (rd(R_CPU_ERROR_SIGNALS, &err) == 0 && err != 0) {
        const std::string names = cpu_error_names(err);
        trace_main("[LC MAIN ERROR]: CPU Error Register shows previous CPU error condition (0x%x): %s\n", err,
                   names.c_str());
    }
    if (int rc = sse_ejector(kSseEjectorIntr)) {
        reason(errbuf, size, "failed to send SSE command to CARDCTL for enabling ejector interrupt (error = 0x%x)", rc);
        return EINVAL;
    }
    if (int rc = sse_ejector(kSseEjectorShutdown)) {
        reason(errbuf, size, "failed to send SSE command to CARDCTL for enabling ejector shutdown (error = 0x%x)", rc);
        return EINVAL;
    }
    return 0;
}

int pqx7k_hal_lc_send_post_code_to_sc(uint32_t code, char *errbuf, uint32_t size) {
    return lcfc::post_code_to_sc(R_ONE_WR_INT_TX_CODE, code, errbuf, size);
}

int pqx7k_hal_lc_card_shutting_down_hdlr(swd_card_info_t *, char *errbuf, uint32_t size) {
    return pqx7k_hal_lc_send_post_code_to_sc(kPostShuttingDown, errbuf, size);
}

// After this the next pass without hold bits writes the timer and the LED again.
void pqx7k_hal_lc_reset_poll_state(void) { g_ejector_timer_armed = false; }

} // extern "C"

namespace pqx7k::lcops {

// Host events come first, so an announced shutdown is already recorded in the domain state when
// the board status is read and pd2_pass runs. That status is read after any host wait and shared
// by the two later steps.
void interrupt_polling(Build b, swd_card_info_t *card) {
    if (!card) return;
    host_event(b, card);
    uint32_t status = 0;
    // Without a valid status the pass must end here: the initial 0 would look like clear hold bits
    // and arm the ejector timer.
    if (int rc = rd(R_BOARD_STATUS, &status)) {
        trace_isr("[LC ISR ERROR]: Unable to read the LC board status register: %s\n", strerror(rc));
        return;
    }
    // Built anew each pass, so it picks up the control block and I/O FPGA table as they are bound
    // at that moment; both may be NULL.
    const lcfc::Pd2Ctx c{kKind, card, hal_swd_cb, pqx7k_hal_lc_iofpga_hal};
    lcfc::pd2_pass(c, status, swd_check_plugins_isr_hdlr_init_done());
    ejector_timer(status);
}

// Chooses the read road by board type. The pointers are checked here because both EEPROM helpers
// use them unchecked. Success also leaves a message in errbuf.
int get_card_db_idprom(Build build, char *errbuf, uint32_t size, swd_card_info_t *card, int32_t *security_type) {
    if (!card || !security_type) {
        reason(errbuf, size, "no card record");
        return EINVAL;
    }
    const uint32_t b = card->board_type;
    if (b == 27000 || b == 27012 || b == 27013 || b == 27018) {
        int rc = ENOSYS;
        // Any non-zero code is retried here, up to three calls, whereas the EEPROM roads repeat
        // only on busy or not acknowledged.
        for (int tries = 0; idprom_util_show && tries < 3; tries++)
            if ((rc = idprom_util_show(1, 1, 0, card->db_raw_idprom, SWD_IDPROM_SIZE)) == 0) break;
        if (rc != 0) {
            card->db_idprom_read = 0;
            // The library may return negative codes, so the sign is dropped for the text only: -5
            // is described by strerror(5) but returned as -5.
            reason(errbuf, size, "Failed reading the unsecured region DB IDPROM data rc:%d (%s)", rc,
                   idprom_util_show ? strerror(rc < 0 ? -rc : rc) : "IDPROM library not loaded");
            return rc;
        }
        card->db_idprom_read = 1;
        *security_type = 2;
        reason(errbuf, size, "DB IDPROM Unsecured region success from DB  Device!!");
        return 0;
    }
    const bool eeprom = b == 27023 || b == 27034 || b == 27035 || b == 27044 || b == 27046 || b == 27050 ||
                        b == 27055 || (b >= 27060 && b <= 27064) || b == 27068;
    const bool shared_db = b == 27066 || b == 27067;
    // The LC build reads the daughter boards of 27066/27067 like the others; the shared library
    // reads them from instance 1.
    if (eeprom || (build == Build::lc && shared_db)) return db_eeprom_8bit(errbuf, size, card, security_type);
    // Reached with 27066 or 27067 only for Build::shared, since the LC build has already taken the
    // 8-bit road.
    if (shared_db) return db_eeprom_16bit(errbuf, size, card, security_type);
    // For other board types the card record and *security_type stay unchanged.
    reason(errbuf, size, "LC does not support  DC idprom read ");
    return EINVAL;
}

} // namespace pqx7k::lcops
