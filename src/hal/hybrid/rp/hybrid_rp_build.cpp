// The route-processor build of the hybrid chassis: the hybrid common table with the shared
// library's RP operations, the system controller's presence map and POST codes (a hybrid RP reads
// the other cards itself), the power-sequencer firmware functions and its plug-ins.
#include "pqx7k_build.h"
#include "pqx7k_trz_ops.h"
#include "seqfw_upgrade.h"

namespace {
using namespace pqx7k::ops;
using namespace pqx7k::build;

void rp_slots(swd_hal_vft_t *t) {
    t->hal_init_rack_db = pqx7k_hal_init_rack_db;
    t->hal_init_hw_arb = pqx7k_hal_rp_init_hw_arb;
    t->hal_chk_hw_arb_state = slot(pqx7k_hal_rp_chk_hw_arb_state);
    t->hal_send_post_code_to_sc = slot(pqx7k_hal_rp_send_post_code_to_sc);
    t->hal_card_shutting_down_hdlr = pqx7k_hal_rp_card_shutting_down_hdlr;
    t->hal_get_peer_slot = slot(pqx7k_hal_rp_get_peer_slot);
    t->hal_chk_peer_presence = slot(pqx7k_hal_rp_chk_peer_presence);
    t->hal_get_card_presence_map = pqx7k_hal_sc_get_card_presence_map;
    t->hal_get_card_post_code = slot(pqx7k_hal_sc_get_card_post_code);
    t->hal_supported_card_check_in_chassis = slot(pqx7k_hal_suported_card_check_in_chassis);
    t->hal_send_post_code_to_fsm = slot(pqx7k_hal_rp_send_post_code_to_fsm);
}

// The shared library's RP and SC operations write into this build's RP buffer.
const Trace traces[] = {
    {&pqx7k_card_ops_traces.rp, "swd_hal_rp", 30000, &slotwarden_vtrace_main},
    {&pqx7k_card_ops_traces.rp_trz_info, "swd_hal_rp_trz_info", 10000, &slotwarden_vtrace_main},
    {&pqx7k_card_ops_traces.rp_trz_err, "swd_hal_rp_trz_err", 10000, &slotwarden_vtrace_main},
};
} // namespace

extern "C" {

swd_plugin_entry_t swd_vorra_rp_plugin_list[] = {{"LED Mgr", ledmgr_plugin_init, nullptr},
                                                 {"Hybrid Fan Tray", halvorn_fan_swd_plugin_init, nullptr},
                                                 {"Hybrid PSU", halvorn_psu_swd_plugin_init, nullptr}};
uint32_t swd_vorra_rp_plugin_list_entries_cnt = 3;

void hybrid_vorra_hal_rp_plugin_list_init(swd_plugin_entry_t **list, uint32_t *count) {
    plugin_list(swd_vorra_rp_plugin_list, swd_vorra_rp_plugin_list_entries_cnt, list, count);
}

void swd_hal_vft_init(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb) {
    static const SeqSlots seq{slot(adm_get_fw_ver), slot(adm_set_fw)};
    static const Build b{hybrid_hal_common_init, false, hybrid_vorra_hal_rp_plugin_list_init,
                         PQX7K_BUILD_REG_GROUPS(rp),
                         {slot(hybrid_vorra_hal_rp_trz_reset_device), nullptr,
                          slot(hybrid_vorra_hal_rp_trz_platform_write), slot(hybrid_vorra_hal_rp_trz_mailbox_read)},
                         &seq, rp_slots, "hybrid_rp", 0, traces, 3,
                         &pqx7k_card_ops_traces.sc, &pqx7k_card_ops_traces.rp, nullptr, nullptr};
    init(b, out, open_traces, cb);
}

} // extern "C"
