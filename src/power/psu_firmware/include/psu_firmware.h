/*
 * Power-supply firmware: version reads and upgrades of the fixed-chassis power supplies over
 * PMBus, dispatched by a vendor/protocol code. Results are 0 or a code, with one reason line in
 * the caller's error buffer (truncated to its length).
 *
 * Firmware files are outside input: every upgrade stages its file in a directory of its own
 * (mode 0700, random name, removed afterwards), archives are read in-process and only plain
 * regular members are taken from them.
 */
#ifndef PSU_FIRMWARE_H
#define PSU_FIRMWARE_H

#include <pthread.h>
#include <stdint.h>

#include "pmbus_bus.h"
#include "psu_fw_image.h"
#include "vtrace.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Vendor/protocol codes. */
typedef enum {
    PSU_FW_BEL_2RU = 1,
    PSU_FW_BEL_1RU = 2,
    PSU_FW_RESERVED = 4,
    PSU_FW_FLEX = 5,
    PSU_FW_LITEON_LARGE = 6,
    PSU_FW_LITEON_SMALL = 7,
    PSU_FW_DELTA = 8,
    PSU_FW_SONY = 11,
    PSU_FW_LITEON_1RU_A = 13,
    PSU_FW_LITEON_1RU_B = 14,
} psu_fw_vendor_t;

#define PSU_FW_MAX_PSU 4
#define PSU_FW_WINDOW_MAX 19

/* Progress: (PSU index, device id, percent), called on the upgrading thread. */
typedef void (*psu_fw_progress_fn)(int psu, int dev_id, int percent);

/* One mutex per PSU index, created on first use and shared with the plug-in that defines the
 * same cells. */
extern pthread_mutex_t *lock_pem_0;
extern pthread_mutex_t *lock_pem_1;
extern pthread_mutex_t *lock_pem_2;
extern pthread_mutex_t *lock_pem_3;
/* The cell of a PSU index, created under the library's once-guard on first use; NULL for an
 * index outside 0..3 or without memory. */
pthread_mutex_t *psu_fw_pem_lock(int psu);
extern vtrace_hdl_t psu_fw_lib_vtrace;
extern const uint8_t crc8_table[256];
extern const uint8_t crc8_table_lit[256];

/* ---- Interface and dispatch ------------------------------------------------------------------ */
int psu_get_fw_ver(int psu, int vendor, uint32_t *version, char *err, uint32_t err_len);
int psu_upgrade_fw(int psu, unsigned vendor, int dev_id, const char *path, psu_fw_progress_fn *progress, char *err,
                   uint32_t err_len);
/* Fills dev and win (room for PSU_FW_WINDOW_MAX entries, the unused ones 0) for a PSU; with
 * power_check first requires enough powered PSUs. 0, 1 (too few powered) or -1. */
int check_fill_ctrl_data_reg(pmbio_dev_t *dev, int psu, uint32_t *win, char *err, uint32_t err_len, int power_check);
/* Reads back the register of dev->command: type 5 a one-register block read, types 6 and 7 a
 * single read; the first byte read must equal expected under mask. 0, -1 or the read's code. */
int psu_verify_cmd_status(pmbio_dev_t *dev, const uint32_t *win, uint32_t expected, uint32_t mask, int type, char *err,
                          uint32_t err_len);
int get_vendor_sn_pwr_psu(int psu, char *err, uint32_t err_len, uint8_t *out, uint8_t nwin);
int swd_read_fantray_idprom_ow(pmbio_dev_t *dev, uint8_t *buf, int len, char *err, uint32_t err_len);
void psu_fw_library_vtrace_init(struct levm *conf, vtrace_hdl_t parent);

/* Version reads (window registers, their count, version out). */
int psu_get_bel_2ru_fw_ver(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t *version, char *err, uint32_t err_len);
int psu_get_bel_1ru_fw_ver(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t *version, char *err, uint32_t err_len);
int psu_get_flex_fw_ver(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t *version, char *err, uint32_t err_len);
int psu_get_liteon_fw_ver(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t *version, char *err, uint32_t err_len);
int psu_get_delta_fw_ver(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t *version, char *err, uint32_t err_len);
int psu_get_sony_fw_ver(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t *version, char *err, uint32_t err_len);
int psu_get_liteon_1ru_fw_ver(pmbio_dev_t *dev, const uint32_t *win, uint8_t nwin, uint32_t *version, char *err,
                              uint32_t err_len);

/* ---- Protocols --------------------------------------------------------------------------------- */
int psu_upgrade_fw_bel_2ru(int psu, const char *path, psu_fw_progress_fn *progress, char *err, uint32_t err_len);
int psu_upgrade_fw_bel_1ru(void);
int psu_upgrade_fw_flex(int psu, const char *path, psu_fw_progress_fn *progress, char *err, uint32_t err_len);
int psu_upgrade_liteon_fw(int psu, const char *path, psu_fw_progress_fn *progress, int large, char *err, uint32_t err_len);
int psu_upgrade_sony_fw(int psu, int dev_id, const char *path, psu_fw_progress_fn *progress, uint8_t ac_psu, char *err,
                        uint32_t err_len);
int psu_upgrade_liteon_1ru_fw(int psu, int dev_id, const char *path, psu_fw_progress_fn *progress, uint8_t variant,
                              char *err, uint32_t err_len);
int transfer_upgrade_data_to_mcu(pmbio_dev_t *dev, const uint32_t *win, int psu, int dev_id, psu_fw_progress_fn *progress,
                                 const uint8_t *image, unsigned size, char *err, uint32_t err_len);
int transfer_upgrade_data_to_mcu_lt(pmbio_dev_t *dev, const uint32_t *win, int psu, int dev_id,
                                    psu_fw_progress_fn *progress, const uint8_t *image, unsigned size, char *err,
                                    uint32_t err_len);
uint8_t check_crc16_full_data(pmbio_dev_t *dev, const uint32_t *win, int dev_id, const uint8_t *image, int size, char *err,
                              uint32_t err_len);
uint8_t check_crc16_full_data_lit(pmbio_dev_t *dev, const uint32_t *win, int dev_id, const uint8_t *image, int size,
                                  char *err, uint32_t err_len);
/* CRC-16/ARC; an empty input gives 0xFFFF. */
uint32_t calc_crc16(const uint8_t *data, uint32_t len);
uint32_t calc_crc16_lit(const uint8_t *data, uint32_t len);
/* CRC-8/SMBUS, continuing from crc. */
uint8_t cal_pec(uint8_t crc, uint32_t len, const uint8_t *data);
uint8_t cal_pec_lit(uint8_t crc, uint32_t len, const uint8_t *data);

/* Parent directory of the upgrades' private staging directories (default: TMPDIR, else /tmp).
 * NULL restores the default. */
void psu_fw_set_stage_base(const char *dir);

#ifdef __cplusplus
}
#endif
#endif
