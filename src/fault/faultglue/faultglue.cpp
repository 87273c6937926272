// The daemon's fault-manager glue: one fault-manager registration per process, on the daemon's
// main loop; declarations come from the hardware-abstraction threads.
#include "slotwarden_fm.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "swd_seams.h"

// Registers the process with the platform's fault manager, then turns reload requests, FPGA upsets
// and external alarm changes into declarations. One Glue object holds the state: pre-init fills in
// the trace ring and the handle, the self location follows, and post-registration sets the flag
// that the raising calls test. Card faults name the card as their object, alarm faults a port
// whose SNMP index comes from the inventory service. The thread raising the alarm waits for that
// index while the loop delivers it, and a mutex guards the exchange.
#define TP (__COUNTER__)

namespace {

constexpr uint32_t kRingSize = 100000, kRingPoints = 54;
constexpr uint32_t kSevReload = 5, kSevSeu = 3;
constexpr uint32_t kLocKind = 3, kDataFlags = 1;
// Alarm-port entities of the inventory description.
constexpr uint32_t kPortType = 6, kPortClass = 10, kPortSubtype = 45;
constexpr uint32_t kWaitSliceMs = 10;
// Lies outside the range of the unsigned 32-bit indexes a reply carries, so an answer of 0 or
// 0xFFFFFFFF is still told apart from no answer.
constexpr int64_t kPending = -1;

struct AlarmPort {
    uint32_t snmp_index;   // 0: not known yet
    inv_frwl_eid_t eid;    // the port as the inventory names it; its card field carries the slot
};

// Two gates open at different times. A non-null handle, set during pre-init, is enough to report
// by state or to clear an object; post_reged, set at the end of post-registration, is what the
// raising calls demand. The mutex covers the ports and the awaited answers, not the other fields.
struct Glue {
    bool pre_inited = false, post_reged = false;
    fm_lib_handle_t handle = nullptr;
    vtrace_hdl_t trace = nullptr;
    levm_t *loop = nullptr;
    char location[32] = "";
    uint32_t rack = 0, slot = 0;
    inv_capi_hdl_t inv_hdl = nullptr;
    // slotwarden_fm_mutex_lock: the alarm ports and the hand-over of SNMP indexes.
    std::mutex mu;
    AlarmPort ports[SWD_FM_EXT_ALARMS] = {};
    // Answers awaited, by the entity asked about: a reply for another entity never ends a wait.
    std::map<std::string, int64_t> awaited;  // kPending while no reply has come
};

Glue &glue() {
    static Glue *g = new Glue;  // lives past static destruction: interrupt threads may still report
    return *g;
}

// Indexed by fault id, so the order must follow swd_fm_fault_id_t: id 4 gives the text ending in
// ALARM_FAULT_3, and 9 is past the end.
const char *const kTagText[] = {
    "FAM_FAULT_TAG_PQX7700_FIXED_CPU_FIVR_FAULT", "FAM_FAULT_TAG_KVT_EXT_ALARM_FAULT_0",
    "FAM_FAULT_TAG_KVT_EXT_ALARM_FAULT_1",        "FAM_FAULT_TAG_KVT_EXT_ALARM_FAULT_2",
    "FAM_FAULT_TAG_KVT_EXT_ALARM_FAULT_3",        "FAM_FAULT_TAG_PQX7700_FIXED_CPU_ERR",
    "FAM_FAULT_TAG_PQX7700_MOD_IOFPGA_SEU_INT",   "FAM_FAULT_TAG_PQX7700_MOD_DBFPGA_SEU_INT",
    "FAM_FAULT_TAG_PQX7700_MOD_MIFPGA_SEU_INT",
};

template <typename... A> void trace(const char *fmt, A... args) { vtrace_line(glue().trace, TP, fmt, args...); }

// The raw bytes of the entity are the map key, so a reply ends a wait when its entity equals the
// requested one byte for byte. The length is passed because the bytes may contain zeros.
std::string key_of(const inv_frwl_eid_t &e) { return std::string(reinterpret_cast<const char *>(&e), sizeof e); }

void set_reason(fm_lib_fault_data_t &d, const char *reason) {
    snprintf(d.description, sizeof d.description, "%s", reason ? reason : "");
    snprintf(d.short_description, sizeof d.short_description, "%s", reason ? reason : "");
}

// Sets each snmp_index back to 0, which makes the next fault on that input ask the inventory
// service again. Awaited answers are left alone, so a lookup already waiting carries on.
void clear_ports() {
    Glue &g = glue();
    std::lock_guard<std::mutex> l(g.mu);
    for (AlarmPort &p : g.ports) p = AlarmPort{};
}

uint64_t default_action_handler(fm_lib_handle_t h, uint64_t fault_id, const frwl_eid_t *object,
                                const fm_lib_action_t *action, void *data, int *result) {
    if (!h || !object || !action || !data || !result) {
        trace("default action handler NULL point found, fm_handle %p, object_id %p, action %p, data %p, result %p\n",
              static_cast<const void *>(h), static_cast<const void *>(object), static_cast<const void *>(action), data,
              static_cast<const void *>(result));
        return 5;
    }
    trace("default action handler got fault callback, tag %lx\n", fm_lib_get_fault_tag(fault_id));
    return 0;
}

int error_handler(fm_lib_handle_t, uint64_t error) {
    trace("Slotwarden FM handler received error 0x%lx\n", error);
    return 0;
}

void inv_disconnect_cb(inv_capi_hdl_t) {
    trace("INV_CAPI:Disconnected, initialising port info\n\n");
    clear_ports();
}
void inv_connect_error_cb(inv_capi_hdl_t, int rc) { trace("INV_CAPI:Error during connect:rc=%d\n\n", rc); }
void inv_error_cb(inv_capi_hdl_t, int code) { trace("INV_CAPI:ERR cb:%d\n\n", code); }
void inv_reg_reply_cb(inv_capi_hdl_t, uint32_t status) {
    if (status == INV_CAPI_REG_OK) trace("INV_CAPI:INV_EV_REG_OK\n\n");
    else trace("INV_CAPI:INV_EV_REG_FAILED:%d\n\n", status);
}
// Tries the first rack endpoint in the list and stops there, even when that attempt fails.
void inv_endpoint_filter_cb(inv_capi_hdl_t h, const inv_capi_endpoint_t *const *eps, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        if (!eps || !eps[i]) {
            trace("Failed getting endpoint i=%d\n\n", i);
            continue;
        }
        if (eps[i]->kind != INV_CAPI_ENDPOINT_RACK) continue;
        const long rc = inv_capi_connect_endpoint(h, eps[i]);
        if (rc) trace("Connection to rack scope inv failed:ip=%02x:port=%d:rc=%lx\n\n", eps[i]->ipv4, eps[i]->port, rc);
        else trace("Connection to rack scope inv initiated: ip=%02x:port=%d\n\n", eps[i]->ipv4, eps[i]->port);
        return;
    }
}

