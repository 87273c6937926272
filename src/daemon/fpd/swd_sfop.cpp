// SPI-flash operation blocks: where they live, the busy rule, the copy of an FPD request's block,
// and what travels back to a node-scope client while and after an operation runs.
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "slotwarden_node_capi_server.h"
#include "swd_core.h"
#include "swd_spiflash.h"
#include "swd_trace.h"
#include "vtrace.h"

#define TP (SWD_TP_BASE_FPD + __COUNTER__)

namespace {

template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }

// The lock guard every client field and every send goes through; a lock not taken is reported to
// the caller, which then neither reads nor writes the fields.
class ClientInfoLock {
public:
    ClientInfoLock() : held_(swd_node_client_info_lock() == 0) {}
    ~ClientInfoLock() {
        if (held_) swd_node_client_info_unlock();
    }
    ClientInfoLock(const ClientInfoLock &) = delete;
    ClientInfoLock &operator=(const ClientInfoLock &) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

void copy_locked(sfop_cb_t *card_blk, const sfop_cb_t *rcv_blk) {
    *card_blk = *rcv_blk;
    // A client request's path lives in its own block: the copy points at the copy's storage.
    if (rcv_blk->path == rcv_blk->path_buf) card_blk->path = card_blk->path_buf;
}

constexpr const char *kCmdNames[] = {
    "unknown command", "get meta data", "program image", "verify image", "compare image", "show flash info",
    "dump image", "dump entire flash image", "write entire flash image", "erase image", "compare image",
};

} // namespace

extern "C" {

int swd_node_client_info_lock(void) {
    int rc = pthread_mutex_lock(&swd_cb.node_capi_client_info_lock);
    if (rc)
        vtrace_line(slotwarden_vtrace_node_capi, TP, "Failed to lock mutext on node_capi_client_info_lock: %s\n",
                    strerror(rc));
    return rc;
}

int swd_node_client_info_unlock(void) {
    int rc = pthread_mutex_unlock(&swd_cb.node_capi_client_info_lock);
    if (rc)
        vtrace_line(slotwarden_vtrace_node_capi, TP, "Failed to unlock mutext on node_capi_client_info_lock: %s\n",
                    strerror(rc));
    return rc;
}

sfop_cb_t *swd_spiflash_get_op_slot(uint32_t slot, uint32_t index) {
    if (index >= SWD_SFOP_MAX) return nullptr;
    swd_card_info_t *card = swd_get_card_info(slot);
    return card ? &card->sfop[index] : nullptr;
}

uint8_t swd_spiflash_card_busy_locked(const swd_card_info_t *card, const void *client) {
    for (const sfop_cb_t &b : card->sfop)
        if ((b.client_hdl && b.client_hdl != client) || b.cmd != 0) return 1;
    return 0;
}

uint8_t swd_spiflash_is_busy(uint32_t slot, uint32_t, void *client) {
    swd_card_info_t *card = swd_get_card_info(slot);
    if (!card) return 0;
    ClientInfoLock g;
    return g.held() ? swd_spiflash_card_busy_locked(card, client) : 1;
}

uint8_t swd_spiflash_fpd_busy_locked(const swd_card_info_t *card, uint32_t dev_type) {
    if (dev_type >= SWD_SFOP_MAX || card->sfop[dev_type].cmd != 0) return 1;
    for (const sfop_cb_t &b : card->sfop)
        if (b.client_hdl) return 1;
    return 0;
}

uint8_t swd_spiflash_fpd_busy(const swd_card_info_t *card, uint32_t dev_type) {
    if (!card) return 1;
    ClientInfoLock g;
    return g.held() ? swd_spiflash_fpd_busy_locked(card, dev_type) : 1;
}

int copy_sfop_cb(sfop_cb_t *card_blk, const sfop_cb_t *rcv_blk) {
    if (!card_blk || !rcv_blk) {
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: copy_sfop_cb: NULL card_sfop_cb-%p rcv_sfop_cb-%p\n",
                    static_cast<void *>(card_blk), static_cast<const void *>(rcv_blk));
        return -1;
    }
    ClientInfoLock g;
    if (!g.held()) return -1;
    copy_locked(card_blk, rcv_blk);
    return 0;
}

int swd_spiflash_claim_fpd_block(swd_card_info_t *card, const sfop_cb_t *rcv_blk) {
    if (!card || !rcv_blk || rcv_blk->dev_type >= SWD_SFOP_MAX) return -1;
    ClientInfoLock g;
    if (!g.held()) return -1;
    if (swd_spiflash_fpd_busy_locked(card, rcv_blk->dev_type)) return 4;
    copy_locked(&card->sfop[rcv_blk->dev_type], rcv_blk);
    return 0;
}

