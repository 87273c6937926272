// The card's SPI-flash map as the hardware abstraction describes it: map types, entries and the
// names of its devices. Every build has these (the 32-bit ARM daemon names devices too).
#include <cstdio>

#include "swd_core.h"
#include "swd_spiflash.h"
#include "swd_trace.h"
#include "vtrace.h"

// Answers which flash regions a card has by asking the hardware abstraction through the swd_hal
// table, and turns a device type into the names shown in messages. The two name functions go
// through the entry lookup, and that through the whole map, so a missing card, hook or entry
// reaches them as a null entry and ends in a placeholder name. Nothing found is kept here: each
// lookup asks the hook again.
#define TP (SWD_TP_BASE_FPD + 140 + __COUNTER__)

namespace {

const char *image_or_unknown(const spiflash_map_entry_t *e, const char *field, uint32_t dev_type) {
    if (e && field) return field;
    // One buffer per thread serves both name functions, so a second unknown name overwrites the
    // first on the same thread. Device type 7 gives "(Unknown Device 7)".
    static thread_local char unknown[32];
    snprintf(unknown, sizeof unknown, "(Unknown Device %d)", int(dev_type));
    return unknown;
}

} // namespace

extern "C" {

uint8_t swd_card_has_trz_fpga(uint32_t board_type) {
    switch (board_type) {
    case 27043: case 27059: case 27060: case 27061: case 27064: case 27065: case 27066: case 27067: case 27068:
    case 0x6002020Du:
        return 1;
    default:
        return 0;
    }
}

uint32_t swd_spiflash_map_type(uint32_t dev_type) {
    auto fn = swd_hal ? reinterpret_cast<hal_get_spmap_type_fn>(swd_hal->hal_get_spmap_type) : nullptr;
    return fn ? fn(dev_type) : uint32_t(SWD_SPMAP_NONE);
}

const spiflash_map_entry_t *swd_get_spiflash_map(swd_card_info_t *card, uint32_t dev_type, uint32_t *count,
                                                 uint8_t *is_signed, uint32_t *fpd_count) {
    auto fn = swd_hal ? reinterpret_cast<hal_get_spiflash_map_fn>(swd_hal->hal_get_spiflash_map) : nullptr;
    if (!card || !fn) return nullptr;
    const uint32_t kind = swd_spiflash_map_type(dev_type);
    vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD]: PROG: Get spiflash map card_type %d board_type  %d  spmap_type %d\n \n",
                int(card->card_type), int(card->board_type), int(kind));
    uint32_t n = 0, fpds = 0;
    uint8_t sig = 0;
    const spiflash_map_entry_t *map = fn(card->card_type, card->board_type, kind, &n, &sig, &fpds);
    // A null map forces the count to 0 whatever the hook wrote, so a loop up to the count never
    // indexes a null map.
    if (count) *count = map ? n : 0;
    if (is_signed) *is_signed = sig;
    if (fpd_count) *fpd_count = fpds;
    return map;
}

const spiflash_map_entry_t *swd_get_spiflash_map_entry(swd_card_info_t *card, uint32_t dev_type) {
    uint32_t n = 0;
    const spiflash_map_entry_t *map = swd_get_spiflash_map(card, dev_type, &n, nullptr, nullptr);
    // The first entry of the device type wins, and a null map ends the loop before it starts.
    for (uint32_t i = 0; map && i < n; i++)
        if (map[i].dev_type == dev_type) return &map[i];
    return nullptr;
}

const char *swd_spiflash_image_name(uint32_t slot, uint32_t dev_type) {
    const spiflash_map_entry_t *e = swd_get_spiflash_map_entry(swd_get_card_info(slot), dev_type);
    return image_or_unknown(e, e ? e->image_name : nullptr, dev_type);
}

const char *swd_spiflash_device_name(uint32_t slot, uint32_t dev_type) {
    const spiflash_map_entry_t *e = swd_get_spiflash_map_entry(swd_get_card_info(slot), dev_type);
    return image_or_unknown(e, e ? e->fpd_name : nullptr, dev_type);
}

} // extern "C"
