/*
 * Maps a small register window and drives the watchdog in it with single 32-bit reads and writes.
 * swd_iofpga_wdog_lib_init has to succeed first, since it sets the shared iofpga_base pointer;
 * while that is null, setup, kick and the state query return 6.
 */
#include "iofpga_wdog.h"

#include "iofpga_common.h"
#include "swd_seams.h"

volatile void *iofpga_base = nullptr;

namespace {
constexpr uint32_t kCtrl = 0x60, kKick = 0x64, kWindow = 0x68;
constexpr uint32_t kIds[] = {0x100, 0x101};
} // namespace

extern "C" {

int swd_iofpga_wdog_lib_init(char *text, uint32_t size) {
    void *base = nullptr;
    int rc = iofpga::map_own_window({kIds, 2, "/dev/mem", kWindow}, &base, text, size);
    if (rc == 0) iofpga_base = base;
    return rc;
}

int swd_iofpga_wdog_setup(uint32_t count) {
    if (count >= 256) return 22;
    if (!iofpga_base) return 6;
    swd_wr32(iofpga_base, kCtrl, count);
    return 0;
}

int swd_iofpga_wdog_kick(void) {
    if (!iofpga_base) return 6;
    swd_wr32(iofpga_base, kKick, 0x80000000u);
    return 0;
}

// The low byte is tested first: 0x1FF is a disabled watchdog, whatever bit 8 says.
int swd_iofpga_get_wdog_state(int *state) {
    if (!iofpga_base) return 6;
    if (!state) return 22;
    // The low byte holds the count and bit 8 the timeout flag: 0x01E reads as running, 0x11E as a
    // stage-1 timeout.
    uint32_t v = swd_rd32(iofpga_base, kCtrl);
    *state = (v & 0xFF) == 0xFF ? IOFPGA_WDOG_DISABLED : (v & 0x100) ? IOFPGA_WDOG_STAGE1_TIMEOUT : IOFPGA_WDOG_RUNNING;
    return 0;
}

const char *swd_iofpga_get_wdog_state_str(int state) {
    switch (state) {
    case IOFPGA_WDOG_DISABLED: return "Disabled";
    case IOFPGA_WDOG_RUNNING: return "Running";
    case IOFPGA_WDOG_STAGE1_TIMEOUT: return "Stage-1 Timeout";
    default: return "Unknown";
    }
}

} // extern "C"
