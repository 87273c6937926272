// The chipset's SPI controller: discovery of its PCI function with libpci, its 4 KiB register
// window from "/dev/mem", the BIOS write enable, and software-sequenced SPI cycles of at most 64
// bytes. Every path goes through the seams: libpci reads the sysfs tree the path seam names and
// the window is mapped through the window seam, so nothing here reaches the host machine in the
// simulation build.
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#ifndef SWD_ARM
extern "C" {
#include <pci/pci.h>
}
#endif

#include "internal.h"
#include "iofpga_access.h"
#include "swd_seams.h"

using namespace bootflash;

namespace {

// Control dword bits.
enum : uint32_t {
    SSFS_SCIP = 1u << 0,    // cycle in progress
    SSFS_FCERR = 1u << 3,   // the controller refused or failed the cycle
    SSFC_SCGO = 1u << 9,
    SSFC_ACS = 1u << 10,    // atomic: prefix opcode first, then wait for the flash
    SSFC_DS = 1u << 22,     // data cycle
    SSFC_KEEP = 0xFF0083FFu // bits 0-9, 15 and 24-31 of a kept control dword
};
// Opcode types.
enum : uint32_t { OPT_RD_NOADDR = 0, OPT_WR_NOADDR = 1, OPT_RD_ADDR = 2, OPT_WR_ADDR = 3 };
enum : uint32_t { R_FADDR = 0x08, R_FDATA = 0x10, R_BIOS_CNTL_K1 = 0xFC };
constexpr int kCfgBiosCntl = 0xDC, kCfgRcba = 0xF0, kCfgSpiBase = 0x54, kCfgBar0 = 0x10;
constexpr uint32_t kPollAttempts = 100000, kPollSleepUs = 10;

// Register layout in force until discovery identifies kind 3, and put back by bootldr_x86_forget.
// The cycle code goes through bootldr_pch_regs and not through this table, so the layout can
// change at run time.
const bootldr_pch_regs_t kDefaultRegs = {0x90, 0x90, 0x94, 0x96, 0x98, 0xF8000000u};
const bootldr_pch_regs_t kDenvertonRegs = {0xA0, 0xA0, 0xA4, 0xA6, 0xA8, 0xFE000000u};

// Chooses the PCI device id, the way the window's address is found and the register base.
// bootldr_x86_forget leaves it alone, so a rediscovery looks for the same chipset.
uint32_t g_kind;
bool g_denverton;
// Set only once the window is mapped, so a failed discovery is tried again in full on the next
// call.
bool g_discovered;
// Separate from g_discovered: _arch_sw_init can discover the chipset without running the one-time
// settle and unlock steps that first_access still owes.
bool g_first_access = true;
// Null until discovery succeeds. The register functions reach it only after first_access has
// returned 0.
volatile uint8_t *g_spi_map;

// Offset of the SPI registers inside the mapped window. For kinds 1 and 3 the window starts at the
// registers themselves; for the others it starts 0x800 below them, which also halves the offsets
// the register functions accept.
uint32_t reg_base() { return g_kind == 1 || g_kind == 3 ? 0 : 0x800; }

#ifdef SWD_ARM
// A 32-bit ARM card has no x86 chipset: no PCI function to find, no configuration space to reach.
struct pci_dev {
    uint16_t vendor_id, device_id;
};
struct pci_dev *lpc_hdl;
// Makes bios_we return before it touches configuration space or dereferences lpc_hdl.
bool lpc_ok() { return false; }
void release_pci() {}
uint16_t cfg_read16(int) { return 0xFFFF; }
int cfg_write16(int, uint16_t) { return 0; }
#else
struct pci_access *pacc;
struct pci_dev *lpc_hdl;
uint32_t g_rcba_base;

uint16_t device_for_kind(uint32_t kind) {
    switch (kind) {
    case 1: return 0x1F38;
    case 2: return 0x8C54;
    case 3: return 0x19E0;
    default: return 0x2310;
    }
}

// libpci reports fatal errors through a callback that must not return; discovery catches them.
// Outside discovery libpci's own rule holds: its state after a fatal error is unusable.
jmp_buf g_pci_jmp;
// True only while the function that called setjmp is still running. Jumping to a buffer whose
// function has returned is undefined, so each exit from a guarded call must clear it.
bool g_pci_jmp_armed;
__attribute__((noreturn)) void pci_fatal(char *msg, ...) {
    va_list ap;
    va_start(ap, msg);
    char text[256];
    vsnprintf(text, sizeof text, msg, ap);
    va_end(ap);
    BL_ERR("libpci: %s\n", text);
    // Control resumes at the armed setjmp, which then returns 1. With nothing armed there is no
    // frame to return to, and since this callback must not return, the process ends.
    if (g_pci_jmp_armed) longjmp(g_pci_jmp, 1);
    abort();
}
void pci_quiet(char *, ...) {}

bool lpc_ok() { return lpc_hdl && lpc_hdl->vendor_id && lpc_hdl->device_id; }

// lpc_hdl points into the device list that pci_cleanup frees, so both pointers have to be cleared
// together. Calling it with nothing allocated does nothing.
void release_pci() {
    if (pacc) pci_cleanup(pacc);
    pacc = nullptr;
    lpc_hdl = nullptr;
}

// Scans the PCI functions for the chipset's; false when libpci gave up. Kept free of objects
// with destructors: a libpci failure leaves through longjmp.
bool scan_for(uint16_t dev_id, const char *sysfs) {
    g_pci_jmp_armed = true;
    // Returns 0 when the jump is set up and 1 when pci_fatal comes back here. The half-initialised
    // pacc is left for the caller to release.
    if (setjmp(g_pci_jmp) != 0) {
        g_pci_jmp_armed = false;
        return false;
    }
    // The access method, callbacks and sysfs path must be in place before pci_init, which picks
    // the back end and can already report errors through them.
    pacc->method = PCI_ACCESS_SYS_BUS_PCI;
    pacc->error = pci_fatal;
    pacc->warning = pci_quiet;
    pacc->debug = pci_quiet;
    pci_set_param(pacc, const_cast<char *>("sysfs.path"), const_cast<char *>(sysfs));
    pci_init(pacc);
    pci_scan_bus(pacc);
    for (struct pci_dev *d = pacc->devices; d; d = d->next) {
        // The list entries from the scan need their identification filled in before the comparison
        // below.
        pci_fill_info(d, 0x3F);
        if (d->vendor_id == 0x8086 && d->device_id == dev_id) {
            lpc_hdl = d;
            BL_DBG("PCI LPC device found device_id: 0x%x, vendor_id: 0x%x, %u-%u-%u-%d\n", d->device_id, d->vendor_id,
                   unsigned{d->bus}, unsigned{d->dev}, unsigned{d->func}, d->irq);
            break;
        }
        BL_ERR("PCI LPC device not found,device_id: 0x%x, vendor_id: 0x%x\n", d->device_id, d->vendor_id);
    }
    g_pci_jmp_armed = false;
    // True means only that the scan ran to its end; with no match lpc_hdl stays null, which is why
    // the caller checks lpc_ok as well.
    return true;
}

// Configuration access to the matched function; a libpci failure reads as all ones.
uint32_t cfg_read32(int off) {
    g_pci_jmp_armed = true;
    if (setjmp(g_pci_jmp) != 0) {
        g_pci_jmp_armed = false;
        return 0xFFFFFFFFu;
    }
    uint32_t v = pci_read_long(lpc_hdl, off);
    g_pci_jmp_armed = false;
    return v;
}
uint16_t cfg_read16(int off) {
    g_pci_jmp_armed = true;
    if (setjmp(g_pci_jmp) != 0) {
        g_pci_jmp_armed = false;
        return 0xFFFF;
    }
    uint16_t v = pci_read_word(lpc_hdl, off);
    g_pci_jmp_armed = false;
    return v;
}
// libpci answers 1 for a write done, 0 for one that was not.
int cfg_write16(int off, uint16_t v) {
    g_pci_jmp_armed = true;
    if (setjmp(g_pci_jmp) != 0) {
        g_pci_jmp_armed = false;
        return 0;
    }
    int rc = pci_write_word(lpc_hdl, off, v);
    g_pci_jmp_armed = false;
    return rc;
}
#endif

// Gate in front of each register access. A failed discovery leaves g_first_access set, so the next
// access tries again instead of using a null window.
int32_t first_access() {
    if (!g_first_access) return 0;
    int32_t rc = brenik_init_pch_ibex_peak();
    if (rc) return rc;
    g_first_access = false;
    swd_sleep_us(500);
    // Kind 1 has its BIOS control in the mapped window, so bit 0 is set and bit 1 cleared there:
    // 0x2A becomes 0x29. The raw accessors are used because the offset is absolute within the
    // window.
    if (g_kind == 1) {
        uint32_t v = swd_rd32(g_spi_map, R_BIOS_CNTL_K1);
        swd_wr32(g_spi_map, R_BIOS_CNTL_K1, (v & ~0x2u) | 0x1u);
    }
    return 0;
}

// Passes rc through unchanged, so it can wrap a call inside a return or an if; only a non-zero
// code is logged.
int32_t trace_failed(int32_t rc, const char *step) {
    if (rc) BL_ERR("## Error : Failed %s\n           with rc %u\n\n", step, static_cast<uint32_t>(rc));
    return rc;
}

// A refused read gives 0, which looks like a register holding 0. Code that must tell the two apart
// calls pch_spi_reg_read itself, as poll does.
uint32_t rd(uint32_t inst, uint32_t off) {
    uint32_t v = 0;
    pch_spi_reg_read(inst, off, 4, &v);
    return v;
}

// Reads first and sleeps between reads: a cycle that is already done costs no sleep. The wait is
// bounded on the clock seam.
int32_t poll(uint32_t inst, uint32_t &last) {
    // 100000 rounds of 10 microseconds bound the sleeping to about one second before the timeout
    // is reported.
    for (uint32_t i = 0; i < kPollAttempts; ++i) {
        if (int32_t rc = pch_spi_reg_read(inst, bootldr_pch_regs.reg_soft_status, 4, &last)) return rc;
        if (!(last & SSFS_SCIP)) return 0;
        swd_sleep_us(kPollSleepUs);
    }
    BL_ERR(" SPI Flash Poll time out for inst = %x val :0x%x \n\n", inst, last);
    return kEINVAL;
}

// The cycle ends with a poll; a cycle the controller flagged as failed is not a success. The
// poll's last read is the status the cycle ended with: nothing is written after it to read again.
int32_t finish(uint32_t inst) {
    uint32_t st = 0;
    if (int32_t rc = poll(inst, st)) return rc;
    if (st & SSFS_FCERR) {
        BL_ERR("SPI cycle error for inst = %x val :0x%x \n\n", inst, st);
        // A flagged cycle gives EIO while a timeout in poll gives kEINVAL, so the two show up
        // differently in the log of trace_failed.
        return EIO;
    }
    return 0;
}

// Drops the length field, SSFC_DS and SSFC_ACS of the previous cycle so that each cycle can OR in
// its own. For example 0xF87F0604 is reduced to 0xF8000204. Without this a long read's length
// would leak into the next, shorter cycle.
uint32_t kept_control(uint32_t inst) { return rd(inst, bootldr_pch_regs.reg_soft) & SSFC_KEEP; }

} // namespace

