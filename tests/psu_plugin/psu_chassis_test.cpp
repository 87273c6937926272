// The plug-in on simulated chassis: start-up per platform group, supplies inserted and removed,
// identification and firmware versions, bus faults, corrupt IDPROMs, refusals.
#include "psu_fixture.h"

#include <algorithm>
#include <functional>

#include "dc_idprom.h"
#include "levm.h"
#include "psu_firmware.h"
#include "psu_part2.h"

namespace {

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }
size_t count_of(const std::vector<std::string> &v, const std::string &prefix) {
    return size_t(std::count_if(v.begin(), v.end(), [&](const std::string &s) { return s.rfind(prefix, 0) == 0; }));
}

using FourSlot = PsuChassis;

// The fixed scenario: supplies 0 (2 kW AC) and 1 (Delta) in, 2 out, slot 3 empty.
TEST_F(FourSlot, StartUpFindsIdentifiesAndInventoriesTheSupplies) {
    start_plugin();
    ASSERT_EQ(4u, psu_cb.pem_cnt);
    EXPECT_EQ(100, pem(0).slot_id);
    EXPECT_EQ(103, pem(3).slot_id);
    arm();
    EXPECT_EQ(1, pem(0).present);
    EXPECT_EQ(1, pem(1).present);
    EXPECT_EQ(0, pem(2).present);
    EXPECT_EQ(0, pem(3).present);
    EXPECT_TRUE(pem(0).input_ok && pem(0).output_ok);
    for (uint32_t p : {0u, 1u}) {
        EXPECT_EQ(0xab010100u, pem(p).fru_type) << p;
        EXPECT_STREQ("PWR-2KW-AC-HVN", pem(p).pid);
        const uint32_t want = PSU_F_INIT | PSU_F_IDPROM_TRIED | PSU_F_IDPROM_VALID | PSU_F_PEM_INV;
        EXPECT_EQ(want, pem(p).flags & want) << std::hex << pem(p).flags << "\n" << ring(psu_cb.tr_err);
        EXPECT_EQ(2, pem(p).sensor_cnt[PSU_SENSOR_VOLT]);
        EXPECT_EQ(1, pem(p).sensor_cnt[PSU_SENSOR_FAN]);
        EXPECT_EQ(2, pem(p).fpd_cnt);
        EXPECT_EQ(4, pem(p).soak);
    }
    EXPECT_STREQ("POG0000SIM1", pem(0).serial);
    EXPECT_EQ(2, pem(0).vendor);
    EXPECT_EQ(6, pem(1).vendor);
    // The Delta supply, reported from the start, takes its revision from MFR_REVISION ("103").
    EXPECT_EQ(0u, pem(1).hw_major);
    EXPECT_EQ(103u, pem(1).hw_minor);
    EXPECT_EQ(1u, pem(0).hw_major);
    EXPECT_EQ(2u, pem(0).hw_minor);
    // Bel 2RU version 2.7.3.8 (bytes most significant first): AC split 0x207.0x308.
    EXPECT_EQ(0x207u, pem(0).fpd[0].run_major) << ring(psu_cb.tr_err);
    EXPECT_EQ(0x308u, pem(0).fpd[0].run_minor);
    EXPECT_TRUE(pem(0).flags & PSU_F_FW_VER);
    // Upgrades of a supply other than vendor 2 are refused on this chassis group.
    EXPECT_EQ(1u, pem(0).fpd[0].upgradable);
    EXPECT_EQ(0u, pem(1).fpd[0].upgradable);
    // The Delta supply is named in syslog, once per hardware init, and its faults cleared without PEC.
    EXPECT_EQ(1u, count_of(syslog(), "PM_NOT_SUPPORTED: PM1: (DELTA) is not supported!!")) << ::testing::PrintToString(syslog());
    const auto x = xfers();
    EXPECT_TRUE(std::any_of(x.begin(), x.end(), [](const swd_sim_bus_xfer_t &t) {
        return t.inst == 1 && t.ctrl == 0x2A4 && t.addr == 0x58 && t.nwr == 1 && t.wr[0] == 0x03 && t.acked;
    }));
    EXPECT_TRUE(has(ring(psu_cb.tr_main), "PSU HW init done"));
}

