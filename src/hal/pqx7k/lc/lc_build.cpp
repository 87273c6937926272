// The line-card build of the modular family: the modular common table with the LC operations
// (interrupts and polling, POST codes to the system controller, register names, trust-anchor
// transport) and its plug-ins. It binds the I/O FPGA table for its polling.
#include "iofpga_hal_vft.h"
#include "lcfc_ops.h"
#include "pqx7k_build.h"
#include "pqx7k_trz_ops.h"

namespace {
using namespace pqx7k::ops;
using namespace pqx7k::build;

swd_plugin_entry_t plugins[] = {{"Slice Mgr", slice_mgr_lib_init, nullptr}, {"LED Mgr", ledmgr_plugin_init, nullptr}};

void lc_slots(swd_hal_vft_t *t) {
    t->hal_enable_interrupts = slot(pqx7k_hal_lc_enable_interrupt);
    t->hal_send_post_code_to_sc = slot(pqx7k_hal_lc_send_post_code_to_sc);
    t->hal_card_shutting_down_hdlr = pqx7k_hal_lc_card_shutting_down_hdlr;
    t->hal_interrupt_polling = slot(pqx7k_hal_lc_interrupt_polling);
    t->hal_get_card_db_idprom = pqx7k_hal_lc_get_card_db_idprom;
}

const SeqSlots no_seq{};
const Trace traces[] = {
    {&pqx7k_card_ops_traces.lc, "swd_hal_lc_main", 30000, &slotwarden_vtrace_main},
    {&pqx7k_card_ops_traces.lc_isr, "swd_hal_lc_isr", 30000, &slotwarden_vtrace_isr},
    {&pqx7k_card_ops_traces.lc_trz_info, "swd_hal_lc_trz_info", 10000, &slotwarden_vtrace_main},
    {&pqx7k_card_ops_traces.lc_trz_err, "swd_hal_lc_trz_err", 10000, &slotwarden_vtrace_main},
};
} // namespace

extern "C" {

void pqx7k_hal_lc_get_plugin_list(swd_plugin_entry_t **list, uint32_t *count) {
    plugin_list(plugins, sizeof plugins / sizeof plugins[0], list, count);
}

void swd_hal_vft_init(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb) {
    static const Build b{pqx7k_hal_common_init, true, pqx7k_hal_lc_get_plugin_list, PQX7K_BUILD_REG_GROUPS(lc),
                         {slot(pqx7k_hal_lc_trz_reset_device), slot(pqx7k_hal_lc_trz_platform_read),
                          slot(pqx7k_hal_lc_trz_platform_write), nullptr},
                         &no_seq, lc_slots, "pqx7k_lc", 27, traces, 4, nullptr, nullptr,
                         iofpga_hal_vft_init, &pqx7k_hal_lc_iofpga_hal};
    init(b, out, open_traces, cb);
}

} // extern "C"
