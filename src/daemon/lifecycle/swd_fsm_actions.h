// What the transition actions share: the card reached from the machine's user slot, the notice
// rules, the card events and reasons they send, and their trace-point blocks.
#pragma once

#include <cstdint>

#include "swd_lifecycle.h"
#include "swd_records.h"
#include "swd_tracepoints.h"

// The actions' trace points, one block per source file, after the interrupt and node-scope blocks.
enum {
    SWD_TP_BASE_FSM_OIR = 1100,
    SWD_TP_BASE_FSM_RESET = 1130,
    SWD_TP_BASE_FSM_HOST = 1175,
    SWD_TP_BASE_FSM_TIMEOUT = 1215,
    SWD_TP_END_FSM_ACTIONS = 1242,
};

namespace swd_act {

// Card events and reasons of the notices.
enum : uint32_t {
    CE_NONE = 0, CE_BOOTED = 1, CE_POWERED_ON = 2, CE_POWERED_OFF = 3, CE_HW_FAILED = 4, CE_RESET = 5,
    CE_EJECTOR_OPEN = 6, CE_SW_FAILED = 103, CE_ADMIN_VM_FAILURE = 104,
};
enum : uint32_t {
    RS_HW_OPERATIONAL = 1, RS_HW_OVER_TEMP = 3, RS_HW_POWER_FAIL = 5, RS_EJECTOR_OPEN = 9, RS_HW_OTHER = 100,
    RS_SW_SYSADMIN_FAIL = 102, RS_SW_BIOS_FAIL = 103, RS_SW_HOST_FAIL = 104, RS_SW_ADMIN_VM_FAIL = 105,
};
enum : uint32_t { DBG_NO_RECOVERY = 2, DBG_NO_EJECTOR_SHUTDOWN = 8 };

constexpr uint32_t kTextSize = 256;

inline swd_card_sm_data_t *sm_of(void **user) { return user ? static_cast<swd_card_sm_data_t *>(*user) : nullptr; }
inline swd_card_info_t *card_of(void **user) {
    swd_card_sm_data_t *sm = sm_of(user);
    return sm ? sm->card : nullptr;
}
inline const char *loc(const swd_card_info_t *card) { return card ? card->location_name : ""; }
inline int32_t cfg(int word) { return swd_fsm_cfg.word[word]; }

// The rack-database entry of the card's slot, or NULL.
swd_rack_slot_t *rack_entry(const swd_card_info_t *card);
bool slot_marked_present(const swd_card_info_t *card);
void mark_slot_present(const swd_card_info_t *card, bool present);

// Initial notice (event, text) when none went out yet, else the state-change notice.
void first_notice(swd_card_sm_data_t *sm, uint32_t event, uint32_t reason, const char *text);
// The initial notice "remote card ok" when none went out yet, then the state-change notice.
void card_ok_then_notice(swd_card_sm_data_t *sm, uint32_t event, uint32_t reason, const char *text);
// A reboot record the daemon decided itself.
void reboot_record(swd_card_info_t *card, const char *text);
void clear_role(swd_card_info_t *card);

} // namespace swd_act
