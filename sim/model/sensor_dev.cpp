// The sensor values behind the simulated card controller: the view's settings are read at every
// request, so that a value changed by `swd_sim fault` is what the next poll of a running daemon
// sees. A setting with the sub-selector wins over one without.
#include "sensor_dev.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "device_conf.h"
#include "swd_sim_sensor.h"

namespace swd_sim {
namespace {

// Base 0 lets a number be decimal, 0x hex or, with a leading 0, octal: "010" is 8. A leading minus
// is refused first because strtoull would wrap it to a large value. errno is cleared beforehand,
// since strtoull sets it on overflow but never resets it. On failure v keeps its old value.
bool number(const std::string &s, uint64_t max, uint64_t &v) {
    if (s.empty() || s[0] == '-') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(s.c_str(), &end, 0);
    if (errno || *end || x > max) return false;
    v = x;
    return true;
}

} // namespace

bool sensor_check_setting(const std::string &key, const std::string &value, std::string &err) {
    uint64_t v = 0;
    size_t parts = 0;
    // Running while p <= size gives an empty key or a trailing dot one last empty part, which
    // number() refuses: "3.1." splits into "3", "1" and "".
    for (size_t p = 0; p <= key.size(); parts++) {
        size_t q = key.find('.', p);
        if (q == std::string::npos) q = key.size();
        if (!number(key.substr(p, q - p), 0xFFFFFFFFull, v)) {
            err = "sensor." + key + ": the key is CLASS.INDEX or CLASS.INDEX.SUB, numbers";
            return false;
        }
        p = q + 1;
    }
    if (parts < 2 || parts > 3) {
        err = "sensor." + key + ": the key is CLASS.INDEX or CLASS.INDEX.SUB, numbers";
        return false;
    }
    if (!number(value, 0xFFFFFFFFull, v)) {
        err = "sensor." + key + ": the value is a 32-bit number";
        return false;
    }
    return true;
}

// The lookup key is decimal text: class 3, index 1, sub 2 tries "3.1.2", then "3.1". The op in
// cmd[1] plays no part.
bool sensor_answer(const char *root, uint32_t cmd[4]) {
    if (!root || !cmd) return false;
    std::map<std::string, std::string> kv;
    std::string err;
    if (!device_conf(root, "sensor", kv, err) || kv.empty()) return false;
    const std::string base = std::to_string(cmd[0]) + "." + std::to_string(cmd[2]);
    auto it = kv.find(base + "." + std::to_string(cmd[3]));
    if (it == kv.end()) it = kv.find(base);
    uint64_t v = 0;
    if (it == kv.end() || !number(it->second, 0xFFFFFFFFull, v)) return false;
    cmd[3] = uint32_t(v);
    return true;
}

} // namespace swd_sim

// Takes the key without its "sensor." prefix and checks it before adding, so a malformed setting
// gives EINVAL and is not stored; a failed add gives EIO.
extern "C" __attribute__((visibility("default"))) int swd_sim_sensor_set(const char *view, const char *key,
                                                                         const char *value, char *why,
                                                                         size_t why_size) {
    std::string err;
    int rc = 0;
    if (!view || !key || !value) {
        err = "NULL argument";
        rc = EINVAL;
    } else if (!swd_sim::sensor_check_setting(key, value, err)) {
        rc = EINVAL;
    } else if (!swd_sim::device_conf_add(view, std::string("sensor.") + key, value, err)) {
        rc = EIO;
    }
    // On success why is left untouched; a long message is cut to fit, still terminated.
    if (rc && why && why_size) snprintf(why, why_size, "%s", err.c_str());
    return rc;
}
