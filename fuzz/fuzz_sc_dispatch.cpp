// The system controller's interrupt dispatch over arbitrary MTS payloads: it answers 0 or 22,
// reads nothing past the event and sends at most two card-controller requests per list entry.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pqx7k_card_ops.h"
#include "pqx7k_sup_ops.h"

namespace {
size_t g_requests = 0;
}

extern "C" {
int iofpga_pci_read_memory(uint32_t, uint32_t *v) {
    *v = 0;
    return 0;
}
int iofpga_pci_write_memory(uint32_t, uint32_t) { return 0; }
int sse_call(uint32_t command, void *record) {
    if (command != CCTRL_CMD_CLEAR_INTR && command != CCTRL_CMD_ENABLE_INTR) __builtin_trap();
    volatile uint32_t first = *static_cast<const uint32_t *>(record);
    (void)first;
    ++g_requests;
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so that the sanitizer sees any read past the payload.
    std::vector<uint8_t> payload(data, data + size);
    swd_card_info_t card{};
    card.slot = 29;
    char err[128];
    g_requests = 0;
    const int rc = pqx7k_hal_sc_dispatch_interrupt(&card, payload.empty() ? nullptr : payload.data(),
                                                   static_cast<int>(size), err, sizeof err);
    if (rc != 0 && rc != EINVAL) __builtin_trap();
    if (g_requests > 2 * CCTRL_INTR_LIST_MAX) __builtin_trap();
    if (rc != 0 && g_requests) __builtin_trap();
    return 0;
}
}
