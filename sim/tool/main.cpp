// swd_sim: makes, shows and runs simulated chassis; under the names lspci, setpci, mknod, ssh and
// pcimemwrite it is the fake tool of a card view.
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "launcher.h"
#include "simtool.h"
#include "mts.h"
#include "swd_seams.h"
#include "swd_sim_lcfc.h"
#include "swd_sim_model.h"
#include "swd_sim_sensor.h"

namespace {

// Turns a command line into one action on a simulated chassis, or answers as a fake system tool
// when the program was started under that tool's name. main looks at the program name first, then
// at the second word, and hands the full word list to a handler, so a[1] is the command and a[2]
// is ROOT. Handlers check their own words, leave the work to the swd_sim functions and print the
// outcome. Their return value is the exit status: bad_usage gives 2, fail gives 1, and run passes
// on what run_chassis returned.
void usage(FILE *f) {
    // The whole text is one printf format whose only conversion is the scenario list near its top.
    // A literal percent sign added to the help would have to be doubled.
    std::fprintf(f,
                 "usage: swd_sim create ROOT --scenario NAME       make a chassis in ROOT (scenarios: %s)\n"
                 "       swd_sim create ROOT --scenario-file PATH  make a chassis from a scenario file\n"
                 "       swd_sim show ROOT                         print the chassis (needs read access only)\n"
                 "       swd_sim status ROOT                       each card's state as the master records it\n"
                 "       swd_sim wait ROOT SLOT|all STATE [--timeout S]\n"
                 "                                                 wait until the card (all: every present card but\n"
                 "                                                 the master's own) is in STATE at the master;\n"
                 "                                                 exit 0 when reached, 1 after S seconds [60]\n"
                 "       swd_sim run ROOT [OPTION...] [-- DAEMON-ARG...]\n"
                 "                                                 run the chassis: directory daemon, chassis\n"
                 "                                                 clock and one daemon per card, until SIGINT/SIGTERM\n"
                 "       swd_sim insert ROOT SLOT | remove ROOT SLOT\n"
                 "                                                 insert or remove the card of SLOT\n"
                 "       swd_sim fault ROOT SLOT irq UIO-NAME BITS [OFF=BITS...]\n"
                 "       swd_sim fault ROOT SLOT reg UIO-NAME OFF=VALUE...\n"
                 "                                                 latch BITS in the interrupt source register of\n"
                 "                                                 the card's UIO device and signal one interrupt\n"
                 "       swd_sim fault ROOT SLOT mts SAP HEX\n"
                 "                                                 deliver the payload HEX to the MTS service access\n"
                 "                                                 point SAP of the card's processes\n"
                 "       swd_sim fault ROOT SLOT lcfc KEY VALUE\n"
                 "       swd_sim fault ROOT SLOT sensor CLASS.INDEX[.SUB] VALUE\n"
                 "                                                 line or fabric card: host_event N, board_status V,\n"
                 "                                                 pd2_error CODE, cpu_error BITS, ejector open|close\n"
                 "       swd_sim fault ROOT SLOT psu N remove|insert|ok=0|ok=1|0xNN=VALUE...\n"
                 "                                                 take power supply N out or put it back, drop or\n"
                 "                                                 restore its OK bits, change its readings\n"
                 "       swd_sim fault ROOT SLOT i2c INST CTRL ADDR KEY=VALUE\n"
                 "                                                 change a setting of the device at ADDR on the bus\n"
                 "                                                 master CTRL of I/O FPGA instance INST (a sensor\n"
                 "                                                 chip's chN.t, chN.v, chN.i)\n"
                 "       swd_sim --help | -h\n"
                 "options of run (defaults in brackets; BIN is the folder of this program):\n"
                 "  --daemon PATH    card daemon [$SWD_DAEMON, else BIN/slotwarden]\n"
                 "  --dsd PATH       directory daemon [$SWD_DSD, else BIN/swd_dsd]\n"
                 "  --hal-dir DIR    HAL builds: DIR/libslotwarden_hal_BUILD.so by card kind, else\n"
                 "                   DIR/libslotwarden_hal_FAMILY.so, else DIR/libslotwarden_hal.so, else the test\n"
                 "                   build BIN/../lib/hal_test/libslotwarden_hal.so [$SWD_HAL_BUILDS, else BIN/../lib/hal]\n"
                 "  --vft-dir DIR    I/O FPGA table builds: DIR/iofpga_vft_FAMILY/libiofpga_vft.so\n"
                 "                   [$SWD_VFT_BUILDS, else BIN/../lib]\n"
                 "  --model-lib PATH register models [$SWD_SIM_MODEL_LIBS, else the one this program uses]\n"
                 "  --arm-build DIR  32-bit ARM build whose daemon, libraries and register models the system\n"
                 "                   controller cards run [$SWD_ARM_BUILD, else BIN/../../build-arm; without it\n"
                 "                   they run the daemon of the other cards]\n"
                 "  --qemu PATH      emulator of the ARM daemon [$SWD_QEMU_ARM, else qemu-arm in PATH],\n"
                 "                   with -L $SWD_QEMU_ARM_ROOT [/]\n"
                 "  --clock-scale N  the chassis clock (POST scripts) and every card's clock (SWD_CLOCK_SCALE) run\n"
                 "                   N times real time, N > 0 [real time]\n"
                 "  --reboot         a card reboots: a reset or power-off it takes stops its daemon (its processor),\n"
                 "                   which starts again once the card's POST script has played again (after a\n"
                 "                   power-off: once powered on); every daemon starts once its card's boot is done\n"
                 "each card runs with SWD_SIM_ROOT=ROOT/slotN, SWD_HAL_DIR and LD_LIBRARY_PATH=ROOT/slotN/lib\n"
                 "(libiofpga_vft.so, libslotwarden_hal.so), SWD_NODE_ADDR=127.0.0.<N+2>, SWD_DS_SOCKET,\n"
                 "SWD_SYSLOG_FILE=ROOT/slotN/run/syslog.log; its output goes to ROOT/slotN/run/slotwarden.log\n"
                 "a route processor also runs the PCIe link monitor (BIN/linkmonsys_pqx) against its node's AER event\n"
                 "server (BIN/swd_aer_server), which plays the records appended to ROOT/slotN/run/aer_events\n"
                 "exit status: 0 done, 1 failed (run: a card's daemon failed; wait: timed out), 2 bad command line\n",
                 swd_sim::scenario_list().c_str());
}

// Reports a command line that cannot be carried out and gives exit status 2, so a script can tell
// it from a failed action (1). Callers often pass the c_str() of a temporary string. That works
// because the text is printed before the call returns and the pointer is not kept.
int bad_usage(const char *why = nullptr) {
    std::fprintf(stderr, "swd_sim: %s; see swd_sim --help\n", why ? why : "no command given");
    return 2;
}

// Reports an action that was understood but did not succeed. Like bad_usage it returns the status,
// so a handler can print and leave in one return statement.
int fail(const std::string &why) {
    std::fprintf(stderr, "swd_sim: %s\n", why.c_str());
    return 1;
}

// Finds the running program through the kernel's link, not argv[0], which may be a bare name or a
// symbolic link. Returns an empty string on failure: create stops on that, while run passes it on
// in RunOptions.
std::string self_path() {
    char buf[PATH_MAX];
    // readlink does not end its result with a zero byte, so one byte of the buffer is held back
    // for it.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return buf;
}

int create(const std::vector<std::string> &a) {
    // The five words are program, create, ROOT, option and value. Exactly one scenario option is
    // therefore accepted, and it has to follow ROOT.
    if (a.size() != 5) return bad_usage("create takes ROOT and --scenario NAME or --scenario-file PATH");
    std::string path, err, text;
    // A scenario name is first resolved to a path, so from here on both options read and parse a
    // file in the same way.
    if (a[3] == "--scenario") {
        if (!swd_sim::scenario_path(a[4], path, err)) return fail(err);
    } else if (a[3] == "--scenario-file") {
        path = a[4];
    } else {
        return bad_usage(("unknown option '" + a[3] + "'").c_str());
    }
    // The scenario is read and parsed before create_chassis is called, so an unreadable or
    // malformed one is reported before the creation in ROOT starts. Parse errors get the path in
    // front, which shows a user of --scenario which file was meant.
    if (!swd_sim::read_scenario_file(path, text, err)) return fail(err);
    swd_sim::Scenario sc;
    if (!swd_sim::parse_scenario(text, sc, err)) return fail(path + ": " + err);
    std::string tool = self_path();
    if (tool.empty()) return fail("cannot find own program (/proc/self/exe)");
    if (!swd_sim::create_chassis(a[2], sc, tool, err)) return fail(err);
    std::printf("chassis '%s' created in %s\n", sc.name.c_str(), a[2].c_str());
    return 0;
}

// Fills RunOptions from the words after ROOT and blocks in run_chassis until the chassis stops.
// Paths not given stay empty and the clock scale stays 0, which is how run_chassis learns that its
// defaults apply.
int run(const std::vector<std::string> &a) {
    if (a.size() < 3) return bad_usage("run takes ROOT");
    swd_sim::RunOptions o;
    o.root = a[2];
    o.self = self_path();
    for (size_t i = 3; i < a.size(); ++i) {
        const std::string &k = a[i];
        if (k == "--") {
            // Everything after "--" goes to the daemons unread, even words that look like options
            // of run. With "--" as the last word the range is empty and no arguments are passed.
            o.daemon_args.assign(a.begin() + static_cast<long>(i) + 1, a.end());
            break;
        }
        if (k == "--reboot") {
            o.reboot = true;
            continue;
        }
        if (k == "--clock-scale") {
            if (i + 1 >= a.size()) return bad_usage("--clock-scale needs a value");
            // The increment consumes the value, so the loop does not look at it again as an
            // option.
            const std::string &v = a[++i];
            char *end = nullptr;
            errno = 0;
            const double scale = std::strtod(v.c_str(), &end);
            // strtod also accepts "inf" and "nan", which isfinite refuses. errno catches values
            // out of the range of double, and *end catches trailing text such as "10x". Zero is
            // refused because 0 in RunOptions stands for no scaling: "0.5" runs at half speed,
            // "10" ten times faster.
            if (v.empty() || errno || *end || !std::isfinite(scale) || scale <= 0 || scale > 1000)
                return bad_usage(("clock scale '" + v + "' is not a number above 0 and at most 1000").c_str());
            o.clock_scale = scale;
            continue;
        }
        // Each remaining option takes one path, so the option name only selects the member to
        // fill. A null pointer means an unknown option. The next word is taken as the value
        // whatever it looks like, and when an option is repeated the last one wins.
        std::string *dst = k == "--daemon" ? &o.daemon : k == "--dsd" ? &o.dsd : k == "--hal-dir" ? &o.hal_dir
                         : k == "--vft-dir" ? &o.vft_dir : k == "--model-lib" ? &o.model_lib
                         : k == "--arm-build" ? &o.arm_build : k == "--qemu" ? &o.qemu : nullptr;
        if (!dst) return bad_usage(("unknown option '" + k + "'").c_str());
        if (i + 1 >= a.size()) return bad_usage((k + " needs a value").c_str());
        *dst = a[++i];
    }
    std::string err;
    int rc = swd_sim::run_chassis(o, err);
    // The text is printed whenever there is one, but the exit status is taken from run_chassis
    // alone. A daemon failure reported during the run can give 1 with nothing left to print here.
    if (!err.empty()) std::fprintf(stderr, "swd_sim: %s\n", err.c_str());
    return rc;
}

// Serves both insert and remove, which differ only in the flag passed to set_presence and in the
// usage text.
int presence(const std::vector<std::string> &a, bool insert) {
    if (a.size() != 4) return bad_usage(insert ? "insert takes ROOT and SLOT" : "remove takes ROOT and SLOT");
    char *end = nullptr;
    // Slots are read in base 10, so "010" is slot 10, not 8. A number too large for the type comes
    // back as the largest unsigned long and fails the test against 31. The test for '-' is needed
    // because strtoul accepts a sign and wraps the value.
    unsigned long slot = std::strtoul(a[3].c_str(), &end, 10);
    if (a[3].empty() || *end || a[3][0] == '-' || slot > 31) return bad_usage(("slot '" + a[3] + "' is not 0..31").c_str());
    std::string out, err;
    if (!swd_sim::set_presence(a[2], static_cast<uint32_t>(slot), insert, out, err)) return fail(err);
    std::fputs(out.c_str(), stdout);
    return 0;
}

// Raises an interrupt of a card's UIO device: the bits are latched whether or not a process waits.
// Sends an MTS payload to every process of the card listening for the chassis (run/mts_*.sock).
int fault_mts(const std::string &view, const std::string &sap_word, const std::string &hex) {
    char *end = nullptr;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. The value is read into a
    // 64-bit type so that anything above 32 bits is seen and refused, not cut off.
    unsigned long long sap = std::strtoull(sap_word.c_str(), &end, 0);
    if (sap_word.empty() || *end || sap_word[0] == '-' || sap > 0xFFFFFFFFull)
        return bad_usage(("SAP '" + sap_word + "' is not a 32-bit number").c_str());
    // With the length even and every character a hex digit, the std::stoul calls below cannot
    // throw. An empty payload passes and sends the SAP alone.
    if (hex.size() % 2 || hex.size() / 2 > MTS_PAYLOAD_MAX || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return bad_usage("the payload is an even number of hex digits, at most 4096 bytes");
    // The datagram is the SAP in four bytes of host order, followed by the payload. On a
    // little-endian machine SAP 0x10 with "0aff" becomes 10 00 00 00 0a ff.
    std::vector<uint8_t> msg(4 + hex.size() / 2);
    const uint32_t s32 = static_cast<uint32_t>(sap);
    std::memcpy(msg.data(), &s32, 4);
    for (size_t i = 0; i < hex.size() / 2; i++) msg[4 + i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    int sent = 0;
    const std::string run = view + "/run";
    // A run folder that cannot be opened is treated like one without listeners: sent stays 0 and
    // the failure below is reported.
    if (DIR *d = ::opendir(run.c_str())) {
        while (dirent *e = ::readdir(d)) {
            std::string n = e->d_name;
            // Nine characters is the length of "mts_" plus ".sock". The length test has to come
            // before the suffix test: for a file named just "mts_", size() - 5 would wrap round
            // and compare would throw.
            if (n.compare(0, 4, "mts_") != 0 || n.size() < 9 || n.compare(n.size() - 5, 5, ".sock") != 0) continue;
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::string path = run + "/" + n;
            // The path needs room for its closing zero byte in sun_path, so one that fills the
            // array exactly is skipped as well.
            if (path.size() >= sizeof addr.sun_path) continue;
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            // Only a datagram accepted whole counts as delivered. A socket file left behind by a
            // process that has ended refuses it, so the count shows live listeners, not files.
            if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) ==
                ssize_t(msg.size()))
                sent++;
        }
        ::closedir(d);
    }
    ::close(fd);
    if (!sent) return fail("no process of " + view + " listens for MTS payloads");
    std::printf("MTS payload of %zu bytes for SAP %llu sent to %d process(es)\n", hex.size() / 2, sap, sent);
    return 0;
}

// OFF=VALUE words from a[from]: an aligned offset below 1 MiB, a 32-bit value (zero allowed when
// zero_ok). False with the bad word.
bool parse_words(const std::vector<std::string> &a, size_t from, bool zero_ok, std::vector<swd_sim_irq_source_t> &out,
                 std::string &bad) {
    // Splits each word at its first '=': "0x104=3" becomes offset 0x104, value 3, while "0x102=3"
    // is refused because 0x102 is not a multiple of 4. Parsing stops at the first bad word, and
    // out then still holds the words before it, so callers have to drop it on false.
    for (size_t i = from; i < a.size(); i++) {
        const size_t eq = a[i].find('=');
        char *e1 = nullptr, *e2 = nullptr;
        const std::string off_s = a[i].substr(0, eq), val_s = eq == std::string::npos ? "" : a[i].substr(eq + 1);
        unsigned long long off = std::strtoull(off_s.c_str(), &e1, 0), v = std::strtoull(val_s.c_str(), &e2, 0);
        // The tests for empty strings come before the looks at the first character. Without
        // zero_ok, a zero value is refused, and so is the main source register, whose bits are
        // given by the BITS argument of irq.
        if (eq == std::string::npos || off_s.empty() || val_s.empty() || *e1 || *e2 || off_s[0] == '-' || val_s[0] == '-' ||
            off > 0xFFFFF || off % 4 || (!zero_ok && (off == SWD_SIM_IRQ_SOURCE_REG || v == 0)) || v > 0xFFFFFFFFull) {
            bad = a[i];
            return false;
        }
        out.push_back({static_cast<uint32_t>(off), static_cast<uint32_t>(v)});
    }
    return true;
}

// `fault ROOT SLOT reg UIO-NAME OFF=VALUE...`: values stored in a UIO window, nothing raised.
int fault_reg(const std::vector<std::string> &a, unsigned long slot) {
    std::vector<swd_sim_irq_source_t> words;
    std::string bad;
    if (!parse_words(a, 6, true, words, bad))
        return bad_usage(("register '" + bad + "' is not OFF=VALUE (an aligned offset, a 32-bit value)").c_str());
    const std::string view = a[2] + "/slot" + std::to_string(slot);
    // The marker file tells a card view from any other folder, so a mistyped ROOT is reported as
    // such and not as a missing device.
    if (::access((view + "/" SWD_SIM_ROOT_MARKER).c_str(), F_OK) != 0) return fail(view + " is no card view");
    uint32_t n = 0;
    if (int rc = swd_sim_uio_find(view.c_str(), a[5].c_str(), &n))
        return fail("no UIO device named '" + a[5] + "' in " + view + ": " + std::strerror(rc));
    if (int rc = swd_sim_uio_set_regs(view.c_str(), n, words.data(), words.size()))
        return fail("/dev/uio" + std::to_string(n) + ": " + std::strerror(rc));
    std::printf("slot %lu %s (uio%u): %zu register(s) set\n", slot, a[5].c_str(), n, words.size());
    return 0;
}

// ROOT SLOT i2c INST CTRL ADDR KEY=VALUE: the device's next answer carries the new setting.
int fault_i2c(const std::vector<std::string> &a) {
    // v is written even when the check fails, so it may only be used after a true result. Overflow
    // yields the largest unsigned long, which is above each limit passed here.
    auto num = [](const std::string &t, unsigned long max, unsigned long &v) {
        char *e = nullptr;
        v = std::strtoul(t.c_str(), &e, 0);
        return !t.empty() && !*e && t[0] != '-' && v <= max;
    };
    unsigned long slot = 0, inst = 0, ctrl = 0, addr = 0;
    if (!num(a[3], 31, slot)) return bad_usage(("slot '" + a[3] + "' is not 0..31").c_str());
    // 0xFFC is the last aligned register below 0x1000, and 0x7F the highest 7-bit I2C address. For
    // example, CTRL 0x102 is in range but refused because it leaves 2 when divided by 4.
    if (!num(a[5], 3, inst) || !num(a[6], 0xFFC, ctrl) || ctrl % 4 || !num(a[7], 0x7F, addr))
        return bad_usage("i2c takes INST 0..3, an aligned CTRL register below 0x1000 and ADDR 0..0x7f");
    // The split is at the first '=', so a value may contain further ones. An empty key is refused
    // here, while an empty value is left for swd_sim_bus_set to judge.
    const size_t eq = a[8].find('=');
    if (eq == std::string::npos || eq == 0) return bad_usage(("'" + a[8] + "' is not KEY=VALUE").c_str());
    const std::string view = a[2] + "/slot" + std::to_string(slot);
    if (::access((view + "/" SWD_SIM_ROOT_MARKER).c_str(), F_OK) != 0) return fail(view + " is no card view");
    char why[256] = "";
    const int rc = swd_sim_bus_set(view.c_str(), uint32_t(inst), uint32_t(ctrl), uint32_t(addr), a[8].substr(0, eq).c_str(),
                                   a[8].substr(eq + 1).c_str(), why, sizeof why);
    // ENOENT gets its own message because the words were well formed but name no device. EINVAL
    // means the key or value was refused and counts as a bad command line; other codes are
    // failures.
    if (rc == ENOENT) return fail("no device at " + a[7] + " on the bus master " + a[6] + " of instance " + a[5] + " in " + view);
    if (rc == EINVAL) return bad_usage(why);
    if (rc) return fail(std::strerror(rc));
    std::printf("slot %lu i2c %lu 0x%lx 0x%02lx: %s\n", slot, inst, ctrl, addr, a[8].c_str());
    return 0;
}

// Picks the kind of fault by a[4] together with the number of words. A known kind with the wrong
// count matches no branch: "fault R 3 mts 0x10" has six words, falls through to the general check
// near the end and gets the summary of all forms.
int fault(const std::vector<std::string> &a) {
    if (a.size() == 7 && a[4] == "mts") {
        char *e = nullptr;
        unsigned long s = std::strtoul(a[3].c_str(), &e, 10);
        if (a[3].empty() || *e || a[3][0] == '-' || s > 31) return bad_usage(("slot '" + a[3] + "' is not 0..31").c_str());
        return fault_mts(a[2] + "/slot" + std::to_string(s), a[5], a[6]);
    }
    if (a.size() == 7 && a[4] == "lcfc") {
        char *e = nullptr;
        unsigned long s = std::strtoul(a[3].c_str(), &e, 10);
        if (a[3].empty() || *e || a[3][0] == '-' || s > 31) return bad_usage(("slot '" + a[3] + "' is not 0..31").c_str());
        // Starts as an empty string so that it can be printed even if the call leaves no text in
        // it.
        char why[256] = "";
        int rc = swd_sim_lcfc_fault((a[2] + "/slot" + std::to_string(s)).c_str(), a[5].c_str(), a[6].c_str(), why, sizeof why);
        if (rc == EINVAL) return bad_usage(why);
        if (rc) return fail(why);
        std::printf("slot %lu: %s %s\n", s, a[5].c_str(), a[6].c_str());
        return 0;
    }
    if (a.size() == 7 && a[4] == "sensor") {
        char *e = nullptr;
        unsigned long s = std::strtoul(a[3].c_str(), &e, 10);
        if (a[3].empty() || *e || a[3][0] == '-' || s > 31) return bad_usage(("slot '" + a[3] + "' is not 0..31").c_str());
        char why[256] = "";
        // The card controller reads the view's settings at every request: the card's next poll sees it.
        const std::string view = a[2] + "/slot" + std::to_string(s);
        int rc = swd_sim_sensor_set(view.c_str(), a[5].c_str(), a[6].c_str(), why, sizeof why);
        if (rc == EINVAL) return bad_usage(why);
        if (rc) return fail(why);
        std::printf("slot %lu: sensor %s = %s\n", s, a[5].c_str(), a[6].c_str());
        return 0;
    }
    if (a.size() >= 7 && a[4] == "psu") {
        char *e = nullptr;
        unsigned long s = std::strtoul(a[3].c_str(), &e, 10);
        if (a[3].empty() || *e || a[3][0] == '-' || s > 31) return bad_usage(("slot '" + a[3] + "' is not 0..31").c_str());
        unsigned long n = std::strtoul(a[5].c_str(), &e, 10);
        if (a[5].empty() || *e || a[5][0] == '-' || n > 15) return bad_usage(("power supply '" + a[5] + "' is not 0..15").c_str());
        const std::string view = a[2] + "/slot" + std::to_string(s);
        if (::access((view + "/" SWD_SIM_ROOT_MARKER).c_str(), F_OK) != 0) return fail(view + " is no card view");
        // Settings are applied and reported one at a time, in the order given. If the second of
        // "ok=0 BAD" is refused, the first stays in force, and its printed line shows how far the
        // command got.
        for (size_t i = 6; i < a.size(); ++i) {
            char why[256] = "";
            int rc = swd_sim_psu_set(view.c_str(), static_cast<uint32_t>(n), a[i].c_str(), why, sizeof why);
            if (rc == EINVAL) return bad_usage(why);
            if (rc) return fail(why);
            std::printf("slot %lu: power supply %lu %s\n", s, n, a[i].c_str());
        }
        return 0;
    }
    if (a.size() == 9 && a[4] == "i2c") return fault_i2c(a);
    // The length test comes first because a[4] may not exist. Seven words is the minimum for both
    // kinds left: irq then has its BITS and reg at least one OFF=VALUE.
    if (a.size() < 7 || (a[4] != "irq" && a[4] != "reg"))
        return bad_usage("fault takes ROOT SLOT irq UIO-NAME BITS [OFF=BITS...], ROOT SLOT reg UIO-NAME OFF=VALUE..., ROOT SLOT mts SAP HEX, ROOT SLOT lcfc KEY VALUE, "
                         "ROOT SLOT sensor CLASS.INDEX VALUE, ROOT SLOT psu N WHAT... or ROOT SLOT i2c INST CTRL ADDR KEY=VALUE");
    char *end = nullptr;
    unsigned long slot = std::strtoul(a[3].c_str(), &end, 10);
    if (a[3].empty() || *end || a[3][0] == '-' || slot > 31) return bad_usage(("slot '" + a[3] + "' is not 0..31").c_str());
    if (a[4] == "reg") return fault_reg(a, slot);
    // Zero is refused because it would latch nothing. A number beyond 64 bits becomes the largest
    // value and fails the 32-bit limit.
    unsigned long long bits = std::strtoull(a[6].c_str(), &end, 0);
    if (a[6].empty() || *end || a[6][0] == '-' || bits == 0 || bits > 0xFFFFFFFFull)
        return bad_usage(("bits '" + a[6] + "' are not a non-zero 32-bit number").c_str());
    const std::string view = a[2] + "/slot" + std::to_string(slot);
    if (::access((view + "/" SWD_SIM_ROOT_MARKER).c_str(), F_OK) != 0) return fail(view + " is no card view");
    // OFF=BITS: bits latched in the board's own source register at OFF before the top bits.
    std::vector<swd_sim_irq_source_t> src;
    std::string bad;
    // Extra sources start at a[7], after BITS. They are checked before the device is touched, so a
    // bad one raises no interrupt.
    if (!parse_words(a, 7, false, src, bad))
        return bad_usage(("source '" + bad + "' is not OFF=BITS (an aligned offset other than 0x100, non-zero 32-bit bits)").c_str());
    uint32_t n = 0, count = 0;
    if (int rc = swd_sim_uio_find(view.c_str(), a[5].c_str(), &n))
        return fail("no UIO device named '" + a[5] + "' in " + view + ": " + std::strerror(rc));
    int rc = swd_sim_raise_irq_sources(view.c_str(), n, static_cast<uint32_t>(bits), src.data(), src.size(), &count);
    if (rc == ERANGE) return fail("a source offset lies outside /dev/uio" + std::to_string(n));
    // EPIPE and EAGAIN are not failures here: the bits are latched even if no process waits or the
    // reader is behind. The command then still exits 0 and says so in its output line.
    if (rc != 0 && rc != EPIPE && rc != EAGAIN) return fail("/dev/uio" + std::to_string(n) + ": " + std::strerror(rc));
    std::printf("slot %lu %s (uio%u): bits 0x%llx latched, interrupt %u%s\n", slot, a[5].c_str(), n, bits, count,
                rc == EPIPE ? ", nobody waiting" : rc == EAGAIN ? ", reader behind" : "");
    return 0;
}

// Waits on the master's records: polled in real time, so that it works whatever the chassis clock.
int wait_state(const std::vector<std::string> &a) {
    if (a.size() != 5 && a.size() != 7) return bad_usage("wait takes ROOT, SLOT or all, STATE and [--timeout S]");
    const std::string &root = a[2], &which = a[3], &want = a[4];
    // -1 stands for "all", and the tests of slot below tell the two forms apart by its sign.
    long slot = -1;
    if (which != "all") {
        char *end = nullptr;
        slot = std::strtol(which.c_str(), &end, 10);
        if (which.empty() || *end || which[0] == '-' || slot > 31)
            return bad_usage(("slot '" + which + "' is neither 0..31 nor all").c_str());
    }
    // A word that cannot be a state name is refused at once. A misspelt name in upper case passes
    // and is waited for until the time-out.
    if (want.empty() || want.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos)
        return bad_usage(("'" + want + "' is no state name (upper case, as swd_sim status prints them)").c_str());
    double timeout_s = 60;
    if (a.size() == 7) {
        if (a[5] != "--timeout") return bad_usage(("unknown option '" + a[5] + "'").c_str());
        char *end = nullptr;
        errno = 0;
        timeout_s = std::strtod(a[6].c_str(), &end);
        // The limit of one day keeps the conversion to milliseconds small: 86400 s is 86,400,000
        // ms, which fits even a 32-bit long. Zero is allowed and means a single look.
        if (a[6].empty() || errno || *end || !std::isfinite(timeout_s) || timeout_s < 0 || timeout_s > 86400)
            return bad_usage(("time-out '" + a[6] + "' is not a number of seconds from 0 to 86400").c_str());
    }
    // The steady clock is used so that setting the system time neither shortens nor prolongs the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(timeout_s * 1000));
    std::string why;
    for (;;) {
        swd_sim::CardStates cs;
        std::string err;
        // Failing to read the records ends the wait at once; it is not tried again in the next
        // round.
        if (!swd_sim::card_states(root, cs, err)) return fail(err);
        // Both start from the best case and the loop corrects them. "all" needs no particular
        // card, so known is true at once, and with a master but no other present card the wait
        // succeeds straight away. Without a master done stays false, whatever states are recorded.
        bool known = slot < 0, done = cs.master >= 0;
        why.clear();
        for (const auto &c : cs.cards) {
            // With a slot given, only that card is looked at, even if it is the master's own. With
            // "all", absent cards and the master's card are passed over.
            if (slot >= 0 ? long(c.slot) != slot : (!c.present || int(c.slot) == cs.master)) continue;
            known = true;
            // A card whose state has the right name but is still marked transient does not count
            // yet, so the wait goes on until it has settled.
            if (c.state == want && !c.transient) continue;
            done = false;
            why += (why.empty() ? "" : ", ") + ("slot " + std::to_string(c.slot) + " is in " +
                                                 (c.state.empty() ? std::string("no state yet") : c.state));
        }
        // An unknown slot fails in the round that finds it missing, without using up the time-out.
        if (!known) return fail("slot " + which + " of " + root + " holds no card");
        // Replaces the list of cards, since their states cannot satisfy the wait while there is no
        // master.
        if (cs.master < 0) why = "no master: no route processor holds the mastership";
        if (done) {
            std::printf("%s: %s at the master (slot %d)\n", slot >= 0 ? ("slot " + which).c_str() : "every card", want.c_str(),
                        cs.master);
            return 0;
        }
        // The deadline is tested after the states, so they are read at least once even with a
        // time-out of 0. Because of the pause between rounds the wait can end about a tenth of a
        // second late.
        if (std::chrono::steady_clock::now() >= deadline) break;
        ::usleep(100 * 1000);
    }
    // The reason comes from the last round only, so it names the cards that were still holding
    // things up at the end.
    return fail(std::string(slot >= 0 ? "not" : "not every card") + " in " + want + " after " +
                (a.size() == 7 ? a[6] : std::string("60")) + " s: " + why);
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> a(argv, argv + argc);
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept:
    // both "ssh" and "/x/bin/ssh" give "ssh".
    std::string name = a.empty() ? "" : a[0].substr(a[0].find_last_of('/') + 1);
    std::string out;
    // Stays -1 unless one of the fake tools ran. A result of 0 or more is that tool's exit status
    // and ends the program before the words are read as swd_sim commands.
    int rc = -1;
    if (name == "lspci") rc = swd_sim::fake_lspci(a, out);
    else if (name == "setpci") rc = swd_sim::fake_setpci(a, out);
    else if (name == "mknod") rc = swd_sim::fake_mknod(a, out);
    else if (name == "ssh") rc = swd_sim::fake_ssh(a, out);
    else if (name == "pcimemwrite") rc = swd_sim::fake_pcimemwrite(a, out);
    if (rc >= 0) {
        // A fake tool returns its text and does not print it, so the stream can be chosen by its
        // status: standard output on success, standard error otherwise.
        std::fputs(out.c_str(), rc ? stderr : stdout);
        return rc;
    }
    // Turns an exception from a handler, such as a failed allocation, into a message and exit
    // status 1, where it would otherwise end the program abnormally.
    try {
        // Help that was asked for goes to standard output with status 0. A missing command is an
        // error: it gets one line on standard error and status 2.
        if (a.size() == 2 && (a[1] == "--help" || a[1] == "-h")) {
            usage(stdout);
            return 0;
        }
        if (a.size() < 2) return bad_usage();
        const std::string &cmd = a[1];
        if (cmd == "create") return create(a);
        if (cmd == "run") return run(a);
        if (cmd == "insert" || cmd == "remove") return presence(a, cmd == "insert");
        if (cmd == "fault") return fault(a);
        if (cmd == "show") {
            if (a.size() != 3) return bad_usage("show takes ROOT");
            std::string err;
            // The text is collected first and printed only on success, so a failure partway leaves
            // no half description on standard output. status works the same way.
            if (!swd_sim::show_chassis(a[2], out, err)) return fail(err);
            std::fputs(out.c_str(), stdout);
            return 0;
        }
        if (cmd == "status") {
            if (a.size() != 3) return bad_usage("status takes ROOT");
            std::string err;
            if (!swd_sim::status_chassis(a[2], out, err)) return fail(err);
            std::fputs(out.c_str(), stdout);
            return 0;
        }
        if (cmd == "wait") return wait_state(a);
        return bad_usage(("unknown command '" + cmd + "'").c_str());
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}