extern "C" {

// Shared by all the cycle functions below; discovery overwrites it for kind 3.
bootldr_pch_regs_t bootldr_pch_regs = kDefaultRegs;
uint32_t g_hw_seq;

// Set the kind before discovery. A later change moves reg_base at once but not the mapped window,
// so bootldr_x86_forget has to come in between.
uint32_t bootldr_set_x86_type(uint32_t kind) {
    g_kind = kind;
    return g_kind;
}
uint32_t bootldr_get_x86_type(void) { return g_kind; }

int32_t adjust_val_fr_denverton(void) {
    bootldr_pch_regs = kDenvertonRegs;
    return 0;
}

// Only the length and the physical address count; the other parameters are accepted and ignored.
// Returns null when the seam cannot map the window.
void *mmap_device_memory(void *hint, size_t len, int prot, int flags, uint64_t phys) {
    (void)hint, (void)prot, (void)flags;
    return swd_win_map("/dev/mem", phys, len, nullptr);
}

// Safe to repeat: after one success it returns 0 at once. Otherwise it returns 12 when libpci
// cannot be allocated, 6 when the function is not found or the window not mapped, and 2 when the
// memory device does not open.
int32_t brenik_init_pch_ibex_peak(void) {
    if (g_discovered) {
        BL_DBG("Init has been done previously\n");
        return 0;
    }
#ifdef SWD_ARM
    BL_ERR("No chipset SPI controller on a 32-bit ARM card: boot-loader flash access through the chipset is not supported\n");
    return 6;
#else
    const uint16_t dev_id = device_for_kind(g_kind);
    g_denverton = g_kind == 3;
    // An earlier attempt that failed at the mapping step still holds its libpci state, which
    // pci_alloc's result would otherwise overwrite and leak.
    release_pci();
    pacc = pci_alloc();
    if (!pacc) {
        BL_ERR(":pci_alloc failed\n\n");
        return 12;
    }
    // libpci reads the sysfs tree the path seam names: the card view's in the simulation build,
    // and never falls back to port I/O.
    char sysfs[4096];
    // Stays false when the path cannot be mapped or has no devices directory, so libpci is started
    // only on a tree that exists.
    bool scanned = false;
    if (swd_path_map("/sys/bus/pci", sysfs, sizeof sysfs) == 0) {
        char devices[4200];
        std::snprintf(devices, sizeof devices, "%s/devices", sysfs);
        if (DIR *d = opendir(devices)) {
            closedir(d);
            scanned = scan_for(dev_id, sysfs);
        }
    }
    if (!scanned || !lpc_ok()) {
        BL_ERR("lpc_hdl is NULL orvendor_id or device_id is NULL hence returning !!!\n");
        release_pci();
        return 6;
    }
    // The window is mapped through the seam below; this only checks that the device opens.
    int fd = swd_open("/dev/mem", O_RDWR | O_SYNC, 0);
    if (fd < 0) {
        BL_ERR("%s: unable to open /dev/mem Error %x\n\n", "brenik_init_pch_ibex_peak", errno);
        release_pci();
        return 2;
    }
    ::close(fd);
    uint32_t raw;
    // Kind 3 takes the window address straight from its first base address register, with the low
    // 14 bits cleared, and switches to its own register layout before any cycle can run.
    if (g_denverton) {
        raw = cfg_read32(kCfgBar0);
        g_rcba_base = raw & ~0x3FFFu;
        adjust_val_fr_denverton();
    } else {
        raw = cfg_read32(kCfgRcba);
        BL_DBG("PCIE_PCH_IBEX_PEAK_LPC_RCBA = 0x%x\n", raw);
        const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
        // The registers lie in the block 0x3000 above the base, rounded down to a page so that it
        // can be mapped. With 4 KiB pages, raw 0xFED1C001 gives 0xFED1C000 + 0x3000 = 0xFED1F000,
        // and reg_base then adds 0x800.
        g_rcba_base = (raw & ~0x3FFFu) + (0x3000u / page) * page;
        // Kind 1 discards the address just computed and uses the one from its own base register,
        // with the low 9 bits cleared.
        if (g_kind == 1) {
            raw = cfg_read32(kCfgSpiBase);
            g_rcba_base = raw & ~0x1FFu;
        }
    }
    BL_DBG("SPI FLash Physical Address = 0x%x val32: 0x%x\n", raw, g_rcba_base);
    uint8_t bc = static_cast<uint8_t>(cfg_read16(kCfgBiosCntl));
    BL_DBG("PCIE_PCH_IBEX_PEAK_LPC_BIOS_CNTL = 0x%x\n", bc);
    bc &= static_cast<uint8_t>(~0x2u);
    if (g_denverton) {
        // Example: 0x28 gets bits 0 and 2 set, giving 0x2D, then loses bits 3 and 5 and ends as
        // 0x05.
        bc = static_cast<uint8_t>((bc | 0x1u | 0x4u) & ~0x8u & ~0x20u);
        BL_DBG("\n Denverton set SPI control DCh:[%x]\n\n", bc);
    }
    // The result is only logged; a refused write does not fail discovery.
    int wrc = cfg_write16(kCfgBiosCntl, bc);
    BL_DBG("Updated: PCIE_PCH_IBEX_PEAK_LPC_BIOS_CNTL = 0x%x, hdl 0x%x write rc = %d \n", cfg_read16(kCfgBiosCntl) & 0xFF,
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lpc_hdl)), wrc);
    // The length must match the one bootldr_x86_forget unmaps and the 0x1000 limit the register
    // functions check against.
    void *m = mmap_device_memory(nullptr, 4096, 3, 1, g_rcba_base);
    if (!m) {
        BL_DBG("Memory map for spi registers failed: %d\n\n", errno);
        return 6;
    }
    g_spi_map = static_cast<volatile uint8_t *>(m);
    // Set last, because from here on later calls skip everything above and rely on the window.
    g_discovered = true;
    return 0;
