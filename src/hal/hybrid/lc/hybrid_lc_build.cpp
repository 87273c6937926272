// The line-card build of the hybrid chassis: the hybrid common table with the shared library's LC
// operations and its plug-ins. It hands the shared LC operations the control block (hal_swd_cb)
// and binds the I/O FPGA table.
#include "iofpga_hal_vft.h"
#include "lcfc_ops.h"
#include "pqx7k_card_ops.h"
#include "pqx7k_trz_ops.h"

namespace {
using namespace pqx7k::ops;
template <typename F> void *slot(F *fn) { return reinterpret_cast<void *>(fn); }
} // namespace

extern "C" {

swd_plugin_entry_t swd_vorra_lc_plugin_list[] = {{"Slice Mgr", slice_mgr_lib_init, nullptr},
                                                 {"LED Mgr", ledmgr_plugin_init, nullptr}};
uint32_t swd_vorra_lc_plugin_list_entries_cnt = 2;

void hybrid_vorra_hal_lc_plugin_list_init(swd_plugin_entry_t **list, uint32_t *count) {
    *list = swd_vorra_lc_plugin_list;
    *count = swd_vorra_lc_plugin_list_entries_cnt;
}

void swd_hal_vft_init(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb) {
    if (cb) hal_swd_cb = cb;
    swd_hal_vft_t *t = nullptr;
    hybrid_hal_common_init(&t, open_traces, cb);
    t->hal_get_plugin_list = slot(hybrid_vorra_hal_lc_plugin_list_init);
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
    t->hal_trz_reset_device = slot(hybrid_vorra_hal_lc_trz_reset_device);
    t->hal_trz_platform_read = nullptr;
    t->hal_trz_platform_write = slot(hybrid_vorra_hal_lc_trz_platform_write);
    t->hal_trz_mailbox_read = slot(hybrid_vorra_hal_lc_trz_mailbox_read);
    *out = t;
    if (open_traces) {
        // One buffer takes the shared LC operations' main and interrupt lines.
        pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.lc, "swd_hal_lc", 30000, 0, "hybrid_lc", slotwarden_vtrace_main);
        pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.lc_trz_info, "swd_hal_lc_trz_info", 10000, 0, "hybrid_lc", slotwarden_vtrace_main);
        pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.lc_trz_err, "swd_hal_lc_trz_err", 10000, 0, "hybrid_lc", slotwarden_vtrace_main);
        if (!pqx7k_card_ops_traces.lc_isr) pqx7k_card_ops_traces.lc_isr = pqx7k_card_ops_traces.lc;
    }
    iofpga_hal_vft_init(&pqx7k_hal_lc_iofpga_hal);
}

} // extern "C"
