/*
 * Builds a throwaway simulated chassis for each test and points the process environment at one of
 * its card directories, which a child started by run_child inherits. The readers then look at the
 * files under that card's directory, so they follow the latest use_card call and are meaningful
 * once the child has been waited for. in_order checks such text for a sequence of messages.
 */
#include "daemon_fixture.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

void DaemonChassis::SetUp() {
    char tmpl[] = "/tmp/swd_daemon_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = std::string(tmpl) + "/chassis";
    std::string cmd = std::string(SWD_SIM_TOOL) + " create " + root_ + " --scenario modular >/dev/null";
    ASSERT_EQ(0, system(cmd.c_str()));
    setenv("SWD_HAL_DIR", SWD_TEST_HAL_DIR, 1);
    setenv("SWD_SIM_MODEL_LIBS", SWD_SIM_MODEL_LIB, 1);
    setenv("SWD_CLOCK_SCALE", "0", 1);
    unsetenv("SWD_TEST_HAL");
    // Comes last because it derives the card's paths from root_; a test can call it again for
    // another slot.
    use_card(27);
}

void DaemonChassis::TearDown() {
    // root_ ends in "/chassis"; cutting at the last slash gives the mkdtemp directory, so that
    // goes too.
    std::string top = root_.substr(0, root_.rfind('/'));
    (void)!system(("rm -rf '" + top + "'").c_str());
}

void DaemonChassis::use_card(int slot) {
    card_ = root_ + "/slot" + std::to_string(slot);
    setenv("SWD_SIM_ROOT", card_.c_str(), 1);
    setenv("SWD_RUN_DIR", (card_ + "/run").c_str(), 1);
    setenv("SWD_SYSLOG_FILE", (card_ + "/syslog").c_str(), 1);
}

int DaemonChassis::run_child(const std::function<void()> &fn) {
    // Empties the stdio buffers before fork(), so that the child does not inherit pending text and
    // print it a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        // _exit() skips the test program's exit handlers and static destructors, which belong to
        // the parent. A fn that returns gives status 0.
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

static std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string DaemonChassis::trace(const char *ring) const {
    // Dumps are snapshots; the ring file holds everything the process wrote. Its text is what
    // swd_trace prints: read it through the tool's library in the tests that link it, else raw.
    std::string path = card_ + "/run/slotwarden." + ring + ".ring";
    return read_file(path);
}

std::string DaemonChassis::main_trace() const { return trace("swd_main"); }

std::string DaemonChassis::syslog() const { return read_file(card_ + "/syslog"); }

int DaemonChassis::dump_count() const {
    int n = 0;
    if (DIR *d = opendir((card_ + "/run").c_str())) {
        while (dirent *e = readdir(d)) {
            // The length test keeps compare() in range and leaves out a file named just ".dump".
            std::string name = e->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".dump") == 0) n++;
        }
        closedir(d);
    }
    return n;
}

::testing::AssertionResult in_order(const std::string &text, std::initializer_list<const char *> needles) {
    size_t pos = 0;
    for (const char *n : needles) {
        size_t at = text.find(n, pos);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << n << "\" not found after offset " << pos << " in:\n" << text;
        // Searching on from one past the match start means that a needle listed twice needs two
        // occurrences, though matches may overlap.
        pos = at + 1;
    }
    return ::testing::AssertionSuccess();
}
