// The Xilinx FPGA of a card with the QSPI register-block controller and the SPI-NOR
// configuration flash behind it.
//
// Windows: a UIO device whose name is xqspi.uio (default "YPSIL_FPGA"), mapped from "/dev/uioN";
// or, with xqspi.bar set, the corvid FPGA's BAR in the view's "/dev/mem": the controller window
// at BAR + 0x9008000 (block at 0) and the SPI multiplexer at BAR + 0x8000000, whose register 0x84
// must hold 0x800 before the flash answers (until then MISO floats high and nothing reaches it).
//
// FPGA registers (32-bit, window offsets): the id at 4 (xqspi.fpga_id), the version at
// xqspi.version_off (default 0x20; xqspi.version), the clock-PWM bits at xqspi.pwm_off (plain
// storage). Controller block at B = xqspi.block (default 0x400): B+0x20 control, B+0x24 address,
// B+0x28 opcode in bits 24-31, B+0x2C read RAM, B+0x22C write RAM (512 bytes each, byte i in
// bits 8*(i%4) of the word at i&~3). A control write with bit 31 (read) or 30 (write) runs one
// transaction at once: the opcode, bits 13-15 address bytes, bits 16-19 dummy clocks (rounded up
// to bytes), then bits 0-9 data bytes out of the write RAM or into the read RAM; bits 31/30 then
// clear. xqspi.fault=hang leaves them set for ever (the transaction never completes).
//
// The MPA FPGA's own controller, in every UIO window that reaches it (0x3E030-0x3E040): control
// (bits 24-31 address bits 24-31; a write that sets bit 10 starts a transaction; bits 8, 9 and 0
// send the address; bit 1 is the write direction), status (bit 14 busy, bit 15 done, writing
// 0x8000 clears done), length (read bytes - 1), the data FIFO (words first byte highest: reads
// pop what the flash sent, writes push what a write transaction sends - all of it, whatever the
// length says) and the address register (opcode in bits 24-31). 0x0B/0x0C get one dummy byte.
// xqspi.fault=hang leaves busy set for ever; xqspi.fault=drop:N makes the N-th transaction of a
// mapping (either controller) never complete, the later ones run again.
//
// Settings ("xqspi.<key>=<value>"): uio, bar, block, fpga_id, version, version_off, pwm_off,
// chip (profile, default MT25QL256), fault (hang, drop:N or none), time_div.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "spi_nor.h"

namespace swd_sim {

constexpr uint64_t kXqspiCtlOff = 0x9008000, kXqspiMuxOff = 0x8000000;
constexpr uint32_t kXqspiMuxReg = 0x84, kXqspiMuxFlash = 0x800;

struct XqspiConf {
    std::string uio = "YPSIL_FPGA";
    uint64_t bar = 0;
    uint32_t block = 0x400;
    uint32_t fpga_id = 0;
    uint32_t version = 0;
    uint32_t version_off = 0x20;
    uint32_t pwm_off = 0xE20;
    std::string chip = "MT25QL256";
    bool hang = false;
    uint32_t drop_at = 0; // the drop_at-th transaction of a mapping never completes (0: none)
    uint32_t time_div = 1;
};

// One setting (key without "xqspi."), as a scenario card word gives it; false with err when bad.
bool xqspi_check_setting(const std::string &key, const std::string &value, std::string &err);
bool xqspi_conf(const std::string &view, XqspiConf &c, std::string &err);
// Makes the card view's part: the chip file, and room in the memory file for a corvid BAR's windows.
bool xqspi_setup_view(const std::string &view, std::string &err);
std::string xqspi_chip_path(const std::string &view);
std::unique_ptr<SpiNorChip> xqspi_open_chip(const std::string &view, std::string &err);

} // namespace swd_sim
