/*
 * FPGA flash image metadata: the 117-byte record that describes an FPGA image in a configuration
 * flash and in image files (big-endian there, host order in memory), with CRC-32s of the record,
 * the image and an optional secure-boot signature image.
 */
#ifndef FLASH_METADATA_H
#define FLASH_METADATA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SWD_FPGA_FLASH_MDATA_SIGNATURE 0xDDB1DDB0u
#define SWD_FPGA_FLASH_MDATA_VERSION 1u
#define SWD_FPGA_FLASH_MDATA_SIZE 117u

typedef enum swd_fpga_flash_object_id {
    SWD_FPGA_FLASH_OBJ_NONE = 0,
    SWD_FPGA_FLASH_OBJ_BACKUP_IOFPGA = 1,
    SWD_FPGA_FLASH_OBJ_PRIMARY_IOFPGA = 2,
    SWD_FPGA_FLASH_OBJ_BACKUP_MIFPGA = 3,
    SWD_FPGA_FLASH_OBJ_PRIMARY_MIFPGA = 4,
    SWD_FPGA_FLASH_OBJ_BACKUP_DBFPGA = 5,
    SWD_FPGA_FLASH_OBJ_PRIMARY_DBFPGA = 6,
    SWD_FPGA_FLASH_OBJ_BACKUP_YPSILFPGA = 7,
    SWD_FPGA_FLASH_OBJ_PRIMARY_YPSILFPGA = 8,
    SWD_FPGA_FLASH_OBJ_BACKUP_MPAFPGA = 9,
    SWD_FPGA_FLASH_OBJ_PRIMARY_MPAFPGA = 10,
    SWD_FPGA_FLASH_OBJ_BACKUP_STATSFPGA = 11,
    SWD_FPGA_FLASH_OBJ_PRIMARY_STATSFPGA = 12,
    SWD_FPGA_FLASH_OBJ_MAX
} swd_fpga_flash_object_id;

/* Packed, no padding. mdata_crc is the CRC-32 of the host-order form with mdata_crc taken as 0;
 * it therefore depends on the host's byte order (both card processors are little-endian). */
typedef struct __attribute__((packed)) swd_fpga_flash_metadata {
    uint32_t signature;
    uint8_t mdata_version;
    uint16_t mdata_size;
    uint32_t object_size;
    uint8_t object_id;
    uint8_t object_ver_format; /* 1: major.minor.third, else major.minor */
    uint32_t object_version;
    uint32_t build_date; /* year << 16 | month << 8 | day */
    char object_name[28];
    char object_version_str[16];
    char build_time_str[24];
    char build_by[12];
    uint32_t mdata_crc;
    uint32_t object_crc;
    uint32_t sb_signature_size;
    uint32_t sb_signature_crc;
} swd_fpga_flash_metadata;

typedef struct swd_fpga_flash_build_info {
    uint32_t object_id;
    uint32_t reserved; /* not read by the builder */
    uint32_t ver_format;
    uint16_t major, minor, third;
    uint16_t year, month, day, hour, minute, second;
} swd_fpga_flash_build_info;

const char *swd_fpga_flash_get_object_name(uint32_t object_id);
/* Builds a host-order record for image (image_size bytes) and an optional signature image. */
void swd_fpga_flash_fill_metadata(swd_fpga_flash_metadata *md, const swd_fpga_flash_build_info *info,
                                  const uint8_t *image, uint32_t image_size, const uint8_t *sb_signature,
                                  uint32_t sb_signature_size);
void swd_fpga_flash_hton_metadata(const swd_fpga_flash_metadata *src, swd_fpga_flash_metadata *dst);
void swd_fpga_flash_ntoh_metadata(const swd_fpga_flash_metadata *src, swd_fpga_flash_metadata *dst);
/* Reads a record in flash form from len bytes: refuses fewer than 117 bytes, then converts to host
 * order and validates it as swd_fpga_validate_flash_metadata does, and refuses a wrong mdata_size.
 * 0, or 22 with a reason; *md is written only on success. */
int swd_fpga_flash_read_metadata(const void *bytes, size_t len, swd_fpga_flash_metadata *md, char *reason,
                                 uint32_t reason_len);
/* 0, or 22 with a reason: signature and image size of a host-order record. */
int swd_fpga_validate_flash_metadata(const swd_fpga_flash_metadata *md, char *reason, uint32_t reason_len);
/* 0, or 22 with a reason: the record's CRC, then the image's and the signature image's, each
 * checked only over bytes actually held (image_len, sb_signature_len). */
int swd_fpga_validate_flash_object(const swd_fpga_flash_metadata *md, const uint8_t *image, uint32_t image_len,
                                   const uint8_t *sb_signature, uint32_t sb_signature_len, char *reason,
                                   uint32_t reason_len);
/* Thirteen lines of text; returns the length the whole text takes. */
int swd_fpga_flash_metadata_dump(const swd_fpga_flash_metadata *md, char *buf, uint32_t buf_len);
void swd_get_mdata_fpd_version(const swd_fpga_flash_metadata *md, uint32_t *major, uint32_t *minor);

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(swd_fpga_flash_metadata) == 117);
static_assert(offsetof(swd_fpga_flash_metadata, mdata_version) == 4);
static_assert(offsetof(swd_fpga_flash_metadata, mdata_size) == 5);
static_assert(offsetof(swd_fpga_flash_metadata, object_size) == 7);
static_assert(offsetof(swd_fpga_flash_metadata, object_id) == 11);
static_assert(offsetof(swd_fpga_flash_metadata, object_ver_format) == 12);
static_assert(offsetof(swd_fpga_flash_metadata, object_version) == 13);
static_assert(offsetof(swd_fpga_flash_metadata, build_date) == 17);
static_assert(offsetof(swd_fpga_flash_metadata, object_name) == 21);
static_assert(offsetof(swd_fpga_flash_metadata, object_version_str) == 49);
static_assert(offsetof(swd_fpga_flash_metadata, build_time_str) == 65);
static_assert(offsetof(swd_fpga_flash_metadata, build_by) == 89);
static_assert(offsetof(swd_fpga_flash_metadata, mdata_crc) == 101);
static_assert(offsetof(swd_fpga_flash_metadata, object_crc) == 105);
static_assert(offsetof(swd_fpga_flash_metadata, sb_signature_size) == 109);
static_assert(offsetof(swd_fpga_flash_metadata, sb_signature_crc) == 113);
#endif

#endif
