// Boot-loader flash control block, the running loader version and its boot modes, the Xilinx
// FPGA flash block, primary-image checks, the ME region of BIOS flashes and the flash clock.
#include <cerrno>
#include <cstdlib>

#include "bootflash.h"
#include "hal_internal.h"
#include "swd_seams.h"

// The flash libraries live in the daemon's process; an entry that is not there answers ENOSYS.
extern "C" {
// Prepares the flash control blocks kept on the card record, derives loader and FPGA versions, and
// decides whether primary images are good and whether the ME region is to be opened or left alone.
// Board number, card type and card flags select the tables and constants used. The weak library
// entries are tested before they are called; an absent version getter leaves the version at zero.
// Loader initialisation fills the version register before reading it back into the card, and boot
// modes are derived from that result.
__attribute__((weak)) int32_t bootldr_spi_lib_init(bootldr_spidrv_cb_t *cb, char *buf, uint32_t size);
__attribute__((weak)) int32_t bootldr_get_info(uint32_t instance, struct bootldr_spidrv_cb *cb, char *errbuf,
                                               uint32_t size);
__attribute__((weak)) int32_t sup_x86_unlock_entire_flash(uint32_t instance);
__attribute__((weak)) int xlnx_fpga_spi_lib_init(fpga_block_t *blk, char *errbuf, uint32_t size, uint32_t mode);
__attribute__((weak)) int xlnx_fpga_get_version(uint32_t *version);
__attribute__((weak)) int xlnx_corvid_fpga_get_version(int16_t *minor, int16_t *major);
__attribute__((weak)) int xlnx_flash_set_clock_pwm(uint32_t lc_index, uint8_t enable, uint32_t local_board);
// This one is not called here. Its address is stored in the control blocks, and that address is
// null when the symbol is absent.
__attribute__((weak)) void swd_process_iofpga_flash_progress_cb(void *ctx, uint32_t type, uint32_t done,
                                                                uint32_t total);
}

