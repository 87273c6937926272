// iofpga_wdog_test_tool: sets, kicks, disables or fires the I/O FPGA watchdog, or shows its state.
// Only the first option acts, so a script's stray extra option cannot change the watchdog twice.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iofpga_wdog.h"

namespace {

// Turns one command-line option into one call of the watchdog library and maps its result to a
// message and an exit status, 0 for success and 1 for failure. main looks for --help first, then
// starts the library, then reads a single option with getopt. A library that fails to start is
// reported but does not end the run: the chosen operation is still tried and prints its own error.
// Setting, disabling and firing share the setup call and differ only in the count passed.
constexpr int kMinTimeoutS = 2, kMaxTimeoutS = 508;
// Special counts for the setup call. The range of -s, 2 to 508 seconds, halves to 1 to 254, so a
// timeout cannot turn into either of them.
constexpr uint32_t kDisable = 255, kExpireNow = 0;

void usage(FILE *f, const char *prog) {
    std::fprintf(f, "\nIOFPGA Watchdog Library Test Tool - v0.1.0 (18-Dec-2026)\n");
    std::fprintf(f,
                 "\nUSAGE: %s -h | -s <timeout> | -k | -d | -t | -g \n\n"
                 "\t-h: print this help or help for a specific command\n"
                 "\t-s: set watchdog timeout value in seconds (2 ~ %d seconds)\n"
                 "\t-k: kick the watchdog\n"
                 "\t-d: disable watchdog\n"
                 "\t-t: trigger watchdog timeout now\n"
                 "\t-g: get current watchdog state\n",
                 prog, kMaxTimeoutS);
    std::fprintf(f, "\n");
}

int bad_usage(const char *prog) {
    usage(stderr, prog);
    return 1;
}

// The whole argument as a decimal number; false for a sign-less empty, trailing text or overflow.
bool parse_seconds(const char *text, long *out) {
    char *end = nullptr;
    // strtol signals overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // For "12abc" end stops at the 'a'; with no digits it stays at text. A sign is accepted, so
    // "-5" passes here and is refused by the range check in main.
    if (errno || end == text || *end) return false;
    *out = v;
    return true;
}

// rc has to be an errno value, since strerror turns it into the reason.
int report(int rc, const char *ok, const char *what) {
    if (rc == 0) {
        std::printf("%s\n", ok);
        return 0;
    }
    std::fprintf(stderr, "ERROR: failed to %s: %s\n", what, std::strerror(rc));
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    const char *prog = argv[0];
    // getopt knows no long options here, so --help is searched for by hand, anywhere on the line.
    // Doing it before the library starts lets help work without an I/O FPGA.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0) {
            usage(stdout, prog);
            return 0;
        }

    char text[256] = "";
    if (swd_iofpga_wdog_lib_init(text, sizeof text) != 0)
        std::fprintf(stderr, "ERROR: Failed to initialize IOFPGA watchdog library: %s\n", text);

    // Together with the leading ':' below this silences getopt's own messages and makes a missing
    // value return ':' and not '?', so the two errors can be told apart.
    opterr = 0;
    int opt = getopt(argc, argv, ":hs:kdtg");
    // No option was found. A leftover word is an error, but an empty command line ends with status
    // 0 after starting the library.
    if (opt == -1) {
        if (optind < argc) {
            std::fprintf(stderr, "ERROR: unexpected argument '%s'\n", argv[optind]);
            return bad_usage(prog);
        }
        return 0;
    }
    switch (opt) {
    case 'h': usage(stdout, prog); return 0;
    case 's': {
        long s = 0;
        if (!parse_seconds(optarg, &s)) {
            std::fprintf(stderr, "ERROR: invalid timeout value '%s'\n", optarg);
            return 1;
        }
        if (s < kMinTimeoutS || s > kMaxTimeoutS) {
            std::fprintf(stderr, "ERROR: invalid timeout value of %ld seconds\n", s);
            return 1;
        }
        // The count is half the seconds, rounded down: 3 gives 1, the same as 2.
        return report(swd_iofpga_wdog_setup(static_cast<uint32_t>(s / 2)), "Watchdog successfully configured", "setup watchdog");
    }
    case 'k': return report(swd_iofpga_wdog_kick(), "Watchdog successfully kicked", "kick watchdog");
    case 'd': return report(swd_iofpga_wdog_setup(kDisable), "Watchdog successfully disabled", "disable watchdog");
    case 't': return report(swd_iofpga_wdog_setup(kExpireNow), "Watchdog successfully triggered", "trigger watchdog");
    case 'g': {
        int state = 0;
        int rc = swd_iofpga_get_wdog_state(&state);
        // rc is non-zero here, so report never prints the empty success text.
        if (rc != 0) return report(rc, "", "get watchdog state");
        std::printf("Watchdog state: %s\n", swd_iofpga_get_wdog_state_str(state));
        return 0;
    }
    case ':':
        std::fprintf(stderr, "ERROR: option '-%c' needs a value\n", optopt);
        return bad_usage(prog);
    default:
        std::fprintf(stderr, "Sorry, unrecognized option '%c'\n", optopt);
        return bad_usage(prog);
    }
}
