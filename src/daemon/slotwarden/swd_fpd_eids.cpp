// FPD discovery and versions. A card's FPDs are the entries of its inventory description whose
// names its flash maps give an upgradable device; the table is built aside and published whole
// under the FPD records' lock, since the FPD Client loop looks records up while the main loop
// builds them. Versions are read into a copy for the same reason: a flash read takes long.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "inv.h"
#include "slotwarden_fsm.h"
#include "swd_core.h"
#include "swd_fpd_vpmi.h"
#include "swd_spiflash.h"
#include "swd_trace.h"
#include "vtrace.h"

// __COUNTER__ grows with every expansion, so each trace line gets its own number, and a line added
// in the middle shifts the numbers after it.
#define TP (SWD_TP_BASE_FPD_VPMI + 80 + __COUNTER__)

namespace {

constexpr int kFlashBusy = 36;  // the image readers' answer for a device another operation holds

// The shape discover gives to the HAL's untyped hook: the returned array holds device types and
// its length comes back through count.
typedef const uint32_t *(*upgradable_list_fn)(uint32_t *count, uint32_t board_type);

// Records below count are filled in. add_device_eids tests count before it writes, so count stays
// at or below SWD_FPD_MAX.
struct FpdTable {
    fpd_data_t rec[SWD_FPD_MAX];
    uint32_t count = 0;
};

// Matches by address or by slot, so a copy of the local card's record counts as local too.
bool local(const swd_card_info_t *card) { return card == &local_card_info || card->slot == local_card_info.slot; }

const char *loc_of(const swd_card_info_t *card) { return card->location_name; }

// The inventory's text as a trace may show it.
struct Shown {
    // The buffer lives in the object, so a temporary Shown passed to a trace call stays valid
    // until that call returns.
    char buf[SWD_TRACE_TEXT_ROOM(sizeof(inv_eid_data_t::name))];
    explicit Shown(const char *text) { swd_trace_text(text, sizeof(inv_eid_data_t::name), buf, sizeof buf); }
};

// The entries of eids that name an FPD of the device type's map, appended to t. 0, or 22 when the
// card has no map for it.
int add_device_eids(uint32_t card_index, swd_card_info_t *card, uint32_t n_eids, const inv_eid_t *eids,
                    uint32_t *expected, uint32_t dev_type, FpdTable &t) {
    uint32_t entries = 0;
    // expected is handed on to the map lookup for each device type; discover compares it with the
    // number of records once all types are done.
    const spiflash_map_entry_t *map = swd_get_spiflash_map(card, dev_type, &entries, nullptr, expected);
    if (!map || entries == 0) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: Failed to get booflash map for %s on %s\n", card->pid,
                    loc_of(card));
        return 22;
    }
    auto *inv = static_cast<inv_parser_hdl_t *>(card->inv_handle);
    for (uint32_t i = 0; i < n_eids; ++i) {
        inv_eid_data_t d{};
        if (int rc = inv_parser_get_eid_data(inv, &d, &eids[i])) {
            vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: inv_parser_get_eid_data() failed with rc = 0x%x\n",
                        unsigned(rc));
            continue;
        }
        // The strcmp against the map and the strnlen below rely on this terminator, whatever the
        // parser left in the last byte.
        d.name[sizeof d.name - 1] = '\0';
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: %s FPD NAME = %s\n", loc_of(card), Shown(d.name).buf);
        // Tested before the name is matched, so with a full table the next entry ends the loop
        // whether or not it is in the map. The result is still 0; the count check in discover
        // decides whether the table is accepted.
        if (t.count >= SWD_FPD_MAX) {
            vtrace_line(slotwarden_vtrace_fpd, TP,
                        "[FPD]: Maximum number of %d FPD image parsed from XML file, skipping rest of FPD entries\n",
                        int(SWD_FPD_MAX));
            return 0;
        }
        const spiflash_map_entry_t *e = nullptr;
        for (uint32_t k = 0; k < entries && !e; ++k)
            if (map[k].fpd_name && strcmp(map[k].fpd_name, d.name) == 0) e = &map[k];
        if (!e) continue;
        fpd_data_t &f = t.rec[t.count];
        f = fpd_data_t{};
        f.dev_type = e->dev_type;
        f.upg_seq = e->upg_thread;
        // The major version is the upper half and the minor the lower: 0x00010002 gives 1 and 2.
        f.hw_major = card->hw_version >> 16;
        f.hw_minor = card->hw_version & 0xFFFF;
        f.run_major = f.run_minor = SWD_FPD_VER_UNKNOWN;
        // NOT_READ is the mark that makes swd_fpd_read_versions go to the flash; UNKNOWN would
        // make it skip the read.
        f.inst_major = f.inst_minor = SWD_FPD_VER_NOT_READ;
        f.present = 1;
        // Capped one below the field size, so the zeroed record keeps a terminator after the
        // copied name.
        f.name_len = uint8_t(strnlen(d.name, sizeof f.name - 1));
        memcpy(f.name, d.name, f.name_len);
        inv_eid_t copy;
        inv_util_copy_eid_to_eid(&copy, &eids[i]);
        swd_fpd_set_inv_eid(&f, &copy);
        f.card_index = card_index;
        char text[128];
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Found EID (%s) for %s on %s\n",
                    Shown(inv_util_dump_inv_eid_to_string(&copy, text, sizeof text)).buf, Shown(f.name).buf, loc_of(card));
        t.count++;
    }
    return 0;
}

