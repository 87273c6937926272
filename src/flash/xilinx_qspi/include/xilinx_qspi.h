/*
 * Xilinx QSPI flash library: the configuration flash (SPI NOR, 4-byte addresses) of a card's
 * Xilinx FPGA, behind the QSPI controller inside the FPGA and reached through the FPGA's register
 * window (a UIO device found by name, or the corvid FPGA's PCI BAR found with lspci and mapped
 * from "/dev/mem"). One FPGA per process; callers run one operation at a time.
 *
 * Results: 0, or a positive code: 22 invalid argument (a range past the end of the flash
 * included) or failed register read through the controller, 30 transfer did not complete, 20
 * flash stayed busy, 6 no window, 5 a program or erase that failed (flagged by the flash or not
 * reading back), 43779 volatile configuration write failed. Register values come back through out parameters, never as the
 * result.
 */
#ifndef XILINX_QSPI_H
#define XILINX_QSPI_H

#include <stdint.h>

#include "flash_conventions.h"
#include "swd_records.h"
#include "vtrace.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XLNX_QSPI_EINVAL 22
#define XLNX_QSPI_ENOWIN 6
#define XLNX_QSPI_EXFER 30
#define XLNX_QSPI_EBUSY 20
#define XLNX_QSPI_EVCR 43779
#define XLNX_QSPI_EMISMATCH 5 /* a register write did not read back as written */
#define XLNX_QSPI_EIO 5       /* a program or erase the flash flagged as failed, or that does not read back */
#define XLNX_QSPI_EID 43776       /* flash identification unreadable */
#define XLNX_QSPI_EUNSUPP 43777   /* flash not supported */
#define XLNX_QSPI_EVCRRD 43778    /* volatile configuration unreadable */
#define XLNX_QSPI_EMPA (-1)       /* MPA controller: a transaction or a data read failed */
#define XLNX_QSPI_RAM_SIZE 512u
#define XLNX_MPA_REGBLOCK_ID 0x216648u
#define XLNX_PWM_RP_BIT0_BOARD 0x69B3u

extern vtrace_hdl_t xlnx_spi_lib_vtrace;
extern int32_t mpafpga_mode;
extern int32_t Flash_init;

void xlnx_spi_library_vtrace_init(struct levm *loop, vtrace_hdl_t parent);
/* mode: 0 MI FPGA, 1 ypsil FPGA, 2 MPA FPGA, 3 corvid FPGA. 0, or 22 with a reason. */
int xlnx_fpga_spi_lib_init(fpga_block_t *blk, char *reason, uint32_t size, uint32_t mode);
int xlnx_mifpga_reg_init(void);
int xlnx_mpafpga_reg_init(void);
int xlnx_fpga_get_version(uint32_t *version);
void xlnx_corvid_fpga_get_version(uint16_t *first, uint16_t *second);
int xlnx_flash_set_clock_pwm(uint32_t lc_index, uint8_t enable, uint32_t rp_board_type);
void QspiWrRamWrite(const uint8_t *data, uint32_t n);

/* The register-block controller's commands (internal to the library's flash operations;
 * exported for the tests and the trace tools). */
typedef struct xlnx_qspi_map {
    uint32_t version, ctl, addr, op, rfifo, wr_ram, clock_pwm;
} xlnx_qspi_map_t;
const xlnx_qspi_map_t *xlnx_qspi_active_map(void);
/* Back to the state at load: no window (the mapping is released), the ypsil map, no identity. */
void xlnx_qspi_reset_state(void);
uint32_t xlnx_qspi_ctl_word(uint8_t opcode, uint32_t count);
void xlnx_qspi_set_identity(uint32_t id0, uint32_t id1, uint32_t page_size);
void QspiSetAddrOp(uint8_t opcode, uint32_t address);
void QspiCtlSet(uint8_t opcode, uint32_t count);
int QspiWaitUntilTransactionComplete(void);
int QspiRDSRRead(uint8_t *status);
int QspiRDCRRead(uint8_t *config);
int QspiBankRegRead(uint8_t *bank);
void QspiDevWren(void);
int QspiDevWaitUntilReady(void);
int QspiDevWrrSet(uint32_t value, uint8_t *readback);
int QspiDevWrr(uint32_t value, uint8_t *readback);
int QspiBankRegWrite(void);
int QspiRdId(uint32_t out[2]);
int QspiDevReset(void);
int QspiVCRRead(uint32_t *out);
int QspiVCRWrite(uint32_t value);
int QspiPageRead(uint32_t address, uint32_t n);
int QspiPageWrite(const uint8_t *data, uint32_t address, uint32_t n);
int QspiSectorErase(uint32_t address);
void QspiRdRamRead(uint8_t *buf, uint32_t n);

