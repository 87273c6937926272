/*
 * Trust-anchor platform library (stand-in): drives the trust-anchor chip of a card as a card
 * build or the IDPROM road describes it through `trz_dev_desc_t`, and reads the serial-PROM pages
 * (unsecured IDPROM copies) of the IDPROM library.
 *
 * Two roads reach a chip:
 *  - the I/O FPGA: an I2C controller (control/status register and two data registers, wiring
 *    kind 0 with a control register) or a mailbox window (wiring kind 3), driven through the
 *    descriptor's register callbacks on I/O FPGA instance 0 (trz_wire.h has the protocol);
 *  - the card's trust-anchor device "/dev/qsc7" (opened through the path seam), for descriptors
 *    without controller registers or callbacks (fabric and system-controller cards, daughter
 *    cards) and for every serial-PROM page. Not on the 32-bit ARM build (ENOTSUP).
 *
 * Results: 0, or an errno-style code with a one-line reason where the call takes a text:
 * 22 bad argument, 16 the chip never acknowledged, 5 the chip refused or answered malformed data,
 * 110 the controller never finished, 95 no road to the chip on this build, or the register
 * callback's own code.
 */
#ifndef TRZ_PLATFORM_H
#define TRZ_PLATFORM_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* I/O FPGA register access as the card's access library gives it (offset, value, instance). */
typedef int (*trz_reg_read_fn)(uint32_t off, uint32_t *value, uint8_t inst);
typedef int (*trz_reg_write_fn)(uint32_t off, uint32_t value, uint8_t inst);

enum { TRZ_WIRING_I2C = 0, TRZ_WIRING_MAILBOX = 3 };

/* How a chip is wired; zero-filled, then set. */
typedef struct trz_dev_desc {
    uint32_t ctrl_reg;       /* I2C control/status register offset */
    uint32_t lower_data_reg; /* data bytes 0..3 */
    uint32_t upper_data_reg; /* data bytes 4..7 */
    uint32_t dev_addr;       /* chip address on the I2C bus */
    uint8_t selector;
    uint8_t wiring;          /* TRZ_WIRING_* */
    uint8_t reserved0[2];
    uint32_t mbx_size;       /* mailbox bytes */
    uint32_t mbx_offset;     /* mailbox offset in the I/O FPGA window */
    uint8_t reserved1[4];
    pthread_mutex_t *lock;   /* taken around every exchange when set */
    trz_reg_read_fn reg_read;
    trz_reg_write_fn reg_write;
} trz_dev_desc_t;

#ifdef __cplusplus
#define TRZ_STATIC_ASSERT static_assert
#else
#define TRZ_STATIC_ASSERT _Static_assert
#endif
TRZ_STATIC_ASSERT(offsetof(trz_dev_desc_t, selector) == 16, "selector at 16");
TRZ_STATIC_ASSERT(offsetof(trz_dev_desc_t, wiring) == 17, "wiring kind at 17");
TRZ_STATIC_ASSERT(offsetof(trz_dev_desc_t, mbx_size) == 20, "mailbox size at 20");
TRZ_STATIC_ASSERT(offsetof(trz_dev_desc_t, mbx_offset) == 24, "mailbox offset at 24");
#if UINTPTR_MAX > 0xFFFFFFFFu
TRZ_STATIC_ASSERT(offsetof(trz_dev_desc_t, lock) == 32, "lock at 32 (LP64)");
TRZ_STATIC_ASSERT(offsetof(trz_dev_desc_t, reg_read) == 40, "register read at 40 (LP64)");
TRZ_STATIC_ASSERT(offsetof(trz_dev_desc_t, reg_write) == 48, "register write at 48 (LP64)");
TRZ_STATIC_ASSERT(sizeof(trz_dev_desc_t) == 56, "descriptor is 56 bytes (LP64)");
#else
TRZ_STATIC_ASSERT(offsetof(trz_dev_desc_t, lock) == 32, "lock at 32 (ILP32)");
TRZ_STATIC_ASSERT(offsetof(trz_dev_desc_t, reg_read) == 36, "register read at 36 (ILP32)");
TRZ_STATIC_ASSERT(offsetof(trz_dev_desc_t, reg_write) == 40, "register write at 40 (ILP32)");
TRZ_STATIC_ASSERT(sizeof(trz_dev_desc_t) == 44, "descriptor is 44 bytes (ILP32)");
#endif

/* Reads the chip's secured IDPROM image (len bytes, at most 4096). */
int read_qsc7_idprom_secured(trz_dev_desc_t *desc, uint8_t *buf, uint32_t len, char *errbuf, uint32_t size);

