// The line-card build of the modular family: the modular common table with the LC operations
// (interrupts and polling, POST codes to the system controller, register names, trust-anchor
// transport) and its plug-ins. It binds the I/O FPGA table for its polling.
#include "iofpga_hal_vft.h"
#include "lcfc_ops.h"
#include "pqx7k_card_ops.h"
#include "pqx7k_trz_ops.h"

namespace {
using namespace pqx7k::ops;
template <typename F> void *slot(F *fn) { return reinterpret_cast<void *>(fn); }

swd_plugin_entry_t plugins[] = {{"Slice Mgr", slice_mgr_lib_init, nullptr}, {"LED Mgr", ledmgr_plugin_init, nullptr}};
} // namespace

extern "C" {

void pqx7k_hal_lc_get_plugin_list(swd_plugin_entry_t **list, uint32_t *count) {
    *list = plugins;
    *count = sizeof plugins / sizeof plugins[0];
}

void swd_hal_vft_init(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb) {
    if (cb) hal_swd_cb = cb;
    swd_hal_vft_t *t = nullptr;
    pqx7k_hal_common_init(&t, open_traces, cb);
    t->hal_get_plugin_list = slot(pqx7k_hal_lc_get_plugin_list);
    t->hal_enable_interrupts = slot(pqx7k_hal_lc_enable_interrupt);
    t->hal_send_post_code_to_sc = slot(pqx7k_hal_lc_send_post_code_to_sc);
    t->hal_card_shutting_down_hdlr = pqx7k_hal_lc_card_shutting_down_hdlr;
    t->hal_interrupt_polling = slot(pqx7k_hal_lc_interrupt_polling);
    t->hal_get_card_db_idprom = pqx7k_hal_lc_get_card_db_idprom;
    t->hal_get_iofpga_reg_card_specific = slot(pqx7k_hal_lc_get_iofpga_reg_card_specific);
    t->hal_get_iofpga_reg_card_ctrl = slot(pqx7k_hal_lc_get_iofpga_reg_card_ctrl);
    t->hal_get_iofpga_reg_card_interrupt = slot(pqx7k_hal_lc_get_iofpga_reg_card_interrupt);
    t->hal_get_iofpga_reg_card_scratch = slot(pqx7k_hal_lc_get_iofpga_reg_card_scratch);
    t->hal_get_iofpga_reg_card_dev_acc = slot(pqx7k_hal_lc_get_iofpga_reg_card_dev_acc);
    t->hal_trz_reset_device = slot(pqx7k_hal_lc_trz_reset_device);
    t->hal_trz_platform_read = slot(pqx7k_hal_lc_trz_platform_read);
    t->hal_trz_platform_write = slot(pqx7k_hal_lc_trz_platform_write);
    t->hal_trz_mailbox_read = nullptr;
    t->hal_seq_get_fw_ver = nullptr;
    t->hal_seq_set_fw = nullptr;
    *out = t;
    if (open_traces) {
        pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.lc, "swd_hal_lc_main", 30000, 27, "pqx7k_lc", slotwarden_vtrace_main);
        pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.lc_isr, "swd_hal_lc_isr", 30000, 27, "pqx7k_lc", slotwarden_vtrace_isr);
        pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.lc_trz_info, "swd_hal_lc_trz_info", 10000, 27, "pqx7k_lc", slotwarden_vtrace_main);
        pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.lc_trz_err, "swd_hal_lc_trz_err", 10000, 27, "pqx7k_lc", slotwarden_vtrace_main);
    }
    iofpga_hal_vft_init(&pqx7k_hal_lc_iofpga_hal);
}

} // extern "C"
