/*
 * Runs real commands through the shell and exec wrappers to check length limits, quoting, tool
 * lookup, exit results and pipes. The fixture gives each test a temporary root and an observer
 * that collects the commands. Results come in two forms: swd_system and swd_pclose return a wait
 * status to be decoded with WIFEXITED and WEXITSTATUS, while swd_shell_run and swd_exec return the
 * exit code itself. Refusals give -1 or null and set errno.
 */
#include "swd_seams.h"
#include "swd_exec.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "sim_root.h"

namespace {

struct Seen {
    std::vector<std::string> cmds;
    static void add(const char *cmd, void *ctx) { static_cast<Seen *>(ctx)->cmds.push_back(cmd); }
};

class Shell : public ::testing::Test {
protected:
    void SetUp() override { swd_shell_set_observer(Seen::add, &seen); }
    // The observer holds a pointer to seen, so it must be removed before the fixture is destroyed.
    void TearDown() override { swd_shell_set_observer(nullptr, nullptr); }
    TempRoot root;
    Seen seen;
};

TEST_F(Shell, OverlongCommandIsRefusedNotCut) {
    // The padding sits behind "#", so a command cut at the limit would still be valid and create
    // the file. Its absence shows that nothing ran.
    std::string cmd = "touch " + root.host("/ran") + " #" +
                      std::string(SWD_SHELL_CMD_MAX, 'x');
    errno = 0;
    EXPECT_EQ(swd_system(cmd.c_str()), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(swd_popen(cmd.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, E2BIG);
    char out[8];
    EXPECT_EQ(swd_shell_run(cmd.c_str(), out, sizeof out), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_TRUE(seen.cmds.empty());
    struct stat st;
    EXPECT_NE(stat(root.host("/ran").c_str(), &st), 0);
    // Exactly the limit still runs.
    std::string at_max = "true #";
    // The limit is inclusive and does not count the terminator.
    at_max.resize(SWD_SHELL_CMD_MAX, 'x');
    EXPECT_EQ(swd_shell_run(at_max.c_str(), nullptr, 0), 0);
}

TEST_F(Shell, HostileWordStaysOneWord) {
    const std::string marker = root.host("/pwned");
    // The words try an apostrophe, a closed quote followed by a command, expansions with special
    // characters, and an empty word.
    const std::string words[] = {
        "it's",
        "'; touch " + marker + "; echo '",
        "$(touch " + marker + ") `touch " + marker + "` \"$HOME\" \\ * ~ ;&|<>\n\t",
        "",
    };
    for (const std::string &w : words) {
        SCOPED_TRACE(w);
        char cmd[SWD_SHELL_CMD_MAX] = "printf %s ";
        // Quoting appends to the text already in the buffer, so cmd must start as a terminated
        // string.
        ASSERT_EQ(swd_shell_quote(cmd, sizeof cmd, w.c_str()), 0);
        char out[256];
        EXPECT_EQ(swd_shell_run(cmd, out, sizeof out), 0);
        EXPECT_EQ(std::string(out), w);
    }
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0);

    // "echo " and the quoted ab need 9 characters plus a terminator, one too many, and the buffer
    // stays as it was. With a single letter the total is exactly 9.
    char small[9] = "echo ";
    EXPECT_EQ(swd_shell_quote(small, sizeof small, "ab"), E2BIG);
    EXPECT_STREQ(small, "echo ");
    EXPECT_EQ(swd_shell_quote(small, sizeof small, "a"), 0);
    EXPECT_STREQ(small, "echo 'a'");
}

TEST_F(Shell, FakeToolFromTheSimRootComesFirst) {
    root.write("/bin/lspci", "#!/bin/sh\necho \"fake lspci $* in $SWD_SIM_ROOT\"\nexit 3\n", 0755);
    char out[256];
    EXPECT_EQ(swd_shell_run("lspci -n", out, sizeof out), 3);
    EXPECT_EQ(std::string(out), "fake lspci -n in " + root.dir() + "\n");
    // The observer sees the command as the caller wrote it, without anything added for the tool
    // lookup.
    ASSERT_EQ(seen.cmds.size(), 1u);
    EXPECT_EQ(seen.cmds[0], "lspci -n");

    FILE *f = swd_popen("lspci", "r");
    ASSERT_NE(f, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    // Two spaces, because $* is empty when no arguments are given.
    EXPECT_EQ(std::string(line), "fake lspci  in " + root.dir() + "\n");
    int st = swd_pclose(f);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);

    st = swd_system("lspci >/dev/null");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
}

// A program run by swd_exec gets its words as they are: no shell reads them.
TEST_F(Shell, ExecPassesWordsUntouchedAndFindsTheSimTool) {
    // The brackets make word boundaries and empty words visible in the recorded file.
    root.write("/bin/recorder", "#!/bin/sh\nfor w in \"$@\"; do printf '[%s]' \"$w\"; done > \"$SWD_SIM_ROOT/args\"\nexit 4\n",
               0755);
    const std::string marker = root.host("/pwned");
    const std::string hostile = "; touch " + marker + " $(touch " + marker + ")";
    const char *argv[] = {"recorder", "0x18000050", "4", hostile.c_str(), "", nullptr};
    EXPECT_EQ(swd_exec(argv), 4);
    char out[256];
    EXPECT_EQ(swd_shell_run(("cat " + root.host("/args")).c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), "[0x18000050][4][" + hostile + "][]");
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0);
    // The cat that reads the file back is observed too, which makes two.
    ASSERT_EQ(seen.cmds.size(), 2u);
    // The words are reported joined by spaces, so the empty last word leaves a trailing space.
    EXPECT_EQ(seen.cmds[0], "recorder 0x18000050 4 " + hostile + " ");
    const char *missing[] = {"no_such_tool_here", nullptr};
    errno = 0;
    EXPECT_EQ(swd_exec(missing), -1);
    EXPECT_EQ(errno, ENOENT);
    const char *empty[] = {nullptr};
    EXPECT_EQ(swd_exec(empty), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Shell, OutputIsCutToTheBufferAndTheCommandStillFinishes) {
    char out[4];
    // Three characters and the terminator fill the buffer. The rest must still be drained: 100000
    // bytes exceed the default Linux pipe capacity, so an unread pipe would block the command
    // before its exit 7.
    EXPECT_EQ(swd_shell_run("head -c 100000 /dev/zero | tr '\\0' y; exit 7", out, sizeof out), 7);
    EXPECT_STREQ(out, "yyy");
    errno = 0;
    // The shell kills itself, so there is no exit code to return and the call reports -1 with
    // ECANCELED.
    EXPECT_EQ(swd_shell_run("kill -9 $$", out, sizeof out), -1);
    EXPECT_EQ(errno, ECANCELED);
}

TEST_F(Shell, WritePipeFeedsTheCommand) {
    std::string dst = root.host("/copy");
    std::string cmd = "cat > ";
    char buf[256] = "";
    ASSERT_EQ(swd_shell_quote(buf, sizeof buf, dst.c_str()), 0);
    cmd += buf;
    FILE *f = swd_popen(cmd.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("fed\n", f);
    // Closing waits for cat to end, so the file is complete before it is read back.
    EXPECT_EQ(swd_pclose(f), 0);
    char out[16];
    EXPECT_EQ(swd_shell_run(("cat " + std::string(buf)).c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "fed\n");
    EXPECT_EQ(swd_pclose(f), -1);  // already closed: no double wait
    EXPECT_EQ(swd_popen("true", "rw"), nullptr);
}

#ifdef SWD_TARGET_SIM
// Uses no fixture, so no temporary root is set up. The command is one that hosts normally have, so
// ENOENT points to the absent root and not to a missing program.
TEST(ShellNoRoot, SimRefusesToRunHostTools) {
    ScopedRoot none(nullptr);
    errno = 0;
    EXPECT_EQ(swd_system("true"), -1);
    EXPECT_EQ(errno, ENOENT);
    const char *argv[] = {"true", nullptr};
    errno = 0;
    EXPECT_EQ(swd_exec(argv), -1);
    EXPECT_EQ(errno, ENOENT);
}
#endif

}  // namespace
