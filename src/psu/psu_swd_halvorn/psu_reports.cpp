// What the "PWR" service tells its clients: sensor and LED queries, fan duty, the batches of
// changed values, sensor errors, LED states, module insertion and removal, module data and the
// inlet-temperature thresholds. Every sent report rewrites the state dump.
#include <cstdio>
#include <cstring>

#include "psu_part2.h"
#include "psu_vdui.h"

namespace psu {
namespace {

// State sent for a module that is gone. A present module's state has bit 0 set in fill_module, so
// it can never equal this value.
constexpr uint32_t kModuleRemoved = 2;
// Scale code of the batches: whole units for temperature and fan speed, milli-units otherwise.
constexpr uint32_t kScale[PSU_SENSOR_TYPES] = {9, 8, 8, 8, 9, 0};

// The slots hold untyped pointers, so this cast is where they become usable. A null result means
// the slot has no client yet, and each caller tests for that before sending.
vdui_client_t *slot_client(uint32_t slot) { return static_cast<vdui_client_t *>(psu_cb.client[slot]); }

// Walks the changed records of the given lists in supply, list and record order.
template <typename F> void each_changed(uint32_t first, uint32_t last, F f) {
    // The walk ends at the first index valid_psu refuses, so valid supplies have to be numbered
    // from 0 without gaps. A list with a count but a null pointer is passed over.
    for (uint32_t p = 0; valid_psu(p); ++p)
        for (uint32_t t = first; t <= last; ++t)
            for (uint32_t i = 0; i < psu_cb.pem[p].sensor_cnt[t] && psu_cb.pem[p].sensors[t]; ++i) {
                psu_sensor_info_t &s = psu_cb.pem[p].sensors[t][i];
                // A false return from f ends the whole walk, not just the current list, which lets
                // a full batch stop early.
                if ((s.state & PSU_S_UPDATED) && !f(p, s)) return;
            }
}

// Writes three fields and leaves the rest of the record as the caller prepared it, so optional
// fields need to be cleared beforehand or set afterwards.
void fill_led(const psu_sensor_info_t &led, uint32_t p, uint32_t state, vdui_led_data_t &out) {
    out.eid = client_eid(p, led.eid);
    out.state = state;
    out.time_sec = timestamp();
}

// Builds the record used for insertion, removal and module data alike. A removal carries identity,
// serial, IDPROM and time only; the fault, warning, hours and version fields keep their cleared
// "has" flags.
void fill_module(uint32_t p, bool present, vdui_module_data_t &r) {
    const psu_pem_info_t &pm = psu_cb.pem[p];
    // Clears everything first, because the callers pass an uninitialised record and the removal
    // path returns before the optional fields are written.
    r = vdui_module_data_t{};
    r.eid = client_eid(p, pm.eid);
    r.fru_type = pm.fru_type;
    // The precision stops reading after 11 characters, so the stored serial needs no terminator
    // within that length; snprintf always terminates the copy.
    std::snprintf(r.serial, sizeof r.serial, "%.11s", pm.serial);
    // The length is that of the destination, so the idprom in psu_pem_info_t must be at least as
    // large as the one in the record.
    std::memcpy(r.idprom, pm.idprom, sizeof r.idprom);
    r.time_sec = timestamp();
    if (!present) {
        r.state = kModuleRemoved;
        return;
    }
    // Bit 0 marks presence on top of the hardware events: events 0 give state 1, events 0x4 give
    // 5.
    r.state = pm.hw_events | 0x1;
    r.has_fault = pm.faults != 0, r.fault = pm.faults;
    r.has_warning = pm.warnings != 0, r.warning = pm.warnings;
    r.has_hours = 1, r.hours_used = pm.hours_used;
    r.has_hw_version = 1, r.hw_major = pm.hw_major, r.hw_minor = pm.hw_minor;
}

// A batch of the changed records of lists first..last, at most count, to the client of a slot;
// the records sent lose their mark. The marks stay when there is no client or no memory.
template <typename Rec, typename Send, typename Fill>
uint64_t send_batch(const char *fn, uint32_t slot, uint32_t first, uint32_t last, uint32_t count, Send send, Fill fill) {
    // Checked before anything is walked, so that an absent client leaves every mark in place for a
    // later batch.
    vdui_client_t *to = slot_client(slot);
    if (!to) {
        tinfo("%s: Client_id=%d is not ready yet\n", fn, slot);
        return PSU_RC_EID;
    }
    auto recs = alloc_items<Rec>(count);
    if (!recs) {
        terr("%s: Error in calloc with size = %d\n", fn, uint32_t(count * sizeof(Rec)));
        return PSU_RC_INVALID;
    }
    uint32_t filled = 0;
    each_changed(first, last, [&](uint32_t p, psu_sensor_info_t &s) {
        // Tested before the record is filled, so the one that does not fit keeps its mark. With
        // five marked records and a count of 3, the first three are sent and two wait for the next
        // call.
        if (filled == count) return false;
        fill(p, s, recs[filled++]);
        s.state &= ~PSU_S_UPDATED;
        return true;
    });
    // The filled number can only be lower than the count here, since the walk stops at the limit.
    // The batch still goes out with the records that were found.
    if (filled != count) tinfo("%s Mismatch of acc_cnt:eid_cnt=%d:%d\n", fn, filled, count);
    int rc = 0;
    // An empty batch sends nothing and returns 0, yet the state dump below is still rewritten.
    if (!filled) tinfo("%s No eid_cnt to report\n", fn);
    else if ((rc = send(to, recs.get(), filled)) != 0) terr("%s CAPI message send error=0x%x\n", fn, rc);
    write_pem_dump();
    return uint64_t(rc);
}

// A query's answer when its list cannot be answered entry by entry: one empty record and one result.
template <typename Rec, typename Send> void answer_single(Send send, int32_t result) {
    const Rec none{};
    send(&none, &result, 1u);
}

// One row ties a serial prefix and a PID fragment to a threshold table. The prefix is compared
// exactly with the one found in the serial, the PID by substring.
struct ThresholdRow {
    const char *serial, *pid;
    const int32_t *table;
};
// Searched from the top, and the first match wins. As the PID test is a substring test, "PSM-K1"
// also matches "PSM-K10", so a longer PID with the same start must be placed before the shorter
// one.
const ThresholdRow kThresholds[] = {
    {"ART", "PSM-K1", art_1kw_acfw_temp_thresholds}, {"ART", "PSM-K2", art_1kw_acrv_temp_thresholds},
    {"ART", "PSM-K3", art_1kw_dcfw_temp_thresholds}, {"ART", "PSM-K4", art_1kw_hvfw_temp_thresholds},
    {"ART", "PSM-K5", art_1kw_hvrv_temp_thresholds}, {"POG", "PSM-K1", pog_1kw_acfw_temp_thresholds},
    {"POG", "PSM-K2", pog_1kw_acrv_temp_thresholds}, {"POG", "PSM-K6", pog_1kw_dcrv_temp_thresholds},
    {"PST", "PSM-K1", pst_1kw_acfw_temp_thresholds}, {"PST", "PSM-K2", pst_1kw_acrv_temp_thresholds},
};

} // namespace
} // namespace psu

