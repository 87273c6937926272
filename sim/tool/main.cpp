// swd_sim: makes, shows and runs simulated chassis; under the names lspci, setpci, mknod and ssh it
// is the fake tool of a card view.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "launcher.h"
#include "simtool.h"

namespace {

void usage(FILE *f) {
    std::fprintf(f,
                 "usage: swd_sim create ROOT --scenario NAME       make a chassis in ROOT (scenarios: %s)\n"
                 "       swd_sim create ROOT --scenario-file PATH  make a chassis from a scenario file\n"
                 "       swd_sim show ROOT                         print the chassis (needs read access only)\n"
                 "       swd_sim run ROOT [OPTION...] [-- DAEMON-ARG...]\n"
                 "                                                 run the chassis: directory daemon, chassis\n"
                 "                                                 clock and one daemon per card, until SIGINT/SIGTERM\n"
                 "       swd_sim insert ROOT SLOT | remove ROOT SLOT\n"
                 "                                                 insert or remove the card of SLOT\n"
                 "       swd_sim --help | -h\n"
                 "options of run (defaults in brackets; BIN is the folder of this program):\n"
                 "  --daemon PATH    card daemon [$SWD_DAEMON, else BIN/slotwarden]\n"
                 "  --dsd PATH       directory daemon [$SWD_DSD, else BIN/swd_dsd]\n"
                 "  --hal-dir DIR    HAL builds: DIR/libslotwarden_hal_FAMILY.so, else DIR/libslotwarden_hal.so\n"
                 "                   [$SWD_HAL_BUILDS, else BIN/../lib/hal, else the test build in BIN/../lib/hal_test]\n"
                 "  --vft-dir DIR    I/O FPGA table builds: DIR/iofpga_vft_FAMILY/libiofpga_vft.so\n"
                 "                   [$SWD_VFT_BUILDS, else BIN/../lib]\n"
                 "  --model-lib PATH register models [$SWD_SIM_MODEL_LIBS, else the one this program uses]\n"
                 "each card runs with SWD_SIM_ROOT=ROOT/slotN, SWD_HAL_DIR and LD_LIBRARY_PATH=ROOT/slotN/lib\n"
                 "(libiofpga_vft.so, libslotwarden_hal.so), SWD_NODE_ADDR=127.0.0.<N+2>, SWD_DS_SOCKET,\n"
                 "SWD_SYSLOG_FILE=ROOT/slotN/run/syslog.log; its output goes to ROOT/slotN/run/slotwarden.log\n"
                 "exit status: 0 done, 1 failed (run: a card's daemon failed), 2 bad command line\n",
                 swd_sim::scenario_list().c_str());
}

int bad_usage(const char *why = nullptr) {
    if (why) std::fprintf(stderr, "swd_sim: %s\n", why);
    usage(stderr);
    return 2;
}

int fail(const std::string &why) {
    std::fprintf(stderr, "swd_sim: %s\n", why.c_str());
    return 1;
}

std::string self_path() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return buf;
}

int create(const std::vector<std::string> &a) {
    if (a.size() != 5) return bad_usage("create takes ROOT and --scenario NAME or --scenario-file PATH");
    std::string path, err, text;
    if (a[3] == "--scenario") {
        if (!swd_sim::scenario_path(a[4], path, err)) return fail(err);
    } else if (a[3] == "--scenario-file") {
        path = a[4];
    } else {
        return bad_usage(("unknown option '" + a[3] + "'").c_str());
    }
    if (!swd_sim::read_scenario_file(path, text, err)) return fail(err);
    swd_sim::Scenario sc;
    if (!swd_sim::parse_scenario(text, sc, err)) return fail(path + ": " + err);
    std::string tool = self_path();
    if (tool.empty()) return fail("cannot find own program (/proc/self/exe)");
    if (!swd_sim::create_chassis(a[2], sc, tool, err)) return fail(err);
    std::printf("chassis '%s' created in %s\n", sc.name.c_str(), a[2].c_str());
    return 0;
}

int run(const std::vector<std::string> &a) {
    if (a.size() < 3) return bad_usage("run takes ROOT");
    swd_sim::RunOptions o;
    o.root = a[2];
    o.self = self_path();
    for (size_t i = 3; i < a.size(); ++i) {
        const std::string &k = a[i];
        if (k == "--") {
            o.daemon_args.assign(a.begin() + static_cast<long>(i) + 1, a.end());
            break;
        }
        std::string *dst = k == "--daemon" ? &o.daemon : k == "--dsd" ? &o.dsd : k == "--hal-dir" ? &o.hal_dir
                         : k == "--vft-dir" ? &o.vft_dir : k == "--model-lib" ? &o.model_lib : nullptr;
        if (!dst) return bad_usage(("unknown option '" + k + "'").c_str());
        if (i + 1 >= a.size()) return bad_usage((k + " needs a value").c_str());
        *dst = a[++i];
    }
    std::string err;
    int rc = swd_sim::run_chassis(o, err);
    if (!err.empty()) std::fprintf(stderr, "swd_sim: %s\n", err.c_str());
    return rc;
}

int presence(const std::vector<std::string> &a, bool insert) {
    if (a.size() != 4) return bad_usage(insert ? "insert takes ROOT and SLOT" : "remove takes ROOT and SLOT");
    char *end = nullptr;
    unsigned long slot = std::strtoul(a[3].c_str(), &end, 10);
    if (a[3].empty() || *end || a[3][0] == '-' || slot > 31) return bad_usage(("slot '" + a[3] + "' is not 0..31").c_str());
    std::string out, err;
    if (!swd_sim::set_presence(a[2], static_cast<uint32_t>(slot), insert, out, err)) return fail(err);
    std::fputs(out.c_str(), stdout);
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
    try {
        if (a.size() == 2 && (a[1] == "--help" || a[1] == "-h")) {
            usage(stdout);
            return 0;
        }
        if (a.size() < 2) return bad_usage();
        const std::string &cmd = a[1];
        if (cmd == "create") return create(a);
        if (cmd == "run") return run(a);
        if (cmd == "insert" || cmd == "remove") return presence(a, cmd == "insert");
        if (cmd == "show") {
            if (a.size() != 3) return bad_usage("show takes ROOT");
            std::string err;
            if (!swd_sim::show_chassis(a[2], out, err)) return fail(err);
            std::fputs(out.c_str(), stdout);
            return 0;
        }
        return bad_usage(("unknown command '" + cmd + "'").c_str());
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}
