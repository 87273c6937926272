// The simulation tool's work, as functions the program and the tests share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "swd_sim_chassis.h"

namespace swd_sim {

struct ScenarioCard {
    uint32_t slot = 0, kind = 0, board = 0, fpga_id = 0, rev = 0, devid = 0x100;
    uint64_t bar = 0x10000000, bar3 = 0;
    // Slices and fabric devices, their PCI functions each and PCI device ids (vendor 14e4).
    uint32_t slices = 0, fabric = 0, slice_fns = 2, fabric_fns = 2, slice_id = 0x8690, fabric_id = 0x8790;
    // Version words of the statistics FPGA window (a UIO device named "STATS_FPGA" or "STATS_FPGA_0").
    uint32_t stats_major = 1, stats_minor = 0;
    // The running boot loader's version word of a fixed-family CPU block (offset 0x10): major in
    // bits 8-15, minor in bits 0-7.
    uint32_t bootldr_ver = 0;
    // Boot script: POST codes shown from a time after each reset on ("post=CODE@MS,...[!]").
    uint32_t post[SWD_SIM_POST_SCRIPT] = {}, post_len = 0;
    // Device settings ("bootflash.chip0" = "W25Q128FV", ...), written to the view's devices.conf.
    std::vector<std::pair<std::string, std::string>> devices;
};
struct ScenarioUio {
    uint32_t slot = 0;
    uint64_t addr = 0, size = 0x1000;
    std::string name;
};
struct Scenario {
    std::string name, platform;
    std::vector<ScenarioCard> cards;
    std::vector<ScenarioUio> uios;
    // Bus masters and their devices ("pmbus", "i2c" lines), checked by the model; other lines
    // blank so that its line numbers are the scenario's. Every card view gets them.
    std::string buses;
    // A card's sensor entries ("inv SLOT sensor ..." lines, checked by the inventory's parser),
    // written to its view's inventory description.
    std::map<uint32_t, std::string> inv;
};

// Parses a scenario description; false with "line N: reason" in err.
bool parse_scenario(const std::string &text, Scenario &out, std::string &err);
// The scenarios of the scenario folder, sorted; and as one comma-separated line.
std::vector<std::string> scenario_names();
std::string scenario_list();
// The file of a named scenario in the scenario folder; the error lists the scenarios there.
bool scenario_path(const std::string &name, std::string &path, std::string &err);
// A scenario description is small: reading one stops at this bound.
constexpr size_t kMaxScenarioBytes = 1 << 20;
// Reads a scenario file: a regular file of at most kMaxScenarioBytes.
bool read_scenario_file(const std::string &path, std::string &text, std::string &err);

// Makes a chassis under root (made if missing; never "/"): state file, one card view per card
// ("<root>/slot<N>"), each with its sparse "/dev/mem", UIO devices and sysfs entries,
// "/proc/cmdline" and the fake tools, which are links to tool_path (the swd_sim program answers
// under their names). Every file is new and nothing inside root is followed through a link; the
// root and each view get the marker file that makes them acceptable simulation roots.
bool create_chassis(const std::string &root, const Scenario &sc, const std::string &tool_path, std::string &err);
// A card view's memory file, sized and with its register block at power-on contents.
bool make_card_memory(const std::string &view, std::string &err);
// Text of `swd_sim show`.
bool show_chassis(const std::string &root, std::string &out, std::string &err);

// Each card's state as the master records it (its machine for the card, from the master's
// swd_sm_event ring). master is the route processor holding the mastership, -1 when none does;
// state is "" for a card whose state the ring does not tell.
struct CardState {
    uint32_t slot = 0;
    std::string kind, state;
    bool present = false, transient = false;
};
struct CardStates {
    int master = -1;
    std::vector<CardState> cards;
};
bool card_states(const std::string &root, CardStates &out, std::string &err);
// Text of `swd_sim status`; false with the reason when there is no master.
bool status_chassis(const std::string &root, std::string &out, std::string &err);

// The fake tools. argv as the shell gave it; output to out; the exit code is returned.
// lspci -d V:D and -vd V:D answer for the I/O FPGA; lspci -nn lists the card's devices, after
// taking any PCI rescan written to the view's "/sys/class/pci_bus/*/rescan" files.
int fake_lspci(const std::vector<std::string> &args, std::string &out);
int fake_setpci(const std::vector<std::string> &args, std::string &out);
// pcimemwrite ADDRESS WIDTH VALUE: checked, recorded in the view's "pcimemwrite.log", never written.
int fake_pcimemwrite(const std::vector<std::string> &args, std::string &out);
// ssh never reaches a host from a card view: its arguments go to the view's "ssh.log".
int fake_ssh(const std::vector<std::string> &args, std::string &out);
int fake_mknod(const std::vector<std::string> &args, std::string &out);

} // namespace swd_sim
