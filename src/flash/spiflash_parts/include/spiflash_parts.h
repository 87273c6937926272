/*
 * SPI flash part database: block-protection masks, sizes, sector geometry and vendor names of the
 * serial flashes the cards carry, looked up by their JEDEC identification. Stateless and reentrant.
 */
#ifndef SPIFLASH_PARTS_H
#define SPIFLASH_PARTS_H

#include <stddef.h>
#include <stdint.h>

#include "flash_conventions.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Identification word: the first four bytes of the READ IDENTIFICATION answer, first byte lowest.
 * The database matches bits 0-23 only. */
#define SPIFLASH_ID_MANUFACTURER(id) ((uint8_t)((id) & 0xFFu))
#define SPIFLASH_ID_DEVICE_TYPE(id) ((uint8_t)(((id) >> 8) & 0xFFu))
#define SPIFLASH_ID_DEVICE_SIZE(id) ((uint8_t)(((id) >> 16) & 0xFFu))
#define SPIFLASH_ID_CFD_LENGTH(id) ((uint8_t)(((id) >> 24) & 0xFFu))

static inline uint32_t spiflash_id_word(uint8_t manufacturer_id, uint8_t device_type, uint8_t device_size,
                                        uint8_t cfd_length) {
    return (uint32_t)manufacturer_id | ((uint32_t)device_type << 8) | ((uint32_t)device_size << 16) |
           ((uint32_t)cfd_length << 24);
}

typedef struct spiflash_db_entry {
    const char *vendor;
    uint8_t manufacturer_id;
    uint8_t device_type;   /* memory type */
    uint8_t device_size;   /* capacity code */
    uint8_t bp_mask_full;  /* status-register BP bits protecting the region; 0 = not supported */
    uint8_t bp_mask_upper;
    uint8_t bp_mask_lower;
    uint32_t flash_size;   /* bytes */
    uint16_t sector_count;
    uint32_t sector_size;  /* bytes */
    uint32_t ext_id_key;   /* 0 for parts the first three id bytes tell apart */
} spiflash_db_entry;

#define SPIFLASH_DB_ROWS 34
extern const spiflash_db_entry spiflash_db[SPIFLASH_DB_ROWS];

/* Name of a block-protection region ("Upper Half", "Lower Half", "Full", "None"); any value other
 * than 0, 1 and 3 is "Full". */
const char *spiflash_db_region(uint32_t region);
/* Size in bytes derived from the id word (not from the table), saturating at 0xFFFFFFFF. */
uint32_t spiflash_db_get_flash_size(uint32_t id);
/* 1: part known (or region None), *mask set; 0: unknown part (or no mask pointer), *mask 0.
 * Writes one line of text into reason (bounded, terminated) except for region None. */
int spiflash_db_lookup_mask(uint32_t id, uint8_t *mask, uint32_t region, char *reason, uint32_t reason_len);
/* Vendor of the first row with that manufacturer id, or "Unkown". */
const char *spiflash_db_vendor_name_by_id(int manufacturer_id);
/* 1 with the row's geometry stored (NULL outputs are skipped), 0 when no row has the id and key. */
int spiflash_db_get_sector_info(uint32_t id, uint32_t *sector_size, uint32_t *sector_count, uint32_t *flash_size,
                                char *reason, uint32_t reason_len, uint32_t ext_id_key);
/* 0xC2, 0xEF or 0x9D for a part of the newer families of that vendor, else 0xFF. */
uint8_t is_spi_new_flash(uint32_t id);

#ifdef __cplusplus
}

static_assert(offsetof(spiflash_db_entry, manufacturer_id) == sizeof(void *), "part record layout");
static_assert(offsetof(spiflash_db_entry, bp_mask_lower) == sizeof(void *) + 5, "part record layout");
static_assert(offsetof(spiflash_db_entry, flash_size) == sizeof(void *) + 8, "part record layout");
static_assert(offsetof(spiflash_db_entry, ext_id_key) == sizeof(void *) + 20, "part record layout");
static_assert(sizeof(spiflash_db_entry) == sizeof(void *) + 24, "part record layout");
#endif

#endif
