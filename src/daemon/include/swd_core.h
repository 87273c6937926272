/*
 * Daemon core functions shared by the daemon's parts: card lookup, the rack OIR-history ring,
 * IDPROM reading and the small card helpers.
 */
#ifndef SWD_CORE_H
#define SWD_CORE_H

#include <stdbool.h>
#include <stdint.h>

#include "swd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The card record of a slot: the local slot or SWD_SLOT_LOCAL_ALIAS give local_card_info, any
 * other slot 0-31 its rack-database entry's record when that entry is valid; otherwise NULL
 * (slot above 31, invalid entry, no rack database). */
swd_card_info_t *swd_get_card_info(uint32_t slot);

/* Appends one record for card to the rack OIR-history ring of db: time of day, event, location,
 * slot, PID and serial number (texts cut to their fields and terminated). The ring keeps the
 * newest 255 records. Nothing happens for a NULL db or card. */
void swd_oir_ring_append(swd_rack_db_t *db, const swd_card_info_t *card, uint32_t event);
/* Number of records the ring holds. */
uint32_t swd_oir_ring_count(const swd_rack_db_t *db);

/* IDPROMs. 0, 16 (image not read) or 22 (image not decoded) with a one-line reason. Each read
 * clears the raw image and its idprom_read mark first; the chassis read sets the mark on success
 * and publishes its outcome (cleared image and mark included) whole, through swd_set_chassis_info. */
int swd_read_local_card_idprom(char *reason, uint32_t size);
int swd_read_chassis_idprom(uint32_t slot, char *reason, uint32_t size);
/* The chassis record, taken and replaced whole under rack_capi_client_info_lock: the rack-scope
 * service answers from it on its own thread. Replacing it with a known serial answers the clients
 * parked until the serial was known. */
void swd_get_chassis_info(swd_chassis_info_t *out);
void swd_set_chassis_info(const swd_chassis_info_t *rec);
/* The start-up reads: only a result of 0 marks the image as read (local_card_info.idprom_read is
 * set to 1 then); any other result emits IDPROM_INIT_FAILURE with the reason
 * (a decoding failure is also traced on the main buffer) and is returned for the caller to abort. */
int swd_startup_read_local_idprom(char *reason, uint32_t size);
int swd_startup_read_chassis_idprom(uint32_t slot, char *reason, uint32_t size);
/* Gives card the identity "UNKNOWN" and a matching raw image; the image encoder's result. */
int swd_create_unknown_idprom(swd_card_info_t *card, char *reason, uint32_t size);
/* Opens the local card's inventory description into local_card_info.inv_handle. */
void swd_open_inventory_xml(void);

/* The card's location text, or "SLOT%d" (in a buffer of the calling thread, valid until that
 * thread's next fallback) when the slot has no card record. */
const char *swd_get_slot_location_str(uint32_t slot);
/* Writes the node-id text of the card's slot ("<rack>/<slot>") into card->location_name: 0, or 22
 * (the name is left as it was) when the slot or the rack gives no node id. */
int swd_build_slot_location_name(uint32_t rack_type, uint32_t rack_num, swd_card_info_t *card);
/* Replaces card->location_name with text (at most 31 characters) while other threads may print it:
 * an unchanged text is not written at all, a changed one in one pass over the field (never emptied
 * first). */
void swd_set_location_name(swd_card_info_t *card, const char *text);
const char *swd_get_role_name_str(uint32_t role);
const char *swd_get_fault_injection_type_str(uint32_t type);
bool swd_is_rp_master(void);
bool swd_is_sc_master(void);
bool swd_is_card_identity_unknown(const swd_card_info_t *card);
uint32_t swd_count_present_cards_of_type(uint32_t card_type);
/* Master RP: checks that a system controller has reported; without one it warm-resets every SC
 * slot when reset_if_none is set, and re-arms the check timer. */
void swd_check_sc_presence(bool reset_if_none);
bool swd_is_local_pwrdm_on(uint32_t index);

/* ---- Provided by other parts of the daemon ---------------------------------------------------- */

/* Daemon timers 0-3 (1 "Invalid chassis PID", 3 "Check SC Presence"). */
void swd_timer_start(uint32_t type);
void swd_timer_set_context(uint32_t type, void *context);
/* Warm reset of the card in another slot through the I/O FPGA. */
int iofpga_remote_warm_reset(uint32_t slot, char *reason, uint32_t size);

#ifdef __cplusplus
}
#endif
#endif
