// The system-controller build of the modular family (32-bit ARM): the modular common table with
// the SC operations (arbitration, presence map, POST codes of every slot, interrupts, register
// names) and its plug-ins.
#include "pqx7k_card_ops.h"

namespace {
using namespace pqx7k::ops;
template <typename F> void *slot(F *fn) { return reinterpret_cast<void *>(fn); }

swd_plugin_entry_t plugins[] = {{"Fan Tray", brenik_fan_swd_plugin_init, nullptr},
                                {"PSU", brenik_psu_swd_plugin_init, nullptr},
                                {"LED Mgr", ledmgr_plugin_init, nullptr}};
} // namespace

extern "C" {

void pqx7k_hal_sc_get_plugin_list(swd_plugin_entry_t **list, uint32_t *count) {
    *list = plugins;
    *count = sizeof plugins / sizeof plugins[0];
}

void swd_hal_vft_init(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb) {
    swd_hal_vft_t *t = nullptr;
    pqx7k_hal_common_init(&t, open_traces, cb);
    t->hal_init_rack_db = pqx7k_hal_init_rack_db;
    t->hal_enable_interrupts = slot(pqx7k_hal_sc_enable_interrupts);
    t->hal_init_hw_arb = pqx7k_hal_sc_init_hw_arb;
    t->hal_chk_hw_arb_state = slot(pqx7k_hal_sc_chk_hw_arb_state);
    t->hal_get_card_presence_map = pqx7k_hal_sc_get_card_presence_map;
    t->hal_get_card_post_code = slot(pqx7k_hal_sc_get_card_post_code);
    t->hal_dispatch_interrupt = slot(pqx7k_hal_sc_dispatch_interrupt);
    t->hal_send_post_code_to_sc = slot(pqx7k_hal_sc_send_post_code_to_sc);
    t->hal_card_shutting_down_hdlr = pqx7k_hal_sc_card_shutting_down_hdlr;
    t->hal_get_peer_slot = slot(pqx7k_hal_sc_get_peer_slot);
    t->hal_chk_peer_presence = slot(pqx7k_hal_sc_chk_peer_presence);
    t->hal_get_plugin_list = slot(pqx7k_hal_sc_get_plugin_list);
    t->hal_get_iofpga_reg_card_specific = slot(pqx7k_hal_sc_get_iofpga_reg_card_specific);
    t->hal_get_iofpga_reg_card_ctrl = slot(pqx7k_hal_sc_get_iofpga_reg_card_ctrl);
    t->hal_get_iofpga_reg_card_interrupt = slot(pqx7k_hal_sc_get_iofpga_reg_card_interrupt);
    t->hal_get_iofpga_reg_card_scratch = slot(pqx7k_hal_sc_get_iofpga_reg_card_scratch);
    t->hal_get_iofpga_reg_card_dev_acc = slot(pqx7k_hal_sc_get_iofpga_reg_card_dev_acc);
    t->hal_trz_reset_device = nullptr;
    t->hal_trz_platform_read = nullptr;
    t->hal_trz_platform_write = nullptr;
    t->hal_trz_mailbox_read = nullptr;
    t->hal_seq_get_fw_ver = nullptr;
    t->hal_seq_set_fw = nullptr;
    *out = t;
    if (open_traces) pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.sc, "swd_hal_sc", 30000, 13, "pqx7k_sc", slotwarden_vtrace_main);
}

} // extern "C"
