// The "PWR" diagnostics service: its life cycle on the plug-in's loop, the client slots, EID
// registration with the bulk module report, the polling configuration, and the lookups the
// service's other parts share.
#include "psu_vdui.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "psu_part2.h"
#include "swd_seams.h"
#include "swd_util.h"

namespace psu {
namespace {

// Set by the first accepted polling entry for a supply and cleared on disconnect; LED sends and
// the status report wait for it.
constexpr uint32_t kSwReady = PSU_F_SW_READY;
constexpr uint32_t kOpRegister = 1, kOpUnregister = 2, kEntityPowerModule = 6, kModeContinuous = 3;
// Used in place of whatever delta and interval a client asks for on a fan.
constexpr uint32_t kFanDelta = 30, kFanPollRate = 30;
// The subtype of the last element of a sensor EID, by list.
constexpr uint8_t kListSubtype[PSU_SENSOR_TYPES] = {25, 29, 7, 23, 8, 13};
// Data type code by list; 0: none (LEDs).
constexpr uint32_t kDataType[PSU_SENSOR_TYPES] = {6, 2, 3, 4, 8, 0};

// Set only after a successful activation. At most one of this and g_retired is non-null, because a
// start destroys the retired handle before it creates another.
vdui_server_t *g_server;
// A handle that a deactivation left: destroyed when the next start creates its own.
vdui_server_t *g_retired;

// These chassis groups get the FPGA information callbacks when the service starts.
bool fpd_chassis(uint32_t ct) { return delta_group(ct) || lumbo_group(ct) || vorra_group(ct) || mirrow_group(ct); }

// Visits the sensors of every list before the LED list, whether or not they are being polled now.
// A null list is passed over even if its count is not zero.
template <typename F> void each_polled_sensor(F f) {
    for (uint32_t p = 0; valid_psu(p); ++p)
        for (uint32_t t = 0; t < PSU_SENSOR_LED; ++t)
            for (uint32_t i = 0; i < psu_cb.pem[p].sensor_cnt[t] && psu_cb.pem[p].sensors[t]; ++i)
                f(p, psu_cb.pem[p].sensors[t][i]);
}

// The three lists of a registration: their counts, and whether they are usable at all.
struct RegLists {
    uint32_t op_cnt, pt_cnt, rt_cnt;
    bool valid;
};
RegLists reg_lists(const vdui_eid_register_req_t *q) {
    if (!q) return {0, 0, 0, false};
    const bool present = q->types && q->second && q->third;
    // The lists are parallel, so they must all be there with one equal, non-zero length: counts of
    // 2, 2 and 1 are refused as a whole.
    return {q->n_types, q->n_second, q->n_third, present && q->n_types && q->n_types == q->n_second && q->n_types == q->n_third};
}

// A registration or unregistration: only the first operation and entity type decide; every entry
// is answered alike. True when it was done.
template <typename Respond, typename Act>
bool registration(const char *fn, vdui_client_t *client, const vdui_eid_register_req_t *q, uint32_t op, uint32_t id,
                  Respond respond, Act act) {
    const RegLists l = reg_lists(q);
    ItemResults res(l.op_cnt, fn);
    bool done = false;
    if (!l.valid || !res.per_item()) {
        tmain("%s: Invalid parms: op_cnt=%d, pt_cnt=%d, rt_cnt=%d\n", fn, l.op_cnt, l.pt_cnt, l.rt_cnt);
        // When the result list was refused or could not be allocated, the single code chosen by
        // ItemResults is sent as it is.
        if (res.per_item()) res.fill(kResInvalid);
    } else if (q->types[0] == op && q->second[0] == kEntityPowerModule) {
        act();
        res.fill(kResOk);
        done = true;
    } else {
        tmain("%s: Unsupported Op: op=%d, type=%d\n", fn, q->types[0], q->second[0]);
        res.fill(kResUnsupported);
    }
    const int rc = respond(client, res.data(), res.size(), 0, id);
    if (rc) terr("%s CAPI message send error=0x%x\n", fn, rc);
    tmain("%s: Client=0x%p, op_cnt=%d, rc=0x%x\n", op == kOpRegister ? "vdui_resp_eid_register" : "vdui_resp_eid_unregister",
          static_cast<void *>(client), l.op_cnt, rc);
    return done;
}

// The module records of every present, initialised supply, sent to the registering client at once.
void bulk_module_report(vdui_client_t *client) {
    const char *fn = "halvorn_psu_vdui_capi_eid_register_cb";
    uint32_t count = 0;
    for (uint32_t p = 0; valid_psu(p); ++p) {
        if (!halvorn_is_pem_active(p)) tmain("%s: PEM %d/%d is not active\n", fn, p, psu_cb.pem_cnt);
        else if (!(psu_cb.pem[p].flags & PSU_F_INIT)) tmain("%s: PEM %d/%d is not inserted\n", fn, p, psu_cb.pem_cnt);
        else ++count;
    }
    if (!count) {
        tmain("%s: PED OIR bulk EID sent count 0\n\n", fn);
        return;
    }
    auto recs = alloc_items<vdui_module_data_t>(count);
    if (!recs) {
        terr("%s: Memory allocation failed.\n\n", fn);
        return;
    }
    uint32_t filled = 0;
    for (uint32_t p = 0; valid_psu(p) && filled < count; ++p) {
        if (!halvorn_is_pem_active(p) || !(psu_cb.pem[p].flags & PSU_F_INIT)) continue;
        vdui_module_data_t &r = recs[filled];
        halvorn_psu_plugin_ready_signal_to_client(p, &r);
        // A supply still soaking leaves its record empty: it is reported once it has soaked.
        if (r.eid.type) ++filled;
        else r = vdui_module_data_t{};
    }
    if (filled) {
        if (const int rc = vdui_notify_eid_data(client, recs.get(), filled))
            terr("%s: PED OIR bulk sent EID cnt %d failed (0x%x)\n\n", fn, filled, rc);
        else tmain("%s -- vdui_notify_eid_data sent\n", fn);
    }
    tmain("%s: PED OIR bulk sent EID cnt %d\n\n", fn, filled);
    write_pem_dump();
}

} // namespace

// Written under FpdLock, by the connect and disconnect callbacks.
uint8_t fpd_client_connected;

vdui_server_t *vdui_server() { return g_server; }

// The count comes from the client, so it is limited before anything is allocated. On refusal or
// failed allocation the object holds one result for the whole request: kResInvalid for too many
// entries, kResRefused for no memory.
ItemResults::ItemResults(uint32_t count, const char *fn) : n_(count) {
    if (!count) return;
    if (count > kMaxRequestItems) {
        terr("%s: %d entries refused, at most %d\n", fn, count, kMaxRequestItems);
        n_ = 1, single_ = kResInvalid;
        return;
    }
    list_ = alloc_items<int32_t>(count);
    if (!list_) {
        terr("%s: Error in calloc with size=%d\n", fn, uint32_t(count * sizeof(int32_t)));
        n_ = 1, single_ = kResRefused;
    }
}

// Swaps the card for the supply's slot number, the form in which halvorn_psu_plugin_is_pem_slot
// looks a supply up again. With an invalid supply or a negative slot the EID comes back unchanged.
inv_frwl_eid_t client_eid(uint32_t p, const inv_frwl_eid_t &eid) {
    inv_frwl_eid_t out = eid;
    if (valid_psu(p) && psu_cb.pem[p].slot_id >= 0) out.card = uint16_t(psu_cb.pem[p].slot_id);
    return out;
}

// The card is left out of the comparison: find_sensor has already used it to pick the supply. The
// bounded compare also copes with a path that fills its array without a terminator.
bool same_entity(const inv_frwl_eid_t &a, const inv_frwl_eid_t &b) {
    return a.type == b.type && a.cls == b.cls && a.subtype == b.subtype && a.index == b.index &&
           std::strncmp(a.path, b.path, sizeof a.path) == 0;
}

// Goes from subtype to list, from card to supply, then searches that list. PSU_RC_EID means the
// supply has no such list; an unknown subtype, card or entity gives PSU_RC_INVALID. out may be
// null to test for existence, and is left untouched on failure.
uint64_t find_sensor(const inv_frwl_eid_t &eid, psu_sensor_info_t **out) {
    const char *fn = "halvorn_psu_util_find_sensor_info";
    const uint8_t *at = std::find(std::begin(kListSubtype), std::end(kListSubtype), eid.subtype);
    if (at == std::end(kListSubtype)) {
        tinfo("%s: Invalid sensor subtype = %d\n", fn, eid.subtype);
        return PSU_RC_INVALID;
    }
    const int32_t p = halvorn_psu_plugin_is_pem_slot(eid.card);
    if (p < 0) return PSU_RC_INVALID;
    const psu_pem_info_t &pm = psu_cb.pem[p];
    const auto t = uint32_t(at - std::begin(kListSubtype));
    if (!pm.sensor_cnt[t] || !pm.sensors[t]) {
        tinfo("%s: No EID info, cnt=%d, list=0x%p\n", fn, pm.sensor_cnt[t], static_cast<void *>(pm.sensors[t]));
        return PSU_RC_EID;
    }
    for (uint32_t i = 0; i < pm.sensor_cnt[t]; ++i)
        if (!(pm.sensors[t][i].state & PSU_S_NO_EID_DATA) && same_entity(pm.sensors[t][i].eid, eid)) {
            if (out) *out = &pm.sensors[t][i];
            return 0;
        }
    return PSU_RC_INVALID;
}

int32_t convert_sensor(const psu_sensor_info_t &s, const inv_frwl_eid_t &eid, int32_t value, vdui_sensor_data_t &out) {
    out.eid = eid;
    out.value = uint32_t(value);
    out.time_sec = timestamp();
    // Comes after the first fields are filled: a sensor without a data type, such as an LED,
    // returns kResInvalid but its record still carries EID, value and time.
    if (s.type >= PSU_SENSOR_TYPES || !kDataType[s.type]) return kResInvalid;
    out.has_data_type = 1;
    out.data_type = kDataType[s.type];
    return kResOk;
}

uint32_t timestamp() { return uint32_t(swd_get_time()); }

// Sends the LEDs marked PSU_S_FORCE, once per mark. On a supply that is not yet SW ready the mark
// stays, and a later call sends it.
void send_pending_leds() {
    for (uint32_t p = 0; valid_psu(p); ++p) {
        psu_pem_info_t &pm = psu_cb.pem[p];
        if (!(pm.flags & kSwReady) || !pm.sensors[PSU_SENSOR_LED]) continue;
        for (uint32_t i = 0; i < pm.sensor_cnt[PSU_SENSOR_LED]; ++i) {
            psu_sensor_info_t &led = pm.sensors[PSU_SENSOR_LED][i];
            if (!(led.state & PSU_S_FORCE)) continue;
            halvorn_psu_vdui_capi_notify_led_status(&led, p, uint32_t(led.value));
            led.state &= ~PSU_S_FORCE;
        }
    }
}

} // namespace psu

