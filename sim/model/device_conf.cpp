/*
 * Reads and appends the settings file of a card view. Reader and writer share one word check, so a
 * setting accepted for writing also parses back. Nothing is cached: each read opens the file
 * again, and device_conf_apply hands what device_conf collected to the caller's callback.
 */
#include "device_conf.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace swd_sim {

namespace {
bool plain(const std::string &s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':')) return false;
    return true;
}
} // namespace

bool device_conf(const std::string &view, const std::string &device, std::map<std::string, std::string> &out,
                 std::string &err) {
    out.clear();
    std::ifstream f(view + "/" + kDeviceConfFile);
    if (!f) return true;
    std::string line;
    int n = 0;
    while (std::getline(f, line)) {
        ++n;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string k, v, extra;
        // One bad line fails the whole read, whichever device it belongs to; a line of only blanks
        // counts as bad.
        if (!(ls >> k >> v) || (ls >> extra) || !plain(k) || !plain(v) || k.find('.') == std::string::npos) {
            err = view + "/" + kDeviceConfFile + ": line " + std::to_string(n) + " is not '<device>.<key> <value>'";
            return false;
        }
        // The dot is part of the match: for "cpui2c", seven characters are compared and
        // "cpui2c.0x48.0x01" is stored as "0x48.0x01". A repeated key keeps its last value.
        if (k.compare(0, device.size() + 1, device + ".") == 0) out[k.substr(device.size() + 1)] = v;
    }
    return true;
}

bool device_conf_apply(const std::string &view, const std::string &device,
                       const std::function<bool(const std::string &, const std::string &, std::string &)> &apply,
                       bool &present) {
    std::map<std::string, std::string> kv;
    std::string err;
    bool ok = device_conf(view, device, kv, err);
    // Runs in key order, not file order, and stops at the first refusal; settings already applied
    // stay applied.
    for (auto it = kv.begin(); ok && it != kv.end(); ++it) ok = apply(it->first, it->second, err);
    present = !kv.empty();
    if (!ok) std::fprintf(stderr, "swd_sim: %s settings of %s: %s\n", device.c_str(), view.c_str(), err.c_str());
    return ok;
}

bool conf_number(const std::string &s, uint32_t max, uint32_t &out) {
    // strtoull would skip leading blanks and wrap a negative number, so both are refused first.
    if (s.empty() || s[0] == '-' || s[0] == '+' || std::isspace(static_cast<unsigned char>(s[0]))) return false;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // An overflowing number comes back as the largest 64-bit value, so the max test refuses it
    // too.
    if (!end || *end || v > max) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool device_conf_add(const std::string &view, const std::string &key, const std::string &value, std::string &err) {
    if (!plain(key) || !plain(value) || key.find('.') == std::string::npos) {
        err = "device setting '" + key + "=" + value + "' is not '<device>.<key>=<word>'";
        return false;
    }
    std::ofstream f(view + "/" + kDeviceConfFile, std::ios::app);
    f << key << ' ' << value << '\n';
    if (!f) {
        err = "cannot write " + view + "/" + kDeviceConfFile;
        return false;
    }
    return true;
}

} // namespace swd_sim
