// What the SPI-flash tools share: device codes and names, target names, the command line's common
// handling, and the upgrade-device exchange with the local card's daemon (node scope), whose
// progress replies are printed as they come while the final one is awaited.
#ifndef SPIFLASH_TOOL_H
#define SPIFLASH_TOOL_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "swd_tool_session.h"

namespace spiflash {

constexpr uint32_t kAllDevices = 15;
// The device is not on this card: no row, no detail.
constexpr int32_t kNotOnCard = 18;
enum : uint32_t {
    CMD_METADATA = 1,
    CMD_VERIFY = 3,
    CMD_COMPARE = 4,
    CMD_FLASH_INFO = 5,
    CMD_DUMP_IMAGE = 6,
    CMD_DUMP_FLASH = 7,
};
constexpr uint32_t kFlagTextProgress = 2;

const char *device_name(uint32_t code);
// The device a target name stands for (its backup copy with backup), kAllDevices for none.
uint32_t target_code(const char *text, bool backup);
// The target lines of a usage text: the boot loader's with bootldr, "all" with its description
// unless that is null.
void target_lines(FILE *f, bool bootldr, const char *all);
// The device the command line's target names (kAllDevices for "all" where all_allowed); a missing
// or unknown target, or "all" with backup, ends the tool.
uint32_t checked_target(const char *text, bool backup, bool all_allowed);

struct ToolDef {
    const char *banner;     // "Show SPI Flash Tool - v1.0.0"
    const char *optstring;  // the tool's options, as getopt takes them
    void (*usage_body)(FILE *f, const char *prog);
    void (*option)(int letter, const char *value);
    // Which upgrade-device message a refused reply names: "upgrade" or "verify".
    const char *message_kind;
};
// Parses the command line: --help (standard output, 0), -h (standard output, 1), an unknown option
// or a missing value (the reason and the usage on standard error, 1), words left over (1).
void parse_options(const ToolDef &tool, int argc, char **argv);
// The usage on standard error, then exit 1.
[[noreturn]] void usage_error();

// The final reply of an upgrade-device request, as the tools read it.
struct Done {
    uint32_t device = 0, command = 0, slot = 0, version = 0, build_date = 0, image_size = 0;
    int32_t rc = 0;
    bool active = false;
    std::string info, error;
    bool has_metadata = false;
    std::vector<uint8_t> metadata;
};
// The error text of a failed reply, "error N" when it carries none.
std::string reason(const Done &d);

struct LocalCard {
    uint32_t slot = 0, card_type = 0, board_type = 0, hw_major = 0, hw_minor = 0, iofpgas = 0;
};

// Prints one progress text of the running request (slot: the reply's).
using ProgressFn = void (*)(const char *text, uint32_t slot);
// Runs the tool's work on a session with the local card's daemon, then exits.
[[noreturn]] void run(const char *prog, ProgressFn progress, void (*work)(slotwarden_node_handle *h));
bool local_card(slotwarden_node_handle *h, LocalCard &card);
// One request (slot < 0: field 5 absent, path null: field 2 absent); false when its final reply
// did not come.
bool request(slotwarden_node_handle *h, uint32_t device, const char *path, uint32_t command, uint32_t flags, int slot,
             Done &done);
// The request's final reply answers another command: the tool ends.
void expect_command(const Done &d, uint32_t command);

// A decimal run count of 1..100; anything else ends the tool.
int parse_run_count(const char *text);
// A path made absolute against the working directory (the daemon takes absolute paths only).
std::string absolute_path(const char *path);

}  // namespace spiflash

#endif
