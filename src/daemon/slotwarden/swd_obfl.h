// On-board failure logging client: each slot is registered for the FPD and FMEA logging services
// of the failure-logging manager, and text lines go to them.
#ifndef SWD_OBFL_H
#define SWD_OBFL_H

#include <stdint.h>

#include "levm.h"

#define SWD_TP_BASE_OBFL 1880

#ifdef __cplusplus
extern "C" {
#endif

enum { SWD_OBFL_SVC_FPD = 8, SWD_OBFL_SVC_FMEA = 11 };
enum { SWD_OBFL_SCOPE_RACK = 1, SWD_OBFL_SCOPE_SYSTEM = 2, SWD_OBFL_SCOPE_LOCAL = 3 };
enum { SWD_OBFL_CONN_NONE = 0, SWD_OBFL_CONN_CONNECTING = 1, SWD_OBFL_CONN_CONNECTED = 2,
       SWD_OBFL_CONN_DISCONNECTED = 3 };
enum { SWD_OBFL_REG_NONE = 0, SWD_OBFL_REG_SENT = 1, SWD_OBFL_REG_DONE = 2, SWD_OBFL_REG_UNREG = 3 };

/* Stores the loop (the main loop) and starts the client. 0. */
int swd_obfl_init(levm_t *loop);
void swd_obfl_connect(void);
/* Registers both services for the slot, then runs ev_obfl_connected on the local card's machine. */
void swd_obfl_register_slot(uint32_t slot);
bool swd_obfl_is_connected(uint32_t scope);
/* Any thread. */
void swd_obfl_log_str(uint32_t slot, uint32_t svc_type, const char *text);
/* Card index 0xFFFE stands for the local slot. */
void swd_obfl_log_fpd(uint32_t card_index, const char *text);
void swd_obfl_log_fmea(uint32_t slot, const char *text);
const char *swd_obfl_error_text(uint64_t code);
const char *swd_obfl_scope_name(uint32_t scope);
uint32_t swd_obfl_conn_state(void);
/* The slot's client id and registration state of a service (0, 0 for an unknown slot). */
void swd_obfl_entry(uint32_t slot, uint32_t svc_type, uint32_t *client_id, uint32_t *reg_state);

#ifdef __cplusplus
}
#endif
#endif