namespace pqx7k {
namespace {

// A const object at namespace scope has internal linkage by default, so the extern declaration
// comes first to agree with the forward declarations below.
#define PAT(name, text, s, e, at, maj, min, date, alt)                                                             \
    extern const bootldr_version_pattern name;                                                                     \
    const bootldr_version_pattern name = {text, s, e, at, maj, min, date, alt};
extern const bootldr_version_pattern kValP2, kValPlus2, kBru2;
// The last column links a second pattern for boards whose loader may sit elsewhere or carry
// another name. For example, kBru uses 0xD80000 and links kBru2, which has the same text and
// offsets at 0xD90000.
PAT(kVor, "Vorra", 0x810000, 0x810040, 0x7, 14, 16, 20, nullptr)
PAT(kBios, "BIOS", 0xD90000, 0xD91000, 0xE1, 7, 9, 20, nullptr)
PAT(kVal, "Valtor BIOS", 0x640000, 0x640200, 0xDC, 15, 17, 28, nullptr)
PAT(kValP2, "Valtor-P2 BIOS", 0x640000, 0x640200, 0xDC, 18, 20, 31, nullptr)
PAT(kVal40, "Valtor40 BIOS", 0x640000, 0x640200, 0xDC, 17, 19, 27, &kValP2)
PAT(kVal40T, "Valtor40-TCAM BIOS", 0x640000, 0x640200, 0xDC, 17, 19, 27, &kValP2)
PAT(kVal100T, "Valtor100-TCAM", 0x640000, 0x640200, 0xDC, 23, 25, 27, &kValP2)
PAT(kValCoh, "Valtor Coherent BIOS", 0x640000, 0x640200, 0xDC, 23, 25, 27, &kValP2)
PAT(kValPlus2, "ValtorPlus BIOS", 0xA90000, 0xA9A000, 0x907C, 19, 21, 32, nullptr)
PAT(kValPlus, "ValtorPlus BIOS", 0xD90000, 0xD91000, 0xDC, 19, 21, 32, &kValPlus2)
PAT(kBru2, "Brume BIOS", 0xD90000, 0xD91000, 0xDC, 13, 16, 26, nullptr)
PAT(kBru, "Brume BIOS", 0xD80000, 0xD81000, 0xDC, 13, 16, 26, &kBru2)
PAT(kOrd, "ORDELL", 0xD90000, 0xD91000, 0xBB, 16, 18, 28, nullptr)
PAT(kKt4, "KT4-loader-", 0xE8040, 0xE8100, 0, 14, 17, 0, nullptr)
PAT(kPernex, "PERNEX RIDGETOP BIOS", 0x460000, 0x460100, 0, 23, 26, 35, nullptr)
PAT(kLum, "Lumeo BIOS", 0xD90000, 0xD91000, 0x98, 15, 17, 27, nullptr)
#undef PAT

constexpr uint32_t kBootedBackup = 0x1000; // register 0x68
// The two image bits have opposite senses: this one marks a bad image when it is set, kRsuPrimary
// marks one when it is clear.
constexpr uint32_t kSbImageInvalid = 0x4000000;
constexpr uint32_t kRsuPrimary = 0x20;

// Board pairs are inclusive ranges, and a single board is written twice. As a line card, 27035
// gives 2 and 27010 gives 1; as a route processor, 27059 gives 2 and other boards outside the list
// give 0.
uint32_t chipset_type(uint32_t card_type, uint32_t b) {
    if (card_type == SWD_CARD_TYPE_LC)
        return board_in(b, {{27023, 27023}, {27034, 27035}, {27044, 27044}, {27046, 27046}, {27050, 27050},
                            {27055, 27055}, {27060, 27064}, {27066, 27068}})
                   ? 2
                   : 1;
    if (card_type == SWD_CARD_TYPE_RP) return (b == 27024 || b == 27059 || b == 27065) ? 2 : 0;
    return b == 27043 ? 3 : 0;
}

// The ranges equal the 16 MiB list in pqx7k_hal_get_bootldr_size, but the two are separate copies,
// so a board added to one is not added to the other.
bool me_board(uint32_t b) {
    return board_in(b, {{27023, 27024}, {27034, 27035}, {27043, 27044}, {27046, 27046}, {27050, 27050},
                        {27055, 27055}, {27059, 27068}});
}

// A failed register read counts as booted from the primary flash, so callers cannot tell the two
// cases apart.
bool booted_backup() {
    uint32_t v = 0;
    return reg_rd(R_SPI_BOOT_CTRL, &v) == 0 && (v & kBootedBackup);
}

// A failed read answers 0, which makes a non-zero image version look different and therefore in
// need of an update.
uint32_t running_me() {
    uint32_t v = 0;
    return reg_rd(R_ME_VER, &v) == 0 ? v : 0;
}

// The running ME version describes the flash that was booted, so it can be compared only when that
// same flash is the target. Booted from the backup, a primary update is needed even with equal
// versions; booted from the primary, equal versions mean no update.
bool me_update_needed(uint32_t dev_type, uint32_t image_me) {
    if (dev_type != FPD_BOOTLDR && dev_type != FPD_BOOTLDR_BACKUP) return false;
    const bool backup = booted_backup();
    if (dev_type == FPD_BOOTLDR && backup) return true;
    if (dev_type == FPD_BOOTLDR_BACKUP && !backup) return true;
    return image_me != running_me();
}

// Major and minor are packed so that one comparison orders them: 9.19 becomes 0x913, 8.30 becomes
// 0x81E and is too old, 10.0 becomes 0xA00 and passes. This relies on a minor below 256, which the
// register decoding in the initialisation guarantees. Board 27065 passes with whatever version it
// has.
void boot_modes(swd_card_info_t *card) {
    const uint32_t ver = uint32_t(card->bootldr.ver_major) << 8 | card->bootldr.ver_minor;
    const uint32_t need = (card->board_type == 27024 || card->board_type == 27059) ? 0x006 : 0x913;
    const bool ok = card->board_type == 27065 || ver >= need;
    char msg[SWD_ERRBUF_LEN];
    if (ok) {
        card->flags |= SWD_CARD_FLAG_USB_BOOT | SWD_CARD_FLAG_DIAG_BOOT;
        return;
    }
    snprintf(msg, sizeof msg,
             "Bootloader version %u.%u does not support USB Boot Mode setting. Minimum required version with this "
             "support is %u.%u",
             unsigned(card->bootldr.ver_major), unsigned(card->bootldr.ver_minor), 9u, 19u);
    trace_main("[PQX7K MAIN ERROR]: %s\n", msg);
    snprintf(msg, sizeof msg,
             "Bootloader version %u.%u does not support Diagnostic Boot Mode setting. Minimum required version with "
             "this support is %u.%u",
             unsigned(card->bootldr.ver_major), unsigned(card->bootldr.ver_minor), 9u, 19u);
    trace_main("[PQX7K MAIN ERROR]: %s\n", msg);
}

#ifndef SWD_ARM
constexpr uint16_t kPortPost = 0x80, kPortSmi = 0xB2, kPortGpio = 0x1830;
constexpr uint8_t kMeUnlock = 0xE0, kMeLock = 0xE1;

// Port access needs the process's I/O privilege: a refusal is answered, never ignored.
bool ports(bool on, bool gpio, char *buf, uint32_t size) {
    // The chain stops at the first refusal, so some ports may already be open when this returns
    // false. That is why callers ask for the release even after a failed request.
    if (swd_ioperm(kPortPost, 1, on) != 0 || swd_ioperm(kPortSmi, 1, on) != 0 ||
        (gpio && swd_ioperm(kPortGpio, 1, on) != 0)) {
        // The text is written only when opening, so the release that follows a refusal keeps the
        // original reason. errno is still that of the refused request.
        if (on) set_reason(buf, size, "ME unlock: no access to I/O ports 0x80/0xB2: %s", strerror(errno));
        return false;
    }
    return true;
}

// Returns 1 when the status port answers 0x55 or 0xAA, otherwise 0. Once the ports are open the
// buffer receives a report on success as well as on failure, so text in it does not mean an error.
// The call can block for a long time because of its retries.
uint8_t me_unlock(uint32_t board, uint32_t image_me, uint32_t running, char *buf, uint32_t size, uint8_t force) {
    const bool gpio = board == 27043;
    if (!ports(true, gpio, buf, size)) {
        ports(false, gpio, nullptr, 0);
        return 0;
    }
    swd_outb(0x55, kPortPost);
    (void)swd_inb(kPortSmi);
    // The third port was opened for board 27043 only; on x86 Linux, touching a port without the
    // privilege would fault the process. The bit is added to the value read so that the other bits
    // keep their state.
    if (gpio) {
        uint8_t g = swd_inb(kPortGpio);
        if (!(g & 0x20)) swd_outb(uint8_t(g | 0x20), kPortGpio);
    }
    uint8_t status = 0;
    int retry = 0;
    bool ok = false;
    // Up to six attempts are made with 8 seconds before each one but the first, so a complete
    // failure sleeps 5 x 8 = 40 seconds. The counter ends at 0 for a first-time success and at 6
    // when no attempt succeeded.
    for (retry = 0; retry < 6; retry++) {
        if (retry > 0) swd_sleep_ms(8000);
        swd_outb(kMeUnlock, kPortSmi);
        status = swd_inb(kPortPost);
        if (status == 0x55 || status == 0xAA) {
            ok = true;
            break;
        }
    }
    // The port must be read before the privilege is given back on the next line.
    uint8_t smi = swd_inb(kPortSmi);
    ports(false, gpio, nullptr, 0);
    set_reason(buf, size,
               "UNLOCK: I/O port 0xB2 read: 0x%x %s Lock status = 0x%x Retry = %d  me_version 0x%x running_me 0x%x "
               "force = %d\n",
               smi, ok ? "Passed" : "Failed", status, retry, image_me, running, force);
    return ok ? 1 : 0;
}

// Returns 1 once the lock command has been sent; the value read back is put into the text and not
// judged. A 0 means that the ports could not be opened.
uint8_t me_lock(uint32_t board, char *buf, uint32_t size) {
    if (board == 27043) {
        // Flash instances 0 and 1 are both handled before the lock command. Without the library
        // this step is left out and the locking continues.
        if (sup_x86_unlock_entire_flash) {
            sup_x86_unlock_entire_flash(0);
            sup_x86_unlock_entire_flash(1);
        }
    }
    if (!ports(true, false, buf, size)) {
        ports(false, false, nullptr, 0);
        return 0;
    }
    (void)swd_inb(kPortSmi);
    swd_outb(kMeLock, kPortSmi);
    uint8_t v = swd_inb(kPortSmi);
    ports(false, false, nullptr, 0);
    set_reason(buf, size, "LOCK: I/O port 0xB2 read: 0x%x", v);
    return 1;
}
#endif

} // namespace
} // namespace pqx7k

