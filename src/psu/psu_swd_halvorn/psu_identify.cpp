// What a supply is: its IDPROM read with retries and decoded, the product id checked against its
// FRU type, the hardware revision some supplies report over PMBus, and the firmware versions.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "dc_idprom.h"
#include "pmbus_bus.h"
#include "psu_firmware.h"
#include "psu_internal.h"
#include "psu_part2.h"
#include "swd_pizza_psu_idprom.h"
#include "swd_seams.h"

namespace psu {
namespace {

// Identifies a supply in two stages that meet in its psu_cb.pem record. The IDPROM stage reads the
// image under the bus controller's lock, decodes it into the record and sets PSU_F_IDPROM_VALID
// once the product id fits the FRU type. The firmware stage picks a library vendor code from the
// chassis, vendor, DC flag and serial, then splits the returned word into the FPD items under the
// FPD mutex. On chassis outside the named groups it needs the serial, so the IDPROM has to be
// decoded first.
constexpr uint32_t kRetries = 20, kReadRetryMs = 100, kDecodeRetryMs = 300;
constexpr uint32_t kMfrRevision = 0x9B;

// Transient read errors, worth another try: a bus busy or NACKing for a while.
bool transient(int rc) { return rc == 62 || rc == 16 || rc == -1; }

// The bus master a supply's IDPROM is read through, held over the whole image: the board EEPROM
// reads of other threads use the same controllers.
class ControllerLock {
public:
    explicit ControllerLock(uint32_t p) {
        psu_sensor_info_t rec{};
        psu_pmbus_access_adjust(p, &rec);
        // The instance and register are stored before the lock call because the destructor needs
        // the same pair. Without a controller register, or when locking fails, held_ stays false
        // and nothing is unlocked later.
        if (rec.ctrl_reg) inst_ = uint8_t(rec.bus_inst), ctrl_ = rec.ctrl_reg, held_ = pmb_controller_lock(inst_, ctrl_) == 0;
    }
    ~ControllerLock() {
        if (held_) pmb_controller_unlock(inst_, ctrl_);
    }
    ControllerLock(const ControllerLock &) = delete;
    ControllerLock &operator=(const ControllerLock &) = delete;

private:
    uint8_t inst_ = 0;
    uint32_t ctrl_ = 0;
    bool held_ = false;
};

int read_image(uint32_t p, uint8_t *buf, uint32_t len, char *err, uint32_t errlen) {
    // Held until return, so the caller's sleeps between attempts leave the controller free for
    // other threads.
    ControllerLock lock(p);
    if (vorra_group(chassis())) return swd_read_psu_idprom_vorra(p, buf, len, err, errlen);
    return swd_read_psu_idprom_v2(p, buf, len, err, errlen);
}

// The firmware library's vendor code for a supply; 0 when no version is read.
int fw_vendor(const psu_pem_info_t &pm) {
    const uint32_t ct = chassis();
    // Chassis is tested before vendor because the same vendor number maps differently: vendor 5
    // gives 6 or 7 in the lumbo group but 13 or 14 in the mirrow group.
    if (delta_group(ct)) return pm.vendor == 6 ? 8 : 1;
    if (lumbo_group(ct) && pm.vendor == 5) return pm.dc ? 7 : 6;
    if (vorra_group(ct) && pm.vendor == 7) return pm.dc ? 10 : 9;
    if (mirrow_group(ct) && pm.vendor == 4) return pm.dc ? 11 : 0;
    if (mirrow_group(ct) && pm.vendor == 5) return pm.dc ? 14 : 13;
    // Only chassis outside the groups are told apart by serial text. A grouped chassis with an
    // unlisted vendor drops through to 15, as does a serial with none of the three marks.
    if (!lumbo_group(ct) && !vorra_group(ct) && !mirrow_group(ct)) {
        if (std::strstr(pm.serial, "ART")) return 4;
        if (std::strstr(pm.serial, "POG")) return 3;
        if (std::strstr(pm.serial, "PST")) return 5;
    }
    return 15;
}

// The word carries one version per item, so both pairs get the same numbers. Callers hold the FPD
// mutex.
void set_item(psu_fpd_info_t &f, uint32_t major, uint32_t minor) {
    f.run_major = f.sec_major = major;
    f.run_minor = f.sec_minor = minor;
}

} // namespace
} // namespace psu

using namespace psu;

