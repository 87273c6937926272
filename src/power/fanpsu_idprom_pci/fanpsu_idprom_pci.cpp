// Auto-poll IDPROM copies: the start bit asks the FPGA to refresh a device's image, the NACK bit
// says the device did not answer, and the image is read out of the mapped BAR window.
#include "fanpsu_idprom_pci.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "swd_seams.h"

// Register access of the process (libslotwarden_iofpga in a card process), instance 0.
extern "C" int iofpga_pci_read_memory(uint32_t offset, uint32_t *value);
extern "C" int iofpga_pci_write_memory(uint32_t offset, uint32_t value);

volatile uint8_t *iofpga_base_pci_fan_psu = nullptr;

namespace {

// On Linux these are the values of EINVAL, ENODEV, ENXIO and EBUSY.
constexpr int kArg = 22, kNoDev = 19, kNotMapped = 6, kRetry = 16;
constexpr uint32_t kIofpgaDevId = 0x0101;
// kPolls bounds the sleeps, not the reads: a refresh that never ends is read 12 times, with 11
// sleeps of 5 ms between, about 55 ms in all.
constexpr uint32_t kPolls = 11, kPollMs = 5;

// A null buffer or zero length drops the message, so callers report errors without testing err
// first. Longer text is cut to fit and still terminated.
__attribute__((format(printf, 3, 4))) void say(char *buf, uint32_t len, const char *fmt, ...) {
    if (!buf || !len) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, len, fmt, ap);
    va_end(ap);
}

// 0, or 22 with the detail in why.
int lookup(uint32_t board, uint32_t dev, fan_psu_autopoll_entry_t &e, char *why, size_t len) {
    if (board == FAN_PSU_BOARD_PSU) {
        if (dev > 9) {
            std::snprintf(why, len, "Invalid PSU number %d ", static_cast<int>(dev));
            return kArg;
        }
        // Supplies are wired in swapped pairs, so the bit number is the device number with its
        // lowest bit flipped. Supply 9 gives n = 8: start bit 0x100, NACK bit 0x40000, image at
        // 0x800. Supply 0 gives n = 1: 0x2, 0x800 and 0x100.
        const uint32_t n = dev ^ 1;
        e = {0x2E4, 1u << n, (1u << n) << 10, n * 0x100};
        return 0;
    }
    if (board == FAN_PSU_BOARD_FAN) {
        if (dev > 2) {
            std::snprintf(why, len, "Invalid Fan number %d ", static_cast<int>(dev));
            return kArg;
        }
        // Fans keep their own number, and the NACK bit sits 16 above the start bit instead of 10.
        // Fan 1 gives 0x2, 0x20000 and 0xD00; the image of fan 2 ends at 0xF00, exactly the end of
        // the window.
        e = {0x2E0, 1u << dev, 1u << (16 + dev), 0xC00 + dev * 0x100};
        return 0;
    }
    std::snprintf(why, len, "Invalid board type for IDPROM %08x ", board);
    return kArg;
}

} // namespace

