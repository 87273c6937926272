/*
 * Replaces the timer and warm-reset functions the daemon core calls with fakes, and implements the
 * fixture its tests share. The fakes note their calls in one global, where captured syslog
 * messages land too, so a test drives the core and then inspects what was recorded. Setup zeroes
 * the records before each test, so the local slot number must be set again before a rack is built.
 */
#include "core_fakes.h"

#include <cstdlib>

#include "swd_trace.h"
#include "vtrace.h"

CoreFakes fakes;

extern "C" {
void swd_timer_start(uint32_t type) { fakes.timers_started.push_back(type); }
void swd_timer_set_context(uint32_t type, void *context) { fakes.timer_contexts.push_back({type, context}); }
int iofpga_remote_warm_reset(uint32_t slot, char *reason, uint32_t size) {
    fakes.warm_resets.push_back(slot);
    // The reason buffer is written only for a nonzero result; on zero it stays untouched.
    if (fakes.warm_reset_rc) snprintf(reason, size, "no answer from slot %u", slot);
    return fakes.warm_reset_rc;
}
}

namespace {
void capture(const ysm_msg_rec_t *rec, int severity, const char *text, void *) {
    fakes.syslog.push_back({rec->msg_id, severity, text});
}

// The trace buffers are opened once per process, in a run directory of the test's own.
class TraceEnv : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/swd_core_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("SWD_RUN_DIR", dir_.c_str(), 1);
    }
    void TearDown() override { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }

private:
    std::string dir_;
};
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new TraceEnv);
} // namespace

void CoreTest::SetUp() {
    memset(&swd_cb, 0, sizeof(swd_cb));
    memset(&local_card_info, 0, sizeof(local_card_info));
    memset(&chassis_info, 0, sizeof(chassis_info));
    rack_db = nullptr;
    fakes = CoreFakes{};
    hal = swd_hal_vft_t{};
    swd_hal = &hal;
    ysm_set_capture(capture, nullptr);
}

void CoreTest::TearDown() {
    ysm_set_capture(nullptr, nullptr);
    // The table is a fixture member, so the global pointer must not outlive it.
    swd_hal = nullptr;
    // Slots only point at their cards, so deleting the rack frees none of them.
    for (swd_card_info_t *c : remote_cards) delete c;
    delete rack_db;
    rack_db = nullptr;
}

void CoreTest::make_rack(std::initializer_list<std::pair<uint32_t, uint32_t>> slots_and_types) {
    rack_db = new swd_rack_db_t{};
    for (auto [slot, type] : slots_and_types) {
        swd_rack_slot_t &e = rack_db->slot[slot];
        e.valid = 1;
        // With local slot 27, entry 27 shares the global record and is marked present; other
        // entries get a new card and stay not present.
        if (slot == local_card_info.slot) {
            e.card = &local_card_info;
            e.present = 1;
            continue;
        }
        auto *c = new swd_card_info_t{};
        c->slot = slot;
        c->card_type = type;
        snprintf(c->location_name, sizeof(c->location_name), "0/%u", slot);
        remote_cards.push_back(c);
        e.card = c;
    }
}

size_t CoreTest::count_msgs(uint64_t id) const {
    size_t n = 0;
    for (const auto &m : fakes.syslog) n += m.id == id;
    return n;
}

std::string CoreTest::trace_text(vtrace_hdl_t h) {
    std::string out(1 << 20, '\0');
    size_t n = vtrace_read_text(h, out.data(), out.size());
    // Caps the text at 1048575 characters if the reported length reaches the buffer size.
    out.resize(std::min(n, out.size() - 1));
    return out;
}
