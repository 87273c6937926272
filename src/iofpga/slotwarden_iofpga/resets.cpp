// Card resets, power and BIOS boot mode through instance 0: local control registers, the
// console-redirect relay (cards other than the RPs) and the RP-to-RP command register.
#include <cstring>

#include "iofpga_common.h"
#include "iofpga_lib.h"
#include "iofpga_trace.h"
#include "swd_seams.h"

using iofpga::set_text;

namespace {

enum : uint32_t {
    REG_FPGA_ID = 0x004,
    REG_BOOT_MODE = 0x040,
    REG_BOOT_MODE_RP = 0x050,
    REG_PWR_CYCLE_CTRL = 0x074,
    REG_PWR_SHUTDOWN_CTRL = 0x078,
    REG_CONSOLE_REDIRECT = 0x0FC,
    REG_BOARD_CONTROL = 0x300,
    REG_S2S_COMMAND = 0x334,
};

// Bit 31 of the console-redirect word. It is set together with a command and polled until it reads
// back clear, which is taken as the command having been accepted.
constexpr uint32_t kBusy = 0x80000000u;
constexpr uint32_t kPowerCycleFpgaId = 0x00986FEB;
constexpr uint32_t kMaxSlot = 31;
// Ten polls with 10 ms after each give the relay about 100 ms before the operation ends with code
// 11.
constexpr int kPolls = 10;

// Console-redirect commands fill the low byte. CR_BOOT_MODE has a zero low nibble so that a mode
// can be ORed in: mode 2 gives 0xB2.
enum : uint32_t { CR_COLD = 0xAC, CR_WARM = 0xEC, CR_OFF = 0xC0, CR_ON = 0xC1, CR_BOOT_MODE = 0xB0 };
// RP-to-RP commands fit in seven bits. The warm-reset bit is bit 7, which rp_to_rp masks off, so a
// warm reset has to go through rp_to_rp_warm instead.
enum : uint32_t { S2S_COLD = 0x61, S2S_OFF = 0x68, S2S_ON = 0x69, S2S_BOOT_MODE = 0x50, S2S_WARM_BIT = 0x80 };

bool is_rp_slot(uint32_t slot) { return slot == 27 || slot == 28; }
bool lfs(uint32_t t) { return t == IOFPGA_CARD_LC || t == IOFPGA_CARD_FC || t == IOFPGA_CARD_SC; }

// A slot past the chassis would spill into the command word's busy bit.
bool slot_ok(uint32_t slot, char *text, uint32_t size) {
    if (slot <= kMaxSlot) return true;
    set_text(text, size, "Invalid slot %u for a remote card operation", slot);
    return false;
}

// Hands rc back unchanged, so that a caller can store the message, trace it and leave in one
// statement.
int fail(int rc, char *text, uint32_t size, const char *msg) {
    set_text(text, size, "%s", msg);
    IOFPGA_TRACE(TP_RESET_ERR, "[IOFPGA ERROR]: %s (%d)\n", msg, rc);
    return rc;
}

// Saves the register, sends the command, waits for the busy bit to clear, then puts the register
// back. The slot must already have passed slot_ok, because it is shifted into the word unmasked.
int console_redirect(uint32_t slot, uint32_t cmd, char *text, uint32_t size) {
    uint32_t saved = 0, now = 0;
    int rc = iofpga_pci_read_memory(REG_CONSOLE_REDIRECT, &saved);
    if (rc) return fail(rc, text, size, "No access to IOFPGA for reading console redirect register");
    // A cold reset of slot 3 is sent as 0x800300AC: busy bit, slot in bits 16 and up, command 0xAC
    // in the low byte.
    rc = iofpga_pci_write_memory(REG_CONSOLE_REDIRECT, (slot << 16) | cmd | kBusy);
    if (rc) {
        set_text(text, size, "No access to IOFPGA for sending 0x%x command via console redirect register", cmd);
        return rc;
    }
    bool taken = false;
    for (int i = 0; i < kPolls; ++i) {
        rc = iofpga_pci_read_memory(REG_CONSOLE_REDIRECT, &now);
        if (rc) {
            set_text(text, size, "No access to IOFPGA for checking completion of operation to send 0x%x command", cmd);
            return rc;
        }
        if (!(now & kBusy)) {
            taken = true;
            break;
        }
        swd_sleep_ms(10);
    }
    // A saved word with an empty low byte goes back with the busy bit set, otherwise it goes back
    // as read: 0x00030000 is restored as 0x80030000, while 0x000300AC stays the same.
    uint32_t restore = (saved & 0xFF) == 0 ? saved | kBusy : saved;
    rc = iofpga_pci_write_memory(REG_CONSOLE_REDIRECT, restore);
    if (rc) return fail(rc, text, size, "No access to IOFPGA for restoring original value on console redirect register");
    // The timeout is reported only after the restore, so a command that was not accepted does not
    // stay in the register.
    if (!taken) {
        set_text(text, size, "Timeout waiting for IOFPGA to process request to send 0x%x command", cmd);
        return 11;
    }
    // An accepted command costs the caller another 600 ms before the function returns.
    swd_sleep_ms(600);
    return 0;
}

// Every failure of the RP-to-RP exchange is 22, whatever the access said.
int rp_to_rp(uint32_t cmd, char *text, uint32_t size) {
    // The value found here is written back at the end, so the command stands in the register only
    // briefly. Both writes keep bit 7 clear, because that bit requests a warm reset: a saved 0xE1
    // goes back as 0x61.
    uint32_t saved = 0;
    if (iofpga_pci_read_memory(REG_S2S_COMMAND, &saved))
        return fail(22, text, size, "No access to IOFPGA for reading RP2RP Command register");
    if (iofpga_pci_write_memory(REG_S2S_COMMAND, cmd & 0x7F))
        return fail(22, text, size, "No access to IOFPGA for setting new command into RP2RP Command register");
    // Without this pause the restore would overwrite the command immediately.
    swd_sleep_ms(10);
    if (iofpga_pci_write_memory(REG_S2S_COMMAND, saved & 0x7F))
        return fail(22, text, size, "No access to IOFPGA for restoring the original HA status into RP2RP Command register");
    return 0;
}

// Sets bit 7 and keeps the other bits as read; unlike rp_to_rp it writes nothing back afterwards.
// A failed read gives 22, a failed write gives the code of the access.
int rp_to_rp_warm(char *text, uint32_t size) {
    uint32_t v = 0;
    if (iofpga_pci_read_memory(REG_S2S_COMMAND, &v))
        return fail(22, text, size, "No access to IOFPGA for reading RP2RP Command register");
    if (int rc = iofpga_pci_write_memory(REG_S2S_COMMAND, v | S2S_WARM_BIT))
        return fail(rc, text, size, "No access to IOFPGA for sending RP-to-RP message");
    return 0;
}

// One record per local operation. lfs_value goes to the board control register for LC, FC and SC
// cards, rp_value goes to rp_reg for an RP. bad_type is a format string that must take exactly one
// %d, while no_access is printed as plain text.
struct LocalOp {
    uint32_t lfs_value, rp_reg, rp_value;
    const char *no_access, *bad_type;
};

constexpr LocalOp kCold{0x80000000u, REG_PWR_CYCLE_CTRL, 2, "No access to local IOFPGA for COLD_RESET operations",
                        "Received reset request with unsupported card type of %d"};
constexpr LocalOp kWarm{2, REG_PWR_CYCLE_CTRL, 1, "No access to local IOFPGA for CPU_RESET operations",
                        "Received reset request with unsupported card type of %d"};
constexpr LocalOp kOff{4, REG_PWR_SHUTDOWN_CTRL, 1, "No access to local IOFPGA for card power-off operations",
                       "Received power-off request with unsupported card type of %d"};

// Picks register and value by card type, then makes a single write. With kCold an LC writes
// 0x80000000 to 0x300 and an RP writes 2 to 0x074. Any other card type returns 22 before a
// register is touched.
int local_op(const LocalOp &op, uint32_t card_type, char *text, uint32_t size) {
    uint32_t reg, value;
    if (lfs(card_type)) {
        reg = REG_BOARD_CONTROL;
        value = op.lfs_value;
    } else if (card_type == IOFPGA_CARD_RP) {
        reg = op.rp_reg;
        value = op.rp_value;
    } else {
        set_text(text, size, op.bad_type, static_cast<int>(card_type));
        return 22;
    }
    if (int rc = iofpga_pci_write_memory(reg, value)) return fail(rc, text, size, op.no_access);
    return 0;
}

// Remote operation: RP slots through the RP-to-RP register, every other slot by console redirect.
int remote_op(uint32_t slot, uint32_t s2s_cmd, uint32_t cr_cmd, char *text, uint32_t size) {
    if (!slot_ok(slot, text, size)) return 22;
    return is_rp_slot(slot) ? rp_to_rp(s2s_cmd, text, size) : console_redirect(slot, cr_cmd, text, size);
}

} // namespace

