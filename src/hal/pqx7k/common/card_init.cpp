// Card initialisation (slot 0) with the reset-reason latch, the rack fill, reset-reason names,
// the board-variant probe and the small slots of the common table.
#include <cerrno>
#include <cstdlib>

#include "hal_internal.h"
#include "iofpga_lib.h"
#include "iofpga_slice.h"
#include "swd_util.h"
#include "swd_seams.h"

// The daemon's fatal path; a process without it (a tool, a test) aborts instead.
extern "C" __attribute__((weak, noreturn)) void swd_fatal_init_failure(const char *reason);

namespace pqx7k {
namespace {

// A match with either id drops one capability bit in card_flags: an RP gets 0x0A instead of 0x80A
// (no 0x800), an FC gets 0x0A instead of 0x0E (no 0x4).
constexpr uint32_t kFpgaIdRpNoScCheck = 0x986FEB;
constexpr uint32_t kFpgaIdFcBiosBoot = 0x1466283;
// The same bit that reason_name lists as "Power-On Error" for LC, FC and SC.
constexpr uint32_t kPowerError = 0x400;

// Capability flags by card type; the I/O FPGA id is the local card's.
bool card_flags(uint32_t card_type, uint32_t *flags) {
    uint32_t id = 0;
    switch (card_type) {
    case SWD_CARD_TYPE_LC:
        *flags = 0x0A;
        return true;
    case SWD_CARD_TYPE_RP:
        // An unreadable id counts as "not that FPGA".
        *flags = (reg_rd(R_FPGA_ID, &id) == 0 && id == kFpgaIdRpNoScCheck) ? 0x0A : 0x80A;
        return true;
    // As with the RP, a failed read falls to the second value, here 0x0E.
    case SWD_CARD_TYPE_FC:
        *flags = (reg_rd(R_FPGA_ID, &id) == 0 && id == kFpgaIdFcBiosBoot) ? 0x0A : 0x0E;
        return true;
    case SWD_CARD_TYPE_SC:
        *flags = 0x0C;
        return true;
    // *flags is left untouched, and both callers then keep the flags the card record already has.
    default:
        return false;
    }
}

// Keeps the raw word and its split form together. For 0x00018001 the revision is 0x00018001, the
// major 0 and the minor 0x8001; the minor passes through int16_t as a negative number, and the
// cast back to uint16_t restores it.
void set_version(swd_iofpga_info_t *inst, uint32_t word) {
    int16_t major = 0, minor = 0;
    inst->revision = word;
    pqx7k_hal_iofpga_get_version(word, &major, &minor);
    inst->ver_major = uint16_t(major);
    inst->ver_minor = uint16_t(minor);
}

// Power-debug register of LC, FC and SC: traced, cleared, and the power-error workaround.
void power_debug(swd_card_info_t *card) {
    // If the read fails, the function returns before touching the reset reason, so a power-error
    // bit stays set: without the rail code there is no ground for calling it invalid.
    uint32_t v = 0;
    if (int rc = reg_rd(R_POWER_DEBUG, &v)) {
        trace_main("[PQX7K MAIN ERROR]: Unable to read the power debug register: %s\n", strerror(rc));
        return;
    }
    // Bits 0-7 hold the rail code, 8-9 the DM1 count and 10-11 the DM2 count. A value of 0x512
    // gives rail code 0x12, DM1 count 1 and DM2 count 1.
    const uint32_t rail = v & 0xFF;
    trace_main("[PQX7K MAIN]: Power Debug Register: 0x%x (power rail error code = 0x%x, DM1 retry count = %d, DM2 "
               "retry count = %d)\n",
               v, rail, int((v >> 8) & 0x3), int((v >> 10) & 0x3));
    if (int rc = reg_wr(R_POWER_DEBUG, 0))
        trace_main("[PQX7K MAIN ERROR]: Unable to write to the power debug register: %s\n", strerror(rc));
    // A reference into the card record, so clearing the bit below changes what reset_reason_latch
    // stores afterwards.
    uint32_t &reason = card->iofpga[0].reset_reason;
    // The error bit is believed only when the rail code backs it. Reason 0x400 with rail code 0
    // becomes 0, while with rail code 0x12 it stays 0x400.
    if (!(reason & kPowerError)) return;
    if (rail != 0) {
        trace_main("[PQX7K MAIN ERROR]: Detected previous power up failure that was not handled by software\n");
    } else {
        trace_main("[PQX7K MAIN]: Invalid power error bit asserted in reset cause register value. Clear the bit as "
                   "workaround.\n");
        reason &= ~kPowerError;
    }
}

// The hardware register is cleared once read, so the reason is kept in a scratch register that
// survives daemon restarts until the next reset brings new bits. Whether there are new bits is
// what the hardware register held (latched): a reason the power-error workaround emptied is still
// a new reset, reported as 0, and must not bring back the previous reset's reason.
void reset_reason_latch(swd_card_info_t *card, uint32_t latched) {
    // With latched 0x400 and a reason emptied to 0, the first branch writes 0 to the scratch
    // register. A later daemon start finds the hardware register at 0 and reads that 0 back, not
    // an older reason.
    uint32_t &reason = card->iofpga[0].reset_reason;
    if (latched != 0) {
        if (int rc = reg_wr(R_RESET_REASON, 0))
            trace_main("[PQX7K MAIN ERROR]: Unable to write the reset reason register: %s\n", strerror(rc));
        if (int rc = reg_wr(R_RESET_LATCH, reason))
            trace_main("[PQX7K MAIN ERROR]: Unable to write the cached reset reason register: %s\n", strerror(rc));
        // Failed writes are only traced; the reason in the card record stays valid for this run.
        return;
    }
    if (int rc = reg_rd(R_RESET_LATCH, &reason))
        trace_main("[PQX7K MAIN ERROR]: Unable to read the cached reset reason register: %s\n", strerror(rc));
}

// Expects a single bit: the match is exact, so a combination such as 0x3 gives "Unknown". The same
// bit can mean different things by card type: 0x4 is a BIOS boot timeout on an RP but a watchdog
// timeout on the others. The strings are literals, so the result needs no freeing.
const char *reason_name(uint32_t card_type, uint32_t bit) {
    struct Row {
        uint32_t bit;
        const char *rp, *lc, *fc, *sc;
    };
    static const Row rows[] = {
        {0x1, "CPU Power Cycle", "CPU Power Cycle", "CPU Power Cycle", "CPU Power Cycle"},
        {0x2, "Watchdog Timeout", "Global Reset", "Unknown", "Unknown"},
        {0x4, "BIOS Boot Timeout", "Watchdog Timeout", "Watchdog Timeout", "Watchdog Timeout"},
        {0x8, "Front Panel Reset Button", "CPU System Reset", "CPU System Reset", "CPU System Reset"},
        {0x10, "By Peer RP", "CPU PCIe Reset", "CPU PCIe Reset", "CPU PCIe Reset"},
        {0x20, "System Reset", "SPI Boot Flash Timeout", "SPI Boot Flash Timeout", "SPI Boot Flash Timeout"},
        {0x40, "Power Glitch", "Unknown", "Unknown", "By Peer SC"},
        {0x80, "Unknown", "System Reset", "System Reset", "System Reset"},
        {0x100, "Unknown", "RP Remote Reset", "RP Remote Reset", "RP Remote Reset"},
        {0x200, "Unknown", "Slot Parity Error", "Slot Parity Error", "Slot Parity Error"},
        {0x400, "Unknown", "Power-On Error", "Power-On Error", "Power-On Error"},
        {0x800, "Power-Down/Power-Up", "Power-Down/Power-Up", "Power-Down/Power-Up", "Power-Down/Power-Up"},
        {0x1000, "Unknown", "Local Board Control Register Reset", "Unknown", "Local Board Control Register Reset"},
        {0x80000000, "Power-On Reset", "Power-On Reset", "Power-On Reset", "Power-On Reset"},
    };
    for (const auto &r : rows) {
        if (r.bit != bit) continue;
        switch (card_type) {
        case SWD_CARD_TYPE_RP: return r.rp;
        case SWD_CARD_TYPE_LC: return r.lc;
        case SWD_CARD_TYPE_FC: return r.fc;
        case SWD_CARD_TYPE_SC: return r.sc;
        default: return "Unknown";
        }
    }
    return "Unknown";
}

// The sysfs file goes through the path seam; on a card the command keeps its machine form.
int rescan_bus(const char *bus, char *why, uint32_t whylen) {
    char path[96], real[512], quoted[600] = "";
    snprintf(path, sizeof path, "/sys/class/pci_bus/0000:%s/rescan", bus);
    if (int rc = swd_path_map(path, real, sizeof real)) {
        set_reason(why, whylen, "Cannot reach %s: %s", path, strerror(rc));
        return -1;
    }
    if (strcmp(path, real) == 0) return swd_run_shell_cmd(why, whylen, "echo 1 > %s", path);
    // A mapped path may hold characters the shell would interpret, so it is quoted. The unmapped
    // path is built from the fixed bus names of pqx7k_board_slice_count and needs no quoting.
    if (swd_shell_quote(quoted, sizeof quoted, real) != 0) {
        set_reason(why, whylen, "Path of %s too long", path);
        return -1;
    }
    return swd_run_shell_cmd(why, whylen, "echo 1 > %s", quoted);
}

} // namespace
} // namespace pqx7k

