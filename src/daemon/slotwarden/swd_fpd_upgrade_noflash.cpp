// A daemon configured without the flash libraries has no engine to run upgrades: the FPD Client
// thread runs alone and no FPD is registered with a driver, each said once in the FPD trace.
#include "swd_daemon.h"
#include "swd_fpd_vpmi.h"
#include "swd_lifecycle.h"
#include "swd_tracepoints.h"
#include "vtrace.h"

#define TP (SWD_TP_BASE_NO_ENGINE + __COUNTER__)

extern "C" {

void swd_fpd_upgrade_init(void) {
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: No flash engine in this build: no upgrade queue\n");
    swd_fpd_client_start();
}

void swd_fpd_drv_init_all(swd_card_info_t *card) {
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: No flash engine in this build: the FPDs of slot %d are not registered\n",
                card ? int(card->slot) : -1);
}

} // extern "C"
