// Interrupts of a card view's UIO devices: pending bits latched in the window's interrupt source
// register, and the device's interrupt count handed to whoever blocks reading the device (its
// "<dev>.irq" FIFO, which the path seam gives to an opener of the device).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "swd_sim_model.h"

namespace {

// Closes a descriptor on every path out.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string read_line(const std::string &path) {
    char buf[128] = "";
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0) return {};
    ssize_t n = ::read(f.fd, buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Stores (or ORs, latch) each word into the window file of dev, then ORs top into the top
// register when not 0. 0, ENODEV, ERANGE or the failing call's errno.
int put_words(const std::string &dev, const swd_sim_irq_source_t *src, size_t n, bool latch, uint32_t top) {
    Fd f(::open(dev.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0) return errno;
    struct stat st;
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(SWD_SIM_IRQ_SOURCE_REG + 4)) return ENODEV;
    for (size_t i = 0; i < n; i++)
        if (off_t(src[i].off) + 4 > st.st_size) return ERANGE;
    void *m = ::mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
    if (m == MAP_FAILED) return errno;
    // The sources first: a handler that sees the top bit finds what raised it.
    for (size_t i = 0; i < n; i++) {
        auto *w = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(m) + src[i].off);
        if (latch) __atomic_fetch_or(w, src[i].bits, __ATOMIC_SEQ_CST);
        else __atomic_store_n(w, src[i].bits, __ATOMIC_SEQ_CST);
    }
    if (top) __atomic_fetch_or(reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(m) + SWD_SIM_IRQ_SOURCE_REG), top, __ATOMIC_SEQ_CST);
    ::munmap(m, size_t(st.st_size));
    return 0;
}

} // namespace

extern "C" {

int swd_sim_uio_set_regs(const char *view, uint32_t uio_num, const swd_sim_irq_source_t *words, size_t n) {
    if (!view || uio_num > 255 || !words || n == 0) return EINVAL;
    for (size_t i = 0; i < n; i++)
        if (words[i].off % 4) return EINVAL;
    return put_words(std::string(view) + "/dev/uio" + std::to_string(uio_num), words, n, false, 0);
}

int swd_sim_uio_find(const char *view, const char *name, uint32_t *uio_num) {
    if (!view || !name || !*name) return EINVAL;
    for (uint32_t n = 0; n < 256; n++) {
        std::string dir = std::string(view) + "/sys/class/uio/uio" + std::to_string(n);
        struct stat st;
        if (::lstat(dir.c_str(), &st) != 0) break;  // devices are numbered without gaps
        if (read_line(dir + "/name") == name) {
            *uio_num = n;
            return 0;
        }
    }
    return ENOENT;
}

int swd_sim_raise_irq(const char *view, uint32_t uio_num, uint32_t bits, uint32_t *count_out) {
    return swd_sim_raise_irq_sources(view, uio_num, bits, nullptr, 0, count_out);
}

int swd_sim_raise_irq_sources(const char *view, uint32_t uio_num, uint32_t bits, const swd_sim_irq_source_t *src,
                              size_t n, uint32_t *count_out) {
    if (!view || bits == 0 || uio_num > 255 || (n && !src)) return EINVAL;
    for (size_t i = 0; i < n; i++)
        if (src[i].off % 4 || src[i].off == SWD_SIM_IRQ_SOURCE_REG || src[i].bits == 0) return EINVAL;
    const std::string dev = std::string(view) + "/dev/uio" + std::to_string(uio_num);
    // Latch the bits where the device's handler reads its pending sources.
    if (int rc = put_words(dev, src, n, true, bits)) return rc;
    // The device's interrupt count, kept beside it and counted under a lock between raisers.
    uint32_t count = 0;
    {
        Fd f(::open((dev + ".count").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (f.fd < 0) return errno;
        if (::flock(f.fd, LOCK_EX) != 0) return errno;
        if (::pread(f.fd, &count, sizeof count, 0) != ssize_t(sizeof count)) count = 0;
        count++;
        if (::pwrite(f.fd, &count, sizeof count, 0) != ssize_t(sizeof count)) return EIO;
    }
    if (count_out) *count_out = count;
    // No reader: the bits stay latched for the next one. A full FIFO means a reader that does not
    // keep up: it will see the bits with a later count.
    Fd fifo(::open((dev + ".irq").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (fifo.fd < 0) return errno == ENXIO ? EPIPE : errno;
    if (::write(fifo.fd, &count, sizeof count) != ssize_t(sizeof count)) return errno == EAGAIN ? EAGAIN : EIO;
    return 0;
}

} // extern "C"