#endif
}

int32_t _arch_sw_init(void) { return brenik_init_pch_ibex_peak(); }

// Undoes discovery so that the next register access runs it afresh, including the first-access
// steps. No register access may be under way, as the window goes away.
void bootldr_x86_forget(void) {
    if (g_spi_map) swd_win_unmap(const_cast<uint8_t *>(g_spi_map), 4096);
    g_spi_map = nullptr;
    release_pci();
    g_discovered = false;
    g_first_access = true;
    g_denverton = false;
    bootldr_pch_regs = kDefaultRegs;
}
int32_t x86_bios_access_init(void) { return _arch_sw_init(); }

// Does no discovery of its own: lpc_hdl must already be set by an earlier initialisation. It
// changes only bit 0 of the control byte, and as it returns nothing, a failure is seen only in the
// log.
static void bios_we(bool enable) {
    if (!lpc_ok()) {
        BL_ERR("lpc_hdl is NULL orvendor_id or device_id is NULL hence returning !!!\n");
        return;
    }
    uint8_t bc = static_cast<uint8_t>(cfg_read16(kCfgBiosCntl));
    if (enable) BL_DBG("PCIE_PCH_IBEX_PEAK_LPC_BIOS_CNTL = 0x%x\n", bc);
    else BL_DBG("[DIS] PCIE_PCH_IBEX_PEAK_LPC_BIOS_CNTL = 0x%x\n", bc);
    bc = enable ? static_cast<uint8_t>(bc | 1u) : static_cast<uint8_t>(bc & ~1u);
    int ok = cfg_write16(kCfgBiosCntl, bc);
    if (enable) BL_DBG("READ: PCIE_PCH_IBEX_PEAK_LPC_BIOS_CNTL = 0x%x\n", cfg_read16(kCfgBiosCntl) & 0xFF);
    else BL_DBG("[DIS]READ: PCIE_PCH_IBEX_PEAK_LPC_BIOS_CNTL = 0x%x\n", cfg_read16(kCfgBiosCntl) & 0xFF);
    // Here 0 is the failure, the reverse of the return codes used elsewhere, because cfg_write16
    // passes on libpci's answer.
    if (!ok)
        BL_ERR(" %s failed lpc_hdl - vendor id: 0x%x and device id: 0x%x with rc = 0x%x \n\n",
               enable ? "x86_bios_pch_write_enable" : "x86_bios_pch_write_disable", lpc_hdl->vendor_id, lpc_hdl->device_id, ok);
}
void x86_bios_pch_write_enable(void) { bios_we(true); }
void x86_bios_pch_write_disable(void) { bios_we(false); }

