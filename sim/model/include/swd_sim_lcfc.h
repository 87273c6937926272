/*
 * Line-card and fabric-card registers of the simulated chassis: the host's event register, the
 * board status of power domain 2, the CPU error latch, the ejector (switch, power-down timer and,
 * on fabric cards, its interrupt bit). The ejector switch and what
 * the cards did live in the card view's "lcfc.state", shared by every process of the card; the
 * registers live in the card's window.
 */
#ifndef SWD_SIM_LCFC_H
#define SWD_SIM_LCFC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SWD_SIM_LCFC_STATE_FILE "lcfc.state"

/* Checks one scenario card word "lcfc.KEY=VALUE" (without the prefix): host_event, board_status,
 * cpu_error (numbers), ejector (open|closed), ejector_tick_ms (1..60000). 0, or EINVAL with why. */
int swd_sim_lcfc_check_setting(const char *key, const char *value, char *why, size_t why_size);

/* Changes a line or fabric card of a view now:
 *   host_event N        the host's event register (0x18) := N
 *   board_status V      board status (0x304) := V
 *   pd2_error CODE      power domain 2 lost with CODE: 0x304 bit 19 cleared, low byte := CODE
 *   cpu_error BITS      BITS latched into the CPU error register (0x340)
 *   ejector open|close  the ejector switch; opening sets the ejector interrupt (0x100 bit 8) of a
 *                       fabric card
 * 0; EINVAL (bad key or value, why says), ENOENT (no card view), ENODEV (not a line or fabric
 * card), or the failing call's errno. */
int swd_sim_lcfc_fault(const char *view, const char *key, const char *value, char *why, size_t why_size);

typedef struct swd_sim_lcfc_status {
    uint32_t ejector_open;
    uint32_t powered_off;      /* the ejector power-down timer ran out: the card was switched off */
    uint32_t timer_value;      /* last value written to the ejector power-down timer (0x6C) */
    uint32_t ejector_intr_en;  /* card-controller requests enabling the ejector interrupt */
    uint32_t ejector_shut_en;  /* ... and the ejector shutdown */
} swd_sim_lcfc_status_t;
/* 0, ENOENT when the view has no state yet. */
int swd_sim_lcfc_status(const char *view, swd_sim_lcfc_status_t *out);

/* The card controller's ejector request (0x54B) of the card of view: 1 interrupt, 3 shutdown. 0 or EINVAL. */
int swd_sim_lcfc_cardctl_ejector(const char *view, uint32_t what);

#ifdef __cplusplus
}
#endif
#endif