extern "C" {

uint64_t swd_get_iofpga_pci_base_addr_fan_psu(char *err, uint32_t err_len) {
    char cmd[160], out[64] = "";
    // Split at spaces, a line such as "Memory at 40000000 (32-bit" has the address as its third
    // field.
    std::snprintf(cmd, sizeof cmd, "lspci -vd %x:%x | grep \"Memory at\" | cut -d' ' -f3",
                  static_cast<unsigned>(SWD_PCI_VENDOR_ID), kIofpgaDevId);
    if (swd_shell_run(cmd, out, sizeof out) < 0) {
        say(err, err_len, "Failure to get PCI base address of IOFPGA with cmd=%s", cmd);
        return 0;
    }
    // One hexadecimal number on the first line; anything else is no device.
    char *end = nullptr;
    // strtoull reports overflow only through errno, so an old value must not be left there.
    errno = 0;
    // Parsing stops at the newline, so with several matching lines the first one counts. Empty
    // output or "<unassigned>" has no digits and gives 0, the same result as an address of zero.
    const unsigned long long v = std::strtoull(out, &end, 16);
    if (errno || end == out || (*end && *end != '\n' && *end != ' ')) return 0;
    return v;
}

int swd_pci_fan_psu_lib_init(char *err, uint32_t err_len) {
    if (iofpga_base_pci_fan_psu) return 0;
    const uint64_t base = swd_get_iofpga_pci_base_addr_fan_psu(err, err_len);
    if (base == 0) {
        say(err, err_len, "pci_base_addr = 0 no device");
        return kNoDev;
    }
    // Opened only to tell an open failure from a mapping failure; swd_win_map below gets the path,
    // not this descriptor.
    int fd = swd_open("/dev/mem", O_RDWR | O_SYNC, 0);
    if (fd < 0) {
        say(err, err_len, "Failed to open /dev/mem: %s", std::strerror(errno));
        return kNoDev;
    }
    close(fd); // the window keeps a descriptor of its own for the life of the process
    // With a base of 0x40000000 the window starts at physical address 0x49008000.
    void *m = swd_win_map("/dev/mem", base + FAN_PSU_WINDOW_OFFSET, FAN_PSU_WINDOW_SIZE, nullptr);
    if (!m) {
        say(err, err_len, "Failed to mmap /dev/mem with size = %d base_addr = 0x%" PRIx64 " (pagesize=%d): %s",
            static_cast<int>(FAN_PSU_WINDOW_SIZE), base, static_cast<int>(sysconf(_SC_PAGESIZE)), std::strerror(errno));
        return kNoDev;
    }
    // Set last, so a failed init leaves the pointer null and a later call tries again from the
    // start.
    iofpga_base_pci_fan_psu = static_cast<volatile uint8_t *>(m);
    return 0;
}

int iofpga_pci_block_read_memory(uint32_t offset, uint8_t *dst, uint32_t len, char *err, uint32_t err_len) {
    if (!iofpga_base_pci_fan_psu) {
        say(err, err_len, "iofpga_base_pci_fan_psu is NULL ");
        return kNotMapped;
    }
    if (!dst || !len) {
        say(err, err_len, "NULL values for return buffer ");
        return kArg;
    }
    // Written as a subtraction because offset + len could wrap in 32 bits; the first test keeps
    // the subtraction from going below zero. Offset 0xEF8 leaves 8 bytes, so a length of 16 is
    // refused, while 0xEF0 leaves exactly 16.
    if (offset > FAN_PSU_WINDOW_SIZE || len > FAN_PSU_WINDOW_SIZE - offset) {
        say(err, err_len, "offset 0x%x length %u outside the 0x%x-byte window ", offset, len, FAN_PSU_WINDOW_SIZE);
        return kArg;
    }
    swd_win_read_block(iofpga_base_pci_fan_psu, offset, dst, len);
    return 0;
}

// The buffer must hold at least four bytes, since nothing is checked here.
uint8_t *adjust_bytes(uint8_t *buf) {
    buf[0] = 0xAB;
    buf[1] = 0xAB;
    buf[2] = 0x03;
    buf[3] = 0xA0;
    return buf + 3;
}

int swd_read_fan_psu_idprom(uint32_t dev, uint32_t board, uint8_t *out, uint32_t out_len, char *err, uint32_t err_len) {
    // Cleared before the checks, so a refused call or a failed refresh leaves zeros rather than an
    // earlier image.
    if (out && out_len) std::memset(out, 0, out_len);
    if (err && err_len) err[0] = '\0';
    char why[128] = "";
    fan_psu_autopoll_entry_t e{};
    if (lookup(board, dev, e, why, sizeof why) != 0) {
        say(err, err_len, "SWD_FAN_PSU_LIB-: FAIL %s ", why);
        return kArg;
    }
    // The image is always 256 bytes: a shorter buffer would be overrun by the copy.
    if (!out || out_len < FAN_PSU_IDPROM_LEN) {
        say(err, err_len, "SWD_FAN_PSU_LIB-: FAIL output buffer of %u bytes, the IDPROM takes %u ", out ? out_len : 0,
            FAN_PSU_IDPROM_LEN);
        return kArg;
    }
    uint32_t v = 0;
    int rc = iofpga_pci_read_memory(e.reg, &v);
    if (rc) {
        say(err, err_len, "SWD_FAN_PSU_LIB-: PCI read falied initial check of Auto poll NACK register rc=%d ", rc);
        return rc;
    }
    // A NACK from an earlier refresh is already set. Writing the start bit clears it and starts a
    // new refresh, whose result is left to the caller's next call.
    if (v & e.nack_bit) {
        say(err, err_len,
            "SWD_FAN_PSU_LIB-: NACK in first try: device 0x%x register:%08x value:%08x retry the IDPROM read Clearing NACK !! ",
            dev, e.reg, v);
        if ((rc = iofpga_pci_write_memory(e.reg, e.start_bit)) != 0) {
            say(err, err_len,
                "SWD_FAN_PSU_LIB-: PCI write falied to set autopoll for device :0x%x rc=%d after NACK in fisrt try ", dev, rc);
            return rc;
        }
        swd_sleep_ms(1);
        return kRetry;
    }
    // Writes this device's start bit alone, not merged with the value just read.
    if ((rc = iofpga_pci_write_memory(e.reg, e.start_bit)) != 0) {
        say(err, err_len, "SWD_FAN_PSU_LIB-: PCI write falied to set autopoll for device :0x%x rc=%d", dev, rc);
        return rc;
    }
    for (uint32_t sleeps = 0;; ++sleeps) {
        if ((rc = iofpga_pci_read_memory(e.reg, &v)) != 0) {
            say(err, err_len, "SWD_FAN_PSU_LIB-: PCI read falied for reading auto poll reg:0x%x device:%08x rc=%d", e.reg,
                dev, rc);
            return rc;
        }
        // Tested before the start bit, because a refresh can end with the start bit clear and a
        // NACK set, which must not count as a finished image.
        if (v & e.nack_bit) {
            say(err, err_len,
                "SWD_FAN_PSU_LIB-: Repeated NACK for device %x retry the IDPROM read register:%08x value:%08x Clearing NACK ",
                dev, e.reg, v);
            if ((rc = iofpga_pci_write_memory(e.reg, e.start_bit)) != 0) {
                say(err, err_len,
                    "SWD_FAN_PSU_LIB-: PCI write falied to set autopoll for device :0x%x rc=%d after repeated NACK  ", dev, rc);
                return rc;
            }
            swd_sleep_ms(1);
            return kRetry;
        }
        if (!(v & e.start_bit)) break;
        // Checked after the read, so the last sleep is still followed by one more look at the
        // register.
        if (sleeps == kPolls) {
            say(err, err_len, "SWD_FAN_PSU_LIB-: %d retries exhanusted: Cannnot read device:0x%x IDPROM ",
                static_cast<int>(kPolls), dev);
            return kRetry;
        }
        swd_sleep_ms(kPollMs);
    }
    // The mapping is first checked inside this call, so without init the refresh runs and the
    // result is then 6. The detail in why is not passed on, only the code.
    if ((rc = iofpga_pci_block_read_memory(e.win_offset, out, FAN_PSU_IDPROM_LEN, why, sizeof why)) != 0) {
        say(err, err_len, "SWD_FAN_PSU_LIB-: Block read failed for IDPROM device:0x%x instance:%d rc:%d  ", dev, 0, rc);
        return rc;
    }
    // Only fan images get their first four bytes replaced; a supply's image is returned as read.
    if (board == FAN_PSU_BOARD_FAN) adjust_bytes(out);
    return 0;
}

} // extern "C"
