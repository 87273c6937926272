// The "PWR" diagnostics service of the plug-in: its callbacks, the reports and the helpers that its
// parts (registration, reports, fault simulation, firmware requests) share. Everything here runs
// on the plug-in's loop, but for the FPD client flag, which is guarded by the FPD mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "psu_internal.h"
#include "vdui.h"

namespace psu {

// Client slots of psu_cb.client.
enum : uint32_t { kClientSensor = 0, kClientLed = 1, kClientModule = 2, kClientHourly = 3, kClientFpd = 4, kClients = 5 };

// Per-item results of every request.
enum : int32_t { kResOk = 0, kResNotFound = 1, kResUnsupported = 2, kResInvalid = 3, kResRefused = 9, kResNotReady = 12 };

// Longest list a request may carry: a chassis has at most four supplies with a few dozen sensors
// each. A longer list is refused whole rather than allocated.
constexpr uint32_t kMaxRequestItems = 1024;

// PMBus FAN_COMMAND_1: a fan's duty.
constexpr uint32_t kPmbusFanCommand1 = 0x3B;

// 1 after a client connected, 0 after a registered client went; under the FPD mutex only.
extern uint8_t fpd_client_connected;

// The service's handle (null while inactive).
vdui_server_t *vdui_server();

// A supply's entity as clients name it: the card field is the supply's slot id, where the
// inventory's records say "local card".
inv_frwl_eid_t client_eid(uint32_t psu, const inv_frwl_eid_t &eid);
// Whether a client's EID names the same entity as a record's, whatever their card fields.
bool same_entity(const inv_frwl_eid_t &a, const inv_frwl_eid_t &b);
// The record of a sensor (or LED) a client names; 0 or a PSU_RC_* code.
uint64_t find_sensor(const inv_frwl_eid_t &eid, psu_sensor_info_t **out);
// A supply's sensor value as the service sends it: 0, or 3 for a type without a data type code
// (the record is filled all the same).
int32_t convert_sensor(const psu_sensor_info_t &s, const inv_frwl_eid_t &eid, int32_t value, vdui_sensor_data_t &out);
// Seconds since the epoch, the time stamp of every record the service sends.
uint32_t timestamp();
// The LED status report of every software-ready supply's LEDs still to be sent.
void send_pending_leds();

// The state dump file, rewritten after every report; the trace form of the dump.
void write_pem_dump();

// A request list's allocation: null when n is 0, above kMaxRequestItems, or memory is short.
template <typename T> std::unique_ptr<T[]> alloc_items(uint32_t n) {
    if (n == 0 || n > kMaxRequestItems) return nullptr;
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

// One result per entry of a request. A list over the bound, or one whose results cannot be
// allocated, is answered with a single result: 3 for the length, 9 for the memory.
class ItemResults {
public:
    ItemResults(uint32_t count, const char *fn);
    // Entries can be answered one by one.
    bool per_item() const { return list_ != nullptr; }
    uint32_t size() const { return n_; }
    int32_t *data() { return list_ ? list_.get() : &single_; }
    int32_t &operator[](uint32_t i) { return data()[i]; }
    void fill(int32_t code) {
        for (uint32_t i = 0; i < n_; ++i) data()[i] = code;
    }

private:
    std::unique_ptr<int32_t[]> list_;
    int32_t single_ = kResInvalid;
    uint32_t n_ = 0;
};

} // namespace psu

extern "C" {
// Server callbacks (registration: psu_vdui.cpp; queries: psu_reports.cpp; tests and debug:
// psu_faultsim.cpp; FPD: the firmware requests).
void halvorn_psu_vdui_capi_con_cb(vdui_client_t *client, int code);
void halvorn_psu_vdui_capi_discon_cb(vdui_client_t *client, int status);
void halvorn_psu_vdui_capi_error_cb(vdui_server_t *server, int code);
void halvorn_psu_vdui_capi_eid_register_cb(vdui_client_t *client, const vdui_eid_register_req_t *req, uint32_t id);
void halvorn_psu_vdui_capi_eid_unregister_cb(vdui_client_t *client, const vdui_eid_register_req_t *req, uint32_t id);
void halvorn_psu_vdui_capi_eid_config_polling_cb(vdui_client_t *client, const vdui_config_polling_t *msg, uint32_t id);
void halvorn_psu_vdui_capi_get_sensor_info_cb(vdui_client_t *client, const vdui_sensor_info_query_t *q, uint32_t id);
void halvorn_psu_vdui_capi_set_sensor_info_cb(vdui_client_t *client, const vdui_set_sensor_info_t *msg, uint32_t id);
void halvorn_psu_vdui_capi_get_led_info_cb(vdui_client_t *client, const vdui_sensor_info_query_t *q, uint32_t id);
void halvorn_psu_vdui_capi_set_debug_oper_cb(vdui_client_t *client, const vdui_debug_oper_t *msg, uint32_t id);
void halvorn_psu_vdui_capi_run_test_oper_cb(vdui_client_t *client, const vdui_test_oper_t *msg, uint32_t id);
void halvorn_psu_get_fpd_info_cb(vdui_client_t *client, const vdui_fpga_info_req_t *msg, uint32_t id);
void halvorn_psu_set_fpd_info_cb(vdui_client_t *client, const vdui_fpga_set_req_t *msg, uint32_t id);

// Lookups and reports the other parts share.
uint64_t halvorn_psu_util_find_sensor_info(const inv_frwl_eid_t *eid, psu_sensor_info_t **sensor);
int32_t halvorn_psu_util_convert_sensor_format_to_client(psu_sensor_info_t *sensor, const inv_frwl_eid_t *eid,
                                                         int32_t value, vdui_sensor_data_t *record);
uint32_t halvorn_psu_util_get_timestamp(void);
uint64_t halvorn_psu_vdui_capi_notify_sensor_data(uint32_t count);
uint64_t halvorn_psu_vdui_capi_notify_led_data(uint32_t count);
uint64_t halvorn_psu_vdui_capi_notify_sensor_error(uint32_t psu, const inv_frwl_eid_t *eid, uint32_t error, uint32_t hw_event);
// The minor (minor = 1) or major threshold of a supply's inlet temperature; false when it has none.
bool get_pem_temp_thres(uint32_t psu, uint32_t minor, int32_t *value);
void psu_write_pem_dump(void);
void halvorn_psu_util_dump_all_state(void);
// Fault simulation: the code a bitmap selects (stored as the supply's simulated code), and its
// writing into (or clearing from) the module; 0 or the first failed write's code.
uint32_t psu_sim_select_fault_code(uint32_t psu, uint32_t bitmap, uint32_t fault);
uint64_t psu_sim_inject(uint32_t psu, uint32_t op);

// Exported temperature thresholds {minor, major} in degrees C.
extern const int32_t art_1kw_acfw_temp_thresholds[2], art_1kw_acrv_temp_thresholds[2], art_1kw_dcfw_temp_thresholds[2],
    art_1kw_hvfw_temp_thresholds[2], art_1kw_hvrv_temp_thresholds[2], pog_1kw_acfw_temp_thresholds[2],
    pog_1kw_acrv_temp_thresholds[2], pog_1kw_dcrv_temp_thresholds[2], pst_1kw_acfw_temp_thresholds[2],
    pst_1kw_acrv_temp_thresholds[2], dci_2kw_ac_temp_thresholds[2];
}