using namespace psu;

extern "C" {

// In this table and those below, index 0 is the minor threshold and index 1 the major one, as
// get_pem_temp_thres reads them.
const int32_t art_1kw_acfw_temp_thresholds[2] = {113, 120};
const int32_t art_1kw_acrv_temp_thresholds[2] = {113, 120};
const int32_t art_1kw_dcfw_temp_thresholds[2] = {98, 105};
const int32_t art_1kw_hvfw_temp_thresholds[2] = {80, 85};
const int32_t art_1kw_hvrv_temp_thresholds[2] = {71, 76};
const int32_t pog_1kw_acfw_temp_thresholds[2] = {70, 71};
const int32_t pog_1kw_acrv_temp_thresholds[2] = {64, 65};
const int32_t pog_1kw_dcrv_temp_thresholds[2] = {60, 65};
const int32_t pst_1kw_acfw_temp_thresholds[2] = {80, 85};
const int32_t pst_1kw_acrv_temp_thresholds[2] = {80, 85};
// Has no row in kThresholds: it is chosen through is_halvorn_oc_delta_psu when the serial holds
// none of the known prefixes.
const int32_t dci_2kw_ac_temp_thresholds[2] = {75, 80};

// Answers with one record and one result per requested EID, in the order of the query. Values are
// read through halvorn_psu_read_sensor_val during the call, whereas the batches send the stored
// value. An entry that fails gets its own result and does not stop the others.
void halvorn_psu_vdui_capi_get_sensor_info_cb(vdui_client_t *c, const vdui_sensor_info_query_t *q, uint32_t id) {
    const char *fn = "halvorn_psu_vdui_capi_get_sensor_info_cb";
    // A null query or a null EID list counts as zero entries, which leads to the single-record
    // answer below.
    const uint32_t n = q && q->eids ? q->count : 0;
    auto send = [&](const vdui_sensor_data_t *d, const int32_t *r, uint32_t k) {
        if (const int rc = vdui_resp_get_sensor_info(c, d, r, k, 0, id)) terr("%s CAPI message send error=0x%x\n", fn, rc);
    };
    ItemResults res(n, fn);
    auto recs = res.per_item() ? alloc_items<vdui_sensor_data_t>(n) : nullptr;
    if (!recs) {
        if (!n) tmain("%s: Invalid parms: eid_cnt=0\n", fn);
        // The records can be missing for different reasons. With entries and per-entry results at
        // hand, it was the record allocation that failed, so the client gets kResRefused;
        // otherwise res[0] already holds the one result to send.
        answer_single<vdui_sensor_data_t>(send, n && res.per_item() ? kResRefused : res[0]);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        psu_sensor_info_t *s = nullptr;
        uint64_t rc = find_sensor(q->eids[i], &s);
        if (rc) {
            tmain("%s: Cannot find EIDs from pem sensor_list with rc=0x%lx\n", fn, rc);
            // The record at this index stays in the answer, so results and records keep lining up
            // with the EIDs asked for.
            res[i] = kResNotFound;
            continue;
        }
        int32_t v = 0;
        if ((rc = halvorn_psu_read_sensor_val(s, &v)) != 0) {
            tmain("%s: Error in reading reg rc=0x%lx\n", fn, rc);
            res[i] = int32_t(uint32_t(rc));
            continue;
        }
        // The client EID is rebuilt from the sensor that was found, and the conversion's return
        // value becomes the entry's result.
        res[i] = convert_sensor(*s, client_eid(s->psu, s->eid), v, recs[i]);
        if (res[i]) tmain("%s: Error in converting sensor data rc = 0x%lx\n", fn, uint64_t(res[i]));
    }
    send(recs.get(), res.data(), n);
}

// Fan duty. A failed write is the entry's result (the low 32 bits of its code).
void halvorn_psu_vdui_capi_set_sensor_info_cb(vdui_client_t *c, const vdui_set_sensor_info_t *m, uint32_t id) {
    const char *fn = "halvorn_psu_vdui_capi_set_sensor_info_cb";
    const uint32_t n = m && m->entries ? m->count : 0;
    tmain("%s: Client=0x%p, eid_cnt=%d\n", fn, static_cast<void *>(c), n);
    ItemResults res(n, fn);
    auto eids = res.per_item() ? alloc_items<vdui_eid_t>(n) : nullptr;
    int rc = 0;
    if (!n) {
        tmain("%s: Invalid parms: eid_cnt=%d\n", fn, n);
        // With no entries the reply has null arrays and a count of 0, unlike the two queries,
        // which send one empty record with a result.
        rc = vdui_resp_set_sensor_info(c, nullptr, nullptr, 0, 0, id);
    } else if (!eids) {
        int32_t one = res.per_item() ? kResRefused : res[0];
        rc = vdui_resp_set_sensor_info(c, &one, nullptr, 1, 0, id);
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            const vdui_sensor_info_entry_t &e = m->entries[i];
            // The slot is checked before the sensor lookup, so an entry without an EID or for a
            // card that is no supply slot never reaches find_sensor.
            if (!e.has_eid || halvorn_psu_plugin_is_pem_slot(e.eid.card) < 0) {
                tmain("%s: wrong slot %d in the EID for setting speed msg\n", fn, e.eid.card);
                res[i] = kResNotFound;
                continue;
            }
            psu_sensor_info_t *s = nullptr;
            if (const uint64_t frc = find_sensor(e.eid, &s)) {
                tmain("%s: Cannot find EIDs from PSU sensor_list with rc=0x%x\n", fn, uint32_t(frc));
                res[i] = kResNotFound;
                continue;
            }
            // Stored before the type check, so an entry naming a sensor that is not a fan is still
            // answered with its EID next to kResInvalid.
            eids[i] = e.eid;
            if (s->type != PSU_SENSOR_FAN) {
                tmain("%s: wrong sensor type %d in the EID for setting speed msg\n", fn, s->type);
                res[i] = kResInvalid;
                continue;
            }
            // Keeps the requested duty, whatever the write below returns.
            s->fan_pwm = e.percent;
            const uint64_t wrc = halvorn_psu_write_sensor_val(s, e.percent, kPmbusFanCommand1, 2);
            tmain("set PSU[%d] %s %dPWM, rc 0x%x\n", s->psu, s->name, e.percent, uint32_t(wrc));
            res[i] = int32_t(uint32_t(wrc));
        }
        rc = vdui_resp_set_sensor_info(c, res.data(), eids.get(), n, 0, id);
    }
    tmain("vdui_resp_set_sensor_info: Client=0x%p, eid_cnt=%d, rc=0x%x\n", static_cast<void *>(c), n, rc);
}

