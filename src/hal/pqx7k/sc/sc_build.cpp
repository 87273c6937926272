// The system-controller build of the modular family (32-bit ARM): the modular common table with
// the SC operations (arbitration, presence map, POST codes of every slot, interrupts, register
// names) and its plug-ins.
#include "pqx7k_build.h"

namespace {
using namespace pqx7k::ops;
using namespace pqx7k::build;

// Rows are handed out in this order, and the count of 3 is taken from the array size.
swd_plugin_entry_t plugins[] = {{"Fan Tray", brenik_fan_swd_plugin_init, nullptr},
                                {"PSU", brenik_psu_swd_plugin_init, nullptr},
                                {"LED Mgr", ledmgr_plugin_init, nullptr}};

// Sets no card-support check and no FSM POST code sender, unlike the route-processor table; those
// two fields keep what they held before this call.
void sc_slots(swd_hal_vft_t *t) {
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
}

const SeqSlots no_seq{};
// The length is repeated by hand as the 1 after traces in the Build below, so a second row needs
// that number raised too.
const Trace traces[] = {{&pqx7k_card_ops_traces.sc, "swd_hal_sc", 30000, &slotwarden_vtrace_main}};
} // namespace

extern "C" {

void pqx7k_hal_sc_get_plugin_list(swd_plugin_entry_t **list, uint32_t *count) {
    plugin_list(plugins, sizeof plugins / sizeof plugins[0], list, count);
}

void swd_hal_vft_init(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb) {
    // TrzSlots{} stands where the route-processor build passes its trust-anchor functions, so this
    // build supplies none. The object is static: the first call constructs it and later calls pass
    // the same one to init.
    static const Build b{pqx7k_hal_common_init, false, pqx7k_hal_sc_get_plugin_list, PQX7K_BUILD_REG_GROUPS(sc),
                         TrzSlots{}, &no_seq, sc_slots, "pqx7k_sc", 13, traces, 1, nullptr, nullptr,
                         nullptr, nullptr};
    init(b, out, open_traces, cb);
}

} // extern "C"
