// A thin card build over the modular common table, for binding tests on the simulated chassis:
// it takes the table as it is and fills only what the card-type builds and the IDPROM part will
// own (IDPROM stand-ins, the rack database on route processors and system controllers). Never
// installed.
#include <cstdio>
#include <cstring>
#include <string>

#include "dc_idprom.h"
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

int card_idprom(char *reason, uint32_t size, uint8_t, swd_card_info_t *card, int32_t *) {
    dc_idprom_info_t rec{};
    snprintf(rec.pid, sizeof rec.pid, "PQX-TEST-%u", card->slot);
    snprintf(rec.vid, sizeof rec.vid, "V01");
    snprintf(rec.serial_num, sizeof rec.serial_num, "PQX%08u", card->slot);
    rec.board_type = 27001;
    rec.hw_version = 1;
    return dc_create_card_raw_idprom(card->card_type, &rec, card->raw_idprom, SWD_IDPROM_SIZE, reason, size);
}

int chassis_idprom(char *reason, uint32_t size, uint8_t *image, uint8_t, uint8_t, int32_t *) {
    dc_idprom_info_t rec{};
    snprintf(rec.pid, sizeof rec.pid, "PQX-CHASSIS");
    snprintf(rec.serial_num, sizeof rec.serial_num, "PQXCHASSIS1");
    rec.hw_version = 1;
    return dc_create_chassis_raw_idprom(&rec, image, SWD_IDPROM_SIZE, reason, size);
}

} // namespace

extern "C" __attribute__((visibility("default"))) void swd_hal_vft_init(swd_hal_vft_t **out, uint8_t open_traces,
                                                                         swd_cb_t *cb) {
    swd_hal_vft_t *t = nullptr;
    pqx7k_hal_common_init(&t, open_traces, cb);
    t->hal_get_card_idprom = card_idprom;
    t->hal_get_chassis_idprom = chassis_idprom;
    const uint32_t kind = card_kind();
    if (kind == SWD_CARD_TYPE_RP || kind == SWD_CARD_TYPE_SC) t->hal_init_rack_db = pqx7k_hal_init_rack_db;
    *out = t;
}
