// Status decode pass by pass over the simulated supplies: each status bit's soak and latch, the
// recovery by CLEAR_FAULTS and power cycles, the FPD hold, standby, and the presence bits.
#include "psu_fixture.h"

#include <algorithm>

#include "psu_part2.h"
#include "psu_status.h"

namespace {

bool text_has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }
size_t lines_with(const std::vector<std::string> &v, const std::string &needle) {
    return size_t(std::count_if(v.begin(), v.end(), [&](const std::string &s) { return text_has(s, needle); }));
}

// The pass runner: decode passes of one supply as leaf 2 runs them, the clock recording waits.
class StatusPasses : public PsuChassis {
protected:
    void SetUp() override {
        PsuChassis::SetUp();
        if (HasFatalFailure()) return;
        start_plugin();
        arm();
    }
    uint64_t pass(uint32_t p) { return halvorn_psu_update_pem_fault_status(p, 1); }
    void passes(uint32_t p, int n) {
        for (int i = 0; i < n; ++i) pass(p);
    }
    void status(uint32_t p, uint32_t reg, uint32_t v) {
        char kv[32];
        std::snprintf(kv, sizeof kv, "0x%02X=%u", reg, v);
        psu_set(p, kv);
    }
    // Writes of the supply's OPERATION (0x01) and CLEAR_FAULTS (0x03) since the log was cleared.
    size_t writes_of(uint8_t cmd, uint8_t addr = 0x58) {
        const auto x = xfers();
        return size_t(std::count_if(x.begin(), x.end(), [&](const swd_sim_bus_xfer_t &t) {
            return t.addr == addr && t.nwr >= 1 && t.nrd == 0 && t.wr[0] == cmd;
        }));
    }
    uint32_t word(uint32_t p, char w) {
        const psu_pem_info_t &m = pem(p);
        return w == 'f' ? m.faults : w == 'h' ? m.hw_events : w == 'w' ? m.warnings : m.misc;
    }
};

using StatusDecode = StatusPasses;

// One row of the decode table: a status bit held on a supply latches its word bit on pass
// `latch` (soak 5: the sixth, soak 10: the eleventh) and drops on the first pass without it.
struct DecodeCase {
    const char *what;
    uint32_t psu, fru, vendor; // 0: as identified
    uint32_t reg, value;
    char word;
    uint32_t bit;
    int latch; // 0: never
};

// The fixed chassis (four-slot, delta group): supply 0 a vendor-2 2 kW AC, supply 1 a Delta.
const DecodeCase kDecodeCases[] = {
    {"OFF latches on the sixth pass, stepped once a pass", 0, 0, 0, 0x78, 0x40, 'h', 0x8, 6},
    {"POWER_GOOD# in STATUS_WORD", 0, 0, 0, 0x79, 0x800, 'h', 0x40, 6},
    {"STATUS_BYTE never sets power-not-good", 0, 0, 0, 0x78, 0x08, 'h', 0x40, 0},
    {"over-temperature fault", 0, 0, 0, 0x7D, 0x80, 'f', 0x1000, 6},
    {"over-temperature warning", 1, 0, 0, 0x7D, 0x40, 'w', 0x1, 6},
    {"communication error from any of 0xE0", 1, 0, 0, 0x7E, 0x40, 'w', 0x8, 6},
    {"IOUT_OC_LV on a non-Delta supply", 0, 0, 0, 0x7B, 0x40, 'f', 0x200, 6},
    {"no IOUT_OC_LV row for the Delta supply", 1, 0, 0, 0x7B, 0x40, 'f', 0x200, 0},
    {"IOUT warning on the Delta supply", 1, 0, 0, 0x7B, 0x20, 'm', 0x2, 6},
    {"output UV only on the Delta supply", 0, 0, 0, 0x7A, 0x10, 'f', 0x80000, 0},
    {"output UV on the Delta supply", 1, 0, 0, 0x7A, 0x10, 'f', 0x80000, 6},
    {"VOUT OV warning on the Delta supply", 1, 0, 0, 0x7A, 0x40, 'm', 0x2, 6},
    {"input unit-off on the Delta supply", 1, 0, 0, 0x7C, 0x08, 'h', 0x40, 6},
    {"input UV fault", 0, 0, 0, 0x7C, 0x10, 'f', 0x40000, 6},
    {"fan 2 fault", 0, 0, 0, 0x81, 0x40, 'f', 0x100, 6},
    {"fan 1 warning", 0, 0, 0, 0x81, 0x20, 'm', 0x100, 6},
    {"Delta fan 2 warning alone latches", 1, 0, 0, 0x81, 0x10, 'm', 0x100, 6},
    {"fan 2 warning is no row off Delta", 0, 0, 0, 0x81, 0x10, 'm', 0x100, 0},
    {"daxel H7 input OV", 0, 0xab010204, 2, 0x7C, 0x80, 'f', 0x40000, 6},
    {"daxel input unit-off", 0, 0xab010200, 2, 0x7C, 0x08, 'h', 0x40, 6},
    {"daxel vendor 2 fan warning: counter 27 sets it again", 0, 0xab010200, 2, 0x81, 0x20, 'm', 0x100, 6},
    {"daxel TON_MAX", 0, 0xab010200, 2, 0x7A, 0x04, 'h', 0x40, 6},
};