// Fills t from the card's inventory, flash maps and HAL list. On failure it returns 22 with the
// reason in why, and t may then hold part of the records, so the caller must not publish it.
int discover(swd_card_info_t *card, uint32_t card_index, FpdTable &t, char *why, uint32_t size) {
    uint32_t n_eids = 0;
    inv_eid_t *eids = nullptr;
    auto *inv = static_cast<inv_parser_hdl_t *>(card->inv_handle);
    int rc = inv_parser_get_eid_by_type_subtype(inv, INV_EID_TYPE_FPD, INV_EID_CLASS_FPD, INV_EID_SUBTYPE_FPD, &n_eids,
                                                &eids);
    // Holds a reference to the pointer, so the parser's array is freed on each return path below;
    // free accepts NULL when nothing was allocated.
    struct Freed {
        inv_eid_t *&p;
        ~Freed() { free(p); }
    } freed{eids};
    if (rc != 0 || (!eids && n_eids)) {
        snprintf(why, size, "Failed to get FPD EID for %s (rc = 0x%x)", card->pid, unsigned(rc));
        return 22;
    }
    if (n_eids == 0 || !eids) {
        snprintf(why, size, "No FPD EIDs found for %s", card->pid);
        return 22;
    }
    // Without a HAL, or without this hook in it, the device list stays NULL and the card is turned
    // down below as having no upgradable device.
    auto list_fn = swd_hal ? reinterpret_cast<upgradable_list_fn>(swd_hal->hal_get_upgradable_list) : nullptr;
    uint32_t n_dev = 0;
    const uint32_t *devs = list_fn ? list_fn(&n_dev, card->board_type) : nullptr;
    if (!devs || n_dev == 0) {
        snprintf(why, size, "No Upgradable device found for %s", card->pid);
        return 22;
    }
    uint32_t expected = 0;
    // One device type without a map fails the whole card, even when earlier types have already
    // added records.
    for (uint32_t i = 0; i < n_dev; ++i) {
        if (add_device_eids(card_index, card, n_eids, eids, &expected, devs[i], t) != 0) {
            snprintf(why, size, "Failed adding FPD EID for id: %d count %d for %s", int(i), int(n_eids), card->pid);
            return 22;
        }
    }
    // Too few and too many records are both refused: 3 found where the maps expect 4 gives 22, and
    // nothing of the 3 is published.
    if (t.count != expected) {
        snprintf(why, size, "Mismatch FPD count of %d parsed from XML for %s - expected count = %d", int(t.count),
                 card->pid, int(expected));
        return 22;
    }
    return 0;
}

void post_failed(const swd_card_info_t *card, const char *event) {
    vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to schedule async %s event\n", loc_of(card), event);
}

} // namespace

