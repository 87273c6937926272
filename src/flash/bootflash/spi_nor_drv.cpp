// The SPI-NOR chip driver of the SoC back end: the probe that builds the flash object, and its
// read, page program, 64 KiB sector erase, protection and status operations, all in the common
// SPI-NOR command set with one fixed geometry. The flash that answers is the one register 0x68
// routes to the controller.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "swd_seams.h"

using namespace bootflash;

namespace {

enum : uint8_t { CMD_RDID = 0x9F, CMD_WREN = 0x06, CMD_RDSR = 0x05, CMD_WRSR = 0x01, CMD_PP = 0x02, CMD_FAST_READ = 0x0B, CMD_SE = 0xD8 };
constexpr uint8_t SR_BUSY = 0x01;
// BP0-BP2 (Adesto: the two global-protect bits) sit in bits 2-4 of every part here.
constexpr uint8_t kBpCommon = 0x1C;
constexpr uint32_t kPage = 256, kSector = 256 * kPage;
constexpr uint32_t kProgressBytes = 25600;
// Three address bytes reach 16 MiB: nothing past it can be addressed.
constexpr uint64_t kAddressable = 1u << 24;
// Realistic bounds for a stuck flash (datasheets give at most a few ms for a page or a status
// write and about 2 s for a 64 KiB erase).
constexpr uint64_t kPageLimitUs = 1000000, kEraseLimitUs = 10000000;
constexpr uint32_t kWaitPolls = 100000;

enum : uint32_t { BOOT_SEL = 1u << 10, BOOT_SW_SEL = 1u << 11, BOOT_SRC = 1u << 12, BOOT_WP0 = 1u << 13, BOOT_WP1 = 1u << 14 };

const spi_flash_params kGeometry = {0xFF, kPage, 256, 64, 3, "G_Flash"};

void addr3(uint8_t *cmd, uint32_t offset) {
    const uint32_t page = offset / kPage;
    cmd[1] = static_cast<uint8_t>(page >> 8);
    cmd[2] = static_cast<uint8_t>(page);
    cmd[3] = static_cast<uint8_t>(offset % kPage);
}

bool in_reach(uint32_t offset, size_t count) { return uint64_t{offset} + count <= kAddressable; }

uint32_t boot_reg() {
    uint32_t v = 0;
    fpga_brd_ctrl_rd(BOOTLDR_BOOT_INFO_REG, &v);
    return v;
}

spi_flash *build(spi_slave *slave, bool adesto) {
    auto *f = static_cast<spi_flash *>(std::calloc(1, sizeof(spi_flash)));
    if (!f) {
        BL_ERR("SF: Failed to allocate memory\n\n");
        return nullptr;
    }
    f->spi = slave;
    f->name = kGeometry.name;
    f->size = kGeometry.page_size * kGeometry.pages_per_sector * kGeometry.nr_sectors;
    f->read = stmicro_read;
    f->write = stmicro_write;
    f->erase = stmicro_erase;
    f->protect = stmicro_protect;
    f->status_get = adesto ? adesto_status_get : stmicro_status_get;
    f->params = &kGeometry;
    BL_DBG("SF: Detected %s with page size %u, total %u bytes\n\n", f->name, unsigned{kGeometry.page_size}, f->size);
    return f;
}

} // namespace

