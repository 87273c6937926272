// The programs as a new user meets them: help on standard output with 0, a bad command line on
// standard error with 2.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Program {
    std::string name, path;
};

std::vector<Program> programs() {
    std::vector<Program> out;
    std::stringstream list(SWD_PROGRAMS);
    std::string item;
    while (std::getline(list, item, ',')) {
        auto eq = item.find('=');
        if (eq != std::string::npos) out.push_back({item.substr(0, eq), item.substr(eq + 1)});
    }
    return out;
}

struct Ran {
    int rc;
    std::string out, err;
};

Ran run(const std::string &cmd) {
    char tmpl[] = "/tmp/swd_cli_XXXXXX";
    const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    int st = std::system((cmd + " </dev/null >" + dir + "/o 2>" + dir + "/e").c_str());
    auto slurp = [](const std::string &p) {
        std::ifstream f(p);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    Ran r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(dir + "/o"), slurp(dir + "/e")};
    (void)!std::system(("rm -rf " + dir).c_str());
    return r;
}

TEST(Programs, HelpAndBadCommandLines) {
    const auto progs = programs();
    ASSERT_FALSE(progs.empty());
    for (const Program &p : progs) {
        SCOPED_TRACE(p.name);
        for (const char *h : {" --help", " -h"}) {
            Ran r = run(p.path + h);
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.out.rfind("usage: " + p.name, 0), 0u) << r.out;
            EXPECT_EQ(r.err, "");
        }
        Ran r = run(p.path + " --no-such-option");
        EXPECT_EQ(r.rc, 2);
        EXPECT_EQ(r.out, "");
        // The usage, or the reason and where the help is (swd_sim, whose usage is long).
        EXPECT_TRUE(r.err.find("usage: " + p.name) != std::string::npos ||
                    r.err.find("see " + p.name + " --help") != std::string::npos)
            << r.err;
    }
}

} // namespace
