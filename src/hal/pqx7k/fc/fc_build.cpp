// The fabric-card build of the modular family: the modular common table with the FC operations
// (interrupts and polling, POST codes to the system controller, register names, the SJTAG flag)
// and its plug-ins. It binds the I/O FPGA table for its polling.
#include "iofpga_hal_vft.h"
#include "lcfc_ops.h"
#include "pqx7k_build.h"

namespace {
using namespace pqx7k::ops;
using namespace pqx7k::build;

swd_plugin_entry_t plugins[] = {{"LED Mgr", ledmgr_plugin_init, nullptr}, {"SFE Plugin", sfe_swd_plugin_init, nullptr}};

void fc_slots(swd_hal_vft_t *t) {
    t->hal_enable_interrupts = slot(pqx7k_hal_fc_enable_interrupts);
    t->hal_send_post_code_to_sc = slot(pqx7k_hal_fc_send_post_code_to_sc);
    t->hal_card_shutting_down_hdlr = pqx7k_hal_fc_card_shutting_down_hdlr;
    t->hal_interrupt_polling = slot(pqx7k_hal_fc_interrupt_polling);
    t->hal_get_card_db_idprom = pqx7k_hal_fc_get_card_db_idprom;
    t->hal_get_fc_sjtag_flag = slot(pqx7k_hal_fc_get_fc_sjtag_flag);
}

const SeqSlots no_seq{};
const Trace traces[] = {
    {&pqx7k_card_ops_traces.fc, "swd_hal_fc_main", 30000, &slotwarden_vtrace_main},
    {&pqx7k_card_ops_traces.fc_isr, "swd_hal_fc_isr", 30000, &slotwarden_vtrace_isr},
};
} // namespace

extern "C" {

void pqx7k_hal_fc_get_plugin_list(swd_plugin_entry_t **list, uint32_t *count) {
    plugin_list(plugins, sizeof plugins / sizeof plugins[0], list, count);
}

void swd_hal_vft_init(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb) {
    static const Build b{pqx7k_hal_common_init, true, pqx7k_hal_fc_get_plugin_list, PQX7K_BUILD_REG_GROUPS(fc),
                         TrzSlots{}, &no_seq, fc_slots, "pqx7k_fc", 24, traces, 2, nullptr, nullptr,
                         iofpga_hal_vft_init, &pqx7k_hal_fc_iofpga_hal};
    init(b, out, open_traces, cb);
}

} // extern "C"