// A failed read of register 0x68 ends the selection: writing a value built from nothing would
// clobber the register's other bits.
int32_t _spi_flash_select(uint32_t instance) {
    uint32_t v = 0;
    int32_t rc = iofpga_pci_read_memory(BOOTLDR_BOOT_INFO_REG, &v);
    if (rc) {
        BL_ERR("Unable to read register: 0x%x error %s\n", BOOTLDR_BOOT_INFO_REG, strerror(rc));
        return rc;
    }
    // Instance 0 clears bit 13 and leaves bits 10-11 with only bit 11 set; any other instance
    // clears bit 14 and sets both. From 0x6400, without the Denverton bit, instance 0 gives 0x4800
    // and instance 1 gives 0x2C00.
    if (instance == 0) {
        v &= ~(1u << 13);
        // g_denverton is known only after discovery, so the chipset must be discovered before a
        // flash is selected for this bit to be set.
        if (g_denverton) v |= 1u << 14;
        v &= ~((1u << 10) | (1u << 11));
        v |= 1u << 11;
    } else {
        v &= ~(1u << 14);
        if (g_denverton) v |= 1u << 13;
        v |= (1u << 10) | (1u << 11);
    }
    BL_DBG("BIOS_BOOT_INFO: %s: reg_val 0x%x \n\n", "_spi_flash_select", v);
    rc = iofpga_pci_write_memory(BOOTLDR_BOOT_INFO_REG, v);
    if (rc) BL_ERR("Unable to write to register: 0x%x val : 0x%x error %s\n", BOOTLDR_BOOT_INFO_REG, v, strerror(rc));
    return rc;
}
int32_t sup_x86_spi_flash_select(uint32_t instance) { return _spi_flash_select(instance); }

