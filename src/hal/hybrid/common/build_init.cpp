// The start-up sequence every card-type build runs with its own table and buffers.
#include "pqx7k_build.h"

namespace pqx7k::build {

// The order carries meaning: common_init supplies the table, the build's entries then overwrite
// its slots, and b.slots runs last so it can replace any of them. The I/O FPGA table is bound
// after the traces are opened.
void init(const Build &b, swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb) {
    // A null cb leaves the earlier hal_swd_cb in place.
    if (b.hands_cb && cb) hal_swd_cb = cb;
    swd_hal_vft_t *t = nullptr;
    b.common_init(&t, open_traces, cb);
    t->hal_get_plugin_list = slot(b.get_plugin_list);
    t->hal_get_iofpga_reg_card_specific = slot(b.reg_groups.specific);
    t->hal_get_iofpga_reg_card_ctrl = slot(b.reg_groups.ctrl);
    t->hal_get_iofpga_reg_card_interrupt = slot(b.reg_groups.interrupt);
    t->hal_get_iofpga_reg_card_scratch = slot(b.reg_groups.scratch);
    t->hal_get_iofpga_reg_card_dev_acc = slot(b.reg_groups.dev_acc);
    t->hal_trz_reset_device = b.trz.reset;
    t->hal_trz_platform_read = b.trz.platform_read;
    t->hal_trz_platform_write = b.trz.platform_write;
    t->hal_trz_mailbox_read = b.trz.mailbox_read;
    if (b.seq) {
        t->hal_seq_get_fw_ver = b.seq->get_fw_ver;
        t->hal_seq_set_fw = b.seq->set_fw;
    }
    if (b.slots) b.slots(t);
    *out = t;
    if (open_traces) {
        for (size_t i = 0; i < b.trace_count; ++i) {
            const Trace &tr = b.traces[i];
            pqx7k_card_ops_open_trace(tr.handle, tr.name, tr.size, b.trace_points, b.trace_id, *tr.parent);
        }
        // Runs after the loop so that a buffer opened there is kept; only a handle still NULL
        // takes the value share_from holds now.
        if (b.share_to && !*b.share_to) *b.share_to = *b.share_from;
    }
    if (b.bind_iofpga) b.bind_iofpga(b.iofpga);
}

} // namespace pqx7k::build
