// Firmware (FPD) requests of the diagnostics service's FPD client, the upgrade thread and the
// in-progress predicates that keep the rest of the plug-in off a supply's bus meanwhile.
#pragma once

#include <cstdint>

#include "psu_swd_halvorn.h"

// The two request callbacks (halvorn_psu_get_fpd_info_cb, halvorn_psu_set_fpd_info_cb) are
// declared with the service's others in psu_vdui.h.
extern "C" {
// Starts the upgrade of one accepted item: 0 or PSU_RC_INVALID (client gone, no thread).
uint64_t halvorn_start_pem_fpd_upg_thread(uint32_t psu, uint32_t fpd);
// The firmware library's progress callback (upgrade thread).
void pem_fpd_progress(int psu, int dev_id, int percent);
// The item's record to the FPD client; text (or NULL) goes out as the error text in state 5.
void halvorn_vdui_notify_pem_fpd_upg_status(uint32_t psu, uint32_t fpd, uint32_t in_upgrade, const char *text);
// A version word read back with a vendor code, as major/minor of a device id; false where no
// rule splits it.
bool translate_version(uint32_t word, uint32_t vendor, uint32_t dev_id, uint32_t *major, uint32_t *minor);
int halvorn_psu_is_fpd_in_progress(uint32_t psu, uint32_t fpd);
int halvorn_psu_fpd_in_progress(void);
}

namespace psu {
// The supply's FPD items were reset (removal) or rebuilt: an upgrade thread still working on one
// of them leaves them alone from now on. Under the FPD mutex.
void fpd_items_reset(uint32_t psu);
// The firmware library's vendor code for an upgrade of the supply.
uint32_t fpd_vendor_code(uint32_t psu);
// Upgrade threads still running (tests wait for none before the plug-in's state goes).
uint32_t fpd_threads_running();
} // namespace psu