using namespace pqx7k;

extern "C" {

// The returned pattern has static storage and must not be freed. Within a known card type an
// unlisted board gets that type's default, so line card 27065 yields kVal, while an unknown card
// type yields null.
const struct bootldr_version_pattern *pqx7k_hal_get_bootldr_ver_info(uint32_t b, uint32_t card_type) {
    switch (card_type) {
    case SWD_CARD_TYPE_LC:
        if (b == 27010) return &kVal40;
        if (b == 27011 || b == 27014) return &kVal100T;
        if (b == 27012) return &kValCoh;
        if (b == 27017) return &kVal40T;
        if (b == 27018) return &kValP2;
        if (board_in(b, {{27023, 27023}, {27034, 27035}, {27060, 27060}, {27064, 27064}})) return &kValPlus;
        if (board_in(b, {{27044, 27044}, {27046, 27046}, {27050, 27050}, {27055, 27055}, {27061, 27063},
                         {27068, 27068}}))
            return &kBru;
        if (b == 27066 || b == 27067) return &kVor;
        return &kVal;
    case SWD_CARD_TYPE_RP:
        if (b == 27024 || b == 27059) return &kLum;
        if (b == 27065) return &kVor;
        if (b == 27068) return &kBios;
        return &kPernex;
    case SWD_CARD_TYPE_FC:
    case SWD_CARD_TYPE_SC: return b == 27043 ? &kOrd : &kKt4;
    default: return nullptr;
    }
}

// The U-Boot flag is looked at before the board and gives 2 MiB. Otherwise listed boards have 16
// MiB and the rest 8 MiB. A null card gives 0.
uint32_t pqx7k_hal_get_bootldr_size(swd_card_info_t *card) {
    if (!card) return 0;
    if (card->flags & SWD_CARD_FLAG_UBOOT) return 0x200000;
    return board_in(card->board_type, {{27023, 27024}, {27034, 27035}, {27043, 27044}, {27046, 27046}, {27050, 27050},
                                       {27055, 27055}, {27059, 27068}})
               ? 0x1000000
               : 0x800000;
}

// A return of 0 means that the control block is attached to the card. Failures of the driver, of
// the version lookup and of the register access are traced and do not change the result.
int pqx7k_hal_init_bootldr_flash(swd_card_info_t *card) {
    if (!card) return EINVAL;
    // Zeroed memory matters here: soc_spi and spi_mode are assigned only for U-Boot cards and stay
    // 0 for the others. The card record holds the block after this function returns.
    auto *cb = static_cast<bootldr_spidrv_cb_t *>(calloc(1, sizeof(bootldr_spidrv_cb_t)));
    if (!cb) {
        trace_main("[PQX7K MAIN ERROR]: malloc failed for Bootldr flash control block\n");
        return ENOMEM;
    }
    card->bootldr_spidrv_cb = cb;
    cb->progress_cb = swd_process_iofpga_flash_progress_cb;
    cb->chipset_type = chipset_type(card->card_type, card->board_type);
    cb->ver_pattern = pqx7k_hal_get_bootldr_ver_info(card->board_type, card->card_type);
    char why[SWD_ERRBUF_LEN] = "";
    cb->bp_type = pqx7k_hal_get_flash_bp_type(card->board_type, FPD_BOOTLDR, why, sizeof why);
    if (cb->bp_type == SWD_BP_NONE) trace_main("[PQX7K MAIN ERROR]: %s\n", why);
    cb->image_len = pqx7k_hal_get_bootldr_size(card);
    if (card->flags & SWD_CARD_FLAG_UBOOT) {
        cb->soc_spi = 1;
        cb->spi_mode = board_in(card->board_type, {{27002, 27002}, {27004, 27004}, {27037, 27037}, {27042, 27042}})
                           ? 0x9
                           : 0x1;
    }
    // The protection lookup above may have left text in the buffer, which would otherwise be
    // reported as the reason of a driver failure.
    why[0] = '\0';
    int rc = bootldr_spi_lib_init ? bootldr_spi_lib_init(cb, why, 128) : ENOSYS;
    if (rc) {
        // The library reports most failures in its own trace, not in the text.
        if (!why[0] && !bootldr_spi_lib_init) snprintf(why, sizeof why, "boot-loader flash library not loaded");
        else if (!why[0]) snprintf(why, sizeof why, "error %d", rc);
        trace_main("[PQX7K MAIN ERROR]: BootLdr flash driver init failed: %s\n", why);
    }
    // Only on the first start, and not on route processors, is the version taken from the flash
    // that was booted, instance 1 being the backup. Later starts rely on the value kept in the
    // register.
    if (card->card_type != SWD_CARD_TYPE_RP && pqx7k_first_start()) {
        const uint32_t inst = booted_backup() ? 1 : 0;
        why[0] = '\0';
        rc = bootldr_get_info ? bootldr_get_info(inst, cb, why, sizeof why) : ENOSYS;
        if (rc) {
            trace_main("[PQX7K MAIN ERROR]: Failed to get Bootloader running version %s\n", why);
        } else {
            trace_main("[PQX7K MAIN]: Setting Bootloader version in scratch register 0x%x: %u.%u\n", R_BOOTLDR_VER,
                       cb->ver_major, cb->ver_minor);
            // Each part is masked to its own byte, so that 15.17 is stored as 0x0F11 and an
            // oversized major cannot spill into the higher bits.
            if (int wr = reg_wr(R_BOOTLDR_VER, (cb->ver_major & 0xFF) << 8 | (cb->ver_minor & 0xFF)))
                trace_main("[PQX7K MAIN ERROR]: Unable to write the Bootloader version register: %s\n", strerror(wr));
        }
    }
    uint32_t v = 0;
    // This read has to follow the write above so that a first start sees the fresh version. If it
    // fails, the version fields of the card keep their earlier values.
    if (int r = reg_rd(R_BOOTLDR_VER, &v)) {
        trace_main("[PQX7K MAIN ERROR]: Unable to read the Bootloader version register: %s\n", strerror(r));
    } else {
        // For example, 0x02000F11 gives major 15, minor 17 and third part 2. Bits 16 to 23 remain
        // visible only in the undivided value.
        card->bootldr.version = v;
        card->bootldr.ver_major = uint16_t((v >> 8) & 0xFF);
        card->bootldr.ver_minor = uint16_t(v & 0xFF);
        card->bootldr.ver_third = uint16_t(v >> 24);
    }
    // The boot modes depend on the version fields, so this step must stay after the register has
    // been decoded.
    if (card->card_type == SWD_CARD_TYPE_RP) boot_modes(card);
    return 0;
}

// A null card makes both board tests false and ends in EINVAL like an unsupported board. The two
// board groups differ in device name, PCI base, protection lookup, library mode and the way the
// version is obtained.
int pqx7k_hal_mod_init_stats_spiflash(swd_card_info_t *card) {
    const bool ypsil = card && (card->board_type == 27024 || card->board_type == 27059 || card->board_type == 27065);
    const bool corvid = card && (card->board_type == 27066 || card->board_type == 27067);
    if (!ypsil && !corvid) {
        trace_main("[PQX7K MAIN ERROR]: Card type not sync RP or not Vorra LC or card info is empty\n");
        return EINVAL;
    }
    auto *blk = static_cast<fpga_block_t *>(calloc(1, sizeof(fpga_block_t)));
    if (!blk) {
        trace_main("[PQX7K MAIN ERROR]: calloc failed for SPI flash control block\n");
        return ENOMEM;
    }
    swd_fpga_flash_info_t &x = card->xilinx_flash;
    // The block is attached before the library runs, so it stays with the card when initialisation
    // fails. flash_access_ready is the field that tells whether it was brought up.
    x.flash_blk = blk;
    blk->progress_cb = swd_process_iofpga_flash_progress_cb;
    snprintf(blk->uio_name, sizeof blk->uio_name, "%s", ypsil ? "YPSIL_FPGA" : "CORVIDFPGA");
    blk->pci_base = ypsil ? 0x400 : 0x1008000;
    blk->bp_type = pqx7k_hal_get_flash_bp_type(card->board_type, ypsil ? FPD_YPSFPGA : FPD_CORVIDFPGA, nullptr, 0);
    char why[SWD_ERRBUF_LEN] = "";
    int rc = xlnx_fpga_spi_lib_init ? xlnx_fpga_spi_lib_init(blk, why, sizeof why, ypsil ? 1 : 3) : ENOSYS;
    if (rc) {
        if (!why[0]) snprintf(why, sizeof why, "Xilinx flash library not loaded");
        trace_main("[PQX7K MAIN ERROR]: Ypsil FPGA init failed: %s\n", why);
        return rc;
    }
    if (ypsil) {
        // The variable starts at 0, so without the library function the decoder still receives a
        // defined value.
        uint32_t v = 0;
        if (xlnx_fpga_get_version) xlnx_fpga_get_version(&v);
        int16_t major = 0, minor = 0;
        pqx7k_hal_iofpga_get_version(v, &major, &minor);
        x.version = v;
        x.ver_major = uint16_t(major);
        x.ver_minor = uint16_t(minor);
    } else {
        int16_t major = 0, minor = 0;
        // This getter takes the minor before the major, the reverse of the decoder used in the
        // other branch.
        if (xlnx_corvid_fpga_get_version) xlnx_corvid_fpga_get_version(&minor, &major);
        x.ver_major = uint16_t(major);
        x.ver_minor = uint16_t(minor);
    }
    // Set last, after the driver has started and the version fields are filled.
    x.flash_access_ready = 1;
    return 0;
}

// The return value tells whether the check could be made, and the verdict is in image_bad: a bad
// image still returns 0. Because image_bad is cleared at the start, it means nothing when the
// return value is an error.
int pqx7k_hal_check_fpga_primary_image(swd_card_info_t *card, int instance, uint8_t *image_bad, char *errbuf,
                                       uint32_t size) {
    if (image_bad) *image_bad = 0;
    if (!card || instance < 0 || instance >= int(SWD_IOFPGA_INST_MAX)) {
        set_reason(errbuf, size, "Invalid card or I/O FPGA instance %d", instance);
        return EINVAL;
    }
    uint32_t v = 0;
    // The narrowing is harmless because the instance has already been checked against 0 and
    // SWD_IOFPGA_INST_MAX.
    const uint8_t inst = uint8_t(instance);
    if (card->card_type == SWD_CARD_TYPE_RP) {
        if (int rc = reg_rd(R_SB_IMAGE_VALID, &v, inst)) {
            set_reason(errbuf, size, "Unable to read the secure boot upgrade FPGA image valid register @0x%x: %s",
                       R_SB_IMAGE_VALID, strerror(rc));
            return rc;
        }
        if (v & kSbImageInvalid) {
            if (image_bad) *image_bad = 1;
            set_reason(errbuf, size, "primary image secure boot validation failed (@0x%x = 0x%x)", R_SB_IMAGE_VALID, v);
        }
        return 0;
    }
    if (card->card_type == SWD_CARD_TYPE_LC || card->card_type == SWD_CARD_TYPE_FC ||
        card->card_type == SWD_CARD_TYPE_SC) {
        if (int rc = reg_rd(R_FPGA_RSU_STATUS, &v, inst)) {
            set_reason(errbuf, size, "Unable to read the FPGA remote system update status register @0x%x: %s",
                       R_FPGA_RSU_STATUS, strerror(rc));
            return rc;
        }
        // Here a clear bit is the bad case: a status of 0x1F marks the image bad, 0x20 does not.
        if (!(v & kRsuPrimary)) {
            if (image_bad) *image_bad = 1;
            set_reason(errbuf, size,
                       "primary image invalid (@0x%x = 0x%x), run command upgrade hw-module location <loc> fpd "
                       "<fpd-name> force to reprogram the primary",
                       R_FPGA_RSU_STATUS, v);
        }
        return 0;
    }
    set_reason(errbuf, size, "Unknown card type of 0x%x", card->card_type);
    return EINVAL;
}

// The card serves only to choose the name in the message, so it may be null. Having booted from
// the backup is taken as proof that the primary image is bad.
int pqx7k_hal_check_bootldr_primary_image(swd_card_info_t *card, uint8_t *image_bad, char *errbuf, uint32_t size) {
    if (image_bad) *image_bad = 0;
    uint32_t v = 0;
    // The register is read directly and not through booted_backup(), because the read error and
    // the raw value are both needed for the text.
    if (int rc = reg_rd(R_SPI_BOOT_CTRL, &v)) {
        set_reason(errbuf, size, "Unable to read the SPI flash boot control register @0x%x: %s", R_SPI_BOOT_CTRL,
                   strerror(rc));
        return rc;
    }
    if (v & kBootedBackup) {
        if (image_bad) *image_bad = 1;
        set_reason(errbuf, size,
                   "primary %s image invalid (@0x%x = 0x%x),run upgrade hw-module location <loc> fpd <fpd-name> force "
                   "to reprogram the primary",
                   (card && (card->flags & SWD_CARD_FLAG_UBOOT)) ? "UBOOT" : "BIOS", R_SPI_BOOT_CTRL, v);
    }
    return 0;
}

// The layout is that of the version register: 0x02000F05 on a card without the U-Boot flag becomes
// "BIOS 15.05.2", and with a zero top byte "BIOS 15.05". The caller's own buffer is returned, and
// long text is cut to its size.
char *pqx7k_hal_get_bootldr_info_str(uint32_t version, uint32_t card_flags, char *buf, uint32_t size) {
    if (!buf || size == 0) return buf;
    const char *name = (card_flags & SWD_CARD_FLAG_UBOOT) ? "UBOOT" : "BIOS";
    const unsigned major = (version >> 8) & 0xFF, minor = version & 0xFF, patch = version >> 24;
    if (patch)
        snprintf(buf, size, "%s %u.%02u.%u", name, major, minor, patch);
    else
        snprintf(buf, size, "%s %u.%02u", name, major, minor);
    return buf;
}

// Force overrides the version comparison but not the device and board test, which answers 0
// without writing a text. Lock calls pass through the same checks as unlock calls, so me_version
// and force matter for both.
uint8_t pqx7k_hal_unlock_me_region(uint32_t board_type, uint32_t dev_type, uint32_t me_version, char *buf,
                                   uint32_t size, uint8_t unlock, uint8_t force) {
    if ((dev_type != FPD_BOOTLDR && dev_type != FPD_BOOTLDR_BACKUP) || !me_board(board_type)) return 0;
    const uint32_t running = running_me();
    if (!me_update_needed(dev_type, me_version) && !force) {
        set_reason(buf, size, "ME Upgrade Skipped : Me Version :0x%x Running Me Version :0x%x \n", me_version, running);
        return 0;
    }
#ifdef SWD_ARM
    (void)unlock;
    set_reason(buf, size, "ME region access is not available on this processor");
    return 0;
#else
    return unlock ? me_unlock(board_type, me_version, running, buf, size, force) : me_lock(board_type, buf, size);
#endif
}

// A return of 1 comes with the bounds of the region to skip in *start and *end; a 0 leaves both
// untouched. Force gives 0 before the boards are looked at.
uint8_t pqx7k_hal_skip_me_region(uint32_t board_type, uint32_t dev_type, uint32_t me_version, uint8_t skip,
                                 uint32_t *start, uint32_t *end, uint8_t force) {
    if (force || !start || !end || (dev_type != FPD_BOOTLDR && dev_type != FPD_BOOTLDR_BACKUP)) return 0;
    auto answer = [&](uint32_t s, uint32_t e) -> uint8_t {
        *start = s;
        *end = e;
        return 1;
    };
    const bool needed = me_update_needed(dev_type, me_version);
    const uint32_t b = board_type;
    // Take board 27044 with its booted flash as the target: equal ME versions give 0x23000 to
    // 0x7FFFFF. With different versions the same range is given only if the caller asked to skip.
    if (board_in(b, {{27023, 27023}, {27034, 27035}, {27044, 27044}, {27046, 27046}, {27050, 27050},
                     {27055, 27055}, {27060, 27064}}))
        return (skip || !needed) ? answer(0x23000, 0x7FFFFF) : 0;
    // For these boards and the two on the next line the caller's skip wish has no influence; only
    // the need for an update decides.
    if (board_in(b, {{27065, 27067}})) return !needed ? answer(0x23000, 0x7FFFFF) : 0;
    if (b == 27024 || b == 27059) return !needed ? answer(0x0, 0x810000) : 0;
    if (b == 27043) return (skip || !needed) ? answer(0x1000, 0x595FFF) : 0;
    if (b == 27068) return (skip || !needed) ? answer(0x1000, 0xFFFFFF) : 0;
    return 0;
}

// A combination that does not apply is traced as skipped and returns 0, the same value as a
// successful change.
int pqx7k_hal_set_flash_clock_pwm(uint32_t local_board, uint32_t target_board, uint32_t slot, uint8_t enable) {
    const char *what = enable ? "enable" : "disable";
    // The local board must be one of three route-processor boards and the target a listed one. The
    // slot test also keeps slot - 1 below from wrapping round at 0.
    const bool applies = (local_board == 27024 || local_board == 27059 || local_board == 27065) &&
                         board_in(target_board, {{27023, 27023}, {27034, 27035}, {27044, 27044}, {27046, 27046},
                                                 {27050, 27050}, {27055, 27055}, {27060, 27064}, {27066, 27068}}) &&
                         slot >= 1;
    if (!applies) {
        trace_main("[PQX7K MAIN]: LC %d set PWM %s skipped.\n", int(slot), what);
        return 0;
    }
    // The library counts line cards from 0, so slot 3 is passed as index 2.
    int rc = xlnx_flash_set_clock_pwm ? xlnx_flash_set_clock_pwm(slot - 1, enable, local_board) : ENOSYS;
    if (rc)
        trace_main("[PQX7K MAIN ERROR]: LC %d set PWM %s failed, rc = %d.\n", int(slot), what, rc);
    else
        trace_main("[PQX7K MAIN]: LC %d set PWM %s successful.\n", int(slot), what);
    return rc;
}

} // extern "C"
