/*
 * Backs the code under test with plain arrays and recorders, so that a test can read back what
 * reached the registers, the shell and the PHY. The extern "C" functions share the globals of
 * namespace fake, where a test sets failures beforehand and finds the logged calls afterwards.
 * reset has to run before each test: it clears those globals, points the seams at a temporary root
 * and makes the clock record.
 */
#include "fake_access.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "iofpga_access.h"
#include "iofpga_phy.h"
#include "swd_seams.h"

namespace fake {
uint32_t regs[4][kWindow / 4];
int fail_reads, fail_writes, writes;
std::vector<std::string> commands;
std::string fail_command;
std::vector<PhyWrite> phy_writes;
int phy_fail_on;
std::string host;

namespace {
std::string root() {
    // Built on the first call and kept for the whole process, so later resets reuse the same
    // directory.
    static std::string r = [] {
        char tmpl[] = "/tmp/swd_iofpga_table_XXXXXX";
        const char *d = mkdtemp(tmpl);
        std::string s = d ? d : "/tmp";
        std::filesystem::create_directories(s + "/bin");
        std::ofstream(s + "/" SWD_SIM_ROOT_MARKER); // the seams accept only a marked root
        std::ofstream(s + "/bin/lspci") << "#!/bin/sh\ncat \"$SWD_SIM_ROOT/lspci.out\"\n";
        std::filesystem::permissions(s + "/bin/lspci", std::filesystem::perms::owner_all);
        return s;
    }();
    return r;
}
} // namespace

void set_lspci(const std::string &lines) { std::ofstream(root() + "/lspci.out") << lines; }

std::vector<uint64_t> waits_ms() {
    // The first call, with a null buffer, yields the number of waits and so the size for the
    // second. The division turns 50000 into 50.
    std::vector<uint64_t> w(swd_clock_recorded(nullptr, 0));
    swd_clock_recorded(w.data(), w.size());
    for (auto &x : w) x /= 1000;
    return w;
}

void reset() {
    std::memset(regs, 0, sizeof regs);
    fail_reads = fail_writes = writes = 0;
    commands.clear();
    fail_command.clear();
    phy_writes.clear();
    phy_fail_on = 0;
    host = "10.0.0.1";
    setenv(SWD_SIM_ROOT_ENV, root().c_str(), 1);
    set_lspci("");
    swd_clock_set_mode(SWD_CLOCK_SCALED, 0); // waits are recorded, never slept
    swd_clock_record(1);
    swd_clock_clear_recorded();
}
} // namespace fake

extern "C" {
int iofpga_pci_read_memory_v2(uint32_t off, uint32_t *v, uint8_t inst) {
    if (inst > 3) return 22;
    // The injected code comes after the instance check but before the offset check, so instance 4
    // still gives 22 while a bad offset gives the injected code.
    if (fake::fail_reads) return fake::fail_reads;
    if (off % 4 || off >= fake::kWindow) return 22;
    *v = fake::regs[inst][off / 4];
    return 0;
}
int iofpga_pci_write_memory_v2(uint32_t off, uint32_t v, uint8_t inst) {
    if (inst > 3) return 22;
    if (fake::fail_writes) return fake::fail_writes;
    if (off % 4 || off >= fake::kWindow) return 22;
    fake::regs[inst][off / 4] = v;
    ++fake::writes;
    return 0;
}
int iofpga_pci_read_memory(uint32_t off, uint32_t *v) { return iofpga_pci_read_memory_v2(off, v, 0); }
int iofpga_pci_write_memory(uint32_t off, uint32_t v) { return iofpga_pci_write_memory_v2(off, v, 0); }

int swd_run_shell_cmd(char *reason, uint32_t size, const char *fmt, ...) {
    char cmd[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    // Logged before the failure test, so a command made to fail is still listed.
    fake::commands.push_back(cmd);
    if (!fake::fail_command.empty() && fake::commands.back().find(fake::fail_command) != std::string::npos) {
        if (reason && size) std::snprintf(reason, size, "fake failure of %s", cmd);
        return -1;
    }
    return 0;
}

int bcm_i2c_phy_reg_wr(gen_i2c_dev_t *d, uint32_t value, uint32_t reg, char *err, uint32_t len) {
    fake::phy_writes.push_back({d->iofpga_inst, d->bus, d->dev_addr, d->regs->ctrl, value, reg,
                                d->rd_mutex && d->rd_mutex == d->wr_mutex && d->data_len == 4 && d->addr_len == 4});
    // The write is already in the list, so the size is its 1-based number and a phy_fail_on of 0
    // never matches.
    if (static_cast<int>(fake::phy_writes.size()) == fake::phy_fail_on) {
        std::snprintf(err, len, "I2C_LIB-fake: NACK");
        return -1;
    }
    return 0;
}

int platform_get_host_ip_formatted_str(char *buf, uint32_t len) {
    if (fake::host.empty()) return -1;
    std::snprintf(buf, len, "%s", fake::host.c_str());
    return 0;
}
}