// Works like the sensor query but reads no hardware: the state is the value last stored in the
// LED's record.
void halvorn_psu_vdui_capi_get_led_info_cb(vdui_client_t *c, const vdui_sensor_info_query_t *q, uint32_t id) {
    const char *fn = "halvorn_psu_vdui_capi_get_led_info_cb";
    const uint32_t n = q && q->eids ? q->count : 0;
    int rc = 0;
    // Keeps the send result in the outer rc, so the closing trace reports it for both the single
    // and the per-entry answer.
    auto send = [&](const vdui_led_data_t *d, const int32_t *r, uint32_t k) { rc = vdui_resp_get_led_info(c, d, r, k, 0, id); };
    ItemResults res(n, fn);
    auto recs = res.per_item() ? alloc_items<vdui_led_data_t>(n) : nullptr;
    if (!recs) {
        if (!n) tmain("%s: Invalid parms: eid_cnt=0\n", fn);
        answer_single<vdui_led_data_t>(send, n && res.per_item() ? kResRefused : res[0]);
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            psu_sensor_info_t *s = nullptr;
            if (const uint64_t frc = find_sensor(q->eids[i], &s)) {
                tmain("%s: Cannot find EIDs from pem sensor_list with rc=0x%x\n", fn, uint32_t(frc));
                res[i] = kResNotFound;
                continue;
            }
            fill_led(*s, s->psu, uint32_t(s->value), recs[i]);
            res[i] = kResOk;
        }
        send(recs.get(), res.data(), n);
    }
    tmain("vdui_resp_get_led_info: Client=0x%p, eid_cnt=%d, rc=0x%x\n", static_cast<void *>(c), n, rc);
}

