// Access library behaviour that needs no window: before any mapping, and the text helpers.
#include <gtest/gtest.h>

#include "iofpga_lib.h"

namespace {

// Exercises the access library with no window mapped and no table bound, then its helpers that
// turn a version word or an instance number into text. Without a mapping, register access and the
// reset calls must return an error code and, where a buffer is given, say which register could not
// be reached.
TEST(IofpgaLib, AccessBeforeInit) {
    uint32_t v = 0;
    EXPECT_EQ(iofpga_pci_read_memory(0, &v), 6);
    EXPECT_EQ(iofpga_pci_write_memory(0, 1), 6);
    // The last argument is checked before the mapping: 4 and 255 give 22, while 2 gets as far as
    // the missing window and gives 6.
    EXPECT_EQ(iofpga_pci_read_memory_v2(0, &v, 4), 22);
    EXPECT_EQ(iofpga_pci_write_memory_v2(0, 1, 255), 22);
    EXPECT_EQ(iofpga_pci_read_memory_v2(0, &v, 2), 6);
    EXPECT_EQ(iofpga_pci_access_check(1, 1), 0); // no control block
    char text[256] = "";
    EXPECT_EQ(iofpga_remote_warm_reset(5, text, sizeof text), 6);
    EXPECT_STREQ(text, "No access to IOFPGA for reading console redirect register");
    EXPECT_EQ(iofpga_remote_cold_reset(27, text, sizeof text), 22);
    EXPECT_STREQ(text, "No access to IOFPGA for reading RP2RP Command register");
    EXPECT_EQ(iofpga_local_cold_reset(IOFPGA_CARD_LC, text, sizeof text), 6);
    EXPECT_STREQ(text, "No access to local IOFPGA for COLD_RESET operations");
    EXPECT_EQ(swd_iofpga_pci_init_mendoro(0x69B9, nullptr), 95); // no table bound yet
}

TEST(IofpgaLib, VersionAndInstanceNames) {
    struct Case { uint32_t word; uint16_t major, minor; const char *text; };
    // The low 16 bits are the minor number and the next 14 the major; bit 30 adds the suffix.
    // 0x40010005 gives 1, 5 and EXPERIMENTAL, with the minor padded to two digits. In 0xBFFFFFFF
    // bit 31 is set and must not leak into the major.
    const Case cases[] = {
        {0x40010005, 1, 5, "1.05 EXPERIMENTAL"},
        {0x000A0010, 10, 16, "10.16"},
        {0xBFFFFFFF, 0x3FFF, 0xFFFF, "16383.65535"},
    };
    for (const auto &c : cases) {
        uint16_t major = 0, minor = 0;
        iofpga_get_version(c.word, &major, &minor);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        char text[32];
        EXPECT_STREQ(iofpga_get_version_str(c.word, text, sizeof text), c.text);
    }
    // Four bytes hold three characters and the terminator, so 10.16 is cut to "10.".
    char tiny[4];
    EXPECT_STREQ(iofpga_get_version_str(0x000A0010, tiny, sizeof tiny), "10.");
    const char *names[] = {"CPU", "MB", "DC", "Unknown instance", "Unknown instance"};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_STREQ(iofpga_get_instance_name_str(i), names[i]);
}

} // namespace
