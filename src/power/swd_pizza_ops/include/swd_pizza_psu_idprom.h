/*
 * Power-supply IDPROM read on the fixed-chassis boards: the board comes from I/O FPGA register
 * 0x4, which picks the bus master, EEPROM address, chunk size and offset width of the supply.
 */
#ifndef SWD_PIZZA_PSU_IDPROM_H
#define SWD_PIZZA_PSU_IDPROM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* length bytes of supply psu's image into out: 0, 22 (refused, before any EEPROM traffic) or the
 * failing chunk's code; a reason in err. */
int swd_read_psu_idprom_v2(uint32_t psu, uint8_t *out, uint32_t length, char *err, uint32_t err_len);

#ifdef __cplusplus
}
#endif
#endif
