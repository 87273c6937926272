// Stand-ins for what the family tables resolve in a card process: the register accessors of
// libslotwarden_iofpga (plain memory per instance, with a failure code to inject), the
// utilities' shell runner, the generic I2C PHY write and the host address (all recording).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake {
inline constexpr uint32_t kWindow = 0x1000;
extern uint32_t regs[4][kWindow / 4];
extern int fail_reads, fail_writes; // returned instead of accessing when non-zero
extern int writes;                  // number of writes that reached the registers

extern std::vector<std::string> commands; // shell commands run, in order
extern std::string fail_command;          // commands containing this text fail (-1)
struct PhyWrite {
    uint8_t inst, bus, addr;
    uint32_t ctrl_reg, value, reg;
    bool locked; // the descriptor names a mutex for both directions
};
extern std::vector<PhyWrite> phy_writes;
extern int phy_fail_on;   // 1-based number of the PHY write that fails with -1 (0: none)
extern std::string host;  // the host address the platform gives; empty: none

// Field by field: the record's padding holds anything.
template <typename R> bool same_reset(const R &a, const R &b) {
    return a.inst == b.inst && a.reg1 == b.reg1 && a.mask1 == b.mask1 && a.reg2 == b.reg2 && a.mask2 == b.mask2 &&
           a.pcie_reset_mask == b.pcie_reset_mask && a.active_high == b.active_high;
}

// Waits asked for since the last reset, in milliseconds.
std::vector<uint64_t> waits_ms();

// A simulation root of its own whose lspci prints `lines` for every listing.
void set_lspci(const std::string &lines);
void reset();
} // namespace fake
