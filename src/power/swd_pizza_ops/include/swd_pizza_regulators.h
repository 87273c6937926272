/*
 * Regulators of the fixed-family boards: IR35xx version read-out, configuration upgrade into OTP,
 * paged register access and the switching-ASIC MAC start-up fix; TPS40xxx read-out and the
 * TPS40422 configuration upgrade. Operator context: progress goes to stdout, a reason to err.
 *
 * Results: 0, 22 (bad argument), 1 (wrong board, unreadable or malformed configuration, a row that
 * failed or read back different), or the failing transfer's code.
 */
#ifndef SWD_PIZZA_REGULATORS_H
#define SWD_PIZZA_REGULATORS_H

#include <stddef.h>
#include <stdint.h>

#include "pmbus_bus.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IR_CFG_MAX_RECORDS 200
#define IR_CFG_MAX_LINE 256

typedef struct ir_cfg_line {
    uint32_t type, reg, value, mask;
} ir_cfg_line_t;

typedef struct ir_regulator {
    const char *name;
    uint32_t ver_reg;
    uint8_t iofpga_inst;
    uint32_t dlen;
    uint32_t dev_add;
    uint32_t dev_data_reg;
    uint32_t dev_ctrl_reg;
} ir_regulator_t;

extern const ir_regulator_t ir_regulator_table[20];

/* Parses a configuration text of len bytes. 0 with *count records and *id_index the identity record;
 * 1 with a reason naming the line for a malformed line or more than IR_CFG_MAX_RECORDS records. */
int ir_parse_config(const char *text, size_t len, ir_cfg_line_t *out, uint32_t *count, uint32_t *id_index,
                    char *err, uint32_t err_len);

int read_ir_fw(char *err, uint32_t err_len, uint32_t board_id);
int upgrade_ir(const char *path, char *err, uint32_t err_len, int kind, uint32_t board_id);
int upgrade_ir_device(const char *path, char *err, uint32_t err_len, const ir_regulator_t *row);

int get_ir_35xx_page_get_value(pmbio_dev_t *dev, uint32_t base, uint32_t reg, uint32_t *value, char *err,
                               uint32_t err_len);
int get_ir_35xx_page_set_value(pmbio_dev_t *dev, uint32_t base, uint32_t reg, uint32_t value, char *err,
                               uint32_t err_len);
int asic_mac_plus_startup_fix(int kind, char *err, uint32_t err_len);

/* ---- TPS40xxx ---------------------------------------------------------------------------- */
#define TPS_CFG_MAX_RECORDS 200

typedef struct tps_cfg_line {
    uint32_t byte_count, reg, data, page;
} tps_cfg_line_t;

typedef struct tps_reg {
    const char *name;
    uint32_t reg;
    uint8_t iofpga_inst;
    uint32_t dlen;
    uint32_t dev_add;
    uint32_t dev_data_reg;
    uint32_t dev_ctrl_reg;
    int on_channel1;
} tps_reg_t;

extern const ir_regulator_t tps_version_table[15];
extern const tps_reg_t tps40422_reg_table[8];

/* As ir_parse_config: byte count 4 carries a record; other four-field lines are ignored records. */
int tps_parse_config(const char *text, size_t len, tps_cfg_line_t *out, uint32_t *count, char *err, uint32_t err_len);
const tps_reg_t *tps_find_register(uint32_t reg, uint32_t dev_add);
int read_tps_fw(char *err, uint32_t err_len, uint32_t board_id);
int read_tps_device_daxel_fmly(char *err, uint32_t err_len);
/* Mismatches of the records on both devices, each read on its record's page. */
int check_tps_fw_state(const tps_cfg_line_t *recs, uint32_t count);
int program_tps_device(const tps_cfg_line_t *recs, uint32_t count, char *err, uint32_t err_len);
int upgrade_tps_device(const char *path, char *err, uint32_t err_len, int unused, uint32_t board_id);

#ifdef __cplusplus
}
#endif
#endif
