/*
 * The modular family's common hardware-abstraction part: the two common operations tables that
 * every modular card build starts from (the table type is swd_hal.h's, one definition), card
 * initialisation and the reset-reason latch, reset-reason names, the SPI-flash layout, the PMBus
 * call-out table, the hardware-access lock, the card-control device and the boot-loader flash
 * set-up. C linkage throughout: the card builds are C-linkage shared objects.
 *
 * The daemon's records, trace handles and respawn count, the flash libraries and the bus library
 * are resolved in the daemon's process; entries of a library that is not loaded answer with an
 * error (traced) instead of failing the binding.
 */
#ifndef PQX7K_HAL_COMMON_H
#define PQX7K_HAL_COMMON_H

#include <stdint.h>

#include "swd_hal.h"
#include "swd_records.h"
#include "ysm.h"

#ifdef __cplusplus
extern "C" {
#endif

struct pmbio_dev;
struct vtrace_ring;

/* ---- Binding ------------------------------------------------------------------------------- */

void pqx7k_hal_common_init(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb);
void hybrid_hal_common_init(swd_hal_vft_t **out, uint8_t open_traces, swd_cb_t *cb);

extern struct vtrace_ring *pqx7k_hal_vtrace_main;   /* "swd_hal_main" */
extern struct vtrace_ring *pqx7k_hal_vtrace_idprom; /* "swd_hal_idprom" */
extern struct vtrace_ring *pqx7k_hal_vtrace_sensor; /* "swd_hal_sensor" */

/* Syslog records of the library (the card builds carry identical ones for the other five). */
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_bad_chassis_mac_addr_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_nmi_error_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_power_domain_2_failure_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_primary_bootloader_sb_fail_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_seu_error_getfn(void);
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_sjtag_failure_getfn(void);

/* ---- Card initialisation, rack fill, reset reasons, small slots ----------------------------- */

uint32_t pqx7k_card_type_of_slot(uint32_t slot);
int pqx7k_hal_init_card(swd_card_info_t *card);                      /* slot 0 */
int pqx7k_hal_init_rack_db(swd_rack_db_t *db);                       /* slot 3 */
char *pqx7k_hal_decode_reset_reasons(uint32_t card_type, uint32_t reasons, char *buf, int size); /* 46 */
int pqx7k_hal_set_card_capability(swd_card_info_t *card);            /* slot 39 */
int pqx7k_hal_get_vmarg_config(swd_card_info_t *card, uint32_t *config, char *errbuf, uint32_t size); /* 43 */
int pqx7k_hal_get_bootup_fault_injection_cfg(swd_card_info_t *card, swd_bootup_fault_inj_cfg_t *cfg, char *errbuf,
                                             uint32_t size);         /* 44 */
int pqx7k_hal_set_bootup_fault_injection_cfg(swd_card_info_t *card, swd_bootup_fault_inj_cfg_t *cfg, char *errbuf,
                                             uint32_t size);         /* 45 */
uint8_t pqx7k_hal_sensor_supported(const char *name, int index);     /* 38 */
uint8_t pqx7k_hal_flash_wp_by_dip_switch(void);                      /* 47 */
void pqx7k_hal_iofpga_get_version(uint32_t version, int16_t *major, int16_t *minor); /* 48 */
uint8_t pqx7k_hal_auto_fpd_upgrade_on_reload(void);                  /* 49 */
/* Slot 14: the chassis MAC block and the slots' MAC ranges. 0, or 22 with the reason. */
int pqx7k_hal_process_bp_mac_addr_blk(const uint8_t *base_mac, int mac_count, const char *serial,
                                      swd_chassis_info_t *chassis, char *errbuf, uint32_t size);
uint8_t pqx7k_first_start(void);

/* ---- IDPROM reading and card identification ------------------------------------------------ */

/* Slot 29: the card's IDPROM image into card->raw_idprom (trust-anchor chip, secured then the
 * unsecured copy; hybrid: 512 bytes of the card EEPROM). Security type 1 secured, 2 unsecured. */
int pqx7k_hal_get_card_idprom(char *errbuf, uint32_t size, uint8_t reserved, swd_card_info_t *card,
                              int32_t *security);
int hybrid_hal_get_card_idprom(char *errbuf, uint32_t size, uint8_t reserved, swd_card_info_t *card,
                               int32_t *security);
/* Slot 31: the chassis IDPROM image (676 bytes) on the master route processor. */
int pqx7k_hal_get_chassis_idprom(char *errbuf, uint32_t size, uint8_t *image, uint8_t rp_slot, uint8_t flags,
                                 int32_t *security);
int hybrid_hal_get_chassis_idprom(char *errbuf, uint32_t size, uint8_t *image, uint8_t rp_slot, uint8_t flags,
                                  int32_t *security);
/* Slot 34: corrects the parsed card fields (board type, PID, MAC block) by card type and FPGA id. */
void pqx7k_hal_process_card_idprom(dc_idprom_info_t *rec, swd_card_info_t *card);
/* Slot 35: a chassis without serial number gets the placeholder one. */
void pqx7k_hal_check_chassis_idprom(dc_idprom_info_t *rec, swd_chassis_info_t *chassis);
int pqx7k_board_slice_count(void);

/* ---- SPI-flash layout ----------------------------------------------------------------------- */

/* FPD device types. */
enum {
    FPD_IOFPGA = 0, FPD_IOFPGA_BACKUP = 1, FPD_BOOTLDR = 2, FPD_BOOTLDR_BACKUP = 3, FPD_MBFPGA = 4,
    FPD_MBFPGA_BACKUP = 5, FPD_DCFPGA = 6, FPD_DCFPGA_BACKUP = 7, FPD_DBFPGA = 8, FPD_DBFPGA_BACKUP = 9,
    FPD_YPSFPGA = 10, FPD_YPSFPGA_BACKUP = 11, FPD_STATSFPGA = 12, FPD_STATSFPGA_BACKUP = 13, FPD_CORVIDFPGA = 14,
};
/* SPI-flash map kinds (slot 28's answer). */
enum {
    SPMAP_NONE = 0, SPMAP_IOFPGA = 1, SPMAP_MBFPGA = 2, SPMAP_DCFPGA = 3, SPMAP_BOOTLDR = 4,
    SPMAP_BOOTLDR_BACKUP = 5, SPMAP_DBFPGA = 6, SPMAP_YPSFPGA = 7, SPMAP_STATSFPGA = 8, SPMAP_CORVIDFPGA = 9,
};

/* spiflash_map_entry_t: swd_hal.h (the daemon reads the entries slot 27 returns). */

const spiflash_map_entry_t *pqx7k_hal_get_spiflash_map(uint32_t card_type, uint32_t board_type, uint32_t kind,
                                                       uint32_t *entries, uint8_t *is_signed,
                                                       uint32_t *fpd_count); /* 27 */
uint32_t pqx7k_hal_get_spmap_type(uint32_t dev_type);                /* 28 */
const uint32_t *pqx7k_hal_get_upgradable_list(uint32_t *count, uint32_t board_type); /* 40 */
uint32_t pqx7k_hal_get_flash_bp_type(uint32_t board_type, uint32_t dev_type, char *errbuf, uint32_t size); /* 42 */
uint8_t pqx7k_hal_controller_fw_supported(uint32_t board_type);      /* 52 */
int pqx7k_hal_get_group_type(uint32_t board_type);                   /* 62 */

/* ---- PMBus call-outs, hardware-access lock, card-control device ------------------------------ */

typedef int (*pmbio_callout_fn)(struct pmbio_dev *dev, char *errbuf, uint32_t size);
typedef struct common_callout_vft {
    pmbio_callout_fn read;
    pmbio_callout_fn write;
    pmbio_callout_fn master_slave_read;
    const char *name;
} common_callout_vft_t;

extern const common_callout_vft_t common_callout_vft;
void pqx7k_hal_get_common_callout_vft(const common_callout_vft_t **out); /* 37 */
int pqx7k_pmbio_read(struct pmbio_dev *dev, char *errbuf, uint32_t size);
int pqx7k_pmbio_write(struct pmbio_dev *dev, char *errbuf, uint32_t size);
int pqx7k_pmbio_master_slave_read(struct pmbio_dev *dev, char *errbuf, uint32_t size);

void pqx7k_hal_set_hw_access_lock(swd_cb_t *cb);
void pqx7k_hw_access_lock(uint8_t take);

#define PQX7K_KLM_DEV "/dev/klm_sse"
#define PQX7K_KLM_SENSOR_REQ 1341u
/* The card-control request the ioctl carries. */
typedef struct pqx7k_klm_req {
    uint32_t status;
    uint32_t pad;
    void *cmd;
} pqx7k_klm_req_t;
int pqx7k_klm_ioctl(uint32_t request, void *cmd);

/* Serial-PROM clean-up through the card-control library (command 100, 32-byte record). */
#define PQX7K_SSE_SPROM_CLEANUP 100u
int sprom_cleanup_dev(uint32_t type, uint8_t index, uint16_t size, uint8_t module);
int pqx7k_sprom_cleanup(uint32_t type, uint16_t size, uint8_t module, uint8_t index);

/* ---- Boot-loader flash and FPGA flash set-up ------------------------------------------------- */

struct bootldr_version_pattern;
const struct bootldr_version_pattern *pqx7k_hal_get_bootldr_ver_info(uint32_t board_type, uint32_t card_type);
uint32_t pqx7k_hal_get_bootldr_size(swd_card_info_t *card);
int pqx7k_hal_init_bootldr_flash(swd_card_info_t *card);             /* 36 */
int pqx7k_hal_mod_init_stats_spiflash(swd_card_info_t *card);        /* 53 */
int pqx7k_hal_check_fpga_primary_image(swd_card_info_t *card, int instance, uint8_t *image_bad, char *errbuf,
                                       uint32_t size);               /* 11 */
int pqx7k_hal_check_bootldr_primary_image(swd_card_info_t *card, uint8_t *image_bad, char *errbuf,
                                          uint32_t size);            /* 12 */
char *pqx7k_hal_get_bootldr_info_str(uint32_t version, uint32_t card_flags, char *buf, uint32_t size); /* 13 */
uint8_t pqx7k_hal_unlock_me_region(uint32_t board_type, uint32_t dev_type, uint32_t me_version, char *buf,
                                   uint32_t size, uint8_t unlock, uint8_t force); /* 50 */
uint8_t pqx7k_hal_skip_me_region(uint32_t board_type, uint32_t dev_type, uint32_t me_version, uint8_t skip,
                                 uint32_t *start, uint32_t *end, uint8_t force); /* 51 */
int pqx7k_hal_set_flash_clock_pwm(uint32_t local_board, uint32_t target_board, uint32_t slot,
                                  uint8_t enable);                   /* 54 */

/* Flash-library entries this part calls that their headers do not declare. */
int32_t bootldr_get_info(uint32_t instance, struct bootldr_spidrv_cb *cb, char *errbuf, uint32_t size);
int xlnx_fpga_spi_lib_init(fpga_block_t *blk, char *errbuf, uint32_t size, uint32_t mode);
int xlnx_fpga_get_version(uint32_t *version);
int xlnx_corvid_fpga_get_version(int16_t *minor, int16_t *major);
int xlnx_flash_set_clock_pwm(uint32_t lc_index, uint8_t enable, uint32_t local_board);

#ifdef __cplusplus
}
#endif
#endif
