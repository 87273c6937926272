/*
 * Checks how absolute paths are mapped into a simulated chassis root and when that is refused. The
 * simulation build puts the root in front of the path, while other builds return the path
 * unchanged; both reject relative paths, empty paths and ".." components. The later tests show
 * that without a sound root the simulation fails with ENOENT and does not fall back to the host's
 * own files.
 */
#include "swd_seams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "sim_root.h"

namespace {

struct MapCase {
    const char *root;  // nullptr: unset; "@" stands for a sound chassis root
    const char *path;
    int rc;
    // Null leaves the output buffer unchecked, as in the refused cases.
    const char *out;   // "@" as in root
};

// Replaces only a leading "@", so "@/" becomes the directory with a trailing slash and other text
// passes through.
std::string at(const char *s, const std::string &dir) {
    std::string r = s;
    if (!r.empty() && r[0] == '@') r.replace(0, 1, dir);
    return r;
}

// Only a component that is exactly ".." is refused; "..x", "...." and "y.." are ordinary names. A
// root ending in a slash must not double the slash in the result.
TEST(PathMap, Table) {
    TempRoot t;
    const MapCase cases[] = {
#ifdef SWD_TARGET_SIM
        {nullptr, "/dev/mem", ENOENT, nullptr},
        {"", "/dev/mem", ENOENT, nullptr},
        {"@", "/dev/mem", 0, "@/dev/mem"},
        {"@/", "/sys/class/uio", 0, "@/sys/class/uio"},
        {"@", "/dev/..x/..../y..", 0, "@/dev/..x/..../y.."},
#else
        {nullptr, "/dev/mem", 0, "/dev/mem"},
#endif
        {"@", "dev/mem", EINVAL, nullptr},
        {"@", "", EINVAL, nullptr},
        {"@", "/dev/../etc/shadow", EINVAL, nullptr},
        {"@", "/..", EINVAL, nullptr},
        {"@", "/dev/mem/..", EINVAL, nullptr},
    };
    for (const MapCase &c : cases) {
        const std::string root = c.root ? at(c.root, t.dir()) : "(unset)";
        SCOPED_TRACE(root + " " + c.path);
        ScopedRoot r(c.root ? root.c_str() : nullptr);
        char out[128] = "untouched";
        EXPECT_EQ(swd_path_map(c.path, out, sizeof out), c.rc);
        if (c.out) {
            EXPECT_EQ(std::string(out), at(c.out, t.dir()));
        }
    }
}

TEST(PathMap, OutputTooSmallIsRefused) {
    TempRoot t;
#ifdef SWD_TARGET_SIM
    // sizeof counts the terminator, so "/dev/mem" adds 9 bytes and fits exactly. "/dev/mem0" needs
    // one byte more and is refused.
    std::string room(t.dir().size() + sizeof "/dev/mem", '\0');  // root, path and terminator
#else
    std::string room(sizeof "/dev/mem", '\0');
#endif
    EXPECT_EQ(swd_path_map("/dev/mem", room.data(), room.size()), 0);
    EXPECT_EQ(swd_path_map("/dev/mem0", room.data(), room.size()), ENAMETOOLONG);
    EXPECT_EQ(swd_path_map(nullptr, room.data(), room.size()), EINVAL);
}

#ifdef SWD_TARGET_SIM
// Every spelling of the machine's own root, and any directory swd_sim did not mark (a marker that
// is a link does not count), is refused for paths and shell commands alike.
TEST(PathMap, RootThatIsNotAChassisIsRefused) {
    TempRoot t;  // a sound root, to link to and to strip
    // The text of this path does not look like the host root, so it is caught only if links are
    // resolved.
    const std::string link_to_slash = t.dir() + "/slash";
    ASSERT_EQ(symlink("/", link_to_slash.c_str()), 0);
    const std::string plain = t.dir() + "/plain";
    ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
    const std::string file = t.dir() + "/file";
    t.write("/file", "x");
    const std::string marker_link = t.dir() + "/linked";
    ASSERT_EQ(mkdir(marker_link.c_str(), 0755), 0);
    // The link leads to a genuine marker, so a check that followed links would wrongly accept this
    // directory.
    ASSERT_EQ(symlink((t.dir() + "/" SWD_SIM_ROOT_MARKER).c_str(), (marker_link + "/" SWD_SIM_ROOT_MARKER).c_str()), 0);
    const std::string refused[] = {"/", "//", "/./", "/../", "///.", link_to_slash, link_to_slash + "/",
                                   plain, file, marker_link, t.dir() + "/missing"};
    for (const std::string &root : refused) {
        SCOPED_TRACE(root);
        ScopedRoot r(root.c_str());
        EXPECT_EQ(swd_sim_root(), nullptr);
        char out[256];
        EXPECT_EQ(swd_path_map("/proc/cmdline", out, sizeof out), ENOENT);
        errno = 0;
        EXPECT_EQ(swd_open("/dev/mem", O_RDONLY, 0), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(swd_popen("true", "r"), nullptr);
    }
    // The counterpart to the refusals: an unusual spelling of a marked directory is still
    // accepted.
    ScopedRoot r((t.dir() + "/.").c_str());
    EXPECT_NE(swd_sim_root(), nullptr);
}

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
    // The text is written below the root and read back by its plain path, which shows that the
    // host's /proc/cmdline was not opened.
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
