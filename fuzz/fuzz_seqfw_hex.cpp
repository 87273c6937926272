// The sequencer-file reader over arbitrary text: accepted lines keep the file's form.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_image_file.h"
#include "seqfw_upgrade.h"

// Parses the input as sequencer hex text and traps if an accepted result breaks the address or
// skip rules; rejected text just ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_stdout();
    // Reused across runs, so entries from n on may be stale.
    static std::vector<adm_hex_line_t> lines(ADM_MAX_LINES);
    uint32_t n = 0;
    char err[160];
    if (adm_parse_hex(reinterpret_cast<const char *>(data), size, lines.data(), ADM_MAX_LINES, &n, err, sizeof err) != 0) return 0;
    for (uint32_t i = 0; i < n; ++i) {
        // A first address of 0x20 passes and must be followed by 0x30, then 0x40.
        if ((i == 0 && lines[i].addr % 32) || (i && lines[i].addr != lines[i - 1].addr + 16)) __builtin_trap();
        // Both bounds count: 0xF890 needs skip 0, 0xF8A0 needs 1, 0xF900 needs 0.
        if (lines[i].skip != (lines[i].addr >= 0xF8A0 && lines[i].addr <= 0xF8FF)) __builtin_trap();
    }
    return 0;
}
