/*
 * Boot-loader flash library: the two serial flashes holding a card's boot loader (instance 0 the
 * primary, 1 the backup), selected through the I/O FPGA's SPI flash boot control register (0x68)
 * and driven through the chipset's SPI controller or a system-on-chip's.
 *
 * Results are 0 or a positive errno-style code, with one bounded line of reason in the caller's
 * buffer. The library takes no lock: its caller runs one operation at a time per card. It
 * resolves the part database, the I/O FPGA register access, libpci and the trace library in the
 * process that loads it.
 */
#ifndef BOOTFLASH_H
#define BOOTFLASH_H

#include <stddef.h>
#include <stdint.h>

#include "flash_conventions.h"

#ifdef __cplusplus
extern "C" {
#endif

struct levm;
typedef struct vtrace_ring *vtrace_hdl_t;

#define BOOTLDR_VTRACE_NAME "bootldr_spi_lib_vtrace"
#define BOOTLDR_VTRACE_SIZE 200000u
#define BOOTLDR_VTRACE_TPS 197u
#define BOOTLDR_MAX_SECTORS 256
#define BOOTLDR_BOOT_INFO_REG 0x68u

/* Constant descriptor of where a boot-loader image keeps its version text. */
typedef struct bootldr_version_pattern {
    const char *pattern;
    uint32_t start_offset;
    uint32_t end_offset;
    uint32_t window_offset;
    uint32_t major_offset;
    uint32_t minor_offset;
    uint32_t date_offset;
    const struct bootldr_version_pattern *alternate;
} bootldr_version_pattern;

/* The card's control block, built by the hardware abstraction. */
typedef struct bootldr_spidrv_cb {
    uint32_t date_year;
    uint32_t date_month;
    uint32_t date_day;
    uint32_t ver_major;
    uint32_t ver_minor;
    uint32_t image_len;
    uint32_t ver_location;
    uint32_t spi_mode;
    uint32_t soc_spi;
    swd_flash_progress_cb progress_cb;
    const bootldr_version_pattern *ver_pattern;
    uint32_t chipset_type;
    uint32_t bp_type;
    uint8_t initialised;
} bootldr_spidrv_cb_t;

/* One record per instance, zero at load; filled by identification. */
typedef struct bootldr_flash_info {
    uint32_t flash_size;
    uint16_t sector_count;
    uint32_t vendor_id;
    uint32_t device_id; /* memory type << 8 | capacity */
    uint32_t sector_offsets[BOOTLDR_MAX_SECTORS];
    uint8_t found;
} bootldr_flash_info_t;

/* The SoC back end's probed flash object. */
typedef struct spi_slave {
    uint32_t bus;
    uint32_t cs;
} spi_slave;
struct spi_flash;
typedef struct spi_flash {
    spi_slave *spi;
    const char *name;
    uint32_t size;
    int32_t (*read)(struct spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, uint32_t off, size_t len, void *dst);
    int32_t (*write)(struct spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, uint32_t off, size_t len, const void *src);
    int32_t (*erase)(struct spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, uint32_t off, size_t len);
    int32_t (*protect)(struct spi_flash *f, uint32_t op, uint8_t mask);
    int32_t (*status_get)(struct spi_flash *f, int32_t *status);
    const void *params;
} spi_flash;

extern bootldr_flash_info_t flash_info[2];
extern spi_flash *flash;
extern vtrace_hdl_t bootldr_lib_vtrace;

/* ---- Interface ------------------------------------------------------------------------------ */
void bootldr_spi_library_vtrace_init(struct levm *loop, vtrace_hdl_t parent);
const char *bootldr_inst_name(uint32_t instance);
int32_t bootldr_spi_lib_init(bootldr_spidrv_cb_t *cb, char *buf, uint32_t size);
int32_t bootldr_flash_read_status_register(bootldr_spidrv_cb_t *cb, uint32_t instance, uint8_t *status, uint8_t *exp_mask,
                                           char *buf, uint32_t size);
int32_t bootldr_flash_read_identification(bootldr_spidrv_cb_t *cb, uint32_t instance, uint8_t *id, char *buf, uint32_t size);
int32_t bootldr_spi_cfg_block_protect(bootldr_spidrv_cb_t *cb, uint32_t instance, uint8_t select, uint8_t reserved,
                                      uint8_t mask, char *buf, uint32_t size);
int32_t bootldr_check_block_protect(bootldr_spidrv_cb_t *cb, char *buf, uint32_t size);

int32_t fpga_brd_ctrl_rd(uint32_t offset, uint32_t *value);
int32_t fpga_brd_ctrl_wr(uint32_t offset, uint32_t value);
uint32_t bootldr_get_running_inst(void);
int32_t brd_spi_select(uint32_t instance);
int32_t bios_select_flash(uint32_t instance, uint8_t soc);
int32_t brd_spi_write_enable(uint32_t instance, uint32_t enable);
int32_t set_bios_we(void);
int32_t unset_bios_we(void);

/* ---- Chipset SPI controller ----------------------------------------------------------------- */
uint32_t bootldr_set_x86_type(uint32_t kind);
uint32_t bootldr_get_x86_type(void);
int32_t x86_bios_access_init(void);
int32_t _arch_sw_init(void);
int32_t brenik_init_pch_ibex_peak(void);
int32_t adjust_val_fr_denverton(void);
void *mmap_device_memory(void *hint, size_t len, int prot, int flags, uint64_t phys);
void x86_bios_pch_write_enable(void);
void x86_bios_pch_write_disable(void);
int32_t sup_x86_spi_flash_select(uint32_t instance);
int32_t _spi_flash_select(uint32_t instance);
int32_t pch_spi_reg_read(uint32_t instance, uint32_t offset, uint32_t width, uint32_t *value);
int32_t pch_spi_reg_write(uint32_t instance, uint32_t offset, uint32_t width, uint32_t value);
int32_t _spi_poll_status(uint32_t instance);
void pch_spi_wait_idle(uint32_t instance);
int32_t _spi_read(uint32_t instance, uint32_t addr, uint32_t n_bytes, uint32_t *dst);
int32_t _spi_write(uint32_t instance, uint32_t addr, uint32_t n_bytes, const uint32_t *src);
int32_t _flash_sector_erase(uint32_t instance, uint32_t addr);
int32_t _sw_read_status(uint32_t instance, uint32_t *status);
int32_t _sw_write_status(uint32_t instance, uint32_t value);
int32_t pre_acc(uint32_t instance, uint32_t *id);
/* Forgets the discovery, unmaps the window and releases libpci: a test process moving to another
 * simulated card. */
void bootldr_x86_forget(void);

/* The controller's register table (offsets from the controller base; flash_clock is a value). */
typedef struct bootldr_pch_regs {
    uint32_t reg_soft_status;
    uint32_t reg_soft;
    uint32_t opcode_prefix_config;
    uint32_t opcode_typ_config;
    uint32_t opcode_menu_config;
    uint32_t flash_clock;
} bootldr_pch_regs_t;
extern bootldr_pch_regs_t bootldr_pch_regs;
extern uint32_t g_hw_seq;

/* ---- Chipset-attached flash operations -------------------------------------------------------- */
int32_t _sw_identify_flash(uint32_t instance, bootldr_flash_info_t *info, char *buf, uint32_t size);
int32_t _arch_identify_flash(uint32_t instance, bootldr_flash_info_t *info, char *buf, uint32_t size);
int32_t _lock_digital_key(uint32_t instance, uint8_t mask);
int32_t _unlock_digital_key(uint32_t instance, uint32_t value);
int32_t _arch_unlock_entire_flash(uint32_t instance);
int32_t sup_x86_unlock_entire_flash(uint32_t instance);
int32_t _arch_unlock_status_reg(uint32_t instance);
int32_t sup_x86_unlock_flash(uint32_t instance);
int32_t _arch_erase_flash(uint32_t instance, bootldr_spidrv_cb_t *cb, void *ctx, uint8_t mask, uint32_t option);
int32_t sup_x86_erase_flash(uint32_t instance, bootldr_spidrv_cb_t *cb, void *ctx, uint8_t mask, uint32_t option);
int32_t _arch_program_flash(uint32_t instance, bootldr_spidrv_cb_t *cb, void *ctx, const uint8_t *image, uint8_t mask);
int32_t sup_x86_program_flash(uint32_t instance, bootldr_spidrv_cb_t *cb, void *ctx, const uint8_t *image, uint8_t mask);
int32_t _arch_erase_sector(uint32_t instance, bootldr_spidrv_cb_t *cb, uint8_t mask, uint32_t offset);
int32_t sup_x86_erase_flash_sector(uint32_t instance, bootldr_spidrv_cb_t *cb, uint8_t mask, uint32_t offset);
int32_t _arch_extract_flash(bootldr_spidrv_cb_t *cb, uint32_t instance, uint8_t *dst, void *ctx, uint32_t start,
                            uint32_t end, uint8_t quick);
int32_t sup_x86_extract_flash(bootldr_spidrv_cb_t *cb, uint32_t instance, void *ctx, uint8_t *dst);
int32_t sup_x86_extract_partial_quick(bootldr_spidrv_cb_t *cb, uint32_t instance, uint8_t *dst, void *ctx, uint32_t start,
                                      uint32_t end);
/* The same with the caller's buffer length: 22 when the buffer is shorter than what the operation
 * reads from it or writes into it (the whole flash; 64 KiB for a quick read). */
int32_t sup_x86_program_flash_bounded(uint32_t instance, bootldr_spidrv_cb_t *cb, void *ctx, const uint8_t *image,
                                      uint64_t image_len, uint8_t mask);
int32_t sup_x86_extract_flash_bounded(bootldr_spidrv_cb_t *cb, uint32_t instance, void *ctx, uint8_t *dst, uint64_t dst_len);
int32_t sup_x86_extract_partial_quick_bounded(bootldr_spidrv_cb_t *cb, uint32_t instance, uint8_t *dst, uint64_t dst_len,
                                              void *ctx, uint32_t start, uint32_t end);

/* ---- SoC SPI controller and SPI command layer ------------------------------------------------ */
#define SPI_XFER_BEGIN 0x01u /* assert the chip select before the first byte */
#define SPI_XFER_END 0x02u   /* release it after the last byte */
int32_t arm_uboot_access_init(void);
int32_t cpu_rd(uint32_t offset, uint32_t *value);
int32_t cpu_wr(uint32_t offset, uint32_t value);
int32_t mvSpi8bitDataTxRx(uint32_t intf, uint8_t cs, uint8_t byte, uint8_t *out);
/* A transfer whose byte fails returns with the chip select released. */
int32_t spi_xfer(spi_slave *slave, uint32_t bitlen, const void *dout, void *din, uint32_t flags);
int32_t spi_flash_cmd(spi_slave *slave, uint8_t cmd, void *response, size_t len);
int32_t spi_flash_cmd_read(spi_slave *slave, const uint8_t *cmd, size_t cmd_len, void *data, size_t data_len);
int32_t spi_flash_cmd_write(spi_slave *slave, const uint8_t *cmd, size_t cmd_len, const void *data, size_t data_len);
int32_t spi_flash_read_common(spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, const uint8_t *cmd, size_t cmd_len, void *data,
                              size_t data_len);
int32_t spi_claim_bus(spi_slave *slave);
void spi_release_bus(spi_slave *slave);
void spi_free_slave(spi_slave *slave);
/* Unmaps the window and frees the flash object: a test process moving to another simulated card. */
void bootldr_soc_forget(void);

/* ---- SPI-NOR probe and chip driver ------------------------------------------------------------ */
typedef struct spi_flash_params {
    uint8_t idcode;
    uint16_t page_size;
    uint16_t pages_per_sector;
    uint16_t nr_sectors;
    uint8_t addr_bytes;
    const char *name;
} spi_flash_params;
int32_t spi_flash_init(uint32_t spi_mode);
spi_flash *spi_flash_probe(uint32_t bus, uint32_t cs);
spi_flash *spi_flash_probe_adesto_at25(spi_slave *slave, const uint8_t *idcode);
spi_flash *spi_flash_probe_stmicro(spi_slave *slave, const uint8_t *idcode);
spi_flash *spi_flash_probe_atmel(spi_slave *slave, const uint8_t *idcode);
void spi_flash_free(spi_flash *f);
int32_t spi_flash_read_id(uint8_t *id, uint8_t *found);
/* Busy wait bounded on the clock seam; -1 when the flash is still busy at the limit. */
int32_t spi_flash_wait_ready(spi_flash *f, uint64_t limit_us);
int32_t stmicro_read(spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, uint32_t offset, size_t count, void *dst);
int32_t stmicro_write(spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, uint32_t offset, size_t count, const void *src);
int32_t stmicro_erase(spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, uint32_t offset, size_t count);
int32_t stmicro_protect(spi_flash *f, uint32_t op, uint8_t mask);
int32_t stmicro_status_get(spi_flash *f, int32_t *status);
int32_t adesto_status_get(spi_flash *f, int32_t *status);
int32_t status_set(spi_flash *f, uint8_t value);
void send_progress_report(bootldr_spidrv_cb_t *cb, void *ctx, uint32_t done, uint32_t total, uint32_t type);
int32_t dataflash_erase_at45(spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, uint32_t offset, size_t count);
int32_t dataflash_erase_p2(spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, uint32_t offset, size_t count);

/* ---- Image validation and whole-flash operations --------------------------------------------- */
/* Results of bootldr_validate_image: only 1 means the image carries the card's version pattern. */
#define BOOTLDR_IMAGE_VALID 1
#define BOOTLDR_IMAGE_INVALID 0
#define BOOTLDR_IMAGE_REFUSED (-22)   /* no control block, no image, or no window inside the image */
#define BOOTLDR_IMAGE_NO_PATTERN (-95) /* the card has no pattern: nothing was validated */
int32_t bootldr_find_version(const uint8_t *window, size_t len, const bootldr_version_pattern *desc, uint8_t soc,
                             uint32_t *major, uint32_t *minor);
int32_t bootldr_validate_image(bootldr_spidrv_cb_t *cb, const uint8_t *image, uint32_t image_len, int *major, int *minor);
int32_t bootldr_get_info(uint32_t instance, bootldr_spidrv_cb_t *cb, char *buf, uint32_t size);
int32_t bootldr_flash_write_progress(bootldr_spidrv_cb_t *cb, void *ctx, uint32_t instance, const uint8_t *image, uint32_t len,
                                     char *buf, uint32_t size);
int32_t bootldr_flash_erase_progress(uint32_t instance, uint32_t bp_option, bootldr_spidrv_cb_t *cb, void *ctx, char *buf,
                                     uint32_t size);
int32_t bootldr_flash_read_progress(bootldr_spidrv_cb_t *cb, void *ctx, uint32_t instance, uint8_t *dst, uint32_t len, char *buf,
                                    uint32_t size);
int32_t bios_extract_img(bootldr_spidrv_cb_t *cb, uint32_t instance, uint8_t *dst, uint32_t len, uint8_t soc, void *ctx, char *buf);
int32_t bootldr_flash_erase_sector(uint32_t instance, bootldr_spidrv_cb_t *cb, uint32_t offset);

#ifdef __cplusplus
}
static_assert(offsetof(bootldr_spidrv_cb_t, progress_cb) == 40 || sizeof(void *) == 4, "control block layout");
static_assert(offsetof(bootldr_flash_info_t, sector_offsets) == 16, "flash record layout");
#endif

#endif
