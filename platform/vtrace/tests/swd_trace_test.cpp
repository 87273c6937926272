// The swd_trace tool against rings written by this process and against damaged ring files.
#include "vtrace.h"

#include "trace_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Result {
    // Stays -1 when popen fails or the shell does not exit normally, so no expected status can
    // match by accident.
    int rc;
    std::string out; // standard output and error together
};

// The text of env goes in front of the tool's path, where the shell reads NAME=value as an
// assignment for that one command; the rest of the environment, with the fixture's SWD_RUN_DIR, is
// inherited. Nothing is quoted, so arguments and paths must hold no spaces or shell characters.
Result run(const std::string &args, const std::string &env = "") {
    std::string cmd = env + " " + std::string(SWD_TRACE_TOOL) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    Result r{-1, {}};
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // Reading to end of file comes first: pclose closes the pipe, and a tool still writing would
    // be hit by SIGPIPE.
    int st = pclose(p);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class SwdTrace : public ::testing::Test {
protected:
    // Being a fixture member, it sets SWD_RUN_DIR before the test body opens a ring, and removes
    // the directory after the body has ended.
    TempRunDir dir;
    // The 3 comes back in the fifth column of a --list row. EXPECT is used because ASSERT cannot
    // stand in a function that returns a value; after a failed open the test goes on with h as it
    // is.
    vtrace_hdl_t open(const char *name, uint32_t size) {
        vtrace_hdl_t h = nullptr;
        EXPECT_EQ(vtrace_open_internal(&h, name, size, 3, "./tool", "feedface", nullptr), 0);
        return h;
    }
    std::string ring_path(const char *name) {
        return dir.path() + "/" + vtrace_get_process_name() + "." + name + ".ring";
    }
};

// A ring can be named by its bare name, by process and name, or by its path. Each form must print
// exactly the text this process reads from its own handle.
TEST_F(SwdTrace, PrintsAndListsRings) {
    vtrace_hdl_t h = open("tool_ring", 8192);
    for (int i = 0; i < 3; ++i) vtrace_line(h, 4, "[PM]: event %d\n", i);
    Result r = run("tool_ring");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, ring_text(h));
    r = run(std::string(vtrace_get_process_name()) + ".tool_ring");
    EXPECT_EQ(r.out, ring_text(h));
    r = run(ring_path("tool_ring"));
    EXPECT_EQ(r.out, ring_text(h));

    r = run("--list");
    EXPECT_EQ(r.rc, 0) << r.out;
    char row[256];
    // The search is for the whole row, so the widths here must agree with the tool's own down to
    // the padding. The pid is this process's, which still has the ring open, hence "running".
    snprintf(row, sizeof row, "%-24s %-20s %8d %10u %8d %s\n", "tool_ring", vtrace_get_process_name(),
             static_cast<int>(getpid()), 8192u, 3, "running");
    EXPECT_NE(r.out.find(row), std::string::npos) << r.out;
    vtrace_close(h);
}

