// Entry points of the daemon's parts that are not built yet. Each says once, in the main trace
// buffer, that its step is skipped, and start-up names them all at the main loop's start (trace
// and syslog). A part that lands removes its entries here.
#include <map>
#include <mutex>
#include <string>

#include <cstdio>

#include "slotwarden_fsm.h"
#include "swd_daemon.h"
#include "swd_intr.h"
#include "swd_node_service.h"
#include "swd_util.h"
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

int swd_obfl_init(levm_t *) {
    not_built(20, "on-board failure logging client", TP);
    return 0;
}
int swd_mgbl_init(void) {
    not_built(34, "management data export", TP);
    return 0;
}
void swd_devobj_init(void) { not_built(37, "sensor device objects", TP); }
void slotwarden_vdui_node_service_start(void) { not_built(38, "sensor service", TP); }
void swd_fpd_upgrade_init(void) { not_built(40, "firmware-upgrade queue and threads", TP); }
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

// Weak: the parts that define these replace them when they land.
__attribute__((weak)) const char *swd_spiflash_cmd_name(uint32_t cmd) {
    switch (cmd) {
    case 1: return "get meta data";
    case 2: return "program image";
    case 3: return "verify image";
    case 4:
    case 10: return "compare image";
    case 5: return "show flash info";
    case 6: return "dump image";
    case 7: return "dump entire flash image";
    case 8: return "write entire flash image";
    case 9: return "erase image";
    default: return "unknown command";
    }
}
// Without the engine an operation fails honestly: its client hears so and the block is free again.
__attribute__((weak)) void *swd_spiflash_handler_thread(void *arg) {
    not_built(0, "SPI-flash operation engine", TP);
    sfop_cb_t *b = static_cast<sfop_cb_t *>(arg);
    pthread_mutex_lock(&swd_cb.node_capi_client_info_lock);
    vidl_upgrade_device_done done{};
    char text[] = "SPI flash operation engine not available";
    done.device = b->dev_type;
    done.rc = 1;
    done.command = b->cmd;
    done.slot = b->slot;
    done.error_text = text;
    for (unsigned bit : {VIDL_UPGRADE_DEVICE_DONE_DEVICE_BIT, VIDL_UPGRADE_DEVICE_DONE_RC_BIT,
                         VIDL_UPGRADE_DEVICE_DONE_COMMAND_BIT, VIDL_UPGRADE_DEVICE_DONE_SLOT_BIT,
                         VIDL_UPGRADE_DEVICE_DONE_ERROR_TEXT_BIT})
        done.present[bit / 8] |= uint8_t(1u << (bit % 8));
    if (b->client_hdl)
        slotwarden_node_upgrade_device_done(static_cast<slotwarden_node_client_handle *>(b->client_hdl), &done, 1, 0,
                                            b->req_id);
    b->cmd = 0;
    b->path = nullptr;
    b->client_hdl = nullptr;
    b->req_id = 0;
    pthread_mutex_unlock(&swd_cb.node_capi_client_info_lock);
    return nullptr;
}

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