// A supply put in while the chassis runs is found by the periodic scan, identified and given its
// inventory; taken out it loses its state; put back with the same FRU type it keeps its lists.
TEST_F(FourSlot, InsertionAndRemovalFollowTheSupply) {
    start_plugin();
    arm();
    ASSERT_EQ(0, pem(2).present);
    ASSERT_EQ(0, psu_set(2, "insert"));
    halvorn_update_pem_presence(0, 0, psu_cb.pem_cnt);
    EXPECT_EQ(1, pem(2).present);
    EXPECT_EQ(0xab010102u, pem(2).fru_type) << ring(psu_cb.tr_err);
    EXPECT_EQ(1, pem(2).dc);
    EXPECT_TRUE(pem(2).flags & PSU_F_PEM_INV) << ring(psu_cb.tr_err);
    EXPECT_EQ(4, pem(2).soak);
    EXPECT_EQ(0, pem(2).reported);
    psu_sensor_info_t *lists = pem(2).sensors[PSU_SENSOR_VOLT];
    ASSERT_NE(nullptr, lists);

    ASSERT_EQ(0, psu_set(2, "remove"));
    halvorn_update_pem_presence(0, 0, psu_cb.pem_cnt);
    EXPECT_EQ(0, pem(2).present);
    EXPECT_EQ(0u, pem(2).fru_type);
    EXPECT_EQ(0u, pem(2).flags & (PSU_F_INIT | PSU_F_IDPROM_VALID | PSU_F_FW_VER | PSU_F_SW_READY));
    EXPECT_TRUE(has(ring(psu_cb.tr_main), "DE-INSERT with pem=2, presence=0"));

    ASSERT_EQ(0, psu_set(2, "insert"));
    halvorn_update_pem_presence(0, 0, psu_cb.pem_cnt);
    EXPECT_EQ(0xab010102u, pem(2).fru_type);
    EXPECT_EQ(lists, pem(2).sensors[PSU_SENSOR_VOLT]); // same type: the lists stay
    EXPECT_TRUE(pem(2).flags & PSU_F_IDPROM_VALID);
}

// An interrupt for a supply now present changes only its OK bits (the timer scan takes the
// insertion); for one gone it runs the removal at once.
TEST_F(FourSlot, InterruptScanTakesRemovalsOnly) {
    start_plugin();
    arm();
    ASSERT_EQ(0, psu_set(2, "insert"));
    halvorn_update_pem_presence(0, 1, 2);
    EXPECT_EQ(0, pem(2).present);
    EXPECT_TRUE(pem(2).input_ok);
    ASSERT_EQ(0, psu_set(0, "remove"));
    halvorn_update_pem_presence(0, 1, 0);
    EXPECT_EQ(0, pem(0).present);
    EXPECT_EQ(0u, pem(0).fru_type);
}

// A supply whose IDPROM will not decode is tried 21 times, 300 ms apart, then named in syslog.
TEST_F(FourSlot, CorruptIdpromIsRetriedThenReported) {
    start_plugin();
    std::vector<uint8_t> junk(256, 0x5A);
    ASSERT_EQ(0, swd_sim_bus_mem(view(0).c_str(), 2, 0x2C4, 0x50, 0, junk.data(), junk.size(), 1));
    pem(0).present = 1;
    clear_observations();
    EXPECT_EQ(PSU_RC_INVALID, halvorn_pem_get_idprom_info(0));
    const auto w = waits_ms();
    EXPECT_EQ(20, std::count(w.begin(), w.end(), 300u));
    EXPECT_EQ(1u, count_of(syslog(), "INVALID_IDPROM_CONTENT: Power Module 0 IDPROM content extraction failed."));
    EXPECT_FALSE(pem(0).flags & PSU_F_IDPROM_VALID);
    EXPECT_TRUE(pem(0).flags & PSU_F_IDPROM_TRIED);
}

