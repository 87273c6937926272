// The card processor's own I2C bus 0 ("/dev/i2c-0", made in the card view when the card is first
// mapped), answering the kernel's combined transfers (I2C_RDWR) from the view's "cpui2c.*"
// settings, read at every transfer: "cpui2c.ADDR.CMD HEX" is what a read of command byte CMD from
// ADDR returns (an LTC2497's three bytes, say), "cpui2c.ADDR on" a device that takes writes. A
// device with no setting does not acknowledge (ENXIO). Writes are logged in the process.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "block_device.h"
#include "device_conf.h"
#include "sensor_dev.h"
#include "swd_sim_sensor.h"

namespace swd_sim {
namespace {

std::mutex g_mu;
std::vector<std::vector<uint8_t>> g_writes; // address first, then the bytes

std::string hex2(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "0x%02x", v & 0xFF);
    return b;
}

bool bytes_of(const std::string &hex, std::vector<uint8_t> &out) {
    if (hex.empty() || hex.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char *end = nullptr;
        const std::string b = hex.substr(i, 2);
        unsigned long v = strtoul(b.c_str(), &end, 16);
        if (*end) return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

int bus_model(const char *, unsigned long request, void *arg, void *) {
    const char *root = swd_sim_root();
    if (request != I2C_RDWR || !arg || !root) {
        errno = request != I2C_RDWR ? ENOTTY : EINVAL;
        return -1;
    }
    auto *d = static_cast<i2c_rdwr_ioctl_data *>(arg);
    if (!d->msgs || d->nmsgs == 0 || d->nmsgs > 2) {
        errno = EINVAL;
        return -1;
    }
    std::map<std::string, std::string> kv;
    std::string err;
    if (!device_conf(root, "cpui2c", kv, err)) kv.clear();
    const i2c_msg &m0 = d->msgs[0];
    const std::string addr = hex2(m0.addr);
    bool present = kv.count(addr) != 0;
    for (const auto &e : kv)
        if (e.first.rfind(addr + ".", 0) == 0) present = true;
    if (!present || !m0.buf) {
        errno = ENXIO;
        return -1;
    }
    if (d->nmsgs == 1 && !(m0.flags & I2C_M_RD)) {
        std::lock_guard<std::mutex> g(g_mu);
        std::vector<uint8_t> w{uint8_t(m0.addr)};
        w.insert(w.end(), m0.buf, m0.buf + m0.len);
        g_writes.push_back(w);
        return 1;
    }
    const i2c_msg &m1 = d->msgs[1];
    if (d->nmsgs != 2 || m0.len != 1 || !(m1.flags & I2C_M_RD) || !m1.buf) {
        errno = EINVAL;
        return -1;
    }
    auto it = kv.find(addr + "." + hex2(m0.buf[0]));
    std::vector<uint8_t> ans;
    if (it == kv.end() || !bytes_of(it->second, ans)) {
        errno = EIO; // the device answers no such command
        return -1;
    }
    for (uint16_t i = 0; i < m1.len; i++) m1.buf[i] = i < ans.size() ? ans[i] : 0xFF;
    return 2;
}

void ensure_node() {
    const char *root = swd_sim_root();
    if (!root) return;
    const std::string dev = std::string(root) + "/dev";
    struct stat st {};
    if (stat(dev.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    int fd = open((dev + "/i2c-0").c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

std::unique_ptr<BlockDevice> make_node(Chassis &, uint32_t) {
    ensure_node(); // the card is being mapped: its root is known
    return nullptr;
}

[[maybe_unused]] const bool g_registered = [] {
    register_block_device({"cpui2c.node", 0, 0, make_node});
    swd_ioctl_register("/dev/i2c-0", bus_model, nullptr);
    ensure_node();
    return true;
}();

} // namespace

bool cpu_i2c_check_setting(const std::string &key, const std::string &value, std::string &err) {
    const auto canon = [](const std::string &w, unsigned max) {
        char *end = nullptr;
        unsigned long v = strtoul(w.c_str(), &end, 16);
        return w.size() == 4 && w.rfind("0x", 0) == 0 && !*end && v <= max && hex2(unsigned(v)) == w;
    };
    const size_t dot = key.find('.');
    const std::string addr = key.substr(0, dot);
    std::vector<uint8_t> b;
    if (!canon(addr, 0x7F) || (dot != std::string::npos && !canon(key.substr(dot + 1), 0xFF))) {
        err = "cpui2c." + key + ": the key is ADDR or ADDR.CMD, each 0x and two lower-case hex digits";
        return false;
    }
    if (dot == std::string::npos ? value != "on" : !bytes_of(value, b) || b.size() > 32) {
        err = "cpui2c." + key + (dot == std::string::npos ? ": the value is on" : ": the value is 1..32 hex bytes");
        return false;
    }
    return true;
}

} // namespace swd_sim

extern "C" __attribute__((visibility("default"))) size_t swd_sim_cpu_i2c_writes(uint8_t *out, size_t max,
                                                                                size_t index) {
    std::lock_guard<std::mutex> g(swd_sim::g_mu);
    if (index >= swd_sim::g_writes.size()) return 0;
    const auto &w = swd_sim::g_writes[index];
    if (out) memcpy(out, w.data(), w.size() < max ? w.size() : max);
    return w.size();
}
