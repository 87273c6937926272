// Slice die temperature through the hardware-abstraction sensor read.
#include "swd_sensor_lib.h"

#include "swd_hal.h"

#include "../common/swd_reason.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Atomic because the table can be bound or unbound while another thread starts a reading. Only the
// pointer is held here, so the table must outlive the readings that use it.
std::atomic<swd_hal_vft_t *> g_hal{nullptr};

constexpr const char *kSliceSensorNames[SWD_SLICE_MAX] = {
    "Slice 0 Die Temp", "Slice 1 Die Temp", "Slice 2 Die Temp", "Slice 3 Die Temp",
    "Slice 4 Die Temp", "Slice 5 Die Temp", "Slice 6 Die Temp", "Slice 7 Die Temp",
};

using swd_support::put_reason;

} // namespace

// Entity-id helpers of the platform inventory library (stand-ins, private to this library).
extern "C" __attribute__((visibility("hidden"))) int inv_util_copy_frwl_eid_to_frwl_eid(const inv_frwl_eid_t *src,
                                                                                       inv_frwl_eid_t *dst) {
    if (!src || !dst) return 22;
    *dst = *src;
    // The struct assignment above also copied the source's list pointer. Clearing it keeps an
    // early return from leaving both ids on one list, which the free helper would then release for
    // the holder.
    dst->tsi = nullptr;
    if (src->tsi && src->tsi_count) {
        if (src->tsi_count > 64) return 22;
        dst->tsi = static_cast<inv_frwl_tsi_t *>(calloc(src->tsi_count, sizeof(inv_frwl_tsi_t)));
        if (!dst->tsi) return 12;
        memcpy(dst->tsi, src->tsi, src->tsi_count * sizeof(inv_frwl_tsi_t));
    } else {
        dst->tsi_count = 0;
    }
    // Success is 100, not 0, so callers must compare with 100; 22 and 12 are the failures.
    return 100;
}

extern "C" __attribute__((visibility("hidden"))) void inv_util_free_frwl_tsi(inv_frwl_eid_t *eid) {
    if (!eid) return;
    free(eid->tsi);
    eid->tsi = nullptr;
    eid->tsi_count = 0;
}

extern "C" {

struct swd_hal_vft *swd_sensor_lib_init(struct swd_hal_vft *hal) {
    g_hal.store(hal);
    return hal;
}

int iofpga_slice_get_temperature(int slice, int *temperature, void *dev_ctx, uint32_t hw_model, uint32_t dev1,
                                 uint32_t dev2, uint32_t dev3, uint32_t dev4, uint32_t card_type,
                                 const inv_frwl_eid_t *eid, char *reason, uint32_t size) {
    if (slice < 0 || slice >= int(SWD_SLICE_MAX)) {
        put_reason(reason, size, "Invalid slice number %d (max instance = %d)", slice, int(SWD_SLICE_MAX) - 1);
        return 22;
    }
    if (!temperature) {
        put_reason(reason, size, "NULL temperature value ptr");
        return 22;
    }
    // Loaded once, so the null check and the read below use the same table even if another thread
    // binds a new one meanwhile.
    swd_hal_vft_t *hal = g_hal.load();
    if (!hal || !hal->hal_get_sensor_value) {
        put_reason(reason, size, "No hardware-abstraction sensor read bound");
        return 22;
    }
    auto read = reinterpret_cast<swd_hal_get_sensor_value_fn>(hal->hal_get_sensor_value);

    inv_sensor_req_t req;
    // Zeroing leaves eid.tsi null when no entity id is given, which makes the free at the end
    // harmless, and leaves the dev_value words 0 for cards other than RP.
    memset(&req, 0, sizeof req);
    if (eid) {
        int rc = inv_util_copy_frwl_eid_to_frwl_eid(eid, &req.eid);
        if (rc != 100) {
            put_reason(reason, size, "Failed to copy the sensor entity id (rc = %d)", rc);
            // A copy failure gives 12 whatever the helper returned; its own code, such as 22 for
            // more than 64 levels, appears only in the reason text.
            return 12;
        }
    }
    snprintf(req.name, sizeof req.name, "%s", kSliceSensorNames[slice]);
    if (card_type == SWD_CARD_TYPE_RP) {
        req.hw_model = hw_model;
        req.dev_value[0] = dev1;
        req.dev_value[1] = dev2;
        req.dev_value[2] = dev3;
        req.dev_value[3] = dev4;
    } else {
        req.hw_model = SWD_SENSOR_HW_MODEL_SLICE_DIE;
    }
    uint32_t *value = reinterpret_cast<uint32_t *>(temperature);
    int rc = read(&req, card_type, dev_ctx, value);
    // Readings of 0 then 58 give 58, while 0 twice is accepted as 0 with success. If the second
    // read fails, its code is what the caller gets.
    if (rc == 0 && *temperature == 0) rc = read(&req, card_type, dev_ctx, value);  // a first 0 is taken again
    if (rc != 0) put_reason(reason, size, "get temperature failed");
    // Runs after both reads and on failure too, because the request's level list has to stay valid
    // until the last read returns.
    inv_util_free_frwl_tsi(&req.eid);
    return rc;
}

} // extern "C"
