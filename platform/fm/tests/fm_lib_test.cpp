// The fault-manager stand-in: what a component declares is kept for tests and for swd_fm, which
// lists a card's faults from its run directory.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fm_lib.h"

namespace {

// status is the tool's exit code, or -1 when it could not be started or did not exit normally.
struct ToolOut {
    int status;
    std::string out;
};

ToolOut run_fm_tool(const std::string &args) {
    ToolOut r{-1, ""};
    // Standard error is merged in, so usage messages show up in out as well.
    FILE *p = popen((std::string(SWD_FM_TOOL) + " " + args + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) r.out += buf;
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Gives each test its own chassis root with a slot3/run directory, one initialised component and
// one handle.
class FmLib : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fm_lib_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        ASSERT_EQ(0, mkdir((root_ + "/slot3").c_str(), 0755));
        ASSERT_EQ(0, mkdir((root_ + "/slot3/run").c_str(), 0755));
        // The library has to log into the directory that swd_fm derives from the root and slot 3,
        // so this is set before anything is reported.
        setenv("SWD_RUN_DIR", (root_ + "/slot3/run").c_str(), 1);
        // The library's state is shared by the whole process, so what an earlier test left is
        // dropped before registering.
        fm_lib_drive_reset();
        ASSERT_EQ(0, fm_lib_init("comp"));
        fm_lib_init_info_t info;
        fm_lib_init_info_init(&info);
        info.component = "comp";
        ASSERT_EQ(0, fm_lib_register("comp.xml", &info, &h_));
    }
    void TearDown() override {
        fm_lib_drive_reset();
        unsetenv("SWD_RUN_DIR");
        std::system(("rm -rf " + root_).c_str());
    }
    // Declares fault type 10 on one object and returns the library's code. obj and d may be locals
    // because the library copies what it keeps.
    int declare(uint64_t tag, uint32_t state, fm_lib_tsi_t *tsi) {
        frwl_eid_t obj{1, 0, 3, 0, 1, tsi};
        fm_lib_fault_data_t d;
        fm_lib_fault_data_init(&d);
        d.object = &obj;
        d.state = state;
        d.severity = 4;
        // The newline checks that a description still ends up as one log line.
        snprintf(d.description, sizeof d.description, "line one\nline two");
        return fm_lib_fault_declare(h_, fm_lib_create_local_fault_id(10, tag), &d);
    }
    std::string root_;
    fm_lib_handle_t h_ = nullptr;
};

TEST_F(FmLib, DeclarationsAreKeptAndListedUntilCleared) {
    fm_lib_tsi_t a{9, 27, 1}, b{9, 27, 2};
    ASSERT_EQ(0, declare(2, FM_LIB_STATE_DECLARE, &a));
    ASSERT_EQ(0, declare(3, FM_LIB_STATE_DECLARE, &b));
    ASSERT_EQ(0, declare(2, FM_LIB_STATE_CLEAR, &a));
    ASSERT_EQ(3u, fm_lib_drive_event_count());
    fm_lib_event_t e;
    // Index 2 is the third report, the clear of tag 2.
    ASSERT_EQ(0, fm_lib_drive_event(2, &e));
    EXPECT_EQ(2u, e.state);
    EXPECT_EQ(2u, e.tag);
    EXPECT_EQ(10u, e.fault_type);
    EXPECT_EQ(1u, e.object.tsi_count);
    // Reads through the object's pointer, which works only if fm_lib_drive_event aimed it at e's
    // own levels.
    EXPECT_EQ(27u, e.object.tsi[0].subtype);

    ToolOut all = run_fm_tool(root_ + " 3");
    EXPECT_EQ(0, all.status) << all.out;
    EXPECT_NE(std::string::npos, all.out.find("declare type=10 tag=2")) << all.out;
    EXPECT_NE(std::string::npos, all.out.find("clear type=10 tag=2")) << all.out;
    EXPECT_NE(std::string::npos, all.out.find("reason=line one line two")) << all.out;  // one line each
    ToolOut up = run_fm_tool(root_ + " 3 --active");
    EXPECT_EQ(0, up.status);
    // The trailing space keeps "tag=2 " from matching a longer tag such as 20.
    EXPECT_EQ(std::string::npos, up.out.find("tag=2 ")) << up.out;
    EXPECT_NE(std::string::npos, up.out.find("tag=3 ")) << up.out;

    // Same object text as tag 3's declaration, so clearing the object removes the last active
    // fault.
    frwl_eid_t obj{1, 0, 3, 0, 1, &b};
    ASSERT_EQ(0, fm_lib_clear_object_faults(h_, &obj));
    EXPECT_EQ("", run_fm_tool(root_ + " 3 --active").out);
}

TEST_F(FmLib, RefusalsAndInjectedFailures) {
    EXPECT_EQ(0u, fm_lib_create_local_fault_id(0, 5));
    EXPECT_EQ(0u, fm_lib_create_local_fault_id(10, 0));
    fm_lib_tsi_t a{9, 27, 1};
    // State 4 lies outside the accepted states and is refused.
    EXPECT_EQ(EINVAL, declare(2, 4, &a));
    fm_lib_drive_fail_next("declare", EIO);
    // The injected EIO is used up here, so the same declaration succeeds next.
    EXPECT_EQ(EIO, declare(2, FM_LIB_STATE_DECLARE, &a));
    EXPECT_EQ(0, declare(2, FM_LIB_STATE_DECLARE, &a));
    fm_lib_init_info_t info;
    fm_lib_init_info_init(&info);
    info.component = "never_inited";
    fm_lib_handle_t other = nullptr;
    EXPECT_EQ(ENOTCONN, fm_lib_register("x.xml", &info, &other));
}

// Exit code 2 marks bad usage: no arguments, a slot above 31 or an unknown option. A missing log
// counts as an empty one and gives 0.
TEST(FmTool, CommandLine) {
    EXPECT_EQ(0, run_fm_tool("--help").status);
    EXPECT_EQ(2, run_fm_tool("").status);
    EXPECT_EQ(2, run_fm_tool("/tmp 99").status);
    EXPECT_EQ(2, run_fm_tool("/tmp 1 --bogus").status);
    EXPECT_EQ(0, run_fm_tool("/nonexistent 1").status);  // nothing declared yet
}

} // namespace