// Kind 0 selects the sensor batch; any other kind selects the LED batch.
uint64_t halvorn_psu_vdui_capi_push_sensor_data(uint32_t kind, uint32_t count) {
    return kind == 0 ? halvorn_psu_vdui_capi_notify_sensor_data(count) : halvorn_psu_vdui_capi_notify_led_data(count);
}

// Covers every list numbered from PSU_SENSOR_TEMP to PSU_SENSOR_FAN, so the order of the type
// numbers decides what this batch contains.
uint64_t halvorn_psu_vdui_capi_notify_sensor_data(uint32_t count) {
    return send_batch<vdui_sensor_data_t>("halvorn_psu_vdui_capi_notify_sensor_data", kClientSensor, PSU_SENSOR_TEMP,
                                          PSU_SENSOR_FAN, count, vdui_notify_sensor_data,
                                          [](uint32_t p, const psu_sensor_info_t &s, vdui_sensor_data_t &r) {
                                              convert_sensor(s, client_eid(p, s.eid), s.value, r);
                                              // Set after the conversion so that these values
                                              // stand. The scale is looked up by sensor type,
                                              // which must be below PSU_SENSOR_TYPES; with code 8,
                                              // a value of 12000 means 12 units.
                                              r.has_scale = 1, r.scale = kScale[s.type], r.zero = 0;
                                          });
}

uint64_t halvorn_psu_vdui_capi_notify_led_data(uint32_t count) {
    return send_batch<vdui_led_data_t>("halvorn_psu_vdui_capi_notify_led_data", kClientLed, PSU_SENSOR_LED, PSU_SENSOR_LED,
                                       count, vdui_notify_led_data,
                                       [](uint32_t p, const psu_sensor_info_t &s, vdui_led_data_t &r) {
                                           fill_led(s, p, uint32_t(s.value), r);
                                       });
}

