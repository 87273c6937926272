// Entry points of the daemon's parts that are not built yet. Each says once, in the main trace
// buffer, that its step is skipped, and start-up names them all at the main loop's start (trace
// and syslog). A part that lands removes its entries here.
#include <map>
#include <mutex>
#include <string>

#include <cstdio>

#include "slotwarden_fsm.h"
#include "swd_daemon.h"
#include "swd_tracepoints.h"
#include "vtrace.h"

#define TP (SWD_TP_BASE_NOT_BUILT + __COUNTER__)

namespace {

std::mutex mu;
std::string skipped;  // start-up steps, in the order start-up reached them
std::map<std::string, unsigned> calls;

// step 0: not a start-up step (a callback's or a thread's call).
void not_built(int step, const char *what, uint32_t tp) {
    static std::string said;  // each entry is reported once
    std::lock_guard<std::mutex> g(mu);
    calls[what]++;
    const std::string key = std::string("|") + what + "|";
    if (said.find(key) != std::string::npos) return;
    said += key;
    if (step) {
        vtrace_line(slotwarden_vtrace_main, tp, "[MAIN]: Start-up step %d not built yet, skipped: %s\n", step, what);
        if (!skipped.empty()) skipped += ", ";
        skipped += std::to_string(step) + " " + what;
    } else {
        vtrace_line(slotwarden_vtrace_main, tp, "[MAIN]: Not built yet, skipped: %s\n", what);
    }
}

} // namespace

extern "C" {

unsigned swd_not_built_calls(const char *what) {
    std::lock_guard<std::mutex> g(mu);
    auto it = calls.find(what ? what : "");
    return it == calls.end() ? 0 : it->second;
}

const char *swd_not_built_summary(void) {
    static std::string copy;
    std::lock_guard<std::mutex> g(mu);
    copy = skipped.empty() ? "none" : skipped;
    return copy.c_str();
}

void swd_flash_libraries_vtrace_init(levm_t *, struct vtrace_ring *) { not_built(9, "flash libraries' trace buffers", TP); }
int swd_obfl_init(levm_t *) {
    not_built(20, "on-board failure logging client", TP);
    return 0;
}
void swd_rack_client_start(levm_t *) { not_built(32, "rack-scope client", TP); }
void slotwarden_node_service_start(void) { not_built(33, "node-scope service", TP); }
int swd_mgbl_init(void) {
    not_built(34, "management data export", TP);
    return 0;
}
void swd_devobj_init(void) { not_built(37, "sensor device objects", TP); }
void slotwarden_vdui_node_service_start(void) { not_built(38, "sensor service", TP); }
void swd_mts_client_start(levm_t *) { not_built(39, "MTS client", TP); }
void slotwarden_init_iofpga_interrupt_thread(swd_cb_t *, uint32_t) { not_built(39, "interrupt and polling threads", TP); }
void swd_fpd_upgrade_init(void) { not_built(40, "firmware-upgrade queue and threads", TP); }
void swd_shelfmgr_start(levm_t *) { not_built(41, "shelf-manager client", TP); }
int slotwarden_fm_pre_init(levm_t *, struct vtrace_ring *, const char *, char *) {
    not_built(42, "fault-manager glue", TP);
    return 0;
}
void slotwarden_fm_update_self_loc(uint32_t, uint32_t) {}
int slotwarden_fm_post_reg(uint32_t) {
    not_built(0, "fault-manager node address", TP);
    return 0;
}
void swd_mgbl_rack_scope_launch(void) { not_built(0, "management data export, rack scope", TP); }
void swd_mgbl_node_scope_launch(void) { not_built(0, "management data export, node scope", TP); }
void swd_trz_service_start(void) { not_built(0, "trust-anchor access service", TP); }
void swd_poll_hw_arb(void) { not_built(0, "hardware-arbitration check", TP); }
int swd_rack_service_is_running(void) { return 0; }
void slotwarden_rack_service_start(void) { not_built(0, "rack-scope service", TP); }

// Firmware-upgrade engine and on-board failure logging, as the card lifecycle calls them: a card
// has no FPDs, its versions read at once, and neither platform service connects.
void swd_init_spiflash_hw_info(swd_card_info_t *, uint32_t) { not_built(0, "SPI-flash access set-up", TP); }
int swd_fpd_discover_eids(swd_card_info_t *card, char *, uint32_t) {
    not_built(0, "FPD discovery", TP);
    if (card) card->fpd_count = 0;
    return 0;
}
void swd_fpd_read_versions(swd_card_info_t *card) {
    not_built(0, "FPD version read", TP);
    if (card && card->sm_data.machine)
        slotwarden_fsm_asynchronous_schedule_on_ev_get_fpd_info_done(card->sm_data.machine, 0, card->sm_data.machine->id);
}
void swd_fpd_register_eids(swd_card_info_t *) { not_built(0, "FPD EID registration", TP); }
void swd_fpd_report_all_data(swd_card_info_t *) { not_built(0, "FPD data report", TP); }
void swd_fpd_drv_init_all(swd_card_info_t *) { not_built(0, "FPD driver set-up", TP); }
bool swd_fpd_vpmi_is_connected(uint32_t) { return false; }
const char *swd_spiflash_image_name(uint32_t, uint32_t dev_type) {
    static thread_local char name[32];
    snprintf(name, sizeof name, "(Unknown Device %d)", int(dev_type));
    return name;
}
bool swd_obfl_is_connected(uint32_t) { return false; }
void swd_obfl_register_slot(uint32_t) { not_built(0, "on-board failure logging registration", TP); }

} // extern "C"