// The hardware is always read as a whole dword and the narrower value cut out of it. The instance
// plays no part here: the flash reached is the one _spi_flash_select chose. On any error the
// output is left untouched.
int32_t pch_spi_reg_read(uint32_t instance, uint32_t offset, uint32_t width, uint32_t *value) {
    (void)instance;
    if (!value || (width != 1 && width != 2 && width != 4)) return kEINVAL;
    // Checked before first_access, so a bad request never triggers discovery. With a base of 0x800
    // the offset must be below 0x800, which keeps the access inside the 4 KiB window.
    if ((width == 2 && (offset & 1)) || (width == 4 && (offset & 3)) || offset >= 0x1000 - reg_base()) return kEINVAL;
    if (int32_t rc = first_access()) return rc;
    const uint32_t dw = swd_rd32(g_spi_map, (offset & ~3u) + reg_base());
    if (width == 4) *value = dw;
    else if (width == 2) *value = (dw >> (8 * (offset & 2))) & 0xFFFF;
    else *value = (dw >> (8 * (offset & 3))) & 0xFF;
    return 0;
}

int32_t pch_spi_reg_write(uint32_t instance, uint32_t offset, uint32_t width, uint32_t value) {
    (void)instance;
    if ((width != 1 && width != 2 && width != 4) || (width == 2 && (offset & 1)) || (width == 4 && (offset & 3)) ||
        offset >= 0x1000 - reg_base())
        return kEINVAL;
    if (int32_t rc = first_access()) return rc;
    const uint32_t at = (offset & ~3u) + reg_base();
    uint32_t dw = value;
    // Narrow writes are read-modify-write on the dword. Writing 3 with width 2 at offset 0x96
    // reads the dword at 0x94, shifts by 16 and replaces only the upper half, so the neighbouring
    // register keeps its value. Bits of the value beyond the width are dropped.
    if (width != 4) {
        const uint32_t shift = 8 * (offset & 3);
        const uint32_t mask = (width == 2 ? 0xFFFFu : 0xFFu) << shift;
        dw = (swd_rd32(g_spi_map, at) & ~mask) | ((value << shift) & mask);
    }
    swd_wr32(g_spi_map, at, dw);
    return 0;
}