// A bus that does not acknowledge, or a controller that stays busy, is a transient failure: 21
// tries, 100 ms apart, then IDPROM_READ_FAILURE.
TEST_F(FourSlot, NackingOrBusyBusFailsTheIdpromRead) {
    start_plugin();
    pem(0).present = 1;
    for (const char *fault : {"nack:always", "busy_forever"}) {
        ASSERT_EQ(0, swd_sim_bus_fault(view(0).c_str(), 2, 0x2C4, std::string(fault) == "busy_forever" ? -1 : 0x50, fault));
        clear_observations();
        EXPECT_EQ(PSU_RC_INVALID, halvorn_pem_get_idprom_info(0)) << fault;
        const auto w = waits_ms();
        EXPECT_EQ(20, std::count(w.begin(), w.end(), 100u)) << fault << ring(psu_cb.tr_err);
        ASSERT_EQ(0, swd_sim_bus_fault(view(0).c_str(), 2, 0x2C4, 0x50, "none"));
        ASSERT_EQ(0, swd_sim_bus_fault(view(0).c_str(), 2, 0x2C4, -1, "none"));
    }
    EXPECT_EQ(2u, count_of(syslog(), "IDPROM_READ_FAILURE: Power Module 0 failed to read the IDPROM."));
    // Back to a healthy bus: read, decoded, valid.
    EXPECT_EQ(0u, halvorn_pem_get_idprom_info(0));
    EXPECT_TRUE(pem(0).flags & PSU_F_IDPROM_VALID);
}

// A PID that does not belong to the FRU type: INVALID_DATA_IN_IDPROM after the retries.
TEST_F(FourSlot, WrongProductIdIsReported) {
    start_plugin();
    dc_idprom_info_t rec{};
    rec.board_type = 0xab010100;
    std::strcpy(rec.pid, "PWR-OTHER-THING");
    std::strcpy(rec.serial_num, "POG0000SIM1");
    uint8_t img[DC_PS_IDPROM_SIZE];
    char why[256];
    ASSERT_EQ(0, dc_create_ps_raw_idprom(&rec, img, sizeof img, why, sizeof why));
    ASSERT_EQ(0, swd_sim_bus_mem(view(0).c_str(), 2, 0x2C4, 0x50, 0, img, sizeof img, 1));
    pem(0).present = 1;
    EXPECT_EQ(PSU_RC_INVALID, halvorn_pem_get_idprom_info(0));
    EXPECT_EQ(1u, count_of(syslog(), "INVALID_DATA_IN_IDPROM: Power Module 0 IDPROM has wrong FRU type 0xab010100 or PID PWR-OTHER-THING."))
        << ::testing::PrintToString(syslog());
}

// A standby card never reads a supply's IDPROM.
TEST_F(FourSlot, SlaveDoesNotTouchTheBus) {
    role_ = 2;
    start_plugin();
    pem(0).present = 1;
    swd_sim_bus_clear_log();
    EXPECT_EQ(PSU_RC_SKIPPED, halvorn_pem_get_idprom_info(0));
    EXPECT_TRUE(xfers().empty());
}

// While an upgrade holds a supply, every access to it is refused without bus traffic.
TEST_F(FourSlot, FirmwareUpgradeBlocksTheSupplysBus) {
    start_plugin();
    arm();
    ASSERT_GE(pem(0).fpd_cnt, 1);
    pem(0).fpd[0].state = 2;
    swd_sim_bus_clear_log();
    uint32_t v = 0;
    EXPECT_EQ(PSU_RC_FPD_BUSY, halvorn_psu_read_hw_register(0, 40, 0x79, 2, &v));
    EXPECT_EQ(PSU_RC_FPD_BUSY, halvorn_psu_write_hw_register(0, 40, 0x03, 0, 0, 0));
    int32_t val = 0;
    EXPECT_EQ(PSU_RC_FPD_BUSY, halvorn_psu_read_sensor_val(&pem(0).sensors[PSU_SENSOR_VOLT][0], &val));
    EXPECT_EQ(PSU_RC_FPD_BUSY, halvorn_psu_swd_plugin_oir_reinit(0));
    EXPECT_TRUE(xfers().empty());
    pem(0).fpd[0].state = 0;
    EXPECT_EQ(0u, halvorn_psu_read_hw_register(0, 40, 0x88, 2, &v));
    EXPECT_EQ(0xE6u, v & 0xFFFF);
}

