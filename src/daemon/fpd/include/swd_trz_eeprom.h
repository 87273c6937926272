/*
 * The trust-anchor chip's user EEPROM, read and written in framed commands over the chip's byte
 * pipe (qsc7_platform_write/_read). Exported by the daemon for components loaded into it.
 *
 * Open to these functions: 0x380..0x57F and 0x840..0x33FF, a request inside one window. Results:
 * 0; 2 (write) or 247 (read) the bus-mode probe failed; 14 zero length (write); 248 window or
 * length refused; 249 no data or buffer; 251 the chip gave fewer bytes than asked; 253 the chip
 * took fewer bytes than given. A call holds the descriptor's lock (the card's trust-anchor lock)
 * from the probe to its last chunk: its caller must not hold it.
 */
#ifndef SWD_TRZ_EEPROM_H
#define SWD_TRZ_EEPROM_H

#include <stdint.h>

#include "trz_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QSC7_EE_OK = 0,
    QSC7_EE_WRITE_PROBE = 2,
    QSC7_EE_ZERO_LENGTH = 14,
    QSC7_EE_READ_PROBE = 247,
    QSC7_EE_RANGE = 248,
    QSC7_EE_NULL = 249,
    QSC7_EE_SHORT_READ = 251,
    QSC7_EE_SHORT_WRITE = 253,
};

uint8_t qsc7_lib_scc_write_eeprom(trz_dev_desc_t *chip, const uint8_t *data, uint16_t length, uint16_t address);
uint8_t qsc7_lib_scc_read_eeprom(trz_dev_desc_t *chip, uint8_t *buffer, uint16_t length, uint16_t address);

#ifdef __cplusplus
}
#endif
#endif
