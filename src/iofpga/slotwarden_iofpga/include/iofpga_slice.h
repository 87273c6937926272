/*
 * Slice and fabric-device power, reset and health sequences. Every function asks the bound I/O
 * FPGA table for an access description of the board and device, then does the register work
 * itself. All take the board type first and end with a caller text buffer and its size; each
 * returns 0 or an errno-style code and leaves one line in the buffer on failure.
 *
 * Slice and fabric-device numbers are checked strictly against the board's count before any
 * table lookup: a number equal to the count is out of range. IOFPGA_ALL_DEVS (0xFFFF) addresses
 * every device for the "all" operations. No lock is taken: callers serialise the sequences (the
 * control block's hw_access_lock serves for this).
 */
#ifndef IOFPGA_SLICE_H
#define IOFPGA_SLICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Slice operations. */
enum {
    IOFPGA_SLICE_OP_NONE = 0,
    IOFPGA_SLICE_OP_POWER_ON_ALL = 1,
    IOFPGA_SLICE_OP_POWER_OFF_ALL = 2,
    IOFPGA_SLICE_OP_POWER_CYCLE_ALL = 3,
    IOFPGA_SLICE_OP_POWER_ON = 4,
    IOFPGA_SLICE_OP_POWER_OFF = 5,
    IOFPGA_SLICE_OP_POWER_CYCLE = 6,
    IOFPGA_SLICE_OP_GET_ALL_POWER_STATUS = 7,
    IOFPGA_SLICE_OP_GET_POWER_STATUS = 8,
    IOFPGA_SLICE_OP_RESET = 9,
    IOFPGA_SLICE_OP_IN_RESET = 10,
    IOFPGA_SLICE_OP_OUT_RESET = 11,
    IOFPGA_SLICE_OP_PCI_RESCAN_ALL = 12,
    IOFPGA_SLICE_OP_PCI_RESCAN = 13,
    IOFPGA_SLICE_OP_INBAND_START = 14,
    IOFPGA_SLICE_OP_INBAND_STOP = 15,
};

/* Fabric-device operations. */
enum {
    IOFPGA_FABRIC_OP_NONE = 0,
    IOFPGA_FABRIC_OP_POWER_ON_ALL = 1,
    IOFPGA_FABRIC_OP_POWER_OFF_ALL = 2,
    IOFPGA_FABRIC_OP_POWER_CYCLE_ALL = 3,
    IOFPGA_FABRIC_OP_RESET = 4,
    IOFPGA_FABRIC_OP_IN_RESET = 5,
    IOFPGA_FABRIC_OP_OUT_RESET = 6,
    IOFPGA_FABRIC_OP_PCI_RESCAN_ALL = 7,
    IOFPGA_FABRIC_OP_PCI_RESCAN = 8,
};

const char *iofpga_slice_op_name(uint32_t op);
const char *iofpga_fabric_op_name(uint32_t op);
/* Name of a boot-up fault-injection type; "unknown" outside 0..6. */
const char *iofpga_fault_inj_type_name(uint32_t type);

int iofpga_slice_power_ctrl(uint32_t board_type, uint32_t op, uint32_t slice, char *text, uint32_t size);
int iofpga_slice_get_power_status(uint32_t board_type, uint32_t op, uint32_t slice, uint8_t *powered, char *text,
                                  uint32_t size);
int iofpga_slice_reset_ctrl(uint32_t board_type, uint32_t op, uint32_t slice, char *text, uint32_t size);
int iofpga_slice_get_reset_status(uint32_t board_type, uint32_t slice, uint8_t *in_reset, char *text, uint32_t size);
int iofpga_slice_check_health(uint32_t board_type, uint32_t slice, uint8_t *healthy, char *text, uint32_t size);
int iofpga_slice_get_rov_cfg(uint32_t board_type, uint32_t slice, uint32_t *rov, char *text, uint32_t size);
int iofpga_slice_get_pci_dev_count(uint32_t board_type, uint32_t *count, char *text, uint32_t size);
int iofpga_slice_pci_rescan_required(uint32_t board_type, char *text, uint32_t size);
int iofpga_slice_pci_rescan(uint32_t board_type, uint32_t op, uint32_t slice, char *text, uint32_t size);
int iofpga_slice_pci_inband(uint32_t board_type, uint32_t op, uint32_t slice, char *text, uint32_t size);
int iofpga_check_pll_lock(uint32_t board_type, uint32_t arg, uint8_t *locked, char *text, uint16_t size);
int fpga_stats_reset_ctrl(uint32_t board_type, char *text, uint32_t size);
int iofpga_set_plx_port_capability(char *text, uint32_t size, uint32_t board_type, uint8_t capability);

/* Fabric sequences. A result of 1 is soft: the board has no such device, check or setting. */
int iofpga_fabric_power_ctrl(uint32_t board_type, uint32_t op, char *text, uint32_t size);
int iofpga_fabric_get_power_status(uint32_t board_type, uint8_t *powered, char *text, uint32_t size);
int iofpga_fabric_reset_ctrl(uint32_t board_type, uint64_t hw_change, uint32_t op, uint32_t dev, char *text,
                             uint32_t size);
int iofpga_fabric_get_reset_status(uint32_t board_type, uint32_t dev, uint8_t *in_reset, char *text, uint32_t size);
int iofpga_fabric_check_health(uint32_t board_type, uint64_t hw_change, uint32_t dev, uint8_t *healthy,
                               uint8_t lcpll, char *text, uint32_t size);
int iofpga_fabric_get_rov_cfg(uint32_t board_type, uint32_t dev, uint32_t *rov, char *text, uint32_t size);
int iofpga_fabric_get_pci_dev_count(uint32_t board_type, uint32_t *count, char *text, uint32_t size);
int iofpga_fabric_pci_rescan(uint32_t board_type, uint64_t hw_change, uint32_t op, uint32_t dev, char *text,
                             uint32_t size);

#ifdef __cplusplus
}
#endif
#endif
