#include "fake_access.h"

#include <cstring>

#include "iofpga_access.h"

namespace fake {
uint32_t regs[4][kWindow / 4];
int fail_reads, fail_writes, writes;
void reset() {
    std::memset(regs, 0, sizeof regs);
    fail_reads = fail_writes = writes = 0;
}
} // namespace fake

extern "C" {
int iofpga_pci_read_memory_v2(uint32_t off, uint32_t *v, uint8_t inst) {
    if (inst > 3) return 22;
    if (fake::fail_reads) return fake::fail_reads;
    if (off % 4 || off >= fake::kWindow) return 22;
    *v = fake::regs[inst][off / 4];
    return 0;
}
int iofpga_pci_write_memory_v2(uint32_t off, uint32_t v, uint8_t inst) {
    if (inst > 3) return 22;
    if (fake::fail_writes) return fake::fail_writes;
    if (off % 4 || off >= fake::kWindow) return 22;
    fake::regs[inst][off / 4] = v;
    ++fake::writes;
    return 0;
}
int iofpga_pci_read_memory(uint32_t off, uint32_t *v) { return iofpga_pci_read_memory_v2(off, v, 0); }
int iofpga_pci_write_memory(uint32_t off, uint32_t v) { return iofpga_pci_write_memory_v2(off, v, 0); }
}
