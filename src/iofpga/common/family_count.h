// What both family tables share: the instance count (slots 1 and 2).
#pragma once

#include <cstdint>

#include "iofpga_hal_vft.h"

namespace iofpga {
namespace {

// One count per family library: this header is compiled into each of them.
uint32_t g_inst_count;
constexpr uint32_t kMaxInstCount = 4;

uint32_t get_inst_count() { return __atomic_load_n(&g_inst_count, __ATOMIC_RELAXED); }
void set_inst_count(uint32_t n) { __atomic_store_n(&g_inst_count, n > kMaxInstCount ? kMaxInstCount : n, __ATOMIC_RELAXED); }

// The slots every family fills the same way.
void fill_count_slots(iofpga_hal_vft_t &t) {
    t.iofpga_hal_get_inst_count = get_inst_count;
    t.iofpga_hal_set_inst_count = set_inst_count;
}

} // namespace
} // namespace iofpga
