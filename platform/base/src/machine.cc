// Port I/O and MSR seams of the card-controller device (x86 only) and the ioctl seam (both builds).
#include "swd_seams.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(SWD_TARGET_HW) && !defined(SWD_ARM)
#include <sys/io.h>
#endif

namespace {

#if defined(SWD_TARGET_HW) && !defined(SWD_ARM)
uint32_t port_io(uint16_t port, unsigned width, int is_write, uint32_t value) {
    if (width == 1) {
        if (is_write) outb(uint8_t(value), port);
        return is_write ? 0 : inb(port);
    }
    if (is_write) outl(value, port);
    return is_write ? 0 : inl(port);
}
#endif

#ifdef SWD_TARGET_SIM
std::mutex g_mu;
#ifndef SWD_ARM
swd_port_handler_fn g_port_fn;
void *g_port_ctx;
#endif

struct IoctlHandler {
    swd_ioctl_handler_fn fn;
    void *ctx;
};
std::map<std::string, IoctlHandler> g_ioctl;  // by machine path

#ifndef SWD_ARM
uint32_t port_io(uint16_t port, unsigned width, int is_write, uint32_t value) {
    swd_port_handler_fn fn;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(g_mu);
        fn = g_port_fn;
        ctx = g_port_ctx;
    }
    if (fn) return fn(port, width, is_write, value, ctx);
    return width == 1 ? 0xFFu : 0xFFFFFFFFu;  // nothing answers: the bus floats high
}
#endif

// The machine path a descriptor of swd_open was opened for: its file under the sim root.
bool machine_path_of(int fd, std::string *out) {
    const char *root = swd_sim_root();
    if (!root) return false;
    char real_root[PATH_MAX], target[PATH_MAX];
    if (!realpath(root, real_root)) return false;
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    size_t rl = strlen(real_root);
    if (strncmp(target, real_root, rl) != 0 || target[rl] != '/') return false;
    *out = target + rl;
    return true;
}
#endif

}  // namespace

extern "C" {

#ifndef SWD_ARM
int swd_ioperm(unsigned long from, unsigned long num, int on) {
#ifdef SWD_TARGET_HW
    return ioperm(from, num, on);
#else
    // A registered handler may refuse, as the kernel does without the privilege: it is asked
    // with width 0 (port = from, value = num, is_write = on) and answers 0 or an errno value.
    swd_port_handler_fn fn;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(g_mu);
        fn = g_port_fn;
        ctx = g_port_ctx;
    }
    if (fn && from <= 0xFFFF) {
        if (uint32_t err = fn(uint16_t(from), 0, on, uint32_t(num), ctx)) {
            errno = int(err);
            return -1;
        }
    }
    return 0;
#endif
}

uint8_t swd_inb(uint16_t port) { return uint8_t(port_io(port, 1, 0, 0)); }
void swd_outb(uint8_t value, uint16_t port) { port_io(port, 1, 1, value); }
uint32_t swd_inl(uint16_t port) { return port_io(port, 4, 0, 0); }
void swd_outl(uint32_t value, uint16_t port) { port_io(port, 4, 1, value); }

void swd_port_set_handler(swd_port_handler_fn fn, void *ctx) {
#ifdef SWD_TARGET_SIM
    std::lock_guard<std::mutex> g(g_mu);
    g_port_fn = fn;
    g_port_ctx = ctx;
#else
    (void)fn, (void)ctx;
#endif
}

// The msr driver reads register reg at file offset reg; in the sim root a plain file holds the
// 8-byte values at the same offsets.
int swd_rdmsr(int cpu, uint32_t reg, uint64_t *value) {
    if (cpu < 0 || !value) return EINVAL;
    char path[48];
    snprintf(path, sizeof path, "/dev/cpu/%d/msr", cpu);
    int fd = swd_open(path, O_RDONLY, 0);
    if (fd < 0) return errno;
    uint64_t v;
    ssize_t n;
    do {
        n = pread(fd, &v, sizeof v, off_t(reg));
    } while (n < 0 && errno == EINTR);
    int e = errno;
    close(fd);
    if (n < 0) return e;
    if (n != sizeof v) return EIO;
    *value = v;
    return 0;
}
#endif  // SWD_ARM

int swd_ioctl(int fd, unsigned long request, void *arg) {
#ifdef SWD_TARGET_SIM
    std::string dev;
    if (!machine_path_of(fd, &dev)) {
        errno = EBADF;  // not a descriptor of a device in the simulation root
        return -1;
    }
    IoctlHandler h{};
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto it = g_ioctl.find(dev);
        if (it != g_ioctl.end()) h = it->second;
    }
    if (!h.fn) {
        errno = ENOTTY;
        return -1;
    }
    return h.fn(dev.c_str(), request, arg, h.ctx);
#else
    return ioctl(fd, request, arg);
#endif
}

int swd_ioctl_register(const char *dev_path, swd_ioctl_handler_fn fn, void *ctx) {
    if (!dev_path || dev_path[0] != '/') return EINVAL;
#ifdef SWD_TARGET_SIM
    std::lock_guard<std::mutex> g(g_mu);
    if (fn)
        g_ioctl[dev_path] = {fn, ctx};
    else
        g_ioctl.erase(dev_path);
    return 0;
#else
    (void)fn, (void)ctx;
    return ENOTSUP;
#endif
}

}  // extern "C"
