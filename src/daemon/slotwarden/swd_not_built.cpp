// Entry points of the daemon's parts that are not built yet. Each says once, in the main trace
// buffer, that its step is skipped, and start-up names them all at the main loop's start (trace
// and syslog). A part that lands removes its entries here.
#include <map>
#include <mutex>
#include <string>

#include <cstdio>

#include "slotwarden_fsm.h"
#include "swd_core.h"
#include "swd_daemon.h"
#include "swd_fpd_vpmi.h"
#include "swd_intr.h"
#include "swd_node_service.h"
#include "swd_spiflash.h"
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

// The 32-bit ARM build (the system controller) carries neither the flash engine nor the FPD
// driver library: there the FPD Client thread runs alone, and no FPD is registered with a driver.
__attribute__((weak)) void swd_fpd_upgrade_init(void) {
    not_built(40, "firmware-upgrade queue and FPD Upgrade thread", TP);
    swd_fpd_client_start();
}
__attribute__((weak)) void swd_fpd_drv_init_all(swd_card_info_t *) { not_built(0, "FPD driver set-up", TP); }
// The 32-bit ARM build serves only the system controller, which has no trust-anchor service.
__attribute__((weak)) int swd_trz_service_start(void) {
    not_built(0, "trust-anchor access service", TP);
    return 0;
}

// Weak: the parts that define these replace them when they land. The SPI-flash engine's flash
// set-up is built (fpd/) in every build but the 32-bit ARM one, which carries neither the Altera
// nor the boot-loader flash library: there the weak set-up below stays.

// The 32-bit ARM build's flash set-up (the other builds' comes with the SPI-flash engine).
__attribute__((weak)) void swd_init_spiflash_hw_info(swd_card_info_t *, uint32_t) {
    not_built(0, "SPI-flash access set-up", TP);
}

} // extern "C"
