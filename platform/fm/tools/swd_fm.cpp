// swd_fm: the fault manager's view of a card of a simulated chassis.
//   swd_fm ROOT SLOT            every declaration, clear and resync the card's processes made
//   swd_fm ROOT SLOT --active   the faults declared and not cleared since
// It reads the record the fault-manager client library keeps in the card's run directory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

constexpr const char *kUsage = "usage: swd_fm ROOT SLOT [--active]\n"
                               "Lists the faults the card in SLOT of the simulated chassis at ROOT declared and cleared\n"
                               "(--active: those declared and not cleared since).\n";

int usage(const char *why) {
    std::fprintf(stderr, "swd_fm: %s\n%s", why, kUsage);
    return 2;
}

// The value of " key=" in line up to the next space ("" when absent); reason runs to the end.
std::string field(const std::string &line, const std::string &key) {
    const std::string k = " " + key + "=";
    size_t at = (" " + line).find(k);
    if (at == std::string::npos) return "";
    at += k.size() - 1;
    if (key == "reason") return line.substr(at);
    const size_t end = line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool has_word(const std::string &line, const char *word) { return (" " + line + " ").find(std::string(" ") + word + " ") != std::string::npos; }

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 3 || argc > 4) return usage("wrong number of arguments");
    const bool active = argc == 4;
    if (active && std::strcmp(argv[3], "--active") != 0) return usage("unknown option");
    char *end = nullptr;
    errno = 0;
    const unsigned long slot = std::strtoul(argv[2], &end, 10);
    if (!*argv[2] || *end || errno || argv[2][0] == '-' || slot > 31) return usage("SLOT is not 0..31");
    const std::string path = std::string(argv[1]) + "/slot" + std::to_string(slot) + "/run/fm_faults.log";
    std::ifstream in(path);
    if (!in) {
        // No record yet: the card has told the fault manager nothing.
        if (errno == ENOENT) return 0;
        std::fprintf(stderr, "swd_fm: %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::map<std::string, std::string> up;  // component, type, tag, object -> the declaration
    std::string line;
    while (std::getline(in, line)) {
        if (!active) {
            std::printf("%s\n", line.c_str());
            continue;
        }
        const std::string comp = field(line, "component"), object = field(line, "object");
        const std::string key = comp + " type=" + field(line, "type") + " tag=" + field(line, "tag") + " object=" + object;
        if (has_word(line, "declare")) up[key] = line;
        else if (has_word(line, "clear")) up.erase(key);
        else if (has_word(line, "clear-object"))
            std::erase_if(up, [&](const auto &e) { return field(e.second, "component") == comp && field(e.second, "object") == object; });
    }
    for (const auto &e : up) std::printf("%s\n", e.second.c_str());
    return 0;
}
