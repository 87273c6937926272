// Identification: the card and daughter-board IDPROMs from the board EEPROMs (slots 29, 30), the
// chassis IDPROM from the trust-anchor chip (31), the chassis PID check and its timer request (35,
// 41), the switching-ASIC MAC adjustment (56) and the trust-anchor access slots (57 to 59).
#include <cerrno>

#include "halvorn_internal.h"
#include "iofpga_access.h"
#include "pmbus_bus.h"
#include "swd_seams.h"
#include "trz_platform.h"

// The board EEPROMs are read with the power-device bus library, which the build links. The ASIC
// adjustment is resolved in the daemon's process; without it, it is traced as not done.
extern "C" {
// Reads the identity data of a fixed chassis and checks it against the I/O FPGA it was found with.
// Card and daughter-board images come through eeprom_read into buffers of the card record, while
// the chassis image comes from the chip at 0x70 through a descriptor that trz_desc builds afresh
// for each call. The chassis check compares the PID with a table keyed by FPGA id; on a mismatch
// it fills a static buffer and raises a flag, which the timer slot later hands to its caller. The
// remaining slots pass trust-anchor requests on or run the ASIC start-up adjustment.
__attribute__((weak)) int asic_mac_plus_startup_fix(uint32_t index, char *errbuf, uint32_t size);

// Links slot 35, which raises it, to slot 41, which reads it. Both go through the atomic helpers,
// so keep any new access on them too.
uint8_t start_chassis_pid_timer;
char chassis_timer_arg[2 * HALVORN_PID_FIELD];
}

