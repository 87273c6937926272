// A minimal hardware-abstraction build for tests: enough for the daemon to reach its main loop on
// a card of the simulated chassis. Installed nowhere; the real builds replace it. Every slot it
// fills traces its call in the daemon's main buffer ("[TEST HAL]: ..."), so that tests see the
// order of the calls. The environment variable SWD_TEST_HAL shapes the card, as
// "key=value;key=value": type (card type; default from the card view's "kind"), flags, role
// (arbitration result 1/2), rack=0 (no rack database), arb=0 (no arbitration), stats=0,
// shutdown=absent|fail, idprom=16|22 and chassis_idprom=16|22 (failed reads),
// fi=type:option:consecutive:after (fault injection kept on the board), fi_get=fail, fi_set=fail,
// presence=fail, arb_result=fail.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "dc_idprom.h"
#include "iofpga_access.h"
#include "swd_hal.h"
#include "swd_seams.h"
#include "vtrace.h"

namespace {

std::map<std::string, std::string> profile;
swd_hal_vft_t table;
swd_bootup_fault_inj_cfg_t board_fi;

void load_profile() {
    profile.clear();
    const char *env = getenv("SWD_TEST_HAL");
    std::string s = env ? env : "";
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(';', pos);
        if (end == std::string::npos) end = s.size();
        std::string kv = s.substr(pos, end - pos);
        size_t eq = kv.find('=');
        if (eq != std::string::npos) profile[kv.substr(0, eq)] = kv.substr(eq + 1);
        pos = end + 1;
    }
}
bool has(const char *k, const char *v) {
    auto it = profile.find(k);
    return it != profile.end() && it->second == v;
}
long num(const char *k, long def) {
    auto it = profile.find(k);
    return it == profile.end() ? def : strtol(it->second.c_str(), nullptr, 0);
}

void say(const char *what) { vtrace_line(slotwarden_vtrace_main, 1, "[TEST HAL]: %s\n", what); }

uint32_t card_kind() {
    long type = num("type", -1);
    if (type >= 0) return uint32_t(type);
    const char *root = swd_sim_root();
    if (!root) return SWD_CARD_TYPE_RP;
    std::string path = std::string(root) + "/card.conf";
    FILE *f = fopen(path.c_str(), "r");
    unsigned kind = SWD_CARD_TYPE_RP;
    char line[128];
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "kind %u", &kind) == 1) break;
    if (f) fclose(f);
    return kind;
}

uint32_t kind_of_slot(uint32_t slot) {
    if (slot >= 27 && slot <= 28) return SWD_CARD_TYPE_RP;
    if (slot >= 29) return SWD_CARD_TYPE_SC;
    if (slot >= 21) return SWD_CARD_TYPE_FC;
    return SWD_CARD_TYPE_LC;
}

int init_card(swd_card_info_t *card) {
    say("slot 0 hal_init_card");
    card->card_type = card_kind();
    card->flags = uint32_t(num("flags", 0));
    card->iofpga_inst_count = 1;
    snprintf(card->iofpga[0].name, sizeof card->iofpga[0].name, "CPU");
    return 0;
}

int init_rack_db(swd_rack_db_t *db) {
    say("slot 3 hal_init_rack_db");
    for (uint32_t slot : {1u, 2u, 5u, 21u, 27u, 28u, 29u}) {
        db->slot[slot].valid = 1;
        if (slot == local_card_info.slot) {
            db->slot[slot].card = &local_card_info;
            db->slot[slot].present = 1;
            continue;
        }
        auto *c = static_cast<swd_card_info_t *>(calloc(1, sizeof(swd_card_info_t)));
        if (!c) continue;
        c->slot = slot;
        c->card_type = kind_of_slot(slot);
        db->slot[slot].card = c;
    }
    return 0;
}

int init_hw_arb(swd_card_info_t *card, swd_cb_t *, char *reason, uint32_t size) {
    say("slot 4 hal_init_hw_arb");
    if (has("arb_result", "fail")) {
        snprintf(reason, size, "arbitration register did not settle");
        return 5;
    }
    card->hw_arb_role = uint32_t(num("role", card->slot == 27 ? SWD_HW_ARB_ROLE_MASTER : SWD_HW_ARB_ROLE_SLAVE));
    return 0;
}

int presence_map(swd_card_info_t *card, uint32_t *map, char *reason, uint32_t size) {
    say("slot 6 hal_get_card_presence_map");
    if (has("presence", "fail")) {
        snprintf(reason, size, "presence register unreadable");
        return 5;
    }
    *map = card->slot < 32 ? 1u << card->slot : 0;
    return 0;
}

int shutting_down(swd_card_info_t *, char *reason, uint32_t size) {
    say("slot 18 hal_card_shutting_down_hdlr");
    if (has("shutdown", "fail")) {
        snprintf(reason, size, "mastership not released");
        return 5;
    }
    return 0;
}

int card_idprom(char *reason, uint32_t size, uint8_t, swd_card_info_t *card, int32_t *) {
    say("slot 29 hal_get_card_idprom");
    long rc = num("idprom", 0);
    if (rc == 16) {
        snprintf(reason, size, "IDPROM device does not answer");
        return 16;
    }
    if (rc == 22) {
        memset(card->raw_idprom, 0xA5, sizeof card->raw_idprom);  // decodes to nothing
        return 0;
    }
    dc_idprom_info_t rec{};
    snprintf(rec.pid, sizeof rec.pid, "TEST-CARD-%u", card->slot);
    snprintf(rec.vid, sizeof rec.vid, "V01");
    snprintf(rec.serial_num, sizeof rec.serial_num, "TST%08u", card->slot);
    rec.board_type = 0x6981;
    // The system controller runs this build on the simulated chassis (its own build cannot reach
    // the simulated chips under the emulator): it presents its product, which the inventory knows.
    if (card->card_type == SWD_CARD_TYPE_SC) {
        snprintf(rec.pid, sizeof rec.pid, "PQX7K-SC");
        rec.board_type = 21005;
    }
    rec.hw_version = 1;
    return dc_create_card_raw_idprom(card->card_type, &rec, card->raw_idprom, SWD_IDPROM_SIZE, reason, size);
}

