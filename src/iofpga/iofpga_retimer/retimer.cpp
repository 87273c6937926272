/*
 * Maps the retimer registers and keeps the base in one global that both access calls test first,
 * so swd_iofpga_retimer_mmap must succeed before a read or write can work.
 */
#include "iofpga_retimer.h"

#include "iofpga_common.h"
#include "swd_seams.h"

volatile void *rt_iofpga_base = nullptr;

namespace {
constexpr uint32_t kId = 0x101;
// The last valid offset is 896, whose four bytes end exactly at 900.
bool in_window(uint32_t off) { return (off & 3) == 0 && off <= IOFPGA_RETIMER_WINDOW - 4; }
} // namespace

extern "C" {

int swd_iofpga_retimer_mmap(char *text, uint32_t size) {
    void *base = nullptr;
    int rc = iofpga::map_own_window({&kId, 1, "/dev/retimer_mem", IOFPGA_RETIMER_WINDOW}, &base, text, size);
    if (rc == 0) rt_iofpga_base = base;
    return rc;
}

int swd_iofpga_retimer_read(uint32_t offset, uint32_t *value) {
    if (!rt_iofpga_base) return 6;
    if (!in_window(offset) || !value) return 22;
    *value = swd_rd32(rt_iofpga_base, offset);
    return 0;
}

int swd_iofpga_retimer_write(uint32_t offset, uint32_t value) {
    if (!rt_iofpga_base) return 6;
    if (!in_window(offset)) return 22;
    swd_wr32(rt_iofpga_base, offset, value);
    return 0;
}

} // extern "C"