extern "C" {

int iofpga_local_cold_reset(uint32_t t, char *text, uint32_t size) { return local_op(kCold, t, text, size); }
int iofpga_local_warm_reset(uint32_t t, char *text, uint32_t size) { return local_op(kWarm, t, text, size); }
int iofpga_local_power_off(uint32_t t, char *text, uint32_t size) { return local_op(kOff, t, text, size); }

// Covers fewer card types than local_op: an SC is refused here with 22. The mode is written to the
// register exactly as given.
int iofpga_local_set_bios_boot_mode(uint32_t card_type, uint32_t mode, char *text, uint32_t size) {
    uint32_t reg;
    if (card_type == IOFPGA_CARD_LC || card_type == IOFPGA_CARD_FC) reg = REG_BOOT_MODE;
    else if (card_type == IOFPGA_CARD_RP) reg = REG_BOOT_MODE_RP;
    else {
        set_text(text, size, "Received reset request to set BIOS boot mode with unsupported card type of %d",
                 static_cast<int>(card_type));
        return 22;
    }
    if (int rc = iofpga_pci_write_memory(reg, mode)) return fail(rc, text, size, "No access to IOFPGA for setting BIOS boot mode");
    return 0;
}

int iofpga_remote_cold_reset(uint32_t slot, char *text, uint32_t size) { return remote_op(slot, S2S_COLD, CR_COLD, text, size); }
int iofpga_remote_power_off(uint32_t slot, char *text, uint32_t size) { return remote_op(slot, S2S_OFF, CR_OFF, text, size); }
int iofpga_remote_power_on(uint32_t slot, char *text, uint32_t size) { return remote_op(slot, S2S_ON, CR_ON, text, size); }

// Cannot use remote_op, because for an RP slot a warm reset sets one bit in the register instead
// of sending a command value.
int iofpga_remote_warm_reset(uint32_t slot, char *text, uint32_t size) {
    if (!slot_ok(slot, text, size)) return 22;
    return is_rp_slot(slot) ? rp_to_rp_warm(text, size) : console_redirect(slot, CR_WARM, text, size);
}

// Slots other than the RPs just get the power-on command. For an RP slot the local FPGA id decides
// whether a power-off has to come first.
int iofpga_remote_power_on_reset(uint32_t slot, char *text, uint32_t size) {
    if (!slot_ok(slot, text, size)) return 22;
    if (!is_rp_slot(slot)) return console_redirect(slot, CR_ON, text, size);
    uint32_t id = 0;
    if (int rc = iofpga_pci_read_memory(REG_FPGA_ID, &id)) {
        set_text(text, size, "Unable to read FPGA ID, err:%s ", strerror(rc));
        return rc;
    }
    // With this id the card is switched off and left for two seconds before the power-on. The
    // result of the power-off is dropped, so the power-on is sent in either case and its code is
    // the one returned.
    if (id == kPowerCycleFpgaId) {
        (void)rp_to_rp(S2S_OFF, text, size);
        swd_sleep_ms(2000);
    }
    return rp_to_rp(S2S_ON, text, size);
}

// Checks card type, then mode, then slot, and sends nothing until they pass. The slot is checked
// only for LC and FC cards, since the RP path does not use it.
int iofpga_remote_set_bios_boot_mode(uint32_t slot, uint32_t card_type, uint32_t mode, char *text, uint32_t size) {
    if (card_type != IOFPGA_CARD_RP && card_type != IOFPGA_CARD_LC && card_type != IOFPGA_CARD_FC) {
        set_text(text, size, "Received reset request to set BIOS boot mode with unsupported card type of %d",
                 static_cast<int>(card_type));
        return 22;
    }
    // Mode 2 is external PXE, which only an RP accepts here.
    if (mode == 2 && card_type != IOFPGA_CARD_RP) {
        set_text(text, size, "Do not support external PXE boot mode for %s", card_type == IOFPGA_CARD_LC ? "LC" : "FC");
        return 22;
    }
    // The mode shares its byte with the command: a wider one would send another command.
    if (mode > 0x0F) {
        set_text(text, size, "Invalid BIOS boot mode %u", mode);
        return 22;
    }
    // The limit of 0x0F keeps the mode inside the low nibble: mode 3 gives 0x53, and the largest
    // result, 0x5F, still fits the seven bits that rp_to_rp sends.
    if (card_type == IOFPGA_CARD_RP) return rp_to_rp(S2S_BOOT_MODE | mode, text, size);
    if (!slot_ok(slot, text, size)) return 22;
    return console_redirect(slot, CR_BOOT_MODE | mode, text, size);
}

// Runs sync before the reset so that buffered file data is written out, and goes on whatever sync
// returns. Without a bound table, or when the table lacks this service, the result is 6.
int iofpga_system_wide_reset(char *text, uint32_t size) {
    (void)swd_system("/bin/sync");
    int rc = iofpga_hal && iofpga_hal->iofpga_hal_system_wide_reset ? iofpga_hal->iofpga_hal_system_wide_reset() : 6;
    if (rc) {
        set_text(text, size, "No access to local IOFPGA for SYSTEM WIDE RESET operations");
        return rc;
    }
    return 0;
}

// The major number is bits 16 to 29 and the minor number is the low 16 bits; bits 30 and 31 are
// masked off. 0x40020005 gives major 2 and minor 5. Either pointer may be null.
void iofpga_get_version(uint32_t word, uint16_t *major, uint16_t *minor) {
    if (major) *major = static_cast<uint16_t>((word >> 16) & 0x3FFF);
    if (minor) *minor = static_cast<uint16_t>(word & 0xFFFF);
}

// Pads the minor number to two digits and marks bit 30, so 0x40020005 becomes "2.05 EXPERIMENTAL".
// Returning text lets the call stand directly as a print argument.
char *iofpga_get_version_str(uint32_t word, char *text, uint32_t size) {
    uint16_t major = 0, minor = 0;
    iofpga_get_version(word, &major, &minor);
    set_text(text, size, "%u.%02u%s", major, minor, (word & 0x40000000u) ? " EXPERIMENTAL" : "");
    return text;
}

const char *iofpga_get_instance_name_str(uint32_t inst) {
    static const char *const names[] = {"CPU", "MB", "DC"};
    return inst < 3 ? names[inst] : "Unknown instance";
}

} // extern "C"
