// The bus description syntax and the controller model's own checks.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "pmbus_fixture.h"

namespace {

// Checks the parser of bus descriptions, then the simulated controller's answers to raw register
// words and injected faults, and last that two processes share the same devices. The parser tests
// need only text, while the BusModel tests run on the Bus fixture's card. For the sharing test the
// parent writes EEPROM bytes, then forks and runs this same binary again with a filter for
// BusChild. The child finds the card's view through an environment variable, checks the bytes and
// writes one back for the parent to read; without that variable it skips.
TEST(BusSyntax, LinesAreCheckedWithTheirNumber) {
    const struct {
        const char *text, *why;
    } bad[] = {
        {"pmbus 27 0 0x218\n", "needs data="},
        {"pmbus 27 0 0x219 data=0x21C\n", "aligned register offset"},
        {"pmbus 27 4 0x218 data=0x21C\n", "instance 0..3"},
        {"pmbus 27 0 0x218 data=0x21C\npmbus 27 0 0x218 data=0x21C\n", "line 2: controller described twice"},
        {"pmbus 27 0 0x218 data=0x21C colour=red\n", "unknown key 'colour'"},
        {"pmbus 27 0 0x218 ctrl2=0x21C\n", "ctrl2 and rd_data go together"},
        {"i2c 27 0 0x218 eeprom8 0x50\n", "line 1: no pmbus controller"},
        {"pmbus 27 0 0x218 data=0x21C\ni2c 27 0 0x218 flux 0x50\n", "unknown device type 'flux'"},
        {"pmbus 27 0 0x218 data=0x21C\ni2c 27 0 0x218 eeprom8 0x80\n", "bus address"},
        {"pmbus 27 0 0x218 data=0x21C\ni2c 27 0 0x218 eeprom8 0x7F size=512\n", "past 0x7f"},
        {"pmbus 27 0 0x218 data=0x21C\ni2c 27 0 0x218 eeprom8 0x50 size=300\n", "multiple"},
        {"pmbus 27 0 0x218 data=0x21C\ni2c 27 0 0x218 eeprom16 0x50 data=ABC\n", "hex bytes"},
        {"pmbus 27 0 0x218 data=0x21C\ni2c 27 0 0x218 pmbus 0x58 on=0x40:1\n", "on= names no device"},
        {"pmbus 27 0 0x218 data=0x21C\ni2c 27 0 0x218 eeprom16 0x50 idprom=fan\n", "eeprom idprom must be card"},
        {"pmbus 27 0 0x218 data=0x21C\ni2c 27 0 0x218 eeprom16 0x50 idprom=chassis\n", "too small for an IDPROM"},
        {"pmbus 27 0 0x218 data=0x21C\ni2c 27 0 0x218 eeprom16 0x50 idprom=card\n", "too small for an IDPROM"},
        {"pmbus 27 0 0x218 data=0x21C\ni2c 27 0 0x218 eeprom16 0x50 size=1024 idprom=card mac=0102\n", "6 hex bytes"},
        {"pmbus 27 0 0x218 data=0x21C\ni2c 27 0 0x218 eeprom16 0x50 size=1024 idprom=card pid=ABCDEFGHIJKLMNOPQRST\n",
         "eeprom idprom: "},
        {"pmbus 27 0 0x218 data=0x21C\ni2c 27 0 0x218 pmbus 0x58 fault=melt\n", "unknown device fault 'melt'"},
        {"pmbus 27 0 0x218 data=0x21C fault=absent\n", "unknown controller fault 'absent'"},
        {"pmbus 27 0 0x218 data=0x21C\ni2c 27 0 0x218 pmbus 0x58 0x8B=s:0123456789012345678901234567890123\n", "too long"},
        {"bus 27 0 0x218\n", "unknown keyword 'bus'"},
    };
    for (const auto &b : bad) {
        // The buffer starts empty for each row, so a message left by an earlier row cannot satisfy
        // this one.
        char err[256] = "";
        EXPECT_EQ(swd_sim_buses_check(b.text, err, sizeof err), EINVAL) << b.text;
        // Only a part of the message is matched, so rows can leave out the line number unless it
        // is the point of the row.
        EXPECT_NE(std::string(err).find(b.why), std::string::npos) << b.text << " -> " << err;
    }
    char err[256] = "";
    // The accepted description is the counter-check: a parser that refused everything would pass
    // the table above.
    EXPECT_EQ(swd_sim_buses_check(kBuses, err, sizeof err), 0) << err;
}

// In a scenario the lines keep the scenario's line numbers, and need a card in their slot.
TEST(BusSyntax, ScenarioLines) {
    swd_sim::Scenario sc;
    std::string err;
    const std::string head = "name t\nplatform pqx7k\ncard 27 RP\n";
    EXPECT_FALSE(swd_sim::parse_scenario(head + "pmbus 27 0 0x218 data=0x21C\n\n# x\ni2c 27 0 0x218 eeprom8 0x50 size=3\n", sc, err));
    EXPECT_NE(err.find("line 7: "), std::string::npos) << err;
    // The controller line itself is well formed; it fails because the head puts a card only in
    // slot 27.
    EXPECT_FALSE(swd_sim::parse_scenario(head + "pmbus 5 0 0x218 data=0x21C\n", sc, err));
    EXPECT_NE(err.find("slot 5 which has no card"), std::string::npos) << err;
    ASSERT_TRUE(swd_sim::parse_scenario(head + "pmbus 27 0 0x218 data=0x21C\n", sc, err)) << err;
    EXPECT_NE(sc.buses.find("pmbus 27 0 0x218"), std::string::npos);
}

using BusModel = Bus;

// The model refuses a GO while a transfer runs and counts it: what the interleaving tests rely on.
TEST_F(BusModel, GoWhileBusyIsCountedAndIgnored) {
    // The top bit is GO when written and BUSY when read back. The device address 0x58 sits from
    // bit 17 and the command 0x8B from bit 8, which makes the whole word 0x82B18B00.
    const uint32_t go = 0x80000000u | 0x10000u | (0x58u << 17) | (0x8Bu << 8) | (1u << 25);
    ASSERT_EQ(iofpga_pci_write_memory_v2(kCtrl2, go, 0), 0);
    ASSERT_EQ(iofpga_pci_write_memory_v2(kCtrl2, go | 0x100, 0), 0);
    EXPECT_EQ(violations(kCtrl2), 1u);
    uint32_t v = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(iofpga_pci_read_memory_v2(kCtrl2, &v, 0), 0);
        EXPECT_EQ(v, go) << "BUSY for three reads, the first word kept";
    }
    // The model counts its busy time in reads of the control register, so the fourth read finds
    // the transfer finished: the top bit is clear and the rest of the word unchanged, 0x02B18B00.
    ASSERT_EQ(iofpga_pci_read_memory_v2(kCtrl2, &v, 0), 0);
    EXPECT_EQ(v, go & ~0x80000000u);
    ASSERT_EQ(iofpga_pci_read_memory_v2(kData2, &v, 0), 0);
    EXPECT_EQ(v, 0x1111u);
    const auto x = xfers();
    // The refused GO is logged as a transfer too, marked as a violation, so the list holds two
    // entries for one executed transfer.
    ASSERT_EQ(x.size(), 2u);
    EXPECT_TRUE(x[1].violation);
}