// Tells only whether the controller is idle; the error flag is not looked at. The cycles use it
// before they start, where an error left by an earlier cycle must not stop a new one.
int32_t _spi_poll_status(uint32_t instance) {
    uint32_t v = 0;
    return poll(instance, v);
}

// Drops the result, so after a timeout the caller goes on without knowing the controller is still
// busy.
void pch_spi_wait_idle(uint32_t instance) { (void)_spi_poll_status(instance); }

static int32_t spi_read_cycle(uint32_t inst, uint32_t addr, uint32_t n, uint32_t *dst) {
    // The data registers hold 64 bytes. Data moves in whole dwords, n / 4 of them, so callers
    // should pass a multiple of 4, as with the 64-byte chunks of the image operations.
    if (n == 0 || n > 64 || !dst) return kEINVAL;
    if (int32_t rc = _spi_poll_status(inst)) return rc;
    // The results of these writes are not checked: the poll above has already passed first_access,
    // and the offsets and widths are fixed valid ones.
    pch_spi_reg_write(inst, R_FADDR, 4, addr);
    pch_spi_reg_write(inst, bootldr_pch_regs.opcode_typ_config, 2, OPT_RD_ADDR);
    pch_spi_reg_write(inst, bootldr_pch_regs.opcode_prefix_config, 2, 0x06);
    pch_spi_reg_write(inst, bootldr_pch_regs.opcode_menu_config, 4, 0x03);
    // This write starts the cycle, so address, type, prefix and opcode must be loaded before it.
    // The length field holds the count less one: 64 bytes give 63 << 16 = 0x3F0000.
    pch_spi_reg_write(inst, bootldr_pch_regs.reg_soft, 4, kept_control(inst) | SSFC_DS | SSFC_ACS | SSFC_SCGO | (n - 1) << 16);
    if (int32_t rc = finish(inst)) return rc;
    for (uint32_t i = 0; i < n / 4; ++i) dst[i] = rd(inst, R_FDATA + 4 * i);
    return 0;
}

