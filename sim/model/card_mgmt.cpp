// Card-management registers of the I/O FPGA block that the hardware abstraction reads (loader and
// ME versions, margining configuration, FPGA image status), the chipset's I/O ports behind the
// port seam (port 0x80 echo, the SMI command port, the GPIO port) and the card controller behind
// the ioctl seam ("/dev/klm_sse"). Settings come from the card view's "cardmgmt.*" keys.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "block_device.h"
#include "device_conf.h"
#include "regmodel.h"
#include "sensor_dev.h"
#include "swd_sim_lcfc.h"

namespace swd_sim {
namespace {

constexpr uint32_t R_BOOTLDR_VER = 0x10, R_ME_VER = 0x20, R_VMARG_CFG = 0x3C, R_RSU_STATUS = 0x8C,
                   R_SB_VALID = 0xD8;
constexpr uint32_t kRsuPrimary = 0x20;

std::map<std::string, std::string> settings(const std::string &view) {
    std::map<std::string, std::string> kv;
    std::string err;
    if (!device_conf(view, "cardmgmt", kv, err)) kv.clear();
    return kv;
}

bool number(const std::map<std::string, std::string> &kv, const char *key, uint32_t &out) {
    auto it = kv.find(key);
    if (it == kv.end() || it->second.empty()) return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(it->second.c_str(), &end, 0);
    if (errno || *end || v > 0xFFFFFFFFul) return false;
    out = uint32_t(v);
    return true;
}

// A register the card's hardware or loader sets: software reads it and cannot change it.
class FixedReg : public BlockDevice {
public:
    explicit FixedReg(uint32_t v) : v_(v) {}
    void before_read(RegModel &m, uint32_t off) override { m.set(off, v_); }
    void after_write(RegModel &m, uint32_t off, uint32_t, uint32_t) override { m.set(off, v_); }

private:
    uint32_t v_;
};

// The margining configuration is software's to set: it keeps what is written, starting from the
// configured value. The register holds its value in the window, shared by every process; a process
// puts the configured value there at its first access only while the register still reads 0.
class VmargReg : public BlockDevice {
public:
    explicit VmargReg(uint32_t v) : v_(v) {}
    void before_read(RegModel &m, uint32_t off) override { start(m, off); }
    void after_write(RegModel &, uint32_t, uint32_t, uint32_t) override { started_ = true; }

private:
    void start(RegModel &m, uint32_t off) {
        if (started_) return;
        started_ = true;
        if (m.get(off) == 0) m.set(off, v_);
    }
    uint32_t v_;
    bool started_ = false;
};

// The card controller's device node, made in the card view when the card is first mapped (x86
// cards only).
void ensure_klm_node() {
#ifndef SWD_ARM
    const char *root = swd_sim_root();
    if (!root) return;
    std::string dev = std::string(root) + "/dev";
    struct stat st {};
    if (stat(dev.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    int fd = open((dev + "/klm_sse").c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
#endif
}

template <uint32_t Reg>
std::unique_ptr<BlockDevice> make_fixed(Chassis &ch, uint32_t inst) {
    auto kv = settings(ch.root);
    uint32_t v = 0;
    switch (Reg) {
    case R_BOOTLDR_VER:
        // The loader of a route processor writes its version itself; elsewhere software does.
        if (inst != 0 || !number(kv, "bootldr_ver", v)) return nullptr;
        break;
    case R_ME_VER:
        ensure_klm_node(); // the card is being mapped: its root is known
        number(kv, "me_ver", v);
        break;
    case R_VMARG_CFG:
        number(kv, "vmarg_cfg", v);
        return std::make_unique<VmargReg>(v);
    case R_RSU_STATUS:
        v = kRsuPrimary;
        number(kv, "rsu_status", v);
        break;
    case R_SB_VALID: number(kv, "sb_image_valid", v); break;
    }
    return std::make_unique<FixedReg>(v);
}

[[maybe_unused]] const bool g_registered = [] {
    register_block_device({"cardmgmt.bootldr_ver", R_BOOTLDR_VER, R_BOOTLDR_VER, make_fixed<R_BOOTLDR_VER>});
    register_block_device({"cardmgmt.me_ver", R_ME_VER, R_ME_VER, make_fixed<R_ME_VER>});
    register_block_device({"cardmgmt.vmarg_cfg", R_VMARG_CFG, R_VMARG_CFG, make_fixed<R_VMARG_CFG>});
    register_block_device({"cardmgmt.rsu_status", R_RSU_STATUS, R_RSU_STATUS, make_fixed<R_RSU_STATUS>});
    register_block_device({"cardmgmt.sb_image_valid", R_SB_VALID, R_SB_VALID, make_fixed<R_SB_VALID>});
    return true;
}();

std::atomic<uint32_t> g_klm_requests{0}, g_sprom_cleanups{0};

// The chipset's ports and the card controller are x86 only: the ARM system controller has neither.
#ifndef SWD_ARM
// The chipset's ports of this card's processor. Port 0x80 holds the last byte written to it; the
// ME unlock command (0xE0 on the SMI port 0xB2) answers 0xAA there unless the card's chipset is
// set to refuse it ("cardmgmt.me_unlock stuck"), then it floats (0xFF).
struct Ports {
    std::atomic<uint8_t> post{0xFF}, smi{0}, gpio{0};
};
Ports g_ports;

bool me_unlock_stuck() {
    const char *root = swd_sim_root();
    if (!root) return false;
    auto kv = settings(root);
    auto it = kv.find("me_unlock");
    return it != kv.end() && it->second == "stuck";
}

uint32_t port_model(uint16_t port, unsigned width, int is_write, uint32_t value, void *) {
    if (width == 0) return 0; // the process has port access
    const uint8_t v = uint8_t(value);
    switch (port) {
    case 0x80:
        if (is_write) g_ports.post = v;
        return is_write ? 0 : g_ports.post.load();
    case 0xB2:
        if (!is_write) return g_ports.smi.load();
        g_ports.smi = v;
        if (v == 0xE0) g_ports.post = me_unlock_stuck() ? 0xFF : 0xAA;
        return 0;
    case 0x1830:
        if (is_write) g_ports.gpio = v;
        return is_write ? 0 : g_ports.gpio.load();
    default: return width == 1 ? 0xFFu : 0xFFFFFFFFu;
    }
}

// The card controller's device: the sensor request (1341) is acknowledged with status 0 and
// answered with the view's scripted sensor value (sensor_dev.cpp) when there is one; the
// card-control library's commands (its request 0x5353) accept the serial-PROM clean-up (100) of
// a known PROM size and the ejector requests (0x54B, 1 or 3); any other request is not the
// driver's (ENOTTY).
struct KlmReq {
    uint32_t status;
    uint32_t pad;
    void *cmd;
};
struct SseReq {
    uint32_t command;
    uint32_t pad;
    void *record;
};
constexpr unsigned long kSensorReq = 1341, kSseReq = 0x5353;
constexpr uint32_t kSpromCleanup = 100, kEjector = 0x54B;

int klm_model(const char *, unsigned long request, void *arg, void *) {
    g_klm_requests++;
    if (!arg || (request != kSensorReq && request != kSseReq)) {
        errno = ENOTTY;
        return -1;
    }
    if (request == kSensorReq) {
        auto *req = static_cast<KlmReq *>(arg);
        req->status = 0;
        if (req->cmd) sensor_answer(swd_sim_root(), static_cast<uint32_t *>(req->cmd));
        return 0;
    }
    const auto *req = static_cast<const SseReq *>(arg);
    // A line or fabric card's ejector: 1 enables its interrupt, 3 its shutdown.
    if (req->command == kEjector) {
        uint32_t what = 0;
        if (req->record) memcpy(&what, req->record, sizeof what);
        const char *root = swd_sim_root();
        if (!root || swd_sim_lcfc_cardctl_ejector(root, what) != 0) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    uint16_t size = 0;
    if (req->command != kSpromCleanup || !req->record ||
        (memcpy(&size, static_cast<const uint8_t *>(req->record) + 8, 2), size == 0 || size > 4096)) {
        errno = EINVAL;
        return -1;
    }
    g_sprom_cleanups++;
    return 0;
}

[[maybe_unused]] const bool g_machine = [] {
    swd_port_set_handler(port_model, nullptr);
    swd_ioctl_register("/dev/klm_sse", klm_model, nullptr);
    ensure_klm_node();
    return true;
}();
#endif

} // namespace
} // namespace swd_sim

extern "C" {
__attribute__((visibility("default"))) uint32_t swd_sim_klm_requests(void) { return swd_sim::g_klm_requests.load(); }
__attribute__((visibility("default"))) uint32_t swd_sim_sprom_cleanups(void) {
    return swd_sim::g_sprom_cleanups.load();
}
}
