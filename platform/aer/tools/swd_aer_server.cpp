// swd_aer_server: the node's PCIe AER event server, played from a script. A client connects,
// registers with its 8-byte word, and receives the script's 480-byte event records. Script lines
// ('#' starts a comment):
//   event KEY=VALUE...  one record; keys: instance vendor device bus dev fn kind fls ls nls ues nues
//                       uem uesv pvendor pdevice pbus pdev pfn flags tic nicerr hwid name (texts
//                       without spaces; hwid and name may fill their whole field, unterminated)
//   split N             the next record goes out in two pieces, N bytes first
//   short N             only N bytes of the next record, then the connection is closed
//   close               the connection is closed; the next client goes on with the script
//   wait PATH           waits until PATH exists
//   pause MS            waits MS milliseconds
// Once the script is played the connection is held until the client leaves; with --follow, lines
// appended to the script meanwhile are played as they come.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kRecord = 480;
constexpr const char *kUsage =
    "usage: swd_aer_server [-a ADDRESS] [-p PORT] [--port-file FILE] [--log FILE] [--follow] SCRIPT\n"
    "Serves PCIe AER event records from SCRIPT to the clients that register (address [127.0.0.1], port [11000];\n"
    "port 0: any free port, written to --port-file); --follow: lines appended to SCRIPT are played too.\n";

struct Step {
    enum Kind { Event, Split, Short, Close, Wait, Pause } kind;
    std::vector<uint8_t> record;
    unsigned long value = 0;
    std::string path;
};

// Offset and width of each field of the record.
const std::map<std::string, std::pair<size_t, size_t>> kFields = {
    {"instance", {0, 4}}, {"vendor", {12, 4}},  {"device", {16, 4}}, {"bus", {20, 4}},     {"dev", {24, 4}},
    {"fn", {28, 4}},      {"kind", {32, 4}},    {"fls", {52, 4}},    {"ls", {56, 4}},      {"nls", {60, 4}},
    {"ues", {68, 4}},     {"nues", {72, 4}},    {"uem", {76, 4}},    {"uesv", {80, 4}},    {"pvendor", {96, 4}},
    {"pdevice", {100, 4}}, {"pbus", {104, 4}},  {"pdev", {108, 4}},  {"pfn", {112, 4}},    {"flags", {188, 4}},
    {"tic", {192, 8}},    {"nicerr", {208, 4}}, {"hwid", {312, 40}}, {"name", {352, 128}},
};

FILE *g_log = nullptr;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    if (!g_log) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_log, fmt, ap);
    va_end(ap);
    fputc('\n', g_log);
    fflush(g_log);
}

bool number(const std::string &s, unsigned long long max, unsigned long long *out) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (s.empty() || *end || errno || s[0] == '-' || v > max) return false;
    *out = v;
    return true;
}

// One script line; false with err set when it is not one.
bool parse_line(std::string line, const std::string &where, std::vector<Step> &steps, std::string &err) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb)) return true;
    Step s{};
    std::string arg;
    unsigned long long v = 0;
    if (verb == "event") {
        s.kind = Step::Event;
        s.record.assign(kRecord, 0);
        while (words >> arg) {
            const size_t eq = arg.find('=');
            const auto f = kFields.find(arg.substr(0, eq));
            if (eq == std::string::npos || f == kFields.end()) {
                err = where + "unknown field " + arg;
                return false;
            }
            const std::string value = arg.substr(eq + 1);
            const auto [off, width] = f->second;
            if (width > 8) {
                if (value.size() > width) {
                    err = where + "text longer than its field: " + arg;
                    return false;
                }
                memcpy(s.record.data() + off, value.data(), value.size());
                continue;
            }
            if (!number(value, width == 8 ? ~0ull : 0xFFFFFFFFull, &v)) {
                err = where + "not a number: " + arg;
                return false;
            }
            for (size_t i = 0; i < width; i++) s.record[off + i] = uint8_t(v >> (8 * i));
        }
    } else if (verb == "split" || verb == "short" || verb == "pause") {
        s.kind = verb == "split" ? Step::Split : verb == "short" ? Step::Short : Step::Pause;
        if (!(words >> arg) || !number(arg, verb == "pause" ? 600000 : kRecord - 1, &v) || (verb != "pause" && !v)) {
            err = where + verb + " needs a count";
            return false;
        }
        s.value = static_cast<unsigned long>(v);
    } else if (verb == "close") {
        s.kind = Step::Close;
    } else if (verb == "wait") {
        s.kind = Step::Wait;
        if (!(words >> s.path)) {
            err = where + "wait needs a path";
            return false;
        }
    } else {
        err = where + "unknown line: " + verb;
        return false;
    }
    if (words >> arg) {
        err = where + "extra words: " + arg;
        return false;
    }
    steps.push_back(s);
    return true;
}

// The script's complete lines from *offset on. Strict: the first bad line fails the load; else
// (a script followed while it grows) a bad line is told in the log and skipped.
bool load(const std::string &path, off_t *offset, int *line_no, bool strict, std::vector<Step> &steps, std::string &err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = path + ": " + strerror(errno);
        return false;
    }
    in.seekg(*offset);
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // not a whole line yet
        *offset += off_t(line.size() + 1);
        ++*line_no;
        std::string why;
        if (parse_line(line, path + ":" + std::to_string(*line_no) + ": ", steps, why)) continue;
        if (strict) {
            err = why;
            return false;
        }
        say("%s", why.c_str());
    }
    return true;
}