using namespace pqx7k;

extern "C" {

// Slots 0, 17-20 and everything above 30 are unknown. The valid ranges in pqx7k_hal_init_rack_db
// must agree with this mapping, or a valid slot would get a record of unknown type.
uint32_t pqx7k_card_type_of_slot(uint32_t slot) {
    if (slot >= 1 && slot <= 16) return SWD_CARD_TYPE_LC;
    if (slot >= 21 && slot <= 26) return SWD_CARD_TYPE_FC;
    if (slot == 27 || slot == 28) return SWD_CARD_TYPE_RP;
    if (slot == 29 || slot == 30) return SWD_CARD_TYPE_SC;
    return SWD_CARD_TYPE_UNKNOWN;
}

// The caller must have filled card->slot, as the card type and all that depends on it derive from
// it. Register errors are traced but do not fail the call: only a null card returns an error.
int pqx7k_hal_init_card(swd_card_info_t *card) {
    if (!card) return EINVAL;
    card->card_type = pqx7k_card_type_of_slot(card->slot);
    uint32_t flags = 0;
    if (card_flags(card->card_type, &flags)) card->flags = flags;

    if (iofpga_hal && iofpga_hal->iofpga_hal_get_inst_count)
        card->iofpga_inst_count = iofpga_hal->iofpga_hal_get_inst_count();

    swd_init_pwrdm_info(&card->pwrdm, 0, "standby power domain", SWD_PWRDM_ON);
    swd_init_pwrdm_info(&card->pwrdm, 1, "power domain 1", SWD_PWRDM_ON);
    if (card->card_type == SWD_CARD_TYPE_LC || card->card_type == SWD_CARD_TYPE_FC)
        swd_init_pwrdm_info(&card->pwrdm, 2, "power domain 2", SWD_PWRDM_DISABLED);

    uint32_t v = 0;
    if (int rc = reg_rd(R_REVISION, &v))
        trace_main("[PQX7K MAIN ERROR]: Unable to read the IOFPGA revision register: %s\n", strerror(rc));
    else
        set_version(&card->iofpga[0], v);
    if (int rc = reg_rd(R_RESET_REASON, &card->iofpga[0].reset_reason))
        trace_main("[PQX7K MAIN ERROR]: Unable to read the reset reason register: %s\n", strerror(rc));
    // Copied before power_debug runs, because that may clear the power-error bit in this very
    // field. reset_reason_latch needs the value as the hardware gave it to tell a new reset from a
    // daemon restart.
    const uint32_t latched = card->iofpga[0].reset_reason;
    // Instance 1 is read only when the library reports exactly two FPGAs. A failed read leaves
    // that instance's version fields as they were.
    if (card->iofpga_inst_count == 2) {
        if (int rc = reg_rd(R_REVISION, &v, 1))
            trace_main("[PQX7K MAIN ERROR]: Unable to read the DBFPGA revision register: %s\n", strerror(rc));
        else
            set_version(&card->iofpga[1], v);
    }
    // The RP is left out; 0x400 has no meaning in its column of the reason table either.
    if (card->card_type == SWD_CARD_TYPE_LC || card->card_type == SWD_CARD_TYPE_FC ||
        card->card_type == SWD_CARD_TYPE_SC)
        power_debug(card);
    // Must come last: it stores the corrected reason and clears the hardware register that was
    // read above.
    reset_reason_latch(card, latched);
    return 0;
}

// The local slot refers to the global local_card_info, so its slot number must be set before this
// runs. The other valid slots get zeroed heap records owned by the database; only the local slot
// is marked present here.
int pqx7k_hal_init_rack_db(swd_rack_db_t *db) {
    if (!db) return EINVAL;
    for (uint32_t slot = 0; slot < SWD_MAX_SLOTS; slot++) {
        swd_rack_slot_t &e = db->slot[slot];
        const bool valid = (slot >= 1 && slot <= 16) || (slot >= 21 && slot <= 30);
        e.valid = valid ? 1 : 0;
        if (!valid) continue;
        if (slot == local_card_info.slot) {
            e.card = &local_card_info;
            e.present = 1;
            continue;
        }
        auto *c = static_cast<swd_card_info_t *>(calloc(1, sizeof(swd_card_info_t)));
        if (!c) {
            // The daemon cannot run with a rack database that lacks a valid slot's record.
            trace_main("[PQX7K MAIN ERROR]: Unable to allocate the card record of slot %u\n", slot);
            // The handler is weak, so its address is null in a process that does not define it,
            // and abort takes over.
            if (swd_fatal_init_failure) swd_fatal_init_failure("Slotwarden rack database creation failure");
            abort();
        }
        c->slot = slot;
        c->card_type = pqx7k_card_type_of_slot(slot);
        uint32_t flags = 0;
        if (card_flags(c->card_type, &flags)) c->flags = flags;
        e.card = c;
    }
    return 0;
}

// Returns buf in every case, so the call can serve directly as a print argument.
char *pqx7k_hal_decode_reset_reasons(uint32_t card_type, uint32_t reasons, char *buf, int size) {
    // Size 0 leaves no room even for the terminator: nothing is written.
    if (!buf || size <= 0) return buf;
    // Stays 0 for an RP, where 0x8 and 0x10 are causes of their own (front panel button, peer RP)
    // and must not be dropped.
    uint32_t filter = 0;
    switch (card_type) {
    case SWD_CARD_TYPE_LC: filter = 0x4 | 0x80 | 0x100 | 0x800 | 0x1000 | 0x80000000u; break;
    case SWD_CARD_TYPE_FC: filter = 0x4 | 0x80 | 0x100 | 0x800 | 0x80000000u; break;
    case SWD_CARD_TYPE_SC: filter = 0x4 | 0x80 | 0x80000000u; break;
    default: break;
    }
    // CPU system and PCIe resets are then consequences, not causes.
    if (reasons & filter) reasons &= ~uint32_t(0x8 | 0x10);
    return swd_hal_shared::join_bit_names(reasons, [card_type](uint32_t bit) { return reason_name(card_type, bit); },
                                          buf, size);
}

// Run this after pqx7k_hal_init_card, which assigns flags anew and would wipe the bit set here.
// The bit is only added: board 27013 lies in the pair 27012-27013 and gets it, 27014 does not, and
// both return 0.
int pqx7k_hal_set_card_capability(swd_card_info_t *card) {
    if (!card) return EINVAL;
    if (board_in(card->board_type, {{27002, 27002}, {27004, 27004}, {27012, 27013}, {27018, 27018}, {27023, 27024},
                                    {27034, 27035}, {27037, 27037}, {27042, 27044}, {27046, 27046}, {27050, 27050},
                                    {27055, 27055}, {27059, 27068}}))
        card->flags |= SWD_CARD_FLAG_DEVOBJ_SENSORS;
    return 0;
}

// Any failure returns EINVAL; the access library's own code survives only as text in errbuf. A
// null config is reported the same way, though the register has been read by then.
int pqx7k_hal_get_vmarg_config(swd_card_info_t *, uint32_t *config, char *errbuf, uint32_t size) {
    uint32_t v = 0;
    int rc = reg_rd(R_VMARG_CFG, &v);
    if (rc || !config) {
        set_reason(errbuf, size, "Unable to read the Board Voltage Margining Configuration register: %s",
                   strerror(rc ? rc : EINVAL));
        return EINVAL;
    }
    *config = v;
    return 0;
}

int pqx7k_hal_get_bootup_fault_injection_cfg(swd_card_info_t *, swd_bootup_fault_inj_cfg_t *cfg, char *errbuf,
                                             uint32_t size) {
    return swd_hal_shared::get_fault_inj_cfg(reg_rd, R_FAULT_INJ_CFG, cfg, errbuf, size);
}

int pqx7k_hal_set_bootup_fault_injection_cfg(swd_card_info_t *, swd_bootup_fault_inj_cfg_t *cfg, char *errbuf,
                                             uint32_t size) {
    return swd_hal_shared::set_fault_inj_cfg(reg_wr, R_FAULT_INJ_CFG, cfg, errbuf, size);
}

uint8_t pqx7k_hal_sensor_supported(const char *, int) { return 1; }
uint8_t pqx7k_hal_flash_wp_by_dip_switch(void) { return 1; }
uint8_t pqx7k_hal_auto_fpd_upgrade_on_reload(void) { return 1; }

// This family has no major number. Bits above the low 16 are dropped, so 0x00010023 gives 0 and
// 0x23.
void pqx7k_hal_iofpga_get_version(uint32_t version, int16_t *major, int16_t *minor) {
    if (major) *major = 0;
    if (minor) *minor = int16_t(version & 0xFFFF);
}

// Returns 1 only while the respawn count is 0, that is, until the process has been restarted.
uint8_t pqx7k_first_start(void) { return __atomic_load_n(&__proc_total_respawn, __ATOMIC_ACQUIRE) == 0 ? 1 : 0; }

// Counts slices by the PCI devices they expose, first powering them up if needed. The order is
// fixed: power, release from reset, bus rescan, then lspci, with a delay after each stage. It
// blocks for at least two seconds when power-up is needed. A result of 0 covers every failure as
// well as finding nothing, and slices powered here stay on.
int pqx7k_board_slice_count(void) {
    char why[SWD_ERRBUF_LEN] = "";
    constexpr uint32_t kBoard = 27000;
    trace_idprom("[PQX7K IDPROM]: Finding number of slices to figure out real board type ...\n");
    uint8_t powered = 0;
    if (iofpga_slice_get_power_status(kBoard, IOFPGA_SLICE_OP_GET_ALL_POWER_STATUS, IOFPGA_ALL_DEVS, &powered, why,
                                      sizeof why) != 0) {
        trace_idprom("[PQX7K IDPROM ERROR]: Failed to check power status of all slices: %s\n", why);
        return 0;
    }
    // Anything but 1 runs the whole bring-up; slices already powered go straight to the count.
    if (powered != 1) {
        trace_idprom("[PQX7K IDPROM]: Powering up power domain 2 ...\n");
        if (iofpga_slice_power_ctrl(kBoard, IOFPGA_SLICE_OP_POWER_ON_ALL, IOFPGA_ALL_DEVS, why, sizeof why) != 0) {
            trace_idprom("[PQX7K IDPROM ERROR]: Failed to power-on all slices: %s\n", why);
            return 0;
        }
        swd_sleep_ms(500);
        trace_idprom("[PQX7K IDPROM]: Taking slices out of reset ...\n");
        for (uint32_t s = 0; s < 6; s++) {
            if (iofpga_slice_reset_ctrl(kBoard, IOFPGA_SLICE_OP_OUT_RESET, s, why, sizeof why) != 0) {
                trace_idprom("[PQX7K IDPROM ERROR]: Failed to take slice %d out of reset: %s\n", int(s), why);
                return 0;
            }
        }
        swd_sleep_ms(500);
        trace_idprom("[PQX7K IDPROM]: Scaning PCI bus for slice device ...\n");
        // lspci lists only devices the kernel has enumerated, so those that appeared after
        // power-up would be missed without a rescan. One failed bus ends the probe, as a partial
        // count would point to the wrong board type.
        for (const char *bus : {"05", "06", "08", "0b", "0d", "0f"}) {
            if (rescan_bus(bus, why, sizeof why) != 0) {
                trace_idprom("[PQX7K IDPROM ERROR]: Failed to rescan PCI bus %s: %s\n", bus, why);
                return 0;
            }
        }
        swd_sleep_ms(1000);
    }
    FILE *p = swd_popen("lspci | grep Broadcom | wc -l", "r");
    if (!p) {
        trace_idprom("[PQX7K IDPROM ERROR]: Failure returned by popen\n");
        return 0;
    }
    int count = 0;
    // Unparsable or negative output becomes 0 and so takes the not-found path below.
    if (fscanf(p, "%d", &count) != 1 || count < 0) count = 0;
    swd_pclose(p);
    trace_idprom("[PQX7K IDPROM]: Number of Broadcom device instance = %d\n", count);
    if (count == 0) {
        trace_idprom("[PQX7K IDPROM ERROR]: Could not find Broadcom devices on the output of lspci command\n");
        return 0;
    }
    // Two listed devices make one slice: 12 lines give 6, and an odd 11 rounds down to 5.
    return count / 2;
}

} // extern "C"
