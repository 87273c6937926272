// IDPROM reading (slots 29 and 31 of both tables) through the trust-anchor chips or the hybrid
// cards' EEPROMs, card identification (slot 34) and the chassis serial check (slot 35).
#include <pthread.h>

#include "hal_internal.h"
#include "idprom_ids.h"
#include "iofpga_access.h"
#include "pmbus_bus.h"
#include "swd_seams.h"
#include "swd_util.h"
#include "trz_platform.h"
#include "ysm.h"

// The daemon's record and the power-device bus library live in the daemon's process; without
// them the message is traced only and an EEPROM read fails with its reason.
extern "C" __attribute__((weak)) const ysm_msg_rec_t *ysm_msg_rec_slotwarden_wrong_idprom_content_getfn(void);
// A weak function that nothing defines has a null address, so the name has to be tested before
// each call; calling it untested would jump to address zero.
extern "C" __attribute__((weak)) int read_eeprom_idprom(pmbio_dev_t *dev, uint8_t *out, uint32_t len, char *err,
                                                        uint32_t err_len);

namespace pqx7k {
namespace {

// Card and chassis reads share these. The chassis loop gives its last try to the second chip, so
// with kTries at 1 the first chip would never be asked.
constexpr uint32_t kResetReg = 0x84, kResetPulse = 1, kTries = 3, kResetWaitMs = 2000;
constexpr uint32_t R_FPGA_CONFIG = 0x380, kTrzBusSelect = 8;
// The whole image, as for the chassis: the daemon decodes SWD_IDPROM_SIZE bytes, whose checksum
// closes the image, so a shorter read can never decode.
constexpr uint32_t kHybridCardLen = SWD_IDPROM_SIZE, kEepromReads = 5;
// The two return codes that eeprom_read retries. The chassis read also returns kNoAck once both of
// its unsecured copies have failed.
constexpr int kNoAck = 16, kBusy = 11;

// The trace comes first, so the message is kept even when the daemon's record is absent or its
// getter returns null.
void wrong_content(const char *what, const char *text) {
    trace_idprom("[PQX7K IDPROM ERROR]: %s\n", text);
    if (!ysm_msg_rec_slotwarden_wrong_idprom_content_getfn) return;
    const ysm_msg_rec_t *rec = ysm_msg_rec_slotwarden_wrong_idprom_content_getfn();
    if (rec) ysm_errmsg(rec, YSM_REC_SEVERITY(rec), what, text);
}

// Value-initialisation leaves every field not set here at zero. Only the pointer to the lock is
// stored, so the mutex must outlive the descriptor.
trz_dev_desc_t base_desc(uint32_t ctrl, uint32_t lo, uint32_t hi, uint32_t addr, uint8_t selector,
                         pthread_mutex_t *lock) {
    trz_dev_desc_t d{};
    d.ctrl_reg = ctrl;
    d.lower_data_reg = lo;
    d.upper_data_reg = hi;
    d.dev_addr = addr;
    d.selector = selector;
    d.wiring = TRZ_WIRING_I2C;
    d.lock = lock;
    d.reg_read = iofpga_pci_read_memory_v2;
    d.reg_write = iofpga_pci_write_memory_v2;
    return d;
}

// A hybrid EEPROM read, repeated while the device does not acknowledge or is busy.
int eeprom_read(uint32_t ctrl, uint32_t data, uint8_t *buf, uint32_t len, char *errbuf, uint32_t size) {
    // Tests the weak symbol before use; without the library the caller gets 38 and a reason, and
    // buf is left untouched.
    if (!read_eeprom_idprom) {
        set_reason(errbuf, size, "EEPROM IDPROM read: power-device bus library not loaded");
        return 38;
    }
    pmbio_dev_t dev{};
    dev.iofpga_inst = 0;
    dev.dev_id = 1;
    dev.dev_add = 0x52;
    dev.dlen = 4;
    dev.dev_ctrl_reg = ctrl;
    dev.dev_data_reg = data;
    int rc = 0;
    // Up to five reads with no pause between them. Success or any code other than 16 and 11 ends
    // the loop at once; after five such answers the last code is returned.
    for (uint32_t i = 0; i < kEepromReads; i++) {
        rc = read_eeprom_idprom(&dev, buf, len, errbuf, size);
        if (rc != kNoAck && rc != kBusy) break;
    }
    return rc;
}

// strstr finds an empty needle in every string, so a null or empty needle is refused first. The
// haystack must be non-null and terminated.
bool contains(const char *hay, const char *needle) { return needle && *needle && strstr(hay, needle) != nullptr; }

} // namespace
} // namespace pqx7k

