/*
 * Power sequencers of the vorra cards: ADM1166 firmware identity and EEPROM programming from an
 * Intel-HEX file, ADM1266 status. Operator context: console and syslog.
 *
 * The file is read once and checked whole before the part is touched: data lines of exactly 16
 * bytes (43 characters), the first 32-byte aligned, each next one 16 above; a skipped region
 * 0xF8A0..0xF8FF (by numeric address) is neither erased nor written.
 */
#ifndef SEQFW_UPGRADE_H
#define SEQFW_UPGRADE_H

#include <stddef.h>
#include <stdint.h>

#include "pmbus_bus.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ADM_MAX_LINES 4096

typedef struct adm_hex_line {
    uint32_t addr;
    uint8_t data[16];
    uint32_t line_no; /* in the file, the first line 1 */
    uint8_t skip;     /* inside the region the upgrade never touches */
} adm_hex_line_t;

/* Parses the text of a sequencer file. 0 with *count lines, or 22 with the reason (naming the line). */
int adm_parse_hex(const char *text, size_t len, adm_hex_line_t *out, uint32_t max, uint32_t *count, char *err,
                  uint32_t err_len);

int adm_get_fw_ver(char *err, uint32_t err_len, int dev_type, uint32_t board_id);
/* 0, or 22 with the reason; byte writes that failed or read back different fail the upgrade. */
int adm_set_fw(int dev_type, const char *path, char *err, uint32_t err_len, uint32_t board_id);
int get_adm_file_integrity(const char *path);
uint8_t adm_eprom_check_addr(const char *line);
int adm_eprom_erase(const char *path, char *err, uint32_t err_len, pmbio_dev_t dev);
int adm_eprom_write(const char *path, char *err, uint32_t err_len, pmbio_dev_t dev);
int read_adm1166(char *err, uint32_t err_len, pmbio_dev_t dev);
int read_adm1266(char *err, uint32_t err_len, pmbio_dev_t dev);

#ifdef __cplusplus
}
#endif
#endif
