// A thin card build over the modular common table, for binding tests on the simulated chassis:
// it takes the table as it is (the IDPROMs read from the card's simulated trust-anchor chips) and
// fills only what the card-type builds will own (the rack database on route processors and system
// controllers). Never installed.
#include <cstdio>
#include <cstring>
#include <string>

#include "pqx7k_hal_common.h"
#include "swd_seams.h"

namespace {

uint32_t card_kind() {
    const char *root = swd_sim_root();
    unsigned kind = SWD_CARD_TYPE_UNKNOWN;
    if (!root) return kind;
    FILE *f = fopen((std::string(root) + "/card.conf").c_str(), "r");
    char line[128];
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "kind %u", &kind) == 1) break;
    if (f) fclose(f);
    return kind;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void swd_hal_vft_init(swd_hal_vft_t **out, uint8_t open_traces,
                                                                         swd_cb_t *cb) {
    swd_hal_vft_t *t = nullptr;
    pqx7k_hal_common_init(&t, open_traces, cb);
    const uint32_t kind = card_kind();
    if (kind == SWD_CARD_TYPE_RP || kind == SWD_CARD_TYPE_SC) t->hal_init_rack_db = pqx7k_hal_init_rack_db;
    *out = t;
}
