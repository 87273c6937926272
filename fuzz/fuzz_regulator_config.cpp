// The regulators' configuration readers over arbitrary text: IR35xx records when the first byte is
// even, TPS40422 records otherwise, so one corpus seeds both.
#include <cstddef>
#include <cstdint>

#include "fuzz_image_file.h"
#include "swd_pizza_regulators.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_stdout();
    if (size == 0) return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    char err[128];
    uint32_t n = 0, id = 0;
    if (data[0] % 2 == 0) {
        static ir_cfg_line_t recs[IR_CFG_MAX_RECORDS];
        if (ir_parse_config(text, size - 1, recs, &n, &id, err, sizeof err) == 0 && n > 0 && id >= n) __builtin_trap();
    } else {
        static tps_cfg_line_t recs[TPS_CFG_MAX_RECORDS];
        if (tps_parse_config(text, size - 1, recs, &n, err, sizeof err) == 0 && n > TPS_CFG_MAX_RECORDS) __builtin_trap();
    }
    return 0;
}
