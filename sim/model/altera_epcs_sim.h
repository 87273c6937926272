// The Altera FPGAs' configuration flashes of a card: per I/O FPGA instance, an Avalon-MM SPI
// master core in a 2 KiB window of the card's "/dev/mem" (core registers from window + 0x400)
// and an SPI-NOR chip on its slave select 0.
//
// Core registers (32-bit, core-relative): 0x00 rxdata (reading clears RRDY), 0x04 txdata (a write
// shifts one byte out and the answer into rxdata), 0x08 status (bit 3 ROE, 5 TMT, 6 TRDY, 7 RRDY;
// read-only), 0x0C control (bit 10 SSO), 0x14 slaveselect. The chip's CS# is low while SSO is
// set and slave 0 is selected; with SSO clear a byte to slave 0 selects it for that byte only,
// as the core's own slave-select timing does. The core shifts a byte at once: TRDY and TMT stay
// set and RRDY rises with the byte, unless a fault keeps one of them from ever rising.
//
// Settings ("epcs.<key>=<value>" words of a scenario card; N is the instance 0-3):
//   baseN     physical address of instance N's window (the instance exists only when set)
//   chipN     chip profile (default by archN: 1 N25Q128, 16 MiB; otherwise M25PX64, 8 MiB)
//   archN     the flash geometry the card's software expects (1 = 16 MiB)
//   wpN       the card's write-protect DIP switch: 1 holds WP# of instance N's chip asserted
//   faultN    trdy, rrdy or tmt: that status bit of the core never rises
//   time_div  chip busy times divided by this (default 1)
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "spi_nor.h"

namespace swd_sim {

constexpr uint32_t kEpcsInstances = 4;
constexpr uint32_t kEpcsWindowSize = 0x800;
constexpr uint32_t kEpcsCoreOffset = 0x400;
// Writes of instance N's core appear in the model's write log with instance kEpcsLogInst + N.
constexpr uint32_t kEpcsLogInst = 16;

enum EpcsCoreFault : uint32_t { EPCS_FAULT_TRDY = 1, EPCS_FAULT_RRDY = 2, EPCS_FAULT_TMT = 4 };

struct EpcsConf {
    uint64_t base[kEpcsInstances] = {};
    std::string chip[kEpcsInstances];
    uint32_t arch[kEpcsInstances] = {};
    bool wp[kEpcsInstances] = {};
    uint32_t fault[kEpcsInstances] = {};
    uint32_t time_div = 1;
};

// One setting (key without "epcs."), as a scenario gives it; false with err when bad.
bool epcs_check_setting(const std::string &key, const std::string &value, std::string &err);
// The view's settings, checked; false with err for an unknown key or a bad value.
bool epcs_conf(const std::string &view, EpcsConf &c, std::string &err);
// The chip profile of an instance (its setting or its architecture's default).
std::string epcs_chip_name(const EpcsConf &c, uint32_t inst);
// Makes the card view's part: room for each window in the memory file and the chip files.
bool epcs_setup_view(const std::string &view, std::string &err);
std::string epcs_chip_path(const std::string &view, uint32_t inst);
// Instance inst's chip as the model sees it (tests look inside through it); nullptr with err
// when the instance has no window.
std::unique_ptr<SpiNorChip> epcs_open_chip(const std::string &view, uint32_t inst, std::string &err);

} // namespace swd_sim
