// Card initialisation (slot 0) with the reset-reason latch, the rack with the local slot only, the
// arbitration and presence stubs, the image checks, reset-reason names and the small slots.
#include <cerrno>

#include "halvorn_internal.h"
#include "iofpga_lib.h"
#include "swd_util.h"

namespace halvorn {
namespace {

// Fills the card and rack records for the one local card and answers questions about its images,
// reset causes and power-down. Initialisation first reads versions and reset causes from the FPGA
// instances and at its end moves the causes into scratch registers. A register failure on that
// path is logged and the work goes on, whereas the image checks and the power-down handler return
// an error with a reason text. The arbitration and peer calls give fixed answers, as for a card
// without a partner.
constexpr uint32_t kRsuPrimary = 0x20, kBootedBackup = 0x1000;
constexpr uint32_t kGlitchEnable = 0x15C, kGlitchEnable2 = 0x178, kDevCtrl = 0x150;
constexpr uint32_t kDevCtrlBit11 = 0x800, kDevCtrlBit5 = 0x20;
constexpr int kNotMapped = 6; // the access library's answer for an instance that is not there

// Where each board's reset cause is latched, and the CPU scratch register that keeps it over a
// daemon restart.
struct Latch {
    uint32_t cause_reg, cache_reg;
};
// Every board instance has a scratch register of its own, so one board's cause does not overwrite
// another's. A number other than CPU or base gets the mezzanine's pair.
Latch latch_of(uint8_t inst) {
    switch (inst) {
    case CPU_INST: return {R_RESET_CAUSE, R_LAST_RESET_REASON};
    case BASE_INST: return {R_RST_CAUSE, R_SCR_REG_6};
    default: return {R_RST_CAUSE, R_SCR_REG_7};
    }
}

void set_version(swd_iofpga_info_t &rec, uint32_t word) {
    rec.revision = word;
    halvorn_hal_iofpga_get_version(word, &rec.ver_major, &rec.ver_minor);
}

// The live cause is cleared once taken, so a restarted daemon finds it empty and reports the
// cached one.
void latch_reset_reason(swd_iofpga_info_t &rec, uint8_t inst) {
    const Latch l = latch_of(inst);
    // A nonzero cause is a fresh one. For example, 0x2 is cleared at the source and written to the
    // cache; the next start reads a live 0, comes past this branch and gets 0x2 back from the
    // cache. The two writes are independent, so the cache is still filled when the clearing fails.
    if (rec.reset_reason) {
        if (int rc = reg_wr(l.cause_reg, 0, inst))
            trace_main("[HALVORN MAIN ERROR]: Unable to write the reset reason register: %s\n", strerror(rc));
        if (int rc = reg_wr(l.cache_reg, rec.reset_reason))
            trace_main("[HALVORN MAIN ERROR]: Unable to write the cached reset reason register: %s\n", strerror(rc));
        return;
    }
    uint32_t cached = 0;
    // On a failed read the record keeps its 0, meaning that no reason is known.
    if (int rc = reg_rd(l.cache_reg, &cached)) {
        trace_main("[HALVORN MAIN ERROR]: Unable to read the cached reset reason register: %s\n", strerror(rc));
        return;
    }
    rec.reset_reason = cached;
}

// Expects exactly one bit: a mask such as 0x3 matches no case and yields Unknown. So does every
// bit on a card that is not an RP.
const char *reason_name(uint32_t card_type, uint32_t bit) {
    if (card_type != SWD_CARD_TYPE_RP) return "Unknown";
    switch (bit) {
    case 1u << 0: return "Chassis Power Cycle";
    case 1u << 1: return "Watchdog Timeout";
    case 1u << 2: return "BIOS Boot Timeout";
    case 1u << 5: return "System Reset";
    case 1u << 6: return "Power Glitch";
    case 1u << 8: return "CPU Reset";
    case 1u << 9: return "Power Shutdown";
    case 1u << 10: return "Power Error";
    case 1u << 11: return "Power-Down/Power-Up";
    case 1u << 12: return "Board Over Temperature";
    case 1u << 31: return "Power-On Reset";
    default: return "Unknown";
    }
}

} // namespace
} // namespace halvorn

using namespace halvorn;

