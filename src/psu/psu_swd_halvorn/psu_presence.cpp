// Which supply slots exist and what each supply carries (the chassis- and PEM-level inventory),
// the presence scan and the insertion and removal handling with the supply's hardware init.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iofpga_access.h"
#include "psu_fpd.h"
#include "psu_internal.h"
#include "psu_part2.h"
#include "swd_seams.h"

namespace psu {
namespace {

// Type and subtype numbers for the inventory queries below: containers come from the chassis
// description, while modules, FPD items and sensors come from the supply's own.
constexpr uint32_t kInvType = 6, kContainer = 5, kContainerItem = 7, kModule = 6, kFpdClass = 9, kFpdItem = 35,
                   kSensorClass = 8;
// Indexed by the PSU_SENSOR_ type, so the order must follow that enumeration; a swapped pair would
// fill one type's list with another's sensors.
constexpr uint32_t kSensorItem[PSU_SENSOR_TYPES] = {25, 29, 7, 23, 8, 13};
constexpr uint32_t kOldFpga = 8217;

// Where one chassis shows its supplies: the FPGA instance, the presence register, the OK register
// (often the same one), and for each supply index the bits to test.
struct PresRow {
    uint8_t inst;
    uint32_t reg, ok_reg;
    uint32_t n;
    uint32_t pres[4], in_ok[4], out_ok[4];
    bool ok_always; // the old four-slot FPGA has no OK bits
    bool win_old;
};

// The exact chassis types and groups are tested first; whatever matches none of them is taken as a
// four-slot chassis. The column is the supply index, so the bit order differs between rows that
// share a register.
PresRow presence_row(uint32_t ct) {
    if (ct == 0x60010200) return {1, 0x134, 0x134, 2, {0x20000, 0x10000}, {0x80000, 0x40000}, {0x80000, 0x40000}, false, false};
    if (ct == 0x60010201) return {1, 0x134, 0x134, 2, {0x10000, 0x20000}, {0x40000, 0x80000}, {0x40000, 0x80000}, false, false};
    if (ct == 0x60010202 || ct == 0x60010208 || ct == 0x60010204 || ct == 0x60010205)
        return {1, 0x134, 0x134, 2, {0x20000, 0x10000}, {0x80000, 0x40000}, {0x200000, 0x100000}, false, true};
    // The one row with a separate OK register. Input and output share their bits here, so both
    // flags of a supply always agree.
    if (vorra_group(ct)) return {0, 0x620, 0x618, 2, {0x1, 0x2}, {0x1, 0x4}, {0x1, 0x4}, false, false};
    if (mirrow_group(ct) || lumbo_group(ct) || ct == 0x60010106 || ct == 0x6001020b || ct == 0x6001020d)
        return {1, 0x134, 0x134, 2, {0x10000, 0x20000}, {0x40000, 0x80000}, {0x100000, 0x200000}, false, false};
    // Only the low 24 bits count: 0x01002019 gives 0x2019, which is 8217 and still uses the old
    // layout, while 0x0100201A uses the new one.
    if ((fpga_version & 0xFFFFFF) > kOldFpga)
        return {1, 0x130, 0x130, 4, {0x80000, 0x20000, 0x40000, 0x10000}, {0x800000, 0x200000, 0x400000, 0x100000},
                {0x8000000, 0x2000000, 0x4000000, 0x1000000}, false, false};
    // The OK masks stay zero here, so without ok_always both OK flags would read as off for each
    // supply.
    return {1, 0x130, 0x130, 4, {0x8, 0x2, 0x4, 0x1}, {}, {}, true, false};
}

// The FRU type each supply's sensor and FPD lists were built for (0: none built), and what its
// description says of each FPD item's upgrades: a supply put back into kept lists takes its items'
// upgradability again from them and its vendor (removal clears both).
uint32_t g_inv_fru[PSU_MAX];
// The 255 matches the cap on FPD items in halvorn_psu_plugin_init_pem_lvl_inv, which keeps the
// item index inside the row.
uint8_t g_inv_fpd_able[PSU_MAX][255];

// Needs the vendor, so it may run only after set_vendor. On the delta group only vendor 2 keeps
// the description's value; the others get 0.
uint32_t item_upgradable(const psu_pem_info_t &pm, uint8_t fpd_able) {
    return delta_group(chassis()) && pm.vendor != 2 ? 0 : fpd_able;
}

const char *yes(bool b) { return b ? "Yes" : "No"; }

// A converted EID of a description entry, on the local card.
bool to_frwl(const inv_eid_t &e, inv_frwl_eid_t &out) {
    const int rc = inv_util_convert_eid_to_frwl_eid(&e, INV_FRWL_LOCAL_CARD, &out);
    if (rc != INV_EID_CONVERT_OK) {
        tinfo("failed to convert EID: rc=0x%x\n", rc);
        return false;
    }
    return true;
}

// The counts go to zero together with the pointers, because the poll loop is bounded by the count.
void free_lists(psu_pem_info_t &pm) {
    for (int t = 0; t < PSU_SENSOR_TYPES; ++t) {
        std::free(pm.sensors[t]);
        pm.sensors[t] = nullptr;
        pm.sensor_cnt[t] = 0;
    }
}

// The supply's FPD items: the array kept when its size fits, else a new one. False when out of
// memory (the supply is left without items). Under the FPD mutex.
bool fpd_items(psu_pem_info_t &pm, uint32_t n) {
    // The index is worked out from the record's address, so pm must be an element of psu_cb.pem
    // and not a copy.
    fpd_items_reset(uint32_t(&pm - psu_cb.pem));
    // An array of the right size is cleared in place, so its address stays the same across a
    // rebuild.
    if (pm.fpd && pm.fpd_cnt == n) {
        std::memset(pm.fpd, 0, n * sizeof *pm.fpd);
        return true;
    }
    std::free(pm.fpd);
    pm.fpd = nullptr;
    pm.fpd_cnt = 0;
    // A supply without FPD items is a normal case and counts as success.
    if (!n) return true;
    pm.fpd = static_cast<psu_fpd_info_t *>(std::calloc(n, sizeof *pm.fpd));
    if (!pm.fpd) return false;
    // Fits because the caller caps the count at 255.
    pm.fpd_cnt = uint8_t(n);
    return true;
}

void reset_fpd_items(psu_pem_info_t &pm, bool stamp) {
    fpd_items_reset(uint32_t(&pm - psu_cb.pem));
    for (uint32_t i = 0; i < pm.fpd_cnt && pm.fpd; ++i) {
        psu_fpd_info_t &f = pm.fpd[i];
        // Clears the upgrade state but keeps the array with its names and ids, since the same type
        // of supply may come back into these lists.
        f.client_requested = 0, f.state = 0, f.upgradable = 0, f.progress = 0, f.blocked = 0;
        std::memset(f.path, 0, sizeof f.path);
        if (stamp) f.changed_ms = swd_now_ms();
    }
}

// The vendor code from the three-letter mark in the serial number, by chassis group.
void set_vendor(uint32_t p) {
    psu_pem_info_t &pm = psu_cb.pem[p];
    const uint32_t ct = chassis();
    auto has = [&](const char *mark) { return std::strstr(pm.serial, mark) != nullptr; };
    if (delta_group(ct)) {
        if (has("POG")) pm.vendor = 2;
        else if (has("DCI")) {
            pm.vendor = 6;
            // This vendor still gets its code on the delta group, and the log message tells the
            // operator that the supply is not supported.
            emit(&ysm_msg_rec_psu_pm_not_supported, int(p));
        }
    } else if (mirrow_group(ct)) {
        if (has("LIT")) pm.vendor = 5;
        else if (has("SDG")) pm.vendor = 4;
    } else if (lumbo_group(ct)) {
        if (has("LIT")) pm.vendor = 5;
        else if (has("DCH")) pm.vendor = 6;
    } else if (vorra_group(ct)) {
        pm.vendor = 7;
    } else if (has("ART")) pm.vendor = 1;
    else if (has("POG")) pm.vendor = 2;
    else if (has("PST")) pm.vendor = 3;
}

// An opened description of the hardware kind and type; nullptr traced.
inv_parser_hdl_t *open_desc(uint32_t kind, uint32_t type, uint32_t major, uint32_t minor) {
    inv_parser_hw_req_t req{};
    req.pi_hw_type = kind, req.pd_hw_type = type, req.ver_major = major, req.ver_minor = minor;
    return inv_parser_open_xml_file_v2(1, &req);
}

bool build_sensors(uint32_t p, psu_pem_info_t &pm, inv_parser_hdl_t *h) {
    // A type without a list is skipped and the others are still built; only a failed allocation
    // ends the build. The EID array of each query is freed on every path.
    for (uint32_t t = 0; t < PSU_SENSOR_TYPES; ++t) {
        uint32_t n = 0;
        inv_eid_t *eids = nullptr;
        if (inv_parser_get_eid_by_type_subtype(h, kInvType, kSensorClass, kSensorItem[t], &n, &eids) != 0) {
            terr("%s(): Failed to get sensor list type=%d\n", "halvorn_psu_plugin_init_pem_lvl_inv", t);
            continue;
        }
        if (!n || !eids) {
            tinfo("%s(): Empty EID list on sensor type=%d\n", "halvorn_psu_plugin_init_pem_lvl_inv", t);
            std::free(eids);
            continue;
        }
        tinfo("PD Type %d subtype : %d/%d, count %d\n", kInvType, kSensorClass, kSensorItem[t], n);
        // The record's count is 16 bits wide.
        n = n > 0xFFFF ? 0xFFFF : n;
        auto *recs = static_cast<psu_sensor_info_t *>(std::calloc(n, sizeof(psu_sensor_info_t)));
        if (!recs) {
            // The supply is left without this list: not polled, the daemon keeps running.
            terr("failed to calloc: size=%d, ft=%d\n", uint32_t(n * sizeof(psu_sensor_info_t)), t);
            std::free(eids);
            return false;
        }
        for (uint32_t i = 0; i < n; ++i) {
            psu_sensor_info_t &r = recs[i];
            // Set before anything can fail, so that an entry without data still says which supply
            // and type it belongs to.
            r.psu = p, r.type = t;
            inv_eid_data_t d{};
            if (inv_parser_get_eid_data(h, &d, &eids[i]) != 0) {
                tinfo("failed to get EID data: \n");
                // The entry keeps its place without the valid bit. Dropping it would shift the
                // later indexes, and a power sensor finds its voltage and current by index.
                r.state |= PSU_S_NO_EID_DATA;
                continue;
            }
            if (!to_frwl(eids[i], r.eid)) {
                r.state |= PSU_S_NO_EID_DATA;
                continue;
            }
            std::snprintf(r.name, sizeof r.name, "%.49s", d.name);
            // A hysteresis of 10 and a rate of 30 seconds are the starting values that poll_sensor
            // works with.
            r.hysteresis = 10, r.poll_rate = 30, r.type = t, r.led = t == PSU_SENSOR_LED;
            r.state = PSU_S_VALID, r.err_flags = 0, r.psu = p, r.page = 0;
            r.margin = t == PSU_SENSOR_FAN ? 900 : 0;
            r.thresholds_ready = 1;
            // The types that are read over the bus. Power is worked out from voltage and current,
            // so it needs no bus address.
            if (t == PSU_SENSOR_TEMP || t == PSU_SENSOR_VOLT || t == PSU_SENSOR_CURR || t == PSU_SENSOR_FAN) {
                r.bus_inst = d.instance, r.command = d.pmbus_cmd, r.ctrl_reg = d.ctrl_reg, r.data_reg = d.data_reg;
                r.bus_id = d.bus_id;
                // These sensors start without thresholds, which makes poll_sensor fetch them
                // before it takes a first reading.
                if (t == PSU_SENSOR_TEMP && std::strstr(r.name, "Inlet ") && (daxel_family(pm.fru_type) || is_halvorn_oc_delta_psu(p)))
                    r.thresholds_ready = 0;
                if (d.flags & INV_EID_FLAG_PAGE) {
                    r.page = d.page;
                    // Page 1 is polled from the start, while the others wait for the client's
                    // polling configuration.
                    if (r.page == 1) r.state |= PSU_S_POLL;
                }
                // Comes after the bus fields are filled in, because it works on the finished
                // record.
                psu_pmbus_access_adjust(p, &r);
                tinfo("fpga_inst %d dev_id %d inst %d state 0x%x control_reg 0x%x data_reg 0x%x mutex 0x%lx , name %s.\n",
                      r.bus_inst, r.bus_id, i, r.state, r.ctrl_reg, r.data_reg, uint64_t(uintptr_t(r.lock)), r.name);
            }
            tinfo("*pem[%d][%d] eid_cnt=%d, name=%s, dev=0x%x\n", p, t, n, r.name, r.dev_addr);
        }
        // Attached only once all its records are filled in; until then the supply has no list of
        // this type.
        pm.sensors[t] = recs;
        pm.sensor_cnt[t] = uint16_t(n);
        std::free(eids);
    }
    return true;
}

} // namespace
} // namespace psu

