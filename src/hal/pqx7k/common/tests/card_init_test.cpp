// Card initialisation, the reset-reason latch, the rack fill, reset-reason names and the small
// slots of the common table.
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "fakes.h"
#include "swd_seams.h"

using fake::reg;

// Exercises the HAL functions on fake registers addressed by offset and FPGA instance: a test sets
// registers and a card record, makes the call, then compares the record, the registers left behind
// and the trace. Registers must be set before pqx7k_hal_init_card, which moves the reset reason
// out of one register into another. Entries in fake::regs make single accesses fail. Behaviour
// that depends on state kept for the process, or that ends it, runs in a child process. The slice
// probe instead works on a temporary root with a scripted lspci.
TEST_F(HalTest, TablesCarryTheirNamesAndLeaveTheCardBuildsSlotsEmpty) {
    swd_hal_vft_t *hybrid = nullptr;
    hybrid_hal_common_init(&hybrid, 0, nullptr);
    ASSERT_NE(nullptr, table_);
    ASSERT_NE(table_, hybrid);
    EXPECT_STREQ("PQX7K Slotwarden HAL VFT ", table_->name);
    EXPECT_STREQ("PQX7K Slotwarden Hybrid HAL VFT ", hybrid->name);
    // The table is read as an array of pointers, so moving or inserting a member shifts these
    // indexes. Slots 14, 16, 17, 29 and 31 to 35 are in neither list and are not checked.
    void *const *slots = reinterpret_cast<void *const *>(table_);
    for (int s : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 18, 19, 20, 21, 22, 23, 24, 25, 26, 30, 41, 55, 56, 57, 58, 59,
                  60, 61, 63, 64})
        EXPECT_EQ(nullptr, slots[s]) << "slot " << s;
    for (int s : {0, 11, 12, 13, 27, 28, 36, 37, 38, 39, 40, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 62})
        EXPECT_NE(nullptr, slots[s]) << "slot " << s;
}