extern "C" {

int halvorn_hal_init_card(swd_card_info_t *card) {
    // A null card counts as success here, while halvorn_hal_init_rack_db answers a null argument
    // with EINVAL.
    if (!card) return 0;
    // Slices are those of the board the record names on entry (none while it is not known yet).
    const Board *board = board_of(card->board_type);
    card->card_type = SWD_CARD_TYPE_RP;
    card->board_type = 0;
    // Becomes 0 when the access library or its counting call is absent. The loops below go by
    // board_instances and not by this number.
    card->iofpga_inst_count =
        (iofpga_hal && iofpga_hal->iofpga_hal_get_inst_count) ? iofpga_hal->iofpga_hal_get_inst_count() : 0;

    // A plain assignment, so flags from before the call are dropped. The FIXED_40 flag depends on
    // the id register and can only be added after this line.
    card->flags = SWD_CARD_FLAG_BIOS_BOOT_MODE | SWD_CARD_FLAG_ALT_BOARD_TYPE | SWD_CARD_FLAG_DEVOBJ_SENSORS;
    uint32_t id = 0;
    if (int rc = reg_rd(R_FPGA_ID, &id))
        trace_main("[HALVORN MAIN ERROR]: Unable to read the IOFPGA ID register: CPU_IOFPGA_INST (%x) \n", rc);
    else if (fpga_id_flag40(id))
        card->flags |= SWD_CARD_FLAG_FIXED_40;

    // The board type was set to 0 above, so this takes the unknown case and lists all three
    // instances. One that does not answer costs a log line and nothing more.
    const Instances insts = board_instances(card->board_type);
    for (uint8_t i : insts) {
        uint32_t v = 0;
        if (int rc = reg_rd(R_REVISION, &v, i))
            trace_main("[HALVORN MAIN ERROR]: Unable to read the IOFPGA revision register: %s for %s \n", strerror(rc),
                       inst_name(i));
        else
            set_version(card->iofpga[i], v);
    }
    // The causes are taken over as read here. The latching at the end needs them in the record to
    // tell a fresh cause from an empty one.
    for (uint8_t i : insts) {
        uint32_t v = 0;
        if (int rc = reg_rd(latch_of(i).cause_reg, &v, i))
            trace_main("[HALVORN MAIN ERROR]: Unable to read the reset reason register: %s for %s\n", strerror(rc),
                       inst_name(i));
        else
            card->iofpga[i].reset_reason = v;
    }

    swd_init_pwrdm_info(&card->pwrdm, 0, "standby power domain", 1);
    swd_init_pwrdm_info(&card->pwrdm, 1, "power domain 1", 1);
    // Domains 0 and 1 are fixed and the slices follow from index 2: eight slices, named 0 to 7,
    // take the indexes 2 to 9. An unknown board has no slice domains.
    const uint32_t slices = board ? board->slices : 0;
    for (uint32_t s = 0; s < slices; s++) {
        char name[32];
        snprintf(name, sizeof name, "Slice %u Power Domain", unsigned(s));
        swd_init_pwrdm_info(&card->pwrdm, 2 + s, name, 0);
    }

    for (uint8_t i : insts) latch_reset_reason(card->iofpga[i], i);
    return 0;
}

int halvorn_hal_init_rack_db(swd_rack_db_t *db) {
    if (!db) return EINVAL;
    // Every slot is written, so nothing survives from an earlier filling. The local entry points
    // at the global card record itself, so later changes to that record show through it.
    for (uint32_t slot = 0; slot < SWD_MAX_SLOTS; slot++) {
        swd_rack_slot_t &e = db->slot[slot];
        const bool local = slot == local_card_info.slot;
        e.valid = local ? 1 : 0;
        e.present = local ? 1 : 0;
        e.card = local ? &local_card_info : nullptr;
    }
    return 0;
}

// Nothing is negotiated: the role is master at once, and a null card still gives success.
int halvorn_hal_init_hw_arb(swd_card_info_t *card, swd_cb_t *, char *, uint32_t) {
    if (card) swd_atomic_store_u32(&card->hw_arb_role, SWD_HW_ARB_ROLE_MASTER);
    return 0;
}

// The map holds a single bit, that of the card's own slot: slot 3 gives 0x8. Masking with 31 keeps
// the shift count below the width of the word, as a larger count would be undefined.
int halvorn_hal_get_card_presence_map(swd_card_info_t *card, uint32_t *map, char *errbuf, uint32_t size) {
    if (!card || !map) {
        set_reason(errbuf, size, "no card record or presence map");
        return EINVAL;
    }
    *map = 1u << (card->slot & 31);
    return 0;
}

int halvorn_hal_get_peer_slot(uint32_t, uint32_t *peer) {
    if (peer) *peer = 0;
    return 0;
}

// Together with the peer slot of 0 above this means that there is no peer; that 0 alone does not
// say so.
int halvorn_hal_chk_peer_presence(uint8_t *present, char *, uint32_t) {
    if (present) *present = 0;
    return 0;
}

// The verdict and the return code are separate. A bad image returns 0 with *invalid at 1, while a
// nonzero return means that no verdict was reached, and *invalid is then 0.
int halvorn_hal_check_fpga_primary_image(swd_card_info_t *card, uint8_t instance, uint8_t *invalid, char *errbuf,
                                         uint32_t size) {
    if (invalid) *invalid = 0;
    if (!card || card->card_type != SWD_CARD_TYPE_RP) {
        set_reason(errbuf, size, "Unknown card type of 0x%x", card ? card->card_type : 0u);
        return EINVAL;
    }
    uint32_t v = 0;
    if (int rc = reg_rd(R_FPGA_RSU_STS, &v, instance)) {
        set_reason(errbuf, size, "Unable to read the FPGA%d  system update status register @0x%x: %s", int(instance),
                   R_FPGA_RSU_STS, strerror(rc));
        return rc;
    }
    // The bit has to be set for a good image: a status of 0x20 passes and 0 is reported. The boot
    // loader check below works the other way round, where a set 0x1000 is the bad case.
    if (!(v & kRsuPrimary)) {
        if (invalid) *invalid = 1;
        set_reason(errbuf, size,
                   "primary image invalid(@0x%x = 0x%x), run command upgrade hw-module location <loc> fpd "
                   "<fpd-name> force to reprogram the primary",
                   R_FPGA_RSU_STS, v);
    }
    return 0;
}

// The card may be null here, since it only decides between UBOOT and BIOS in the text.
int halvorn_hal_check_bootldr_primary_image(swd_card_info_t *card, uint8_t *invalid, char *errbuf, uint32_t size) {
    if (invalid) *invalid = 0;
    uint32_t v = 0;
    if (int rc = reg_rd(R_BIOS_CONTROL, &v)) {
        set_reason(errbuf, size, "Unable to read the SPI flash boot control register @0x%x: %s", R_BIOS_CONTROL,
                   strerror(rc));
        return rc;
    }
    if (v & kBootedBackup) {
        if (invalid) *invalid = 1;
        set_reason(errbuf, size,
                   "primary %s image invalid(@0x%x = 0x%x),run upgrade hw-module location <loc> fpd <fpd-name> force "
                   "to reprogram the primary",
                   (card && (card->flags & SWD_CARD_FLAG_UBOOT)) ? "UBOOT" : "BIOS", R_BIOS_CONTROL, v);
    }
    return 0;
}

char *halvorn_hal_get_bootldr_info_str(uint32_t version, uint32_t, char *buf, uint32_t size) {
    if (!buf || size == 0) return buf;
    // The top byte is a third number that is printed last, and only when it is not 0: 0x0000020F
    // gives BIOS 2.15 and 0x0300020F gives BIOS 2.15.3. Bits 16 to 23 are not shown.
    const int major = int((version >> 8) & 0xFF), minor = int(version & 0xFF);
    if (version < 0x1000000)
        snprintf(buf, size, "%s %d.%d", "BIOS", major, minor);
    else
        snprintf(buf, size, "%s %d.%d.%d", "BIOS", major, minor, int(version >> 24));
    return buf;
}

// Boards other than known 2RU types return 0 with no register touched. The first failure ends the
// call, so an instance handled before it stays switched off.
int halvorn_hal_card_shutting_down_hdlr(swd_card_info_t *card, char *errbuf, uint32_t size) {
    if (!card || !is_2ru(card->board_type)) return 0;
    // The board instances only: instance 3 is the trust-anchor window, not a board (README).
    const bool old_hw = (card->board_type == 0x60020100 || card->board_type == 0x60020101) &&
                        ((card->hw_version >> 16) & 0xFF) == 0 && (card->hw_version & 0xFFFF) <= 3;
    for (uint8_t i : board_instances(card->board_type)) {
        if (i == CPU_INST) continue;
        const char *name = iofpga_get_instance_name_str(i);
        // A board instance that is not there has nothing to switch off.
        int rc = reg_wr(kGlitchEnable, 0, i);
        if (rc == kNotMapped) {
            trace_main("[HALVORN MAIN]: IOFPGA %s board not mapped, nothing to disable\n", name);
            continue;
        }
        // The second write runs only if the first one succeeded. The result is the address to
        // report, and 0 can mean success because neither register is at address 0.
        const uint32_t failed = rc ? kGlitchEnable : reg_wr(kGlitchEnable2, 0, i) ? kGlitchEnable2 : 0;
        if (failed) {
            set_reason(errbuf, size, "Failed to write to reg: 0x%x data:0 for IOFPGA %s board", failed, name);
            return EINVAL;
        }
        uint32_t v = 0;
        // The register is read first so that its other bits survive the write. A failed read is
        // caught by the rc test before the write and is reported with the same text as a failed
        // write.
        rc = reg_rd(kDevCtrl, &v, i);
        v &= ~kDevCtrlBit11;
        // Applies to the two listed types with bits 16 to 23 of the version at 0 and a low half of
        // at most 3: 0x00000003 qualifies, 0x00000004 and 0x00010001 do not.
        if (old_hw) v &= ~kDevCtrlBit5;
        if (rc || reg_wr(kDevCtrl, v, i)) {
            set_reason(errbuf, size, "Failed to write dev_ctrl_reg:0x%x data:0x%x for IOFPGA %s board", kDevCtrl, v, name);
            return EINVAL;
        }
    }
    return 0;
}

int halvorn_hal_get_bootup_fault_injection_cfg(swd_card_info_t *, swd_bootup_fault_inj_cfg_t *cfg, char *errbuf,
                                               uint32_t size) {
    // The register access goes in as a function, so the shared code needs to know only the
    // register number.
    return swd_hal_shared::get_fault_inj_cfg(reg_rd, R_FAULT_INJ_CFG, cfg, errbuf, size);
}

int halvorn_hal_set_bootup_fault_injection_cfg(swd_card_info_t *, swd_bootup_fault_inj_cfg_t *cfg, char *errbuf,
                                               uint32_t size) {
    return swd_hal_shared::set_fault_inj_cfg(reg_wr, R_FAULT_INJ_CFG, cfg, errbuf, size);
}

char *halvorn_hal_decode_reset_reason(uint32_t card_type, uint32_t reasons, char *buf, int size) {
    // The lambda carries the card type along, because the shared joiner passes nothing but a bit.
    return swd_hal_shared::join_bit_names(reasons, [card_type](uint32_t bit) { return reason_name(card_type, bit); },
                                          buf, size);
}

uint8_t halvorn_hal_flash_wp_by_dip_switch(void) { return 1; }
uint8_t halvorn_hal_auto_fpd_upgrade_on_reload(void) { return 1; }
uint8_t halvorn_hal_controller_fw_supported(void) { return 1; }

// The major number has 8 bits and the minor 16, so 0x00030012 gives 3 and 18, and the top byte is
// dropped. Either pointer may be null.
void halvorn_hal_iofpga_get_version(uint32_t version, uint16_t *major, uint16_t *minor) {
    if (major) *major = uint16_t((version >> 16) & 0xFF);
    if (minor) *minor = uint16_t(version & 0xFFFF);
}

// An unknown type gives 0, but some rows of the table have group 0 as well, so 0 does not prove
// that the type is unknown.
int halvorn_hal_get_group_type(uint32_t board_type) {
    const Board *b = board_of(board_type);
    const int g = b ? b->group : 0;
    trace_main("[HALVORN MAIN]: GROUP TYPE = %d\n", g);
    return g;
}

} // extern "C"
