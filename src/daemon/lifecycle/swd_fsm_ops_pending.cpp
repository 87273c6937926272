// Operations of the daemon's other parts that the role, request and host actions call. Weak: the
// part that owns one replaces it at link time. The two small core helpers do their job here; the
// service start/stop entries only say that they are not there yet.
#include <cstdio>
#include <cstring>

#include "iofpga_lib.h"
#include "swd_fsm_actions.h"
#include "swd_seams.h"
#include "swd_trace.h"
#include "vtrace.h"

#define TP (SWD_TP_BASE_FSM_TIMEOUT + 20 + __COUNTER__)

namespace {
void absent(const char *what) {
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Not built yet, skipped: %s\n", what);
}
} // namespace

extern "C" {

__attribute__((weak)) uint32_t swd_rack_find_client_index(void *client) {
    if (!client) return SWD_RACK_CLIENTS_MAX;
    for (uint32_t i = 0; i < SWD_RACK_CLIENTS_MAX; i++)
        if (swd_cb.rack_clients[i].client_hdl == client) return i;
    return SWD_RACK_CLIENTS_MAX;
}

__attribute__((weak)) int swd_set_card_bios_boot_mode(swd_card_info_t *card, uint32_t mode, char *text, uint32_t size) {
    if (!card) {
        if (text && size) snprintf(text, size, "%s", "No card to set the BIOS boot mode of");
        return 22;
    }
    if (card == &local_card_info || card->slot == local_card_info.slot) {
        // Without a boot-loader record only the internal PXE boot is known to work.
        const uint32_t m = local_card_info.bootldr.version == 0 ? 1u : mode;
        return iofpga_local_set_bios_boot_mode(local_card_info.card_type, m, text, size);
    }
    int rc = iofpga_remote_set_bios_boot_mode(card->slot, card->card_type, mode, text, size);
    if (rc == 0) swd_sleep_ms(50);
    return rc;
}

__attribute__((weak)) void swd_rack_client_start(levm_t *) { absent("rack-scope client"); }
__attribute__((weak)) void swd_rack_client_stop(void) { absent("rack-scope client stop"); }
__attribute__((weak)) void slotwarden_rack_service_start(void) { absent("rack-scope service"); }
__attribute__((weak)) void slotwarden_rack_service_stop(void) { absent("rack-scope service stop"); }
__attribute__((weak)) void swd_shelfmgr_start(levm_t *) { absent("shelf-manager client"); }
__attribute__((weak)) void swd_shelfmgr_stop(void) { absent("shelf-manager client stop"); }
__attribute__((weak)) int swd_shelfmgr_req_card_graceful_shutdown(swd_card_info_t *, uint32_t, const char *) {
    absent("shelf-manager graceful shutdown request");
    return 22;
}
__attribute__((weak)) int swd_shelfmgr_req_card_shutdown(swd_card_info_t *, uint32_t, const char *) {
    absent("shelf-manager shutdown request");
    return 22;
}
__attribute__((weak)) void swd_mgbl_odl_handles_destroy(void) { absent("management data export handles"); }

} // extern "C"

static_assert(SWD_TP_BASE_FSM_TIMEOUT + 20 + __COUNTER__ <= SWD_TP_END_FSM_ACTIONS, "trace-point block");
