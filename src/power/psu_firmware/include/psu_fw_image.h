/*
 * Power-supply firmware image readers: Intel-HEX and Motorola S-record text files into flat byte
 * images. Bytes a file does not define keep the erased value 0xFF; no byte is ever stored outside
 * the caller's image.
 */
#ifndef PSU_FW_IMAGE_H
#define PSU_FW_IMAGE_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Line buffer of both readers; a longer line is refused. */
#define PSU_FW_LINE_MAX 768
#define PSU_FW_SREC_IMAGE_SIZE 65536u

/* Record reader results. */
#define PSU_FW_REC_OK 0
#define PSU_FW_REC_READ_ERROR (-1)
#define PSU_FW_REC_EOF (-2)
#define PSU_FW_REC_MALFORMED (-3)
#define PSU_FW_REC_NULL (-4)
#define PSU_FW_REC_EMPTY (-5)

typedef struct IHexRecord {
    uint16_t address;
    uint8_t data[255];
    int dataLen;
    int type;
    uint8_t checksum;
} IHexRecord;

typedef struct SRecord {
    uint32_t address;
    uint8_t data[32];
    int dataLen;
    int type;
    uint8_t checksum;
} SRecord;

/* Reads and checks the next line: one of the PSU_FW_REC_* results. */
int Read_IHexRecord(IHexRecord *rec, FILE *in);
/* The checksum the record's fields call for (0..255); -1 for a NULL record. */
int Checksum_IHexRecord(const IHexRecord *rec);
void Print_IHexRecord(const IHexRecord *rec);
/* Loads the data records that fall in the window [start, end) into image at offset address - start.
 * image must hold end - start bytes, pre-filled by the caller (0xFF). Only the bytes of a record
 * that lie inside the window are stored. 0 when the whole file was read, else -1. */
int psu_load_fw_ihex(uint8_t *image, const char *path, uint32_t start, uint32_t end);

int Read_SRecord(SRecord *rec, FILE *in);
uint8_t Checksum_SRecord(const SRecord *rec);
/* Fills the PSU_FW_SREC_IMAGE_SIZE-byte image with 0xFF and loads the S3 records, record address a
 * at offset 2 * a. A record reaching past the image fails the load. 0 or -1. */
int psu_load_fw_srec(uint8_t *image, const char *path);

#ifdef __cplusplus
}
#endif

#endif