TEST_F(SwdTrace, PrintsTheRingOfAnExitedProcess) {
    // The child leaves through _exit and without vtrace_close. A normal exit from the test body
    // would run the fixture's destructor in the child and delete the directory the parent is about
    // to read.
    pid_t pid = fork();
    if (pid == 0) {
        // Set before the open, because the process name becomes part of the ring's qualified name,
        // gone.gone_ring.
        vtrace_set_process_name("gone");
        vtrace_hdl_t h = nullptr;
        if (vtrace_open_internal(&h, "gone_ring", 2048, 1, "", "", nullptr) != 0) _exit(1);
        vtrace_line(h, 8, "[ISR] ERROR: last words %d\n", 42);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    Result r = run("gone_ring");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("#8 [ISR] ERROR: last words 42\n"), std::string::npos) << r.out;
    r = run("--list");
    char row[256];
    snprintf(row, sizeof row, "%-24s %-20s %8d %10u %8d %s\n", "gone_ring", "gone", static_cast<int>(pid), 2048u,
             1, "exited");
    EXPECT_NE(r.out.find(row), std::string::npos) << r.out;

    // Once two processes hold the name, only the qualified name says which.
    vtrace_hdl_t mine = open("gone_ring", 1024);
    r = run("gone_ring");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("held by several processes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" gone.gone_ring"), std::string::npos) << r.out;
    EXPECT_EQ(run("gone.gone_ring").rc, 0);
    vtrace_close(mine);
}

TEST_F(SwdTrace, RefusesUnknownNamesBadUsageAndDamagedFiles) {
    vtrace_hdl_t h = open("good_ring", 1024);
    vtrace_line(h, 1, "kept");
    Result r = run("no_such_ring");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("no trace ring named 'no_such_ring'"), std::string::npos) << r.out;
    // Status 2 stands for a wrong command line, here no argument or an unknown option; 1 is for a
    // request that was understood but could not be met.
    EXPECT_EQ(run("").rc, 2);
    EXPECT_EQ(run("--bogus x").rc, 2);

    // Each damage is applied to a copy of a sound ring file.
    const std::string good = ring_path("good_ring");
    // One way to spoil the file of the 1024-byte ring. An offset counts from the start of the file
    // and value goes there as four bytes in native order. Truncating to 700 leaves a header that
    // promises more than the file holds; truncating to 100 cuts into the header itself.
    struct Damage {
        const char *what;
        off_t offset;      // where to write value, or -1
        uint32_t value;
        off_t truncate_to; // or -1
        const char *why;
    } cases[] = {
        {"magic", 0, 0x12345678, -1, "bad magic"},
        {"version", 4, 9, -1, "unsupported trace ring version 9"},
        {"size beyond file", 8, 1u << 20, -1, "does not match the header"},
        {"size too small", 8, 8, -1, "out of range"},
        {"truncated", -1, 0, 700, "does not match the header"},
        {"no header", -1, 0, 100, "too short for a trace ring header"},
        {"unterminated name", 48, 0x41414141, -1, "unterminated"},
        {"write position", 20, 0x80000000u, -1, "impossible write position"},
        {"lines", 44, 1, -1, "more lines"},
        {"wraps", 24, 5, -1, "more wraps"},
        {"enable flag", 32, 7, -1, "bad enable flags"},
    };
    // Each round starts from a fresh copy and removes it at the end, so no damage adds to the one
    // before and --list meets a single bad file.
    for (const Damage &d : cases) {
        std::string bad = dir.path() + "/damaged.x.ring";
        ASSERT_EQ(system(("cp " + good + " " + bad).c_str()), 0);
        int fd = ::open(bad.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        // Four bytes would leave a later zero to end the name, so 64 bytes are overwritten
        // instead; value is not used for this row.
        if (d.what == std::string("unterminated name")) {
            std::string fill(64, 'A');
            ASSERT_EQ(pwrite(fd, fill.data(), fill.size(), d.offset), 64);
        } else if (d.offset >= 0) {
            ASSERT_EQ(pwrite(fd, &d.value, sizeof d.value, d.offset), 4);
        }
        if (d.truncate_to >= 0) {
            ASSERT_EQ(ftruncate(fd, d.truncate_to), 0);
        }
        close(fd);
        r = run(bad);
        EXPECT_EQ(r.rc, 1) << d.what;
        EXPECT_NE(r.out.find(d.why), std::string::npos) << d.what << ": " << r.out;
        // Listing reports the damaged file and still lists the sound ring.
        r = run("--list");
        EXPECT_EQ(r.rc, 1) << d.what;
        EXPECT_NE(r.out.find(d.why), std::string::npos) << d.what << ": " << r.out;
        EXPECT_NE(r.out.find("good_ring"), std::string::npos) << d.what << ": " << r.out;
        unlink(bad.c_str());
    }
    vtrace_close(h);
}

// What is not a regular ring file is never waited on or followed: a FIFO under a ring's name
// once hung every reader.
TEST_F(SwdTrace, ReadersRefuseFifosAndLinks) {
    vtrace_hdl_t h = open("sound_ring", 1024);
    vtrace_line(h, 1, "kept");
    // No process opens the FIFO for writing, so a plain blocking open for reading would wait
    // forever, and this test with it.
    const std::string fifo = dir.path() + "/x.fifo.ring";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The link leads to a sound ring, so the link itself must be the reason for the refusal, not
    // the content behind it.
    const std::string link = dir.path() + "/x.link.ring";
    ASSERT_EQ(symlink(ring_path("sound_ring").c_str(), link.c_str()), 0);
    Result r = run(fifo);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("not a regular file"), std::string::npos) << r.out;
    r = run(link);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("a symbolic link, not followed"), std::string::npos) << r.out;
    r = run("--list");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("sound_ring"), std::string::npos) << r.out;
    char buf[64];
    // The library's own lookup by bare name has to fail on the FIFO as the tool does, and not
    // block.
    EXPECT_EQ(vtrace_read_ring_by_name("fifo", buf, sizeof buf), -1);
    vtrace_close(h);
}

