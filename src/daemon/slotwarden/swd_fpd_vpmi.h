// FPD registration and reporting with the platform-management service, on the "FPD Client"
// thread's loop ("swd-fpd-levm").
#ifndef SWD_FPD_VPMI_H
#define SWD_FPD_VPMI_H

#include <stdint.h>

#include "inv.h"
#include "levm.h"
#include "swd_records.h"
#include "vpmi.h"

#define SWD_TP_BASE_FPD_VPMI 1940

#ifdef __cplusplus
extern "C" {
#endif

enum { SWD_FPD_LOCAL_CARD_INDEX = 0xFFFE };
enum { SWD_VPMI_NONE = 0, SWD_VPMI_CONNECTING = 1, SWD_VPMI_CONNECTED = 2, SWD_VPMI_DISCONNECTED = 3 };
/* Re-registrations of one FPD after failed acknowledgements, and their spacing. */
enum { SWD_FPD_REREG_MAX = 10, SWD_FPD_REREG_DELAY_MS = 2000 };

extern levm_t *swd_fpd_levm;

/* Starts the "FPD Client" thread. 0, or the thread creation's error. */
int swd_fpd_client_start(void);
int swd_fpd_vpmi_connect(levm_t *loop);
bool swd_fpd_vpmi_is_connected(uint32_t card_index);
bool swd_fpd_vpmi_is_disconnected(uint32_t card_index);
uint32_t swd_fpd_vpmi_state(void);
const char *swd_fpd_state_name(uint32_t code);
swd_card_info_t *swd_fpd_get_card_info(uint32_t card_index);
void swd_fpd_register_eids(swd_card_info_t *card);
int swd_fpd_register_eid(fpd_data_t *fpd, uint32_t card_index);
void swd_fpd_report_all_data(swd_card_info_t *card);
int swd_fpd_report_data(fpd_data_t *fpd);
/* The FPD of a card with that device type, or NULL (traced). */
fpd_data_t *swd_fpd_find_data_by_dev_type(uint32_t card_index, uint32_t dev_type);
/* The FPD of a card whose inventory EID equals eid, or NULL (traced). */
fpd_data_t *swd_fpd_find_data_by_eid(uint32_t card_index, const inv_eid_t *eid);

/* The card of an FPD's inventory EID: the card whose FPD table holds it, the local card's first
 * (the FPD driver and the platform-management service speak only of the local card's FPDs; the
 * inventory's EID names no card). NULL for a NULL EID (traced) or one no card holds. Not with the
 * FPD records' lock held. */
swd_card_info_t *swd_fpd_card_info_by_eid(const inv_eid_t *eid);
/* That card's location name, or "unknown location". */
const char *swd_fpd_eid_location(const inv_eid_t *eid);
/* An administration-plane EID as traces show it: "node/card TSI:" and " type/subtype/instance"
 * per level, at most size - 1 characters (SWD_FPD_EID_TEXT_MAX in the traces); a NULL EID is a
 * line break alone. buf. */
enum { SWD_FPD_EID_TEXT_MAX = 256 };
char *swd_fpd_eid_text(const vpmi_eid_t *eid, char *buf, uint32_t size);

/* The FPD's inventory EID, and storing one. */
inv_eid_t swd_fpd_inv_eid(const fpd_data_t *fpd);
void swd_fpd_set_inv_eid(fpd_data_t *fpd, const inv_eid_t *eid);

/* The lock of the FPD records' fields that more than one thread writes or reads as a whole
 * (versions, registered flag, init state, re-registration count, the table while it is built). */
void swd_fpd_data_lock(void);
void swd_fpd_data_unlock(void);

/* FPD discovery from the card's inventory description and flash maps, and its versions. */
int swd_fpd_discover_eids(swd_card_info_t *card, char *errbuf, uint32_t errlen);
void swd_fpd_read_versions(swd_card_info_t *card);
void swd_fpd_get_running_version(const swd_card_info_t *card, fpd_data_t *fpd);

#ifdef __cplusplus
}
#endif
#endif
