// Line- and fabric-card operations against the register-file fakes of the common part, with the
// real plug-in registry and a fake plug-in that records the events it is sent.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fakes.h"
#include "lcfc_ops.h"
#include "pmbus_bus.h"
#include "swd_plugin.h"

namespace lcfc_test {

// Slice and fabric sequences the health check calls.
struct Devices {
    uint32_t slices = 0, fabric = 0;
    std::map<uint32_t, int> reset_rc, health_rc;
    std::map<uint32_t, uint8_t> in_reset, unhealthy;
    std::vector<std::string> calls;
};
extern Devices devs;

// Daughter-board readers.
struct Readers {
    std::vector<int> show_rc, eeprom_rc, secured_rc; // one result per call, last one repeated
    int reset_rc = 0, sprom_rc = 0;
    std::vector<std::string> calls;
    pmbio_dev_t eeprom_dev{};
    uint32_t eeprom_len = 0;
    uint8_t desc[56] = {};
};
extern Readers readers;

} // namespace lcfc_test

class LcFcTest : public HalTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // The registry with the recording plug-in; started: its event threads run.
    void plugins(bool started);
    // Every event received so far, after the ones sent before this call have arrived.
    std::vector<std::string> events();
    std::string lc_isr() const { return ring_since(pqx7k_card_ops_traces.lc_isr, lc_isr_mark_); }
    std::string lc_main() const { return ring_since(pqx7k_card_ops_traces.lc, lc_main_mark_); }
    std::string fc_isr() const { return ring_since(pqx7k_card_ops_traces.fc_isr, fc_isr_mark_); }
    std::string fc_main() const { return ring_since(pqx7k_card_ops_traces.fc, fc_main_mark_); }
    int32_t pd2() const { return card_.pwrdm.entry[2].state; }
    std::string pd2_text() const { return card_.pwrdm.entry[2].fail_desc; }
    swd_card_info_t card_{};
    swd_cb_t cb_{};
    size_t lc_isr_mark_ = 0, lc_main_mark_ = 0, fc_isr_mark_ = 0, fc_main_mark_ = 0;
};

size_t count_of(const std::string &text, const std::string &what);