// Readings through the bus, converted; CLEAR_FAULTS with its PEC; a power cycle whose OFF fails.
TEST_F(FourSlot, SensorReadsAndControl) {
    start_plugin();
    arm();
    int32_t v = 0;
    psu_sensor_info_t *volt = pem(0).sensors[PSU_SENSOR_VOLT];
    ASSERT_NE(nullptr, volt);
    EXPECT_EQ(0u, halvorn_psu_read_sensor_val(&volt[0], &v));
    EXPECT_EQ(230000, v);
    EXPECT_EQ(0u, halvorn_psu_read_sensor_val(&volt[1], &v)); // Output: VOUT 0x6000 / 2048
    EXPECT_EQ(12000, v);
    EXPECT_EQ(0u, halvorn_psu_read_sensor_val(&pem(0).sensors[PSU_SENSOR_FAN][0], &v));
    EXPECT_EQ(8000, v);
    EXPECT_EQ(22u, halvorn_psu_read_sensor_val(&pem(0).sensors[PSU_SENSOR_POWER][0], &v));

    swd_sim_bus_clear_log();
    EXPECT_EQ(0u, halvorn_psu_clear_fault(0, 1));
    uint8_t crc = 0;
    psu_pec_crc8_update(0xB0, &crc);
    psu_pec_crc8_update(0x03, &crc);
    auto x = xfers();
    ASSERT_EQ(1u, x.size());
    EXPECT_EQ(2u, x[0].nwr);
    EXPECT_EQ(0x03, x[0].wr[0]);
    EXPECT_EQ(crc, x[0].wr[1]);

    ASSERT_EQ(0, swd_sim_bus_fault(view(0).c_str(), 2, 0x2C4, 0x58, "nack:always"));
    swd_sim_bus_clear_log();
    EXPECT_NE(0u, halvorn_psu_power_cycle(0, 0, 2));
    x = xfers();
    EXPECT_TRUE(std::none_of(x.begin(), x.end(), [](const swd_sim_bus_xfer_t &t) { return t.wr[0] == 0x01 && t.wr[1] == 0x80; }));
}

// An index past the chassis's supplies, and a record without a bus master, refused.
TEST_F(FourSlot, BadIndexesAreRefused) {
    start_plugin();
    uint32_t v = 0;
    EXPECT_EQ(PSU_RC_INVALID, halvorn_psu_read_hw_register(4, 40, 0x88, 2, &v));
    EXPECT_EQ(PSU_RC_INVALID, halvorn_psu_read_hw_register(0, 39, 0x88, 2, &v));
    EXPECT_EQ(PSU_RC_INVALID, halvorn_psu_read_hw_register(0, 40, 0x88, 5, &v));
    EXPECT_EQ(PSU_RC_INVALID, halvorn_psu_plugin_init_hw(7, 1));
    EXPECT_EQ(PSU_RC_ABSENT, halvorn_psu_plugin_init_hw(3, 1));
    EXPECT_EQ(-1, halvorn_psu_plugin_is_pem_slot(999));
    EXPECT_EQ(PSU_RC_INVALID, halvorn_psu_swd_plugin_oir_notif(&ctx_, 999, 1));
}

// MFR_REVISION: three digits make the revision; anything else is a failed read.
TEST_F(FourSlot, MfrRevisionTakesDigitsOnly) {
    start_plugin();
    pem(1).hw_major = 7, pem(1).hw_minor = 7;
    halvorn_psu_read_mfr_revision(1);
    EXPECT_EQ(0u, pem(1).hw_major);
    EXPECT_EQ(103u, pem(1).hw_minor);
    ASSERT_EQ(0, psu_set(1, "0x9B=s:1A3"));
    halvorn_psu_read_mfr_revision(1);
    EXPECT_EQ(103u, pem(1).hw_minor);
}