using namespace pqx7k;

extern "C" {

// Tries the secured chip up to kTries times, resetting it after each failure, then falls back to
// the unsecured copy. The caller must check the return code before using security: it stays
// unwritten when a reset fails, and is already 2 when the unsecured read fails.
int pqx7k_hal_get_card_idprom(char *errbuf, uint32_t size, uint8_t, swd_card_info_t *card, int32_t *security) {
    if (!card || !security) {
        set_reason(errbuf, size, "NULL card record or security type");
        return 22;
    }
    const uint8_t selector = uint8_t(card->flags);
    trz_dev_desc_t d{};
    // The reset argument goes with the card type: 4 stands for line, fabric and system cards, and
    // only the route processor changes it to 16.
    uint32_t reset_arg = 4;
    switch (card->card_type) {
    case SWD_CARD_TYPE_LC:
        d = base_desc(0x244, 0x298, 0x29C, 0x70, 0, &card->trz_access_lock);
        // A failed bus selection is only traced; the read below is still tried and reports its own
        // error.
        if (int rc = reg_wr(R_FPGA_CONFIG, kTrzBusSelect))
            trace_idprom("[PQX7K IDPROM ERROR]: Failed to select the QSC7 I2C bus: %d\n", rc);
        break;
    case SWD_CARD_TYPE_RP:
        d = base_desc(0x20C, 0x2A8, 0x2AC, 0x70, 0, &card->trz_access_lock);
        reset_arg = 16;
        break;
    case SWD_CARD_TYPE_FC:
    // These two types pass no register offsets; the selector from the card's flags is what tells
    // one card from another.
    case SWD_CARD_TYPE_SC: d = base_desc(0, 0, 0, 0x70, selector, &card->trz_access_lock); break;
    default:
        set_reason(errbuf, size, "unknown card type %u", unsigned(card->card_type));
        return 22;
    }
    int rc = 0;
    for (uint32_t i = 0; i < kTries; i++) {
        rc = read_qsc7_idprom_secured(&d, card->raw_idprom, SWD_IDPROM_SIZE, errbuf, size);
        if (rc == 0) {
            trace_idprom("[PQX7K IDPROM]: Reading Secure local card IDPROM Succeeded!\n");
            *security = 1;
            return 0;
        }
        // The reset also follows the last failed try, so the fallback starts only after three
        // waits of 2000 ms. A reset that fails ends the call with its own code, and the unsecured
        // copy is not tried.
        if (int r = qsc7_set_reset_device(kResetReg, errbuf, size, reset_arg, kResetPulse, &d)) {
            trace_idprom("[PQX7K IDPROM ERROR]: Failed set-reset on Local card QSC7device cannot read Secured IDPROM "
                         "rc:%d (%s)\n", r, errbuf ? errbuf : "");
            return r;
        }
        swd_sleep_ms(kResetWaitMs);
    }
    trace_idprom("[PQX7K IDPROM ERROR]: Failed reading Secure IDPROM for Local card:%d (%s) - Falling back to "
                 "unsecured IDPROM\n", rc, errbuf ? errbuf : "");
    *security = 2;
    // Page type 0 is the card's copy; the chassis read uses 1 and 2. The selector is passed for
    // every card type here, also for those whose descriptor above has selector 0.
    rc = ins_read_sprom_page(0, card->raw_idprom, SWD_IDPROM_SIZE, selector, 0);
    if (rc) {
        trace_idprom("[PQX7K IDPROM ERROR]: Failed reading Secure IDPROM for Local card:%d - Falling back to "
                     "unsecured IDPROM\n", rc);
        set_reason(errbuf, size, "Failed reading un-secured IDPROM content err:0x%x", unsigned(rc));
    }
    return rc;
}

// There is no secured path on these cards, so the security type is 2 from the start, whatever the
// read returns.
int hybrid_hal_get_card_idprom(char *errbuf, uint32_t size, uint8_t, swd_card_info_t *card, int32_t *security) {
    if (!card || !security) {
        set_reason(errbuf, size, "NULL card record or security type");
        return 22;
    }
    *security = 2;
    return eeprom_read(0x20C, 0x2A8, card->raw_idprom, kHybridCardLen, errbuf, size);
}

int pqx7k_hal_get_chassis_idprom(char *errbuf, uint32_t size, uint8_t *image, uint8_t rp_slot, uint8_t flags,
                                 int32_t *security) {
    if (!image || !security) {
        set_reason(errbuf, size, "NULL chassis image or security type");
        return 22;
    }
    // No card record is at hand to lend its lock, so a mutex on the stack serves this one call.
    // Every return after the init must destroy it first.
    pthread_mutex_t lock;
    if (int e = pthread_mutex_init(&lock, nullptr)) {
        trace_idprom("[PQX7K IDPROM ERROR]: Failed to init mutex qsc7_chassis_mutex_lock for get chassis idprom - "
                     "0x%x(%s)\n", unsigned(e), strerror(e));
        return e;
    }
    trz_dev_desc_t d = base_desc(0x200, 0x2A0, 0x2A4, 0x70, 0, &lock);
    int rc = 0;
    bool done = false;
    for (uint32_t i = 0; i < kTries && !done; i++) {
        // With kTries at 3, i = 0 and 1 give 0x70 and i = 2 gives 0x71. The reset below takes the
        // same descriptor, so it goes with the chip just tried.
        d.dev_addr = i + 1 < kTries ? 0x70 : 0x71; // the last try asks the second chip
        rc = read_qsc7_idprom_secured(&d, image, SWD_IDPROM_SIZE, errbuf, size);
        if (rc == 0) {
            trace_idprom("[PQX7K IDPROM]: Reading Secure Chassis IDPROM from QSC7 chip::0x%x Succeeded!\n",
                         unsigned(d.dev_addr));
            *security = 1;
            done = true;
            break;
        }
        if (int r = qsc7_set_reset_device(kResetReg, errbuf, size, 8, kResetPulse, &d)) {
            trace_idprom("[PQX7K IDPROM ERROR]: Failed set-reset operation on Chassis QSC7 device cannot read IDPROM "
                         "rc:%d (%s)\n", rc, errbuf ? errbuf : "");
            pthread_mutex_destroy(&lock);
            return r;
        }
        swd_sleep_ms(kResetWaitMs);
    }
    if (!done) {
        trace_idprom("[PQX7K IDPROM ERROR]: Failed reading Secured Chassis IDPROM from both QSC7 chips err:%d (%s) "
                     "falling back to un-secured IDPROM read\n", rc, errbuf ? errbuf : "");
        // The clean-up runs before the first unsecured read. Its failure is only traced, and both
        // copies are still tried.
        if (int r = pqx7k_sprom_cleanup(2, SWD_IDPROM_SIZE, rp_slot, 0))
            trace_idprom("[PQX7K MAIN ERROR]: PFM init failed from RP slot#%d err=%d\n", int(rp_slot), r);
        *security = 2;
        // The new reason quotes the old one, and set_reason writes to errbuf; the copy keeps one
        // buffer from being source and destination at once. A null or zero-sized errbuf gives an
        // empty quote.
        char before[SWD_ERRBUF_LEN];
        snprintf(before, sizeof before, "%s", errbuf && size ? errbuf : "");
        rc = ins_read_sprom_page(1, image, SWD_IDPROM_SIZE, flags, 0);
        if (rc) {
            trace_idprom("[PQX7K MAIN ERROR]: 1st Un-secured Chassis IDPROM failed RP-slot#%d err=%d falling to 2nd\n",
                         int(rp_slot), rc);
            set_reason(errbuf, size, "1st Un-secured Chassis IDPROM failed RP-slot#%d err= %d (%s) falling to 2nd",
                       int(rp_slot), rc, before);
            // Taken again so that the reasons nest: the second text quotes the first, which quotes
            // the secured failure. If the second copy reads well, rc is 0 while errbuf still holds
            // the first failure, so callers must go by the return code.
            snprintf(before, sizeof before, "%s", errbuf && size ? errbuf : "");
            rc = ins_read_sprom_page(2, image, SWD_IDPROM_SIZE, flags, 0);
            if (rc) {
                trace_idprom("[PQX7K MAIN ERROR]: 2nd Un-secured Chassis IDPROM failed RP-slot#%d err=%d\n",
                             int(rp_slot), rc);
                set_reason(errbuf, size, "2nd Un-secured Chassis IDPROM failed RP-slot#%d err= %d (%s)", int(rp_slot),
                           rc, before);
                // The caller sees 16 whatever the second read returned; the real code is left in
                // the trace and the reason.
                rc = kNoAck;
            }
        }
    }
    if (int e = pthread_mutex_destroy(&lock)) {
        trace_idprom("[PQX7K IDPROM ERROR]: Failed to destroy mutex qsc7_chassis_mutex_lock for get chassis idprom - "
                     "0x%x(%s)\n", unsigned(e), strerror(e));
        return e;
    }
    return rc;
}

int hybrid_hal_get_chassis_idprom(char *errbuf, uint32_t size, uint8_t *image, uint8_t, uint8_t, int32_t *security) {
    if (!image || !security) {
        set_reason(errbuf, size, "NULL chassis image or security type");
        return 22;
    }
    *security = 2;
    const int rc = eeprom_read(0x260, 0x264, image, SWD_IDPROM_SIZE, errbuf, size);
    if (rc == 0) trace_idprom("[PQX7K IDPROM ERROR]: get chassis idprom success\n");
    else trace_idprom("[PQX7K IDPROM ERROR]: Failed reading the chassis IDPROM\n");
    return rc;
}

// Works out the expected board type and PID from the card type and FPGA id, then corrects the
// parsed record where it differs. Only the PID is also written back to the raw image; board type
// and MAC changes stay in the record.
void pqx7k_hal_process_card_idprom(dc_idprom_info_t *rec, swd_card_info_t *card) {
    if (!rec || !card) {
        trace_idprom("[PQX7K IDPROM ERROR]: NULL argument passed !!\n");
        return;
    }
    uint32_t fpga_id = 0;
    // On failure the id becomes 0, which no table holds, so board type and PID are left alone and
    // only the MAC step can still act.
    if (int rc = reg_rd(R_FPGA_ID, &fpga_id)) {
        trace_idprom("[PQX7K IDPROM ERROR]: Unable to read the IOFPGA ID register: %s\n", strerror(rc));
        fpga_id = 0;
    }
    uint32_t want_board = 0;
    const char *want_pid = nullptr;
    rec->pid[sizeof rec->pid - 1] = '\0'; // the record came from an image: never read past it
    if (const IdRow *row = id_row(card->card_type, fpga_id)) {
        want_board = row->board;
        want_pid = row->pid;
    } else if (card->card_type == SWD_CARD_TYPE_LC && fpga_id == kLcFamilyFpgaId) {
        if (contains(rec->pid, kLcFamilyWord)) {
            // The ASIC count decides, not the programmed board type: 6 gives board 27000 and
            // PQX7K-LC-48H. A count outside the table leaves both expectations unset.
            if (const LcVariant *v = lc_variant_by_asics(pqx7k_board_slice_count())) {
                want_board = v->board;
                want_pid = v->pid;
            }
        } else if (contains(rec->pid, kLcOlderPrefix)) {
            // Here the programmed board type is the key, so only the PID is replaced: board 27001
            // gives PQX7K-LC-18H.
            if (const LcVariant *v = lc_variant_by_board(rec->board_type)) want_pid = v->pid;
        }
    } else if (card->card_type == SWD_CARD_TYPE_LC) {
        if (const LcRename *r = lc_rename(fpga_id); r && contains(rec->pid, r->older)) want_pid = r->pid;
    }
    char text[SWD_ERRBUF_LEN];
    // Zero means that no board type is expected, as for renamed line cards.
    if (want_board && want_board != rec->board_type) {
        snprintf(text, sizeof text, "expected board type of 0x%x, but IDPROM is programmed with 0x%x",
                 unsigned(want_board), unsigned(rec->board_type));
        wrong_content("Local card", text);
        rec->board_type = want_board;
    }
    // A leading part of the expected PID stands; an empty PID is a leading part of every PID and
    // is replaced all the same.
    if (want_pid && (rec->pid[0] == '\0' || strncmp(want_pid, rec->pid, strlen(rec->pid)) != 0)) {
        snprintf(text, sizeof text, "expected PID of %s, but IDPROM is programmed with %s", want_pid, rec->pid);
        wrong_content("Local card", text);
        // The message above must be formatted before this line, since it shows the old PID.
        snprintf(rec->pid, SWD_PID_COPY_MAX + 1, "%s", want_pid);
        trace_idprom("[PQX7K IDPROM]: Updating card IDPROM image with correct PID of \"%s\" ...\n", rec->pid);
        char why[SWD_ERRBUF_LEN] = "";
        if (int rc = dc_update_card_idprom_pid_field(card->raw_idprom, SWD_IDPROM_SIZE, rec->pid, why, sizeof why))
            trace_idprom("[PQX7K IDPROM ERROR]: Failed to update the card IDPROM PID field: %d (%s)\n", rc, why);
    }
    if (rec->mac_size == 0) {
        // Terminated before the serial is printed and turned into an address.
        rec->serial_num[sizeof rec->serial_num - 1] = '\0';
        snprintf(text, sizeof text, "no MAC address programmed,  generating MAC address based on S/N %s",
                 rec->serial_num);
        wrong_content("Local card", text);
        const bool big = card->card_type == SWD_CARD_TYPE_LC || card->card_type == SWD_CARD_TYPE_RP;
        rec->mac_size = big ? 18 : 2;
        swd_generate_base_mac_address(rec->mac_base, rec->serial_num, false);
    }
}

void pqx7k_hal_check_chassis_idprom(dc_idprom_info_t *rec, swd_chassis_info_t *chassis) {
    if (!rec || !chassis) {
        trace_idprom("[PQX7K IDPROM ERROR]: NULL argument passed !!\n");
        return;
    }
    // Looking at the first byte is enough, so the field needs no terminator here, and a programmed
    // serial is never changed.
    if (rec->serial_num[0] != '\0') return;
    snprintf(rec->serial_num, sizeof rec->serial_num, "%s", kPlaceholderChassisSerial);
    trace_idprom("[PQX7K IDPROM ERROR]: Missing chassis serial number, creating a fake one: %s\n", rec->serial_num);
    if (ysm_msg_rec_slotwarden_wrong_idprom_content_getfn) {
        const ysm_msg_rec_t *r = ysm_msg_rec_slotwarden_wrong_idprom_content_getfn();
        if (r)
            ysm_errmsg(r, YSM_REC_SEVERITY(r), "Chassis",
                       "chassis serial number is not programmed, creating a fake one to allow system to boot");
    }
}

} // extern "C"
