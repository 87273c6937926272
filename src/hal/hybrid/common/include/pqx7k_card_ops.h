/*
 * Card operations of the modular and hybrid card builds: the route-processor, system-controller,
 * line-card and fabric-card operations that the builds put into their tables, the register-name
 * groups and the plug-in lists. Each operation is written once; a build whose copy behaves
 * differently passes its variant (pqx7k::ops::Variant) to the one implementation.
 * C linkage throughout: the builds are C-linkage shared objects.
 */
#ifndef PQX7K_CARD_OPS_H
#define PQX7K_CARD_OPS_H

#include <stdint.h>

#include "pqx7k_hal_common.h"
#include "swd_plugin.h"
#include "vtrace.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Register-name groups (slots 22 to 26) ------------------------------------------------- */

extern const swd_iofpga_reg_name_t iofpga_fpga_rp_register_group[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_ctrl_register_group_rp[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_interrupt_register_group_rp[];
extern const swd_iofpga_reg_name_t iofpga_fpga_scratch_register_group_rp[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_dev_acc_group_rp[];
extern const swd_iofpga_reg_name_t iofpga_fpga_sc_register_group[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_ctrl_register_group_sc[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_interrupt_register_group_sc[];
extern const swd_iofpga_reg_name_t iofpga_fpga_scratch_register_group_sc[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_dev_acc_group_sc[];
extern const swd_iofpga_reg_name_t iofpga_fpga_lc_register_group[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_ctrl_register_group_lc[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_interrupt_register_group_lc[];
extern const swd_iofpga_reg_name_t iofpga_fpga_scratch_register_group_lc[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_dev_acc_group_lc[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_dev_acc_group_brume_lc[];
extern const swd_iofpga_reg_name_t iofpga_fpga_fc_register_group[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_ctrl_register_group_fc[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_ctrl_register_group_fc_Ossam16[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_interrupt_register_group_fc[];
extern const swd_iofpga_reg_name_t iofpga_fpga_scratch_register_group_fc[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_dev_acc_group_fc[];

/* Each stores the group's first entry through out: 0, or 22 (FC card control of another board
 * type, *out set to NULL). */
#define PQX7K_REG_GROUP_SLOTS(kind)                                                                          \
    int pqx7k_hal_##kind##_get_iofpga_reg_card_specific(const swd_iofpga_reg_name_t **out, swd_card_info_t *card); \
    int pqx7k_hal_##kind##_get_iofpga_reg_card_ctrl(const swd_iofpga_reg_name_t **out, swd_card_info_t *card);     \
    int pqx7k_hal_##kind##_get_iofpga_reg_card_interrupt(const swd_iofpga_reg_name_t **out, swd_card_info_t *card); \
    int pqx7k_hal_##kind##_get_iofpga_reg_card_scratch(const swd_iofpga_reg_name_t **out, swd_card_info_t *card);  \
    int pqx7k_hal_##kind##_get_iofpga_reg_card_dev_acc(const swd_iofpga_reg_name_t **out, swd_card_info_t *card);
PQX7K_REG_GROUP_SLOTS(rp)
PQX7K_REG_GROUP_SLOTS(sc)
PQX7K_REG_GROUP_SLOTS(lc)
PQX7K_REG_GROUP_SLOTS(fc)
#undef PQX7K_REG_GROUP_SLOTS

/* ---- POST-code decoding (slot 9) ------------------------------------------------------------ */

int pqx7k_hal_rp_send_post_code_to_fsm(swd_card_info_t *card, uint32_t code, char *errbuf, uint32_t size);
const char *postcode_get_error_string(uint32_t code);
uint32_t postcode_get_fault_tag(uint32_t code);

/* ---- Plug-in lists (slot 15) ---------------------------------------------------------------- */

/* Plug-in libraries outside the delivered files. Weak: a plug-in whose library is not in the
 * process has no init function, and the registry skips it. */
uint64_t ledmgr_plugin_init(swd_plugin_ctx_t *ctx) __attribute__((weak));
uint64_t slice_mgr_lib_init(swd_plugin_ctx_t *ctx) __attribute__((weak));
uint64_t sfe_swd_plugin_init(swd_plugin_ctx_t *ctx) __attribute__((weak));
uint64_t brenik_fan_swd_plugin_init(swd_plugin_ctx_t *ctx) __attribute__((weak));
uint64_t brenik_psu_swd_plugin_init(swd_plugin_ctx_t *ctx) __attribute__((weak));
uint64_t halvorn_fan_swd_plugin_init(swd_plugin_ctx_t *ctx) __attribute__((weak));
uint64_t halvorn_psu_swd_plugin_init(swd_plugin_ctx_t *ctx) __attribute__((weak));

void pqx7k_hal_rp_get_plugin_list(swd_plugin_entry_t **list, uint32_t *count);
void pqx7k_hal_lc_get_plugin_list(swd_plugin_entry_t **list, uint32_t *count);
void pqx7k_hal_fc_get_plugin_list(swd_plugin_entry_t **list, uint32_t *count);
void pqx7k_hal_sc_get_plugin_list(swd_plugin_entry_t **list, uint32_t *count);
void hybrid_vorra_hal_rp_plugin_list_init(swd_plugin_entry_t **list, uint32_t *count);
void hybrid_vorra_hal_lc_plugin_list_init(swd_plugin_entry_t **list, uint32_t *count);
extern swd_plugin_entry_t swd_vorra_rp_plugin_list[];
extern uint32_t swd_vorra_rp_plugin_list_entries_cnt;
extern swd_plugin_entry_t swd_vorra_lc_plugin_list[];
extern uint32_t swd_vorra_lc_plugin_list_entries_cnt;

/* The control block the hybrid line-card build hands the shared line-card functions. */
extern swd_cb_t *hal_swd_cb;

/* Trace buffers of the card operations, opened by the build that carries them (a handle left NULL
 * takes no lines). The hybrid builds open those of their shared library. */
typedef struct pqx7k_card_ops_traces {
    vtrace_hdl_t rp, rp_trz_info, rp_trz_err; /* route-processor operations, trust-anchor transport */
    vtrace_hdl_t sc;                          /* system-controller operations */
    vtrace_hdl_t lc, lc_isr, lc_trz_info, lc_trz_err;
    vtrace_hdl_t fc, fc_isr;
} pqx7k_card_ops_traces_t;
extern pqx7k_card_ops_traces_t pqx7k_card_ops_traces;
/* Opens one buffer under parent unless already open; a failure leaves the handle NULL. */
void pqx7k_card_ops_open_trace(vtrace_hdl_t *h, const char *name, uint32_t size, uint32_t points,
                               const char *build_id, vtrace_hdl_t parent);

#ifdef __cplusplus
}

namespace pqx7k::ops {

// The formatted reason into buf; nothing when buf is NULL or size 0.
void reason(char *buf, uint32_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Which build's copy of an operation runs: the shared library's (hybrid builds) or the modular
// route-processor build's.
enum class Variant { shared, rp_build };


int post_code_to_fsm(Variant v, swd_card_info_t *card, uint32_t code, char *errbuf, uint32_t size);
const char *post_error_string(Variant v, uint32_t code);
uint32_t post_fault_tag(uint32_t code);

} // namespace pqx7k::ops
#endif

/* Arbitration, peer and shutdown operations of the card pairs; the system controller's operations. */
#include "pqx7k_sup_ops.h"

#endif
