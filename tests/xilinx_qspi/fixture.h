// The simulated card the Xilinx QSPI tests run against: the FPGA as UIO device 0 (or the corvid
// BAR that a fake lspci shows), its settings and the SPI-NOR chip behind it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "swd_seams.h"
#include "swd_sim_model.h"
#include "xilinx_qspi.h"
#include "xilinx_qspi_sim.h"

namespace xqspi_test {

using swd_sim::SpiNorChip;
namespace fs = std::filesystem;

constexpr uint64_t kUioAddr = 0xF0000000;
constexpr uint32_t kUioSize = 0x40000;

class Xqspi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char t[] = "/tmp/swd_xqspi_test_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir_ = t;
        setenv("SWD_RUN_DIR", dir_.c_str(), 1);
        xlnx_spi_library_vtrace_init(nullptr, nullptr);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override { swd_clock_set_mode(SWD_CLOCK_SCALED, 0); }
    void TearDown() override {
        release();
        unsetenv(SWD_SIM_ROOT_ENV);
    }
    void release() {
        xlnx_qspi_reset_state();
        blk_ = fpga_block_t{};
        chip_.reset();
    }

    // A card with the FPGA as UIO device 0 (name, map address and size as given) and settings.
    void card(const std::string &settings, const std::string &uio_name = "YPSIL_FPGA", const std::string &addr = "0xf0000000",
              const std::string &size = "0x40000") {
        release();
        unsetenv(SWD_SIM_ROOT_ENV);
        std::error_code ec;
        fs::remove_all(dir_ + "/flash", ec);
        fs::remove_all(dir_ + "/sys", ec);
        fs::remove_all(dir_ + "/bin", ec);
        fs::create_directories(dir_ + "/dev");
        std::ofstream(dir_ + "/" SWD_SIM_ROOT_MARKER) << "";
        std::ofstream(dir_ + "/dev/mem") << "";
        fs::resize_file(dir_ + "/dev/uio0", 0, ec);
        { std::ofstream(dir_ + "/dev/uio0") << ""; }
        fs::resize_file(dir_ + "/dev/uio0", kUioSize);
        const std::string m = dir_ + "/sys/class/uio/uio0/maps/map0";
        fs::create_directories(m);
        std::ofstream(dir_ + "/sys/class/uio/uio0/name") << uio_name << "\n";
        if (!addr.empty()) std::ofstream(m + "/addr") << addr << "\n";
        std::ofstream(m + "/size") << size << "\n";
        std::ofstream(m + "/offset") << "0x0\n";
        std::ofstream(dir_ + "/devices.conf") << settings;
        // Room in the sparse memory file for a corvid BAR's windows.
        const auto bar = settings.find("xqspi.bar ");
        if (bar != std::string::npos)
            fs::resize_file(dir_ + "/dev/mem", std::stoull(settings.substr(bar + 10), nullptr, 0) + 0x9010000);
        setenv(SWD_SIM_ROOT_ENV, dir_.c_str(), 1);
        std::string err;
        chip_ = swd_sim::xqspi_open_chip(dir_, err);
        ASSERT_TRUE(chip_) << err;
        swd_sim::spi_nor_clear_log();
    }

    int init(uint32_t mode, const char *name = "YPSIL_FPGA") {
        std::strncpy(blk_.uio_name, name, sizeof blk_.uio_name - 1);
        reason_[0] = '\0';
        return xlnx_fpga_spi_lib_init(&blk_, reason_, sizeof reason_, mode);
    }

    std::vector<uint8_t> ops() {
        std::vector<uint8_t> v;
        for (const auto &e : swd_sim::spi_nor_log(swd_sim::xqspi_chip_path(dir_))) v.push_back(e.op);
        return v;
    }

    // A fake lspci in the view's bin/, which the shell runner puts first on PATH.
    void lspci(const std::string &memory_line) {
        fs::create_directories(dir_ + "/bin");
        const std::string p = dir_ + "/bin/lspci";
        std::ofstream(p) << "#!/bin/sh\ncat <<'EOF'\n01:00.0 Memory controller: Device 5357:0101\n"
                         << memory_line << "EOF\n";
        fs::permissions(p, fs::perms::owner_all);
    }

    static std::string dir_;
    fpga_block_t blk_{};
    char reason_[128];
    std::unique_ptr<SpiNorChip> chip_;
};
inline std::string Xqspi::dir_;

inline uint32_t reg(const fpga_block_t &b, uint32_t off) { return swd_rd32(b.mapped_base, off); }

} // namespace xqspi_test
