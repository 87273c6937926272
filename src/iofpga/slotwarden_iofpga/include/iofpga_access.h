/*
 * The 32-bit register accessors of libslotwarden_iofpga, on their own: the family libraries of
 * the I/O FPGA table call back into them, resolved in the process.
 */
#ifndef IOFPGA_ACCESS_H
#define IOFPGA_ACCESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Instance 0. 0; 6 when not mapped; 22 for an offset outside the window or not 4-byte aligned. */
int iofpga_pci_read_memory(uint32_t offset, uint32_t *value);
int iofpga_pci_write_memory(uint32_t offset, uint32_t value);
/* Instance 0..3: also 22 for an instance above 3. */
int iofpga_pci_read_memory_v2(uint32_t offset, uint32_t *value, uint8_t inst);
int iofpga_pci_write_memory_v2(uint32_t offset, uint32_t value, uint8_t inst);

#ifdef __cplusplus
}
#endif
#endif
