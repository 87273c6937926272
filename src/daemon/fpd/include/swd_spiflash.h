/*
 * The SPI-flash operation engine's foundation: the operation blocks and what travels back to
 * their requesters, the flash back ends by map type with the per-instance flash set-up, and the
 * image files with their metadata checks and the progress of a running operation.
 *
 * Results follow the daemon's convention: 0 or a code, with a reason in the caller's buffer. The
 * handler thread and the commands that run on it build on these.
 */
#ifndef SWD_SPIFLASH_H
#define SWD_SPIFLASH_H

#include <stddef.h>
#include <stdint.h>

#include "swd_hal.h"
#include "swd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct alt_fpga_block;
struct swd_fpga_flash_metadata;
struct vidl_upgrade_device_done;

/* Trace points of the engine (a block of its own). */
#define SWD_TP_BASE_FPD 540

/* Device index that means "every device": accepted only for the whole-flash dump, which reads the
 * whole flash of device 0's chip through device 0's block. */
#define SWD_SFOP_DEV_ALL 15u

/* sfop_cmd_t */
enum {
    SWD_SFOP_CMD_GET_METADATA = 1,
    SWD_SFOP_CMD_PROGRAM = 2,
    SWD_SFOP_CMD_VERIFY = 3,
    SWD_SFOP_CMD_COMPARE = 4,
    SWD_SFOP_CMD_SHOW_INFO = 5,
    SWD_SFOP_CMD_DUMP_IMAGE = 6,
    SWD_SFOP_CMD_DUMP_FLASH = 7,
    SWD_SFOP_CMD_WRITE_FLASH = 8,
    SWD_SFOP_CMD_ERASE = 9,
    SWD_SFOP_CMD_COMPARE_LOCK = 10,
    SWD_SFOP_CMD_CLEAR_BP = 11,
    SWD_SFOP_CMD_LOCK_ME = 12,
};

/* Flag bits of sfop_cb_t.flags. */
enum {
    SWD_SFOP_FLAG_FORCE = 0x1,
    SWD_SFOP_FLAG_TEXT_PROGRESS = 0x2,
    SWD_SFOP_FLAG_COMPARE = 0x4,
    SWD_SFOP_FLAG_QUIET = 0x10,
    SWD_SFOP_FLAG_KEEP_BP = 0x20,
    SWD_SFOP_FLAG_KEEP_BP_ALT = 0x100,
    SWD_SFOP_FLAG_TOGGLE_DIP = 0x200,
    SWD_SFOP_FLAG_KEEP_ME_LOCKED = 0x400,
    SWD_SFOP_FLAG_ME_FORCE = 0x800,
};

/* FPD device types (index of the operation blocks). */
enum {
    SWD_FPD_DEV_IOFPGA = 0, SWD_FPD_DEV_IOFPGA_BACKUP = 1, SWD_FPD_DEV_BOOTLDR = 2, SWD_FPD_DEV_BOOTLDR_BACKUP = 3,
    SWD_FPD_DEV_YPSIL = 10, SWD_FPD_DEV_YPSIL_BACKUP = 11, SWD_FPD_DEV_STATS = 12, SWD_FPD_DEV_STATS_BACKUP = 13,
    SWD_FPD_DEV_CORVID = 14,
};

/* SPI-flash map types (hardware-abstraction slot 28). */
enum {
    SWD_SPMAP_NONE = 0, SWD_SPMAP_IOFPGA = 1, SWD_SPMAP_MBFPGA = 2, SWD_SPMAP_DCFPGA = 3, SWD_SPMAP_BOOTLDR = 4,
    SWD_SPMAP_BOOTLDR_BACKUP = 5, SWD_SPMAP_DBFPGA = 6, SWD_SPMAP_YPSIL = 7, SWD_SPMAP_STATS = 8,
    SWD_SPMAP_CORVID = 9,
};

/* Flash progress types. */
enum { SWD_FLASH_PROGRAM = 0, SWD_FLASH_ERASE = 1, SWD_FLASH_READ = 2 };

/* ---- Operation blocks and their requesters ---------------------------------------------- */

/* The block of the slot's card at index; NULL for an index above the blocks or a slot without a
 * card record. */
sfop_cb_t *swd_spiflash_get_op_slot(uint32_t slot, uint32_t index);
/* 1 when a block of the slot's card is held by another client or runs a command. A lock that
 * cannot be taken counts as busy: nothing starts beside an operation it could not see. */
uint8_t swd_spiflash_is_busy(uint32_t slot, uint32_t dev_type, void *client);
/* 0, or -1 for a NULL block or a lock that cannot be taken (nothing copied). */
/* The same rule for a card whose blocks the caller has locked (the claim of a block follows in the
 * same locked step). */