// The card's object, or the alarm port's (the card's object with the port as its element).
struct Object {
    frwl_eid_t eid{};
    fm_lib_tsi_t port{};
};

// A declaration of the glue's fault type with the stored slot and location unless given.
int report(const frwl_eid_t &object, uint32_t state, uint32_t severity, uint32_t tag, const char *reason,
           uint32_t snmp_index, uint32_t slot, const char *location) {
    fm_lib_fault_data_t d;
    fm_lib_fault_data_init(&d);
    d.object = &object;
    d.state = state;
    d.severity = severity;
    d.snmp_index = snmp_index;
    set_reason(d, reason);
    return slotwarden_fm_fault_report(&d, SWD_FM_FAULT_TYPE, tag, slot, location);
}

// Reload and upset faults: declared on the card's own object.
int card_fault(uint32_t id, uint32_t tag, uint32_t severity, const char *reason, uint32_t slot, const char *location) {
    Glue &g = glue();
    frwl_eid_t eid{};
    if (slotwarden_fm_setup_fru_eid(&eid, g.rack, slot) != 0) {
        trace("FM EID create failed, fault_type 0x%X, fault_tag %s, rc 0x%lx for reloading, rack %d, slot %d, location %s \n\n",
              SWD_FM_FAULT_TYPE, slotwarden_fault_id_to_str(id), 12ul, g.rack, slot, location);
        return 22;
    }
    const int rc = report(eid, FM_LIB_STATE_DECLARE, severity, tag, reason, 0, slot, location);
    free_tsi(&eid);
    if (rc) {
        trace("FM fault report returned error, fault_type 0x%X, fault_tag %s, rc 0x%lx for reloading, rack %d, slot %d, "
              "location %s, reason %s\n\n",
              SWD_FM_FAULT_TYPE, slotwarden_fault_id_to_str(id), long(rc), g.rack, slot, location, reason);
        return 14;
    }
    trace("FM fault report succeed, fault_type 0x%X, fault_tag %s, rack %d, slot %d, location %s, reason %s\n\n",
          SWD_FM_FAULT_TYPE, slotwarden_fault_id_to_str(id), g.rack, slot, location, reason);
    return 0;
}

} // namespace