// Sends a record without a reading to the sensor client: just the EID, the event, the error flags
// and the time. Returns PSU_RC_INVALID for a null EID or bad supply index, PSU_RC_EID without a
// client, and otherwise the send result.
uint64_t halvorn_psu_vdui_capi_notify_sensor_error(uint32_t p, const inv_frwl_eid_t *eid, uint32_t error, uint32_t hw_event) {
    const char *fn = "halvorn_psu_vdui_capi_notify_sensor_error";
    if (!eid || !valid_psu(p)) return PSU_RC_INVALID;
    tinfo("%s: slot_id=%d, eid=%s, error=0x%x, hw_evt=0x%x\n", fn, psu_cb.pem[p].slot_id, eid->path, error, hw_event);
    vdui_client_t *to = slot_client(kClientSensor);
    if (!to) {
        tinfo("%s: Client=%p is not ready yet\n", fn, static_cast<void *>(to));
        return PSU_RC_EID;
    }
    vdui_sensor_data_t r{};
    r.eid = client_eid(p, *eid);
    r.has_hw_event = 1, r.hw_event = hw_event;
    r.has_fault_flags = 1, r.fault_flags = error;
    r.time_sec = timestamp();
    const int rc = vdui_notify_sensor_data(to, &r, 1);
    if (rc) terr("%s CAPI message send error=0x%x\n", fn, rc);
    write_pem_dump();
    return uint64_t(rc);
}

// The poll's sensor status change: the sensor's error flags (0 sent as 1) with the new status.
uint64_t halvorn_psu_vdui_capi_notify_sensor_status(psu_sensor_info_t *rec, uint32_t status) {
    if (!rec) return PSU_RC_INVALID;
    // The status travels as the hardware event. Error flags 0 with status 0x4 go out as fault
    // flags 1 and event 0x4.
    return halvorn_psu_vdui_capi_notify_sensor_error(rec->psu, &rec->eid, rec->err_flags ? rec->err_flags : 1, status);
}

// Reports one LED at once, with the state passed in rather than the stored one, and adds the
// module's events, faults and warnings. The LED's changed mark is left alone, so a marked LED also
// appears in the next LED batch.
void halvorn_psu_vdui_capi_notify_led_status(psu_sensor_info_t *led, uint32_t p, uint32_t state) {
    const char *fn = "halvorn_psu_vdui_capi_notify_led_status";
    if (!led || !valid_psu(p)) return;
    const psu_pem_info_t &pm = psu_cb.pem[p];
    if (state == 1) tinfo("%s: slot_id=%d, LED is off\n", fn, pm.slot_id);
    else tinfo("%s: slot_id=%d, led_status[0x%x]\n", fn, pm.slot_id, state);
    vdui_client_t *to = slot_client(kClientLed);
    if (!to) {
        tinfo("%s: Client=%p is not ready yet\n", fn, static_cast<void *>(to));
        return;
    }
    vdui_led_data_t r{};
    fill_led(*led, p, state, r);
    // Each "has" flag is set only for a nonzero value, so a module without events, faults or
    // warnings sends none of these fields.
    r.has_hw_event = pm.hw_events != 0, r.hw_event = pm.hw_events;
    r.has_fault = pm.faults != 0, r.fault = pm.faults;
    r.has_warning = pm.warnings != 0, r.warning = pm.warnings;
    if (const int rc = vdui_notify_led_data(to, &r, 1)) terr("%s: CAPI message send error %d.\n", fn, rc);
    write_pem_dump();
}

// Module insertion (presence 1) or removal to the sensor client: sent at once (send 1), or the
// insertion's record handed to the caller's bulk report (send 0).
uint64_t halvorn_psu_vdui_capi_notify_oir_event(uint32_t p, uint32_t presence, uint32_t send, void *record) {
    const char *fn = "halvorn_psu_vdui_capi_notify_oir_event";
    vdui_client_t *to = slot_client(kClientSensor);
    tmain("%s: client_id=%d, pem_idx=%d, presence=%d rc = %d send = %s\n", fn, kClientSensor, p, presence, 0, send ? "yes" : "no");
    if (!valid_psu(p)) return PSU_RC_INVALID;
    // An insertion that is not sent needs a record to fill, so a null one is refused here. A
    // removal with send 0 passes this test, delivers nothing and returns 0.
    if (!to || (presence == 1 && !record && !send)) {
        tmain("%s: Client_id=%d is not ready yet\n", fn, kClientSensor);
        return PSU_RC_EID;
    }
    vdui_module_data_t r;
    fill_module(p, presence == 1, r);
    if (send) {
        const int rc = vdui_notify_eid_data(to, &r, 1);
        if (rc) terr("%s CAPI message send error=0x%x\n", fn, rc);
        write_pem_dump();
        return uint64_t(rc);
    }
    // The untyped pointer must refer to a vdui_module_data_t. The caller owns it and is the one to
    // send it; no state dump is written on this path.
    if (presence == 1) *static_cast<vdui_module_data_t *>(record) = r;
    return 0;
}

