/*
 * The simulated trust-anchor chips of a card view (sim/model/trz_chip.cpp): what tests script and
 * read back in their own process. Chips: "card" (the card's own, address 0x70), "chassis70" and
 * "chassis71" (the chassis IDPROM chips behind a route processor), "db" (a fabric card's
 * daughter-card chip, 0x71). The settings of the view's "trz.*" keys are the starting point.
 */
#ifndef SWD_SIM_TRZ_H
#define SWD_SIM_TRZ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* fail: the next that many secured reads of the chip are refused; mute: it never acknowledges.
 * 0, or EINVAL for an unknown chip or a view without a card. */
int swd_sim_trz_script(const char *view, const char *chip, uint32_t fail, int mute);
/* Serial-PROM regions (bit per region) whose page reads fail from now on. */
int swd_sim_trz_sprom_fail(const char *view, uint32_t region_mask);
/* What the chip saw since the view's chips were made: secured reads asked ("secured"), resets
 * ("resets"), serial-PROM page reads ("sprom"); 0 for unknown names. */
uint32_t swd_sim_trz_count(const char *view, const char *chip, const char *what);
/* Forgets the view's chips: the next access makes them again from the view's settings. */
void swd_sim_trz_forget(const char *view);

#ifdef __cplusplus
}
#endif
#endif
