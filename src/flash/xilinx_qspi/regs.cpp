// Library state, register access, the register maps and their choice, discovery and the FPGA-level
// registers (version, flash-clock PWM).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "flash_trace.h"
#include "internal.h"
#include "swd_seams.h"

#ifndef SWD_PCI_VENDOR_ID
#define SWD_PCI_VENDOR_ID 0x5357
#endif

namespace xq {

namespace {
// The initialisers are positional, so they must follow the member order of xlnx_qspi_map_t. Each
// map describes the same registers at the offsets one FPGA gives them.
constexpr xlnx_qspi_map_t kMiMap = {0x30020, 0x30020, 0x30024, 0x30028, 0x3002C, 0x3022C, 0x30A20};
constexpr xlnx_qspi_map_t kYpsilMap = {0x20, 0x420, 0x424, 0x428, 0x42C, 0x62C, 0xE20};
constexpr xlnx_qspi_map_t kMpaMap = {0x30020, 0x1120, 0x1124, 0x1128, 0x112C, 0x132C, 0x30A20};
constexpr xlnx_qspi_map_t kCorvidMap = {0x20, 0x20, 0x24, 0x28, 0x2C, 0x22C, 0xA20};
// Both are distances from the start of the PCI BAR; the control window and the multiplexer window
// are each mapped with kCorvidWin bytes.
constexpr uint64_t kCorvidCtlOff = 0x9008000, kCorvidMuxOff = 0x8000000;
constexpr uint32_t kCorvidWin = 1024, kMuxReg = 0x84, kMuxFlash = 0x800;
constexpr uint32_t kCorvidDevId = 0x101;
} // namespace

// Starts without a window, so register access fails with XLNX_QSPI_ENOWIN until discovery
// succeeds. The Ypsil map is the default, and init modes that choose no map keep whichever is
// current.
State g{nullptr, 0, -1, kYpsilMap};

int rd(uint32_t off, uint32_t *v) {
    // The sum is done in 64 bits so an offset near the top of the 32-bit range cannot wrap past
    // the check. In a 1024-byte window 0x3FC passes and 0x400 is refused. On refusal *v is
    // unchanged, which callers use by presetting it.
    if (!g.win || (off & 3) || uint64_t{off} + 4 > g.win_size) return XLNX_QSPI_ENOWIN;
    *v = swd_rd32(g.win, off);
    return 0;
}

int wr(uint32_t off, uint32_t v) {
    if (!g.win || (off & 3) || uint64_t{off} + 4 > g.win_size) return XLNX_QSPI_ENOWIN;
    swd_wr32(g.win, off, v);
    return 0;
}

// The BAR as lspci's third field gives it: hex digits only (an optional 0x), nonzero, and with
// the controller's window still inside 64-bit arithmetic. Anything else is refused, never
// guessed at or cut to 32 bits.
bool parse_bar(const char *text, uint64_t &bar, const char *&why) {
    const char *p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    size_t n = 0;
    uint64_t v = 0;
    for (; p[n] && p[n] != '\n' && p[n] != '\r'; ++n) {
        const char c = p[n];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) {
            why = "not a hexadecimal address";
            return false;
        }
        // Checked before the shift, so no digit is pushed out of v. Leading zeros count towards
        // the 16 digits.
        if (n >= 16) {
            why = "address wider than 64 bits";
            return false;
        }
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    // One line ending, LF or CR LF, is accepted; text after it means a second line and is refused.
    if (p[n] == '\r') ++n;
    if (p[n] == '\n') ++n;
    if (p[n] != '\0') {
        why = "more than one line";
        return false;
    }
    if (n == 0 || (p[0] == '\n' || p[0] == '\r')) {
        why = "no address";
        return false;
    }
    if (v == 0) {
        why = "address 0";
        return false;
    }
    // Leaves room for the control offset and the window length, so the address computed from the
    // BAR by discover_corvid() cannot wrap around.
    if (v > UINT64_MAX - kCorvidCtlOff - kCorvidWin) {
        why = "address past the 64-bit space";
        return false;
    }
    bar = v;
    return true;
}

namespace {

// Called only once a replacement is mapped, or on a reset, so a failed discovery leaves the
// earlier window in use.
void drop_window() {
    if (g.win) swd_win_unmap(const_cast<void *>(g.win), static_cast<size_t>(g.win_size));
    g.win = nullptr;
    g.win_size = 0;
    g.uio_fd = -1;
}

int discover_corvid(fpga_block_t *blk) {
    char cmd[256];
    std::snprintf(cmd, sizeof cmd, "lspci -vd %x:%x | grep 'Memory at' | cut -d' ' -f3 | head -n 1",
                  static_cast<unsigned>(SWD_PCI_VENDOR_ID), kCorvidDevId);
    FILE *f = swd_popen(cmd, "r");
    if (!f) {
        trace(TP_DISC, "Unable to find device\n");
        return XLNX_QSPI_EINVAL;
    }
    char out[128] = {};
    // Reads at most 127 bytes into a zeroed buffer, so the text is always terminated.
    size_t got = std::fread(out, 1, sizeof out - 1, f);
    char drain[256];
    while (std::fread(drain, 1, sizeof drain, f) > 0) got = sizeof out; // longer than any address line
    // The output has been read to its end before the close, and an overlong output has set got to
    // the full buffer size, which the next test rejects.
    swd_pclose(f);
    uint64_t bar = 0;
    const char *why = "";
    // The length is tested first, so a cut-off address is never parsed.
    if (got >= sizeof out - 1 || !parse_bar(out, bar, why)) {
        if (got >= sizeof out - 1) why = "output too long";
        trace(TP_DISC, "Unable to find device: lspci gave no usable BAR (%s)\n", why);
        return XLNX_QSPI_EINVAL;
    }
    int fd = -1;
    void *w = swd_win_map("/dev/mem", bar + kCorvidCtlOff, kCorvidWin, &fd);
    if (!w) {
        // Saved at once, because the trace and unmap calls may change errno.
        const int e = errno;
        if (e == ENOENT || e == EACCES || e == EPERM) {
            trace(TP_DISC, "SPI: Failed to open /dev/mem: %s\n", std::strerror(e));
            return -1;
        }
        trace(TP_DISC, "Corvid FPGA  pci addr mmap failed\n");
        return 12;
    }
    void *mux = swd_win_map("/dev/mem", bar + kCorvidMuxOff, kCorvidWin, nullptr);
    if (!mux) {
        const int e = errno;
        // The control window is not yet stored in the state, so it has to be released here or it
        // would stay mapped.
        swd_win_unmap(w, kCorvidWin);
        if (e == ENOENT || e == EACCES || e == EPERM) {
            trace(TP_DISC, "SPI: Failed to open SPI /dev/mem: %s\n", std::strerror(e));
            return -1;
        }
        return 12;
    }
    // Sets the multiplexer for the flash before the window is published, so the identification
    // that follows in init already finds it switched. The mapping is needed for this one write
    // only.
    swd_wr32(mux, kMuxReg, kMuxFlash);
    swd_win_unmap(mux, kCorvidWin);
    // Releases an earlier window before its pointer and size are overwritten.
    drop_window();
    g.win = w;
    g.win_size = kCorvidWin;
    g.uio_fd = fd;
    blk->mapped_base = w;
    blk->pci_base = bar + kCorvidCtlOff;
    blk->pci_size = kCorvidWin;
    trace(TP_DISC, "Corvid FPGA base 0x%llx size 0x%x\n", static_cast<unsigned long long>(blk->pci_base), kCorvidWin);
    return 0;
}

int discover_uio(fpga_block_t *blk) {
    // One byte longer than the field, because uio_name may fill its array without a terminator.
    char name[sizeof blk->uio_name + 1];
    std::memcpy(name, blk->uio_name, sizeof blk->uio_name);
    name[sizeof blk->uio_name] = '\0';
    swd_uio_info_t info{};
    const int rc = swd_uio_find_by_name(name, &info);
    if (rc == ENOENT) {
        trace(TP_DISC, "Unables to find device %s\n", name);
        return XLNX_QSPI_EINVAL;
    }
    if (rc != 0) {
        trace(TP_DISC, "UIO get all info failed  %d\n", rc);
        return XLNX_QSPI_EINVAL;
    }
    // A map of size 0 or at address 0 is a broken entry: mapping it would give no window, or
    // one that claims physical memory the device does not have.
    if (info.map_size == 0 || info.map_addr == 0 || info.map_size > (1ull << 32)) {
        trace(TP_DISC, "UIO get all info failed  %d (device %s: map 0 at 0x%llx size 0x%llx)\n", EINVAL, name,
              static_cast<unsigned long long>(info.map_addr), static_cast<unsigned long long>(info.map_size));
        return XLNX_QSPI_EINVAL;
    }
    int fd = -1;
    void *w = swd_win_map(info.dev_path, 0, static_cast<size_t>(info.map_size), &fd);
    if (!w) {
        const int e = errno;
        if (e == ENOENT || e == EACCES || e == EPERM) {
            trace(TP_DISC, "Unable to open UIO device file for YPSIL FPGA, err %d\n", e);
            return 2;
        }
        trace(TP_DISC, "YPSIL pci base addr mmap failed\n");
        return 12;
    }
    // Done only after the new map succeeded; from here the state owns the window, while the block
    // just receives a copy of the pointer and the physical range.
    drop_window();
    g.win = w;
    g.win_size = info.map_size;
    g.uio_fd = fd;
    blk->mapped_base = w;
    blk->pci_base = info.map_addr;
    blk->pci_size = info.map_size;
    trace(TP_DISC, "UIO %s fd %d window %p phys 0x%llx size 0x%llx name %s\n", info.dev_path, fd, w,
          static_cast<unsigned long long>(info.map_addr), static_cast<unsigned long long>(info.map_size), info.name);
    return 0;
}

} // namespace
} // namespace xq

