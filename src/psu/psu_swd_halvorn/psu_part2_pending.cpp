// The parts of the plug-in's second half not built yet (firmware requests): their operations
// answer "nothing to do" here, each traced once, and go from this file as they land. The FPD
// request callbacks refuse every item until then. The in-progress predicate is real.
#include <atomic>

#include "psu_internal.h"
#include "psu_part2.h"
#include "psu_vdui.h"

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

void halvorn_psu_fpd_notify_status(uint32_t, uint32_t) { PENDING("halvorn_psu_fpd_notify_status"); }

void halvorn_psu_get_fpd_info_cb(vdui_client_t *c, const vdui_fpga_info_req_t *m, uint32_t id) {
    PENDING("halvorn_psu_get_fpd_info_cb");
    psu::ItemResults res(m && m->eids ? m->count : 0, "halvorn_psu_get_fpd_info_cb");
    res.fill(psu::kResRefused);
    vdui_resp_get_fpga_info(c, nullptr, res.data(), res.size(), 0, id);
}
void halvorn_psu_set_fpd_info_cb(vdui_client_t *c, const vdui_fpga_set_req_t *m, uint32_t id) {
    PENDING("halvorn_psu_set_fpd_info_cb");
    psu::ItemResults res(m && m->items ? m->n_items : 0, "halvorn_psu_set_fpd_info_cb");
    res.fill(psu::kResRefused);
    vdui_resp_set_fpga_info(c, nullptr, res.data(), res.size(), "not available", 0, id);
}

// Requested (1) or running (2) blocks the supply's bus for everyone else.
bool halvorn_psu_any_fpd_in_progress(uint32_t p) {
    if (!psu::valid_psu(p)) return false;
    psu::FpdLock fpd;
    const psu_pem_info_t &pm = psu_cb.pem[p];
    for (uint32_t i = 0; i < pm.fpd_cnt && pm.fpd; ++i)
        if (pm.fpd[i].state == 1 || pm.fpd[i].state == 2) return true;
    return false;
}

} // extern "C"