// Faults written by another process (here: the API on the shared state) reach the card's model.
TEST_F(BusModel, AbsentDeviceAndUnknownAddressNack) {
    auto d = dev(0x33, 0x8B, 1);
    EXPECT_EQ(pmbio_read(&d, err_, sizeof err_), -1);
    d = dev(0x58, 0x8B, 2);
    ASSERT_EQ(fault(0x58, "absent"), 0);
    EXPECT_EQ(pmbio_read(&d, err_, sizeof err_), -1);
    // Lifting the fault must bring the same device back, which shows that the failure before came
    // from the fault and not from the descriptor.
    ASSERT_EQ(fault(0x58, "none"), 0);
    EXPECT_EQ(pmbio_read(&d, err_, sizeof err_), 0) << err_;
    // An address without a device gives ENOENT. Address -1 with "absent" gives EINVAL, in line
    // with the syntax table, which refuses that word as a controller fault. The last call names a
    // controller offset that is not found.
    EXPECT_EQ(fault(0x33, "absent"), ENOENT);
    EXPECT_EQ(fault(-1, "absent"), EINVAL);
    EXPECT_EQ(swd_sim_bus_fault(view(27).c_str(), 0, 0x2FC, -1, "nack"), ENOENT);
}

} // namespace

// A second process of the card maps its own windows and sees the same devices: what one wrote to
// an EEPROM the other reads, and back.
TEST(BusChild, SeesWhatTheParentWrote) {
    const char *view = std::getenv("SWD_PMBUS_CHILD_VIEW");
    if (!view) GTEST_SKIP() << "run by BusModel.SecondProcessSharesTheDevices";
    // After the exec nothing of the parent's mappings or library state is left, only the
    // environment, so the child sets up the simulator root, clock, trace and PCI access itself.
    setenv(SWD_SIM_ROOT_ENV, view, 1);
    swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
    if (!iofpga_lib_vtrace) {
        ASSERT_EQ(swd_iofpga_library_vtrace_init(nullptr, nullptr), 0);
    }
    swd_cb_t cb{};
    ASSERT_EQ(swd_iofpga_pci_init(&cb), 0);
    // This mutex is private to the process and does not exclude the parent; the two do not collide
    // because the parent sits in waitpid while the child works.
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    char err[256] = "";
    pmbio_dev_t d{};
    d.dev_ctrl_reg = kCtrl;
    d.dev_data_reg = kData;
    d.dev_add = 0x50;
    d.command = 0x100;
    d.dlen = 2;
    d.rd_mutex = d.wr_mutex = &mu;
    ASSERT_EQ(pmbio_read_base_mezz_idprom(&d, err, sizeof err, 0), 0) << err;
    // The parent stored 0x5A at 0x100 and 0xA5 at 0x101. The two-byte read takes the lower address
    // as the low byte, which gives 0xA55A.
    EXPECT_EQ(d.data, 0xA55Au);
    d.command = 0x200;
    d.data = 0x3C;
    d.dlen = 1;
    ASSERT_EQ(pmbio_write_base_mezz_idprom(&d, err, sizeof err, 0), 0) << err;
}

