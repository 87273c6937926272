/*
 * Line-card and fabric-card operations: interrupt enabling, the 100 ms polling pass over power
 * domain 2, the host's event register (LC) and the ejector (FC), POST codes to the system
 * controller, the shutting-down handler, the daughter-board IDPROM and the secure-JTAG flag.
 *
 * The LC operations are written once (swd_hal_ops_lc) and carried by the LC build and by the
 * hybrid builds' shared library; the two copies differ in the host-event wait and the daughter-
 * board road of boards 27066/27067, so those two take the build (pqx7k::lcops::Build) and each
 * library's entry point passes its own. The FC operations are the FC build's only.
 * Trace lines go to pqx7k_card_ops_traces (lc, lc_isr, fc, fc_isr); the control block is hal_swd_cb.
 */
#ifndef LCFC_OPS_H
#define LCFC_OPS_H

#include <stdint.h>

#include "iofpga_hal_vft.h"
#include "pqx7k_card_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The builds' own I/O FPGA tables, bound by their binding; the polling reads device counts there. */
extern iofpga_hal_vft_t *pqx7k_hal_lc_iofpga_hal;
extern iofpga_hal_vft_t *pqx7k_hal_fc_iofpga_hal;

/* ---- Line card ------------------------------------------------------------------------------ */
int pqx7k_hal_lc_enable_interrupt(swd_card_info_t *card, int instance, char *errbuf, uint32_t size);   /* 1 */
int pqx7k_hal_lc_send_post_code_to_sc(uint32_t code, char *errbuf, uint32_t size);                    /* 10 */
int pqx7k_hal_lc_card_shutting_down_hdlr(swd_card_info_t *card, char *errbuf, uint32_t size);         /* 18 */
void pqx7k_hal_lc_interrupt_polling(swd_card_info_t *card);                                           /* 21 */
int pqx7k_hal_lc_get_card_db_idprom(char *errbuf, uint32_t size, swd_card_info_t *card,
                                    int32_t *security_type);                                          /* 30 */
/* The ejector timer is armed once per process; tests start over. */
void pqx7k_hal_lc_reset_poll_state(void);

/* ---- Fabric card ---------------------------------------------------------------------------- */
int pqx7k_hal_fc_enable_interrupts(swd_card_info_t *card, int instance, char *errbuf, uint32_t size); /* 1 */
int pqx7k_hal_fc_send_post_code_to_sc(uint32_t code, char *errbuf, uint32_t size);                  /* 10 */
int pqx7k_hal_fc_card_shutting_down_hdlr(swd_card_info_t *card, char *errbuf, uint32_t size);       /* 18 */
void pqx7k_hal_fc_interrupt_polling(swd_card_info_t *card);                                         /* 21 */
int pqx7k_hal_fc_get_card_db_idprom(char *errbuf, uint32_t size, swd_card_info_t *card,
                                    int32_t *security_type);                                        /* 30 */
uint8_t pqx7k_hal_fc_get_fc_sjtag_flag(swd_card_info_t *card);                                      /* 61 */

#ifdef __cplusplus
}

namespace pqx7k::lcops {

// Whose copy of a line-card operation runs: the hybrid builds' shared library or the LC build.
enum class Build { shared, lc };

void interrupt_polling(Build b, swd_card_info_t *card);
int get_card_db_idprom(Build b, char *errbuf, uint32_t size, swd_card_info_t *card, int32_t *security_type);

} // namespace pqx7k::lcops
#endif

#endif