static int32_t spi_write_cycle(uint32_t inst, uint32_t addr, uint32_t n, const uint32_t *src) {
    if (n == 0 || n > 64 || !src) return kEINVAL;
    if (int32_t rc = _spi_poll_status(inst)) return rc;
    pch_spi_reg_write(inst, R_FADDR, 4, addr);
    // The data must be in the registers before the control write starts the cycle, which is the
    // reverse of a read.
    for (uint32_t i = 0; i < n / 4; ++i) pch_spi_reg_write(inst, R_FDATA + 4 * i, 4, src[i]);
    // One dword write sets both registers: prefix 0x06 in the lower half and the opcode type in
    // the upper, giving 0x00030006. It relies on the type register sitting two bytes above the
    // prefix register.
    pch_spi_reg_write(inst, bootldr_pch_regs.opcode_prefix_config, 4, OPT_WR_ADDR << 16 | 0x06);
    pch_spi_reg_write(inst, bootldr_pch_regs.opcode_menu_config, 4, 0x02);
    // Built from the clock value and not from the kept control dword. 0x400600 is SSFC_DS,
    // SSFC_ACS and SSFC_SCGO together, so 64 bytes with the default clock give 0xF87F0600.
    pch_spi_reg_write(inst, bootldr_pch_regs.reg_soft, 4, bootldr_pch_regs.flash_clock | 0x400600u | (n - 1) << 16);
    return finish(inst);
}

static int32_t sector_erase_cycle(uint32_t inst, uint32_t addr) {
    if (int32_t rc = _spi_poll_status(inst)) return rc;
    pch_spi_reg_write(inst, R_FADDR, 4, addr);
    pch_spi_reg_write(inst, bootldr_pch_regs.opcode_typ_config, 2, OPT_WR_ADDR);
    pch_spi_reg_write(inst, bootldr_pch_regs.opcode_prefix_config, 2, 0x06);
    pch_spi_reg_write(inst, bootldr_pch_regs.opcode_menu_config, 4, 0xD8);
    // An erase carries an address but no data, so the data bit must be clear and no length is
    // given.
    pch_spi_reg_write(inst, bootldr_pch_regs.reg_soft, 4, (kept_control(inst) & ~SSFC_DS) | SSFC_ACS | SSFC_SCGO);
    return finish(inst);
}