/* Reads the chip's unsecured IDPROM copy (len bytes, at most 4096); a descriptor without a
 * controller reads the card's own copy (serial-PROM region 0). */
int read_qsc7_idprom(trz_dev_desc_t *desc, uint8_t *buf, uint32_t len, char *errbuf, uint32_t size);

/* Resets the chip: sets the reset bits in I/O FPGA register reg and, when pulse is non-zero,
 * clears them again (a chip on the device road is reset through the device). */
int qsc7_set_reset_device(uint32_t reg, char *errbuf, uint32_t size, uint32_t reset_bits, uint32_t pulse,
                          trz_dev_desc_t *desc);

/* Pass-through of the trust-anchor access service over I2C: a request of len bytes to the chip;
 * a read collects at most len bytes of the chip's pending answer (*got: how many), a and b
 * travel with the request. */
int trz_server_platform_write(trz_dev_desc_t *desc, const uint8_t *data, uint16_t len);
int trz_server_platform_read(trz_dev_desc_t *desc, uint32_t a, uint32_t b, uint8_t *buf, uint16_t len,
                             uint16_t *got);

/* Mailbox exchange: a write sends len bytes; a read sends wlen bytes and collects the answer,
 * at most rlen bytes (*got: how many the chip gave). A length beyond the mailbox is 22. */
int trz_lib_platform_mbx_write(trz_dev_desc_t *desc, uint16_t len, const uint8_t *data);
int trz_lib_platform_mbx_read(trz_dev_desc_t *desc, uint16_t wlen, const uint8_t *wdata, uint16_t rlen,
                              uint8_t *rbuf, uint16_t *got);

/* The trust-anchor FPGA's flash over eSPI, through a mailbox handle. Opening asks the chip for
 * the mailbox (refused while it serves another user: 5); the handle keeps a copy of the
 * descriptor with the given mailbox size and offset, whose lock each call holds for its
 * exchange. A transfer moves at most the mailbox size less the request header
 * (TRZ_ESPI_HDR) in one call (22 beyond). Codes as above; a NULL handle or buffer is 22. */
typedef struct trz_lib_handle trz_lib_handle_t;
int trz_lib_device_open_mailbox(trz_dev_desc_t *desc, uint32_t flags, uint32_t mbx_size, uint32_t mbx_offset,
                                trz_lib_handle_t **handle);
int trz_lib_espi_read(trz_lib_handle_t *handle, uint32_t addr, uint32_t len, uint8_t *buf);
int trz_lib_espi_write(trz_lib_handle_t *handle, uint32_t addr, uint32_t len, const uint8_t *data);
/* Sends len bytes of a bitstream for destination dest (0 the FPGA image, 1 the chip's firmware)
 * at addr. */
int trz_lib_espi_bitstream_upgrade(trz_lib_handle_t *handle, uint8_t dest, uint32_t len, const uint8_t *data,
                                   uint32_t addr);
/* Has the chip check what the bitstreams brought; both statuses are 0 when it accepts them. */
int trz_lib_espi_authenticate(trz_lib_handle_t *handle, uint32_t mode, uint8_t *fpga_status, uint8_t *fw_status);
/* *len: the buffer's size in, the identification bytes given out. */
int trz_lib_espi_get_dev_id(trz_lib_handle_t *handle, uint32_t *len, uint8_t *id);
/* A one-line text for a code of these calls. */
const char *trz_lib_rc2string(int rc);
/* Frees the handle and clears it (a NULL one is left as it is). */
void trz_lib_device_close(trz_lib_handle_t **handle);
/* Stand-in's record for tests: the descriptor lock and the mailbox size of the last mailbox
 * open asked for (NULL and 0 before any). */
void trz_lib_last_mailbox(pthread_mutex_t **lock, uint32_t *mbx_size);

/* Byte pipe to the chip's command interface (its user EEPROM): sends or collects len bytes and
 * returns how many it moved (fewer when the chip took or had fewer), or -1 for a bad argument or
 * no road to the chip. A pipe transfer takes no lock: the caller holds the descriptor's lock for
 * the whole command exchange. */
int qsc7_platform_write(trz_dev_desc_t *desc, const uint8_t *data, uint32_t len);
int qsc7_platform_read(trz_dev_desc_t *desc, uint8_t *buf, uint32_t len);

/* IDPROM library: reads serial-PROM region `region` (0 the card's unsecured IDPROM copy, 1 and 2
 * the chassis's copies, 5 a daughter card's) of the chip at dev_addr (0: the card's own) behind
 * selector, len bytes (at most 4096). */
int ins_read_sprom_page(uint32_t region, uint8_t *buf, uint32_t len, uint8_t selector, uint32_t dev_addr);

#ifdef __cplusplus
}
#endif
#endif
