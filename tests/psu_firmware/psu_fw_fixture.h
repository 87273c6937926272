// A fixed board whose two power supplies (PSU 0 and 1 of board 0x60171FD3) sit on instance 1's
// bus masters, with firmware files built by the tests: Intel-HEX text, gzip and ustar archives.
#pragma once

#include <string>
#include <vector>

#include "iofpga_fixture.h"
#include "psu_firmware.h"
#include "swd_sim_psu.h"

constexpr uint32_t kBoard = 0x60171FD3;
constexpr uint32_t kCtrl0 = 0x234, kCtrl1 = 0x230;

class PsuFw : public SimChassis {
protected:
    std::string scenario_text() override;
    void SetUp() override {}
    void TearDown() override;
    // Starts the chassis with the keys of each supply's "psu" line (empty: no supply there).
    void start(const std::string &psu0, const std::string &psu1 = "", uint32_t board = kBoard, uint32_t powered = 0xC0000);
    swd_sim_psu_ctl_t ctl(int psu);
    void set_ctl(int psu, const swd_sim_psu_ctl_t &c);
    std::vector<uint8_t> image(int psu, size_t n);
    std::vector<swd_sim_bus_xfer_t> xfers();
    // A file of the test directory.
    std::string put(const std::string &name, const std::string &bytes);
    std::string stage_base() const { return dir_ + "/stage"; }
    // Entries of the staging base (each upgrade's private directory while it runs).
    std::vector<std::string> staged();

    std::string psu0_, psu1_;
    bool started_ = false;
    char err_[500] = "";
};

// Intel-HEX text of bytes at addr (16-byte data records, extended linear address records where
// the upper half changes, an end-of-file record).
std::string ihex(const std::vector<uint8_t> &bytes, uint32_t addr);
std::string gzip(const std::string &data);
struct TarMember {
    std::string name;
    std::string data;
    char type = '0';
    std::string link;
};
std::string ustar(const std::vector<TarMember> &members);
// Deterministic image bytes.
std::vector<uint8_t> pattern(size_t n, uint32_t seed);
