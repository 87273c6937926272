// The SoC's SPI controller: its 1 MiB register window from "/dev/mem", single-byte exchanges, and
// transfers with chip-select handling, with the command helpers the SPI-NOR driver builds on.
// The window is mapped through the window seam, so the simulation build reaches the controller
// model and never the host's memory.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "internal.h"
#include "swd_seams.h"

using namespace bootflash;

namespace {

constexpr uint64_t kWinPhys = 0xF1000000u;
constexpr size_t kWinSize = 0x100000;
// Offsets from the start of the window. The data and cause registers repeat per interface at
// R_IF_STRIDE, so interface 1 has its cause register at 0x10690; the control and configuration
// registers are used without a stride.
enum : uint32_t {
    R_IF_CTRL = 0x10600,
    R_IF_CFG = 0x10604,
    R_DATA_OUT = 0x10608,
    R_DATA_IN = 0x1060C,
    R_CAUSE = 0x10610,
    R_IF_STRIDE = 0x80,
    CFG_16BIT = 1u << 5,
};
// A count of register reads, not a time: it bounds the wait for one byte.
constexpr uint32_t kCausePolls = 100000;

// Null means no window is mapped; cpu_rd and cpu_wr then answer 6.
volatile uint8_t *g_arm_spi_base;

// A transfer that fails half-way releases the chip select all the same: a command left open
// would otherwise swallow the next command's bytes on the chip.
void cs_release(const spi_slave *s) {
    // cs is a bit mask for the control register, not a chip number. Only its bits are cleared, and
    // nothing is written if the read fails.
    uint32_t v = 0;
    if (cpu_rd(R_IF_CTRL, &v) == 0) cpu_wr(R_IF_CTRL, v & ~s->cs);
}

} // namespace

