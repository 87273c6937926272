// swd_fpd_drv: the FPD driver's side against a running card of a simulated chassis.
//   swd_fpd_drv ROOT SLOT COMMAND [ARG...]
// It sends one command to the driver stand-in inside the card's daemon (the command socket in the
// card's run directory) and prints the answer; exit 0 when the driver's call answered 0.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fpd_drv.h"

namespace {

// Joins the command words into one line, finds the driver socket by scanning the card's run
// directory, sends the line as a single packet and splits the single answer into a status number
// and a text. The steps depend on each other in that order, and the first one that fails ends the
// program. Exit status 2 means bad arguments; 1 means no socket, no connection, no answer or a
// non-zero driver status.
constexpr const char *kUsage =
    "usage: swd_fpd_drv ROOT SLOT COMMAND [ARG...]\n"
    "Drives the FPD driver stand-in of the daemon of the card in SLOT of the simulated chassis at ROOT.\n"
    "Commands:\n"
    "  list                                   the registered FPDs\n"
    "  version NAME                           running and installed image versions\n"
    "  upgrade NAME PATH TIMEOUT MAJOR MINOR [ME]  an upgrade request\n"
    "  wait NAME [SECONDS]                    the final status of the FPD's last upgrade request\n"
    "  state NAME CODE | status NAME | abort NAME | attr NAME HEXFLAGS | obfl NAME TEXT...\n"
    "  downloads                              every status the daemon reported\n";

int usage(const char *why) {
    std::fprintf(stderr, "swd_fpd_drv: %s\n%s", why, kUsage);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 4) return usage("wrong number of arguments");
    char *end = nullptr;
    errno = 0;
    const unsigned long slot = std::strtoul(argv[2], &end, 10);
    // strtoul accepts a minus sign and wraps the value, so the sign is refused by hand; *end
    // catches trailing characters, as in "3x", and errno an overflow.
    if (!*argv[2] || *end || errno || argv[2][0] == '-' || slot > 31) return usage("SLOT is not 0..31");
    std::string line;
    for (int i = 3; i < argc; ++i) {
        if (std::strpbrk(argv[i], "\r\n")) return usage("an argument holds a line break");
        // Arguments are joined by single spaces, so their boundaries are lost: "a b" as one
        // argument sends the same line as a and b.
        line += (i > 3 ? " " : "") + std::string(argv[i]);
    }
    if (line.size() > 1000) return usage("command too long");
    // The card's daemon is the one process of its run directory with a driver socket.
    const std::string run = std::string(argv[1]) + "/slot" + std::to_string(slot) + "/run";
    std::string path;
    if (DIR *d = opendir(run.c_str())) {
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, FPD_DRV_SOCKET_FMT, "");
        // The fixed start of the socket names is derived from the shared format, up to its first
        // dot, so the two cannot drift apart.
        const std::string pre(prefix, std::strcspn(prefix, ".")), suf = ".sock";
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            // The size test demands at least one character between prefix and suffix, so the two
            // matches cannot overlap. If several names match, the last one read is used.
            if (n.size() > pre.size() + suf.size() && n.compare(0, pre.size(), pre) == 0 &&
                n.compare(n.size() - suf.size(), suf.size(), suf) == 0)
                path = run + "/" + n;
        }
        closedir(d);
    }
    if (path.empty()) {
        std::fprintf(stderr, "swd_fpd_drv: no FPD driver socket in %s (no FPD registered on that card yet?)\n", run.c_str());
        return 1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the terminator too, hence >= and the copy of size() + 1 bytes.
    if (path.size() >= sizeof addr.sun_path) return usage("ROOT too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A sequenced-packet socket keeps message boundaries, so one send is one command and one recv
    // one answer, without any length framing.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "swd_fpd_drv: %s: %s (no FPD registered on that card yet?)\n", path.c_str(),
                     std::strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the program without a message.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        std::fprintf(stderr, "swd_fpd_drv: cannot send the command: %s\n", std::strerror(errno));
        close(fd);
        return 1;
    }
    static char buf[1 << 16];
    // One byte is held back for the terminator written below.
    const ssize_t got = recv(fd, buf, sizeof buf - 1, 0);
    close(fd);
    if (got <= 0) {
        std::fprintf(stderr, "swd_fpd_drv: no answer from the card\n");
        return 1;
    }
    buf[got] = '\0';
    // "<status> <text>": the text on standard output, the status as the exit code's basis.
    const long status = std::strtol(buf, &end, 10);
    // "0 done" gives status 0 and the text "done"; a bare number leaves the text empty and prints
    // nothing.
    const char *text = *end == ' ' ? end + 1 : end;
    std::fputs(text, stdout);
    if (*text && text[std::strlen(text) - 1] != '\n') std::fputc('\n', stdout);
    if (status != 0) std::fprintf(stderr, "swd_fpd_drv: the driver's call answered %ld\n", status);
    return status == 0 ? 0 : 1;
}