TEST_F(SwdTrace, HelpAndAMissingRunDirectory) {
    for (const char *h : {"--help", "-h"}) {
        Result r = run(h, "");
        EXPECT_EQ(r.rc, 0);
        // rfind with position 0 can match only at the start, so this checks that the output begins
        // with the usage text.
        EXPECT_EQ(r.out.rfind("usage: swd_trace NAME", 0), 0u) << r.out;
    }
    Result r = run("--list", "SWD_RUN_DIR=" + dir.path() + "/none");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "swd_trace: run directory " + dir.path() + "/none: No such file or directory\n");
    const std::string file = dir.path() + "/plain";
    ASSERT_EQ(system(("touch " + file).c_str()), 0);
    r = run("--list", "SWD_RUN_DIR=" + file);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "swd_trace: run directory " + file + ": not a directory\n");
    // A simulation root that is the machine's own never makes the host's /run the run directory;
    // the simulation target then has none at all.
    unsetenv("SWD_RUN_DIR");
    for (const char *root : {"/", "//", "/./"}) {
        setenv("SWD_SIM_ROOT", root, 1);
#ifdef SWD_TARGET_HW
        EXPECT_STREQ(vtrace_run_dir(), "/run/slotwarden") << root;
#else
        EXPECT_STREQ(vtrace_run_dir(), "") << root;
#endif
    }
#ifndef SWD_TARGET_HW
    // SWD_SIM_ROOT still holds "/./" from the last round of the loop and is inherited by the tool;
    // an empty SWD_RUN_DIR counts as none.
    r = run("--list", "SWD_RUN_DIR=");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("no run directory: set SWD_RUN_DIR"), std::string::npos) << r.out;
#endif
    setenv("SWD_SIM_ROOT", dir.path().c_str(), 1);
    EXPECT_EQ(std::string(vtrace_run_dir()), dir.path() + "/run");
    unsetenv("SWD_SIM_ROOT");
    setenv("SWD_RUN_DIR", dir.path().c_str(), 1);
    // Asking for a ring by name reports an unusable run directory just as --list does, rather than
    // an unknown ring.
    r = run("some_ring", "SWD_RUN_DIR=" + file);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "swd_trace: run directory " + file + ": not a directory\n");
}

TEST_F(SwdTrace, FollowPrintsNewLinesUntilInterrupted) {
    vtrace_hdl_t h = open("follow_ring", 4096);
    vtrace_line(h, 1, "before");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        // Started without a shell, so pid is the tool itself and the SIGINT below reaches it.
        execl(SWD_TRACE_TOOL, "swd_trace", "--follow", "follow_ring", static_cast<char *>(nullptr));
        _exit(127);
    }
    // With this end left open, read would not report end of file when the tool dies early.
    close(out[1]);
    std::string got;
    // Waits for at most 100 polls of 100 ms, about ten seconds of silence. Output gathers in got
    // across calls, so text split over two reads is still found.
    auto wait_for = [&](const char *text) {
        for (int i = 0; i < 100 && got.find(text) == std::string::npos; ++i) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[1024];
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
        }
        return got.find(text) != std::string::npos;
    };
    // Seeing the first line proves that the tool is already running, so the second one can reach
    // it only by being followed.
    EXPECT_TRUE(wait_for("#1 before\n")) << got;
    vtrace_line(h, 2, "after %d", 1);
    EXPECT_TRUE(wait_for("#2 after 1\n")) << got;
    kill(pid, SIGINT);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // An interrupt is the normal way to end following: the tool must exit with 0, not die from the
    // signal.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(out[0]);
    vtrace_close(h);
}

TEST_F(SwdTrace, EnableAndDisableOnlyWhereTheOwnerAllowsIt) {
    vtrace_hdl_t h = open("config_ring", 4096);
    Result r = run("--disable config_ring");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("does not accept run-time configuration"), std::string::npos) << r.out;

    // The permission comes from the process that owns the ring; the same --disable that was
    // refused above now succeeds.
    ASSERT_EQ(vtrace_enable_configuration(h, nullptr), 0);
    ASSERT_EQ(run("--disable config_ring").rc, 0);
    // The tool is another process, yet its change must take effect on this handle by the very next
    // line.
    vtrace_line(h, 1, "dropped");
    ASSERT_EQ(run("--enable config_ring").rc, 0);
    vtrace_line(h, 1, "written");
    std::string text = ring_text(h);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("written"), std::string::npos);
    vtrace_close(h);
}

} // namespace