// Uses the module client's slot, not the sensor client's, and describes the supply as present. The
// client is checked first, so without one even a bad index returns PSU_RC_EID.
uint64_t halvorn_psu_vdui_capi_notify_pem_eid_data(uint32_t p) {
    const char *fn = "halvorn_psu_vdui_capi_notify_pem_eid_data";
    vdui_client_t *to = slot_client(kClientModule);
    if (!to) {
        tmain("%s: No Client to report PEM.\n", fn);
        return PSU_RC_EID;
    }
    if (!valid_psu(p)) return PSU_RC_INVALID;
    vdui_module_data_t r;
    fill_module(p, true, r);
    const int rc = vdui_notify_eid_data(to, &r, 1);
    if (rc) terr("%s CAPI message send error=0x%x\n", fn, rc);
    write_pem_dump();
    return uint64_t(rc);
}

// Picks a table by serial and PID, then takes the minor entry for a nonzero minor and the major
// entry for 0. A serial containing "POG" with a PID containing "PSM-K6" gives 60 and 65. On false,
// the caller's value is untouched.
bool get_pem_temp_thres(uint32_t p, uint32_t minor, int32_t *value) {
    const char *fn = "get_pem_temp_thres";
    if (!valid_psu(p) || !value) return false;
    const psu_pem_info_t &pm = psu_cb.pem[p];
    const int32_t *table = nullptr;
    const char *prefix = nullptr;
    // The prefix may stand anywhere in the serial, and the first one found in this order is used.
    for (const char *pre : {"ART", "POG", "PST"})
        if (std::strstr(pm.serial, pre)) {
            prefix = pre;
            break;
        }
    if (prefix) {
        for (const ThresholdRow &row : kThresholds)
            if (std::strcmp(row.serial, prefix) == 0 && std::strstr(pm.pid, row.pid)) {
                table = row.table;
                break;
            }
        // A known prefix with an unlisted PID fails here and does not fall back to the table in
        // the next branch.
        if (!table) {
            tinfo("%s: PEM[%d] has invalid PID:(%s).\n", fn, p, pm.pid);
            return false;
        }
    } else if (is_halvorn_oc_delta_psu(p)) {
        table = dci_2kw_ac_temp_thresholds;
    } else {
        tinfo("%s: PEM[%d] has invalid SN:(%s).\n", fn, p, pm.serial);
        return false;
    }
    *value = minor ? table[0] : table[1];
    tinfo("%s: PEM[%d] has SN:(%s) PID(%s), is_minor(%s), thres %d\n", fn, p, pm.serial, pm.pid, minor ? "yes" : "no", *value);
    return true;
}

// Sends the inlet limits for one sensor as a record without a reading. Only supplies that
// daxel_family or is_halvorn_oc_delta_psu accepts are handled; the rest return PSU_RC_EID.
uint64_t halvorn_psu_vdui_capi_update_temp_threshold(psu_sensor_info_t *rec) {
    const char *fn = "halvorn_psu_vdui_capi_update_temp_threshold";
    if (!rec || !valid_psu(rec->psu)) return PSU_RC_INVALID;
    const uint32_t p = rec->psu;
    if (!daxel_family(psu_cb.pem[p].fru_type) && !is_halvorn_oc_delta_psu(p)) {
        tinfo("%s: PEM[%d] does not need to update temp threshold.\n", fn, p);
        return PSU_RC_EID;
    }
    vdui_client_t *to = slot_client(kClientSensor);
    if (!to) {
        tinfo("%s: Client_id=%d is not ready yet\n", fn, kClientSensor);
        return PSU_RC_EID;
    }
    vdui_sensor_data_t r{};
    // Both limits must be found before anything is sent, so the client never receives a record
    // with only one of them filled.
    if (!get_pem_temp_thres(p, 1, &r.minor_threshold) || !get_pem_temp_thres(p, 0, &r.major_threshold)) return PSU_RC_EID;
    r.eid = client_eid(p, rec->eid);
    r.has_thresholds = 1;
    r.time_sec = timestamp();
    const int rc = vdui_notify_sensor_data(to, &r, 1);
    if (rc) terr("%s CAPI message send error=0x%lx\n", fn, uint64_t(rc));
    else tinfo("%s CAPI message send successfully.\n", fn);
    return uint64_t(rc);
}

} // extern "C"
