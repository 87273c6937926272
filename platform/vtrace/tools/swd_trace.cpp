// swd_trace: prints the trace rings of running or exited processes from the run directory.
#include "ring_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

using namespace vtrace;

namespace {

// The follow loop polls this flag. A signal handler may portably store only to a volatile
// sig_atomic_t, so on_signal sets it and leaves all other work to the loop.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void usage(FILE *f) {
    fprintf(f,
            "usage: swd_trace NAME            print a ring (NAME: ring, process.ring or a ring file path)\n"
            "       swd_trace --follow NAME   print a ring, then its new lines until interrupted\n"
            "       swd_trace --list          list the rings of the run directory\n"
            "       swd_trace --enable NAME | --disable NAME\n"
            "                                 switch writing into a ring whose process allows it\n"
            "       swd_trace --help | -h\n"
            "The run directory is $SWD_RUN_DIR, else $SWD_SIM_ROOT/run (on the hardware target else /run/slotwarden).\n"
            "Exit status: 0 done, 1 failed (reason on standard error), 2 bad command line.\n");
}

int fail(const std::string &msg) {
    fprintf(stderr, "swd_trace: %s\n", msg.c_str());
    return 1;
}

// A name with a slash is used as a path unchanged, without the run directory check or the ring
// search. For other names the && keeps find_ring from searching a directory that failed its check.
bool resolve(const std::string &name, std::string *path, std::string *why) {
    if (name.find('/') != std::string::npos) {
        *path = name;
        return true;
    }
    const std::string dir = run_dir();
    return check_run_dir(dir, why) == 0 && find_ring(dir, name, nullptr, path, why) == 0;
}

// The explicit length keeps any NUL bytes in the text, and the flush makes followed lines appear
// at once when stdout is a pipe.
void write_all(const std::string &text) {
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

// Signal 0 only probes for existence; EPERM means the process exists but may not be signalled by
// this user. Zero and negative values are excluded because kill would address process groups with
// them.
bool process_alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

int cmd_print(const std::string &name, bool follow) {
    std::string path, why;
    if (!resolve(name, &path, &why)) return fail(why);
    RingSnapshot snap;
    if (load_ring(path, 0, &snap, &why) != 0) return fail(why);
    write_all(snap.text);
    if (!follow) return 0;

    struct sigaction sa{};
    // The handlers go in after the first print, so an interrupt before this point still ends the
    // process by default.
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Each load starts where the previous one ended: if the first snapshot ends at 500, the next
    // call passes 500, and its own end replaces that.
    uint64_t pos = snap.end;
    while (!g_stop) {
        timespec nap{0, 100 * 1000 * 1000};
        nanosleep(&nap, nullptr);
        // A signal cuts nanosleep short, so this second test leaves without another load.
        if (g_stop) break;
        if (load_ring(path, pos, &snap, &why) != 0) return fail(why);
        if (snap.lost) fprintf(stderr, "swd_trace: %llu bytes were overwritten before they could be read\n",
                               static_cast<unsigned long long>(snap.lost));
        write_all(snap.text);
        pos = snap.end;
    }
    return 0;
}

// A ring that cannot be loaded is reported and skipped while the rest are still listed. With one
// bad ring out of three, two rows are printed and the result is 1.
int cmd_list() {
    const std::string dir = run_dir();
    std::string bad;
    if (check_run_dir(dir, &bad) != 0) return fail(bad);
    int rc = 0;
    printf("%-24s %-20s %8s %10s %8s %s\n", "NAME", "PROCESS", "PID", "SIZE", "LINES", "STATE");
    for (const std::string &f : ring_files(dir)) {
        RingSnapshot snap;
        std::string why;
        if (load_ring(f, 0, &snap, &why) != 0) {
            rc = fail(why);
            continue;
        }
        size_t lines = 0;
        // Adds 1 per newline, so a last line without one is not counted: "a\nb" gives 1.
        for (char c : snap.text) lines += c == '\n';
        const RingHeader &h = snap.hdr;
        printf("%-24s %-20s %8d %10u %8zu %s\n", h.name, h.process, h.pid, h.size, lines,
               process_alive(h.pid) ? "running" : "exited");
    }
    fflush(stdout);
    return rc;
}

int cmd_enable(const std::string &name, bool on) {
    std::string path, why;
    if (!resolve(name, &path, &why)) return fail(why);
    RingHeader h{};
    if (load_header(path, &h, &why) != 0) return fail(why);
    if (!h.configurable) return fail("ring '" + name + "' does not accept run-time configuration");
    int fd = open_ring_fd(path, O_WRONLY, &why);
    if (fd < 0) return fail(why);
    // The header was read through an earlier open of the path, so the size is compared again on
    // the descriptor that will be written. A 64-byte header with a 4096-byte ring needs exactly
    // 4160 bytes; widening to 64 bits keeps the sum from wrapping.
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != uint64_t{h.hdr_size} + h.size) {
        close(fd);
        return fail(path + ": changed while it was looked at");
    }
    uint32_t v = on ? 1 : 0;
    // Writes just the four bytes at the enabled field, leaving the other header fields and the
    // ring text alone. A short write counts as failure.
    ssize_t w = pwrite(fd, &v, sizeof v, offsetof(RingHeader, enabled));
    close(fd);
    if (w != static_cast<ssize_t>(sizeof v)) return fail(path + ": write failed");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    try {
        if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
            usage(stdout);
            return 0;
        }
        if (argc == 2 && !strcmp(argv[1], "--list")) return cmd_list();
        if (argc == 3 && !strcmp(argv[1], "--follow")) return cmd_print(argv[2], true);
        if (argc == 3 && (!strcmp(argv[1], "--enable") || !strcmp(argv[1], "--disable")))
            return cmd_enable(argv[2], !strcmp(argv[1], "--enable"));
        // An option with the wrong number of arguments, such as --follow alone, starts with a dash
        // and so falls through to the usage text and status 2.
        if (argc == 2 && argv[1][0] != '-') return cmd_print(argv[1], false);
        usage(stderr);
        return 2;
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}
