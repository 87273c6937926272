/*
 * The fixed-chassis family's hardware-abstraction build (libslotwarden_hal_halvorn_misc): one
 * complete static table of its own (the table type is swd_hal.h's), the board types of the
 * family, card initialisation, identification, the MAC block, the trust-anchor chip and the flash
 * layout. C linkage throughout: the build is a C-linkage shared object.
 */
#ifndef HALVORN_HAL_H
#define HALVORN_HAL_H

#include <stdint.h>

#include "swd_hal.h"
#include "swd_plugin.h"
#include "ysm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the C interface through which the daemon's common code reaches the fixed-chassis build:
   the functions placed in its static table, with the slot number after each, and the data exported
   beside them. Many slots take the card record, return an int status and put the reason for a
   failure in the caller's errbuf of the given size. Some slots work in pairs through shared state,
   as when the chassis PID check (35) leaves a request that the timer slot (41) hands out. Library
   types are only forward-declared, so including this header does not pull in their definitions. */
struct vtrace_ring;
struct bootldr_version_pattern;

/* ---- Trace buffers, timer request, syslog records (exported) -------------------------------- */

extern struct vtrace_ring *swd_halvorn_vtrace_main;   /* "swd_hal_main" */
/* The ring behind trace_idprom(), where the identification slots record successes as well as
   failures. */
extern struct vtrace_ring *swd_halvorn_vtrace_idprom; /* "swd_hal_idprom" */
extern struct vtrace_ring *swd_halvorn_vtrace_vdui;   /* "swd_hal_vdui" */
/* The ring behind trace_isr(). */
extern struct vtrace_ring *swd_halvorn_vtrace_isr;    /* "swd_hal_isr" */
/* The ring behind trace_mgbl(). */
extern struct vtrace_ring *swd_halvorn_vtrace_mgbl;   /* "swd_hal_mgbl" */

/* Size of one field of chassis_timer_arg, including the terminating zero, so at most 18 characters
   of a PID fit. It is also the offset of the second field: the PID read starts at byte 0, the
   expected one at byte 19, 38 bytes in all. Whoever formats the buffer depends on this layout. */
#define HALVORN_PID_FIELD 19u
/* The invalid-chassis-PID timer's request (slot 41): set once, never cleared. */
extern uint8_t start_chassis_pid_timer;
/* PID read, then PID expected: 19 characters each, terminated by this build (see README). */
extern char chassis_timer_arg[2 * HALVORN_PID_FIELD];

/* These accessors return pointers to const message records, so callers may pass a record on but
   not change it. */
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_chassis_idprom_read_fail_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_cpu_interrupt_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_iofpga_board_shut_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_iofpga_ext_alarm_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_iofpga_green_mode_pwr_updt_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_iofpga_interrupt_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_iofpga_pwr_glitch_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_local_card_idprom_read_fail_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_seu_error_getfn(void);

/* ---- Table slots ---------------------------------------------------------------------------- */

int halvorn_hal_init_card(swd_card_info_t *card);                                           /* 0 */
/* inst is an I/O FPGA instance, 0 for the CPU board, 1 for the base and 2 for the mezzanine. The
   work differs by system size and goes through the enable entry of halvorn::irq::Ops. */
int halvorn_hal_enable_interrupts(swd_card_info_t *card, uint32_t inst, char *errbuf, uint32_t size); /* 1 */
/* Corresponds to the loop entry of Ops, which returns only when the loop ends, so the caller
   should give each instance a thread of its own. */
int halvorn_hal_board_interrupt_handler(swd_card_info_t *card, uint32_t inst, char *errbuf, uint32_t size); /* 2 */
int halvorn_hal_init_rack_db(swd_rack_db_t *db);                                             /* 3 */
int halvorn_hal_init_hw_arb(swd_card_info_t *card, swd_cb_t *cb, char *errbuf, uint32_t size); /* 4 */
int halvorn_hal_get_card_presence_map(swd_card_info_t *card, uint32_t *map, char *errbuf, uint32_t size); /* 6 */
int halvorn_hal_check_fpga_primary_image(swd_card_info_t *card, uint8_t instance, uint8_t *invalid, char *errbuf,
                                         uint32_t size);                                     /* 11 */
int halvorn_hal_check_bootldr_primary_image(swd_card_info_t *card, uint8_t *invalid, char *errbuf,
                                            uint32_t size);                                  /* 12 */
char *halvorn_hal_get_bootldr_info_str(uint32_t version, uint32_t card_flags, char *buf, uint32_t size); /* 13 */
int halvorn_hal_process_bp_mac_addr_blk(const uint8_t *base_mac, int mac_count, const char *serial,
                                        swd_chassis_info_t *chassis, char *errbuf, uint32_t size); /* 14 */
