// The second half of the plug-in (status decode, LEDs, the "PWR" diagnostics service, firmware
// requests) is not built yet: its operations answer "nothing to do" here, each traced once, and
// go from this file as they land. The two lookups the first half needs are real.
#include <atomic>

#include "psu_internal.h"
#include "psu_part2.h"

namespace {

void once(std::atomic<bool> &seen, const char *what) {
    if (!seen.exchange(true)) psu::tinfo("%s: not built yet\n", what);
}
#define PENDING(name)                                                                                                  \
    do {                                                                                                               \
        static std::atomic<bool> seen_{false};                                                                         \
        once(seen_, name);                                                                                             \
    } while (0)

} // namespace

extern "C" {

uint8_t check_access;

uint64_t halvorn_psu_decode_status(uint32_t, uint32_t) {
    PENDING("halvorn_psu_decode_status");
    return 0;
}
void halvorn_psu_force_leds(uint32_t) { PENDING("halvorn_psu_force_leds"); }
void halvorn_psu_vdui_capi_server_init(struct levm *) { PENDING("halvorn_psu_vdui_capi_server_init"); }
void halvorn_psu_vdui_deactivate_service(void) { PENDING("halvorn_psu_vdui_deactivate_service"); }
uint64_t halvorn_psu_vdui_capi_notify_oir_event(uint32_t, uint32_t, uint32_t, void *) {
    PENDING("halvorn_psu_vdui_capi_notify_oir_event");
    return 0;
}
uint64_t halvorn_psu_vdui_capi_notify_pem_eid_data(uint32_t) {
    PENDING("halvorn_psu_vdui_capi_notify_pem_eid_data");
    return 0;
}
uint64_t halvorn_psu_vdui_capi_push_sensor_data(uint32_t, uint32_t) {
    PENDING("halvorn_psu_vdui_capi_push_sensor_data");
    return 0;
}
uint64_t halvorn_psu_vdui_capi_update_temp_threshold(psu_sensor_info_t *) {
    PENDING("halvorn_psu_vdui_capi_update_temp_threshold");
    return 0;
}
uint64_t halvorn_psu_vdui_capi_notify_sensor_status(psu_sensor_info_t *, uint32_t) {
    PENDING("halvorn_psu_vdui_capi_notify_sensor_status");
    return 0;
}
void halvorn_psu_fpd_notify_status(uint32_t, uint32_t) { PENDING("halvorn_psu_fpd_notify_status"); }

// Requested (1) or running (2) blocks the supply's bus for everyone else.
bool halvorn_psu_any_fpd_in_progress(uint32_t p) {
    if (!psu::valid_psu(p)) return false;
    psu::FpdLock fpd;
    const psu_pem_info_t &pm = psu_cb.pem[p];
    for (uint32_t i = 0; i < pm.fpd_cnt && pm.fpd; ++i)
        if (pm.fpd[i].state == 1 || pm.fpd[i].state == 2) return true;
    return false;
}

int32_t halvorn_psu_plugin_is_pem_slot(int32_t slot_id) {
    for (uint32_t p = 0; psu::valid_psu(p); ++p)
        if (psu_cb.pem[p].slot_id == slot_id) return int32_t(p);
    return -1;
}

} // extern "C"