extern "C" {

int32_t spi_flash_wait_ready(spi_flash *f, uint64_t limit_us) {
    if (!f) return kEINVAL;
    const uint8_t cmd = CMD_RDSR;
    int32_t rc = spi_xfer(f->spi, 8, &cmd, nullptr, SPI_XFER_BEGIN);
    if (rc) {
        BL_ERR("SF: Failed to send command %02x: %d\n\n", cmd, rc);
        return rc;
    }
    // Polls on the clock seam: a flash that stays busy ends the wait at the limit, also in the
    // simulation, where time moves only when someone waits.
    const uint64_t start = swd_now_us();
    const uint32_t step = static_cast<uint32_t>(limit_us / kWaitPolls ? limit_us / kWaitPolls : 1);
    uint8_t st = SR_BUSY;
    for (;;) {
        if (spi_xfer(f->spi, 8, nullptr, &st, 0)) return -1;
        if (!(st & SR_BUSY)) break;
        if (swd_now_us() - start >= limit_us) break;
        swd_sleep_us(step);
    }
    spi_xfer(f->spi, 0, nullptr, nullptr, SPI_XFER_END);
    if (st & SR_BUSY) {
        BL_ERR("SF: flash still busy after %llu us (status 0x%x)\n\n", static_cast<unsigned long long>(limit_us), st);
        return -1;
    }
    return 0;
}

void send_progress_report(bootldr_spidrv_cb_t *cb, void *ctx, uint32_t done, uint32_t total, uint32_t type) {
    if (!cb || !cb->progress_cb) return;
    BL_DBG("Callback to process the progress with type %d, iter = %d total = %d\n", type, done, total);
    cb->progress_cb(ctx, type, done, total);
}

int32_t stmicro_status_get(spi_flash *f, int32_t *status) {
    if (!f || !status) return kEINVAL;
    uint8_t b = 0;
    int32_t rc = spi_flash_cmd(f->spi, CMD_RDSR, &b, 1);
    if (rc == 0) *status = b;
    return rc;
}

// Adesto parts answer the status read with both status bytes; the first is the status.
int32_t adesto_status_get(spi_flash *f, int32_t *status) {
    if (!f || !status) return kEINVAL;
    uint8_t b[2] = {};
    int32_t rc = spi_flash_cmd(f->spi, CMD_RDSR, b, 2);
    if (rc == 0) *status = b[0];
    return rc;
}

int32_t stmicro_read(spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, uint32_t offset, size_t count, void *dst) {
    if (!f || (!dst && count)) return kEINVAL;
    if (!in_reach(offset, count)) {
        BL_ERR("SF: read of %zu bytes @ 0x%x is past the 3-byte address range\n\n", count, offset);
        return kEINVAL;
    }
    uint8_t cmd[5] = {CMD_FAST_READ, 0, 0, 0, 0x00};
    addr3(cmd, offset);
    return spi_flash_read_common(f, cb, ctx, cmd, sizeof cmd, dst, count);
}

int32_t stmicro_write(spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, uint32_t offset, size_t count, const void *src) {
    if (!f || (!src && count)) return kEINVAL;
    if (!in_reach(offset, count)) {
        BL_ERR("SF: write of %zu bytes @ 0x%x is past the 3-byte address range\n\n", count, offset);
        return -1;
    }
    const auto *data = static_cast<const uint8_t *>(src);
    uint32_t at = offset;
    size_t written = 0;
    uint32_t n = 0;
    int32_t rc = 0;
    const uint32_t total = static_cast<uint32_t>(count / kProgressBytes);
    while (written < count) {
        const size_t chunk = std::min<size_t>(count - written, kPage - at % kPage);
        if (written % kProgressBytes == 0) send_progress_report(cb, ctx, n++, total, PROGRAM);
        rc = spi_flash_cmd(f->spi, CMD_WREN, nullptr, 0);
        if (rc) break;
        uint8_t cmd[4] = {CMD_PP};
        addr3(cmd, at);
        rc = spi_flash_cmd_write(f->spi, cmd, sizeof cmd, data + written, chunk);
        if (rc) {
            BL_ERR("SF: STMicro Page Program failed, actual=0x%x, chunk_len=0x%x, reg68=0x%x\n\n", static_cast<uint32_t>(written),
                   static_cast<uint32_t>(chunk), boot_reg());
            break;
        }
        rc = spi_flash_wait_ready(f, kPageLimitUs);
        if (rc) {
            BL_ERR("SF: STMicro page programming timed out, actual=0x%x, chunk_len=0x%x, reg68=0x%x\n\n",
                   static_cast<uint32_t>(written), static_cast<uint32_t>(chunk), boot_reg());
            break;
        }
        at += static_cast<uint32_t>(chunk);
        written += chunk;
    }
    BL_DBG("SF: STMicro: Successfully programmed %u bytes @ 0x%x\n\n", static_cast<uint32_t>(count), offset);
    return rc;
}

int32_t stmicro_erase(spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, uint32_t offset, size_t count) {
    if (!f) return kEINVAL;
    if (offset % kSector) {
        BL_ERR("SF: Erase offset not multiple of sector size\n\n");
        return -1;
    }
    const uint64_t sectors = (uint64_t{count} + kSector - 1) / kSector;
    if (offset + sectors * kSector > kAddressable) {
        BL_ERR("SF: erase of %zu bytes @ 0x%x is past the 3-byte address range\n\n", count, offset);
        return -1;
    }
    int32_t rc = 0;
    for (uint32_t i = 0; i < sectors; ++i) {
        send_progress_report(cb, ctx, i, static_cast<uint32_t>(sectors), ERASE);
        rc = spi_flash_cmd(f->spi, CMD_WREN, nullptr, 0);
        if (rc) break;
        const uint8_t cmd[4] = {CMD_SE, static_cast<uint8_t>((offset + i * kSector) >> 16), 0x00, 0x00};
        rc = spi_flash_cmd_write(f->spi, cmd, sizeof cmd, nullptr, 0);
        if (rc) {
            BL_ERR("SF: STMicro page erase failed\n\n");
            break;
        }
        rc = spi_flash_wait_ready(f, kEraseLimitUs);
        if (rc) {
            BL_ERR("SF: STMicro page erase timed out, current=%d,reg68=0x%x\n\n", i, boot_reg());
            break;
        }
    }
    BL_DBG("SF: STMicro: Successfully erased %lu bytes @ 0x%x\n\n", static_cast<unsigned long>(sectors * kSector), offset);
    return rc;
}

static int32_t write_status(spi_flash *f, uint8_t value) {
    int32_t rc = spi_flash_cmd(f->spi, CMD_WREN, nullptr, 0);
    if (rc) return rc;
    const uint8_t cmd[2] = {CMD_WRSR, value};
    rc = spi_flash_cmd_write(f->spi, cmd, sizeof cmd, nullptr, 0);
    if (rc) return rc;
    rc = spi_flash_wait_ready(f, kPageLimitUs);
    if (rc) BL_ERR("SF: STMicro page programming timed out\n\n");
    return rc;
}

// Lifts the write protect of the instance the controller is routed to (the selected one, or the
// boot source when software selects none): a status write with SRWD set and WP# asserted would
// otherwise be ignored by the chip without a word.
int32_t stmicro_protect(spi_flash *f, uint32_t op, uint8_t mask) {
    if (!f) return kEINVAL;
    uint32_t v = 0;
    if (int32_t rc = fpga_brd_ctrl_rd(BOOTLDR_BOOT_INFO_REG, &v)) return rc;
    BL_DBG("BIOS_BOOT_INFO: %s: reg_val 0x%x \n\n", "stmicro_protect", v);
    const uint32_t inst = (v & BOOT_SW_SEL) ? (v & BOOT_SEL ? 1 : 0) : (v & BOOT_SRC ? 1 : 0);
    int32_t rc = fpga_brd_ctrl_wr(BOOTLDR_BOOT_INFO_REG, v & ~(inst ? BOOT_WP1 : BOOT_WP0));
    if (rc == 0) {
        const uint8_t want = op == 1 ? mask : 0;
        rc = write_status(f, want);
        if (rc == 0) {
            BL_DBG("SF: STMicro: Successfully Write Status Register\n\n");
            int32_t st = 0;
            rc = f->status_get ? f->status_get(f, &st) : 0;
            // A locked status register (SRWD with WP# asserted) ignores the write without a word:
            // the protection bits read back tell.
            if (rc == 0 && f->status_get && ((static_cast<uint32_t>(st) ^ want) & kBpCommon)) {
                BL_ERR("SF: status register reads 0x%x after writing 0x%x\n\n", static_cast<uint32_t>(st), want);
                rc = -1;
            }
        }
    }
    const int32_t wrc = fpga_brd_ctrl_wr(BOOTLDR_BOOT_INFO_REG, v);
    BL_DBG("BIOS_BOOT_INFO: %s: orig_val 0x%x \n\n", "stmicro_protect", v);
    return rc ? rc : wrc;
}

int32_t status_set(spi_flash *f, uint8_t value) {
    if (!f) return kEINVAL;
    int32_t rc = write_status(f, value);
    if (rc == 0) BL_DBG("SF: STMicro: Successfully Write Status Register with value 0x%x\n\n", value);
    return rc;
}

spi_flash *spi_flash_probe_adesto_at25(spi_slave *slave, const uint8_t *idcode) {
    (void)idcode;
    return build(slave, true);
}

spi_flash *spi_flash_probe_stmicro(spi_slave *slave, const uint8_t *idcode) {
    (void)idcode;
    return build(slave, false);
}

// DataFlash parts (AT45, P2) speak another command set; no card carries one, and the probe never
// chooses this path. The entry points answer that the part is not supported.
spi_flash *spi_flash_probe_atmel(spi_slave *slave, const uint8_t *idcode) {
    (void)slave;
    BL_ERR("SF: Atmel DataFlash (id %02x %02x) is not supported\n\n", idcode ? idcode[1] : 0, idcode ? idcode[2] : 0);
    return nullptr;
}
int32_t dataflash_erase_at45(spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, uint32_t offset, size_t count) {
    (void)f, (void)cb, (void)ctx, (void)offset, (void)count;
    BL_ERR("SF: DataFlash erase is not supported\n\n");
    return -1;
}
int32_t dataflash_erase_p2(spi_flash *f, bootldr_spidrv_cb_t *cb, void *ctx, uint32_t offset, size_t count) {
    return dataflash_erase_at45(f, cb, ctx, offset, count);
}

spi_flash *spi_flash_probe(uint32_t bus, uint32_t cs) {
    auto *slave = static_cast<spi_slave *>(std::calloc(1, sizeof(spi_slave)));
    if (!slave) return nullptr;
    slave->bus = bus;
    slave->cs = cs;
    uint8_t id[5] = {};
    if (spi_flash_cmd(slave, CMD_RDID, id, sizeof id)) {
        spi_free_slave(slave);
        return nullptr;
    }
    BL_DBG("SF: Got idcode %02x %02x %02x %02x %02x\n\n", id[0], id[1], id[2], id[3], id[4]);
    spi_flash *f;
    if (id[0] == 0x1F) {
        f = spi_flash_probe_adesto_at25(slave, id);
    } else {
        if (id[0] != 0x01 && id[0] != 0x20)
            BL_DBG("SF: Unsupported manufacturer %02X, using default configuration\n\n", id[0]);
        f = spi_flash_probe_stmicro(slave, id);
    }
    if (!f) spi_free_slave(slave);
    return f;
}

void spi_flash_free(spi_flash *f) {
    if (!f) return;
    spi_free_slave(f->spi);
    std::free(f);
}

int32_t spi_flash_init(uint32_t spi_mode) {
    spi_flash *old = flash;
    flash = spi_flash_probe(0, spi_mode);
    spi_flash_free(old);
    if (!flash) {
        BL_ERR("Failed to initialize SPI flash\n\n");
        return 1;
    }
    return 0;
}

int32_t spi_flash_read_id(uint8_t *id, uint8_t *found) {
    uint8_t dummy = 0;
    if (!found) found = &dummy;
    if (!flash || !id) {
        *found = 0;
        return kEINVAL;
    }
    uint8_t raw[5] = {};
    if (spi_flash_cmd(flash->spi, CMD_RDID, raw, sizeof raw)) {
        *found = 0;
        return kEINVAL;
    }
    BL_DBG("Raw ID data : %x %x %x %x\n", raw[0], raw[1], raw[2], raw[3]);
    std::memcpy(id, raw, 4);
    *found = 1;
    return 0;
}

} // extern "C"