TEST_F(StatusDecode, EachStatusBitSoaksLatchesAndDrops) {
    for (const DecodeCase &c : kDecodeCases) {
        SCOPED_TRACE(c.what);
        psu::status_reset();
        psu_pem_info_t &m = pem(c.psu);
        const uint32_t fru = m.fru_type;
        const uint8_t vendor = m.vendor;
        if (c.fru) m.fru_type = c.fru;
        if (c.vendor) m.vendor = uint8_t(c.vendor);
        m.faults = m.hw_events = m.warnings = m.misc = 0;
        m.cycles = m.skip_decode = 0;
        status(c.psu, c.reg, c.value);
        const int last = c.latch ? c.latch : 12;
        for (int n = 1; n <= last; ++n) {
            pass(c.psu);
            const bool want = c.latch && n >= c.latch;
            ASSERT_EQ(want, (word(c.psu, c.word) & c.bit) != 0) << "pass " << n;
            if (n < c.latch) {
                EXPECT_TRUE(m.alarm_soaking) << "pass " << n;
            }
        }
        status(c.psu, c.reg, 0);
        m.skip_decode = 0;
        pass(c.psu);
        EXPECT_EQ(0u, word(c.psu, c.word) & c.bit);
        EXPECT_FALSE(m.alarm_soaking);
        m.fru_type = fru, m.vendor = vendor;
    }
}

// The soak step itself: the counter's states and the pass flags it raises.
TEST(PsuSoakStep, CounterStatesAndFlags) {
    struct Case {
        bool seen, was_set;
        uint8_t before, after;
        bool bit, soaking, changed;
    } const kCases[] = {
        {true, false, 0, 5, false, true, true},     // starts the soak
        {true, false, 2, 1, false, true, true},     // counts
        {true, false, 1, 255, true, false, true},   // latches
        {true, true, 255, 255, true, false, false}, // stays latched
        {false, true, 255, 0, false, false, true},  // drops
        {false, false, 3, 0, false, false, false},  // soak abandoned
    };
    for (const Case &c : kCases) {
        uint8_t counter = c.before, alarm = 0;
        uint32_t word = 0;
        bool soaking = false, changed = false;
        psu::psu_soak_status_bit(c.seen ? 0x80 : 0, 0x80, counter, word, 0x400, alarm, soaking, changed, 5, c.was_set ? 0x400 : 0);
        EXPECT_EQ(c.after, counter) << int(c.before);
        EXPECT_EQ(c.bit, word == 0x400) << int(c.before);
        EXPECT_EQ(c.soaking, soaking) << int(c.before);
        EXPECT_EQ(c.seen && c.before == 0, alarm != 0) << int(c.before); // raised when a soak starts
        EXPECT_EQ(c.changed, changed) << int(c.before);
    }
}

