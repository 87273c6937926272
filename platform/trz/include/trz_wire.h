/*
 * How the trust-anchor platform library talks to a chip; the simulated chip answers the same.
 *
 * I2C controller of the I/O FPGA (three registers of the descriptor):
 *   control/status: write GO | (READ) | count << 16 | chip address; count 1..8 bytes;
 *                   the controller clears GO and sets DONE, with NACK when nobody answered
 *   lower data:     bytes 0..3 of the transfer (byte 0 in bits 7..0), upper data: bytes 4..7
 * Mailbox window (mailbox offset and size of the descriptor):
 *   doorbell at offset - 8: GO | request length; status at offset - 4: DONE | NACK | answer length;
 *   request and answer bytes in the window itself (byte 0 lowest in the first word)
 *
 * Over I2C a request is a frame {command, length low, length high, payload}, and the chip
 * answers {status, length low, length high, payload}; a mailbox request is the payload of a
 * pass-through and its answer is the chip's answer payload.
 *
 * Device road ("/dev/qsc7"): one ioctl request, TRZ_DEV_REQ, with a trz_dev_req.
 */
#ifndef TRZ_WIRE_H
#define TRZ_WIRE_H

#include <stdint.h>

#define TRZ_CTRL_GO 0x80000000u
#define TRZ_CTRL_READ 0x40000000u
#define TRZ_CTRL_NACK 0x02000000u
#define TRZ_CTRL_DONE 0x01000000u
#define TRZ_CTRL_COUNT_SHIFT 16
#define TRZ_CTRL_ADDR_MASK 0x7Fu
#define TRZ_MBX_DOORBELL 8 /* bytes before the window */
#define TRZ_MBX_STATUS 4
#define TRZ_MBX_GO 0x80000000u
#define TRZ_MBX_DONE 0x80000000u
#define TRZ_MBX_NACK 0x40000000u
#define TRZ_MBX_LEN_MASK 0xFFFFu
#define TRZ_CMD_SECURED_IDPROM 0x01
#define TRZ_CMD_UNSECURED_IDPROM 0x02
#define TRZ_CMD_PASS_WRITE 0x10 /* payload: the request */
#define TRZ_CMD_PASS_READ 0x11 /* payload: a, b (little-endian u32 each); answer: pending bytes */
#define TRZ_FRAME_HDR 3
#define TRZ_MAX_PAYLOAD 4096

/* eSPI side of a card's trust-anchor FPGA: its flash behind the same mailbox protocol, in the
 * FPGA's own window (I/O FPGA instance TRZ_ESPI_INST). A request is a header {magic 0, magic 1,
 * op, argument byte (destination, mode), address (u32, little-endian), length (u16,
 * little-endian)} and, for writes, the data; the answer starts with a status byte (0 accepted):
 *   open -> {st}; read -> {st, data}; write, bitstream -> {st};
 *   authenticate -> {st, FPGA status, firmware status}; device id -> {st, count, id bytes}.
 * A mailbox request without the magic is a pass-through as above. */
#define TRZ_ESPI_INST 3
#define TRZ_ESPI_MAGIC0 0xE5
#define TRZ_ESPI_MAGIC1 0x1A
#define TRZ_ESPI_HDR 10
enum { TRZ_ESPI_OPEN = 1, TRZ_ESPI_READ = 2, TRZ_ESPI_WRITE = 3, TRZ_ESPI_BITSTREAM = 4, TRZ_ESPI_AUTH = 5,
       TRZ_ESPI_DEV_ID = 6 };

/* Device road. */
#define TRZ_DEV_PATH "/dev/qsc7"
#define TRZ_DEV_REQ 0x51534337ul
/* Pipe writes and reads move len bytes of the chip's command interface; the chip sets len to the
 * number it moved. */
enum { TRZ_DEV_SECURED = 1, TRZ_DEV_SPROM = 2, TRZ_DEV_RESET = 3, TRZ_DEV_PIPE_WRITE = 4, TRZ_DEV_PIPE_READ = 5 };
typedef struct trz_dev_req {
    uint32_t op;       /* TRZ_DEV_* */
    uint32_t region;   /* serial-PROM region */
    uint32_t dev_addr; /* chip address, 0 for the card's own */
    uint32_t selector;
    uint32_t len;      /* buffer bytes */
    uint32_t status;   /* the chip's answer: 0, or an errno-style code */
    uint8_t *buf;
} trz_dev_req_t;

#endif
