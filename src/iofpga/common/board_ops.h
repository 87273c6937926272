// What the two family tables' board slots share: PCI bus rescans, PCI function counts, retimer
// PHY writes, the slices' in-band interface and the PCIe switch port setting. Everything runs
// through the utilities' shell runner and the generic I2C library, resolved in the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <span>

namespace iofpga::board {

constexpr size_t kWhy = 128; // reason buffers of the shell runner and the PHY writes

// Register offsets of one generic I2C controller: control, read data, write data, status, command.
using I2cRegs = uint32_t[5];
inline constexpr I2cRegs kI2cSetA = {0x2B0, 0x2BC, 0x2B8, 0x2C0, 0x2B4};
inline constexpr I2cRegs kI2cSetB = {0x224, 0x258, 0x254, 0x270, 0x228};

struct PhyEntry {
    uint8_t bus, addr;
    const char *name;
};
// A board's retimers, indexed by slice or fabric device.
struct PhyTable {
    const I2cRegs *regs;
    uint8_t inst;
    std::span<const PhyEntry> entries;
};

// Up to eight buses ("0c"), as the rescan and lspci texts name them.
struct Buses {
    uint8_t n;
    const char *bus[8];
    std::span<const char *const> list() const { return {bus, n}; }
};

// "echo 1 > .../0000:<bus>/rescan"; the shell runner's result, reason in why.
int rescan_bus(const char *bus, char *why, size_t whylen);
// Rescans buses in order for slice (or IOFPGA_ALL_DEVS), writing the failure text of the last
// failed bus; stop_first ends at the first failure. 0, or 22 when any bus failed.
int rescan_buses(std::span<const char *const> buses, bool stop_first, uint32_t dev, char *text, size_t size);
// The rescan-required answer from the expected and the found slice counts.
int rescan_required(uint32_t expected, uint32_t found, char *text, size_t size);
// A PCI function count for slot answers: the number read, divided by divisor. Failures give 22
// with "Failed to get <what> - error returned by popen()" or the parse text.
int device_count(const char *cmd, uint32_t divisor, const char *what, uint32_t *count, char *text, size_t size);
// Runs an lspci counting pipeline and reads one decimal number: 0; -1 when the pipe could not be
// opened; -2 when no number came back (errno-style code of the parse in *parse_err).
int read_count(const char *cmd, uint32_t *count, int *parse_err);
// Both workaround writes of one retimer: (31 into 0xF700), then (25 into 0x1000); stop_on_first
// skips the second after a failed first. Returns the last write's code; failed_reg gets the PHY
// register of the last failure (0 when none) and why its reason.
int phy_workaround(const PhyTable &t, size_t index, pthread_mutex_t *mu, bool stop_on_first, uint32_t *failed_reg, char *why,
                   size_t whylen);
// The PHY write alone (the generic I2C library's, which takes mu around it). 95 when that library
// is not in the process, 22 for an index past the table.
int phy_write(const PhyTable &t, size_t index, pthread_mutex_t *mu, uint32_t value, uint32_t reg, char *why, size_t whylen);
// Starts or stops a slice's in-band interface on the host: "ssh <host> <script> start|stop <bus>
// <tag><slice>". The host address must be a dotted quad: it goes into a shell command.
int inband(const char *script, const char *tag, bool create, const char *bus, uint32_t slice, char *cmd_out,
           size_t cmd_len, char *why, size_t whylen);
// "setpci -s <prefix>:<bus>.0 98.B=<cap>".
int set_port_capability(const char *prefix, const char *bus, uint8_t cap, char *why, size_t whylen);

// Polls a PCI count up to five times, 50 ms apart, until it is non-zero. The count function's
// code is returned at once when it fails; polls gets the number of polls made.
template <typename F> int poll_count(F count_fn, uint32_t *found, int *polls);

} // namespace iofpga::board

#include "swd_seams.h"

template <typename F> int iofpga::board::poll_count(F count_fn, uint32_t *found, int *polls) {
    *found = 0;
    *polls = 0;
    for (int i = 0; i < 5; ++i) {
        if (i) swd_sleep_ms(50);
        ++*polls;
        if (int rc = count_fn(found)) return rc;
        if (*found) break;
    }
    return 0;
}
