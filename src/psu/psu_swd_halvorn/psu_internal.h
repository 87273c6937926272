// What the plug-in's sources share: chassis groups and supply families, the traces, the locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psu_swd_halvorn.h"
#include "vtrace.h"

namespace psu {

// ---- Chassis groups (by the context's pd chassis type) and supply families (by FRU type) -------
bool four_slot_group(uint32_t ct);
bool delta_group(uint32_t ct);
bool lumbo_group(uint32_t ct);
bool mirrow_group(uint32_t ct);
bool vorra_group(uint32_t ct);
uint32_t allowed_slots(uint32_t ct);
bool daxel_family(uint32_t fru);
bool daxel_h7(uint32_t fru);
bool dc_fru(uint32_t fru);
// The product id a FRU type must carry and how many of its characters are compared; nullptr
// for a FRU type the plug-in does not know.
const char *expected_pid(uint32_t fru, size_t *chars);
struct PidRow {
    uint32_t fru[2];
    size_t chars;
    const char *pid;
};
extern const PidRow kPidTable[];
extern const size_t kPidRows;

// The chassis type every rule keys on (0 before the entry ran).
uint32_t chassis();

// A supply index the plug-in has a record for.
inline bool valid_psu(uint32_t psu) { return psu_cb.pem && psu < psu_cb.pem_cnt && psu < PSU_MAX; }

// ---- Traces -------------------------------------------------------------------------------------
template <typename... A> void tmain(const char *fmt, A... a) { vtrace_line(psu_cb.tr_main, 1, fmt, a...); }
template <typename... A> void terr(const char *fmt, A... a) { vtrace_line(psu_cb.tr_err, 1, fmt, a...); }
template <typename... A> void tinfo(const char *fmt, A... a) { vtrace_line(psu_cb.tr_info, 1, fmt, a...); }

// The FPD mutex (recursive), as a guard.
class FpdLock {
public:
    FpdLock() { pthread_mutex_lock(&psu_cb.fpd_mutex); }
    ~FpdLock() { pthread_mutex_unlock(&psu_cb.fpd_mutex); }
    FpdLock(const FpdLock &) = delete;
    FpdLock &operator=(const FpdLock &) = delete;
};

// Syslog emission with the record's own severity.
template <typename... A> void emit(const ysm_msg_rec_t *rec, A... a) { ysm_errmsg(rec, YSM_REC_SEVERITY(rec), a...); }

// A raw reading of a sensor record converted by what it measures and the supply's FRU type.
int32_t convert_reading(const psu_sensor_info_t &rec, uint32_t raw, int32_t mult, int32_t exp_arg);
// Whether the supply's IDPROM reads and identification may run (master only).
inline bool master() { return __atomic_load_n(&psu_cb.role, __ATOMIC_ACQUIRE) == 1; }

// Runs fn on the plug-in's loop (from any thread); false when the loop does not run.
bool post(void (*fn)(void *), void *arg);
// The supply's OIR refresh (hours used, status, IDPROM again on the master).
void refresh_pem(uint32_t psu);
// Master work: presence at start, soak counts, hardware init when the node id is known.
void arm_master();
// Gating of the diagnostics service.
void capi_service_init();
// One-time hardware init of every present supply and their PEM-level inventory.
void swd_plugin_hw_init();

} // namespace psu