extern "C" {

// Blocks the calling thread while it retries. A supply already identified returns 0 without
// touching the bus, so a fresh read needs PSU_F_IDPROM_VALID cleared first.
uint64_t halvorn_pem_get_idprom_info(uint32_t p) {
    if (!valid_psu(p)) return PSU_RC_INVALID;
    psu_pem_info_t &pm = psu_cb.pem[p];
    tmain("PEM %d GET IDPROM TID %x/%x .\n", p, uint32_t(psu_tid), uint32_t(gettid()));
    pm.flags |= PSU_F_IDPROM_TRIED;
    if (pm.flags & PSU_F_IDPROM_VALID) return 0;
    if (!master()) {
        tmain("Skip for non-master role\n");
        return PSU_RC_SKIPPED;
    }
    // The decoder is given the whole buffer although lumbo chassis read only 196 bytes; clearing
    // it keeps an earlier image out of the tail.
    std::memset(pm.idprom, 0, sizeof pm.idprom);
    const uint32_t len = lumbo_group(chassis()) ? 196 : 256;
    // Each read sequence has its own retry budget: one supply's history never shortens another's.
    for (uint32_t retry = 0;; ++retry) {
        char err[500] = "";
        const int rc = read_image(p, pm.idprom, len, err, sizeof err);
        if (rc) {
            terr("PEM%d IDPROM READ failed. err:0x%x %s. Retry cnt %d.\n", p, rc, err, retry);
            // retry starts at 0 and gives up at 20, so there are at most 21 attempts. Read, decode
            // and product id failures share this counter, which limits the sleeping to 20 times
            // 300 ms, or 6 s.
            if (!transient(rc) || retry >= kRetries) {
                emit(&ysm_msg_rec_psu_idprom_read_failure, int(p));
                return PSU_RC_INVALID;
            }
            swd_sleep_ms(kReadRetryMs);
            continue;
        }
        dc_idprom_info_t info{};
        if (dc_extract_ps_idprom_content(pm.idprom, sizeof pm.idprom, &info, err, sizeof err) != 0) {
            if (retry >= kRetries) {
                terr("PEM %d IDPROM decode failed. %s.\n", p, err);
                emit(&ysm_msg_rec_psu_invalid_idprom_content, int(p));
                return PSU_RC_INVALID;
            }
            swd_sleep_ms(kDecodeRetryMs);
            continue;
        }
        // The flag was clear on entry, so finding it set means the supply was identified in the
        // meantime, and those fields are kept.
        if (pm.flags & PSU_F_IDPROM_VALID) return 0;
        pm.warnings &= ~0x40u;
        std::snprintf(pm.serial, sizeof pm.serial, "%.11s", info.serial_num);
        std::snprintf(pm.pid, sizeof pm.pid, "%.18s", info.pid);
        // The upper half is the major number: 0x00010002 becomes 1.2.
        pm.hw_major = info.hw_version >> 16, pm.hw_minor = info.hw_version & 0xFFFF;
        pm.fru_type = info.board_type;
        // Has to follow the IDPROM revision, which it overwrites on success and leaves in place on
        // failure.
        if (delta_group(chassis()) && pm.reported) halvorn_psu_read_mfr_revision(p);
        if (lumbo_group(chassis())) halvorn_pem_fpd_is_hw_model_supported(p);
        tmain("%s: PEM[%d] card_type = 0x%x, SN=%s, PID=%s, HW_VER=%d.%d\n", "halvorn_pem_get_idprom_info", p, pm.fru_type,
              pm.serial, pm.pid, pm.hw_major, pm.hw_minor);
        // The fields are already stored at this point, so after a mismatch the record holds
        // unconfirmed values and only the flag tells them apart.
        if (halvorn_pem_pid_matches_fru_type(p)) {
            pm.flags |= PSU_F_IDPROM_VALID | PSU_F_IDPROM_TRIED;
            return 0;
        }
        terr("retry %d idprom read as few fields are invalid\n", retry);
        if (retry >= kRetries) {
            emit(&ysm_msg_rec_psu_invalid_data_in_idprom, int(p), pm.fru_type, pm.pid);
            return PSU_RC_INVALID;
        }
        swd_sleep_ms(kDecodeRetryMs);
    }
}

bool halvorn_pem_pid_matches_fru_type(uint32_t p) {
    if (!valid_psu(p)) return false;
    const psu_pem_info_t &pm = psu_cb.pem[p];
    size_t chars = 0;
    const char *want = expected_pid(pm.fru_type, &chars);
    // Only a prefix is compared, so a longer id with the right start passes. An unknown FRU type
    // has no expected id and fails.
    return want && std::strncmp(pm.pid, want, chars) == 0;
}

void halvorn_psu_read_mfr_revision(uint32_t p) {
    uint32_t raw = 0;
    const uint64_t rc = halvorn_psu_read_hw_register(p, 40, kMfrRevision, 4, &raw);
    // The digits sit in the upper three bytes, lowest first: raw 0x32313003 gives '0', '1', '2'
    // and so revision 12, stored as 0.12.
    const uint8_t c[3] = {uint8_t(raw >> 8), uint8_t(raw >> 16), uint8_t(raw >> 24)};
    const bool digits = c[0] >= '0' && c[0] <= '9' && c[1] >= '0' && c[1] <= '9' && c[2] >= '0' && c[2] <= '9';
    if (rc || !digits) {
        // Anything but three digits is no revision: the stored one stays.
        terr("PSU %d: Failed to get PSU HW Revision Number. rc = %d\n", p, rc ? int(rc & 0xFF) : 22);
        return;
    }
    const uint32_t rev = uint32_t(c[0] - '0') * 100 + uint32_t(c[1] - '0') * 10 + uint32_t(c[2] - '0');
    tmain("PSU %d: raw data 0x%x/%x/%x/%x,MFG Rev %d\n", p, raw & 0xFF, c[0], c[1], c[2], rev);
    psu_cb.pem[p].hw_major = 0, psu_cb.pem[p].hw_minor = rev;
}

void halvorn_pem_set_dual_fw_version(uint32_t p, uint32_t v, uint32_t notify) {
    if (!valid_psu(p)) return;
    psu_pem_info_t &pm = psu_cb.pem[p];
    {
        FpdLock fpd;
        // One byte per number: 0x01020304 gives item 0 version 1.2 and item 1 version 3.4.
        if (pm.fpd_cnt >= 1) set_item(pm.fpd[0], v >> 24, (v >> 16) & 0xFF);
        if (pm.fpd_cnt >= 2) set_item(pm.fpd[1], (v >> 8) & 0xFF, v & 0xFF);
        pm.flags |= PSU_F_FW_VER;
    }
    // Notification comes after the guard's scope has ended, so this function does not hold the
    // mutex across it.
    if (notify) {
        halvorn_psu_fpd_notify_status(p, 0);
        if (pm.fpd_cnt >= 2) halvorn_psu_fpd_notify_status(p, 1);
    }
}

void halvorn_pem_get_fw_version(uint32_t p, uint32_t notify) {
    if (!valid_psu(p)) return;
    psu_pem_info_t &pm = psu_cb.pem[p];
    // The FPD items must be built before a version can be stored; until then the call does
    // nothing.
    if (!pm.fpd_cnt || !pm.fpd) return;
    const int code = fw_vendor(pm);
    if (!code) return;
    uint32_t v = 0;
    char err[500] = "";
    if (psu_get_fw_ver(int(p), code, &v, err, sizeof err) != 0) {
        terr("PSU %d vendor %d: psu_get_fw_ver() call failed: %s.\n", p, code, err);
        return;
    }
    if ((pm.dc && code == 11) || code == 13 || code == 14) return halvorn_pem_set_dual_fw_version(p, v, notify);
    {
        FpdLock fpd;
        // For DC supplies with code 1 the minor number is the second lowest byte, so 0x01020304
        // reads as 1.3. Otherwise the word splits into halves, 0x102 and 0x304.
        if (pm.dc && code == 1) set_item(pm.fpd[0], v >> 24, (v >> 8) & 0xFF);
        else set_item(pm.fpd[0], v >> 16, v & 0xFFFF);
        pm.flags |= PSU_F_FW_VER;
    }
    tmain("PSU %d: psu_get_fw_ver() call is successful. version:%x.%x, from %x vendor %d %s\n", p, pm.fpd[0].run_major,
          pm.fpd[0].run_minor, v, code, pm.serial);
    if (notify) halvorn_psu_fpd_notify_status(p, 0);
}

int is_halvorn_oc_delta_psu(uint32_t p) { return valid_psu(p) && delta_group(chassis()) && psu_cb.pem[p].vendor == 6; }

int is_new_2kw_bellpower_fw(uint32_t p) {
    if (!valid_psu(p)) return 0;
    const psu_pem_info_t &pm = psu_cb.pem[p];
    // Both flags are required, since the FRU type comes from the IDPROM and the minor number from
    // the firmware read.
    if ((pm.flags & (PSU_F_IDPROM_VALID | PSU_F_FW_VER)) != (PSU_F_IDPROM_VALID | PSU_F_FW_VER) || !delta_group(chassis()) ||
        pm.vendor != 2 || !pm.fpd_cnt || !pm.fpd)
        return 0;
    const uint32_t minor = pm.fpd[0].run_minor;
    // Limits this high need the 16-bit minor number: 0x00010308 gives 776, which meets the first
    // limit.
    return (pm.fru_type == 0xab010100 && minor >= 776) || (pm.fru_type == 0xab010101 && minor >= 774);
}

int is_psu_daxel_family_type(uint32_t p) { return valid_psu(p) && daxel_family(psu_cb.pem[p].fru_type); }
int is_psu_daxel_family_H7_type(uint32_t p) { return valid_psu(p) && daxel_h7(psu_cb.pem[p].fru_type); }

} // extern "C"
