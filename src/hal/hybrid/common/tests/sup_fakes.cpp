/*
 * Replaces the register access and card-control calls with in-memory versions that log what they
 * are asked and fail on demand. A test fills fake::regs and fake::sse, runs an operation, and then
 * looks at the logs and at the trace text added since SupTest::SetUp. The test environment at the
 * end opens the trace buffers once for the whole run, before the first test takes its marks.
 */
#include "sup_fakes.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "swd_seams.h"
#include "vtrace.h"

namespace fake {
Regs regs;
Sse sse;

void reset() {
    regs = Regs{};
    sse = Sse{};
}

std::vector<uint32_t> writes_to(uint32_t off) {
    std::vector<uint32_t> out;
    for (const auto &[o, v] : regs.writes)
        if (o == off) out.push_back(v);
    return out;
}
} // namespace fake

extern "C" {
int iofpga_pci_read_memory(uint32_t off, uint32_t *v) {
    // Logged before the failure test, so a failed read is recorded too; a failed write is not.
    // Registers nobody has set read as 0.
    fake::regs.reads.push_back(off);
    if (fake::regs.fail_read.count(off)) return EIO;
    *v = fake::regs.value[off];
    return 0;
}
int iofpga_pci_write_memory(uint32_t off, uint32_t v) {
    if (fake::regs.fail_write.count(off)) return EIO;
    // The log keeps the value as written, while the register keeps the FPGA's answer: writing 1
    // with grant on logs 1 and stores 0x11.
    fake::regs.writes.push_back({off, v});
    // The arbitration control register: mastership is the FPGA's bit.
    if (off == 0x330) v = (v & ~0x10u) | ((v & 1) && !(v & 0x1000) && fake::regs.grant ? 0x10u : 0u);
    fake::regs.value[off] = v;
    return 0;
}
int sse_call(uint32_t command, void *record) {
    // The record arrives without a length, so the command decides how many bytes are copied.
    const size_t n = command == CCTRL_CMD_REG_INTR ? sizeof(cctrl_reg_intr_req_t)
                     : command == CCTRL_CMD_CLEAR_INTR ? sizeof(cctrl_intr_entry_t)
                                                       : sizeof(uint32_t);
    const auto *p = static_cast<const uint8_t *>(record);
    fake::sse.calls.push_back({command, std::vector<uint8_t>(p, p + n)});
    // The call is already logged here: with fail_from = 1 the first call succeeds and the second
    // answers rc.
    return fake::sse.calls.size() > fake::sse.fail_from ? fake::sse.rc : 0;
}
} // extern "C"

namespace {
// Rings large enough that a whole run never wraps them (marks are byte offsets).
struct RunDir : ::testing::Environment {
    void SetUp() override {
        char tmpl[] = "/tmp/sup_ops_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        setenv("SWD_RUN_DIR", tmpl, 1);
        setenv("SWD_CLOCK_SCALE", "0", 1);
        swd_clock_configure_from_env();
        pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.rp, "swd_hal_rp", 1u << 22, 16, "0", nullptr);
        pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.sc, "swd_hal_sc", 1u << 22, 13, "0", nullptr);
    }
    void TearDown() override { (void)!system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};
// Googletest takes ownership of the environment and deletes it.
[[maybe_unused]] auto *const g_env = ::testing::AddGlobalTestEnvironment(new RunDir);

std::string ring(vtrace_hdl_t h) {
    char one[1];
    size_t n = h ? vtrace_read_text(h, one, sizeof one) : 0;
    std::string s(n + 1, '\0');
    if (h) vtrace_read_text(h, s.data(), s.size());
    s.resize(n);
    return s;
}
} // namespace

void SupTest::SetUp() {
    fake::reset();
    rp_mark_ = ring(pqx7k_card_ops_traces.rp).size();
    sc_mark_ = ring(pqx7k_card_ops_traces.sc).size();
}
std::string SupTest::rp_trace() const { return ring(pqx7k_card_ops_traces.rp).substr(rp_mark_); }
std::string SupTest::sc_trace() const { return ring(pqx7k_card_ops_traces.sc).substr(sc_mark_); }