using namespace psu;

extern "C" {

// The answer is the last scan's result, not a fresh register read; an index out of range counts as
// absent.
uint8_t halvorn_is_pem_active(uint32_t p) { return valid_psu(p) ? psu_cb.pem[p].present : 0; }

// With initial set, presence is recorded without insertion or removal handling. With interrupt
// set, only the supply in which is looked at, and only its removal is taken.
void halvorn_update_pem_presence(uint32_t initial, uint32_t interrupt, uint32_t which) {
    if (!psu_cb.pem) return;
    const PresRow row = presence_row(chassis());
    uint32_t v = 0, ok = 0;
    // If either register cannot be read the records stay as they are, so a bus failure does not
    // look like a removal of all supplies.
    if (iofpga_pci_read_memory_v2(row.reg, &v, row.inst) != 0 ||
        (row.ok_reg != row.reg && iofpga_pci_read_memory_v2(row.ok_reg, &ok, row.inst) != 0)) {
        terr("iofpga_pci_read_memory_v2 failed\n\n");
        return;
    }
    if (row.ok_reg == row.reg) ok = v;
    // Bounded three ways: by the inventory, by the columns of the chassis row, and by the fixed
    // tables kept for each supply.
    for (uint32_t p = 0; p < psu_cb.pem_cnt && p < row.n && p < PSU_MAX; ++p) {
        if (interrupt && p != which) continue;
        psu_pem_info_t &pm = psu_cb.pem[p];
        // The OK flags are refreshed on each scan, even when presence did not change.
        pm.input_ok = row.ok_always || (ok & row.in_ok[p]) ? 1 : 0;
        pm.output_ok = row.ok_always || (ok & row.out_ok[p]) ? 1 : 0;
        bool changed = false;
        if (v & row.pres[p]) {
            if (interrupt) continue; // an insertion is taken by the next timer scan
            changed = !pm.present;
            pm.present = 1;
        } else {
            changed = pm.present;
            pm.present = 0;
        }
        if (!changed) continue;
        if (!initial) {
            tinfo("update PSU %d presence %d. Is_ISR: %s.\n", p, pm.present, interrupt ? "yes" : "no");
            // Called after present is updated, because the insertion path ends in
            // halvorn_psu_plugin_init_hw, which refuses a supply marked absent.
            halvorn_psu_swd_plugin_oir_notif(psu_cb.ctx, pm.slot_id, pm.present);
        }
        tmain("PSU %d IOFPGA val 0x%x, pem_pres_bit_i 0x%x present:%s, AC OK:%s, DC OK:%s, Is_ISR: %s is_win_old: %s.\n", p, v,
              row.pres[p], yes(pm.present), yes(pm.input_ok), yes(pm.output_ok), yes(interrupt), yes(row.win_old));
    }
}

// Runs on the plug-in's loop through the presence scan. An insertion brings the supply up and
// leaves its report to the status leaf after the soak; a removal is reported at once.
uint64_t halvorn_psu_swd_plugin_oir_notif(swd_plugin_ctx_t *ctx, int32_t slot_id, uint32_t presence) {
    (void)ctx;
    tmain("%s: OIR event with slot_id=%d, presence=%d\n", "halvorn_psu_swd_plugin_oir_notif", slot_id, presence);
    const int32_t idx = halvorn_psu_plugin_is_pem_slot(slot_id);
    if (idx < 0 || !valid_psu(uint32_t(idx))) {
        terr("%s: invalid slot : %d.\n", "halvorn_psu_swd_plugin_oir_notif", slot_id);
        return PSU_RC_INVALID;
    }
    const uint32_t p = uint32_t(idx);
    psu_pem_info_t &pm = psu_cb.pem[p];
    uint64_t rc = 0;
    if (presence) {
        // Gives the inserted supply a second before its first access. The loop stands still
        // meanwhile, so timers and queued work are late by that much.
        swd_sleep_ms(1000);
        if ((rc = halvorn_psu_plugin_init_hw(p, 1))) {
            terr("%s: Failed in PEM[%d] HW init\n", "halvorn_psu_swd_plugin_oir_notif", p);
            FpdLock fpd;
            // Without this flag the poll passes the supply by.
            pm.flags &= ~PSU_F_INIT;
        } else {
            // Four status passes must go by before the insertion event, and the cleared reported
            // flag selects that event over a plain data update.
            pm.soak = 4, pm.reported = 0;
            tmain("PEM %d OIR notif blocked\n", p);
            // The lists follow the FRU type they were built for (removal clears the record's).
            if (pm.fru_type == g_inv_fru[p]) {
                pm.flags |= PSU_F_PEM_INV; // its lists are still those of its type
                FpdLock fpd;
                for (uint32_t i = 0; i < pm.fpd_cnt && pm.fpd; ++i)
                    pm.fpd[i].upgradable = item_upgradable(pm, g_inv_fpd_able[p][i]);
            } else {
                tmain("%s: PEM[%d] inserted with type old:new=0x%x:0x%x\n", "halvorn_psu_swd_plugin_oir_notif", p, g_inv_fru[p],
                      pm.fru_type);
                if (uint64_t r = halvorn_psu_swd_plugin_oir_reinit(p)) {
                    terr("%s: PEM[%d] reinit failed, rc=0x%lx\n", "halvorn_psu_swd_plugin_oir_notif", p, r);
                    FpdLock fpd;
                    // Without usable lists the supply is taken out of the poll again, and its
                    // identity and firmware data no longer count as valid.
                    pm.flags &= ~(PSU_F_INIT | PSU_F_IDPROM_VALID | PSU_F_FW_VER);
                    rc = PSU_RC_SKIPPED;
                }
            }
            if (!rc) refresh_pem(p);
        }
    } else {
        {
            FpdLock fpd;
            // The sensor and FPD lists and their table entry are kept on purpose, so that the same
            // type can be put back without a rebuild.
            pm.flags &= ~(PSU_F_INIT | PSU_F_SW_READY | PSU_F_IDPROM_VALID | PSU_F_FW_VER);
            pm.fru_type = 0, pm.reported = 0;
            reset_fpd_items(pm, false);
        }
        // The FPD lock is released before the service is called.
        rc = halvorn_psu_vdui_capi_notify_oir_event(p, 0, 1, nullptr);
        tmain("%s: DE-INSERT with pem=%d, presence=%d\n", "halvorn_psu_swd_plugin_oir_notif", p, presence);
    }
    if (rc) terr("%s: Failed in OIR event slot_id=%d, presence=%d\n", "halvorn_psu_swd_plugin_oir_notif", slot_id, presence);
    return rc;
}

// With deinsert set, everything known of the previous supply is cleared and the identity is read
// anew; with 0 only presence is checked and the init flag set.
uint64_t halvorn_psu_plugin_init_hw(uint32_t p, uint32_t deinsert) {
    if (!valid_psu(p)) {
        terr("%s: Invalid pem index=%d\n", "halvorn_psu_plugin_init_hw", p);
        return PSU_RC_INVALID;
    }
    psu_pem_info_t &pm = psu_cb.pem[p];
    if (deinsert) {
        {
            FpdLock fpd;
            // Cleared before the presence check, so that an absent supply also loses its old
            // state.
            pm.flags &= ~(PSU_F_INIT | PSU_F_IDPROM_TRIED | PSU_F_PEM_INV);
            pm.err_fan_cnt = 0, pm.err_chk_tick = 0;
            pm.hw_events = pm.faults = pm.warnings = pm.misc = 0;
            pm.hours_used = 0, pm.standby = 0, pm.vendor = 0, pm.dc = 0, pm.cycles = 0, pm.skip_decode = 0;
            reset_fpd_items(pm, true);
        }
        tmain("%s: PEM(%d) DE-INSERT\n", "halvorn_psu_plugin_init_hw", p);
    }
    if (!pm.present) {
        tmain("%s: PEM(%d) is not present\n", "halvorn_psu_plugin_init_hw", p);
        return PSU_RC_ABSENT;
    }
    // Set before the IDPROM read and not taken back here on failure; the insertion path clears it
    // itself.
    pm.flags |= PSU_F_INIT;
    tmain("%s: PEM[%d] initialization\n", "halvorn_psu_plugin_init_hw", p);
    if (!deinsert) return 0;
    pm.flags &= ~(PSU_F_IDPROM_VALID | PSU_F_FW_VER);
    if (uint64_t rc = halvorn_pem_get_idprom_info(p)) {
        terr("%s:halvorn_pem_get_idprom_info failed PEM:%d\n", "halvorn_psu_plugin_init_hw", p);
        return rc;
    }
    set_vendor(p);
    // The flag was cleared above, so it is set here only if this read tried the IDPROM. On the
    // delta group only vendor 6 has its faults cleared; the second argument is true for vendors 1
    // and 4.
    if ((pm.flags & PSU_F_IDPROM_TRIED) && (!delta_group(chassis()) || pm.vendor == 6))
        halvorn_psu_clear_fault(p, pm.vendor == 1 || pm.vendor == 4);
    tmain("%s: PEM[%d] halvorn_pem_get_idprom_info\n", "halvorn_psu_plugin_init_hw", p);
    return 0;
}

// Called once by the plug-in's thread before arming. The supply array it allocates sets the supply
// indexes used everywhere else and is not resized later.
uint64_t halvorn_psu_plugin_init_chassis_lvl_inv(void) {
    const char *fn = "halvorn_psu_plugin_init_chassis_lvl_inv";
    swd_plugin_ctx_t *ctx = psu_cb.ctx;
    if (!ctx) return PSU_RC_INVENTORY;
    const uint32_t ct = chassis();
    tmain("%s(): chassis_type = 0x%x/0x%x\n", fn, ctx->pi_chassis_type, ct);
    inv_parser_hdl_t *h = open_desc(INV_HW_TYPE_CHASSIS, ct, ctx->card_hw_major, ctx->card_hw_minor);
    if (!h) {
        terr("%s(): Failed to parse xml file.  pd_hw_type 0x%x\n", fn, ct);
        return PSU_RC_INVENTORY;
    }
    // Kept open and not closed here, as the slot lookup works from the chassis inventory.
    psu_cb.chassis_inv = h;
    uint32_t n = 0;
    inv_eid_t *eids = nullptr;
    const int qrc = inv_parser_get_eid_by_type_subtype(h, kInvType, kContainer, kContainerItem, &n, &eids);
    if (qrc || !n || !eids) {
        terr("%s(): Invalid EID cnt = %d on PEM container, rc=0x%x\n", fn, n, qrc);
        std::free(eids);
        return PSU_RC_INVENTORY;
    }
    const uint32_t allowed = allowed_slots(ct);
    // More containers than the chassis allows means the description does not fit, so the whole
    // inventory is refused instead of being cut short.
    if (n > allowed) {
        terr("%s(): PEM EID cnt (%d) exceeds allowable count (%d).\n", fn, n, allowed);
        std::free(eids);
        return PSU_RC_INVENTORY;
    }
    tmain("%s(): PEM EID cnt (%d)  allowable count (%d).\n", fn, n, allowed);
    auto *pem = static_cast<psu_pem_info_t *>(std::calloc(n, sizeof(psu_pem_info_t)));
    if (!pem) {
        terr("calloc Failure for pem_info\n");
        std::free(eids);
        return PSU_RC_INVENTORY;
    }
    for (uint32_t i = 0; i < n; ++i) {
        inv_eid_data_t d{};
        char text[128];
        // An entry that cannot be converted or read keeps its index but has no slot, so the other
        // supplies are not renumbered.
        pem[i].slot_id = -1;
        if (!to_frwl(eids[i], pem[i].eid)) continue;
        if (inv_parser_get_eid_data(h, &d, &eids[i]) != 0) {
            terr("%s: Cannot get PEM EID %s.\n", fn, inv_util_dump_inv_eid_to_string(&eids[i], text, sizeof text));
            continue;
        }
        pem[i].slot_id = int32_t(d.slot_id);
        tmain("%s: PEM [%d] slot_id = %d , EID:%s.\n", fn, i, pem[i].slot_id,
              inv_util_dump_inv_eid_to_string(&eids[i], text, sizeof text));
    }
    std::free(eids);
    psu_cb.pem = pem;
    // The array is set first and the count released after it, so the interrupt handler, which
    // reads the count on another thread, never sees a count without its array.
    __atomic_store_n(&psu_cb.pem_cnt, n, __ATOMIC_RELEASE);
    return 0;
}

// Builds the FPD and sensor lists from the description of the supply's own type, so the IDPROM
// must have been read and the vendor set before.
uint64_t halvorn_psu_plugin_init_pem_lvl_inv(uint32_t p) {
    const char *fn = "halvorn_psu_plugin_init_pem_lvl_inv";
    if (!valid_psu(p)) return PSU_RC_INVALID;
    psu_pem_info_t &pm = psu_cb.pem[p];
    if (dc_fru(pm.fru_type)) {
        pm.dc = 1;
        tmain("PEM %d is DC PSU\n", p);
    }
    inv_parser_hdl_t *h = open_desc(INV_HW_TYPE_PEM, pm.fru_type, pm.hw_major, pm.hw_minor);
    if (!h) {
        terr("%s(): Failed to parse xml file\n", fn);
        return PSU_RC_INVENTORY;
    }
    uint32_t n = 0;
    inv_eid_t *eids = nullptr;
    // Only the first module entry is used, and a description without one is refused.
    if (inv_parser_get_eid_by_type_subtype(h, kInvType, kModule, 1, &n, &eids) != 0 || !n || !eids) {
        terr("%s(): Empty EID list on PEM module\n", fn);
        std::free(eids);
        inv_parser_close_xml_file(h);
        return PSU_RC_INVENTORY;
    }
    if (!to_frwl(eids[0], pm.eid)) {
        std::free(eids);
        inv_parser_close_xml_file(h);
        return PSU_RC_EID;
    }
    tmain("PEM Module[%d]: slot=%d\n", p, pm.slot_id);
    std::free(eids);
    eids = nullptr;
    // A failed query ends the build, but an empty answer is accepted and gives a supply without
    // FPD items.
    if (inv_parser_get_eid_by_type_subtype(h, kInvType, kFpdClass, kFpdItem, &n, &eids) != 0) {
        terr("%s(): failed to get FPGA info on PEM module %d\n", fn, p);
        inv_parser_close_xml_file(h);
        return PSU_RC_INVENTORY;
    }
    // Both the item count and the item index are stored in 8 bits.
    n = n > 255 ? 255 : n;
    {
        FpdLock fpd;
        if (!fpd_items(pm, eids ? n : 0)) {
            terr("failed to calloc: size=%d, pem=%d\n", uint32_t(n * sizeof(psu_fpd_info_t)), p);
            std::free(eids);
            inv_parser_close_xml_file(h);
            return PSU_RC_INVENTORY;
        }
        for (uint32_t i = 0; i < pm.fpd_cnt; ++i) {
            psu_fpd_info_t &f = pm.fpd[i];
            f.psu = uint8_t(p), f.index = uint8_t(i);
            inv_eid_data_t d{};
            // Zeroed first, so an entry whose data cannot be read does not keep the upgradability
            // of the supply that was there before.
            g_inv_fpd_able[p][i] = 0;
            if (inv_parser_get_eid_data(h, &d, &eids[i]) != 0) continue;
            g_inv_fpd_able[p][i] = d.fpd_able;
            f.upgradable = item_upgradable(pm, d.fpd_able);
            std::snprintf(f.name, sizeof f.name, "%.24s", d.name);
            tmain("PEM %d fpd %d is %d FPD-able.\n", p, i, f.upgradable);
            if (!to_frwl(eids[i], f.eid)) terr("Failed to convert FPD EID for PM[%d] %s: rc=0x%x\n", p, f.name, 22);
            // The firmware library's device id: the entry's instance, its position from 1 where the
            // description gives none.
            f.dev_id = d.instance ? d.instance : uint8_t(i + 1);
        }
    }
    std::free(eids);
    // Called after the items have their device ids and the lock is released.
    if (pm.fpd_cnt) halvorn_pem_get_fw_version(p, 1);
    if (!build_sensors(p, pm, h)) {
        inv_parser_close_xml_file(h);
        return PSU_RC_INVENTORY;
    }
    // The handle now belongs to the record and stays open until halvorn_psu_swd_plugin_oir_reinit
    // closes it.
    pm.inv = h;
    pm.flags |= PSU_F_PEM_INV;
    // Recorded only after everything was built. A rebuild that fails leaves 0 here, so the next
    // insertion builds again and does not trust half-made lists.
    g_inv_fru[p] = pm.fru_type;
    tmain("Done with %s\n\n", fn);
    return 0;
}

// Replaces the inventory when a different type of supply was inserted. FPD items are not freed
// here; fpd_items reuses or replaces them during the build.
uint64_t halvorn_psu_swd_plugin_oir_reinit(uint32_t p) {
    if (!valid_psu(p)) return PSU_RC_INVALID;
    psu_pem_info_t &pm = psu_cb.pem[p];
    {
        FpdLock fpd;
        // An upgrade thread may hold one of the supply's items: no rebuild under it.
        if (halvorn_psu_any_fpd_in_progress(p)) {
            terr("PEM %d inventory rebuild refused: firmware upgrade in progress\n", p);
            return PSU_RC_FPD_BUSY;
        }
        free_lists(pm);
        pm.flags &= ~PSU_F_PEM_INV;
        // Goes together with the lists: a type left here would let the next insertion take the
        // freed lists as still built.
        g_inv_fru[p] = 0;
        if (pm.inv) inv_parser_close_xml_file(pm.inv);
        pm.inv = nullptr;
    }
    // Outside the lock, because the build reads descriptions and takes the lock itself just for
    // the FPD items.
    return halvorn_psu_plugin_init_pem_lvl_inv(p);
}

} // extern "C"