namespace halvorn {
namespace {

// Only these two results make eeprom_read try again; any other result, success included, ends its
// loop at once.
constexpr int kNoAck = 16, kBusy = 11;
// These count total tries, not repeats after the first. kTrzAttempts bounds the secured and the
// unsecured loop separately, so one chassis read can make up to six reads.
constexpr uint32_t kEepromAttempts = 5, kTrzAttempts = 3, kTrzResetWaitMs = 2000;
// Both EEPROM addresses share the control register but each has its own data register: 0x53 goes
// with 0x268 and 0x52 with 0x298. Change address and register together.
constexpr uint32_t kEepromCtrl = 0x238, kEepromData53 = 0x268, kEepromData52 = 0x298;
constexpr uint32_t kTrzCtrl = 0x20C, kTrzData = 0x2A8, kTrzUdata = 0x2AC, kTrzAddr = 0x70;
constexpr uint32_t kTrzResetBits = 0x10;
// Values reported through the security argument of the IDPROM slots.
constexpr int32_t kSecured = 1, kUnsecured = 2;

// A board EEPROM read, repeated while the device does not acknowledge or is busy.
int eeprom_read(uint8_t inst, uint32_t data_reg, uint32_t addr, uint8_t *buf, char *errbuf, uint32_t size) {
    // Value-initialised, so the fields not set below reach the bus library as zero rather than as
    // stack contents.
    pmbio_dev_t dev{};
    dev.iofpga_inst = inst;
    dev.dev_ctrl_reg = kEepromCtrl;
    dev.dev_data_reg = data_reg;
    dev.dev_id = 1;
    dev.dev_add = addr;
    dev.dlen = 4;
    int rc = 0;
    // The tries follow each other without a delay. After five refusals the loop runs out and the
    // last kNoAck or kBusy is returned as the error.
    for (uint32_t i = 0; i < kEepromAttempts; i++) {
        rc = read_eeprom_idprom(&dev, buf, SWD_IDPROM_SIZE, errbuf, size);
        if (rc != kNoAck && rc != kBusy) break;
    }
    return rc;
}

// The chip at 0x70 behind the CPU I/O FPGA's IDPROM controller, under the card record's
// trust-anchor lock: every user of the chip holds that one lock (README).
trz_dev_desc_t trz_desc(swd_card_info_t *card) {
    trz_dev_desc_t d{};
    d.ctrl_reg = kTrzCtrl;
    d.lower_data_reg = kTrzData;
    d.upper_data_reg = kTrzUdata;
    d.dev_addr = kTrzAddr;
    d.wiring = TRZ_WIRING_I2C;
    // Only the lock's address is stored, so the descriptor must not outlive the card record.
    // Without a card the descriptor carries no lock; the callers here either substitute
    // local_card_info or refuse a null card first.
    d.lock = card ? &card->trz_access_lock : nullptr;
    d.reg_read = iofpga_pci_read_memory_v2;
    d.reg_write = iofpga_pci_write_memory_v2;
    return d;
}

int trz_reset(trz_dev_desc_t &d, char *text, uint32_t size) {
    // Starts the reset without waiting for the chip to come back; callers sleep kTrzResetWaitMs
    // before they use it again.
    return qsc7_set_reset_device(R_TRZ_RESET, text, size, kTrzResetBits, 1, &d);
}

struct PidRow {
    uint32_t fpga_id;
    const char *pid;
    const char *second; // another model on the same I/O FPGA, or NULL
};
// Product data of this build: the expected chassis PIDs by CPU I/O FPGA id.
constexpr PidRow kPidRows[] = {
    {0x10171fd3, "HVN-2RU-CH", nullptr},     {0x20171fd3, "HVN-1RU-A-CH", nullptr},
    {0x30171fd3, "HVN-1RU-B-CH", nullptr},   {0x40171fd3, "HVN-2RU-S-CH", nullptr},
    {0x50171fd3, "HVN-1RU-C-CH", nullptr},   {0x60171fd3, "HVN-1RU-D-CH", nullptr},
    {0x70171fd3, "HVN-1RU-E-CH", "HVN-1RU-EM-CH"}, {0x70971fd3, "HVN-1RU-F-CH", "HVN-1RU-FM-CH"},
    {0x80171fd3, "HVN-1RU-G-CH", nullptr},   {0x90171fd3, "HVN-1RU-H-CH", nullptr},
    {0xa0171fd3, "HVN-1RU-J-CH", nullptr},   {0xb0171fd3, "HVN-1RU-K-CH", nullptr},
    {0xc0171fd3, "HVN-1RU-L-CH", nullptr},   {0xd0171fd3, "HVN-1RU-M-CH", "HVN-1RU-MM-CH"},
    {0xe0171fd3, "HVN-1RU-N-CH", nullptr},   {0xe0763b90, "HVN-1RU-P-CH", nullptr},
    {0xf0171fd3, "HVN-1RU-Q-CH", nullptr},
};
// Makes adding or dropping a row a deliberate step: the build stops until the count here is
// changed as well.
static_assert(sizeof kPidRows / sizeof kPidRows[0] == 17, "seventeen chassis models");

// At most 19 characters of src into a 19-byte field that keeps its last byte for the terminator
// where the text fills it: the timer formats the field with "%s" (README).
void copy_pid(char *field, const char *src) {
    // Stops at 18 characters, so the memset below has at least one byte to clear. "HVN-2RU-CH"
    // copies 10 bytes and clears 9; a 25-character PID keeps its first 18 and one zero.
    const size_t n = strnlen(src, HALVORN_PID_FIELD - 1);
    memcpy(field, src, n);
    memset(field + n, 0, HALVORN_PID_FIELD - n);
}

// Compares the whole 32-bit id, so ids that differ in a single digit, such as 0x70171fd3 and
// 0x70971fd3, are separate models. An id without a row gives NULL.
const PidRow *pid_row(uint32_t id) {
    for (const PidRow &r : kPidRows)
        if (r.fpga_id == id) return &r;
    return nullptr;
}

} // namespace
} // namespace halvorn

using namespace halvorn;