using namespace psu;

extern "C" {

uint8_t check_access;

// Turns a slot number into the supply's index, or -1 if no supply has that slot. Callers must test
// for the negative value before indexing.
int32_t halvorn_psu_plugin_is_pem_slot(int32_t slot_id) {
    if (slot_id == int32_t(VDUI_EID_LOCAL_CARD)) return -1; // the local card, never a supply
    for (uint32_t p = 0; valid_psu(p); ++p)
        if (psu_cb.pem[p].slot_id == slot_id) return int32_t(p);
    return -1;
}

// Returns 0 when the service runs, EINVAL without a loop, ENOMEM when no handle could be made, or
// else the activation's error.
int halvorn_psu_vdui_capi_server_init(struct levm *loop) {
    const char *fn = "halvorn_psu_vdui_capi_server_init";
    // A repeated start keeps the running service, ignores the loop it was given and blocks the
    // caller for three seconds before it reports success.
    if (psu_cb.service_active) {
        tmain("%s invoked ... but already done \n", fn);
        swd_sleep_ms(3000);
        return 0;
    }
    tmain("%s invoked ... \n", fn);
    if (g_retired) {
        vdui_server_handle_destroy(g_retired);
        g_retired = nullptr;
    }
    vdui_server_t *h = loop ? vdui_server_handle_create(loop) : nullptr;
    if (!h) {
        const int rc = loop ? ENOMEM : EINVAL;
        tmain("%s: failed to create server handle, error: %d\n", fn, rc);
        return rc;
    }
    vdui_server_set_service_instance(h, "PWR");
    // The callbacks are set before the activation, so that a client's first request already finds
    // its handler.
    vdui_server_set_connect_callback(h, halvorn_psu_vdui_capi_con_cb);
    vdui_server_set_disconnect_callback(h, halvorn_psu_vdui_capi_discon_cb);
    vdui_server_set_error_callback(h, halvorn_psu_vdui_capi_error_cb);
    vdui_server_set_eid_register_callback(h, halvorn_psu_vdui_capi_eid_register_cb);
    vdui_server_set_eid_unregister_callback(h, halvorn_psu_vdui_capi_eid_unregister_cb);
    vdui_server_set_eid_config_polling_callback(h, halvorn_psu_vdui_capi_eid_config_polling_cb);
    vdui_server_set_get_sensor_info_callback(h, halvorn_psu_vdui_capi_get_sensor_info_cb);
    vdui_server_set_set_sensor_info_callback(h, halvorn_psu_vdui_capi_set_sensor_info_cb);
    vdui_server_set_get_led_info_callback(h, halvorn_psu_vdui_capi_get_led_info_cb);
    vdui_server_set_set_debug_oper_callback(h, halvorn_psu_vdui_capi_set_debug_oper_cb);
    vdui_server_set_run_test_oper_callback(h, halvorn_psu_vdui_capi_run_test_oper_cb);
    if (fpd_chassis(chassis())) {
        vdui_server_set_get_fpga_info_callback(h, halvorn_psu_get_fpd_info_cb);
        vdui_server_set_set_fpga_info_callback(h, halvorn_psu_set_fpd_info_cb);
    }
    char addr[INET_ADDRSTRLEN] = "";
    // node_ip is held in host byte order, while inet_ntop expects network order.
    const in_addr ip{htonl(__atomic_load_n(&psu_cb.node_ip, __ATOMIC_ACQUIRE))};
    inet_ntop(AF_INET, &ip, addr, sizeof addr);
    static const vdui_attr_pair_t kPairs[] = {{0, 2}, {1, 1}, {2, 1}};
    const vdui_activate_params_t act{addr, 1, 3, kPairs};
    const int rc = vdui_server_activate(h, &act);
    if (rc) {
        // Nothing global has been touched yet, so after a failed activation a later call can try
        // again from the start.
        vdui_server_handle_destroy(h);
        tmain("%s: failed to activate service, error: %d\n", fn, rc);
    } else {
        g_server = h;
        psu_cb.service_active = 1;
        tmain("%s: activate service set, error: %d\n", fn, rc);
    }
    tmain("VDUI PSU CAPI service activated!\n");
    return rc;
}

// May be called without a running service; then it just clears the flag. The client slots and the
// sensors' poll marks are left as they are.
void halvorn_psu_vdui_deactivate_service(void) {
    tmain("Deactivating VDUI PSU service ...\n");
    if (g_server) {
        vdui_server_deactivate(g_server);
        g_retired = g_server;
        g_server = nullptr;
    }
    psu_cb.service_active = 0;
}

// Connecting fills no client slot; that waits for the EID registration.
void halvorn_psu_vdui_capi_con_cb(vdui_client_t *client, int code) {
    const char *fn = "halvorn_psu_vdui_capi_con_cb";
    tmain("%s invoked, client=%p\n", fn, static_cast<void *>(client));
    if (code) {
        tmain("%s: CAPI returned error %u\n", fn, uint32_t(code));
        return;
    }
    FpdLock fpd;
    fpd_client_connected = 1;
}

void halvorn_psu_vdui_capi_discon_cb(vdui_client_t *client, int) {
    const char *fn = "halvorn_psu_vdui_capi_discon_cb";
    // Empty slots hold null, so without this test a null client would match one below and wipe the
    // state of a registered client.
    if (!client) {
        terr("%s: Invalid client!\n", fn);
        return;
    }
    // Only a client that holds a slot may clear the shared state; the disconnect of a stranger
    // leaves the others' polling alone.
    if (std::find(std::begin(psu_cb.client), std::end(psu_cb.client), client) == std::end(psu_cb.client)) {
        tmain("%s: client %p requested disconnect, but it was not registered.\n", fn, static_cast<void *>(client));
        return;
    }
    for (uint32_t p = 0; valid_psu(p); ++p) {
        psu_pem_info_t &pm = psu_cb.pem[p];
        // Stops status reports and LED sends for the supply until a new polling request makes it
        // ready again.
        pm.flags &= ~kSwReady;
        // Daxel supplies and the Delta ones keep a threshold mark on their inlet temperature
        // sensors; it is dropped along with the client.
        const bool thresholds = daxel_family(pm.fru_type) || is_halvorn_oc_delta_psu(p);
        for (uint32_t i = 0; thresholds && i < pm.sensor_cnt[PSU_SENSOR_TEMP] && pm.sensors[PSU_SENSOR_TEMP]; ++i)
            if (std::strstr(pm.sensors[PSU_SENSOR_TEMP][i].name, "Inlet ")) pm.sensors[PSU_SENSOR_TEMP][i].thresholds_ready = 0;
    }
    each_polled_sensor([](uint32_t, psu_sensor_info_t &s) { s.state &= ~PSU_S_POLL; });
    // Every slot goes, whichever client held it.
    std::fill(std::begin(psu_cb.client), std::end(psu_cb.client), nullptr);
    FpdLock fpd;
    fpd_client_connected = 0;
}

void halvorn_psu_vdui_capi_error_cb(vdui_server_t *server, int code) {
    tmain("%s: client %p, error code: %d.\n", "halvorn_psu_vdui_capi_error_cb", static_cast<void *>(server), code);
}

void halvorn_psu_vdui_capi_eid_register_cb(vdui_client_t *client, const vdui_eid_register_req_t *q, uint32_t id) {
    const char *fn = "halvorn_psu_vdui_capi_eid_register_cb";
    const RegLists l = reg_lists(q);
    // Traces the entries before they are judged. l.valid guards the list pointers, and the limit
    // keeps an oversized count from flooding the trace.
    for (uint32_t i = 0; l.valid && i < l.rt_cnt && i < kMaxRequestItems; ++i)
        tmain("%s: Registering Client=0x%p, op_cnt=%d, op=0x%x pt=0x%x, rt=0x%x\n", fn, static_cast<void *>(client), l.op_cnt,
              q->types[0], q->second[0], q->third[i]);
    const bool registered = registration(fn, client, q, kOpRegister, id, vdui_resp_eid_register, [&] {
        // One client takes the whole range of slots, replacing whoever held them before.
        for (uint32_t s = kClientSensor; s <= kClientHourly; ++s) psu_cb.client[s] = client;
        tmain("%s: Reg with Client=0x%p\n", fn, static_cast<void *>(client));
    });
    // Runs after the response has gone out, so the records follow the answer to the registration.
    if (registered) bulk_module_report(client);
}

void halvorn_psu_vdui_capi_eid_unregister_cb(vdui_client_t *client, const vdui_eid_register_req_t *q, uint32_t id) {
    // Gives up the sensor and LED slots alone; the other slots and the SW ready flags stay. As in
    // registration, the caller is not compared with the client in the slots.
    registration("halvorn_psu_vdui_capi_eid_unregister_cb", client, q, kOpUnregister, id, vdui_resp_eid_unregister, [] {
        psu_cb.client[kClientSensor] = psu_cb.client[kClientLed] = nullptr;
        each_polled_sensor([](uint32_t, psu_sensor_info_t &s) { s.state &= ~PSU_S_POLL; });
    });
}

// Interval and delta are validated: an interval of 0 would read the bus on every tick and a
// negative one wraps to years; a negative delta reports nothing ever.
void halvorn_psu_vdui_capi_eid_config_polling_cb(vdui_client_t *client, const vdui_config_polling_t *m, uint32_t id) {
    const char *fn = "halvorn_psu_vdui_capi_eid_config_polling_cb";
    const uint32_t n = m ? m->n_eids : 0;
    tmain("%s: Client=0x%p, eid_cnt=%d\n", fn, static_cast<void *>(client), n);
    check_access = 1;
    ItemResults res(n, fn);
    const bool valid = m && n && n == m->n_deltas && n == m->n_intervals && m->eids && m->deltas && m->intervals;
    if (!valid || !res.per_item()) {
        tmain("%s: Invalid parms: eid_cnt=%d,delta_cnt=%d, poll_cnt=%d\n", fn, n, m ? m->n_deltas : 0, m ? m->n_intervals : 0);
        if (res.per_item()) res.fill(kResInvalid);
        // A refused list has one result for the whole request, so it is sent without the EIDs it
        // could not be paired with.
        vdui_resp_eid_config_polling(client, res.data(), res.per_item() ? m->eids : nullptr, res.size(), 0, id);
        return;
    }
    // Entries are judged one by one and a bad one does not stop the rest: with the second of three
    // unknown, the results are kResOk, kResNotFound, kResOk.
    for (uint32_t i = 0; i < n; ++i) {
        psu_sensor_info_t *s = nullptr;
        const uint64_t rc = find_sensor(m->eids[i], &s);
        if (rc) {
            tmain("%s: Cannot find EIDs from pem sensor_list with rc=0x%x\n", fn, uint32_t(rc));
            res[i] = kResNotFound;
            continue;
        }
        // Read as signed so that wrapped values show: 0xFFFFFFFF becomes -1 and fails the test
        // below.
        const auto delta = int32_t(m->deltas[i]), interval = int32_t(m->intervals[i]);
        // Fans skip the check because their two values are replaced by the fixed ones anyway.
        if (s->type != PSU_SENSOR_FAN && (delta < 0 || interval <= 0)) {
            tmain("%s: Invalid polling delta %d or interval %d for %s\n", fn, delta, interval, s->name);
            res[i] = kResInvalid;
            continue;
        }
        // The mode applies to the whole request; any value other than continuous turns polling off
        // for the listed sensors.
        if (m->mode == kModeContinuous) s->state |= PSU_S_POLL;
        else s->state &= ~PSU_S_POLL;
        s->hysteresis = s->type == PSU_SENSOR_FAN ? kFanDelta : uint32_t(delta);
        s->poll_rate = s->type == PSU_SENSOR_FAN ? kFanPollRate : uint32_t(interval);
        s->poll_tick = 0;
        // Set in either mode, so an LED named in the request is sent once even when its polling is
        // turned off.
        s->state |= PSU_S_FORCE;
        s->err_flags = 0;
        res[i] = kResOk;
        const int32_t p = halvorn_psu_plugin_is_pem_slot(m->eids[i].card);
        // The first accepted entry for a supply opens its reports; a request whose entries for
        // that supply all fail leaves it closed.
        if (p >= 0 && !(psu_cb.pem[p].flags & kSwReady)) {
            psu_cb.pem[p].flags |= kSwReady;
            tmain("PEM %d SW ready.\n", p);
        }
    }
    if (const int rc = vdui_resp_eid_config_polling(client, res.data(), m->eids, n, 0, id))
        terr("%s CAPI message send error=0x%x\n", fn, rc);
    // Comes after the response, so the client has its results before the LED values that the
    // request asked for.
    send_pending_leds();
}

// The C entry to find_sensor, which takes a reference; a null EID is turned away here, while a
// null sensor is allowed.
uint64_t halvorn_psu_util_find_sensor_info(const inv_frwl_eid_t *eid, psu_sensor_info_t **sensor) {
    return eid ? find_sensor(*eid, sensor) : PSU_RC_INVALID;
}

int32_t halvorn_psu_util_convert_sensor_format_to_client(psu_sensor_info_t *sensor, const inv_frwl_eid_t *eid,
                                                         int32_t value, vdui_sensor_data_t *record) {
    // Null arguments give kResNotFound, which a caller can tell from the kResInvalid of a sensor
    // without a data type.
    if (!sensor || !eid || !record) return kResNotFound;
    return convert_sensor(*sensor, *eid, value, *record);
}

uint32_t halvorn_psu_util_get_timestamp(void) { return timestamp(); }

} // extern "C"