TEST_F(BusModel, SecondProcessSharesTheDevices) {
    auto d = dev(0x50, 0x100, 2);
    d.data = 0xA55A;
    // With a length of one only the low byte of 0xA55A, 0x5A, goes to 0x100; the high byte follows
    // in a second write to 0x101.
    d.dlen = 1;
    ASSERT_EQ(pmbio_write_base_mezz_idprom(&d, err_, sizeof err_, 0), 0) << err_;
    d.command = 0x101;
    d.data = 0xA5;
    ASSERT_EQ(pmbio_write_base_mezz_idprom(&d, err_, sizeof err_, 0), 0) << err_;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string v = view(27);
        // Set after the fork, so the variable exists only in the child and the parent's own run of
        // BusChild still skips.
        setenv("SWD_PMBUS_CHILD_VIEW", v.c_str(), 1);
        // The filter keeps this test out of the new run, which would otherwise fork again without
        // end.
        execl("/proc/self/exe", "pmbus_bus_test", "--gtest_filter=BusChild.*", static_cast<char *>(nullptr));
        // Reached only when the exec fails. _exit leaves without running the exit handlers copied
        // from the parent, and 127 then fails the status check below.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code means something only after a normal exit, so a child killed by a signal must
    // stop the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A skipped child also exits with 0, so this byte is what proves that it ran and that its
    // write reached the shared EEPROM.
    EXPECT_EQ(mem(0x50, 0x200, 1)[0], 0x3C);
}