uint8_t swd_spiflash_card_busy_locked(const swd_card_info_t *card, const void *client);
int copy_sfop_cb(sfop_cb_t *card_blk, const sfop_cb_t *rcv_blk);
/* The busy rule of an FPD driver request for one device: its block runs a command, or a
 * node-scope client holds a block of the card (a lock not taken counts as busy). Requests of
 * different devices run side by side. */
uint8_t swd_spiflash_fpd_busy(const swd_card_info_t *card, uint32_t dev_type);
uint8_t swd_spiflash_fpd_busy_locked(const swd_card_info_t *card, uint32_t dev_type);
/* The busy test and the copy into the card's block of rcv_blk's device type, in one locked step:
 * 0 claimed, 4 busy, -1 no lock or a bad argument (nothing copied). */
int swd_spiflash_claim_fpd_block(swd_card_info_t *card, const sfop_cb_t *rcv_blk);
/* Holds the blocks of the device types in mask (bit n: device type n) for a reader outside the
 * engine, in one locked step with the busy rule (client NULL): no operation of the card runs when
 * the hold is taken, and none starts on a held device until it is released. 0 held, 4 busy, -1 no
 * card or no lock (nothing held either way). */
int swd_spiflash_hold_blocks(uint32_t slot, uint32_t mask);
void swd_spiflash_release_blocks(uint32_t slot, uint32_t mask);
/* The FPD's image-download callback of its last request, called only when the FPD has a driver
 * context and a callback: the callback's answer, 0 when none was called. */
int swd_fpd_call_download_cb(fpd_data_t *fpd, uint32_t code, const char *text);
const char *swd_spiflash_cmd_name(uint32_t cmd);
void swd_spiflash_send_progress(sfop_cb_t *blk, const char *text, uint8_t prefix, uint8_t newline);
uint8_t swd_spiflash_cli_unsupported_card(uint32_t board_type);
/* The end of an operation: the final record (when not NULL) goes to the block's client with
 * last = 1, then the block is idle again (command 0, no path, no client). */
void swd_spiflash_finish(sfop_cb_t *blk, struct vidl_upgrade_device_done *done);
/* node_capi_client_info_lock: 0 when taken (or released), else the error, traced. */
int swd_node_client_info_lock(void);
int swd_node_client_info_unlock(void);

/* ---- Back ends by map type ----------------------------------------------------------------- */

uint8_t swd_card_has_trz_fpga(uint32_t board_type);
/* Slot 28 of the device type; SWD_SPMAP_NONE without the slot. */
uint32_t swd_spiflash_map_type(uint32_t dev_type);
struct alt_fpga_block *swd_get_iofpga_fpga_block(uint32_t slot, uint32_t instance);
bootldr_spidrv_cb_t *swd_get_bootldr_cb(uint32_t slot);
fpga_block_t *swd_get_xlnx_fpga_block(uint32_t slot);
fpga_block_t *swd_get_stats_fpga_block(uint32_t slot);

int swd_spiflash_read_identification(sfop_cb_t *blk, uint8_t id[4], char *errbuf, uint32_t size);
int swd_spiflash_read_status(sfop_cb_t *blk, uint8_t *status, uint8_t *mask, char *errbuf, uint32_t size);
int swd_spiflash_write(sfop_cb_t *blk, uint32_t start, const uint8_t *data, uint32_t length, char *errbuf,
                       uint32_t size);
int swd_spiflash_read(sfop_cb_t *blk, uint32_t start, uint32_t length, uint8_t *buffer, char *errbuf, uint32_t size);
int swd_spiflash_erase(sfop_cb_t *blk, uint32_t start, uint32_t length, char *errbuf, uint32_t size);

/* What a flash answers about itself. */
typedef struct swd_spiflash_id_info {
    uint8_t mfr_id;
    uint8_t dev_type;
    uint32_t size;                    /* 0: the identification gave no valid size */
    uint8_t status;
    uint8_t mask;
} swd_spiflash_id_info_t;
/* Identification (16 on failure) and status with its protection mask (28 on failure). */
int swd_spiflash_read_id_and_status(sfop_cb_t *blk, swd_spiflash_id_info_t *info, char *errbuf, uint32_t size);
/* Flash size of an identification word (manufacturer, device type, capacity code); 0 for a
 * capacity code of 32 or more, which no part has. */
uint32_t swd_spiflash_size_of_id(uint32_t id_word);

const spiflash_map_entry_t *swd_get_spiflash_map(swd_card_info_t *card, uint32_t dev_type, uint32_t *count,
                                                 uint8_t *is_signed, uint32_t *fpd_count);
