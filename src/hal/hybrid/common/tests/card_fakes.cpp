/*
 * Loads the build under test into the test process and defines functions it resolves there,
 * recording log messages and raised or cleared faults in the shared fake::card. Before each test
 * SetUp empties that record, installs the log capture and fetches the table, which is bound on
 * first use and then reused; TearDown removes the capture and empties the record again. The count
 * of table bindings lives outside the record and survives these resets.
 */
#include "card_fakes.h"

#include <dlfcn.h>

#include <cstdlib>

#include "iofpga_hal_vft.h"
#include "ysm.h"

namespace fake {
Card card;
int vft_binds;

void reset_card() {
    // The record owns the event data of accepted posts, so it is freed before the pointers are
    // dropped. Posts without data hold null, which free() ignores.
    for (auto &p : card.posted) free(p.data);
    card = Card{};
}
} // namespace fake

namespace {
iofpga_hal_vft_t vft_table{};

void capture(const ysm_msg_rec_t *rec, int severity, const char *text, void *) {
    fake::card.syslog.push_back({YSM_REC_TEXT(rec, mnemonic), severity, text});
}

} // namespace

extern "C" {
vtrace_hdl_t slotwarden_vtrace_isr;

int iofpga_hal_vft_init(iofpga_hal_vft_t **table) {
    fake::vft_binds++;
    *table = &vft_table;
    return 0;
}

int slotwarden_seu_fm_fault(uint32_t tag, const char *text, uint32_t slot, const char *location) {
    fake::card.faults.push_back({false, tag, text, slot, location});
    return 0;
}
int slotwarden_seu_fm_fault_clear(uint32_t slot, const char *location) {
    fake::card.faults.push_back({true, 0, "", slot, location});
    return 0;
}

} // extern "C"

bool CardBuildTest::traces_on() {
    const char *e = getenv("SWD_HAL_TEST_TRACES");
    // Only the first character counts: an unset or empty variable opens the buffers, while 0 and
    // also 01 leave them closed.
    return !(e && *e == '0');
}

swd_hal_vft_t *CardBuildTest::bind() {
    // The initializer runs once per process, so a failed load is remembered as null too and each
    // later test then stops at the assertion in SetUp.
    static swd_hal_vft_t *table = [] {
        const uint8_t open_traces = traces_on() ? 1 : 0;
        // RTLD_GLOBAL lets the tests find the build's exports through RTLD_DEFAULT, and RTLD_NOW
        // makes an unresolved function fail here instead of at its first call.
        void *lib = dlopen(SWD_HAL_BUILD_PATH, RTLD_NOW | RTLD_GLOBAL);
        if (!lib) {
            ADD_FAILURE() << dlerror();
            return static_cast<swd_hal_vft_t *>(nullptr);
        }
        auto init = reinterpret_cast<void (*)(swd_hal_vft_t **, uint8_t, swd_cb_t *)>(dlsym(lib, "swd_hal_vft_init"));
        swd_hal_vft_t *t = nullptr;
        if (init) init(&t, open_traces, &swd_cb);
        return t;
    }();
    return table;
}

void CardBuildTest::SetUp() {
    fake::reset_card();
    ysm_set_capture(capture, nullptr);
    table_ = bind();
    ASSERT_NE(table_, nullptr);
}

void CardBuildTest::TearDown() {
    ysm_set_capture(nullptr, nullptr);
    fake::reset_card();
}
