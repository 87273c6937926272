// Card 27's boot-loader flash for the benchmarks and the SPI-flash engine's tests: both simulated
// chips on one back end of libbootflash (busy times cut to zero), the control block as the card's
// hardware abstraction builds it, and 16 MiB image files carrying the card's version text.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bootflash.h"
#include "bootflash_sim.h"

namespace bootldr_card {

constexpr uint32_t kSize = 16u << 20;
// Where the version text sits: "BIOS MM.mm MM/DD/YYYY" at the start of a window of the image (the
// SoC back end reads a window from its start).
inline const bootldr_version_pattern kPattern = {"BIOS ", 0x810000, 0x810100, 0, 5, 8, 11, nullptr};
constexpr uint32_t kVersionAt = 0x810000;

// A 16 MiB image; version "MM.mm" writes the card's version text, nullptr leaves it out.
inline std::vector<uint8_t> image(const char *version, uint32_t seed = 42) {
    std::vector<uint8_t> img(kSize);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < img.size(); i += 4) {
        const uint32_t w = rng();
        std::memcpy(&img[i], &w, 4);
    }
    if (version) {
        const std::string text = std::string("BIOS ") + version + " 03/27/2023";
        std::memcpy(&img[kVersionAt], text.data(), text.size());
    }
    return img;
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// The flash of a card view (its I/O FPGA mapped by the caller), set up afresh and erased.
class Flash {
public:
    explicit Flash(const std::string &view) : view_(view) {}
    // progress: the control block's progress call-out (the daemon's, or the caller's own).
    bool setup(bool soc, swd_flash_progress_cb progress, std::string &err) {
        bootldr_soc_forget();
        bootldr_x86_forget();
        std::filesystem::remove_all(view_ + "/flash");
        std::ofstream(view_ + "/devices.conf") << (soc ? "bootflash.soc 1\n" : "bootflash.chipset 2\n")
                                               << "bootflash.chip0 W25Q128FV\nbootflash.chip1 W25Q128FV\n"
                                                  "bootflash.time_div 1000000\n";
        if (!swd_sim::bootflash_setup_view(view_, err)) return false;
        std::memset(flash_info, 0, sizeof flash_info);
        cb_ = bootldr_spidrv_cb_t{};
        cb_.soc_spi = soc;
        cb_.spi_mode = 1;
        cb_.chipset_type = 2;
        cb_.bp_type = BP_REGION_FULL;
        cb_.image_len = kSize;
        cb_.ver_pattern = &kPattern;
        cb_.progress_cb = progress;
        char buf[256] = "";
        if (bootldr_spi_lib_init(&cb_, buf, sizeof buf) != 0) {
            err = std::string("library init: ") + buf;
            return false;
        }
        return true;
    }
    bootldr_spidrv_cb_t *cb() { return &cb_; }
    std::string chip_path(uint32_t inst) const { return swd_sim::bootflash_chip_path(view_, inst); }
    // The whole chip of instance 0 (primary) or 1 (backup).
    std::vector<uint8_t> bytes(uint32_t inst) {
        std::string err;
        std::vector<uint8_t> got(kSize);
        if (auto chip = swd_sim::bootflash_open_chip(view_, inst, err)) chip->raw_read(0, got.data(), got.size());
        return got;
    }
    void put(uint32_t inst, const std::vector<uint8_t> &img) {
        std::string err;
        if (auto chip = swd_sim::bootflash_open_chip(view_, inst, err)) chip->raw_write(0, img.data(), img.size());
    }

private:
    std::string view_;
    bootldr_spidrv_cb_t cb_{};
};

} // namespace bootldr_card