void halvorn_hal_get_plugin_list(swd_plugin_entry_t **list, uint32_t *count);                /* 15 */
int halvorn_hal_card_shutting_down_hdlr(swd_card_info_t *card, char *errbuf, uint32_t size); /* 18 */
int halvorn_hal_get_peer_slot(uint32_t slot, uint32_t *peer);                                /* 19 */
int halvorn_hal_chk_peer_presence(uint8_t *present, char *errbuf, uint32_t size);            /* 20 */
/* Runs a single polling round through the poll entry of Ops; repeating it is up to the caller. */
int halvorn_hal_interrupt_polling(swd_card_info_t *card);                                    /* 21 */

/* The register groups are declared without a bound, so sizeof cannot be applied to them outside
   the source that defines them. */
extern const swd_iofpga_reg_name_t iofpga_fpga_cpu_register_group[];
extern const swd_iofpga_reg_name_t iofpga_fpga_scratch_register_group_halvorn[];
/* Card control, interrupt and device-access registers have separate _halvorn and _daxel lists,
   while the CPU and scratch groups have one each. A register common to both has to be kept in both
   lists. */
extern const swd_iofpga_reg_name_t iofpga_fpga_card_ctrl_register_group_halvorn[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_ctrl_register_group_daxel[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_interrupt_register_group_halvorn[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_interrupt_register_group_daxel[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_dev_acc_group_halvorn[];
extern const swd_iofpga_reg_name_t iofpga_fpga_card_dev_acc_group_daxel[];
/* Slots 22 to 26 share this form: the list comes back through out as a pointer to const entries,
   and the return value is a separate int. */
int halvorn_hal_get_iofpga_reg_card_specific(const swd_iofpga_reg_name_t **out, swd_card_info_t *card);  /* 22 */
int halvorn_hal_get_iofpga_reg_card_ctrl(const swd_iofpga_reg_name_t **out, swd_card_info_t *card);      /* 23 */
int halvorn_hal_get_iofpga_reg_card_interrupt(const swd_iofpga_reg_name_t **out, swd_card_info_t *card); /* 24 */
int halvorn_hal_get_iofpga_reg_card_scratch(const swd_iofpga_reg_name_t **out, swd_card_info_t *card);   /* 25 */
int halvorn_hal_get_iofpga_reg_card_dev_acc(const swd_iofpga_reg_name_t **out, swd_card_info_t *card);   /* 26 */

/* SPI-flash map entry (the modular family's type, one layout for both families). */
typedef struct spiflash_map_entry spiflash_map_entry_t;
/* The entry type is incomplete here, so code that indexes the map or reads a field must include
   its full definition. */
const spiflash_map_entry_t *halvorn_hal_get_spiflash_map(uint32_t card_type, uint32_t board_type, uint32_t kind,
                                                         uint32_t *entries, uint8_t *is_signed,
                                                         uint32_t *fpd_count);              /* 27 */
uint32_t halvorn_hal_get_spmap_type(uint32_t dev_type);                                      /* 28 */
/* The image goes into card->raw_idprom rather than to a caller's buffer. security may be NULL;
   otherwise it is set to 2 (unsecured) even when the read fails. The reserved argument is ignored. */
int halvorn_hal_get_card_idprom(char *errbuf, uint32_t size, uint8_t reserved, swd_card_info_t *card,
                                int32_t *security);                                          /* 29 */
/* Only for 2RU board types; others get EINVAL. The image lands in card->db_raw_idprom, and
   db_idprom_read tells later readers whether that read succeeded. */
int halvorn_hal_get_card_db_idprom(char *errbuf, uint32_t size, swd_card_info_t *card, int32_t *security); /* 30 */
/* image must have room for SWD_IDPROM_SIZE bytes. On success *security is 1 for a secured image or
   2 for the unsecured fallback; on failure it is left alone, so check the result first. rp_slot
   and flags are ignored. The call can sleep for several seconds while the chip is reset, so keep
   it off paths that must answer quickly. */
int halvorn_hal_get_chassis_idprom(char *errbuf, uint32_t size, uint8_t *image, uint8_t rp_slot, uint8_t flags,
                                   int32_t *security);                                       /* 31 */
/* Returns no verdict: a mismatch shows only as the timer request and in the trace. rec->pid must
   be a terminated string because it is compared with strcmp. chassis is not used. */
void halvorn_hal_check_chassis_idprom(dc_idprom_info_t *rec, swd_chassis_info_t *chassis);  /* 35 */
int halvorn_hal_init_bootldr_flash(swd_card_info_t *card);                                   /* 36 */
const uint32_t *halvorn_hal_get_upgradable_list(uint32_t *count, uint32_t board_type);      /* 40 */
/* Returns 1 and sets *arg only for timer 1 once a PID mismatch has been recorded; otherwise it
   returns 0 and leaves *arg untouched. arg may be NULL. */
uint8_t halvorn_hal_start_a_timer(uint32_t timer_id, void **arg);                            /* 41 */
uint32_t halvorn_hal_get_flash_bp_type(uint32_t board_type, uint32_t dev_type, char *errbuf, uint32_t size); /* 42 */
/* Slots 44 and 45 use the same structure, so a caller can read the settings, change one field and
   write them back. */
int halvorn_hal_get_bootup_fault_injection_cfg(swd_card_info_t *card, swd_bootup_fault_inj_cfg_t *cfg, char *errbuf,
                                               uint32_t size);                               /* 44 */
int halvorn_hal_set_bootup_fault_injection_cfg(swd_card_info_t *card, swd_bootup_fault_inj_cfg_t *cfg, char *errbuf,
                                               uint32_t size);                               /* 45 */
/* size is a signed int here, unlike the uint32_t sizes of the other text slots, so take care when
   passing an unsigned length. */
char *halvorn_hal_decode_reset_reason(uint32_t card_type, uint32_t reasons, char *buf, int size); /* 46 */
uint8_t halvorn_hal_flash_wp_by_dip_switch(void);                                            /* 47 */
void halvorn_hal_iofpga_get_version(uint32_t version, uint16_t *major, uint16_t *minor);     /* 48 */
uint8_t halvorn_hal_auto_fpd_upgrade_on_reload(void);                                        /* 49 */
uint8_t halvorn_hal_unlock_me_region(uint32_t board_type, uint32_t dev_type, uint32_t me_version, char *buf,
                                     uint32_t size, uint8_t unlock, uint8_t force);          /* 50 */
uint8_t halvorn_hal_skip_me_region(uint32_t board_type, uint32_t dev_type, uint32_t me_version, uint8_t skip,
                                   uint32_t *start, uint32_t *end, uint8_t force);           /* 51 */
uint8_t halvorn_hal_controller_fw_supported(void);                                           /* 52 */
/* Returns 0 even when an adjustment fails; the trace holds the detail. */
int halvorn_hal_asic_mac_startup_fix(uint32_t board_type);                                   /* 56 */
/* A NULL card means the local card here, whereas slots 58 and 59 answer it with EINVAL. Returns
   about two seconds after a successful reset, when the chip may be used again. */
int halvorn_hal_trz_reset_device(char *errbuf, uint32_t size, swd_card_info_t *card);        /* 57 */
/* This slot has no errbuf, so the return code is the only account of a failure. */
int halvorn_hal_trz_platform_read(uint32_t a, uint32_t b, swd_card_info_t *card, uint8_t *buf, uint16_t len,
                                  uint16_t *extra);                                          /* 58 */
/* Slot 59's first two arguments are not used (the modular builds' positions). */
int halvorn_hal_trz_platform_write(char *errbuf, uint32_t size, swd_card_info_t *card, const uint8_t *buf,
                                   uint16_t len);                                            /* 59 */
/* The value belongs to the group column of the family's board table. */
int halvorn_hal_get_group_type(uint32_t board_type);                                         /* 62 */

/* ---- Sensors (slots 16, 17, 37, 38, 43) and the chip drivers' bus call-outs ------------------- */
struct swd_sensor_ctx;
/* Declared so that the two bus call-outs below can take a pointer to it; their callers need the
   bus library's header to fill one in. */
struct pmbio_dev;
/* 0 with *value; 22 (NULL, wrong card type, a description this build cannot scale), 1 (no device
 * objects, unknown model, no object of the model), 2 (write-only model) or the driver's status. */
int halvorn_hal_get_sensor_value(struct swd_sensor_ctx *r, uint32_t card_type, swd_cb_t *cb, uint32_t *value); /* 16 */
/* op 1 up, 2 down, 3 nominal; pct 1..8. 0, 22, the ROV conversion's refusal (1..4), 1 or the driver's result. */
int halvorn_hal_set_sensor_value(struct swd_sensor_ctx *r, uint32_t card_type, int op, swd_cb_t *cb, int pct); /* 17 */
/* The table is handed out as an untyped pointer, so the compiler cannot check that the caller
   casts it to the matching type. */
void halvorn_hal_get_common_callout_vft(const void **out);                                    /* 37 */
uint8_t halvorn_hal_sensor_supported(const char *name, int index);                            /* 38 */
int halvorn_hal_get_vmarg_config(swd_card_info_t *card, uint32_t *config, char *errbuf, uint32_t size); /* 43 */
int halvorn_pmbio_read(struct pmbio_dev *dev, char *errbuf, uint32_t size);
int halvorn_pmbio_write(struct pmbio_dev *dev, char *errbuf, uint32_t size);

/* ---- Flash helpers (exported) --------------------------------------------------------------- */

const struct bootldr_version_pattern *halvorn_hal_get_bootldr_ver_info(uint32_t board_type);
uint32_t halvorn_hal_get_bootldr_size(void);
uint32_t halvorn_hal_get_iofpga_spi_base(void);
uint32_t halvorn_hal_get_iofpga_inst(uint32_t dev_type);
/* Takes a flash kind and gives a device type, whereas halvorn_hal_get_iofpga_inst takes a device
   type. All are plain uint32_t, so the compiler does not catch a mix-up. */
uint32_t halvorn_hal_get_iofpga_dev_type(uint32_t flash_kind);

#ifdef __cplusplus
}
#endif
#endif