extern "C" {

const char *slotwarden_fault_id_to_str(uint32_t id) {
    return id < sizeof kTagText / sizeof kTagText[0] ? kTagText[id] : "UNKNOWN_ERR";
}

// Sets up tracing, the library and the registration in that order, and sets pre_inited once all
// have succeeded. A failing step puts its reason in errbuf and returns. After success a further
// call returns 0 without using its other arguments, so the first location stays.
int slotwarden_fm_pre_init(levm_t *loop, vtrace_hdl_t parent, const char *location, char *errbuf) {
    Glue &g = glue();
    if (!errbuf) return 66;
    if (g.pre_inited) {
        snprintf(errbuf, 256, "FM pre inited.");
        return 0;
    }
    if (!loop || !parent || !location) {
        snprintf(errbuf, 256, "FM pre init failed, NULL pointer, levm %p, parent_hdl %p, location %p.",
                 static_cast<void *>(loop), static_cast<void *>(parent), static_cast<const void *>(location));
        return 19;
    }
    vtrace_hdl_t ring = nullptr;
    if (vtrace_open_internal(&ring, "fm_lib_vtrace", kRingSize, kRingPoints, "src/fault/faultglue", SWD_FM_COMPONENT,
                             parent) != 0 ||
        vtrace_enable_configuration(ring, loop) != 0) {
        snprintf(errbuf, 256, "FM pre init failed, vtrace init failed.");
        return 16;
    }
    g.trace = ring;
    // Keeps at most 31 characters: a 36-character location loses its last 5. The registration gets
    // this copy, so it does not depend on the caller's buffer.
    snprintf(g.location, sizeof g.location, "%s", location);
    if (int rc = fm_lib_init(SWD_FM_COMPONENT)) {
        snprintf(errbuf, 256, "FM pre init failed, fm_lib_init failed, rc: %lx.", long(rc));
        trace("fm_lib_init failed, rc: %lx.\n", long(rc));
        return 22;
    }
    fm_lib_init_info_t info;
    fm_lib_init_info_init(&info);
    info.loop = loop;
    info.component = SWD_FM_COMPONENT;
    info.location = g.location;
    info.default_action = default_action_handler;
    info.error_handler = error_handler;
    if (int rc = fm_lib_register(SWD_FM_XML, &info, &g.handle)) {
        snprintf(errbuf, 256, "FM pre init failed, fm_lib_register, rc: %lx.", long(rc));
        trace("fm_lib_register, rc: %lx.\n", long(rc));
        // A non-null handle would pass the readiness check in slotwarden_fm_fault_report, so a
        // failed registration must leave it null.
        g.handle = nullptr;
        return 22;
    }
    if (int rc = fm_lib_set_my_location(g.handle, g.location)) {
        snprintf(errbuf, 256, "FM pre init failed, fm_lib_set_my_location failed, location %s, fm handle: 0x%p, rc: %lx.",
                 g.location, static_cast<void *>(g.handle), long(rc));
        return 22;
    }
    g.loop = loop;
    g.pre_inited = true;
    // A failure here is traced and pre-init still returns 0, as card faults do not need the
    // inventory. With inv_hdl null, an alarm lookup that gets as far as its request returns
    // ENOTCONN.
    if (slotwarden_fm_inv_capi_init(loop) != 0) trace("Failled to do inv_capi_init\n\n");
    return 0;
}

// Belongs before the first fault: both values start at 0 and go into the fault objects. The slot
// is also used to convert alarm ports, so a wrong one would ask about a different entity.
void slotwarden_fm_update_self_loc(uint32_t rack, uint32_t slot) {
    glue().rack = rack;
    glue().slot = slot;
    trace("Update self location, rack %d, slot %d.\n", rack, slot);
}

// Goes through address, completion and the two resync marks in that order, and stops with 14 at
// the first that fails. post_reged is set at the very end, so a call after a failure starts again
// from the first step.
int slotwarden_fm_post_reg(uint32_t address) {
    Glue &g = glue();
    if (!g.pre_inited) {
        trace("fm_lib pre init not success\n");
        return 22;
    }
    if (g.post_reged) {
        trace("fm_lib post init already done\n");
        return 0;
    }
    if (int rc = fm_lib_local_vm_ip_update(address)) {
        trace("fm_lib_local_vm_ip_update failed, rc=%lx.\n", long(rc));
        return 14;
    }
    if (int rc = fm_lib_registerations_complete(SWD_FM_COMPONENT)) {
        trace("fm_lib_registerations_complete failed, rc: %lx.\n", long(rc));
        return 14;
    }
    if (int rc = fm_lib_fault_report_resync(g.handle, FM_LIB_RESYNC_START)) {
        trace("fm_lib_fault_report_resync start failed, rc: %lx.\n", long(rc));
        return 14;
    }
    if (int rc = fm_lib_fault_report_resync(g.handle, FM_LIB_RESYNC_END)) {
        trace("fm_lib_fault_report_resync end failed, rc: %lx.\n", long(rc));
        return 14;
    }
    trace("Update the location info into FM tables successfully.\n");
    g.post_reged = true;
    return 0;
}

// Declarations and clears by state both leave through here. It needs the handle but not
// post_reged, a non-zero type and tag, an object, and a state from FM_LIB_STATE_DECLARE to
// FM_LIB_STATE_CLEAR_ALL. Slot, location, kind and flags in the caller's data are overwritten.
int slotwarden_fm_fault_report(fm_lib_fault_data_t *data, uint32_t fault_type, uint32_t tag, uint32_t slot,
                               const char *location) {
    Glue &g = glue();
    if (!data || !fault_type || !tag) {
        trace("invalid params, fault_data %p, fault_type is %d, fault_tag is %d\n\n", static_cast<void *>(data), fault_type, tag);
        return 22;
    }
    if (!g.handle) {
        trace("FM infra is not ready\n\n");
        return 22;
    }
    if (!data->object || data->state < FM_LIB_STATE_DECLARE || data->state > FM_LIB_STATE_CLEAR_ALL) {
        trace("FM infra invalid params\n\n");
        return 22;
    }
    data->slot = slot;
    data->loc_kind = kLocKind;
    data->flags = kDataFlags;
    snprintf(data->location, sizeof data->location, "%s", location ? location : "");
    const uint64_t fault_id = fm_lib_create_local_fault_id(fault_type, tag);
    trace("FM report fault - state=%d, severity=%d,fault_tag=%d, fault_type=%d, loc=%s\n\n", data->state, data->severity,
          tag, fault_type, data->location);
    // A refusal here does not stop the report: it is traced, and the result returned is that of
    // the declaration.
    if (int rc = fm_lib_set_owner_comp_object_id(g.handle, data->object))
        trace("Failed to set comp obj id, err 0x%lx\n\n", long(rc));
    const int rc = fm_lib_fault_declare(g.handle, fault_id, data);
    if (rc) trace("FM report fault failed (%d:0x%lx), err = 0x%lx\n", fault_type, fault_id, long(rc));
    else trace("FM report fault successfully (%d:0x%lx)\n", fault_type, fault_id);
    return rc;
}

int slotwarden_self_reload_via_fm(uint32_t id, const char *reason) {
    Glue &g = glue();
    if (!g.post_reged) {
        trace("FM self reload failed, simce fm not inited.\n");
        return 14;
    }
    if (id != SWD_FM_CPU_FIVR_FAULT && id != SWD_FM_CPU_ERR) {
        trace("FM fault report got unknown fault, id %d\n", id);
        return 22;
    }
    // Tags start at 1 because slotwarden_fm_fault_report rejects 0: id 0 becomes tag 1 and id 5
    // becomes tag 6.
    return card_fault(id, id + 1, kSevReload, reason, g.slot, g.location);
}

// Accepts ids 6 to 8, which become tags 7 to 9. Slot and location come from the caller, but the
// rack is the stored one.
int slotwarden_seu_fm_fault(uint32_t id, const char *reason, uint32_t slot, const char *location) {
    if (!glue().post_reged) {
        trace("FM self reload failed, since fm not inited.\n");
        return 14;
    }
    if (id < SWD_FM_IOFPGA_SEU || id > SWD_FM_MIFPGA_SEU) {
        trace("FM fault report got unknown fault, id %d\n", id);
        return 22;
    }
    return card_fault(id, id + 1, kSevSeu, reason, slot, location);
}

// Needs the handle alone, so it can run before post-registration. The object is rebuilt the way
// card_fault builds it, with the same process id in its element. No tag is passed, so the request
// names the object, not one upset id.
int slotwarden_seu_fm_fault_clear(uint32_t slot, const char *location) {
    Glue &g = glue();
    if (!g.handle) {
        trace("FM infra is not ready\n\n");
        return 22;
    }
    frwl_eid_t eid{};
    if (slotwarden_fm_setup_fru_eid(&eid, g.rack, slot) != 0) {
        trace("FM EID create failed, fault_type 0x%X, fault_tag %s, rc 0x%lx for reloading, rack %d, slot %d, location %s \n\n",
              SWD_FM_FAULT_TYPE, slotwarden_fault_id_to_str(SWD_FM_IOFPGA_SEU), 12ul, g.rack, slot, location);
        return 22;
    }
    fm_lib_clear_object_faults(g.handle, &eid);
    free_tsi(&eid);
    return 0;
}

// Raises or clears one input, 1 to 4, under tag input + 1, so inputs use tags 2 to 5 and card
// faults the others. The port's index is looked up when the stored one is 0; a failed lookup hands
// its own code to the caller and nothing is declared.
int slotwarden_ext_fm_fault(uint32_t input, bool raise, uint8_t severity, const char *reason, void *inv_desc) {
    Glue &g = glue();
    if (!g.post_reged) {
        trace("FM self reload failed, simce fm not inited.\n");
        return 14;
    }
    if (input < 1 || input > SWD_FM_EXT_ALARMS) {
        trace("FM fault report got unknown fault, id %d\n", input);
        return 22;
    }
    AlarmPort port;
    {
        // The entry is copied and the lock dropped before the lookup, which takes the same
        // non-recursive mutex and waits for a reply that the loop stores under it. Holding it
        // there would deadlock.
        std::lock_guard<std::mutex> l(g.mu);
        port = g.ports[input - 1];
    }
    if (!port.snmp_index) {
        if (int rc = slotwarden_fm_get_eid(input, inv_desc)) return rc;
        std::lock_guard<std::mutex> l(g.mu);
        port = g.ports[input - 1];
    }
    Object obj;
    // The element pointer refers to obj.port on the stack, so obj must not be copied elsewhere or
    // given to free_tsi.
    obj.eid = frwl_eid_t{1, g.rack, g.slot, 0, 1, &obj.port};
    obj.port = fm_lib_tsi_t{port.eid.type, port.eid.subtype, port.eid.index};
    const int rc = report(obj.eid, raise ? FM_LIB_STATE_DECLARE : FM_LIB_STATE_CLEAR, severity, input + 1, reason,
                          port.snmp_index, g.slot, g.location);
    if (rc) {
        trace("External FM fault report returned error, fault_type 0x%X, fault_tag %s, rc 0x%lx for rack %d, slot %d, "
              "location %s, reason %s\n\n",
              SWD_FM_FAULT_TYPE, slotwarden_fault_id_to_str(input), long(rc), g.rack, g.slot, g.location, reason);
        return 14;
    }
    trace("External FM fault report succeed, fault_type 0x%X, fault_tag %s, rack %d, slot %d, location %s, reason %s\n\n",
          SWD_FM_FAULT_TYPE, slotwarden_fault_id_to_str(input), g.rack, g.slot, g.location, reason);
    return 0;
}

// Allocates the single element on the heap, with the process id as its last value; the caller
// releases it with free_tsi. On 22 or 12 eid is left as it was.
int slotwarden_fm_setup_fru_eid(frwl_eid_t *eid, uint32_t rack, uint32_t slot) {
    if (!eid) {
        trace("frwl_eid is None\n");
        return 22;
    }
    auto *tsi = static_cast<fm_lib_tsi_t *>(calloc(1, sizeof(fm_lib_tsi_t)));
    if (!tsi) {
        trace("tsi calloc memory failed\n");
        return 12;
    }
    *tsi = fm_lib_tsi_t{9, 27, uint32_t(getpid())};
    *eid = frwl_eid_t{1, rack, slot, 0, 1, tsi};
    return 0;
}

void free_tsi(frwl_eid_t *eid) {
    if (!eid) return;
    free(eid->tsi);
    eid->tsi = nullptr;
    eid->tsi_count = 0;
}

// Finds the input's port in the inventory description, asks the service for its attributes and
// stores index and entity in the port table, which changes on success only. Its own checks return
// 22, EDEADLK, ENOENT, ENOTCONN or ETIMEDOUT; other codes come from the call that failed.
int slotwarden_fm_get_eid(uint32_t input, void *inv_desc) {
    Glue &g = glue();
    if (input < 1 || input > SWD_FM_EXT_ALARMS) return 22;
    // The reply is delivered on the loop: waiting for it there would never end.
    if (g.loop && levm_on_loop_thread(g.loop)) {
        trace("Alarm port lookup refused on the fault manager's own loop, input %d\n\n", input);
        return EDEADLK;
    }
    auto *h = static_cast<inv_parser_hdl_t *>(inv_desc);
    uint32_t count = 0;
    inv_eid_t *eids = nullptr;
    if (int rc = inv_parser_get_eid_by_type_subtype(h, kPortType, kPortClass, kPortSubtype, &count, &eids)) {
        trace("Failed to parse xml: rc=0x%x xml_hdl:%0x\n\n", rc, unsigned(reinterpret_cast<uintptr_t>(inv_desc)));
        return rc;
    }
    inv_frwl_eid_t port{};
    bool found = false;
    for (uint32_t i = 0; i < count && !found; i++) {
        inv_eid_data_t data{};
        if (int rc = inv_parser_get_eid_data(h, &data, &eids[i])) {
            trace("Could not find Eid data Inst:%d, err:%d\n\n", i, rc);
            continue;
        }
        // The input is matched with the entry's instance, not its position or index: an entry with
        // index 12 and instance 2 is the port of input 2.
        if (data.instance != input) continue;
        const int rc = inv_util_convert_eid_to_frwl_eid(&eids[i], uint16_t(g.slot), &port);
        if (rc != INV_EID_CONVERT_OK) {
            trace("failed to convert EID: rc=0x%x\n\n", rc);
            free(eids);
            return rc;
        }
        found = true;
    }
    free(eids);
    if (!found) {
        trace("No alarm port %d in the inventory description\n\n", input);
        return ENOENT;
    }
    const std::string key = key_of(port);
    {
        std::lock_guard<std::mutex> l(g.mu);
        g.awaited[key] = kPending;  // an answer left from an earlier, abandoned wait does not count
    }
    // Sent after the pending entry exists, since the callback drops a reply it finds no entry for.
    // A missing client counts as a request that failed with ENOTCONN.
    const long sent = g.inv_hdl ? inv_retrieve_inv_data_by_eid(g.inv_hdl, &port, INV_CAPI_PORT_ATTRIBUTE) : -ENOTCONN;
    // Waited on the build's clock, in slices: the reply is stored by the loop, under the lock.
    int64_t snmp = kPending;
    // The answer is read before the limit is tested, and the lock is not held while sleeping, so
    // the loop can store it. waited runs 0, 10, 20 up to 5000. A failed request skips the loop.
    for (uint32_t waited = 0; sent == 0; waited += kWaitSliceMs) {
        {
            std::lock_guard<std::mutex> l(g.mu);
            snmp = g.awaited[key];
        }
        if (snmp != kPending || waited >= SWD_FM_INV_WAIT_MS) break;
        swd_sleep_ms(kWaitSliceMs);
    }
    std::lock_guard<std::mutex> l(g.mu);
    // One last look under the same lock that removes the entry: a reply stored after the final
    // reading still counts, and one that comes later is dropped.
    if (snmp == kPending) snmp = g.awaited[key];
    g.awaited.erase(key);
    if (sent != 0) {
        trace("Alarm port %d: inventory request failed, rc %d\n\n", input, int(sent));
        return int(-sent);
    }
    if (snmp == kPending) {
        trace("Alarm port %d: no answer from the inventory service within %d ms\n\n", input, SWD_FM_INV_WAIT_MS);
        return ETIMEDOUT;
    }
    // An answer of 0 is stored too, but reads as not known, so the next fault on this input asks
    // again.
    g.ports[input - 1] = AlarmPort{uint32_t(snmp), port};
    return 0;
}

// Callbacks are set before connecting, so the events of the connection find them in place. On
// failure inv_hdl goes back to null before the handle is destroyed, so lookups do not use a dead
// one.
int slotwarden_fm_inv_capi_init(levm_t *loop) {
    Glue &g = glue();
    inv_capi_hdl_t h = nullptr;
    if (long rc = inv_capi_handle_create(&h, loop)) {
        trace("INV_CAPI:Hdl create failed:rc=%lx\n\n", rc);
        return int(rc);
    }
    inv_capi_callbacks_t cbs{};
    cbs.connect = slotwarden_fm_inv_connect_cb;
    cbs.disconnect = inv_disconnect_cb;
    cbs.connect_error = inv_connect_error_cb;
    cbs.error = inv_error_cb;
    cbs.endpoint_filter = inv_endpoint_filter_cb;
    cbs.register_event_reply = inv_reg_reply_cb;
    cbs.port_attribute_reply = slotwarden_fm_inv_resp_port_attribute_cb;
    inv_capi_set_callbacks(h, &cbs);
    g.inv_hdl = h;
    if (long rc = inv_capi_connect(h)) {
        trace("INV_CAPI:Connect failed:rc=%lx\n\n", rc);
        g.inv_hdl = nullptr;
        inv_capi_handle_destroy(h);
        return int(rc);
    }
    return 0;
}

void slotwarden_fm_inv_connect_cb(inv_capi_hdl_t) {
    trace("INV_CAPI:Connected\n\n");
    clear_ports();
}

// Hands the index to the waiting thread through the map; the waiter itself writes the port table.
void slotwarden_fm_inv_resp_port_attribute_cb(inv_capi_hdl_t, const inv_port_attribute_t *attr) {
    if (!attr) return;
    Glue &g = glue();
    {
        std::lock_guard<std::mutex> l(g.mu);
        auto it = g.awaited.find(key_of(attr->eid));
        // Nobody waits for it any more (the wait ended): dropped.
        if (it != g.awaited.end()) it->second = int64_t(attr->snmp_index);
    }
    trace("received snmp_index is %d\n\n", attr->snmp_index);
}

} // extern "C"