// Version splits through the firmware library: the Bel 2RU block "ABxCD." gives v = 0x41434244;
// a DC supply on the delta group (code 1) shows 0x41.0x42, an AC one 0x4143.0x4244; two
// controllers take a byte pair each.
TEST_F(FourSlot, FirmwareVersionSplitByKind) {
    start_plugin();
    arm();
    ASSERT_EQ(0, psu_set(0, "0xF5=s:ABxCD."));
    pem(0).dc = 1;
    halvorn_pem_get_fw_version(0, 0);
    EXPECT_EQ(0x41u, pem(0).fpd[0].run_major) << ring(psu_cb.tr_err);
    EXPECT_EQ(0x42u, pem(0).fpd[0].run_minor);
    EXPECT_EQ(0x42u, pem(0).fpd[0].sec_minor);
    pem(0).dc = 0;
    halvorn_pem_get_fw_version(0, 0);
    EXPECT_EQ(0x4143u, pem(0).fpd[0].run_major);
    EXPECT_EQ(0x4244u, pem(0).fpd[0].run_minor);
    halvorn_pem_set_dual_fw_version(0, 0x01020304, 0);
    EXPECT_EQ(1u, pem(0).fpd[0].run_major);
    EXPECT_EQ(2u, pem(0).fpd[0].run_minor);
    EXPECT_EQ(3u, pem(0).fpd[1].run_major);
    EXPECT_EQ(4u, pem(0).fpd[1].sec_minor);
}

// 2 kW Bel supplies with new firmware: the threshold depends on the FRU type.
TEST_F(FourSlot, NewBelFirmwareThresholdByFruType) {
    start_plugin();
    arm();
    pem(0).fpd[0].run_minor = 775;
    pem(0).fru_type = 0xab010101;
    EXPECT_EQ(1, is_new_2kw_bellpower_fw(0));
    pem(0).fru_type = 0xab010100;
    EXPECT_EQ(0, is_new_2kw_bellpower_fw(0));
    EXPECT_EQ(1, is_halvorn_oc_delta_psu(1));
    EXPECT_EQ(0, is_halvorn_oc_delta_psu(0));
}

// A PID with the right prefix over the characters compared and a tail of its own is accepted.
TEST_F(FourSlot, ProductIdPrefixIsEnough) {
    start_plugin();
    pem(0).fru_type = 0xab010105;
    std::snprintf(pem(0).pid, sizeof pem(0).pid, "PWR-930W-DC-HVNXYZ");
    EXPECT_TRUE(halvorn_pem_pid_matches_fru_type(0));
    pem(0).pid[3] = '_';
    EXPECT_FALSE(halvorn_pem_pid_matches_fru_type(0));
    pem(0).fru_type = 0xab019999;
    EXPECT_FALSE(halvorn_pem_pid_matches_fru_type(0));
}

} // namespace