const spiflash_map_entry_t *swd_get_spiflash_map_entry(swd_card_info_t *card, uint32_t dev_type);
const char *swd_spiflash_image_name(uint32_t slot, uint32_t dev_type);
const char *swd_spiflash_device_name(uint32_t slot, uint32_t dev_type);
void swd_init_spiflash_hw_info(swd_card_info_t *card, uint32_t instance);

/* ---- Image files, metadata, progress ------------------------------------------------------- */

/* Largest image the engine reads into memory when the device's flash size is not known. */
#define SWD_SPIFLASH_IMAGE_MAX (256u << 20)

/* Rewrites "rev" of the last path component of a program or compare input on grouped boards
 * (map type 1). 1 when the path changed. */
int swd_spiflash_rewrite_image_name(sfop_cb_t *blk, uint32_t map_type);
/* The image as every reader sees it: a private copy of a regular file (or of its decompressed
 * temporary copy), 0 < size <= the cap. fd stays open for the caller; map is released by
 * swd_spiflash_close_image_file. 0, or 5. */
int swd_spiflash_open_image_file(sfop_cb_t *blk, int *fd, uint8_t **map, uint32_t *size, char *errbuf,
                                 uint32_t errsize);
void swd_spiflash_remove_temp_file(sfop_cb_t *blk);
void swd_spiflash_close_image_file(sfop_cb_t *blk, uint8_t *map, uint32_t size);
/* Cap for the opened image and its decompression (0: the device's flash size, else 256 MiB). */
void swd_spiflash_set_image_cap(uint32_t bytes);
uint32_t swd_spiflash_image_cap(const sfop_cb_t *blk);
/* Before any offset of an image file is used: the entry's region (start + length), the metadata
 * record, the object size (not 0, inside the entry) and the signature lie inside the file. The
 * record (host order) is read from the file when md is given. 0, or 4. */
int swd_spiflash_check_image_layout(const sfop_cb_t *blk, const uint8_t *file, uint32_t file_size,
                                    struct swd_fpga_flash_metadata *md, char *errbuf, uint32_t size);
int swd_spiflash_check_image_crc(const sfop_cb_t *blk, const uint8_t *image, const uint8_t *sig,
                                 const struct swd_fpga_flash_metadata *md, char *errbuf, uint32_t size);
int swd_spiflash_check_raw_pattern(bootldr_spidrv_cb_t *cb, const sfop_cb_t *blk, const uint8_t *file,
                                   uint32_t file_size, char *errbuf, uint32_t size);
int swd_spiflash_read_metadata(sfop_cb_t *blk, uint32_t instance, uint8_t out[117], char *errbuf, uint32_t size);
int swd_fpd_get_image_metadata(swd_card_info_t *card, fpd_data_t *fpd, char *errbuf, uint32_t size);
int swd_fpd_get_bootldr_version(swd_card_info_t *card, fpd_data_t *fpd, char *errbuf, uint32_t size);
int swd_fpd_get_corvid_version(swd_card_info_t *card, fpd_data_t *fpd, char *errbuf, uint32_t size);
/* The corvid FPGA's version text: 0, or 22 when a field is not a number. */
int swd_fpd_parse_corvid_version(const char *text, size_t len, uint16_t *major, uint16_t *minor, uint32_t *date);

void swd_process_iofpga_flash_progress_cb(void *ctx, uint32_t type, uint32_t done, uint32_t total);
void swd_spiflash_update_fpd_progress(sfop_cb_t *blk);
void swd_spiflash_extend_fpd_timeout(sfop_cb_t *blk);
/* Moves the FPD driver's deadline on by the FPD's upgrade time-out: calls again while the driver
 * answers "try again", at most 10 calls. The last answer. */
int swd_fpd_extend_timeout(fpd_data_t *fpd, const char *image);
/* FPD driver status of a finished FPD request. */
uint32_t swd_spiflash_fpd_status(int result);

/* ---- The handler thread and its commands ------------------------------------------------- */

/* Runs the block's operation to its end on a detached thread (node-scope requests) or on the
 * caller's (tests); the block is idle again afterwards. */
void *swd_spiflash_handler_thread(void *arg);
/* Sets the block's metadata-supported, version-header and separate-erase fields from the map type
 * of its device type. */
void swd_spiflash_set_map_fields(sfop_cb_t *blk, const swd_card_info_t *card);
/* The installed versions the compatibility gate reads (backup, then primary); the block is left on
 * the primary (4, resp. 2). 0, or 22. */
