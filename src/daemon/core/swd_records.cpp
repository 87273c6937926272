// The process-wide records, exported by the daemon executable, and the two rules every part of
// the daemon shares: slot lookup and the rack OIR-history ring.
#include <sys/time.h>

#include <cstring>

#include "swd_core.h"
#include "swd_hal.h"

extern "C" {

swd_cb_t swd_cb;
swd_card_info_t local_card_info;
swd_chassis_info_t chassis_info;
swd_rack_db_t *rack_db;
swd_hal_vft_t *swd_hal;
unsigned char swd_rack_client_gone_mark;

} // extern "C"

namespace {
// The rack lock is taken before any service runs (the chassis record is published under it): ready
// before main in every process; start-up initialises it again after clearing the control block.
[[maybe_unused]] const int rack_lock_ready = pthread_mutex_init(&swd_cb.rack_capi_client_info_lock, nullptr);
} // namespace

extern "C" {

swd_card_info_t *swd_get_card_info(uint32_t slot) {
    if (slot == SWD_SLOT_LOCAL_ALIAS || slot == local_card_info.slot) return &local_card_info;
    if (slot >= SWD_MAX_SLOTS || !rack_db || rack_db->slot[slot].valid != 1) return nullptr;
    return rack_db->slot[slot].card;
}

void swd_oir_ring_append(swd_rack_db_t *db, const swd_card_info_t *card, uint32_t event) {
    if (!db || !card) return;
    // Indexes may come from a record that was never initialised by this process: keep them in range.
    uint32_t head = db->oir_head % SWD_OIR_HIST_SIZE;
    swd_oir_hist_rec_t &rec = db->oir_hist[head];
    memset(&rec, 0, sizeof(rec));
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    rec.time.tv_sec = tv.tv_sec;
    rec.time.tv_usec = tv.tv_usec;
    rec.event = event;
    memcpy(rec.location, card->location_name, strnlen(card->location_name, sizeof(rec.location) - 1));
    rec.slot = card->slot;
    memcpy(rec.pid, card->pid, strnlen(card->pid, sizeof(rec.pid) - 1));
    memcpy(rec.serial_num, card->serial_num, strnlen(card->serial_num, sizeof(rec.serial_num) - 1));
    db->oir_head = (head + 1) % SWD_OIR_HIST_SIZE;
    if (db->oir_head == db->oir_tail % SWD_OIR_HIST_SIZE) db->oir_tail = (db->oir_tail + 1) % SWD_OIR_HIST_SIZE;
}

uint32_t swd_oir_ring_count(const swd_rack_db_t *db) {
    if (!db) return 0;
    return (db->oir_head + SWD_OIR_HIST_SIZE - db->oir_tail % SWD_OIR_HIST_SIZE) % SWD_OIR_HIST_SIZE;
}

} // extern "C"