namespace {

// The 1RU chassis of the lumbo group: two supplies on 0x230/0x234 (IDPROM in an 8-bit EEPROM at
// 0x50), presence and OK bits in 0x134; supply 0 a Liteon 1200 W AC, slot 1 empty.
class Lumbo : public PsuChassis {
protected:
    uint32_t chassis_type() const override { return 0x60010103; }
    std::string scenario_text() override {
        return psu_card_lines("0xa0171fd3") +
               psu_two_slot_lines();
    }
};

TEST_F(Lumbo, StartUpReadsTheShortIdpromAndTheModel) {
    start_plugin();
    ASSERT_EQ(2u, psu_cb.pem_cnt);
    arm();
    EXPECT_EQ(1, pem(0).present);
    EXPECT_EQ(0, pem(1).present);
    EXPECT_EQ(0xab010104u, pem(0).fru_type) << ring(psu_cb.tr_err);
    EXPECT_TRUE(pem(0).flags & PSU_F_IDPROM_VALID);
    EXPECT_TRUE(pem(0).flags & PSU_F_PEM_INV);
    EXPECT_EQ(5, pem(0).vendor);
    EXPECT_TRUE(has(ring(psu_cb.tr_info), "HW MODE PWR-1200-MODEL")) << ring(psu_cb.tr_info) << ring(psu_cb.tr_err);
    // Supply 0 of this group is on 0x230: its bus mutex is the firmware library's cell 0 too.
    EXPECT_EQ(lock_pem_0, pem(0).sensors[PSU_SENSOR_VOLT][0].lock);
}

// The hybrid route processor: both supplies behind a PCA9541 arbiter (0x71) and an LTC4306
// multiplexer (0x40) on controller 0x218 of instance 0, PMBus 0x58/0x59, EEPROMs 0x50/0x52,
// presence in 0x620 and OK bits in 0x618.
class Vorra : public PsuChassis {
protected:
    uint32_t chassis_type() const override { return 0x6001010b; }
    std::string scenario_text() override {
        return psu_card_lines("0x986feb") +
               "pmbus 0 0 0x218 data=0x21C busy_reads=0\n"
               "i2c 0 0 0x218 pca9541 0x71\n"
               "i2c 0 0 0x218 ltc4306 0x40 on=0x71\n"
               "i2c 0 0 0x218 psu 0x58 on=0x40:1 psu=0 present=0:0x620:0x1 ok=0:0x618:0x1 vendor=liteon 0x88=0x00E6\n"
               "i2c 0 0 0x218 eeprom8 0x50 on=0x40:1 psu=0 idprom=psu pid=PWR-1.4KW-AC-HV serial=SIMV0000001 board=0xab010107\n"
               "i2c 0 0 0x218 psu 0x59 on=0x40:2 psu=1 present=0:0x620:0x2 ok=0:0x618:0x4 vendor=liteon 0x88=0x00E7\n"
               "i2c 0 0 0x218 eeprom8 0x52 on=0x40:2 psu=1 idprom=psu pid=PWR-1.4KW-AC-HV serial=SIMV0000002 board=0xab010108\n";
    }
};

TEST_F(Vorra, StartUpThroughArbiterAndMultiplexer) {
    start_plugin();
    ASSERT_EQ(2u, psu_cb.pem_cnt);
    arm();
    for (uint32_t p : {0u, 1u}) {
        EXPECT_EQ(1, pem(p).present) << p;
        EXPECT_TRUE(pem(p).input_ok && pem(p).output_ok) << p;
        EXPECT_TRUE(pem(p).flags & PSU_F_IDPROM_VALID) << p << ring(psu_cb.tr_err);
        EXPECT_EQ(7, pem(p).vendor);
    }
    EXPECT_EQ(0xab010107u, pem(0).fru_type);
    EXPECT_EQ(0xab010108u, pem(1).fru_type);
    EXPECT_STREQ("SIMV0000002", pem(1).serial);
    // Each supply's reading from its own address behind its own channel.
    int32_t v0 = 0, v1 = 0;
    EXPECT_EQ(0u, halvorn_psu_read_sensor_val(&pem(0).sensors[PSU_SENSOR_VOLT][0], &v0)) << ring(psu_cb.tr_err);
    EXPECT_EQ(0u, halvorn_psu_read_sensor_val(&pem(1).sensors[PSU_SENSOR_VOLT][0], &v1));
    EXPECT_EQ(230000, v0);
    EXPECT_EQ(231000, v1);
    // One controller, one bus mutex for both supplies.
    EXPECT_EQ(pem(0).sensors[PSU_SENSOR_VOLT][0].lock, pem(1).sensors[PSU_SENSOR_VOLT][0].lock);
    // Supply 1 taken out: its presence bit in 0x620 clears, its state goes.
    ASSERT_EQ(0, psu_set(1, "remove"));
    halvorn_update_pem_presence(0, 0, psu_cb.pem_cnt);
    EXPECT_EQ(0, pem(1).present);
    EXPECT_EQ(0u, pem(1).fru_type);
    EXPECT_EQ(1, pem(0).present);
}

// The real entry and thread: the context gets the operations and the ISR mask, the thread its
// rings, inventory and timers, and sets the ready flag; the hardware init waits for the node id,
// which the registry's thread hands to the plug-in's loop. An ISR for a PSU number equal to the
// count is refused.
TEST_F(FourSlot, EntryStartsTheThreadThatArmsAndWaitsForTheNodeId) {
    start_thread(1);
    EXPECT_EQ(&halvorn_psu_plugin_vft, ctx_.ops);
    EXPECT_EQ(uint32_t(SWD_PLUGIN_ISR_TYPE_PSU), ctx_.isr_mask);
    EXPECT_STREQ("Halvorn PSU SWD Plugin VFT", ctx_.ops->name);
    EXPECT_EQ(4u, psu_cb.pem_cnt);
    EXPECT_EQ(1, pem(0).present);
    EXPECT_FALSE(pem(0).flags & PSU_F_INIT); // no node id yet
    ctx_.ops->nodeid_ready_notif(&ctx_, 1);
    const uint32_t inv = PSU_F_IDPROM_VALID | PSU_F_PEM_INV;
    EXPECT_TRUE(wait_for([&] { return (__atomic_load_n(&pem(1).flags, __ATOMIC_ACQUIRE) & inv) == inv; }));
    uint32_t body[66] = {1, 4};
    ctx_.ops->isr_handler(&ctx_, SWD_PLUGIN_ISR_TYPE_PSU, body);
    EXPECT_TRUE(wait_for([&] { return has(ring(psu_cb.tr_err), "invalid PSU number - 4"); }));
    // Leaf 2 counts the soak down while no client is there.
    EXPECT_TRUE(wait_for([&] { return __atomic_load_n(&pem(0).soak, __ATOMIC_ACQUIRE) == 0; })) << ring(psu_cb.tr_main);
    stop_thread();
}

// A card that starts as standby becomes ready all the same, and arms when it becomes master.
TEST_F(FourSlot, StandbyCardArmsWhenItBecomesMaster) {
    start_thread(2);
    EXPECT_FALSE(psu_cb.armed);
    EXPECT_EQ(0, pem(0).present);
    ctx_.ops->nodeid_ready_notif(&ctx_, 1);
    ctx_.ops->role_notif(&ctx_, 1);
    EXPECT_TRUE(wait_for([&] { return (__atomic_load_n(&pem(0).flags, __ATOMIC_ACQUIRE) & PSU_F_PEM_INV) != 0; }));
    EXPECT_TRUE(psu_cb.armed);
    EXPECT_EQ(1, pem(0).present);
    EXPECT_TRUE(pem(0).flags & PSU_F_IDPROM_VALID);
    stop_thread();
}

} // namespace