extern "C" {

int32_t arm_uboot_access_init(void) {
    // Initialisation may run again (another control block): the earlier window is given back.
    if (g_arm_spi_base) swd_win_unmap(const_cast<uint8_t *>(g_arm_spi_base), kWinSize);
    // Cleared before the steps that can fail, so an early return does not leave a pointer to the
    // unmapped window.
    g_arm_spi_base = nullptr;
    // Opened just to find out whether access is possible; the descriptor is closed at once, and
    // the mapping below is made from the path.
    int fd = swd_open("/dev/mem", O_RDWR | O_SYNC, 0);
    if (fd < 0) {
        // Saved first, because the calls that build the message may change errno.
        const int e = errno;
        BL_ERR("%s(): failed to open /dev/mem. Errno %d:%s\n", "arm_uboot_access_init", e, strerror(e));
        return kEINVAL;
    }
    ::close(fd);
    void *m = swd_win_map("/dev/mem", kWinPhys, kWinSize, nullptr);
    if (!m) {
        const int e = errno;
        BL_ERR("%s(): mmap() failed. Errno %d:%s\n", "arm_uboot_access_init", e, strerror(e));
        return kEINVAL;
    }
    g_arm_spi_base = static_cast<volatile uint8_t *>(m);
    return 0;
}

// Drops the window and the flash object and nulls both pointers, so a second call finds nothing to
// do. Until arm_uboot_access_init runs again, register access fails.
void bootldr_soc_forget(void) {
    if (g_arm_spi_base) swd_win_unmap(const_cast<uint8_t *>(g_arm_spi_base), kWinSize);
    g_arm_spi_base = nullptr;
    if (flash) spi_flash_free(flash);
    flash = nullptr;
}

int32_t cpu_rd(uint32_t offset, uint32_t *value) {
    if (!g_arm_spi_base) {
        BL_ERR("SPI RD: Device Access failed due to NULL based\n");
        return 6;
    }
    // The last valid offset is 0xFFFFC, where four bytes still fit. Comparing against kWinSize -
    // 4, rather than adding 4 to offset, avoids wrap-around for huge offsets.
    if (!value || offset > kWinSize - 4 || (offset & 3)) return kEINVAL;
    *value = swd_rd32(g_arm_spi_base, offset);
    return 0;
}

int32_t cpu_wr(uint32_t offset, uint32_t value) {
    if (!g_arm_spi_base) {
        BL_ERR("SPI WR: Device Access failed due to NULL based\n");
        return 6;
    }
    if (offset > kWinSize - 4 || (offset & 3)) return kEINVAL;
    swd_wr32(g_arm_spi_base, offset, value);
    return 0;
}

// Exchanges one byte: SPI shifts in as it shifts out, so a read needs a byte sent too. The chip
// select is asserted here but not released, which is left to spi_xfer so that a command can span
// many bytes.
int32_t mvSpi8bitDataTxRx(uint32_t intf, uint8_t cs, uint8_t byte, uint8_t *out) {
    const uint32_t stride = intf * R_IF_STRIDE;
    uint32_t cause = 0;
    volatile uint8_t *const base = g_arm_spi_base;
    // intf is limited to below 0x2000 first, which rules out a product that wrapped; only then
    // does the sum show that the highest register used is inside the window.
    if (base && intf < kWinSize / R_IF_STRIDE && R_CAUSE + stride <= kWinSize - 4) {
        // Every offset is in the window: the accessors' checks cannot fail, the byte goes without them.
        swd_wr32(base, R_IF_CTRL, swd_rd32(base, R_IF_CTRL) | cs);
        // The cause is cleared before the byte is written, since that write starts the exchange. A
        // leftover cause would pass for this byte's completion, and old input would be read.
        swd_wr32(base, R_CAUSE + stride, 0);
        swd_wr32(base, R_DATA_OUT + stride, byte);
        // No sleep between the reads: a byte takes well under a microsecond on the wire.
        for (uint32_t i = 0; i < kCausePolls && cause == 0; ++i) cause = swd_rd32(base, R_CAUSE + stride);
        if (cause != 0 && out) *out = static_cast<uint8_t>(swd_rd32(base, R_DATA_IN + stride));
    } else {
        uint32_t v = 0;
        // Without a window this read fails first, and the function ends before any write is tried.
        if (int32_t rc = cpu_rd(R_IF_CTRL, &v)) return rc;
        cpu_wr(R_IF_CTRL, v | cs);
        cpu_wr(R_CAUSE + stride, 0);
        cpu_wr(R_DATA_OUT + stride, byte);
        for (uint32_t i = 0; i < kCausePolls && cause == 0; ++i) cpu_rd(R_CAUSE + stride, &cause);
        if (cause != 0 && out) {
            uint32_t in = 0;
            cpu_rd(R_DATA_IN + stride, &in);
            *out = static_cast<uint8_t>(in);
        }
    }
    // Still zero after kCausePolls reads: the byte did not complete, and out was not written.
    if (cause == 0) {
        BL_ERR("SPI transmit timeout\n\n");
        return kEINVAL;
    }
    return 0;
}

// BEGIN asserts the chip select and END releases it, so one chip command can be split over several
// calls. A null dout sends zeros; a null din discards what comes in.
int32_t spi_xfer(spi_slave *slave, uint32_t bitlen, const void *dout, void *din, uint32_t flags) {
    if (!slave) return kEINVAL;
    const auto *tx = static_cast<const uint8_t *>(dout);
    auto *rx = static_cast<uint8_t *>(din);
    uint32_t v = 0;
    if (flags & SPI_XFER_BEGIN) {
        if (int32_t rc = cpu_rd(R_IF_CTRL, &v)) return rc;
        cpu_wr(R_IF_CTRL, v | slave->cs);
    }
    if (int32_t rc = cpu_rd(R_IF_CFG, &v)) return rc;
    // Every exchange moves a single byte, so 16-bit mode is switched off on each call.
    cpu_wr(R_IF_CFG, v & ~CFG_16BIT);
    // Rounds up to whole bytes: 12 bits take 2 bytes. With 0 bits the loop is skipped, and a call
    // with END just releases the chip select, which is how spi_flash_wait_ready ends its polling.
    const uint32_t n = (bitlen + 7) / 8;
    for (uint32_t i = 0; i < n; ++i) {
        if (int32_t rc = mvSpi8bitDataTxRx(slave->bus, static_cast<uint8_t>(slave->cs), tx ? tx[i] : 0, rx ? rx + i : nullptr)) {
            cs_release(slave);
            return rc;
        }
    }
    if (flags & SPI_XFER_END) cs_release(slave);
    return 0;
}

int32_t spi_claim_bus(spi_slave *slave) {
    (void)slave;
    return 0;
}
void spi_release_bus(spi_slave *slave) { (void)slave; }
// The slave must come from the C allocator, as the one spi_flash_probe makes with calloc does.
void spi_free_slave(spi_slave *slave) { std::free(slave); }

// With no response wanted, BEGIN and END go in one transfer, because a command such as write
// enable takes effect when the chip select is released. Otherwise the select stays asserted until
// the response is in.
int32_t spi_flash_cmd(spi_slave *slave, uint8_t cmd, void *response, size_t len) {
    int32_t rc = spi_xfer(slave, 8, &cmd, nullptr, SPI_XFER_BEGIN | (len == 0 ? SPI_XFER_END : 0));
    if (rc) {
        BL_ERR("SF: Failed to send command %02x: %d\n\n", cmd, rc);
        return rc;
    }
    if (len) {
        rc = spi_xfer(slave, static_cast<uint32_t>(len * 8), nullptr, response, SPI_XFER_END);
        if (rc) BL_ERR("SF: Failed to read response (%zu bytes): %d\n\n", len, rc);
    }
    return rc;
}

// cmd carries the opcode, the address and any dummy bytes; the data follows under the same chip
// select.
int32_t spi_flash_cmd_read(spi_slave *slave, const uint8_t *cmd, size_t cmd_len, void *data, size_t data_len) {
    int32_t rc = spi_xfer(slave, static_cast<uint32_t>(cmd_len * 8), cmd, nullptr, SPI_XFER_BEGIN | (data_len == 0 ? SPI_XFER_END : 0));
    if (rc) {
        BL_ERR("SF: Failed to send read command (%zu bytes): %d\n\n", cmd_len, rc);
        return rc;
    }
    if (data_len) {
        // The bit count is 32 bits wide, so data_len must stay below 512 MiB. The drivers' 16 MiB
        // address limit keeps well under that.
        rc = spi_xfer(slave, static_cast<uint32_t>(data_len * 8), nullptr, data, SPI_XFER_END);
        if (rc) BL_ERR("SF: Failed to read %zu bytes of data: %d\n\n", data_len, rc);
    }
    return rc;
}

// Success means the bytes were sent, not that the chip has finished. The caller sends write enable
// beforehand and waits for the busy bit to clear afterwards.
int32_t spi_flash_cmd_write(spi_slave *slave, const uint8_t *cmd, size_t cmd_len, const void *data, size_t data_len) {
    int32_t rc = spi_xfer(slave, static_cast<uint32_t>(cmd_len * 8), cmd, nullptr, SPI_XFER_BEGIN | (data_len == 0 ? SPI_XFER_END : 0));
    if (rc) {
        BL_ERR("SF: Failed to send read command (%zu bytes): %d\n\n", cmd_len, rc);
        return rc;
    }
    if (data_len) {
        rc = spi_xfer(slave, static_cast<uint32_t>(data_len * 8), data, nullptr, SPI_XFER_END);
        if (rc) BL_ERR("SF: Failed to read %zu bytes of data: %d\n\n", data_len, rc);
    }
    return rc;
}

int32_t spi_flash_read_common(spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, const uint8_t *cmd, size_t cmd_len, void *data,
                              size_t data_len) {
    (void)cb, (void)ctx;
    if (!f) return kEINVAL;
    int32_t rc = spi_flash_cmd_read(f->spi, cmd, cmd_len, data, data_len);
    spi_release_bus(f->spi);
    return rc;
}

} // extern "C"
