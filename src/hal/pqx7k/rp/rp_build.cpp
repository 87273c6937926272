// The route-processor build of the modular family: the modular common table with the RP
// operations (arbitration, POST codes, register names, trust-anchor transport) and its plug-ins.
#include "pqx7k_build.h"
#include "pqx7k_trz_ops.h"

namespace {
using namespace pqx7k::ops;
using namespace pqx7k::build;

swd_plugin_entry_t plugins[] = {{"LED Mgr", ledmgr_plugin_init, nullptr}};

// This build knows one route-processor type more than the shared library.
int supported_card_check(swd_rack_db_t *db, char *errbuf, uint32_t size) {
    // Fixes the variant argument, so the function fits a table slot that passes only the database
    // and the reason buffer.
    return rp_type_check(Variant::rp_build, db, errbuf, size);
}

// Writes only the fields listed. Those assigned without slot() compile only if the function's
// signature matches the field, so a changed prototype shows up there.
void rp_slots(swd_hal_vft_t *t) {
    t->hal_init_rack_db = pqx7k_hal_init_rack_db;
    t->hal_init_hw_arb = pqx7k_hal_rp_init_hw_arb;
    t->hal_chk_hw_arb_state = slot(pqx7k_hal_rp_chk_hw_arb_state);
    t->hal_send_post_code_to_sc = slot(pqx7k_hal_rp_send_post_code_to_sc);
    t->hal_card_shutting_down_hdlr = pqx7k_hal_rp_card_shutting_down_hdlr;
    t->hal_get_peer_slot = slot(pqx7k_hal_rp_get_peer_slot);
    t->hal_chk_peer_presence = slot(pqx7k_hal_rp_chk_peer_presence);
    t->hal_supported_card_check_in_chassis = slot(supported_card_check);
    t->hal_send_post_code_to_fsm = slot(pqx7k_hal_rp_send_post_code_to_fsm);
}

const SeqSlots no_seq{};
const Trace traces[] = {
    {&pqx7k_card_ops_traces.rp, "swd_hal_rp", 30000, &slotwarden_vtrace_main},
    {&pqx7k_card_ops_traces.rp_trz_info, "swd_hal_rp_trz_info", 10000, &slotwarden_vtrace_main},
    {&pqx7k_card_ops_traces.rp_trz_err, "swd_hal_rp_trz_err", 10000, &slotwarden_vtrace_main},
};
} // namespace

extern "C" {

void pqx7k_hal_rp_get_plugin_list(swd_plugin_entry_t **list, uint32_t *count) {
    // The count follows the array, here 1, so a new plug-in needs only a new row above.
    plugin_list(plugins, sizeof plugins / sizeof plugins[0], list, count);
}

// The system-controller build defines this same C symbol, so one binary can link only one of the
// two.
void swd_hal_vft_init(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb) {
    // Built once, on the first call, and reused afterwards. It keeps pointers to no_seq and
    // traces, which therefore need static storage, and the 3 after traces must match the number of
    // rows in that array.
    static const Build b{pqx7k_hal_common_init, false, pqx7k_hal_rp_get_plugin_list, PQX7K_BUILD_REG_GROUPS(rp),
                         {slot(pqx7k_hal_rp_trz_reset_device), slot(pqx7k_hal_rp_trz_platform_read),
                          slot(pqx7k_hal_rp_trz_platform_write), nullptr},
                         &no_seq, rp_slots, "pqx7k_rp", 16, traces, 3, nullptr, nullptr, nullptr, nullptr};
    init(b, out, open_traces, cb);
}

} // extern "C"
