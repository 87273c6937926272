// The SPI-flash engine's reading of image files, from arbitrary bytes: the checks made before any
// offset of an image is used and its CRC checks, the open path of a ".gz" image under a small
// cap, and the corvid FPGA's version text. Nothing may read outside the bytes held, and a
// refused image leaves no file behind.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "flash_metadata.h"
#include "swd_spiflash.h"

namespace {

// An entry whose offsets lie inside and past small files alike.
const spiflash_map_entry_t kEntry = {"IOFPGA", 2, 0, 0x40, 0x800, 117, 0x900, 64, 0xA00, "IoFpga", 0};

// One directory for the image files and, as the run directory, the engine's decompressed
// copies; removed when the fuzzer ends (its name outlives every destructor that runs at exit).
char g_dir[32];

const char *dir() {
    if (!g_dir[0]) {
        snprintf(g_dir, sizeof g_dir, "/tmp/fuzz_spiflash.XXXXXX");
        if (!mkdtemp(g_dir)) abort();
        setenv("SWD_RUN_DIR", g_dir, 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_dir, ec);
        });
    }
    return g_dir;
}

void checks(const uint8_t *data, size_t size) {
    sfop_cb_t b{};
    b.map_entry = &kEntry;
    b.dev_type = kEntry.dev_type;
    char why[256];
    swd_fpga_flash_metadata md;
    if (swd_spiflash_check_image_layout(&b, data, uint32_t(size), &md, why, sizeof why) == 0)
        swd_spiflash_check_image_crc(&b, data + kEntry.start, data + kEntry.sig_offset, &md, why, sizeof why);
}

void gzip_open(const uint8_t *data, size_t size) {
    const std::string path = std::string(dir()) + "/image.rpd.gz";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    const bool written = write(fd, data, size) == ssize_t(size);
    close(fd);
    if (!written) return;
    sfop_cb_t b{};
    snprintf(b.path_buf, sizeof b.path_buf, "%s", path.c_str());
    b.path = b.path_buf;
    swd_spiflash_set_image_cap(64 * 1024);
    int f = -1;
    uint8_t *map = nullptr;
    uint32_t n = 0;
    char why[256];
    if (swd_spiflash_open_image_file(&b, &f, &map, &n, why, sizeof why) == 0) {
        close(f);
        swd_spiflash_close_image_file(&b, map, n);
    }
    if (b.temp_copy) abort();  // a refused or closed image keeps no copy
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0] % 3;
    data++, size--;
    if (mode == 0) {
        checks(data, size);
    } else if (mode == 1) {
        gzip_open(data, size);
    } else {
        uint16_t major, minor;
        uint32_t date;
        swd_fpd_parse_corvid_version(reinterpret_cast<const char *>(data), size, &major, &minor, &date);
    }
    return 0;
}