int chassis_idprom(char *reason, uint32_t size, uint8_t *image, uint8_t, uint8_t, int32_t *) {
    say("slot 31 hal_get_chassis_idprom");
    long rc = num("chassis_idprom", 0);
    if (rc == 16) {
        snprintf(reason, size, "chassis IDPROM does not answer");
        return 16;
    }
    if (rc == 22) {
        memset(image, 0xA5, SWD_IDPROM_SIZE);
        return 0;
    }
    dc_idprom_info_t rec{};
    snprintf(rec.pid, sizeof rec.pid, "TEST-CHASSIS");
    snprintf(rec.serial_num, sizeof rec.serial_num, "TSTCHASSIS1");
    rec.hw_version = 1;
    return dc_create_chassis_raw_idprom(&rec, image, SWD_IDPROM_SIZE, reason, size);
}

// Slot 2 as a UIO build runs it: block on the instance's device for the interrupt count, read and
// acknowledge the pending sources (register 0x100), trace them. A descriptor that is no interrupt
// source (the simulated UIO device's FIFO) ends the handler at once.
int board_interrupt_handler(swd_card_info_t *, uint32_t inst, char *reason, uint32_t size) {
    const int fd = inst < SWD_IOFPGA_INST_MAX ? swd_cb.iofpga_inst[inst].fd : -1;
    struct stat st;
    if (fd <= 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
    for (;;) {
        uint32_t count = 0;
        ssize_t n = read(fd, &count, sizeof count);
        if (n != ssize_t(sizeof count)) {
            snprintf(reason, size, "interrupt read of instance %u returned %zd", inst, n);
            return 5;
        }
        uint32_t pending = 0;
        iofpga_pci_read_memory_v2(0x100, &pending, uint8_t(inst));
        iofpga_pci_write_memory_v2(0x100, 0, uint8_t(inst));
        char line[128];
        snprintf(line, sizeof line, "slot 2 interrupt %u of instance %u, pending 0x%x", count, inst, pending);
        say(line);
    }
}

int bootldr_flash(swd_card_info_t *) {
    say("slot 36 hal_init_bootldr_flash");
    return 0;
}
int card_capability(swd_card_info_t *) {
    say("slot 39 hal_set_card_capability");
    return 0;
}

int get_fi(swd_card_info_t *, swd_bootup_fault_inj_cfg_t *cfg, char *reason, uint32_t size) {
    say("slot 44 hal_get_bootup_fault_injection_cfg");
    if (has("fi_get", "fail")) {
        snprintf(reason, size, "fault-injection record unreadable");
        return 5;
    }
    *cfg = board_fi;
    return 0;
}

int set_fi(swd_card_info_t *, swd_bootup_fault_inj_cfg_t *cfg, char *reason, uint32_t size) {
    char line[160];
    snprintf(line, sizeof line, "slot 45 hal_set_bootup_fault_injection_cfg %u:%u:%u:%u", cfg->type,
             cfg->failure_option, cfg->consecutive_failure_count, cfg->failure_after_reload_count);
    say(line);
    if (has("fi_set", "fail")) {
        snprintf(reason, size, "fault-injection record not writable");
        return 5;
    }
    board_fi = *cfg;
    return 0;
}

int stats_flash(swd_card_info_t *) {
    say("slot 53 hal_init_stats_spiflash");
    return 0;
}
int mac_fix(uint32_t) {
    say("slot 56 hal_asic_mac_startup_fix");
    return 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void swd_hal_vft_init(swd_hal_vft_t **out, uint8_t, swd_cb_t *) {
    load_profile();
    say("swd_hal_vft_init");
    table = swd_hal_vft_t{};
    unsigned fi[4] = {0, 0, 0, 0};
    auto it = profile.find("fi");
    if (it != profile.end()) sscanf(it->second.c_str(), "%u:%u:%u:%u", &fi[0], &fi[1], &fi[2], &fi[3]);
    board_fi = swd_bootup_fault_inj_cfg_t{fi[0], fi[1], fi[2], fi[3]};
    const bool rp = card_kind() == SWD_CARD_TYPE_RP;
    table.hal_init_card = init_card;
    table.hal_board_interrupt_handler = reinterpret_cast<void *>(board_interrupt_handler);
    if (rp && !has("rack", "0")) table.hal_init_rack_db = init_rack_db;
    if (rp && !has("arb", "0")) table.hal_init_hw_arb = init_hw_arb;
    table.hal_get_card_presence_map = presence_map;
    if (!has("shutdown", "absent")) table.hal_card_shutting_down_hdlr = shutting_down;
    table.hal_get_card_idprom = card_idprom;
    if (rp) table.hal_get_chassis_idprom = chassis_idprom;
    table.hal_init_bootldr_flash = bootldr_flash;
    table.hal_set_card_capability = card_capability;
    table.hal_get_bootup_fault_injection_cfg = get_fi;
    table.hal_set_bootup_fault_injection_cfg = set_fi;
    if (!has("stats", "0")) table.hal_init_stats_spiflash = stats_flash;
    table.hal_asic_mac_startup_fix = mac_fix;
    table.name = "test";
    *out = &table;
}