// VOUT_OV on the vendor-2 supply with new firmware: a power cycle on the sixth pass and the pass
// after it skipped, three cycles in all, then the persistent fault once; the first pass without
// the fault ends the episode.
TEST_F(StatusDecode, OutputOverVoltagePowerCyclesThenDeclaresPersistentFault) {
    ASSERT_TRUE(is_new_2kw_bellpower_fw(0)) << pem(0).fpd[0].run_minor;
    status(0, 0x7A, 0x80);
    passes(0, 5);
    EXPECT_EQ(0u, pem(0).faults & 0x400);
    swd_sim_bus_clear_log();
    clear_observations();
    pass(0);
    EXPECT_TRUE(pem(0).faults & 0x400);
    EXPECT_EQ(2u, writes_of(0x01)); // off, on; no PEC for vendor 2
    const auto w = waits_ms();
    EXPECT_EQ(1, std::count(w.begin(), w.end(), 1000u));
    EXPECT_EQ(1, pem(0).cycles);
    swd_sim_bus_clear_log();
    EXPECT_EQ(PSU_RC_SKIPPED, pass(0));
    EXPECT_TRUE(xfers().empty());
    passes(0, 4); // cycles 2 and 3, each followed by a skipped pass
    EXPECT_EQ(3, pem(0).cycles);
    EXPECT_EQ(0u, lines_with(syslog(), "PM_UNDER_PERSISTENT_FAULT"));
    passes(0, 3);
    EXPECT_EQ(4, pem(0).cycles);
    EXPECT_EQ(1u, lines_with(syslog(), "PM_UNDER_PERSISTENT_FAULT: PM0 is not able to recover from persistent fault"));
    EXPECT_EQ(4u, writes_of(0x01)); // cycles 2 and 3 since the log was cleared
    EXPECT_EQ(0u, writes_of(0x03));
    status(0, 0x7A, 0);
    pass(0);
    EXPECT_EQ(0, pem(0).cycles);
    EXPECT_EQ(0u, pem(0).faults & 0x400);
    EXPECT_TRUE(text_has(ring(psu_cb.tr_main), "PEM 0 recovered from persistent fault"));
}

// On the delta group only the Delta supply and new 2 kW firmware are recovered: CLEAR_FAULTS for
// a fault that wants no power cycle; older firmware gets nothing.
TEST_F(StatusDecode, DeltaGroupRecoversOnlyDeltaAndNewFirmware) {
    struct Case {
        uint32_t psu, minor;
        size_t clears;
    } const kCases[] = {{1, 0, 1}, {0, 0x308, 1}, {0, 0x300, 0}};
    for (const Case &c : kCases) {
        psu::status_reset();
        pem(c.psu).fpd[0].run_minor = c.minor ? c.minor : pem(c.psu).fpd[0].run_minor;
        status(c.psu, 0x7D, 0x80);
        passes(c.psu, 5);
        swd_sim_bus_clear_log();
        pass(c.psu);
        EXPECT_TRUE(pem(c.psu).faults & 0x1000) << c.psu;
        EXPECT_EQ(c.clears, writes_of(0x03)) << c.psu << " " << c.minor;
        EXPECT_EQ(0u, writes_of(0x01)) << c.psu;
        status(c.psu, 0x7D, 0);
        pass(c.psu);
    }
    // A latched VOUT_OV on old firmware: no power cycle either.
    status(0, 0x7A, 0x80);
    swd_sim_bus_clear_log();
    passes(0, 8);
    EXPECT_TRUE(pem(0).faults & 0x400);
    EXPECT_EQ(0u, writes_of(0x01));
    EXPECT_EQ(0, pem(0).cycles);
}

