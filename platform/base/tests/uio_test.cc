/*
 * Builds throw-away sysfs trees of UIO entries and checks what lookups by name and by number
 * report for them. The fixture writes each entry under its temporary root, and the lookups read
 * that tree because the root is set for the life of the test. The last test leaves the root bare,
 * so that an absent tree can be told from an unusable entry.
 */
#include "swd_seams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "sim_root.h"

namespace {

class Uio : public ::testing::Test {
protected:
    void dev(int n, const std::string &name, const std::string &addr, const std::string &size,
             const char *offset = "0x0\n") {
        std::string d = "/sys/class/uio/uio" + std::to_string(n);
        root.write(d + "/name", name);
        root.write(d + "/maps/map0/addr", addr);
        root.write(d + "/maps/map0/size", size);
        // A null offset leaves the attribute out altogether, which a lookup reports as offset 0.
        if (offset) root.write(d + "/maps/map0/offset", offset);
    }
    TempRoot root;
};

TEST_F(Uio, FindsByNameAmongGoodAndMalformedEntries) {
    dev(0, "broken_fpga\n", "0xzz\n", "0x1000\n");
    dev(2, "iofpga\n", "0xfe800000\n", "0x40000\n", "0x40\n");
    dev(10, "iofpga\n", "0x1\n", "0x1\n");                     // a later twin: lowest number wins
    dev(3, "old_kernel\n", "0x1000\n", "0x2000\n", nullptr);  // no offset attribute
    // The address needs more than 64 bits, so it must be refused instead of wrapping.
    dev(4, "huge\n", "0x1ffffffffffffffff\n", "0x10\n");
    dev(5, std::string(64, 'n') + "\n", "0x0\n", "0x10\n");
    dev(6, "nomap\n", "0x1000\n", "");
    root.mkdirs("/sys/class/uio/uiox");  // not a uio entry at all

    swd_uio_info_t info;
    ASSERT_EQ(swd_uio_find_by_name("iofpga", &info), 0);
    EXPECT_EQ(info.uio_num, 2);
    EXPECT_STREQ(info.name, "iofpga");
    EXPECT_EQ(info.map_addr, 0xfe800000u);
    EXPECT_EQ(info.map_size, 0x40000u);
    EXPECT_EQ(info.map_offset, 0x40u);
    EXPECT_STREQ(info.dev_path, "/dev/uio2");

    ASSERT_EQ(swd_uio_find_by_name("old_kernel", &info), 0);
    EXPECT_EQ(info.map_offset, 0u);

    // A malformed entry gives EIO only when its own name is asked for. "broken" is just a prefix
    // of "broken_fpga", so ENOENT shows that whole names are compared.
    struct {
        const char *name;
        int rc;
    } const lookups[] = {
        {"broken_fpga", EIO}, {"huge", EIO}, {"nomap", EIO}, {"missing", ENOENT},
        {"broken", ENOENT},
    };
    for (const auto &l : lookups) {
        SCOPED_TRACE(l.name);
        info.uio_num = -7;
        EXPECT_EQ(swd_uio_find_by_name(l.name, &info), l.rc);
        EXPECT_EQ(info.uio_num, -7);  // untouched on failure
    }
    EXPECT_EQ(swd_uio_get_info(5, &info), EIO);  // a name too long to hold is not cut
    EXPECT_EQ(swd_uio_get_info(9, &info), ENOENT);
    EXPECT_EQ(swd_uio_get_info(-1, &info), EINVAL);
}

// The over-long name in the test above still lets a miss be ENOENT; an empty one does not.
TEST_F(Uio, UnreadableNameMakesAMissEio) {
    dev(1, "", "0x0\n", "0x10\n");  // an empty name file cannot be told apart
    swd_uio_info_t info;
    EXPECT_EQ(swd_uio_find_by_name("iofpga", &info), EIO);
}

TEST(UioNoTree, NoUioClassIsNotFound) {
    TempRoot root;
    swd_uio_info_t info;
    EXPECT_EQ(swd_uio_find_by_name("iofpga", &info), ENOENT);
}

}  // namespace
