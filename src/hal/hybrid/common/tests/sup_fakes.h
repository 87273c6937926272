// What the pair and system-controller operations reach outside themselves, faked: the I/O FPGA
// register file (with an arbiter answering the active request), the card-control library and the
// operations' trace buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pqx7k_card_ops.h"
#include "pqx7k_sup_ops.h"

namespace fake {

struct Regs {
    std::map<uint32_t, uint32_t> value;
    std::set<uint32_t> fail_read, fail_write;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    std::vector<uint32_t> reads;
    bool grant = true; // the FPGA grants an active request (sets 0x10)
};
extern Regs regs;

struct SseCall {
    uint32_t command;
    std::vector<uint8_t> record;
};
struct Sse {
    std::vector<SseCall> calls;
    int rc = 0;
    uint32_t fail_from = UINT32_MAX; // calls from this index on answer rc
};
extern Sse sse;

void reset();
// Writes to one register, in order.
std::vector<uint32_t> writes_to(uint32_t off);

} // namespace fake

class SupTest : public ::testing::Test {
protected:
    void SetUp() override;
    std::string rp_trace() const;
    std::string sc_trace() const;
    size_t rp_mark_ = 0, sc_mark_ = 0;
};