namespace {

// The supplies' scenario words: presence and OK bits only on a supply's device, in the register
// block, with a mask; changes at run time name a supply the card has and a key its device takes.
TEST_F(FourSlot, SupplyScenarioWordsAndChangesAreChecked) {
    const std::string head = "pmbus 0 1 0x2A4 data=0x2B4\n";
    char why[256] = "";
    EXPECT_EQ(0, swd_sim_buses_check((head + "i2c 0 1 0x2A4 psu 0x58 psu=1 present=1:0x130:0x20000\n").c_str(), why, sizeof why)) << why;
    for (const char *bad : {"i2c 0 1 0x2A4 psu 0x58 present=1:0x130:0x20000\n", "i2c 0 1 0x2A4 psu 0x58 psu=1 present=1:0x131:0x1\n",
                            "i2c 0 1 0x2A4 psu 0x58 psu=1 ok=1:0x130\n", "i2c 0 1 0x2A4 psu 0x58 psu=1 ok=4:0x130:0x1\n",
                            "i2c 0 1 0x2A4 psu 0x58 psu=16\n"})
        EXPECT_EQ(EINVAL, swd_sim_buses_check((head + bad).c_str(), why, sizeof why)) << bad;
    EXPECT_EQ(ENOENT, swd_sim_psu_set(view(0).c_str(), 3, "remove", why, sizeof why)); // slot 3 is empty
    EXPECT_EQ(EINVAL, swd_sim_psu_set(view(0).c_str(), 0, "wobble", why, sizeof why));
    EXPECT_EQ(EINVAL, swd_sim_psu_set(view(0).c_str(), 0, "0x88=lots", why, sizeof why));
    EXPECT_EQ(EINVAL, swd_sim_psu_set(view(0).c_str(), 0, "colour=red", why, sizeof why));
    // OK bits drop while the supply stays in.
    start_plugin();
    arm();
    ASSERT_EQ(0, psu_set(0, "ok=0"));
    halvorn_update_pem_presence(0, 0, psu_cb.pem_cnt);
    EXPECT_EQ(1, pem(0).present);
    EXPECT_FALSE(pem(0).input_ok || pem(0).output_ok);
}

} // namespace
