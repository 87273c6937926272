/*
 * Management data export: the daemon's operational data offered to the management agent through
 * its data layer (odl_*, mgmtdb_*). One "Manageability" thread with the loop "swd_mgbl_interface"
 * runs every callback, and every launch and tear-down of the handles: callers on other threads
 * post their request to it. The master RP opens the rack scope (inventory, histories, register
 * views), every other card the node scope (its own register views).
 */
#ifndef SWD_MGBL_H
#define SWD_MGBL_H

#include <pthread.h>
#include <stdint.h>

#include "levm.h"
#include "odl.h"
#include "swd_hal.h"
#include "swd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef mgmtdb_value_t swd_mgbl_value_t;
typedef mgmtdb_keypath_t swd_mgbl_keypath_t;
typedef mgmtdb_tag_value_t swd_mgbl_tag_value_t;
typedef odl_callpoint_t swd_mgbl_callpoint_t;

/* Room for a rack text of up to 8 characters and the range end (the text and "a"). */
#define SWD_MGBL_RACK_KEY_LEN 10

typedef struct swd_mgbl_ctx {
    levm_t *loop;
    pthread_t tid;
    odl_handle_t rack_hdl;
    odl_handle_t node_hdl;
    uint8_t thread_running;
    char rack_key[SWD_MGBL_RACK_KEY_LEN];
    char rack_key_end[SWD_MGBL_RACK_KEY_LEN];
} swd_mgbl_ctx_t;
extern swd_mgbl_ctx_t *mgbl_ctx;

/* ---- Set-up, launch and tear-down --------------------------------------------------------------- */

/* 0, 12 (no context) or the thread-creation error. Returns once the thread's loop exists. */
int swd_mgbl_init(void);
/* Each posted to the Manageability loop (run there at once when called on it). */
void swd_mgbl_rack_scope_launch(void);
void swd_mgbl_node_scope_launch(void);
void swd_mgbl_odl_handles_destroy(void);
/* What the posts run, on the Manageability loop. */
void swd_mgbl_rack_scope_launch_on_loop(void);
void slotwarden_mgbl_launch_if_ready_node(void);
void swd_mgbl_odl_handles_destroy_on_loop(void);
/* Waits until the Manageability loop ran everything posted before (tests). */
void swd_mgbl_sync(void);

void swd_mgbl_event_history_registration(swd_mgbl_ctx_t *ctx);
void swd_mgbl_notif_history_registration(swd_mgbl_ctx_t *ctx);
void swd_mgbl_oir_history_registration(swd_mgbl_ctx_t *ctx);
/* Location NULL: the own location. The result of the last registration. */
int slotwarden_mgbl_register_registration(odl_handle_t h, const char *location);

/* ---- Shared by the views ------------------------------------------------------------------------ */

int swd_get_next_location_all(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp, int64_t next);
int swd_mgbl_get_local_location(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp, int64_t next);
int swd_mgbl_get_next_rack(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp, int64_t next);
/* 0 and the slot, or 22. */
int swd_mgbl_location_to_slot(const char *text, uint32_t *slot);
int swd_mgbl_own_location_str(char *buf, uint32_t size);
/* Level index of the first level whose value 0 is the tag, or -1. */
int find_mgmtdb_path_xmltag_index(const swd_mgbl_keypath_t *kp, uint32_t tag);
const char *swd_get_card_type_str(uint32_t code);
/* The card record of a slot as the views see it (NULL when none). */
swd_card_info_t *swd_mgbl_card_of_slot(uint32_t slot);
/* A location key as a terminated text: value 0 of level, a buffer (or a string) of at most
 * size - 1 bytes. 0, or 22 for a missing level, another type or a key too long. */
int swd_mgbl_key_text(const swd_mgbl_keypath_t *kp, int level, char *out, uint32_t size);
/* The tag of value 0 of level, or 0 when that is no tag. */
uint32_t swd_mgbl_level_tag(const swd_mgbl_keypath_t *kp, int level);
/* Replies lines as a list of strings; the callback's name for the failure traces. */
void swd_mgbl_reply_lines(mgmtdb_data_ctx_t *tctx, const char *const *lines, uint32_t n, const char *fn,
                          const char *what);

/* ---- Views --------------------------------------------------------------------------------------- */

int swd_get_object_inv_info(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp);
int swd_get_elem_inv_details(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp);
int swd_mgbl_get_object_event_history_oper(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp);
int swd_mgbl_get_object_notif_history_oper(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp);
int swd_mgbl_get_object_oir_history(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp);
int slotwarden_mgbl_get_object_register(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp);
int slotwarden_mgbl_get_next_register(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp, int64_t next);
void swd_mgbl_fill_register_groups(swd_card_info_t *card);
int slotwarden_mgbl_spiflash_registration(odl_handle_t h, const char *location);
int swd_mgbl_get_object_spiflash_oper(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *kp);

