/*
 * Carries reads and writes on the processor's I2C buses through the kernel's bus devices. Both
 * entry points check their arguments first, then build messages that point straight at the
 * caller's buffer and pass them to one shared routine. That routine opens the bus, runs the
 * transfer and closes it again, so no descriptor outlives a call.
 */
#include "cpu_i2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "swd_seams.h"

namespace {

int transfer(uint32_t bus, i2c_msg *msgs, uint32_t n, char *errbuf, uint32_t size) {
    char path[32];
    snprintf(path, sizeof path, "/dev/i2c-%u", unsigned(bus));
    int fd = swd_open(path, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        // A failure that left errno at 0 must not be returned as success.
        const int e = errno ? errno : ENODEV;
        if (errbuf && size) snprintf(errbuf, size, "cannot open %s: %s", path, strerror(e));
        return e;
    }
    i2c_rdwr_ioctl_data data{msgs, n};
    const int r = swd_ioctl(fd, I2C_RDWR, &data);
    // Saved before close, which may overwrite it.
    const int e = errno;
    close(fd);
    // I2C_RDWR returns the number of messages done, so success is not 0.
    if (r >= 0) return 0;
    const int rc = e ? e : EIO;
    if (errbuf && size)
        snprintf(errbuf, size, "I2C transfer to 0x%x on bus %u failed: %s", unsigned(msgs[0].addr), unsigned(bus),
                 strerror(rc));
    return rc;
}

bool bad(uint32_t dev, const void *p, uint32_t len, char *errbuf, uint32_t size) {
    // These limits also keep the later narrowing to 16 bits lossless.
    if (p && len && len <= CPU_I2C_MAX_LEN && dev <= 0x7F) return false;
    if (errbuf && size) snprintf(errbuf, size, "bad CPU I2C transfer (device 0x%x, %u bytes)", unsigned(dev), unsigned(len));
    return true;
}

} // namespace

extern "C" {

int arm_cpu_i2c_port_rd(uint32_t bus, uint32_t cmd, uint32_t dev, uint8_t *buf, uint32_t len, char *errbuf,
                        uint32_t size) {
    if (bad(dev, buf, len, errbuf, size) || cmd > 0xFF) return EINVAL;
    uint8_t c = uint8_t(cmd);
    // Both messages go in one request, so no stop condition separates the command byte from the
    // read.
    i2c_msg msgs[2] = {{uint16_t(dev), 0, 1, &c}, {uint16_t(dev), I2C_M_RD, uint16_t(len), buf}};
    return transfer(bus, msgs, 2, errbuf, size);
}

int arm_cpu_i2c_port_wr(uint32_t bus, uint32_t, uint32_t dev, uint8_t *data, uint32_t len, char *errbuf,
                        uint32_t size) {
    if (bad(dev, data, len, errbuf, size)) return EINVAL;
    i2c_msg msg{uint16_t(dev), 0, uint16_t(len), data};
    return transfer(bus, &msg, 1, errbuf, size);
}

} // extern "C"
