// The boot-loader flash board of a card: two SPI-NOR chips (primary and backup) behind the I/O
// FPGA's SPI flash boot control register (0x68), reached through the chipset's SPI controller or
// the SoC's.
//
// Register 0x68 (a block device of the card model): bit 11 set routes the bus to the chip in
// bit 10, bit 11 clear to the boot source; bit 12 is the boot source, set by the scenario and
// read-only; bits 13 and 14 drive WP# of chip 0 and 1 (1 = asserted).
//
// Settings ("bootflash.<key>=<value>" words of a scenario card, see sim/README.md):
//   chipset   1, 2, 3 (Denverton) or 4 (any other kind): the chipset whose SPI controller the
//             card carries, with its PCI function in the view's sys/bus/pci
//   soc       1: the card reaches its flashes through the SoC's SPI controller instead (its 1 MiB
//             window at physical 0xF1000000); not together with chipset
//   chip0/1   chip profile of the primary and backup flash (spi_nor_profiles; default W25Q128FV)
//   boot      boot source (0 primary, 1 backup)
//   spibase   physical address of the controller's 4 KiB window (default by chipset kind)
//   time_div  busy times divided by this (default 1: datasheet typical times)
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "spi_nor.h"

namespace swd_sim {

constexpr uint32_t kBootCtrlReg = 0x68;
// Writes of the chipset SPI window appear in the model's write log with this instance number.
constexpr uint32_t kChipsetSpiLogInst = 8;
constexpr uint32_t kSocSpiLogInst = 9;
constexpr uint64_t kSocSpiBase = 0xF1000000u;
constexpr size_t kSocSpiSize = 0x100000;
enum : uint32_t { SOC_SPI_FAULT_CAUSE_STUCK = 1u << 0 }; // the interrupt cause never rises

// Register 0x68 in a card's memory file, which the controllers read at every cycle or chip-select
// assertion: its page stays mapped (the file is rewritten in place, never shortened, as the
// controllers' own windows rely on too), read with pread where it cannot be mapped.
class BoardReg {
public:
    BoardReg() = default;
    BoardReg(const BoardReg &) = delete;
    BoardReg &operator=(const BoardReg &) = delete;
    ~BoardReg();
    // 0 when the file does not hold it.
    uint32_t read(int mem_fd, uint64_t at) {
        if (!tried_) map(mem_fd, at);
        if (reg_) return *reg_;
        return read_slow(mem_fd, at);
    }

private:
    void map(int mem_fd, uint64_t at);
    static uint32_t read_slow(int mem_fd, uint64_t at);
    void *map_ = nullptr;
    size_t len_ = 0;
    bool tried_ = false;
    volatile const uint32_t *reg_ = nullptr;
};

struct BootflashConf {
    bool present = false;
    uint32_t chipset = 0;  // 0: no chipset controller
    bool soc = false;      // the SoC's SPI controller reaches the flashes
    std::string chip[2] = {"W25Q128FV", "W25Q128FV"};
    uint32_t boot = 0;
    uint64_t spibase = 0;
    uint32_t time_div = 1;
    uint16_t pci_device = 0;
    std::string pci_fn;     // "0000:00:1f.0"
};
// One setting (key without "bootflash."), as a scenario gives it; false with err when bad.
bool bootflash_check_setting(const std::string &key, const std::string &value, std::string &err);
// The view's settings, checked; false with err for an unknown key or a bad value.
bool bootflash_conf(const std::string &view, BootflashConf &c, std::string &err);
// Makes the card view's part of the board: the chipset's PCI function, room for the controller's
// window in the memory file, the two chip files. Nothing to do (true) without bootflash settings.
bool bootflash_setup_view(const std::string &view, std::string &err);
std::string bootflash_chip_path(const std::string &view, uint32_t inst);
// The file holding the card's register 0x68, opened for reading, and the register's offset in it:
// the fixed family's CPU block is a UIO window of its own ("IOFPGA-CPU"), every other card's
// block lies in the memory file at bar + SWD_SIM_REG_BLOCK_OFF. -1 when it cannot be opened.
int bootflash_open_board_reg(const std::string &view, uint64_t bar, uint64_t &at);
// The chip of instance 0 or 1 of the view, as the models see it (tests look inside through it).
std::unique_ptr<SpiNorChip> bootflash_open_chip(const std::string &view, uint32_t inst, std::string &err);
// Faults of the view's SoC SPI controller (SOC_SPI_FAULT_*; 0 clears them), seen by every process.
bool bootflash_soc_fault(const std::string &view, uint32_t faults, std::string &err);
// Register accesses the SPI controller models of this process have seen.
uint64_t bootflash_reg_accesses();

} // namespace swd_sim
