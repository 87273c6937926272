/*
 * Trust-anchor chip transport of the card builds (slots 57 to 60): over the I/O FPGA's I2C
 * controller on modular route processors and line cards, over the mailbox window on the hybrid
 * ones. The chip itself is driven by the trust-anchor library (trz_platform.h).
 */
#ifndef PQX7K_TRZ_OPS_H
#define PQX7K_TRZ_OPS_H

#include <stdint.h>

#include "swd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* I2C wiring: slots 57, 58, 59. */
int pqx7k_hal_rp_trz_reset_device(char *errbuf, uint32_t size, swd_card_info_t *card);
int pqx7k_hal_lc_trz_reset_device(char *errbuf, uint32_t size, swd_card_info_t *card);
int pqx7k_hal_rp_trz_platform_read(uint32_t a, uint32_t b, swd_card_info_t *card, uint8_t *buf, uint16_t len,
                                   uint16_t *got);
int pqx7k_hal_lc_trz_platform_read(uint32_t a, uint32_t b, swd_card_info_t *card, uint8_t *buf, uint16_t len,
                                   uint16_t *got);
int pqx7k_hal_rp_trz_platform_write(char *errbuf, uint32_t size, swd_card_info_t *card, const uint8_t *data,
                                    uint16_t len);
int pqx7k_hal_lc_trz_platform_write(char *errbuf, uint32_t size, swd_card_info_t *card, const uint8_t *data,
                                    uint16_t len);

/* Mailbox wiring: slots 57, 59, 60. Lengths beyond the mailbox (2048 bytes on the route
 * processor, 1792 on the line card) are refused with 22. */
int hybrid_vorra_hal_rp_trz_reset_device(char *errbuf, uint32_t size, swd_card_info_t *card);
int hybrid_vorra_hal_lc_trz_reset_device(char *errbuf, uint32_t size, swd_card_info_t *card);
int hybrid_vorra_hal_rp_trz_platform_write(char *errbuf, uint32_t size, swd_card_info_t *card, const uint8_t *data,
                                           uint16_t len);
int hybrid_vorra_hal_lc_trz_platform_write(char *errbuf, uint32_t size, swd_card_info_t *card, const uint8_t *data,
                                           uint16_t len);
/* 0; 1 when the chip answered fewer or more bytes than asked (*got says how many); 22; or the
 * library's code with *got 0. */
int hybrid_vorra_hal_rp_trz_mailbox_read(char *errbuf, uint32_t size, uint16_t wlen, const uint8_t *wdata,
                                         uint16_t rlen, uint8_t *rbuf, uint16_t *got);
int hybrid_vorra_hal_lc_trz_mailbox_read(char *errbuf, uint32_t size, uint16_t wlen, const uint8_t *wdata,
                                         uint16_t rlen, uint8_t *rbuf, uint16_t *got);

#ifdef __cplusplus
}
#endif
#endif