int swd_spiflash_get_mb_iofpga_versions(sfop_cb_t *blk, swd_card_info_t *card, uint32_t *backup_major,
                                        uint32_t *backup_minor, uint32_t *primary_major, uint32_t *primary_minor);
int swd_spiflash_get_bootldr_versions(sfop_cb_t *blk, swd_card_info_t *card, uint32_t *backup_major,
                                      uint32_t *backup_minor, uint32_t *primary_major, uint32_t *primary_minor);
/* Programs the block's device from its image file. */
int swd_spiflash_program_image(sfop_cb_t *blk, char *errbuf, uint32_t size);

/* The inspection and maintenance commands; each returns 0 or a result code with its reason. */
int swd_spiflash_get_metadata_cmd(sfop_cb_t *blk, uint8_t md_out[117], struct vidl_upgrade_device_done *done,
                                  char *errbuf, uint32_t size);
int swd_spiflash_verify_image(sfop_cb_t *blk, char *errbuf, uint32_t size);
int swd_spiflash_compare_cmd(sfop_cb_t *blk, char *errbuf, uint32_t size, uint8_t relock);
int swd_spiflash_compare_image(sfop_cb_t *blk, uint32_t length, const uint8_t *image, char *errbuf, uint32_t size);
/* The device's region (whole, or as long as the last image file when the entry has no metadata)
 * into a buffer the caller frees. */
int swd_spiflash_read_image(sfop_cb_t *blk, uint8_t **buffer, uint8_t whole, uint32_t *length, char *errbuf,
                            uint32_t size);
int swd_spiflash_show_flash_info(sfop_cb_t *blk, char *text, uint32_t text_size, char *errbuf, uint32_t size);
/* Dumps are new files inside the image directories only (never over an existing name, never
 * through a link). */
int swd_spiflash_dump_image(sfop_cb_t *blk, char *errbuf, uint32_t size);
int swd_spiflash_dump_entire_flash(sfop_cb_t *blk, char *errbuf, uint32_t size);
int swd_spiflash_write_entire_flash(sfop_cb_t *blk, char *errbuf, uint32_t size);
int swd_spiflash_erase_image(sfop_cb_t *blk, char *errbuf, uint32_t size);
int swd_spiflash_clear_block_protection(sfop_cb_t *blk, char *errbuf, uint32_t size);
int swd_spiflash_lock_me(sfop_cb_t *blk, char *errbuf, uint32_t size);

/* Result of verify and compare where the device gives them nothing to check. */
#define SWD_SPIFLASH_NOT_SUPPORTED 95

/* ---- Trust-anchor FPGA flash over eSPI ------------------------------------------------------ */

/* The local card's mailbox to its trust-anchor chip (its trust-anchor lock, the mailbox size of
 * its wiring): up to 5 tries 1 s apart; NULL when none opened (the calls below then fail). */
struct trz_lib_handle;
struct trz_lib_handle *swd_trz_open_mailbox(void);
/* Transfers in chunks of at most 1024 bytes, in address order, stopping at the first failure.
 * Read: 0, 22 for a NULL handle or buffer, else the library's code; write and bitstream: 0 or 22. */
int swd_trz_espi_read(struct trz_lib_handle *h, uint32_t addr, uint8_t *buf, uint32_t length);
int swd_trz_espi_write(struct trz_lib_handle *h, uint32_t addr, const uint8_t *data, uint32_t length);
int swd_trz_espi_bitstream_upgrade(struct trz_lib_handle *h, uint8_t dest, uint32_t addr, const uint8_t *data,
                                   uint32_t length);
/* Identification bytes 0..2 of the FPGA's flash; the library's code. */
int swd_trz_espi_read_identification(sfop_cb_t *blk, uint8_t *id, char *errbuf, uint32_t size);
/* Programs the FPGA: its firmware file, the image, the chip's authentication, the directory table
 * (FPD-driver requests only). 0 or a code with its reason. */
int swd_trz_fpga_program(sfop_cb_t *blk, const uint8_t *data, uint32_t length, char *errbuf, uint32_t size);
/* The image region from start (eSPI address start + 0x59100). 0 or 22. */
int swd_trz_espi_read_image(sfop_cb_t *blk, uint32_t start, uint32_t length, uint8_t *buffer, char *errbuf,
                            uint32_t size);
/* The installed version from the eSPI directory table: primary (device type 0) or backup. 0 or 22. */
int swd_trz_fpga_get_version(swd_card_info_t *card, fpd_data_t *fpd, char *errbuf, uint32_t size);
/* A whole regular file into a buffer the caller frees: 0, or an errno value (nothing allocated). */
int swd_trz_read_file(const char *path, uint8_t **buffer, uint32_t *size);

#ifdef __cplusplus
}
#endif
#endif
