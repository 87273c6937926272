#include "card_standins.h"

#include <cstdio>

#include "iofpga_phy.h"
#include "ysm.h"

namespace {
const ysm_msg_rec_t kFaultRec = {0,
                                 reinterpret_cast<uintptr_t>("Applying bootup fault injection for %s during %s"),
                                 0,
                                 reinterpret_cast<uintptr_t>("SLOTWARDEN"),
                                 reinterpret_cast<uintptr_t>("DRIVER"),
                                 reinterpret_cast<uintptr_t>("BOOTUP_FAULT_INJECTION"),
                                 4u << 16,
                                 0,
                                 0x19200005};
} // namespace

// Built on first use and never cleared here, so entries accumulate across calls until a caller
// empties the list.
std::vector<std::pair<uint32_t, uint32_t>> &phy_writes() {
    static std::vector<std::pair<uint32_t, uint32_t>> w;
    return w;
}

extern "C" {
int bcm_i2c_phy_reg_wr(gen_i2c_dev_t *, uint32_t value, uint32_t reg, char *, uint32_t) {
    phy_writes().emplace_back(value, reg);
    return 0;
}
int platform_get_host_ip_formatted_str(char *buf, uint32_t len) {
    std::snprintf(buf, len, "127.0.0.2");
    return 0;
}
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_bootup_fault_injection_getfn(void) { return &kFaultRec; }
}
