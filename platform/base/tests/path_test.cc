#include "swd_seams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "sim_root.h"

namespace {

struct MapCase {
    const char *root;  // nullptr: unset
    const char *path;
    int rc;
    const char *out;
};

TEST(PathMap, Table) {
    const MapCase cases[] = {
#ifdef SWD_TARGET_SIM
        {nullptr, "/dev/mem", ENOENT, nullptr},
        {"", "/dev/mem", ENOENT, nullptr},
        {"/tmp/chassis", "/dev/mem", 0, "/tmp/chassis/dev/mem"},
        {"/tmp/chassis/", "/sys/class/uio", 0, "/tmp/chassis/sys/class/uio"},
        {"/", "/proc/cmdline", 0, "/proc/cmdline"},
        {"/tmp/chassis", "/dev/..x/..../y..", 0, "/tmp/chassis/dev/..x/..../y.."},
#else
        {nullptr, "/dev/mem", 0, "/dev/mem"},
#endif
        {"/tmp/chassis", "dev/mem", EINVAL, nullptr},
        {"/tmp/chassis", "", EINVAL, nullptr},
        {"/tmp/chassis", "/dev/../etc/shadow", EINVAL, nullptr},
        {"/tmp/chassis", "/..", EINVAL, nullptr},
        {"/tmp/chassis", "/dev/mem/..", EINVAL, nullptr},
    };
    for (const MapCase &c : cases) {
        SCOPED_TRACE(std::string(c.root ? c.root : "(unset)") + " " + c.path);
        ScopedRoot r(c.root);
        char out[64] = "untouched";
        EXPECT_EQ(swd_path_map(c.path, out, sizeof out), c.rc);
        if (c.out) {
            EXPECT_STREQ(out, c.out);
        }
    }
}

TEST(PathMap, OutputTooSmallIsRefused) {
    ScopedRoot r("/tmp/chassis");
    char out[24];
    EXPECT_EQ(swd_path_map("/dev/mem", out, sizeof out), 0);
    EXPECT_EQ(swd_path_map("/sys/class/uio/uio0/name", out, sizeof out), ENAMETOOLONG);
    EXPECT_EQ(swd_path_map(nullptr, out, sizeof out), EINVAL);
}

#ifdef SWD_TARGET_SIM
TEST(PathMap, SimRefusesDeviceWithoutRoot) {
    ScopedRoot r(nullptr);
    EXPECT_EQ(swd_sim_root(), nullptr);
    errno = 0;
    EXPECT_EQ(swd_open("/dev/mem", O_RDWR, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(swd_fopen("/proc/cmdline", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(PathMap, OpenGoesIntoTheRoot) {
    TempRoot t;
    t.write("/proc/cmdline", "platform=pqx7k\n");
    FILE *f = swd_fopen("/proc/cmdline", "r");
    ASSERT_NE(f, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    EXPECT_STREQ(line, "platform=pqx7k\n");
}
#endif

}  // namespace
