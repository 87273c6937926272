// The instance count that both family tables keep (slots 1 and 2).
#pragma once

#include <cstdint>

namespace iofpga {

class InstCount {
public:
    uint32_t get() const { return __atomic_load_n(&count_, __ATOMIC_RELAXED); }
    void set(uint32_t n) { __atomic_store_n(&count_, n > kMax ? kMax : n, __ATOMIC_RELAXED); }

private:
    static constexpr uint32_t kMax = 4;
    uint32_t count_ = 0;
};

} // namespace iofpga
