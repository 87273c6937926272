/*
 * The one start-up sequence of the card-type builds: each build's swd_hal_vft_init describes its
 * table and buffers in a pqx7k::build::Build and hands it to pqx7k::build::init.
 */
#ifndef PQX7K_BUILD_H
#define PQX7K_BUILD_H

#include <stddef.h>
#include <stdint.h>

#include "pqx7k_card_ops.h"

struct iofpga_hal_vft;

namespace pqx7k::build {

using CommonInit = void (*)(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb);
using RegGroupFn = int (*)(const swd_iofpga_reg_name_t **out, swd_card_info_t *card);

// Slots 22 to 26: the register-name groups of one card kind.
struct RegGroups {
    RegGroupFn specific, ctrl, interrupt, scratch, dev_acc;
};
#define PQX7K_BUILD_REG_GROUPS(kind)                                                                           \
    ::pqx7k::build::RegGroups {                                                                                \
        pqx7k_hal_##kind##_get_iofpga_reg_card_specific, pqx7k_hal_##kind##_get_iofpga_reg_card_ctrl,          \
            pqx7k_hal_##kind##_get_iofpga_reg_card_interrupt, pqx7k_hal_##kind##_get_iofpga_reg_card_scratch, \
            pqx7k_hal_##kind##_get_iofpga_reg_card_dev_acc                                                     \
    }

// Slots 57 to 60 (a NULL entry leaves the slot empty), and 63 and 64.
struct TrzSlots {
    void *reset, *platform_read, *platform_write, *mailbox_read;
};
struct SeqSlots {
    void *get_fw_ver, *set_fw;
};

// One buffer of the build's operations, under the daemon's buffer *parent (read at start-up: the
// daemon opens its buffers before binding the build).
struct Trace {
    vtrace_hdl_t *handle;
    const char *name;
    uint32_t size;
    vtrace_hdl_t *parent;
};

struct Build {
    CommonInit common_init;
    bool hands_cb;                       // the line-card operations read the control block
    void (*get_plugin_list)(swd_plugin_entry_t **list, uint32_t *count);
    RegGroups reg_groups;
    TrzSlots trz;
    const SeqSlots *seq;                 // NULL: the common table's slots stay as they are
    void (*slots)(swd_hal_vft_t *t);     // the build's other slots
    const char *trace_id;
    uint32_t trace_points;
    const Trace *traces;
    size_t trace_count;
    // A handle that takes another's lines when no buffer of its own was opened (NULL: none).
    vtrace_hdl_t *share_to;
    vtrace_hdl_t *share_from;
    // The I/O FPGA table the build's polling reads, bound last (NULL bind: none).
    int (*bind_iofpga)(struct iofpga_hal_vft **table);
    struct iofpga_hal_vft **iofpga;
};

void init(const Build &b, swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb);

// Slot 15: hands out a build's plug-in list.
inline void plugin_list(swd_plugin_entry_t *entries, uint32_t n, swd_plugin_entry_t **list, uint32_t *count) {
    *list = entries;
    *count = n;
}

template <typename F> void *slot(F *fn) { return reinterpret_cast<void *>(fn); }

} // namespace pqx7k::build

#endif