/* The SPI-flash views' texts: rebuilt per request on the Manageability thread, one line a row. */
#define SWD_MGBL_SF_LINE 256
#define SWD_MGBL_SF_INFO_LINES 128
#define SWD_MGBL_SF_STATUS_LINES 12
extern char swd_mgbl_sf_info_text[SWD_MGBL_SF_INFO_LINES][SWD_MGBL_SF_LINE];
extern char swd_mgbl_sf_status_text[SWD_MGBL_SF_STATUS_LINES][SWD_MGBL_SF_LINE];
/* The lines of one device from *line on (title NULL: none); *line comes back past the last line
 * written, an error line included. 0, or -1 after an error line or when the text is full. */
int swd_mgbl_spiflash_info_lines(uint32_t slot, uint32_t dev_type, uint32_t *line, const char *title);
int swd_mgbl_spiflash_status_lines(uint32_t slot, uint32_t dev_type, uint32_t *line, const char *title);
/* The flash reads of the views (the SPI-flash engine's; tests put a flash of their own there). */
struct swd_spiflash_id_info;
typedef struct swd_mgbl_sf_io {
    int (*read_identification)(sfop_cb_t *blk, uint8_t id[4], char *errbuf, uint32_t size);
    int (*read_id_and_status)(sfop_cb_t *blk, struct swd_spiflash_id_info *info, char *errbuf, uint32_t size);
    int (*read_metadata)(sfop_cb_t *blk, uint32_t instance, uint8_t out[117], char *errbuf, uint32_t size);
    int (*get_image_metadata)(swd_card_info_t *card, fpd_data_t *fpd, char *errbuf, uint32_t size);
} swd_mgbl_sf_io_t;
extern swd_mgbl_sf_io_t swd_mgbl_sf_io;

/* Texts of the views, for a slot (one line a string, without a trailing newline). */
#ifdef __cplusplus
}
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
namespace swd_mgbl {
// The lines of a view's text, each terminated, packed into a few blocks that never move: the
// answer points into them, and the text takes about the room its characters need (a request no
// longer pays for the longest text there could be).
class Text {
public:
    // One line of at most 255 characters.
    template <typename... A> void add(const char *fmt, A... args) {
        char *p = room();
        int n = std::snprintf(p, kLine, fmt, args...);
        n = n < 0 ? 0 : n > int(kLine) - 1 ? int(kLine) - 1 : n;
        lines_.push_back(p);
        used_ += size_t(n) + 1;
    }
    void add_str(std::string_view s) { add("%.*s", int(s.size() < kLine ? s.size() : kLine - 1), s.data()); }
    size_t count() const { return lines_.size(); }
    const char *line(size_t i) const { return lines_[i]; }
    const char *const *lines_ptr() const { return lines_.data(); }
    // What the text holds: its blocks and its line index.
    size_t bytes() const { return held_ + lines_.capacity() * sizeof(char *); }
    std::vector<std::string> lines() const { return std::vector<std::string>(lines_.begin(), lines_.end()); }

private:
    static constexpr size_t kLine = 256, kFirst = 4096, kBlock = 65536;
    char *room() {
        if (cap_ - used_ < kLine) {
            cap_ = blocks_.empty() ? kFirst : kBlock;
            blocks_.emplace_back(new char[cap_]);
            held_ += cap_;
            used_ = 0;
        }
        return blocks_.back().get() + used_;
    }
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t cap_ = 0, used_ = 0, held_ = 0;
    std::vector<const char *> lines_;
};
std::vector<std::string> inv_details_lines(uint32_t slot);
Text event_history_brief(uint32_t slot);
Text event_history_detail(uint32_t slot);
Text notif_history_brief(uint32_t slot);
Text notif_history_detail(uint32_t slot);
Text oir_history_text();
// The detail texts of rings held by the caller (the bench's way in).
Text notif_history_detail_of(const swd_card_sm_data_t &ring, const char *title_location);
Text event_history_detail_of(const swd_card_sm_data_t &ring, const char *title_location);
} // namespace swd_mgbl
extern "C" {
#endif

/* Register groups of the register views. */
typedef struct iofpga_register_group {
    uint32_t group;
    const char *name;
    uint8_t filled_by_hal;
    const swd_iofpga_reg_name_t *regs;
} iofpga_register_group_t;
#define SWD_MGBL_REG_GROUPS 6
extern iofpga_register_group_t iofpga_register_group_info[SWD_MGBL_REG_GROUPS + 1];
/* The range walk's cursor. */
extern uint32_t swd_mgbl_range_cursor;

#ifdef __cplusplus
}
#endif
#endif
