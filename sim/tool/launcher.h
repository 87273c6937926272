// The chassis launcher (`swd_sim run`) and card insertion and removal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace swd_sim {

struct RunOptions {
    std::string root;
    std::string self;       // path of the swd_sim program: its folder is where defaults are found
    std::string daemon;     // card daemon
    std::string dsd;        // directory daemon
    std::string hal_dir;    // HAL builds
    std::string vft_dir;    // I/O FPGA table builds, one folder per family
    std::string model_lib;  // register models every card process loads
    std::string arm_build;  // 32-bit ARM build tree whose daemon the system controller cards run
    std::string qemu;       // user-mode emulator that runs it
    double clock_scale = 0; // > 0: the chassis clock and every card's clock run this many times real time
    bool reboot = false;    // a reset or power-off the card takes stops its daemon, which starts after its boot
    std::vector<std::string> daemon_args;
};

// Runs the chassis in root until SIGINT or SIGTERM: the directory daemon, the chassis clock and
// one daemon per present card, each in its own environment (its view as simulation root, its
// library folder, its loopback address). System controller cards run the ARM build's daemon,
// libraries and register models under the user-mode emulator, as a real one runs its 32-bit ARM
// code; without an ARM build they run the daemon of the others, and the run says so. A card
// removed while running has its daemon stopped; inserted again, it starts again. With reboot, a
// card's daemon runs once its boot script is done; a reset or power-off the card takes stops it,
// and it starts again when the card's boot script has played again. Returns the exit status: 0 when every daemon stopped cleanly,
// 1 when one failed (each failure is reported as it happens) or the chassis cannot run (*err).
int run_chassis(const RunOptions &o, std::string &err);

// The loopback address of the card in slot.
std::string card_address(uint32_t slot);

// Marks the card of slot present or absent in the chassis state of root.
bool set_presence(const std::string &root, uint32_t slot, bool present, std::string &out, std::string &err);

} // namespace swd_sim