// A re-executed child and a data limit are the emulator's, not the test's, under qemu-arm.
#if !defined(SWD_ARM)
TEST_F(HalTest, WithoutABoundControlBlockTheLockIsNotTaken) {
    // A fresh process (the lock, once known, stays known): taking twice must not deadlock.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pqx7k_hw_access_lock(1);
            pqx7k_hw_access_lock(1);
            pqx7k_hw_access_lock(0);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Uses plain TEST because the HalTest fixture would bind with tracing before the body runs. The
// child reports through its exit code: 0 needs a bound table and three null trace buffers.
TEST(HalBinding, WithoutTheTraceFlagNoTraceBufferIsOpened) {
    // A fresh process: the other tests' binding opened them in this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            swd_hal_vft_t *t = nullptr;
            pqx7k_hal_common_init(&t, 0, nullptr);
            exit(t && !pqx7k_hal_vtrace_main && !pqx7k_hal_vtrace_idprom && !pqx7k_hal_vtrace_sensor ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

TEST_F(HalTest, BindingTakesTheControlBlocksLock) {
    static swd_cb_t cb{}; // the library keeps its address for the process
    // The mutex must be initialised before binding, since the library locks this very object
    // rather than one of its own.
    pthread_mutex_init(&cb.hw_access_lock, nullptr);
    swd_hal_vft_t *t = nullptr;
    pqx7k_hal_common_init(&t, 0, &cb);
    pqx7k_hw_access_lock(1);
    // EBUSY proves that the lock call holds the control block's mutex; the later trylock proves
    // that it was released, and has to be undone in turn.
    EXPECT_EQ(EBUSY, pthread_mutex_trylock(&cb.hw_access_lock));
    pqx7k_hw_access_lock(0);
    EXPECT_EQ(0, pthread_mutex_trylock(&cb.hw_access_lock));
    pthread_mutex_unlock(&cb.hw_access_lock);
}

// The slot and the value of register 0x4 go in; the card type and flags are what must come out.
struct InitCase {
    uint32_t slot, fpga_id, card_type, flags;
};
class InitCard : public HalTest, public ::testing::WithParamInterface<InitCase> {};

// The slot alone decides the type, while the register can change the flags within a type: slot 27
// with 0x986FEB gives 0x0A, slot 28 with 0x1 gives 0x80A.
TEST_P(InitCard, SetsTypeFlagsAndPowerDomainsBySlot) {
    const InitCase c = GetParam();
    local_card_info.slot = c.slot;
    reg(0x4) = c.fpga_id;
    // The high bits must vanish for a known type, which shows assignment rather than OR. Slot 17
    // has no type and keeps 0xFFFF0000 untouched.
    local_card_info.flags = 0xFFFF0000; // written whole
    pqx7k_hal_init_card(&local_card_info);
    EXPECT_EQ(c.card_type, local_card_info.card_type);
    EXPECT_EQ(c.flags, local_card_info.flags);
    EXPECT_STREQ("standby power domain", local_card_info.pwrdm.entry[0].name);
    EXPECT_EQ(SWD_PWRDM_ON, local_card_info.pwrdm.entry[1].state);
    // Line and fabric cards get a third power domain. For the others the entry keeps an empty
    // name, while the first two entries are filled even for an unknown slot.
    const bool pd2 = c.card_type == SWD_CARD_TYPE_LC || c.card_type == SWD_CARD_TYPE_FC;
    EXPECT_EQ(pd2 ? "power domain 2" : "", std::string(local_card_info.pwrdm.entry[2].name));
}
INSTANTIATE_TEST_SUITE_P(Slots, InitCard,
                         ::testing::Values(InitCase{1, 0, SWD_CARD_TYPE_LC, 0x0A}, InitCase{16, 0, SWD_CARD_TYPE_LC, 0x0A},
                                           InitCase{21, 0x1466283, SWD_CARD_TYPE_FC, 0x0A},
                                           InitCase{26, 0x1, SWD_CARD_TYPE_FC, 0x0E},
                                           InitCase{27, 0x986FEB, SWD_CARD_TYPE_RP, 0x0A},
                                           InitCase{28, 0x1, SWD_CARD_TYPE_RP, 0x80A},
                                           InitCase{29, 0, SWD_CARD_TYPE_SC, 0x0C},
                                           InitCase{17, 0, SWD_CARD_TYPE_UNKNOWN, 0xFFFF0000}));

// The reason moves from register 0x88 to the card record and to scratch register 0x2C, and 0x88
// ends up zero. On the second call a zero in 0x88 means no new reset, so the value comes from 0x2C
// and the reason survives a daemon restart.
TEST_F(HalTest, InitCardLatchesTheResetReasonAndReadsItBackAfterARestart) {
    local_card_info.slot = 27;
    reg(0x0) = 0x40010203;
    reg(0x88) = 0x80000800;
    pqx7k_hal_init_card(&local_card_info);
    EXPECT_EQ(0x80000800u, local_card_info.iofpga[0].reset_reason);
    EXPECT_EQ(0u, reg(0x88));
    EXPECT_EQ(0x80000800u, reg(0x2C));
    // Of revision 0x40010203 only the low 16 bits are used, as minor version 0x0203; the major
    // version is reported as 0.
    EXPECT_EQ(0u, local_card_info.iofpga[0].ver_major);
    EXPECT_EQ(0x0203u, local_card_info.iofpga[0].ver_minor);
    // A restarted daemon: the hardware register is clear, the scratch register remembers.
    swd_card_info_t again{};
    again.slot = 27;
    pqx7k_hal_init_card(&again);
    EXPECT_EQ(0x80000800u, again.iofpga[0].reset_reason);
    EXPECT_EQ(0x80000800u, reg(0x2C));
}

TEST_F(HalTest, InitCardReadsTheDaughterBoardRevisionOnTwoFpgaCards) {
    local_card_info.slot = 3;
    // The instance count must be set before the call, because it decides whether the second FPGA
    // is read. Its revision 0xB then gives minor version 11.
    fake::inst_count = 2;
    reg(0x0, 1) = 0x0000000B;
    pqx7k_hal_init_card(&local_card_info);
    EXPECT_EQ(2u, local_card_info.iofpga_inst_count);
    EXPECT_EQ(0xBu, local_card_info.iofpga[1].revision);
    EXPECT_EQ(11u, local_card_info.iofpga[1].ver_minor);
}

// Bit 0x400 of the reset reason counts only when the power debug register names a rail. Starting
// from 0xC00, rail 0 leaves 0x800, while rail 0x17 keeps 0xC00. The scratch register must hold the
// corrected value, or a restart would bring the dropped bit back.
TEST_F(HalTest, PowerErrorBitIsClearedOnlyWithoutARailCode) {
    for (uint32_t rail : {0u, 0x17u}) {
        fake::reset();
        swd_card_info_t card{};
        card.slot = 5;
        reg(0x88) = 0x400 | 0x800;
        // The low byte is the rail code, the next two bits the DM1 retry count and the bits from
        // 10 up the DM2 count. For rail 0 this is 0x600, traced as 2 and 1.
        reg(0x50) = rail | (2u << 8) | (1u << 10);
        pqx7k_hal_init_card(&card);
        EXPECT_EQ(rail ? 0xC00u : 0x800u, card.iofpga[0].reset_reason) << rail;
        EXPECT_EQ(0u, reg(0x50));
        EXPECT_EQ(card.iofpga[0].reset_reason, reg(0x2C));
    }
    // Read once after the loop, so the text of both passes is searched together.
    const std::string t = main_trace();
    EXPECT_NE(std::string::npos, t.find("power rail error code = 0x0, DM1 retry count = 2, DM2 retry count = 1")) << t;
    EXPECT_NE(std::string::npos, t.find("Clear the bit as workaround.")) << t;
    EXPECT_NE(std::string::npos, t.find("Detected previous power up failure that was not handled by software")) << t;
}

// Whether a reset is new has to be judged on the raw 0x400, before the bit is dropped. Judged
// afterwards, the zero would look like a restart and 0x80000800 would be read back from the
// scratch register.
TEST_F(HalTest, APowerErrorBitAloneIsANewResetReportedAsZero) {
    // The hardware register holds only the invalid power-error bit (rail code 0); the scratch
    // register still holds the previous reset's reason, which must not come back.
    for (uint32_t slot : {5u, 21u, 29u}) {
        fake::reset();
        reg(0x2C) = 0x80000800;
        reg(0x88) = 0x400;
        swd_card_info_t card{};
        card.slot = slot;
        pqx7k_hal_init_card(&card);
        EXPECT_EQ(0u, card.iofpga[0].reset_reason) << slot;
        EXPECT_EQ(0u, reg(0x88)) << slot;
        EXPECT_EQ(0u, reg(0x2C)) << slot;
        swd_card_info_t again{}; // a restart before the next reset
        again.slot = slot;
        // Both registers are now zero, so this second start must also report zero.
        pqx7k_hal_init_card(&again);
        EXPECT_EQ(0u, again.iofpga[0].reset_reason) << slot;
    }
}

TEST_F(HalTest, RouteProcessorsHaveNoPowerDebugRegister) {
    local_card_info.slot = 27;
    reg(0x50) = 0x5; // the RP's boot-mode register lives here
    pqx7k_hal_init_card(&local_card_info);
    // On a line card the same offset is cleared during initialisation; here the 5 must survive.
    EXPECT_EQ(0x5u, reg(0x50));
}

TEST_F(HalTest, InitCardTracesEachFailedRegisterAndGoesOn) {
    local_card_info.slot = 2;
    // Each pair is FPGA instance and offset. No failure may stop the later reads, and the type is
    // still set because it comes from the slot.
    fake::regs.fail_read = {{0, 0x0}, {0, 0x88}, {0, 0x50}, {0, 0x2C}};
    pqx7k_hal_init_card(&local_card_info);
    const std::string t = main_trace();
    for (const char *line : {"Unable to read the IOFPGA revision register: Input/output error",
                             "Unable to read the reset reason register", "Unable to read the power debug register",
                             "Unable to read the cached reset reason register"})
        EXPECT_NE(std::string::npos, t.find(line)) << line << "\n" << t;
    EXPECT_EQ(SWD_CARD_TYPE_LC, local_card_info.card_type);
}

TEST_F(HalTest, RackFillOnAnRpAllocatesTheOtherValidSlots) {
    local_card_info.slot = 27;
    reg(0x4) = 0x1;
    // Zeroed memory matters: the slots that are not valid must still have a null card pointer
    // after the fill.
    swd_rack_db_t *db = static_cast<swd_rack_db_t *>(calloc(1, sizeof(swd_rack_db_t)));
    pqx7k_hal_init_rack_db(db);
    int allocated = 0;
    for (uint32_t s = 0; s < SWD_MAX_SLOTS; s++) {
        const bool valid = (s >= 1 && s <= 16) || (s >= 21 && s <= 30);
        EXPECT_EQ(valid ? 1 : 0, db->slot[s].valid) << s;
        if (!valid) {
            EXPECT_EQ(nullptr, db->slot[s].card) << s;
            continue;
        }
        if (s == 27) {
            // The local slot points at the global record instead of a heap copy, so it must not be
            // freed. It is also the one slot marked present; the others are valid but absent.
            EXPECT_EQ(&local_card_info, db->slot[s].card);
            EXPECT_EQ(1, db->slot[s].present);
            continue;
        }
        ASSERT_NE(nullptr, db->slot[s].card);
        allocated++;
        EXPECT_EQ(s, db->slot[s].card->slot);
        EXPECT_EQ(pqx7k_card_type_of_slot(s), db->slot[s].card->card_type);
        EXPECT_EQ(0, db->slot[s].present);
        free(db->slot[s].card);
    }
    // Slots 1 to 16 and 21 to 30 make 26 valid ones, less the local slot 27.
    EXPECT_EQ(25, allocated);
    free(db);
}

// Remote records have no registers to read here, yet they need flags matching their type: 0x0A for
// slots 1 and 27, 0x0E for fabric slot 21 and 0x0C for slot 30.
TEST_F(HalTest, RackFillGivesRemoteRecordsTheirCapabilityFlags) {
    local_card_info.slot = 28;
    reg(0x4) = 0x986FEB;
    swd_rack_db_t *db = static_cast<swd_rack_db_t *>(calloc(1, sizeof(swd_rack_db_t)));
    pqx7k_hal_init_rack_db(db);
    EXPECT_EQ(0x0Au, db->slot[27].card->flags);
    EXPECT_EQ(0x0Au, db->slot[1].card->flags);
    EXPECT_EQ(0x0Eu, db->slot[21].card->flags);
    EXPECT_EQ(0x0Cu, db->slot[30].card->flags);
    for (auto &e : db->slot)
        if (e.card != &local_card_info) free(e.card);
    free(db);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(SWD_ARM)
// The limit is set in the child, so the test process keeps its memory. ru_maxrss is in kilobytes
// on Linux, hence the factor 1024. The database is static so that the card records are what has to
// be allocated, and exit code 3 marks the fatal path.
TEST_F(HalTest, RackFillWithoutMemoryTakesTheFatalPath) {
    EXPECT_EXIT(
        {
            local_card_info.slot = 27;
            static swd_rack_db_t db{};
            // A card record is larger than what the data limit leaves, so its allocation fails.
            struct rlimit lim{};
            getrlimit(RLIMIT_DATA, &lim);
            struct rusage ru{};
            getrusage(RUSAGE_SELF, &ru);
            lim.rlim_cur = rlim_t(ru.ru_maxrss) * 1024;
            setrlimit(RLIMIT_DATA, &lim);
            pqx7k_hal_init_rack_db(&db);
        },
        ::testing::ExitedWithCode(3), "FATAL: Slotwarden rack database creation failure");
}
#endif

struct ReasonCase {
    uint32_t card_type, bits;
    // The size told to the decoder, kept below the real 160 bytes so that an overrun lands in
    // memory the test can inspect.
    int size;
    const char *text;
};
class ResetReasons : public HalTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(ResetReasons, DecodeLowestBitFirstWithinTheBuffer) {
    const ReasonCase c = GetParam();
    char buf[160];
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(buf, pqx7k_hal_decode_reset_reasons(c.card_type, c.bits, buf, c.size));
    // With size 0 there is no room even for the terminator, so the first byte must stay as filled.
    if (c.size == 0) {
        EXPECT_EQ('X', buf[0]);
        return;
    }
    EXPECT_STREQ(c.text, buf);
    EXPECT_EQ('X', buf[c.size]) << "wrote past the given size";
}
// Names depend on the card type, and a bit without a name gives Unknown. When 0x800 is set, bits
// 0x8 and 0x10 are left out: type 3 with 0x818 gives just Power-Down/Power-Up. The short sizes cut
// the text but keep the terminator. "CPU Power Cycle" has 15 characters, so size 16 holds it
// exactly, size 18 adds a comma and G, and size 17 has G directly after the name.
INSTANTIATE_TEST_SUITE_P(
    Table, ResetReasons,
    ::testing::Values(ReasonCase{0, 0x80000808, 128, "Power-Down/Power-Up,Power-On Reset"},
                      ReasonCase{0, 0x18, 128, "CPU System Reset,CPU PCIe Reset"},
                      ReasonCase{1, 0x18, 128, "Front Panel Reset Button,By Peer RP"},
                      ReasonCase{1, 0x80000018, 128, "Front Panel Reset Button,By Peer RP,Power-On Reset"},
                      ReasonCase{3, 0x1018, 128, "CPU System Reset,CPU PCIe Reset,Unknown"},
                      ReasonCase{3, 0x818, 128, "Power-Down/Power-Up"},
                      ReasonCase{14, 0x118, 128, "CPU System Reset,CPU PCIe Reset,RP Remote Reset"},
                      ReasonCase{14, 0x40, 128, "By Peer SC"}, ReasonCase{7, 0x3, 128, "Unknown,Unknown"},
                      ReasonCase{1, 0x4000, 128, "Unknown"}, ReasonCase{0, 0, 128, ""},
                      ReasonCase{0, 0x1, 4, "CPU"}, ReasonCase{0, 0x3, 17, "CPU Power CycleG"}, ReasonCase{0, 0x3, 18, "CPU Power Cycle,G"},
                      ReasonCase{0, 0x3, 16, "CPU Power Cycle"}, ReasonCase{0, 0x1, 1, ""},
                      ReasonCase{0, 0x1, 0, ""}));

TEST_F(HalTest, FaultInjectionConfigurationIsOneByteAWord) {
    swd_bootup_fault_inj_cfg_t cfg{0x1FF, 0x1FF, 0x1FF, 0x1FF};
    char why[256] = "";
    EXPECT_EQ(0, pqx7k_hal_set_bootup_fault_injection_cfg(&local_card_info, &cfg, why, sizeof why));
    EXPECT_EQ(0xFFFFFFFFu, reg(0x34));
    // A different value in each byte pins the order: type is the lowest byte, then failure option,
    // consecutive count and, on top, the count after reload.
    reg(0x34) = 0x04030201;
    swd_bootup_fault_inj_cfg_t got{};
    EXPECT_EQ(0, pqx7k_hal_get_bootup_fault_injection_cfg(&local_card_info, &got, why, sizeof why));
    EXPECT_EQ(1u, got.type);
    EXPECT_EQ(2u, got.failure_option);
    EXPECT_EQ(3u, got.consecutive_failure_count);
    EXPECT_EQ(4u, got.failure_after_reload_count);
    // Reads and writes fail independently, so both are injected. Either way the caller gets 22,
    // and the text in why tells which access failed and carries the register error.
    fake::regs.fail_read.insert({0, 0x34});
    fake::regs.fail_write.insert({0, 0x34});
    EXPECT_EQ(22, pqx7k_hal_get_bootup_fault_injection_cfg(&local_card_info, &got, why, sizeof why));
    EXPECT_STREQ("Unable to read the Board Bootup Fault Injection Configuration register: Input/output error", why);
    EXPECT_EQ(22, pqx7k_hal_set_bootup_fault_injection_cfg(&local_card_info, &cfg, why, sizeof why));
    EXPECT_STREQ("Unable to set the Board Bootup Fault Injection Configuration register: Input/output error", why);
}

TEST_F(HalTest, VoltageMarginingConfigurationAndConstantSlots) {
    reg(0x3C) = 0x31;
    uint32_t v = 0;
    char why[256] = "";
    EXPECT_EQ(0, pqx7k_hal_get_vmarg_config(&local_card_info, &v, why, sizeof why));
    EXPECT_EQ(0x31u, v);
    fake::regs.fail_read.insert({0, 0x3C});
    EXPECT_EQ(22, pqx7k_hal_get_vmarg_config(&local_card_info, &v, why, sizeof why));
    EXPECT_STREQ("Unable to read the Board Voltage Margining Configuration register: Input/output error", why);
    EXPECT_EQ(1, pqx7k_hal_sensor_supported("any", 3));
    EXPECT_EQ(1, pqx7k_hal_flash_wp_by_dip_switch());
    EXPECT_EQ(1, pqx7k_hal_auto_fpd_upgrade_on_reload());
    // Starting from -1 shows that both outputs are written. Version 0x40071234 gives minor 0x1234
    // and major 0, although the upper half is not zero.
    int16_t major = -1, minor = -1;
    pqx7k_hal_iofpga_get_version(0x40071234, &major, &minor);
    EXPECT_EQ(0, major);
    EXPECT_EQ(0x1234, minor);
    // A respawn count of zero means the first start; after two respawns the answer must be 0.
    __proc_total_respawn = 0;
    EXPECT_EQ(1, pqx7k_first_start());
    __proc_total_respawn = 2;
    EXPECT_EQ(0, pqx7k_first_start());
}

// The slot adds 0x20 to the flags instead of replacing them, so a listed board goes from 0x8 to
// 0x28 and the others keep 0x8. The loop runs past both ends of the list and through its gaps, so
// a neighbouring board number marked by mistake shows up.
TEST_F(HalTest, CapabilitySlotMarksSensorDeviceObjectBoards) {
    for (uint32_t b = 27000; b <= 27070; b++) {
        swd_card_info_t card{};
        card.board_type = b;
        card.flags = 0x8;
        pqx7k_hal_set_card_capability(&card);
        const bool listed = b == 27002 || b == 27004 || b == 27012 || b == 27013 || b == 27018 || b == 27023 ||
                            b == 27024 || b == 27034 || b == 27035 || b == 27037 || b == 27042 || b == 27043 ||
                            b == 27044 || b == 27046 || b == 27050 || b == 27055 || (b >= 27059 && b <= 27068);
        EXPECT_EQ(listed ? 0x28u : 0x8u, card.flags) << b;
    }
}

// The board-variant probe runs its commands in a simulation root with a fake lspci.
class SliceProbe : public HalTest {
protected:
    void SetUp() override {
        HalTest::SetUp();
        char tmpl[] = "/tmp/pqx7k_probe.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        std::ofstream(root_ + "/" SWD_SIM_ROOT_MARKER).put('\n');
        mkdir((root_ + "/bin").c_str(), 0755);
        // mkdir makes one level at a time, so parents come first. The bus directories must exist
        // before the probe can write a rescan file in them.
        mkdir((root_ + "/sys").c_str(), 0755);
        mkdir((root_ + "/sys/class").c_str(), 0755);
        mkdir((root_ + "/sys/class/pci_bus").c_str(), 0755);
        for (const char *b : {"05", "06", "08", "0b", "0d", "0f"})
            mkdir((root_ + "/sys/class/pci_bus/0000:" + b).c_str(), 0755);
        setenv(SWD_SIM_ROOT_ENV, root_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv(SWD_SIM_ROOT_ENV);
        (void)!system(("rm -rf '" + root_ + "'").c_str());
    }
    // Writes a script that prints the given number of Broadcom lines and one Intel line, which
    // must not be counted. It can be called again within a test to change the answer.
    void lspci(int broadcom_lines) {
        std::ofstream f(root_ + "/bin/lspci");
        f << "#!/bin/sh\n";
        for (int i = 0; i < broadcom_lines; i++) f << "echo '0" << i << ":00.0 Ethernet controller: Broadcom Inc.'\n";
        f << "echo '00:1f.0 ISA bridge: Intel'\n";
        // Closed before use so that the whole script is on disk; Linux also refuses to execute a
        // file still open for writing.
        f.close();
        chmod((root_ + "/bin/lspci").c_str(), 0755);
    }
    std::string idprom_trace() const { return ring_since(pqx7k_hal_vtrace_idprom, idprom_mark_); }
    std::string root_;
};

TEST_F(SliceProbe, PowersSlicesRescansAndHalvesTheBroadcomCount) {
    lspci(6);
    // Waits are recorded from here, and entries left by earlier tests are dropped so that the
    // count of 3 belongs to this probe alone.
    swd_clock_record(1);
    swd_clock_clear_recorded();
    // Six Broadcom lines are halved to three slices.
    EXPECT_EQ(3, pqx7k_board_slice_count());
    swd_clock_record(0);
    uint64_t waits[8];
    ASSERT_EQ(3u, swd_clock_recorded(waits, 8));
    EXPECT_EQ(500000u, waits[0]);
    EXPECT_EQ(1000000u, waits[2]);
    // One status query comes first, and because the slices are off, seven power and reset steps
    // follow.
    ASSERT_EQ(8u, fake::slice_ops.size());
    EXPECT_EQ("status 27000 7", fake::slice_ops[0]);
    EXPECT_EQ("power 27000 1", fake::slice_ops[1]);
    EXPECT_EQ("reset 27000 11 5", fake::slice_ops[7]);
    // Writing 1 to a bus's rescan file is how Linux is told to look for new devices, needed once
    // the slices have power.
    std::ifstream rescan(root_ + "/sys/class/pci_bus/0000:0f/rescan");
    std::string one;
    rescan >> one;
    EXPECT_EQ("1", one);
    EXPECT_NE(std::string::npos, idprom_trace().find("Number of Broadcom device instance = 6")) << idprom_trace();
}

TEST_F(SliceProbe, PoweredSlicesAreCountedAtOnceAndFailuresGiveZero) {
    fake::slices_powered = 1;
    lspci(4);
    EXPECT_EQ(2, pqx7k_board_slice_count());
    // Just the status query: slices that already have power are not powered or reset again. This
    // is checked before the later probes, which may add operations.
    EXPECT_EQ(1u, fake::slice_ops.size());
    lspci(0);
    EXPECT_EQ(0, pqx7k_board_slice_count());
    EXPECT_NE(std::string::npos, idprom_trace().find("Could not find Broadcom devices")) << idprom_trace();
    // The count would be zero here anyway because lspci still lists no Broadcom device, so the
    // trace text is what proves that the failed status query was noticed.
    fake::slice_power_status_rc = 5;
    EXPECT_EQ(0, pqx7k_board_slice_count());
    EXPECT_NE(std::string::npos, idprom_trace().find("Failed to check power status of all slices: status unreadable"));
}
