// A command reaches the controller's device through the ioctl seam, with its record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "sse.h"
#include "swd_seams.h"

namespace {
// The handler leaves what it saw here for the test to compare.
uint32_t g_seen_command;
void *g_seen_record;
int g_answer;
int controller(const char *, unsigned long request, void *arg, void *) {
    if (request != SSE_CALL_REQ) {
        errno = ENOTTY;
        return -1;
    }
    auto *req = static_cast<sse_call_req_t *>(arg);
    g_seen_command = req->command;
    g_seen_record = req->record;
    // A nonzero g_answer is the errno of a refusal, returned the way ioctl does, as -1.
    if (g_answer) errno = g_answer;
    return g_answer ? -1 : 0;
}

TEST(Sse, CommandReachesTheControllerAndItsRefusalComesBack) {
    char tmpl[] = "/tmp/sse_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string root = tmpl;
    std::ofstream(root + "/" SWD_SIM_ROOT_MARKER).put('\n');
    mkdir((root + "/dev").c_str(), 0755);
    setenv(SWD_SIM_ROOT_ENV, root.c_str(), 1);
    uint8_t record[32] = {1};
    // The dev directory exists but the device file does not, so the open fails before any request
    // is made.
    EXPECT_EQ(ENOENT, sse_call(100, record)) << "no device";
    // The file has to exist even with a handler registered, because sse_call opens it first.
    std::ofstream(root + "/dev/klm_sse").put('\0');
    ASSERT_EQ(0, swd_ioctl_register(SSE_DEV, controller, nullptr));
    EXPECT_EQ(0, sse_call(100, record));
    EXPECT_EQ(100u, g_seen_command);
    EXPECT_EQ(record, g_seen_record);
    g_answer = EIO;
    EXPECT_EQ(EIO, sse_call(101, record));
    // g_answer is still EIO, so EINVAL proves the null check comes before the controller.
    EXPECT_EQ(EINVAL, sse_call(100, nullptr));
    swd_ioctl_register(SSE_DEV, nullptr, nullptr);
    unsetenv(SWD_SIM_ROOT_ENV);
    (void)!system(("rm -rf '" + root + "'").c_str());
}
} // namespace
