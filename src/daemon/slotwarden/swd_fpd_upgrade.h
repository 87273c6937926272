// FPD driver binding and the upgrade queue: every FPD of the local card registered with the FPD
// driver library, its seven callbacks, and the road of an upgrade request from the driver through
// the queue to the "FPD Upgrade" thread and one handler thread per request.
#ifndef SWD_FPD_UPGRADE_H
#define SWD_FPD_UPGRADE_H

#include <stdint.h>

#include "fpd_drv.h"
#include "inv.h"
#include "swd_records.h"

#define SWD_TP_BASE_FPD_DRV 2300

#ifdef __cplusplus
extern "C" {
#endif

/* The queue's default name; SWD_FPD_UPG_QUEUE_ENV names another (one per daemon when several
 * run on one host). A simulated card without it takes a name of its own simulation root. */
#define SWD_FPD_UPG_QUEUE "/swd_fpd_upg"
#define SWD_FPD_UPG_QUEUE_ENV "SWD_FPD_UPG_QUEUE"
enum { SWD_FPD_UPG_QUEUE_DEPTH = 4 };

/* A queued upgrade request: indexes into the card records, never pointers. The FPD record of
 * dev_type on the slot's card holds the image path, time-out and download callback. */
typedef struct swd_fpd_upg_msg {
    uint32_t slot;
    uint32_t dev_type;
    uint32_t cmd;
    uint32_t flags;
    uint32_t req_num;
    uint32_t me_version;
    uint8_t is_fpd_upgrade;
    uint8_t reserved[7];
} swd_fpd_upg_msg_t;

/* Creates the queue (mode 0600) and starts the "FPD Client" and "FPD Upgrade" threads. */
void swd_fpd_upgrade_init(void);
/* The queue's name in this process (set once swd_fpd_upgrade_init ran). */
const char *swd_fpd_upgrade_queue_name(void);
/* Registers the card's READY FPDs with the driver, highest upgrade sequence first. */
void swd_fpd_drv_init_all(swd_card_info_t *card);
/* 0, 22 (no EID or record), or fpd_drv_init's result. */
int swd_fpd_drv_init_one(fpd_data_t *fpd, swd_card_info_t *card, void *user_data);
/* Reports "could not start" (11) with text to the FPD's driver, when it has a driver context. */
void swd_fpd_notify_download_failure(const sfop_cb_t *blk, const char *text);
/* One queued request, as the FPD Upgrade thread takes it (len: the bytes received). 0 when a
 * handler thread took it, else the refusal's code (22 malformed, 4 device busy, 11 not started). */
int swd_fpd_upgrade_take(const void *msg, long len);
/* The backup-image check of one FPD: the syslog message once while the device runs its backup. */
void swd_fpd_log_backup_loaded(const char *location, fpd_data_t *fpd, swd_card_info_t *card);

/* The driver's callbacks. */
int swd_fpd_drv_get_image_version_cb(const inv_eid_t *eid, uint32_t *image_ver);
int swd_fpd_drv_upgrade_request_cb(const fpd_drv_upgrade_req_t *req);
int swd_fpd_drv_set_state_cb(const inv_eid_t *eid, uint32_t state);
int swd_fpd_drv_report_status_cb(const inv_eid_t *eid, uint32_t *state, uint32_t *percent);
int swd_fpd_drv_abort_cb(const inv_eid_t *eid);
int swd_fpd_drv_obfl_log_cb(const inv_eid_t *eid, const char *text);
int swd_fpd_drv_set_attribute_cb(const inv_eid_t *eid, const uint32_t *flags);

#ifdef __cplusplus
}
#endif
#endif
