// swd_mgmt: the management agent's side towards a running card of a simulated chassis.
//   swd_mgmt ROOT SLOT commit NS PATH=VALUE...   commits the whole configuration of namespace NS
//                                                (validated by the card first)
//   swd_mgmt ROOT SLOT show NS                   prints the card's configuration of NS
//   swd_mgmt ROOT SLOT /controller/slotwarden/...
//                                                prints the card's operational data under a path
// It speaks to the datagram socket a handle of the card's daemon opened (run/odl_slotwarden.sock).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kUsage = "usage: swd_mgmt ROOT SLOT commit NS /PATH=VALUE...\n"
                               "       swd_mgmt ROOT SLOT show NS\n"
                               "       swd_mgmt ROOT SLOT /controller/slotwarden/PATH\n"
                               "Commits configuration to, or shows it from, the card in SLOT of the simulated chassis at ROOT,\n"
                               "or prints the card's operational data under PATH (a list's entry as NAME[KEY], two keys\n"
                               "as NAME[KEY1,KEY2]): lists of objects as tables, texts as their lines.\n";

int usage(const char *why) {
    std::fprintf(stderr, "swd_mgmt: %s\n%s", why, kUsage);
    return 2;
}

bool number(const char *s, unsigned long max, unsigned long *out) {
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(s, &end, 0);
    if (!*s || *end || errno || *s == '-' || v > max) return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const bool oper = argc == 4 && argv[3][0] == '/';
    if (argc < 5 && !oper) return usage("too few arguments");
    unsigned long slot = 0, ns = 0;
    if (!number(argv[2], 31, &slot)) return usage("SLOT is not 0..31");
    std::string req;
    if (oper) {
        if (std::strchr(argv[3], '\n') || std::strlen(argv[3]) > 1024) return usage("PATH is one line of at most 1024 bytes");
        req = std::string("get ") + argv[3];
    } else {
        const std::string verb = argv[3];
        if ((verb != "commit" && verb != "show") || (verb == "show" && argc != 5)) return usage("unknown command");
        if (!number(argv[4], 0xFFFFFFFFul, &ns)) return usage("NS is not a 32-bit number");
        char head[64];
        std::snprintf(head, sizeof head, "%s %lx\n", verb.c_str(), ns);
        req = head;
        for (int i = 5; i < argc; i++) {
            const char *eq = std::strchr(argv[i], '=');
            if (argv[i][0] != '/' || !eq || std::strchr(argv[i], '\n')) return usage("a leaf is /PATH=VALUE on one line");
            req += std::string(argv[i]) + "\n";
        }
    }
    if (req.size() > 16000) return usage("the configuration is longer than one request");
    const std::string to = std::string(argv[1]) + "/slot" + std::to_string(slot) + "/run/odl_slotwarden.sock";
    sockaddr_un dst{}, me{};
    dst.sun_family = me.sun_family = AF_UNIX;
    if (to.size() >= sizeof dst.sun_path) return usage("ROOT is too long");
    std::memcpy(dst.sun_path, to.c_str(), to.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // An abstract address of our own, for the answer.
    std::snprintf(me.sun_path + 1, sizeof me.sun_path - 1, "swd_mgmt.%ld", long(getpid()));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&me), socklen_t(sizeof(sa_family_t) + 1 + std::strlen(me.sun_path + 1))) != 0) {
        std::fprintf(stderr, "swd_mgmt: socket: %s\n", std::strerror(errno));
        return 1;
    }
    if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != ssize_t(req.size())) {
        std::fprintf(stderr, "swd_mgmt: no card daemon serves %s: %s\n", to.c_str(), std::strerror(errno));
        return 1;
    }
    // An answer may come in several datagrams: "more" ones, then the last ("ok", "refused", "error").
    std::string body, text;
    std::vector<char> buf(65536);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) {
            std::fprintf(stderr, "swd_mgmt: no answer from slot %lu within 30 s\n", slot);
            ::close(fd);
            return 1;
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            ::close(fd);
            return 1;
        }
        const std::string part(buf.data(), size_t(n));
        if (part.compare(0, 5, "more\n") == 0) {
            body += part.substr(5);
            continue;
        }
        text = part;
        break;
    }
    ::close(fd);
    if (text.compare(0, 2, "ok") == 0) {
        std::fputs(body.c_str(), stdout);
        std::fputs(text.size() > 2 && text[2] == '\n' ? text.c_str() + 3 : body.empty() ? "committed\n" : "", stdout);
        return 0;
    }
    // A failed walk says so after what it printed.
    const size_t sp = text.find(' ');
    if (!body.empty() && sp != std::string::npos) text = text.substr(0, sp + 1) + body + text.substr(sp + 1);
    std::fprintf(stderr, "swd_mgmt: %s%s", text.c_str(), text.empty() || text.back() != '\n' ? "\n" : "");
    return 1;
}