int swd_spiflash_hold_blocks(uint32_t slot, uint32_t mask) {
    swd_card_info_t *card = swd_get_card_info(slot);
    if (!card) return -1;
    ClientInfoLock g;
    if (!g.held()) return -1;
    if (swd_spiflash_card_busy_locked(card, nullptr)) return 4;
    // A command in progress is what every claimer, node-scope or FPD, takes for busy.
    for (uint32_t i = 0; i < SWD_SFOP_MAX; i++)
        if (mask & (1u << i)) card->sfop[i].cmd = SWD_SFOP_CMD_SHOW_INFO;
    return 0;
}

void swd_spiflash_release_blocks(uint32_t slot, uint32_t mask) {
    swd_card_info_t *card = swd_get_card_info(slot);
    if (!card) return;
    // Without the lock the blocks are freed all the same, as an operation's end frees its own: a
    // hold that outlived its reader would refuse every later operation of the card.
    ClientInfoLock g;
    for (uint32_t i = 0; i < SWD_SFOP_MAX; i++)
        if (mask & (1u << i)) card->sfop[i].cmd = 0;
}

int swd_fpd_call_download_cb(fpd_data_t *fpd, uint32_t code, const char *text) {
    if (!fpd || !fpd->drv_ctx || !fpd->download_cb) return 0;
    return fpd->download_cb(fpd->drv_ctx, fpd, code, text);
}

const char *swd_spiflash_cmd_name(uint32_t cmd) {
    return cmd < sizeof kCmdNames / sizeof kCmdNames[0] ? kCmdNames[cmd] : kCmdNames[0];
}

void swd_spiflash_send_progress(sfop_cb_t *blk, const char *text, uint8_t prefix, uint8_t newline) {
    if (!blk || blk->is_fpd_req || (blk->flags & SWD_SFOP_FLAG_QUIET)) return;
    vidl_upgrade_device_done rec{};
    rec.rc = 0;
    rec.device = blk->dev_type;
    mark(rec, VIDL_UPGRADE_DEVICE_DONE_RC_BIT);
    mark(rec, VIDL_UPGRADE_DEVICE_DONE_DEVICE_BIT);
    if (blk->slot != 0xFFFFFFFFu) {
        rec.slot = blk->slot;
        mark(rec, VIDL_UPGRADE_DEVICE_DONE_SLOT_BIT);
    }
    char line[256];
    if (prefix)
        snprintf(line, sizeof line, " > %s%s", text ? text : "", newline ? "\n" : "");
    else
        snprintf(line, sizeof line, "%s", text ? text : "");
    rec.progress_text = line;
    mark(rec, VIDL_UPGRADE_DEVICE_DONE_PROGRESS_TEXT_BIT);
    ClientInfoLock g;
    if (!g.held()) return;
    if (blk->client_hdl)
        slotwarden_node_upgrade_device_done(static_cast<slotwarden_node_client_handle *>(blk->client_hdl), &rec, 0, 0,
                                            blk->req_id);
    else
        vtrace_line(slotwarden_vtrace_fpd, TP,
                    "[FPD] ERROR: CAPI client for %s no longer present to receive progress message\n",
                    swd_get_slot_location_str(blk->slot));
}

uint8_t swd_spiflash_cli_unsupported_card(uint32_t board_type) {
    return board_type == 27065 || board_type == 27066 || board_type == 27067;
}

void swd_spiflash_finish(sfop_cb_t *blk, vidl_upgrade_device_done *done) {
    if (!blk) return;
    blk->cmd = 0;
    blk->path = nullptr;
    ClientInfoLock g;
    // Without the lock the client fields stay as they are: the block stays claimed rather than
    // being freed under a sender that may still use it.
    if (!g.held()) return;
    if (done && blk->client_hdl)
        slotwarden_node_upgrade_device_done(static_cast<slotwarden_node_client_handle *>(blk->client_hdl), done, 1, 0,
                                            blk->req_id);
    else if (done)
        vtrace_line(slotwarden_vtrace_fpd, TP, "[FPD] ERROR: CAPI client for %s no longer present to send reply message\n",
                    swd_get_slot_location_str(blk->slot));
    blk->client_hdl = nullptr;
    blk->req_id = 0;
}

} // extern "C"