bool send_all(int fd, const uint8_t *p, size_t n) {
    while (n) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool read_registration(int fd, int client) {
    uint8_t word[8];
    size_t got = 0;
    while (got < sizeof word) {
        const ssize_t r = recv(fd, word + got, sizeof word - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    std::string text;
    for (size_t i = 0; i < got; i++) {
        char b[4];
        snprintf(b, sizeof b, "%s%02x", i ? " " : "", word[i]);
        text += b;
    }
    const char *hex = text.c_str();
    static const uint8_t kExpected[8] = {0, 0, 0, 0, 0, 0, 0x34, 0x12};
    if (got != sizeof word || memcmp(word, kExpected, sizeof word) != 0) {
        say("client %d bad registration [%s]", client, hex);
        return false;
    }
    say("client %d registered %s", client, hex);
    return true;
}

void pause_ms(unsigned long ms) { usleep(useconds_t(ms) * 1000); }

} // namespace

int main(int argc, char **argv) {
    std::string address = "127.0.0.1", port_file, log_file, script;
    unsigned long long port = 11000;
    bool follow = false;
    for (int i = 1; i < argc; i++) {
        const std::string o = argv[i];
        if (o == "-h" || o == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        const bool takes = o == "-a" || o == "-p" || o == "--port-file" || o == "--log";
        if (takes && i + 1 >= argc) {
            fprintf(stderr, "swd_aer_server: %s needs a value\n%s", o.c_str(), kUsage);
            return 2;
        }
        if (o == "-a") address = argv[++i];
        else if (o == "-p") {
            if (!number(argv[++i], 65535, &port)) {
                fprintf(stderr, "swd_aer_server: not a port: %s\n%s", argv[i], kUsage);
                return 2;
            }
        } else if (o == "--port-file") port_file = argv[++i];
        else if (o == "--log") log_file = argv[++i];
        else if (o == "--follow") follow = true;
        else if (!o.empty() && o[0] != '-' && script.empty()) script = o;
        else {
            fprintf(stderr, "swd_aer_server: unknown argument: %s\n%s", o.c_str(), kUsage);
            return 2;
        }
    }
    if (script.empty()) {
        fprintf(stderr, "swd_aer_server: no script\n%s", kUsage);
        return 2;
    }
    std::vector<Step> steps;
    std::string err;
    off_t offset = 0;
    int line_no = 0;
    if (!load(script, &offset, &line_no, true, steps, err)) {
        fprintf(stderr, "swd_aer_server: %s\n", err.c_str());
        return 2;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        fprintf(stderr, "swd_aer_server: not an IPv4 address: %s\n%s", address.c_str(), kUsage);
        return 2;
    }
    if (!log_file.empty()) g_log = fopen(log_file.c_str(), "a");
    signal(SIGPIPE, SIG_IGN);
    const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof sa;
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(ls, 4) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        fprintf(stderr, "swd_aer_server: cannot listen on %s:%llu: %s\n", address.c_str(), port, strerror(errno));
        return 1;
    }
    if (!port_file.empty()) {
        const std::string tmp = port_file + ".tmp";
        FILE *f = fopen(tmp.c_str(), "w");
        if (!f || fprintf(f, "%u\n", unsigned(ntohs(sa.sin_port))) < 0 || fclose(f) != 0 || rename(tmp.c_str(), port_file.c_str()) != 0) {
            fprintf(stderr, "swd_aer_server: cannot write %s\n", port_file.c_str());
            return 1;
        }
    }
    say("listening on %s:%u", address.c_str(), unsigned(ntohs(sa.sin_port)));
    // Plays the steps not played yet; false once the connection is to be closed.
    size_t next = 0, split = 0;
    auto play = [&](int fd, int client) {
        bool open = true;
        for (; open && next < steps.size(); next++) {
            const Step &s = steps[next];
            switch (s.kind) {
            case Step::Event:
                if (split) {
                    open = send_all(fd, s.record.data(), split);
                    pause_ms(50);
                    open = open && send_all(fd, s.record.data() + split, kRecord - split);
                    split = 0;
                } else {
                    open = send_all(fd, s.record.data(), kRecord);
                }
                say("client %d event %zu%s", client, next, open ? "" : " not sent");
                break;
            case Step::Split: split = s.value; break;
            case Step::Short:
                // The short piece is the next record's beginning.
                if (next + 1 < steps.size() && steps[next + 1].kind == Step::Event)
                    send_all(fd, steps[next + 1].record.data(), s.value);
                say("client %d short record of %lu bytes", client, s.value);
                next++;
                open = false;
                break;
            case Step::Close: open = false; say("client %d closed", client); break;
            case Step::Wait:
                for (struct stat sb{}; stat(s.path.c_str(), &sb) != 0;) pause_ms(20);
                break;
            case Step::Pause: pause_ms(s.value); break;
            }
        }
        return open;
    };
    for (int client = 1;; client++) {
        const int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!read_registration(fd, client)) {
            close(fd);
            continue;
        }
        bool open = play(fd, client);
        if (open) say("client %d played", client);
        // Held until the client leaves, playing what is appended to a followed script.
        while (open) {
            pollfd p{fd, POLLIN, 0};
            const int r = poll(&p, 1, 50);
            if (r > 0) {
                char sink[64];
                if (recv(fd, sink, sizeof sink, 0) <= 0) {
                    say("client %d left", client);
                    break;
                }
            }
            if (follow && load(script, &offset, &line_no, false, steps, err) && next < steps.size()) open = play(fd, client);
        }
        close(fd);
    }
}
