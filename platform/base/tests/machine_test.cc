/*
 * Checks simulated port I/O, MSR reads and ioctls, in simulation builds for targets other than
 * ARM. Port accesses and ioctls go to registered callbacks, while MSR reads come from a file below
 * a temporary root. Registrations outlive a test and may point at its locals, so each test
 * replaces its own with null before it returns.
 */
#include "swd_seams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim_root.h"

#if !defined(SWD_ARM) && defined(SWD_TARGET_SIM)
namespace {

struct PortLog {
    std::vector<std::string> seen;
    static uint32_t handle(uint16_t port, unsigned width, int is_write, uint32_t value, void *ctx) {
        auto *l = static_cast<PortLog *>(ctx);
        l->seen.push_back(std::to_string(port) + (is_write ? " w" : " r") + std::to_string(width) +
                          " " + std::to_string(value));
        // Adding the port makes each read show which port was asked. Zero also grants a permission
        // request, which arrives as a write.
        return is_write ? 0 : 0x11223344u + port;
    }
};

TEST(Machine, PortIoGoesToTheHandler) {
    EXPECT_EQ(swd_inb(0x80), 0xFF);  // nothing registered: floating bus
    EXPECT_EQ(swd_inl(0x80), 0xFFFFFFFFu);
    PortLog log;
    swd_port_set_handler(PortLog::handle, &log);
    // Logged as "128 w0 8": the value carries the number of ports requested.
    EXPECT_EQ(swd_ioperm(0x80, 8, 1), 0);
    swd_outb(0x5a, 0x80);
    swd_outl(0xdeadbeef, 0x84);
    // Port 1 yields 0x11223345, and a byte read keeps the low 0x45.
    EXPECT_EQ(swd_inb(0x1), 0x45);
    EXPECT_EQ(swd_inl(0x2), 0x11223346u);
    swd_port_set_handler(nullptr, nullptr);
    // The permission request comes first, with width 0.
    EXPECT_EQ(log.seen, (std::vector<std::string>{"128 w0 8", "128 w1 90", "132 w4 3735928559", "1 r1 0",
                                                   "2 r4 0"}));
}

TEST(Machine, PortPermissionCanBeRefusedByTheHandler) {
    // Refuses only width 0, the permission request. The handler's nonzero result becomes errno,
    // and the call returns -1.
    auto refuse = [](uint16_t, unsigned width, int, uint32_t, void *) -> uint32_t { return width == 0 ? EPERM : 0; };
    swd_port_set_handler(refuse, nullptr);
    errno = 0;
    EXPECT_EQ(swd_ioperm(0xB2, 1, 1), -1);
    EXPECT_EQ(errno, EPERM);
    swd_port_set_handler(nullptr, nullptr);
    EXPECT_EQ(swd_ioperm(0xB2, 1, 1), 0);
}

TEST(Machine, MsrReadsTheSimFileAtTheRegisterOffset) {
    TempRoot root;
    // The padding puts the value at the offset equal to the register number. The file ends at
    // 0x1ab, so a read at 0x1a4 finds 7 of its 8 bytes.
    std::string regs(0x1a3, '\0');
    const uint64_t v = 0x0000000064000000ull;
    regs.append(reinterpret_cast<const char *>(&v), 8);
    root.write("/dev/cpu/0/msr", regs);
    uint64_t got = 0;
    ASSERT_EQ(swd_rdmsr(0, 0x1a3, &got), 0);
    EXPECT_EQ(got, v);
    EXPECT_EQ(swd_rdmsr(0, 0x1a4, &got), EIO);  // short: the register is not there
    EXPECT_EQ(swd_rdmsr(1, 0x1a3, &got), ENOENT);
    EXPECT_EQ(swd_rdmsr(-1, 0x1a3, &got), EINVAL);
}

// Leaves a trace of each argument: the device path goes to ctx and the doubled request to arg, so
// 21 gives 42.
int answer(const char *dev, unsigned long request, void *arg, void *ctx) {
    *static_cast<std::string *>(ctx) = dev;
    *static_cast<unsigned long *>(arg) = request * 2;
    return 7;
}

TEST(Machine, IoctlIsAnsweredByTheHandlerOfTheDevice) {
    TempRoot root;
    root.write("/dev/klm_sse", "");
    root.write("/dev/other", "");
    std::string who;
    ASSERT_EQ(swd_ioctl_register("/dev/klm_sse", answer, &who), 0);
    int fd = swd_open("/dev/klm_sse", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    unsigned long out = 0;
    EXPECT_EQ(swd_ioctl(fd, 21, &out), 7);
    EXPECT_EQ(out, 42u);
    EXPECT_EQ(who, "/dev/klm_sse");
    close(fd);

    fd = swd_open("/dev/other", O_RDWR, 0);
    errno = 0;
    // The device exists below the root but has no handler, hence ENOTTY and not EBADF.
    EXPECT_EQ(swd_ioctl(fd, 21, &out), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
    errno = 0;
    EXPECT_EQ(swd_ioctl(0, 21, &out), -1);  // not a device of the simulation root
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(swd_ioctl_register("/dev/klm_sse", nullptr, nullptr), 0);
    EXPECT_EQ(swd_ioctl_register("dev/klm_sse", answer, nullptr), EINVAL);
}

}  // namespace
#endif