using namespace xq;

extern "C" {

vtrace_hdl_t xlnx_spi_lib_vtrace;
// 1 selects the MPA's own controller in mpa.cpp, 0 the register-block controller driven through
// g.map.
int32_t mpafpga_mode = 0;
int32_t Flash_init = 0;

void xlnx_spi_library_vtrace_init(struct levm *loop, vtrace_hdl_t parent) {
    swd_flash_vtrace_open(&xlnx_spi_lib_vtrace, "xlnx_spi_lib_vtrace", 50000, kTracePoints, "src/flash/xilinx_qspi",
                          SWD_BUILD_ID, loop, parent);
}

int xlnx_mifpga_reg_init(void) {
    g.map = kMiMap;
    return 0;
}

int xlnx_mpafpga_reg_init(void) {
    g.map = kMpaMap;
    return 0;
}

// Points into the live state, so its contents change with a later init or reset.
const xlnx_qspi_map_t *xlnx_qspi_active_map(void) { return &g.map; }

void xlnx_qspi_reset_state(void) {
    // Must precede the assignment below, which would lose the pointer needed for unmapping.
    drop_window();
    g = State{nullptr, 0, -1, kYpsilMap};
    mpafpga_mode = 0;
    Flash_init = 0;
}

// Finds and maps the device, picks the register map and controller for the mode, then identifies
// the flash. Mode 3 searches PCI, the other modes use the UIO name in the block. All discovery
// failures come back as XLNX_QSPI_EINVAL, with the finer cause in the trace.
int xlnx_fpga_spi_lib_init(fpga_block_t *blk, char *reason, uint32_t size, uint32_t mode) {
    trace(TP_INIT, "xlnx_fpga_spi_lib_init blk %p mode %u\n", static_cast<void *>(blk), mode);
    if (!blk) {
        trace(TP_INIT, "FPGA blk pointer passed to init is NULL\n");
        swd_flash_reason(reason, size, "FPGA blk pointer passed to init is NULL");
        return XLNX_QSPI_EINVAL;
    }
    const int rc = mode == 3 ? discover_corvid(blk) : discover_uio(blk);
    if (rc != 0) {
        trace(TP_INIT, "YPSIL Fpga discovery failed\n");
        swd_flash_reason(reason, size, "YPSIL Fpga discovery failed");
        return XLNX_QSPI_EINVAL;
    }
    if (mode == 0) {
        xlnx_mifpga_reg_init();
    } else if (mode == 2) {
        uint32_t id = 0;
        // Mode 2 covers two MPA variants, told apart by the identification register at offset 4:
        // one uses the register-block map, the other its own controller with fixed offsets that
        // need no map.
        rd(4, &id);
        trace(TP_MAP, "MPA FPGA id 0x%x\n", id);
        if (id == XLNX_MPA_REGBLOCK_ID) {
            xlnx_mpafpga_reg_init();
            mpafpga_mode = 0;
        } else {
            mpafpga_mode = 1;
        }
    } else if (mode == 3) {
        g.map = kCorvidMap;
    }
    trace(TP_INIT, "BASE 0x%llx\n", static_cast<unsigned long long>(blk->pci_base));
    // Runs last because it needs window, map and mode. A flash that cannot be identified is only
    // traced: init still returns 0 and the FPGA registers remain usable.
    if (int id = QspiFlashIdentify()) trace(TP_INIT, "flashinit failed,%d\n", id);
    trace(TP_INIT, "Xilinx FPGA driver Lib init done\n");
    return 0;
}

int xlnx_fpga_get_version(uint32_t *version) {
    if (!version) return XLNX_QSPI_EINVAL;
    return rd(g.map.version, version);
}

// Takes two decimal numbers from a 16-byte text in flash. With "3.12" at index 10 followed by a
// non-digit, first becomes 12 and second 3. After a failed read neither output is written.
void xlnx_corvid_fpga_get_version(uint16_t *first, uint16_t *second) {
    uint8_t text[16];
    const int rc = QspiFlashRead(0x40010, sizeof text, text);
    if (rc != 0) {
        trace(TP_VER, "Read failed with ret = 0x%x\n", rc);
        return;
    }
    auto number = [&](size_t at) {
        uint32_t v = 0;
        // Stops at the first non-digit or at the end of the buffer, as the text need not be
        // terminated. With no digit at the start the result is 0.
        for (size_t i = at; i < sizeof text && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
        return static_cast<uint16_t>(v);
    };
    if (first) *first = number(12);
    if (second) *second = number(10);
}

int xlnx_flash_set_clock_pwm(uint32_t lc_index, uint8_t enable, uint32_t rp_board_type) {
    trace(TP_PWM, "%s PWM LC %d, RP:0x%x.\n", enable ? "Enable" : "Disable", lc_index, rp_board_type);
    // The remainder keeps the shift below 32: index 33 uses bit 1.
    uint32_t bit = lc_index % 32;
    // On this board type every index shares bit 0. A disable request is answered with success and
    // leaves the bit alone, so one index cannot switch it off for the others.
    if (rp_board_type == XLNX_PWM_RP_BIT0_BOARD) {
        if (!enable) return 0;
        bit = 0;
    }
    uint32_t v = 0;
    // Read first so that the bits of the other indexes are written back unchanged; if the read
    // fails nothing is written.
    if (int rc = rd(g.map.clock_pwm, &v)) return rc;
    if (enable) v |= 1u << bit;
    else v &= ~(1u << bit);
    return wr(g.map.clock_pwm, v);
}

} // extern "C"