// A pass refused because an upgrade holds the bus changes nothing and makes the next pass report;
// OFF soaking holds the FPD items, and their release reads the firmware version again.
TEST_F(StatusDecode, FirmwareUpgradeAndOffHoldTheFpdItems) {
    pass(0);
    pem(0).fpd[0].state = 2;
    status(0, 0x7D, 0x40);
    EXPECT_EQ(PSU_RC_SKIPPED, pass(0));
    EXPECT_EQ(1, pem(0).post_fpd);
    EXPECT_EQ(0u, pem(0).warnings);
    pem(0).fpd[0].state = 0;
    status(0, 0x7D, 0);
    pass(0);
    EXPECT_EQ(0, pem(0).post_fpd);
    EXPECT_TRUE(text_has(ring(psu_cb.tr_main), "Post FPD Update:(Yes)")) << ring(psu_cb.tr_main);

    status(0, 0x78, 0x40);
    pass(0);
    for (uint32_t i = 0; i < pem(0).fpd_cnt; ++i) EXPECT_EQ(1u, pem(0).fpd[i].blocked) << i;
    pem(0).fpd[0].run_minor = 0;
    status(0, 0x78, 0);
    pass(0);
    for (uint32_t i = 0; i < pem(0).fpd_cnt; ++i) EXPECT_EQ(0u, pem(0).fpd[i].blocked) << i;
    EXPECT_EQ(0x308u, pem(0).fpd[0].run_minor); // read again
}

// A status register that does not answer is skipped and shows as the read-error bit.
TEST_F(StatusDecode, UnreadableRegisterSetsTheReadErrorBit) {
    ASSERT_EQ(0, swd_sim_bus_fault(view(0).c_str(), 2, 0x2C4, 0x58, "nack:always"));
    pass(0);
    EXPECT_EQ(0x8000000u, pem(0).misc);
    EXPECT_TRUE(pem(0).faults & 0x8000000);
    EXPECT_TRUE(text_has(ring(psu_cb.tr_err), "Failed to read fault reg. PEM[0] index 0 0x78")) << ring(psu_cb.tr_err);
    ASSERT_EQ(0, swd_sim_bus_fault(view(0).c_str(), 2, 0x2C4, 0x58, "none"));
    pass(0);
    EXPECT_EQ(0u, pem(0).faults);
}

// The presence scan's OK bits in the words: both on a current FPGA; on the old four-slot FPGA one
// bit, the output's for a DC supply and the input's else.
TEST_F(StatusDecode, PresenceOkBitsFoldIntoTheWords) {
    struct Case {
        uint32_t fpga;
        uint8_t dc, in_ok, out_ok;
        uint32_t misc;
    } const kCases[] = {
        {0x10171fd3, 0, 1, 0, 0x80000}, {0x10171fd3, 0, 0, 1, 0x40000}, {0x2019, 0, 1, 0, 0},
        {0x2019, 1, 1, 0, 0x40000},     {0x2019, 0, 0, 1, 0x40000},
    };
    const uint32_t fpga = fpga_version;
    for (const Case &c : kCases) {
        fpga_version = c.fpga;
        pem(0).dc = c.dc, pem(0).input_ok = c.in_ok, pem(0).output_ok = c.out_ok;
        pass(0);
        EXPECT_EQ(c.misc, pem(0).misc) << std::hex << c.fpga << " dc " << int(c.dc) << " in " << int(c.in_ok);
        EXPECT_EQ(c.misc, pem(0).faults);
    }
    fpga_version = fpga;
}

// A reported, ready supply: a latched change goes to the client and the LEDs follow, debounced.
TEST_F(StatusDecode, ChangeIsReportedAndTheLedFollowsAfterAMinute) {
    pem(0).soak = 0, pem(0).reported = 1, pem(0).flags |= PSU_F_SW_READY;
    ASSERT_GE(pem(0).sensor_cnt[PSU_SENSOR_LED], 1);
    psu_sensor_info_t &ok = pem(0).sensors[PSU_SENSOR_LED][0];
    ASSERT_TRUE(text_has(ok.name, "OK")) << ok.name;
    halvorn_psu_force_leds(0);
    EXPECT_EQ(2, ok.value);
    status(0, 0x7D, 0x80);
    passes(0, 6);
    EXPECT_TRUE(text_has(ring(psu_cb.tr_main), "PEM(0) fault/warning status sent."));
    EXPECT_EQ(2, ok.value);
    passes(0, 10);
    EXPECT_EQ(2, ok.value);
    pass(0); // the twelfth update with the fault
    EXPECT_EQ(4, ok.value);
    status(0, 0x7D, 0);
    passes(0, 12);
    EXPECT_EQ(2, ok.value);
}

