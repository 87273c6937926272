#include "device_conf.h"

#include <cctype>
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
        if (!(ls >> k >> v) || (ls >> extra) || !plain(k) || !plain(v) || k.find('.') == std::string::npos) {
            err = view + "/" + kDeviceConfFile + ": line " + std::to_string(n) + " is not '<device>.<key> <value>'";
            return false;
        }
        if (k.compare(0, device.size() + 1, device + ".") == 0) out[k.substr(device.size() + 1)] = v;
    }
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
