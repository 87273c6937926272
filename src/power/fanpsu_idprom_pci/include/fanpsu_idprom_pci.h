/*
 * Fan-tray and power-supply IDPROM copies that the I/O FPGA's auto-poll keeps in a window of its
 * PCI memory BAR: map the window once, then refresh and copy one 256-byte image at a time.
 * Register access (instance 0) comes from the process.
 */
#ifndef FANPSU_IDPROM_PCI_H
#define FANPSU_IDPROM_PCI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAN_PSU_BOARD_PSU 0xAB010000u
#define FAN_PSU_BOARD_FAN 0xAB040000u
#define FAN_PSU_WINDOW_OFFSET 0x9008000u
#define FAN_PSU_WINDOW_SIZE 0xF00u
#define FAN_PSU_IDPROM_LEN 256u

typedef struct fan_psu_autopoll_entry {
    uint32_t reg, start_bit, nack_bit, win_offset;
} fan_psu_autopoll_entry_t;

/* The mapped window; NULL until swd_pci_fan_psu_lib_init succeeds. */
extern volatile uint8_t *iofpga_base_pci_fan_psu;

/* The I/O FPGA's PCI memory base from lspci; 0 when it cannot be found (reason in err). */
uint64_t swd_get_iofpga_pci_base_addr_fan_psu(char *err, uint32_t err_len);
/* 0, or 19 with a reason. Mapping again once mapped is a no-op. */
int swd_pci_fan_psu_lib_init(char *err, uint32_t err_len);
/* 0; 6 before init; 22 for a NULL destination, zero length or a range outside the window. */
int iofpga_pci_block_read_memory(uint32_t offset, uint8_t *dst, uint32_t len, char *err, uint32_t err_len);
/* Writes the standard header AB AB 03 A0; returns a pointer to its fourth byte. */
uint8_t *adjust_bytes(uint8_t *buf);
/* 0; 22 bad argument (an output buffer under 256 bytes included); 16 NACK or refresh not done:
 * the caller repeats; 6 before init; or the register access's code. */
int swd_read_fan_psu_idprom(uint32_t dev, uint32_t board, uint8_t *out, uint32_t out_len, char *err, uint32_t err_len);

#ifdef __cplusplus
}
#endif
#endif
