// The line-card build of the hybrid chassis: the hybrid common table with the shared library's LC
// operations and its plug-ins. It hands the shared LC operations the control block (hal_swd_cb)
// and binds the I/O FPGA table.
#include "iofpga_hal_vft.h"
#include "lcfc_ops.h"
#include "pqx7k_build.h"
#include "pqx7k_trz_ops.h"

namespace {
using namespace pqx7k::ops;
using namespace pqx7k::build;

void lc_slots(swd_hal_vft_t *t) {
    t->hal_enable_interrupts = slot(pqx7k_hal_lc_enable_interrupt);
    t->hal_send_post_code_to_sc = slot(pqx7k_hal_lc_send_post_code_to_sc);
    t->hal_card_shutting_down_hdlr = pqx7k_hal_lc_card_shutting_down_hdlr;
    t->hal_interrupt_polling = slot(pqx7k_hal_lc_interrupt_polling);
    t->hal_get_card_db_idprom = pqx7k_hal_lc_get_card_db_idprom;
}

// One buffer takes the shared LC operations' main and interrupt lines.
const Trace traces[] = {
    {&pqx7k_card_ops_traces.lc, "swd_hal_lc", 30000, &slotwarden_vtrace_main},
    {&pqx7k_card_ops_traces.lc_trz_info, "swd_hal_lc_trz_info", 10000, &slotwarden_vtrace_main},
    {&pqx7k_card_ops_traces.lc_trz_err, "swd_hal_lc_trz_err", 10000, &slotwarden_vtrace_main},
};
} // namespace

extern "C" {

swd_plugin_entry_t swd_vorra_lc_plugin_list[] = {{"Slice Mgr", slice_mgr_lib_init, nullptr},
                                                 {"LED Mgr", ledmgr_plugin_init, nullptr}};
uint32_t swd_vorra_lc_plugin_list_entries_cnt = 2;

void hybrid_vorra_hal_lc_plugin_list_init(swd_plugin_entry_t **list, uint32_t *count) {
    plugin_list(swd_vorra_lc_plugin_list, swd_vorra_lc_plugin_list_entries_cnt, list, count);
}

void swd_hal_vft_init(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb) {
    // The power-sequencer slots stay as the hybrid table has them.
    static const Build b{hybrid_hal_common_init, true, hybrid_vorra_hal_lc_plugin_list_init,
                         PQX7K_BUILD_REG_GROUPS(lc),
                         {slot(hybrid_vorra_hal_lc_trz_reset_device), nullptr,
                          slot(hybrid_vorra_hal_lc_trz_platform_write), slot(hybrid_vorra_hal_lc_trz_mailbox_read)},
                         nullptr, lc_slots, "hybrid_lc", 0, traces, 3,
                         &pqx7k_card_ops_traces.lc_isr, &pqx7k_card_ops_traces.lc,
                         iofpga_hal_vft_init, &pqx7k_hal_lc_iofpga_hal};
    init(b, out, open_traces, cb);
}

} // extern "C"