int32_t _spi_read(uint32_t instance, uint32_t addr, uint32_t n_bytes, uint32_t *dst) {
    return trace_failed(spi_read_cycle(instance, addr, n_bytes, dst), "_sw_spi_read(inst,addr,n_bytes,buffer)");
}
int32_t _spi_write(uint32_t instance, uint32_t addr, uint32_t n_bytes, const uint32_t *src) {
    return trace_failed(spi_write_cycle(instance, addr, n_bytes, src), "_sw_spi_write(inst,addr,n_bytes,buffer)");
}
// Success means the controller finished its cycle without an error flag; whether the flash really
// erased is for the caller to check by reading back.
int32_t _flash_sector_erase(uint32_t instance, uint32_t addr) {
    return trace_failed(sector_erase_cycle(instance, addr), "_sw_flash_sector_erase(inst, addr)");
}

int32_t _sw_read_status(uint32_t instance, uint32_t *status) {
    if (!status) return kEINVAL;
    if (int32_t rc = trace_failed(_spi_poll_status(instance), "_spi_poll_status(inst)")) return rc;
    pch_spi_reg_write(instance, bootldr_pch_regs.opcode_typ_config, 2, OPT_RD_NOADDR);
    pch_spi_reg_write(instance, bootldr_pch_regs.opcode_prefix_config, 2, 0x06);
    pch_spi_reg_write(instance, bootldr_pch_regs.opcode_menu_config, 4, 0x05);
    // No length is added, and a field of 0 means one byte, which is why only the low byte of the
    // data register is taken afterwards.
    pch_spi_reg_write(instance, bootldr_pch_regs.reg_soft, 4, kept_control(instance) | SSFC_DS | SSFC_ACS | SSFC_SCGO);
    if (int32_t rc = trace_failed(finish(instance), "_spi_poll_status(inst)")) return rc;
    *status = rd(instance, R_FDATA) & 0xFF;
    return 0;
}

// The length field stays 0, so only the low byte of the value reaches the flash.
int32_t _sw_write_status(uint32_t instance, uint32_t value) {
    if (int32_t rc = trace_failed(_spi_poll_status(instance), "_spi_poll_status(inst)")) return rc;
    pch_spi_reg_write(instance, R_FDATA, 4, value);
    pch_spi_reg_write(instance, bootldr_pch_regs.opcode_typ_config, 2, OPT_WR_NOADDR);
    pch_spi_reg_write(instance, bootldr_pch_regs.opcode_prefix_config, 2, 0x06);
    pch_spi_reg_write(instance, bootldr_pch_regs.opcode_menu_config, 4, 0x01);
    pch_spi_reg_write(instance, bootldr_pch_regs.reg_soft, 4, bootldr_pch_regs.flash_clock | 0x400600u);
    int32_t rc = trace_failed(finish(instance), "_spi_poll_status(inst)");
    // Waits on failure as well; the code was saved before the sleep and is returned unchanged.
    swd_sleep_ms(2);
    return rc;
}

// READ ID: three identification bytes in the first data dword.
int32_t pre_acc(uint32_t instance, uint32_t *id) {
    if (!id) return kEINVAL;
    if (int32_t rc = trace_failed(_spi_poll_status(instance), "_spi_poll_status(inst)")) return rc;
    // Written as a full dword, so the type half becomes 0, which is OPT_RD_NOADDR; no separate
    // type write is needed.
    pch_spi_reg_write(instance, bootldr_pch_regs.opcode_prefix_config, 4, 0x6);
    pch_spi_reg_write(instance, bootldr_pch_regs.opcode_menu_config, 4, 0x9F);
    // 2 in the length field asks for three bytes. The caller gets the whole dword, so its top byte
    // is not part of the identification and should be masked off before comparing.
    pch_spi_reg_write(instance, bootldr_pch_regs.reg_soft, 4,
                      kept_control(instance) | SSFC_DS | SSFC_ACS | SSFC_SCGO | 2u << 16 | bootldr_pch_regs.flash_clock);
    if (int32_t rc = trace_failed(finish(instance), "_spi_poll_status(inst)")) return rc;
    *id = rd(instance, R_FDATA);
    return 0;
}

} // extern "C"