extern "C" {

int halvorn_hal_get_card_idprom(char *errbuf, uint32_t size, uint8_t, swd_card_info_t *card, int32_t *security) {
    // Set before any check, so the caller gets a defined value even when the read fails.
    if (security) *security = kUnsecured;
    uint32_t id = 0;
    // A failed register read is reported as EINVAL; the access library's own code is not passed
    // on.
    if (!card || reg_rd(R_FPGA_ID, &id) != 0) {
        trace_idprom("[HALVORN IDPROM ERROR]: Failed to get IOFPGA ID for getting card local IDPROM\n");
        set_reason(errbuf, size, "Failed to get IOFPGA ID for getting card local IDPROM");
        return EINVAL;
    }
    // The ids of the two 2RU chassis in kPidRows have the card EEPROM at 0x53; any other id,
    // including one without a row, is read at 0x52. For example 0x20171fd3 uses 0x52 through
    // 0x298.
    const bool addr53 = id == 0x10171fd3 || id == 0x40171fd3;
    const int rc = eeprom_read(BASE_INST, addr53 ? kEepromData53 : kEepromData52, addr53 ? 0x53 : 0x52, card->raw_idprom,
                               errbuf, size);
    if (rc) {
        trace_idprom("[HALVORN IDPROM ERROR]: Failed reading the RP IDPROM from the Base Board  rc:%d (%s)\n", rc,
                     errbuf ? errbuf : "");
        return rc;
    }
    trace_idprom("[HALVORN IDPROM]: RP IDPROM read Success from Base Board EEPROM Device!!\n");
    return 0;
}

int halvorn_hal_get_card_db_idprom(char *errbuf, uint32_t size, swd_card_info_t *card, int32_t *security) {
    if (security) *security = kUnsecured;
    // The board type must already be in the card record, since it alone decides whether a
    // mezzanine EEPROM is addressed. This refusal leaves db_idprom_read as it was.
    if (!card || !is_2ru(card->board_type)) {
        set_reason(errbuf, size, "Platform 0x%x does not support DB-IDPROM ", card ? card->board_type : 0u);
        return EINVAL;
    }
    const int rc = eeprom_read(MEZZ_INST, kEepromData53, 0x53, card->db_raw_idprom, errbuf, size);
    if (rc) {
        trace_idprom("[HALVORN IDPROM ERROR]: Failed reading the DB IDPROM from the Mezz Board  rc:%d (%s)\n", rc,
                     errbuf ? errbuf : "");
        // Withdraws the mark of an earlier successful read, because db_raw_idprom may no longer
        // hold a good image.
        swd_atomic_store_u8(&card->db_idprom_read, 0);
        return rc;
    }
    trace_idprom("[HALVORN IDPROM]: DB IDPROM read Success from Mezz Board EEPROM Device!!\n");
    // Raised only after the buffer has been filled, so a reader that tests the flag first does not
    // pick up an image still being read.
    swd_atomic_store_u8(&card->db_idprom_read, 1);
    return 0;
}

int halvorn_hal_get_chassis_idprom(char *errbuf, uint32_t size, uint8_t *image, uint8_t, uint8_t, int32_t *security) {
    if (!image) {
        set_reason(errbuf, size, "no chassis IDPROM buffer");
        return EINVAL;
    }
    // The slot receives no card, so the lock is taken from the local card's record.
    trz_dev_desc_t d = trz_desc(&local_card_info);
    char text[SWD_ERRBUF_LEN] = "";
    int rc = 0;
    for (uint32_t i = 0; i < kTrzAttempts; i++) {
        if ((rc = read_qsc7_idprom_secured(&d, image, SWD_IDPROM_SIZE, text, sizeof text)) == 0) break;
        char why[SWD_ERRBUF_LEN] = "";
        // The chip is reset after each failed secured read, the third included, so the unsecured
        // fallback starts on a freshly reset chip. Three failures cost three waits of 2000 ms, 6
        // seconds in all. A reset that fails ends the slot here without trying the fallback.
        if (int r = trz_reset(d, why, sizeof why)) {
            trace_idprom("[HALVORN IDPROM ERROR]: Failed setting the QSC7 Chassis device cannot read IDPROM rc:%d (%s)\n",
                         r, why);
            set_reason(errbuf, size, "Failed setting the QSC7 Chassis device cannot read IDPROM rc:%d (%s)", r, why);
            return r;
        }
        swd_sleep_ms(kTrzResetWaitMs);
    }
    if (rc == 0) {
        trace_idprom("[HALVORN IDPROM]: Chassis Secured IDPROM read Success from QSC7 Device!!\n");
        if (security) *security = kSecured;
        return 0;
    }
    trace_idprom("[HALVORN IDPROM ERROR]: Failed reading Secured Chassis IDPROM from QSC7 device falling back to read "
                 "unsecured one rc%d: (%s)\n",
                 rc, text);
    // No reset between these tries. rc and text are overwritten, so the secured failure survives
    // only in the trace above.
    for (uint32_t i = 0; i < kTrzAttempts; i++)
        if ((rc = read_qsc7_idprom(&d, image, SWD_IDPROM_SIZE, text, sizeof text)) == 0) break;
    if (rc) {
        char copy[SWD_ERRBUF_LEN];
        snprintf(copy, sizeof copy, "%s", text);
        set_reason(errbuf, size, "Failed reading Unsecured Chassis IDPROM from QSC7 device rc%d: (%s)", rc, copy);
        trace_idprom("[HALVORN IDPROM ERROR]: Failed reading Unsecured Chassis IDPROM from QSC7 device rc%d: (%s)\n", rc,
                     copy);
        return rc;
    }
    trace_idprom("[HALVORN IDPROM]: Chassis Un-Secured IDPROM read Success from QSC7 Device!!\n");
    if (security) *security = kUnsecured;
    return 0;
}

void halvorn_hal_check_chassis_idprom(dc_idprom_info_t *rec, swd_chassis_info_t *) {
    uint32_t id = 0;
    if (reg_rd(R_FPGA_ID, &id) != 0) {
        trace_idprom("[HALVORN IDPROM ERROR]: Failed to get IOFPGA ID for validating chassis IDPROM\n");
        return;
    }
    const PidRow *row = pid_row(id);
    // Without a row or a record there is nothing to compare, so no timer is requested.
    if (!row || !rec) {
        trace_idprom("[HALVORN IDPROM]: Not able to retrive IOFPGA ID\n");
        return;
    }
    if (strcmp(rec->pid, row->pid) == 0) {
        trace_idprom("[HALVORN IDPROM]: Found right PID %s for IOFPGA 0x%x\n", rec->pid, id);
        return;
    }
    const char *expected = row->pid;
    if (row->second) {
        if (strcmp(rec->pid, row->second) == 0) {
            trace_idprom("[HALVORN IDPROM]: Found right PID %s for IOFPGA 0x%x in Mirrow Conformal box\n", rec->pid, id);
            return;
        }
        // On models with two PIDs the second is reported as expected: a wrong PID on 0x70171fd3
        // puts "HVN-1RU-EM-CH" in the timer's text.
        expected = row->second;
        trace_idprom("[HALVORN IDPROM]: Incorrect PID %s for IOFPGA 0x%x in Mirrow Conformal box\n", rec->pid, id);
    } else {
        trace_idprom("[HALVORN IDPROM]: Incorrect PID %s for IOFPGA 0x%x\n", rec->pid, id);
    }
    // Both fields are written before the flag is raised. Raising it first would let slot 41 hand
    // out a half-filled buffer.
    copy_pid(chassis_timer_arg, rec->pid);
    copy_pid(chassis_timer_arg + HALVORN_PID_FIELD, expected);
    swd_atomic_store_u8(&start_chassis_pid_timer, 1);
}

uint8_t halvorn_hal_start_a_timer(uint32_t timer_id, void **arg) {
    if (timer_id != 1 || !swd_atomic_load_u8(&start_chassis_pid_timer)) return 0;
    // Points at static storage, which the caller must not free.
    if (arg) *arg = chassis_timer_arg;
    return 1;
}

int halvorn_hal_asic_mac_startup_fix(uint32_t board_type) {
    uint32_t kinds = 0;
    if (board_type == 0x60020105 || board_type == 0x60020108) kinds = 1;
    else if (board_type == 0x60020109) kinds = 2;
    // The loop passes indexes from 0 up: 0x60020105 runs index 0 only, 0x60020109 runs 0 and 1,
    // and other types skip the loop. A failure at one index does not stop the next.
    for (uint32_t k = 0; k < kinds; k++) {
        char text[SWD_ERRBUF_LEN] = "";
        int rc = ENOSYS;
        // A weak symbol that was not resolved has a null address, so it must be tested before the
        // call; rc then keeps ENOSYS.
        if (asic_mac_plus_startup_fix) rc = asic_mac_plus_startup_fix(k, text, sizeof text);
        else set_reason(text, sizeof text, "power-device bus library not loaded");
        if (rc) trace_idprom("[HALVORN IDPROM ERROR]: ASIC %u MAC start-up fix failed rc:%d (%s)\n", unsigned(k), rc, text);
    }
    // Failures are only traced, so the caller cannot tell from the result whether the adjustment
    // worked.
    return 0;
}

int halvorn_hal_trz_reset_device(char *errbuf, uint32_t size, swd_card_info_t *card) {
    trz_dev_desc_t d = trz_desc(card ? card : &local_card_info);
    char text[SWD_ERRBUF_LEN] = "";
    if (int rc = trz_reset(d, text, sizeof text)) {
        set_reason(errbuf, size, "Failed reseting qsc7 device:0x%x (%s)", unsigned(rc), text);
        return rc;
    }
    // Holds the caller for two seconds so that the chip is not addressed while it restarts.
    swd_sleep_ms(kTrzResetWaitMs);
    return 0;
}

int halvorn_hal_trz_platform_read(uint32_t a, uint32_t b, swd_card_info_t *card, uint8_t *buf, uint16_t len,
                                  uint16_t *extra) {
    // Unlike the reset slot, this one does not fall back to the local card.
    if (!card) return EINVAL;
    trz_dev_desc_t d = trz_desc(card);
    return trz_server_platform_read(&d, a, b, buf, len, extra);
}

int halvorn_hal_trz_platform_write(char *, uint32_t, swd_card_info_t *card, const uint8_t *buf, uint16_t len) {
    if (!card) return EINVAL;
    trz_dev_desc_t d = trz_desc(card);
    return trz_server_platform_write(&d, buf, len);
}

} // extern "C"
