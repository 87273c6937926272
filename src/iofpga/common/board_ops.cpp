/*
 * Turns board-level requests into shell commands or generic I2C writes and reports failures as a
 * code plus text in the caller's buffer. The functions come in layers: rescan_buses repeats
 * rescan_bus, device_count turns the result of read_count into a slot answer, and phy_workaround
 * issues two phy_write calls. Lower layers pass on raw codes such as -1 or the shell runner's
 * result, while the slot-level answers use 0 and 22. No state is kept here; the PHY mutex and all
 * buffers belong to the caller.
 */
#include "board_ops.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iofpga_common.h"
#include "iofpga_phy.h"
#include "swd_seams.h"

// Resolved in the process: the utilities' shell runner; the generic I2C library and the platform's
// host address (0 with the text in buf) where the process has them.
extern "C" int swd_run_shell_cmd(char *reason, uint32_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Weak symbols resolve to null when nothing in the process defines them, so both functions below
// must be tested before they are called.
extern "C" int bcm_i2c_phy_reg_wr(gen_i2c_dev_t *, uint32_t, uint32_t, char *, uint32_t) __attribute__((weak));
extern "C" int platform_get_host_ip_formatted_str(char *buf, uint32_t len) __attribute__((weak));

namespace iofpga::board {
namespace {

constexpr int kNotLoaded = 95;

// A dotted quad of at most 15 characters: the only host text allowed into the ssh command.
bool dotted_quad(const char *s) {
    // Looks at 16 bytes at most, so a full buffer without a terminator is refused rather than read
    // past.
    size_t len = strnlen(s, 16);
    if (len == 0 || len > 15) return false;
    int parts = 0;
    const char *p = s;
    while (*p) {
        // Each part must start with a digit, which refuses "1..2.3" at its second dot.
        if (*p < '0' || *p > '9') return false;
        unsigned v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<unsigned>(*p++ - '0');
            // Stopping at the fourth digit keeps v at 999 or less before the range test, so it
            // cannot overflow.
            if (++digits > 3) return false;
        }
        if (v > 255) return false;
        ++parts;
        if (*p == '.') {
            ++p;
            // A dot must be followed by another part: "1.2.3.4." fails here, while "1.2.3.4.5"
            // gets through the loop and fails on the count of 5.
            if (!*p) return false;
        } else if (*p) {
            return false;
        }
    }
    return parts == 4;
}

} // namespace

// The sysfs file goes through the path seam; the command keeps its machine form on a card.
int rescan_bus(const char *bus, char *why, size_t whylen) {
    char path[96], real[512];
    std::snprintf(path, sizeof path, "/sys/class/pci_bus/0000:%s/rescan", bus);
    if (int rc = swd_path_map(path, real, sizeof real)) {
        set_text(why, whylen, "Cannot reach %s: %s", path, std::strerror(rc));
        return -1;
    }
    if (std::strcmp(path, real) == 0) return swd_run_shell_cmd(why, static_cast<uint32_t>(whylen), "echo 1 > %s", path);
    // Must start empty, because swd_shell_quote appends to what the buffer already holds;
    // ensure_mem_node relies on the same behaviour.
    char quoted[600] = "";
    if (swd_shell_quote(quoted, sizeof quoted, real) != 0) {
        set_text(why, whylen, "Path of %s too long", path);
        return -1;
    }
    return swd_run_shell_cmd(why, static_cast<uint32_t>(whylen), "echo 1 > %s", quoted);
}

int rescan_buses(std::span<const char *const> buses, bool stop_first, uint32_t dev, char *text, size_t size) {
    int result = 0;
    for (const char *bus : buses) {
        char why[kWhy] = "";
        if (rescan_bus(bus, why, sizeof why) == 0) continue;
        if (dev == 0xFFFFu)
            set_text(text, size, "Failed to rescan PCI bus %s for discoverying all devices: %s", bus, why);
        else
            set_text(text, size, "Failed to rescan PCI bus %s for discoverying device %d: %s", bus, static_cast<int>(dev), why);
        // Stays 22 even if later buses succeed. With three buses where the first and third fail
        // and stop_first is false, all three are tried and the text names the third.
        result = 22;
        if (stop_first) break;
    }
    return result;
}

int rescan_required(uint32_t expected, uint32_t found, char *text, size_t size) {
    // More slices than expected also count as matching: 5 found for 4 expected returns 0. In this
    // function 22 is the answer "required", not a failed call.
    if (found >= expected) {
        set_text(text, size, "Slice count matching so out of reset not required slc_cnt/exp_slc_cnt = (%d/%d)",
                 static_cast<int>(found), static_cast<int>(expected));
        return 0;
    }
    set_text(text, size, "Slice count not matching so out of reset required slc_cnt/exp_slc_cnt = (%d/%d)",
             static_cast<int>(found), static_cast<int>(expected));
    return 22;
}

int read_count(const char *cmd, uint32_t *count, int *parse_err) {
    *count = 0;
    *parse_err = 0;
    FILE *f = swd_popen(cmd, "r");
    if (!f) return -1;
    char line[64] = "";
    bool got = std::fgets(line, sizeof line, f) != nullptr;
    char rest[64];
    // Reads the remaining output so the command can finish writing before the pipe is closed; only
    // the first line is parsed.
    while (std::fgets(rest, sizeof rest, f)) {
    }
    swd_pclose(f);
    if (!got) {
        *parse_err = ENODATA;
        return -2;
    }
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a parse failure.
    errno = 0;
    long v = std::strtol(line, &end, 10);
    // "12\n" and "12 x" both give 12; "12x", an empty line, a negative number and anything above
    // 65535 are refused. Where strtol itself reports nothing, the code becomes EINVAL.
    if (end == line || errno || v < 0 || v > 0xFFFF || (*end && *end != '\n' && *end != ' ')) {
        *parse_err = errno ? errno : EINVAL;
        return -2;
    }
    *count = static_cast<uint32_t>(v);
    return 0;
}

// The division drops the remainder, so 7 functions with divisor 2 give 3, and a divisor of 0
// counts as 1. *count is written only on success.
int device_count(const char *cmd, uint32_t divisor, const char *what, uint32_t *count, char *text, size_t size) {
    uint32_t n = 0;
    int err = 0;
    int rc = read_count(cmd, &n, &err);
    if (rc == -1) {
        set_text(text, size, "Failed to get %s - error returned by popen()", what);
        return 22;
    }
    if (rc == -2) {
        set_text(text, size, "Failed to parse lscpi output: %s", std::strerror(err));
        return 22;
    }
    *count = n / (divisor ? divisor : 1);
    return 0;
}

int phy_write(const PhyTable &t, size_t index, pthread_mutex_t *mu, uint32_t value, uint32_t reg, char *why,
              size_t whylen) {
    if (index >= t.entries.size()) {
        set_text(why, whylen, "No retimer entry %zu", index);
        return 22;
    }
    if (!bcm_i2c_phy_reg_wr) {
        set_text(why, whylen, "Generic I2C library not loaded");
        return kNotLoaded;
    }
    // The cast of t.regs below relies on both types having the same layout; this catches a change
    // in size, but not a reordering of the offsets.
    static_assert(sizeof(I2cRegs) == sizeof(gen_i2c_regs_t), "five register offsets");
    gen_i2c_dev_t d{};
    d.iofpga_inst = t.inst;
    d.regs = reinterpret_cast<const gen_i2c_regs_t *>(t.regs);
    d.bus = t.entries[index].bus;
    d.dev_addr = t.entries[index].addr;
    d.data_len = 4;
    d.addr_len = 4;
    // Reads and writes get the same mutex, so both directions share one lock.
    d.rd_mutex = mu;
    d.wr_mutex = mu;
    return bcm_i2c_phy_reg_wr(&d, value, reg, why, static_cast<uint32_t>(whylen));
}

int phy_workaround(const PhyTable &t, size_t index, pthread_mutex_t *mu, bool stop_on_first, uint32_t *failed_reg,
                   char *why, size_t whylen) {
    *failed_reg = 0;
    int rc = phy_write(t, index, mu, 31, 0xF700, why, whylen);
    if (rc) *failed_reg = 0xF700;
    // Without stop_on_first the second write runs regardless. If the first fails and the second
    // succeeds, the result is 0 but *failed_reg is still 0xF700, so callers must check both.
    if (rc && stop_on_first) return rc;
    rc = phy_write(t, index, mu, 25, 0x1000, why, whylen);
    if (rc) *failed_reg = 0x1000;
    return rc;
}

int inband(const char *script, const char *tag, bool create, const char *bus, uint32_t slice, char *cmd_out,
           size_t cmd_len, char *why, size_t whylen) {
    char host[16] = "";
    if (!platform_get_host_ip_formatted_str || platform_get_host_ip_formatted_str(host, sizeof host) != 0) {
        set_text(why, whylen, "Host address not available");
        // The caller still gets a printable command name when no command could be built.
        set_text(cmd_out, cmd_len, "ssh");
        return -1;
    }
    // Terminates the buffer whatever the platform function wrote, before it is parsed and printed.
    host[sizeof host - 1] = '\0';
    if (!dotted_quad(host)) {
        set_text(why, whylen, "Host address '%.15s' is not a dotted IPv4 address", host);
        set_text(cmd_out, cmd_len, "ssh");
        return -1;
    }
    const char *verb = create ? "start" : "stop";
    // cmd_out is only a copy for reporting; the runner formats the command again from the same
    // arguments. The two format strings must change together, or the reported command will differ
    // from the one run.
    set_text(cmd_out, cmd_len, "ssh %s %s %s %s %s%d", host, script, verb, bus, tag, static_cast<int>(slice));
    return swd_run_shell_cmd(why, static_cast<uint32_t>(whylen), "ssh %s %s %s %s %s%d", host, script, verb, bus, tag,
                             static_cast<int>(slice));
}

int set_port_capability(const char *prefix, const char *bus, uint8_t cap, char *why, size_t whylen) {
    return swd_run_shell_cmd(why, static_cast<uint32_t>(whylen), "setpci -s %s:%s.0 98.B=%d", prefix, bus, static_cast<int>(cap));
}

} // namespace iofpga::board