// The lumbo group: output UV soaks ten passes and power-cycles with PEC (vendor 5); a supply whose
// output is not OK with nothing else wrong is in standby until its output returns.
class StatusLumbo : public StatusPasses {
protected:
    uint32_t chassis_type() const override { return 0x60010103; }
    std::string scenario_text() override { return psu_card_lines("0xa0171fd3") + psu_two_slot_lines(); }
};

TEST_F(StatusLumbo, OutputUnderVoltageNeedsElevenPassesAndCyclesWithPec) {
    ASSERT_EQ(5, pem(0).vendor);
    status(0, 0x7A, 0x10);
    passes(0, 10);
    EXPECT_EQ(0u, pem(0).faults & 0x80000);
    swd_sim_bus_clear_log();
    pass(0);
    EXPECT_TRUE(pem(0).faults & 0x80000);
    const auto x = xfers();
    const auto pec_ops = std::count_if(x.begin(), x.end(), [](const swd_sim_bus_xfer_t &t) { return t.wr[0] == 0x01 && t.nwr == 3; });
    EXPECT_EQ(2, pec_ops);
}

TEST_F(StatusLumbo, OutputNotOkAloneIsStandby) {
    pem(0).output_ok = 0;
    pass(0);
    EXPECT_EQ(1, pem(0).standby);
    EXPECT_EQ(1u, lines_with(syslog(), "PM_NOT_INSERTED_PROPERLY: PM0 might not be inserted properly"));
    pass(0);
    EXPECT_EQ(1u, lines_with(syslog(), "PM_NOT_INSERTED_PROPERLY"));
    pem(0).output_ok = 1;
    pass(0);
    EXPECT_EQ(0, pem(0).standby);
    EXPECT_TRUE(text_has(ring(psu_cb.tr_main), "PEM 0 clearing stby mode"));
}

} // namespace

namespace {

// The mirrow group: STATUS_OTHER is read (the output OR-ing fault), and a supply whose input is not
// OK shows unit-off as long as nothing else is wrong.
class StatusMirrow : public StatusPasses {
protected:
    uint32_t chassis_type() const override { return 0x60010206; }
    std::string scenario_text() override {
        return psu_card_lines("0xa0171fd3") + psu_two_slot_lines(0x5E, "PWR-400W-AC-HV", "SDG0000SIM6", 0xab010206);
    }
};

TEST_F(StatusMirrow, OringFaultAndInputNotOk) {
    ASSERT_TRUE(pem(0).flags & PSU_F_IDPROM_TRIED) << ring(psu_cb.tr_err);
    status(0, 0x7F, 0x02);
    passes(0, 5);
    EXPECT_EQ(0u, pem(0).faults & 0x20000);
    pass(0);
    EXPECT_TRUE(pem(0).faults & 0x20000);
    status(0, 0x7F, 0);
    pass(0);
    EXPECT_EQ(0u, pem(0).faults);
    pem(0).input_ok = 0;
    pass(0);
    EXPECT_EQ(0x8u, pem(0).hw_events);
    EXPECT_EQ(0x40000u, pem(0).misc);
}

// Outside the mirrow group STATUS_OTHER is not read at all.
TEST_F(StatusDecode, StatusOtherIsReadOnTheMirrowGroupOnly) {
    swd_sim_bus_clear_log();
    pass(0);
    const auto x = xfers();
    EXPECT_EQ(8, std::count_if(x.begin(), x.end(), [](const swd_sim_bus_xfer_t &t) { return t.nrd > 0 && t.wr[0] >= 0x78 && t.wr[0] <= 0x81; }));
    EXPECT_TRUE(std::none_of(x.begin(), x.end(), [](const swd_sim_bus_xfer_t &t) { return t.nrd > 0 && t.wr[0] == 0x7F; }));
}

} // namespace