/* The MPA FPGA's own controller (window offsets 0x3E030-0x3E040). */
uint32_t xlnx_qspi_mpa_ctl_word(uint8_t opcode, int start, uint32_t ctl_now);
void QspiCtlSet_mpa(uint8_t opcode, int start);
void QspiMpaSetAddr(uint8_t opcode, uint32_t address);
int QspiCheckForReady_mpa(void);
int QspiWaitUntilTransactionComplete_mpa(void);
int QspiRDSRRead_mpa(uint32_t *word);
void QspiWriteEnable_mpa(void);
int QspiRdId_mpa(uint32_t *out);
int QspiDevWaitUntilReady_mpa(void);
int QspiVCRRead_mpa(uint32_t *out);
int QspiVCRWrite_mpa(uint32_t value);
int QspiPageRead_mpa(uint32_t address, uint32_t n);
int QspiPageWrite_mpa(const uint8_t *data, uint32_t address, uint32_t n);
int QspiSectorErase_mpa(uint32_t address);

/* Identification, vendor set-up and restore, quad mode. */
typedef struct xlnx_qspi_identity {
    uint32_t word[2];
    uint8_t bytes[4];
    uint32_t page_size, sector_size, sector_count, flash_size;
} xlnx_qspi_identity_t;
void xlnx_qspi_get_identity(xlnx_qspi_identity_t *out);
int QspiFlashIdentify(void);
int SpiConfigBackup(uint32_t *saved);
int SpiConfigRestore(uint32_t saved);
int QspiSetSpiMode(uint32_t mode);
int QspiFlashSetSpiMode(uint32_t mode);

/* Bulk loops: the plain forms on the register-block controller, the _mpa forms on the MPA
 * controller. 0, or the first failure (the vendor set-up is restored on every path). */
int QspiFlashRead(uint32_t offset, uint32_t length, uint8_t *data);
int QspiFlashWrite(uint32_t offset, uint32_t length, const uint8_t *data);
int QspiFlashErase(uint32_t offset, uint32_t length);
int QspiFlashRead_mpa(uint32_t offset, uint32_t length, uint8_t *data);
int QspiFlashWrite_mpa(uint32_t offset, uint32_t length, const uint8_t *data);
int QspiFlashErase_mpa(uint32_t offset, uint32_t length);

/* The operations the firmware-upgrade engine calls; the controller follows mpafpga_mode. */
int fpga_xlnx_epcs_flash_write_progress(fpga_block_t *blk, void *context, uint32_t bp_mode, uint32_t offset,
                                        const uint8_t *image, uint32_t length, char *reason, uint32_t size);
int fpga_xlnx_epcs_flash_erase_progress(fpga_block_t *blk, void *context, uint32_t bp_mode, uint32_t offset,
                                        uint32_t length, char *reason, uint32_t size);
int fpga_xlnx_epcs_flash_read_progress(fpga_block_t *blk, void *context, uint32_t offset, uint32_t length,
                                       uint8_t *data, char *reason, uint32_t size);
int fpga_xlnx_epcs_spi_read_page(fpga_block_t *blk, uint32_t offset, uint32_t length, uint8_t *data);
int fpga_xlnx_epcs_flash_erase_block(fpga_block_t *blk, uint32_t offset);
int fpga_xlnx_epcs_flash_write(fpga_block_t *blk, uint32_t offset, const uint8_t *image, uint32_t length);
int fpga_xlnx_epcs_barefoot_flash_erase_progress(fpga_block_t *blk, void *context, uint32_t bp_mode,
                                                 uint32_t offset, uint32_t length, char *reason, uint32_t size);
int xlnx_flash_read_identification(fpga_block_t *blk, uint8_t *id);
int xlnx_flash_get_flash_status_info(fpga_block_t *blk, uint8_t *status, uint8_t *bp_mask, char *reason,
                                     uint32_t size);

#ifdef __cplusplus
}
#endif
#endif
