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
 * ("resets"), serial-PROM page reads ("sprom"), the EEPROM counts below; 0 for unknown names. */
uint32_t swd_sim_trz_count(const char *view, const char *chip, const char *what);
/* The card chip's user EEPROM behind its byte pipe: word_mode 1 word mode, 0 byte-stream, -1 as
 * it is; short_at N makes the Nth pipe transfer from now move one byte fewer (0: none). Counts
 * ("eeprom_writes", "eeprom_reads", "eeprom_bad" checksums, "eeprom_setups" of word mode,
 * "eeprom_transfers") through swd_sim_trz_count of chip "card". */
int swd_sim_trz_eeprom_script(const char *view, int word_mode, uint32_t short_at);
/* Copies len EEPROM bytes from addr (0..13311). */
int swd_sim_trz_eeprom_peek(const char *view, uint32_t addr, uint8_t *buf, uint32_t len);
/* The trust-anchor FPGA's flash behind the card chip's eSPI mailbox: the next open_fail mailbox
 * opens are refused; every authentication answers the FPGA and firmware statuses given (both 0:
 * accepted, and the image bitstream received becomes the flash's image region); the refuse_at-th
 * request of op refuse_op (TRZ_ESPI_*, trz_wire.h) from now is refused (0: none). Counts through
 * swd_sim_trz_count of chip "card": espi_opens, espi_reads, espi_writes, espi_auths,
 * espi_refused, espi_commits, espi_chunks0 and espi_chunks1 (bitstream chunks per destination). */
int swd_sim_trz_espi_script(const char *view, uint32_t open_fail, uint8_t auth_fpga, uint8_t auth_fw,
                            uint32_t refuse_op, uint32_t refuse_at);
/* Copies len bytes of the eSPI flash from addr (any process: the view's file); ENOENT before the
 * flash was first reached. */
int swd_sim_trz_espi_peek(const char *view, uint32_t addr, uint8_t *buf, uint32_t len);
/* The bitstream destination dest (0 image, 1 firmware) received since its last start at address
 * 0: its size, and its first len bytes into buf (when given). */
uint32_t swd_sim_trz_espi_bitstream(const char *view, uint32_t dest, uint8_t *buf, uint32_t len);
/* Forgets the view's chips: the next access makes them again from the view's settings. */
void swd_sim_trz_forget(const char *view);

#ifdef __cplusplus
}
#endif
#endif
