// swd_sim: makes and shows simulated chassis; under the names lspci, setpci, mknod and ssh it is the
// fake tool of a card view.
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "simtool.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: swd_sim create ROOT --scenario NAME\n"
                 "       swd_sim create ROOT --scenario-file PATH\n"
                 "       swd_sim show ROOT\n");
    return 2;
}

std::string self_path() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return buf;
}

int create(const std::vector<std::string> &a) {
    if (a.size() != 5) return usage();
    std::string path, err;
    if (a[3] == "--scenario") {
        if (!swd_sim::scenario_path(a[4], path, err)) {
            std::fprintf(stderr, "swd_sim: %s\n", err.c_str());
            return 1;
        }
    } else if (a[3] == "--scenario-file") {
        path = a[4];
    } else {
        return usage();
    }
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    if (!f) {
        std::fprintf(stderr, "swd_sim: cannot read %s\n", path.c_str());
        return 1;
    }
    swd_sim::Scenario sc;
    if (!swd_sim::parse_scenario(text.str(), sc, err)) {
        std::fprintf(stderr, "swd_sim: %s: %s\n", path.c_str(), err.c_str());
        return 1;
    }
    std::string tool = self_path();
    if (tool.empty() || !swd_sim::create_chassis(a[2], sc, tool, err)) {
        std::fprintf(stderr, "swd_sim: %s\n", tool.empty() ? "cannot find own program" : err.c_str());
        return 1;
    }
    std::printf("chassis '%s' created in %s\n", sc.name.c_str(), a[2].c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> a(argv, argv + argc);
    std::string name = a.empty() ? "" : a[0].substr(a[0].find_last_of('/') + 1);
    std::string out;
    int rc = -1;
    if (name == "lspci") rc = swd_sim::fake_lspci(a, out);
    else if (name == "setpci") rc = swd_sim::fake_setpci(a, out);
    else if (name == "mknod") rc = swd_sim::fake_mknod(a, out);
    else if (name == "ssh") rc = swd_sim::fake_ssh(a, out);
    if (rc >= 0) {
        std::fputs(out.c_str(), rc ? stderr : stdout);
        return rc;
    }
    if (a.size() >= 2 && a[1] == "create") return create(a);
    if (a.size() == 3 && a[1] == "show") {
        std::string err;
        if (!swd_sim::show_chassis(a[2], out, err)) {
            std::fprintf(stderr, "swd_sim: %s\n", err.c_str());
            return 1;
        }
        std::fputs(out.c_str(), stdout);
        return 0;
    }
    return usage();
}
