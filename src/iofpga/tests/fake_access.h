// Register accessors standing in for libslotwarden_iofpga under the family tables: plain memory
// per instance, with a failure code to inject.
#pragma once

#include <cstdint>

namespace fake {
inline constexpr uint32_t kWindow = 0x1000;
extern uint32_t regs[4][kWindow / 4];
extern int fail_reads, fail_writes; // returned instead of accessing when non-zero
extern int writes;                  // number of writes that reached the registers
void reset();
} // namespace fake