extern "C" {

// Rebuilds the card's records and returns 0 or 22. errbuf receives the reason, or an empty string
// on success. Publishing replaces whole records, so the driver context, init state and request
// fields they had gathered go back to those of fresh records.
int swd_fpd_discover_eids(swd_card_info_t *card, char *errbuf, uint32_t errlen) {
    if (!card) return 22;
    const uint32_t card_index = local(card) ? uint32_t(SWD_FPD_LOCAL_CARD_INDEX) : card->slot;
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Getting EID for card %s on %s (card_type = 0x%x, board_type = 0x%x\n",
                card->pid, loc_of(card), card->card_type, card->board_type);
    static FpdTable empty;
    FpdTable *t = new FpdTable;
    char why[256] = "";
    const int rc = discover(card, card_index, *t, why, sizeof why);
    if (rc != 0) vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s: %s\n", loc_of(card), why);
    if (errbuf && errlen) snprintf(errbuf, errlen, "%s", why);
    // A failed discovery publishes a count of 0: the copy below then moves nothing, and old
    // records stay in the array but beyond the count that readers go by.
    const FpdTable &use = rc == 0 ? *t : empty;
    swd_fpd_data_lock();
    // Records go in before the count, which is stored atomically because swd_fpd_read_versions
    // loads it without taking the lock.
    std::copy(use.rec, use.rec + use.count, card->fpd);
    swd_atomic_store_u32(&card->fpd_count, use.count);
    swd_fpd_data_unlock();
    delete t;
    return rc;
}

// Copies the version already held in the card record, without touching the flash. Several device
// types share one source: 4, 5, 8 and 9 all read iofpga[1]. An unlisted type leaves the record's
// running version as it was. The caller here holds the FPD lock, since the record is written.
void swd_fpd_get_running_version(const swd_card_info_t *card, fpd_data_t *fpd) {
    uint16_t major = 0, minor = 0;
    switch (fpd->dev_type) {
    case 0: case 1: major = card->iofpga[0].ver_major; minor = card->iofpga[0].ver_minor; break;
    case 2: case 3: major = card->bootldr.ver_major; minor = card->bootldr.ver_minor; break;
    case 4: case 5: case 8: case 9: major = card->iofpga[1].ver_major; minor = card->iofpga[1].ver_minor; break;
    case 6: case 7: major = card->iofpga[2].ver_major; minor = card->iofpga[2].ver_minor; break;
    case 10: case 11: case 14: major = card->xilinx_flash.ver_major; minor = card->xilinx_flash.ver_minor; break;
    case 12: case 13: major = card->stats_flash.ver_major; minor = card->stats_flash.ver_minor; break;
    default: return;
    }
    fpd->run_major = major;
    fpd->run_minor = minor;
}

void swd_fpd_read_versions(swd_card_info_t *card) {
    if (!card) return;
    slotwarden_fsm *m = card->sm_data.machine;
    // The clamp keeps the index inside card->fpd whatever the stored count says.
    const uint32_t count = std::min(swd_atomic_load_u32(&card->fpd_count), SWD_FPD_MAX);
    for (uint32_t i = 0; i < count; ++i) {
        fpd_data_t *fpd = &card->fpd[i];
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: Getting FPD version for %s on %s ...\n", fpd->name, loc_of(card));
        swd_fpd_data_lock();
        swd_fpd_get_running_version(card, fpd);
        // The slow metadata read below works on this copy, so the lock is not held while the flash
        // is read.
        fpd_data_t read = *fpd;
        swd_fpd_data_unlock();
        // A record goes to the flash just while both halves are NOT_READ. A failed read stores
        // UNKNOWN, so later calls do not try it again until discovery builds a new record.
        if (read.inst_major == SWD_FPD_VER_NOT_READ && read.inst_minor == SWD_FPD_VER_NOT_READ) {
            char why[256] = "";
            const int rc = swd_fpd_get_image_metadata(card, &read, why, sizeof why);
            if (rc != 0) {
                vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: %s: %s\n", loc_of(card), why);
                // A busy device ends the pass with its own event. This record keeps NOT_READ, so a
                // later call reads it again, while the records already done are skipped.
                if (rc == kFlashBusy) {
                    if (!m || slotwarden_fsm_asynchronous_schedule_on_ev_fpd_dev_busy(m, 0, int(m->id)) != 0)
                        post_failed(card, "ev_fpd_dev_busy");
                    return;
                }
                read.inst_major = read.inst_minor = SWD_FPD_VER_UNKNOWN;
            }
            swd_fpd_data_lock();
            // Written back field by field: assigning the whole copy would undo changes the
            // driver's callbacks made to state, attributes or request fields during the flash
            // read.
            fpd->inst_major = read.inst_major;
            fpd->inst_minor = read.inst_minor;
            fpd->run_major = read.run_major;
            fpd->run_minor = read.run_minor;
            fpd->build_date = read.build_date;
            fpd->image_size = read.image_size;
            fpd->cold_reset = read.cold_reset;
            swd_fpd_data_unlock();
        }
        // The golden locking value is shown for device types 0 and 1 and traced as 0 for the
        // others.
        const uint32_t golden = fpd->dev_type <= 1 ? card->golden_locking : 0;
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD]: %s FPD info on %s: dev_type=%d, hw_ver=%d.%d,running ver=%d.%d, installed ver=%d.%d ,golden "
                    "locking data = %d\n",
                    fpd->name, loc_of(card), int(fpd->dev_type), int(fpd->hw_major), int(fpd->hw_minor),
                    int(read.run_major), int(read.run_minor), int(read.inst_major), int(read.inst_minor), int(golden));
    }
    // Posted once the loop has passed all records, also when there were none or some could not be
    // read, so the state machine is not left waiting on a failed image. A card without a machine
    // gets the error trace instead.
    if (!m || slotwarden_fsm_asynchronous_schedule_on_ev_get_fpd_info_done(m, 0, int(m->id)) != 0)
        post_failed(card, "ev_get_fpd_info_done");
}

} // extern "C"
