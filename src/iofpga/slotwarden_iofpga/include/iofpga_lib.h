/*
 * I/O FPGA access library: maps the card's I/O FPGA instances through the installed table build
 * and serves every 32-bit register access of the system by (byte offset, instance); card resets,
 * power and BIOS boot mode, local and remote.
 *
 * Every access is checked against the instance's mapped window: an offset that is not 4-byte
 * aligned or does not fit is refused with 22 and touches nothing (offsets can come from clients).
 */
#ifndef IOFPGA_LIB_H
#define IOFPGA_LIB_H

#include <stdint.h>

#include "iofpga_access.h"
#include "iofpga_hal_vft.h"
#include "swd_records.h"
#include "vtrace.h"

#ifdef __cplusplus
extern "C" {
#endif

struct levm;

extern iofpga_pci_inst_t iofpga_pci_inst_list[IOFPGA_INST_MAX];
extern swd_cb_t *swd_cb_ptr;
extern iofpga_hal_vft_t *iofpga_hal;
extern vtrace_hdl_t iofpga_lib_vtrace;

#define IOFPGA_LIB_VTRACE_NAME "iofpga_lib_vtrace"
#define IOFPGA_LIB_VTRACE_SIZE 100000u
#define IOFPGA_LIB_VTRACE_TPS 24u

/* Opens the library's trace buffer under parent and lets config (an event loop) configure it. */
int swd_iofpga_library_vtrace_init(struct levm *config, vtrace_hdl_t parent);

int swd_iofpga_pci_init(swd_cb_t *cb);
int swd_iofpga_pci_init_mendoro(uint32_t board_type, swd_cb_t *cb);

/* Power-supply register access check on (enable != 0, tid = the power-supply thread) or off.
 * Returns the check byte now stored; 0 without a control block. */
uint8_t iofpga_pci_access_check(uint32_t tid, uint32_t enable);

/* Card types of the card record. */
enum { IOFPGA_CARD_LC = 0, IOFPGA_CARD_RP = 1, IOFPGA_CARD_FC = 3, IOFPGA_CARD_SC = 14 };

int iofpga_local_cold_reset(uint32_t card_type, char *text, uint32_t size);
int iofpga_local_warm_reset(uint32_t card_type, char *text, uint32_t size);
int iofpga_local_power_off(uint32_t card_type, char *text, uint32_t size);
int iofpga_local_set_bios_boot_mode(uint32_t card_type, uint32_t mode, char *text, uint32_t size);
int iofpga_remote_cold_reset(uint32_t slot, char *text, uint32_t size);
int iofpga_remote_warm_reset(uint32_t slot, char *text, uint32_t size);
int iofpga_remote_power_off(uint32_t slot, char *text, uint32_t size);
int iofpga_remote_power_on(uint32_t slot, char *text, uint32_t size);
int iofpga_remote_power_on_reset(uint32_t slot, char *text, uint32_t size);
int iofpga_remote_set_bios_boot_mode(uint32_t slot, uint32_t card_type, uint32_t mode, char *text, uint32_t size);
int iofpga_system_wide_reset(char *text, uint32_t size);

void iofpga_get_version(uint32_t word, uint16_t *major, uint16_t *minor);
char *iofpga_get_version_str(uint32_t word, char *text, uint32_t size);
const char *iofpga_get_instance_name_str(uint32_t inst);

#ifdef __cplusplus
}
#endif
#endif
