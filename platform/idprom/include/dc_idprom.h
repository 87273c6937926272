/*
 * IDPROM content library: encodes and decodes the 676-byte raw IDPROM image of a card, a chassis
 * or a power supply into the decoded record below.
 *
 * Image layout (big-endian numbers, texts NUL-padded and NUL-terminated inside their field):
 *   0x000 u32  magic 0x49445052 ("IDPR")      0x004 u16 layout version (1)
 *   0x006 u16  image kind (1 card, 2 chassis, 3 power supply)
 *   0x008 u32  hardware version               0x00C u32 board type
 *   0x010 u32  alternate board type           0x014 char[20] PID
 *   0x028 char[4]  version id                 0x02C char[16] serial number
 *   0x03C char[20] part number                0x050 char[20] manufacturer
 *   0x064 char[8]  top-assembly revision      0x06C char[8]  deviation
 *   0x074 u8[6]    base MAC                   0x07A u16 reserved (0)
 *   0x07C u32  MAC block size                 0x080 u64 hardware change bits
 *   0x088 ..   0 up to the checksum           0x2A0 u32 CRC-32 of bytes 0x000-0x29F
 */
#ifndef DC_IDPROM_H
#define DC_IDPROM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DC_IDPROM_SIZE 676u
/* A power supply's image is its own, shorter layout (the smallest supplies hold 196 bytes):
 *   0x00 u32 magic, u16 layout version, u16 kind 3 (as above)   0x08 u32 hardware version
 *   0x0C u32 FRU type (decoded as board type)                   0x10 char[20] PID
 *   0x24 char[16] serial number    0x34 .. 0 up to the checksum  0xC0 u32 CRC-32 of bytes 0x00-0xBF
 * Its decoder reads the first 196 bytes of a longer read. */
#define DC_PS_IDPROM_SIZE 196u
#define DC_IDPROM_MAGIC 0x49445052u
#define DC_IDPROM_LAYOUT_VERSION 1u

enum { DC_IDPROM_KIND_CARD = 1, DC_IDPROM_KIND_CHASSIS = 2, DC_IDPROM_KIND_PS = 3 };

/* Decoded record. The text fields are one byte longer than the image's, so that every decoded
 * text is terminated. */
typedef struct dc_idprom_info {
    uint32_t hw_version;     /* major << 16 | minor */
    uint32_t board_type;
    uint32_t alt_board_type;
    char pid[20];
    char vid[5];
    char serial_num[17];
    char part_num[21];
    char manufacturer[21];
    char top_assy_rev[9];
    char deviation[9];
    uint8_t mac_base[6];
    uint32_t mac_size;       /* MAC block size; users take the low 16 bits */
    uint64_t hw_change_bits;
} dc_idprom_info_t;

/* Decoders: 0, or 22 with a one-line reason for a NULL argument, a length other than 676, a bad
 * magic, layout version, image kind or checksum, or a text field that is not terminated or holds
 * a non-printable byte. The record is cleared first and left cleared on failure. */
int dc_extract_card_idprom_content(uint32_t card_type, const uint8_t *raw, uint32_t len,
                                   dc_idprom_info_t *rec, char *reason, uint32_t reason_size);
int dc_extract_chassis_idprom_content(const uint8_t *raw, uint32_t len, dc_idprom_info_t *rec,
                                      char *reason, uint32_t reason_size);
int dc_extract_ps_idprom_content(const uint8_t *raw, uint32_t len, dc_idprom_info_t *rec,
                                 char *reason, uint32_t reason_size);

/* Encoders: build the image from the record. 0, or 22 (reason given) for a NULL argument, a
 * buffer shorter than 676 bytes, or a text longer than its image field allows (PID 19,
 * version id 3, serial 15, part number and manufacturer 19, revision and deviation 7 characters)
 * or holding a non-printable byte. Nothing is cut silently. */
int dc_create_card_raw_idprom(uint32_t card_type, const dc_idprom_info_t *rec, uint8_t *raw,
                              uint32_t len, char *reason, uint32_t reason_size);
int dc_create_chassis_raw_idprom(const dc_idprom_info_t *rec, uint8_t *raw, uint32_t len,
                                 char *reason, uint32_t reason_size);
int dc_create_ps_raw_idprom(const dc_idprom_info_t *rec, uint8_t *raw, uint32_t len, char *reason,
                            uint32_t reason_size);

/* Replaces the PID of a card image and re-seals its checksum. 0 or 22 (reason given). */
int dc_update_card_idprom_pid_field(uint8_t *raw, uint32_t len, const char *pid, char *reason,
                                    uint32_t reason_size);

/* Writes the decoded fields as "name: value" lines into out (terminated, cut at outlen).
 * Returns the length the whole text takes, or -1 for a NULL argument. */
int dc_print_card_idprom_content(const dc_idprom_info_t *rec, char *out, size_t outlen);
int dc_print_chassis_idprom_content(const dc_idprom_info_t *rec, char *out, size_t outlen);

/* Hex dump of an image, 16 bytes a line "%04x: xx xx ...\n". Same result convention. */
int idprom_hex(const uint8_t *raw, uint32_t len, char *out, size_t outlen);

#ifdef __cplusplus
}
#endif
#endif
